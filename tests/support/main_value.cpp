/*
 * Judges how much of an overlay's main value one frame shows. A table gives each listed kind
 * either text patterns or none; main_value_shown counts the text boxes that match a pattern and
 * lie whole inside the window, or, without patterns, the fills smaller than the window. It returns
 * the bare count, and comparing that with the entry's own minimum is left to the caller.
 */
#include "tests/support/main_value.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <iterator>

namespace qvtest {

namespace {

// Patterns must match a box's whole text, so units or prefixes that may be drawn are written as
// optional parts. The lists inside live as long as this array, so the span and pointers handed out
// stay valid for the whole run.
const MainValue kMainValues[] = {
    {OverlayKind::Fuel, "the fuel level", {"[0-9]+\\.[0-9]+ L( \\([0-9]+%\\))?"}},
    {OverlayKind::DeltaBar, "the delta", {"[-+]?[0-9]+\\.[0-9]{2}"}},
    {OverlayKind::InputTelemetry, "the pedal bars", {}, 3},
    {OverlayKind::SessionTimer, "the clock", {"[0-9]+(:[0-9]{2})+"}},
    {OverlayKind::Radar, "the cars around", {}, 2},
    {OverlayKind::Weather, "the track temperature", {"[0-9]+°C"}},
    {OverlayKind::Wind, "the wind speed", {"[0-9]+"}},
    {OverlayKind::Tachometer, "the gear", {"[0-9NR]"}},
    {OverlayKind::Flag, "the flag's cells", {}, 9},
    {OverlayKind::LapTimer, "the lap times", {"[0-9]+:[0-9]{2}\\.[0-9]{3}"}},
    {OverlayKind::InfoBar, "the session time", {"[0-9]+:[0-9]{2}"}},
    {OverlayKind::SectorDelta, "the sector times", {"[-+][0-9]+\\.[0-9]{3}"}},
    {OverlayKind::FlatTrackMap, "the cars' numbers", {"[0-9]+"}, 5},
    {OverlayKind::BlindSpot, "the cars beside", {}, 1},
    {OverlayKind::FasterCarsBehind, "the rows' gaps", {"-[0-9]+\\.[0-9]s"}},
    {OverlayKind::SlowCarAhead, "the warning line", {"((SLOW CAR|COCHE LENTO) · )?[0-9]+m"}},
    // The state word; where the window is too narrow for it at all (PRECAUCIÓN at 2.5), the
    // gap in the state's colour.
    {OverlayKind::Rejoin, "the rejoin state",
     {"CLEAR|CAUTION|DO NOT REJOIN", "LIBRE|PRECAUCIÓN|NO SALGAS", "[0-9]+\\.[0-9]s"}},
    {OverlayKind::PitlaneHelper, "the speed", {"[0-9]+( km/h)?"}},
    {OverlayKind::Battle, "the gaps", {"[-+][0-9]+\\.[0-9]+"}},
    {OverlayKind::TelemetryInspector, "the rows", {"[A-Za-z_ ]+: [-0-9.]+"}},
    {OverlayKind::GarageCover, "the cover's hint",
     {"Set an image path in the overlay's options\\.",
      "Indica la ruta de una imagen en las opciones del overlay\\."}},
    {OverlayKind::TrackMap, "the cars' numbers", {"[0-9]+"}, 5},
    {OverlayKind::CornerName, "the corner", {".*T[0-9]+.*"}},
    {OverlayKind::TwitchChat, "the messages", {".+: .+"}},
    {OverlayKind::HeartRate, "the beats per minute", {"[0-9]+"}},
    {OverlayKind::CornerCoach, "the corner", {"—|T[0-9]+"}},
};

// Marks a kind draws its value with, counted in the frame: fills of any shape other than the
// card (the window-wide fill under everything).
std::size_t fills_inside(const Frame& frame) {
  // One edge inside the window is enough: in a window of 300 by 100, a fill from 0,0 to 300,100 is
  // left out and one that ends at 300,99 counts.
  return static_cast<std::size_t>(std::count_if(frame.covers.begin(), frame.covers.end(), [&](const Cover& c) {
    return c.box.left > 0 || c.box.top > 0 || c.box.right < frame.width || c.box.bottom < frame.height;
  }));
}

// Ink that just touches the window's edge still counts as inside.
bool whole_inside(const TextBox& b, float width, float height) {
  return !b.clipped && b.ink.left >= 0 && b.ink.top >= 0 && b.ink.right <= width &&
         b.ink.bottom <= height;
}

}  // namespace

// GoogleTest finds this by its name and argument type when it prints a parameter.
void PrintTo(const MainValue& value, std::ostream* out) {
  *out << overlay_kind_name(value.kind) << ": " << value.what;
}

std::span<const MainValue> main_values() { return kMainValues; }

const MainValue* main_value_of(OverlayKind kind) {
  const auto it = std::find_if(std::begin(kMainValues), std::end(kMainValues),
                               [&](const MainValue& v) { return v.kind == kind; });
  return it == std::end(kMainValues) ? nullptr : &*it;
}

std::size_t main_value_shown(const MainValue& value, const Frame& frame) {
  // The empty pattern list is what marks a drawn value.
  if (value.texts.size() == 0) return fills_inside(frame);
  return static_cast<std::size_t>(std::count_if(frame.boxes.begin(), frame.boxes.end(), [&](const TextBox& b) {
    return whole_inside(b, frame.width, frame.height) &&
           std::any_of(value.texts.begin(), value.texts.end(), [&](std::string_view pattern) {
             // "12.3 L" matches the fuel pattern, while "Fuel 12.3 L" does not, as the match is
             // not a search.
             return ::testing::Matches(::testing::MatchesRegex(std::string(pattern)))(b.text);
           });
  }));
}

}  // namespace qvtest
