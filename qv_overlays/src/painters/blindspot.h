#pragma once
// The BlindSpot overlay: cars alongside the player. The simulator's spotter says only on which
// side a car is, so every other car within a few metres ahead or behind along the lap is shown
// on the side (or both sides) the spotter names: as marks on a bar at the window's edge, or as
// one box per side. The painter is paint::paint_blind_spot (painters.h); it keeps nothing
// between frames. These are the rules it is built from.

#include <cstdint>
#include <vector>

#include "capture/engine/runtime_snapshot.h"

namespace qv::blindspot {

enum Side : std::int32_t { kLeft = 0, kRight = 1, kBoth = 2 };

// The side a car goes to by the spotter value: left for "car left" and "two cars left", right
// for "car right" and "two cars right", both sides for anything else (clear and off included).
Side side_of(std::int32_t car_left_right);

// One car in range: `offset` from -1 (the full range behind) to 1 (the full range ahead).
struct BlindSpotCar {
  float offset = 0.0f;
  Side side = kBoth;
};

// The cars within `ahead` metres ahead or `behind` metres behind the player along the lap
// (wrapped across the line), in snapshot order: every car but the player's and the pace car
// that is not on pit road, not in its stall and not approaching the pits. None without a track
// length above 0.
void cars_in_range(const omb::RuntimeSnapshot& s, float ahead, float behind,
                   std::vector<BlindSpotCar>& out);

}  // namespace qv::blindspot
