// sim_feed: plays a generated race into the simulator's shared memory at 60 Hz, the way the
// simulator publishes itself, so that the capture engine and the overlays have a race to show
// without the simulator. The player's lap counter, lap fraction and last lap time move as the
// simulator's do (see tests/support/sim_feed.h): the last lap time some ticks after the
// counter, -1 after a lap the simulator does not time, a blank tick when the car is reset to
// its pit stall, now and then a fraction slightly below 0 where the counter moves.
//
// It runs under the simulator's program name so that the simulator detection finds it: when
// started under another name it executes itself again with argv[0] set to
// "iRacingSim64DX11.exe" (/proc/<pid>/cmdline then shows that name). Stop it with SIGINT or
// SIGTERM: it marks the memory closed and removes the memory object and the semaphore. It
// refuses to start while another program publishes under the same names, and removes the
// objects a killed feed left behind.
//
//   sim_feed [--cars N] [--classes 1|2] [--laps N] [--time-scale X] [--seed S] [--spectate]
//            [--player-pit-lap N] [--player-reset-lap N] [--track-length M] [--lap-time S]
//            [--run-seconds S] [--once] [--memory-name /NAME --event-name /NAME]
//            [--process-name NAME] [--no-rename] [--quiet]

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>

#include "tests/support/publisher_program.h"
#include "tests/support/sim_feed.h"

namespace {

std::atomic<bool> g_stop{false};

const char* const kUsage =
    "usage: sim_feed [options]\n"
    "  --cars N            racing cars, 1 to 63 (default 20)\n"
    "  --classes N         car classes, 1 or 2 (default 2)\n"
    "  --laps N            race laps; 0 runs without a lap count (default 10)\n"
    "  --time-scale X      race seconds per second, 0.1 to 100 (default 1)\n"
    "  --seed S            race seed (default 1)\n"
    "  --spectate          the player watches instead of driving\n"
    "  --player-pit-lap N  lap of the player's pit stop; 0 none (default 3)\n"
    "  --player-reset-lap N\n"
    "                      lap in which the player is reset (towed) to its pit stall, at 40 %\n"
    "                      of the lap; 0 none (default 0)\n"
    "  --track-length M    lap length in metres, 500 to 25000 (default 3600)\n"
    "  --lap-time S        reference lap time in seconds, 10 to 600 (default 90)\n"
    "  --run-seconds S     stop after this many seconds (default: run until stopped)\n"
    "  --once              stop after the race instead of starting it again\n";

struct Options {
  qvtest::SimFeedOptions feed;
  qvtest::PublisherProgramOptions program = qvtest::DefaultPublisherProgramOptions();
};

// Parses the arguments; false (with a message on stderr) for anything it cannot take.
bool ParseArgs(int argc, char** argv, Options& o) {
  qvtest::RaceConfig& race = o.feed.race;
  race.cars = 20;
  race.classes = 2;
  race.race_laps = 10;
  race.player_pit_lap = 3;
  race.ai_pit_share = 0.5;
  o.feed.simulator_lap_signals = true;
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
    switch (qvtest::TakePublisherProgramArg("sim_feed", kUsage, argc, argv, i, o.program)) {
      case qvtest::ArgTaken::kYes: continue;
      case qvtest::ArgTaken::kBad: return false;
      case qvtest::ArgTaken::kNo: break;
    }
    if (arg == "--spectate") {
      race.player_spectating = true;
    } else if (arg == "--once") {
      o.feed.loop = false;
    } else if (arg == "--cars") {
      if (!value(v)) return false;
      if (!qvtest::ParseIntegerArg(v, 1, 63, n)) return bad();
      race.cars = static_cast<int>(n);
    } else if (arg == "--classes") {
      if (!value(v)) return false;
      if (!qvtest::ParseIntegerArg(v, 1, 2, n)) return bad();
      race.classes = static_cast<int>(n);
    } else if (arg == "--laps") {
      if (!value(v)) return false;
      if (!qvtest::ParseIntegerArg(v, 0, 10000, n)) return bad();
      race.race_laps = static_cast<int>(n);
    } else if (arg == "--player-pit-lap") {
      if (!value(v)) return false;
      if (!qvtest::ParseIntegerArg(v, 0, 10000, n)) return bad();
      race.player_pit_lap = static_cast<int>(n);
    } else if (arg == "--player-reset-lap") {
      if (!value(v)) return false;
      if (!qvtest::ParseIntegerArg(v, 0, 10000, n)) return bad();
      race.player_reset_lap = static_cast<int>(n);
    } else if (arg == "--seed") {
      if (!value(v)) return false;
      if (!qvtest::ParseIntegerArg(v, 0, 1LL << 62, n)) return bad();
      race.seed = static_cast<std::uint64_t>(n);
    } else if (arg == "--time-scale") {
      if (!value(v)) return false;
      if (!qvtest::ParseNumberArg(v, 0.1, 100.0, d)) return bad();
      o.feed.time_scale = d;
    } else if (arg == "--track-length") {
      if (!value(v)) return false;
      if (!qvtest::ParseNumberArg(v, 500.0, 25000.0, d)) return bad();
      race.track_length_m = d;
    } else if (arg == "--lap-time") {
      if (!value(v)) return false;
      if (!qvtest::ParseNumberArg(v, 10.0, 600.0, d)) return bad();
      race.lap_time_s = d;
    } else if (arg == "--run-seconds") {
      if (!value(v)) return false;
      if (!qvtest::ParseNumberArg(v, 0.0, 1e7, d)) return bad();
      o.feed.run_seconds = d;
    } else {
      std::fprintf(stderr, "sim_feed: unknown option %s\n%s%s", argv[i], kUsage, qvtest::kPublisherProgramUsage);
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
  if (!qvtest::ClaimPublisherNames("sim_feed", o.program)) return 1;
  qvtest::RunUnderProcessName("sim_feed", argc, argv, o.program);
  qvtest::StopOnSignals(g_stop);

  qvtest::SimFeedWriter writer(o.program.memory_name, o.program.event_name);
  if (!writer.ok()) {
    std::fprintf(stderr, "sim_feed: %s\n", writer.error().c_str());
    return 1;
  }
  const qvtest::RaceConfig& race = o.feed.race;
  if (!o.program.quiet) {
    std::fprintf(stderr,
                 "sim_feed: pid %d, %d cars in %d class(es), %s, time scale %.2f, seed %llu, "
                 "%d variables in %s\n",
                 static_cast<int>(::getpid()), race.cars, race.classes,
                 race.race_laps > 0 ? (std::to_string(race.race_laps) + " laps").c_str() : "no lap count",
                 o.feed.time_scale, static_cast<unsigned long long>(race.seed), writer.variable_count(),
                 o.program.memory_name.c_str());
  }
  std::int32_t reported_laps = -1;
  std::int32_t reported_race = 1;
  qvtest::RunSimFeed(o.feed, writer, g_stop, [&](const qvtest::SimFeedProgress& p) {
    if (o.program.quiet) return;
    if (p.leader_laps != reported_laps || p.races != reported_race) {
      reported_laps = p.leader_laps;
      reported_race = p.races;
      std::fprintf(stderr, "sim_feed: race %d, leader %d laps, session time %.1f s\n", p.races, p.leader_laps,
                   p.session_time);
    }
  });
  if (!o.program.quiet) std::fprintf(stderr, "sim_feed: stopped\n");
  return 0;
}
