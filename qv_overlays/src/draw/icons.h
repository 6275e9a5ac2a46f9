#pragma once
// Car brand logos and country flags: SVG files among the user interface's assets beside the
// executable, loaded once per overlay thread and drawn fitted into a rectangle of a row.
//
//   if (!icons::draw_brand_logo(canvas, car_path, {x, y + 3.5f, x + 16, y + 19.5f})) {
//     canvas.fill_ellipse(...);   // the row's placeholder
//   }
//
// Every draw works in device pixels: it sets the identity transform, draws, and leaves the
// identity transform set (a transform the caller had set is not restored). A canvas without
// SVG support draws nothing and every call returns false.
//
// All state is per thread (documents, rasters, the failure memo); only the asset-root override
// and DEVICE_GENERATION are shared. Each document is turned into a raster once per pixel scale,
// so a frame that repeats the previous frame's icons renders no SVG.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv_overlays/src/draw/draw2d.h"

namespace qv::icons {

using draw2d::Canvas;
using draw2d::Color;
using draw2d::RectF;

// ---- Asset files ----------------------------------------------------------------------------

// Files larger than this are failed loads (logged like a missing file).
inline constexpr std::size_t kMaxAssetBytes = 8u << 20;

// The asset folder: <folder of the running executable>/data/flutter_assets/assets, or the
// override. None when the executable's path cannot be read.
std::optional<std::filesystem::path> asset_root();
// Replaces the asset folder for every thread (tests); nothing restores the default.
void set_asset_root_override(std::optional<std::filesystem::path> root);

// The whole file, at most kMaxAssetBytes; a regular file only (a FIFO or a device is never
// waited on). On failure, the reason (the system's error text) in `error`.
std::optional<std::string> read_asset_file(const std::filesystem::path& path, std::string* error);

// ---- Names ----------------------------------------------------------------------------------

// The brand of a car text (the file name of its logo without ".svg"), from the first row of
// the brand table whose text occurs anywhere in the car text with A-Z lowered. None when no
// row matches (an empty text included).
std::optional<std::string_view> brand_for_car(std::string_view car);

// The two-letter flag code of a country code: Unicode white space trimmed at both ends; three
// bytes are upper-cased and looked up in the ISO table; two bytes are lower-cased and must
// then be two letters a-z (the code goes into a file name). None otherwise.
std::optional<std::string> flag_code(std::string_view code);

// ---- SVG viewports --------------------------------------------------------------------------

// The numbers of a viewBox value, in order: the value split at Unicode white space, each piece
// read as a 32-bit float; pieces that are not numbers are skipped (commas do not separate).
std::vector<float> parse_view_box(std::string_view value);

struct ViewportSize {
  float width = 640, height = 480;
  friend bool operator==(const ViewportSize&, const ViewportSize&) = default;
};
inline constexpr ViewportSize kDefaultViewport{640, 480};

// The viewport an SVG file is drawn in: the first viewBox="..." value when it holds exactly
// four numbers with a width and a height above zero, else 640 by 480.
ViewportSize viewport_size(std::string_view svg_bytes);

// ---- Drawing --------------------------------------------------------------------------------

// The car's brand logo fitted into `rect`; true when a logo was drawn.
bool draw_brand_logo(Canvas& target, std::string_view car, RectF rect);

// The country's flag fitted into `rect`; true when a flag was drawn.
bool draw_country_flag(Canvas& target, std::string_view code, RectF rect);

// Finds the asset under `key` in the thread's cache, or loads it from `relative_path` under the
// asset root, and draws it fitted into `rect`; true when something was drawn. A file that
// cannot be found or read writes one crash-log line "icono no disponible (<key>): <reason>"
// and is not tried again on this thread until DEVICE_GENERATION changes; a file that is not a
// usable SVG document draws nothing and is not tried again either, silently.
bool svg_document(std::string_view key, std::string_view relative_path, Canvas& target,
                  RectF rect);

// ---- Fitting and rasters (shared with the built-in icons) -----------------------------------

// A viewport of (vw, vh) fitted whole into `rect`, keeping its aspect ratio and centred on the
// axis with room to spare: the transform {s, 0, 0, s, dx, dy}.
struct Fit {
  float s = 0, dx = 0, dy = 0;
};
Fit fit_viewport(RectF rect, float vw, float vh);

// Rasters of documents by (document, scale, quarter-pixel origin). Emptied whole when it would
// exceed kMaxRasters entries or kMaxRasterBytes of pixels; a raster larger than
// kMaxRasterSide on a side is not kept (the document is drawn directly instead).
class RasterCache {
 public:
  static constexpr std::size_t kMaxRasters = 128;
  static constexpr std::size_t kMaxRasterBytes = 24u << 20;
  static constexpr int kMaxRasterSide = 1024;

  // Draws `doc` (viewport vw by vh) fitted into `rect` in device pixels, from a raster made
  // on the first use. With `tint`, the raster's alpha is the mask `tint` is painted through.
  void draw(Canvas& target, const draw2d::SvgDocumentRef& doc, RectF rect,
            std::optional<Color> tint);
  void clear();
  std::size_t size() const;

 private:
  struct Key {
    const void* doc;
    std::uint32_t scale_bits;
    std::uint8_t qx, qy;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Entry {
    Key key;
    draw2d::BitmapRef raster;
  };
  std::vector<Entry> entries_;
  std::size_t bytes_ = 0;
};

// What the calling thread has made so far: SVG documents parsed and rasters rendered, by the
// file icons and the built-in icons together.
struct ThreadStats {
  std::uint64_t files_read = 0;
  std::uint64_t documents_created = 0;
  std::uint64_t rasters_rendered = 0;
  std::uint64_t direct_svg_draws = 0;  // documents drawn without a raster (very large icons)
};
ThreadStats& thread_stats();

// Number of assets (loaded or failed) in the calling thread's cache.
std::size_t asset_cache_size();

}  // namespace qv::icons
