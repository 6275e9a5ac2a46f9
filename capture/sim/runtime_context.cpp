/*
 * Turns a frame's session context into one JSON object, copying values and deriving little.
 * BuildRuntimeContextJson reads the flags and source tags as they stand and recomputes none of
 * them, so the context must be evaluated and merged before the call. WeekendInfoFieldsJson
 * supplies one nested value, which depends on the discipline.
 */
#include "capture/sim/runtime_context.h"

#include <string>

#include "capture/common/event_log.h"

namespace omb {

// Null and an empty object mean different things here: null says the discipline is known, while {}
// says it is unknown and no weekend field was read.
nlohmann::json WeekendInfoFieldsJson(const SessionContext& context) {
  if (context.iracing_discipline != "unknown") return nullptr;
  nlohmann::json fields = nlohmann::json::object();
  for (const auto& [key, value] : context.weekend_info_fields) fields[key] = value;
  return fields;
}

nlohmann::json BuildRuntimeContextJson(const SimFrame& frame) {
  const SessionContext& c = frame.context;
  nlohmann::json j = nlohmann::json::object();
  j["DriverCarIdx"] = JsonIntOrNull(c.driver_car_idx);
  j["PlayerCarIdx"] = JsonIntOrNull(c.player_car_idx);
  j["SessionNum"] = JsonIntOrNull(c.session_num);
  j["UserName"] = JsonStringOrNull(c.driver_user_name);
  j["UserID"] = JsonStringOrNull(c.driver_user_id);
  j["CarNumber"] = JsonStringOrNull(c.car_number);
  j["CarScreenName"] = JsonStringOrNull(c.car_screen_name);
  // Both branches must be json values, and a default-constructed one is null.
  j["IRating"] = c.irating ? nlohmann::json(*c.irating) : nlohmann::json();
  j["LicString"] = JsonStringOrNull(c.license_string);
  // The player's index wins and the driver's is the fallback: -1 and 12 give 12, while 0 and 12
  // give 0, since index 0 is valid.
  j["CarIdx"] = JsonIntOrNull(c.player_car_idx >= 0 ? c.player_car_idx : c.driver_car_idx);
  j["TrackDisplayName"] = JsonStringOrNull(c.track_display_name);
  j["TrackName"] = JsonStringOrNull(c.track_name);
  j["TrackNameShort"] = JsonStringOrNull(c.track_short_name);
  j["TrackID"] = JsonStringOrNull(c.track_id);
  j["SessionID"] = JsonStringOrNull(c.sim_session_id);
  j["SubSessionID"] = JsonStringOrNull(c.subsession_id);
  j["SessionType"] = JsonStringOrNull(c.session_type);
  j["SessionName"] = JsonStringOrNull(c.session_name);
  j["context_quality"] = JsonStringOrNull(c.context_quality);
  j["accepted"] = c.accepted;
  j["track_context_accepted"] = c.track_context_accepted;
  j["car_context_accepted"] = c.car_context_accepted;
  j["session_context_accepted"] = c.session_context_accepted;
  j["driver_row_matched"] = c.driver_row_matched;
  j["session_row_matched"] = c.session_row_matched;
  // Created before the loop so that the key holds [] rather than being absent when nothing is
  // missing.
  j["missing_fields"] = nlohmann::json::array();
  for (const std::string& key : c.missing_fields) j["missing_fields"].push_back(key);
  j["weekend_info_fields"] = WeekendInfoFieldsJson(c);
  j["driver_info_source"] = JsonStringOrNull(c.driver_info_source);
  j["weekend_info_source"] = JsonStringOrNull(c.weekend_info_source);
  j["session_info_source"] = JsonStringOrNull(c.session_info_source);
  j["track_resolution_source"] = JsonStringOrNull(c.track_resolution_source);
  j["car_resolution_source"] = JsonStringOrNull(c.car_resolution_source);
  j["setup_resolution_source"] = JsonStringOrNull(c.setup_resolution_source);
  // This tag comes from the frame, unlike the other source tags, which belong to the context.
  j["session_context_source"] = JsonStringOrNull(frame.session_context_source);
  return j;
}

}  // namespace omb
