// The capture gate and lap recorder against a recording store: when captures open and close,
// what is discarded, how laps are cut and classified and which samples are written. One test
// runs the gate on the real store.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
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
                const std::string& type) override {
    laps_closed.push_back({lap_id, t, valid, reason, type});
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
  f.last_lap_time = 90.0;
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
  SimFrame next = Driving(3.0, 2, 0.01);
  next.on_pit_road = true;
  Tick(next);
  ASSERT_EQ(store_.laps_closed.size(), 1u);
  EXPECT_EQ(store_.laps_closed[0].type, "inlap");
}

// A lap is valid only when the capture saw it begin: at a line crossing it watched, or at its
// own opening in the pits or just past the line. A capture that joins a lap under way (the
// program started late, a reconnect) records a part of it: that lap is closed not valid with
// the reason, whatever the simulator's last lap time says; the laps after it are timed again.
TEST_F(CaptureGateTest, ALapJoinedUnderWayIsNotValid) {
  struct Case {
    const char* name;
    double open_pct;
    bool open_in_pits;
    std::int32_t next_lap;  // the lap counter at the first change
    double change_pct;      // where the car is on the tick the counter changes
    bool first_valid;
    bool second_valid;
  };
  const Case cases[] = {
      {"joined three quarters into the lap", 0.75, false, 4, 0.001, false, true},
      {"joined a quarter into the lap", 0.25, false, 4, 0.001, false, true},
      {"opened just past the line", 0.004, false, 4, 0.001, true, true},
      {"opened in the pits", 0.90, true, 4, 0.001, true, true},
      {"joined under way, then the counter skips a lap", 0.5, false, 5, 0.001, false, false},
      // The simulator's data stood still across the line: the change is seen far into the lap.
      {"opened at the line, the change seen mid-lap", 0.004, false, 4, 0.4, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingStore store;
    omb::CaptureStateMachine gate;
    gate.SetStore(&store);
    auto tick = [&](const SimFrame& f) { gate.Update(f, settings_, nullptr); };
    double t = 117.0;
    SimFrame open = Driving(t, 3, c.open_pct);
    open.on_pit_road = c.open_in_pits;
    tick(open);
    ASSERT_TRUE(gate.is_open());
    for (double pct = c.open_pct + 0.05; pct < 1.0; pct += 0.05) tick(Driving(t += 0.5, 3, pct));
    // The line: the simulator timed lap 3 (its last lap time is above 0).
    for (double pct = c.change_pct; pct < 1.0; pct += 0.05) tick(Driving(t += 0.5, c.next_lap, pct));
    tick(Driving(t += 0.5, c.next_lap + 1, 0.001));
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
