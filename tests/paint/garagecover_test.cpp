// The GarageCover overlay: which file names count as images, where an image goes in each stretch
// mode, the image a user's file shows (read once, kept scaled to where it is drawn), and the
// card for every file that cannot be shown: missing, a FIFO, a folder, cut short, declaring a
// huge size, not an image at all. None of them may hang, crash or be read again every frame.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/file_io.h"
#include "qv_overlays/src/draw/canvas_cairo.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/garagecover.h"
#include "tests/support/painter_harness.h"
#include "tests/support/temp_env.h"

namespace {
using namespace qv;
using namespace qv::garagecover;
namespace fs = std::filesystem;
namespace op = qv::draw2d::op;
using draw2d::RectF;
using draw2d::Rgba8;

constexpr draw2d::Color kRed{1, 0, 0, 1}, kBlue{0, 0, 1, 1}, kGreen{0, 1, 0, 1};

// PNG bytes of a w x h image: the left quarter red, the right quarter green, blue between.
std::string striped_png(int w, int h) {
  draw2d::CairoCanvas c(w, h);
  c.fill_rect({0, 0, static_cast<float>(w), static_cast<float>(h)}, kBlue);
  c.fill_rect({0, 0, w / 4.0f, static_cast<float>(h)}, kRed);
  c.fill_rect({w * 0.75f, 0, static_cast<float>(w), static_cast<float>(h)}, kGreen);
  return c.encode_png();
}

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_be32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

// A well-formed PNG whose header declares `w` x `h` pixels (its data is that of a 2 x 2 image).
std::string png_declaring(std::uint32_t w, std::uint32_t h) {
  std::string png = striped_png(2, 2);
  put_be32(png, 16, w);
  put_be32(png, 20, h);
  put_be32(png, 29, crc32(std::string_view(png).substr(12, 17)));  // "IHDR" and its 13 bytes
  return png;
}

// A 64 x 48 image in one of the other formats the decoder takes.
std::string encoded(const char* type) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 64, 48);
  gdk_pixbuf_fill(pb, 0x3366CCFF);
  gchar* buf = nullptr;
  gsize n = 0;
  std::string bytes;
  if (gdk_pixbuf_save_to_buffer(pb, &buf, &n, type, nullptr, nullptr)) bytes.assign(buf, n);
  g_free(buf);
  g_object_unref(pb);
  return bytes;
}

std::string gif_1x1(std::uint16_t screen_w, std::uint16_t screen_h) {
  std::string g("GIF89a", 6);
  g += static_cast<char>(screen_w & 0xFF);
  g += static_cast<char>(screen_w >> 8);
  g += static_cast<char>(screen_h & 0xFF);
  g += static_cast<char>(screen_h >> 8);
  // Two colours (red, black), then one 1 x 1 image of colour 0.
  static constexpr char kRest[] =
      "\x80\x00\x00" "\xff\x00\x00" "\x00\x00\x00"
      ",\x00\x00\x00\x00\x01\x00\x01\x00\x00" "\x02\x02\x44\x01\x00" ";";
  g.append(kRest, sizeof kRest - 1);
  return g;
}

TEST(GarageCoverRules, ImageExtensionsAndStretchModes) {
  struct Case {
    const char* path;
    bool accepted;
  };
  const Case cases[] = {
      {"/home/me/cover.png", true}, {"cover.PNG", true},  {"a.b.JpEg", true}, {"x.jpg", true},
      {"x.bmp", true},  {"x.gif", true}, {"x.tif", true}, {"x.TIFF", true},
      {"cover.webp", false}, {"cover", false}, {".png", false}, {"dir/.png", false},
      {"..", false}, {"cover.", false}, {"cover.png/", false}, {"cover.png.txt", false},
      {"my.png/cover", false}, {"", false}, {"x.p\xC3\xB1g", false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_image_extension(c.path), c.accepted) << c.path;

  EXPECT_EQ(stretch_mode("fill"), Stretch::Fill);
  EXPECT_EQ(stretch_mode("center"), Stretch::Center);
  EXPECT_EQ(stretch_mode("fit"), Stretch::Fit);
  EXPECT_EQ(stretch_mode("Fill"), Stretch::Fit);
  EXPECT_EQ(stretch_mode("centre"), Stretch::Fit);
}

TEST(GarageCoverRules, PlacementInEachMode) {
  const RectF area{16, 46, 416, 446};  // 400 x 400
  struct Case {
    float iw, ih;
    RectF content;
    Stretch stretch;
    Placement placement;
  };
  const Case cases[] = {
      // 1000 x 500: fit 400 x 200 centred vertically; fill its middle 500 x 500; center its
      // middle 400 x 400 unscaled.
      {1000, 500, area, Stretch::Fit, {{0, 0, 1000, 500}, {16, 146, 416, 346}}},
      {1000, 500, area, Stretch::Fill, {{250, 0, 750, 500}, area}},
      {1000, 500, area, Stretch::Center, {{300, 50, 700, 450}, area}},
      // Taller than the area's shape: fill crops top and bottom.
      {500, 1000, area, Stretch::Fill, {{0, 250, 500, 750}, area}},
      {500, 1000, area, Stretch::Fit, {{0, 0, 500, 1000}, {116, 46, 316, 446}}},
      // Smaller than the area: center keeps 100 x 100 in the middle; fit grows it.
      {100, 100, {16, 46, 416, 346}, Stretch::Center, {{0, 0, 100, 100}, {166, 146, 266, 246}}},
      {100, 100, {16, 46, 416, 346}, Stretch::Fit, {{0, 0, 100, 100}, {66, 46, 366, 346}}},
      // Nothing to scale by: the whole image into the whole area.
      {0, 500, area, Stretch::Fit, {{0, 0, 0, 500}, area}},
      {1000, 500, {16, 46, 16, 446}, Stretch::Fill, {{0, 0, 1000, 500}, {16, 46, 16, 446}}},
      {-3, 500, area, Stretch::Center, {{0, 0, 0, 500}, area}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(place_image(c.iw, c.ih, c.content, c.stretch), c.placement)
        << c.iw << "x" << c.ih << " mode " << static_cast<int>(c.stretch);
  }
}

TEST(GarageCoverRules, DecodingIsBoundedAndNeverFatal) {
  struct Case {
    const char* what;
    std::string bytes;
    int width;  // 0: nothing decoded
  };
  const std::string png = striped_png(8, 4);
  const std::string jpeg = encoded("jpeg"), bmp = encoded("bmp"), tiff = encoded("tiff");
  const Case cases[] = {
      {"png", png, 8},
      {"gif", gif_1x1(1, 1), 1},
      {"jpeg", jpeg, 64},
      {"bmp", bmp, 64},
      {"tiff", tiff, 64},
      {"jpeg cut short", jpeg.substr(0, jpeg.size() * 9 / 10), 0},
      {"bmp cut short", bmp.substr(0, bmp.size() * 9 / 10), 0},
      {"tiff cut short", tiff.substr(0, tiff.size() * 9 / 10), 0},
      {"png declaring 20000 x 20000", png_declaring(20000, 20000), 0},
      {"png declaring 1 x 2^31-1", png_declaring(1, 0x7FFFFFFF), 0},
      {"gif declaring 65535 x 65535", gif_1x1(65535, 65535), 0},
      {"png cut short", png.substr(0, png.size() / 2), 0},
      {"png without its end (every pixel there)", png.substr(0, png.size() - 12), 8},
      {"png header only", png.substr(0, 8), 0},
      {"empty", "", 0},
      {"text", "not an image at all", 0},
      {"svg (never decoded here)", R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>)", 0},
      {"jpeg signature, garbage after", std::string("\xFF\xD8\xFF\xE0garbage", 11), 0},
  };
  for (const Case& c : cases) {
    const draw2d::BitmapRef b = draw2d::decode_bitmap(c.bytes);
    EXPECT_EQ(b ? b->width() : 0, c.width) << c.what;
  }
  // The pixel cap is checked against the header, not after decoding.
  EXPECT_TRUE(draw2d::decode_bitmap(png, 32));
  EXPECT_FALSE(draw2d::decode_bitmap(png, 31));
}

class GarageCoverPaint : public qvtest::TempEnvTest {
 protected:
  // A 400 x 400 content area below the title strip.
  qvtest::PainterHarness p{OverlayKind::GarageCover, 432, 462};
  omb::RuntimeSnapshot snap = omb::MakeEmptyRuntimeSnapshot();

  GarageCoverPaint() { snap.in_garage = 1; }

  std::string path(const char* name) const { return (env_.root() / name).string(); }
  std::string write(const char* name, const std::string& bytes) {
    const std::string file = path(name);
    EXPECT_TRUE(platform::WriteFileAtomically(file, bytes));
    return file;
  }
  void frame(const std::string& file, const char* stretch = "fit") {
    p.frame(snap, nlohmann::json{{"imagePath", file}, {"stretch", stretch}}.dump());
  }
  std::vector<op::Bitmap> bitmaps() const { return p.canvas.all<op::Bitmap>(); }
  bool placeholder() const { return p.drew_text("COVER") && bitmaps().empty(); }
  const GarageCoverState& cache() { return p.state.record<GarageCoverState>(); }

  // The pixel at (x, y) of the destination, as drawn from the bitmap of the last frame.
  Rgba8 drawn_pixel(float x, float y) const {
    const op::Bitmap b = bitmaps().at(0);
    draw2d::CairoCanvas c(432, 462);
    c.draw_bitmap(b.bitmap, b.dest, b.opacity, b.source);
    return c.pixel(static_cast<int>(x), static_cast<int>(y));
  }
};

TEST_F(GarageCoverPaint, FitFillAndCenterAUsersPng) {
  const std::string file = write("cover.png", striped_png(1000, 500));
  struct Case {
    const char* stretch;
    RectF dest;
    Rgba8 left, middle;  // the colours at the destination's left edge and its middle
  };
  const Case cases[] = {
      {"fit", {16, 146, 416, 346}, {255, 0, 0, 255}, {0, 0, 255, 255}},
      {"fill", {16, 46, 416, 446}, {0, 0, 255, 255}, {0, 0, 255, 255}},
      {"center", {16, 46, 416, 446}, {0, 0, 255, 255}, {0, 0, 255, 255}},
      {"stretched", {16, 146, 416, 346}, {255, 0, 0, 255}, {0, 0, 255, 255}},  // acts as fit
  };
  for (const Case& c : cases) {
    frame(file, c.stretch);
    ASSERT_EQ(bitmaps().size(), 1u) << c.stretch;
    const op::Bitmap b = bitmaps()[0];
    EXPECT_EQ(b.dest, c.dest) << c.stretch;
    EXPECT_EQ(b.opacity, 1.0f);
    // Kept scaled to the destination: drawn one to one.
    EXPECT_EQ(b.bitmap->width(), 400) << c.stretch;
    EXPECT_EQ(b.bitmap->height(), static_cast<int>(c.dest.height())) << c.stretch;
    EXPECT_EQ(b.source, (RectF{0, 0, 400, c.dest.height()}));
    EXPECT_EQ(drawn_pixel(c.dest.left + 2, (c.dest.top + c.dest.bottom) / 2), c.left) << c.stretch;
    EXPECT_EQ(drawn_pixel(216, (c.dest.top + c.dest.bottom) / 2), c.middle) << c.stretch;
    EXPECT_FALSE(p.drew_text("COVER"));
  }
  // Center keeps the image's own scale: the red quarter ends at x = 250, 300 px left of the
  // crop, so a 100 x 100 image stays 100 x 100 in the middle.
  write("small.png", striped_png(100, 100));
  frame(path("small.png"), "center");
  ASSERT_EQ(bitmaps().size(), 1u);
  EXPECT_EQ(bitmaps()[0].dest, (RectF{166, 196, 266, 296}));
  EXPECT_EQ(bitmaps()[0].bitmap->width(), 100);
}

TEST_F(GarageCoverPaint, ReadOnceThenDrawnFromTheCacheUntilTheFileOrThePlaceChanges) {
  const std::string file = write("cover.png", striped_png(1000, 500));
  frame(file);
  ASSERT_EQ(bitmaps().size(), 1u);
  const draw2d::BitmapRef first = bitmaps()[0].bitmap;
  EXPECT_EQ(cache().files_read, 1u);
  for (int i = 0; i < 3; ++i) frame(file);
  EXPECT_EQ(cache().files_read, 1u);
  EXPECT_EQ(bitmaps()[0].bitmap, first);

  // Through a link: the same file, still no read.
  const std::string link = path("link.png");
  fs::create_symlink(file, link);
  frame(link);
  EXPECT_EQ(cache().files_read, 1u);

  // Another mode or window size: scaled again for the new place.
  frame(file, "fill");
  EXPECT_EQ(cache().files_read, 2u);
  p.width = 232;
  frame(file, "fill");
  EXPECT_EQ(cache().files_read, 3u);
  ASSERT_EQ(bitmaps().size(), 1u);
  EXPECT_EQ(bitmaps()[0].bitmap->width(), 200);

  // A device change empties the cache.
  draw2d::raise_device_generation();
  frame(file, "fill");
  EXPECT_EQ(cache().files_read, 4u);
}

TEST_F(GarageCoverPaint, FilesThatCannotBeShownGiveTheCardWithoutHanging) {
  const std::string png = striped_png(40, 20);
  const std::string fifo = path("fifo.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // opened for reading, it would wait for a writer
  fs::create_directory(path("folder.png"));
  fs::create_symlink("/dev/zero", path("zero.png"));
  struct Case {
    const char* what;
    std::string file;
  };
  const Case cases[] = {
      {"no path", ""},
      {"missing", path("missing.png")},
      {"a FIFO", fifo},
      {"a folder", path("folder.png")},
      {"a device behind a link", path("zero.png")},
      {"cut short", write("short.png", png.substr(0, png.size() / 2))},
      {"declares 20000 x 20000", write("huge.png", png_declaring(20000, 20000))},
      {"not an image", write("notes.png", "just some text")},
      {"an image with another extension", write("cover.webp", png)},
      {"a path with a NUL", path("cover.png") + std::string(1, '\0') + ".png"},
  };
  write("cover.png", png);
  for (const Case& c : cases) {
    frame(c.file);
    EXPECT_TRUE(placeholder()) << c.what;
    EXPECT_FALSE(p.drew_text("(garage only)")) << c.what;
  }
  // Only the regular files with an image's name were read (the FIFO, folder and device never).
  EXPECT_EQ(cache().files_read, 3u);
  // Remembered as failed: not read again on the next frames.
  for (const Case& c : cases) frame(c.file);
  EXPECT_EQ(cache().files_read, 3u);
}

TEST_F(GarageCoverPaint, ARepairedFileShowsWithoutARestart) {
  const std::string good = striped_png(40, 20);
  std::string broken = good;
  broken[broken.size() / 2] ^= 0x55;  // same size, a bad checksum inside the image data
  const std::string file = write("cover.png", broken);
  frame(file);
  EXPECT_TRUE(placeholder());
  EXPECT_EQ(cache().files_read, 1u);

  // The same size and time: taken for the same file, still the card and not read again.
  const fs::file_time_type written = fs::last_write_time(file);
  write("cover.png", good);
  fs::last_write_time(file, written);
  frame(file);
  EXPECT_TRUE(placeholder());
  EXPECT_EQ(cache().files_read, 1u);

  // Written again: a new file, read and shown.
  fs::last_write_time(file, written + std::chrono::seconds(1));
  frame(file);
  ASSERT_EQ(bitmaps().size(), 1u);
  EXPECT_EQ(cache().files_read, 2u);

  // A few failures are remembered, the oldest forgotten first.
  std::vector<std::string> bad;
  for (int i = 0; i < 5; ++i) bad.push_back(write(("bad" + std::to_string(i) + ".png").c_str(), "x"));
  for (int i = 0; i < 4; ++i) frame(bad[i]);
  EXPECT_EQ(cache().files_read, 6u);
  for (int i = 0; i < 4; ++i) frame(bad[i]);
  EXPECT_EQ(cache().files_read, 6u);
  frame(bad[4]);
  frame(bad[0]);
  EXPECT_EQ(cache().files_read, 8u);
}

TEST_F(GarageCoverPaint, TheCardInAndOutOfTheGarage) {
  // Outside the garage with the layout locked: nothing at all.
  snap.in_garage = 0;
  frame("");
  EXPECT_TRUE(p.canvas.ops().empty());

  // Unlocked outside the garage: the card with the note, even with a good image.
  p.edit = true;
  frame(write("cover.png", striped_png(40, 20)));
  auto texts = p.text_ops();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].text, "COVER");
  EXPECT_EQ(texts[1].text, "Set an image path in the overlay's options.");
  EXPECT_EQ(texts[2].text, "(garage only)");
  // Centred around the middle of (16, 46, 416, 446), all dim.
  EXPECT_EQ(texts[0].rect, (RectF{16, 220, 416, 246}));
  EXPECT_EQ(texts[1].rect, (RectF{16, 246, 416, 286}));
  EXPECT_EQ(texts[2].rect, (RectF{16, 286, 416, 326}));
  EXPECT_FLOAT_EQ(texts[0].format->key().size, 20.0f);
  EXPECT_EQ(texts[0].format->key().weight, 700);
  EXPECT_FLOAT_EQ(texts[1].format->key().size, 13.0f);
  EXPECT_EQ(texts[1].format->key().weight, 400);
  for (const op::Text& t : texts) {
    EXPECT_EQ(t.color, paint::COLOR_TEXT_DIM);
    EXPECT_EQ(t.format->mode(), draw2d::TextLayoutMode::Centered);
  }
  EXPECT_TRUE(bitmaps().empty());
  {
    qvtest::ScopedOverlayLanguage es(true);
    frame("");
    EXPECT_EQ(p.texts(), (std::vector<std::string>{"COBERTURA",
                                                   "Indica la ruta de una imagen en las opciones del overlay.",
                                                   "(solo visible en garaje)"}));
  }

  // In the garage without an image: the card without the note.
  snap.in_garage = 1;
  frame("");
  EXPECT_EQ(p.texts(), (std::vector<std::string>{"COVER", "Set an image path in the overlay's options."}));
}

}  // namespace
