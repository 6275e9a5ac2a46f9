// What the two track maps share: their options, the car markers built from a snapshot and the
// order they are drawn in, each marker's circle, rings and label, and the flag's cells.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/options.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/trackmap_markers.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
using namespace qv::trackmap;
namespace op = qv::draw2d::op;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The parse result is dereferenced without a check, so the text passed in must be one the parser
// accepts. Ranges and wrong types are then read_options' business, which is what the cases below
// exercise.
TrackMapOptions options(const char* json) { return read_options(*parse_overlay_options(json)); }

TEST(TrackMapOptionsTest, DefaultsRangesAndWrongTypes) {
  const TrackMapOptions d = options("{}");
  EXPECT_TRUE(d.show_car_numbers);
  EXPECT_EQ(d.display_mode, DisplayMode::CarNumber);
  EXPECT_EQ(d.driver_circle_size, 40);
  EXPECT_EQ(d.player_circle_size, 40);
  EXPECT_EQ(d.font_size, 100);
  EXPECT_EQ(d.line_width, 20);
  EXPECT_EQ(d.outline_width, 40);
  EXPECT_FALSE(d.invert_track_colors || d.use_highlight_color || d.invert_leader_color ||
               d.show_corner_labels);
  EXPECT_TRUE(d.show_start_finish);

  struct Case {
    const char* json;
    std::int64_t driver, player, font, line, outline;
  };
  // Integers outside the range go to the nearest limit: a driver size of 5 becomes 10, a line
  // width of -3 becomes 5. A value of the wrong kind leaves the default instead, as the string
  // "60" gives 40. The font size 18446744073709551615 does not fit a signed 64-bit integer and
  // also falls back to 100, not to a large size.
  const Case sizes[] = {
      {R"({"driverCircleSize": 5, "playerCircleSize": 300})", 10, 100, 100, 20, 40},
      {R"({"driverCircleSize": 40.0, "playerCircleSize": "60"})", 40, 40, 100, 20, 40},
      {R"({"trackLineWidth": -3, "trackOutlineWidth": 99, "trackmapFontSize": 10})", 40, 40, 50, 5, 80},
      {R"({"trackmapFontSize": 18446744073709551615, "trackLineWidth": 41})", 40, 40, 100, 40, 40},
      {R"({"driverCircleSize": 25, "playerCircleSize": 60, "trackmapFontSize": 200})", 25, 60, 200, 20, 40},
  };
  for (const Case& c : sizes) {
    const TrackMapOptions o = options(c.json);
    EXPECT_EQ(o.driver_circle_size, c.driver) << c.json;
    EXPECT_EQ(o.player_circle_size, c.player) << c.json;
    EXPECT_EQ(o.font_size, c.font) << c.json;
    EXPECT_EQ(o.line_width, c.line) << c.json;
    EXPECT_EQ(o.outline_width, c.outline) << c.json;
  }

  // The names match by exact case, so "Position" is as unknown as the number 2, and both fall back
  // to CarNumber.
  const std::pair<const char*, DisplayMode> modes[] = {
      {R"({"displayMode": "position"})", DisplayMode::Position},
      {R"({"displayMode": "livePosition"})", DisplayMode::LivePosition},
      {R"({"displayMode": "Position"})", DisplayMode::CarNumber},
      {R"({"displayMode": 2})", DisplayMode::CarNumber},
  };
  for (const auto& [json, mode] : modes) EXPECT_EQ(options(json).display_mode, mode) << json;
  // Each wrong-typed value stands for the opposite of its option's default, so a reader that
  // converted 0 or "true" to a bool would fail here.
  EXPECT_TRUE(options(R"({"showCarNumbers": 0, "invertTrackColors": "true"})").show_car_numbers);
  EXPECT_FALSE(options(R"({"showCarNumbers": 0, "invertTrackColors": "true"})").invert_track_colors);
}

TEST(TrackMapOptionsTest, LineColoursAndWidths) {
  // Both widths are multiplied by the scale: 40 × 2 = 80 for the outline and 20 × 2 = 40 for the
  // line.
  const TrackLines plain = track_lines(options("{}"), 2.0f);
  EXPECT_EQ(plain.outline, paint::with_alpha(paint::COLOR_BACKGROUND, 0.92f));
  EXPECT_EQ(plain.line, paint::with_alpha(paint::COLOR_TEXT, 0.92f));
  EXPECT_FLOAT_EQ(plain.outline_width, 80.0f);
  EXPECT_FLOAT_EQ(plain.line_width, 40.0f);
  // Inverting swaps the two colours together with their alpha, hence the comparison with the plain
  // pair.
  const TrackLines inverted = track_lines(options(R"({"invertTrackColors": true})"), 1.0f);
  EXPECT_EQ(inverted.outline, plain.line);
  EXPECT_EQ(inverted.line, plain.outline);
}

// The numbers of the markers in drawing order.
std::vector<std::string> numbers(const std::vector<CarMarker>& markers) {
  std::vector<std::string> out;
  for (const CarMarker& m : markers) out.push_back(m.car_number);
  return out;
}

TEST(CarMarkersTest, WhoIsDrawnAndInWhatOrder) {
  using V = std::vector<std::string>;
  {  // by lap fraction, the player last
    qvtest::Scene s;
    s.car(1, 0.9f);
    // At 0.1 this car would come first by fraction. It is moved to the end so that its marker is
    // painted over the others.
    s.car(2, 0.1f).is_player = 1;
    s.car(3, 0.5f);
    EXPECT_EQ(numbers(build_car_markers(s.snap)), (V{"3", "1", "2"}));
  }
  {  // equal fractions keep record order; only the first player's marker moves
    qvtest::Scene s;
    s.car(4, 0.3f);
    s.car(5, 0.3f).is_player = 1;
    s.car(6, 0.3f);
    // Car 7 sorts last by fraction, yet 5 ends up behind it: the player's marker is moved after
    // the sort, past the highest fraction.
    s.car(7, 0.9f).is_player = 2;
    EXPECT_EQ(numbers(build_car_markers(s.snap)), (V{"4", "6", "7", "5"}));
  }
  {  // the pace car and cars not in the world have none; in the stall or approaching, they do
    qvtest::Scene s;
    // The pace car is recognised by the index held in the snapshot, so car 9 needs no mark of its
    // own to be left out.
    s.snap.pace_car_idx = 9;
    s.car(9, 0.2f);
    s.car(1, 0.3f).track_surface = -1;
    s.car(2, 0.4f).track_surface = 1;
    s.car(3, 0.5f).track_surface = 2;
    // This record differs from the drawn ones by its negative index, and that alone leaves it out.
    s.car(-1, 0.6f);
    EXPECT_EQ(numbers(build_car_markers(s.snap)), (V{"2", "3"}));
  }
  {  // no cars, or a count below zero
    qvtest::Scene s;
    s.car(1, 0.3f);
    // The record of car 1 is still in the snapshot, so the empty result comes from the count. A
    // negative count must not be turned into a large unsigned one.
    s.snap.car_count = -4;
    EXPECT_TRUE(build_car_markers(s.snap).empty());
    s.snap.car_count = 0;
    EXPECT_TRUE(build_car_markers(s.snap).empty());
  }
  {  // a NaN fraction: every marker once, the player still last
    qvtest::Scene s;
    s.car(1, 0.7f);
    // NaN compares false with any number, so a plain "less than" on fractions is no valid ordering
    // for std::sort. Where car 2 lands is left open: the checks cover the size, the last marker
    // and the set of numbers.
    s.car(2, kNaN);
    s.car(3, 0.2f).is_player = 1;
    s.car(4, 0.1f);
    const std::vector<CarMarker> m = build_car_markers(s.snap);
    // Stops the test here on a wrong size, since back() on an empty vector is undefined.
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m.back().car_number, "3");
    V sorted = numbers(m);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (V{"1", "2", "3", "4"}));
  }
}

TEST(CarMarkersTest, FieldsAndLivePositions) {
  qvtest::Scene s;
  // Laps count for the live position: car 1 stands at 4 + 0.9, car 2 at 5 + 0.2 and car 3 at 5 +
  // 0.6, so the live order is 3, 2, 1. The drawing order ignores laps and goes by fraction alone:
  // 2, 3, 1.
  s.car(1, 0.9f, 4).position = 3;  // one lap down on the others
  omb::SnapshotCar& leader = s.car(2, 0.2f, 5);
  leader.position = 1;
  leader.car_class_color = -1;
  omb::SnapshotCar& pit = s.car(3, 0.6f, 5);
  pit.position = 2;
  pit.on_pit_road = 1;
  const std::vector<CarMarker> m = build_car_markers(s.snap);
  ASSERT_EQ(numbers(m), (std::vector<std::string>{"2", "3", "1"}));
  // The leader follows the position field, not the live order: car 2 has position 1 but live
  // position 2.
  EXPECT_TRUE(m[0].is_leader);
  // The marker carries -1 unchanged; a colour for it is chosen when the marker is drawn.
  EXPECT_EQ(m[0].class_color, -1);
  EXPECT_EQ(m[0].live_position, 2);
  EXPECT_EQ(m[1].live_position, 1);
  EXPECT_EQ(m[1].on_pit_road, 1);
  EXPECT_EQ(m[2].live_position, 3);
  EXPECT_EQ(m[2].class_color, 0xFF8800);
  EXPECT_FALSE(m[2].is_leader);
}

TEST(CarMarkersTest, Labels) {
  struct Case {
    std::uint8_t pit;
    std::int32_t position, live;
    const char* number;
    DisplayMode mode;
    const char* want;
  };
  // The pit flag wins over each display mode. Positions below zero are shown as "0", and an empty
  // car number stays empty instead of falling back to a position.
  const Case cases[] = {
      {1, 4, 2, "12", DisplayMode::CarNumber, "P"},
      {1, 4, 2, "12", DisplayMode::Position, "P"},
      {1, 4, 2, "12", DisplayMode::LivePosition, "P"},
      {0, 4, 2, "12", DisplayMode::CarNumber, "12"},
      {0, 4, 2, "12", DisplayMode::Position, "4"},
      {0, 4, 2, "12", DisplayMode::LivePosition, "2"},
      {0, 0, 2, "12", DisplayMode::Position, "0"},
      {0, -1, -3, "12", DisplayMode::Position, "0"},
      {0, -1, -3, "12", DisplayMode::LivePosition, "0"},
      {0, 4, 2, "", DisplayMode::CarNumber, ""},
  };
  for (const Case& c : cases) {
    CarMarker m;
    m.on_pit_road = c.pit;
    m.position = c.position;
    m.live_position = c.live;
    m.car_number = c.number;
    EXPECT_EQ(marker_label(m, c.mode), c.want) << c.position << " " << static_cast<int>(c.mode);
  }
}

TEST(CarMarkerDrawTest, CircleRingsAndLabel) {
  const TrackMapOptions o = options(R"({"driverCircleSize": 30, "playerCircleSize": 50})");
  // The style is worked out from the options and the scale, so a marker is drawn with the same
  // options its style came from.
  const CarMarkerStyle st = car_marker_style(o, 2.0f);
  draw2d::RecordingCanvas c;
  CarMarker m{"7", 0.5f, 0xFF0000, 1, 1, 1, true, 0};  // the player leading
  draw_car_marker(c, m, {100, 50}, o, st);
  const auto fills = c.all<op::FillEllipse>();
  ASSERT_EQ(fills.size(), 1u);
  // The option gives a diameter: 50 × scale 2 / 2 = 50. The driver size would have given 30.
  EXPECT_FLOAT_EQ(fills[0].rx, 50.0f);
  EXPECT_EQ(fills[0].color, draw2d::rgb_hex(0xFF0000));
  const auto rings = c.all<op::StrokeEllipse>();
  ASSERT_EQ(rings.size(), 2u);
  // The rings are checked by index because their order counts: the leader's wider ring first, then
  // the player's inside it. With r = 50 and s = 2 they lie at 50 + 6 and 50 + 3.
  EXPECT_FLOAT_EQ(rings[0].rx, 56.0f);  // leader: r + 3 s
  EXPECT_EQ(rings[0].color, paint::COLOR_ORANGE);
  EXPECT_FLOAT_EQ(rings[0].width, 4.0f);
  EXPECT_FLOAT_EQ(rings[1].rx, 53.0f);  // player: r + 1.5 s
  EXPECT_EQ(rings[1].color, paint::COLOR_ACCENT);
  const auto texts = c.all<op::Text>();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, "7");
  // 13 × scale 2, at the default font size of 100.
  EXPECT_FLOAT_EQ(texts[0].format->key().size, 26.0f);
  // Half height 0.6 × 26 = 15.6; half width the radius, as it is wider than 1.6 × 15.6.
  EXPECT_EQ(texts[0].rect, (draw2d::RectF{50, 50 - 15.6f, 150, 50 + 15.6f}));

  // Another car: the driver size, no rings, the accent colour for an unknown class; a label
  // box no narrower than 1.6 × its half height.
  c.reset();
  const TrackMapOptions small = options(R"({"driverCircleSize": 10})");
  draw_car_marker(c, CarMarker{"88", 0.5f, -1, 5, 5, 0, false, 0}, {0, 0}, small,
                  car_marker_style(small, 1.0f));
  EXPECT_EQ(c.all<op::FillEllipse>()[0].color, paint::COLOR_ACCENT);
  EXPECT_FLOAT_EQ(c.all<op::FillEllipse>()[0].rx, 5.0f);
  EXPECT_TRUE(c.all<op::StrokeEllipse>().empty());
  // Half the height is 0.6 × 13 = 7.8, and 1.6 × 7.8 = 12.48 exceeds the radius of 5, so the text
  // sets the width. The centre is at 0, which makes the right edge equal to half the width.
  EXPECT_FLOAT_EQ(c.all<op::Text>()[0].rect.right, 1.6f * 0.6f * 13.0f);

  // Inverted leader ring, highlight player ring, no labels; an empty number draws no text.
  c.reset();
  const TrackMapOptions inv = options(
      R"({"invertLeaderColor": true, "useHighlightColor": true, "showCarNumbers": false})");
  draw_car_marker(c, m, {0, 0}, inv, car_marker_style(inv, 1.0f));
  EXPECT_EQ(c.all<op::StrokeEllipse>()[0].color, (draw2d::Color{0, 1, 1, 1}));
  EXPECT_EQ(c.all<op::StrokeEllipse>()[1].color, paint::COLOR_PURPLE);
  EXPECT_TRUE(c.all<op::Text>().empty());
  c.reset();
  // The options used next still show car numbers, so the missing text can only come from the empty
  // number.
  m.car_number.clear();
  draw_car_marker(c, m, {0, 0}, o, st);
  EXPECT_EQ(c.all<op::FillEllipse>().size(), 1u);
  EXPECT_TRUE(c.all<op::Text>().empty());
}

TEST(StartFinishFlagTest, EightCellsTopLeftDark) {
  const auto cells = start_finish_cells();
  // The cells run row by row, four to a row, and are dark where column + row is even: cell 5 is
  // column 1, row 1, a sum of 2, so dark.
  const bool dark[] = {true, false, true, false, false, true, false, true};
  for (std::size_t i = 0; i < cells.size(); ++i) {
    EXPECT_EQ(cells[i].column, i % 4);
    EXPECT_EQ(cells[i].row, i / 4);
    EXPECT_EQ(cells[i].dark, dark[i]) << i;
  }
  // Dark and light cells share the alpha of 0.95, so the flag is equally see-through across its
  // pattern.
  EXPECT_EQ(start_finish_cell_color(cells[0]), draw2d::rgb_hex(0x1A1A1A, 0.95f));
  EXPECT_EQ(start_finish_cell_color(cells[1]), (draw2d::Color{1, 1, 1, 0.95f}));
}

}  // namespace
