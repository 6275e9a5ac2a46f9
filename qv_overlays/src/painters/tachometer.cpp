// The Tachometer overlay's painter: a strip of 20 shift lights that fills with engine speed,
// the gear beside it, the rpm under it, and oil and water temperature tiles that turn red on an
// engine warning or when too hot. At the blink rpm the strip glows, pulses or gets a border in
// the shift colour, as the style option says.

#include "qv_overlays/src/painters/tachometer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string>

#include "fmt/format.h"
#include "platform/numeric.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/painters/painters.h"

namespace qv::tacho {

ShiftLights shift_lights(float rpm, float first_rpm, float shift_rpm, float blink_rpm) {
  if (!std::isfinite(rpm) || !std::isfinite(first_rpm) || !std::isfinite(shift_rpm) ||
      !(shift_rpm > 0.0f) || !std::isfinite(blink_rpm) || shift_rpm >= blink_rpm) {
    return {};
  }
  ShiftLights out;
  out.state = rpm >= blink_rpm ? 3 : rpm >= shift_rpm ? 2 : rpm >= 0.94f * shift_rpm ? 1 : 0;
  if (rpm < first_rpm) return out;
  const float f =
      std::clamp((rpm - first_rpm) / std::max(blink_rpm - first_rpm, 1.1920929e-7f), 0.0f, 1.0f);
  out.lit = std::min(kLightCount, platform::saturating_round<int>(19.0f * f) + 1);
  return out;
}

namespace {

using draw2d::Color;
using draw2d::RectF;
using draw2d::TextLayoutMode;

constexpr Color kShiftColorDefault{0.0f, 1.0f, 0.0f, 1.0f};
constexpr Color kUnlit = paint::with_alpha(paint::COLOR_TEXT_DIM, 0.15f);
constexpr float kHotC = 110.0f;
constexpr std::int32_t kWaterWarningBit = 0x01;
constexpr std::int32_t kOilWarningBit = 0x40;
constexpr float kTextGap = 6.0f;  // scaled: between a tile's label and its value

enum class ShiftStyle { Glow, Pulse, Border, Plain };

struct Options {
  bool show_rpm_text;
  ShiftStyle style;
  Color shift_color;
  bool show_oil, show_water;
  bool tiles_bottom;
  bool swap_sides;

  explicit Options(const OverlayOptions& o)
      : show_rpm_text(overlay_option_bool(o, "showRpmText", false)),
        style(style_of(overlay_option_str(o, "shiftStyle", "glow"))),
        shift_color(paint::option_color(o, "shiftColor", kShiftColorDefault)),
        show_oil(overlay_option_bool(o, "showOilTemp", true)),
        show_water(overlay_option_bool(o, "showWaterTemp", true)),
        tiles_bottom(overlay_option_str(o, "tempPosition", "top") == "bottom"),
        swap_sides(overlay_option_bool(o, "swapTempSides", false)) {}

  static ShiftStyle style_of(std::string_view v) {
    if (v == "glow") return ShiftStyle::Glow;
    if (v == "pulse") return ShiftStyle::Pulse;
    if (v == "border") return ShiftStyle::Border;
    return ShiftStyle::Plain;
  }
};

struct TempTile {
  float celsius;
  std::string_view label;
  bool warning;
};

// The oil tile then the water tile, each when switched on and known (0 is unknown).
int temp_tiles(const Options& opt, const omb::RuntimeSnapshot& s, std::array<TempTile, 2>& out) {
  const bool es = overlay_language_spanish();
  int n = 0;
  if (opt.show_oil && std::isfinite(s.oil_temp_c) && s.oil_temp_c != 0.0f) {
    out[n++] = {s.oil_temp_c, es ? "ACEITE" : "OIL",
                (s.engine_warnings & kOilWarningBit) != 0 || s.oil_temp_c > kHotC};
  }
  if (opt.show_water && std::isfinite(s.water_temp_c) && s.water_temp_c != 0.0f) {
    out[n++] = {s.water_temp_c, es ? "AGUA" : "WATER",
                (s.engine_warnings & kWaterWarningBit) != 0 || s.water_temp_c > kHotC};
  }
  if (n == 2 && opt.swap_sides) std::swap(out[0], out[1]);
  return n;
}

// The vertical bands: the tiles' row and the lights' strip.
struct Bands {
  float tile_y = 0, tile_h = 0;
  float tile_room = 0;  // the height a tile's text may take: to the lights, or the window's bottom
  float light_top = 0, light_h = 0;
};

// Above scale 1 the tiles' band may grow with their text (to 20 px times the scale).
Bands bands(const Options& opt, float height, float top, float scale) {
  const float avail = std::max(height - top, 16.0f);
  Bands b;
  float gap = 0;
  if (opt.show_oil || opt.show_water) {
    b.tile_h = std::clamp(0.32f * avail, 12.0f, 20.0f * std::max(1.0f, scale));
    gap = 3;
  }
  b.light_h = std::max(avail - b.tile_h - gap, 16.0f);
  if (opt.tiles_bottom) {
    b.light_top = top;
    b.tile_y = top + b.light_h + gap;
    b.tile_room = b.tile_h;
  } else {
    b.tile_y = top;
    b.light_top = top + b.tile_h + gap;
    b.tile_room = b.tile_h + gap;
  }
  return b;
}

// The tiles, when their texts' lines fit the tiles' room; in each the value at the right and
// the label at the left when it ends before the value (a tile whose value does not fit is left
// out).
void draw_tiles(draw2d::Canvas& target, std::span<const TempTile> tiles, const Bands& b, float W,
                float s) {
  if (tiles.empty()) return;
  const auto label_fmt = draw2d::text_format(
      "Inter", std::min(std::max(0.42f * b.tile_h, 8.0f), 11.0f) * s, 600,
      TextLayoutMode::SingleLine, false);
  const auto value_fmt = draw2d::text_format(
      "Inter", std::min(std::max(0.58f * b.tile_h, 9.0f), 13.0f) * s, 700,
      TextLayoutMode::SingleLine, true);
  const float slot = (W - 16) / static_cast<float>(tiles.size());
  const float tw = slot - 4;
  for (std::size_t k = 0; k < tiles.size(); ++k) {
    const float x = 8 + static_cast<float>(k) * (slot + 4);
    const RectF tile{x, b.tile_y, x + tw, b.tile_y + b.tile_h};
    const std::string value = fmt::format("{:.0f}°C", tiles[k].celsius);
    const draw2d::TextExtent v = draw2d::text_extent(value_fmt, value);
    if (v.height > b.tile_room || v.width > tw) continue;
    const draw2d::TextExtent l = draw2d::text_extent(label_fmt, tiles[k].label);
    if (l.height <= b.tile_room && l.width <= std::min(tw / 2, tw - v.width - kTextGap * s)) {
      draw2d::draw_text(target, tiles[k].label, label_fmt, {tile.left, tile.top, x + tw / 2, tile.bottom},
                        paint::COLOR_TEXT_DIM);
    }
    draw2d::draw_text(target, value, value_fmt, tile, tiles[k].warning ? paint::COLOR_RED : paint::COLOR_TEXT);
  }
}

// The colour of lit light i: by the rpm at its centre, or, in the pulse style past the blink
// rpm, the shift colour pulsing six times a second.
Color light_color(int i, float first_rpm, const omb::RuntimeSnapshot& s, const Options& opt,
                  int state) {
  if (opt.style == ShiftStyle::Pulse && state == 3) {
    return paint::with_alpha(opt.shift_color, paint::pulse(s.session_time, 6.0, 0.25f));
  }
  const float v = first_rpm + (s.sl_blink_rpm - first_rpm) * (static_cast<float>(i) + 0.5f) /
                                  static_cast<float>(kLightCount);
  if (v >= s.sl_shift_rpm) return paint::COLOR_RED;
  if (v >= 0.94f * s.sl_shift_rpm) return paint::COLOR_ORANGE;
  return paint::COLOR_GREEN;
}

// Where the strip starts lighting: 0.8 × the shift rpm, or none without one.
float first_light_rpm(float shift_rpm) {
  return std::isfinite(shift_rpm) && shift_rpm > 0 ? 0.8f * shift_rpm
                                                   : std::numeric_limits<float>::quiet_NaN();
}

void draw_strip(draw2d::Canvas& target, const omb::RuntimeSnapshot& s, const Options& opt,
                const Bands& b, const ShiftLights& sl, float first_rpm, float LW, float sc) {
  const RectF halo{5, b.light_top - 3, 8 + LW + 3, b.light_top + b.light_h + 3};
  if (opt.style == ShiftStyle::Glow && sl.state == 3) {
    target.fill_rounded_rect(halo, 4, 4, paint::with_alpha(opt.shift_color, 0.35f));
  }
  const float gap = 2 * sc;
  const float cw = std::max((LW - 19 * gap) / kLightCount, 1.0f);
  for (int i = 0; i < kLightCount; ++i) {
    const float x = 8 + static_cast<float>(i) * (cw + gap);
    const Color c = i < sl.lit ? light_color(i, first_rpm, s, opt, sl.state) : kUnlit;
    target.fill_rounded_rect({x, b.light_top, x + cw, b.light_top + b.light_h}, 2, 2, c);
  }
  if (opt.style == ShiftStyle::Border && sl.state == 3) {
    target.stroke_rounded_rect(halo, 3, 3, opt.shift_color, 2 * sc);
  }
}

std::string gear_text(std::int32_t gear) {
  if (gear < 0) return "R";
  if (gear == 0) return "N";
  return std::to_string(gear);
}

}  // namespace
}  // namespace qv::tacho

namespace qv::paint {

void paint_tachometer(const PaintFrame& f, PainterState& /*state*/) {
  using namespace tacho;
  const omb::RuntimeSnapshot& s = f.snapshot;
  if (!std::isfinite(s.rpm)) return;
  const Options opt(f.options);
  const float sc = f.scale, W = f.width;
  const Bands b = bands(opt, f.height, f.content_top, sc);

  std::array<TempTile, 2> tiles{};
  const int n = temp_tiles(opt, s, tiles);
  draw_tiles(f.target, std::span<const TempTile>(tiles.data(), static_cast<std::size_t>(n)), b, W,
             sc);

  const float gw = std::clamp(1.15f * b.light_h, 28.0f, 60.0f);
  const float LW = std::max(W - gw - 22, 10.0f);
  const float first_rpm = first_light_rpm(s.sl_shift_rpm);
  const ShiftLights sl = shift_lights(s.rpm, first_rpm, s.sl_shift_rpm, s.sl_blink_rpm);
  draw_strip(f.target, s, opt, b, sl, first_rpm, LW, sc);

  // The gear centred beside the lights; a line taller than the band that would reach past the
  // window's bottom is set on the bottom instead.
  const auto gear_fmt = draw2d::text_format_centered(
      "Barlow", std::clamp(0.85f * b.light_h * sc, 16.0f, 40.0f), 700);
  const std::string gear = gear_text(s.gear);
  const float gear_h = draw2d::text_extent(gear_fmt, gear).height;
  const float rise = std::max(b.light_top + (b.light_h + gear_h) / 2 - f.height, 0.0f);
  draw2d::draw_text(f.target, gear, gear_fmt,
                    {W - 8 - gw, b.light_top - rise, W - 8, b.light_top + b.light_h - rise},
                    sl.state == 3 ? opt.shift_color : COLOR_TEXT);

  if (opt.show_rpm_text && f.height >= b.light_top + b.light_h + 13) {
    const auto rpm_fmt = draw2d::text_format(
        "Inter", std::min(std::max(0.5f * b.light_h, 9.0f), 13.0f) * sc, 600,
        TextLayoutMode::SingleLine, false);
    const float y = b.light_top + b.light_h;
    const std::string rpm = fmt::format("{:.0f}", s.rpm);
    if (y + 1 + draw2d::text_extent(rpm_fmt, rpm).height <= f.height) {
      draw2d::draw_text(f.target, rpm, rpm_fmt, {8, y + 1, 8 + 80 * sc, y + 13}, COLOR_TEXT_DIM);
    }
  }
}

}  // namespace qv::paint
