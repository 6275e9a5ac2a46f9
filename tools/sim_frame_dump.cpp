// Reads one frame from the simulator's shared memory, or from a file holding a saved copy of
// it, and prints the frame, the parsed session context and the variable catalogue as JSON.
//
//   sim_frame_dump                  the live memory
//   sim_frame_dump --memory /NAME   another shared-memory object
//   sim_frame_dump --file PATH      a saved image (its first 0x123000 bytes)

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "capture/sim/sim_reader.h"
#include "platform/file_io.h"
#include "platform/shm.h"

namespace {

using nlohmann::json;

// The Value overloads turn one struct member into JSON, and overload resolution picks the
// conversion. This template is the fallback for whatever the library converts by itself, such as
// numbers, strings and bools. The optional and vector templates win over it because they are more
// specialised, and the struct overloads because they are not templates.
template <class T>
json Value(const T& v) {
  // Parentheses matter here: with braces the library may take the value as an initializer list and
  // wrap it in a one-element array.
  return json(v);
}
// An empty optional becomes JSON null, so its key still appears in the output and a reader can
// tell "no value" from 0 or an empty string. The content is converted by the library directly, not
// through Value, so an optional holding one of the structs below would not reach that struct's
// overload.
template <class T>
json Value(const std::optional<T>& v) {
  return v ? json(*v) : json();
}

json Value(const omb::DriverEntry& d) {
  json j;
// The macro uses the member's name as the JSON key too: QV_FIELD(car_idx) becomes j["car_idx"] =
// Value(d.car_idx);. Renaming a member in the struct therefore stops the build here, but a newly
// added member is missing from the output until it is listed. The semicolon is part of the macro,
// which is why the entries stand side by side without separators.
#define QV_FIELD(name) j[#name] = Value(d.name);
  QV_FIELD(car_idx) QV_FIELD(user_name) QV_FIELD(abbrev_name) QV_FIELD(team_name)
  QV_FIELD(initials) QV_FIELD(user_id) QV_FIELD(car_number) QV_FIELD(car_screen_name)
  QV_FIELD(car_name) QV_FIELD(car_class_name) QV_FIELD(car_path) QV_FIELD(car_id)
  QV_FIELD(car_class_id) QV_FIELD(irating) QV_FIELD(lic_string) QV_FIELD(country_code)
  QV_FIELD(car_class_color) QV_FIELD(position) QV_FIELD(class_position) QV_FIELD(fastest_time)
  QV_FIELD(last_time) QV_FIELD(car_class_est_lap_time)
#undef QV_FIELD
  return j;
}

json Value(const omb::QualifyResult& q) {
  // The library reads a braced list of pairs that each start with a string as an object, so this
  // gives two keys, not nested arrays.
  return {{"car_idx", q.car_idx}, {"class_position", q.class_position}};
}

json Value(const omb::CarEntry& c) {
  json j;
#define QV_FIELD(name) j[#name] = Value(c.name);
  QV_FIELD(car_idx) QV_FIELD(lap) QV_FIELD(lap_completed) QV_FIELD(lap_dist_pct)
  QV_FIELD(position) QV_FIELD(class_position) QV_FIELD(car_class_id) QV_FIELD(f2_time)
  QV_FIELD(est_time) QV_FIELD(last_lap_time) QV_FIELD(best_lap_time) QV_FIELD(on_pit_road)
  QV_FIELD(track_surface) QV_FIELD(session_flags) QV_FIELD(tyre_compound) QV_FIELD(p2p_status)
  QV_FIELD(p2p_count)
#undef QV_FIELD
  return j;
}

// This template has to stay below the struct overloads. Its call to Value(item) finds only the
// overloads declared above it, plus those in the item type's own namespace, and the overloads here
// are in neither omb nor std. A struct overload moved below it would be passed over for the
// generic template.
template <class T>
json Value(const std::vector<T>& list) {
  // Starting from an explicit array makes an empty list print as [], where a default-constructed
  // json would print as null.
  json out = json::array();
  for (const T& item : list) out.push_back(Value(item));
  return out;
}

// The drivers and qualify_results lists reach their struct overloads through the vector template.
// Keys are stored sorted, so the order of the entries below does not affect the output.
json ContextJson(const omb::SessionContext& c) {
  json j;
#define QV_FIELD(name) j[#name] = Value(c.name);
  QV_FIELD(event_type) QV_FIELD(iracing_discipline) QV_FIELD(iracing_road_category)
  QV_FIELD(weekend_info_fields) QV_FIELD(context_quality) QV_FIELD(accepted)
  QV_FIELD(track_context_accepted) QV_FIELD(car_context_accepted)
  QV_FIELD(session_context_accepted) QV_FIELD(driver_info_source) QV_FIELD(weekend_info_source)
  QV_FIELD(session_info_source) QV_FIELD(track_resolution_source) QV_FIELD(car_resolution_source)
  QV_FIELD(setup_resolution_source) QV_FIELD(driver_row_matched) QV_FIELD(session_row_matched)
  QV_FIELD(missing_fields) QV_FIELD(track_display_name) QV_FIELD(track_name)
  QV_FIELD(track_short_name) QV_FIELD(track_config_name) QV_FIELD(track_id)
  QV_FIELD(track_id_number) QV_FIELD(track_length_m) QV_FIELD(track_length_official_m)
  QV_FIELD(track_pit_speed_limit_mps) QV_FIELD(session_type) QV_FIELD(session_name)
  QV_FIELD(sim_session_id) QV_FIELD(subsession_id) QV_FIELD(car_number)
  QV_FIELD(car_screen_name) QV_FIELD(car_display_name) QV_FIELD(car_path)
  QV_FIELD(driver_user_name) QV_FIELD(driver_user_id) QV_FIELD(license_string)
  QV_FIELD(iracing_license_class) QV_FIELD(setup_mode) QV_FIELD(setup_name) QV_FIELD(setup_id)
  QV_FIELD(raw_setup_json) QV_FIELD(series_fixed_flag_raw) QV_FIELD(series_name_raw)
  QV_FIELD(series_id_raw) QV_FIELD(is_ranked_raw) QV_FIELD(iracing_safety_rating)
  QV_FIELD(irating) QV_FIELD(iracing_mpr) QV_FIELD(player_start_position)
  QV_FIELD(player_finish_position) QV_FIELD(player_positions_gained_net)
  QV_FIELD(race_results_positions) QV_FIELD(drivers) QV_FIELD(session_num)
  QV_FIELD(driver_car_idx) QV_FIELD(player_car_idx) QV_FIELD(car_id) QV_FIELD(car_class_id)
  QV_FIELD(car_class_name) QV_FIELD(driver_car_sl_shift_rpm) QV_FIELD(driver_car_sl_blink_rpm)
  QV_FIELD(driver_car_fuel_max_ltr) QV_FIELD(driver_car_max_fuel_pct)
  QV_FIELD(driver_pit_trk_pct) QV_FIELD(pace_car_idx) QV_FIELD(sector_start_pcts)
  QV_FIELD(qualify_results)
#undef QV_FIELD
  // The catalogue is printed on its own below.
  j["available_variables_json_bytes"] = c.available_variables_json.size();
  return j;
}

// The frame's context member is left out of this list because main prints it under its own key.
json FrameJson(const omb::SimFrame& f) {
  json j;
#define QV_FIELD(name) j[#name] = Value(f.name);
  QV_FIELD(process_running) QV_FIELD(connected) QV_FIELD(on_track) QV_FIELD(on_track_car)
  QV_FIELD(on_pit_road) QV_FIELD(in_garage) QV_FIELD(replay_active) QV_FIELD(observing)
  QV_FIELD(observe_cam_idx) QV_FIELD(observe_focus_idx) QV_FIELD(sdk_running)
  QV_FIELD(session_time) QV_FIELD(session_time_remain) QV_FIELD(session_laps_remain)
  QV_FIELD(session_laps_total) QV_FIELD(lap) QV_FIELD(lap_dist_pct) QV_FIELD(lap_dist)
  QV_FIELD(speed_kmh) QV_FIELD(throttle) QV_FIELD(brake) QV_FIELD(clutch) QV_FIELD(steering)
  QV_FIELD(rpm) QV_FIELD(gear) QV_FIELD(last_lap_time) QV_FIELD(best_lap_time)
  QV_FIELD(current_lap_time) QV_FIELD(delta_to_best) QV_FIELD(delta_to_optimal) QV_FIELD(track_temp_c)
  QV_FIELD(air_temp_c) QV_FIELD(relative_humidity) QV_FIELD(air_density)
  QV_FIELD(track_cleanup) QV_FIELD(fuel_level) QV_FIELD(tyre_wear_lf) QV_FIELD(tyre_wear_rf)
  QV_FIELD(tyre_wear_lr) QV_FIELD(tyre_wear_rr) QV_FIELD(tyre_temp_lf_l)
  QV_FIELD(tyre_temp_lf_m) QV_FIELD(tyre_temp_lf_r) QV_FIELD(tyre_temp_rf_l)
  QV_FIELD(tyre_temp_rf_m) QV_FIELD(tyre_temp_rf_r) QV_FIELD(tyre_temp_lr_l)
  QV_FIELD(tyre_temp_lr_m) QV_FIELD(tyre_temp_lr_r) QV_FIELD(tyre_temp_rr_l)
  QV_FIELD(tyre_temp_rr_m) QV_FIELD(tyre_temp_rr_r) QV_FIELD(position) QV_FIELD(class_position)
  QV_FIELD(session_state) QV_FIELD(session_flags) QV_FIELD(car_left_right) QV_FIELD(skies)
  QV_FIELD(tyre_compound) QV_FIELD(lat) QV_FIELD(lon) QV_FIELD(yaw) QV_FIELD(pitch)
  QV_FIELD(roll) QV_FIELD(velocity_x) QV_FIELD(velocity_y) QV_FIELD(lat_accel)
  QV_FIELD(long_accel) QV_FIELD(pos_x) QV_FIELD(pos_y) QV_FIELD(pos_z)
  QV_FIELD(player_track_surface) QV_FIELD(track_wetness) QV_FIELD(precipitation)
  QV_FIELD(incident_count) QV_FIELD(brake_bias) QV_FIELD(wind_dir) QV_FIELD(wind_vel)
  QV_FIELD(oil_temp_c) QV_FIELD(water_temp_c) QV_FIELD(engine_warnings)
  QV_FIELD(shift_grind_rpm) QV_FIELD(tow_time) QV_FIELD(in_pit_stall) QV_FIELD(fuel_level_pct)
  QV_FIELD(pit_limiter_toggle) QV_FIELD(pitstop_active) QV_FIELD(radio_transmit_car_idx)
  QV_FIELD(pits_open) QV_FIELD(session_context_source) QV_FIELD(cars)
#undef QV_FIELD
  return j;
}

// Returns the exit status for bad arguments, 2, which keeps them apart from the failures at run
// time, which exit with 1.
int Usage() {
  std::cerr << "usage: sim_frame_dump [--memory /NAME | --file PATH]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  omb::SimReaderConfig config;
  std::optional<std::string> file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given last without its value fails the i + 1 test and ends in the usage text. When
    // an option is repeated, the last value counts.
    if (arg == "--memory" && i + 1 < argc) {
      config.memory_name = argv[++i];
    } else if (arg == "--file" && i + 1 < argc) {
      file = argv[++i];
    } else {
      return Usage();
    }
  }

  // A saved image is served from a private shared-memory object, so it goes through exactly
  // the checks the live memory goes through. A short file is padded with zero bytes.
  platform::SharedMemoryObject copy;
  // The object is declared outside this block so that it outlives it: the reader opens it by name
  // further down. Being declared before the reader, it is also destroyed after it.
  if (file) {
    const std::optional<std::string> bytes = platform::ReadFile(*file);
    if (!bytes) {
      std::cerr << "cannot read " << *file << "\n";
      return 1;
    }
    // The process id keeps two dumps running at the same time from using the same object name.
    const std::string name = "/qv-frame-dump-" + std::to_string(::getpid());
    if (!copy.Create(name, omb::kSimMemorySize)) {
      std::cerr << "cannot create shared memory " << name << "\n";
      return 1;
    }
    // The smaller of the two sizes bounds the copy on both sides: a 4096-byte file copies 4096
    // bytes, and a file larger than the object loses its tail instead of writing past the end.
    std::memcpy(copy.data(), bytes->data(), std::min(bytes->size(), omb::kSimMemorySize));
    // This replaces a name given with --memory, so --file wins when both are present.
    config.memory_name = name;
  }

  omb::SimReader reader(config);
  omb::SimFrame frame;
  // With a saved image the process check is skipped and the flag passed in is false, since a
  // simulator running at the moment says nothing about the file.
  frame.process_running = !file && omb::IsSimulatorProcessRunning();
  // Nothing has gone to standard output yet, so a failed read leaves it empty. The frame's
  // context, printed below, is read only after this call has succeeded.
  if (!reader.ReadFrame(frame)) {
    std::cerr << "no readable simulator memory at " << config.memory_name << "\n";
    return 1;
  }
  json out;
  out["frame"] = FrameJson(frame);
  out["session_context"] = ContextJson(frame.context);
  out["variables"] = omb::VariableHeadersToJson(omb::ReadVariableHeaders(reader.view()));
  // Names in the memory may hold bytes that are not valid UTF-8. The replace handler writes the
  // replacement character for them, where the default handler would throw and lose the whole dump.
  std::cout << out.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
  return 0;
}
