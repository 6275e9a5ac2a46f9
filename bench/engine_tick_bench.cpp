// The capture engine's tick on a simulated 64-car race (63 racers and the pace car) with a
// capture open writing to a file database; no cloud. Prints, for the engine tick alone:
//  - p50/p99/max and heap allocations per tick on ticks without a session-info re-parse;
//  - the same on the ticks where the session-info text changed (a re-parse);
//  - the capture-close tick after a session of the given length (default one hour), where the
//    upload batches are built: for that long the snapshot is not refreshed.
// Usage: engine_tick_bench [session seconds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/alloc_counter.h"
#include "capture/engine/engine.h"
#include "tests/support/race_model.h"
#include "tests/support/sim_feed.h"
#include "tests/support/temp_env.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Series {
  std::vector<double> us;
  long allocations = 0;

  void Print(const char* name) {
    if (us.empty()) {
      std::printf("%-28s no ticks\n", name);
      return;
    }
    std::sort(us.begin(), us.end());
    auto at = [this](double q) { return us[static_cast<std::size_t>(q * (us.size() - 1))]; };
    std::printf("%-28s ticks %7zu  p50 %8.1f us  p99 %8.1f us  max %9.1f us  allocs/tick %.2f\n",
                name, us.size(), at(0.5), at(0.99), us.back(),
                static_cast<double>(allocations) / static_cast<double>(us.size()));
  }
};

}  // namespace

int main(int argc, char** argv) {
  const double session_s = argc > 1 ? std::atof(argv[1]) : 3600.0;
  qvtest::TempEnv env;
  qvtest::WriteText(env.root() / "data" / "config" / "config.json", R"({"server_url": ""})");

  qvtest::RaceConfig race;
  race.cars = 63;
  race.classes = 2;
  race.track_length_m = 5000.0;
  race.lap_time_s = 110.0;
  race.start_fuel_l = 60.0;
  race.fuel_per_lap_l = 1.0;
  qvtest::RaceModel model(race);
  qvtest::SimFeedWriter feed;
  if (!feed.ok()) {
    std::fprintf(stderr, "feed: %s\n", feed.error().c_str());
    return 1;
  }
  bool sim_running = true;
  platform::MemoryCredentialBackend credentials;
  omb::CaptureEngineOptions options;
  options.sim = feed.ReaderConfig();
  options.sim.process_probe = [&] { return sim_running; };
  options.credentials = &credentials;
  omb::CaptureEngine engine(env.root() / "data", std::move(options));
  engine.Prepare();
  if (!engine.capture_enabled()) {
    std::fprintf(stderr, "capture disabled: %s\n", engine.disabled_reason().c_str());
    return 1;
  }

  // First the simulator read alone on the same race (a reader of its own, ten seconds of
  // warm-up, then a minute), to tell how much of a tick is the read itself. The lookup cache
  // of a reader is per thread, so the reader is closed before the engine runs.
  long reader_allocs = 0;
  long reader_ticks = 0;
  {
    omb::SimReader reader(feed.ReaderConfig());
    for (int i = 0; i < 4200; ++i) {
      model.Step();
      feed.Publish(model);
      env.clock().Advance(std::chrono::microseconds(16667));
      const long r0 = qvbench::AllocationCount();
      reader.Tick();
      if (i >= 600) {
        reader_allocs += qvbench::AllocationCount() - r0;
        ++reader_ticks;
      }
    }
  }

  omb::CaptureEngine::TickTimes times;
  Series plain;
  Series reparse;
  std::string last_text = qvtest::SessionInfoText(model);
  const long steps = static_cast<long>(session_s * race.hz);
  for (long i = 0; i < steps; ++i) {
    model.Step();
    feed.Publish(model);
    std::string text = qvtest::SessionInfoText(model);
    const bool changed = text != last_text;
    last_text = std::move(text);
    env.clock().Advance(std::chrono::microseconds(16667));
    const long a0 = qvbench::AllocationCount();
    const auto t0 = Clock::now();
    engine.Tick(times);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    const long allocs = qvbench::AllocationCount() - a0;
    if (i < 600) continue;  // warm-up: the first ten seconds
    Series& s = changed ? reparse : plain;
    s.us.push_back(us);
    s.allocations += allocs;
  }
  std::printf("session %.0f s, %d cars, capture open %d, samples %d\n", session_s,
              engine.snapshot_slot().Read().car_count, engine.gate().is_open() ? 1 : 0,
              engine.gate().sample_count());
  plain.Print("tick (no re-parse)");
  reparse.Print("tick (session-info re-parse)");
  std::printf("the simulator read alone: allocs/tick %.2f (re-parse ticks included)\n",
              reader_ticks ? static_cast<double>(reader_allocs) / reader_ticks : 0.0);

  sim_running = false;
  env.clock().Advance(std::chrono::seconds(1));
  const auto t0 = Clock::now();
  engine.Tick(times);
  const double close_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("capture-close tick: %.1f ms (snapshot not refreshed meanwhile), capture open %d\n",
              close_ms, engine.gate().is_open() ? 1 : 0);
  return 0;
}
