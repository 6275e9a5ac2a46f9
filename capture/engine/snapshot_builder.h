#pragma once
// Turns one simulator frame, the tick's fuel estimate and the per-car lap-time rings into the
// complete runtime snapshot record. Pure: it reads its three inputs and nothing else.

#include <array>
#include <cstdint>
#include <unordered_map>

#include "capture/engine/fuel.h"
#include "capture/engine/runtime_snapshot.h"
#include "capture/sim/sim_frame.h"

namespace omb {

// The last five lap times of one car; the mean of the filled slots is its average lap.
struct LapTimeRing {
  static constexpr std::int32_t kSlots = 5;

  bool initialised = false;
  std::int32_t laps_completed = 0;  // at the last tick
  std::int32_t write_count = 0;
  std::int32_t filled = 0;  // 0..kSlots
  std::array<double, kSlots> times{};

  // A new time goes to slot (write_count mod kSlots).
  void Add(double lap_time);
  // NaN while no slot is filled.
  double Mean() const;
};

// Car index -> its ring.
using LapTimeRings = std::unordered_map<std::int32_t, LapTimeRing>;

// Double to float by ordinary rounding; NaN stays NaN and a value beyond the float range
// becomes the infinity of its sign.
float NarrowToFloat(double v) noexcept;

RuntimeSnapshot BuildRuntimeSnapshot(const SimFrame& frame, const FuelEstimate& fuel,
                                     const LapTimeRings& rings);

// The same into a caller's record (every byte written), for callers that keep one record.
void BuildRuntimeSnapshot(const SimFrame& frame, const FuelEstimate& fuel,
                          const LapTimeRings& rings, RuntimeSnapshot& out);

}  // namespace omb
