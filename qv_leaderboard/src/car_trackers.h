#pragma once
// Two per-car trackers fed from the snapshot's car table frame by frame: pit-road visits
// (with the lap fractions where pit road begins and ends, learned once per session) and a
// speed estimate from the change of lap fraction over time. Per-thread state; no locks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "capture/engine/runtime_snapshot.h"
#include "qv_leaderboard/src/session_key.h"

namespace qv::pit {

struct PitCarRecord {
  std::optional<double> entry_time;  // session time of the last pit-road entry
  std::optional<double> exit_time;   // of the last exit; unset again at every entry
  std::optional<std::int32_t> last_pit_lap;
  std::optional<std::int32_t> entry_lap;
  std::optional<std::int32_t> first_lap;  // the first lap of 0 or more seen
  double last_update = 0.0;
  std::int32_t prev_surface = 0;
  float prev_pct = 0.0f;
  bool has_prev = false;
  bool prev_on_pit = false;
};

class PitTracker {
 public:
  std::optional<float> entry_pct;
  std::optional<float> exit_pct;
  std::unordered_map<std::uint32_t, PitCarRecord> records;

  void update(std::uint32_t car, bool on_pit_road, std::int32_t lap, float lap_pct,
              std::int32_t track_surface, double session_time);
  void reset();
};

}  // namespace qv::pit

namespace qv::speed {

struct CarSpeedRecord {
  std::optional<double> last_time;
  std::array<float, 5> samples{};  // km/h, oldest first
  std::size_t sample_count = 0;
  std::optional<float> last_pct;
};

class CarSpeedTracker {
 public:
  double sample_time = 0.0;
  double last_seen_time = 0.0;
  bool sampling = false;
  std::uint8_t time_state = 2;  // 0 forward, 1 went back at the last sample frame, 2 no frame yet
  std::unordered_map<std::uint32_t, CarSpeedRecord> records;

  void update(std::uint32_t car, float lap_pct, double session_time, float track_length_m);
  // The mean of the car's samples rounded to whole km/h; none without samples.
  std::optional<float> speed_kmh(std::uint32_t car) const;
  void reset();
};

}  // namespace qv::speed

namespace qv {

// Both trackers with their owner's session key.
struct CarTrackers {
  pit::PitTracker pit;
  speed::CarSpeedTracker speed;
  SessionKey key;
};

// The per-frame feed: resets both trackers on a new session, then samples every car of the
// table with a car index of 0 or more (the speed only for cars in the world).
void update_from_snapshot(CarTrackers& trackers, const omb::RuntimeSnapshot& snap);

// The same for a pit-road tracker on its own (with its own session key).
void update_from_snapshot(pit::PitTracker& tracker, SessionKey& key,
                          const omb::RuntimeSnapshot& snap);

}  // namespace qv
