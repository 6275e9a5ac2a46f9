#include "qv_overlays/src/draw/redraw.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace qv::draw2d {
namespace {

std::int64_t area(const PixelBox& b) {
  return static_cast<std::int64_t>(b.x1 - b.x0) * static_cast<std::int64_t>(b.y1 - b.y0);
}

// The pixels the box around both covers beyond the two.
std::int64_t added_area(const PixelBox& a, const PixelBox& b) {
  const PixelBox both = meet(a, b);
  return area(join(a, b)) - area(a) - area(b) + (both.empty() ? 0 : area(both));
}

bool intersects(const PixelBox& a, const PixelBox& b) {
  return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

bool intersects(const PixelBox& a, const Region& region) {
  for (const PixelBox& b : region) {
    if (intersects(a, b)) return true;
  }
  return false;
}

bool within(const PixelBox& inner, const PixelBox& outer) {
  return inner.x0 >= outer.x0 && inner.y0 >= outer.y0 && inner.x1 <= outer.x1 && inner.y1 <= outer.y1;
}

// Whether a call that touches `touched`, leaving `hole` alone, changes a pixel of the region.
bool reaches(const PixelBox& touched, const std::optional<PixelHole>& hole, const Region& region) {
  for (const PixelBox& b : region) {
    if (!intersects(touched, b)) continue;
    if (!hole) return true;
    const PixelBox m = meet(touched, b);
    if (!within(m, hole->a) && !within(m, hole->b)) return true;
  }
  return false;
}

// The pixels a call touches, as boxes: the box around them less the larger part of its hole
// (up to four boxes around it).
void add_touched(std::vector<PixelBox>& boxes, const PixelBox& touched, const std::optional<PixelHole>& hole) {
  if (!hole) {
    boxes.push_back(touched);
    return;
  }
  const PixelBox h = meet(touched, area(hole->a) >= area(hole->b) ? hole->a : hole->b);
  if (h.empty()) {
    boxes.push_back(touched);
    return;
  }
  const PixelBox parts[4] = {{touched.x0, touched.y0, touched.x1, h.y0},
                             {touched.x0, h.y1, touched.x1, touched.y1},
                             {touched.x0, h.y0, h.x0, h.y1},
                             {h.x1, h.y0, touched.x1, h.y1}};
  for (const PixelBox& p : parts) {
    if (!p.empty()) boxes.push_back(p);
  }
}

// What one more box costs beside its pixels (a request to the server, a rectangle of the clip),
// in pixels: two boxes are merged when the merge adds no more than that.
constexpr std::int64_t kBoxCost = 512;
// Beyond this many boxes they are not sorted out one by one: their bounding box is the region.
constexpr std::size_t kMaxBoxesToMerge = 256;

bool is_state(const DrawOp& call) {
  return std::holds_alternative<op::SetTransform>(call) || std::holds_alternative<op::PushClip>(call) ||
         std::holds_alternative<op::PopClip>(call);
}

// The transform and the clips each call of a frame is made under.
struct CallStates {
  struct Clip {
    RectF rect;
    bool antialias = false;
    Matrix transform;
    int parent = -1;
  };
  std::vector<Clip> clips;
  std::vector<int> clip;          // per call: the innermost clip in force, -1 for none
  std::vector<Matrix> transform;  // per call

  void walk(const std::vector<DrawOp>& calls) {
    clips.clear();
    clip.resize(calls.size());
    transform.resize(calls.size());
    Matrix m;
    int top = -1;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      clip[i] = top;
      transform[i] = m;
      const DrawOp& c = calls[i];
      if (const auto* t = std::get_if<op::SetTransform>(&c)) {
        m = t->matrix;
      } else if (const auto* p = std::get_if<op::PushClip>(&c)) {
        clips.push_back(Clip{p->rect, p->antialias, m, top});
        top = static_cast<int>(clips.size()) - 1;
      } else if (std::holds_alternative<op::PopClip>(c) && top >= 0) {
        top = clips[static_cast<std::size_t>(top)].parent;
      }
    }
  }
};

bool same_clips(const CallStates& a, int i, const CallStates& b, int j) {
  while (i >= 0 && j >= 0) {
    const CallStates::Clip& x = a.clips[static_cast<std::size_t>(i)];
    const CallStates::Clip& y = b.clips[static_cast<std::size_t>(j)];
    if (!(x.rect == y.rect && x.antialias == y.antialias && x.transform == y.transform)) return false;
    i = x.parent;
    j = y.parent;
  }
  return i < 0 && j < 0;
}

// Copies the region's pixels from `from` (null: transparent) into `to`, two ARGB32 images of
// the same size.
void copy_region(cairo_surface_t* from, cairo_surface_t* to, const Region& region) {
  cairo_surface_flush(to);
  unsigned char* out = cairo_image_surface_get_data(to);
  const int out_stride = cairo_image_surface_get_stride(to);
  const unsigned char* in = from ? cairo_image_surface_get_data(from) : nullptr;
  const int in_stride = from ? cairo_image_surface_get_stride(from) : 0;
  for (const PixelBox& b : region) {
    const std::size_t bytes = static_cast<std::size_t>(b.x1 - b.x0) * 4;
    for (int y = b.y0; y < b.y1; ++y) {
      unsigned char* row = out + static_cast<std::ptrdiff_t>(y) * out_stride + b.x0 * 4;
      if (in) {
        std::memcpy(row, in + static_cast<std::ptrdiff_t>(y) * in_stride + b.x0 * 4, bytes);
      } else {
        std::memset(row, 0, bytes);
      }
    }
  }
  cairo_surface_mark_dirty(to);
}

thread_local CallStates t_before;
thread_local CallStates t_now;
thread_local std::vector<PixelBox> t_damage;

}  // namespace

Region merge_boxes(std::vector<PixelBox> boxes, std::size_t max_boxes) {
  boxes.erase(std::remove_if(boxes.begin(), boxes.end(), [](const PixelBox& b) { return b.empty(); }), boxes.end());
  if (boxes.size() > kMaxBoxesToMerge || (max_boxes <= 1 && !boxes.empty())) {
    PixelBox all = boxes.front();
    for (const PixelBox& b : boxes) all = join(all, b);
    return {all};
  }
  // Cheap merges first, over and over: each one can make another cheap.
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      for (std::size_t j = i + 1; j < boxes.size();) {
        if (added_area(boxes[i], boxes[j]) <= kBoxCost) {
          const PixelBox u = join(boxes[i], boxes[j]);
          boxes[i] = u;
          boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(j));
          merged = true;
        } else {
          ++j;
        }
      }
    }
  }
  while (boxes.size() > max_boxes) {
    std::size_t bi = 0, bj = 1;
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      for (std::size_t j = i + 1; j < boxes.size(); ++j) {
        const std::int64_t added = added_area(boxes[i], boxes[j]);
        if (added < best) {
          best = added;
          bi = i;
          bj = j;
        }
      }
    }
    boxes[bi] = join(boxes[bi], boxes[bj]);
    boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(bj));
  }
  return boxes;
}

Region FrameRedraw::draw(cairo_surface_t* image, const RecordingCanvas& frame, const RecordingCanvas* shown,
                         std::optional<PixelBox>& content, bool svg_available) {
  const std::vector<DrawOp>& now = frame.ops();
  const bool whole = shown == nullptr || shown->ops().size() != touched_.size();
  const std::size_t m = now.size();
  measured_ = drawn_ = 0;
  partner_.assign(m, -1);
  std::vector<PixelBox>& damage = t_damage;
  damage.clear();

  if (!whole) {
    // Calls are matched in order: the common start, the common end, then what lies between
    // call by call. A match has the same call under the same transform and clips.
    const std::vector<DrawOp>& before = shown->ops();
    t_before.walk(before);
    t_now.walk(now);
    auto same = [&](std::size_t i, std::size_t j) {
      return before[i] == now[j] && t_before.transform[i] == t_now.transform[j] &&
             same_clips(t_before, t_before.clip[i], t_now, t_now.clip[j]);
    };
    const std::size_t n = before.size(), common = std::min(n, m);
    std::size_t start = 0;
    while (start < common && same(start, start)) ++start;
    std::size_t end = 0;
    while (end < common - start && same(n - 1 - end, m - 1 - end)) ++end;
    for (std::size_t j = 0; j < start; ++j) partner_[j] = static_cast<int>(j);
    for (std::size_t j = m - end; j < m; ++j) partner_[j] = static_cast<int>(j + n - m);
    for (std::size_t j = start; j < std::min(n, m) - end; ++j) {
      if (same(j, j)) partner_[j] = static_cast<int>(j);
    }
    matched_.assign(n, 0);
    for (int p : partner_) {
      if (p >= 0) matched_[static_cast<std::size_t>(p)] = 1;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!matched_[i] && touched_[i]) add_touched(damage, *touched_[i], holes_[i]);
    }
  }

  // What the calls without a match touch: measured on a canvas that draws nothing.
  next_touched_.assign(m, std::nullopt);
  next_holes_.assign(m, std::nullopt);
  {
    CairoCanvas measure(image);
    measure.set_measuring(true);
    measure.set_svg_available(svg_available);
    for (std::size_t j = 0; j < m; ++j) {
      if (is_state(now[j])) {
        replay_call(now[j], measure);
      } else if (partner_[j] >= 0) {
        next_touched_[j] = touched_[static_cast<std::size_t>(partner_[j])];
        next_holes_[j] = holes_[static_cast<std::size_t>(partner_[j])];
      } else {
        measure.begin_call();
        replay_call(now[j], measure);
        next_touched_[j] = measure.end_call();
        next_holes_[j] = measure.call_hole();
        ++measured_;
        if (next_touched_[j]) add_touched(damage, *next_touched_[j], next_holes_[j]);
      }
    }
  }
  touched_.swap(next_touched_);
  holes_.swap(next_holes_);

  const int width = cairo_image_surface_get_width(image), height = cairo_image_surface_get_height(image);
  const Region region = whole ? Region{PixelBox{0, 0, width, height}} : merge_boxes(damage);
  if (region.empty()) return region;

  if (whole) {
    // Into the image itself: cleared where the frame before may have drawn, then every call.
    CairoCanvas canvas(image);
    canvas.set_svg_available(svg_available);
    canvas.set_content_bounds(content);
    canvas.clear(Color{0, 0, 0, 0});
    replay_touching(canvas, now, region);
    content = canvas.content_bounds();
    return region;
  }

  // The calls that reach the region are drawn whole (a clip to the region would let Cairo take
  // other ways that round some pixels otherwise) into a scratch image of the same size, and the
  // region is copied from there: its pixels are then those drawing the frame whole gives.
  if (!scratch_ || cairo_image_surface_get_width(scratch_) != width ||
      cairo_image_surface_get_height(scratch_) != height) {
    if (scratch_) cairo_surface_destroy(scratch_);
    scratch_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  }
  if (cairo_surface_status(scratch_) != CAIRO_STATUS_SUCCESS) {
    // No memory for it: the frame is drawn whole instead.
    cairo_surface_destroy(scratch_);
    scratch_ = nullptr;
    touched_.clear();
    holes_.clear();
    return draw(image, frame, nullptr, content, svg_available);
  }
  copy_region(nullptr, scratch_, region);  // transparent where it is read
  std::optional<PixelBox> drawn;
  {
    CairoCanvas canvas(scratch_);
    canvas.set_svg_available(svg_available);
    canvas.set_region(region);
    canvas.set_content_bounds(std::nullopt);  // transparent, as far as the region goes
    canvas.clear(Color{0, 0, 0, 0});
    replay_touching(canvas, now, region);
    drawn = canvas.content_bounds();
  }
  cairo_surface_flush(scratch_);
  copy_region(scratch_, image, region);
  if (drawn) content = content ? join(*content, *drawn) : *drawn;
  return region;
}

FrameRedraw::~FrameRedraw() {
  if (scratch_) cairo_surface_destroy(scratch_);
}

void FrameRedraw::replay_touching(CairoCanvas& canvas, const std::vector<DrawOp>& calls, const Region& region) {
  // A frame drawn on a new image draws its first call that touches a pixel on an image Cairo
  // knows to be clear; when that call is drawn here, it finds the image so too.
  bool first = true;
  for (std::size_t j = 0; j < calls.size(); ++j) {
    if (is_state(calls[j])) {
      replay_call(calls[j], canvas);
      continue;
    }
    // A border joining the card held back is drawn with it from the kept background, which
    // then stays the one kept: it is drawn wherever it reaches the region's boxes at all.
    const bool joins_card = holes_[j] && std::holds_alternative<op::StrokeRoundedRect>(calls[j]) && canvas.holds_card();
    if (touched_[j] && (joins_card ? intersects(*touched_[j], region) : reaches(*touched_[j], holes_[j], region))) {
      if (first) canvas.clear_before_next_call();
      replay_call(calls[j], canvas);
      ++drawn_;
    } else {
      canvas.leave_out_call();
    }
    if (touched_[j]) first = false;
  }
}

}  // namespace qv::draw2d
