// Telemetry the simulator itself recorded (three stints at one track, tests/sim/data/telemetry)
// played through the engine as the simulator's live memory, one engine tick per record. Every
// lap the engine records is held against the file's own verdict: the simulator's last lap
// time once settled. The real simulator gives a lap's time some ticks after its lap counter
// moves on, can put the fraction a little below 0 at the line, blanks the car for one tick at
// a tow and at getting in, and does not time the out lap from its pit stall. Once more with
// the engine held (no tick read) over a whole lap, as a stopped program is.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/engine/engine.h"
#include "capture/store/batch_file.h"
#include "nlohmann/json.hpp"
#include "tests/support/fake_cloud_server.h"
#include "tests/support/ibt_file.h"
#include "tests/support/ibt_replay.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;

std::filesystem::path TelemetryFile(const std::string& name) {
  const char* root = std::getenv("QV_SOURCE_DIR");
  return std::filesystem::path(root != nullptr ? root : ".") / "tests" / "sim" / "data" / "telemetry" /
         name;
}

struct RecordedLap {
  int number = 0;
  std::string status;
  double time = 0;
  bool valid = false;
  std::string reason;
  int sample_count = 0;
};

// Rows of one query, every column as text ("" for NULL).
std::vector<std::vector<std::string>> Rows(omb::LocalSessionStore& store, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  store.WithConnection([&](sqlite3* db) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
      return;
    }
    while (sqlite3_step(q) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(q); ++i) {
        const unsigned char* text = sqlite3_column_text(q, i);
        row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(q);
  });
  return out;
}

// No cloud: the batches are built and wait.
void ConfigureWithoutCloud(qvtest::TempEnv& env) {
  qvtest::WriteText(env.root() / "data" / "config" / "config.json", R"({"api_enabled": false})");
  qvtest::WriteText(env.root() / "data" / "config" / "capture.json", "{}");
}

class RealTelemetry : public qvtest::TempEnvTest, public ::testing::WithParamInterface<const char*> {
 protected:
  RealTelemetry() { ConfigureWithoutCloud(env_); }
};

// What the engine must have made of a lap of the file.
struct Expected {
  bool valid;
  const char* reason;
};

Expected Verdict(const qvtest::IbtLap& lap, bool first_of_capture) {
  if (lap.reset) return {false, omb::kLapReset};
  if (!lap.verdict) return {false, omb::kLapTimeNotReceived};
  if (!(*lap.verdict > 0)) return {false, omb::kLapNotTimed};
  if (first_of_capture || !lap.from_line) return {false, omb::kLapStartNotSeen};
  return {true, ""};
}

// The capture held (the engine reads no tick) over records [from, to) of the file.
struct Hold {
  std::size_t from = 0;
  std::size_t to = 0;
};

// Plays every record of the file through the engine, one engine tick each (the reader takes
// the buffer before the newest), except while held; the simulator then closes. The laps it
// recorded by number.
std::map<int, RecordedLap> PlayThroughEngine(const qvtest::IbtFile& file, qvtest::TempEnv& env,
                                             platform::MemoryCredentialBackend& credentials,
                                             std::unique_ptr<omb::CaptureEngine>& engine,
                                             const std::vector<Hold>& holds = {}) {
  std::map<int, RecordedLap> recorded;
  qvtest::IbtPublisher publisher(file);
  EXPECT_TRUE(publisher.ok()) << publisher.error();
  omb::CaptureEngineOptions options;
  options.sim = publisher.ReaderConfig();
  options.credentials = &credentials;
  engine = std::make_unique<omb::CaptureEngine>(env.root() / "data", std::move(options));
  engine->Prepare();
  EXPECT_TRUE(engine->capture_enabled()) << engine->disabled_reason();
  omb::CaptureEngine::TickTimes times;
  auto tick = [&] {
    env.clock().Advance(std::chrono::microseconds(16667));
    engine->Tick(times);
  };
  auto held = [&](std::size_t i) {
    return std::any_of(holds.begin(), holds.end(), [&](const Hold& h) { return i >= h.from && i < h.to; });
  };
  for (std::size_t i = 0; i < file.record_count(); ++i) {
    publisher.Publish(i);
    if (held(i)) continue;
    tick();
  }
  publisher.Publish(file.record_count() - 1);
  tick();
  EXPECT_TRUE(engine->gate().is_open());
  // The simulator closes: the capture closes as a disconnect.
  publisher.MarkClosed();
  env.clock().Advance(1s);
  tick();
  EXPECT_FALSE(engine->gate().is_open());
  engine->WaitForClosedCaptures();

  const auto sessions = Rows(engine->store(), "SELECT local_session_id FROM local_sessions");
  EXPECT_EQ(sessions.size(), 1u) << "one stint, one capture";
  for (const auto& r : Rows(engine->store(),
                            "SELECT lap_number,status,printf('%!.17g',lap_time_seconds),valid,"
                            "COALESCE(invalid_reason,''),"
                            "sample_count FROM local_laps ORDER BY lap_number")) {
    RecordedLap lap{std::stoi(r[0]), r[1], std::stod(r[2]), r[3] == "1", r[4], std::stoi(r[5])};
    recorded[lap.number] = lap;
  }
  return recorded;
}

// The laps uploaded: those of the laps batch, every one valid.
int UploadedLaps(omb::LocalSessionStore& store) {
  const auto batches =
      Rows(store, "SELECT payload_path FROM local_upload_batches WHERE batch_kind='laps'");
  if (batches.empty()) return 0;
  EXPECT_EQ(batches.size(), 1u);
  const std::optional<std::string> text =
      qvtest::Gunzip(omb::ReadFileBytes(std::filesystem::path(batches[0][0])));
  EXPECT_TRUE(text);
  if (!text) return 0;
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  EXPECT_TRUE(doc.contains("laps") && doc["laps"].is_array());
  if (!doc.contains("laps") || !doc["laps"].is_array()) return 0;
  for (const auto& lap : doc["laps"]) EXPECT_EQ(lap.value("valid", false), true);
  return static_cast<int>(doc["laps"].size());
}

// Every lap of the file against what the engine recorded: the simulator's verdict, its time
// exactly for a valid lap, and every sample index once. With `unseen_end`, the capture was held
// from inside that lap until after the next lap's time: that lap ends "lap end not seen", the
// next has no row and the one after it did not begin in the capture's sight. Returns the
// number of valid laps.
int CheckLaps(const qvtest::IbtFile& file, std::map<int, RecordedLap>& recorded,
              omb::LocalSessionStore& store, std::optional<int> unseen_end = std::nullopt) {
  const std::vector<qvtest::IbtLap> laps = qvtest::IbtLaps(file);
  EXPECT_FALSE(laps.empty());
  // The file's laps, and no other (no lap 1 for the blank ticks, no lap twice).
  std::map<int, const qvtest::IbtLap*> by_number;
  for (const qvtest::IbtLap& lap : laps) {
    if (!(unseen_end && lap.lap == *unseen_end + 1)) by_number[lap.lap] = &lap;
  }
  EXPECT_EQ(recorded.size(), by_number.size());
  if (unseen_end) {
    EXPECT_EQ(recorded.count(*unseen_end + 1), 0u) << "a lap the capture never saw";
  }

  int valid_laps = 0;
  for (const auto& [number, want] : by_number) {
    SCOPED_TRACE("lap " + std::to_string(number));
    if (recorded.count(number) != 1) {
      ADD_FAILURE() << "no row";
      continue;
    }
    const RecordedLap& got = recorded[number];
    EXPECT_EQ(got.status, "closed");
    if (unseen_end && number == *unseen_end) {
      EXPECT_FALSE(got.valid);
      EXPECT_EQ(got.reason, omb::kLapEndNotSeen);
    } else if (want->completed) {
      const bool first = want == &laps.front() || (unseen_end && number == *unseen_end + 2);
      const Expected e = Verdict(*want, first);
      EXPECT_EQ(got.valid, e.valid);
      EXPECT_EQ(got.reason, e.reason);
      if (e.valid) {
        ++valid_laps;
        // The simulator's time, exactly (17 digits round-trip a double).
        EXPECT_EQ(got.time, *want->verdict);
      }
    } else {
      // The lap the capture ended in.
      EXPECT_FALSE(got.valid);
      EXPECT_EQ(got.reason, omb::kCloseDisconnect);
    }
    // Its samples: every index once, none taking another's place.
    const auto samples = Rows(store,
                              "SELECT COUNT(*), COUNT(DISTINCT sample_index), MIN(sample_index), "
                              "MAX(sample_index) FROM local_lap_samples WHERE local_lap_id=(SELECT "
                              "local_lap_id FROM local_laps WHERE lap_number=" +
                                  std::to_string(number) + ")");
    EXPECT_EQ(samples.size(), 1u);
    if (samples.size() != 1) continue;
    const int count = std::stoi(samples[0][0]);
    EXPECT_EQ(count, got.sample_count);
    EXPECT_GT(count, 0);
    EXPECT_EQ(samples[0][1], samples[0][0]);
    EXPECT_EQ(samples[0][2], "0");
    EXPECT_EQ(std::stoi(samples[0][3]), count - 1);
  }
  return valid_laps;
}

// The record the simulator gives a lap's time on, from the record its counter moved on
// (`line`): its last lap time changes, or its lap clock falls back (the same time again).
std::optional<std::size_t> VerdictRecord(const qvtest::IbtFile& file, std::size_t line) {
  for (std::size_t i = std::max<std::size_t>(line, 1); i < file.record_count(); ++i) {
    const double last = file.Value("LapLastLapTime", i).value_or(-1);
    const double before = file.Value("LapLastLapTime", i - 1).value_or(-1);
    const double clock = file.Value("LapCurrentLapTime", i).value_or(0);
    const double clock_before = file.Value("LapCurrentLapTime", i - 1).value_or(0);
    if (last != before || clock < clock_before) return i;
  }
  return std::nullopt;
}

TEST_P(RealTelemetry, EveryLapAsTheSimulatorJudgedIt) {
  std::string error;
  const std::optional<qvtest::IbtFile> file = qvtest::IbtFile::Load(TelemetryFile(GetParam()), &error);
  ASSERT_TRUE(file) << error;
  platform::MemoryCredentialBackend credentials;
  std::unique_ptr<omb::CaptureEngine> engine;
  std::map<int, RecordedLap> recorded = PlayThroughEngine(*file, env_, credentials, engine);
  ASSERT_FALSE(HasFailure());
  const int valid_laps = CheckLaps(*file, recorded, engine->store());

  // A lap with a reset keeps what was driven before it and what was driven from the stall,
  // in the order driven.
  for (const qvtest::IbtLap& lap : qvtest::IbtLaps(*file)) {
    if (!lap.reset) continue;
    SCOPED_TRACE("reset in lap " + std::to_string(lap.lap));
    std::optional<double> reset_at;
    for (std::size_t i = lap.first_record; i < lap.end_record && !reset_at; ++i) {
      if (file->Value("Lap", i).value_or(1) == 0) reset_at = file->Value("SessionTime", i);
    }
    ASSERT_TRUE(reset_at);
    const std::string reset_ms = std::to_string(static_cast<long long>(*reset_at * 1000));
    const auto split = Rows(engine->store(),
                            "SELECT SUM(session_time_ms < " + reset_ms + "), SUM(session_time_ms > " +
                                reset_ms + "), SUM(d.later <= d.session_time_ms) FROM (SELECT "
                                "session_time_ms, LEAD(session_time_ms) OVER (ORDER BY sample_index) "
                                "AS later FROM local_lap_samples WHERE local_lap_id=(SELECT "
                                "local_lap_id FROM local_laps WHERE lap_number=" +
                                std::to_string(lap.lap) + ")) AS d");
    ASSERT_EQ(split.size(), 1u);
    EXPECT_GT(std::stoi(split[0][0]), 100) << "driven before the reset";
    EXPECT_GT(std::stoi(split[0][1]), 100) << "driven from the stall";
    EXPECT_EQ(split[0][2], "0") << "samples in the order driven";
  }

  // The uploaded laps are the valid ones.
  EXPECT_EQ(UploadedLaps(engine->store()), valid_laps);
}

// The capture held (a stopped or loaded program) from 2 s into the first lap the capture sees
// begin and that the simulator timed, until 1 s after the simulator gave the next lap's time:
// the capture reads the lap counter two laps on. The lap it was recording is closed not valid,
// "lap end not seen", never with the next lap's time; the next lap has no row; every other lap
// is as the simulator judged it.
TEST_P(RealTelemetry, ALapWhoseEndTheCaptureDidNotSeeIsNotGivenTheNextLapsTime) {
  std::string error;
  const std::optional<qvtest::IbtFile> file = qvtest::IbtFile::Load(TelemetryFile(GetParam()), &error);
  ASSERT_TRUE(file) << error;
  const std::vector<qvtest::IbtLap> laps = qvtest::IbtLaps(*file);
  std::optional<std::size_t> held;  // index of the lap held over
  for (std::size_t i = 1; i + 1 < laps.size() && !held; ++i) {
    const qvtest::IbtLap& lap = laps[i];
    const qvtest::IbtLap& next = laps[i + 1];
    if (lap.from_line && lap.completed && lap.verdict && *lap.verdict > 0 && next.completed &&
        next.verdict) {
      held = i;
    }
  }
  ASSERT_TRUE(held) << "a timed lap the capture sees begin, followed by a completed lap";
  const qvtest::IbtLap& lap = laps[*held];
  const qvtest::IbtLap& next = laps[*held + 1];
  const int rate = file->tick_rate();
  const std::optional<std::size_t> given = VerdictRecord(*file, next.end_record);
  ASSERT_TRUE(given);
  const Hold hold{lap.first_record + 2 * static_cast<std::size_t>(rate),
                  *given + static_cast<std::size_t>(rate)};
  SCOPED_TRACE("held from record " + std::to_string(hold.from) + " to " + std::to_string(hold.to) +
               ", over lap " + std::to_string(lap.lap) + " and " + std::to_string(next.lap));

  platform::MemoryCredentialBackend credentials;
  std::unique_ptr<omb::CaptureEngine> engine;
  std::map<int, RecordedLap> recorded = PlayThroughEngine(*file, env_, credentials, engine, {hold});
  ASSERT_FALSE(HasFailure());
  const int valid_laps = CheckLaps(*file, recorded, engine->store(), lap.lap);
  EXPECT_EQ(UploadedLaps(engine->store()), valid_laps);
  for (const auto& [number, got] : recorded) {
    EXPECT_FALSE(got.valid && got.time == *next.verdict) << "lap " << number << " given lap "
                                                         << next.lap << "'s time";
  }
}

// The capture held up (no tick read) at every line from three records before it: until the
// record the simulator gives the lap's time on (the capture reads the line and the time in one
// tick, the lap clock already started again), until a second after it, or until just past the
// line (the time read on its own). Every lap is as the simulator judged it, a valid lap's time
// exactly. So too in the file with one lap timed exactly as the lap before (the simulator
// times laps to 0.1 ms: a driver meets it now and then), made by giving the second of two
// timed laps in a row the first's time: only the lap clock tells that its time was given.
TEST_P(RealTelemetry, HeldUpAtEveryLineEveryLapIsAsTheSimulatorJudgedIt) {
  std::string error;
  const std::optional<qvtest::IbtFile> file = qvtest::IbtFile::Load(TelemetryFile(GetParam()), &error);
  ASSERT_TRUE(file) << error;
  const std::vector<qvtest::IbtLap> laps = qvtest::IbtLaps(*file);
  std::optional<std::size_t> second;  // of two laps in a row the simulator timed
  for (std::size_t i = 1; i < laps.size() && !second; ++i) {
    if (laps[i - 1].verdict && *laps[i - 1].verdict > 0 && laps[i].verdict && *laps[i].verdict > 0) second = i;
  }
  ASSERT_TRUE(second) << "two timed laps in a row";
  const qvtest::IbtVariable* last_lap_time = file->Find("LapLastLapTime");
  ASSERT_TRUE(last_lap_time != nullptr && last_lap_time->type == omb::kSimFloat);
  std::vector<std::uint8_t> bytes;
  {
    std::ifstream in(TelemetryFile(GetParam()), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::int32_t first_record = 0;
  std::memcpy(&first_record, bytes.data() + 52, sizeof first_record);
  const std::optional<std::size_t> given = VerdictRecord(*file, laps[*second].end_record);
  ASSERT_TRUE(given);
  const float before = static_cast<float>(*laps[*second - 1].verdict);
  for (std::size_t r = *given; r < file->record_count() && file->Value(*last_lap_time, r) == *laps[*second].verdict;
       ++r) {
    const std::size_t at = static_cast<std::size_t>(first_record) + r * static_cast<std::size_t>(file->buffer_length()) +
                           static_cast<std::size_t>(last_lap_time->offset);
    std::memcpy(bytes.data() + at, &before, sizeof before);
  }
  const std::optional<qvtest::IbtFile> same_file = qvtest::IbtFile::Parse(std::move(bytes), "same time", &error);
  ASSERT_TRUE(same_file) << error;
  const std::vector<qvtest::IbtLap> same_laps = qvtest::IbtLaps(*same_file);
  ASSERT_EQ(same_laps.size(), laps.size());
  ASSERT_EQ(same_laps[*second].verdict, laps[*second - 1].verdict);

  enum class Until { kTheTime, kASecondAfterIt, kJustPastTheLine };
  const std::pair<Until, const char*> untils[] = {{Until::kTheTime, "held until the lap's time is given"},
                                                  {Until::kASecondAfterIt, "held until 1 s after it"},
                                                  {Until::kJustPastTheLine, "held until just past the line"}};
  for (const qvtest::IbtFile* played : {&*file, &*same_file}) {
    for (const auto& [until, name] : untils) {
      SCOPED_TRACE(std::string(name) + (played == &*file ? "" : ", lap " + std::to_string(laps[*second].lap) +
                                                                    " timed as the lap before"));
      // The engine reads record i - 1 after record i is published: held over [from, to), it
      // reads line - 3 last before the line and to - 1 first after it.
      std::vector<Hold> holds;
      for (const qvtest::IbtLap& lap : qvtest::IbtLaps(*played)) {
        if (!lap.from_line) continue;
        const std::size_t line = lap.first_record;
        const std::optional<std::size_t> verdict = VerdictRecord(*played, line);
        if (!verdict) continue;
        ASSERT_GT(*verdict, line + 2) << "the simulator gives a lap's time some ticks after the line";
        const std::size_t to = until == Until::kTheTime         ? *verdict + 1
                               : until == Until::kASecondAfterIt ? *verdict + 1 + played->tick_rate()
                                                                 : line + 2;
        holds.push_back({line - 2, to});
      }
      ASSERT_GE(holds.size(), 3u);
      qvtest::TempEnv env;
      ConfigureWithoutCloud(env);
      platform::MemoryCredentialBackend credentials;
      std::unique_ptr<omb::CaptureEngine> engine;
      std::map<int, RecordedLap> recorded = PlayThroughEngine(*played, env, credentials, engine, holds);
      const int valid_laps = CheckLaps(*played, recorded, engine->store());
      EXPECT_GE(valid_laps, 2);
      EXPECT_EQ(UploadedLaps(engine->store()), valid_laps);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ThreeStints, RealTelemetry,
                         ::testing::Values("langley_2015-05-28_14-46-23.ibt",
                                           "langley_2015-05-28_14-48-39.ibt",
                                           "langley_2015-05-28_14-50-46.ibt"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           name = name.substr(std::string("langley_2015-05-28_").size(), 8);
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
