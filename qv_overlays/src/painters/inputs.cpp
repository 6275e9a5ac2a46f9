// The InputTelemetry overlay's painter. Not drawn yet: the overlay shows its card and title only.

#include "qv_overlays/src/painters/painters.h"

namespace qv::inputs {

void paint(const paint::PaintFrame& /*frame*/, paint::PainterState& /*state*/) {}

}  // namespace qv::inputs
