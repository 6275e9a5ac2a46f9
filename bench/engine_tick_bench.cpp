// The capture engine's tick on a simulated race (64 cars unless told otherwise: 63 racers and
// the pace car) with a capture open writing to a file database; no cloud. Prints, for the
// engine tick alone:
//  - p50/p99/max and heap allocations per tick on ticks without a session-info re-parse, and
//    the same split by kind: ordinary ticks, the half-second housekeeping ticks, and event ticks
//    (a lap end of the player, a change of the session context, the periodic
//    "iracing.context.resolved" log record);
//  - the same on the ticks where the reader took a new session-info text (a re-parse);
//  - the capture-close tick after a session of the given length (default one hour), and how
//    long the upload batches of that session then take (on their own thread, while ticks go on).
// The session runs on the test clock as fast as the machine goes (the store's background writer
// then has ~800 times the real sample rate to keep up with); "paced" runs the ticks at the
// simulator's 60 Hz in real time instead, as the engine's thread does (use a shorter session).
// "thread" runs the paced ticks, then as long again the engine's own thread against a feed
// publishing at 60 Hz in real time, with a listener woken by each publication as the overlays'
// tick thread is; it prints what the thread costs per publication (its CPU time, kernel
// included) against the paced tick's own work, measured in the same run.
// Usage: engine_tick_bench [session seconds] [paced|thread] [cars, default 63 racers and the pace car]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/alloc_counter.h"
#include "capture/engine/engine.h"
#include "platform/clock.h"
#include "tests/support/race_model.h"
#include "tests/support/sim_feed.h"
#include "tests/support/temp_env.h"

namespace {

using Clock = std::chrono::steady_clock;

// Allocations are counted on the engine's thread (the tick's own); those of the store's
// background writer during the tick are shown apart.
struct Series {
  std::vector<double> us;
  long allocations = 0;
  long ticks_allocating = 0;
  long other_threads = 0;

  void Add(double tick_us, long allocs, long all_threads) {
    us.push_back(tick_us);
    allocations += allocs;
    other_threads += all_threads - allocs;
    if (allocs > 0) ++ticks_allocating;
  }

  double Mean() const {
    return us.empty() ? 0.0 : std::accumulate(us.begin(), us.end(), 0.0) / static_cast<double>(us.size());
  }

  void Print(const char* name) {
    if (us.empty()) {
      std::printf("%-30s no ticks\n", name);
      return;
    }
    std::sort(us.begin(), us.end());
    auto at = [this](double q) { return us[static_cast<std::size_t>(q * (us.size() - 1))]; };
    std::printf(
        "%-30s ticks %7zu  p50 %8.1f us  p99 %8.1f us  max %9.1f us  allocs/tick %.2f"
        " (ticks allocating %ld; other threads meanwhile %ld)\n",
        name, us.size(), at(0.5), at(0.99), us.back(),
        static_cast<double>(allocations) / static_cast<double>(us.size()), ticks_allocating,
        other_threads);
  }
};

// A thread of this process by the name the system shows for it; 0 when there is none.
long ThreadIdByName(const std::string& name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return std::stol(task.path().filename().string());
  }
  return 0;
}

// What a thread has run so far (the kernel's own count, system time included), and how often
// it gave up the processor and was made to.
struct ThreadUse {
  double run_us = 0;
  long voluntary = 0;
  long involuntary = 0;
};

ThreadUse ReadThreadUse(long tid) {
  ThreadUse use;
  const std::filesystem::path dir = "/proc/self/task/" + std::to_string(tid);
  std::ifstream schedstat(dir / "schedstat");
  double run_ns = 0;
  if (schedstat >> run_ns) use.run_us = run_ns / 1000.0;
  std::ifstream status(dir / "status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "voluntary_ctxt_switches:" && status >> value) use.voluntary = value;
    if (key == "nonvoluntary_ctxt_switches:" && status >> value) use.involuntary = value;
  }
  return use;
}

}  // namespace

int main(int argc, char** argv) {
  const double session_s = argc > 1 ? std::atof(argv[1]) : 3600.0;
  const bool threaded = argc > 2 && std::strcmp(argv[2], "thread") == 0;
  const bool paced = threaded || (argc > 2 && std::strcmp(argv[2], "paced") == 0);
  const int racers = argc > 3 ? std::atoi(argv[3]) - 1 : 63;
  if (racers < 1 || racers > 63) {
    std::fprintf(stderr, "cars: 2 to 64 (the racers and the pace car)\n");
    return 2;
  }
  qvtest::TempEnv env;
  qvtest::WriteText(env.root() / "data" / "config" / "config.json", R"({"server_url": ""})");

  qvtest::RaceConfig race;
  race.cars = racers;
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
      const long r0 = qvbench::ThreadAllocationCount();
      reader.Tick();
      if (i >= 600) {
        reader_allocs += qvbench::ThreadAllocationCount() - r0;
        ++reader_ticks;
      }
    }
  }

  // The tick's kind, as the engine decides it: housekeeping when its next time moved; an event
  // when the player's lap or the session context changed, or the context record was due (every
  // runtime_context_every_n_seconds, 5 s by default, on the same clock as the reader's).
  const auto steady_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               platform::SteadyNow().time_since_epoch())
        .count();
  };
  constexpr std::int64_t kContextPeriodNs = 5'000'000'000;
  std::int64_t last_context_ns = 0;

  omb::CaptureEngine::TickTimes times;
  Series plain;
  Series ordinary;
  Series housekeeping;
  Series event;
  Series reparse;
  // The reader's session text and context after the last tick (compared outside the timing).
  std::string last_text;
  omb::SessionContext last_context;
  const long steps = static_cast<long>(session_s * race.hz);
  const auto period = std::chrono::microseconds(16667);
  auto next_real = Clock::now();
  for (long i = 0; i < steps; ++i) {
    model.Step();
    feed.Publish(model);
    env.clock().Advance(period);
    if (paced) {
      next_real += period;
      std::this_thread::sleep_until(next_real);
    }
    const std::int64_t now_ns = steady_ns();
    const bool context_due = last_context_ns == 0 || now_ns - last_context_ns >= kContextPeriodNs;
    if (context_due) last_context_ns = now_ns;
    const auto housekeeping_before = times.next_housekeeping;
    const std::int32_t lap_before = engine.gate().current_lap();
    const long a0 = qvbench::ThreadAllocationCount();
    const long all0 = qvbench::AllocationCount();
    const auto t0 = Clock::now();
    engine.Tick(times);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    const long allocs = qvbench::ThreadAllocationCount() - a0;
    const long all = qvbench::AllocationCount() - all0;
    const bool reparsed = engine.sim().raw_session_info() != last_text;
    if (reparsed) last_text = engine.sim().raw_session_info();
    const bool context_changed = !(engine.sim().frame().context == last_context);
    if (context_changed) last_context = engine.sim().frame().context;
    if (i < 600) continue;  // warm-up: the first ten seconds
    if (reparsed) {
      reparse.Add(us, allocs, all);
      continue;
    }
    plain.Add(us, allocs, all);
    if (context_due || context_changed || engine.gate().current_lap() != lap_before) {
      event.Add(us, allocs, all);
    } else if (times.next_housekeeping != housekeeping_before) {
      housekeeping.Add(us, allocs, all);
    } else {
      ordinary.Add(us, allocs, all);
    }
  }
  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  std::printf("session %.0f s%s, %d cars, capture open %d, samples %d, load %.2f %.2f %.2f\n",
              session_s, paced ? " paced at 60 Hz" : "",
              engine.snapshot_slot().Read().car_count, engine.gate().is_open() ? 1 : 0,
              engine.gate().sample_count(), load[0], load[1], load[2]);
  plain.Print("tick (no re-parse)");
  ordinary.Print("  ordinary");
  housekeeping.Print("  housekeeping (0.5 s)");
  event.Print("  event (lap, context, log)");
  reparse.Print("tick (session-info re-parse)");
  std::printf("the simulator read alone: allocs/tick %.2f (re-parse ticks included)\n",
              reader_ticks ? static_cast<double>(reader_allocs) / reader_ticks : 0.0);

  if (threaded) {
    // The engine's own thread: it waits for the feed's signal, ticks, sets the snapshot event
    // (whose listener then wakes, as the overlays' tick thread does) and waits again.
    std::atomic<bool> feeding{true};
    std::atomic<long> published{0};
    std::atomic<long> heard{0};
    std::thread feeder([&] {
      auto next = Clock::now();
      while (feeding.load()) {
        model.Step();
        feed.Publish(model);
        env.clock().Advance(period);
        published.fetch_add(1);
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
    std::thread listener([&] {
      while (feeding.load()) {
        if (engine.snapshot_event().Wait(std::chrono::milliseconds(100))) heard.fetch_add(1);
      }
    });
    engine.Start();
    std::this_thread::sleep_for(std::chrono::seconds(5));  // warm-up
    const long tid = ThreadIdByName("qv-capture-engi");
    const ThreadUse before = ReadThreadUse(tid);
    const long published_before = published.load();
    const long heard_before = heard.load();
    const auto wall0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(session_s));
    const ThreadUse after = ReadThreadUse(tid);
    const double wall_us = std::chrono::duration<double, std::micro>(Clock::now() - wall0).count();
    const long frames = published.load() - published_before;
    const long wakes = heard.load() - heard_before;
    feeding.store(false);
    feeder.join();
    listener.join();
    if (tid == 0 || frames <= 0) {
      std::fprintf(stderr, "the engine's thread was not found or no frame was published\n");
      return 1;
    }
    const double per_frame = (after.run_us - before.run_us) / static_cast<double>(frames);
    const double tick = plain.Mean();
    std::printf("engine thread: %ld publications, the listener woken %ld times; %.1f us per publication "
                "(%.2f %% of a core), %.2f voluntary and %.2f forced switches per publication\n",
                frames, wakes, per_frame, 100.0 * (after.run_us - before.run_us) / wall_us,
                static_cast<double>(after.voluntary - before.voluntary) / static_cast<double>(frames),
                static_cast<double>(after.involuntary - before.involuntary) / static_cast<double>(frames));
    std::printf("engine thread per publication / paced tick (mean %.1f us): %.2f\n", tick,
                tick > 0 ? per_frame / tick : 0.0);
    return 0;
  }

  sim_running = false;
  env.clock().Advance(std::chrono::seconds(1));
  const auto t0 = Clock::now();
  engine.Tick(times);
  const double close_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  engine.WaitForClosedCaptures();
  const double packed_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("capture-close tick: %.1f ms, capture open %d; the session packed into batches %.1f ms after the "
              "close\n",
              close_ms, engine.gate().is_open() ? 1 : 0, packed_ms);
  return 0;
}
