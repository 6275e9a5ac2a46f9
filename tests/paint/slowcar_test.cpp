// The SlowCarAhead overlay: which car is chosen (speed, distance ahead across the line, cars
// never chosen), its state and colour, the edge bars and the text, the options' ranges, and
// the speed history over frames (session restart, pit road).

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/slowcar.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
using namespace qv::slowcar;
namespace op = qv::draw2d::op;

constexpr float kTrack = 4096.0f;  // a metre is 2^-12 of the lap: exact in floats
constexpr double kStep = 0.5;  // seconds between the two frames that give a speed

// The player at a quarter of a 4,096 m lap (the window 450 x 50, title shown: drawing from 46 to 50);
// car 1 `metres` ahead at `kmh`. Two frames half a second apart; player and car move at the
// car's speed, so the distance stays.
struct SlowRace {
  qvtest::Scene scene;
  qvtest::PainterHarness p{OverlayKind::SlowCarAhead, 450, 200};
  SlowRace() {
    scene.snap.track_length_m = kTrack;
    scene.snap.player_lap_dist_pct = 0.25f;
    scene.car(0, 0.25f).is_player = 1;
  }
  omb::SnapshotCar& add(std::int32_t idx, float metres) {
    return scene.car(idx, std::fmod(0.25f + metres / kTrack + 1.0f, 1.0f));
  }
  void run(float kmh, std::string_view options = "{}",
           const std::function<void(omb::RuntimeSnapshot&)>& before_second = {}) {
    p.frame(scene.snap, options);
    const float df = static_cast<float>(kmh * kStep / (3.6 * kTrack));
    scene.snap.session_time += kStep;
    for (int i = 0; i < scene.snap.car_count; ++i) {
      float& pct = scene.snap.cars[i].lap_dist_pct;
      pct = std::fmod(pct + df, 1.0f);
    }
    scene.snap.player_lap_dist_pct = scene.snap.cars[0].lap_dist_pct;
    if (before_second) before_second(scene.snap);
    p.frame(scene.snap, options);
  }
  std::vector<op::FillRoundedRect> bars() const { return p.canvas.all<op::FillRoundedRect>(); }
};

TEST(SlowCarFrames, StateColourTextAndBars) {
  struct Case {
    const char* what;
    float metres, kmh;
    std::int32_t surface;
    bool shown;
    draw2d::Color colour;  // alpha aside
    std::string text;
    float bar_fraction;
  };
  const Case cases[] = {
      {"slow, 100 m", 100, 30, 3, true, paint::COLOR_ORANGE, "SLOW CAR \u00B7 100m", 0.6f},
      {"stopped", 100, 3, 3, true, paint::COLOR_RED, "SLOW CAR \u00B7 100m", 0.6f},
      {"off track", 100, 30, 0, true, paint::COLOR_GREEN, "SLOW CAR \u00B7 100m", 0.6f},
      // Standing still, so the distance stays exact.
      {"exactly at the limit", 250, 0, 3, true, paint::COLOR_RED, "SLOW CAR \u00B7 250m", 0},
      {"beyond the limit", 250.25f, 0, 3, false, {}, "", 0},
      {"just behind", -10, 30, 3, false, {}, "", 0},
      {"at speed", 100, 60, 3, false, {}, "", 0},
      {"level with the player", 0, 10, 3, true, paint::COLOR_ORANGE, "SLOW CAR \u00B7 0m", 1.0f},
      {"in its stall", 100, 0, 1, false, {}, "", 0},
      {"approaching the pits", 100, 30, 2, false, {}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SlowRace r;
    r.add(1, c.metres).track_surface = c.surface;
    r.run(c.kmh);
    const auto texts = r.p.text_ops();
    ASSERT_EQ(texts.size(), c.shown ? 1u : 0u);
    if (!c.shown) {
      EXPECT_TRUE(r.p.canvas.ops().empty());
      continue;
    }
    EXPECT_EQ(texts[0].text, c.text);
    EXPECT_EQ(paint::with_alpha(texts[0].color, 1), c.colour);
    EXPECT_EQ(texts[0].format->key().size, 20.0f);
    const auto bars = r.bars();
    if (c.bar_fraction == 0) {
      EXPECT_TRUE(bars.empty());
      continue;
    }
    ASSERT_EQ(bars.size(), 2u);
    // From 46 to 200: the bars cover the fraction of that height, centred.
    EXPECT_NEAR(bars[0].rect.bottom - bars[0].rect.top, c.bar_fraction * 154, 0.5f);
    EXPECT_EQ(bars[0].rect.left, 0.0f);
    EXPECT_EQ(bars[0].rect.right, 10.0f);
    EXPECT_EQ(bars[1].rect.left, 440.0f);
    EXPECT_EQ(bars[1].rect.right, 450.0f);
    EXPECT_NEAR(bars[0].rect.top + bars[0].rect.bottom, 46 + 200, 1e-3f);
  }
}

TEST(SlowCarFrames, StoppedCarPulses) {
  SlowRace r;
  r.add(1, 100);
  r.scene.snap.session_time = 999.75;  // the second frame at 1000.25: the pulse at its top
  r.run(0);
  EXPECT_FLOAT_EQ(r.p.text_ops().at(0).color.a, 1.0f);
  r.scene.snap.session_time += 0.25;  // at a whole second: the floor
  r.p.frame(r.scene.snap);
  EXPECT_FLOAT_EQ(r.p.text_ops().at(0).color.a, 0.45f);
}

TEST(SlowCarFrames, NearestAcrossTheLineAndNeverChosenCars) {
  // The player 20 m before the line.
  SlowRace r;
  const float p = 1.0f - 20 / kTrack;
  r.scene.snap.player_lap_dist_pct = p;
  r.scene.snap.cars[0].lap_dist_pct = p;
  r.scene.car(1, p + 5 / kTrack).on_pit_road = 1;  // before the line, on pit road
  r.scene.car(2, p + 10 / kTrack);                 // the pace car
  r.scene.snap.pace_car_idx = 2;
  r.scene.car(3, p + 15 / kTrack).track_surface = -1;
  r.scene.car(4, p + 60 / kTrack - 1.0f);          // past the line
  r.scene.car(5, p + 30 / kTrack - 1.0f);          // past the line, nearer: chosen
  r.scene.car(6, p - 5 / kTrack);                  // just behind: never
  r.scene.car(7, p + 40 / kTrack - 1.0f).track_surface = 1;
  r.run(20);
  EXPECT_EQ(r.p.texts(), (std::vector<std::string>{"SLOW CAR \u00B7 30m"}));
}

TEST(SlowCarFrames, OptionRanges) {
  struct Case {
    const char* options;
    float metres, kmh;
    std::string text;  // empty: nothing
    float bar_width;
  };
  const Case cases[] = {
      {R"({"maxDistance": 20})", 49, 30, "SLOW CAR \u00B7 49m", 10},  // acts as 50
      {R"({"maxDistance": 20})", 60, 30, "", 0},
      {R"({"maxDistance": 900})", 499, 30, "SLOW CAR \u00B7 499m", 10},  // acts as 500
      {R"({"maxDistance": 300.0})", 260, 30, "", 0},  // not an integer: the default 250
      {R"({"slowSpeedKmh": 10})", 100, 19, "SLOW CAR \u00B7 100m", 10},  // acts as 20
      {R"({"slowSpeedKmh": 10})", 100, 21, "", 0},
      {R"({"barThickness": 2})", 100, 30, "SLOW CAR \u00B7 100m", 4},
      {R"({"barThickness": 99})", 100, 30, "SLOW CAR \u00B7 100m", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.options << " " << c.metres << " m " << c.kmh << " km/h");
    SlowRace r;
    r.add(1, c.metres);
    r.run(c.kmh, c.options);
    if (c.text.empty()) {
      EXPECT_TRUE(r.p.texts().empty());
      continue;
    }
    EXPECT_EQ(r.p.texts(), std::vector<std::string>{c.text});
    ASSERT_EQ(r.bars().size(), 2u);
    EXPECT_FLOAT_EQ(r.bars()[0].rect.right, c.bar_width);
  }
  // stoppedSpeedKmh -3 acts as 0: a car at 0 km/h is then only slow (orange).
  SlowRace r;
  r.add(1, 100);
  r.run(0, R"({"stoppedSpeedKmh": -3})");
  EXPECT_EQ(r.p.text_ops().at(0).color, paint::COLOR_ORANGE);
}

TEST(SlowCarFrames, SpeedHistory) {
  // One frame gives no speed: nothing chosen yet.
  SlowRace r;
  r.add(1, 100);
  r.p.frame(r.scene.snap);
  EXPECT_TRUE(r.p.canvas.ops().empty());

  // A session restart (the clock back more than 5 s) drops every sample.
  SlowRace restart;
  restart.add(1, 100);
  restart.run(10, "{}", [](omb::RuntimeSnapshot& s) { s.session_time -= 10; });
  EXPECT_TRUE(restart.p.texts().empty());

  // On pit road the tracker is not fed and nothing is drawn.
  SlowRace pit;
  pit.add(1, 100);
  pit.scene.snap.on_pit_road = 1;
  pit.run(10);
  EXPECT_TRUE(pit.p.canvas.ops().empty());
  EXPECT_TRUE(pit.p.state.record<SlowCarState>().tracker.records.empty());

  // No track length: nothing.
  SlowRace flat;
  flat.add(1, 100);
  flat.scene.snap.track_length_m = 0;
  flat.run(10);
  EXPECT_TRUE(flat.p.canvas.ops().empty());
}

TEST(SlowCarFrames, SpanishTextAndIcon) {
  qvtest::ScopedOverlayLanguage es(true);
  SlowRace r;
  r.p.canvas.set_svg_available(true);
  r.add(1, 100);
  r.run(30);
  const auto texts = r.p.text_ops();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, "COCHE LENTO \u00B7 100m");
  EXPECT_EQ(texts[0].rect.left, 46.0f);  // after the icon
}

TEST(SlowCarFrames, TheLineOnOneLineInsideTheWindowOrNotAtAll) {
  // The line is centred between the content's top and the window's bottom: in the default
  // 450 x 50 window without the title it fits up to font scale 2. At 2.5 its ink would reach past
  // the bottom (in Spanish it would also break in two): the distance is what it exists to show,
  // so the label gives way first, then the band takes in the margin above the content.
  struct Case {
    bool spanish;
    float scale;
    std::string text;  // empty: none
    float top;         // the highest its ink may reach
  };
  const Case cases[] = {{false, 1, "SLOW CAR \u00B7 120m", 16},
                        {false, 2, "SLOW CAR \u00B7 120m", 16},
                        {false, 2.5f, "SLOW CAR \u00B7 120m", 0},
                        {true, 2.5f, "120m", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.spanish << " " << c.scale);
    qvtest::ScopedOverlayLanguage language(c.spanish);
    SlowRace r;
    r.p.height = 50;
    r.p.slot.show_header = false;
    r.p.slot.font_scale = c.scale;
    r.add(1, 120).lap_dist_pct += 0;
    r.run(30);
    const auto texts = r.p.text_ops();
    ASSERT_EQ(texts.size(), c.text.empty() ? 0u : 1u);
    EXPECT_FALSE(r.bars().empty());  // the edge bars stay
    if (c.text.empty()) continue;
    EXPECT_EQ(texts[0].text, c.text);
    const draw2d::RectF ink = draw2d::text_ink(texts[0].format, texts[0].text, texts[0].rect);
    EXPECT_GE(ink.top, c.top);
    EXPECT_LE(ink.bottom, 50);
    EXPECT_LE(ink.right, 450 - 16);
  }
}

}  // namespace
