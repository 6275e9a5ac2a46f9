/*
 * Creates and drives one top-level X11 window and turns its close events into a single callback.
 * Create reads the desktop's DPI, scales the requested rectangle, and sets the properties that
 * window managers read; Show, Hide and ShowAndActivate then change its visibility. HandleEvent has
 * to be fed the connection's events for closing to be noticed. A window_ of 0 means there is no
 * window, and the methods check it before they touch the server.
 */
#include "shell/main_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/text.h"

namespace omb {

namespace x11 = platform::x11;

// The first Xft.dpi line decides: "Xft.dpi: 144" gives 144, while an unusable value there gives 96
// without looking at later lines.
double XftDpiFromResources(std::string_view resources) {
  constexpr double kDefault = 96.0;
  std::size_t pos = 0;
  while (pos < resources.size()) {
    std::size_t end = resources.find('\n', pos);
    if (end == std::string_view::npos) end = resources.size();
    std::string_view line = resources.substr(pos, end - pos);
    // For a last line without a line feed this lands one past the end, which simply ends the loop.
    pos = end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (platform::TrimAscii(line.substr(0, colon)) != "Xft.dpi") continue;
    const auto value = platform::ParseDouble(platform::TrimAscii(line.substr(colon + 1)));
    if (!value || !std::isfinite(*value) || *value <= 0.0) return kDefault;
    return *value;
  }
  return kDefault;
}

bool AccessibilityOptIn(const char* value) {
  if (value == nullptr) return false;
  // Reads at most 16 bytes, so a length of 16 stands for "16 or more" and is refused below.
  const std::string_view v(value, ::strnlen(value, 16));
  if (v.size() >= 16) return false;
  for (std::string_view yes : {"1", "true", "yes", "on"}) {
    if (platform::EqualsIgnoreAsciiCase(v, yes)) return true;
  }
  return false;
}

bool IsUiAccessibilityEnabled() { return AccessibilityOptIn(std::getenv("QUORVALEN_ENABLE_FLUTTER_ACCESSIBILITY")); }

namespace {

// Limits the value before the cast, since converting an out-of-range double to int is undefined. A
// non-finite value becomes 0 if the range spans zero, otherwise the lower limit.
int TruncateTo(double v, int lo, int hi) {
  if (!std::isfinite(v)) return lo < 0 && hi > 0 ? 0 : lo;
  v = std::trunc(v);
  if (v < lo) return lo;
  if (v > hi) return hi;
  return static_cast<int>(v);
}

Atom AtomOf(Display* d, const char* name) { return XInternAtom(d, name, False); }

// The length is passed explicitly, so the value needs no terminating null.
void SetUtf8Property(Display* d, Window w, const char* name, std::string_view value) {
  XChangeProperty(d, w, AtomOf(d, name), AtomOf(d, "UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
}

}  // namespace

WindowRect ScaleToDpi(const WindowRect& rect, double dpi) {
  const double scale = dpi / 96.0;
  return WindowRect{TruncateTo(rect.x * scale, -32768, 32767), TruncateTo(rect.y * scale, -32768, 32767),
                    TruncateTo(rect.width * scale, 1, 32767), TruncateTo(rect.height * scale, 1, 32767)};
}

MainWindow::MainWindow(x11::Connection& connection) : connection_(connection) {}

MainWindow::~MainWindow() { Destroy(); }

// Replaces an existing window without calling on_closed_. On failure window_ stays 0, so the other
// methods do nothing.
bool MainWindow::Create(std::string_view title, const WindowRect& rect) {
  Destroy();
  Display* d = connection_.display();
  if (d == nullptr || connection_.lost()) return false;
  const char* resources = XResourceManagerString(d);
  dpi_ = XftDpiFromResources(resources ? std::string_view(resources) : std::string_view());
  const WindowRect r = ScaleToDpi(rect, dpi_);

  const int screen = DefaultScreen(d);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = 0x1b1d22;  // dark grey until the user interface draws
  attrs.event_mask = StructureNotifyMask | ExposureMask | FocusChangeMask | PropertyChangeMask;
  // XCreateWindow returns an id before the server has answered, so a refusal shows up only after
  // the sync below.
  x11::ErrorTrap trap(connection_);
  Window w = XCreateWindow(d, RootWindow(d, screen), r.x, r.y, static_cast<unsigned>(r.width),
                           static_cast<unsigned>(r.height), 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWBackPixel | CWEventMask, &attrs);
  if (w == 0 || trap.Sync() != 0) {
    if (w != 0) XDestroyWindow(d, w);
    return false;
  }
  window_ = w;

  // XStoreName needs a null-terminated string, which a string_view does not promise.
  std::string title_text(title);
  XStoreName(d, w, title_text.c_str());
  SetUtf8Property(d, w, "_NET_WM_NAME", title);
  XClassHint class_hint{};
  class_hint.res_name = const_cast<char*>(kMainWindowInstance);
  class_hint.res_class = const_cast<char*>(kMainWindowClass);
  XSetClassHint(d, w, &class_hint);
  XSizeHints size_hints{};
  // USPosition marks the position as chosen by the user, which window managers tend to respect
  // more than a program's own choice.
  size_hints.flags = PPosition | PSize | USPosition;
  size_hints.x = r.x;
  size_hints.y = r.y;
  size_hints.width = r.width;
  size_hints.height = r.height;
  XSetWMNormalHints(d, w, &size_hints);
  XWMHints wm_hints{};
  wm_hints.flags = InputHint | StateHint;
  wm_hints.input = True;
  wm_hints.initial_state = NormalState;
  XSetWMHints(d, w, &wm_hints);
  // Xlib takes 32-bit property data as an array of long, even where long has 64 bits, so the pid
  // must be widened first.
  const long pid = static_cast<long>(::getpid());
  XChangeProperty(d, w, AtomOf(d, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  // Announcing WM_DELETE_WINDOW makes the window manager send a message on close, handled in
  // HandleEvent, instead of cutting the client's connection.
  wm_protocols_ = AtomOf(d, "WM_PROTOCOLS");
  wm_delete_window_ = AtomOf(d, "WM_DELETE_WINDOW");
  Atom protocols[] = {wm_delete_window_};
  XSetWMProtocols(d, w, protocols, 1);
  XFlush(d);
  mapped_ = false;
  return true;
}

bool MainWindow::Show() {
  if (window_ == 0) return false;
  const bool was = mapped_;
  XMapWindow(connection_.display(), window_);
  XFlush(connection_.display());
  // Set without waiting for MapNotify, so visible() is true as soon as the request is sent.
  mapped_ = true;
  return was;
}

void MainWindow::Hide() {
  if (window_ == 0) return;
  Display* d = connection_.display();
  // Besides unmapping, this sends the root window a synthetic UnmapNotify, so the window manager
  // also lets go of a window that is already iconified.
  XWithdrawWindow(d, window_, DefaultScreen(d));
  XFlush(d);
  mapped_ = false;
}

void MainWindow::ShowAndActivate() {
  if (window_ == 0) return;
  Show();
  BringToFront(connection_, window_);
}

void MainWindow::Destroy() {
  if (window_ == 0) return;
  x11::ErrorTrap trap(connection_);  // it may already be gone
  XDestroyWindow(connection_.display(), window_);
  trap.Sync();
  // With the id cleared, the DestroyNotify that follows no longer matches in HandleEvent, so
  // on_closed_ does not run for our own destruction.
  window_ = 0;
  mapped_ = false;
}

bool MainWindow::HandleEvent(const XEvent& event) {
  if (window_ == 0 || event.xany.window != window_) return false;
  switch (event.type) {
    case ClientMessage:
      if (event.xclient.message_type == wm_protocols_ && event.xclient.format == 32 &&
          static_cast<unsigned long>(event.xclient.data.l[0]) == wm_delete_window_) {
        // Destroyed before the callback, which therefore already sees exists() as false; the later
        // DestroyNotify is ignored, so closing is reported once.
        Destroy();
        if (on_closed_) on_closed_();
      }
      break;
    case DestroyNotify:
      if (event.xdestroywindow.window == window_) {
        // The window was destroyed from elsewhere and its id is no longer valid, so it is only
        // forgotten here.
        window_ = 0;
        mapped_ = false;
        if (on_closed_) on_closed_();
      }
      break;
    case MapNotify:
      mapped_ = true;
      break;
    case UnmapNotify:
      // Iconified by the window manager or hidden by us; Show maps it again either way.
      break;
    default:
      break;
  }
  return true;
}

void BringToFront(x11::Connection& connection, unsigned long window) {
  Display* d = connection.display();
  if (d == nullptr || window == 0) return;
  x11::ErrorTrap trap(connection);  // the window may go away meanwhile
  const Atom wm_state = AtomOf(d, "WM_STATE");
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool iconic = false;
  // A missing property also returns Success, but with no items, hence the checks on format and
  // count before the data is read.
  if (XGetWindowProperty(d, window, wm_state, 0, 2, False, wm_state, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && format == 32 && count >= 1) {
    // Items of format 32 arrive as longs; the first one holds the state.
    iconic = reinterpret_cast<long*>(data)[0] == IconicState;
  }
  if (data != nullptr) XFree(data);
  // Only an iconified window is mapped, since mapping a withdrawn one would make it appear.
  if (iconic) XMapWindow(d, window);
  XRaiseWindow(d, window);

  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = AtomOf(d, "_NET_ACTIVE_WINDOW");
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 1;  // a normal application
  ev.xclient.data.l[1] = CurrentTime;
  // The request goes to the root window with the substructure masks, where the window manager
  // listens; it may still decline to move the focus.
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  // Collects errors from the requests above while the trap is still in place.
  trap.Sync();
}

}  // namespace omb
