// Random snapshots, NaN and infinities included, through every model: nothing may fail
// (the sanitizer build turns undefined behaviour into a failure), and the orderings stay
// permutations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "qv_leaderboard/src/car_trackers.h"
#include "qv_leaderboard/src/ordering.h"
#include "qv_reflap/src/store.h"
#include "qv_sectors/src/store.h"

namespace {

struct Rng {
  // The fixed seed repeats the same engine sequence on every run, so a failing frame can be
  // reproduced. Adding or removing a draw shifts all later values.
  std::mt19937 gen{12345};
  // Both ends are included, so a test such as Int(0, 20) == 0 is true about once in 21 draws.
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); }
  // Mostly plausible values, sometimes NaN, infinite, huge or negative.
  float F(float lo, float hi) {
    // Five of the twenty outcomes are special values, so about a quarter of the floats ignore lo
    // and hi.
    switch (Int(0, 19)) {
      case 0: return std::numeric_limits<float>::quiet_NaN();
      case 1: return std::numeric_limits<float>::infinity();
      case 2: return -std::numeric_limits<float>::infinity();
      case 3: return 3e38f;
      case 4: return -1.0f;
      default: return std::uniform_real_distribution<float>(lo, hi)(gen);
    }
  }
};

// The stores, trackers and `order` live across all 3000 frames, so a bad value taken in one frame
// can still surface in a later one.
TEST(RandomInput, ModelsNeverFail) {
  Rng rng;
  auto snap = std::make_unique<omb::RuntimeSnapshot>(omb::MakeEmptyRuntimeSnapshot());
  qv::reflap::RefLapState reflap;
  qv::sectors::SectorState sectors;
  qv::CarTrackers trackers;
  std::vector<std::int32_t> order;
  double time = 0.0;

  for (int frame = 0; frame < 3000; ++frame) {
    omb::RuntimeSnapshot& s = *snap;
    // About one frame in 31 moves the clock back by 0 to 20 whole seconds; the others advance it
    // by a sixtieth.
    time += rng.Int(0, 30) == 0 ? -rng.Int(0, 20) : 1.0 / 60;
    // NaN goes only into the snapshot. `time` stays finite, so the next frame can carry a normal
    // clock again.
    s.session_time = rng.Int(0, 50) == 0 ? std::nan("") : time;
    s.session_type = rng.Int(0, 100) == 0 ? rng.Int(0, 5) : 4;
    // The usual length varies only between 2000 and 2002, a change too small to discard the
    // reference laps.
    s.track_length_m = rng.Int(0, 10) == 0 ? rng.F(0, 200000) : 2000.0f + frame % 3;
    s.car_count = rng.Int(0, 20) == 0 ? rng.Int(-5, 80) : rng.Int(0, 64);
    s.pace_car_idx = rng.Int(-1, 70);
    s.sector_count = rng.Int(0, 20) == 0 ? rng.Int(-5, 20) : 3;
    for (float& p : s.sector_start_pcts) p = rng.Int(0, 10) == 0 ? rng.F(-1, 2) : 0.3f;
    // Fixing entries 0 and 2 after the loop usually gives the starts 0, 0.3 and 0.6, with entry 1
    // sometimes out of order or not finite.
    s.sector_start_pcts[0] = 0.0f;
    s.sector_start_pcts[2] = 0.6f;
    s.on_track_car = 1;
    s.incidents = rng.Int(-2, 10);
    s.player_lap_dist_pct = rng.F(0, 1);
    for (auto& c : s.cars) {
      // With this range, several cars can share an index and some are negative.
      c.car_idx = rng.Int(-3, 70);
      c.lap = rng.Int(0, 20) == 0 ? rng.Int(INT32_MIN, INT32_MAX) : rng.Int(-1, 30);
      c.lap_dist_pct = rng.F(0, 1);
      c.position = rng.Int(-1, 64);
      c.car_class_id = rng.Int(-1, 4);
      c.on_pit_road = static_cast<std::uint8_t>(rng.Int(0, 1));
      c.is_player = static_cast<std::uint8_t>(rng.Int(0, 1));
      c.track_surface = rng.Int(-1, 4);
      c.est_time = rng.F(0, 100);
      c.class_est_lap_time = rng.F(0, 100);
    }

    qv::reflap::update_from_snapshot(reflap, s);
    qv::sectors::update_from_snapshot(sectors, s, rng.F(0, 3), rng.F(0, 3));
    qv::update_from_snapshot(trackers, s);

    // Clamping comes before the cast, since a negative count would turn into a huge size. It also
    // keeps the loops within 64 cars.
    const std::size_t n = static_cast<std::size_t>(std::clamp(s.car_count, 0, 64));
    std::vector<qv::leaderboard::LapPair> pairs;
    std::vector<qv::leaderboard::KeyedId> keyed;
    for (std::size_t i = 0; i < n; ++i) {
      pairs.push_back({s.cars[i].lap, s.cars[i].lap_dist_pct});
      keyed.push_back({s.cars[i].car_idx, rng.F(-1, 1)});
    }
    std::vector<std::int32_t> pos = qv::leaderboard::positions_by_distance(pairs);
    std::sort(pos.begin(), pos.end());
    // Once sorted, the ranks must read 1 to n, which shows that none is missing or repeated.
    for (std::size_t i = 0; i < pos.size(); ++i) ASSERT_EQ(pos[i], static_cast<int>(i + 1));
    ASSERT_EQ(qv::leaderboard::order_by_position(pairs).size(), n);
    ASSERT_EQ(qv::leaderboard::live_positions({s.cars, n}).size(), n);
    // Last frame's result is the previous order here, so ids that have vanished must drop out and
    // new ones must join.
    order = qv::leaderboard::order_with_hysteresis(order, keyed, rng.F(0, 0.1f));
    std::set<std::int32_t> ids;
    for (const auto& k : keyed) ids.insert(k.id);
    // The size check matters beside the set comparison, because a set would hide an id listed
    // twice.
    ASSERT_EQ(order.size(), ids.size());
    ASSERT_EQ(std::set<std::int32_t>(order.begin(), order.end()), ids);

    for (std::size_t i = 0; i < n; ++i) {
      const auto& a = s.cars[i];
      // The modulo pairs the last car with the first; a lone car is paired with itself.
      const auto& b = s.cars[(i + 1) % n];
      const qv::reflap::RefLap* ref =
          reflap.store.reference_lap(static_cast<std::uint64_t>(std::max(a.car_idx, 0)),
                                     a.car_class_id, a.lap < 4);
      qv::reflap::CarGapState ga{a.est_time, a.class_est_lap_time, a.lap_dist_pct, a.lap,
                                 a.on_pit_road};
      qv::reflap::CarGapState gb{b.est_time, b.class_est_lap_time, b.lap_dist_pct, b.lap,
                                 b.on_pit_road};
      (void)qv::reflap::gap_between(ga, gb, rng.F(-0.5f, 0.5f), ref);
      (void)trackers.speed.speed_kmh(static_cast<std::uint32_t>(std::max(a.car_idx, 0)));
    }
  }
  // Car indices reach 70 and sector counts 20, yet the stores must stay within 64 cars and 12
  // sectors.
  EXPECT_LE(reflap.store.laps_in_progress.size(), 64u);
  EXPECT_LE(sectors.store.starts.size(), 12u);
}

}  // namespace
