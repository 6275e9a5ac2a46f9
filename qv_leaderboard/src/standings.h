#pragma once
// The Standings table's orderings: rows by overall or by class position, and the car classes of
// the class mode by their best-placed car. Every ordering is stable (equal keys keep their
// input order) and a strict order, so std's sorts may use it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/engine/runtime_snapshot.h"

namespace qv::standings {

// The table's rows: the snapshot's cars, by reference (sorting never changes the snapshot).
using RowList = std::vector<const omb::SnapshotCar*>;

// A position as a sort key: itself from 1 up, the largest int32 for 0 or below, so that cars
// without a position come after every car with one.
std::int32_t position_or_last(std::int32_t position);

// Sorts by class_position / by position (position_or_last, ascending).
void sort_by_class_position(RowList& rows);
void sort_by_position(RowList& rows);

// One car class of the class mode: its id and the indices of its rows in the row list, in
// row-list order. Never empty.
struct ClassGroup {
  std::int32_t class_id = 0;
  std::vector<std::uint32_t> rows;
};

// The group's best position: the smallest position from 1 up among its cars with a best lap
// above 0; -1 when none has both.
std::int32_t group_best_position(const RowList& rows, const ClassGroup& group);

// Whether group a goes before group b: by best position, a group with one before a group
// without; two groups without one by the class estimated lap time of their first row (NaN,
// infinite, 0 or negative counting as infinity). Equal keys give false both ways.
bool class_group_less(const RowList& rows, const ClassGroup& a, const ClassGroup& b);

// Sorts the groups with class_group_less; equal groups keep their order.
void sort_class_groups(std::vector<ClassGroup>& groups, const RowList& rows);

// The groups' row indices in group order.
std::vector<std::vector<std::uint32_t>> collect_group_cars(const std::vector<ClassGroup>& groups);

}  // namespace qv::standings
