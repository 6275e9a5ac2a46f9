// The FasterCarsBehind overlay's painter: feeds the reference laps, lists the faster cars close
// behind the player by their estimated gap and draws a row for each.

#include "qv_overlays/src/painters/fastercars.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "fmt/format.h"
#include "qv_overlays/src/draw/formatters.h"
#include "qv_overlays/src/paint/battle_rows.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/paint/leaderboard_common.h"
#include "qv_overlays/src/painters/painters.h"

namespace qv::fastercars {

float class_pace(float t) { return std::isfinite(t) && t > 0.0f ? t : 90.0f; }

void faster_cars(const reflap::RefLapStore& store, std::span<const omb::SnapshotCar> cars,
                 const omb::SnapshotCar& player, std::int32_t pace_car_idx,
                 const FasterCarsRule& rule, std::vector<FasterCarEntry>& out) {
  out.clear();
  const float player_pace = class_pace(player.class_est_lap_time);
  const reflap::CarGapState p = battle::car_gap_state(player);
  for (const omb::SnapshotCar& c : cars) {
    if (&c == &player || c.car_idx < 0 || c.car_idx == pace_car_idx || c.track_surface < 0) continue;
    const float d = paint::lap_fraction_delta(c.lap_dist_pct, player.lap_dist_pct);
    // The reference lap is the one of the car behind of the two.
    const omb::SnapshotCar& owner = (d > 0.0f && d <= 0.5f) ? player : c;
    const float gap = battle::gap_via_reference_lap(store, owner, owner.lap < 4, p,
                                                    battle::car_gap_state(c), d);
    if (c.on_pit_road != 0) continue;
    if (!(gap < 0.0f && gap >= rule.threshold)) continue;
    if (rule.only_faster && !(class_pace(c.class_est_lap_time) < player_pace)) continue;
    out.push_back({c.car_idx, gap});
  }
  if (rule.closest_first) {
    paint::stable_insertion_sort(out.begin(), out.end(),
                                 [](const FasterCarEntry& a, const FasterCarEntry& b) { return a.gap > b.gap; });
  } else {
    paint::stable_sort_by_float_key(out.begin(), out.end(), [](const FasterCarEntry& e) { return e.gap; });
  }
}

namespace {

using draw2d::Color;
using draw2d::RectF;
using draw2d::TextLayoutMode;

constexpr float kRowHeight = 34.0f;
constexpr float kRowGap = 6.0f;
constexpr float kMargin = 16.0f;
constexpr float kCloseGap = -1.0f;  // a car nearer than this pulses
constexpr float kBadgeLeft = 12.0f;   // scaled, from the margin
constexpr float kBadgeWidth = 34.0f;  // scaled, grown when the licence needs more
constexpr float kBadgeGap = 8.0f;     // scaled, between the badge column and the names

struct Options {
  FasterCarsRule rule;
  std::int64_t rows;
  bool bottom, show_name, remove_numbers, show_distance, show_badge;

  explicit Options(const OverlayOptions& o) {
    rule.threshold = static_cast<float>(std::clamp(overlay_option_f64(o, "distanceThreshold", -1.5), -5.0, -0.5));
    rule.closest_first = overlay_option_bool(o, "closestFirst", true);
    rule.only_faster = overlay_option_bool(o, "onlyFasterClasses", true);
    rows = paint::option_int(o, "numDrivers", 3, 1, 5);
    bottom = overlay_option_str(o, "align", "") == "bottom";
    show_name = overlay_option_bool(o, "showName", true);
    remove_numbers = overlay_option_bool(o, "removeNumbersFromName", false);
    show_distance = overlay_option_bool(o, "showDistance", true);
    show_badge = overlay_option_bool(o, "showBadge", false);
  }
};

struct Formats {
  draw2d::TextFormatRef name, gap, badge;
  explicit Formats(float s)
      : name(draw2d::text_format("Inter", 13 * s, 600, TextLayoutMode::SingleLineEllipsis, false)),
        gap(draw2d::text_format("Inter", 13 * s, 700, TextLayoutMode::Aligned, true)),
        badge(draw2d::text_format("Inter", 11 * s, 700, TextLayoutMode::Centered, false)) {}
};

// The badge of a car's licence: its width (at least the kind's, more for a longer text) and
// colours; none without a licence class or with badges off.
struct Badge {
  std::string text;
  leaderboard_common::LicenceColors colors;
  float width = 0;
};

std::optional<Badge> licence_badge(const Options& opt, const Formats& fm, float s,
                                   const omb::SnapshotCar& car) {
  if (!opt.show_badge) return std::nullopt;
  Badge b{draw2d::string_from_c_chars(car.lic_string), {}, 0};
  b.colors = leaderboard_common::licence_colors(b.text);
  if (!b.colors.present) return std::nullopt;
  b.width = leaderboard_common::licence_badge_width(b.text, fm.badge, kBadgeWidth * s, s);
  return b;
}

// One row with its top at `y`; `pulse` is this frame's brightness of a close car. The name
// starts at `name_x`, the same for every row of the frame.
void draw_row(const paint::PaintFrame& f, const Options& opt, const Formats& fm,
              const omb::SnapshotCar& car, float gap, float y, float pulse, float name_x) {
  draw2d::Canvas& target = f.target;
  const float s = f.scale;
  const float h = kRowHeight * s;
  const bool close = gap > kCloseGap;
  target.fill_rounded_rect({kMargin, y, f.width - kMargin, y + h}, 6.0f, 6.0f,
                           close ? paint::with_alpha(paint::COLOR_ORANGE, 0.15f + 0.25f * pulse)
                                 : paint::with_alpha(paint::COLOR_BACKGROUND, 0.55f));
  const Color strip = car.car_class_color >= 0
                          ? draw2d::rgb_hex(static_cast<std::uint32_t>(car.car_class_color))
                          : paint::COLOR_ACCENT;
  target.fill_rounded_rect({kMargin, y + 4.0f, kMargin + 4.0f * s, y + h - 4.0f}, 2.0f, 2.0f, strip);

  if (const std::optional<Badge> badge = licence_badge(opt, fm, s, car)) {
    const float x = kMargin + kBadgeLeft * s;
    const float ym = y + h / 2.0f;
    const RectF box{x, ym - 9.0f * s, x + badge->width, ym + 9.0f * s};
    target.fill_rounded_rect(box, 3.0f, 3.0f, badge->colors.background);
    draw2d::draw_text(target, badge->text, fm.badge, box, badge->colors.text);
  }
  if (opt.show_name) {
    const std::string raw = draw2d::string_from_c_chars(car.driver_name);
    const std::string name = raw.empty() ? "#" + draw2d::string_from_c_chars(car.car_number)
                                         : draw2d::format_driver_name(raw, 0, opt.remove_numbers);
    const float right = f.width - kMargin - 8.0f * s - (opt.show_distance ? 56.0f * s : 0.0f);
    draw2d::draw_text(target, name, fm.name,
                      paint::centered_line({name_x, y, std::fmax(name_x, right), y + h}, fm.name, name),
                      paint::COLOR_TEXT);
  }
  if (opt.show_distance) {
    const std::string text = fmt::format("-{:.1f}s", std::fabs(gap));
    const RectF box{f.width - kMargin - 64.0f * s, y, f.width - kMargin - 8.0f * s, y + h};
    draw2d::draw_text(target, text, fm.gap, paint::centered_line(box, fm.gap, text),
                      close ? paint::with_alpha(paint::COLOR_ORANGE, pulse) : paint::COLOR_TEXT);
  }
}

// How many of `rows` rows fit whole between the content's top and bottom.
std::size_t rows_that_fit(const paint::PaintFrame& f, std::size_t rows) {
  const float h = kRowHeight * f.scale, g = kRowGap * f.scale;
  std::size_t n = 0;
  while (n < rows && f.content_top + static_cast<float>(n) * (h + g) + h <= f.content.bottom) ++n;
  return n;
}

// The per-frame list, kept to spare its allocation.
struct FasterCarsScratch {
  std::vector<FasterCarEntry> entries;
};

}  // namespace

}  // namespace qv::fastercars

namespace qv::paint {

int faster_cars_value_shown(const PaintFrame& f, PainterState& /*state*/) {
  const fastercars::Options opt(f.options);
  return static_cast<int>(fastercars::rows_that_fit(f, static_cast<std::size_t>(opt.rows)));
}

void paint_faster_cars_behind(const PaintFrame& f, PainterState& state) {
  using namespace fastercars;
  const omb::SnapshotCar* player = player_car(f.snapshot);
  if (!player) return;
  const Options opt(f.options);
  FasterCarsState& st = state.record<FasterCarsState>();
  reflap::update_from_snapshot(st.reflaps, f.snapshot);  // session check, then every car fed

  std::vector<FasterCarEntry>& entries = state.record<FasterCarsScratch>().entries;
  const std::span<const omb::SnapshotCar> cars = snapshot_cars(f.snapshot);
  faster_cars(st.reflaps.store, cars, *player, f.snapshot.pace_car_idx, opt.rule, entries);
  const std::size_t n = std::min(static_cast<std::size_t>(opt.rows), entries.size());
  if (n == 0) return;

  const Formats fm(f.scale);
  const float h = kRowHeight * f.scale, g = kRowGap * f.scale;
  const float stack = h * static_cast<float>(n) + g * static_cast<float>(n - 1);
  float y = opt.bottom ? std::fmax(f.content_top, f.height - kMargin - stack) : f.content_top;
  const float p = pulse(f.snapshot.session_time, 2.0, 0.45f);
  // The rows drawn: whole rows only, down to the content's bottom; none when not even the first
  // fits (a large font in a small window).
  const std::size_t room = rows_that_fit(f, n);
  std::vector<const omb::SnapshotCar*> shown;
  std::vector<float> gaps;
  for (std::size_t i = 0; i < n; ++i) {
    const auto it = std::find_if(cars.begin(), cars.end(), [&](const omb::SnapshotCar& c) {
      return c.car_idx == entries[i].car_idx;
    });
    if (it == cars.end()) continue;
    if (shown.size() >= room) break;
    shown.push_back(&*it);
    gaps.push_back(entries[i].gap);
  }
  // The names start in one column: after the widest badge of the rows drawn.
  float name_x = kMargin + kBadgeLeft * f.scale;
  for (const omb::SnapshotCar* car : shown) {
    if (const std::optional<Badge> badge = licence_badge(opt, fm, f.scale, *car)) {
      name_x = std::fmax(name_x, kMargin + kBadgeLeft * f.scale + badge->width + kBadgeGap * f.scale);
    }
  }
  for (std::size_t i = 0; i < shown.size(); ++i) {
    draw_row(f, opt, fm, *shown[i], gaps[i], y, p, name_x);
    y += h + g;
  }
}

}  // namespace qv::paint
