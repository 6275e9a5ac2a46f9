#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qv_reflap/src/interp.h"
#include "qv_reflap/src/store.h"
#include "tests/support/car_timeline.h"

namespace {
using namespace qv::reflap;
const float kNaN = std::nanf("");

// Drives one car around the store: `samples` evenly spaced samples per lap.
struct LapDriver {
  RefLapStore& store;
  std::uint64_t car;
  float length;
  double time = 10.0;
  int samples = 1000;

  void Sample(float f, bool pit = false) { store.record(car, f, time, pit, length); }
  // From fraction 0 (the crossing sample) to just before the line, in `lap_time` seconds.
  void Lap(double lap_time, int pit_sample = -1, int skip_from = -1, int skip_to = -1) {
    for (int i = 0; i < samples; ++i) {
      if (i >= skip_from && i < skip_to) continue;
      const double f = static_cast<double>(i) / samples;
      const double t = time + lap_time * f;
      store.record(car, static_cast<float>(f), t, i == pit_sample, length);
    }
    time += lap_time;
  }
};

TEST(RefLapStore, TrackLengthFixesTheBuckets) {
  struct Case {
    float length;
    std::optional<std::uint64_t> buckets;
  } cases[] = {
      {199.9f, std::nullopt}, {kNaN, std::nullopt},
      {std::numeric_limits<float>::infinity(), std::nullopt}, {200.0f, 20}, {3000.0f, 300},
      {25000.0f, 2500}, {100000.0f, 10000}, {150000.0f, std::nullopt}, {3.4e38f, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    RefLapStore s;
    s.record(1, 0.0f, 1.0, false, c.length);
    EXPECT_EQ(s.bucket_count, c.buckets);
    EXPECT_EQ(s.laps_in_progress.size(), c.buckets ? 1u : 0u);
  }
}

TEST(RefLapStore, LengthChangesAboveFivePercentDiscardLaps) {
  RefLapStore s;
  s.set_car_class(1, 5);
  LapDriver d{s, 1, 3000.0f};
  d.Lap(90.0);
  d.Lap(90.0);
  d.Sample(0.0f);
  ASSERT_NE(s.reference_lap(1, 5, false), nullptr);
  s.record(1, 0.001f, d.time + 0.1, false, 3140.0f);  // 4.7 %: ignored
  EXPECT_EQ(s.bucket_count, 300u);
  EXPECT_EQ(*s.track_length, 3000.0f);
  EXPECT_NE(s.reference_lap(1, 5, false), nullptr);
  s.record(1, 0.002f, d.time + 0.2, false, 3200.0f);  // 6.7 %: discard everything but classes
  EXPECT_EQ(s.bucket_count, 320u);
  EXPECT_EQ(s.reference_lap(1, 5, false), nullptr);
  EXPECT_EQ(s.laps_in_progress.size(), 1u);
  EXPECT_EQ(s.car_classes.at(1), 5);
  s.clear();
  EXPECT_FALSE(s.bucket_count);
  EXPECT_TRUE(s.car_classes.empty());
}

TEST(RefLapStore, AtMostSixtyFourCars) {
  RefLapStore s;
  for (std::uint64_t car = 0; car < 70; ++car) s.record(car, 0.0f, 1.0, false, 3000.0f);
  EXPECT_EQ(s.laps_in_progress.size(), 64u);
  EXPECT_EQ(s.laps_in_progress.count(69), 0u);
}

TEST(RefLapStore, WhichLapsBecomeReferences) {
  RefLapStore s;
  s.set_car_class(1, 5);
  LapDriver d{s, 1, 3000.0f};

  // First seen mid-lap: the first lap cannot be stored, the next one can.
  d.Sample(0.5f);
  for (int i = 501; i < 1000; ++i) { d.time += 0.09; d.Sample(i / 1000.0f); }
  d.time += 0.09;
  d.Lap(95.0);
  EXPECT_EQ(s.best_laps.count(1), 0u);
  d.Lap(94.0);
  ASSERT_EQ(s.best_laps.count(1), 1u);
  EXPECT_NEAR(s.best_laps.at(1).ref_lap_time, 95.0f, 1e-3);
  EXPECT_NEAR(s.best_laps_by_class.at(5).ref_lap_time, 95.0f, 1e-3);

  d.Lap(93.0, /*pit_sample=*/400);  // a pit visit spoils the lap
  EXPECT_NEAR(s.best_laps.at(1).ref_lap_time, 94.0f, 1e-3);
  d.Lap(92.0, -1, 300, 310);  // a gap of ten samples (30 m) skips buckets
  EXPECT_NEAR(s.best_laps.at(1).ref_lap_time, 94.0f, 1e-3);
  d.Lap(91.0);
  EXPECT_NEAR(s.best_laps.at(1).ref_lap_time, 94.0f, 1e-3);
  d.Lap(99.0);  // completes the 91 s lap; its own 99 s will be slower
  EXPECT_NEAR(s.best_laps.at(1).ref_lap_time, 91.0f, 1e-3);
  d.Sample(0.0f);
  EXPECT_NEAR(s.best_laps.at(1).ref_lap_time, 91.0f, 1e-3);

  // A second car of the class: its first lap is its best even when far slower than the
  // class best; a later lap replaces it only within the 0.85 ratio.
  s.set_car_class(2, 5);
  LapDriver e{s, 2, 3000.0f, d.time};
  e.Lap(150.0);  // first sight at the line: the lap counts
  e.Lap(140.0);
  ASSERT_EQ(s.best_laps.count(2), 1u);
  EXPECT_NEAR(s.best_laps.at(2).ref_lap_time, 150.0f, 1e-2);
  e.Lap(100.0);  // the 140 s lap: faster, but 91 / 140 is below 0.85 of the class best
  EXPECT_NEAR(s.best_laps.at(2).ref_lap_time, 150.0f, 1e-2);
  e.Lap(90.0);
  EXPECT_NEAR(s.best_laps.at(2).ref_lap_time, 100.0f, 1e-2);
  EXPECT_NEAR(s.best_laps_by_class.at(5).ref_lap_time, 91.0f, 1e-3) << "only a faster lap";
  e.Sample(0.0f);
  EXPECT_NEAR(s.best_laps_by_class.at(5).ref_lap_time, 90.0f, 1e-3);

  // A car without a class (or class 0) never stores a lap.
  s.set_car_class(3, 0);
  LapDriver f{s, 3, 3000.0f, d.time};
  f.Lap(80.0);
  f.Lap(80.0);
  f.Sample(0.0f);
  EXPECT_EQ(s.best_laps.count(3), 0u);

  // reference_lap: own best unless skipped; the class best otherwise; none without either.
  EXPECT_EQ(s.reference_lap(2, 5, false), &s.best_laps.at(2));
  EXPECT_EQ(s.reference_lap(2, 5, true), &s.best_laps_by_class.at(5));
  EXPECT_EQ(s.reference_lap(3, 0, false), nullptr);
  EXPECT_EQ(s.reference_lap(99, 5, false), &s.best_laps_by_class.at(5));
}

TEST(RefLapStore, TimeRunningBackSpoilsTheLap) {
  RefLapStore s;
  s.set_car_class(1, 5);
  s.record(1, 0.0f, 100.0, false, 3000.0f);
  s.record(1, 0.001f, 100.1, false, 3000.0f);
  s.record(1, 0.002f, 99.0, false, 3000.0f);  // same bucket: ignored
  EXPECT_TRUE(s.laps_in_progress.at(1).valid);
  s.record(1, 0.004f, 100.0, false, 3000.0f);  // next bucket, earlier than the last time
  EXPECT_FALSE(s.laps_in_progress.at(1).valid);
}

TEST(Interp, RatesAndInterpolation) {
  EXPECT_TRUE(bucket_rates({}, 0.1f, 90.0f).empty());
  const std::vector<float> one = {0.0f};
  EXPECT_FALSE(interpolate(one, one, 90.0f, 0.5f));

  // A constant-speed lap: every tangent equals the lap time, and the curve is the line.
  std::vector<float> times(10);
  for (int i = 0; i < 10; ++i) times[i] = 9.0f * i;
  const std::vector<float> tangents = bucket_rates(times, 0.1f, 90.0f);
  for (float t : tangents) EXPECT_NEAR(t, 90.0f, 1e-3);
  for (float f : {0.0f, 0.05f, 0.3f, 0.55f, 0.97f})
    EXPECT_NEAR(*interpolate(times, tangents, 90.0f, f), 90.0f * f, 1e-3) << f;
  EXPECT_NEAR(*interpolate(times, tangents, 90.0f, 0.4f), times[4], 1e-4) << "bucket start";
  // Clamped fractions; NaN reads the first bucket.
  EXPECT_NEAR(*interpolate(times, tangents, 90.0f, 1.5f), 90.0f * 0.9f + 9.0f, 1e-3);
  EXPECT_NEAR(*interpolate(times, tangents, 90.0f, kNaN), 0.0f, 1e-6);

  // Opposite slopes give a flat tangent.
  const std::vector<float> zigzag = {0.0f, 10.0f, 5.0f, 20.0f};
  EXPECT_EQ(bucket_rates(zigzag, 0.25f, 40.0f)[1], 0.0f);

  // A NaN time at either end of the interval gives none.
  times[5] = kNaN;
  EXPECT_FALSE(interpolate(times, tangents, 90.0f, 0.45f));
  EXPECT_FALSE(interpolate(times, tangents, 90.0f, 0.52f));
  EXPECT_TRUE(interpolate(times, tangents, 90.0f, 0.62f));
}

TEST(Interp, GapBetween) {
  RefLap ref;
  for (int i = 0; i < 100; ++i) ref.bucket_times.push_back(0.9f * i);
  ref.ref_lap_time = 90.0f;
  ref.tangents = bucket_rates(ref.bucket_times, 0.01f, 90.0f);

  CarGapState a, b;
  a.lap_dist_pct = 0.95f;
  b.lap_dist_pct = 0.05f;
  // Across the line: d = -0.9, so a lap is added: b is 9 s ahead.
  EXPECT_NEAR(gap_between(a, b, 0.1f, &ref), 9.0f, 1e-3);
  EXPECT_NEAR(gap_between(b, a, -0.1f, &ref), -9.0f, 1e-3);
  a.lap_dist_pct = 0.2f;
  b.lap_dist_pct = 0.3f;
  EXPECT_NEAR(gap_between(a, b, 0.1f, &ref), 9.0f, 1e-3);

  // Pit road or no reference: estimated times, in the rear car's lap time.
  b.on_pit_road = 1;
  a.est_time = 20.0f, a.est_lap_time = 100.0f;
  b.est_time = 40.0f, b.est_lap_time = 80.0f;
  EXPECT_NEAR(gap_between(a, b, 0.1f, &ref), 40.0f * 100.0f / 80.0f - 20.0f, 1e-4);
  EXPECT_NEAR(gap_between(a, b, -0.1f, nullptr), 40.0f - 20.0f * 80.0f / 100.0f, 1e-4);
  // Missing lap times: 90 s for both. A crossing by one car alone is undone by a lap.
  a.est_lap_time = 0.0f;
  b.est_lap_time = kNaN;
  a.est_time = 88.0f;
  b.est_time = 2.0f;
  EXPECT_NEAR(gap_between(a, b, 0.05f, nullptr), 2.0f - 88.0f + 90.0f, 1e-4);
  a.est_time = 2.0f;
  b.est_time = 88.0f;
  EXPECT_NEAR(gap_between(a, b, -0.05f, nullptr), 88.0f - 2.0f - 90.0f, 1e-4);
}

// Cars at constant speeds: once reference laps exist, the gap from a rear car to a car ahead
// is the distance between them over the rear car's speed.
TEST(RefLapStore, GapOfConstantSpeedCarsIsDistanceOverSpeed) {
  // Bucket times are the first sample in each bucket, each late by less than one frame
  // against a lap start also up to one frame late: a gap may be off by about two frames.
  const double L = 4000.0, hz = 120.0, tolerance = 3.0 / hz;
  qvtest::CarTimeline tl(L,
                         {{0, 60.0}, {1, 62.0, 300.0}, {2, 58.0, 1200.0}, {3, 61.0, 3700.0}},
                         hz);
  RefLapState state;
  for (int frame = 0; frame < hz * 220; ++frame) update_from_snapshot(state, tl.Next());

  int checked = 0;
  for (int step = 0; step < 600; ++step) {
    const omb::RuntimeSnapshot& s = tl.Next();
    update_from_snapshot(state, s);
    for (std::size_t ia = 0; ia < 4; ++ia) {
      for (std::size_t ib = 0; ib < 4; ++ib) {
        if (ia == ib) continue;
        const omb::SnapshotCar& ca = s.cars[ia];
        const omb::SnapshotCar& cb = s.cars[ib];
        float x = cb.lap_dist_pct - ca.lap_dist_pct;
        if (x > 0.5f) x -= 1.0f;
        if (x < -0.5f) x += 1.0f;
        if (!(x > 0.0f)) continue;  // b ahead of a on track
        const RefLap* ref = state.store.reference_lap(ca.car_idx, ca.car_class_id, false);
        ASSERT_NE(ref, nullptr) << "car " << ca.car_idx << " has no reference lap";
        CarGapState a{ca.est_time, ca.class_est_lap_time, ca.lap_dist_pct, ca.lap, 0};
        CarGapState b{cb.est_time, cb.class_est_lap_time, cb.lap_dist_pct, cb.lap, 0};
        const double expected = x * L / tl.Cars()[ia].speed_mps;
        EXPECT_NEAR(gap_between(a, b, x, ref), expected, tolerance)
            << "from car " << ia << " to car " << ib;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 1000);
}

TEST(RefLapStore, FrameFeedSkipsPaceCarAndCarsOutOfTheWorldAndResetsOnNewSession) {
  qvtest::CarTimeline tl(3000.0, {{0}, {1, 50.0, 100.0}, {2, 50.0, 200.0}});
  omb::RuntimeSnapshot& s = tl.Mutable();
  s.pace_car_idx = 2;
  s.cars[0].track_surface = -1;  // the player counts anyway
  s.cars[1].track_surface = -1;
  RefLapState state;
  update_from_snapshot(state, s);
  EXPECT_EQ(state.store.laps_in_progress.size(), 1u);
  EXPECT_EQ(state.store.laps_in_progress.count(0), 1u);

  update_from_snapshot(state, tl.Next());
  EXPECT_EQ(state.store.laps_in_progress.size(), 2u);
  // The clock jumping back by more than 5 s, or a new session type, empties the store.
  tl.Mutable().session_time -= 6.0;
  tl.Mutable().car_count = 0;
  update_from_snapshot(state, tl.Current());
  EXPECT_TRUE(state.store.laps_in_progress.empty());
  EXPECT_FALSE(state.store.bucket_count);
}

}  // namespace
