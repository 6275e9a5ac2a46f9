// Frames drawn only where they differ from the frame before (draw/redraw.h): the image must hold
// exactly what drawing each frame whole gives, and a frame that changes no pixel changes none.

#include "qv_overlays/src/draw/redraw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "qv_overlays/src/draw/canvas_cairo.h"
#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/overlay_kind.h"
#include "qv_overlays/src/paint/painter_state.h"
#include "tests/support/demo_scene.h"
#include "tests/support/paint_fixture.h"
#include "tests/support/snapshot_scenario.h"

namespace {
using namespace qv::draw2d;

constexpr Color kCard{0.1f, 0.12f, 0.15f, 0.85f};
constexpr Color kText{0.93f, 0.93f, 0.95f, 1};
constexpr Color kRed{0.9f, 0.28f, 0.3f, 1};
constexpr Color kBlue{0.36f, 0.61f, 0.9f, 0.6f};

// The image drawing `frame` whole onto a transparent image gives.
std::vector<unsigned char> DrawnWhole(const RecordingCanvas& frame, int w, int h) {
  CairoCanvas c(w, h);
  c.clear(Color{0, 0, 0, 0});
  frame.replay(c);
  cairo_surface_t* s = c.surface();
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  return {data, data + static_cast<std::size_t>(cairo_image_surface_get_stride(s)) * h};
}

// An image drawn frame after frame through one FrameRedraw, as a window's renderer draws it.
class Window {
 public:
  Window(int w, int h) : w_(w), h_(h), image_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)) {}
  ~Window() { cairo_surface_destroy(image_); }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The next frame, empty: record into it, then draw().
  RecordingCanvas& next() {
    frames_[next_].reset();
    return frames_[next_];
  }
  // Draws the next frame over the one drawn before; returns the region that changed.
  Region draw() {
    const Region changed = redraw.draw(image_, frames_[next_], shown_ ? &frames_[1 - next_] : nullptr, content_);
    cairo_surface_flush(image_);
    next_ = 1 - next_;
    shown_ = true;
    return changed;
  }
  std::vector<unsigned char> pixels() const {
    const unsigned char* data = cairo_image_surface_get_data(image_);
    return {data, data + static_cast<std::size_t>(cairo_image_surface_get_stride(image_)) * h_};
  }
  // The frame drawn last.
  const RecordingCanvas& last() const { return frames_[1 - next_]; }

  FrameRedraw redraw;

 private:
  int w_, h_;
  cairo_surface_t* image_;
  RecordingCanvas frames_[2];
  int next_ = 0;
  bool shown_ = false;
  std::optional<PixelBox> content_;
};

// "" when the two images are the same, else how many pixels differ and where.
std::string Differences(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b, int w) {
  if (a == b) return "";
  if (a.size() != b.size()) return "sizes differ";
  int count = 0;
  PixelBox box{1 << 30, 1 << 30, -1, -1};
  for (std::size_t i = 0; i + 3 < a.size(); i += 4) {
    if (std::memcmp(&a[i], &b[i], 4) == 0) continue;
    const int x = static_cast<int>(i / 4) % w, y = static_cast<int>(i / 4) / w;
    ++count;
    box = {std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x + 1), std::max(box.y1, y + 1)};
  }
  return std::to_string(count) + " pixels differ within (" + std::to_string(box.x0) + ", " + std::to_string(box.y0) +
         ") - (" + std::to_string(box.x1) + ", " + std::to_string(box.y1) + ")";
}

bool Inside(const PixelBox& inner, const PixelBox& outer) {
  return inner.x0 >= outer.x0 && inner.y0 >= outer.y0 && inner.x1 <= outer.x1 && inner.y1 <= outer.y1;
}
bool Covers(const Region& region, int x, int y) {
  for (const PixelBox& b : region) {
    if (x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1) return true;
  }
  return false;
}

// A card with a title and rows of text, the row `changed` reading `value`.
void Table(RecordingCanvas& c, int changed, const std::string& value) {
  c.clear(Color{0, 0, 0, 0});
  c.fill_rounded_rect({0, 0, 300, 200}, 8, 8, kCard);
  c.stroke_rounded_rect({0, 0, 300, 200}, 8, 8, kText, 1);
  const TextFormatRef f = text_format("Inter", 13, 400, TextLayoutMode::SingleLine, false);
  for (int row = 0; row < 6; ++row) {
    const float top = 20.0f + 28.0f * row;
    c.draw_text_in("Driver " + std::to_string(row), f, {10, top, 150, top + 20}, kText);
    c.draw_text_in(row == changed ? value : "+1.250", f, {200, top, 290, top + 20}, kText);
  }
}

TEST(FrameRedraw, ATextThatChangesIsAllThatIsDrawnAgain) {
  Window w(300, 200);
  Table(w.next(), -1, "");
  EXPECT_EQ(w.draw(), (Region{PixelBox{0, 0, 300, 200}})) << "the first frame is drawn whole";

  for (const char* value : {"+1.375", "+12.5", "-0.9"}) {
    Table(w.next(), 3, value);
    const Region changed = w.draw();
    ASSERT_EQ(changed.size(), 1u) << value;
    // The box of row 3's value, with a pixel around it for antialiasing, and nothing else.
    EXPECT_TRUE(Inside(changed[0], PixelBox{190, 20 + 28 * 3 - 8, 300, 20 + 28 * 3 + 28})) << value;
    EXPECT_FALSE(Covers(changed, 20, 30)) << "row 0's name is not drawn again";
    EXPECT_EQ(w.redraw.calls_measured(), 1u) << "only the call that differs is measured";
    EXPECT_LT(w.redraw.calls_drawn(), 6u) << "only the calls that reach the changed box are drawn";
    EXPECT_EQ(Differences(w.pixels(), DrawnWhole(w.last(), 300, 200), 300), "") << value;
  }
}

TEST(FrameRedraw, AnOutlineIsDrawnAgainOnlyWhereAChangeReachesIt) {
  // A border drawn over everything else (not the card's own, which is kept with the card): a
  // bar changing inside it leaves it alone; one that reaches it draws it again; a new colour
  // changes its ring and not what it encloses. Square and rounded, and under a scale.
  struct Case {
    const char* name;
    Matrix transform;
    bool rounded;
  };
  const Case cases[] = {
      {"rounded", Matrix::identity(), true},
      {"square", Matrix::identity(), false},
      {"rounded, scaled", Matrix::scale_translate(1.5f, 3.25f, 2.5f), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Window w(460, 310);
    // `inner`: the length of a bar well inside the border; `edge`: of one along its bottom.
    auto frame = [&](float inner, float edge, Color border) {
      RecordingCanvas& c = w.next();
      c.clear(Color{0, 0, 0, 0});
      c.set_transform(k.transform);
      c.fill_rounded_rect({0, 0, 300, 200}, 8, 8, kCard);
      c.fill_rect({120, 90, 120 + inner, 110.5f}, kText);
      c.fill_rect({2, 185, 2 + edge, 198.5f}, kBlue);
      if (k.rounded) {
        c.stroke_rounded_rect({0, 0, 300, 200}, 10, 10, border, 2);
      } else {
        c.stroke_rect({1, 1, 299, 199}, border, 2);
      }
    };
    frame(60.5f, 40, kRed);
    w.draw();

    frame(57.25f, 40, kRed);
    w.draw();
    EXPECT_EQ(w.redraw.calls_drawn(), 3u) << "the clear, the card and the bar that changed: not the border";
    EXPECT_EQ(Differences(w.pixels(), DrawnWhole(w.last(), 460, 310), 460), "");

    frame(57.25f, 30.5f, kRed);
    w.draw();
    EXPECT_EQ(w.redraw.calls_drawn(), 4u) << "the bar at the edge and the border it reaches";
    EXPECT_EQ(Differences(w.pixels(), DrawnWhole(w.last(), 460, 310), 460), "");

    frame(57.25f, 30.5f, kBlue);
    const Region recoloured = w.draw();
    EXPECT_FALSE(recoloured.empty());
    const int cx = k.transform.m11 == 1 ? 150 : 228, cy = k.transform.m11 == 1 ? 60 : 92;
    EXPECT_FALSE(Covers(recoloured, cx, cy)) << "the middle of the card is not drawn again";
    EXPECT_EQ(Differences(w.pixels(), DrawnWhole(w.last(), 460, 310), 460), "");
  }
}

TEST(FrameRedraw, MasksWithinARegionGiveItThePixelsTheyGiveWhole) {
  // Texts and kept shapes are composited from masks; within a region only the part of a mask
  // that reaches it is. Every pixel of the region must be what drawing them whole gives, for
  // masks across a region's edge, across two boxes, or outside it.
  const Region region{{30, 10, 95, 41}, {60, 38, 170, 70}, {181, 5, 183, 90}};
  auto draw = [](CairoCanvas& c) {
    const TextFormatRef f = text_format("Inter", 15, 600, TextLayoutMode::SingleLine, false);
    c.clear(Color{0, 0, 0, 0});
    for (int i = 0; i < 6; ++i) {
      const float x = 8.0f + 29.3f * i, y = 4.0f + 11.6f * i;
      c.fill_rounded_rect({x, y, x + 47.5f, y + 21.25f}, 5, 5, i % 2 ? kBlue : kRed);
      c.draw_text_in("1:23." + std::to_string(100 + 37 * i), f, {x - 3.5f, y + 2.3f, x + 90, y + 24}, kText);
    }
  };
  CairoCanvas whole(200, 100);
  draw(whole);
  CairoCanvas part(200, 100);
  part.set_region(region);
  draw(part);
  for (const PixelBox& b : region) {
    for (int y = b.y0; y < b.y1; ++y) {
      for (int x = b.x0; x < b.x1; ++x) {
        ASSERT_TRUE(whole.pixel(x, y) == part.pixel(x, y)) << x << "," << y;
      }
    }
  }
}

TEST(FrameRedraw, AnSvgDocumentTouchesNoPixelOutsideWhatItsMeasureSays) {
  // A document is measured by the ink librsvg reports for it, not drawn: whatever the
  // transform, every pixel it draws must lie in the box measured, and the box must not be the
  // whole image (a rotating wheel would otherwise redraw its whole window each frame).
  const char* docs[] = {
      // a thick stroke with round caps and joins reaching the viewport's edge
      R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40" viewBox="0 0 40 40">
         <path d="M2 2 L38 20 L4 38" fill="none" stroke="#fff" stroke-width="5" stroke-linecap="round"
               stroke-linejoin="round"/></svg>)svg",
      // content past the viewBox, and a circle drawn with currentColor
      R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40" viewBox="0 0 40 40">
         <rect x="-6" y="30" width="20" height="16" fill="#f80"/>
         <circle cx="24" cy="16" r="11" fill="none" stroke="currentColor" stroke-width="3"/></svg>)svg",
      // a group under its own transform
      R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="90" height="90" viewBox="0 0 909 909">
         <g transform="translate(0,909) scale(0.1,-0.1)" fill="#fff">
         <path d="M4545 8600 C2300 8600 500 6800 500 4545 C500 2300 2300 500 4545 500 C6800 500 8600 2300 8600 4545
                  C8600 6800 6800 8600 4545 8600 Z M4545 7700 C6300 7700 7700 6300 7700 4545 C7700 2800 6300 1400 4545 1400
                  C2800 1400 1400 2800 1400 4545 C1400 6300 2800 7700 4545 7700 Z"/></g></svg>)svg",
  };
  const float angles[] = {0.0f, 0.3f, 1.1f, 2.6f, 4.0f};
  for (const char* text : docs) {
    const float size = std::string(text).find("width=\"90\"") != std::string::npos ? 90.0f : 40.0f;
    const SvgDocumentRef doc = svg_document(text, size, size);
    ASSERT_TRUE(doc);
    for (const float a : angles) {
      for (const float scale : {0.75f, 1.0f, 2.0f}) {
        SCOPED_TRACE(std::string(text).substr(0, 60) + " angle " + std::to_string(a) + " scale " + std::to_string(scale));
        // Turned by `a` about the viewport's centre, placed at a fraction of a pixel.
        const float c = std::cos(a) * scale, sn = std::sin(a) * scale;
        const float h = size / 2;
        const Matrix m{c, sn, -sn, c, 160.3f - h * (c - sn), 150.6f - h * (sn + c)};
        CairoCanvas drawn(320, 300);
        drawn.clear(Color{0, 0, 0, 0});
        drawn.set_transform(m);
        drawn.draw_svg(doc, kBlue);
        CairoCanvas measure(320, 300);
        measure.set_measuring(true);
        measure.set_transform(m);
        measure.begin_call();
        measure.draw_svg(doc, kBlue);
        const std::optional<PixelBox> touched = measure.end_call();
        ASSERT_TRUE(touched);
        EXPECT_NE(*touched, (PixelBox{0, 0, 320, 300}));
        if (a == 0 && scale == 1.0f) {
          // Fitted into a viewport of another size, the document is not measured: all of it.
          const SvgDocumentRef fitted = svg_document(text, size / 2, size / 2);
          CairoCanvas m2(320, 300);
          m2.set_measuring(true);
          m2.begin_call();
          m2.draw_svg(fitted, kBlue);
          EXPECT_EQ(m2.end_call(), (PixelBox{0, 0, 320, 300}));
        }
        for (int y = 0; y < 300; ++y) {
          for (int x = 0; x < 320; ++x) {
            if (drawn.pixel(x, y).a == 0) continue;
            ASSERT_TRUE(x >= touched->x0 && x < touched->x1 && y >= touched->y0 && y < touched->y1) << x << "," << y;
          }
        }
      }
    }
  }
}

TEST(FrameRedraw, AFrameThatChangesNoPixelChangesNothing) {
  // Calls that differ from the frame before but touch no pixel of the image: nothing to draw,
  // nothing to present.
  Window w(200, 100);
  auto frame = [&](float outside_x, bool empty_clip_text) {
    RecordingCanvas& c = w.next();
    c.fill_rect({10, 10, 90, 60}, kRed);
    c.fill_rect({outside_x, 10, outside_x + 20, 30}, kBlue);  // right of the image
    c.push_clip({50, 50, 50, 80}, false);                     // no width: lets nothing through
    c.draw_text_in(empty_clip_text ? "hidden" : "also hidden", text_format("Inter", 12, 400, TextLayoutMode::SingleLine, false),
                   {50, 50, 150, 70}, kText);
    c.pop_clip();
  };
  frame(300, true);
  w.draw();
  const std::vector<unsigned char> before = w.pixels();
  frame(400, false);
  EXPECT_TRUE(w.draw().empty());
  EXPECT_EQ(w.pixels(), before);
  EXPECT_EQ(w.redraw.calls_drawn(), 0u);
}

TEST(FrameRedraw, CallsMatchOnlyUnderTheSameTransformAndClips) {
  // The same call after another transform or inside another clip draws elsewhere: each case
  // must show what drawing the frame whole shows, and draw again only near what moved.
  struct Case {
    const char* name;
    Matrix transform;
    RectF clip;
    bool insert_before;  // a call added before the unchanged ones, shifting them
  };
  const Case cases[] = {
      {"same", Matrix::identity(), {0, 0, 300, 200}, false},
      {"moved by a transform", Matrix::scale_translate(1, 40, 10), {0, 0, 300, 200}, false},
      {"scaled", Matrix::scale_translate(1.5f, 0, 0), {0, 0, 300, 200}, false},
      {"narrower clip", Matrix::identity(), {0, 0, 120, 200}, false},
      {"a call inserted", Matrix::identity(), {0, 0, 300, 200}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Window w(300, 200);
    auto frame = [&](const Matrix& m, RectF clip, bool insert) {
      RecordingCanvas& c = w.next();
      c.fill_rect({0, 0, 300, 200}, kCard);
      if (insert) c.fill_ellipse({250, 150}, 20, 20, kRed);
      c.push_clip(clip, true);
      c.set_transform(m);
      c.fill_rounded_rect({20, 20, 100, 60}, 6, 6, kBlue);
      c.draw_line({20, 80}, {140, 120}, kText, 3, LineCap::Round);
      c.set_transform(Matrix::identity());
      c.pop_clip();
      c.fill_rect({200, 20, 260, 40}, kRed);
    };
    frame(Matrix::identity(), {0, 0, 300, 200}, false);
    w.draw();
    frame(k.transform, k.clip, k.insert_before);
    const Region changed = w.draw();
    EXPECT_EQ(Differences(w.pixels(), DrawnWhole(w.last(), 300, 200), 300), "");
    EXPECT_FALSE(Covers(changed, 230, 30)) << "the red box at the right did not change";
    if (std::string(k.name) == "same") { EXPECT_TRUE(changed.empty()); }
  }
}

TEST(FrameRedraw, TheWholeImageIsDrawnWithoutAKnownFrameBefore) {
  Window w(820, 620);
  // The demo scene uses every call of the drawing layer.
  draw_demo_scene(w.next());
  w.draw();
  EXPECT_EQ(Differences(w.pixels(), DrawnWhole(w.last(), 820, 620), 820), "");
  // The same scene a pixel to the right: everything moves.
  RecordingCanvas& c = w.next();
  c.set_transform(Matrix::scale_translate(1, 1, 0));
  draw_demo_scene(c);
  w.draw();
  EXPECT_EQ(Differences(w.pixels(), DrawnWhole(w.last(), 820, 620), 820), "");
}

TEST(FrameRedraw, MergedBoxesCoverTheirPartsWithinTheLimit) {
  const struct {
    const char* name;
    std::vector<PixelBox> boxes;
    std::size_t max;
    std::size_t want;
  } cases[] = {
      {"empty boxes go", {{5, 5, 5, 9}, {3, 3, 2, 8}}, 16, 0},
      {"overlapping", {{0, 0, 50, 20}, {10, 5, 60, 25}}, 16, 1},
      {"one above the other, a gap of a few rows", {{10, 0, 60, 16}, {10, 24, 60, 40}}, 16, 1},
      {"far apart", {{0, 0, 20, 20}, {500, 400, 520, 420}}, 16, 2},
      {"more than the limit", {{0, 0, 10, 10}, {100, 0, 110, 10}, {200, 0, 210, 10}, {300, 0, 310, 10}}, 2, 2},
      {"one box at most", {{0, 0, 10, 10}, {500, 500, 510, 510}}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Region r = merge_boxes(c.boxes, c.max);
    EXPECT_EQ(r.size(), c.want);
    for (const PixelBox& b : c.boxes) {
      if (b.x0 >= b.x1 || b.y0 >= b.y1) continue;
      bool covered = false;
      for (const PixelBox& m : r) covered = covered || Inside(b, m);
      EXPECT_TRUE(covered) << b.x0 << "," << b.y0;
    }
  }
}

TEST(FrameRedraw, EveryKindShowsWhatDrawingItsFramesWholeShows) {
  // Each kind's painter through a stretch of the fixture race (frames at the simulator's rate,
  // with jumps of a few seconds: laps, gaps, positions and fuel change; the layout unlocked
  // halfway), each frame drawn over the one before: after every frame the image must hold the
  // bytes of the frame drawn whole.
  std::size_t partial_frames = 0, unchanged_frames = 0;
  for (std::size_t k = 0; k < qv::kOverlayKindCount; ++k) {
    const auto kind = static_cast<qv::OverlayKind>(k);
    SCOPED_TRACE(qv::overlay_kind_name(kind));
    std::string error;
    auto fixture = qvtest::DefaultPaintFixture(kind, qvtest::PaintFixtureDir(), &error);
    ASSERT_TRUE(fixture) << error;
    const int w = static_cast<int>(fixture->width), h = static_cast<int>(fixture->height);
    qvtest::SnapshotScenario race(qvtest::FixtureRace(fixture->cars));
    race.Advance(qvtest::kFixtureRaceSeconds);
    qv::paint::PainterState state(kind);
    Window window(w, h);
    for (int i = 0; i < 40; ++i) {
      fixture->snapshot = i % 10 == 9 ? race.Advance(7.0) : race.Next();
      fixture->edit = i >= 20;
      qvtest::PaintFixtureFrame(window.next(), *fixture, state);
      const Region changed = window.draw();
      if (i > 0) {
        if (changed.empty()) {
          ++unchanged_frames;
        } else if (!(changed.size() == 1 && changed[0] == PixelBox{0, 0, w, h})) {
          ++partial_frames;
        }
      }
      ASSERT_EQ(Differences(window.pixels(), DrawnWhole(window.last(), w, h), w), "") << "frame " << i;
    }
  }
  EXPECT_GT(partial_frames, 100u) << "most frames change part of their window";
  RecordProperty("partial_frames", static_cast<int>(partial_frames));
  RecordProperty("unchanged_frames", static_cast<int>(unchanged_frames));
}

}  // namespace
