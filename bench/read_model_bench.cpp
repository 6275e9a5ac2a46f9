// Read model: the full rebuild that runs at every start over everything recorded, and the
// per-session refresh that runs on the engine thread when a capture closes.
//
// Queue databases are generated once per shape (the store's own schema, then one transaction
// of prepared inserts): `sessions` sessions of 40 laps with `samples_per_lap` samples each.
// The shapes compare
//   - the same 8,000 laps with 62 and 250 samples per lap (0.5 and 2 million samples): the
//     rebuild should cost about the same, since it seeks two samples per lap;
//   - 50 and 200 sessions with 250 samples per lap: the rebuild should grow with the laps.
// The ratios are printed after the table. RefreshSession refreshes a one-hour session
// (40 laps at 60 samples a second) added to the 2-million-sample history.
//
// The files live in a temporary folder that is removed at the end; the page cache is warm
// (the data was just written). On a busy machine compare the CPU-time ratios: real time also
// holds the waits for a processor and for the disk.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capture/store/read_model.h"
#include "capture/store/sqlite_util.h"
#include "capture/store/store.h"
#include "tests/support/temp_env.h"

namespace {
namespace fs = std::filesystem;

constexpr int kLapsPerSession = 40;
constexpr int kHourSamplesPerLap = 60 * 90;  // 60 Hz, 90 s laps

qvtest::TempEnv* g_env = nullptr;

std::string SessionId(int n) {
  char text[80];
  std::snprintf(text, sizeof text, "session-local-cap_2026%02d%02d_%02d0000_000000_%010x",
                1 + n / 28 % 12, 1 + n % 28, n % 24, static_cast<unsigned>(n));
  return text;
}

std::string StartedAt(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "2026-%02d-%02dT%02d:00:00Z", 1 + n / 28 % 12, 1 + n % 28,
                n % 24);
  return text;
}

// Appends sessions [first, first + count) with `laps` laps of `samples_per_lap` samples.
// Fuel falls through each lap and is refilled every 12 laps, so the pit marks have work to do.
void Generate(const fs::path& path, int first, int count, int laps, int samples_per_lap) {
  {
    omb::LocalSessionStore store;  // the real schema
    store.Open(path);
    store.EnsureSchema();
  }
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  omb::ExecSql(db, "PRAGMA journal_mode=OFF;");
  omb::ExecSql(db, "PRAGMA synchronous=OFF;");
  omb::ExecSql(db, "PRAGMA cache_size=-524288;");
  omb::ExecSql(db, "BEGIN;");
  {
    omb::SqlStatement session(
        db,
        "INSERT INTO local_sessions (local_session_id,local_capture_id,status,source_db_version,"
        "started_at,updated_at,driver_name,track_name,car_name,session_type) "
        "VALUES (?1,'cap-'||?1,'closed',2,?2,?2,'Ana Diaz','Spa-Francorchamps',"
        "'Porsche 911 GT3 R',?3)");
    omb::SqlStatement lap(
        db,
        "INSERT INTO local_laps (local_lap_id,local_session_id,lap_number,status,"
        "lap_time_seconds,sample_count,first_sample_index,last_sample_index,valid,created_at,"
        "updated_at) VALUES (?1,?2,?3,'closed',?4,?5,?6,?7,?8,'t','t')");
    omb::SqlStatement sample(
        db,
        "INSERT INTO local_lap_samples (local_session_id,local_lap_id,sample_index,"
        "session_time_ms,lap_dist_pct,speed,throttle,brake,steering,rpm,gear,fuel_level,"
        "created_at) VALUES (?1,?2,?3,?4,?5,?6,0.8,0.0,0.01,7200,4,?7,'t')");
    omb::SqlStatement queue(
        db,
        "INSERT INTO local_sync_queue (entity_type,entity_id,status,created_at) "
        "VALUES ('batch',?1,?2,'t')");
    for (int n = first; n < first + count; ++n) {
      const std::string id = SessionId(n);
      sqlite3_reset(session.get());
      omb::BindText(session.get(), 1, id);
      omb::BindText(session.get(), 2, StartedAt(n));
      omb::BindText(session.get(), 3, n % 3 == 0 ? "Race" : "Practice");
      session.Step();
      sqlite3_reset(queue.get());
      omb::BindText(queue.get(), 1, id);
      omb::BindText(queue.get(), 2, n % 10 == 0 ? "pending" : "synced");
      queue.Step();
      int index = 0;
      double fuel = 60.0;
      for (int l = 1; l <= laps; ++l) {
        if (l % 12 == 0) fuel = 60.0;
        const std::string lap_id = omb::MakeLapId(id, l);
        sqlite3_reset(lap.get());
        omb::BindText(lap.get(), 1, lap_id);
        omb::BindText(lap.get(), 2, id);
        omb::BindInt(lap.get(), 3, l);
        omb::BindDouble(lap.get(), 4, 88.0 + (l * 7 % 13) * 0.25);
        omb::BindInt(lap.get(), 5, samples_per_lap);
        omb::BindInt(lap.get(), 6, index);
        omb::BindInt(lap.get(), 7, index + samples_per_lap - 1);
        omb::BindInt(lap.get(), 8, l % 9 == 0 ? 0 : 1);
        lap.Step();
        for (int k = 0; k < samples_per_lap; ++k, ++index) {
          const double pct = static_cast<double>(k) / samples_per_lap;
          sqlite3_reset(sample.get());
          omb::BindText(sample.get(), 1, id);
          omb::BindText(sample.get(), 2, lap_id);
          omb::BindInt(sample.get(), 3, index);
          omb::BindInt(sample.get(), 4, index * 1000 * 90 / samples_per_lap);
          omb::BindDouble(sample.get(), 5, pct);
          omb::BindDouble(sample.get(), 6, 150.0 + 60.0 * pct);
          omb::BindDouble(sample.get(), 7, fuel - 2.5 * pct);
          sample.Step();
        }
        fuel -= 2.5;
      }
    }
  }
  omb::ExecSql(db, "COMMIT;");
  omb::ExecSql(db, "PRAGMA journal_mode=WAL;");
  sqlite3_close(db);
}

// The queue database of one shape, generated on first use.
fs::path HistoryDb(int sessions, int samples_per_lap) {
  static std::map<std::pair<int, int>, fs::path> made;
  auto [it, fresh] = made.try_emplace({sessions, samples_per_lap});
  if (fresh) {
    it->second = g_env->root() / ("queue_" + std::to_string(sessions) + "x" +
                                  std::to_string(samples_per_lap) + ".sqlite");
    Generate(it->second, 0, sessions, kLapsPerSession, samples_per_lap);
  }
  return it->second;
}

void SetCounters(benchmark::State& state, int sessions, int samples_per_lap) {
  const double laps = static_cast<double>(sessions) * kLapsPerSession;
  state.counters["laps"] = laps;
  state.counters["samples"] = laps * samples_per_lap;
  state.counters["per_lap"] = benchmark::Counter(
      laps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_RebuildAll(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  const int samples_per_lap = static_cast<int>(state.range(1));
  const fs::path queue = HistoryDb(sessions, samples_per_lap);
  omb::LocalReadModel model;
  if (!model.Open(queue.parent_path() / ("read_" + queue.filename().string()), queue) ||
      !model.EnsureSchema()) {
    state.SkipWithError("read model did not open");
    return;
  }
  for (auto _ : state) {
    if (!model.RebuildAll()) state.SkipWithError("rebuild failed");
  }
  SetCounters(state, sessions, samples_per_lap);
}
BENCHMARK(BM_RebuildAll)
    ->ArgNames({"sessions", "samples_per_lap"})
    ->Args({200, 62})
    ->Args({200, 250})
    ->Args({50, 250})
    ->Unit(benchmark::kMillisecond);

// Runs last: adds the one-hour session to the 2-million-sample history.
void BM_RefreshSession(benchmark::State& state) {
  const fs::path queue = HistoryDb(200, 250);
  static const bool added = (Generate(queue, 1000, 1, kLapsPerSession, kHourSamplesPerLap), true);
  (void)added;
  omb::LocalReadModel model;
  if (!model.Open(queue.parent_path() / "read_refresh.sqlite", queue) || !model.EnsureSchema() ||
      !model.RebuildAll()) {
    state.SkipWithError("read model did not open");
    return;
  }
  const std::string id = SessionId(1000);
  for (auto _ : state) {
    if (!model.RefreshSession(id)) state.SkipWithError("refresh failed");
  }
  SetCounters(state, 1, kHourSamplesPerLap);
}
BENCHMARK(BM_RefreshSession)->Unit(benchmark::kMillisecond);

// Prints the table and keeps each run's time for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) {
        times_[run.benchmark_name()] = {run.GetAdjustedCPUTime(), run.GetAdjustedRealTime()};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio(const char* what, const std::string& num, const std::string& den) const {
    auto a = times_.find(num);
    auto b = times_.find(den);
    if (a == times_.end() || b == times_.end() || b->second.first <= 0 || b->second.second <= 0) {
      return;
    }
    std::printf("%s: %.2f (CPU time), %.2f (real time)\n", what, a->second.first / b->second.first,
                a->second.second / b->second.second);
  }

 private:
  std::map<std::string, std::pair<double, double>> times_;  // CPU and real time
};

}  // namespace

int main(int argc, char** argv) {
  qvtest::TempEnv env;
  g_env = &env;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("RebuildAll, same 8000 laps, 4x samples / 1x samples",
                      "BM_RebuildAll/sessions:200/samples_per_lap:250",
                      "BM_RebuildAll/sessions:200/samples_per_lap:62");
  reporter.PrintRatio("RebuildAll, same samples per lap, 4x laps (200 / 50 sessions)",
                      "BM_RebuildAll/sessions:200/samples_per_lap:250",
                      "BM_RebuildAll/sessions:50/samples_per_lap:250");
  benchmark::Shutdown();
  return 0;
}
