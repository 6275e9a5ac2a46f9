// Renders the drawing layer's test scene (every operation: shapes, clips, transforms, the four
// text modes, text blocks, bitmaps, tinted SVG) to a PNG for people to look at.
//
//   overlay_render [--out FILE.png] [--svg FILE.svg] [--image FILE] [--no-svg]
//
// --svg draws the given SVG (fitted in a 24 x 24 viewport) instead of the built-in heart;
// --image draws the given image instead of a generated one; --no-svg renders as a target
// without SVG support does.

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/file_io.h"
#include "qv_overlays/src/paint/canvas_cairo.h"
#include "qv_overlays/src/paint/demo_scene.h"

int main(int argc, char** argv) {
  using namespace qv::draw2d;
  std::string out = "overlay_render.png";
  SvgDocumentRef svg;
  BitmapRef image;
  bool svg_on = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--out" && has_value) {
      out = argv[++i];
    } else if (arg == "--svg" && has_value) {
      const auto text = platform::ReadFile(argv[++i]);
      if (text) svg = svg_document(*text, 24, 24);
      if (!svg) {
        std::fprintf(stderr, "overlay_render: cannot read the SVG %s\n", argv[i]);
        return 1;
      }
    } else if (arg == "--image" && has_value) {
      image = load_bitmap(argv[++i]);
      if (!image) {
        std::fprintf(stderr, "overlay_render: cannot decode the image %s\n", argv[i]);
        return 1;
      }
    } else if (arg == "--no-svg") {
      svg_on = false;
    } else {
      std::fprintf(stderr,
                   "usage: overlay_render [--out FILE.png] [--svg FILE.svg] [--image FILE] "
                   "[--no-svg]\n");
      return 2;
    }
  }
  CairoCanvas canvas(kDemoSceneWidth, kDemoSceneHeight);
  canvas.set_svg_available(svg_on);
  draw_demo_scene(canvas, svg, image);
  if (!canvas.write_png(out)) {
    std::fprintf(stderr, "overlay_render: cannot write %s\n", out.c_str());
    return 1;
  }
  std::printf("%s\n", out.c_str());
  return 0;
}
