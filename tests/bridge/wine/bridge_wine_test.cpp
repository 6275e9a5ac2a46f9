// The Wine bridge for real: the stand-in simulator and the bridge run under Wine in a prefix
// made once per build folder, and the program's own reader reads the mirror on Linux. The
// program runs itself again in a private /dev/shm and process table (the simulator's names
// are machine-wide); its Wine programs get a TMPDIR of their own, where Debian's Wine keeps the
// wineserver's socket, so every test has its own wineserver too. Every wait has a generous
// deadline; nothing depends on a process being scheduled in time, except the one rate that
// is the point of a test (about 60 frames a second, checked within wide bounds).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/engine/engine.h"
#include "capture/sim/sim_reader.h"
#include "platform/credentials.h"
#include "platform/shm.h"
#include "tests/support/private_namespaces.h"
#include "tests/support/queue_query.h"
#include "tests/support/sim_feed.h"
#include "tests/support/temp_env.h"
#include "tests/support/xvfb.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qvtest::QueueCount;

const char* const kPrivateFlag = "QV_BRIDGE_TEST_PRIVATE";

bool WaitFor(const std::function<bool()>& done, double seconds, int step_ms = 20) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
  return done();
}

bool MemoryExists() {
  const int fd = ::shm_open(omb::kSimMemoryName, O_RDONLY, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool SemaphoreExists() {
  sem_t* s = ::sem_open(omb::kSimDataEventName, 0);
  if (s == SEM_FAILED) return false;
  ::sem_close(s);
  return true;
}

// The first process whose parent is `parent` (the bridge its launcher runs), -1 when none.
pid_t ChildOf(pid_t parent) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = qvtest::ReadText(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = -1;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 && ppid == parent) return std::stoi(name);
  }
  return -1;
}

// A program started by the test; killed (and reaped) when the test ends.
class Child {
 public:
  Child(std::vector<std::string> args, const std::vector<std::string>& env, std::filesystem::path log)
      : log_(std::move(log)) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (std::string& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool Signal(int sig) const { return pid_ > 0 && !exited_ && ::kill(pid_, sig) == 0; }
  // Waits for the end; the exit status (or 128 + the signal), -1 when it did not end in time.
  int WaitExit(double seconds) {
    if (pid_ <= 0) return -1;
    if (!exited_) {
      // Only a status waitpid gave counts: one still running is no exit.
      exited_ = WaitFor([&] { return ::waitpid(pid_, &status_, WNOHANG) == pid_; }, seconds);
      if (!exited_) return -1;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  bool Running() {
    if (pid_ <= 0 || exited_) return false;
    exited_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
    return !exited_;
  }
  std::string Log() const {
    std::error_code ec;
    return std::filesystem::exists(log_, ec) ? qvtest::ReadText(log_) : std::string();
  }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

// Raw looks at the mirror through the reader's own functions: the buffer a reader takes and
// two pairs of variables the stand-in writes from the same value, far apart in the buffer.
struct RawFrame {
  bool ok = false;
  std::int64_t newest_tick = -1;
  double session_time = -1, replay_session_time = -2;
  double session_tick = -1, replay_frame = -2;
  bool whole() const { return session_time == replay_session_time && session_tick == replay_frame; }
};

RawFrame ReadRaw(const platform::SharedMemoryView& view) {
  RawFrame f;
  const std::uint8_t* v = view.data();
  if (v == nullptr || !omb::CheckSimHeader(v)) return f;
  const std::int32_t count = omb::ReadSimInt32(v, omb::kSimBufferCountOffset);
  for (std::int32_t i = 0; i < count && i < 16; ++i) {
    f.newest_tick = std::max<std::int64_t>(f.newest_tick, omb::ReadSimInt32(v, omb::kSimHeaderSize + 16 * i));
  }
  const auto buffer = omb::ChooseDataBuffer(v);
  if (!buffer) return f;
  auto read = [&](const char* name, double& out) {
    const std::uint8_t* rec = omb::FindVariable(v, name);
    return rec != nullptr && omb::ReadVariableValue(v, *buffer, rec, 0, out);
  };
  f.ok = read("SessionTime", f.session_time) && read("ReplaySessionTime", f.replay_session_time) &&
         read("SessionTick", f.session_tick) && read("ReplayFrameNum", f.replay_frame);
  return f;
}

omb::SimReaderConfig MirrorConfig() {
  omb::SimReaderConfig config;
  config.process_probe = [] { return true; };
  return config;
}

class BridgeWine : public qvtest::TempEnvTest {
 protected:
  void SetUp() override {
    if (std::getenv(kPrivateFlag) == nullptr) {
      GTEST_SKIP() << "needs a private /dev/shm and process table (unshare), which this machine refuses";
    }
    runtime_ = env_.root() / "run";
    std::filesystem::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    const std::filesystem::path tmp = env_.root() / "tmp";
    std::filesystem::create_directories(tmp);
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string key = entry.substr(0, entry.find('='));
      if (key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key == "WINEPREFIX" || key == "WINEDEBUG" ||
          key == "XDG_RUNTIME_DIR" || key == "WINEDLLOVERRIDES" || key == "WINESERVER" || key == "TMPDIR") {
        continue;
      }
      env_vars_.push_back(entry);
    }
    env_vars_.push_back(std::string("WINEPREFIX=") + QV_WINE_PREFIX);
    env_vars_.push_back("WINEDEBUG=-all");
    env_vars_.push_back("WINEDLLOVERRIDES=mscoree,mshtml=");
    env_vars_.push_back("XDG_RUNTIME_DIR=" + runtime_.string());
    env_vars_.push_back("TMPDIR=" + tmp.string());
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& [name, child] : children_) {
        std::printf("---- %s\n%s\n", name.c_str(), child->Log().c_str());
      }
    }
    children_.clear();
  }

  // `extra_env` entries replace the inherited ones of the same name.
  Child& Start(const std::string& name, std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
    const std::filesystem::path log = env_.root() / (name + ".log");
    auto key = [](const std::string& e) { return e.substr(0, e.find('=') + 1); };
    std::vector<std::string> env;
    for (const std::string& e : env_vars_) {
      if (std::none_of(extra_env.begin(), extra_env.end(), [&](const std::string& x) { return key(x) == key(e); })) {
        env.push_back(e);
      }
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto child = std::make_unique<Child>(std::move(args), env, log);
    EXPECT_GT(child->pid(), 0) << "cannot start " << name;
    Child& c = *child;
    children_[name] = std::move(child);
    return c;
  }

  Child& StartStandin(const std::string& name, std::vector<std::string> options) {
    std::vector<std::string> args = {QV_WINE, std::string(QV_BRIDGE_DIR) + "/sim-standin.exe.so"};
    args.insert(args.end(), options.begin(), options.end());
    return Start(name, std::move(args));
  }

  // The bridge as users start it: through its launcher, with this build's Wine given after the
  // other options.
  Child& StartBridge(const std::string& name, std::vector<std::string> options = {},
                     const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> args = {std::string(QV_BRIDGE_DIR) + "/quorvalen-bridge"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--wine", QV_WINE});
    return Start(name, std::move(args), extra_env);
  }

  // Waits until the reader reads a live frame through the mirror.
  bool WaitConnected(omb::SimReader& reader, double seconds) {
    return WaitFor(
        [&] {
          reader.Tick();
          return reader.frame().connected;
        },
        seconds);
  }

  std::filesystem::path runtime_;
  std::vector<std::string> env_vars_;
  std::map<std::string, std::unique_ptr<Child>> children_;
};

// The simulator ticks 60 times a second: the mirror's tick count follows at that rate, every
// frame a reader takes is whole, and the semaphore wakes the reader for them.
TEST_F(BridgeWine, FramesAdvanceAtTheSimulatorsRateAndAreWhole) {
  StartStandin("standin", {"--cars", "8", "--quiet"});
  Child& bridge = StartBridge("bridge");
  omb::SimReader reader(MirrorConfig());
  ASSERT_TRUE(WaitConnected(reader, 90)) << "no live frame through the mirror";
  EXPECT_EQ(reader.frame().context.drivers.size(), 9u) << "eight cars and the pace car";

  platform::SharedMemoryView view;
  ASSERT_TRUE(view.Open(omb::kSimMemoryName, omb::kSimMemorySize));
  struct stat st {};
  ASSERT_EQ(::stat("/dev/shm/IRSDKMemMapFileName", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat("/dev/shm/sem.IRSDKDataValidEvent", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  platform::NamedSemaphore event;
  ASSERT_TRUE(event.Open(omb::kSimDataEventName));
  const RawFrame first = ReadRaw(view);
  ASSERT_TRUE(first.ok);
  const auto start = Clock::now();
  int wakes = 0;
  int frames = 0;
  int torn = 0;
  std::int64_t last_tick = first.newest_tick;
  std::set<double> times;
  while (Clock::now() - start < 3s || frames < 60) {
    ASSERT_LT(Clock::now() - start, 60s) << "the mirror stopped advancing";
    if (event.Wait(2000ms) != platform::NamedSemaphore::WaitResult::signalled) continue;
    ++wakes;
    const RawFrame f = ReadRaw(view);
    ASSERT_TRUE(f.ok);
    if (!f.whole()) ++torn;
    if (f.newest_tick != last_tick) ++frames;
    EXPECT_GE(f.newest_tick, last_tick) << "the tick count went back";
    last_tick = f.newest_tick;
    times.insert(f.session_time);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const RawFrame last = ReadRaw(view);
  const double rate = static_cast<double>(last.newest_tick - first.newest_tick) / seconds;
  EXPECT_EQ(torn, 0) << "frames read half-copied";
  EXPECT_GT(rate, 30.0) << "ticks per second through the mirror";
  EXPECT_LT(rate, 90.0) << "ticks per second through the mirror";
  EXPECT_GE(wakes, frames / 2) << "the semaphore is posted as frames arrive";
  EXPECT_GT(times.size(), 30u) << "the session time moves with the frames";
  EXPECT_TRUE(bridge.Running());
}

// The stand-in rewrites its session text after every lap; every text the reader takes through
// the mirror is a whole one (it parses, names every driver and ends where a text ends).
TEST_F(BridgeWine, SessionTextIsWholeAcrossRewrites) {
  StartStandin("standin", {"--cars", "6", "--time-scale", "25", "--lap-time", "20", "--track-length", "1500",
                           "--quiet"});
  StartBridge("bridge");
  omb::SimReader reader(MirrorConfig());
  ASSERT_TRUE(WaitConnected(reader, 90));
  std::set<std::int32_t> counters;
  std::string broken;
  const bool enough = WaitFor(
      [&] {
        reader.Tick();
        if (!reader.frame().connected) return false;
        const std::int32_t counter = omb::ReadSimInt32(reader.view(), omb::kSimSessionInfoUpdateOffset);
        if (counters.insert(counter).second) {
          const std::string& text = reader.raw_session_info();
          const bool whole = text.rfind("...") != std::string::npos && text.size() > 500 &&
                             reader.frame().context.drivers.size() == 7u;
          if (!whole && broken.empty()) broken = text;
        }
        return counters.size() >= 4;
      },
      120, 5);
  EXPECT_TRUE(enough) << "the session text was rewritten " << counters.size() << " times";
  EXPECT_TRUE(broken.empty()) << "a text that is not whole:\n" << broken;
}

// SIGTERM and SIGINT end the bridge cleanly with its objects removed, and so does SIGKILL to its
// launcher (the bridge gets SIGTERM when its launcher ends); the bridge itself killed leaves its
// objects, and the next bridge replaces them and mirrors again.
TEST_F(BridgeWine, StopSignalsRemoveTheObjectsAndLeftoversAreReplaced) {
  StartStandin("standin", {"--quiet"});
  struct Case {
    int sig;
    bool to_bridge;  // to the bridge's own process, not to its launcher
    int status;
    bool objects_left;
  };
  const Case cases[] = {{SIGTERM, false, 0, false},
                        {SIGINT, false, 0, false},
                        {SIGKILL, false, 128 + SIGKILL, false},
                        {SIGKILL, true, 7, true}};
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("signal " + std::to_string(c.sig) + (c.to_bridge ? " to the bridge" : " to the launcher"));
    Child& bridge = StartBridge("bridge" + std::to_string(run++));
    omb::SimReader reader(MirrorConfig());
    ASSERT_TRUE(WaitConnected(reader, 90));
    reader.Disconnect();
    if (c.to_bridge) {
      const pid_t wine = ChildOf(bridge.pid());
      ASSERT_GT(wine, 0);
      ASSERT_EQ(::kill(wine, c.sig), 0);
    } else {
      ASSERT_TRUE(bridge.Signal(c.sig));
    }
    EXPECT_EQ(bridge.WaitExit(60), c.status);
    if (c.to_bridge) {
      // Wine and the simulator still run: the launcher says what happened, and marks the mirror
      // that the bridge could not mark closed.
      EXPECT_TRUE(bridge.LogHas("the bridge was killed by signal 9 while Wine runs")) << bridge.Log();
      EXPECT_FALSE(bridge.LogHas("Wine ended under the bridge")) << bridge.Log();
      platform::SharedMemoryView left;
      ASSERT_TRUE(left.Open(omb::kSimMemoryName, omb::kSimMemorySize)) << "the bridge's objects stay";
      EXPECT_EQ(omb::ReadSimInt32(left.data(), omb::kSimStatusOffset), 0) << "the mirror's status field";
    }
    if (c.sig == SIGKILL && !c.to_bridge) {
      EXPECT_TRUE(WaitFor([] { return !MemoryExists() && !SemaphoreExists(); }, 60)) << "the bridge outlived its launcher";
    }
    EXPECT_EQ(MemoryExists(), c.objects_left);
    EXPECT_EQ(SemaphoreExists(), c.objects_left);
  }
  Child& next = StartBridge("after-kill");
  omb::SimReader reader(MirrorConfig());
  EXPECT_TRUE(WaitConnected(reader, 90)) << "the bridge after a killed one";
  EXPECT_TRUE(WaitFor([&] { return next.LogHas("replaced the objects"); }, 30));
}

// A bridge and its launcher killed (SIGKILL to both; the launcher held stopped meanwhile, so that
// it neither passes a signal on nor marks the mirror) under a running simulator, and a bridge
// started again: the new bridge marks the leftover not live before it replaces it, so a reader
// still mapping the leftover (whose last frame says live) lets go of it at once and follows the
// new mirror. The reader's clock stands still here: it never gets to look at the name by itself.
TEST_F(BridgeWine, AReaderFollowsABridgeKilledAndStartedAgain) {
  StartStandin("standin", {"--quiet"});
  Child& first = StartBridge("first");
  omb::SimReader reader(MirrorConfig());
  ASSERT_TRUE(WaitConnected(reader, 90));
  const pid_t wine = ChildOf(first.pid());
  ASSERT_GT(wine, 0);
  ASSERT_TRUE(first.Signal(SIGSTOP));
  ASSERT_EQ(::kill(wine, SIGKILL), 0);
  // Ended (a zombie: its stopped launcher does not reap it), and with it its hold on the mirror.
  const std::string stat = "/proc/" + std::to_string(wine) + "/stat";
  ASSERT_TRUE(WaitFor([&] { return qvtest::ReadText(stat).find(") Z ") != std::string::npos; }, 60));
  ASSERT_TRUE(first.Signal(SIGKILL));
  EXPECT_EQ(first.WaitExit(60), 128 + SIGKILL);
  reader.Tick();
  ASSERT_TRUE(reader.frame().connected) << "the leftover still says live";
  const double frozen = reader.frame().session_time;

  Child& second = StartBridge("second");
  ASSERT_TRUE(WaitFor(
      [&] {
        platform::SharedMemoryView fresh;
        const RawFrame f = fresh.Open(omb::kSimMemoryName, omb::kSimMemorySize) ? ReadRaw(fresh) : RawFrame{};
        return f.ok && f.session_time > frozen;
      },
      90))
      << "the second bridge never mirrored";
  EXPECT_TRUE(WaitFor(
      [&] {
        reader.Tick();
        return reader.frame().connected && reader.frame().session_time > frozen;
      },
      30))
      << "the reader stayed on the leftover";
  EXPECT_TRUE(second.LogHas("replaced the objects"));
}

// A simulator that stops (marking its memory closed) or is killed (leaving it as it was) is
// seen to go; one started again afterwards, with another race, is followed by the same bridge.
TEST_F(BridgeWine, RestartedSimulatorIsFollowed) {
  Child& bridge = StartBridge("bridge", {"--wait-seconds", "120"});
  omb::SimReader reader(MirrorConfig());
  struct Case {
    int sig;
    int cars;
  };
  const Case cases[] = {{SIGTERM, 5}, {SIGKILL, 3}, {SIGTERM, 4}};
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("stopped with signal " + std::to_string(c.sig) + ", then " + std::to_string(c.cars) + " cars");
    Child& standin = StartStandin("standin" + std::to_string(run++), {"--cars", std::to_string(c.cars), "--quiet"});
    ASSERT_TRUE(WaitFor(
        [&] {
          reader.Tick();
          return reader.frame().connected && reader.frame().context.drivers.size() == static_cast<std::size_t>(c.cars + 1);
        },
        90))
        << "the new race through the mirror";
    ASSERT_TRUE(standin.Signal(c.sig));
    EXPECT_GE(standin.WaitExit(60), 0);
    EXPECT_TRUE(WaitFor(
        [&] {
          reader.Tick();
          return !reader.frame().connected;
        },
        60))
        << "the mirror still live after the simulator went";
  }
  EXPECT_TRUE(bridge.Running());
  EXPECT_TRUE(bridge.LogHas("the simulator has gone"));
}

// A simulator that stops ticking for a while (stopped, not gone) keeps its memory: the mirror
// stays live with the last frame, nothing is reported gone, and the ticks go on afterwards.
TEST_F(BridgeWine, PausedSimulatorIsKept) {
  Child& standin = StartStandin("standin", {"--quiet"});
  Child& bridge = StartBridge("bridge");
  omb::SimReader reader(MirrorConfig());
  ASSERT_TRUE(WaitConnected(reader, 90));
  platform::SharedMemoryView view;
  ASSERT_TRUE(view.Open(omb::kSimMemoryName, omb::kSimMemorySize));
  ASSERT_TRUE(standin.Signal(SIGSTOP));
  // Longer than the bridge's two quiet seconds, after which it lets go and opens it again.
  std::this_thread::sleep_for(6s);
  const std::int64_t paused_at = ReadRaw(view).newest_tick;
  reader.Tick();
  EXPECT_TRUE(reader.frame().connected) << "the mirror went dead while the simulator paused";
  ASSERT_TRUE(standin.Signal(SIGCONT));
  EXPECT_TRUE(WaitFor([&] { return ReadRaw(view).newest_tick > paused_at + 30; }, 60)) << "not followed after the pause";
  const std::string log = bridge.Log();
  EXPECT_EQ(log.find("simulator memory found"), log.rfind("simulator memory found")) << log;
  EXPECT_EQ(log.find("has gone"), std::string::npos) << log;
}

// A bridge stopped (SIGTERM) and started again, six times under one reader run as the engine
// runs it (a tick, then the wait for the next frame). The bridge's stop removes its memory,
// then its event: a reader that looks between the two finds the old event alone under the
// name. The test makes sure the reader runs at that moment (the old event is put back under its
// name once the bridge has ended, the reader runs, then the event is removed as the stop
// would): the next bridge's ticks wake the reader all the same.
TEST_F(BridgeWine, EveryRestartedBridgeWakesTheReader) {
  StartStandin("standin", {"--quiet"});
  omb::SimReader reader(MirrorConfig());
  const std::string event_file = "/dev/shm/sem." + std::string(omb::kSimDataEventName + 1);
  const std::string kept_event = "/dev/shm/qvtest-kept-event";
  auto tick_and_wait = [&](int ms) {
    reader.Tick();
    return reader.WaitForData(ms);
  };
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE("bridge " + std::to_string(run + 1));
    Child& bridge = StartBridge("bridge" + std::to_string(run));
    // The reader maps the new mirror once it is live (a reader that found it not yet live
    // would let go of it, and of the event with it, by chance).
    ASSERT_TRUE(WaitFor(
        [] {
          platform::SharedMemoryView view;
          return view.Open(omb::kSimMemoryName, omb::kSimMemorySize) && ReadRaw(view).ok;
        },
        90))
        << "the bridge never mirrored";
    ASSERT_TRUE(WaitConnected(reader, 90)) << "the bridge is not followed";
    int waits = 0;
    int woken = 0;
    for (; waits < 60 && waits - woken <= 2; ++waits) woken += tick_and_wait(2000) ? 1 : 0;
    EXPECT_EQ(woken, waits) << "waits of 2 s that no tick of the bridge ended";

    ASSERT_EQ(::link(event_file.c_str(), kept_event.c_str()), 0);
    ASSERT_TRUE(bridge.Signal(SIGTERM));
    EXPECT_EQ(bridge.WaitExit(60), 0);
    ASSERT_FALSE(MemoryExists());
    ASSERT_EQ(::rename(kept_event.c_str(), event_file.c_str()), 0) << "the old event alone under its name";
    for (int i = 0; i < 3; ++i) tick_and_wait(0);
    EXPECT_FALSE(reader.frame().connected);
    ASSERT_EQ(::unlink(event_file.c_str()), 0);
  }
}

// One bridge per user: a second one says so and ends with status 4; the first goes on.
TEST_F(BridgeWine, SecondBridgeIsRefused) {
  StartStandin("standin", {"--quiet"});
  Child& first = StartBridge("first");
  omb::SimReader reader(MirrorConfig());
  ASSERT_TRUE(WaitConnected(reader, 90));
  Child& second = StartBridge("second");
  EXPECT_EQ(second.WaitExit(90), 4);
  EXPECT_TRUE(second.LogHas("another bridge runs for this user (pid "));
  EXPECT_TRUE(first.Running());
  // One with a runtime folder of its own (so no lock in common) finds the first one writing,
  // and names it.
  const std::filesystem::path other_runtime = env_.root() / "other-run";
  std::filesystem::create_directories(other_runtime);
  ::chmod(other_runtime.c_str(), 0700);
  Child& third = Start("third", {std::string(QV_BRIDGE_DIR) + "/quorvalen-bridge", "--wine", QV_WINE},
                       {"XDG_RUNTIME_DIR=" + other_runtime.string()});
  EXPECT_EQ(third.WaitExit(90), 6);
  EXPECT_TRUE(third.LogHas("is being written by another quorvalen-bridge (pid " + std::to_string(ChildOf(first.pid())) +
                           ")"))
      << third.Log();
  EXPECT_TRUE(first.Running());
  EXPECT_TRUE(MemoryExists()) << "the second bridge removed the first one's objects";
  platform::SharedMemoryView view;
  ASSERT_TRUE(view.Open(omb::kSimMemoryName, omb::kSimMemorySize));
  const std::int64_t before = ReadRaw(view).newest_tick;
  EXPECT_TRUE(WaitFor([&] { return ReadRaw(view).newest_tick > before; }, 30)) << "the first bridge stopped";
}

// What users get wrong ends the bridge with a status and a line that says what to do.
TEST_F(BridgeWine, MistakesAreReportedWithTheirStatus) {
  // No simulator in this prefix.
  {
    Child& bridge = StartBridge("no-simulator", {"--wait-seconds", "2"});
    EXPECT_EQ(bridge.WaitExit(90), 3);
    EXPECT_TRUE(bridge.LogHas("no simulator memory \"Local\\IRSDKMemMapFileName\" in Wine prefix " QV_WINE_PREFIX));
    EXPECT_FALSE(MemoryExists());
    EXPECT_FALSE(SemaphoreExists());
  }
  // The names are written by a simulator feed on Linux.
  {
    qvtest::SimFeedOptions options;
    options.race.cars = 2;
    qvtest::SimFeedThread feed(options, omb::kSimMemoryName, omb::kSimDataEventName);
    ASSERT_TRUE(feed.ok()) << feed.error();
    ASSERT_TRUE(WaitFor([&] { return feed.progress().ticks > 2; }, 30));
    Child& bridge = StartBridge("names-in-use");
    EXPECT_EQ(bridge.WaitExit(90), 6);
    // The feed runs in this test program: the bridge names it and its process id.
    EXPECT_TRUE(bridge.LogHas("is being written by \"test_bridge_wine\" (pid " + std::to_string(::getpid()) + ")"))
        << bridge.Log();
    EXPECT_TRUE(feed.running());
  }
  // A wineserver of another Wine version: that Wine ends the bridge before it starts, with its
  // own message, which the launcher turns into status 5 and a line that says what to use.
  {
    const std::filesystem::path fake = env_.root() / "other-wine";
    qvtest::WriteText(fake,
                      "#!/bin/sh\n"
                      "echo 'wine client error:0: version mismatch 758/771.' >&2\n"
                      "echo 'Your wineserver binary was not upgraded correctly,' >&2\n"
                      "exit 1\n");
    ::chmod(fake.c_str(), 0700);
    Child& bridge = Start("other-wine", {std::string(QV_BRIDGE_DIR) + "/quorvalen-bridge", "--wine", fake.string()});
    EXPECT_EQ(bridge.WaitExit(60), 5);
    EXPECT_TRUE(bridge.LogHas("belongs to another Wine version"));
  }
  // The launcher's own options, wherever they stand; and what it says of a bridge that ended
  // without its say, played by a fake Wine (a shell script, given as --wine). The fake answers the
  // launcher's probe, and `mirror` does what the bridge does once it mirrors: it makes the memory
  // (live) and names the prefix's wineserver (a process of that name) in the launcher's file.
  const std::filesystem::path fake_dir = env_.root() / "fake";
  std::filesystem::create_directories(fake_dir);
  std::filesystem::create_symlink("/bin/sleep", fake_dir / "wineserver");
  std::filesystem::create_symlink("/bin/sleep", fake_dir / "quorvalen-bridge.exe.so");
  const std::string fake_prelude =
      "#!/bin/sh\n"
      "dir=$QV_TEST_FAKE_DIR\n"
      "probe() { echo 'quorvalen-bridge: probe ok'; exit 0; }\n"
      "started() { : >\"$dir/started\"; }\n"
      "mirror() {\n"
      "  \"$dir/wineserver\" 600 & server=$!\n"
      "  echo $server >>\"$dir/pids\"\n"
      "  printf 'wineserver %s\\n' $server >\"$QV_BRIDGE_STATUS_FILE\"\n"
      "  printf '\\002\\000\\000\\000\\001\\000\\000\\000' >/dev/shm/IRSDKMemMapFileName\n"
      "}\n";
  // Programs the launcher may start that take seconds to start, as on a machine under load.
  const std::filesystem::path slow_dir = env_.root() / "slow-bin";
  std::filesystem::create_directories(slow_dir);
  for (const char* name : {"cat", "sed", "sleep"}) {
    qvtest::WriteText(slow_dir / name, std::string("#!/bin/sh\n/usr/bin/sleep 3\nexec /usr/bin/") + name + " \"$@\"\n");
    ::chmod((slow_dir / name).c_str(), 0700);
  }
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* says;
    const char* not_says = nullptr;
    const char* fake = nullptr;  // the fake Wine's script after the prelude (then given as --wine)
    int stop_when_started = 0;   // a signal to the launcher once the fake calls `started`
    bool slow = false;           // with the slow programs first on PATH
    bool marked = false;         // the memory the fake made is marked closed
  };
  const Case cases[] = {
      {"help", {"--help"}, 0, "--wine PATH"},
      {"no --wine value", {"--wait-seconds", "2", "--wine"}, 2, "--wine needs a value"},
      {"no such wine", {"--wait-seconds", "2", "--wine", "/no/such/wine"}, 2, "--wine /no/such/wine: no such program"},
      {"bad --wait-seconds", {"--wait-seconds", "x", "--wine", QV_WINE}, 2, "bad value for --wait-seconds: \"x\""},
      {"no --wait-seconds value", {"--wine", QV_WINE, "--wait-seconds"}, 2, "--wait-seconds needs a value"},
      // Its wait for the wineserver is bounded in time, whatever it costs to start a program.
      {"killed while Wine runs, on a slow machine", {}, 7, "the bridge was killed by signal 9 while Wine runs",
       "Wine ended", "[ \"$2\" = --probe ] && probe; mirror; kill -9 $$", 0, true, true},
      {"killed, then Wine ended", {}, 7, "the bridge was killed by signal 9", "Wine ended under the bridge",
       "[ \"$2\" = --probe ] && probe; mirror; (/bin/sleep 0.5; kill $server) & kill -9 $$", 0, false, true},
      {"ended by Wine", {}, 7, "Wine ended under the bridge (Wine's status 1)", "while Wine runs",
       "[ \"$2\" = --probe ] && probe; mirror; kill $server; wait $server; exit 1", 0, false, true},
      {"killed, and a bridge started since runs", {}, 7, "a bridge started since then runs (pid ",
       "start the bridge again",
       "[ \"$2\" = --probe ] && probe; mirror\n"
       "\"$dir/quorvalen-bridge.exe.so\" 600 & echo $! >>\"$dir/pids\"; echo $! >\"$dir/bridge.lock\"\n"
       "printf 'lock %s\\n' \"$dir/bridge.lock\" >>\"$QV_BRIDGE_STATUS_FILE\"; kill -9 $$",
       0, false, true},
      {"stopped while Wine starts the bridge", {}, 0, "stopped by signal 15", "left its objects",
       "[ \"$2\" = --probe ] && probe; started; exec /bin/sleep 600", SIGTERM},
      {"stopped with Ctrl-C while Wine starts the probe", {}, 0, "stopped by signal 2", "left its objects",
       "[ \"$2\" = --probe ] && { started; exec /bin/sleep 600; }", SIGINT},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {std::string(QV_BRIDGE_DIR) + "/quorvalen-bridge"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = {"QV_TEST_FAKE_DIR=" + fake_dir.string()};
    if (c.fake != nullptr) {
      const std::filesystem::path fake = fake_dir / ("wine" + std::to_string(run));
      qvtest::WriteText(fake, fake_prelude + c.fake + "\n");
      ::chmod(fake.c_str(), 0700);
      args.insert(args.end(), {"--wine", fake.string()});
    }
    if (c.slow) env.push_back("PATH=" + slow_dir.string() + ":" + std::getenv("PATH"));
    std::filesystem::remove(fake_dir / "started");
    Child& launcher = Start("launcher" + std::to_string(run++), std::move(args), env);
    if (c.stop_when_started != 0) {
      ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(fake_dir / "started"); }, 60));
      ASSERT_TRUE(launcher.Signal(c.stop_when_started));
    }
    EXPECT_EQ(launcher.WaitExit(60), c.status);
    EXPECT_TRUE(launcher.LogHas(c.says)) << launcher.Log();
    if (c.not_says != nullptr) {
      EXPECT_FALSE(launcher.LogHas(c.not_says)) << launcher.Log();
    }
    if (c.marked) {
      const std::string memory = qvtest::ReadText("/dev/shm/IRSDKMemMapFileName");
      EXPECT_EQ(memory.size() >= 8 ? memory.substr(4, 4) : memory, std::string(4, '\0')) << "the memory's status field";
    }
    EXPECT_EQ(MemoryExists(), c.marked) << "objects made by none but the fake";
    std::filesystem::remove("/dev/shm/IRSDKMemMapFileName");
    // The fake's processes, ended by their ids.
    std::error_code ec;
    if (std::filesystem::exists(fake_dir / "pids", ec)) {
      std::istringstream pids(qvtest::ReadText(fake_dir / "pids"));
      for (pid_t pid = 0; pids >> pid;) ::kill(pid, SIGKILL);
    }
    std::filesystem::remove(fake_dir / "pids", ec);
  }
}

// Objects another user made are that user's: the bridge names the owner and what to do, and
// leaves them, also when it runs as root (which may remove them, and whose objects Quorvalen
// of another user would not read anyway).
TEST_F(BridgeWine, ObjectsOfAnotherUserAreNamedAndKept) {
  const char* const files[] = {"/dev/shm/IRSDKMemMapFileName", "/dev/shm/sem.IRSDKDataValidEvent"};
  const std::shared_ptr<void> remove_after(nullptr, [&files](void*) {
    for (const char* file : files) ::unlink(file);
  });
  for (const char* file : files) {
    qvtest::WriteText(file, std::string(64, '\0'));
    if (::chown(file, 65534, 65534) != 0) GTEST_SKIP() << "cannot give a file to another user here";
  }
  Child& bridge = StartBridge("bridge");
  EXPECT_EQ(bridge.WaitExit(90), 6);
  EXPECT_TRUE(bridge.LogHas("/dev/shm/IRSDKMemMapFileName belongs to user ")) << bridge.Log();
  EXPECT_TRUE(bridge.LogHas("(uid 65534), not to this user")) << bridge.Log();
  EXPECT_TRUE(bridge.LogHas("remove /dev/shm/IRSDKMemMapFileName and /dev/shm/sem.IRSDKDataValidEvent")) << bridge.Log();
  for (const char* file : files) {
    struct stat st {};
    EXPECT_EQ(::stat(file, &st), 0) << file << " was removed";
    EXPECT_EQ(st.st_uid, 65534u) << file;
  }
}

// Another Windows program waiting on the simulator's auto-reset event takes some of its
// signals: the bridge sees the ticks it missed and polls the tick count meanwhile, so the
// mirror still follows nearly every tick.
TEST_F(BridgeWine, MissedWakeUpsFallBackToPolling) {
  StartStandin("standin", {"--quiet"});
  Child& bridge = StartBridge("bridge");
  omb::SimReader reader(MirrorConfig());
  ASSERT_TRUE(WaitConnected(reader, 90));
  StartStandin("rival", {"--take-events"});
  ASSERT_TRUE(WaitFor([&] { return bridge.LogHas("ticks went missing"); }, 60)) << "no missed ticks seen";

  // While it polls: the mirror's tick count moves one at a time, as the simulator's does.
  platform::SharedMemoryView view;
  ASSERT_TRUE(view.Open(omb::kSimMemoryName, omb::kSimMemorySize));
  std::int64_t last = ReadRaw(view).newest_tick;
  int steps = 0;
  int jumps = 0;
  const bool moved = WaitFor(
      [&] {
        const std::int64_t now = ReadRaw(view).newest_tick;
        if (now != last) {
          ++steps;
          if (now - last > 2) ++jumps;
          last = now;
        }
        return steps >= 120;
      },
      60, 1);
  EXPECT_TRUE(moved);
  EXPECT_LT(jumps, steps / 4) << "the mirror skipped ticks while another program took the event";
}

int CountRows(omb::LocalSessionStore& store, const char* sql) {
  int n = -1;
  store.WithConnection([&](sqlite3* db) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW) {
      n = sqlite3_column_int(q, 0);
    }
    sqlite3_finalize(q);
  });
  return n;
}

// End to end: a race played under Wine, mirrored by the bridge, is recorded by the capture
// engine as it records the simulator: a session with its laps and samples.
TEST_F(BridgeWine, CaptureEngineRecordsLapsOfARaceUnderWine) {
  qvtest::WriteText(env_.root() / "data" / "config" / "capture.json", "{}");
  Child& standin = StartStandin("standin", {"--cars", "6", "--time-scale", "20", "--lap-time", "20",
                                            "--track-length", "1500", "--laps", "30", "--quiet"});
  StartBridge("bridge");
  std::atomic<bool> sim_running{true};
  platform::MemoryCredentialBackend credentials;
  omb::CaptureEngineOptions options;
  options.sim = MirrorConfig();
  options.sim.process_probe = [&] { return sim_running.load(); };
  options.credentials = &credentials;
  auto engine = std::make_unique<omb::CaptureEngine>(env_.root() / "data", std::move(options));
  engine->Prepare();
  ASSERT_TRUE(engine->capture_enabled()) << engine->disabled_reason();

  // The engine's tick, once per frame the bridge announces.
  platform::NamedSemaphore event;
  ASSERT_TRUE(WaitFor([&] { return event.Open(omb::kSimDataEventName); }, 90));
  omb::CaptureEngine::TickTimes times;
  int laps = 0;
  const auto deadline = Clock::now() + 240s;
  while (Clock::now() < deadline) {
    event.Wait(500ms);
    env_.clock().Advance(std::chrono::microseconds(16667));
    engine->Tick(times);
    omb::RuntimeSnapshot s = engine->snapshot_slot().Read();
    laps = 0;
    for (int i = 0; i < s.car_count; ++i) {
      if (s.cars[i].is_player == 1) laps = s.cars[i].laps_completed;
    }
    if (laps >= 4) break;
  }
  ASSERT_GE(laps, 4) << "the player's laps seen by the engine";

  // The simulator goes: the capture closes with what it recorded.
  ASSERT_TRUE(standin.Signal(SIGTERM));
  EXPECT_EQ(standin.WaitExit(60), 0);
  sim_running = false;
  env_.clock().Advance(1s);
  engine->Tick(times);
  EXPECT_FALSE(engine->gate().is_open());
  engine->WaitForClosedCaptures();  // the session is closed in the store off the engine thread
  EXPECT_EQ(CountRows(engine->store(), "SELECT COUNT(*) FROM local_sessions WHERE status='closed'"), 1);
  EXPECT_GE(CountRows(engine->store(), "SELECT COUNT(*) FROM local_laps"), 3);
  EXPECT_GE(CountRows(engine->store(), "SELECT COUNT(*) FROM local_lap_samples"), 100);
}

// The wineserver serving this test's prefix (its TMPDIR is this test's own), -1 when none runs.
pid_t FindWineserver(const std::string& tmpdir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string comm = qvtest::ReadText(entry.path() / "comm");
    if (comm.rfind("wineserver", 0) != 0) continue;
    const std::string environ_text = qvtest::ReadText(entry.path() / "environ");
    if (environ_text.find("TMPDIR=" + tmpdir + '\0') != std::string::npos) return std::stoi(name);
  }
  return -1;
}

// Wine ending under a running race (what a launcher or Proton does when it stops the game: its
// wineserver goes, and every Wine program of the prefix with it). The bridge says so with its
// own status; the objects it leaves are never taken for a live simulator, although a simulator
// process still runs; the open capture closes as a disconnect, the program says the publisher
// is gone, and the next drive, through a new bridge, is recorded.
TEST_F(BridgeWine, WineEndingUnderTheBridgeClosesTheCaptureAndTheNextDriveIsRecorded) {
  qvtest::WriteText(env_.root() / "data" / "config" / "capture.json", "{}");
  const std::string tmpdir = (env_.root() / "tmp").string();
  const std::string wineserver = (std::filesystem::path(QV_WINE).parent_path() / "wineserver").string();
  platform::MemoryCredentialBackend credentials;
  omb::CaptureEngineOptions options;
  options.sim = MirrorConfig();  // a simulator process runs throughout
  options.credentials = &credentials;
  auto engine = std::make_unique<omb::CaptureEngine>(env_.root() / "data", std::move(options));
  engine->Prepare();
  ASSERT_TRUE(engine->capture_enabled()) << engine->disabled_reason();
  omb::CaptureEngine::TickTimes times;
  auto tick = [&] {
    std::this_thread::sleep_for(10ms);
    env_.clock().Advance(std::chrono::microseconds(16667));
    engine->Tick(times);
    return engine->snapshot_slot().Read();
  };
  auto closed = [&](const char* reason) {
    engine->WaitForClosedCaptures();
    return CountRows(engine->store(), (std::string("SELECT COUNT(*) FROM local_sessions WHERE status='closed' AND "
                                                   "json_extract(manifest_json, '$.close_reason') LIKE '") +
                                       reason + "'")
                                          .c_str());
  };
  auto player_laps = [](const omb::RuntimeSnapshot& s) {
    for (int i = 0; i < s.car_count; ++i) {
      if (s.cars[i].is_player == 1) return static_cast<int>(s.cars[i].laps_completed);
    }
    return 0;
  };
  auto event_log = [&] {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(env_.root() / "data")) {
      if (e.path().extension() == ".ndjson") all += qvtest::ReadText(e.path());
    }
    return all;
  };

  // Disconnect records that say the publisher is gone.
  auto gone_said = [&] {
    const std::string log = event_log();
    int n = 0;
    for (std::size_t at = log.find("\"reason\":\"publisher_gone\""); at != std::string::npos;
         at = log.find("\"reason\":\"publisher_gone\"", at + 1)) {
      ++n;
    }
    return n;
  };

  struct Case {
    const char* how;
    std::vector<std::string> kill;  // empty: SIGKILL to the wineserver
  };
  // The bridge may see the wineserver go and mark its mirror, or Wine may end the bridge's
  // process first (wineserver -k always does).
  const Case cases[] = {{"the wineserver killed", {}}, {"wineserver -k", {wineserver, "-k"}}};
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string n = std::to_string(run++);
    StartStandin("standin" + n, {"--cars", "4", "--time-scale", "20", "--lap-time", "20", "--track-length", "1500",
                                 "--laps", "60", "--quiet"});
    // Where the bridge ends without its say, the launcher waits for the prefix's wineserver to
    // end, which tells Wine ending from the bridge killed while Wine runs: up to a minute here,
    // far longer than Wine takes to end on any machine.
    Child& bridge = StartBridge("bridge" + n, {}, {"QV_BRIDGE_SERVER_WAIT=60"});
    // A capture worth keeping: laps done in it, and samples enough.
    int opened_at = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
          const omb::RuntimeSnapshot s = tick();
          if (s.connected != 1 || !engine->gate().is_open()) return false;
          if (opened_at < 0) opened_at = player_laps(s);
          return player_laps(s) >= opened_at + 2 && engine->gate().sample_count() >= 200;
        },
        120, 1))
        << "no capture through the bridge";
    const int disconnects = closed(omb::kCloseDisconnect);
    const int gone_records = gone_said();

    if (c.kill.empty()) {
      const pid_t server = FindWineserver(tmpdir);
      ASSERT_GT(server, 0) << "no wineserver for this test's prefix";
      ASSERT_EQ(::kill(server, SIGKILL), 0);
    } else {
      Child& killer = Start("kill" + n, c.kill);
      EXPECT_GE(killer.WaitExit(60), 0);
    }
    EXPECT_EQ(bridge.WaitExit(60), 7) << "the bridge's status when Wine ended under it";
    EXPECT_TRUE(bridge.LogHas("Wine ended under the bridge")) << bridge.Log();
    EXPECT_FALSE(bridge.LogHas("while Wine runs")) << bridge.Log();
    {
      // Its mirror is marked not connected once the launcher has ended (by the bridge as it
      // ended, or by the launcher where Wine took the bridge down first): a reader that goes by
      // the status field alone does not take it for a live simulator either.
      platform::SharedMemoryView left;
      ASSERT_TRUE(left.Open(omb::kSimMemoryName, omb::kSimMemorySize)) << "the bridge's objects stay";
      EXPECT_EQ(omb::ReadSimInt32(left.data(), omb::kSimStatusOffset), 0) << "the mirror's status field";
    }

    // Its objects stay behind, frozen; the simulator process still runs: no live frame, the
    // capture closed as a disconnect, and the program says why.
    EXPECT_TRUE(WaitFor([&] { return tick().connected == 0 && !engine->gate().is_open(); }, 60, 1))
        << "the frozen objects still read as a live simulator";
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(tick().connected, 0) << "a live frame from the objects of a bridge that ended";
      ASSERT_FALSE(engine->gate().is_open()) << "a capture opened on a frozen frame";
    }
    EXPECT_EQ(closed(omb::kCloseDisconnect), disconnects + 1)
        << "sessions closed: " << closed("%") << ", discarded: " << closed("discarded%");
    EXPECT_EQ(gone_said(), gone_records + 1) << "the capture's end not said as its publisher gone:\n" << event_log();
  }

  // A new simulator and bridge: the next drive is recorded.
  StartStandin("standin-again", {"--cars", "4", "--time-scale", "20", "--lap-time", "20", "--track-length", "1500",
                                 "--laps", "60", "--quiet"});
  StartBridge("bridge-again");
  int laps = 0;
  // (Samples are counted as the ticks read them: a busy machine reads fewer in a lap.)
  ASSERT_TRUE(WaitFor(
      [&] {
        laps = player_laps(tick());
        return engine->gate().is_open() && laps >= 2 && engine->gate().sample_count() >= 30;
      },
      180, 1))
      << "the next drive is not recorded (laps seen " << laps << ", samples "
      << engine->gate().sample_count() << ")";
  // What the diagnostics said about the bridges that ended is over.
  for (int i = 0; i < 60; ++i) tick();
  EXPECT_EQ(engine->GetDiagnostics().last_error.find("no longer published"), std::string::npos)
      << engine->GetDiagnostics().last_error;
}

// A program on PATH that stands in for `name`: it touches `started`, waits until `release` exists
// (for two minutes at most), then runs the real one.
void WriteHeldProgram(const std::filesystem::path& folder, const std::string& name,
                      const std::filesystem::path& started, const std::filesystem::path& release) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path program = folder / name;
  qvtest::WriteText(program, "#!/bin/sh\n"
                             ": >'" + started.string() + "'\n"
                             "i=0\n"
                             "while [ ! -e '" + release.string() + "' ] && [ $i -lt 1200 ]; do /bin/sleep 0.1; i=$((i + 1)); done\n"
                             "exec /usr/bin/" + name + " \"$@\"\n");
  ::chmod(program.c_str(), 0700);
}

// The bridge killed while Wine and the simulator run: its launcher marks the leftover closed,
// held up here halfway (the `od` it reads the status field with waits for the test). The
// program, recording through the engine, does not take the leftover for a live publisher
// meanwhile, however often it looks: no capture opens on it, and its diagnostics keep saying
// that the memory is no longer published. A bridge started while the mark is held takes over
// and is read (which clears that error), and the first launcher, once let go, says that a
// bridge started since runs instead of telling the user to start one.
TEST_F(BridgeWine, ALeftoverBeingMarkedIsNotReadAndABridgeStartedMeanwhileTakesOver) {
  qvtest::WriteText(env_.root() / "data" / "config" / "capture.json", "{}");
  const std::filesystem::path held = env_.root() / "od-started";
  const std::filesystem::path release = env_.root() / "od-release";
  WriteHeldProgram(env_.root() / "held-bin", "od", held, release);
  const std::string held_path = "PATH=" + (env_.root() / "held-bin").string() + ":" + std::getenv("PATH");
  platform::MemoryCredentialBackend credentials;
  omb::CaptureEngineOptions options;
  options.sim = MirrorConfig();  // the simulator's process runs throughout
  options.credentials = &credentials;
  auto engine = std::make_unique<omb::CaptureEngine>(env_.root() / "data", std::move(options));
  engine->Prepare();
  ASSERT_TRUE(engine->capture_enabled()) << engine->disabled_reason();
  omb::CaptureEngine::TickTimes times;
  auto tick = [&](std::chrono::microseconds step = std::chrono::microseconds(16667)) {
    std::this_thread::sleep_for(10ms);
    env_.clock().Advance(step);
    engine->Tick(times);
    return engine->snapshot_slot().Read();
  };
  auto gone_error = [&] {
    return engine->GetDiagnostics().last_error.find("no longer published") != std::string::npos;
  };

  StartStandin("standin", {"--cars", "4", "--time-scale", "20", "--lap-time", "20", "--track-length", "1500",
                           "--laps", "60", "--quiet"});
  Child& first = StartBridge("first", {}, {held_path});
  ASSERT_TRUE(WaitFor(
      [&] {
        const omb::RuntimeSnapshot s = tick();
        return s.connected == 1 && engine->gate().is_open() && engine->gate().sample_count() >= 30;
      },
      120, 1))
      << "no capture through the bridge";
  const pid_t wine = ChildOf(first.pid());
  ASSERT_GT(wine, 0);
  ASSERT_EQ(::kill(wine, SIGKILL), 0);
  EXPECT_TRUE(WaitFor([&] { return tick().connected == 0 && !engine->gate().is_open() && gone_error(); }, 60, 1))
      << "the killed bridge's memory still read: " << engine->GetDiagnostics().last_error;

  // The launcher marks the leftover: held halfway, while the program looks at the leftover's
  // writer again and again (a second of its clock passes at every tick).
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(held); }, 120)) << "the launcher never marked the leftover";
  for (int i = 0; i < 20; ++i) {
    const omb::RuntimeSnapshot s = tick(1s);
    ASSERT_EQ(s.connected, 0) << "the leftover read as live while its launcher marks it (tick " << i << ")";
    ASSERT_FALSE(engine->gate().is_open()) << "a capture opened on the leftover";
    ASSERT_TRUE(gone_error()) << "the error cleared without a live publisher: " << engine->GetDiagnostics().last_error;
  }

  // A bridge started now takes the leftover over and is read.
  Child& second = StartBridge("second");
  EXPECT_TRUE(WaitFor(
      [&] {
        const pid_t writer = static_cast<pid_t>(platform::SharedMemoryWriterPid(omb::kSimMemoryName));
        return writer > 0 && writer == ChildOf(second.pid()) && tick().connected == 1 && engine->gate().is_open();
      },
      120, 1))
      << "the bridge started during the mark is not read";
  EXPECT_TRUE(second.Running()) << second.Log();
  EXPECT_TRUE(WaitFor(
      [&] {
        tick();
        return !gone_error();
      },
      60, 1))
      << "a live publisher is read again, but the error stays";

  qvtest::WriteText(release, "");
  EXPECT_EQ(first.WaitExit(60), 7);
  EXPECT_TRUE(first.LogHas("the bridge was killed by signal 9 while Wine runs")) << first.Log();
  EXPECT_TRUE(first.LogHas("a bridge started since then runs (pid " + std::to_string(ChildOf(second.pid())) + ")"))
      << first.Log();
  EXPECT_FALSE(first.LogHas("start the bridge again")) << first.Log();
  // The new bridge's memory was not marked: it is still read.
  for (int i = 0; i < 60; ++i) tick();
  EXPECT_EQ(tick().connected, 1);
  EXPECT_TRUE(second.Running()) << second.Log();
}

// README's way to try the bridge without the simulator, end to end: the stand-in started under
// the simulator's program name (as the build makes it), the bridge, and the program itself,
// which records the race and closes the session when the simulator goes.
TEST_F(BridgeWine, ProgramRecordsTheStandinsRaceThroughTheBridge) {
  std::string error;
  const std::unique_ptr<qvtest::Xvfb> display = qvtest::Xvfb::Start(1280, 800, &error);
  ASSERT_NE(display, nullptr) << error;
  qvtest::WriteText(env_.root() / "Ombrelio" / "config" / "capture.json", "{}");
  Child& standin = Start("standin", {QV_WINE, std::string(QV_BRIDGE_DIR) + "/iRacingSim64DX11.exe", "--cars", "6",
                                     "--time-scale", "20", "--lap-time", "20", "--track-length", "1500", "--laps",
                                     "30"});
  StartBridge("bridge");
  Child& program = Start("quorvalen", {QV_QUORVALEN_EXE},
                         {"DISPLAY=" + display->display_name(), "XAUTHORITY=" + display->auth_file(),
                          "DBUS_SESSION_BUS_ADDRESS=disabled:", "QV_DISABLE_OVERLAYS=1",
                          "LSAN_OPTIONS=suppressions=" QV_LSAN_SUPPRESSIONS ":print_suppressions=0"});
  const std::filesystem::path db = env_.root() / "Quorvalen" / "spool" / "uploader_queue.sqlite";
  const char* const laps_done = "SELECT COUNT(*) FROM local_laps WHERE status='closed' AND invalid_reason IS NULL";
  ASSERT_TRUE(WaitFor([&] { return QueueCount(db, laps_done) >= 3; }, 240, 200))
      << "laps recorded: " << QueueCount(db, laps_done);

  // The simulator goes: the session closes with its laps; the program stops cleanly.
  ASSERT_TRUE(standin.Signal(SIGTERM));
  EXPECT_EQ(standin.WaitExit(60), 0);
  EXPECT_TRUE(WaitFor([&] { return QueueCount(db, "SELECT COUNT(*) FROM local_sessions WHERE status='closed'") >= 1; },
                      60, 200));
  ASSERT_TRUE(program.Signal(SIGTERM));
  EXPECT_EQ(program.WaitExit(90), 0);
  EXPECT_EQ(QueueCount(db, "SELECT COUNT(*) FROM local_sessions WHERE status='closed' AND "
                           "json_extract(manifest_json, '$.close_reason') NOT LIKE 'discarded%'"),
            1);
  EXPECT_GE(QueueCount(db, laps_done), 3);
  EXPECT_GE(QueueCount(db, "SELECT COUNT(*) FROM local_lap_samples"), 100);
  EXPECT_FALSE(standin.LogHas("will not record")) << standin.Log();
}

}  // namespace

// Runs the tests again inside a private /dev/shm and process table (unshare, as root or with
// user namespaces), where the bridge's machine-wide names are this run's own.
int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing && std::getenv(kPrivateFlag) == nullptr) {
    std::vector<std::string> command = qvtest::PrivateNamespacesCommand(/*as_mapped_user=*/false);
    if (!command.empty()) {
      ::setenv(kPrivateFlag, "1", 1);
      command.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
      for (int i = 1; i < argc; ++i) command.push_back(argv[i]);
      std::vector<char*> args;
      for (std::string& a : command) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      std::perror("unshare");
      return 1;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
