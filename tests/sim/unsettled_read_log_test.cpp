// A reader that reads no whole frame for a while (the simulator refills every buffer it chooses
// while it copies it, as on a machine under load): a stretch of a second or more is told once
// in the event log when it ends, with when it began and how long it lasted, so that a gap in a
// lap's samples has its cause on record.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "capture/common/event_log.h"
#include "capture/sim/sim_reader.h"
#include "tests/support/race_model.h"
#include "tests/support/sim_feed.h"
#include "tests/support/temp_env.h"

namespace {

using nlohmann::json;

std::vector<json> Records(const std::filesystem::path& file, const std::string& event) {
  std::vector<json> out;
  if (!std::filesystem::exists(file)) return out;
  std::istringstream in(qvtest::ReadText(file));
  for (std::string line; std::getline(in, line);) {
    json r = json::parse(line);
    if (r.value("event", "") == event) out.push_back(std::move(r));
  }
  return out;
}

TEST(UnsettledRead, AStretchOfASecondOrMoreIsLoggedOnceWhenItEnds) {
  struct Case {
    const char* name;
    std::vector<int> stretches;  // ticks without a whole frame, 60 a second, 30 read between
    bool ends_gone = false;      // the last stretch ends with the simulator gone
  };
  const Case cases[] = {
      {"half a second", {30}},
      {"just under a second", {59}},
      {"a second", {60}},
      {"a second and a half", {90}},
      {"two stretches", {72, 20, 120}},
      {"a stretch the simulator's going ends", {90}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempEnv env;
    qvtest::RaceConfig race;
    race.cars = 2;
    race.weather_change = false;
    qvtest::RaceModel model(race);
    qvtest::SimFeedWriter writer;
    ASSERT_TRUE(writer.ok()) << writer.error();
    bool refill = false;   // the writer moves on at every choice of buffer the reader makes
    std::atomic<bool> running{true};
    omb::SimReaderConfig config = writer.ReaderConfig();
    config.process_probe = [&] { return running.load(); };
    config.after_buffer_choice = [&] {
      if (!refill) return;
      model.Step();
      writer.Publish(model);
    };
    omb::SimReader reader(config);
    omb::LoggingSettings logging;
    logging.dir = env.root() / "logs";
    reader.SetLogger(std::make_shared<omb::TelemetryLogger>(logging));
    const auto log = logging.dir / "iracing-runtime-20260314.ndjson";

    auto tick = [&] {
      env.clock().Advance(std::chrono::microseconds(16667));
      model.Step();
      writer.Publish(model);
      reader.Tick();
    };
    for (int k = 0; k < 30; ++k) tick();
    struct Want {
      std::string started_at;
      int ticks;
      double before;
    };
    std::vector<Want> want;
    for (std::size_t s = 0; s < c.stretches.size(); ++s) {
      const int ticks = c.stretches[s];
      ASSERT_TRUE(reader.frame().connected);
      const double before = reader.frame().session_time;
      const std::string started_at = omb::FormatUtcTime(platform::UtcNow() + std::chrono::microseconds(16667));
      refill = true;
      for (int k = 0; k < ticks; ++k) {
        tick();
        ASSERT_TRUE(reader.buffer_unsettled());
        EXPECT_EQ(reader.frame().session_time, before) << "the last whole frame stays";
      }
      refill = false;
      EXPECT_EQ(Records(log, "iracing.sdk.unsettled").size(), want.size()) << "told when it ends";
      if (ticks >= 60) want.push_back({started_at, ticks, before});
      if (c.ends_gone && s + 1 == c.stretches.size()) {
        running = false;
        env.clock().Advance(std::chrono::seconds(1));
        reader.Tick();
        ASSERT_FALSE(reader.frame().connected);
      } else {
        tick();
        ASSERT_FALSE(reader.buffer_unsettled());
        for (int k = 0; k < 30; ++k) tick();
      }
    }

    const std::vector<json> records = Records(log, "iracing.sdk.unsettled");
    ASSERT_EQ(records.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE("stretch " + std::to_string(i));
      const json& r = records[i];
      EXPECT_EQ(r["started_at"], want[i].started_at);
      // From the first tick without a whole frame to the tick that ended the stretch.
      const bool gone = c.ends_gone && i + 1 == want.size();
      const double seconds = gone ? (want[i].ticks - 1) * 0.016667 + 1.0 : want[i].ticks * 0.016667;
      EXPECT_NEAR(r["seconds"].get<double>(), seconds, 1e-6);
      EXPECT_EQ(r["ticks"], want[i].ticks);
      EXPECT_EQ(r["session_time_before"], want[i].before);
      if (gone) {
        EXPECT_TRUE(r["session_time_after"].is_null());
      } else {
        EXPECT_GT(r["session_time_after"].get<double>(), want[i].before);
      }
    }
  }
}

}  // namespace
