#pragma once
// The main window and the tray icon on one X connection, as the host object drives them, and
// the dispatch of that connection's events.

#include <functional>

#include "platform/x11.h"
#include "shell/host_tick.h"
#include "shell/main_window.h"
#include "shell/tray_icon.h"

namespace omb {

class X11Desktop final : public DesktopWindows {
 public:
  // `on_tray_click` runs for a left click on the tray icon.
  X11Desktop(platform::x11::Connection& connection, MainWindow& window, std::function<void()> on_tray_click);

  bool HasMainWindow() const override { return window_.exists(); }
  void ShowMainWindow() override { window_.ShowAndActivate(); }
  void HideMainWindow() override { window_.Hide(); }
  void AddTrayIcon() override { tray_.Add(); }
  void DeleteTrayIcon() override { tray_.Remove(); }

  // Handles every event already read or readable on the connection, then flushes. False once
  // the connection is lost.
  bool DispatchPending();

  TrayIcon& tray() { return tray_; }

 private:
  platform::x11::Connection& connection_;
  MainWindow& window_;
  TrayIcon tray_;
};

}  // namespace omb
