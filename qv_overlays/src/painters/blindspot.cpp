// The BlindSpot overlay's painter. Not drawn yet: the overlay shows its card and title only.

#include "qv_overlays/src/painters/painters.h"

namespace qv::paint {

void paint_blind_spot(const PaintFrame& /*frame*/, PainterState& /*state*/) {}

}  // namespace qv::paint
