// The Relative overlay's columns at large fonts: which of the columns the options ask for keep
// their texts whole and apart in the window, so that none is drawn over another.

#include <algorithm>
#include <array>
#include <utility>

#include "qv_overlays/src/painters/relative.h"

namespace qv::relative {

namespace {

// The left block's room per column at scale 1 (the column cursor's steps).
constexpr float kPositionRoom = 22.0f;
constexpr float kPositionChangeRoom = 24.0f;
constexpr float kCarNumberRoom = 34.0f;
constexpr float kCompoundRoom = 22.0f;
constexpr float kBrandRoom = 20.0f;
constexpr float kCountryRoom = 22.0f;
constexpr float kLapRoom = 28.0f;
constexpr float kP2pRoom = 32.0f;
constexpr float kLapColumnStep = 50.0f;
constexpr float kColumnGap = 4.0f;

}  // namespace

RelativeColumns relative_columns(const RelativeColumns& wanted, float width, float scale,
                                 const RelativeColumnWidths& widest) {
  RelativeColumns kept = wanted;
  const float s = scale;
  const float name_right = 0.43f * width;

  // The left block, the first to go last.
  const std::array<std::pair<bool*, float>, 8> left = {{
      {&kept.position, kPositionRoom},
      {&kept.position_change, kPositionChangeRoom},
      {&kept.car_number, kCarNumberRoom},
      {&kept.compound, kCompoundRoom},
      {&kept.brand, kBrandRoom},
      {&kept.country, kCountryRoom},
      {&kept.lap, kLapRoom},
      {&kept.p2p, kP2pRoom},
  }};
  auto name_left = [&left, s] {
    float x = 16.0f;
    for (const auto& [shown, room] : left) x += *shown ? room * s : 0.0f;
    return x;
  };
  for (std::size_t i = left.size(); i-- > 0 && name_left() + kNameLeastWidth * s > name_right;) {
    *left[i].first = false;
  }

  leaderboard_common::ColumnRoom room(kColumnGap * s);
  room.keep(width - 16.0f - widest.gap, width - 16.0f);
  if (name_left() < name_right) room.keep(name_left(), name_right);
  const float side = std::min(16.0f * s, 0.04f * width);
  kept.status = kept.status && room.take_mark(0.44f * width, side);
  kept.licence = kept.licence && room.take(0.49f * width, 0.49f * width + widest.licence);
  float r = 0.8f * width - 4.0f * s;
  for (auto [shown, w] : {std::pair{&kept.last, widest.last}, std::pair{&kept.fastest, widest.fastest}}) {
    *shown = *shown && room.take(r - w, r);
    if (*shown) r -= kLapColumnStep * s;
  }
  kept.rating = kept.rating && room.take(0.72f * width - widest.rating, 0.72f * width);
  kept.irating_change = kept.irating_change && room.take(r - widest.irating_change, r);
  return kept;
}

}  // namespace qv::relative
