#include "qv_overlays/src/painters/dispatch.h"

#include <array>

#include "qv_overlays/src/crashlog.h"
#include "qv_overlays/src/paint/paint.h"
#include "qv_overlays/src/painters/painters.h"

namespace qv::paint {
namespace {

constexpr std::array<Painter, kOverlayKindCount> kPainters = {
    &paint_fuel,                    // Fuel
    &paint_relative,                // Relative
    &paint_standings,               // Standings
    &paint_delta_bar,               // DeltaBar
    &paint_input_telemetry,         // InputTelemetry
    &paint_session_timer,           // SessionTimer
    &paint_radar,                   // Radar
    &paint_weather,                 // Weather
    &paint_wind,                    // Wind
    &paint_tachometer,              // Tachometer
    &paint_flag,                    // Flag
    &paint_lap_timer,               // LapTimer
    &paint_info_bar,                // InfoBar
    &paint_sector_delta,            // SectorDelta
    &paint_flat_track_map,          // FlatTrackMap
    &paint_blind_spot,              // BlindSpot
    &paint_faster_cars_behind,      // FasterCarsBehind
    &paint_slow_car_ahead,          // SlowCarAhead
    &paint_rejoin,                  // Rejoin
    &paint_pitlane_helper,          // PitlaneHelper
    &paint_battle,                  // Battle
    &paint_telemetry_inspector,     // TelemetryInspector
    &paint_garage_cover,            // GarageCover
    &paint_track_map,               // TrackMap
    &paint_corner_name,             // CornerName
    &paint_twitch_chat,             // TwitchChat
    &paint_heart_rate,              // HeartRate
    &paint_corner_coach,            // CornerCoach
};

// The kinds whose main value can need the title strip's room, each with how much of it a frame
// shows; null for the kinds whose value never does.
constexpr std::array<ValueShown, kOverlayKindCount> kValueShown = [] {
  std::array<ValueShown, kOverlayKindCount> t{};
  auto set = [&t](OverlayKind kind, ValueShown shown) { t[static_cast<std::size_t>(kind)] = shown; };
  set(OverlayKind::Fuel, &fuel_value_shown);
  set(OverlayKind::Relative, &relative_value_shown);
  set(OverlayKind::Standings, &standings_value_shown);
  set(OverlayKind::DeltaBar, &delta_bar_value_shown);
  set(OverlayKind::InputTelemetry, &input_telemetry_value_shown);
  set(OverlayKind::SessionTimer, &session_timer_value_shown);
  set(OverlayKind::LapTimer, &lap_timer_value_shown);
  set(OverlayKind::SectorDelta, &sector_delta_value_shown);
  set(OverlayKind::FasterCarsBehind, &faster_cars_value_shown);
  set(OverlayKind::Battle, &battle_value_shown);
  set(OverlayKind::HeartRate, &heart_rate_value_shown);
  set(OverlayKind::Wind, &wind_value_shown);
  set(OverlayKind::SlowCarAhead, &slow_car_value_shown);
  set(OverlayKind::Rejoin, &rejoin_value_shown);
  set(OverlayKind::CornerCoach, &corner_coach_value_shown);
  return t;
}();

// What gives way first when the room runs short is the title strip: the frame goes without it
// when the kind's main value shows more so.
PaintFrame frame_for_value(const PaintFrame& titled, PainterState& state) {
  const ValueShown shown = kValueShown[static_cast<std::size_t>(titled.kind)];
  if (!titled.title || shown == nullptr) return titled;
  const PaintFrame bare = without_title(titled);
  return shown(bare, state) > shown(titled, state) ? bare : titled;
}

}  // namespace

Painter painter_for(OverlayKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kOverlayKindCount ? kPainters[i] : nullptr;
}

void paint_overlay(draw2d::Canvas& target, OverlayKind kind, const host::OverlaySlot& slot,
                   const omb::RuntimeSnapshot& snapshot, const OverlayOptions& options,
                   const trackmap_geo::TrackGeometry* geometry, const ChatState* chat,
                   const HeartRateState* heart_rate, const idealinputs::IdealInputs* ideal_inputs,
                   float width, float height, bool edit, PainterState& state) {
  const Painter painter = painter_for(kind);
  if (painter == nullptr) crashlog::fatal("overlay kind out of range");
  if (state.kind() != kind) crashlog::fatal("painter state of another overlay kind");

  if (kind == OverlayKind::GarageCover && !edit && snapshot.in_garage == 0) return;
  const PaintFrame frame = frame_for_value(make_paint_frame(
      target, kind, slot, snapshot, options, geometry, chat, heart_rate, ideal_inputs, width,
      height, edit), state);
  paint_card(frame);
  painter(frame, state);
}

}  // namespace qv::paint
