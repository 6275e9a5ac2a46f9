/*
 * Turns a completed lap's bucket times into a smooth time-by-position curve and reads the gap
 * between two cars from it. bucket_rates supplies the slopes that interpolate needs beside the
 * times, and gap_between subtracts two interpolated times or falls back to the cars' estimates.
 */
#include "qv_reflap/src/interp.h"

#include <algorithm>
#include <cmath>

#include "platform/numeric.h"
#include "qv_reflap/src/store.h"

namespace qv::reflap {

// With 100 buckets, f = 1.0 scales to 100 and is held at 99, and -0.01 floors to -1 and becomes 0.
std::size_t bucket_index(float f, std::size_t count) {
  const float scaled = std::floor(f * static_cast<float>(count));
  const std::int64_t i = platform::saturating_cast<std::int64_t>(scaled);
  return static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, static_cast<std::int64_t>(count) - 1));
}

std::vector<float> bucket_rates(std::span<const float> times, float w, float lap_time) {
  const std::size_t n = times.size();
  std::vector<float> tangents(n);
  if (n == 0) return tangents;
  auto secant = [&](std::size_t i) {
    return i + 1 < n ? (times[i + 1] - times[i]) / w : (times[0] + lap_time - times[n - 1]) / w;
  };
  float prev = secant(n - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const float d = prev;
    const float e = secant(i);
    // Slopes of 80 and 120 give 2 * 80 * 120 / 200 = 96. The sign test also keeps d + e from being
    // zero.
    tangents[i] = d * e <= 0.0f ? 0.0f : 2.0f * d * e / (d + e);
    prev = e;
  }
  return tangents;
}

std::optional<float> interpolate(std::span<const float> times, std::span<const float> tangents,
                                 float lap_time, float f) {
  const std::size_t n = times.size();
  if (n < 2 || tangents.size() != n) return std::nullopt;
  const float h = 1.0f / static_cast<float>(n);
  const std::size_t i = bucket_index(f, n);
  const std::size_t j = (i + 1) % n;
  const float t0 = times[i];
  // The last bucket ends at the next lap's first, one lap time later.
  const float t1 = j > 0 ? times[j] : lap_time + times[0];
  if (!std::isfinite(t0) || !std::isfinite(t1)) return std::nullopt;
  // fmax/fmin: a NaN fraction gives u = 0.
  const float u = std::fmin(std::fmax((f - static_cast<float>(i) * h) / h, 0.0f), 1.0f);
  // Slopes are per whole lap; times h they become per bucket, as u needs.
  const float m0 = tangents[i] * h;
  const float m1 = tangents[j] * h;
  const float u2 = u * u, u3 = u2 * u;
  return t0 * (2 * u3 - 3 * u2 + 1) + m0 * (u3 - 2 * u2 + u) + t1 * (3 * u2 - 2 * u3) +
         m1 * (u3 - u2);
}

float gap_between(const CarGapState& a, const CarGapState& b, float x, const RefLap* ref) {
  if (ref && !a.on_pit_road && !b.on_pit_road) {
    const float tb = interpolate(ref->bucket_times, ref->tangents, ref->ref_lap_time,
                                 b.lap_dist_pct).value_or(0.0f);
    const float ta = interpolate(ref->bucket_times, ref->tangents, ref->ref_lap_time,
                                 a.lap_dist_pct).value_or(0.0f);
    float g = tb - ta;
    const float d = b.lap_dist_pct - a.lap_dist_pct;
    // The cars are on either side of the line. At a steady 90-second lap, a at 0.95 and b at 0.05
    // give 4.5 - 85.5 = -81, corrected to 9.
    if (d <= -0.5f) g += ref->ref_lap_time;
    else if (d >= 0.5f) g -= ref->ref_lap_time;
    return g;
  }
  auto lap_time = [](const CarGapState& c) {
    return (c.est_lap_time > 0.0f && std::isfinite(c.est_lap_time)) ? c.est_lap_time : 90.0f;
  };
  const float la = lap_time(a), lb = lap_time(b);
  // Here a is the rear car, so b's estimate is scaled to a's lap; below, the roles swap.
  if (x > 0.0f && x <= 0.5f) {
    float g = b.est_time * (la / lb) - a.est_time;
    if (g < -la / 2) g += la;
    return g;
  }
  float g = b.est_time - a.est_time * (lb / la);
  if (g > lb / 2) g -= lb;
  return g;
}

}  // namespace qv::reflap
