#include <gtest/gtest.h>

#include <cmath>

#include "qv_leaderboard/src/car_trackers.h"
#include "tests/support/car_timeline.h"

namespace {
using qv::pit::PitTracker;
using qv::speed::CarSpeedTracker;

TEST(PitTracker, EntriesExitsAndLearnedFractions) {
  PitTracker t;
  // On pit road in its first sample: no entry; its first exit still counts.
  t.update(1, true, 0, 0.50f, 2, 10.0);
  EXPECT_FALSE(t.records[1].entry_time);
  EXPECT_EQ(t.records[1].first_lap, 0);
  EXPECT_EQ(t.records[1].last_pit_lap, 0);
  // A car that leaves the world from pit road (fraction -1) exits but teaches nothing.
  t.update(6, true, 3, 0.52f, 1, 10.0);
  t.update(6, false, 3, -1.0f, -1, 11.0);
  EXPECT_EQ(t.records[6].exit_time, 11.0);
  EXPECT_FALSE(t.exit_pct);
  t.update(1, false, 0, 0.55f, 3, 11.0);
  EXPECT_EQ(t.records[1].exit_time, 11.0);
  EXPECT_EQ(t.exit_pct, 0.55f);

  // From the pit stall onto pit road: no entry.
  t.update(2, false, 1, 0.40f, 1, 10.0);
  t.update(2, true, 1, 0.41f, 2, 11.0);
  EXPECT_FALSE(t.records[2].entry_time);

  // Pit road that begins just after the line teaches nothing; a car not yet in the world
  // (fraction -1) teaches nothing either.
  t.update(3, false, 4, 0.05f, 3, 10.0);
  t.update(3, true, 4, 0.06f, 2, 11.0);
  EXPECT_EQ(t.records[3].entry_time, 11.0);
  EXPECT_EQ(t.records[3].entry_lap, 4);
  EXPECT_FALSE(t.entry_pct);
  t.update(4, false, 2, -1.0f, -1, 10.0);
  t.update(4, true, 2, 0.96f, 2, 11.0);
  EXPECT_EQ(t.records[4].entry_time, 11.0);
  EXPECT_FALSE(t.entry_pct);

  t.update(5, false, 7, 0.95f, 3, 10.0);
  t.update(5, true, 7, 0.96f, 2, 11.0);
  EXPECT_EQ(t.entry_pct, 0.95f);
  t.update(5, false, 7, 0.99f, 3, 12.0);
  EXPECT_EQ(t.records[5].exit_time, 12.0);
  // A second stop moves nothing learned; a new entry clears the exit.
  t.update(5, true, 9, 0.90f, 2, 20.0);
  EXPECT_FALSE(t.records[5].exit_time);
  EXPECT_EQ(t.records[5].entry_lap, 9);
  EXPECT_EQ(t.entry_pct, 0.95f);
  EXPECT_EQ(t.exit_pct, 0.55f);

  t.reset();
  EXPECT_TRUE(t.records.empty());
  EXPECT_FALSE(t.entry_pct);
}

TEST(CarSpeedTracker, SpeedsFromFractionOverTime) {
  struct Case {
    const char* name;
    float from, to;
    std::optional<float> kmh;
  } cases[] = {
      {"10 m in 0.2 s", 0.500f, 0.502f, 180.0f},
      {"across the line", 0.998f, 0.001f, 270.0f},
      {"backwards empties", 0.50f, 0.49f, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CarSpeedTracker t;
    t.update(7, c.from, 10.0, 5000.0f);
    t.update(7, c.to, 10.2, 5000.0f);
    if (c.kmh) EXPECT_NEAR(*t.speed_kmh(7), *c.kmh, 1.0f);
    else EXPECT_FALSE(t.speed_kmh(7));
  }
  CarSpeedTracker t;
  EXPECT_FALSE(t.speed_kmh(1));
  t.records[1].samples = {100.2f, 100.4f, 100.6f};
  t.records[1].sample_count = 3;
  EXPECT_EQ(t.speed_kmh(1), 100.0f);
  t.records[1].samples[0] = 100.5f;
  t.records[1].sample_count = 1;
  EXPECT_EQ(t.speed_kmh(1), 101.0f);
}

TEST(CarSpeedTracker, SampleFramesAndTimeGoingBack) {
  CarSpeedTracker t;
  t.update(1, 0.10f, 10.0, 5000.0f);
  t.update(2, 0.20f, 10.0, 5000.0f);  // same frame: sampled too
  t.update(1, 0.11f, 10.05, 5000.0f);  // within 0.1 s: no sample frame
  t.update(2, 0.21f, 10.05, 5000.0f);
  EXPECT_FALSE(t.speed_kmh(1));
  EXPECT_FALSE(t.sampling);
  t.update(1, 0.102f, 10.2, 5000.0f);
  t.update(2, 0.202f, 10.2, 5000.0f);
  EXPECT_NEAR(*t.speed_kmh(1), 180.0f, 1.0f);
  EXPECT_NEAR(*t.speed_kmh(2), 180.0f, 1.0f);
  // More than five samples: the oldest go.
  for (int i = 1; i <= 6; ++i) t.update(1, 0.102f + 0.004f * i, 10.2 + 0.2 * i, 5000.0f);
  EXPECT_EQ(t.records[1].sample_count, 5u);
  EXPECT_NEAR(*t.speed_kmh(1), 360.0f, 1.0f);
  // The clock going back opens a sample frame that empties each car's samples.
  t.update(1, 0.2f, 5.0, 5000.0f);
  EXPECT_EQ(t.time_state, 1);
  EXPECT_FALSE(t.speed_kmh(1));
  // No usable length: no samples, not NaN ones.
  t.update(1, 0.21f, 6.0, std::nanf(""));
  t.update(1, 0.22f, 7.0, 0.0f);
  EXPECT_FALSE(t.speed_kmh(1));
  t.reset();
  EXPECT_EQ(t.time_state, 2);
  EXPECT_TRUE(t.records.empty());
}

TEST(CarTrackers, FrameFeedFollowsATimelineWithAPitVisit) {
  qvtest::CarTimeline tl(3000.0, {{0, 60.0}, {1, 50.0, 0.0, 1, qvtest::PitVisit{1, 0.5, 0.6}}});
  qv::CarTrackers tr;
  for (int i = 0; i < 60 * 40; ++i) qv::update_from_snapshot(tr, tl.Next());
  EXPECT_NEAR(*tr.speed.speed_kmh(0), 216.0f, 1.0f);
  EXPECT_NEAR(*tr.speed.speed_kmh(1), 180.0f, 1.0f);
  ASSERT_TRUE(tr.pit.entry_pct);
  EXPECT_NEAR(*tr.pit.entry_pct, 0.5f, 0.001f);
  EXPECT_NEAR(*tr.pit.exit_pct, 0.6f, 0.001f);
  EXPECT_EQ(tr.pit.records[1].last_pit_lap, 1);
  EXPECT_EQ(tr.pit.records[1].first_lap, 1);
  EXPECT_FALSE(tr.pit.records[0].entry_time);

  // The clock jumping back more than 5 s resets both.
  tl.Mutable().session_time -= 10.0;
  tl.Mutable().car_count = 0;
  qv::update_from_snapshot(tr, tl.Current());
  EXPECT_TRUE(tr.pit.records.empty());
  EXPECT_FALSE(tr.pit.entry_pct);
  EXPECT_TRUE(tr.speed.records.empty());
}

}  // namespace
