#pragma once
// The simulated race seen as the overlays see it: one `omb::RuntimeSnapshot` per step
// (60 Hz), filled from a `RaceModel` the way the capture engine fills it, plus the track's
// geometry document and a busy fixture for benchmarks and contact sheets.
//
//   qvtest::SnapshotScenario race;                 // 12 cars, 3.6 km, player driving
//   std::string geometry = race.GeometryJson();    // for qv_overlays_set_track_map_geometry
//   for (int i = 0; i < 600; ++i) {
//     const omb::RuntimeSnapshot& s = race.Next();  // 1/60 s later
//     ...
//   }
//
// What moves: every car along the lap at its own pace (slower through the corners, the
// player braking hard into them), laps, last and best lap times and positions as laps are
// completed, a pit-road pass (a car on pit road at the pit limiter, then in its stall), the
// sector layout, fuel going down, weather slowly turning. The player's car stops once, on
// `player_pit_lap` (lap 2 by default).

#include <cstdint>
#include <memory>
#include <string>

#include "capture/engine/runtime_snapshot.h"
#include "tests/support/race_model.h"

namespace qvtest {

// The race the scenario runs by default: 12 cars in one class on a 3.6 km track of 3 sectors,
// 90 s laps, 10 laps, the player pitting at the end of lap 2 (25 l), every car stopping once
// between laps 2 and 5.
RaceConfig DefaultScenarioRace();

// The track id the session-info text, the snapshots and the geometry document share.
inline constexpr std::int32_t kScenarioTrackId = 901;

// The snapshot of the model's current state. Cars of the roster that are not in the world
// (the pace car, a spectator) stay in the table with lap and lap fraction -1 and track
// surface -1, as the simulator shows them.
void FillSnapshot(const RaceModel& model, omb::RuntimeSnapshot& out);

// The track outline as the JSON document the overlay host takes:
// {"points": [[x, y], ...], "track_id": 901, "length_m": L}, `points` evenly spaced points
// starting at the line, in metres with y up.
std::string TrackGeometryJson(const Track& track, std::int32_t track_id = kScenarioTrackId,
                              int points = 480);

class SnapshotScenario {
 public:
  explicit SnapshotScenario(const RaceConfig& race = DefaultScenarioRace());

  // Moves the race on by one step and returns its snapshot (valid until the next call).
  const omb::RuntimeSnapshot& Next();
  // Moves the race on by `seconds` (in steps of at most 0.25 s, faster than `Next`) and
  // returns the snapshot of that moment.
  const omb::RuntimeSnapshot& Advance(double seconds);
  const omb::RuntimeSnapshot& Current() const { return *snapshot_; }

  RaceModel& model() { return model_; }
  const RaceModel& model() const { return model_; }
  std::string GeometryJson(int points = 480) const { return TrackGeometryJson(model_.track(), kScenarioTrackId, points); }

 private:
  RaceModel model_;
  std::unique_ptr<omb::RuntimeSnapshot> snapshot_;
};

// A busy snapshot: 64 entries (the pace car and 63 cars in two classes) four minutes into a
// 30-lap race, with lap times, gaps, several cars on pit road, the player mid-lap.
omb::RuntimeSnapshot BusySnapshot(std::uint64_t seed = 1);

}  // namespace qvtest
