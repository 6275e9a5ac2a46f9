// The Battle overlay's rows and the gap estimate its frame uses.

#include "qv_overlays/src/paint/battle_rows.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "fmt/format.h"
#include "qv_overlays/src/draw/formatters.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/paint/leaderboard_common.h"

namespace qv::battle {

namespace lc = leaderboard_common;
using draw2d::Color;
using draw2d::RectF;
using draw2d::TextLayoutMode;

float trend_alpha(float trend, double session_time) {
  // Written as a negation so that a NaN trend, which fails the comparison, also gets the steady
  // alpha 1.
  if (!(std::fabs(trend) >= 0.5f)) return 1.0f;
  // The phase u runs from 0 to 1 twice per second: at 10.1 s it is the fraction of 20.2, so 0.2,
  // which gives v = 0.4 and an alpha of 0.55 + 0.18 = 0.73.
  double u = std::fmod(2.0 * session_time, 1.0);
  // A NaN or infinite session time has no phase, so the arrow stays at the dimmest alpha.
  if (std::isnan(u)) return 0.55f;
  // fmod keeps the sign of its first operand: a time of -0.1 s gives -0.2, moved here to 0.8.
  if (u < 0.0) u += 1.0;
  // Rises to 1 at the half and falls back to 0. Both branches are practically 1 at the switch, so
  // there is no jump, and the clamp below removes the tiny excess over 1.
  const double v = u < 0.4999999851 ? 2.0 * u : 2.0 - 2.0 * u;
  return static_cast<float>(std::min(1.0, std::max(0.55, 0.55 + 0.45 * v)));
}

// The braces fill CarGapState by position, so the order of these values has to follow that struct.
reflap::CarGapState car_gap_state(const omb::SnapshotCar& c) {
  return reflap::CarGapState{c.est_time, c.class_est_lap_time, c.lap_dist_pct, c.lap, c.on_pit_road};
}

float gap_via_reference_lap(const reflap::RefLapStore& store, const omb::SnapshotCar& reference_car,
                            bool skip_own_best, const reflap::CarGapState& player,
                            const reflap::CarGapState& other, float key) {
  const std::int32_t idx = reference_car.car_idx;
  // The sign is tested before the cast, which would turn -1 into a huge index. The null lap is
  // passed on to gap_between as it is.
  const reflap::RefLap* ref =
      idx < 0 ? nullptr
              : store.reference_lap(static_cast<std::uint64_t>(idx), reference_car.car_class_id,
                                    skip_own_best);
  return reflap::gap_between(player, other, key, ref);
}

namespace {

// Laps since last_pit_lap, or since first_lap while no pit lap is recorded: lap 12 with a
// last_pit_lap of 5 gives 7. A car without an index, a record or either lap gives 0.
std::int64_t stint_laps(const pit::PitTracker& pits, const omb::SnapshotCar& car) {
  if (car.car_idx < 0) return 0;
  const auto it = pits.records.find(static_cast<std::uint32_t>(car.car_idx));
  if (it == pits.records.end()) return 0;
  const pit::PitCarRecord& r = it->second;
  const std::optional<std::int32_t> from = r.last_pit_lap ? r.last_pit_lap : r.first_lap;
  if (!from) return 0;
  // Widened to 64 bits before the subtraction so that it cannot overflow; a lap lower than the
  // recorded one counts as 0, not as a negative stint.
  return std::max<std::int64_t>(0, std::int64_t{car.lap} - *from);
}

}  // namespace

void paint_row(draw2d::Canvas& target, float s, float top, float height,
               const BattleRowLayout& layout, const omb::SnapshotCar* car,
               const BattleRowValues& values,
               const std::unordered_map<std::int32_t, float>& class_best,
               const pit::PitTracker& pits, const speed::CarSpeedTracker& speeds,
               double session_time) {
  if (!car) return;
  const Color primary = values.is_player ? paint::COLOR_ACCENT : paint::COLOR_TEXT;
  const Color secondary = values.is_player ? paint::COLOR_ACCENT : paint::COLOR_TEXT_DIM;
  const float bottom = top + height;
  // Every column spans the full row height; only the x bounds differ, and they come ready from the
  // layout, so hiding one column does not move the others here.
  auto box = [top, bottom](float x0, float x1) { return RectF{x0, top, x1, bottom}; };

  if (layout.position_shown == 1) {
    const auto f = draw2d::text_format("Barlow", 13 * s, 700, TextLayoutMode::Centered, false);
    draw2d::draw_text(target, car->class_position >= 1 ? fmt::format("P{}", car->class_position) : "-",
                      f, box(layout.position_x0, layout.position_x1), primary);
  }
  // Read even when the number column is hidden, because the name column falls back on it for an
  // empty driver name.
  const std::string number = draw2d::string_from_c_chars(car->car_number);
  if (layout.number_shown) {
    const auto f = draw2d::text_format("Inter", 12 * s, 600, TextLayoutMode::Centered, false);
    draw2d::draw_text(target, number.empty() ? "--" : "#" + number, f,
                      box(layout.number_x0, layout.number_x1), secondary);
  }
  if (layout.name_shown) {
    // One line, cut at the column's end, level with the centred columns beside it.
    const auto f = draw2d::text_format("Inter", 13 * s, 600, TextLayoutMode::SingleLineEllipsis, false);
    const std::string raw = draw2d::string_from_c_chars(car->driver_name);
    const std::string name = raw.empty() ? "#" + number : draw2d::format_driver_name(raw, 0, false);
    draw2d::draw_text(target, name, f, paint::centered_line(box(layout.name_x0, layout.name_x1), f, name),
                      primary);
  }
  if (layout.stint_shown) {
    const auto f = draw2d::text_format("Inter", 12 * s, 600, TextLayoutMode::Centered, false);
    draw2d::draw_text(target, fmt::format("L{}", stint_laps(pits, *car)), f,
                      box(layout.stint_x0, layout.stint_x1), secondary);
  }
  if (layout.last_shown == 1) {
    const auto f = draw2d::text_format("Inter", 12 * s, 700, TextLayoutMode::Centered, false);
    const float last = car->last_lap_time;
    // A last lap that is NaN, infinite, zero or negative is shown as dashes.
    if (std::isfinite(last) && last > 0.0f) {
      Color c = primary;
      // The map is looked up by class_key, not by the raw class id, so whoever fills class_best
      // has to use the same key.
      const auto it = class_best.find(lc::class_key(car->car_class_id));
      // The class best is tested before the car's own best because one lap can be both, and purple
      // must win. Equal means less than 0.001 s apart: against a class best of 92.412, a last lap
      // of 92.4125 is purple.
      if (it != class_best.end() && std::fabs(last - it->second) < 0.001f) {
        c = paint::COLOR_PURPLE;
      } else if (car->best_lap_time > 0.0f && std::fabs(last - car->best_lap_time) < 0.001f) {
        c = paint::COLOR_GREEN;
      }
      draw2d::draw_text(target, draw2d::format_lap_time(last), f, box(layout.last_x0, layout.last_x1), c);
    } else {
      draw2d::draw_text(target, "--", f, box(layout.last_x0, layout.last_x1), secondary);
    }
  }
  if (layout.speed_shown) {
    const auto f = draw2d::text_format("Inter", 12 * s, 600, TextLayoutMode::Centered, false);
    std::optional<float> kmh;
    // The tracker takes an unsigned index, so a negative one is kept away from it and the column
    // shows dashes.
    if (car->car_idx >= 0) kmh = speeds.speed_kmh(static_cast<std::uint32_t>(car->car_idx));
    // The product is tested, not the speed alone, so a factor that is not finite also gives
    // dashes. With the mph factor, 200 km/h becomes 124.27 and shows as 124.
    const std::string text =
        kmh && std::isfinite(*kmh * values.speed_factor)
            ? fmt::format("{:.0f}", *kmh * values.speed_factor)
            : std::string("--");
    draw2d::draw_text(target, text, f, box(layout.speed_x0, layout.speed_x1), secondary);
  }
  // The gap and the trend are measured against the player, so the player's own row ends here and
  // leaves both columns blank.
  if (values.is_player) return;

  const auto gap_format = draw2d::text_format("Inter", 13 * s, 700, TextLayoutMode::Centered, false);
  draw2d::draw_text(target, draw2d::format_signed_gap_or_dashes(values.gap_valid, values.gap, values.gap_decimals), gap_format,
                    box(layout.gap_x0, layout.gap_x1), primary);
  // A trend that is not a finite number shows no arrow, like a trend of 0.
  if (values.trend_valid && std::isfinite(values.trend) && values.trend != 0.0f) {
    const auto f = draw2d::text_format("Inter", 12 * s, 700, TextLayoutMode::Centered, false);
    const bool gained = values.trend > 0.0f;
    Color c = gained ? paint::COLOR_GREEN : paint::COLOR_RED;
    // Set after the colour is chosen, so that only the opacity blinks.
    c.a = trend_alpha(values.trend, session_time);
    // The arrow carries the sign, so a loss prints its absolute value: -0.34 becomes a down arrow
    // with 0.3.
    const std::string text = gained ? fmt::format("\u25B2{:.1f}", values.trend)
                                    : fmt::format("\u25BC{:.1f}", std::fabs(values.trend));
    draw2d::draw_text(target, text, f, box(layout.trend_x0, layout.trend_x1), c);
  }
}

}  // namespace qv::battle
