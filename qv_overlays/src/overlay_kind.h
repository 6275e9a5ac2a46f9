/*
 * Numbers the overlay kinds from 0 in the order they are declared and gives each number a name.
 * The enum, the count and the name table have to be changed together and in the same order,
 * because a name is found by position alone.
 */
#pragma once
// The 28 overlay kinds; the value indexes every per-kind table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv {

// A kind inserted in the middle shifts the value of each later one, and so its place in the
// per-kind tables.
enum class OverlayKind : std::uint32_t {
  Fuel, Relative, Standings, DeltaBar, InputTelemetry, SessionTimer, Radar, Weather, Wind,
  Tachometer, Flag, LapTimer, InfoBar, SectorDelta, FlatTrackMap, BlindSpot, FasterCarsBehind,
  SlowCarAhead, Rejoin, PitlaneHelper, Battle, TelemetryInspector, GarageCover, TrackMap,
  CornerName, TwitchChat, HeartRate, CornerCoach,
};

// One more than the last value (CornerCoach, 27). Raised without a new name, it leaves an empty
// name at the table's end.
inline constexpr std::size_t kOverlayKindCount = 28;

// Names as thread names and crash-log lines write them.
inline constexpr std::array<std::string_view, kOverlayKindCount> kOverlayKindNames = {
    "Fuel", "Relative", "Standings", "DeltaBar", "InputTelemetry", "SessionTimer", "Radar",
    "Weather", "Wind", "Tachometer", "Flag", "LapTimer", "InfoBar", "SectorDelta",
    "FlatTrackMap", "BlindSpot", "FasterCarsBehind", "SlowCarAhead", "Rejoin", "PitlaneHelper",
    "Battle", "TelemetryInspector", "GarageCover", "TrackMap", "CornerName", "TwitchChat",
    "HeartRate", "CornerCoach",
};

// A number cast to the enum from outside the range, such as 28, gives an empty view and not a read
// past the table.
constexpr std::string_view overlay_kind_name(OverlayKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kOverlayKindCount ? kOverlayKindNames[i] : std::string_view();
}

}  // namespace qv
