/*
 * Checks the pure geometry behind the overlay windows by calling each function directly with plain
 * values, so no display is needed. Float bounds are clamped to integers, windows lying wholly off
 * the screen are pulled back, a point is mapped to a zone, and a zone plus a mouse offset gives a
 * new geometry. Most tests are tables whose rows are independent of each other. The last test
 * covers titles and minimum sizes for every overlay kind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qv_overlays/src/window.h"

namespace qv::window {
namespace {

TEST(WindowGeometry, ClampTable) {
  // Converting NaN or an out-of-range float straight to an integer is undefined in C++, so these
  // inputs need defined results: NaN gives position 0 and size 1, infinities give the nearest
  // limit.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Positions end up in -32768..32767 and sizes in 1..32767, so width -5 becomes 1 and height
  // 32768 becomes 32767.
  struct Case {
    float x, y, w, h;
    Geometry want;
  } cases[] = {
      {100.9f, -20.9f, 300.7f, 200.2f, {100, -20, 300, 200}},  // truncated toward zero
      {0, 0, 0, 0, {0, 0, 1, 1}},
      {-70000, 70000, -5, 1e9f, {-32768, 32767, 1, 32767}},
      {nan, nan, nan, nan, {0, 0, 1, 1}},
      {inf, -inf, inf, -inf, {32767, -32768, 32767, 1}},
      {-32768, 32767, 32767, 32768, {-32768, 32767, 32767, 32767}},
  };
  for (const Case& c : cases) EXPECT_EQ(clamp_geometry(c.x, c.y, c.w, c.h), c.want) << c.x << " " << c.w;
}

TEST(WindowGeometry, FitToScreenTable) {
  const Geometry screen{0, 0, 1920, 1080};
  // Size is cut to the screen, but position changes only when no pixel would show. At x 2600,
  // width 300 lands at 1920 - 300 = 1620. Merely touching counts as off: x -300 with width 300
  // ends at 0 and is moved.
  struct Case {
    const char* name;
    Geometry window, want;
  } cases[] = {
      {"inside", {100, 200, 300, 150}, {100, 200, 300, 150}},
      {"overlapping an edge stays", {1800, 1000, 300, 150}, {1800, 1000, 300, 150}},
      {"larger than the screen", {50, 60, 32767, 32767}, {50, 60, 1920, 1080}},
      {"off to the right", {2600, 500, 300, 150}, {1620, 500, 300, 150}},
      {"off to the left", {-900, 500, 300, 150}, {0, 500, 300, 150}},
      {"off below", {400, 1080, 300, 150}, {400, 930, 300, 150}},
      {"off above", {400, -150, 300, 150}, {400, 0, 300, 150}},
      {"off in both directions", {3000, -4000, 300, 150}, {1620, 0, 300, 150}},
      {"huge and far away", {32767, -32768, 32767, 100}, {0, 0, 1920, 100}},
      {"touching the left edge from outside", {-300, 10, 300, 150}, {0, 10, 300, 150}},
  };
  for (const Case& c : cases) EXPECT_EQ(fit_to_screen(c.window, screen), c.want) << c.name;
  // A screen that does not start at the origin.
  EXPECT_EQ(fit_to_screen({0, 0, 100, 100}, {1920, 0, 1280, 1024}), (Geometry{1920, 0, 100, 100}));
}

TEST(WindowGeometry, HitTestTable) {
  const Geometry w{100, 200, 300, 150};  // right 400, bottom 350
  // The border is 8 pixels deep and the far edges are exclusive: 107 is still left border and 108
  // is not, while 392 = 400 - 8 is the first right border column. A point in two borders is a
  // corner.
  struct Case {
    int x, y;
    Zone zone;
  } cases[] = {
      {103, 203, Zone::TopLeft},     {107, 207, Zone::TopLeft},  {108, 208, Zone::Move},
      {250, 275, Zone::Move},        {391, 341, Zone::Move},     {392, 275, Zone::Right},
      {399, 203, Zone::TopRight},    {250, 200, Zone::Top},      {250, 349, Zone::Bottom},
      {100, 349, Zone::BottomLeft},  {399, 349, Zone::BottomRight}, {100, 275, Zone::Left},
  };
  for (const Case& c : cases) EXPECT_EQ(hit_test(w, c.x, c.y), c.zone) << c.x << "," << c.y;

  // Narrower and lower than two borders: no point moves the window.
  const Geometry small{0, 0, 12, 12};
  // Two 8-pixel borders need 16 pixels, so at 12 they overlap in columns and rows 4 to 7. Which
  // border wins there is left open.
  for (int x = 0; x < 12; ++x) {
    for (int y = 0; y < 12; ++y) EXPECT_NE(hit_test(small, x, y), Zone::Move) << x << "," << y;
  }
}

TEST(WindowGeometry, DragTable) {
  const Geometry start{100, 200, 500, 300};  // right 600, bottom 500
  const MinSize min{375, 110};
  // Dragging left or top moves the origin and holds the opposite edge, even at the minimum: the
  // top-left case ends at x 600 - 375 = 225 and y 500 - 110 = 390. Edge zones ignore the other
  // axis.
  struct Case {
    const char* name;
    Zone zone;
    int dx, dy;
    Geometry want;
  } cases[] = {
      {"move", Zone::Move, 50, -30, {150, 170, 500, 300}},
      {"move off screen stays in 16 bits", Zone::Move, -40000, 40000, {-32768, 32767, 500, 300}},
      {"right grows", Zone::Right, 40, 99, {100, 200, 540, 300}},
      {"bottom shrinks", Zone::Bottom, 7, -100, {100, 200, 500, 200}},
      {"left keeps the right edge", Zone::Left, 20, 0, {120, 200, 480, 300}},
      {"top keeps the bottom edge", Zone::Top, 0, -50, {100, 150, 500, 350}},
      {"top-left stops at the minimum", Zone::TopLeft, 1000, 1000, {225, 390, 375, 110}},
      {"bottom-right stops at the minimum", Zone::BottomRight, -1000, -1000, {100, 200, 375, 110}},
      {"top-right", Zone::TopRight, 10, 10, {100, 210, 510, 290}},
      {"bottom-left", Zone::BottomLeft, -10, 10, {90, 200, 510, 310}},
      {"grows to the size limit", Zone::Right, 100000, 0, {100, 200, 32767, 300}},
  };
  // Each case passes the same start, so dx and dy are offsets from it and nothing accumulates
  // between rows.
  for (const Case& c : cases) EXPECT_EQ(drag(start, c.zone, c.dx, c.dy, min), c.want) << c.name;
}

TEST(WindowGeometry, TitlesAndMinimumSizes) {
  EXPECT_EQ(title(OverlayKind::Fuel), "Quorvalen - Fuel Overlay");
  EXPECT_EQ(title(OverlayKind::DeltaBar), "Quorvalen - Delta Overlay");
  EXPECT_EQ(title(OverlayKind::CornerCoach), "Quorvalen - Corner Coach Overlay");
  EXPECT_EQ(min_size(OverlayKind::Standings).width, 401);
  EXPECT_EQ(min_size(OverlayKind::Standings).height, 175);
  EXPECT_EQ(min_size(OverlayKind::GarageCover).height, 189);
  for (std::size_t k = 0; k < kOverlayKindCount; ++k) {
    const auto kind = static_cast<OverlayKind>(k);
    // With position 0, rfind can match only at the very beginning, which makes this a prefix test.
    EXPECT_EQ(title(kind).rfind("Quorvalen - ", 0), 0u) << k;
    EXPECT_GE(min_size(kind).width, 260) << k;
    EXPECT_GE(min_size(kind).height, 110) << k;
  }
}

}  // namespace
}  // namespace qv::window
