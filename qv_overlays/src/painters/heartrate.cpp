// The HeartRate overlay's painter: the heart icon beating at the reading's rate and the beats
// per minute in large figures, a dash with "no signal" for a stale reading, or a hint to set up
// the heart-rate source when there is no document. Keeps nothing between frames.

#include "qv_overlays/src/painters/heartrate.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "fmt/format.h"
#include "platform/numeric.h"
#include "qv_overlays/src/draw/icons_overlays.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/painters.h"

namespace qv::heartrate {

std::uint64_t now_unix_ms() { return paint::wall_clock_unix_ms(); }

bool is_live(const HeartRateState& hr, std::uint64_t now_ms) {
  if (!hr.connected || hr.bpm == 0) return false;
  const std::uint64_t age = now_ms > hr.updated_at_ms ? now_ms - hr.updated_at_ms : 0;
  return age <= kStaleAfterMs;
}

float beat_factor(std::uint16_t bpm, std::uint64_t now_ms) {
  if (bpm == 0) return 1.0f;
  const float period = std::max(60000.0f / static_cast<float>(bpm), 1.0f);
  const auto whole = std::max<std::uint64_t>(platform::saturating_cast<std::uint64_t>(period), 1);
  const float phase = static_cast<float>(now_ms % whole) / period;
  constexpr float kBeat = 0.28f;
  constexpr float kSwell = 0.16f;
  return phase < kBeat ? 1.0f + kSwell * (1.0f - phase / kBeat) : 1.0f;
}

}  // namespace qv::heartrate

namespace qv::paint {

namespace {

using draw2d::RectF;

constexpr float kMargin = 16.0f;
constexpr float kGap = 8.0f;           // between the heart and the figures
constexpr float kIconWidthShare = 0.42f;
constexpr float kIconMax = 76.0f;      // scaled
constexpr float kFigures = 46.0f;      // scaled, and by bpmFontSize percent
constexpr float kLabel = 11.0f;        // scaled
constexpr float kHint = 13.0f;         // scaled
constexpr float kLabelBand = 16.0f;    // scaled: the "no signal" band above the bottom

struct Options {
  float figures_percent;
  explicit Options(const OverlayOptions& o)
      : figures_percent(static_cast<float>(option_int(o, "bpmFontSize", 100, 50, 200))) {}
};

constexpr float kHeartLeast = 20.0f;     // scaled: the smallest heart drawn
constexpr float kFiguresLeast = 11.0f;   // scaled: the smallest figures (the label's size)
constexpr float kHintLeast = 0.5f;       // the hint is set no smaller than half its font

draw2d::TextFormatRef figures_format(float size) { return draw2d::text_format_centered("Barlow", size, 700); }
draw2d::TextFormatRef label_format(float s) { return draw2d::text_format_centered("Barlow", kLabel * s, 700); }
draw2d::TextFormatRef hint_format(float size) { return draw2d::text_format_centered("Barlow", size, 700); }

// The widest figures the layout makes room for: three digits.
constexpr std::string_view kWidestFigures = "000";

struct HeartLayout {
  float bottom = 0;
  float size = 0;     // 0: no heart
  RectF icon;         // the heart's square at rest
  RectF figures;      // the area the figures are centred in
  float figures_px = 0;  // the figures' font size; 0: no figures
};

// The layout with a heart `heart` pixels wide (0: none) and the figures at `figures_px`.
HeartLayout layout(const PaintFrame& f, float heart, float figures_px) {
  HeartLayout l;
  const float top = f.content_top;
  l.bottom = std::max(f.height - kMargin, top + 1.0f);  // NaN height stays NaN
  const float avail = std::max(l.bottom - top, 1.0f);
  l.size = heart;
  const float y0 = top + (avail - l.size) / 2.0f;
  l.icon = {kMargin, y0, kMargin + l.size, y0 + l.size};
  const float left = heart > 0 ? kMargin + l.size + kGap : kMargin;
  l.figures = {left, top, f.width - kMargin, l.bottom};
  l.figures_px = figures_px;
  return l;
}

// The heart's size at rest: the content's height, 0.42 of the width, at most 76 px (scaled).
float heart_size(const PaintFrame& f) {
  const float avail = std::max(std::max(f.height - kMargin, f.content_top + 1.0f) - f.content_top, 1.0f);
  return std::min(std::min(avail, kIconWidthShare * f.width), kIconMax * f.scale);
}

bool figures_fit(const PaintFrame& f, const HeartLayout& l) {
  return l.figures_px > 0 &&
         ink_within(figures_format(l.figures_px), kWidestFigures, l.figures, f.content_top, f.height);
}

// The figures are what the kind exists to show. The heart gives way to them: it grows smaller
// (down to 20 px, scaled) to leave three digits their room, then it is left out; then the
// figures are set smaller (down to the label's size) until they fit.
HeartLayout layout_for_figures(const PaintFrame& f, const Options& opt) {
  const float figures = kFigures * opt.figures_percent / 100.0f * f.scale;
  const HeartLayout with_heart = layout(f, heart_size(f), figures);
  if (figures_fit(f, with_heart)) return with_heart;
  const RectF ink =
      draw2d::text_ink(figures_format(figures), kWidestFigures, {0, 0, 10 * f.width, f.height});
  const float smaller = f.width - 2 * kMargin - kGap - (ink.right - ink.left) - 2;
  if (smaller >= kHeartLeast * f.scale) {
    const HeartLayout l = layout(f, std::min(with_heart.size, smaller), figures);
    if (figures_fit(f, l)) return l;
  }
  HeartLayout alone = layout(f, 0, figures);
  const float least = std::min(figures, kFiguresLeast * f.scale);
  alone.figures_px = largest_size_that_fits(figures, least, [&](float px) {
    return figures_fit(f, layout(f, 0, px));
  });
  return alone;
}

std::string_view hint_text() {
  return overlay_language_spanish() ? "Configura la API key y la sesión de HypeRate en ajustes"
                                    : "Set HypeRate API key + session in settings";
}

RectF hint_box(const PaintFrame& f) { return {kMargin, f.content_top, f.width - kMargin, f.height - kMargin}; }

// The hint's size: its font's, or smaller (down to half) until its lines fit between the
// content's top and the window's bottom; 0 when not even then.
float hint_size(const PaintFrame& f) {
  const float size = kHint * f.scale;
  return largest_size_that_fits(size, size * kHintLeast, [&](float px) {
    return ink_within(hint_format(px), hint_text(), hint_box(f), f.content_top, f.height);
  });
}

void draw_hint(const PaintFrame& f) {
  const float size = hint_size(f);
  if (size > 0) draw2d::draw_text(f.target, hint_text(), hint_format(size), hint_box(f), COLOR_TEXT_DIM);
}

void draw_heart(const PaintFrame& f, const HeartLayout& l, float k, draw2d::Color c) {
  if (!f.target.svg_available() || !(l.size > 0.0f)) return;
  const float cx = (l.icon.left + l.icon.right) / 2.0f;
  const float cy = (l.icon.top + l.icon.bottom) / 2.0f;
  const float half = k * l.size / 2.0f;
  icons_overlays::draw_icon(f.target, icons_overlays::kHeart, {cx - half, cy - half, cx + half, cy + half}, c);
}

// The figures (or the dash) when their ink fits the area; "no signal" under the dash only when
// its ink stays below the dash's and inside the window.
void draw_figures(const PaintFrame& f, const HeartLayout& l, const HeartRateState& hr, bool live) {
  const RectF& area = l.figures;
  const std::string figures = live ? fmt::format("{}", hr.bpm) : std::string("\u2014");
  bool shown = false;
  RectF ink{};
  if (l.figures_px > 0) {
    const draw2d::TextFormatRef format = figures_format(l.figures_px);
    ink = draw2d::text_ink(format, figures, area);
    shown = ink_within(format, figures, area, f.content_top, f.height);
    if (shown) draw2d::draw_text(f.target, figures, format, area, live ? COLOR_TEXT : COLOR_TEXT_DIM);
  }
  if (live) return;
  const std::string_view label = overlay_language_spanish() ? "sin señal" : "no signal";
  const RectF band{area.left, std::max(l.bottom - kLabelBand * f.scale, 0.0f), f.width - kMargin, l.bottom};
  const float above = shown ? ink.bottom + kGap : f.content_top;
  if (ink_within(label_format(f.scale), label, band, above, f.height)) {
    draw2d::draw_text(f.target, label, label_format(f.scale), band, COLOR_TEXT_DIM);
  }
}

}  // namespace

int heart_rate_value_shown(const PaintFrame& f, PainterState& /*state*/) {
  // How large the value is set: the figures, or the hint without a heart-rate source.
  const float px = f.heart_rate ? layout_for_figures(f, Options(f.options)).figures_px : hint_size(f);
  return platform::saturating_round<int>(px);
}

void paint_heart_rate(const PaintFrame& f, PainterState& /*state*/) {
  if (f.heart_rate == nullptr) {
    draw_hint(f);
    return;
  }
  const HeartRateState& hr = *f.heart_rate;
  const std::uint64_t now = heartrate::now_unix_ms();
  const bool live = heartrate::is_live(hr, now);
  const float k = live ? heartrate::beat_factor(hr.bpm, now) : 1.0f;
  const HeartLayout l = layout_for_figures(f, Options(f.options));
  draw_heart(f, l, k, live ? COLOR_RED : COLOR_TEXT_DIM);
  draw_figures(f, l, hr, live);
}

}  // namespace qv::paint
