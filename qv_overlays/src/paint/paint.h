#pragma once
// One frame of one overlay window: the card every kind shares (rounded background, border,
// title strip), the size factor and content area every painter lays out with, and the hand-off
// to the kind's painter.
//
// The overlay thread of a kind clears its target to transparent, calls paint_overlay once, then
// presents. Everything here runs on that thread; what a painter keeps between frames lives in
// the kind's PainterState, which the thread owns and hands in with every frame.

#include <array>
#include <cstdint>
#include <string_view>

#include "capture/engine/runtime_snapshot.h"
#include "qv_carinfo/src/idealinputs.h"
#include "qv_carinfo/src/trackmap_geo.h"
#include "qv_carinfo/src/twitch_chat.h"
#include "qv_overlays/src/heart_rate.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/options.h"
#include "qv_overlays/src/overlay_kind.h"
#include "qv_overlays/src/paint/draw2d.h"
#include "qv_overlays/src/paint/painter_state.h"

namespace qv::paint {

// ---- Palette --------------------------------------------------------------------------------

inline constexpr draw2d::Color COLOR_TEXT{236 / 255.0f, 236 / 255.0f, 241 / 255.0f, 1.0f};
inline constexpr draw2d::Color COLOR_TEXT_DIM{160 / 255.0f, 160 / 255.0f, 168 / 255.0f, 1.0f};
inline constexpr draw2d::Color COLOR_ACCENT{91 / 255.0f, 156 / 255.0f, 230 / 255.0f, 1.0f};
inline constexpr draw2d::Color COLOR_GOOD{0.13f, 0.77f, 0.55f, 1.0f};
inline constexpr draw2d::Color COLOR_WARN{0.95f, 0.79f, 0.3f, 1.0f};
inline constexpr draw2d::Color COLOR_BAD{1.0f, 0.36f, 0.42f, 1.0f};
inline constexpr draw2d::Color COLOR_BACKGROUND{13 / 255.0f, 15 / 255.0f, 18 / 255.0f, 1.0f};

// Good, warning, bad.
inline constexpr std::array<draw2d::Color, 3> STATUS_COLORS = {COLOR_GOOD, COLOR_WARN, COLOR_BAD};

// The default card colour and alpha, the card's corner radius and the border's alpha.
inline constexpr float kCardOpacityDefault = 0.72f;
inline constexpr float kCardOpacityMin = 0.15f;
inline constexpr float kCardOpacityMax = 0.95f;
inline constexpr float kCardRadius = 18.0f;
inline constexpr float kBorderAlpha = 0.16f;

// ---- Per-kind tables ------------------------------------------------------------------------

struct BaseSize {
  float width;
  float height;
};

// The size each kind is designed at (its default window size); automatic scaling compares the
// window with it.
inline constexpr std::array<BaseSize, kOverlayKindCount> OVERLAY_BASE_SIZE = {{
    {320, 560},  // Fuel
    {500, 300},  // Relative
    {535, 500},  // Standings
    {360, 120},  // DeltaBar
    {280, 170},  // InputTelemetry
    {260, 130},  // SessionTimer
    {200, 300},  // Radar
    {240, 420},  // Weather
    {180, 200},  // Wind
    {500, 64},   // Tachometer
    {200, 240},  // Flag
    {260, 260},  // LapTimer
    {800, 56},   // InfoBar
    {320, 64},   // SectorDelta
    {800, 150},  // FlatTrackMap
    {800, 420},  // BlindSpot
    {410, 140},  // FasterCarsBehind
    {450, 50},   // SlowCarAhead
    {300, 140},  // Rejoin
    {170, 220},  // PitlaneHelper
    {460, 110},  // Battle
    {260, 220},  // TelemetryInspector
    {600, 540},  // GarageCover
    {420, 360},  // TrackMap
    {360, 90},   // CornerName
    {400, 500},  // TwitchChat
    {230, 130},  // HeartRate
    {340, 180},  // CornerCoach
}};

struct TitleText {
  std::string_view english;
  std::string_view spanish;
};

// The title strip's text of each kind.
inline constexpr std::array<TitleText, kOverlayKindCount> OVERLAY_TITLE_TEXT = {{
    {"FUEL", "COMBUSTIBLE"},
    {"RELATIVE", "RELATIVOS"},
    {"STANDINGS", "TIEMPOS"},
    {"DELTA", "DELTA"},
    {"INPUTS", "ENTRADAS"},
    {"SESSION", "SESIÓN"},
    {"RADAR", "RADAR"},
    {"WEATHER", "CLIMA"},
    {"WIND", "VIENTO"},
    {"TACHO", "TACÓMETRO"},
    {"FLAG", "BANDERA"},
    {"LAP TIMER", "CRONO DE VUELTA"},
    {"INFO BAR", "BARRA INFO"},
    {"SECTORS", "SECTORES"},
    {"FLAT MAP", "MAPA LINEAL"},
    {"BLIND SPOT", "ÁNGULO MUERTO"},
    {"FASTER BEHIND", "MÁS RÁPIDO DETRÁS"},
    {"SLOW CAR", "COCHE LENTO"},
    {"REJOIN", "REINCORPORACIÓN"},
    {"PIT HELPER", "AYUDA PIT"},
    {"BATTLE", "DUELO"},
    {"INSPECTOR", "INSPECTOR"},
    {"COVER", "COBERTURA"},
    {"TRACK MAP", "MAPA DE CIRCUITO"},
    {"CORNER", "CURVA"},
    {"TWITCH CHAT", "CHAT DE TWITCH"},
    {"HEART RATE", "PULSO"},
    {"COACH", "COACH"},
}};

// The title of `kind` in the overlay language now in force (empty for a kind out of range).
std::string_view overlay_title(OverlayKind kind);

// ---- The frame ------------------------------------------------------------------------------

// The inputs of one frame as the painters see them. Everything is borrowed from the overlay
// thread for the length of the paint call; a painter keeps none of it (copy what you need into
// your PainterState record). The documents may be null.
struct PaintFrame {
  draw2d::Canvas& target;  // svg_available() tells whether icons and SVG documents can be drawn
  OverlayKind kind;
  const host::OverlaySlot& slot;
  const omb::RuntimeSnapshot& snapshot;
  const OverlayOptions& options;
  const trackmap_geo::TrackGeometry* geometry;
  const ChatState* chat;
  const HeartRateState* heart_rate;
  const idealinputs::IdealInputs* ideal_inputs;
  float width;   // the window's client size in pixels
  float height;
  bool edit;     // the window takes the mouse (layout unlocked or the overlay movable)
  float scale;   // 0.5 .. 2.5; multiplies font sizes and the sizes a painter names as scaled
  float content_top;      // 46 below a title strip, else 16 (never scaled)
  draw2d::RectF content;  // {16, content_top, width - 16, height - 16}
};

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
