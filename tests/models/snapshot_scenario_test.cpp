// The race scenario seen as snapshots, and its track geometry read by the track-map model.

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "qv_carinfo/src/trackmap_geo.h"
#include "tests/support/snapshot_scenario.h"

namespace {

using qvtest::SnapshotScenario;

// Checks the simulated race fixture against the code that reads it. One test passes the track's
// geometry document through the track-map parser and compares corners and positions with the track
// itself. Another steps the race frame by frame, gathering counts and sets as it goes, and judges
// the totals after the loop, so a behaviour that never occurred fails too. The last inspects a
// single full car table.
TEST(SnapshotScenario, GeometryDocumentGivesTheTracksCorners) {
  const qvtest::Track track(3600.0, 3);
  const std::string json = qvtest::TrackGeometryJson(track);
  const auto geo = qv::trackmap_geo::from_json(json);
  ASSERT_TRUE(geo) << json.substr(0, 200);
  EXPECT_EQ(geo->track_id, qvtest::kScenarioTrackId);
  EXPECT_FLOAT_EQ(geo->length_m, 3600.0f);
  // Four rounded corners and the right-left-right chicane.
  ASSERT_EQ(geo->corners.size(), track.corners().size());
  // Both lists are read with one index, which relies on the size check above and on both listing
  // corners in the same order.
  for (std::size_t i = 0; i < track.corners().size(); ++i) {
    const qvtest::TrackCorner& want = track.corners()[i];
    const auto& got = geo->corners[i];
    EXPECT_EQ(got.direction, want.direction) << "corner " << want.number;
    // Arcs of one radius: the apex is somewhere along the arc.
    EXPECT_GE(got.apex_m, want.start_pct * 3600.0 - 15.0) << "corner " << want.number;
    // The 15 m slack applies at both ends: a corner from 0.10 to 0.15 of the lap accepts an apex
    // from 345 m to 555 m.
    EXPECT_LE(got.apex_m, want.end_pct * 3600.0 + 15.0) << "corner " << want.number;
  }
  // The outline starts at the line; the model and the document agree on positions.
  for (double pct : {0.0, 0.25, 0.61, 0.9}) {
    const qv::trackmap_geo::Point p = qv::trackmap_geo::position_at(*geo, static_cast<float>(pct));
    const qvtest::Track::Sample s = track.At(pct);
    EXPECT_NEAR(p.x, s.x, 1.0) << pct;
    EXPECT_NEAR(p.y, s.y, 1.0) << pct;
  }
}

TEST(SnapshotScenario, CarsMoveLapsAdvanceAndThePlayerPits) {
  SnapshotScenario race;
  const omb::RuntimeSnapshot& first = race.Current();
  EXPECT_EQ(first.car_count, 13);  // the pace car and 12 cars
  EXPECT_EQ(first.sector_count, 3);
  EXPECT_FLOAT_EQ(first.track_length_m, 3600.0f);
  EXPECT_EQ(first.track_id, qvtest::kScenarioTrackId);

  // Indexed by car_idx. The negative start value makes the check below skip a car until it has an
  // earlier sample.
  std::vector<float> last_pct(64, -2.0f);
  int moving_checks = 0;
  int braking_into_corners = 0;
  int player_on_pit_road = 0;
  int player_in_stall = 0;
  std::set<int> others_on_pit_road;
  std::set<int> lapped;
  float fuel_in_stall_min = 1e9f;
  float fuel_after_stall = 0;
  const qvtest::Track& track = race.model().track();
  // 14,400 frames with every 60th sampled gives 240 samples, so at most 239 movement checks per
  // car.
  for (int i = 0; i < 60 * 240; ++i) {
    const omb::RuntimeSnapshot& s = race.Next();
    for (std::int32_t c = 0; c < s.car_count; ++c) {
      const omb::SnapshotCar& car = s.cars[c];
      if (car.lap < 0) continue;
      if (i % 60 == 0 && last_pct[car.car_idx] >= 0 && !car.on_pit_road && car.track_surface == 3) {
        ++moving_checks;
        const float moved = car.lap_dist_pct - last_pct[car.car_idx];
        // Crossing the line counts as moving: 0.98 to 0.01 gives -0.97. Standing still or slipping
        // back by 0.01 fails.
        EXPECT_TRUE(moved > 0.0f || moved < -0.5f) << "car " << car.car_idx << " at " << s.session_time;
      }
      // Stored after the comparison, or the difference would be zero. Pit road samples are stored
      // too, so a car rejoining is compared with its latest sample.
      if (i % 60 == 0) last_pct[car.car_idx] = car.lap_dist_pct;
      if (car.last_lap_time > 0) lapped.insert(car.car_idx);
      if (car.on_pit_road && !car.is_player) others_on_pit_road.insert(car.car_idx);
    }
    for (const qvtest::TrackCorner& corner : track.corners()) {
      const double before = corner.start_pct - s.player_lap_dist_pct;
      // 0.01 of the lap is the last 36 m before a corner.
      if (before > 0 && before < 0.01 && s.brake > 0.3f && s.throttle == 0.0f) ++braking_into_corners;
    }
    if (s.on_pit_road) {
      ++player_on_pit_road;
      EXPECT_LE(s.speed_kmh, 60.001f);
      // At least one flag must be set; both may be, since 1 | 1 is still 1.
      EXPECT_EQ(s.pit_limiter_on | s.in_pit_stall, 1);
    }
    if (s.in_pit_stall) {
      ++player_in_stall;
      fuel_in_stall_min = std::min(fuel_in_stall_min, s.fuel_level_liters);
    } else if (player_in_stall > 0 && fuel_after_stall == 0) {
      // Zero means not yet taken, so only the first frame after the stall is kept.
      fuel_after_stall = s.fuel_level_liters;
    }
  }
  const omb::RuntimeSnapshot& s = race.Current();
  EXPECT_GT(moving_checks, 1000);
  EXPECT_GT(braking_into_corners, 30);
  EXPECT_GT(player_on_pit_road, 60 * 10);
  EXPECT_GT(player_in_stall, 60 * 5) << "25 l at 2.5 l/s";
  EXPECT_NEAR(fuel_after_stall - fuel_in_stall_min, 25.0f, 0.5f);
  EXPECT_GE(others_on_pit_road.size(), 2u);
  EXPECT_EQ(lapped.size(), 12u) << "every car finished a lap";
  EXPECT_GE(s.player_lap, 3);
  EXPECT_GT(s.best_lap_time, 80.0f);
  EXPECT_LT(s.fuel_level_liters, 30.0f + 25.0f);
  // The player's car_idx serves as a table index here, so its row must sit at that index.
  EXPECT_EQ(s.cars[s.player_car_idx].is_player, 1);
  EXPECT_EQ(s.player_position, s.cars[s.player_car_idx].position);
}

TEST(SnapshotScenario, BusyFixtureFillsTheTableWithTwoClasses) {
  const omb::RuntimeSnapshot s = qvtest::BusySnapshot();
  ASSERT_EQ(s.car_count, 64);
  std::set<int> classes;
  std::set<int> positions;
  int with_names = 0;
  int with_times = 0;
  int in_pits = 0;
  for (std::int32_t i = 0; i < s.car_count; ++i) {
    const omb::SnapshotCar& car = s.cars[i];
    // Leaves 63 of the 64 rows for the counts below.
    if (car.car_idx == s.pace_car_idx) continue;
    classes.insert(car.car_class_id);
    positions.insert(car.position);
    with_names += omb::SnapshotText(car.driver_name).empty() ? 0 : 1;
    with_times += car.last_lap_time > 0 ? 1 : 0;
    in_pits += car.on_pit_road ? 1 : 0;
  }
  EXPECT_EQ(classes.size(), 2u);
  // As many distinct positions as cars means no two share one.
  EXPECT_EQ(positions.size(), 63u);
  EXPECT_EQ(with_names, 63);
  EXPECT_EQ(with_times, 63);
  EXPECT_GE(in_pits, 2);
  EXPECT_EQ(s.cars[s.player_car_idx].is_player, 1);
  EXPECT_EQ(s.sector_count, 4);
}

}  // namespace
