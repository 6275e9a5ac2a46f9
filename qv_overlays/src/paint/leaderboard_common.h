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
#include "qv_overlays/src/draw/draw2d.h"
#include "qv_overlays/src/paint/palette.h"

namespace qv::leaderboard_common {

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

// The factor of the fixed line heights of the tables (rows, strip, estimate line): 1 up to
// scale 1, the scale above it, so lines grow with their fonts and never shrink below the base.
inline float line_factor(float scale) { return scale > 1.0f ? scale : 1.0f; }

// The height the estimate line takes above its bottom: one line of its text and the 2 px (times
// the line factor) under it. Rows that end this far above the bottom end above the line's text.
float race_estimate_room(float scale);

// Paints the estimate line right-aligned just above `bottom` (its text in the lowest
// race_estimate_room of the window, 2 px times the line factor above `bottom`), unless
// `showRaceEstimate` is false or the line does not fit the width on one line.
void paint_race_estimate(draw2d::Canvas& target, const omb::RuntimeSnapshot& s,
                         const OverlayOptions& options, float scale, float width, float bottom);

// ---- Session strip --------------------------------------------------------------------------

// The strip's parts joined with three spaces (air, track, SoF, weather, rain, incidents); empty
// when no part has a value.
std::string session_strip_text(const omb::RuntimeSnapshot& s, bool spanish);

// Paints the strip with its top at y, on one line: the parts that do not fit the width are left
// out from the last; returns y + 18 (times line_factor) when something was drawn, else y.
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

// ---- Room for the rows -----------------------------------------------------------------------

// The room the session strip and the header bar take above the rows when their options show
// them: what paint_session_strip and paint_header_bar add to y at most.
float session_strip_room(const OverlayOptions& options, float scale);
float header_bar_room(const OverlayOptions& options, float scale);

// The lines a table draws around its rows, in the order they give way when not even one row
// fits between them: the footer bar, the race estimate line, the header bar, the session strip
// (with Standings' progress bar under it) and, last, the column header.
enum class TableLine : std::uint8_t {
  kFooterBar = 0,
  kRaceEstimate = 1,
  kHeaderBar = 2,
  kSessionStrip = 3,
  kColumnHeader = 4,
};
inline constexpr std::size_t kTableLineCount = 5;

// The most room each line takes at a frame's layout (0 when its options leave it out).
struct TableLines {
  std::array<float, kTableLineCount> room{};
  float& operator[](TableLine line) { return room[static_cast<std::size_t>(line)]; }
  float operator[](TableLine line) const { return room[static_cast<std::size_t>(line)]; }
};

// The lines both tables draw at text scale `scale`: the footer bar when `showFooterBar`, the
// race estimate line's room, and the header bar and the session strip when their options show
// them (no column header).
TableLines table_lines(const OverlayOptions& options, float scale);

// The rows a table keeps room for before any line around them: the player's row and the cars
// next to it, `around` rows in all (kRowsAround, or fewer where the player's list is shorter),
// each `box` tall and `pitch` below the one before, and `divider` px more where a divider may
// fall between them.
struct TableRows {
  float box = 0;
  float pitch = 0;
  std::size_t around = 1;
  float divider = 0;
  // The height `n` (at least 1) rows take from the first one's top.
  float height(std::size_t n) const;
};

// The player's row, the car ahead and the car behind.
inline constexpr std::size_t kRowsAround = 3;

// The lines a frame of a table keeps and where its rows end.
struct TableRoom {
  std::array<bool, kTableLineCount> kept{true, true, true, true, true};
  bool row_fits = true;     // the player's row fits with the lines kept
  bool around_fits = true;  // and so do the rows around it
  // Above the foot (the footer bar and the estimate line); without the estimate line, 2 px times
  // the line factor above the window's bottom, where that line's own text would end.
  float rows_bottom = 0;
  // The most rows the frame draws: the rows around the player where the title strip or a line
  // gave way to them, else as many as fit.
  std::size_t most_rows = SIZE_MAX;
  bool keeps(TableLine line) const { return kept[static_cast<std::size_t>(line)]; }
  int lines_given_way() const;
};

// The lines a frame keeps so that the rows around the player (`rows`) fit between the content's
// top `top` and the rows' bottom in a window `height` tall. The title strip gives way before any
// line: a frame with it (`title`) keeps every line. Without it, every line while those rows fit
// with them all; else they give way in their order, as few as let the rows in (all of them when
// not even that does). Decided from the layout alone, so that a line does not come and go while
// a race goes on.
//
// What gave way (the title strip, `title_gave_way`, or a line) did so for the rows around the
// player, and those are all the frame draws: a taller window, where what gave way comes back
// only with those rows under it, then never shows fewer rows than a shorter one did.
TableRoom table_room(const TableLines& lines, bool title, float top, float height, float scale,
                     const TableRows& rows, bool title_gave_way = false);

// How much of the table a frame with (`title`) or without the title strip shows, for the
// strip's choice (painters.h): 0 without the player's row; with the strip, 0 unless the rows
// around the player fit under it and every line, and then the most; without it, more for each
// line kept.
int table_shown(const TableRoom& room, bool title);

// The lines above the rows that `room` keeps (the session strip, then the header bar) from
// `top`; returns where the next line starts.
float paint_table_head(draw2d::Canvas& target, const omb::RuntimeSnapshot& s,
                       const OverlayOptions& options, float scale, float width, float top,
                       const TableRoom& room);
// The lines under the rows that `room` keeps: the race estimate line, above the footer bar
// when that shows, and the footer bar.
void paint_table_foot(draw2d::Canvas& target, const omb::RuntimeSnapshot& s,
                      const OverlayOptions& options, float scale, float width, float height,
                      const TableRoom& room);

// ---- Columns at fixed places -----------------------------------------------------------------

// The spans a table row's columns take across the width, handed out in order of importance: a
// column is kept when its span (where its widest text puts it) keeps `gap` from every span
// kept before it, else it is left out whole, for every row (a large font in a narrow window).
class ColumnRoom {
 public:
  explicit ColumnRoom(float gap) : gap_(gap) {}
  // Keeps [x0, x1] and returns true when it keeps the gap from the spans kept so far.
  bool take(float x0, float x1);
  // take for a status square of `side` at x: its letter or mark, in the middle of the square's
  // own fill, is what needs the gap.
  bool take_mark(float x, float side) {
    return take(x + (0.5f - kMarkShare) * side, x + (0.5f + kMarkShare) * side);
  }
  // Keeps [x0, x1] whatever it meets (a column that is always drawn).
  void keep(float x0, float x1) { kept_.push_back({x0, x1}); }

 private:
  struct Span {
    float x0, x1;
  };
  static constexpr float kMarkShare = 0.22f;  // half a status letter's width, of the side
  float gap_;
  std::vector<Span> kept_;
};

// ---- What a column can hold ----------------------------------------------------------------

// `shape` with every 'd' replaced by the digit widest in `format`: the widest text of that shape
// (a lap time "d:dd.ddd", an iRating "dd.dk"), which the tables decide their columns by once,
// so that no text of a race makes a column come and go.
std::string widest_digits(const draw2d::TextFormatRef& format, std::string_view shape);

// The values of a car whose texts a table last measured for its column widths: the table
// measures a car's texts again only when they change.
struct MeasuredCar {
  std::uint32_t best = ~0u, last = ~0u;  // the lap times' bits
  std::int32_t irating = INT32_MIN;
  std::string licence;
  bool measured = false;
};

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

// The width of a licence badge that shows `licence` in `format` (centred): `width`, the kind's
// own, or, when the text needs more, the text's width and 2 px times `scale` on either side,
// so that the text stays on one line inside its badge.
float licence_badge_width(std::string_view licence, const draw2d::TextFormatRef& format,
                          float width, float scale);

// The widest licence of the usual shape (a coloured letter and a rating, "A 4.99") as
// licence_badge_width gives it: a table's licence column is decided by the texts no wider than
// this, so that one car's longer text takes no column from the others.
float usual_licence_width(const draw2d::TextFormatRef& format, float width, float scale);

// Where a row's licence goes: from `x` on the row's text box [top, bottom]; a badge is `width`
// wide (licence_badge_width) and 3 to 19 px times `unit` below the top; a licence without
// colours has its box up to `plain_right`; no licence text reaches past `room_right`.
struct LicenceCell {
  float x, top, bottom, unit;
  float width, plain_right, room_right;
};

// Draws `licence` in its cell: a badge in its colours with the text centred (licence_colors), or
// the text in `plain` and `plain_color`. A text longer than the cell's room, which the column
// was not decided by, is cut with an ellipsis (a badge then takes the room); nothing is drawn
// without room.
void draw_licence(draw2d::Canvas& target, std::string_view licence, const LicenceCell& cell,
                  const draw2d::TextFormatRef& badge, const draw2d::TextFormatRef& plain,
                  draw2d::Color plain_color, float scale);

// Draws `text` aligned to the trailing edge of `box` as draw_text does; a text wider than from
// `room_left` to the box's right end (a car's text longer than its column) is cut with an
// ellipsis there instead (nothing without room).
void draw_trailing_in_room(draw2d::Canvas& target, std::string_view text,
                           const draw2d::TextFormatRef& format, draw2d::RectF box, float room_left,
                           draw2d::Color color);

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
// The same over a list of ratings (a class's, say); ratings below 1 are skipped.
std::int32_t strength_of_field(std::span<const std::int32_t> iratings);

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
