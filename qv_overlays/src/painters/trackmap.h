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

// What the still part of the map (outline, flag, corner numbers) is drawn from besides the
// geometry: the document, the fit and the options and scale that change how it looks.
struct TrackLayerKey {
  std::uint64_t document = 0;  // 0: none yet (documents are numbered from 1)
  std::size_t points = 0;
  std::int32_t track_id = 0;
  MapFit fit;
  TrackLines lines;
  float scale = 0;
  std::int64_t font_size = 0;
  bool flag = false;
  bool labels = false;
};
// Floats compared bit for bit, so a key holding a NaN still matches itself.
bool same_layer_key(const TrackLayerKey& a, const TrackLayerKey& b);

// What the painter keeps between frames: the bounding box of the document last drawn, and the
// still part of the map as a layer for one key, so a warm frame copies its pixels.
struct TrackMapState {
  std::uint64_t bounds_document = 0;
  Bounds bounds;

  TrackLayerKey layer_key;
  draw2d::LayerRef layer;
  std::uint64_t layer_builds = 0;  // how often the layer was made
};

}  // namespace qv::trackmap
