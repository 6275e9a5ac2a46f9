#include "qv_overlays/src/draw/text_engine.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <functional>
#include <unordered_map>
#include <utility>

#include "platform/numeric.h"
#include "platform/paths.h"
#include "platform/utf8.h"

#ifndef QV_FONT_DIR
#define QV_FONT_DIR ""
#endif

namespace qv::draw2d::text_engine {
namespace {

std::string register_font_dir() {
  std::string dir = platform::GetEnv("QV_FONT_DIR");
  if (dir.empty()) dir = QV_FONT_DIR;
  std::error_code ec;
  if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return {};
  if (!FcConfigAppFontAddDir(nullptr, reinterpret_cast<const FcChar8*>(dir.c_str()))) return {};
  return dir;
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
  PangoLayout* layout = nullptr;
  std::vector<GlyphRun> runs;
  std::vector<TextMask> masks;  // by fractional origin; at most kMasksPerLayout
  float logical_x = 0, logical_w = 0, logical_h = 0;
  ShapedLayout() = default;
  ShapedLayout(const ShapedLayout&) = delete;
  ShapedLayout& operator=(const ShapedLayout&) = delete;
  ShapedLayout(ShapedLayout&& o) noexcept
      : format(std::move(o.format)), layout(std::exchange(o.layout, nullptr)),
        runs(std::move(o.runs)), masks(std::move(o.masks)),
        logical_x(o.logical_x), logical_w(o.logical_w), logical_h(o.logical_h) {}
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

// The layout's glyphs as Cairo draws them, so a repeated text goes straight to Cairo without
// walking the layout again. Missing-glyph boxes are left out.
std::vector<GlyphRun> glyph_runs(PangoLayout* layout) {
  std::vector<GlyphRun> runs;
  PangoLayoutIter* iter = pango_layout_get_iter(layout);
  do {
    PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
    if (!run) continue;
    cairo_scaled_font_t* font =
        pango_cairo_font_get_scaled_font(reinterpret_cast<PangoCairoFont*>(run->item->analysis.font));
    if (!font) continue;
    PangoRectangle logical;
    pango_layout_iter_get_run_extents(iter, nullptr, &logical);
    const double baseline = static_cast<double>(pango_layout_iter_get_baseline(iter)) / PANGO_SCALE;
    GlyphRun out;
    double x = static_cast<double>(logical.x) / PANGO_SCALE;
    const PangoGlyphString* gs = run->glyphs;
    for (int i = 0; i < gs->num_glyphs; ++i) {
      const PangoGlyphInfo& g = gs->glyphs[i];
      if (g.glyph != PANGO_GLYPH_EMPTY && !(g.glyph & PANGO_GLYPH_UNKNOWN_FLAG)) {
        out.glyphs.push_back({g.glyph, x + static_cast<double>(g.geometry.x_offset) / PANGO_SCALE,
                              baseline + static_cast<double>(g.geometry.y_offset) / PANGO_SCALE});
      }
      x += static_cast<double>(g.geometry.width) / PANGO_SCALE;
    }
    if (out.glyphs.empty()) continue;
    out.font = cairo_scaled_font_reference(font);
    runs.push_back(std::move(out));
  } while (pango_layout_iter_next_run(iter));
  pango_layout_iter_free(iter);
  return runs;
}

struct ThreadText {
  PangoContext* context = nullptr;
  std::unordered_map<LayoutKey, ShapedLayout, LayoutKeyHash, LayoutKeyEq> layouts;

  ThreadText() {
    ensure_fonts();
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
    layouts.clear();
    g_object_unref(context);
  }
  ThreadText(const ThreadText&) = delete;
  ThreadText& operator=(const ThreadText&) = delete;
};

ThreadText& thread_text() {
  thread_local ThreadText t;
  return t;
}

ShapedLayout shape(const TextFormatRef& format, std::string_view text, float box_width) {
  ++draw_stats().layouts_shaped;
  ShapedLayout s;
  s.format = format;
  s.layout = pango_layout_new(thread_text().context);
  PangoLayout* l = s.layout;
  pango_layout_set_font_description(
      l, static_cast<const PangoFontDescription*>(format->font_description()));
  std::string storage;
  const std::string_view clean = clean_text(text, storage);
  pango_layout_set_text(l, clean.data(), static_cast<int>(clean.size()));
  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, no_hyphens());
  pango_layout_set_attributes(l, attrs);
  pango_attr_list_unref(attrs);
  const PangoAlignment side = format->trailing() ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT;
  switch (format->mode()) {
    case TextLayoutMode::Aligned:
      pango_layout_set_width(l, to_pango_units(box_width));
      pango_layout_set_wrap(l, PANGO_WRAP_WORD);
      pango_layout_set_alignment(l, side);
      break;
    case TextLayoutMode::Centered:
      pango_layout_set_width(l, to_pango_units(box_width));
      pango_layout_set_wrap(l, PANGO_WRAP_WORD);
      pango_layout_set_alignment(l, PANGO_ALIGN_CENTER);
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
  PangoRectangle logical;
  pango_layout_get_extents(l, nullptr, &logical);
  s.logical_x = static_cast<float>(logical.x) / PANGO_SCALE;
  s.logical_w = static_cast<float>(logical.width) / PANGO_SCALE;
  s.logical_h = static_cast<float>(logical.height) / PANGO_SCALE;
  s.runs = glyph_runs(l);
  return s;
}

}  // namespace

const std::string& ensure_fonts() {
  static const std::string dir = register_font_dir();
  return dir;
}

PangoContext* context() { return thread_text().context; }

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

const TextMask* text_mask(const PlacedLayout& placed) {
  ShapedLayout& shaped = *placed.shaped;
  const float fx = placed.x - std::floor(placed.x), fy = placed.y - std::floor(placed.y);
  for (const TextMask& m : shaped.masks) {
    if (m.fx == fx && m.fy == fy) return m.surface ? &m : nullptr;
  }
  PangoRectangle ink;
  pango_layout_get_pixel_extents(placed.layout, &ink, nullptr);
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
  cairo_t* cr = cairo_create(surface);
  std::vector<cairo_glyph_t> glyphs;
  for (const GlyphRun& run : *placed.runs) {
    glyphs.assign(run.glyphs.begin(), run.glyphs.end());
    for (cairo_glyph_t& g : glyphs) {
      g.x += fx - m.ox;
      g.y += fy - m.oy;
    }
    cairo_set_scaled_font(cr, run.font);
    cairo_show_glyphs(cr, glyphs.data(), static_cast<int>(glyphs.size()));
  }
  cairo_destroy(cr);
  m.surface = surface;
  return &m;
}

std::size_t layout_cache_size() { return thread_text().layouts.size(); }
void clear_layout_cache() { thread_text().layouts.clear(); }

}  // namespace qv::draw2d::text_engine
