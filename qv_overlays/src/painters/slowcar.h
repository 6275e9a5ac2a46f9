#pragma once
// The SlowCarAhead overlay: the nearest slow or stopped car ahead of the player on the lap, as a
// line such as "SLOW CAR · 120m" coloured by the car's state, an icon and a pair of edge bars
// that grow as the car gets closer. The painter is paint::paint_slow_car_ahead (painters.h);
// this header holds its per-thread record and the rules it is built from.

#include <cstdint>
#include <optional>

#include "capture/engine/runtime_snapshot.h"
#include "qv_leaderboard/src/car_trackers.h"
#include "qv_leaderboard/src/session_key.h"

namespace qv::slowcar {

// What the painter keeps from frame to frame: every car's speed from its lap fraction over
// time, dropped on a new session.
struct SlowCarState {
  SessionKey key;
  speed::CarSpeedTracker tracker;
};

enum class SlowState : std::uint8_t { kOffTrack, kSlow, kStopped };

struct SlowCar {
  float metres = 0.0f;  // ahead of the player along the lap
  float speed_kmh = 0.0f;
  SlowState state = SlowState::kSlow;
};

struct SlowCarRule {
  float max_distance = 250.0f;
  float slow_kmh = 50.0f;
  float stopped_kmh = 5.0f;
};

// The nearest car ahead (0 to max_distance metres, wrapped across the line) whose known speed
// is below slow_kmh: not the player, not the pace car, in the world, not on pit road, not in its
// stall or approaching the pits. Off track when its surface is 0, else stopped below
// stopped_kmh, else slow. None without a track length above 0 or without such a car.
std::optional<SlowCar> nearest_slow_car(const omb::RuntimeSnapshot& s,
                                        const speed::CarSpeedTracker& tracker,
                                        const SlowCarRule& rule);

}  // namespace qv::slowcar
