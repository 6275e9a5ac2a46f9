#pragma once
// The Relative overlay: the cars nearest to the player on track, ahead above and behind below,
// with the time gap to each. The painter is paint_relative (painters.h); this header holds
// its per-thread record and the small rules it is built from.

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <string>
#include <vector>

#include "capture/engine/runtime_snapshot.h"
#include "qv_overlays/src/draw/draw2d.h"
#include "qv_overlays/src/paint/leaderboard_common.h"
#include "qv_reflap/src/store.h"

namespace qv::relative {

// What the Relative painter keeps from frame to frame (in its PainterState).
struct RelativeState {
  reflap::RefLapState ref_laps;          // reference laps with their session key
  std::vector<std::int32_t> order;        // car indices, the previous frame's row order
  leaderboard_common::RowPositions rows;  // animated row positions
  leaderboard_common::RadioMemory radio;
};

// The car's place relative to the player along the lap: its lap fraction minus the player's,
// brought into -0.5 .. 0.5 (exactly ±0.5 stays). Positive ahead of the player.
float relative_key(float car_pct, float player_pct);

// The key difference two neighbouring rows need before they change places: 0.15 s of the
// player's class lap (1/600 of a lap without a usable lap time), kept within 0.0005 .. 0.01.
float swap_threshold(float class_est_lap_time);

// The row pitch and a row's height at scale 1; with larger fonts both grow by the scale.
inline constexpr float kRowPitch = 24.0f;
inline constexpr float kRowHeight = 22.0f;

// Whether `car` has a row: a car with an index, not the pace car, on track or the player's own.
bool has_row(const omb::RuntimeSnapshot& snap, const omb::SnapshotCar& car);

// The rows of a frame of `rows` rows at text scale `scale` (kRowPitch and kRowHeight times the
// line factor), as the room around them sees them: the player's row with the car ahead and the
// car behind.
leaderboard_common::TableRows table_rows(float scale, std::size_t rows);

// The rows drawn: `count` rows from `start` of `rows` ordered rows, around the player's row
// `player` (0 without one). `cars_visible` is the option's value before its clamp; no more
// than `room` rows are drawn (the rows that fit the window).
struct Window {
  std::size_t start = 0;
  std::size_t count = 0;
};
Window row_window(std::size_t rows, std::int64_t cars_visible, std::size_t player,
                  std::size_t room = SIZE_MAX);

// How many rows of `row_height`, `pitch` apart, fit in `height` (0 when not even one does).
std::size_t rows_that_fit(float height, float pitch, float row_height);

// The whole laps between a car and the player in a race (roundf of the race-distance
// difference, halves away from zero, saturated; NaN gives 0).
std::int32_t lap_difference(std::int32_t car_lap, float car_pct, float player_distance);

// The primary text colour of a row that is not the player's: red a lap or more ahead, blue a
// lap or more behind (races only), else the plain text colour.
draw2d::Color lap_difference_color(bool race, std::int32_t laps);

// The columns of a frame's rows: the ones the options ask for, and of those the ones kept.
struct RelativeColumns {
  // The left block, in its order; the name follows it.
  bool position = false, position_change = false, car_number = false, compound = false,
       brand = false, country = false, lap = false, p2p = false;
  // At their shares of the width, and the lap columns laid leftwards from 0.8 W.
  bool status = false, licence = false, rating = false, last = false, fastest = false,
       irating_change = false;
  // Where the name's box ends: the gap before the next column kept, at least 0.43 W; in a row
  // without a status glyph or radio mark, the gap before the next column kept after the status
  // column (name_right_free).
  float name_right = 0, name_right_free = 0;
  // How far a licence text may reach (the gap before the next column kept), and where the room
  // of an iRating text begins (its column's widest text): a car's longer text is cut there.
  float licence_right = 0, rating_left = 0;
  friend bool operator==(const RelativeColumns&, const RelativeColumns&) = default;
};

// How wide the widest text (or badge) of each column is over the frame's rows, in pixels.
struct RelativeColumnWidths {
  float gap = 0, licence = 0, rating = 0, last = 0, fastest = 0, irating_change = 0;
  friend bool operator==(const RelativeColumnWidths&, const RelativeColumnWidths&) = default;
};

// The columns kept, decided for a window width, text scale and set of options from the widest
// text each column has held since (a column's widths only grow), so that a column left out stays
// out while a race goes on. The texts that move all the time (gaps, iRating changes) count with
// the widest text of their shape from the start. A licence or an iRating wider than the widest
// of its usual shape ("A 4.99", "88.8k") does not count: it is one car's, and is cut in its row
// instead.
struct RelativeColumnChoice {
  bool decided = false;
  float width = 0, scale = 0;
  std::int64_t precision = 0;
  RelativeColumns wanted;
  RelativeColumnWidths widths;
  float usual_licence = 0, usual_rating = 0;
  RelativeColumns kept;
  std::vector<leaderboard_common::MeasuredCar> cars;  // by car index
};

// The least room the name keeps (times the scale): the left block's columns are left out, the
// last first (push-to-pass, lap, flag, brand, compound, position change, car number,
// position), until the name has it before 0.43 W.
inline constexpr float kNameLeastWidth = 48.0f;

// The columns kept of `wanted` in a window `width` wide at text scale `scale`: the left block
// leaves the name its least room; then, in this order, a column is kept when its texts keep a
// gap of 4 px times the scale from the gap column, the name and the columns kept before it
// (leaderboard_common::ColumnRoom): status, licence, last lap, best lap, iRating, iRating
// change. A lap column left out leaves its place to the next one. The name takes the room up to
// the gap before the first column kept after it.
RelativeColumns relative_columns(const RelativeColumns& wanted, float width, float scale,
                                 const RelativeColumnWidths& widest);

// The formats a row's column texts are drawn in, and the window's width and text scale.
struct ColumnFormats {
  draw2d::TextFormatRef gap, small, small_centered, small_bold;
  float width, scale;
};

// A licence badge's own width in a window `width` wide at text scale `scale`: 11 % of the
// window, at most 44 px times the row factor.
float licence_badge(float width, float scale);

// What each column holds from the start: the widest text of its shape for the texts that move all
// the time: gaps under 100 s (with `precision` decimals), iRating changes of three figures.
RelativeColumnWidths column_floor(const ColumnFormats& f, std::int64_t precision);

// Widens the choice's widths by the texts of the cars on track (`cars`; `gaps` the window's gap
// texts, `ir_changes` the iRating changes) that are new since they were last measured (a car's
// first lap time, a new best lap) and by the moving texts beyond their floor (a gap longer than
// `gap_length`, a change of four figures); true when a width grew.
bool widen_by_texts(RelativeColumnChoice& choice, const ColumnFormats& f,
                    std::span<const omb::SnapshotCar* const> cars, std::span<const std::string> gaps,
                    std::size_t gap_length, const std::unordered_map<std::int32_t, std::int32_t>& ir_changes);

}  // namespace qv::relative
