#pragma once
// The bar of short session facts (session name and time, laps, incidents, brake bias, local
// time, weather, track): the InfoBar overlay draws it whole, the leaderboards as their header
// and footer bars, each with its own option key prefix.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/engine/runtime_snapshot.h"
#include "qv_overlays/src/draw/draw2d.h"
#include "qv_overlays/src/options.h"

namespace qv::info_bar {

enum InfoBarItem : std::uint8_t {
  kSessionName = 0,
  kSessionTime = 1,
  kSessionLaps = 2,
  kIncidents = 3,
  kBrakeBias = 4,
  kLocalTime = 5,
  kTrackWetness = 6,
  kPrecipitation = 7,
  kAirTemp = 8,
  kTrackTemp = 9,
  kWind = 10,
  kTrackName = 11,
};
inline constexpr std::size_t kInfoBarItemCount = 12;

// The option key suffix of each item.
std::string_view item_name(InfoBarItem item);
// Whether the item is on when its option is missing or not a boolean.
bool item_default(InfoBarItem item);

// The computer's local hour and minute.
struct LocalClock {
  int hour = 0;
  int minute = 0;
};
LocalClock local_clock_now();

// The items whose switch (prefix + item name) is on, in item order.
std::vector<InfoBarItem> enabled_items(const OverlayOptions& options, std::string_view prefix);

// The item's text in the overlay language, or none when the snapshot has no value for it.
std::optional<std::string> item_text(InfoBarItem item, const OverlayOptions& options,
                                     std::string_view prefix, const omb::RuntimeSnapshot& s,
                                     const LocalClock& clock);
std::optional<std::string> item_text(InfoBarItem item, const OverlayOptions& options,
                                     std::string_view prefix, const omb::RuntimeSnapshot& s);

// The estimated width of a bar text: characters × 11 × scale × 0.56.
float estimated_text_width(std::string_view text, float scale);

// Paints the items with a text left to right in `rect`: separators, icons, the wind arrow and
// the texts.
void paint_bar(draw2d::Canvas& target, draw2d::RectF rect, std::span<const InfoBarItem> items,
               const OverlayOptions& options, std::string_view prefix,
               const omb::RuntimeSnapshot& s, float scale);
void paint_bar(draw2d::Canvas& target, draw2d::RectF rect, std::span<const InfoBarItem> items,
               const OverlayOptions& options, std::string_view prefix,
               const omb::RuntimeSnapshot& s, float scale, const LocalClock& clock);

}  // namespace qv::info_bar
