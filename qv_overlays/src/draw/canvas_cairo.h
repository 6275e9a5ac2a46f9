#pragma once
// The Cairo backend of the drawing layer: renders into a 32-bit premultiplied ARGB image.

#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qv_overlays/src/draw/draw2d.h"

namespace qv::draw2d {

// One pixel with straight alpha, 0..255 per channel.
struct Rgba8 {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba8&, const Rgba8&) = default;
};

// A rectangle of whole pixels of an image: [x0, x1) by [y0, y1).
struct PixelBox {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  friend bool operator==(const PixelBox&, const PixelBox&) = default;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// The box around both, and the pixels both hold (empty when they do not meet).
inline PixelBox join(const PixelBox& a, const PixelBox& b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}
inline PixelBox meet(const PixelBox& a, const PixelBox& b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// Where a call leaves the pixels alone inside the box it touches: the inside of an outline,
// as one or two boxes (b empty when there is one). A box of pixels within `a` or within `b`
// gets nothing from the call.
struct PixelHole {
  PixelBox a, b;
  friend bool operator==(const PixelHole&, const PixelHole&) = default;
};

struct ShapeKey;  // the size and fraction of a pixel of a shape kept as coverage

// How many small shapes this thread keeps as coverage (see fill_ellipse, fill_rounded_rect).
std::size_t kept_shapes_of_this_thread();

class CairoCanvas final : public Canvas {
 public:
  // A transparent image of its own (sizes below 1 count as 1).
  CairoCanvas(int width, int height);
  // Draws into the caller's image surface (it takes a reference of its own).
  explicit CairoCanvas(cairo_surface_t* image_surface);
  ~CairoCanvas() override;
  CairoCanvas(const CairoCanvas&) = delete;
  CairoCanvas& operator=(const CairoCanvas&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  // Draws whatever is still held back first.
  cairo_surface_t* surface() const {
    settle();
    return surface_;
  }
  // The pixel at (x, y), straight alpha; transparent outside the image.
  Rgba8 pixel(int x, int y) const;
  // The image as PNG bytes, and written atomically to a file.
  std::string encode_png() const;
  bool write_png(const std::filesystem::path& path) const;

  // Where the image may hold pixels that are not transparent: none when it is transparent
  // throughout. Without a call the whole image counts; drawing adds what it touched, and a
  // clear to transparent black paints only there and leaves nothing. An image kept from frame
  // to frame so gets cleared only where the last frame drew.
  void set_content_bounds(std::optional<PixelBox> box);
  // Draws whatever is still held back first.
  std::optional<PixelBox> content_bounds() const {
    settle();
    return content_;
  }

  // Turns SVG drawing off (or on again), as on a target without SVG support.
  void set_svg_available(bool available) { svg_available_ = available; }

  // What each call would touch. Measuring, the canvas draws nothing (the image keeps its
  // pixels), and between begin_call and end_call it collects the pixels the calls made meanwhile
  // would touch (could change) when drawn: a box that holds them, none when they touch none. A
  // clear touches all the clip lets through, whatever its colour; nothing outside the clip is
  // touched.
  void set_measuring(bool measuring) { measuring_ = measuring; }
  // A stroked rectangle, rounded or not, under a transform without rotation also says which
  // pixels inside its outline it leaves alone (call_hole, none for any other call).
  void begin_call() {
    touched_.reset();
    touches_ = 0;
    hole_.reset();
  }
  std::optional<PixelBox> end_call() const { return touched_; }
  std::optional<PixelHole> call_hole() const { return touches_ == 1 ? hole_ : std::nullopt; }

  // Only the pixels of `region` (boxes of whole pixels) will be read from the image: a
  // background put back from the one kept (see Background) is put back there alone, and what
  // lies outside is left as it was, whatever the calls would have drawn there. Drawing is not
  // clipped otherwise. Called before the first drawing call.
  void set_region(const std::vector<PixelBox>& region);

  // The next drawing call finds the image cleared whole, as a new image is. Cairo draws some
  // pixels of a first call on an image it knows to be clear otherwise (rounded another way)
  // than on one drawn on before: a frame drawn into a kept image draws its first call as on a
  // new one, so that its pixels are those drawing it on a new image gives. (A background put
  // back from the one kept paints over everything first, and needs no clear.)
  void clear_before_next_call() { clear_first_ = true; }
  // A call left out (it draws nothing where the pixels are read): what any call does first is
  // done, so the calls after it draw as they would after it (a background held back is drawn,
  // and the next call is not taken for a part of it).
  void leave_out_call() { settle(); }
  // Whether a card is held back (see Background) that a border on its outline would join.
  bool holds_card() const { return background_open(1); }

  void clear(Color c) override;
  void fill_rect(RectF r, Color c) override;
  void stroke_rect(RectF r, Color c, float width) override;
  void fill_rounded_rect(RectF r, float rx, float ry, Color c) override;
  void stroke_rounded_rect(RectF r, float rx, float ry, Color c, float width) override;
  void fill_ellipse(PointF center, float rx, float ry, Color c) override;
  void stroke_ellipse(PointF center, float rx, float ry, Color c, float width) override;
  void draw_line(PointF a, PointF b, Color c, float width, LineCap cap = LineCap::Flat) override;
  void fill_path(const Path& path, Color c) override;
  void stroke_path(const Path& path, Color c, float width) override;
  void push_clip(RectF r, bool antialias) override;
  void pop_clip() override;
  void set_transform(const Matrix& m) override;
  Matrix transform() const override { return transform_; }
  void draw_text_in(std::string_view text, const TextFormatRef& format, RectF rect,
                    Color c) override;
  void draw_text_block(const TextBlockRef& block, PointF origin, Color c) override;
  void draw_bitmap(const BitmapRef& bitmap, RectF dest, float opacity, RectF source) override;
  void fill_mask(const BitmapRef& mask, PointF origin, Color c) override;
  bool svg_available() const override { return svg_available_; }
  void draw_svg(const SvgDocumentRef& doc, std::optional<Color> current_color) override;
  // Under a transform that only moves, the pixels kept of the layer for that transform are
  // copied (made first when there are none); under any other, the calls are drawn one by one.
  void draw_layer(const LayerRef& layer) override;

 private:
  void init();
  void apply_transform();
  void set_color(Color c);
  bool begin_stroke(Color c, float width);
  // Fill or stroke the current path (measuring: forget it).
  void fill_now();
  void stroke_now();
  void rounded_rect_path(RectF r, float rx, float ry);
  void ellipse_path(PointF center, float rx, float ry);
  // Fill small shapes from their kept coverage; false when one is not drawn that way.
  std::optional<double> kept_shape_scale() const;  // none under a transform they cannot take
  bool fill_kept_shape(ShapeKey key, PointF anchor, Color c);
  bool fill_kept_circle(PointF center, float r, Color c);
  bool fill_kept_rounded_rect(RectF r, float rx, float ry, Color c);
  bool path_to_cairo(const Path& path);
  // Composites the A8 image `mask` in the current colour with its first pixel at (x, y),
  // device pixels (the transform is not applied).
  void mask_at(cairo_surface_t* mask, double x, double y);
  void fill_rounded_rect_now(RectF r, float rx, float ry, Color c);
  void stroke_rounded_rect_now(RectF r, float rx, float ry, Color c, float width);
  // Draws what is still held back (see Background), and clears the image when asked to (see
  // clear_before_next_call); every drawing call starts with it.
  void settle() const;
  void settle_background() const;
  // Measuring, a call in a colour Cairo draws nothing with touches nothing.
  bool unseen(Color c) const {
    return measuring_ && std::clamp(static_cast<double>(c.a), 0.0, 1.0) * 65535.0 + 0.5 < 256.0;
  }
  // Adds to the content bounds: a box in device pixels (clipped to the image), the current
  // path's extents widened by `pad` user units, or a rectangle in user units.
  void note_device(double x0, double y0, double x1, double y1) const;
  // The box in device space around a rectangle in user units (NaN or infinite corners stay so).
  struct DeviceBox {
    double x0, y0, x1, y1;
  };
  DeviceBox device_box(double left, double top, double right, double bottom) const;
  void note_path(double pad);
  // Measuring a stroke of `width` along a rectangle of corner radii rx, ry (both 0: square
  // corners): the pixels inside it that the stroke does not reach.
  void note_outline_hole(double l, double t, double r, double b, double rx, double ry, double width);
  void note_rect(double x, double y, double w, double h, double pad);
  void note_all() const {
    content_ = PixelBox{0, 0, width_, height_};
    touch(clip_box());
  }
  // The pixels the clip lets through, as a box (the whole image without a clip).
  PixelBox clip_box() const { return clip_boxes_.empty() ? PixelBox{0, 0, width_, height_} : clip_boxes_.back(); }
  // Adds a box in device pixels (within the image) to what the current call touches.
  void touch(const PixelBox& box) const;

  // A frame nearly always starts with a clear, a card filled over the whole image and its
  // border. Those three are held back and, when this thread drew the same three at the same
  // size before, the image is copied from the result kept then instead of drawn again.
  struct Background {
    Color clear;
    int shapes = 0;  // 0: the clear only; 1: and the fill; 2: and the border
    RectF rect;
    float rx = 0, ry = 0;
    Color fill;
    Color stroke;
    float stroke_width = 0;
  };
  bool background_open(int shapes) const;
  // Paints the background's calls over the whole image.
  void draw_background(const Background& b);

  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  int width_ = 0, height_ = 0;
  Matrix transform_;
  // False while the transform cannot be inverted: then nothing can show, and nothing is drawn.
  bool drawable_ = true;
  int clip_depth_ = 0;
  bool svg_available_ = true;
  bool measuring_ = false;
  // What the clips pushed let through, innermost last (see clip_box).
  std::vector<PixelBox> clip_boxes_;
  // The region whose pixels alone matter (empty: the whole image; see set_region).
  std::vector<PixelBox> region_;
  mutable std::optional<PixelBox> touched_;  // see begin_call
  mutable int touches_ = 0;                  // the boxes added to touched_ since begin_call
  std::optional<PixelHole> hole_;            // see call_hole
  mutable bool clear_first_ = false;          // see clear_before_next_call
  mutable std::optional<Background> held_;
  mutable std::optional<PixelBox> content_;  // see set_content_bounds
  std::vector<cairo_glyph_t> glyphs_;  // scratch space for placing a text's glyphs
};

}  // namespace qv::draw2d
