/*
 * Drives one overlay kind on its own thread: it waits for a wake, copies the shared state under
 * the host lock, then settles click-through, placement, visibility and throttling from those
 * copies and paints last. The lock is held for the copies and for reporting a user's move, so
 * drawing and window calls do not hold up the setters. Two recordings take turns as the frame
 * being drawn and the one on the screen, so an identical frame costs no drawing. What is kept
 * between frames is touched without the lock, so a single thread has to drive a loop.
 */
#include "qv_overlays/src/frame_loop.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "platform/clock.h"
#include "platform/numeric.h"
#include "qv_overlays/src/crashlog.h"
#include "qv_overlays/src/painters/dispatch.h"

namespace qv::host {

FrameLoop::FrameLoop(OverlayKind kind, std::shared_ptr<HostShared> shared, std::unique_ptr<OverlayWindow> window,
                     PaintFn paint)
    : kind_(kind), shared_(std::move(shared)), window_(std::move(window)), paint_(std::move(paint)) {
  // The source writes into this same buffer on each frame, so its first call finds zeros instead
  // of indeterminate bytes.
  std::memset(&snapshot_, 0, sizeof snapshot_);
}

// The renderer goes before the window it presents to.
FrameLoop::~FrameLoop() { renderer_.reset(); }

bool FrameLoop::wait_and_frame(platform::AutoResetEvent* frame_event, std::chrono::milliseconds timeout) {
  // The broadcast passed here was chosen by the previous frame(), so a kind just enabled needs one
  // wake by its own event, window input or time-out before it follows the broadcast.
  if (!window_->wait_and_dispatch(frame_event, frame_broadcast_, timeout)) return false;
  frame();
  return true;
}

void FrameLoop::frame() {
  const auto k = static_cast<std::size_t>(kind_);

  // Slot, options, documents and the data source, copied under the lock.
  OverlaySlot slot;
  std::shared_ptr<const OverlayOptions> options;
  std::shared_ptr<const trackmap_geo::TrackGeometry> geometry;
  std::shared_ptr<const ChatState> chat;
  std::shared_ptr<const HeartRateState> heart_rate;
  std::shared_ptr<const idealinputs::IdealInputs> ideal_inputs;
  bool layout_locked = true;
  DataSourceFn source = nullptr;
  void* source_context = nullptr;
  {
    std::unique_lock lock(shared_->lock);
    slot = crashlog::checked_at(shared_->slots, k);
    // Woken for every frame only while enabled (the broadcast lives as long as the shared state).
    frame_broadcast_ = slot.enabled != 0 ? shared_->frame_broadcast.get() : nullptr;
    // The lock is dropped before the window call. on_screen_ can stay as it is, because showing
    // the window again passes through the visibility change below, which clears it.
    if (slot.enabled == 0) {
      lock.unlock();
      if (shown_) {
        window_->set_shown(false);
        shown_ = false;
      }
      return;
    }
    // Shared pointers keep these documents alive for the whole frame, even when a setter swaps in
    // new ones meanwhile.
    options = shared_->options[k];
    geometry = shared_->track_geometry;
    chat = shared_->twitch_chat;
    heart_rate = shared_->heart_rate;
    ideal_inputs = shared_->ideal_inputs;
    layout_locked = shared_->layout_locked;
    source = shared_->data_source_fn;
    source_context = shared_->data_source_context;
  }
  // The options are dereferenced below and by the kind's painter, so null becomes the defaults.
  if (!options) options = std::make_shared<const OverlayOptions>();

  // The snapshot.
  if (source) {
    // Called without the lock, so a slow source does not block the setters. A source replaced
    // meanwhile may still run for this frame, with the context copied alongside it.
    source(&snapshot_, source_context);
  } else {
    snapshot_ = default_snapshot();
  }
  // An unusable car count ends the frame before click-through, placement and painting, so the
  // window stays as it was. The log line is written once per loop, not per frame.
  if (auto count = bad_car_count(snapshot_)) {
    if (!bad_snapshot_logged_) {
      bad_snapshot_logged_ = true;
      crashlog::append_line(bad_car_count_line(kind_, *count));
    }
    return;
  }

  // Click-through.
  const bool through = click_through(layout_locked, slot);
  // click_through_ is the last decision, empty before the first; transparent_ is the mode the
  // window is in. Windows are created click-through, so a first decision of true makes no window
  // call and a first false makes one.
  if (!click_through_ || *click_through_ != through) {
    click_through_ = through;
    if (through != transparent_) {
      window_->set_click_through(through);
      transparent_ = through;
    }
  }

  // Placement: a finished user move goes to the slot and the shell; otherwise the slot's
  // bounds go to the window unless the user is still dragging it.
  MoveFlags flags = window_->take_move_flags();
  // Reading the flags cleared move-ended, so an end that could not be handled last time is joined
  // in here; Retry sets it again if this frame cannot handle it either.
  flags.move_ended = flags.move_ended || pending_move_end_;
  pending_move_end_ = false;
  const std::optional<WindowRect> rect = window_->rect();
  const Placement placement = decide_placement(slot, applied_, flags, rect);
  switch (placement.action) {
    case Placement::Action::ReportMove: {
      const WindowRect& r = placement.rect;
      {
        std::lock_guard lock(shared_->lock);
        // The local slot is only a copy. The shared one changes under the same lock as the event
        // queue, so a poller never gets the event while the slot still has the old bounds.
        OverlaySlot& s = crashlog::checked_at(shared_->slots, k);
        s.x = r.x;
        s.y = r.y;
        s.width = r.width;
        s.height = r.height;
        shared_->bounds_events.push_back(
            BoundsEvent{static_cast<std::int32_t>(kind_), r.x, r.y, r.width, r.height});
      }
      applied_ = r;
      break;
    }
    case Placement::Action::ApplySlot:
      window_->place(placement.rect);
      applied_ = placement.rect;
      break;
    case Placement::Action::Retry:
      pending_move_end_ = true;
      break;
    case Placement::Action::Keep:
      break;
  }

  // Visibility.
  const bool show = visible(slot, snapshot_, *options);
  if (show != shown_) {
    window_->set_shown(show);
    shown_ = show;
    // After a show or hide the window's image is not relied on: the next paint draws in full
    // instead of against the previous frame.
    on_screen_ = false;
  }
  if (!show) {
    // The streak is set after each throttle decision and cleared here, so throttle_allows can tell
    // a frame that follows a hidden spell.
    throttle_.streak = false;
    return;
  }

  // Throttle of the slow-changing kinds. A heart beating at a live rate is never held back.
  const auto now = platform::SteadyNow();
  if (throttled_kind(kind_)) {
    // Wall-clock time, because the reading is stamped in Unix epoch milliseconds; the throttle
    // itself runs on the steady clock.
    const bool beating =
        kind_ == OverlayKind::HeartRate &&
        heart_rate_live(heart_rate.get(),
                        std::chrono::duration_cast<std::chrono::milliseconds>(platform::UtcNow().time_since_epoch())
                            .count());
    if (!beating) {
      FingerprintInputs in;
      in.kind = kind_;
      in.snapshot = &snapshot_;
      in.options = options.get();
      in.track_geometry = geometry.get();
      in.twitch_chat = chat.get();
      in.heart_rate = heart_rate.get();
      in.ideal_inputs = ideal_inputs.get();
      in.rect = rect;
      in.click_through = through;
      in.spanish = overlay_language_spanish();
      // throttle_allows knows the frame's content by this number alone, so a new input that
      // affects the drawing has to be added above or its change goes unnoticed there.
      const std::uint64_t fingerprint = frame_fingerprint(in);
      const bool paint = throttle_allows(throttle_, now, fingerprint);
      throttle_.streak = true;
      if (!paint) return;
      // Recorded only for a frame that may paint, so a refused frame's content is not mistaken for
      // painted content.
      throttle_.last_fingerprint = fingerprint;
      throttle_.painted = true;
    }
  }
  throttle_.last_paint = now;

  FrameInputs inputs;
  inputs.kind = kind_;
  // These pointers borrow from this frame's locals and snapshot_: the painter may use them during
  // the call but must not keep them.
  inputs.slot = &slot;
  inputs.snapshot = &snapshot_;
  inputs.options = options.get();
  inputs.track_geometry = geometry.get();
  inputs.twitch_chat = chat.get();
  inputs.heart_rate = heart_rate.get();
  inputs.ideal_inputs = ideal_inputs.get();
  inputs.edit = !through;
  paint_frame(inputs);
}

void FrameLoop::paint_frame(const FrameInputs& base) {
  // Read again, as applying the slot may have resized the window since frame() read it.
  const std::optional<WindowRect> rect = window_->rect();
  if (!rect) return;
  const auto width = platform::saturating_cast<std::uint32_t>(rect->width);
  const auto height = platform::saturating_cast<std::uint32_t>(rect->height);
  if (width == 0 || height == 0) return;

  if (!renderer_) {
    std::string error;
    renderer_ = window_->create_renderer(width, height, error);
    if (!renderer_) {
      // Creation is tried again on each painted frame, but this flag, shared with the end_frame
      // failure below, limits the log to one line per loop.
      if (!render_error_logged_) {
        render_error_logged_ = true;
        crashlog::append_line(std::string(overlay_kind_name(kind_)) + ": no se pudo crear el render de la ventana: " +
                              error);
      }
      return;
    }
    on_screen_ = false;
  } else if (renderer_->width() != width || renderer_->height() != height) {
    // Cleared before the resize, whether or not it succeeds, so the next draw does not rely on an
    // image of the old size.
    on_screen_ = false;
    renderer_->resize(width, height);  // a failure is tried again next frame
    if (renderer_->width() == 0 || renderer_->height() == 0) return;
  }

  FrameInputs inputs = base;
  // The renderer's size and not the window's: after a failed resize they differ, and the drawing
  // must fit the surface that exists.
  inputs.width = static_cast<float>(renderer_->width());
  inputs.height = static_cast<float>(renderer_->height());
  draw2d::RecordingCanvas& frame = frames_[next_];
  frame.reset();
  paint_(frame, inputs);
  const draw2d::RecordingCanvas& shown = frames_[1 - next_];
  // With next_ at 0, frames_[0] was just recorded and frames_[1] is on the screen. Equal calls
  // return without swapping, so frames_[0] is simply recorded over next time.
  if (on_screen_ && frame.ops() == shown.ops()) {
    ++unchanged_frames_;
    return;
  }
  const bool changed = renderer_->draw(frame, on_screen_ ? &shown : nullptr);
  // The window's image now holds this frame; the one drawn next is compared with it.
  next_ = 1 - next_;
  if (!changed) {
    ++unchanged_frames_;
    return;
  }
  // The frame is drawn first and waits for its turn after (frames that follow the
  // publications seldom wait): what a wait holds back is the latest drawing.
  renderer_->wait_for_frame();
  std::string error;
  if (!renderer_->end_frame(error)) {
    // It is unknown what the window shows now, so the next frame is drawn in full even if its
    // calls are the same.
    on_screen_ = false;
    if (!render_error_logged_) {
      render_error_logged_ = true;
      crashlog::append_line(std::string(overlay_kind_name(kind_)) + ": render falló: " + error);
    }
    return;
  }
  on_screen_ = true;
  ++painted_frames_;
}

void run_overlay_with(OverlayKind kind, std::shared_ptr<HostShared> shared, RunningFlag running,
                      platform::AutoResetEvent* frame_event, const WindowFactory& make_window, PaintFn paint) {
  WindowRect bounds;
  {
    std::lock_guard lock(shared->lock);
    const OverlaySlot& slot = crashlog::checked_at(shared->slots, static_cast<std::size_t>(kind));
    bounds = {slot.x, slot.y, slot.width, slot.height};
  }
  std::unique_ptr<OverlayWindow> window = make_window(kind, bounds);
  if (!window) return;  // no display: this kind has no window until the host is made again
  window->place(bounds);
  FrameLoop loop(kind, std::move(shared), std::move(window), std::move(paint));
  // The flag is read only between frames, and a wait with an event has no time-out, so whoever
  // clears it must set the event afterwards.
  while (running->load()) {
    if (!loop.wait_and_frame(frame_event, frame_wait_limit(frame_event))) break;
  }
}

PaintFn kind_painter(OverlayKind kind) {
  // What the kind's painter keeps between frames lives as long as the thread's frame loop.
  auto state = std::make_shared<paint::PainterState>(kind);
  return [state](draw2d::Canvas& canvas, const FrameInputs& in) {
    paint::paint_overlay(canvas, in.kind, *in.slot, *in.snapshot, *in.options, in.track_geometry, in.twitch_chat,
                         in.heart_rate, in.ideal_inputs, in.width, in.height, in.edit, *state);
  };
}

}  // namespace qv::host
