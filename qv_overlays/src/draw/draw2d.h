#pragma once
// The drawing layer every painter draws through: geometry and colour values, the `Canvas`
// interface (a Cairo backend renders pixels, a recording backend lists the calls for tests),
// cached text formats, the text drawing routine, text blocks, bitmaps and SVG documents.
//
// Everything here is per overlay thread: the caches are thread-local, and a canvas, a text
// block or an SVG document belongs to the thread that made it. Only `DEVICE_GENERATION` is
// shared between threads.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::draw2d {

class Canvas;
class SvgDocument;
class Layer;  // canvas_recording.h
using LayerRef = std::shared_ptr<const Layer>;

// ---- Values ---------------------------------------------------------------------------------

// Straight (not premultiplied) alpha, every channel 0..1.
struct Color {
  float r = 0, g = 0, b = 0, a = 1;
  friend bool operator==(const Color&, const Color&) = default;
};

// 0xRRGGBB with an alpha.
constexpr Color rgb_hex(std::uint32_t rgb, float alpha = 1.0f) {
  return Color{static_cast<float>((rgb >> 16) & 0xFF) / 255.0f,
               static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
               static_cast<float>(rgb & 0xFF) / 255.0f, alpha};
}

struct PointF {
  float x = 0, y = 0;
  friend bool operator==(const PointF&, const PointF&) = default;
};

struct RectF {
  float left = 0, top = 0, right = 0, bottom = 0;
  float width() const { return right - left; }
  float height() const { return bottom - top; }
  friend bool operator==(const RectF&, const RectF&) = default;
};

// An affine transform in the row-vector convention: a point (x, y) goes to
// (x * m11 + y * m21 + dx, x * m12 + y * m22 + dy).
struct Matrix {
  float m11 = 1, m12 = 0, m21 = 0, m22 = 1, dx = 0, dy = 0;
  static constexpr Matrix identity() { return Matrix{}; }
  static constexpr Matrix scale_translate(float s, float tx, float ty) {
    return Matrix{s, 0, 0, s, tx, ty};
  }
  PointF apply(PointF p) const { return {p.x * m11 + p.y * m21 + dx, p.x * m12 + p.y * m22 + dy}; }
  friend bool operator==(const Matrix&, const Matrix&) = default;
};

enum class LineCap : std::uint8_t { Flat, Round, Square };

// A figure list of straight segments. Strokes of a path use round caps and joins; a fill
// closes every figure.
class Path {
 public:
  enum class Verb : std::uint8_t { Move, Line, Close };
  struct Element {
    Verb verb;
    PointF p;
    friend bool operator==(const Element&, const Element&) = default;
  };
  Path& move_to(PointF p) { elements_.push_back({Verb::Move, p}); return *this; }
  Path& line_to(PointF p) { elements_.push_back({Verb::Line, p}); return *this; }
  Path& close() { elements_.push_back({Verb::Close, {}}); return *this; }
  void clear() { elements_.clear(); }
  bool empty() const { return elements_.empty(); }
  const std::vector<Element>& elements() const { return elements_; }
  friend bool operator==(const Path&, const Path&) = default;

 private:
  std::vector<Element> elements_;
};

// ---- Device generation ----------------------------------------------------------------------

// Raised by every renderer made on any overlay thread; per-thread caches of device objects
// compare it with the value they were filled under and drop their objects when it moved.
extern std::atomic<std::uint64_t> DEVICE_GENERATION;
inline std::uint64_t device_generation() {
  return DEVICE_GENERATION.load(std::memory_order_relaxed);
}
inline void raise_device_generation() {
  DEVICE_GENERATION.fetch_add(1, std::memory_order_relaxed);
}

// ---- What the caches made ---------------------------------------------------------------------

// How many text formats, shaped text layouts (single texts and text blocks), text masks and
// SVG documents the calling thread has made since it started: a warm frame should add nothing
// to them but for texts that change.
struct DrawStats {
  std::uint64_t formats_made = 0;
  std::uint64_t layouts_shaped = 0;
  std::uint64_t svg_documents_made = 0;
  std::uint64_t text_masks_made = 0;
};
DrawStats& draw_stats();

// ---- Text formats ---------------------------------------------------------------------------

enum class TextLayoutMode : std::uint8_t {
  Aligned = 0,             // wraps between words (a word wider than the box stays whole on
                           // its line); leading or trailing; top
  Centered = 1,            // wraps between words; centred both ways
  SingleLineEllipsis = 2,  // one line, cut at a character with a trailing ellipsis
  SingleLine = 3,          // one line, no trimming; trailing aligns the right edge
};

struct TextFormatKey {
  std::string family;
  float size = 0;
  std::int32_t weight = 400;
  TextLayoutMode mode = TextLayoutMode::Aligned;
  bool trailing = false;
  // Size by exact bit pattern; `trailing` counts only outside mode 1.
  bool operator==(const TextFormatKey& o) const;
};

// The smallest font size the painters use; a size that is not finite or not above zero falls
// back to it.
inline constexpr float kMinFontSize = 4.0f;

class TextFormat {
 public:
  explicit TextFormat(TextFormatKey key);
  ~TextFormat();
  TextFormat(const TextFormat&) = delete;
  TextFormat& operator=(const TextFormat&) = delete;

  const TextFormatKey& key() const { return key_; }
  TextLayoutMode mode() const { return key_.mode; }
  bool trailing() const { return key_.trailing && key_.mode != TextLayoutMode::Centered; }
  // The size the text is set in, in pixels (the key's size, or kMinFontSize when unusable).
  float pixel_size() const { return pixel_size_; }
  // The Pango font description (a PangoFontDescription*), owned by the format.
  const void* font_description() const { return desc_; }

 private:
  TextFormatKey key_;
  float pixel_size_;
  void* desc_;
};
using TextFormatRef = std::shared_ptr<const TextFormat>;

// The thread's cached format for the key; the cache holds at most 64 formats and is emptied
// whole when a new one would exceed that. The caller's reference stays valid after that.
TextFormatRef text_format(std::string_view family, float size, std::int32_t weight,
                          TextLayoutMode mode, bool trailing);
// Mode 0.
TextFormatRef text_format_with(std::string_view family, float size, std::int32_t weight,
                               bool trailing);
// Mode 1.
TextFormatRef text_format_centered(std::string_view family, float size, std::int32_t weight);
// Number of formats in the calling thread's cache.
std::size_t text_format_cache_size();

// The one-line format (mode 3, leading) of `format`'s font, size and weight: `format` itself
// when it is one.
TextFormatRef single_line_format(const TextFormatRef& format);

// The size in pixels `text` takes on one line in `format`'s font, size and weight, whatever
// the format's mode (no wrapping, no ellipsis): its advance and its line's height; 0 by 0 for
// an empty text. It is measured on the layout draw_text draws in single_line_format(format),
// kept in the same cache.
struct TextExtent {
  float width = 0;
  float height = 0;
};
TextExtent text_extent(const TextFormatRef& format, std::string_view text);
inline float text_width(const TextFormatRef& format, std::string_view text) {
  return text_extent(format, text).width;
}

// Where draw_text puts the ink of `text` drawn in `format` into `rect` (whole pixels, before any
// transform or clip): what a painter checks against the room it has, when a text's line is
// taller than its letters (capitals and figures have no descenders). An empty box at the rect's
// corner for an empty text. Measured on the layout draw_text draws, from the same cache.
RectF text_ink(const TextFormatRef& format, std::string_view text, RectF rect);

// ---- Text blocks ----------------------------------------------------------------------------

// A range of a text block's bytes set in another weight and/or colour.
struct TextRun {
  std::size_t begin = 0;  // byte offsets into the UTF-8 text
  std::size_t end = 0;
  std::optional<std::int32_t> weight;
  std::optional<Color> color;
  friend bool operator==(const TextRun&, const TextRun&) = default;
};

// A multi-line text laid out once at a maximum width, measured, then drawn (chat lines).
class TextBlock {
 public:
  ~TextBlock();
  TextBlock(const TextBlock&) = delete;
  TextBlock& operator=(const TextBlock&) = delete;

  const std::string& text() const { return text_; }
  float max_width() const { return max_width_; }
  const TextFormatRef& format() const { return format_; }
  const std::vector<TextRun>& runs() const { return runs_; }
  // The laid-out size in pixels.
  float width() const { return width_; }
  float height() const { return height_; }
  // The PangoLayout*, owned by the block.
  void* layout() const { return layout_; }

 private:
  friend std::shared_ptr<const TextBlock> text_block(const TextFormatRef&, std::string_view, float,
                                                     std::vector<TextRun>);
  TextBlock() = default;
  std::string text_;
  float max_width_ = 0;
  TextFormatRef format_;
  std::vector<TextRun> runs_;
  float width_ = 0, height_ = 0;
  void* layout_ = nullptr;
};
using TextBlockRef = std::shared_ptr<const TextBlock>;

// Lays out `text` in `format` (its weight, size and family; wrapping at word, then character
// boundaries, leading-aligned) within `max_width` pixels. Runs outside the text are cut to it.
TextBlockRef text_block(const TextFormatRef& format, std::string_view text, float max_width,
                        std::vector<TextRun> runs = {});

// ---- Bitmaps --------------------------------------------------------------------------------

class Bitmap {
 public:
  ~Bitmap();
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  int width() const { return width_; }
  int height() const { return height_; }
  // The cairo_surface_t* (32-bit premultiplied ARGB), owned by the bitmap.
  void* surface() const { return surface_; }

 private:
  friend std::shared_ptr<const Bitmap> decode_bitmap(std::string_view, std::int64_t);
  friend std::shared_ptr<const Bitmap> scaled_bitmap(const std::shared_ptr<const Bitmap>&, RectF, int,
                                                     int);
  friend std::shared_ptr<const Bitmap> bitmap_from_rgba(int, int, const std::uint8_t*);
  friend std::shared_ptr<const Bitmap> blank_bitmap(int, int);
  friend std::shared_ptr<const Bitmap> rasterize_svg(const std::shared_ptr<const SvgDocument>&, int,
                                                     int, const Matrix&);
  Bitmap() = default;
  // A bitmap owning `surface` (a cairo_surface_t* of `width` by `height` pixels).
  static std::shared_ptr<const Bitmap> adopt(void* surface, int width, int height);
  int width_ = 0, height_ = 0;
  void* surface_ = nullptr;
};
using BitmapRef = std::shared_ptr<const Bitmap>;

// A transparent bitmap to draw into (through a CairoCanvas on its surface) before it is shared;
// none for a size below 1 or above kMaxBitmapSide.
inline constexpr int kMaxBitmapSide = 8192;
BitmapRef blank_bitmap(int width, int height);

// The most pixels an image may declare to be decoded.
inline constexpr std::int64_t kMaxDecodedPixels = std::int64_t{64} << 20;

// Decodes an image held in memory: PNG, JPEG, BMP, GIF (its first frame) or TIFF, told apart by
// their first bytes (no other decoder is ever tried). None when the bytes are none of these,
// when the image declares more than `max_pixels` pixels (checked from its header, before any
// pixel is decoded), and on every decoder error (a cut-short file included).
BitmapRef decode_bitmap(std::string_view bytes, std::int64_t max_pixels = kMaxDecodedPixels);
// An image file read with platform::ReadFile's rule (without blocking, a regular file only, at
// most 64 MiB), then decode_bitmap; none when it cannot be read or decoded.
BitmapRef load_bitmap(const std::filesystem::path& path);
// The largest side, in pixels, of a bitmap scaled_bitmap makes.
inline constexpr int kMaxScaledBitmapSide = 16384;
// The `source` rectangle of `bitmap` (in its pixels) resampled once into a bitmap of `width` by
// `height` pixels, to be drawn many times at that size. None for a missing bitmap, a side below
// 1 or above kMaxScaledBitmapSide, more than kMaxDecodedPixels pixels, or a source rectangle
// that is empty or not finite.
BitmapRef scaled_bitmap(const BitmapRef& bitmap, RectF source, int width, int height);
// A bitmap of straight-alpha RGBA bytes (width * height * 4); none for a bad size.
BitmapRef bitmap_from_rgba(int width, int height, const std::uint8_t* rgba);

// ---- SVG documents --------------------------------------------------------------------------

class SvgDocument {
 public:
  ~SvgDocument();
  SvgDocument(const SvgDocument&) = delete;
  SvgDocument& operator=(const SvgDocument&) = delete;
  float viewport_width() const { return viewport_w_; }
  float viewport_height() const { return viewport_h_; }
  // The RsvgHandle*, owned by the document.
  void* handle() const { return handle_; }
  // The colour `currentColor` stands for; it stays set until set again (no colour set: black).
  void set_current_color(Color c) const;
  std::optional<Color> current_color() const { return current_color_; }
  // Where the document draws when rendered into its viewport (the viewport's units): the box
  // librsvg reports around its ink; none when it reports none, or when the viewport is not
  // the document's own size in pixels.
  const std::optional<RectF>& ink() const { return ink_; }

 private:
  friend std::shared_ptr<const SvgDocument> svg_document(std::string_view, float, float);
  SvgDocument() = default;
  void* handle_ = nullptr;
  float viewport_w_ = 0, viewport_h_ = 0;
  std::optional<RectF> ink_;
  mutable std::optional<Color> current_color_;
};
using SvgDocumentRef = std::shared_ptr<const SvgDocument>;

// Parses an SVG text; it is drawn fitted into a viewport of (width, height) at the origin of
// the current transform. None when the text is not a usable SVG document or the viewport is
// not a finite positive size.
SvgDocumentRef svg_document(std::string_view bytes, float viewport_width, float viewport_height);

// The largest side, in pixels, of a bitmap rasterize_svg makes.
inline constexpr int kMaxSvgRasterSide = 4096;

// The document drawn once under `m` (its viewport at the origin of `m`) into a transparent
// bitmap of `width` by `height` pixels, with the `currentColor` it has now. None for a size
// below 1 or above kMaxSvgRasterSide, or a transform that is not finite.
BitmapRef rasterize_svg(const SvgDocumentRef& doc, int width, int height, const Matrix& m);

// ---- Canvas ---------------------------------------------------------------------------------

class Canvas {
 public:
  virtual ~Canvas() = default;

  // Fills the whole target (inside the current clip, ignoring the transform) with `c`,
  // replacing what was there.
  virtual void clear(Color c) = 0;

  virtual void fill_rect(RectF r, Color c) = 0;
  virtual void stroke_rect(RectF r, Color c, float width) = 0;
  // Radii are clamped to half the rectangle's width and height.
  virtual void fill_rounded_rect(RectF r, float rx, float ry, Color c) = 0;
  virtual void stroke_rounded_rect(RectF r, float rx, float ry, Color c, float width) = 0;
  virtual void fill_ellipse(PointF center, float rx, float ry, Color c) = 0;
  virtual void stroke_ellipse(PointF center, float rx, float ry, Color c, float width) = 0;
  virtual void draw_line(PointF a, PointF b, Color c, float width,
                         LineCap cap = LineCap::Flat) = 0;
  virtual void fill_path(const Path& path, Color c) = 0;
  // Round caps and joins.
  virtual void stroke_path(const Path& path, Color c, float width) = 0;

  // An axis-aligned clip (in the transform in force when pushed) until the matching pop.
  virtual void push_clip(RectF r, bool antialias) = 0;
  virtual void pop_clip() = 0;

  virtual void set_transform(const Matrix& m) = 0;
  virtual Matrix transform() const = 0;
  void reset_transform() { set_transform(Matrix::identity()); }

  // One text into a layout rectangle as the format's mode says; never clipped. Use the free
  // function draw_text, which skips empty texts.
  virtual void draw_text_in(std::string_view text, const TextFormatRef& format, RectF rect,
                            Color c) = 0;
  // A text block with its top-left corner at `origin`; ranges without a colour take `c`.
  virtual void draw_text_block(const TextBlockRef& block, PointF origin, Color c) = 0;

  // The source rectangle of the bitmap (in its pixels) into the destination, bilinear.
  virtual void draw_bitmap(const BitmapRef& bitmap, RectF dest, float opacity, RectF source) = 0;
  // Paints `c` through the bitmap's alpha (its colours are not used), the bitmap's top-left
  // pixel at `origin`, one bitmap pixel per unit: a pixel of alpha m gets `c` at alpha c.a * m.
  virtual void fill_mask(const BitmapRef& mask, PointF origin, Color c) = 0;

  // Whether this target draws SVG documents; when not, draw_svg draws nothing.
  virtual bool svg_available() const = 0;
  // The document under the current transform, `currentColor` first set to `current_color`
  // when one is given.
  virtual void draw_svg(const SvgDocumentRef& doc, std::optional<Color> current_color) = 0;

  // The layer's calls under the current transform (the transform is in force again afterwards).
  // This draws them one by one; the Cairo canvas copies the pixels it kept of them instead.
  virtual void draw_layer(const LayerRef& layer);
};

// Draws `text` (UTF-8, plain text: never markup) into `rect` as `format`'s mode says. An empty
// text draws nothing.
void draw_text(Canvas& target, std::string_view text, const TextFormatRef& format, RectF rect,
               Color color);

}  // namespace qv::draw2d
