// The snapshot's publications through a capture close: a session of the given length (default
// one hour) is recorded on the test clock as fast as the machine goes (its samples then written,
// as at the simulator's rate they would have been by the close), then the simulator goes
// away and the engine is ticked at the simulator's 60 Hz in real time, as its own thread would
// tick it, until the closed session is packed into upload batches and half a second more. Each
// tick publishes the snapshot once (the close tick included), so the times the ticks return
// tell the gaps between publications. Prints the publications in that time, the longest gap
// between two of them, how many gaps exceeded 50 ms, the longest tick, and when the batches
// were there.
//
// It uses only what the engine has offered for long, so the same source builds against older
// trees (bench/compare_overlay_cost.sh builds it on both sides of a change).
// Usage: close_publications [session seconds, default 3600] [cars, default 40]

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/engine/engine.h"
#include "tests/support/race_model.h"
#include "tests/support/sim_feed.h"
#include "tests/support/temp_env.h"

namespace {

using Clock = std::chrono::steady_clock;

// The batches of the recorded session, counted on a connection of this program's own.
int CountBatches(const std::filesystem::path& db_path) {
  sqlite3* db = nullptr;
  int n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM local_upload_batches", -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW) {
      n = sqlite3_column_int(q, 0);
    }
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const double session_s = argc > 1 ? std::atof(argv[1]) : 3600.0;
  const int cars = argc > 2 ? std::atoi(argv[2]) : 40;
  if (session_s <= 0 || cars < 2 || cars > 64) {
    std::fprintf(stderr, "usage: close_publications [session seconds] [cars 2..64]\n");
    return 2;
  }
  qvtest::TempEnv env;
  qvtest::WriteText(env.root() / "data" / "config" / "config.json", R"({"server_url": ""})");

  qvtest::RaceConfig race;
  race.cars = cars - 1;  // and the pace car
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
  std::atomic<bool> sim_running{true};
  platform::MemoryCredentialBackend credentials;
  omb::CaptureEngineOptions options;
  options.sim = feed.ReaderConfig();
  options.sim.process_probe = [&] { return sim_running.load(); };
  options.credentials = &credentials;
  omb::CaptureEngine engine(env.root() / "data", std::move(options));
  engine.Prepare();
  if (!engine.capture_enabled()) {
    std::fprintf(stderr, "capture disabled: %s\n", engine.disabled_reason().c_str());
    return 1;
  }
  const std::filesystem::path db_path = engine.settings().queue_db_path;

  omb::CaptureEngine::TickTimes times;
  const auto period = std::chrono::microseconds(16667);
  const long steps = static_cast<long>(session_s * race.hz);
  const auto record0 = Clock::now();
  for (long i = 0; i < steps; ++i) {
    model.Step();
    feed.Publish(model);
    env.clock().Advance(period);
    engine.Tick(times);
  }
  const double record_s = std::chrono::duration<double>(Clock::now() - record0).count();
  const int samples = engine.gate().sample_count();
  // Recorded far faster than the simulator's rate, the samples wait in the store's queue by
  // the thousand; at 60 Hz a few dozen do. Written now, so the close meets what it meets live.
  engine.store().CommitOpenTransaction();

  // Every tick publishes the snapshot once: the time each tick returned, and the slot's
  // counter moved on by one publication, tell the gaps.
  std::vector<Clock::time_point> seen;
  seen.reserve(1 << 16);
  std::atomic<bool> watching{true};

  // The close, then real-time ticks until the batches are there and half a second after.
  sim_running = false;
  const auto close0 = Clock::now();
  auto next = close0;
  std::optional<Clock::time_point> packed;
  // Whether the batches are there is asked on a thread of its own, so the ticks do not wait.
  std::atomic<bool> batches_there{false};
  std::thread checker([&] {
    while (watching.load() && !batches_there.load()) {
      if (CountBatches(db_path) > 0) batches_there = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  double longest_tick_ms = 0;
  while (!packed || Clock::now() < *packed + std::chrono::milliseconds(500)) {
    env.clock().Advance(period);
    const auto tick0 = Clock::now();
    engine.Tick(times);
    const auto tick1 = Clock::now();
    seen.push_back(tick1);
    longest_tick_ms = std::max(longest_tick_ms, std::chrono::duration<double, std::milli>(tick1 - tick0).count());
    if (!packed && batches_there.load()) packed = tick1;
    if (Clock::now() - close0 > std::chrono::minutes(10)) break;
    next += period;
    std::this_thread::sleep_until(next);
  }
  const auto end = Clock::now();
  watching = false;
  checker.join();

  double longest_ms = 0;
  int over_50 = 0;
  std::size_t in_window = 0;
  Clock::time_point previous = close0;
  for (const Clock::time_point& t : seen) {
    if (t < close0) continue;
    ++in_window;
    const double gap = std::chrono::duration<double, std::milli>(t - previous).count();
    longest_ms = std::max(longest_ms, gap);
    if (gap > 50.0) ++over_50;
    previous = t;
  }
  const double window_s = std::chrono::duration<double>(end - close0).count();
  std::printf(
      "session %.0f s, %d cars, %d samples recorded in %.1f s; after the close: batches after %.2f s, "
      "%zu publications in %.2f s (%.1f a second), longest gap %.1f ms, gaps over 50 ms %d; longest tick %.1f ms\n",
      session_s, cars, samples, record_s,
      packed ? std::chrono::duration<double>(*packed - close0).count() : -1.0, in_window, window_s,
      static_cast<double>(in_window) / window_s, longest_ms, over_50, longest_tick_ms);
  return packed ? 0 : 1;
}
