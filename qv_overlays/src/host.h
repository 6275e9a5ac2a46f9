#pragma once
// The overlay host's shared state: one record behind one lock, written by the flat C
// functions on the shell's thread and read by the host's own threads.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/event.h"
#include "qv_carinfo/src/idealinputs.h"
#include "qv_carinfo/src/trackmap_geo.h"
#include "qv_carinfo/src/twitch_chat.h"
#include "qv_overlays/src/heart_rate.h"
#include "qv_overlays/src/options.h"
#include "qv_overlays/src/overlay_kind.h"
#include "qv_overlays/src/qv_overlays.h"

namespace qv {

// 0 English, any other value Spanish. Process-wide; survives destroy and create.
extern std::atomic<std::uint8_t> OVERLAY_LANGUAGE;

inline bool overlay_language_spanish() { return OVERLAY_LANGUAGE.load(std::memory_order_relaxed) != 0; }

}  // namespace qv

namespace qv::host {

struct Bounds {
  float x, y, width, height;
};

// Where each kind's window starts until the shell pushes its own bounds.
extern const std::array<Bounds, kOverlayKindCount> kDefaultBounds;

struct OverlaySlot {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  std::int32_t lap_rows = 4;
  float font_scale = 1.0f;
  std::uint8_t show_header = 0;
  std::uint8_t show_lap_panel = 0;
  std::uint8_t hide_when_not_in_session = 0;
  std::uint8_t hide_in_replay = 0;
  std::uint8_t hide_in_garage = 0;
  std::uint8_t movable = 0;
  std::uint8_t font_auto = 0;
  std::uint8_t enabled = 0;
};

// The slot of a fresh host: default bounds, lap panel on for Fuel only, everything disabled.
OverlaySlot default_slot(OverlayKind kind);

// Every field is read and written under `lock` only. The options maps and documents are
// immutable: take a reference under the lock, read it after releasing the lock.
struct HostShared {
  HostShared();

  std::mutex lock;
  std::deque<BoundsEvent> bounds_events;  // oldest first, unbounded
  std::array<OverlaySlot, kOverlayKindCount> slots;
  std::array<std::shared_ptr<const OverlayOptions>, kOverlayKindCount> options;
  DataSourceFn data_source_fn = nullptr;
  void* data_source_context = nullptr;
  void* new_data_event = nullptr;  // platform::AutoResetEvent*
  std::shared_ptr<const trackmap_geo::TrackGeometry> track_geometry;
  std::shared_ptr<const ChatState> twitch_chat;
  std::shared_ptr<const HeartRateState> heart_rate;
  std::shared_ptr<const idealinputs::IdealInputs> ideal_inputs;
  bool layout_locked = true;

  // The overlay threads' wake-ups, one per kind, made by the supervisor before it starts any
  // thread (an entry stays null when its event could not be made). A setter sets its kind's
  // once it changed the slot; destroy sets them all; the tick thread sets those of the enabled
  // kinds when it has no broadcast (below). A kind that is not enabled is woken by nothing else.
  std::array<std::shared_ptr<platform::AutoResetEvent>, kOverlayKindCount> frame_events;
  // The frames of all enabled kinds at once: the tick thread signals it for each frame, and the
  // thread of each enabled kind listens to it (one system call wakes them all). Made by the
  // supervisor with the events; null when it could not be made.
  std::shared_ptr<platform::BroadcastEvent> frame_broadcast;
  // Wakes the tick thread: a new data source, an overlay enabled or disabled, destroy.
  std::shared_ptr<platform::AutoResetEvent> tick_wake;
};

// Which overlay threads a change concerns: one kind's, the enabled kinds' (a document or the
// layout lock: a kind that is not enabled reads neither), or all (destroy).
struct WakeWhom {
  enum class Scope : std::uint8_t { Kind, Enabled, All } scope = Scope::Kind;
  std::size_t kind = 0;
  static WakeWhom one(std::size_t k) { return {Scope::Kind, k}; }
  static WakeWhom enabled() { return {Scope::Enabled, 0}; }
  static WakeWhom all() { return {Scope::All, 0}; }
};
// Sets the frame events of `whom` and, with `tick`, the tick thread's wake-up. Called without
// the lock: it takes it to read the events and sets them after letting it go.
void wake_overlay_threads(HostShared& shared, WakeWhom whom, bool tick);

// True from create until destroy; every host thread leaves its loop when it reads false.
using RunningFlag = std::shared_ptr<std::atomic<bool>>;

// Every host thread is started with this stack size.
inline constexpr std::size_t kThreadStackSize = 2u << 20;

// The supervisor thread's body: starts the tick and overlay threads and returns once they
// have all ended.
void run_supervisor(std::shared_ptr<HostShared> shared, RunningFlag running);

// The shared state behind a handle (null for a null handle), for in-process peers and tests.
std::shared_ptr<HostShared> shared_state(OverlayHandle handle);

}  // namespace qv::host
