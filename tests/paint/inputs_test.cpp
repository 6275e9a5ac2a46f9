// The InputTelemetry overlay: the sample ring and its traces, the ghost resampled from the
// ideal inputs, the option rules, what the painter draws on a recording canvas, and the
// steering wheel in its styles, with and without SVG support.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/inputs.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
using qv::inputs::InputsHistory;
namespace op = qv::draw2d::op;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kPi = 3.14159265f;

// ---- Rules ----------------------------------------------------------------------------------

TEST(InputsRules, SteerPositionPedalOrderAndSpeedText) {
  const std::pair<float, float> steer[] = {
      {3 * kPi, 1.0f}, {-6 * kPi, 0.0f}, {kNaN, 0.5f}, {0.0f, 0.5f},
      {1.5f * kPi, 0.75f}, {std::numeric_limits<float>::infinity(), 0.5f}};
  for (const auto& [angle, want] : steer) EXPECT_NEAR(inputs::steer_position(angle), want, 1e-6f) << angle;

  struct Order {
    const char* text;
    std::array<int, 3> want;  // 0 throttle, 1 brake, 2 clutch, left to right
  };
  const Order orders[] = {{"cbt", {2, 1, 0}}, {"tbc", {0, 1, 2}}, {"btc", {1, 0, 2}},
                          {"tbb", {2, 1, 0}}, {"TBC", {2, 1, 0}}, {"tb", {2, 1, 0}},
                          {"tbcx", {2, 1, 0}}, {"", {2, 1, 0}},   {"tb ", {2, 1, 0}}};
  for (const Order& o : orders) EXPECT_EQ(inputs::pedal_order(o.text), o.want) << o.text;

  struct Speed {
    float kmh;
    bool mph;
    const char* want;
  };
  const Speed speeds[] = {{100.4f, true, "62 mph"},  {-3.0f, false, "0 km/h"},
                          {kNaN, false, "N/A"},      {212.5f, false, "213 km/h"},
                          {1e12f, false, "2147483647 km/h"}};
  for (const Speed& s : speeds) EXPECT_EQ(inputs::speed_text(s.kmh, s.mph), s.want) << s.kmh;
}

TEST(InputsRules, RingKeepsTheNewestSamplesOldestFirst) {
  struct Case {
    std::size_t capacity;
    int pushes;
    std::vector<float> oldest_first;  // the throttle values held
  };
  const Case cases[] = {
      {3, 0, {}},
      {3, 2, {1, 2}},
      {3, 3, {1, 2, 3}},
      {3, 5, {3, 4, 5}},
      {4, 9, {6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.capacity << " " << c.pushes);
    InputsHistory h(c.capacity);
    for (int i = 1; i <= c.pushes; ++i) h.push(static_cast<float>(i), 0, 0, 0.5f, kNaN);
    ASSERT_EQ(h.count, c.oldest_first.size());
    for (std::size_t k = 0; k < h.count; ++k) EXPECT_EQ(h.throttle[h.slot(k)], c.oldest_first[k]);
  }
}

TEST(InputsRules, TracePathSpansThePanelOldestLeftNewestRight) {
  const draw2d::RectF rect{16, 50, 116, 150};
  draw2d::Path path;
  InputsHistory h(400);
  h.push(0.5f, 0, 0, 0, kNaN);
  inputs::trace_path(h, h.throttle, rect, path);
  EXPECT_TRUE(path.empty());  // one sample: no trace

  for (int i = 1; i < 450; ++i) h.push(static_cast<float>(i % 2), 0, 0, 0, kNaN);
  inputs::trace_path(h, h.throttle, rect, path);
  const auto& e = path.elements();
  ASSERT_EQ(e.size(), 400u);  // one path of 400 points, not 399 lines
  EXPECT_EQ(e.front().verb, draw2d::Path::Verb::Move);
  EXPECT_FLOAT_EQ(e.front().p.x, 16);
  EXPECT_FLOAT_EQ(e.back().p.x, 116);
  // The newest sample (449, odd: 1) at the top right; the one 399 frames older (50: 0) at the
  // bottom left.
  EXPECT_FLOAT_EQ(e.back().p.y, 50);
  EXPECT_FLOAT_EQ(e.front().p.y, 150);
  // Values are clamped into the panel.
  InputsHistory wild(3);
  for (float v : {-2.0f, 5.0f, kNaN}) wild.push(v, 0, 0, 0, kNaN);
  inputs::trace_path(wild, wild.throttle, rect, path);
  for (const auto& el : path.elements()) EXPECT_TRUE(el.p.y >= 50 && el.p.y <= 150) << el.p.y;
}

TEST(InputsRules, GhostFollowsTheLapPositionsAndFillsTheGaps) {
  idealinputs::IdealInputs doc;
  doc.throttle = {0.0f, 0.5f, 1.0f};
  doc.brake = {1.0f, 0.5f, 0.0f};
  doc.steer = {0.0f, 0.0f, 3 * kPi};
  struct Case {
    const char* name;
    std::vector<float> laps;
    bool any;
    std::vector<float> throttle;  // oldest first
  };
  const Case cases[] = {
      {"every sample known", {0.0f, 0.25f, 0.5f, 1.0f}, true, {0.0f, 0.25f, 0.5f, 0.0f}},
      {"first samples disconnected take the first known", {kNaN, kNaN, 0.5f, 0.75f}, true,
       {0.5f, 0.5f, 0.5f, 0.75f}},
      {"a gap carries the last known", {0.25f, kNaN, kNaN, 0.75f}, true,
       {0.25f, 0.25f, 0.25f, 0.75f}},
      {"nothing known: no ghost", {kNaN, kNaN}, false, {}},
      {"the ring wrapped: only the held samples count", {0.25f, 0.5f, kNaN, 0.75f, kNaN}, true,
       {0.25f, 0.5f, 0.5f, 0.75f, 0.75f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputsHistory h(4);
    std::vector<float> laps = c.laps;
    for (float lap : laps) h.push(0, 0, 0, 0.5f, lap);
    inputs::GhostTraces g;
    ASSERT_EQ(inputs::build_ghost(h, doc, g), c.any);
    if (!c.any) continue;
    ASSERT_EQ(g.throttle.size(), 4u);
    const std::size_t skip = c.throttle.size() - h.count;
    for (std::size_t k = 0; k < h.count; ++k) {
      EXPECT_NEAR(g.throttle[h.slot(k)], c.throttle[skip + k], 1e-6f) << k;
      EXPECT_NEAR(g.brake[h.slot(k)], 1.0f - c.throttle[skip + k], 1e-6f) << k;
    }
  }
}

// ---- Drawing --------------------------------------------------------------------------------

omb::RuntimeSnapshot driving() {
  qvtest::Scene scene;
  scene.snap.connected = 1;
  scene.snap.throttle = 0.8f;
  scene.snap.brake = 0.1f;
  scene.snap.clutch = 1.0f;
  scene.snap.gear = 3;
  scene.snap.speed_kmh = 130;
  scene.snap.brake_bias = 56.27f;
  scene.snap.player_lap_dist_pct = 0.3f;
  return scene.snap;
}

TEST(InputsPaint, DefaultsBarsGearBoxAndWheel) {
  qvtest::PainterHarness p(OverlayKind::InputTelemetry);
  p.frame(driving());
  EXPECT_EQ(p.texts(),
            (std::vector<std::string>{"CLU", "BRK", "THR", "3", "130 km/h", "BB 56.3%"}));
  const auto fills = p.canvas.all<op::FillRoundedRect>();
  ASSERT_EQ(fills.size(), 6u);  // background and level of each bar; no trace panel
  EXPECT_FLOAT_EQ(fills[0].rect.left, 16);
  EXPECT_EQ(fills[1].color, paint::COLOR_ACCENT);  // clutch on the left, full
  EXPECT_FLOAT_EQ(fills[3].rect.left, 56);
  EXPECT_EQ(fills[5].color, paint::COLOR_GOOD);  // throttle on the right
  const float H = fills[4].rect.height();
  EXPECT_NEAR(fills[5].rect.height(), 0.8f * H, 1e-3f);
  // The wheel: the harness has no SVG support, so the plain three-spoke wheel.
  EXPECT_EQ(p.canvas.all<op::StrokeEllipse>().size(), 1u);
  EXPECT_EQ(p.canvas.all<op::Line>().size(), 3u);

  qvtest::ScopedOverlayLanguage es(true);
  p.frame(driving(), R"({"pedalOrder": "tbc", "gearUnit": "mph", "showBrakeBias": false})");
  EXPECT_EQ(p.texts(), (std::vector<std::string>{"ACE", "FRE", "EMB", "3", "81 mph"}));
}

TEST(InputsPaint, GearBoxTextsAndWhatTheOptionsHide) {
  struct Case {
    std::int32_t gear;
    float speed;
    const char* options;
    std::vector<std::string> box;  // texts after the three labels
  };
  const Case cases[] = {
      {-1, 10, "{}", {"R", "10 km/h", "BB 56.3%"}},
      {0, 0, "{}", {"N", "0 km/h", "BB 56.3%"}},
      {4, kNaN, "{}", {"4", "N/A", "BB 56.3%"}},
      {4, 50, R"({"showSpeed": false})", {"4", "BB 56.3%"}},
      {4, 50, R"({"showGearBox": false})", {"BB 56.3%"}},
      {4, 50, R"({"showGearBox": "no"})", {"4", "50 km/h", "BB 56.3%"}},  // wrong type: default
  };
  qvtest::PainterHarness p(OverlayKind::InputTelemetry);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    omb::RuntimeSnapshot s = driving();
    s.gear = c.gear;
    s.speed_kmh = c.speed;
    p.frame(s, c.options);
    const auto texts = p.texts();
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 3, texts.end()), c.box);
  }
}

TEST(InputsPaint, WatchingAnotherCarShowsNAOverEmptyBarsAndRecordsZeros) {
  qvtest::PainterHarness p(OverlayKind::InputTelemetry);
  omb::RuntimeSnapshot s = driving();
  s.throttle = s.brake = s.clutch = kNaN;
  for (int i = 0; i < 3; ++i) p.frame(s, R"({"showTrail": true})");
  EXPECT_TRUE(p.drew_text("N/A"));
  // Levels: the three bars are empty; the traces lie on the panel's floor.
  const auto strokes = p.canvas.all<op::StrokePath>();
  ASSERT_EQ(strokes.size(), 3u);  // brake, throttle, steering (clutch off by default)
  const float floor = p.canvas.all<op::FillRoundedRect>()[0].rect.bottom;
  for (std::size_t i = 0; i < 2; ++i) {
    for (const auto& e : strokes[i].path.elements()) EXPECT_FLOAT_EQ(e.p.y, floor);
  }
}

TEST(InputsPaint, TraceOptionsClampAndChangingTheSampleCountClears) {
  struct Case {
    const char* options;
    std::size_t capacity;
    float width;
  };
  const Case cases[] = {
      {R"({"showTrail": true, "traceSamples": 20})", 50, 3},
      {R"({"showTrail": true, "traceSamples": 5000, "traceStroke": 25})", 1000, 10},
      {R"({"showTrail": true, "traceSamples": 400.5, "traceStroke": 0})", 400, 1},
      {R"({"showTrail": true, "traceStroke": -4})", 400, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    qvtest::PainterHarness p(OverlayKind::InputTelemetry);
    for (int i = 0; i < 1200; ++i) p.frame(driving(), c.options);
    const auto strokes = p.canvas.all<op::StrokePath>();
    ASSERT_EQ(strokes.size(), 3u);
    EXPECT_EQ(strokes[0].path.elements().size(), c.capacity);
    EXPECT_FLOAT_EQ(strokes[0].width, c.width);
  }
  // A new sample count starts the traces afresh.
  qvtest::PainterHarness p(OverlayKind::InputTelemetry);
  for (int i = 0; i < 10; ++i) p.frame(driving(), R"({"showTrail": true})");
  p.frame(driving(), R"({"showTrail": true, "traceSamples": 60})");
  EXPECT_TRUE(p.canvas.all<op::StrokePath>().empty());  // one sample held
  p.frame(driving(), R"({"showTrail": true, "traceSamples": 60})");
  EXPECT_EQ(p.canvas.all<op::StrokePath>()[0].path.elements().size(), 2u);
}

TEST(InputsPaint, GhostTracesUnderTheLiveOnesFromTheDocument) {
  idealinputs::IdealInputs doc;
  doc.throttle = {0.2f, 0.2f};
  doc.brake = {0.0f, 0.0f};
  doc.steer = {0.0f, 0.0f};
  qvtest::PainterHarness p(OverlayKind::InputTelemetry);
  p.ideal_inputs = &doc;
  for (int i = 0; i < 3; ++i) p.frame(driving(), R"({"showTrail": true, "showIdeal": true})");
  const auto strokes = p.canvas.all<op::StrokePath>();
  ASSERT_EQ(strokes.size(), 6u);
  const std::vector<draw2d::Color> want = {
      paint::with_alpha(paint::COLOR_BAD, 0.35f), paint::with_alpha(paint::COLOR_GOOD, 0.35f),
      paint::with_alpha(paint::COLOR_ORANGE, 0.35f), paint::COLOR_BAD, paint::COLOR_GOOD,
      paint::COLOR_ORANGE};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(strokes[i].color, want[i]) << i;
  // Without the document, or with the option off, no ghost.
  p.ideal_inputs = nullptr;
  p.frame(driving(), R"({"showTrail": true, "showIdeal": true})");
  EXPECT_EQ(p.canvas.all<op::StrokePath>().size(), 3u);
}

TEST(InputsPaint, PedalsAndGearBoxLinesOnlyWhereTheWindowHoldsThem) {
  // What the window's width cannot hold gives way in order (the trace panel narrows, the wheel
  // shrinks, the bars narrow down to their labels, the labels go, the trace panel goes, the gear
  // box's lines go from the bottom up), so the three pedals and the gear box keep their room
  // before their labels; a line of the gear box is left out when its box would end past the
  // window's bottom and it cannot rise clear of the line above. Nothing is drawn past the right
  // margin.
  struct Case {
    const char* options;
    float scale, width, height;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"{}", 1, 280, 170, {"CLU", "BRK", "THR", "3", "130 km/h", "BB 56.3%"}},
      {"{}", 1, 280, 120, {"CLU", "BRK", "THR", "3", "130 km/h"}},  // no room under the speed
      // The wheel and the bars give room to the gear box; the brake bias would end below.
      {"{}", 1.5f, 280, 170, {"CLU", "BRK", "THR", "3", "130 km/h"}},
      {"{}", 1.5f, 420, 255, {"CLU", "BRK", "THR", "3", "130 km/h", "BB 56.3%"}},
      // Under the title strip no line of the gear box fits; the bars narrow to their labels.
      {"{}", 2.5f, 280, 170, {"CLU", "BRK", "THR"}},
      // The trace panel narrows to 60 px and the wheel shrinks to leave the gear box its room.
      {R"({"showTrail": true})", 1, 280, 170, {"CLU", "BRK", "THR", "3", "130 km/h", "BB 56.3%"}},
      {R"({"showTrail": true, "showWheel": false})", 1, 280, 170,
       {"CLU", "BRK", "THR", "3", "130 km/h", "BB 56.3%"}},
      {R"({"showTrail": true, "showWheel": false})", 1, 400, 170,
       {"CLU", "BRK", "THR", "3", "130 km/h", "BB 56.3%"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.options << " at " << c.scale << " in " << c.width << "x"
                                      << c.height);
    qvtest::PainterHarness p(OverlayKind::InputTelemetry, c.width, c.height);
    p.slot.font_scale = c.scale;
    p.frame(driving(), c.options);
    EXPECT_EQ(p.texts(), c.texts);
    for (const auto& fill : p.canvas.all<op::FillRoundedRect>()) EXPECT_LE(fill.rect.right, c.width - 16);
  }
}

TEST(InputsPaint, SmallWindowKeepsBarsTenPixelsHigh) {
  qvtest::PainterHarness p(OverlayKind::InputTelemetry, 280, 80);
  p.frame(driving());
  EXPECT_FLOAT_EQ(p.canvas.all<op::FillRoundedRect>()[0].rect.height(), 10);
}

// ---- The wheel ------------------------------------------------------------------------------

// The three-spoke wheel's top marker: the filled circle farthest from the centre.
draw2d::PointF marker_of(const draw2d::RecordingCanvas& c, draw2d::PointF centre) {
  draw2d::PointF best = centre;
  for (const auto& e : c.all<op::FillEllipse>()) {
    if (std::hypot(e.center.x - centre.x, e.center.y - centre.y) >
        std::hypot(best.x - centre.x, best.y - centre.y)) {
      best = e.center;
    }
  }
  return best;
}

TEST(InputsWheel, TurnsCounterClockwiseWithTheAngle) {
  struct Case {
    float angle;
    float dx, dy;  // the top marker's direction from the centre
  };
  const Case cases[] = {{0, 0, -1}, {kPi / 2, -1, 0}, {-kPi / 2, 1, 0}, {kPi, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.angle);
    draw2d::RecordingCanvas canvas;
    inputs::draw_three_spoke_wheel(canvas, 100, 100, 40, c.angle);
    const draw2d::PointF m = marker_of(canvas, {100, 100});
    EXPECT_NEAR((m.x - 100) / 40, c.dx, 1e-5f);
    EXPECT_NEAR((m.y - 100) / 40, c.dy, 1e-5f);
    // The first spoke points the same way.
    const auto spoke = canvas.all<op::Line>()[0];
    EXPECT_NEAR((spoke.b.x - 100) / (0.92f * 40), c.dx, 1e-5f);
  }
}

TEST(InputsWheel, DrawnStylesShapesAndWidths) {
  struct Case {
    const char* style;
    float r;
    std::size_t arcs;   // stroked paths of 25 points
    std::size_t lines;  // spokes and flat sides
    float outline;      // the rim circle's width, 0 without one
  };
  const Case cases[] = {
      {"lmp", 30, 2, 4, 0},     {"ushape", 30, 1, 3, 0}, {"formula", 30, 2, 5, 0},
      {"ring", 14, 0, 0, 2.52f}, {"ring", 52, 0, 0, 9.36f}, {"nascar", 14, 0, 0, 4},
      {"nascar", 40, 0, 0, 8.8f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.style << " " << c.r);
    draw2d::RecordingCanvas canvas;
    inputs::WheelPicture pic;
    inputs::draw_wheel(canvas, 100, 100, c.r, 0, inputs::wheel_style(c.style), pic);
    const auto paths = canvas.all<op::StrokePath>();
    EXPECT_EQ(paths.size(), c.arcs);
    for (const auto& a : paths) EXPECT_EQ(a.path.elements().size(), 25u);
    EXPECT_EQ(canvas.all<op::Line>().size(), c.lines);
    const auto circles = canvas.all<op::StrokeEllipse>();
    if (c.outline > 0) {
      ASSERT_EQ(circles.size(), 1u);
      EXPECT_NEAR(circles[0].width, c.outline, 1e-4f);
    } else {
      EXPECT_TRUE(circles.empty());
    }
  }
  // lmp and ushape leave the top open: no arc point right above the centre.
  for (const char* style : {"lmp", "ushape"}) {
    draw2d::RecordingCanvas canvas;
    inputs::WheelPicture pic;
    inputs::draw_wheel(canvas, 100, 100, 30, 0, inputs::wheel_style(style), pic);
    for (const auto& a : canvas.all<op::StrokePath>()) {
      for (const auto& e : a.path.elements()) {
        EXPECT_FALSE(std::fabs(e.p.x - 100) < 10 && e.p.y < 100) << style;
      }
    }
  }
}

TEST(InputsWheel, PictureMadeOncePerSizeAndPlainWheelWithoutSvg) {
  const std::string doc = inputs::wheel_document(84);
  EXPECT_NE(doc.find("width=\"84\" height=\"84\""), std::string::npos);
  EXPECT_NE(doc.find("fill=\"#ECECF1\""), std::string::npos);
  EXPECT_NE(doc.find("viewBox=\"0 0 909 909\""), std::string::npos);
  EXPECT_EQ(doc.find("currentColor"), std::string::npos);
  EXPECT_EQ(doc.find("<?xml"), std::string::npos);
  EXPECT_NE(inputs::wheel_document(83.16f).find("width=\"83.16\""), std::string::npos);

  draw2d::RecordingCanvas canvas;  // with SVG support
  inputs::WheelPicture pic;
  const auto made = [] { return draw2d::draw_stats().svg_documents_made; };
  const auto before = made();
  for (float angle : {0.0f, 0.3f, -1.0f}) {
    canvas.reset();
    inputs::draw_wheel(canvas, 100, 100, 42, angle, inputs::WheelStyle::Default, pic);
    ASSERT_EQ(canvas.all<op::Svg>().size(), 1u);
    // Turned about the centre: the box's centre (42, 42) lands on (100, 100).
    const draw2d::Matrix m = canvas.all<op::SetTransform>()[0].matrix;
    const draw2d::PointF c = m.apply({42, 42});
    EXPECT_NEAR(c.x, 100, 1e-3f);
    EXPECT_NEAR(c.y, 100, 1e-3f);
    EXPECT_NEAR(m.m12, -std::sin(angle), 1e-6f);
    EXPECT_EQ(canvas.transform(), draw2d::Matrix::identity());  // put back
  }
  EXPECT_EQ(made() - before, 1u);  // one document for the three frames
  inputs::draw_wheel(canvas, 100, 100, 30, 0, inputs::WheelStyle::Default, pic);
  EXPECT_EQ(made() - before, 2u);  // a new size, a new document

  draw2d::RecordingCanvas plain;
  plain.set_svg_available(false);
  inputs::draw_wheel(plain, 100, 100, 30, 0, inputs::WheelStyle::Default, pic);
  EXPECT_TRUE(plain.all<op::Svg>().empty());
  EXPECT_EQ(plain.all<op::StrokeEllipse>().size(), 1u);  // the plain rim
  EXPECT_EQ(plain.all<op::Line>().size(), 3u);
  EXPECT_EQ(plain.all<op::FillEllipse>().size(), 2u);  // hub and top marker
}

}  // namespace
