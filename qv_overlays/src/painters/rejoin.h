#pragma once
// The Rejoin overlay: while the player's car is slow (after an off or a spin), whether the
// nearest car coming from behind leaves room: CLEAR, CAUTION or DO NOT REJOIN, the gap to that
// car and a bar that fills as it closes in. The painter is paint::paint_rejoin (painters.h);
// this header holds its per-thread record and the rules it is built from.

#include <array>
#include <cstdint>
#include <optional>

#include "capture/engine/runtime_snapshot.h"
#include "qv_reflap/src/store.h"

namespace qv::rejoin {

// The sizes the three state words are set at and the panel's least height for them, found for
// one language, font scale and window width (a word too wide for the panel is measured at
// several sizes) and kept until one of the three changes.
struct StateWordSizes {
  bool found = false;
  bool spanish = false;
  float scale = 0;
  float width = 0;
  std::array<float, 3> sizes{};  // by RejoinLevel; 0 for a word that fits at no size
  float need = 0;                // the panel's least height
};

// What the painter keeps from frame to frame: every car's reference laps with their session
// key, fed on every frame that has a player car, and the state words' sizes.
struct RejoinState {
  reflap::RefLapState reflaps;
  StateWordSizes words;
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
