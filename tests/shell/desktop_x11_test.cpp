// The main window, the running-instance search and the tray icon against a private X server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "shell/desktop.h"
#include "shell/main_window.h"
#include "shell/running_instance.h"
#include "shell/tray_icon.h"
#include "tests/support/patience.h"
#include "tests/support/xvfb.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace x11 = platform::x11;
using omb::WindowRect;

// 96 is the fallback for a missing entry and for text, zero, negative or nan values. The key has
// to match in full, so "Xft.dpix:" and "*Xft.dpi" don't count. Tabs or spaces may precede the
// number, the entry may stand between others, and the last line needs no line break.
TEST(MainWindowDpi, XftDpiIsReadFromTheResourceText) {
  struct Case {
    const char* resources;
    double dpi;
  };
  const Case cases[] = {
      {"", 96},
      {"Xft.dpi:\t144\n", 144},
      {"Xft.antialias:\t1\nXft.dpi:  120\nXft.hinting:\t1\n", 120},
      {"Xft.dpi:\t96.5", 96.5},
      {"Xft.dpi:\tlots\n", 96},
      {"Xft.dpi:\t-144\n", 96},
      {"Xft.dpi:\t0\n", 96},
      {"Xft.dpi:\tnan\n", 96},
      {"Xft.dpix:\t144\n", 96},
      {"*Xft.dpi 144\n", 96},
  };
  for (const Case& c : cases) EXPECT_EQ(omb::XftDpiFromResources(c.resources), c.dpi) << c.resources;
}

// Each number is multiplied by dpi / 96 and cut towards zero: at 120 dpi, 10 becomes 12.5 and then
// 12, and 1280 becomes 1600.
TEST(MainWindowDpi, TheStartRectangleIsScaledAndTruncated) {
  struct Case {
    double dpi;
    WindowRect expected;
  };
  const WindowRect start{10, 10, 1280, 720};
  const Case cases[] = {
      {96, {10, 10, 1280, 720}},
      {144, {15, 15, 1920, 1080}},
      {120, {12, 12, 1600, 900}},
      {100, {10, 10, 1333, 750}},        // 10.41 → 10, 1333.3 → 1333
      {1e9, {32767, 32767, 32767, 32767}},  // kept within the protocol's range
  };
  for (const Case& c : cases) EXPECT_EQ(omb::ScaleToDpi(start, c.dpi), c.expected) << c.dpi;
  // Halving a size of 1 gives 0.5, which would be cut to 0; sizes stay at 1 or more because X
  // refuses to create a window without width or height. Positions may be negative or zero.
  EXPECT_EQ(omb::ScaleToDpi({-10, 0, 1, 1}, 48), (WindowRect{-5, 0, 1, 1}));
}

// Letter case is ignored, but blanks are not trimmed and longer words that begin with a yes word
// ("onn") don't count. An unset variable arrives as a null pointer and means off.
TEST(MainWindowAccessibility, OnlyTheFourYesWordsUnder16BytesOptIn) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {
      {nullptr, false}, {"", false},      {"0", false},   {"false", false},       {"no", false},
      {"1", true},      {"true", true},   {"TRUE", true}, {"Yes", true},          {"oN", true},
      {" 1", false},    {"yes ", false},  {"2", false},   {"onn", false},
      {"111111111111111", false},  // 15 bytes, not a yes word
      {"yesyesyesyesyes1", false},  // 16 bytes
  };
  // A null pointer must not be streamed as text, so the unset case gets a label of its own.
  for (const Case& c : cases) EXPECT_EQ(omb::AccessibilityOptIn(c.value), c.on) << (c.value ? c.value : "(unset)");
  ::setenv("QUORVALEN_ENABLE_FLUTTER_ACCESSIBILITY", "On", 1);
  EXPECT_TRUE(omb::IsUiAccessibilityEnabled());
  ::unsetenv("QUORVALEN_ENABLE_FLUTTER_ACCESSIBILITY");
  // The answer changes within one process, so the variable has to be read on each call and not
  // cached.
  EXPECT_FALSE(omb::IsUiAccessibilityEnabled());
}

// Starts one X server for the whole suite and opens a new helper connection for each test. The
// helper plays an outside program: it changes, reads or destroys windows that the code under test
// made on its own connection. Requests on different connections have no fixed order, so a test
// calls XSync on one side before looking from the other. What a test leaves on the root window is
// seen by the tests after it.
class DesktopX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // The static raw pointer takes over ownership until TearDownTestSuite deletes it. If the start
    // failed it is null, SetUp skips the test and the delete does nothing.
    server_ = qvtest::Xvfb::Start(1920, 1200, &error).release();
    ASSERT_NE(server_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  std::unique_ptr<x11::Connection> Connect() {
    auto c = x11::Connection::Open(server_->display_name());
    EXPECT_NE(c, nullptr);
    return c;
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "no X server";
    ::setenv("XAUTHORITY", server_->auth_file().c_str(), 1);
    // Has to come after XAUTHORITY is set, because Xlib looks up the authority file while it opens
    // the display.
    helper_ = Connect();
  }

  // Waits (generously) until `pred` holds, dispatching the desktop's events meanwhile.
  template <typename Pred>
  bool PumpUntil(x11::Connection& conn, omb::X11Desktop* desktop, Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + qvtest::kPatience;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Waits in slices of 50 ms, so that the condition and the deadline are looked at again even
      // when no event arrives. The desktop may be null for tests that only wait.
      x11::Wait(conn, -1, std::chrono::milliseconds(50));
      if (desktop) desktop->DispatchPending();
    }
    return true;
  }

  static std::string SelfImageName() { return omb::ProcessImageName(::getpid()); }

  static qvtest::Xvfb* server_;
  std::unique_ptr<x11::Connection> helper_;
};
qvtest::Xvfb* DesktopX11::server_ = nullptr;

TEST_F(DesktopX11, TheWindowIsCreatedHiddenWithItsClassTitleAndDpiScaledBounds) {
  // The desktop says 144 dpi before the program connects.
  Display* hd = helper_->display();
  const char resources[] = "Xft.dpi:\t144\n";
  XChangeProperty(hd, DefaultRootWindow(hd), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(resources), static_cast<int>(std::strlen(resources)));
  // Makes sure the server holds the property before the next connection opens; Xlib fetches the
  // resource text once, at that moment.
  XSync(hd, False);

  auto conn = Connect();
  omb::MainWindow window(*conn);
  ASSERT_TRUE(window.Create(omb::kMainWindowTitle, {10, 10, 1280, 720}));
  EXPECT_EQ(window.dpi(), 144);
  // The helper reads over another connection and would not see the window if its creation were
  // still in the local buffer.
  XSync(conn->display(), False);

  qvtest::WindowInfo info = qvtest::ReadWindow(*helper_, window.handle());
  ASSERT_TRUE(info.exists);
  EXPECT_FALSE(info.viewable);
  EXPECT_EQ(info.wm_class_class, "FLUTTER_RUNNER_WIN32_WINDOW");
  EXPECT_EQ(info.title, "Quorvalen");
  // The requested 10, 10, 1280, 720 times 144 / 96 = 1.5.
  EXPECT_EQ((WindowRect{info.x, info.y, info.width, info.height}), (WindowRect{15, 15, 1920, 1080}));

  // Show() answers whether the window was visible before the call: false the first time, true on
  // the repeat below.
  EXPECT_FALSE(window.Show());
  XSync(conn->display(), False);
  EXPECT_TRUE(qvtest::ReadWindow(*helper_, window.handle()).viewable);
  EXPECT_TRUE(window.Show());

  window.Hide();
  XSync(conn->display(), False);
  EXPECT_FALSE(qvtest::ReadWindow(*helper_, window.handle()).viewable);

  // The server is shared, so a property left behind would scale the windows of later tests by 1.5.
  XDeleteProperty(hd, DefaultRootWindow(hd), XA_RESOURCE_MANAGER);
  XSync(hd, False);
}

// Runs the same checks for both ways to end: the window manager's polite close request, and
// another client destroying the window outright. Either way the callback must run exactly once and
// the window must be gone on the server.
TEST_F(DesktopX11, CloseFromTheWindowManagerOrDestructionFromOutsideEndsTheWindow) {
  for (const bool destroy_from_outside : {false, true}) {
    auto conn = Connect();
    omb::MainWindow window(*conn);
    ASSERT_TRUE(window.Create("Quorvalen", {10, 10, 640, 360}));
    int closed = 0;
    window.SetOnClosed([&] { ++closed; });
    window.Show();
    XSync(conn->display(), False);
    omb::X11Desktop desktop(*conn, window, nullptr);
    desktop.DispatchPending();
    // Kept aside because the object no longer has a window once it is closed, while the last check
    // still asks the server about this id.
    const Window w = window.handle();

    Display* hd = helper_->display();
    if (destroy_from_outside) {
      XDestroyWindow(hd, w);
    } else {
      // The close request as a window manager sends it: a WM_PROTOCOLS message of format 32 with
      // WM_DELETE_WINDOW as its first value. An empty event mask delivers it to the client that
      // created the window, which need not have selected anything.
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = w;
      ev.xclient.message_type = XInternAtom(hd, "WM_PROTOCOLS", False);
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = static_cast<long>(XInternAtom(hd, "WM_DELETE_WINDOW", False));
      ev.xclient.data.l[1] = CurrentTime;
      XSendEvent(hd, w, False, NoEventMask, &ev);
    }
    XSync(hd, False);
    ASSERT_TRUE(PumpUntil(*conn, &desktop, [&] { return closed > 0; })) << destroy_from_outside;
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(window.exists());
    EXPECT_FALSE(qvtest::ReadWindow(*helper_, w).exists);
  }
}

TEST_F(DesktopX11, TheRunningInstanceIsFoundByClassAndImageNameWhetherShownOrHidden) {
  auto conn = Connect();
  omb::MainWindow window(*conn);
  ASSERT_TRUE(window.Create("Quorvalen", {10, 10, 320, 200}));
  XSync(conn->display(), False);
  // The test program itself plays the running instance, so its own image name is the one to look
  // for.
  const std::string self = SelfImageName();
  ASSERT_FALSE(self.empty());

  // Hidden (never shown) still counts; the name comparison ignores case.
  EXPECT_EQ(omb::FindRunningInstanceWindow(*helper_, self), window.handle());
  std::string upper = self;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(omb::FindRunningInstanceWindow(*helper_, upper), window.handle());
  // A window of the same class owned by another program is not ours.
  EXPECT_EQ(omb::FindRunningInstanceWindow(*helper_, "quorvalen"), 0u);

  // Another window of the class without a process id is skipped.
  Display* hd = helper_->display();
  Window stranger = XCreateSimpleWindow(hd, DefaultRootWindow(hd), 0, 0, 10, 10, 0, 0, 0);
  // XClassHint has non-const members, although XSetClassHint only reads the text; hence the casts.
  XClassHint hint{const_cast<char*>("x"), const_cast<char*>(omb::kMainWindowClass)};
  XSetClassHint(hd, stranger, &hint);
  XSync(hd, False);
  EXPECT_EQ(omb::FindRunningInstanceWindow(*helper_, self), window.handle());

  // Handing over to a hidden window brings it forward but keeps it hidden.
  int pauses = 0;
  EXPECT_TRUE(omb::HandOverToRunningInstance(*helper_, self, 10, [&] { ++pauses; }));
  // The window is there at the first attempt, so the pause callback is not called.
  EXPECT_EQ(pauses, 0);
  EXPECT_FALSE(qvtest::ReadWindow(*helper_, window.handle()).viewable);
  XDestroyWindow(hd, stranger);
  XSync(hd, False);
}

TEST_F(DesktopX11, HandOverRaisesTheShownWindowAboveOthers) {
  auto conn = Connect();
  omb::MainWindow window(*conn);
  ASSERT_TRUE(window.Create("Quorvalen", {10, 10, 320, 200}));
  window.Show();
  XSync(conn->display(), False);
  Display* hd = helper_->display();
  // Placed from 0, 0 with 400 x 300, it covers the main window, which ends at 330, 210.
  Window cover = XCreateSimpleWindow(hd, DefaultRootWindow(hd), 0, 0, 400, 300, 0, 0, 0);
  XMapRaised(hd, cover);
  XSync(hd, False);

  // XQueryTree lists the children from bottom to top, so the larger index is the higher window. A
  // window missing from the list keeps -1 and counts as below one that is present.
  auto top_of = [&](Window a, Window b) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    XQueryTree(hd, DefaultRootWindow(hd), &root, &parent, &children, &n);
    int ia = -1, ib = -1;
    for (unsigned int i = 0; i < n; ++i) {
      if (children[i] == a) ia = static_cast<int>(i);
      if (children[i] == b) ib = static_cast<int>(i);
    }
    XFree(children);
    return ia > ib;
  };
  // Checks the starting order first; without it the test could pass with a hand-over that raises
  // nothing.
  ASSERT_TRUE(top_of(cover, window.handle()));
  // The pause callback may be empty here because the window is found at once.
  EXPECT_TRUE(omb::HandOverToRunningInstance(*helper_, SelfImageName(), 10, nullptr));
  EXPECT_TRUE(top_of(window.handle(), cover));
  EXPECT_TRUE(qvtest::ReadWindow(*helper_, window.handle()).viewable);
  XDestroyWindow(hd, cover);
  XSync(hd, False);
}

TEST_F(DesktopX11, HandOverRestoresAnIconifiedWindowButNotAWithdrawnOne) {
  auto conn = Connect();
  omb::MainWindow window(*conn);
  ASSERT_TRUE(window.Create("Quorvalen", {10, 10, 320, 200}));
  XSync(conn->display(), False);
  Display* hd = helper_->display();
  // What a window manager leaves on a window it iconified: unmapped, WM_STATE iconic.
  const Atom wm_state = XInternAtom(hd, "WM_STATE", False);
  // Withdrawn has to come first: the iconic round leaves the window mapped, and a withdrawn round
  // after it would find it viewable for that reason alone.
  for (const long state : {long{WithdrawnState}, long{IconicState}}) {
    // Xlib takes properties of format 32 as an array of long, even where long has 64 bits, so
    // std::int32_t would be wrong here. The second value is the icon window, 0 for none.
    const long value[2] = {state, 0};
    XChangeProperty(hd, window.handle(), wm_state, wm_state, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value), 2);
    XSync(hd, False);
    EXPECT_TRUE(omb::HandOverToRunningInstance(*helper_, SelfImageName(), 10, nullptr));
    // Both rounds succeed in handing over, but only the iconic window becomes visible again.
    EXPECT_EQ(qvtest::ReadWindow(*helper_, window.handle()).viewable, state == IconicState) << state;
  }
}

TEST_F(DesktopX11, HandOverTriesTenTimesAndFindsAWindowThatAppearsMeanwhile) {
  int pauses = 0;
  EXPECT_FALSE(omb::HandOverToRunningInstance(*helper_, SelfImageName(), 10, [&] { ++pauses; }));
  // There is a pause after each failed attempt, the last one included: ten attempts, ten pauses.
  EXPECT_EQ(pauses, 10);

  auto conn = Connect();
  omb::MainWindow window(*conn);
  pauses = 0;
  // The window appears during the third pause, so the fourth attempt finds it and the count stays
  // at 3.
  EXPECT_TRUE(omb::HandOverToRunningInstance(*helper_, SelfImageName(), 10, [&] {
    if (++pauses == 3) {
      ASSERT_TRUE(window.Create("Quorvalen", {10, 10, 320, 200}));
      // The search runs on the helper's connection, so the new window must have reached the server
      // before the callback returns.
      XSync(conn->display(), False);
    }
  }));
  EXPECT_EQ(pauses, 3);
}

// A tray manager of the simplest kind: owns the screen's tray selection, embeds what asks to
// dock into its own window and notices icons that leave.
class FakeTrayManager {
 public:
  // Takes the selection last, when the window is ready to receive icons. It does not announce
  // itself to clients, so a test creates the manager before it adds an icon.
  explicit FakeTrayManager(std::unique_ptr<x11::Connection> conn) : conn_(std::move(conn)) {
    Display* d = conn_->display();
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 1800, 0, 100, 30, 0, 0, 0);
    // Reports changes to the children of this window, which is how the reparenting and unmapping
    // of a docked icon reach Serve().
    XSelectInput(d, window_, SubstructureNotifyMask);
    XMapWindow(d, window_);
    XSetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False), window_, CurrentTime);
    XSync(d, False);
  }
  ~FakeTrayManager() {
    // Destroying the owner window also gives up the tray selection, so a later test on the shared
    // server finds no manager.
    XDestroyWindow(conn_->display(), window_);
    XSync(conn_->display(), False);
  }
  // Handles what arrived until `pred` holds or a generous deadline passes.
  template <typename Pred>
  bool Serve(Pred pred) {
    Display* d = conn_->display();
    const auto deadline = std::chrono::steady_clock::now() + qvtest::kPatience;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      x11::Wait(*conn_, -1, std::chrono::milliseconds(50));
      // Empties the queue before the condition is tested again, because one wait may bring in
      // several events.
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == ClientMessage &&
            ev.xclient.message_type == XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False) &&
            ev.xclient.data.l[1] == 0) {
          // In the system tray protocol the second value of the message is the opcode, 0 for a
          // dock request, and the third is the icon's window.
          const Window icon = static_cast<Window>(ev.xclient.data.l[2]);
          docked_ = icon;
          XReparentWindow(d, icon, window_, 0, 0);
          XMapWindow(d, icon);
          XSync(d, False);
        } else if (ev.type == ReparentNotify && ev.xreparent.window == docked_ &&
                   ev.xreparent.parent != window_) {
          // Reparenting the icon into window_ raises this event as well; the check on the parent
          // keeps the docking itself from counting as a departure.
          left_ = true;
        } else if (ev.type == UnmapNotify && ev.xunmap.window == docked_) {
          unmapped_ = true;
        }
      }
    }
    return true;
  }
  Window docked() const { return docked_; }
  bool left() const { return left_; }
  bool unmapped() const { return unmapped_; }
  Window window() const { return window_; }

 private:
  std::unique_ptr<x11::Connection> conn_;
  Window window_ = 0;
  Window docked_ = 0;
  bool left_ = false;
  bool unmapped_ = false;
};

// Sends a made-up click straight to one window, without moving the pointer. It reaches the clients
// that selected the matching button mask on that window, and False keeps it from passing to parent
// windows when none did.
void SendButton(Display* d, Window w, unsigned int button, int type) {
  XEvent ev{};
  ev.xbutton.type = type;
  ev.xbutton.window = w;
  ev.xbutton.button = button;
  ev.xbutton.same_screen = True;
  XSendEvent(d, w, False, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &ev);
  XSync(d, False);
}

TEST_F(DesktopX11, WithoutATrayManagerTheIconIsAbsent) {
  auto conn = Connect();
  int clicks = 0;
  omb::TrayIcon tray(*conn, [&] { ++clicks; });
  tray.Add();
  EXPECT_FALSE(tray.docked());
  // The icon's window is created even without a manager; it just stays unmapped, as the helper
  // confirms below.
  ASSERT_NE(tray.window(), 0u);
  XSync(conn->display(), False);
  EXPECT_FALSE(qvtest::ReadWindow(*helper_, tray.window()).viewable);
  tray.Remove();  // nothing to remove: harmless
  EXPECT_EQ(clicks, 0);
}

TEST_F(DesktopX11, TheIconDocksShowsTheTipAnswersLeftClicksOnlyAndLeavesOnRemove) {
  FakeTrayManager manager(Connect());
  auto conn = Connect();
  int clicks = 0;
  omb::MainWindow window(*conn);
  ASSERT_TRUE(window.Create("Quorvalen", {10, 10, 320, 200}));
  omb::X11Desktop desktop(*conn, window, [&] { ++clicks; });
  omb::TrayIcon& tray = desktop.tray();

  desktop.AddTrayIcon();
  // Docked turns true as soon as the request has been sent, before the manager has handled it;
  // embedding happens in Serve() below.
  ASSERT_TRUE(tray.docked());
  const Window icon = tray.window();
  ASSERT_TRUE(manager.Serve([&] { return manager.docked() != 0; }));
  EXPECT_EQ(manager.docked(), icon);
  qvtest::WindowInfo info = qvtest::ReadWindow(*helper_, icon);
  // A window is viewable only if its parents are mapped too, so this also shows that it sits in
  // the manager's mapped window.
  EXPECT_TRUE(info.viewable);
  EXPECT_EQ(info.title, "Quorvalen — conduciendo (clic para volver)");
  EXPECT_EQ(info.wm_class_class, "QuorvalenTrayMessageWindow");

  Display* hd = helper_->display();
  // The right button goes first. Events from one connection arrive in order, so once the left
  // click has been counted the right one has already been handled, and a total of 1 proves that it
  // was ignored.
  SendButton(hd, icon, Button3, ButtonPress);
  SendButton(hd, icon, Button3, ButtonRelease);
  SendButton(hd, icon, Button1, ButtonPress);
  SendButton(hd, icon, Button1, ButtonRelease);
  ASSERT_TRUE(PumpUntil(*conn, &desktop, [&] { return clicks > 0; }));
  // One more round trip and dispatch picks up whatever is still on its way, so a second callback
  // for the same click would be noticed.
  XSync(conn->display(), False);
  desktop.DispatchPending();
  EXPECT_EQ(clicks, 1);

  desktop.DeleteTrayIcon();
  EXPECT_FALSE(tray.docked());
  // Leaving means that the icon's window gets a parent other than the manager's, not that it is
  // destroyed; it is used again below.
  ASSERT_TRUE(manager.Serve([&] { return manager.left(); }));
  EXPECT_FALSE(qvtest::ReadWindow(*helper_, icon).viewable);

  // The same window docks again on the next hide.
  desktop.AddTrayIcon();
  EXPECT_EQ(tray.window(), icon);
  EXPECT_TRUE(tray.docked());
}

}  // namespace
