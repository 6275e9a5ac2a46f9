#pragma once
// A synthetic race for tests and benchmarks: cars at constant speeds on a track of a given
// length, with an optional pit-road visit, turned into one runtime snapshot per frame.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "capture/engine/runtime_snapshot.h"

namespace qvtest {

// On pit road while the car is on `lap` between the two lap fractions.
struct PitVisit {
  std::int32_t lap = 2;
  double entry_pct = 0.9;
  double exit_pct = 0.95;
};

struct TimelineCar {
  TimelineCar(std::int32_t idx = 0, double speed = 50.0, double start = 0.0, std::int32_t cls = 1,
              std::optional<PitVisit> visit = std::nullopt)
      : car_idx(idx), speed_mps(speed), start_m(start), class_id(cls), pit(visit) {}

  std::int32_t car_idx = 0;
  double speed_mps = 50.0;
  double start_m = 0.0;  // distance covered at time 0 (lap 1 starts at 0)
  std::int32_t class_id = 1;
  std::optional<PitVisit> pit;
};

class CarTimeline {
 public:
  // Car 0 of the list is the player's. The session starts at `start_time`.
  CarTimeline(double track_length_m, std::vector<TimelineCar> cars, double hz = 60.0,
              double start_time = 100.0);

  // Moves one frame on and returns the snapshot of that moment (valid until the next call).
  const omb::RuntimeSnapshot& Next();
  // The snapshot of the current moment without moving.
  const omb::RuntimeSnapshot& Current() const { return *snap_; }
  // Distance covered by car i (index into the list) at the current moment.
  double DistanceOf(std::size_t i) const;
  double Time() const { return time_; }
  const std::vector<TimelineCar>& Cars() const { return cars_; }
  omb::RuntimeSnapshot& Mutable() { return *snap_; }

 private:
  void Fill();

  double length_;
  std::vector<TimelineCar> cars_;
  double dt_;
  double start_time_;
  double time_;
  std::unique_ptr<omb::RuntimeSnapshot> snap_;
};

}  // namespace qvtest
