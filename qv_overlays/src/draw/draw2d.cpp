/*
 * Makes the resources that drawing calls refer to: text formats, shaped text blocks, bitmaps and
 * SVG documents, using Pango, gdk-pixbuf, librsvg and Cairo. Formats come from a per-thread cache,
 * and measuring or drawing text hands them on to the text engine or the canvas. Encoded images,
 * raw pixels, scaled copies and SVG renders end as ARGB32 Cairo surfaces that a Bitmap takes over
 * and later destroys. The block, bitmap and SVG factories return null for input they cannot use,
 * so callers must check.
 */
#include "qv_overlays/src/draw/draw2d.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <librsvg/rsvg.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <unordered_map>

#include "fmt/format.h"
#include "platform/file_io.h"
#include "platform/numeric.h"
#include "qv_overlays/src/draw/text_engine.h"

namespace qv::draw2d {

std::atomic<std::uint64_t> DEVICE_GENERATION{0};

// ---- Text formats ---------------------------------------------------------------------------

bool TextFormatKey::operator==(const TextFormatKey& o) const {
  // Sizes are compared by their bits, so a NaN size equals itself and is found again in the cache;
  // 0.0 and -0.0 count as different keys, in line with the hash.
  if (family != o.family || std::bit_cast<std::uint32_t>(size) != std::bit_cast<std::uint32_t>(o.size) ||
      weight != o.weight || mode != o.mode) {
    return false;
  }
  // `trailing` plays no part in a centred format, so two centred keys that differ only there share
  // one entry.
  return mode == TextLayoutMode::Centered || trailing == o.trailing;
}

namespace {

struct TextFormatKeyHash {
  std::size_t operator()(const TextFormatKey& k) const {
    std::size_t h = std::hash<std::string>{}(k.family);
    auto mix = [&h](std::size_t v) { text_engine::hash_mix(h, v); };
    mix(std::bit_cast<std::uint32_t>(k.size));
    mix(static_cast<std::uint32_t>(k.weight));
    mix(static_cast<std::uint8_t>(k.mode));
    // Left out for centred formats because equality ignores it there: equal keys must hash alike,
    // or the map would miss an entry it already holds.
    if (k.mode != TextLayoutMode::Centered) mix(k.trailing ? 1 : 0);
    return h;
  }
};

constexpr std::size_t kTextFormatCacheLimit = 64;

std::unordered_map<TextFormatKey, TextFormatRef, TextFormatKeyHash>& format_cache() {
  // One cache per thread needs no lock, but the same attributes asked for on two threads give two
  // distinct format objects.
  thread_local std::unordered_map<TextFormatKey, TextFormatRef, TextFormatKeyHash> cache;
  return cache;
}

// A NaN, infinite, zero or negative size falls back to kMinFontSize. Only the pixel size is
// replaced; the key keeps the size that was asked for, so a later lookup with the same bad size
// still matches.
float usable_size(float size) { return std::isfinite(size) && size > 0 ? size : kMinFontSize; }

}  // namespace

TextFormat::TextFormat(TextFormatKey key)
    : key_(std::move(key)), pixel_size_(usable_size(key_.size)) {
  text_engine::ensure_fonts();
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, key_.family.c_str());
  // Pango weights run from 1 to 1000, so 0 becomes 1 and 1200 becomes 1000.
  pango_font_description_set_weight(d, static_cast<PangoWeight>(std::clamp(key_.weight, 1, 1000)));
  pango_font_description_set_style(d, PANGO_STYLE_NORMAL);
  pango_font_description_set_stretch(d, PANGO_STRETCH_NORMAL);
  // An absolute size is in device units and is not scaled by the font resolution, as a point size
  // would be. Pango counts in 1/1024 units, so 16 pixels become 16384.
  pango_font_description_set_absolute_size(d, static_cast<double>(pixel_size_) * PANGO_SCALE);
  desc_ = d;
}

TextFormat::~TextFormat() { pango_font_description_free(static_cast<PangoFontDescription*>(desc_)); }

// The counters belong to the calling thread, so work done on one thread does not show in the
// figures of another.
DrawStats& draw_stats() {
  thread_local DrawStats stats;
  return stats;
}

TextFormatRef text_format(std::string_view family, float size, std::int32_t weight,
                          TextLayoutMode mode, bool trailing) {
  auto& cache = format_cache();
  TextFormatKey key{std::string(family), size, weight, mode, trailing};
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // A full cache is emptied as a whole: the 65th distinct key clears the 64 entries and is then
  // stored alone. Formats still held elsewhere live on through their shared pointers, but asking
  // for them again makes a new object.
  if (cache.size() >= kTextFormatCacheLimit) cache.clear();
  ++draw_stats().formats_made;
  // The format gets its own copy of the key, because the original is moved into the map on the
  // next line.
  auto format = std::make_shared<const TextFormat>(key);
  cache.emplace(std::move(key), format);
  return format;
}

TextFormatRef text_format_with(std::string_view family, float size, std::int32_t weight,
                               bool trailing) {
  return text_format(family, size, weight, TextLayoutMode::Aligned, trailing);
}

TextFormatRef text_format_centered(std::string_view family, float size, std::int32_t weight) {
  return text_format(family, size, weight, TextLayoutMode::Centered, false);
}

std::size_t text_format_cache_size() { return format_cache().size(); }

TextFormatRef single_line_format(const TextFormatRef& format) {
  // Null and already single-line formats come back as they are. Others go through the cache with
  // `trailing` false, so formats that differ only in mode or alignment share one single-line
  // variant.
  if (!format || format->mode() == TextLayoutMode::SingleLine) return format;
  const TextFormatKey& k = format->key();
  return text_format(k.family, k.size, k.weight, TextLayoutMode::SingleLine, false);
}

TextExtent text_extent(const TextFormatRef& format, std::string_view text) {
  if (text.empty() || !format) return {};
  return text_engine::line_extent(single_line_format(format), text);
}

RectF text_ink(const TextFormatRef& format, std::string_view text, RectF rect) {
  // Nothing to draw gives an empty box at the rectangle's top left corner, not at the origin.
  if (text.empty() || !format) return {rect.left, rect.top, rect.left, rect.top};
  return text_engine::ink_box(format, text, rect);
}

void draw_text(Canvas& target, std::string_view text, const TextFormatRef& format, RectF rect,
               Color color) {
  if (text.empty() || !format) return;
  target.draw_text_in(text, format, rect, color);
}

// ---- Text blocks ----------------------------------------------------------------------------

TextBlock::~TextBlock() {
  if (!layout_) return;
  // The layout is released under the same font lock it was shaped under in text_block. The check
  // above avoids taking the lock for a block that never got a layout.
  const auto lock = text_engine::lock_fonts();
  g_object_unref(layout_);
}

namespace {
guint16 channel16(float v) {
  // Maps 0 to 1 onto Pango's 16-bit channels, with values outside clamped first: 0.2 gives 13107
  // and 1.5 gives 65535.
  return platform::saturating_round<guint16>(static_cast<double>(std::clamp(v, 0.0f, 1.0f)) * 65535.0);
}
}  // namespace

TextBlockRef text_block(const TextFormatRef& format, std::string_view text, float max_width,
                        std::vector<TextRun> runs) {
  if (!format) return nullptr;
  std::shared_ptr<TextBlock> block(new TextBlock());
  std::string storage;
  // The block keeps its own cleaned copy. Run offsets are applied to this text, so they count its
  // bytes and not those of the argument.
  block->text_ = std::string(text_engine::clean_text(text, storage));
  block->max_width_ = max_width;
  block->format_ = format;
  const std::string& t = block->text_;
  const std::size_t n = t.size();
  // Moves an offset back to the first byte of its UTF-8 character, after capping it at the length.
  // In "aéb", which has 4 bytes, offset 2 falls inside the é and becomes 1, while offset 9 becomes
  // 4.
  auto char_start = [&t, n](std::size_t i) {
    i = std::min(i, n);
    while (i > 0 && i < n && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) --i;
    return i;
  };
  for (TextRun& r : runs) {
    // The end is settled first so that the beginning can be capped by it: a reversed run such as 5
    // to 2 becomes the empty run 2 to 2, not a range that runs backwards.
    r.end = char_start(r.end);
    r.begin = std::min(char_start(r.begin), r.end);
  }
  block->runs_ = std::move(runs);

  ++draw_stats().layouts_shaped;
  // Held until the function returns, as shaping uses the engine's context. Being declared after
  // `block`, it is released first if the function is left by an exception, so the block's
  // destructor can take the lock itself.
  const auto lock = text_engine::lock_fonts();
  PangoLayout* l = pango_layout_new(text_engine::context());
  // The block owns the layout from here on, and its destructor releases it on every way out.
  block->layout_ = l;
  pango_layout_set_font_description(
      l, static_cast<const PangoFontDescription*>(format->font_description()));
  pango_layout_set_text(l, block->text_.data(), static_cast<int>(n));
  pango_layout_set_width(l, text_engine::to_pango_units(max_width));
  pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_alignment(l, PANGO_ALIGN_LEFT);
  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, text_engine::no_hyphens());
  for (const TextRun& r : block->runs_) {
    auto add = [&](PangoAttribute* a) {
      a->start_index = static_cast<guint>(r.begin);
      a->end_index = static_cast<guint>(r.end);
      // The list takes ownership of the attribute, so it is not freed here. The byte range must be
      // set before the insertion, since the list is ordered by start index.
      pango_attr_list_insert(attrs, a);
    };
    if (r.weight) add(pango_attr_weight_new(static_cast<PangoWeight>(std::clamp(*r.weight, 1, 1000))));
    if (r.color) {
      add(pango_attr_foreground_new(channel16(r.color->r), channel16(r.color->g), channel16(r.color->b)));
      // Pango reads an alpha of 0 as "not set"; the smallest step is as good as invisible.
      add(pango_attr_foreground_alpha_new(std::max<guint16>(channel16(r.color->a), 1)));
    }
  }
  pango_layout_set_attributes(l, attrs);
  // The layout holds its own reference to the list, so only the local one is dropped.
  pango_attr_list_unref(attrs);
  PangoRectangle logical;
  // Pango lays text out lazily: line breaking and shaping happen at the latest in this call, so it
  // must come after the width, wrap mode and attributes are set, and under the font lock. The
  // extents are in Pango units, so a width of 20480 is 20 pixels.
  pango_layout_get_extents(l, nullptr, &logical);
  text_engine::hold_layout_fonts(l, nullptr);
  block->width_ = static_cast<float>(logical.width) / PANGO_SCALE;
  block->height_ = static_cast<float>(logical.height) / PANGO_SCALE;
  return block;
}

// ---- Bitmaps --------------------------------------------------------------------------------

Bitmap::~Bitmap() {
  if (surface_) cairo_surface_destroy(static_cast<cairo_surface_t*>(surface_));
}

namespace {

// Premultiplied ARGB32 from straight-alpha RGB(A) rows; none when Cairo cannot hold the size.
cairo_surface_t* surface_from_rows(int width, int height, const std::uint8_t* pixels,
                                   std::size_t row_stride, int channels) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  // Cairo reports a failure through the surface's status and not with a null pointer; the error
  // surface still has to be destroyed.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  // Cairo requires a flush before its pixels are touched directly and mark_dirty afterwards, so
  // that it does not go on using cached contents.
  cairo_surface_flush(s);
  unsigned char* out = cairo_image_surface_get_data(s);
  const int out_stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < height; ++y) {
    // The row offset is computed in std::size_t, since `y` times the stride could overflow an int
    // for a large image.
    const std::uint8_t* src = pixels + static_cast<std::size_t>(y) * row_stride;
    auto* dst = reinterpret_cast<std::uint32_t*>(out + static_cast<std::size_t>(y) * out_stride);
    for (int x = 0; x < width; ++x, src += channels) {
      const std::uint32_t a = channels == 4 ? src[3] : 255;
      // Adding 127 rounds the division to the nearest value: 200 at alpha 128 gives 25727 / 255 =
      // 100. Alpha 255 leaves a channel unchanged and alpha 0 makes it 0.
      auto pm = [a](std::uint32_t c) { return (c * a + 127) / 255; };
      // Cairo defines ARGB32 as a native-endian 32-bit word, so the channels are placed by shifts
      // and not by byte position.
      dst[x] = (a << 24) | (pm(src[0]) << 16) | (pm(src[1]) << 8) | pm(src[2]);
    }
  }
  cairo_surface_mark_dirty(s);
  return s;
}

}  // namespace

namespace {

// The decoder of the image in `bytes`, by its signature; null for anything else.
const char* image_type(std::string_view bytes) {
  // substr stops at the end of the data, so input shorter than a signature, even empty input,
  // simply does not match.
  auto starts = [bytes](std::string_view magic) { return bytes.substr(0, magic.size()) == magic; };
  using namespace std::string_view_literals;
  if (starts("\x89PNG\r\n\x1a\n"sv)) return "png";
  if (starts("\xFF\xD8\xFF"sv)) return "jpeg";
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return "gif";
  if (starts("BM"sv)) return "bmp";
  // The `sv` suffix keeps the zero byte inside the signature; as a plain C string it would end
  // there and compare fewer bytes.
  if (starts("II*\0"sv) || starts("MM\0*"sv)) return "tiff";
  return nullptr;
}

// State shared between decode_bitmap and the loader's signal handlers. It lives on decode_bitmap's
// stack, which works because the handlers run inside the loader's write and close calls.
struct DecodeWatch {
  std::int64_t max_pixels = 0;
  bool too_large = false;
  std::vector<bool> rows_done;  // the image's rows the decoder has written
};

// Called by the decoder once the header is read, before the pixels are allocated: a size of 0 by
// 0 makes the decoder stop there.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* check = static_cast<DecodeWatch*>(data);
  // The product is taken in 64 bits: 65536 by 65536 is 4294967296, which does not fit an int.
  if (width <= 0 || height <= 0 ||
      static_cast<std::int64_t>(width) * static_cast<std::int64_t>(height) > check->max_pixels) {
    check->too_large = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
}

void on_area_prepared(GdkPixbufLoader* loader, gpointer data) {
  if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
    // The rows can only be counted once the pixbuf exists. From here each one starts as not
    // written.
    static_cast<DecodeWatch*>(data)->rows_done.assign(
        static_cast<std::size_t>(std::max(gdk_pixbuf_get_height(pixbuf), 0)), false);
  }
}

void on_area_updated(GdkPixbufLoader*, int /*x*/, int y, int /*width*/, int height, gpointer data) {
  std::vector<bool>& rows = static_cast<DecodeWatch*>(data)->rows_done;
  // The reported area is cut to the rows that exist: y = -2 with height 5 marks rows 0 to 2.
  // Columns are not tracked, and before the rows are set up nothing is marked.
  const auto first = static_cast<std::size_t>(std::clamp<std::int64_t>(y, 0, static_cast<std::int64_t>(rows.size())));
  const auto last = static_cast<std::size_t>(
      std::clamp<std::int64_t>(std::int64_t{y} + height, 0, static_cast<std::int64_t>(rows.size())));
  std::fill(rows.begin() + static_cast<std::ptrdiff_t>(first), rows.begin() + static_cast<std::ptrdiff_t>(last), true);
}

// The pixbuf's pixels as premultiplied ARGB32; none for a layout other than 8-bit RGB(A).
cairo_surface_t* surface_from_pixbuf(GdkPixbuf* pixbuf) {
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4)) {
    return nullptr;
  }
  return surface_from_rows(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf),
                           gdk_pixbuf_read_pixels(pixbuf),
                           static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf)), channels);
}

}  // namespace

BitmapRef decode_bitmap(std::string_view bytes, std::int64_t max_pixels) {
  const char* type = image_type(bytes);
  if (!type) return nullptr;
  GError* error = nullptr;
  // Naming the type restricts decoding to the format the signature showed, instead of letting the
  // library choose among its installed decoders. It fails when there is no decoder for that type.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
  if (!loader) {
    if (error) g_error_free(error);
    return nullptr;
  }
  DecodeWatch check{max_pixels, false, {}};
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &check);
  g_signal_connect(loader, "area-prepared", G_CALLBACK(on_area_prepared), &check);
  g_signal_connect(loader, "area-updated", G_CALLBACK(on_area_updated), &check);
  // In pieces, so that nothing past the header reaches the decoder of an image that is too large.
  constexpr std::size_t kPiece = 64 * 1024;
  // Collects failures from the writes and the close. The close comes first in the condition after
  // the loop, so it runs even when a write failed or the image was too large: a loader must be
  // closed before its last reference is dropped.
  bool ok = true;
  for (std::size_t at = 0; ok && !check.too_large && at < bytes.size(); at += kPiece) {
    // The last piece is shorter: 150000 bytes go in as 65536, 65536 and 18928.
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), n, &error) != 0;
    if (error) {
      // GLib expects the error pointer to be null at the next call that may set it, so it is freed
      // and cleared each time.
      g_error_free(error);
      error = nullptr;
    }
  }
  // A decoder that could not finish reports it here. Some decoders end a file cut short in
  // the middle of its pixels without an error: an image with rows never written is not used
  // either.
  ok = gdk_pixbuf_loader_close(loader, &error) != 0 && ok && !check.too_large &&
       std::find(check.rows_done.begin(), check.rows_done.end(), false) == check.rows_done.end();
  if (error) g_error_free(error);
  BitmapRef result;
  // The pixbuf belongs to the loader. Its pixels are copied into a surface before the loader is
  // released below.
  if (GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
    const std::int64_t pixels = static_cast<std::int64_t>(gdk_pixbuf_get_width(pixbuf)) *
                                gdk_pixbuf_get_height(pixbuf);
    // The limit is checked again on the pixbuf itself, as the earlier check only saw the size
    // announced by the header.
    cairo_surface_t* surface = pixels <= max_pixels ? surface_from_pixbuf(pixbuf) : nullptr;
    if (surface) {
      result = Bitmap::adopt(surface, gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf));
    }
  }
  g_object_unref(loader);
  return result;
}

BitmapRef load_bitmap(const std::filesystem::path& path) {
  const std::optional<std::string> bytes = platform::ReadFile(path);
  return bytes ? decode_bitmap(*bytes) : nullptr;
}

BitmapRef scaled_bitmap(const BitmapRef& bitmap, RectF source, int width, int height) {
  if (!bitmap || width < 1 || height < 1 || width > kMaxScaledBitmapSide ||
      height > kMaxScaledBitmapSide ||
      static_cast<std::int64_t>(width) * height > kMaxDecodedPixels) {
    return nullptr;
  }
  const double sw = source.width(), sh = source.height();
  // A zero width or height would make the scale below divide by zero, and values that are not
  // finite would give Cairo an unusable matrix.
  if (!std::isfinite(source.left) || !std::isfinite(source.top) || !std::isfinite(sw) ||
      !std::isfinite(sh) || sw <= 0 || sh <= 0) {
    return nullptr;
  }
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  cairo_t* cr = cairo_create(s);
  // Cairo applies the transform added last to the points first, so the source corner moves to the
  // origin and is then scaled. With a source from x = 10 to 30 and a width of 40, x = 20 lands at
  // (20 - 10) * 2 = 20.
  cairo_scale(cr, width / sw, height / sh);
  cairo_translate(cr, -source.left, -source.top);
  cairo_set_source_surface(cr, static_cast<cairo_surface_t*>(bitmap->surface()), 0, 0);
  // The pattern is owned by the context and must not be destroyed here.
  cairo_pattern_t* pattern = cairo_get_source(cr);
  // Done once per size: the filter that averages every source pixel when shrinking.
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
  // Repeats the edge pixels outside the bitmap, so that filtering at its border does not mix in
  // transparency.
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  return Bitmap::adopt(s, width, height);
}

// Takes over the caller's reference to the surface, which the destructor releases, so the caller
// must not destroy it. The size is stored as given and has to match the surface.
std::shared_ptr<const Bitmap> Bitmap::adopt(void* surface, int width, int height) {
  std::shared_ptr<Bitmap> b(new Bitmap());
  b->width_ = width;
  b->height_ = height;
  b->surface_ = surface;
  return b;
}

BitmapRef bitmap_from_rgba(int width, int height, const std::uint8_t* rgba) {
  if (width <= 0 || height <= 0 || !rgba) return nullptr;
  // Rows are read as tightly packed, four bytes per pixel: a 3 by 2 image needs 24 bytes at
  // `rgba`.
  cairo_surface_t* s = surface_from_rows(width, height, rgba, static_cast<std::size_t>(width) * 4, 4);
  if (!s) return nullptr;
  return Bitmap::adopt(s, width, height);
}

BitmapRef blank_bitmap(int width, int height) {
  if (width < 1 || height < 1 || width > kMaxBitmapSide || height > kMaxBitmapSide) return nullptr;
  // Cairo clears a new image surface to zero, so the bitmap starts fully transparent.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  return Bitmap::adopt(s, width, height);
}

// ---- SVG documents --------------------------------------------------------------------------

SvgDocument::~SvgDocument() {
  if (handle_) g_object_unref(handle_);
}

void SvgDocument::set_current_color(Color c) const {
  // Skips building and parsing a style sheet when the colour is already set. The document's handle
  // is changed in place, so the colour holds for later renders through any reference to it.
  if (current_color_ == c) return;
  auto channel = [](float v) {
    return platform::saturating_round<int>(static_cast<double>(std::clamp(v, 0.0f, 1.0f)) * 255.0);
  };
  // The user-origin sheet sets the root's colour, which `currentColor` inherits.
  const std::string css = fmt::format("svg {{ color: rgba({}, {}, {}, {:.4f}); }}", channel(c.r),
                                      channel(c.g), channel(c.b),
                                      std::isnan(c.a) ? 0.0f : std::clamp(c.a, 0.0f, 1.0f));
  GError* error = nullptr;
  if (rsvg_handle_set_stylesheet(static_cast<RsvgHandle*>(handle_),
                                 reinterpret_cast<const guint8*>(css.data()), css.size(), &error)) {
    // Remembered only on success, so a sheet that was refused is tried again on the next call.
    current_color_ = c;
  }
  if (error) g_error_free(error);
}

SvgDocumentRef svg_document(std::string_view bytes, float viewport_width, float viewport_height) {
  // Written as a negated conjunction: NaN, infinite, zero and negative sizes are all turned away
  // before any parsing.
  if (!(std::isfinite(viewport_width) && viewport_width > 0 && std::isfinite(viewport_height) &&
        viewport_height > 0)) {
    return nullptr;
  }
  GError* error = nullptr;
  RsvgHandle* h = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(bytes.data()),
                                            bytes.size(), &error);
  if (error) g_error_free(error);
  if (!h) return nullptr;
  // CSS defines an inch as 96 pixels, so a length of 0.5in in the document comes out as 48.
  rsvg_handle_set_dpi(h, 96.0);
  ++draw_stats().svg_documents_made;
  std::shared_ptr<SvgDocument> doc(new SvgDocument());
  doc->handle_ = h;
  doc->viewport_w_ = viewport_width;
  doc->viewport_h_ = viewport_height;
  // The ink librsvg reports for a document rendered at its own size (given in pixels): the
  // viewport is then that size, and the ink is in its units whichever way librsvg fits a
  // document into a viewport.
  gboolean has_width = FALSE, has_height = FALSE, has_viewbox = FALSE;
  RsvgLength width{}, height{};
  RsvgRectangle viewbox{};
  rsvg_handle_get_intrinsic_dimensions(h, &has_width, &width, &has_height, &height, &has_viewbox, &viewbox);
  // Needs both sizes in pixels and within 0.001 of the viewport: 24 matches 24.0005 but not 24.01.
  // Otherwise the ink box keeps its initial value and the document is still returned.
  const bool own_size = has_width && has_height && width.unit == RSVG_UNIT_PX && height.unit == RSVG_UNIT_PX &&
                        std::fabs(width.length - viewport_width) < 1e-3 &&
                        std::fabs(height.length - viewport_height) < 1e-3;
  const RsvgRectangle viewport{0, 0, viewport_width, viewport_height};
  RsvgRectangle ink{}, logical{};
  if (own_size && rsvg_handle_get_geometry_for_layer(h, nullptr, &viewport, &ink, &logical, &error) && std::isfinite(ink.x) &&
      std::isfinite(ink.y) && std::isfinite(ink.width) && std::isfinite(ink.height) && ink.width >= 0 &&
      ink.height >= 0) {
    // librsvg gives a corner and a size, while RectF holds edges: x = 2 with width 20 becomes left
    // 2 and right 22.
    doc->ink_ = RectF{static_cast<float>(ink.x), static_cast<float>(ink.y), static_cast<float>(ink.x + ink.width),
                      static_cast<float>(ink.y + ink.height)};
  }
  if (error) g_error_free(error);
  return doc;
}

BitmapRef rasterize_svg(const SvgDocumentRef& doc, int width, int height, const Matrix& m) {
  if (!doc || width < 1 || height < 1 || width > kMaxSvgRasterSide || height > kMaxSvgRasterSide) {
    return nullptr;
  }
  // A matrix with a value that is not finite would put the Cairo context into an error state, so
  // it is refused before anything is allocated.
  for (float v : {m.m11, m.m12, m.m21, m.m22, m.dx, m.dy}) {
    if (!std::isfinite(v)) return nullptr;
  }
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  cairo_t* cr = cairo_create(s);
  cairo_matrix_t cm;
  // The fields pass in this order unchanged, because Cairo's xx, yx, xy, yy follow the same
  // row-vector layout as Matrix: x' = m11 * x + m21 * y + dx.
  cairo_matrix_init(&cm, m.m11, m.m12, m.m21, m.m22, m.dx, m.dy);
  cairo_set_matrix(cr, &cm);
  const RsvgRectangle viewport{0, 0, doc->viewport_width(), doc->viewport_height()};
  GError* error = nullptr;
  // An error here does not turn the result into null: the bitmap is returned with whatever was
  // drawn.
  rsvg_handle_render_document(static_cast<RsvgHandle*>(doc->handle()), cr, &viewport, &error);
  if (error) g_error_free(error);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  return Bitmap::adopt(s, width, height);
}

}  // namespace qv::draw2d
