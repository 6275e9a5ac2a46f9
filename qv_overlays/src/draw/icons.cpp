/*
 * Draws brand logos and country flags from SVG files. brand_for_car or flag_code reduces the
 * caller's text to a name, from which a cache key and a relative path are built. svg_document
 * looks the key up in the thread's cache, reads and parses the file on a miss, and passes the
 * document to RasterCache::draw, which fits it into the rectangle and reuses a bitmap where it
 * can. Documents and rasters belong to one device generation and are dropped together when that
 * number changes.
 */
#include "qv_overlays/src/draw/icons.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "qv_carinfo/src/country.h"
#include "qv_overlays/src/crashlog.h"

namespace qv::icons {
namespace {

namespace fs = std::filesystem;

// ---- Asset root -----------------------------------------------------------------------------

std::mutex& root_mutex() {
  static std::mutex m;
  return m;
}
// Read or assign the returned reference only while holding root_mutex, since every thread shares
// the one object.
std::optional<fs::path>& root_override() {
  static std::optional<fs::path> root;
  return root;
}


// ---- Unicode white space --------------------------------------------------------------------

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point of the valid sequence of `n` bytes at s[i].
char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  // The step through unsigned char matters where char is signed: 0xE2 would otherwise be
  // sign-extended and fill the high bits of the code point.
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    // E3 80 80 gives 3 << 12 = 0x3000, the ideographic space.
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Stands for four bytes. A length of 0 must not get here, so both callers check the sequence
    // before decoding.
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Length of the white-space character at s[i], 0 when there is none (or the bytes are invalid).
std::size_t space_at(std::string_view s, std::size_t i) {
  const std::size_t n = platform::Utf8SequenceLength(s, i);
  return n != 0 && is_unicode_space(decode(s, i, n)) ? n : 0;
}

// Length of the white-space character that ends at s[end], 0 when there is none.
std::size_t space_before(std::string_view s, std::size_t end) {
  // Steps back at most four bytes, the longest UTF-8 sequence, until it meets a byte that can
  // start a character. For C2 A0, n = 1 sees A0 and moves on, and n = 2 sees C2 and decides.
  for (std::size_t n = 1; n <= 4 && n <= end; ++n) {
    const std::size_t i = end - n;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // a continuation byte
    // The sequence has to end exactly at `end`. In "a" followed by a stray 0x80, the start found
    // is "a" with n = 2 but length 1, so nothing is trimmed.
    return platform::Utf8SequenceLength(s, i) == n && is_unicode_space(decode(s, i, n)) ? n : 0;
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    const std::size_t n = space_at(s.substr(0, end), begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    // The view starts at begin, so the backward search cannot reach into what the first loop has
    // already removed.
    const std::size_t n = space_before(s.substr(begin, end - begin), end - begin);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

// ---- Brands ---------------------------------------------------------------------------------

struct BrandRow {
  // Must be lower case, because it is searched for in lowered text. The second column serves as
  // both file name and part of the cache key, so its spelling has to match the file.
  std::string_view needle;
  std::string_view brand;
};
// The array size must equal the number of rows. A row left out would be value-initialized to an
// empty needle, which is found in every text.
constexpr std::array<BrandRow, 20> kBrands{{
    {"acura", "Acura"},
    {"amvantage", "Aston_Martin"},
    {"astonmartin", "Aston_Martin"},
    {"audi", "Audi"},
    {"bmw", "Bmw"},
    {"cadillac", "Cadillac"},
    {"cupra", "Cupra"},
    {"ferrari", "Ferrari"},
    {"ford", "Ford"},
    {"genesis", "Genesis"},
    {"honda", "Honda"},
    {"hyundai", "Hyundai"},
    {"lotus", "Lotus_Cars"},
    {"mclaren", "McLaren"},
    {"mercedes", "Mercedes-Benz"},
    {"porsche", "Porsche"},
    {"renault", "Renault"},
    {"toyota", "Toyota"},
    {"volkswagen", "Volkswagen"},
    {"vwbeetle", "Volkswagen"},
}};

// ---- The thread's asset cache ---------------------------------------------------------------

struct AssetCache {
  std::uint64_t generation = 0;
  // A null document records a failed load.
  std::unordered_map<std::string, draw2d::SvgDocumentRef> entries;
  RasterCache rasters;
};

AssetCache& asset_cache() {
  // One cache per thread means no lock is needed, provided the reference is not handed to another
  // thread.
  thread_local AssetCache cache;
  return cache;
}

}  // namespace

// ---- Asset files ----------------------------------------------------------------------------

std::optional<fs::path> asset_root() {
  {
    // The path is copied out while the lock is held, and the block ends before the executable's
    // folder is looked up.
    std::lock_guard lock(root_mutex());
    if (root_override()) return *root_override();
  }
  const fs::path dir = platform::ExecutableDir();
  if (dir.empty()) return std::nullopt;
  return dir / "data" / "flutter_assets" / "assets";
}

// Caches are left alone: a key already loaded or recorded as failed keeps its result until the
// device generation changes.
void set_asset_root_override(std::optional<fs::path> root) {
  std::lock_guard lock(root_mutex());
  root_override() = std::move(root);
}

std::optional<std::string> read_asset_file(const fs::path& path, std::string* error) {
  return platform::ReadFile(path, kMaxAssetBytes, error);
}

// ---- Names ----------------------------------------------------------------------------------

std::optional<std::string_view> brand_for_car(std::string_view car) {
  if (car.empty()) return std::nullopt;
  const std::string lowered = platform::AsciiLower(car);
  // Table order settles texts that contain several needles: "ford mclaren" gives "Ford", since
  // that row comes first.
  for (const BrandRow& row : kBrands) {
    if (lowered.find(row.needle) != std::string::npos) return row.brand;
  }
  return std::nullopt;
}

std::optional<std::string> flag_code(std::string_view code) {
  const std::string_view t = trim_unicode_space(code);
  // Sizes are in bytes, not characters. " ES " is trimmed to "ES" and takes the two-byte branch
  // below, giving "es".
  if (t.size() == 3) {
    const auto alpha2 = country::alpha2_from_alpha3(platform::AsciiUpper(t));
    if (!alpha2) return std::nullopt;
    return std::string(*alpha2);
  }
  if (t.size() == 2) {
    std::string lowered = platform::AsciiLower(t);
    // Rejects pairs such as ".." or "1a" and single two-byte characters before they can become
    // part of a path.
    if (!platform::IsAsciiLower(lowered[0]) || !platform::IsAsciiLower(lowered[1])) {
      return std::nullopt;
    }
    return lowered;
  }
  return std::nullopt;
}

// ---- SVG viewports --------------------------------------------------------------------------

std::vector<float> parse_view_box(std::string_view value) {
  // The repaired copy is what the loops walk, and s points into it, so it has to live until the
  // function returns.
  const std::string text = platform::ReplaceInvalidUtf8(value);
  const std::string_view s = text;
  std::vector<float> numbers;
  std::size_t i = 0;
  while (i < s.size()) {
    if (const std::size_t n = space_at(s, i); n != 0) {
      i += n;
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && space_at(s, end) == 0) {
      // The minimum of 1 guarantees progress even if a sequence length of 0 were reported.
      end += std::max<std::size_t>(1, platform::Utf8SequenceLength(s, end));
    }
    std::string_view piece = s.substr(i, end - i);
    i = end;
    // A leading '+' is a sign like '-' (from_chars takes only the minus).
    if (piece.size() > 1 && piece[0] == '+' && piece[1] != '-' && piece[1] != '+') {
      // Just one plus is dropped. "+-5" and "++5" keep theirs, so from_chars refuses them instead
      // of reading a number.
      piece.remove_prefix(1);
    }
    float v = 0;
    const auto r = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // Both tests are needed, as from_chars succeeds on a leading number and stops at the rest.
    // "0,0,24,24" is a single piece read as 0 with text left over, so it is skipped; an
    // out-of-range number is caught by ec.
    if (r.ec == std::errc() && r.ptr == piece.data() + piece.size()) numbers.push_back(v);
  }
  return numbers;
}

ViewportSize viewport_size(std::string_view svg_bytes) {
  constexpr std::string_view kAttr = "viewBox=\"";
  const std::size_t at = svg_bytes.find(kAttr);
  if (at == std::string_view::npos) return kDefaultViewport;
  const std::size_t begin = at + kAttr.size();
  const std::size_t end = svg_bytes.find('"', begin);
  if (end == std::string_view::npos) return kDefaultViewport;
  const std::vector<float> n = parse_view_box(svg_bytes.substr(begin, end - begin));
  // All four numbers must be there, but the first two, the origin, are not used.
  if (n.size() == 4 && n[2] > 0 && n[3] > 0) return {n[2], n[3]};
  return kDefaultViewport;
}

// ---- Fitting and rasters --------------------------------------------------------------------

Fit fit_viewport(RectF rect, float vw, float vh) {
  const float w = rect.right - rect.left;
  const float h = rect.bottom - rect.top;
  // The smaller ratio makes both sides fit. A 640 by 480 viewport in a 16 by 16 rectangle has
  // ratios 0.025 and 0.033; 0.025 gives a 16 by 12 drawing, moved down by 2.
  const float s = std::fmin(w / vw, h / vh);
  return {s, rect.left + (w - vw * s) / 2, rect.top + (h - vh * s) / 2};
}

void RasterCache::draw(Canvas& target, const draw2d::SvgDocumentRef& doc, RectF rect,
                       std::optional<Color> tint) {
  // doc must not be null, as it is dereferenced without a test; svg_document returns before
  // calling when its entry is null.
  const float vw = doc->viewport_width(), vh = doc->viewport_height();
  const Fit f = fit_viewport(rect, vw, vh);
  target.set_transform(draw2d::Matrix::identity());
  // An empty, inverted or unusable rectangle shows nothing.
  if (!(std::isfinite(f.s) && f.s > 0 && std::isfinite(f.dx) && std::isfinite(f.dy))) return;

  // The raster is made for the origin's fraction rounded to a quarter pixel, and drawn at a
  // whole pixel, so drawing it copies pixels without resampling.
  double px = std::floor(static_cast<double>(f.dx)), py = std::floor(static_cast<double>(f.dy));
  // An origin of 10.3 splits into pixel 10 and 0.3 * 4 = 1.2, rounded to quarter 1, so the drawing
  // starts at 10.25.
  long qx = std::lround((f.dx - px) * 4), qy = std::lround((f.dy - py) * 4);
  // A fraction of 0.875 or more rounds up to four quarters, which is carried into the next pixel:
  // 10.9 becomes pixel 11, quarter 0. This keeps qx and qy in 0..3, with one key for each
  // position.
  if (qx == 4) qx = 0, px += 1;
  if (qy == 4) qy = 0, py += 1;
  const double ox = static_cast<double>(qx) / 4, oy = static_cast<double>(qy) / 4;
  // Whole pixels that hold the drawing (a float's rounding error does not add a pixel).
  const double w = std::ceil(ox + static_cast<double>(vw) * f.s - 1e-3);
  // The offset can cost a row: a drawing 12 pixels high needs 12 rows at quarter 0 and 13 at
  // quarter 1.
  const double h = std::ceil(oy + static_cast<double>(vh) * f.s - 1e-3);
  // Checked before the casts below, so the values turned into int are small. Written as a negated
  // comparison so that NaN also takes this branch.
  if (!(w <= kMaxRasterSide && h <= kMaxRasterSide)) {
    // Too large to keep: drawn from the document under the fitting transform.
    ++thread_stats().direct_svg_draws;
    // Uses the exact origin, not the quarter-pixel one, because no bitmap has to be shared here.
    target.set_transform(draw2d::Matrix::scale_translate(f.s, f.dx, f.dy));
    target.draw_svg(doc, tint);
    target.set_transform(draw2d::Matrix::identity());
    return;
  }
  // A drawing thinner than the 1e-3 allowance rounds to zero pixels, and a bitmap needs at least
  // one.
  const int pw = std::max(1, static_cast<int>(w)), ph = std::max(1, static_cast<int>(h));

  // Holds the document's address without keeping it alive, so the owner must clear the rasters
  // when it frees documents. Scales are compared bit by bit. Whether a tint was given is not
  // recorded, so one cache should serve either tinted or plain draws of a document, not both.
  const Key key{doc.get(), std::bit_cast<std::uint32_t>(f.s), static_cast<std::uint8_t>(qx),
                static_cast<std::uint8_t>(qy)};
  draw2d::BitmapRef raster;
  for (const Entry& e : entries_) {
    if (e.key == key) {
      raster = e.raster;
      break;
    }
  }
  if (!raster) {
    // A mask is rendered in opaque black: only its coverage is used.
    if (tint) doc->set_current_color(Color{0, 0, 0, 1});
    raster = draw2d::rasterize_svg(
        doc, pw, ph,
        draw2d::Matrix::scale_translate(f.s, static_cast<float>(ox), static_cast<float>(oy)));
    ++thread_stats().rasters_rendered;
    // A failure is not stored, so the next draw tries again; the counter above has already counted
    // the attempt.
    if (!raster) return;
    const std::size_t bytes = static_cast<std::size_t>(pw) * static_cast<std::size_t>(ph) * 4;
    // Clearing comes before the insertion, so the new raster survives. At 1024 by 1024 it takes 4
    // MiB at most and fits the emptied cache.
    if (entries_.size() >= kMaxRasters || bytes_ + bytes > kMaxRasterBytes) clear();
    entries_.push_back({key, raster});
    bytes_ += bytes;
  }
  const float x = static_cast<float>(px), y = static_cast<float>(py);
  if (tint) {
    target.fill_mask(raster, {x, y}, *tint);
  } else {
    target.draw_bitmap(raster, {x, y, x + static_cast<float>(pw), y + static_cast<float>(ph)}, 1.0f,
                       {0, 0, static_cast<float>(pw), static_cast<float>(ph)});
  }
}

void RasterCache::clear() {
  entries_.clear();
  // Has to be reset along with the entries, or the byte limit would go on counting bitmaps that
  // are gone.
  bytes_ = 0;
}

std::size_t RasterCache::size() const { return entries_.size(); }

ThreadStats& thread_stats() {
  thread_local ThreadStats stats;
  return stats;
}

// ---- Drawing --------------------------------------------------------------------------------

bool svg_document(std::string_view key, std::string_view relative_path, Canvas& target,
                  RectF rect) {
  if (!target.svg_available()) return false;
  AssetCache& cache = asset_cache();
  const std::uint64_t generation = draw2d::device_generation();
  if (cache.generation != generation) {
    cache.entries.clear();
    // Raster keys are document addresses. If old rasters outlived their documents, a new document
    // allocated at a reused address could match one and show the wrong picture.
    cache.rasters.clear();
    cache.generation = generation;
  }
  auto it = cache.entries.find(std::string(key));
  if (it == cache.entries.end()) {
    std::string reason;
    draw2d::SvgDocumentRef doc;
    bool found = false;
    if (const auto root = asset_root()) {
      if (const auto bytes = read_asset_file(*root / fs::path(relative_path), &reason)) {
        // Set once the bytes are read, before parsing, so a file that is present but unusable does
        // not reach the log line below.
        found = true;
        ++thread_stats().files_read;
        const ViewportSize vp = viewport_size(*bytes);
        doc = draw2d::svg_document(*bytes, vp.width, vp.height);
        if (doc) ++thread_stats().documents_created;
      }
    } else {
      reason = "sin ruta de assets";
    }
    if (!found) {
      std::string line = "icono no disponible (";
      line.append(key).append("): ").append(reason);
      crashlog::append_line(line);
    }
    // Stored even when doc is null. That entry is what prevents another read and another log line
    // for the same key on each frame.
    it = cache.entries.emplace(std::string(key), std::move(doc)).first;
  }
  if (!it->second) return false;
  cache.rasters.draw(target, it->second, rect, std::nullopt);
  return true;
}

bool draw_brand_logo(Canvas& target, std::string_view car, RectF rect) {
  const auto brand = brand_for_car(car);
  if (!brand) return false;
  // The prefix keeps brands and flags apart in the shared map. A car text containing "bmw" gives
  // the key "brand:Bmw" and the path "overlays/brands/Bmw.svg".
  std::string key = "brand:";
  key.append(*brand);
  std::string path = "overlays/brands/";
  path.append(*brand).append(".svg");
  return svg_document(key, path, target, rect);
}

bool draw_country_flag(Canvas& target, std::string_view code, RectF rect) {
  const auto flag = flag_code(code);
  if (!flag) return false;
  // "ESP" or "es" both end as "flag:es", provided the table maps the first to "es", so the two
  // spellings share a single document.
  return svg_document("flag:" + *flag, "flags/4x3/" + *flag + ".svg", target, rect);
}

// Entries of an earlier device generation are still counted until the next svg_document call on
// this thread drops them.
std::size_t asset_cache_size() { return asset_cache().entries.size(); }

}  // namespace qv::icons
