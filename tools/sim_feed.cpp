// sim_feed: plays a generated race into the simulator's shared memory at 60 Hz, the way the
// simulator publishes itself, so that the capture engine and the overlays have a race to show
// without the simulator.
//
// It runs under the simulator's program name so that the simulator detection finds it: when
// started under another name it executes itself again with argv[0] set to
// "iRacingSim64DX11.exe" (/proc/<pid>/cmdline then shows that name). Stop it with SIGINT or
// SIGTERM: it marks the memory closed and removes the memory object and the semaphore. It
// refuses to start while another program publishes under the same names, and removes the
// objects a killed feed left behind.
//
//   sim_feed [--cars N] [--classes 1|2] [--laps N] [--time-scale X] [--seed S] [--spectate]
//            [--player-pit-lap N] [--track-length M] [--lap-time S] [--run-seconds S] [--once]
//            [--memory-name /NAME --event-name /NAME] [--process-name NAME] [--no-rename]
//            [--quiet]

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "capture/sim/sim_reader.h"
#include "platform/shm.h"
#include "platform/text.h"
#include "tests/support/sim_feed.h"

namespace {

constexpr const char* kProcessName = "iRacingSim64DX11.exe";

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

const char* const kUsage =
    "usage: sim_feed [options]\n"
    "  --cars N            racing cars, 1 to 63 (default 20)\n"
    "  --classes N         car classes, 1 or 2 (default 2)\n"
    "  --laps N            race laps; 0 runs without a lap count (default 10)\n"
    "  --time-scale X      race seconds per second, 0.1 to 100 (default 1)\n"
    "  --seed S            race seed (default 1)\n"
    "  --spectate          the player watches instead of driving\n"
    "  --player-pit-lap N  lap of the player's pit stop; 0 none (default 3)\n"
    "  --track-length M    lap length in metres, 500 to 25000 (default 3600)\n"
    "  --lap-time S        reference lap time in seconds, 10 to 600 (default 90)\n"
    "  --run-seconds S     stop after this many seconds (default: run until stopped)\n"
    "  --once              stop after the race instead of starting it again\n"
    "  --memory-name NAME  shared-memory object (default /IRSDKMemMapFileName)\n"
    "  --event-name NAME   data-valid semaphore (default /IRSDKDataValidEvent)\n"
    "  --process-name NAME run under this program name instead of iRacingSim64DX11.exe\n"
    "  --no-rename         keep this program's own name (the simulator detection then misses it)\n"
    "  --quiet             no progress lines\n";

bool ParseDouble(std::string_view text, double lo, double hi, double& out) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v < lo || v > hi) {
    return false;
  }
  out = v;
  return true;
}

bool ParseInt(std::string_view text, long long lo, long long hi, long long& out) {
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

// A POSIX object name: "/" then 1 to 200 characters of letters, digits, '.', '_' or '-'.
bool ValidObjectName(std::string_view name) {
  if (name.size() < 2 || name.size() > 201 || name[0] != '/') return false;
  for (char c : name.substr(1)) {
    if (!platform::IsAsciiAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

enum class Publisher { kNone, kLive, kStale };

// Whether a memory object of that name exists and is still being written: its status says
// live and its buffer tick counts move within half a second.
Publisher ExistingPublisher(const std::string& name) {
  const int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return Publisher::kNone;
  auto header = [fd](std::uint8_t (&out)[omb::kSimHeaderSize + 4 * omb::kSimBufferEntrySize]) {
    return ::pread(fd, out, sizeof out, 0) == static_cast<ssize_t>(sizeof out);
  };
  std::uint8_t before[omb::kSimHeaderSize + 4 * omb::kSimBufferEntrySize] = {};
  std::uint8_t after[sizeof before] = {};
  bool live = false;
  if (header(before) && omb::ReadSimInt32(before, omb::kSimStatusOffset) == 1) {
    for (int i = 0; i < 10 && !live; ++i) {
      ::usleep(50 * 1000);
      live = header(after) && std::memcmp(before + omb::kSimHeaderSize, after + omb::kSimHeaderSize,
                                          sizeof before - omb::kSimHeaderSize) != 0;
    }
  }
  ::close(fd);
  return live ? Publisher::kLive : Publisher::kStale;
}

struct Options {
  qvtest::SimFeedOptions feed;
  std::string memory_name = omb::kSimMemoryName;
  std::string event_name = omb::kSimDataEventName;
  std::string process_name = kProcessName;
  bool rename = true;
  bool quiet = false;
};

// Parses the arguments; false (with a message on stderr) for anything it cannot take.
bool ParseArgs(int argc, char** argv, Options& o) {
  qvtest::RaceConfig& race = o.feed.race;
  race.cars = 20;
  race.classes = 2;
  race.race_laps = 10;
  race.player_pit_lap = 3;
  race.ai_pit_share = 0.5;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view& out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "sim_feed: %s needs a value\n", argv[i]);
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string_view v;
    long long n = 0;
    double d = 0;
    auto bad = [&]() {
      std::fprintf(stderr, "sim_feed: bad value for %.*s: \"%.*s\"\n", static_cast<int>(arg.size()), arg.data(),
                   static_cast<int>(v.size()), v.data());
      return false;
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--spectate") {
      race.player_spectating = true;
    } else if (arg == "--once") {
      o.feed.loop = false;
    } else if (arg == "--no-rename") {
      o.rename = false;
    } else if (arg == "--quiet") {
      o.quiet = true;
    } else if (arg == "--cars") {
      if (!value(v)) return false;
      if (!ParseInt(v, 1, 63, n)) return bad();
      race.cars = static_cast<int>(n);
    } else if (arg == "--classes") {
      if (!value(v)) return false;
      if (!ParseInt(v, 1, 2, n)) return bad();
      race.classes = static_cast<int>(n);
    } else if (arg == "--laps") {
      if (!value(v)) return false;
      if (!ParseInt(v, 0, 10000, n)) return bad();
      race.race_laps = static_cast<int>(n);
    } else if (arg == "--player-pit-lap") {
      if (!value(v)) return false;
      if (!ParseInt(v, 0, 10000, n)) return bad();
      race.player_pit_lap = static_cast<int>(n);
    } else if (arg == "--seed") {
      if (!value(v)) return false;
      if (!ParseInt(v, 0, 1LL << 62, n)) return bad();
      race.seed = static_cast<std::uint64_t>(n);
    } else if (arg == "--time-scale") {
      if (!value(v)) return false;
      if (!ParseDouble(v, 0.1, 100.0, d)) return bad();
      o.feed.time_scale = d;
    } else if (arg == "--track-length") {
      if (!value(v)) return false;
      if (!ParseDouble(v, 500.0, 25000.0, d)) return bad();
      race.track_length_m = d;
    } else if (arg == "--lap-time") {
      if (!value(v)) return false;
      if (!ParseDouble(v, 10.0, 600.0, d)) return bad();
      race.lap_time_s = d;
    } else if (arg == "--run-seconds") {
      if (!value(v)) return false;
      if (!ParseDouble(v, 0.0, 1e7, d)) return bad();
      o.feed.run_seconds = d;
    } else if (arg == "--memory-name") {
      if (!value(v)) return false;
      if (!ValidObjectName(v)) return bad();
      o.memory_name = std::string(v);
    } else if (arg == "--process-name") {
      if (!value(v)) return false;
      if (v.size() > 64 || !ValidObjectName(std::string("/") + std::string(v))) return bad();
      o.process_name = std::string(v);
    } else if (arg == "--event-name") {
      if (!value(v)) return false;
      if (!ValidObjectName(v)) return bad();
      o.event_name = std::string(v);
    } else {
      std::fprintf(stderr, "sim_feed: unknown option %s\n%s", argv[i], kUsage);
      return false;
    }
  }
  if (race.player_spectating && race.cars > 62) race.cars = 62;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, o)) return 2;

  // Objects under these names: a live publisher keeps them (refuse), a feed that was killed
  // left them behind (remove them). Done before the feed takes the simulator's name: while a
  // process of that name runs, a reader maps what is under the names, and the leftover would
  // pass for a live simulator.
  switch (ExistingPublisher(o.memory_name)) {
    case Publisher::kNone:
      break;
    case Publisher::kLive:
      std::fprintf(stderr, "sim_feed: %s is being published by another simulator or feed\n",
                   o.memory_name.c_str());
      return 1;
    case Publisher::kStale: {
      // A reader may still map the leftover: it is marked not live before it goes.
      const std::int32_t not_live = 0;
      platform::WriteIntoSharedMemory(o.memory_name, omb::kSimStatusOffset, &not_live, sizeof not_live);
      ::shm_unlink(o.memory_name.c_str());
      ::sem_unlink(o.event_name.c_str());
      break;
    }
  }

  const std::string_view own_name = BaseName(argc > 0 ? argv[0] : "");
  if (o.rename && platform::AsciiLower(own_name) != platform::AsciiLower(o.process_name)) {
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    std::string name = o.process_name;
    args[0] = name.data();
    ::execv("/proc/self/exe", args.data());
    std::fprintf(stderr, "sim_feed: cannot run under the simulator's name (%s); going on as %s\n",
                 std::strerror(errno), argv[0]);
  }

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  qvtest::SimFeedWriter writer(o.memory_name, o.event_name);
  if (!writer.ok()) {
    std::fprintf(stderr, "sim_feed: %s\n", writer.error().c_str());
    return 1;
  }
  const qvtest::RaceConfig& race = o.feed.race;
  if (!o.quiet) {
    std::fprintf(stderr,
                 "sim_feed: pid %d, %d cars in %d class(es), %s, time scale %.2f, seed %llu, "
                 "%d variables in %s\n",
                 static_cast<int>(::getpid()), race.cars, race.classes,
                 race.race_laps > 0 ? (std::to_string(race.race_laps) + " laps").c_str() : "no lap count",
                 o.feed.time_scale, static_cast<unsigned long long>(race.seed), writer.variable_count(),
                 o.memory_name.c_str());
  }
  std::int32_t reported_laps = -1;
  std::int32_t reported_race = 1;
  qvtest::RunSimFeed(o.feed, writer, g_stop, [&](const qvtest::SimFeedProgress& p) {
    if (o.quiet) return;
    if (p.leader_laps != reported_laps || p.races != reported_race) {
      reported_laps = p.leader_laps;
      reported_race = p.races;
      std::fprintf(stderr, "sim_feed: race %d, leader %d laps, session time %.1f s\n", p.races, p.leader_laps,
                   p.session_time);
    }
  });
  if (!o.quiet) std::fprintf(stderr, "sim_feed: stopped\n");
  return 0;
}
