/*
 * Checks what the store records in the queue database: the form of its ids, the rows of sessions
 * and laps as they are opened, sampled and closed, and the helpers that shape names, numbers and
 * the session context. The store writes behind its callers, so the fixture tests call
 * CommitOpenTransaction before they look at rows through a separate Peer connection. A session is
 * opened first, which also opens its first lap; samples and further laps use the ids it returned,
 * and laps are closed before their session. Times come from the environment's clock, which lets
 * the tests expect exact timestamps.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <sstream>

#include "tests/store/store_fixture.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono;
using storetest::Peer;
using storetest::StoreTest;

TEST(StoreIds, CaptureIdFormInLocalTime) {
  qvtest::TempEnv env("QQQ-2");  // two hours east of UTC
  env.clock().SetUtc(sys_days(year(2026) / 12 / 14) + hours(2) + minutes(17) +
                     microseconds(42));
  std::string id = omb::MakeCaptureId();
  // "cap_", local date "_" time "_" microseconds "_", ten lower-case hexadecimal digits.
  ASSERT_EQ(id.size(), 37u);
  // 4 characters of "cap_", 9 for the date, 7 for the time and 7 for the microseconds, each with
  // its underscore, make 27; the ten random digits bring it to 37. 02:17 UTC is 04:17 in this
  // zone.
  EXPECT_EQ(id.substr(0, 27), "cap_20261214_041700_000042_") << id;
  for (char ch : id.substr(27)) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << id;
  std::set<std::string> tails;
  for (int i = 0; i < 50; ++i) tails.insert(omb::RandomHex(10));
  // The tails are random, so the test asks for more than 45 different ones out of 50 instead of
  // 50, which leaves room for a chance repeat.
  EXPECT_GT(tails.size(), 45u);
}

// The ids nest: "local-" and the 37 characters of the capture id make 43, "session-" before that
// makes 51, and the lap id is the session id with "-lap-1". The frame says lap 0, but lap numbers
// start at 1, so the first lap is recorded as 1. Its start is the session time in milliseconds,
// 100000 for 100 s.
TEST_F(StoreTest, SessionIdsAndFirstLap) {
  omb::SimFrame f = Frame();
  f.lap = 0;
  auto ids = store_.OpenSession(f, omb::CaptureSettings{});
  EXPECT_EQ(ids.local_capture_id.size(), 43u);
  EXPECT_EQ(ids.local_session_id.size(), 51u);
  EXPECT_EQ(ids.local_session_id, "session-" + ids.local_capture_id);
  EXPECT_THAT(ids.local_capture_id, testing::StartsWith("local-cap_"));
  EXPECT_EQ(ids.local_lap_id, ids.local_session_id + "-lap-1");
  store_.CommitOpenTransaction();  // the rows are written behind
  Peer peer(path_);
  EXPECT_EQ(peer.Rows("SELECT local_lap_id, lap_number, status, lap_started_at_ms, "
                      "first_sample_index FROM local_laps"),
            (std::vector<std::vector<std::string>>{
                {ids.local_lap_id, "1", "open", "100000", "0"}}));
}

TEST_F(StoreTest, LapIdAndLapNumberTable) {
  auto ids = store_.OpenSession(Frame(), omb::CaptureSettings{});
  Peer peer(path_);
  // Numbers below 1 become 1 in the id as well as in the column. 0 and -2 therefore name the same
  // lap, and the second call meets the row that is already there.
  const std::pair<std::int32_t, std::string> cases[] = {{0, "1"}, {-2, "1"}, {3, "3"}, {12, "12"}};
  for (const auto& [lap, expected] : cases) {
    std::string id = store_.OpenLap(ids.local_session_id, lap, 5.0);
    store_.CommitOpenTransaction();
    EXPECT_EQ(id, ids.local_session_id + "-lap-" + expected);
    EXPECT_EQ(id, omb::MakeLapId(ids.local_session_id, lap));
    EXPECT_EQ(peer.Text("SELECT lap_number FROM local_laps WHERE local_lap_id='" + id + "'"),
              expected);
  }
  // Without a session there is nothing to attach a lap to, and the empty id returned tells the
  // caller so.
  EXPECT_EQ(store_.OpenLap("", 3, 1.0), "");
}

// Opening a lap number again returns the same id and reuses the row: its status goes back to
// "open" and updated_at moves to the new time, but the start stays at 200 s although the second
// call passes 300.
TEST_F(StoreTest, ReopeningALapKeepsItsStart) {
  auto ids = store_.OpenSession(Frame(), omb::CaptureSettings{});
  std::string lap3 = store_.OpenLap(ids.local_session_id, 3, 200.0);
  store_.CloseLap(lap3, 290.0, true, "", "");
  env_.clock().Advance(seconds(5));
  EXPECT_EQ(store_.OpenLap(ids.local_session_id, 3, 300.0), lap3);
  store_.CommitOpenTransaction();
  Peer peer(path_);
  EXPECT_EQ(peer.Rows("SELECT COUNT(*), status, lap_started_at_ms, updated_at FROM local_laps "
                      "WHERE lap_number=3"),
            (std::vector<std::vector<std::string>>{
                {"1", "open", "200000", "2026-03-14T12:00:05Z"}}));
}

// Session times are turned into whole milliseconds that fit 32 bits, and the lap time is the
// difference of the two, never less than 1 ms. 100.0 and 100.0004 both give 100000 ms, so the lap
// time is 0.001 s and not 0. Negative and NaN times count as 0. For the end at 1e300 the
// milliseconds stop at 2147483647, and less the start's 1000000000 that leaves 1147483.647 s.
TEST_F(StoreTest, LapCloseTimesAndValues) {
  auto ids = store_.OpenSession(Frame(), omb::CaptureSettings{});
  Peer peer(path_);
  struct Case {
    double start;
    double end;
    std::string ended_ms;
    std::string seconds;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {100.0, 100.0004, "100000", "0.001"},
      {100.0, 190.5, "190500", "90.5"},
      {-5.0, -3.0, "0", "0.001"},
      {nan, nan, "0", "0.001"},
      // Long sessions saturate instead of wrapping.
      {1e6, 1e300, "2147483647", "1147483.647"},
  };
  // Each case takes a lap number of its own, 11 to 15, so no case meets another's row. Even
  // numbers are closed as valid and odd ones as invalid, which covers both without more cases.
  int lap = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    std::string id = store_.OpenLap(ids.local_session_id, ++lap, c.start);
    // An empty reason is stored as NULL, and an empty lap type as "normal".
    store_.CloseLap(id, c.end, lap % 2 == 0, lap % 2 == 0 ? "" : "off track", "");
    store_.CommitOpenTransaction();
    auto rows = peer.Rows("SELECT status, lap_ended_at_ms, lap_time_seconds, valid, "
                          "invalid_reason, lap_type, track_wetness_max, sample_count FROM "
                          "local_laps WHERE local_lap_id='" + id + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "closed");
    EXPECT_EQ(rows[0][1], c.ended_ms);
    // Compared as numbers, because the text SQLite gives for a floating-point value need not be
    // the one in the table.
    EXPECT_NEAR(std::stod(rows[0][2]), std::stod(c.seconds), 1e-9);
    EXPECT_EQ(rows[0][3], lap % 2 == 0 ? "1" : "0");
    EXPECT_EQ(rows[0][4], lap % 2 == 0 ? "<null>" : "off track");
    EXPECT_EQ(rows[0][5], "normal");
    EXPECT_EQ(rows[0][6], "<null>");
    EXPECT_EQ(rows[0][7], "0");
  }
  std::string id = store_.OpenLap(ids.local_session_id, 40, 1.0);
  store_.CloseLap(id, 2.0, true, "", "pit_lap");
  store_.CommitOpenTransaction();
  EXPECT_EQ(peer.Text("SELECT lap_type FROM local_laps WHERE local_lap_id='" + id + "'"),
            "pit_lap");
}

TEST_F(StoreTest, TrackConditionsTable) {
  struct Case {
    std::vector<double> wetness;
    std::string conditions;
    std::string max;
  };
  // A highest wetness of 0.3 is still dry and a lowest of 0.5 is already wet. What spans the two,
  // like 0.2 with 0.6, or lies between them, like 0.35 with 0.45, is mixed. With no wetness at all
  // the conditions are "unknown" and the maximum is NULL.
  const Case cases[] = {{{}, "unknown", "<null>"},  {{0.0, 0.3}, "dry", "0.3"},
                        {{0.5, 0.9}, "wet", "0.9"}, {{0.2, 0.6}, "mixed", "0.6"},
                        {{0.35, 0.45}, "mixed", "0.45"}, {{0.1, 0.3}, "dry", "0.3"}};
  Peer peer(path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conditions + " " + c.max);
    // A session for each case keeps the samples of one case out of the lowest and highest wetness
    // of the next.
    auto ids = store_.OpenSession(Frame(), omb::CaptureSettings{});
    omb::SimFrame f = Frame();
    int index = 0;
    // This sample must be left out of the range and not be taken as 0. If it were taken as 0, the
    // case of 0.5 and 0.9 would start at 0 and come out as mixed instead of wet.
    store_.InsertLapSample(ids.local_session_id, ids.local_lap_id, index++, f);  // no wetness
    for (double w : c.wetness) {
      f.track_wetness = w;
      ASSERT_TRUE(store_.InsertLapSample(ids.local_session_id, ids.local_lap_id, index++, f));
    }
    store_.CloseLap(ids.local_lap_id, 150.0, true, "", "");
    store_.CloseSession(ids.local_session_id, Frame(), "disconnect");
    store_.CommitOpenTransaction();
    auto rows = peer.Rows("SELECT track_conditions, track_wetness_max FROM local_sessions WHERE "
                          "local_session_id='" + ids.local_session_id + "'");
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{c.conditions, c.max}}));
    EXPECT_EQ(peer.Text("SELECT track_wetness_max FROM local_laps WHERE local_lap_id='" +
                        ids.local_lap_id + "'"),
              c.max);
  }
}

// The three entries each have a different name field set, so the result shows which entry was
// chosen and that the abbreviated name and the initials serve when the full name is missing.
TEST(StoreDriverName, ResolutionTable) {
  omb::DriverEntry a;
  a.car_idx = 4;
  a.abbrev_name = "Diaz, A";
  omb::DriverEntry b;
  b.car_idx = 7;
  b.user_name = "Bea Ruiz";
  omb::DriverEntry c;
  c.car_idx = 9;
  c.initials = "CR";
  struct Case {
    std::string user_name;
    std::int32_t player;
    std::int32_t driver;
    std::string expected;
  };
  // The context's own user name wins unless it is empty or "*". Then the player's car index picks
  // the entry, and the driver's index is used only when the player's is -1. In the last case the
  // player's index is 5, which matches no entry: the name is empty, and the driver's entry 7 is
  // not tried.
  const Case cases[] = {
      {"Ana Diaz", 7, 7, "Ana Diaz"}, {"*", 4, 7, "Diaz, A"}, {"", 4, 7, "Diaz, A"},
      {"*", -1, 7, "Bea Ruiz"},       {"", -1, 9, "CR"},       {"", 5, 7, ""},
  };
  for (const Case& k : cases) {
    omb::SessionContext ctx;
    ctx.driver_user_name = k.user_name;
    ctx.player_car_idx = k.player;
    ctx.driver_car_idx = k.driver;
    ctx.drivers = {a, b, c};
    EXPECT_EQ(omb::ResolveDriverName(ctx), k.expected) << k.user_name << " " << k.player;
  }
}

// The keys are present even when nothing is known, so a reader need not tell a missing key from an
// unknown value. Unset optionals become null, the discipline and setup mode read "unknown", and an
// empty context_quality is passed on as it is.
TEST(StoreContextJson, FreshContextHasAll37Keys) {
  omb::SessionContext ctx;
  ctx.context_quality = "";
  json j = omb::BuildSessionContextJson(ctx);
  EXPECT_EQ(j.size(), 37u);
  EXPECT_EQ(j["context_quality"], "");
  EXPECT_EQ(j["iracing_discipline"], "unknown");
  EXPECT_EQ(j["setup_mode"], "unknown");
  EXPECT_TRUE(j["session_num"].is_null());
  EXPECT_TRUE(j["irating"].is_null());
  EXPECT_TRUE(j["track_id"].is_null());
  EXPECT_TRUE(j["race_results_positions"].is_null());
  ctx.irating = 2500;
  // 0 and false are real values here and must not turn into null as unset ones do.
  ctx.session_num = 0;
  ctx.is_ranked_raw = false;
  ctx.race_results_positions = json::array({json{{"pos", 1}}});
  j = omb::BuildSessionContextJson(ctx);
  EXPECT_EQ(j["irating"], 2500);
  EXPECT_EQ(j["session_num"], 0);
  EXPECT_EQ(j["is_ranked_raw"], false);
  EXPECT_EQ(j["race_results_positions"][0]["pos"], 1);
}

TEST_F(StoreTest, OpenSessionWritesTheRowAndLogs) {
  omb::LoggingSettings ls;
  ls.dir = env_.root() / "logs";
  auto logger = std::make_shared<omb::TelemetryLogger>(ls);
  store_.SetLogger(logger);
  omb::CaptureSettings settings;
  settings.auth_user_id = "acct-9";
  omb::SimFrame f = Frame();
  // With the configuration's name empty its column is NULL, yet the configuration key is still
  // formed, from the short track name: "Road Atlanta (Full)" becomes "config:road-atlanta-full".
  f.context.track_config_name = "";
  f.context.track_short_name = "Road Atlanta (Full)";
  // The driver key keeps this text unchanged, blanks and letters included, while driver_user_id
  // holds the number read from its front, -123.
  f.context.driver_user_id = "  -00123abc";
  f.context.irating = 1900;
  f.context.is_ranked_raw = true;
  f.context.series_name_raw = "Copa S\xe3o";  // Latin-1, not UTF-8
  auto ids = store_.OpenSession(f, settings);
  ASSERT_FALSE(ids.local_session_id.empty());
  store_.CommitOpenTransaction();
  Peer peer(path_);
  auto rows = peer.Rows(
      "SELECT status, sync_status, simulator, source_db_version, client_version, started_at, "
      "driver_key, driver_name, driver_user_id, source_user_id, source_key, track_key, track_id, "
      "track_name, track_config_key, track_config_name, car_key, car_name, car_class_id, "
      "session_num, setup_mode, is_ranked_raw, iracing_discipline, irating, "
      "iracing_license_class, total_laps, track_conditions, upload_batch_count, "
      "iracing_safety_rating FROM local_sessions");
  ASSERT_EQ(rows.size(), 1u);
  // The account id from the settings fills both source_user_id and source_key. A session that has
  // just been opened has 0 laps and unknown track conditions.
  EXPECT_EQ(rows[0], (std::vector<std::string>{
                         "recording", "not_started", "iracing", "2", "iracing",
                         "2026-03-14T12:00:00Z", "iracing:user:  -00123abc", "Ana Diaz", "-123",
                         "acct-9", "acct-9", "iracing:track:road-atlanta", "Road Atlanta",
                         "Michelin Raceway Road Atlanta", "config:road-atlanta-full", "<null>",
                         "iracing:car:67", "Mazda MX-5 Cup", "74", "0", "unknown", "1",
                         "unknown", "1900", "unknown", "0", "unknown", "0", "<null>"}));
  json ctx = json::parse(peer.Text("SELECT session_info_json FROM local_sessions"));
  EXPECT_EQ(ctx.size(), 37u);
  // The single Latin-1 byte is replaced by U+FFFD, the three bytes EF BF BD. nlohmann's dump
  // throws on invalid UTF-8 unless told otherwise, so a raw byte from the simulator must not reach
  // it in that mode.
  EXPECT_EQ(ctx["series_name_raw"], "Copa S\xEF\xBF\xBD" "o");
  EXPECT_EQ(ctx["track_id"], "Road Atlanta");

  auto status = logger->GetStatus();
  EXPECT_EQ(status.capture_id, ids.local_capture_id);
  std::string line = qvtest::ReadText(status.last_file);
  // The log holds one JSON object per line, and the session's start is expected on the first.
  json rec = json::parse(line.substr(0, line.find('\n')));
  EXPECT_EQ(rec["event"], "local_session.started");
  EXPECT_EQ(rec["local_session_id"], ids.local_session_id);
  EXPECT_EQ(rec["sim"], "iracing");
}

// A frame that carries almost nothing still opens a session. What is unknown is stored as NULL,
// not as an empty string or 0; only the track configuration key has a fallback, "config:default".
TEST_F(StoreTest, OpenSessionNullsAndDefaultKeys) {
  omb::SimFrame f;
  f.context.context_quality = "missing";
  auto ids = store_.OpenSession(f, omb::CaptureSettings{});
  ASSERT_FALSE(ids.local_session_id.empty());
  store_.CommitOpenTransaction();
  Peer peer(path_);
  EXPECT_EQ(peer.Rows("SELECT driver_key, driver_user_id, track_key, track_id, track_name, "
                      "track_config_key, car_key, car_class_id, session_num, is_ranked_raw, "
                      "irating FROM local_sessions"),
            (std::vector<std::vector<std::string>>{{"<null>", "<null>", "<null>", "<null>",
                                                    "<null>", "config:default", "<null>",
                                                    "<null>", "<null>", "<null>", "<null>"}}));
}

TEST_F(StoreTest, CloseSessionCompletesTheRow) {
  omb::LoggingSettings ls;
  ls.dir = env_.root() / "logs";
  auto logger = std::make_shared<omb::TelemetryLogger>(ls);
  store_.SetLogger(logger);
  omb::SimFrame start = Frame();
  start.context.irating = 2100;
  auto ids = store_.OpenSession(start, omb::CaptureSettings{});
  for (int i = 0; i < 3; ++i) store_.InsertLapSample(ids.local_session_id, ids.local_lap_id, i, start);
  store_.CloseLap(ids.local_lap_id, 190.0, true, "", "outlap");
  std::string lap2 = store_.OpenLap(ids.local_session_id, 2, 190.0);
  store_.InsertLapSample(ids.local_session_id, lap2, 0, start);

  // The last frame has lost the driver's name, id and entries, and its rating. The name, key and
  // id of the opening must survive that, while the rating follows the last frame and goes from
  // 2100 back to NULL.
  omb::SimFrame end = Frame();
  end.context.driver_user_name = "";
  end.context.drivers.clear();
  end.context.driver_user_id = "";
  end.context.irating.reset();
  end.context.iracing_road_category = "formula_car";
  end.context.player_finish_position = 3;
  end.context.race_results_positions = json::array({json{{"CarIdx", 4}}});
  env_.clock().Advance(minutes(30));
  // The laps are closed before the session, so that the totals and the lap rows are complete when
  // the session row is finished.
  store_.CloseLap(lap2, 250.0, false, "", "");
  store_.CloseSession(ids.local_session_id, end, "idle stop");
  store_.CommitOpenTransaction();

  Peer peer(path_);
  auto rows = peer.Rows(
      "SELECT status, ended_at, driver_name, driver_key, driver_user_id, irating, "
      "iracing_road_category, player_finish_position, race_results_positions, total_laps, "
      "total_samples, track_id FROM local_sessions");
  // Two laps were recorded, with 3 + 1 = 4 samples. The race results are stored as JSON text, and
  // ended_at is 30 minutes after the start because the clock was moved on before the closing.
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{
                      {"closed", "2026-03-14T12:30:00Z", "Ana Diaz", "iracing:user:123456",
                       "123456", "<null>", "formula_car", "3", "[{\"CarIdx\":4}]", "2", "4",
                       "Road Atlanta"}}));
  json manifest = json::parse(peer.Text("SELECT manifest_json FROM local_sessions"));
  EXPECT_EQ(manifest["close_reason"], "idle stop");
  EXPECT_EQ(manifest["closed_at"], "2026-03-14T12:30:00Z");
  // The manifest keeps a full context with the same 37 keys that the opening wrote, now with the
  // values of the last frame.
  EXPECT_EQ(manifest["session_context"].size(), 37u);
  EXPECT_EQ(manifest["session_context"]["iracing_road_category"], "formula_car");
  EXPECT_EQ(peer.Rows("SELECT lap_number, sample_count, lap_type, valid FROM local_laps "
                      "ORDER BY lap_number"),
            (std::vector<std::vector<std::string>>{{"1", "3", "outlap", "1"},
                                                   {"2", "1", "normal", "0"}}));
  std::string text = qvtest::ReadText(logger->GetStatus().last_file);
  EXPECT_THAT(text, testing::HasSubstr("\"event\":\"local_session.closed\""));
  EXPECT_THAT(text, testing::HasSubstr("\"reason\":\"idle stop\""));
}

TEST(StoreAtoi, ReadsLikeAtoiAndSaturates) {
  // Leading blanks and a sign are accepted and reading stops at the first character that is no
  // digit, so "  42abc" gives 42. In "- 5" the sign is not followed by a digit, which gives 0.
  // Values out of range stop at the 32-bit limits. The lower limit is written as a subtraction
  // because 2147483648 by itself does not fit an int.
  const std::pair<std::string, std::int32_t> cases[] = {
      {"123456", 123456}, {"  42abc", 42},          {"-17", -17},
      {"+8", 8},          {"abc", 0},               {"", 0},
      {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1}, {"- 5", 0}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(omb::AtoiSaturated(text), expected) << text;
}

}  // namespace
