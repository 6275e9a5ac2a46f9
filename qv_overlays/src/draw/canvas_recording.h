#pragma once
// The recording backend of the drawing layer: keeps every call with its arguments, in order,
// so painter tests can read what was drawn, and can replay it onto another canvas. Two
// recordings with equal calls draw the same pixels (texts, formats, blocks, bitmaps and SVG
// documents are immutable and compared by identity, a layer by identity and the version of its
// calls), which the overlay threads use to leave an unchanged frame unpresented. A layer is
// such a recording, made once and drawn frame after frame.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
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
// A layer's calls can be made again into the same layer, so the call keeps the version they
// had when it was recorded.
struct Layer {
  LayerRef layer;
  std::uint64_t version = 0;
  friend bool operator==(const Layer&, const Layer&) = default;
};
}  // namespace op

using DrawOp = std::variant<op::Clear, op::FillRect, op::StrokeRect, op::FillRoundedRect,
                            op::StrokeRoundedRect, op::FillEllipse, op::StrokeEllipse, op::Line,
                            op::FillPath, op::StrokePath, op::PushClip, op::PopClip,
                            op::SetTransform, op::Text, op::TextBlock, op::Bitmap, op::Mask,
                            op::Svg, op::Layer>;

// Makes the call on `target`.
void replay_call(const DrawOp& call, Canvas& target);

class RecordingCanvas final : public Canvas {
 public:
  const std::vector<DrawOp>& ops() const { return ops_; }
  // The recorded calls of one kind, in order; the calls of a layer count where the layer is
  // drawn (as the layer recorded them).
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    collect(out);
    return out;
  }
  template <class T>
  void collect(std::vector<T>& out) const;
  // The texts drawn with draw_text, in order.
  std::vector<std::string> texts() const;
  // Forgets the calls and starts again with the identity transform, as a new frame does.
  void reset() {
    ops_.clear();
    transform_ = Matrix::identity();
  }
  // Makes the same calls, in the same order, on `target`.
  void replay(Canvas& target) const;
  // The same under `base`: a transform among the calls is composed with it (applied first, then
  // `base`), and `base` is set again at the end when the calls changed it.
  void replay(Canvas& target, const Matrix& base) const;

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
  void draw_layer(const LayerRef& layer) override;

 private:
  std::vector<DrawOp> ops_;
  Matrix transform_;
  bool svg_available_ = true;
};

// Drawing calls made once and drawn frame after frame: a painter keeps a layer in its state,
// makes it again only when what it shows changes, and draws it with Canvas::draw_layer. The
// Cairo canvas keeps the pixels it made of a layer and, while the layer is drawn under the same
// transform, copies them instead of making the calls again; those pixels cover `bounds` only.
// Belongs to the overlay thread that made it, like a canvas.
class Layer {
 public:
  // An empty layer whose calls stay inside `bounds` (in the coordinates the calls are made in).
  explicit Layer(RectF bounds) : bounds_(bounds) {}
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  // Where the calls go. Pixels kept of the layer are dropped.
  Canvas& canvas() {
    raster_.reset();
    ++version_;
    return calls_;
  }
  const RecordingCanvas& calls() const { return calls_; }
  RectF bounds() const { return bounds_; }
  // Raised each time calls may be added (each call of canvas()).
  std::uint64_t version() const { return version_; }

  // Kept by the Cairo canvas: the bounds drawn under `transform`, whose pixel (0, 0) goes to
  // the target's whole pixel (x, y).
  struct Raster {
    BitmapRef pixels;
    Matrix transform;
    int x = 0, y = 0;
  };
  const std::optional<Raster>& raster() const { return raster_; }
  void keep_raster(Raster r) const { raster_ = std::move(r); }

 private:
  RectF bounds_;
  RecordingCanvas calls_;
  std::uint64_t version_ = 0;
  mutable std::optional<Raster> raster_;
};

inline void RecordingCanvas::draw_layer(const LayerRef& layer) {
  if (layer) ops_.emplace_back(op::Layer{layer, layer->version()});
}

template <class T>
void RecordingCanvas::collect(std::vector<T>& out) const {
  for (const DrawOp& o : ops_) {
    if (const T* t = std::get_if<T>(&o)) out.push_back(*t);
    if constexpr (!std::is_same_v<T, op::Layer>) {
      if (const op::Layer* l = std::get_if<op::Layer>(&o)) l->layer->calls().collect(out);
    }
  }
}

}  // namespace qv::draw2d
