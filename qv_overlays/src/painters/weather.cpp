// The Weather overlay's painter: a row per weather value with its icon, in a vertical list with
// a wetness gauge, the track state pill and the pit line, or in one or two horizontal strips.
// Keeps nothing between frames.

#include "qv_overlays/src/painters/weather.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "fmt/format.h"
#include "platform/numeric.h"
#include "qv_overlays/src/draw/icons_overlays.h"
#include "qv_overlays/src/draw/formatters.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/painters.h"

namespace qv::weather {

namespace {

struct RowSpec {
  const char* key;
  bool def;
  const char* en;
  const char* es;
};

constexpr RowSpec kRows[kRowCount] = {
    {"showTrackTemp", true, "Track temp", "Temp. pista"},
    {"showAirTemp", true, "Air temp", "Temp. aire"},
    {"showWind", true, "Wind", "Viento"},
    {"showHumidity", true, "Humidity", "Humedad"},
    {"showPrecipitation", false, "Rain", "Lluvia"},
    {"showWetness", true, "Wetness", "Humedad pista"},
    {"showTrackState", true, "Track", "Pista"},
};

constexpr float kKmhPerMs = 3.6f;
constexpr float kKmPerMile = 1.609f;
constexpr float kDryUpTo = 0.3f;
constexpr float kWetFrom = 0.5f;

std::string temperature(float c, bool imperial) {
  if (!std::isfinite(c) || c == 0.0f) return {};
  return imperial ? fmt::format("{:.0f}°F", c * 9.0f / 5.0f + 32.0f) : fmt::format("{:.0f}°C", c);
}

std::string_view state_word(float w) {
  const bool es = overlay_language_spanish();
  if (w <= kDryUpTo) return es ? "Seco" : "Dry";
  if (w >= kWetFrom) return es ? "Mojado" : "Wet";
  return es ? "Húmeda" : "Damp";
}

}  // namespace

std::vector<WeatherRow> enabled_rows(const OverlayOptions& options) {
  std::vector<WeatherRow> rows;
  for (int i = 0; i < kRowCount; ++i) {
    if (overlay_option_bool(options, kRows[i].key, kRows[i].def)) rows.push_back(static_cast<WeatherRow>(i));
  }
  return rows;
}

std::optional<std::string> row_value_text(WeatherRow row, const omb::RuntimeSnapshot& s, bool imperial) {
  const float w = s.track_wetness;
  switch (row) {
    case kTrackTemp:
    case kAirTemp: {
      std::string t = temperature(row == kTrackTemp ? s.track_temp_c : s.air_temp_c, imperial);
      if (t.empty()) return std::nullopt;
      return t;
    }
    case kWind: {
      if (!std::isfinite(s.wind_vel_ms)) return std::nullopt;
      const float kmh = s.wind_vel_ms * kKmhPerMs;
      return imperial ? fmt::format("{:.0f} mph", kmh / kKmPerMile) : fmt::format("{:.0f} km/h", kmh);
    }
    case kHumidity:
    case kPrecipitation: {
      const float v = row == kHumidity ? s.humidity : s.precipitation;
      if (!std::isfinite(v)) return std::nullopt;
      return fmt::format("{:.0f}%", v * 100.0f);
    }
    case kWetness:
      // Not finite counts as missing: a NaN would otherwise pass the sign test and read 100%.
      if (!std::isfinite(w) || w < 0.0f) return std::nullopt;
      return fmt::format("{:.0f}%", std::min(w, 1.0f) * 100.0f);
    case kTrackState:
      if (!std::isfinite(w) || w < 0.0f) return std::nullopt;
      return std::string(state_word(w));
  }
  return std::nullopt;
}

draw2d::Color track_state_colour(float w) {
  const bool known = std::isfinite(w) && w >= 0.0f;
  if (known && w <= kDryUpTo) return paint::COLOR_GREEN;
  if (known && w >= kWetFrom) return paint::COLOR_ACCENT;
  return paint::COLOR_ORANGE;
}

int lit_segments(float w) {
  const float v = std::isfinite(w) ? std::clamp(w, 0.0f, 1.0f) : 0.0f;
  return platform::saturating_round<int>(v * 5.0f);
}

std::string_view row_label(WeatherRow row) {
  const RowSpec& r = kRows[row];
  return overlay_language_spanish() ? r.es : r.en;
}

}  // namespace qv::weather

namespace qv::paint {

namespace {

using draw2d::Color;
using draw2d::PointF;
using draw2d::RectF;
using draw2d::TextLayoutMode;
using weather::WeatherRow;

constexpr float kMargin = 16.0f;
constexpr float kRowHeight = 32.0f;      // scaled
constexpr float kIconSide = 20.0f;       // scaled
constexpr float kValueColumn = 76.0f;    // scaled: the room the track state keeps right of its label
constexpr float kGaugeHeight = 8.0f;     // scaled
constexpr float kGaugeGap = 4.0f;        // scaled
constexpr float kGaugeAdvance = 14.0f;   // scaled
constexpr float kGaugeOffAlpha = 0.18f;
constexpr float kPillWidth = 70.0f;      // scaled
constexpr float kPillShare = 0.56f;      // of the row height
constexpr float kPitLine = 16.0f;        // scaled
constexpr float kStripFont = 12.0f;      // scaled

struct Options {
  bool imperial;
  bool horizontal;
  bool full;
  std::vector<WeatherRow> rows;
  explicit Options(const OverlayOptions& o)
      : imperial(overlay_option_str(o, "units", "metric") == "imperial"),
        horizontal(overlay_option_str(o, "layoutMode", "vertical") == "horizontal"),
        full(overlay_option_str(o, "horizontalMode", "compact") == "full"),
        rows(weather::enabled_rows(o)) {}
};

struct ListFormats {
  draw2d::TextFormatRef label, value, word;
  explicit ListFormats(float s)
      : label(draw2d::text_format("Inter", 12.5f * s, 600, TextLayoutMode::SingleLineEllipsis, false)),
        value(draw2d::text_format("Inter", 14.0f * s, 700, TextLayoutMode::SingleLine, true)),
        word(draw2d::text_format_centered("Inter", 12.5f * s, 700)) {}
};

std::uint8_t icon_of(WeatherRow row) {
  switch (row) {
    case weather::kTrackTemp: return icons_overlays::kThermometer;
    case weather::kAirTemp: return icons_overlays::kSunCloud;
    case weather::kHumidity: return icons_overlays::kDrop;
    case weather::kPrecipitation: return icons_overlays::kRain;
    default: return icons_overlays::kWaves;
  }
}

// The wind arrow: a shaft and a two-line head pointing along `angle` (0 up, clockwise).
void draw_wind_arrow(draw2d::Canvas& t, float angle, RectF r, Color c) {
  float h = std::min(r.width(), r.height()) / 2.0f;
  if (std::isnan(h)) h = r.width() / 2.0f;
  const PointF ctr{(r.left + r.right) / 2.0f, (r.top + r.bottom) / 2.0f};
  const float sw = std::max(0.18f * h, 1.2f);
  const PointF d{std::sin(angle), -std::cos(angle)};
  const PointF p{std::cos(angle), std::sin(angle)};
  const auto at = [&](float along, float across) {
    return PointF{ctr.x + along * h * d.x + across * h * p.x, ctr.y + along * h * d.y + across * h * p.y};
  };
  const PointF tip = at(1.0f, 0.0f);
  t.draw_line(at(-0.7f, 0.0f), tip, c, sw);
  t.draw_line(tip, at(0.25f, 0.45f), c, sw);
  t.draw_line(tip, at(0.25f, -0.45f), c, sw);
}

void draw_row_icon(const PaintFrame& f, WeatherRow row, RectF r, Color c) {
  if (row == weather::kTrackState) return;
  if (row == weather::kWind) {
    draw_wind_arrow(f.target, f.snapshot.wind_dir_rad, r, c);
    return;
  }
  if (f.target.svg_available()) icons_overlays::draw_icon(f.target, icon_of(row), r, c);
}

// ---- Vertical list ----------------------------------------------------------------------------

void draw_gauge(const PaintFrame& f, float y, float wetness) {
  const float s = f.scale;
  const float sw = (f.width - 2 * kMargin - 4 * kGaugeGap * s) / 5.0f;
  const int lit = weather::lit_segments(wetness);
  const Color on = weather::track_state_colour(wetness);
  const Color off = with_alpha(COLOR_TEXT_DIM, kGaugeOffAlpha);
  for (int i = 0; i < 5; ++i) {
    const float x = kMargin + static_cast<float>(i) * (sw + kGaugeGap * s);
    f.target.fill_rounded_rect({x, y, x + sw, y + kGaugeHeight * s}, 2, 2, i < lit ? on : off);
  }
}

// The track state's label, left of the pill: whole, or cut with an ellipsis while its shortest
// form fits (the rule of draw_label_and_value), else left out.
void draw_state_label(const PaintFrame& f, const ListFormats& fm, RectF box) {
  const std::string_view label = weather::row_label(weather::kTrackState);
  const float room = box.width();
  const std::string shortest = std::string(draw2d::leading_chars(label, kLabelShortestChars)) + "\u2026";
  if (draw2d::text_width(fm.label, label) > room && draw2d::text_width(fm.label, shortest) > room) return;
  draw2d::draw_text(f.target, label, fm.label, box, COLOR_TEXT_DIM);
}

// The track state pill at the row's right and the pit line under the row; returns the new y.
float draw_state_and_pits(const PaintFrame& f, const ListFormats& fm, float y,
                          const std::string& word) {
  const float s = f.scale, H = kRowHeight * s, P = kPillShare * H, R = f.width - kMargin;
  const Color c = weather::track_state_colour(f.snapshot.track_wetness);
  const RectF pill{R - kPillWidth * s, y + (H - P) / 2, R, y + (H + P) / 2};
  f.target.stroke_rounded_rect(pill, P / 2, P / 2, c, 1.0f);
  draw2d::draw_text(f.target, word, fm.word, pill, c);
  const bool es = overlay_language_spanish();
  const bool open = f.snapshot.pits_open != 0;
  const std::string_view pits = open ? (es ? "Boxes abiertos" : "Pits open")
                                     : (es ? "Boxes cerrados" : "Pits closed");
  const float x0 = kMargin + kIconSide * s + 8;
  draw2d::draw_text(f.target, pits, fm.label, {x0, y + H, R, y + H + kPitLine * s}, COLOR_TEXT_DIM);
  return y + H + kPitLine * s;
}

// The height a row takes with what belongs to it: the wetness gauge, the track state's pit line.
float row_height(WeatherRow row, float s) {
  const float H = kRowHeight * s;
  if (row == weather::kWetness) return H + kGaugeAdvance * s;
  if (row == weather::kTrackState) return H + kPitLine * s;
  return H;
}

// The rows from the content's top down; the first that would end past the content's bottom is
// left out with every row after it (above scale 1 the rows grow while the window may not).
void paint_list(const PaintFrame& f, const Options& opt) {
  const ListFormats fm(f.scale);
  const float s = f.scale, H = kRowHeight * s, R = f.width - kMargin;
  const float x0 = kMargin + kIconSide * s + 8;
  const float bottom = f.height - kMargin;
  float y = f.content_top;
  for (WeatherRow row : opt.rows) {
    const auto value = weather::row_value_text(row, f.snapshot, opt.imperial);
    if (!value) continue;
    if (y + row_height(row, s) > bottom) break;
    draw_row_icon(f, row, {kMargin, y + 6 * s, kMargin + kIconSide * s, y + 26 * s}, COLOR_TEXT_DIM);
    if (row == weather::kTrackState) {
      draw_state_label(f, fm, {x0, y, R - kValueColumn * s, y + H});
      y = draw_state_and_pits(f, fm, y, *value);
      continue;
    }
    draw_label_and_value(f.target, {x0, y, R, y + H}, {weather::row_label(row), fm.label, COLOR_TEXT_DIM},
                         {*value, fm.value, COLOR_TEXT});
    y += H;
    if (row == weather::kWetness) {
      draw_gauge(f, y, f.snapshot.track_wetness);
      y += kGaugeAdvance * s;
    }
  }
}

// ---- Horizontal strips ------------------------------------------------------------------------

float code_points(std::string_view text) { return static_cast<float>(draw2d::char_count(text)); }

// One strip of rows, left to right, each an icon, an optional label and the value. A text
// takes the room its characters give (an estimate) or, when wider, the room it measures, so
// that the next text starts after it; a row that would end past the right margin is left out
// with every row after it.
void paint_rows(const PaintFrame& f, std::span<const WeatherRow> rows, bool imperial, bool labels,
                RectF strip) {
  const float s = f.scale;
  // One line each: the boxes come from estimated widths, and a short box must not break a word.
  const auto fl = draw2d::text_format("Inter", kStripFont * s, 600, TextLayoutMode::SingleLine, false);
  const auto fv = draw2d::text_format("Inter", kStripFont * s, 700, TextLayoutMode::SingleLine, false);
  const float icon = std::min(std::max(18.0f * s, 10.0f), std::max(strip.height() - 6, 10.0f));
  const float mid = (strip.top + strip.bottom) / 2;
  const float right = f.width - kMargin;
  float x = strip.left + kMargin;
  for (WeatherRow row : rows) {
    const auto value = weather::row_value_text(row, f.snapshot, imperial);
    if (!value) continue;
    if (x >= right) break;
    const std::string_view label = labels ? weather::row_label(row) : std::string_view();
    const float g =
        labels ? std::max(code_points(label) * kStripFont * s * 0.55f, draw2d::text_width(fl, label)) : 0.0f;
    const float lx = x + icon + 4;
    const float vx = labels ? lx + g + 6 : lx;
    const float value_width = draw2d::text_width(fv, *value);
    if (vx + value_width > right) break;
    const float v = std::max(code_points(*value) * kStripFont * s * 0.6f, value_width);
    draw_row_icon(f, row, {x, mid - icon / 2, x + icon, mid + icon / 2}, COLOR_TEXT_DIM);
    if (labels) draw2d::draw_text(f.target, label, fl, {lx, strip.top, lx + g + 4, strip.bottom}, COLOR_TEXT_DIM);
    const Color c = row == weather::kTrackState ? weather::track_state_colour(f.snapshot.track_wetness)
                                                : COLOR_TEXT;
    draw2d::draw_text(f.target, *value, fv, {vx, strip.top, vx + v + 4, strip.bottom}, c);
    x = vx + v + 14;
  }
}

void paint_strips(const PaintFrame& f, const Options& opt) {
  const float top = f.content_top;
  if (!opt.full) {
    paint_rows(f, opt.rows, opt.imperial, false, {0, top, f.width, top + std::max(f.height - top, 28.0f)});
    return;
  }
  const std::size_t n = opt.rows.size();
  const std::size_t first = n - n / 2;
  const float h2 = std::max((f.height - top) * 0.5f, 24.0f);
  const std::span<const WeatherRow> all(opt.rows);
  paint_rows(f, all.first(first), opt.imperial, true, {0, top, f.width, top + h2});
  paint_rows(f, all.subspan(first), opt.imperial, true, {0, top + h2, f.width, top + 2 * h2});
}

}  // namespace

void paint_weather(const PaintFrame& f, PainterState& /*state*/) {
  const Options opt(f.options);
  if (opt.rows.empty()) return;
  if (opt.horizontal) {
    paint_strips(f, opt);
  } else {
    paint_list(f, opt);
  }
}

}  // namespace qv::paint
