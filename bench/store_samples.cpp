// Sample writes of the upload queue database as the capture engine's thread sees them. A sample
// is queued by the calling thread and written, committed and checkpointed by the store's
// background thread, so the figures are:
//  - at the capture rate (60 Hz), on an empty file and on one holding about two million
//    samples: the latency of each InsertLapSample call (p50, p99, max), with the background
//    writes, commits and checkpoints running beside it; next to it the same figures for a call
//    that does almost nothing after the same 16.7 ms sleep, the floor this machine puts under
//    any call that follows a sleep;
//  - back to back: the rows per second the store writes (until the last one is committed) and
//    the call latencies, whose tail is the caller being paced once
//    LocalSessionStore::kQueuedSamplesPacingACaller rows are not yet written (the background
//    thread cannot keep up with a caller that does nothing else): it waits for rows to be
//    written, at most LocalSessionStore::kMaxPacingWait per call; anything above that is the
//    machine taking the processor from the caller;
//  - a lap close (5,400 rows) and a session close (one hour at 60 Hz, 216,000 rows): the time
//    the calling thread spends in the call (the engine's tick at a lap change: the close is
//    queued) and the time until it is written;
//  - while another connection holds the database's write lock: the latency of each call at
//    60 Hz and the process's processor time per second (the store trying the writes again
//    about every tick) beside the same figures with the database free; and two minutes of
//    samples queued back to back against the lock: the call latencies, the memory the process
//    grew by, and the samples written once the lock goes (the newest, at least a minute).
//
// Build without sanitizers for figures that mean something:
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build/rel
//   build/rel/bench/store_samples
// QV_BENCH_PREFILL (rows, default 2000000) sets the size of the prefilled file.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "capture/store/store.h"
#include "platform/clock.h"
#include "tests/store/store_fixture.h"
#include "tests/support/temp_env.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRowsPerLap = 5400;  // a 90 s lap at 60 Hz

omb::SimFrame SampleFrame(int i) {
  omb::SimFrame f;
  f.connected = f.on_track = true;
  f.session_time = i / 60.0;
  f.lap_dist_pct = (i % kRowsPerLap) / double(kRowsPerLap);
  f.lap_dist = f.lap_dist_pct * 4000.0;
  f.speed_kmh = 150.0 + (i % 97);
  f.throttle = (i % 11) / 10.0;
  f.brake = (i % 7) / 6.0;
  f.steering = std::sin(i * 0.01);
  f.rpm = 6000 + (i % 1500);
  f.gear = 1 + i % 6;
  f.lat_accel = 1.0;
  f.long_accel = -1.0;
  f.pos_x = i * 0.5;
  f.pos_y = i * 0.25;
  f.pos_z = 3.0;
  f.yaw = f.pitch = f.roll = 0.01;
  f.player_track_surface = 3;
  f.position = 4;
  f.class_position = 2;
  f.fuel_level = 40.0 - i * 0.0001;
  f.track_temp_c = 30.0;
  f.air_temp_c = 21.0;
  f.tyre_wear_lf = f.tyre_wear_rf = f.tyre_wear_lr = f.tyre_wear_rr = 0.95;
  f.tyre_temp_lf_l = f.tyre_temp_lf_m = f.tyre_temp_lf_r = 80.0;
  f.tyre_temp_rf_l = f.tyre_temp_rf_m = f.tyre_temp_rf_r = 81.0;
  f.tyre_temp_lr_l = f.tyre_temp_lr_m = f.tyre_temp_lr_r = 82.0;
  f.tyre_temp_rr_l = f.tyre_temp_rr_m = f.tyre_temp_rr_r = 83.0;
  f.track_wetness = 0.1;
  f.context.track_id = "bench";
  f.context.driver_user_id = "1";
  return f;
}

// A store with an open session; laps roll over every kRowsPerLap samples.
struct Recorder {
  explicit Recorder(const fs::path& path) {
    store.Open(path);
    store.EnsureSchema();
    store.ResetUploadingToPending();
    store.RecoverInterrupted();
    frame = SampleFrame(0);
    ids = store.OpenSession(frame, omb::CaptureSettings{});
    lap_id = ids.local_lap_id;
  }
  // Lap changes are not part of a sample write: they are returned apart.
  void NextLapIfDue() {
    if (index < kRowsPerLap) return;
    store.CloseLap(lap_id, frame.session_time, true, "", "normal");
    lap_id = store.OpenLap(ids.local_session_id, ++lap, frame.session_time);
    index = 0;
  }
  bool Write() {
    frame.session_time += 1.0 / 60.0;
    frame.lap_dist_pct = index / double(kRowsPerLap);
    bool ok = store.InsertLapSample(ids.local_session_id, lap_id, index, frame);
    ++index;
    return ok;
  }

  omb::LocalSessionStore store;
  omb::SimFrame frame;
  omb::LocalSessionIds ids;
  std::string lap_id;
  int lap = 1;
  int index = 0;
};

qvtest::TempEnv* g_env = nullptr;

fs::path BenchDir() { return g_env->root() / "bench"; }

std::int64_t PrefillRows() {
  const char* v = std::getenv("QV_BENCH_PREFILL");
  return v ? std::atoll(v) : 2000000;
}

// The prefilled file is built once and copied for each run that needs it.
const fs::path& PrefilledFile() {
  static fs::path path = [] {
    fs::path p = BenchDir() / "prefilled" / "uploader_queue.sqlite";
    Recorder r(p);
    const std::int64_t rows = PrefillRows();
    for (std::int64_t i = 0; i < rows; ++i) {
      r.NextLapIfDue();
      r.Write();
    }
    r.store.CloseLap(r.lap_id, r.frame.session_time, true, "", "");
    r.store.CloseSession(r.ids.local_session_id, r.frame, "bench");
    r.store.Close();  // the last connection checkpoints and removes the WAL
    return p;
  }();
  return path;
}

fs::path FreshCopy(bool prefilled, const std::string& name) {
  fs::path dir = BenchDir() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path p = dir / "uploader_queue.sqlite";
  if (prefilled) fs::copy_file(PrefilledFile(), p);
  return p;
}

// One write, timed: its latency in microseconds.
double TimedWrite(Recorder& r) {
  auto t0 = Clock::now();
  bool ok = r.Write();
  auto t1 = Clock::now();
  benchmark::DoNotOptimize(ok);
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

void ReportLatencies(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  auto pct = [&](double q) { return us[static_cast<std::size_t>(q * (us.size() - 1))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["p999_us"] = pct(0.999);
  state.counters["max_us"] = us.back();
}

// A thread that only reads the clock, beside the one measured: the longest it went without a
// processor (a shared machine or its host takes them for milliseconds at times) shows what the
// machine did to any thread over the same time.
class StallProbe {
 public:
  StallProbe()
      : thread_([this] {
          auto last = Clock::now();
          while (!stop_.load(std::memory_order_relaxed)) {
            const auto now = Clock::now();
            longest_ = std::max(longest_, now - last);
            last = now;
          }
        }) {}
  // Stops the probe; its longest gap in microseconds.
  double Stop() {
    stop_ = true;
    thread_.join();
    return std::chrono::duration<double, std::micro>(longest_).count();
  }

 private:
  std::atomic<bool> stop_{false};
  Clock::duration longest_{};
  std::thread thread_;
};

// Back to back: the store's write rate, and what each call costs meanwhile.
void BM_InsertLapSampleBurst(benchmark::State& state) {
  const bool prefilled = state.range(0) != 0;
  Recorder r(FreshCopy(prefilled, prefilled ? "burst_prefilled" : "burst_empty"));
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(state.max_iterations));
  StallProbe probe;
  const auto start = Clock::now();
  for (auto _ : state) {
    r.NextLapIfDue();
    us.push_back(TimedWrite(r));
  }
  r.store.CommitOpenTransaction();
  const double wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["probe_stall_max_us"] = probe.Stop();
  state.counters["rows_per_s"] = us.size() / wall_s;
  state.counters["calls_over_5ms"] =
      static_cast<double>(std::count_if(us.begin(), us.end(), [](double v) { return v > 5000; }));
  ReportLatencies(state, us);
}

// The process's processor time so far, in milliseconds.
double ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The process's resident memory, in kilobytes.
long ResidentKb() {
  const std::string status = qvtest::ReadText("/proc/self/status");
  const std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

// At the capture rate, with the background thread writing, committing and checkpointing
// beside it: the latency a tick sees. With `locked`, another connection holds the database's
// write lock all along, so nothing is written and the store tries again about every tick.
void BM_InsertLapSample60Hz(benchmark::State& state) {
  const bool prefilled = state.range(0) != 0;
  const bool locked = state.range(1) != 0;
  const fs::path path = FreshCopy(prefilled, prefilled ? "paced_prefilled" : "paced_empty");
  Recorder r(path);
  r.store.CommitOpenTransaction();
  storetest::Peer holder(path);
  if (locked) holder.Exec("BEGIN IMMEDIATE;");
  std::vector<double> us;
  const double cpu0 = ProcessCpuMs();
  const auto start = Clock::now();
  auto next = Clock::now();
  for (auto _ : state) {
    next += std::chrono::microseconds(16667);
    std::this_thread::sleep_until(next);
    r.NextLapIfDue();
    us.push_back(TimedWrite(r));
  }
  const double wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["process_cpu_ms_per_s"] = (ProcessCpuMs() - cpu0) / wall_s;
  if (locked) holder.Exec("COMMIT;");
  ReportLatencies(state, us);
}

// Two minutes of samples at 60 Hz queued back to back while another connection holds the write
// lock: no call waits for the database, the memory stays bounded, and once the lock goes the
// newest samples (at least a minute of them) are written.
void BM_HoldTwoMinutesAgainstALock(benchmark::State& state) {
  const fs::path path = FreshCopy(false, "held");
  Recorder r(path);
  r.store.CommitOpenTransaction();
  storetest::Peer holder(path);
  std::vector<double> us;
  long grown_kb = 0;
  long long written = 0;
  for (auto _ : state) {
    holder.Exec("BEGIN IMMEDIATE;");
    const long rss0 = ResidentKb();
    for (int i = 0; i < 7200; ++i) {
      r.NextLapIfDue();
      us.push_back(TimedWrite(r));
      // The store's thread looks again about every tick: a tick's time now and then.
      if (i % 60 == 59) std::this_thread::sleep_for(std::chrono::milliseconds(17));
    }
    grown_kb = std::max(grown_kb, ResidentKb() - rss0);
    holder.Exec("COMMIT;");
    r.store.CommitOpenTransaction();
    written = holder.Int("SELECT COUNT(*) FROM local_lap_samples");
  }
  state.counters["rss_grown_kb"] = static_cast<double>(grown_kb);
  state.counters["samples_written"] = static_cast<double>(written);
  ReportLatencies(state, us);
}

// The floor: after the same sleep, a call that only copies two ids into a short list.
void BM_SleptCallFloor60Hz(benchmark::State& state) {
  std::vector<std::string> kept;
  const std::string id(40, 'x');
  std::vector<double> us;
  auto next = Clock::now();
  for (auto _ : state) {
    next += std::chrono::microseconds(16667);
    std::this_thread::sleep_until(next);
    auto t0 = Clock::now();
    if (kept.size() >= 120) kept.clear();
    kept.push_back(id);
    kept.push_back(id);
    benchmark::DoNotOptimize(kept.data());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ReportLatencies(state, us);
}

// Arg 0: the call alone (what the engine's tick spends); 1: until the close is written.
void BM_CloseLap5400(benchmark::State& state) {
  const bool written = state.range(0) != 0;
  Recorder r(FreshCopy(true, written ? "close_lap_written" : "close_lap"));
  for (auto _ : state) {
    state.PauseTiming();
    r.index = kRowsPerLap;
    r.NextLapIfDue();
    for (int i = 0; i < kRowsPerLap; ++i) r.Write();
    // At the capture rate at most a second of samples is still queued when a lap closes;
    // written here, the close is timed on its own.
    r.store.CommitOpenTransaction();
    state.ResumeTiming();
    r.store.CloseLap(r.lap_id, r.frame.session_time, true, "", "normal");
    if (written) r.store.CommitOpenTransaction();
  }
}

void BM_CloseSession216000(benchmark::State& state) {
  const bool written = state.range(0) != 0;
  Recorder r(FreshCopy(true, written ? "close_session_written" : "close_session"));
  for (auto _ : state) {
    state.PauseTiming();
    r.ids = r.store.OpenSession(r.frame, omb::CaptureSettings{});
    r.lap_id = r.ids.local_lap_id;
    r.index = 0;
    for (int i = 0; i < 216000; ++i) {
      r.NextLapIfDue();
      r.Write();
    }
    r.store.CloseLap(r.lap_id, r.frame.session_time, true, "", "normal");
    r.store.CommitOpenTransaction();
    state.ResumeTiming();
    r.store.CloseSession(r.ids.local_session_id, r.frame, "bench");
    if (written) r.store.CommitOpenTransaction();
  }
}

BENCHMARK(BM_InsertLapSampleBurst)->Arg(0)->Arg(1)->ArgName("prefilled")->Iterations(200000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertLapSample60Hz)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"prefilled", "locked"})
    ->Iterations(1800)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SleptCallFloor60Hz)->Iterations(1800)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HoldTwoMinutesAgainstALock)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CloseLap5400)->Arg(0)->Arg(1)->ArgName("written")->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloseSession216000)->Arg(0)->Arg(1)->ArgName("written")->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qvtest::TempEnv env;
  // The fixture installs a fake clock for tests; a benchmark runs on real time.
  platform::SetClock(nullptr);
  g_env = &env;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_env = nullptr;
  return 0;
}
