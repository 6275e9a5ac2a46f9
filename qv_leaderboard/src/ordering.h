#pragma once
// Car orderings by race distance and by key, and the row order with hysteresis that keeps the
// Relative overlay steady. Pure functions over short lists; every ordering is stable, and a
// NaN distance or key ranks behind every number (NaNs among themselves keep their order).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "capture/engine/runtime_snapshot.h"

namespace qv::leaderboard {

// A car's progress: race distance = lap + lap fraction, in float32.
struct LapPair {
  std::int32_t lap = 0;
  float lap_dist_pct = 0.0f;
};

// A car id with its sort key.
struct KeyedId {
  std::int32_t id = 0;
  float key = 0.0f;
};

// The 1-based place of each pair by descending race distance; equal distances keep input order.
std::vector<std::int32_t> positions_by_distance(std::span<const LapPair> pairs);

// The input indices, leader first.
std::vector<std::size_t> order_by_position(std::span<const LapPair> pairs);

// One position per entry: the live position among the entries whose official position is
// above 0, else 0.
std::vector<std::int32_t> live_positions(std::span<const omb::SnapshotCar> cars);

// Sorts `ids` in place by descending key (the key of the first keyed entry with that id).
void sort_ids_by_key(std::vector<std::int32_t>& ids, std::span<const KeyedId> keyed);

// The previous order kept where the keys do not lead by more than `threshold`: ids no longer
// keyed drop out, new ids are appended by key, then settling passes let an id overtake its
// upper neighbour only when its key is greater by more than the threshold.
std::vector<std::int32_t> order_with_hysteresis(std::span<const std::int32_t> previous,
                                                std::span<const KeyedId> keyed, float threshold);

}  // namespace qv::leaderboard
