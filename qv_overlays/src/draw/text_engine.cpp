#include "qv_overlays/src/draw/text_engine.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <array>
#include <bit>
#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/numeric.h"
#include "platform/paths.h"
#include "platform/utf8.h"
#include "qv_overlays/src/draw/font_check.h"

#ifndef QV_FONT_DIR
#define QV_FONT_DIR ""
#endif

namespace qv::draw2d::text_engine {
namespace {

std::string register_font_dir() {
  std::string dir = platform::GetEnv("QV_FONT_DIR");
  const bool from_environment = !dir.empty();
  if (dir.empty()) dir = QV_FONT_DIR;
  std::error_code ec;
  const bool added = !dir.empty() && std::filesystem::is_directory(dir, ec) &&
                     FcConfigAppFontAddDir(nullptr, reinterpret_cast<const FcChar8*>(dir.c_str()));
  report_missing_fonts(dir, from_environment);
  return added ? dir : std::string();
}

struct LayoutKey {
  const TextFormat* format;
  std::string text;
  std::uint32_t width_bits;
};
struct LayoutKeyView {
  const TextFormat* format;
  std::string_view text;
  std::uint32_t width_bits;
};

struct LayoutKeyHash {
  using is_transparent = void;
  std::size_t operator()(const LayoutKeyView& k) const {
    std::size_t h = std::hash<std::string_view>{}(k.text);
    hash_mix(h, std::hash<const void*>{}(k.format));
    hash_mix(h, std::hash<std::uint32_t>{}(k.width_bits));
    return h;
  }
  std::size_t operator()(const LayoutKey& k) const {
    return (*this)(LayoutKeyView{k.format, k.text, k.width_bits});
  }
};
struct LayoutKeyEq {
  using is_transparent = void;
  static LayoutKeyView view(const LayoutKey& k) { return {k.format, k.text, k.width_bits}; }
  static LayoutKeyView view(const LayoutKeyView& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const LayoutKeyView x = view(a), y = view(b);
    return x.format == y.format && x.width_bits == y.width_bits && x.text == y.text;
  }
};

}  // namespace

struct ShapedLayout {
  TextFormatRef format;  // keeps the format (and so the key's identity) alive
  PangoLayout* layout = nullptr;  // none for a text shaped without one (shape_simple)
  std::vector<GlyphRun> runs;
  std::vector<TextMask> masks;  // by fractional origin; at most kMasksPerLayout
  float logical_x = 0, logical_w = 0, logical_h = 0;
  PangoRectangle ink{};  // the layout's ink extents in whole pixels (pango_extents_to_pixels)
  ShapedLayout() = default;
  ShapedLayout(const ShapedLayout&) = delete;
  ShapedLayout& operator=(const ShapedLayout&) = delete;
  ShapedLayout(ShapedLayout&& o) noexcept
      : format(std::move(o.format)), layout(std::exchange(o.layout, nullptr)),
        runs(std::move(o.runs)), masks(std::move(o.masks)),
        logical_x(o.logical_x), logical_w(o.logical_w), logical_h(o.logical_h), ink(o.ink) {}
  ~ShapedLayout() {
    clear_masks();
    for (GlyphRun& r : runs) cairo_scaled_font_destroy(r.font);
    if (layout) g_object_unref(layout);
  }
  void clear_masks() {
    for (TextMask& m : masks) {
      if (m.surface) cairo_surface_destroy(m.surface);
    }
    masks.clear();
  }
};

namespace {

// A text drawn at a few different fractional positions keeps a mask for each; large texts are
// drawn glyph by glyph every time rather than kept as big masks.
constexpr std::size_t kMasksPerLayout = 4;
constexpr long kMaxMaskPixels = 16384;

// Appends the glyphs of a shaped string as Cairo draws them, the first origin at (x, baseline);
// missing-glyph boxes are left out.
void append_glyphs(const PangoGlyphString* gs, double x, double baseline, std::vector<cairo_glyph_t>& out) {
  for (int i = 0; i < gs->num_glyphs; ++i) {
    const PangoGlyphInfo& g = gs->glyphs[i];
    if (g.glyph != PANGO_GLYPH_EMPTY && !(g.glyph & PANGO_GLYPH_UNKNOWN_FLAG)) {
      out.push_back({g.glyph, x + static_cast<double>(g.geometry.x_offset) / PANGO_SCALE,
                     baseline + static_cast<double>(g.geometry.y_offset) / PANGO_SCALE});
    }
    x += static_cast<double>(g.geometry.width) / PANGO_SCALE;
  }
}

// The layout's glyphs as Cairo draws them, so a repeated text goes straight to Cairo without
// walking the layout again.
std::vector<GlyphRun> glyph_runs(PangoLayout* layout) {
  std::vector<GlyphRun> runs;
  PangoLayoutIter* iter = pango_layout_get_iter(layout);
  do {
    PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
    if (!run) continue;
    cairo_scaled_font_t* font =
        pango_cairo_font_get_scaled_font(reinterpret_cast<PangoCairoFont*>(run->item->analysis.font));
    if (!font) continue;
    hold_scaled_font(font);
    PangoRectangle logical;
    pango_layout_iter_get_run_extents(iter, nullptr, &logical);
    const double baseline = static_cast<double>(pango_layout_iter_get_baseline(iter)) / PANGO_SCALE;
    GlyphRun out;
    append_glyphs(run->glyphs, static_cast<double>(logical.x) / PANGO_SCALE, baseline, out.glyphs);
    if (out.glyphs.empty()) continue;
    out.font = cairo_scaled_font_reference(font);
    runs.push_back(std::move(out));
  } while (pango_layout_iter_next_run(iter));
  pango_layout_iter_free(iter);
  return runs;
}

// The item a layout of a one-line text of printable ASCII characters in a format makes (one
// font, left to right; the script Latin when the text has letters, else Common), and the
// characters that font has (see shape_simple).
struct SimpleItem {
  PangoItem* item = nullptr;  // none when such a text is not one item of one font
  std::array<bool, 128> covered{};
  SimpleItem() = default;
  SimpleItem(const SimpleItem&) = delete;
  SimpleItem& operator=(const SimpleItem&) = delete;
  SimpleItem(SimpleItem&& o) noexcept : item(std::exchange(o.item, nullptr)), covered(o.covered) {}
  SimpleItem& operator=(SimpleItem&& o) noexcept {
    std::swap(item, o.item);
    covered = o.covered;
    return *this;
  }
  ~SimpleItem() {
    if (item) pango_item_free(item);
  }
};
struct SimpleItems {
  TextFormatRef format;  // keeps the format (and so the key's identity) alive
  SimpleItem letters, no_letters;
};
constexpr std::size_t kSimpleItemsLimit = 128;

struct ThreadText {
  PangoContext* context = nullptr;
  std::unordered_map<LayoutKey, ShapedLayout, LayoutKeyHash, LayoutKeyEq> layouts;
  std::unordered_map<const TextFormat*, SimpleItems> simple_items;

  ThreadText() {
    ensure_fonts();
    const auto lock = lock_fonts();
    context = pango_font_map_create_context(pango_cairo_font_map_get_default());
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_subpixel_order(options, CAIRO_SUBPIXEL_ORDER_DEFAULT);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
    pango_cairo_context_set_resolution(context, 96.0);
    pango_context_set_round_glyph_positions(context, FALSE);
    pango_context_set_language(context, pango_language_from_string("en-us"));
  }
  ~ThreadText() {
    const auto lock = lock_fonts();
    layouts.clear();
    simple_items.clear();
    g_object_unref(context);
    // The thread's font map and its fonts go now, under the lock, not as the thread ends.
    pango_cairo_font_map_set_default(nullptr);
  }
  ThreadText(const ThreadText&) = delete;
  ThreadText& operator=(const ThreadText&) = delete;
};

ThreadText& thread_text() {
  thread_local ThreadText t;
  return t;
}

// The alignment of a format's lines.
PangoAlignment alignment(const TextFormat& format) {
  if (format.mode() == TextLayoutMode::Centered) return PANGO_ALIGN_CENTER;
  return format.trailing() ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT;
}

// The layout of the text in the format, in a box of the width.
PangoLayout* make_layout(const TextFormat& format, std::string_view text, float box_width) {
  PangoLayout* l = pango_layout_new(thread_text().context);
  pango_layout_set_font_description(
      l, static_cast<const PangoFontDescription*>(format.font_description()));
  std::string storage;
  const std::string_view clean = clean_text(text, storage);
  pango_layout_set_text(l, clean.data(), static_cast<int>(clean.size()));
  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, no_hyphens());
  pango_layout_set_attributes(l, attrs);
  pango_attr_list_unref(attrs);
  const PangoAlignment side = alignment(format);
  switch (format.mode()) {
    case TextLayoutMode::Aligned:
      pango_layout_set_width(l, to_pango_units(box_width));
      pango_layout_set_wrap(l, PANGO_WRAP_WORD);
      pango_layout_set_alignment(l, side);
      break;
    case TextLayoutMode::Centered:
      pango_layout_set_width(l, to_pango_units(box_width));
      pango_layout_set_wrap(l, PANGO_WRAP_WORD);
      pango_layout_set_alignment(l, side);
      break;
    case TextLayoutMode::SingleLineEllipsis:
      pango_layout_set_width(l, to_pango_units(box_width));
      pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_END);
      pango_layout_set_alignment(l, side);
      break;
    case TextLayoutMode::SingleLine:
      pango_layout_set_width(l, -1);
      pango_layout_set_alignment(l, side);
      break;
  }
  return l;
}

// The text shaped through a PangoLayout, the way every text can be.
ShapedLayout shape_with_layout(const TextFormatRef& format, std::string_view text, float box_width) {
  ShapedLayout s;
  s.format = format;
  s.layout = make_layout(*format, text, box_width);
  PangoRectangle logical;
  pango_layout_get_extents(s.layout, nullptr, &logical);
  s.logical_x = static_cast<float>(logical.x) / PANGO_SCALE;
  s.logical_w = static_cast<float>(logical.width) / PANGO_SCALE;
  s.logical_h = static_cast<float>(logical.height) / PANGO_SCALE;
  s.runs = glyph_runs(s.layout);
  pango_layout_get_pixel_extents(s.layout, &s.ink, nullptr);
  return s;
}

// The single item of a layout of `probe` in the format, with the characters its font has.
SimpleItem simple_item(const TextFormat& format, const char* probe) {
  SimpleItem out;
  PangoLayout* l = make_layout(format, probe, 1000);
  PangoLayoutLine* line = pango_layout_get_line_readonly(l, 0);
  if (line && line->runs && !line->runs->next && pango_layout_get_line_count(l) == 1) {
    const auto* run = static_cast<const PangoLayoutRun*>(line->runs->data);
    if (run->item && run->item->analysis.font && run->item->analysis.level == 0) {
      out.item = pango_item_copy(run->item);
      hold_scaled_font(pango_cairo_font_get_scaled_font(reinterpret_cast<PangoCairoFont*>(out.item->analysis.font)));
      for (int c = 0x20; c < 0x7F; ++c) out.covered[static_cast<std::size_t>(c)] = pango_font_has_char(out.item->analysis.font, c);
    }
  }
  g_object_unref(l);
  return out;
}

// A text of printable ASCII characters on one line, shaped as one item without a PangoLayout:
// the item a layout makes of such a text (one font that has every character, left to right,
// Latin or Common), shaped as the layout shapes it, placed where the layout places its one
// line. A new text every frame (a clock, a gap) so costs a fraction of a layout, which also
// splits the text into items and lines. None when the text is not such a text, or its line
// would not fit the box of a format that wraps or cuts the text: the layout does that.
std::optional<ShapedLayout> shape_simple(const TextFormatRef& format, std::string_view text, float box_width) {
  if (text.empty() || text.size() > 256) return std::nullopt;
  bool letters = false;
  for (const unsigned char c : text) {
    if (c < 0x20 || c >= 0x7F) return std::nullopt;
    letters = letters || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  }
  ThreadText& t = thread_text();
  auto it = t.simple_items.find(format.get());
  if (it == t.simple_items.end()) {
    if (t.simple_items.size() >= kSimpleItemsLimit) t.simple_items.clear();
    SimpleItems items;
    items.format = format;
    items.letters = simple_item(*format, "A");
    items.no_letters = simple_item(*format, "0");
    it = t.simple_items.emplace(format.get(), std::move(items)).first;
  }
  const SimpleItem& simple = letters ? it->second.letters : it->second.no_letters;
  if (!simple.item) return std::nullopt;
  for (const unsigned char c : text) {
    if (!simple.covered[c]) return std::nullopt;
  }

  PangoItem item = *simple.item;  // the analysis is the template's, not owned here
  item.offset = 0;
  item.length = static_cast<int>(text.size());
  item.num_chars = static_cast<int>(text.size());
  PangoGlyphString* glyphs = pango_glyph_string_new();
  pango_shape_item(&item, text.data(), static_cast<int>(text.size()), nullptr, glyphs, PANGO_SHAPE_NONE);
  PangoRectangle ink, logical;
  pango_glyph_string_extents(glyphs, item.analysis.font, &ink, &logical);

  // Where the layout puts its line: the width of its box, then the alignment.
  const bool wraps = format->mode() != TextLayoutMode::SingleLine;
  const int box = wraps ? to_pango_units(box_width) : -1;
  if (wraps && !(logical.width < box)) {
    pango_glyph_string_free(glyphs);
    return std::nullopt;
  }
  const PangoAlignment side = alignment(*format);
  const int layout_width = wraps ? box : logical.width;
  int x = 0;
  if (layout_width != 0 && side == PANGO_ALIGN_RIGHT) {
    x = layout_width - logical.width;
  } else if (layout_width != 0 && side == PANGO_ALIGN_CENTER) {
    x = (layout_width - logical.width) / 2;
    if (((layout_width | logical.width) & (PANGO_SCALE - 1)) == 0) x = PANGO_UNITS_ROUND(x);
  }
  const int baseline = -logical.y;

  ShapedLayout s;
  s.format = format;
  s.logical_x = static_cast<float>(x + logical.x) / PANGO_SCALE;
  s.logical_w = static_cast<float>(logical.width) / PANGO_SCALE;
  s.logical_h = static_cast<float>(logical.height) / PANGO_SCALE;
  GlyphRun run;
  append_glyphs(glyphs, static_cast<double>(x) / PANGO_SCALE, static_cast<double>(baseline) / PANGO_SCALE,
                run.glyphs);
  pango_glyph_string_free(glyphs);
  if (!run.glyphs.empty()) {
    cairo_scaled_font_t* font = pango_cairo_font_get_scaled_font(reinterpret_cast<PangoCairoFont*>(item.analysis.font));
    if (!font) return std::nullopt;
    hold_scaled_font(font);
    run.font = cairo_scaled_font_reference(font);
    s.runs.push_back(std::move(run));
  }
  s.ink = PangoRectangle{ink.x + x, ink.y + baseline, ink.width, ink.height};
  pango_extents_to_pixels(&s.ink, nullptr);
  return s;
}

ShapedLayout shape(const TextFormatRef& format, std::string_view text, float box_width) {
  ++draw_stats().layouts_shaped;
  if (std::optional<ShapedLayout> s = shape_simple(format, text, box_width)) return std::move(*s);
  return shape_with_layout(format, text, box_width);
}

}  // namespace

const std::string& ensure_fonts() {
  static const std::string dir = register_font_dir();
  return dir;
}

PangoContext* context() { return thread_text().context; }

std::unique_lock<std::recursive_mutex> lock_fonts() {
  static std::recursive_mutex* mutex = new std::recursive_mutex;  // also for threads ending last
  return std::unique_lock<std::recursive_mutex>(*mutex);
}

namespace {

struct HeldFonts {
  std::mutex mutex;
  std::unordered_set<cairo_scaled_font_t*> fonts;  // a reference of each
};

HeldFonts& held_fonts() {
  // Never freed: the fonts stay held while any thread may still draw.
  static HeldFonts* held = new HeldFonts;
  return *held;
}

}  // namespace

void hold_scaled_font(cairo_scaled_font_t* font) {
  if (!font || cairo_scaled_font_status(font) != CAIRO_STATUS_SUCCESS) return;
  // The fonts this thread found held already (they stay, so their addresses stay theirs).
  thread_local std::unordered_set<const cairo_scaled_font_t*> known;
  if (known.contains(font)) return;
  HeldFonts& held = held_fonts();
  std::lock_guard<std::mutex> lock(held.mutex);
  if (!held.fonts.contains(font)) {
    if (held.fonts.size() >= kMaxHeldScaledFonts) return;
    // The caller holds a reference meanwhile: the font is not on its way out.
    held.fonts.insert(cairo_scaled_font_reference(font));
  }
  known.insert(font);
}

void hold_drawing_font(cairo_t* cr) { hold_scaled_font(cairo_get_scaled_font(cr)); }

void hold_layout_fonts(PangoLayout* layout, cairo_t* cr) {
  PangoLayoutIter* iter = pango_layout_get_iter(layout);
  do {
    PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
    if (!run || !run->item->analysis.font) continue;
    cairo_scaled_font_t* font =
        pango_cairo_font_get_scaled_font(reinterpret_cast<PangoCairoFont*>(run->item->analysis.font));
    if (!font) continue;
    hold_scaled_font(font);
    if (cr) {
      cairo_set_scaled_font(cr, font);
      hold_drawing_font(cr);
    }
  } while (pango_layout_iter_next_run(iter));
  pango_layout_iter_free(iter);
}

PangoAttribute* no_hyphens() { return pango_attr_insert_hyphens_new(FALSE); }

int to_pango_units(float pixels) {
  return platform::saturating_round<int>(static_cast<double>(std::fmax(pixels, 0.0f)) * PANGO_SCALE);
}

std::string_view clean_text(std::string_view text, std::string& storage) {
  if (text.find('\0') == std::string_view::npos && platform::IsValidUtf8(text)) return text;
  storage = platform::ReplaceInvalidUtf8(text);
  std::erase(storage, '\0');
  return storage;
}

PlacedLayout place(const TextFormatRef& format, std::string_view text, RectF rect) {
  ThreadText& t = thread_text();
  // A single unwrapped line does not depend on the box width; every other mode does.
  const float box_width = format->mode() == TextLayoutMode::SingleLine ? 0.0f : rect.width();
  const LayoutKeyView key{format.get(), text, std::bit_cast<std::uint32_t>(box_width)};
  auto it = t.layouts.find(key);
  if (it == t.layouts.end()) {
    const auto lock = lock_fonts();
    if (t.layouts.size() >= kLayoutCacheLimit) t.layouts.clear();
    it = t.layouts
             .emplace(LayoutKey{format.get(), std::string(text), key.width_bits},
                      shape(format, text, box_width))
             .first;
  }
  ShapedLayout& s = it->second;
  PlacedLayout placed{s.layout, &s.runs, &it->second, rect.left, rect.top};
  if (format->mode() == TextLayoutMode::Centered) {
    const float dy = (rect.height() - s.logical_h) / 2;
    if (std::isfinite(dy)) placed.y += dy;
  } else if (format->mode() == TextLayoutMode::SingleLine && format->trailing()) {
    placed.x = rect.right - s.logical_x - s.logical_w;
  }
  return placed;
}

namespace {

// Where each glyph of the layout lands in a mask drawn for the fraction (fx, fy): Cairo puts a
// glyph on the whole pixel nearest to its origin, so two fractions whose glyphs all land on the
// same pixels give the same mask. None when an origin lies too near a half pixel to be sure
// which way Cairo rounds it.
std::optional<std::vector<std::int32_t>> glyph_spots(const std::vector<GlyphRun>& runs, float fx, float fy, int ox,
                                                     int oy) {
  constexpr double kNearHalf = 1e-4;
  std::vector<std::int32_t> spots;
  for (const GlyphRun& run : runs) {
    for (const cairo_glyph_t& g : run.glyphs) {
      // The origins as text_mask hands them to Cairo.
      for (const double v : {g.x + (fx - ox), g.y + (fy - oy)}) {
        const double whole = std::floor(v);
        if (!std::isfinite(v) || std::fabs(v - whole - 0.5) < kNearHalf || std::fabs(v) > 1e6) return std::nullopt;
        spots.push_back(static_cast<std::int32_t>(v - whole < 0.5 ? whole : whole + 1));
      }
    }
  }
  return spots;
}

}  // namespace

TextExtent line_extent(const TextFormatRef& format, std::string_view text) {
  const ShapedLayout& s = *place(format, text, RectF{}).shaped;
  return {s.logical_w, s.logical_h};
}

RectF ink_box(const TextFormatRef& format, std::string_view text, RectF rect) {
  const PlacedLayout placed = place(format, text, rect);
  const PangoRectangle& ink = placed.shaped->ink;
  const float left = placed.x + static_cast<float>(ink.x), top = placed.y + static_cast<float>(ink.y);
  return {left, top, left + static_cast<float>(ink.width), top + static_cast<float>(ink.height)};
}

const TextMask* text_mask(const PlacedLayout& placed) {
  ShapedLayout& shaped = *placed.shaped;
  const float fx = placed.x - std::floor(placed.x), fy = placed.y - std::floor(placed.y);
  for (const TextMask& m : shaped.masks) {
    if (m.fx == fx && m.fy == fy) return m.surface ? &m : nullptr;
  }
  const PangoRectangle& ink = shaped.ink;
  // Antialiasing may reach a little past Pango's ink box.
  constexpr int kPad = 2;
  const int ox = ink.x - kPad, oy = ink.y - kPad;
  // A text moving by fractions of a pixel mostly finds a mask whose glyphs land where its own
  // would.
  std::optional<std::vector<std::int32_t>> spots = glyph_spots(*placed.runs, fx, fy, ox, oy);
  if (spots) {
    for (const TextMask& m : shaped.masks) {
      if (m.spots && *m.spots == *spots) return m.surface ? &m : nullptr;
    }
  }
  if (shaped.masks.size() >= kMasksPerLayout) shaped.clear_masks();
  TextMask& m = shaped.masks.emplace_back(TextMask{nullptr, fx, fy, 0, 0, std::move(spots)});
  const long w = static_cast<long>(ink.width) + 2 * kPad, h = static_cast<long>(ink.height) + 2 * kPad;
  if (ink.width <= 0 || ink.height <= 0 || w * h > kMaxMaskPixels) return nullptr;
  m.ox = ox;
  m.oy = oy;
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_A8, static_cast<int>(w), static_cast<int>(h));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  ++draw_stats().text_masks_made;
  const auto lock = lock_fonts();
  cairo_t* cr = cairo_create(surface);
  std::vector<cairo_glyph_t> glyphs;
  for (const GlyphRun& run : *placed.runs) {
    glyphs.assign(run.glyphs.begin(), run.glyphs.end());
    for (cairo_glyph_t& g : glyphs) {
      g.x += fx - m.ox;
      g.y += fy - m.oy;
    }
    cairo_set_scaled_font(cr, run.font);
    hold_drawing_font(cr);
    cairo_show_glyphs(cr, glyphs.data(), static_cast<int>(glyphs.size()));
  }
  cairo_destroy(cr);
  m.surface = surface;
  return &m;
}

ShapeSummary summarize_shape(const TextFormatRef& format, std::string_view text, float box_width, bool with_layout) {
  const auto lock = lock_fonts();
  ShapeSummary out;
  std::optional<ShapedLayout> simple = with_layout ? std::nullopt : shape_simple(format, text, box_width);
  out.simple = simple.has_value();
  const ShapedLayout s = simple ? std::move(*simple) : shape_with_layout(format, text, box_width);
  for (const GlyphRun& run : s.runs) {
    for (const cairo_glyph_t& g : run.glyphs) out.glyphs.push_back({run.font, g.index, g.x, g.y});
  }
  out.logical_x = s.logical_x;
  out.logical_w = s.logical_w;
  out.logical_h = s.logical_h;
  out.ink = {s.ink.x, s.ink.y, s.ink.width, s.ink.height};
  return out;
}

std::size_t layout_cache_size() { return thread_text().layouts.size(); }
void clear_layout_cache() {
  ThreadText& t = thread_text();
  const auto lock = lock_fonts();
  t.layouts.clear();
}

}  // namespace qv::draw2d::text_engine
