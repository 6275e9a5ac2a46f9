#pragma once
// The "iracing_context" object of runtime event-log records: what the system currently
// knows about the session (player identity, track and session ids, completeness flags and
// source tags, and the raw weekend fields while the track discipline is unknown).

#include <nlohmann/json.hpp>

#include "capture/sim/session_context.h"
#include "capture/sim/sim_frame.h"

namespace omb {

// An object of 34 keys built from the frame and its context.
nlohmann::json BuildRuntimeContextJson(const SimFrame& frame);

// Every weekend field (key to text) while `iracing_discipline` is "unknown", else null.
nlohmann::json WeekendInfoFieldsJson(const SessionContext& context);

}  // namespace omb
