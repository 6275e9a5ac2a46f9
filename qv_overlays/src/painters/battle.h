#pragma once
// The Battle overlay: the player's fight for position in class, three rows (the car one class
// position ahead, the player, the car one behind) with the gap to the player sampled once per
// lap and the change of that gap since the lap before. The painter is paint::paint_battle
// (painters.h); this header holds its per-thread record and the rules it is built from. The
// rows themselves are paint/battle_rows.h.

#include <cstdint>
#include <span>

#include "capture/engine/runtime_snapshot.h"
#include "qv_leaderboard/src/car_trackers.h"
#include "qv_overlays/src/paint/battle_rows.h"
#include "qv_reflap/src/store.h"

namespace qv::battle {

// The gaps of one lap sample: the car ahead (negative seconds) and the car behind (positive).
struct BattleGapSample {
  std::int32_t ahead_valid = 0;
  float ahead_gap = 0.0f;
  std::int32_t behind_valid = 0;
  float behind_gap = 0.0f;
};

// The gaps at the player's last two lap changes.
struct BattleGapState {
  std::int32_t lap = -1;  // the player's lap at the last sample
  BattleGapSample current;
  BattleGapSample previous;
};

// What the Battle painter keeps from frame to frame (in its PainterState).
struct BattleState {
  // Speeds and stints the rows show; the key is the frame's session watch, which also resets
  // the gap samples.
  CarTrackers trackers;
  BattleGapState gaps;
  // Reference laps for the gap estimate, with their own session key (checked only on frames
  // that have a player car).
  reflap::RefLapState reflaps;
};

// The optional columns of the rows.
struct BattleColumns {
  bool position = true;
  bool number = true;
  bool name = true;
  bool stint = true;
  bool last = true;
  bool speed = false;
};

// The columns' x bounds in a window `width` pixels wide at text scale `s`: trend and gap at the
// right edge, then speed, last lap and stint leftwards; position and number from the left; the
// name between them. A column that does not fit is left out. The name needs room for a few
// letters (40 s): short of it, the columns give way to it in the order speed, stint, number,
// last lap, position; when not even that gives it the room, the name is left out instead.
BattleLayout battle_layout(float width, float s, const BattleColumns& columns);

// How many of the three rows, each `row_height` tall, fit whole in `room` pixels (0 to 3).
int battle_rows_that_fit(float room, float row_height);

// The cars one class position ahead of and behind the player (same class, another car index;
// the first such record of each). Null when there is none.
struct BattleOpponents {
  const omb::SnapshotCar* ahead = nullptr;
  const omb::SnapshotCar* behind = nullptr;
};
BattleOpponents battle_opponents(std::span<const omb::SnapshotCar> cars,
                                 const omb::SnapshotCar& player);

// Seconds between the player and `other` from the reference lap of whichever of the two is
// behind on track (skipping its own best lap while its lap is below 4); positive when `other`
// is ahead by the estimate. The sign the row shows is the caller's.
float battle_gap(const reflap::RefLapStore& store, const omb::SnapshotCar& player,
                 const omb::SnapshotCar& other);

// Takes `now` as the current sample when the player's lap is 1 or more and differs from the
// sampled lap; the sample it replaces becomes the previous one. True when it did.
bool sample_gaps(BattleGapState& gaps, std::int32_t player_lap, const BattleGapSample& now);

// The change of one gap between the two samples: valid only when both samples had the car.
struct BattleTrend {
  bool valid = false;
  float value = 0.0f;
};
BattleTrend ahead_trend(const BattleGapState& gaps);
BattleTrend behind_trend(const BattleGapState& gaps);

}  // namespace qv::battle
