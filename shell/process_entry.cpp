#include "shell/process_entry.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

// The user's login name, or the number when it has none.
std::string LoginName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

std::string UserName(uid_t uid) { return LoginName(uid) + " (uid " + std::to_string(uid) + ")"; }

std::string GroupName(gid_t gid) {
  struct group gr {};
  struct group* found = nullptr;
  char buf[4096];
  if (::getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found != nullptr) {
    return std::string(found->gr_name) + " (gid " + std::to_string(gid) + ")";
  }
  return "gid " + std::to_string(gid);
}

// What to say of a data folder that exists but that this user cannot write (`error` is the
// system's error number of the failed write): who can write it, or that nobody can here.
std::string UnwritableDataFolderText(const std::filesystem::path& dir, int error, bool readable) {
  const std::string what = readable ? "cannot be written" : "cannot be read or written";
  if (error == EROFS) {
    return "the data folder " + dir.string() + " " + what +
           ": it is on a read-only file system, so nobody can write it there; mount it "
           "writable or point LOCALAPPDATA (or XDG_DATA_HOME) at a writable folder";
  }
  std::string text = "the data folder " + dir.string() + " " + what + " by this user, " +
                     UserName(::geteuid());
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return text;
  const std::string owner = UserName(st.st_uid);
  if (st.st_uid == ::geteuid()) {
    text += ", who owns it but has taken its write permission away: chmod u+rwx " + dir.string();
    return text;
  }
  text += ": it belongs to " + owner;
  text += (st.st_mode & S_IWUSR) != 0 ? ", who can write it" : ", who can make it writable";
  if ((st.st_mode & S_IWGRP) != 0) text += ", as can the group " + GroupName(st.st_gid);
  text += "; start the program as " + owner + ", or have the folder given to this user (chown " +
          LoginName(::geteuid()) + " " + dir.string() + ")";
  return text;
}

bool IsFolder(const std::filesystem::path& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether this user can list the folder (it can then be read, if not written).
bool CanReadFolder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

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
  // A data folder that can be read but not written: nothing can record into it, so no second
  // start can disturb this one; the start goes on with recording off (the capture side finds
  // its queue database unwritable) and says why and who can change that.
  std::string read_only_data;
  if (data_dir.empty()) {
    data_problem = "no data folder: neither LOCALAPPDATA, XDG_DATA_HOME nor HOME names one; set one of them";
  } else if (!platform::EnsureDirectory(data_dir, &error)) {
    data_problem = "cannot create the data folder " + data_dir.string() + " (" + error +
                   "): make it a folder this user can write";
  } else {
    data_lock = InstanceLock::TryAcquire(data_dir);
    const int lock_error = data_lock.error_number();
    if (data_lock.state() == InstanceLock::State::kUnavailable &&
        (lock_error == EACCES || lock_error == EPERM || lock_error == EROFS) && IsFolder(data_dir)) {
      const bool readable = CanReadFolder(data_dir);
      if (readable) {
        read_only_data = UnwritableDataFolderText(data_dir, lock_error, true);
      } else {
        data_problem = UnwritableDataFolderText(data_dir, lock_error, false);
      }
    } else if (data_lock.state() == InstanceLock::State::kUnavailable) {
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
  if (!read_only_data.empty()) {
    Log(read_only_data + ". Starting with recording off: the overlays and the user interface run, "
        "nothing is recorded or uploaded until the folder can be written");
  } else if (data_unlocked) {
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
