/*
 * Makes recorded drawing calls again on another canvas by sending each variant alternative to the
 * canvas method that takes its fields. A replay may carry a base transform, which is composed into
 * the recorded transforms and set again at the end if there were any. Drawing a layer takes this
 * path with the canvas's current transform as the base; replaying a single call uses none.
 */
#include "qv_overlays/src/draw/canvas_recording.h"

namespace qv::draw2d {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// `first`, then `then`, as one transform (row vectors: first × then).
Matrix compose(const Matrix& first, const Matrix& then) {
  // The offset of `first` goes through the linear part of `then` before the offset of `then` is
  // added, so order matters: scale by 2, then shift by 10, takes x = 3 to 16, while the reverse
  // gives 26.
  return Matrix{first.m11 * then.m11 + first.m12 * then.m21,
                first.m11 * then.m12 + first.m12 * then.m22,
                first.m21 * then.m11 + first.m22 * then.m21,
                first.m21 * then.m12 + first.m22 * then.m22,
                first.dx * then.m11 + first.dy * then.m21 + then.dx,
                first.dx * then.m12 + first.dy * then.m22 + then.dy};
}

// Makes one call on `target`; a transform is composed with `base` when there is one.
void replay_one(const DrawOp& o, Canvas& target, const Matrix* base) {
  // There is no catch-all overload, so a new alternative in DrawOp does not compile until it gets
  // its call here.
  std::visit(
      Overloaded{
          [&](const op::Clear& a) { target.clear(a.color); },
          [&](const op::FillRect& a) { target.fill_rect(a.rect, a.color); },
          [&](const op::StrokeRect& a) { target.stroke_rect(a.rect, a.color, a.width); },
          [&](const op::FillRoundedRect& a) { target.fill_rounded_rect(a.rect, a.rx, a.ry, a.color); },
          [&](const op::StrokeRoundedRect& a) {
            target.stroke_rounded_rect(a.rect, a.rx, a.ry, a.color, a.width);
          },
          [&](const op::FillEllipse& a) { target.fill_ellipse(a.center, a.rx, a.ry, a.color); },
          [&](const op::StrokeEllipse& a) { target.stroke_ellipse(a.center, a.rx, a.ry, a.color, a.width); },
          [&](const op::Line& a) { target.draw_line(a.a, a.b, a.color, a.width, a.cap); },
          [&](const op::FillPath& a) { target.fill_path(a.path, a.color); },
          [&](const op::StrokePath& a) { target.stroke_path(a.path, a.color, a.width); },
          [&](const op::PushClip& a) { target.push_clip(a.rect, a.antialias); },
          [&](const op::PopClip&) { target.pop_clip(); },
          [&](const op::SetTransform& a) { target.set_transform(base ? compose(a.matrix, *base) : a.matrix); },
          [&](const op::Text& a) { target.draw_text_in(a.text, a.format, a.rect, a.color); },
          [&](const op::TextBlock& a) { target.draw_text_block(a.block, a.origin, a.color); },
          [&](const op::Bitmap& a) { target.draw_bitmap(a.bitmap, a.dest, a.opacity, a.source); },
          [&](const op::Mask& a) { target.fill_mask(a.mask, a.origin, a.color); },
          [&](const op::Svg& a) { target.draw_svg(a.doc, a.current_color); },
          [&](const op::Layer& a) { target.draw_layer(a.layer); },
      },
      o);
}

void replay_ops(const std::vector<DrawOp>& ops, Canvas& target, const Matrix* base) {
  // Calls before the first recorded transform run under whatever `target` already has, so a caller
  // that passes `base` must have it in force beforehand.
  bool moved = false;
  for (const DrawOp& o : ops) {
    replay_one(o, target, base);
    moved = moved || std::holds_alternative<op::SetTransform>(o);
  }
  if (base && moved) target.set_transform(*base);
}

}  // namespace

void Canvas::draw_layer(const LayerRef& layer) {
  // transform() returns a copy taken before the replay, so transforms set by the layer's calls do
  // not shift the base.
  if (layer) layer->calls().replay(*this, transform());
}

std::vector<std::string> RecordingCanvas::texts() const {
  std::vector<std::string> out;
  // all() also descends into drawn layers, so their texts are included; text blocks are a
  // different call and are not.
  for (const op::Text& t : all<op::Text>()) out.push_back(t.text);
  return out;
}

void RecordingCanvas::replay(Canvas& target) const { replay_ops(ops_, target, nullptr); }

void replay_call(const DrawOp& call, Canvas& target) { replay_one(call, target, nullptr); }

void RecordingCanvas::replay(Canvas& target, const Matrix& base) const {
  replay_ops(ops_, target, &base);
}

}  // namespace qv::draw2d
