// One row of the Standings table: a block of optional columns on the left whose edge moves with
// every column switched on, the driver's name after it, and columns at fixed shares of the
// width on the right (status, radio mark, licence, iRating and its change, best lap, last
// column).

#include <algorithm>
#include <array>
#include <utility>
#include <cmath>

#include "fmt/format.h"
#include "qv_overlays/src/draw/formatters.h"
#include "qv_overlays/src/draw/icons.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/painters/standings.h"

namespace qv::standings {

namespace lc = leaderboard_common;
using draw2d::Color;
using draw2d::RectF;

namespace {

// The status badges' colours and their letter.
constexpr Color kBadgePit = draw2d::rgb_hex(0xFEC814);
constexpr Color kBadgeTow = draw2d::rgb_hex(0xFC8A27);
constexpr Color kBadgeGone = draw2d::rgb_hex(0xE84040);
constexpr Color kBadgeOut = draw2d::rgb_hex(0x40C860);
constexpr Color kBadgeLetter = draw2d::rgb_hex(0x101314);

StatusMark glyph(lc::StatusGlyph g) { return StatusMark{g, 0, {}, false}; }
// A mark is either a glyph or a lettered badge; draw_status tells them apart by whether the glyph
// is set.
StatusMark badge(char letter, Color c, bool blinking) {
  return StatusMark{std::nullopt, letter, c, blinking};
}

}  // namespace

std::optional<StatusMark> status_mark(const omb::SnapshotCar& car, const CarStatusEntry* entry,
                                      double session_time, float player_tow_time) {
  // The first match wins, so the order of the tests is the order of importance: session flags, pit
  // road, a tow or absence, the time after pit road, and last the track surface.
  const std::int32_t f = car.session_flags;
  if (f & lc::kFlagDisqualify) return glyph(lc::StatusGlyph::kDisqualified);
  if (f & lc::kFlagBlack) return glyph(lc::StatusGlyph::kBlackFlag);
  if (f & lc::kFlagRepair) return glyph(lc::StatusGlyph::kRepair);
  if (f & lc::kFlagFurled) return glyph(lc::StatusGlyph::kFurled);
  if (car.on_pit_road == 1) return badge('P', kBadgePit, true);
  const bool player = paint::is_player_car(car);
  // For the player the tow comes from the tow time; for other cars it is read from a track surface
  // of -1, and only when the entry says the car was in the world before.
  if (player && player_tow_time > 0.0f) return badge('T', kBadgeTow, true);
  if (!player && entry && entry->seen_in_world && car.track_surface == -1) {
    const auto since = entry->out_of_world_since;
    // For a car gone since 100 s the mark is a blinking T up to 160 s and a steady D after that. A
    // session clock earlier than the stored time keeps the T.
    if (since && session_time >= *since && session_time - *since > 60.0) {
      return badge('D', kBadgeGone, false);
    }
    return badge('T', kBadgeTow, true);
  }
  // A car on pit road has already returned above, so the O can show only once it is off it, for up
  // to 3 seconds from the stored time: stored at 200 s, it shows up to 203 s. A clock earlier than
  // the stored time shows no O.
  if (entry && entry->pit_road_seen_at && session_time >= *entry->pit_road_seen_at &&
      session_time - *entry->pit_road_seen_at <= 3.0) {
    return badge('O', kBadgeOut, false);
  }
  if (car.track_surface == 0) return glyph(lc::StatusGlyph::kOffTrack);
  if (car.track_surface == 1 || car.track_surface == 2) return glyph(lc::StatusGlyph::kInPits);
  return std::nullopt;
}

std::vector<LapDeltaCell> lap_delta_cells(const LapHistoryEntry* entry, std::int64_t count) {
  std::vector<LapDeltaCell> out;
  if (!entry) return out;
  float best = INFINITY;
  // The best is taken over the whole history, not just the laps shown, and a time that is not
  // finite or not above zero cannot be the best. With no usable lap there are no cells.
  for (float t : entry->times) {
    if (std::isfinite(t) && t > 0.0f) best = std::min(best, t);
  }
  if (!std::isfinite(best)) return out;
  const std::size_t n =
      std::min(entry->times.size(), static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  for (std::size_t i = 0; i < n; ++i) {
    // The cells run from the end of the history backwards. Times of 91.2, 90.0 and 90.5 with a
    // count of 2 give +0.5, then 0.0 marked as best.
    const float d = entry->times[entry->times.size() - 1 - i] - best;
    if (d <= 0.0001f) {
      out.push_back({"0.0", true});
    } else {
      out.push_back({fmt::format("+{:.1f}", d), false});
    }
  }
  return out;
}


namespace {

// The row's vertical extent and its two player-dependent colours.
struct RowBox {
  float y;     // painted (animated) top
  float b;     // bottom
  float unit;  // max(1, s)
  Color name;
  Color position;
  // A box of the full row height between two x positions. It is built on the animated top, so
  // texts placed with it slide with the row.
  RectF span(float x0, float x1) const { return {x0, y, x1, b}; }
};

void draw_badge_box(draw2d::Canvas& t, RectF box, float radius, Color fill) {
  t.fill_rounded_rect(box, radius, radius, fill);
}

// ---- Left block -----------------------------------------------------------------------------

void draw_icons(RowContext& ctx, paint::ColumnCursor& cur, const RowBox& r,
                const omb::SnapshotCar& car) {
  const float s = ctx.s;
  const Color placeholder = paint::with_alpha(paint::COLOR_TEXT_DIM, 0.3f);
  if (ctx.opt.show_brand) {
    // The second number is the room keep_left_block counts for this column when it decides what
    // fits: 20 here, 22 for the flag, and likewise for the columns that follow. A width changed in
    // one place must be changed in the other.
    const paint::ColumnSpan c = cur.take_left(16.0f * s, 20.0f * s);
    const std::string path = draw2d::string_from_c_chars(car.car_path);
    if (!icons::draw_brand_logo(ctx.target, path, {c.x0, r.y + 3.5f * s, c.x1, r.y + 19.5f * s})) {
      ctx.target.fill_ellipse({c.x0 + 8.0f * s, r.y + 11.5f * s}, 7.0f * s, 7.0f * s, placeholder);
    }
  }
  if (ctx.show_country) {
    const paint::ColumnSpan c = cur.take_left(18.0f * s, 22.0f * s);
    const RectF box{c.x0, r.y + 5.0f * s, c.x1, r.y + 18.5f * s};
    const std::string code = draw2d::string_from_c_chars(car.country_code);
    if (!icons::draw_country_flag(ctx.target, code, box)) {
      ctx.target.fill_rounded_rect(box, 2.0f, 2.0f, placeholder);
    }
  }
}

void draw_lap_and_change(RowContext& ctx, paint::ColumnCursor& cur, const RowBox& r,
                         const omb::SnapshotCar& car) {
  const float s = ctx.s;
  std::string& text = ctx.state.text;
  if (ctx.opt.show_lap && car.lap >= 1) {
    const paint::ColumnSpan c = cur.take_left(28.0f * s, 30.0f * s);
    text = fmt::format("L{}", car.lap);
    draw2d::draw_text(ctx.target, text, ctx.fmt.small, r.span(c.x0, c.x1), r.position);
  }
  if (ctx.opt.show_position_change) {
    // The room is taken before the test, so a row without both positions leaves the column blank
    // and the ones after it stay in line.
    const paint::ColumnSpan c = cur.take_left(22.0f * s, 24.0f * s);
    if (car.qualifying_class_position >= 1 && car.class_position >= 1) {
      // A gain is a fall in the number: qualified 8th and now 5th gives 3, drawn as +3 in green.
      // The subtraction is in 64 bits, so it cannot overflow.
      const std::int64_t d =
          std::int64_t{car.qualifying_class_position} - std::int64_t{car.class_position};
      const Color color = d > 0 ? paint::COLOR_GREEN : d < 0 ? paint::COLOR_RED : r.position;
      text = d > 0 ? fmt::format("+{}", d) : d < 0 ? fmt::format("{}", d) : "-";
      draw2d::draw_text(ctx.target, text, ctx.fmt.small_end, r.span(c.x0, c.x1), color);
    }
  }
}

void draw_compound_and_p2p(RowContext& ctx, paint::ColumnCursor& cur, const RowBox& r,
                           const omb::SnapshotCar& car) {
  const float s = ctx.s;
  const float u = r.unit;
  std::string& text = ctx.state.text;
  if (ctx.opt.show_compound) {
    const paint::ColumnSpan c = cur.take_left(20.0f * s, 22.0f * s);
    if (car.tyre_compound >= 0) {
      draw_badge_box(ctx.target, {c.x0, r.y + 4.0f * u, c.x1, r.y + 18.0f * u}, 3.0f,
                     paint::with_alpha(paint::COLOR_TEXT_DIM, 0.3f));
      text = fmt::format("C{}", car.tyre_compound);
      draw2d::draw_text(ctx.target, text, ctx.fmt.badge, r.span(c.x0, c.x1), paint::COLOR_TEXT);
    }
  }
  if (ctx.opt.show_p2p) {
    const paint::ColumnSpan c = cur.take_left(30.0f * s, 32.0f * s);
    const bool active = car.p2p_active == 1;
    // An active car gets its box even when its count is 0.
    if (active || car.p2p_count > 0) {
      draw_badge_box(ctx.target, {c.x0, r.y + 3.0f * u, c.x1, r.y + 19.0f * u}, 3.0f,
                     active ? paint::COLOR_GREEN : paint::with_alpha(paint::COLOR_TEXT_DIM, 0.25f));
      text = draw2d::format_push_to_pass(car.p2p_count);
      draw2d::draw_text(ctx.target, text, ctx.fmt.badge, r.span(c.x0, c.x1),
                        active ? paint::COLOR_BADGE_TEXT_DARK : paint::COLOR_TEXT_DIM);
    }
  }
}

void draw_lap_averages(RowContext& ctx, paint::ColumnCursor& cur, const RowBox& r,
                       const omb::SnapshotCar& car) {
  const float s = ctx.s;
  if (ctx.opt.show_avg_lap) {
    const paint::ColumnSpan c = cur.take_left(52.0f * s, 56.0f * s);
    draw2d::draw_text(ctx.target, draw2d::format_lap_time(car.avg_lap_time), ctx.fmt.small_end,
                      r.span(c.x0, c.x1), r.position);
  }
  if (ctx.opt.show_lap_deltas) {
    // The room is for the number of cells in the options, not for the laps the car has, so a short
    // history does not move the start of the name.
    const float cell = 30.0f * s;
    const paint::ColumnSpan c =
        cur.take_left(cell * static_cast<float>(ctx.opt.lap_deltas_count),
                      cell * static_cast<float>(ctx.opt.lap_deltas_count));
    const auto it = ctx.state.lap_history.find(car.car_idx);
    const auto cells = lap_delta_cells(it == ctx.state.lap_history.end() ? nullptr : &it->second,
                                       ctx.opt.lap_deltas_count);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const float x0 = c.x0 + cell * static_cast<float>(i);
      draw2d::draw_text(ctx.target, cells[i].text, ctx.fmt.small_end, r.span(x0, x0 + cell - 2.0f),
                        cells[i].best ? paint::COLOR_PURPLE : r.position);
    }
  }
}

// The name from x: its box ends at the columns' name_right, or as far as the name needs up to
// `free` (the room of an empty status column).
void draw_name(RowContext& ctx, float x, float free, const RowBox& r, const omb::SnapshotCar& car) {
  const std::string raw = draw2d::string_from_c_chars(car.driver_name);
  const std::string text =
      raw.empty() ? "#" + draw2d::string_from_c_chars(car.car_number)
                  : draw2d::format_driver_name(raw, static_cast<std::int32_t>(ctx.opt.name_format),
                                               ctx.opt.remove_numbers);
  const float needed = x + draw2d::text_width(ctx.fmt.name, text);
  // The box ends at name_right or, for a longer name, where its text ends, but no further than
  // free. With name_right at 150 and free at 180, a text ending at 160 gets 160 and one ending at
  // 190 is held to 180. The next line still gives the box at least 20 units.
  const float right = std::max(ctx.cols->name_right, std::min(needed, free));
  draw2d::draw_text(ctx.target, text, ctx.fmt.name, r.span(x, std::max(right, x + 20.0f)), r.name);
}

// ---- Right block ----------------------------------------------------------------------------

// The row's status mark, when the status column is kept.
std::optional<StatusMark> row_status(const RowContext& ctx, const omb::SnapshotCar& car) {
  if (!ctx.opt.show_status) return std::nullopt;
  const auto it = ctx.state.car_status.find(car.car_idx);
  // A car without an entry is passed as null, and status_mark then judges by the car's own data
  // and the player's tow time.
  return status_mark(car, it == ctx.state.car_status.end() ? nullptr : &it->second,
                     ctx.snap.session_time, ctx.snap.player_tow_time);
}

void draw_status(RowContext& ctx, const RowBox& r, const std::optional<StatusMark>& mark) {
  const float w = ctx.w;
  // The size here and the 0.31 share below repeat those standings_columns uses to keep room for
  // the mark, so they must change together.
  const float side = std::min(14.0f * ctx.s, 0.03f * w);
  const float x = 0.31f * w;
  const float y = r.y + 3.5f * ctx.s;
  if (!mark) return;
  if (mark->glyph) {
    lc::draw_status_glyph(ctx.target, *mark->glyph, x, y, side, ctx.s);
    return;
  }
  // The pulse runs on the session time, so the badges that blink do so together.
  const float a = mark->blinking ? paint::pulse(ctx.snap.session_time, 1.5, 0.35f) : 1.0f;
  const RectF box{x, y, x + side, y + side};
  ctx.target.fill_rounded_rect(box, 3.0f, 3.0f, paint::with_alpha(mark->color, a));
  const auto f = draw2d::text_format("Barlow", 0.72f * side, 700, draw2d::TextLayoutMode::Centered,
                                     false);
  draw2d::draw_text(ctx.target, std::string_view(&mark->letter, 1), f, box, kBadgeLetter);
}

void draw_licence_and_rating(RowContext& ctx, const RowBox& r, const omb::SnapshotCar& car) {
  const float w = ctx.w;
  if (ctx.opt.show_class) {
    // The licence starts at 0.34 of the width, where standings_columns kept its room, and
    // licence_right is the limit worked out there from the next column kept.
    const lc::LicenceCell cell{0.34f * w, r.y, r.b, r.unit, licence_badge(ctx), 0.44f * w, ctx.cols->licence_right};
    lc::draw_licence(ctx.target, draw2d::string_from_c_chars(car.lic_string), cell, ctx.fmt.badge, ctx.fmt.small,
                     r.position, ctx.s);
  }
  if (ctx.opt.show_rating && car.irating >= 1) {
    // When the column has moved right into free room, the left edge of its box moves by the same
    // amount and the box stays 0.08 of the width: at a width of 500, a right edge of 260 starts at
    // 220 and one of 300 at 260.
    const float right = ctx.cols->rating_right;
    lc::draw_trailing_in_room(ctx.target, draw2d::format_irating_thousands(car.irating), ctx.fmt.rating,
                              r.span(0.44f * w + (right - 0.52f * w), right), ctx.cols->rating_left,
                              paint::COLOR_TEXT);
  }
  if (ctx.opt.show_irating_delta) {
    const auto it = ctx.irating_changes.find(car.car_idx);
    // A car without a change in the map gets no text, while a change of 0 is drawn as a dim 0.
    if (it != ctx.irating_changes.end()) {
      const std::int32_t c = it->second;
      const Color color = c >= 1 ? paint::COLOR_GREEN : c < 0 ? paint::COLOR_RED : paint::COLOR_TEXT_DIM;
      ctx.state.text = c >= 1 ? fmt::format("+{}", c) : fmt::format("{}", c);
      const float right = ctx.cols->delta_right;
      draw2d::draw_text(ctx.target, ctx.state.text, ctx.fmt.small_end,
                        r.span(0.52f * w + (right - 0.6f * w), right), color);
    }
  }
}

void draw_lap_columns(RowContext& ctx, const RowBox& r, const omb::SnapshotCar& car,
                      std::string_view gap_text) {
  const float w = ctx.w;
  if (ctx.opt.show_fastest) {
    const bool timed = car.best_lap_time > 0.0f;
    const auto it = ctx.class_best.find(lc::class_key(car.car_class_id));
    Color c = timed ? paint::COLOR_TEXT : paint::COLOR_TEXT_DIM;
    // A lap within 0.001 s of the class's best counts as the best, and purple replaces the colour
    // chosen above.
    if (it != ctx.class_best.end() && std::fabs(it->second - car.best_lap_time) < 0.001f) {
      c = paint::COLOR_PURPLE;
    }
    const float right = ctx.cols->fastest_right;
    draw2d::draw_text(ctx.target, draw2d::format_lap_time(car.best_lap_time), ctx.fmt.lap_time,
                      r.span(0.61f * w + (right - 0.8f * w), right), c);
  }
  if (ctx.opt.show_last) {
    Color c = paint::COLOR_TEXT;
    // Green and dim judge the last lap, so they apply only when the column shows it; a gap is
    // drawn in the plain text colour.
    if (ctx.opt.gap_column_is_last) {
      c = car.last_lap_time > 0.0f ? paint::COLOR_GREEN : paint::COLOR_TEXT_DIM;
    }
    draw2d::draw_text(ctx.target, gap_text, ctx.fmt.lap_time, r.span(0.805f * w, w - 16.0f), c);
  }
}

}  // namespace

void paint_row(RowContext& ctx, std::size_t display_index, float target_y,
               const omb::SnapshotCar& car, std::string_view gap_text, bool live,
               std::int32_t live_position) {
  const float u = ctx.unit;
  // The animation is kept per car index, so a car that changes place moves from its own former
  // position towards target_y.
  const float y = lc::animate_row(ctx.state.rows, lc::kStandingsOverlayId,
                                  static_cast<std::uint32_t>(car.car_idx), target_y, ctx.rate);
  const bool mine = paint::is_player_car(car) && ctx.opt.highlight_player;
  const RowBox r{y, y + kRowBox * u, u, mine ? paint::COLOR_ACCENT : paint::COLOR_TEXT,
                 mine ? paint::COLOR_ACCENT : paint::COLOR_TEXT_DIM};
  // The stripe is drawn at the target and not at the animated top, so the background stays still
  // while rows slide over it. It comes before the texts so that it lies under them.
  if (ctx.opt.stripes && display_index % 2 == 1) {
    ctx.target.fill_rounded_rect({6.0f, target_y, ctx.w - 6.0f, target_y + kRowBox * u}, 5.0f, 5.0f,
                                 paint::COLOR_ROW_STRIPE);
  }

  // A live rank wins; otherwise the overall position is shown, and the class position only when
  // there is no overall one. A value below 1 gives a dash.
  const std::int32_t pos = live ? live_position : car.position >= 1 ? car.position : car.class_position;
  ctx.state.text = pos >= 1 ? fmt::format("P{}", pos) : "-";
  draw2d::draw_text(ctx.target, ctx.state.text, ctx.fmt.position,
                    r.span(16.0f, 16.0f + kPositionBox * u), r.position);

  paint::ColumnCursor cur(16.0f + kPositionRoom * u, ctx.w - 16.0f);
  // These four calls share the cursor, so their order is the order of the columns, the same one
  // keep_left_block lists. The name starts where the cursor stops.
  draw_icons(ctx, cur, r, car);
  draw_lap_and_change(ctx, cur, r, car);
  draw_compound_and_p2p(ctx, cur, r, car);
  draw_lap_averages(ctx, cur, r, car);
  // The name takes the room of an empty status column; the radio mark is drawn only where the
  // name leaves it room.
  const std::optional<StatusMark> mark = row_status(ctx, car);
  const float radius = std::min(4.0f * ctx.s, 0.01f * ctx.w);
  // The dot sits in the status column's room and is drawn only if its left edge clears the name:
  // at a width of 600 and a scale of 1 that edge is at 195 - 4 = 191, which clears a name_right of
  // 180.
  const bool radio = lc::radio_recent(ctx.state.radio, car.car_idx, ctx.snap.radio_transmit_car_idx,
                                      ctx.snap.session_time, static_cast<double>(ctx.opt.radio_seconds)) &&
                     0.325f * ctx.w - radius > ctx.cols->name_right;
  // The status mark and the radio dot are settled before the name because either of them holds it
  // to name_right; a row with neither lets it run on to name_right_free.
  draw_name(ctx, cur.left(), mark || radio ? ctx.cols->name_right : ctx.cols->name_right_free, r, car);
  draw_status(ctx, r, mark);
  if (radio) {
    ctx.target.fill_ellipse({0.325f * ctx.w, y + 11.0f * u}, radius, radius, paint::COLOR_ACCENT);
  }
  draw_licence_and_rating(ctx, r, car);
  draw_lap_columns(ctx, r, car, gap_text);
}

}  // namespace qv::standings
