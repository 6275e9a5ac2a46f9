// The Standings orderings: rows by position and by class position (unplaced cars last, ties in
// input order) and the class groups by their best-placed car, then by class lap estimate.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "capture/engine/runtime_snapshot.h"
#include "qv_leaderboard/src/standings.h"

namespace {
using namespace qv::standings;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Cars with car_idx = their index in the table; the rows refer to them in table order.
struct Table {
  std::vector<omb::SnapshotCar> cars;
  omb::SnapshotCar& add() {
    omb::SnapshotCar c = omb::MakeEmptySnapshotCar();
    c.car_idx = static_cast<std::int32_t>(cars.size());
    cars.push_back(c);
    return cars.back();
  }
  RowList rows() const {
    RowList out;
    for (const auto& c : cars) out.push_back(&c);
    return out;
  }
};

std::vector<std::int32_t> ids(const RowList& rows) {
  std::vector<std::int32_t> out;
  for (const auto* c : rows) out.push_back(c->car_idx);
  return out;
}

TEST(StandingsOrder, PositionOrLastKey) {
  const struct {
    std::int32_t v, key;
  } cases[] = {{1, 1}, {7, 7}, {0, INT32_MAX}, {-1, INT32_MAX}, {INT32_MIN, INT32_MAX},
               {INT32_MAX, INT32_MAX}};
  for (const auto& c : cases) EXPECT_EQ(position_or_last(c.v), c.key) << c.v;
}

TEST(StandingsOrder, RowsByPositionAndClassPositionAreStableWithUnplacedLast) {
  struct Case {
    std::vector<std::int32_t> keys;  // the sorted field of each car, in table order
    std::vector<std::int32_t> order;  // car indices after the sort
  };
  const Case cases[] = {
      {{3, 0, 1, -1, 2}, {2, 4, 0, 1, 3}},  // 1, 2, 3, then 0 and -1 in input order
      {{2, 1, 2, 1}, {1, 3, 0, 2}},         // equal keys keep their order
      {{0, 0, 0}, {0, 1, 2}},
      {{5}, {0}},
      {{}, {}},
      {{INT32_MAX, 0, 1}, {2, 0, 1}},  // the largest position ties with "none": input order
  };
  for (const Case& c : cases) {
    for (const bool by_class : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (by_class ? "class" : "overall") << ", " << c.keys.size());
      Table t;
      for (std::int32_t k : c.keys) {
        auto& car = t.add();
        // The other field is set backwards, so a sort on the wrong field shows.
        (by_class ? car.class_position : car.position) = k;
        (by_class ? car.position : car.class_position) = 100 - car.car_idx;
      }
      RowList rows = t.rows();
      if (by_class) {
        sort_by_class_position(rows);
      } else {
        sort_by_position(rows);
      }
      EXPECT_EQ(ids(rows), c.order);
    }
  }
}

// One group per class id, rows in table order; the group's cars get the given (position, best
// lap) pairs and the first car the class estimate.
struct GroupSpec {
  std::vector<std::pair<std::int32_t, float>> cars;
  float estimate = kNaN;
};

struct Groups {
  Table table;
  std::vector<ClassGroup> groups;
  explicit Groups(const std::vector<GroupSpec>& specs) {
    table.cars.reserve(64);
    std::int32_t id = 100;
    for (const GroupSpec& g : specs) {
      ClassGroup group{id++, {}};
      for (const auto& [pos, best] : g.cars) {
        auto& c = table.add();
        c.position = pos;
        c.best_lap_time = best;
        c.car_class_id = group.class_id;
        c.class_est_lap_time = g.estimate;
        group.rows.push_back(static_cast<std::uint32_t>(c.car_idx));
      }
      groups.push_back(group);
    }
  }
  std::vector<std::int32_t> sorted() {
    const RowList rows = table.rows();
    sort_class_groups(groups, rows);
    std::vector<std::int32_t> out;
    for (const auto& g : groups) out.push_back(g.class_id - 100);
    return out;
  }
};

TEST(StandingsOrder, GroupBestPosition) {
  const struct {
    GroupSpec g;
    std::int32_t best;
  } cases[] = {
      {{{{5, 90.f}, {2, 91.f}, {1, 0.f}}}, 2},    // position 1 has no timed lap
      {{{{0, 90.f}}}, -1},                        // a timed lap without a position
      {{{{3, kNaN}, {4, -1.f}}}, -1},             // NaN and missing best laps do not count
      {{{{3, kInf}}}, 3},                         // an infinite lap is above 0
      {{{{7, 88.f}, {7, 89.f}}}, 7},
  };
  for (const auto& c : cases) {
    Groups g({c.g});
    EXPECT_EQ(group_best_position(g.table.rows(), g.groups[0]), c.best);
  }
}

TEST(StandingsOrder, ClassGroupsByBestPositionThenByEstimate) {
  struct Case {
    const char* what;
    std::vector<GroupSpec> groups;
    std::vector<std::int32_t> order;
  };
  const Case cases[] = {
      {"best position decides",
       {{{{4, 95.f}, {9, 96.f}}}, {{{1, 90.f}}}, {{{2, 92.f}, {3, 93.f}}}},
       {1, 2, 0}},
      {"a group with a best position goes before one without",
       {{{{0, 90.f}}, 80.f}, {{{12, 99.f}}, 95.f}},
       {1, 0}},
      {"before any timed lap: faster class estimate first, missing ones last in their order",
       {{{{1, 0.f}}, kNaN}, {{{2, 0.f}}, 95.f}, {{{3, 0.f}}, 0.f}, {{{4, 0.f}}, 90.f},
        {{{5, 0.f}}, -3.f}, {{{6, 0.f}}, kInf}},
       {3, 1, 0, 2, 4, 5}},
      {"equal best positions keep their order",
       {{{{3, 90.f}}}, {{{3, 91.f}}}, {{{1, 92.f}}}, {{{3, 93.f}}}},
       {2, 0, 1, 3}},
      {"equal estimates keep their order",
       {{{{0, 0.f}}, 92.f}, {{{0, 0.f}}, 90.f}, {{{0, 0.f}}, 92.f}},
       {1, 0, 2}},
      {"one group", {{{{1, 90.f}}}}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Groups g(c.groups);
    EXPECT_EQ(g.sorted(), c.order);
  }
}

TEST(StandingsOrder, ComparatorIsStrictOnTies) {
  // Equal groups never both go first: that would break any sort's contract.
  const std::vector<GroupSpec> specs = {{{{3, 90.f}}}, {{{3, 91.f}}}, {{{0, 0.f}}, kNaN},
                                        {{{0, 0.f}}, kInf}, {{{0, 0.f}}, 90.f}, {{{0, 0.f}}, 90.f}};
  Groups g(specs);
  const RowList rows = g.table.rows();
  for (std::size_t a = 0; a < g.groups.size(); ++a) {
    EXPECT_FALSE(class_group_less(rows, g.groups[a], g.groups[a])) << a;
    for (std::size_t b = 0; b < g.groups.size(); ++b) {
      EXPECT_FALSE(class_group_less(rows, g.groups[a], g.groups[b]) &&
                   class_group_less(rows, g.groups[b], g.groups[a]))
          << a << " and " << b;
    }
  }
  EXPECT_FALSE(class_group_less(rows, g.groups[0], g.groups[1]));
  EXPECT_FALSE(class_group_less(rows, g.groups[2], g.groups[3]));  // NaN and infinity: equal
  EXPECT_TRUE(class_group_less(rows, g.groups[4], g.groups[2]));

  // Many equal groups through the sort: the order stays as it was.
  std::vector<GroupSpec> many(40, GroupSpec{{{0, 0.f}}, kNaN});
  Groups big(many);
  std::vector<std::int32_t> want;
  for (std::int32_t i = 0; i < 40; ++i) want.push_back(i);
  EXPECT_EQ(big.sorted(), want);
}

TEST(StandingsOrder, CollectGroupCarsCopiesTheIndexListsInGroupOrder) {
  const std::vector<ClassGroup> groups = {{7, {2, 0}}, {3, {1}}, {9, {3, 4, 5}}};
  const auto cars = collect_group_cars(groups);
  EXPECT_EQ(cars, (std::vector<std::vector<std::uint32_t>>{{2, 0}, {1}, {3, 4, 5}}));
  EXPECT_TRUE(collect_group_cars({}).empty());
}

}  // namespace
