#pragma once
// Where the texts of one overlay frame put their ink: a canvas that keeps each text's ink box
// (the shaped text placed in its layout box as the drawing layer places it, under the transform
// and inside the clip in force) and the fills drawn among them, and one frame of a kind's
// default fixture painted onto it at a language, a scale and a set of options. The painter
// checks over every kind (tests/paint/text_fit_test.cpp, main_value_test.cpp) read frames so.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/draw/draw2d.h"
#include "qv_overlays/src/draw/text_engine.h"
#include "qv_overlays/src/options.h"
#include "qv_overlays/src/overlay_kind.h"

namespace qvtest {

using qv::OverlayKind;
using qv::OverlayOptions;
using qv::draw2d::Matrix;
using qv::draw2d::PointF;
using qv::draw2d::RectF;
namespace draw2d = qv::draw2d;

struct TextBox {
  std::string text;
  RectF ink;                       // in window pixels, inside the clip
  draw2d::TextFormatRef format;
  bool clipped = false;            // the clip cut part of its ink away
  std::size_t order = 0;           // when it was drawn among the texts and fills
};

// A fill (a row's background, a car marker's disc, a badge). An opaque one hides what is under
// it: a car marker drawn over the marker of the car just behind it hides that one's number.
struct Cover {
  RectF box;  // its bounding box, in window pixels
  std::size_t order = 0;
  bool opaque = true;
  draw2d::Color color{};
};

// The bounding box of `r` under `m`.
RectF bounds_under(const Matrix& m, RectF r);
RectF intersect(RectF a, RectF b);
bool empty_rect(RectF r);
// Whether `inner` lies inside `outer` grown by `slack` on every side.
bool contains(RectF outer, RectF inner, float slack);
// The text and its ink box, for a failure message.
std::string describe(const TextBox& b);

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
    if (c.a <= 0.0f) return;
    RectF box = bounds_under(transform_, r);
    if (!clips_.empty()) box = intersect(box, clips_.back());
    if (empty_rect(box)) return;
    covers.push_back({box, order_++, c.a >= 1.0f, c});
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

// ---- One frame of a kind's fixture ---------------------------------------------------------

// Options a kind draws more with than with its defaults: every column, row or section option
// turned on together, and the layouts that set the sections side by side. Each set is added to
// the kind's fixture options; a kind without such options has no entry.
struct OptionSet {
  OverlayKind kind;
  std::string_view name;
  std::string_view json;
  // Also the header and footer bars of a leaderboard, each with every item.
  bool bars = false;
};

// The kind's fixture options with the set's added.
std::shared_ptr<const OverlayOptions> options_with(OverlayKind kind, const OptionSet& set);

struct Case {
  bool spanish;
  float scale;
  bool empty;
  int cars = 24;  // the fixture race's entries
  // The window grows with the font; else it keeps the kind's default size.
  bool window_scaled = true;
  const OptionSet* options = nullptr;  // none: the fixture's options
  // A window of this size (before window_scaled); 0: the kind's.
  float width = 0, height = 0;
};

// The case as a failure message names it: kind, language, scale, window, options, data, field.
std::string case_name(OverlayKind kind, const Case& c);

// What one frame drew: its window, its texts and its fills.
struct Frame {
  float width = 0, height = 0;
  std::vector<TextBox> boxes;
  std::vector<Cover> covers;
};

// One frame of the kind's fixture at the case's language and scale, its texts measured.
Frame paint_case(OverlayKind kind, const Case& c);

// Every text of the frame with its ink box, each on an indented line, for a failure message.
std::string describe_texts(const Frame& frame);

// The 28 kinds in order.
std::vector<OverlayKind> every_kind();

}  // namespace qvtest
