// The BlindSpot overlay: which side a car goes to, which cars are in range (ahead, behind,
// across the line) and what a frame draws in bar and simple mode: the bars on the right sides,
// the marks at the cars' offsets, the threshold colours, the box and its count.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/blindspot.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
using namespace qv::blindspot;
namespace op = qv::draw2d::op;

// Serves both as broken input (a lap fraction or a track length) and as the "no car" result in the
// four kilometre test, where 0 would already mean a level car.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Exactness matters for the edge cases: 4.5 m is 9/8192 of the lap, so half a lap plus 4.5 m lands
// right on the limit and tests that the limit itself is still in range.
constexpr float kTrack = 4096.0f;  // a metre is 2^-12 of the lap: exact in floats
constexpr float metres(float m) { return m / kTrack; }

// The mark colour expected when no colour option applies, and also the one for the outer half
// under threshold colours.
constexpr draw2d::Color kAmber = draw2d::rgb_hex(0xF59E0B);
// Expected for the inner half of the range when threshold colours are on and no second colour is
// given.
constexpr draw2d::Color kRed = draw2d::rgb_hex(0xEF4444);

// Values beyond the named ones, here 7 and -1, fall to both sides too, so an unknown value never
// hides a close car.
TEST(BlindSpotRules, SideFromTheSpotter) {
  struct Case {
    std::int32_t value;
    Side side;
  };
  // Clear and off show a close car on both sides: the spotter may simply not have said yet.
  const Case cases[] = {{0, kBoth}, {1, kBoth}, {2, kLeft},  {3, kRight}, {4, kBoth},
                        {5, kLeft}, {6, kRight}, {7, kBoth}, {-1, kBoth}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(side_of(c.value), c.side);
  }
}

// The offset is signed and scaled by the range of its own direction: 3 m behind with ranges 6
// ahead and 3 behind gives -1, not -0.5. Across the line the difference must be wrapped: from 1 m
// before it to 2 m after it is 3 m ahead, 3 / 4.5, and not almost a lap behind.
TEST(BlindSpotRules, CarsInRange) {
  struct Case {
    const char* what;
    float player, car, ahead, behind;
    bool kept;
    float offset;
  };
  const float p = 0.5f;
  const Case cases[] = {
      {"2.25 m ahead", p, p + metres(2.25f), 4.5f, 4.5f, true, 0.5f},
      {"4.5 m ahead: the edge of the range", p, p + metres(4.5f), 4.5f, 4.5f, true, 1.0f},
      {"5 m ahead: out", p, p + metres(5), 4.5f, 4.5f, false, 0},
      {"5 m ahead with 6 m", p, p + metres(5), 6, 4.5f, true, 5 / 6.f},
      {"2 m behind", p, p - metres(2), 4.5f, 4.5f, true, -2 / 4.5f},
      {"3 m behind with 3 m behind", p, p - metres(3), 6, 3, true, -1},
      {"3.5 m behind with 3 m behind: out", p, p - metres(3.5f), 6, 3, false, 0},
      {"level", p, p, 4.5f, 4.5f, true, 0},
      {"ahead across the line", 1 - metres(1), metres(2), 4.5f, 4.5f, true, 3 / 4.5f},
      {"behind across the line", metres(1), 1 - metres(2), 4.5f, 4.5f, true, -3 / 4.5f},
      {"far away", p, 0.9f, 6, 6, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::Scene scene;
    // Must equal the divisor in metres(), or the distances in the table would no longer be metres.
    scene.snap.track_length_m = kTrack;
    // The player's place is held twice, here and in its car record; both get the same value so
    // that they agree.
    scene.snap.player_lap_dist_pct = c.player;
    scene.snap.car_left_right = 2;
    scene.car(0, c.player).is_player = 1;
    scene.car(1, c.car);
    std::vector<BlindSpotCar> cars;
    cars_in_range(scene.snap, c.ahead, c.behind, cars);
    // ASSERT leaves the test on a mismatch, so cars[0] below is never read from an empty list.
    ASSERT_EQ(cars.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    EXPECT_NEAR(cars[0].offset, c.offset, 1e-5f);
    EXPECT_EQ(cars[0].side, kLeft);
  }
}

// Here a thousandth of a lap is 4 m and is not exact in floats, hence the wider tolerance than in
// the table above.
TEST(BlindSpotRules, AcrossTheLineOnAFourKilometreTrack) {
  auto offset_of = [](float player, float car) -> float {
    qvtest::Scene scene;
    scene.snap.track_length_m = 4000;
    scene.snap.player_lap_dist_pct = player;
    scene.car(0, player).is_player = 1;
    scene.car(1, car);
    std::vector<BlindSpotCar> cars;
    cars_in_range(scene.snap, 4.5f, 4.5f, cars);
    return cars.empty() ? kNaN : cars[0].offset;
  };
  EXPECT_TRUE(std::isnan(offset_of(0.999f, 0.001f)));  // 8 m ahead: out of range
  // The car stands exactly on the line at 0, 0.001 of a lap or 4 m ahead; the next check swaps the
  // two cars and expects the same size with the opposite sign.
  EXPECT_NEAR(offset_of(0.999f, 0.0f), 4 / 4.5f, 1e-3f);
  EXPECT_NEAR(offset_of(0.0f, 0.999f), -4 / 4.5f, 1e-3f);
}

// The first case proves that the unchanged car is kept. Each later case alters one thing, so a car
// that disappears does so for that reason alone. Being off track is no such reason.
TEST(BlindSpotRules, CarsNeverShown) {
  struct Case {
    const char* what;
    // Takes the snapshot as well as the car because the pace car index and the track length belong
    // to the snapshot. The lambdas capture nothing, so they convert to a plain function pointer.
    void (*change)(omb::RuntimeSnapshot&, omb::SnapshotCar&);
    bool kept;
  };
  const Case cases[] = {
      {"on track", [](omb::RuntimeSnapshot&, omb::SnapshotCar&) {}, true},
      {"off track", [](omb::RuntimeSnapshot&, omb::SnapshotCar& c) { c.track_surface = 0; }, true},
      {"the pace car", [](omb::RuntimeSnapshot& s, omb::SnapshotCar& c) { s.pace_car_idx = c.car_idx; }, false},
      {"a second player flag", [](omb::RuntimeSnapshot&, omb::SnapshotCar& c) { c.is_player = 1; }, false},
      {"on pit road", [](omb::RuntimeSnapshot&, omb::SnapshotCar& c) { c.on_pit_road = 1; }, false},
      {"in its stall", [](omb::RuntimeSnapshot&, omb::SnapshotCar& c) { c.track_surface = 1; }, false},
      {"approaching the pits", [](omb::RuntimeSnapshot&, omb::SnapshotCar& c) { c.track_surface = 2; }, false},
      {"not in the world", [](omb::RuntimeSnapshot&, omb::SnapshotCar& c) { c.track_surface = -1; }, false},
      {"no car index", [](omb::RuntimeSnapshot&, omb::SnapshotCar& c) { c.car_idx = -1; }, false},
      {"lap fraction not a number", [](omb::RuntimeSnapshot&, omb::SnapshotCar& c) { c.lap_dist_pct = kNaN; }, false},
      {"no track length", [](omb::RuntimeSnapshot& s, omb::SnapshotCar&) { s.track_length_m = 0; }, false},
      {"track length not a number", [](omb::RuntimeSnapshot& s, omb::SnapshotCar&) { s.track_length_m = kNaN; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::Scene scene;
    scene.snap.player_lap_dist_pct = 0.5f;
    scene.car(0, 0.5f).is_player = 1;
    omb::SnapshotCar& car = scene.car(1, 0.5f + 0.0002f);  // 1 m ahead on 5 km
    // Applied after the scene is built, so that it overrides the values the scene filled in.
    c.change(scene.snap, car);
    std::vector<BlindSpotCar> cars;
    cars_in_range(scene.snap, 4.5f, 4.5f, cars);
    EXPECT_EQ(cars.size(), c.kept ? 1u : 0u);
  }
}

// ---- Frames -----------------------------------------------------------------------------------

// The player at half a lap of a 4,096 m track in a 800 x 420 window (title shown: the bars run
// from 46 to the bottom edge, 420).
struct Frame {
  qvtest::Scene scene;
  qvtest::PainterHarness p{OverlayKind::BlindSpot};
  Frame() {
    scene.snap.track_length_m = kTrack;
    scene.snap.player_lap_dist_pct = 0.5f;
    scene.car(0, 0.5f).is_player = 1;
  }
  // The canvas keeps only the latest frame's operations, so a test can draw again and check the
  // new frame by itself.
  void frame(std::string_view options = "{}") { p.frame(scene.snap, options); }
  std::vector<op::FillRoundedRect> fills() const { return p.canvas.all<op::FillRoundedRect>(); }
  // The bar backgrounds (full height) by their left edge.
  std::vector<float> bars() const {
    std::vector<float> out;
    // A mark cannot be mistaken for a background, since it is only 22% of the bar's height.
    for (const auto& f : fills())
      if (f.rect.top == 46 && f.rect.bottom == 420) out.push_back(f.rect.left);
    return out;
  }
  std::vector<op::FillRoundedRect> marks() const {
    std::vector<op::FillRoundedRect> out;
    // Marks are told apart by their corner radius of 2 alone. If the painter's radius changes, or
    // another shape takes the same one, this test must follow.
    for (const auto& f : fills())
      if (f.rx == 2.0f) out.push_back(f);
    return out;
  }
};

// The right bar's left edge is the window width less the default bar width: 800 - 20 = 780.
TEST(BlindSpotFrames, BarsOnTheSpottersSides) {
  struct Case {
    std::int32_t spotter;
    std::vector<float> bars;  // left edges: 0 the left bar, 780 the right one
  };
  const Case cases[] = {{2, {0}}, {5, {0}}, {3, {780}}, {6, {780}}, {4, {0, 780}}, {1, {0, 780}},
                        {0, {0, 780}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spotter);
    Frame f;
    f.scene.snap.car_left_right = c.spotter;
    f.scene.car(1, 0.5f + metres(2.25f));
    f.frame();
    EXPECT_EQ(f.bars(), c.bars);
    // One car is in range, and with both sides shown it is marked in each bar, so marks and bars
    // are equal in number.
    EXPECT_EQ(f.marks().size(), c.bars.size());
  }
}

TEST(BlindSpotFrames, MarksAtTheCarsOffsets) {
  Frame f;
  f.scene.snap.car_left_right = 2;
  f.scene.car(1, 0.5f + metres(2.25f));  // offset 0.5: half way between the middle and the top
  f.scene.car(2, 0.5f - metres(4.5f));   // offset -1: at the bottom
  f.frame();
  const auto marks = f.marks();
  ASSERT_EQ(marks.size(), 2u);
  // The bar's middle is 233, half its height 187 and a mark 82.28 high. Offset 0.5 puts the mark's
  // middle at 233 - 93.5 = 139.5, so it runs from 98.36 to 180.64. Offset -1 puts it at 420, and
  // the lower half of the mark is cut off.
  const float centre = (46 + 420) / 2.0f, half = (420 - 46) / 2.0f, mh = (420 - 46) * 0.22f;
  EXPECT_NEAR(marks[0].rect.top, centre - 0.5f * half - mh / 2, 1e-3f);
  EXPECT_NEAR(marks[0].rect.bottom, centre - 0.5f * half + mh / 2, 1e-3f);
  EXPECT_EQ(marks[0].rect.left, 0.0f);
  EXPECT_EQ(marks[0].rect.right, 20.0f);
  EXPECT_EQ(marks[0].color, kAmber);
  // Behind: below the middle, cut at the bar's bottom.
  EXPECT_NEAR(marks[1].rect.top, 420 - mh / 2, 1e-3f);
  EXPECT_EQ(marks[1].rect.bottom, 420.0f);
  // The bar: dark background, thin border.
  const auto strokes = f.p.canvas.all<op::StrokeRoundedRect>();
  // A single stroke: the marks have no border of their own.
  ASSERT_EQ(strokes.size(), 1u);
  EXPECT_EQ(strokes[0].rect, (draw2d::RectF{0, 46, 20, 420}));
  EXPECT_EQ(strokes[0].width, 1.0f);
  // The background has to be the first fill, or it would cover the marks.
  EXPECT_EQ(f.fills()[0].color, paint::with_alpha(paint::COLOR_BACKGROUND, 0.55f));

  // No car in range: nothing at all.
  f.scene.snap.car_count = 1;
  // With a car count of 1 only the player is left, although the records of the other two were not
  // cleared.
  f.frame();
  EXPECT_TRUE(f.p.canvas.ops().empty());
}

TEST(BlindSpotFrames, OptionsOfBarMode) {
  struct Case {
    const char* options;
    float car_metres;  // ahead of the player
    bool shown;
    float mark_width;
    std::size_t strokes;
    draw2d::Color colour;
  };
  // Numbers out of range are clamped: bar width 2 acts as 5 and 500 as 100, while a border of 0 or
  // less draws no stroke. Values of the wrong type and unreadable colours fall back to the
  // default. At exactly half the range, 2.25 m of 4.5, the inner colour already applies.
  const Case cases[] = {
      {"{}", 2.25f, true, 20, 1, kAmber},
      {"{}", 5, false, 0, 0, kAmber},
      {R"({"distAhead": 6})", 5, true, 20, 1, kAmber},
      {R"({"distAhead": 10})", 5.9f, true, 20, 1, kAmber},   // acts as 6
      {R"({"distAhead": 1})", 3.5f, false, 0, 0, kAmber},     // acts as 3
      {R"({"distAhead": "4"})", 4.6f, false, 0, 0, kAmber},  // a string: the default 4.5
      {R"({"barWidth": 2, "borderSize": -4})", 1, true, 5, 0, kAmber},
      {R"({"barWidth": 500, "borderSize": 0})", 1, true, 100, 0, kAmber},
      {R"({"indicatorColor": "#00ff00"})", 1, true, 20, 1, draw2d::rgb_hex(0x00FF00)},
      {R"({"indicatorColor": "#+00ff00"})", 1, true, 20, 1, draw2d::rgb_hex(0x00FF00)},
      {R"({"indicatorColor": "red"})", 1, true, 20, 1, kAmber},
      {R"({"indicatorColor": "#12345678"})", 1, true, 20, 1, kAmber},
      {R"({"indicatorColor": "#-00ff00"})", 1, true, 20, 1, kAmber},
      // Threshold colours: the outer half of the range in the first, the inner in the second.
      {R"({"thresholdColors": true})", 0.6f * 4.5f, true, 20, 1, kAmber},
      {R"({"thresholdColors": true})", 0.5f * 4.5f, true, 20, 1, kRed},
      {R"({"thresholdColors": true, "thresholdColor2": "#0000ff"})", 1, true, 20, 1,
       draw2d::rgb_hex(0x0000FF)},
  };
  for (const Case& c : cases) {
    // The distance is part of the trace because some option strings occur twice with different
    // distances.
    SCOPED_TRACE(::testing::Message() << c.options << " at " << c.car_metres);
    Frame f;
    f.scene.snap.car_left_right = 2;
    f.scene.car(1, 0.5f + metres(c.car_metres));
    f.frame(c.options);
    const auto marks = f.marks();
    ASSERT_EQ(marks.size(), c.shown ? 1u : 0u);
    if (!c.shown) continue;
    // A mark is as wide as its bar, so its width shows the effective bar width.
    EXPECT_FLOAT_EQ(marks[0].rect.right - marks[0].rect.left, c.mark_width);
    EXPECT_EQ(f.p.canvas.all<op::StrokeRoundedRect>().size(), c.strokes);
    EXPECT_EQ(marks[0].color, c.colour);
  }
}

TEST(BlindSpotFrames, SimpleModeBoxAndCount) {
  struct Case {
    const char* what;
    std::int32_t spotter;
    int cars;
    const char* options;
    std::vector<float> boxes;  // left edges
    std::vector<std::string> texts;
    float top;
  };
  // The box is 44 high and centred on the chosen percentage of the content height: 46 + 187 - 22 =
  // 211. At 100 its top is 420 - 22 = 398 and the part below the window is cut off; at 0 the top
  // would be 24 but stays at 46.
  const float mid = 46 + (420 - 46) * 0.5f - 22;
  const Case cases[] = {
      {"two cars left", 2, 2, R"({"displayMode": "simple"})", {0}, {"2"}, mid},
      {"one car left: no number", 2, 1, R"({"displayMode": "simple"})", {0}, {}, mid},
      {"two cars, count off", 2, 2, R"({"displayMode": "simple", "simpleShowCount": false})", {0}, {}, mid},
      {"both sides", 1, 3, R"({"displayMode": "simple"})", {0, 756}, {"3", "3"}, mid},
      {"at the top", 3, 1, R"({"displayMode": "simple", "simpleVerticalPos": 0})", {756}, {}, 46},
      {"at the bottom", 3, 1, R"({"displayMode": "simple", "simpleVerticalPos": 100})", {756}, {}, 398},
      {"negative position", 3, 1, R"({"displayMode": "simple", "simpleVerticalPos": -5})", {756}, {}, 46},
      {"other words are bar mode", 2, 1, R"({"displayMode": "Simple"})", {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Frame f;
    f.scene.snap.car_left_right = c.spotter;
    // The cars stand 0.5, 1 and 1.5 m ahead, so all of them are in range and counted.
    for (int i = 1; i <= c.cars; ++i) f.scene.car(i, 0.5f + metres(static_cast<float>(i) * 0.5f));
    f.frame(c.options);
    std::vector<float> boxes;
    float top = 0;
    for (const auto& b : f.fills()) {
      // The box is recognised by its corner radius, a fifth of its 44 px side. Bar mode has no
      // such shape, which leaves the list empty for the misspelt mode.
      if (b.rx == 0.2f * 44) {
        boxes.push_back(b.rect.left);
        top = b.rect.top;
        EXPECT_LE(b.rect.bottom, 420.0f);
      }
    }
    EXPECT_EQ(boxes, c.boxes);
    if (!c.boxes.empty()) { EXPECT_FLOAT_EQ(top, c.top); }
    // Compares every text of the frame, so a count drawn for a single car would fail here. With
    // both sides shown, each box carries the full count of 3.
    EXPECT_EQ(f.p.texts(), c.texts);
  }
}

// Closeness ignores direction: 4 m ahead is 0.89 of the range and 1.5 m behind is 0.33, so the
// second car sets the colour although it comes later and is behind.
TEST(BlindSpotFrames, SimpleModeColourByTheClosestCar) {
  Frame f;
  f.scene.snap.car_left_right = 3;
  f.scene.car(1, 0.5f + metres(4));    // outer half
  f.scene.car(2, 0.5f - metres(1.5f));  // inner half: decides
  f.frame(R"({"displayMode": "simple", "thresholdColors": true})");
  const auto fills = f.fills();
  // Two cars on one side share a single box.
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].color, kRed);
  f.scene.snap.car_count = 2;
  f.frame(R"({"displayMode": "simple", "thresholdColors": true})");
  // A count of 2 drops the closer car, and the one at 4 m now decides. Using at() throws if
  // nothing was drawn, where an index would read past the end.
  EXPECT_EQ(f.fills().at(0).color, kAmber);
}

}  // namespace
