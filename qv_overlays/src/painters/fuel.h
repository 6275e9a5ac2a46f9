#pragma once
// The Fuel overlay's sections and rules: what each section shows, the volume and lap texts,
// the tank capacity and the history figures the sections share. fuel.cpp lays the overlay out
// (level block, section columns, status border); fuel_sections.cpp paints one section.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture/engine/runtime_snapshot.h"
#include "qv_overlays/src/draw/draw2d.h"
#include "qv_overlays/src/options.h"

namespace qv::fuel {

// In painting order.
enum class FuelSection : std::uint8_t {
  kLapsRemaining = 0,
  kConsumption = 1,
  kPitWindow = 2,
  kFuelRequired = 3,
  kStrategy = 4,
  kTargetConsumption = 5,
  kFuelAtFinish = 6,
  kConfidence = 7,
  kHistory = 8,
};
inline constexpr std::size_t kFuelSectionCount = 9;

// The option that leaves each section out (only the boolean false does).
inline constexpr std::array<std::string_view, kFuelSectionCount> SECTION_OPTION = {
    "showLapsRemaining", "showConsumption",     "showPitWindow",  "showFuelRequired",
    "showStrategy",      "showTargetConsumption", "showFuelAtFinish", "showConfidence",
    "showHistory"};

inline constexpr float kLitresPerGallon = 3.78541f;

// The fuel warning's middle level (green and red are the palette's COLOR_GREEN and COLOR_RED).
inline constexpr draw2d::Color FUEL_AMBER = draw2d::rgb_hex(0xF2C037);

// Volumes in litres or US gallons.
struct FuelUnit {
  std::string_view text = "L";  // "L" or "gal"
  bool gallons = false;
};

// The consumption entries a user can switch on, in their grid order.
struct ConsumptionFlags {
  bool current = true, avg3 = true, avg10 = false, max = true, min = true, last = false,
       qual = false;
};

// What the overlay works out once per frame and hands to every section.
struct FuelSectionContext {
  draw2d::Canvas* target = nullptr;
  draw2d::TextFormatRef title, label, value, small_label, small_value;
  const omb::RuntimeSnapshot* snapshot = nullptr;
  bool laps_remaining_valid = false;
  ConsumptionFlags consumption;
  float history_min = 0;  // NaN when no entry counts
  FuelUnit unit;
  bool to_add = false;          // the fuel-required section shows the fuel to add
  float laps_per_tank = 0;      // NaN when the consumption is unknown
  std::int64_t history_rows = 0;   // 0 .. 16
  std::int64_t history_count = 0;  // 0 .. 16
  float pitch = 1;  // the vertical pitches' factor: max(1, scale)
  float scale = 1;  // the text scale
};

// ---- Rules ------------------------------------------------------------------------------------

// "{:.2} {unit}" of the litres in the unit; "—" for a value that is not a number.
std::string volume_text(float litres, FuelUnit unit);
// The same with the sign always shown: "+1.20 L", "-0.35 gal".
std::string signed_volume_text(float litres, FuelUnit unit);
// "{:.1}" of a lap count; "—" for a value that is not a number.
std::string laps_text(float laps);
// The history entry's difference to the consumption per lap, in the unit with its sign and two
// decimals ("+0.12"); "—" when not a number.
std::string difference_text(float litres, FuelUnit unit);

// The tank's size for the level bar: the highest level seen, else the level when above 1 l,
// else 1.
float capacity(float level_max, float level);
// The laps a full tank lasts; NaN without a consumption per lap.
float laps_per_tank(float capacity, float per_lap);
// The smallest of the first `count` history entries that is finite and above zero; NaN when
// none is.
float history_minimum(const omb::RuntimeSnapshot& s, std::int64_t count);
// The border and bar colour of a warning level: 1 amber, 2 red, anything else green.
draw2d::Color status_color(std::int32_t warning);
// Entries shown by the history section: historyRows, else tableRows, clamped to 0 .. 16.
std::int64_t history_rows(const OverlayOptions& options);
// The sections kept by the options, in painting order.
std::vector<FuelSection> section_list(const OverlayOptions& options);

// Whether every row of the section fits between x = left and x = right: its label (whole or
// cut) and its value side by side. A section that does not is left out whole.
bool section_fits(const FuelSectionContext& ctx, FuelSection section, float left, float right);

// The height one section that fits (section_fits) takes between x = left and x = right: from
// its top to the top of the next section of its column (0 for a history with nothing to show).
float section_height(const FuelSectionContext& ctx, FuelSection section, float left, float right);
// How many history entries fit from y = top down to y = bottom under the section's title, each
// whole (0 when not even one does).
std::int64_t history_rows_that_fit(const FuelSectionContext& ctx, float top, float bottom);
// The room a section leaves under its last row, inside its height.
float section_gap(const FuelSectionContext& ctx);

// Paints one section that fits (section_fits) between x = left and x = right from y = top;
// returns the top of the next section of that column.
float paint_section(const FuelSectionContext& ctx, FuelSection section, float left, float right,
                    float top);

}  // namespace qv::fuel
