// The Rejoin overlay's painter. Not drawn yet: the overlay shows its card and title only.

#include "qv_overlays/src/painters/painters.h"

namespace qv::paint {

void paint_rejoin(const PaintFrame& /*frame*/, PainterState& /*state*/) {}

}  // namespace qv::paint
