#pragma once
// Completes missing race positions of the live car list from the session results, and
// ranks the cars when the simulator gives no overall position at all.

#include <string>
#include <vector>

#include "capture/sim/session_context.h"
#include "capture/sim/sim_frame.h"

namespace omb {

// Positions below 1 are missing. Each car takes the roster row's position and class position
// where its own are missing. When afterwards no car has an overall position, all cars are
// ranked: by race progress (lap + lap fraction, greatest first) when the session type
// contains "race" in any case, else by best lap (fastest first, no lap last). Equal keys are
// ordered by car index, so a ranking never flips between ticks.
void FillResultPositions(std::vector<CarEntry>& cars, const SessionContext& context);

// The first non-empty of user name, abbreviated name and team name, else the initials.
const std::string& DriverDisplayName(const DriverEntry& driver);

}  // namespace omb
