// The DeltaBar overlay: the delta's text and colour, where the bar's fill ends, and what is
// drawn for each reference, mode and range option.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/deltabar.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
namespace op = qv::draw2d::op;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(DeltaBarRules, TextAndColourBySign) {
  struct Case {
    float delta;
    const char* text;
    bool losing;
  };
  const Case cases[] = {
      {0.35f, "+0.35", true},   {-0.42f, "-0.42", false}, {0.0f, "0.00", false},
      {-0.004f, "-0.00", false},  // a negative that rounds to zero keeps its sign
      {0.004f, "+0.00", true},    {3.1f, "+3.10", true},    {-12.345f, "-12.35", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delta);
    EXPECT_EQ(deltabar::delta_text(c.delta), c.text);
    EXPECT_EQ(deltabar::delta_color(c.delta), c.losing ? paint::COLOR_BAD : paint::COLOR_GOOD);
  }
}

TEST(DeltaBarRules, FillEndFromTheCentreClampedToTheTrack) {
  // A 360 px window: centre 180, half track (360 - 32) / 2 = 164.
  struct Case {
    float delta;
    double range;
    float want;
  };
  const Case cases[] = {
      {0.0f, 2.0, 180.0f},          // zero width at the centre
      {1.0f, 2.0, 180.0f + 82.0f},  // half the range: half the half track
      {-1.0f, 2.0, 180.0f - 82.0f},
      {3.1f, 2.0, 344.0f},          // beyond the range: the right end (w - 16)
      {-9.0f, 2.0, 16.0f},
      {0.1f, 0.0, 344.0f},   // a range below 0.1 counts as 0.1
      {0.05f, -5.0, 262.0f},
      {0.1f, kNaN, 344.0f},
      {5.0f, static_cast<double>(kInf), 180.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.delta << " / " << c.range);
    EXPECT_NEAR(deltabar::fill_end_x(c.delta, c.range, 360.0f), c.want, 1e-3f);
  }
}

TEST(DeltaBarPaint, NumberAndBarFollowTheOptions) {
  qvtest::Scene scene;
  scene.snap.delta = 3.1f;
  scene.snap.delta_to_optimal = -0.5f;
  qvtest::PainterHarness p(OverlayKind::DeltaBar);  // 360 x 120
  const float top = 46;

  struct Case {
    const char* options;
    const char* text;
    draw2d::Color color;
    bool bar;
    float fill_left, fill_right;
  };
  const Case cases[] = {
      {"{}", "+3.10", paint::COLOR_BAD, true, 180, 344},
      {R"({"reference": "optimal"})", "-0.50", paint::COLOR_GOOD, true, 139, 180},
      {R"({"reference": "Optimal"})", "+3.10", paint::COLOR_BAD, true, 180, 344},
      {R"({"mode": "number"})", "+3.10", paint::COLOR_BAD, false, 0, 0},
      {R"({"maxRange": "4"})", "+3.10", paint::COLOR_BAD, true, 180, 344},  // a string: 2.0
      {R"({"maxRange": 10})", "+3.10", paint::COLOR_BAD, true, 180, 180 + 164 * 0.31f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    p.frame(scene.snap, c.options);
    const auto texts = p.text_ops();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text, c.text);
    EXPECT_EQ(texts[0].color, c.color);
    EXPECT_EQ(texts[0].rect, (draw2d::RectF{16, top, 344, top + 34}));
    const auto fills = p.canvas.all<op::FillRoundedRect>();
    if (!c.bar) {
      EXPECT_TRUE(fills.empty());
      continue;
    }
    ASSERT_EQ(fills.size(), 2u);
    EXPECT_EQ(fills[0].rect, (draw2d::RectF{16, top + 40, 344, top + 50}));  // the track
    EXPECT_FLOAT_EQ(fills[0].color.a, 0.1f);
    EXPECT_NEAR(fills[1].rect.left, c.fill_left, 1e-3f);
    EXPECT_NEAR(fills[1].rect.right, c.fill_right, 1e-3f);
    EXPECT_EQ(fills[1].color, c.color);
  }
}

TEST(DeltaBarPaint, AtLargeFontScalesWhatTheWindowCannotHoldIsLeftOut) {
  // The font and the title strip grow with the font scale; the window keeps its size. The bar
  // goes first (past the window's bottom from 1.5 on in 360 x 120), then the number (its line
  // from 2 on); a taller window holds both at 2.5.
  qvtest::Scene scene;
  scene.snap.delta = 0.5f;
  struct Case {
    float scale, height;
    bool number, bar;
  };
  const Case cases[] = {
      {1.0f, 120, true, true}, {1.5f, 120, true, false}, {2.0f, 120, false, false},
      {2.5f, 120, false, false}, {2.5f, 240, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.scale << " in " << c.height);
    qvtest::PainterHarness p(OverlayKind::DeltaBar, 360, c.height);
    p.slot.font_scale = c.scale;
    p.frame(scene.snap);
    EXPECT_EQ(p.drew_text("+0.50"), c.number);
    EXPECT_EQ(p.canvas.all<op::FillRoundedRect>().size(), c.bar ? 2u : 0u);
    for (const auto& fill : p.canvas.all<op::FillRoundedRect>()) EXPECT_LE(fill.rect.bottom, c.height);
  }
  scene.snap.delta = kNaN;  // "N/A" gives way as the number does
  qvtest::PainterHarness p(OverlayKind::DeltaBar);
  p.slot.font_scale = 2.0f;
  p.frame(scene.snap);
  EXPECT_TRUE(p.texts().empty());
}

TEST(DeltaBarPaint, MissingDeltaShowsNotAvailableWithoutBar) {
  qvtest::Scene scene;  // delta and delta_to_optimal are NaN
  qvtest::PainterHarness p(OverlayKind::DeltaBar);
  for (const char* options : {"{}", R"({"mode": "number"})", R"({"reference": "optimal"})"}) {
    SCOPED_TRACE(options);
    p.frame(scene.snap, options);
    ASSERT_EQ(p.texts(), std::vector<std::string>{"N/A"});
    EXPECT_EQ(p.text_ops()[0].color, paint::COLOR_TEXT_DIM);
    EXPECT_TRUE(p.canvas.all<op::FillRoundedRect>().empty());
  }
  scene.snap.delta = kInf;
  p.frame(scene.snap);
  EXPECT_EQ(p.texts(), std::vector<std::string>{"N/A"});
}

}  // namespace
