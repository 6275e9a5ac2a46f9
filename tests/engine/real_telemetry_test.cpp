// Telemetry the simulator itself recorded (three stints at one track, tests/sim/data/telemetry)
// played through the engine as the simulator's live memory, one engine tick per record. Every
// lap the engine records is held against the file's own verdict: the simulator's last lap
// time once settled. The real simulator gives a lap's time some ticks after its lap counter
// moves on, can put the fraction a little below 0 at the line, blanks the car for one tick at
// a tow and at getting in, and does not time the out lap from its pit stall. Once more with
// the engine held (no tick read) over a whole lap, as a stopped program is.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>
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

class RealTelemetry : public qvtest::TempEnvTest, public ::testing::WithParamInterface<const char*> {
 protected:
  RealTelemetry() {
    // No cloud: the batches are built and wait.
    qvtest::WriteText(env_.root() / "data" / "config" / "config.json", R"({"api_enabled": false})");
    qvtest::WriteText(env_.root() / "data" / "config" / "capture.json", "{}");
  }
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
                                             std::optional<Hold> hold = std::nullopt) {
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
  for (std::size_t i = 0; i < file.record_count(); ++i) {
    publisher.Publish(i);
    if (hold && i >= hold->from && i < hold->to) continue;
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
  // The record the simulator gives the next lap's time on: its last lap time changes, or its
  // lap clock falls back (the same time again).
  std::optional<std::size_t> given;
  for (std::size_t i = next.end_record; i < file->record_count() && !given; ++i) {
    const double last = file->Value("LapLastLapTime", i).value_or(-1);
    const double before = file->Value("LapLastLapTime", i - 1).value_or(-1);
    const double clock = file->Value("LapCurrentLapTime", i).value_or(0);
    const double clock_before = file->Value("LapCurrentLapTime", i - 1).value_or(0);
    if (last != before || clock < clock_before) given = i;
  }
  ASSERT_TRUE(given);
  const Hold hold{lap.first_record + 2 * static_cast<std::size_t>(rate),
                  *given + static_cast<std::size_t>(rate)};
  SCOPED_TRACE("held from record " + std::to_string(hold.from) + " to " + std::to_string(hold.to) +
               ", over lap " + std::to_string(lap.lap) + " and " + std::to_string(next.lap));

  platform::MemoryCredentialBackend credentials;
  std::unique_ptr<omb::CaptureEngine> engine;
  std::map<int, RecordedLap> recorded = PlayThroughEngine(*file, env_, credentials, engine, hold);
  ASSERT_FALSE(HasFailure());
  const int valid_laps = CheckLaps(*file, recorded, engine->store(), lap.lap);
  EXPECT_EQ(UploadedLaps(engine->store()), valid_laps);
  for (const auto& [number, got] : recorded) {
    EXPECT_FALSE(got.valid && got.time == *next.verdict) << "lap " << number << " given lap "
                                                         << next.lap << "'s time";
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
