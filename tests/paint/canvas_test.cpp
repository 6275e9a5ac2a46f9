// Rendered checks of the Cairo backend and the recording backend. Nothing here depends on the
// shapes or sizes of glyphs: text checks compare where ink lies against its box, or against
// the same text drawn elsewhere.

#include <gtest/gtest.h>
#include <pango/pangocairo.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qv_overlays/src/draw/canvas_cairo.h"
#include "qv_overlays/src/draw/canvas_recording.h"
#include "tests/support/demo_scene.h"
#include "qv_overlays/src/draw/draw2d.h"
#include "qv_overlays/src/draw/text_engine.h"

namespace {
using namespace qv::draw2d;
using M = TextLayoutMode;

constexpr Color kWhite{1, 1, 1, 1};
constexpr Color kRed{1, 0, 0, 1};
constexpr Color kGreen{0, 1, 0, 1};
constexpr Color kBlue{0, 0, 1, 1};

// The bounding box of the pixels whose alpha is above `threshold`, in pixel edges.
struct Ink {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool any = false;
  float cx() const { return (left + right) / 2.0f; }
  float cy() const { return (top + bottom) / 2.0f; }
};
Ink ink(const CairoCanvas& c, int threshold = 40) {
  Ink k{c.width(), c.height(), 0, 0, false};
  for (int y = 0; y < c.height(); ++y) {
    for (int x = 0; x < c.width(); ++x) {
      if (c.pixel(x, y).a > threshold) {
        k.any = true;
        k.left = std::min(k.left, x);
        k.top = std::min(k.top, y);
        k.right = std::max(k.right, x + 1);
        k.bottom = std::max(k.bottom, y + 1);
      }
    }
  }
  return k;
}

Ink text_ink(std::string_view text, const TextFormatRef& f, RectF box, int w = 400, int h = 200) {
  CairoCanvas c(w, h);
  draw_text(c, text, f, box, kWhite);
  return ink(c);
}

const std::string kLong = "a text that is much wider than the box it is given";

TEST(DrawText, SingleLineEllipsisKeepsInkInsideItsBox) {
  const RectF box{100, 20, 220, 50};
  for (bool trailing : {false, true}) {
    const Ink k = text_ink(kLong, text_format("Barlow", 16, 400, M::SingleLineEllipsis, trailing), box);
    ASSERT_TRUE(k.any);
    EXPECT_GE(k.left, 100 - 1) << trailing;
    EXPECT_LE(k.right, 220 + 1) << trailing;
    // One line: as tall as the same text on an unwrapped line.
    const Ink one = text_ink(kLong, text_format("Barlow", 16, 400, M::SingleLine, false), box, 800);
    EXPECT_LE(k.bottom - k.top, one.bottom - one.top + 1);
  }
}

TEST(DrawText, SingleLineOverflowsAndTrailingEndsAtTheRightEdge) {
  const RectF box{300, 20, 380, 50};
  const Ink lead = text_ink(kLong, text_format("Barlow", 16, 400, M::SingleLine, false), box, 1000);
  EXPECT_NEAR(lead.left, 300, 2);
  EXPECT_GT(lead.right, 380 + 50);  // runs past the box, unclipped
  const Ink trail = text_ink(kLong, text_format("Barlow", 16, 400, M::SingleLine, true), box, 1000);
  EXPECT_NEAR(trail.right, 380, 2);
  EXPECT_LT(trail.left, 300 - 50);  // overflows to the left
}

TEST(DrawText, AlignedWrapsAndTrailingEndsAtTheRightEdge) {
  const RectF box{20, 10, 140, 20};  // a box lower than the text: never clipped
  const Ink wrapped = text_ink(kLong, text_format_with("Barlow", 16, 400, false), box);
  const Ink line = text_ink(kLong, text_format("Barlow", 16, 400, M::SingleLine, false), box, 1000);
  EXPECT_GT(wrapped.bottom - wrapped.top, 2 * (line.bottom - line.top));
  EXPECT_NEAR(wrapped.left, 20, 2);
  EXPECT_LE(wrapped.right, 140 + 1);
  EXPECT_GT(wrapped.bottom, 20 + 10);  // runs below the box
  const Ink right = text_ink(kLong, text_format_with("Barlow", 16, 400, true), box);
  EXPECT_NEAR(right.right, 140, 2);
  // Starts at the top in every mode but 1.
  for (M m : {M::Aligned, M::SingleLineEllipsis, M::SingleLine}) {
    const Ink a = text_ink("Hg", text_format("Barlow", 16, 400, m, false), {20, 10, 140, 190});
    const Ink b = text_ink("Hg", text_format("Barlow", 16, 400, m, false), {20, 30, 140, 90});
    EXPECT_EQ(b.top - a.top, 20) << static_cast<int>(m);
  }
  // A word longer than the box stays whole on one line (it runs past the box's right edge).
  const Ink word = text_ink("Supercalifragilisticexpialidocious",
                            text_format_with("Barlow", 16, 400, false), {20, 10, 80, 30});
  EXPECT_GT(word.right, 80 + 1);
  EXPECT_LT(word.bottom - word.top, 2 * 12);
}

TEST(DrawText, CenteredIsCentredBothWays) {
  const auto f = text_format_centered("Barlow", 20, 700);
  const Ink a = text_ink("CENTRE", f, {100, 40, 300, 100});
  EXPECT_NEAR(a.cx(), 200, 2);
  // Moving the box's bottom by 40 moves the ink by 20; its right by 60, by 30.
  const Ink b = text_ink("CENTRE", f, {100, 40, 300, 140});
  EXPECT_EQ(b.top - a.top, 20);
  const Ink c = text_ink("CENTRE", f, {100, 40, 360, 100});
  EXPECT_NEAR(c.left - a.left, 30, 1);
  // The logical line box is what is centred: ink of capitals sits within a few pixels.
  EXPECT_NEAR(a.cy(), 70, 4);
}

TEST(DrawText, EmptyTextDrawsNothingAndTextIsNeverMarkup) {
  RecordingCanvas rec;
  draw_text(rec, "", text_format_with("Inter", 12, 400, false), {0, 0, 10, 10}, kWhite);
  draw_text(rec, "x", nullptr, {0, 0, 10, 10}, kWhite);
  EXPECT_TRUE(rec.ops().empty());

  std::thread([] {
    const auto f = text_format_with("Inter", 12, 400, false);
    const std::string markup = "<b>bold</b> &amp; <span foreground=\"red\">x</span>";
    PangoLayout* l = text_engine::place(f, markup, {0, 0, 300, 40}).layout;
    EXPECT_EQ(std::string(pango_layout_get_text(l)), markup);
    // Invalid UTF-8 and NUL bytes are repaired before they reach Pango.
    const std::string bad("ab\xFF" "c\0d", 6);
    PangoLayout* r = text_engine::place(f, bad, {0, 0, 300, 40}).layout;
    EXPECT_EQ(std::string(pango_layout_get_text(r)), "ab\xEF\xBF\xBD" "cd");
  }).join();
}

TEST(DrawText, RepeatedFrameShapesNothingAndTheCacheIsEmptiedWhole) {
  std::thread([] {
    CairoCanvas c(200, 100);
    const auto f = text_format("Inter", 12, 400, M::SingleLineEllipsis, false);
    auto frame = [&] {
      for (int i = 0; i < 20; ++i) {
        draw_text(c, "row " + std::to_string(i), f, {0, 0, 150, 20}, kWhite);
      }
    };
    frame();
    EXPECT_EQ(text_engine::layout_cache_size(), 20u);
    PangoLayout* before = text_engine::place(f, "row 3", {0, 0, 150, 20}).layout;
    frame();
    EXPECT_EQ(text_engine::layout_cache_size(), 20u);
    EXPECT_EQ(text_engine::place(f, "row 3", {0, 0, 150, 20}).layout, before);
    // The box width is part of the key in a mode that wraps or trims, not in mode 3.
    text_engine::place(f, "row 3", {0, 0, 151, 20});
    EXPECT_EQ(text_engine::layout_cache_size(), 21u);
    const auto line = text_format("Inter", 12, 400, M::SingleLine, true);
    text_engine::place(line, "row 3", {0, 0, 150, 20});
    text_engine::place(line, "row 3", {10, 0, 90, 20});
    EXPECT_EQ(text_engine::layout_cache_size(), 22u);
    for (std::size_t i = text_engine::layout_cache_size(); i < text_engine::kLayoutCacheLimit; ++i) {
      text_engine::place(f, "filler " + std::to_string(i), {0, 0, 150, 20});
    }
    EXPECT_EQ(text_engine::layout_cache_size(), text_engine::kLayoutCacheLimit);
    text_engine::place(f, "one more", {0, 0, 150, 20});
    EXPECT_EQ(text_engine::layout_cache_size(), 1u);
  }).join();
}

TEST(TextBlock, RunsColourAndWeightTheirRangeAndHeightGrowsWithWrapping) {
  const auto f = text_format_with("Barlow", 16, 400, false);
  const std::string name = "driver";
  const std::string line = name + ": hello there, a message long enough to wrap in a narrow block";
  auto wide = text_block(f, line, 2000, {TextRun{0, name.size(), 700, kRed}});
  auto narrow = text_block(f, line, 120, {TextRun{0, name.size(), 700, kRed}});
  EXPECT_GT(narrow->height(), 2 * wide->height());
  EXPECT_LE(narrow->width(), 120.0f);

  CairoCanvas c(600, 60);
  c.draw_text_block(wide, {0, 10}, kGreen);
  int red = 0, green = 0;
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 600; ++x) {
      const Rgba8 p = c.pixel(x, y);
      if (p.a < 200) continue;
      if (p.r > 200 && p.g < 60) {
        ++red;
        EXPECT_LT(x, 200) << "the red run reaches past the name";
      }
      if (p.g > 200 && p.r < 60) ++green;
    }
  }
  EXPECT_GT(red, 20);
  EXPECT_GT(green, 100);

  // A range cut inside a character or past the end is kept to the text's characters.
  auto cut = text_block(f, "\xC3\x85sa", 100, {TextRun{1, 99, 700, std::nullopt}});
  EXPECT_EQ(cut->runs()[0].begin, 0u);
  EXPECT_EQ(cut->runs()[0].end, 4u);
}

TEST(Shapes, RoundedRectLeavesCornersTransparentAndClampsRadii) {
  CairoCanvas c(120, 80);
  c.fill_rounded_rect({10, 10, 110, 70}, 12, 12, kRed);
  EXPECT_EQ(c.pixel(10, 10).a, 0);
  EXPECT_EQ(c.pixel(109, 69).a, 0);
  EXPECT_EQ(c.pixel(60, 40), (Rgba8{255, 0, 0, 255}));
  EXPECT_EQ(c.pixel(60, 10).a, 255);  // straight edge between the corners
  EXPECT_EQ(c.pixel(10, 40).a, 255);

  // Radii beyond half the size act as half the size: a 100 x 40 box becomes an ellipse.
  CairoCanvas e(120, 60);
  e.fill_rounded_rect({10, 10, 110, 50}, 1000, 1000, kRed);
  EXPECT_EQ(e.pixel(60, 11).a, 255);
  EXPECT_EQ(e.pixel(11, 30).a, 255);
  EXPECT_EQ(e.pixel(25, 14).a, 0);  // outside the ellipse, inside the box
  // Negative or NaN radii draw square corners.
  CairoCanvas s(40, 40);
  s.fill_rounded_rect({0, 0, 40, 40}, -5, std::numeric_limits<float>::quiet_NaN(), kRed);
  EXPECT_EQ(s.pixel(0, 0).a, 255);
}

TEST(Shapes, LinesCapsEllipsesAndPaths) {
  CairoCanvas c(100, 100);
  c.draw_line({20, 10}, {80, 10}, kRed, 10, LineCap::Flat);
  c.draw_line({20, 30}, {80, 30}, kRed, 10, LineCap::Square);
  c.draw_line({20, 50}, {80, 50}, kRed, 10, LineCap::Round);
  EXPECT_EQ(c.pixel(17, 10).a, 0);
  EXPECT_EQ(c.pixel(15, 25).a, 255);
  EXPECT_EQ(c.pixel(17, 50).a, 255);
  EXPECT_EQ(c.pixel(15, 45).a, 0);  // a round cap leaves the square's corner out

  CairoCanvas e(100, 100);
  e.fill_ellipse({50, 50}, 40, 20, kBlue);
  EXPECT_EQ(e.pixel(50, 50).a, 255);
  EXPECT_EQ(e.pixel(12, 50).a, 255);
  EXPECT_EQ(e.pixel(50, 25).a, 0);
  e.stroke_ellipse({50, 50}, 10, 10, kRed, 2);
  EXPECT_EQ(e.pixel(50, 50), (Rgba8{0, 0, 255, 255}));
  EXPECT_GT(e.pixel(60, 50).r, 200);

  // A filled path closes its figure and fills by even-odd; a stroked one is round-capped.
  CairoCanvas p(100, 100);
  Path tri;
  tri.move_to({10, 90}).line_to({50, 10}).line_to({90, 90});
  p.fill_path(tri, kGreen);
  EXPECT_EQ(p.pixel(50, 80).g, 255);
  EXPECT_EQ(p.pixel(15, 20).a, 0);
  Path stroke;
  stroke.move_to({10, 5}).line_to({90, 5});
  p.stroke_path(stroke, kRed, 10);
  EXPECT_EQ(p.pixel(7, 5).a, 255);
  EXPECT_EQ(p.pixel(5, 0).a, 0);
}

TEST(Clip, ClipsUntilPoppedAndKeepsTheTransformSetInside) {
  CairoCanvas c(100, 100);
  c.push_clip({20, 20, 60, 60}, false);
  c.fill_rect({0, 0, 100, 100}, kRed);
  c.set_transform(Matrix::scale_translate(1, 50, 0));
  c.pop_clip();
  EXPECT_EQ(c.pixel(19, 40).a, 0);
  EXPECT_EQ(c.pixel(20, 20).a, 255);
  EXPECT_EQ(c.pixel(60, 40).a, 0);
  // After the pop the transform set inside the clip still holds; the clip does not.
  EXPECT_EQ(c.transform(), Matrix::scale_translate(1, 50, 0));
  c.fill_rect({0, 80, 10, 90}, kBlue);
  EXPECT_EQ(c.pixel(55, 85).b, 255);
  EXPECT_EQ(c.pixel(5, 85).a, 0);
  c.pop_clip();  // nothing pushed: ignored
  c.reset_transform();
  c.fill_rect({0, 95, 5, 100}, kGreen);
  EXPECT_EQ(c.pixel(2, 97).g, 255);

  // An antialiased clip on half pixels leaves partly covered edge pixels; an aliased one none.
  CairoCanvas aa(40, 40), hard(40, 40);
  aa.push_clip({10.5f, 10.5f, 30.5f, 30.5f}, true);
  hard.push_clip({10.5f, 10.5f, 30.5f, 30.5f}, false);
  aa.fill_rect({0, 0, 40, 40}, kRed);
  hard.fill_rect({0, 0, 40, 40}, kRed);
  const auto edge = aa.pixel(10, 20).a;
  EXPECT_GT(edge, 0);
  EXPECT_LT(edge, 255);
  const auto hard_edge = hard.pixel(10, 20).a;
  EXPECT_TRUE(hard_edge == 0 || hard_edge == 255);
}

TEST(Transform, SingularTransformDrawsNothingAndDoesNotBreakTheCanvas) {
  CairoCanvas c(60, 60);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Matrix& m : {Matrix::scale_translate(0, 10, 10), Matrix{1, 2, 2, 4, 0, 0},
                          Matrix{nan, 0, 0, 1, 0, 0}, Matrix::scale_translate(1, nan, 0)}) {
    c.set_transform(m);
    c.fill_rect({0, 0, 60, 60}, kRed);
    c.push_clip({0, 0, 60, 60}, true);
    draw_text(c, "x", text_format_with("Inter", 12, 400, false), {0, 0, 60, 60}, kRed);
    c.pop_clip();
    const Matrix got = c.transform();
    EXPECT_EQ(std::memcmp(&got, &m, sizeof m), 0);
  }
  EXPECT_FALSE(ink(c, 0).any);
  c.reset_transform();
  c.fill_rect({0, 0, 60, 60}, kGreen);
  EXPECT_EQ(c.pixel(30, 30).g, 255);
}

TEST(Shapes, NonFiniteGeometryAndWidthsDrawNothing) {
  CairoCanvas c(40, 40);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  c.fill_rect({nan, 0, 40, 40}, kRed);
  c.fill_rounded_rect({0, 0, inf, 40}, 4, 4, kRed);
  c.fill_ellipse({20, 20}, nan, 5, kRed);
  c.stroke_rect({0, 0, 40, 40}, kRed, nan);
  c.stroke_rect({0, 0, 40, 40}, kRed, -1);
  c.draw_line({0, 0}, {40, nan}, kRed, 2);
  Path p;
  p.move_to({0, 0}).line_to({nan, 40}).line_to({40, 40});
  c.fill_path(p, kRed);
  c.draw_bitmap(bitmap_from_rgba(1, 1, std::vector<std::uint8_t>{255, 0, 0, 255}.data()),
                {0, 0, 40, 40}, 1, {0, 0, 0, 1});
  draw_text(c, "x", text_format_with("Inter", 12, 400, false), {nan, 0, 40, 40}, kRed);
  EXPECT_FALSE(ink(c, 0).any);
}

TEST(Bitmap, SourcePartIntoDestinationWithOpacity) {
  // 20 x 20 in quadrants: red, blue / green, white at half alpha.
  std::vector<std::uint8_t> px(20 * 20 * 4);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 20; ++x) {
      std::uint8_t* p = &px[(y * 20 + x) * 4];
      const bool right = x >= 10, bottom = y >= 10;
      const Rgba8 v = !bottom ? (right ? Rgba8{0, 0, 255, 255} : Rgba8{255, 0, 0, 255})
                              : (right ? Rgba8{255, 255, 255, 128} : Rgba8{0, 255, 0, 255});
      p[0] = v.r, p[1] = v.g, p[2] = v.b, p[3] = v.a;
    }
  }
  auto bmp = bitmap_from_rgba(20, 20, px.data());
  ASSERT_TRUE(bmp);
  EXPECT_EQ(bmp->width(), 20);
  CairoCanvas c(60, 30);
  c.draw_bitmap(bmp, {0, 0, 20, 20}, 1.0f, {10, 0, 20, 10});   // the blue quadrant, twice the size
  c.draw_bitmap(bmp, {20, 0, 40, 20}, 0.5f, {0, 10, 10, 20});  // green at half opacity
  c.draw_bitmap(bmp, {40, 0, 60, 20}, 1.0f, {10, 10, 20, 20}); // straight alpha kept
  EXPECT_EQ(c.pixel(10, 10), (Rgba8{0, 0, 255, 255}));
  EXPECT_EQ(c.pixel(3, 3), (Rgba8{0, 0, 255, 255}));
  EXPECT_NEAR(c.pixel(30, 10).a, 128, 1);
  EXPECT_EQ(c.pixel(30, 10).g, 255);
  EXPECT_NEAR(c.pixel(50, 10).a, 128, 1);
  EXPECT_EQ(c.pixel(50, 10).r, 255);
  EXPECT_EQ(c.pixel(21, 25).a, 0);  // nothing below the destination

  EXPECT_FALSE(bitmap_from_rgba(0, 5, px.data()));
  EXPECT_FALSE(load_bitmap("/nonexistent/cover.png"));
}

TEST(Bitmap, LoadsAPngFileBackAsWritten) {
  CairoCanvas src(8, 4);
  src.fill_rect({0, 0, 4, 4}, kRed);
  src.fill_rect({4, 0, 8, 4}, {0, 0, 1, 0.5f});
  const auto path = std::filesystem::temp_directory_path() / ("qv_draw2d_" + std::to_string(::getpid()) + ".png");
  ASSERT_TRUE(src.write_png(path));
  auto bmp = load_bitmap(path);
  std::filesystem::remove(path);
  ASSERT_TRUE(bmp);
  EXPECT_EQ(bmp->width(), 8);
  EXPECT_EQ(bmp->height(), 4);
  CairoCanvas c(8, 4);
  c.draw_bitmap(bmp, {0, 0, 8, 4}, 1.0f, {0, 0, 8, 4});
  EXPECT_EQ(c.pixel(1, 1), (Rgba8{255, 0, 0, 255}));
  EXPECT_EQ(c.pixel(6, 2).b, 255);
  EXPECT_NEAR(c.pixel(6, 2).a, 128, 1);
}

constexpr std::string_view kSquareSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">)"
    R"(<rect x="4" y="4" width="16" height="16" fill="currentColor"/></svg>)";

TEST(Svg, CurrentColorTintsAndTheTransformPlacesTheDocument) {
  auto doc = svg_document(kSquareSvg, 24, 24);
  ASSERT_TRUE(doc);
  CairoCanvas c(120, 50);
  c.set_transform(Matrix::scale_translate(2, 0, 0));
  c.draw_svg(doc, kRed);
  c.set_transform(Matrix::scale_translate(2, 50, 0));
  c.draw_svg(doc, kGreen);  // the same document in another colour
  c.set_transform(Matrix::scale_translate(1, 100, 0));
  c.draw_svg(doc, std::nullopt);  // the colour stays set on the document
  c.reset_transform();
  EXPECT_EQ(c.pixel(24, 24), (Rgba8{255, 0, 0, 255}));
  EXPECT_EQ(c.pixel(7, 7).a, 0);   // outside the square (4 * 2 = 8)
  EXPECT_EQ(c.pixel(9, 9).a, 255);
  EXPECT_EQ(c.pixel(74, 24), (Rgba8{0, 255, 0, 255}));
  EXPECT_EQ(c.pixel(112, 12), (Rgba8{0, 255, 0, 255}));

  CairoCanvas half(48, 48);
  half.set_transform(Matrix::scale_translate(2, 0, 0));
  half.draw_svg(doc, Color{1, 0, 0, 0.5f});
  EXPECT_NEAR(half.pixel(24, 24).a, 128, 1);
  EXPECT_EQ(half.pixel(24, 24).r, 255);
}

TEST(Svg, SwitchedOffDrawsNothingAndBadDocumentsAreRefused) {
  auto doc = svg_document(kSquareSvg, 24, 24);
  CairoCanvas c(24, 24);
  c.set_svg_available(false);
  EXPECT_FALSE(c.svg_available());
  c.draw_svg(doc, kRed);
  EXPECT_FALSE(ink(c, 0).any);
  RecordingCanvas rec;
  rec.set_svg_available(false);
  rec.draw_svg(doc, kRed);
  EXPECT_TRUE(rec.ops().empty());

  EXPECT_FALSE(svg_document("not an svg", 24, 24));
  EXPECT_FALSE(svg_document("", 24, 24));
  EXPECT_FALSE(svg_document(kSquareSvg, 0, 24));
  EXPECT_FALSE(svg_document(kSquareSvg, std::numeric_limits<float>::quiet_NaN(), 24));
}

TEST(Svg, ExternalFilesAreNotRead) {
  // An image reference to a local file must not be loaded by a document made from bytes.
  CairoCanvas src(4, 4);
  src.fill_rect({0, 0, 4, 4}, kRed);
  const auto path = std::filesystem::temp_directory_path() / ("qv_draw2d_ext_" + std::to_string(::getpid()) + ".png");
  ASSERT_TRUE(src.write_png(path));
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" viewBox="0 0 4 4"><image width="4" height="4" xlink:href="file://)" +
                          path.string() + R"("/></svg>)";
  auto doc = svg_document(svg, 4, 4);
  CairoCanvas c(4, 4);
  if (doc) c.draw_svg(doc, std::nullopt);
  std::filesystem::remove(path);
  EXPECT_EQ(c.pixel(2, 2).a, 0);
}

TEST(Recording, ReplayDrawsTheSamePixelsAsDrawingDirectly) {
  std::thread([] {
    CairoCanvas direct(kDemoSceneWidth, kDemoSceneHeight);
    draw_demo_scene(direct);
    RecordingCanvas rec;
    draw_demo_scene(rec);
    CairoCanvas replayed(kDemoSceneWidth, kDemoSceneHeight);
    rec.replay(replayed);

    // Every operation is in the scene.
    std::vector<bool> seen(std::variant_size_v<DrawOp>, false);
    const auto mark = [&](const auto& self, const RecordingCanvas& r) -> void {
      for (const DrawOp& o : r.ops()) {
        seen[o.index()] = true;
        if (const auto* l = std::get_if<op::Layer>(&o)) self(self, l->layer->calls());
      }
    };
    mark(mark, rec);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "op " << i;
    EXPECT_FALSE(rec.texts().empty());
    EXPECT_EQ(rec.transform(), Matrix::identity());

    cairo_surface_flush(direct.surface());
    cairo_surface_flush(replayed.surface());
    const int stride = cairo_image_surface_get_stride(direct.surface());
    ASSERT_EQ(stride, cairo_image_surface_get_stride(replayed.surface()));
    EXPECT_EQ(std::memcmp(cairo_image_surface_get_data(direct.surface()),
                          cairo_image_surface_get_data(replayed.surface()),
                          static_cast<std::size_t>(stride) * kDemoSceneHeight),
              0);
    EXPECT_TRUE(ink(direct).any);
  }).join();
}

TEST(Canvas, ClearReplacesEverythingIgnoringTheTransform) {
  CairoCanvas c(20, 20);
  c.fill_rect({0, 0, 20, 20}, kRed);
  c.set_transform(Matrix::scale_translate(0.5f, 5, 5));
  c.clear({0, 0, 1, 0.5f});
  EXPECT_EQ(c.pixel(0, 0).b, 255);
  EXPECT_NEAR(c.pixel(19, 19).a, 128, 1);
  EXPECT_EQ(c.pixel(19, 19).r, 0);
}

TEST(DeviceGeneration, RaisesAtomically) {
  const std::uint64_t before = device_generation();
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([] {
      for (int k = 0; k < 1000; ++k) raise_device_generation();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(device_generation() - before, 4000u);
}

}  // namespace

namespace {

TEST(DrawText, ATextMovingByFractionsShowsWhatDrawingItAfreshShows) {
  // A text drawn at fractional positions one after the other (a label moving across a track
  // map) is drawn from fewer masks than positions, each one showing what a mask made for the
  // position itself shows.
  const std::vector<std::pair<TextFormatRef, std::string>> texts = {
      {text_format("Barlow", 12, 700, M::SingleLine, false), "17"},
      {text_format("Inter", 13, 400, M::SingleLine, false), "1:23.456 AVATAR"},
      {text_format_centered("Barlow", 22.5f, 700), "P12 +0.7"},
  };
  std::vector<PointF> spots;
  for (int i = 0; i < 96; ++i) spots.push_back({20 + 0.013f * i, 30 + 0.011f * i});
  auto draw = [&](PointF at, const TextFormatRef& f, const std::string& text) {
    CairoCanvas c(300, 120);
    draw_text(c, text, f, {at.x, at.y, at.x + 240, at.y + 60}, kWhite);
    cairo_surface_flush(c.surface());
    const unsigned char* d = cairo_image_surface_get_data(c.surface());
    return std::vector<unsigned char>(d, d + cairo_image_surface_get_stride(c.surface()) * 120);
  };
  std::thread([&] {
    for (const auto& [f, text] : texts) {
      const std::uint64_t masks = draw_stats().text_masks_made;
      for (PointF at : spots) {
        std::vector<unsigned char> fresh;
        // A thread of its own starts with no mask kept.
        std::thread([&] { fresh = draw(at, text_format(f->key().family, f->key().size, f->key().weight, f->mode(),
                                                       f->key().trailing), text); }).join();
        EXPECT_EQ(draw(at, f, text), fresh) << text << " at " << at.x << ", " << at.y;
      }
      EXPECT_LT(draw_stats().text_masks_made - masks, spots.size() / 2) << text;
    }
  }).join();
}

TEST(DrawText, ASimpleTextShapedWithoutALayoutGetsWhatTheLayoutGives) {
  // Texts of printable ASCII on one line skip Pango's layout: their glyphs, origins, extents
  // and ink must be what the layout gives, in every mode, alignment, font and size the
  // painters use.
  std::thread([] {
    std::vector<std::string> texts = {"1:23.456", "+0.127", "-12.5", "P12", "L7", "17", "AVATAR",
                                      "Lap 3/12", "1:02:03", "Wo Ta Ty Av", "--", "N/A", "(5) [x]", "  7 ",
                                      "ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz 0123456789",
                                      "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"};
    std::uint32_t seed = 7;
    for (int i = 0; i < 200; ++i) {
      std::string t;
      const int n = 1 + static_cast<int>((seed = seed * 1103515245u + 12345u) >> 16) % 12;
      for (int k = 0; k < n; ++k) t += static_cast<char>(0x20 + ((seed = seed * 1103515245u + 12345u) >> 16) % 95);
      texts.push_back(t);
    }
    int simple = 0, compared = 0;
    for (const char* family : {"Barlow", "Inter"}) {
      for (const float size : {11.0f, 13.5f, 26.0f, 41.25f}) {
        for (const int weight : {400, 700}) {
          for (const M mode : {M::Aligned, M::Centered, M::SingleLineEllipsis, M::SingleLine}) {
            for (const bool trailing : {false, true}) {
              const TextFormatRef f = text_format(family, size, weight, mode, trailing);
              for (const std::string& text : texts) {
                for (const float box : {1000.0f, 237.3f, 60.0f}) {
                  const text_engine::ShapeSummary a = text_engine::summarize_shape(f, text, box, false);
                  if (!a.simple) continue;
                  const text_engine::ShapeSummary b = text_engine::summarize_shape(f, text, box, true);
                  ++simple;
                  ++compared;
                  const std::string where = std::string(family) + " " + std::to_string(size) + " mode " +
                                            std::to_string(static_cast<int>(mode)) + " trailing " +
                                            std::to_string(trailing) + " box " + std::to_string(box) + " '" +
                                            text + "'";
                  EXPECT_EQ(a.glyphs, b.glyphs) << where;
                  EXPECT_EQ(a.logical_x, b.logical_x) << where;
                  EXPECT_EQ(a.logical_w, b.logical_w) << where;
                  EXPECT_EQ(a.logical_h, b.logical_h) << where;
                  EXPECT_EQ(a.ink, b.ink) << where;
                  if (HasFailure()) return;
                }
              }
            }
          }
        }
      }
    }
    EXPECT_GT(simple, 10000) << "most such texts skip the layout";
    // Texts that wrap, are cut, or hold other characters go through the layout.
    const TextFormatRef wrapping = text_format_with("Barlow", 15, 400, false);
    EXPECT_FALSE(text_engine::summarize_shape(wrapping, "words that do not fit", 40, false).simple);
    EXPECT_FALSE(text_engine::summarize_shape(wrapping, "Åsa", 400, false).simple);
    EXPECT_FALSE(text_engine::summarize_shape(wrapping, "tab\there", 400, false).simple);
    EXPECT_TRUE(text_engine::summarize_shape(wrapping, "fits", 400, false).simple);
    (void)compared;
  }).join();
}

TEST(DrawText, MaskedTextMatchesGlyphsDrawnUnderATransform) {
  std::thread([] {
    // Without a transform a text is drawn from its cached mask; under one, glyph by glyph.
    // Both put the same ink on the same pixels, at whole and fractional positions alike.
    const std::vector<std::pair<TextFormatRef, std::string>> texts = {
        {text_format_with("Barlow", 15, 400, false), "Wraps by word: Supercalifragilistic AVATAR"},
        {text_format("Inter", 13, 600, M::SingleLineEllipsis, true), "1:23.456 · Åsa Öberg · ellipsis trims"},
        {text_format_centered("Barlow", 22.5f, 700), "P12  +0.7"},
    };
    for (const float dx : {0.0f, 0.25f, 0.5f, 0.71f}) {
      CairoCanvas masked(400, 200), glyphs(400, 200);
      glyphs.set_transform(Matrix::scale_translate(1, 100, 50));
      float y = 10;
      for (const auto& [f, text] : texts) {
        const RectF r{10 + dx, y + dx, 210 + dx, y + 40};
        draw_text(masked, text, f, r, kWhite);
        draw_text(glyphs, text, f, {r.left - 100, r.top - 50, r.right - 100, r.bottom - 50}, kWhite);
        y += 60;
      }
      // Where two glyphs' edges overlap (kerned pairs), one composite of the union and two of
      // the parts round a little differently; nowhere else may a pixel differ.
      int differ = 0, inked = 0, worst = 0;
      for (int py = 0; py < 200; ++py) {
        for (int px = 0; px < 400; ++px) {
          const int a = masked.pixel(px, py).a, b = glyphs.pixel(px, py).a;
          inked += a > 0;
          differ += std::abs(a - b) > 1;
          worst = std::max(worst, std::abs(a - b));
        }
      }
      EXPECT_GT(inked, 500) << dx;
      EXPECT_LE(differ, 4) << dx;
      EXPECT_LE(worst, 8) << dx;
    }
    // A text too large to keep as a mask is still drawn, glyph by glyph.
    const Ink big = text_ink("WW", text_format_with("Barlow", 150, 700, false), {0, 0, 400, 200});
    EXPECT_GT(big.right - big.left, 150);
  }).join();
}

}  // namespace

// A frame's clear, card and border are drawn late and, on later frames of the same look,
// copied from the first one. Every frame must still show exactly what drawing each call at once
// shows; the reference draws the same calls under a clip of the whole image, which draws at once.
TEST(Canvas, ACardKeptFromAnEarlierFrameShowsExactlyWhatDrawingItShows) {
  std::thread([] {
    constexpr int kW = 90, kH = 60;
    struct Frame {
      Color card;
      RectF border;           // the border's rectangle (the card's own, or another)
      bool transform_after;   // a transform set between the card and the next drawing
      bool clear_only;        // the frame ends right after its clear
      bool across = false;    // drawing over the card's edges and corners too
    };
    const Color blue_card{0.1f, 0.2f, 0.6f, 0.7f};
    const Color red_card{0.8f, 0.1f, 0.1f, 0.5f};
    const RectF whole{0, 0, kW, kH};
    auto draw = [&](CairoCanvas& c, const Frame& f) {
      c.clear({0, 0, 0, 0});
      if (f.clear_only) return;
      c.fill_rounded_rect(whole, 8, 8, f.card);
      c.stroke_rounded_rect(f.border, 8, 8, kWhite, 1.0f);
      if (f.transform_after) c.set_transform(Matrix::scale_translate(2.0f, 3, 3));
      c.fill_ellipse({20, 20}, 6, 4, kGreen);
      c.set_transform(Matrix::identity());
      if (f.across) {
        c.draw_line({-5, -5}, {kW + 5, kH + 5}, kRed, 7.0f);
        c.fill_rect({kW - 3, 10, kW + 3, kH}, kGreen);
        c.fill_rect({0, kH - 1, kW, kH}, Color{0.1f, 0.2f, 0.6f, 0.7f});
      }
    };
    auto bytes = [](const CairoCanvas& c) {
      cairo_surface_t* s = c.surface();
      cairo_surface_flush(s);
      const auto* data = reinterpret_cast<const char*>(cairo_image_surface_get_data(s));
      return std::string(data, static_cast<std::size_t>(cairo_image_surface_get_stride(s)) * kH);
    };
    const std::vector<Frame> frames = {
        {blue_card, whole, false, false}, {blue_card, whole, false, false},  // drawn, then kept
        {blue_card, whole, true, false},  {red_card, whole, false, false},   // another look
        {blue_card, whole, false, false}, {blue_card, {4, 4, 50, 40}, false, false},
        {blue_card, whole, false, true},  {blue_card, whole, false, false},
        {blue_card, whole, false, false, true}, {blue_card, whole, false, false},  // kept over a picture
        {blue_card, whole, false, false, true}, {blue_card, whole, false, false, true},
        {blue_card, {4, 4, 50, 40}, false, false}, {blue_card, {4, 4, 50, 40}, false, false, true},
        {blue_card, {4, 4, 50, 40}, false, false},
    };
    CairoCanvas canvas(kW, kH);
    canvas.fill_rect(whole, kRed);  // the previous frame's picture, painted over by each clear
    for (std::size_t i = 0; i < frames.size(); ++i) {
      CairoCanvas reference(kW, kH);
      reference.push_clip(whole, false);
      draw(reference, frames[i]);
      reference.pop_clip();
      draw(canvas, frames[i]);
      EXPECT_EQ(bytes(canvas), bytes(reference)) << "frame " << i;
    }
    // A canvas on another image of the same size starts from its own clear as well.
    CairoCanvas other(kW, kH);
    other.fill_rect(whole, kRed);
    draw(other, frames[0]);
    CairoCanvas reference(kW, kH);
    reference.push_clip(whole, false);
    draw(reference, frames[0]);
    reference.pop_clip();
    EXPECT_EQ(other.pixel(0, 0), Rgba8{});
    EXPECT_EQ(bytes(other), bytes(reference));
  }).join();
}

namespace {

// An image kept from frame to frame, as a window's renderer keeps it: each frame clears it to
// transparent black knowing where the frame before drew, then draws.
class KeptImage {
 public:
  KeptImage(int w, int h) : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)) {}
  ~KeptImage() { cairo_surface_destroy(surface_); }
  // One frame; returns where it says it drew.
  std::optional<PixelBox> frame(const std::function<void(CairoCanvas&)>& draw) {
    CairoCanvas c(surface_);
    c.set_content_bounds(content_);
    c.clear({0, 0, 0, 0});
    draw(c);
    content_ = c.content_bounds();
    return content_;
  }
  // The pixels that are not transparent.
  Ink ink() {
    CairoCanvas c(surface_);
    return ::ink(c, 0);
  }

 private:
  cairo_surface_t* surface_;
  std::optional<PixelBox> content_;
};

TEST(Canvas, AClearToTransparentTouchesOnlyWhatTheFrameBeforeDrew) {
  const auto font = text_format("Barlow", 18, 400, M::SingleLine, false);
  const auto block = text_block(text_format_with("Barlow", 16, 400, false), "a block of text", 300, {});
  std::vector<std::uint8_t> rgba(16 * 16 * 4, 200);
  const auto bitmap = bitmap_from_rgba(16, 16, rgba.data());
  Path zigzag;
  zigzag.move_to({30, 40}).line_to({60, 90}).line_to({90, 35});
  const Matrix rotated{0.7f, 0.7f, -0.7f, 0.7f, 120, 20};
  auto layer = std::make_shared<Layer>(RectF{0, 0, 40, 30});
  layer->canvas().fill_ellipse({20, 15}, 18, 12, kBlue);
  struct Case {
    const char* what;
    std::function<void(CairoCanvas&)> draw;
  };
  const std::vector<Case> cases = {
      {"filled rectangle", [](CairoCanvas& c) { c.fill_rect({40.5f, 30, 60, 52.25f}, kRed); }},
      {"thick stroked rectangle", [](CairoCanvas& c) { c.stroke_rect({40, 30, 80, 60}, kRed, 9); }},
      {"rounded card and border", [](CairoCanvas& c) {
         c.fill_rounded_rect({10, 10, 90, 70}, 6, 6, kBlue);
         c.stroke_rounded_rect({10, 10, 90, 70}, 6, 6, kWhite, 3);
       }},
      {"ellipses", [](CairoCanvas& c) {
         c.fill_ellipse({150, 60}, 20, 12, kGreen);
         c.stroke_ellipse({150, 60}, 30, 30, kRed, 5);
       }},
      {"square-capped line", [](CairoCanvas& c) { c.draw_line({20, 100}, {180, 110}, kRed, 12, LineCap::Square); }},
      {"round-stroked path", [&](CairoCanvas& c) { c.stroke_path(zigzag, kGreen, 14); }},
      {"filled path", [&](CairoCanvas& c) { c.fill_path(zigzag, kGreen); }},
      {"text", [&](CairoCanvas& c) { draw_text(c, "Lap 12 1:23.456", font, {20, 20, 180, 50}, kWhite); }},
      {"text block", [&](CairoCanvas& c) { c.draw_text_block(block, {15, 70}, kWhite); }},
      {"bitmap", [&](CairoCanvas& c) { c.draw_bitmap(bitmap, {100, 80, 140, 110}, 1.0f, {0, 0, 16, 16}); }},
      {"under a rotation", [&](CairoCanvas& c) {
         c.set_transform(rotated);
         c.fill_rect({0, 0, 50, 20}, kRed);
         draw_text(c, "turned", font, {0, 20, 100, 45}, kWhite);
       }},
      {"clipped", [](CairoCanvas& c) {
         c.push_clip({0, 0, 50, 50}, false);
         c.fill_ellipse({50, 50}, 40, 40, kBlue);
         c.pop_clip();
       }},
      {"layer copied from its kept pixels", [&](CairoCanvas& c) {
         c.set_transform(Matrix::scale_translate(1, 130, 70));
         c.draw_layer(layer);
       }},
      {"nothing", [](CairoCanvas&) {}},
  };
  KeptImage image(200, 120);
  for (const Case& c : cases) {
    const std::optional<PixelBox> box = image.frame(c.draw);
    const Ink k = image.ink();
    if (k.any) {
      ASSERT_TRUE(box) << c.what;
      EXPECT_LE(box->x0, k.left) << c.what;
      EXPECT_LE(box->y0, k.top) << c.what;
      EXPECT_GE(box->x1, k.right) << c.what;
      EXPECT_GE(box->y1, k.bottom) << c.what;
    }
    // The next frame's clear leaves nothing of it behind.
    EXPECT_FALSE(image.frame([](CairoCanvas&) {})) << c.what;
    EXPECT_FALSE(image.ink().any) << c.what << ": the clear left pixels behind";
  }
  // A small drawing stays small: the next clear does not cover the whole image.
  const std::optional<PixelBox> small = image.frame([](CairoCanvas& c) { c.fill_rect({10, 10, 20, 20}, kRed); });
  ASSERT_TRUE(small);
  EXPECT_LE((small->x1 - small->x0) * (small->y1 - small->y0), 16 * 16);
}

// A canvas not told where its image holds content clears all of it.
TEST(Canvas, WithoutKnownContentTheClearCoversTheWholeImage) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 30, 30);
  {
    CairoCanvas c(s);
    c.fill_rect({0, 0, 30, 30}, kRed);
  }
  {
    CairoCanvas c(s);
    c.clear({0, 0, 0, 0});
    EXPECT_FALSE(ink(c, 0).any);
  }
  cairo_surface_destroy(s);
}

}  // namespace

namespace {

// Rounded cells with outlines at fractions of a pixel, and a translucent ellipse.
std::shared_ptr<Layer> cells_layer() {
  auto layer = std::make_shared<Layer>(RectF{4.3f, 5.6f, 40.2f, 30.9f});
  Canvas& c = layer->canvas();
  for (int i = 0; i < 4; ++i) {
    const float x = 5.3f + 8.7f * static_cast<float>(i);
    const RectF r{x, 6.6f, x + 6.1f, 14.2f};
    c.fill_rounded_rect(r, 1.3f, 1.3f, Color{1, 0.8f, 0, 1});
    c.stroke_rounded_rect(r, 1.3f, 1.3f, Color{0.6f, 0.6f, 0.65f, 0.22f}, 1);
  }
  c.fill_ellipse({20, 24}, 10, 5, Color{0, 0.4f, 0.8f, 0.7f});
  return layer;
}

// The largest difference of one premultiplied channel byte between two images of one size.
int largest_channel_difference(const CairoCanvas& a, const CairoCanvas& b) {
  cairo_surface_flush(a.surface());
  cairo_surface_flush(b.surface());
  const unsigned char* p = cairo_image_surface_get_data(a.surface());
  const unsigned char* q = cairo_image_surface_get_data(b.surface());
  const std::size_t n =
      static_cast<std::size_t>(cairo_image_surface_get_stride(a.surface())) * a.height();
  int most = 0;
  for (std::size_t i = 0; i < n; ++i) most = std::max(most, std::abs(p[i] - q[i]));
  return most;
}

}  // namespace

// A layer drawn from the pixels kept of it shows what drawing its calls shows: exactly on a
// clear image, within a step of rounding (premultiplied) over a card; under a transform that scales, the calls
// are drawn one by one.
TEST(Layer, KeptPixelsShowWhatTheCallsShow) {
  constexpr int kW = 64, kH = 48;
  const Color card{0.05f, 0.06f, 0.07f, 0.9f};
  const struct {
    Matrix m;
    bool kept;
  } cases[] = {
      {Matrix::identity(), true},
      {Matrix::scale_translate(1, 0.25f, 0.5f), true},
      {Matrix::scale_translate(1, -3, 7), true},
      {Matrix::scale_translate(1.5f, 0.3f, 0), false},
  };
  for (const auto& c : cases) {
    for (const bool over_card : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.m.m11 << " " << c.m.dx << "," << c.m.dy
                                        << (over_card ? " over a card" : ""));
      const auto layer = cells_layer();
      CairoCanvas direct(kW, kH), first(kW, kH), again(kW, kH);
      for (CairoCanvas* t : {&direct, &first, &again}) {
        if (over_card) t->fill_rect({0, 0, kW, kH}, card);
        t->set_transform(c.m);
      }
      layer->calls().replay(direct);
      first.draw_layer(layer);
      EXPECT_EQ(layer->raster().has_value(), c.kept);
      const BitmapRef pixels = layer->raster() ? layer->raster()->pixels : nullptr;
      again.draw_layer(layer);
      if (c.kept) { EXPECT_EQ(layer->raster()->pixels, pixels); }  // copied, not made again
      EXPECT_EQ(again.transform(), c.m);
      EXPECT_LE(largest_channel_difference(direct, again), over_card ? 1 : 0);
      EXPECT_EQ(largest_channel_difference(first, again), 0);
      EXPECT_TRUE(ink(again).any);
    }
  }
  // Pixels kept under one transform are not used under another, nor after more calls.
  const auto layer = cells_layer();
  CairoCanvas c(kW, kH);
  c.draw_layer(layer);
  c.set_transform(Matrix::scale_translate(1, 0.5f, 0));
  c.draw_layer(layer);
  EXPECT_EQ(layer->raster()->transform, Matrix::scale_translate(1, 0.5f, 0));
  std::const_pointer_cast<Layer>(layer)->canvas().fill_rect({5, 25, 8, 28}, kRed);
  EXPECT_FALSE(layer->raster().has_value());
}

TEST(Layer, RecordedAsOneCallAndDrawnUnderTheTransformInForce) {
  auto layer = std::make_shared<Layer>(RectF{0, 0, 20, 20});
  layer->canvas().fill_rect({0, 0, 4, 4}, kRed);
  layer->canvas().set_transform(Matrix::scale_translate(1, 10, 0));
  layer->canvas().fill_rect({0, 0, 4, 4}, kGreen);
  RecordingCanvas rec;
  rec.fill_rect({50, 50, 51, 51}, kBlue);
  rec.draw_layer(layer);
  ASSERT_EQ(rec.ops().size(), 2u);
  EXPECT_EQ(rec.all<op::Layer>().size(), 1u);
  // What a reader of the recording sees: the layer's calls where it is drawn.
  const auto fills = rec.all<op::FillRect>();
  ASSERT_EQ(fills.size(), 3u);
  EXPECT_EQ(fills[0].color, kBlue);
  EXPECT_EQ(fills[1].color, kRed);
  EXPECT_EQ(fills[2].color, kGreen);
  // The layer's own transform applies first, then the one in force (copied pixels under a
  // translation, the calls one by one under a scale); the target's transform stays.
  for (const Matrix& m : {Matrix::scale_translate(1, 0, 20), Matrix::scale_translate(2, 0, 20)}) {
    SCOPED_TRACE(m.m11);
    CairoCanvas c(64, 64);
    c.set_transform(m);
    rec.replay(c);
    EXPECT_EQ(c.transform(), m);
    auto at = [&](PointF p) {
      const PointF d = m.apply(p);
      return c.pixel(static_cast<int>(d.x), static_cast<int>(d.y));
    };
    EXPECT_EQ(at({2, 2}), (Rgba8{255, 0, 0, 255}));
    EXPECT_EQ(at({12, 2}), (Rgba8{0, 255, 0, 255}));
    EXPECT_EQ(at({7, 2}), Rgba8{});
  }
}

// Frames are compared call by call to leave an unchanged one unpresented: a layer drawn again
// is the same call only while nothing was drawn into it since.
TEST(Layer, ARecordingOfItChangesWhenCallsAreAddedToIt) {
  auto layer = std::make_shared<Layer>(RectF{0, 0, 20, 20});
  layer->canvas().fill_rect({0, 0, 4, 4}, kRed);
  RecordingCanvas before, again, after;
  before.draw_layer(layer);
  again.draw_layer(layer);
  EXPECT_EQ(before.ops(), again.ops());
  layer->canvas().fill_rect({4, 4, 8, 8}, kGreen);
  after.draw_layer(layer);
  EXPECT_NE(before.ops(), after.ops());
}

namespace {

// The alpha-weighted centre of an image's pixels, and the alpha in all.
struct Mass {
  double x = 0, y = 0, alpha = 0;
};
Mass mass(const CairoCanvas& c) {
  Mass m;
  for (int y = 0; y < c.height(); ++y) {
    for (int x = 0; x < c.width(); ++x) {
      const double a = c.pixel(x, y).a;
      m.x += (x + 0.5) * a;
      m.y += (y + 0.5) * a;
      m.alpha += a;
    }
  }
  if (m.alpha > 0) {
    m.x /= m.alpha;
    m.y /= m.alpha;
  }
  return m;
}

}  // namespace

// Small circles and rounded rectangles are drawn from coverage kept per thread, for their size
// in pixels and the quarter of a pixel their anchor falls on, from the second time a size is
// drawn. Each shows what filling its outline shows, within the eighth of a pixel it may move;
// drawn again from the kept coverage it gives the same bytes, and a second anchor a quarter of
// a pixel on gets coverage of its own.
TEST(Shapes, SmallShapesFromKeptCoverageShowWhatTheirOutlinesShow) {
  struct Case {
    const char* what;
    bool circle;
    RectF shape;  // a circle's centre (left, top) and radius (right); a rectangle
    float radius;  // a rectangle's corners
    Matrix m;
  };
  const Case cases[] = {
      {"circle on whole pixels", true, {40, 40, 6, 0}, 0, {}},
      {"circle on fractions of a pixel", true, {40.37f, 39.81f, 9.3f, 0}, 0, {}},
      {"circle a quarter on", true, {40.62f, 39.81f, 9.3f, 0}, 0, {}},
      {"circle of a pixel and a half", true, {20.6f, 22.2f, 1.5f, 0}, 0, {}},
      {"circle scaled and moved", true, {22.1f, 21.7f, 8, 0}, 0, Matrix::scale_translate(2.5f, 0.3f, 0.6f)},
      {"the largest circle kept", true, {80, 80, 60, 0}, 0, {}},
      {"circle larger than kept", true, {80.3f, 79.6f, 70, 0}, 0, {}},
      {"circle turned", true, {60, 60, 10, 0}, 0, Matrix{0.8f, 0.6f, -0.6f, 0.8f, 5, -3}},
      {"row stripe", false, {6.3f, 10.6f, 150.2f, 32.1f}, 5, {}},
      {"badge", false, {20.37f, 40.81f, 52.9f, 55.2f}, 3, {}},
      {"badge a quarter on", false, {20.62f, 41.06f, 53.15f, 55.45f}, 3, {}},
      {"badge scaled", false, {8.1f, 16.3f, 21.2f, 22.1f}, 3, Matrix::scale_translate(2.5f, 0.3f, 0.6f)},
      {"rectangle drawn backwards", false, {120.4f, 90.2f, 30.7f, 40.9f}, 8, {}},
      {"radius larger than half the height", false, {10.5f, 100.5f, 120.5f, 112.5f}, 20, {}},
  };
  constexpr int kSide = 160;
  const Color colour{0.2f, 0.6f, 1.0f, 0.8f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto draw = [&](CairoCanvas& canvas) {
      canvas.set_transform(c.m);
      if (c.circle) {
        canvas.fill_ellipse({c.shape.left, c.shape.top}, c.shape.right, c.shape.right, colour);
      } else {
        canvas.fill_rounded_rect(c.shape, c.radius, c.radius, colour);
      }
    };
    CairoCanvas drawn(kSide, kSide);
    draw(drawn);

    CairoCanvas outline(kSide, kSide);
    cairo_t* cr = cairo_create(outline.surface());
    cairo_matrix_t cm;
    cairo_matrix_init(&cm, c.m.m11, c.m.m12, c.m.m21, c.m.m22, c.m.dx, c.m.dy);
    cairo_set_matrix(cr, &cm);
    if (c.circle) {
      cairo_arc(cr, c.shape.left, c.shape.top, c.shape.right, 0, 2 * M_PI);
    } else {
      const double l = std::min(c.shape.left, c.shape.right), r = std::max(c.shape.left, c.shape.right);
      const double t = std::min(c.shape.top, c.shape.bottom), b = std::max(c.shape.top, c.shape.bottom);
      // Each radius is held to half its side on its own, so corners can be elliptical.
      const double kx = std::min(static_cast<double>(c.radius), (r - l) / 2);
      const double ky = std::min(static_cast<double>(c.radius), (b - t) / 2);
      const auto corner = [&](double cx, double cy, double from) {
        cairo_save(cr);
        cairo_translate(cr, cx, cy);
        cairo_scale(cr, kx, ky);
        cairo_arc(cr, 0, 0, 1, from, from + M_PI / 2);
        cairo_restore(cr);
      };
      cairo_new_sub_path(cr);
      corner(r - kx, t + ky, -M_PI / 2);
      corner(r - kx, b - ky, 0);
      corner(l + kx, b - ky, M_PI / 2);
      corner(l + kx, t + ky, M_PI);
      cairo_close_path(cr);
    }
    cairo_set_source_rgba(cr, colour.r, colour.g, colour.b, colour.a);
    cairo_fill(cr);
    cairo_destroy(cr);

    EXPECT_LE(largest_channel_difference(drawn, outline), 40);
    const Mass a = mass(drawn), b = mass(outline);
    EXPECT_NEAR(a.alpha / b.alpha, 1.0, 0.02);
    EXPECT_NEAR(a.x, b.x, 0.13);
    EXPECT_NEAR(a.y, b.y, 0.13);

    CairoCanvas again(kSide, kSide);
    draw(again);
    EXPECT_EQ(largest_channel_difference(drawn, again), 0);
  }
}

// A shape whose size changes every frame (a bar filling up) keeps nothing; one drawn again at
// its size is kept once for each quarter of a pixel it lands on.
TEST(Shapes, OnlySizesDrawnAgainAreKept) {
  std::thread([] {
    CairoCanvas c(200, 40);
    for (int frame = 0; frame < 50; ++frame) {
      c.fill_rounded_rect({10, 10, 20.0f + 3.1f * static_cast<float>(frame), 24}, 4, 4, kGreen);
    }
    EXPECT_EQ(kept_shapes_of_this_thread(), 0u);
    for (int frame = 0; frame < 50; ++frame) {
      const float x = 10.25f + 0.25f * static_cast<float>(frame % 2);
      c.fill_rounded_rect({x, 10, x + 40, 24}, 4, 4, kGreen);
    }
    EXPECT_EQ(kept_shapes_of_this_thread(), 2u);
  }).join();
}
