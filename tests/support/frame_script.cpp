/*
 * Records verbs as a list of steps and plays that list as a stream of frames. The verb methods
 * only append; Play builds its own race model, writer and reader and walks the steps in order. A
 * step gives the model an order and then lets time run, either for a number of seconds or until
 * the player's car shows the wanted state. Time moves through one path: step the model, publish
 * it, let the reader read it back, hand the frame to the sink. Orders that run no time themselves
 * show in the frames of the steps after them.
 */
#include "tests/support/frame_script.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "capture/sim/sim_reader.h"
#include "tests/support/sim_feed.h"

namespace qvtest {

RaceConfig DefaultScriptRace() {
  RaceConfig race;
  race.cars = 6;
  race.track_length_m = 2000.0;
  race.sectors = 3;
  race.lap_time_s = 60.0;
  race.race_laps = 0;
  race.start_fuel_l = 30.0;
  return race;
}

FrameScript::FrameScript(RaceConfig race) : race_(std::move(race)) {}

FrameScript& FrameScript::Add(Step step) {
  steps_.push_back(step);
  return *this;
}

FrameScript& FrameScript::Connect(double seconds) { return Add({Verb::kConnect, seconds}); }
FrameScript& FrameScript::Drive(int laps, double lap_time_s) {
  return Add({Verb::kDrive, static_cast<double>(laps), lap_time_s});
}
FrameScript& FrameScript::DriveFor(double seconds, double lap_time_s) {
  return Add({Verb::kDriveFor, seconds, lap_time_s});
}
FrameScript& FrameScript::Wait(double seconds) { return Add({Verb::kWait, seconds}); }
FrameScript& FrameScript::PitIn() { return Add({Verb::kPitIn}); }
FrameScript& FrameScript::Stop(double seconds) { return Add({Verb::kStop, seconds}); }
FrameScript& FrameScript::Refuel(double liters) { return Add({Verb::kRefuel, liters}); }
FrameScript& FrameScript::PitOut() { return Add({Verb::kPitOut}); }
FrameScript& FrameScript::CautionLap() { return Add({Verb::kCaution}); }
FrameScript& FrameScript::Replay(bool on) { return Add({Verb::kReplay, on ? 1.0 : 0.0}); }
FrameScript& FrameScript::SessionReset() { return Add({Verb::kReset}); }
FrameScript& FrameScript::Disconnect(double seconds) { return Add({Verb::kDisconnect, seconds}); }
FrameScript& FrameScript::ToGarage() { return Add({Verb::kGarage}); }
// The state travels as a double, which holds every 32-bit integer exactly, so the cast back in
// Play gives the same number.
FrameScript& FrameScript::Session(std::int32_t state, std::uint32_t flags, double seconds) {
  return Add({Verb::kSession, static_cast<double>(state), seconds, flags});
}

std::int64_t FrameScript::Play(const Sink& sink) const {
  RaceModel model(race_);
  model.ManualPlayer();
  SimFeedWriter writer;
  if (!writer.ok()) throw std::runtime_error(writer.error());
  std::unique_ptr<omb::SimReader> reader;
  const double hz = model.config().hz;
  std::int64_t frames = 0;

  auto tick = [&] {
    // Made on the first tick, and again on the first tick after a disconnect, which has dropped
    // it.
    if (!reader) reader = std::make_unique<omb::SimReader>(writer.ReaderConfig());
    model.Step();
    writer.Publish(model);
    reader->Tick();
    sink(reader->frame());
    ++frames;
  };
  auto count_for = [hz](double seconds) {
    // Rounds to whole ticks, and a negative time gives none: at 60 Hz, 1.0 s is 60 ticks and 0.02
    // s (1.2 ticks) is 1.
    return static_cast<std::int64_t>(std::llround(std::max(seconds, 0.0) * hz));
  };
  auto run_for = [&](double seconds) {
    for (std::int64_t i = count_for(seconds); i > 0; --i) tick();
  };
  // Runs while `busy` holds, at most `cap_s` seconds of race time. The reader shows the
  // buffer before the newest, so one more tick brings the frame that shows the end.
  auto run_while = [&](const auto& busy, double cap_s) {
    for (std::int64_t i = count_for(cap_s); i > 0 && busy(); --i) tick();
    tick();
  };
  const auto& me = [&model]() -> const RaceCar& { return model.player_car(); };
  // Lap length in seconds for the caps below, long enough for slowed cars while a state that never
  // comes still ends the wait. With the default 60 s lap it is 60 * 4 + 120 = 360.
  const double slow_lap = std::max(race_.lap_time_s, 60.0) * 4.0 + 120.0;

  for (const Step& step : steps_) {
    switch (step.verb) {
      case Verb::kConnect:
        run_for(step.a);
        break;
      case Verb::kDrive: {
        model.PlayerDrive(step.b);
        // The target counts from the laps already done: after 2 laps, Drive(3, 60.0) runs until 5
        // are completed, capped at (3 + 2) * (60 + 360) = 2100 s.
        const int target = me().laps_completed + std::max(0, static_cast<int>(step.a));
        run_while([&] { return me().laps_completed < target; },
                  (step.a + 2) * (std::max(step.b, 1.0) + slow_lap));
        break;
      }
      case Verb::kDriveFor:
        model.PlayerDrive(step.b);
        run_for(step.a);
        break;
      case Verb::kWait:
      case Verb::kStop:
        run_for(step.a);
        break;
      case Verb::kPitIn:
        model.PlayerPitIn();
        // A car that is not in the world cannot reach the stall, so from the garage this ends
        // after the single closing tick.
        run_while([&] { return me().phase != CarPhase::kInStall && me().in_world; },
                  3 * (me().lap_time_s + slow_lap));
        break;
      case Verb::kRefuel:
        model.PlayerRefuel(step.a);
        // The cap is the filling time at 2.5 l/s plus 30 s of slack: 20 l gives 8 + 30 = 38 s.
        run_while([&] { return me().refuel_left_l > 0; }, step.a / 2.5 + 30);
        break;
      case Verb::kPitOut:
        model.PlayerPitOut();
        run_while([&] { return me().phase == CarPhase::kPitExit; }, slow_lap);
        break;
      case Verb::kCaution: {
        model.SetCaution(true);
        const RaceCar* who = &me();
        if (!who->in_world) {
          for (const RaceCar& car : model.cars()) {
            if (car.position == 1) who = &car;
          }
        }
        // The car is chosen once and followed to its next lap count, even if another takes the
        // lead meanwhile.
        const int target = who->laps_completed + 1;
        run_while([&] { return who->laps_completed < target; }, 2 * slow_lap + who->lap_time_s * 3);
        model.SetCaution(false);
        break;
      }
      case Verb::kReplay:
        model.SetReplay(step.a != 0);
        break;
      case Verb::kReset:
        model.Restart();
        break;
      case Verb::kDisconnect:
        reader.reset();
        // The model is not stepped here, so the race goes on from where it stood when ticks
        // resume.
        for (std::int64_t i = count_for(step.a); i > 0; --i) {
          const omb::SimFrame none;
          sink(none);
          ++frames;
        }
        break;
      case Verb::kGarage:
        model.PlayerToGarage();
        break;
      case Verb::kSession:
        model.OverrideSession(static_cast<std::int32_t>(step.a), step.flags);
        run_for(step.b);
        model.OverrideSession(-1, 0);
        break;
    }
  }
  return frames;
}

std::vector<omb::SimFrame> FrameScript::Frames() const {
  std::vector<omb::SimFrame> out;
  Play([&out](const omb::SimFrame& f) { out.push_back(f); });
  return out;
}

}  // namespace qvtest
