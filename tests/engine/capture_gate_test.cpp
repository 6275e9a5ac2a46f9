// The capture gate and lap recorder against a recording store: when captures open and close,
// what is discarded, how laps are cut and classified and which samples are written. One test
// runs the gate on the real store.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/common/event_log.h"
#include "capture/engine/capture_gate.h"
#include "capture/store/sqlite_util.h"
#include "capture/store/store.h"
#include "tests/support/frame_script.h"
#include "tests/support/temp_env.h"

namespace {

using omb::CaptureClosedEvent;
using omb::CaptureSettings;
using omb::LapKind;
using omb::LapObservation;
using omb::LapState;
using omb::SimFrame;

class RecordingStore final : public omb::CaptureStore {
 public:
  struct LapClose {
    std::string lap_id;
    double time;
    bool valid;
    std::string reason;
    std::string type;
    std::optional<double> lap_time;
  };
  struct Sample {
    std::string lap_id;
    std::int32_t index;
    double time;
  };
  struct SessionClose {
    std::string id;
    std::string reason;
    std::string track;
    double time;
  };

  omb::LocalSessionIds OpenSession(const SimFrame& f, const CaptureSettings&) override {
    ++open_calls;
    if (refuse_open) return {};
    const std::string n = std::to_string(open_calls);
    opened_category = f.context.iracing_road_category;
    return {"session-" + n, "capture-" + n, "lap-" + n + "-" + std::to_string(f.lap)};
  }
  std::string OpenLap(const std::string& id, std::int32_t lap, double) override {
    laps_opened.push_back(lap);
    return id + "-lap-" + std::to_string(lap);
  }
  void CloseLap(const std::string& lap_id, double t, bool valid, const std::string& reason,
                const std::string& type, std::optional<double> lap_time) override {
    laps_closed.push_back({lap_id, t, valid, reason, type, lap_time});
  }
  bool InsertLapSample(const std::string&, const std::string& lap_id, std::int32_t index,
                       const SimFrame& f) override {
    ++sample_calls;
    if (fail_samples) return false;
    samples.push_back({lap_id, index, f.session_time});
    return true;
  }
  void CloseSession(const std::string& id, const SimFrame& f, const std::string& reason) override {
    sessions_closed.push_back({id, reason, f.context.track_display_name, f.session_time});
  }

  int open_calls = 0;
  bool refuse_open = false;
  bool fail_samples = false;
  int sample_calls = 0;
  std::string opened_category;
  std::vector<std::int32_t> laps_opened;
  std::vector<LapClose> laps_closed;
  std::vector<Sample> samples;
  std::vector<SessionClose> sessions_closed;
};

// The player driving car 0 in a practice session.
SimFrame Driving(double t, std::int32_t lap = 1, double pct = 0.1) {
  SimFrame f;
  f.process_running = true;
  f.connected = true;
  f.sdk_running = true;
  f.on_track = true;
  f.on_track_car = true;
  f.session_time = t;
  f.lap = lap;
  f.lap_dist_pct = pct;
  f.lap_dist = pct * 5000.0;
  f.speed_kmh = 150.0;
  f.throttle = 0.8;
  f.rpm = 6000;
  f.gear = 4;
  // The lap before's time, as the simulator shows it through a lap: every lap timed, each
  // time its own, given on the line's tick.
  f.last_lap_time = 90.0 + 0.25 * lap;
  f.session_state = 4;
  f.context.session_type = "Practice";
  f.context.player_car_idx = 0;
  f.context.track_display_name = "Spa";
  f.session_context_source = "session_info_live";
  return f;
}

class CaptureGateTest : public qvtest::TempEnvTest {
 protected:
  CaptureGateTest() {
    omb::LoggingSettings log;
    log.dir = env_.root() / "logs";
    logger_ = std::make_shared<omb::TelemetryLogger>(log);
    gate_.SetLogger(logger_);
    gate_.SetStore(&store_);
    settings_.min_samples = 3;
    settings_.max_write_hz = 60.0;
    on_closed_ = [this](const CaptureClosedEvent& e) { events_.push_back(e); };
  }

  void Tick(const SimFrame& f) { gate_.Update(f, settings_, on_closed_); }

  // Drives `laps` laps from t at 10 ticks a lap, each tick moving the car; each lap from the
  // line on, so that a capture opened on the first tick sees its first lap begin.
  double DriveLaps(double t, std::int32_t first_lap, int laps) {
    for (int l = 0; l < laps; ++l) {
      for (int k = 0; k < 10; ++k) {
        Tick(Driving(t, first_lap + l, 0.01 + 0.09 * k));
        t += 0.5;
      }
    }
    return t;
  }

  std::shared_ptr<omb::TelemetryLogger> logger_;
  RecordingStore store_;
  omb::CaptureStateMachine gate_;
  CaptureSettings settings_;
  std::vector<CaptureClosedEvent> events_;
  omb::CaptureClosedCallback on_closed_;
};

TEST_F(CaptureGateTest, ShortCapturesAreDiscardedAndTheRestRaiseTheEvent) {
  struct Case {
    const char* name;
    int min_samples;
    int laps;  // laps driven before the stop; a lap change completes one
    const char* discard;
  };
  const Case cases[] = {
      {"too few samples with a completed lap", 21, 2, omb::kDiscardMinSamples},
      {"exactly enough samples", 20, 2, nullptr},
      {"no completed lap", 3, 1, omb::kDiscardNoCompletedLaps},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingStore store;
    omb::CaptureStateMachine gate;
    gate.SetStore(&store);
    std::vector<CaptureClosedEvent> events;
    settings_.min_samples = c.min_samples;
    auto tick = [&](const SimFrame& f) {
      gate.Update(f, settings_, [&](const CaptureClosedEvent& e) { events.push_back(e); });
    };
    double t = 100.0;
    for (int l = 0; l < c.laps; ++l) {
      for (int k = 0; k < 10; ++k, t += 0.5) tick(Driving(t, 1 + l, 0.05 + 0.09 * k));
    }
    EXPECT_EQ(gate.sample_count(), 10 * c.laps);
    SimFrame stop = Driving(t, c.laps, 0.99);
    stop.sdk_running = false;
    tick(stop);
    EXPECT_FALSE(gate.is_open());
    ASSERT_EQ(store.sessions_closed.size(), 1u);
    EXPECT_EQ(store.sessions_closed[0].reason, c.discard ? c.discard : omb::kCloseSdkStop);
    EXPECT_EQ(events.size(), c.discard ? 0u : 1u);
    // The partial lap the capture ends in is closed invalid with the close reason.
    ASSERT_FALSE(store.laps_closed.empty());
    EXPECT_FALSE(store.laps_closed.back().valid);
    EXPECT_EQ(store.laps_closed.back().reason, omb::kCloseSdkStop);
  }
}

TEST_F(CaptureGateTest, ClosedEventCarriesTheSessionAndItsContext) {
  double t = DriveLaps(10.0, 1, 2);
  SimFrame stop = Driving(t, 2, 0.99);
  stop.sdk_running = false;
  Tick(stop);
  ASSERT_EQ(events_.size(), 1u);
  const CaptureClosedEvent& e = events_[0];
  EXPECT_EQ(e.local_session_id, "session-1");
  EXPECT_EQ(e.capture_id, "capture-1");
  EXPECT_EQ(e.close_reason, omb::kCloseSdkStop);
  EXPECT_EQ(e.sample_count, 20);
  EXPECT_FALSE(e.lap_finished);
  EXPECT_FALSE(e.chrono_valid);
  EXPECT_EQ(e.context.track_display_name, "Spa");
  EXPECT_EQ(e.context_source, "session_info_live");
  // Lap 1 closed at the change to lap 2, valid because the lap time is positive.
  ASSERT_EQ(store_.laps_closed.size(), 2u);
  EXPECT_EQ(store_.laps_closed[0].lap_id, "lap-1-1");
  EXPECT_TRUE(store_.laps_closed[0].valid);
  EXPECT_EQ(store_.laps_closed[0].reason, "");
  EXPECT_EQ(store_.laps_opened, std::vector<std::int32_t>{2});
}

TEST_F(CaptureGateTest, SessionTimeGoingBackMoreThanTenSecondsCloses) {
  for (const double back : {8.0, 12.0}) {
    SCOPED_TRACE(back);
    RecordingStore store;
    omb::CaptureStateMachine gate;
    gate.SetStore(&store);
    gate.Update(Driving(500.0), settings_, on_closed_);
    gate.Update(Driving(500.5, 1, 0.2), settings_, on_closed_);
    gate.Update(Driving(500.5 - back, 1, 0.3), settings_, on_closed_);
    if (back > 10.0) {
      ASSERT_EQ(store.sessions_closed.size(), 1u);
      EXPECT_EQ(store.laps_closed.back().reason, omb::kCloseSessionReset);
      EXPECT_FALSE(gate.is_open());
    } else {
      EXPECT_TRUE(store.sessions_closed.empty());
      EXPECT_TRUE(gate.is_open());
    }
  }
}

TEST_F(CaptureGateTest, RaceWaitingForGreenClosesAndKeepsTheGateShut) {
  auto race = [](double t, double state, double flags) {
    SimFrame f = Driving(t);
    f.context.session_type = "race";
    f.session_state = state;
    f.session_flags = flags;
    return f;
  };
  Tick(race(1.0, 4, 0));  // racing: opens
  ASSERT_TRUE(gate_.is_open());
  Tick(race(2.0, 2, 0));  // back to the grid wait
  EXPECT_FALSE(gate_.is_open());
  EXPECT_EQ(store_.laps_closed.back().reason, omb::kClosePreGreen);
  EXPECT_EQ(gate_.gate_state(), omb::kGateRaceWaitingGreen);
  Tick(race(3.0, 2, 0));  // still waiting, driving: the gate reads open, nothing opens
  EXPECT_EQ(store_.open_calls, 1);
  EXPECT_EQ(gate_.gate_state(), omb::kGateOpen);
  Tick(race(4.0, 2, 4));  // the green bit ends the wait
  EXPECT_TRUE(gate_.is_open());
  EXPECT_EQ(store_.open_calls, 2);
}

TEST_F(CaptureGateTest, ActivityWithoutARunningCarOpensNothing) {
  struct Case {
    const char* name;
    bool replay;
    bool garage;
  };
  settings_.capture_replay = true;
  for (const Case& c : {Case{"replay with replay capture on", true, false},
                        Case{"garage with the engine running", false, true}}) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 5; ++i) {
      SimFrame f = Driving(1.0 + i);
      f.sdk_running = false;  // the simulator does not run the player's car
      f.replay_active = c.replay;
      f.in_garage = c.garage;
      f.on_track = false;
      f.speed_kmh = 0;
      f.throttle = 0;
      f.rpm = 1200;
      Tick(f);
    }
    EXPECT_EQ(store_.open_calls, 0);
    EXPECT_TRUE(store_.sessions_closed.empty());
  }
}

TEST_F(CaptureGateTest, SamplesAreThinnedToTheWriteRateUnlessGearOrLapChange) {
  settings_.max_write_hz = 10.0;
  // Unchanged inputs at 60 Hz for two seconds.
  for (int i = 0; i <= 120; ++i) Tick(Driving(10.0 + i / 60.0, 1, 0.1));
  ASSERT_GE(store_.samples.size(), 2u);
  for (std::size_t i = 1; i < store_.samples.size(); ++i) {
    EXPECT_GE(store_.samples[i].time - store_.samples[i - 1].time, 0.1 - 1e-9);
  }
  EXPECT_GE(store_.samples.size(), 17u);
  EXPECT_LE(store_.samples.size(), 21u);

  // A gear change and a new lap are written at once.
  const std::size_t before = store_.samples.size();
  const double last = store_.samples.back().time;
  SimFrame gear = Driving(last + 1.0 / 60.0, 1, 0.1);
  gear.gear = 5;
  Tick(gear);
  EXPECT_EQ(store_.samples.size(), before + 1);
  SimFrame lap = Driving(last + 2.0 / 60.0, 2, 0.1);
  lap.gear = 5;
  Tick(lap);
  ASSERT_EQ(store_.samples.size(), before + 2);
  EXPECT_EQ(store_.samples.back().index, 0) << "a new lap starts its sample index at 0";
  // A moving input is written within the period too.
  SimFrame moved = Driving(last + 3.0 / 60.0, 2, 0.1);
  moved.gear = 5;
  moved.throttle = 0.9;
  Tick(moved);
  EXPECT_EQ(store_.samples.size(), before + 3);
}

TEST_F(CaptureGateTest, FailedSampleWriteChangesNoCounterButStillThins) {
  store_.fail_samples = true;
  settings_.max_write_hz = 10.0;
  Tick(Driving(10.0, 1, 0.1));
  EXPECT_EQ(store_.sample_calls, 1);
  Tick(Driving(10.0 + 1.0 / 60.0, 1, 0.1));  // unchanged, within the period
  EXPECT_EQ(store_.sample_calls, 1) << "the failed sample counts as the last one";
  EXPECT_EQ(gate_.sample_count(), 0);
  store_.fail_samples = false;
  Tick(Driving(10.5, 1, 0.2));
  ASSERT_EQ(store_.samples.size(), 1u);
  EXPECT_EQ(store_.samples[0].index, 0) << "the failed write did not use up an index";
  EXPECT_EQ(gate_.sample_count(), 1);
}

TEST_F(CaptureGateTest, ThrowingCallbackLeavesTheGateClosed) {
  double t = DriveLaps(10.0, 1, 2);
  SimFrame stop = Driving(t, 2, 0.99);
  stop.sdk_running = false;
  EXPECT_THROW(gate_.Update(stop, settings_,
                            [](const CaptureClosedEvent&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_FALSE(gate_.is_open());
  EXPECT_EQ(gate_.local_session_id(), "");
  Tick(Driving(t + 1.0, 2, 0.5));
  EXPECT_TRUE(gate_.is_open());
  EXPECT_EQ(gate_.local_session_id(), "session-2");
}

TEST_F(CaptureGateTest, DisconnectClosesWithTheLastFrameSeen) {
  double t = DriveLaps(10.0, 1, 2);
  SimFrame gone;  // the simulator process has ended
  Tick(gone);
  ASSERT_EQ(store_.sessions_closed.size(), 1u);
  EXPECT_EQ(store_.sessions_closed[0].track, "Spa");
  EXPECT_DOUBLE_EQ(store_.sessions_closed[0].time, t - 0.5);
  EXPECT_EQ(store_.laps_closed.back().reason, omb::kCloseDisconnect);
  EXPECT_EQ(gate_.gate_state(), omb::kGateProcessOff);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].context.track_display_name, "Spa");
}

// The last frame's context is taken again only when the reader's revision moves (or when the
// frame has none, by comparing): a session whose context changed mid-capture closes on a
// disconnect with the new one.
TEST_F(CaptureGateTest, DisconnectClosesWithTheContextOfTheLastRevision) {
  struct Case {
    std::uint64_t first_revision;
    std::uint64_t second_revision;
  };
  for (const Case c : {Case{1, 2}, Case{1, 0}, Case{0, 3}, Case{0, 0}}) {
    SCOPED_TRACE(std::to_string(c.first_revision) + " then " + std::to_string(c.second_revision));
    omb::CaptureStateMachine gate;
    gate.SetStore(&store_);
    std::vector<CaptureClosedEvent> events;
    const auto closed = [&](const CaptureClosedEvent& e) { events.push_back(e); };
    double t = 10.0;
    for (int k = 0; k < 40; ++k, t += 0.5) {
      SimFrame f = Driving(t, 1 + k / 10, 0.05 + 0.09 * (k % 10));
      f.context_revision = k < 20 ? c.first_revision : c.second_revision;
      if (k >= 20) f.context.track_display_name = "Monza";
      gate.Update(f, settings_, closed);
    }
    gate.Update(SimFrame{}, settings_, closed);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].context.track_display_name, "Monza");
    EXPECT_EQ(store_.sessions_closed.back().track, "Monza");
  }
}

// When the simulator quits, the reader first reports its process running but the memory
// unreadable (a frame of defaults: session time 0, empty context) until the next process scan.
// That frame is a disconnect, closed with the last connected frame, not a "session reset"
// with the defaults.
TEST_F(CaptureGateTest, UnreadableSimulatorClosesAsDisconnectWithTheLastConnectedFrame) {
  struct Case {
    const char* name;
    int unreadable_ticks;  // frames with the process running but nothing readable
    bool process_ends;     // then a frame without the process
  };
  const Case cases[] = {
      {"one unreadable frame", 1, false},
      {"several unreadable frames", 5, false},
      {"unreadable frames, then the process ends", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingStore store;
    omb::CaptureStateMachine gate;
    gate.SetStore(&store);
    std::vector<CaptureClosedEvent> events;
    auto tick = [&](const SimFrame& f) {
      gate.Update(f, settings_, [&](const CaptureClosedEvent& e) { events.push_back(e); });
    };
    double t = 300.0;
    for (int l = 0; l < 2; ++l) {
      for (int k = 0; k < 10; ++k, t += 0.5) tick(Driving(t, 1 + l, 0.05 + 0.09 * k));
    }
    const double last_connected = t - 0.5;
    SimFrame unreadable;
    unreadable.process_running = true;  // connected false, everything else the defaults
    for (int i = 0; i < c.unreadable_ticks; ++i) tick(unreadable);
    if (c.process_ends) tick(SimFrame{});

    EXPECT_FALSE(gate.is_open());
    ASSERT_EQ(store.sessions_closed.size(), 1u);
    EXPECT_EQ(store.sessions_closed[0].reason, omb::kCloseDisconnect);
    EXPECT_EQ(store.sessions_closed[0].track, "Spa") << "the session keeps its context";
    EXPECT_DOUBLE_EQ(store.sessions_closed[0].time, last_connected);
    ASSERT_FALSE(store.laps_closed.empty());
    EXPECT_EQ(store.laps_closed.back().reason, omb::kCloseDisconnect);
    EXPECT_DOUBLE_EQ(store.laps_closed.back().time, last_connected)
        << "the last lap ends at the last connected frame, not at 0";
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].close_reason, omb::kCloseDisconnect);
    EXPECT_EQ(events[0].context.track_display_name, "Spa");
    EXPECT_EQ(events[0].context_source, "session_info_live");
    EXPECT_EQ(store.open_calls, 1) << "an unreadable frame opens nothing";
  }
}

TEST_F(CaptureGateTest, RefusedSessionIsTriedAgainOnTheNextTick) {
  store_.refuse_open = true;
  Tick(Driving(1.0));
  EXPECT_FALSE(gate_.is_open());
  store_.refuse_open = false;
  Tick(Driving(1.5));
  EXPECT_TRUE(gate_.is_open());
  EXPECT_EQ(store_.open_calls, 2);
}

TEST_F(CaptureGateTest, LapTypeOfTheClosedLapFollowsItsPitHistory) {
  Tick(Driving(1.0, 1, 0.90));
  SimFrame pit = Driving(2.0, 1, 0.95);
  pit.on_pit_road = true;
  Tick(pit);  // entered pit road
  for (int k = 0; k < 8; ++k) {  // on to the stall, while the simulator gives the lap's time
    SimFrame next = Driving(3.0 + 0.5 * k, 2, 0.01);
    next.on_pit_road = true;
    next.speed_kmh = 60.0;
    Tick(next);
  }
  ASSERT_EQ(store_.laps_closed.size(), 1u);
  EXPECT_EQ(store_.laps_closed[0].type, "inlap");
}

// A lap is valid only when the capture saw it begin: at a line crossing it watched, or at its
// own opening on track just past the line. A capture that joins a lap under way (the program
// started late, a reconnect, the car in the pits) records a part of it: that lap is closed not
// valid with the reason, whatever the simulator's last lap time says; the laps after it are
// timed again.
TEST_F(CaptureGateTest, ALapJoinedUnderWayIsNotValid) {
  struct Case {
    const char* name;
    double open_pct;
    std::int32_t open_surface;  // 3 on track, 1 in the pit stall
    bool open_on_pit_road;
    std::int32_t next_lap;  // the lap counter at the first change
    double change_pct;      // where the car is on the tick the counter changes
    bool first_valid;
    bool second_valid;
  };
  const Case cases[] = {
      {"joined three quarters into the lap", 0.75, 3, false, 4, 0.001, false, true},
      {"joined a quarter into the lap", 0.25, 3, false, 4, 0.001, false, true},
      {"opened just past the line", 0.004, 3, false, 4, 0.001, true, true},
      {"opened on pit road before the line", 0.905, 3, true, 4, 0.001, false, true},
      {"opened in the pit stall before the line", 0.95, 1, true, 4, 0.001, false, true},
      {"opened on pit road just past the line", 0.004, 3, true, 4, 0.001, false, true},
      {"joined under way, then the counter skips a lap", 0.5, 3, false, 5, 0.001, false, false},
      {"the line crossed with the fraction a little below 0", 0.004, 3, false, 4, -0.0002, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingStore store;
    omb::CaptureStateMachine gate;
    gate.SetStore(&store);
    auto tick = [&](const SimFrame& f) { gate.Update(f, settings_, nullptr); };
    double t = 117.0;
    SimFrame open = Driving(t, 3, c.open_pct);
    open.on_pit_road = c.open_on_pit_road;
    open.player_track_surface = c.open_surface;
    tick(open);
    ASSERT_TRUE(gate.is_open());
    for (double pct = c.open_pct + 0.05; pct < 1.0; pct += 0.05) tick(Driving(t += 0.5, 3, pct));
    // The line: the simulator timed every lap (its last lap time stays above 0).
    for (double pct = c.change_pct; pct < 1.0; pct += 0.05) tick(Driving(t += 0.5, c.next_lap, pct));
    for (double pct = 0.001; pct < 0.5; pct += 0.05) tick(Driving(t += 0.5, c.next_lap + 1, pct));
    ASSERT_EQ(store.laps_closed.size(), 2u);
    EXPECT_EQ(store.laps_closed[0].valid, c.first_valid);
    EXPECT_EQ(store.laps_closed[0].reason, c.first_valid ? "" : omb::kLapStartNotSeen);
    EXPECT_EQ(store.laps_closed[1].valid, c.second_valid);
    EXPECT_EQ(store.laps_closed[1].reason, c.second_valid ? "" : omb::kLapStartNotSeen);
    // Every sample is kept, the joined lap's too.
    EXPECT_EQ(gate.sample_count(), static_cast<std::int32_t>(store.samples.size()));
    EXPECT_GT(std::count_if(store.samples.begin(), store.samples.end(),
                            [&](const RecordingStore::Sample& s) { return s.lap_id == "lap-1-3"; }),
              0);
  }
}

// The line is crossed between two ticks the capture read, the fraction wrapping from the end
// of the lap to its start; how far the car moves in one tick (a fast replay, a short lap) does
// not matter. A counter that moves on without the car wrapping is no crossing.
TEST_F(CaptureGateTest, ACrossingIsWatchedWhateverTheFractionsAtTheLine) {
  struct Case {
    const char* name;
    double before;  // the fraction on the tick before the counter moves
    double at;      // and on the tick it moves
    bool watched;
  };
  const Case cases[] = {
      {"just below 0 at the line", 0.9997, -0.0002, true},
      {"a tick covering 4 % of the lap", 0.98, 0.017, true},
      {"a tick covering 9 % of the lap", 0.95, 0.04, true},
      {"the counter moves mid-lap", 0.40, 0.41, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingStore store;
    omb::CaptureStateMachine gate;
    gate.SetStore(&store);
    auto tick = [&](const SimFrame& f) { gate.Update(f, settings_, nullptr); };
    double t = 50.0;
    for (double pct = 0.2; pct < c.before; pct += 0.1) tick(Driving(t += 0.5, 3, pct));
    tick(Driving(t += 0.5, 3, c.before));
    tick(Driving(t += 0.5, 4, c.at));
    EXPECT_EQ(gate.lap_start_seen(), c.watched);
    for (double pct = std::fmax(c.at, 0.0) + 0.1; pct < 1.0; pct += 0.1) tick(Driving(t += 0.5, 4, pct));
    tick(Driving(t += 0.5, 5, 0.01));
    for (int k = 0; k < 10; ++k) tick(Driving(t += 0.5, 5, 0.02 + 0.01 * k));
    ASSERT_EQ(store.laps_closed.size(), 2u);
    EXPECT_EQ(store.laps_closed[1].lap_id, "session-1-lap-4");
    EXPECT_EQ(store.laps_closed[1].reason, c.watched ? "" : omb::kLapStartNotSeen);
  }
}

// The simulator gives a lap's time some ticks after its lap counter moves on; until then its
// last lap time is the lap before's. On the same tick its clock of the lap under way (which
// runs on through the line) starts again from the line. A lap's validity is the simulator's
// verdict once it belongs to the lap: the time it changed to, or the time shown when that
// clock started again, also the same time as the lap before's. One not given within the wait is
// still the lap before's: its -1 (not timed) stands for this lap too, its time never does. The
// lap ends at the line, whenever the verdict comes. A capture held up (no tick read) from before
// the line until the verdict reads both in one tick, the clock already started again: the
// clock's value read last before the line shows that it did.
TEST_F(CaptureGateTest, ALapsVerdictIsTheSimulatorsOnceItBelongsToTheLap) {
  constexpr double kTick = 1.0 / 60.0;
  // The simulator's clock of the lap under way, as a frame shows it.
  enum class Clock {
    kNone,         // not in the frame
    kWithVerdict,  // starts again from the line on the verdict's tick (the simulator)
    kRunsOn,       // never starts again: no verdict given
    kAtLine,       // starts again on the line's tick
  };
  struct Case {
    const char* name;
    double before;      // the last lap time up to the line and after it
    double verdict;     // what it changes to
    int after_ticks;    // ticks after the line that it changes (0: on the line's tick)
    int ticks_driven;   // ticks driven after the line before the capture ends
    bool valid;
    const char* reason;
    Clock clock = Clock::kNone;
    int held_from = 0;  // the capture reads no tick from this one after the line (negative:
    int held_to = 0;    // before it) to this one
  };
  const Case cases[] = {
      {"timed 0.8 s after the line", 15.19, 15.10, 48, 300, true, ""},
      {"timed on the line's tick", 15.19, 15.10, 0, 300, true, ""},
      {"not timed: the time turns to -1", 15.07, -1.0, 6, 300, false, omb::kLapNotTimed},
      {"not timed: -1 before and after", -1.0, -1.0, 0, 300, false, omb::kLapNotTimed},
      {"held from the lap before: the time never changes", 15.19, 15.19, 0, 300, false,
       omb::kLapTimeNotReceived},
      {"the time comes after the wait", 15.19, 15.10, 200, 300, false, omb::kLapTimeNotReceived},
      {"the capture ends before the time comes", 15.19, 15.10, 111, 60, false,
       omb::kLapTimeNotReceived},
      {"the capture ends before -1 comes", -1.0, -1.0, 0, 60, false, omb::kLapTimeNotReceived},
      {"timed 0.8 s after the line, the lap clock with it", 15.19, 15.10, 48, 300, true, "",
       Clock::kWithVerdict},
      {"the same time again: the lap clock starts again 0.8 s after the line", 15.19, 15.19, 48,
       300, true, "", Clock::kWithVerdict},
      {"the same time again, 1.85 s after the line", 15.19, 15.19, 111, 300, true, "",
       Clock::kWithVerdict},
      {"not timed, -1 before and after: the lap clock starts again", -1.0, -1.0, 6, 300, false,
       omb::kLapNotTimed, Clock::kWithVerdict},
      {"held from the lap before: the lap clock runs on", 15.19, 15.19, 48, 300, false,
       omb::kLapTimeNotReceived, Clock::kRunsOn},
      {"the lap clock starts again on the line's tick, the time unchanged", 15.19, 15.19, 48, 300,
       false, omb::kLapTimeNotReceived, Clock::kAtLine},
      {"the same time again after the wait", 15.19, 15.19, 200, 300, false,
       omb::kLapTimeNotReceived, Clock::kWithVerdict},
      {"the capture ends before the same time comes again", 15.19, 15.19, 111, 60, false,
       omb::kLapTimeNotReceived, Clock::kWithVerdict},
      {"the same time again, read with the line: held from 3 ticks before it to the verdict",
       15.19, 15.19, 48, 300, true, "", Clock::kWithVerdict, -3, 48},
      {"the same time again, read with the line: held from 1 s into the lap to 2 s after it",
       15.19, 15.19, 48, 300, true, "", Clock::kWithVerdict, -840, 120},
      {"held from the lap before, read across the line: the time and the lap clock run on",
       15.19, 15.19, 48, 300, false, omb::kLapTimeNotReceived, Clock::kRunsOn, -3, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingStore store;
    omb::CaptureStateMachine gate;
    gate.SetStore(&store);
    int closed = 0;
    double t = 200.0;
    const double lap_start = t;
    double line = -1;
    double line_read = -1;  // the session time of the first tick read after the line
    // `k`: ticks after the line (negative before it).
    auto tick = [&](SimFrame f, int k) {
      if (k >= c.held_from && k < c.held_to) return;
      if (k >= 0 && line_read < 0) line_read = f.session_time;
      const bool given = k >= c.after_ticks;
      f.last_lap_time = given ? c.verdict : c.before;
      const bool restarted = (c.clock == Clock::kWithVerdict && given) ||
                             (c.clock == Clock::kAtLine && k >= 0);
      if (c.clock != Clock::kNone) {
        f.current_lap_time = restarted ? f.session_time - line : f.session_time - lap_start + 0.8;
      }
      gate.Update(f, settings_, [&](const CaptureClosedEvent&) { ++closed; });
    };
    for (int k = 0; k < 900; ++k) tick(Driving(t += kTick, 7, 0.001 + k / 901.0), k - 900);
    line = t += kTick;
    tick(Driving(line, 8, 0.0005), 0);
    for (int k = 1; k <= c.ticks_driven; ++k) tick(Driving(t += kTick, 8, 0.0005 + k / 901.0), k);
    SimFrame stop = Driving(t += kTick, 8, 0.5);
    stop.sdk_running = false;
    tick(stop, c.ticks_driven);
    ASSERT_EQ(store.laps_closed.size(), 2u);
    const RecordingStore::LapClose& lap = store.laps_closed[0];
    EXPECT_EQ(lap.lap_id, "lap-1-7");
    EXPECT_DOUBLE_EQ(lap.time, line_read);
    if (c.held_to <= 0) {
      EXPECT_DOUBLE_EQ(line_read, line);
    }
    EXPECT_EQ(lap.valid, c.valid);
    EXPECT_EQ(lap.reason, c.reason);
    // A valid lap's time is the simulator's; the store times any other by its row.
    EXPECT_EQ(lap.lap_time, c.valid ? std::optional<double>(c.verdict) : std::nullopt);
    EXPECT_EQ(store.laps_closed[1].reason, omb::kCloseSdkStop);
    EXPECT_EQ(closed, 1) << "a completed lap, valid or not, keeps the capture";
  }
}

// A capture held up (a stopped or loaded program) reads no tick for a while and then the lap
// counter further on. A lap's time is only ever the simulator's for that lap: when the counter
// moved on by more than one, or the capture went past a line while a lap's time was still to
// come, the lap it was recording (or waiting for) cannot be judged and is closed not valid;
// the laps it never saw get no row. Held through one line and the time after it, the lap keeps
// the time the simulator gave it.
TEST_F(CaptureGateTest, ALapWhoseEndTheCaptureDidNotSeeIsNotValid) {
  // 60 ticks a second, 15 s laps from lap 6 (the capture opens half way into it). The
  // simulator gives each lap's time 0.8 s after the line, and starts its lap clock again then.
  constexpr int kLapTicks = 900;
  constexpr int kVerdictTicks = 48;
  auto lap_time = [](int lap) { return 15.0 + 0.01 * lap; };
  auto frame = [&](int i) {
    const int lap = 6 + i / kLapTicks;
    const int k = i % kLapTicks;  // ticks since the line
    SimFrame f = Driving(100.0 + i / 60.0, lap, (k + 0.5) / kLapTicks);
    const bool given = k >= kVerdictTicks;
    f.last_lap_time = lap_time(given ? lap - 1 : lap - 2);
    f.current_lap_time = (given ? k : k + kLapTicks) / 60.0;
    return f;
  };
  auto tick_of = [&](int lap, double seconds) {  // `seconds` after the line into `lap`
    return (lap - 6) * kLapTicks + static_cast<int>(seconds * 60.0);
  };
  struct Case {
    const char* name;
    int held_from;  // the first tick not read
    int held_to;    // the first tick read again
    std::map<int, const char*> not_valid;  // lap: reason
    std::set<int> no_row;
  };
  const Case cases[] = {
      {"blind from 2 s into lap 8 until 1 s after lap 9's time",
       tick_of(8, 2.0), tick_of(10, 0.8 + 1.0), {{8, omb::kLapEndNotSeen}, {10, omb::kLapStartNotSeen}}, {9}},
      {"blind from 2 s into lap 8 until before lap 9's time: lap 8's on show",
       tick_of(8, 2.0), tick_of(10, 0.3), {{8, omb::kLapEndNotSeen}, {10, omb::kLapStartNotSeen}}, {9}},
      {"blind over three lines", tick_of(8, 2.0), tick_of(11, 5.0),
       {{8, omb::kLapEndNotSeen}, {11, omb::kLapStartNotSeen}}, {9, 10}},
      {"blind from the line into lap 9, lap 8's time to come, to past the next line",
       tick_of(9, 0.2), tick_of(10, 0.3), {{8, omb::kLapEndNotSeen}, {9, omb::kLapEndNotSeen},
                                           {10, omb::kLapStartNotSeen}}, {}},
      {"the same, until after lap 9's time",
       tick_of(9, 0.2), tick_of(10, 1.8), {{8, omb::kLapEndNotSeen}, {9, omb::kLapEndNotSeen},
                                           {10, omb::kLapStartNotSeen}}, {}},
      {"blind from 2 s into lap 8 until after lap 8's time: one line, lap 8 timed", tick_of(8, 2.0),
       tick_of(9, 1.8), {{9, omb::kLapStartNotSeen}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingStore store;
    omb::CaptureStateMachine gate;
    gate.SetStore(&store);
    const int end = tick_of(12, 5.0);
    for (int i = kLapTicks / 2; i < end; ++i) {
      if (i >= c.held_from && i < c.held_to) continue;
      gate.Update(frame(i), settings_, nullptr);
    }
    SimFrame stop = frame(end);
    stop.sdk_running = false;
    gate.Update(stop, settings_, nullptr);

    std::map<int, RecordingStore::LapClose> closed;
    for (const RecordingStore::LapClose& lap : store.laps_closed) {
      const int number = std::stoi(lap.lap_id.substr(lap.lap_id.rfind('-') + 1));
      EXPECT_EQ(closed.count(number), 0u) << "lap " << number << " closed twice";
      closed[number] = lap;
    }
    for (int lap = 6; lap <= 12; ++lap) {
      SCOPED_TRACE("lap " + std::to_string(lap));
      if (c.no_row.count(lap) > 0) {
        EXPECT_EQ(closed.count(lap), 0u) << "a lap the capture never saw";
        continue;
      }
      ASSERT_EQ(closed.count(lap), 1u);
      const RecordingStore::LapClose& got = closed.at(lap);
      const char* want = lap == 6    ? omb::kLapStartNotSeen
                         : lap == 12 ? omb::kCloseSdkStop
                         : c.not_valid.count(lap) > 0 ? c.not_valid.at(lap)
                                                      : "";
      EXPECT_EQ(got.reason, want);
      EXPECT_EQ(got.valid, *want == '\0');
      if (got.valid) {
        EXPECT_EQ(got.lap_time, lap_time(lap)) << "only ever the lap's own time";
      }
    }
  }
}

// The simulator blanks the car for one tick (lap counter 0, fraction 0) when it puts it in
// its pit stall: at a tow or a reset, and when the driver gets in. That tick is no lap: it
// neither ends the lap under way nor opens one, and it is not a sample. The lap under way goes
// on from the stall in the same row, its samples after the earlier ones, and is not valid.
TEST_F(CaptureGateTest, AResetToThePitsGoesOnInTheSameLap) {
  auto blank = [](double t) {
    SimFrame f = Driving(t, 1, 0.0);
    f.lap_blank = true;
    f.lap_dist = 0;
    f.speed_kmh = 0;
    return f;
  };
  auto stall = [](double t, std::int32_t lap, double pct, bool pit) {
    SimFrame f = Driving(t, lap, pct);
    f.on_pit_road = pit;
    f.player_track_surface = pit ? 1 : 3;
    f.speed_kmh = pit ? 0.0 : 150.0;
    f.last_lap_time = -1.0;
    return f;
  };
  double t = 100.0;
  // A watched line into lap 186, then a tow at 38 %.
  Tick(Driving(t, 185, 0.9));
  Tick(Driving(t += 0.5, 185, 0.99));
  for (double pct = 0.001; pct < 0.38; pct += 0.05) Tick(Driving(t += 0.5, 186, pct));
  const std::size_t before_tow = store_.samples.size();
  Tick(blank(t += 0.5));
  EXPECT_EQ(store_.samples.size(), before_tow) << "the blank tick is no sample";
  EXPECT_EQ(store_.laps_opened, std::vector<std::int32_t>{186}) << "the blank tick opens no lap";
  // From the stall past the line (13 %) to the line.
  Tick(stall(t += 0.5, 186, 0.133, true));
  Tick(stall(t += 0.5, 186, 0.133, true));
  for (double pct = 0.15; pct < 1.0; pct += 0.05) Tick(stall(t += 0.5, 186, pct, false));
  Tick(stall(t += 0.5, 187, 0.001, false));
  for (int k = 0; k < 10; ++k) Tick(stall(t += 0.5, 187, 0.01 + 0.05 * k, false));

  EXPECT_EQ(store_.laps_opened, (std::vector<std::int32_t>{186, 187}));
  ASSERT_GE(store_.laps_closed.size(), 2u);
  const RecordingStore::LapClose& towed = store_.laps_closed[1];
  EXPECT_EQ(towed.lap_id, "session-1-lap-186");
  EXPECT_FALSE(towed.valid);
  EXPECT_EQ(towed.reason, omb::kLapReset);
  EXPECT_EQ(gate_.completed_laps(), 2);
  // The lap's samples, before and after the tow, each with an index of its own.
  std::vector<std::int32_t> indexes;
  for (const auto& s : store_.samples) {
    if (s.lap_id == "session-1-lap-186") indexes.push_back(s.index);
  }
  ASSERT_GT(indexes.size(), 20u);
  for (std::size_t i = 0; i < indexes.size(); ++i) EXPECT_EQ(indexes[i], static_cast<std::int32_t>(i));
}

// What a drive that never crosses the line, or a program started before the driver gets in,
// records: the blank tick opens nothing, the capture opens in the stall (an out lap), and a
// drive out of the stall that ends with a reset is no completed lap.
TEST_F(CaptureGateTest, ADriveFromTheStallWithoutALineIsNotALap) {
  auto frame = [](double t, std::int32_t lap, double pct, bool pit, bool blank) {
    SimFrame f = Driving(t, blank ? 1 : lap, blank ? 0.0 : pct);
    f.lap_blank = blank;
    f.on_pit_road = pit && !blank;
    f.player_track_surface = pit && !blank ? 1 : 3;
    f.last_lap_time = -1.0;
    return f;
  };
  double t = 10.0;
  Tick(frame(t, 173, 0, false, true));  // the driver gets in
  EXPECT_FALSE(gate_.is_open());
  Tick(frame(t += 0.1, 173, 0.133, true, false));
  ASSERT_TRUE(gate_.is_open());
  for (int k = 0; k < 20; ++k) Tick(frame(t += 0.1, 173, 0.133, true, false));
  for (double pct = 0.15; pct < 0.6; pct += 0.01) Tick(frame(t += 0.1, 173, pct, false, false));
  EXPECT_EQ(omb::LapKindName(gate_.lap_state().Kind()), std::string("outlap"));
  Tick(frame(t += 0.1, 173, 0, false, true));  // reset to the pits
  for (int k = 0; k < 10; ++k) Tick(frame(t += 0.1, 173, 0.133, true, false));
  SimFrame stop = frame(t += 0.1, 173, 0.133, true, false);
  stop.sdk_running = false;
  Tick(stop);
  EXPECT_TRUE(store_.laps_opened.empty());
  ASSERT_EQ(store_.sessions_closed.size(), 1u);
  EXPECT_EQ(store_.sessions_closed[0].reason, omb::kDiscardNoCompletedLaps);
  EXPECT_TRUE(events_.empty());
}

// A lap counter set back and moved on again (laps the simulator numbers twice) goes on in the
// lap's row: its samples follow the earlier ones and none takes another's index.
TEST_F(CaptureGateTest, ALapTheCounterComesBackToKeepsItsSamples) {
  double t = 10.0;
  for (double pct = 0.005; pct < 0.5; pct += 0.05) Tick(Driving(t += 0.5, 5, pct));
  for (double pct = 0.5; pct < 0.7; pct += 0.05) Tick(Driving(t += 0.5, 4, pct));
  for (double pct = 0.7; pct < 0.99; pct += 0.05) Tick(Driving(t += 0.5, 5, pct));
  EXPECT_EQ(store_.laps_closed.at(0).reason, omb::kLapCounterBack);
  // By lap number (the ids' last part), as the store names a lap's row.
  std::map<std::string, std::vector<std::int32_t>> indexes;
  for (const auto& s : store_.samples) {
    indexes[s.lap_id.substr(s.lap_id.rfind('-') + 1)].push_back(s.index);
  }
  for (const auto& [lap, list] : indexes) {
    SCOPED_TRACE(lap);
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i], static_cast<std::int32_t>(i));
  }
  EXPECT_EQ(indexes["5"].size(), 16u);
}

// LapState on sequences of observations: (time, on pit road, track surface, speed).
TEST(LapStateTest, KindFollowsPitRoadEntriesAndExits) {
  struct Step {
    double t;
    bool pit;
    std::int32_t surface;
    double speed;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // the first one begins the lap
    LapKind kind;
  };
  const Case cases[] = {
      {"plain lap", {{0, false, 3, 150}, {10, false, 3, 150}}, LapKind::normal},
      {"enters pit road and stays", {{0, false, 3, 150}, {10, true, 3, 80}}, LapKind::inlap},
      {"enters and leaves at speed", {{0, false, 3, 150}, {10, true, 3, 80}, {40, false, 3, 80}},
       LapKind::pit_lap},
      {"leaves pit road at 4 km/h: entry withdrawn",
       {{0, false, 3, 150}, {10, true, 3, 10}, {15, false, 3, 4}},
       LapKind::normal},
      {"leaves within a second: entry withdrawn",
       {{0, false, 3, 150}, {10, true, 3, 60}, {10.5, false, 3, 60}},
       LapKind::normal},
      {"starts in the stall and leaves at speed", {{0, true, 1, 0}, {20, false, 3, 70}},
       LapKind::outlap},
      {"starts in the stall and stays", {{0, true, 1, 0}, {20, true, 1, 0}}, LapKind::pit_lap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LapState s;
    bool first = true;
    for (const Step& step : c.steps) {
      LapObservation o;
      o.session_time = step.t;
      o.lap = 3;
      o.player_car_idx = 0;
      o.on_pit_road = step.pit;
      o.track_surface = step.surface;
      o.speed_kmh = step.speed;
      o.on_track_car = true;
      if (first) s.Begin(o);
      first = false;
      s.Observe(o);
    }
    EXPECT_EQ(s.Kind(), c.kind) << omb::LapKindName(s.Kind());
  }
}

TEST(LapStateTest, ReplayOrAJumpForgetsTheHistory) {
  LapObservation o;
  o.session_time = 0;
  o.lap = 3;
  o.player_car_idx = 0;
  o.on_track_car = true;
  LapState s;
  s.Begin(o);
  s.Observe(o);
  o.session_time = 5;
  o.on_pit_road = true;
  s.Observe(o);
  ASSERT_EQ(s.Kind(), LapKind::inlap);
  LapObservation jump = o;
  jump.session_time = 2;  // time went back
  s.Observe(jump);
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.Kind(), LapKind::normal);
}

// A race told in verbs, read back through the real simulator reader: the gate follows the
// player's stints, pit stop, a replay, a session reset and a disconnect.
TEST_F(CaptureGateTest, FollowsAScriptedRace) {
  settings_.min_samples = 80;
  qvtest::FrameScript script;
  script.Connect(1)
      .Drive(2, 60.0)
      .PitIn()
      .Refuel(10)
      .PitOut()
      .Drive(2, 60.0)
      .Replay(true)
      .Wait(1)
      .Replay(false)
      .Drive(2, 60.0)
      .SessionReset()
      .Drive(2, 60.0)
      .Disconnect(1);
  bool opened_in_garage = false;
  script.Play([&](const SimFrame& f) {
    const bool was_open = gate_.is_open();
    Tick(f);
    if (!was_open && gate_.is_open() && f.in_garage) opened_in_garage = true;
  });
  EXPECT_FALSE(opened_in_garage);
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[0].close_reason, omb::kCloseReplay);
  EXPECT_EQ(events_[1].close_reason, omb::kCloseSessionReset);
  EXPECT_EQ(events_[2].close_reason, omb::kCloseDisconnect);
  EXPECT_EQ(store_.open_calls, 3);
  // The pit stop: the lap that entered the pit lane is an inlap, the one that left it an outlap.
  std::vector<std::string> types;
  for (const auto& lap : store_.laps_closed) types.push_back(lap.type);
  const auto inlap = std::find(types.begin(), types.end(), "inlap");
  ASSERT_NE(inlap, types.end());
  ASSERT_NE(inlap + 1, types.end());
  EXPECT_EQ(*(inlap + 1), "outlap");
  EXPECT_EQ(std::count(types.begin(), types.end(), "inlap"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "pit_lap"), 0);
}

// The gate on the real store in a temporary folder.
TEST_F(CaptureGateTest, RecordsLapsAndSamplesInTheRealStore) {
  omb::LocalSessionStore store;
  ASSERT_TRUE(store.Open(env_.root() / "spool" / "queue.sqlite"));
  ASSERT_TRUE(store.EnsureSchema());
  omb::LocalSessionStoreAdapter adapter(store);
  omb::CaptureStateMachine gate;
  gate.SetStore(&adapter);
  std::vector<CaptureClosedEvent> events;
  auto tick = [&](const SimFrame& f) {
    gate.Update(f, settings_, [&](const CaptureClosedEvent& e) { events.push_back(e); });
  };
  double t = 10.0;
  for (int lap = 1; lap <= 3; ++lap) {
    for (int k = 0; k < 10; ++k, t += 0.5) {
      // From the line on: the capture sees lap 1 begin.
      SimFrame f = Driving(t, lap, 0.005 + 0.09 * k);
      f.on_pit_road = lap == 3 && k >= 5;  // into the pits on lap 3
      tick(f);
    }
  }
  SimFrame stop = Driving(t, 3, 0.99);
  stop.sdk_running = false;
  stop.on_pit_road = true;
  tick(stop);
  ASSERT_EQ(events.size(), 1u);
  const std::string sid = events[0].local_session_id;
  store.CommitOpenTransaction();

  struct Lap {
    int number;
    std::string status, type, reason;
    int valid, samples;
  };
  std::vector<Lap> laps;
  std::string session_status;
  int total_samples = -1;
  store.WithConnection([&](sqlite3* db) {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT lap_number,status,lap_type,COALESCE(invalid_reason,''),valid,"
                       "sample_count FROM local_laps WHERE local_session_id=? ORDER BY lap_number",
                       -1, &q, nullptr);
    sqlite3_bind_text(q, 1, sid.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(q) == SQLITE_ROW) {
      laps.push_back({sqlite3_column_int(q, 0),
                      reinterpret_cast<const char*>(sqlite3_column_text(q, 1)),
                      reinterpret_cast<const char*>(sqlite3_column_text(q, 2)),
                      reinterpret_cast<const char*>(sqlite3_column_text(q, 3)),
                      sqlite3_column_int(q, 4), sqlite3_column_int(q, 5)});
    }
    sqlite3_finalize(q);
    sqlite3_prepare_v2(db, "SELECT status,total_samples FROM local_sessions WHERE local_session_id=?",
                       -1, &q, nullptr);
    sqlite3_bind_text(q, 1, sid.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(q) == SQLITE_ROW) {
      session_status = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
      total_samples = sqlite3_column_int(q, 1);
    }
    sqlite3_finalize(q);
  });
  EXPECT_EQ(session_status, "closed");
  EXPECT_EQ(total_samples, 30);
  ASSERT_EQ(laps.size(), 3u);
  EXPECT_EQ(laps[0].status, "closed");
  EXPECT_EQ(laps[0].valid, 1);
  EXPECT_EQ(laps[0].type, "normal");
  EXPECT_EQ(laps[0].samples, 10);
  EXPECT_EQ(laps[2].valid, 0);
  EXPECT_EQ(laps[2].reason, "sdk stop");
  EXPECT_EQ(laps[2].type, "inlap");
}

}  // namespace
