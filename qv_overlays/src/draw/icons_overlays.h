#pragma once
// The small line icons built into the program (weather, heart rate, rejoin and slow-car
// warnings, pit-lane signs), drawn in any colour and size:
//
//   icons_overlays::draw_icon(canvas, icons_overlays::kHeart, {x, y, x + 16, y + 16}, color);
//
// Each icon is a 24 by 24 drawing of round-capped strokes. It is drawn as a mask: `color`
// (alpha included) is painted through the icon's coverage, so overlapping strokes never add
// up and a colour of alpha a gives ink of alpha exactly a. The icon is fitted whole into the
// rectangle, centred on the axis with room to spare, its strokes scaled with it.
//
// Like the file icons (icons.h) the draw works in device pixels and leaves the identity
// transform set; a canvas without SVG support draws nothing and the call returns false.
// Documents and rasters are kept per thread and dropped when DEVICE_GENERATION changes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qv_overlays/src/draw/draw2d.h"

namespace qv::icons_overlays {

inline constexpr std::uint8_t kSunCloud = 0;       // sun with rays, partly behind a cloud
inline constexpr std::uint8_t kWind = 1;           // three wind strokes ending in curls
inline constexpr std::uint8_t kGauge = 2;          // half-circle gauge, needle, filled hub
inline constexpr std::uint8_t kPennant = 3;        // pennant flag on a pole
inline constexpr std::uint8_t kStopwatch = 4;      // stopwatch
inline constexpr std::uint8_t kWideBars = 5;       // wide rounded rectangle, two short bars
inline constexpr std::uint8_t kThinBar = 6;        // thin bar crossed by two upright strokes
inline constexpr std::uint8_t kLoop = 7;           // closed irregular loop
inline constexpr std::uint8_t kLineDot = 8;        // line with a filled dot and three ticks
inline constexpr std::uint8_t kCarFront = 9;       // car from the front between two arcs
inline constexpr std::uint8_t kArrowUp = 10;       // block arrow pointing up
inline constexpr std::uint8_t kSlowCar = 11;       // car from the side, downward arrow
inline constexpr std::uint8_t kRejoin = 12;        // arrow rising and bending right
inline constexpr std::uint8_t kParking = 13;       // letter P in a rounded square
inline constexpr std::uint8_t kChevrons = 14;      // chevrons facing each other, dashed line
inline constexpr std::uint8_t kRejoinDot = 15;     // rising arrow bending right, filled dot
inline constexpr std::uint8_t kSpeech = 16;        // speech bubble with two bars
inline constexpr std::uint8_t kSearch = 17;        // magnifying glass with two text lines
inline constexpr std::uint8_t kPicture = 18;       // picture frame with sun and mountain
inline constexpr std::uint8_t kCircle = 19;        // circle
inline constexpr std::uint8_t kUprightRect = 20;   // upright rounded rectangle
inline constexpr std::uint8_t kDrop = 21;          // drop
inline constexpr std::uint8_t kRain = 22;          // cloud with three slanted rain strokes
inline constexpr std::uint8_t kWaves = 23;         // two wavy lines
inline constexpr std::uint8_t kThermometer = 24;   // thermometer with two level lines
inline constexpr std::uint8_t kHeart = 25;         // heart

inline constexpr std::size_t kIconCount = 26;

// Draws icon `index` tinted with `color`, fitted into `rect` (device pixels). True when the
// icon was drawn (an empty rectangle draws nothing and still counts); false on a canvas
// without SVG support, for an index of kIconCount or above, or when the icon's document
// could not be made.
bool draw_icon(draw2d::Canvas& target, std::uint8_t index, draw2d::RectF rect,
               draw2d::Color color);

// The SVG text of icon `index` (24 by 24 viewBox, every colour "currentColor"); empty for an
// index of kIconCount or above.
std::string_view icon_svg(std::uint8_t index);

// Number of icons (made or failed) in the calling thread's cache.
std::size_t icon_cache_size();

}  // namespace qv::icons_overlays
