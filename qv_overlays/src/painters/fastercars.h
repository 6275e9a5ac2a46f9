#pragma once
// The FasterCarsBehind overlay: up to five rows of the cars closing from behind within a few
// seconds, each with its class colour, an optional licence badge, the driver's name and the
// gap; a car within a second pulses in orange. The painter is paint::paint_faster_cars_behind
// (painters.h); this header holds its per-thread record and the rules it is built from.

#include <cstdint>
#include <span>
#include <vector>

#include "capture/engine/runtime_snapshot.h"
#include "qv_reflap/src/store.h"

namespace qv::fastercars {

// What the painter keeps from frame to frame: the reference laps of every car with their
// session key (emptied on a new session type or the clock going back more than 5 s).
struct FasterCarsState {
  reflap::RefLapState reflaps;
};

// A car of the list with its gap to the player (seconds, negative behind).
struct FasterCarEntry {
  std::int32_t car_idx = -1;
  float gap = 0.0f;
};

// The class pace a car is compared by: its class's estimated lap when it is a number above 0,
// else 90 s.
float class_pace(float class_est_lap_time);

// Which cars to list, in order: every car but the player's and the pace car that is in the
// world, not on pit road, between `threshold` (seconds, negative) and 0 behind the player
// (level excluded), and, with `only_faster`, of a class whose pace is below the player's. With
// `closest_first` the car nearest behind comes first, else the farthest; equal gaps keep
// snapshot order.
struct FasterCarsRule {
  float threshold = -1.5f;
  bool only_faster = true;
  bool closest_first = true;
};
void faster_cars(const reflap::RefLapStore& store, std::span<const omb::SnapshotCar> cars,
                 const omb::SnapshotCar& player, std::int32_t pace_car_idx,
                 const FasterCarsRule& rule, std::vector<FasterCarEntry>& out);

}  // namespace qv::fastercars
