#pragma once
// The host's 100 ms tick: moved overlays and sign-in changes reported to the user interface,
// and the main window hidden to the notification area while the player drives.

#include <functional>
#include <string>

#include "qv_overlays/src/qv_overlays.h"
#include "shell/channels/messages.h"

namespace omb {

// The main window and the notification-area icon, as the host object drives them.
class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;
  virtual bool HasMainWindow() const = 0;
  // Maps the main window, de-iconifies it, raises it and gives it the focus.
  virtual void ShowMainWindow() = 0;
  virtual void HideMainWindow() = 0;
  // Creates the icon's window the first time (it is kept afterwards), then shows the icon.
  virtual void AddTrayIcon() = 0;
  virtual void DeleteTrayIcon() = 0;
};

// What the tick reads of the overlay host and the capture engine.
class TickEngines {
 public:
  virtual ~TickEngines() = default;
  virtual bool HasOverlayHost() const = 0;
  virtual bool HasCaptureEngine() const = 0;
  // The next user move or resize, first in first out; false when there is none.
  virtual bool PollBoundsEvent(BoundsEvent* out) = 0;
  virtual qv_overlays_pigeon::AuthStatusMessage ReadAuthStatus() = 0;
  // The runtime snapshot's `connected` and `player_in_car` bytes, both non-zero.
  virtual bool ReadDriving() = 0;
};

// The two notifications to the user interface; their replies are not waited for.
class TickNotifier {
 public:
  virtual ~TickNotifier() = default;
  virtual void OnOverlayMoved(const qv_overlays_pigeon::OverlayBoundsMessage& bounds) = 0;
  virtual void OnAuthChanged(const qv_overlays_pigeon::AuthStatusMessage& status) = 0;
};

// The host object's fields the tick keeps between runs.
struct HostTickState {
  bool auth_signed_in = false;
  std::string auth_email;
  std::string auth_access_token;
  bool hide_app_while_driving = false;
  bool was_driving = false;
  bool hidden_to_tray = false;
};

// Stores a moved overlay's bounds into its profile entry; `kind` is 0..27.
using StoreBoundsFn = std::function<void(int kind, double x, double y, double width, double height)>;

// One tick. Without an overlay host or a notifier it does nothing; without a capture engine
// only moves are reported; hiding needs the main window too.
void RunHostTick(HostTickState& state, TickEngines& engines, TickNotifier* notifier,
                 DesktopWindows* windows, const StoreBoundsFn& store_bounds);

// When hidden to the tray: shows the main window again and removes the icon.
void RestoreFromTray(HostTickState& state, DesktopWindows* windows);

}  // namespace omb
