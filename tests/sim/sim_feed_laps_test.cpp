// The feed's lap signals as the simulator publishes them (SimFeedWriter with the simulator's
// lap signals on): the last lap time some ticks after the counter, -1 after a lap the simulator
// does not time, the blank tick when the car is put into the world, a fraction slightly below 0
// at some crossings; and, with them off, everything moving on the crossing tick. What the feed
// published is read from its newest buffer, tick by tick.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/sim/sim_reader.h"
#include "platform/shm.h"
#include "tests/support/race_model.h"
#include "tests/support/sim_feed.h"

namespace {

using qvtest::RaceConfig;
using qvtest::RaceModel;
using qvtest::ShortOvalRace;
using qvtest::SimFeedWriter;


// What the feed published on its last tick (its newest buffer), by variable name.
class Published {
 public:
  explicit Published(const std::string& memory) {
    if (!view_.Open(memory, omb::kSimMemorySize)) throw std::runtime_error("cannot map " + memory);
  }
  double operator()(const char* name) const {
    const std::uint8_t* v = view_.data();
    auto entry = [](int b) { return omb::kSimHeaderSize + omb::kSimBufferEntrySize * static_cast<std::size_t>(b); };
    int newest = 0;
    for (int b = 1; b < 3; ++b) {
      if (omb::ReadSimInt32(v, entry(b)) > omb::ReadSimInt32(v, entry(newest))) newest = b;
    }
    double out = NAN;
    omb::ReadVariableValue(v, omb::ReadSimInt32(v, entry(newest) + 4), omb::FindVariable(v, name), 0, out);
    return out;
  }

 private:
  platform::SharedMemoryView view_;
};

// One published tick.
struct Tick {
  int lap;
  double pct;
  double dist;
  double last;
  double speed;
  bool pit_road;
  bool on_track;
  double time;
};

// A feed writer with private names, its lap signals on or off, and what it publishes.
struct Feed {
  explicit Feed(bool signals) {
    if (!writer.ok()) throw std::runtime_error(writer.error());
    writer.SetSimulatorLapSignals(signals);
    published = std::make_unique<Published>(writer.memory_name());
  }
  double operator()(const char* name) const { return (*published)(name); }
  // The race moved on by `scale` / 60 s (in steps of at most 1/60 s, as the feed's loop takes
  // them), then one tick published and read back.
  Tick Advance(RaceModel& model, double scale = 1.0) {
    const int steps = std::max(1, static_cast<int>(std::ceil(scale - 1e-9)));
    for (int i = 0; i < steps; ++i) model.Step(scale / 60.0 / steps);
    writer.Publish(model);
    const Feed& p = *this;
    return Tick{static_cast<int>(p("Lap")), p("LapDistPct"),      p("LapDist"),
                p("LapLastLapTime"),       p("Speed"),           p("OnPitRoad") > 0.5,
                p("IsOnTrack") > 0.5,       p("SessionTime")};
  }

  SimFeedWriter writer;
  std::unique_ptr<Published> published;
};

// The player's lap times as the model has them, by lap (index 0: lap 1; -1: not timed).
void NoteLapTimes(const RaceModel& model, std::vector<double>& times) {
  const qvtest::RaceCar& me = model.player_car();
  while (static_cast<int>(times.size()) < me.laps_completed) times.push_back(me.last_lap_s);
}

// The verdict the feed showed for each completed lap, by lap (index 0: lap 1): the last lap
// time on the last tick of the lap after it (laps are long beside the delay).
std::vector<double> Verdicts(const std::vector<Tick>& ticks) {
  std::vector<double> out;
  for (const Tick& t : ticks) {
    if (t.lap < 2) continue;
    const std::size_t lap = static_cast<std::size_t>(t.lap - 1);
    if (out.size() < lap) out.resize(lap, NAN);
    out[lap - 1] = t.last;
  }
  return out;
}

TEST(SimFeedLapSignals, LastLapTimeComesSomeTicksAfterTheCounter) {
  const struct {
    const char* what;
    bool on;
    double scale;
  } cases[] = {{"off", false, 1}, {"on, real time", true, 1}, {"on, 16 times real time", true, 16}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    RaceModel model(ShortOvalRace(5));
    Feed feed(k.on);
    std::vector<double> times;
    struct Crossing {
      int lap;           // the lap the counter moved to
      std::int64_t tick;
      double at;         // session time
      double shown;      // the last lap time on that tick
      std::int64_t changed_tick = -1;
      double changed_at = -1;
      double changed_to = 0;
    };
    std::vector<Crossing> crossings;
    int lap = 0;
    for (std::int64_t n = 0; model.player_car().laps_completed < 25 || model.session_time() < crossings.back().at + 3;
         ++n) {
      const Tick t = feed.Advance(model, k.scale);
      NoteLapTimes(model, times);
      if (lap > 0 && t.lap == lap + 1) {
        crossings.push_back({t.lap, n, t.time, t.last});
      } else if (!crossings.empty() && crossings.back().changed_tick < 0 && t.last != crossings.back().shown) {
        crossings.back().changed_tick = n;
        crossings.back().changed_at = t.time;
        crossings.back().changed_to = t.last;
      }
      lap = t.lap;
      ASSERT_LT(model.session_time(), 600.0);
    }
    ASSERT_GE(crossings.size(), 25u);
    std::set<std::int64_t> delays;
    for (const Crossing& c : crossings) {
      SCOPED_TRACE("lap " + std::to_string(c.lap - 1) + " ends");
      const double this_lap = times[static_cast<std::size_t>(c.lap - 2)];
      const double lap_before = c.lap >= 3 ? times[static_cast<std::size_t>(c.lap - 3)] : 0.0;
      if (!k.on) {
        EXPECT_NEAR(c.shown, this_lap, 1e-3) << "the lap's time on the tick the counter moves";
        continue;
      }
      EXPECT_NEAR(c.shown, lap_before, 1e-3) << "the lap before's time on the tick the counter moves";
      ASSERT_GE(c.changed_tick, 0) << "the lap's time never came";
      EXPECT_NEAR(c.changed_to, this_lap, 1e-3);
      // 6 to 111 ticks of the simulator later, in session time: at 16 times real time the first
      // tick published after that.
      EXPECT_GE(c.changed_at - c.at, 6 / 60.0 - 1e-6);
      EXPECT_LE(c.changed_at - c.at, 111 / 60.0 + (k.scale - 1) / 60.0 + 1e-6);
      if (k.scale == 1) {
        EXPECT_GE(c.changed_tick - c.tick, 6);
        EXPECT_LE(c.changed_tick - c.tick, 111);
      }
      delays.insert(c.changed_tick - c.tick);
    }
    if (k.on && k.scale == 1) {
      EXPECT_GE(delays.size(), 10u) << "the delays are drawn, not fixed";
    }
  }
}

// A pit stop in lap 2 and a reset to the pits in lap 4, with the player's stall past the line
// (as at the real track) and before it, and a reset in the lap the car was to stop in. The
// reset shows one blank tick, then the same lap from the stall; that lap is not timed (-1),
// every other lap is, the pit stop's among them.
TEST(SimFeedLapSignals, AResetToThePitsShowsABlankTickAndItsLapIsNotTimed) {
  const struct {
    const char* what;
    int cars;
    int slot;
    bool stall_past_the_line;
    int pit_lap;
    int pit_stops;
  } cases[] = {{"stall past the line", 40, 40, true, 2, 1},
               {"stall before the line", 4, 2, false, 2, 1},
               {"on the way to a pit stop", 4, 2, false, 4, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    RaceConfig race = ShortOvalRace(11);
    race.cars = k.cars;
    race.player_grid_slot = k.slot;
    race.player_pit_lap = k.pit_lap;
    race.player_reset_lap = 4;
    race.ai_pit_share = 0;
    RaceModel model(race);
    const double stall = model.player_car().stall_pct;
    ASSERT_EQ(stall < 0.5, k.stall_past_the_line) << "stall at " << stall;
    Feed feed(true);
    std::vector<Tick> ticks;
    std::vector<double> times;
    int settle = 150;
    while (model.player_car().laps_completed < 6 || settle-- > 0) {
      ticks.push_back(feed.Advance(model));
      NoteLapTimes(model, times);
      ASSERT_LT(model.session_time(), 600.0);
    }
    // One blank tick, on track: lap 0, fraction 0, distance 0, speed 0, off pit road.
    std::vector<std::size_t> blank;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      if (ticks[i].lap == 0) blank.push_back(i);
    }
    ASSERT_EQ(blank.size(), 1u);
    const std::size_t b = blank.front();
    ASSERT_GT(b, 0u);
    const Tick& t = ticks[b];
    EXPECT_TRUE(t.on_track);
    EXPECT_EQ(t.pct, 0);
    EXPECT_EQ(t.dist, 0);
    EXPECT_EQ(t.speed, 0);
    EXPECT_FALSE(t.pit_road);
    EXPECT_EQ(ticks[b - 1].lap, 4) << "the reset comes on the tick the car passes 40 % of lap 4";
    EXPECT_LT(ticks[b - 1].pct, 0.4);
    EXPECT_GT(ticks[b - 1].pct, 0.39);
    EXPECT_EQ(ticks[b + 1].lap, 4) << "the same lap from the stall";
    EXPECT_FLOAT_EQ(static_cast<float>(ticks[b + 1].pct), static_cast<float>(stall));
    EXPECT_TRUE(ticks[b + 1].pit_road);
    EXPECT_EQ(ticks[b + 1].speed, 0);
    EXPECT_EQ(ticks[b + 1].last, ticks[b - 1].last) << "the last lap time stays through the reset";

    // The verdicts: every lap timed with the model's time, but the one of the reset.
    ASSERT_GE(times.size(), 6u);
    const std::vector<double> verdicts = Verdicts(ticks);
    ASSERT_GE(verdicts.size(), 5u);
    for (std::size_t lap = 1; lap <= 5; ++lap) {
      SCOPED_TRACE("lap " + std::to_string(lap));
      if (lap == 4) {
        EXPECT_EQ(times[lap - 1], -1);
        EXPECT_EQ(verdicts[lap - 1], -1);
      } else {
        EXPECT_GT(times[lap - 1], 5);
        EXPECT_NEAR(verdicts[lap - 1], times[lap - 1], 1e-3);
      }
    }
    EXPECT_EQ(model.player_car().pit_stops, k.pit_stops) << "the tow is no pit stop";
    EXPECT_GT(model.player_car().best_lap_s, 5);
  }
}

// The car appearing in its stall (from the garage): a blank tick, then the lap from the stall,
// which is not timed; appearing at the line: a blank tick too.
TEST(SimFeedLapSignals, ACarAppearingInItsStallRunsAnOutLapTheSimulatorDoesNotTime) {
  RaceModel model(ShortOvalRace(9));
  model.ManualPlayer();
  Feed feed(true);
  std::vector<Tick> ticks;
  std::vector<double> times;
  auto run = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ticks.push_back(feed.Advance(model));
      NoteLapTimes(model, times);
    }
  };
  run(30);
  EXPECT_EQ(ticks.back().lap, 0);
  EXPECT_FALSE(ticks.back().on_track) << "in the garage";
  model.PlayerToPits();
  run(2);
  const Tick blank = ticks[ticks.size() - 2];
  EXPECT_EQ(blank.lap, 0);
  EXPECT_TRUE(blank.on_track);
  EXPECT_EQ(blank.speed, 0);
  EXPECT_EQ(ticks.back().lap, 1);
  EXPECT_FLOAT_EQ(static_cast<float>(ticks.back().pct), static_cast<float>(model.player_car().stall_pct));
  EXPECT_TRUE(ticks.back().pit_road);
  model.PlayerDrive(12);
  while (model.player_car().laps_completed < 3) {
    run(1);
    ASSERT_LT(model.session_time(), 300.0);
  }
  run(150);
  const std::vector<double> verdicts = Verdicts(ticks);
  ASSERT_GE(verdicts.size(), 3u);
  EXPECT_EQ(times[0], -1);
  EXPECT_EQ(verdicts[0], -1) << "the out lap from the stall";
  EXPECT_NEAR(verdicts[1], times[1], 1e-3);
  EXPECT_GT(verdicts[1], 5);
  EXPECT_NEAR(verdicts[2], times[2], 1e-3);

  // To the garage and out at the line: a blank tick, then the car at the line.
  model.PlayerToGarage();
  run(30);
  model.PlayerDrive(12);
  run(2);
  EXPECT_EQ(ticks[ticks.size() - 2].lap, 0);
  EXPECT_TRUE(ticks[ticks.size() - 2].on_track);
  EXPECT_EQ(ticks.back().lap, model.player_car().lap);
  EXPECT_LT(ticks.back().pct, 0.01);
}

// About one crossing in ten shows a fraction of -0.0002 (and its distance) on the tick the
// counter moves; which ones is drawn from the race's seed. No other tick, and no tick with the
// signals off, shows a fraction below 0.
TEST(SimFeedLapSignals, SomeCrossingsShowAFractionSlightlyBelowZero) {
  std::vector<std::set<int>> below_by_seed;
  for (const auto& [seed, on] : {std::pair<std::uint64_t, bool>{1, true}, {2, true}, {3, true}, {1, false}}) {
    SCOPED_TRACE("seed " + std::to_string(seed) + (on ? "" : ", off"));
    RaceModel model(ShortOvalRace(seed));
    Feed feed(on);
    std::set<int> below;  // laps whose first tick showed it
    int crossings = 0;
    int lap = 0;
    while (crossings < 100) {
      model.Step(0.25);  // 48 ticks a lap
      feed.writer.Publish(model);
      const int now = static_cast<int>(feed("Lap"));
      const double pct = feed("LapDistPct");
      const bool crossing = lap > 0 && now == lap + 1;
      crossings += crossing ? 1 : 0;
      if (pct < 0) {
        EXPECT_TRUE(crossing) << "below 0 away from the line, lap " << now;
        EXPECT_FLOAT_EQ(static_cast<float>(pct), -0.0002f);
        EXPECT_FLOAT_EQ(static_cast<float>(feed("LapDist")), static_cast<float>(-0.0002 * 600));
        below.insert(now);
      }
      lap = now;
    }
    if (on) {
      EXPECT_GE(below.size(), 3u);
      EXPECT_LE(below.size(), 25u);
      below_by_seed.push_back(below);
    } else {
      EXPECT_TRUE(below.empty());
    }
  }
  ASSERT_EQ(below_by_seed.size(), 3u);
  EXPECT_FALSE(below_by_seed[0] == below_by_seed[1] && below_by_seed[1] == below_by_seed[2]);
}

// The lap clock (LapCurrentLapTime), as the telemetry files the simulator wrote show it: it
// runs on through the line and starts again, from the time since the line, on the tick the
// lap's verdict is shown, also when that verdict is the same time as the lap before's (seed
// 34's laps 2 to 4 are).
TEST(SimFeedLapSignals, TheLapClockStartsAgainWhenTheVerdictIsShown) {
  const struct {
    const char* what;
    std::uint64_t seed;
    double scale;
  } cases[] = {{"real time", 5, 1}, {"laps timed alike", 34, 1}, {"16 times real time", 5, 16}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    RaceModel model(ShortOvalRace(k.seed));
    Feed feed(true);
    std::vector<double> times;
    int lap = 0;
    double crossed_at = -1;  // session time of the tick the counter last moved on
    double clock = -1;
    int restarts = 0;
    int alike = 0;
    bool waiting = false;  // the verdict of the lap the counter left still to come
    while (model.player_car().laps_completed < 12) {
      const Tick t = feed.Advance(model, k.scale);
      NoteLapTimes(model, times);
      const double now_clock = feed("LapCurrentLapTime");
      if (lap > 0 && t.lap == lap + 1) {
        EXPECT_GE(now_clock, clock) << "runs on through the line into lap " << t.lap;
        crossed_at = t.time;
        waiting = true;
      } else if (now_clock < clock) {
        SCOPED_TRACE("lap " + std::to_string(t.lap - 1) + "'s verdict");
        ++restarts;
        EXPECT_TRUE(waiting) << "starts again only with a verdict";
        waiting = false;
        const double verdict = times[static_cast<std::size_t>(t.lap - 2)];
        EXPECT_NEAR(t.last, verdict, 1e-3) << "on the tick the verdict is shown";
        // The same time as the simulator publishes it (a float).
        if (t.lap >= 3 &&
            static_cast<float>(verdict) == static_cast<float>(times[static_cast<std::size_t>(t.lap - 3)])) {
          ++alike;
        }
        EXPECT_GE(now_clock, t.time - crossed_at - 1e-4) << "the time since the line";
        EXPECT_LE(now_clock, t.time - crossed_at + k.scale / 60.0 + 1e-4);
        EXPECT_GE(t.time - crossed_at, 6 / 60.0 - 1e-6);
      }
      lap = t.lap;
      clock = now_clock;
      ASSERT_LT(model.session_time(), 600.0);
    }
    EXPECT_GE(restarts, 10);
    if (k.seed == 34) {
      EXPECT_GE(alike, 2) << "the race this case needs";
    }
  }
}

}  // namespace
