// The FlatTrackMap overlay: the line, the flag and the markers laid out along the lap.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/flattrackmap.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
namespace op = qv::draw2d::op;

TEST(FlatTrackMapPaint, LineFlagAndMarkersInA400By120Window) {
  qvtest::Scene s;
  s.car(1, 0.0f);
  s.car(2, 0.999f);
  s.car(3, -0.2f);
  s.car(4, 1.5f).is_player = 1;
  qvtest::PainterHarness p(OverlayKind::FlatTrackMap, 400, 120);
  p.frame(s.snap);

  // left 16 + 20, right 400 - 16 - 20 - 28, y the middle of 62 .. 104.
  const auto lines = p.canvas.all<op::Line>();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].a, (draw2d::PointF{36, 83}));
  EXPECT_EQ(lines[0].b, (draw2d::PointF{336, 83}));
  EXPECT_EQ(lines[0].color, paint::with_alpha(paint::COLOR_BACKGROUND, 0.92f));
  EXPECT_FLOAT_EQ(lines[0].width, 40.0f);
  EXPECT_EQ(lines[1].color, paint::with_alpha(paint::COLOR_TEXT, 0.92f));
  EXPECT_FLOAT_EQ(lines[1].width, 20.0f);
  EXPECT_EQ(lines[1].cap, draw2d::LineCap::Flat);

  // The flag from 336 to 384, 40 high: cells 12 × 20, the top-left one dark.
  const auto cells = p.canvas.all<op::FillRoundedRect>();
  ASSERT_EQ(cells.size(), 8u);
  EXPECT_EQ(cells[0].rect, (draw2d::RectF{336, 63, 348, 83}));
  EXPECT_EQ(cells[7].rect, (draw2d::RectF{372, 83, 384, 103}));
  EXPECT_EQ(cells[0].color, draw2d::rgb_hex(0x1A1A1A, 0.95f));
  EXPECT_FLOAT_EQ(cells[0].rx, 0.0f);

  // Markers in drawing order: -0.2 and 0 on the left end, 0.999 near the right, 1.5 on it.
  const auto circles = p.canvas.all<op::FillEllipse>();
  ASSERT_EQ(circles.size(), 4u);
  EXPECT_EQ(circles[0].center, (draw2d::PointF{36, 83}));
  EXPECT_EQ(circles[1].center, (draw2d::PointF{36, 83}));
  EXPECT_NEAR(circles[2].center.x, 335.7f, 1e-3);
  EXPECT_EQ(circles[3].center, (draw2d::PointF{336, 83}));
  EXPECT_EQ(p.texts(), (std::vector<std::string>{"3", "1", "2", "4"}));
}

TEST(FlatTrackMapPaint, OptionsAndTheBandWithoutTitle) {
  qvtest::Scene s;
  qvtest::PainterHarness p(OverlayKind::FlatTrackMap, 400, 120);
  p.frame(s.snap, R"({"invertTrackColors": true, "trackOutlineWidth": 10})");
  // No cars: only the line and the flag, kept as one layer.
  ASSERT_EQ(p.canvas.ops().size(), 1u);
  ASSERT_EQ(p.canvas.all<op::Layer>().size(), 1u);
  EXPECT_EQ(p.canvas.all<op::Layer>()[0].layer->calls().ops().size(), 10u);
  const auto lines = p.canvas.all<op::Line>();
  EXPECT_EQ(lines[0].color, paint::with_alpha(paint::COLOR_TEXT, 0.92f));
  EXPECT_EQ(lines[1].color, paint::with_alpha(paint::COLOR_BACKGROUND, 0.92f));
  // The flag stays 16 high under a thin outline.
  const auto cells = p.canvas.all<op::FillRoundedRect>();
  EXPECT_FLOAT_EQ(cells[4].rect.bottom - cells[0].rect.top, 16.0f);

  p.slot.show_header = 0;  // the band runs from 32 to h - 16
  p.frame(s.snap);
  EXPECT_FLOAT_EQ(p.canvas.all<op::Line>()[0].a.y, (32.0f + 104.0f) / 2.0f);

  // Too narrow for the margins: a line 1 px long from left, the flag after it.
  qvtest::PainterHarness narrow(OverlayKind::FlatTrackMap, 60, 120);
  narrow.frame(s.snap);
  const auto l = narrow.canvas.all<op::Line>()[0];
  EXPECT_FLOAT_EQ(l.b.x - l.a.x, 1.0f);
  EXPECT_EQ(narrow.canvas.all<op::FillRoundedRect>().size(), 8u);
}

TEST(FlatTrackMapPaint, ScaleAndCircleSizesMoveTheEnds) {
  const trackmap::TrackMapOptions o =
      trackmap::read_options(*parse_overlay_options(R"({"playerCircleSize": 80})"));
  const flattrackmap::FlatLayout l = flattrackmap::flat_layout(o, 2.0f, 1000, 300, 76);
  EXPECT_FLOAT_EQ(l.left, 16 + 80);
  EXPECT_FLOAT_EQ(l.right, 1000 - 16 - 80 - 56);
  EXPECT_FLOAT_EQ(l.flag_end, 984);
  EXPECT_FLOAT_EQ(l.flag_height, 80);
  EXPECT_FLOAT_EQ(l.y, (92.0f + 284.0f) / 2.0f);
  // At a small scale the flag keeps 14 px of room.
  EXPECT_FLOAT_EQ(flattrackmap::flat_layout(o, 0.5f, 400, 120, 16).right, 400 - 16 - 20 - 14);
}

}  // namespace
