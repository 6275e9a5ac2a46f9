// A capture that reads the line late: the simulator feed (its lap signals as the simulator
// publishes them) read by the simulator reader and recorded by the capture gate into the real
// store, with the reader held back (no tick read) for a while around a line, as a paused or
// loaded program is. A valid lap's time is the simulator's own for it, whenever the capture
// read the lines around it.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "capture/engine/capture_gate.h"
#include "capture/sim/sim_reader.h"
#include "capture/store/store.h"
#include "tests/support/race_model.h"
#include "tests/support/sim_feed.h"
#include "tests/support/temp_env.h"

namespace {

using qvtest::RaceConfig;
using qvtest::RaceModel;

struct StoredLap {
  int number = 0;
  bool valid = false;
  std::string reason;
  double time = 0;
  double start_s = 0;
  double end_s = 0;
};

std::map<int, StoredLap> StoredLaps(omb::LocalSessionStore& store) {
  std::map<int, StoredLap> out;
  store.CommitOpenTransaction();
  store.WithConnection([&](sqlite3* db) {
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT lap_number,valid,COALESCE(invalid_reason,''),lap_time_seconds,"
                                 "lap_started_at_ms,lap_ended_at_ms FROM local_laps WHERE status='closed'",
                                 -1, &q, nullptr),
              SQLITE_OK);
    while (sqlite3_step(q) == SQLITE_ROW) {
      StoredLap lap{sqlite3_column_int(q, 0),
                    sqlite3_column_int(q, 1) == 1,
                    reinterpret_cast<const char*>(sqlite3_column_text(q, 2)),
                    sqlite3_column_double(q, 3),
                    sqlite3_column_int(q, 4) / 1000.0,
                    sqlite3_column_int(q, 5) / 1000.0};
      out[lap.number] = lap;
    }
    sqlite3_finalize(q);
  });
  return out;
}

class LateCaptureTest : public qvtest::TempEnvTest {};

// The reader is held back for 1.5 s of race time from just before the line into a lap, the
// line out of it, or both (the simulator gives the lap's time 0.1 to 1.85 s after the line, so
// it comes during the hold on some lines and after it on others). Every lap the capture saw
// whole is valid with the time the simulator gave it, the held ones too; the rows begin and end
// where the capture read the lines.
TEST_F(LateCaptureTest, AValidLapCarriesTheSimulatorsTimeWhenTheLineIsReadLate) {
  constexpr double kHoldSeconds = 1.5;
  struct Case {
    const char* name;
    std::set<int> held_lines;  // the lap counter the line leads into
  };
  const Case cases[] = {
      {"held at the line into lap 4", {4}},
      {"held at the line out of lap 4", {5}},
      {"held at both lines of lap 4", {4, 5}},
      {"held at every line", {3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RaceConfig race;
    race.seed = 7;
    race.cars = 2;
    race.track_length_m = 600;
    race.lap_time_s = 12;
    race.weather_change = false;
    RaceModel model(race);
    qvtest::SimFeedWriter writer;
    ASSERT_TRUE(writer.ok()) << writer.error();
    omb::SimReader reader(writer.ReaderConfig());
    omb::LocalSessionStore store;
    ASSERT_TRUE(store.Open(env_.root() / c.name / "queue.sqlite"));
    ASSERT_TRUE(store.EnsureSchema());
    omb::LocalSessionStoreAdapter adapter(store);
    omb::CaptureStateMachine gate;
    gate.SetStore(&adapter);
    omb::CaptureSettings settings;

    // The simulator's time for each lap of the player's, as it publishes it (a float).
    std::map<int, double> sim_time;
    std::map<int, double> crossed_at;  // session time the car crossed into the lap
    double held_until = -1;
    std::set<int> holds_done;
    while (model.player_car().laps_completed < 9) {
      model.Step();
      writer.Publish(model);
      const qvtest::RaceCar& me = model.player_car();
      if (me.laps_completed > 0 && sim_time.count(me.laps_completed) == 0) {
        sim_time[me.laps_completed] = static_cast<float>(me.last_lap_s);
      }
      if (crossed_at.count(me.lap) == 0) crossed_at[me.lap] = me.lap_started_at;
      const int next_line = me.lap + 1;
      if (c.held_lines.count(next_line) > 0 && holds_done.count(next_line) == 0 && me.lap_pct > 0.97) {
        holds_done.insert(next_line);
        held_until = model.session_time() + kHoldSeconds;
      }
      if (model.session_time() < held_until) continue;
      env_.clock().Advance(std::chrono::microseconds(16667));
      reader.Tick();
      gate.Update(reader.frame(), settings, nullptr);
      ASSERT_LT(model.session_time(), 600.0);
    }
    for (int k = 0; k < 240; ++k) {  // past the last lap's time
      model.Step();
      writer.Publish(model);
      env_.clock().Advance(std::chrono::microseconds(16667));
      reader.Tick();
      gate.Update(reader.frame(), settings, nullptr);
    }
    ASSERT_EQ(holds_done, c.held_lines);
    gate.CloseAsDisconnect(settings, nullptr);

    const std::map<int, StoredLap> laps = StoredLaps(store);
    int valid = 0;
    for (int lap = 2; lap <= 8; ++lap) {
      SCOPED_TRACE("lap " + std::to_string(lap));
      ASSERT_EQ(laps.count(lap), 1u);
      const StoredLap& got = laps.at(lap);
      EXPECT_TRUE(got.valid) << got.reason;
      if (!got.valid) continue;
      ++valid;
      EXPECT_EQ(got.time, sim_time.at(lap)) << "the row runs " << got.start_s << " to " << got.end_s;
      // The row runs from the first tick read in the lap to the first read in the next: late
      // at a held line.
      for (const auto& [line, at] : {std::pair{lap, got.start_s}, std::pair{lap + 1, got.end_s}}) {
        const double late = at - crossed_at.at(line);
        if (c.held_lines.count(line) > 0) {
          EXPECT_GT(late, 1.0) << "line into lap " << line;
        } else {
          EXPECT_LT(late, 0.1) << "line into lap " << line;
        }
      }
    }
    EXPECT_EQ(valid, 7);
  }
}

}  // namespace
