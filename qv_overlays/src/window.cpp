/*
 * Keeps one overlay kind's window on an X connection of its own, plus the free geometry functions
 * that decide where that window may be. Bounds pass through clamp_geometry and fit_to_screen
 * before they reach the server. The frame loop calls wait_and_dispatch, which sleeps on the
 * connection and the frame signals, then empties Xlib's queue through dispatch_queued into handle,
 * where a press, motion and release become a drag. geometry_ is the one record of the rectangle
 * that place, rect and the drag share. The renderer handed out points back into the window, so it
 * has to be destroyed before the window is.
 */
#include "qv_overlays/src/window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>

#include "platform/numeric.h"
#include "platform/x11.h"
#include "qv_overlays/src/renderer.h"

namespace qv::window {
namespace {

struct KindWindow {
  std::string_view title;
  MinSize min;
};

// Indexed by the enumerator's value, so the rows must stand in the order of OverlayKind. A row too
// many does not compile, but a row too few does: the last kinds would then get an empty title and
// a 1 x 1 minimum.
constexpr std::array<KindWindow, kOverlayKindCount> kKindWindows = {{
    {"Quorvalen - Fuel Overlay", {260, 196}},
    {"Quorvalen - Relative Overlay", {375, 110}},
    {"Quorvalen - Standings Overlay", {401, 175}},
    {"Quorvalen - Delta Overlay", {270, 110}},
    {"Quorvalen - Input Telemetry Overlay", {260, 110}},
    {"Quorvalen - Session Timer Overlay", {260, 110}},
    {"Quorvalen - Radar Overlay", {260, 110}},
    {"Quorvalen - Weather Overlay", {260, 147}},
    {"Quorvalen - Wind Overlay", {260, 110}},
    {"Quorvalen - Tachometer Overlay", {375, 110}},
    {"Quorvalen - Flag Overlay", {260, 110}},
    {"Quorvalen - Lap Timer Overlay", {260, 110}},
    {"Quorvalen - Info Bar Overlay", {600, 110}},
    {"Quorvalen - Sector Delta Overlay", {260, 110}},
    {"Quorvalen - Flat Track Map Overlay", {600, 110}},
    {"Quorvalen - Blind Spot Overlay", {600, 147}},
    {"Quorvalen - Faster Cars Behind Overlay", {307, 110}},
    {"Quorvalen - Slow Car Ahead Overlay", {337, 110}},
    {"Quorvalen - Rejoin Overlay", {260, 110}},
    {"Quorvalen - Pitlane Helper Overlay", {260, 110}},
    {"Quorvalen - Battle Overlay", {345, 110}},
    {"Quorvalen - Telemetry Inspector Overlay", {260, 110}},
    {"Quorvalen - Garage Cover Overlay", {450, 189}},
    {"Quorvalen - Track Map Overlay", {315, 126}},
    {"Quorvalen - Corner Name Overlay", {270, 110}},
    {"Quorvalen - Twitch Chat Overlay", {300, 175}},
    {"Quorvalen - Heart Rate Overlay", {260, 110}},
    {"Quorvalen - Corner Coach Overlay", {260, 110}},
}};

constexpr int kBorder = 8;
constexpr std::chrono::milliseconds kNoTimeoutForWait = host::kNoTimeout;
constexpr int kMinPos = std::numeric_limits<std::int16_t>::min();
constexpr int kMaxPos = std::numeric_limits<std::int16_t>::max();
constexpr int kMaxSize = 32767;

// Atomic because overlay threads read it while another thread may set it. create_renderer reads it
// each time, so a change reaches the next renderer made and leaves an existing one as it is.
std::atomic<bool> g_shared_memory{true};

int clamp_pos(long long v) { return static_cast<int>(std::clamp<long long>(v, kMinPos, kMaxPos)); }
// The lower bound is 1 because the X server refuses a window of zero width or height.
int clamp_size(long long v) { return static_cast<int>(std::clamp<long long>(v, 1, kMaxSize)); }

}  // namespace

// A value outside the enumeration gets an empty title rather than a read past the table; min_size
// answers 1 x 1 in the same case.
std::string_view title(OverlayKind kind) {
  const auto k = static_cast<std::size_t>(kind);
  return k < kOverlayKindCount ? kKindWindows[k].title : std::string_view();
}

MinSize min_size(OverlayKind kind) {
  const auto k = static_cast<std::size_t>(kind);
  return k < kOverlayKindCount ? kKindWindows[k].min : MinSize{};
}

// The saturating step comes first because converting a float beyond int's range is undefined in
// C++. An x of 40000.7 becomes 40000 and then 32767; a width of 0.4 becomes 0 and then 1.
Geometry clamp_geometry(float x, float y, float width, float height) {
  return {clamp_pos(platform::saturating_cast<std::int32_t>(x)), clamp_pos(platform::saturating_cast<std::int32_t>(y)),
          clamp_size(platform::saturating_cast<std::int32_t>(width)),
          clamp_size(platform::saturating_cast<std::int32_t>(height))};
}

// Sizes are cut first because the far edges are computed from them. On a 1920 x 1080 screen at the
// origin, a window 300 wide at x = 2500 comes back at 1920 - 300 = 1620.
Geometry fit_to_screen(const Geometry& window, const Geometry& screen) {
  Geometry g = window;
  g.width = std::clamp(g.width, 1, std::max(screen.width, 1));
  g.height = std::clamp(g.height, 1, std::max(screen.height, 1));
  const long long left = g.x, right = left + g.width, top = g.y, bottom = top + g.height;
  const long long screen_right = static_cast<long long>(screen.x) + screen.width;
  const long long screen_bottom = static_cast<long long>(screen.y) + screen.height;
  // Right and bottom edges are exclusive, so a window that merely touches the screen counts as off
  // it: x = 1920 on a 1920-wide screen is moved, x = 1919 still shows a column and stays.
  const bool off = right <= screen.x || left >= screen_right || bottom <= screen.y || top >= screen_bottom;
  if (!off) return g;
  if (right <= screen.x) g.x = screen.x;
  if (left >= screen_right) g.x = clamp_pos(screen_right - g.width);
  if (bottom <= screen.y) g.y = screen.y;
  if (top >= screen_bottom) g.y = clamp_pos(screen_bottom - g.height);
  return g;
}

// Each axis is sorted into three bands and the pair picks the zone. For a window at x = 100 and
// 260 wide, 107 is the left band, 108 to 351 the middle and 352 onwards the right. Points outside
// fall into the outer bands, and in a window under 16 pixels wide or high the left or top band
// wins where two overlap.
Zone hit_test(const Geometry& w, int x, int y) {
  const long long left = w.x, top = w.y, right = static_cast<long long>(w.x) + w.width,
                  bottom = static_cast<long long>(w.y) + w.height;
  const int col = x < left + kBorder ? 0 : (x < right - kBorder ? 1 : 2);
  const int row = y < top + kBorder ? 0 : (y < bottom - kBorder ? 1 : 2);
  static constexpr Zone kTable[3][3] = {
      {Zone::TopLeft, Zone::Top, Zone::TopRight},
      {Zone::Left, Zone::Move, Zone::Right},
      {Zone::BottomLeft, Zone::Bottom, Zone::BottomRight},
  };
  return kTable[row][col];
}

// Works on edges in 64 bits, so adding the offsets cannot overflow. With x = 100, width 300, a
// minimum of 260 and the left edge pulled by 80, the edge stops at 400 - 260 = 140 instead of 180,
// and the right edge stays at 400.
Geometry drag(const Geometry& start, Zone zone, int dx, int dy, MinSize min) {
  long long left = start.x, top = start.y;
  long long right = left + start.width, bottom = top + start.height;
  const long long min_w = std::max(min.width, 1), min_h = std::max(min.height, 1);
  const bool moves_left = zone == Zone::Left || zone == Zone::TopLeft || zone == Zone::BottomLeft;
  const bool moves_right = zone == Zone::Right || zone == Zone::TopRight || zone == Zone::BottomRight;
  const bool moves_top = zone == Zone::Top || zone == Zone::TopLeft || zone == Zone::TopRight;
  const bool moves_bottom = zone == Zone::Bottom || zone == Zone::BottomLeft || zone == Zone::BottomRight;
  if (zone == Zone::Move) {
    left += dx;
    right += dx;
    top += dy;
    bottom += dy;
  } else {
    // A window may start below its minimum, as place does not enforce one. The first resize then
    // widens it even with no movement: 200 wide at x = 100 with a minimum of 260 gives left =
    // min(100, 40) = 40.
    if (moves_left) left = std::min<long long>(left + dx, right - min_w);
    if (moves_right) right = std::max<long long>(right + dx, left + min_w);
    if (moves_top) top = std::min<long long>(top + dy, bottom - min_h);
    if (moves_bottom) bottom = std::max<long long>(bottom + dy, top + min_h);
  }
  return {clamp_pos(left), clamp_pos(top), clamp_size(right - left), clamp_size(bottom - top)};
}

void set_shared_memory_enabled(bool enabled) { g_shared_memory.store(enabled); }

namespace {

// Its state is plain and unlocked, so calls have to come from one thread. A drag starts only while
// the window is shown and takes clicks, and hiding it or making it click-through ends the drag, so
// moving_ is not left set in either state.
class X11Window final : public host::OverlayWindow {
 public:
  static std::unique_ptr<X11Window> create(OverlayKind kind, const host::WindowRect& bounds);
  ~X11Window() override;

  bool wait_and_dispatch(platform::AutoResetEvent* frame_event, const platform::BroadcastEvent* frames,
                         std::chrono::milliseconds timeout) override;
  void set_shown(bool shown) override;
  void set_click_through(bool click_through) override;
  host::MoveFlags take_move_flags() override;
  std::optional<host::WindowRect> rect() override;
  void place(const host::WindowRect& bounds) override;
  std::unique_ptr<host::OverlayRenderer> create_renderer(std::uint32_t width, std::uint32_t height,
                                                        std::string& error) override;

 private:
  // Hands the renderer's exposure duty back when the renderer goes.
  class Presenter;

  X11Window(std::unique_ptr<platform::x11::Connection> connection, OverlayKind kind)
      : connection_(std::move(connection)), kind_(kind), min_(min_size(kind)) {}
  // Without an event waiter (none could be made): polls the connection and the frame event.
  bool wait_and_dispatch_polling(platform::AutoResetEvent* frame_event, std::chrono::milliseconds timeout);
  // Handles the events queued; false when the connection is lost.
  bool dispatch_queued();
  void handle(XEvent& event);
  void end_drag();
  void apply_input_shape();

  std::unique_ptr<platform::x11::Connection> connection_;  // first in, last out
  OverlayKind kind_;
  MinSize min_;
  Window window_ = 0;
  Colormap colormap_ = 0;
  Visual* visual_ = nullptr;
  // In root coordinates. Whatever changes it after creation also sends the matching
  // XMoveResizeWindow; a change without that request would make rect and hit_test disagree with
  // the screen.
  Geometry geometry_;
  bool shown_ = false;
  bool click_through_ = true;
  bool has_xfixes_ = false;
  bool moving_ = false;
  // Stays set until take_move_flags reads it, so a drag that ends between two calls is still
  // reported.
  bool move_ended_ = false;
  Zone zone_ = Zone::Move;
  Geometry screen_;  // the screen the window is on
  int press_x_ = 0, press_y_ = 0;
  Geometry press_geometry_;
  renderer::X11Renderer* presenter_ = nullptr;  // the renderer in use, not owned
  // What the thread waits on: the connection (while watched), the frame event and the frame
  // broadcast.
  platform::EventWaiter waiter_;
  bool watching_connection_ = false;
  platform::AutoResetEvent* watched_event_ = nullptr;
};

// Registers its renderer as presenter_ so that an exposure can reach it, and clears the pointer
// before the renderer is freed. Only one may exist per window at a time: the destructor clears
// presenter_ even if a newer one has set it since.
class X11Window::Presenter final : public host::OverlayRenderer {
 public:
  Presenter(X11Window& window, std::unique_ptr<renderer::X11Renderer> r) : window_(window), r_(std::move(r)) {
    window_.presenter_ = r_.get();
  }
  ~Presenter() override { window_.presenter_ = nullptr; }
  std::uint32_t width() const override { return r_->width(); }
  std::uint32_t height() const override { return r_->height(); }
  bool resize(std::uint32_t w, std::uint32_t h) override { return r_->resize(w, h); }
  void wait_for_frame() override { r_->wait_for_frame(); }
  bool draw(const draw2d::RecordingCanvas& frame, const draw2d::RecordingCanvas* shown) override {
    return r_->draw(frame, shown);
  }
  bool end_frame(std::string& error) override { return r_->end_frame(error); }

 private:
  X11Window& window_;
  std::unique_ptr<renderer::X11Renderer> r_;
};

std::unique_ptr<X11Window> X11Window::create(OverlayKind kind, const host::WindowRect& bounds) {
  auto connection = platform::x11::Connection::Open();
  if (!connection) return nullptr;
  Display* d = connection->display();
  const int screen = DefaultScreen(d);
  XVisualInfo info;
  if (!XMatchVisualInfo(d, screen, 32, TrueColor, &info)) return nullptr;

  // The constructor is private, so make_unique cannot be used. From here the window owns the
  // connection, while d remains valid as a plain pointer to its display.
  std::unique_ptr<X11Window> w(new X11Window(std::move(connection), kind));
  w->visual_ = info.visual;
  w->screen_ = Geometry{0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen)};
  w->geometry_ = fit_to_screen(clamp_geometry(bounds.x, bounds.y, bounds.width, bounds.height), w->screen_);
  // X reports errors long after the request that caused them. The trap collects those of the
  // requests below, and its Sync at the end waits for the server's verdict before the window is
  // handed out.
  platform::x11::ErrorTrap trap(*w->connection_);
  const Window root = RootWindow(d, screen);
  // A window whose visual differs from its parent's needs a colormap of its own and an explicit
  // border pixel; inheriting them from the root would fail with BadMatch.
  w->colormap_ = XCreateColormap(d, root, info.visual, AllocNone);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;  // no frame, no focus, placed only by us
  attrs.colormap = w->colormap_;
  attrs.border_pixel = 0;
  attrs.background_pixel = 0;  // transparent until the first frame is put
  // Button1MotionMask reports movement only while the left button is held, so a pointer merely
  // crossing the window does not wake the thread.
  attrs.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | Button1MotionMask;
  const Geometry& g = w->geometry_;
  w->window_ = XCreateWindow(d, root, g.x, g.y, static_cast<unsigned>(g.width), static_cast<unsigned>(g.height), 0,
                             32, InputOutput, info.visual,
                             CWOverrideRedirect | CWColormap | CWBorderPixel | CWBackPixel | CWEventMask, &attrs);

  const std::string name(title(kind));
  XClassHint hint;
  // XClassHint wants writable char pointers, hence the copy, which has to live until XSetClassHint
  // has run.
  std::string cls(kWindowClass);
  hint.res_name = cls.data();
  hint.res_class = cls.data();
  XSetClassHint(d, w->window_, &hint);
  XStoreName(d, w->window_, name.c_str());
  XChangeProperty(d, w->window_, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
  XWMHints wm_hints{};
  wm_hints.flags = InputHint;
  wm_hints.input = False;  // never focused
  XSetWMHints(d, w->window_, &wm_hints);
  XSizeHints size_hints{};
  size_hints.flags = PMinSize;
  size_hints.min_width = w->min_.width;
  size_hints.min_height = w->min_.height;
  XSetWMNormalHints(d, w->window_, &size_hints);
  // For format 32 Xlib reads an array of longs, even where a long has 64 bits. An Atom is an
  // unsigned long, so its address can be passed as it is.
  Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
  XChangeProperty(d, w->window_, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&above), 1);

  int event_base = 0, error_base = 0;
  {
    // The block returns the extension lock before apply_input_shape takes it again. has_xfixes_
    // must be set by then, or that call would do nothing.
    auto lock = platform::x11::LockExtensions();
    w->has_xfixes_ = XFixesQueryExtension(d, &event_base, &error_base) == True;
  }
  w->apply_input_shape();  // created click-through
  if (trap.Sync() != 0) return nullptr;
  return w;
}

// The requests are only buffered until the flush. connection_ is a member and so is destroyed
// after this body, which keeps the display usable here.
X11Window::~X11Window() {
  Display* d = connection_->display();
  if (window_) XDestroyWindow(d, window_);
  if (colormap_) XFreeColormap(d, colormap_);
  XFlush(d);
}

// With an empty input region no pixel takes the pointer, and clicks go to whatever lies beneath.
// The server copies the region into the window, so it can be destroyed at once. Nothing is flushed
// here: the callers flush or sync.
void X11Window::apply_input_shape() {
  if (!has_xfixes_) return;
  Display* d = connection_->display();
  auto lock = platform::x11::LockExtensions();
  if (click_through_) {
    XserverRegion empty = XFixesCreateRegion(d, nullptr, 0);
    XFixesSetWindowShapeRegion(d, window_, ShapeInput, 0, 0, empty);
    XFixesDestroyRegion(d, empty);
  } else {
    XFixesSetWindowShapeRegion(d, window_, ShapeInput, 0, 0, 0);  // the whole window again
  }
}

// Returns false only when the connection is lost; a timeout or a wake-up with no events returns
// true. The order matters: settle what is watched, send pending requests, look at Xlib's queue,
// and only then sleep.
bool X11Window::wait_and_dispatch(platform::AutoResetEvent* frame_event, const platform::BroadcastEvent* frames,
                                  std::chrono::milliseconds timeout) {
  Display* d = connection_->display();
  if (connection_->lost()) return false;
  if (!waiter_.valid()) {
    // The frame broadcast cannot be heard without the waiter: frames then come at the frame time.
    return wait_and_dispatch_polling(frame_event, frames ? std::min(timeout, host::kFrameTimeout) : timeout);
  }
  // The answer confirming the last frame's copy is on its way; the next frame reads it, and
  // with it whatever the server sent before. Until then only the frame event and the frame
  // broadcast wake this thread: watching the connection would wake it for that answer alone.
  // A click-through window gets no input; an exposure that came meanwhile is read with that
  // answer and shows the whole image again at the next frame's wait (a frame puts only what
  // it changed).
  const bool watch_connection = !(presenter_ && presenter_->copy_pending() && click_through_ && !moving_ &&
                                  (frame_event || frames));
  if (watch_connection != watching_connection_) {
    // A failed attempt to add the connection leaves the flag false, so the next call tries again.
    watching_connection_ = waiter_.Watch(connection_->fd(), watch_connection) && watch_connection;
  }
  if (frame_event != watched_event_) {
    // The previous event's descriptor is still needed here to stop watching it, so that event must
    // live until a call has replaced it.
    if (watched_event_) waiter_.Watch(watched_event_->fd(), false);
    watched_event_ = frame_event && waiter_.Watch(frame_event->fd(), true) ? frame_event : nullptr;
  }
  // A broadcast not listened to or a frame event not watched (the waiter could not take it)
  // would not wake this thread: frames then come at the frame time.
  if ((frames && !waiter_.Listen(frames)) || frame_event != watched_event_) {
    timeout = std::min(timeout, host::kFrameTimeout);
  }
  // No system call unless requests are waiting to be sent, then none to wait when events are
  // already queued. What the server sent stays on the socket: a watched connection wakes the
  // wait at once for it.
  platform::x11::SendRequests(*connection_);
  // Events already read sit in Xlib's memory, where the descriptor no longer signals them.
  // Sleeping now could leave them unhandled until something else arrives, so the wait below gets a
  // zero timeout.
  const bool queued = XEventsQueued(d, QueuedAlready) > 0;
  if (connection_->lost()) return false;
  const bool woken = waiter_.Wait(queued ? std::chrono::milliseconds(0) : timeout);
  // Taking the signal keeps the next wait from returning at once for the same frame.
  if (woken && frame_event && waiter_.Ready(frame_event->fd())) frame_event->TryConsume();
  if (woken && watching_connection_ && waiter_.Ready(connection_->fd())) {
    // Read what arrived; at the end of the stream Xlib runs its IO error path.
    XEventsQueued(d, QueuedAfterReading);
  }
  return dispatch_queued();
}

bool X11Window::wait_and_dispatch_polling(platform::AutoResetEvent* frame_event, std::chrono::milliseconds timeout) {
  using platform::x11::WaitResult;
  Display* d = connection_->display();
  if (presenter_ && presenter_->copy_pending() && click_through_ && !moving_ && frame_event) {
    // As above, without the frame broadcast (the tick thread then sets the frame event).
    XFlush(d);
    if (XEventsQueued(d, QueuedAlready) == 0) {
      // The no-timeout value is a marker, so it selects the untimed wait instead of being passed
      // on as a duration.
      if (timeout == kNoTimeoutForWait) {
        frame_event->Wait();
      } else {
        frame_event->Wait(timeout);
      }
    } else {
      // Events are waiting to be handled, so this pass does not sleep, but it still uses up a
      // signal that is already set.
      frame_event->TryConsume();
    }
  } else {
    const WaitResult r = platform::x11::Wait(*connection_, frame_event ? frame_event->fd() : -1, timeout);
    if (r == WaitResult::Lost) return false;
    if (r == WaitResult::Fd) frame_event->TryConsume();
  }
  return dispatch_queued();
}

// Handles only what Xlib has already read. The queue is checked before each XNextEvent because
// that call blocks on an empty queue, and the connection is checked each round because handling an
// event can lose it.
bool X11Window::dispatch_queued() {
  Display* d = connection_->display();
  bool handled = false;
  while (!connection_->lost() && XEventsQueued(d, QueuedAlready) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    handle(event);
    handled = true;
  }
  // What the input asked of the server (a drag's move) goes out now: a frame that draws what
  // is already on the screen presents nothing, and so flushes nothing.
  if (handled && !connection_->lost()) XFlush(d);
  return !connection_->lost();
}

void X11Window::handle(XEvent& event) {
  Display* d = connection_->display();
  switch (event.type) {
    case Expose:
      // count is the number of exposures still to follow, so a run of them leads to one
      // represent(), at the last.
      if (event.xexpose.count == 0 && presenter_) presenter_->represent();
      break;
    case ButtonPress:
      // The press grabs the pointer for us until the release (an implicit grab).
      if (event.xbutton.button == Button1 && !click_through_ && shown_ && !moving_) {
        // Root coordinates are used throughout the drag: window-relative ones would shift as the
        // window moves under the pointer.
        zone_ = hit_test(geometry_, event.xbutton.x_root, event.xbutton.y_root);
        press_x_ = event.xbutton.x_root;
        press_y_ = event.xbutton.y_root;
        press_geometry_ = geometry_;
        moving_ = true;
      }
      break;
    case MotionNotify:
      if (moving_) {
        // Only the latest position matters.
        while (XCheckTypedWindowEvent(d, window_, MotionNotify, &event)) {
        }
        // The offset is taken from the press, not from the previous motion, so nothing is lost at
        // a limit. An edge pushed far past the minimum size moves again only once the pointer is
        // back where the limit was reached.
        const Geometry g = drag(press_geometry_, zone_, event.xmotion.x_root - press_x_,
                                event.xmotion.y_root - press_y_, min_);
        // At the minimum size many motions give the same rectangle, and those send no request.
        if (g != geometry_) {
          geometry_ = g;
          XMoveResizeWindow(d, window_, g.x, g.y, static_cast<unsigned>(g.width), static_cast<unsigned>(g.height));
        }
      }
      break;
    case ButtonRelease:
      if (event.xbutton.button == Button1 && moving_) end_drag();
      break;
    default:
      break;
  }
}

// The guard lets set_shown and set_click_through call this freely without reporting a move that
// never was. The ungrab matters when they end a drag with the button still down: the implicit grab
// would otherwise hold the pointer until its release.
void X11Window::end_drag() {
  if (!moving_) return;
  moving_ = false;
  move_ended_ = true;
  XUngrabPointer(connection_->display(), CurrentTime);
}

void X11Window::set_shown(bool shown) {
  if (shown == shown_) return;
  shown_ = shown;
  Display* d = connection_->display();
  if (shown) {
    XMapRaised(d, window_);
  } else {
    end_drag();
    XUnmapWindow(d, window_);
  }
  XFlush(d);
}

void X11Window::set_click_through(bool click_through) {
  if (click_through == click_through_) return;
  // apply_input_shape reads this member, so it has to change first.
  click_through_ = click_through;
  if (click_through) end_drag();
  apply_input_shape();
  XFlush(connection_->display());
}

// Reading clears the ended flag but not the moving one. Both are true when one drag ended and
// another began since the last call.
host::MoveFlags X11Window::take_move_flags() {
  host::MoveFlags flags{moving_, move_ended_};
  move_ended_ = false;
  return flags;
}

std::optional<host::WindowRect> X11Window::rect() {
  if (connection_->lost()) return std::nullopt;
  return host::WindowRect{static_cast<float>(geometry_.x), static_cast<float>(geometry_.y),
                          static_cast<float>(geometry_.width), static_cast<float>(geometry_.height)};
}

void X11Window::place(const host::WindowRect& bounds) {
  Display* d = connection_->display();
  const Geometry g = fit_to_screen(clamp_geometry(bounds.x, bounds.y, bounds.width, bounds.height), screen_);
  if (g != geometry_) {
    geometry_ = g;
    XMoveResizeWindow(d, window_, g.x, g.y, static_cast<unsigned>(g.width), static_cast<unsigned>(g.height));
  }
  // Raised even when the rectangle is unchanged: the window manager does not restack an
  // override-redirect window, so this is what brings it back above windows raised since.
  if (shown_) XRaiseWindow(d, window_);
  XFlush(d);
}

// The size comes from the caller and not from geometry_. The Presenter returned holds a reference
// to this window.
std::unique_ptr<host::OverlayRenderer> X11Window::create_renderer(std::uint32_t width, std::uint32_t height,
                                                                  std::string& error) {
  auto r = renderer::X11Renderer::create(*connection_, window_, visual_, width, height, g_shared_memory.load(), error);
  if (!r) return nullptr;
  return std::make_unique<Presenter>(*this, std::move(r));
}

}  // namespace

std::unique_ptr<host::OverlayWindow> create_x11_window(OverlayKind kind, const host::WindowRect& bounds) {
  return X11Window::create(kind, bounds);
}

}  // namespace qv::window
