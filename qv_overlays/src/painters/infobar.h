#pragma once
// The InfoBar overlay's rules: the strip it draws in, the flag pill's size and the yellow
// flag's blink.

#include <cstddef>
#include <string_view>

#include "qv_overlays/src/draw/draw2d.h"
#include "qv_overlays/src/painters/flag.h"

namespace qv::infobar {

// The strip: from content_top to max(height - 8, top + 16), from x 8 to width - 8.
draw2d::RectF strip(float width, float height, float content_top);

struct PillSize {
  float width = 0;
  float height = 0;
  float font = 0;  // the label's font size
};
// The pill for a label of `chars` characters in a strip from `top` to `bottom` of a window
// `width` wide: wide enough for the label, at least 1.6 times its height, never wider than the
// window less its margins.
PillSize pill_size(std::size_t chars, float scale, float top, float bottom, float width);

// The pill's brightness: 1, except the yellow flag, which blinks between 0.35 and 1 twice a
// second of session time.
float pill_alpha(flag::FlagState state, double session_time);

}  // namespace qv::infobar
