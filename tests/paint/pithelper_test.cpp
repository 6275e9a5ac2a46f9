// The PitlaneHelper overlay: the limit, pit-stall and distance rules (a missing stall is not a
// stall at the line), when it shows, the speed texts, bar and limiter warning, the pit lane
// learned from cars driving through it (progress, early pit box, forgotten on a restart), the
// exit inputs, the traffic list, and the whole stop of the simulated race.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/pithelper.h"
#include "tests/support/painter_harness.h"
#include "tests/support/snapshot_scenario.h"

namespace {
using namespace qv;
using namespace qv::pithelper;
namespace op = qv::draw2d::op;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kTrack = 4096.0f;  // a metre is 2^-12 of the lap: exact in floats

// The player (car 0) on a 4,096 m lap with its pit stall at `stall`, a pit limit of 20 m/s
// (72 km/h), at 60 km/h; the window at its base size (170 x 220) with the title strip.
struct PitScene {
  qvtest::Scene scene;
  qvtest::PainterHarness p{OverlayKind::PitlaneHelper};
  omb::RuntimeSnapshot& snap = scene.snap;

  explicit PitScene(float stall = 0.5f) {
    snap.track_length_m = kTrack;
    snap.pit_stall_pct = stall;
    snap.pit_speed_limit_ms = 20.0f;
    snap.speed_kmh = 60.0f;
    snap.player_car_idx = 0;
    scene.car(0, 0.0f).is_player = 1;
    at(stall);
  }
  // The player at lap fraction `pct`, on pit road or not (snapshot and car table alike).
  void at(float pct, bool pit = false) {
    snap.player_lap_dist_pct = pct;
    snap.cars[0].lap_dist_pct = pct;
    snap.on_pit_road = pit ? 1 : 0;
    snap.cars[0].on_pit_road = pit ? 1 : 0;
  }
  // `metres` before the pit stall (negative: past it), off pit road.
  void before_box(float metres) { at(std::fmod(snap.pit_stall_pct - metres / kTrack + 1.0f, 1.0f)); }
  void frame(std::string_view options = "{}") {
    p.frame(snap, options);
    snap.session_time += 0.1;
  }
  std::vector<op::FillRoundedRect> fills(draw2d::Color c) const {
    std::vector<op::FillRoundedRect> out;
    for (const auto& r : p.canvas.all<op::FillRoundedRect>()) {
      if (paint::with_alpha(r.color, 1) == paint::with_alpha(c, 1)) out.push_back(r);
    }
    return out;
  }
  std::optional<op::Text> text(std::string_view t) const {
    for (const op::Text& x : p.text_ops()) {
      if (x.text == t) return x;
    }
    return std::nullopt;
  }
};

TEST(PitRules, LimitStallAndBoxDistance) {
  struct Case {
    const char* what;
    float limit_ms, length, stall, player;
    std::optional<float> limit_kmh;
    bool known;
    std::optional<float> metres;
  };
  const Case cases[] = {
      {"a stall ahead", 20, kTrack, 0.5f, 0.25f, 72.0f, true, 1024.0f},
      {"a stall behind", 20, kTrack, 0.25f, 0.5f, 72.0f, true, -1024.0f},
      {"ahead across the line", 20, kTrack, 0.125f, 0.875f, 72.0f, true, 1024.0f},
      {"behind across the line", 20, kTrack, 0.875f, 0.125f, 72.0f, true, -1024.0f},
      {"half a lap away counts as ahead", 20, kTrack, 0.75f, 0.25f, 72.0f, true, 2048.0f},
      // The engine writes 0 for a missing stall: not a stall at the line.
      {"missing stall, player at the line", 20, kTrack, 0.0f, 0.0f, 72.0f, false, std::nullopt},
      {"missing stall, player just before the line", 20, kTrack, 0.0f, 0.99f, 72.0f, false, std::nullopt},
      {"missing track length", 20, 0, 0.5f, 0.45f, 72.0f, false, std::nullopt},
      {"NaN track length", 20, kNaN, 0.5f, 0.45f, 72.0f, false, std::nullopt},
      {"stall past the lap", 20, kTrack, 1.5f, 0.45f, 72.0f, false, std::nullopt},
      {"NaN stall", 20, kTrack, kNaN, 0.45f, 72.0f, false, std::nullopt},
      {"60 km/h as the engine writes it", static_cast<float>(60.0 / 3.6), kTrack, 0.5f, 0.5f, 60.0f, true, 0.0f},
      {"no limit", 0, kTrack, 0.5f, 0.5f, std::nullopt, true, 0.0f},
      {"negative limit", -3, kTrack, 0.5f, 0.5f, std::nullopt, true, 0.0f},
      {"NaN limit", kNaN, kTrack, 0.5f, 0.5f, std::nullopt, true, 0.0f},
      {"infinite limit", kInf, kTrack, 0.5f, 0.5f, std::nullopt, true, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    omb::RuntimeSnapshot s = omb::MakeEmptyRuntimeSnapshot();
    s.pit_speed_limit_ms = c.limit_ms;
    s.track_length_m = c.length;
    s.pit_stall_pct = c.stall;
    s.player_lap_dist_pct = c.player;
    EXPECT_EQ(speed_limit_kmh(s).has_value(), c.limit_kmh.has_value());
    if (c.limit_kmh) {
      EXPECT_EQ(*speed_limit_kmh(s), *c.limit_kmh);
    }
    EXPECT_EQ(stall_known(s), c.known);
    EXPECT_EQ(box_distance_m(s).has_value(), c.metres.has_value());
    if (c.metres) {
      EXPECT_FLOAT_EQ(*box_distance_m(s), *c.metres);
    }
  }
  // The record of "nothing known" has no stall and no limit.
  const omb::RuntimeSnapshot empty = omb::MakeEmptyRuntimeSnapshot();
  EXPECT_FALSE(stall_known(empty));
  EXPECT_FALSE(speed_limit_kmh(empty));
}

TEST(PitRules, SpeedBandsFractionsAndBoxText) {
  struct Band {
    float kmh;
    std::optional<float> limit;
    SpeedBand band;
  };
  const Band bands[] = {
      {60, 60.0f, SpeedBand::kUnder}, {63, 60.0f, SpeedBand::kNear},  {63.1f, 60.0f, SpeedBand::kOver},
      {0, 60.0f, SpeedBand::kUnder},  {300, std::nullopt, SpeedBand::kUnder},
  };
  for (const Band& b : bands) {
    SCOPED_TRACE(b.kmh);
    EXPECT_EQ(speed_band(b.kmh, b.limit), b.band);
  }
  EXPECT_FLOAT_EQ(lap_frac(0.25f), 0.25f);
  EXPECT_FLOAT_EQ(lap_frac(-0.25f), 0.75f);
  EXPECT_FLOAT_EQ(lap_frac(1.0f), 0.0f);
  EXPECT_EQ(lap_frac(-1e-9f), 0.0f);  // 1 - 1e-9 rounds to 1: 0, never 1
  EXPECT_EQ(box_distance_text(120.4f, false), "120m");
  EXPECT_EQ(box_distance_text(-30.0f, false), "0m");
  EXPECT_EQ(box_distance_text(-30.0f, true), "-30m");
  EXPECT_EQ(box_distance_text(std::nullopt, true), "\u2014");
}

TEST(PitFrames, WhenItShows) {
  struct Case {
    const char* what;
    const char* options;
    float before_box;  // metres before the stall
    float stall;
    bool pit, garage;
    bool shown;
  };
  const Case cases[] = {
      {"on pit road", "{}", 500, 0.5f, true, false, true},
      {"approaching, 200 m", "{}", 200, 0.5f, false, false, true},
      {"approaching, at the box", "{}", 0, 0.5f, false, false, true},
      {"too far", "{}", 201, 0.5f, false, false, false},
      {"past the box", "{}", -1, 0.5f, false, false, false},
      {"approach across the line", "{}", 100, 0.01f, false, false, true},
      // A missing stall (0) would put the box at the line and show the approach every lap.
      {"missing stall, player before the line", "{}", 100, 0.0f, false, false, false},
      {"missing stall, player at the line", "{}", 0, 0.0f, false, false, false},
      {"missing stall on pit road", "{}", 0, 0.0f, true, false, true},
      {"only on pit road", R"({"showMode": "onPitRoad"})", 100, 0.5f, false, false, false},
      {"only on pit road, on it", R"({"showMode": "onPitRoad"})", 100, 0.5f, true, false, true},
      {"another showMode", R"({"showMode": "OnPitRoad"})", 100, 0.5f, false, false, true},
      {"in the garage", "{}", 0, 0.5f, true, true, false},
      {"approachDistance 20 reads 50", R"({"approachDistance": 20})", 50, 0.5f, false, false, true},
      {"approachDistance 20 reads 50, 51 m", R"({"approachDistance": 20})", 51, 0.5f, false, false, false},
      {"approachDistance 900 reads 500", R"({"approachDistance": 900})", 500, 0.5f, false, false, true},
      {"approachDistance 900 reads 500, 501 m", R"({"approachDistance": 900})", 501, 0.5f, false, false, false},
      {"approachDistance 150.5 reads 200", R"({"approachDistance": 150.5})", 200, 0.5f, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PitScene r(c.stall);
    r.before_box(c.before_box);
    if (c.pit) r.at(r.snap.player_lap_dist_pct, true);
    r.snap.in_garage = c.garage ? 1 : 0;
    r.frame(c.options);
    EXPECT_EQ(!r.p.canvas.ops().empty(), c.shown);
    if (c.shown) {
      EXPECT_TRUE(r.text(c.stall > 0 ? fmt::format("{}m", c.before_box) : "\u2014")) << c.before_box;
    }
  }
}

TEST(PitFrames, SpeedTextsAndLimitDisplay) {
  struct Case {
    const char* what;
    const char* options;
    bool spanish;
    float limit_ms, kmh;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"km/h", "{}", false, 20, 80,
       {"80 km/h", "LIMIT 72", "+8.0 km/h", "PIT BOX", "500m", "PITS 0"}},
      {"mph", R"({"speedUnit": "mph"})", false, 20, 80,
       {"50 mph", "LIMIT 45", "+5.0 mph", "PIT BOX", "500m", "PITS 0"}},
      {"MPH is not mph", R"({"speedUnit": "MPH"})", false, 20, 80,
       {"80 km/h", "LIMIT 72", "+8.0 km/h", "PIT BOX", "500m", "PITS 0"}},
      {"Spanish", "{}", true, 20, 60,
       {"60 km/h", "L\u00CDMITE 72", "-12.0 km/h", "BOX", "500m", "BOXES 0"}},
      {"no limit known", "{}", false, 0, 60, {"60 km/h", "PIT BOX", "500m", "PITS 0"}},
      {"limit style none", R"({"speedLimitStyle": "none"})", false, 20, 60,
       {"60 km/h", "-12.0 km/h", "PIT BOX", "500m", "PITS 0"}},
      {"a sign without icons: the text", R"({"speedLimitStyle": "european"})", false, 20, 60,
       {"60 km/h", "LIMIT 72", "-12.0 km/h", "PIT BOX", "500m", "PITS 0"}},
      {"blocks off",
       R"({"showSpeedSummary": false, "showSpeedDelta": false, "showTraffic": false})", false, 20, 60,
       {"PIT BOX", "500m"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::ScopedOverlayLanguage lang(c.spanish);
    PitScene r;
    r.before_box(500);
    r.at(r.snap.player_lap_dist_pct, true);
    r.snap.pit_speed_limit_ms = c.limit_ms;
    r.snap.speed_kmh = c.kmh;
    r.snap.pit_limiter_on = 1;
    r.frame(c.options);
    EXPECT_EQ(r.p.texts(), c.texts);
  }
  // Texts stay on one line; the limit sits right of the speed, aligned to the card's right.
  PitScene r;
  r.at(0.5f, true);
  r.frame();
  const op::Text speed = *r.text("60 km/h"), limit = *r.text("LIMIT 72");
  EXPECT_EQ(speed.format->mode(), draw2d::TextLayoutMode::SingleLine);
  EXPECT_FLOAT_EQ(speed.rect.right, 138 * 0.55f + 16);
  EXPECT_FLOAT_EQ(limit.rect.left, speed.rect.right);
  EXPECT_FLOAT_EQ(limit.rect.right, 154.0f);
  EXPECT_TRUE(limit.format->key().trailing);

  // With icons, the signs: a red circle or a white upright rectangle with the limit inside.
  for (const char* style : {"european", "american"}) {
    SCOPED_TRACE(style);
    PitScene s;
    s.p.canvas.set_svg_available(true);
    s.at(0.5f, true);
    s.frame(fmt::format(R"({{"speedLimitStyle": "{}"}})", style));
    EXPECT_FALSE(s.text("LIMIT 72"));
    const auto value = s.text("72");
    ASSERT_TRUE(value);
    EXPECT_FLOAT_EQ(value->rect.right, 154.0f);
    EXPECT_FLOAT_EQ(value->rect.right - value->rect.left, 26.0f);
    EXPECT_FLOAT_EQ(value->format->key().size, 26.0f * 0.42f);
    const auto icons = s.p.canvas.all<op::Mask>();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].color, std::string_view(style) == "european" ? paint::COLOR_RED : paint::COLOR_TEXT);
  }
}

TEST(PitFrames, SpeedBarColourAndLimiterWarning) {
  // A limit of 20 m/s (72 km/h); the bar is full from 1.1 times the limit.
  struct Case {
    float kmh;
    bool limiter_on, pit;
    draw2d::Color colour;
    float fill;  // of the bar's 138 px
    bool badge;
  };
  const Case cases[] = {
      {36, false, true, paint::COLOR_GREEN, 36 / 79.2f, false},
      {72, false, true, paint::COLOR_GREEN, 72 / 79.2f, false},
      {75, false, true, paint::COLOR_ORANGE, 75 / 79.2f, true},
      {76, false, true, paint::COLOR_RED, 76 / 79.2f, true},
      {100, false, true, paint::COLOR_RED, 1, true},
      {100, true, true, paint::COLOR_RED, 1, false},    // the limiter is on
      {100, false, false, paint::COLOR_RED, 1, false},  // approaching: no limiter warning
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.kmh << " km/h, limiter " << c.limiter_on << ", pit " << c.pit);
    PitScene r;
    r.before_box(100);
    r.at(r.snap.player_lap_dist_pct, c.pit);
    r.snap.speed_kmh = c.kmh;
    r.snap.pit_limiter_on = c.limiter_on ? 1 : 0;
    r.snap.session_time = 1000.25;  // the pulse at its top
    r.frame();
    const auto bars = r.fills(c.colour);
    ASSERT_FALSE(bars.empty());
    EXPECT_FLOAT_EQ(bars[0].rect.left, 16.0f);
    EXPECT_NEAR(bars[0].rect.right - bars[0].rect.left, c.fill * 138, 1e-3f);
    EXPECT_EQ(r.text("LIMITER!").has_value(), c.badge);
    if (c.badge) {
      EXPECT_EQ(r.text("LIMITER!")->color, paint::COLOR_RED);
      EXPECT_EQ(r.text("LIMITER!")->format->mode(), draw2d::TextLayoutMode::Centered);
    }
  }
  // The red bar and the badge pulse: at a whole second they are at their floor.
  PitScene r;
  r.at(0.5f, true);
  r.snap.speed_kmh = 100;
  r.snap.session_time = 1001.0;
  r.frame();
  EXPECT_FLOAT_EQ(r.fills(paint::COLOR_RED).at(0).color.a, 0.45f);          // the bar
  EXPECT_FLOAT_EQ(r.fills(paint::COLOR_RED).at(1).color.a, 0.2f * 0.45f);  // the badge
  EXPECT_FLOAT_EQ(r.text("LIMITER!")->color.a, 0.45f);
  // The badge pushes the pit box line down by its 24 px.
  PitScene slow;
  slow.at(0.5f, true);
  slow.frame();
  EXPECT_FLOAT_EQ(r.text("PIT BOX")->rect.top - slow.text("PIT BOX")->rect.top, 24.0f);

  // Held at the limit as the engine writes 60 km/h: green, no warning, "+0.0".
  PitScene held;
  held.at(0.5f, true);
  held.snap.pit_speed_limit_ms = static_cast<float>(60.0 / 3.6);
  held.frame();
  EXPECT_EQ(held.text("60 km/h")->color, paint::COLOR_GREEN);
  EXPECT_EQ(held.text("+0.0 km/h")->color, paint::COLOR_GREEN);
  EXPECT_FALSE(held.text("LIMITER!"));

  // No limit known: no warning, and the bar is an empty green track.
  PitScene none;
  none.at(0.5f, true);
  none.snap.pit_speed_limit_ms = 0;
  none.snap.speed_kmh = 150;
  none.frame();
  EXPECT_FALSE(none.text("LIMITER!"));
  EXPECT_TRUE(none.fills(paint::COLOR_GREEN).empty());
  EXPECT_EQ(none.p.canvas.all<op::FillRoundedRect>().size(), 1u);  // the track alone
}

// Car 5 drives through the pit lane: off pit road at 0.93, on it from 0.94 to 0.03 (across the
// line), off again at 0.06. The lane is learned as 0.93 .. 0.06 (0.13 of the lap).
void drive_car_through_pits(PitScene& r) {
  omb::SnapshotCar& car = r.scene.car(5, 0.90f);
  const struct {
    float pct;
    bool pit;
  } path[] = {{0.90f, false}, {0.93f, false}, {0.94f, true}, {0.99f, true},
              {0.03f, true},  {0.06f, false}, {0.10f, false}};
  for (const auto& step : path) {
    car.lap_dist_pct = step.pct;
    car.on_pit_road = step.pit ? 1 : 0;
    r.frame();
  }
  car.on_pit_road = 0;
}

TEST(PitFrames, LearnedLaneProgressAndEarlyPitBox) {
  // The stall at 0.96: 0.03 into the 0.13 lane, about 23 %.
  PitScene r(0.96f);
  r.before_box(400);  // out of range: nothing shows, but the tracker learns all along
  drive_car_through_pits(r);
  EXPECT_TRUE(r.p.canvas.ops().empty());
  const auto& tracker = r.p.state.record<PitHelperState>().tracker;
  ASSERT_TRUE(tracker.entry_pct && tracker.exit_pct);
  EXPECT_FLOAT_EQ(*tracker.entry_pct, 0.93f);
  EXPECT_FLOAT_EQ(*tracker.exit_pct, 0.06f);

  // Approaching: the progress bar is an empty track (not a full one: the fraction from the
  // entry wraps round to a whole lap just before it), and the box is early in the lane.
  r.before_box(150);
  r.frame();
  EXPECT_TRUE(r.fills(paint::COLOR_ACCENT).empty());
  EXPECT_TRUE(r.text("EARLY PIT BOX"));
  EXPECT_EQ(r.text("EARLY PIT BOX")->color.r, paint::COLOR_ORANGE.r);

  // In the lane, halfway (0.995), before the box.
  struct Case {
    const char* options;
    float pct;
    float fill;  // of 138 px, or of 40 px upright
    bool vertical;
    bool early;
  };
  const Case cases[] = {
      {"{}", 0.945f, 0.015f / 0.13f, false, true},
      {"{}", 0.995f, 0.065f / 0.13f, false, false},  // past the box
      {R"({"progressOrientation": "v"})", 0.95f, 0.02f / 0.13f, true, true},
      {R"({"progressOrientation": "vertical"})", 0.95f, 0.02f / 0.13f, false, true},
      {R"({"earlyPitboxThreshold": 20})", 0.95f, 0.02f / 0.13f, false, false},
      {R"({"earlyPitboxThreshold": 180})", 0.95f, 0.02f / 0.13f, false, true},
      {R"({"earlyPitboxWarning": false})", 0.95f, 0.02f / 0.13f, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.options << " at " << c.pct);
    r.at(c.pct, true);
    r.frame(c.options);
    const auto bars = r.fills(paint::COLOR_ACCENT);
    ASSERT_EQ(bars.size(), 1u);
    if (c.vertical) {
      EXPECT_FLOAT_EQ(bars[0].rect.right - bars[0].rect.left, 10.0f);
      EXPECT_NEAR(bars[0].rect.bottom - bars[0].rect.top, c.fill * 40, 1e-3f);
    } else {
      EXPECT_NEAR(bars[0].rect.right - bars[0].rect.left, c.fill * 138, 1e-3f);
    }
    EXPECT_EQ(r.text("EARLY PIT BOX").has_value(), c.early);
  }
  r.frame(R"({"showProgressBar": false})");
  EXPECT_TRUE(r.fills(paint::COLOR_ACCENT).empty());

  // Once the box lies late in the lane, no warning.
  PitScene late(0.03f);  // 0.10 into the 0.13 lane: 77 %
  late.before_box(400);
  drive_car_through_pits(late);
  late.at(0.95f, true);
  late.frame();
  EXPECT_FALSE(late.text("EARLY PIT BOX"));
  late.frame(R"({"earlyPitboxThreshold": 80})");
  EXPECT_TRUE(late.text("EARLY PIT BOX"));

  // A restart (the clock back by more than 5 s) forgets the lane until a car passes again.
  r.snap.session_time -= 60;
  r.at(0.95f, true);
  r.frame();
  EXPECT_TRUE(r.fills(paint::COLOR_ACCENT).empty());
  EXPECT_FALSE(r.text("EARLY PIT BOX"));
  EXPECT_TRUE(r.text("PIT BOX"));
}

TEST(PitFrames, ExitInputsByPhase) {
  struct Case {
    const char* options;
    bool stall, stop_active;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {R"({"showExitInputs": true})", false, false, {}},
      {R"({"showExitInputs": true})", true, false, {"THR"}},
      {R"({"showExitInputs": true})", false, true, {"THR"}},
      {R"({"showExitInputs": true, "exitClutch": true})", true, false, {"THR", "CLU"}},
      {R"({"showExitInputs": true, "exitThrottle": false, "exitClutch": true})", true, false, {"CLU"}},
      {R"({"showExitInputs": true, "inputsPhase": "afterPitbox"})", false, false, {"THR"}},
      {R"({"showExitInputs": true, "inputsPhase": "afterPitbox"})", true, false, {}},
      {R"({"showExitInputs": true, "inputsPhase": "always"})", false, false, {"THR"}},
      {R"({"inputsPhase": "always"})", true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.options << " stall " << c.stall << " stop " << c.stop_active);
    PitScene r;
    r.at(0.5f, true);
    r.snap.in_pit_stall = c.stall ? 1 : 0;
    r.snap.pitstop_active = c.stop_active ? 1 : 0;
    r.snap.throttle = 0.5f;
    r.snap.clutch = 2.0f;  // clamped to a full bar
    r.frame(c.options);
    std::vector<std::string> labels;
    for (const char* l : {"THR", "CLU"}) {
      if (r.text(l)) labels.push_back(l);
    }
    EXPECT_EQ(labels, c.labels);
    if (r.text("THR")) {
      const auto gauge = r.fills(paint::COLOR_GREEN).back();
      EXPECT_FLOAT_EQ(gauge.rect.left, 46.0f);
      EXPECT_FLOAT_EQ(gauge.rect.right - gauge.rect.left, 0.5f * 108);
    }
    if (r.text("CLU")) {
      const auto gauge = r.fills(paint::COLOR_ACCENT).back();
      EXPECT_FLOAT_EQ(gauge.rect.right - gauge.rect.left, 108.0f);
    }
  }
  // Spanish labels; a NaN throttle (watching another car) leaves the bar empty.
  qvtest::ScopedOverlayLanguage es(true);
  PitScene r;
  r.at(0.5f, true);
  r.snap.throttle = kNaN;
  r.frame(R"({"showExitInputs": true, "exitClutch": true, "inputsPhase": "always"})");
  EXPECT_TRUE(r.text("GAS") && r.text("EMB"));
}

TEST(PitFrames, TrafficOnPitRoad) {
  PitScene r;
  r.at(0.5f, true);  // the player on pit road: never listed
  r.frame();
  EXPECT_TRUE(r.text("PITS 0"));

  for (int i = 1; i <= 6; ++i) r.scene.car(i, 0.5f).on_pit_road = i != 3 ? 1 : 0;
  r.scene.car(-1, 0.5f).on_pit_road = 1;  // no car index: not counted
  std::snprintf(r.snap.cars[1].driver_name, 64, "<b>Ana</b>");
  r.frame(R"({"showSpeedDelta": false})");
  EXPECT_TRUE(r.text("PITS 5"));
  std::vector<std::string> rows;
  for (const op::Text& t : r.p.text_ops()) {
    if (t.text.starts_with("#")) rows.push_back(t.text);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"#1 <b>Ana</b>", "#2 Driver 2", "#4 Driver 4", "#5 Driver 5"}));
  EXPECT_EQ(r.text("#1 <b>Ana</b>")->color, paint::COLOR_TEXT);

  // A shorter window: the rows stop at the card's bottom, and no room leaves out the list.
  PitScene small;
  small.p.height = 180;
  for (int i = 1; i <= 4; ++i) small.scene.car(i, 0.5f).on_pit_road = 1;
  small.at(0.5f, true);
  small.frame(R"({"showSpeedDelta": false})");
  ASSERT_TRUE(small.text("PITS 4"));
  for (const op::Text& t : small.p.text_ops()) {
    EXPECT_LE(t.rect.bottom, 180.0f) << t.text;
  }
  EXPECT_TRUE(small.text("#3 Driver 3"));
  EXPECT_FALSE(small.text("#4 Driver 4"));
  small.p.height = 130;  // the list starts at 114: it needs a bottom margin below it
  small.frame(R"({"showSpeedDelta": false})");
  EXPECT_FALSE(small.text("PITS 4"));
}

// The simulated race: the player stops at the end of lap 4. Every frame goes through the
// painter, which learns the lane from the cars that stopped before; in the lane the progress
// only rises, the box distance shrinks to the stall, and after the stop the overlay goes away.
TEST(PitScenario, PlayerStopWithLearnedLane) {
  qvtest::RaceConfig config = qvtest::DefaultScenarioRace();
  config.player_pit_lap = 4;  // after cars that stop on laps 2 and 3
  qvtest::SnapshotScenario race(config);
  qvtest::PainterHarness p(OverlayKind::PitlaneHelper);
  const auto progress = [&p]() -> std::optional<float> {
    for (const auto& r : p.canvas.all<op::FillRoundedRect>()) {
      if (r.color == paint::COLOR_ACCENT) return (r.rect.right - r.rect.left) / 138.0f;
    }
    return std::nullopt;
  };
  bool approached = false, in_stall = false, left = false;
  float last_progress = -1;
  int lane_frames = 0;
  for (int i = 0; i < 60 * 600 && !left; ++i) {
    const omb::RuntimeSnapshot& s = race.Next();
    p.frame(s);
    const auto& tracker = p.state.record<PitHelperState>().tracker;
    if (s.on_pit_road == 0 && p.drew_text("PIT BOX")) approached = true;
    if (s.on_pit_road == 0) {
      if (in_stall && lane_frames > 0) left = true;
      continue;
    }
    ASSERT_TRUE(tracker.entry_pct && tracker.exit_pct) << "at " << s.session_time;
    EXPECT_NEAR(*tracker.entry_pct, race.model().track().pit_entry_pct(), 0.01);
    EXPECT_NEAR(*tracker.exit_pct, race.model().track().pit_exit_pct(), 0.01);
    const std::optional<float> v = progress();
    ASSERT_TRUE(v);
    EXPECT_GE(*v, last_progress - 1e-4f) << "at " << s.session_time;
    last_progress = *v;
    ++lane_frames;
    if (s.in_pit_stall != 0) {
      in_stall = true;
      EXPECT_TRUE(p.drew_text("0m") || p.drew_text("1m") || p.drew_text("-0m")) << s.session_time;
    }
  }
  EXPECT_TRUE(approached);
  EXPECT_TRUE(in_stall);
  EXPECT_TRUE(left);
  EXPECT_GT(last_progress, 0.9f);
}

TEST(PitFrames, AtLargeFontScalesBlocksStopAtTheWindowsBottom) {
  // On pit road at 75 km/h (over the 72 limit, limiter off) in the default 170 x 220 window: the
  // blocks grow with the font, and the first that would end past the window's bottom is left out
  // with every block after it; a text wider than the card is left out, and on one line the limit
  // gives way to the speed, the speed's unit to its figures and the label to the distance. From
  // 1.5 on the title is too wide for its strip, and the blocks start at the top margin.
  struct Case {
    float scale;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {1, {"75 km/h", "LIMIT 72", "+3.0 km/h", "LIMITER!", "PIT BOX", "410m", "PITS 0"}},
      // The limit would touch the speed.
      {1.5f, {"75 km/h", "+3.0 km/h", "LIMITER!", "PIT BOX", "410m", "PITS 0"}},
      {2, {"75", "+3.0 km/h", "LIMITER!"}},  // the box line's block passes the bottom
      {2.5f, {"75"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    PitScene r(0.7f);
    r.p.slot.font_scale = c.scale;
    r.snap.speed_kmh = 75.0f;
    r.at(0.6f, true);
    r.frame();
    EXPECT_EQ(r.p.texts(), c.texts);
    for (const op::Text& t : r.p.text_ops()) {
      const draw2d::RectF ink = draw2d::text_ink(t.format, t.text, t.rect);
      EXPECT_LE(ink.bottom, 220) << t.text;
      EXPECT_LE(ink.right, 170) << t.text;
    }
  }
}

}  // namespace
