// The BlindSpot overlay's painter: the cars within a few metres of the player, on the side the
// spotter names, as marks on an edge bar (cars ahead above the bar's middle, behind below) or
// as one box per side with the number of cars in it.

#include "qv_overlays/src/painters/blindspot.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/painters/painters.h"

namespace qv::blindspot {

Side side_of(std::int32_t car_left_right) {
  switch (car_left_right) {
    case 2:
    case 5: return kLeft;
    case 3:
    case 6: return kRight;
    default: return kBoth;
  }
}

void cars_in_range(const omb::RuntimeSnapshot& s, float ahead, float behind,
                   std::vector<BlindSpotCar>& out) {
  out.clear();
  if (!(s.track_length_m > 0.0f)) return;
  constexpr float kTiny = 1.1920929e-7f;
  const float a = std::fmax(ahead, kTiny);
  const float b = std::fmax(behind, kTiny);
  const Side side = side_of(s.car_left_right);
  for (const omb::SnapshotCar& c : paint::snapshot_cars(s)) {
    if (c.car_idx < 0 || c.car_idx == s.pace_car_idx || paint::is_player_car(c)) continue;
    if (c.on_pit_road != 0) continue;
    if (c.track_surface == -1 || c.track_surface == 1 || c.track_surface == 2) continue;
    const float m = paint::lap_fraction_delta(c.lap_dist_pct, s.player_lap_dist_pct) * s.track_length_m;
    if (std::isnan(m)) continue;  // no distance, no place on the bar
    if (m >= 0.0f) {
      if (m > a) continue;
      out.push_back({std::fmin(std::fmax(m / a, 0.0f), 1.0f), side});
    } else {
      if (-m > b) continue;
      out.push_back({std::fmax(m / b, -1.0f), side});
    }
  }
}

namespace {

using draw2d::Color;
using draw2d::RectF;

constexpr Color kDefaultIndicator = draw2d::rgb_hex(0xF59E0B);
constexpr Color kDefaultClose = draw2d::rgb_hex(0xEF4444);
constexpr float kBarBackgroundAlpha = 0.55f;
constexpr float kBorderAlpha = 0.25f;
constexpr float kMarkRadius = 2.0f;

struct Options {
  float dist_ahead, dist_behind;
  float bar_width, border, simple_size, vertical_pos;
  Color indicator, color1, color2;
  bool simple, show_count, threshold_colors;

  Options(const OverlayOptions& o, float s) {
    dist_ahead = static_cast<float>(std::clamp(overlay_option_f64(o, "distAhead", 4.5), 3.0, 6.0));
    dist_behind = static_cast<float>(std::clamp(overlay_option_f64(o, "distBehind", 4.5), 3.0, 6.0));
    bar_width = static_cast<float>(paint::option_int(o, "barWidth", 20, 5, 100)) * s;
    border = static_cast<float>(paint::option_int(o, "borderSize", 1, 0, 20)) * s;
    simple_size = static_cast<float>(paint::option_int(o, "simpleSize", 44, 20, 100)) * s;
    vertical_pos = static_cast<float>(paint::option_int(o, "simpleVerticalPos", 50, 0, 100)) / 100.0f;
    indicator = paint::option_color(o, "indicatorColor", kDefaultIndicator);
    color1 = paint::option_color(o, "thresholdColor1", kDefaultIndicator);
    color2 = paint::option_color(o, "thresholdColor2", kDefaultClose);
    simple = overlay_option_str(o, "displayMode", "") == "simple";
    show_count = overlay_option_bool(o, "simpleShowCount", true);
    threshold_colors = overlay_option_bool(o, "thresholdColors", false);
  }

  // A car's colour by its offset: with threshold colours the outer half of the range gets the
  // first, the inner half the second.
  Color colour_at(float offset) const {
    if (!threshold_colors) return indicator;
    return std::fabs(offset) > 0.5f ? color1 : color2;
  }
};

// One side in bar mode: the bar, then a mark per car at its offset.
void draw_bar_side(draw2d::Canvas& target, float x, float top, float width, float bottom,
                   const Options& opt, std::span<const BlindSpotCar> cars) {
  if (width <= 0.0f || cars.empty()) return;
  const RectF bar{x, top, x + width, bottom};
  target.fill_rounded_rect(bar, 0.0f, 0.0f, paint::with_alpha(paint::COLOR_BACKGROUND, kBarBackgroundAlpha));
  if (opt.border > 0.0f) {
    target.stroke_rounded_rect(bar, 0.0f, 0.0f, paint::with_alpha(paint::COLOR_TEXT, kBorderAlpha),
                               opt.border);
  }
  const float half = std::fmax((bottom - top) * 0.5f, 1.0f);
  const float centre = (top + bottom) * 0.5f;
  const float mh = std::fmax((bottom - top) * 0.22f, 4.0f);
  for (const BlindSpotCar& c : cars) {
    const float yc = centre - std::clamp(c.offset, -1.0f, 1.0f) * half;
    target.fill_rounded_rect({x, std::fmax(yc - mh / 2, top), x + width, std::fmin(yc + mh / 2, bottom)},
                             kMarkRadius, kMarkRadius, opt.colour_at(c.offset));
  }
}

// One side in simple mode: a box coloured by the closest car, with the count of two or more.
void draw_simple_side(draw2d::Canvas& target, float s, float x, float top, float bottom,
                      const Options& opt, std::span<const BlindSpotCar> cars) {
  const float size = opt.simple_size;
  if (size <= 0.0f || cars.empty()) return;
  const float y0 = std::fmax(top + std::fmax(bottom - top, 1.0f) * opt.vertical_pos - size / 2, top);
  const float y1 = std::fmin(y0 + size, bottom);
  const RectF box{x, y0, x + size, y1};
  float closest = std::fabs(cars.front().offset);
  for (const BlindSpotCar& c : cars) closest = std::fmin(closest, std::fabs(c.offset));
  const float radius = std::fmax(0.2f * size, 2.0f);
  target.fill_rounded_rect(box, radius, radius, opt.colour_at(closest));
  if (opt.show_count && cars.size() >= 2) {
    const auto format = draw2d::text_format("Barlow", std::fmax(0.4f * size, 10.0f * s), 700,
                                            draw2d::TextLayoutMode::Centered, false);
    draw2d::draw_text(target, std::to_string(cars.size()), format, box, paint::COLOR_TEXT);
  }
}

// The per-frame lists, kept to spare their allocations.
struct BlindSpotScratch {
  std::vector<BlindSpotCar> cars, left, right;
};

}  // namespace

}  // namespace qv::blindspot

namespace qv::paint {

void paint_blind_spot(const PaintFrame& f, PainterState& state) {
  using namespace blindspot;
  const Options opt(f.options, f.scale);
  BlindSpotScratch& sc = state.record<BlindSpotScratch>();
  cars_in_range(f.snapshot, opt.dist_ahead, opt.dist_behind, sc.cars);
  if (sc.cars.empty()) return;
  sc.left.clear();
  sc.right.clear();
  for (const BlindSpotCar& c : sc.cars) {
    if (c.side == kLeft || c.side == kBoth) sc.left.push_back(c);
    if (c.side == kRight || c.side == kBoth) sc.right.push_back(c);
  }
  const float top = f.content_top;
  const float bottom = std::fmax(f.height, f.content_top + 1.0f);  // the bars reach the bottom edge
  if (opt.simple) {
    draw_simple_side(f.target, f.scale, 0.0f, top, bottom, opt, sc.left);
    draw_simple_side(f.target, f.scale, f.width - opt.simple_size, top, bottom, opt, sc.right);
  } else {
    draw_bar_side(f.target, 0.0f, top, opt.bar_width, bottom, opt, sc.left);
    draw_bar_side(f.target, f.width - opt.bar_width, top, opt.bar_width, bottom, opt, sc.right);
  }
}

}  // namespace qv::paint
