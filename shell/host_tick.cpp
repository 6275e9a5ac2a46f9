/*
 * Runs one pass of the host's periodic work, in a fixed order: drain the queued overlay moves,
 * report a changed sign-in, then hide or restore the main window. HostTickState carries the last
 * seen values from one pass to the next, so sign-in and driving are acted on when they change, not
 * on every pass.
 */
#include "shell/host_tick.h"

namespace omb {

namespace {
constexpr int kOverlayKinds = 28;
}

// The flag makes a second call a no-op, and it is cleared even when there are no windows to
// restore.
void RestoreFromTray(HostTickState& state, DesktopWindows* windows) {
  if (!state.hidden_to_tray) return;
  state.hidden_to_tray = false;
  if (windows != nullptr) {
    if (windows->HasMainWindow()) windows->ShowMainWindow();
    windows->DeleteTrayIcon();
  }
}

void RunHostTick(HostTickState& state, TickEngines& engines, TickNotifier* notifier,
                 DesktopWindows* windows, const StoreBoundsFn& store_bounds) {
  if (!engines.HasOverlayHost() || notifier == nullptr) return;

  BoundsEvent event{};
  while (engines.PollBoundsEvent(&event)) {
    // The overlay host reports only kinds 0..27; anything else is not stored or reported.
    if (event.kind < 0 || event.kind >= kOverlayKinds) continue;
    const double x = event.x, y = event.y, w = event.width, h = event.height;
    // Stored before the notification, so a listener that reads the layout back already finds the
    // new bounds.
    if (store_bounds) store_bounds(event.kind, x, y, w, h);
    notifier->OnOverlayMoved(qv_overlays_pigeon::OverlayBoundsMessage(
        static_cast<qv_overlays_pigeon::OverlayKind>(event.kind), x, y, w, h));
  }

  if (!engines.HasCaptureEngine()) return;

  qv_overlays_pigeon::AuthStatusMessage status = engines.ReadAuthStatus();
  // The state starts signed out with empty strings, so a first status equal to that reports
  // nothing. A renewed access token alone counts as a change.
  if (status.signed_in() != state.auth_signed_in || status.email() != state.auth_email ||
      status.access_token() != state.auth_access_token) {
    state.auth_signed_in = status.signed_in();
    state.auth_email = status.email();
    state.auth_access_token = status.access_token();
    notifier->OnAuthChanged(status);
  }

  if (windows == nullptr || !windows->HasMainWindow()) return;
  const bool driving = engines.ReadDriving();
  // Hides only on the step from not driving to driving. If the option is turned on in mid-drive,
  // or the user restores the window while driving, was_driving is already true and the window
  // stays until the next drive starts.
  if (state.hide_app_while_driving && driving && !state.was_driving && !state.hidden_to_tray) {
    windows->AddTrayIcon();
    windows->HideMainWindow();
    state.hidden_to_tray = true;
  } else if (state.was_driving && !driving && state.hidden_to_tray) {
    RestoreFromTray(state, windows);
  }
  // Updated last, because both branches above compare against the previous pass.
  state.was_driving = driving;
}

}  // namespace omb
