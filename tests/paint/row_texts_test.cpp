// Texts that share a row, by the rules the kinds share: a label and its value (the number stays
// whole, the label gives way first: cut, then left out), and one-line texts set level with the
// centred texts of their row.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "qv_overlays/src/draw/canvas_cairo.h"
#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/draw/formatters.h"
#include "qv_overlays/src/options.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/paint/palette.h"
#include "tests/support/paint_fixture.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
using draw2d::RectF;
namespace op = draw2d::op;

TEST(LabelValueBoxes, Table) {
  const RectF row{16, 40, 116, 58};  // 100 wide
  struct Case {
    const char* what;
    float label, label_min, value;
    bool label_shown;
    float label_right, value_left, value_right;
  };
  const Case cases[] = {
      {"both fit", 30, 20, 40, true, 116 - 40 - 4, 16, 116},
      {"the label is cut", 70, 20, 40, true, 116 - 40 - 4, 16, 116},
      {"the cut label just fits", 70, 56, 40, true, 116 - 40 - 4, 16, 116},
      {"not even the cut label fits", 70, 57, 40, false, 0, 16, 116},
      {"the value fills the row", 30, 20, 100, false, 0, 16, 116},
      {"a wider value starts at the left", 30, 20, 130, false, 0, 16, 146},
      {"an empty label", 0, 0, 40, true, 116 - 40 - 4, 16, 116},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const paint::LabelValueBoxes b = paint::label_value_boxes(row, c.label, c.label_min, c.value);
    ASSERT_EQ(b.label.has_value(), c.label_shown);
    if (b.label) { EXPECT_EQ(*b.label, (RectF{16, 40, c.label_right, 58})); }
    EXPECT_EQ(b.value, (RectF{c.value_left, 40, c.value_right, 58}));
  }
  // A row that is not a number shows the value in it and leaves the label out.
  const paint::LabelValueBoxes nan = paint::label_value_boxes({16, 40, std::nanf(""), 58}, 10, 5, 20);
  EXPECT_FALSE(nan.label);
}

// The label and value rows one frame drew: a label (one line, whole or cut with an ellipsis)
// and the trailing value drawn right after it on the same line.
struct LabelledValue {
  op::Text label, value;
};
std::vector<LabelledValue> labelled_values(const std::vector<op::Text>& ops) {
  std::vector<LabelledValue> out;
  for (std::size_t i = 1; i < ops.size(); ++i) {
    const op::Text& label = ops[i - 1];
    const op::Text& value = ops[i];
    const draw2d::TextLayoutMode mode = label.format->mode();
    const bool one_line =
        mode == draw2d::TextLayoutMode::SingleLineEllipsis || mode == draw2d::TextLayoutMode::SingleLine;
    if (one_line && !label.format->trailing() && value.format->trailing() &&
        label.rect.top == value.rect.top) {
      out.push_back({label, value});
    }
  }
  return out;
}

// Narrow windows and large text, in both languages, for every kind with label and value rows.
TEST(LabelAndValue, NoKindCutsANumberAndNoLabelShrinksToAnEllipsis) {
  struct Case {
    OverlayKind kind;
    float width, height, scale;
    bool spanish;
    const char* options;
  };
  const Case cases[] = {
      {OverlayKind::Fuel, 200, 600, 1.0f, false, "{}"},
      {OverlayKind::Fuel, 200, 1400, 2.5f, false, "{}"},  // sections are drawn whole only
      {OverlayKind::Fuel, 320, 560, 2.5f, true, "{}"},
      {OverlayKind::Fuel, 320, 560, 1.0f, true, R"({"layoutMode": "horizontal", "showAvg10": true})"},
      {OverlayKind::LapTimer, 150, 260, 1.0f, false, "{}"},
      {OverlayKind::LapTimer, 260, 400, 2.5f, true, "{}"},
      {OverlayKind::Weather, 130, 420, 1.0f, false, "{}"},
      {OverlayKind::Weather, 400, 800, 2.5f, true, "{}"},
      {OverlayKind::CornerCoach, 160, 400, 2.5f, true, R"({"showValue": true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << overlay_kind_name(c.kind) << " " << c.width << "x" << c.height
                                      << " scale " << c.scale << (c.spanish ? " es " : " en ") << c.options);
    qvtest::ScopedOverlayLanguage language(c.spanish);
    qvtest::PaintFixture f = qvtest::BuiltInPaintFixture(c.kind);
    f.width = c.width;
    f.height = c.height;
    f.slot.font_scale = c.scale;
    f.options = std::make_shared<const OverlayOptions>(*parse_overlay_options(c.options));
    paint::PainterState state(c.kind);
    qvtest::PaintFixtureLeadIn(f, state, false);
    draw2d::RecordingCanvas canvas;
    qvtest::PaintFixtureFrame(canvas, f, state);

    const std::vector<LabelledValue> rows = labelled_values(canvas.all<op::Text>());
    EXPECT_FALSE(rows.empty());
    for (const LabelledValue& r : rows) {
      SCOPED_TRACE(r.label.text + " / " + r.value.text);
      // The value's box holds it whole: a trailing value never starts left of its box.
      const float value_width = draw2d::text_width(r.value.format, r.value.text);
      EXPECT_GE(r.value.rect.width(), value_width);
      // The label ends before the value begins, and is never cut shorter than its first
      // three characters and the ellipsis.
      EXPECT_LE(r.label.rect.right, r.value.rect.right - value_width);
      const float whole = draw2d::text_width(r.label.format, r.label.text);
      const float shortest = draw2d::text_width(
          r.label.format, std::string(draw2d::leading_chars(r.label.text, 3)) + "\u2026");
      EXPECT_GE(r.label.rect.width(), std::min(whole, shortest));
    }
  }
}

// A value that changes frame by frame (a running lap time, its width changing with its
// figures) is shaped once per frame; the label beside it keeps the layout it was measured on.
TEST(LabelAndValue, AChangingValueReshapesNothingButItself) {
  draw2d::CairoCanvas canvas(260, 40);
  const auto label_format = draw2d::text_format("Inter", 12.5f, 600, draw2d::TextLayoutMode::SingleLineEllipsis, false);
  const auto value_format = draw2d::text_format("Inter", 14, 700, draw2d::TextLayoutMode::SingleLine, true);
  const RectF row{16, 10, 244, 30};
  auto frame = [&](std::string_view value) {
    paint::draw_label_and_value(canvas, row, {"CURRENT", label_format, paint::COLOR_TEXT_DIM},
                                {value, value_format, paint::COLOR_TEXT});
  };
  frame("0:00.000");
  for (const char* value : {"0:01.111", "1:11.117", "0:07.040", "11:11.111"}) {
    SCOPED_TRACE(value);
    const std::uint64_t before = draw2d::draw_stats().layouts_shaped;
    frame(value);
    EXPECT_EQ(draw2d::draw_stats().layouts_shaped - before, 1u);
  }
}

// One frame of the kind's default fixture at `scale` (its window grown with it).
draw2d::RecordingCanvas default_frame(OverlayKind kind, float scale) {
  std::string error;
  std::optional<qvtest::PaintFixture> f = qvtest::DefaultPaintFixture(kind, qvtest::PaintFixtureDir(), &error);
  EXPECT_TRUE(f) << error;
  draw2d::RecordingCanvas canvas;
  if (!f) return canvas;
  f->width *= scale;
  f->height *= scale;
  f->slot.font_scale = scale;
  paint::PainterState state(kind);
  qvtest::PaintFixtureLeadIn(*f, state, false);
  qvtest::PaintFixtureFrame(canvas, *f, state);
  return canvas;
}

// The names (and FasterCarsBehind's gaps), set on one line at the top of their box, sit level
// with the texts their row centres (position, number, badge): the middle of their line is the
// middle of the centred text's box.
TEST(OneLineInARow, NamesAndGapsAreCentredLikeTheRestOfTheRow) {
  struct Case {
    OverlayKind kind;
    float scale;
  };
  const Case cases[] = {{OverlayKind::Battle, 1.0f},           {OverlayKind::Battle, 2.5f},
                        {OverlayKind::FasterCarsBehind, 1.0f}, {OverlayKind::FasterCarsBehind, 2.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << overlay_kind_name(c.kind) << " scale " << c.scale);
    const draw2d::RecordingCanvas canvas = default_frame(c.kind, c.scale);
    const std::vector<op::Text> ops = canvas.all<op::Text>();
    int checked = 0;
    for (const op::Text& t : ops) {
      const bool top_set = t.format->mode() != draw2d::TextLayoutMode::Centered;
      if (!top_set || t.rect.top == 16) continue;  // the title strip
      // The centred text of the same row: its box overlaps this one's.
      const auto centred = std::find_if(ops.begin(), ops.end(), [&](const op::Text& o) {
        return o.format->mode() == draw2d::TextLayoutMode::Centered && o.rect.top < t.rect.bottom &&
               t.rect.top < o.rect.bottom;
      });
      if (centred == ops.end()) continue;
      SCOPED_TRACE(t.text + " beside " + centred->text);
      const float middle = t.rect.top + draw2d::text_extent(t.format, t.text).height / 2;
      EXPECT_NEAR(middle, (centred->rect.top + centred->rect.bottom) / 2, 0.01f);
      ++checked;
    }
    EXPECT_GE(checked, 3);
  }
}

}  // namespace
