#pragma once
// The SessionTimer overlay's rules: the session state word and the state line under the clock.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture/engine/runtime_snapshot.h"

namespace qv::sessiontimer {

// The word for `session_state` in the overlay language; "—" for a value without one.
std::string_view state_word(std::int32_t session_state);

// The laps part of the state line: laps left of a known race length, the estimated race length
// of a timed race with the player's lap, or "timed" when nothing is known.
std::string laps_text(const omb::RuntimeSnapshot& s);

// The laps text in the forms a state line too long for its room takes, the whole text first: a
// race of known length leaves out its total ("12 laps left"), an estimated one the player's lap,
// then "(P1)" ("≈29.5 laps"); then the shortest of these keeps fewer of its words, from the
// last, with an ellipsis ("12 laps…"), but never fewer than the count and its word: a figure
// is never cut, nor left without its word ("12…" reads as a figure cut short).
std::vector<std::string> laps_forms(const omb::RuntimeSnapshot& s);

// "<state word> · <laps text>".
std::string state_line(const omb::RuntimeSnapshot& s);

}  // namespace qv::sessiontimer
