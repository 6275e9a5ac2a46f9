// The process run in-process against a private X server, with a fake host object: the window
// stays hidden until the user interface's first frame, a second start hands over and exits 0,
// closing the window or a stop signal ends the run with 0 after tearing the host down.
#include "shell/process_entry.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "platform/ui_socket.h"
#include "platform/x11.h"
#include "shell/channels/socket_messenger.h"
#include "shell/channels/standard_codec.h"
#include "shell/main_window.h"
#include "shell/running_instance.h"
#include "shell/single_instance.h"
#include "tests/support/obey_file_modes.h"
#include "tests/support/patience.h"
#include "tests/support/temp_env.h"
#include "tests/support/xvfb.h"

#include <X11/Xlib.h>
#undef Status  // Xlib's macro; the frame reader has a Status of its own

namespace {

namespace fs = std::filesystem;
namespace x11 = platform::x11;
using namespace std::chrono_literals;

// A host object that only records what the run asked of it.
struct FakeHost {
  std::atomic<int> set_ups{0}, ticks{0}, tear_downs{0};
  std::atomic<bool> had_windows{false};
  omb::HostHooks Hooks() {
    omb::HostHooks h;
    h.set_up = [this](qv_overlays_pigeon::BinaryMessenger* m, omb::DesktopWindows* w) {
      had_windows = m != nullptr && w != nullptr && w->HasMainWindow();
      ++set_ups;
    };
    h.tick = [this] { ++ticks; };
    h.tear_down = [this](qv_overlays_pigeon::BinaryMessenger*) { ++tear_downs; };
    h.data_folder = [] { return std::string("/data/folder"); };
    return h;
  }
};

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::seconds limit = qvtest::kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A user-interface client on the socket.
class UiClient {
 public:
  explicit UiClient(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UiClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool Read(platform::UiFrame* frame) {
    std::string error;
    for (;;) {
      auto status = reader_.Next(frame, &error);
      if (status == platform::UiFrameReader::Status::kFrame) return true;
      if (status == platform::UiFrameReader::Status::kMalformed) return false;
      std::uint8_t buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      reader_.Feed(buf, static_cast<std::size_t>(n));
    }
  }
  bool Send(const platform::UiFrame& frame) {
    std::vector<std::uint8_t> bytes;
    if (!platform::AppendUiFrame(frame, &bytes)) return false;
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  platform::UiFrameReader reader_;
};

class ProcessEntry : public qvtest::TempEnvTest {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    server_ = qvtest::Xvfb::Start(1600, 1000, &error).release();
    ASSERT_NE(server_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A run on this thread blocks the stop signals for good (as the program's main does); put
    // the mask back afterwards, or every process the rest of this binary starts (an X server it
    // ends with SIGTERM) would inherit the blocked signals.
    ::pthread_sigmask(SIG_SETMASK, nullptr, &old_mask_);
    if (server_ == nullptr) GTEST_SKIP() << "no X server";
    server_->Export();
    runtime_ = env_.root() / "xdg-run";
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    old_runtime_ = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    helper_ = x11::Connection::Open(server_->display_name());
    ASSERT_NE(helper_, nullptr);
    options_.executable_name = omb::ProcessImageName(::getpid());
    options_.arguments = {"--one", "two words"};
  }
  void TearDown() override {
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    if (old_runtime_.empty()) {
      ::unsetenv("XDG_RUNTIME_DIR");
    } else {
      ::setenv("XDG_RUNTIME_DIR", old_runtime_.c_str(), 1);
    }
  }

  // Starts a run on its own thread; `first` runs on that thread before it.
  std::future<int> StartRun(FakeHost& host, omb::ProcessOptions options,
                            std::function<void()> first = nullptr) {
    auto hooks = std::make_shared<omb::HostHooks>(host.Hooks());
    std::promise<pthread_t> thread_id;
    auto id = thread_id.get_future();
    auto result = std::async(std::launch::async, [hooks, options, first, p = std::move(thread_id)]() mutable {
      if (first) first();
      p.set_value(::pthread_self());
      return omb::RunProcess(options, *hooks);
    });
    run_thread_ = id.get();
    return result;
  }

  unsigned long MainWindow() {
    auto found = qvtest::FindWindowsByClass(*helper_, omb::kMainWindowClass);
    return found.size() == 1 ? found[0] : 0;
  }
  bool Viewable(unsigned long w) { return qvtest::ReadWindow(*helper_, w).viewable; }

  void Close(unsigned long w) {
    Display* d = helper_->display();
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    XSendEvent(d, w, False, NoEventMask, &ev);
    XSync(d, False);
  }

  fs::path SocketPath() const { return runtime_ / "quorvalen" / "ui.sock"; }

  // Whether a start that should end by itself did; one that started instead is closed, so
  // that the test can report it.
  bool EndedByItself(std::future<int>& run) {
    if (run.wait_for(qvtest::kPatience) == std::future_status::ready) return true;
    EXPECT_TRUE(WaitFor([&] { return MainWindow() != 0; }));
    Close(MainWindow());
    EXPECT_EQ(run.wait_for(qvtest::kPatience), std::future_status::ready);
    return false;
  }

  static qvtest::Xvfb* server_;
  fs::path runtime_;
  std::string old_runtime_;
  std::unique_ptr<x11::Connection> helper_;
  omb::ProcessOptions options_;
  pthread_t run_thread_{};
  sigset_t old_mask_{};
};
qvtest::Xvfb* ProcessEntry::server_ = nullptr;

TEST(CommandLineArguments, EveryArgumentAfterTheProgramInOrderAndInvalidUtf8BecomesEmpty) {
  const char* argv[] = {"/usr/bin/quorvalen", "--flag", "two words", "caf\xc3\xa9", "bad\xff", "", "\xc0\xaf"};
  EXPECT_EQ(omb::CommandLineArguments(7, argv),
            (std::vector<std::string>{"--flag", "two words", "caf\xc3\xa9", "", "", ""}));
  EXPECT_TRUE(omb::CommandLineArguments(1, argv).empty());
  EXPECT_TRUE(omb::CommandLineArguments(0, nullptr).empty());
}

TEST_F(ProcessEntry, TheWindowWaitsForTheFirstFrameASecondStartHandsOverAndCloseEndsTheRun) {
  FakeHost host;
  std::future<int> run = StartRun(host, options_);
  // The host is set up after the window and the socket exist.
  ASSERT_TRUE(WaitFor([&] { return MainWindow() != 0 && fs::exists(SocketPath()) && host.set_ups > 0; }));
  const unsigned long window = MainWindow();
  EXPECT_EQ(host.set_ups, 1);
  EXPECT_TRUE(host.had_windows);
  EXPECT_FALSE(Viewable(window));
  EXPECT_EQ(qvtest::ReadWindow(*helper_, window).title, "Quorvalen");

  UiClient ui(SocketPath());
  ASSERT_TRUE(ui.connected());
  platform::UiFrame hello;
  ASSERT_TRUE(ui.Read(&hello));
  EXPECT_EQ(hello.channel, qv_overlays_pigeon::kUiHelloChannel);
  {
    using qv_overlays_pigeon::EncodableValue;
    const EncodableValue value = qv_overlays_pigeon::StandardMessageCodec::GetInstance(nullptr).DecodeMessage(hello.payload);
    const auto* map = std::get_if<qv_overlays_pigeon::EncodableMap>(&value);
    ASSERT_NE(map, nullptr);
    bool saw_arguments = false, saw_folder = false;
    for (const auto& [key, v] : *map) {
      const auto* name = std::get_if<std::string>(&key);
      if (name && *name == "arguments") {
        saw_arguments = v == EncodableValue(qv_overlays_pigeon::EncodableList{EncodableValue(std::string("--one")),
                                                                              EncodableValue(std::string("two words"))});
      }
      if (name && *name == "dataFolder") saw_folder = v == EncodableValue(std::string("/data/folder"));
    }
    EXPECT_TRUE(saw_arguments);
    EXPECT_TRUE(saw_folder);
  }
  // The window is still hidden: only the first-frame message shows it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(Viewable(window));
  ASSERT_TRUE(ui.Send({platform::UiFrameKind::kMessage, 7, qv_overlays_pigeon::kUiFirstFrameChannel, {0}}));
  platform::UiFrame reply;
  ASSERT_TRUE(ui.Read(&reply));
  EXPECT_EQ(reply.kind, platform::UiFrameKind::kReply);
  EXPECT_EQ(reply.id, 7u);
  ASSERT_TRUE(WaitFor([&] { return Viewable(window); }));
  ASSERT_TRUE(WaitFor([&] { return host.ticks > 0; }));

  // A second start finds the window, brings it forward and ends with 0 without a host.
  FakeHost second;
  int pauses = 0;
  omb::ProcessOptions second_options = options_;
  second_options.find_pause = [&] { ++pauses; };
  EXPECT_EQ(omb::RunProcess(second_options, second.Hooks()), 0);
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(second.set_ups, 0);
  EXPECT_EQ(qvtest::FindWindowsByClass(*helper_, omb::kMainWindowClass).size(), 1u);

  // Hidden (as when hidden to the tray): found, and it stays hidden.
  XWithdrawWindow(helper_->display(), window, 0);
  XSync(helper_->display(), False);
  ASSERT_TRUE(WaitFor([&] { return !Viewable(window); }));
  EXPECT_EQ(omb::RunProcess(second_options, second.Hooks()), 0);
  EXPECT_FALSE(Viewable(window));

  Close(window);
  ASSERT_EQ(run.wait_for(qvtest::kPatience), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  EXPECT_EQ(host.tear_downs, 1);
  EXPECT_EQ(MainWindow(), 0u);
  EXPECT_FALSE(fs::exists(SocketPath()));
}

// A stop signal ends the run in order (the host torn down, exit 0): SIGTERM always, SIGINT
// (Ctrl-C) and SIGHUP (the terminal closed) unless the process started with them ignored (a
// background job of a script, nohup); then the run goes on, and SIGTERM still ends it.
TEST_F(ProcessEntry, StopSignalsEndTheRunWithZeroAfterTearingTheHostDownUnlessIgnoredAtTheStart) {
  struct Case {
    int signal;
    bool ignored_at_start;
  };
  const Case cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, false},
                        {SIGTERM, true},  {SIGINT, true},  {SIGHUP, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(::strsignal(c.signal)) + (c.ignored_at_start ? ", ignored at the start" : ""));
    // The action the process started with; the one this binary had is put back after the row.
    struct sigaction start {}, old {};
    start.sa_handler = c.ignored_at_start ? SIG_IGN : SIG_DFL;
    ASSERT_EQ(::sigaction(c.signal, &start, &old), 0);
    struct Restore {
      int signal;
      struct sigaction action;
      ~Restore() { ::sigaction(signal, &action, nullptr); }
    } restore{c.signal, old};

    FakeHost host;
    std::future<int> run = StartRun(host, options_);
    ASSERT_TRUE(WaitFor([&] { return MainWindow() != 0 && host.set_ups > 0; }));
    ASSERT_EQ(::pthread_kill(run_thread_, c.signal), 0);
    if (c.ignored_at_start && c.signal != SIGTERM) {
      // Dropped as it was sent. Had the loop taken it, it would end before its next tick: at
      // most the tick being run as the signal came could still count.
      const int ticks = host.ticks;
      WaitFor([&] { return run.wait_for(0s) == std::future_status::ready || host.ticks >= ticks + 2; });
      ASSERT_NE(run.wait_for(0s), std::future_status::ready) << "the run ended on a signal ignored at its start";
      EXPECT_EQ(host.tear_downs, 0);
      ASSERT_EQ(::pthread_kill(run_thread_, SIGTERM), 0);
    }
    ASSERT_EQ(run.wait_for(qvtest::kPatience), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
    EXPECT_EQ(host.set_ups, 1);
    EXPECT_EQ(host.tear_downs, 1);
    ASSERT_TRUE(WaitFor([&] { return MainWindow() == 0; }));
  }
}

TEST_F(ProcessEntry, ALockHeldWithoutAWindowMeansTenTriesAndThenANormalStart) {
  fs::create_directories(runtime_ / "quorvalen");
  omb::InstanceLock held = omb::InstanceLock::TryAcquire(runtime_ / "quorvalen");
  ASSERT_EQ(held.state(), omb::InstanceLock::State::kAcquired);
  FakeHost host;
  std::atomic<int> pauses{0};
  omb::ProcessOptions options = options_;
  options.find_pause = [&] { ++pauses; };
  std::future<int> run = StartRun(host, options);
  ASSERT_TRUE(WaitFor([&] { return MainWindow() != 0 && host.set_ups > 0; }));
  EXPECT_EQ(pauses, 10);
  EXPECT_EQ(host.set_ups, 1);
  Close(MainWindow());
  ASSERT_EQ(run.wait_for(qvtest::kPatience), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
}

// The data folder is in use by a program whose runtime folder is another one (its lock here
// is free) and that shows no window on this display: after the ten tries the start ends,
// since two programs must never record into one data folder.
TEST_F(ProcessEntry, ADataFolderInUseWithoutAWindowEndsTheStart) {
  fs::create_directories(platform::QuorvalenDataDir());
  omb::InstanceLock held = omb::InstanceLock::TryAcquire(platform::QuorvalenDataDir());
  ASSERT_EQ(held.state(), omb::InstanceLock::State::kAcquired) << held.error();
  FakeHost host;
  std::atomic<int> pauses{0};
  omb::ProcessOptions options = options_;
  options.find_pause = [&] { ++pauses; };
  std::future<int> run = StartRun(host, options);
  EXPECT_TRUE(EndedByItself(run)) << "a second program ran on the data folder";
  EXPECT_EQ(run.get(), 1);
  EXPECT_EQ(pauses, 10);
  EXPECT_EQ(host.set_ups, 0);
  EXPECT_EQ(MainWindow(), 0u);
}

// A data-folder lock that cannot be taken keeps nobody else off the folder: the start does
// not run on it (two programs would each close the other's live session and upload the same
// drive twice). With no window to hand over to, it ends with 1 and a line that names the path
// and what to do.
TEST_F(ProcessEntry, ADataFolderLockThatCannotBeTakenEndsTheStart) {
  const fs::path data = platform::QuorvalenDataDir();
  const fs::path lock = data / "instance.lock";
  struct Case {
    const char* name;
    std::function<void()> make;
    fs::path named;  // the path the message names
  };
  const Case cases[] = {
      {"lock file is a FIFO",
       [&] {
         fs::create_directories(data);
         ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
       },
       lock},
      {"lock file is a folder", [&] { fs::create_directories(lock / "inside"); }, lock},
      {"data folder is a file", [&] { qvtest::WriteText(data, "x"); }, data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    fs::create_directories(data.parent_path());
    c.make();
    FakeHost host;
    std::atomic<int> pauses{0};
    omb::ProcessOptions options = options_;
    options.find_pause = [&] { ++pauses; };
    testing::internal::CaptureStderr();
    std::future<int> run = StartRun(host, options);
    const bool ended = EndedByItself(run);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended) << "it ran without the data folder's lock";
    EXPECT_EQ(run.get(), 1);
    EXPECT_EQ(pauses, 10) << "looked for a running instance's window first";
    EXPECT_EQ(host.set_ups, 0);
    EXPECT_EQ(MainWindow(), 0u);
    EXPECT_NE(said.find(c.named.string()), std::string::npos) << said;
    EXPECT_NE(said.find("then start again"), std::string::npos) << said;
  }
  fs::remove_all(data);
}

// Makes the calling thread (only it: capabilities are per thread) subject to file
// permissions, as any user but root is: the tests run as root, who could write any folder.
void ObeyFilePermissionsOnThisThread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
  }
  ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
}

// A data folder that exists but that this user cannot write: the message says so and who can
// write it (never the lock file's advice, which cannot help). Where the folder can be read the
// start goes on with recording off (the capture side finds its database unwritable); where it
// cannot, the start ends.
TEST_F(ProcessEntry, AnUnwritableDataFolderIsSaidWithItsOwnerAndReadableOneStillStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "gives a folder to another user: needs root";
  const fs::path data = platform::QuorvalenDataDir();
  fs::create_directories(data.parent_path());
  if (const std::string why = qvtest::CannotGiveFilesTo(65534, data.parent_path()); !why.empty()) {
    GTEST_SKIP() << "gives a folder to another user, which root cannot here (" << why << ")";
  }
  struct Case {
    const char* name;
    fs::perms mode;
    bool starts;
    const char* says;
  };
  const Case cases[] = {
      {"readable, another user's", fs::perms(0755), true,
       "cannot be written by this user, root (uid 0): it belongs to nobody (uid 65534), who can "
       "write it; start the program as nobody (uid 65534)"},
      {"neither readable nor writable", fs::perms(0700), false,
       "cannot be read or written by this user, root (uid 0): it belongs to nobody (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    fs::create_directories(data);
    fs::permissions(data, c.mode);
    ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
    FakeHost host;
    std::atomic<int> pauses{0};
    omb::ProcessOptions options = options_;
    options.find_pause = [&] { ++pauses; };
    testing::internal::CaptureStderr();
    std::future<int> run = StartRun(host, options, [] { ObeyFilePermissionsOnThisThread(); });
    bool ended;
    if (c.starts) {
      ended = !WaitFor([&] { return MainWindow() != 0 && host.set_ups > 0; }) &&
              run.wait_for(0s) == std::future_status::ready;
      if (!ended) Close(MainWindow());
      ASSERT_EQ(run.wait_for(qvtest::kPatience), std::future_status::ready);
    } else {
      ended = EndedByItself(run);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(run.get(), c.starts ? 0 : 1);
    EXPECT_EQ(ended, !c.starts);
    EXPECT_EQ(host.set_ups, c.starts ? 1 : 0);
    EXPECT_NE(said.find("the data folder " + data.string() + " " + c.says), std::string::npos) << said;
    EXPECT_EQ(said.find("remove or rename"), std::string::npos) << said;
    if (c.starts) {
      EXPECT_NE(said.find("Starting with recording off"), std::string::npos) << said;
    }
  }
  fs::remove_all(data);
}

TEST_F(ProcessEntry, WithoutADisplayTheRunEndsWithOneAndBuildsNoHost) {
  const std::string display = std::getenv("DISPLAY");
  ::unsetenv("DISPLAY");
  FakeHost host;
  testing::internal::CaptureStderr();
  EXPECT_EQ(omb::RunProcess(options_, host.Hooks()), 1);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(host.set_ups, 0);
  ::setenv("DISPLAY", display.c_str(), 1);
  // What to do about it: an X server to start, or DISPLAY to set.
  EXPECT_NE(said.find("no X display"), std::string::npos) << said;
  EXPECT_NE(said.find("start an X server (for example: Xvfb"), std::string::npos) << said;
  EXPECT_NE(said.find("set DISPLAY"), std::string::npos) << said;
}

}  // namespace
