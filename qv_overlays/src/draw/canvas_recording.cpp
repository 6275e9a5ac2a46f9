#include "qv_overlays/src/draw/canvas_recording.h"

namespace qv::draw2d {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::vector<std::string> RecordingCanvas::texts() const {
  std::vector<std::string> out;
  for (const op::Text& t : all<op::Text>()) out.push_back(t.text);
  return out;
}

void RecordingCanvas::replay(Canvas& target) const {
  for (const DrawOp& o : ops_) {
    std::visit(
        Overloaded{
            [&](const op::Clear& a) { target.clear(a.color); },
            [&](const op::FillRect& a) { target.fill_rect(a.rect, a.color); },
            [&](const op::StrokeRect& a) { target.stroke_rect(a.rect, a.color, a.width); },
            [&](const op::FillRoundedRect& a) {
              target.fill_rounded_rect(a.rect, a.rx, a.ry, a.color);
            },
            [&](const op::StrokeRoundedRect& a) {
              target.stroke_rounded_rect(a.rect, a.rx, a.ry, a.color, a.width);
            },
            [&](const op::FillEllipse& a) { target.fill_ellipse(a.center, a.rx, a.ry, a.color); },
            [&](const op::StrokeEllipse& a) {
              target.stroke_ellipse(a.center, a.rx, a.ry, a.color, a.width);
            },
            [&](const op::Line& a) { target.draw_line(a.a, a.b, a.color, a.width, a.cap); },
            [&](const op::FillPath& a) { target.fill_path(a.path, a.color); },
            [&](const op::StrokePath& a) { target.stroke_path(a.path, a.color, a.width); },
            [&](const op::PushClip& a) { target.push_clip(a.rect, a.antialias); },
            [&](const op::PopClip&) { target.pop_clip(); },
            [&](const op::SetTransform& a) { target.set_transform(a.matrix); },
            [&](const op::Text& a) { target.draw_text_in(a.text, a.format, a.rect, a.color); },
            [&](const op::TextBlock& a) { target.draw_text_block(a.block, a.origin, a.color); },
            [&](const op::Bitmap& a) { target.draw_bitmap(a.bitmap, a.dest, a.opacity, a.source); },
            [&](const op::Mask& a) { target.fill_mask(a.mask, a.origin, a.color); },
            [&](const op::Svg& a) { target.draw_svg(a.doc, a.current_color); },
        },
        o);
  }
}

}  // namespace qv::draw2d
