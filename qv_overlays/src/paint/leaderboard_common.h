#pragma once
// Pieces the leaderboard overlays (Relative, Standings) and a few other painters share: the
// session strip and the race estimate line, the header and footer info bars (also the InfoBar
// overlay's items), the row status glyphs, licence colours and the radio memory, strength of
// field and the estimated iRating change, the row position animation and the class-best laps.
//
// All of it runs on the painting overlay's thread. What outlives a frame (radio times, row
// positions) is kept in records the painter owns in its PainterState; nothing here is static.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "capture/engine/runtime_snapshot.h"
#include "qv_overlays/src/options.h"
#include "qv_overlays/src/paint/draw2d.h"

namespace qv::leaderboard_common {

// ---- Leaderboard palette --------------------------------------------------------------------

inline constexpr draw2d::Color kLbText = draw2d::rgb_hex(0xECECF1);
inline constexpr draw2d::Color kLbTextDim = draw2d::rgb_hex(0xA0A0A8);
inline constexpr draw2d::Color kLbAccent = draw2d::rgb_hex(0x5B9CE6);
inline constexpr draw2d::Color kLbGood = draw2d::rgb_hex(0x33C481);
inline constexpr draw2d::Color kLbBad = draw2d::rgb_hex(0xE5484D);
inline constexpr draw2d::Color kLbPurple = draw2d::rgb_hex(0xC44FE8);
inline constexpr draw2d::Color kLbLapBehind = draw2d::rgb_hex(0x4C8DFF);
inline constexpr draw2d::Color kLbBadgeDarkText = draw2d::rgb_hex(0x0B0F12);
inline constexpr draw2d::Color kLbStripe = draw2d::rgb_hex(0xECECF1, 0.05f);

// The first `car_count` cars of the snapshot (a count below 0 counts as 0, above the table as
// the whole table).
std::span<const omb::SnapshotCar> snapshot_cars(const omb::RuntimeSnapshot& s);

// ---- Race estimate --------------------------------------------------------------------------

struct RaceEstimate {
  enum Kind : std::int32_t { kLapsKnown = 0, kEstimated = 1, kUnknown = 2 };
  Kind kind = kUnknown;
  std::int32_t total_laps = 0;      // kLapsKnown
  float estimate = 0.0f;            // kEstimated: laps the leader will have completed
  std::int32_t laps_remaining = 0;  // kLapsKnown: laps left; kEstimated: ceiling of the estimate
};

// The race's length in laps: known from the session's lap counts, else estimated from the time
// left and the leader's (or the player's) lap time, else unknown.
RaceEstimate race_estimate(const omb::RuntimeSnapshot& s);

// "L{lap}/{total} · {clock}" (or the estimated laps with one decimal); none when the estimate
// is unknown.
std::optional<std::string> race_estimate_text(const omb::RuntimeSnapshot& s);

// Paints the estimate line right-aligned just above `bottom`, unless `showRaceEstimate` is false.
void paint_race_estimate(draw2d::Canvas& target, const omb::RuntimeSnapshot& s,
                         const OverlayOptions& options, float scale, float width, float bottom);

// ---- Session strip --------------------------------------------------------------------------

// The strip's parts joined with three spaces (air, track, SoF, weather, rain, incidents); empty
// when no part has a value.
std::string session_strip_text(const omb::RuntimeSnapshot& s, bool spanish);

// Paints the strip with its top at y; returns y + 18 when something was drawn, else y.
float paint_session_strip(draw2d::Canvas& target, const omb::RuntimeSnapshot& s,
                          const OverlayOptions& options, float scale, float width, float y);

// ---- Header and footer bars -----------------------------------------------------------------

// The header bar under the title when `showHeaderBar` is true; returns y + 22 * scale + 4 then,
// else y.
float paint_header_bar(draw2d::Canvas& target, const omb::RuntimeSnapshot& s,
                       const OverlayOptions& options, float scale, float width, float y);

// The footer bar, 16 px above the bottom edge, when `showFooterBar` is true.
void paint_footer_bar(draw2d::Canvas& target, const omb::RuntimeSnapshot& s,
                      const OverlayOptions& options, float scale, float width, float height);

// The height the footer bar takes from the bottom when shown (bar plus its 16 px margin).
inline float footer_room(float scale) { return 22.0f * scale + 16.0f; }

// ---- Status glyphs, licence colours, radio --------------------------------------------------

enum class StatusGlyph : std::uint8_t {
  kDisqualified = 0,
  kBlackFlag = 1,
  kRepair = 2,
  kFurled = 3,
  kOffTrack = 4,
  kInPits = 5,
};

inline constexpr std::int32_t kFlagDisqualify = 0x20000;
inline constexpr std::int32_t kFlagBlack = 0x10000;
inline constexpr std::int32_t kFlagRepair = 0x100000;
inline constexpr std::int32_t kFlagFurled = 0x80000;

// The glyph a car's row shows, first match: disqualified, black, repair, furled, off track
// (surface 0), in the pits (surface 1 or 2, or on pit road); none otherwise.
std::optional<StatusGlyph> status_glyph_for(const omb::SnapshotCar& car);

// Draws `kind` in the square of side `side` at (x, y); `nudge` lifts the off-track "!" by that
// many pixels.
void draw_status_glyph(draw2d::Canvas& target, StatusGlyph kind, float x, float y, float side,
                       float nudge);

struct LicenceColors {
  bool present = false;
  draw2d::Color background{0, 0, 0, 0};
  draw2d::Color text{0, 0, 0, 0};
};

// The badge colours of a licence text by its first non-blank letter (A, B, C, D, P or R, any
// case); absent for any other letter or an empty text.
LicenceColors licence_colors(std::string_view licence);

// Who spoke on the radio recently: car index to the session time it was last seen
// transmitting. One per overlay thread (kept in the painter's state).
struct RadioMemory {
  std::unordered_map<std::int32_t, double> last_heard;
};

// Whether `car` is transmitting now (then its time is stored) or transmitted within `window`
// seconds before `now`.
bool radio_recent(RadioMemory& memory, std::int32_t car, std::int32_t transmitting, double now,
                  double window);

// ---- Strength of field and iRating change ---------------------------------------------------

// 1600 / ln 2.
inline constexpr double kIratingK = 2308.3120654223417;

// The field's strength from every rated car (irating above 0); 0 for none.
std::int32_t strength_of_field(const omb::RuntimeSnapshot& s);

// The estimated iRating change of every classified, rated car if the race ended in the current
// class order; cars without a rating or class position have no entry.
std::unordered_map<std::int32_t, std::int32_t> irating_changes(const omb::RuntimeSnapshot& s);

// ---- Row position animation -----------------------------------------------------------------

inline constexpr std::uint32_t kRelativeOverlayId = 1;
inline constexpr std::uint32_t kStandingsOverlayId = 2;
inline constexpr float kAnimationRate = 0.22f;

// Each row's current y by (overlay id, car index). One per overlay thread.
struct RowPositions {
  std::unordered_map<std::uint64_t, float> y;
};

// Moves the row's stored y a `rate` of the way toward `target_y` (the whole way when rate >= 1
// or within half a pixel; a new row starts at the target) and returns it.
float animate_row(RowPositions& rows, std::uint32_t overlay_id, std::uint32_t car, float target_y,
                  float rate);

// ---- Class-best laps ------------------------------------------------------------------------

// Class id (negative read as 0) to the smallest best lap above 0 among `cars`.
std::unordered_map<std::int32_t, float> class_best_laps(std::span<const omb::SnapshotCar> cars);

// The class id the class-best map is keyed by.
inline std::int32_t class_key(std::int32_t car_class_id) { return car_class_id < 0 ? 0 : car_class_id; }

}  // namespace qv::leaderboard_common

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
