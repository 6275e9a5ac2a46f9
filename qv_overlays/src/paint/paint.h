#pragma once
// What every overlay window shares under its painter: the card (rounded background, border,
// title strip), and the size factor and content area every painter lays out with. The paint
// operation that calls the kind's painter after the card is painters/dispatch.h.

#include "qv_overlays/src/paint/paint_frame.h"

namespace qv::paint {

// The default card colour and alpha, the card's corner radius and the border's alpha.
inline constexpr float kCardOpacityDefault = 0.72f;
inline constexpr float kCardOpacityMin = 0.15f;
inline constexpr float kCardOpacityMax = 0.95f;
inline constexpr float kCardRadius = 18.0f;
inline constexpr float kBorderAlpha = 0.16f;

// The size factor: with font_auto the smaller of the window-to-base ratios (a NaN ratio is
// ignored), else the slot's font_scale; a factor that is still NaN counts as 1; then clamped
// to 0.5 .. 2.5.
float overlay_scale(OverlayKind kind, const host::OverlaySlot& slot, float width, float height);

// The frame of the given inputs with scale and content area worked out; draws nothing. For
// painter tests and tools that call a painter without the card.
PaintFrame make_paint_frame(draw2d::Canvas& target, OverlayKind kind, const host::OverlaySlot& slot,
                            const omb::RuntimeSnapshot& snapshot, const OverlayOptions& options,
                            const trackmap_geo::TrackGeometry* geometry, const ChatState* chat,
                            const HeartRateState* heart_rate,
                            const idealinputs::IdealInputs* ideal_inputs, float width,
                            float height, bool edit);

// The same frame without the title strip: the content starts at 16 (the strip's room given to
// the kind's main value). A frame that had the strip says it gave way (PaintFrame::title_gave_way).
PaintFrame without_title(const PaintFrame& frame);

// The card's colour from `bgColor` and alpha from `bgOpacity`.
draw2d::Color card_color(const OverlayOptions& options);

// Draws what every kind shares under its painter: the card (except Radar without a usable
// `bgOpacity`) and, when the frame has one (PaintFrame::title), the title strip.
void paint_card(const PaintFrame& frame);

}  // namespace qv::paint
