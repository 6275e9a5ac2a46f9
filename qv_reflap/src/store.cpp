/*
 * Turns per-frame car samples into reference laps. update_from_snapshot empties the store when the
 * session key changes, then passes on each eligible car's class before its position, because
 * complete_lap looks the class up. record derives the buckets from the track length, notes the
 * elapsed time at a lap's first sample in a bucket, and at the line hands the lap to complete_lap
 * before restarting it. reference_lap reads the best laps stored there.
 */
#include "qv_reflap/src/store.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/numeric.h"

namespace qv::reflap {
namespace {
// Larger than any real session time: a lap with this start gets a negative lap time in
// complete_lap and is dropped, and as a class best it loses to every real lap.
constexpr double kNotSeen = std::numeric_limits<double>::max();

// Starts `lap` over in place; its lists keep their memory unless it was moved away.
void restart_lap(LapInProgress& lap, std::uint64_t bucket_count, double lap_start_time,
                 float lap_pct, bool valid) {
  lap.bucket_times.assign(bucket_count, std::numeric_limits<float>::quiet_NaN());
  lap.reached.assign(bucket_count, 0);
  lap.lap_start_time = lap_start_time;
  lap.last_lap_pct = lap_pct;
  // Lets the first elapsed time pass the check in record that times never decrease.
  lap.last_elapsed = -std::numeric_limits<float>::infinity();
  lap.valid = valid;
}
}  // namespace

LapInProgress new_lap_times(std::uint64_t bucket_count, double lap_start_time, float lap_pct,
                            bool valid) {
  LapInProgress lap;
  restart_lap(lap, bucket_count, lap_start_time, lap_pct, valid);
  return lap;
}

void RefLapStore::set_car_class(std::uint64_t car, std::int32_t class_id) {
  car_classes[car] = class_id;
}

void RefLapStore::clear() {
  bucket_count.reset();
  track_length.reset();
  laps_in_progress.clear();
  best_laps.clear();
  best_laps_by_class.clear();
  car_classes.clear();
}

const RefLap* RefLapStore::reference_lap(std::uint64_t car, std::int32_t class_id,
                                         bool skip_own) const {
  if (!skip_own) {
    // The pointer leads into the map: later inserts leave it valid, while clear or a change of
    // track length ends it.
    if (auto it = best_laps.find(car); it != best_laps.end()) return &it->second;
  }
  if (auto it = best_laps_by_class.find(class_id); it != best_laps_by_class.end())
    return &it->second;
  return nullptr;
}

void RefLapStore::record(std::uint64_t car, float f, double now, bool pit, float length) {
  // NaN fails both comparisons.
  if (!(length >= kMinTrackLength && length <= kMaxTrackLength)) return;
  // Compared with the stored length, which small differences do not move: after 5000 m, 5200 m (4
  // %) keeps everything, and 5300 m (6 %) drops all laps, since their buckets no longer fit.
  if (!track_length || std::fabs(length - *track_length) / *track_length > 0.05f) {
    if (track_length) {
      laps_in_progress.clear();
      best_laps.clear();
      best_laps_by_class.clear();
    }
    track_length = length;
    // Rounded up: 4005 m gives 401 buckets, each slightly under 10 m.
    bucket_count = std::max<std::uint64_t>(
        1, platform::saturating_cast<std::uint64_t>(std::ceil(length / 10.0f)));
  }
  const std::uint64_t count = *bucket_count;
  const float w = 1.0f / static_cast<float>(count);

  auto it = laps_in_progress.find(car);
  if (it == laps_in_progress.end()) {
    if (laps_in_progress.size() >= kMaxCars) return;
    // A car first seen beyond the first bucket has no known start, so its lap stays invalid until
    // the next crossing.
    const bool at_start = f <= w;
    laps_in_progress.emplace(car, new_lap_times(count, at_start ? now : kNotSeen, f,
                                                at_start && !pit));
    return;
  }
  LapInProgress& lap = it->second;

  // A step from 0.998 to 0.003 is a crossing. The pit flag of this sample counts for the new lap
  // only, as the old one is completed first.
  if (f < 0.05f && lap.last_lap_pct > 0.95f) {
    complete_lap(car, lap, now, w);
    restart_lap(lap, count, now, f, f <= w && !pit);
    return;
  }

  if (pit) lap.valid = false;
  const std::size_t k = bucket_index(f, count);
  if (lap.reached[k]) return;
  if (lap.valid) {
    if (k > 0 && std::isnan(lap.bucket_times[k - 1])) {
      lap.valid = false;  // a skipped bucket spoils the lap
    } else {
      lap.reached[k] = 1;
      if (lap.lap_start_time > now) {
        lap.valid = false;
      } else {
        const float elapsed = static_cast<float>(now - lap.lap_start_time);
        if (lap.last_elapsed > elapsed) {
          lap.valid = false;
        } else {
          lap.bucket_times[k] = elapsed;
          lap.last_elapsed = elapsed;
        }
      }
    }
  }
  lap.last_lap_pct = f;
}

void RefLapStore::complete_lap(std::uint64_t car, LapInProgress& lap, double now, float w) {
  const double t = now - lap.lap_start_time;
  if (!(t > 0)) return;
  const auto cls_it = car_classes.find(car);
  const std::int32_t cls = cls_it != car_classes.end() ? cls_it->second : 0;
  if (cls <= 0) return;
  const bool complete =
      std::all_of(lap.reached.begin(), lap.reached.end(), [](std::uint8_t r) { return r != 0; });

  const auto class_it = best_laps_by_class.find(cls);
  const double class_best =
      class_it != best_laps_by_class.end() ? static_cast<double>(class_it->second.ref_lap_time)
                                           : kNotSeen;
  // With a class best of 90 s, 100 s passes (0.90) and 110 s does not (0.82). This limit applies
  // only to a car that already has a best lap.
  const bool too_slow = class_it != best_laps_by_class.end() && !(class_best / t >= 0.85);

  const auto own_it = best_laps.find(car);
  const bool store = own_it != best_laps.end()
                         ? (own_it->second.ref_lap_time > t && lap.valid && complete && !too_slow)
                         : (lap.valid && complete);
  if (!store) return;

  RefLap ref;
  ref.ref_lap_time = static_cast<float>(t);
  ref.tangents = bucket_rates(lap.bucket_times, w, ref.ref_lap_time);
  ref.bucket_times = std::move(lap.bucket_times);  // the lap is replaced right after
  // Copied here before the next line moves `ref` away.
  if (class_best > t) best_laps_by_class[cls] = ref;
  best_laps[car] = std::move(ref);
}

void update_from_snapshot(RefLapState& state, const omb::RuntimeSnapshot& snap) {
  if (state.key.changed(snap.session_type, snap.session_time)) state.store.clear();
  const std::size_t n = omb::SnapshotCarRows(snap);
  for (std::size_t i = 0; i < n; ++i) {
    const omb::SnapshotCar& car = snap.cars[i];
    if (car.car_idx < 0 || car.car_idx == snap.pace_car_idx) continue;
    if (!car.is_player && car.track_surface < 0) continue;
    const auto key = static_cast<std::uint64_t>(car.car_idx);
    state.store.set_car_class(key, car.car_class_id);
    state.store.record(key, car.lap_dist_pct, snap.session_time, car.on_pit_road != 0,
                       snap.track_length_m);
  }
}

}  // namespace qv::reflap
