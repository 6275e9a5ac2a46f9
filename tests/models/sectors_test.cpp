#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "qv_sectors/src/store.h"

namespace {
using namespace qv::sectors;
const float kNaN = std::nanf("");

SectorStore WithStarts(std::vector<float> starts) {
  SectorStore s;
  s.set_starts(starts);
  return s;
}

TEST(SectorStore, GradesAgainstTheBest) {
  SectorStore s = WithStarts({0.0f, 0.5f});
  s.start_incidents = 0;
  SectorResult r = s.record(0, 30.0f, 0);
  EXPECT_TRUE(r.new_best);
  EXPECT_EQ(s.results[0].grade, 0);
  struct Case {
    float time;
    std::uint8_t grade;
    bool new_best;
  } cases[] = {
      {30.1f, 1, false}, {30.2f, 2, false}, {30.5f, 3, false}, {30.0f, 0, true},
      {kNaN, 3, false},  {30.1f, 1, false},  // a NaN time never becomes the best
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    r = s.record(0, c.time, 0);
    EXPECT_EQ(s.results[0].grade, c.grade);
    EXPECT_EQ(r.new_best, c.new_best);
    EXPECT_EQ(*s.best[0], 30.0f);
  }
  EXPECT_FALSE(s.previous_best[0]);
  r = s.record(0, 29.9f, 0);
  EXPECT_TRUE(r.new_best);
  EXPECT_EQ(*s.best[0], 29.9f);
  EXPECT_EQ(*s.previous_best[0], 30.0f);
  // NaN into a sector without a best: graded 3, the sector still has no best.
  r = s.record(1, kNaN, 0);
  EXPECT_FALSE(s.best[1]);
  EXPECT_EQ(s.results[1].grade, 3);
  EXPECT_EQ(s.record(1, 40.0f, 0).new_best, true);
}

TEST(SectorStore, ThresholdChangeRegradesWithoutASample) {
  SectorStore s = WithStarts({0.0f, 0.5f});
  s.record(0, 30.0f, 0);
  s.record(0, 30.2f, 0);
  EXPECT_EQ(s.results[0].grade, 2);
  s.set_thresholds(0.01f, 0.01f);
  EXPECT_EQ(s.results[0].grade, 1);
  EXPECT_EQ(s.results[1].mark, kMarkNoTime);
  EXPECT_EQ(s.results[1].grade, 0);
  // A NaN time stays graded 3 when regraded, also in a sector that has no best.
  s.record(1, kNaN, 0);
  s.set_thresholds(0.02f, 0.03f);
  EXPECT_EQ(s.results[1].grade, 3);
}

TEST(SectorStore, IncidentMarks) {
  SectorStore s = WithStarts({0.0f, 0.5f});
  s.start_incidents = 2;
  EXPECT_EQ(s.record(0, 30.0f, 4).mark, kMarkIncident);
  EXPECT_EQ(s.record(0, 30.0f, 2).mark, kMarkNone);
  s.start_incidents = -1;
  EXPECT_EQ(s.record(0, 30.0f, 4).mark, kMarkNone);
}

TEST(SectorStore, SectorOf) {
  const std::vector<float> starts = {0.0f, 0.33f, 0.66f};
  EXPECT_EQ(sector_of(starts, 0.0f), 0u);
  EXPECT_EQ(sector_of(starts, 0.5f), 1u);
  EXPECT_EQ(sector_of(starts, 0.99f), 2u);
  EXPECT_EQ(sector_of(starts, kNaN), 0u);
  EXPECT_EQ(sector_of(std::vector<float>{0.2f}, 0.1f), 0u);
}

TEST(SectorStore, TimesBoundariesAndTheLine) {
  SectorStore s = WithStarts({0.0f, 0.5f});
  // First sample only starts; the first boundary starts timing; the second gives a time.
  s.update(0.40f, 100.0, 0);
  s.update(0.48f, 101.0, 0);
  s.update(0.52f, 102.0, 0);  // boundary 0.5 at 101.5
  EXPECT_TRUE(s.timing);
  EXPECT_EQ(s.current_sector, 1u);
  EXPECT_DOUBLE_EQ(s.sector_start_time, 101.0 + 1.0 * (0.5 - 0.48f) / (0.52f - 0.48f));
  EXPECT_EQ(s.results[0].mark, kMarkNoTime);
  // ... drive on to 0.98 at 100 s (well, later), then across the line.
  double t = 102.0;
  for (float f = 0.56f; f < 0.98f; f += 0.04f) s.update(f, t += 1.0, 1);
  s.update(0.98f, 200.00, 1);
  s.update(0.02f, 200.80, 1);
  // span 0.04 in 0.8 s: the line was crossed at 200.40.
  EXPECT_EQ(s.current_sector, 0u);
  EXPECT_NEAR(s.sector_start_time, 200.40, 1e-5);
  const double start1 = 101.0 + (0.5 - 0.48f) / (0.52f - 0.48f);
  EXPECT_NEAR(s.results[1].time, 200.40 - start1, 1e-3);
  EXPECT_EQ(s.results[1].mark, kMarkIncident) << "incidents went from 0 to 1";
  EXPECT_TRUE(s.best[1]);
}

// Stepping back over the start of the last sector is a crossing only when the wrapped step
// is one a car can drive: a car sliding back after a spin, or reset to a pit stall past the
// line, takes no sector time and leaves the bests alone.
TEST(SectorStore, ImplausibleWrapsAreNotCrossings) {
  struct Case {
    const char* name;
    std::vector<float> starts;
    float from, to;
    double dt;
    bool crossing;
  } cases[] = {
      {"one sector, slid back 0.004", {0.0f}, 0.500f, 0.496f, 1.0 / 60, false},
      {"one sector, slid back slowly", {0.0f}, 0.500f, 0.496f, 2.0, false},
      {"three sectors, reset past the line", {0.0f, 0.3f, 0.55f}, 0.60f, 0.05f, 1.0 / 60, false},
      {"three sectors, driven across", {0.0f, 0.3f, 0.55f}, 0.9995f, 0.0005f, 1.0 / 60, true},
      {"one sector, driven across", {0.0f}, 0.999f, 0.001f, 0.1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SectorStore s = WithStarts(c.starts);
    s.update(c.from - 0.0001f, 10.0 - 0.01, 0);
    s.update(c.from, 10.0, 0);
    s.timing = true;
    s.sector_start_time = 0.0;
    s.update(c.to, 10.0 + c.dt, 0);
    EXPECT_EQ(s.timing, c.crossing);
    EXPECT_EQ(s.current_sector, sector_of(s.starts, c.to));
    EXPECT_EQ(s.best[c.starts.size() - 1].has_value(), c.crossing);
  }
}

TEST(SectorStore, JumpsAndBackwardStepsResynchronise) {
  struct Case {
    const char* name;
    float from, to;
    double dt;
  } cases[] = {
      {"faster than 8 % a second", 0.10f, 0.20f, 0.5},
      {"backwards", 0.60f, 0.40f, 1.0},
      {"more than half a lap", 0.05f, 0.70f, 10.0},
      {"NaN fraction", 0.30f, kNaN, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SectorStore s = WithStarts({0.0f, 0.15f, 0.5f});
    s.update(c.from - 0.01f, 10.0, 0);
    s.update(c.from, 11.0, 0);
    s.timing = true;
    s.update(c.to, 11.0 + c.dt, 3);
    EXPECT_FALSE(s.timing);
    EXPECT_EQ(s.start_incidents, 3);
    EXPECT_EQ(s.sector_start_time, 11.0 + c.dt);
    for (const auto& r : s.results) EXPECT_EQ(r.mark, kMarkNoTime);
  }
  // A NaN sample is followed by a clean resynchronisation.
  SectorStore s = WithStarts({0.0f, 0.5f});
  s.update(kNaN, 1.0, 0);
  s.update(0.3f, 2.0, 0);
  s.update(0.31f, 2.5, 0);
  EXPECT_EQ(s.current_sector, 0u);
  EXPECT_EQ(s.last_pct, 0.31f);
}

TEST(SectorStore, FrameFeed) {
  auto snap = std::make_unique<omb::RuntimeSnapshot>(omb::MakeEmptyRuntimeSnapshot());
  snap->on_track_car = 1;
  snap->session_type = 4;
  snap->session_time = 50.0;
  snap->incidents = 0;
  snap->sector_count = 15;  // more than the record holds: the first 12
  for (int i = 0; i < 12; ++i) snap->sector_start_pcts[i] = (11 - i) / 12.0f;
  SectorState st;
  update_from_snapshot(st, *snap, std::nullopt, std::nullopt);
  ASSERT_EQ(st.store.starts.size(), 12u);
  EXPECT_EQ(st.store.starts[0], 0.0f);
  EXPECT_EQ(st.store.starts[11], 11 / 12.0f);
  EXPECT_FLOAT_EQ(st.store.green_threshold, 0.005f);
  EXPECT_FLOAT_EQ(st.store.yellow_threshold, 0.01f);
  EXPECT_EQ(st.store.last_pct, 0.0f) << "the player was sampled";

  // The same starts in another order change nothing; thresholds come from the options.
  st.store.best[3] = 20.0f;
  std::reverse(snap->sector_start_pcts, snap->sector_start_pcts + 12);
  snap->session_time += 0.1;
  update_from_snapshot(st, *snap, 1.0, 0.5);
  EXPECT_TRUE(st.store.best[3]);
  EXPECT_FLOAT_EQ(st.store.green_threshold, 0.01f);
  EXPECT_FLOAT_EQ(st.store.yellow_threshold, 0.01f) << "yellow is at least green";
  update_from_snapshot(st, *snap, 50.0, -3.0);
  EXPECT_FLOAT_EQ(st.store.green_threshold, 0.02f);
  EXPECT_FLOAT_EQ(st.store.yellow_threshold, 0.02f);

  // A new session type clears times; no sectors means no timing at all.
  snap->session_type = 2;
  update_from_snapshot(st, *snap, std::nullopt, std::nullopt);
  EXPECT_FALSE(st.store.best[3]);
  snap->sector_count = -4;
  update_from_snapshot(st, *snap, std::nullopt, std::nullopt);
  EXPECT_TRUE(st.store.starts.empty());
  EXPECT_EQ(st.store.last_pct, -1.0f);
}

}  // namespace
