// The quorvalen program itself under a private X server: with its engines switched off, it
// waits for the user interface's first frame, a second start exits 0, SIGTERM ends it with 0;
// recording a simulated race, a stop signal closes and packs the session.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui_socket.h"
#include "platform/x11.h"
#include "shell/channels/socket_messenger.h"
#include "shell/main_window.h"
#include "tests/support/patience.h"
#include "tests/support/private_namespaces.h"
#include "tests/support/queue_query.h"
#include "tests/support/temp_env.h"
#include "tests/support/xvfb.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef QV_QUORVALEN_EXE

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::seconds limit = qvtest::kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A started program, killed if the test leaves it running.
class Program {
 public:
  // `env_extra` entries replace the inherited ones of the same name; a name alone (no '=')
  // removes it. `argv` is the command (the program itself by default).
  explicit Program(const std::vector<std::string>& env_extra, std::vector<std::string> argv = {QV_QUORVALEN_EXE}) {
    auto name_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const auto& x : env_extra) replaced = replaced || name_of(x) == name_of(entry);
      if (!replaced) env.push_back(entry);
    }
    for (const auto& e : env_extra) {
      if (e.find('=') != std::string::npos) env.push_back(e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  void Signal(int s) { ::kill(pid_, s); }
  // Whether it has ended (without waiting).
  bool Ended() {
    if (!exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }
  // The exit code, or -1 when it did not end in time (or ended by a signal).
  int Wait(std::chrono::seconds limit = qvtest::kPatience) {
    if (!WaitFor([&] { return Ended(); }, limit)) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

class QuorvalenProgram : public qvtest::TempEnvTest {
 protected:
  void SetUp() override {
    std::string error;
    server_ = qvtest::Xvfb::Start(1600, 1000, &error);
    ASSERT_NE(server_, nullptr) << error;
    server_->Export();
    helper_ = platform::x11::Connection::Open(server_->display_name());
    ASSERT_NE(helper_, nullptr);
    runtime_ = env_.root() / "xdg-run";
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    env_extra_ = {"DISPLAY=" + server_->display_name(), "XAUTHORITY=" + server_->auth_file(),
                  "XDG_RUNTIME_DIR=" + runtime_.string(), "QV_DISABLE_OVERLAYS=", "QV_DISABLE_CAPTURE=",
                  "LSAN_OPTIONS=suppressions=" + std::string(QV_LSAN_SUPPRESSIONS) + ":print_suppressions=0"};
  }
  std::vector<unsigned long> Windows() { return qvtest::FindWindowsByClass(*helper_, omb::kMainWindowClass); }

  std::unique_ptr<qvtest::Xvfb> server_;
  std::unique_ptr<platform::x11::Connection> helper_;
  fs::path runtime_;
  std::vector<std::string> env_extra_;
};

TEST_F(QuorvalenProgram, ShowsOnTheFirstFrameHandsOverToItselfAndEndsCleanlyOnSigterm) {
  Program first(env_extra_);
  ASSERT_TRUE(first.started());
  const fs::path socket = runtime_ / "quorvalen" / "ui.sock";
  ASSERT_TRUE(WaitFor([&] { return Windows().size() == 1 && fs::exists(socket); }));
  const unsigned long window = Windows()[0];
  EXPECT_FALSE(qvtest::ReadWindow(*helper_, window).viewable);

  // The user interface connects and reports its first frame.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(platform::AppendUiFrame(
      {platform::UiFrameKind::kMessage, 1, qv_overlays_pigeon::kUiFirstFrameChannel, {0}}, &bytes));
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  EXPECT_TRUE(WaitFor([&] { return qvtest::ReadWindow(*helper_, window).viewable; }));

  Program second(env_extra_);
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(Windows().size(), 1u);

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_TRUE(Windows().empty());
  EXPECT_FALSE(fs::exists(socket));
  ::close(fd);
}

// A start with another runtime folder (another XDG_RUNTIME_DIR) on the same data folder does
// not run beside the first one: it hands over to it and ends.
TEST_F(QuorvalenProgram, ASecondStartFromAnotherRuntimeFolderDoesNotRunOnTheSameDataFolder) {
  Program first(env_extra_);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(WaitFor([&] { return Windows().size() == 1; }));

  const fs::path other_runtime = env_.root() / "other-run";
  fs::create_directories(other_runtime);
  fs::permissions(other_runtime, fs::perms::owner_all);
  std::vector<std::string> other_env = env_extra_;
  for (auto& e : other_env) {
    if (e.rfind("XDG_RUNTIME_DIR=", 0) == 0) e = "XDG_RUNTIME_DIR=" + other_runtime.string();
  }
  Program second(other_env);
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.Wait(), 0) << "the second start kept running";
  EXPECT_EQ(Windows().size(), 1u);
  EXPECT_FALSE(fs::exists(other_runtime / "quorvalen" / "ui.sock"));

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

#ifdef QV_SIM_FEED_PROGRAM

// A test that races runs again, whole, in a /dev/shm and a process table of its own, where the
// feed it starts is the only simulator.
constexpr char kPrivateFlag[] = "QV_SHELL_TEST_PRIVATE";

using qvtest::QueueCount;
using qvtest::QueueText;

// Runs `argv` to its end; whether it ended with 0.
bool Succeeds(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int status = 0;
  return ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0 &&
         ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class QuorvalenRace : public QuorvalenProgram {
 protected:
  void SetUp() override {
    if (Inside()) QuorvalenProgram::SetUp();
  }
  static bool Inside() { return std::getenv(kPrivateFlag) != nullptr; }

  // Outside: runs this test again in namespaces of its own (as root, else as a user mapped to
  // root) and takes its result; skipped where the machine allows neither.
  void RunInside() {
    std::vector<std::string> run = qvtest::PrivateNamespacesCommand(/*as_mapped_user=*/true);
    if (run.empty()) {
      GTEST_SKIP() << "needs a /dev/shm and a process table of its own (unshare), which this machine refuses";
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    run.push_back(fs::read_symlink("/proc/self/exe").string());
    run.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
    ::setenv(kPrivateFlag, "1", 1);
    const bool passed = Succeeds(run);
    ::unsetenv(kPrivateFlag);
    EXPECT_TRUE(passed) << "the test failed in its private namespaces (its output is above)";
  }

  // The feed: a race long enough for any test, at twenty times real time (a lap a second).
  void StartFeed() {
    feed_ = std::make_unique<Program>(
        std::vector<std::string>{},
        std::vector<std::string>{QV_SIM_FEED_PROGRAM, "--cars", "6", "--time-scale", "20", "--lap-time", "20",
                                 "--track-length", "1500", "--laps", "1000", "--quiet"});
    ASSERT_TRUE(feed_->started());
  }

  // The program recording into a data folder of its own, its overlays off.
  std::unique_ptr<Program> StartProgram(const fs::path& data, bool under_nohup) {
    std::vector<std::string> env = env_extra_;
    for (auto& e : env) {
      if (e.rfind("QV_DISABLE_CAPTURE=", 0) == 0) e = "QV_DISABLE_CAPTURE";
    }
    env.push_back("LOCALAPPDATA=" + data.string());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
    std::vector<std::string> argv = {QV_QUORVALEN_EXE};
    if (under_nohup) argv.insert(argv.begin(), "nohup");
    return std::make_unique<Program>(env, argv);
  }

  std::unique_ptr<Program> feed_;
};

constexpr const char* kValidLaps =
    "SELECT COUNT(*) FROM local_laps WHERE status='closed' AND invalid_reason IS NULL";
constexpr const char* kSamples = "SELECT COUNT(*) FROM local_lap_samples";
// A session closes kept (not discarded) once it has a completed lap and at least 80 samples
// (the settings' default); a loaded machine records fewer of the feed's frames per lap.
constexpr int kKeptSamples = 2 * 80;

// A stop signal in the middle of a race: the session is closed with what it recorded and packed
// into upload batches, and the program ends with 0. SIGHUP (the terminal closed) is such a stop;
// under nohup, which starts the program with SIGHUP ignored, the program races on after it.
TEST_F(QuorvalenRace, AHangUpMidRaceClosesAndPacksTheSessionAsSigtermDoesAndNohupRunsOn) {
  if (!Inside()) return RunInside();
  StartFeed();
  struct Case {
    const char* name;
    int signal;
    bool under_nohup;
  };
  const Case cases[] = {{"sigterm", SIGTERM, false}, {"sighup", SIGHUP, false}, {"nohup", SIGHUP, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = env_.root() / c.name;
    const fs::path db = data / "Quorvalen" / "spool" / "uploader_queue.sqlite";
    std::unique_ptr<Program> program = StartProgram(data, c.under_nohup);
    ASSERT_TRUE(program->started());
    ASSERT_TRUE(WaitFor([&] {
      return program->Ended() || (QueueCount(db, kValidLaps) >= 1 && QueueCount(db, kSamples) >= kKeptSamples);
    }));
    ASSERT_FALSE(program->Ended()) << "exit " << program->Wait();

    program->Signal(c.signal);
    if (c.under_nohup) {
      // The hang-up was dropped as it was sent; a program that took it would stop recording and
      // end, with at most the lap it was finishing written.
      const int laps = QueueCount(db, kValidLaps);
      WaitFor([&] { return program->Ended() || QueueCount(db, kValidLaps) >= laps + 2; });
      ASSERT_FALSE(program->Ended()) << "a hang-up under nohup ended the program: exit " << program->Wait();
      EXPECT_EQ(QueueCount(db, "SELECT COUNT(*) FROM local_sessions WHERE status='recording'"), 1);
      program->Signal(SIGTERM);
    }
    EXPECT_EQ(program->Wait(), 0) << "-1: ended by a signal, or still running";
    SCOPED_TRACE("sessions: " + QueueText(db, "SELECT group_concat(status || ' ' || ifnull(json_extract("
                                              "manifest_json, '$.close_reason'), '-'), ', ') FROM local_sessions"));
    EXPECT_EQ(QueueCount(db, "SELECT COUNT(*) FROM local_sessions WHERE status='recording'"), 0);
    EXPECT_EQ(QueueCount(db, "SELECT COUNT(*) FROM local_sessions WHERE status='closed' AND "
                             "json_extract(manifest_json, '$.close_reason') NOT LIKE 'discarded%'"),
              1);
    EXPECT_GE(QueueCount(db, "SELECT COUNT(*) FROM local_upload_batches"), 1);
  }
  feed_->Signal(SIGTERM);
  EXPECT_EQ(feed_->Wait(), 0);
}

#endif  // QV_SIM_FEED_PROGRAM

#else

TEST(QuorvalenProgram, NotBuilt) { GTEST_SKIP() << "the quorvalen program is not part of this build"; }

#endif

}  // namespace
