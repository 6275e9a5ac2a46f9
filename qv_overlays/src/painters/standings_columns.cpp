// The Standings' columns kept: which of the columns the options ask for keep their texts whole
// and apart in the window, where the right-aligned ones and the name end, and the choice of them
// once for a window, scale, language and set of options.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "fmt/format.h"
#include "qv_overlays/src/draw/formatters.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/painters/standings.h"

namespace qv::standings {

namespace lc = leaderboard_common;

namespace {

// The right-aligned columns kept (best lap, iRating change, iRating, from the right) move right
// into the room of the columns left out after them: each ends where the last column left out
// after it would have ended, or the gap before the next column kept, whichever is first.
void move_into_room_left_out(StandingsColumns& kept, float width, float gap,
                             const StandingsColumnWidths& widest) {
  struct Column {
    bool shown;
    float* right;  // null for the last column, which stays at the window's edge
    float share;   // where it ends at its share
    float text;    // its widest text
  };
  float last_right = width - 16.0f;
  const Column columns[] = {
      {kept.rating, &kept.rating_right, 0.52f * width, widest.rating},
      {kept.irating_delta, &kept.delta_right, 0.6f * width, widest.irating_delta},
      {kept.fastest, &kept.fastest_right, 0.8f * width, widest.fastest},
      {kept.last, &last_right, width - 16.0f, widest.last},
  };
  constexpr std::size_t n = std::size(columns);
  // From the right: `next_left` is where the next kept column's text starts.
  float next_left = INFINITY;
  float room_end = 0.0f;  // where the columns left out after the current one would have ended
  for (std::size_t i = n; i-- > 0;) {
    const Column& c = columns[i];
    if (!c.shown) {
      room_end = std::max(room_end, c.share);
      continue;
    }
    if (i + 1 < n && room_end > c.share) {
      *c.right = std::max(c.share, std::min(room_end, next_left - gap));
    }
    next_left = *c.right - c.text;
    room_end = 0.0f;
  }
}

// The left block after the position, as standings_columns keeps it: the name's room goes down
// to its floor first, then the lap deltas draw fewer cells, then the columns go from the end.
// Returns where the name starts.
float keep_left_block(StandingsColumns& kept, float name_right, float scale, std::int64_t lap_deltas) {
  const float s = scale;
  kept.lap_delta_cells = kept.lap_deltas ? std::max<std::int64_t>(lap_deltas, 0) : 0;
  // The block in its order, the first to go last; the lap deltas' room is per cell.
  const std::array<std::pair<bool*, float>, 7> left = {{
      {&kept.brand, 20.0f},
      {&kept.country, 22.0f},
      {&kept.lap, 30.0f},
      {&kept.position_change, 24.0f},
      {&kept.compound, 22.0f},
      {&kept.p2p, 32.0f},
      {&kept.avg_lap, 56.0f},
  }};
  constexpr float kCell = 30.0f;
  auto name_left = [&] {
    float x = 16.0f + kPositionRoom * row_unit(s) + kCell * s * static_cast<float>(kept.lap_delta_cells);
    for (const auto& [shown, room] : left) x += *shown ? room * s : 0.0f;
    return x;
  };
  auto short_of_room = [&] { return name_left() + kNameFloor * s > name_right; };
  while (short_of_room() && kept.lap_delta_cells > 1) --kept.lap_delta_cells;
  if (short_of_room()) kept.lap_delta_cells = 0;
  kept.lap_deltas = kept.lap_delta_cells > 0;
  for (std::size_t i = left.size(); i-- > 0 && short_of_room();) *left[i].first = false;
  return name_left();
}

}  // namespace

StandingsColumns standings_columns(const StandingsColumns& wanted, float width, float scale,
                                   std::int64_t lap_deltas, const StandingsColumnWidths& widest) {
  StandingsColumns kept = wanted;
  const float s = scale;
  const float name_right = 0.3f * width;
  const float name_left = keep_left_block(kept, name_right, s, lap_deltas);

  const float gap = 4.0f * s;
  lc::ColumnRoom room(gap);
  kept.name_right = std::max(name_right, name_left + 20.0f);
  // The name's least room, counted from its place after the position, goes before the columns
  // at their shares: the left block takes its room from the name alone.
  room.keep(name_left, std::max(kept.name_right, 16.0f + kPositionRoom * row_unit(s) + kNameLeastWidth * s));
  kept.rating_right = 0.52f * width;
  kept.delta_right = 0.6f * width;
  kept.fastest_right = 0.8f * width;
  kept.last = kept.last && room.take(width - 16.0f - widest.last, width - 16.0f);
  kept.fastest = kept.fastest && room.take(kept.fastest_right - widest.fastest, kept.fastest_right);
  kept.rating = kept.rating && room.take(kept.rating_right - widest.rating, kept.rating_right);
  kept.licence = kept.licence && room.take(0.34f * width, 0.34f * width + widest.licence);
  const float side = std::min(14.0f * s, 0.03f * width);
  kept.status = kept.status && room.take_mark(0.31f * width, side);
  kept.irating_delta =
      kept.irating_delta && room.take(kept.delta_right - widest.irating_delta, kept.delta_right);
  move_into_room_left_out(kept, width, gap, widest);
  // The first column kept after the licence's place.
  float next = width - 16.0f;
  if (kept.rating) next = std::min(next, kept.rating_right - widest.rating);
  if (kept.irating_delta) next = std::min(next, kept.delta_right - widest.irating_delta);
  if (kept.fastest) next = std::min(next, kept.fastest_right - widest.fastest);
  if (kept.last) next = std::min(next, width - 16.0f - widest.last);
  kept.licence_right = next - gap;
  kept.rating_left = kept.rating_right - widest.rating;
  // The name reaches the gap before the first column kept after it, in a row without a status
  // mark the first after the status column.
  if (kept.licence) next = std::min(next, 0.34f * width);
  const float least = kept.name_right;
  kept.name_right_free = std::max(least, next - gap);
  kept.name_right = kept.status ? least : kept.name_right_free;
  return kept;
}

namespace {

// What each column holds from the start: its header, and the widest text of its shape for the
// texts that move all the time: gaps under 1000 s or 100 laps, iRating changes of three figures.
StandingsColumnWidths column_floor(const RowContext& ctx) {
  const Formats& fm = ctx.fmt;
  const Options& opt = ctx.opt;
  StandingsColumnWidths out;
  auto widen = [](float& to, const draw2d::TextFormatRef& format, std::string_view text) {
    to = std::max(to, draw2d::text_width(format, text));
  };
  if (opt.column_headers) {
    const auto header = column_header_format(ctx.s, true);
    widen(out.rating, header, "iR");
    widen(out.fastest, header, overlay_language_spanish() ? "MEJOR" : "FASTEST");
    widen(out.last, header, last_column_header(opt));
  }
  if (opt.gap_column != GapColumn::kLast) {
    const auto decimals = std::max(opt.gap_decimals, opt.interval_decimals);
    widen(out.last, fm.lap_time,
          lc::widest_digits(fm.lap_time, "ddd." + std::string(static_cast<std::size_t>(decimals), 'd')));
    widen(out.last, fm.lap_time, lc::widest_digits(fm.lap_time, "+ddL"));
  }
  widen(out.irating_delta, fm.small_end, lc::widest_digits(fm.small_end, "+ddd"));
  widen(out.irating_delta, fm.small_end, lc::widest_digits(fm.small_end, "-ddd"));
  return out;
}

// Widens `widths` by the texts of the field that are new since they were last measured (a car's
// first lap time, a new best lap) and by the moving texts beyond their floor (a gap of 1000 s, a
// change of four figures); true when a width grew.
bool widen_by_texts(ColumnChoice& choice, const RowContext& ctx, std::span<const omb::SnapshotCar> cars) {
  const Formats& fm = ctx.fmt;
  const Options& opt = ctx.opt;
  StandingsColumnWidths& widths = choice.widths;
  bool grew = false;
  auto widen = [&grew](float& to, float width) {
    if (width > to) {
      to = width;
      grew = true;
    }
  };
  const auto decimals = static_cast<std::uint16_t>(std::max(opt.gap_decimals, opt.interval_decimals));
  lc::MeasuredCar scratch;
  for (const omb::SnapshotCar& car : cars) {
    if (car.car_idx < 0) continue;
    const auto idx = static_cast<std::size_t>(car.car_idx);
    if (idx < omb::kSnapshotMaxCars && choice.cars.size() <= idx) choice.cars.resize(idx + 1);
    lc::MeasuredCar& m = idx < choice.cars.size() ? choice.cars[idx] : (scratch = {});
    const std::string_view lic(car.lic_string, strnlen(car.lic_string, sizeof car.lic_string));
    // A licence or an iRating longer than the usual ones is cut in its row, not counted here.
    if (!m.measured || m.licence != lic) {
      m.licence = lic;
      const std::string text = draw2d::string_from_c_chars(car.lic_string);
      const float w = lc::licence_colors(text).present
                          ? lc::licence_badge_width(text, fm.badge, licence_badge(ctx), ctx.s)
                          : draw2d::text_width(fm.small, text);
      if (w <= choice.usual_licence) widen(widths.licence, w);
    }
    if ((!m.measured || m.irating != car.irating) && car.irating >= 1) {
      const float w = draw2d::text_width(fm.rating, draw2d::format_irating_thousands(car.irating));
      if (w <= choice.usual_rating) widen(widths.rating, w);
    }
    m.irating = car.irating;
    const auto best = std::bit_cast<std::uint32_t>(car.best_lap_time);
    if (!m.measured || m.best != best) {
      widen(widths.fastest, draw2d::text_width(fm.lap_time, draw2d::format_lap_time(car.best_lap_time)));
    }
    m.best = best;
    const auto last = std::bit_cast<std::uint32_t>(car.last_lap_time);
    if (opt.gap_column == GapColumn::kLast && (!m.measured || m.last != last)) {
      widen(widths.last, draw2d::text_width(fm.lap_time, draw2d::format_lap_time(car.last_lap_time)));
    }
    m.last = last;
    m.measured = true;
    if (opt.gap_column != GapColumn::kLast && std::fabs(car.f2_time) >= 499.9f) {
      // Its gap, or an interval to it, is below twice its time.
      widen(widths.last, draw2d::text_width(fm.lap_time, draw2d::format_gap(2.0f * car.f2_time, decimals)));
    }
  }
  for (const auto& [car, change] : ctx.irating_changes) {
    if (change > 999 || change < -999) {
      widen(widths.irating_delta, draw2d::text_width(fm.small_end, fmt::format("{:+}", change)));
    }
  }
  return grew;
}

// The columns the options ask for (the flag column only when some car has a country).
StandingsColumns wanted_columns(const Options& o, bool country) {
  StandingsColumns wanted;
  wanted.brand = o.show_brand;
  wanted.country = country;
  wanted.lap = o.show_lap;
  wanted.position_change = o.show_position_change;
  wanted.compound = o.show_compound;
  wanted.p2p = o.show_p2p;
  wanted.avg_lap = o.show_avg_lap;
  wanted.lap_deltas = o.show_lap_deltas;
  wanted.status = o.show_status;
  wanted.licence = o.show_class;
  wanted.rating = o.show_rating;
  wanted.irating_delta = o.show_irating_delta;
  wanted.fastest = o.show_fastest;
  wanted.last = o.show_last;
  return wanted;
}

}  // namespace

// The columns kept (standings_columns): decided again only when the window, the scale, the
// language or the options change, or a new text widens a column.
const StandingsColumns& choose_columns(const RowContext& ctx, std::span<const omb::SnapshotCar> cars) {
  const Options& o = ctx.opt;
  ColumnChoice& c = ctx.state.columns;
  const StandingsColumns wanted = wanted_columns(o, ctx.show_country);
  const bool es = overlay_language_spanish();
  if (!c.decided || c.width != ctx.w || c.scale != ctx.s || c.spanish != es || !(c.wanted == wanted) ||
      c.lap_deltas != o.lap_deltas_count || c.gap_column != o.gap_column ||
      c.gap_decimals != o.gap_decimals || c.interval_decimals != o.interval_decimals ||
      c.headers != o.column_headers) {
    c = ColumnChoice{true, ctx.w, ctx.s, es, wanted, o.lap_deltas_count, o.gap_decimals,
                     o.interval_decimals, o.gap_column, o.column_headers, column_floor(ctx),
                     lc::usual_licence_width(ctx.fmt.badge, licence_badge(ctx), ctx.s),
                     draw2d::text_width(ctx.fmt.rating, lc::widest_digits(ctx.fmt.rating, "dd.dk")), {}, {}};
    widen_by_texts(c, ctx, cars);
    c.kept = standings_columns(wanted, ctx.w, ctx.s, o.lap_deltas_count, c.widths);
  } else if (widen_by_texts(c, ctx, cars)) {
    c.kept = standings_columns(wanted, ctx.w, ctx.s, o.lap_deltas_count, c.widths);
  }
  return c.kept;
}


}  // namespace qv::standings
