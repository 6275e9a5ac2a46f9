// Upload batch building at capture close: wall time and extra peak memory of
// BuildUploadBatches for sessions of 15, 30 and 60 minutes at 60 Hz (the 60-minute one is
// 216,000 samples), and the parts it is made of, each measured on the same data: reading the
// sample rows, reading them and writing their JSON text, the stored-block gzip (with its CRC),
// the CRC-32 alone (the one GzipStore uses, zlib's called directly, and the bit-by-bit loop), SHA-256, and the atomic file write.
//
// The build runs on a thread of the capture engine's own for closed captures. It writes the
// rows' text on min(hardware threads, 4) threads, its own included, and the files on one more;
// BM_BuildUploadBatchesOneThread is the same build on the calling thread alone. The peak is
// taken after one untimed build, so that what a first build sets up for the process does not
// count.
//
// Build without sanitizers for figures that mean something:
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build/rel
//   build/rel/bench/upload_batches

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <zlib.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "capture/store/batch_file.h"
#include "capture/store/store.h"
#include "capture/store/upload_batch.h"
#include "platform/file_io.h"
#include "platform/sha256.h"
#include "tests/support/temp_env.h"

namespace {
namespace fs = std::filesystem;

constexpr int kHz = 60;
constexpr int kRowsPerLap = 5400;  // a 90 s lap

// Values as the simulator gives them: 32-bit floats widened to doubles, so their JSON text is
// as long as in real sessions.
double F(double v) { return static_cast<double>(static_cast<float>(v)); }

omb::SimFrame Frame(int i) {
  omb::SimFrame f;
  f.connected = f.on_track = true;
  f.lap = 1 + i / kRowsPerLap;
  f.session_time = i / double(kHz);
  f.lap_dist_pct = F((i % kRowsPerLap) / double(kRowsPerLap));
  f.lap_dist = F(f.lap_dist_pct * 4088.0);
  f.speed_kmh = F(150.0 + 60.0 * std::sin(i * 0.013));
  f.throttle = F(0.5 + 0.5 * std::sin(i * 0.021));
  f.brake = F(std::fmax(0.0, std::sin(i * 0.017)));
  f.clutch = 0.0;
  f.steering = F(std::sin(i * 0.01));
  f.rpm = F(6000 + 1500 * std::sin(i * 0.03));
  f.gear = 1 + i % 6;
  f.lat_accel = F(9.81 * std::sin(i * 0.011));
  f.long_accel = F(9.81 * std::cos(i * 0.012));
  f.pos_x = F(400 * std::sin(i * 0.0011));
  f.pos_y = F(300 * std::cos(i * 0.0011));
  f.pos_z = F(12.0 + std::sin(i * 0.002));
  f.yaw = F(std::sin(i * 0.0013));
  f.pitch = F(0.01 * std::sin(i * 0.05));
  f.roll = F(0.02 * std::cos(i * 0.05));
  f.player_track_surface = 3;
  f.position = 4;
  f.class_position = 2;
  f.fuel_level = F(40.0 - i * 0.0001);
  f.track_temp_c = F(31.2);
  f.air_temp_c = F(21.7);
  f.tyre_wear_lf = f.tyre_wear_rf = f.tyre_wear_lr = f.tyre_wear_rr = F(0.97 - i * 1e-7);
  f.tyre_temp_lf_l = f.tyre_temp_lf_m = f.tyre_temp_lf_r = F(80.3 + std::sin(i * 0.001));
  f.tyre_temp_rf_l = f.tyre_temp_rf_m = f.tyre_temp_rf_r = F(81.1 + std::sin(i * 0.001));
  f.tyre_temp_lr_l = f.tyre_temp_lr_m = f.tyre_temp_lr_r = F(82.7 + std::sin(i * 0.001));
  f.tyre_temp_rr_l = f.tyre_temp_rr_m = f.tyre_temp_rr_r = F(83.9 + std::sin(i * 0.001));
  f.track_wetness = F(0.1);
  f.context.track_id = "bench";
  f.context.driver_user_id = "1";
  return f;
}

long ProcStatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return 0;
}

// Starts a fresh peak-memory measurement (Linux: resets VmHWM to the current VmRSS).
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct World {
  qvtest::TempEnv env;
  fs::path path = env.root() / "Quorvalen" / "spool" / "uploader_queue.sqlite";
  omb::LocalSessionStore store;
  omb::CaptureSettings settings;
  std::map<int, std::string> sessions;  // minutes -> session id

  World() {
    store.Open(path);
    store.EnsureSchema();
    settings.queue_db_path = path;
    for (int minutes : {15, 30, 60}) sessions[minutes] = Record(minutes * 60 * kHz);
  }

  std::string Record(int samples) {
    omb::LocalSessionIds ids = store.OpenSession(Frame(0), settings);
    std::string lap = ids.local_lap_id;
    for (int i = 0; i < samples; ++i) {
      if (i > 0 && i % kRowsPerLap == 0) {
        store.CloseLap(lap, i / double(kHz), true, "", "normal");
        lap = store.OpenLap(ids.local_session_id, 1 + i / kRowsPerLap, i / double(kHz));
      }
      store.InsertLapSample(ids.local_session_id, lap, i % kRowsPerLap, Frame(i));
    }
    store.CloseLap(lap, samples / double(kHz), true, "", "normal");
    store.CloseSession(ids.local_session_id, Frame(samples), "bench");
    store.CommitOpenTransaction();
    return ids.local_session_id;
  }

  // Forgets a session's batches so that it can be built again.
  void Unbuild(const std::string& session) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    const std::string s = "'" + session + "'";
    for (const std::string& sql :
         {"DELETE FROM local_sync_queue WHERE batch_id IN (SELECT batch_id FROM "
          "local_upload_batches WHERE local_session_id=" + s + ")",
          "DELETE FROM local_upload_batches WHERE local_session_id=" + s,
          "UPDATE local_sessions SET upload_batch_count=0, sync_status='not_started' WHERE "
          "local_session_id=" + s}) {
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
  }

  // Calls `fn` on every sample row of a session, lap by lap in sample order, the way the
  // build reads them (the 44 columns in document order).
  template <typename Fn>
  void ForEachRow(const std::string& session, Fn fn) {
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < omb::kSampleColumnCount; ++i) {
      sql += (i ? "," : "") + std::string(omb::kSampleColumns[i]);
    }
    sql += " FROM local_lap_samples WHERE local_session_id=? AND local_lap_id=? "
           "ORDER BY sample_index";
    store.WithConnection([&](sqlite3* db) {
      sqlite3_stmt* laps = nullptr;
      sqlite3_prepare_v2(db, "SELECT local_lap_id FROM local_laps WHERE local_session_id=? "
                         "ORDER BY lap_number", -1, &laps, nullptr);
      sqlite3_bind_text(laps, 1, session.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
      while (sqlite3_step(laps) == SQLITE_ROW) {
        sqlite3_bind_text(s, 1, session.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, reinterpret_cast<const char*>(sqlite3_column_text(laps, 0)), -1,
                          SQLITE_TRANSIENT);
        while (sqlite3_step(s) == SQLITE_ROW) fn(s);
        sqlite3_reset(s);
      }
      sqlite3_finalize(s);
      sqlite3_finalize(laps);
    });
  }

  // Every sample row of a session as the batches carry them.
  std::string AllRowsJson(const std::string& session) {
    std::string out;
    ForEachRow(session, [&](sqlite3_stmt* s) {
      omb::AppendSampleRowJson(s, out);
      out += ',';
    });
    return out;
  }
};

// Made on first use and ended by main() once the benchmarks ran, so that its folder (over a
// gigabyte of database and batch files) is removed.
World* g_world = nullptr;

World& TheWorld() {
  if (g_world == nullptr) g_world = new World();
  return *g_world;
}

// `threads`: the threads the build writes on (0: the store's default).
void BuildUploadBatches(benchmark::State& state, int threads) {
  World& w = TheWorld();
  w.store.SetBatchBuildThreads(threads);
  const int minutes = static_cast<int>(state.range(0));
  const std::string& session = w.sessions.at(minutes);
  long peak_kb = 0;
  // One build first, untimed: what a first build sets up once for the process (the text and
  // file threads' stacks, the allocator's arenas, SQLite's page cache) is not its own peak.
  w.Unbuild(session);
  if (!w.store.BuildUploadBatches(session, w.settings, 2097152)) state.SkipWithError("failed");
  for (auto _ : state) {
    state.PauseTiming();
    w.Unbuild(session);
    const long rss_before = ProcStatusKb("VmRSS:");
    ResetPeakRss();
    state.ResumeTiming();
    if (!w.store.BuildUploadBatches(session, w.settings, 2097152)) state.SkipWithError("failed");
    state.PauseTiming();
    peak_kb = std::max(peak_kb, ProcStatusKb("VmHWM:") - rss_before);
    state.ResumeTiming();
  }
  const double samples = minutes * 60.0 * kHz;
  state.counters["samples"] = samples;
  state.counters["ns_per_sample"] =
      benchmark::Counter(samples, benchmark::Counter::kIsIterationInvariantRate |
                                      benchmark::Counter::kInvert);
  state.counters["peak_extra_MiB"] = peak_kb / 1024.0;
  w.store.SetBatchBuildThreads(0);
}

void BM_BuildUploadBatches(benchmark::State& state) { BuildUploadBatches(state, 0); }
BENCHMARK(BM_BuildUploadBatches)->Arg(15)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond)
    ->Iterations(3)->UseRealTime();

// The same build on the calling thread alone.
void BM_BuildUploadBatchesOneThread(benchmark::State& state) { BuildUploadBatches(state, 1); }
BENCHMARK(BM_BuildUploadBatchesOneThread)->Arg(60)->Unit(benchmark::kMillisecond)
    ->Iterations(3)->UseRealTime();

// Reading the 216,000 rows with every column fetched, without writing any text.
void BM_Part_ReadRows(benchmark::State& state) {
  World& w = TheWorld();
  const std::string& session = w.sessions.at(60);
  for (auto _ : state) {
    double sum = 0;
    w.ForEachRow(session, [&](sqlite3_stmt* s) {
      for (int i = 0; i < static_cast<int>(omb::kSampleColumnCount); ++i) {
        sum += sqlite3_column_double(s, i);
      }
    });
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_Part_ReadRows)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same rows read and written as JSON text (the build's JSON part plus the read).
void BM_Part_ReadRowsAndJson(benchmark::State& state) {
  World& w = TheWorld();
  std::size_t bytes = 0;
  for (auto _ : state) bytes = w.AllRowsJson(w.sessions.at(60)).size();
  state.counters["json_MiB"] = bytes / 1048576.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_Part_ReadRowsAndJson)->Unit(benchmark::kMillisecond)->Iterations(3);

const std::string& Document() {
  static const std::string doc = [] {
    std::string rows = TheWorld().AllRowsJson(TheWorld().sessions.at(15));
    return rows.substr(0, 2 << 20);  // one batch of the default 2 MiB target
  }();
  return doc;
}

void BM_Part_GzipStore(benchmark::State& state) {
  const std::string& d = Document();  // made before the timing (the first use records sessions)
  for (auto _ : state) benchmark::DoNotOptimize(omb::GzipStore(d));
  state.SetBytesProcessed(static_cast<std::int64_t>(d.size() * state.iterations()));
}
BENCHMARK(BM_Part_GzipStore);

void BM_Crc32_Ours(benchmark::State& state) {
  const std::string& d = Document();
  for (auto _ : state) benchmark::DoNotOptimize(omb::Crc32(d));
  state.SetBytesProcessed(static_cast<std::int64_t>(d.size() * state.iterations()));
}
BENCHMARK(BM_Crc32_Ours);

void BM_Crc32_Zlib(benchmark::State& state) {
  const std::string& d = Document();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crc32(0, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size())));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(d.size() * state.iterations()));
}
BENCHMARK(BM_Crc32_Zlib);

// The register loop without a table, bit by bit.
void BM_Crc32_BitLoop(benchmark::State& state) {
  const std::string& d = Document();
  for (auto _ : state) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : d) {
      c ^= b;
      for (int i = 0; i < 8; ++i) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    benchmark::DoNotOptimize(~c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(d.size() * state.iterations()));
}
BENCHMARK(BM_Crc32_BitLoop);

void BM_Part_Sha256(benchmark::State& state) {
  const std::string gz = omb::GzipStore(Document());
  for (auto _ : state) benchmark::DoNotOptimize(platform::Sha256Hex(gz));
  state.SetBytesProcessed(static_cast<std::int64_t>(gz.size() * state.iterations()));
}
BENCHMARK(BM_Part_Sha256);

// One batch file: .tmp, write, fsync of the file and its folder, rename.
void BM_Part_WriteFileAtomically(benchmark::State& state) {
  const std::string gz = omb::GzipStore(Document());
  const fs::path path = TheWorld().env.root() / "bench-batch.json.gz";
  for (auto _ : state) platform::WriteFileAtomically(path, gz);
  state.SetBytesProcessed(static_cast<std::int64_t>(gz.size() * state.iterations()));
}
BENCHMARK(BM_Part_WriteFileAtomically)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_world;
  return 0;
}
