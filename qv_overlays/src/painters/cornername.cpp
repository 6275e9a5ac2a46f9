// The CornerName overlay's painter: the corner the player is in or coming to, in large type with
// an arrow for its direction, and under it the distance to it, or, inside a corner, the next
// corner and its distance. The corners come from the track geometry document.

#include "qv_overlays/src/painters/cornername.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "fmt/format.h"
#include "platform/numeric.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/painters/painters.h"

namespace qv::cornername {

std::string turn_label(const trackmap_geo::TrackCorner& corner) {
  return corner.direction < 0 ? fmt::format("T{} \u203A", corner.number)
                              : fmt::format("\u2039 T{}", corner.number);
}

std::string distance_label(float metres) {
  const std::int64_t m = std::max<std::int64_t>(platform::saturating_round<std::int64_t>(metres), 0);
  return fmt::format("{}m", m);
}

std::string distance_to_corner_label(float position_m, float length_m,
                                     const trackmap_geo::TrackCorner& corner) {
  float x = std::fmod(corner.start_m - position_m, length_m);
  if (x < 0) x += std::fabs(length_m);
  return fmt::format("T{} · {}", corner.number, distance_label(x));
}

void draw_corner_data_unavailable(const paint::PaintFrame& f) {
  const std::string_view text =
      overlay_language_spanish() ? "Datos de curvas no disponibles" : "Corner data not available";
  const auto format = draw2d::text_format_centered("Barlow", 14 * f.scale, 700);
  const draw2d::RectF box{16, f.content_top, f.width - 16, f.height - 16};
  // Left out when the font outgrows the window.
  if (!paint::ink_within(format, text, box, f.content_top, f.height)) return;
  draw2d::draw_text(f.target, text, format, box, paint::COLOR_TEXT_DIM);
}

namespace {

using draw2d::RectF;
using trackmap_geo::CornerLookup;

struct Options {
  float font;  // both texts' size factor
  bool show_next;
  explicit Options(const OverlayOptions& o)
      : font(static_cast<float>(paint::option_int(o, "cornerFontSize", 100, 50, 200)) / 100.0f),
        show_next(overlay_option_bool(o, "showNext", true)) {}
};

// The corner after the first one numbered like `c`, in list order (the first after the last).
const trackmap_geo::TrackCorner* next_corner(const trackmap_geo::TrackGeometry& g,
                                             const trackmap_geo::TrackCorner& c) {
  for (std::size_t i = 0; i < g.corners.size(); ++i) {
    if (g.corners[i].number == c.number) return &g.corners[(i + 1) % g.corners.size()];
  }
  return nullptr;
}

// The corner above the split and the second text under it, each with its ink inside the
// window; when the second text's ink would not stay clear below the corner's, the second text
// gives way and the corner takes the whole area; a corner that fits nowhere is left out with it.
void draw_texts(const paint::PaintFrame& f, const Options& opt, const std::string& main,
                const std::string& second) {
  const float ct = f.content_top, s = f.scale;
  const float bottom = std::max(f.height - 16, ct + 1);
  const float split = ct + (bottom - ct) * 0.68f;
  const auto main_fmt = draw2d::text_format_centered("Barlow", 40 * s * opt.font, 700);
  const auto second_fmt = draw2d::text_format_centered("Barlow", 14 * s * opt.font, 600);
  const draw2d::RectF upper{16, ct, f.width - 16, split}, whole{16, ct, f.width - 16, bottom};
  const draw2d::RectF lower{16, split, f.width - 16, bottom};
  if (!second.empty() && paint::ink_within(main_fmt, main, upper, 0, f.height)) {
    const float below = draw2d::text_ink(main_fmt, main, upper).bottom + 2 * s;
    if (paint::ink_within(second_fmt, second, lower, below, f.height)) {
      draw2d::draw_text(f.target, main, main_fmt, upper, paint::COLOR_TEXT);
      draw2d::draw_text(f.target, second, second_fmt, lower, paint::COLOR_TEXT_DIM);
      return;
    }
  }
  if (paint::ink_within(main_fmt, main, whole, 0, f.height)) {
    draw2d::draw_text(f.target, main, main_fmt, whole, paint::COLOR_TEXT);
  }
}

}  // namespace
}  // namespace qv::cornername

namespace qv::paint {

void paint_corner_name(const PaintFrame& f, PainterState& /*state*/) {
  using namespace cornername;
  const trackmap_geo::TrackGeometry* g = f.geometry;
  const omb::RuntimeSnapshot& snap = f.snapshot;
  if (!g || snap.track_id < 1 || snap.track_id != g->track_id) return draw_corner_data_unavailable(f);
  const omb::SnapshotCar* player = player_car(snap);
  if (g->corners.empty() || !player || player->car_idx == snap.pace_car_idx ||
      !std::isfinite(player->lap_dist_pct)) {
    return;
  }
  const Options opt(f.options);
  float frac = std::fmod(player->lap_dist_pct, 1.0f);
  if (frac < 0) frac += 1.0f;
  const float position = g->length_m * frac;

  const trackmap_geo::CornerLookup at = trackmap_geo::segment_at(*g, position);
  std::string second;
  switch (at.kind) {
    case trackmap_geo::CornerLookup::Kind::kNone:
      return;
    case trackmap_geo::CornerLookup::Kind::kNext:
      second = distance_label(at.distance_m);
      break;
    case trackmap_geo::CornerLookup::Kind::kCurrent:
      if (opt.show_next && g->corners.size() > 1) {
        if (const auto* next = next_corner(*g, at.corner)) {
          second = distance_to_corner_label(position, g->length_m, *next);
        }
      }
      break;
  }
  draw_texts(f, opt, turn_label(at.corner), second);
}

}  // namespace qv::paint
