// What looking for damage costs on a large queue database (bench/support/queue_history.h: 2,000
// closed sessions, 1 % of them waiting to upload).
//
//   BM_StoreStart           the store's whole start (open, schema, recoveries, close), the
//                           check of the upload tables' indexes included (the recording does
//                           not wait for it: bench/store_start.cpp)
//   BM_UploadIndexesCheck   that check alone (each index against its table, rows naming
//                           missing parents)
//   BM_UploadTablesCheck    the thorough check made when two reads disagree (SQLite's integrity
//                           check of the four tables)
//   BM_NextUploadsIndexed   the sync worker's choice of the next batches, as each pass asks it
//   BM_NextUploadsByScans   the same choice made with plain scans, which the store makes at most
//                           once a minute when the choice comes back short
//
// The line after the table gives the start check's share of the start. Build without sanitizers:
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/rel damage_checks
//   build/rel/bench/damage_checks

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/support/median_ratio.h"
#include "bench/support/queue_history.h"
#include "capture/store/damage_check.h"
#include "capture/store/sqlite_util.h"
#include "capture/store/store.h"
#include "tests/support/temp_env.h"

namespace {
namespace fs = std::filesystem;

constexpr int kSessions = qvbench::kQueueHistorySessions;

qvtest::TempEnv* g_env = nullptr;

// The file, made on first use.
fs::path History() { return qvbench::QueueHistoryUnder(g_env->root()); }

void BM_StoreStart(benchmark::State& state) {
  const fs::path path = History();
  for (auto _ : state) {
    omb::LocalSessionStore store;
    if (!store.Open(path)) state.SkipWithError("the store did not open");
    store.EnsureSchema();
    store.ResetUploadingToPending();
    store.RecoverInterrupted();
    store.Close();
  }
}
BENCHMARK(BM_StoreStart)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_UploadIndexesCheck(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(History().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  for (auto _ : state) {
    if (!omb::UploadIndexesProblem(db).empty()) state.SkipWithError("the file is damaged");
  }
  sqlite3_close(db);
}
BENCHMARK(BM_UploadIndexesCheck)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_UploadTablesCheck(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(History().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  for (auto _ : state) {
    if (!omb::UploadTablesProblem(db).empty()) state.SkipWithError("the file is damaged");
  }
  sqlite3_close(db);
}
BENCHMARK(BM_UploadTablesCheck)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_NextUploadsIndexed(benchmark::State& state) {
  omb::LocalSessionStore store;
  store.Open(History());
  store.EnsureSchema();
  store.NextUploadableBatches("cloud", 50, false);  // the plain read once, then not for a minute
  for (auto _ : state) {
    if (store.NextUploadableBatches("cloud", 50, false).size() != kSessions / 100) {
      state.SkipWithError("not the waiting sessions");
    }
  }
}
BENCHMARK(BM_NextUploadsIndexed)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_NextUploadsByScans(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(History().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  for (auto _ : state) {
    if (omb::NextBatchIdsByScans(db, 50, false).size() != kSessions / 100) {
      state.SkipWithError("not the waiting sessions");
    }
  }
  sqlite3_close(db);
}
BENCHMARK(BM_NextUploadsByScans)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  qvtest::TempEnv env;
  g_env = &env;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qvbench::MedianRatioReporter reporter("BM_UploadIndexesCheck", "BM_StoreStart",
                                        [](double check, double start) {
                                          std::printf(
                                              "the start's check of the upload tables' indexes is "
                                              "%.0f %% of the store's start (median CPU times)\n",
                                              100.0 * check / start);
                                        });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
