// The FlatTrackMap overlay's painter: the lap unrolled into one horizontal line from the
// start/finish line at the left to the checkered flag at the right, every car a marker along
// it by its lap fraction. Needs no track geometry; the line and the flag are kept as a layer.

#include "qv_overlays/src/painters/flattrackmap.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/painters/painters.h"
#include "qv_overlays/src/painters/trackmap_markers.h"

namespace qv::flattrackmap {

namespace {
constexpr float kMargin = 16.0f;
constexpr float kFlagRoom = 28.0f;     // scaled; at least kFlagRoomMin
constexpr float kFlagRoomMin = 14.0f;
constexpr float kFlagMinHeight = 16.0f;
}  // namespace

FlatLayout flat_layout(const trackmap::TrackMapOptions& o, float scale, float width, float height,
                       float content_top) {
  FlatLayout l;
  const float max_radius = trackmap::max_marker_radius(o, scale);
  l.left = kMargin + max_radius;
  l.right = std::max(width - kMargin - max_radius - std::max(kFlagRoom * scale, kFlagRoomMin),
                     l.left + 1.0f);
  l.y = ((content_top + kMargin) + std::max(height - kMargin, content_top + kMargin + 1.0f)) / 2.0f;
  l.flag_end = std::max(width - kMargin, l.right + 1.0f);
  l.flag_height = std::max(static_cast<float>(o.outline_width) * scale, kFlagMinHeight);
  return l;
}

float marker_x(const FlatLayout& l, float lap_dist_pct) {
  return l.left + std::clamp(lap_dist_pct, 0.0f, 1.0f) * (l.right - l.left);
}

namespace {

void draw_line(draw2d::Canvas& target, const FlatLayout& l, const trackmap::TrackLines& lines) {
  target.draw_line({l.left, l.y}, {l.right, l.y}, lines.outline, lines.outline_width);
  target.draw_line({l.left, l.y}, {l.right, l.y}, lines.line, lines.line_width);
}

void draw_flag(draw2d::Canvas& target, const FlatLayout& l) {
  if (!(l.flag_end > l.right)) return;
  const float h = l.flag_height;
  trackmap::draw_start_finish_flag(target, {l.right, l.y - h / 2.0f}, (l.flag_end - l.right) / 4.0f,
                                   h / 2.0f);
}

using paint::same_bits;

// Floats bit for bit, so a layout holding a NaN still matches itself.
bool same_layout(const FlatLayout& a, const FlatLayout& b) {
  return same_bits(a.left, b.left) && same_bits(a.right, b.right) && same_bits(a.y, b.y) &&
         same_bits(a.flag_end, b.flag_end) && same_bits(a.flag_height, b.flag_height);
}

// The line and the flag for this layout and these colours: the kept layer when it was made for
// them, else a new one. Its bounds hold the wider stroke's half and the flag, in the window.
const draw2d::LayerRef& line_layer(FlatTrackMapState& st, const FlatLayout& l,
                                   const trackmap::TrackLines& lines, float width, float height) {
  if (st.layer && same_layout(st.layout, l) && trackmap::same_lines(st.lines, lines)) return st.layer;
  const float reach =
      std::max({lines.outline_width, lines.line_width, l.flag_height}) / 2.0f + 2.0f;
  const draw2d::RectF bounds{std::fmax(l.left - reach, 0.0f), std::fmax(l.y - reach, 0.0f),
                             std::fmin(std::fmax(l.flag_end, l.right) + reach, width),
                             std::fmin(l.y + reach, height)};
  auto layer = std::make_shared<draw2d::Layer>(bounds);
  draw_line(layer->canvas(), l, lines);
  draw_flag(layer->canvas(), l);
  st.layer = std::move(layer);
  st.layout = l;
  st.lines = lines;
  ++st.layer_builds;
  return st.layer;
}

}  // namespace
}  // namespace qv::flattrackmap

namespace qv::paint {

void paint_flat_track_map(const PaintFrame& f, PainterState& state) {
  using namespace flattrackmap;
  const trackmap::TrackMapOptions opt = trackmap::read_options(f.options);
  const FlatLayout l = flat_layout(opt, f.scale, f.width, f.height, f.content_top);
  f.target.draw_layer(line_layer(state.record<FlatTrackMapState>(), l,
                                 trackmap::track_lines(opt, f.scale), f.width, f.height));
  const trackmap::CarMarkerStyle style = trackmap::car_marker_style(opt, f.scale);
  for (const trackmap::CarMarker& m : trackmap::build_car_markers(f.snapshot)) {
    trackmap::draw_car_marker(f.target, m, {marker_x(l, m.lap_dist_pct), l.y}, opt, style);
  }
}

}  // namespace qv::paint
