// The Tachometer overlay: the shift-light rule at the rpm rows that matter, the pulse wave, and
// what the painter draws (light colours, the styles past the blink rpm, the shift colour option,
// the temperature tiles) on a recording canvas.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/tachometer.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
using qv::tacho::ShiftLights;
namespace op = qv::draw2d::op;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr draw2d::Color kGreenOption{0, 1, 0, 1};

TEST(TachoRules, ShiftLightsAtTheRpmRows) {
  struct Case {
    float rpm, first, shift, blink;
    ShiftLights want;
  };
  const Case cases[] = {
      // Shift 7000, blink 7500, first 5600.
      {5599, 5600, 7000, 7500, {0, 0}},
      {5600, 5600, 7000, 7500, {1, 0}},
      {6580, 5600, 7000, 7500, {11, 1}},  // 0.94 × shift: early
      {6579, 5600, 7000, 7500, {11, 0}},
      {7000, 5600, 7000, 7500, {15, 2}},
      {7499, 5600, 7000, 7500, {20, 2}},
      {7500, 5600, 7000, 7500, {20, 3}},
      {9000, 5600, 7000, 7500, {20, 3}},
      // Nothing without a usable band.
      {7500, 5600, 7000, 7000, {0, 0}},  // blink equal to shift
      {7500, 5600, 7000, 6000, {0, 0}},  // blink below shift
      {7500, kNaN, 0, 7500, {0, 0}},     // no shift rpm
      {7500, 5600, -1, 7500, {0, 0}},
      {kNaN, 5600, 7000, 7500, {0, 0}},
      {7500, 5600, 7000, kInf, {0, 0}},
      {7500, 5600, kNaN, 7500, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rpm << " " << c.first << " " << c.shift << " "
                                      << c.blink);
    EXPECT_EQ(tacho::shift_lights(c.rpm, c.first, c.shift, c.blink), c.want);
  }
}

TEST(TachoRules, PulseIsATriangleFromTheFloor) {
  struct Case {
    double t, freq;
    float floor, want;
  };
  const Case cases[] = {
      {0.0, 6, 0.25f, 0.25f},        {1.0 / 24, 6, 0.25f, 0.625f}, {1.0 / 12, 6, 0.25f, 1.0f},
      {0.1, 2, 0.45f, 0.67f},        {-0.1, 2, 0.45f, 0.67f},     {1.0 / 6, 6, 0.25f, 0.25f},
      {NAN, 6, 0.25f, 0.25f},        {0.25, 1, 1.0f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.t << " " << c.freq << " " << c.floor);
    EXPECT_NEAR(paint::pulse(c.t, c.freq, c.floor), c.want, 1e-5f);
  }
}

// A car with shift 7000 and blink 7500 at `rpm`.
omb::RuntimeSnapshot engine_at(float rpm) {
  qvtest::Scene scene;
  scene.snap.rpm = rpm;
  scene.snap.gear = 4;
  scene.snap.sl_shift_rpm = 7000;
  scene.snap.sl_blink_rpm = 7500;
  return scene.snap;
}

// The fills of the 20 lights (the last 20 rounded fills of the frame).
std::vector<op::FillRoundedRect> lights(const qvtest::PainterHarness& p) {
  const auto fills = p.canvas.all<op::FillRoundedRect>();
  return {fills.end() - 20, fills.end()};
}

TEST(TachoPaint, LitLightsColouredByTheRpmAtTheirCentre) {
  qvtest::PainterHarness p(OverlayKind::Tachometer);
  p.frame(engine_at(7300), R"({"shiftStyle": "none"})");  // state 2: all but one lit
  const auto l = lights(p);
  ASSERT_EQ(l.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const draw2d::Color want = i >= 18   ? paint::with_alpha(paint::COLOR_TEXT_DIM, 0.15f)
                               : i >= 15 ? paint::COLOR_RED
                               : i >= 10 ? paint::COLOR_ORANGE
                                         : paint::COLOR_GREEN;
    EXPECT_EQ(l[i].color, want);
    if (i > 0) {
      EXPECT_GT(l[i].rect.left, l[i - 1].rect.right);  // left to right, apart
    }
  }
  EXPECT_EQ(p.texts(), std::vector<std::string>{"4"});
  EXPECT_EQ(p.text_ops()[0].color, paint::COLOR_TEXT);
}

TEST(TachoPaint, StylesPastTheBlinkRpm) {
  struct Case {
    const char* options;
    std::size_t fills;  // 20 lights, plus a glow
    std::size_t strokes;
  };
  const Case cases[] = {
      {R"({})", 21, 0},  // glow is the default
      {R"({"shiftStyle": "border"})", 20, 1},
      {R"({"shiftStyle": "pulse"})", 20, 0},
      {R"({"shiftStyle": "Glow"})", 20, 0},  // no extra effect
  };
  omb::RuntimeSnapshot s = engine_at(7600);
  s.session_time = 1000.0 + 1.0 / 24;  // pulse at 0.625
  qvtest::PainterHarness p(OverlayKind::Tachometer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    p.frame(s, c.options);
    const auto fills = p.canvas.all<op::FillRoundedRect>();
    ASSERT_EQ(fills.size(), c.fills);
    const auto strokes = p.canvas.all<op::StrokeRoundedRect>();
    ASSERT_EQ(strokes.size(), c.strokes);
    if (c.fills == 21) {
      EXPECT_EQ(fills[0].color, paint::with_alpha(kGreenOption, 0.35f));
      EXPECT_LT(fills[0].rect.left, fills[1].rect.left);  // behind and around the strip
    }
    if (c.strokes == 1) {
      EXPECT_EQ(strokes[0].color, kGreenOption);
      EXPECT_FLOAT_EQ(strokes[0].width, 2.0f);
    }
    // The gear takes the shift colour in every style.
    EXPECT_EQ(p.text_ops().back().color, kGreenOption);
  }
  // Pulse: every lit light in the shift colour at the pulse's brightness.
  p.frame(s, R"({"shiftStyle": "pulse", "shiftColor": "#FF8800"})");
  for (const auto& l : lights(p)) {
    EXPECT_EQ(l.color, paint::with_alpha(draw2d::rgb_hex(0xFF8800), 0.625f));
  }
}

TEST(TachoPaint, ShiftColourOptionFallsBackToGreen) {
  struct Case {
    const char* color;
    draw2d::Color want;
  };
  const Case cases[] = {
      {"#FF8800", draw2d::Color{1, 0x88 / 255.0f, 0, 1}},
      {"#fff", draw2d::rgb_hex(0x000FFF)},
      {"FF8800", kGreenOption},
      {"#GG0000", kGreenOption},
      {"#", kGreenOption},
      {"#11223344", kGreenOption},
  };
  qvtest::PainterHarness p(OverlayKind::Tachometer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.color);
    p.frame(engine_at(7500), std::string(R"({"shiftColor": ")") + c.color + "\"}");
    EXPECT_EQ(p.canvas.all<op::FillRoundedRect>()[0].color, paint::with_alpha(c.want, 0.35f));
  }
}

TEST(TachoPaint, TemperatureTiles) {
  struct Case {
    float oil, water;
    std::int32_t warnings;
    const char* options;
    bool spanish;
    std::vector<std::string> texts;  // label, value per tile, then the gear
    std::vector<bool> red;           // per tile value
  };
  const Case cases[] = {
      {115, 80, 0, "{}", false, {"OIL", "115°C", "WATER", "80°C", "N"}, {true, false}},
      {95, 0, 0, "{}", false, {"OIL", "95°C", "N"}, {false}},
      {95, 90, 0x01, "{}", false, {"OIL", "95°C", "WATER", "90°C", "N"}, {false, true}},
      {95, 111, 0x40, "{}", false, {"OIL", "95°C", "WATER", "111°C", "N"}, {true, true}},
      {95, 90, 0, R"({"swapTempSides": true})", true,
       {"AGUA", "90°C", "ACEITE", "95°C", "N"}, {false, false}},
      {95, 90, 0, R"({"showOilTemp": false})", false, {"WATER", "90°C", "N"}, {false}},
      {kNaN, 90, 0, "{}", false, {"WATER", "90°C", "N"}, {false}},
  };
  qvtest::PainterHarness p(OverlayKind::Tachometer);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.oil << " " << c.water << " " << c.options);
    qvtest::ScopedOverlayLanguage lang(c.spanish);
    omb::RuntimeSnapshot s = engine_at(3000);
    s.gear = 0;
    s.oil_temp_c = c.oil;
    s.water_temp_c = c.water;
    s.engine_warnings = c.warnings;
    p.frame(s, c.options);
    EXPECT_EQ(p.texts(), c.texts);
    const auto ops = p.text_ops();
    for (std::size_t k = 0; k < c.red.size(); ++k) {
      EXPECT_EQ(ops[2 * k + 1].color, c.red[k] ? paint::COLOR_RED : paint::COLOR_TEXT) << k;
    }
    // One tile takes the whole width; two split it.
    const float right = ops[2 * c.red.size() - 1].rect.right;
    EXPECT_FLOAT_EQ(right, c.red.size() == 1 ? 500 - 8 - 4 : 500 - 8);
  }
}

TEST(TachoPaint, AtLargeFontScalesTilesNeedRoomAndTheGearStaysInside) {
  // The tiles' band holds at most 20 px times the scale, and the window may not grow with the
  // font: tiles whose text lines would reach into the lights (or past the window with the tiles
  // at the bottom) are left out; the gear's line, taller than the lights' band, is set on the
  // window's bottom rather than past it.
  struct Case {
    float scale, width, height;
    const char* options;
    bool tiles;
  };
  const Case cases[] = {
      {1.0f, 500, 64, "{}", true},
      {1.5f, 500, 64, "{}", true},
      {2.0f, 500, 64, "{}", false},
      {2.5f, 500, 64, "{}", false},
      {2.5f, 500, 64, R"({"tempPosition": "bottom"})", false},
      {2.5f, 1250, 160, "{}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.scale << " in " << c.width << "x" << c.height << " " << c.options);
    qvtest::PainterHarness p(OverlayKind::Tachometer, c.width, c.height);
    p.slot.show_header = false;
    p.slot.font_scale = c.scale;
    omb::RuntimeSnapshot s = engine_at(3000);
    s.gear = 3;
    s.oil_temp_c = 104;
    s.water_temp_c = 92;
    p.frame(s, c.options);
    EXPECT_EQ(p.drew_text("OIL"), c.tiles);
    EXPECT_EQ(p.drew_text("104°C") || p.drew_text("92°C"), c.tiles);
    const auto texts = p.text_ops();
    ASSERT_FALSE(texts.empty());
    const auto& gear = texts.back();
    ASSERT_EQ(gear.text, "3");
    const float line = draw2d::text_extent(gear.format, gear.text).height;
    EXPECT_LE((gear.rect.top + gear.rect.bottom + line) / 2, c.height);
    if (!c.tiles) continue;
    // The tiles' lines end before the lights.
    const float lights_top = lights(p).front().rect.top;
    for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
      EXPECT_LE(texts[i].rect.top + draw2d::text_extent(texts[i].format, texts[i].text).height, lights_top)
          << texts[i].text;
    }
  }
}

TEST(TachoPaint, BandsTilesTopOrBottomAndMissingRpm) {
  qvtest::PainterHarness p(OverlayKind::Tachometer, 500, 120);
  omb::RuntimeSnapshot s = engine_at(3000);
  s.oil_temp_c = 90;
  // Tiles on top unless the option is exactly "bottom".
  for (const char* o : {R"({})", R"({"tempPosition": "Bottom"})", R"({"tempPosition": "bottom"})"}) {
    SCOPED_TRACE(o);
    p.frame(s, o);
    const float tile_top = p.text_ops()[0].rect.top;
    const float light_top = lights(p)[0].rect.top;
    if (std::string(o) == R"({"tempPosition": "bottom"})") {
      EXPECT_GT(tile_top, light_top);
    } else {
      EXPECT_LT(tile_top, light_top);
    }
  }
  // Without any tile switched on, the lights take the whole band.
  p.frame(s, R"({"showOilTemp": false, "showWaterTemp": false})");
  EXPECT_FLOAT_EQ(lights(p)[0].rect.top, 46);
  EXPECT_FLOAT_EQ(lights(p)[0].rect.bottom, 120);

  s.rpm = kNaN;
  p.frame(s);
  EXPECT_TRUE(p.canvas.ops().empty());
}

}  // namespace
