#pragma once
// The notification-area icon on X11 (the XEmbed system-tray protocol): a small window that
// the tray manager of the screen embeds. Its window is made the first time it is needed and
// kept for the life of the process. Without a tray manager the icon is simply absent.

#include <functional>

#include "platform/x11.h"

union _XEvent;

namespace omb {

inline constexpr char kTrayTip[] = "Quorvalen — conduciendo (clic para volver)";
inline constexpr char kTrayWindowClass[] = "QuorvalenTrayMessageWindow";

class TrayIcon {
 public:
  // `on_click` runs for a left-button release on the icon (a double click is two of them).
  TrayIcon(platform::x11::Connection& connection, std::function<void()> on_click);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Creates the icon's window once; false when it cannot be created.
  bool EnsureWindow();
  // Asks the screen's tray manager to embed the icon; nothing when there is no manager.
  void Add();
  // Takes the icon out of the tray (it stays created, unmapped, for a later Add).
  void Remove();

  unsigned long window() const { return window_; }
  // True between an Add that found a tray manager and the next Remove.
  bool docked() const { return docked_; }

  // Hands one event read from the connection; true when it was the icon's.
  bool HandleEvent(const _XEvent& event);

 private:
  void SetEmbedInfo(bool mapped);
  void Paint();

  platform::x11::Connection& connection_;
  std::function<void()> on_click_;
  unsigned long window_ = 0;
  bool docked_ = false;
};

}  // namespace omb
