// The Standings table grouped by car class: the classes in order of their best-placed car, the
// player's class with its leaders and a window around the player, every other class with its
// first rows, each row's gap to its class leader, a header line per class and a divider under
// the leaders of the player's class.

#include <algorithm>
#include <cmath>

#include "fmt/format.h"
#include "platform/numeric.h"
#include "qv_leaderboard/src/ordering.h"
#include "qv_overlays/src/draw/formatters.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/painters/standings.h"
#include "qv_reflap/src/interp.h"

namespace qv::standings {

namespace lc = leaderboard_common;
using draw2d::Color;
using draw2d::TextLayoutMode;

// ---- Rules ----------------------------------------------------------------------------------

std::vector<std::size_t> select_player_class(std::size_t n, std::size_t player,
                                             std::int64_t leader_rows, std::int64_t buffer,
                                             std::int64_t min_rows) {
  // Leaders and window are marked in one flag per place, so a place in both is listed once. With
  // 20 cars, the player at place 9, 3 leader rows, a buffer of 2 and a minimum of 10, places 0 to
  // 2 and 7 to 11 make 8 rows, and one widening pass adds 6 and 12.
  std::vector<std::size_t> out;
  if (n <= static_cast<std::size_t>(std::max<std::int64_t>(min_rows, 0))) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  std::vector<bool> marked(n, false);
  const std::size_t leaders = std::min(n, static_cast<std::size_t>(std::max<std::int64_t>(leader_rows, 0)));
  for (std::size_t i = 0; i < leaders; ++i) marked[i] = true;
  const std::size_t b = static_cast<std::size_t>(std::max<std::int64_t>(buffer, 0));
  std::size_t lo = player > b ? player - b : 0;
  std::size_t hi = std::min(n, player + b + 1);  // one past the window
  for (std::size_t i = lo; i < hi; ++i) marked[i] = true;
  auto count = [&marked] { return static_cast<std::size_t>(std::count(marked.begin(), marked.end(), true)); };
  const std::size_t wanted = static_cast<std::size_t>(min_rows);
  // The window grows by a row at each end per pass, so it can end one row over the minimum.
  // Reaching a leader already marked adds nothing, so the rows are counted again each time. When
  // one end of the class is reached, the other side grows alone.
  while (count() < wanted && (count() < n)) {
    const bool above = lo > 0;
    const bool below = hi < n;
    if (!above && !below) break;
    if (above) marked[--lo] = true;
    if (below) marked[hi++] = true;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (marked[i]) out.push_back(i);
  }
  return out;
}

std::size_t leader_places_shown(std::span<const std::size_t> places, std::int64_t leader_rows) {
  // The places rise, so the leaders shown come first and this count is also the position right
  // after them: places 0, 1, 2, 6 and 7 with 3 leader rows give 3, and the divider goes after the
  // third row.
  const auto leaders = static_cast<std::size_t>(std::clamp<std::int64_t>(leader_rows, 0, 10));
  return static_cast<std::size_t>(
      std::count_if(places.begin(), places.end(), [leaders](std::size_t p) { return p < leaders; }));
}

float class_table_height(std::span<const ClassRows> classes, const ClassLayout& layout) {
  // This walks the table with the same steps as paint_class_mode: header, row pitch, divider gap.
  // Spacing changed in one must be changed in the other, or fit_class_rows keeps too many or too
  // few rows.
  const float u = layout.unit;
  const auto on_screen = std::count_if(classes.begin(), classes.end(),
                                       [](const ClassRows& c) { return !c.places.empty(); });
  // Headers count only while at least two classes have rows. When the second-to-last class loses
  // its final row, the header of the remaining one goes too, so a single removal can free much
  // more than a row.
  const bool headers = layout.headers && on_screen > 1;
  float y = 0.0f, bottom = 0.0f;
  for (std::size_t g = 0; g < classes.size(); ++g) {
    const auto& places = classes[g].places;
    if (places.empty()) continue;
    if (headers) y += classes[g].header;
    const std::size_t divider_after = leader_places_shown(places, layout.leader_rows);
    for (std::size_t k = 0; k < places.size(); ++k) {
      // The height ends at the last row's box and not at the pitch after it, so no room is asked
      // for below the table.
      bottom = y + kRowBox * u;
      y += kRowPitch * u;
      if (layout.player_class == g && layout.divider && k + 1 == divider_after &&
          places.size() > divider_after) {
        y += 2.0f;
      }
    }
  }
  return bottom;
}

namespace {

// The next row to leave out (class, index into its places), none when no row is left.
std::optional<std::pair<std::size_t, std::size_t>> next_to_leave_out(
    const std::vector<ClassRows>& classes, const ClassLayout& layout) {
  // Other classes from the bottom of the table: the last row of the last one.
  for (std::size_t g = classes.size(); g-- > 0;) {
    if (g != layout.player_class && !classes[g].places.empty()) {
      return std::pair{g, classes[g].places.size() - 1};
    }
  }
  if (!layout.player_class) return std::nullopt;
  const std::size_t g = *layout.player_class;
  const auto& places = classes[g].places;
  if (places.empty()) return std::nullopt;
  const std::size_t pp = layout.player_place;
  const std::size_t b = static_cast<std::size_t>(std::max<std::int64_t>(layout.buffer, 0));
  const std::size_t leaders = static_cast<std::size_t>(std::clamp<std::int64_t>(layout.leader_rows, 0, 10));
  auto distance = [pp](std::size_t p) { return p > pp ? p - pp : pp - p; };
  // Leader rows outside the player's window, the lowest first.
  for (std::size_t k = places.size(); k-- > 0;) {
    // With 3 leader rows, the player at place 9 and a buffer of 2, the leaders go in the order 2,
    // 1, 0. A leader within the buffer belongs to the window and is left to the next step.
    if (places[k] < leaders && distance(places[k]) > b) return std::pair{g, k};
  }
  // Then the farthest from the player, below before above; the player's row last.
  std::size_t pick = 0;
  for (std::size_t k = 1; k < places.size(); ++k) {
    // The places rise, so at equal distance a later place below the player replaces an earlier one
    // above. With places 7 to 11 and the player at 9, the rows go in the order 11, 7, 10, 8, 9;
    // the player's distance is 0, so that row is picked only when alone.
    const std::size_t d = distance(places[k]), best = distance(places[pick]);
    if (d > best || (d == best && places[k] > pp)) pick = k;
  }
  return std::pair{g, pick};
}

}  // namespace

void fit_class_rows(std::vector<ClassRows>& classes, const ClassLayout& layout, float room,
                    std::size_t most) {
  auto count = [&classes] {
    std::size_t n = 0;
    for (const ClassRows& c : classes) n += c.places.size();
    return n;
  };
  // One row goes per pass and the height is measured afresh, because a removal can also take away
  // a header or the divider's gap.
  while (count() > most || class_table_height(classes, layout) > room) {
    const auto victim = next_to_leave_out(classes, layout);
    if (!victim) return;
    auto& places = classes[victim->first].places;
    places.erase(places.begin() + static_cast<std::ptrdiff_t>(victim->second));
  }
}

namespace {

// live_race_gap divides by this value and adds it as a lap, so NaN, infinity, zero and negative
// times become 90 seconds.
float usable_lap_or_90(float t) { return std::isfinite(t) && t > 0.0f ? t : 90.0f; }

// The race gap while live positions are on: through the car's reference lap, or the estimated
// times scaled to the class laps when there is none or a car is on pit road.
float live_race_gap(const omb::SnapshotCar& car, const omb::SnapshotCar& leader,
                    const reflap::RefLapStore& store) {
  const reflap::RefLap* ref =
      store.reference_lap(static_cast<std::uint64_t>(car.car_idx), car.car_class_id, car.lap < 2);
  if (car.on_pit_road == 1 || leader.on_pit_road == 1 || !ref) {
    const float c = usable_lap_or_90(car.class_est_lap_time);
    const float l = usable_lap_or_90(leader.class_est_lap_time);
    // The leader's time is first scaled to the car's class lap. With class laps of 100 and 90 s, a
    // leader at 45 s counts as 50 s, so a car at 40 s is 10 s behind. A negative result is taken
    // as a leader already on the next lap, and one class lap is added.
    const float v = c / l * leader.est_time - car.est_time;
    return v < 0.0f ? c + v : v;
  }
  // Both positions are read from the car's own reference lap, so the gap is in that car's pace. A
  // position that gives no value counts as 0 s.
  const float at_car =
      reflap::interpolate(ref->bucket_times, ref->tangents, ref->ref_lap_time, car.lap_dist_pct)
          .value_or(0.0f);
  const float at_leader =
      reflap::interpolate(ref->bucket_times, ref->tangents, ref->ref_lap_time, leader.lap_dist_pct)
          .value_or(0.0f);
  const float d = at_leader - at_car;
  // A leader with the smaller lap share is taken to have crossed the line already: on a 90 s lap,
  // a leader at 5 s and a car at 85 s give 90 - 80 = 10 s. Whole laps are left to class_gap.
  return leader.lap_dist_pct < car.lap_dist_pct ? ref->ref_lap_time + d : d;
}

}  // namespace

StandingsGap class_gap(const omb::SnapshotCar& car, const omb::SnapshotCar& leader, bool is_leader,
                       bool race, bool live, const reflap::RefLapStore& store) {
  StandingsGap g;
  if (is_leader) return g;
  if (!race) {
    // Outside a race the gap is the difference of best laps. A car without a usable best lap gives
    // a difference that is not finite or not above zero, and an equal best lap gives 0; neither
    // makes the gap valid.
    const float d = car.best_lap_time - leader.best_lap_time;
    if (std::isfinite(leader.best_lap_time) && leader.best_lap_time > 0.0f && std::isfinite(d) &&
        d > 0.0f) {
      g.valid = true;
      g.seconds = d;
    }
    return g;
  }
  if (car.track_surface < 0 || leader.track_surface < 0) return g;
  // The live gap needs a lap share above -1 for both cars; otherwise the difference of their
  // f2_time is used, as with live positions off.
  const float gap = live && car.lap_dist_pct > -1.0f && leader.lap_dist_pct > -1.0f
                        ? live_race_gap(car, leader, store)
                        : car.f2_time - leader.f2_time;
  const float behind = (static_cast<float>(leader.lap) + leader.lap_dist_pct) -
                       (static_cast<float>(car.lap) + car.lap_dist_pct);
  // Rounding down counts full laps only: a leader on lap 12 at 0.30 and a car on lap 11 at 0.80
  // are 0.5 apart, so 0 laps; a car on lap 10 at 0.20 is 2.1 behind, so 2. A car ahead of the
  // leader gives a negative number, which class_gap_text does not show as laps.
  g.laps_behind = platform::saturating_cast<std::int32_t>(std::floor(behind));
  g.valid = std::isfinite(gap) && gap != 0.0f;
  if (g.valid) g.seconds = std::fabs(gap);
  return g;
}

std::string class_gap_text(const Options& opt, const omb::SnapshotCar& car, std::size_t place,
                           std::span<const StandingsGap> gaps) {
  // gaps needs an entry for each car of the class, shown or not, because place is the car's place
  // in the class and not its row on the screen.
  const StandingsGap& g = gaps[place];
  switch (opt.gap_column) {
    case GapColumn::kInterval: {
      if (place == 0 || !g.valid) return "-";
      // The interval is to the car one place ahead, even if that car is not on the table. Gaps to
      // the leader of 10.1 and 12.4 s give 2.3 s; when the car ahead has no valid gap, the gap to
      // the leader is used.
      const StandingsGap& prev = gaps[place - 1];
      const float v = prev.valid ? g.seconds - prev.seconds : g.seconds;
      return draw2d::format_gap(v, static_cast<std::uint16_t>(opt.interval_decimals));
    }
    case GapColumn::kLeader:
      if (place == 0) return "-";
      // Full laps come before seconds, and are shown even when the time gap is not valid.
      if (g.laps_behind > 0) return fmt::format("+{}L", g.laps_behind);
      if (g.valid) return draw2d::format_gap(g.seconds, static_cast<std::uint16_t>(opt.gap_decimals));
      return "-";
    case GapColumn::kLast:
      break;
  }
  return draw2d::format_lap_time(car.last_lap_time);
}

std::string class_field_text(const RowList& rows, std::span<const std::uint32_t> group) {
  std::vector<std::int32_t> ratings;
  for (std::uint32_t i : group) {
    // The number beside the strength of field counts these rated cars, while the text without it
    // counts the whole class: with 12 cars of which 10 are rated, the first form shows 10.
    if (rows[i]->irating >= 1) ratings.push_back(rows[i]->irating);
  }
  const std::int32_t sof = lc::strength_of_field(ratings);
  if (!ratings.empty() && sof != 0) return fmt::format("SoF {} \u00B7 {}", sof, ratings.size());
  return fmt::format("{}", group.size());
}

namespace {

// ---- Groups, selection, gaps ----------------------------------------------------------------

struct ClassTable {
  std::vector<std::vector<std::uint32_t>> groups;  // row indices per class, in class order
  std::vector<std::vector<std::size_t>> selected;  // places shown per class
  // Rank from 1 in the class, keyed by row index. It stays empty when live order is off, and
  // paint_class_mode passes a row as live only when it finds an entry here.
  std::unordered_map<std::uint32_t, std::int32_t> live_rank;
  std::optional<std::size_t> player_group;
  std::size_t player_place = 0;  // in the player's group
};

std::vector<std::vector<std::uint32_t>> make_groups(const RowList& rows) {
  std::vector<ClassGroup> groups;
  for (std::uint32_t i = 0; i < rows.size(); ++i) {
    const std::int32_t id = rows[i]->car_class_id;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [id](const ClassGroup& g) { return g.class_id == id; });
    if (it == groups.end()) {
      groups.push_back(ClassGroup{id, {}});
      it = groups.end() - 1;
    }
    it->rows.push_back(i);
  }
  if (groups.size() >= 2) sort_class_groups(groups, rows);
  return collect_group_cars(groups);
}

void order_groups_live(const RowList& rows, ClassTable& t) {
  std::vector<leaderboard::LapPair> pairs;
  std::vector<std::uint32_t> reordered;
  for (auto& g : t.groups) {
    pairs.clear();
    for (std::uint32_t i : g) pairs.push_back({rows[i]->lap, rows[i]->lap_dist_pct});
    // The result holds old indexes by new place: rows 4, 7, 9 with an order of 1, 0, 2 become 7,
    // 4, 9, and row 7 gets rank 1. Only the order inside a class changes, not that of the classes.
    const std::vector<std::size_t> order = leaderboard::order_by_position(pairs);
    reordered.clear();
    for (std::size_t k = 0; k < order.size(); ++k) {
      reordered.push_back(g[order[k]]);
      t.live_rank[g[order[k]]] = static_cast<std::int32_t>(k + 1);
    }
    g = reordered;
  }
}

ClassTable make_table(const RowContext& ctx, const RowList& rows, bool live) {
  ClassTable t;
  t.groups = make_groups(rows);
  // The live order must be set before the player is looked up and the places are chosen, since
  // both are indexes into the reordered groups.
  if (live) order_groups_live(rows, t);
  std::size_t& player_place = t.player_place;
  for (std::size_t g = 0; g < t.groups.size() && !t.player_group; ++g) {
    for (std::size_t p = 0; p < t.groups[g].size(); ++p) {
      if (paint::is_player_car(*rows[t.groups[g][p]])) {
        t.player_group = g;
        player_place = p;
        break;
      }
    }
  }
  const Options& o = ctx.opt;
  for (std::size_t g = 0; g < t.groups.size(); ++g) {
    const std::size_t n = t.groups[g].size();
    std::vector<std::size_t> places;
    if (t.player_group == g) {
      places = select_player_class(n, player_place, o.leader_rows, o.buffer, o.min_player_class);
    } else {
      const std::size_t k = std::min<std::size_t>({static_cast<std::size_t>(o.non_class_rows), n, 10});
      for (std::size_t i = 0; i < k; ++i) places.push_back(i);
    }
    t.selected.push_back(std::move(places));
  }
  return t;
}

// The first row of the class with a class name (not only white space), if any.
const omb::SnapshotCar* named_row(const RowList& rows, std::span<const std::uint32_t> group) {
  for (std::uint32_t i : group) {
    const std::string name = draw2d::string_from_c_chars(rows[i]->car_class_name);
    if (name.find_first_not_of(" \t\r\n\v\f") != std::string::npos) return rows[i];
  }
  return nullptr;
}

// Leaves out of the table's selection the rows that do not fit between y and `bottom`, or past
// the `most` rows (fit_class_rows), so that the rows chosen are the rows drawn.
void fit_table(const RowContext& ctx, const RowList& rows, ClassTable& t, float room,
               std::size_t most) {
  std::vector<ClassRows> classes;
  for (std::size_t g = 0; g < t.groups.size(); ++g) {
    // These heights must match what draw_class_header moves down by: 20 units with a name, 10 for
    // the bare space of a class without one.
    const float header = named_row(rows, t.groups[g]) ? 20.0f : 10.0f;
    classes.push_back({std::move(t.selected[g]), header * ctx.unit});
  }
  const ClassLayout layout{t.player_group, t.player_place, ctx.opt.leader_rows, ctx.opt.buffer,
                           ctx.opt.class_headers, ctx.opt.divider != Options::Divider::kNone,
                           ctx.unit};
  fit_class_rows(classes, layout, room, most);
  // The places come back under the same index they left from, so a class left without rows keeps
  // its slot and player_group still points at the right one.
  for (std::size_t g = 0; g < t.groups.size(); ++g) t.selected[g] = std::move(classes[g].places);
}

// ---- Drawing --------------------------------------------------------------------------------

// The class's header line; returns the y below it, or none when it no longer fits with the
// class's first row under it (a header is never drawn without a row).
std::optional<float> draw_class_header(RowContext& ctx, const RowList& rows,
                                       std::span<const std::uint32_t> group, float y, float bottom) {
  const float u = ctx.unit;
  // Taking off a row's height first makes the two tests below ask for room for the header and one
  // row together.
  bottom -= kRowBox * u;
  const omb::SnapshotCar* named = named_row(rows, group);
  if (!named) {
    if (y + 10.0f * u > bottom) return std::nullopt;
    return y + 10.0f * u;
  }
  if (y + 20.0f * u > bottom) return std::nullopt;
  // The colour comes from the class's first row even when the name comes from a later one; a
  // negative value gives the accent colour.
  const std::int32_t raw = rows[group.front()]->car_class_color;
  const Color c = raw < 0 ? paint::COLOR_ACCENT : draw2d::rgb_hex(static_cast<std::uint32_t>(raw));
  const float w = ctx.w;
  ctx.target.fill_rounded_rect({16.0f, y + 3.0f * u, 20.0f, y + 17.0f * u}, 2.0f, 2.0f, c);
  const auto name_format = draw2d::text_format("Inter", 10 * ctx.s, 700, TextLayoutMode::Aligned, false);
  const auto field_format = draw2d::text_format("Inter", 10 * ctx.s, 400, TextLayoutMode::Aligned, true);
  draw2d::draw_text(ctx.target, draw2d::string_from_c_chars(named->car_class_name), name_format,
                    {26.0f, y + 1.0f * u, 0.6f * w, y + 18.0f * u}, paint::with_alpha(c, 0.85f));
  draw2d::draw_text(ctx.target, class_field_text(rows, group), field_format,
                    {0.6f * w, y + 2.0f * u, w - 16.0f, y + 18.0f * u}, paint::with_alpha(c, 0.6f));
  return y + 20.0f * u;
}

void draw_divider(RowContext& ctx, float y) {
  const Color c = ctx.opt.divider == Options::Divider::kHighlight
                      ? paint::COLOR_ACCENT
                      : paint::with_alpha(paint::COLOR_TEXT_DIM, 0.35f);
  ctx.target.fill_rounded_rect({16.0f, y - 2.0f, ctx.w - 16.0f, y - 1.0f}, 0.5f, 0.5f, c);
}

}  // namespace

void paint_class_mode(RowContext& ctx, const RowList& rows, float y, float bottom,
                      std::size_t most_rows) {
  const bool race = ctx.snap.session_type == 4;
  const bool live = race && ctx.opt.live_position;
  ClassTable t = make_table(ctx, rows, live);
  // Rows are cut before anything is drawn, so the headers and the divider are decided from the
  // rows that remain.
  fit_table(ctx, rows, t, bottom - y, most_rows);
  std::size_t on_screen = 0;
  for (const auto& s : t.selected) on_screen += s.empty() ? 0 : 1;
  const bool headers = ctx.opt.class_headers && on_screen > 1;
  const float u = ctx.unit;

  std::size_t display = 0;
  std::vector<StandingsGap> gaps;
  for (std::size_t g = 0; g < t.groups.size(); ++g) {
    const auto& group = t.groups[g];
    gaps.clear();
    for (std::uint32_t i : group) {
      gaps.push_back(class_gap(*rows[i], *rows[group.front()], i == group.front(), race,
                               ctx.opt.live_position, ctx.state.ref_laps.store));
    }
    const auto& places = t.selected[g];
    if (places.empty()) continue;
    const std::size_t divider_after = leader_places_shown(places, ctx.opt.leader_rows);
    if (headers) {
      const auto below = draw_class_header(ctx, rows, group, y, bottom);
      if (!below) return;
      y = *below;
    }
    for (std::size_t k = 0; k < places.size(); ++k) {
      // A row that would still pass the bottom ends the whole table, not just its class.
      if (y + kRowBox * u > bottom) return;
      const std::uint32_t i = group[places[k]];
      const auto rank = t.live_rank.find(i);
      const std::string gap = class_gap_text(ctx.opt, *rows[i], places[k], gaps);
      paint_row(ctx, display++, y, *rows[i], gap, rank != t.live_rank.end(),
                rank != t.live_rank.end() ? rank->second : 0);
      y += kRowPitch * u;
      // These conditions follow class_table_height, so the 2 units added here were counted when
      // the rows were fitted.
      if (t.player_group == g && k + 1 == divider_after && ctx.opt.leader_rows > 0 &&
          places.size() > divider_after && ctx.opt.divider != Options::Divider::kNone &&
          y + 2.0f <= bottom) {
        draw_divider(ctx, y);
        y += 2.0f;
      }
    }
  }
}

}  // namespace qv::standings
