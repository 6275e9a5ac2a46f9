#pragma once
// The application's main window on X11: one top-level window, scaled by the desktop's Xft.dpi,
// created unmapped and shown when the user interface has drawn its first frame. Closing it
// (the window manager's close button, or the window destroyed from outside) calls on_closed.

#include <functional>
#include <string>
#include <string_view>

#include "platform/x11.h"

union _XEvent;

namespace omb {

// WM_CLASS class of the main window: how a second start finds the running one.
inline constexpr char kMainWindowClass[] = "FLUTTER_RUNNER_WIN32_WINDOW";
inline constexpr char kMainWindowInstance[] = "quorvalen";
inline constexpr char kMainWindowTitle[] = "Quorvalen";

// The "Xft.dpi" value of an X resource text (the root window's RESOURCE_MANAGER); 96 when it
// is missing, unreadable, not finite or not positive.
double XftDpiFromResources(std::string_view resources);

// Whether the user opted in to assistive technologies for the user interface: the variable
// QUORVALEN_ENABLE_FLUTTER_ACCESSIBILITY holds "1", "true", "yes" or "on" in any case (a value
// of 16 bytes or more counts as unset). Read at every call.
bool IsUiAccessibilityEnabled();
// The same rule for a given value (null: unset).
bool AccessibilityOptIn(const char* value);

struct WindowRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowRect&) const = default;
};
// A rectangle in 96-dpi units at `dpi`: each value times dpi / 96, truncated toward zero,
// kept within what the window system takes (sizes at least 1).
WindowRect ScaleToDpi(const WindowRect& rect, double dpi);

class MainWindow {
 public:
  explicit MainWindow(platform::x11::Connection& connection);
  ~MainWindow();  // destroys the window if it still exists
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Creates the window, unmapped, with `title` and `rect` in 96-dpi units. False when the
  // window cannot be created.
  bool Create(std::string_view title, const WindowRect& rect);

  unsigned long handle() const { return window_; }
  bool exists() const { return window_ != 0; }
  double dpi() const { return dpi_; }
  bool visible() const { return mapped_; }

  // Maps the window in its normal state; returns whether it was visible before.
  bool Show();
  // Withdraws the window (unmapped; the window manager forgets it until it is shown again).
  void Hide();
  // Shows the window, de-iconifies it, raises it and asks the window manager for the focus.
  void ShowAndActivate();
  // Destroys the window; on_closed is not called.
  void Destroy();

  void SetOnClosed(std::function<void()> on_closed) { on_closed_ = std::move(on_closed); }

  // Hands one event read from the connection; true when it was this window's.
  bool HandleEvent(const _XEvent& event);

 private:
  platform::x11::Connection& connection_;
  unsigned long window_ = 0;
  unsigned long wm_protocols_ = 0;
  unsigned long wm_delete_window_ = 0;
  double dpi_ = 96.0;
  bool mapped_ = false;
  std::function<void()> on_closed_;
};

// Asks the window manager to make `window` the active one (_NET_ACTIVE_WINDOW) and raises it;
// an iconified window (WM_STATE iconic) is mapped again first. A withdrawn (hidden) window
// stays hidden.
void BringToFront(platform::x11::Connection& connection, unsigned long window);

}  // namespace omb
