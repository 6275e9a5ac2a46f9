#include "qv_overlays/src/paint/paint.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/paint/palette.h"

namespace qv::paint {
namespace {

constexpr float kMargin = 16.0f;
constexpr float kTitleBottom = 40.0f;
constexpr float kContentTopWithTitle = 46.0f;
constexpr float kTitleFontSize = 18.0f;
constexpr float kScaleMin = 0.5f;
constexpr float kScaleMax = 2.5f;

std::size_t index_of(OverlayKind kind) { return static_cast<std::size_t>(kind); }

// Radar draws its card only when the options hold a usable `bgOpacity`.
bool draws_card(OverlayKind kind, const OverlayOptions& options) {
  if (kind != OverlayKind::Radar) return true;
  const nlohmann::json* v = options.find("bgOpacity");
  return v && v->is_number() && v->get<double>() >= 0;
}

void draw_card(draw2d::Canvas& target, const OverlayOptions& options, float width, float height) {
  const draw2d::RectF card{0, 0, width, height};
  target.fill_rounded_rect(card, kCardRadius, kCardRadius, card_color(options));
  target.stroke_rounded_rect(card, kCardRadius, kCardRadius, with_alpha(COLOR_ACCENT, kBorderAlpha),
                             1.0f);
}

}  // namespace

std::string_view overlay_title(OverlayKind kind) {
  const std::size_t i = index_of(kind);
  if (i >= kOverlayKindCount) return {};
  return overlay_language_spanish() ? OVERLAY_TITLE_TEXT[i].spanish : OVERLAY_TITLE_TEXT[i].english;
}

draw2d::TextFormatRef title_format(float scale) {
  return draw2d::text_format("Barlow", kTitleFontSize * scale, 700, draw2d::TextLayoutMode::Aligned,
                             false);
}

namespace {

// Whether the strip holds the kind's title whole on its one line.
bool title_fits(OverlayKind kind, float scale, float width) {
  return draw2d::text_width(title_format(scale), overlay_title(kind)) <= width - 2 * kMargin;
}

}  // namespace

float overlay_scale(OverlayKind kind, const host::OverlaySlot& slot, float width, float height) {
  float s = slot.font_scale;
  const std::size_t i = index_of(kind);
  if (slot.font_auto && i < kOverlayKindCount) {
    const BaseSize base = OVERLAY_BASE_SIZE[i];
    // fmin ignores one NaN ratio; both NaN leaves NaN.
    s = std::fmin(width / base.width, height / base.height);
  }
  // A NaN factor (a font_scale pushed or stored as NaN, a NaN window size) would make every
  // font size NaN: it counts as 1.
  if (std::isnan(s)) s = 1.0f;
  return std::clamp(s, kScaleMin, kScaleMax);
}

PaintFrame make_paint_frame(draw2d::Canvas& target, OverlayKind kind, const host::OverlaySlot& slot,
                            const omb::RuntimeSnapshot& snapshot, const OverlayOptions& options,
                            const trackmap_geo::TrackGeometry* geometry, const ChatState* chat,
                            const HeartRateState* heart_rate,
                            const idealinputs::IdealInputs* ideal_inputs, float width,
                            float height, bool edit) {
  const float scale = overlay_scale(kind, slot, width, height);
  // The title strip grows with its font above scale 1, so the content starts below it. A title
  // that the strip cannot hold whole on its one line (a large font in a narrow window) is left
  // out, and its strip's room goes to the content.
  const bool title = slot.show_header && title_fits(kind, scale, width);
  const float content_top =
      title ? kMargin + (kContentTopWithTitle - kMargin) * std::max(1.0f, scale) : kMargin;
  return PaintFrame{target,
                    kind,
                    slot,
                    snapshot,
                    options,
                    geometry,
                    chat,
                    heart_rate,
                    ideal_inputs,
                    width,
                    height,
                    edit,
                    scale,
                    content_top,
                    draw2d::RectF{kMargin, content_top, width - kMargin, height - kMargin},
                    title,
                    false};
}

PaintFrame without_title(const PaintFrame& f) {
  PaintFrame out = f;
  out.title_gave_way = f.title;
  out.title = false;
  out.content_top = kMargin;
  out.content.top = kMargin;
  return out;
}

draw2d::Color card_color(const OverlayOptions& options) {
  draw2d::Color c = COLOR_BACKGROUND;
  if (const nlohmann::json* v = options.find("bgColor"); v && v->is_string()) {
    c = parse_bg_color(v->get_ref<const std::string&>(), COLOR_BACKGROUND);
  }
  const auto opacity =
      static_cast<float>(overlay_option_f64(options, "bgOpacity", kCardOpacityDefault));
  c.a = std::clamp(opacity, kCardOpacityMin, kCardOpacityMax);
  return c;
}

void paint_card(const PaintFrame& frame) {
  if (draws_card(frame.kind, frame.options)) {
    draw_card(frame.target, frame.options, frame.width, frame.height);
  }
  if (!frame.title) return;
  const draw2d::RectF strip{kMargin, kMargin, frame.width - kMargin,
                            kMargin + (kTitleBottom - kMargin) * std::max(1.0f, frame.scale)};
  draw2d::draw_text(frame.target, overlay_title(frame.kind), title_format(frame.scale), strip,
                    COLOR_ACCENT);
}

}  // namespace qv::paint
