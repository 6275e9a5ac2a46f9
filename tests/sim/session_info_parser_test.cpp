#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture/sim/session_info_parser.h"
#include "capture/sim/value_parsers.h"
#include "platform/utf8.h"
#include "tests/sim/context_json.h"
#include "tests/support/temp_env.h"

namespace {

using nlohmann::json;
using omb::ParseSessionInfoYaml;
using omb::SessionContext;

std::string Fixture(const std::string& name) { return qvtest::ReadText(qvtest::SimDataPath(name)); }

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

const omb::DriverEntry* FindDriver(const SessionContext& c, int car_idx) {
  for (const omb::DriverEntry& d : c.drivers) {
    if (d.car_idx == car_idx) return &d;
  }
  return nullptr;
}

// Golden contexts of the full texts. Set QV_UPDATE_GOLDEN=1 to rewrite the files after a
// deliberate change, then review the diff.
TEST(SessionInfoParser, GoldenContexts) {
  const struct {
    const char* text;
    int requested;
  } cases[] = {{"race_weekend.yaml", 2},
               {"lone_practice.yaml", 0},
               {"onlooker.yaml", 1},
               {"driverinfo_first.yaml", -1}};
  const bool update = std::getenv("QV_UPDATE_GOLDEN") != nullptr;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    const std::string golden_name = std::string(k.text) + ".context.json";
    const SessionContext c = ParseSessionInfoYaml(Fixture(k.text), k.requested);
    const std::string got = qvtest::ContextToJson(c).dump(1) + "\n";
    if (update) {
      qvtest::WriteText(qvtest::SimDataPath(golden_name), got);
      continue;
    }
    EXPECT_EQ(got, Fixture(golden_name));
  }
}

// Facts of the race weekend checked one by one, so a golden update cannot hide them.
TEST(SessionInfoParser, RaceWeekend) {
  const SessionContext c = ParseSessionInfoYaml(Fixture("race_weekend.yaml"), 2);
  EXPECT_EQ(c.context_quality, "complete");
  EXPECT_TRUE(c.missing_fields.empty());
  EXPECT_EQ(c.track_id, "145");
  EXPECT_EQ(c.track_id_number, 145);
  EXPECT_EQ(c.track_short_name, "Barcelona");
  EXPECT_EQ(c.track_config_name, "Grand Prix");
  EXPECT_DOUBLE_EQ(c.track_length_m, 4660.0);
  EXPECT_NEAR(c.track_pit_speed_limit_mps, 22.2222, 1e-4);
  EXPECT_EQ(c.iracing_discipline, "road");
  EXPECT_EQ(c.iracing_road_category, "unknown");
  EXPECT_EQ(c.weekend_info_fields.at("NumStarters"), "45");
  EXPECT_EQ(c.weekend_info_fields.at("TelemetryDiskFile"), "");
  EXPECT_EQ(c.setup_mode, "fixed");  // WeekendOptions: IsFixedSetup: 1
  EXPECT_EQ(c.series_id_raw, "231");
  EXPECT_FALSE(c.is_ranked_raw.has_value());  // "Official" is not a ranked key

  EXPECT_EQ(c.session_num, 2);
  EXPECT_EQ(c.session_type, "Race");
  EXPECT_EQ(c.session_name, "RACE");
  EXPECT_EQ(c.sim_session_id, "231567890");

  EXPECT_EQ(c.player_car_idx, 12);
  EXPECT_EQ(c.driver_user_name, "Lena Berg");
  const omb::DriverEntry* me = FindDriver(c, 12);
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(c.driver_user_name, me->user_name);
  EXPECT_EQ(c.car_number, "22");
  EXPECT_EQ(c.car_screen_name, "Porsche 911 GT3 R (992)");
  EXPECT_EQ(c.car_class_name, "GT3 Class");
  EXPECT_EQ(c.car_class_id, 2708);
  EXPECT_EQ(c.pace_car_idx, 0);
  EXPECT_EQ(c.driver_car_fuel_max_ltr, 120.0);

  ASSERT_EQ(c.drivers.size(), 46u);
  for (std::size_t i = 0; i < c.drivers.size(); ++i) EXPECT_EQ(c.drivers[i].car_idx, int(i));
  const omb::DriverEntry& pace = c.drivers[0];
  EXPECT_EQ(pace.user_name, "Pace Car");
  EXPECT_EQ(pace.car_number, "0");
  EXPECT_EQ(pace.country_code, "");  // FlairID 0 and FlairName "*"
  EXPECT_EQ(pace.position, -1);       // not in the results
  EXPECT_EQ(pace.car_class_color, 0xffffff);
  EXPECT_EQ(me->car_class_color, 0xffda59);
  EXPECT_EQ(c.drivers[31].car_class_color, 0x33ceff);
  EXPECT_EQ(me->car_class_est_lap_time, 104.2137);

  // Country codes: flair id wins over a code given before it; names fill what is empty.
  EXPECT_EQ(c.drivers[10].country_code, "es");  // FlairID 198
  EXPECT_EQ(c.drivers[15].country_code, "us");  // FlairID 0, FlairName United States
  EXPECT_EQ(c.drivers[9].country_code, "gb");   // FlairID 0, FlairName Wales
  EXPECT_EQ(c.drivers[21].country_code, "it");  // CountryCode NL, then FlairID 101
  EXPECT_EQ(c.drivers[2].country_code, "de");   // FlairID 77; FlairShortName DE not needed

  // Only the race's rows, all 45 of them, written back into the roster.
  ASSERT_TRUE(c.race_results_positions.is_array());
  EXPECT_EQ(c.race_results_positions.size(), 45u);
  for (const json& row : c.race_results_positions) {
    const omb::DriverEntry* d = FindDriver(c, row["car_idx"].get<int>());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->position, row["position"].get<int>());
    EXPECT_EQ(d->class_position, row["class_position"].get<int>() + 1);
    EXPECT_EQ(d->fastest_time, row["fastest_time"].get<double>());
    // The roster comes after the results in the text; the names are filled in from it.
    EXPECT_EQ(row["driver_name"], d->user_name);
    if (row["car_idx"] == 12) {
      EXPECT_EQ(c.player_start_position, row["start_position"].get<int>());
      EXPECT_EQ(c.player_finish_position, row["position"].get<int>());
    }
  }
  ASSERT_TRUE(c.player_start_position.has_value());
  ASSERT_TRUE(c.player_finish_position.has_value());
  EXPECT_EQ(c.player_positions_gained_net, *c.player_start_position - *c.player_finish_position);

  EXPECT_EQ(c.sector_start_pcts,
            (std::vector<float>{0.0f, 0.297302f, 0.621055f, 0.861930f}));
  EXPECT_EQ(c.qualify_results, (std::vector<omb::QualifyResult>{
                                   {12, 1}, {5, 2}, {31, 1}, {7, 4}, {33, 3}, {9, -1}}));

  const json setup = json::parse(c.raw_setup_json);
  EXPECT_EQ(setup["UpdateCount"], "2");
  EXPECT_EQ(setup["TiresAero"]["LeftFront"]["LastTempsOMI"], "81C, 83C, 85C");
  EXPECT_EQ(setup["Chassis"]["Rear"]["FuelLevel"], "86.0 L");
}

// Line endings and a byte-order mark change nothing.
TEST(SessionInfoParser, CrLfAndByteOrderMark) {
  const std::string text = Fixture("lone_practice.yaml");
  const SessionContext plain = ParseSessionInfoYaml(text, 0);
  EXPECT_EQ(plain.context_quality, "complete");
  EXPECT_EQ(ParseSessionInfoYaml(Replace(text, "\n", "\r\n"), 0), plain);
  EXPECT_EQ(ParseSessionInfoYaml("\xEF\xBB\xBF" + text, 0), plain);
  EXPECT_EQ(ParseSessionInfoYaml("\xEF\xBB\xBF" + text.substr(4), 0), plain);  // BOM on the header
}

TEST(SessionInfoParser, EmptyTextGivesTheDefaults) {
  for (const char* text : {"", "---\n...\n", "\n\n  \n"}) {
    const SessionContext c = ParseSessionInfoYaml(text, 3);
    SessionContext expected;
    expected.session_num = 3;
    expected.EvaluateCompleteness();
    EXPECT_EQ(c, expected) << text;
    EXPECT_EQ(c.context_quality, "missing");
    EXPECT_TRUE(c.race_results_positions.is_null());
  }
}

TEST(SessionInfoParser, TabIndentedLines) {
  const SessionContext c = ParseSessionInfoYaml(
      "WeekendInfo:\n"
      " TrackName: spa\n"
      "\tTrackID: 5\n"        // indentation 0: not a WeekendInfo line
      " TrackLength: 7.00 km\n"
      "\tDriverInfo:\n"       // read as a section header
      " DriverCarIdx: 3\n",
      -1);
  EXPECT_EQ(c.weekend_info_fields.count("TrackID"), 0u);
  EXPECT_EQ(c.track_id_number, -1);
  EXPECT_EQ(c.track_id, "5");  // found afterwards by the raw-text search, text only
  EXPECT_EQ(c.track_length_m, 7000.0);
  EXPECT_EQ(c.driver_car_idx, 3);
}

const char* kThreeSessions =
    "SessionInfo:\n"
    " Sessions:\n"
    " - SessionNum: 0\n"
    "   SessionType: Practice\n"
    "   SessionName: PRACTICE\n"
    "   SeriesName: First Series\n"
    "   ResultsPositions:\n"
    "   - Position: 1\n"
    "     CarIdx: 1\n"
    " - SessionNum: 1\n"
    "   SessionType: Qualify\n"
    "   SessionName: QUALIFY\n"
    "   SeriesName: Second Series\n"
    "   ResultsPositions:\n"
    "   - Position: 1\n"
    "     CarIdx: 2\n"
    "   - Position: 2\n"
    "     CarIdx: 1\n"
    " - SessionNum: 2\n"
    "   SessionType: Race\n"
    "   SessionName: \n"
    "   ResultsPositions:\n"
    "   - Position: 1\n"
    "     CarIdx: 3\n"
    "   ResultsFastestLap:\n"
    "   - CarIdx: 3\n"
    "     FastestTime: 80.1\n"
    "   SessionType: Heat\n";

TEST(SessionInfoParser, RequestedSessionOnly) {
  const SessionContext c = ParseSessionInfoYaml(kThreeSessions, 1);
  EXPECT_EQ(c.session_num, 1);
  EXPECT_EQ(c.session_type, "Qualify");
  EXPECT_EQ(c.session_name, "QUALIFY");
  EXPECT_EQ(c.series_name_raw, "Second Series");
  EXPECT_TRUE(c.session_row_matched);
  ASSERT_EQ(c.race_results_positions.size(), 2u);
  EXPECT_EQ(c.race_results_positions[0]["car_idx"], 2);
  EXPECT_EQ(c.race_results_positions[1]["car_idx"], 1);

  // The fastest-lap list starts an entry without a number: the "Heat" line after it is not
  // applied to session 2.
  const SessionContext race = ParseSessionInfoYaml(kThreeSessions, 2);
  EXPECT_EQ(race.session_type, "Race");
  // Its empty name is searched for in the raw text before the type is copied into it, and
  // the first "SessionName" line of the text wins.
  EXPECT_EQ(race.session_name, "PRACTICE");
  ASSERT_EQ(race.race_results_positions.size(), 1u);
  EXPECT_EQ(race.race_results_positions[0]["car_idx"], 3);

  const SessionContext none = ParseSessionInfoYaml(kThreeSessions, 7);
  EXPECT_FALSE(none.session_row_matched);
  EXPECT_EQ(none.session_type, "Practice");  // left empty, then found in the raw text
  EXPECT_TRUE(none.race_results_positions.is_null());
  EXPECT_EQ(none.session_num, 7);
}

TEST(SessionInfoParser, NegativeRequestAppliesEveryEntry) {
  const SessionContext c = ParseSessionInfoYaml(kThreeSessions, -1);
  EXPECT_EQ(c.session_type, "Heat");         // the fastest-lap "entry" counts too
  EXPECT_EQ(c.session_name, "QUALIFY");      // an empty name never replaces
  EXPECT_EQ(c.series_name_raw, "First Series");
  EXPECT_EQ(c.session_num, 2);
  EXPECT_TRUE(c.session_row_matched);
  ASSERT_EQ(c.race_results_positions.size(), 4u);
}

TEST(SessionInfoParser, SessionTypeEmptyClearsButNameDoesNot) {
  // The first type sits on the item line, where the raw-text search never looks.
  const SessionContext c = ParseSessionInfoYaml(
      "SessionInfo:\n Sessions:\n - SessionType: Warmup\n   SessionName: WARMUP\n"
      "   SessionType: \n   SessionName: \n",
      -1);
  EXPECT_EQ(c.session_type, "");
  EXPECT_EQ(c.session_name, "WARMUP");

  const SessionContext only_type = ParseSessionInfoYaml(
      "SessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Warmup\n", 0);
  EXPECT_EQ(only_type.session_name, "Warmup");  // no name anywhere: the type
}

TEST(SessionInfoParser, ResultRowFields) {
  const SessionContext c = ParseSessionInfoYaml(
      "DriverInfo:\n DriverCarIdx: 1\n Drivers:\n - CarIdx: 1\n   UserName: Ana Ruiz\n"
      "SessionInfo:\n Sessions:\n - SessionNum: 0\n   ResultsPositions:\n"
      "   - Pos: 3\n     ClassPos: 0\n     CarIdx: 1\n     StartPos: 7\n"
      "     FastestTime: 91.5\n     LastTime: -1\n     ReasonOutStr: Running\n"
      "   - CarIdx: 2\n     DriverName: Guest Driver\n     Position: abc\n",
      0);
  ASSERT_EQ(c.race_results_positions.size(), 2u);
  EXPECT_EQ(c.race_results_positions[0],
            (json{{"car_idx", 1}, {"position", 3}, {"finish_position", 3},
                  {"overall_position", 3}, {"class_position", 0}, {"start_position", 7},
                  {"fastest_time", 91.5}, {"last_time", -1.0}, {"driver_name", "Ana Ruiz"},
                  {"reason_out", "Running"}, {"reason_out_str", "Running"}}));
  EXPECT_EQ(c.race_results_positions[1]["driver_name"], "Guest Driver");
  EXPECT_EQ(c.race_results_positions[1]["position"], json());
  const omb::DriverEntry& d = c.drivers.at(0);
  EXPECT_EQ(d.position, 3);
  EXPECT_EQ(d.class_position, 1);
  EXPECT_EQ(d.fastest_time, 91.5);
  EXPECT_EQ(d.last_time, -1.0);  // only a time above 0 is taken
  // The player's positions are resolved once the whole text is read.
  EXPECT_EQ(c.player_start_position, 7);
  EXPECT_EQ(c.player_finish_position, 3);
  EXPECT_EQ(c.player_positions_gained_net, 4);
}

TEST(SessionInfoParser, PlayerPositionsWithPlayerIndexFirst) {
  const SessionContext c = ParseSessionInfoYaml(Fixture("driverinfo_first.yaml"), -1);
  EXPECT_EQ(c.player_start_position, 3);
  EXPECT_EQ(c.player_finish_position, 1);
  EXPECT_EQ(c.player_positions_gained_net, 2);
  // Names come from the roster read earlier.
  EXPECT_EQ(c.race_results_positions[0]["driver_name"], "Pedro Silva");

  // Start minus finish never overflows.
  const SessionContext wide = ParseSessionInfoYaml(
      "DriverInfo:\n PlayerCarIdx: 0\nSessionInfo:\n Sessions:\n - SessionNum: 0\n"
      "   ResultsPositions:\n   - CarIdx: 0\n     StartPosition: 2147483647\n"
      "     Position: -5\n",
      0);
  EXPECT_EQ(wide.player_positions_gained_net, 2147483647);
}

TEST(SessionInfoParser, RosterEntries) {
  const SessionContext c = ParseSessionInfoYaml(Fixture("driverinfo_first.yaml"), -1);
  // Car 4 appears twice: one entry, at the first place, with the second entry's values.
  ASSERT_EQ(c.drivers.size(), 3u);
  EXPECT_EQ(c.drivers[0].car_idx, 0);
  EXPECT_EQ(c.drivers[1].car_idx, 4);
  EXPECT_EQ(c.drivers[2].car_idx, 7);
  EXPECT_EQ(c.drivers[1].car_number, "4");
  EXPECT_EQ(c.drivers[1].car_name, "Dallara IR18");
  EXPECT_EQ(c.drivers[1].car_class_name, "IR18");
  EXPECT_FALSE(c.drivers[1].irating.has_value());  // 9999999999 does not fit 32 bits
  EXPECT_EQ(c.drivers[1].car_class_color, -1);     // nor the colour range
  EXPECT_EQ(c.drivers[1].position, 1);
  EXPECT_EQ(c.drivers[1].class_position, 1);
  EXPECT_EQ(c.drivers[2].position, 2);  // the later row overrides the practice's 1
  // The player's fields gather over both entries.
  EXPECT_EQ(c.car_number, "4");
  EXPECT_FALSE(c.irating.has_value());
  EXPECT_EQ(c.setup_mode, "fixed");  // from the setup name "Road Fixed.sto"
  EXPECT_EQ(c.iracing_license_class, "a");  // the "a" of "Class" comes first
  EXPECT_EQ(c.iracing_safety_rating, 2.5);
  EXPECT_EQ(c.series_name_raw, "IndyCar Series");
  EXPECT_EQ(c.iracing_discipline, "oval");
}

TEST(SessionInfoParser, IntegersOutside32BitsAreRefused) {
  const SessionContext c = ParseSessionInfoYaml(
      "DriverInfo:\n DriverCarIdx: 4294967296\n PaceCarIdx: 9999999999\n Drivers:\n"
      " - CarIdx: 9999999999\n   UserName: Ghost\n"
      " - CarIdx: 2\n   CarID: 99999999999\n   CarClassID: -9999999999\n",
      -1);
  EXPECT_EQ(c.driver_car_idx, -1);
  EXPECT_EQ(c.pace_car_idx, -1);
  ASSERT_EQ(c.drivers.size(), 1u);
  EXPECT_EQ(c.drivers[0].car_idx, 2);
  EXPECT_EQ(c.drivers[0].car_id, -1);
  EXPECT_EQ(c.drivers[0].car_class_id, -1);
}

TEST(SessionInfoParser, CarClassColor) {
  const struct {
    const char* value;
    int expected;
  } cases[] = {{"0x10", 16},         {"0xff", 255},     {"0XFFDA59", 0xffda59}, {"-1", -1},
               {"16777215", 16777215}, {"16777216", -1}, {"010", 8},           {"09", 0},
               {"0x", 0},            {"12abc", 12},     {"abc", -1},           {"+0x20", 32},
               {"0x1000000ff", -1},  {"0xffffffffffffffffffff", -1},       {"-0", 0}};
  for (const auto& k : cases) {
    const SessionContext c = ParseSessionInfoYaml(
        std::string("DriverInfo:\n Drivers:\n - CarIdx: 1\n   CarClassColor: ") + k.value + "\n",
        -1);
    ASSERT_EQ(c.drivers.size(), 1u);
    EXPECT_EQ(c.drivers[0].car_class_color, k.expected) << k.value;
  }
}

TEST(SessionInfoParser, CountryCodeSources) {
  const SessionContext c = ParseSessionInfoYaml(
      "DriverInfo:\n Drivers:\n"
      " - CarIdx: 1\n   CountryCode: NL\n   FlairID: 104\n"  // mapped id replaces
      " - CarIdx: 2\n   FlairName: Czechia\n   FlairID: 0\n"  // unknown id keeps the name's
      " - CarIdx: 3\n   FlairShortName: ESP\n   FlairName: France\n"  // name only fills empty
      " - CarIdx: 4\n   FlairShortName: GBRX\n   FlairName: *\n"  // too long, and "*"
      " - CarIdx: 5\n   CountryCode: *\n   FlairName: Ivory Coast\n",
      -1);
  const char* expected[] = {"jp", "cz", "ESP", "", "ci"};
  ASSERT_EQ(c.drivers.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c.drivers[i].country_code, expected[i]) << i + 1;
}

TEST(SessionInfoParser, PlayerLicence) {
  const struct {
    const char* lines;
    const char* license_class;
    std::optional<double> rating;
  } cases[] = {
      // The simulator's order: the numbers, then the text the driver sees, which decides.
      {"   LicLevel: 20\n   LicSubLevel: 423\n   LicString: A 4.23\n", "a", 4.23},
      {"   LicLevel: 1\n   LicSubLevel: 1\n   LicString: R 0.01\n", "rookie", 0.01},
      {"   LicString: A 3.45\n   LicLevel: 4\n   LicSubLevel: 120\n", "a", 3.45},
      {"   LicLevel: 8\n   LicSubLevel: 250\n   LicString: D 2.50\n", "d", 2.5},
      // Without a text that names a class: four levels per class, hundredths.
      {"   LicLevel: 1\n   LicSubLevel: 1\n", "rookie", 0.01},
      {"   LicLevel: 4\n", "rookie", std::nullopt},
      {"   LicLevel: 5\n", "d", std::nullopt},
      {"   LicLevel: 12\n", "c", std::nullopt},
      {"   LicLevel: 13\n", "b", std::nullopt},
      {"   LicLevel: 20\n", "a", std::nullopt},
      {"   LicLevel: 21\n", "unknown", std::nullopt},
      {"   LicLevel: 0\n", "unknown", std::nullopt},
      {"   LicSubLevel: 345\n", "unknown", 3.45},
      {"   LicenseSubLevel: 7\n", "unknown", 0.07},
      {"   SafetyRating: 4.5\n", "unknown", 4.5},
      {"   SafetyRating: 345\n", "unknown", 3.45},
      {"   LicSubLevel: 250\n   LicString: guest\n", "unknown", 2.5},
  };
  for (const auto& k : cases) {
    const SessionContext c = ParseSessionInfoYaml(
        std::string("DriverInfo:\n DriverCarIdx: 2\n Drivers:\n - CarIdx: 2\n") + k.lines, -1);
    EXPECT_EQ(c.iracing_license_class, k.license_class) << k.lines;
    ASSERT_EQ(c.iracing_safety_rating.has_value(), k.rating.has_value()) << k.lines;
    if (k.rating) {
      EXPECT_NEAR(*c.iracing_safety_rating, *k.rating, 1e-12) << k.lines;
    }
  }
}

TEST(SessionInfoParser, WeekendValues) {
  const struct {
    const char* line;
    double length_m;
    double pit_mps;
  } cases[] = {
      {" TrackLength: 5.51 km\n TrackPitSpeedLimit: 72.42 kph\n", 5510.0, 72.42 / 3.6},
      {" TrackLength: 0.00 km\n TrackPitSpeedLimit: 72\n", -1.0, 0.0},
      {" TrackLength: abc\n TrackPitSpeedLimit: 45 mph\n", -1.0, 45 * 0.44704},
  };
  for (const auto& k : cases) {
    const SessionContext c = ParseSessionInfoYaml(std::string("WeekendInfo:\n") + k.line, -1);
    EXPECT_DOUBLE_EQ(c.track_length_m, k.length_m) << k.line;
    EXPECT_NEAR(c.track_pit_speed_limit_mps, k.pit_mps, 1e-9) << k.line;
  }
}

TEST(SessionInfoParser, SetupMode) {
  const struct {
    const char* text;
    const char* mode;
  } cases[] = {
      {"DriverInfo:\n DriverCarIdx: 0\n Drivers:\n - CarIdx: 0\n   SetupName: Fixed baseline\n",
       "fixed"},
      {"WeekendInfo:\n IsFixedSetup: 0\nDriverInfo:\n DriverCarIdx: 0\n Drivers:\n"
       " - CarIdx: 0\n   SetupName: Fixed baseline\n",
       "open"},
      {"WeekendInfo:\n WeekendOptions:\n  IsFixedSetup: 1\n  FixedSetup: no\n", "open"},
      {"WeekendInfo:\n FixedSetup: maybe\n", "unknown"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(ParseSessionInfoYaml(k.text, -1).setup_mode, k.mode) << k.text;
  }
}

TEST(SessionInfoParser, SetupTree) {
  const std::vector<omb::SetupLine> lines = {{1, "Chassis:"}, {2, "Front:"},
                                             {3, "ArbBlades: 1"}, {1, "Tires:"},
                                             {2, "LeftFront:"}, {3, "ColdPressure: 152 kPa"},
                                             {3, "novalue"}, {2, ": orphan"}};
  EXPECT_EQ(omb::CarSetupLinesToJson(lines),
            json::parse(R"({"Chassis":{"Front":{"ArbBlades":"1"}},
                            "Tires":{"LeftFront":{"ColdPressure":"152 kPa"}}})"));

  const SessionContext blocks = ParseSessionInfoYaml("CarSetup:\n A:\n  B:\n", -1);
  EXPECT_EQ(blocks.raw_setup_json, R"({"A":{"B":{}}})");
  EXPECT_EQ(ParseSessionInfoYaml("CarSetup:\n novalue\n", -1).raw_setup_json, "");
}

// Bytes that are not UTF-8 never make a JSON writer fail later.
TEST(SessionInfoParser, Latin1BytesStayWritable) {
  const std::string text =
      "DriverInfo:\n DriverCarIdx: 1\n Drivers:\n - CarIdx: 1\n   UserName: Jos\xE9 P\xE9rez\n"
      "SessionInfo:\n Sessions:\n - SessionNum: 0\n   ResultsPositions:\n"
      "   - CarIdx: 1\n     ReasonOutStr: Ca\xED" "do\n"
      "CarSetup:\n Ch\xE2ssis:\n  Presi\xF3n: 1,5 bar\n";
  SessionContext c;
  ASSERT_NO_THROW(c = ParseSessionInfoYaml(text, 0));
  ASSERT_NO_THROW((void)c.race_results_positions.dump());
  EXPECT_TRUE(platform::IsValidUtf8(c.raw_setup_json));
  EXPECT_EQ(c.raw_setup_json, "{\"Ch\xEF\xBF\xBDssis\":{\"Presi\xEF\xBF\xBDn\":\"1,5 bar\"}}");
  EXPECT_EQ(c.race_results_positions[0]["driver_name"], "Jos\xEF\xBF\xBD P\xEF\xBF\xBDrez");
  EXPECT_EQ(c.driver_user_name, "Jos\xE9 P\xE9rez");  // plain texts are kept as given

  // What the frame reader hands over after its repair reads cleanly.
  const SessionContext repaired = ParseSessionInfoYaml(platform::Latin1ToUtf8(text), 0);
  EXPECT_EQ(repaired.race_results_positions[0]["driver_name"], "José Pérez");
  EXPECT_EQ(repaired.raw_setup_json, R"({"Châssis":{"Presión":"1,5 bar"}})");
}

TEST(SessionInfoParser, QualifyAndSectorLists) {
  const SessionContext c = ParseSessionInfoYaml(
      "QualifyResultsInfo:\n Results:\n - Position: 0\n   ClassPosition: 0\n   CarIdx: 4\n"
      " - CarIdx: 6\n - ClassPosition: 2\n"
      "SplitTimeInfo:\n Sectors:\n - SectorNum: 2\n   SectorStartPct: 0.6\n"
      " - SectorStartPct: 0.9\n - SectorNum: 0\n   SectorStartPct: 0.0\n"
      " - SectorNum: 1\n Other: 1\n   SectorStartPct: 0.3\n",
      -1);
  EXPECT_EQ(c.qualify_results, (std::vector<omb::QualifyResult>{{4, 1}, {6, -1}}));
  // Sector 1 lost its fraction: the list ended at the line of indentation 1.
  EXPECT_EQ(c.sector_start_pcts, (std::vector<float>{0.0f, 0.6f, 0.9f}));
}

TEST(SessionInfoParser, RawTextFallbacks) {
  // A spectator (DriverCarIdx -1) has no driver or car of its own: nothing is borrowed from
  // the roster, whose first row is the pace car.
  const SessionContext c = ParseSessionInfoYaml(Fixture("onlooker.yaml"), 1);
  EXPECT_FALSE(c.driver_row_matched);
  EXPECT_EQ(c.driver_car_idx, -1);
  for (const std::string* field : {&c.driver_user_name, &c.driver_user_id, &c.car_number,
                                   &c.car_screen_name, &c.car_display_name, &c.car_class_name}) {
    EXPECT_EQ(*field, "");
  }
  EXPECT_EQ(c.track_display_name, "Circuit de Spa-Francorchamps");  // other fallbacks still run
  EXPECT_EQ(c.context_quality, "partial");

  // Without DriverCarIdx the search takes the first matching lines, skipping the pace car's
  // row (CarIsPaceCar, or the row PaceCarIdx names).
  const std::string roster =
      "DriverInfo:\n PaceCarIdx: 0\n Drivers:\n"
      " - CarIdx: 0\n   UserName: Pace Car\n   UserID: -1\n   CarNumber: \"0\"\n"
      "   CarScreenName: Safety Car\n"
      " - CarIdx: 1\n   UserName: Marco Rossi\n   UserID: 400037\n   CarNumber: \"11\"\n"
      "   CarScreenName: Ferrari 296 GT3\n"
      " - CarIdx: 2\n   UserName: Pace Two\n   CarIsPaceCar: 1\n";
  const SessionContext named = ParseSessionInfoYaml(roster, -1);
  EXPECT_EQ(named.driver_user_name, "Marco Rossi");
  EXPECT_EQ(named.driver_user_id, "400037");
  EXPECT_EQ(named.car_number, "11");
  EXPECT_EQ(named.car_screen_name, "Ferrari 296 GT3");
  const SessionContext pace_marked = ParseSessionInfoYaml(
      "DriverInfo:\n Drivers:\n - CarIdx: 5\n   UserName: Pace Car\n   CarIsPaceCar: 1\n"
      " - CarIdx: 6\n   UserName: Ana Ruiz\n",
      -1);
  EXPECT_EQ(pace_marked.driver_user_name, "Ana Ruiz");

  // DriverCarIdx naming a spectator's row: that row's own values only.
  const SessionContext watcher_first = ParseSessionInfoYaml(
      "DriverInfo:\n DriverCarIdx: 3\n PaceCarIdx: 0\n Drivers:\n"
      " - CarIdx: 0\n   UserName: Pace Car\n   CarNumber: \"0\"\n"
      " - CarIdx: 3\n   UserName: Eva Watcher\n   UserID: 412233\n   IsSpectator: 1\n",
      -1);
  EXPECT_EQ(watcher_first.driver_user_name, "Eva Watcher");
  EXPECT_EQ(watcher_first.car_number, "");

  // A key written only on item lines is never found.
  const SessionContext none = ParseSessionInfoYaml("Other:\n - SessionNum: 4\n", -1);
  EXPECT_EQ(none.session_num, -1);
}

TEST(FindKeyValueInText, MatchesWholeKeysAtLineStart) {
  const std::string text =
      "\xEF\xBB\xBFTrackName: bom line\n"
      "  TrackNameShort: short\n"
      " - UserName: item\n"
      "   XUserName: prefixed\n"
      "   UserName : spaced\n"
      "\t UserName:   'quoted'  \r\n"
      "SessionNum:4";
  const struct {
    const char* key;
    std::optional<std::string> value;
  } cases[] = {{"TrackName", "bom line"}, {"TrackNameShort", "short"}, {"UserName", "quoted"},
               {"SessionNum", "4"},       {"Track", std::nullopt},   {"", std::nullopt},
               {"Missing", std::nullopt}};
  for (const auto& k : cases) EXPECT_EQ(omb::FindKeyValueInText(text, k.key), k.value) << k.key;
}

// The allocation-free line helpers give what the value parsers give.
TEST(LineHelpers, AgreeWithTheValueParsers) {
  for (const char* line :
       {"", "  ", "Key: value", "  Key:value  ", "Key:", ":value", "Key: 'x'", "Key: \"x",
        "Key: \"\"", "\xEF\xBB\xBFKey: v", "\xEF\xBB\xBF", "\xEF\xBB\xBF  Key: v", "no colon",
        "\t\vKey : a: b \f", "Key: '", "Key: 'ab\""}) {
    EXPECT_EQ(omb::TrimAsciiWhitespaceView(line), omb::TrimAsciiWhitespace(line)) << line;
    const auto view = omb::SplitKeyValueView(line);
    const auto owned = omb::SplitKeyValue(line);
    ASSERT_EQ(view.has_value(), owned.has_value()) << line;
    if (view) {
      EXPECT_EQ(view->key, owned->key) << line;
      EXPECT_EQ(view->value, owned->value) << line;
    }
  }
}

}  // namespace
