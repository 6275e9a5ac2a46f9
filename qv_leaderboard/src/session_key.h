#pragma once
// The session key every owner of per-thread race state keeps: the session type and session
// time of the previous frame. A new session shows as a change of type or as the clock
// running back by more than 5 seconds.

#include <cstdint>

namespace qv {

struct SessionKey {
  bool set = false;
  std::int32_t session_type = 0;
  double session_time = 0.0;

  // True when the state kept under this key must be cleared; then takes the current values.
  bool changed(std::int32_t type, double time) {
    const bool reset = set && (type != session_type || time < session_time - 5.0);
    set = true;
    session_type = type;
    session_time = time;
    return reset;
  }
};

}  // namespace qv
