/*
 * Drains the X connection's event queue, offering each event to the main window first and to the
 * tray icon if the window declines it.
 */
#include "shell/desktop.h"

#include <X11/Xlib.h>

namespace omb {

X11Desktop::X11Desktop(platform::x11::Connection& connection, MainWindow& window,
                       std::function<void()> on_tray_click)
    : connection_(connection), window_(window), tray_(connection, std::move(on_tray_click)) {}

bool X11Desktop::DispatchPending() {
  Display* d = connection_.display();
  if (d == nullptr || connection_.lost()) return false;
  while (!connection_.lost() && XPending(d) > 0) {
    XEvent event{};
    XNextEvent(d, &event);
    if (!window_.HandleEvent(event)) tray_.HandleEvent(event);
  }
  if (connection_.lost()) return false;
  // Requests the handlers queued would otherwise stay in Xlib's output buffer.
  XFlush(d);
  return true;
}

}  // namespace omb
