#pragma once
// The TrackMap overlay: the track's outline from the geometry document fitted into the window
// without distortion, the checkered flag across the line, optional corner numbers and the car
// markers. The painter is paint::paint_track_map (painters.h); this header holds its fit rule
// and its per-thread record.

#include <cstddef>
#include <cstdint>
#include <span>

#include "qv_carinfo/src/trackmap_geo.h"
#include "qv_overlays/src/draw/draw2d.h"
#include "qv_overlays/src/painters/trackmap_markers.h"

namespace qv::trackmap {

// The outline's bounding box in the document's units.
struct Bounds {
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};
// Over every point; a NaN coordinate is passed over.
Bounds bounds_of(std::span<const trackmap_geo::Point> points);

// Where the document goes in the window: a point p lands at origin + k (p - min), x to the
// right and y downwards as in the document, no rotation.
struct MapFit {
  float min_x = 0, min_y = 0;
  float k = 0;
  float origin_x = 0, origin_y = 0;
  draw2d::PointF map(trackmap_geo::Point p) const {
    return {origin_x + k * (p.x - min_x), origin_y + k * (p.y - min_y)};
  }
};

// The corner numbers: text size, how far from the outline's middle the label's centre sits,
// and the label box's half size (pixels).
struct CornerLabelStyle {
  float font_px = 0;
  float distance = 0;
  float half_width = 0;
  float half_height = 0;
};
CornerLabelStyle corner_label_style(const TrackMapOptions& options, float scale);

// The largest fit inside the content area less room for the largest marker and half the
// outline, centred on its short side. With corner labels the room also holds a label beside
// the outline (its distance and half its box's height), so labels on the outer side stay in
// the window.
MapFit fit_map(const Bounds& bounds, const TrackMapOptions& options, float scale, float width,
               float height, float content_top, bool corner_labels = false);

// What the painter keeps between frames: the bounding box of the document last drawn, and the
// outline mapped into the window for one document and fit, so a frame only strokes it.
struct TrackMapState {
  std::uint64_t bounds_document = 0;  // 0: none yet (documents are numbered from 1)
  Bounds bounds;

  bool has_outline = false;
  std::uint64_t outline_document = 0;
  std::size_t outline_points = 0;
  std::int32_t outline_track_id = 0;
  MapFit outline_fit;  // compared bit for bit
  draw2d::Path outline;
  std::uint64_t outline_builds = 0;  // how often the outline was mapped
};

// The outline for this document and fit: the kept one when both match, else mapped anew.
const draw2d::Path& outline_path(TrackMapState& state, const trackmap_geo::TrackGeometry& geometry,
                                 const MapFit& fit);

}  // namespace qv::trackmap
