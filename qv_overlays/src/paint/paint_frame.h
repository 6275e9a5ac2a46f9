#pragma once
// What a painter is handed for one frame of its overlay kind, and the per-kind tables of sizes
// and titles. Painters include this (through painters.h); paint.h draws the card under them and
// painters/dispatch.h is the paint operation that calls them.

#include <array>
#include <string_view>

#include "capture/engine/runtime_snapshot.h"
#include "qv_carinfo/src/idealinputs.h"
#include "qv_carinfo/src/trackmap_geo.h"
#include "qv_carinfo/src/twitch_chat.h"
#include "qv_overlays/src/draw/draw2d.h"
#include "qv_overlays/src/heart_rate.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/options.h"
#include "qv_overlays/src/overlay_kind.h"

namespace qv::paint {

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

// The text format the title strip sets the title in at `scale`: what a painter that places a
// text beside the title measures it with.
draw2d::TextFormatRef title_format(float scale);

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
  float content_top;      // 46 below a title strip (46 + 30 (scale - 1) above scale 1), else 16
  draw2d::RectF content;  // {16, content_top, width - 16, height - 16}
  // The title strip is drawn: the slot shows one, the title fits it on one line, and the kind's
  // main value does not need its room (painters/dispatch.h). Without it the content starts at 16.
  bool title;
  // The slot shows a title strip that fits, and it gave way to the main value (without_title).
  bool title_gave_way;
};

}  // namespace qv::paint
