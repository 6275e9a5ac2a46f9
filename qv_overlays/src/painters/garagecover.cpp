// The GarageCover overlay's painter: in the garage, the image file the options name, fitted,
// filling or centred in the content area; a card asking for an image when there is none or it
// cannot be shown, and with a note when the layout is unlocked outside the garage. The image is
// read and decoded once per file and placement and kept scaled to where it is drawn.

#include "qv_overlays/src/painters/garagecover.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "platform/file_io.h"
#include "platform/numeric.h"
#include "platform/text.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/painters.h"

namespace qv::garagecover {

namespace {

using draw2d::RectF;

constexpr std::string_view kExtensions[] = {"png", "jpg", "jpeg", "bmp", "gif", "tif", "tiff"};

// The lengths are compared first, so the loop can index both texts by the same i without running
// past the end of either.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (platform::AsciiToLower(a[i]) != platform::AsciiToLower(b[i])) return false;
  }
  return true;
}

// Whole pixels of a destination side: at least 1.
int side_pixels(float v) { return std::max(platform::saturating_round<int>(v), 1); }

// New failures go to the back and the front one is dropped, so the oldest is forgotten first: with
// room for 4, a fifth failure removes the first, and that file is read again when next asked for.
// cover_image calls this only for keys it did not find in the list, so no key is held twice.
void remember_failure(GarageCoverState& st, const FileKey& key) {
  st.failed.push_back(key);
  if (st.failed.size() > kFailedFilesKept) st.failed.erase(st.failed.begin());
}

}  // namespace

Stretch stretch_mode(std::string_view option) {
  if (option == "fill") return Stretch::Fill;
  if (option == "center") return Stretch::Center;
  return Stretch::Fit;
}

bool has_image_extension(std::string_view path) {
  // Only the part after the last slash is searched, so a dot in a folder's name does not count:
  // "a.png/photo" has no extension.
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  // A name such as ".png" is all name and no extension. A name ending in a dot passes here, but
  // its empty extension matches none in the list.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return std::any_of(std::begin(kExtensions), std::end(kExtensions),
                     [ext](std::string_view e) { return equals_ascii_nocase(ext, e); });
}

Placement place_image(float iw, float ih, RectF c, Stretch stretch) {
  const float cw = std::max(c.width(), 0.0f);
  const float ch = std::max(c.height(), 0.0f);
  const float ox = c.left, oy = c.top;
  // The comparisons are negated so that NaN is caught along with 0 and negative sizes; past this
  // point the divisions by ih, ch, iw and ac have positive divisors.
  if (!(iw > 0) || !(ih > 0) || !(cw > 0) || !(ch > 0)) {
    return {{0, 0, std::max(iw, 0.0f), std::max(ih, 0.0f)}, c};
  }
  switch (stretch) {
    case Stretch::Center: {
      // Source and destination get the same size, so nothing is scaled. A 1000 px wide image in
      // 400 px gives dw 400 and sx 300, cutting 300 px from each side; a 200 px one gives sx 0 and
      // dx 100 px in from the left.
      const float dw = std::min(iw, cw), dh = std::min(ih, ch);
      const float sx = (iw - dw) / 2, sy = (ih - dh) / 2;
      const float dx = ox + (cw - dw) / 2, dy = oy + (ch - dh) / 2;
      return {{sx, sy, sx + dw, sy + dh}, {dx, dy, dx + dw, dy + dh}};
    }
    case Stretch::Fill: {
      const float ai = iw / ih, ac = cw / ch;
      // An image wider in proportion than the content keeps its full height and loses its sides:
      // 1600 x 900 into 400 x 400 has ac 1, so x0 is (1600 - 900) / 2 = 350 and columns 350 to
      // 1250 are drawn.
      if (ai > ac) {
        const float x0 = (iw - ih * ac) / 2;
        return {{x0, 0, x0 + ih * ac, ih}, c};
      }
      // The image is as tall in proportion as the content or taller, so the full width stays and
      // top and bottom are cut equally; with equal proportions y0 is 0.
      const float y0 = (ih - iw / ac) / 2;
      return {{0, y0, iw, y0 + iw / ac}, c};
    }
    case Stretch::Fit:
      break;
  }
  // The smaller ratio makes both sides fit: 1600 x 900 into 400 x 400 gives s 0.25, a 400 x 225
  // picture with 87.5 px free above and below.
  const float s = std::min(cw / iw, ch / ih);
  const float dx = ox + (cw - iw * s) / 2, dy = oy + (ch - ih * s) / 2;
  return {{0, 0, iw, ih}, {dx, dy, dx + iw * s, dy + ih * s}};
}

std::optional<FileKey> file_key(std::string_view image_path) {
  namespace fs = std::filesystem;
  // System calls end a path at the first NUL, so a text with one inside would name a different
  // file than the whole text does.
  if (image_path.empty() || image_path.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  // Resolves links and the current folder, and reads the file's status: nothing is opened.
  const fs::path resolved = fs::canonical(fs::path(std::string(image_path)), ec);
  // Each filesystem call overwrites ec, so it is tested after every call: first for canonical,
  // then, once status has run, for status.
  if (ec || !fs::is_regular_file(fs::status(resolved, ec)) || ec) return std::nullopt;
  const std::uintmax_t size = fs::file_size(resolved, ec);
  if (ec) return std::nullopt;
  const fs::file_time_type written = fs::last_write_time(resolved, ec);
  if (ec) return std::nullopt;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch());
  // The key holds the resolved path, so a link and its target share one key. The time is only
  // compared for equality, so the file clock's epoch does not matter.
  return FileKey{resolved.string(), size, ns.count()};
}

const GarageCoverState::Image* cover_image(GarageCoverState& st, const FileKey& key, RectF content,
                                           Stretch stretch) {
  const std::uint64_t generation = draw2d::device_generation();
  // A new device generation drops the scaled bitmap and also the failures, so files that failed
  // earlier get another try.
  if (st.generation != generation) {
    st.image.reset();
    st.failed.clear();
    st.generation = generation;
  }
  // An empty or NaN area returns before any file is read and leaves the cached image in place for
  // when the area has room again.
  if (!(content.width() > 0) || !(content.height() > 0)) return nullptr;
  if (std::find(st.failed.begin(), st.failed.end(), key) != st.failed.end()) return nullptr;
  // The stored decoded size is enough to work out the placement again, so a moved or resized area
  // or another stretch mode is noticed without decoding.
  if (st.image && st.image->key == key &&
      place_image(static_cast<float>(st.image->width), static_cast<float>(st.image->height), content,
                  stretch) == st.image->placement) {
    // A failed scaling stays cached with a null bitmap, so the same file and placement is not read
    // again on each repaint.
    return st.image->scaled ? &*st.image : nullptr;
  }

  // A file not drawn before, or drawn elsewhere: read and decode it (once).
  st.image.reset();
  // Counted before the read, so failed attempts are included.
  ++st.files_read;
  const std::optional<std::string> bytes = platform::ReadFile(key.path, kMaxImageBytes);
  const draw2d::BitmapRef decoded = bytes ? draw2d::decode_bitmap(*bytes, kMaxImagePixels) : nullptr;
  // An unreadable file and an undecodable one end the same way: the key is remembered and not
  // tried again until the file changes, the key is pushed out of the list or the device changes.
  if (!decoded) {
    remember_failure(st, key);
    return nullptr;
  }
  const Placement p = place_image(static_cast<float>(decoded->width()),
                                  static_cast<float>(decoded->height()), content, stretch);
  // The cache holds the scaled part and the original size, not the full decoded bitmap, so a new
  // placement has to read the file again.
  st.image = GarageCoverState::Image{
      key, decoded->width(), decoded->height(), p,
      draw2d::scaled_bitmap(decoded, p.source, side_pixels(p.dest.width()), side_pixels(p.dest.height()))};
  return st.image->scaled ? &*st.image : nullptr;
}

}  // namespace qv::garagecover

namespace qv::paint {

namespace {

using draw2d::RectF;
using garagecover::GarageCoverState;

constexpr float kMargin = 16.0f;
constexpr float kTitleFont = 20.0f;     // scaled
constexpr float kHintFont = 13.0f;      // scaled
constexpr float kTitleAbove = 26.0f;    // scaled: the title's box above the middle
constexpr float kLineBox = 40.0f;       // scaled: the hint's and the note's boxes

struct Options {
  std::string_view image_path;
  garagecover::Stretch stretch;
  // image_path is a view that owns no text, so an Options is made for each paint and not kept.
  explicit Options(const OverlayOptions& o)
      : image_path(overlay_option_str(o, "imagePath", "")),
        stretch(garagecover::stretch_mode(overlay_option_str(o, "stretch", "fit"))) {}
};

struct Formats {
  draw2d::TextFormatRef title, line;
  explicit Formats(float s)
      : title(draw2d::text_format_centered("Barlow", kTitleFont * s, 700)),
        line(draw2d::text_format_centered("Barlow", kHintFont * s, 400)) {}
};

void draw_placeholder(const PaintFrame& f, RectF r, bool garage_note) {
  if (!(r.left < r.right) || !(r.top < r.bottom)) return;
  const Formats fm(f.scale);
  const float s = f.scale;
  // Everything is stacked around the middle. At scale 1 with r from 40 to 340, m is 190: the title
  // takes 164 to 190, the hint 190 to 230 and the note 230 to 270.
  const float m = (r.top + r.bottom) / 2;
  const bool es = overlay_language_spanish();
  draw2d::draw_text(f.target, es ? "COBERTURA" : "COVER", fm.title, {r.left, m - kTitleAbove * s, r.right, m},
                    COLOR_TEXT_DIM);
  draw2d::draw_text(f.target,
                    es ? "Indica la ruta de una imagen en las opciones del overlay."
                       : "Set an image path in the overlay's options.",
                    fm.line, {r.left, m, r.right, m + kLineBox * s}, COLOR_TEXT_DIM);
  if (!garage_note) return;
  draw2d::draw_text(f.target, es ? "(solo visible en garaje)" : "(garage only)", fm.line,
                    {r.left, m + kLineBox * s, r.right, m + 2 * kLineBox * s}, COLOR_TEXT_DIM);
}

// The image the options name, when it can be shown.
const GarageCoverState::Image* options_image(const Options& opt, RectF content, PainterState& state) {
  // The name is checked first, so a path without an image extension never reaches the filesystem.
  // The key is then made anew on each paint, which is how a replaced file is noticed.
  if (opt.image_path.empty() || !garagecover::has_image_extension(opt.image_path)) return nullptr;
  const std::optional<garagecover::FileKey> key = garagecover::file_key(opt.image_path);
  if (!key) return nullptr;
  return garagecover::cover_image(state.record<GarageCoverState>(), *key, content, opt.stretch);
}

}  // namespace

void paint_garage_cover(const PaintFrame& f, PainterState& state) {
  const bool in_garage = f.snapshot.in_garage != 0;
  if (!f.edit && !in_garage) return;
  // The lower limits keep the rectangle from turning inside out in a small window: a width of 20
  // gives left 16 and right 16, an empty area in which neither image nor card is drawn.
  const RectF content{kMargin, f.content_top, std::max(f.width - kMargin, kMargin),
                      std::max(f.height - kMargin, f.content_top)};
  // Reached only in edit mode. The card stands in even when an image is set, and the options and
  // the file are not looked at.
  if (!in_garage) {
    draw_placeholder(f, content, true);
    return;
  }
  const Options opt(f.options);
  const GarageCoverState::Image* image = options_image(opt, content, state);
  if (image == nullptr) {
    draw_placeholder(f, content, false);
    return;
  }
  // The scaled bitmap already holds just the cropped part, so the whole of it is drawn; applying
  // placement.source here would crop a second time.
  const float w = static_cast<float>(image->scaled->width());
  const float h = static_cast<float>(image->scaled->height());
  f.target.draw_bitmap(image->scaled, image->placement.dest, 1.0f, {0, 0, w, h});
}

}  // namespace qv::paint
