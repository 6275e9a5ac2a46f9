#pragma once
// The GarageCover overlay: a picture of the user's choice over part of the screen while the
// player sits in the garage, or a card asking for one. The painter is paint::paint_garage_cover
// (painters.h); this header holds the rules it is built from and the image cache it keeps.
//
// The image file is the user's to name, so it is handled as outside input: each repaint only
// resolves its path and reads its size and time (the file is not opened); only when that file
// has not been drawn before is it read (without blocking, a regular file of at most 64 MiB)
// and decoded (at most 64 Mpx, checked before decoding), and every failure shows the card.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv_overlays/src/draw/draw2d.h"

namespace qv::garagecover {

inline constexpr std::size_t kMaxImageBytes = std::size_t{64} << 20;
inline constexpr std::int64_t kMaxImagePixels = std::int64_t{64} << 20;
// How many files that failed to load are remembered (and not read again while unchanged).
inline constexpr std::size_t kFailedFilesKept = 4;

enum class Stretch : std::uint8_t { Fit, Fill, Center };
// "fill" and "center" by exact match; anything else fits.
Stretch stretch_mode(std::string_view option);

// Whether the path's file name ends in one of the image extensions (png, jpg, jpeg, bmp, gif,
// tif, tiff, any ASCII case) after a dot that is not the name's first character.
bool has_image_extension(std::string_view path);

// Where the image goes: the part of it drawn (in its pixels) and the rectangle it is drawn into,
// for an image of iw x ih pixels in the content rectangle `content` (its left edge at 16, its
// top at the content top). Fit: the whole image, as large as fits, centred. Fill: the whole
// rectangle, the image cropped around its middle. Center: the image unscaled in the middle,
// cropped around its middle where larger. With any size 0 or less: the whole image into the
// whole rectangle.
struct Placement {
  draw2d::RectF source;
  draw2d::RectF dest;
  friend bool operator==(const Placement&, const Placement&) = default;
};
Placement place_image(float iw, float ih, draw2d::RectF content, Stretch stretch);

// What identifies the file behind a path: its resolved absolute path, its size and the time it
// was last written. A changed file (repaired, replaced) is a new key.
struct FileKey {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileKey&, const FileKey&) = default;
};
// The key of the file at `image_path` (absolute, or relative to the current folder), found
// without opening it; none when the path does not resolve or is not a regular file (a folder, a
// FIFO, a device).
std::optional<FileKey> file_key(std::string_view image_path);

// The painter's cache: the image drawn last, already scaled to where it is drawn, and the files
// that failed to load. Emptied when the drawing device changes.
struct GarageCoverState {
  struct Image {
    FileKey key;
    int width = 0;   // the decoded image's size in pixels
    int height = 0;
    Placement placement;
    draw2d::BitmapRef scaled;  // placement.source resampled to the destination's size
  };
  std::uint64_t generation = 0;
  std::optional<Image> image;
  std::vector<FileKey> failed;  // oldest first, at most kFailedFilesKept
  std::uint64_t files_read = 0;  // how many times a file was read and decoded
};

// The image of `key` placed in `content`, scaled to its destination (kept in `st`): from the
// cache when that file was drawn at this placement before, else read and decoded. Null when the
// file failed to load (now, or before and unchanged since) or the destination is empty.
const GarageCoverState::Image* cover_image(GarageCoverState& st, const FileKey& key,
                                           draw2d::RectF content, Stretch stretch);

}  // namespace qv::garagecover
