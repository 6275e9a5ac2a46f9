/*
 * Ranks cars by progress and ids by key, with one comparison, ahead, behind both stable sorts.
 * positions_by_distance does the ranking by distance; order_by_position inverts its result, and
 * live_positions feeds it a filtered list and maps the places back. order_with_hysteresis starts
 * from the order it is given and uses sort_ids_by_key only for ids new to it. Nothing is
 * remembered between calls, so rows stay steady only if the caller passes the last result back as
 * `previous`.
 */
#include "qv_leaderboard/src/ordering.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace qv::leaderboard {
namespace {

// "a is ahead of b": greater first, NaN behind every number. A strict weak order.
bool ahead(float a, float b) {
  // Testing a first makes two NaNs equal, false both ways. With a > b alone a NaN would tie with
  // every number, which is no valid order for std::stable_sort.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

float race_distance(const LapPair& p) {
  return static_cast<float>(p.lap) + p.lap_dist_pct;
}

// The key of the first keyed entry with this id; NaN when there is none.
float key_of(std::int32_t id, std::span<const KeyedId> keyed) {
  for (const auto& k : keyed)
    if (k.id == id) return k.key;
  return std::nanf("");
}

bool contains(const std::vector<std::int32_t>& ids, std::int32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// Sorts indices rather than pairs, then writes each rank back at its pair's index. Distances 3.2,
// 5.1, 4.0 sort to indices 1, 2, 0 and give places 3, 1, 2.
std::vector<std::int32_t> positions_by_distance(std::span<const LapPair> pairs) {
  std::vector<std::size_t> order(pairs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<float> dist(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) dist[i] = race_distance(pairs[i]);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return ahead(dist[a], dist[b]); });
  std::vector<std::int32_t> pos(pairs.size());
  for (std::size_t r = 0; r < order.size(); ++r) pos[order[r]] = static_cast<std::int32_t>(r + 1);
  return pos;
}

std::vector<std::size_t> order_by_position(std::span<const LapPair> pairs) {
  // Positions are a permutation of 1..n, so the order is their inverse.
  const std::vector<std::int32_t> pos = positions_by_distance(pairs);
  std::vector<std::size_t> order(pairs.size());
  for (std::size_t i = 0; i < pos.size(); ++i) order[static_cast<std::size_t>(pos[i] - 1)] = i;
  return order;
}

std::vector<std::int32_t> live_positions(std::span<const omb::SnapshotCar> cars) {
  std::vector<LapPair> pairs;
  std::vector<std::size_t> which;
  pairs.reserve(cars.size());
  which.reserve(cars.size());
  for (std::size_t i = 0; i < cars.size(); ++i) {
    if (cars[i].position > 0) {
      pairs.push_back({cars[i].lap, cars[i].lap_dist_pct});
      which.push_back(i);
    }
  }
  const std::vector<std::int32_t> pos = positions_by_distance(pairs);
  std::vector<std::int32_t> out(cars.size(), 0);
  // pos counts only the cars that passed the filter; `which` leads each back to its index in cars.
  for (std::size_t k = 0; k < which.size(); ++k) out[which[k]] = pos[k];
  return out;
}

void sort_ids_by_key(std::vector<std::int32_t>& ids, std::span<const KeyedId> keyed) {
  std::vector<std::pair<std::int32_t, float>> with_keys;
  with_keys.reserve(ids.size());
  for (std::int32_t id : ids) with_keys.emplace_back(id, key_of(id, keyed));
  std::stable_sort(with_keys.begin(), with_keys.end(),
                   [](const auto& a, const auto& b) { return ahead(a.second, b.second); });
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = with_keys[i].first;
}

std::vector<std::int32_t> order_with_hysteresis(std::span<const std::int32_t> previous,
                                                std::span<const KeyedId> keyed,
                                                float threshold) {
  std::vector<std::int32_t> order;
  order.reserve(keyed.size());
  // An id repeated in `previous` keeps its first place only.
  for (std::int32_t id : previous) {
    const bool keyed_now = std::any_of(keyed.begin(), keyed.end(),
                                       [id](const KeyedId& k) { return k.id == id; });
    if (keyed_now && !contains(order, id)) order.push_back(id);
  }
  std::vector<std::int32_t> fresh;
  for (const auto& k : keyed)
    if (!contains(order, k.id) && !contains(fresh, k.id)) fresh.push_back(k.id);
  sort_ids_by_key(fresh, keyed);
  order.insert(order.end(), fresh.begin(), fresh.end());

  std::vector<float> keys(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) keys[i] = key_of(order[i], keyed);
  const std::size_t n = order.size();
  bool swapped = true;
  // A high key climbs one place per pass, so n passes are enough even from the bottom; the cap
  // also ends the loop whatever the threshold.
  for (std::size_t pass = 0; swapped && pass < n; ++pass) {
    swapped = false;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      // With threshold 0.5, a key of 10.25 stays below 10.0, while 10.75 overtakes it. Key and id
      // must be swapped together, since later comparisons read keys by row.
      if (keys[i + 1] > keys[i] + threshold) {
        std::swap(keys[i], keys[i + 1]);
        std::swap(order[i], order[i + 1]);
        swapped = true;
      }
    }
  }
  return order;
}

}  // namespace qv::leaderboard
