// sim-standin: a Windows program (run by Wine) that plays the simulated race of the simulator
// feed into a named file mapping "Local\IRSDKMemMapFileName" and a named auto-reset event
// "Local\IRSDKDataValidEvent", the way the simulator publishes itself inside Wine. With the
// bridge running in the same prefix, Quorvalen on Linux sees the race as it would see the
// simulator's.
//
//   iRacingSim64DX11.exe [--cars N] [--laps N] [--time-scale X] [--lap-time S]
//                        [--track-length M] [--seed S] [--run-seconds S] [--once] [--quiet]
//   sim-standin.exe.so --take-events
//   sim-standin.exe.so --stamps
//
// Quorvalen records only while a process of the simulator's program name runs, and Wine names
// the process after the file it was given: the build puts the stand-in beside itself under the
// simulator's name too (iRacingSim64DX11.exe, a link to sim-standin.exe.so), and a race played
// under any other name says so at its start.
//
// With --take-events it publishes nothing: it waits on the simulator's event over and over,
// like another program reading the simulator, and so takes some of the event's signals.
// With --stamps it publishes, 60 times a second, a memory of the simulator's layout whose
// buffers hold only the monotonic clock (nanoseconds, 8 bytes at the buffer start) of the
// moment the tick was published, for measuring how late readers see ticks.
//
// SIGTERM and SIGINT stop it: the memory is marked closed, then let go.

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "tests/support/sim_feed.h"

namespace {

const char* const kMemoryName = "Local\\IRSDKMemMapFileName";
const char* const kEventName = "Local\\IRSDKDataValidEvent";

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

bool Number(std::string_view text, double lo, double hi, double& out) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v < lo || v > hi) return false;
  out = v;
  return true;
}

// The stamp publisher: three 4 KiB buffers, each tick the oldest gets the clock, then its count,
// then the event.
int RunStamps() {
  platform::SharedMemoryObject memory;
  platform::NamedSemaphore event;
  if (!memory.Create(kMemoryName, omb::kSimMemorySize) || !event.Create(kEventName)) {
    std::fprintf(stderr, "sim-standin: cannot create the memory or the event\n");
    return 1;
  }
  std::uint8_t* m = memory.data();
  std::memset(m, 0, omb::kSimMemorySize);
  auto put = [m](std::size_t at, std::int32_t v) { std::memcpy(m + at, &v, 4); };
  constexpr std::int32_t kBuffer = 0x10000;
  put(omb::kSimVersionOffset, 2);
  put(omb::kSimBufferCountOffset, 3);
  put(omb::kSimBufferCountOffset + 4, 4096);
  std::int32_t ticks[3] = {1, 2, 3};
  for (int b = 0; b < 3; ++b) {
    put(omb::kSimHeaderSize + 16 * b, ticks[b]);
    put(omb::kSimHeaderSize + 16 * b + 4, kBuffer + 4096 * b);
  }
  put(omb::kSimStatusOffset, 1);
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now();
  std::int32_t tick = 3;
  while (!g_stop.load()) {
    int oldest = 0;
    for (int b = 1; b < 3; ++b) {
      if (ticks[b] < ticks[oldest]) oldest = b;
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    std::memcpy(m + kBuffer + 4096 * oldest, &ns, 8);
    std::atomic_thread_fence(std::memory_order_release);
    ticks[oldest] = ++tick;
    put(omb::kSimHeaderSize + 16 * oldest, tick);
    event.Post();
    next += std::chrono::microseconds(16667);
    std::this_thread::sleep_until(next);
  }
  put(omb::kSimStatusOffset, 0);
  event.Post();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qvtest::SimFeedOptions o;
  o.race.cars = 8;
  o.race.classes = 2;
  o.race.race_laps = 10;
  o.race.player_pit_lap = 3;
  o.race.ai_pit_share = 0.5;
  bool quiet = false;
  bool take_events = false;
  bool stamps = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    double v = 0;
    auto value = [&](double lo, double hi) {
      if (i + 1 >= argc || !Number(argv[i + 1], lo, hi, v)) {
        std::fprintf(stderr, "sim-standin: %s needs a number from %g to %g\n", argv[i], lo, hi);
        std::exit(2);
      }
      ++i;
      return v;
    };
    if (arg == "--cars") {
      o.race.cars = static_cast<int>(value(1, 62));
    } else if (arg == "--laps") {
      o.race.race_laps = static_cast<int>(value(0, 10000));
    } else if (arg == "--time-scale") {
      o.time_scale = value(0.1, 100);
    } else if (arg == "--lap-time") {
      o.race.lap_time_s = value(10, 600);
    } else if (arg == "--track-length") {
      o.race.track_length_m = value(500, 25000);
    } else if (arg == "--seed") {
      o.race.seed = static_cast<std::uint64_t>(value(0, 1e15));
    } else if (arg == "--run-seconds") {
      o.run_seconds = value(0, 1e7);
    } else if (arg == "--once") {
      o.loop = false;
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--take-events") {
      take_events = true;
    } else if (arg == "--stamps") {
      stamps = true;
    } else {
      std::fprintf(stderr, "sim-standin: unknown option %s\n", argv[i]);
      return 2;
    }
  }

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  if (stamps) return RunStamps();
  if (take_events) {
    platform::NamedSemaphore event;
    std::int64_t taken = 0;
    while (!g_stop.load()) {
      if (!event.is_open() && !event.Open(kEventName)) {
        ::usleep(100 * 1000);
        continue;
      }
      if (event.Wait(std::chrono::milliseconds(100)) == platform::NamedSemaphore::WaitResult::signalled) ++taken;
    }
    std::fprintf(stderr, "sim-standin: took %lld signals\n", static_cast<long long>(taken));
    return 0;
  }

  qvtest::SimFeedWriter writer(kMemoryName, kEventName);
  if (!writer.ok()) {
    std::fprintf(stderr, "sim-standin: %s\n", writer.error().c_str());
    return 1;
  }
  if (!quiet) {
    std::fprintf(stderr, "sim-standin: pid %d, %d cars, time scale %.2f, %d variables\n",
                 static_cast<int>(::getpid()), o.race.cars, o.time_scale, writer.variable_count());
  }
  if (!omb::IsSimulatorProcessRunning()) {
    std::fprintf(stderr,
                 "sim-standin: no process runs under the simulator's name, so Quorvalen will not record "
                 "this race: start iRacingSim64DX11.exe, beside sim-standin.exe.so in the build's "
                 "bridge folder, instead\n");
  }
  std::int32_t reported = -1;
  qvtest::RunSimFeed(o, writer, g_stop, [&](const qvtest::SimFeedProgress& p) {
    if (quiet || p.leader_laps == reported) return;
    reported = p.leader_laps;
    std::fprintf(stderr, "sim-standin: race %d, leader %d laps, session time %.1f s\n", p.races, p.leader_laps,
                 p.session_time);
  });
  if (!quiet) std::fprintf(stderr, "sim-standin: stopped\n");
  return 0;
}
