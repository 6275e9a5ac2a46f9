#pragma once
// Reference laps: for every car on track, the time since the lap's start at which the car
// first reached each 10 m bucket of the track. A complete lap without a skipped bucket and
// without a pit visit can become the car's best lap and, when faster, its class's best lap.
// One store per overlay thread; no locks.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "capture/engine/runtime_snapshot.h"
#include "qv_leaderboard/src/session_key.h"
#include "qv_reflap/src/interp.h"

namespace qv::reflap {

// The lap a car is driving.
struct LapInProgress {
  std::vector<float> bucket_times;   // seconds from the lap's start; NaN until reached
  std::vector<std::uint8_t> reached;  // 1 once the bucket has been looked at
  double lap_start_time = 0.0;        // the largest finite double when the start was not seen
  float last_lap_pct = 0.0f;
  float last_elapsed = 0.0f;          // minus infinity at the lap's start
  bool valid = false;
};

// A completed lap used as reference.
struct RefLap {
  std::vector<float> bucket_times;
  std::vector<float> tangents;  // from bucket_rates
  float ref_lap_time = 0.0f;
};

// A fresh lap: every bucket time NaN, nothing reached.
LapInProgress new_lap_times(std::uint64_t bucket_count, double lap_start_time, float lap_pct,
                            bool valid);

class RefLapStore {
 public:
  static constexpr std::size_t kMaxCars = 64;
  // Track lengths outside this range cannot fix the buckets.
  static constexpr float kMinTrackLength = 200.0f;
  static constexpr float kMaxTrackLength = 100000.0f;

  std::optional<std::uint64_t> bucket_count;
  std::optional<float> track_length;
  std::unordered_map<std::uint64_t, LapInProgress> laps_in_progress;
  std::unordered_map<std::uint64_t, RefLap> best_laps;
  std::unordered_map<std::int32_t, RefLap> best_laps_by_class;
  std::unordered_map<std::uint64_t, std::int32_t> car_classes;

  void set_car_class(std::uint64_t car, std::int32_t class_id);
  // One sample of one car.
  void record(std::uint64_t car, float lap_pct, double session_time, bool on_pit_road,
              float track_length_m);
  // The car's own best lap unless `skip_own`, else (or when it has none) its class's best.
  const RefLap* reference_lap(std::uint64_t car, std::int32_t class_id, bool skip_own) const;
  void clear();

 private:
  void complete_lap(std::uint64_t car, LapInProgress& lap, double now, float width);
};

// A store with the session key of its owner.
struct RefLapState {
  RefLapStore store;
  SessionKey key;
};

// The per-frame feed: clears the store on a new session, then records every car in the world
// (or the player's) except the pace car.
void update_from_snapshot(RefLapState& state, const omb::RuntimeSnapshot& snap);

}  // namespace qv::reflap
