// The Radar overlay: where each car goes (distance along the lap across the line, lane from the
// spotter, closeness), which cars are left out, and what a frame draws: side bars, boxes above
// for cars ahead and below for cars behind, the player's car and the status line.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/radar.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
using namespace qv::radar;
namespace op = qv::draw2d::op;

// NaN compares false with every number, so a range check written only as "length <= 0" would let
// it through; the cases in CarsLeftOut feed it in as a lap fraction and as a track length for that
// reason.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A 4,096 m track: a metre is 2^-12 of the lap, so the distances below are exact in floats.
constexpr float kTrack = 4096.0f;
// Gives a distance as a fraction of the lap, for adding to a lap position. It holds only for a
// track of kTrack metres; tests on another length must give lap fractions directly.
constexpr float metres(float m) { return m / kTrack; }

// Values 2 to 6 put cars on a side. Any other value tried, including 7, -1 and the smallest int32,
// gives no cars and the centre lane.
TEST(RadarRules, SpotterSides) {
  struct Case {
    std::int32_t value;
    // Numbers of cars on each side, not flags: value 5 means two on the left. With one on each
    // side (value 4) the lane is the centre, as it is for none.
    std::uint8_t left, right;
    Lane lane;
  };
  const Case cases[] = {
      {0, 0, 0, kLaneCentre},  {1, 0, 0, kLaneCentre}, {2, 1, 0, kLaneLeft},
      {3, 0, 1, kLaneRight},   {4, 1, 1, kLaneCentre}, {5, 2, 0, kLaneLeft},
      {6, 0, 2, kLaneRight},   {7, 0, 0, kLaneCentre}, {-1, 0, 0, kLaneCentre},
      {std::numeric_limits<std::int32_t>::min(), 0, 0, kLaneCentre},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const SpotterSides s = spotter_sides(c.value);
    EXPECT_EQ(s.left, c.left);
    EXPECT_EQ(s.right, c.right);
    EXPECT_EQ(s.lane, c.lane);
  }
}

// One other car at `car_pct` with the player at `player_pct`: where it shows, or nothing.
struct Placement {
  bool shown;
  float y;
  Lane lane;
  Closeness closeness;
};

// Builds a scene with the player in slot 0 and the other car in slot 1, and runs radar_blips on
// it. The player must yield no blip of its own, so the list holds one entry or none.
Placement place(float player_pct, float car_pct, std::int32_t spotter, float track = kTrack) {
  qvtest::Scene scene;
  scene.snap.track_length_m = track;
  scene.snap.player_lap_dist_pct = player_pct;
  scene.snap.car_left_right = spotter;
  scene.car(0, player_pct).is_player = 1;
  scene.car(1, car_pct);
  std::vector<RadarBlip> blips;
  radar_blips(scene.snap, blips);
  // For a car that is not shown, the last three values are fillers; callers must look at `shown`
  // before comparing them.
  if (blips.empty()) return {false, 0, kLaneCentre, kFar};
  // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot be used
  // in a function that returns one.
  EXPECT_EQ(blips.size(), 1u);
  return {true, blips[0].y, blips[0].lane, blips[0].closeness};
}

// The wanted y is the signed distance over the 60 m range, positive ahead: 3 m ahead is 3/60 =
// 0.05. The bounds are inclusive and apply to the distance either way: very near up to 2.5 m, near
// up to 8 m, beside the player up to 4 m, in view up to 60 m.
TEST(RadarRules, WhereACarGoes) {
  struct Case {
    const char* what;
    float player, car;
    std::int32_t spotter;
    Placement want;
  };
  // Mid-lap, so the cases built on p stay clear of the start/finish line. The cases that cross it
  // set both positions themselves: from 10 m before the line to 20 m after it, the plain
  // difference is 30 m less a whole lap, and must come out as 30 m ahead.
  const float p = 0.5f;
  const Case cases[] = {
      // Alongside (within 4 m) a car goes to the spotter's side.
      {"3 m ahead, car left", p, p + metres(3), 2, {true, 3 / 60.f, kLaneLeft, kNear}},
      {"2 m ahead, car left", p, p + metres(2), 2, {true, 2 / 60.f, kLaneLeft, kVeryNear}},
      {"5 m ahead, car left: not alongside", p, p + metres(5), 2, {true, 5 / 60.f, kLaneCentre, kNear}},
      {"3 m behind, car right", p, p - metres(3), 3, {true, -3 / 60.f, kLaneRight, kNear}},
      {"4 m behind, two cars right", p, p - metres(4), 6, {true, -4 / 60.f, kLaneRight, kNear}},
      {"4 m ahead, two cars left", p, p + metres(4), 5, {true, 4 / 60.f, kLaneLeft, kNear}},
      {"4.5 m behind, car right", p, p - metres(4.5f), 3, {true, -4.5f / 60, kLaneCentre, kNear}},
      {"level, car right", p, p, 3, {true, 0, kLaneRight, kVeryNear}},
      // Cars on both sides: the spotter cannot say which, so the centre lane.
      {"2 m ahead, both sides", p, p + metres(2), 4, {true, 2 / 60.f, kLaneCentre, kVeryNear}},
      {"1 m behind, clear", p, p - metres(1), 1, {true, -1 / 60.f, kLaneCentre, kVeryNear}},
      {"1 m behind, off", p, p - metres(1), 0, {true, -1 / 60.f, kLaneCentre, kVeryNear}},
      // Closeness bounds, ahead and behind.
      {"2.5 m ahead", p, p + metres(2.5f), 1, {true, 2.5f / 60, kLaneCentre, kVeryNear}},
      {"2.5 m behind", p, p - metres(2.5f), 1, {true, -2.5f / 60, kLaneCentre, kVeryNear}},
      {"8 m ahead", p, p + metres(8), 1, {true, 8 / 60.f, kLaneCentre, kNear}},
      {"8.5 m behind", p, p - metres(8.5f), 1, {true, -8.5f / 60, kLaneCentre, kFar}},
      // Range: 60 m is the edge of the view, a little more is out of it.
      {"60 m ahead", p, p + metres(60), 1, {true, 1, kLaneCentre, kFar}},
      {"60 m behind", p, p - metres(60), 1, {true, -1, kLaneCentre, kFar}},
      {"60.5 m ahead", p, p + metres(60.5f), 1, {false, 0, kLaneCentre, kFar}},
      {"60.5 m behind", p, p - metres(60.5f), 1, {false, 0, kLaneCentre, kFar}},
      // Across the start/finish line, both ways.
      {"ahead across the line", 1 - metres(10), metres(20), 2, {true, 30 / 60.f, kLaneCentre, kFar}},
      {"behind across the line", metres(10), 1 - metres(20), 2, {true, -30 / 60.f, kLaneCentre, kFar}},
      {"alongside across the line", 1 - metres(1), metres(2), 3, {true, 3 / 60.f, kLaneRight, kNear}},
      {"behind alongside across the line", metres(1), 1 - metres(1), 2, {true, -2 / 60.f, kLaneLeft, kVeryNear}},
      {"half a lap away", p, 0.0f, 1, {false, 0, kLaneCentre, kFar}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Placement got = place(c.player, c.car, c.spotter);
    EXPECT_EQ(got.shown, c.want.shown);
    // A mismatch in `shown` has already been reported above; going on would only compare filler
    // values.
    if (!got.shown || !c.want.shown) continue;
    // Dividing by 60 is not exact in floats, hence a tolerance; 1e-5 of the range is 0.6 mm.
    EXPECT_NEAR(got.y, c.want.y, 1e-5f);
    EXPECT_EQ(got.lane, c.want.lane);
    EXPECT_EQ(got.closeness, c.want.closeness);
  }
}

TEST(RadarRules, AcrossTheLineOnAFiveKilometreTrack) {
  // 0.99 and 0.01: 100 m ahead, not shown; 0.995 and 0.001: 30 m ahead.
  EXPECT_FALSE(place(0.99f, 0.01f, 1, 5000).shown);
  // The gap is 0.005 of a lap up to the line and 0.001 after it: 0.006 * 5000 = 30 m, half the
  // range, so y is 0.5. These fractions have no exact float value, so the tolerance is wider than
  // in the table above.
  const Placement near = place(0.995f, 0.001f, 1, 5000);
  ASSERT_TRUE(near.shown);
  EXPECT_NEAR(near.y, 0.5f, 1e-3f);
  // The same two positions swapped: the distance must keep its size and change its sign, not
  // become almost a whole lap ahead.
  const Placement behind = place(0.001f, 0.995f, 1, 5000);
  ASSERT_TRUE(behind.shown);
  EXPECT_NEAR(behind.y, -0.5f, 1e-3f);
}

// Every case starts from the same scene, in which the car shows, and makes one change. "on track"
// changes nothing and is the control: if it fails, the cases expecting no blip prove nothing.
TEST(RadarRules, CarsLeftOut) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table must capture nothing; kNaN can be used
    // in them because it is a constant at namespace scope.
    void (*change)(omb::RuntimeSnapshot&, omb::SnapshotCar&);
    bool shown;
  };
  const Case cases[] = {
      {"on track", [](omb::RuntimeSnapshot&, omb::SnapshotCar&) {}, true},
      {"off track", [](omb::RuntimeSnapshot&, omb::SnapshotCar& c) { c.track_surface = 0; }, true},
      {"not in the world", [](omb::RuntimeSnapshot&, omb::SnapshotCar& c) { c.track_surface = -1; }, false},
      {"in its stall", [](omb::RuntimeSnapshot&, omb::SnapshotCar& c) { c.track_surface = 1; }, false},
      {"approaching the pits", [](omb::RuntimeSnapshot&, omb::SnapshotCar& c) { c.track_surface = 2; }, false},
      {"on pit road", [](omb::RuntimeSnapshot&, omb::SnapshotCar& c) { c.on_pit_road = 1; }, false},
      {"a second player flag", [](omb::RuntimeSnapshot&, omb::SnapshotCar& c) { c.is_player = 1; }, false},
      {"lap fraction not a number", [](omb::RuntimeSnapshot&, omb::SnapshotCar& c) { c.lap_dist_pct = kNaN; }, false},
      {"no track length", [](omb::RuntimeSnapshot& s, omb::SnapshotCar&) { s.track_length_m = 0; }, false},
      {"negative track length", [](omb::RuntimeSnapshot& s, omb::SnapshotCar&) { s.track_length_m = -5; }, false},
      {"track length not a number", [](omb::RuntimeSnapshot& s, omb::SnapshotCar&) { s.track_length_m = kNaN; }, false},
      {"car beyond the count", [](omb::RuntimeSnapshot& s, omb::SnapshotCar&) { s.car_count = 1; }, false},
      {"negative count", [](omb::RuntimeSnapshot& s, omb::SnapshotCar&) { s.car_count = -3; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::Scene scene;
    scene.snap.player_lap_dist_pct = 0.5f;
    scene.car(0, 0.5f).is_player = 1;
    omb::SnapshotCar& car = scene.car(1, 0.5f + 0.001f);
    // Applied after both cars are placed, so that its values are the ones radar_blips reads. A
    // count of 1 then leaves slot 1 outside the cars in use, although its data is still there.
    c.change(scene.snap, car);
    std::vector<RadarBlip> blips;
    radar_blips(scene.snap, blips);
    EXPECT_EQ(blips.size(), c.shown ? 1u : 0u);
  }
}

// ---- Frames -----------------------------------------------------------------------------------

struct RadarFrame {
  qvtest::Scene scene;
  qvtest::PainterHarness p{OverlayKind::Radar};
  RadarFrame() {
    scene.snap.track_length_m = kTrack;
    scene.snap.player_lap_dist_pct = 0.5f;
    scene.car(0, 0.5f).is_player = 1;
  }
  // May be called again after changing the scene; the calls looked at afterwards are those of the
  // latest frame alone, which StatusLineAndNoData relies on.
  void frame() { p.frame(scene.snap); }
  // Matches the colour exactly, alpha included, and keeps drawing order, so results can be indexed
  // by the order in which the cars were drawn.
  std::vector<op::FillRoundedRect> fills(draw2d::Color c) const {
    std::vector<op::FillRoundedRect> out;
    for (const auto& f : p.canvas.all<op::FillRoundedRect>())
      if (f.color == c) out.push_back(f);
    return out;
  }
  // The radar area at the base size (200 x 300, title shown).
  static constexpr float kTop = 46, kBottom = 284, kAw = 168, kAh = 238;
  static constexpr float kCx = 100, kCy = (46 + 284) / 2.0f;
  // A car box is a fifth of the area's width (168 / 5 = 33.6) and a tenth of its height (238 / 10
  // = 23.8), while that lies within the limits checked in CarBoxSizeLimits.
  static constexpr float kBw = 33.6f, kBh = 23.8f;
};

// Bars and cars share their amber and red and differ only in alpha (0.85 or 0.9 against 0.95).
// fills() tells them apart by that alone, so these values must equal the painter's.
constexpr draw2d::Color kAmberBar = draw2d::rgb_hex(0xF2C037, 0.85f);
constexpr draw2d::Color kRedBar = draw2d::rgb_hex(0xE5484D, 0.9f);
// From here on kFar means this colour: it hides the closeness of the same name that the tests
// above use.
constexpr draw2d::Color kFar = draw2d::rgb_hex(0x9AA0AA, 0.7f);
constexpr draw2d::Color kAmberCar = draw2d::rgb_hex(0xF2C037, 0.95f);
constexpr draw2d::Color kRedCar = draw2d::rgb_hex(0xE5484D, 0.95f);

float centre_x(const op::FillRoundedRect& f) { return (f.rect.left + f.rect.right) / 2; }
float centre_y(const op::FillRoundedRect& f) { return (f.rect.top + f.rect.bottom) / 2; }

TEST(RadarFrames, SideBarsFollowTheSpotter) {
  struct Case {
    std::int32_t spotter;
    bool left, right;
    draw2d::Color colour;
  };
  const Case cases[] = {
      {0, false, false, kAmberBar}, {1, false, false, kAmberBar}, {2, true, false, kAmberBar},
      {3, false, true, kAmberBar},  {4, true, true, kAmberBar},   {5, true, false, kRedBar},
      {6, false, true, kRedBar},    {9, false, false, kAmberBar},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spotter);
    RadarFrame r;
    r.scene.snap.car_left_right = c.spotter;
    r.frame();
    // For values that light no bar, the colour only says which fills to look for; the count below
    // then has to be zero.
    const auto bars = r.fills(c.colour);
    const draw2d::RectF left{16, RadarFrame::kTop, 22, RadarFrame::kBottom};
    const draw2d::RectF right{178, RadarFrame::kTop, 184, RadarFrame::kBottom};
    const bool has_left = std::any_of(bars.begin(), bars.end(), [&](auto& b) { return b.rect == left; });
    const bool has_right = std::any_of(bars.begin(), bars.end(), [&](auto& b) { return b.rect == right; });
    EXPECT_EQ(has_left, c.left);
    EXPECT_EQ(has_right, c.right);
    // Adding the two flags gives the number of bars: 2 for value 4. It also catches a bar drawn
    // twice or in a wrong place, which the two checks above would miss.
    EXPECT_EQ(bars.size(), static_cast<std::size_t>(c.left) + static_cast<std::size_t>(c.right));
  }
}

TEST(RadarFrames, CarsAheadAboveBehindBelowAlongsideOnTheirSide) {
  RadarFrame r;
  r.scene.snap.car_left_right = 2;  // a car on the left
  r.scene.car(1, 0.5f + metres(3));   // alongside, left lane, amber
  r.scene.car(2, 0.5f + metres(30));  // ahead, centre, grey
  r.scene.car(3, 0.5f - metres(30));  // behind, centre, grey
  r.scene.car(4, 0.5f - metres(6));   // behind, beyond the lane's 4 m: centre, amber
  r.frame();
  // How far a box's centre moves from the middle for a car 60 m away: 119 - 23.8 = 95.2, which
  // leaves half a box height between the box and the area's edge. 3 m is then 4.76 up, 30 m is
  // 47.6.
  const float travel = RadarFrame::kAh / 2 - RadarFrame::kBh;

  const auto alongside = r.fills(kAmberCar);
  // Slots 1 and 4, in that order: both lie between 2.5 m and 8 m from the player, so both are
  // amber, but only the first is close enough for the side lane.
  ASSERT_EQ(alongside.size(), 2u);
  EXPECT_NEAR(centre_x(alongside[0]), 16 + 0.28f * RadarFrame::kAw, 1e-3f);
  EXPECT_NEAR(centre_y(alongside[0]), RadarFrame::kCy - travel * 3 / 60, 1e-3f);
  EXPECT_LT(centre_x(alongside[0]), RadarFrame::kCx);
  EXPECT_NEAR(centre_x(alongside[1]), RadarFrame::kCx, 1e-3f);
  EXPECT_GT(centre_y(alongside[1]), RadarFrame::kCy);

  const auto far = r.fills(kFar);
  ASSERT_EQ(far.size(), 2u);
  EXPECT_NEAR(centre_y(far[0]), RadarFrame::kCy - travel * 0.5f, 1e-3f);  // above the player
  EXPECT_NEAR(centre_y(far[1]), RadarFrame::kCy + travel * 0.5f, 1e-3f);  // below
  for (const auto& f : far) {
    EXPECT_NEAR(f.rect.right - f.rect.left, RadarFrame::kBw, 1e-3f);
    EXPECT_NEAR(f.rect.bottom - f.rect.top, RadarFrame::kBh, 1e-3f);
    EXPECT_EQ(f.rx, 4.0f);
  }

  // The player's car last but the status text: filled in the accent colour, outlined in white.
  const auto player = r.fills(paint::COLOR_ACCENT);
  ASSERT_EQ(player.size(), 1u);
  EXPECT_NEAR(centre_x(player[0]), RadarFrame::kCx, 1e-3f);
  EXPECT_NEAR(centre_y(player[0]), RadarFrame::kCy, 1e-3f);
  const auto outline = r.p.canvas.all<op::StrokeRoundedRect>();
  ASSERT_EQ(outline.size(), 1u);
  EXPECT_EQ(outline[0].rect, player[0].rect);
  EXPECT_EQ(outline[0].width, 1.5f);
  EXPECT_EQ(outline[0].color, (draw2d::Color{1, 1, 1, 0.9f}));

  // Drawing order: bar, cars in snapshot order, the player over them.
  const auto all = r.p.canvas.all<op::FillRoundedRect>();
  // One bar, four cars and the player's box.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].color, kAmberBar);
  EXPECT_EQ(all.back().color, paint::COLOR_ACCENT);
}

// A car's colour comes from its distance and the bar's from the number of cars beside the player.
// Here both are red: the cars are 0 m and 1 m away, and the spotter reports two.
TEST(RadarFrames, RightLaneAndTheCarLevelWithThePlayer) {
  RadarFrame r;
  r.scene.snap.car_left_right = 6;  // two cars on the right
  r.scene.car(1, 0.5f);
  r.scene.car(2, 0.5f - metres(1));
  r.frame();
  const auto cars = r.fills(kRedCar);
  ASSERT_EQ(cars.size(), 2u);
  // The right lane mirrors the left about the centre: 0.72 of the width against 0.28, so x is
  // 136.96 against 63.04, each 36.96 from 100.
  for (const auto& c : cars) EXPECT_NEAR(centre_x(c), 16 + 0.72f * RadarFrame::kAw, 1e-3f);
  EXPECT_NEAR(centre_y(cars[0]), RadarFrame::kCy, 1e-3f);
  EXPECT_GT(centre_y(cars[1]), RadarFrame::kCy);
  EXPECT_EQ(r.fills(kRedBar).size(), 1u);
}

// Width is held between 14 and 40 and height between 10 and 34, each on its own. The player's box
// is measured, since it is drawn without any other car.
TEST(RadarFrames, CarBoxSizeLimits) {
  struct Case {
    float w, h;
    float bw, bh;
  };
  const Case cases[] = {
      {60, 80, 14, 10},        // tiny window: the smallest boxes
      {1000, 1000, 40, 34},    // huge window: the largest
      {200, 300, 33.6f, 23.8f},
      {10, 10, 14, 10},        // smaller than the margins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    qvtest::PainterHarness p(OverlayKind::Radar, c.w, c.h);
    qvtest::Scene scene;
    scene.car(0, 0.5f).is_player = 1;
    p.frame(scene.snap);
    const auto fills = p.canvas.all<op::FillRoundedRect>();
    // Guards the indexing below, and makes sure that the one box measured is the player's.
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_NEAR(fills[0].rect.right - fills[0].rect.left, c.bw, 1e-3f);
    EXPECT_NEAR(fills[0].rect.bottom - fills[0].rect.top, c.bh, 1e-3f);
  }
}

TEST(RadarFrames, StatusLineAndNoData) {
  RadarFrame r;
  r.scene.snap.car_left_right = 2;
  r.scene.car(1, 0.5f + metres(3));
  // 0.4 of a lap is about 1,638 m, far outside the range: the car counts in n but not in b.
  r.scene.car(2, 0.9f);  // far away
  r.frame();
  const auto texts = r.p.text_ops();
  ASSERT_EQ(texts.size(), 1u);
  // LR is the spotter value as it came, len the track length, n the cars in the snapshot with the
  // player among them, and b the blips shown.
  EXPECT_EQ(texts[0].text, "LR:2 len:4096 n:3 b:1");
  EXPECT_EQ(texts[0].rect, (draw2d::RectF{16, 46, 184, 62}));
  EXPECT_EQ(texts[0].color, draw2d::rgb_hex(0xF2C037, 0.95f));
  EXPECT_EQ(texts[0].format->key().size, 11.0f);  // not scaled
  EXPECT_EQ(texts[0].format->key().weight, 700);

  // No track length: no cars, but the bars, the player's car and the status line stay.
  r.scene.snap.track_length_m = 0;
  r.frame();
  EXPECT_TRUE(r.fills(kAmberCar).empty());
  EXPECT_EQ(r.fills(kAmberBar).size(), 1u);
  EXPECT_EQ(r.fills(paint::COLOR_ACCENT).size(), 1u);
  EXPECT_EQ(r.p.texts(), (std::vector<std::string>{"LR:2 len:0 n:3 b:0"}));

  // Nothing known at all: the player's box and the status of the empty snapshot.
  qvtest::PainterHarness empty(OverlayKind::Radar);
  empty.frame(omb::MakeEmptyRuntimeSnapshot());
  EXPECT_EQ(empty.texts(), (std::vector<std::string>{"LR:0 len:0 n:0 b:0"}));
  // The one fill is the player's box: it is drawn even when the snapshot holds no cars.
  EXPECT_EQ(empty.canvas.all<op::FillRoundedRect>().size(), 1u);
}

}  // namespace
