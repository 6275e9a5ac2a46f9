/*
 * Turns the state of a simulated race into runtime snapshots for tests. FillSnapshot rebuilds the
 * whole record from a RaceModel, partly from simulated values and partly from fixed factors and
 * constants. SnapshotScenario holds one model and one record: it steps the model, refills the
 * record and hands out a reference to it, so the next step overwrites what an earlier reference
 * shows. BusySnapshot runs such a scenario to a crowded moment and returns a copy, and
 * TrackGeometryJson writes the matching track outline as text.
 */
#include "tests/support/snapshot_scenario.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "capture/engine/fuel.h"

namespace qvtest {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Narrows the model's doubles to the record's floats, with the cast spelled out in one place.
float F(double v) { return static_cast<float>(v); }

}  // namespace

// A short race on one class of cars: 3600 m in 90 s is an average of 40 m/s, and 10 laps take
// about 15 minutes.
RaceConfig DefaultScenarioRace() {
  RaceConfig race;
  race.seed = 11;
  race.cars = 12;
  race.classes = 1;
  race.track_length_m = 3600.0;
  race.sectors = 3;
  race.lap_time_s = 90.0;
  race.race_laps = 10;
  race.player_pit_lap = 2;
  race.player_refuel_l = 25.0;
  race.ai_pit_share = 1.0;
  return race;
}

// Starts over from the empty record, so nothing lingers from the step before and a field set only
// under a condition, such as `delta`, falls back to its empty value. `cfg.fuel_per_lap_l` must be
// above zero, as the fuel figures divide by it.
void FillSnapshot(const RaceModel& model, omb::RuntimeSnapshot& s) {
  s = omb::MakeEmptyRuntimeSnapshot();
  const RaceConfig& cfg = model.config();
  const RaceCar& me = model.player_car();
  const PlayerState& p = model.player();
  const Weather& w = model.weather();
  const Track& track = model.track();
  // Gates the values that need a car on track. When it is false, speed, gear, pedals and lap
  // distance get fixed resting values instead of the model's.
  const bool driving = me.kind == CarKind::kRacer && me.in_world;
  const bool garage = me.kind == CarKind::kRacer && me.phase == CarPhase::kGarage;

  s.connected = 1;
  s.on_track_car = driving ? 1 : 0;
  s.on_pit_road = driving && me.on_pit_road ? 1 : 0;
  s.session_time = model.session_time();
  s.session_time_remain = model.time_remaining();
  const std::int32_t laps_left = model.laps_remaining();
  // A negative count from the model and a race without a lap limit both come out as 32767.
  s.session_laps_remain = laps_left < 0 ? 32767 : laps_left;
  s.session_laps_total = cfg.race_laps > 0 ? cfg.race_laps : 32767;
  s.player_car_idx = model.player_car_idx();
  s.player_lap = driving ? std::max(1, me.lap) : 1;
  s.player_position = me.position > 0 ? me.position : -1;
  s.player_lap_dist_pct = driving ? F(me.lap_pct) : 0.0f;

  // Fuel: the planned use per lap, a history of the laps run, the stop to the finish.
  const double per_lap = cfg.fuel_per_lap_l;
  s.fuel_level_liters = F(p.fuel_l);
  s.fuel_estimate_valid = me.laps_completed >= 2 ? 1 : 0;
  s.fuel_per_lap_liters = F(per_lap);
  s.fuel_laps_in_tank = F(p.fuel_l / per_lap);
  // Counts the rest of the current lap as well: with 3 laps left at 0.25 of a lap this gives 3.75,
  // and at 2.5 l a lap 9.375 l are needed. Without a lap count it is 0, so no fuel is needed.
  const double laps_to_go = laps_left >= 0 ? laps_left + 1.0 - me.lap_pct : 0.0;
  const double needed = laps_to_go * per_lap;
  s.fuel_to_add_liters = F(std::max(0.0, needed - p.fuel_l));
  // Capped to the array's length, which the loop below relies on.
  const int history = std::min<int>(me.laps_completed, static_cast<int>(omb::kSnapshotFuelHistory));
  s.fuel_history_count = history;
  // The factor runs from 0.97 to 1.01 and repeats every five laps, which makes the history uneven
  // but repeatable. At 2.5 l a lap it starts 2.425, 2.45, 2.475.
  for (int i = 0; i < history; ++i) s.fuel_history_liters[i] = F(per_lap * (0.97 + 0.01 * (i % 5)));

  // The car table: every slot of the roster, in car-index order.
  std::int32_t count = 0;
  for (const RaceCar& car : model.cars()) {
    if (count >= static_cast<std::int32_t>(omb::kSnapshotMaxCars)) break;
    // The roster is indexed by the car's index while the table row is the running count, so the
    // roster needs an entry for each car's index.
    const RosterEntry& d = model.roster()[static_cast<std::size_t>(car.car_idx)];
    omb::SnapshotCar& e = s.cars[count++];
    e = omb::MakeEmptySnapshotCar();
    e.car_idx = car.car_idx;
    e.position = car.position;
    e.class_position = car.class_position;
    e.car_class_id = d.car_class_id;
    // A car out of the world keeps its row, its positions and its lap times, but its lap, laps
    // completed and lap distance become -1.
    e.lap = car.in_world ? car.lap : -1;
    e.laps_completed = car.in_world ? car.laps_completed : -1;
    e.lap_dist_pct = car.in_world ? F(car.lap_pct) : -1.0f;
    e.last_lap_time = F(car.last_lap_s);
    e.best_lap_time = F(car.best_lap_s);
    e.est_time = F(car.est_time);
    e.f2_time = F(car.f2_time);
    e.on_pit_road = car.in_world && car.on_pit_road ? 1 : 0;
    e.is_player = car.car_idx == model.player_car_idx() ? 1 : 0;
    e.session_flags = static_cast<std::int32_t>(car.in_world ? model.session_flags() : 0u);
    e.track_surface = car.in_world ? car.surface : kSurfaceNotInWorld;
    e.tyre_compound = car.in_world ? 0 : -1;
    e.qualifying_class_position = car.kind == CarKind::kRacer ? car.start_position : -1;
    // Derived from the best lap, 0.4 s slower: 90.0 gives 90.4. Before a first completed lap the
    // empty car's value stays.
    if (car.laps_completed > 0) e.avg_lap_time = F(car.best_lap_s + 0.4);
    omb::SetSnapshotText(e.driver_name, d.user_name);
    omb::SetSnapshotText(e.car_number, d.car_number);
    omb::SetSnapshotText(e.lic_string, d.lic_string);
    omb::SetSnapshotText(e.country_code, d.country_code);
    omb::SetSnapshotText(e.car_path, d.car_path);
    omb::SetSnapshotText(e.car_class_name, d.car_class_short_name);
    e.irating = d.irating;
    e.car_class_color = d.car_class_color;
    if (d.class_est_lap_time > 0) e.class_est_lap_time = F(d.class_est_lap_time);
    // Taken from the player's own row, so it is set only if the player's car is among the rows
    // copied.
    if (e.is_player) s.player_class_position = car.class_position > 0 ? car.class_position : -1;
  }
  s.car_count = count;

  // Inputs (the clutch as pedal travel: released while driving).
  s.speed_kmh = driving ? F(me.speed_mps * 3.6) : 0.0f;
  s.rpm = driving ? F(me.rpm) : 0.0f;
  s.gear = driving ? me.gear : 0;
  s.throttle = driving ? F(me.throttle) : 0.0f;
  s.brake = driving ? F(me.brake) : 0.0f;
  s.clutch = driving && me.phase != CarPhase::kInStall ? 0.0f : 1.0f;
  s.steering_angle = driving ? F(me.steering) : 0.0f;
  s.best_lap_time = me.best_lap_s > 0 ? F(me.best_lap_s) : -1.0f;
  // Until the model has a valid delta, these fields keep their empty values. The prediction is the
  // best lap plus the delta: 90.0 with -0.2 gives 89.8.
  if (p.delta_ok) {
    s.delta = F(p.lap_delta_to_best);
    s.predicted_lap_time = F(me.best_lap_s + p.lap_delta_to_best);
    s.delta_to_optimal = F(p.lap_delta_to_best - 0.35);
  }
  // Must come after the pedals are set above, or they would overwrite the NaN. Speed, gear and
  // steering are left as they are.
  if (model.camera_car_idx() != model.player_car_idx()) {
    s.throttle = s.brake = s.clutch = kNaN;  // watching another car
  }

  s.session_state = model.session_state();
  s.track_temp_c = F(w.track_temp_c);
  s.air_temp_c = F(w.air_temp_c);
  s.humidity = F(w.humidity);
  s.precipitation = F(w.precipitation);
  s.replay_active = model.replay() ? 1 : 0;
  s.incidents = me.incidents;
  s.brake_bias = F(p.brake_bias);
  s.in_garage = garage ? 1 : 0;
  s.car_left_right = driving ? p.car_left_right : 0;
  s.track_length_m = F(track.length_m());
  s.session_type = omb::SessionTypeCode(cfg.session_type);
  s.pace_car_idx = model.pace_car_idx();
  // Limited to the places in the record; sectors beyond that are dropped.
  s.sector_count = static_cast<std::int32_t>(std::min(track.sector_starts().size(), omb::kSnapshotMaxSectors));
  for (std::int32_t i = 0; i < s.sector_count; ++i) s.sector_start_pcts[i] = track.sector_starts()[static_cast<std::size_t>(i)];
  s.wind_dir_rad = F(w.wind_dir_rad);
  s.wind_vel_ms = F(w.wind_vel_mps);
  // Maps the wetness steps 1 to 7 onto 0 to 1: step 1 gives 0, step 4 gives 0.5 and step 7 gives
  // 1.
  s.track_wetness = F((w.wetness - 1) / 6.0);
  s.oil_temp_c = F(p.oil_temp_c);
  s.water_temp_c = F(p.water_temp_c);
  s.engine_warnings = p.limiter ? static_cast<std::int32_t>(kWarningPitLimiter) : 0;
  s.sl_shift_rpm = 7900.0f;
  s.sl_blink_rpm = 8150.0f;
  s.fuel_level_pct = p.tank_l > 0 ? F(p.fuel_l / p.tank_l) : 0.0f;
  s.pit_stall_pct = F(me.stall_pct);
  // Wraps the angle into the range from -pi to pi, so a yaw of 4.0 becomes about -2.28.
  s.yaw = F(std::remainder(p.yaw, 2 * 3.141592653589793));
  s.in_pit_stall = me.phase == CarPhase::kInStall ? 1 : 0;
  s.pit_limiter_on = p.limiter ? 1 : 0;
  s.pitstop_active = p.pitstop_active ? 1 : 0;
  s.pits_open = model.caution() ? 0 : 1;
  // 60 km/h in metres per second, about 16.67.
  s.pit_speed_limit_ms = F(60.0 / 3.6);
  s.radio_transmit_car_idx = -1;

  // Fuel tail.
  s.fuel_max_per_lap_liters = F(per_lap * 1.04);
  // The larger of the starting fuel and the present fuel, since a stop can lift the level above
  // the start. It is not a maximum kept over time.
  s.fuel_max_level_liters = F(std::max(cfg.start_fuel_l, p.fuel_l));
  s.fuel_laps_remaining = F(laps_to_go);
  s.race_laps_valid = laps_left >= 0 ? 1 : 0;
  const double laps_in_tank = p.fuel_l / per_lap;
  // Less than one lap of fuel gives 2, less than three gives 1. At 2.5 l a lap, 5 l are two laps
  // and give 1.
  s.fuel_warning_level = laps_in_tank < 1.0 ? 2 : (laps_in_tank < 3.0 ? 1 : 0);
  s.fuel_avg_3_laps = F(per_lap * 0.99);
  s.fuel_avg_10_laps = F(per_lap);
  s.fuel_avg_green_laps = F(per_lap * 1.01);
  if (me.laps_completed > 0) s.fuel_last_lap_liters = F(per_lap * 0.98);
  s.fuel_needed = F(needed);
  // One lap more than `fuel_to_add_liters` before the cut at zero: with 9.375 l needed, 8 l on
  // board and 2.5 l a lap it is 3.875 instead of 1.375.
  s.pit_fuel_to_add_liters = F(std::max(0.0, needed - p.fuel_l + per_lap));
  s.fuel_at_finish_liters = F(p.fuel_l - needed);
  s.fuel_target_per_lap_liters = laps_to_go > 0 ? F(p.fuel_l / laps_to_go) : 0.0f;
  if (me.laps_completed > 0) s.fuel_smoothed_per_lap_liters = F(per_lap);
  const bool enough = p.fuel_l >= needed;
  // The shortfall in whole tanks, rounded up: 30 l short with a 25 l tank makes two stops.
  s.fuel_stops_needed = enough ? 0 : static_cast<std::int32_t>(std::ceil((needed - p.fuel_l) / p.tank_l));
  s.fuel_next_lap = me.lap + static_cast<std::int32_t>(laps_in_tank);
  // Opens three laps before the fuel runs out, but never before the current lap. On lap 6, fuel
  // for 4.8 laps gives 7 to 10, and fuel for 1.8 laps gives 6 to 7.
  s.pit_window_open_lap = std::max(me.lap, me.lap + static_cast<std::int32_t>(laps_in_tank) - 3);
  s.pit_window_close_lap = me.lap + static_cast<std::int32_t>(laps_in_tank);
  s.fuel_confidence = me.laps_completed >= 3 ? 2 : (me.laps_completed >= 1 ? 1 : 0);
  s.fuel_enough_to_finish = enough ? 1 : 0;

  s.global_session_flags = static_cast<std::int32_t>(model.session_flags());
  s.track_id = kScenarioTrackId;
  omb::SetSnapshotText(s.track_display_name, "Quorvalen Test Ring");
}

// Written as text to fix the number of decimals. An empty outline gives an empty "points" array.
std::string TrackGeometryJson(const Track& track, std::int32_t track_id, int points) {
  std::string out = "{\"points\": [";
  const std::vector<TrackPoint> outline = track.Outline(points);
  for (std::size_t i = 0; i < outline.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("[{:.2f}, {:.2f}]", outline[i].x, outline[i].y);
  }
  // The doubled brace at the end of the format is fmt's escape for the one that closes the object.
  out += fmt::format("], \"track_id\": {}, \"length_m\": {:.3f}}}", track_id, track.length_m());
  return out;
}

// Fills the record at once, so there is a snapshot of the start before any step is made.
SnapshotScenario::SnapshotScenario(const RaceConfig& race)
    : model_(race), snapshot_(std::make_unique<omb::RuntimeSnapshot>()) {
  FillSnapshot(model_, *snapshot_);
}

const omb::RuntimeSnapshot& SnapshotScenario::Next() {
  model_.Step();
  FillSnapshot(model_, *snapshot_);
  return *snapshot_;
}

// Splits the time into steps of at most 0.25 s and fills the record once at the end: 0.6 s runs as
// 0.25, 0.25 and 0.1. The small threshold keeps a rounding remainder from becoming a step of its
// own. Zero or negative time makes no step and only refills.
const omb::RuntimeSnapshot& SnapshotScenario::Advance(double seconds) {
  while (seconds > 1e-9) {
    const double dt = std::min(seconds, 0.25);
    model_.Step(dt);
    seconds -= dt;
  }
  FillSnapshot(model_, *snapshot_);
  return *snapshot_;
}

// A full field in two classes, taken 250 s into the race: at 110 s a lap that is about 2.3 laps,
// reached in 1000 steps of 0.25 s.
omb::RuntimeSnapshot BusySnapshot(std::uint64_t seed) {
  RaceConfig race;
  race.seed = seed;
  race.cars = 63;
  race.classes = 2;
  race.track_length_m = 5200.0;
  race.sectors = 4;
  race.lap_time_s = 110.0;
  race.pace_spread = 0.04;
  race.race_laps = 30;
  race.ai_pit_share = 0.9;
  race.player_grid_slot = 20;
  SnapshotScenario scenario(race);
  // Stops fall on laps 2 to 15, about four a lap; those of lap 2 are in the pit lane now.
  scenario.Advance(250.0);
  // Returned by value, because the scenario and its record end with this function.
  return scenario.Current();
}

}  // namespace qvtest
