/*
 * Turns a session context into one JSON object keyed by field name, so a test can compare or print
 * a whole context at once, and finds the data files that tests read. ContextToJson is the entry
 * point: it copies the plain fields, passes the optional ones through OptionalJson and builds each
 * driver row with DriverToJson. The set of keys is the same for every context, as an absent value
 * becomes null and an empty list an empty array. SimDataPath stands apart from the conversion and
 * depends on the environment and the file system.
 */
#pragma once
// Every field of a SessionContext as JSON, for golden files and readable test failures.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "capture/sim/session_context.h"
#include "tests/support/temp_env.h"

namespace qvtest {

// Null keeps "no value" distinct from a real zero: an irating that holds 0 gives 0, an empty one
// gives null.
template <class T>
nlohmann::json OptionalJson(const std::optional<T>& v) {
  // Both arms are spelled as json so that the conditional has one type; a default-constructed json
  // is null.
  return v ? nlohmann::json(*v) : nlohmann::json();
}

inline nlohmann::json DriverToJson(const omb::DriverEntry& d) {
  // The braces make an object, not an array, because each inner list is a pair that starts with a
  // string. One entry that broke this pattern would turn the whole row into an array.
  return {{"car_idx", d.car_idx},
          {"user_name", d.user_name},
          {"abbrev_name", d.abbrev_name},
          {"team_name", d.team_name},
          {"initials", d.initials},
          {"user_id", d.user_id},
          {"car_number", d.car_number},
          {"car_screen_name", d.car_screen_name},
          {"car_name", d.car_name},
          {"car_class_name", d.car_class_name},
          {"car_path", d.car_path},
          {"car_id", d.car_id},
          {"car_class_id", d.car_class_id},
          {"irating", OptionalJson(d.irating)},
          {"lic_string", d.lic_string},
          {"country_code", d.country_code},
          {"car_class_color", d.car_class_color},
          {"position", d.position},
          {"class_position", d.class_position},
          {"fastest_time", d.fastest_time},
          {"last_time", d.last_time},
          {"car_class_est_lap_time", OptionalJson(d.car_class_est_lap_time)}};
}

// Fields are listed by hand, so one added to SessionContext stays out of the output, with no
// compile error, until it gets a line here.
inline nlohmann::json ContextToJson(const omb::SessionContext& c) {
  // Starts as null and becomes an object at the first keyed assignment. The library sorts the
  // keys, so the order of the lines below does not affect the printed text.
  nlohmann::json j;
  j["event_type"] = c.event_type;
  j["iracing_discipline"] = c.iracing_discipline;
  j["iracing_road_category"] = c.iracing_road_category;
  j["weekend_info_fields"] = c.weekend_info_fields;
  j["context_quality"] = c.context_quality;
  j["accepted"] = c.accepted;
  j["track_context_accepted"] = c.track_context_accepted;
  j["car_context_accepted"] = c.car_context_accepted;
  j["session_context_accepted"] = c.session_context_accepted;
  j["driver_info_source"] = c.driver_info_source;
  j["weekend_info_source"] = c.weekend_info_source;
  j["session_info_source"] = c.session_info_source;
  j["track_resolution_source"] = c.track_resolution_source;
  j["car_resolution_source"] = c.car_resolution_source;
  j["setup_resolution_source"] = c.setup_resolution_source;
  j["driver_row_matched"] = c.driver_row_matched;
  j["session_row_matched"] = c.session_row_matched;
  j["missing_fields"] = c.missing_fields;
  j["track_display_name"] = c.track_display_name;
  j["track_name"] = c.track_name;
  j["track_short_name"] = c.track_short_name;
  j["track_config_name"] = c.track_config_name;
  j["track_id"] = c.track_id;
  j["track_id_number"] = c.track_id_number;
  j["track_length_m"] = c.track_length_m;
  j["track_length_official_m"] = OptionalJson(c.track_length_official_m);
  j["track_pit_speed_limit_mps"] = c.track_pit_speed_limit_mps;
  j["session_type"] = c.session_type;
  j["session_name"] = c.session_name;
  j["sim_session_id"] = c.sim_session_id;
  j["subsession_id"] = c.subsession_id;
  j["car_number"] = c.car_number;
  j["car_screen_name"] = c.car_screen_name;
  j["car_display_name"] = c.car_display_name;
  j["car_path"] = c.car_path;
  j["driver_user_name"] = c.driver_user_name;
  j["driver_user_id"] = c.driver_user_id;
  j["license_string"] = c.license_string;
  j["iracing_license_class"] = c.iracing_license_class;
  j["setup_mode"] = c.setup_mode;
  j["setup_name"] = c.setup_name;
  j["setup_id"] = c.setup_id;
  j["raw_setup_json"] = c.raw_setup_json;
  j["available_variables_json"] = c.available_variables_json;
  j["series_fixed_flag_raw"] = OptionalJson(c.series_fixed_flag_raw);
  j["series_name_raw"] = c.series_name_raw;
  j["series_id_raw"] = c.series_id_raw;
  j["is_ranked_raw"] = OptionalJson(c.is_ranked_raw);
  j["iracing_safety_rating"] = OptionalJson(c.iracing_safety_rating);
  j["irating"] = OptionalJson(c.irating);
  j["iracing_mpr"] = OptionalJson(c.iracing_mpr);
  j["player_start_position"] = OptionalJson(c.player_start_position);
  j["player_finish_position"] = OptionalJson(c.player_finish_position);
  j["player_positions_gained_net"] = OptionalJson(c.player_positions_gained_net);
  j["race_results_positions"] = c.race_results_positions;
  // Set before the loop so that a context without drivers still has the key, with an empty array.
  j["drivers"] = nlohmann::json::array();
  for (const omb::DriverEntry& d : c.drivers) j["drivers"].push_back(DriverToJson(d));
  j["session_num"] = c.session_num;
  j["driver_car_idx"] = c.driver_car_idx;
  j["player_car_idx"] = c.player_car_idx;
  j["car_id"] = c.car_id;
  j["car_class_id"] = c.car_class_id;
  j["car_class_name"] = c.car_class_name;
  j["driver_car_sl_shift_rpm"] = OptionalJson(c.driver_car_sl_shift_rpm);
  j["driver_car_sl_blink_rpm"] = OptionalJson(c.driver_car_sl_blink_rpm);
  j["driver_car_fuel_max_ltr"] = OptionalJson(c.driver_car_fuel_max_ltr);
  j["driver_car_max_fuel_pct"] = OptionalJson(c.driver_car_max_fuel_pct);
  j["driver_pit_trk_pct"] = OptionalJson(c.driver_pit_trk_pct);
  j["pace_car_idx"] = c.pace_car_idx;
  j["sector_start_pcts"] = c.sector_start_pcts;
  j["qualify_results"] = nlohmann::json::array();
  for (const omb::QualifyResult& q : c.qualify_results) {
    // Two string-keyed pairs make one object, so each result adds a single element to the array.
    j["qualify_results"].push_back({{"car_idx", q.car_idx}, {"class_position", q.class_position}});
  }
  return j;
}

// tests/sim/data/<name> in the source tree: under QV_SOURCE_DIR when it is set, else in the
// nearest folder above the test program that holds tests/sim/data (build trees live inside
// the source tree).
inline std::filesystem::path SimDataPath(const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path rel = fs::path("tests") / "sim" / "data";
  // Being set is enough: the folder is not checked, so a wrong value shows only when the returned
  // path is used.
  if (const char* src = std::getenv("QV_SOURCE_DIR")) return fs::path(src) / rel / name;
  std::error_code ec;
  // Starts from the program's own location, so the working directory does not matter. A failed
  // link read ends the loop through ec. The root test is needed because the parent of the root is
  // the root itself, and the walk would not end.
  for (fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
       !ec && !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    // Tests for the folder, not the file, so a missing file still gives a path. For
    // /src/build/bin/t it tries /src/build/bin, /src/build, then /src.
    if (fs::is_directory(dir / rel)) return dir / rel / name;
  }
  // Relative to the working directory, so this works when run from the top of the source tree.
  return rel / name;
}

}  // namespace qvtest
