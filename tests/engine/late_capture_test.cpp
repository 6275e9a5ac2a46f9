// A capture that reads the line late, or not at all: the simulator feed (its lap signals as the
// simulator publishes them) read by the simulator reader and recorded by the capture gate into
// the real store, with the reader held back (no tick read) for a while, as a paused or loaded
// program is. A valid lap's time is the simulator's own for that lap, whenever the capture read
// the lines around it; a lap whose end the capture did not see is not valid, and is never
// given another lap's time.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iomanip>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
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
using qvtest::ShortOvalRace;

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

// The feed stepped by the test, one simulator tick at a time, and the capture reading it when
// the test says so, into a store of its own. A second reader that is never held watches what
// the simulator shows: when it gives each lap's time.
class FeedCapture {
 public:
  FeedCapture(const RaceConfig& race, const std::filesystem::path& db, qvtest::FakeClock& clock)
      : model_(race), reader_(writer_.ReaderConfig()), witness_(writer_.ReaderConfig()),
        adapter_(store_), clock_(clock) {
    EXPECT_TRUE(writer_.ok()) << writer_.error();
    EXPECT_TRUE(store_.Open(db));
    EXPECT_TRUE(store_.EnsureSchema());
    gate_.SetStore(&adapter_);
  }

  // One simulator tick, published.
  void Step() {
    model_.Step();
    writer_.Publish(model_);
    const qvtest::RaceCar& me = model_.player_car();
    if (me.laps_completed > 0 && sim_time_.count(me.laps_completed) == 0) {
      sim_time_[me.laps_completed] = static_cast<float>(me.last_lap_s);
    }
    if (crossed_at_.count(me.lap) == 0) crossed_at_[me.lap] = me.lap_started_at;
    witness_.Tick();
    const omb::SimFrame& w = witness_.frame();
    // The simulator's lap clock starts again on the tick it gives the lap before's time.
    if (w.current_lap_time && witness_clock_ && *w.current_lap_time < *witness_clock_) {
      given_at_[w.lap - 1] = w.session_time;
    }
    witness_clock_ = w.current_lap_time;
  }
  // The capture reads one tick.
  void Read() {
    clock_.Advance(std::chrono::microseconds(16667));
    reader_.Tick();
    gate_.Update(reader_.frame(), settings_, nullptr);
  }
  void StepAndRead() {
    Step();
    Read();
  }
  std::map<int, StoredLap> Close() {
    gate_.CloseAsDisconnect(settings_, nullptr);
    return StoredLaps(store_);
  }

  const RaceModel& model() const { return model_; }
  const qvtest::RaceCar& me() const { return model_.player_car(); }
  const omb::CaptureStateMachine& gate() const { return gate_; }
  // The simulator's time for each lap of the player's, as it publishes it (a float).
  const std::map<int, double>& sim_time() const { return sim_time_; }
  // The session time the car crossed into each lap.
  const std::map<int, double>& crossed_at() const { return crossed_at_; }
  // The session time the simulator was seen giving each lap's time.
  const std::map<int, double>& given_at() const { return given_at_; }

 private:
  RaceModel model_;
  qvtest::SimFeedWriter writer_;
  omb::SimReader reader_;
  omb::SimReader witness_;
  omb::LocalSessionStore store_;
  omb::LocalSessionStoreAdapter adapter_;
  omb::CaptureStateMachine gate_;
  omb::CaptureSettings settings_;
  qvtest::FakeClock& clock_;
  std::map<int, double> sim_time_;
  std::map<int, double> crossed_at_;
  std::map<int, double> given_at_;
  std::optional<double> witness_clock_;
};

// The simulator's time for each of the player's laps (a float, as it publishes it) in the race
// a feed with these options plays, up to `until` s of session time: the race stepped as the
// feed steps it.
std::map<int, double> PlayerLapTimes(const qvtest::SimFeedOptions& options, double until) {
  std::map<int, double> sim_time;
  RaceModel model(options.race);
  const double race_dt = options.time_scale / options.hz;
  const int substeps = std::max(1, static_cast<int>(std::ceil(race_dt * 60.0 - 1e-9)));
  while (model.session_time() < until) {
    for (int i = 0; i < substeps; ++i) model.Step(race_dt / substeps);
    const qvtest::RaceCar& me = model.player_car();
    if (me.laps_completed > 0 && sim_time.count(me.laps_completed) == 0) {
      sim_time[me.laps_completed] = static_cast<float>(me.last_lap_s);
    }
  }
  return sim_time;
}

// The capture gate recording into a store of its own.
struct GateIntoStore {
  explicit GateIntoStore(const std::filesystem::path& db) : adapter(store) {
    EXPECT_TRUE(store.Open(db));
    EXPECT_TRUE(store.EnsureSchema());
    gate.SetStore(&adapter);
  }
  omb::LocalSessionStore store;
  omb::LocalSessionStoreAdapter adapter;
  omb::CaptureStateMachine gate;
  omb::CaptureSettings settings;
};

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
    FeedCapture feed(ShortOvalRace(7), env_.root() / c.name / "queue.sqlite", env_.clock());
    double held_until = -1;
    std::set<int> holds_done;
    while (feed.me().laps_completed < 9) {
      feed.Step();
      const int next_line = feed.me().lap + 1;
      if (c.held_lines.count(next_line) > 0 && holds_done.count(next_line) == 0 &&
          feed.me().lap_pct > 0.97) {
        holds_done.insert(next_line);
        held_until = feed.model().session_time() + kHoldSeconds;
      }
      if (feed.model().session_time() < held_until) continue;
      feed.Read();
      ASSERT_LT(feed.model().session_time(), 600.0);
    }
    for (int k = 0; k < 240; ++k) feed.StepAndRead();  // past the last lap's time
    ASSERT_EQ(holds_done, c.held_lines);

    const std::map<int, StoredLap> laps = feed.Close();
    int valid = 0;
    for (int lap = 2; lap <= 8; ++lap) {
      SCOPED_TRACE("lap " + std::to_string(lap));
      ASSERT_EQ(laps.count(lap), 1u);
      const StoredLap& got = laps.at(lap);
      EXPECT_TRUE(got.valid) << got.reason;
      if (!got.valid) continue;
      ++valid;
      EXPECT_EQ(got.time, feed.sim_time().at(lap)) << "the row runs " << got.start_s << " to " << got.end_s;
      // The row runs from the first tick read in the lap to the first read in the next: late
      // at a held line.
      for (const auto& [line, at] : {std::pair{lap, got.start_s}, std::pair{lap + 1, got.end_s}}) {
        const double late = at - feed.crossed_at().at(line);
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

// The simulator gives a lap the very time it gave the lap before (it times laps in 0.1 ms
// steps; this race has several such laps). Its last lap time does not change, but it gives the
// verdict all the same, as its lap clock shows: every such lap is valid with its time.
TEST_F(LateCaptureTest, ALapTimedAsTheLapBeforeIsValid) {
  FeedCapture feed(ShortOvalRace(34), env_.root() / "queue.sqlite", env_.clock());
  while (feed.me().laps_completed < 11) {
    feed.StepAndRead();
    ASSERT_LT(feed.model().session_time(), 600.0);
  }
  for (int k = 0; k < 240; ++k) feed.StepAndRead();  // past the last lap's time
  const std::map<int, StoredLap> laps = feed.Close();
  int same_as_before = 0;
  for (int lap = 2; lap <= 10; ++lap) {
    SCOPED_TRACE("lap " + std::to_string(lap));
    const bool same = feed.sim_time().at(lap) == feed.sim_time().at(lap - 1);
    if (same) ++same_as_before;
    ASSERT_EQ(laps.count(lap), 1u);
    EXPECT_TRUE(laps.at(lap).valid) << laps.at(lap).reason << (same ? " (timed as the lap before)" : "");
    EXPECT_EQ(laps.at(lap).time, feed.sim_time().at(lap));
  }
  EXPECT_GE(same_as_before, 4) << "the race this test needs";
}

// The capture held (no tick read) from inside a lap until after one or more lines. When the
// lap counter it reads next has moved on by more than one, or it went past a line while a
// lap's time was still to come, the lap it was recording (or waiting for) is closed not valid,
// "lap end not seen", and never with a later lap's time; the laps it never saw get no row;
// every other lap is valid with the simulator's own time.
TEST_F(LateCaptureTest, ALapWhoseEndTheCaptureDidNotSeeIsNeverGivenAnotherLapsTime) {
  struct Case {
    const char* name;
    int from_lap;            // held from 2 s into this lap,
    bool from_line;          // or from the tick the capture read the line into it (the time of
                             // the lap before still to come)
    int until_given;         // until 1 s after this lap's time is given (0: see below),
    int until_line;          // or until 2 ticks after the line into this lap
    std::map<int, const char*> not_valid;  // lap: reason
    std::set<int> no_row;
  };
  const Case cases[] = {
      {"from 2 s into lap 4 until 1 s after lap 5's time", 4, false, 5, 0,
       {{4, omb::kLapEndNotSeen}, {6, omb::kLapStartNotSeen}}, {5}},
      {"from 2 s into lap 4 until 1 s after lap 6's time: three lines", 4, false, 6, 0,
       {{4, omb::kLapEndNotSeen}, {7, omb::kLapStartNotSeen}}, {5, 6}},
      {"from the line into lap 5, lap 4's time to come, until just past the next line", 5, true,
       0, 6, {{4, omb::kLapEndNotSeen}, {5, omb::kLapEndNotSeen}, {6, omb::kLapStartNotSeen}}, {}},
      {"from the line into lap 5, lap 4's time to come, until 1 s after lap 5's time", 5, true, 5,
       0, {{4, omb::kLapEndNotSeen}, {5, omb::kLapEndNotSeen}, {6, omb::kLapStartNotSeen}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedCapture feed(ShortOvalRace(7), env_.root() / c.name / "queue.sqlite", env_.clock());
    bool held = false;
    bool hold_done = false;
    double until = -1;  // session time the hold ends, once known
    while (feed.me().laps_completed < 10) {
      feed.Step();
      ASSERT_LT(feed.model().session_time(), 600.0);
      if (!hold_done && !held) {
        const bool start =
            c.from_line ? feed.gate().current_lap() == c.from_lap
                        : feed.me().lap == c.from_lap &&
                              feed.model().session_time() >= feed.crossed_at().at(c.from_lap) + 2.0;
        if (start) {
          if (c.from_line) {
            ASSERT_TRUE(feed.gate().lap_time_pending()) << "the lap before's time still to come";
          }
          held = true;
        }
      }
      if (held) {
        if (until < 0 && c.until_given > 0 && feed.given_at().count(c.until_given) > 0) {
          until = feed.given_at().at(c.until_given) + 1.0;
        }
        if (until < 0 && c.until_line > 0 && feed.me().lap == c.until_line) {
          until = feed.crossed_at().at(c.until_line) + 2.0 / 60.0;
        }
        if (until < 0 || feed.model().session_time() < until) continue;
        held = false;
        hold_done = true;
        if (c.until_line > 0) {
          ASSERT_EQ(feed.given_at().count(c.until_line - 1), 0u) << "ends before the time comes";
        }
      }
      feed.Read();
    }
    for (int k = 0; k < 240; ++k) feed.StepAndRead();  // past the last lap's time
    ASSERT_TRUE(hold_done);

    const std::map<int, StoredLap> laps = feed.Close();
    for (int lap = 2; lap <= 9; ++lap) {
      SCOPED_TRACE("lap " + std::to_string(lap));
      if (c.no_row.count(lap) > 0) {
        EXPECT_EQ(laps.count(lap), 0u) << "a lap the capture never saw";
        continue;
      }
      ASSERT_EQ(laps.count(lap), 1u);
      const StoredLap& got = laps.at(lap);
      const char* want = c.not_valid.count(lap) > 0 ? c.not_valid.at(lap) : "";
      EXPECT_EQ(got.reason, want);
      EXPECT_EQ(got.valid, *want == '\0');
      if (got.valid) {
        EXPECT_EQ(got.time, feed.sim_time().at(lap))
            << std::setprecision(17) << "only ever the lap's own time: stored " << got.time
            << ", the simulator's " << feed.sim_time().at(lap);
      }
    }
  }
}

// The feed in real time at 32 times the race's pace on a thread of its own, the reader held up
// now and then (in the read, after its choice of buffer) until the race has gone on more than
// two laps: what a stopped program, or one on a machine under load, meets. Every valid lap
// carries the simulator's own time for that lap; the laps held over are not valid.
TEST_F(LateCaptureTest, AFastFeedUnderAHeldUpReaderGivesNoLapAnotherLapsTime) {
  qvtest::SimFeedOptions options;
  options.race = ShortOvalRace(11);
  options.race.cars = 4;
  options.time_scale = 32;
  options.loop = false;
  const double lap_s = options.race.lap_time_s;
  constexpr int kHolds = 3;
  // Hold k begins at the first read once the race has run 6 + 8 k laps.
  auto hold_due = [&](int k) { return (6 + 8 * k) * lap_s; };

  const std::map<int, double> sim_time = PlayerLapTimes(options, lap_s * 50);

  qvtest::SimFeedThread feed(options);
  ASSERT_TRUE(feed.ok()) << feed.error();
  std::atomic<bool> hold{false};
  int holds = 0;
  omb::SimReaderConfig config = feed.ReaderConfig();
  config.after_buffer_choice = [&] {
    if (!hold.exchange(false)) return;
    ++holds;
    // Held until the race has gone on two and a half laps (or a generous deadline passed).
    const double until = feed.progress().session_time + lap_s * 2.5;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (feed.progress().session_time < until && feed.running() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  omb::SimReader reader(config);
  GateIntoStore capture(env_.root() / "queue.sqlite");
  ASSERT_FALSE(HasFailure());
  omb::CaptureStateMachine& gate = capture.gate;
  const omb::CaptureSettings& settings = capture.settings;

  // Until the race has run the laps of every hold and a few more (the reader's pace, on a
  // loaded machine too, does not matter), or a generous deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (!(holds == kHolds && feed.progress().session_time >= hold_due(kHolds)) &&
         feed.running() && std::chrono::steady_clock::now() < deadline) {
    reader.WaitForData(100);
    env_.clock().Advance(std::chrono::microseconds(16667));
    if (holds < kHolds && feed.progress().session_time >= hold_due(holds)) hold = true;
    reader.Tick();
    gate.Update(reader.frame(), settings, nullptr);
  }
  feed.Stop();
  gate.CloseAsDisconnect(settings, nullptr);
  EXPECT_EQ(holds, kHolds);

  const std::map<int, StoredLap> laps = StoredLaps(capture.store);
  int valid = 0;
  int end_not_seen = 0;
  for (const auto& [number, got] : laps) {
    SCOPED_TRACE("lap " + std::to_string(number));
    if (got.reason == omb::kLapEndNotSeen) ++end_not_seen;
    if (!got.valid) continue;
    ++valid;
    ASSERT_EQ(sim_time.count(number), 1u);
    EXPECT_EQ(got.time, sim_time.at(number))
        << std::setprecision(17) << "only ever the lap's own time: stored " << got.time
        << ", the simulator's " << sim_time.at(number);
  }
  EXPECT_GE(end_not_seen, 1) << "a hold over more than a lap";
  EXPECT_GE(valid, 5);
}

// The feed as it plays a race at 16 times its pace (each tick it publishes holds 16 of the
// race's), the capture reading every tick published, but held up (the seam: the reads the test
// leaves out) from just before the line out of a lap the simulator times exactly as the lap
// before until the tick it gives that time: the capture reads the line and the verdict in one
// tick, the lap clock already started again. The lap is valid with its time, as is every lap
// the capture saw whole.
TEST_F(LateCaptureTest, ALapTimedAsTheLapBeforeIsValidWhenItsLineAndItsTimeAreReadAsOne) {
  qvtest::SimFeedOptions options;
  options.race = ShortOvalRace(34);
  options.time_scale = 16;
  options.loop = false;
  const std::map<int, double> sim_time = PlayerLapTimes(options, options.race.lap_time_s * 12);
  int same = 0;  // the first lap from lap 3 on timed as the lap before
  for (const auto& [lap, time] : sim_time) {
    if (same == 0 && lap >= 3 && sim_time.count(lap - 1) > 0 && sim_time.at(lap - 1) == time) same = lap;
  }
  ASSERT_GT(same, 0) << "the race this test needs";
  SCOPED_TRACE("lap " + std::to_string(same) + " timed as the lap before");

  qvtest::SimFeedWriter writer;
  ASSERT_TRUE(writer.ok()) << writer.error();
  omb::SimReader reader(writer.ReaderConfig());
  omb::SimReader witness(writer.ReaderConfig());  // never held: what the simulator shows
  GateIntoStore capture(env_.root() / "queue.sqlite");
  ASSERT_FALSE(HasFailure());
  omb::CaptureStateMachine& gate = capture.gate;
  const omb::CaptureSettings& settings = capture.settings;

  std::atomic<bool> stop{false};
  enum class Hold { kBefore, kHeld, kDone } hold = Hold::kBefore;
  std::optional<double> witness_clock;
  int ticks_held = 0;
  bool verdict_pending_at_hold = false;
  std::optional<omb::SimFrame> read_on;  // the first tick the capture read after the hold
  qvtest::RunSimFeed(options, writer, stop, [&](const qvtest::SimFeedProgress&) {
    env_.clock().Advance(std::chrono::microseconds(16667));
    // Both readers take the same tick: the one before the newest.
    witness.Tick();
    const omb::SimFrame& w = witness.frame();
    const bool clock_restarted = w.current_lap_time && witness_clock && *w.current_lap_time < *witness_clock;
    witness_clock = w.current_lap_time;
    if (hold == Hold::kBefore && w.lap == same && w.lap_dist_pct > 0.95) {
      hold = Hold::kHeld;
      verdict_pending_at_hold = gate.lap_time_pending();
    }
    if (hold == Hold::kHeld) {
      // Held until the tick the simulator gives the lap's time on.
      if (!(w.lap == same + 1 && clock_restarted)) {
        ++ticks_held;
        return;
      }
      hold = Hold::kDone;
      read_on = w;
    }
    reader.Tick();
    gate.Update(reader.frame(), settings, nullptr);
    if (w.lap > same + 1) stop = true;
  });
  gate.CloseAsDisconnect(settings, nullptr);
  ASSERT_EQ(hold, Hold::kDone);
  EXPECT_FALSE(verdict_pending_at_hold) << "the lap before's time given before the hold";
  EXPECT_GE(ticks_held, 2) << "the line's tick is among those not read";
  ASSERT_TRUE(read_on);
  EXPECT_EQ(read_on->last_lap_time, sim_time.at(same - 1)) << "the time shown is the same";

  const std::map<int, StoredLap> laps = StoredLaps(capture.store);
  for (int lap = 2; lap <= same; ++lap) {
    SCOPED_TRACE("lap " + std::to_string(lap));
    ASSERT_EQ(laps.count(lap), 1u);
    EXPECT_TRUE(laps.at(lap).valid) << laps.at(lap).reason;
    EXPECT_EQ(laps.at(lap).time, sim_time.at(lap)) << std::setprecision(17) << "stored " << laps.at(lap).time;
  }
  // The row ends where the capture read the line: with the verdict.
  EXPECT_NEAR(laps.at(same).end_s, read_on->session_time, 0.002);
}

}  // namespace
