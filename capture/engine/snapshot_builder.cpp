/*
 * Flattens one simulator frame, a fuel estimate and the per-car lap rings into a fixed-layout
 * record. The filling function zeroes the record, writes the scalar fields in blocks and, part of
 * the way through, hands the car table to a helper that joins live car data with driver entries,
 * qualifying results and ring averages by car index. That helper reads the player index already
 * stored in the record and writes the player's class position back, so the order of these steps
 * matters. Doubles pass through a range-checked narrowing, and missing inputs become NaN, -1 or 0
 * depending on the field.
 */
#include "capture/engine/snapshot_builder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "capture/sim/race_positions.h"
#include "platform/numeric.h"

namespace omb {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::int32_t kDirectSlots = static_cast<std::int32_t>(kSnapshotMaxCars);

// Car index -> the last item of `items` with that index. The simulator's car indices are
// 0..63 and sit in a table; any other index is found by a backwards scan. Nothing allocates.
template <class Item>
class LastByCarIndex {
 public:
  // Keeps a reference to the vector and pointers into it, so the vector must outlive this object
  // and must not change meanwhile. On duplicate indices the later item overwrites the earlier one,
  // which agrees with the backwards scan in Find.
  explicit LastByCarIndex(const std::vector<Item>& items) : items_(items) {
    slots_.fill(nullptr);
    for (const Item& item : items) {
      if (item.car_idx >= 0 && item.car_idx < kDirectSlots) slots_[item.car_idx] = &item;
    }
  }

  const Item* Find(std::int32_t car_idx) const {
    // An index in the table range is answered from the table alone, null included. Only an index
    // such as -1 or one past the table pays for the scan.
    if (car_idx >= 0 && car_idx < kDirectSlots) return slots_[car_idx];
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
      if (it->car_idx == car_idx) return &*it;
    }
    return nullptr;
  }

 private:
  const std::vector<Item>& items_;
  std::array<const Item*, kDirectSlots> slots_;
};

float OrZero(const std::optional<double>& v) { return v ? NarrowToFloat(*v) : 0.0f; }

std::int32_t Truncate(double v) { return platform::saturating_cast<std::int32_t>(v); }

// Needs s.player_car_idx already set and s.player_class_position preset to its fallback, because
// the latter is written only when the player's car is found among the kept cars.
void FillCars(const SimFrame& frame, const LapTimeRings& rings, RuntimeSnapshot& s) {
  const SessionContext& ctx = frame.context;
  const LastByCarIndex<DriverEntry> drivers(ctx.drivers);
  const LastByCarIndex<QualifyResult> qualifying(ctx.qualify_results);

  // The cap applies to the entries examined, not to those kept: an entry beyond it is not looked
  // at even if earlier ones were skipped.
  const std::size_t n = std::min(frame.cars.size(), kSnapshotMaxCars);
  std::size_t filled = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const CarEntry& e = frame.cars[i];
    const DriverEntry* d = drivers.Find(e.car_idx);
    // A car is dropped only when it has no driver entry and its surface is negative. A listed
    // driver whose car has a negative surface still gets a row.
    if (d == nullptr && e.track_surface < 0) continue;

    // Rows are packed, so a row number is not a car index: if cars 0, 1 and 2 arrive and 1 is
    // dropped, car 2 lands in row 1. Readers must match on car_idx and stop at car_count.
    SnapshotCar& c = s.cars[filled++];
    // Sets the defaults that remain when the lookups below find no qualifying result, ring or
    // driver entry.
    c = MakeEmptySnapshotCar();
    c.car_idx = e.car_idx;
    c.position = e.position;
    c.class_position = e.class_position;
    c.car_class_id = e.car_class_id;
    c.lap = e.lap;
    c.laps_completed = e.lap_completed;
    c.session_flags = std::bit_cast<std::int32_t>(e.session_flags);
    c.track_surface = e.track_surface;
    c.tyre_compound = e.tyre_compound;
    c.p2p_count = e.p2p_count;
    c.lap_dist_pct = NarrowToFloat(e.lap_dist_pct);
    c.last_lap_time = NarrowToFloat(e.last_lap_time);
    c.best_lap_time = NarrowToFloat(e.best_lap_time);
    c.est_time = NarrowToFloat(e.est_time);
    c.f2_time = NarrowToFloat(e.f2_time);
    c.on_pit_road = e.on_pit_road ? 1 : 0;
    c.p2p_active = e.p2p_status ? 1 : 0;
    c.is_player = e.car_idx == s.player_car_idx ? 1 : 0;

    if (const QualifyResult* q = qualifying.Find(e.car_idx)) {
      c.qualifying_class_position = q->class_position;
    }
    // A ring that exists but holds no times yet yields NaN through Mean.
    if (auto it = rings.find(e.car_idx); it != rings.end()) {
      c.avg_lap_time = NarrowToFloat(it->second.Mean());
    }

    if (d != nullptr) {
      SetSnapshotText(c.driver_name, DriverDisplayName(*d));
      SetSnapshotText(c.car_number, d->car_number);
      SetSnapshotText(c.lic_string, d->lic_string);
      SetSnapshotText(c.country_code, d->country_code);
      SetSnapshotText(c.car_path, d->car_path);
      SetSnapshotText(c.car_class_name, d->car_class_name);
      if (d->irating) c.irating = *d->irating;
      c.car_class_color = d->car_class_color;
      if (d->car_class_est_lap_time) c.class_est_lap_time = NarrowToFloat(*d->car_class_est_lap_time);
      // A NaN live time fails both tests and stays NaN.
      if (c.best_lap_time <= 0 && d->fastest_time > 0) c.best_lap_time = NarrowToFloat(d->fastest_time);
      if (c.last_lap_time <= 0 && d->last_time > 0) c.last_lap_time = NarrowToFloat(d->last_time);
    }
    if (c.is_player) s.player_class_position = e.class_position;
  }
  s.car_count = static_cast<std::int32_t>(filled);
}

}  // namespace

void LapTimeRing::Add(double lap_time) {
  times[static_cast<std::size_t>(write_count % kSlots)] = lap_time;
  // Going back to kSlots at the maximum avoids signed overflow and keeps the count non-negative,
  // so the modulo above still gives a valid slot.
  write_count = write_count == std::numeric_limits<std::int32_t>::max() ? kSlots : write_count + 1;
  filled = std::min(filled + 1, kSlots);
}

double LapTimeRing::Mean() const {
  if (filled <= 0) return std::numeric_limits<double>::quiet_NaN();
  double sum = 0;
  // Slots fill from 0 upwards, so the first `filled` entries are exactly the written ones. With
  // 90, 92 and 91 stored, the result is 273 / 3 = 91.
  for (std::int32_t i = 0; i < filled; ++i) sum += times[static_cast<std::size_t>(i)];
  return sum / filled;
}

float NarrowToFloat(double v) noexcept {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Converting a double outside the float range is undefined behaviour, so those values are
  // handled here before the cast. NaN fails both comparisons and reaches the cast, which keeps it
  // NaN.
  if (v > kMax || v < -kMax) {
    // Values that round to the largest float still do so; anything further is infinite.
    const double limit = kMax + std::ldexp(1.0, 103);  // half a unit in the last place above
    // The largest float is 2^128 - 2^104, so the limit is 2^128 - 2^103. A value exactly there is
    // a tie, which round-to-even sends up to infinity, hence >= and not >.
    if (v >= limit) return std::numeric_limits<float>::infinity();
    if (v <= -limit) return -std::numeric_limits<float>::infinity();
    return v > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  }
  return static_cast<float>(v);
}

RuntimeSnapshot BuildRuntimeSnapshot(const SimFrame& frame, const FuelEstimate& fuel,
                                     const LapTimeRings& rings) {
  RuntimeSnapshot s;
  BuildRuntimeSnapshot(frame, fuel, rings, s);
  return s;
}

void BuildRuntimeSnapshot(const SimFrame& f, const FuelEstimate& fuel, const LapTimeRings& rings,
                          RuntimeSnapshot& s) {
  const SessionContext& ctx = f.context;
  // Must come first. It clears padding, unused car rows and the unused ends of the fuel and sector
  // arrays, so a reused record carries nothing over from the previous tick.
  std::memset(&s, 0, sizeof s);

  // Header and fuel head.
  s.connected = f.process_running && f.connected ? 1 : 0;
  s.on_track_car = f.on_track_car ? 1 : 0;
  s.on_pit_road = f.on_pit_road ? 1 : 0;
  s.session_time = f.session_time;
  // An absent time becomes NaN, while the absent lap counts below become -1 because integers have
  // no NaN.
  s.session_time_remain = f.session_time_remain.value_or(std::numeric_limits<double>::quiet_NaN());
  s.session_laps_remain = f.session_laps_remain.value_or(-1);
  s.session_laps_total = f.session_laps_total.value_or(-1);
  // Falls back to the driver's index when the player's is negative: -1 and 12 give 12.
  s.player_car_idx = ctx.player_car_idx >= 0 ? ctx.player_car_idx : ctx.driver_car_idx;
  s.player_lap = f.lap;
  s.player_position = Truncate(f.position);
  // Stays -1 unless FillCars meets the player's car, so it has to be set before that call.
  s.player_class_position = -1;
  s.player_lap_dist_pct = NarrowToFloat(f.lap_dist_pct);
  s.fuel_estimate_valid = fuel.valid ? 1 : 0;
  s.fuel_level_liters = OrZero(f.fuel_level);
  // The estimates are copied even when fuel.valid is false; readers have to check
  // fuel_estimate_valid.
  s.fuel_per_lap_liters = NarrowToFloat(fuel.avg_per_lap);
  s.fuel_laps_in_tank = NarrowToFloat(fuel.laps_in_tank);
  s.fuel_to_add_liters = NarrowToFloat(fuel.fuel_to_add);
  const std::size_t history = std::min(fuel.records.size(), kSnapshotFuelHistory);
  // Keeps the end of the list in its original order. With three records more than the cap, first
  // is 3 and the first three are left out; history never exceeds the size, so the subtraction
  // cannot wrap.
  const std::size_t first = fuel.records.size() - history;
  for (std::size_t i = 0; i < history; ++i) {
    s.fuel_history_liters[i] = NarrowToFloat(fuel.records[first + i].fuel_used);
  }
  s.fuel_history_count = static_cast<std::int32_t>(history);

  FillCars(f, rings, s);

  // Inputs.
  s.speed_kmh = NarrowToFloat(f.speed_kmh);
  s.rpm = NarrowToFloat(f.rpm);
  s.gear = f.gear;
  s.throttle = NarrowToFloat(f.throttle);
  s.brake = NarrowToFloat(f.brake);
  // The scale is inverted: 0.25 in the frame is stored as 0.75.
  s.clutch = NarrowToFloat(1.0 - f.clutch);
  s.steering_angle = NarrowToFloat(f.steering);
  s.lap_time = kNaN;
  s.best_lap_time = NarrowToFloat(f.best_lap_time);
  s.reserved_15284 = 0;

  // Deltas.
  if (f.delta_to_best) {
    s.delta = NarrowToFloat(*f.delta_to_best);
    // Best lap plus delta: 90.5 with a delta of -0.3 predicts 90.2. Without a positive best lap
    // there is no base to add to, so 0 is stored.
    s.predicted_lap_time =
        f.best_lap_time > 0 ? NarrowToFloat(f.best_lap_time + *f.delta_to_best) : 0.0f;
  } else {
    // NaN and not 0, since 0 is a real delta.
    s.delta = kNaN;
    s.predicted_lap_time = 0;
  }
  s.delta_to_optimal = f.delta_to_optimal ? NarrowToFloat(*f.delta_to_optimal) : kNaN;

  // Session and weather.
  s.reserved_15296 = -1;
  s.session_state = Truncate(f.session_state);
  s.track_temp_c = OrZero(f.track_temp_c);
  s.air_temp_c = OrZero(f.air_temp_c);
  s.precipitation = OrZero(f.precipitation);
  s.humidity = NarrowToFloat(f.relative_humidity);
  s.reserved_15316 = 0;
  s.replay_active = f.replay_active ? 1 : 0;
  s.in_garage = f.in_garage ? 1 : 0;
  // -1 keeps an unknown count distinct from zero incidents.
  s.incidents = f.incident_count.value_or(-1);
  s.brake_bias = f.brake_bias ? NarrowToFloat(*f.brake_bias) : kNaN;
  s.car_left_right = f.car_left_right;

  // Another car watched: the pedals are not the player's.
  const bool watching_player = f.observe_focus_idx >= 0 && s.player_car_idx >= 0 &&
                               f.observe_focus_idx == s.player_car_idx;
  // Has to run after the pedals are stored above, as it overwrites them. While observing, a
  // negative focus or player index counts as not watching the player, so the pedals are blanked
  // then too; speed, gear and steering are kept.
  if (f.observing && !watching_player) {
    s.throttle = kNaN;
    s.brake = kNaN;
    s.clutch = kNaN;
  }

  // Track and race tail.
  s.track_length_m = ctx.track_length_m > 0 ? NarrowToFloat(ctx.track_length_m) : 0.0f;
  s.session_type = SessionTypeCode(ctx.session_type);
  s.pace_car_idx = ctx.pace_car_idx;
  const std::size_t sectors = std::min(ctx.sector_start_pcts.size(), kSnapshotMaxSectors);
  for (std::size_t i = 0; i < sectors; ++i) s.sector_start_pcts[i] = ctx.sector_start_pcts[i];
  s.sector_count = static_cast<std::int32_t>(sectors);

  // Weather and engine tail.
  s.wind_dir_rad = OrZero(f.wind_dir);
  s.wind_vel_ms = OrZero(f.wind_vel);
  s.oil_temp_c = OrZero(f.oil_temp_c);
  s.water_temp_c = OrZero(f.water_temp_c);
  s.sl_shift_rpm = OrZero(ctx.driver_car_sl_shift_rpm);
  s.sl_blink_rpm = OrZero(ctx.driver_car_sl_blink_rpm);
  s.shift_grind_rpm = OrZero(f.shift_grind_rpm);
  s.player_tow_time = OrZero(f.tow_time);
  s.fuel_level_pct = OrZero(f.fuel_level_pct);
  s.pit_stall_pct = OrZero(ctx.driver_pit_trk_pct);
  s.yaw = OrZero(f.yaw);
  // Missing wetness is -1, unlike the neighbouring fields, where a missing value reads as 0.
  s.track_wetness = f.track_wetness ? NarrowToFloat(*f.track_wetness) : -1.0f;
  s.engine_warnings = std::bit_cast<std::int32_t>(f.engine_warnings);

  // Pit block.
  s.in_pit_stall = f.in_pit_stall ? 1 : 0;
  s.pitstop_active = f.pitstop_active ? 1 : 0;
  s.pits_open = f.pits_open ? 1 : 0;
  // The conditional binds looser than ||, so either the warning bit or the toggle gives 1.
  s.pit_limiter_on = (f.engine_warnings & 0x10u) != 0 || f.pit_limiter_toggle ? 1 : 0;
  s.pit_speed_limit_ms = NarrowToFloat(ctx.track_pit_speed_limit_mps);
  s.radio_transmit_car_idx = f.radio_transmit_car_idx;

  // Fuel tail.
  s.fuel_max_per_lap_liters = NarrowToFloat(fuel.max_per_lap);
  s.fuel_max_level_liters = NarrowToFloat(fuel.max_fuel_level);
  s.fuel_laps_remaining = NarrowToFloat(fuel.race_laps_to_go);
  s.race_laps_valid = fuel.race_length_valid ? 1 : 0;
  s.fuel_warning_level = fuel.warning_level;
  s.fuel_avg_3_laps = NarrowToFloat(fuel.avg_3);
  s.fuel_avg_10_laps = NarrowToFloat(fuel.avg_10);
  s.fuel_avg_green_laps = NarrowToFloat(fuel.avg_green);
  s.fuel_last_lap_liters = NarrowToFloat(fuel.last_lap_fuel);
  s.fuel_qual_per_lap_liters = NarrowToFloat(fuel.qual_per_lap);
  s.fuel_needed = NarrowToFloat(fuel.fuel_needed);
  s.pit_fuel_to_add_liters = NarrowToFloat(fuel.pit_fuel_to_add);
  s.fuel_at_finish_liters = NarrowToFloat(fuel.fuel_at_finish);
  s.fuel_target_per_lap_liters = NarrowToFloat(fuel.fuel_per_remaining_lap);
  s.fuel_smoothed_per_lap_liters = NarrowToFloat(fuel.smoothed_per_lap);
  s.fuel_stops_needed = fuel.stops;
  s.fuel_next_lap = fuel.next_lap;
  s.pit_window_close_lap = fuel.window_close_lap;
  s.pit_window_open_lap = fuel.window_open_lap;
  s.fuel_confidence = fuel.confidence;
  s.fuel_enough_to_finish = fuel.enough_fuel ? 1 : 0;

  // Identity tail. The flag word keeps its unsigned bit pattern; unknown flags give 0.
  s.global_session_flags = std::bit_cast<std::int32_t>(SessionFlagBits(f.session_flags).value_or(0u));
  s.track_id = ctx.track_id_number;
  SetSnapshotText(s.track_display_name, ctx.track_display_name);
}

}  // namespace omb
