// quorvalen-bridge: makes the simulator's telemetry, which lives inside Wine, readable by
// Quorvalen on Linux. Run inside the simulator's Wine prefix with the simulator's own Wine (the
// `quorvalen-bridge` launcher does that), it waits on the simulator's data-valid event, copies
// the simulator's memory into the POSIX shared-memory object "/IRSDKMemMapFileName" and posts
// the POSIX semaphore "/IRSDKDataValidEvent", which is what Quorvalen reads.
//
//   quorvalen-bridge.exe.so [--wait-seconds S] [--probe]
//
// It follows the simulator going away (the memory is marked not live) and coming back. One
// bridge runs per user (a lock in the runtime folder). SIGTERM, SIGINT and SIGHUP stop it and
// remove its objects; objects a killed bridge left behind are replaced at the next start.
//
// Exit status: 0 stopped by a signal; 1 could not set up; 2 bad arguments; 3 no simulator
// memory in this Wine prefix; 4 another bridge runs for this user; 6 another program writes
// the objects, or they belong to another user; 7 Wine ended under the bridge and the bridge saw
// it. (5, a wineserver of another Wine version, and 7 where Wine ended the process or it was
// killed are told by the launcher: the bridge has no say then. So that the launcher can tell,
// the bridge writes the wineserver's pid and its lock's path once its objects are made, then the
// status it ends with, into the file named by QV_BRIDGE_STATUS_FILE.)

#include <fcntl.h>
#include <pwd.h>
#include <semaphore.h>
#include <signal.h>
#include <dirent.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "bridge/mirror.h"
#include "bridge/win_source.h"
#include "capture/sim/sim_reader.h"
#include "platform/paths.h"
#include "platform/shm.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum ExitStatus {
  kStopped = 0,
  kSetupFailed = 1,
  kBadArguments = 2,
  kNoSimulator = 3,
  kAnotherBridge = 4,
  kNamesInUse = 6,
  kWineEnded = 7,
};

std::atomic<int> g_stop_signal{0};

void OnStopSignal(int sig) { g_stop_signal.store(sig); }

bool Stopping() { return g_stop_signal.load() != 0; }

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "quorvalen-bridge: %s\n", line);
  std::fflush(stderr);
}

std::string PrefixText() {
  const std::string prefix = platform::GetEnv("WINEPREFIX");
  return prefix.empty() ? std::string("~/.wine (WINEPREFIX is not set)") : prefix;
}

// The per-user lock: held for the bridge's whole life, the holder's pid written inside.
class BridgeLock {
 public:
  enum class State { kAcquired, kHeld, kFailed };
  ~BridgeLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  State Acquire(std::string& detail) {
    std::string error;
    const std::filesystem::path dir = platform::RuntimeDir(&error);
    if (dir.empty()) {
      detail = "no runtime folder for the bridge's lock" + (error.empty() ? "" : ": " + error);
      return State::kFailed;
    }
    const std::filesystem::path path = dir / "bridge.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      detail = path.string() + ": " + (fd < 0 ? std::strerror(errno) : "not a regular file");
      if (fd >= 0) ::close(fd);
      return State::kFailed;
    }
    int r;
    do {
      r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      const int err = errno;
      char pid[32] = {};
      const ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
      ::close(fd);
      if (err != EWOULDBLOCK) {
        detail = path.string() + ": " + std::strerror(err);
        return State::kFailed;
      }
      detail = n > 0 ? std::string(pid, static_cast<std::size_t>(n)) : std::string("?");
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
      return State::kHeld;
    }
    const std::string text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) < 0) {
      // The pid is only for the messages of a second bridge and of this one's launcher.
    }
    fd_ = fd;
    path_ = path.string();
    return State::kAcquired;
  }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// What runs as process `pid`, for a message: another bridge, the simulator feed, or the name
// of its program.
std::string DescribeProcess(long pid) {
  if (pid <= 0) return "a program of another process namespace (its process id cannot be known here)";
  const std::string proc = "/proc/" + std::to_string(pid);
  char exe[4096] = {};
  const ssize_t n = ::readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
  std::string exe_name = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string();
  exe_name = exe_name.substr(exe_name.find_last_of('/') + 1);
  std::string first_arg;
  const int fd = ::open((proc + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[4096] = {};
    const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (got > 0) first_arg = buffer;  // up to the first NUL
  }
  first_arg = first_arg.substr(first_arg.find_last_of("/\\") + 1);
  const std::string id = " (pid " + std::to_string(pid) + ")";
  if (first_arg.find("quorvalen-bridge") != std::string::npos) return "another quorvalen-bridge" + id;
  if (exe_name == "sim_feed") return "the simulator feed sim_feed" + id;
  if (!first_arg.empty()) return "\"" + first_arg + "\"" + id;
  if (!exe_name.empty()) return "\"" + exe_name + "\"" + id;
  return "the program with process id " + std::to_string(pid);
}

// Whether a POSIX memory object of that name is being written now: live status and tick
// counts that move within half a second (for a writer that does not hold its object).
bool WrittenByAnother(const char* name) {
  const int fd = ::shm_open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return false;
  std::uint8_t before[128] = {};
  std::uint8_t after[128] = {};
  bool moving = false;
  std::int32_t status = 0;
  if (::pread(fd, before, sizeof before, 0) == static_cast<ssize_t>(sizeof before)) {
    std::memcpy(&status, before + 4, 4);
    for (int i = 0; i < 10 && status == 1 && !moving; ++i) {
      ::usleep(50 * 1000);
      moving = ::pread(fd, after, sizeof after, 0) == static_cast<ssize_t>(sizeof after) &&
               std::memcmp(before + 48, after + 48, sizeof before - 48) != 0;
    }
  }
  ::close(fd);
  return moving;
}

// "name (uid N)" of the user owning a file in /dev/shm, when it exists and is not ours.
std::string OtherOwner(const std::string& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return {};
  passwd entry {};
  passwd* found = nullptr;
  char buffer[1024];
  const std::string uid = "uid " + std::to_string(st.st_uid);
  if (::getpwuid_r(st.st_uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return std::string(found->pw_name) + " (" + uid + ")";
  }
  return uid;
}

// How long a thread has been ready to run but not running, in all (the kernel's count in its
// schedstat file: this thread's by default); negative when the system does not tell.
class OffProcessorClock {
 public:
  explicit OffProcessorClock(const std::string& path = "/proc/thread-self/schedstat")
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OffProcessorClock() {
    if (fd_ >= 0) ::close(fd_);
  }
  OffProcessorClock(const OffProcessorClock&) = delete;
  OffProcessorClock& operator=(const OffProcessorClock&) = delete;

  // "<time on the processor> <time waiting for it> <time slices>", in nanoseconds.
  std::chrono::nanoseconds Read() const {
    char text[128] = {};
    if (fd_ < 0 || ::pread(fd_, text, sizeof text - 1, 0) <= 0) return std::chrono::nanoseconds(-1);
    unsigned long long running = 0;
    unsigned long long waiting = 0;
    if (std::sscanf(text, "%llu %llu", &running, &waiting) != 2) return std::chrono::nanoseconds(-1);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(waiting));
  }

 private:
  int fd_;
};

// The file named by QV_BRIDGE_STATUS_FILE, for the launcher. While the bridge runs, once its
// objects are made: the pid of the prefix's wineserver ("wineserver <pid>", when it is found),
// by which the launcher tells whether Wine still runs once the bridge has ended, and the path
// of the per-user lock ("lock <path>"), in which the launcher finds a bridge started since this
// one ended. Once the bridge ends by itself: the status it ends with.
void WriteLauncherFile(const std::string& text) {
  const std::string path = platform::GetEnv("QV_BRIDGE_STATUS_FILE");
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  if (::write(fd, text.data(), text.size()) < 0) {
    // The launcher then takes the end for one the bridge had no say in.
  }
  ::close(fd);
}

// Tells the launcher that the bridge ended by itself, with `status`.
void WriteStatusFile(int status) { WriteLauncherFile(std::to_string(status) + "\n"); }

// Wine's own connection to the prefix's wineserver: the Unix socket of this process whose
// peer is a wineserver, and that server's pid; {-1, -1} when none is found.
std::pair<int, pid_t> FindServerConnection() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return {-1, -1};
  std::pair<int, pid_t> found{-1, -1};
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    ucred peer {};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0) continue;
    char comm[64] = {};
    const int c = ::open(("/proc/" + std::to_string(peer.pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (c < 0) continue;
    const ssize_t n = ::read(c, comm, sizeof comm - 1);
    ::close(c);
    if (n > 0 && std::string_view(comm).substr(0, 10) == "wineserver") {
      found = {fd, peer.pid};
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Watches Wine's connection to its wineserver from a thread of its own (plain Linux code that
// never calls into Wine). When the wineserver goes (the simulator's launcher or Proton closes
// the prefix, or it is killed), the bridge's calls into Wine may never return: the watch then
// says so, runs `on_end` (which marks the mirror not live) and ends the process with
// kWineEnded. Its objects stay, but the hold on the memory object ends with the process, which
// is how readers tell that nobody publishes it any more.
class WineWatch {
 public:
  WineWatch(const char* memory_name, const char* event_name, std::function<void()> on_end)
      : memory_name_(memory_name), event_name_(event_name), on_end_(std::move(on_end)) {
    const auto [fd, pid] = FindServerConnection();
    if (fd < 0) return;
    fd_ = fd;
    server_ = pid;
    // Process-directed signals go to the main thread (Wine's handlers expect its threads).
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    thread_ = std::thread([this] { Run(); });
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ~WineWatch() { Stop(); }
  // Before the bridge removes its objects.
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  WineWatch(const WineWatch&) = delete;
  WineWatch& operator=(const WineWatch&) = delete;

  bool watching() const { return fd_ >= 0; }
  pid_t server() const { return server_; }

 private:
  bool ServerGone() const {
    pollfd p{fd_, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
    return ::kill(server_, 0) != 0 && errno == ESRCH;
  }

  void Run() {
    while (!stop_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (stop_.load() || !ServerGone()) continue;
      Log("Wine ended under the bridge: the wineserver of %s (pid %d) has gone, as when the simulator's "
          "launcher or Proton closes the game. Quorvalen does not read the objects left in %s and %s (their "
          "writer has ended), and the next bridge replaces them: start it again with the simulator",
          PrefixText().c_str(), static_cast<int>(server_), memory_name_, event_name_);
      if (on_end_) on_end_();
      WriteStatusFile(kWineEnded);
      ::_exit(kWineEnded);
    }
  }

  const char* memory_name_;
  const char* event_name_;
  std::function<void()> on_end_;
  int fd_ = -1;
  pid_t server_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool ParseSeconds(std::string_view text, int& out) {
  if (text.empty() || text.size() > 7) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

void SleepFor(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  ::nanosleep(&ts, nullptr);
}

}  // namespace

static int Run(int argc, char** argv) {
  int wait_seconds = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--probe") {
      std::printf("quorvalen-bridge: probe ok\n");
      return kStopped;
    } else if (arg == "--wait-seconds") {
      if (i + 1 >= argc) {
        Log("--wait-seconds needs a value: the whole seconds to wait for the simulator's memory (see --help)");
        return kBadArguments;
      }
      if (!ParseSeconds(argv[++i], wait_seconds)) {
        Log("bad value for --wait-seconds: \"%s\" (whole seconds, 0 to 9999999)", argv[i]);
        return kBadArguments;
      }
    } else if (arg == "--help" || arg == "-h") {
      std::printf("usage: quorvalen-bridge [--wait-seconds S]\n"
                  "  --wait-seconds S  how long to wait at start for the simulator's memory (default 60)\n");
      return kStopped;
    } else {
      Log("bad argument \"%s\" (see --help)", argv[i]);
      return kBadArguments;
    }
  }

  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  // Wine runs no console handler on SIGTERM: the bridge takes these itself.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);

  std::string detail;
  BridgeLock lock;
  switch (lock.Acquire(detail)) {
    case BridgeLock::State::kAcquired:
      break;
    case BridgeLock::State::kHeld:
      Log("another bridge runs for this user (pid %s); only one can run", detail.c_str());
      return kAnotherBridge;
    case BridgeLock::State::kFailed:
      Log("%s", detail.c_str());
      return kSetupFailed;
  }

  // What a killed bridge left behind is replaced; a program still writing the objects (the
  // Linux simulator feed, say) is not disturbed.
  const char* const memory_name = qvbridge::MirrorMemoryName();
  const char* const event_name = qvbridge::MirrorEventName();
  // Another user's objects are that user's to remove (Quorvalen reads only its own user's).
  const std::string memory_file = std::string("/dev/shm") + memory_name;
  const std::string event_file = std::string("/dev/shm/sem.") + (event_name + 1);
  for (const std::string& file : {memory_file, event_file}) {
    const std::string owner = OtherOwner(file);
    if (owner.empty()) continue;
    Log("%s belongs to user %s, not to this user: a bridge or simulator feed of that user made it. "
        "Stop that program, or have that user (or root) remove %s and %s, then start the bridge again",
        file.c_str(), owner.c_str(), memory_file.c_str(), event_file.c_str());
    return kNamesInUse;
  }
  // A writer holds its object while it runs, which names it; one that does not is seen writing.
  const long writer = platform::SharedMemoryWriterPid(memory_name);
  if (writer >= 0) {
    Log("%s is being written by %s; stop it first", memory_name, DescribeProcess(writer).c_str());
    return kNamesInUse;
  }
  if (WrittenByAnother(memory_name)) {
    Log("%s is being written by another program, which does not say which it is; stop it first", memory_name);
    return kNamesInUse;
  }
  // A reader may still map the leftover, whose last frame says live with a tick that never
  // moves: it is marked not live first, as the simulator marks its memory when it closes.
  const std::int32_t not_live = 0;
  platform::WriteIntoSharedMemory(memory_name, omb::kSimStatusOffset, &not_live, sizeof not_live);
  const bool stale_memory = ::shm_unlink(memory_name) == 0;
  const bool stale_event = ::sem_unlink(event_name) == 0;
  if (stale_memory || stale_event) Log("replaced the objects a bridge that did not stop left behind");
  platform::SharedMemoryObject memory;
  platform::NamedSemaphore event;
  if (!memory.Create(memory_name, qvbridge::MirrorSize())) {
    Log("cannot create %s: %s", memory_name, std::strerror(errno));
    return kNamesInUse;
  }
  if (!event.Create(event_name)) {
    Log("cannot create %s: %s", event_name, std::strerror(errno));
    return kNamesInUse;
  }
  Log("pid %d in Wine prefix %s: mirroring into %s and %s", static_cast<int>(::getpid()), PrefixText().c_str(),
      memory_name, event_name);

  qvbridge::Mirror mirror(memory.data(), memory.size());
  // The mirror is written by this thread and, once, by the watch's when Wine ends.
  std::timed_mutex mirror_lock;
  WineWatch watch(memory_name, event_name, [&] {
    // Taken (a copy under way never waits for Wine, so it is let go of soon) and kept until the
    // process ends: no copy says live again meanwhile. The hold goes before the status: a
    // reader that finds the mirror closed then finds its writer ended too, and says so, rather
    // than taking it for a simulator that closed its memory.
    (void)mirror_lock.try_lock_for(std::chrono::seconds(1));
    memory.LetGo();
    if (mirror.MarkClosed()) event.Post();
  });
  const std::string lock_line = "lock " + lock.path() + "\n";
  if (watch.watching()) {
    WriteLauncherFile("wineserver " + std::to_string(watch.server()) + "\n" + lock_line);
  } else {
    WriteLauncherFile(lock_line);
    Log("cannot find Wine's connection to its wineserver: Wine ending under the bridge is told by the launcher only");
  }
  // Every wake-up goes through the wineserver: its time off the processor counts as the bridge's.
  const OffProcessorClock server_off_processor(
      watch.watching() ? "/proc/" + std::to_string(watch.server()) + "/schedstat" : std::string());
  qvbridge::WakePolicy policy;
  qvbridge::PollPacer pacer;
  const OffProcessorClock off_processor;
  qvbridge::SimSource source;
  bool found_once = false;
  bool present = false;
  const auto give_up_at = Clock::now() + std::chrono::seconds(wait_seconds);
  auto last_advance = Clock::now();
  auto last_event_try = Clock::now();
  std::int64_t last_tick = -1;
  int status = kStopped;

  while (!Stopping()) {
    if (!source.is_open()) {
      if (source.Open()) {
        // Said once per appearance: a simulator that is paused or not live is let go and
        // opened again every few seconds.
        if (!present) {
          Log("simulator memory found (%zu bytes)%s", source.size(),
              source.has_event() ? "" : "; no data-valid event yet: polling its tick count");
        }
        present = true;
        found_once = true;
        policy.Reset();
        last_advance = Clock::now();
        last_tick = -1;
        continue;
      }
      if (!found_once && Clock::now() >= give_up_at) {
        Log("no simulator memory \"Local\\IRSDKMemMapFileName\" in Wine prefix %s after %d s: is the "
            "simulator running, and was the bridge started in its prefix with its own Wine?",
            PrefixText().c_str(), wait_seconds);
        status = kNoSimulator;
        break;
      }
      qvbridge::SleepMs(100);
      continue;
    }

    // One wake-up: the simulator's event, or a poll of its tick count while ticks go missing.
    bool signalled = false;
    const std::chrono::nanoseconds off_before = off_processor.Read();
    const std::chrono::nanoseconds server_off_before = server_off_processor.Read();
    const std::int64_t before_wait = qvbridge::Mirror::NewestTick(source.data(), source.size());
    if (policy.mode() == qvbridge::WakePolicy::Mode::kEvent && source.has_event()) {
      const qvbridge::SimSource::Wait w = source.WaitForEvent(200);
      signalled = w == qvbridge::SimSource::Wait::kSignalled;
      if (w == qvbridge::SimSource::Wait::kFailed) Log("waiting on the simulator's event failed; polling");
    } else {
      SleepFor(pacer.SleepFor(Clock::now()));
      const auto now = Clock::now();
      if (!source.has_event() && now - last_event_try >= 1s) {
        last_event_try = now;
        source.TryOpenEvent();
      }
    }
    const auto now = Clock::now();
    const std::int64_t tick = qvbridge::Mirror::NewestTick(source.data(), source.size());
    const std::chrono::nanoseconds off_after = off_processor.Read();
    const std::chrono::nanoseconds server_off_after = server_off_processor.Read();
    auto off = off_before.count() >= 0 && off_after >= off_before
                   ? std::chrono::duration_cast<Clock::duration>(off_after - off_before)
                   : Clock::duration(-1);
    if (off.count() >= 0 && server_off_before.count() >= 0 && server_off_after >= server_off_before) {
      off += std::chrono::duration_cast<Clock::duration>(server_off_after - server_off_before);
    }
    pacer.OnTick(tick, now);
    const auto before = policy.mode();
    const auto mode = policy.OnWake(signalled, before_wait, tick, now, off);
    if (mode != before) {
      if (mode == qvbridge::WakePolicy::Mode::kPoll) {
        Log("ticks went missing while the bridge waited (another program waiting on the simulator's "
            "event takes its signals?): polling the tick count for %lld s",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(policy.polling_for()).count()));
      } else {
        Log("waiting on the simulator's event again");
      }
    }
    // Polling: only a moved tick count (or a quiet spell, for the status) is worth a copy.
    const bool polled = !signalled && mode == qvbridge::WakePolicy::Mode::kPoll;
    if (polled && tick == last_tick && now - last_advance < 200ms) continue;
    if (tick != last_tick) {
      last_tick = tick;
      last_advance = now;
    }
    qvbridge::CopyResult r;
    {
      const std::lock_guard<std::timed_mutex> lock(mirror_lock);
      r = mirror.Copy(source.data(), source.size());
      if (r.changed()) event.Post();
    }
    if (r.closed) Log("the simulator marked its memory closed");

    // A simulator that closed its memory or stopped ticking: let go of it, so that its memory
    // goes away when the simulator has, and look for it again.
    if (!r.live || now - last_advance > 2s) {
      source.Close();
      policy.Reset();
      if (!qvbridge::SimSource::Exists()) {
        const std::lock_guard<std::timed_mutex> lock(mirror_lock);
        if (mirror.MarkClosed()) event.Post();
        if (present) Log("the simulator has gone; waiting for it to come back");
        present = false;
      } else {
        qvbridge::SleepMs(250);
      }
    }
  }

  watch.Stop();
  if (mirror.MarkClosed()) event.Post();
  source.Close();
  memory.Close();  // removes the objects
  event.Close();
  if (Stopping()) Log("stopped by signal %d; removed %s and %s", g_stop_signal.load(), memory_name, event_name);
  return status;
}

int main(int argc, char** argv) {
  const int status = Run(argc, argv);
  WriteStatusFile(status);
  return status;
}
