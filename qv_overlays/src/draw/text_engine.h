#pragma once
// Text shaping for the drawing layer: the fonts registered with fontconfig, the calling
// thread's Pango context (fixed font options, 96 dpi, "en-us") and its cache of shaped layouts.

#include <cairo.h>
#include <pango/pango.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv_overlays/src/draw/draw2d.h"

namespace qv::draw2d::text_engine {

// Registers the Barlow files once per process: the folder named by the environment variable
// QV_FONT_DIR, else the one the build was configured with. Without them fontconfig's fallback
// fonts are used, and that is said once (font_check.h). Returns the folder registered, or empty.
const std::string& ensure_fonts();

// The calling thread's Pango context (used with lock_fonts() held).
PangoContext* context();

// Every thread has a Pango font map of its own, but Cairo shares what lies beneath between all
// threads: one scaled font for each face, size, options and transform (through a process-wide
// cache) and one FreeType face for each font file. Cairo is not safe when threads use them at
// once: a scaled font whose last reference goes may be taken up again from that cache by another
// thread meanwhile (an assertion aborts the program) or have its glyphs evicted by another
// thread while it is freed (both threads then wait for each other for ever), and with more than
// ten font files in use Cairo closes a face that another thread is reading glyphs from (a
// crash). So text is shaped, measured and rendered, and layouts and Pango fonts let go, with
// the lock lock_fonts() takes, by one thread at a time; other drawing (the text masks already
// made included) goes on meanwhile. And every scaled font that text is shaped or drawn with is
// held from the first time it is met until the process ends, so that none is ever freed, not
// even where Pango lets a thread's fonts go as the thread ends. At most kMaxHeldScaledFonts are
// held (the fonts of a few hundred formats in a few transforms); later ones are left to Cairo.
[[nodiscard]] std::unique_lock<std::recursive_mutex> lock_fonts();
void hold_scaled_font(cairo_scaled_font_t* font);
// Holds the scaled font `cr` draws with now (after cairo_set_scaled_font Cairo makes one of its
// own for the target's font options and the transform).
void hold_drawing_font(cairo_t* cr);
// Holds the scaled fonts of the layout's runs and, with `cr`, those `cr` draws them with.
void hold_layout_fonts(PangoLayout* layout, cairo_t* cr);
inline constexpr std::size_t kMaxHeldScaledFonts = 4096;

// A new attribute (for the whole text) that keeps Pango from adding a hyphen where it breaks a
// word between characters.
PangoAttribute* no_hyphens();

// Folds `v` into the hash `h` (the cache keys of formats and layouts).
inline void hash_mix(std::size_t& h, std::size_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
}

// A width in pixels as Pango units: negative and NaN widths give 0, huge ones saturate.
int to_pango_units(float pixels);

// `text` as Pango takes it: valid UTF-8 without NUL bytes. Returns `text` itself when it is
// already clean, else a repaired copy held in `storage`.
std::string_view clean_text(std::string_view text, std::string& storage);

// The glyphs of one font of a shaped layout, positioned from the layout's top-left corner.
struct GlyphRun {
  cairo_scaled_font_t* font = nullptr;  // a reference of the run's own
  std::vector<cairo_glyph_t> glyphs;
};

// A layout's glyphs rendered once into an alpha mask, for drawing without a transform.
struct TextMask {
  cairo_surface_t* surface = nullptr;  // A8; none when the text has no ink or is too large
  float fx = -1, fy = -1;              // the fractional origin it was rendered for
  int ox = 0, oy = 0;                  // the mask's offset from the whole-pixel origin
  // The whole pixels its glyphs' origins went to (x, y of each glyph in turn); none when one
  // lay too near a half pixel to say. Another fraction that puts every glyph on the same
  // pixels is drawn with the same mask.
  std::optional<std::vector<std::int32_t>> spots;
};

struct ShapedLayout;

// A shaped layout and where its origin goes for a layout rectangle.
struct PlacedLayout {
  PangoLayout* layout = nullptr;                   // owned by the thread's cache; none for a
                                                   // text shaped without one (one simple line)
  const std::vector<GlyphRun>* runs = nullptr;     // the layout's glyphs, ready for Cairo
  ShapedLayout* shaped = nullptr;
  float x = 0, y = 0;
};

// The thread's cached layout of `text` in `format` for `rect` (keyed by format, text and, where
// the mode uses it, the box width), shaped on a miss. The cache holds at most
// kLayoutCacheLimit layouts and is emptied whole when a new one would exceed that.
PlacedLayout place(const TextFormatRef& format, std::string_view text, RectF rect);

// The logical size in pixels of `text` on one line in `format`, which must be a single-line
// format (mode 3): the layout draw_text draws in that format, so measuring it costs a cache hit
// once it has been drawn or measured.
TextExtent line_extent(const TextFormatRef& format, std::string_view text);

// The ink box in pixels of `text` laid out in `format` for `rect`, where place() puts it: the
// layout draw_text draws, from the same cache.
RectF ink_box(const TextFormatRef& format, std::string_view text, RectF rect);

// The placed layout's mask, drawn at (floor(x) + ox, floor(y) + oy); none for a text without
// ink or too large to keep as a mask (draw its runs instead). Glyph origins land on the same
// pixels as when the runs are drawn at (x, y): Cairo rounds each glyph's origin to a whole
// pixel, so a mask is rendered for each fractional part the placement takes, and serves every
// other fractional part that puts each glyph on the same pixel.
const TextMask* text_mask(const PlacedLayout& placed);

// What shaping a text gives (for tests): the glyphs with their fonts and origins, the logical
// extents and the ink box in whole pixels; `simple` when it was shaped without a PangoLayout.
// With `with_layout` the text goes through a PangoLayout whatever it is.
struct ShapeSummary {
  struct Glyph {
    const void* font;
    unsigned long index;
    double x, y;
    friend bool operator==(const Glyph&, const Glyph&) = default;
  };
  std::vector<Glyph> glyphs;
  float logical_x = 0, logical_w = 0, logical_h = 0;
  std::array<int, 4> ink{};
  bool simple = false;
};
ShapeSummary summarize_shape(const TextFormatRef& format, std::string_view text, float box_width, bool with_layout);

inline constexpr std::size_t kLayoutCacheLimit = 2048;
std::size_t layout_cache_size();
void clear_layout_cache();

}  // namespace qv::draw2d::text_engine
