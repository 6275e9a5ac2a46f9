// What a user reads in every overlay kind at its base size, in both languages, scaled by 1, 1.5,
// 2 and 2.5 (the window and its text together), with its default fixture and with no data: every text lies whole inside the
// window, no text is drawn over another, and a block's header is never drawn without a row of
// its block under it.
//
// The texts are taken from the recorded drawing calls of one frame (after the fixture's lead-in)
// and measured where they put ink: the ink box of the shaped text, placed in its layout box as
// the drawing layer places it, under the transform and inside the clip in force.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fmt/format.h"
#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/draw/text_engine.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/overlay_kind.h"
#include "qv_overlays/src/paint/painter_state.h"
#include "tests/support/paint_fixture.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
using draw2d::Matrix;
using draw2d::PointF;
using draw2d::RectF;

// Ink boxes are whole pixels, rounded outwards: two texts whose boxes share less than this much
// in either direction do not touch.
constexpr float kTouch = 1.0f;

struct TextBox {
  std::string text;
  RectF ink;                       // in window pixels, inside the clip
  draw2d::TextFormatRef format;
  bool clipped = false;            // the clip cut part of its ink away
  std::size_t order = 0;           // when it was drawn among the texts and opaque fills
};

// An opaque fill (a car marker's disc, a badge): a text drawn before it is hidden under it.
struct Cover {
  RectF box;  // its bounding box, in window pixels
  std::size_t order = 0;
};

RectF bounds_under(const Matrix& m, RectF r) {
  const PointF corners[] = {m.apply({r.left, r.top}), m.apply({r.right, r.top}),
                            m.apply({r.left, r.bottom}), m.apply({r.right, r.bottom})};
  RectF out{corners[0].x, corners[0].y, corners[0].x, corners[0].y};
  for (const PointF& p : corners) {
    out.left = std::min(out.left, p.x);
    out.top = std::min(out.top, p.y);
    out.right = std::max(out.right, p.x);
    out.bottom = std::max(out.bottom, p.y);
  }
  return out;
}

RectF intersect(RectF a, RectF b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
          std::min(a.bottom, b.bottom)};
}

bool empty_rect(RectF r) { return !(r.right > r.left && r.bottom > r.top); }

// A canvas that keeps only where each text puts its ink.
class TextBoxCanvas final : public draw2d::Canvas {
 public:
  std::vector<TextBox> boxes;
  std::vector<Cover> covers;

  void clear(draw2d::Color) override {}
  void fill_rect(RectF r, draw2d::Color c) override { cover(r, c); }
  void stroke_rect(RectF, draw2d::Color, float) override {}
  void fill_rounded_rect(RectF r, float, float, draw2d::Color c) override { cover(r, c); }
  void stroke_rounded_rect(RectF, float, float, draw2d::Color, float) override {}
  void fill_ellipse(PointF centre, float rx, float ry, draw2d::Color c) override {
    cover({centre.x - rx, centre.y - ry, centre.x + rx, centre.y + ry}, c);
  }
  void stroke_ellipse(PointF, float, float, draw2d::Color, float) override {}
  void draw_line(PointF, PointF, draw2d::Color, float, draw2d::LineCap) override {}
  void fill_path(const draw2d::Path&, draw2d::Color) override {}
  void stroke_path(const draw2d::Path&, draw2d::Color, float) override {}
  void push_clip(RectF r, bool) override {
    const RectF device = bounds_under(transform_, r);
    clips_.push_back(clips_.empty() ? device : intersect(clips_.back(), device));
  }
  void pop_clip() override {
    if (!clips_.empty()) clips_.pop_back();
  }
  void set_transform(const Matrix& m) override { transform_ = m; }
  Matrix transform() const override { return transform_; }
  void draw_text_in(std::string_view text, const draw2d::TextFormatRef& format, RectF rect,
                    draw2d::Color c) override {
    if (c.a <= 0.0f || text.empty()) return;
    add(std::string(text), format, bounds_under(transform_, ink_of(format, text, rect)));
  }
  void draw_text_block(const draw2d::TextBlockRef& block, PointF origin, draw2d::Color) override {
    if (!block) return;
    const RectF r{origin.x, origin.y, origin.x + block->width(), origin.y + block->height()};
    add(block->text(), block->format(), bounds_under(transform_, r));
  }
  void draw_bitmap(const draw2d::BitmapRef&, RectF, float, RectF) override {}
  void fill_mask(const draw2d::BitmapRef&, PointF, draw2d::Color) override {}
  bool svg_available() const override { return false; }
  void draw_svg(const draw2d::SvgDocumentRef&, std::optional<draw2d::Color>) override {}

 private:
  // The ink box of `text` laid out in `rect` as draw_text places it.
  static RectF ink_of(const draw2d::TextFormatRef& format, std::string_view text, RectF rect) {
    const bool one_line = format->mode() == draw2d::TextLayoutMode::SingleLine;
    const float box_width = one_line ? 0.0f : rect.width();
    const draw2d::text_engine::ShapeSummary s =
        draw2d::text_engine::summarize_shape(format, text, box_width, false);
    float x = rect.left, y = rect.top;
    if (format->mode() == draw2d::TextLayoutMode::Centered) {
      y += (rect.height() - s.logical_h) / 2;
    } else if (one_line && format->trailing()) {
      x = rect.right - s.logical_x - s.logical_w;
    }
    const auto& ink = s.ink;
    return {x + static_cast<float>(ink[0]), y + static_cast<float>(ink[1]),
            x + static_cast<float>(ink[0] + ink[2]), y + static_cast<float>(ink[1] + ink[3])};
  }

  void cover(RectF r, draw2d::Color c) {
    if (c.a < 1.0f) return;
    covers.push_back({bounds_under(transform_, r), order_++});
  }

  void add(std::string text, draw2d::TextFormatRef format, RectF ink) {
    if (empty_rect(ink)) return;  // a text without ink (spaces)
    TextBox b{std::move(text), ink, std::move(format), false, order_++};
    if (!clips_.empty()) {
      const RectF kept = intersect(ink, clips_.back());
      if (empty_rect(kept)) return;
      b.clipped = kept != ink;
      b.ink = kept;
    }
    boxes.push_back(std::move(b));
  }

  Matrix transform_ = Matrix::identity();
  std::vector<RectF> clips_;
  std::size_t order_ = 0;
};

bool contains(RectF outer, RectF inner, float slack) {
  return inner.left >= outer.left - slack && inner.top >= outer.top - slack &&
         inner.right <= outer.right + slack && inner.bottom <= outer.bottom + slack;
}

std::string describe(const TextBox& b) {
  return fmt::format("\"{}\" [{:.1f}, {:.1f} .. {:.1f}, {:.1f}]", b.text, b.ink.left, b.ink.top,
                     b.ink.right, b.ink.bottom);
}

// ---- Headers --------------------------------------------------------------------------------

// A block's header as the kind draws it: the title of a Fuel section, a Standings class line.
// Recognised by the format it is set in (font, size at scale 1, weight, alignment).
struct HeaderFormat {
  OverlayKind kind;
  std::string_view family;
  float size;
  std::int32_t weight;
  bool trailing;
  // Texts in that format that head no rows of text: the Fuel level block's title, whose first
  // row is the level bar.
  std::initializer_list<std::string_view> not_headers;
};
const HeaderFormat kHeaderFormats[] = {
    {OverlayKind::Fuel, "Barlow", 11, 600, false, {"FUEL", "COMBUSTIBLE"}},  // section titles
    {OverlayKind::Standings, "Inter", 10, 400, true, {}},  // a class line's field (count, SoF)
};

bool is_header(OverlayKind kind, float scale, const TextBox& b) {
  if (!b.format) return false;
  const draw2d::TextFormatKey& k = b.format->key();
  return std::any_of(std::begin(kHeaderFormats), std::end(kHeaderFormats), [&](const HeaderFormat& h) {
    return h.kind == kind && k.family == h.family && k.weight == h.weight &&
           k.trailing == h.trailing && std::fabs(k.size - h.size * scale) < 1e-3f &&
           std::find(h.not_headers.begin(), h.not_headers.end(), b.text) == h.not_headers.end();
  });
}

// ---- The check ------------------------------------------------------------------------------

struct Case {
  bool spanish;
  float scale;
  bool empty;
  int cars = 24;  // the fixture race's entries
};

// The tables of the field are also seen with the largest field (64 entries).
bool lists_the_field(OverlayKind kind) {
  return kind == OverlayKind::Standings || kind == OverlayKind::Relative;
}

std::string case_name(OverlayKind kind, const Case& c) {
  return fmt::format("{} {} scale {}{}{}", overlay_kind_name(kind), c.spanish ? "es" : "en", c.scale,
                     c.empty ? " empty" : "", c.cars != 24 ? fmt::format(" {} cars", c.cars) : "");
}

// What one frame drew: its window, its texts and its opaque fills.
struct Frame {
  float width = 0, height = 0;
  std::vector<TextBox> boxes;
  std::vector<Cover> covers;
};

// One frame of the kind's fixture at the case's language and scale, its texts measured.
Frame paint_case(OverlayKind kind, const Case& c) {
  qvtest::ScopedOverlayLanguage language(c.spanish);
  std::string error;
  std::optional<qvtest::PaintFixture> f = qvtest::DefaultPaintFixture(
      kind, qvtest::PaintFixtureDir(), &error, qvtest::kFixtureNowMs, c.cars);
  if (!f) {
    ADD_FAILURE() << error;
    return {};
  }
  if (c.empty) {
    // No data at all, in the kind's window, slot and options (as the render tool's sheet).
    f->snapshot = qvtest::EmptyPaintFixture(kind).snapshot;
    f->geometry.reset();
    f->chat.reset();
    f->heart_rate.reset();
    f->ideal_inputs.reset();
    f->lead_in = {};
  }
  // As a user scales an overlay: the window and its text together.
  f->width *= c.scale;
  f->height *= c.scale;
  f->slot.font_scale = c.scale;
  f->slot.font_auto = 0;
  paint::PainterState state(kind);
  qvtest::PaintFixtureLeadIn(*f, state, false);
  draw2d::RecordingCanvas recording;
  recording.set_svg_available(false);
  qvtest::PaintFixtureFrame(recording, *f, state);
  TextBoxCanvas boxes;
  recording.replay(boxes);
  return {f->width, f->height, std::move(boxes.boxes), std::move(boxes.covers)};
}

// Whether an opaque fill drawn after `under` and no later than `over` hides all that the two
// texts share: the later one is then seen on the fill, not across the earlier text (a car
// marker drawn over the marker of a car just behind it, labels and all).
bool hidden_between(const TextBox& under, const TextBox& over, RectF common,
                    const std::vector<Cover>& covers) {
  return std::any_of(covers.begin(), covers.end(), [&](const Cover& c) {
    return c.order > under.order && c.order < over.order && contains(c.box, common, kTouch);
  });
}

// What is wrong in one frame, one line each.
std::vector<std::string> faults(OverlayKind kind, float scale, const Frame& frame) {
  const float width = frame.width, height = frame.height;
  const std::vector<TextBox>& boxes = frame.boxes;
  std::vector<std::string> out;
  for (const TextBox& b : boxes) {
    if (b.ink.left < 0 || b.ink.top < 0 || b.ink.right > width || b.ink.bottom > height) {
      out.push_back("crosses the window's edge: " + describe(b));
    }
  }
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    for (std::size_t j = i + 1; j < boxes.size(); ++j) {
      const RectF common = intersect(boxes[i].ink, boxes[j].ink);
      if (common.width() > kTouch && common.height() > kTouch &&
          !hidden_between(boxes[i], boxes[j], common, frame.covers)) {
        out.push_back("drawn over each other: " + describe(boxes[i]) + " and " + describe(boxes[j]));
      }
    }
  }
  // A header needs a row of its block under it: a text that is not a header, starts below the
  // header's middle, no further than two of the header's lines below it, above the next header,
  // and ends inside the window. (A line at the window's foot, such as a table's estimate line,
  // is not a row of the last block.)
  for (const TextBox& h : boxes) {
    if (!is_header(kind, scale, h)) continue;
    const float middle = (h.ink.top + h.ink.bottom) / 2;
    float reach = h.ink.bottom + 2 * h.format->pixel_size();
    for (const TextBox& o : boxes) {
      if (&o != &h && is_header(kind, scale, o) && o.ink.top > h.ink.bottom) {
        reach = std::min(reach, o.ink.top);
      }
    }
    const bool has_row = std::any_of(boxes.begin(), boxes.end(), [&](const TextBox& o) {
      return !is_header(kind, scale, o) && o.ink.top > middle && o.ink.top < reach &&
             o.ink.bottom <= height;
    });
    if (!has_row) out.push_back("a header without its rows: " + describe(h));
  }
  return out;
}

class TextFit : public ::testing::TestWithParam<OverlayKind> {};

TEST_P(TextFit, EveryTextWholeApartAndHeadersWithRows) {
  const OverlayKind kind = GetParam();
  std::vector<Case> cases;
  for (const bool empty : {false, true}) {
    for (const bool spanish : {false, true}) {
      for (const float scale : {1.0f, 1.5f, 2.0f, 2.5f}) {
        cases.push_back({spanish, scale, empty});
        if (!empty && lists_the_field(kind)) cases.push_back({spanish, scale, false, 64});
      }
    }
  }
  for (const Case& c : cases) {
    const Frame frame = paint_case(kind, c);
    const std::vector<std::string> found = faults(kind, c.scale, frame);
    if (found.empty()) continue;
    std::string message;
    for (std::size_t i = 0; i < found.size() && i < 8; ++i) message += "\n  " + found[i];
    if (found.size() > 8) message += fmt::format("\n  ... and {} more", found.size() - 8);
    ADD_FAILURE() << case_name(kind, c) << " (" << frame.width << "x" << frame.height
                  << "):" << message;
  }
}

std::vector<OverlayKind> every_kind() {
  std::vector<OverlayKind> out;
  for (std::size_t k = 0; k < kOverlayKindCount; ++k) out.push_back(static_cast<OverlayKind>(k));
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, TextFit, ::testing::ValuesIn(every_kind()),
                         [](const ::testing::TestParamInfo<OverlayKind>& info) {
                           return std::string(overlay_kind_name(info.param));
                         });

}  // namespace
