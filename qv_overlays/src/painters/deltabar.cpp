// The DeltaBar overlay's painter: the live lap delta as a large signed number and, under it, a
// bar that grows right of the centre while the lap is losing time and left while gaining.

#include "qv_overlays/src/painters/deltabar.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "fmt/format.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/painters.h"

namespace qv::deltabar {

std::string delta_text(float delta) {
  return delta > 0.0f ? fmt::format("+{:.2f}", delta) : fmt::format("{:.2f}", delta);
}

draw2d::Color delta_color(float delta) {
  return delta > 0.0f ? paint::COLOR_BAD : paint::COLOR_GOOD;
}

float fill_end_x(float delta, double max_range, float width) {
  const double range = max_range >= 0.1 ? max_range : 0.1;  // a NaN range too
  const double f = std::clamp(static_cast<double>(delta) / range, -1.0, 1.0);
  const double cx = width * 0.5;
  return static_cast<float>(cx + (static_cast<double>(width) - 32.0) * 0.5 * f);
}

namespace {

using draw2d::RectF;

constexpr double kDefaultMaxRange = 2.0;
constexpr float kNumberHeight = 34.0f;
constexpr float kBarTop = 40.0f;      // below content_top
constexpr float kBarBottom = 50.0f;
constexpr float kBarRadius = 5.0f;
constexpr draw2d::Color kTrackColor{1.0f, 1.0f, 1.0f, 0.1f};

struct Options {
  bool optimal;      // delta to the optimal lap instead of the best lap
  bool number_only;  // no bar
  double max_range;  // seconds that fill half the bar

  explicit Options(const OverlayOptions& o)
      : optimal(overlay_option_str(o, "reference", "") == "optimal"),
        number_only(overlay_option_str(o, "mode", "") == "number"),
        max_range(overlay_option_f64(o, "maxRange", kDefaultMaxRange)) {}
};

struct Formats {
  draw2d::TextFormatRef number;
  explicit Formats(float s)
      : number(draw2d::text_format("Barlow", 26 * s, 700, draw2d::TextLayoutMode::Aligned,
                                   false)) {}
};

// `ls` stretches the heights with the fonts above scale 1, so a large number never runs into
// the bar.
void draw_bar(draw2d::Canvas& target, float delta, double max_range, float w, float y, float ls,
              draw2d::Color color) {
  const float top = y + kBarTop * ls;
  const float bottom = y + kBarBottom * ls;
  const float r = kBarRadius * ls;
  target.fill_rounded_rect(RectF{16, top, w - 16, bottom}, r, r, kTrackColor);
  const float cx = w * 0.5f;
  const float e = fill_end_x(delta, max_range, w);
  target.fill_rounded_rect(RectF{std::min(cx, e), top, std::max(cx, e), bottom}, r, r, color);
}

// What of the delta fits from the content's top: the number's line when it ends inside the
// window (1), and the bar under it when the bar does too (2).
int delta_parts_fit(const paint::PaintFrame& f, const Formats& fm, std::string_view text) {
  const float y = f.content_top;
  const float ls = std::max(1.0f, f.scale);  // heights grow with the fonts, never shrink
  if (y + draw2d::text_extent(fm.number, text).height > f.height) return 0;
  return y + kBarBottom * ls > f.height ? 1 : 2;
}

}  // namespace
}  // namespace qv::deltabar

namespace qv::paint {

int delta_bar_value_shown(const PaintFrame& f, PainterState& /*state*/) {
  using namespace deltabar;
  const Options opt(f.options);
  const int parts = delta_parts_fit(f, Formats(f.scale), delta_text(0.0f));
  return opt.number_only ? std::min(parts, 1) : parts;
}

void paint_delta_bar(const PaintFrame& f, PainterState& /*state*/) {
  using namespace deltabar;
  const Options opt(f.options);
  const Formats fmt_(f.scale);
  const float w = f.width;
  const float y = f.content_top;
  const float ls = std::max(1.0f, f.scale);  // heights grow with the fonts, never shrink
  const float d = opt.optimal ? f.snapshot.delta_to_optimal : f.snapshot.delta;
  const draw2d::RectF number_box{16, y, w - 16, y + kNumberHeight * ls};
  const bool known = std::isfinite(d);
  const std::string text = known ? delta_text(d) : "N/A";

  // The font grows with the scale and the window need not: the number is drawn only when its
  // line ends inside the window, and the bar under it only when the bar does.
  const int parts = delta_parts_fit(f, fmt_, text);
  if (parts == 0) return;
  if (!known) {
    draw2d::draw_text(f.target, text, fmt_.number, number_box, COLOR_TEXT_DIM);
    return;
  }
  const draw2d::Color color = delta_color(d);
  draw2d::draw_text(f.target, text, fmt_.number, number_box, color);
  if (opt.number_only || parts < 2) return;
  draw_bar(f.target, d, opt.max_range, w, y, ls, color);
}

}  // namespace qv::paint
