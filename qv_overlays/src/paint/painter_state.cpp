/*
 * Compares each frame's session type and clock with the last to detect a new session.
 */
#include "qv_overlays/src/paint/painter_state.h"

namespace qv::paint {

bool SessionWatch::observe(std::int32_t type, double time) {
  // Must precede the overwrites below; after 100, time 95 is not fresh, 94 is.
  const bool fresh = seen && (type != session_type || time < session_time - 5.0);
  seen = true;
  session_type = type;
  session_time = time;
  return fresh;
}

}  // namespace qv::paint
