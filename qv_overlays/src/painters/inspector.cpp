// The TelemetryInspector overlay's painter: one line "label: value" per row of the `properties`
// option, read from the snapshot every frame. Keeps nothing between frames.

#include "qv_overlays/src/painters/inspector.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "fmt/format.h"
#include "platform/numeric.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/painters.h"

namespace qv::inspector {

namespace {

using Snap = omb::RuntimeSnapshot;

// One inspectable key and how it reads the record. The keys are what users' profiles store, so
// they stay as they are whatever the record's fields are called.
struct Field {
  // Views a string literal in the table below, so it stays valid for the whole run and no lookup
  // allocates.
  std::string_view key;
  // A plain function pointer: the table's lambdas capture nothing, so they convert to it and the
  // whole table can be constexpr.
  double (*read)(const Snap&);
};

// Every value is widened to a double before it is formatted.
template <class T>
constexpr double wide(T v) {
  // A float or a 32-bit integer converts exactly, so a whole number is still whole when value_text
  // tests for it.
  return static_cast<double>(v);
}
// Bit sets are shown as unsigned numbers: bit 31 alone is 2147483648, not a negative number.
double flags(std::int32_t bits) { return wide(std::bit_cast<std::uint32_t>(bits)); }

// value_of searches from the top and stops at the first match, so a second entry with the same key
// would never be read. A bit set goes through flags() and other numbers through wide();
// on_pit_road is reduced to exactly 1 or 0.
constexpr Field kFields[] = {
    {"on_pit_road", [](const Snap& s) { return s.on_pit_road != 0 ? 1.0 : 0.0; }},
    {"session_time", [](const Snap& s) { return s.session_time; }},
    {"session_time_remain", [](const Snap& s) { return s.session_time_remain; }},
    {"player_lap", [](const Snap& s) { return wide(s.player_lap); }},
    {"player_position", [](const Snap& s) { return wide(s.player_position); }},
    {"player_class_position", [](const Snap& s) { return wide(s.player_class_position); }},
    {"player_lap_dist_pct", [](const Snap& s) { return wide(s.player_lap_dist_pct); }},
    {"fuel_level_liters", [](const Snap& s) { return wide(s.fuel_level_liters); }},
    {"fuel_per_lap_liters", [](const Snap& s) { return wide(s.fuel_per_lap_liters); }},
    {"speed_kmh", [](const Snap& s) { return wide(s.speed_kmh); }},
    {"rpm", [](const Snap& s) { return wide(s.rpm); }},
    {"gear", [](const Snap& s) { return wide(s.gear); }},
    {"throttle", [](const Snap& s) { return wide(s.throttle); }},
    {"brake", [](const Snap& s) { return wide(s.brake); }},
    {"clutch", [](const Snap& s) { return wide(s.clutch); }},
    {"steering_angle", [](const Snap& s) { return wide(s.steering_angle); }},
    {"lap_time", [](const Snap& s) { return wide(s.lap_time); }},
    {"best_lap_time", [](const Snap& s) { return wide(s.best_lap_time); }},
    {"delta", [](const Snap& s) { return wide(s.delta); }},
    {"predicted_lap_time", [](const Snap& s) { return wide(s.predicted_lap_time); }},
    {"session_state", [](const Snap& s) { return wide(s.session_state); }},
    {"track_temp_c", [](const Snap& s) { return wide(s.track_temp_c); }},
    {"air_temp_c", [](const Snap& s) { return wide(s.air_temp_c); }},
    {"humidity", [](const Snap& s) { return wide(s.humidity); }},
    {"precipitation", [](const Snap& s) { return wide(s.precipitation); }},
    {"incidents", [](const Snap& s) { return wide(s.incidents); }},
    {"brake_bias", [](const Snap& s) { return wide(s.brake_bias); }},
    {"track_length_m", [](const Snap& s) { return wide(s.track_length_m); }},
    {"fuel_laps_remaining", [](const Snap& s) { return wide(s.fuel_laps_remaining); }},
    {"session_type", [](const Snap& s) { return wide(s.session_type); }},
    {"pace_car_idx", [](const Snap& s) { return wide(s.pace_car_idx); }},
    {"sector_count", [](const Snap& s) { return wide(s.sector_count); }},
    {"wind_dir_rad", [](const Snap& s) { return wide(s.wind_dir_rad); }},
    {"wind_vel_ms", [](const Snap& s) { return wide(s.wind_vel_ms); }},
    {"track_wetness", [](const Snap& s) { return wide(s.track_wetness); }},
    {"oil_temp_c", [](const Snap& s) { return wide(s.oil_temp_c); }},
    {"water_temp_c", [](const Snap& s) { return wide(s.water_temp_c); }},
    {"engine_warnings", [](const Snap& s) { return flags(s.engine_warnings); }},
    {"sl_shift_rpm", [](const Snap& s) { return wide(s.sl_shift_rpm); }},
    {"sl_blink_rpm", [](const Snap& s) { return wide(s.sl_blink_rpm); }},
    {"player_tow_time", [](const Snap& s) { return wide(s.player_tow_time); }},
    {"pit_limiter_on", [](const Snap& s) { return wide(s.pit_limiter_on); }},
    {"pit_speed_limit_ms", [](const Snap& s) { return wide(s.pit_speed_limit_ms); }},
    {"fuel_needed", [](const Snap& s) { return wide(s.fuel_needed); }},
    {"fuel_confidence", [](const Snap& s) { return wide(s.fuel_confidence); }},
    {"global_session_flags", [](const Snap& s) { return flags(s.global_session_flags); }},
    {"track_id", [](const Snap& s) { return wide(s.track_id); }},
    {"pit_stall_pct", [](const Snap& s) { return wide(s.pit_stall_pct); }},
};

// The player's last lap lives on the player's car, not in the record's own fields.
constexpr std::string_view kPlayerLastLap = "last_lap_time";

}  // namespace

std::optional<InspectorRow> parse_row(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  // find() reports a missing key as end(), whereas operator[] on a const object requires the key
  // to exist.
  const auto field = element.find("field");
  if (field == element.end() || !field->is_string()) return std::nullopt;
  // A reference into the element, not a copy; the returned row makes its own copies, so it can
  // outlive the JSON.
  const auto& key = field->get_ref<const std::string&>();
  if (key.empty()) return std::nullopt;
  const auto label = element.find("label");
  // The order of the tests matters: the iterator may be dereferenced only once it is known not to
  // be end(), and get_ref throws when the element is not a string.
  const bool own_label = label != element.end() && label->is_string() &&
                         !label->get_ref<const std::string&>().empty();
  // The key is not checked against the table here, so a misspelt one still makes a row, which
  // shows "?". For example, {"field": "rpm", "label": ""} gives the row rpm, rpm.
  return InspectorRow{key, own_label ? label->get_ref<const std::string&>() : key};
}

std::vector<InspectorRow> rows_from(const OverlayOptions& options) {
  const nlohmann::json* properties = options.find("properties");
  if (properties == nullptr || !properties->is_array()) {
    // Only a missing or wrongly typed option gets these defaults. An empty array, or one in which
    // nothing parses, gives no rows and the painter draws nothing.
    return {{"speed_kmh", "speed_kmh"}, {"session_time", "session_time"}};
  }
  std::vector<InspectorRow> rows;
  const std::size_t scanned = std::min(properties->size(), kMaxScanned);
  // Elements that do not parse use up the scan but not the row limit: with 190 bad elements
  // followed by 15 good ones, the scan ends at 200 and 10 rows come out. Duplicates are kept, each
  // as its own row.
  for (std::size_t i = 0; i < scanned && rows.size() < kMaxRows; ++i) {
    if (auto row = parse_row((*properties)[i])) rows.push_back(std::move(*row));
  }
  return rows;
}

std::optional<double> value_of(std::string_view key, const omb::RuntimeSnapshot& s) {
  // This key has no entry in kFields, so without this branch it would fall through to none.
  if (key == kPlayerLastLap) {
    const omb::SnapshotCar* player = paint::player_car(s);
    if (player == nullptr) return std::nullopt;
    return static_cast<double>(player->last_lap_time);
  }
  for (const Field& f : kFields) {
    if (f.key == key) return f.read(s);
  }
  return std::nullopt;
}

std::string value_text(std::optional<double> value) {
  if (!value) return "?";
  const double v = *value;
  // Must come before the whole-number test: infinity equals its own truncation and would be
  // printed as a whole number, while NaN equals nothing and would reach the three-decimal format.
  if (!std::isfinite(v)) return "\u2013";
  // For example, 7.0 becomes "7" and 0.25 becomes "0.250", but 2.9996 is not whole and rounds to
  // "3.000".
  if (std::trunc(v) == v) return fmt::format("{:.0f}", v);
  return fmt::format("{:.3f}", v);
}

}  // namespace qv::inspector

namespace qv::paint {

namespace {

// Unlike the row height and font size, this is used as it stands, without the overlay's scale.
constexpr float kMargin = 16.0f;
constexpr float kRowHeight = 20.0f;  // scaled
constexpr float kFont = 13.0f;       // scaled

// A row is one line: a long label is cut with an ellipsis rather than wrapped into the next row.
draw2d::TextFormatRef row_format(float scale) {
  return draw2d::text_format("Inter", kFont * scale, 600,
                             draw2d::TextLayoutMode::SingleLineEllipsis, false);
}

// How many rows of height `h` fit between the content top and the bottom edge.
std::size_t rows_that_fit(const PaintFrame& f, float h) {
  // With height 200, content top 36 and h 20, 164 / 20 = 8.2, so 8 rows fit; a partly visible row
  // is not counted.
  const double room = std::floor((static_cast<double>(f.height) - f.content_top) / h);
  // A content top below the bottom edge makes the room negative, so it is raised to zero before
  // the conversion to an unsigned count.
  return platform::saturating_cast<std::size_t>(std::max(room, 0.0));
}

void draw_row(const PaintFrame& f, const draw2d::TextFormatRef& format,
              const inspector::InspectorRow& row, float y, float h) {
  const std::string value = inspector::value_text(inspector::value_of(row.field, f.snapshot));
  // The label is passed as an argument, not as part of the format string, so braces typed by a
  // user are printed literally.
  draw2d::draw_text(f.target, fmt::format("{}: {}", row.label, value), format,
                    {kMargin, y, f.width - kMargin, y + h}, COLOR_TEXT);
}

}  // namespace

void paint_telemetry_inspector(const PaintFrame& f, PainterState& /*state*/) {
  const std::vector<inspector::InspectorRow> rows = inspector::rows_from(f.options);
  const float h = kRowHeight * f.scale;
  // Rows that do not fit are dropped from the end of the list, so the first ones the user listed
  // stay.
  const std::size_t shown = std::min(rows.size(), rows_that_fit(f, h));
  if (shown == 0) return;
  const draw2d::TextFormatRef format = row_format(f.scale);
  for (std::size_t i = 0; i < shown; ++i) {
    // Each top is computed from the index rather than summed up, so rounding does not build up
    // down the list. The h is the one rows_that_fit divided by, which keeps the last row inside
    // the window.
    draw_row(f, format, rows[i], f.content_top + static_cast<float>(i) * h, h);
  }
}

}  // namespace qv::paint
