// What the store's start costs on a data folder of 2,000 sessions, and how soon a drive under way
// is recorded: bench/compare_store_start.sh runs it on two revisions in one run and prints the
// ratios. One line of figures per run (milliseconds; "cpu" is the process's CPU time, all its
// threads):
//
//   store_start make FILE            makes the queue database (bench/support/queue_history.h)
//   store_start store FILE [damaged] the store opened on a copy as the engine opens it:
//       ready        Open and EnsureSchema returned: sessions and samples are taken
//       committed    a sample taken then is in the file (another connection reads it)
//       whole        ...and the start's recoveries are done (uploads cut short, sessions left
//                    recording, batch builds cut short)
//       check        the upload tables' start check alone, where the revision has one
//   store_start engine FILE [damaged] the capture engine started while the simulator runs (a
//       ready        race published at 60 Hz from the moment the program starts)
//       accepted     the first sample taken by the store, counted from the start
//       committed    the first sample in the file
//       lost_s       the simulator's seconds before the first sample taken
//   store_start pack FILE            a closed 15-minute session (54,000 samples, every lap
//                                    valid) packed into upload batches on the same data folder
//
// "damaged": both indexes of the sessions table overwritten, which SQLite reads without a word
// (the upload tables' check finds it; the file is kept aside and its waiting uploads carried).
// The source builds against older trees too (it uses only what the store and engine have long
// offered). Build without sanitizers:
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/rel store_start

#include <sqlite3.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/support/queue_history.h"
#include "capture/engine/engine.h"
#include "capture/store/store.h"
#include "tests/support/race_model.h"
#include "tests/support/sim_feed.h"
#include "tests/support/temp_env.h"
#if __has_include("capture/store/damage_check.h")
#include "capture/store/damage_check.h"
#define QV_HAS_UPLOAD_CHECK 1
#endif

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Overwrites the root pages of both indexes of the sessions table with garbage.
bool DamageSessionIndexes(const fs::path& path) {
  sqlite3* db = nullptr;
  std::vector<long long> roots;
  long long page_size = 0;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM "
                       "sqlite_master WHERE type='index' AND tbl_name='local_sessions'",
                       -1, &q, nullptr);
    while (sqlite3_step(q) == SQLITE_ROW) {
      roots.push_back(sqlite3_column_int64(q, 0));
      page_size = sqlite3_column_int64(q, 1);
    }
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  if (roots.size() != 2 || page_size <= 0) return false;
  FILE* f = std::fopen(path.c_str(), "r+b");
  if (f == nullptr) return false;
  std::string garbage(static_cast<std::size_t>(page_size), '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 151 + 3);
  for (long long root : roots) {
    std::fseek(f, static_cast<long>((root - 1) * page_size), SEEK_SET);
    std::fwrite(garbage.data(), 1, garbage.size(), f);
  }
  std::fclose(f);
  return true;
}

// A copy of the data folder's database at `to`, damaged on request.
bool CopyHistory(const fs::path& from, const fs::path& to, bool damaged) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  return !damaged || DamageSessionIndexes(to);
}

// Whether the file holds a sample, read on a connection of its own.
bool HasSample(const fs::path& path) {
  sqlite3* db = nullptr;
  bool found = false;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM local_lap_samples LIMIT 1", -1, &q, nullptr) ==
        SQLITE_OK) {
      found = sqlite3_step(q) == SQLITE_ROW;
    }
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  return found;
}

omb::SimFrame Frame(int i) {
  omb::SimFrame f;
  f.connected = f.on_track = true;
  f.lap = 1 + i / 5400;
  f.session_time = 1000.0 + i / 60.0;
  f.lap_dist_pct = (i % 5400) / 5400.0;
  f.lap_dist = f.lap_dist_pct * 4088.0;
  f.speed_kmh = 150.0 + 60.0 * std::sin(i * 0.013);
  f.throttle = 0.5 + 0.5 * std::sin(i * 0.021);
  f.brake = std::fmax(0.0, std::sin(i * 0.017));
  f.steering = std::sin(i * 0.01);
  f.rpm = 6000 + 1500 * std::sin(i * 0.03);
  f.gear = 1 + i % 6;
  f.pos_x = 400 * std::sin(i * 0.0011);
  f.pos_y = 300 * std::cos(i * 0.0011);
  f.fuel_level = 40.0 - i * 0.0001;
  f.track_temp_c = 31.2;
  f.air_temp_c = 21.7;
  f.context.track_id = "bench";
  f.context.driver_user_id = "1";
  return f;
}

int Store(const fs::path& history, bool damaged) {
  qvtest::TempEnv env;
  const fs::path path = env.root() / "Quorvalen" / "spool" / "uploader_queue.sqlite";
  if (!CopyHistory(history, path, damaged)) return 1;
  omb::CaptureSettings settings;
  settings.queue_db_path = path;
  const double cpu0 = CpuMs();
  const auto t0 = Clock::now();
  omb::LocalSessionStore store;
  if (!store.Open(path) || !store.EnsureSchema()) return 1;
  const auto ready = Clock::now();
  const double ready_cpu = CpuMs() - cpu0;
  const omb::SimFrame f = Frame(0);
  const omb::LocalSessionIds ids = store.OpenSession(f, settings);
  if (!store.InsertLapSample(ids.local_session_id, ids.local_lap_id, 0, f)) return 1;
  store.WaitForWrites(store.QueuedWrites());
  const auto committed = Clock::now();
  store.ResetUploadingToPending();
  store.RecoverInterrupted();
  store.RecoverInterruptedBatchBuilds(settings, 65536);
  const auto whole = Clock::now();
  const double whole_cpu = CpuMs() - cpu0;
  store.Close();
  double check_cpu = -1;
#ifdef QV_HAS_UPLOAD_CHECK
  if (!damaged && CopyHistory(history, path, false)) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    const double c0 = CpuMs();
    const bool found = !omb::UploadIndexesProblem(db).empty();
    check_cpu = CpuMs() - c0;
    sqlite3_close(db);
    if (found) return 1;
  }
#endif
  std::printf("figures: ready=%.2f ready_cpu=%.2f committed=%.2f whole=%.2f whole_cpu=%.2f",
              Ms(t0, ready), ready_cpu, Ms(t0, committed), Ms(t0, whole), whole_cpu);
  if (check_cpu >= 0) std::printf(" check_cpu=%.2f", check_cpu);
  std::printf("\n");
  return 0;
}

int Engine(const fs::path& history, bool damaged) {
  qvtest::TempEnv env;
  qvtest::WriteText(env.root() / "data" / "config" / "config.json", R"({"server_url": ""})");
  const fs::path path = env.root() / "Quorvalen" / "spool" / "uploader_queue.sqlite";
  if (!CopyHistory(history, path, damaged)) return 1;
  qvtest::RaceConfig race;
  race.cars = 20;
  qvtest::RaceModel model(race);
  qvtest::SimFeedWriter feed;
  if (!feed.ok()) {
    std::fprintf(stderr, "feed: %s\n", feed.error().c_str());
    return 1;
  }
  platform::MemoryCredentialBackend credentials;
  omb::CaptureEngineOptions options;
  options.sim = feed.ReaderConfig();
  options.credentials = &credentials;

  // The simulator runs from here on, in real time: the engine reads the latest frame at each
  // tick, and what was published before the engine ticked is gone.
  const auto t0 = Clock::now();
  const double session0 = model.session_time();
  const auto catch_up = [&] {
    const double now_s = std::chrono::duration<double>(Clock::now() - t0).count();
    while (model.session_time() - session0 < now_s) model.Step();
    feed.Publish(model);
  };
  const double cpu0 = CpuMs();
  omb::CaptureEngine engine(env.root() / "data", std::move(options));
  engine.Prepare();
  if (!engine.capture_enabled()) {
    std::fprintf(stderr, "capture disabled: %s\n", engine.disabled_reason().c_str());
    return 1;
  }
  const auto ready = Clock::now();
  const double ready_cpu = CpuMs() - cpu0;
  omb::CaptureEngine::TickTimes times;
  double accepted = -1, committed = -1, lost_s = -1;
  auto next = Clock::now();
  while (committed < 0 && Clock::now() - t0 < std::chrono::seconds(120)) {
    catch_up();
    env.clock().Advance(std::chrono::microseconds(16667));
    engine.Tick(times);
    const auto now = Clock::now();
    if (accepted < 0 && engine.gate().sample_count() > 0) {
      accepted = Ms(t0, now);
      lost_s = model.session_time() - session0;
    }
    if (accepted >= 0 && HasSample(path)) committed = Ms(t0, now);
    next += std::chrono::microseconds(16667);
    std::this_thread::sleep_until(next);
  }
  if (committed < 0) {
    std::fprintf(stderr, "no sample recorded in 120 s\n");
    return 1;
  }
  std::printf("figures: ready=%.2f ready_cpu=%.2f accepted=%.2f committed=%.2f lost_s=%.3f\n",
              Ms(t0, ready), ready_cpu, accepted, committed, lost_s);
  return 0;
}

int Pack(const fs::path& history) {
  qvtest::TempEnv env;
  const fs::path path = env.root() / "Quorvalen" / "spool" / "uploader_queue.sqlite";
  if (!CopyHistory(history, path, false)) return 1;
  omb::CaptureSettings settings;
  settings.queue_db_path = path;
  omb::LocalSessionStore store;
  if (!store.Open(path) || !store.EnsureSchema()) return 1;
  store.ResetUploadingToPending();
  store.RecoverInterrupted();
  constexpr int kSamples = 15 * 60 * 60;
  const omb::LocalSessionIds ids = store.OpenSession(Frame(0), settings);
  std::string lap = ids.local_lap_id;
  for (int i = 0; i < kSamples; ++i) {
    if (i > 0 && i % 5400 == 0) {
      store.CloseLap(lap, 1000.0 + i / 60.0, true, "", "normal", 90.0);
      lap = store.OpenLap(ids.local_session_id, 1 + i / 5400, 1000.0 + i / 60.0);
    }
    store.InsertLapSample(ids.local_session_id, lap, i % 5400, Frame(i));
  }
  store.CloseLap(lap, 1000.0 + kSamples / 60.0, true, "", "normal", 90.0);
  store.CloseSession(ids.local_session_id, Frame(kSamples), "bench");
  store.WaitForWrites(store.QueuedWrites());
  const double cpu0 = CpuMs();
  const auto t0 = Clock::now();
  if (!store.BuildUploadBatches(ids.local_session_id, settings, 2097152)) return 1;
  const auto t1 = Clock::now();
  const double cpu = CpuMs() - cpu0;
  store.Close();
  std::printf("figures: pack=%.2f pack_cpu=%.2f\n", Ms(t0, t1), cpu);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: store_start make|store|engine|pack FILE [damaged]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path file = fs::absolute(argv[2]);
  const bool damaged = argc > 3 && std::strcmp(argv[3], "damaged") == 0;
  if (mode == "make") {
    std::error_code ec;
    fs::remove(file, ec);
    fs::create_directories(file.parent_path(), ec);
    qvbench::MakeQueueHistory(file);
    return fs::exists(file) ? 0 : 1;
  }
  if (!fs::exists(file)) {
    std::fprintf(stderr, "no file %s\n", file.c_str());
    return 2;
  }
  if (mode == "store") return Store(file, damaged);
  if (mode == "engine") return Engine(file, damaged);
  if (mode == "pack") return Pack(file);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
