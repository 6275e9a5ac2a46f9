// The overlay window and renderer against a real X server (Xvfb).

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "platform/x11.h"
#include "qv_overlays/src/frame_loop.h"
#include "qv_overlays/src/draw/canvas_cairo.h"
#include "qv_overlays/src/qv_overlays.h"
#include "qv_overlays/src/renderer.h"
#include "qv_overlays/src/threads.h"
#include "qv_overlays/src/window.h"
#include "tests/support/patience.h"
#include "tests/support/temp_env.h"
#include "tests/support/xvfb.h"
// Last: Xlib defines None and Bool as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qv::host {
namespace {

using namespace std::chrono_literals;

// A picture with opaque, translucent and empty areas.
void PaintTestPicture(draw2d::Canvas& c, const FrameInputs& in) {
  c.fill_rect({0, 0, in.width / 2, in.height}, draw2d::rgb_hex(0xE5484D));
  c.fill_rect({in.width / 4, in.height / 4, in.width * 3 / 4, in.height * 3 / 4}, draw2d::rgb_hex(0x5B9CE6, 0.5f));
  c.fill_ellipse({in.width * 0.8f, in.height * 0.5f}, 20, 20, draw2d::rgb_hex(0x33C481, 0.8f));
}

// What `paint` draws on an empty surface of `width` x `height`, a word a pixel as the window's
// pixels are read.
std::vector<std::uint32_t> Painted(auto&& paint, int width, int height) {
  draw2d::CairoCanvas canvas(width, height);
  canvas.clear(draw2d::Color{0, 0, 0, 0});
  FrameInputs in;
  in.width = static_cast<float>(width);
  in.height = static_cast<float>(height);
  paint(canvas, in);
  cairo_surface_flush(canvas.surface());
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
  const auto* data = cairo_image_surface_get_data(canvas.surface());
  const int stride = cairo_image_surface_get_stride(canvas.surface());
  for (int y = 0; y < height; ++y) {
    std::memcpy(&pixels[static_cast<std::size_t>(y) * width], data + y * stride, 4u * width);
  }
  return pixels;
}

class OverlayWindowX11 : public qvtest::TempEnvTest {
 protected:
  void SetUp() override {
    std::string error;
    server_ = qvtest::Xvfb::Start(1920, 1200, &error);
    ASSERT_TRUE(server_) << error;
    server_->Export();
    probe_ = platform::x11::Connection::Open(server_->display_name());
    ASSERT_TRUE(probe_);
  }
  void TearDown() override {
    loop_.reset();
    window::set_shared_memory_enabled(true);
  }

  FrameLoop& Make(OverlayKind kind, PaintFn paint = nullptr) {
    if (!paint) paint = kind_painter(kind);
    kind_ = kind;
    const OverlaySlot& s = Slot();
    auto w = window::create_x11_window(kind, {s.x, s.y, s.width, s.height});
    EXPECT_TRUE(w);
    w->place({s.x, s.y, s.width, s.height});
    loop_ = std::make_unique<FrameLoop>(kind, shared_, std::move(w), std::move(paint));
    return *loop_;
  }
  OverlaySlot& Slot() { return shared_->slots[static_cast<std::size_t>(kind_)]; }
  void SetSlot(auto&& change) {
    std::lock_guard lock(shared_->lock);
    change(Slot());
  }
  void Unlock() {
    std::lock_guard lock(shared_->lock);
    shared_->layout_locked = false;
  }
  unsigned long OverlayWindowId() {
    auto ids = qvtest::FindWindowsByClass(*probe_, "QuorvalenOverlayWindow");
    return ids.empty() ? 0 : ids.back();
  }
  qvtest::WindowInfo Info() {
    XSync(probe_->display(), False);
    return qvtest::ReadWindow(*probe_, OverlayWindowId());
  }
  // The window's requests are sent (flushed) but the server may not have read them yet when
  // our query arrives on the other connection: wait, generously, for the state to show.
  qvtest::WindowInfo InfoWhen(auto&& ready) {
    const auto deadline = std::chrono::steady_clock::now() + qvtest::kPatience;
    qvtest::WindowInfo info = Info();
    while (!ready(info) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      info = Info();
    }
    return info;
  }
  std::vector<BoundsEvent> Events() {
    std::lock_guard lock(shared_->lock);
    return {shared_->bounds_events.begin(), shared_->bounds_events.end()};
  }
  // Runs frames (each waits for input or 16 ms) until `done` or a generous deadline.
  bool RunUntil(auto&& done) {
    const auto deadline = std::chrono::steady_clock::now() + qvtest::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!loop_->wait_and_frame(nullptr, kFrameTimeout)) return false;
      if (done()) return true;
    }
    return false;
  }

  // The window's pixels once they are `want`, else as they are at a generous deadline: a frame
  // is sent when it is presented and shown when the server gets to it, which may be request by
  // request (an image is put in pieces), with another client's requests handled in between.
  std::vector<std::uint32_t> ShownPixels(unsigned long id, int width, int height,
                                         const std::vector<std::uint32_t>& want) {
    const auto deadline = std::chrono::steady_clock::now() + qvtest::kPatience;
    for (;;) {
      auto pixels = qvtest::ReadPixels(*probe_, id, width, height);
      if (pixels == want || std::chrono::steady_clock::now() > deadline) return pixels;
      std::this_thread::sleep_for(2ms);
    }
  }

  std::unique_ptr<qvtest::Xvfb> server_;
  std::unique_ptr<platform::x11::Connection> probe_;
  std::shared_ptr<HostShared> shared_ = std::make_shared<HostShared>();
  OverlayKind kind_{};
  std::unique_ptr<FrameLoop> loop_;
};

TEST_F(OverlayWindowX11, AppearsAtItsBoundsWithClassTitleAndNoInputWhileLocked) {
  FrameLoop& loop = Make(OverlayKind::Relative);
  loop.frame();
  qvtest::WindowInfo info = Info();
  ASSERT_TRUE(info.exists);
  EXPECT_FALSE(info.viewable) << "disabled: hidden";
  SetSlot([](OverlaySlot& s) { s.enabled = 1; });
  loop.frame();
  info = InfoWhen([](const qvtest::WindowInfo& i) { return i.viewable; });
  EXPECT_TRUE(info.viewable);
  EXPECT_TRUE(info.override_redirect);
  EXPECT_EQ(info.depth, 32);
  EXPECT_EQ(info.x, 70);
  EXPECT_EQ(info.y, 280);
  EXPECT_EQ(info.width, 500);
  EXPECT_EQ(info.height, 300);
  EXPECT_EQ(info.wm_class_class, "QuorvalenOverlayWindow");
  EXPECT_EQ(info.title, "Quorvalen - Relative Overlay");
  EXPECT_TRUE(info.input_shape_empty);
  EXPECT_EQ(loop.painted_frames(), 1u);

  // Unlocked it takes the mouse; disabled it is unmapped within one frame.
  Unlock();
  loop.frame();
  EXPECT_FALSE(InfoWhen([](const qvtest::WindowInfo& i) { return !i.input_shape_empty; }).input_shape_empty);
  SetSlot([](OverlaySlot& s) { s.enabled = 0; });
  loop.frame();
  EXPECT_FALSE(InfoWhen([](const qvtest::WindowInfo& i) { return !i.viewable; }).viewable);
}

TEST_F(OverlayWindowX11, ClickThroughLetsAClickReachTheWindowBelow) {
  Display* d = probe_->display();
  Window below = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1920, 1200, 0, 0, 0);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  XChangeWindowAttributes(d, below, CWOverrideRedirect, &attrs);
  XSelectInput(d, below, ButtonPressMask);
  XMapWindow(d, below);
  XSync(d, False);

  FrameLoop& loop = Make(OverlayKind::Flag);
  SetSlot([](OverlaySlot& s) { s.enabled = 1; });
  loop.frame();  // mapped on top, click-through
  // The overlay's requests travel on its own connection: the click goes out on ours only once
  // the server shows the window mapped without an input region, or it would test nothing.
  ASSERT_TRUE(InfoWhen([](const qvtest::WindowInfo& i) { return i.viewable; }).input_shape_empty);
  qvtest::PointerMove(*probe_, 1420 + 100, 240 + 120);
  qvtest::PointerButton(*probe_, true);
  qvtest::PointerButton(*probe_, false);
  XEvent e;
  ASSERT_EQ(platform::x11::Wait(*probe_, -1, qvtest::kPatience), platform::x11::WaitResult::XInput);
  XNextEvent(d, &e);
  EXPECT_EQ(e.type, ButtonPress);
  EXPECT_EQ(e.xbutton.window, below);

  // Unlocked, the overlay takes the click: nothing reaches the window below.
  // The click waits until the server has the window's input region back, or it could reach the
  // window below before the overlay's request is read.
  Unlock();
  loop.frame();
  ASSERT_FALSE(InfoWhen([](const qvtest::WindowInfo& i) { return !i.input_shape_empty; }).input_shape_empty);
  qvtest::PointerButton(*probe_, true);
  qvtest::PointerButton(*probe_, false);
  EXPECT_EQ(platform::x11::Wait(*probe_, -1, 200ms), platform::x11::WaitResult::Timeout);
}

TEST_F(OverlayWindowX11, DragFromTheMiddleMovesAndFromACornerResizesDownToTheMinimum) {
  FrameLoop& loop = Make(OverlayKind::Relative);
  SetSlot([](OverlaySlot& s) { s.enabled = 1; });
  Unlock();
  loop.frame();
  // The press must find the window mapped and taking input on the server, whose requests came
  // on the overlay's own connection.
  const auto taking_input = [](const qvtest::WindowInfo& i) { return i.viewable && !i.input_shape_empty; };
  ASSERT_TRUE(taking_input(InfoWhen(taking_input)));

  // Move: press in the middle, drag by (+50, +30).
  qvtest::PointerMove(*probe_, 70 + 250, 280 + 150);
  qvtest::PointerButton(*probe_, true);
  qvtest::PointerMove(*probe_, 70 + 260, 280 + 155);
  qvtest::PointerMove(*probe_, 70 + 300, 280 + 180);
  qvtest::PointerButton(*probe_, false);
  ASSERT_TRUE(RunUntil([&] { return !Events().empty(); }));
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, 1);
  EXPECT_EQ(events[0].x, 120);
  EXPECT_EQ(events[0].y, 310);
  EXPECT_EQ(events[0].width, 500);
  EXPECT_EQ(events[0].height, 300);
  qvtest::WindowInfo info = InfoWhen([](const qvtest::WindowInfo& i) { return i.x == 120; });
  EXPECT_EQ(info.x, 120);
  EXPECT_EQ(info.y, 310);
  EXPECT_EQ(Slot().x, 120);

  // Resize: press 3 px inside the top-left corner and drag far past the other corner; the
  // window stops at the kind's minimum with its bottom-right corner in place.
  qvtest::PointerMove(*probe_, 120 + 3, 310 + 3);
  qvtest::PointerButton(*probe_, true);
  qvtest::PointerMove(*probe_, 900, 900);
  qvtest::PointerMove(*probe_, 1500, 1100);
  qvtest::PointerButton(*probe_, false);
  ASSERT_TRUE(RunUntil([&] { return Events().size() == 2; }));
  events = Events();
  EXPECT_EQ(events[1].width, 375);
  EXPECT_EQ(events[1].height, 110);
  EXPECT_EQ(events[1].x, 120 + 500 - 375);
  EXPECT_EQ(events[1].y, 310 + 300 - 110);
  info = InfoWhen([](const qvtest::WindowInfo& i) { return i.width == 375; });
  EXPECT_EQ(info.width, 375);
  EXPECT_EQ(info.height, 110);
  // The next frames neither move it back nor report again; they paint at the new size.
  for (int i = 0; i < 3; ++i) loop.frame();
  EXPECT_EQ(Events().size(), 2u);
  EXPECT_EQ(Info().width, 375);
}

TEST_F(OverlayWindowX11, WindowPixelsEqualThePaintedSurfaceWithAndWithoutSharedMemory) {
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "MIT-SHM" : "XPutImage");
    window::set_shared_memory_enabled(shm);
    FrameLoop& loop = Make(OverlayKind::Weather, &PaintTestPicture);
    SetSlot([](OverlaySlot& s) { s.enabled = 1; });
    const auto shm_frames = renderer::present_stats().shared_memory_frames.load();
    loop.frame();
    ASSERT_EQ(loop.painted_frames(), 1u);
    EXPECT_EQ(renderer::present_stats().shared_memory_frames.load() - shm_frames, shm ? 1u : 0u);

    const std::vector<std::uint32_t> want = Painted(PaintTestPicture, 240, 420);
    const auto pixels = ShownPixels(OverlayWindowId(), 240, 420, want);
    ASSERT_EQ(pixels.size(), want.size());
    int differing = 0;
    for (std::size_t i = 0; i < want.size(); ++i) differing += pixels[i] != want[i];
    EXPECT_EQ(differing, 0);
    // Opaque red at the left, fully transparent at the bottom right corner.
    EXPECT_EQ(pixels[10 * 240 + 5], 0xFFE5484Du);
    EXPECT_EQ(pixels[419 * 240 + 239], 0u);
    loop_.reset();
  }
}

TEST_F(OverlayWindowX11, AFrameChangingPartOfTheWindowPutsThatPartAndShowsTheWholeFrame) {
  // A card with a counter and a box that moves: each frame after the first puts only what
  // changed, and the window then shows what drawing the last frame whole shows.
  int frame = 0;
  bool outside_only = false;  // the next frame differs from the one before only off the window
  auto paint = [&](draw2d::Canvas& c, const FrameInputs& in) {
    c.fill_rounded_rect({0, 0, in.width, in.height}, 8, 8, draw2d::rgb_hex(0x0D0F12, 0.85f));
    c.fill_rect({0, 0, in.width / 2, 20}, draw2d::rgb_hex(0xE5484D));  // (5, 10) is opaque red
    const float x = 20.0f + static_cast<float>(frame % 7) * 9.5f;
    c.fill_ellipse({x, in.height - 40}, 12, 12, draw2d::rgb_hex(0x33C481, 0.8f));
    draw2d::draw_text(c, std::to_string(frame * 37), draw2d::text_format("Inter", 16, 700, draw2d::TextLayoutMode::SingleLine, false),
                      {10, 40, in.width - 10, 70}, draw2d::rgb_hex(0xECECF1));
    if (outside_only) c.fill_rect({in.width + 5, 0, in.width + 50, 20}, draw2d::rgb_hex(0x5B9CE6));
  };
  FrameLoop& loop = Make(OverlayKind::Flag, paint);
  SetSlot([](OverlaySlot& s) { s.enabled = 1; });
  const int w = static_cast<int>(Slot().width), h = static_cast<int>(Slot().height);
  renderer::PresentStats& stats = renderer::present_stats();
  const std::uint64_t pixels_before = stats.pixels.load();
  loop.frame();
  ASSERT_EQ(loop.painted_frames(), 1u);
  EXPECT_EQ(stats.pixels.load() - pixels_before, static_cast<std::uint64_t>(w) * h) << "the first frame is put whole";

  for (frame = 1; frame < 12; ++frame) {
    const std::uint64_t pixels = stats.pixels.load();
    loop.frame();
    EXPECT_LT(stats.pixels.load() - pixels, static_cast<std::uint64_t>(w) * h / 2) << "frame " << frame;
  }
  EXPECT_EQ(loop.painted_frames(), 12u);

  // A frame whose calls differ only where no pixel of the window is: nothing is put.
  --frame;
  outside_only = true;
  const std::uint64_t presented = stats.frames.load();
  loop.frame();
  EXPECT_EQ(loop.painted_frames(), 12u);
  EXPECT_EQ(loop.unchanged_frames(), 1u);
  EXPECT_EQ(stats.frames.load(), presented);

  const std::vector<std::uint32_t> want = Painted(paint, w, h);
  const std::vector<std::uint32_t> pixels = ShownPixels(OverlayWindowId(), w, h, want);
  ASSERT_EQ(pixels.size(), want.size());
  EXPECT_EQ(std::mismatch(pixels.begin(), pixels.end(), want.begin()).first - pixels.begin(),
            static_cast<std::ptrdiff_t>(pixels.size()))
      << "the first pixel that differs";
}

TEST_F(OverlayWindowX11, ExposedWindowShowsItsLastFrameWithoutARepaint) {
  // Weather is throttled and the test clock stands still: after its first frame it paints
  // again only when something it shows changes.
  FrameLoop& loop = Make(OverlayKind::Weather, &PaintTestPicture);
  SetSlot([](OverlaySlot& s) { s.enabled = 1; });
  loop.frame();
  const unsigned long id = OverlayWindowId();
  const std::vector<std::uint32_t> painted = Painted(PaintTestPicture, 240, 420);
  ASSERT_EQ(ShownPixels(id, 240, 420, painted), painted);

  // Another client clears the window and the server asks its owner to draw it again.
  XClearArea(probe_->display(), id, 0, 0, 0, 0, True);
  XSync(probe_->display(), False);
  ASSERT_EQ(qvtest::ReadPixels(*probe_, id, 240, 420)[10 * 240 + 5], 0u);
  ASSERT_TRUE(RunUntil([&] { return qvtest::ReadPixels(*probe_, id, 240, 420) == painted; }));
  EXPECT_EQ(loop.painted_frames(), 1u);
}

TEST_F(OverlayWindowX11, AFrameIsDrawnOnlyOnceTheServerHasCopiedTheOneBefore) {
  // Shared memory: the server reads a presented frame from the memory the next one is drawn
  // into. A server that stops before it gets to a frame must still show that frame.
  auto w = window::create_x11_window(OverlayKind::Flag, {30, 30, 120, 80});
  ASSERT_TRUE(w);
  w->set_shown(true);
  ASSERT_TRUE(w->wait_and_dispatch(nullptr, nullptr, 0ms));  // sends the map
  ASSERT_TRUE(InfoWhen([](const qvtest::WindowInfo& i) { return i.viewable; }).viewable);
  std::string error;
  auto r = w->create_renderer(120, 80, error);
  ASSERT_TRUE(r) << error;
  const draw2d::Color red = draw2d::rgb_hex(0xE5484D), blue = draw2d::rgb_hex(0x5B9CE6);
  draw2d::RecordingCanvas red_frame, blue_frame;
  red_frame.fill_rect({0, 0, 120, 80}, red);
  blue_frame.fill_rect({0, 0, 120, 80}, blue);
  r->wait_for_frame();
  ASSERT_TRUE(r->draw(red_frame, nullptr));

  struct Resume {
    int pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{server_->pid()};
  ASSERT_EQ(kill(server_->pid(), SIGSTOP), 0);
  ASSERT_TRUE(r->end_frame(error)) << error;
  std::thread next([&] {
    r->wait_for_frame();
    r->draw(blue_frame, &red_frame);
  });
  // Time for the next frame to draw, were it not held back until the server answers.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(kill(server_->pid(), SIGCONT), 0);
  next.join();

  const auto pixels = qvtest::ReadPixels(*probe_, OverlayWindowId(), 120, 80);
  ASSERT_EQ(pixels.size(), 120u * 80u);
  EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 0xFFE5484Du), 120 * 80) << "the stopped server's frame";
  r.reset();  // before its window
}

TEST_F(OverlayWindowX11, AScreenWithoutARefreshRatePacesFramesAtSixtyHertz) {
  // Xvfb's one mode has no pixel clock, so RandR gives no rate.
  EXPECT_EQ(renderer::screen_refresh_period(*probe_), renderer::refresh_period(60));
  const std::uint64_t errors = platform::x11::ErrorCount();
  auto connection = platform::x11::Connection::Open(server_->display_name());
  ASSERT_TRUE(connection);
  Window win = XCreateSimpleWindow(connection->display(), DefaultRootWindow(connection->display()), 0, 0, 50, 40, 0,
                                   0, 0);
  XVisualInfo info;
  ASSERT_TRUE(XMatchVisualInfo(connection->display(), DefaultScreen(connection->display()), 24, TrueColor, &info));
  std::string error;
  auto r = renderer::X11Renderer::create(*connection, win, info.visual, 50, 40, true, error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->refresh_period(), renderer::refresh_period(60));
  r.reset();
  XDestroyWindow(connection->display(), win);
  XSync(connection->display(), False);
  EXPECT_EQ(platform::x11::ErrorCount(), errors);
}

TEST_F(OverlayWindowX11, EveryNewRendererRaisesTheDeviceGenerationAndAResizeDoesNot) {
  std::vector<std::unique_ptr<OverlayWindow>> windows;
  std::vector<std::unique_ptr<OverlayRenderer>> renderers;
  const std::uint64_t before = draw2d::device_generation();
  for (OverlayKind kind : {OverlayKind::Fuel, OverlayKind::Wind, OverlayKind::Flag}) {
    windows.push_back(window::create_x11_window(kind, {10, 10, 200, 100}));
    ASSERT_TRUE(windows.back());
    std::string error;
    renderers.push_back(windows.back()->create_renderer(200, 100, error));
    ASSERT_TRUE(renderers.back()) << error;
  }
  EXPECT_EQ(draw2d::device_generation(), before + 3);
  EXPECT_TRUE(renderers[0]->resize(300, 150));
  EXPECT_EQ(renderers[0]->width(), 300u);
  EXPECT_EQ(renderers[0]->height(), 150u);
  EXPECT_EQ(draw2d::device_generation(), before + 3);
  renderers.clear();  // before their windows
}

TEST_F(OverlayWindowX11, BadBoundsNeitherCrashNorReachTheServerUnclamped) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x, y, w, h;
    int ex, ey, ew, eh;
  } cases[] = {
      // On the test's 1920 x 1200 screen: never larger than it, never wholly off it.
      {10, 20, 0, 0, 10, 20, 1, 1},
      {-70000, 70000, 300, 200, 0, 1000, 300, 200},
      {nan, nan, nan, nan, 0, 0, 1, 1},
      {5, 5, 1e9f, -40, 5, 5, 1920, 1},
      {1e30f, -1e30f, std::numeric_limits<float>::infinity(), 100, 0, 0, 1920, 100},
      {100, 50, 1e9f, 1e9f, 100, 50, 1920, 1200},
      {4000, 300, 400, 200, 1520, 300, 400, 200},
  };
  FrameLoop& loop = Make(OverlayKind::Battle);
  SetSlot([](OverlaySlot& s) { s.enabled = 1; });
  loop.frame();
  const auto errors = platform::x11::ErrorCount();
  for (const Case& c : cases) {
    SetSlot([&](OverlaySlot& s) {
      s.x = c.x;
      s.y = c.y;
      s.width = c.w;
      s.height = c.h;
    });
    loop.frame();
    const qvtest::WindowInfo info = InfoWhen([&](const qvtest::WindowInfo& i) {
      return i.x == c.ex && i.y == c.ey && i.width == c.ew && i.height == c.eh;
    });
    EXPECT_EQ(info.x, c.ex) << c.x;
    EXPECT_EQ(info.y, c.ey) << c.y;
    EXPECT_EQ(info.width, c.ew) << c.w;
    EXPECT_EQ(info.height, c.eh) << c.h;
  }
  EXPECT_EQ(platform::x11::ErrorCount(), errors);
  EXPECT_TRUE(Events().empty());
}

TEST_F(OverlayWindowX11, LostServerEndsPaintingNotTheProcess) {
  OverlayHandle h = qv_overlays_create();
  for (std::uint32_t k = 0; k < kOverlayKindCount; ++k) qv_overlays_set_enabled(h, k, 1);
  // Wait until every kind has its window mapped.
  const auto deadline = std::chrono::steady_clock::now() + qvtest::kPatience;
  std::size_t viewable = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    viewable = 0;
    for (unsigned long id : qvtest::FindWindowsByClass(*probe_, "QuorvalenOverlayWindow")) {
      viewable += qvtest::ReadWindow(*probe_, id).viewable;
    }
    if (viewable == kOverlayKindCount) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(viewable, kOverlayKindCount);
  probe_.reset();
  server_->Kill();
  // Every overlay thread notices on its next wait and ends; destroy joins them.
  qv_overlays_destroy(h);
  SUCCEED();
}

}  // namespace
}  // namespace qv::host
