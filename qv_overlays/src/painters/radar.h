#pragma once
// The Radar overlay: a top-down view of the cars within 60 m ahead of and behind the player,
// cars alongside moved into the lane the simulator's spotter names, and side bars that light
// up while a car is alongside. The painter is paint::paint_radar (painters.h); it keeps nothing
// between frames. These are the rules it is built from.

#include <cstdint>
#include <vector>

#include "capture/engine/runtime_snapshot.h"

namespace qv::radar {

// Metres ahead and behind that the view covers.
inline constexpr float kRange = 60.0f;
// Within this many metres a car is put into the spotter's lane.
inline constexpr float kAlongside = 4.0f;

enum Lane : std::uint8_t { kLaneLeft = 0, kLaneCentre = 1, kLaneRight = 2 };
enum Closeness : std::uint8_t { kFar = 0, kNear = 1, kVeryNear = 2 };

// What the spotter value says of each side (0 nothing, 1 a car, 2 two cars) and the lane a car
// alongside goes to.
struct SpotterSides {
  std::uint8_t left = 0;
  std::uint8_t right = 0;
  Lane lane = kLaneCentre;
};
SpotterSides spotter_sides(std::int32_t car_left_right);

// One car shown: y from -1 (60 m behind) to 1 (60 m ahead).
struct RadarBlip {
  float y = 0.0f;
  Lane lane = kLaneCentre;
  Closeness closeness = kFar;
};

// Closeness by the distance in metres: very near within 2.5 m, near within 8 m, else far.
Closeness closeness_at(float metres);

// The cars to show, in snapshot order: every car but the player's that is in the world, not on
// pit road, not in its stall or approaching the pits, and within 60 m along the lap (wrapped
// across the line). None without a track length above 0.
void radar_blips(const omb::RuntimeSnapshot& s, std::vector<RadarBlip>& out);

}  // namespace qv::radar
