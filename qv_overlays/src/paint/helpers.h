#pragma once
// Small pieces several painters share: the snapshot's cars and the player's car, colour option
// texts, option reads with a range, the column cursor of a table row, the lap-fraction
// difference, the pulsing brightness and a sort that stays well-defined on float keys that may
// be NaN.
//
// Float to integer conversions in painters go through platform/numeric.h (saturating_cast,
// saturating_round), never a plain cast.

#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "capture/engine/runtime_snapshot.h"
#include "qv_overlays/src/options.h"
#include "qv_overlays/src/draw/draw2d.h"
#include "qv_overlays/src/paint/palette.h"

namespace qv::paint {

// ---- Cars --------------------------------------------------------------------------------------

// The snapshot's first `car_count` cars (a count below 0 counts as 0, above the table as the
// whole table).
std::span<const omb::SnapshotCar> snapshot_cars(const omb::RuntimeSnapshot& s);

// Whether the record is the player's car. The engine writes 1 for the player's car and 0 for
// every other; any value but 0 counts.
constexpr bool is_player_car(const omb::SnapshotCar& c) { return c.is_player != 0; }

// The player's car: the first of snapshot_cars(s) that is_player_car; null when there is none.
const omb::SnapshotCar* player_car(const omb::RuntimeSnapshot& s);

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

// ---- Table columns -------------------------------------------------------------------------

// The x span of one column.
struct ColumnSpan {
  float x0 = 0;
  float x1 = 0;
};

// Lays the columns of a table row out from both ends: columns taken from the left move the left
// edge right, columns taken from the right move the right edge left. A column's box and the room
// it takes may differ (a box of 18 s in a room of 22 s leaves a gap of 4 s before the next one).
class ColumnCursor {
 public:
  ColumnCursor(float left, float right) : left_(left), right_(right) {}

  // The box [left, left + box]; the left edge moves by `room`.
  ColumnSpan take_left(float box, float room) {
    const ColumnSpan span{left_, left_ + box};
    left_ += room;
    return span;
  }
  // The box [right - box, right]; the right edge moves left by `room`.
  ColumnSpan take_right(float box, float room) {
    const ColumnSpan span{right_ - box, right_};
    right_ -= room;
    return span;
  }
  void skip_left(float room) { left_ += room; }
  void skip_right(float room) { right_ -= room; }

  float left() const { return left_; }
  float right() const { return right_; }

 private:
  float left_;
  float right_;
};

// ---- A label and its value on one row --------------------------------------------------------

// Where a row's label and value go. `label` is none when the label is left out.
struct LabelValueBoxes {
  std::optional<draw2d::RectF> label;
  draw2d::RectF value;
};

// The room between a label and its value, and the fewest characters a cut label keeps.
inline constexpr float kLabelValueGap = 4.0f;
inline constexpr std::size_t kLabelShortestChars = 3;

// The boxes of a label `label_width` wide (`label_min_width` when cut to its shortest) and a
// value `value_width` wide on `row`. The value keeps the row's right end; one wider than the row
// starts at the row's left and runs past its right end, so that it loses no leading digit. The
// label gets what the value leaves, less the gap: whole when it fits, cut while its shortest
// form fits, else none.
LabelValueBoxes label_value_boxes(draw2d::RectF row, float label_width, float label_min_width,
                                  float value_width);

// One text of a row: the text, its format and its colour.
struct RowText {
  std::string_view text;
  const draw2d::TextFormatRef& format;
  draw2d::Color color;
};

// Draws `value` at the right end of `row` and `label` at its left by label_value_boxes, with the
// texts measured in their formats: a number is never cut, the label gives way first (cut with an
// ellipsis to no fewer than its first kLabelShortestChars characters, then left out). The label's
// format cuts with an ellipsis (mode 2); a label that fits whole is set in its one-line form, the
// layout it was measured on, so a value that changes its width frame by frame reshapes no label.
// The value's format is one line aligned to the trailing edge (mode 3).
void draw_label_and_value(draw2d::Canvas& target, draw2d::RectF row, const RowText& label,
                          const RowText& value);

// Whether draw_label_and_value draws both texts on `row`: the value whole inside it and the
// label whole or cut, not left out. A kind that leaves such a row out whole asks this first.
bool label_and_value_fit(draw2d::RectF row, const RowText& label, const RowText& value);

// ---- One line centred in a row ------------------------------------------------------------------

// `row` narrowed, top to bottom, to one line of `text` in `format` centred in it: where a text of
// one line (modes 2 and 3, which set their text at the box's top) sits level with the centred
// texts of its row.
draw2d::RectF centered_line(draw2d::RectF row, const draw2d::TextFormatRef& format,
                            std::string_view text);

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

// ---- Room for a text ----------------------------------------------------------------------------

// Whether `text`, drawn by draw_text in `format` into `box`, puts its ink inside the box across
// and between `top` and `bottom` (draw2d::text_ink): a painter whose font outgrows its window
// leaves out a text that would not.
bool ink_within(const draw2d::TextFormatRef& format, std::string_view text, draw2d::RectF box,
                float top, float bottom);

// The largest font size from `size` down to `least`, in steps of 8 %, at which `fits(size)`
// holds (the text set at that size lies inside its room); 0 when not even `least` does. A value
// whose font outgrows its window is set smaller rather than left out.
template <class Fits>
float largest_size_that_fits(float size, float least, Fits fits) {
  constexpr float kStep = 0.92f;
  for (float s = size; s > least; s *= kStep) {
    if (fits(s)) return s;
  }
  return fits(least) ? least : 0.0f;
}

// ---- Wall clock -----------------------------------------------------------------------------

// The platform clock (platform/clock.h) in milliseconds since 1970-01-01 UTC, 0 before 1970:
// what the painters of pushed documents compare the documents' millisecond times with.
std::uint64_t wall_clock_unix_ms();

// ---- Blinking -------------------------------------------------------------------------------

// A triangle wave from `floor` up to 1 and back once per period of 1 / `frequency` seconds of
// `time` (the snapshot's session time): floor at whole periods, 1 half-way. `floor` above 1 or
// NaN is an internal fatal error (callers pass constants). A time that gives no phase (NaN,
// infinite) shows `floor`.
float pulse(double time, double frequency, float floor);

// ---- Keys of kept drawings --------------------------------------------------------------------

// Floats compared bit for bit: what a kept layer was made for matches itself even when it holds
// a NaN.
inline bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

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
