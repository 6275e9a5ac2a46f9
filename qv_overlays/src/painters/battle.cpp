// The Battle overlay's painter: keeps the per-car models the rows read up to date (reference
// laps, speeds, stints), picks the cars one class position ahead and behind, samples their gaps
// at each of the player's lap changes and hands the three rows to the battle row painter.

#include "qv_overlays/src/painters/battle.h"

#include <cmath>
#include <string_view>
#include <unordered_map>

#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/paint/leaderboard_common.h"
#include "qv_overlays/src/painters/painters.h"

namespace qv::battle {

namespace {

// Column widths and the gutter between columns, before the scale.
constexpr float kTrendWidth = 34.0f;
constexpr float kGapWidth = 48.0f;
constexpr float kSpeedWidth = 38.0f;
constexpr float kLastWidth = 64.0f;
constexpr float kStintWidth = 32.0f;
constexpr float kPositionWidth = 24.0f;
constexpr float kNumberWidth = 36.0f;
constexpr float kGutter = 4.0f;
constexpr float kMargin = 16.0f;
// The least room for a name: a few letters before its ellipsis.
constexpr float kNameLeast = 40.0f;

// The columns asked for, laid out from both edges; the name takes what is left between them.
BattleLayout lay_out(float width, float s, const BattleColumns& columns) {
  BattleLayout l;
  paint::ColumnCursor c(kMargin, width - kMargin);
  const paint::ColumnSpan trend = c.take_right(kTrendWidth * s, (kTrendWidth + kGutter) * s);
  const paint::ColumnSpan gap = c.take_right(kGapWidth * s, (kGapWidth + kGutter) * s);
  l.trend_x0 = trend.x0;
  l.trend_x1 = trend.x1;
  l.gap_x0 = gap.x0;
  l.gap_x1 = gap.x1;
  // A column that no longer fits between the columns already laid out (a large font in a
  // narrow window) is left out whole.
  auto right_column = [&c, s](bool shown, float w, std::int32_t& flag, float& x0, float& x1) {
    flag = shown && w * s <= c.right() - c.left() ? 1 : 0;
    if (!flag) return;
    const paint::ColumnSpan span = c.take_right(w * s, (w + kGutter) * s);
    x0 = span.x0;
    x1 = span.x1;
  };
  right_column(columns.speed, kSpeedWidth, l.speed_shown, l.speed_x0, l.speed_x1);
  right_column(columns.last, kLastWidth, l.last_shown, l.last_x0, l.last_x1);
  right_column(columns.stint, kStintWidth, l.stint_shown, l.stint_x0, l.stint_x1);

  auto left_column = [&c, s](bool shown, float w, std::int32_t& flag, float& x0, float& x1) {
    flag = shown && w * s <= c.right() - c.left() ? 1 : 0;
    if (!flag) return;
    const paint::ColumnSpan span = c.take_left(w * s, (w + kGutter) * s);
    x0 = span.x0;
    x1 = span.x1;
  };
  left_column(columns.position, kPositionWidth, l.position_shown, l.position_x0, l.position_x1);
  left_column(columns.number, kNumberWidth, l.number_shown, l.number_x0, l.number_x1);

  l.name_shown = columns.name && c.left() < c.right() ? 1 : 0;
  if (l.name_shown) {
    l.name_x0 = c.left();
    l.name_x1 = c.right();
  }
  return l;
}

float name_room(const BattleLayout& l) { return l.name_shown ? l.name_x1 - l.name_x0 : 0.0f; }

}  // namespace

BattleLayout battle_layout(float width, float s, const BattleColumns& columns) {
  const BattleLayout asked = lay_out(width, s, columns);
  if (!columns.name || name_room(asked) >= kNameLeast * s) return asked;
  // The columns give way to the name, the one that tells least about the car first.
  BattleColumns fewer = columns;
  for (bool BattleColumns::*column : {&BattleColumns::speed, &BattleColumns::stint,
                                      &BattleColumns::number, &BattleColumns::last,
                                      &BattleColumns::position}) {
    if (!(fewer.*column)) continue;
    fewer.*column = false;
    const BattleLayout tried = lay_out(width, s, fewer);
    if (name_room(tried) >= kNameLeast * s) return tried;
  }
  // Not even alone does the name get its least room: it is left out and the columns stay.
  BattleColumns no_name = columns;
  no_name.name = false;
  return lay_out(width, s, no_name);
}

int battle_rows_that_fit(float room, float row_height) {
  if (!(row_height > 0.0f)) return 0;
  const float n = std::floor(room / row_height);
  return n >= 3.0f ? 3 : n >= 2.0f ? 2 : n >= 1.0f ? 1 : 0;
}

BattleOpponents battle_opponents(std::span<const omb::SnapshotCar> cars,
                                 const omb::SnapshotCar& player) {
  BattleOpponents out;
  const std::int64_t p = player.class_position;
  for (const omb::SnapshotCar& c : cars) {
    if (c.car_idx == player.car_idx || c.car_class_id != player.car_class_id) continue;
    if (!out.ahead && std::int64_t{c.class_position} == p - 1) out.ahead = &c;
    if (!out.behind && std::int64_t{c.class_position} == p + 1) out.behind = &c;
  }
  return out;
}

float battle_gap(const reflap::RefLapStore& store, const omb::SnapshotCar& player,
                 const omb::SnapshotCar& other) {
  const float d = paint::lap_fraction_delta(other.lap_dist_pct, player.lap_dist_pct);
  // The reference lap is the one of the car behind of the two on track.
  const omb::SnapshotCar& owner = (d > 0.0f && d <= 0.5f) ? player : other;
  return gap_via_reference_lap(store, owner, owner.lap < 4, car_gap_state(player),
                               car_gap_state(other), d);
}

bool sample_gaps(BattleGapState& gaps, std::int32_t player_lap, const BattleGapSample& now) {
  if (player_lap < 1 || player_lap == gaps.lap) return false;
  gaps.previous = gaps.current;
  gaps.current = now;
  gaps.lap = player_lap;
  return true;
}

BattleTrend ahead_trend(const BattleGapState& g) {
  const bool valid = g.current.ahead_valid == 1 && g.previous.ahead_valid == 1;
  return {valid, g.current.ahead_gap - g.previous.ahead_gap};
}

BattleTrend behind_trend(const BattleGapState& g) {
  const bool valid = g.current.behind_valid == 1 && g.previous.behind_valid == 1;
  return {valid, g.current.behind_gap - g.previous.behind_gap};
}

namespace {

constexpr float kMphPerKmh = 0.621371f;
constexpr float kMinRowHeight = 18.0f;

struct Options {
  float speed_factor;
  BattleColumns columns;
  std::uint16_t gap_decimals;

  explicit Options(const OverlayOptions& o) {
    speed_factor = overlay_option_str(o, "speedUnit", "") == "mph" ? kMphPerKmh : 1.0f;
    columns.position = overlay_option_bool(o, "showPosition", true);
    columns.number = overlay_option_bool(o, "showCarNumber", true);
    columns.name = overlay_option_bool(o, "showName", true);
    columns.stint = overlay_option_bool(o, "showStint", true);
    columns.last = overlay_option_bool(o, "showLastTime", true);
    columns.speed = overlay_option_bool(o, "showSpeed", false);
    gap_decimals = static_cast<std::uint16_t>(paint::option_int(o, "gapDecimals", 2, 1, 3));
  }
};

// The gaps of this frame: the car ahead negative, the car behind positive.
BattleGapSample gaps_now(const reflap::RefLapStore& store, const omb::SnapshotCar& player,
                         const BattleOpponents& opponents) {
  BattleGapSample now;
  if (opponents.ahead) {
    now.ahead_valid = 1;
    now.ahead_gap = -std::fabs(battle_gap(store, player, *opponents.ahead));
  }
  if (opponents.behind) {
    now.behind_valid = 1;
    now.behind_gap = std::fabs(battle_gap(store, player, *opponents.behind));
  }
  return now;
}

// A row's height: a third of the content, at least the least row height.
float row_height(const paint::PaintFrame& f) {
  return std::fmax((f.height - f.content_top - 16.0f) / 3.0f, kMinRowHeight * f.scale);
}

// The three rows: ahead, player, behind.
void draw_rows(const paint::PaintFrame& f, const BattleState& st, const Options& opt,
               const omb::SnapshotCar& player, const BattleOpponents& opponents) {
  const float s = f.scale;
  const float rh = row_height(f);
  const BattleLayout layout = battle_layout(f.width, s, opt.columns);
  const std::unordered_map<std::int32_t, float> class_best =
      leaderboard_common::class_best_laps(paint::snapshot_cars(f.snapshot));
  const BattleGapSample& g = st.gaps.current;

  auto row = [&](float top, const omb::SnapshotCar* car, bool is_player, bool gap_valid, float gap,
                 BattleTrend trend) {
    BattleRowValues v;
    v.is_player = is_player;
    v.gap_valid = gap_valid;
    v.gap = gap;
    v.trend_valid = trend.valid;
    v.trend = trend.value;
    v.gap_decimals = opt.gap_decimals;
    v.speed_factor = opt.speed_factor;
    paint_row(f.target, s, top, rh, layout, car, v, class_best, st.trackers.pit,
              st.trackers.speed, f.snapshot.session_time);
  };
  // The rows that fit the window whole, in their order: all three; else the car ahead and the
  // player; else the player alone; none when not even one row fits (a large font in a small
  // window).
  const int fit = battle_rows_that_fit(f.height - f.content_top, rh);
  float top = f.content_top;
  if (fit >= 2) {
    row(top, opponents.ahead, false, g.ahead_valid == 1, g.ahead_gap, ahead_trend(st.gaps));
    top += rh;
  }
  if (fit >= 1) row(top, &player, true, false, 0.0f, BattleTrend{});
  if (fit >= 3) {
    row(top + rh, opponents.behind, false, g.behind_valid == 1, g.behind_gap,
        behind_trend(st.gaps));
  }
}

}  // namespace

}  // namespace qv::battle

namespace qv::paint {

int battle_value_shown(const PaintFrame& f, PainterState& /*state*/) {
  return battle::battle_rows_that_fit(f.height - f.content_top, battle::row_height(f));
}

void paint_battle(const PaintFrame& f, PainterState& state) {
  using namespace battle;
  const omb::RuntimeSnapshot& snap = f.snapshot;
  BattleState& st = state.record<BattleState>();

  // Session watch, every frame: a new session restarts stints, speeds and the gap samples.
  if (st.trackers.key.changed(snap.session_type, snap.session_time)) {
    st.trackers.speed.reset();
    st.trackers.pit.reset();
    st.gaps = BattleGapState{};
  }

  const omb::SnapshotCar* player = player_car(snap);
  if (!player) return;

  // The models are fed on every frame with a player car, whatever the opponents. The trackers'
  // key already holds this frame, so the feed does not reset them a second time.
  reflap::update_from_snapshot(st.reflaps, snap);
  qv::update_from_snapshot(st.trackers, snap);

  if (player->class_position < 1) return;
  const Options opt(f.options);
  const BattleOpponents opponents = battle_opponents(snapshot_cars(snap), *player);
  sample_gaps(st.gaps, player->lap, gaps_now(st.reflaps.store, *player, opponents));
  draw_rows(f, st, opt, *player, opponents);
}

}  // namespace qv::paint
