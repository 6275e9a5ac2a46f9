#include "qv_overlays/src/draw/canvas_cairo.h"

#include <librsvg/rsvg.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/file_io.h"
#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/draw/text_engine.h"

namespace qv::draw2d {
namespace {

bool finite(float v) { return std::isfinite(v); }
bool finite(PointF p) { return finite(p.x) && finite(p.y); }
bool finite(RectF r) { return finite(r.left) && finite(r.top) && finite(r.right) && finite(r.bottom); }

RectF normalized(RectF r) {
  return {std::min(r.left, r.right), std::min(r.top, r.bottom), std::max(r.left, r.right),
          std::max(r.top, r.bottom)};
}

// Whether a coordinate in pixels can be taken to whole pixels (an int) at all: false this far
// out, and for NaN and the infinities.
bool in_pixel_range(double v) {
  constexpr double kFar = 1 << 24;
  return std::fabs(v) < kFar;
}

// Cubic Bézier handle length for a quarter of a circle of radius 1.
constexpr double kKappa = 0.5522847498307936;

void ellipse_path_on(cairo_t* cr, double cx, double cy, double rx, double ry) {
  const double kx = rx * kKappa, ky = ry * kKappa;
  cairo_move_to(cr, cx + rx, cy);
  cairo_curve_to(cr, cx + rx, cy + ky, cx + kx, cy + ry, cx, cy + ry);
  cairo_curve_to(cr, cx - kx, cy + ry, cx - rx, cy + ky, cx - rx, cy);
  cairo_curve_to(cr, cx - rx, cy - ky, cx - kx, cy - ry, cx, cy - ry);
  cairo_curve_to(cr, cx + kx, cy - ry, cx + rx, cy - ky, cx + rx, cy);
  cairo_close_path(cr);
}

// A rounded rectangle as it is filled: normalised, each radius held to 0 .. half its side (NaN
// counts as 0).
struct RoundedRect {
  double l = 0, t = 0, w = 0, h = 0, rx = 0, ry = 0;
};
RoundedRect rounded_rect(RectF r, float rx, float ry) {
  r = normalized(r);
  const double w = r.width(), h = r.height();
  return {r.left,
          r.top,
          w,
          h,
          std::clamp(std::isnan(rx) ? 0.0 : static_cast<double>(rx), 0.0, w / 2),
          std::clamp(std::isnan(ry) ? 0.0 : static_cast<double>(ry), 0.0, h / 2)};
}

// A rounded rectangle of w by h from (l, t), its radii already held and above 0.
void rounded_rect_path_on(cairo_t* cr, double l, double t, double w, double h, double rx, double ry) {
  const double rr = l + w, b = t + h;
  const double kx = rx * kKappa, ky = ry * kKappa;
  cairo_move_to(cr, l + rx, t);
  cairo_line_to(cr, rr - rx, t);
  cairo_curve_to(cr, rr - rx + kx, t, rr, t + ry - ky, rr, t + ry);
  cairo_line_to(cr, rr, b - ry);
  cairo_curve_to(cr, rr, b - ry + ky, rr - rx + kx, b, rr - rx, b);
  cairo_line_to(cr, l + rx, b);
  cairo_curve_to(cr, l + rx - kx, b, l, b - ry + ky, l, b - ry);
  cairo_line_to(cr, l, t + ry);
  cairo_curve_to(cr, l, t + ry - ky, l + rx - kx, t, l + rx, t);
  cairo_close_path(cr);
}

// Small filled circles and rounded rectangles (a track map's car markers, a table's row stripes
// and badges: dozens a frame) are drawn from their coverage, kept per thread for their size in
// pixels and the quarter of a pixel their anchor (a circle's centre, a rectangle's top-left
// corner) falls on: filling a curved outline anew cost several times copying its coverage. A
// shape so moves by at most an eighth of a pixel. A size is kept from the second time it is
// asked for: a bar whose length changes every frame keeps nothing.
constexpr int kShapePhases = 4;
constexpr double kMaxKeptCircleRadius = 64;
constexpr double kMaxKeptRectArea = 160000;  // pixels
constexpr double kMaxKeptRectSide = 4096;
constexpr std::size_t kMaxKeptShapes = 256;
constexpr std::size_t kMaxKeptShapeBytes = 8u << 20;
constexpr std::size_t kMaxSeenShapeSizes = 256;

}  // namespace

struct ShapeKey {
  bool circle = false;
  double a = 0, b = 0;    // a circle's radius (a); a rectangle's width and height
  double rx = 0, ry = 0;  // a rectangle's corner radii
  int phase_x = 0, phase_y = 0;
  friend bool operator==(const ShapeKey&, const ShapeKey&) = default;
};

namespace {

struct KeptShape {
  ShapeKey key;
  int x = 0, y = 0;  // where the coverage's first pixel goes, from the anchor's whole pixel
  cairo_surface_t* coverage = nullptr;

  // The coverage of a key: where its first pixel goes and its size.
  struct Extent {
    int x = 0, y = 0, width = 0, height = 0;
  };
  static Extent extent(const ShapeKey& key) {
    if (key.circle) {
      const int reach = static_cast<int>(std::ceil(key.a)) + 1;
      return {-reach, -reach, 2 * reach + 1, 2 * reach + 1};
    }
    const double fx = static_cast<double>(key.phase_x) / kShapePhases;
    const double fy = static_cast<double>(key.phase_y) / kShapePhases;
    return {-1, -1, static_cast<int>(std::ceil(key.a + fx)) + 2, static_cast<int>(std::ceil(key.b + fy)) + 2};
  }
};

struct ShapeCache {
  std::vector<KeptShape> shapes;
  std::size_t bytes = 0;
  std::vector<ShapeKey> seen;  // the sizes asked for, whatever their phase
  KeptShape once;              // the coverage of a size asked for the first time
  ~ShapeCache() {
    clear();
    if (once.coverage) cairo_surface_destroy(once.coverage);
  }
  void clear() {
    for (KeptShape& k : shapes) cairo_surface_destroy(k.coverage);
    shapes.clear();
    bytes = 0;
  }
  // The coverage for `key`: kept when its size was asked for before, else made for this one
  // call (valid until the next). Null when no image could be made.
  const KeptShape* find_or_make(const ShapeKey& key) {
    for (const KeptShape& k : shapes) {
      if (k.key == key) return &k;
    }
    ShapeKey any_phase = key;
    any_phase.phase_x = any_phase.phase_y = 0;
    const bool again = std::find(seen.begin(), seen.end(), any_phase) != seen.end();
    if (!again) {
      if (seen.size() >= kMaxSeenShapeSizes) seen.clear();
      seen.push_back(any_phase);
    }
    KeptShape k = make(key);
    if (!k.coverage) return nullptr;
    if (!again) {
      if (once.coverage) cairo_surface_destroy(once.coverage);
      once = k;
      return &once;
    }
    const std::size_t size =
        static_cast<std::size_t>(cairo_image_surface_get_stride(k.coverage)) * cairo_image_surface_get_height(k.coverage);
    if (shapes.size() >= kMaxKeptShapes || bytes + size > kMaxKeptShapeBytes) clear();
    shapes.push_back(k);
    bytes += size;
    return &shapes.back();
  }

  static KeptShape make(const ShapeKey& key) {
    const double fx = static_cast<double>(key.phase_x) / kShapePhases;
    const double fy = static_cast<double>(key.phase_y) / kShapePhases;
    KeptShape k{key};
    const KeptShape::Extent e = KeptShape::extent(key);
    k.x = e.x;
    k.y = e.y;
    k.coverage = cairo_image_surface_create(CAIRO_FORMAT_A8, e.width, e.height);
    if (cairo_surface_status(k.coverage) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(k.coverage);
      k.coverage = nullptr;
      return k;
    }
    cairo_t* cr = cairo_create(k.coverage);
    if (key.circle) {
      ellipse_path_on(cr, -k.x + fx, -k.y + fy, key.a, key.a);
    } else {
      rounded_rect_path_on(cr, -k.x + fx, -k.y + fy, key.a, key.b, key.rx, key.ry);
    }
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_flush(k.coverage);
    return k;
  }
};
thread_local ShapeCache t_shapes;

}  // namespace

std::size_t kept_shapes_of_this_thread() { return t_shapes.shapes.size(); }

CairoCanvas::CairoCanvas(int width, int height)
    : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(width, 1),
                                          std::max(height, 1))) {
  init();
}

CairoCanvas::CairoCanvas(cairo_surface_t* image_surface)
    : surface_(cairo_surface_reference(image_surface)) {
  init();
}

void CairoCanvas::init() {
  cr_ = cairo_create(surface_);
  width_ = cairo_image_surface_get_width(surface_);
  height_ = cairo_image_surface_get_height(surface_);
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
  note_all();
}

void CairoCanvas::set_content_bounds(std::optional<PixelBox> box) {
  settle();
  content_.reset();
  if (box) note_device(box->x0, box->y0, box->x1, box->y1);
}

void CairoCanvas::note_device(double x0, double y0, double x1, double y1) const {
  if (!(x0 < x1) || !(y0 < y1)) return;  // empty, or NaN
  const int l = static_cast<int>(std::clamp(std::floor(x0), 0.0, static_cast<double>(width_)));
  const int t = static_cast<int>(std::clamp(std::floor(y0), 0.0, static_cast<double>(height_)));
  const int r = static_cast<int>(std::clamp(std::ceil(x1), 0.0, static_cast<double>(width_)));
  const int b = static_cast<int>(std::clamp(std::ceil(y1), 0.0, static_cast<double>(height_)));
  if (l >= r || t >= b) return;
  touch(PixelBox{l, t, r, b});
  if (!content_) {
    content_ = PixelBox{l, t, r, b};
  } else {
    content_ = join(*content_, PixelBox{l, t, r, b});
  }
}

void CairoCanvas::touch(const PixelBox& box) const {
  const PixelBox b = meet(box, clip_box());
  if (b.empty()) return;
  ++touches_;
  touched_ = touched_ ? join(*touched_, b) : b;
}

void CairoCanvas::set_region(const std::vector<PixelBox>& region) {
  settle();
  region_ = region;
}

CairoCanvas::DeviceBox CairoCanvas::device_box(double left, double top, double right, double bottom) const {
  double xs[4] = {left, right, left, right};
  double ys[4] = {top, top, bottom, bottom};
  DeviceBox b{INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (int i = 0; i < 4; ++i) {
    cairo_user_to_device(cr_, &xs[i], &ys[i]);
    b.x0 = std::fmin(b.x0, xs[i]);
    b.y0 = std::fmin(b.y0, ys[i]);
    b.x1 = std::fmax(b.x1, xs[i]);
    b.y1 = std::fmax(b.y1, ys[i]);
  }
  return b;
}

void CairoCanvas::note_rect(double x, double y, double w, double h, double pad) {
  // The four corners in device space; antialiasing reaches one pixel further.
  const auto [x0, y0, x1, y1] = device_box(x - pad, y - pad, x + w + pad, y + h + pad);
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) {
    note_all();
    return;
  }
  note_device(x0 - 1, y0 - 1, x1 + 1, y1 + 1);
}

void CairoCanvas::note_path(double pad) {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  cairo_path_extents(cr_, &x0, &y0, &x1, &y1);
  note_rect(x0, y0, x1 - x0, y1 - y0, pad);
}

void CairoCanvas::note_outline_hole(double l, double t, double rr, double b, double rx, double ry, double width) {
  if (!measuring_ || touches_ != 1) return;
  const Matrix& m = transform_;
  if (m.m12 != 0 || m.m21 != 0) return;
  // The path keeps to the rectangle's edges and, at each corner, to the box of the corner's
  // radii (a curve stays within its control points): a stroke reaches half its width further.
  // The band between the corners' boxes, across the rectangle and down it, is left alone.
  const double d = width / 2;
  auto device = [&](double x0, double y0, double x1, double y1) {
    if (!(x0 < x1 && y0 < y1)) return PixelBox{};
    const auto [dx0, dy0, dx1, dy1] = device_box(x0, y0, x1, y1);
    if (!in_pixel_range(dx0) || !in_pixel_range(dy0) || !in_pixel_range(dx1) || !in_pixel_range(dy1)) {
      return PixelBox{};
    }
    // Whole pixels only, and one more left to antialiasing.
    const PixelBox p{static_cast<int>(std::ceil(dx0)) + 1, static_cast<int>(std::ceil(dy0)) + 1,
                     static_cast<int>(std::floor(dx1)) - 1, static_cast<int>(std::floor(dy1)) - 1};
    return p.empty() ? PixelBox{} : p;
  };
  PixelHole h{device(l + d, t + ry + d, rr - d, b - ry - d), device(l + rx + d, t + d, rr - rx - d, b - d)};
  if (h.a.empty()) std::swap(h.a, h.b);
  if (h.a.empty()) return;
  hole_ = h;
}

CairoCanvas::~CairoCanvas() {
  settle();
  cairo_destroy(cr_);
  cairo_surface_destroy(surface_);
}

Rgba8 CairoCanvas::pixel(int x, int y) const {
  settle();
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
  cairo_surface_flush(surface_);
  const unsigned char* data = cairo_image_surface_get_data(surface_);
  if (!data) return {};
  const unsigned char* row = data + static_cast<std::size_t>(y) * cairo_image_surface_get_stride(surface_);
  const std::uint32_t v = reinterpret_cast<const std::uint32_t*>(row)[x];
  const std::uint32_t a = v >> 24;
  if (a == 0) return {};
  auto un = [a](std::uint32_t c) { return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a)); };
  return {un((v >> 16) & 0xFF), un((v >> 8) & 0xFF), un(v & 0xFF), static_cast<std::uint8_t>(a)};
}

std::string CairoCanvas::encode_png() const {
  settle();
  std::string out;
  cairo_surface_flush(surface_);
  cairo_surface_write_to_png_stream(
      surface_,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  return out;
}

bool CairoCanvas::write_png(const std::filesystem::path& path) const {
  const std::string png = encode_png();
  return !png.empty() && platform::WriteFileAtomically(path, png);
}

void CairoCanvas::set_color(Color c) {
  cairo_set_source_rgba(cr_, c.r, c.g, c.b, c.a);
}

void CairoCanvas::apply_transform() {
  const Matrix& m = transform_;
  const double det = static_cast<double>(m.m11) * m.m22 - static_cast<double>(m.m12) * m.m21;
  drawable_ = std::isfinite(det) && det != 0 && finite(m.dx) && finite(m.dy);
  if (drawable_) {
    cairo_matrix_t cm;
    cairo_matrix_init(&cm, m.m11, m.m12, m.m21, m.m22, m.dx, m.dy);
    cairo_set_matrix(cr_, &cm);
  } else {
    cairo_identity_matrix(cr_);
  }
}

void CairoCanvas::set_transform(const Matrix& m) {
  transform_ = m;
  apply_transform();
}

void CairoCanvas::clear(Color c) {
  touch(clip_box());
  if (measuring_) return;
  if (clip_depth_ == 0) {
    // Covers the whole image: whatever was held back is painted over anyway.
    held_.emplace();
    held_->clear = c;
    return;
  }
  settle();
  cairo_save(cr_);
  cairo_identity_matrix(cr_);
  cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
  set_color(c);
  cairo_paint(cr_);
  cairo_restore(cr_);
  if (c.a != 0) note_all();
}

void CairoCanvas::fill_rect(RectF r, Color c) {
  settle();
  if (unseen(c)) return;
  if (!drawable_ || !finite(r)) return;
  cairo_new_path(cr_);
  cairo_rectangle(cr_, r.left, r.top, r.width(), r.height());
  note_path(0);
  set_color(c);
  fill_now();
}

namespace {

// The last background this thread drew, by its drawing calls and image size.
//
// Most of a card is one colour, so a row of the kept image is put back as the pixels left of
// its longest run of that colour (copied), the run (filled: no reads) and the pixels right of
// it (copied). The pixels around the runs are kept together, apart from the image, so that
// putting them back reads a few kilobytes instead of a line of the image for each edge.
struct BackgroundCache {
  cairo_surface_t* image = nullptr;
  int width = 0, height = 0;
  int shapes = 0;
  float key[19] = {};
  std::uint32_t run_pixel = 0;
  std::vector<std::pair<int, int>> runs;  // per row: [begin, end) of the run; empty for none
  std::vector<std::uint32_t> edges;       // per row: the pixels left of its run, then right
  ~BackgroundCache() {
    if (image) cairo_surface_destroy(image);
  }
};
thread_local BackgroundCache t_background;

static_assert(sizeof(wchar_t) == sizeof(std::uint32_t), "rows are filled with wmemset");

const std::uint32_t* image_row(cairo_surface_t* image, int y) {
  return reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(image) +
                                                static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(image));
}

// Finds, for every row of the kept image, its longest run of the pixel at the image's centre.
void find_runs(BackgroundCache& cache) {
  cache.runs.assign(static_cast<std::size_t>(cache.height), {0, 0});
  cache.edges.clear();
  cache.run_pixel = image_row(cache.image, cache.height / 2)[cache.width / 2];
  for (int y = 0; y < cache.height; ++y) {
    const std::uint32_t* row = image_row(cache.image, y);
    std::pair<int, int>& best = cache.runs[static_cast<std::size_t>(y)];
    for (int x = 0; x < cache.width;) {
      if (row[x] != cache.run_pixel) {
        ++x;
        continue;
      }
      const int begin = x;
      while (x < cache.width && row[x] == cache.run_pixel) ++x;
      if (x - begin > best.second - best.first) best = {begin, x};
    }
    cache.edges.insert(cache.edges.end(), row, row + best.first);
    cache.edges.insert(cache.edges.end(), row + best.second, row + cache.width);
  }
}

// Puts the kept image into `target` (same size, ARGB32): the same bytes as copying it whole.
// Within `region` alone when one is given.
void restore(const BackgroundCache& cache, cairo_surface_t* target, const std::vector<PixelBox>& region) {
  cairo_surface_flush(target);
  unsigned char* data = cairo_image_surface_get_data(target);
  const int stride = cairo_image_surface_get_stride(target);
  if (!region.empty()) {
    const unsigned char* from = cairo_image_surface_get_data(cache.image);
    const int from_stride = cairo_image_surface_get_stride(cache.image);
    for (const PixelBox& b : region) {
      const int x0 = std::clamp(b.x0, 0, cache.width), x1 = std::clamp(b.x1, 0, cache.width);
      const int y0 = std::clamp(b.y0, 0, cache.height), y1 = std::clamp(b.y1, 0, cache.height);
      if (x0 >= x1) continue;
      for (int y = y0; y < y1; ++y) {
        std::memcpy(data + static_cast<std::ptrdiff_t>(y) * stride + x0 * 4,
                    from + static_cast<std::ptrdiff_t>(y) * from_stride + x0 * 4, static_cast<std::size_t>(x1 - x0) * 4);
      }
    }
    cairo_surface_mark_dirty(target);
    return;
  }
  const std::uint32_t* edge = cache.edges.data();
  for (int y = 0; y < cache.height; ++y) {
    auto* to = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    const auto [begin, end] = cache.runs[static_cast<std::size_t>(y)];
    std::memcpy(to, edge, static_cast<std::size_t>(begin) * sizeof *to);
    edge += begin;
    std::wmemset(reinterpret_cast<wchar_t*>(to + begin), static_cast<wchar_t>(cache.run_pixel),
                 static_cast<std::size_t>(end - begin));
    std::memcpy(to + end, edge, static_cast<std::size_t>(cache.width - end) * sizeof *to);
    edge += cache.width - end;
  }
  cairo_surface_mark_dirty(target);
}

}  // namespace

void CairoCanvas::settle() const {
  if (held_) settle_background();
  if (clear_first_) {
    // Cleared whole with nothing around it, as a new image is.
    clear_first_ = false;
    cairo_t* cr = cairo_create(surface_);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_destroy(cr);
    content_.reset();
  }
}

void CairoCanvas::settle_background() const {
  const Background b = *held_;
  held_.reset();
  auto* self = const_cast<CairoCanvas*>(this);
  // The calls as floats, compared bit for bit (a NaN colour matches itself).
  const float key[19] = {b.clear.r,  b.clear.g,  b.clear.b,  b.clear.a,    b.rect.left, b.rect.top,
                         b.rect.right, b.rect.bottom, b.rx,   b.ry,         b.fill.r,    b.fill.g,
                         b.fill.b,   b.fill.a,   b.stroke.r, b.stroke.g,   b.stroke.b,  b.stroke.a,
                         b.stroke_width};
  if (b.shapes == 0 && b.clear.a == 0 && clip_depth_ == 0) {
    // Transparent black over the whole image: only where something may have been drawn.
    if (content_) {
      cairo_save(cr_);
      cairo_identity_matrix(cr_);
      cairo_set_operator(cr_, CAIRO_OPERATOR_CLEAR);
      cairo_new_path(cr_);
      cairo_rectangle(cr_, content_->x0, content_->y0, content_->x1 - content_->x0, content_->y1 - content_->y0);
      cairo_fill(cr_);
      cairo_restore(cr_);
      content_.reset();
    }
    return;
  }
  clear_first_ = false;  // painted over, whatever was there
  note_all();
  if (b.shapes == 0) {
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
    self->set_color(b.clear);
    cairo_paint(cr_);
    cairo_restore(cr_);
    return;
  }
  BackgroundCache& cache = t_background;
  const bool reuse = cache.image && cache.width == width_ && cache.height == height_ && cache.shapes == b.shapes &&
                     std::memcmp(cache.key, key, sizeof key) == 0;
  if (!reuse) {
    // Drawn into the image kept for the next frame of the same look, and put back from there.
    if (!cache.image || cache.width != width_ || cache.height != height_) {
      if (cache.image) cairo_surface_destroy(cache.image);
      cache.image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_, height_);
      cache.width = width_;
      cache.height = height_;
    }
    cache.shapes = 0;
    if (cairo_surface_status(cache.image) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(cache.image);
      cache.image = nullptr;
      self->draw_background(b);
      return;
    }
    {
      CairoCanvas into(cache.image);
      into.draw_background(b);
    }
    cairo_surface_flush(cache.image);
    find_runs(cache);
    cache.shapes = b.shapes;
    std::memcpy(cache.key, key, sizeof key);
  }
  if (cairo_image_surface_get_format(surface_) == CAIRO_FORMAT_ARGB32 &&
      cairo_image_surface_get_data(surface_) != nullptr) {
    restore(cache, surface_, region_);
    return;
  }
  cairo_save(cr_);
  cairo_identity_matrix(cr_);
  cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr_, cache.image, 0, 0);
  cairo_paint(cr_);
  cairo_restore(cr_);
}

void CairoCanvas::draw_background(const Background& b) {
  cairo_save(cr_);
  cairo_identity_matrix(cr_);
  cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
  set_color(b.clear);
  cairo_paint(cr_);
  cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
  // The shapes were given under the identity transform, which is what cairo holds here.
  const bool drawable = drawable_;
  drawable_ = true;
  if (b.shapes >= 1) fill_rounded_rect_now(b.rect, b.rx, b.ry, b.fill);
  if (b.shapes >= 2) stroke_rounded_rect_now(b.rect, b.rx, b.ry, b.stroke, b.stroke_width);
  drawable_ = drawable;
  cairo_restore(cr_);
}

void CairoCanvas::fill_now() {
  if (measuring_) {
    cairo_new_path(cr_);
  } else {
    cairo_fill(cr_);
  }
}

void CairoCanvas::stroke_now() {
  if (measuring_) {
    cairo_new_path(cr_);
  } else {
    cairo_stroke(cr_);
  }
}

bool CairoCanvas::begin_stroke(Color c, float width) {
  if (!drawable_ || !finite(width) || width <= 0) return false;
  cairo_new_path(cr_);
  cairo_set_line_width(cr_, width);
  cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr_, CAIRO_LINE_JOIN_MITER);
  set_color(c);
  return true;
}

void CairoCanvas::stroke_rect(RectF r, Color c, float width) {
  settle();
  if (unseen(c)) return;
  if (!finite(r) || !begin_stroke(c, width)) return;
  cairo_rectangle(cr_, r.left, r.top, r.width(), r.height());
  note_path(width);
  if (measuring_) {
    const RectF n = normalized(r);
    note_outline_hole(n.left, n.top, n.right, n.bottom, 0, 0, width);
  }
  stroke_now();
}

void CairoCanvas::rounded_rect_path(RectF r, float rx, float ry) {
  const RoundedRect k = rounded_rect(r, rx, ry);
  if (k.rx <= 0 || k.ry <= 0) {
    cairo_rectangle(cr_, k.l, k.t, k.w, k.h);
    return;
  }
  rounded_rect_path_on(cr_, k.l, k.t, k.w, k.h, k.rx, k.ry);
}

bool CairoCanvas::background_open(int shapes) const {
  return held_ && held_->shapes == shapes && drawable_ && transform_ == Matrix::identity();
}

void CairoCanvas::fill_rounded_rect(RectF r, float rx, float ry, Color c) {
  if (unseen(c)) return;
  if (background_open(0) && finite(r)) {
    held_->shapes = 1;
    held_->rect = r;
    held_->rx = rx;
    held_->ry = ry;
    held_->fill = c;
    return;
  }
  settle();
  if (drawable_ && finite(r) && fill_kept_rounded_rect(r, rx, ry, c)) return;
  fill_rounded_rect_now(r, rx, ry, c);
}

void CairoCanvas::fill_rounded_rect_now(RectF r, float rx, float ry, Color c) {
  if (!drawable_ || !finite(r)) return;
  cairo_new_path(cr_);
  rounded_rect_path(r, rx, ry);
  note_path(0);
  set_color(c);
  fill_now();
}

void CairoCanvas::stroke_rounded_rect(RectF r, float rx, float ry, Color c, float width) {
  if (unseen(c)) return;
  // A border on the held card's own outline is held with it.
  if (background_open(1) && finite(r) && finite(width) && width > 0 &&
      std::memcmp(&r, &held_->rect, sizeof r) == 0 && std::memcmp(&rx, &held_->rx, sizeof rx) == 0 &&
      std::memcmp(&ry, &held_->ry, sizeof ry) == 0) {
    held_->shapes = 2;
    held_->stroke = c;
    held_->stroke_width = width;
    return;
  }
  settle();
  stroke_rounded_rect_now(r, rx, ry, c, width);
}

void CairoCanvas::stroke_rounded_rect_now(RectF r, float rx, float ry, Color c, float width) {
  if (!finite(r) || !begin_stroke(c, width)) return;
  rounded_rect_path(r, rx, ry);
  note_path(width);
  if (measuring_) {
    const RoundedRect k = rounded_rect(r, rx, ry);
    const bool round = k.rx > 0 && k.ry > 0;
    note_outline_hole(k.l, k.t, k.l + k.w, k.t + k.h, round ? k.rx : 0, round ? k.ry : 0, width);
  }
  stroke_now();
}

void CairoCanvas::ellipse_path(PointF center, float rx, float ry) {
  ellipse_path_on(cr_, center.x, center.y, std::fabs(rx), std::fabs(ry));
}

std::optional<double> CairoCanvas::kept_shape_scale() const {
  const Matrix& m = transform_;
  if (m.m12 != 0 || m.m21 != 0 || m.m11 != m.m22 || !(m.m11 > 0)) return std::nullopt;
  return m.m11;
}

bool CairoCanvas::fill_kept_shape(ShapeKey key, PointF anchor, Color c) {
  // The anchor in pixels, to the nearest quarter.
  const Matrix& m = transform_;
  const double qx = std::round((static_cast<double>(anchor.x) * m.m11 + m.dx) * kShapePhases) / kShapePhases;
  const double qy = std::round((static_cast<double>(anchor.y) * m.m22 + m.dy) * kShapePhases) / kShapePhases;
  if (!in_pixel_range(qx) || !in_pixel_range(qy)) return false;
  const double ix = std::floor(qx), iy = std::floor(qy);
  key.phase_x = static_cast<int>((qx - ix) * kShapePhases);
  key.phase_y = static_cast<int>((qy - iy) * kShapePhases);
  if (measuring_) {
    // Where the coverage would go, without making it (a size made only to be measured would
    // count as asked for twice, and be kept).
    const KeptShape::Extent e = KeptShape::extent(key);
    note_device(ix + e.x, iy + e.y, ix + e.x + e.width, iy + e.y + e.height);
    return true;
  }
  const KeptShape* kept = t_shapes.find_or_make(key);
  if (!kept) return false;
  const double x0 = ix + kept->x, y0 = iy + kept->y;
  set_color(c);
  mask_at(kept->coverage, x0, y0);
  note_device(x0, y0, x0 + cairo_image_surface_get_width(kept->coverage),
              y0 + cairo_image_surface_get_height(kept->coverage));
  return true;
}

bool CairoCanvas::fill_kept_circle(PointF center, float r, Color c) {
  const std::optional<double> scale = kept_shape_scale();
  if (!scale) return false;
  const double radius = std::fabs(static_cast<double>(r)) * *scale;
  if (!(radius > 0) || radius > kMaxKeptCircleRadius) return false;
  ShapeKey key;
  key.circle = true;
  key.a = radius;
  return fill_kept_shape(key, center, c);
}

void CairoCanvas::mask_at(cairo_surface_t* mask, double x, double y) {
  cairo_save(cr_);
  cairo_identity_matrix(cr_);
  // Within a region (see set_region) only the part of the mask that reaches it is composited,
  // under a clip of whole pixels: Cairo composites each pixel of a mask at a whole-pixel
  // position as it does without the clip. Under a clip of the painter's own, which may cut
  // pixels in part, the mask goes whole.
  if (!region_.empty() && clip_depth_ == 0 && x == std::floor(x) && y == std::floor(y) && in_pixel_range(x) &&
      in_pixel_range(y)) {
    const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    const PixelBox box{x0, y0, x0 + cairo_image_surface_get_width(mask), y0 + cairo_image_surface_get_height(mask)};
    std::optional<PixelBox> reach;
    for (const PixelBox& b : region_) {
      const PixelBox m = meet(box, b);
      if (!m.empty()) reach = reach ? join(*reach, m) : m;
    }
    if (!reach) {
      cairo_restore(cr_);
      return;
    }
    if (*reach != box) {
      cairo_new_path(cr_);
      cairo_rectangle(cr_, reach->x0, reach->y0, reach->x1 - reach->x0, reach->y1 - reach->y0);
      cairo_clip(cr_);
    }
  }
  cairo_mask_surface(cr_, mask, x, y);
  cairo_restore(cr_);
}

bool CairoCanvas::fill_kept_rounded_rect(RectF r, float rx, float ry, Color c) {
  const std::optional<double> scale = kept_shape_scale();
  if (!scale) return false;
  const RoundedRect k = rounded_rect(r, rx, ry);
  if (!(k.rx > 0) || !(k.ry > 0)) return false;  // a plain rectangle: Cairo fills those fast
  ShapeKey key;
  key.a = k.w * *scale;
  key.b = k.h * *scale;
  key.rx = k.rx * *scale;
  key.ry = k.ry * *scale;
  if (!(key.a * key.b <= kMaxKeptRectArea) || key.a > kMaxKeptRectSide || key.b > kMaxKeptRectSide) return false;
  return fill_kept_shape(key, {static_cast<float>(k.l), static_cast<float>(k.t)}, c);
}

void CairoCanvas::fill_ellipse(PointF center, float rx, float ry, Color c) {
  settle();
  if (unseen(c)) return;
  if (!drawable_ || !finite(center) || !finite(rx) || !finite(ry)) return;
  if (std::fabs(rx) == std::fabs(ry) && fill_kept_circle(center, rx, c)) return;
  cairo_new_path(cr_);
  ellipse_path(center, rx, ry);
  note_path(0);
  set_color(c);
  fill_now();
}

void CairoCanvas::stroke_ellipse(PointF center, float rx, float ry, Color c, float width) {
  settle();
  if (unseen(c)) return;
  if (!finite(center) || !finite(rx) || !finite(ry) || !begin_stroke(c, width)) return;
  ellipse_path(center, rx, ry);
  note_path(width);
  stroke_now();
}

void CairoCanvas::draw_line(PointF a, PointF b, Color c, float width, LineCap cap) {
  settle();
  if (unseen(c)) return;
  if (!finite(a) || !finite(b) || !begin_stroke(c, width)) return;
  cairo_set_line_cap(cr_, cap == LineCap::Round    ? CAIRO_LINE_CAP_ROUND
                          : cap == LineCap::Square ? CAIRO_LINE_CAP_SQUARE
                                                   : CAIRO_LINE_CAP_BUTT);
  cairo_move_to(cr_, a.x, a.y);
  cairo_line_to(cr_, b.x, b.y);
  note_path(width);
  stroke_now();
}

bool CairoCanvas::path_to_cairo(const Path& path) {
  for (const Path::Element& e : path.elements()) {
    if (e.verb != Path::Verb::Close && !finite(e.p)) {
      cairo_new_path(cr_);
      return false;
    }
  }
  for (const Path::Element& e : path.elements()) {
    switch (e.verb) {
      case Path::Verb::Move: cairo_move_to(cr_, e.p.x, e.p.y); break;
      case Path::Verb::Line: cairo_line_to(cr_, e.p.x, e.p.y); break;
      case Path::Verb::Close: cairo_close_path(cr_); break;
    }
  }
  return true;
}

void CairoCanvas::fill_path(const Path& path, Color c) {
  settle();
  if (unseen(c)) return;
  if (!drawable_) return;
  cairo_new_path(cr_);
  if (!path_to_cairo(path)) return;
  note_path(0);
  set_color(c);
  fill_now();
}

void CairoCanvas::stroke_path(const Path& path, Color c, float width) {
  settle();
  if (unseen(c)) return;
  if (!begin_stroke(c, width)) return;
  cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
  if (!path_to_cairo(path)) return;
  note_path(width);
  stroke_now();
}

void CairoCanvas::push_clip(RectF r, bool antialias) {
  settle();
  cairo_save(cr_);
  ++clip_depth_;
  cairo_new_path(cr_);
  if (!drawable_ || !finite(r)) {
    // Under a transform that cannot be inverted the clip has no area; so has a bad rectangle.
    cairo_identity_matrix(cr_);
    cairo_rectangle(cr_, 0, 0, 0, 0);
    cairo_clip(cr_);
    apply_transform();
    clip_boxes_.push_back(PixelBox{});
    return;
  }
  if (!antialias) cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
  cairo_rectangle(cr_, r.left, r.top, r.width(), r.height());
  cairo_clip(cr_);
  cairo_set_antialias(cr_, CAIRO_ANTIALIAS_DEFAULT);
  // What it lets through: the whole pixels the rectangle reaches into, within the clip before.
  const auto [x0, y0, x1, y1] = device_box(r.left, r.top, r.right, r.bottom);
  const PixelBox outer = clip_box();
  auto within = [](double v, int lo, int hi) {
    return static_cast<int>(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi)));
  };
  if (!(x0 <= x1) || !(y0 <= y1)) {  // NaN
    clip_boxes_.push_back(PixelBox{});
    return;
  }
  clip_boxes_.push_back(PixelBox{within(std::floor(x0), outer.x0, outer.x1), within(std::floor(y0), outer.y0, outer.y1),
                                 within(std::ceil(x1), outer.x0, outer.x1), within(std::ceil(y1), outer.y0, outer.y1)});
}

void CairoCanvas::pop_clip() {
  settle();
  if (clip_depth_ == 0) return;
  --clip_depth_;
  if (!clip_boxes_.empty()) clip_boxes_.pop_back();
  cairo_restore(cr_);
  // The transform is not part of the clip: keep the one set since the push.
  apply_transform();
}

void CairoCanvas::draw_text_in(std::string_view text, const TextFormatRef& format, RectF rect,
                               Color c) {
  settle();
  if (unseen(c)) return;
  if (!drawable_ || !format || text.empty() || !finite(rect.left) || !finite(rect.top)) return;
  const text_engine::PlacedLayout placed = text_engine::place(format, text, rect);
  if (!finite(placed.x) || !finite(placed.y)) return;
  set_color(c);
  if (transform_ == Matrix::identity()) {
    if (const text_engine::TextMask* mask = text_engine::text_mask(placed)) {
      const double mx = std::floor(placed.x) + mask->ox, my = std::floor(placed.y) + mask->oy;
      note_rect(mx, my, cairo_image_surface_get_width(mask->surface), cairo_image_surface_get_height(mask->surface),
                0);
      if (!measuring_) mask_at(mask->surface, mx, my);
      return;
    }
  }
  note_all();  // glyphs under a transform: seldom, and not worth measuring
  if (measuring_) return;
  const auto lock = text_engine::lock_fonts();
  for (const text_engine::GlyphRun& run : *placed.runs) {
    glyphs_.assign(run.glyphs.begin(), run.glyphs.end());
    for (cairo_glyph_t& g : glyphs_) {
      g.x += placed.x;
      g.y += placed.y;
    }
    cairo_set_scaled_font(cr_, run.font);
    text_engine::hold_drawing_font(cr_);
    cairo_show_glyphs(cr_, glyphs_.data(), static_cast<int>(glyphs_.size()));
  }
}

void CairoCanvas::draw_text_block(const TextBlockRef& block, PointF origin, Color c) {
  settle();
  if (!drawable_ || !block || !finite(origin)) return;
  cairo_new_path(cr_);
  set_color(c);
  cairo_move_to(cr_, origin.x, origin.y);
  PangoLayout* layout = static_cast<PangoLayout*>(block->layout());
  const auto lock = text_engine::lock_fonts();
  PangoRectangle ink{};
  pango_layout_get_pixel_extents(layout, &ink, nullptr);
  note_rect(origin.x + ink.x, origin.y + ink.y, ink.width, ink.height, 1);
  if (!measuring_) {
    text_engine::hold_layout_fonts(layout, cr_);
    pango_cairo_show_layout(cr_, layout);
  }
  cairo_new_path(cr_);
}

void CairoCanvas::draw_bitmap(const BitmapRef& bitmap, RectF dest, float opacity, RectF source) {
  settle();
  // Cairo paints nothing at an opacity this low.
  if (measuring_ && std::clamp(opacity, 0.0f, 1.0f) < 255.0 / 65535.0) return;
  if (!drawable_ || !bitmap || !finite(dest) || !finite(source) || !finite(opacity)) return;
  const double dw = dest.width(), dh = dest.height(), sw = source.width(), sh = source.height();
  if (dw == 0 || dh == 0 || sw == 0 || sh == 0) return;
  note_rect(std::fmin(dest.left, dest.right), std::fmin(dest.top, dest.bottom), std::fabs(dw), std::fabs(dh), 0);
  if (measuring_) return;
  cairo_save(cr_);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, dest.left, dest.top, dw, dh);
  cairo_clip(cr_);
  cairo_translate(cr_, dest.left, dest.top);
  cairo_scale(cr_, dw / sw, dh / sh);
  cairo_translate(cr_, -source.left, -source.top);
  cairo_set_source_surface(cr_, static_cast<cairo_surface_t*>(bitmap->surface()), 0, 0);
  cairo_pattern_t* pattern = cairo_get_source(cr_);
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_BILINEAR);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_paint_with_alpha(cr_, std::clamp(opacity, 0.0f, 1.0f));
  cairo_restore(cr_);
}

void CairoCanvas::fill_mask(const BitmapRef& mask, PointF origin, Color c) {
  settle();
  if (unseen(c)) return;
  if (!drawable_ || !mask || !finite(origin)) return;
  set_color(c);
  auto* mask_surface = static_cast<cairo_surface_t*>(mask->surface());
  if (cairo_surface_get_type(mask_surface) == CAIRO_SURFACE_TYPE_IMAGE) {
    note_rect(origin.x, origin.y, cairo_image_surface_get_width(mask_surface),
              cairo_image_surface_get_height(mask_surface), 0);
  } else {
    note_all();
  }
  if (!measuring_) cairo_mask_surface(cr_, mask_surface, origin.x, origin.y);
}

void CairoCanvas::draw_svg(const SvgDocumentRef& doc, std::optional<Color> current_color) {
  settle();
  if (!svg_available_ || !drawable_ || !doc) return;
  if (current_color) doc->set_current_color(*current_color);
  const RsvgRectangle viewport{0, 0, doc->viewport_width(), doc->viewport_height()};
  if (const std::optional<RectF>& ink = doc->ink()) {
    // Around the ink librsvg reports, a pixel more each way beside the one for antialiasing:
    // its boxes are measured, not drawn.
    const auto [x0, y0, x1, y1] = device_box(ink->left, ink->top, ink->right, ink->bottom);
    if (std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1)) {
      note_device(x0 - 2, y0 - 2, x1 + 2, y1 + 2);
    } else {
      note_all();
    }
  } else {
    note_all();  // a document may draw anywhere
  }
  if (measuring_) return;
  GError* error = nullptr;
  rsvg_handle_render_document(static_cast<RsvgHandle*>(doc->handle()), cr_, &viewport, &error);
  if (error) g_error_free(error);
  cairo_new_path(cr_);
}

namespace {

// The pixels of `layer` drawn under `m` (a transform that only moves): its bounds, widened to
// whole pixels of the target, in a bitmap of their own. The calls land on the same fractions of
// a pixel as on the target, so the copy shows what drawing them there would.
std::optional<Layer::Raster> make_raster(const Layer& layer, const Matrix& m, bool svg) {
  const RectF b = normalized(layer.bounds());
  const double x0 = std::floor(static_cast<double>(b.left) + m.dx);
  const double y0 = std::floor(static_cast<double>(b.top) + m.dy);
  const double x1 = std::ceil(static_cast<double>(b.right) + m.dx);
  const double y1 = std::ceil(static_cast<double>(b.bottom) + m.dy);
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1) ||
      std::fabs(x0) > kMaxBitmapSide || std::fabs(y0) > kMaxBitmapSide) {
    return std::nullopt;
  }
  const double w = std::max(x1 - x0, 1.0), h = std::max(y1 - y0, 1.0);
  if (w > kMaxBitmapSide || h > kMaxBitmapSide) return std::nullopt;
  BitmapRef pixels = blank_bitmap(static_cast<int>(w), static_cast<int>(h));
  if (!pixels) return std::nullopt;
  auto* surface = static_cast<cairo_surface_t*>(pixels->surface());
  {
    CairoCanvas into(surface);
    into.set_svg_available(svg);
    const Matrix at{1, 0, 0, 1, static_cast<float>(m.dx - x0), static_cast<float>(m.dy - y0)};
    into.set_transform(at);
    layer.calls().replay(into, at);
  }
  cairo_surface_flush(surface);
  return Layer::Raster{std::move(pixels), m, static_cast<int>(x0), static_cast<int>(y0)};
}

}  // namespace

void CairoCanvas::draw_layer(const LayerRef& layer) {
  settle();
  if (!drawable_ || !layer) return;
  const Matrix m = transform_;
  const bool moves_only = m.m11 == 1 && m.m12 == 0 && m.m21 == 0 && m.m22 == 1;
  const std::optional<Layer::Raster>& kept = layer->raster();
  if (moves_only && !(kept && kept->transform == m)) {
    if (auto made = make_raster(*layer, m, svg_available_)) layer->keep_raster(std::move(*made));
  }
  if (!moves_only || !kept || !(kept->transform == m)) {
    Canvas::draw_layer(layer);
    return;
  }
  if (!measuring_) {
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    cairo_set_source_surface(cr_, static_cast<cairo_surface_t*>(kept->pixels->surface()), kept->x,
                             kept->y);
    cairo_paint(cr_);
    cairo_restore(cr_);
  }
  // The copy touches the kept pixels' box, which the next frame's clear must cover.
  note_device(kept->x, kept->y, kept->x + kept->pixels->width(), kept->y + kept->pixels->height());
}

}  // namespace qv::draw2d
