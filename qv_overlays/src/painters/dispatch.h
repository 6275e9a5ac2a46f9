#pragma once
// The paint operation: one frame of one overlay window, from the card and the title strip
// (paint/paint.h) to the kind's painter (painters.h), picked from the table of the 28 painters.
//
// The overlay thread of a kind clears its target to transparent, calls paint_overlay once, then
// presents. Everything here runs on that thread; what a painter keeps between frames lives in
// the kind's PainterState, which the thread owns and hands in with every frame.

#include "qv_overlays/src/paint/paint_frame.h"
#include "qv_overlays/src/paint/painter_state.h"

namespace qv::paint {

// Paints one frame of `kind`: the card (except Radar without a usable `bgOpacity`, and
// GarageCover, which stays transparent outside the garage unless `edit`), the title strip when
// the slot shows one, then the kind's painter with `state`. `state` must be the kind's own
// bundle (a bundle of another kind is an internal fatal error).
void paint_overlay(draw2d::Canvas& target, OverlayKind kind, const host::OverlaySlot& slot,
                   const omb::RuntimeSnapshot& snapshot, const OverlayOptions& options,
                   const trackmap_geo::TrackGeometry* geometry, const ChatState* chat,
                   const HeartRateState* heart_rate, const idealinputs::IdealInputs* ideal_inputs,
                   float width, float height, bool edit, PainterState& state);

using Painter = void (*)(const PaintFrame& frame, PainterState& state);

// The painter paint_overlay calls for `kind` (null for a kind out of range).
Painter painter_for(OverlayKind kind);

}  // namespace qv::paint
