// The Wind overlay: the gust window, the bearing and its sector, and what both styles draw
// (numbers, colours, the arrow and the head-wind bar) on a recording canvas over frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/wind.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
namespace op = qv::draw2d::op;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kPi = 3.14159265f;

TEST(WindRules, BearingAndSector) {
  struct Case {
    float rad;
    float deg;
    const char* sector;
  };
  const Case cases[] = {
      {0.0f, 0.0f, "N"},
      {-kPi / 2, 270.0f, "W"},
      {kPi / 2, 90.0f, "E"},
      {kPi, 180.0f, "S"},
      {337.5f / 57.29578f, 337.5f, "N"},
      {22.4f / 57.29578f, 22.4f, "N"},
      {22.5f / 57.29578f, 22.5f, "NE"},
      {3 * kPi, 180.0f, "S"},      // more than a turn
      {-7 * kPi / 4, 45.0f, "NE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deg);
    const float deg = wind::bearing_degrees(c.rad);
    EXPECT_NEAR(deg, c.deg, 1e-3f);
    EXPECT_EQ(wind::sector_name(wind::bearing_sector(deg)), c.sector);
  }
  // A bearing that is not a number names no sector but the first, without overflow.
  EXPECT_EQ(wind::bearing_sector(kNaN), 0);
  EXPECT_EQ(wind::bearing_sector(std::numeric_limits<float>::infinity()), 7);  // saturated
}

TEST(WindRules, GustWindowOfSixtySecondsRestartsWhenTheClockGoesBack) {
  struct Step {
    double t;
    float kmh;
    std::optional<float> gust;
    std::size_t held;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the strongest of the minute",
       {{0, 10, 10, 1}, {1, 30, 30, 2}, {30, 12, 30, 3}, {60.5, 11, 30, 3}, {61.5, 9, 12, 3}}},
      {"a gust seen 61 s ago no longer counts", {{100, 30, 30, 1}, {161, 10, 10, 1}}},
      {"clock back by more than 5 s clears", {{600, 30, 30, 1}, {100, 12, 12, 1}}},
      {"clock back by 5 s keeps", {{600, 30, 30, 1}, {595, 12, 30, 2}}},
      {"missing speed or clock leaves it alone",
       {{10, 20, 20, 1}, {11, kNaN, std::nullopt, 1}, {NAN, 5, std::nullopt, 1}, {12, 5, 20, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wind::WindGustHistory h;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.t);
      EXPECT_EQ(wind::update_gust(h, s.t, s.kmh), s.gust);
      EXPECT_EQ(h.samples.size(), s.held);
    }
  }
}

omb::RuntimeSnapshot wind_of(float kmh, float dir, float yaw = 0) {
  qvtest::Scene scene;
  scene.snap.wind_vel_ms = kmh / 3.6f;
  scene.snap.wind_dir_rad = dir;
  scene.snap.yaw = yaw;
  return scene.snap;
}

const op::Text* text_of(const std::vector<op::Text>& ops, const std::string& text) {
  for (const op::Text& t : ops) {
    if (t.text == text) return &t;
  }
  return nullptr;
}

TEST(WindPaint, CompactHeadWindValueColourAndBar) {
  struct Case {
    float rel;
    const char* head;
    draw2d::Color color;
    bool full_bar;  // else the 4 px minimum
  };
  const Case cases[] = {
      {0.0f, "+20", paint::COLOR_GREEN, true},
      {kPi, "-20", paint::COLOR_ORANGE, true},
      {kPi / 2, "-0", paint::COLOR_TEXT_DIM, false},
  };
  qvtest::PainterHarness p(OverlayKind::Wind, 300, 120);  // the compact style's shape
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    // The direction relative to the car: the wind's direction minus the car's heading.
    p.frame(wind_of(20, 1.0f + c.rel, 1.0f), R"({"style": "compact"})");
    const auto texts = p.text_ops();
    const op::Text* head = text_of(texts, c.head);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->color, c.color);
    const auto fills = p.canvas.all<op::FillRoundedRect>();
    ASSERT_EQ(fills.size(), 2u);  // the bar's track and its fill
    const float track = fills[0].rect.width();
    EXPECT_FLOAT_EQ(fills[1].rect.width(), c.full_bar ? track : 4.0f);
    EXPECT_EQ(fills[1].color, c.color);
    EXPECT_TRUE(p.drew_text("WIND") && p.drew_text("HEAD") && p.drew_text("GUST"));
  }
}

TEST(WindPaint, UnitsLanguageAndStyleOptions) {
  qvtest::PainterHarness p(OverlayKind::Wind);
  p.frame(wind_of(16.09f, -kPi / 2), R"({"units": "imperial"})");
  EXPECT_TRUE(p.drew_text("10"));
  EXPECT_TRUE(p.drew_text("mph"));
  EXPECT_TRUE(p.drew_text("10 mph"));  // the gust chip
  EXPECT_TRUE(p.drew_text("270° W"));

  p.frame(wind_of(16.09f, -kPi / 2), R"({"units": "Imperial", "style": "COMPACT"})");
  EXPECT_TRUE(p.drew_text("16 km/h"));  // compass style, metric
  EXPECT_TRUE(p.drew_text("N"));

  qvtest::ScopedOverlayLanguage es(true);
  p.frame(wind_of(16.09f, -kPi / 2));
  EXPECT_TRUE(p.drew_text("O"));       // the compass letter
  EXPECT_TRUE(p.drew_text("270° W"));  // the sector name is not translated
  EXPECT_TRUE(p.drew_text("RACHA"));
  qvtest::PainterHarness compact(OverlayKind::Wind, 300, 120);  // the compact style's shape
  compact.frame(wind_of(16.09f, -kPi / 2), R"({"style": "compact"})");
  EXPECT_TRUE(compact.drew_text("W · 270°"));
  EXPECT_TRUE(compact.drew_text("VIENTO") && compact.drew_text("CARA"));
}

TEST(WindPaint, CompassAtLargeFontScalesLeavesOutWhatItCannotHold) {
  // The default window keeps its size as the font grows: the compass letters go when their boxes
  // would reach the speed, the gust label when it would reach the chip, the gust strip when the
  // speed fits the dial only without it, the speed when it fits nowhere.
  struct Case {
    float scale;
    std::vector<std::string> shown, left_out;
  };
  const Case cases[] = {
      {1.0f, {"49° NE", "N", "E", "S", "W", "12", "km/h", "GUST", "12 km/h"}, {}},
      {1.5f, {"49° NE", "12", "km/h", "GUST", "12 km/h"}, {"N", "E", "S", "W"}},
      {2.0f, {"12", "km/h"}, {"N", "GUST", "12 km/h"}},
      {2.5f, {}, {"49° NE", "N", "12", "km/h", "GUST", "12 km/h"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    qvtest::PainterHarness p(OverlayKind::Wind);
    p.slot.font_scale = c.scale;
    p.frame(wind_of(12, 0.855f));
    for (const std::string& t : c.shown) EXPECT_TRUE(p.drew_text(t)) << t;
    for (const std::string& t : c.left_out) EXPECT_FALSE(p.drew_text(t)) << t;
    EXPECT_EQ(p.canvas.all<op::Line>().size() == 9, p.drew_text("12 km/h"));  // ticks and the strip's line
  }
}

TEST(WindPaint, CompactColumnOnlyWhereItHoldsItsValues) {
  // In the default window (taller than wide) the column right of the divider has no room: it is
  // left out with the divider, and the numbers beside the dial end inside the right margin.
  qvtest::PainterHarness p(OverlayKind::Wind);
  p.frame(wind_of(12, 0.855f), R"({"style": "compact"})");
  for (const char* t : {"WIND", "12", "km/h", "NE · 49°"}) EXPECT_TRUE(p.drew_text(t)) << t;
  for (const char* t : {"HEAD", "GUST", "+8"}) EXPECT_FALSE(p.drew_text(t)) << t;
  EXPECT_TRUE(p.canvas.all<op::FillRoundedRect>().empty());  // no head-wind bar
  EXPECT_TRUE(p.canvas.all<op::Line>().size() == 4u);  // the dial's ticks, no divider
  for (const auto& t : p.text_ops()) {
    EXPECT_LE(t.rect.left + draw2d::text_width(t.format, t.text), 180.0f - 16) << t.text;
  }
}

TEST(WindPaint, MissingWindShowsDashesAndNoArrowInBothStyles) {
  for (const char* options : {"{}", R"({"style": "compact"})"}) {
    SCOPED_TRACE(options);
    qvtest::PainterHarness p(OverlayKind::Wind);
    p.frame(wind_of(kNaN, 0));
    const auto texts = p.texts();
    EXPECT_GE(std::count(texts.begin(), texts.end(), "--"), 3);  // speed, gust, bearing
    for (const auto& sp : p.canvas.all<op::StrokePath>()) EXPECT_NE(sp.color, paint::COLOR_ACCENT);
    EXPECT_TRUE(p.canvas.all<op::FillPath>().empty());  // no wedge
    EXPECT_FALSE(p.drew_text(""));
  }
  // With wind: the arrow (one path of shaft and head) and the wedge.
  qvtest::PainterHarness p(OverlayKind::Wind);
  p.frame(wind_of(20, 0.3f));
  const auto strokes = p.canvas.all<op::StrokePath>();
  ASSERT_EQ(strokes.size(), 2u);  // the ring, then the arrow
  EXPECT_EQ(strokes[1].color, paint::COLOR_ACCENT);
  EXPECT_EQ(p.canvas.all<op::FillPath>().size(), 1u);
}

// A direction or heading that is not a finite number is missing like a missing speed: the
// texts built from it show "--" and no arrow or wedge is drawn, while the speed and gust stay.
TEST(WindPaint, NonFiniteDirectionOrHeadingShowsDashesAndNoArrow) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    float dir, yaw;
    bool bearing_known;
  };
  const Case cases[] = {{kNaN, 0.0f, false}, {kInf, 0.0f, false}, {-kInf, 0.0f, false},
                        {0.5f, kNaN, true},  {0.5f, kInf, true}};
  for (const char* options : {"{}", R"({"style": "compact"})"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << options << " " << c.dir << " " << c.yaw);
      qvtest::PainterHarness p(OverlayKind::Wind, 300, 200);
      p.frame(wind_of(20, c.dir, c.yaw), options);
      EXPECT_TRUE(p.drew_text("20"));  // the speed
      for (const std::string& t : p.texts()) {
        EXPECT_EQ(t.find("nan"), std::string::npos) << t;
        EXPECT_EQ(t.find("inf"), std::string::npos) << t;
      }
      EXPECT_EQ(p.drew_text("29° NE") || p.drew_text("NE · 29°"), c.bearing_known);
      for (const auto& sp : p.canvas.all<op::StrokePath>()) EXPECT_NE(sp.color, paint::COLOR_ACCENT);
      EXPECT_TRUE(p.canvas.all<op::FillPath>().empty());  // no wedge
    }
  }
  // The compact head value needs both.
  qvtest::PainterHarness p(OverlayKind::Wind, 300, 120);
  p.frame(wind_of(20, 0.5f, kNaN), R"({"style": "compact"})");
  const auto texts = p.texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "--"), 1);  // the head value
  EXPECT_EQ(p.canvas.all<op::FillRoundedRect>().size(), 1u);  // the bar's track, no fill
}

TEST(WindPaint, CompassArrowPointsAlongTheRelativeDirection) {
  struct Case {
    float dir, yaw;
    float dx, dy;  // the arrow's direction on screen, tail to tip
  };
  const Case cases[] = {
      {0.0f, 0.0f, 0, -1},      // up
      {kPi / 2, 0.0f, 1, 0},    // right
      {0.0f, kPi / 2, -1, 0},   // car turned right: wind from its left
      {kPi, 0.0f, 0, 1},
  };
  qvtest::PainterHarness p(OverlayKind::Wind);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dir << " " << c.yaw);
    p.frame(wind_of(20, c.dir, c.yaw));
    const auto arrow = p.canvas.all<op::StrokePath>().back().path.elements();
    ASSERT_GE(arrow.size(), 2u);
    const float dx = arrow[1].p.x - arrow[0].p.x, dy = arrow[1].p.y - arrow[0].p.y;
    const float len = std::hypot(dx, dy);
    EXPECT_NEAR(dx / len, c.dx, 1e-4f);
    EXPECT_NEAR(dy / len, c.dy, 1e-4f);
  }
}

TEST(WindPaint, GustFollowsTheFramesAndResetsOnANewSession) {
  qvtest::PainterHarness p(OverlayKind::Wind);
  omb::RuntimeSnapshot s = wind_of(30, 0);
  s.session_time = 600;
  p.frame(s);
  EXPECT_TRUE(p.drew_text("30 km/h"));
  s = wind_of(12, 0);
  s.session_time = 630;
  p.frame(s);
  EXPECT_TRUE(p.drew_text("30 km/h"));  // the gust of 30 s ago
  s.session_time = 100;                 // replay or a new session
  p.frame(s);
  EXPECT_TRUE(p.drew_text("12 km/h"));
  EXPECT_FALSE(p.drew_text("30 km/h"));
}

// The dial is kept between frames (the same layer while nothing it shows changes) and made again
// for a new size: its ring then matches a first frame at that size.
TEST(WindPaint, TheDialIsKeptUntilTheWindowChangesSize) {
  const auto dial = [](const qvtest::PainterHarness& h) {
    const auto layers = h.canvas.all<op::Layer>();
    return layers.empty() ? nullptr : layers.front().layer;
  };
  const auto ring = [](const qvtest::PainterHarness& h) {
    return h.canvas.all<op::StrokePath>().front().path.elements();
  };
  qvtest::PainterHarness p(OverlayKind::Wind);
  p.frame(wind_of(20, 0.3f));
  const auto first = dial(p);
  ASSERT_NE(first, nullptr);
  p.frame(wind_of(25, 1.3f, 0.4f));
  EXPECT_EQ(dial(p), first);

  p.width *= 1.5f;
  p.height *= 1.5f;
  p.frame(wind_of(25, 1.3f, 0.4f));
  EXPECT_NE(dial(p), first);
  qvtest::PainterHarness fresh(OverlayKind::Wind, p.width, p.height);
  fresh.frame(wind_of(25, 1.3f, 0.4f));
  const auto a = ring(p), b = ring(fresh);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].p.x, b[i].p.x);
    EXPECT_EQ(a[i].p.y, b[i].p.y);
  }
}

}  // namespace
