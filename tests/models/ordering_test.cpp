/*
 * Checks the leaderboard ordering functions with small hand-worked tables. Cars are ranked by lap
 * and then by distance, ids by descending key, and the hysteresis function starts from a previous
 * order so that small key changes do not reshuffle it. NaN, duplicates and empty input run through
 * the tests, since the functions must still return a complete order for them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "qv_leaderboard/src/ordering.h"

namespace {
using namespace qv::leaderboard;
using Ids = std::vector<std::int32_t>;
const float kNaN = std::nanf("");

// The two functions are inverses: one gives each input entry its rank from 1, the other lists
// input indices from the leader back. In the five-pair case entry 0 has rank 3, so index 0 stands
// third in the order.
TEST(Ordering, PositionsByDistance) {
  EXPECT_TRUE(positions_by_distance({}).empty());
  EXPECT_TRUE(order_by_position({}).empty());
  const std::vector<LapPair> one = {{4, 0.5f}};
  EXPECT_EQ(positions_by_distance(one), (Ids{1}));
  EXPECT_EQ(order_by_position(one), (std::vector<std::size_t>{0}));

  // Lap 3 at 0.10 is ahead of lap 2 at 0.90; equal distances keep input order.
  const std::vector<LapPair> pairs = {{2, 0.9f}, {3, 0.1f}, {2, 0.5f}, {3, 0.1f}, {1, 0.99f}};
  EXPECT_EQ(positions_by_distance(pairs), (Ids{3, 1, 4, 2, 5}));
  EXPECT_EQ(order_by_position(pairs), (std::vector<std::size_t>{1, 3, 0, 2, 4}));

  // NaN distances rank behind every car, in input order; nothing fails.
  const std::vector<LapPair> with_nan = {{2, kNaN}, {1, 0.5f}, {3, kNaN}, {2, 0.1f}};
  EXPECT_EQ(positions_by_distance(with_nan), (Ids{3, 2, 4, 1}));
  EXPECT_EQ(order_by_position(with_nan), (std::vector<std::size_t>{3, 1, 0, 2}));
}

TEST(Ordering, LivePositionsSkipCarsWithoutOfficialPosition) {
  std::vector<omb::SnapshotCar> cars(3, omb::MakeEmptySnapshotCar());
  cars[0].position = 3, cars[0].lap = 5, cars[0].lap_dist_pct = 0.2f;
  cars[1].position = 0, cars[1].lap = 9, cars[1].lap_dist_pct = 0.9f;
  cars[2].position = 1, cars[2].lap = 5, cars[2].lap_dist_pct = 0.4f;
  // The car with position 0 gets 0 and takes up no rank, though its lap 9 would lead. The other
  // two are ranked afresh, so official position 3 becomes 2.
  EXPECT_EQ(live_positions(cars), (Ids{2, 0, 1}));
  EXPECT_TRUE(live_positions({}).empty());
}

TEST(Ordering, SortIdsByKeyIsStableAndUsesTheFirstKey) {
  const std::vector<KeyedId> keyed = {{7, 0.1f}, {8, 0.3f}, {9, 0.1f}, {7, 0.9f}, {5, kNaN}};
  Ids ids = {5, 7, 9, 8};
  sort_ids_by_key(ids, keyed);
  // Id 7 uses its first key 0.1, not 0.9, and so ties with 9 and stays ahead of it as in the
  // input.
  EXPECT_EQ(ids, (Ids{8, 7, 9, 5}));
}

TEST(Ordering, HysteresisKeepsTheOrderWithinTheThreshold) {
  const int A = 1, B = 2, C = 3, D = 4;
  // The higher key leads, and a swap needs a lead larger than the threshold: 0.005 does not pass
  // 0.01 but passes 0.001.
  struct Case {
    const char* name;
    Ids previous;
    std::vector<KeyedId> keyed;
    float threshold;
    Ids expected;
  } cases[] = {
      {"within threshold", {A, B}, {{A, 0.100f}, {B, 0.105f}}, 0.01f, {A, B}},
      {"beyond threshold", {A, B}, {{A, 0.100f}, {B, 0.105f}}, 0.001f, {B, A}},
      {"dropped id", {A, B, C}, {{A, 0.3f}, {C, 0.1f}}, 0.0f, {A, C}},
      // D is new: appended after the kept ids, then climbs one place per pass.
      {"new id climbs", {A, B, C}, {{A, 0.3f}, {B, 0.2f}, {C, 0.1f}, {D, 0.9f}}, 0.0f,
       {D, A, B, C}},
      {"new ids by key", {A}, {{B, 0.1f}, {C, 0.5f}, {A, 0.9f}}, 0.0f, {A, C, B}},
      {"threshold 0 sorts, ties keep prior order", {C, A, B},
       {{A, 0.5f}, {B, 0.5f}, {C, 0.1f}}, 0.0f, {A, B, C}},
      {"duplicates kept once", {A, A, B}, {{A, 0.1f}, {B, 0.2f}, {B, 0.0f}}, 0.5f, {A, B}},
      {"empty", {A}, {}, 0.0f, {}},
      {"NaN keys complete", {A, B, C}, {{A, kNaN}, {B, 0.5f}, {C, kNaN}, {D, kNaN}}, 0.0f,
       {A, B, C, D}},
      {"NaN threshold never swaps", {A, B}, {{A, 0.1f}, {B, 0.9f}}, kNaN, {A, B}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(order_with_hysteresis(c.previous, c.keyed, c.threshold), c.expected);
  }
}

TEST(Ordering, HysteresisPassesMoveUpOnePlaceButDownSeveral) {
  // The last id leads everyone: with n passes it reaches the top; the settling is bounded.
  std::vector<KeyedId> keyed;
  Ids previous;
  // Builds a full reversal: id 0 has the highest key, 64, but starts last and must climb 63
  // places.
  for (int i = 0; i < 64; ++i) {
    keyed.push_back({i, static_cast<float>(64 - i)});
    previous.push_back(63 - i);
  }
  const Ids out = order_with_hysteresis(previous, keyed, 0.0f);
  ASSERT_EQ(out.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(out[i], i);
}

}  // namespace
