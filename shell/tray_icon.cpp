/*
 * Shows a small drawn icon in the system tray and reports clicks on it. Add creates the window
 * when needed, marks it as wanting to be mapped and sends a dock request to the owner of the tray
 * selection. The caller feeds X events to HandleEvent, which repaints or runs the callback. Remove
 * takes the window back to the root, so the same window can be docked again.
 */
#include "shell/tray_icon.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <string>

namespace omb {

namespace x11 = platform::x11;

namespace {

constexpr long kSystemTrayRequestDock = 0;
constexpr unsigned long kXembedMapped = 1;
// Only the starting size; Paint measures the window again, as the tray may resize it.
constexpr int kIconSize = 22;

Atom AtomOf(Display* d, const char* name) { return XInternAtom(d, name, False); }

}  // namespace

// The connection is kept by reference and must outlive the icon, whose destructor still uses it.
TrayIcon::TrayIcon(x11::Connection& connection, std::function<void()> on_click)
    : connection_(connection), on_click_(std::move(on_click)) {}

TrayIcon::~TrayIcon() {
  if (window_ != 0 && connection_.display() != nullptr) {
    x11::ErrorTrap trap(connection_);
    XDestroyWindow(connection_.display(), window_);
    trap.Sync();
  }
}

bool TrayIcon::EnsureWindow() {
  if (window_ != 0) return true;
  Display* d = connection_.display();
  if (d == nullptr || connection_.lost()) return false;
  x11::ErrorTrap trap(connection_);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = 0x1b1d22;
  attrs.event_mask = ButtonPressMask | ButtonReleaseMask | ExposureMask | StructureNotifyMask;
  Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, kIconSize, kIconSize, 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attrs);
  // XCreateWindow returns an id before the server has answered, so a refusal shows up only as an
  // error after the Sync.
  if (w == 0 || trap.Sync() != 0) {
    if (w != 0) XDestroyWindow(d, w);
    return false;
  }
  // Must be set before SetEmbedInfo, which writes its property to window_.
  window_ = w;
  XStoreName(d, w, kTrayTip);
  // The tip has a character outside Latin-1, so it is also stored as UTF-8 under the name that
  // modern desktops read.
  XChangeProperty(d, w, AtomOf(d, "_NET_WM_NAME"), AtomOf(d, "UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(kTrayTip), static_cast<int>(std::strlen(kTrayTip)));
  XClassHint class_hint{};
  class_hint.res_name = const_cast<char*>("quorvalen");
  class_hint.res_class = const_cast<char*>(kTrayWindowClass);
  XSetClassHint(d, w, &class_hint);
  SetEmbedInfo(false);
  XFlush(d);
  return true;
}

void TrayIcon::SetEmbedInfo(bool mapped) {
  Display* d = connection_.display();
  // The protocol version, then the flags. Format 32 properties are passed to Xlib as longs,
  // whatever the size of long.
  const long info[2] = {0, mapped ? static_cast<long>(kXembedMapped) : 0};
  const Atom a = AtomOf(d, "_XEMBED_INFO");
  XChangeProperty(d, window_, a, a, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(info), 2);
}

void TrayIcon::Add() {
  if (!EnsureWindow()) return;
  Display* d = connection_.display();
  // Each screen has its own tray selection; screen 0 gives "_NET_SYSTEM_TRAY_S0".
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d));
  x11::ErrorTrap trap(connection_);
  const Window manager = XGetSelectionOwner(d, AtomOf(d, selection.c_str()));
  if (manager == 0) return;  // no tray on this screen: no icon
  // Set before the request, because the embedder reads this flag to decide whether to map the
  // icon; Add never maps it itself.
  SetEmbedInfo(true);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = manager;
  ev.xclient.message_type = AtomOf(d, "_NET_SYSTEM_TRAY_OPCODE");
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = kSystemTrayRequestDock;
  ev.xclient.data.l[2] = static_cast<long>(window_);
  XSendEvent(d, manager, False, NoEventMask, &ev);
  // True means the request went out without an X error, not that the tray has finished embedding
  // the window. A manager that vanishes after the lookup ends up here as false.
  docked_ = trap.Sync() == 0;
}

void TrayIcon::Remove() {
  if (window_ == 0) return;
  Display* d = connection_.display();
  x11::ErrorTrap trap(connection_);
  // The embedder drops the icon when it is unmapped and leaves its socket window.
  SetEmbedInfo(false);
  XUnmapWindow(d, window_);
  // Back under the root, the window no longer depends on the tray's socket window, whose
  // destruction would take its children with it.
  XReparentWindow(d, window_, DefaultRootWindow(d), 0, 0);
  trap.Sync();
  docked_ = false;
}

void TrayIcon::Paint() {
  Display* d = connection_.display();
  XWindowAttributes wa{};
  if (XGetWindowAttributes(d, window_, &wa) == 0) return;
  const int size = wa.width < wa.height ? wa.width : wa.height;
  if (size <= 2) return;
  GC gc = XCreateGC(d, window_, 0, nullptr);
  XColor accent{};
  // X colours have 16 bits a channel; multiplying by 257 repeats the byte, so 0x33 becomes 0x3333.
  accent.red = 0x33 * 257;
  accent.green = 0xC4 * 257;
  accent.blue = 0x81 * 257;
  accent.flags = DoRed | DoGreen | DoBlue;
  if (XAllocColor(d, wa.colormap, &accent) == 0) accent.pixel = WhitePixel(d, DefaultScreen(d));
  XSetForeground(d, gc, accent.pixel);
  const int margin = size / 8;
  const int ring = size - 2 * margin;
  XSetLineAttributes(d, gc, static_cast<unsigned>(size / 7 + 1), LineSolid, CapRound, JoinRound);
  // Xlib measures angles in 1/64 degree, so 360 * 64 is the full circle.
  XDrawArc(d, window_, gc, (wa.width - ring) / 2, (wa.height - ring) / 2, static_cast<unsigned>(ring),
           static_cast<unsigned>(ring), 0, 360 * 64);
  // The tail of the Q.
  XDrawLine(d, window_, gc, wa.width / 2 + ring / 5, wa.height / 2 + ring / 5, wa.width / 2 + ring * 2 / 5,
            wa.height / 2 + ring * 2 / 5);
  XFreeGC(d, gc);
}

bool TrayIcon::HandleEvent(const XEvent& event) {
  if (window_ == 0 || event.xany.window != window_) return false;
  switch (event.type) {
    case Expose:
      // The count tells how many Expose events still follow, so a series is painted once, at its
      // last event.
      if (event.xexpose.count == 0) {
        x11::ErrorTrap trap(connection_);
        Paint();
        trap.Sync();
      }
      break;
    case ButtonRelease:
      if (event.xbutton.button == Button1 && on_click_) on_click_();
      break;
    default:
      break;
  }
  return true;
}

}  // namespace omb
