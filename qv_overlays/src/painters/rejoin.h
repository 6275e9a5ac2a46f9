#pragma once
// The Rejoin overlay: while the player's car is slow (after an off or a spin), whether the
// nearest car coming from behind leaves room: CLEAR, CAUTION or DO NOT REJOIN, the gap to that
// car and a bar that fills as it closes in. The painter is paint::paint_rejoin (painters.h);
// this header holds its per-thread record and the rules it is built from.

#include <cstdint>
#include <optional>

#include "capture/engine/runtime_snapshot.h"
#include "qv_reflap/src/store.h"

namespace qv::rejoin {

// What the painter keeps from frame to frame: every car's reference laps with their session
// key, fed on every frame that has a player car.
struct RejoinState {
  reflap::RefLapState reflaps;
};

enum RejoinLevel : std::uint8_t { kClear = 0, kCaution = 1, kDoNotRejoin = 2 };

struct RejoinGaps {
  float clear = 3.5f;
  float care = 2.0f;
  float stop = 1.0f;
};

// The state for the car coming at `gap` seconds behind (none: no car): clear from the largest
// of the three gaps on, do not rejoin at the stop gap or closer, caution between.
RejoinLevel rejoin_level(std::optional<float> gap, const RejoinGaps& gaps);

// The gap (negative seconds) of the nearest car behind the player within twice the clear gap:
// every other car in the world but the pace car, its gap from the reference lap of whichever of
// the two is behind on track. None when no car qualifies.
std::optional<float> car_coming(const reflap::RefLapStore& store, const omb::RuntimeSnapshot& s,
                                const omb::SnapshotCar& player, float clear_gap);

}  // namespace qv::rejoin
