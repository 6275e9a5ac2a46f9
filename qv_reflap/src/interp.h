#pragma once
// Reference-lap curves: bucket indices, the monotone tangents of a completed lap, cubic
// Hermite interpolation of its bucket times, and the gap estimate between two cars.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qv::reflap {

struct RefLap;

// What the gap estimate needs of one car (filled from its snapshot entry).
struct CarGapState {
  float est_time = 0.0f;      // the simulator's estimated time from the line to the car
  float est_lap_time = 0.0f;  // the class's estimated lap time
  float lap_dist_pct = 0.0f;
  std::int32_t lap = 0;
  std::uint8_t on_pit_road = 0;
};

// floor(f * count), NaN giving 0, clamped to 0 .. count - 1. `count` must be at least 1.
std::size_t bucket_index(float f, std::size_t count);

// The tangent (seconds per whole lap) at each bucket of a completed lap: the harmonic mean
// of the neighbouring secant slopes, 0 where they differ in sign; the lap closes on the next
// lap's first bucket.
std::vector<float> bucket_rates(std::span<const float> times, float bucket_width, float lap_time);

// The reference time at a lap fraction; none with fewer than two buckets or a bucket time
// that is not finite at either end of the interval.
std::optional<float> interpolate(std::span<const float> times, std::span<const float> tangents,
                                 float lap_time, float lap_pct);

// Seconds from car a to car b, positive when b is ahead. `frac_diff` is b's fraction minus
// a's wrapped into -0.5 .. 0.5. Uses the reference lap when there is one and neither car is
// on pit road, else the simulator's estimated times scaled to the rear car's lap time.
float gap_between(const CarGapState& a, const CarGapState& b, float frac_diff,
                  const RefLap* reference);

}  // namespace qv::reflap
