// What the sync worker's look for sessions to finish costs (LocalSessionStore::SessionsToFinish,
// asked once a minute and after a failed finish's wait) on a large queue database
// (bench/support/queue_history.h: 2,000 closed sessions, 1 % of them waiting to upload, here
// with their batch files), beside the rest of a pass:
//
//   BM_SessionsToFinish              the look, as the store makes it
//   BM_SessionsToFinishWithoutIndex  the same look on a copy of the file without the index on
//                                    the sessions' upload status (the store as it was before it)
//   BM_NextUploads                   the choice of the next batches, which every pass makes
//
// Each is timed with the store's page cache emptied first: in the program the recording's
// writes keep other pages in it, and a minute later the sessions' pages are read again from the
// file (the system's cache holds them); "pages_read" counts them, per look. The lines after the
// table give the ratios of the median CPU times. Build without sanitizers:
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/rel sessions_to_finish
//   build/rel/bench/sessions_to_finish

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>

#include "bench/support/median_ratio.h"
#include "bench/support/queue_history.h"
#include "capture/store/sqlite_util.h"
#include "capture/store/store.h"
#include "tests/support/temp_env.h"

namespace {
namespace fs = std::filesystem;

constexpr int kSessions = qvbench::kQueueHistorySessions;

qvtest::TempEnv* g_env = nullptr;

fs::path History() { return qvbench::QueueHistoryUnder(g_env->root()); }

// A store open on `path`, its schema applied.
struct OpenStore {
  explicit OpenStore(const fs::path& path) {
    store.Open(path);
    store.EnsureSchema();
  }
  // Empties the store's page cache, outside the timing.
  void ColdCache(benchmark::State& state) {
    state.PauseTiming();
    store.WithConnection([](sqlite3* db) {
      sqlite3_db_release_memory(db);
      int now = 0;
      int high = 0;
      sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &now, &high, 1);
    });
    state.ResumeTiming();
  }
  // The pages read from the file since ColdCache, added up, outside the timing.
  void CountPagesRead(benchmark::State& state) {
    state.PauseTiming();
    store.WithConnection([&](sqlite3* db) {
      int now = 0;
      int high = 0;
      sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &now, &high, 0);
      pages_read += now;
    });
    state.ResumeTiming();
  }
  // The pages read per look, as a column of the table.
  void Report(benchmark::State& state) const {
    state.counters["pages_read"] =
        benchmark::Counter(static_cast<double>(pages_read), benchmark::Counter::kAvgIterations);
  }
  omb::LocalSessionStore store;
  long long pages_read = 0;
};

void BM_SessionsToFinish(benchmark::State& state) {
  OpenStore open(History());
  for (auto _ : state) {
    open.ColdCache(state);
    benchmark::DoNotOptimize(open.store.SessionsToFinish(false));
    open.CountPagesRead(state);
  }
  open.Report(state);
}
BENCHMARK(BM_SessionsToFinish)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_SessionsToFinishWithoutIndex(benchmark::State& state) {
  const fs::path copy = g_env->root() / "without-index" / "uploader_queue.sqlite";
  fs::create_directories(copy.parent_path());
  fs::copy_file(History(), copy, fs::copy_options::overwrite_existing);
  OpenStore open(copy);
  // Dropped once the store has applied its schema (which makes it): its statements are
  // prepared at each look, so the look then reads the table as it did without the index.
  sqlite3* db = nullptr;
  sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (!omb::ExecSql(db, "DROP INDEX idx_local_sessions_sync_status;")) {
    state.SkipWithError("no index to drop");
  }
  sqlite3_close(db);
  for (auto _ : state) {
    open.ColdCache(state);
    benchmark::DoNotOptimize(open.store.SessionsToFinish(false));
    open.CountPagesRead(state);
  }
  open.Report(state);
}
BENCHMARK(BM_SessionsToFinishWithoutIndex)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_NextUploads(benchmark::State& state) {
  OpenStore open(History());
  open.store.NextUploadableBatches("cloud", 50, false);  // files judged once, as in a run
  for (auto _ : state) {
    open.ColdCache(state);
    if (open.store.NextUploadableBatches("cloud", 50, false).size() != kSessions / 100) {
      state.SkipWithError("not the waiting sessions");
    }
    open.CountPagesRead(state);
  }
  open.Report(state);
}
BENCHMARK(BM_NextUploads)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  qvtest::TempEnv env;
  g_env = &env;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qvbench::MedianRatioReporter reporter(
      "BM_SessionsToFinish", "BM_NextUploads", [](double look, double choice) {
        std::printf("the look for sessions to finish costs %.2f times the choice of the next "
                    "uploads (median CPU times)\n",
                    look / choice);
      });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double look = reporter.Median("BM_SessionsToFinish");
  const double without = reporter.Median("BM_SessionsToFinishWithoutIndex");
  if (look > 0 && without > 0) {
    std::printf("without the index on the upload status it costs %.0f times as much\n",
                without / look);
  }
  benchmark::Shutdown();
  return 0;
}
