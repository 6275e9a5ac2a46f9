// The FlatTrackMap overlay's painter: the lap unrolled into one horizontal line from the
// start/finish line at the left to the checkered flag at the right, every car a marker along
// it by its lap fraction. Needs no track geometry and keeps nothing between frames.

#include "qv_overlays/src/painters/flattrackmap.h"

#include <algorithm>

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

}  // namespace
}  // namespace qv::flattrackmap

namespace qv::paint {

void paint_flat_track_map(const PaintFrame& f, PainterState& /*state*/) {
  using namespace flattrackmap;
  const trackmap::TrackMapOptions opt = trackmap::read_options(f.options);
  const FlatLayout l = flat_layout(opt, f.scale, f.width, f.height, f.content_top);
  draw_line(f.target, l, trackmap::track_lines(opt, f.scale));
  draw_flag(f.target, l);
  const trackmap::CarMarkerStyle style = trackmap::car_marker_style(opt, f.scale);
  for (const trackmap::CarMarker& m : trackmap::build_car_markers(f.snapshot)) {
    trackmap::draw_car_marker(f.target, m, {marker_x(l, m.lap_dist_pct), l.y}, opt, style);
  }
}

}  // namespace qv::paint
