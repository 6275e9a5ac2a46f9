#pragma once
// Frames drawn one after the other into one image, each only where it differs from the frame
// before. The calls of the two frames are matched in order, each with the transform and clips
// it is made under; the pixels touched by the calls without a match (in the frame before: what
// they drew goes; in the new one: what they draw comes) are cleared and drawn again with every
// call of the new frame that reaches them, and the rest of the image is left as it is. The image
// then holds, byte for byte, what drawing the new frame whole would give.

#include <cairo.h>

#include <optional>
#include <vector>

#include "qv_overlays/src/draw/canvas_cairo.h"
#include "qv_overlays/src/draw/canvas_recording.h"

namespace qv::draw2d {

// A region of whole pixels: boxes that may overlap.
using Region = std::vector<PixelBox>;

// At most this many boxes in the region a frame changes: closer boxes are merged first.
inline constexpr std::size_t kMaxRegionBoxes = 16;

// The boxes as a region of at most `max_boxes` boxes that covers them: overlapping or nearby
// boxes are merged (a merge that adds little area is worth one box less), then, while there
// are too many, the two whose merge adds the least area. Empty boxes are dropped.
Region merge_boxes(std::vector<PixelBox> boxes, std::size_t max_boxes = kMaxRegionBoxes);

class FrameRedraw {
 public:
  FrameRedraw() = default;
  ~FrameRedraw();
  FrameRedraw(const FrameRedraw&) = delete;
  FrameRedraw& operator=(const FrameRedraw&) = delete;

  // Draws `frame` into `image` (a 32-bit ARGB image surface), whose pixels are those of `shown`,
  // the frame this drew into it last; null when the image holds anything else (a new or
  // resized image): the frame is then drawn whole. `content` is where the image may hold
  // pixels that are not transparent (see CairoCanvas::set_content_bounds), kept up to date.
  // Returns the region whose pixels may have changed: the whole image for a frame drawn whole,
  // nothing for a frame that shows what the image holds.
  Region draw(cairo_surface_t* image, const RecordingCanvas& frame, const RecordingCanvas* shown,
              std::optional<PixelBox>& content, bool svg_available = true);

  // Calls of the last frame drawn anew (measured) and drawn into the image, for tests and
  // benchmarks.
  std::size_t calls_measured() const { return measured_; }
  std::size_t calls_drawn() const { return drawn_; }

 private:
  // Draws the transforms and clips of `calls`, and the calls that touch the region.
  void replay_touching(CairoCanvas& canvas, const std::vector<DrawOp>& calls, const Region& region);

  // Where a frame drawn in part is drawn (see draw).
  cairo_surface_t* scratch_ = nullptr;
  // What each call of the frame drawn last touched (see CairoCanvas::begin_call); none for a
  // call that touches nothing (a transform, a clip).
  std::vector<std::optional<PixelBox>> touched_;
  std::vector<std::optional<PixelBox>> next_touched_;
  // Per call: the pixels inside the box it touches that it leaves alone (an outline's inside).
  std::vector<std::optional<PixelHole>> holes_;
  std::vector<std::optional<PixelHole>> next_holes_;
  std::vector<int> partner_;  // per call of the new frame: its match in the frame before, or -1
  std::vector<char> matched_;  // per call of the frame before: whether it has a match
  std::size_t measured_ = 0;
  std::size_t drawn_ = 0;
};

}  // namespace qv::draw2d
