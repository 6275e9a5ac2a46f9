// The Standings overlay's frame: options and per-thread state, the session strip and header
// bar, the session progress bar, the column headers, then the rows (overall mode here, the
// class mode in standings_class.cpp, one row in standings_rows.cpp), the race estimate line
// and the footer bar.

#include "qv_overlays/src/painters/standings.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <string_view>

#include "fmt/format.h"
#include "platform/numeric.h"
#include "qv_leaderboard/src/ordering.h"
#include "qv_overlays/src/draw/formatters.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/painters/painters.h"

namespace qv::standings {

namespace lc = leaderboard_common;
using draw2d::Color;
using draw2d::RectF;
using draw2d::TextLayoutMode;

// ---- Options and formats --------------------------------------------------------------------

GapColumn gap_column_from(std::string_view text) {
  // The match is exact and case matters. Any other text, a misspelt one included, falls through to
  // the last lap, so a bad setting still gives a usable column.
  if (text == "leader") return GapColumn::kLeader;
  if (text == "interval") return GapColumn::kInterval;
  return GapColumn::kLast;
}

// Reads every option once per frame into plain fields. The defaults of "titleProgress" and
// "showColumnHeaders" are repeated in table_lines, which reads the raw options itself; change both
// places together, or the room reserved will not match what is drawn.
Options::Options(const OverlayOptions& o) {
  auto b = [&o](std::string_view key, bool def) { return overlay_option_bool(o, key, def); };
  show_class = b("showClass", true);
  show_rating = b("showRating", true);
  show_irating_delta = b("showIratingDelta", true);
  show_status = b("showStatus", true);
  show_fastest = b("showFastest", true);
  show_last = b("showLast", true);
  show_brand = b("showBrand", false);
  show_country = b("showCountry", false);
  show_lap = b("showLap", false);
  show_position_change = b("showPositionChange", false);
  show_compound = b("showCompound", false);
  show_p2p = b("showP2P", false);
  show_avg_lap = b("showAvgLap", false);
  show_lap_deltas = b("showLapDeltas", false);
  remove_numbers = b("removeNumbersFromName", false);
  highlight_player = b("highlightPlayer", true);
  title_progress = b("titleProgress", true);
  column_headers = b("showColumnHeaders", true);
  animate = b("animatePositions", true);
  stripes = b("rowStripes", true);
  live_position = b("useLivePosition", false);
  class_headers = b("classHeaders", true);
  // Both texts are compared exactly: "Overall" selects the class mode, "Leader" the last lap.
  overall = overlay_option_str(o, "sortBy", "") == "overall";
  const std::string_view gap = overlay_option_str(o, "gapColumn", "last");
  gap_column = gap_column_from(gap);
  // Not the same as gap_column == kLast: an unknown text such as "Leader" gives kLast there but
  // leaves this false.
  gap_column_is_last = gap == "last";
  lap_deltas_count = paint::option_int(o, "lapDeltasCount", 3, 1, 5);
  radio_seconds = paint::option_int(o, "radioSeconds", 3, 0, 10);
  name_format = paint::option_int(o, "nameFormat", 0, 0, 5);
  gap_decimals = paint::option_int(o, "gapDecimals", 1, 1, 3);
  interval_decimals = paint::option_int(o, "intervalDecimals", 1, 1, 3);
  leader_rows = paint::option_int(o, "leaderRows", 3, 0, 10);
  buffer = paint::option_int(o, "buffer", 3, 1, 10);
  min_player_class = paint::option_int(o, "minPlayerClassDrivers", 10, 0, 30);
  non_class_rows = paint::option_int(o, "numNonClassDrivers", 3, 0, 10);
  const std::string_view divider_text = overlay_option_str(o, "topDriverDivider", "theme");
  // Any text other than "none" and "highlight" means the theme's divider.
  divider = divider_text == "none"        ? Divider::kNone
            : divider_text == "highlight" ? Divider::kHighlight
                                          : Divider::kTheme;
}

// The last argument sets trailing alignment, for figures that line up on their right edge. Fonts
// follow the scale directly while rows use row_unit, which stops at 1: at scale 0.5 the 13 point
// names shrink to 6.5 but the row pitch stays as at scale 1.
Formats::Formats(float s)
    : position(draw2d::text_format("Inter", 13 * s, 700, TextLayoutMode::Aligned, false)),
      name(draw2d::text_format("Inter", 13 * s, 600, TextLayoutMode::SingleLineEllipsis, false)),
      lap_time(draw2d::text_format("Inter", 11 * s, 600, TextLayoutMode::Aligned, true)),
      rating(draw2d::text_format("Inter", 13 * s, 700, TextLayoutMode::Aligned, true)),
      small(draw2d::text_format("Inter", 11 * s, 400, TextLayoutMode::Aligned, false)),
      small_end(draw2d::text_format("Inter", 11 * s, 400, TextLayoutMode::Aligned, true)),
      badge(draw2d::text_format("Inter", 11 * s, 400, TextLayoutMode::Centered, false)) {}

// ---- Rules ----------------------------------------------------------------------------------

float row_unit(float scale) { return scale > 1.0f ? scale : 1.0f; }

// Whole rows in `room`, and at least one even when none fits, so callers never get zero. With a
// pitch of 30, a room of 100 gives 3 and a room of 10, or a negative one, gives 1.
std::size_t rows_that_fit(float room, float pitch) {
  const float n = std::floor(room / pitch);
  const std::size_t fit = n > 0.0f ? platform::saturating_cast<std::size_t>(n) : 0;
  return std::max<std::size_t>(fit, 1);
}

// The heights the lines around the rows need, which must agree with what the drawing functions
// below advance by. The progress bar's room is added to the session strip's line unscaled, as
// draw_progress_bar returns it; the column headers' room grows with row_unit, as in
// draw_column_headers.
lc::TableLines table_lines(const OverlayOptions& o, float scale) {
  lc::TableLines lines = lc::table_lines(o, scale);
  if (overlay_option_bool(o, "titleProgress", true)) lines[lc::TableLine::kSessionStrip] += kProgressRoom;
  if (overlay_option_bool(o, "showColumnHeaders", true)) {
    lines[lc::TableLine::kColumnHeader] = kColumnHeaderRoom * row_unit(scale);
  }
  return lines;
}

// The smallest set of rows worth keeping, which the table room weighs against the lines around
// them. It starts as a single row without divider, and that is the answer when the player is not
// among the cars.
lc::TableRows table_rows(const Options& opt, float scale, std::span<const omb::SnapshotCar> cars) {
  const float unit = row_unit(scale);
  lc::TableRows rows{kRowBox * unit, kRowPitch * unit, 1, 0.0f};
  const auto player = std::find_if(cars.begin(), cars.end(), [](const omb::SnapshotCar& c) {
    return c.car_idx >= 0 && paint::is_player_car(c);
  });
  if (player == cars.end()) return rows;
  // The player passes this test too, so the count is at least 1. In class mode the other classes
  // do not count: a player alone in a class asks for one row, however full the field is.
  const auto listed = std::count_if(cars.begin(), cars.end(), [&](const omb::SnapshotCar& c) {
    return c.car_idx >= 0 && (opt.overall || c.car_class_id == player->car_class_id);
  });
  rows.around = std::min(static_cast<std::size_t>(listed), lc::kRowsAround);
  // The divider under the leader rows of the player's class.
  if (!opt.overall && opt.leader_rows > 0 && opt.divider != Options::Divider::kNone) {
    rows.divider = 2.0f;
  }
  return rows;
}

// Must run before the per-car updates, so the first samples of a new session go into empty maps
// instead of joining the old session's entries.
void guard_session(StandingsState& st, const omb::RuntimeSnapshot& snap) {
  if (st.guard.changed(snap.session_type, snap.session_time)) {
    st.car_status.clear();
    st.lap_history.clear();
  }
}

// Adds at most one time per car for each rise in its lap count, though it runs every frame. With 5
// laps stored, a frame at 5 is skipped, a frame at 6 adds the last lap time, and a frame at 3
// clears the list and starts again from there. A new entry holds kNoCount and so takes its first
// time at once.
void update_lap_history(LapHistory& history, std::span<const omb::SnapshotCar> cars) {
  for (const omb::SnapshotCar& c : cars) {
    if (c.car_idx < 0) continue;
    LapHistoryEntry& e = history[c.car_idx];
    if (c.laps_completed < e.laps_completed) {
      e.times.clear();
    } else if (e.laps_completed != LapHistoryEntry::kNoCount &&
               e.laps_completed >= c.laps_completed) {
      continue;
    }
    // Stored before the time is checked: a lap without a finite time above zero still counts as
    // handled and leaves no entry.
    e.laps_completed = c.laps_completed;
    if (std::isfinite(c.last_lap_time) && c.last_lap_time > 0.0f) {
      // Times run from oldest to newest, so the front one makes way when the list is full.
      if (e.times.size() >= e.limit) e.times.erase(e.times.begin());
      e.times.push_back(c.last_lap_time);
    }
  }
}

// Notes for each car whether it was ever in the world, since when it has been out of it, and when
// it was last on pit road. Entries last until guard_session clears them.
void update_car_status(CarStatusMap& status, std::span<const omb::SnapshotCar> cars,
                       double session_time) {
  for (const omb::SnapshotCar& c : cars) {
    if (c.car_idx < 0) continue;
    CarStatusEntry& e = status[c.car_idx];
    if (c.track_surface >= 0) {
      e.seen_in_world = true;
      e.out_of_world_since.reset();
    } else if (!e.out_of_world_since) {
      // Set on the first frame out of the world and then left alone, so it marks the start of the
      // absence; coming back resets it.
      e.out_of_world_since = session_time;
    }
    if (c.on_pit_road == 1) e.pit_road_seen_at = session_time;
  }
}

// Picks row indices in rising order: the leaders, then a window around the player. With 20 rows,
// room for 10, 3 leader rows and the player at index 12, the window has 7 rows and starts at 12 -
// 3 = 9, giving 0 to 2 and 9 to 15. When there are more rows than `fit`, `fit` must be at least 1,
// since one place is held back for the player.
std::vector<std::size_t> choose_overall_rows(std::size_t n, std::size_t fit,
                                             std::optional<std::size_t> player,
                                             std::int64_t leader_rows) {
  std::vector<std::size_t> out;
  auto first = [&out](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out.push_back(i);
  };
  if (n <= fit) {
    first(n);
    return out;
  }
  if (!player) {
    first(fit);
    return out;
  }
  const std::size_t leaders = static_cast<std::size_t>(
      std::min<std::int64_t>({std::max<std::int64_t>(leader_rows, 0),
                              static_cast<std::int64_t>(fit) - 1, 10}));
  const std::size_t room = fit - leaders;
  const std::size_t m = std::min(n, room);
  const std::size_t centred = *player > m / 2 ? *player - m / 2 : 0;
  // Keeps the window full at the end of the list: with the player last of those 20, centring would
  // start at 16, but 20 - 7 = 13 is used.
  const std::size_t start = std::min(n - m, centred);
  // When the window touches or overlaps the leaders, the two blocks would repeat rows. The first
  // `fit` rows are then one unbroken run that still holds the player: at index 4 the window starts
  // at 1, so rows 0 to 9 are taken.
  if (leaders < start) {
    first(leaders);
    for (std::size_t i = start; i < start + room && i < n; ++i) out.push_back(i);
  } else {
    first(fit);
  }
  return out;
}

// `above` is the row drawn just before this one, null for the first, which shows "-" in interval
// mode. The interval is the difference of the two cars' f2_time.
std::string overall_gap_text(const Options& opt, const omb::SnapshotCar& car,
                             const omb::SnapshotCar* above) {
  switch (opt.gap_column) {
    case GapColumn::kLeader:
      return draw2d::format_gap(car.f2_time, static_cast<std::uint16_t>(opt.gap_decimals));
    case GapColumn::kInterval:
      if (!above) return "-";
      return draw2d::format_gap(car.f2_time - above->f2_time,
                                static_cast<std::uint16_t>(opt.interval_decimals));
    case GapColumn::kLast:
      break;
  }
  return draw2d::format_lap_time(car.last_lap_time);
}

draw2d::TextFormatRef column_header_format(float s, bool trailing) {
  return draw2d::text_format("Inter", 10 * s, 700, TextLayoutMode::Aligned, trailing);
}

// Follows the same gap_column choice as overall_gap_text; a new kind of column needs a case in
// both.
const char* last_column_header(const Options& opt) {
  const bool es = overlay_language_spanish();
  return opt.gap_column == GapColumn::kLeader     ? "GAP"
         : opt.gap_column == GapColumn::kInterval ? "INT"
         : es                                     ? "ÚLTIMA"
                                                  : "LAST";
}

namespace {

// ---- Header blocks --------------------------------------------------------------------------

// The share of the session gone, when the clocks give one.
std::optional<float> session_progress(const omb::RuntimeSnapshot& snap) {
  // Elapsed over elapsed plus remaining: 900 s gone and 2700 s left give 0.25. The negated
  // comparisons also turn away NaN, and a sum of zero is refused before it can divide.
  const double remain = snap.session_time_remain;
  const double t = snap.session_time;
  if (!std::isfinite(remain) || remain < 0.0 || remain >= 200000.0 || !(t >= 0.0) ||
      !(t + remain > 0.0)) {
    return std::nullopt;
  }
  return std::clamp(static_cast<float>(t / (t + remain)), 0.0f, 1.0f);
}

float draw_progress_bar(draw2d::Canvas& target, float w, float y, float fraction) {
  target.fill_rounded_rect({16.0f, y, w - 16.0f, y + 3.0f}, 1.5f, 1.5f,
                           paint::with_alpha(paint::COLOR_TEXT_DIM, 0.25f));
  // The fill never gets narrower than one unit, so the bar shows a start even at fraction 0. At
  // width 332 and fraction 0.5 it ends at 16 + 150 = 166.
  const float right = std::max(16.0f + (w - 32.0f) * fraction, 17.0f);
  target.fill_rounded_rect({16.0f, y, right, y + 3.0f}, 1.5f, 1.5f, paint::COLOR_ACCENT);
  return y + kProgressRoom;
}

// Draws the headers over the columns kept and returns the y where the rows start. The optional
// extra columns, such as brand or lap, get no header.
float draw_column_headers(draw2d::Canvas& target, const Options& opt, const StandingsColumns& cols,
                          float s, float unit, float w, float y) {
  const bool es = overlay_language_spanish();
  const auto lead = column_header_format(s, false);
  const auto trail = column_header_format(s, true);
  const float b = y + 16.0f * unit;
  const Color c = paint::COLOR_TEXT_DIM;
  draw2d::draw_text(target, "POS", lead, {16.0f, y, 16.0f + kPositionBox * unit, b}, c);
  draw2d::draw_text(target, es ? "PILOTO" : "DRIVER", lead,
                    {16.0f + kPositionRoom * unit, y, 0.3f * w, b}, c);
  if (opt.show_rating) {
    const float right = cols.rating_right;
    // The left edge moves with the right one, so the box stays 0.08 of the width wherever the
    // column lies. At width 500, a right edge of 260 gives a left edge of 220, and 240 gives 200.
    draw2d::draw_text(target, "iR", trail, {0.44f * w + (right - 0.52f * w), y, right, b}, c);
  }
  if (opt.show_fastest) {
    const float right = cols.fastest_right;
    draw2d::draw_text(target, es ? "MEJOR" : "FASTEST", trail,
                      {0.61f * w + (right - 0.8f * w), y, right, b}, c);
  }
  if (opt.show_last) {
    draw2d::draw_text(target, last_column_header(opt), trail, {0.805f * w, y, w - 16.0f, b}, c);
  }
  return y + kColumnHeaderRoom * unit;
}

// ---- Columns kept ---------------------------------------------------------------------------

// Switches off in `shown` (and the context's flag column) the columns left out, and hands the
// rows where the kept ones lie.
void keep_columns_that_fit(Options& shown, RowContext& ctx, std::span<const omb::SnapshotCar> cars) {
  // The context keeps a pointer to this result and the rows read it after this function returns,
  // so choose_columns must hand back a reference that outlives the frame's drawing.
  const StandingsColumns& kept = choose_columns(ctx, cars);
  ctx.cols = &kept;
  shown.show_brand = kept.brand;
  ctx.show_country = kept.country;
  shown.show_lap = kept.lap;
  shown.show_position_change = kept.position_change;
  shown.show_compound = kept.compound;
  shown.show_p2p = kept.p2p;
  shown.show_avg_lap = kept.avg_lap;
  shown.show_lap_deltas = kept.lap_deltas;
  shown.lap_deltas_count = kept.lap_delta_cells;
  shown.show_status = kept.status;
  shown.show_class = kept.licence;
  shown.show_rating = kept.rating;
  shown.show_irating_delta = kept.irating_delta;
  shown.show_fastest = kept.fastest;
  shown.show_last = kept.last;
}

// ---- Per-thread state -----------------------------------------------------------------------

void update_state(StandingsState& st, const omb::RuntimeSnapshot& snap, const Options& opt) {
  // Works from the user's options, not the columns kept, so lap history and car status go on
  // building while a narrow window hides their columns.
  reflap::update_from_snapshot(st.ref_laps, snap);
  guard_session(st, snap);
  const auto cars = paint::snapshot_cars(snap);
  if (opt.show_lap_deltas) update_lap_history(st.lap_history, cars);
  if (opt.show_status) update_car_status(st.car_status, cars, snap.session_time);
}

// The list holds pointers to the snapshot's cars, so it is rebuilt each frame and must not be read
// after that snapshot is gone.
void build_rows(RowList& rows, const omb::RuntimeSnapshot& snap, bool overall) {
  rows.clear();
  for (const omb::SnapshotCar& c : paint::snapshot_cars(snap)) {
    if (c.car_idx >= 0) rows.push_back(&c);
  }
  if (rows.size() < 2) return;
  if (overall) {
    sort_by_position(rows);
  } else {
    sort_by_class_position(rows);
  }
}

// ---- Overall mode ---------------------------------------------------------------------------

// Reorders the rows by live race distance.
void order_live(RowList& rows, std::vector<const omb::SnapshotCar*>& scratch) {
  // The pairs stand in the same order as the rows, so each index in the returned order points
  // straight back into `rows`.
  std::vector<leaderboard::LapPair> pairs;
  pairs.reserve(rows.size());
  for (const omb::SnapshotCar* c : rows) pairs.push_back({c->lap, c->lap_dist_pct});
  const std::vector<std::size_t> order = leaderboard::order_by_position(pairs);
  scratch.clear();
  for (std::size_t i : order) scratch.push_back(rows[i]);
  rows.swap(scratch);
}

void paint_overall(RowContext& ctx, RowList& rows, float y, std::size_t fit) {
  const bool live = ctx.snap.session_type == 4 && ctx.opt.live_position;
  if (live) order_live(rows, ctx.state.live_scratch);
  // Looked up after any live reordering, because choose_overall_rows needs the player's index in
  // the final order.
  std::optional<std::size_t> player;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (paint::is_player_car(*rows[i])) {
      player = i;
      break;
    }
  }
  const std::vector<std::size_t> chosen =
      choose_overall_rows(rows.size(), fit, player, ctx.opt.leader_rows);
  const omb::SnapshotCar* above = nullptr;
  for (std::size_t d = 0; d < chosen.size(); ++d) {
    const std::size_t i = chosen[d];
    const std::string gap = overall_gap_text(ctx.opt, *rows[i], above);
    // `d` is the place in the window and sets the y; `i + 1` is the place in the whole order.
    // After leaders 0 to 2, index 9 is drawn as the fourth row but passes 10.
    paint_row(ctx, d, y + kRowPitch * ctx.unit * static_cast<float>(d), *rows[i], gap, live,
              static_cast<std::int32_t>(i + 1));
    // The last row drawn, not the next car up in the order: the first row after the leader block
    // shows its interval to the last leader.
    above = rows[i];
  }
}

}  // namespace

// ---- The frame ------------------------------------------------------------------------------

}  // namespace qv::standings

namespace qv::paint {

// Settles the columns first, then updates the state, builds the rows and shares out the height;
// after that `y` runs down the window from the head through the progress bar and column headers to
// the rows.
void paint_standings(const PaintFrame& f, PainterState& state) {
  using namespace standings;
  const Options opt(f.options);
  const Formats fmt(f.scale);
  const omb::RuntimeSnapshot& snap = f.snapshot;
  StandingsState& st = state.record<StandingsState>();
  const auto cars = paint::snapshot_cars(snap);

  // The rows and the column headers read the columns kept (`shown`); the state follows the
  // options.
  Options shown = opt;
  // The column pointer starts null and `shown` still holds every option asked for; both are
  // settled by keep_columns_that_fit, so nothing may draw a row or header before it.
  RowContext ctx{f.target, snap, shown, fmt, st, f.scale, row_unit(f.scale), f.width,
                 opt.animate ? lc::kAnimationRate : 1.0f, false, {}, {}, nullptr};
  if (opt.show_irating_delta) ctx.irating_changes = lc::irating_changes(snap);
  // Without a single country code in the field the column would be empty, so it is dropped before
  // the widths are shared out.
  ctx.show_country = opt.show_country &&
                     std::any_of(cars.begin(), cars.end(),
                                 [](const omb::SnapshotCar& c) { return c.country_code[0] != '\0'; });
  keep_columns_that_fit(shown, ctx, cars);

  update_state(st, snap, opt);
  build_rows(st.row_list, snap, opt.overall);

  // The rows end above the race estimate line, whose room grows with the text like theirs.
  // Where not even the player's row and the cars next to it would fit, the lines around the
  // rows give way, to those rows alone.
  const lc::TableRoom kept = lc::table_room(table_lines(f.options, f.scale), f.title,
                                            f.content_top, f.height, f.scale,
                                            table_rows(opt, f.scale, cars), f.title_gave_way);
  float y = lc::paint_table_head(f.target, snap, f.options, f.scale, f.width, f.content_top, kept);
  // The bar's room was counted with the session strip, so the two are kept or dropped together.
  // When the clocks give no share, nothing is drawn and the rows move up.
  if (opt.title_progress && kept.keeps(lc::TableLine::kSessionStrip)) {
    if (const auto fraction = session_progress(snap)) {
      y = draw_progress_bar(f.target, f.width, y, *fraction);
    }
  }
  if (opt.column_headers && kept.keeps(lc::TableLine::kColumnHeader)) {
    y = draw_column_headers(f.target, shown, *ctx.cols, f.scale, ctx.unit, f.width, y);
  }

  // Taken over all cars, not just the rows shown, so a class best held by a car outside the window
  // still counts.
  ctx.class_best = lc::class_best_laps(cars);
  if (opt.overall) {
    // The last row needs its box, not its whole pitch.
    const std::size_t fit = rows_that_fit(kept.rows_bottom - y + (kRowPitch - kRowBox) * ctx.unit,
                                          kRowPitch * ctx.unit);
    // With a box of 20 and a pitch of 22, a height of 64 holds three rows: (64 + 2) / 22 = 3. The
    // table room's own limit then caps the count.
    paint_overall(ctx, st.row_list, y, std::min(fit, kept.most_rows));
  } else {
    paint_class_mode(ctx, st.row_list, y, kept.rows_bottom, kept.most_rows);
  }

  lc::paint_table_foot(f.target, snap, f.options, f.scale, f.width, f.height, kept);
}

// Repeats the room calculation of paint_standings without drawing. The arguments must stay the
// same as there, or the answer will differ from what appears on screen.
int standings_value_shown(const PaintFrame& f, PainterState& /*state*/) {
  using namespace standings;
  const auto cars = snapshot_cars(f.snapshot);
  const auto has_row = [](const omb::SnapshotCar& c) { return c.car_idx >= 0; };
  if (std::none_of(cars.begin(), cars.end(), has_row)) return 0;  // no rows at all: the title stays
  return leaderboard_common::table_shown(
      leaderboard_common::table_room(table_lines(f.options, f.scale), f.title, f.content_top,
                                     f.height, f.scale,
                                     table_rows(Options(f.options), f.scale, cars),
                                     f.title_gave_way),
      f.title);
}

}  // namespace qv::paint
