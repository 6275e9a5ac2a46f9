// Renders every built-in icon to a PNG sheet for people to look at: one column per icon, drawn
// at 16, 24, 48 and 96 pixels, in the overlay palette and half transparent.
//
//   icon_sheet [--out FILE.png]

#include <cstdio>
#include <string>
#include <string_view>

#include "qv_overlays/src/draw/icons_overlays.h"
#include "qv_overlays/src/draw/canvas_cairo.h"
#include "qv_overlays/src/draw/text_engine.h"

// Draws the built-in icons into a grid, nine to a row, each cell headed by the index that
// draw_icon takes, so a picture can be traced back to its number. Arguments are settled before
// anything is drawn, and the output path is printed only once the PNG is written.
int main(int argc, char** argv) {
  using namespace qv::draw2d;
  namespace io = qv::icons_overlays;
  std::string out = "icon_sheet.png";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A trailing --out with no value fails this test and ends in the usage message with status 2.
    if (arg == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else {
      std::fprintf(stderr, "usage: icon_sheet [--out FILE.png]\n");
      return 2;
    }
  }
  constexpr int kCell = 104;
  constexpr int kCols = 9;
  // Rounds up so a part-filled last row still gets space: 10 icons give (10 + 8) / 9 = 2 rows.
  constexpr int kRows = (io::kIconCount + kCols - 1) / kCols;
  CairoCanvas canvas(kCols * kCell, kRows * (kCell + 120));
  canvas.clear(rgb_hex(0x14161B));
  const auto label = text_format_centered("Inter", 11, 400);
  // The counter is eight bits wide, so kIconCount must stay at or below 255 for the loop to end.
  for (std::uint8_t i = 0; i < io::kIconCount; ++i) {
    const float x = static_cast<float>((i % kCols) * kCell);
    // Rows are 224 pixels apart; icon 10 lands at x 104, y 224.
    const float y = static_cast<float>((i / kCols) * (kCell + 120));
    canvas.fill_rect({x + 2, y + 2, x + kCell - 2, y + kCell + 118}, rgb_hex(0x1E2128));
    draw_text(canvas, std::to_string(i), label, {x, y + 2, x + kCell, y + 16}, rgb_hex(0xA0A0A8));
    io::draw_icon(canvas, i, {x + 4, y + 18, x + kCell - 4, y + kCell + 10}, rgb_hex(0xECECF1));
    io::draw_icon(canvas, i, {x + 8, y + 118, x + 56, y + 166}, rgb_hex(0x5B9CE6));
    io::draw_icon(canvas, i, {x + 62, y + 118, x + 86, y + 142}, rgb_hex(0x33C481));
    io::draw_icon(canvas, i, {x + 62, y + 148, x + 78, y + 164}, rgb_hex(0xE5484D));
    // This box is 88 by 44, unlike the square ones above.
    io::draw_icon(canvas, i, {x + 8, y + 172, x + 96, y + 216}, rgb_hex(0xC44FE8, 0.5f));
  }
  if (!canvas.write_png(out)) {
    std::fprintf(stderr, "icon_sheet: cannot write %s\n", out.c_str());
    return 1;
  }
  std::printf("%s\n", out.c_str());
  return 0;
}
