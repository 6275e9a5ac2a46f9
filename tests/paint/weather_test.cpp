// The Weather overlay: which rows show and their value texts, the track state colour and gauge,
// and the vertical list and horizontal strips as a user sees them.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/weather.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
using namespace qv::weather;
namespace op = qv::draw2d::op;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

omb::RuntimeSnapshot weather_snapshot() {
  omb::RuntimeSnapshot s = omb::MakeEmptyRuntimeSnapshot();
  s.track_temp_c = 31.4f;
  s.air_temp_c = 20.0f;
  s.wind_vel_ms = 10.0f;
  s.wind_dir_rad = 0.0f;
  s.humidity = 0.55f;
  s.precipitation = 0.1f;
  s.track_wetness = 0.4f;
  s.pits_open = 1;
  return s;
}

TEST(WeatherRules, RowValueTexts) {
  struct Case {
    WeatherRow row;
    float value;  // written into the row's field
    bool imperial;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {kTrackTemp, 31.4f, false, "31°C"},
      {kTrackTemp, 0.0f, false, std::nullopt},   // the missing value
      {kTrackTemp, -0.0f, false, std::nullopt},
      {kTrackTemp, kNaN, false, std::nullopt},
      {kAirTemp, 20.0f, true, "68°F"},
      {kAirTemp, -5.0f, false, "-5°C"},
      {kAirTemp, kInf, true, std::nullopt},
      {kWind, 10.0f, false, "36 km/h"},
      {kWind, 10.0f, true, "22 mph"},            // 22.37
      {kWind, 0.0f, false, "0 km/h"},
      {kWind, kNaN, false, std::nullopt},
      {kHumidity, 0.555f, false, "56%"},
      {kHumidity, kNaN, false, std::nullopt},
      {kPrecipitation, 0.0f, false, "0%"},
      {kPrecipitation, kNaN, false, std::nullopt},
      {kWetness, 0.4f, false, "40%"},
      {kWetness, 1.7f, false, "100%"},           // capped at 1
      {kWetness, -1.0f, false, std::nullopt},    // the missing value
      {kWetness, kNaN, false, std::nullopt},     // not 100%
      {kWetness, kInf, false, std::nullopt},
      {kTrackState, 0.3f, false, "Dry"},
      {kTrackState, 0.4f, false, "Damp"},
      {kTrackState, 0.5f, false, "Wet"},
      {kTrackState, 0.0f, false, "Dry"},
      {kTrackState, -1.0f, false, std::nullopt},
      {kTrackState, kNaN, false, std::nullopt},
  };
  for (const Case& c : cases) {
    omb::RuntimeSnapshot s = omb::MakeEmptyRuntimeSnapshot();
    float* fields[] = {&s.track_temp_c, &s.air_temp_c, &s.wind_vel_ms, &s.humidity,
                       &s.precipitation, &s.track_wetness, &s.track_wetness};
    *fields[c.row] = c.value;
    EXPECT_EQ(row_value_text(c.row, s, c.imperial), c.want) << int(c.row) << " " << c.value;
  }
  qvtest::ScopedOverlayLanguage es(true);
  omb::RuntimeSnapshot s = omb::MakeEmptyRuntimeSnapshot();
  const std::pair<float, const char*> words[] = {{0.1f, "Seco"}, {0.45f, "Húmeda"}, {0.9f, "Mojado"}};
  for (const auto& [w, word] : words) {
    s.track_wetness = w;
    EXPECT_EQ(row_value_text(kTrackState, s, false), word);
  }
}

TEST(WeatherRules, StateColourAndLitSegments) {
  struct Case {
    float w;
    draw2d::Color colour;
    int lit;
  };
  const Case cases[] = {
      {0.0f, paint::COLOR_GREEN, 0},
      {0.3f, paint::COLOR_GREEN, 2},
      {0.4f, paint::COLOR_ORANGE, 2},
      {0.5f, paint::COLOR_ACCENT, 3},  // half a segment rounds up
      {1.0f, paint::COLOR_ACCENT, 5},
      {3.0f, paint::COLOR_ACCENT, 5},
      {-1.0f, paint::COLOR_ORANGE, 0},
      {kNaN, paint::COLOR_ORANGE, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(track_state_colour(c.w), c.colour) << c.w;
    EXPECT_EQ(lit_segments(c.w), c.lit) << c.w;
  }
}

TEST(WeatherRules, EnabledRowsFromOptions) {
  struct Case {
    const char* options;
    std::vector<WeatherRow> want;
  };
  const Case cases[] = {
      {"{}", {kTrackTemp, kAirTemp, kWind, kHumidity, kWetness, kTrackState}},
      {R"({"showPrecipitation": true})",
       {kTrackTemp, kAirTemp, kWind, kHumidity, kPrecipitation, kWetness, kTrackState}},
      {R"({"showPrecipitation": "true", "showWind": 0})",  // not booleans: the defaults
       {kTrackTemp, kAirTemp, kWind, kHumidity, kWetness, kTrackState}},
      {R"({"showTrackTemp": false, "showHumidity": false, "showTrackState": false})",
       {kAirTemp, kWind, kWetness}},
      {R"({"showTrackTemp": false, "showAirTemp": false, "showWind": false, "showHumidity": false,
           "showWetness": false, "showTrackState": false})",
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enabled_rows(*parse_overlay_options(c.options)), c.want) << c.options;
  }
}

TEST(WeatherPaint, VerticalListWithGaugePillAndPits) {
  qvtest::PainterHarness p(OverlayKind::Weather);
  p.canvas.set_svg_available(true);
  auto snap = weather_snapshot();
  p.frame(snap);
  EXPECT_EQ(p.texts(), (std::vector<std::string>{"Track temp", "31°C", "Air temp", "20°C", "Wind",
                                                 "36 km/h", "Humidity", "55%", "Wetness", "40%",
                                                 "Track", "Damp", "Pits open"}));
  // Rows 32 px apart from the content top; values trailing-aligned to the right margin.
  const auto texts = p.text_ops();
  EXPECT_EQ(texts[1].rect, (draw2d::RectF{44, 46, 224, 78}));
  EXPECT_TRUE(texts[1].format->trailing());
  EXPECT_EQ(texts[2].rect.top, 78.0f);
  // The label has the row up to the value and the gap before it.
  EXPECT_FLOAT_EQ(texts[0].rect.right,
                  224.0f - draw2d::text_width(texts[1].format, texts[1].text) - paint::kLabelValueGap);
  // The wetness row at y 174 with its gauge below it, then the state row 14 px further.
  EXPECT_EQ(texts[9].rect.top, 174.0f);
  const auto segs = p.canvas.all<op::FillRoundedRect>();
  ASSERT_EQ(segs.size(), 5u);
  const float sw = (240.0f - 32.0f - 16.0f) / 5.0f;
  for (int i = 0; i < 5; ++i) {
    EXPECT_FLOAT_EQ(segs[i].rect.left, 16.0f + i * (sw + 4.0f)) << i;
    EXPECT_EQ(segs[i].rect.top, 206.0f);
    EXPECT_EQ(segs[i].rect.bottom, 214.0f);
    EXPECT_EQ(segs[i].color, i < 2 ? paint::COLOR_ORANGE : paint::with_alpha(paint::COLOR_TEXT_DIM, 0.18f));
  }
  EXPECT_FLOAT_EQ(segs[4].rect.right, 224.0f);
  EXPECT_EQ(texts[10].rect.top, 220.0f);
  // The pill at the right, outlined in the state colour, the word in it; the pit line under.
  const auto pills = p.canvas.all<op::StrokeRoundedRect>();
  ASSERT_EQ(pills.size(), 1u);
  EXPECT_EQ(pills[0].color, paint::COLOR_ORANGE);
  EXPECT_FLOAT_EQ(pills[0].rect.left, 224.0f - 70.0f);
  EXPECT_FLOAT_EQ(pills[0].rect.height(), 0.56f * 32.0f);
  EXPECT_EQ(texts[11].rect, pills[0].rect);
  EXPECT_EQ(texts[11].color, paint::COLOR_ORANGE);
  EXPECT_EQ(texts[12].rect.top, 252.0f);
  // Five icons (the wind is an arrow of three lines, the state row has none).
  EXPECT_EQ(p.canvas.all<op::Mask>().size(), 4u);
  const auto arrow = p.canvas.all<op::Line>();
  ASSERT_EQ(arrow.size(), 3u);
  EXPECT_LT(arrow[0].b.y, arrow[0].a.y);  // angle 0 points up

  // Missing or unusable wetness: both wetness rows, the gauge and the pit line go.
  for (const float w : {-1.0f, kNaN}) {
    snap.track_wetness = w;
    p.frame(snap);
    EXPECT_EQ(p.texts(), (std::vector<std::string>{"Track temp", "31°C", "Air temp", "20°C", "Wind",
                                                   "36 km/h", "Humidity", "55%"}))
        << w;
    EXPECT_TRUE(p.canvas.all<op::FillRoundedRect>().empty());
  }

  // Spanish, imperial, pits closed, a dry track.
  qvtest::ScopedOverlayLanguage es(true);
  snap.track_wetness = 0.1f;
  snap.pits_open = 0;
  snap.track_temp_c = 0.0f;
  p.frame(snap, R"({"units": "imperial", "showPrecipitation": true})");
  EXPECT_EQ(p.texts(), (std::vector<std::string>{"Temp. aire", "68°F", "Viento", "22 mph", "Humedad",
                                                 "55%", "Lluvia", "10%", "Humedad pista", "10%",
                                                 "Pista", "Seco", "Boxes cerrados"}));
  EXPECT_EQ(p.canvas.all<op::StrokeRoundedRect>()[0].color, paint::COLOR_GREEN);
}

TEST(WeatherPaint, ListRowsThatTheWindowCannotHoldAreLeftOut) {
  // The rows grow with the font scale and the window keeps its size: a row is drawn only when
  // it ends, with its gauge or pit line, above the content's bottom; the rows after the first
  // that does not are left out too. The track state's label gives way to the pill.
  struct Case {
    float scale, height;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {2.0f, 420, {"Track temp", "31°C", "Air temp", "20°C", "36 km/h", "Humidity", "55%"}},
      {2.5f, 420, {"31°C", "20°C", "36 km/h"}},
      {2.0f, 520, {"Track temp", "31°C", "Air temp", "20°C", "36 km/h", "Humidity", "55%", "Wetness",
                   "40%"}},
      {2.0f, 560, {"Track temp", "31°C", "Air temp", "20°C", "36 km/h", "Humidity", "55%", "Wetness",
                   "40%", "Damp", "Pits open"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.scale << " in 240x" << c.height);
    qvtest::PainterHarness p(OverlayKind::Weather, 240, c.height);
    p.slot.font_scale = c.scale;
    p.frame(weather_snapshot());
    EXPECT_EQ(p.texts(), c.texts);
    for (const auto& t : p.text_ops()) EXPECT_LE(t.rect.bottom, c.height - 16) << t.text;
    for (const auto& fill : p.canvas.all<op::FillRoundedRect>()) EXPECT_LE(fill.rect.bottom, c.height - 16);
  }
}

TEST(WeatherPaint, StripTextsTakeTheRoomTheyMeasureAndEndInsideTheMargin) {
  // "Wetness" and "Humedad pista" measure wider than their estimates (characters × 12 × 0.55
  // px): their values start after them. The rows that would end past the right margin are left
  // out, at scale 1 and above.
  const auto snap = weather_snapshot();
  for (const float width : {240.0f, 400.0f}) {
    for (const float scale : {1.0f, 1.5f, 2.5f}) {
      for (const bool spanish : {false, true}) {
        SCOPED_TRACE(::testing::Message() << width << " at " << scale << (spanish ? " es" : " en"));
        qvtest::ScopedOverlayLanguage language(spanish);
        qvtest::PainterHarness p(OverlayKind::Weather, width, 420);
        p.slot.font_scale = scale;
        p.frame(snap, R"({"layoutMode": "horizontal", "horizontalMode": "full", "showPrecipitation": true})");
        const auto texts = p.text_ops();
        for (std::size_t i = 0; i < texts.size(); ++i) {
          const float end = texts[i].rect.left + draw2d::text_width(texts[i].format, texts[i].text);
          EXPECT_LE(end, width - 16) << texts[i].text;
          if (i + 1 < texts.size() && texts[i + 1].rect.top == texts[i].rect.top) {
            EXPECT_GE(texts[i + 1].rect.left, end + 6) << texts[i].text << " | " << texts[i + 1].text;
          }
        }
      }
    }
  }
}

TEST(WeatherPaint, HorizontalStrips) {
  qvtest::PainterHarness p(OverlayKind::Weather, 800, 120);
  const auto snap = weather_snapshot();
  // Full, five rows: three in the upper strip, two in the lower, each with its label.
  p.frame(snap, R"({"layoutMode": "horizontal", "horizontalMode": "full", "showTrackState": false})");
  auto texts = p.text_ops();
  ASSERT_EQ(texts.size(), 10u);
  const float h2 = (120.0f - 46.0f) / 2.0f;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i].rect.top, i < 6 ? 46.0f : 46.0f + h2) << texts[i].text;
  }
  EXPECT_EQ(texts[0].text, "Track temp");
  EXPECT_EQ(texts[6].text, "Humidity");
  EXPECT_EQ(texts[6].rect.left, 16.0f + 18.0f + 4.0f);  // a fresh strip starts at the left
  // Label box from its estimated width, the value right after it.
  EXPECT_FLOAT_EQ(texts[0].rect.right - texts[0].rect.left, 10 * 12 * 0.55f + 4);
  EXPECT_FLOAT_EQ(texts[1].rect.left, texts[0].rect.left + 10 * 12 * 0.55f + 6);
  EXPECT_FLOAT_EQ(texts[1].rect.right - texts[1].rect.left, 4 * 12 * 0.6f + 4);  // "31°C": 4 points
  // The boxes are estimates: a label or value wider than its box stays on one line.
  for (const auto& t : texts) EXPECT_EQ(t.format->mode(), draw2d::TextLayoutMode::SingleLine) << t.text;

  // One row: the upper strip has it, the lower nothing.
  p.frame(snap, R"({"layoutMode": "horizontal", "horizontalMode": "full", "showTrackTemp": false,
                    "showWind": false, "showHumidity": false, "showWetness": false, "showTrackState": false})");
  EXPECT_EQ(p.texts(), (std::vector<std::string>{"Air temp", "20°C"}));

  // Compact (any other mode): one strip of values without labels, the state word coloured.
  p.frame(snap, R"({"layoutMode": "horizontal", "horizontalMode": "Full"})");
  EXPECT_EQ(p.texts(), (std::vector<std::string>{"31°C", "20°C", "36 km/h", "55%", "40%", "Damp"}));
  EXPECT_EQ(p.text_ops().back().color, paint::COLOR_ORANGE);
  EXPECT_TRUE(p.canvas.all<op::FillRoundedRect>().empty());  // no gauge in a strip

  // A narrow strip drops the rows that would start past the right margin.
  qvtest::PainterHarness narrow(OverlayKind::Weather, 150, 80);
  narrow.frame(snap, R"({"layoutMode": "horizontal"})");
  texts = narrow.text_ops();
  ASSERT_FALSE(texts.empty());
  EXPECT_LT(texts.size(), 6u);
  for (const auto& t : texts) EXPECT_LT(t.rect.left - 22.0f, 150.0f - 16.0f) << t.text;
}

}  // namespace
