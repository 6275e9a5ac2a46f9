// The quorvalen executable.

#include <string>
#include <vector>

#include "shell/event_loop.h"
#include "shell/host.h"
#include "shell/host_engines.h"
#include "shell/process_entry.h"
#include "shell/profiles.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the blocked signals and only the
  // loop's signalfd receives them.
  omb::BlockTerminationSignals();

  omb::ProcessOptions options;
  options.arguments = omb::CommandLineArguments(argc, argv);

  omb::HostHooks hooks;
  hooks.set_up = [](qv_overlays_pigeon::BinaryMessenger* messenger, omb::DesktopWindows* windows) {
    omb::SetUpOverlaysHost(messenger, windows, omb::RealHostEngines());
  };
  hooks.tick = [] { omb::HostTimerProc(); };
  hooks.restore_from_tray = [] {
    if (omb::OverlaysHostImpl* host = omb::CurrentOverlaysHost()) host->RestoreFromTray();
  };
  hooks.tear_down = [](qv_overlays_pigeon::BinaryMessenger* messenger) { omb::DestroyOverlaysHost(messenger); };
  hooks.data_folder = [] { return omb::GetDataFolder().string(); };
  return omb::RunProcess(options, hooks);
}
