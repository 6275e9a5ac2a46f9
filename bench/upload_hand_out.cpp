// The cost of handing batches out to the sync worker, which judges each batch's file against
// its row (size and SHA-256 digest) before it goes: four sessions of a 90 s lap at 60 Hz, each
// offering its samples batch (some 2 MB). Measured in one run, as medians of alternated rounds:
//   judged  a pass whose files were judged in an earlier pass (the usual pass: the digest is
//           taken once per state of a file, so a batch the cloud keeps refusing costs no more)
//   changed a pass after every file was touched (its time of change moved): each digest again,
//           as on the first pass that hands a batch out
//   read    reading the four files whole, as the sync worker does for each attempt
// and the ratios judged/read and changed/read.
//
// Build without sanitizers for figures that mean something:
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build/rel
//   build/rel/bench/upload_hand_out            (QV_BENCH_ROUNDS, default 15)

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/store/batch_file.h"
#include "capture/store/store.h"
#include "tests/support/temp_env.h"

namespace {
namespace fs = std::filesystem;

constexpr int kHz = 60;
constexpr int kRowsPerLap = 90 * kHz;
constexpr int kSessions = 4;

omb::SimFrame Frame(int i) {
  omb::SimFrame f;
  f.connected = f.on_track = true;
  f.lap = 1;
  f.session_time = i / double(kHz);
  f.lap_dist_pct = static_cast<float>((i % kRowsPerLap) / double(kRowsPerLap));
  f.speed_kmh = static_cast<float>(150.0 + 60.0 * std::sin(i * 0.013));
  f.throttle = static_cast<float>(0.5 + 0.5 * std::sin(i * 0.021));
  f.rpm = static_cast<float>(6000 + 1500 * std::sin(i * 0.03));
  f.gear = 1 + i % 6;
  f.pos_x = static_cast<float>(400 * std::sin(i * 0.0011));
  f.pos_y = static_cast<float>(300 * std::cos(i * 0.0011));
  f.fuel_level = static_cast<float>(40.0 - i * 0.0001);
  f.context.track_id = "bench";
  f.context.driver_user_id = "1";
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename Fn>
double Seconds(Fn fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const char* rounds_text = std::getenv("QV_BENCH_ROUNDS");
  const int rounds = std::max(3, rounds_text != nullptr ? std::atoi(rounds_text) : 15);
  qvtest::TempEnv env;
  const fs::path path = env.root() / "Quorvalen" / "spool" / "uploader_queue.sqlite";
  omb::LocalSessionStore store;
  omb::CaptureSettings settings;
  settings.queue_db_path = path;
  if (!store.Open(path) || !store.EnsureSchema()) {
    std::fprintf(stderr, "the store did not open\n");
    return 1;
  }
  for (int s = 0; s < kSessions; ++s) {
    const omb::LocalSessionIds ids = store.OpenSession(Frame(0), settings);
    for (int i = 0; i < kRowsPerLap; ++i) {
      store.InsertLapSample(ids.local_session_id, ids.local_lap_id, i, Frame(i));
    }
    store.CloseLap(ids.local_lap_id, kRowsPerLap / double(kHz), true, "", "normal");
    store.CloseSession(ids.local_session_id, Frame(kRowsPerLap), "bench");
    store.CommitOpenTransaction();
    if (!store.BuildUploadBatches(ids.local_session_id, settings, 4 << 20)) {
      std::fprintf(stderr, "the batches were not built\n");
      return 1;
    }
  }
  // The laps batches go first; the samples batches are then the ones offered.
  for (const omb::PendingUploadBatch& b : store.NextUploadableBatches("cloud", kSessions, false)) {
    store.MarkBatchSynced(b.batch_id);
  }
  const std::vector<omb::PendingUploadBatch> offered =
      store.NextUploadableBatches("cloud", kSessions, false);
  std::size_t bytes = 0;
  for (const omb::PendingUploadBatch& b : offered) {
    bytes += static_cast<std::size_t>(b.payload_size);
  }
  if (offered.size() != static_cast<std::size_t>(kSessions) || offered[0].sequence != 2) {
    std::fprintf(stderr, "expected %d samples batches, got %zu\n", kSessions, offered.size());
    return 1;
  }

  std::vector<double> judged;
  std::vector<double> changed;
  std::vector<double> read;
  std::size_t sink = 0;
  const auto pass = [&] { sink += store.NextUploadableBatches("cloud", kSessions, false).size(); };
  for (int r = 0; r < rounds; ++r) {
    judged.push_back(Seconds(pass));
    for (const omb::PendingUploadBatch& b : offered) {
      ::utimensat(AT_FDCWD, b.payload_path.c_str(), nullptr, 0);
    }
    changed.push_back(Seconds(pass));
    read.push_back(Seconds([&] {
      for (const omb::PendingUploadBatch& b : offered) {
        sink += omb::ReadFileBytes(b.payload_path).size();
      }
    }));
  }
  store.Close();
  const double j = Median(judged);
  const double c = Median(changed);
  const double rd = Median(read);
  std::printf("%d batch files offered, %.1f MB in all; medians of %d rounds\n", kSessions,
              bytes / 1e6, rounds);
  std::printf("judged  pass          %9.3f ms\n", j * 1e3);
  std::printf("changed pass          %9.3f ms\n", c * 1e3);
  std::printf("read of the files     %9.3f ms\n", rd * 1e3);
  std::printf("judged/read  %.3f\nchanged/read %.3f\n", j / rd, c / rd);
  return sink == 0 ? 1 : 0;
}
