#pragma once
// The DeltaBar overlay's rules: the delta's text and colour, and where the bar's fill ends.

#include <string>

#include "qv_overlays/src/draw/draw2d.h"

namespace qv::deltabar {

// "+0.35" when the delta is above zero, else the number with two decimals and its own sign
// ("-0.42", "0.00", and "-0.00" for a small negative delta).
std::string delta_text(float delta);

// COLOR_BAD when the delta is above zero (losing time), else COLOR_GOOD.
draw2d::Color delta_color(float delta);

// The x where the fill ends, measured from the centre of a window `width` wide: the delta over
// `max_range` (below 0.1 counts as 0.1) clamped to -1 .. 1, times half the track (width - 32).
float fill_end_x(float delta, double max_range, float width);

}  // namespace qv::deltabar
