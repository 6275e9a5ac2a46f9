#include "qv_overlays/src/draw/icons_overlays.h"

#include <array>
#include <optional>

#include "qv_overlays/src/draw/icons.h"

namespace qv::icons_overlays {
namespace {

// One svg element on a 24-unit square: strokes in currentColor with round caps and joins.
#define QV_ICON(width, body)                                                                   \
  "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" "             \
  "stroke=\"currentColor\" stroke-linecap=\"round\" stroke-linejoin=\"round\" stroke-width=\"" \
  width "\">" body "</svg>"
#define QV_DOT(cx, cy, r) \
  "<circle cx=\"" cx "\" cy=\"" cy "\" r=\"" r "\" fill=\"currentColor\" stroke=\"none\"/>"

constexpr std::array<std::string_view, kIconCount> kIcons{{
    // 0 sun with rays, partly behind a cloud
    QV_ICON("2",
            "<path d=\"M12.6 9.1A3.6 3.6 0 1 0 7.4 12.6\"/>"
            "<path d=\"M9 2.2v1.3M3.9 4.4l.9.9M1.9 9.5h1.3M14.1 4.4l-.9.9M3.9 14.6l.9-.9\"/>"
            "<path d=\"M8.5 20.5h9.2a3.4 3.4 0 0 0 .5-6.75 5 5 0 0 0-9.55 .95A2.9 2.9 0 0 0 8.5 20.5z\"/>"),
    // 1 three wind strokes ending in curls
    QV_ICON("2",
            "<path d=\"M3 8.5h9.5a2.6 2.6 0 1 0-2.6-2.6\"/>"
            "<path d=\"M3 12.5h14.5a2.6 2.6 0 1 1-2.6 2.6\"/>"
            "<path d=\"M3 16.5h5.5a2.2 2.2 0 1 1-2.2 2.2\"/>"),
    // 2 half-circle gauge with a needle and a filled hub
    QV_ICON("2",
            "<path d=\"M3 17.5a9 9 0 0 1 18 0\"/>"
            "<path d=\"M12 17.5l4.2-5.4\"/>"
            "<path d=\"M5.6 11.1l1.2 1.1M12 8.5v1.6M18.4 11.1l-1.2 1.1\"/>" QV_DOT("12", "17.5", "2")),
    // 3 pennant flag on a pole
    QV_ICON("2",
            "<path d=\"M5.5 21.5V2.5\"/>"
            "<path d=\"M5.5 3.5l13 5-13 5\"/>"),
    // 4 stopwatch
    QV_ICON("2",
            "<circle cx=\"12\" cy=\"13.5\" r=\"7.5\"/>"
            "<path d=\"M9.5 2.5h5M12 2.5V6M12 13.5l3-3M18.2 5.8l1.4 1.4\"/>"),
    // 5 wide rounded rectangle with two short bars inside
    QV_ICON("2",
            "<rect x=\"2.5\" y=\"7\" width=\"19\" height=\"10\" rx=\"3\"/>"
            "<path d=\"M8.5 10.5v3M15.5 10.5v3\"/>"),
    // 6 thin bar crossed by two short upright strokes
    QV_ICON("2",
            "<rect x=\"2.5\" y=\"11\" width=\"19\" height=\"2\" rx=\"1\"/>"
            "<path d=\"M8 7.5v9M16 7.5v9\"/>"),
    // 7 closed irregular loop
    QV_ICON("2",
            "<path d=\"M6.5 4.5c2.6-1.6 4.6.6 7.2-.3 2.6-.9 6.3-.7 6.3 2.6 0 2.4-3 3.1-2.4 5.3.6 "
            "2.3 3.3 4.4 1.1 6.8-2 2.2-4.4.4-6.9 1.4-2.6 1-6.7 1.1-7.4-2.1-.5-2.3 2-3.4 1.1-5.6C4.6 "
            "10.2 3.6 6.3 6.5 4.5z\"/>"),
    // 8 horizontal line with a filled dot and three ticks
    QV_ICON("2",
            "<path d=\"M2.5 12h19\"/>"
            "<path d=\"M4.5 9v6M12 9.5v5M19.5 9v6\"/>" QV_DOT("15.5", "12", "2.6")),
    // 9 car body seen from the front between two arcs
    QV_ICON("2",
            "<path d=\"M8 17.5v-4.5l1.5-4h5l1.5 4v4.5z\"/>"
            "<path d=\"M8 13h8M9.5 17.5v2M14.5 17.5v2\"/>"
            "<path d=\"M4.5 6.5a10 10 0 0 0 0 11M19.5 6.5a10 10 0 0 1 0 11\"/>"),
    // 10 block arrow pointing up
    QV_ICON("2", "<path d=\"M12 2.5l7.5 8.5h-4.3v10.5H8.8V11H4.5z\"/>"),
    // 11 car seen from the side with a downward arrow beside it
    QV_ICON("2",
            "<path d=\"M4.3 17.5H2.5v-3.6l2.2-1 2.1-3.4h5.4l2.6 3.4 1.2.5v4.1h-1.7M7.7 17.5h3.6\"/>"
            "<circle cx=\"6\" cy=\"17.5\" r=\"1.7\"/><circle cx=\"13\" cy=\"17.5\" r=\"1.7\"/>"
            "<path d=\"M20.5 4.5v11M18 13l2.5 2.5L23 13\"/>"),
    // 12 arrow rising and bending to the right
    QV_ICON("2",
            "<path d=\"M6.5 21.5V13a5 5 0 0 1 5-5h8\"/>"
            "<path d=\"M15.5 4l4 4-4 4\"/>"),
    // 13 letter P in a rounded square
    QV_ICON("2",
            "<rect x=\"3\" y=\"3\" width=\"18\" height=\"18\" rx=\"4\"/>"
            "<path d=\"M9.5 17V7h3.3a3 3 0 0 1 0 6H9.5\"/>"),
    // 14 two chevrons pointing at each other with a dashed line between
    QV_ICON("2",
            "<path d=\"M2.5 7l4.5 5-4.5 5M21.5 7L17 12l4.5 5\"/>"
            "<path d=\"M9.5 12h5\" stroke-dasharray=\"1 3\" opacity=\".55\"/>"),
    // 15 arrow rising and bending to the right, with a filled dot
    QV_ICON("2",
            "<path d=\"M6.5 16.5V13a5 5 0 0 1 5-5h8\"/>"
            "<path d=\"M15.5 4l4 4-4 4\"/>" QV_DOT("6.5", "20", "2.2")),
    // 16 speech bubble with two bars
    QV_ICON("2",
            "<path d=\"M5 3.5h14a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2h-7l-4.5 4v-4H5a2 2 0 0 1-2-2v-9a2 2 "
            "0 0 1 2-2z\"/>"
            "<path d=\"M7.5 8.5h9M7.5 12h5.5\"/>"),
    // 17 magnifying glass with two text lines
    QV_ICON("2",
            "<circle cx=\"10\" cy=\"10\" r=\"7\"/>"
            "<path d=\"M15 15l6 6M7 8.5h6M7 11.5h3.5\"/>"),
    // 18 picture frame with a sun and a mountain line
    QV_ICON("2",
            "<rect x=\"2.5\" y=\"4\" width=\"19\" height=\"16\" rx=\"2\"/>"
            "<circle cx=\"8\" cy=\"9\" r=\"1.6\"/>"
            "<path d=\"M3.5 17.5l5-5 3.5 3.5 2.5-2.5 5.5 5.5\"/>"),
    // 19 circle
    QV_ICON("2.4", "<circle cx=\"12\" cy=\"12\" r=\"8.5\"/>"),
    // 20 upright rounded rectangle
    QV_ICON("2.2", "<rect x=\"7\" y=\"3\" width=\"10\" height=\"18\" rx=\"3\"/>"),
    // 21 drop
    QV_ICON("2", "<path d=\"M12 2.8c3.6 4.5 6.2 7.8 6.2 11.4a6.2 6.2 0 0 1-12.4 0c0-3.6 2.6-6.9 6.2-11.4z\"/>"),
    // 22 cloud with three slanted rain strokes
    QV_ICON("2",
            "<path d=\"M7 15h10.2a3.7 3.7 0 0 0 .4-7.4A5.4 5.4 0 0 0 7.3 8.7 3.2 3.2 0 0 0 7 15z\"/>"
            "<path d=\"M8.5 18l-1.2 3M12.5 18l-1.2 3M16.5 18l-1.2 3\"/>"),
    // 23 two wavy lines
    QV_ICON("2",
            "<path d=\"M2.5 9c1.6-1.6 3.2-1.6 4.8 0s3.2 1.6 4.8 0 3.2-1.6 4.8 0 3.2 1.6 4.6 0\"/>"
            "<path d=\"M2.5 15c1.6-1.6 3.2-1.6 4.8 0s3.2 1.6 4.8 0 3.2-1.6 4.8 0 3.2 1.6 4.6 0\"/>"),
    // 24 thermometer with two level lines
    QV_ICON("2",
            "<path d=\"M9.5 4.5a2.5 2.5 0 0 1 5 0v9.3a4.5 4.5 0 1 1-5 0z\"/>"
            "<path d=\"M17.5 6.5h3M17.5 10.5h3\"/>"),
    // 25 heart
    QV_ICON("2",
            "<path d=\"M12 20.5C8.8 18.3 3 14.4 3 9.3 3 6.4 5 4.2 7.6 4.2c1.9 0 3.3 1 4.4 2.7 1.1-1.7 "
            "2.5-2.7 4.4-2.7C19 4.2 21 6.4 21 9.3c0 5.1-5.8 9-9 11.2z\"/>"),
}};

#undef QV_DOT
#undef QV_ICON

struct IconCache {
  std::uint64_t generation = 0;
  // An entry that was tried holds a value; a null document records a failed creation.
  std::array<std::optional<draw2d::SvgDocumentRef>, kIconCount> docs;
  icons::RasterCache rasters;
};

IconCache& icon_cache() {
  thread_local IconCache cache;
  return cache;
}

}  // namespace

std::string_view icon_svg(std::uint8_t index) { return index < kIconCount ? kIcons[index] : ""; }

bool draw_icon(draw2d::Canvas& target, std::uint8_t index, draw2d::RectF rect,
               draw2d::Color color) {
  if (!target.svg_available() || index >= kIconCount) return false;
  IconCache& cache = icon_cache();
  const std::uint64_t generation = draw2d::device_generation();
  if (cache.generation != generation) {
    for (auto& d : cache.docs) d.reset();
    cache.rasters.clear();
    cache.generation = generation;
  }
  std::optional<draw2d::SvgDocumentRef>& slot = cache.docs[index];
  if (!slot) {
    slot = draw2d::svg_document(kIcons[index], 24, 24);
    if (*slot) ++icons::thread_stats().documents_created;
  }
  if (!*slot) return false;
  cache.rasters.draw(target, *slot, rect, color);
  return true;
}

std::size_t icon_cache_size() {
  std::size_t n = 0;
  for (const auto& d : icon_cache().docs) n += d.has_value() ? 1 : 0;
  return n;
}

}  // namespace qv::icons_overlays
