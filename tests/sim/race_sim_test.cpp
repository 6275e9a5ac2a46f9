// The simulated race read back through the real simulator reader: the feed writer's memory,
// the frame script's verbs, and the race model's own rules (laps, pit stops, flags, finish).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/sim/sim_reader.h"
#include "tests/support/frame_script.h"
#include "tests/support/race_model.h"
#include "tests/support/sim_feed.h"

namespace {

using qvtest::CarPhase;
using qvtest::FrameScript;
using qvtest::RaceConfig;
using qvtest::RaceModel;
using qvtest::SimFeedWriter;

RaceConfig TwoClassRace() {
  RaceConfig race;
  race.seed = 7;
  race.cars = 20;
  race.classes = 2;
  race.track_length_m = 2400;
  race.lap_time_s = 40;
  race.race_laps = 3;
  race.player_pit_lap = 2;
  race.ai_pit_share = 0.5;
  return race;
}

TEST(RaceFeed, ReaderSeesTheModelsCarsFuelAndSessionInfo) {
  RaceModel model(TwoClassRace());
  SimFeedWriter writer;
  ASSERT_TRUE(writer.ok()) << writer.error();
  EXPECT_GE(writer.variable_count(), 280);
  omb::SimReader reader(writer.ReaderConfig());
  for (int i = 0; i < 60 * 50; ++i) {  // past the leader's first lap
    model.Step();
    writer.Publish(model);
    reader.Tick();
  }
  // The reader takes the buffer before the newest: one more tick of the same state.
  writer.Publish(model);
  reader.Tick();
  const omb::SimFrame& f = reader.frame();
  ASSERT_TRUE(f.connected);
  EXPECT_TRUE(f.sdk_running);
  EXPECT_NEAR(f.session_time, model.session_time(), 1e-9);

  // Session context from the session-info text.
  const omb::SessionContext& ctx = f.context;
  EXPECT_EQ(ctx.player_car_idx, model.player_car_idx());
  EXPECT_EQ(ctx.drivers.size(), model.roster().size());
  EXPECT_NEAR(ctx.track_length_m, 2400.0, 0.5);
  EXPECT_EQ(ctx.session_type, "Race");
  EXPECT_EQ(ctx.pace_car_idx, 0);
  ASSERT_EQ(ctx.sector_start_pcts.size(), 3u);
  EXPECT_NEAR(ctx.sector_start_pcts[1], 1.0 / 3.0, 1e-6);
  EXPECT_EQ(ctx.context_quality, "complete");
  ASSERT_TRUE(ctx.driver_car_fuel_max_ltr.has_value());
  EXPECT_DOUBLE_EQ(*ctx.driver_car_fuel_max_ltr, 60.0);
  // Results after the first lap: the roster rows carry the times of the laps finished when
  // the text was last written (the leader's lap); the model may have better ones since.
  int timed = 0;
  for (const omb::DriverEntry& d : ctx.drivers) {
    const qvtest::RaceCar& car = model.cars()[static_cast<std::size_t>(d.car_idx)];
    if (d.fastest_time > 0) {
      ++timed;
      EXPECT_GE(d.fastest_time, car.best_lap_s - 1e-3) << d.car_idx;
    }
    if (car.position == 1) {
      EXPECT_GT(d.fastest_time, 30.0);
    }
  }
  EXPECT_GT(timed, 0);
  ASSERT_TRUE(ctx.driver_pit_trk_pct.has_value());
  EXPECT_NEAR(*ctx.driver_pit_trk_pct, model.player_car().stall_pct, 1e-5);

  // Live cars: every racer with the model's lap, fraction and position; the player's fuel.
  std::map<int, const omb::CarEntry*> live;
  for (const omb::CarEntry& car : f.cars) live[car.car_idx] = &car;
  int racers = 0;
  std::set<int> positions;
  for (const qvtest::RaceCar& car : model.cars()) {
    if (car.kind != qvtest::CarKind::kRacer) continue;
    ++racers;
    ASSERT_TRUE(live.count(car.car_idx)) << car.car_idx;
    const omb::CarEntry& e = *live[car.car_idx];
    EXPECT_EQ(e.lap, car.lap);
    EXPECT_NEAR(e.lap_dist_pct, car.lap_pct, 1e-6);
    EXPECT_EQ(e.position, car.position);
    EXPECT_EQ(e.class_position, car.class_position);
    EXPECT_EQ(e.on_pit_road, car.on_pit_road);
    positions.insert(e.position);
  }
  EXPECT_EQ(positions.size(), static_cast<std::size_t>(racers));
  EXPECT_EQ(*positions.begin(), 1);
  EXPECT_EQ(*positions.rbegin(), racers);
  ASSERT_TRUE(f.fuel_level.has_value());
  EXPECT_NEAR(*f.fuel_level, model.player().fuel_l, 1e-4);
  EXPECT_LT(*f.fuel_level, 30.0);
  EXPECT_EQ(f.lap, model.player_car().lap);
  EXPECT_NEAR(f.speed_kmh, model.player_car().speed_mps * 3.6, 1e-3);
  EXPECT_NEAR(f.session_flags, static_cast<double>(model.session_flags()), 0.5);

  writer.MarkClosed();
  reader.Tick();
  EXPECT_FALSE(reader.frame().connected) << "a closed memory reads as no simulator";
}

// The whole race: everyone finishes, the flags run green to checkered, cars overtake, some
// stop in the pits, the player makes its one stop with fuel added, the weather turns.
TEST(RaceModel, ARaceRunsFromGreenToTheChequeredFlag) {
  RaceModel model(TwoClassRace());
  std::map<int, int> first_position;
  std::set<int> position_changes;
  std::set<int> pitted;
  double min_fuel = 1e9;
  double max_fuel_after_stop = 0;
  bool player_stalled = false;
  bool saw_white = false;
  bool saw_checkered_state = false;
  const double first_precipitation = model.weather().precipitation;
  for (const qvtest::RaceCar& car : model.cars()) first_position[car.car_idx] = car.position;
  for (int i = 0; i < 60 * 600 && !model.done(); ++i) {
    model.Step();
    for (const qvtest::RaceCar& car : model.cars()) {
      if (car.kind != qvtest::CarKind::kRacer) continue;
      if (car.position != first_position[car.car_idx]) position_changes.insert(car.car_idx);
      if (car.phase == CarPhase::kInStall) pitted.insert(car.car_idx);
    }
    const qvtest::RaceCar& me = model.player_car();
    if (me.phase == CarPhase::kInStall) player_stalled = true;
    if (!player_stalled) min_fuel = std::min(min_fuel, model.player().fuel_l);
    if (player_stalled) max_fuel_after_stop = std::max(max_fuel_after_stop, model.player().fuel_l);
    saw_white |= (model.session_flags() & qvtest::race_flags::kWhite) != 0;
    saw_checkered_state |= model.session_state() == qvtest::kSessionCheckered;
  }
  EXPECT_TRUE(model.done());
  EXPECT_TRUE(saw_white);
  EXPECT_TRUE(saw_checkered_state);
  EXPECT_EQ(model.session_state(), qvtest::kSessionCoolDown);
  for (const qvtest::RaceCar& car : model.cars()) {
    if (car.kind != qvtest::CarKind::kRacer) continue;
    EXPECT_GT(car.finish_position, 0) << car.car_idx;
    EXPECT_GE(car.laps_completed, 3) << car.car_idx;
    EXPECT_GT(car.best_lap_s, 0) << car.car_idx;
  }
  EXPECT_GE(position_changes.size(), 4u) << "overtakes";
  EXPECT_GE(pitted.size(), 3u) << "pit stops";
  EXPECT_TRUE(pitted.count(model.player_car_idx()));
  EXPECT_EQ(model.player_car().pit_stops, 1);
  EXPECT_GT(max_fuel_after_stop, 59.0) << "filled to the tank size";
  EXPECT_LT(min_fuel, 30.0 - 2.0 * 0.8) << "about 2.6 l a lap burnt before the stop";
  EXPECT_GT(model.weather().precipitation, first_precipitation);
}

TEST(RaceModel, SameSeedSameRaceOtherSeedOtherRace) {
  auto run = [](std::uint64_t seed) {
    RaceConfig race = TwoClassRace();
    race.seed = seed;
    RaceModel model(race);
    for (int i = 0; i < 60 * 60; ++i) model.Step();
    std::vector<double> out;
    for (const qvtest::RaceCar& car : model.cars()) out.push_back(car.distance_m);
    out.push_back(model.player().fuel_l);
    return std::make_pair(out, model.session_info());
  };
  EXPECT_EQ(run(3), run(3));
  EXPECT_NE(run(3).first, run(4).first);
}

// ---- the frame script ---------------------------------------------------------------------

struct Seen {
  std::vector<omb::SimFrame> laps_at_change;  // the frame at each lap change
  int frames = 0;
  int garage = 0;
  int pit_road = 0;
  int in_stall = 0;
  int pitstop_active = 0;
  int braking_before_corner = 0;
  int full_throttle = 0;
  std::set<int> gears;
  double max_rpm = 0;
  double fuel_before_refuel = -1;
  double max_fuel = 0;
};

TEST(FrameScript, DrivesLapsAtTheGivenLapTime) {
  FrameScript script;
  script.Connect(1).Drive(2, 30.0);
  std::vector<omb::SimFrame> frames = script.Frames();
  ASSERT_FALSE(frames.empty());
  // Connect: the player in the garage, the simulator up, no driving.
  EXPECT_TRUE(frames.front().connected);
  EXPECT_TRUE(frames.front().process_running);
  EXPECT_TRUE(frames.front().in_garage);
  EXPECT_FALSE(frames.front().sdk_running);
  EXPECT_EQ(frames.front().context.drivers.size(), 7u);  // pace car + 6

  int changes = 0;
  int timed = 0;
  std::optional<std::pair<double, std::size_t>> waiting;  // the last lap time at the line, and where
  // The reader shows the buffer before the newest, so the frames run one tick behind.
  int last_lap = frames[61].lap;
  Seen seen;
  const qvtest::Track track(2000.0, 3);
  for (std::size_t i = 61; i < frames.size(); ++i) {
    const omb::SimFrame& f = frames[i];
    EXPECT_TRUE(f.sdk_running) << i;
    EXPECT_FALSE(f.in_garage);
    if (f.lap != last_lap) {
      ++changes;
      EXPECT_EQ(f.lap, last_lap + 1);
      EXPECT_NE(f.last_lap_time, 30.0) << "the lap's time on the line's tick";
      waiting = {f.last_lap_time, i};
      last_lap = f.lap;
    } else if (waiting && f.last_lap_time != waiting->first) {
      // As from the simulator, the lap's time comes 6 to 111 ticks after the line.
      EXPECT_NEAR(f.last_lap_time, 30.0, 2.0 / 60.0) << "lap " << last_lap - 1;
      EXPECT_GE(i - waiting->second, 6u);
      EXPECT_LE(i - waiting->second, 111u);
      ++timed;
      waiting.reset();
    }
    // Inputs: hard on the brakes just before a corner, full throttle out of it.
    for (const qvtest::TrackCorner& c : track.corners()) {
      const double before = c.start_pct - f.lap_dist_pct;
      if (before > 0 && before < 0.02 && f.brake > 0.3 && f.throttle == 0) ++seen.braking_before_corner;
    }
    if (f.throttle > 0.99) ++seen.full_throttle;
    seen.gears.insert(f.gear);
    seen.max_rpm = std::max(seen.max_rpm, f.rpm);
    EXPECT_GE(f.steering, -10.0);
    EXPECT_LE(f.steering, 10.0);
  }
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(timed, 1) << "the second lap's time comes after the verb's last frame";
  EXPECT_GT(seen.braking_before_corner, 20);
  EXPECT_GT(seen.full_throttle, 100);
  EXPECT_GE(seen.gears.size(), 4u);
  EXPECT_LE(seen.max_rpm, 8300.0 + 1e-3);
  EXPECT_GT(seen.max_rpm, 7000.0);
}

TEST(FrameScript, PitStopInStopRefuelOut) {
  FrameScript script;
  script.Connect(0.5).Drive(1, 30.0).PitIn().Stop(1).Refuel(12).PitOut().Drive(1, 30.0);
  Seen seen;
  bool was_on_pit_road = false;
  bool left_pit_road = false;
  double fuel_at_stall = -1;
  double fuel_after = -1;
  std::vector<std::string> lap_kinds;
  script.Play([&](const omb::SimFrame& f) {
    ++seen.frames;
    if (f.on_pit_road) {
      ++seen.pit_road;
      was_on_pit_road = true;
      EXPECT_TRUE(f.pit_limiter_toggle || f.in_pit_stall);
      EXPECT_LE(f.speed_kmh, 60.0 + 1e-3);
    } else if (was_on_pit_road) {
      left_pit_road = true;
    }
    if (f.in_pit_stall) {
      ++seen.in_stall;
      EXPECT_TRUE(f.on_pit_road);
      EXPECT_NEAR(f.speed_kmh, 0.0, 1e-9);
      ASSERT_TRUE(f.player_track_surface.has_value());
      EXPECT_EQ(*f.player_track_surface, qvtest::kSurfaceInPitStall);
      if (fuel_at_stall < 0) fuel_at_stall = f.fuel_level.value_or(-1);
    }
    if (f.pitstop_active) ++seen.pitstop_active;
    if (left_pit_road && fuel_after < 0) fuel_after = f.fuel_level.value_or(-1);
  });
  EXPECT_GT(seen.in_stall, 60 * 5) << "1 s stop + 12 l at 2.5 l/s";
  EXPECT_NEAR(seen.pitstop_active, 12 / 2.5 * 60, 3);
  EXPECT_TRUE(left_pit_road);
  EXPECT_GT(fuel_after, fuel_at_stall + 12 - 1.0);
  EXPECT_GT(seen.pit_road, seen.in_stall);
}

TEST(FrameScript, FlagsReplayResetAndDisconnect) {
  FrameScript script;
  script.Connect(0.5)
      .DriveFor(5, 30.0)
      .CautionLap()
      .Wait(1)
      .Replay(true)
      .Wait(1)
      .Replay(false)
      .Session(qvtest::kSessionWarmup, 0, 1)
      .Wait(1)
      .SessionReset()
      .Wait(1)
      .Disconnect(1)
      .Connect(1);
  struct Phase {
    int caution = 0;
    int green = 0;
    int replay = 0;
    int warmup = 0;
    int gone = 0;
    int back = 0;
    double max_time = 0;
    double time_after_reset = 1e9;
  } p;
  bool reset_seen = false;
  double prev_time = 0;
  int index = 0;
  script.Play([&](const omb::SimFrame& f) {
    ++index;
    if (!f.process_running) {
      ++p.gone;
      EXPECT_FALSE(f.connected);
      return;
    }
    if (p.gone > 0) ++p.back;
    const auto flags = static_cast<std::uint32_t>(f.session_flags);
    if (flags & qvtest::race_flags::kCaution) ++p.caution;
    if (flags & qvtest::race_flags::kGreen) ++p.green;
    if (f.replay_active) {
      ++p.replay;
      EXPECT_TRUE(f.observing);
      EXPECT_FALSE(f.sdk_running);
    }
    if (f.session_state == static_cast<double>(qvtest::kSessionWarmup)) {
      ++p.warmup;
      EXPECT_EQ(flags & qvtest::race_flags::kGreen, 0u);
    }
    if (f.session_time + 10 < prev_time) reset_seen = true;
    prev_time = f.session_time;
  });
  EXPECT_GT(p.caution, 60 * 30) << "a whole lap at caution pace";
  EXPECT_GT(p.green, 60 * 5);
  EXPECT_EQ(p.replay, 60);
  EXPECT_EQ(p.warmup, 60);
  EXPECT_TRUE(reset_seen);
  EXPECT_EQ(p.gone, 60);
  EXPECT_EQ(p.back, 60);
}

TEST(FrameScript, SpectatingWatchesTheLeader) {
  RaceConfig race = qvtest::DefaultScriptRace();
  race.player_spectating = true;
  FrameScript script(race);
  script.Connect(3);
  const std::vector<omb::SimFrame> frames = script.Frames();
  const omb::SimFrame& f = frames.back();
  EXPECT_TRUE(f.observing);
  EXPECT_FALSE(f.on_track_car);
  EXPECT_GE(f.observe_focus_idx, 1);
  EXPECT_NE(f.observe_focus_idx, f.context.player_car_idx);
  EXPECT_GT(f.speed_kmh, 20.0) << "the watched car's speed from its lap fraction";
  // Someone else's driving: shown, but not the spectator's own.
  EXPECT_TRUE(f.watched_car_values);
  EXPECT_FALSE(f.sdk_running);
}

}  // namespace

namespace {

// The session-info text is never read half-written: a writer rewrites it as fast as it can
// while a reader ticks; every text the reader took is one the writer wrote whole. The writer
// keeps the simulator's promise (the counter rises after every rewrite, never back to a value
// seen before), so a reader that checks it is never fooled, however long it is descheduled;
// a reader that takes a copy during which the counter moved is caught whenever the two
// threads overlap (with no overlap the test has nothing to catch).
TEST(RaceFeed, SessionInfoIsNeverReadHalfWritten) {
  // Races of other seeds: their texts differ all through the roster, so a text made of the
  // start of one and the end of another is none of them.
  constexpr int kTexts = 60;
  std::vector<std::unique_ptr<RaceModel>> races;
  std::vector<std::string> written;
  for (int i = 0; i < kTexts; ++i) {
    qvtest::RaceConfig race = qvtest::DefaultScriptRace();
    race.cars = 12;
    race.seed = 100 + i;
    races.push_back(std::make_unique<RaceModel>(race));
    // Model counters 1 to kTexts, so that each publish rewrites the text (and the writer
    // raises the published counter, round after round).
    for (int r = 0; r < i; ++r) races.back()->Restart();
    written.push_back(races.back()->session_info());
  }
  const RaceModel& model = *races.front();
  SimFeedWriter writer;
  ASSERT_TRUE(writer.ok()) << writer.error();
  writer.Publish(model);
  // The writer goes round until the reader has taken enough texts (or a bound is reached).
  std::atomic<bool> enough{false};
  std::atomic<bool> finished{false};
  std::thread rewriter([&] {
    for (int round = 0; round < 20000 && !enough; ++round) {
      for (const auto& m : races) writer.Publish(*m);
    }
    finished = true;
  });
  omb::SimReader reader(writer.ReaderConfig());
  std::set<std::string> taken;
  int reads = 0;
  std::string last;
  while (!finished && reads < 150) {
    reader.Tick();
    if (!reader.raw_session_info().empty() && reader.raw_session_info() != last) {
      last = reader.raw_session_info();
      taken.insert(last);
      ++reads;
    }
  }
  enough = true;
  rewriter.join();
  const std::set<std::string> whole(written.begin(), written.end());
  for (const std::string& text : taken) {
    EXPECT_TRUE(whole.count(text)) << "a text read while it was written:\n" << text.substr(0, 400);
  }
}

}  // namespace
