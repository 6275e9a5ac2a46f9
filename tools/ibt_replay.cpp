// ibt_replay: publishes a telemetry file the simulator wrote (.ibt) as the simulator's live
// shared memory, one record per tick at the file's rate (60 Hz) times --speed, so that the
// capture engine and the overlays meet what the simulator recorded.
//
// Like sim_feed it runs under the simulator's program name (it executes itself again with
// argv[0] set to "iRacingSim64DX11.exe"), refuses to start while another program publishes
// under the same names, removes the objects a killed publisher left behind, and stops on
// SIGINT or SIGTERM, marking the memory closed and removing its objects. After the last record
// it does the same and ends.
//
//   ibt_replay FILE [--speed X] [--memory-name /NAME --event-name /NAME]
//              [--process-name NAME] [--no-rename] [--quiet]

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/ibt_file.h"
#include "tests/support/ibt_replay.h"
#include "tests/support/publisher_program.h"

namespace {

std::atomic<bool> g_stop{false};

const char* const kUsage =
    "usage: ibt_replay FILE [options]\n"
    "Publishes FILE, a telemetry file the simulator wrote, as the simulator's live memory: every\n"
    "record in turn, at the file's tick rate (60 Hz) times the speed. A reader slower than that\n"
    "misses some. Exit status: 0 the whole file was published (or a signal stopped it), 1 the\n"
    "file cannot be read or is damaged or another program publishes under the names, 2 a bad\n"
    "option or value.\n"
    "  --speed X           times real time, 0.1 to 100 (default 1)\n";

struct Options {
  std::string file;
  double speed = 1.0;
  qvtest::PublisherProgramOptions program = qvtest::DefaultPublisherProgramOptions();
};

// Parses the arguments; false (with a message on stderr) for anything it cannot take.
bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    switch (qvtest::TakePublisherProgramArg("ibt_replay", kUsage, argc, argv, i, o.program)) {
      case qvtest::ArgTaken::kYes: continue;
      case qvtest::ArgTaken::kBad: return false;
      case qvtest::ArgTaken::kNo: break;
    }
    if (arg == "--speed") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "ibt_replay: --speed needs a value\n");
        return false;
      }
      const std::string_view v = argv[++i];
      if (!qvtest::ParseNumberArg(v, 0.1, 100.0, o.speed)) {
        std::fprintf(stderr, "ibt_replay: bad value for --speed: \"%.*s\" (0.1 to 100)\n", static_cast<int>(v.size()),
                     v.data());
        return false;
      }
    } else if (arg.starts_with("-") && arg != "-") {
      std::fprintf(stderr, "ibt_replay: unknown option %s\n%s%s", argv[i], kUsage, qvtest::kPublisherProgramUsage);
      return false;
    } else if (!o.file.empty()) {
      std::fprintf(stderr, "ibt_replay: one file only (%s, then %s)\n", o.file.c_str(), argv[i]);
      return false;
    } else if (arg.empty()) {
      std::fprintf(stderr, "ibt_replay: the file name is empty\n");
      return false;
    } else {
      o.file = std::string(arg);
    }
  }
  if (o.file.empty()) {
    std::fprintf(stderr, "ibt_replay: which file? (a telemetry file the simulator wrote)\n%s%s", kUsage,
                 qvtest::kPublisherProgramUsage);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, o)) return 2;

  // The file first: nothing is published from a file that cannot be read whole.
  std::string error;
  const std::optional<qvtest::IbtFile> file = qvtest::IbtFile::Load(o.file, &error);
  if (!file) {
    std::fprintf(stderr, "ibt_replay: %s\n", error.c_str());
    return 1;
  }
  if (file->record_count() == 0) {
    std::fprintf(stderr, "ibt_replay: %s holds no records\n", o.file.c_str());
    return 1;
  }

  // As sim_feed: the names claimed before this program takes the simulator's name.
  if (!qvtest::ClaimPublisherNames("ibt_replay", o.program)) return 1;
  qvtest::RunUnderProcessName("ibt_replay", argc, argv, o.program);
  qvtest::StopOnSignals(g_stop);

  qvtest::IbtPublisher publisher(*file, o.program.memory_name, o.program.event_name);
  if (!publisher.ok()) {
    std::fprintf(stderr, "ibt_replay: %s: %s\n", o.file.c_str(), publisher.error().c_str());
    return 1;
  }
  const double seconds = static_cast<double>(file->record_count()) / file->tick_rate();
  if (!o.program.quiet) {
    std::fprintf(stderr,
                 "ibt_replay: pid %d, %s: %zu records at %d Hz (%.1f s of session time from %.3f s), %zu "
                 "variables, speed %.2f, in %s\n",
                 static_cast<int>(::getpid()), o.file.c_str(), file->record_count(), file->tick_rate(), seconds,
                 file->start_time(), file->variables().size(), o.speed, o.program.memory_name.c_str());
  }
  const qvtest::IbtVariable* lap = file->Find("Lap");
  const qvtest::IbtVariable* time = file->Find("SessionTime");
  long reported_lap = -2;
  const bool whole = qvtest::RunIbtReplay(*file, publisher, o.speed, g_stop, [&](const qvtest::IbtReplayProgress& p) {
    if (o.program.quiet || lap == nullptr) return;
    const long now = std::lround(file->Value(*lap, p.record));
    if (now == reported_lap) return;
    reported_lap = now;
    std::fprintf(stderr, "ibt_replay: record %zu of %zu, lap %ld, session time %.3f s\n", p.record + 1,
                 file->record_count(), now, time != nullptr ? file->Value(*time, p.record) : 0.0);
  });
  publisher.MarkClosed();
  if (!whole && !g_stop.load()) {
    // The file could not be read on (a disk error, or the file cut short while it was replayed).
    std::fprintf(stderr, "ibt_replay: %s\n", publisher.error().c_str());
    return 1;
  }
  if (!o.program.quiet) std::fprintf(stderr, "ibt_replay: %s\n", whole ? "every record published" : "stopped");
  return 0;
}
