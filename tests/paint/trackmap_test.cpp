// The TrackMap overlay: the message without a usable geometry, the fit into the window, the
// outline kept per document and fit, the flag turned across the track, corner labels on the
// outer side and the markers on the outline. Both maps: the still part kept as a layer, made
// again only when what it shows changes, and its kept pixels holding all of it.

#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qv_overlays/src/draw/canvas_cairo.h"
#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/trackmap.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
namespace op = qv::draw2d::op;
using trackmap_geo::Point;
using trackmap_geo::TrackGeometry;

constexpr std::int32_t kTrack = 7;

// A square outline `size` units wide, starting at the top-left corner and running along the
// top edge first (to the right, then down the right side: clockwise in the window), points
// every `size` / 4, with a lap of 4 × size metres.
TrackGeometry square(float size = 100, float shift = 0) {
  TrackGeometry g;
  const float q = size / 4;
  for (int side = 0; side < 4; ++side) {
    for (int i = 0; i < 4; ++i) {
      const float a = q * static_cast<float>(i);
      const Point p = side == 0   ? Point{a, 0}
                      : side == 1 ? Point{size, a}
                      : side == 2 ? Point{size - a, size}
                                  : Point{0, size - a};
      g.points.push_back({p.x + shift, p.y + shift});
      g.distances_m.push_back(static_cast<float>(side) * size + a);
    }
  }
  g.track_id = kTrack;
  g.length_m = 4 * size;
  return g;
}

omb::RuntimeSnapshot scene_with(std::initializer_list<float> fractions) {
  qvtest::Scene s;
  s.snap.track_id = kTrack;
  int idx = 0;
  for (float f : fractions) s.car(idx++, f);
  return s.snap;
}

TEST(TrackMapPaint, WithoutAUsableGeometryOnlyTheMessage) {
  TrackGeometry g = square();
  qvtest::PainterHarness p(OverlayKind::TrackMap);
  struct Case {
    const TrackGeometry* geometry;
    std::int32_t track_id;
  };
  const Case cases[] = {{nullptr, kTrack}, {&g, 0}, {&g, -1}, {&g, kTrack + 1}};
  for (const Case& c : cases) {
    omb::RuntimeSnapshot s = scene_with({0.1f, 0.5f});
    s.track_id = c.track_id;
    p.geometry = c.geometry;
    p.frame(s);
    ASSERT_EQ(p.canvas.ops().size(), 1u) << c.track_id;
    const auto t = p.text_ops()[0];
    EXPECT_EQ(t.text, "Track map not available");
    EXPECT_EQ(t.color, paint::COLOR_TEXT_DIM);
    EXPECT_EQ(t.rect, (draw2d::RectF{16, 46, p.width - 16, p.height - 16}));
  }
  qvtest::ScopedOverlayLanguage es(true);
  p.geometry = nullptr;
  p.frame(scene_with({}));
  EXPECT_EQ(p.texts(), std::vector<std::string>{"Mapa de circuito no disponible"});
}

TEST(TrackMapFit, CentredOnTheShortSide) {
  const trackmap::TrackMapOptions o = trackmap::read_options(OverlayOptions{});
  // A square track of 100 units in 300 × 200 at scale 1 with the title strip: pad 20,
  // inner area (36, 66) .. (264, 164), k 0.98, centred across.
  trackmap::MapFit fit = trackmap::fit_map({0, 0, 100, 100}, o, 1.0f, 300, 200, 46);
  EXPECT_FLOAT_EQ(fit.k, 0.98f);
  EXPECT_FLOAT_EQ(fit.origin_x, 101.0f);
  EXPECT_FLOAT_EQ(fit.origin_y, 66.0f);
  EXPECT_EQ(fit.map({100, 100}), (draw2d::PointF{199, 164}));

  // A straight line: no height, so x sets the fit, and the line sits in the middle.
  fit = trackmap::fit_map({-50, 5, 50, 5}, o, 1.0f, 300, 200, 46);
  EXPECT_FLOAT_EQ(fit.k, 2.28f);
  EXPECT_NEAR(fit.map({0, 5}).y, 115.0f, 0.01f);

  // Half the outline is the wider room: outline 80 at scale 1 pads 40.
  const trackmap::TrackMapOptions wide =
      trackmap::read_options(*parse_overlay_options(R"({"trackOutlineWidth": 80})"));
  fit = trackmap::fit_map({0, 0, 100, 100}, wide, 1.0f, 300, 200, 46);
  EXPECT_FLOAT_EQ(fit.origin_y, 86.0f);
  EXPECT_FLOAT_EQ(fit.k, 0.58f);

  // Bounding box over the points, passing NaN over.
  const Point pts[] = {{3, -2}, {NAN, 9}, {-1, 4}, {5, NAN}};
  const trackmap::Bounds b = trackmap::bounds_of(pts);
  EXPECT_EQ((std::vector<float>{b.min_x, b.min_y, b.max_x, b.max_y}),
            (std::vector<float>{-1, -2, 5, 9}));
}

std::vector<draw2d::Path> strokes(const qvtest::PainterHarness& p) {
  std::vector<draw2d::Path> out;
  for (const auto& s : p.canvas.all<op::StrokePath>()) out.push_back(s.path);
  return out;
}

TEST(TrackMapPaint, OutlineKeptPerDocumentAndFit) {
  auto g = std::make_shared<TrackGeometry>(square());
  qvtest::PainterHarness p(OverlayKind::TrackMap, 300, 200);
  p.geometry = g.get();
  const auto& st = p.state.record<trackmap::TrackMapState>();
  p.frame(scene_with({}));
  ASSERT_EQ(strokes(p).size(), 2u);
  const draw2d::Path first = strokes(p)[0];
  EXPECT_EQ(first.elements().size(), 16u + 1u);
  EXPECT_EQ(first.elements()[0].p, (draw2d::PointF{101, 66}));
  EXPECT_EQ(p.canvas.all<op::StrokePath>()[0].width, 40.0f);
  EXPECT_EQ(p.canvas.all<op::StrokePath>()[1].width, 20.0f);
  p.frame(scene_with({0.5f}));
  p.frame(scene_with({0.6f}));
  EXPECT_EQ(st.layer_builds, 1u);

  // A resize maps it once more, then it is kept again.
  p.width = 400;
  p.frame(scene_with({}));
  p.frame(scene_with({}));
  EXPECT_EQ(st.layer_builds, 2u);
  EXPECT_NE(strokes(p)[0], first);

  // A corrected document for the same track, the same number of points and the same fit
  // (the same box, one point moved inside it) replaces the outline.
  p.width = 300;
  p.frame(scene_with({}));
  EXPECT_EQ(strokes(p)[0], first);
  auto corrected = std::make_shared<TrackGeometry>(square());
  corrected->points[2] = {50, 10};
  g.reset();  // the old document is gone: its address may come back for the new one
  p.geometry = corrected.get();
  p.frame(scene_with({}));
  EXPECT_EQ(st.layer_builds, 4u);
  EXPECT_NEAR(strokes(p)[0].elements()[2].p.x, 150.0f, 1e-3);
  EXPECT_NEAR(strokes(p)[0].elements()[2].p.y, 75.8f, 1e-3);

  // A new document whose box differs moves the fit along with it.
  auto moved = std::make_shared<TrackGeometry>(square(100, 500));
  p.geometry = moved.get();
  p.frame(scene_with({}));
  EXPECT_EQ(strokes(p)[0].elements()[0].p, (draw2d::PointF{101, 66}));
}

TEST(TrackMapPaint, FlagAcrossTheTrackAtTheLine) {
  TrackGeometry g = square();
  qvtest::PainterHarness p(OverlayKind::TrackMap, 300, 200);
  p.geometry = &g;
  p.frame(scene_with({}));
  // The line is the top-left corner; the track runs to the right through it... and comes up
  // the left side into it: the direction is the mean of the two, up and to the right.
  const auto turns = p.canvas.all<op::SetTransform>();
  ASSERT_EQ(turns.size(), 2u);
  const draw2d::Matrix m = turns[0].matrix;
  const float h = std::sqrt(0.5f);
  EXPECT_NEAR(m.m11, h, 1e-5);   // -d.y
  EXPECT_NEAR(m.m12, h, 1e-5);   //  d.x
  EXPECT_NEAR(m.m21, -h, 1e-5);  // -d.x
  EXPECT_NEAR(m.m22, h, 1e-5);   // -d.y
  const draw2d::PointF line{101, 66};
  const draw2d::PointF at = m.apply(line);
  EXPECT_NEAR(at.x, line.x, 1e-3);
  EXPECT_NEAR(at.y, line.y, 1e-3);
  EXPECT_EQ(turns[1].matrix, draw2d::Matrix::identity());
  const auto cells = p.canvas.all<op::FillRoundedRect>();
  ASSERT_EQ(cells.size(), 8u);
  // 40 across (the outline), 10 along: centred on the line point before the turn.
  EXPECT_EQ(cells[0].rect, (draw2d::RectF{81, 61, 91, 66}));
  EXPECT_EQ(cells[7].rect, (draw2d::RectF{111, 66, 121, 71}));

  p.frame(scene_with({}), R"({"trackOutlineWidth": 10})");
  const auto thin = p.canvas.all<op::FillRoundedRect>();
  EXPECT_FLOAT_EQ(thin[3].rect.right - thin[0].rect.left, 16.0f);

  p.frame(scene_with({}), R"({"showStartFinish": false})");
  EXPECT_TRUE(p.canvas.all<op::FillRoundedRect>().empty());
  EXPECT_TRUE(p.canvas.all<op::SetTransform>().empty());
}

TEST(TrackMapPaint, CornerLabelsOutsideTheOutline) {
  TrackGeometry g = square();
  // Apexes half-way down the right side and half-way up the left side.
  g.corners = {{120, 150, 180, 5, -1}, {320, 350, 380, 9, -1}};
  qvtest::PainterHarness p(OverlayKind::TrackMap, 300, 200);
  p.geometry = &g;
  p.frame(scene_with({}));
  EXPECT_TRUE(p.texts().empty());  // off by default
  p.frame(scene_with({}), R"({"showCornerLabels": true})");
  const auto t = p.text_ops();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].text, "T5");
  EXPECT_EQ(t[1].text, "T9");
  // With labels the fit leaves room for them: 10 + 20 from the outline's middle plus half a
  // box's height (0.6 × 15.4), so the map shrinks to keep the outer labels in the window.
  const trackmap::TrackMapOptions o =
      trackmap::read_options(*parse_overlay_options(R"({"showCornerLabels": true})"));
  const trackmap::MapFit fit = trackmap::fit_map({0, 0, 100, 100}, o, 1.0f, 300, 200, 46, true);
  EXPECT_NEAR(fit.origin_y, 46 + 30 + 9.24f, 1e-3);
  const draw2d::PointF right_apex = fit.map({100, 50}), left_apex = fit.map({0, 50});
  EXPECT_NEAR((t[0].rect.left + t[0].rect.right) / 2, right_apex.x + 30, 1e-3);
  EXPECT_NEAR((t[1].rect.left + t[1].rect.right) / 2, left_apex.x - 30, 1e-3);
  EXPECT_NEAR((t[0].rect.top + t[0].rect.bottom) / 2, right_apex.y, 1e-3);
  EXPECT_LT(right_apex.x + 30 + 9.24f, p.width - 16 + 1e-3f);
  EXPECT_NEAR(t[0].rect.right - t[0].rect.left, 2 * 15.4f, 1e-3);
  EXPECT_NEAR(t[0].rect.bottom - t[0].rect.top, 2 * 0.6f * 15.4f, 1e-3);
  EXPECT_EQ(t[0].color, paint::with_alpha(paint::COLOR_TEXT, 0.85f));
  EXPECT_FLOAT_EQ(t[0].format->key().size, 11.0f);
}

TEST(TrackMapPaint, MarkersOnTheOutlineAndTrackColours) {
  TrackGeometry g = square();
  qvtest::PainterHarness p(OverlayKind::TrackMap, 300, 200);
  p.geometry = &g;
  p.frame(scene_with({0.0f, 1.0f, 0.375f, NAN}), R"({"invertTrackColors": true})");
  const auto circles = p.canvas.all<op::FillEllipse>();
  ASSERT_EQ(circles.size(), 4u);
  // 0 and 1 on the line; 0.375 half-way down the right side; NaN not placed anywhere (the
  // canvas draws nothing at a NaN point).
  EXPECT_EQ(circles[0].center, (draw2d::PointF{101, 66}));
  EXPECT_EQ(circles[1].center, (draw2d::PointF{199, 115}));
  EXPECT_EQ(circles[2].center, (draw2d::PointF{101, 66}));
  EXPECT_TRUE(std::isnan(circles[3].center.x));
  const auto s = p.canvas.all<op::StrokePath>();
  EXPECT_EQ(s[0].color, paint::with_alpha(paint::COLOR_TEXT, 0.92f));
  EXPECT_EQ(s[1].color, paint::with_alpha(paint::COLOR_BACKGROUND, 0.92f));
}

// A square track with three corners (top side, right side, left side): their labels go
// outside the outline, towards the window's edges.
TrackGeometry cornered_square() {
  TrackGeometry g = square();
  g.corners = {{40, 50, 60, 1, -1}, {120, 150, 180, 2, -1}, {320, 350, 380, 3, -1}};
  return g;
}

draw2d::LayerRef drawn_layer(const qvtest::PainterHarness& p) {
  const auto layers = p.canvas.all<op::Layer>();
  return layers.size() == 1 ? layers[0].layer : nullptr;
}

TEST(TrackMapLayer, MadeAgainOnlyWhenWhatItShowsChanges) {
  const TrackGeometry g = cornered_square();
  constexpr const char* kBase = R"({"showCornerLabels": true})";
  struct Case {
    OverlayKind kind;
    const char* options;  // after the first frames
    float width = 0;      // 0: unchanged
    float font_scale = 0;
    bool remade = true;
    const char* before = kBase;  // the first frames'
  };
  const Case cases[] = {
      {OverlayKind::TrackMap, R"({"showCornerLabels": true, "showCarNumbers": false,
                                  "displayMode": "position", "useHighlightColor": true})",
       0, 0, false},
      {OverlayKind::TrackMap, R"({"showCornerLabels": true, "trackOutlineWidth": 60})"},
      {OverlayKind::TrackMap, R"({"showCornerLabels": true, "trackLineWidth": 10})"},
      {OverlayKind::TrackMap, R"({"showCornerLabels": true, "invertTrackColors": true})"},
      {OverlayKind::TrackMap, R"({"showCornerLabels": true, "showStartFinish": false})"},
      {OverlayKind::TrackMap, R"({"showCornerLabels": true, "trackmapFontSize": 150})"},
      // Labels this small keep their box, so the fit stays: the text alone changes.
      {OverlayKind::TrackMap, R"({"showCornerLabels": true, "trackmapFontSize": 60})", 0, 0, true,
       R"({"showCornerLabels": true, "trackmapFontSize": 50})"},
      {OverlayKind::TrackMap, R"({"showCornerLabels": true, "driverCircleSize": 90})"},
      {OverlayKind::TrackMap, "{}"},
      {OverlayKind::TrackMap, kBase, 500},
      {OverlayKind::TrackMap, kBase, 0, 1.5f},
      {OverlayKind::FlatTrackMap, R"({"showCarNumbers": false, "trackmapFontSize": 150})", 0, 0,
       false},
      {OverlayKind::FlatTrackMap, R"({"trackOutlineWidth": 60})"},
      {OverlayKind::FlatTrackMap, R"({"invertTrackColors": true})"},
      {OverlayKind::FlatTrackMap, R"({"driverCircleSize": 90})"},
      {OverlayKind::FlatTrackMap, kBase, 500},
      {OverlayKind::FlatTrackMap, kBase, 0, 1.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << overlay_kind_name(c.kind) << " " << c.options << " w "
                                      << c.width << " scale " << c.font_scale);
    qvtest::PainterHarness p(c.kind, 300, 200);
    p.geometry = &g;
    p.frame(scene_with({0.1f, 0.4f}), c.before);
    const draw2d::LayerRef first = drawn_layer(p);
    ASSERT_NE(first, nullptr);
    // Cars moving keep it; a frame the same as the one before records the same calls, so the
    // overlay thread leaves it unpresented.
    p.frame(scene_with({0.2f, 0.5f}), c.before);
    const std::vector<draw2d::DrawOp> moved = p.canvas.ops();
    p.frame(scene_with({0.2f, 0.5f}), c.before);
    EXPECT_EQ(drawn_layer(p), first);
    EXPECT_EQ(p.canvas.ops(), moved);

    if (c.width > 0) p.width = c.width;
    if (c.font_scale > 0) p.slot.font_scale = c.font_scale;
    p.frame(scene_with({0.2f, 0.5f}), c.options);
    const draw2d::LayerRef after = drawn_layer(p);
    EXPECT_EQ(after != first, c.remade);
    p.frame(scene_with({0.3f, 0.6f}), c.options);
    EXPECT_EQ(drawn_layer(p), after);
  }
}

// The kept pixels cover everything the layer's calls draw (thick outline, corner labels in a
// large font near the window's edges, the flag, a large scale): copying them shows what
// drawing the calls one by one shows.
TEST(TrackMapLayer, KeptPixelsHoldEveryCall) {
  const TrackGeometry g = cornered_square();
  struct Case {
    OverlayKind kind;
    const char* options;
    float width, height, font_scale;
  };
  const Case cases[] = {
      {OverlayKind::TrackMap,
       R"({"showCornerLabels": true, "trackmapFontSize": 200, "trackOutlineWidth": 80})", 300,
       200, 1.0f},
      {OverlayKind::TrackMap, R"({"showCornerLabels": true, "trackOutlineWidth": 10})", 750, 500,
       2.5f},
      {OverlayKind::TrackMap, R"({"invertTrackColors": true})", 120, 90, 1.0f},
      {OverlayKind::FlatTrackMap, R"({"trackOutlineWidth": 80})", 400, 120, 1.0f},
      {OverlayKind::FlatTrackMap, "{}", 2000, 375, 2.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << overlay_kind_name(c.kind) << " " << c.options << " "
                                      << c.width << "x" << c.height);
    qvtest::PainterHarness p(c.kind, c.width, c.height);
    p.geometry = &g;
    p.slot.font_scale = c.font_scale;
    p.frame(scene_with({}), c.options);
    const draw2d::LayerRef layer = drawn_layer(p);
    ASSERT_NE(layer, nullptr);
    const int w = static_cast<int>(c.width), h = static_cast<int>(c.height);
    draw2d::CairoCanvas direct(w, h), copied(w, h);
    layer->calls().replay(direct);
    copied.draw_layer(layer);
    ASSERT_TRUE(layer->raster().has_value());
    cairo_surface_flush(direct.surface());
    cairo_surface_flush(copied.surface());
    const unsigned char* a = cairo_image_surface_get_data(direct.surface());
    const unsigned char* b = cairo_image_surface_get_data(copied.surface());
    const std::size_t n =
        static_cast<std::size_t>(cairo_image_surface_get_stride(direct.surface())) * h;
    int most = 0;
    std::size_t inked = 0;
    for (std::size_t i = 0; i < n; ++i) {
      most = std::max(most, std::abs(a[i] - b[i]));
      inked += a[i] != 0 ? 1 : 0;
    }
    EXPECT_GT(inked, 0u);
    EXPECT_EQ(most, 0);
  }
}

}  // namespace
