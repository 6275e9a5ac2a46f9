#pragma once
// The Tachometer overlay's rules: how many of the 20 shift lights the engine speed lights, and
// the shift state that colours the strip and the gear.

#include <cstdint>

namespace qv::tacho {

inline constexpr int kLightCount = 20;

// 0 below the early band, 1 early (at least 0.94 × the shift rpm), 2 shift, 3 over (at least the
// blink rpm).
struct ShiftLights {
  int lit = 0;
  int state = 0;
  friend bool operator==(const ShiftLights&, const ShiftLights&) = default;
};

// The lights lit from `first_rpm` (one) to `blink_rpm` (all 20), and the state. Nothing is lit
// when a value is missing, the shift rpm is not above 0 or the blink rpm is not above it.
ShiftLights shift_lights(float rpm, float first_rpm, float shift_rpm, float blink_rpm);

}  // namespace qv::tacho
