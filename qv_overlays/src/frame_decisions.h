#pragma once
// The decisions of one overlay frame that need no window: the snapshot used without a data
// source, the snapshot check, click-through, placement, visibility, and the throttle of the
// slow-changing kinds with its fingerprint. The frame loop applies them to its window.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "capture/engine/runtime_snapshot.h"
#include "qv_overlays/src/heart_rate.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/options.h"
#include "qv_overlays/src/overlay_kind.h"

namespace qv::host {

// The record painted while no data source is registered: zero except the missing values.
omb::RuntimeSnapshot default_snapshot();

// The car count of a frame that is dropped (read as unsigned: a negative count is too large),
// or none when the count fits the car table.
std::optional<std::int64_t> bad_car_count(const omb::RuntimeSnapshot& snapshot);
// The crash-log line of a dropped frame.
std::string bad_car_count_line(OverlayKind kind, std::int64_t car_count);

// The window lets clicks through while the layout is locked, unless the overlay is movable.
inline bool click_through(bool layout_locked, const OverlaySlot& slot) { return layout_locked && slot.movable == 0; }

// Whether the window is shown this frame (the slot is enabled).
bool visible(const OverlaySlot& slot, const omb::RuntimeSnapshot& snapshot, const OverlayOptions& options);

// The window's rectangle as the window layer reports it.
struct WindowRect {
  float x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

// The user's move or resize: set from its start to its end, and at its end.
struct MoveFlags {
  bool moving = false;
  bool move_ended = false;
};

struct Placement {
  enum class Action {
    Keep,         // leave the window where it is
    ReportMove,   // the user left the window at `rect`: store it in the slot and report it
    ApplySlot,    // move the window to the slot's bounds
    Retry,        // the rectangle could not be read: keep the move-ended flag for the next frame
  };
  Action action = Action::Keep;
  WindowRect rect;  // ReportMove: the window's; ApplySlot: the slot's
};

// `applied` is the rectangle this thread last gave the window or last reported. A window
// rectangle that cannot be read decides nothing: bounds of 0 x 0 are never reported.
// Values within 0.5 of each other count as the same; NaN equals only NaN.
Placement decide_placement(const OverlaySlot& slot, const std::optional<WindowRect>& applied, MoveFlags flags,
                           const std::optional<WindowRect>& window_rect);

// ---- Throttle ----

// SessionTimer, Weather, GarageCover, TwitchChat and HeartRate repaint only when what they
// show changed, and at least every 0.5 s.
bool throttled_kind(OverlayKind kind);

// A live heart-rate reading: connected, a rate above 0, at most 10 s old by `now_ms` (a
// reading from the future is 0 ms old). The heart beats at that rate, so such a frame is
// never held back by the throttle.
bool heart_rate_live(const HeartRateState* state, std::int64_t now_ms);

struct FingerprintInputs {
  OverlayKind kind{};
  const omb::RuntimeSnapshot* snapshot = nullptr;
  const void* options = nullptr;  // identities: every push counts as a change
  const void* track_geometry = nullptr;
  const void* twitch_chat = nullptr;
  const void* heart_rate = nullptr;
  const void* ideal_inputs = nullptr;
  std::optional<WindowRect> rect;  // only its size is hashed
  bool click_through = false;
  bool spanish = false;
};
std::uint64_t frame_fingerprint(const FingerprintInputs& in);

struct ThrottleState {
  bool painted = false;  // a frame was painted on this thread
  std::chrono::steady_clock::time_point last_paint{};
  std::uint64_t last_fingerprint = 0;
  bool streak = false;   // the previous frame that got this far painted or skipped
};

// Whether a throttled kind paints this frame.
bool throttle_allows(const ThrottleState& state, std::chrono::steady_clock::time_point now,
                     std::uint64_t fingerprint);

}  // namespace qv::host
