/*
 * Checks the fuel arithmetic: which laps enter the record list, what estimate follows from them,
 * how long the race still runs and how inputs are read from a simulator frame. Lap tests use a
 * small driver that feeds inputs to a tracker tick by tick; the estimate is then computed from the
 * tracker's state and a config. The inputs persist between ticks and laps, so a raised flag stays
 * up until something clears it. Where driving cannot easily reach a state, tests write the
 * tracker's fields directly, and the estimate reads them as they stand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "capture/engine/fuel.h"
#include "capture/sim/sim_frame.h"

namespace {
using omb::ComputeFuelEstimate;
using omb::FuelConfig;
using omb::FuelEstimate;
using omb::FuelInputs;
using omb::FuelTracker;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Drives a tracker lap by lap: ten ticks per lap, fuel burnt evenly, the line crossed on the
// tenth tick.
struct FuelDriver {
  FuelTracker t;
  FuelInputs in;

  // Leaves the driver just past the line with 58 l, 19 laps remaining and no records. The lap
  // driven here is the one the tracker joined midway, so the first Lap() of a test is the first
  // that can be recorded, as lap 2.
  FuelDriver() {
    in.connected = true;
    in.fuel_level = 60.0;
    in.laps_remaining = 20;
    in.session_time = 100.0;
    Tick();  // first sight: the running lap is not recorded
    Lap(2.0);
  }
  void Tick() { t.Update(in); }

  // `step` may change the inputs of each tick (0..9; tick 9 crosses the line).
  void Lap(double used, double lap_time = 90.0,
           const std::function<void(int, FuelInputs&)>& step = {}) {
    for (int i = 0; i < 10; ++i) {
      in.fuel_level -= used / 10;
      in.session_time += lap_time / 10;
      in.lap_pct = (i + 1) / 10.0;
      // The line is crossed by wrapping the position to 0.001 in the same tick as the lap count
      // rises. A count of 0 or a negative count of remaining laps is left alone, so it never runs
      // below zero here.
      if (i == 9) {
        in.lap_pct = 0.001;
        ++in.laps_completed;
        in.last_lap_time = lap_time;
        if (in.laps_remaining > 0) --in.laps_remaining;
      }
      // Runs after the regular changes and before the tick, so a step can override them. A fuel
      // rise must therefore first make up for the burn already taken: at 2.0 l a lap, that is 0.2
      // per tick.
      if (step) step(i, in);
      Tick();
    }
  }
  FuelEstimate Estimate(const FuelConfig& c = {}) { return ComputeFuelEstimate(t, c); }
};

// The cases bracket the limits: a lap time of 8.5 s is refused and 10.0 s accepted, 0.04 l refused
// and 0.06 l accepted, 24.9 l accepted and 30 l refused. Zero and negative lap times do not bar a
// lap, but NaN does.
TEST(FuelTracker, WhichLapsAreRecorded) {
  struct Case {
    double lap_time, used;
    bool recorded;
  } cases[] = {
      {90.0, 2.0, true},  {8.5, 2.0, false},  {-1.0, 2.0, true},   {0.0, 2.0, true},
      {10.0, 2.0, true},  {90.0, 0.04, false}, {90.0, 0.06, true}, {90.0, 30.0, false},
      {90.0, 24.9, true}, {kNaN, 2.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "lap time " << c.lap_time << ", used " << c.used);
    FuelDriver d;
    ASSERT_EQ(d.t.records.size(), 0u) << "the first lap after starting mid-lap is never recorded";
    d.Lap(c.used, c.lap_time);
    ASSERT_EQ(d.t.records.size(), c.recorded ? 1u : 0u);
    if (c.recorded) {
      EXPECT_NEAR(d.t.records[0].fuel_used, c.used, 1e-9);
      EXPECT_EQ(d.t.records[0].lap, 2);
      EXPECT_TRUE(d.t.records[0].valid);
    }
  }
}

TEST(FuelTracker, RefuelCountsOncePerFiveSecondsAndLapsGoingBackRestart) {
  FuelDriver d;
  // In the stall at tick 4 the tank rises by 0.5; a second rise one second later is ignored.
  d.Lap(2.0, 90.0, [](int i, FuelInputs& in) {
    // The burn of these two ticks is given back: the tank rises by exactly 0.5 and 0.3.
    if (i == 4) { in.fuel_level += 0.5 + 0.2; in.on_pit_road = true; }
    // Each tick of this lap adds 9 s, so taking back 8 s puts the second rise one second after the
    // first, inside the five seconds in which a further rise is not counted.
    if (i == 5) { in.fuel_level += 0.3 + 0.2; in.session_time -= 8.0; }
    // The pit road input is cleared before the line, yet the finished record still carries it: a
    // few ticks on pit road mark the whole lap.
    if (i == 6) in.on_pit_road = false;
  });
  ASSERT_EQ(d.t.records.size(), 1u);
  // The level fell by 2.0 - 0.7 - 0.5 = 0.8 over the lap; the first rise (0.5) is added
  // back, the second (0.3, one second later) is not.
  EXPECT_NEAR(d.t.records[0].fuel_used, 0.8 + 0.5, 1e-9);
  EXPECT_TRUE(d.t.records[0].on_pit_road);
  EXPECT_EQ(d.t.ValidLaps().size(), 0u) << "a lap on pit road is no window lap";

  // Laps going backwards: nothing recorded for the restarted lap.
  d.in.laps_completed = 0;
  d.Tick();
  EXPECT_TRUE(d.t.first_lap);
  // This completes the restarted lap, which is treated like the first lap after starting midway,
  // so the count stays at 1. The next lap is the first full one and brings it to 2.
  d.Lap(2.0);
  EXPECT_EQ(d.t.records.size(), 1u);
  d.Lap(2.0);
  EXPECT_EQ(d.t.records.size(), 2u);

  // Disconnection or no fuel level resets everything; NaN counts as no level.
  d.in.fuel_level = kNaN;
  d.Tick();
  EXPECT_EQ(d.t.records.size(), 0u);
  EXPECT_EQ(d.t.lap_counter, -1);
}

TEST(FuelTracker, CautionAndTowedLapsAreRecordedButNotValid) {
  FuelDriver d;
  d.Lap(2.0);
  // The step clears the flag on every other tick, so one tick of caution in the middle is enough
  // to spoil the lap. The towed lap below works the same way.
  d.Lap(2.0, 90.0, [](int i, FuelInputs& in) { in.session_flags = i == 3 ? 0x4000 : 0; });
  d.Lap(2.0, 90.0, [](int i, FuelInputs& in) { in.tow_time = i == 3 ? 30.0 : 0.0; });
  // Bit 31 set with caution: the flag word is read as its unsigned pattern.
  d.Lap(2.0, 90.0, [](int i, FuelInputs& in) {
    in.session_flags = i == 3 ? static_cast<double>(0x80004000u) : 0;
  });
  d.Lap(2.1);
  ASSERT_EQ(d.t.records.size(), 5u);
  EXPECT_TRUE(d.t.records[0].valid);
  EXPECT_FALSE(d.t.records[1].valid);
  EXPECT_FALSE(d.t.records[1].green);
  EXPECT_FALSE(d.t.records[2].valid);
  EXPECT_TRUE(d.t.records[2].towed);
  EXPECT_FALSE(d.t.records[3].valid);
  EXPECT_TRUE(d.t.records[4].valid);

  const FuelEstimate e = d.Estimate();
  // The first and last of the five laps count: (2.0 + 2.1) / 2 = 2.05. The three spoiled laps stay
  // in the list without entering the average.
  EXPECT_EQ(e.valid_lap_count, 2);
  EXPECT_NEAR(e.avg_per_lap, 2.05, 1e-9);
  EXPECT_EQ(e.confidence, 1);
  EXPECT_NEAR(e.last_lap_fuel, 2.1, 1e-9);
}

TEST(FuelTracker, FlagWordHelpers) {
  EXPECT_TRUE(omb::IsGreenFlagState(0));
  EXPECT_TRUE(omb::IsGreenFlagState(0x1));
  // Read as a bit pattern, -1 would have the caution bits set, yet it counts as green, as do NaN
  // and infinity. A word with bit 31 set arrives as a large positive double and must keep its low
  // bits.
  EXPECT_TRUE(omb::IsGreenFlagState(-1));
  EXPECT_TRUE(omb::IsGreenFlagState(kNaN));
  EXPECT_TRUE(omb::IsGreenFlagState(std::numeric_limits<double>::infinity()));
  for (double f : {0x8, 0x100, 0x4000, 0x8000}) EXPECT_FALSE(omb::IsGreenFlagState(f)) << f;
  EXPECT_FALSE(omb::IsGreenFlagState(static_cast<double>(0x80000008u)));
  EXPECT_EQ(omb::SessionFlagBits(static_cast<double>(0xFFFFFFFFu)), 0xFFFFFFFFu);

  // Matching is case-sensitive, and an unknown or empty name gives 0. "Heat Race" shares the code
  // of "Race", while the two kinds of qualifying differ.
  struct { const char* text; int code; } types[] = {
      {"Practice", 1}, {"Warmup", 1}, {"Lone Qualify", 2}, {"Open Qualify", 3},
      {"Race", 4}, {"Heat Race", 4}, {"Offline Testing", 5}, {"race", 0}, {"", 0},
  };
  for (const auto& t : types) EXPECT_EQ(omb::SessionTypeCode(t.text), t.code) << t.text;
}

TEST(FuelTracker, OutlierBand) {
  omb::FuelLapList laps;
  auto add = [&](double used, bool valid = true) {
    omb::FuelLapRecord r;
    r.fuel_used = used;
    r.valid = valid;
    laps.push_back(r);
  };
  add(2.0);
  add(2.1);
  EXPECT_FALSE(FuelTracker::IsOutlierLap(9.0, laps)) << "fewer than three valid laps";
  add(9.0, false);
  EXPECT_FALSE(FuelTracker::IsOutlierLap(9.0, laps)) << "invalid laps do not count";
  add(2.0);
  add(2.05);
  // Sorted 2.0 2.0 2.05 2.1: q1 2.0, q3 2.1, band 0.2 -> 1.8 .. 2.3; 15 % of 2.0375 ~ 0.306.
  EXPECT_FALSE(FuelTracker::IsOutlierLap(2.3, laps));
  EXPECT_FALSE(FuelTracker::IsOutlierLap(2.33, laps)) << "outside the band, within 15 %";
  // A lap must fail both tests to be an outlier. 2.4 lies 0.3625 from the mean of 2.0375 and 1.5
  // lies 0.5375 from it, both beyond 0.306 and outside 1.8 to 2.3; 2.33 is only 0.2925 away and
  // passes.
  EXPECT_TRUE(FuelTracker::IsOutlierLap(2.4, laps));
  EXPECT_TRUE(FuelTracker::IsOutlierLap(1.5, laps));

  // Through the tracker: an outlier lap is recorded but not valid.
  FuelDriver d;
  for (double u : {2.0, 2.1, 2.0, 2.05}) d.Lap(u);
  d.Lap(3.0);
  ASSERT_EQ(d.t.records.size(), 5u);
  EXPECT_FALSE(d.t.records[4].valid);
  EXPECT_EQ(d.Estimate().valid_lap_count, 4);

  // The list keeps the last 16 laps, oldest first.
  for (int i = 0; i < 20; ++i) d.Lap(2.0 + i * 0.001);
  // Of the twenty laps just driven, those with i = 4 to 19 remain, so the list runs from 2.004 to
  // 2.019 and the earlier laps, the outlier included, have dropped off.
  ASSERT_EQ(d.t.records.size(), 16u);
  EXPECT_NEAR(d.t.records.back().fuel_used, 2.019, 1e-9);
  EXPECT_NEAR(d.t.records[0].fuel_used, 2.004, 1e-9);
}

TEST(FuelEstimate, AveragesTrendConfidenceAndMargin) {
  FuelDriver d;
  EXPECT_FALSE(d.Estimate().valid);
  d.Lap(2.0);
  d.Lap(2.1);
  FuelEstimate e = d.Estimate();
  EXPECT_TRUE(e.valid);
  EXPECT_NEAR(e.avg_per_lap, 2.05, 1e-9);
  // Two laps cannot fill two groups of three, so the trend stays at exactly zero.
  EXPECT_EQ(e.trend_pct, 0.0);
  EXPECT_EQ(e.confidence, 1);
  // This is 0.55 * 1.3. With seven laps the confidence is 2 and the factor falls to 1.15, so the
  // margin shrinks as the data grows.
  EXPECT_NEAR(e.safety_margin, 0.715, 1e-9);
  EXPECT_NEAR(e.max_per_lap, 2.1, 1e-9);
  EXPECT_NEAR(e.min_per_lap, 2.0, 1e-9);

  // Seven laps: window of 4, trend of the last three against the three before.
  for (double u : {2.0, 2.0, 2.2, 2.2, 2.2}) d.Lap(u);
  e = d.Estimate();
  EXPECT_EQ(e.valid_lap_count, 7);
  // The last four laps give 8.6 / 4 = 2.15, while the average of up to ten covers all seven: 14.7
  // / 7 = 2.1.
  EXPECT_NEAR(e.avg_per_lap, (2.0 + 2.2 * 3) / 4, 1e-9);
  EXPECT_NEAR(e.avg_3, 2.2, 1e-9);
  EXPECT_NEAR(e.avg_10, (2.0 + 2.1 + 2.0 + 2.0 + 2.2 * 3) / 7, 1e-9);
  EXPECT_NEAR(e.avg_green, e.avg_10, 1e-9);
  const double base = (2.1 + 2.0 + 2.0) / 3;
  EXPECT_NEAR(e.trend_pct, (2.2 - base) / base * 100, 1e-9);
  // The base is 6.1 / 3, about 2.033, so the trend is about +8.2 % and the figure rises from 2.15
  // to about 2.33. The laps in the tank are counted with this raised figure, not with the plain
  // average.
  EXPECT_NEAR(e.per_lap_with_trend, (e.trend_pct / 100 + 1) * e.avg_per_lap, 1e-9);
  EXPECT_EQ(e.confidence, 2);
  EXPECT_NEAR(e.safety_margin, 0.55 * 1.15, 1e-9);
  EXPECT_NEAR(e.laps_in_tank, e.fuel_level / e.per_lap_with_trend, 1e-9);
}

TEST(FuelEstimate, SmoothedFigureFollowsTheLapAndIsHeldWithinTwentyPercent) {
  FuelDriver d;
  for (int i = 0; i < 3; ++i) d.Lap(2.0);
  FuelConfig c;
  // The last lap left the position at 0.001, too small a part of a lap to divide by, so the figure
  // is NaN rather than a wild number.
  EXPECT_TRUE(std::isnan(d.Estimate(c).smoothed_per_lap)) << "fraction below 0.05";
  // Half a lap burning at the average: the smoothed figure is the average.
  d.in.lap_pct = 0.5;
  d.in.fuel_level -= 1.0;
  d.Tick();
  EXPECT_NEAR(d.Estimate(c).smoothed_per_lap, 2.0, 1e-9);
  // A sudden doubling of the use is held to +20 %.
  d.in.lap_pct = 0.6;
  // The running lap has now used 2.2 l over 0.6 of its length, a rate of about 3.67 l a lap. The
  // result is held at 2.0 * 1.2 = 2.4.
  d.in.fuel_level -= 1.2;
  d.Tick();
  const double s = d.Estimate(c).smoothed_per_lap;
  EXPECT_NEAR(s, 2.4, 1e-9);
  // The tolerance is zero because a second estimate without a new tick must return the identical
  // value, not smooth once more.
  EXPECT_NEAR(d.Estimate(c).smoothed_per_lap, s, 0) << "reused within the tick";
}

TEST(RaceLength, LapAndTimedRacesAndFlags) {
  // Timed rows: 900 s at 90 s a lap is 10 laps, so the end lap is 6 + 10 = 16 and 16 - 5 - 0.5
  // leaves 10.5; the last figure adds half a lap. A leader average of 100 s replaces the 90 and
  // gives 9 laps. Both 32767 and -1 laps remaining select the timed calculation. In a lap race 10
  // + 1 - 0.25 = 10.75 and nothing is added; a white or checkered flag leaves just the rest of the
  // running lap, 1 - 0.25.
  struct Case {
    const char* name;
    int laps_remaining;
    double time_remaining, flags;
    int leader_lap;
    double leader_pct, avg_lap;
    int a, b;
    double c, d;
    int end_lap;
    double to_go, with_term;
    bool valid;
  } cases[] = {
      {"timed race", 32767, 900, 0, 0, 0, 0, 5, 6, 0.5, 90, 16, 10.5, 11.0, true},
      {"timed, mean lap unknown", -1, 900, 0, 0, 0, 0, 5, 6, 0.5, 0, 16, 10.5, 11.0, true},
      {"timed, leader average", 32767, 900, 0, 0, 0, 100, 5, 6, 0.5, 90, 15, 9.5, 10.0, true},
      {"timed, leader a lap up", 32767, 900, 0, 8, 0.25, 0, 5, 6, 0.5, 90, 16, 10.5, 11.0, true},
      {"lap race", 10, 900, 0, 0, 0, 0, 5, 6, 0.25, 90, 16, 10.75, 10.75, true},
      {"white flag", 10, 900, 0x2, 0, 0, 0, 5, 6, 0.25, 90, 7, 0.75, 0.75, true},
      {"checkered flag", 10, 900, 0x1, 0, 0, 0, 5, 6, 0.25, 90, 7, 0.75, 0.75, true},
      {"no time left", 32767, 0, 0, 0, 0, 0, 5, 6, 0.5, 90, 0, 0, 0, false},
      {"time left NaN", 32767, kNaN, 0, 0, 0, 0, 5, 6, 0.5, 90, 0, 0, 0, false},
      {"endless time", 32767, 1e300, 0, 0, 0, 0, 5, 6, 0.5, 90, INT32_MAX, 2147483641.5,
       2147483642.0, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh tracker with its fields set by hand and no ticks, so no state carries over from one
    // row to the next.
    FuelTracker t;
    t.laps_remaining = k.laps_remaining;
    t.time_remaining = k.time_remaining;
    t.session_flags = k.flags;
    t.leader_lap = k.leader_lap;
    t.leader_lap_pct = k.leader_pct;
    t.avg_lap_time = k.avg_lap;
    const omb::RaceLength r = t.RaceLengthEstimate(k.a, k.b, k.c, k.d);
    EXPECT_EQ(r.valid, k.valid);
    EXPECT_EQ(r.race_end_lap, k.end_lap);
    EXPECT_NEAR(r.laps_to_go, k.to_go, 1e-9);
    EXPECT_NEAR(r.laps_to_go_with_term, k.with_term, 1e-9);
  }
}

TEST(FuelEstimate, StrategyOfALapRace) {
  FuelDriver d;
  // The first lap then appears to burn 38 l, above the limit for a record. Five laps of 2.0 l
  // leave 12 l in the tank and 25 laps remaining.
  d.in.fuel_level = 22.0;  // a big drop: that lap is not recorded
  d.in.laps_remaining = 30;
  d.Lap(2.0);
  for (int i = 0; i < 4; ++i) d.Lap(2.0);
  ASSERT_EQ(d.t.ValidLaps().size(), 4u);
  FuelConfig c;
  c.tank_capacity = 50.0;
  const FuelEstimate e = d.Estimate(c);
  // 6 laps done, 12 l left, 2 l a lap, 25 laps to go after the running one.
  ASSERT_TRUE(e.race_length_valid);
  EXPECT_EQ(d.t.lap_counter, 6);
  EXPECT_NEAR(e.fuel_level, 12.0, 1e-9);
  EXPECT_NEAR(e.race_laps_to_go, 25 + 1 - 0.001, 1e-9);
  EXPECT_EQ(e.race_end_lap, 6 + 25 + 1);
  const double p = e.race_laps_to_go;
  const double g = 2.0 * p + (0.3 + 0.25) * 1.15;
  EXPECT_NEAR(e.fuel_needed, g, 1e-9);
  EXPECT_FALSE(e.enough_fuel);
  EXPECT_EQ(e.next_lap, 8);
  // With p = 25.999, g is 51.998 + 0.6325 = 52.6305, and (52.6305 - 12) / 50 is about 0.81, which
  // rounds up to one stop.
  EXPECT_EQ(e.stops, 1);  // ceil((g - 12) / 50)
  EXPECT_NEAR(e.pit_fuel_to_add, g - 12.0, 1e-9);
  EXPECT_EQ(e.window_close_lap, 7 + 4);  // current lap 7 + floor(6 laps in tank * 0.8)
  EXPECT_EQ(e.window_open_lap, 7 + 1);   // a 25-lap tank just misses 25.999 laps
  EXPECT_NEAR(e.fuel_at_finish, 12.0 - 2.0 * p, 1e-9);
  EXPECT_NEAR(e.fuel_per_remaining_lap, 12.0 / p, 1e-9);
  // Fuel to add: (1 extra lap + the distance) - 12, limited to the free tank space.
  EXPECT_NEAR(e.fuel_to_add, 50.0 - 12.0, 1e-9);
  EXPECT_EQ(e.warning_level, 2);  // 6 laps in the tank, 25.999 to go

  // The tank falls 6 - 25.999 = -19.999 laps short. That is above a critical limit of -30, which
  // leaves level 1, and just above a warning limit of -20, which then gives 0.
  c.critical_laps = -30.0;
  EXPECT_EQ(d.Estimate(c).warning_level, 1);
  c.warning_laps = -20.0;
  EXPECT_EQ(d.Estimate(c).warning_level, 0);
}

TEST(FuelEstimate, CheckeredFlagEndsTheRace) {
  FuelDriver d;
  d.Lap(2.0);
  // The flag shows on the crossing tick alone. Seventeen laps still remain by the lap count, but
  // the checkered flag overrides it and the distance to go becomes zero.
  d.Lap(2.0, 90.0, [](int i, FuelInputs& in) { in.session_flags = i == 9 ? 0x1 : 0; });
  ASSERT_TRUE(d.t.checkered_seen);
  const FuelEstimate e = d.Estimate();
  EXPECT_EQ(e.stops, 0);
  EXPECT_EQ(e.fuel_needed, 0.0);
  EXPECT_TRUE(e.enough_fuel);
  EXPECT_TRUE(e.race_length_valid);
  EXPECT_EQ(e.race_laps_to_go, 0.0);
  EXPECT_EQ(e.fuel_at_finish, e.fuel_level);
  EXPECT_EQ(e.next_lap, d.t.lap_counter + 2);
  EXPECT_EQ(e.window_close_lap, d.t.lap_counter + 2);
}

// The sources are tried in order: the tracker's own capacity, the config, then level divided by
// fill fraction. A source of zero passes on to the next.
TEST(FuelEstimate, CapacityFromSessionInfoConfigOrLevel) {
  FuelDriver d;
  for (int i = 0; i < 2; ++i) d.Lap(2.0);
  FuelConfig c;
  c.tank_capacity = 70.0;
  d.t.tank_capacity = 99.0;  // 110 l at 90 %
  EXPECT_NEAR(d.Estimate(c).laps_per_tank, 99.0 / 2.0, 1e-9);
  d.t.tank_capacity = 0.0;
  EXPECT_NEAR(d.Estimate(c).laps_per_tank, 70.0 / 2.0, 1e-9);
  c.tank_capacity = 0.0;
  // The tank holds 54 l here, so the fraction is 0.675 and 54 / 0.675 gives back 80. With 0.005
  // the same division would claim 10800 l, so it is refused.
  d.t.fuel_level_pct = d.t.fuel_level / 80.0;  // guessed from the level: 80 l
  EXPECT_NEAR(d.Estimate(c).laps_per_tank, 80.0 / 2.0, 1e-6);
  d.t.fuel_level_pct = 0.005;  // too small to trust
  EXPECT_NEAR(d.Estimate(c).laps_per_tank, 60.0 / 2.0, 1e-9);
}

// Converting a double outside the range of int is undefined in C++, so lap numbers must be limited
// to INT32_MAX before the conversion.
TEST(FuelEstimate, HugeFiguresSaturateTheLapNumbers) {
  FuelDriver d;
  for (int i = 0; i < 2; ++i) d.Lap(2.0);
  d.t.fuel_level = 1e300;  // nonsense from outside: every lap figure saturates
  d.t.laps_remaining = -1;
  d.t.time_remaining = 1e300;
  FuelEstimate e = d.Estimate();
  EXPECT_EQ(e.window_close_lap, INT32_MAX);
  EXPECT_EQ(e.race_end_lap, INT32_MAX);
  EXPECT_EQ(e.next_lap, d.t.lap_counter + 2);

  d.t.fuel_level = 1.0;
  d.t.tank_capacity = 1e-30;
  e = d.Estimate();
  EXPECT_EQ(e.stops, INT32_MAX);
  // A tank this tiny would put the opening of the window far beyond its close, so the opening is
  // held at the closing lap.
  EXPECT_EQ(e.window_open_lap, e.window_close_lap);
}

TEST(FuelInputs, BuiltFromTheFrame) {
  omb::SimFrame f;
  f.process_running = f.connected = true;
  f.fuel_level = 31.5;
  f.lap = 7;
  f.lap_dist_pct = 0.4;
  // With no player index, the driver's index 4 identifies the car. No entry has that index yet, so
  // the lap count and track surface take their fallbacks, 7 - 1 = 6 and 3.
  f.context.player_car_idx = -1;
  f.context.driver_car_idx = 4;
  f.context.session_type = "Race";
  f.context.driver_car_fuel_max_ltr = 110.0;
  f.context.driver_car_max_fuel_pct = 0.9;
  omb::CarEntry other;
  other.car_idx = 2;
  other.position = 1;
  other.lap = -1;  // no lap: not the leader
  other.lap_dist_pct = 0.9;
  // The copy keeps position 1, so both cars claim the lead and only the valid lap number decides
  // between them.
  omb::CarEntry leader = other;
  leader.car_idx = 9;
  leader.lap = 8;
  leader.lap_dist_pct = 0.25;
  f.cars = {other, leader};

  FuelInputs in = omb::BuildFuelInputs(f, kNaN);
  EXPECT_TRUE(in.connected);
  EXPECT_EQ(in.fuel_level, 31.5);
  EXPECT_EQ(in.laps_completed, 6) << "no live entry for the player: lap - 1";
  EXPECT_EQ(in.track_surface, 3);
  EXPECT_EQ(in.session_type, 4);
  EXPECT_EQ(in.leader_lap, 8);
  EXPECT_EQ(in.leader_lap_pct, 0.25);
  EXPECT_EQ(in.avg_lap_time, 0.0);
  EXPECT_NEAR(in.tank_capacity, 99.0, 1e-9);
  EXPECT_EQ(in.laps_remaining, -1);
  EXPECT_EQ(in.time_remaining, -1.0);
  EXPECT_EQ(omb::LeaderCarIndexFromCars(f), 9);

  omb::CarEntry me;
  me.car_idx = 4;
  me.lap_completed = 5;
  me.track_surface = 1;
  f.cars.push_back(me);
  f.fuel_level.reset();
  // Subtracting 1 from this value would overflow. The player's live entry supplies 5 instead, and
  // once the cars are cleared the fallback must give 0 rather than wrap around.
  f.lap = INT32_MIN;
  in = omb::BuildFuelInputs(f, 88.0);
  EXPECT_EQ(in.laps_completed, 5);
  EXPECT_EQ(in.track_surface, 1);
  EXPECT_EQ(in.fuel_level, -1.0);
  EXPECT_EQ(in.avg_lap_time, 88.0);
  f.cars.clear();
  EXPECT_EQ(omb::BuildFuelInputs(f, 0).laps_completed, 0);
  EXPECT_EQ(omb::LeaderCarIndexFromCars(f), -1);
}

}  // namespace
