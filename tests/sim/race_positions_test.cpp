/*
 * Checks how omb::FillResultPositions completes the positions of a car list in place, and which
 * name omb::DriverDisplayName picks. Missing positions are first taken from the roster in the
 * session context; when no car has an overall position after that, the cars are ranked, by
 * progress in a race and by best lap in other sessions. Small builders make the cars and roster
 * rows, and the tests compare positions in list order or by car index.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "capture/sim/race_positions.h"

namespace {

using omb::CarEntry;
using omb::DriverEntry;
using omb::SessionContext;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Both positions default to -1, which counts as missing just as 0 does, so Car(i) is a car that
// can be ranked.
CarEntry Car(int idx, int position = -1, int class_position = -1) {
  CarEntry c;
  c.car_idx = idx;
  c.position = position;
  c.class_position = class_position;
  return c;
}

DriverEntry Row(int idx, int position, int class_position) {
  DriverEntry d;
  d.car_idx = idx;
  d.position = position;
  d.class_position = class_position;
  return d;
}

std::vector<int> Positions(const std::vector<CarEntry>& cars) {
  std::vector<int> out;
  for (const CarEntry& c : cars) out.push_back(c.position);
  return out;
}

TEST(FillResultPositions, CompletesMissingPositionsFromTheRoster) {
  SessionContext ctx;
  ctx.drivers = {Row(0, 4, 2), Row(1, -1, -1), Row(2, 7, 3), Row(5, 1, 1), Row(5, 6, 5)};
  std::vector<CarEntry> cars = {
      Car(0, 0, -1),  // both missing: both from the roster
      Car(1, 0, 0),   // roster has nothing: stays missing
      Car(2, 9, -1),  // overall present, class taken from the roster
      Car(3, -1, -1), // no roster row
      Car(5, 0, 0),   // repeated roster index: the last row wins
  };
  omb::FillResultPositions(cars, ctx);
  // A missing value that the roster cannot fill keeps its own form: car 1 stays 0 and car 3 stays
  // -1.
  EXPECT_EQ(Positions(cars), (std::vector<int>{4, 0, 9, -1, 6}));
  EXPECT_EQ(cars[0].class_position, 2);
  EXPECT_EQ(cars[1].class_position, 0);
  EXPECT_EQ(cars[2].class_position, 3);
  EXPECT_EQ(cars[3].class_position, -1);
  EXPECT_EQ(cars[4].class_position, 5);
}

TEST(FillResultPositions, OnePresentPositionStopsTheRanking) {
  SessionContext ctx;
  ctx.session_type = "Race";
  std::vector<CarEntry> cars = {Car(0), Car(1, 3), Car(2)};
  // Car 0 has progress to rank by, yet must stay at -1: ranking it beside car 1's given position 3
  // could produce duplicate or contradictory places.
  cars[0].lap = 9;
  omb::FillResultPositions(cars, ctx);
  EXPECT_EQ(Positions(cars), (std::vector<int>{-1, 3, -1}));

  std::vector<CarEntry> none;
  omb::FillResultPositions(none, ctx);
  EXPECT_TRUE(none.empty());
}

TEST(FillResultPositions, RaceRanksByProgress) {
  // The session type counts as a race whatever its letter case and with other words before it.
  for (const char* type : {"Race", "HEAT RACE", "Lone race"}) {
    SCOPED_TRACE(type);
    SessionContext ctx;
    ctx.session_type = type;
    std::vector<CarEntry> cars(5);
    const struct {
      int lap;
      double pct;
    } progress[] = {{5, 0.3}, {0, 0.9}, {5, 0.7}, {-1, -1.0}, {2, kNaN}};
    for (int i = 0; i < 5; ++i) {
      cars[i].car_idx = i;
      cars[i].lap = progress[i].lap;
      cars[i].lap_dist_pct = progress[i].pct;
      cars[i].class_position = 7;
    }
    omb::FillResultPositions(cars, ctx);
    // Keys: 5.3, 0.9, 5.7, 0, 2 (a NaN fraction counts 0).
    EXPECT_EQ(Positions(cars), (std::vector<int>{2, 4, 1, 5, 3}));
    EXPECT_EQ(cars[0].class_position, 7);  // the ranking leaves class positions alone
  }
}

TEST(FillResultPositions, OtherSessionsRankByBestLapWithNoLapLast) {
  for (const char* type : {"Practice", "Lone Qualify", ""}) {
    SCOPED_TRACE(type);
    SessionContext ctx;
    ctx.session_type = type;
    // 0, -1 and NaN all mean no lap. NaN needs this handling because it compares false with every
    // number, which would break the ordering a sort relies on.
    const double best[] = {92.5, 0.0, 91.8, -1.0, kNaN, 93.0};
    std::vector<CarEntry> cars;
    for (int i = 0; i < 6; ++i) {
      cars.push_back(Car(i));
      cars.back().best_lap_time = best[i];
    }
    omb::FillResultPositions(cars, ctx);
    // Cars without a best lap tie and are ordered by car index.
    EXPECT_EQ(Positions(cars), (std::vector<int>{2, 4, 1, 5, 6, 3}));
  }
}

// Equal keys always give the same positions, whatever the order of the list.
TEST(FillResultPositions, TiesRankByCarIndexInAnyListOrder) {
  SessionContext ctx;
  ctx.session_type = "Race";
  std::vector<CarEntry> base;
  for (int i = 0; i < 40; ++i) {
    base.push_back(Car(i));
    // The multiples of 3 from 0 to 39 are 14 cars with key 4.25; the other 26 have key 0. Car 1
    // therefore comes 15th and car 2 16th.
    base.back().lap = i % 3 == 0 ? 4 : 0;  // many equal keys
    base.back().lap_dist_pct = i % 3 == 0 ? 0.25 : -1.0;
  }
  std::mt19937 rng(7);
  std::vector<int> expected;
  for (int round = 0; round < 20; ++round) {
    std::vector<CarEntry> cars = base;
    std::shuffle(cars.begin(), cars.end(), rng);
    omb::FillResultPositions(cars, ctx);
    // Indexing by car_idx stays in range because the indices are exactly 0 to 39; it undoes the
    // shuffle so that rounds can be compared.
    std::vector<int> by_idx(cars.size());
    for (const CarEntry& c : cars) by_idx[c.car_idx] = c.position;
    if (round == 0) {
      expected = by_idx;
      // Car 0 leads the cars on lap 4; car 1 leads those without progress.
      EXPECT_EQ(by_idx[0], 1);
      EXPECT_EQ(by_idx[3], 2);
      EXPECT_EQ(by_idx[1], 15);
      EXPECT_EQ(by_idx[2], 16);
    }
    EXPECT_EQ(by_idx, expected);
  }
}

TEST(DriverDisplayName, FirstNonEmptyName) {
  // Names are added from lowest to highest priority and earlier ones stay set, so each check
  // proves that the new name outranks those before it.
  DriverEntry d;
  EXPECT_EQ(omb::DriverDisplayName(d), "");
  d.initials = "JP";
  EXPECT_EQ(omb::DriverDisplayName(d), "JP");
  d.team_name = "Team Ibérica";
  EXPECT_EQ(omb::DriverDisplayName(d), "Team Ibérica");
  d.abbrev_name = "ABC";
  EXPECT_EQ(omb::DriverDisplayName(d), "ABC");
  d.user_name = "Juan Pérez";
  EXPECT_EQ(omb::DriverDisplayName(d), "Juan Pérez");
}

}  // namespace
