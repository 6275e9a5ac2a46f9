// The quorvalen program itself under a private X server (engines switched off): it waits for
// the user interface's first frame, a second start exits 0, SIGTERM ends it with 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui_socket.h"
#include "platform/x11.h"
#include "shell/channels/socket_messenger.h"
#include "shell/main_window.h"
#include "tests/support/patience.h"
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
  explicit Program(const std::vector<std::string>& env_extra) {
    // The extra entries replace the inherited ones of the same name.
    auto name_of = [](const std::string& e) { return e.substr(0, e.find('=') + 1); };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const auto& x : env_extra) replaced = replaced || name_of(x) == name_of(entry);
      if (!replaced) env.push_back(entry);
    }
    for (const auto& e : env_extra) env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = QV_QUORVALEN_EXE;
    char* argv[] = {exe.data(), nullptr};
    if (::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  void Signal(int s) { ::kill(pid_, s); }
  // The exit code, or -1 when it did not end in time (or ended by a signal).
  int Wait(std::chrono::seconds limit = qvtest::kPatience) {
    int status = 0;
    const bool ended = WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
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

#else

TEST(QuorvalenProgram, NotBuilt) { GTEST_SKIP() << "the quorvalen program is not part of this build"; }

#endif

}  // namespace
