#include "shell/process_entry.h"

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "platform/paths.h"
#include "platform/utf8.h"
#include "platform/ui_socket.h"
#include "platform/x11.h"
#include "shell/channels/socket_messenger.h"
#include "shell/desktop.h"
#include "shell/event_loop.h"
#include "shell/main_window.h"
#include "shell/running_instance.h"
#include "shell/single_instance.h"

namespace omb {

namespace x11 = platform::x11;
namespace pigeon = qv_overlays_pigeon;

namespace {

constexpr auto kTickPeriod = std::chrono::milliseconds(100);
const WindowRect kStartRect{10, 10, 1280, 720};

void Log(const std::string& line) { std::fprintf(stderr, "quorvalen: %s\n", line.c_str()); }

}  // namespace

std::vector<std::string> CommandLineArguments(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc && argv != nullptr; ++i) {
    const char* arg = argv[i] != nullptr ? argv[i] : "";
    arguments.emplace_back(platform::IsValidUtf8(arg) ? arg : "");
  }
  return arguments;
}

int RunProcess(const ProcessOptions& options, const HostHooks& hooks) {
  BlockTerminationSignals();
  x11::Init();

  // One running instance. The lock stays held until the process ends.
  std::string error;
  const std::filesystem::path runtime_dir = platform::RuntimeDir(&error);
  if (runtime_dir.empty()) Log("no runtime folder (" + error + "); starting without the instance lock");
  InstanceLock lock = InstanceLock::TryAcquire(runtime_dir);
  if (lock.state() == InstanceLock::State::kUnavailable && !runtime_dir.empty()) {
    Log("instance lock unavailable (" + lock.error() + "); starting anyway");
  }
  // The runtime folder follows XDG_RUNTIME_DIR: two starts in different environments would
  // both run on one data folder (one queue database, whose start-up recovery would close the
  // other's live session). The data folder holds a lock of its own, and a start that cannot
  // take it does not run: nothing would keep a second start off the same folder.
  const std::filesystem::path data_dir = platform::QuorvalenDataDir();
  InstanceLock data_lock;
  std::string data_problem;
  if (data_dir.empty()) {
    data_problem = "no data folder: neither LOCALAPPDATA, XDG_DATA_HOME nor HOME names one; set one of them";
  } else if (!platform::EnsureDirectory(data_dir, &error)) {
    data_problem = "cannot create the data folder " + data_dir.string() + " (" + error +
                   "): make it a folder this user can write";
  } else {
    data_lock = InstanceLock::TryAcquire(data_dir);
    if (data_lock.state() == InstanceLock::State::kUnavailable) {
      const std::string path = InstanceLock::LockPath(data_dir).string();
      data_problem = "cannot lock the data folder (" + data_lock.error() + "): remove or rename " + path +
                     " so that a plain file this user can write takes its place";
    }
  }
  const bool data_taken = data_lock.state() == InstanceLock::State::kHeldByOther;
  const bool data_unlocked = data_lock.state() != InstanceLock::State::kAcquired;

  std::unique_ptr<x11::Connection> connection = x11::Connection::Open();
  if ((lock.state() == InstanceLock::State::kHeldByOther || data_unlocked) && connection) {
    const auto pause = options.find_pause ? options.find_pause
                                          : [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    if (HandOverToRunningInstance(*connection, options.executable_name, options.find_attempts, pause)) {
      return 0;
    }
    if (!data_unlocked) Log("another instance holds the lock but shows no window; starting anyway");
  }
  if (data_taken) {
    Log("another instance runs on the data folder " + data_dir.string() + "; ending");
    return 1;
  }
  if (data_unlocked) {
    Log(data_problem + ", then start again; ending");
    return 1;
  }
  if (!connection) {
    Log("no X display (DISPLAY is unset, or no X server answers at it), so the main window cannot be "
        "created: start an X server (for example: Xvfb :99 & export DISPLAY=:99) or set DISPLAY to "
        "a running one");
    return 1;
  }

  EventLoop loop;
  loop.WatchTerminationSignals([&loop](int) { loop.Quit(0); });

  // The user interface's socket. Without it the program still records and draws overlays.
  pigeon::SocketMessenger::Options socket_options;
  socket_options.path = platform::DefaultUiSocketPath(&error);
  pigeon::SocketMessenger messenger(socket_options);
  if (socket_options.path.empty()) {
    Log("no user-interface socket: " + error);
  } else if (!messenger.Start(&error)) {
    Log("user-interface socket " + socket_options.path.string() + " unavailable: " + error);
  }
  pigeon::UiHello hello;
  hello.arguments = options.arguments;
  hello.data_folder = hooks.data_folder ? hooks.data_folder() : std::string();
  hello.accessibility = IsUiAccessibilityEnabled();
  messenger.SetHello(std::move(hello));

  MainWindow window(*connection);
  if (!window.Create(kMainWindowTitle, kStartRect)) {
    Log("the main window cannot be created");
    return 1;
  }
  window.SetOnClosed([&loop] { loop.Quit(0); });
  X11Desktop desktop(*connection, window, [&hooks] {
    if (hooks.restore_from_tray) hooks.restore_from_tray();
  });

  if (hooks.set_up) hooks.set_up(&messenger, &desktop);

  // The window appears once the user interface has drawn its first frame.
  bool first_frame_seen = false;
  messenger.SetMessageHandler(pigeon::kUiFirstFrameChannel,
                              [&](const std::uint8_t*, std::size_t, pigeon::BinaryReply reply) {
                                if (!first_frame_seen) {
                                  first_frame_seen = true;
                                  window.Show();
                                }
                                static const std::uint8_t kNull[] = {0};
                                reply(kNull, sizeof kNull);
                              });

  int exit_code = 0;
  auto pump = [&] {
    if (!desktop.DispatchPending() && !loop.quit_requested()) {
      Log("the X connection was lost; ending");
      exit_code = 1;
      loop.Quit(1);
    }
  };
  loop.AddWatch(connection->fd(), POLLIN, [&](short) { pump(); });
  loop.AddBeforeWait(pump);
  loop.AddPollSource([&](std::vector<pollfd>* fds) { messenger.AppendPollFds(fds); },
                     [&] { messenger.ProcessEvents(); });
  loop.SetTimer(kTickPeriod, [&] {
    if (hooks.tick) hooks.tick();
  });

  const int loop_code = loop.Run();
  if (exit_code == 0) exit_code = loop_code;

  loop.SetTimer(std::chrono::milliseconds(0), nullptr);
  messenger.SetMessageHandler(pigeon::kUiFirstFrameChannel, nullptr);
  if (hooks.tear_down) hooks.tear_down(&messenger);
  window.Destroy();
  return exit_code;
}

}  // namespace omb
