#pragma once
// The recording backend of the drawing layer: keeps every call with its arguments, in order,
// so painter tests can read what was drawn, and can replay it onto another canvas. Two
// recordings with equal calls draw the same pixels (texts, formats, blocks, bitmaps and SVG
// documents are immutable and compared by identity), which the overlay threads use to leave
// an unchanged frame unpresented.

#include <string>
#include <variant>
#include <vector>

#include "qv_overlays/src/draw/draw2d.h"

namespace qv::draw2d {

namespace op {
struct Clear {
  Color color;
  friend bool operator==(const Clear&, const Clear&) = default;
};
struct FillRect {
  RectF rect;
  Color color;
  friend bool operator==(const FillRect&, const FillRect&) = default;
};
struct StrokeRect {
  RectF rect;
  Color color;
  float width;
  friend bool operator==(const StrokeRect&, const StrokeRect&) = default;
};
struct FillRoundedRect {
  RectF rect;
  float rx, ry;
  Color color;
  friend bool operator==(const FillRoundedRect&, const FillRoundedRect&) = default;
};
struct StrokeRoundedRect {
  RectF rect;
  float rx, ry;
  Color color;
  float width;
  friend bool operator==(const StrokeRoundedRect&, const StrokeRoundedRect&) = default;
};
struct FillEllipse {
  PointF center;
  float rx, ry;
  Color color;
  friend bool operator==(const FillEllipse&, const FillEllipse&) = default;
};
struct StrokeEllipse {
  PointF center;
  float rx, ry;
  Color color;
  float width;
  friend bool operator==(const StrokeEllipse&, const StrokeEllipse&) = default;
};
struct Line {
  PointF a, b;
  Color color;
  float width;
  LineCap cap;
  friend bool operator==(const Line&, const Line&) = default;
};
struct FillPath {
  Path path;
  Color color;
  friend bool operator==(const FillPath&, const FillPath&) = default;
};
struct StrokePath {
  Path path;
  Color color;
  float width;
  friend bool operator==(const StrokePath&, const StrokePath&) = default;
};
struct PushClip {
  RectF rect;
  bool antialias;
  friend bool operator==(const PushClip&, const PushClip&) = default;
};
struct PopClip {
  friend bool operator==(const PopClip&, const PopClip&) = default;
};
struct SetTransform {
  Matrix matrix;
  friend bool operator==(const SetTransform&, const SetTransform&) = default;
};
struct Text {
  std::string text;
  TextFormatRef format;
  RectF rect;
  Color color;
  friend bool operator==(const Text&, const Text&) = default;
};
struct TextBlock {
  TextBlockRef block;
  PointF origin;
  Color color;
  friend bool operator==(const TextBlock&, const TextBlock&) = default;
};
struct Bitmap {
  BitmapRef bitmap;
  RectF dest;
  float opacity;
  RectF source;
  friend bool operator==(const Bitmap&, const Bitmap&) = default;
};
struct Mask {
  BitmapRef mask;
  PointF origin;
  Color color;
  friend bool operator==(const Mask&, const Mask&) = default;
};
struct Svg {
  SvgDocumentRef doc;
  std::optional<Color> current_color;
  friend bool operator==(const Svg&, const Svg&) = default;
};
}  // namespace op

using DrawOp = std::variant<op::Clear, op::FillRect, op::StrokeRect, op::FillRoundedRect,
                            op::StrokeRoundedRect, op::FillEllipse, op::StrokeEllipse, op::Line,
                            op::FillPath, op::StrokePath, op::PushClip, op::PopClip,
                            op::SetTransform, op::Text, op::TextBlock, op::Bitmap, op::Mask,
                            op::Svg>;

class RecordingCanvas final : public Canvas {
 public:
  const std::vector<DrawOp>& ops() const { return ops_; }
  // The recorded calls of one kind, in order.
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const DrawOp& o : ops_) {
      if (const T* t = std::get_if<T>(&o)) out.push_back(*t);
    }
    return out;
  }
  // The texts drawn with draw_text, in order.
  std::vector<std::string> texts() const;
  // Forgets the calls and starts again with the identity transform, as a new frame does.
  void reset() {
    ops_.clear();
    transform_ = Matrix::identity();
  }
  // Makes the same calls, in the same order, on `target`.
  void replay(Canvas& target) const;

  void set_svg_available(bool available) { svg_available_ = available; }

  void clear(Color c) override { ops_.emplace_back(op::Clear{c}); }
  void fill_rect(RectF r, Color c) override { ops_.emplace_back(op::FillRect{r, c}); }
  void stroke_rect(RectF r, Color c, float width) override {
    ops_.emplace_back(op::StrokeRect{r, c, width});
  }
  void fill_rounded_rect(RectF r, float rx, float ry, Color c) override {
    ops_.emplace_back(op::FillRoundedRect{r, rx, ry, c});
  }
  void stroke_rounded_rect(RectF r, float rx, float ry, Color c, float width) override {
    ops_.emplace_back(op::StrokeRoundedRect{r, rx, ry, c, width});
  }
  void fill_ellipse(PointF center, float rx, float ry, Color c) override {
    ops_.emplace_back(op::FillEllipse{center, rx, ry, c});
  }
  void stroke_ellipse(PointF center, float rx, float ry, Color c, float width) override {
    ops_.emplace_back(op::StrokeEllipse{center, rx, ry, c, width});
  }
  void draw_line(PointF a, PointF b, Color c, float width, LineCap cap = LineCap::Flat) override {
    ops_.emplace_back(op::Line{a, b, c, width, cap});
  }
  void fill_path(const Path& path, Color c) override { ops_.emplace_back(op::FillPath{path, c}); }
  void stroke_path(const Path& path, Color c, float width) override {
    ops_.emplace_back(op::StrokePath{path, c, width});
  }
  void push_clip(RectF r, bool antialias) override { ops_.emplace_back(op::PushClip{r, antialias}); }
  void pop_clip() override { ops_.emplace_back(op::PopClip{}); }
  void set_transform(const Matrix& m) override {
    transform_ = m;
    ops_.emplace_back(op::SetTransform{m});
  }
  Matrix transform() const override { return transform_; }
  void draw_text_in(std::string_view text, const TextFormatRef& format, RectF rect,
                    Color c) override {
    ops_.emplace_back(op::Text{std::string(text), format, rect, c});
  }
  void draw_text_block(const TextBlockRef& block, PointF origin, Color c) override {
    ops_.emplace_back(op::TextBlock{block, origin, c});
  }
  void draw_bitmap(const BitmapRef& bitmap, RectF dest, float opacity, RectF source) override {
    ops_.emplace_back(op::Bitmap{bitmap, dest, opacity, source});
  }
  void fill_mask(const BitmapRef& mask, PointF origin, Color c) override {
    ops_.emplace_back(op::Mask{mask, origin, c});
  }
  bool svg_available() const override { return svg_available_; }
  // Like the Cairo backend, a target without SVG support draws (and so records) nothing.
  void draw_svg(const SvgDocumentRef& doc, std::optional<Color> current_color) override {
    if (svg_available_) ops_.emplace_back(op::Svg{doc, current_color});
  }

 private:
  std::vector<DrawOp> ops_;
  Matrix transform_;
  bool svg_available_ = true;
};

}  // namespace qv::draw2d
