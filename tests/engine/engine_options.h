#pragma once
// What the engine's end-to-end tests share: the upload worker's waits and a short race.

#include <chrono>
#include <cstdint>

#include "capture/cloud/sync_worker.h"
#include "tests/support/race_model.h"

namespace enginetest {

// Waits of the upload worker short enough for a test to see its uploads soon.
inline omb::SyncWaits QuickSyncWaits() {
  using namespace std::chrono_literals;
  omb::SyncWaits waits;
  waits.no_targets = 20ms;
  waits.idle_pass = 20ms;
  waits.pending_limit = 20ms;
  waits.max_backoff = 200ms;
  return waits;
}

// Four cars on a 1.5 km track, 24 s laps.
inline qvtest::RaceConfig ShortRace(std::uint64_t seed) {
  qvtest::RaceConfig race;
  race.seed = seed;
  race.cars = 4;
  race.track_length_m = 1500.0;
  race.lap_time_s = 24.0;
  return race;
}

}  // namespace enginetest
