// Brand logos, country flags and the built-in icons: names, viewports, the thread's caches and
// their failure memo, and what lands in pixels (fitting, centring, tint).

#include "qv_overlays/src/draw/icons.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qv_overlays/src/draw/icons_overlays.h"
#include "qv_overlays/src/draw/canvas_cairo.h"
#include "qv_overlays/src/draw/canvas_recording.h"
#include "tests/support/temp_env.h"

namespace qv::icons {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using draw2d::CairoCanvas;
using draw2d::Matrix;
using draw2d::RecordingCanvas;
using draw2d::rgb_hex;

fs::path TestAssets() {
  const char* source = std::getenv("QV_SOURCE_DIR");
  return fs::path(source ? source : ".") / "tests" / "overlays" / "data" / "icon_assets";
}

fs::path LogPath(const qvtest::TempEnv& env) {
  return env.root() / "Quorvalen" / "logs" / "crash.log";
}

std::vector<std::string> LogLines(const qvtest::TempEnv& env) {
  std::vector<std::string> lines;
  std::ifstream in(LogPath(env));
  for (std::string l; std::getline(in, l);) lines.push_back(l.substr(l.find(" [olay] ") + 8));
  return lines;
}

// The bounding box of the pixels whose alpha is above `threshold`, in pixel edges.
struct Ink {
  int left = 1 << 30, top = 1 << 30, right = 0, bottom = 0;
  bool any = false;
  float cx() const { return (left + right) / 2.0f; }
  float cy() const { return (top + bottom) / 2.0f; }
};
Ink InkOf(const CairoCanvas& c, int threshold = 20) {
  Ink k;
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

int MaxAlpha(const CairoCanvas& c) {
  int m = 0;
  for (int y = 0; y < c.height(); ++y) {
    for (int x = 0; x < c.width(); ++x) m = std::max<int>(m, c.pixel(x, y).a);
  }
  return m;
}

// Every test starts with empty caches on this thread (a new device generation) and reads the
// test asset folder.
class IconsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    draw2d::raise_device_generation();
    set_asset_root_override(TestAssets());
  }
  void TearDown() override { set_asset_root_override(std::nullopt); }
};

// ---- Names ----------------------------------------------------------------------------------

TEST(IconNames, BrandTable) {
  struct Case {
    std::string car;
    std::optional<std::string_view> brand;
  };
  const std::vector<Case> cases = {
      {"AUDI R8", "Audi"},                        // upper case and a blank
      {"xaudix", "Audi"},                         // anywhere in the text
      {"bmwm4gt3 audi", "Audi"},                  // an earlier row wins over an earlier position
      {"vwbeetlecup", "Volkswagen"},              // row 20
      {"volkswagenjetta", "Volkswagen"},          // row 19
      {"amvantage", "Aston_Martin"},              // row 2
      {"astonmartindbr9", "Aston_Martin"},        // row 3
      {"mercedesamgw13", "Mercedes-Benz"},
      {"lotus79", "Lotus_Cars"},
      {"mclaren720sgt3", "McLaren"},
      {"fordgt", "Ford"},
      {"acuransxgt3", "Acura"},
      {"bmwm4gt4", "Bmw"},
      {"porsche992cup", "Porsche"},
      {"toyotagr86", "Toyota"},
      {"kart", std::nullopt},
      {"", std::nullopt},
      {"AUD I", std::nullopt},                    // the text is searched as one piece
      {"\xC3\x84udi", std::nullopt},              // only A-Z are lowered
  };
  for (const Case& c : cases) EXPECT_EQ(brand_for_car(c.car), c.brand) << c.car;
}

TEST(IconNames, FlagCodeNormalisation) {
  struct Case {
    std::string code;
    std::optional<std::string> flag;
  };
  const std::vector<Case> cases = {
      {"DEU", "de"},
      {"deu", "de"},
      {" Deu ", "de"},
      {"\tGBR\n", "gb"},
      {"\xC2\xA0USA\xE3\x80\x80", "us"},  // no-break space and ideographic space trimmed
      {"ZWE", "zw"},
      {"DE", "de"},
      {"de", "de"},
      {"Zz", "zz"},                 // two letters are not looked up
      {"XKX", std::nullopt},        // user-assigned: not in the table
      {"D", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"DEUT", std::nullopt},
      {"D\xC3\x89", std::nullopt},  // three bytes with a non-ASCII one
      {"\xC3\xA9", std::nullopt},   // two bytes that are not two letters
      {"..", std::nullopt},         // would name a file outside the flag folder
      {"/x", std::nullopt},
      {"d1", std::nullopt},
      {"d\0"s, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(flag_code(c.code), c.flag) << c.code;
}

TEST(IconNames, ViewBox) {
  struct Case {
    std::string svg;
    ViewportSize size;
  };
  const std::vector<Case> cases = {
      {R"(<svg viewBox="0 0 640 480">)", {640, 480}},
      {R"(<svg width="10" height="10">)", kDefaultViewport},         // none
      {R"(<svg viewBox="0 0 24 24">)", {24, 24}},
      {R"(<svg viewBox="  -2 -2   48.5 1e1 ">)", {48.5f, 10}},
      {"<svg viewBox=\"0\t0\n48\xC2\xA0" "24\">", {48, 24}},         // Unicode white space
      {R"(<svg viewBox="0 0 +32 16">)", {32, 16}},
      {R"(<svg viewBox="0 0 x 24 24">)", {24, 24}},                  // a non-number is skipped
      {R"(<svg viewBox="0,0,24,24">)", kDefaultViewport},            // commas do not separate
      {R"(<svg viewBox="0 0 24 24 1">)", kDefaultViewport},          // five numbers
      {R"(<svg viewBox="0 0 24">)", kDefaultViewport},
      {R"(<svg viewBox="0 0 0 24">)", kDefaultViewport},
      {R"(<svg viewBox="0 0 24 -1">)", kDefaultViewport},
      {R"(<svg viewBox="0 0 nan 24">)", kDefaultViewport},
      {R"(<svg viewBox="0 0 24 24)", kDefaultViewport},              // no closing quote
      {R"(<svg viewBox='0 0 24 24'>)", kDefaultViewport},            // single quotes not read
      {R"(<svg viewBox = "0 0 24 24">)", kDefaultViewport},
      {R"(<svg viewBox="0 0 30 20"><svg viewBox="0 0 5 5">)", {30, 20}},  // the first one
  };
  for (const Case& c : cases) EXPECT_EQ(viewport_size(c.svg), c.size) << c.svg;
  EXPECT_THAT(parse_view_box("1 2.5 abc -3 1,2"), ::testing::ElementsAre(1.0f, 2.5f, -3.0f));
}

// ---- Asset loading and the failure memo -----------------------------------------------------

TEST_F(IconsTest, LoadsOncePerKeyAndGeneration) {
  qvtest::TempEnv env;
  CairoCanvas canvas(64, 64);
  const ThreadStats before = thread_stats();
  EXPECT_TRUE(draw_brand_logo(canvas, "amvantage", {0, 0, 24, 24}));
  EXPECT_TRUE(draw_brand_logo(canvas, "astonmartin", {0, 0, 24, 24}));  // the same key
  EXPECT_TRUE(draw_country_flag(canvas, "DEU", {0, 30, 32, 54}));
  EXPECT_TRUE(draw_country_flag(canvas, "de", {0, 30, 32, 54}));
  EXPECT_FALSE(draw_brand_logo(canvas, "kart", {0, 0, 24, 24}));        // nothing cached
  EXPECT_FALSE(draw_country_flag(canvas, "XKX", {0, 0, 24, 24}));
  EXPECT_EQ(thread_stats().files_read - before.files_read, 2u);
  EXPECT_EQ(thread_stats().documents_created - before.documents_created, 2u);
  EXPECT_EQ(asset_cache_size(), 2u);
  EXPECT_TRUE(LogLines(env).empty());

  draw2d::raise_device_generation();
  EXPECT_TRUE(draw_country_flag(canvas, "DE", {0, 30, 32, 54}));
  EXPECT_EQ(thread_stats().files_read - before.files_read, 3u);
  EXPECT_EQ(asset_cache_size(), 1u);
}

TEST_F(IconsTest, OneCrashLinePerFailedFileAndGeneration) {
  qvtest::TempEnv env;
  const fs::path root = env.root() / "assets";
  set_asset_root_override(root);
  fs::create_directories(root / "flags" / "4x3");
  fs::create_directories(root / "flags" / "4x3" / "it.svg");  // a folder, not a file
  ASSERT_EQ(::mkfifo((root / "flags" / "4x3" / "nl.svg").c_str(), 0600), 0);  // never opened for writing
  {
    std::ofstream big(root / "flags" / "4x3" / "be.svg", std::ios::binary);
    const std::string head = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 3"><rect width="4" height="3"/><!--)";
    big << head << std::string(kMaxAssetBytes - head.size() - 2, 'x') << "-->";  // one byte over
  }
  CairoCanvas canvas(32, 32);
  for (int round = 0; round < 2; ++round) {
    for (const char* code : {"FRA", "it", "nl", "be"}) {
      EXPECT_FALSE(draw_country_flag(canvas, code, {0, 0, 32, 24})) << code;
    }
  }
  EXPECT_THAT(LogLines(env),
              ::testing::ElementsAre("icono no disponible (flag:fr): No such file or directory",
                                     "icono no disponible (flag:it): Is a directory",
                                     "icono no disponible (flag:nl): not a regular file",
                                     "icono no disponible (flag:be): File too large"));

  // The file appears: still nothing until the generation changes, then it is read.
  qvtest::WriteText(root / "flags" / "4x3" / "fr.svg",
                    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 3"><rect width="4" height="3" fill="#fff"/></svg>)");
  EXPECT_FALSE(draw_country_flag(canvas, "fr", {0, 0, 32, 24}));
  draw2d::raise_device_generation();
  EXPECT_TRUE(draw_country_flag(canvas, "fr", {0, 0, 32, 24}));
  EXPECT_FALSE(draw_country_flag(canvas, "it", {0, 0, 32, 24}));
  EXPECT_EQ(LogLines(env).size(), 5u);
  EXPECT_EQ(LogLines(env).back(), "icono no disponible (flag:it): Is a directory");

  // A file of exactly the cap is read.
  fs::resize_file(root / "flags" / "4x3" / "be.svg", kMaxAssetBytes);
  std::string error;
  EXPECT_TRUE(read_asset_file(root / "flags" / "4x3" / "be.svg", &error)) << error;
}

TEST_F(IconsTest, BrokenSvgIsSilentAndNotRetried) {
  qvtest::TempEnv env;
  CairoCanvas canvas(32, 32);
  const ThreadStats before = thread_stats();
  EXPECT_FALSE(draw_country_flag(canvas, "zz", {0, 0, 32, 24}));
  EXPECT_FALSE(draw_country_flag(canvas, "ZZ", {0, 0, 32, 24}));
  EXPECT_EQ(thread_stats().files_read - before.files_read, 1u);
  EXPECT_EQ(thread_stats().documents_created, before.documents_created);
  EXPECT_FALSE(InkOf(canvas).any);
  EXPECT_TRUE(LogLines(env).empty());
}

TEST_F(IconsTest, CanvasWithoutSvgDrawsNothing) {
  qvtest::TempEnv env;
  const ThreadStats before = thread_stats();
  CairoCanvas cairo(48, 48);
  cairo.set_svg_available(false);
  RecordingCanvas recording;
  recording.set_svg_available(false);
  for (draw2d::Canvas* c : {static_cast<draw2d::Canvas*>(&cairo), static_cast<draw2d::Canvas*>(&recording)}) {
    EXPECT_FALSE(draw_brand_logo(*c, "audi", {0, 0, 48, 24}));
    EXPECT_FALSE(draw_country_flag(*c, "FRA", {0, 0, 32, 24}));
    EXPECT_FALSE(draw_country_flag(*c, "it", {0, 0, 32, 24}));  // missing: not even looked for
    EXPECT_FALSE(icons_overlays::draw_icon(*c, icons_overlays::kHeart, {0, 0, 48, 48}, rgb_hex(0xFFFFFF)));
  }
  EXPECT_FALSE(InkOf(cairo).any);
  EXPECT_TRUE(recording.ops().empty());
  EXPECT_EQ(thread_stats().files_read, before.files_read);
  EXPECT_EQ(thread_stats().documents_created, before.documents_created);
  EXPECT_FALSE(fs::exists(LogPath(env)));
}

// ---- Caches ---------------------------------------------------------------------------------

TEST_F(IconsTest, WarmFrameMakesNoDocumentAndNoRaster) {
  CairoCanvas canvas(200, 480);
  auto frame = [&canvas] {
    const char* cars[] = {"audir8lmsevo2", "bmwm4gt3", "vwbeetlecup", "amvantagegt3"};
    const char* codes[] = {"DEU", "fr", "de", "FRA"};
    for (int row = 0; row < 20; ++row) {
      const float y = 24.0f * static_cast<float>(row) + 0.5f;
      draw_brand_logo(canvas, cars[row % 4], {10, y + 3.5f, 26, y + 19.5f});
      draw_country_flag(canvas, codes[row % 4], {30, y + 5, 46, y + 17});
      icons_overlays::draw_icon(canvas, static_cast<std::uint8_t>(row), {50, y, 72, y + 22},
                                rgb_hex(row % 2 ? 0x33C481 : 0xE5484D));
    }
  };
  frame();
  const ThreadStats warm = thread_stats();
  frame();
  EXPECT_EQ(thread_stats().files_read, warm.files_read);
  EXPECT_EQ(thread_stats().documents_created, warm.documents_created);
  EXPECT_EQ(thread_stats().rasters_rendered, warm.rasters_rendered);

  // A new device generation makes every document again.
  draw2d::raise_device_generation();
  frame();
  EXPECT_GT(thread_stats().documents_created, warm.documents_created);
  EXPECT_GT(thread_stats().rasters_rendered, warm.rasters_rendered);
}

TEST_F(IconsTest, RasterCacheStaysBounded) {
  CairoCanvas canvas(64, 64);
  for (int i = 0; i < 300; ++i) {
    const float size = 8.0f + 0.25f * static_cast<float>(i);
    ASSERT_TRUE(icons_overlays::draw_icon(canvas, icons_overlays::kDrop, {0, 0, size, size},
                                          rgb_hex(0xFFFFFF)));
    ASSERT_LE(icons_overlays::icon_cache_size(), icons_overlays::kIconCount);
  }
  RasterCache cache;
  const auto doc = draw2d::svg_document(icons_overlays::icon_svg(icons_overlays::kDrop), 24, 24);
  ASSERT_TRUE(doc);
  for (int i = 0; i < 300; ++i) {
    const float size = 8.0f + 0.25f * static_cast<float>(i);
    cache.draw(canvas, doc, {0, 0, size, size}, std::nullopt);
    ASSERT_LE(cache.size(), RasterCache::kMaxRasters);
  }
}

// ---- Pixels ---------------------------------------------------------------------------------

TEST_F(IconsTest, IconInkInsideRectangleAndCentred) {
  // The upright rectangle (icon 20) is centred in its square: x 7..17, y 3..21, stroke 2.2.
  struct Case {
    draw2d::RectF rect;
    float scale;
  };
  const std::vector<Case> cases = {
      {{0, 0, 48, 48}, 2},         // square: scale 2
      {{10, 20, 58, 44}, 1},       // 48 x 24: scale 1, 12 of room on each side
      {{5, 4, 21, 36}, 16 / 24.0f},
      {{3.3f, 7.6f, 40.9f, 31.2f}, 23.6f / 24},
  };
  for (const Case& c : cases) {
    CairoCanvas canvas(80, 80);
    ASSERT_TRUE(icons_overlays::draw_icon(canvas, icons_overlays::kUprightRect, c.rect,
                                          rgb_hex(0xFFFFFF)));
    const Ink k = InkOf(canvas);
    ASSERT_TRUE(k.any);
    EXPECT_GE(k.left, std::floor(c.rect.left));
    EXPECT_GE(k.top, std::floor(c.rect.top));
    EXPECT_LE(k.right, std::ceil(c.rect.right));
    EXPECT_LE(k.bottom, std::ceil(c.rect.bottom));
    EXPECT_NEAR(k.cx(), (c.rect.left + c.rect.right) / 2, 0.6f);
    EXPECT_NEAR(k.cy(), (c.rect.top + c.rect.bottom) / 2, 0.6f);
    const Ink half = InkOf(canvas, 127);  // edges where the coverage passes one half
    EXPECT_NEAR(static_cast<float>(half.right - half.left), 12.2f * c.scale, 1.0f);
    EXPECT_NEAR(static_cast<float>(half.bottom - half.top), 20.2f * c.scale, 1.0f);
  }
  // At scale 2 the 2-unit strokes are 4 pixels wide: the left edge of the loop of icon 19
  // (circle of radius 8.5 at 12, 12; stroke 2.4 -> 4.8 px) along the middle row.
  CairoCanvas canvas(48, 48);
  icons_overlays::draw_icon(canvas, icons_overlays::kCircle, {0, 0, 48, 48}, rgb_hex(0xFFFFFF));
  int solid = 0;
  for (int x = 0; x < 24; ++x) solid += canvas.pixel(x, 24).a > 127 ? 1 : 0;
  EXPECT_NEAR(solid, 5, 1);

  // An empty rectangle draws nothing.
  CairoCanvas empty(16, 16);
  EXPECT_TRUE(icons_overlays::draw_icon(empty, 0, {4, 4, 4, 12}, rgb_hex(0xFFFFFF)));
  EXPECT_FALSE(InkOf(empty).any);
  EXPECT_FALSE(icons_overlays::draw_icon(empty, icons_overlays::kIconCount, {0, 0, 16, 16},
                                         rgb_hex(0xFFFFFF)));
}

TEST_F(IconsTest, FileIconFittedAndCentred) {
  struct Case {
    std::string_view car_or_flag;
    bool flag;
    draw2d::RectF rect;
    draw2d::RectF ink;  // where the fully opaque file fills
  };
  const std::vector<Case> cases = {
      // A 4:3 flag in a rectangle twice as wide as the flag: full height, centred across.
      {"de", true, {0, 0, 64, 24}, {16, 0, 48, 24}},
      // The same flag in a tall rectangle: full width, centred down.
      {"DEU", true, {8, 0, 40, 64}, {8, 20, 40, 44}},
      // The 2:1 logo in a square.
      {"audi", false, {4, 4, 36, 36}, {4, 12, 36, 28}},
  };
  for (const Case& c : cases) {
    CairoCanvas canvas(80, 80);
    ASSERT_TRUE(c.flag ? draw_country_flag(canvas, c.car_or_flag, c.rect)
                       : draw_brand_logo(canvas, c.car_or_flag, c.rect));
    const Ink k = InkOf(canvas, 127);
    EXPECT_EQ(k.left, c.ink.left) << c.car_or_flag;
    EXPECT_EQ(k.top, c.ink.top) << c.car_or_flag;
    EXPECT_EQ(k.right, c.ink.right) << c.car_or_flag;
    EXPECT_EQ(k.bottom, c.ink.bottom) << c.car_or_flag;
  }
  // A viewBox written with commas reads as 640 x 480 (the drawing keeps its own square).
  CairoCanvas canvas(64, 48);
  ASSERT_TRUE(draw_brand_logo(canvas, "AMVANTAGE", {0, 0, 64, 48}));
  const Ink k = InkOf(canvas, 127);
  EXPECT_NEAR(k.cx(), 32, 1);
  EXPECT_LE(k.right - k.left, 48);
  // The German flag's stripes come out in their own colours.
  CairoCanvas flag(32, 24);
  ASSERT_TRUE(draw_country_flag(flag, "de", {0, 0, 32, 24}));
  EXPECT_EQ(flag.pixel(16, 4), (draw2d::Rgba8{0, 0, 0, 255}));
  EXPECT_EQ(flag.pixel(16, 12), (draw2d::Rgba8{0xdd, 0, 0, 255}));
  EXPECT_EQ(flag.pixel(16, 20), (draw2d::Rgba8{0xff, 0xce, 0, 255}));
}

TEST_F(IconsTest, TintSampledBackFromPixels) {
  struct Case {
    std::uint32_t rgb;
    float alpha;
  };
  for (const Case c : {Case{0x5B9CE6, 1}, Case{0xE5484D, 0.5f}, Case{0x33C481, 0.25f}}) {
    // A 96-pixel block arrow: its stroke is 8 pixels wide, so its middle is fully covered.
    CairoCanvas canvas(96, 96);
    ASSERT_TRUE(icons_overlays::draw_icon(canvas, icons_overlays::kArrowUp, {0, 0, 96, 96},
                                          rgb_hex(c.rgb, c.alpha)));
    // The shaft's left side runs at x = 8.8 units (35.2 px), from y = 11 to 21.5 units.
    const draw2d::Rgba8 p = canvas.pixel(35, 64);
    const int want_a = static_cast<int>(std::lround(c.alpha * 255));
    EXPECT_NEAR(p.a, want_a, 1);
    EXPECT_NEAR(p.r, (c.rgb >> 16) & 0xFF, 3);
    EXPECT_NEAR(p.g, (c.rgb >> 8) & 0xFF, 3);
    EXPECT_NEAR(p.b, c.rgb & 0xFF, 3);
    // Where strokes meet (the arrow's corners) nothing is darker than the colour's alpha.
    EXPECT_LE(MaxAlpha(canvas), want_a + 1);
  }
  // Overlapping shapes (the sun behind the cloud, the gauge's hub on its needle) stay at the
  // colour's alpha.
  for (std::uint8_t icon : {icons_overlays::kSunCloud, icons_overlays::kGauge, icons_overlays::kSlowCar}) {
    CairoCanvas canvas(48, 48);
    icons_overlays::draw_icon(canvas, icon, {0, 0, 48, 48}, rgb_hex(0xFFFFFF, 0.5f));
    EXPECT_NEAR(MaxAlpha(canvas), 128, 1) << int(icon);
  }
  // The dashed centre line of the chevrons is dimmed further by its own opacity.
  CairoCanvas chevrons(96, 96);
  icons_overlays::draw_icon(chevrons, icons_overlays::kChevrons, {0, 0, 96, 96},
                            rgb_hex(0xFFFFFF, 0.5f));
  EXPECT_NEAR(chevrons.pixel(40, 48).a, std::lround(0.5 * 0.55 * 255), 2);  // inside a dash

  // Two colours one after the other: two differently coloured icons from one document and
  // one raster.
  CairoCanvas two(48, 24);
  const ThreadStats before = thread_stats();
  icons_overlays::draw_icon(two, icons_overlays::kCircle, {0, 0, 24, 24}, rgb_hex(0xFF0000));
  const ThreadStats first = thread_stats();
  icons_overlays::draw_icon(two, icons_overlays::kCircle, {24, 0, 48, 24}, rgb_hex(0x0000FF));
  EXPECT_EQ(thread_stats().documents_created, first.documents_created);
  EXPECT_EQ(thread_stats().rasters_rendered, first.rasters_rendered);
  EXPECT_EQ(first.documents_created - before.documents_created, 1u);
  EXPECT_EQ(two.pixel(3, 12), (draw2d::Rgba8{255, 0, 0, 255}));
  EXPECT_EQ(two.pixel(27, 12), (draw2d::Rgba8{0, 0, 255, 255}));
}

TEST_F(IconsTest, TransformIsIdentityAfterwardsAndRecorded) {
  RecordingCanvas rec;
  const Matrix painter{2, 0, 0, 2, 5, 5};
  rec.set_transform(painter);
  ASSERT_TRUE(icons_overlays::draw_icon(rec, icons_overlays::kHeart, {10, 10, 34, 34},
                                        rgb_hex(0xE5484D, 0.5f)));
  EXPECT_EQ(rec.transform(), Matrix::identity());
  rec.set_transform(painter);
  ASSERT_TRUE(draw_country_flag(rec, "de", {0, 40, 32, 64}));
  EXPECT_EQ(rec.transform(), Matrix::identity());

  const auto masks = rec.all<draw2d::op::Mask>();
  ASSERT_EQ(masks.size(), 1u);
  EXPECT_EQ(masks[0].origin, (draw2d::PointF{10, 10}));
  EXPECT_EQ(masks[0].color, rgb_hex(0xE5484D, 0.5f));
  const auto bitmaps = rec.all<draw2d::op::Bitmap>();
  ASSERT_EQ(bitmaps.size(), 1u);
  EXPECT_EQ(bitmaps[0].dest, (draw2d::RectF{0, 40, 32, 64}));

  // The recording replays to the same pixels as drawing straight onto a canvas.
  CairoCanvas replayed(40, 70), direct(40, 70);
  rec.replay(replayed);
  icons_overlays::draw_icon(direct, icons_overlays::kHeart, {10, 10, 34, 34}, rgb_hex(0xE5484D, 0.5f));
  draw_country_flag(direct, "de", {0, 40, 32, 64});
  EXPECT_EQ(replayed.encode_png(), direct.encode_png());
}

TEST_F(IconsTest, VeryLargeIconIsDrawnWithoutRaster) {
  CairoCanvas canvas(64, 64);
  const ThreadStats before = thread_stats();
  const float side = static_cast<float>(RasterCache::kMaxRasterSide) * 2;
  ASSERT_TRUE(icons_overlays::draw_icon(canvas, icons_overlays::kCircle, {-side / 2 + 32, -side / 2 + 32, side / 2 + 32, side / 2 + 32},
                                        rgb_hex(0xFFFFFF)));
  EXPECT_EQ(thread_stats().direct_svg_draws - before.direct_svg_draws, 1u);
  EXPECT_EQ(thread_stats().rasters_rendered, before.rasters_rendered);
  EXPECT_EQ(canvas.transform(), Matrix::identity());
  EXPECT_FALSE(InkOf(canvas).any);  // the circle passes far outside this small canvas
}

}  // namespace
}  // namespace qv::icons
