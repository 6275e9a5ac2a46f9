#pragma once
// What the two track maps (FlatTrackMap and TrackMap) share: their options, the colours and
// widths of the lap line, the checkered start/finish flag's cells, and the cars drawn as round
// markers in class colours (a ring for the leader, a ring for the player, a short label).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/engine/runtime_snapshot.h"
#include "qv_overlays/src/draw/draw2d.h"
#include "qv_overlays/src/options.h"

namespace qv::trackmap {

// What a marker's label shows.
enum class DisplayMode : std::uint8_t { CarNumber, Position, LivePosition };

// The options both maps read (TrackMap alone reads the last two). Sizes as set, before scaling.
struct TrackMapOptions {
  bool show_car_numbers = true;
  DisplayMode display_mode = DisplayMode::CarNumber;
  std::int64_t driver_circle_size = 40;  // 10 .. 100, diameter
  std::int64_t player_circle_size = 40;  // 10 .. 100, diameter
  std::int64_t font_size = 100;          // 50 .. 200 percent
  std::int64_t line_width = 20;          // 5 .. 40
  std::int64_t outline_width = 40;       // 10 .. 80
  bool invert_track_colors = false;
  bool use_highlight_color = false;
  bool invert_leader_color = false;
  bool show_start_finish = true;
  bool show_corner_labels = false;
};

// Every key with its default and range: integers only as JSON integers (40.0 counts as
// missing), then clamped; "displayMode" other than "position" or "livePosition" is the car
// number.
TrackMapOptions read_options(const OverlayOptions& options);

// The lap line: a dark outline stroked first, the light line over it (swapped by
// invertTrackColors); widths in pixels.
struct TrackLines {
  draw2d::Color outline;
  draw2d::Color line;
  float outline_width = 0;
  float line_width = 0;
};
TrackLines track_lines(const TrackMapOptions& options, float scale);
// Equal colours and widths (compared bit for bit).
bool same_lines(const TrackLines& a, const TrackLines& b);

// The largest marker's radius in pixels.
float max_marker_radius(const TrackMapOptions& options, float scale);

// One cell of the checkered start/finish flag: four columns by two rows, top-left dark.
struct StartFinishCell {
  std::uint64_t column = 0;
  std::uint64_t row = 0;
  bool dark = false;
};
std::array<StartFinishCell, 8> start_finish_cells();
draw2d::Color start_finish_cell_color(const StartFinishCell& cell);
// The eight cells from `origin` in cells of `cell_w` by `cell_h`, under the transform in force.
void draw_start_finish_flag(draw2d::Canvas& target, draw2d::PointF origin, float cell_w,
                            float cell_h);

// One car drawn on a map.
struct CarMarker {
  std::string car_number;
  float lap_dist_pct = 0;
  std::int32_t class_color = -1;  // 0xRRGGBB, -1 unknown
  std::int32_t position = 0;      // the snapshot's overall position
  std::int32_t live_position = 0; // 1-based place by race distance among the markers
  std::uint8_t is_player = 0;
  bool is_leader = false;         // position 1
  std::uint8_t on_pit_road = 0;
};

// The markers in drawing order: every car in the world but the pace car, by lap fraction
// ascending (equal fractions in record order), the player's car last, over everybody.
std::vector<CarMarker> build_car_markers(const omb::RuntimeSnapshot& snapshot);

// The marker's label: "P" on pit road, else the position, the live position or the car number
// as the display mode says.
std::string marker_label(const CarMarker& marker, DisplayMode mode);

// Sizes and colours every marker of a frame shares.
struct CarMarkerStyle {
  float driver_radius = 0;  // pixels
  float player_radius = 0;
  draw2d::TextFormatRef label;
  float label_half_height = 0;
  float label_min_half_width = 0;
  float leader_gap = 0;
  float player_gap = 0;
  float ring_width = 0;
  draw2d::Color player_ring;
};
CarMarkerStyle car_marker_style(const TrackMapOptions& options, float scale);

// The circle's fill: the class colour, or the accent colour when it is unknown.
draw2d::Color marker_fill(std::int32_t class_color);

// One marker centred on `centre`: circle, leader ring, player ring, label.
void draw_car_marker(draw2d::Canvas& target, const CarMarker& marker, draw2d::PointF centre,
                     const TrackMapOptions& options, const CarMarkerStyle& style);

}  // namespace qv::trackmap
