#pragma once
// Small pieces several painters share: colours beyond the palette, colour option texts, option
// reads with a range, the lap-fraction difference, the pulsing brightness and a sort that stays
// well-defined on float keys that may be NaN.
//
// Float to integer conversions in painters go through platform/numeric.h (saturating_cast,
// saturating_round), never a plain cast.

#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "qv_overlays/src/options.h"
#include "qv_overlays/src/paint/draw2d.h"

namespace qv::paint {

// ---- Colours shared by several painters -----------------------------------------------------

inline constexpr draw2d::Color COLOR_STATUS_GREEN = draw2d::rgb_hex(0x33C481);
inline constexpr draw2d::Color COLOR_STATUS_ORANGE = draw2d::rgb_hex(0xFF7A45);
inline constexpr draw2d::Color COLOR_STATUS_RED = draw2d::rgb_hex(0xE5484D);
// A session or class best lap, and the player's own best, in the timing overlays.
inline constexpr draw2d::Color COLOR_SESSION_BEST = draw2d::rgb_hex(0xC44FE8);
inline constexpr draw2d::Color COLOR_PERSONAL_BEST = draw2d::rgb_hex(0x33C481);

// `c` with its alpha replaced.
constexpr draw2d::Color with_alpha(draw2d::Color c, float alpha) { return {c.r, c.g, c.b, alpha}; }

// ---- Colour option texts --------------------------------------------------------------------

// The number of a colour text: "#", one optional "+", then one or more hexadecimal digits
// (either case, leading zeros allowed) whose value fits in 32 bits. Anything else (no "#",
// nothing after it, a lone sign, "-", any other character, a wider value) gives none. The
// digits are one number: "#fff" is 0xFFF, not a short form of white.
std::optional<std::uint32_t> parse_hex_number(std::string_view text);

// The card colour rule: the number's low 24 bits as 0xRRGGBB (eight digits give the colour of
// their last six), alpha 1; `fallback` when the text has no number.
draw2d::Color parse_bg_color(std::string_view text, draw2d::Color fallback);

// The painters' colour option rule: the number as 0xRRGGBB when it is at most 0xFFFFFF, alpha
// 1; `fallback` otherwise (an eight-digit colour included).
draw2d::Color parse_hex_color(std::string_view text, draw2d::Color fallback);

// A colour option read by parse_hex_color; `fallback` for a missing key or a non-string value.
draw2d::Color option_color(const OverlayOptions& options, std::string_view key,
                           draw2d::Color fallback);

// ---- Options with a range -------------------------------------------------------------------

// An integer option (a JSON integer only; 40.0 counts as missing) clamped into lo .. hi.
std::int64_t option_int(const OverlayOptions& options, std::string_view key, std::int64_t def,
                        std::int64_t lo, std::int64_t hi);

// ---- Track position -------------------------------------------------------------------------

// The other car's lap fraction minus the player's, wrapped by one lap into -0.5 .. 0.5:
// positive ahead of the player. Multiplied by the track length it gives metres along the lap.
constexpr float lap_fraction_delta(float other, float player) {
  float d = other - player;
  if (d > 0.5f) {
    d -= 1.0f;
  } else if (d < -0.5f) {
    d += 1.0f;
  }
  return d;
}

// ---- Blinking -------------------------------------------------------------------------------

// A triangle wave from `floor` up to 1 and back once per period of 1 / `frequency` seconds of
// `time` (the snapshot's session time): floor at whole periods, 1 half-way. `floor` above 1 or
// NaN is an internal fatal error (callers pass constants). A time that gives no phase (NaN,
// infinite) shows `floor`.
float pulse(double time, double frequency, float floor);

// ---- Sorting on float keys ------------------------------------------------------------------

// A stable insertion sort by `less` (a strict order on the elements' keys, such as
// `a.key < b.key` on floats). Unlike std::sort it needs no strict weak order: with NaN keys,
// which compare false both ways, it still ends, stays inside the range and keeps equal
// elements in their order; a NaN element just stays where the elements before it leave it.
// Meant for the short lists painters sort (at most 64 cars).
template <class RandomIt, class Less>
void stable_insertion_sort(RandomIt first, RandomIt last, Less less) {
  if (first == last) return;
  for (RandomIt i = std::next(first); i != last; ++i) {
    auto value = std::move(*i);
    RandomIt j = i;
    while (j != first && less(value, *std::prev(j))) {
      *j = std::move(*std::prev(j));
      --j;
    }
    *j = std::move(value);
  }
}

// Sorts by a float key ascending: `key(element)` gives the key.
template <class RandomIt, class Key>
void stable_sort_by_float_key(RandomIt first, RandomIt last, Key key) {
  stable_insertion_sort(first, last,
                        [&key](const auto& a, const auto& b) { return key(a) < key(b); });
}

}  // namespace qv::paint
