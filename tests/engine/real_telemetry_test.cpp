// Telemetry the simulator itself recorded (three stints at one track, tests/sim/data/telemetry)
// played through the engine as the simulator's live memory, one engine tick per record. Every
// lap the engine records is held against the file's own verdict: the simulator's last lap
// time once settled. The real simulator gives a lap's time some ticks after its lap counter
// moves on, can put the fraction a little below 0 at the line, blanks the car for one tick at
// a tow and at getting in, and does not time the out lap from its pit stall.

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

TEST_P(RealTelemetry, EveryLapAsTheSimulatorJudgedIt) {
  std::string error;
  const std::optional<qvtest::IbtFile> file = qvtest::IbtFile::Load(TelemetryFile(GetParam()), &error);
  ASSERT_TRUE(file) << error;
  qvtest::IbtPublisher publisher(*file);
  ASSERT_TRUE(publisher.ok()) << publisher.error();

  omb::CaptureEngineOptions options;
  options.sim = publisher.ReaderConfig();
  platform::MemoryCredentialBackend credentials;
  options.credentials = &credentials;
  auto engine = std::make_unique<omb::CaptureEngine>(env_.root() / "data", std::move(options));
  engine->Prepare();
  ASSERT_TRUE(engine->capture_enabled()) << engine->disabled_reason();
  omb::CaptureEngine::TickTimes times;
  auto tick = [&] {
    env_.clock().Advance(std::chrono::microseconds(16667));
    engine->Tick(times);
  };
  // Every record, one engine tick each (the reader takes the buffer before the newest).
  for (std::size_t i = 0; i < file->record_count(); ++i) {
    publisher.Publish(i);
    tick();
  }
  publisher.Publish(file->record_count() - 1);
  tick();
  ASSERT_TRUE(engine->gate().is_open());
  // The simulator closes: the capture closes as a disconnect.
  publisher.MarkClosed();
  env_.clock().Advance(1s);
  tick();
  EXPECT_FALSE(engine->gate().is_open());
  engine->WaitForClosedCaptures();

  const auto sessions = Rows(engine->store(), "SELECT local_session_id FROM local_sessions");
  ASSERT_EQ(sessions.size(), 1u) << "one stint, one capture";
  const std::string sid = sessions[0][0];

  std::map<int, RecordedLap> recorded;
  for (const auto& r : Rows(engine->store(),
                            "SELECT lap_number,status,printf('%!.17g',lap_time_seconds),valid,"
                            "COALESCE(invalid_reason,''),"
                            "sample_count FROM local_laps ORDER BY lap_number")) {
    RecordedLap lap{std::stoi(r[0]), r[1], std::stod(r[2]), r[3] == "1", r[4], std::stoi(r[5])};
    recorded[lap.number] = lap;
  }
  const std::vector<qvtest::IbtLap> laps = qvtest::IbtLaps(*file);
  ASSERT_FALSE(laps.empty());
  // The file's laps, and no other (no lap 1 for the blank ticks, no lap twice).
  std::map<int, const qvtest::IbtLap*> by_number;
  for (const qvtest::IbtLap& lap : laps) by_number[lap.lap] = &lap;
  ASSERT_EQ(recorded.size(), by_number.size());

  int valid_laps = 0;
  for (const auto& [number, want] : by_number) {
    SCOPED_TRACE("lap " + std::to_string(number));
    ASSERT_EQ(recorded.count(number), 1u);
    const RecordedLap& got = recorded[number];
    EXPECT_EQ(got.status, "closed");
    if (want->completed) {
      const Expected e = Verdict(*want, want == &laps.front());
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
    const auto samples = Rows(engine->store(),
                              "SELECT COUNT(*), COUNT(DISTINCT sample_index), MIN(sample_index), "
                              "MAX(sample_index) FROM local_lap_samples WHERE local_lap_id=(SELECT "
                              "local_lap_id FROM local_laps WHERE lap_number=" +
                                  std::to_string(number) + ")");
    ASSERT_EQ(samples.size(), 1u);
    const int count = std::stoi(samples[0][0]);
    EXPECT_EQ(count, got.sample_count);
    EXPECT_GT(count, 0);
    EXPECT_EQ(samples[0][1], samples[0][0]);
    EXPECT_EQ(samples[0][2], "0");
    EXPECT_EQ(std::stoi(samples[0][3]), count - 1);
  }
  // A lap with a reset keeps what was driven before it and what was driven from the stall,
  // in the order driven.
  for (const qvtest::IbtLap& lap : laps) {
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
  const auto batches = Rows(engine->store(),
                            "SELECT payload_path FROM local_upload_batches WHERE batch_kind='laps'");
  ASSERT_EQ(batches.size(), 1u);
  const std::optional<std::string> text =
      qvtest::Gunzip(omb::ReadFileBytes(std::filesystem::path(batches[0][0])));
  ASSERT_TRUE(text);
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  ASSERT_TRUE(doc.contains("laps") && doc["laps"].is_array());
  EXPECT_EQ(static_cast<int>(doc["laps"].size()), valid_laps);
  for (const auto& lap : doc["laps"]) EXPECT_EQ(lap.value("valid", false), true);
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
