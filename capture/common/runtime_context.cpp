/*
 * Flattens a frame's session context into one JSON object in which unknown numbers and texts stay
 * as null keys, so a reader finds the same top-level keys for each frame. BuildRuntimeContextJson
 * takes its values from frame.context, except session_context_source, which the frame itself
 * holds, and nests the result of WeekendInfoFieldsJson. No state is kept between calls.
 */
#include "capture/common/runtime_context.h"

#include <string>

namespace omb {

namespace {

// Same rule as the event log's value helpers: -1 (or below) and empty texts are null.
nlohmann::json IntOrNull(std::int32_t v) { return v < 0 ? nlohmann::json() : nlohmann::json(v); }

nlohmann::json StringOrNull(const std::string& s) {
  return s.empty() ? nlohmann::json() : nlohmann::json(s);
}

}  // namespace

// The raw fields are given only while the discipline is exactly "unknown"; any other text, an
// empty one included, gives null. With an unknown discipline and no fields the result is {} and
// not null, so the two cases can be told apart.
nlohmann::json WeekendInfoFieldsJson(const SessionContext& context) {
  if (context.iracing_discipline != "unknown") return nullptr;
  nlohmann::json fields = nlohmann::json::object();
  for (const auto& [key, value] : context.weekend_info_fields) fields[key] = value;
  return fields;
}

nlohmann::json BuildRuntimeContextJson(const SimFrame& frame) {
  const SessionContext& c = frame.context;
  nlohmann::json j = nlohmann::json::object();
  j["DriverCarIdx"] = IntOrNull(c.driver_car_idx);
  j["PlayerCarIdx"] = IntOrNull(c.player_car_idx);
  j["SessionNum"] = IntOrNull(c.session_num);
  j["UserName"] = StringOrNull(c.driver_user_name);
  j["UserID"] = StringOrNull(c.driver_user_id);
  j["CarNumber"] = StringOrNull(c.car_number);
  j["CarScreenName"] = StringOrNull(c.car_screen_name);
  // Tested for presence, not sign: a rating of 0 is written as 0, and only an absent one becomes
  // null.
  j["IRating"] = c.irating ? nlohmann::json(*c.irating) : nlohmann::json();
  j["LicString"] = StringOrNull(c.license_string);
  // The player's index wins when it is 0 or above. Player 3 and driver 7 give 3, player -1 and
  // driver 7 give 7, and -1 for both gives null.
  j["CarIdx"] = IntOrNull(c.player_car_idx >= 0 ? c.player_car_idx : c.driver_car_idx);
  j["TrackDisplayName"] = StringOrNull(c.track_display_name);
  j["TrackName"] = StringOrNull(c.track_name);
  j["TrackNameShort"] = StringOrNull(c.track_short_name);
  j["TrackID"] = StringOrNull(c.track_id);
  j["SessionID"] = StringOrNull(c.sim_session_id);
  j["SubSessionID"] = StringOrNull(c.subsession_id);
  j["SessionType"] = StringOrNull(c.session_type);
  j["SessionName"] = StringOrNull(c.session_name);
  j["context_quality"] = StringOrNull(c.context_quality);
  j["accepted"] = c.accepted;
  j["track_context_accepted"] = c.track_context_accepted;
  j["car_context_accepted"] = c.car_context_accepted;
  j["session_context_accepted"] = c.session_context_accepted;
  j["driver_row_matched"] = c.driver_row_matched;
  j["session_row_matched"] = c.session_row_matched;
  // Set before the loop so that an empty list is written as []; without this line the key would be
  // left out.
  j["missing_fields"] = nlohmann::json::array();
  for (const std::string& key : c.missing_fields) j["missing_fields"].push_back(key);
  j["weekend_info_fields"] = WeekendInfoFieldsJson(c);
  j["driver_info_source"] = StringOrNull(c.driver_info_source);
  j["weekend_info_source"] = StringOrNull(c.weekend_info_source);
  j["session_info_source"] = StringOrNull(c.session_info_source);
  j["track_resolution_source"] = StringOrNull(c.track_resolution_source);
  j["car_resolution_source"] = StringOrNull(c.car_resolution_source);
  j["setup_resolution_source"] = StringOrNull(c.setup_resolution_source);
  j["session_context_source"] = StringOrNull(frame.session_context_source);
  return j;
}

}  // namespace omb
