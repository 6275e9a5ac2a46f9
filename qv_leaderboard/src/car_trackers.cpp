#include "qv_leaderboard/src/car_trackers.h"

#include <algorithm>
#include <cmath>

namespace qv::pit {

void PitTracker::update(std::uint32_t car, bool pit, std::int32_t lap, float f,
                        std::int32_t surface, double now) {
  PitCarRecord& r = records[car];
  r.last_update = now;
  if (lap >= 0 && !r.first_lap) r.first_lap = lap;
  if (pit) {
    r.last_pit_lap = lap;
    // A car that shows up in its pit stall (surface 1) does not enter pit road.
    if (r.has_prev && !r.prev_on_pit && r.prev_surface != 1) {
      r.entry_time = now;
      r.exit_time.reset();
      r.entry_lap = lap;
      // Learn where pit road begins from a car that was really on track just before.
      const bool prev_in_world = r.prev_surface >= 0 && r.prev_pct >= 0.0f && r.prev_pct <= 1.0f;
      if (!entry_pct && prev_in_world && (r.prev_pct >= 0.2f || f >= 0.2f)) entry_pct = r.prev_pct;
    }
  } else if (r.has_prev && r.prev_on_pit) {
    r.exit_time = now;
    // Learn where pit road ends only from a car still in the world (one that leaves the
    // session from pit road drops off it with fraction -1).
    const bool in_world = surface >= 0 && f >= 0.0f && f <= 1.0f;
    if (!exit_pct && in_world) exit_pct = f;
  }
  r.prev_on_pit = pit;
  r.prev_surface = surface;
  r.prev_pct = f;
  r.has_prev = true;
}

void PitTracker::reset() {
  records.clear();
  entry_pct.reset();
  exit_pct.reset();
}

}  // namespace qv::pit

namespace qv::speed {

void CarSpeedTracker::update(std::uint32_t car, float f, double now, float len) {
  if (time_state != 2 && now == last_seen_time) {
    if (!sampling) return;
  } else {
    const double dt = now - sample_time;
    if (dt >= 0.0 && dt < 0.1) {
      last_seen_time = now;
      sampling = false;
      time_state = 0;
      return;
    }
    sample_time = now;
    last_seen_time = now;
    sampling = true;
    time_state = dt < 0.0 ? 1 : 0;
  }

  CarSpeedRecord& r = records[car];
  // A length that is not a positive number gives no speed either.
  if (!(len > 0.0f) || time_state == 1) {
    r.sample_count = 0;
  } else if (r.last_pct && r.last_time && now - *r.last_time > 0.0) {
    const double dtc = now - *r.last_time;
    float d = f - *r.last_pct;
    bool keep = true;
    if (d < 0.0f) {
      if (*r.last_pct > 0.9f && f < 0.1f) d += 1.0f;  // crossed the line
      else keep = false;
    }
    if (!keep) {
      r.sample_count = 0;
    } else {
      const float kmh = static_cast<float>(static_cast<double>(len) * d / dtc * 3.6);
      if (std::isfinite(kmh)) {  // a NaN fraction adds nothing
        if (r.sample_count == r.samples.size()) {
          std::move(r.samples.begin() + 1, r.samples.end(), r.samples.begin());
          --r.sample_count;
        }
        r.samples[r.sample_count++] = kmh;
      }
    }
  }
  r.last_pct = f;
  r.last_time = now;
}

std::optional<float> CarSpeedTracker::speed_kmh(std::uint32_t car) const {
  const auto it = records.find(car);
  if (it == records.end() || it->second.sample_count == 0) return std::nullopt;
  double sum = 0.0;
  for (std::size_t i = 0; i < it->second.sample_count; ++i) sum += it->second.samples[i];
  return static_cast<float>(std::round(sum / static_cast<double>(it->second.sample_count)));
}

void CarSpeedTracker::reset() {
  records.clear();
  sample_time = 0.0;
  time_state = 2;
}

}  // namespace qv::speed

namespace qv {
void update_from_snapshot(CarTrackers& t, const omb::RuntimeSnapshot& snap) {
  if (t.key.changed(snap.session_type, snap.session_time)) {
    t.pit.reset();
    t.speed.reset();
  }
  const std::size_t n = omb::SnapshotCarRows(snap);
  for (std::size_t i = 0; i < n; ++i) {
    const omb::SnapshotCar& car = snap.cars[i];
    if (car.car_idx < 0) continue;
    const auto idx = static_cast<std::uint32_t>(car.car_idx);
    if (car.track_surface != -1)
      t.speed.update(idx, car.lap_dist_pct, snap.session_time, snap.track_length_m);
    t.pit.update(idx, car.on_pit_road != 0, car.lap, car.lap_dist_pct, car.track_surface,
                 snap.session_time);
  }
}

void update_from_snapshot(pit::PitTracker& tracker, SessionKey& key,
                          const omb::RuntimeSnapshot& snap) {
  if (key.changed(snap.session_type, snap.session_time)) tracker.reset();
  const std::size_t n = omb::SnapshotCarRows(snap);
  for (std::size_t i = 0; i < n; ++i) {
    const omb::SnapshotCar& car = snap.cars[i];
    if (car.car_idx < 0) continue;
    tracker.update(static_cast<std::uint32_t>(car.car_idx), car.on_pit_road != 0, car.lap,
                   car.lap_dist_pct, car.track_surface, snap.session_time);
  }
}

}  // namespace qv
