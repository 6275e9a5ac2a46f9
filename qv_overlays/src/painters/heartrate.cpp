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

struct Formats {
  draw2d::TextFormatRef figures, label, hint;
  Formats(float s, const Options& opt)
      : figures(draw2d::text_format_centered("Barlow", kFigures * opt.figures_percent / 100.0f * s, 700)),
        label(draw2d::text_format_centered("Barlow", kLabel * s, 700)),
        hint(draw2d::text_format_centered("Barlow", kHint * s, 700)) {}
};

// The widest figures the layout makes room for: three digits.
constexpr std::string_view kWidestFigures = "000";

struct HeartLayout {
  float bottom = 0;
  float size = 0;   // 0: no heart
  RectF icon;       // the heart's square at rest
  RectF figures;    // the area the figures are centred in
};

HeartLayout layout(const PaintFrame& f, bool heart) {
  HeartLayout l;
  const float top = f.content_top;
  l.bottom = std::max(f.height - kMargin, top + 1.0f);  // NaN height stays NaN
  const float avail = std::max(l.bottom - top, 1.0f);
  l.size = heart ? std::min(std::min(avail, kIconWidthShare * f.width), kIconMax * f.scale) : 0.0f;
  const float y0 = top + (avail - l.size) / 2.0f;
  l.icon = {kMargin, y0, kMargin + l.size, y0 + l.size};
  const float left = heart ? kMargin + l.size + kGap : kMargin;
  l.figures = {left, top, f.width - kMargin, l.bottom};
  return l;
}

bool figures_fit(const PaintFrame& f, const Formats& fm, const HeartLayout& l) {
  return ink_within(fm.figures, kWidestFigures, l.figures, f.content_top, f.height);
}

// The heart gives way to the figures: it is left out when three digits fit only without it.
HeartLayout layout_for_figures(const PaintFrame& f, const Formats& fm) {
  const HeartLayout with_heart = layout(f, true);
  if (figures_fit(f, fm, with_heart)) return with_heart;
  const HeartLayout alone = layout(f, false);
  return figures_fit(f, fm, alone) ? alone : with_heart;
}

// The hint, when its lines fit between the content's top and the window's bottom.
void draw_hint(const PaintFrame& f, const Formats& fm) {
  const bool es = overlay_language_spanish();
  const std::string_view hint = es ? "Configura la API key y la sesión de HypeRate en ajustes"
                                   : "Set HypeRate API key + session in settings";
  const RectF box{kMargin, f.content_top, f.width - kMargin, f.height - kMargin};
  if (!ink_within(fm.hint, hint, box, f.content_top, f.height)) return;
  draw2d::draw_text(f.target, hint, fm.hint, box, COLOR_TEXT_DIM);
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
void draw_figures(const PaintFrame& f, const HeartLayout& l, const Formats& fm,
                  const HeartRateState& hr, bool live) {
  const RectF& area = l.figures;
  const float left = area.left;
  const std::string figures = live ? fmt::format("{}", hr.bpm) : std::string("\u2014");
  const RectF ink = draw2d::text_ink(fm.figures, figures, area);
  const bool shown = ink_within(fm.figures, figures, area, f.content_top, f.height);
  if (shown) draw2d::draw_text(f.target, figures, fm.figures, area, live ? COLOR_TEXT : COLOR_TEXT_DIM);
  if (live) return;
  const std::string_view label = overlay_language_spanish() ? "sin señal" : "no signal";
  const RectF band{left, std::max(l.bottom - kLabelBand * f.scale, 0.0f), f.width - kMargin, l.bottom};
  const float above = shown ? ink.bottom + kGap : f.content_top;
  if (ink_within(fm.label, label, band, above, f.height)) {
    draw2d::draw_text(f.target, label, fm.label, band, COLOR_TEXT_DIM);
  }
}

}  // namespace

int heart_rate_value_shown(const PaintFrame& f) {
  const Formats fm(f.scale, Options(f.options));
  return figures_fit(f, fm, layout_for_figures(f, fm)) ? 1 : 0;
}

void paint_heart_rate(const PaintFrame& f, PainterState& /*state*/) {
  const Options opt(f.options);
  const Formats fm(f.scale, opt);
  if (f.heart_rate == nullptr) {
    draw_hint(f, fm);
    return;
  }
  const HeartRateState& hr = *f.heart_rate;
  const std::uint64_t now = heartrate::now_unix_ms();
  const bool live = heartrate::is_live(hr, now);
  const float k = live ? heartrate::beat_factor(hr.bpm, now) : 1.0f;
  const HeartLayout l = layout_for_figures(f, fm);
  draw_heart(f, l, k, live ? COLOR_RED : COLOR_TEXT_DIM);
  draw_figures(f, l, fm, hr, live);
}

}  // namespace qv::paint
