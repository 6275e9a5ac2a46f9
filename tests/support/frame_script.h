#pragma once
// A frame script: a race told in verbs, played as the `omb::SimFrame`s the simulator reader
// gives at 60 Hz.
//
//   qvtest::FrameScript script;                 // 6 cars, 2 km track, player in the garage
//   script.Connect()                            // simulator up, player in the garage (1 s)
//         .Drive(3, 60.0)                       // out of the garage at the line, 3 laps of 60 s
//         .PitIn().Refuel(20).PitOut()          // down the pit lane, stop, 20 l, back out
//         .Drive(1, 62.0)
//         .CautionLap()                         // one lap behind the safety car
//         .Replay(true).Wait(2).Replay(false)
//         .SessionReset()                       // clock back to 0, player in the garage
//         .Disconnect(2);                       // simulator gone for 2 s
//   script.Play([](const omb::SimFrame& f) { ... });   // or script.Frames()
//
// Verbs only record steps; `Play` runs them from the start every time, so a script is
// reusable and every run is the same (the race is seeded). The frames come from the real
// reader: the race is written into a private shared-memory object of the simulator's layout
// and read back with `omb::SimReader`, so the frames, their session context (parsed from the
// session-info text) and the live car list are what the capture engine would see. Only the
// frames while disconnected are made directly: they are the reader's frame for "no
// simulator" (`omb::SimFrame{}`).
//
// The reader takes the data buffer before the newest, as with the simulator, so every frame
// shows the race one tick (1/60 s) before the tick just written; a verb that runs until
// something happens (a lap done, the stall reached) writes one tick more so that its last
// frame shows it.
//
// The lap counter and timing: `Drive(n, T)` from the garage starts at the line, so each of the
// n laps takes T seconds (within a frame) and the last frame of the verb shows lap + n. The
// last lap time comes as from the simulator, some ticks after the line (see sim_feed.h).

#include <cstdint>
#include <functional>
#include <vector>

#include "capture/sim/sim_frame.h"
#include "tests/support/race_model.h"

namespace qvtest {

// The race a script runs by default: 6 cars, a 2 km track, 3 sectors, a race session.
RaceConfig DefaultScriptRace();

class FrameScript {
 public:
  explicit FrameScript(RaceConfig race = DefaultScriptRace());

  // The simulator starts (or comes back): frames for `seconds` with the player where it was
  // (in the garage at first).
  FrameScript& Connect(double seconds = 1.0);
  // Drives `laps` full laps (line to line) at `lap_time_s`; from the garage the car appears
  // at the line; from the pit stall it leaves first.
  FrameScript& Drive(int laps, double lap_time_s);
  // Drives for a time at `lap_time_s`.
  FrameScript& DriveFor(double seconds, double lap_time_s);
  // Lets time pass; the player keeps doing what it does (sits in the garage or the stall,
  // or drives on).
  FrameScript& Wait(double seconds);
  // Drives on to the pit entry, down the pit lane and stops in the stall.
  FrameScript& PitIn();
  // Stands in the stall for `seconds` (no service).
  FrameScript& Stop(double seconds);
  // Takes on `liters` of fuel in the stall (2.5 l/s, the pit stop active meanwhile).
  FrameScript& Refuel(double liters);
  // Leaves the stall and drives to the end of the pit lane.
  FrameScript& PitOut();
  // One lap of the player's (line to line, or the leader's when the player is not on track)
  // under caution flags, every car slowed; green again afterwards.
  FrameScript& CautionLap();
  // A replay starts or stops playing (no frames by itself).
  FrameScript& Replay(bool on);
  // The session starts again: clock at 0, cars on the grid, the player in the garage, new
  // session-info text (no frames by itself).
  FrameScript& SessionReset();
  // The simulator is gone for `seconds`: frames of the reader's "no simulator" frame; the
  // race does not move meanwhile.
  FrameScript& Disconnect(double seconds = 1.0);
  // Back to the garage (no frames by itself).
  FrameScript& ToGarage();
  // For `seconds`, the session shows this state and these flags (e.g. warm-up without the
  // green flag: `Session(2, 0, 5)`), then its own again.
  FrameScript& Session(std::int32_t state, std::uint32_t flags, double seconds);

  // Runs the script; `sink` gets every frame in order. Returns the number of frames.
  using Sink = std::function<void(const omb::SimFrame&)>;
  std::int64_t Play(const Sink& sink) const;
  // The frames of one run (mind the memory for long scripts with big fields).
  std::vector<omb::SimFrame> Frames() const;

  const RaceConfig& race() const { return race_; }

 private:
  enum class Verb { kConnect, kDrive, kDriveFor, kWait, kPitIn, kStop, kRefuel, kPitOut, kCaution,
                    kReplay, kReset, kDisconnect, kGarage, kSession };
  struct Step {
    Verb verb;
    double a = 0;
    double b = 0;
    std::uint32_t flags = 0;
  };
  FrameScript& Add(Step step);

  RaceConfig race_;
  std::vector<Step> steps_;
};

}  // namespace qvtest
