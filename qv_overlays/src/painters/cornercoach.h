#pragma once
// The CornerCoach overlay: the corner just driven (T7 · EXIT) and one or two metric blocks, each
// a label, an optional score and a bar of three or five coloured zones with the score's zone
// outlined and a small triangle marking the score. The painter is paint::paint_corner_coach
// (painters.h); the analysis it draws is cornercoach_analysis.h.

#include <cstddef>
#include <span>

#include "qv_overlays/src/draw/draw2d.h"
#include "qv_overlays/src/painters/cornercoach_analysis.h"

namespace qv::cornercoach {

// The zone colours, the lowest score's zone first: the standard or the muted ("sober") palette,
// three zones or five.
std::span<const draw2d::Color> zone_colors(bool sober, std::size_t zones);

// The zone a score (0..100, clamped) falls in among `zones` equal zones; NaN falls in zone 0.
std::size_t zone_of(float value, std::size_t zones);

// What the painter keeps: the analysis and the marker's path.
struct CornerCoachState {
  CoachState analysis;
  draw2d::Path marker;
};

}  // namespace qv::cornercoach
