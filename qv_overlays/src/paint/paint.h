#pragma once
// One frame of one overlay window: the card every kind shares (rounded background, border,
// title strip), the size factor and content area every painter lays out with, and the hand-off
// to the kind's painter.
//
// The overlay thread of a kind clears its target to transparent, calls paint_overlay once, then
// presents. Everything here runs on that thread; what a painter keeps between frames lives in
// the kind's PainterState, which the thread owns and hands in with every frame.

#include "qv_overlays/src/paint/paint_frame.h"
#include "qv_overlays/src/paint/painter_state.h"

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

// The card's colour from `bgColor` and alpha from `bgOpacity`.
draw2d::Color card_color(const OverlayOptions& options);

// Paints one frame of `kind`: the card (except Radar without a usable `bgOpacity`, and
// GarageCover, which stays transparent outside the garage unless `edit`), the title strip when
// the slot shows one, then the kind's painter with `state`. `state` must be the kind's own
// bundle (a bundle of another kind is an internal fatal error).
void paint_overlay(draw2d::Canvas& target, OverlayKind kind, const host::OverlaySlot& slot,
                   const omb::RuntimeSnapshot& snapshot, const OverlayOptions& options,
                   const trackmap_geo::TrackGeometry* geometry, const ChatState* chat,
                   const HeartRateState* heart_rate, const idealinputs::IdealInputs* ideal_inputs,
                   float width, float height, bool edit, PainterState& state);

// ---- Dispatch -------------------------------------------------------------------------------

using Painter = void (*)(const PaintFrame& frame, PainterState& state);

// The painter paint_overlay calls for `kind` (null for a kind out of range).
Painter painter_for(OverlayKind kind);

}  // namespace qv::paint
