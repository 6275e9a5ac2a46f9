/*
 * Turns a list of constant-speed cars into race snapshots, one frame per Next() call. The
 * constructor writes each car's fixed identity once; Fill() then recomputes the moving values from
 * time_ into the same heap snapshot, so a reference handed out earlier shows the new frame too.
 * The clock is all that carries a race from one frame to the next.
 */
#include "tests/support/car_timeline.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

namespace qvtest {

CarTimeline::CarTimeline(double track_length_m, std::vector<TimelineCar> cars, double hz,
                         double start_time)
    : length_(track_length_m),
      cars_(std::move(cars)),
      dt_(1.0 / hz),
      start_time_(start_time),
      time_(start_time),
      snap_(std::make_unique<omb::RuntimeSnapshot>(omb::MakeEmptyRuntimeSnapshot())) {
  // Slot i of snap_->cars belongs to cars_[i], so the list is cut to fit before the loop indexes
  // that array.
  if (cars_.size() > omb::kSnapshotMaxCars) cars_.resize(omb::kSnapshotMaxCars);
  for (std::size_t i = 0; i < cars_.size(); ++i) {
    omb::SnapshotCar& e = snap_->cars[i];
    e = omb::MakeEmptySnapshotCar();
    e.car_idx = cars_[i].car_idx;
    e.car_class_id = cars_[i].class_id;
    omb::SetSnapshotText(e.driver_name, "Driver " + std::to_string(cars_[i].car_idx));
  }
  Fill();
}

double CarTimeline::DistanceOf(std::size_t i) const {
  return cars_[i].start_m + cars_[i].speed_mps * (time_ - start_time_);
}

const omb::RuntimeSnapshot& CarTimeline::Next() {
  time_ += dt_;
  Fill();
  return *snap_;
}

void CarTimeline::Fill() {
  omb::RuntimeSnapshot& s = *snap_;
  s.connected = 1;
  s.on_track_car = 1;
  s.session_time = time_;
  s.session_type = 4;
  s.track_length_m = static_cast<float>(length_);
  s.player_car_idx = cars_.empty() ? -1 : cars_[0].car_idx;
  s.car_count = static_cast<std::int32_t>(cars_.size());

  std::vector<double> dist(cars_.size());
  for (std::size_t i = 0; i < cars_.size(); ++i) dist[i] = DistanceOf(i);
  std::vector<std::size_t> order(cars_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Car indices from the furthest on; ties keep list order. Distances 300, 500, 400 give order 1,
  // 2, 0, so car 0 is third.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return dist[a] > dist[b]; });

  for (std::size_t i = 0; i < cars_.size(); ++i) {
    const TimelineCar& c = cars_[i];
    omb::SnapshotCar& e = s.cars[i];
    const double laps = dist[i] / length_;
    // floor, unlike a plain cast, also suits cars behind the line: 12500 m on a 5000 m track is
    // lap 3 at 0.5, and -100 m is lap 0 at 0.98.
    const double whole = std::floor(laps);
    e.lap = static_cast<std::int32_t>(whole) + 1;
    e.laps_completed = static_cast<std::int32_t>(whole);
    e.lap_dist_pct = static_cast<float>(laps - whole);
    const double lap_time = length_ / c.speed_mps;
    e.class_est_lap_time = static_cast<float>(lap_time);
    e.est_time = static_cast<float>((laps - whole) * lap_time);
    // Both ends count: lap 2 from 0.9 to 0.95 is 9500 to 9750 m on a 5000 m track.
    e.on_pit_road = c.pit && e.lap == c.pit->lap && e.lap_dist_pct >= c.pit->entry_pct &&
                    e.lap_dist_pct <= c.pit->exit_pct;
    e.track_surface = e.on_pit_road ? 2 : 3;
    e.is_player = i == 0;
    e.position = static_cast<std::int32_t>(
        std::find(order.begin(), order.end(), i) - order.begin() + 1);
    e.class_position = e.position;
  }
  if (!cars_.empty()) {
    s.player_lap = s.cars[0].lap;
    s.player_lap_dist_pct = s.cars[0].lap_dist_pct;
    s.player_position = s.cars[0].position;
    s.on_pit_road = s.cars[0].on_pit_road;
  }
}

}  // namespace qvtest
