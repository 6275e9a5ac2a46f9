// The Relative overlay's rules: the relative key and the swap threshold of the row order, the
// window of rows, the lap difference and its colour, and the columns kept at large fonts (which
// of the columns the options ask for keep their texts whole and apart in the window).

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <cmath>
#include <utility>

#include "fmt/format.h"
#include "platform/numeric.h"
#include "qv_overlays/src/draw/formatters.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/painters.h"
#include "qv_overlays/src/painters/relative.h"

namespace qv::relative {

using draw2d::Color;

// The wrap matters at the start line: with the car at 0.02 and the player at 0.98 the plain
// difference is -0.96, while the key is about 0.04, just ahead.
float relative_key(float car_pct, float player_pct) {
  return paint::lap_fraction_delta(car_pct, player_pct);
}

float swap_threshold(float class_est_lap_time) {
  // A NaN, infinite, zero or negative lap time takes the fixed step, so the division below sees
  // only usable values. A 90 s lap gives 0.15 / 90, about 0.0017; a 10 s lap gives 0.015, which is
  // cut to 0.01.
  const float step = (std::isfinite(class_est_lap_time) && class_est_lap_time > 0.0f)
                         ? 0.15f / class_est_lap_time
                         : 1.0f / 600.0f;
  return std::min(0.01f, std::max(0.0005f, step));
}

// The pace car is refused before the player test, so it has no row even as the player's car. The
// player's own car passes with a negative track_surface, where another car would not.
bool has_row(const omb::RuntimeSnapshot& snap, const omb::SnapshotCar& car) {
  if (car.car_idx < 0 || car.car_idx == snap.pace_car_idx) return false;
  return paint::is_player_car(car) || car.track_surface >= 0;
}

leaderboard_common::TableRows table_rows(float scale, std::size_t rows) {
  const float r = leaderboard_common::line_factor(scale);
  return {kRowHeight * r, kRowPitch * r, std::min(rows, leaderboard_common::kRowsAround), 0.0f};
}

Window row_window(std::size_t rows, std::int64_t cars_visible, std::size_t player,
                  std::size_t room) {
  const std::int64_t wanted = std::max<std::int64_t>(cars_visible, 3);
  // The minimum is taken while still signed, and since n cannot exceed `rows`, the subtraction
  // `rows - n` below cannot wrap.
  const std::size_t n = std::min(
      room, static_cast<std::size_t>(std::min<std::int64_t>({wanted, static_cast<std::int64_t>(rows), 15})));
  // With 20 rows, 7 wanted and the player at 10, half is 3 and the window is rows 7 to 13. With
  // the player at 18 the start is held at 13, so the window stays full at the end of the list.
  const std::size_t half = n / 2;
  const std::size_t from_player = player > half ? player - half : 0;
  return Window{std::min(rows - n, from_player), n};
}

std::size_t rows_that_fit(float height, float pitch, float row_height) {
  // The comparisons are negated so that a NaN height or pitch also gives 0.
  if (!(height >= row_height) || !(pitch > 0.0f)) return 0;
  // The last row needs its height but not a whole pitch: in 100 px with pitch 24 and height 22,
  // floor(78 / 24) + 1 gives 4 rows, which take 94 px.
  return platform::saturating_cast<std::size_t>(std::floor((height - row_height) / pitch)) + 1;
}

// Rounding means that more than half a lap already counts as one: lap 12 at 0.3 against a player
// distance of 10.7 is 1.6, so 2 laps.
std::int32_t lap_difference(std::int32_t car_lap, float car_pct, float player_distance) {
  const float d = static_cast<float>(car_lap) + car_pct - player_distance;
  return platform::saturating_cast<std::int32_t>(std::round(d));
}

Color lap_difference_color(bool race, std::int32_t laps) {
  if (!race || laps == 0) return paint::COLOR_TEXT;
  return laps > 0 ? paint::COLOR_RED : paint::COLOR_LAP_BEHIND;
}


namespace {

// The left block's room per column at scale 1 (the column cursor's steps).
constexpr float kPositionRoom = 22.0f;
constexpr float kPositionChangeRoom = 24.0f;
constexpr float kCarNumberRoom = 34.0f;
constexpr float kCompoundRoom = 22.0f;
constexpr float kBrandRoom = 20.0f;
constexpr float kCountryRoom = 22.0f;
constexpr float kLapRoom = 28.0f;
constexpr float kP2pRoom = 32.0f;
constexpr float kLapColumnStep = 50.0f;
constexpr float kColumnGap = 4.0f;

}  // namespace

// Works by priority: whatever claims room first keeps it, so reordering the steps changes which
// columns survive. Columns are only ever switched off here, and the text limits at the end are
// derived from the ones left.
RelativeColumns relative_columns(const RelativeColumns& wanted, float width, float scale,
                                 const RelativeColumnWidths& widest) {
  RelativeColumns kept = wanted;
  const float s = scale;
  const float name_right = 0.43f * width;

  // The left block, the first to go last.
  const std::array<std::pair<bool*, float>, 8> left = {{
      {&kept.position, kPositionRoom},
      {&kept.position_change, kPositionChangeRoom},
      {&kept.car_number, kCarNumberRoom},
      {&kept.compound, kCompoundRoom},
      {&kept.brand, kBrandRoom},
      {&kept.country, kCountryRoom},
      {&kept.lap, kLapRoom},
      {&kept.p2p, kP2pRoom},
  }};
  // Reads the flags in `kept` through the pointers, so each call reflects the columns cleared so
  // far.
  auto name_left = [&left, s] {
    float x = 16.0f;
    for (const auto& [shown, room] : left) x += *shown ? room * s : 0.0f;
    return x;
  };
  // At width 400 and scale 1 the block must end by 172 - 48 = 124. Position, car number, lap and
  // push-to-pass end at 132, so push-to-pass goes and the rest stay, ending at 100.
  for (std::size_t i = left.size(); i-- > 0 && name_left() + kNameLeastWidth * s > name_right;) {
    *left[i].first = false;
  }

  // The gap column and the name claim their room before any optional column is tried. In the tests
  // below, `&&` keeps a column that was not asked for from claiming room.
  leaderboard_common::ColumnRoom room(kColumnGap * s);
  room.keep(width - 16.0f - widest.gap, width - 16.0f);
  if (name_left() < name_right) room.keep(name_left(), name_right);
  const float side = std::min(16.0f * s, 0.04f * width);
  kept.status = kept.status && room.take_mark(0.44f * width, side);
  kept.licence = kept.licence && room.take(0.49f * width, 0.49f * width + widest.licence);
  float r = 0.8f * width - 4.0f * s;
  for (auto [shown, w] : {std::pair{&kept.last, widest.last}, std::pair{&kept.fastest, widest.fastest}}) {
    *shown = *shown && room.take(r - w, r);
    // The right edge moves only for a column that was kept. At width 500 and scale 1 it starts at
    // 396; best lap ends at 346 after a kept last lap, or at 396 without one.
    if (*shown) r -= kLapColumnStep * s;
  }
  kept.rating = kept.rating && room.take(0.72f * width - widest.rating, 0.72f * width);
  kept.irating_change = kept.irating_change && room.take(r - widest.irating_change, r);

  // The first column kept after the licence's place.
  float next = width - 16.0f - widest.gap;
  if (kept.rating) next = std::min(next, 0.72f * width - widest.rating);
  // Walks the lap columns again with the same start and step as the loop that placed them; the two
  // must change together, or the licence and name limits no longer match the columns' places.
  r = 0.8f * width - 4.0f * s;
  for (auto [shown, w] : {std::pair{kept.last, widest.last}, std::pair{kept.fastest, widest.fastest}}) {
    if (!shown) continue;
    next = std::min(next, r - w);
    r -= kLapColumnStep * s;
  }
  if (kept.irating_change) next = std::min(next, r - widest.irating_change);
  kept.licence_right = next - kColumnGap * s;
  kept.rating_left = 0.72f * width - widest.rating;
  // The name reaches the gap before the first column kept after it: in a row with a status
  // glyph, 0.43 W; in any other, the first column kept after the status column.
  if (kept.licence) next = std::min(next, 0.49f * width);
  // At width 500 and scale 1 a kept licence starts at 245, so the name may reach 241 instead of
  // 215. The maximum keeps a close neighbour from pulling the limit below 0.43 W.
  kept.name_right_free = std::max(name_right, next - kColumnGap * s);
  kept.name_right = kept.status ? name_right : kept.name_right_free;
  return kept;
}

// With a line factor of 1 the share of the window decides below 400 px (33 px at 300), and the cap
// of 44 px from there on.
float licence_badge(float width, float scale) {
  return std::min(0.11f * width, 44.0f * leaderboard_common::line_factor(scale));
}

// Only the gap and iRating change get a floor; the other widths stay 0 until car texts widen them.
// Both signs are measured because their glyphs may differ in width.
RelativeColumnWidths column_floor(const ColumnFormats& f, std::int64_t precision) {
  RelativeColumnWidths w;
  auto widen = [](float& to, const draw2d::TextFormatRef& format, std::string_view text) {
    to = std::max(to, draw2d::text_width(format, text));
  };
  const auto decimals = static_cast<std::size_t>(std::clamp<std::int64_t>(precision, 0, 3));
  const std::string gap = decimals > 0 ? "dd." + std::string(decimals, 'd') : "dd";
  widen(w.gap, f.gap, leaderboard_common::widest_digits(f.gap, "+" + gap));
  widen(w.gap, f.gap, leaderboard_common::widest_digits(f.gap, "-" + gap));
  widen(w.gap, f.gap, "\u2014");
  widen(w.irating_change, f.small_bold, leaderboard_common::widest_digits(f.small_bold, "+ddd"));
  widen(w.irating_change, f.small_bold, leaderboard_common::widest_digits(f.small_bold, "-ddd"));
  return w;
}

namespace {

std::string lap_text(float t) {
  return std::isfinite(t) && t > 0.0f ? draw2d::format_lap_time(t) : "--";
}

}  // namespace

// Remembers per car what was last measured, so an unchanged text costs a comparison instead of a
// text layout. The caller's widths are updated in place.
bool widen_by_texts(RelativeColumnChoice& choice, const ColumnFormats& f,
                    std::span<const omb::SnapshotCar* const> cars, std::span<const std::string> gaps,
                    std::size_t gap_length, const std::unordered_map<std::int32_t, std::int32_t>& ir_changes) {
  namespace lc = leaderboard_common;
  const float s = f.scale;
  RelativeColumnWidths& w = choice.widths;
  bool grew = false;
  auto widen = [&grew](float& to, float width) {
    if (width > to) {
      to = width;
      grew = true;
    }
  };
  for (const std::string& g : gaps) {
    if (g.size() > gap_length) widen(w.gap, draw2d::text_width(f.gap, g));
  }
  lc::MeasuredCar scratch;
  for (const omb::SnapshotCar* car : cars) {
    const auto idx = static_cast<std::size_t>(car->car_idx);
    // A negative index turns into a huge one and fails the bound, so such a car uses the scratch
    // record, which is reset and measured afresh. The reference is taken after the resize, which
    // may move the records.
    if (idx < omb::kSnapshotMaxCars && choice.cars.size() <= idx) choice.cars.resize(idx + 1);
    lc::MeasuredCar& m = idx < choice.cars.size() ? choice.cars[idx] : (scratch = {});
    // The length is bounded by the array, so a licence that fills it without a terminator is still
    // read within it.
    const std::string_view lic(car->lic_string, strnlen(car->lic_string, sizeof car->lic_string));
    // A licence or an iRating longer than the usual ones is cut in its row, not counted here.
    if (!m.measured || m.licence != lic) {
      m.licence = lic;
      const std::string text = draw2d::string_from_c_chars(car->lic_string);
      const float width = lc::licence_colors(text).present
                              ? lc::licence_badge_width(text, f.small_centered, licence_badge(f.width, s), s)
                              : draw2d::text_width(f.small, text);
      // The record was updated above even if this width is refused, so an overlong licence is not
      // measured again until it changes.
      if (width <= choice.usual_licence) widen(w.licence, width);
    }
    if ((!m.measured || m.irating != car->irating) && car->irating > 0) {
      const float width = draw2d::text_width(f.small_bold, draw2d::format_irating_thousands(car->irating));
      if (width <= choice.usual_rating) widen(w.rating, width);
    }
    m.irating = car->irating;
    // Bits are compared rather than floats because NaN differs from itself and would be measured
    // again on every call.
    const auto last = std::bit_cast<std::uint32_t>(car->last_lap_time);
    if (!m.measured || m.last != last) widen(w.last, draw2d::text_width(f.small_bold, lap_text(car->last_lap_time)));
    m.last = last;
    const auto best = std::bit_cast<std::uint32_t>(car->best_lap_time);
    if (!m.measured || m.best != best) widen(w.fastest, draw2d::text_width(f.small_bold, lap_text(car->best_lap_time)));
    m.best = best;
    // Set only after all the columns have tested it; any earlier, a new car's remaining texts
    // could be skipped.
    m.measured = true;
    if (const auto it = ir_changes.find(car->car_idx);
        it != ir_changes.end() && (it->second > 999 || it->second < -999)) {
      widen(w.irating_change, draw2d::text_width(f.small_bold, fmt::format("{:+}", it->second)));
    }
  }
  return grew;
}

}  // namespace qv::relative

namespace qv::paint {

// Counts rows with the same has_row rule, then lets the shared table layout decide from the room
// they need.
int relative_value_shown(const PaintFrame& f, PainterState& /*state*/) {
  namespace lc = leaderboard_common;
  if (!player_car(f.snapshot)) return 0;  // no rows at all: the title stays
  const auto cars = snapshot_cars(f.snapshot);
  const auto rows = static_cast<std::size_t>(
      std::count_if(cars.begin(), cars.end(),
                    [&](const omb::SnapshotCar& c) { return relative::has_row(f.snapshot, c); }));
  const lc::TableRoom room =
      lc::table_room(lc::table_lines(f.options, f.scale), f.title, f.content_top, f.height,
                     f.scale, relative::table_rows(f.scale, rows), f.title_gave_way);
  return lc::table_shown(room, f.title);
}

}  // namespace qv::paint
