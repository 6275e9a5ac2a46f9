// The Relative overlay's painter: session strip and header bar, then the window of rows around
// the player in track order (kept steady by a swap threshold), each row with its columns and
// the gap to the player, then the race estimate line and the footer bar.

#include "qv_overlays/src/painters/relative.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <unordered_map>

#include "fmt/format.h"
#include "platform/numeric.h"
#include "qv_leaderboard/src/ordering.h"
#include "qv_overlays/src/draw/icons.h"
#include "qv_overlays/src/draw/formatters.h"
#include "qv_overlays/src/paint/battle_rows.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/painters/painters.h"
#include "qv_reflap/src/interp.h"

namespace qv::relative {

namespace lc = leaderboard_common;
using draw2d::Color;
using draw2d::RectF;
using draw2d::TextLayoutMode;

float relative_key(float car_pct, float player_pct) {
  return paint::lap_fraction_delta(car_pct, player_pct);
}

float swap_threshold(float class_est_lap_time) {
  const float step = (std::isfinite(class_est_lap_time) && class_est_lap_time > 0.0f)
                         ? 0.15f / class_est_lap_time
                         : 1.0f / 600.0f;
  return std::min(0.01f, std::max(0.0005f, step));
}

Window row_window(std::size_t rows, std::int64_t cars_visible, std::size_t player) {
  const std::int64_t wanted = std::max<std::int64_t>(cars_visible, 3);
  const std::size_t n = static_cast<std::size_t>(
      std::min<std::int64_t>({wanted, static_cast<std::int64_t>(rows), 15}));
  const std::size_t half = n / 2;
  const std::size_t from_player = player > half ? player - half : 0;
  return Window{std::min(rows - n, from_player), n};
}

std::int32_t lap_difference(std::int32_t car_lap, float car_pct, float player_distance) {
  const float d = static_cast<float>(car_lap) + car_pct - player_distance;
  return platform::saturating_cast<std::int32_t>(std::round(d));
}

Color lap_difference_color(bool race, std::int32_t laps) {
  if (!race || laps == 0) return paint::COLOR_TEXT;
  return laps > 0 ? paint::COLOR_RED : paint::COLOR_LAP_BEHIND;
}

namespace {

struct Options {
  bool show_class, show_rating, show_country, show_brand, show_status, show_position,
      show_car_number, animate, stripes, show_lap, show_fastest, show_last, show_compound,
      show_irating_change, show_position_change, live_position, show_p2p, remove_numbers,
      show_footer;
  std::int64_t precision, radio_seconds, name_format, cars_visible;

  explicit Options(const OverlayOptions& o) {
    auto b = [&o](std::string_view key, bool def) { return overlay_option_bool(o, key, def); };
    show_class = b("showClass", true);
    show_rating = b("showRating", true);
    show_country = b("showCountry", true);
    show_brand = b("showBrand", true);
    show_status = b("showStatus", true);
    show_position = b("showPosition", true);
    show_car_number = b("showCarNumber", true);
    animate = b("animatePositions", true);
    stripes = b("rowStripes", true);
    show_lap = b("showLap", false);
    show_fastest = b("showFastest", false);
    show_last = b("showLast", false);
    show_compound = b("showCompound", false);
    show_irating_change = b("showIratingChange", false);
    show_position_change = b("showPositionChange", false);
    live_position = b("useLivePosition", false);
    show_p2p = b("showP2P", false);
    remove_numbers = b("removeNumbersFromName", false);
    show_footer = b("showFooterBar", false);
    precision = paint::option_int(o, "deltaPrecision", 1, 0, 3);
    radio_seconds = paint::option_int(o, "radioSeconds", 3, 0, 10);
    name_format = paint::option_int(o, "nameFormat", 0, 0, 5);
    cars_visible = overlay_option_i64(o, "carsVisible", 7);
  }
};

struct Formats {
  draw2d::TextFormatRef name, gap, small, small_centered, small_bold, position, number;
  explicit Formats(float s)
      : name(draw2d::text_format("Inter", 13 * s, 600, TextLayoutMode::SingleLineEllipsis, false)),
        gap(draw2d::text_format("Inter", 13 * s, 700, TextLayoutMode::Aligned, true)),
        small(draw2d::text_format("Inter", 11 * s, 400, TextLayoutMode::Aligned, false)),
        small_centered(draw2d::text_format("Inter", 11 * s, 400, TextLayoutMode::Centered, false)),
        small_bold(draw2d::text_format("Inter", 11 * s, 700, TextLayoutMode::Aligned, true)),
        position(draw2d::text_format("Inter", 12 * s, 600, TextLayoutMode::Aligned, true)),
        number(draw2d::text_format("Inter", 12 * s, 700, TextLayoutMode::Aligned, false)) {}
};

// The per-frame scratch lists, kept to spare their allocations.
struct Scratch {
  std::vector<const omb::SnapshotCar*> rows;
  std::vector<leaderboard::KeyedId> keyed;
  std::vector<const omb::SnapshotCar*> ordered;
  std::vector<float> ordered_keys;
};

bool lap_time_shown(float t) { return std::isfinite(t) && t > 0.0f; }

}  // namespace

void paint(const paint::PaintFrame& frame, paint::PainterState& state) {
  draw2d::Canvas& target = frame.target;
  const omb::RuntimeSnapshot& snap = frame.snapshot;
  const float s = frame.scale;
  const float W = frame.width;
  const float H = frame.height;
  const std::span<const omb::SnapshotCar> cars = paint::snapshot_cars(snap);
  const omb::SnapshotCar* player = paint::player_car(snap);
  if (!player) return;

  const Options opt(frame.options);
  const Formats fmt_(s);
  RelativeState& st = state.record<RelativeState>();
  Scratch& scratch = state.record<Scratch>();

  float y = lc::paint_session_strip(target, snap, frame.options, s, W, frame.content_top);
  y = lc::paint_header_bar(target, snap, frame.options, s, W, y);
  const float first_slot = y;

  // Reference laps: the session check, then every car in the world (and the player's).
  reflap::update_from_snapshot(st.ref_laps, snap);

  const reflap::CarGapState player_state = battle::car_gap_state(*player);
  const float player_distance = static_cast<float>(player->lap) + player->lap_dist_pct;

  // Rows: the cars the reference laps follow, with their keys.
  scratch.rows.clear();
  scratch.keyed.clear();
  for (const omb::SnapshotCar& c : cars) {
    if (c.car_idx < 0 || c.car_idx == snap.pace_car_idx) continue;
    if (!paint::is_player_car(c) && c.track_surface < 0) continue;
    scratch.rows.push_back(&c);
    scratch.keyed.push_back({c.car_idx, relative_key(c.lap_dist_pct, player->lap_dist_pct)});
  }

  st.order = leaderboard::order_with_hysteresis(st.order, scratch.keyed,
                                                swap_threshold(player->class_est_lap_time));
  scratch.ordered.clear();
  scratch.ordered_keys.clear();
  for (std::int32_t id : st.order) {
    for (std::size_t i = 0; i < scratch.rows.size(); ++i) {
      if (scratch.rows[i]->car_idx == id) {
        scratch.ordered.push_back(scratch.rows[i]);
        scratch.ordered_keys.push_back(scratch.keyed[i].key);
        break;
      }
    }
  }

  std::size_t player_row = 0;
  for (std::size_t i = 0; i < scratch.ordered.size(); ++i) {
    if (paint::is_player_car(*scratch.ordered[i])) {
      player_row = i;
      break;
    }
  }
  const Window window = row_window(scratch.ordered.size(), opt.cars_visible, player_row);

  const bool race = snap.session_type == 4;
  std::unordered_map<std::int32_t, std::int32_t> live;
  if (opt.live_position && opt.show_position && race) {
    const std::vector<std::int32_t> pos = leaderboard::live_positions(cars);
    for (std::size_t i = 0; i < cars.size(); ++i) {
      if (pos[i] > 0) live.emplace(cars[i].car_idx, pos[i]);
    }
  }
  std::unordered_map<std::int32_t, float> class_best;
  if (opt.show_fastest) class_best = lc::class_best_laps(cars);
  std::unordered_map<std::int32_t, std::int32_t> ir_changes;
  if (opt.show_irating_change) ir_changes = lc::irating_changes(snap);

  bool any_country = false;
  if (opt.show_country) {
    any_country = std::any_of(cars.begin(), cars.end(),
                              [](const omb::SnapshotCar& c) { return c.country_code[0] != '\0'; });
  }

  const float rate = opt.animate ? lc::kAnimationRate : 1.0f;
  const Color placeholder = paint::with_alpha(paint::COLOR_TEXT_DIM, 0.3f);
  std::string text;

  for (std::size_t i = 0; i < window.count; ++i) {
    const omb::SnapshotCar& car = *scratch.ordered[window.start + i];
    const float key = scratch.ordered_keys[window.start + i];
    const bool is_player = paint::is_player_car(car);
    const float slot_y = first_slot + 24.0f * static_cast<float>(i);
    const float ry = lc::animate_row(st.rows, lc::kRelativeOverlayId,
                                     static_cast<std::uint32_t>(car.car_idx), slot_y, rate);
    const float rb = ry + 22.0f;
    if (opt.stripes && (i % 2) == 1) {
      target.fill_rounded_rect({6.0f, slot_y, W - 6.0f, slot_y + 22.0f}, 5.0f, 5.0f, paint::COLOR_ROW_STRIPE);
    }

    Color primary = paint::COLOR_ACCENT;
    Color secondary = paint::COLOR_ACCENT;
    if (!is_player) {
      primary = lap_difference_color(race, race ? lap_difference(car.lap, car.lap_dist_pct,
                                                                 player_distance)
                                                : 0);
      secondary = paint::COLOR_TEXT_DIM;
      if (car.on_pit_road || car.track_surface == 0) {
        primary.a = 0.5f;
        secondary.a = 0.5f;
      }
    }

    float x = 16.0f;
    if (opt.show_position) {
      const auto it = live.find(car.car_idx);
      const std::int32_t pos = it != live.end() ? it->second : car.position;
      if (pos >= 1) {
        draw2d::draw_text(target, fmt::format("{}", pos), fmt_.position,
                          {16.0f, ry, 16.0f + 18.0f * s, rb}, secondary);
      }
      x = 16.0f + 22.0f * s;
    }
    if (opt.show_position_change) {
      if (car.class_position > 0 && car.qualifying_class_position > 0) {
        const std::int64_t g =
            std::int64_t{car.qualifying_class_position} - std::int64_t{car.class_position};
        Color c = secondary;
        if (g > 0) {
          text = fmt::format("+{}", g);
          c = paint::COLOR_GREEN;
        } else if (g == 0) {
          text = "-";
        } else {
          text = fmt::format("{}", g);
          c = paint::COLOR_RED;
        }
        draw2d::draw_text(target, text, fmt_.small_bold, {x, ry, x + 22.0f * s, rb}, c);
      }
      x += 24.0f * s;
    }
    if (opt.show_car_number) {
      const Color swatch = car.car_class_color < 0
                               ? paint::COLOR_ACCENT
                               : draw2d::rgb_hex(static_cast<std::uint32_t>(car.car_class_color));
      target.fill_rounded_rect({x, ry + 3.0f, x + 3.0f * s, ry + 21.0f}, 1.5f, 1.5f, swatch);
      draw2d::draw_text(target, draw2d::string_from_c_chars(car.car_number), fmt_.number,
                        {x + 6.0f * s, ry, x + 32.0f * s, rb}, primary);
      x += 34.0f * s;
    }
    if (opt.show_compound) {
      if (car.tyre_compound >= 0) {
        target.fill_rounded_rect({x, ry + 4.0f, x + 20.0f * s, ry + 18.0f}, 3.0f, 3.0f, placeholder);
        draw2d::draw_text(target, fmt::format("C{}", car.tyre_compound), fmt_.small_centered,
                          {x, ry, x + 20.0f * s, rb}, paint::COLOR_TEXT);
      }
      x += 22.0f * s;
    }
    if (opt.show_brand) {
      const std::string path = draw2d::string_from_c_chars(car.car_path);
      if (!icons::draw_brand_logo(target, path, {x, ry + 3.5f * s, x + 16.0f * s, ry + 19.5f * s})) {
        target.fill_ellipse({x + 8.0f * s, ry + 11.5f * s}, 7.0f * s, 7.0f * s, placeholder);
      }
      x += 20.0f * s;
    }
    if (opt.show_country && any_country) {
      const RectF box{x, ry + 5.0f * s, x + 18.0f * s, ry + 18.5f * s};
      const std::string code = draw2d::string_from_c_chars(car.country_code);
      if (!icons::draw_country_flag(target, code, box)) {
        target.fill_rounded_rect(box, 2.0f, 2.0f, placeholder);
      }
      x += 22.0f * s;
    }
    if (opt.show_lap && car.lap > 0) {
      draw2d::draw_text(target, fmt::format("L{}", car.lap), fmt_.small, {x, ry, x + 26.0f * s, rb},
                        secondary);
      x += 28.0f * s;
    }
    if (opt.show_p2p) {
      std::optional<std::pair<Color, Color>> badge;
      if (car.p2p_active == 1) {
        badge.emplace(paint::COLOR_GREEN, paint::COLOR_BADGE_TEXT_DARK);
      } else if (car.p2p_count > 0) {
        badge.emplace(paint::with_alpha(paint::COLOR_TEXT_DIM, 0.25f), paint::COLOR_TEXT_DIM);
      }
      if (badge) {
        target.fill_rounded_rect({x, ry + 3.0f, x + 30.0f * s, ry + 19.0f}, 3.0f, 3.0f, badge->first);
        draw2d::draw_text(target, fmt::format("{:.0f}s", static_cast<double>(car.p2p_count) / 10.0),
                          fmt_.small_centered, {x, ry, x + 30.0f * s, rb}, badge->second);
      }
      x += 32.0f * s;
    }
    {
      const std::string raw = draw2d::string_from_c_chars(car.driver_name);
      text = raw.empty() ? "#" + draw2d::string_from_c_chars(car.car_number)
                         : draw2d::format_driver_name(raw, static_cast<std::int32_t>(opt.name_format),
                                                      opt.remove_numbers);
      draw2d::draw_text(target, text, fmt_.name, {x, ry, std::max(0.43f * W, x), rb}, primary);
    }

    // Fixed-position columns.
    if (opt.show_status) {
      if (const auto glyph = lc::status_glyph_for(car)) {
        lc::draw_status_glyph(target, *glyph, 0.44f * W, ry + 3.5f * s, std::min(16.0f * s, 0.04f * W),
                              s);
      }
    }
    if (lc::radio_recent(st.radio, car.car_idx, snap.radio_transmit_car_idx, snap.session_time,
                         static_cast<double>(opt.radio_seconds))) {
      const float r = std::min(5.0f * s, 0.012f * W);
      target.fill_ellipse({0.465f * W, ry + 11.0f}, r, r, paint::COLOR_ACCENT);
    }
    if (opt.show_class) {
      const std::string lic = draw2d::string_from_c_chars(car.lic_string);
      const lc::LicenceColors colors = lc::licence_colors(lic);
      const float bx = 0.49f * W;
      if (colors.present) {
        const float bw = std::min(0.11f * W, 44.0f);
        target.fill_rounded_rect({bx, ry + 3.0f, bx + bw, ry + 19.0f}, 3.0f, 3.0f, colors.background);
        draw2d::draw_text(target, lic, fmt_.small_centered, {bx, ry, bx + bw, rb}, colors.text);
      } else {
        draw2d::draw_text(target, lic, fmt_.small, {bx, ry, 0.6f * W, rb}, secondary);
      }
    }
    if (opt.show_rating && car.irating > 0) {
      draw2d::draw_text(target, fmt::format("{:.1f}k", static_cast<double>(car.irating) / 1000.0),
                        fmt_.small_bold, {0.61f * W, ry, 0.72f * W, rb}, paint::COLOR_TEXT);
    }

    // Right-hand columns, from a running right edge.
    float right = 0.8f * W - 4.0f * s;
    if (opt.show_last) {
      const bool shown = lap_time_shown(car.last_lap_time);
      draw2d::draw_text(target, shown ? draw2d::format_lap_time(car.last_lap_time) : "--",
                        fmt_.small_bold, {right - 46.0f * s, ry, right, rb},
                        shown ? paint::COLOR_GREEN : secondary);
      right -= 50.0f * s;
    }
    if (opt.show_fastest) {
      Color c = secondary;
      if (lap_time_shown(car.best_lap_time)) {
        const auto it = class_best.find(lc::class_key(car.car_class_id));
        const bool purple =
            it != class_best.end() && std::fabs(car.best_lap_time - it->second) < 0.001f;
        c = purple ? paint::COLOR_PURPLE : paint::COLOR_TEXT;
        text = draw2d::format_lap_time(car.best_lap_time);
      } else {
        text = "--";
      }
      draw2d::draw_text(target, text, fmt_.small_bold, {right - 46.0f * s, ry, right, rb}, c);
      right -= 50.0f * s;
    }
    if (opt.show_irating_change) {
      const auto it = ir_changes.find(car.car_idx);
      if (it != ir_changes.end()) {
        const std::int32_t v = it->second;
        const Color c = v > 0 ? paint::COLOR_GREEN : v == 0 ? secondary : paint::COLOR_RED;
        draw2d::draw_text(target, v > 0 ? fmt::format("+{}", v) : fmt::format("{}", v),
                          fmt_.small_bold, {right - 28.0f * s, ry, right, rb}, c);
      }
    }
    const RectF gap_box{0.8f * W, ry, W - 16.0f, rb};
    if (is_player) {
      draw2d::draw_text(target, "\u2014", fmt_.gap, gap_box, primary);
    } else {
      // The reference lap is the one of the car behind of the two.
      const bool player_behind = key > 0.0f && key <= 0.5f;
      const omb::SnapshotCar& ref_car = player_behind ? *player : car;
      const float gap = battle::gap_via_reference_lap(st.ref_laps.store, ref_car, ref_car.lap < 4,
                                                      player_state, battle::car_gap_state(car), key);
      draw2d::draw_text(target, draw2d::format_signed_gap(gap, opt.precision), fmt_.gap, gap_box,
                        primary);
    }
  }

  lc::paint_race_estimate(target, snap, frame.options, s, W,
                          opt.show_footer ? H - lc::footer_room(s) : H);
  lc::paint_footer_bar(target, snap, frame.options, s, W, H);
}

}  // namespace qv::relative
