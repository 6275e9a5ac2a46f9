// The track maps' shared pieces: options, lap line colours, the start/finish flag and the car
// markers.

#include "qv_overlays/src/painters/trackmap_markers.h"

#include <algorithm>
#include <cmath>

#include "fmt/format.h"
#include "qv_leaderboard/src/ordering.h"
#include "qv_overlays/src/draw/formatters.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/paint/palette.h"

namespace qv::trackmap {

namespace {

using draw2d::Color;
using draw2d::PointF;
using draw2d::RectF;

// Applied to both strokes, so inverting the colours leaves the opacity as it was.
constexpr float kLineAlpha = 0.92f;
constexpr Color FLAG_DARK = draw2d::rgb_hex(0x1A1A1A, 0.95f);
constexpr Color FLAG_LIGHT{1.0f, 1.0f, 1.0f, 0.95f};
constexpr Color LEADER_RING = paint::COLOR_ORANGE;
constexpr Color PLAYER_RING_HIGHLIGHT = paint::COLOR_PURPLE;

constexpr float kLabelSize = 13.0f;    // scaled, and by trackmapFontSize percent
// The two gaps are added to the circle's radius. At scale 1 a circle of diameter 40 gets its
// leader ring at radius 23 and its player ring at 21.5, so a leading player shows two rings.
constexpr float kLeaderGap = 3.0f;     // scaled
constexpr float kPlayerGap = 1.5f;     // scaled
constexpr float kRingWidth = 2.0f;     // scaled

// The match is exact and case-sensitive: "Position" gives the car number.
DisplayMode display_mode(std::string_view text) {
  if (text == "position") return DisplayMode::Position;
  if (text == "livePosition") return DisplayMode::LivePosition;
  return DisplayMode::CarNumber;
}

}  // namespace

// The defaults passed here equal the member initialisers of TrackMapOptions; change both together,
// or a default-built struct and an empty option set will disagree.
TrackMapOptions read_options(const OverlayOptions& o) {
  TrackMapOptions t;
  t.show_car_numbers = overlay_option_bool(o, "showCarNumbers", true);
  t.display_mode = display_mode(overlay_option_str(o, "displayMode", "carNumber"));
  t.driver_circle_size = paint::option_int(o, "driverCircleSize", 40, 10, 100);
  t.player_circle_size = paint::option_int(o, "playerCircleSize", 40, 10, 100);
  t.font_size = paint::option_int(o, "trackmapFontSize", 100, 50, 200);
  t.line_width = paint::option_int(o, "trackLineWidth", 20, 5, 40);
  t.outline_width = paint::option_int(o, "trackOutlineWidth", 40, 10, 80);
  t.invert_track_colors = overlay_option_bool(o, "invertTrackColors", false);
  t.use_highlight_color = overlay_option_bool(o, "useHighlightColor", false);
  t.invert_leader_color = overlay_option_bool(o, "invertLeaderColor", false);
  t.show_start_finish = overlay_option_bool(o, "showStartFinish", true);
  t.show_corner_labels = overlay_option_bool(o, "showCornerLabels", false);
  return t;
}

TrackLines track_lines(const TrackMapOptions& o, float s) {
  TrackLines l;
  l.outline = paint::with_alpha(paint::COLOR_BACKGROUND, kLineAlpha);
  l.line = paint::with_alpha(paint::COLOR_TEXT, kLineAlpha);
  // Only the colours trade places. The widths stay with their strokes, so the outline keeps its
  // own width under either setting.
  if (o.invert_track_colors) std::swap(l.outline, l.line);
  l.outline_width = static_cast<float>(o.outline_width) * s;
  l.line_width = static_cast<float>(o.line_width) * s;
  return l;
}

bool same_lines(const TrackLines& a, const TrackLines& b) {
  return a.outline == b.outline && a.line == b.line && paint::same_bits(a.outline_width, b.outline_width) &&
         paint::same_bits(a.line_width, b.line_width);
}

// Covers the circle alone: the leader and player rings are drawn outside this radius. Diameters 40
// and 60 at scale 1.5 give 60 * 0.5 * 1.5 = 45.
float max_marker_radius(const TrackMapOptions& o, float s) {
  return static_cast<float>(std::max(o.player_circle_size, o.driver_circle_size)) * 0.5f * s;
}

// ---- Start/finish flag ----------------------------------------------------------------------

std::array<StartFinishCell, 8> start_finish_cells() {
  // A cell is dark when column + row is even, which makes neighbours differ across and down.
  return {{{0, 0, true}, {1, 0, false}, {2, 0, true}, {3, 0, false},
           {0, 1, false}, {1, 1, true}, {2, 1, false}, {3, 1, true}}};
}

Color start_finish_cell_color(const StartFinishCell& cell) {
  return cell.dark ? FLAG_DARK : FLAG_LIGHT;
}

// The origin is the corner of cell (0, 0), not the flag's middle. With 5 by 5 cells from (0, 0)
// the last cell covers x 15 to 20 and y 5 to 10.
void draw_start_finish_flag(draw2d::Canvas& target, PointF origin, float cell_w, float cell_h) {
  for (const StartFinishCell& c : start_finish_cells()) {
    const float x = origin.x + static_cast<float>(c.column) * cell_w;
    const float y = origin.y + static_cast<float>(c.row) * cell_h;
    target.fill_rounded_rect(RectF{x, y, x + cell_w, y + cell_h}, 0, 0, start_finish_cell_color(c));
  }
}

// ---- Markers --------------------------------------------------------------------------------

std::vector<CarMarker> build_car_markers(const omb::RuntimeSnapshot& s) {
  std::vector<CarMarker> markers;
  std::vector<leaderboard::LapPair> pairs;
  for (const omb::SnapshotCar& c : paint::snapshot_cars(s)) {
    // Skipping before either push keeps the two vectors parallel: pairs[i] and markers[i] describe
    // the same car.
    if (c.car_idx < 0 || c.car_idx == s.pace_car_idx || c.track_surface == -1) continue;
    pairs.push_back({c.lap, c.lap_dist_pct});
    // The initialisers follow CarMarker's field order. The 0 is the live position, filled in once
    // all the distances are collected.
    markers.push_back(CarMarker{draw2d::string_from_c_chars(c.car_number), c.lap_dist_pct,
                                c.car_class_color, c.position, 0, c.is_player,
                                c.position == 1, c.on_pit_road});
  }
  // Has to run before the sort below, because live[i] matches markers[i] only while the markers
  // are in record order.
  const std::vector<std::int32_t> live = leaderboard::positions_by_distance(pairs);
  for (std::size_t i = 0; i < markers.size() && i < live.size(); ++i) {
    markers[i].live_position = live[i];
  }
  paint::stable_sort_by_float_key(markers.begin(), markers.end(),
                                  [](const CarMarker& m) { return m.lap_dist_pct; });
  const auto player = std::find_if(markers.begin(), markers.end(),
                                   [](const CarMarker& m) { return m.is_player != 0; });
  // Rotating moves one marker to the end and keeps the others sorted: A, P, B, C becomes A, B, C,
  // P. A swap with the last marker would break the lap order.
  if (player != markers.end()) std::rotate(player, player + 1, markers.end());
  return markers;
}

std::string marker_label(const CarMarker& m, DisplayMode mode) {
  // Pit road outranks every display mode.
  if (m.on_pit_road != 0) return "P";
  switch (mode) {
    case DisplayMode::Position:
      // A negative position is shown as 0.
      return fmt::format("{}", std::max(m.position, 0));
    case DisplayMode::LivePosition:
      return fmt::format("{}", std::max(m.live_position, 0));
    case DisplayMode::CarNumber:
      break;
  }
  return m.car_number;
}

CarMarkerStyle car_marker_style(const TrackMapOptions& o, float s) {
  CarMarkerStyle st;
  st.driver_radius = static_cast<float>(o.driver_circle_size) * 0.5f * s;
  st.player_radius = static_cast<float>(o.player_circle_size) * 0.5f * s;
  // The option is a percentage: at scale 1.5 and 120 percent the text is 13 * 1.5 * 1.2 = 23.4
  // pixels.
  const float font_px = kLabelSize * s * static_cast<float>(o.font_size) / 100.0f;
  st.label = draw2d::text_format_centered("Barlow", font_px, 700);
  // Half the label box's height follows the font: 13 pixels give 7.8, and a minimum half width of
  // 12.48. The floor of 4 takes over below about 6.7 pixels.
  st.label_half_height = std::max(0.6f * font_px, 4.0f);
  st.label_min_half_width = 1.6f * st.label_half_height;
  st.leader_gap = kLeaderGap * s;
  st.player_gap = kPlayerGap * s;
  st.ring_width = kRingWidth * s;
  st.player_ring = o.use_highlight_color ? PLAYER_RING_HIGHLIGHT : paint::COLOR_ACCENT;
  return st;
}

Color marker_fill(std::int32_t class_color) {
  // Any negative value counts as unknown, and is caught before the cast to unsigned would turn it
  // into a large number.
  if (class_color < 0) return paint::COLOR_ACCENT;
  return draw2d::rgb_hex(static_cast<std::uint32_t>(class_color));
}

void draw_car_marker(draw2d::Canvas& target, const CarMarker& m, PointF centre,
                     const TrackMapOptions& o, const CarMarkerStyle& st) {
  const float r = m.is_player != 0 ? st.player_radius : st.driver_radius;
  const Color fill = marker_fill(m.class_color);
  target.fill_ellipse(centre, r, r, fill);
  if (m.is_leader) {
    // The inverted ring is the fill's complement per channel, fully opaque: (1, 0.5, 0) becomes
    // (0, 0.5, 1).
    const Color ring =
        o.invert_leader_color ? Color{1.0f - fill.r, 1.0f - fill.g, 1.0f - fill.b, 1.0f} : LEADER_RING;
    target.stroke_ellipse(centre, r + st.leader_gap, r + st.leader_gap, ring, st.ring_width);
  }
  if (m.is_player != 0) {
    target.stroke_ellipse(centre, r + st.player_gap, r + st.player_gap, st.player_ring, st.ring_width);
  }
  // Turning the numbers off also removes the "P" of cars on pit road, as it is part of the label.
  if (!o.show_car_numbers) return;
  // The box may be wider than a small circle, so its text has room: radius 5 with a 13 pixel font
  // still gets a half width of 12.48.
  const float hw = std::max(r, st.label_min_half_width);
  const float hh = st.label_half_height;
  draw2d::draw_text(target, marker_label(m, o.display_mode), st.label,
                    RectF{centre.x - hw, centre.y - hh, centre.x + hw, centre.y + hh},
                    paint::COLOR_TEXT);
}

}  // namespace qv::trackmap
