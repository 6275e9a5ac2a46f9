#pragma once
// The PitlaneHelper overlay: guides the driver into, along and out of the pit lane. The speed
// against the pit speed limit (text, sign and bar), a limiter warning, the distance to the pit
// box, progress along the pit lane, a warning when the box lies early in the lane, throttle and
// clutch gauges for the exit, and the other cars on pit road. It shows on pit road and, unless
// told otherwise, while the car approaches its pit box. The painter is paint_pitlane_helper
// (painters.h); this header holds its per-thread record and the rules it is built from.

#include <cstdint>
#include <optional>
#include <string>

#include "capture/engine/runtime_snapshot.h"
#include "qv_leaderboard/src/car_trackers.h"
#include "qv_leaderboard/src/session_key.h"

namespace qv::pithelper {

// What the painter keeps from frame to frame: every car's pit-road visits and the lap
// fractions where pit road begins and ends, learned from the cars that drive through it and
// dropped on a new session.
struct PitHelperState {
  SessionKey key;
  pit::PitTracker tracker;
};

// The pit speed limit in km/h: the snapshot's limit in m/s × 3.6, to a thousandth of a km/h,
// when that is a finite number above 0, else none.
std::optional<float> speed_limit_kmh(const omb::RuntimeSnapshot& s);

// Whether the player's pit stall is known. The snapshot writes 0 for both a missing stall
// position and a missing track length, so only a length above 0 and a stall fraction above 0
// (and at most 1) count: a stall at exactly the line cannot be told from a missing one.
bool stall_known(const omb::RuntimeSnapshot& s);

// Metres along the lap to the pit stall, positive while it is ahead of the player (the lap
// fractions' difference wrapped into -0.5 .. 0.5); none when the stall is not known.
std::optional<float> box_distance_m(const omb::RuntimeSnapshot& s);

enum class Phase : std::uint8_t { kHidden, kApproach, kPitRoad };

// On pit road: the pit-road phase. Off it: hidden when only shown on pit road, else the
// approach phase from `approach_m` metres before a known stall up to the stall itself.
Phase phase_of(const omb::RuntimeSnapshot& s, bool on_pit_road_only, float approach_m);

enum class SpeedBand : std::uint8_t { kUnder, kNear, kOver };

// Under (or no limit known) up to the limit, near up to 5 % above it, over beyond.
SpeedBand speed_band(float kmh, std::optional<float> limit_kmh);

// x − floor(x), and 0 when rounding makes that 1: a lap-fraction distance in [0, 1).
float lap_frac(float x);

// The pit lane's length as a lap fraction from the learned entry to the learned exit; none
// when either is unknown or outside 0 .. 1, or the lane is empty.
std::optional<float> lane_length(const pit::PitTracker& tracker);

// How far along the pit lane the player is, 0 .. 1; none without a known lane. Off pit road
// the car is not in the lane yet: 0 (the fraction from the entry would wrap to a full lane
// just before it).
std::optional<float> lane_progress(const pit::PitTracker& tracker, float player_pct,
                                   bool on_pit_road);

// Whether the pit stall lies within the first `threshold` (0 .. 1) of the learned lane while it
// is still ahead; false without a known lane or stall.
bool early_pit_box(const omb::RuntimeSnapshot& s, const pit::PitTracker& tracker,
                   float threshold);

// The pit box distance text: "{:.0f}m" of the distance, "0m" once the box is behind unless
// `show_past`, an em dash without a known stall.
std::string box_distance_text(std::optional<float> metres, bool show_past);

}  // namespace qv::pithelper
