#pragma once
// The TelemetryInspector overlay: a user-chosen list of snapshot values, one line "label: value"
// each, for checking what the overlays see. The list comes from the `properties` option, an
// array of {"field": key, "label": text}; the keys are the names users' profiles store, each
// mapped to a field of the snapshot record by the table in inspector.cpp. The painter is
// paint::paint_telemetry_inspector (painters.h); this header holds the rules it is built from.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/engine/runtime_snapshot.h"
#include "qv_overlays/src/options.h"

namespace qv::inspector {

struct InspectorRow {
  std::string field;  // the key
  std::string label;
  friend bool operator==(const InspectorRow&, const InspectorRow&) = default;
};

// At most this many rows are shown.
inline constexpr std::size_t kMaxRows = 20;
// The scan of `properties` looks at no more than this many elements, so a huge array costs a
// frame no more than a short one.
inline constexpr std::size_t kMaxScanned = 200;

// One element of `properties`: an object whose "field" is a non-empty string, else none. The
// label is "label" when that is a non-empty string, else the key itself.
std::optional<InspectorRow> parse_row(const nlohmann::json& element);

// The rows of the options: the first kMaxRows elements of `properties` that parse, among its
// first kMaxScanned; speed_kmh and session_time when `properties` is missing or not an array.
std::vector<InspectorRow> rows_from(const OverlayOptions& options);

// The value a key reads from the snapshot, widened to a double; none for a key that names no
// field (matched exactly) and for last_lap_time while the snapshot has no player car.
std::optional<double> value_of(std::string_view key, const omb::RuntimeSnapshot& s);

// "?" for none, an en dash for a value that is not finite, whole numbers without decimals,
// anything else with three.
std::string value_text(std::optional<double> value);

}  // namespace qv::inspector
