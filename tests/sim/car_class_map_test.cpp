/*
 * Tests how iRacing cars are sorted into formula and sports classes from a local map file, a
 * built-in list of class ids and a list fetched from a server. A typical test writes the map file,
 * builds a map with Make(), calls Load() and then looks at ClassifyCar() or the file written back.
 * The sync tests also run StartSync() and WaitForSync() against a fake server and check the merged
 * file and the log event. Failure cases make sure that a bad file or reply leaves the earlier
 * state as it was.
 */
#include "capture/sim/car_class_map.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "tests/support/fake_cloud_server.h"
#include "tests/support/temp_env.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qvtest::FakeAnswer;
using qvtest::FakeCloudServer;
using qvtest::ReadText;
using qvtest::WriteText;

// The formula class ids in force when no file replaces them, in the compact form that dump()
// gives, so it can be compared as text.
constexpr const char* kBuiltIn = "[1,2,3,4,5,6,63,117,870]";

// Make() hands over settings_ as it stands, so a test that needs the server must set server_url
// before calling it.
class CarClassMapTest : public ::testing::Test {
 protected:
  CarClassMapTest() {
    // With no URL StartSync does nothing, so tests stay off the network unless they name the fake
    // server.
    settings_.server_url = "";
    omb::LoggingSettings log;
    log.dir = env_.root() / "logs";
    logger_ = std::make_shared<omb::TelemetryLogger>(log);
  }
  fs::path Base() const { return env_.root() / "data"; }
  fs::path MapFile() const {
    return Base() / "client_nvx_iracing" / "config" / "iracing_car_class_map.json";
  }
  std::unique_ptr<omb::CarClassMap> Make() {
    return std::make_unique<omb::CarClassMap>(Base(), settings_, omb::HttpClient{}, logger_);
  }
  // The whole state of a map, as the file it would write, compacted.
  static std::string State(const omb::CarClassMap& map, const fs::path& scratch) {
    // Goes through a scratch file, so the map file under test is not touched. The version field is
    // left out of the result.
    EXPECT_TRUE(map.WriteFile(scratch));
    json doc = json::parse(ReadText(scratch));
    return doc["formula"].dump() + " " + doc["cars"].dump();
  }
  std::vector<json> Events(const std::string& name) {
    std::vector<json> out;
    fs::path file = env_.root() / "logs" / "iracing-runtime-20260314.ndjson";
    // A log that was never written gives an empty list, which lets tests assert that an event did
    // not happen.
    if (!fs::exists(file)) return out;
    std::istringstream in(ReadText(file));
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line);
      if (j["event"] == name) out.push_back(j);
    }
    return out;
  }

  // Declared first and so destroyed last: the logger writes into a folder below this root.
  qvtest::TempEnv env_;
  omb::CaptureSettings settings_;
  std::shared_ptr<omb::TelemetryLogger> logger_;
};

TEST(RoadCategory, ParseAndName) {
  // Case, surrounding white space and a missing underscore do not matter: "\tdirtroad\n" gives 5.
  // A space inside the text does, so "formula car" gives 0, the code for unknown.
  struct Case {
    const char* text;
    std::int32_t code;
  } cases[] = {
      {"formula_car", 2}, {" Formula ", 2},    {"sports_car", 1}, {"SportsCar", 1},
      {"sports", 1},      {"oval", 3},         {"Dirt_Oval", 4},  {"dirtoval", 4},
      {"dirt_road", 5},   {"\tdirtroad\n", 5}, {"road", 0},       {"", 0},
      {"formula car", 0}, {"unknown", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(omb::ParseRoadCategory(c.text), c.code) << c.text;
  // Only codes 1 and 2 have a name. The oval and dirt codes 3 to 5 come out as "unknown", which is
  // why the files below show road_category "unknown" beside category "oval".
  const char* names[] = {"unknown", "sports_car", "formula_car", "unknown", "unknown", "unknown"};
  for (int code = 0; code < 6; ++code) EXPECT_STREQ(omb::RoadCategoryName(code), names[code]);
  EXPECT_STREQ(omb::RoadCategoryName(-1), "unknown");
}

TEST_F(CarClassMapTest, MapPathPrefersTheConfigFolderAndFallsBackToShared) {
  // Neither file exists yet, so the config path is returned as the place to write to. The shared
  // file is chosen only while it exists and the config file does not.
  EXPECT_EQ(omb::CarClassMapPath(Base()), MapFile());
  WriteText(Base() / "shared" / "iracing_car_class_map.json", "{}");
  EXPECT_EQ(omb::CarClassMapPath(Base()), Base() / "shared" / "iracing_car_class_map.json");
  WriteText(MapFile(), "{}");
  EXPECT_EQ(omb::CarClassMapPath(Base()), MapFile());
}

TEST_F(CarClassMapTest, ClassifiesByDisciplineEntryAndClassId) {
  WriteText(MapFile(), R"({"cars":[
    {"car_key":"iracing:car:10","category":"formula_car"},
    {"car_key":"iracing:car:11","category":"oval"},
    {"car_key":"iracing:car:12","category":"sports_car"},
    {"car_key":"iracing:car:13","category":"unknown"}]})");
  auto map = Make();
  map->Load();
  // A discipline other than road gives "unknown" at once. On road an entry with code 1 or 2
  // decides; any other code, or no entry, falls to the class id. Car 11 is an oval car, so 117, a
  // built-in formula id, makes it formula_car, while 118 makes it sports_car.
  struct Case {
    const char* key;
    std::int32_t class_id;
    const char* discipline;
    const char* expected;
  } cases[] = {
      {"iracing:car:10", 1, "oval", "unknown"},
      {"iracing:car:10", 1, "dirt_road", "unknown"},
      {"iracing:car:10", 1, "unknown", "unknown"},
      {"iracing:car:10", 1, "", "unknown"},
      {"iracing:car:10", 1000, " Road\t", "formula_car"},  // the entry beats the class id
      {" IRACING:CAR:10 ", 1000, "ROAD", "formula_car"},
      {"iracing:car:12", 117, "road", "sports_car"},
      {"iracing:car:11", 117, "road", "formula_car"},  // oval entry: falls to the class id
      {"iracing:car:11", 118, "road", "sports_car"},
      {"iracing:car:13", 870, "road", "formula_car"},
      {"iracing:car:99", 117, "road", "formula_car"},
      {"iracing:car:99", 118, "road", "sports_car"},
      {"", 63, "road", "formula_car"},
      {"", -1, "road", "sports_car"},
      {"iracing:car:99", -5, "road", "sports_car"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map->ClassifyCar(c.key, c.class_id, c.discipline), c.expected)
        << c.key << " " << c.class_id << " " << c.discipline;
  }
  // Without a file only the class id counts.
  fs::remove(MapFile());
  // A new map is needed, because the first one still holds the entries it loaded.
  auto bare = Make();
  bare->Load();
  EXPECT_EQ(bare->ClassifyCar("iracing:car:10", 1000, "road"), "sports_car");
  EXPECT_EQ(bare->ClassifyCar("iracing:car:10", 6, "road"), "formula_car");
}

TEST_F(CarClassMapTest, FileReadingIsLenient) {
  // Formula items may be numbers or texts: " 201xyz" yields its leading 201, 202.9 is cut to 202,
  // and true, null and {} are skipped. For cars, a missing, empty or non-text category falls back
  // to road_category, so car 8 with category 5 becomes dirt_road. Keys are trimmed and lowercased
  // before comparison, so the second car 9 replaces the first.
  struct Case {
    const char* name;
    const char* text;
    const char* state;  // formula and cars after the load
  } cases[] = {
      {"empty formula keeps the built-in ids", R"({"formula":[]})", "[1,2,3,4,5,6,63,117,870] []"},
      {"numbers, texts and cut floats", R"({"formula":[200," 201xyz",202.9,"-7",true,null,{}]})",
       "[-7,200,201,202] []"},
      {"comments are skipped", "// map\n{\"formula\":[/* one */ 9]}", "[9] []"},
      {"cars are cleaned, skipped and replaced",
       R"({"cars":[
           {"car_key":" IRACING:CAR:5 ","display_name":" Dallara ","screen_name":"IR-18 ",
            "category":" Formula "},
           {"car_key":"  ","category":"formula"},
           "not an object",
           {"car_key":"iracing:car:6","road_category":"sports_car"},
           {"car_key":"iracing:car:7","category":"","road_category":"oval"},
           {"car_key":"iracing:car:8","category":5,"road_category":"dirt_road","display_name":7},
           {"car_key":"iracing:car:9","category":"formula"},
           {"car_key":"IRACING:car:9","category":"sports"}]})",
       "[1,2,3,4,5,6,63,117,870] "
       R"([{"car_key":"iracing:car:5","category":"formula_car","display_name":"Dallara","road_category":"formula_car","screen_name":"IR-18"},)"
       R"({"car_key":"iracing:car:6","category":"sports_car","display_name":"","road_category":"sports_car","screen_name":""},)"
       R"({"car_key":"iracing:car:7","category":"oval","display_name":"","road_category":"unknown","screen_name":""},)"
       R"({"car_key":"iracing:car:8","category":"dirt_road","display_name":"","road_category":"unknown","screen_name":""},)"
       R"({"car_key":"iracing:car:9","category":"sports_car","display_name":"","road_category":"sports_car","screen_name":""}])"},
  };
  for (const auto& c : cases) {
    WriteText(MapFile(), c.text);
    auto map = Make();
    map->Load();
    EXPECT_EQ(State(*map, env_.root() / "state.json"), c.state) << c.name;
  }

  // A file without cars still sets the formula list.
  auto map = Make();
  WriteText(MapFile(), R"({"formula":[300],"version":2})");
  map->Load();
  EXPECT_EQ(State(*map, env_.root() / "state.json"), "[300] []");
  EXPECT_EQ(map->ClassifyCar("", 300, "road"), "formula_car");
  // The list in the file replaces the built-in ids instead of adding to them, so 1 is no longer a
  // formula class.
  EXPECT_EQ(map->ClassifyCar("", 1, "road"), "sports_car");

  // Unreadable files change nothing.
  WriteText(env_.root() / "seed.json",
            R"({"formula":[42],"cars":[{"car_key":"k","category":"oval"}]})");
  // Seeds the map with values that differ from the built-in ones, so that both a partial change
  // and a reset to the defaults would show.
  ASSERT_TRUE(map->ParseFile(env_.root() / "seed.json"));
  const std::string seeded = State(*map, env_.root() / "state.json");
  // A formula list with items but no usable number is refused, unlike the empty list accepted
  // above. 4294967296 is 2 to the power of 32 and, like 3e10, does not fit a 32-bit id. The rest
  // have an array at the top, broken JSON or no content.
  const char* unreadable[] = {
      R"({"formula":["abc"],"cars":[]})",
      R"({"formula":["+-3"]})",
      R"({"formula":["99999999999"]})",
      R"({"formula":[3e10]})",
      R"({"formula":[4294967296]})",
      R"([{"car_key":"x"}])",
      R"({"cars":[)",
      "",
  };
  for (const char* text : unreadable) {
    WriteText(env_.root() / "bad.json", text);
    EXPECT_FALSE(map->ParseFile(env_.root() / "bad.json")) << text;
    // The comparison after each file shows that a refused file leaves neither its formula list nor
    // its cars half applied.
    EXPECT_EQ(State(*map, env_.root() / "state.json"), seeded) << text;
  }
  EXPECT_FALSE(map->ParseFile(env_.root() / "missing.json"));
  EXPECT_EQ(State(*map, env_.root() / "state.json"), seeded);
}

TEST_F(CarClassMapTest, WritesTheGoldenFile) {
  // The input is out of order and uses short forms on purpose: the output must sort the cars by
  // key and the ids by number, and turn "sports" into "sports_car" and the text "2" into a number.
  WriteText(MapFile(), R"({"formula":[870,"2"],"cars":[
    {"car_key":"iracing:car:99","display_name":"Mazda MX-5","screen_name":"MX-5","category":"sports"},
    {"car_key":"iracing:car:1","display_name":"Škoda \"Octavia\"","category":"dirt_road"},
    {"car_key":"iracing:car:10","display_name":"","category":"formula"}]})");
  auto map = Make();
  map->Load();
  // Neither folder exists yet; WriteFile has to create both.
  fs::path out = env_.root() / "out" / "deeper" / "map.json";
  ASSERT_TRUE(map->WriteFile(out));
  // Compared as exact text, which fixes the indentation, the key order, the final newline and the
  // UTF-8 letters written without escapes.
  EXPECT_EQ(ReadText(out),
            "{\n"
            "  \"cars\": [\n"
            "    {\n"
            "      \"car_key\": \"iracing:car:1\",\n"
            "      \"category\": \"dirt_road\",\n"
            "      \"display_name\": \"Škoda \\\"Octavia\\\"\",\n"
            "      \"road_category\": \"unknown\",\n"
            "      \"screen_name\": \"\"\n"
            "    },\n"
            "    {\n"
            "      \"car_key\": \"iracing:car:10\",\n"
            "      \"category\": \"formula_car\",\n"
            "      \"display_name\": \"\",\n"
            "      \"road_category\": \"formula_car\",\n"
            "      \"screen_name\": \"\"\n"
            "    },\n"
            "    {\n"
            "      \"car_key\": \"iracing:car:99\",\n"
            "      \"category\": \"sports_car\",\n"
            "      \"display_name\": \"Mazda MX-5\",\n"
            "      \"road_category\": \"sports_car\",\n"
            "      \"screen_name\": \"MX-5\"\n"
            "    }\n"
            "  ],\n"
            "  \"formula\": [\n"
            "    2,\n"
            "    870\n"
            "  ],\n"
            "  \"version\": 2\n"
            "}\n");
  // The content goes to a .tmp file that is then moved into place; nothing of it may remain after
  // success.
  EXPECT_FALSE(fs::exists(out.string() + ".tmp"));
}

TEST_F(CarClassMapTest, FetchMergesWithoutChangingKnownCodes) {
  FakeCloudServer server;
  // The path in the setting is dropped: the request below arrives at /api/workspace/cars, without
  // the /ignored/path part.
  settings_.server_url = server.url() + "/ignored/path";
  WriteText(MapFile(), R"({"cars":[
    {"car_key":"iracing:car:1","display_name":"A","screen_name":"a","category":"sports_car"},
    {"car_key":"iracing:car:2","display_name":"B","category":"unknown"},
    {"car_key":"iracing:car:3","display_name":"C","category":"oval"},
    {"car_key":"iracing:car:4","display_name":"D","category":"sports_car"}]})");
  // Each element tries one merge rule: car 1 a conflicting code and an empty name, car 2 an
  // unknown code, car 3 a new name beside a known code, car 4 a code that comes from
  // road_category. Car 12 appears twice, and the elements without a key or without an object are
  // skipped.
  server.SetCars(R"([
    {"car_key":"iracing:car:1","display_name":"A","screen_name":"","category":"formula"},
    {"car_key":"iracing:car:2","screen_name":"b","category":"formula_car"},
    {"car_key":"iracing:car:3","display_name":" C2 ","category":"sports_car"},
    {"car_key":"iracing:car:4","category":"","road_category":"formula"},
    {"car_key":" IRACING:CAR:12 ","display_name":"New","road_category":"sports"},
    {"car_key":"","display_name":"no key"},
    42,
    {"car_key":"iracing:car:12","display_name":"Newer"}])");
  auto map = Make();
  map->Load();
  map->StartSync();
  // The fetch runs in the background, so the requests, the map file and the log are complete only
  // after this returns.
  map->WaitForSync();

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/workspace/cars");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_FALSE(reqs[0].HasHeader("X-Upload-Token"));

  // The class ids are picked so that the fallback would give the other answer: 1000 is not a
  // formula id and 117 is. For car 3 the oval code does not decide, so the formula_car from 117
  // shows that the server's sports_car was not taken.
  EXPECT_EQ(map->ClassifyCar("iracing:car:1", 1000, "road"), "sports_car");   // code kept
  EXPECT_EQ(map->ClassifyCar("iracing:car:2", 1000, "road"), "formula_car");  // 0 took the code
  EXPECT_EQ(map->ClassifyCar("iracing:car:3", 117, "road"), "formula_car");   // oval kept
  EXPECT_EQ(map->ClassifyCar("iracing:car:12", 117, "road"), "sports_car");   // added

  json file = json::parse(ReadText(MapFile()));
  std::vector<std::string> keys;
  for (const auto& car : file["cars"]) keys.push_back(car["car_key"]);
  // Byte order: "iracing:car:12" sorts before "iracing:car:2".
  EXPECT_EQ(keys, (std::vector<std::string>{"iracing:car:1", "iracing:car:12", "iracing:car:2",
                                            "iracing:car:3", "iracing:car:4"}));
  EXPECT_EQ(file["cars"][1]["display_name"], "Newer");  // a later element updates the new entry
  EXPECT_EQ(file["cars"][1]["category"], "sports_car");
  EXPECT_EQ(file["cars"][2]["screen_name"], "b");
  // The server's element for car 2 has no display_name, and a missing field keeps the old text.
  EXPECT_EQ(file["cars"][2]["display_name"], "B");
  EXPECT_EQ(file["cars"][3]["display_name"], "C2");
  EXPECT_EQ(file["cars"][3]["category"], "oval");
  EXPECT_EQ(file["cars"][4]["category"], "sports_car");

  auto events = Events("road_category_map.synced");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "info");
  EXPECT_EQ(events[0]["sim"], "iracing");
  // Car 12 is counted in both totals: its first element adds it as "New", and the second renames
  // it to "Newer".
  EXPECT_EQ(events[0]["added"], 1);
  // car 2 (code and name), car 3 (name), car 12 (name); car 1 and car 4 are unchanged.
  EXPECT_EQ(events[0]["updated"], 3);
  EXPECT_EQ(events[0]["path"], MapFile().string());
}

TEST_F(CarClassMapTest, FailedFetchChangesNothing) {
  FakeCloudServer server;
  settings_.server_url = server.url();
  const std::string original = R"({"cars":[{"car_key":"iracing:car:1","category":"unknown"}]})";
  // The body is valid and would change the category, so only its delay, a second beyond the 2.5 s
  // limit, can make this case fail.
  FakeAnswer slow = FakeAnswer::Json(200, R"([{"car_key":"iracing:car:1","category":"formula"}])");
  slow.delay = 3500ms;
  struct Case {
    const char* name;
    FakeAnswer answer;
  } cases[] = {
      {"500", FakeAnswer::Json(500, R"([{"car_key":"iracing:car:1","category":"formula"}])")},
      {"404", FakeAnswer::Json(404, "[]")},
      {"not an array", FakeAnswer::Json(200, R"({"car_key":"iracing:car:1"})")},
      {"not JSON", FakeAnswer::Json(200, "[{")},
      {"slower than 2.5 s", slow},
      {"reset", FakeAnswer::Reset()},
  };
  for (const auto& c : cases) {
    // Restored for each case, so no case depends on what the one before left behind.
    WriteText(MapFile(), original);
    server.Script("GET", "/api/workspace/cars", c.answer);
    auto map = Make();
    map->Load();
    map->StartSync();
    map->WaitForSync();
    // Exact text is compared, so even a rewrite with the same content in the usual indented form
    // would be noticed.
    EXPECT_EQ(ReadText(MapFile()), original) << c.name;
    // With the code still unknown, class id 1000 gives sports_car; a merged "formula" would give
    // formula_car.
    EXPECT_EQ(map->ClassifyCar("iracing:car:1", 1000, "road"), "sports_car") << c.name;
  }
  // One request per case: a failed fetch is not tried again.
  EXPECT_EQ(server.request_count(), std::size(cases));
  EXPECT_TRUE(Events("road_category_map.synced").empty());
}

TEST_F(CarClassMapTest, EmptyReplyStillRewritesTheFile) {
  FakeCloudServer server;
  settings_.server_url = server.url();
  // An empty body with status 200 counts as an empty list, while the broken text "[{" in the test
  // above is a failure. The sync therefore succeeds, writes the built-in ids and logs zero
  // changes.
  server.Script("GET", "/api/workspace/cars", FakeAnswer::Json(200, ""));
  auto map = Make();
  map->Load();  // no file yet
  map->StartSync();
  map->WaitForSync();
  EXPECT_EQ(json::parse(ReadText(MapFile()))["formula"].dump(), kBuiltIn);
  auto events = Events("road_category_map.synced");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["added"], 0);
  EXPECT_EQ(events[0]["updated"], 0);
}

TEST_F(CarClassMapTest, NoServerUrlNoThread) {
  settings_.server_url = "";
  auto map = Make();
  map->Load();
  map->StartSync();
  // Waiting must return even though no sync was started, and so must the destructor after it.
  map->WaitForSync();
  map.reset();
  EXPECT_FALSE(fs::exists(MapFile()));
  // The folder is checked too, since creating it would already be a trace of a sync.
  EXPECT_FALSE(fs::exists(MapFile().parent_path()));
}

TEST_F(CarClassMapTest, FailedReplaceKeepsTheOldFile) {
  FakeCloudServer server;
  settings_.server_url = server.url();
  server.SetCars(R"([{"car_key":"iracing:car:1","category":"formula"}])");
  // The map path is taken by a folder: the new file cannot be moved over it.
  WriteText(MapFile() / "keep.txt", "old");
  auto map = Make();
  map->Load();
  map->StartSync();
  map->WaitForSync();
  EXPECT_EQ(ReadText(MapFile() / "keep.txt"), "old");
  // The temporary file must be removed when the move fails as well, and no synced event is logged
  // then.
  EXPECT_FALSE(fs::exists(MapFile().string() + ".tmp"));
  EXPECT_TRUE(Events("road_category_map.synced").empty());
  // The merge stays in memory.
  EXPECT_EQ(map->ClassifyCar("iracing:car:1", 1000, "road"), "formula_car");
}

TEST_F(CarClassMapTest, DestructorEndsAHangingFetchAtOnce) {
  FakeCloudServer server;
  settings_.server_url = server.url();
  server.Script("GET", "/api/workspace/cars", FakeAnswer::Hang());
  auto map = Make();
  map->Load();
  map->StartSync();
  // Waits until the request has reached the server, so the destructor meets a fetch in progress
  // and not one that has yet to start.
  ASSERT_TRUE(server.WaitForRequests(1, 5s));
  const auto t0 = std::chrono::steady_clock::now();
  map.reset();
  // The bound lies below the request time-out, so passing shows that the destructor cut the fetch
  // short instead of waiting for it to expire.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // the request time-out is 2.5 s
  EXPECT_FALSE(fs::exists(MapFile()));
}

}  // namespace
