#pragma once
// One overlay thread's frame loop: each frame copies the kind's slot, options and documents
// under the host lock, copies the snapshot, decides click-through, placement and visibility,
// reports the user's moves back to the shell, and paints the kind into its window.
//
// The window and what presents its pixels are reached through the two interfaces below, so
// the loop runs in tests against fakes; the X11 ones live in window.h and renderer.h.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/event.h"
#include "qv_overlays/src/frame_decisions.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/draw/draw2d.h"

namespace qv::host {

// Presents a window's pixels. Made by the window at a positive size.
class OverlayRenderer {
 public:
  virtual ~OverlayRenderer() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  // False when it failed; the old size stays and the resize is tried again next frame.
  virtual bool resize(std::uint32_t width, std::uint32_t height) = 0;
  // Before a drawn frame is presented: waits (a bounded time) while the window presents
  // faster than the screen refreshes, so it presents at most at about the screen's rate. Called
  // after drawing; frames that follow the publications seldom wait at all.
  virtual void wait_for_frame() = 0;
  // Draws the calls of a frame, not shown yet. `shown` is the frame the window shows, the one
  // drawn last (null when the window shows none of this renderer's frames): the renderer may
  // draw only where the two differ. False when the window already shows what the frame draws:
  // there is nothing to present.
  virtual bool draw(const draw2d::RecordingCanvas& frame, const draw2d::RecordingCanvas* shown) = 0;
  // Shows what the frame drawn last changed; false, with the reason, when it could not be shown.
  virtual bool end_frame(std::string& error) = 0;
};

// The window of one overlay kind, owned by its thread.
class OverlayWindow {
 public:
  virtual ~OverlayWindow() = default;
  // Waits for the frame event (none: the time-out alone), a signal of the frame broadcast
  // (none: not listened to), the window's input or the time-out (kNoTimeout: none), then
  // handles every input that arrived (the user's move and resize, exposures).
  // False when the window is gone for good (the display connection broke): painting ends.
  virtual bool wait_and_dispatch(platform::AutoResetEvent* frame_event, const platform::BroadcastEvent* frames,
                                 std::chrono::milliseconds timeout) = 0;
  virtual void set_shown(bool shown) = 0;
  // Created click-through.
  virtual void set_click_through(bool click_through) = 0;
  // Reads the two flags and clears move-ended.
  virtual MoveFlags take_move_flags() = 0;
  // None when the rectangle cannot be read.
  virtual std::optional<WindowRect> rect() = 0;
  // Moves the window to the bounds (converted and clamped by the window) and keeps it on top.
  virtual void place(const WindowRect& bounds) = 0;
  // A renderer for this window at a positive size; null, with the reason, on failure.
  virtual std::unique_ptr<OverlayRenderer> create_renderer(std::uint32_t width, std::uint32_t height,
                                                          std::string& error) = 0;
};

// Makes the kind's window at the slot's bounds (hidden); null when there is no display.
using WindowFactory = std::function<std::unique_ptr<OverlayWindow>(OverlayKind, const WindowRect&)>;

// What one painted frame hands to the painter.
struct FrameInputs {
  OverlayKind kind{};
  const OverlaySlot* slot = nullptr;
  const omb::RuntimeSnapshot* snapshot = nullptr;
  const OverlayOptions* options = nullptr;
  const trackmap_geo::TrackGeometry* track_geometry = nullptr;
  const ChatState* twitch_chat = nullptr;
  const HeartRateState* heart_rate = nullptr;
  const idealinputs::IdealInputs* ideal_inputs = nullptr;
  float width = 0, height = 0;
  bool edit = false;  // the window takes the mouse
};
using PaintFn = std::function<void(draw2d::Canvas&, const FrameInputs&)>;

// Paints frames of `kind` through the paint operation, with a painter state of its own.
PaintFn kind_painter(OverlayKind kind);

class FrameLoop {
 public:
  FrameLoop(OverlayKind kind, std::shared_ptr<HostShared> shared, std::unique_ptr<OverlayWindow> window,
            PaintFn paint);
  ~FrameLoop();

  // One frame after the wait: every step from the slot copy to the present.
  void frame();
  // Waits, then runs a frame; false when the window is gone.
  bool wait_and_frame(platform::AutoResetEvent* frame_event, std::chrono::milliseconds timeout);

  OverlayWindow& window() { return *window_; }
  // The frame broadcast the next wait listens to: while the kind is enabled.
  const platform::BroadcastEvent* frame_broadcast() const { return frame_broadcast_; }
  bool shown() const { return shown_; }
  // Frames drawn and shown; frames whose drawing matched the frame on the screen (the same
  // calls, or calls that change no pixel) are counted apart, as they were not put into the
  // window again.
  std::uint64_t painted_frames() const { return painted_frames_; }
  std::uint64_t unchanged_frames() const { return unchanged_frames_; }

 private:
  void paint_frame(const FrameInputs& inputs);

  OverlayKind kind_;
  std::shared_ptr<HostShared> shared_;
  std::unique_ptr<OverlayWindow> window_;
  PaintFn paint_;
  bool shown_ = false;
  bool transparent_ = true;
  std::optional<bool> click_through_;
  std::optional<WindowRect> applied_;
  bool pending_move_end_ = false;  // a move ended while the rectangle could not be read
  // The frame broadcast, listened to while the kind is enabled (as of the last frame).
  const platform::BroadcastEvent* frame_broadcast_ = nullptr;
  std::unique_ptr<OverlayRenderer> renderer_;
  bool render_error_logged_ = false;
  bool bad_snapshot_logged_ = false;
  ThrottleState throttle_;
  omb::RuntimeSnapshot snapshot_;
  // The painter draws into a recording first: the frame shown last (`frames_[1 - next_]`,
  // when `on_screen_`) and the one being drawn. A frame equal to the one on the screen is
  // neither drawn nor presented; another is drawn by the renderer where it differs from it.
  std::array<draw2d::RecordingCanvas, 2> frames_;
  std::size_t next_ = 0;
  bool on_screen_ = false;
  std::uint64_t painted_frames_ = 0;
  std::uint64_t unchanged_frames_ = 0;
};

// An overlay thread's body with the window made by `make_window` (ending quietly when there is
// none): runs frames until the running flag is false or the window is gone.
void run_overlay_with(OverlayKind kind, std::shared_ptr<HostShared> shared, RunningFlag running,
                      platform::AutoResetEvent* frame_event, const WindowFactory& make_window, PaintFn paint);

// How long a frame waits for its event at most when nothing else wakes it.
inline constexpr std::chrono::milliseconds kFrameTimeout{16};
// A wait for the event (or the window's input) alone.
inline constexpr std::chrono::milliseconds kNoTimeout = std::chrono::milliseconds::max();

// How long an overlay thread waits for its next frame: with an event, for it and the frame
// broadcast alone (the tick thread wakes an enabled kind for every frame, a setter when the
// kind's slot changed, destroy at the end); without one, the frame time.
inline std::chrono::milliseconds frame_wait_limit(const platform::AutoResetEvent* frame_event) {
  return frame_event ? kNoTimeout : kFrameTimeout;
}

}  // namespace qv::host
