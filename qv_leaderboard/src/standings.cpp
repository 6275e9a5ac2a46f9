#include "qv_leaderboard/src/standings.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv::standings {

std::int32_t position_or_last(std::int32_t position) {
  return position >= 1 ? position : std::numeric_limits<std::int32_t>::max();
}

void sort_by_class_position(RowList& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const omb::SnapshotCar* a, const omb::SnapshotCar* b) {
    return position_or_last(a->class_position) < position_or_last(b->class_position);
  });
}

void sort_by_position(RowList& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const omb::SnapshotCar* a, const omb::SnapshotCar* b) {
    return position_or_last(a->position) < position_or_last(b->position);
  });
}

std::int32_t group_best_position(const RowList& rows, const ClassGroup& group) {
  std::int32_t best = -1;
  for (std::uint32_t i : group.rows) {
    const omb::SnapshotCar& c = *rows[i];
    // A NaN best lap fails the test.
    if (!(c.best_lap_time > 0.0f) || c.position < 1) continue;
    if (best < 0 || c.position < best) best = c.position;
  }
  return best;
}

namespace {

// The class estimated lap time of the group's first row; infinity when it is no usable time.
float group_estimate(const RowList& rows, const ClassGroup& group) {
  const float t = rows[group.rows.front()]->class_est_lap_time;
  return std::isfinite(t) && t > 0.0f ? t : std::numeric_limits<float>::infinity();
}

}  // namespace

bool class_group_less(const RowList& rows, const ClassGroup& a, const ClassGroup& b) {
  const std::int32_t pa = group_best_position(rows, a);
  const std::int32_t pb = group_best_position(rows, b);
  if (pa >= 1 && pb >= 1) return pa < pb;  // strictly: equal best positions keep their order
  if (pa >= 1) return true;
  if (pb >= 1) return false;
  // Neither key can be NaN here, so this is a strict weak order too.
  return group_estimate(rows, a) < group_estimate(rows, b);
}

void sort_class_groups(std::vector<ClassGroup>& groups, const RowList& rows) {
  std::stable_sort(groups.begin(), groups.end(), [&rows](const ClassGroup& a, const ClassGroup& b) {
    return class_group_less(rows, a, b);
  });
}

std::vector<std::vector<std::uint32_t>> collect_group_cars(const std::vector<ClassGroup>& groups) {
  std::vector<std::vector<std::uint32_t>> out;
  out.reserve(groups.size());
  for (const ClassGroup& g : groups) out.push_back(g.rows);
  return out;
}

}  // namespace qv::standings
