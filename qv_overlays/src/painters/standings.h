#pragma once
// The Standings overlay: the timing table of the whole field, one row per car, either in
// overall order or grouped by car class. The painter is paint_standings (painters.h); its
// frame and overall mode live in standings.cpp, one row in standings_rows.cpp and the class
// mode in standings_class.cpp. This header holds what those files share (options, formats,
// the row context), the per-thread record and the small rules they are built from.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "capture/engine/runtime_snapshot.h"
#include "qv_leaderboard/src/session_key.h"
#include "qv_leaderboard/src/standings.h"
#include "qv_overlays/src/draw/draw2d.h"
#include "qv_overlays/src/options.h"
#include "qv_overlays/src/paint/leaderboard_common.h"
#include "qv_reflap/src/store.h"

namespace qv::standings {

// ---- Per-thread state -----------------------------------------------------------------------

// A car's recent last laps, for the lap-delta cells.
struct LapHistoryEntry {
  static constexpr std::int32_t kNoCount = INT32_MIN;
  std::vector<float> times;  // oldest first, at most `limit`
  std::size_t limit = 10;
  std::int32_t laps_completed = kNoCount;  // the last count seen
};
using LapHistory = std::unordered_map<std::int32_t, LapHistoryEntry>;

// What the status badges remember of a car.
struct CarStatusEntry {
  std::optional<double> pit_road_seen_at;     // the last frame on pit road
  std::optional<double> out_of_world_since;   // the first frame of the current spell out
  bool seen_in_world = false;                 // once had a surface of 0 or more
};
using CarStatusMap = std::unordered_map<std::int32_t, CarStatusEntry>;

struct StandingsState;
struct StandingsColumns;

// ---- Options and formats --------------------------------------------------------------------

// What the last column shows.
enum class GapColumn : std::uint8_t { kLast, kLeader, kInterval };

// Exactly "leader" and "interval" (case-sensitive); anything else shows the last lap.
GapColumn gap_column_from(std::string_view text);

struct Options {
  bool show_class, show_rating, show_irating_delta, show_status, show_fastest, show_last,
      show_brand, show_country, show_lap, show_position_change, show_compound, show_p2p,
      show_avg_lap, show_lap_deltas, remove_numbers, overall, highlight_player, title_progress,
      column_headers, animate, stripes, live_position, class_headers;
  GapColumn gap_column;
  bool gap_column_is_last;  // exactly "last": only then is the last lap coloured
  std::int64_t lap_deltas_count, radio_seconds, name_format, gap_decimals, interval_decimals,
      leader_rows, buffer, min_player_class, non_class_rows;
  enum class Divider : std::uint8_t { kNone, kHighlight, kTheme } divider;

  explicit Options(const OverlayOptions& o);
};

struct Formats {
  draw2d::TextFormatRef position;   // F1: 13, 700, leading
  draw2d::TextFormatRef name;       // F2: 13, 600, one line with an ellipsis
  draw2d::TextFormatRef lap_time;   // F3: 11, 600, trailing
  draw2d::TextFormatRef rating;     // F4: 13, 700, trailing
  draw2d::TextFormatRef small;      // F5: 11, 400, leading
  draw2d::TextFormatRef small_end;  // F6: 11, 400, trailing
  draw2d::TextFormatRef badge;      // F7: 11, 400, centred
  explicit Formats(float scale);
};

// What every row of a frame shares.
struct RowContext {
  draw2d::Canvas& target;
  const omb::RuntimeSnapshot& snap;
  const Options& opt;
  const Formats& fmt;
  StandingsState& state;
  float s;     // the text scale
  float unit;  // max(1, s): row pitch and boxes grow with large text, never shrink
  float w;
  float rate;  // row animation
  bool show_country;  // the option, and some car has a country code
  std::unordered_map<std::int32_t, float> class_best;
  std::unordered_map<std::int32_t, std::int32_t> irating_changes;
  const StandingsColumns* cols = nullptr;  // where the kept columns lie (the frame sets it)
};

// Row geometry at unit 1: rows 24 px apart in a 22 px box.
inline constexpr float kRowPitch = 24.0f;
inline constexpr float kRowBox = 22.0f;
// The position column at unit 1: a 44 px box from 16, the next column 48 px from 16.
inline constexpr float kPositionBox = 44.0f;
inline constexpr float kPositionRoom = 48.0f;
// The session progress bar: 3 px tall, the next line 6 px below its top.
inline constexpr float kProgressRoom = 6.0f;
// The column header line's room at unit 1.
inline constexpr float kColumnHeaderRoom = 18.0f;

// ---- Rules ----------------------------------------------------------------------------------

// max(1, scale); 1 for a scale that is not a number.
float row_unit(float scale);

// The rows that fit in `room` pixels at `pitch`: floor(room / pitch), a negative or non-number
// result counting as 0, then at least 1.
std::size_t rows_that_fit(float room, float pitch);

// The lines around the rows at text scale `scale` (leaderboard_common::table_room): those both
// tables draw (leaderboard_common::table_lines), the progress bar with the session strip, and
// the column header, each when its options show it.
leaderboard_common::TableLines table_lines(const OverlayOptions& options, float scale);

// The rows of a frame at text scale `scale` as the room around them sees them
// (leaderboard_common::table_room): the player's row with the car ahead and the car behind in
// the player's list (the whole field sorted overall, else the player's class), the first row
// alone without a player; with the divider's 2 px where the class mode may draw it among them.
leaderboard_common::TableRows table_rows(const Options& opt, float scale,
                                         std::span<const omb::SnapshotCar> cars);

// The session guard of the two maps: clears both when the session changed (type, or the clock
// back by more than 5 s); then remembers this frame.
void guard_session(StandingsState& st, const omb::RuntimeSnapshot& snap);

// One frame of the lap history (cars with a car index from 0): a car's ring takes its last lap
// once per new lap count; a count that went back empties the ring first.
void update_lap_history(LapHistory& history, std::span<const omb::SnapshotCar> cars);

// One frame of the status map at `session_time`.
void update_car_status(CarStatusMap& status, std::span<const omb::SnapshotCar> cars,
                       double session_time);

// The overall mode's rows: indices into `n` rows with `fit` rows of room, `player` the first
// player's row (none without one).
std::vector<std::size_t> choose_overall_rows(std::size_t n, std::size_t fit,
                                             std::optional<std::size_t> player,
                                             std::int64_t leader_rows);

// The overall mode's last-column text of `car`, `above` the row painted above it (null for the
// first painted row).
std::string overall_gap_text(const Options& opt, const omb::SnapshotCar& car,
                             const omb::SnapshotCar* above);

// What the status column shows, first match of ten cases: a flag glyph, a letter badge (with
// its colour and whether it blinks), a surface glyph, or nothing.
struct StatusMark {
  std::optional<leaderboard_common::StatusGlyph> glyph;
  char letter = 0;  // "P", "T", "D", "O" when no glyph
  draw2d::Color color{};
  bool blinking = false;
};
std::optional<StatusMark> status_mark(const omb::SnapshotCar& car, const CarStatusEntry* entry,
                                      double session_time, float player_tow_time);

// The lap-delta cells of a car, most recent first: at most `count` of the ring's times against
// the ring's best (the best itself "0.0", marked); none without a usable time.
struct LapDeltaCell {
  std::string text;
  bool best = false;
};
std::vector<LapDeltaCell> lap_delta_cells(const LapHistoryEntry* entry, std::int64_t count);

// ---- Columns kept ---------------------------------------------------------------------------

// The columns of a frame's rows: the ones the options ask for, and of those the ones kept.
struct StandingsColumns {
  // The left block after the position, in its order; the name follows it.
  bool brand = false, country = false, lap = false, position_change = false, compound = false,
       p2p = false, avg_lap = false, lap_deltas = false;
  // The lap delta cells drawn: as many as asked for, or fewer where they do not fit.
  std::int64_t lap_delta_cells = 0;
  // At their shares of the width.
  bool status = false, licence = false, rating = false, irating_delta = false, fastest = false,
       last = false;
  // Where the right-aligned columns end: at their shares of the width (0.52 W, 0.6 W, 0.8 W),
  // or further right into the room of the columns left out after them.
  float rating_right = 0, delta_right = 0, fastest_right = 0;
  // Where the name's box ends: the gap before the next column kept (at least 0.3 W and its
  // start + 20); in a row without a status mark or radio mark, the gap before the next column
  // kept after the status column (name_right_free).
  float name_right = 0, name_right_free = 0;
  // How far a licence text may reach (the gap before the next column kept), and where the room
  // of an iRating text begins (its column's widest text): a car's longer text is cut there.
  float licence_right = 0, rating_left = 0;
  friend bool operator==(const StandingsColumns&, const StandingsColumns&) = default;
};

// How wide the widest text (or badge) of each column at its share is, its header's included.
struct StandingsColumnWidths {
  float licence = 0, rating = 0, irating_delta = 0, fastest = 0, last = 0;
  friend bool operator==(const StandingsColumnWidths&, const StandingsColumnWidths&) = default;
};

// The least room the name keeps (times the scale) from its place after the position: no column
// at its share takes it.
inline constexpr float kNameLeastWidth = 48.0f;
// The least room the name keeps before 0.3 W when the columns of the left block take its place
// (times the scale): about three letters and the ellipsis.
inline constexpr float kNameFloor = 36.0f;

// The columns kept of `wanted` in a window `width` wide at text scale `scale` (`lap_deltas` the
// number of lap delta cells asked for): the left block takes the name's room down to its floor;
// where it still does not fit, the lap deltas draw fewer cells (down to one), then the block's
// columns are left out from its end (lap deltas, average lap, push-to-pass, compound, position
// change, lap, flag, brand). Then, in this order, a column is kept when its texts keep a gap of
// 4 px times the scale from the name's least room and the columns kept before it
// (leaderboard_common::ColumnRoom): last column, best lap, iRating, licence, status, iRating
// change. A right-aligned column kept (best lap, iRating change, iRating) then moves right into
// the room of the columns left out after it, up to the gap before the next column kept, and the
// name takes the room up to the first column kept.
StandingsColumns standings_columns(const StandingsColumns& wanted, float width, float scale,
                                   std::int64_t lap_deltas, const StandingsColumnWidths& widest);

// The columns kept, decided for a window width, text scale, language and set of options from
// the widest text each column has held since (a column's widths only grow), so that a column
// left out stays out while a race goes on. The texts that move all the time (gaps, iRating
// changes) count with the widest text of their shape from the start. A licence or an iRating
// wider than the widest of its usual shape ("A 4.99", "88.8k") does not count: it is one car's,
// and is cut in its row instead.
struct ColumnChoice {
  bool decided = false;
  float width = 0, scale = 0;
  bool spanish = false;
  StandingsColumns wanted;
  std::int64_t lap_deltas = 0, gap_decimals = 0, interval_decimals = 0;
  GapColumn gap_column{};
  bool headers = false;
  StandingsColumnWidths widths;
  float usual_licence = 0, usual_rating = 0;
  StandingsColumns kept;
  std::vector<leaderboard_common::MeasuredCar> cars;  // by car index
};

struct StandingsState {
  reflap::RefLapState ref_laps;  // reference laps with their own session key
  SessionKey guard;              // guards the two maps below
  LapHistory lap_history;
  CarStatusMap car_status;
  leaderboard_common::RowPositions rows;
  leaderboard_common::RadioMemory radio;
  ColumnChoice columns;
  // Per-frame lists, kept to spare their allocations.
  RowList row_list;
  std::vector<const omb::SnapshotCar*> live_scratch;
  std::string text;
};

// The columns kept for the frame's window, scale, language and options (standings_columns over
// the widths the columns have held), kept in the state's ColumnChoice.
const StandingsColumns& choose_columns(const RowContext& ctx, std::span<const omb::SnapshotCar> cars);

// A licence badge's own width: 9 % of the window, at most 40 px times the unit.
inline float licence_badge(const RowContext& ctx) { return std::min(0.09f * ctx.w, 40.0f * ctx.unit); }

// The column headers' format, and the last column's header by the gap column and language.
draw2d::TextFormatRef column_header_format(float scale, bool trailing);
const char* last_column_header(const Options& opt);

// ---- Class mode rules -----------------------------------------------------------------------

// The places of the player's class shown: the leaders, the window of `buffer` around the player
// at `player`, widened one above and one below per round up to `min_rows`; all places when the
// class has at most `min_rows`. Ascending.
std::vector<std::size_t> select_player_class(std::size_t n, std::size_t player,
                                             std::int64_t leader_rows, std::int64_t buffer,
                                             std::int64_t min_rows);

// A class of the class mode as the room sees it: its places shown and the height of its header
// line (20 px times the unit with a class name, 10 without) when headers are in effect.
struct ClassRows {
  std::vector<std::size_t> places;  // ascending
  float header = 0;
};

// What the class table's height depends on besides its classes.
struct ClassLayout {
  std::optional<std::size_t> player_class;  // index into the classes
  std::size_t player_place = 0;             // the player's place in that class
  std::int64_t leader_rows = 0, buffer = 0;
  bool headers = false;  // the classHeaders option
  bool divider = false;  // a divider style other than none
  float unit = 1;
};

// The divider of the player's class goes under its leader rows shown: their count (places below
// min(leader_rows, 10)).
std::size_t leader_places_shown(std::span<const std::size_t> places, std::int64_t leader_rows);

// How far the class table reaches below its top: the bottom of its last row's box (0 without a
// row), with the header lines (in effect when more than one class has rows), the rows 24 px
// apart (times the unit) and the divider's 2 px.
float class_table_height(std::span<const ClassRows> classes, const ClassLayout& layout);

// Leaves rows out until the table fits `room` with no more than `most` rows, in this order: the
// other classes' rows (from the bottom of the table up), then the leader rows of the player's
// class outside the window of `buffer` around the player (the lowest first), then the rows
// around the player (the farthest first, below before above), the player's row last.
void fit_class_rows(std::vector<ClassRows>& classes, const ClassLayout& layout, float room,
                    std::size_t most = SIZE_MAX);

// A row's gap to its class leader.
struct StandingsGap {
  bool valid = false;
  float seconds = 0.0f;  // |gap|
  std::int32_t laps_behind = 0;
};

// The gap of `car` to its class `leader` (the leader's own is invalid: pass is_leader).
StandingsGap class_gap(const omb::SnapshotCar& car, const omb::SnapshotCar& leader, bool is_leader,
                       bool race, bool live, const reflap::RefLapStore& store);

// The last-column text of the row at `place` of its class, from the gaps of the whole class.
std::string class_gap_text(const Options& opt, const omb::SnapshotCar& car, std::size_t place,
                           std::span<const StandingsGap> gaps);

// The class header's field text: "SoF {} · {}" with the class's strength of field and rated
// cars, or the number of cars when none is rated.
std::string class_field_text(const RowList& rows, std::span<const std::uint32_t> group);

// ---- Painting (the three files) -------------------------------------------------------------

// One row at `target_y` with its display index, gap text and live position.
void paint_row(RowContext& ctx, std::size_t display_index, float target_y,
               const omb::SnapshotCar& car, std::string_view gap_text, bool live,
               std::int32_t live_position);

// The class mode's header lines and rows from y down to `bottom` (nothing ends below it), no
// more than `most_rows` rows.
void paint_class_mode(RowContext& ctx, const RowList& rows, float y, float bottom,
                      std::size_t most_rows);

}  // namespace qv::standings
