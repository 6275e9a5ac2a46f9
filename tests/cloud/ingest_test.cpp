// The ingest start and finish documents: two golden rows (everything set, everything NULL)
// compared byte for byte, and the value rules that differ from a plain copy.

#include "capture/cloud/ingest.h"

#include <gtest/gtest.h>

#include "tests/store/store_fixture.h"

namespace {
using nlohmann::json;
using storetest::Peer;
using storetest::StoreTest;

// Adds rows by raw SQL through a Peer opened on the database path, not through store_. That lets a
// test put in values such as broken JSON or invalid UTF-8, which the builders must then cope with
// when they read through store_.
class IngestTest : public StoreTest {
 protected:
  void Insert(const std::string& values_sql) { Peer(path_).Exec(values_sql); }
};

// Several values are chosen to differ from what is sent: simulator is 'rfactor' but the document
// says "iracing", is_ranked_raw 2 becomes true, the number 127 in track_id becomes the text "127",
// and track_wetness_max 2 becomes 2.0. The server capture id and session_info_json must not appear
// in the document at all.
constexpr const char* kFullRow =
    "INSERT INTO local_sessions (local_session_id,local_capture_id,status,sync_status,simulator,"
    "source_db_version,client_version,started_at,ended_at,updated_at,driver_key,driver_name,"
    "driver_user_id,source_user_id,source_key,track_key,track_id,track_name,track_config_key,"
    "track_config_name,car_key,car_name,car_class_id,car_class_name,session_type,session_num,"
    "sim_session_id,subsession_id,setup_mode,setup_name,setup_id,raw_setup_json,"
    "available_variables_json,series_name_raw,series_id_raw,is_ranked_raw,track_conditions,"
    "track_wetness_max,total_laps,total_samples,upload_batch_count,iracing_discipline,"
    "iracing_road_category,car_number,irating,license_string,iracing_license_class,"
    "iracing_safety_rating,iracing_mpr,series_fixed_flag_raw,race_results_positions,"
    "player_start_position,player_finish_position,player_positions_gained_net,"
    "server_capture_id,session_info_json) VALUES ("
    "'s-full','local-cap_1','closed','pending','rfactor',2,'iracing','2026-03-14T12:00:00Z',"
    "'2026-03-14T12:30:00Z','2026-03-14T12:31:00Z','iracing:user:123456','Ana Díaz',123456,"
    "'user-1','src-key','iracing:track:road-atlanta',127,'Road Atlanta','config:full-course',"
    "'Full Course','iracing:car:67','Mazda MX-5 Cup',74,'MX-5 Cup','Race',2,'123','456','fixed',"
    "'baseline','77','{\"tyres\":{\"lf\":27.5}}','[{\"name\":\"Speed\",\"unit\":\"m/s\"}]',"
    "'Global Mazda MX-5 Cup','231',2,'wet',2,7,216000,9,'road','sports_car','42',2500,'A 3.50',"
    "'A',3.5,12,0,'{\"1\":5}',5,2,3,'srv-1','{\"not\":\"sent\"}')";

// Columns not named here get the table's defaults. The named ones show that empty values are not
// treated alike: a NULL setup_mode is sent as "", a NULL track_conditions as null, NULL totals as
// 0, an empty source_user_id as null and an empty driver_name as "".
constexpr const char* kNullRow =
    "INSERT INTO local_sessions (local_session_id,local_capture_id,source_db_version,started_at,"
    "updated_at,setup_mode,track_conditions,total_laps,total_samples,upload_batch_count,"
    "source_user_id,driver_name) VALUES ('s-null','',0,'','',NULL,NULL,NULL,NULL,NULL,'','')";

// Compared as text, so key order, spacing and number format count too, for example 2.0 against 2.
// The keys are sorted by name; a new or renamed field has to be added to both documents at its
// sorted place.
TEST_F(IngestTest, GoldenStartDocuments) {
  Insert(kFullRow);
  Insert(kNullRow);
  // The fallback text makes a missing document show up as a readable mismatch.
  EXPECT_EQ(
      omb::BuildIngestStartDocument(store_, "s-full").value_or("<none>"),
      R"({"artifact_kind":"local_sqlite_session","client_version":"iracing","content_encoding":"gzip","local_capture_id":"local-cap_1","protocol_version":1,"session":{"availableVariables":[{"name":"Speed","unit":"m/s"}],"car_class_id":74,"car_class_name":"MX-5 Cup","car_key":"iracing:car:67","car_name":"Mazda MX-5 Cup","car_number":"42","driver_key":"iracing:user:123456","driver_name":"Ana Díaz","driver_user_id":123456,"ended_at":"2026-03-14T12:30:00Z","iracing_discipline":"road","iracing_license_class":"A","iracing_mpr":12,"iracing_road_category":"sports_car","iracing_safety_rating":3.5,"irating":2500,"is_ranked_raw":true,"license_string":"A 3.50","player_finish_position":2,"player_positions_gained_net":3,"player_start_position":5,"race_results_positions":{"1":5},"raw_setup_json":{"tyres":{"lf":27.5}},"series_fixed_flag_raw":false,"series_id_raw":"231","series_name_raw":"Global Mazda MX-5 Cup","session_num":2,"session_type":"Race","setup_id":"77","setup_mode":"fixed","setup_name":"baseline","sim_session_id":"123","simulator":"iracing","source_key":"src-key","source_user_id":"user-1","started_at":"2026-03-14T12:00:00Z","subsession_id":"456","track_conditions":"wet","track_config_key":"config:full-course","track_config_name":"Full Course","track_id":"127","track_key":"iracing:track:road-atlanta","track_name":"Road Atlanta","track_wetness_max":2.0},"source_db_version":2,"totals":{"laps":7,"samples":216000,"upload_batch_count":9}})");
  EXPECT_EQ(
      omb::BuildIngestStartDocument(store_, "s-null").value_or("<none>"),
      R"({"artifact_kind":"local_sqlite_session","client_version":"","content_encoding":"gzip","local_capture_id":"","protocol_version":1,"session":{"availableVariables":null,"car_class_id":null,"car_class_name":"","car_key":"","car_name":"","car_number":null,"driver_key":"","driver_name":"","driver_user_id":null,"ended_at":"","iracing_discipline":null,"iracing_license_class":null,"iracing_mpr":null,"iracing_road_category":null,"iracing_safety_rating":null,"irating":null,"is_ranked_raw":null,"license_string":null,"player_finish_position":null,"player_positions_gained_net":null,"player_start_position":null,"race_results_positions":null,"raw_setup_json":null,"series_fixed_flag_raw":null,"series_id_raw":"","series_name_raw":"","session_num":null,"session_type":"","setup_id":"","setup_mode":"","setup_name":"","sim_session_id":"","simulator":"iracing","source_key":null,"source_user_id":null,"started_at":"","subsession_id":"","track_conditions":null,"track_config_key":"","track_config_name":"","track_id":"","track_key":"","track_name":"","track_wetness_max":null},"source_db_version":0,"totals":{"laps":0,"samples":0,"upload_batch_count":0}})");
}

// The finish document holds upload_batch_count at the top level, while the start document has it
// inside totals. The derive and exports parts are the same for both rows, so they do not depend on
// the stored session.
TEST_F(IngestTest, GoldenFinishDocuments) {
  Insert(kFullRow);
  Insert(kNullRow);
  EXPECT_EQ(omb::BuildIngestFinishDocument(store_, "s-full").value_or("<none>"),
            R"({"derive":{"theoretical_reference":true,"track_map":true},"exports":{"json":false},)"
            R"("local_capture_id":"local-cap_1","totals":{"laps":7,"samples":216000},)"
            R"("upload_batch_count":9})");
  EXPECT_EQ(omb::BuildIngestFinishDocument(store_, "s-null").value_or("<none>"),
            R"({"derive":{"theoretical_reference":true,"track_map":true},"exports":{"json":false},)"
            R"("local_capture_id":"","totals":{"laps":0,"samples":0},"upload_batch_count":0})");
}

// Stores each literal in two columns of one row, to show how the same value is read as embedded
// JSON and as a flag.
TEST_F(IngestTest, EmbeddedJsonAndFlagRules) {
  struct Case {
    const char* stored;  // SQL literal
    json embedded;       // raw_setup_json
    json flag;           // is_ranked_raw from the same literal
  };
  // Text that does not parse as strict JSON is sent as null, and a comment after the array is
  // enough for that. A valid JSON string such as "plain" is kept as a string, and a stored number
  // is embedded as a number. For the flag, NULL stays null, 0 is false and another number such as
  // 2 is true; '[1,2]' begins with a bracket, so it converts to 0 and gives false.
  const Case cases[] = {
      // A text read as an integer follows SQLite's conversion: no leading digits give 0.
      {"'[1,2]'", json::array({1, 2}), false},
      {"'not json'", nullptr, false},
      {"'null'", nullptr, false},
      {"''", nullptr, false},
      {"'\"plain\"'", "plain", false},
      {"'[1] // note'", nullptr, false},
      {"NULL", nullptr, nullptr},
      {"0", 0, false},
      {"2", 2, true},
  };
  // Gives the rows the ids s0 to s8, so that each case has its own session in the one database.
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "s" + std::to_string(n++);
    // The literal is pasted in as it stands, without added quotes, because the table already holds
    // complete SQL literals; otherwise NULL and 2 would turn into text.
    Insert("INSERT INTO local_sessions (local_session_id,local_capture_id,source_db_version,"
           "started_at,updated_at,raw_setup_json,is_ranked_raw) VALUES ('" + id + "','" + id +
           "',1,'t','t'," + c.stored + "," + c.stored + ")");
    json doc = json::parse(omb::BuildIngestStartDocument(store_, id).value_or("{}"));
    // Names the literal in a failure message, since the checks are the same for every row.
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(doc["session"]["raw_setup_json"], c.embedded);
    EXPECT_EQ(doc["session"]["is_ranked_raw"], c.flag);
  }
}

// The bytes 41 FF 42 are "A", a byte that never occurs in UTF-8, and "B". The cast to TEXT keeps
// them unchanged, so the builder meets the bad byte itself and must still give a document.
TEST_F(IngestTest, InvalidUtf8IsReplacedNotRefused) {
  Insert(
      "INSERT INTO local_sessions (local_session_id,local_capture_id,source_db_version,started_at,"
      "updated_at,driver_name) VALUES ('s-bad','c',1,'t','t',CAST(X'41FF42' AS TEXT))");
  auto doc = omb::BuildIngestStartDocument(store_, "s-bad");
  ASSERT_TRUE(doc.has_value());
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. The literal is split before
  // the B because a hex escape takes in every hex digit that follows, and B is one.
  EXPECT_EQ(json::parse(*doc)["session"]["driver_name"], "A\xEF\xBF\xBD" "B");
}

TEST_F(IngestTest, NoRowOrNoConnectionGivesNothing) {
  EXPECT_FALSE(omb::BuildIngestStartDocument(store_, "missing").has_value());
  EXPECT_FALSE(omb::BuildIngestFinishDocument(store_, "missing").has_value());
  // The row is present before the store is closed, so the empty results below come from the closed
  // connection and not from a missing session.
  Insert(kFullRow);
  store_.Close();
  EXPECT_FALSE(omb::BuildIngestStartDocument(store_, "s-full").has_value());
  EXPECT_FALSE(omb::BuildIngestFinishDocument(store_, "s-full").has_value());
}

}  // namespace
