// The TrackMap overlay's painter: the outline of the current track fitted into the window, the
// checkered flag turned across the track at the line, corner numbers beside the outline when
// asked for, and every car as a marker at its place on the lap. What does not move (outline,
// flag, corner numbers) is one layer kept per document, fit and options, so a warm frame copies
// its pixels and draws only the markers.

#include "qv_overlays/src/painters/trackmap.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/painters.h"

namespace qv::trackmap {

namespace {

using draw2d::PointF;
using draw2d::RectF;
using trackmap_geo::Point;

constexpr float kMargin = 16.0f;
constexpr float kMinExtent = 0.001f;    // document units
constexpr float kLook = 0.002f;         // lap fraction either side for the track's direction
constexpr float kMinDirection = 1.1920929e-7f;
constexpr float kFlagMinWidth = 16.0f;  // across the track
constexpr float kFlagHeight = 10.0f;    // scaled, along the track; at least kFlagMinHeight
constexpr float kFlagMinHeight = 8.0f;
constexpr float kMessageSize = 14.0f;   // scaled
constexpr float kCornerSize = 11.0f;    // scaled, and by trackmapFontSize percent
constexpr float kCornerAlpha = 0.85f;
constexpr float kCornerGap = 10.0f;     // scaled; at least kCornerMinGap
constexpr float kCornerMinGap = 6.0f;
constexpr float kCornerMinHalfWidth = 12.0f;

using paint::same_bits;

bool same_fit(const MapFit& a, const MapFit& b) {
  return same_bits(a.min_x, b.min_x) && same_bits(a.min_y, b.min_y) && same_bits(a.k, b.k) &&
         same_bits(a.origin_x, b.origin_x) && same_bits(a.origin_y, b.origin_y);
}

// The flag's size: across the track (the outline's width, at least kFlagMinWidth) and along it.
struct FlagSize {
  float across = 0;
  float along = 0;
};
FlagSize flag_size(const TrackLines& lines, float scale) {
  return {std::max(lines.outline_width, kFlagMinWidth), std::max(kFlagHeight * scale, kFlagMinHeight)};
}

}  // namespace

bool same_layer_key(const TrackLayerKey& a, const TrackLayerKey& b) {
  return a.document == b.document && a.points == b.points && a.track_id == b.track_id &&
         same_fit(a.fit, b.fit) && same_lines(a.lines, b.lines) && same_bits(a.scale, b.scale) &&
         a.font_size == b.font_size && a.flag == b.flag && a.labels == b.labels;
}

Bounds bounds_of(std::span<const Point> points) {
  Bounds b{NAN, NAN, NAN, NAN};
  for (const Point& p : points) {
    b.min_x = std::fmin(b.min_x, p.x);
    b.min_y = std::fmin(b.min_y, p.y);
    b.max_x = std::fmax(b.max_x, p.x);
    b.max_y = std::fmax(b.max_y, p.y);
  }
  return b;
}

CornerLabelStyle corner_label_style(const TrackMapOptions& o, float s) {
  CornerLabelStyle c;
  c.font_px = kCornerSize * s * static_cast<float>(o.font_size) / 100.0f;
  c.distance = std::max(kCornerGap * s, kCornerMinGap) + static_cast<float>(o.outline_width) * s * 0.5f;
  c.half_width = std::max(1.4f * c.font_px, kCornerMinHalfWidth);
  c.half_height = 0.6f * c.half_width;
  return c;
}

MapFit fit_map(const Bounds& b, const TrackMapOptions& o, float s, float w, float h, float ct,
               bool corner_labels) {
  float pad = std::max(max_marker_radius(o, s), static_cast<float>(o.outline_width) * s * 0.5f);
  if (corner_labels) {
    const CornerLabelStyle c = corner_label_style(o, s);
    pad = std::max(pad, c.distance + c.half_height);
  }
  const PointF tl{kMargin + pad, ct + pad};
  const PointF br{std::max(w - kMargin - pad, tl.x + 1.0f), std::max(h - kMargin - pad, tl.y + 1.0f)};
  const PointF avail{br.x - tl.x, br.y - tl.y};
  const PointF extent{std::max(b.max_x - b.min_x, kMinExtent), std::max(b.max_y - b.min_y, kMinExtent)};
  float k = std::min(avail.x / extent.x, avail.y / extent.y);
  if (std::isnan(k)) k = avail.x / extent.x;
  MapFit fit;
  fit.min_x = b.min_x;
  fit.min_y = b.min_y;
  fit.k = k;
  fit.origin_x = tl.x + (avail.x - extent.x * k) * 0.5f;
  fit.origin_y = tl.y + (avail.y - extent.y * k) * 0.5f;
  return fit;
}

namespace {

const Bounds& document_bounds(TrackMapState& st, const trackmap_geo::TrackGeometry& g) {
  if (st.bounds_document != g.document_id) {
    st.bounds = bounds_of(g.points);
    st.bounds_document = g.document_id;
  }
  return st.bounds;
}

// The window point of the outline at a lap fraction.
PointF at_fraction(const trackmap_geo::TrackGeometry& g, const MapFit& fit, float t) {
  return fit.map(trackmap_geo::position_at(g, t));
}

// The unit direction of travel at a lap fraction, or none when the outline does not move there.
bool direction_at(const trackmap_geo::TrackGeometry& g, const MapFit& fit, float t, PointF& d) {
  const PointF b = at_fraction(g, fit, t - kLook);
  const PointF f = at_fraction(g, fit, t + kLook);
  const float len = std::hypot(f.x - b.x, f.y - b.y);
  if (!(len > kMinDirection)) return false;
  d = {(f.x - b.x) / len, (f.y - b.y) / len};
  return true;
}

void draw_unavailable(const paint::PaintFrame& f) {
  draw2d::draw_text(f.target,
                    overlay_language_spanish() ? "Mapa de circuito no disponible"
                                               : "Track map not available",
                    draw2d::text_format_centered("Barlow", kMessageSize * f.scale, 700),
                    RectF{kMargin, f.content_top, f.width - kMargin, f.height - kMargin},
                    paint::COLOR_TEXT_DIM);
}

void draw_outline(draw2d::Canvas& target, const draw2d::Path& path, const TrackLines& lines) {
  if (path.empty()) return;
  target.stroke_path(path, lines.outline, lines.outline_width);
  target.stroke_path(path, lines.line, lines.line_width);
}

// The flag centred on the line, its columns across the track and its rows along it.
void draw_flag(draw2d::Canvas& target, const trackmap_geo::TrackGeometry& g, const MapFit& fit,
               const TrackLines& lines, float scale) {
  const PointF p = at_fraction(g, fit, 0.0f);
  PointF d{1.0f, 0.0f};
  if (!direction_at(g, fit, 0.0f, d)) d = {1.0f, 0.0f};
  const draw2d::Matrix turn{-d.y, d.x, -d.x, -d.y, p.x + p.x * d.y + p.y * d.x,
                            p.y - p.x * d.x + p.y * d.y};
  const draw2d::Matrix before = target.transform();
  target.set_transform(turn);
  const FlagSize size = flag_size(lines, scale);
  draw_start_finish_flag(target, {p.x - size.across / 2.0f, p.y - size.along / 2.0f},
                         size.across / 4.0f, size.along / 2.0f);
  target.set_transform(before);
}

// "T<n>" beside each corner's apex, on the side away from the middle of the map.
void draw_corner_labels(draw2d::Canvas& target, const trackmap_geo::TrackGeometry& g,
                        const MapFit& fit, const Bounds& b, const TrackMapOptions& o, float scale) {
  const CornerLabelStyle st = corner_label_style(o, scale);
  const draw2d::TextFormatRef format = draw2d::text_format_centered("Barlow", st.font_px, 700);
  const draw2d::Color color = paint::with_alpha(paint::COLOR_TEXT, kCornerAlpha);
  const float dist = st.distance, hw = st.half_width, hh = st.half_height;
  const PointF c = fit.map({(b.min_x + b.max_x) / 2.0f, (b.min_y + b.max_y) / 2.0f});
  // A label that would meet one drawn before it (corners close together, a large font) is left
  // out: each text keeps a fifth of the font size clear around it.
  const float clear = st.font_px * 0.2f;
  std::vector<RectF> drawn;
  for (const trackmap_geo::TrackCorner& corner : g.corners) {
    const float t = corner.apex_m / g.length_m;
    const PointF q = at_fraction(g, fit, t);
    PointF d{1.0f, 0.0f};
    PointF n{0.0f, -1.0f};
    if (direction_at(g, fit, t, d)) n = {d.y, -d.x};
    if (!((q.x - c.x) * n.x + (q.y - c.y) * n.y > 0)) n = {-n.x, -n.y};
    const PointF l{q.x + n.x * dist, q.y + n.y * dist};
    const std::string text = fmt::format("T{}", corner.number);
    const draw2d::TextExtent e = draw2d::text_extent(format, text);
    const RectF ink{l.x - e.width / 2.0f - clear, l.y - e.height / 2.0f - clear,
                    l.x + e.width / 2.0f + clear, l.y + e.height / 2.0f + clear};
    if (std::any_of(drawn.begin(), drawn.end(), [&ink](const RectF& o) {
          return ink.left < o.right && o.left < ink.right && ink.top < o.bottom && o.top < ink.bottom;
        })) {
      continue;
    }
    drawn.push_back(ink);
    draw2d::draw_text(target, text, format, RectF{l.x - hw, l.y - hh, l.x + hw, l.y + hh}, color);
  }
}

// Where the still part can draw, in window pixels: the fitted box, widened by half the
// outline, the flag's half diagonal or a corner label's distance and width (its text may run a
// little past its box), whichever reaches furthest, and kept inside the window.
RectF layer_bounds(const TrackLayerKey& key, const Bounds& b, const TrackMapOptions& o, float w,
                   float h) {
  float reach = key.lines.outline_width / 2.0f;
  if (key.flag) {
    const FlagSize size = flag_size(key.lines, key.scale);
    reach = std::max(reach, std::hypot(size.across, size.along) / 2.0f);
  }
  if (key.labels) {
    const CornerLabelStyle c = corner_label_style(o, key.scale);
    reach = std::max(reach, c.distance + 2.0f * c.half_width);
  }
  reach += 2.0f;  // antialiasing
  const PointF lo = key.fit.map({b.min_x, b.min_y}), hi = key.fit.map({b.max_x, b.max_y});
  return RectF{std::fmax(lo.x - reach, 0.0f), std::fmax(lo.y - reach, 0.0f),
               std::fmin(hi.x + reach, w), std::fmin(hi.y + reach, h)};
}

// The layer for `key`: the kept one when it was made for the same key, else made anew.
const draw2d::LayerRef& track_layer(TrackMapState& st, const TrackLayerKey& key,
                                    const trackmap_geo::TrackGeometry& g, const Bounds& b,
                                    const TrackMapOptions& o, float w, float h) {
  if (st.layer && same_layer_key(st.layer_key, key)) return st.layer;
  auto layer = std::make_shared<draw2d::Layer>(layer_bounds(key, b, o, w, h));
  draw2d::Canvas& target = layer->canvas();
  if (!g.points.empty()) {
    draw2d::Path outline;
    outline.move_to(key.fit.map(g.points.front()));
    for (std::size_t i = 1; i < g.points.size(); ++i) outline.line_to(key.fit.map(g.points[i]));
    outline.close();
    draw_outline(target, outline, key.lines);
  }
  if (key.flag) draw_flag(target, g, key.fit, key.lines, key.scale);
  if (key.labels) draw_corner_labels(target, g, key.fit, b, o, key.scale);
  st.layer = std::move(layer);
  st.layer_key = key;
  ++st.layer_builds;
  return st.layer;
}

}  // namespace
}  // namespace qv::trackmap

namespace qv::paint {

void paint_track_map(const PaintFrame& f, PainterState& state) {
  using namespace trackmap;
  const trackmap_geo::TrackGeometry* g = f.geometry;
  if (!g || f.snapshot.track_id < 1 || f.snapshot.track_id != g->track_id) return draw_unavailable(f);
  const TrackMapOptions opt = read_options(f.options);
  TrackMapState& st = state.record<TrackMapState>();
  const Bounds bounds = document_bounds(st, *g);
  TrackLayerKey key;
  key.document = g->document_id;
  key.points = g->points.size();
  key.track_id = g->track_id;
  key.labels = opt.show_corner_labels && !g->corners.empty();
  key.fit = fit_map(bounds, opt, f.scale, f.width, f.height, f.content_top, key.labels);
  key.lines = track_lines(opt, f.scale);
  key.scale = f.scale;
  key.font_size = opt.font_size;
  key.flag = opt.show_start_finish;
  f.target.draw_layer(track_layer(st, key, *g, bounds, opt, f.width, f.height));
  const CarMarkerStyle style = car_marker_style(opt, f.scale);
  for (const CarMarker& m : build_car_markers(f.snapshot)) {
    draw_car_marker(f.target, m, at_fraction(*g, key.fit, m.lap_dist_pct), opt, style);
  }
}

}  // namespace qv::paint
