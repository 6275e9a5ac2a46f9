/*
 * Helps painters find the player's car, read colours and bounded integers from the options, fit a
 * label beside its value and time a blink. A colour option passes from option_color through
 * parse_hex_color to parse_hex_number, and a text refused on the way ends as the caller's
 * fallback. In a label row the value is measured first and the label gets what is left.
 * label_and_value_fit repeats the measurements of draw_label_and_value, so the two have to change
 * together.
 */
#include "qv_overlays/src/paint/helpers.h"

#include <algorithm>
#include <chrono>

#include "platform/clock.h"
#include "qv_overlays/src/crashlog.h"
#include "qv_overlays/src/draw/formatters.h"

namespace qv::paint {

// The span refers to the rows inside the snapshot and is valid only as long as the snapshot is.
std::span<const omb::SnapshotCar> snapshot_cars(const omb::RuntimeSnapshot& s) {
  return {s.cars, omb::SnapshotCarRows(s)};
}

// The first matching row wins. The pointer leads into `s`, so it must not outlive it; null means
// that no row is the player's.
const omb::SnapshotCar* player_car(const omb::RuntimeSnapshot& s) {
  for (const omb::SnapshotCar& c : snapshot_cars(s)) {
    if (is_player_car(c)) return &c;
  }
  return nullptr;
}

// Takes "#", at most one "+", then one or more hex digits in either case and nothing after them.
std::optional<std::uint32_t> parse_hex_number(std::string_view text) {
  if (text.empty() || text.front() != '#') return std::nullopt;
  text.remove_prefix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
    // Tested after each digit, so the value stays within 36 bits and cannot wrap, however long the
    // text is. Leading zeros do no harm.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

draw2d::Color parse_bg_color(std::string_view text, draw2d::Color fallback) {
  const auto n = parse_hex_number(text);
  // Drops everything above the low 24 bits: "#80102030" gives the colour 102030.
  return n ? draw2d::rgb_hex(*n & 0xFFFFFFu) : fallback;
}

draw2d::Color parse_hex_color(std::string_view text, draw2d::Color fallback) {
  const auto n = parse_hex_number(text);
  // Unlike parse_bg_color, refuses a value above 24 bits, so "#80102030" gives the fallback. The
  // value counts, not the number of digits: "#fff" is 000FFF, not white.
  return n && *n <= 0xFFFFFFu ? draw2d::rgb_hex(*n) : fallback;
}

draw2d::Color option_color(const OverlayOptions& options, std::string_view key,
                           draw2d::Color fallback) {
  const nlohmann::json* v = options.find(key);
  if (!v || !v->is_string()) return fallback;
  return parse_hex_color(v->get_ref<const std::string&>(), fallback);
}

std::int64_t option_int(const OverlayOptions& options, std::string_view key, std::int64_t def,
                        std::int64_t lo, std::int64_t hi) {
  // The default is clamped too, so one outside the range is not returned unchanged. std::clamp
  // requires that `lo` is not above `hi`.
  return std::clamp(overlay_option_i64(options, key, def), lo, hi);
}

LabelValueBoxes label_value_boxes(draw2d::RectF row, float label_width, float label_min_width,
                                  float value_width) {
  LabelValueBoxes out{std::nullopt, row};
  // A value wider than the row extends its box to the right, past the row's edge, so that it is
  // not cut.
  if (value_width > row.width()) out.value.right = row.left + value_width;
  draw2d::RectF label = row;
  label.right = row.right - value_width - kLabelValueGap;
  // The label keeps its box if either its whole text or its shortest form fits; otherwise it gets
  // none and is not drawn.
  if (label_width <= label.width() || label_min_width <= label.width()) out.label = label;
  return out;
}

void draw_label_and_value(draw2d::Canvas& target, draw2d::RectF row, const RowText& label,
                          const RowText& value) {
  const float value_width = draw2d::text_width(value.format, value.text);
  const float room = row.width() - value_width - kLabelValueGap;
  const float label_width = draw2d::text_width(label.format, label.text);
  // The shortest form is measured only when the label does not fit whole.
  const float label_min_width =
      label_width <= room ? label_width
                          : draw2d::text_width(label.format,
                                               std::string(draw2d::leading_chars(label.text, kLabelShortestChars)) + "\u2026");
  const LabelValueBoxes boxes = label_value_boxes(row, label_width, label_min_width, value_width);
  if (boxes.label) {
    const draw2d::TextFormatRef format =
        label_width <= room ? draw2d::single_line_format(label.format) : label.format;
    draw2d::draw_text(target, label.text, format, *boxes.label, label.color);
  }
  draw2d::draw_text(target, value.text, value.format, boxes.value, value.color);
}

bool label_and_value_fit(draw2d::RectF row, const RowText& label, const RowText& value) {
  const float value_width = draw2d::text_width(value.format, value.text);
  // The negated test also refuses a NaN width.
  if (!(value_width <= row.width())) return false;
  // An empty label needs no room, so the gap is not charged to the value.
  if (label.text.empty()) return true;
  const float room = row.width() - value_width - kLabelValueGap;
  const float label_width = draw2d::text_width(label.format, label.text);
  if (label_width <= room) return true;
  // Has to be the same shortest form that draw_label_and_value measures, or this would accept rows
  // whose label is then dropped.
  const std::string shortest =
      std::string(draw2d::leading_chars(label.text, kLabelShortestChars)) + "\u2026";
  return label_value_boxes(row, label_width, draw2d::text_width(label.format, shortest), value_width)
      .label.has_value();
}

draw2d::RectF centered_line(draw2d::RectF row, const draw2d::TextFormatRef& format,
                            std::string_view text) {
  const float h = draw2d::text_extent(format, text).height;
  // In a row from 10 to 30, a text 14 high runs from 13 to 27. One 24 high sticks out evenly, from
  // 8 to 32.
  const float top = row.top + (row.height() - h) / 2;
  return {row.left, top, row.right, top + h};
}

// The box places the text and limits it sideways; the vertical limits are `top` and `bottom`,
// which may differ from the box's own.
bool ink_within(const draw2d::TextFormatRef& format, std::string_view text, draw2d::RectF box,
                float top, float bottom) {
  const draw2d::RectF ink = draw2d::text_ink(format, text, box);
  return ink.top >= top && ink.bottom <= bottom && ink.left >= box.left && ink.right <= box.right;
}

std::uint64_t wall_clock_unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      platform::UtcNow().time_since_epoch())
                      .count();
  // A clock set before the epoch gives 0, since the cast would turn a negative count into a huge
  // one.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// A triangle wave from `floor` up to 1 and back, `frequency` times per unit of time: time 0.25,
// frequency 1 and floor 0.4 give tri = 0.5 and a result of 0.7.
float pulse(double time, double frequency, float floor) {
  // A NaN floor fails this test as well and is fatal.
  if (!(floor <= 1.0f)) crashlog::fatal("pulse floor above 1");
  double d = std::fmod(time * frequency, 1.0);
  // Brings the phase of a negative time back into range: -0.25 becomes 0.75.
  if (d < 0) d += 1.0;
  const double tri = d < 0.5 ? 2.0 * d : 2.0 - 2.0 * d;
  const float v = floor + (1.0f - floor) * static_cast<float>(tri);
  // fmax first: a NaN phase gives the floor.
  return std::fmin(std::fmax(v, floor), 1.0f);
}

}  // namespace qv::paint
