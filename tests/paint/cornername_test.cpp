// The CornerName overlay: its labels, and what it draws for a player before, in and between
// corners of a hand-made geometry, with the options and with missing data.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/cornername.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
namespace op = qv::draw2d::op;
using trackmap_geo::TrackCorner;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(CornerNameRules, Labels) {
  EXPECT_EQ(cornername::turn_label(TrackCorner{0, 0, 0, 4, 1}), "\u2039 T4");
  EXPECT_EQ(cornername::turn_label(TrackCorner{0, 0, 0, 5, -1}), "T5 \u203A");
  const std::pair<float, const char*> distances[] = {
      {119.5f, "120m"}, {119.4f, "119m"}, {kNaN, "0m"}, {-3.0f, "0m"}, {0.0f, "0m"},
      {std::numeric_limits<float>::infinity(), "9223372036854775807m"}};
  for (const auto& [m, want] : distances) EXPECT_EQ(cornername::distance_label(m), want) << m;
  struct Case {
    float position, length, start;
    const char* want;
  };
  const Case cases[] = {
      {980, 5000, 1220, "T6 · 240m"},
      {4850, 5000, 100, "T6 · 250m"},  // across the start/finish line
      {100, 5000, 100, "T6 · 0m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cornername::distance_to_corner_label(c.position, c.length,
                                                   TrackCorner{c.start, 0, 0, 6, 1}),
              c.want);
  }
}

struct Track {
  trackmap_geo::TrackGeometry g;
  Track() {
    g.track_id = 7;
    g.length_m = 5000;
    g.corners = {{100, 150, 200, 4, 1},
                 {1000, 1050, 1100, 5, 1},
                 {1220, 1300, 1350, 6, -1},
                 {4800, 4850, 4900, 7, 1}};
  }
};

omb::RuntimeSnapshot at_metres(float m) {
  qvtest::Scene scene;
  scene.snap.track_id = 7;
  scene.car(0, m / 5000.0f).is_player = 1;
  scene.car(1, 0.5f);
  return scene.snap;
}

TEST(CornerNamePaint, BeforeInAndBetweenCorners) {
  struct Case {
    float metres;
    const char* options;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {950, "{}", {"\u2039 T5", "50m"}},              // 50 m before corner 5
      {980, "{}", {"\u2039 T5", "T6 · 240m"}},        // 20 m before: in its approach zone
      {1300, "{}", {"T6 \u203A", "T7 · 3500m"}},
      {4850, "{}", {"\u2039 T7", "T4 · 250m"}},       // the last corner: the first is next
      {980, R"({"showNext": false})", {"\u2039 T5"}},
      {950, R"({"showNext": false})", {"\u2039 T5", "50m"}},  // the distance ahead stays
  };
  Track t;
  qvtest::PainterHarness p(OverlayKind::CornerName);  // 360 x 90, as the overlay is set up:
  p.slot.show_header = false;                         // without the title strip
  p.geometry = &t.g;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.metres << " " << c.options);
    p.frame(at_metres(c.metres), c.options);
    EXPECT_EQ(p.texts(), c.texts);
    const auto ops = p.text_ops();
    // Alone, the main text takes the whole area; with a second text, the top 68 %.
    const float bottom = p.height - 16, ct = 16;
    EXPECT_FLOAT_EQ(ops[0].rect.bottom, ops.size() == 1 ? bottom : ct + (bottom - ct) * 0.68f);
    EXPECT_EQ(ops[0].color, paint::COLOR_TEXT);
  }
}

TEST(CornerNamePaint, FontSizeOptionAndASingleCorner) {
  Track t;
  qvtest::PainterHarness p(OverlayKind::CornerName, 360, 160);
  p.geometry = &t.g;
  const std::pair<const char*, float> sizes[] = {{R"({"cornerFontSize": 30})", 20},
                                                 {R"({"cornerFontSize": 250})", 80},
                                                 {R"({"cornerFontSize": 150.5})", 40}};
  for (const auto& [options, main_size] : sizes) {
    p.frame(at_metres(950), options);
    EXPECT_FLOAT_EQ(p.text_ops()[0].format->key().size, main_size) << options;
  }
  t.g.corners.resize(1);
  p.frame(at_metres(150));
  EXPECT_EQ(p.texts(), std::vector<std::string>{"\u2039 T4"});
}

TEST(CornerNamePaint, TheSecondTextGivesWayToTheCornerThenTheCornerToTheWindow) {
  // 50 m before corner 5 in the 360 x 90 window: the distance is drawn only when its ink stays
  // clear below the corner's; without it the corner takes the whole area, and is left out when
  // its ink would still leave the window.
  struct Case {
    bool header;
    float scale;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {false, 1.0f, {"\u2039 T5", "50m"}},
      {true, 1.0f, {"\u2039 T5"}},  // under the title strip "50m" would lie on the corner's foot
      {false, 1.5f, {"\u2039 T5"}},
      {false, 2.0f, {"\u2039 T5"}},
      {true, 2.0f, {}},
  };
  Track t;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.header << " " << c.scale);
    qvtest::PainterHarness p(OverlayKind::CornerName);
    p.geometry = &t.g;
    p.slot.show_header = c.header;
    p.slot.font_scale = c.scale;
    p.frame(at_metres(950));
    EXPECT_EQ(p.texts(), c.texts);
    const auto ops = p.text_ops();
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const draw2d::RectF ink = draw2d::text_ink(ops[i].format, ops[i].text, ops[i].rect);
      EXPECT_GE(ink.top, 0);
      EXPECT_LE(ink.bottom, 90);
      if (i > 0) {
        EXPECT_GT(ink.top, draw2d::text_ink(ops[0].format, ops[0].text, ops[0].rect).bottom);
      }
    }
  }
}

TEST(CornerNamePaint, MissingDataShowsTheMessageOrNothing) {
  Track t;
  qvtest::PainterHarness p(OverlayKind::CornerName);
  p.frame(at_metres(950));  // no geometry
  EXPECT_EQ(p.texts(), std::vector<std::string>{"Corner data not available"});
  p.geometry = &t.g;
  omb::RuntimeSnapshot other = at_metres(950);
  other.track_id = 8;
  {
    qvtest::ScopedOverlayLanguage es(true);
    p.frame(other);
    EXPECT_EQ(p.texts(), std::vector<std::string>{"Datos de curvas no disponibles"});
  }
  omb::RuntimeSnapshot spectating = at_metres(950);
  spectating.cars[0].is_player = 0;
  p.frame(spectating);
  EXPECT_TRUE(p.canvas.ops().empty());
  omb::RuntimeSnapshot nan = at_metres(950);
  nan.cars[0].lap_dist_pct = kNaN;
  p.frame(nan);
  EXPECT_TRUE(p.canvas.ops().empty());
  t.g.corners.clear();
  p.frame(at_metres(950));
  EXPECT_TRUE(p.canvas.ops().empty());
}

}  // namespace
