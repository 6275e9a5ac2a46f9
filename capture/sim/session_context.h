#pragma once
// What the simulator's session-info text says about the current session: track, session,
// series, the player's identity, car, licence and setup, the roster, sectors and qualifying
// results, with the grades that tell how complete the track, car and session groups are.
//
// Plain value records: they own their texts, lists, map and JSON value, copy deeply and move
// cheaply. Missing values are -1 (indices, ids, positions, colours), -1.0 (lengths, times),
// 0.0 (pit speed limit), "unknown" (the four classification texts), an empty text or an
// empty optional.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace omb {

// One row of the qualifying results.
struct QualifyResult {
  std::int32_t car_idx = -1;
  std::int32_t class_position = -1;  // 1-based; -1 when the text gives none

  bool operator==(const QualifyResult&) const = default;
};

// One roster row of the Drivers list.
struct DriverEntry {
  std::int32_t car_idx = -1;
  std::string user_name;
  std::string abbrev_name;
  std::string team_name;
  std::string initials;
  std::string user_id;
  std::string car_number;
  std::string car_screen_name;
  std::string car_name;        // screen name, else car name, else class short name
  std::string car_class_name;  // class name, else class short name
  std::string car_path;
  std::int32_t car_id = -1;
  std::int32_t car_class_id = -1;
  std::optional<std::int32_t> irating;
  std::string lic_string;
  std::string country_code;  // at most 3 bytes
  std::int32_t car_class_color = -1;  // 0xRRGGBB
  // From the current session's results.
  std::int32_t position = -1;
  std::int32_t class_position = -1;  // 1-based
  double fastest_time = -1.0;
  double last_time = -1.0;
  std::optional<double> car_class_est_lap_time;

  bool operator==(const DriverEntry&) const = default;
};

// One entry of the "Sectors:" list as the parser collects it.
struct SectorEntry {
  std::optional<std::int32_t> sector_num;
  std::optional<double> start_pct;

  bool operator==(const SectorEntry&) const = default;
};

// Source tags of the six context groups.
inline constexpr const char* kSourceLive = "session_info_live";
inline constexpr const char* kSourceLivePartial = "session_info_live_partial";
inline constexpr const char* kSourceCached = "session_info_cached";
inline constexpr const char* kSourceMissing = "missing";

struct SessionContext {
  std::string event_type;
  std::string iracing_discipline = "unknown";     // oval, road, dirt_oval, dirt_road, unknown
  std::string iracing_road_category = "unknown";  // formula_car, sports_car, unknown
  std::map<std::string, std::string> weekend_info_fields;
  std::string context_quality = "missing";  // complete, partial, missing
  bool accepted = false;
  bool track_context_accepted = false;
  bool car_context_accepted = false;
  bool session_context_accepted = false;
  std::string driver_info_source;
  std::string weekend_info_source;
  std::string session_info_source;
  std::string track_resolution_source;
  std::string car_resolution_source;
  std::string setup_resolution_source;
  bool driver_row_matched = false;
  bool session_row_matched = false;
  std::vector<std::string> missing_fields;
  std::string track_display_name;
  std::string track_name;
  std::string track_short_name;
  std::string track_config_name;
  std::string track_id;
  std::int32_t track_id_number = -1;
  double track_length_m = -1.0;
  std::optional<double> track_length_official_m;
  double track_pit_speed_limit_mps = 0.0;
  std::string session_type;
  std::string session_name;
  std::string sim_session_id;
  std::string subsession_id;
  std::string car_number;
  std::string car_screen_name;
  std::string car_display_name;
  std::string car_path;
  std::string driver_user_name;
  std::string driver_user_id;
  std::string license_string;
  std::string iracing_license_class = "unknown";  // rookie, d, c, b, a, pro, wc, unknown
  std::string setup_mode = "unknown";             // fixed, open, unknown
  std::string setup_name;
  std::string setup_id;
  std::string raw_setup_json;
  std::string available_variables_json;
  std::optional<bool> series_fixed_flag_raw;
  std::string series_name_raw;
  std::string series_id_raw;
  std::optional<bool> is_ranked_raw;
  std::optional<double> iracing_safety_rating;
  std::optional<std::int32_t> irating;
  std::optional<std::int32_t> iracing_mpr;
  std::optional<std::int32_t> player_start_position;
  std::optional<std::int32_t> player_finish_position;
  std::optional<std::int32_t> player_positions_gained_net;
  nlohmann::json race_results_positions;  // null, or an array of result-row objects
  std::vector<DriverEntry> drivers;        // first-seen order, one entry per car index
  std::int32_t session_num = -1;
  std::int32_t driver_car_idx = -1;
  // The user has no car of his own: his roster row is a spectator's, or no driver car is named.
  bool driver_is_spectator = false;
  std::int32_t player_car_idx = -1;
  std::int32_t car_id = -1;
  std::int32_t car_class_id = -1;
  std::string car_class_name;
  std::optional<double> driver_car_sl_shift_rpm;
  std::optional<double> driver_car_sl_blink_rpm;
  std::optional<double> driver_car_fuel_max_ltr;
  std::optional<double> driver_car_max_fuel_pct;
  std::optional<double> driver_pit_trk_pct;
  std::int32_t pace_car_idx = -1;
  std::vector<float> sector_start_pcts;  // ordered by sector number
  std::vector<QualifyResult> qualify_results;

  bool operator==(const SessionContext&) const = default;

  // Any of the four track names is set.
  bool HasTrackIdentity() const;
  // A car index or the player's user name or id is known.
  bool HasPlayerIdentity() const;

  // Grades the context: group flags, `accepted`, `missing_fields`, `context_quality`, and
  // every source tag that is still empty. The last step of each parse.
  void EvaluateCompleteness();

  // Fills the groups this context lacks from the previous tick's context (the session
  // group with the session's results), then derives `accepted` and `context_quality` again
  // from the group flags.
  void MergeFromCache(const SessionContext& cache);
  // The same, but takes the roster, the weekend fields, the setup JSON, the variable
  // catalogue, the sector and qualifying lists and the names outside the identity out of
  // `cache` instead of copying them. The identity (track id and display name, car display
  // name, session name and type, the player's user name and car index), the other scalars
  // and the flags of `cache` are left as they were, so the caller can still compare
  // identities against it.
  void MergeFromCache(SessionContext&& cache);

 private:
  template <class Cache>
  void MergeImpl(Cache&& cache);
};

// Stable sort by sector number; entries without a number go last, in their input order.
void SortSectorsByNumber(SectorEntry* first, SectorEntry* last);

}  // namespace omb
