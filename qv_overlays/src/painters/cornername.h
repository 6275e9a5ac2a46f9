#pragma once
// The CornerName overlay's texts: the corner's name with an arrow for its direction, and the
// distance texts under it.

#include <string>

#include "qv_carinfo/src/trackmap_geo.h"
#include "qv_overlays/src/paint/paint_frame.h"

namespace qv::cornername {

// "‹ T4" for a corner turning one way, "T5 ›" for one with a negative direction.
std::string turn_label(const trackmap_geo::TrackCorner& corner);
// "{}m" of the metres rounded half away from zero; negative and NaN as 0.
std::string distance_label(float metres);
// "T6 · 240m": the corner and the distance to its start ahead of `position_m` around the lap.
std::string distance_to_corner_label(float position_m, float length_m,
                                     const trackmap_geo::TrackCorner& corner);

// "Corner data not available", centred in the frame's content: what the corner overlays show
// when the track geometry is missing or for another track.
void draw_corner_data_unavailable(const paint::PaintFrame& f);

}  // namespace qv::cornername
