#pragma once
// The Weather overlay: track and air temperature, wind, humidity, rain, track wetness and the
// track state word, a row each with its icon, plus whether the pit lane is open; as a vertical
// list, one compact strip or two labelled strips. The painter is paint::paint_weather
// (painters.h); this header holds the rules it is built from.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/engine/runtime_snapshot.h"
#include "qv_overlays/src/draw/draw2d.h"
#include "qv_overlays/src/options.h"

namespace qv::weather {

enum WeatherRow : std::uint8_t {
  kTrackTemp = 0,
  kAirTemp = 1,
  kWind = 2,
  kHumidity = 3,
  kPrecipitation = 4,
  kWetness = 5,
  kTrackState = 6,
};
inline constexpr int kRowCount = 7;

// The rows the options switch on, in display order (rain only when switched on outright).
std::vector<WeatherRow> enabled_rows(const OverlayOptions& options);

// The value text of one row, or none when the snapshot has no usable value for it (the row is
// then left out whole). The track state word follows the overlay language.
std::optional<std::string> row_value_text(WeatherRow row, const omb::RuntimeSnapshot& s,
                                          bool imperial);

// The colour of the track state from the wetness: green when dry (0 .. 0.3), blue when wet
// (0.5 and up), orange between and when unknown.
draw2d::Color track_state_colour(float wetness);

// How many of the wetness gauge's five segments are lit.
int lit_segments(float wetness);

// The English or Spanish label of a row.
std::string_view row_label(WeatherRow row);

}  // namespace qv::weather
