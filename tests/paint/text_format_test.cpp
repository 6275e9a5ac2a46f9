#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include "qv_overlays/src/draw/canvas_cairo.h"
#include "qv_overlays/src/draw/draw2d.h"
#include "qv_overlays/src/draw/text_engine.h"

namespace {
using namespace qv::draw2d;

// Each test runs on a thread of its own so it starts with empty per-thread caches.
template <class F>
void on_fresh_thread(F f) {
  std::thread t(f);
  t.join();
}

TEST(TextFormat, KeyRules) {
  on_fresh_thread([] {
    using M = TextLayoutMode;
    // Mode 1 ignores `trailing`; every other mode keys on it.
    EXPECT_EQ(text_format("Inter", 13, 400, M::Centered, false),
              text_format("Inter", 13, 400, M::Centered, true));
    for (M m : {M::Aligned, M::SingleLineEllipsis, M::SingleLine}) {
      EXPECT_NE(text_format("Inter", 13, 400, m, false), text_format("Inter", 13, 400, m, true));
    }
    // Size by exact bits; family by content (case counts); weight and mode count.
    EXPECT_NE(text_format("Inter", 13.0f, 400, M::Aligned, false),
              text_format("Inter", 13.000001f, 400, M::Aligned, false));
    EXPECT_NE(text_format("Inter", 13, 400, M::Aligned, false),
              text_format("inter", 13, 400, M::Aligned, false));
    EXPECT_NE(text_format("Inter", 13, 400, M::Aligned, false),
              text_format("Inter", 13, 700, M::Aligned, false));
    EXPECT_NE(text_format("Inter", 13, 400, M::Aligned, false),
              text_format("Inter", 13, 400, M::SingleLine, false));
    const std::string family = "Barlow";
    EXPECT_EQ(text_format(family.substr(0), 18, 700, M::Aligned, false),
              text_format_with("Barlow", 18, 700, false));
    EXPECT_EQ(text_format("Barlow", 18, 700, M::Centered, true),
              text_format_centered("Barlow", 18, 700));
    // A NaN size is one key (same bits), not a new format on every request.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(text_format("Inter", nan, 400, M::Aligned, false),
              text_format("Inter", nan, 400, M::Aligned, false));
  });
}

TEST(TextFormat, CacheIsEmptiedWholeAtTheSixtyFifthFormat) {
  on_fresh_thread([] {
    TextFormatRef first = text_format_with("Inter", 1, 400, false);
    for (int i = 2; i <= 64; ++i) text_format_with("Inter", static_cast<float>(i), 400, false);
    EXPECT_EQ(text_format_cache_size(), 64u);
    // Hits do not grow or empty the cache.
    EXPECT_EQ(text_format_with("Inter", 1, 400, false), first);
    EXPECT_EQ(text_format_cache_size(), 64u);
    text_format_with("Inter", 65, 400, false);
    EXPECT_EQ(text_format_cache_size(), 1u);
    // The caller's reference outlives the cache; a new request makes a new format.
    EXPECT_EQ(first->key().size, 1.0f);
    EXPECT_NE(text_format_with("Inter", 1, 400, false), first);
  });
}

TEST(TextFormat, CachesArePerThread) {
  TextFormatRef a, b;
  on_fresh_thread([&] { a = text_format_with("Inter", 12, 400, false); });
  on_fresh_thread([&] { b = text_format_with("Inter", 12, 400, false); });
  EXPECT_NE(a, b);
  EXPECT_TRUE(a->key() == b->key());
}

TEST(TextFormat, UnusableSizesFallBackAndStillDraw) {
  on_fresh_thread([] {
    CairoCanvas canvas(100, 40);
    for (float size : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity(), 0.0f, -3.0f}) {
      TextFormatRef f = text_format_with("Barlow", size, 700, false);
      EXPECT_EQ(f->pixel_size(), kMinFontSize) << size;
      draw_text(canvas, "88", f, {0, 0, 100, 40}, {1, 1, 1, 1});
    }
    EXPECT_EQ(text_format_with("Barlow", 13.5f, 700, false)->pixel_size(), 13.5f);
  });
}

TEST(TextFormat, BarlowAndInterResolveToTheirOwnFamilies) {
  const std::string& dir = text_engine::ensure_fonts();
  if (dir.empty() || !std::filesystem::exists(std::filesystem::path(dir) / "Barlow_700Bold.ttf")) {
    GTEST_SKIP() << "the Barlow files are not installed (scripts/install-deps)";
  }
  on_fresh_thread([] {
    for (const char* family : {"Barlow", "Inter"}) {
      for (int weight : {400, 600, 700}) {
        TextFormatRef f = text_format_with(family, 14, weight, false);
        PangoFont* font = pango_font_map_load_font(
            pango_cairo_font_map_get_default(), text_engine::context(),
            static_cast<const PangoFontDescription*>(f->font_description()));
        ASSERT_NE(font, nullptr);
        PangoFontDescription* got = pango_font_describe(font);
        EXPECT_STREQ(pango_font_description_get_family(got), family) << weight;
        EXPECT_EQ(pango_font_description_get_weight(got), weight) << family;
        pango_font_description_free(got);
        g_object_unref(font);
      }
    }
  });
}

// The wrapping modes break lines between words only: a single word wider than its box (a lap
// time one pixel too wide for its column, a four-digit car number) stays whole on one line,
// while a text of several words still wraps.
TEST(TextFormat, WrappingModesNeverBreakInsideAWord) {
  on_fresh_thread([] {
    for (TextLayoutMode mode : {TextLayoutMode::Aligned, TextLayoutMode::Centered}) {
      SCOPED_TRACE(static_cast<int>(mode));
      const TextFormatRef f = text_format("Inter", 13, 700, mode, true);
      // (A text that fits its box is shaped without a layout: its width from one.)
      const float wide = std::round(text_engine::summarize_shape(f, "1:30.291", 1000, true).logical_w);
      ASSERT_GT(wide, 10.0f);
      for (const float box : {wide - 1.0f, wide / 2.0f, 4.0f}) {
        PangoLayout* l = text_engine::place(f, "1:30.291", {0, 0, box, 30}).layout;
        EXPECT_EQ(pango_layout_get_line_count(l), 1) << "box " << box;
      }
      PangoLayout* words =
          text_engine::place(f, "Set a Twitch channel in settings", {0, 0, 60, 200}).layout;
      EXPECT_GT(pango_layout_get_line_count(words), 2);
    }
  });
}

// A text is measured on one line in its format's font whatever the format's mode, by the same
// cached layout draw_text draws in the single-line format: measuring it again, or drawing it,
// shapes nothing new.
TEST(TextExtent, OneLineInTheFontWhateverTheModeFromTheLayoutCache) {
  on_fresh_thread([] {
    const TextFormatRef line = text_format("Inter", 13, 700, TextLayoutMode::SingleLine, true);
    const TextExtent e = text_extent(line, "17.81 L (30%)");
    EXPECT_GT(e.width, 40.0f);
    EXPECT_GT(e.height, 13.0f);
    EXPECT_EQ(text_extent(line, "").width, 0.0f);
    EXPECT_GT(text_width(line, "117.81 L (30%)"), e.width);
    EXPECT_LT(text_width(text_format("Inter", 11, 700, TextLayoutMode::SingleLine, true), "17.81 L (30%)"),
              e.width);
    for (TextLayoutMode mode : {TextLayoutMode::Aligned, TextLayoutMode::Centered,
                                TextLayoutMode::SingleLineEllipsis}) {
      SCOPED_TRACE(static_cast<int>(mode));
      const TextExtent m = text_extent(text_format("Inter", 13, 700, mode, false), "17.81 L (30%)");
      EXPECT_EQ(m.width, e.width);
      EXPECT_EQ(m.height, e.height);
    }
    const std::uint64_t shaped = draw_stats().layouts_shaped;
    text_extent(line, "17.81 L (30%)");
    CairoCanvas canvas(200, 40);
    draw_text(canvas, "17.81 L (30%)", line, {0, 0, 200, 40}, Color{1, 1, 1, 1});
    EXPECT_EQ(draw_stats().layouts_shaped, shaped);
  });
}

// text_ink gives the box of the pixels draw_text inks, in every mode and alignment, for a
// centred text taller than its box too (a large font in a small window).
TEST(TextInk, TheBoxOfThePixelsDrawTextInks) {
  on_fresh_thread([] {
    struct Case {
      TextLayoutMode mode;
      bool trailing;
      const char* family;
      float size;
      const char* text;
      RectF rect;
    };
    const Case cases[] = {
        {TextLayoutMode::Centered, false, "Barlow", 60, "\u2039 T6", {16, 61, 344, 70}},
        {TextLayoutMode::Centered, false, "Barlow", 14, "972m", {16, 70, 344, 74}},
        {TextLayoutMode::Aligned, true, "Inter", 14, "1.3s", {16, 84, 284, 104}},
        {TextLayoutMode::Aligned, false, "Inter", 12, "Waiting for sectors", {8, 10, 120, 30}},
        {TextLayoutMode::SingleLine, true, "Inter", 13, "104°C", {8, 20, 240, 35}},
        {TextLayoutMode::SingleLineEllipsis, false, "Inter", 12.5f, "Track temperature", {40, 30, 90, 60}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      const TextFormatRef format = text_format(c.family, c.size, 700, c.mode, c.trailing);
      CairoCanvas canvas(400, 160);
      draw_text(canvas, c.text, format, c.rect, Color{1, 1, 1, 1});
      int x0 = 400, y0 = 160, x1 = -1, y1 = -1;
      for (int y = 0; y < 160; ++y) {
        for (int x = 0; x < 400; ++x) {
          if (canvas.pixel(x, y).a == 0) continue;
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
        }
      }
      ASSERT_GE(x1, 0);
      const RectF ink = text_ink(format, c.text, c.rect);
      // Antialiasing may shade a pixel beyond the ink box.
      EXPECT_NEAR(ink.left, x0, 1.5f);
      EXPECT_NEAR(ink.top, y0, 1.5f);
      EXPECT_NEAR(ink.right, x1, 1.5f);
      EXPECT_NEAR(ink.bottom, y1, 1.5f);
    }
    EXPECT_EQ(text_ink(text_format("Inter", 12, 400, TextLayoutMode::Aligned, false), "", {3, 4, 50, 60}),
              (RectF{3, 4, 3, 4}));
  });
}

}  // namespace
