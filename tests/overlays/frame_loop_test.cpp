/*
 * Drives a FrameLoop one frame at a time against a fake window and renderer. Tests change what the
 * loop reads (the slot and flags in HostShared, the source snapshot, the clock, the fake window's
 * state), run a frame and check the WindowLog, the queued bounds events and the crash log.
 * Painting and presenting are counted apart, because a painted frame is not presented if it
 * repeats the one on the screen. Make must come before Enable or Slot, since it sets the kind they
 * work on.
 */
#include "qv_overlays/src/frame_loop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/qv_overlays.h"
#include "tests/support/temp_env.h"

namespace qv::host {
namespace {

using namespace std::chrono_literals;

// What the loop did to its window, in order.
struct WindowLog {
  // Visibility, mouse and resize calls in order; placements go to placed instead.
  std::vector<std::string> calls;
  std::vector<WindowRect> placed;
  int renderers_made = 0;
  int frames_presented = 0;
  int frames_shown_without_wait = 0;  // a frame shown before the previous one was on the screen
  // One entry per painter call, so its length is the paint count.
  std::vector<std::pair<float, float>> paint_sizes;
  std::vector<bool> listened;  // per wait: whether it listened to the frame broadcast
};

// Checks the order draw, wait_for_frame, end_frame. draw sets drawing_ and clears waited_, a wait
// counts only while drawing_ is set, and end_frame clears drawing_ again. A wait made before the
// draw therefore leaves waited_ false, and the present is counted in frames_shown_without_wait.
class FakeRenderer final : public OverlayRenderer {
 public:
  FakeRenderer(WindowLog& log, std::uint32_t w, std::uint32_t h, bool fail_present)
      : log_(log), w_(w), h_(h), fail_present_(fail_present) {}
  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }
  bool resize(std::uint32_t w, std::uint32_t h) override {
    log_.calls.push_back("resize " + std::to_string(w) + "x" + std::to_string(h));
    w_ = w;
    h_ = h;
    return true;
  }
  void wait_for_frame() override { waited_ = drawing_; }
  bool draw(const draw2d::RecordingCanvas& frame, const draw2d::RecordingCanvas*) override {
    drawing_ = true;
    waited_ = false;
    canvas_.reset();
    frame.replay(canvas_);
    return true;
  }
  bool end_frame(std::string& error) override {
    // The wait comes between the drawing and the present.
    if (!waited_) ++log_.frames_shown_without_wait;
    drawing_ = false;
    if (fail_present_) {
      error = "device gone (0x887A0005)";
      return false;
    }
    ++log_.frames_presented;
    return true;
  }

 private:
  WindowLog& log_;
  std::uint32_t w_, h_;
  // Copied from the window when the renderer is made: setting FakeWindow::fail_present later does
  // not reach an existing renderer.
  bool fail_present_;
  bool waited_ = false;
  bool drawing_ = false;
  draw2d::RecordingCanvas canvas_;
};

class FakeWindow final : public OverlayWindow {
 public:
  explicit FakeWindow(WindowLog& log) : log_(log) {}

  // Returns at once whatever the timeout, and notes only whether a broadcast was passed.
  bool wait_and_dispatch(platform::AutoResetEvent*, const platform::BroadcastEvent* frames,
                         std::chrono::milliseconds) override {
    log_.listened.push_back(frames != nullptr);
    return true;
  }
  void set_shown(bool shown) override { log_.calls.push_back(shown ? "show" : "hide"); }
  void set_click_through(bool on) override { log_.calls.push_back(on ? "click-through" : "takes mouse"); }
  // The end of a move is handed out once and then cleared, while a running drag stays set until
  // the test changes it. A loop that cannot act on the end in that frame has to remember it.
  MoveFlags take_move_flags() override {
    MoveFlags f = flags;
    flags.move_ended = false;
    return f;
  }
  std::optional<WindowRect> rect() override { return rect_readable ? std::optional(rect_) : std::nullopt; }
  // Keeps the new bounds, so that rect() reads them back on the next frame.
  void place(const WindowRect& b) override {
    log_.placed.push_back(b);
    rect_ = b;
  }
  std::unique_ptr<OverlayRenderer> create_renderer(std::uint32_t w, std::uint32_t h, std::string& error) override {
    if (fail_renderer) {
      error = "no adapter (0x887A0004)";
      return nullptr;
    }
    ++log_.renderers_made;
    return std::make_unique<FakeRenderer>(log_, w, h, fail_present);
  }

  // The user drags the window to `r`.
  void user_moves_to(WindowRect r) {
    rect_ = r;
    flags = {false, true};
  }

  WindowLog& log_;
  MoveFlags flags;
  WindowRect rect_{};
  bool rect_readable = true;
  bool fail_renderer = false;
  bool fail_present = false;
};

// Global because CopySnapshot is a plain function with no state of its own; it ignores its second
// argument and fills dst with a whole RuntimeSnapshot.
omb::RuntimeSnapshot g_source_snapshot;
void CopySnapshot(void* dst, void*) { std::memcpy(dst, &g_source_snapshot, sizeof g_source_snapshot); }

class FrameLoopTest : public qvtest::TempEnvTest {
 protected:
  // Resets the global snapshot, so that one test's values do not reach the next.
  FrameLoopTest() {
    g_source_snapshot = default_snapshot();
    g_source_snapshot.connected = 1;
  }

  // The loop owns the window; window_ is a bare pointer for the tests, valid only while loop_
  // lives. kind_ is set before Slot() is called, because Slot() picks the slot by it.
  FrameLoop& Make(OverlayKind kind) {
    auto window = std::make_unique<FakeWindow>(log_);
    window_ = window.get();
    kind_ = kind;
    // Made at the slot's bounds, as the overlay thread makes it.
    window_->rect_ = {Slot().x, Slot().y, Slot().width, Slot().height};
    loop_ = std::make_unique<FrameLoop>(kind, shared_, std::move(window), [this](draw2d::Canvas& c, const FrameInputs& in) {
      log_.paint_sizes.emplace_back(in.width, in.height);
      last_edit_ = in.edit;
      // Unless a test asks for the same picture again, every frame draws something new.
      const float x = same_drawing_ ? 0.0f : static_cast<float>(log_.paint_sizes.size());
      c.fill_rect({x, 0, x + 1, 1}, draw2d::Color{1, 1, 1, 1});
    });
    return *loop_;
  }
  OverlaySlot& Slot() { return shared_->slots[static_cast<std::size_t>(kind_)]; }
  void Enable(bool on = true) {
    std::lock_guard lock(shared_->lock);
    Slot().enabled = on;
  }
  void UseSource() {
    std::lock_guard lock(shared_->lock);
    shared_->data_source_fn = &CopySnapshot;
  }
  // A copy taken under the lock. The queue is not emptied, so events add up over a test.
  std::vector<BoundsEvent> Events() {
    std::lock_guard lock(shared_->lock);
    return {shared_->bounds_events.begin(), shared_->bounds_events.end()};
  }
  int Paints() const { return static_cast<int>(log_.paint_sizes.size()); }
  std::string CrashLog() {
    const auto path = env_.root() / "Quorvalen" / "logs" / "crash.log";
    return std::filesystem::exists(path) ? qvtest::ReadText(path) : std::string();
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

  std::shared_ptr<HostShared> shared_ = std::make_shared<HostShared>();
  WindowLog log_;
  FakeWindow* window_ = nullptr;
  OverlayKind kind_{};
  // Declared after shared_ and log_, so it is destroyed first and the fakes it owns do not outlive
  // the log they refer to.
  std::unique_ptr<FrameLoop> loop_;
  bool last_edit_ = false;
  bool same_drawing_ = false;
};

// The second disabled frame adds no second hide, and the renderer made for the first paint is kept
// while the window is hidden.
TEST_F(FrameLoopTest, DisabledHidesWithinAFrameAndEnabledShowsAgain) {
  FrameLoop& loop = Make(OverlayKind::Relative);
  loop.frame();
  EXPECT_TRUE(log_.calls.empty()) << "a disabled kind does nothing";
  Enable();
  loop.frame();
  EXPECT_TRUE(loop.shown());
  EXPECT_EQ(Paints(), 1);
  Enable(false);
  loop.frame();
  EXPECT_FALSE(loop.shown());
  loop.frame();
  Enable();
  loop.frame();
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"show", "hide", "show"}));
  EXPECT_EQ(Paints(), 2);
  EXPECT_EQ(log_.renderers_made, 1);
  EXPECT_EQ(log_.frames_presented, 2);
}

TEST_F(FrameLoopTest, AKindListensToTheFrameBroadcastOnlyWhileEnabled) {
  // The tick thread wakes every enabled kind with one signal: a kind not enabled must not wake
  // with it (it waits for changes of its own slot alone).
  shared_->frame_broadcast = std::make_shared<platform::BroadcastEvent>();
  FrameLoop& loop = Make(OverlayKind::Relative);
  for (const bool enabled : {false, true, true, false, true}) {
    Enable(enabled);
    loop.wait_and_frame(nullptr, 0ms);
  }
  // The loop waits first and then runs the frame, so a wait knows only what the previous frame
  // found. This sixth wait shows what the fifth frame found.
  loop.wait_and_frame(nullptr, 0ms);
  // Each wait follows what the frame before it found.
  EXPECT_EQ(log_.listened, (std::vector<bool>{false, false, true, true, false, true}));
}

// Without a source the snapshot counts as not connected, so the hide flag applies. Three frames
// place the window once, as the bounds do not change after the first.
TEST_F(FrameLoopTest, WithoutADataSourceHideWhenNotInSessionStaysHidden) {
  FrameLoop& loop = Make(OverlayKind::Fuel);
  Enable();
  Slot().hide_when_not_in_session = 1;
  for (int i = 0; i < 3; ++i) loop.frame();
  EXPECT_FALSE(loop.shown());
  EXPECT_EQ(Paints(), 0);
  // The window is still placed at the slot's bounds while hidden.
  ASSERT_EQ(log_.placed.size(), 1u);
  EXPECT_EQ(log_.placed[0], (WindowRect{60, 80, 320, 560}));
  UseSource();  // connected
  loop.frame();
  EXPECT_TRUE(loop.shown());
  EXPECT_EQ(Paints(), 1);
}

// The drop comes before placing, showing and painting. The second bad count, -1, is dropped
// without a log line, although its value is new. 64 is the highest count let through.
TEST_F(FrameLoopTest, BadCarCountDropsTheWholeFrameAndLogsOnce) {
  FrameLoop& loop = Make(OverlayKind::Standings);
  Enable();
  UseSource();
  g_source_snapshot.car_count = 65;
  loop.frame();
  g_source_snapshot.car_count = -1;
  loop.frame();
  EXPECT_TRUE(log_.calls.empty());
  EXPECT_TRUE(log_.placed.empty());
  EXPECT_EQ(Paints(), 0);
  const std::string log = CrashLog();
  EXPECT_EQ(Count(log, "Standings: frame descartado, car_count=65 fuera de [0, 64]"), 1) << log;
  EXPECT_EQ(Count(log, "frame descartado"), 1) << log;
  g_source_snapshot.car_count = 64;
  loop.frame();
  EXPECT_TRUE(loop.shown());
  EXPECT_EQ(Paints(), 1);
}

// Four frames give three calls: the first shows the window, unlocking makes it take the mouse,
// locked but movable changes nothing, and locked and not movable returns to click-through.
TEST_F(FrameLoopTest, ClickThroughFollowsLockAndMovable) {
  FrameLoop& loop = Make(OverlayKind::Radar);
  Enable();
  loop.frame();  // locked, not movable: the window was created click-through, nothing to change
  EXPECT_FALSE(last_edit_);
  {
    std::lock_guard lock(shared_->lock);
    shared_->layout_locked = false;
  }
  loop.frame();
  EXPECT_TRUE(last_edit_);
  {
    std::lock_guard lock(shared_->lock);
    shared_->layout_locked = true;
    Slot().movable = 1;
  }
  loop.frame();
  {
    std::lock_guard lock(shared_->lock);
    Slot().movable = 0;
  }
  loop.frame();
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"show", "takes mouse", "click-through"}));
}

// The first drag ends 0.4 from the slot and is ignored. The second is reported once although two
// frames run, because its end flag is taken only once. The slot takes over the user's rectangle,
// so the loop finds no difference to apply and leaves the window where it is.
TEST_F(FrameLoopTest, UserMoveUpdatesTheSlotAndQueuesOneBoundsEvent) {
  FrameLoop& loop = Make(OverlayKind::DeltaBar);
  Enable();
  loop.frame();
  ASSERT_EQ(log_.placed.size(), 1u);

  // A drag that ends within 0.5 of the slot reports nothing.
  window_->user_moves_to({700.4f, 620, 360, 120});
  loop.frame();
  EXPECT_TRUE(Events().empty());

  window_->user_moves_to({720, 600, 300, 110});
  loop.frame();
  loop.frame();
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, 3);
  EXPECT_EQ(events[0].x, 720);
  EXPECT_EQ(events[0].y, 600);
  EXPECT_EQ(events[0].width, 300);
  EXPECT_EQ(events[0].height, 110);
  EXPECT_EQ(Slot().x, 720);
  EXPECT_EQ(Slot().width, 300);
  EXPECT_EQ(log_.placed.size(), 1u) << "the window is not moved back";
  EXPECT_EQ(log_.paint_sizes.back(), (std::pair<float, float>{300, 110}));
}

TEST_F(FrameLoopTest, ShellBoundsDuringADragWaitForItsEnd) {
  FrameLoop& loop = Make(OverlayKind::Flag);
  Enable();
  loop.frame();
  window_->flags = {true, false};
  window_->rect_ = {1500, 300, 200, 240};
  {
    // Without the drag this would be applied at once. When the drag ends the slot is overwritten
    // with x 1500, which is why the test has to write 10 again before it is placed.
    std::lock_guard lock(shared_->lock);
    Slot().x = 10;
  }
  loop.frame();
  EXPECT_EQ(log_.placed.size(), 1u);
  // The drag ends: the user's rectangle wins and is reported; the shell's push is replaced.
  window_->flags = {false, true};
  loop.frame();
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].x, 1500);
  // A later push from the shell is applied again.
  {
    std::lock_guard lock(shared_->lock);
    Slot().x = 10;
  }
  loop.frame();
  ASSERT_EQ(log_.placed.size(), 2u);
  EXPECT_EQ(log_.placed[1].x, 10);
}

// The fake hands out the end of the move in the first unreadable frame only, so the report made
// once the rectangle is readable proves that the loop kept it.
TEST_F(FrameLoopTest, UnreadableRectangleNeverReportsZeroBounds) {
  FrameLoop& loop = Make(OverlayKind::LapTimer);
  Enable();
  loop.frame();
  window_->user_moves_to({1000, 200, 260, 260});
  window_->rect_readable = false;
  loop.frame();
  loop.frame();
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Slot().x, 1620);
  EXPECT_EQ(Slot().width, 260);
  EXPECT_EQ(Paints(), 1) << "nothing is painted without a size";
  // Readable again: the move that ended meanwhile is reported, not undone.
  window_->rect_readable = true;
  loop.frame();
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].x, 1000);
  EXPECT_EQ(log_.placed.size(), 1u);
}

TEST_F(FrameLoopTest, ZeroSizeWindowGetsNoRendererUntilItHasASize) {
  FrameLoop& loop = Make(OverlayKind::Battle);
  Enable();
  {
    std::lock_guard lock(shared_->lock);
    Slot().width = 0;
  }
  loop.frame();
  loop.frame();
  EXPECT_EQ(log_.renderers_made, 0);
  {
    std::lock_guard lock(shared_->lock);
    Slot().width = 460;
  }
  loop.frame();
  EXPECT_EQ(log_.renderers_made, 1);
  {
    std::lock_guard lock(shared_->lock);
    Slot().height = 150;
  }
  // A new size resizes the existing renderer instead of making a second one.
  loop.frame();
  EXPECT_EQ(log_.renderers_made, 1);
  EXPECT_EQ(log_.calls.back(), "resize 460x150");
  EXPECT_EQ(log_.paint_sizes.back(), (std::pair<float, float>{460, 150}));
}

TEST_F(FrameLoopTest, RenderFailuresAreLoggedOnceAndRetried) {
  FrameLoop& loop = Make(OverlayKind::Wind);
  Enable();
  window_->fail_renderer = true;
  loop.frame();
  loop.frame();
  EXPECT_EQ(Paints(), 0);
  window_->fail_renderer = false;
  // Set before the next frame makes the renderer, which copies the flag. Creation now works and
  // the painter runs, but both presents fail without a log line, as the creation failure has
  // already used the single one.
  window_->fail_present = true;
  loop.frame();
  loop.frame();
  EXPECT_EQ(Paints(), 2);
  EXPECT_EQ(log_.frames_presented, 0);
  const std::string log = CrashLog();
  EXPECT_EQ(Count(log, "Wind: no se pudo crear el render de la ventana: no adapter (0x887A0004)"), 1) << log;
  EXPECT_EQ(Count(log, "render falló"), 0) << "one flag for both lines";
}

// Paints at 0 ms, not at 16 ms (100.1 is in the same second), and again at 32 ms, when 99.9 falls
// in another. The 40 frames cover 640 ms: the 32nd comes 512 ms after that paint and is due, and
// the 128 ms left are too short for another.
TEST_F(FrameLoopTest, ThrottledKindsPaintOnChangeAndTwiceASecond) {
  FrameLoop& loop = Make(OverlayKind::SessionTimer);
  Enable();
  UseSource();
  g_source_snapshot.session_time_remain = 100.2;
  loop.frame();
  EXPECT_EQ(Paints(), 1);
  env_.clock().Advance(16ms);
  g_source_snapshot.session_time_remain = 100.1;  // the same whole second
  loop.frame();
  EXPECT_EQ(Paints(), 1);
  env_.clock().Advance(16ms);
  g_source_snapshot.session_time_remain = 99.9;
  loop.frame();
  EXPECT_EQ(Paints(), 2);
  for (int i = 0; i < 40; ++i) {
    env_.clock().Advance(16ms);
    loop.frame();
  }
  EXPECT_EQ(Paints(), 3) << "one more after half a second";

  // Hidden, then shown again within the half second: it paints at once.
  {
    std::lock_guard lock(shared_->lock);
    Slot().hide_in_garage = 1;
  }
  g_source_snapshot.in_garage = 1;
  loop.frame();
  g_source_snapshot.in_garage = 0;
  env_.clock().Advance(16ms);
  loop.frame();
  EXPECT_EQ(Paints(), 4);

  // A language change repaints the next frame.
  env_.clock().Advance(16ms);
  qv_overlays_set_language(1);
  loop.frame();
  // The language is set without naming a host, so it is put back for the tests that follow.
  qv_overlays_set_language(0);
  EXPECT_EQ(Paints(), 5);
}

TEST_F(FrameLoopTest, UnthrottledKindsPaintEveryFrame) {
  FrameLoop& loop = Make(OverlayKind::InputTelemetry);
  Enable();
  for (int i = 0; i < 5; ++i) loop.frame();
  EXPECT_EQ(Paints(), 5);
  EXPECT_EQ(log_.frames_presented, 5);
  EXPECT_EQ(log_.frames_shown_without_wait, 0) << "each frame waits until the one before is shown";
}

// A drawing counts as unchanged only against the one last presented, at the same size and with the
// window still shown. Presents go from 1 to 2 for a new drawing, 3 when the old one returns, 4 for
// the new width and 5 after hiding and showing.
TEST_F(FrameLoopTest, AFrameThatDrawsWhatIsOnTheScreenIsNotPresentedAgain) {
  FrameLoop& loop = Make(OverlayKind::InputTelemetry);
  Enable();
  same_drawing_ = true;
  for (int i = 0; i < 4; ++i) loop.frame();
  EXPECT_EQ(Paints(), 4) << "the painter runs every frame";
  EXPECT_EQ(log_.frames_presented, 1);
  EXPECT_EQ(loop.unchanged_frames(), 3u);

  same_drawing_ = false;  // a change is presented
  loop.frame();
  EXPECT_EQ(log_.frames_presented, 2);

  same_drawing_ = true;  // back to the first picture: it differs from the one on the screen
  loop.frame();
  loop.frame();
  EXPECT_EQ(log_.frames_presented, 3);

  // A new size, and a window shown again, present the same drawing once more.
  window_->rect_.width += 10;
  {
    std::lock_guard lock(shared_->lock);
    Slot().width = window_->rect_.width;
  }
  loop.frame();
  EXPECT_EQ(log_.frames_presented, 4);
  Enable(false);
  loop.frame();
  Enable();
  loop.frame();
  EXPECT_EQ(log_.frames_presented, 5);
  loop.frame();
  EXPECT_EQ(log_.frames_presented, 5);
}

TEST_F(FrameLoopTest, HeartRatePaintsEveryFrameWhileALiveReadingIsShown) {
  FrameLoop& loop = Make(OverlayKind::HeartRate);
  Enable();
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          env_.clock().UtcNow().time_since_epoch())
                          .count();
  {
    std::lock_guard lock(shared_->lock);
    shared_->heart_rate = std::make_shared<const HeartRateState>(
        HeartRateState{static_cast<std::uint64_t>(now_ms), 72, true});
  }
  // These ten frames span 144 ms, where the throttle alone would allow one paint; the live reading
  // lifts it.
  for (int i = 0; i < 10; ++i) {
    loop.frame();
    env_.clock().Advance(16ms);
  }
  EXPECT_EQ(Paints(), 10);
  // Eleven seconds later the reading is stale: back to the throttle.
  env_.clock().Advance(11s);
  // The reading is now 11160 ms old, past the 10 s limit. The first frame below paints because
  // half a second has gone by since the last paint; the other nine fall within 144 ms of it.
  const int before = Paints();
  for (int i = 0; i < 10; ++i) {
    loop.frame();
    env_.clock().Advance(16ms);
  }
  EXPECT_EQ(Paints(), before + 1);
}

}  // namespace
}  // namespace qv::host
