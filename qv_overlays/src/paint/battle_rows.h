#pragma once
// The Battle overlay's rows: the car ahead in the player's class, the player and the car
// behind, each with its gap to the player and the change of that gap since the previous lap.
// The frame (paint_battle) picks the cars and keeps the gaps; this is the row painter and the
// gap estimate it calls.

#include <cstdint>
#include <unordered_map>

#include "capture/engine/runtime_snapshot.h"
#include "qv_leaderboard/src/car_trackers.h"
#include "qv_overlays/src/draw/draw2d.h"
#include "qv_reflap/src/interp.h"
#include "qv_reflap/src/store.h"

namespace qv::battle {

// The columns of the three rows, worked out once per frame. x bounds in pixels; a flag of 0
// hides its column (its bounds are then unused).
struct BattleRowLayout {
  std::int32_t position_shown = 0;
  float position_x0 = 0, position_x1 = 0;
  std::int32_t number_shown = 0;
  float number_x0 = 0, number_x1 = 0;
  std::int32_t name_shown = 0;
  float name_x0 = 0, name_x1 = 0;
  std::int32_t stint_shown = 0;
  float stint_x0 = 0, stint_x1 = 0;
  std::int32_t last_shown = 0;
  float last_x0 = 0, last_x1 = 0;
  std::int32_t speed_shown = 0;
  float speed_x0 = 0, speed_x1 = 0;
  float gap_x0 = 0, gap_x1 = 0;
  float trend_x0 = 0, trend_x1 = 0;
};
using BattleLayout = BattleRowLayout;

// What one row shows beside its car.
struct BattleRowValues {
  bool is_player = false;
  bool gap_valid = false;
  float gap = 0.0f;  // seconds, negative for the car ahead
  bool trend_valid = false;
  float trend = 0.0f;  // seconds; positive when the player gained
  std::uint16_t gap_decimals = 2;
  float speed_factor = 1.0f;  // 1 for km/h, 0.621371 for mph
};

// Draws one row from `top` to `top + height` (nothing without a car). `s` is the text scale;
// the trackers are the Battle frame's, read for one lookup each; `session_time` drives the
// blink of a large trend.
void paint_row(draw2d::Canvas& target, float s, float top, float height,
               const BattleRowLayout& layout, const omb::SnapshotCar* car,
               const BattleRowValues& values,
               const std::unordered_map<std::int32_t, float>& class_best,
               const pit::PitTracker& pits, const speed::CarSpeedTracker& speeds,
               double session_time);

// The trend's alpha: a blink from 0.55 to 1 and back twice per second of session time when
// |trend| >= 0.5, else 1.
float trend_alpha(float trend, double session_time);

// What the gap estimate needs of a car.
reflap::CarGapState car_gap_state(const omb::SnapshotCar& c);

// Seconds from the player to the other car, positive when it is ahead, from the reference lap
// of `reference_car` (its own best lap unless `skip_own_best`, else its class's) in `store`; a
// reference car without a car index (below 0) has no reference lap, and the estimate falls back
// to the cars' estimated times. Every painter that shows a gap between two cars on track uses it.
float gap_via_reference_lap(const reflap::RefLapStore& store, const omb::SnapshotCar& reference_car,
                            bool skip_own_best, const reflap::CarGapState& player,
                            const reflap::CarGapState& other, float key);

}  // namespace qv::battle
