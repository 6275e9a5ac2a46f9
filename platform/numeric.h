#pragma once
// Float to integer conversion that is defined for every input.

#include <cmath>
#include <concepts>
#include <limits>

namespace platform {

// Truncates toward zero; NaN gives 0, values beyond the range give the nearest limit.
template <std::integral To, std::floating_point From>
constexpr To saturating_cast(From v) noexcept {
  if (v != v) return 0;
  // The limits as floats: max+1 is a power of two, so exact in every float type.
  constexpr long double kMaxPlusOne =
      static_cast<long double>(std::numeric_limits<To>::max() / 2 + 1) * 2.0L;
  constexpr long double kMin = static_cast<long double>(std::numeric_limits<To>::min());
  const long double x = static_cast<long double>(v);
  if (x >= kMaxPlusOne) return std::numeric_limits<To>::max();
  if (x <= kMin - 1.0L) return std::numeric_limits<To>::min();
  return static_cast<To>(x);
}

// Rounds halves away from zero, then saturates like saturating_cast.
template <std::integral To, std::floating_point From>
To saturating_round(From v) noexcept {
  return saturating_cast<To>(std::round(v));
}

}  // namespace platform
