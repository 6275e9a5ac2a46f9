/*
 * Pure functions that turn a snapshot, a slot and a few flags into the answers one overlay frame
 * needs. Nothing here keeps state between calls: the last applied rectangle, the move flags and
 * the ThrottleState come in as arguments, so the caller has to carry them from frame to frame. A
 * count returned by bad_car_count goes into bad_car_count_line for the log text. The value
 * frame_fingerprint builds goes to throttle_allows, which compares it with the one stored in the
 * state.
 */
#include "qv_overlays/src/frame_decisions.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "platform/numeric.h"

namespace qv::host {

omb::RuntimeSnapshot default_snapshot() {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  omb::RuntimeSnapshot s;
  // Must come before the assignments below, which replace zero wherever zero would read as a real
  // value.
  std::memset(&s, 0, sizeof s);
  s.session_time_remain = std::numeric_limits<double>::quiet_NaN();
  s.session_laps_remain = -1;
  s.session_laps_total = -1;
  s.lap_time = kNaN;
  s.delta = kNaN;
  s.brake_bias = kNaN;
  s.delta_to_optimal = kNaN;
  s.reserved_15296 = -1;
  s.incidents = -1;
  s.pace_car_idx = -1;
  s.radio_transmit_car_idx = -1;
  s.track_id = -1;
  s.track_wetness = -1.0f;
  for (float* f : {&s.fuel_avg_3_laps, &s.fuel_avg_10_laps, &s.fuel_avg_green_laps, &s.fuel_last_lap_liters,
                   &s.fuel_qual_per_lap_liters, &s.fuel_needed, &s.pit_fuel_to_add_liters, &s.fuel_at_finish_liters,
                   &s.fuel_target_per_lap_liters, &s.fuel_smoothed_per_lap_liters}) {
    *f = kNaN;
  }
  return s;
}

// The cast makes one comparison cover both ends: -1 becomes 4294967295 and fails the limit. The
// signed original is returned, so the log line still shows -1.
std::optional<std::int64_t> bad_car_count(const omb::RuntimeSnapshot& snapshot) {
  if (static_cast<std::uint32_t>(snapshot.car_count) <= omb::kSnapshotMaxCars) return std::nullopt;
  return snapshot.car_count;
}

std::string bad_car_count_line(OverlayKind kind, std::int64_t car_count) {
  return fmt::format("{}: frame descartado, car_count={} fuera de [0, {}] — el motor de captura no está "
                     "publicando un snapshot válido",
                     overlay_kind_name(kind), car_count, omb::kSnapshotMaxCars);
}

// The slot's hide flags are tested first, so a session option set to true cannot bring back an
// overlay they hide. A missing or non-boolean option leaves it visible.
bool visible(const OverlaySlot& slot, const omb::RuntimeSnapshot& snapshot, const OverlayOptions& options) {
  if (slot.hide_when_not_in_session == 1 && snapshot.connected == 0) return false;
  if (slot.hide_in_replay == 1 && snapshot.replay_active == 1) return false;
  if (slot.hide_in_garage == 1 && snapshot.in_garage == 1) return false;
  if (const char* key = session_visibility_key(snapshot.session_type)) {
    const nlohmann::json* v = options.find(key);
    if (v && v->is_boolean()) return v->get<bool>();
  }
  return true;
}

namespace {

bool same(float a, float b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na && nb;
  return std::fabs(static_cast<double>(a) - static_cast<double>(b)) <= 0.5;
}

bool same(const WindowRect& a, const WindowRect& b) {
  return same(a.x, b.x) && same(a.y, b.y) && same(a.width, b.width) && same(a.height, b.height);
}

WindowRect slot_rect(const OverlaySlot& slot) { return {slot.x, slot.y, slot.width, slot.height}; }

}  // namespace

// The order of the tests matters. A finished move is compared with the slot before the slot is
// applied; otherwise the window would jump back and the user's new position would be lost. With
// the slot at x = 100, a window left at 100.4 is not reported, while one left at 101 is.
Placement decide_placement(const OverlaySlot& slot, const std::optional<WindowRect>& applied, MoveFlags flags,
                           const std::optional<WindowRect>& window_rect) {
  if (!window_rect) {
    // Nothing is known of where the window is: neither report nor move it this frame.
    return {flags.move_ended ? Placement::Action::Retry : Placement::Action::Keep, {}};
  }
  if (flags.move_ended && !same(*window_rect, slot_rect(slot))) {
    return {Placement::Action::ReportMove, *window_rect};
  }
  // Nothing is applied during a move, so the slot does not pull against the drag. An empty
  // `applied` forces the first placement.
  if (!flags.moving && (!applied || !same(slot_rect(slot), *applied))) {
    return {Placement::Action::ApplySlot, slot_rect(slot)};
  }
  return {};
}

bool throttled_kind(OverlayKind kind) {
  switch (kind) {
    case OverlayKind::SessionTimer:
    case OverlayKind::Weather:
    case OverlayKind::GarageCover:
    case OverlayKind::TwitchChat:
    case OverlayKind::HeartRate:
      return true;
    default:
      return false;
  }
}

bool heart_rate_live(const HeartRateState* state, std::int64_t now_ms) {
  if (!state || !state->connected || state->bpm == 0) return false;
  const std::uint64_t now = now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms);
  // Tested before subtracting because unsigned arithmetic would wrap to a huge age. A reading at
  // 5000 is still live at 15000 and no longer at 15001.
  const std::uint64_t age = state->updated_at_ms > now ? 0 : now - state->updated_at_ms;
  return age <= 10000;
}

namespace {

// A 64-bit FNV-1a over the inputs with a final avalanche; it is only ever compared with the
// previous fingerprint of the same thread.
class Hasher {
 public:
  // Hashes the raw bytes, so a type with padding would give unstable results, and a pointer counts
  // by its address, not by what it points to.
  template <typename T>
  void add(const T& value) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    for (unsigned char b : bytes) {
      h_ ^= b;
      h_ *= 0x100000001b3ULL;
    }
  }
  std::uint64_t finish() const {
    std::uint64_t z = h_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

constexpr std::int64_t kNonFinite = std::numeric_limits<std::int64_t>::min();

// Drops the fraction so that small changes do not alter the fingerprint: 59.9 and 59.1 both give
// 59. NaN and both infinities share one value.
std::int64_t truncated(double v) { return std::isfinite(v) ? platform::saturating_cast<std::int64_t>(v) : kNonFinite; }

// The value in whole steps (rounded, halves away from zero); the step is the 32-bit float
// widened, as the painters show it.
std::int64_t stepped(float v, float step) {
  // Has to precede the division and rounding, which need a finite number. With a step of 0.01,
  // 21.504 gives 2150 and 21.506 gives 2151.
  if (!std::isfinite(v)) return kNonFinite;
  return platform::saturating_round<std::int64_t>(static_cast<double>(v) / static_cast<double>(step));
}

}  // namespace

std::uint64_t frame_fingerprint(const FingerprintInputs& in) {
  Hasher h;
  h.add(static_cast<std::uint32_t>(in.kind));
  if (in.snapshot) {
    const omb::RuntimeSnapshot& s = *in.snapshot;
    switch (in.kind) {
      case OverlayKind::SessionTimer:
        h.add(truncated(s.session_time_remain));
        h.add(s.session_laps_remain);
        h.add(s.session_state);
        h.add(s.player_lap);
        h.add(s.incidents);
        break;
      case OverlayKind::Weather:
        h.add(stepped(s.air_temp_c, 0.01f));
        h.add(stepped(s.track_temp_c, 0.01f));
        h.add(stepped(s.humidity, 0.001f));
        h.add(stepped(s.precipitation, 0.001f));
        h.add(stepped(s.track_wetness, 0.001f));
        h.add(stepped(s.wind_dir_rad, 0.001f));
        h.add(stepped(s.wind_vel_ms, 0.01f));
        h.add(s.pits_open);
        break;
      case OverlayKind::GarageCover:
        h.add(s.in_garage);
        break;
      // The remaining throttled kinds take nothing from the snapshot; their changes show through
      // the document pointers below.
      default:
        break;
    }
  }
  h.add(in.options);
  for (const void* doc : {in.track_geometry, in.twitch_chat, in.heart_rate, in.ideal_inputs}) {
    h.add(static_cast<std::uint8_t>(doc != nullptr));
    h.add(doc);
  }
  // A missing rectangle hashes as 0 x 0. Position is left out, so moving the window alone does not
  // cause a repaint.
  const WindowRect r = in.rect.value_or(WindowRect{});
  h.add(r.width);
  h.add(r.height);
  h.add(static_cast<std::uint8_t>(in.click_through));
  h.add(static_cast<std::uint8_t>(in.spanish));
  return h.finish();
}

bool throttle_allows(const ThrottleState& state, std::chrono::steady_clock::time_point now,
                     std::uint64_t fingerprint) {
  // Without an earlier paint or an unbroken streak there is no valid fingerprint to compare with,
  // so the frame paints whatever its inputs.
  if (!state.painted || !state.streak) return true;
  // A clock that went backwards counts as no time passed.
  if (now > state.last_paint && now - state.last_paint >= std::chrono::milliseconds(500)) return true;
  return fingerprint != state.last_fingerprint;
}

}  // namespace qv::host
