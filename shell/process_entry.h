#pragma once
// The program's start and run: one running instance (a second start hands over to the first
// and exits), the main window, the user-interface socket, the host object, and the one poll
// loop that dispatches all of them on this thread until the window is closed or a stop signal
// (SIGTERM; SIGINT and SIGHUP unless the process started with them ignored) arrives.

#include <functional>
#include <string>
#include <vector>

#include "shell/channels/binary_messenger.h"
#include "shell/host_tick.h"

namespace omb {

// The executable's file name a second start looks for.
inline constexpr char kExecutableName[] = "quorvalen";

// How the run reaches the host object (bound to the real one by main; tests give fakes).
struct HostHooks {
  // Builds the host behind the request channels of `messenger`, driving `windows`.
  std::function<void(qv_overlays_pigeon::BinaryMessenger* messenger, DesktopWindows* windows)> set_up;
  // The 100 ms tick.
  std::function<void()> tick;
  // A left click on the tray icon.
  std::function<void()> restore_from_tray;
  // After the loop: unregisters the channels and destroys the host (its engines stop).
  std::function<void(qv_overlays_pigeon::BinaryMessenger* messenger)> tear_down;
  // The data folder named in the user interface's hello.
  std::function<std::string()> data_folder;
};

struct ProcessOptions {
  // The process's arguments without the program name.
  std::vector<std::string> arguments;
  std::string executable_name = kExecutableName;
  // Attempts to find the running instance's window, with a pause after each failure.
  int find_attempts = 10;
  std::function<void()> find_pause;  // default: 100 ms
};

// The user interface's entry-point arguments: every argument after the program name, in order;
// one that is not valid UTF-8 becomes an empty string in its place.
std::vector<std::string> CommandLineArguments(int argc, const char* const* argv);

// Blocks the stop signals first (call it before any thread starts, as main does through
// BlockTerminationSignals). Returns the exit code: 0 after a normal run or a hand-over, 1 when
// the main window cannot be created (no display) or the display is lost.
int RunProcess(const ProcessOptions& options, const HostHooks& hooks);

}  // namespace omb
