/*
 * Paints one fixed picture that exercises text layout, shapes, line caps, paths, clips,
 * transforms, text blocks, bitmaps and SVG side by side. draw_demo_scene lays the sections out in
 * hard-coded scene coordinates, each under a small caption, and falls back to images built here
 * when the caller passes none. The sections share one canvas, so each clip or transform has to be
 * undone before the next section draws.
 */
#include "tests/support/demo_scene.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qv_overlays/src/draw/canvas_recording.h"

namespace qv::draw2d {
namespace {

constexpr Color kText = rgb_hex(0xECECF1);
constexpr Color kDim = rgb_hex(0xA0A0A8);
constexpr Color kAccent = rgb_hex(0x5B9CE6);
constexpr Color kGood = rgb_hex(0x33C481);
constexpr Color kBad = rgb_hex(0xE5484D);
constexpr Color kPurple = rgb_hex(0xC44FE8);
constexpr Color kOrange = rgb_hex(0xFF7A45);

// Both the outline and the dot take currentColor, so the colour given to draw_svg reaches the
// stroke as well as the fill.
constexpr std::string_view kHeartSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" )"
    R"(stroke="currentColor" stroke-linecap="round" stroke-linejoin="round" stroke-width="2">)"
    R"(<path d="M12 20s-7-4.4-7-10a4 4 0 0 1 7-2.6A4 4 0 0 1 19 10c0 5.6-7 10-7 10z"/>)"
    R"(<circle cx="12" cy="11" r="1.5" fill="currentColor" stroke="none"/></svg>)";

// An opaque checkerboard with red rising to the right and blue rising downwards, so a flipped,
// swapped or wrongly cropped image shows at once. The last pixel gets 63 * 4 = 252, which still
// fits a byte.
BitmapRef generated_bitmap() {
  constexpr int n = 64;
  std::vector<std::uint8_t> rgba(n * n * 4);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      std::uint8_t* p = &rgba[(y * n + x) * 4];
      // Cells are 8 pixels wide: (0, 0) has the even sum 0 and is light, (8, 0) has the sum 1 and
      // is dark.
      const bool light = ((x / 8) + (y / 8)) % 2 == 0;
      p[0] = static_cast<std::uint8_t>(x * 4);
      p[1] = static_cast<std::uint8_t>(light ? 200 : 60);
      p[2] = static_cast<std::uint8_t>(y * 4);
      p[3] = 255;
    }
  }
  return bitmap_from_rgba(n, n, rgba.data());
}

// A ring whose alpha fades from left to right, for painting a colour through.
BitmapRef generated_mask() {
  constexpr int n = 64;
  std::vector<std::uint8_t> rgba(n * n * 4, 0);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const float d = std::hypot(static_cast<float>(x) - 31.5f, static_cast<float>(y) - 31.5f);
      // 31.5 is the middle of pixels 0 to 63. Only alpha is written; it runs from 66 at x = 2, the
      // ring's left edge, to 243 at x = 61, so it can't overflow the byte.
      if (d > 18 && d < 30) rgba[(y * n + x) * 4 + 3] = static_cast<std::uint8_t>(60 + x * 3);
    }
  }
  return bitmap_from_rgba(n, n, rgba.data());
}

void label(Canvas& c, float x, float y, std::string_view text) {
  draw_text(c, text, text_format("Inter", 10, 600, TextLayoutMode::SingleLine, false),
            {x, y, x + 200, y + 14}, kDim);
}

// The faint frame shows the layout box itself, which makes wrapping, trimming and overflow visible
// against it.
void text_box(Canvas& c, RectF box, std::string_view text, const TextFormatRef& f, Color color,
              std::string_view caption) {
  c.stroke_rect(box, rgb_hex(0xA0A0A8, 0.35f), 1);
  draw_text(c, text, f, box, color);
  label(c, box.left, box.bottom + 2, caption);
}

}  // namespace

void draw_demo_scene(Canvas& c, SvgDocumentRef svg, BitmapRef bitmap) {
  // The parameters are taken by value, so the fallbacks replace them here and the code below can
  // use both without null checks.
  if (!svg) svg = svg_document(kHeartSvg, 24, 24);
  if (!bitmap) bitmap = generated_bitmap();
  const float w = kDemoSceneWidth, h = kDemoSceneHeight;

  // Cleared to fully transparent, so the corners outside the rounded card stay see-through and the
  // card's 0.9 alpha blends over nothing left from before.
  c.clear({0, 0, 0, 0});
  c.fill_rounded_rect({0, 0, w, h}, 18, 18, rgb_hex(0x0D0F12, 0.9f));
  c.stroke_rounded_rect({0, 0, w, h}, 18, 18, rgb_hex(0x5B9CE6, 0.16f), 1);
  draw_text(c, "DRAW2D TEST SCENE", text_format_with("Barlow", 18, 700, false), {16, 16, w - 16, 40},
            kAccent);
  // Shares the title's line: the title starts at the left edge and this text ends at the right
  // one. The accented letters and the middle dots test characters beyond ASCII.
  draw_text(c, "Barlow 700 · Inter 400 · SESIÓN · ÁNGULO MUERTO",
            text_format_with("Inter", 12, 400, true), {16, 20, w - 16, 40}, kDim);

  // Text in the four layout modes.
  const std::string long_text = "Wraps by word, then by character: Supercalifragilisticexpialidocious";
  // This box and the next differ only in the trailing flag. The last word is long enough to need a
  // break inside it.
  text_box(c, {16, 56, 206, 106}, long_text, text_format_with("Barlow", 14, 400, false), kText,
           "mode 0 leading");
  text_box(c, {216, 56, 406, 106}, long_text, text_format_with("Barlow", 14, 400, true), kText,
           "mode 0 trailing");
  text_box(c, {416, 56, 606, 106}, "Centred both ways", text_format_centered("Barlow", 16, 700),
           kGood, "mode 1 centred");
  text_box(c, {616, 56, 804, 106}, "1:23.456", text_format_centered("Barlow", 30, 700), kText,
           "mode 1, 30 px");
  text_box(c, {16, 126, 206, 146}, "Single line trimmed with an ellipsis at a character",
           text_format("Inter", 13, 600, TextLayoutMode::SingleLineEllipsis, false), kText,
           "mode 2 leading");
  text_box(c, {216, 126, 406, 146}, "Short, trailing",
           text_format("Inter", 13, 600, TextLayoutMode::SingleLineEllipsis, true), kText,
           "mode 2 trailing");
  // The gap between this box and the next, from x = 526 to 696, is left free for both texts: this
  // one runs out to the right, the next one to the left.
  text_box(c, {416, 126, 526, 146}, "One line that runs past its box",
           text_format("Inter", 13, 400, TextLayoutMode::SingleLine, false), kOrange,
           "mode 3 overflows");
  text_box(c, {696, 126, 804, 146}, "Trailing overflow to the left",
           text_format("Inter", 13, 400, TextLayoutMode::SingleLine, true), kOrange,
           "mode 3 trailing");

  // Shapes.
  label(c, 16, 172, "rects, rounded rects (radii clamped), ellipses (drawn as one layer)");
  // The shapes keep their scene coordinates inside the layer, and its bounds leave a margin around
  // them: the rightmost ellipse reaches 526 + 20 + 2 = 548 with half its stroke, short of 552.
  // Nothing shows on the main canvas until draw_layer.
  auto shapes = std::make_shared<Layer>(RectF{12, 186, 552, 234});
  Canvas& l = shapes->canvas();
  l.fill_rect({16, 190, 76, 230}, kAccent);
  l.stroke_rect({86, 190, 146, 230}, kText, 2);
  l.fill_rounded_rect({156, 190, 236, 230}, 8, 8, kGood);
  l.fill_rounded_rect({246, 190, 326, 230}, 100, 100, kPurple);  // a capsule
  l.stroke_rounded_rect({336, 190, 416, 230}, 12, 6, kBad, 3);
  l.fill_ellipse({456, 210}, 30, 20, rgb_hex(0xFF7A45, 0.8f));
  l.stroke_ellipse({526, 210}, 20, 20, kText, 4);
  l.fill_ellipse({526, 210}, 6, 6, kBad);
  c.draw_layer(shapes);

  label(c, 576, 172, "lines: flat, round, square caps");
  const LineCap caps[] = {LineCap::Flat, LineCap::Round, LineCap::Square};
  for (int i = 0; i < 3; ++i) {
    const float y = 192 + 16 * static_cast<float>(i);
    c.draw_line({596, y}, {786, y}, kText, 8, caps[i]);
    // The thin line has the same end points as the thick one, so it marks where the line really
    // ends and how far a round or square cap sticks out: half the width, 4 px.
    c.draw_line({596, y}, {786, y}, kBad, 1);
  }

  // Paths.
  label(c, 16, 246, "filled path (triangle), stroked path (round caps and joins)");
  Path tri;
  tri.move_to({26, 310}).line_to({66, 260}).line_to({106, 310}).close();
  c.fill_path(tri, kGood);
  Path zig;
  zig.move_to({126, 300});
  for (int i = 1; i <= 8; ++i) {
    // Odd points go up to 266 and even ones down to 300, ending at x = 126 + 30 * 8 = 366. The
    // path stays open, so both ends show their caps.
    zig.line_to({126 + 30 * static_cast<float>(i), i % 2 ? 266.0f : 300.0f});
  }
  c.stroke_path(zig, kAccent, 7);
  c.stroke_path(zig, kText, 1);

  // Clips.
  label(c, 416, 246, "clip: antialiased / aliased");
  c.stroke_rect({416.5f, 262.5f, 516.5f, 312.5f}, kDim, 1);
  // The half-pixel edges make the two modes differ: antialiasing can cover an edge pixel partly,
  // an aliased clip takes it whole or not at all. The ellipse reaches x = 546 and y = 342, well
  // past the clip's right and bottom edges.
  c.push_clip({416.5f, 262.5f, 516.5f, 312.5f}, true);
  c.fill_ellipse({506, 302}, 40, 40, rgb_hex(0xC44FE8, 0.7f));
  c.pop_clip();
  c.stroke_rect({536.5f, 262.5f, 636.5f, 312.5f}, kDim, 1);
  c.push_clip({536.5f, 262.5f, 636.5f, 312.5f}, false);
  c.fill_ellipse({626, 302}, 40, 40, rgb_hex(0xC44FE8, 0.7f));
  c.pop_clip();

  // Transforms.
  label(c, 656, 246, "transform: rotated 30 degrees");
  const float a = 30.0f * 3.14159265f / 180.0f;
  const float cs = std::cos(a), sn = std::sin(a);
  const PointF pivot{730, 290};
  // Rotation about the pivot: (x, y) -> (x cos - y sin, x sin + y cos) + pivot.
  c.set_transform({cs, sn, -sn, cs, pivot.x, pivot.y});
  // The box is centred on (0, 0), so it turns about its own middle, which lands on the pivot. Its
  // right-hand midpoint (50, 0) goes to about (773.3, 315).
  c.fill_rounded_rect({-50, -14, 50, 14}, 6, 6, kAccent);
  draw_text(c, "ROTATED", text_format_centered("Barlow", 14, 700), {-50, -14, 50, 14}, kText);
  c.reset_transform();

  // Text blocks (chat lines).
  label(c, 16, 330, "text block: bold coloured name range, wrapping, measured height");
  const auto chat = text_format_with("Barlow", 15, 400, false);
  float y = 348;
  struct Msg { std::string user, text; Color color; };
  const Msg msgs[] = {
      {"pit_wall", "box this lap, fuel for 12", rgb_hex(0xA970FF)},
      {"RaceFan_𝔘", "that overtake into T1 was clean! Long messages wrap inside the block and push "
                    "the next line down by the measured height.",
       kGood},
  };
  for (const Msg& m : msgs) {
    const std::string line = m.user + ": " + m.text;
    // The run covers the name only, counted in bytes: 12 for the second name, whose last character
    // takes four bytes in UTF-8. The colon and the message keep the colour passed to
    // draw_text_block.
    auto block = text_block(chat, line, 380,
                            {TextRun{0, m.user.size(), 700, m.color}});
    c.draw_text_block(block, {16, y}, kText);
    // A block takes up at least 15 px plus a gap of 6: a height of 18 moves y by 24, a height of
    // 10 by 21.
    y += std::fmax(block->height(), 15.0f) + 6;
  }

  // Bitmaps.
  label(c, 416, 330, "bitmap: whole, source part, opacity 0.4, as a mask");
  const float bw = static_cast<float>(bitmap->width()), bh = static_cast<float>(bitmap->height());
  c.draw_bitmap(bitmap, {416, 348, 496, 428}, 1.0f, {0, 0, bw, bh});
  // A quarter of the image fills a box of the same size, so its details come out twice as large as
  // in the first copy.
  c.draw_bitmap(bitmap, {506, 348, 586, 428}, 1.0f, {0, 0, bw / 2, bh / 2});
  c.draw_bitmap(bitmap, {596, 348, 676, 428}, 0.4f, {0, 0, bw, bh});
  const BitmapRef mask = generated_mask();
  c.fill_mask(mask, {686, 356}, kAccent);

  // SVG documents.
  label(c, 16, 450, "SVG currentColor: red, green, accent at 0.5, scaled x2, rotated");
  const float vw = svg->viewport_width(), vh = svg->viewport_height();
  // Scales by the smaller ratio to keep the proportions and centres what is left over. A 24 x 24
  // document in a 100 x 48 box gets scale 2 and moves 26 px in from the left.
  auto fit = [&](RectF r) {
    const float s = std::fmin(r.width() / vw, r.height() / vh);
    return Matrix::scale_translate(s, r.left + (r.width() - vw * s) / 2,
                                   r.top + (r.height() - vh * s) / 2);
  };
  c.set_transform(fit({16, 470, 64, 518}));
  c.draw_svg(svg, kBad);
  c.set_transform(fit({76, 470, 124, 518}));
  c.draw_svg(svg, kGood);
  c.set_transform(fit({136, 470, 184, 518}));
  c.draw_svg(svg, rgb_hex(0x5B9CE6, 0.5f));
  c.set_transform(fit({196, 470, 292, 566}));
  c.draw_svg(svg, kText);
  const float b = -0.6f, cb = std::cos(b), sb = std::sin(b);
  // Scale 2 and a turn of -0.6 radians about the document's top left corner, placed at (340, 500).
  // Its top right corner (24, 0) lands near (379.6, 472.9), so the icon tilts upwards.
  c.set_transform({2 * cb, 2 * sb, -2 * sb, 2 * cb, 340, 500});
  c.draw_svg(svg, kOrange);
  c.reset_transform();
  // Placed in scene coordinates where the icons would be, hence after the transform is reset.
  if (!c.svg_available()) {
    draw_text(c, "(no SVG on this target)", text_format_with("Inter", 12, 400, false),
              {16, 470, 400, 490}, kBad);
  }

  // Opacity and colours on the card.
  label(c, 416, 450, "alpha steps");
  for (int i = 0; i < 10; ++i) {
    const float x = 416 + 38 * static_cast<float>(i);
    // Alpha goes from 0.1 to 1.0 in ten steps; the last box ends at x = 790.
    c.fill_rounded_rect({x, 470, x + 32, 502}, 4, 4, rgb_hex(0xECECF1, 0.1f * static_cast<float>(i + 1)));
  }
  draw_text(c, "Inter 9.5 · 10 · 11 · 13 px: the small sizes the leaderboards use",
            text_format_with("Inter", 9.5f, 400, false), {416, 512, 804, 526}, kDim);
  draw_text(c, "P1  #42  A. Berg  1:23.456  +0.7", text_format_with("Inter", 13, 600, false),
            {416, 530, 804, 548}, kText);
  draw_text(c, "P2  #7   J. de Vries  1:23.901  -1.2", text_format_with("Barlow", 13, 600, false),
            {416, 550, 804, 568}, kText);
  c.draw_line({16, h - 30}, {w - 16, h - 30}, rgb_hex(0xECECF1, 0.05f), 14);
  draw_text(c, "stripe at alpha 0.05 behind every second row",
            text_format_with("Inter", 10, 400, false), {20, h - 36, w - 16, h - 22}, kDim);
}

}  // namespace qv::draw2d
