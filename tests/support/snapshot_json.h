#pragma once
// Runtime snapshots written as JSON, for painter fixtures and the render tool: an object whose
// keys are the record's field names (as in capture/engine/runtime_snapshot.h) plus a "cars"
// array of objects keyed by the car record's field names.
//
//   {"session_time": 812.5, "player_car_idx": 3, "delta": -0.21,
//    "cars": [{"car_idx": 3, "is_player": 1, "driver_name": "Ana Ruiz", ...}, ...]}
//
// Numbers go into number fields (integers into integer fields, in range), a float may also be
// null or "NaN", "inf", "-inf"; flag bytes take true/false or 0..255; text fields take a string
// (cut to the field); the two float arrays take an array of numbers. A car's `car_idx` defaults
// to its place in the array, and `car_count` to the array's length. Unknown keys and values of
// the wrong type are errors, so a typo never passes silently.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "capture/engine/runtime_snapshot.h"

namespace qvtest {

// Applies the fields named in `fields` onto `snapshot` ("cars" replaces the whole car table,
// each car starting from the missing-value car). Returns an error text naming the key, or ""
// (then every named field has been written; on an error the snapshot is left partly written).
std::string ApplySnapshotJson(omb::RuntimeSnapshot& snapshot, const nlohmann::json& fields);

// The snapshot of "nothing known" (MakeEmptyRuntimeSnapshot) with the named fields applied.
std::optional<omb::RuntimeSnapshot> SnapshotFromJson(const nlohmann::json& fields,
                                                     std::string* error = nullptr);

// Every field of the snapshot and the first car_count cars (NaN as null, infinities as text).
nlohmann::json SnapshotToJson(const omb::RuntimeSnapshot& snapshot);

}  // namespace qvtest
