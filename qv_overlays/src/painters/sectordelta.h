#pragma once
// The SectorDelta overlay: one box per timing sector, the sector in progress highlighted, every
// sector already driven on this lap with its time (or its difference to the best) graded
// against the player's best in it. The painter is paint::paint_sector_delta (painters.h); the
// timing is the sector store's (qv_sectors), kept in the painter's state.

#include <cstddef>
#include <cstdint>

namespace qv::sectordelta {

// The boxes shown: `count` sectors from `first`.
struct SectorWindow {
  std::size_t first = 0;
  std::size_t count = 0;
};

// With 0 < max_boxes < sectors, `max_boxes` boxes: centred on the current sector with
// `always_scroll`, else the page holding it; kept within the sectors. Otherwise all of them.
SectorWindow sector_window(std::size_t sectors, std::int64_t max_boxes, std::size_t current,
                           bool always_scroll);

}  // namespace qv::sectordelta
