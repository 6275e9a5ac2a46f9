// The Battle overlay: its column layout, the choice of the two opponents, the gap owner's
// reference lap, the once-a-lap gap samples and their trends, over frame sequences of a hand-
// built race and of the simulated race.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/battle.h"
#include "qv_reflap/src/interp.h"
#include "tests/support/painter_harness.h"
#include "tests/support/snapshot_scenario.h"

namespace {
using namespace qv;
using namespace qv::battle;
namespace op = qv::draw2d::op;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- Columns --------------------------------------------------------------------------------

TEST(BattleLayout, ColumnsFromBothEdges) {
  struct Case {
    const char* what;
    float width, s;
    BattleColumns columns;
    BattleLayout want;
  };
  const BattleColumns all{true, true, true, true, true, true};
  const BattleColumns none{false, false, false, false, false, false};
  const Case cases[] = {
      // Defaults at the base width: trend and gap at the right, last lap and stint before them.
      {"defaults", 460, 1, BattleColumns{},
       BattleLayout{1, 16, 40, 1, 44, 80, 1, 84, 250, 1, 254, 286, 1, 290, 354, 0, 0, 0, 358, 406,
                    410, 444}},
      {"every column", 460, 1, all,
       BattleLayout{1, 16, 40, 1, 44, 80, 1, 84, 208, 1, 212, 244, 1, 248, 312, 1, 316, 354, 358,
                    406, 410, 444}},
      // Without position and number the name starts at the margin.
      {"only gap and trend", 460, 1, none,
       BattleLayout{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 358, 406, 410, 444}},
      {"scale 2", 920, 2, BattleColumns{},
       BattleLayout{1, 16, 64, 1, 72, 144, 1, 152, 516, 1, 524, 588, 1, 596, 724, 0, 0, 0, 732, 828,
                    836, 904}},
      // Too narrow for every column: the name would keep 4 px (a lone ellipsis), so the speed
      // and then the stint give way to it, and the car number fits again.
      {"narrow", 300, 1, all,
       BattleLayout{1, 16, 40, 1, 44, 80, 1, 84, 126, 0, 0, 0, 1, 130, 194, 0, 0, 0, 198, 246, 250,
                    284}},
      // Narrower still: the speed, the stint and the car number give way to the name.
      {"narrower", 280, 1, all,
       BattleLayout{1, 16, 40, 0, 0, 0, 1, 44, 106, 0, 0, 0, 1, 110, 174, 0, 0, 0, 178, 226, 230,
                    264}},
      // At 2.5 the last lap gives way too: the position and the name beside the gap.
      {"scale 2.5", 460, 2.5f, BattleColumns{},
       BattleLayout{1, 16, 76, 0, 0, 0, 1, 86, 219, 0, 0, 0, 0, 0, 0, 0, 0, 0, 229, 349, 359, 444}},
      // Too narrow for a name even alone: it is left out and the columns stay.
      {"no room for a name", 150, 1, all,
       BattleLayout{1, 16, 40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 48, 96, 100, 134}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BattleLayout l = battle_layout(c.width, c.s, c.columns);
    const BattleLayout& w = c.want;
    EXPECT_EQ(l.position_shown, w.position_shown);
    EXPECT_EQ(l.number_shown, w.number_shown);
    EXPECT_EQ(l.name_shown, w.name_shown);
    EXPECT_EQ(l.stint_shown, w.stint_shown);
    EXPECT_EQ(l.last_shown, w.last_shown);
    EXPECT_EQ(l.speed_shown, w.speed_shown);
    auto span = [](std::int32_t shown, float a, float b) {
      return shown ? std::to_string(a) + ".." + std::to_string(b) : std::string("-");
    };
    EXPECT_EQ(span(l.position_shown, l.position_x0, l.position_x1),
              span(w.position_shown, w.position_x0, w.position_x1));
    EXPECT_EQ(span(l.number_shown, l.number_x0, l.number_x1),
              span(w.number_shown, w.number_x0, w.number_x1));
    EXPECT_EQ(span(l.name_shown, l.name_x0, l.name_x1), span(w.name_shown, w.name_x0, w.name_x1));
    EXPECT_EQ(span(l.stint_shown, l.stint_x0, l.stint_x1), span(w.stint_shown, w.stint_x0, w.stint_x1));
    EXPECT_EQ(span(l.last_shown, l.last_x0, l.last_x1), span(w.last_shown, w.last_x0, w.last_x1));
    EXPECT_EQ(span(l.speed_shown, l.speed_x0, l.speed_x1), span(w.speed_shown, w.speed_x0, w.speed_x1));
    EXPECT_EQ(span(1, l.gap_x0, l.gap_x1), span(1, w.gap_x0, w.gap_x1));
    EXPECT_EQ(span(1, l.trend_x0, l.trend_x1), span(1, w.trend_x0, w.trend_x1));
  }
}

// ---- Opponents ------------------------------------------------------------------------------

TEST(BattleOpponentsRule, OnePositionAheadAndBehindInTheSameClass) {
  struct Car {
    std::int32_t idx, class_pos, class_id;
  };
  struct Case {
    const char* what;
    std::int32_t player_pos;
    std::vector<Car> others;
    std::int32_t ahead, behind;  // car index, -1 for none
  };
  const Case cases[] = {
      {"both", 3, {{5, 2, 1}, {6, 4, 1}}, 5, 6},
      {"player leads the class", 1, {{5, 2, 1}, {6, 3, 1}}, -1, 5},
      {"last in class", 4, {{5, 3, 1}, {6, 2, 1}}, 5, -1},
      {"other class at P-1 and P+1 ignored", 3, {{5, 2, 7}, {6, 4, 7}}, -1, -1},
      {"the first of two equal entries", 3, {{5, 2, 1}, {8, 2, 1}, {6, 4, 1}, {9, 4, 1}}, 5, 6},
      {"a gap in positions", 3, {{5, 1, 1}, {6, 5, 1}}, -1, -1},
      // A record with the player's car index is never an opponent.
      {"the player's own index", 3, {{0, 2, 1}, {6, 4, 1}}, -1, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::Scene scene;
    omb::SnapshotCar& p = scene.car(0, 0.5f);
    p.is_player = 1;
    p.class_position = c.player_pos;
    for (const Car& o : c.others) {
      omb::SnapshotCar& car = scene.car(o.idx, 0.4f);
      car.class_position = o.class_pos;
      car.car_class_id = o.class_id;
    }
    const BattleOpponents got = battle_opponents(paint::snapshot_cars(scene.snap), scene.snap.cars[0]);
    EXPECT_EQ(got.ahead ? got.ahead->car_idx : -1, c.ahead);
    EXPECT_EQ(got.behind ? got.behind->car_idx : -1, c.behind);
  }
}

// ---- Gap estimate: whose reference lap ------------------------------------------------------

// A reference lap of `lap_time` seconds driven at an even pace.
reflap::RefLap even_lap(float lap_time) {
  constexpr std::size_t kBuckets = 100;
  reflap::RefLap lap;
  for (std::size_t i = 0; i < kBuckets; ++i)
    lap.bucket_times.push_back(lap_time * static_cast<float>(i) / kBuckets);
  lap.tangents = reflap::bucket_rates(lap.bucket_times, 1.0f / kBuckets, lap_time);
  lap.ref_lap_time = lap_time;
  return lap;
}

TEST(BattleGap, TheCarBehindOnTrackOwnsTheReferenceLap) {
  // The player's own best is a 100 s lap, the opponent's 80 s, their class's 120 s; without a
  // reference the estimated times give 90 s a lap (the scene's class pace).
  struct Case {
    const char* what;
    float player_pct, other_pct;
    std::int32_t player_lap, other_lap;
    bool class_lap;
    float want;
  };
  const Case cases[] = {
      {"ahead: the player's lap", 0.50f, 0.51f, 10, 10, true, 1.0f},
      {"behind: the opponent's lap", 0.50f, 0.49f, 10, 10, true, -0.8f},
      {"level: the opponent's lap", 0.50f, 0.50f, 10, 10, true, 0.0f},
      // Half a lap: the player's lap (the car counts as ahead), the gap a half lap behind.
      {"half a lap away", 0.25f, 0.75f, 10, 10, true, -50.0f},
      {"ahead across the line", 0.995f, 0.005f, 10, 10, true, 1.0f},
      {"behind across the line", 0.005f, 0.995f, 10, 10, true, -0.8f},
      {"owner below lap 4: its class's lap", 0.50f, 0.51f, 3, 10, true, 1.2f},
      {"owner below lap 4, no class lap: estimated times", 0.50f, 0.51f, 3, 10, false, 0.9f},
      {"the other car's lap count does not matter", 0.50f, 0.51f, 10, 1, true, 1.0f},
      {"opponent owner below lap 4", 0.50f, 0.49f, 10, 3, true, -1.2f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::Scene scene;
    omb::SnapshotCar& p = scene.car(1, c.player_pct, c.player_lap);
    p.is_player = 1;
    omb::SnapshotCar& o = scene.car(2, c.other_pct, c.other_lap);
    reflap::RefLapStore store;
    store.best_laps[1] = even_lap(100.0f);
    store.best_laps[2] = even_lap(80.0f);
    if (c.class_lap) store.best_laps_by_class[1] = even_lap(120.0f);
    EXPECT_NEAR(battle_gap(store, p, o), c.want, 1e-3f);
  }
}

// ---- Lap samples and trends -----------------------------------------------------------------

TEST(BattleSamples, OncePerLapWithTheSampleBefore) {
  BattleGapState g;
  const BattleGapSample a{1, -1.0f, 1, 2.0f};
  const BattleGapSample b{1, -0.6f, 0, 0.0f};
  const BattleGapSample c{1, -0.9f, 1, 2.5f};

  EXPECT_FALSE(sample_gaps(g, 0, a));  // lap 0: no sample yet
  EXPECT_EQ(g.lap, -1);
  EXPECT_TRUE(sample_gaps(g, 5, a));  // the first lap seen fills the current sample at once
  EXPECT_FALSE(ahead_trend(g).valid);
  EXPECT_FALSE(behind_trend(g).valid);
  EXPECT_FALSE(sample_gaps(g, 5, b));  // same lap: kept
  EXPECT_EQ(g.current.ahead_gap, -1.0f);

  EXPECT_TRUE(sample_gaps(g, 6, b));
  EXPECT_TRUE(ahead_trend(g).valid);
  EXPECT_NEAR(ahead_trend(g).value, 0.4f, 1e-6f);  // the car ahead came 0.4 s closer
  EXPECT_FALSE(behind_trend(g).valid);               // no car behind at this sample

  EXPECT_TRUE(sample_gaps(g, 7, c));
  EXPECT_NEAR(ahead_trend(g).value, -0.3f, 1e-6f);
  EXPECT_FALSE(behind_trend(g).valid);  // no car behind at the sample before

  EXPECT_TRUE(sample_gaps(g, 3, a));  // a lower lap is a change too
  EXPECT_TRUE(behind_trend(g).valid);
  EXPECT_NEAR(behind_trend(g).value, -0.5f, 1e-6f);
}

// ---- Frames -----------------------------------------------------------------------------------

// The player (car 1, P2 in class) between car 0 (P1) and car 2 (P3), all on lap 10, on a 5 km
// track where the estimated times give 90 s laps.
struct BattleRace {
  qvtest::Scene scene;
  qvtest::PainterHarness p{OverlayKind::Battle};
  BattleRace() {
    scene.car(0, 0.51f);
    scene.car(1, 0.50f).is_player = 1;
    scene.car(2, 0.48f);
  }
  omb::SnapshotCar& car(int i) { return scene.snap.cars[i]; }
  void move(int i, float pct) {
    car(i).lap_dist_pct = pct;
    car(i).est_time = pct * 90.0f;
  }
  void frame(std::string_view options = "{}") {
    scene.snap.session_time += 1.0;
    p.frame(scene.snap, options);
  }
  // The texts drawn in the gap and trend columns, top row first.
  std::vector<std::string> column(bool trend) const {
    const BattleLayout l = battle_layout(p.width, 1.0f, BattleColumns{});
    std::vector<std::string> out;
    for (const op::Text& t : p.text_ops())
      if (t.rect.left == (trend ? l.trend_x0 : l.gap_x0)) out.push_back(t.text);
    return out;
  }
  std::vector<op::Text> trend_ops() const {
    const BattleLayout l = battle_layout(p.width, 1.0f, BattleColumns{});
    std::vector<op::Text> out;
    for (const op::Text& t : p.text_ops())
      if (t.rect.left == l.trend_x0) out.push_back(t);
    return out;
  }
};

using Texts = std::vector<std::string>;

TEST(BattleFrames, GapsHoldForALapThenShowTheirTrend) {
  BattleRace r;
  r.frame();
  // Ahead 0.01 of a lap (0.9 s), behind 0.02 (1.8 s); the player's row has no gap.
  EXPECT_EQ(r.column(false), (Texts{"-0.90", "+1.80"}));
  EXPECT_TRUE(r.column(true).empty());

  // The cars close in within the lap: the shown gaps stay.
  r.move(0, 0.504f);
  r.move(2, 0.47f);
  r.frame();
  EXPECT_EQ(r.column(false), (Texts{"-0.90", "+1.80"}));
  EXPECT_TRUE(r.column(true).empty());

  // The player's lap changes: new gaps, and their change since the lap before. The player
  // gained on both: green rising arrows.
  r.car(1).lap = 11;
  r.frame();
  EXPECT_EQ(r.column(false), (Texts{"-0.36", "+2.70"}));
  EXPECT_EQ(r.column(true), (Texts{"\u25B20.5", "\u25B20.9"}));
  for (const op::Text& t : r.trend_ops()) {
    EXPECT_EQ(t.color.r, paint::COLOR_GREEN.r);
    EXPECT_EQ(t.color.g, paint::COLOR_GREEN.g);
  }

  // The next lap: the car ahead pulled away, the car behind closed in: red falling arrows.
  r.move(0, 0.52f);
  r.move(2, 0.49f);
  r.car(1).lap = 12;
  r.frame();
  EXPECT_EQ(r.column(false), (Texts{"-1.80", "+0.90"}));
  EXPECT_EQ(r.column(true), (Texts{"\u25BC1.4", "\u25BC1.8"}));
  for (const op::Text& t : r.trend_ops()) EXPECT_EQ(t.color.r, paint::COLOR_RED.r);
}

TEST(BattleFrames, ANewSessionRestartsSamplesAndStints) {
  BattleRace r;
  r.frame();
  r.car(0).lap = r.car(1).lap = r.car(2).lap = 12;
  r.move(0, 0.504f);
  r.move(2, 0.47f);
  r.frame();
  EXPECT_EQ(r.column(true).size(), 2u);
  EXPECT_TRUE(r.p.drew_text("L2"));  // stints counted from lap 10

  r.scene.snap.session_type = 5;
  r.frame();
  // The first sample of the new session: gaps at once, no trend, stints start again.
  EXPECT_EQ(r.column(false), (Texts{"-0.36", "+2.70"}));
  EXPECT_TRUE(r.column(true).empty());
  EXPECT_FALSE(r.p.drew_text("L2"));
  EXPECT_TRUE(r.p.drew_text("L0"));

  // The session clock going back more than 5 s does the same.
  r.car(0).lap = r.car(1).lap = r.car(2).lap = 13;
  r.move(0, 0.51f);
  r.move(2, 0.48f);
  r.frame();
  EXPECT_EQ(r.column(true).size(), 2u);
  r.scene.snap.session_time -= 10.0;
  r.p.frame(r.scene.snap);
  EXPECT_TRUE(r.column(true).empty());
}

TEST(BattleFrames, RowsForTheCarsThatExist) {
  struct Case {
    const char* what;
    std::int32_t player_class_pos;
    std::size_t rows_with_gap;
    Texts names;
  };
  const Case cases[] = {
      {"P2: both neighbours", 2, 2, {"Driver 0", "Driver 1", "Driver 2"}},
      {"P1: no car ahead, the top row stays empty", 1, 1, {"Driver 1", "Driver 0"}},
      {"P3: no car behind", 3, 1, {"Driver 2", "Driver 1"}},
      {"no class position: nothing", 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BattleRace r;
    // Class positions: the player's as given, the others around it.
    r.car(1).class_position = c.player_class_pos;
    if (c.player_class_pos == 1) {
      r.car(0).class_position = 2;
      r.car(2).class_position = 3;
    } else if (c.player_class_pos == 3) {
      r.car(0).class_position = 1;
      r.car(2).class_position = 2;
    }
    r.frame();
    Texts names;
    for (const op::Text& t : r.p.text_ops())
      if (t.text.rfind("Driver", 0) == 0) names.push_back(t.text);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(r.column(false).size(), c.rows_with_gap);
    if (c.player_class_pos == 1) {
      // The player's row is the middle one, the car behind the bottom one.
      const float top = r.p.text_ops().front().rect.top;
      const float rh = std::max((r.p.height - 46.0f - 16.0f) / 3.0f, 18.0f);
      EXPECT_FLOAT_EQ(top, 46.0f + rh);
    }
  }
}

// The rows that fit the window whole, kept in their order around the player's: all three, the
// car ahead and the player, the player alone, or none.
TEST(BattleRows, AsManyAsFitAroundThePlayer) {
  struct Case {
    float room, row_height;
    int rows;
  };
  const Case cases[] = {{64, 18, 3}, {54, 18, 3}, {53.9f, 18, 2}, {49, 27, 1},
                        {34, 36, 0},  {100, 0, 0}, {100, std::nanf(""), 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(battle_rows_that_fit(c.room, c.row_height), c.rows) << c.room << " / " << c.row_height;
  }
  // The default window at font scale 1.5 holds one row: the player's, at the content's top.
  BattleRace r;
  r.p.slot.font_scale = 1.5f;
  r.frame();
  Texts names;
  for (const op::Text& t : r.p.text_ops())
    if (t.text.rfind("Driver", 0) == 0) names.push_back(t.text);
  EXPECT_EQ(names, Texts{"Driver 1"});
  EXPECT_TRUE(r.column(false).empty());
  for (const op::Text& t : r.p.text_ops()) EXPECT_LE(t.rect.bottom, r.p.height) << t.text;
}

TEST(BattleFrames, WithoutAPlayerNothingIsDrawnButModelsWaitForOne) {
  BattleRace r;
  r.car(1).is_player = 0;
  r.frame();
  EXPECT_TRUE(r.p.canvas.ops().empty());
  EXPECT_TRUE(r.p.state.record<BattleState>().reflaps.store.car_classes.empty());

  // A player without a class position: nothing drawn, the models still fed.
  r.car(1).is_player = 1;
  r.car(1).class_position = 0;
  r.frame();
  EXPECT_TRUE(r.p.canvas.ops().empty());
  const BattleState& st = r.p.state.record<BattleState>();
  EXPECT_EQ(st.reflaps.store.car_classes.size(), 3u);
  EXPECT_EQ(st.trackers.pit.records.size(), 3u);
}

TEST(BattleFrames, OptionsOfTheRows) {
  struct Case {
    const char* options;
    Texts gaps;
    const char* speed;  // the player's speed column, or null when hidden
  };
  const Case cases[] = {
      {"{}", {"-0.90", "+1.80"}, nullptr},
      {R"({"gapDecimals": 0})", {"-0.9", "+1.8"}, nullptr},
      {R"({"gapDecimals": 7})", {"-0.900", "+1.800"}, nullptr},
      {R"({"gapDecimals": 3.0})", {"-0.90", "+1.80"}, nullptr},  // not an integer: the default
      {R"({"showSpeed": true})", {"-0.90", "+1.80"}, "144"},
      {R"({"showSpeed": true, "speedUnit": "mph"})", {"-0.90", "+1.80"}, "89"},
      {R"({"showSpeed": true, "speedUnit": "MPH"})", {"-0.90", "+1.80"}, "144"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    BattleRace r;
    r.frame(c.options);
    // 0.001 of the 5 km lap in 0.125 s: 144 km/h for every car.
    r.scene.snap.session_time += 0.125;
    for (int i = 0; i < 3; ++i) r.car(i).lap_dist_pct += 0.001f;
    r.p.frame(r.scene.snap, c.options);
    EXPECT_EQ(r.column(false), c.gaps);
    if (c.speed) {
      EXPECT_TRUE(r.p.drew_text(c.speed));
    } else {
      EXPECT_FALSE(r.p.drew_text("144"));
    }
  }
}

TEST(BattleFrames, HiddenColumnsAreNotDrawn) {
  BattleRace r;
  r.car(1).last_lap_time = 91.5f;
  r.frame(R"({"showPosition": false, "showCarNumber": false, "showName": false,
              "showStint": false, "showLastTime": false})");
  for (const char* t : {"P2", "#1", "Driver 1", "L0", "1:31.500"}) EXPECT_FALSE(r.p.drew_text(t)) << t;
  EXPECT_EQ(r.column(false), (Texts{"-0.90", "+1.80"}));
  r.frame();
  for (const char* t : {"P2", "#1", "Driver 1", "L0", "1:31.500"}) EXPECT_TRUE(r.p.drew_text(t)) << t;
}

TEST(BattleFrames, AGapThatCannotBeEstimatedShowsDashes) {
  BattleRace r;
  r.car(0).est_time = kNaN;
  r.frame();
  EXPECT_EQ(r.column(false), (Texts{"--", "+1.80"}));
}

// The simulated race: over three of the player's laps the gaps change only at lap changes and
// the trends come with the second one.
TEST(BattleFrames, SimulatedRaceSamplesOncePerLap) {
  qvtest::SnapshotScenario race;
  qvtest::PainterHarness p(OverlayKind::Battle);
  const BattleLayout l = battle_layout(p.width, 1.0f, BattleColumns{});
  std::int32_t lap = -1;
  int lap_changes = 0;
  BattleGapSample held;
  bool trend_seen = false;
  for (int i = 0; i < 5 * 90 * 4 && lap_changes < 4; ++i) {
    const omb::RuntimeSnapshot& s = race.Advance(0.25);
    p.frame(s);
    const omb::SnapshotCar* me = paint::player_car(s);
    ASSERT_NE(me, nullptr);
    const BattleGapState& g = p.state.record<BattleState>().gaps;
    if (me->lap >= 1 && me->lap != lap) {
      ++lap_changes;
      lap = me->lap;
      held = g.current;
      EXPECT_EQ(g.lap, lap);
    }
    // Between lap changes the sample stays as it was taken.
    EXPECT_EQ(std::memcmp(&g.current, &held, sizeof held), 0) << "frame " << i;
    bool trend_drawn = false;
    for (const op::Text& t : p.text_ops()) trend_drawn |= t.rect.left == l.trend_x0;
    if (lap_changes < 2) { EXPECT_FALSE(trend_drawn) << "frame " << i; }
    trend_seen |= trend_drawn;
  }
  EXPECT_GE(lap_changes, 3);
  EXPECT_TRUE(trend_seen);
}

}  // namespace
