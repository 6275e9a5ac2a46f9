#pragma once
// A scene that uses every operation of the drawing layer once or more: what the render tool
// writes to a PNG for people to look at, and what the backend tests draw on both canvases.

#include "qv_overlays/src/draw/draw2d.h"

namespace qv::draw2d {

inline constexpr int kDemoSceneWidth = 820;
inline constexpr int kDemoSceneHeight = 620;

// Draws the scene into (0, 0, kDemoSceneWidth, kDemoSceneHeight). `svg` is any SVG document
// with a 24 x 24 viewport that uses currentColor (none: a built-in heart); `bitmap` any image
// (none: a generated one).
void draw_demo_scene(Canvas& canvas, SvgDocumentRef svg = nullptr, BitmapRef bitmap = nullptr);

}  // namespace qv::draw2d
