// bridge_latency: how late a Linux reader sees a simulator tick through the Wine bridge, next to
// the plain Linux feed in the same run, and the CPU the bridge and Wine's server use for it.
//
//   bridge_latency [--seconds S] [--load N] [--other-bridge PATH] [--prefix DIR]
//
// --seconds: each measurement's length (default 20); --load N: N threads spinning at normal
// priority through every measurement, the plain feed's included, to see the delays on a loaded
// machine side by side (e.g. --load $(nproc)); --other-bridge: another build of
// quorvalen-bridge.exe.so measured the same way right after this build's, with no other
// waiter, so that two builds are compared within one run; --prefix: the Wine prefix it runs in
// (see Usage), made there when missing. --help prints the usage.
//
// Each publisher writes the monotonic clock into the buffer of the tick it publishes, then
// raises that buffer's count and signals; the reader waits on the POSIX semaphore and
// subtracts the stamp of the newest buffer from the time it woke. Measured: the plain Linux
// publisher (a thread of this program, POSIX objects), the Wine publisher through the bridge,
// and the same while another Windows program takes some of the event's signals (the bridge
// then polls the tick count). CPU: the bridge's and the wineserver's share of one core, with
// the wineserver's share without a bridge alongside. Runs in a private /dev/shm and
// process table, in a Wine prefix of its own outside the build folder, with a TMPDIR of its own
// for the wineserver's socket. With no other waiter the bridge should keep waiting on the
// event: the times it switched to polling then are counted from its log.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/sim/sim_reader.h"
#include "platform/shm.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

#ifdef QV_BRIDGE_DIR
constexpr std::int32_t kBuffer = 0x10000;
// The bridge's line when it starts polling the tick count.
constexpr const char* kPollLine = "polling the tick count for";

std::int64_t NowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A figure that was not measured (no such process, nothing read) and whatever is worked out from
// it: printed as "not measured", never as a number.
constexpr double kNotMeasured = std::numeric_limits<double>::quiet_NaN();

std::string Figure(const char* format, double value) {
  if (std::isnan(value)) return "not measured";
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Latency of the newest tick in `view`, read right after a wake-up; -1 when not live. `tick`
// gets the newest tick count.
double NewestLatencyMs(const std::uint8_t* view, std::int64_t woke_ns, std::int64_t& tick) {
  if (!omb::CheckSimHeader(view)) return -1;
  std::int32_t best = -1, best_tick = 0;
  for (int i = 0; i < 3; ++i) {
    const std::int32_t t = omb::ReadSimInt32(view, omb::kSimHeaderSize + 16 * i);
    if (best < 0 || t > best_tick) {
      best = i;
      best_tick = t;
    }
  }
  tick = best_tick;
  const std::int32_t offset = omb::ReadSimInt32(view, omb::kSimHeaderSize + 16 * best + 4);
  std::int64_t stamp = 0;
  std::memcpy(&stamp, view + offset, 8);
  return stamp > 0 ? static_cast<double>(woke_ns - stamp) / 1e6 : -1;
}

struct Stats {
  std::vector<double> ms;
  // Ticks published while the reader measured, and those it never saw as the newest (a reader
  // recording one sample per wake-up would not have recorded them).
  std::int64_t ticks = 0;
  std::int64_t unseen = 0;
  double UnseenPct() const {
    return ticks > 0 ? 100.0 * static_cast<double>(unseen) / static_cast<double>(ticks) : kNotMeasured;
  }
  double reader_cpu_pct = kNotMeasured;  // the waiting thread's CPU, a yardstick of what a wake-up costs here
  double Pct(double p) const {
    if (ms.empty()) return kNotMeasured;
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())))];
  }
};

// Wakes on the semaphore for `seconds` and collects the latencies.
Stats Measure(const std::string& memory, const std::string& event, double seconds) {
  Stats s;
  platform::SharedMemoryView view;
  platform::NamedSemaphore sem;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until && !(view.is_open() && sem.is_open())) {
    if (!view.is_open()) view.Open(memory, omb::kSimMemorySize);
    if (!sem.is_open()) sem.Open(event);
    std::this_thread::sleep_for(10ms);
  }
  rusage before{};
  ::getrusage(RUSAGE_THREAD, &before);
  const auto start = Clock::now();
  std::int64_t last_tick = -1;
  while (Clock::now() < until) {
    if (sem.Wait(1000ms) != platform::NamedSemaphore::WaitResult::signalled) continue;
    const std::int64_t woke = NowNs();
    std::int64_t tick = -1;
    const double ms = NewestLatencyMs(view.data(), woke, tick);
    if (ms < 0) continue;
    s.ms.push_back(ms);
    if (last_tick >= 0 && tick > last_tick) {
      s.ticks += tick - last_tick;
      s.unseen += tick - last_tick - 1;
    }
    if (tick > last_tick) last_tick = tick;
  }
  rusage after{};
  ::getrusage(RUSAGE_THREAD, &after);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  const double cpu = secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
  s.reader_cpu_pct = 100.0 * cpu / std::chrono::duration<double>(Clock::now() - start).count();
  return s;
}

// The plain Linux publisher: the same stamps into POSIX objects at 60 Hz.
void PublishLinux(const std::string& memory, const std::string& event, const std::atomic<bool>& stop) {
  platform::SharedMemoryObject m;
  platform::NamedSemaphore e;
  if (!m.Create(memory, omb::kSimMemorySize) || !e.Create(event)) return;
  std::uint8_t* p = m.data();
  auto put = [p](std::size_t at, std::int32_t v) { std::memcpy(p + at, &v, 4); };
  put(omb::kSimVersionOffset, 2);
  put(omb::kSimBufferCountOffset, 3);
  std::int32_t ticks[3] = {1, 2, 3};
  for (int b = 0; b < 3; ++b) {
    put(omb::kSimHeaderSize + 16 * b, ticks[b]);
    put(omb::kSimHeaderSize + 16 * b + 4, kBuffer + 4096 * b);
  }
  put(omb::kSimStatusOffset, 1);
  std::int32_t tick = 3;
  auto next = Clock::now();
  while (!stop.load()) {
    int oldest = 0;
    for (int b = 1; b < 3; ++b) {
      if (ticks[b] < ticks[oldest]) oldest = b;
    }
    const std::int64_t ns = NowNs();
    std::memcpy(p + kBuffer + 4096 * oldest, &ns, 8);
    std::atomic_thread_fence(std::memory_order_release);
    ticks[oldest] = ++tick;
    put(omb::kSimHeaderSize + 16 * oldest, tick);
    e.Post();
    next += 16667us;
    std::this_thread::sleep_until(next);
  }
}

pid_t Spawn(std::vector<std::string> args, const std::string& log) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 500 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, WNOHANG);
}

// CPU seconds (user + system) of a process so far; not measured when it cannot be read.
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return kNotMeasured;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

pid_t FindWineserver() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(entry.path() / "cmdline");
    std::string cmd;
    std::getline(f, cmd, '\0');
    if (cmd.find("wineserver") != std::string::npos) return std::stoi(name);
  }
  return -1;
}

struct CpuWindow {
  pid_t pid;
  double start_cpu;
  Clock::time_point start;
  explicit CpuWindow(pid_t p) : pid(p), start_cpu(CpuSeconds(p)), start(Clock::now()) {}
  double Percent() const {
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return pid > 0 && wall > 0 ? 100.0 * (CpuSeconds(pid) - start_cpu) / wall : kNotMeasured;
  }
};

std::string ReadLog(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// How often the bridge switched to polling (its log line) in the log so far.
int PollSwitches(const std::string& path) {
  const std::string log = ReadLog(path);
  int n = 0;
  for (std::size_t at = log.find(kPollLine); at != std::string::npos; at = log.find(kPollLine, at + 1)) ++n;
  return n;
}

// Threads spinning at normal priority for as long as the object lives.
class Load {
 public:
  explicit Load(int threads) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        std::uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005ULL + 1;
        sink_.fetch_add(x, std::memory_order_relaxed);
      });
    }
  }
  ~Load() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

void Print(const char* what, const Stats& s) {
  std::printf("%-44s %5zu ticks  p50 %s  p90 %s  p99 %s  max %s ms  (reader thread CPU %s %%)\n", what,
              s.ms.size(), Figure("%6.3f", s.Pct(50)).c_str(), Figure("%6.3f", s.Pct(90)).c_str(),
              Figure("%6.3f", s.Pct(99)).c_str(), Figure("%6.3f", s.Pct(100)).c_str(),
              Figure("%.2f", s.reader_cpu_pct).c_str());
  std::printf("%-44s unseen by the reader: %lld of %lld ticks (%s %%)\n", "", static_cast<long long>(s.unseen),
              static_cast<long long>(s.ticks), Figure("%.2f", s.UnseenPct()).c_str());
}

int Run(double seconds, int load_threads, const std::string& other_bridge, const std::string& prefix) {
  std::printf("Wine prefix: %s%s\n", prefix.c_str(),
              std::filesystem::exists(prefix + "/system.reg") ? "" : " (made now: a minute or two)");
  std::fflush(stdout);
  if (prefix.find('\'') != std::string::npos ||
      std::system(("sh " QV_MAKE_PREFIX " '" + prefix + "' " QV_WINE " >/dev/null").c_str()) != 0) {
    std::fprintf(stderr, "bridge_latency: no Wine prefix in %s\n", prefix.c_str());
    return 1;
  }
  char dir_template[] = "/tmp/qv-bridge-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  ::setenv("WINEPREFIX", prefix.c_str(), 1);
  ::setenv("WINEDEBUG", "-all", 1);
  ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  ::setenv("TMPDIR", dir.c_str(), 1);
  ::unsetenv("DISPLAY");

  const Load load(load_threads);
  // 1. The plain Linux feed.
  std::atomic<bool> stop{false};
  std::thread linux_feed(PublishLinux, "/qvbench-mem", "/qvbench-event", std::cref(stop));
  const Stats plain = Measure("/qvbench-mem", "/qvbench-event", seconds);
  stop = true;
  linux_feed.join();

  // 2. The Wine publisher alone: the wineserver's share without a bridge.
  const std::string bridge_so = std::string(QV_BRIDGE_DIR) + "/quorvalen-bridge.exe.so";
  const std::string standin_so = std::string(QV_BRIDGE_DIR) + "/sim-standin.exe.so";
  const pid_t standin = Spawn({QV_WINE, standin_so, "--stamps"}, dir + "/standin.log");
  std::this_thread::sleep_for(3s);  // Wine's start-up settles
  const pid_t server = FindWineserver();
  double server_alone = kNotMeasured;
  {
    CpuWindow w(server);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
    server_alone = w.Percent();
  }

  // 3. Another build of the bridge first, alone, for a comparison within this run.
  Stats other;
  int other_switches = -1;
  if (!other_bridge.empty()) {
    const std::string other_log = dir + "/other-bridge.log";
    const pid_t other_pid = Spawn({QV_WINE, other_bridge}, other_log);
    std::this_thread::sleep_for(3s);
    other = Measure(omb::kSimMemoryName, omb::kSimDataEventName, seconds);
    other_switches = PollSwitches(other_log);
    Stop(other_pid);
    std::this_thread::sleep_for(1s);
  }

  // 4. Through this build's bridge.
  const std::string bridge_log = dir + "/bridge.log";
  const pid_t bridge = Spawn({QV_WINE, bridge_so}, bridge_log);
  std::this_thread::sleep_for(3s);
  CpuWindow bridge_cpu(bridge);
  CpuWindow server_cpu(server);
  const int switches_before = PollSwitches(bridge_log);
  const Stats bridged = Measure(omb::kSimMemoryName, omb::kSimDataEventName, seconds);
  const double bridge_pct = bridge_cpu.Percent();
  const double server_pct = server_cpu.Percent();
  const int lone_switches = PollSwitches(bridge_log) - switches_before;

  // 5. Another program taking the event's signals: the bridge polls.
  const pid_t rival = Spawn({QV_WINE, standin_so, "--take-events"}, dir + "/rival.log");
  for (int i = 0; i < 300 && PollSwitches(bridge_log) == lone_switches + switches_before; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  const bool polling = PollSwitches(bridge_log) > lone_switches + switches_before;
  CpuWindow bridge_poll_cpu(bridge);
  CpuWindow server_poll_cpu(server);
  const Stats polled = Measure(omb::kSimMemoryName, omb::kSimDataEventName, seconds);
  const double bridge_poll_pct = bridge_poll_cpu.Percent();
  const double server_poll_pct = server_poll_cpu.Percent();

  Stop(rival);
  Stop(bridge);
  Stop(standin);

  std::printf("tick latency, publisher's clock stamp to the reader's wake-up (%.0f s each, %d spinning threads):\n",
              seconds, load_threads);
  Print("plain Linux feed (POSIX semaphore)", plain);
  Print("Wine stand-in through the bridge", bridged);
  std::printf("  the bridge switched to polling %d times with no other waiter\n", lone_switches);
  if (!other_bridge.empty()) {
    Print("other bridge build, no other waiter", other);
    std::printf("  the other build switched to polling %d times with no other waiter\n", other_switches);
  }
  Print(polling ? "same, another waiter on the event (polling)" : "same, another waiter (no polling seen!)", polled);
  std::printf("unseen ticks, bridge minus plain feed: %s points (with another waiter: %s)\n",
              Figure("%+.2f", bridged.UnseenPct() - plain.UnseenPct()).c_str(),
              Figure("%+.2f", polled.UnseenPct() - plain.UnseenPct()).c_str());
  std::printf("added by the bridge: p50 %s ms, p99 %s ms (polling: p50 %s ms, p99 %s ms)\n",
              Figure("%+.3f", bridged.Pct(50) - plain.Pct(50)).c_str(),
              Figure("%+.3f", bridged.Pct(99) - plain.Pct(99)).c_str(),
              Figure("%+.3f", polled.Pct(50) - plain.Pct(50)).c_str(),
              Figure("%+.3f", polled.Pct(99) - plain.Pct(99)).c_str());
  std::printf("CPU, %% of one core: bridge %s, wineserver %s (without a bridge %s): together %s\n",
              Figure("%.2f", bridge_pct).c_str(), Figure("%.2f", server_pct).c_str(),
              Figure("%.2f", server_alone).c_str(), Figure("%.2f", bridge_pct + server_pct).c_str());
  std::printf("CPU while polling: bridge %s, wineserver %s: together %s\n", Figure("%.2f", bridge_poll_pct).c_str(),
              Figure("%.2f", server_poll_pct).c_str(), Figure("%.2f", bridge_poll_pct + server_poll_pct).c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
#endif

// The prefix the measurements run in unless --prefix names another: kept between runs, outside
// every build folder.
std::string DefaultPrefix() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  std::string base = cache != nullptr && cache[0] == '/' ? cache : std::string(home != nullptr ? home : "/tmp") + "/.cache";
  return base + "/quorvalen/bridge-latency-wineprefix";
}

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: bridge_latency [--seconds S] [--load N] [--other-bridge PATH] [--prefix DIR]\n"
               "Measures how late a Linux reader sees a simulator tick through the Wine bridge, beside the\n"
               "plain Linux feed, and the CPU the bridge and the wineserver use. It runs four measurements\n"
               "(about 3.5 x S + 10 s in all), in a private /dev/shm and process table (unshare).\n"
               "  --seconds S         each measurement's length, 2 to 600 s (default 20)\n"
               "  --load N            N threads spinning throughout, 0 to 256 (default 0)\n"
               "  --other-bridge PATH another build of quorvalen-bridge.exe.so, measured alone after this\n"
               "                      build's (S + 4 s more)\n"
               "  --prefix DIR        the Wine prefix to run in, made there when missing (a minute or two)\n"
               "                      and kept for the next run (default %s;\n"
               "                      remove it with rm -rf when done)\n",
               DefaultPrefix().c_str());
}

bool ParseNumber(const char* text, double low, double high, double& out) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= low && v <= high)) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  double load = 0;
  std::string other_bridge;
  std::string prefix = DefaultPrefix();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    }
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = value != nullptr;
    if (arg == "--seconds") {
      ok = ok && ParseNumber(value, 2, 600, seconds);
    } else if (arg == "--load") {
      ok = ok && ParseNumber(value, 0, 256, load) && load == static_cast<int>(load);
    } else if (arg == "--other-bridge") {
      ok = ok && value[0] != '\0';
      if (ok) other_bridge = value;
    } else if (arg == "--prefix") {
      ok = ok && value[0] == '/';
      if (ok) prefix = value;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "bridge_latency: bad argument \"%s%s%s\" (see --help)\n", arg.c_str(),
                   value ? " " : "", value ? value : "");
      return 2;
    }
    ++i;
  }
#ifndef QV_BRIDGE_DIR
  (void)seconds;
  (void)load;
  std::printf("bridge_latency: the Wine bridge is not built here (no winegcc)\n");
  return 0;
#else
  // Into a private /dev/shm and process table first: the simulator's names are machine-wide.
  if (std::getenv("QV_BRIDGE_BENCH_PRIVATE") == nullptr) {
    ::setenv("QV_BRIDGE_BENCH_PRIVATE", "1", 1);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<const char*> args = {"unshare", "--mount", "--propagation", "private", "--pid", "--fork",
                                     "--kill-child", "--mount-proc", "sh", "-c",
                                     "mount -t tmpfs -o mode=1777 tmpfs /dev/shm && \"$@\"",
                                     "sh", self.c_str()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("unshare", const_cast<char**>(args.data()));
    std::perror("bridge_latency: unshare (needed for a private /dev/shm)");
    return 1;
  }
  return Run(seconds, static_cast<int>(load), other_bridge, prefix);
#endif
}
