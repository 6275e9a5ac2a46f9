#pragma once
// The painters of the 28 overlay kinds, one source file each in this folder. paint_overlay
// calls the kind's painter after the card and the title strip (left out when the kind's main
// value needs its room: see the end of this file). A painter draws through
// `frame.target`, lays out with `frame.scale` and `frame.content`, reads the language through
// overlay_language_spanish() when it picks a text, times everything against the snapshot's
// session_time (the wall clock, where a kind shows it, through platform/clock.h), and keeps
// whatever it remembers between frames in `state` (painter_state.h).
//
// Every painter reads alike: an Options record read once per frame with the option helpers
// (paint/helpers.h), the text formats it uses, pure rules a test can call without a canvas,
// and one draw_<block> function per visual block. Colours come from paint/palette.h; the
// player's car, gap texts and gaps between cars from the shared helpers, never a copy.

#include "qv_overlays/src/paint/paint_frame.h"
#include "qv_overlays/src/paint/painter_state.h"

namespace qv::paint {

void paint_fuel(const PaintFrame& frame, PainterState& state);
void paint_relative(const PaintFrame& frame, PainterState& state);
void paint_standings(const PaintFrame& frame, PainterState& state);
void paint_delta_bar(const PaintFrame& frame, PainterState& state);
void paint_input_telemetry(const PaintFrame& frame, PainterState& state);  // uses frame.ideal_inputs
void paint_session_timer(const PaintFrame& frame, PainterState& state);
void paint_radar(const PaintFrame& frame, PainterState& state);
void paint_weather(const PaintFrame& frame, PainterState& state);
void paint_wind(const PaintFrame& frame, PainterState& state);
void paint_tachometer(const PaintFrame& frame, PainterState& state);
void paint_flag(const PaintFrame& frame, PainterState& state);
void paint_lap_timer(const PaintFrame& frame, PainterState& state);
void paint_info_bar(const PaintFrame& frame, PainterState& state);
void paint_sector_delta(const PaintFrame& frame, PainterState& state);
void paint_flat_track_map(const PaintFrame& frame, PainterState& state);
void paint_blind_spot(const PaintFrame& frame, PainterState& state);
void paint_faster_cars_behind(const PaintFrame& frame, PainterState& state);
void paint_slow_car_ahead(const PaintFrame& frame, PainterState& state);
void paint_rejoin(const PaintFrame& frame, PainterState& state);
void paint_pitlane_helper(const PaintFrame& frame, PainterState& state);
void paint_battle(const PaintFrame& frame, PainterState& state);
void paint_telemetry_inspector(const PaintFrame& frame, PainterState& state);
void paint_garage_cover(const PaintFrame& frame, PainterState& state);
void paint_track_map(const PaintFrame& frame, PainterState& state);  // uses frame.geometry
void paint_corner_name(const PaintFrame& frame, PainterState& state);  // uses frame.geometry
void paint_twitch_chat(const PaintFrame& frame, PainterState& state);  // uses frame.chat
void paint_heart_rate(const PaintFrame& frame, PainterState& state);  // uses frame.heart_rate
// Uses frame.geometry and frame.ideal_inputs.
void paint_corner_coach(const PaintFrame& frame, PainterState& state);

// ---- The title strip's room -------------------------------------------------------------------
// When not everything fits, what a kind exists to show goes last: the title strip gives way
// first, then the kind's labels and secondary lines, and a value keeps the label that says what
// it is wherever both fit without the strip. For the kinds whose value can need the strip's
// room, how much of the value a frame shows, as a score where more is better: the rows, the
// lines, the sector times (a value weighing more than a label), the size a single value is set
// at, Fuel's sections (by their heights) and history entries, or whether a table's rows around
// the player show and which lines around them stay; from the layout alone (fonts, window,
// options, the sector count, whether a heart-rate source is set up, whether a table has rows and
// how many of them, up to three, its player's list holds), never from the race's data, so that
// the strip does not come and go while a race goes on.
// paint_overlay leaves the strip out when the value shows more without it. A kind may keep
// what its layout found in `state` (the painter's own records), to find it once for a window,
// scale and language rather than twice a frame.
using ValueShown = int (*)(const PaintFrame& frame, PainterState& state);

int fuel_value_shown(const PaintFrame& frame, PainterState& state);
int relative_value_shown(const PaintFrame& frame, PainterState& state);
int standings_value_shown(const PaintFrame& frame, PainterState& state);
int delta_bar_value_shown(const PaintFrame& frame, PainterState& state);
int input_telemetry_value_shown(const PaintFrame& frame, PainterState& state);
int session_timer_value_shown(const PaintFrame& frame, PainterState& state);
int lap_timer_value_shown(const PaintFrame& frame, PainterState& state);
int sector_delta_value_shown(const PaintFrame& frame, PainterState& state);
int faster_cars_value_shown(const PaintFrame& frame, PainterState& state);
int battle_value_shown(const PaintFrame& frame, PainterState& state);
int heart_rate_value_shown(const PaintFrame& frame, PainterState& state);
int wind_value_shown(const PaintFrame& frame, PainterState& state);
int slow_car_value_shown(const PaintFrame& frame, PainterState& state);
int rejoin_value_shown(const PaintFrame& frame, PainterState& state);
int corner_coach_value_shown(const PaintFrame& frame, PainterState& state);

}  // namespace qv::paint
