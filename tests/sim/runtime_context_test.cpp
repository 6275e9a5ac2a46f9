/*
 * Checks how a frame's session context is turned into JSON. Each test fills an omb::SimFrame or a
 * bare context by hand, calls BuildRuntimeContextJson or WeekendInfoFieldsJson and compares the
 * result with literals. The converter reports the grading stored in the context and does not
 * compute it, so flags, source tags and missing_fields keep their defaults until
 * EvaluateCompleteness has run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/sim/runtime_context.h"

namespace {

using nlohmann::json;

TEST(RuntimeContextJson, FreshFrame) {
  const omb::SimFrame frame;
  const json j = omb::BuildRuntimeContextJson(frame);
  ASSERT_TRUE(j.is_object());
  // Pins the key set: the 24 nulls, two strings, six booleans and two containers checked below add
  // up to 34, so a new key breaks this line even if no other check names it.
  EXPECT_EQ(j.size(), 34u);
  for (const char* key : {"DriverCarIdx", "PlayerCarIdx", "CarIdx", "SessionNum", "UserName",
                          "UserID", "CarNumber", "CarScreenName", "IRating", "LicString",
                          "TrackDisplayName", "TrackName", "TrackNameShort", "TrackID",
                          "SessionID", "SubSessionID", "SessionType", "SessionName",
                          "driver_info_source", "weekend_info_source", "session_info_source",
                          "track_resolution_source", "car_resolution_source",
                          "setup_resolution_source"}) {
    EXPECT_TRUE(j.at(key).is_null()) << key;
  }
  EXPECT_EQ(j["context_quality"], "missing");
  EXPECT_EQ(j["session_context_source"], "fallback_default");
  for (const char* key : {"accepted", "track_context_accepted", "car_context_accepted",
                          "session_context_accepted", "driver_row_matched",
                          "session_row_matched"}) {
    EXPECT_EQ(j.at(key), false) << key;
  }
  EXPECT_EQ(j["missing_fields"], json::array());
  EXPECT_EQ(j["weekend_info_fields"], json::object());
}

TEST(RuntimeContextJson, CarIndexChoice) {
  struct Case {
    int player, driver;
    json player_json, driver_json, car_json;
  } cases[] = {
      {-1, 7, nullptr, 7, 7},
      {-1, -1, nullptr, nullptr, nullptr},
      {4, 7, 4, 7, 4},
      {0, -1, 0, nullptr, 0},
  };
  // CarIdx takes the player index if it is zero or more, else the driver index, else null. Player
  // -1 with driver 7 gives 7, and 4 with 7 gives 4; player 0 is a real index and wins over driver
  // -1.
  for (const Case& k : cases) {
    omb::SimFrame f;
    f.context.player_car_idx = k.player;
    f.context.driver_car_idx = k.driver;
    const json j = omb::BuildRuntimeContextJson(f);
    EXPECT_EQ(j["PlayerCarIdx"], k.player_json) << k.player << "," << k.driver;
    EXPECT_EQ(j["DriverCarIdx"], k.driver_json) << k.player << "," << k.driver;
    EXPECT_EQ(j["CarIdx"], k.car_json) << k.player << "," << k.driver;
  }
}

TEST(RuntimeContextJson, WeekendFieldsOnlyWhileDisciplineUnknown) {
  omb::SessionContext c;
  c.weekend_info_fields = {{"Category", "Legends"}, {"TrackName", "charlotte legends"}};
  EXPECT_EQ(omb::WeekendInfoFieldsJson(c),
            (json{{"Category", "Legends"}, {"TrackName", "charlotte legends"}}));
  // The match is on the exact lower-case "unknown"; "Unknown" with a capital already counts as a
  // known discipline and gives null.
  for (const char* d : {"road", "oval", "Unknown", ""}) {
    c.iracing_discipline = d;
    EXPECT_TRUE(omb::WeekendInfoFieldsJson(c).is_null()) << d;
  }
}

TEST(RuntimeContextJson, GoldenDump) {
  omb::SimFrame f;
  omb::SessionContext& c = f.context;
  c.driver_car_idx = 12;
  c.player_car_idx = 12;
  c.session_num = 2;
  c.driver_user_name = "Lucía Ferrer";
  c.driver_user_id = "412233";
  c.car_number = "17";
  c.car_screen_name = "Mazda MX-5 Cup";
  c.irating = 2450;
  c.license_string = "A 3.45";
  c.track_display_name = "Circuit de Barcelona-Catalunya";
  c.track_name = "barcelona gp";
  c.track_short_name = "Barcelona";
  c.track_id = "145";
  c.sim_session_id = "998877";
  c.subsession_id = "55443322";
  c.session_type = "Race";
  c.session_name = "RACE";
  c.weekend_info_fields = {{"Category", "Road"}};
  c.iracing_discipline = "road";
  c.driver_row_matched = true;
  // Has to follow the assignments it grades. session_row_matched was left false, so the session
  // group is refused and SessionRowMatch is the one missing entry; track and car pass, and two
  // groups of three give "partial".
  c.EvaluateCompleteness();
  f.session_context_source = "session_info_live_partial";

  // The whole text is compared, so key order counts: nlohmann::json sorts object keys by default,
  // with capitals before lower case. dump() leaves non-ASCII letters unescaped.
  EXPECT_EQ(
      omb::BuildRuntimeContextJson(f).dump(),
      R"({"CarIdx":12,"CarNumber":"17","CarScreenName":"Mazda MX-5 Cup","DriverCarIdx":12,)"
      R"("IRating":2450,"LicString":"A 3.45","PlayerCarIdx":12,"SessionID":"998877",)"
      R"("SessionName":"RACE","SessionNum":2,"SessionType":"Race","SubSessionID":"55443322",)"
      R"("TrackDisplayName":"Circuit de Barcelona-Catalunya","TrackID":"145",)"
      R"("TrackName":"barcelona gp","TrackNameShort":"Barcelona","UserID":"412233",)"
      R"("UserName":"Lucía Ferrer","accepted":false,"car_context_accepted":true,)"
      R"("car_resolution_source":"session_info_live","context_quality":"partial",)"
      R"("driver_info_source":"session_info_live","driver_row_matched":true,)"
      R"("missing_fields":["SessionRowMatch"],"session_context_accepted":false,)"
      R"("session_context_source":"session_info_live_partial",)"
      R"("session_info_source":"session_info_live_partial","session_row_matched":false,)"
      R"("setup_resolution_source":"missing","track_context_accepted":true,)"
      R"("track_resolution_source":"session_info_live","weekend_info_fields":null,)"
      R"("weekend_info_source":"session_info_live"})");
}

}  // namespace
