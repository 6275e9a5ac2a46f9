// The Wind overlay's painter. Not drawn yet: the overlay shows its card and title only.

#include "qv_overlays/src/painters/painters.h"

namespace qv::wind {

void paint(const paint::PaintFrame& /*frame*/, paint::PainterState& /*state*/) {}

}  // namespace qv::wind
