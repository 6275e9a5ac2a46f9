#pragma once
// The HeartRate overlay: a heart that beats at the measured rate beside the beats per minute,
// a dash with "no signal" when the reading is stale, or a hint when no source is set up. The
// painter is paint::paint_heart_rate (painters.h); this header holds the rules it is built from.

#include <cstdint>

#include "qv_overlays/src/heart_rate.h"

namespace qv::heartrate {

// A reading older than this (milliseconds) no longer counts as live.
inline constexpr std::uint64_t kStaleAfterMs = 10000;

// The wall clock in milliseconds since 1970-01-01 UTC (0 before 1970).
std::uint64_t now_unix_ms();

// Connected, a rate other than 0 and at most kStaleAfterMs old (a time in the future is 0 old).
bool is_live(const HeartRateState& hr, std::uint64_t now_ms);

// The heart's size factor at `now_ms` for a live rate of `bpm`: 1.16 at each beat, falling back
// linearly to 1 over the first 28 % of the beat's period (at least 1 ms), 1 for the rest.
float beat_factor(std::uint16_t bpm, std::uint64_t now_ms);

}  // namespace qv::heartrate
