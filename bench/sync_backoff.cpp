// The sync worker with no network: requests sent and CPU used over a few seconds, with the
// worker's waits (1.5 s doubling to 60 s after passes where nothing was accepted) and with
// every wait set to zero, which is how a worker without back-off behaves. Each failed attempt
// also costs store updates and an event-log record.
//
//   build/rel/bench/sync_backoff            (QV_BENCH_SECONDS, default 6)

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "capture/cloud/sync_worker.h"
#include "capture/store/store.h"
#include "tests/support/temp_env.h"

namespace {
namespace fs = std::filesystem;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Outcome {
  int attempts;
  double cpu;
};

Outcome Run(const omb::SyncWaits& waits, double seconds) {
  qvtest::TempEnv env;
  const fs::path db = env.root() / "Quorvalen" / "spool" / "uploader_queue.sqlite";
  omb::LocalSessionStore store;
  store.Open(db);
  store.EnsureSchema();
  omb::CaptureSettings settings;
  settings.queue_db_path = db;
  omb::SimFrame frame;
  frame.lap = 1;
  const omb::LocalSessionIds ids = store.OpenSession(frame, settings);
  store.CloseSession(ids.local_session_id, frame, "bench");
  store.BuildUploadBatches(ids.local_session_id, settings, 0);

  omb::LoggingSettings ls;
  ls.dir = env.root() / "logs";
  fs::create_directories(ls.dir);
  omb::SyncWorker worker(store);
  worker.SetLogger(std::make_shared<omb::TelemetryLogger>(ls));
  worker.SetWaits(waits);
  const double cpu0 = CpuSeconds();
  // Port 1 on the loopback: every request is refused at once, as with no network.
  worker.Start({{"server", "http://127.0.0.1:1", "", true}}, "upload-token", false);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  worker.Stop();
  return {worker.failed_requests(), CpuSeconds() - cpu0};
}

}  // namespace

int main() {
  const char* env = std::getenv("QV_BENCH_SECONDS");
  const double seconds = env ? std::atof(env) : 6.0;
  const omb::SyncWaits backoff;  // the worker's own waits
  omb::SyncWaits none;
  none.idle_pass = none.max_backoff = std::chrono::milliseconds(0);
  const Outcome a = Run(backoff, seconds);
  const Outcome b = Run(none, seconds);
  std::printf("no network for %.1f s\n", seconds);
  std::printf("  with back-off:    %6d requests, %.3f s CPU\n", a.attempts, a.cpu);
  std::printf("  without back-off: %6d requests, %.3f s CPU\n", b.attempts, b.cpu);
  std::printf("  ratio: %.0fx fewer requests, %.0fx less CPU\n",
              b.attempts / double(a.attempts > 0 ? a.attempts : 1),
              b.cpu / (a.cpu > 1e-6 ? a.cpu : 1e-6));
  return 0;
}
