/*
 * Offers the overlay host as C functions and holds the state its threads share. Setters that take
 * a handle change that state under the lock and wake the threads concerned after releasing it;
 * each thread's next frame then copies what it needs. User moves travel the other way, queued by
 * the frame loops and taken out by polling. Creating a host starts a supervisor thread and
 * destroying it stops and joins that thread, so no other call may use the handle during or after
 * destruction.
 */
#include "qv_overlays/src/host.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "capture/engine/runtime_snapshot.h"
#include "platform/thread.h"
#include "platform/utf8.h"
#include "qv_overlays/src/crashlog.h"

namespace qv {

// One value for the whole process, not per host, and outside the host lock, hence atomic.
std::atomic<std::uint8_t> OVERLAY_LANGUAGE{0};

}  // namespace qv

// The supervisor's thread holds its own references to shared and running, so both outlive this
// struct if needed. The thread must be joined before the struct is deleted.
struct QvOverlayHost {
  std::shared_ptr<qv::host::HostShared> shared;
  qv::host::RunningFlag running;
  platform::NamedThread supervisor;
};

namespace qv::host {

// Rows are x, y, width, height and are indexed by the numeric kind, so they must follow the order
// of OverlayKind. A row left out at the end would silently become all zeros.
const std::array<Bounds, kOverlayKindCount> kDefaultBounds = {{
    {60, 80, 320, 560},      // Fuel
    {70, 280, 500, 300},     // Relative
    {620, 80, 535, 500},     // Standings
    {700, 620, 360, 120},    // DeltaBar
    {700, 760, 280, 170},    // InputTelemetry
    {1180, 80, 260, 130},    // SessionTimer
    {860, 620, 200, 300},    // Radar
    {1180, 240, 240, 420},   // Weather
    {1180, 690, 180, 200},   // Wind
    {60, 650, 500, 64},      // Tachometer
    {1420, 240, 200, 240},   // Flag
    {1620, 240, 260, 260},   // LapTimer
    {400, 8, 800, 56},       // InfoBar
    {60, 730, 320, 64},      // SectorDelta
    {400, 940, 800, 150},    // FlatTrackMap
    {400, 1100, 800, 420},   // BlindSpot
    {60, 800, 410, 140},     // FasterCarsBehind
    {1620, 510, 450, 50},    // SlowCarAhead
    {1620, 570, 300, 140},   // Rejoin
    {60, 680, 170, 220},     // PitlaneHelper
    {1620, 720, 460, 110},   // Battle
    {1620, 840, 260, 220},   // TelemetryInspector
    {1620, 1070, 600, 540},  // GarageCover
    {1200, 940, 420, 360},   // TrackMap
    {1440, 8, 360, 90},      // CornerName
    {2090, 80, 400, 500},    // TwitchChat
    {1810, 8, 230, 130},     // HeartRate
    {60, 950, 340, 180},     // CornerCoach
}};

OverlaySlot default_slot(OverlayKind kind) {
  // The remainder keeps an out-of-range kind inside the table: a value equal to the count takes
  // row 0.
  const Bounds& b = kDefaultBounds[static_cast<std::size_t>(kind) % kOverlayKindCount];
  OverlaySlot slot;
  slot.x = b.x;
  slot.y = b.y;
  slot.width = b.width;
  slot.height = b.height;
  slot.show_lap_panel = kind == OverlayKind::Fuel ? 1 : 0;
  return slot;
}

// Gives each kind usable bounds and non-null options, so a frame can run before any setter was
// called.
HostShared::HostShared() {
  for (std::size_t k = 0; k < kOverlayKindCount; ++k) {
    slots[k] = default_slot(static_cast<OverlayKind>(k));
    options[k] = std::make_shared<const OverlayOptions>();
  }
}

void wake_overlay_threads(HostShared& shared, WakeWhom whom, bool tick) {
  // Events are collected under the lock and set after it, so a woken thread does not run straight
  // into a lock still held here. The shared pointers keep an event alive between the two steps,
  // and a kind without an event is skipped.
  std::array<std::shared_ptr<platform::AutoResetEvent>, kOverlayKindCount> events;
  std::shared_ptr<platform::AutoResetEvent> tick_wake;
  {
    std::lock_guard lock(shared.lock);
    for (std::size_t k = 0; k < kOverlayKindCount; ++k) {
      const bool wanted = whom.scope == WakeWhom::Scope::All ||
                          (whom.scope == WakeWhom::Scope::Kind && whom.kind == k) ||
                          (whom.scope == WakeWhom::Scope::Enabled && shared.slots[k].enabled != 0);
      if (wanted) events[k] = shared.frame_events[k];
    }
    if (tick) tick_wake = shared.tick_wake;
  }
  for (const auto& e : events) {
    if (e) e->Set();
  }
  if (tick_wake) tick_wake->Set();
}

std::shared_ptr<HostShared> shared_state(OverlayHandle handle) { return handle ? handle->shared : nullptr; }

}  // namespace qv::host

namespace {

using qv::host::HostShared;

// A text argument: null, invalid UTF-8 and a text longer than its reader takes (`max_bytes`)
// read as empty text, which no reader accepts. The length is found first and never beyond
// the limit, so a huge text costs no more than the longest one the reader takes.
std::string_view text_arg(const char* text, std::size_t max_bytes) {
  if (!text) return {};
  // Looking one byte past the limit separates a text that just fits from a longer one: with a
  // limit of 4, four bytes measure 4 and pass, while anything longer measures 5 and reads as
  // empty.
  const std::size_t length = ::strnlen(text, max_bytes + 1);
  if (length > max_bytes) return {};
  // The view borrows the caller's text, so it has to be parsed before the setter returns.
  const std::string_view s(text, length);
  return platform::IsValidUtf8(s) ? s : std::string_view();
}

// Setters index the slots directly with the kind, so this check comes first; an unknown kind is
// ignored without an error.
bool kind_ok(std::uint32_t kind) { return kind < qv::kOverlayKindCount; }

// After a setter changed the shared state: the threads it concerns look at it now, also the
// ones that wait for nothing else.
void wake(OverlayHandle handle, qv::host::WakeWhom whom, bool tick) {
  // Call this with the host lock released, since wake_overlay_threads takes it itself.
  qv::crashlog::guarded([&] { qv::host::wake_overlay_threads(*handle->shared, whom, tick); });
}

// Parses without the lock, then swaps the document in; the old one is released after the
// lock, so a large document is never freed while the overlay threads wait.
template <typename Doc, typename Parse>
void set_document(OverlayHandle handle, const char* text, std::size_t max_bytes,
                  std::shared_ptr<const Doc> HostShared::*field, Parse parse) {
  if (!handle) return;
  qv::crashlog::guarded([&] {
    // The result is swapped in even when it is null, as heart_rate_from_json returns for a refused
    // text, so a bad text clears the previous reading instead of keeping it.
    std::shared_ptr<const Doc> doc = parse(text_arg(text, max_bytes));
    {
      std::lock_guard lock(handle->shared->lock);
      std::swap((*handle->shared).*field, doc);
    }
  });
  // Disabled kinds are not woken: they copy the current documents in their first frame after being
  // enabled.
  wake(handle, qv::host::WakeWhom::enabled(), false);
}

}  // namespace

extern "C" {

OverlayHandle qv_overlays_create(void) {
  return qv::crashlog::guarded([] {
    qv::crashlog::install_fatal_error_hook();
    auto shared = std::make_shared<HostShared>();
    auto running = std::make_shared<std::atomic<bool>>(true);
    auto* host = new QvOverlayHost{shared, running, {}};
    try {
      // The lambda captures both shared pointers by value, so the thread does not depend on the
      // host struct, whose supervisor member is still being assigned as it starts.
      host->supervisor = platform::NamedThread(
          "", [shared, running] { qv::crashlog::guarded([&] { qv::host::run_supervisor(shared, running); }); },
          qv::host::kThreadStackSize);
    } catch (const std::bad_alloc&) {
      // Running out of memory is passed on to guarded; any other failure to start the thread is
      // fatal with its own message.
      throw;
    } catch (...) {
      qv::crashlog::fatal("failed to spawn thread");
    }
    return host;
  });
}

void qv_overlays_destroy(OverlayHandle handle) {
  if (!handle) return;
  qv::crashlog::guarded([&] {
    // Cleared before the wake: a thread woken first could still read true and go back to a wait
    // that has no time-out.
    handle->running->store(false);
    // Threads that wait without a time-out (the kinds not enabled) learn it from their event.
    qv::host::wake_overlay_threads(*handle->shared, qv::host::WakeWhom::all(), true);
    // The join comes between the wake and the delete: without the wake it could block for good,
    // and deleting first would destroy a thread object still in use.
    handle->supervisor.join();
    delete handle;
  });
}

bool qv_overlays_poll_bounds_event(OverlayHandle handle, BoundsEvent* out) {
  if (!handle || !out) return false;
  return qv::crashlog::guarded([&] {
    std::lock_guard lock(handle->shared->lock);
    auto& queue = handle->shared->bounds_events;
    // Each call takes the oldest event, so a caller repeats it until it returns false; out is left
    // untouched then.
    if (queue.empty()) return false;
    std::memcpy(static_cast<void*>(out), &queue.front(), sizeof(BoundsEvent));
    queue.pop_front();
    return true;
  });
}

// A data source is handed a pointer to a buffer of this type, and this gives the buffer's size in
// bytes to callers across the C boundary.
size_t qv_overlays_snapshot_size(void) { return sizeof(omb::RuntimeSnapshot); }

void qv_overlays_set_bounds(OverlayHandle handle, uint32_t kind, float x, float y, float width, float height) {
  if (!handle || !kind_ok(kind)) return;
  // The values are stored as given, and no bounds event is queued: this setter does not echo its
  // own change to the poller.
  qv::crashlog::guarded([&] {
    std::lock_guard lock(handle->shared->lock);
    handle->shared->slots[kind].x = x;
    handle->shared->slots[kind].y = y;
    handle->shared->slots[kind].width = width;
    handle->shared->slots[kind].height = height;
  });
  wake(handle, qv::host::WakeWhom::one(kind), false);
}

void qv_overlays_set_data_source(OverlayHandle handle, DataSourceFn fn, void* context, void* event) {
  if (!handle) return;
  qv::crashlog::guarded([&] {
    std::lock_guard lock(handle->shared->lock);
    // The function and its context change under one lock, so a frame never pairs a new function
    // with an old context. A null function makes frames use the default snapshot.
    handle->shared->data_source_fn = fn;
    handle->shared->data_source_context = context;
    handle->shared->new_data_event = event;
  });
  // The tick thread follows the new event from now on.
  wake(handle, qv::host::WakeWhom::enabled(), true);
}

void qv_overlays_set_enabled(OverlayHandle handle, uint32_t kind, uint8_t enabled) {
  if (!handle || !kind_ok(kind)) return;
  qv::crashlog::guarded([&] {
    std::lock_guard lock(handle->shared->lock);
    handle->shared->slots[kind].enabled = enabled;
  });
  // A disabled kind does not listen to the frame broadcast, so its own event has to bring the
  // news. The tick thread is woken too, as the set of enabled kinds may have changed.
  wake(handle, qv::host::WakeWhom::one(kind), true);
}

void qv_overlays_set_heart_rate_state(OverlayHandle handle, const char* json) {
  set_document(handle, json, qv::kMaxHeartRateDocumentBytes, &HostShared::heart_rate, qv::heart_rate_from_json);
}

void qv_overlays_set_ideal_inputs(OverlayHandle handle, const char* json) {
  set_document(handle, json, qv::idealinputs::kMaxDocumentBytes, &HostShared::ideal_inputs,
               qv::idealinputs::from_json);
}

// Takes no handle and wakes nobody, so a thread sees the new language at its next frame. Relaxed
// order is enough, as no other data is published through this value.
void qv_overlays_set_language(uint8_t language) { qv::OVERLAY_LANGUAGE.store(language, std::memory_order_relaxed); }

void qv_overlays_set_layout_locked(OverlayHandle handle, uint8_t locked) {
  if (!handle) return;
  qv::crashlog::guarded([&] {
    std::lock_guard lock(handle->shared->lock);
    handle->shared->layout_locked = locked != 0;
  });
  wake(handle, qv::host::WakeWhom::enabled(), false);
}

void qv_overlays_set_style(OverlayHandle handle, uint32_t kind, uint8_t show_header, uint8_t show_lap_panel,
                           int32_t lap_rows, uint8_t hide_when_not_in_session, uint8_t hide_in_replay,
                           uint8_t hide_in_garage, uint8_t movable, float font_scale, uint8_t font_auto,
                           const char* options_json) {
  if (!handle || !kind_ok(kind)) return;
  qv::crashlog::guarded([&] {
    // Parsed before the lock is taken: the overlay threads wait for it every frame.
    std::shared_ptr<const qv::OverlayOptions> options =
        qv::parse_overlay_options(text_arg(options_json, qv::kMaxOptionsBytes));
    // Taken once for the slot fields and the options together, so a frame sees either the whole
    // old style or the whole new one. Bounds and the enabled state are left alone.
    std::lock_guard lock(handle->shared->lock);
    qv::host::OverlaySlot& slot = handle->shared->slots[kind];
    slot.lap_rows = lap_rows;
    slot.font_scale = font_scale;
    slot.show_header = show_header;
    slot.show_lap_panel = show_lap_panel;
    slot.hide_when_not_in_session = hide_when_not_in_session;
    slot.hide_in_replay = hide_in_replay;
    slot.hide_in_garage = hide_in_garage;
    slot.movable = movable;
    slot.font_auto = font_auto;
    // The local was declared before the lock guard and is destroyed after it, so the old options
    // are released with the lock already free.
    std::swap(handle->shared->options[kind], options);
  });
  wake(handle, qv::host::WakeWhom::one(kind), false);
}

void qv_overlays_set_track_map_geometry(OverlayHandle handle, const char* json) {
  set_document(handle, json, qv::trackmap_geo::kMaxDocumentBytes, &HostShared::track_geometry,
               qv::trackmap_geo::from_json);
}

void qv_overlays_set_twitch_chat_state(OverlayHandle handle, const char* json) {
  set_document(handle, json, qv::kMaxChatDocumentBytes, &HostShared::twitch_chat, qv::chat_state_from_json);
}

}  // extern "C"
