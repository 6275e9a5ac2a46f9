#pragma once
// The FlatTrackMap overlay's layout: the lap as a horizontal line between `left` (lap fraction
// 0) and `right` (lap fraction 1), the checkered flag from `right` to `flag_end`.

#include <cstdint>

#include "qv_overlays/src/painters/trackmap_markers.h"

namespace qv::flattrackmap {

struct FlatLayout {
  float left = 0;
  float right = 0;
  float y = 0;            // the middle of the band from content_top + 16 to height - 16
  float flag_end = 0;
  float flag_height = 0;  // the outline's width, at least 16
};

FlatLayout flat_layout(const trackmap::TrackMapOptions& options, float scale, float width,
                       float height, float content_top);

// The line and the flag, drawn once for a layout and its colours and kept as a layer, so a warm
// frame copies their pixels and draws only the markers.
struct FlatTrackMapState {
  FlatLayout layout;
  trackmap::TrackLines lines;
  draw2d::LayerRef layer;
  std::uint64_t layer_builds = 0;  // how often the layer was made
};

// Where a car at `lap_dist_pct` sits (clamped to the line; NaN stays NaN and is not drawn).
float marker_x(const FlatLayout& layout, float lap_dist_pct);

}  // namespace qv::flattrackmap
