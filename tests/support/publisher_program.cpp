/*
 * Shared start-up steps for programs that publish simulator data under well-known names: reading
 * options, taking on the process name, claiming the shared-memory name and stopping on signals.
 * The options filled in by the argument parser steer the other steps. Taking on the process name
 * restarts the program from main with the same arguments, so whatever ran before it runs again.
 * Claiming only checks and clears the names; creating the objects is left to the caller.
 */
#include "tests/support/publisher_program.h"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "capture/sim/sim_reader.h"
#include "platform/shm.h"
#include "platform/text.h"

namespace qvtest {
namespace {

constexpr const char* kProcessName = "iRacingSim64DX11.exe";

// The handler gets no argument of its own, so the flag it sets is reached through this pointer.
std::atomic<bool>* g_stop = nullptr;

void OnSignal(int) {
  if (g_stop != nullptr) g_stop->store(true);
}

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

enum class Publisher { kNone, kLive, kStale };

// Whether a memory object of that name exists and is still being written: its writer holds
// it, or (for a writer that takes no hold) its status says live and its buffer tick counts
// move within half a second.
Publisher ExistingPublisher(const std::string& name) {
  const int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return Publisher::kNone;
  // Any answer but -1 counts as a writer, even one that is not a usable process id.
  if (platform::SharedMemoryWriterPid(name) != -1) {
    ::close(fd);
    return Publisher::kLive;
  }
  // A short read returns false, so an object too small for the header and four buffer entries ends
  // up stale.
  auto header = [fd](std::uint8_t (&out)[omb::kSimHeaderSize + 4 * omb::kSimBufferEntrySize]) {
    return ::pread(fd, out, sizeof out, 0) == static_cast<ssize_t>(sizeof out);
  };
  std::uint8_t before[omb::kSimHeaderSize + 4 * omb::kSimBufferEntrySize] = {};
  std::uint8_t after[sizeof before] = {};
  bool live = false;
  if (header(before) && omb::ReadSimInt32(before, omb::kSimStatusOffset) == 1) {
    for (int i = 0; i < 10 && !live; ++i) {
      ::usleep(50 * 1000);
      // Compares just the buffer entries after the header, so a change in the header alone is no
      // sign of life. The loop ends at the first difference; an idle object costs the full 10 × 50
      // ms.
      live = header(after) && std::memcmp(before + omb::kSimHeaderSize, after + omb::kSimHeaderSize,
                                          sizeof before - omb::kSimHeaderSize) != 0;
    }
  }
  ::close(fd);
  return live ? Publisher::kLive : Publisher::kStale;
}

}  // namespace

// The whole text must be a number: "1.5x" fails because parsing ends before the x. from_chars
// accepts "nan", which would pass both range comparisons, hence the isfinite test. `out` is
// untouched on failure.
bool ParseNumberArg(std::string_view text, double lo, double hi, double& out) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v < lo || v > hi) {
    return false;
  }
  out = v;
  return true;
}

// Bounds are inclusive. "12.5" is refused, as parsing stops at the point, and a value too large
// for long long sets `ec`.
bool ParseIntegerArg(std::string_view text, long long lo, long long hi, long long& out) {
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool ValidObjectName(std::string_view name) {
  // One slash, then 1 to 200 characters; the loop below refuses a second slash.
  if (name.size() < 2 || name.size() > 201 || name[0] != '/') return false;
  for (char c : name.substr(1)) {
    if (!platform::IsAsciiAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

PublisherProgramOptions DefaultPublisherProgramOptions() {
  return PublisherProgramOptions{omb::kSimMemoryName, omb::kSimDataEventName, kProcessName, true, false};
}

// The defaults are spelled out in this text, so a change to DefaultPublisherProgramOptions has to
// be made here too.
const char* const kPublisherProgramUsage =
    "  --memory-name NAME  shared-memory object (default /IRSDKMemMapFileName)\n"
    "  --event-name NAME   data-valid semaphore (default /IRSDKDataValidEvent)\n"
    "  --process-name NAME run under this program name instead of iRacingSim64DX11.exe\n"
    "  --no-rename         keep this program's own name (the simulator detection then misses it)\n"
    "  --quiet             no progress lines\n";

// Handles the argument at argv[i] and moves `i` only onto a consumed value, so the caller's loop
// still steps once per call. kNo leaves the argument for the caller's own options; kBad means the
// error is already printed.
ArgTaken TakePublisherProgramArg(const char* program, const char* usage, int argc, char** argv, int& i,
                                 PublisherProgramOptions& o) {
  const std::string_view arg = argv[i];
  if (arg == "--help" || arg == "-h") {
    std::fputs(usage, stdout);
    std::fputs(kPublisherProgramUsage, stdout);
    std::exit(0);
  }
  if (arg == "--no-rename") {
    o.rename = false;
    return ArgTaken::kYes;
  }
  if (arg == "--quiet") {
    o.quiet = true;
    return ArgTaken::kYes;
  }
  std::string* field = arg == "--memory-name"    ? &o.memory_name
                       : arg == "--event-name"   ? &o.event_name
                       : arg == "--process-name" ? &o.process_name
                                                 : nullptr;
  if (field == nullptr) return ArgTaken::kNo;
  if (i + 1 >= argc) {
    std::fprintf(stderr, "%s: %s needs a value\n", program, argv[i]);
    return ArgTaken::kBad;
  }
  const std::string_view v = argv[++i];
  // A process name borrows the object-name check with a slash put in front, so it can be neither
  // empty nor contain a slash, which RunUnderProcessName relies on.
  const bool good = field == &o.process_name ? v.size() <= 64 && ValidObjectName("/" + std::string(v))
                                             : ValidObjectName(v);
  if (!good) {
    std::fprintf(stderr, "%s: bad value for %.*s: \"%.*s\"\n", program, static_cast<int>(arg.size()), arg.data(),
                 static_cast<int>(v.size()), v.data());
    return ArgTaken::kBad;
  }
  *field = std::string(v);
  return ArgTaken::kYes;
}

bool ClaimPublisherNames(const char* program, const PublisherProgramOptions& o) {
  switch (ExistingPublisher(o.memory_name)) {
    case Publisher::kNone:
      return true;
    case Publisher::kLive: {
      // Asked again because the check above returns only a state; a writer recognised by its
      // moving ticks may have no process id to show.
      const long holder = platform::SharedMemoryWriterPid(o.memory_name);
      const std::string who = holder > 0 ? " (process " + std::to_string(holder) + ")" : "";
      std::fprintf(stderr, "%s: %s is being published by another simulator or feed%s\n", program,
                   o.memory_name.c_str(), who.c_str());
      return false;
    }
    case Publisher::kStale: {
      // A reader may still map the leftover: it is marked not live before it goes.
      const std::int32_t not_live = 0;
      platform::WriteIntoSharedMemory(o.memory_name, omb::kSimStatusOffset, &not_live, sizeof not_live);
      ::shm_unlink(o.memory_name.c_str());
      ::sem_unlink(o.event_name.c_str());
      return true;
    }
  }
  return true;
}

void RunUnderProcessName(const char* program, int argc, char** argv, const PublisherProgramOptions& o) {
  const std::string_view own_name = BaseName(argc > 0 ? argv[0] : "");
  // This test also ends the restart: the new run has process_name as argv[0] and returns here. It
  // holds only while process_name has no slash, since "a/b" would be compared as "b" and restart
  // again.
  if (!o.rename || platform::AsciiLower(own_name) == platform::AsciiLower(o.process_name)) return;
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  std::string name = o.process_name;
  args[0] = name.data();
  ::execv("/proc/self/exe", args.data());
  // Reached only when execv fails, since a successful call does not return.
  std::fprintf(stderr, "%s: cannot run under the simulator's name (%s); going on as %s\n", program,
               std::strerror(errno), argv[0]);
}

void StopOnSignals(std::atomic<bool>& stop) {
  // Set before the handlers are installed, so the first signal already finds it. `stop` must
  // outlive them, as nothing here removes them.
  g_stop = &stop;
  struct sigaction sa {};
  // sa_flags stays zero, without SA_RESTART, so a signal can interrupt a blocking call and let the
  // caller look at the flag.
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace qvtest
