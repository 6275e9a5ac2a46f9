// The Relative overlay: its ordering and window rules, and what the painter draws on a
// recording canvas (columns, colours, alpha, stripes, gaps) over a sequence of frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "qv_overlays/src/host.h"
#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/draw/formatters.h"
#include "qv_overlays/src/paint/leaderboard_common.h"
#include "qv_overlays/src/painters/painters.h"
#include "qv_overlays/src/painters/relative.h"
#include "qv_reflap/src/interp.h"
#include "tests/support/paint_fixture.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
using namespace qv::relative;
using qv::draw2d::RecordingCanvas;
namespace op = qv::draw2d::op;
namespace lc = qv::leaderboard_common;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- Pure rules -----------------------------------------------------------------------------

TEST(RelativeRules, KeyWrapsByOneLap) {
  struct Case {
    float car, player, want;
  };
  const Case cases[] = {
      {0.02f, 0.98f, 0.04f},  // just past the line, ahead
      {0.98f, 0.02f, -0.04f},
      {0.7f, 0.2f, 0.5f},  // exactly half a lap stays
      {0.2f, 0.7f, -0.5f},
      {0.6f, 0.5f, 0.1f},
      {0.5f, 0.5f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.car << " vs " << c.player);
    EXPECT_NEAR(relative_key(c.car, c.player), c.want, 1e-6f);
  }
  EXPECT_EQ(relative_key(0.75f, 0.25f), 0.5f);
  EXPECT_EQ(relative_key(0.25f, 0.75f), -0.5f);
}

TEST(RelativeRules, SwapThresholdFromTheClassLapClamped) {
  struct Case {
    float lap_time, want;
  };
  const Case cases[] = {
      {90.0f, 0.15f / 90.0f}, {10.0f, 0.01f},      {600.0f, 0.0005f},   {0.0f, 1.0f / 600.0f},
      {-5.0f, 1.0f / 600.0f}, {kNaN, 1.0f / 600.0f}, {kInf, 1.0f / 600.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lap_time);
    EXPECT_FLOAT_EQ(swap_threshold(c.lap_time), c.want);
  }
  EXPECT_NEAR(swap_threshold(90.0f), 0.0016667f, 1e-7f);
}

TEST(RelativeRules, WindowAroundThePlayer) {
  struct Case {
    std::size_t rows;
    std::int64_t visible;
    std::size_t player, start, count;
  };
  const Case cases[] = {
      {2, 7, 1, 0, 2},     // fewer than 3 rows: all
      {30, 20, 15, 8, 15},  // at most 15
      {30, 1, 15, 14, 3},   // at least 3
      {30, 7, 15, 12, 7},   // three above, three below
      {30, 7, 0, 0, 7},     // player first: window at the top
      {30, 7, 29, 23, 7},   // player last: window at the bottom
      {30, 8, 15, 11, 8},   // even: 4 above, 3 below
      {0, 7, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, " << c.visible << ", player " << c.player);
    const Window w = row_window(c.rows, c.visible, c.player);
    EXPECT_EQ(w.start, c.start);
    EXPECT_EQ(w.count, c.count);
  }
}

// Which columns keep their texts whole and apart: the left block leaves the name 48 px times the
// scale before 0.43 W, dropping its last columns first; the columns at their places are kept in
// order while their texts keep 4 px times the scale from those kept before.
TEST(RelativeRules, ColumnsKeptAtLargeFonts) {
  RelativeColumns defaults;
  defaults.position = defaults.car_number = defaults.brand = defaults.country = true;
  defaults.status = defaults.licence = defaults.rating = true;
  RelativeColumns every = defaults;
  every.position_change = every.compound = every.lap = every.p2p = true;
  every.last = every.fastest = every.irating_change = true;
  // Text widths at scale 1 (a gap, a licence badge, "2.3k", a lap time, "+12"); times the scale.
  auto widths = [](float s) {
    return RelativeColumnWidths{30 * s, 44 * s, 25 * s, 45 * s, 45 * s, 20 * s};
  };
  auto columns = [](const RelativeColumns& c) {
    std::string out;
    const std::pair<bool, const char*> named[] = {
        {c.position, "pos"}, {c.position_change, "change"}, {c.car_number, "number"},
        {c.compound, "compound"}, {c.brand, "brand"}, {c.country, "flag"}, {c.lap, "lap"},
        {c.p2p, "p2p"}, {c.status, "status"}, {c.licence, "licence"}, {c.rating, "iR"},
        {c.last, "last"}, {c.fastest, "best"}, {c.irating_change, "iRchange"}};
    for (const auto& [shown, name] : named) {
      if (shown) out += std::string(out.empty() ? "" : " ") + name;
    }
    return out;
  };
  struct Case {
    const char* what;
    const RelativeColumns& wanted;
    float width, scale;
    const char* kept;
  };
  const Case cases[] = {
      {"defaults", defaults, 500, 1, "pos number brand flag status licence iR"},
      {"every column", every, 500, 1, "pos change number compound brand flag status licence last best"},
      {"every column, wide", every, 900, 1,
       "pos change number compound brand flag lap p2p status licence last best iRchange"},
      // The name keeps its least room; the iRating would meet the licence.
      {"defaults at 2", defaults, 500, 2, "pos status licence"},
      {"defaults at 2.5", defaults, 500, 2.5f, "pos status licence"},
      {"defaults at 2.5, wide", defaults, 1250, 2.5f, "pos number brand flag status licence iR"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(columns(relative_columns(c.wanted, c.width, c.scale, widths(c.scale))), c.kept) << c.what;
  }
}

TEST(RelativeRules, LapDifferenceAndItsColour) {
  struct Case {
    std::int32_t lap;
    float pct, player_distance;
    std::int32_t laps;
  };
  const Case cases[] = {
      {10, 0.6f, 10.0f, 1},  {10, 0.4f, 10.0f, 0},   {9, 0.4f, 10.0f, -1},
      {9, 0.5f, 10.0f, -1},  // halves away from zero
      {10, kNaN, 10.0f, 0},  {2147483647, 0.0f, -1e10f, 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.lap << "+" << c.pct);
    EXPECT_EQ(lap_difference(c.lap, c.pct, c.player_distance), c.laps);
  }
  EXPECT_EQ(lap_difference_color(true, 1), paint::COLOR_RED);
  EXPECT_EQ(lap_difference_color(true, -2), paint::COLOR_LAP_BEHIND);
  EXPECT_EQ(lap_difference_color(true, 0), paint::COLOR_TEXT);
  EXPECT_EQ(lap_difference_color(false, 3), paint::COLOR_TEXT);
}

// ---- The painter ----------------------------------------------------------------------------

using qvtest::Scene;

struct Painter : qvtest::PainterHarness {
  Painter() : PainterHarness(OverlayKind::Relative, 500, 300) {}
  // The texts drawn in the name column (the ellipsis format), top to bottom.
  std::vector<op::Text> names() const {
    return texts_in_mode(draw2d::TextLayoutMode::SingleLineEllipsis);
  }
  std::vector<std::string> name_texts() const {
    std::vector<std::string> out;
    for (const op::Text& t : names()) out.push_back(t.text);
    return out;
  }
  // The gap column's texts (the right-most box).
  std::vector<op::Text> gaps() const {
    std::vector<op::Text> out;
    for (const op::Text& t : text_ops()) {
      if (t.rect.left == 0.8f * width && t.rect.right == width - 16) out.push_back(t);
    }
    return out;
  }
};

TEST(RelativePainter, NothingWithoutAPlayer) {
  Scene scene;
  scene.car(0, 0.1f);
  scene.car(1, 0.2f);
  scene.snap.incidents = 3;  // the strip would have a text
  Painter p;
  p.frame(scene.snap);
  EXPECT_TRUE(p.canvas.ops().empty());
  Scene none;
  none.snap.car_count = -4;
  p.frame(none.snap);
  EXPECT_TRUE(p.canvas.ops().empty());
}

TEST(RelativePainter, RowsInTrackOrderAroundThePlayerWithGaps) {
  Scene scene;
  scene.car(0, 0.50f).is_player = 1;
  scene.car(1, 0.60f);         // 0.1 ahead
  scene.car(2, 0.45f);         // behind
  scene.car(3, 0.02f);         // 0.48 behind
  scene.car(4, 0.99f);         // 0.49 ahead
  scene.car(5, 0.30f).track_surface = -1;  // not in the world: no row
  scene.car(6, 0.55f).car_idx = -1;        // no car index: no row
  Painter p;
  p.frame(scene.snap);
  EXPECT_EQ(p.name_texts(),
            (std::vector<std::string>{"Driver 4", "Driver 1", "Driver 0", "Driver 2", "Driver 3"}));
  const auto gaps = p.gaps();
  ASSERT_EQ(gaps.size(), 5u);
  EXPECT_EQ(gaps[2].text, "\u2014");
  // Without reference laps: the simulator's estimated times, 90 s laps: 0.1 lap ahead is +9.0.
  EXPECT_EQ(gaps[1].text, "+9.0");
  EXPECT_EQ(gaps[3].text, "-4.5");
  // Row slots 24 px apart from below the title (46), the texts in a 22 px box.
  EXPECT_FLOAT_EQ(p.names()[0].rect.top, 46.0f);
  EXPECT_FLOAT_EQ(p.names()[1].rect.top, 70.0f);
  EXPECT_FLOAT_EQ(p.names()[1].rect.bottom, 92.0f);

  // deltaPrecision 0 and 3, and an out-of-range value clamped.
  p.frame(scene.snap, R"({"deltaPrecision": 0})");
  EXPECT_EQ(p.gaps()[1].text, "+9");
  p.frame(scene.snap, R"({"deltaPrecision": 9})");
  EXPECT_EQ(p.gaps()[1].text, "+9.000");
}

TEST(RelativePainter, GapUsesTheReferenceLapOfTheCarBehind) {
  Scene scene;
  scene.car(0, 0.50f).is_player = 1;
  scene.car(1, 0.60f);  // ahead: the player is behind, so the player's lap is the reference
  scene.car(2, 0.40f);  // behind: its own lap is the reference
  Painter p;
  p.frame(scene.snap);  // the store learns the track length (500 buckets of 10 m)
  auto& store = p.state.record<RelativeState>().ref_laps.store;
  ASSERT_EQ(store.bucket_count.value_or(0), 500u);
  auto lap = [](float seconds) {
    reflap::RefLap r;
    for (int b = 0; b < 500; ++b) r.bucket_times.push_back(seconds * static_cast<float>(b) / 500.0f);
    r.ref_lap_time = seconds;
    r.tangents = reflap::bucket_rates(r.bucket_times, 1.0f / 500.0f, seconds);
    return r;
  };
  store.best_laps[0] = lap(100.0f);
  store.best_laps[1] = lap(80.0f);
  store.best_laps[2] = lap(120.0f);
  p.frame(scene.snap);
  const auto gaps = p.gaps();
  ASSERT_EQ(gaps.size(), 3u);
  EXPECT_EQ(gaps[0].text, "+10.0");  // 0.1 of the player's 100 s lap
  EXPECT_EQ(gaps[2].text, "-12.0");  // 0.1 of car 2's 120 s lap
  // Below lap 4 a car's own best is skipped for its class's best (none here: estimated times).
  scene.snap.cars[2].lap = 3;
  p.frame(scene.snap);
  EXPECT_EQ(p.gaps()[2].text, "-9.0");
}

TEST(RelativePainter, NonFiniteGapShowsADash) {
  Scene scene;
  scene.car(0, 0.50f).is_player = 1;
  scene.car(1, 0.60f).est_time = kNaN;
  scene.car(2, 0.40f).est_time = kInf;
  Painter p;
  p.frame(scene.snap);
  const auto gaps = p.gaps();
  ASSERT_EQ(gaps.size(), 3u);
  EXPECT_EQ(gaps[0].text, "-");
  EXPECT_EQ(gaps[2].text, "-");
}

TEST(RelativePainter, OrderHoldsWithinTheThresholdAndNewCarsArePlacedAtOnce) {
  Scene scene;
  scene.car(0, 0.50f).is_player = 1;
  scene.car(1, 0.6000f);
  scene.car(2, 0.6010f);  // ahead of car 1 by 0.001 < 0.0016667
  Painter p;
  p.frame(scene.snap);
  EXPECT_EQ(p.name_texts(), (std::vector<std::string>{"Driver 2", "Driver 1", "Driver 0"}));
  // Car 1 creeps ahead by less than the threshold: the order stands.
  scene.snap.cars[1].lap_dist_pct = 0.6020f;
  p.frame(scene.snap);
  EXPECT_EQ(p.name_texts(), (std::vector<std::string>{"Driver 2", "Driver 1", "Driver 0"}));
  // By more than the threshold: they swap.
  scene.snap.cars[1].lap_dist_pct = 0.6030f;
  p.frame(scene.snap);
  EXPECT_EQ(p.name_texts(), (std::vector<std::string>{"Driver 1", "Driver 2", "Driver 0"}));
  // A car that joins mid-session goes straight to its place.
  scene.car(3, 0.55f);
  p.frame(scene.snap);
  EXPECT_EQ(p.name_texts(),
            (std::vector<std::string>{"Driver 1", "Driver 2", "Driver 3", "Driver 0"}));
}

TEST(RelativePainter, CarsVisibleOption) {
  Scene scene;
  for (int i = 0; i < 30; ++i) scene.car(i, 0.01f + 0.03f * i);
  scene.snap.cars[15].is_player = 1;
  struct Case {
    const char* options;
    std::size_t rows;
  };
  const Case cases[] = {
      {"{}", 7},
      {R"({"carsVisible": 20})", 15},
      {R"({"carsVisible": 1})", 3},
      {R"({"carsVisible": 2.5})", 7},
      {R"({"carsVisible": "9"})", 7},
      {R"({"carsVisible": 4})", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Painter p;
    p.height = 1000;
    p.frame(scene.snap, c.options);
    EXPECT_EQ(p.names().size(), c.rows);
  }
}

TEST(RelativePainter, ColumnsShiftExactlyByWhatIsHidden) {
  Scene scene;
  auto& me = scene.car(0, 0.5f);
  me.is_player = 1;
  std::strcpy(me.country_code, "DEU");
  scene.car(1, 0.6f).lap = 0;  // lap 0: no lap text and no lap room
  const float s = 1.0f;
  struct Case {
    const char* options;
    float name_x;  // of the player's row
    float lap0_name_x;
  };
  const float all = 16 + 22 * s + 34 * s + 20 * s + 22 * s;
  const Case cases[] = {
      {"{}", all, all},
      {R"({"showPosition": false})", all - 22 * s, all - 22 * s},
      {R"({"showCarNumber": false})", all - 34 * s, all - 34 * s},
      {R"({"showBrand": false, "showCountry": false})", all - 42 * s, all - 42 * s},
      {R"({"showLap": true})", all + 28 * s, all},
      {R"({"showCompound": true, "showPositionChange": true})", all + 22 * s + 24 * s,
       all + 22 * s + 24 * s},
      // With push-to-pass too the name would keep less than its least room (48 px times the
      // scale) before 0.43 W: the push-to-pass column, the left block's last, is left out.
      {R"({"showCompound": true, "showP2P": true, "showPositionChange": true})",
       all + 22 * s + 24 * s, all + 22 * s + 24 * s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Painter p;
    p.frame(scene.snap, c.options);
    const auto names = p.names();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_FLOAT_EQ(names[1].rect.left, c.name_x);
    EXPECT_FLOAT_EQ(names[0].rect.left, c.lap0_name_x);
    EXPECT_FLOAT_EQ(names[1].rect.right, 0.43f * p.width);
  }
  // No car has a country: no flag column and no room for it.
  scene.snap.cars[0].country_code[0] = '\0';
  Painter p;
  p.frame(scene.snap);
  EXPECT_FLOAT_EQ(p.names()[1].rect.left, all - 22 * s);
}

TEST(RelativePainter, IntegerOptionsAreClamped) {
  Scene scene;
  scene.car(0, 0.50f).is_player = 1;
  std::strcpy(scene.car(1, 0.60f).driver_name, "Anna Berg 77");
  struct Case {
    const char* options;
    std::int32_t style;
    bool remove_digits;
  };
  const Case cases[] = {
      {R"({"nameFormat": 9})", 5, false},
      {R"({"nameFormat": -3})", 0, false},
      {R"({"nameFormat": 2.0})", 0, false},  // a number with a fraction part counts as missing
      {R"({"nameFormat": 2, "removeNumbersFromName": true})", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Painter p;
    p.frame(scene.snap, c.options);
    ASSERT_EQ(p.names().size(), 2u);
    EXPECT_EQ(p.names()[0].text, draw2d::format_driver_name("Anna Berg 77", c.style, c.remove_digits));
  }

  // radioSeconds above 10 reads as 10: a car heard 9.5 s ago still shows its mark.
  auto marks = [](const Painter& p) {
    std::size_t n = 0;
    for (const op::FillEllipse& e : p.canvas.all<op::FillEllipse>()) n += e.color == paint::COLOR_ACCENT;
    return n;
  };
  for (const auto& [options, want] : {std::pair{R"({"radioSeconds": 50})", 1u},
                                      std::pair{R"({})", 0u}}) {
    SCOPED_TRACE(options);
    Painter p;
    Scene s = scene;
    s.snap.radio_transmit_car_idx = 1;
    p.frame(s.snap, options);
    s.snap.radio_transmit_car_idx = -1;
    s.snap.session_time += 9.5;
    p.frame(s.snap, options);
    EXPECT_EQ(marks(p), want);
  }
}

TEST(RelativePainter, PositionZeroDrawsNoNumberButKeepsTheColumn) {
  Scene scene;
  scene.car(0, 0.5f).is_player = 1;
  scene.car(1, 0.6f).position = 0;
  Painter p;
  p.frame(scene.snap, R"({"showBrand": false, "showCountry": false})");
  std::vector<std::string> positions;
  for (const op::Text& t : p.canvas.all<op::Text>()) {
    if (t.rect.left == 16.0f) positions.push_back(t.text);
  }
  EXPECT_EQ(positions, std::vector<std::string>{"1"});  // the player's; car 1 shows none
  EXPECT_FLOAT_EQ(p.names()[0].rect.left, p.names()[1].rect.left);
}

TEST(RelativePainter, StripesOnlyBehindOddSlots) {
  Scene scene;
  for (int i = 0; i < 6; ++i) scene.car(i, 0.1f + 0.1f * i);
  scene.snap.cars[2].is_player = 1;
  Painter p;
  p.frame(scene.snap, R"({"showCarNumber": false, "showBrand": false, "showCountry": false,
                          "showClass": false})");
  std::vector<float> stripe_tops;
  for (const op::FillRoundedRect& r : p.canvas.all<op::FillRoundedRect>()) {
    if (r.color == paint::COLOR_ROW_STRIPE) {
      EXPECT_EQ(r.rect.left, 6.0f);
      EXPECT_EQ(r.rect.right, p.width - 6.0f);
      EXPECT_EQ(r.rx, 5.0f);
      stripe_tops.push_back(r.rect.top);
    }
  }
  EXPECT_EQ(stripe_tops, (std::vector<float>{70, 118, 166}));
  p.frame(scene.snap, R"({"rowStripes": false})");
  for (const op::FillRoundedRect& r : p.canvas.all<op::FillRoundedRect>()) {
    EXPECT_NE(r.color, paint::COLOR_ROW_STRIPE);
  }
}

TEST(RelativePainter, RowColoursByPlayerLapsAndPitRoad) {
  Scene scene;
  scene.car(0, 0.50f, 10).is_player = 1;
  scene.car(1, 0.60f, 11);              // 1.1 laps ahead on distance: red
  scene.car(2, 0.40f, 9);               // 1.1 behind: blue
  scene.car(3, 0.95f, 10);              // 0.45 ahead: plain
  scene.car(4, 0.30f, 10).on_pit_road = 1;  // half alpha
  scene.car(5, 0.20f, 10).track_surface = 0;  // off track: half alpha
  Painter p;
  p.frame(scene.snap);
  auto name_color = [&p](const std::string& name) {
    for (const op::Text& t : p.names()) {
      if (t.text == name) return t.color;
    }
    ADD_FAILURE() << name;
    return draw2d::Color{};
  };
  EXPECT_EQ(name_color("Driver 0"), paint::COLOR_ACCENT);
  EXPECT_EQ(name_color("Driver 1"), paint::COLOR_RED);
  EXPECT_EQ(name_color("Driver 2"), paint::COLOR_LAP_BEHIND);
  EXPECT_EQ(name_color("Driver 3"), paint::COLOR_TEXT);
  EXPECT_EQ(name_color("Driver 4"), draw2d::rgb_hex(0xECECF1, 0.5f));
  EXPECT_EQ(name_color("Driver 5"), draw2d::rgb_hex(0xECECF1, 0.5f));
  // The player's row is never dimmed, not even on pit road.
  scene.snap.cars[0].on_pit_road = 1;
  p.frame(scene.snap);
  EXPECT_EQ(name_color("Driver 0"), paint::COLOR_ACCENT);
  // Outside a race, the laps do not colour.
  scene.snap.session_type = 3;
  p.frame(scene.snap);
  EXPECT_EQ(name_color("Driver 1"), paint::COLOR_TEXT);
  EXPECT_EQ(name_color("Driver 2"), paint::COLOR_TEXT);
}

TEST(RelativePainter, LapTimesFastestAndIratingColumns) {
  Scene scene;
  auto& me = scene.car(0, 0.50f);
  me.is_player = 1;
  me.best_lap_time = 90.5f;
  me.last_lap_time = kInf;  // not a time: "--", never a cast
  auto& a = scene.car(1, 0.60f);
  a.best_lap_time = 90.0f;
  a.last_lap_time = 91.25f;
  a.irating = 2345;
  auto& b = scene.car(2, 0.40f);
  b.best_lap_time = 1e30f;
  b.last_lap_time = kNaN;
  // At the default width the lap times meet the iRating's texts (0.61 W .. 0.72 W): the
  // iRating, after them in the column order, is left out; so is the best lap, whose saturated
  // text (a huge time) would reach the licence. A window wide enough holds both lap columns.
  Painter narrow;
  narrow.frame(scene.snap, R"({"showFastest": true, "showLast": true})");
  EXPECT_FALSE(narrow.drew_text("2.3k"));
  EXPECT_TRUE(narrow.drew_text("1:31.250"));
  EXPECT_FALSE(narrow.drew_text("1:30.000"));
  Painter p;
  p.width = 2000;
  p.frame(scene.snap, R"({"showFastest": true, "showLast": true})");
  const auto texts = p.canvas.all<op::Text>();
  auto find = [&texts](const std::string& text) -> const op::Text* {
    for (const op::Text& t : texts) {
      if (t.text == text) return &t;
    }
    return nullptr;
  };
  ASSERT_TRUE(find("1:30.000"));
  EXPECT_EQ(find("1:30.000")->color, paint::COLOR_PURPLE);  // class best
  ASSERT_TRUE(find("1:30.500"));
  EXPECT_EQ(find("1:30.500")->color, paint::COLOR_TEXT);
  ASSERT_TRUE(find("1:31.250"));
  EXPECT_EQ(find("1:31.250")->color, paint::COLOR_GREEN);
  // Right-hand columns from 0.8 W - 4 s: last lap first, then the best lap 50 s further left.
  EXPECT_FLOAT_EQ(find("1:31.250")->rect.right, 0.8f * 2000 - 4);
  EXPECT_FLOAT_EQ(find("1:30.000")->rect.right, 0.8f * 2000 - 4 - 50);
  // Infinite and NaN lap times read "--"; a huge one is the formatter's saturated text.
  std::size_t dashes = 0;
  for (const op::Text& t : texts) dashes += t.text == "--";
  EXPECT_EQ(dashes, 2u);
  EXPECT_TRUE(find(draw2d::format_lap_time(1e30f)));
  for (const op::Text& t : texts) EXPECT_EQ(t.text.find("inf"), std::string::npos) << t.text;
}

TEST(RelativePainter, NamesAreDrawnAsPlainText) {
  Scene scene;
  auto& me = scene.car(0, 0.50f);
  me.is_player = 1;
  std::strcpy(me.driver_name, "<b>Ann</b> & <i>Co</i>");
  std::strcpy(me.lic_string, "<span>");
  auto& other = scene.car(1, 0.6f);
  other.driver_name[0] = '\0';
  std::strcpy(other.car_number, "<7>");
  Painter p;
  p.frame(scene.snap);
  EXPECT_EQ(p.name_texts(), (std::vector<std::string>{"#<7>", "<b>Ann</b> & <i>Co</i>"}));
  const auto texts = p.canvas.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "<span>"), texts.end());
}

TEST(RelativePainter, RadioMarkOnlyForRowsInTheWindow) {
  Scene scene;
  for (int i = 0; i < 12; ++i) scene.car(i, 0.05f + 0.08f * i);
  scene.snap.cars[0].is_player = 1;  // window: the player and the cars around it
  scene.snap.radio_transmit_car_idx = 6;  // 0.48 ahead of the player: outside the window
  Painter p;
  auto marks = [&p]() {
    std::size_t n = 0;
    for (const op::FillEllipse& e : p.canvas.all<op::FillEllipse>()) n += e.color == paint::COLOR_ACCENT;
    return n;
  };
  p.frame(scene.snap, R"({"carsVisible": 3, "showBrand": false})");
  EXPECT_EQ(marks(), 0u);
  // It stops talking; when it comes into the window later it shows no mark.
  scene.snap.radio_transmit_car_idx = -1;
  scene.snap.session_time += 1.0;
  p.frame(scene.snap, R"({"showBrand": false, "carsVisible": 15})");
  EXPECT_EQ(marks(), 0u);
  // The transmitting car itself always shows it.
  scene.snap.radio_transmit_car_idx = 1;
  p.frame(scene.snap, R"({"showBrand": false})");
  EXPECT_EQ(marks(), 1u);
}

TEST(RelativePainter, RowsSlideToNewSlots) {
  Scene scene;
  scene.car(0, 0.50f).is_player = 1;
  scene.car(1, 0.60f);
  scene.car(2, 0.70f);
  Painter p;
  p.frame(scene.snap);
  // Car 1 moves ahead of car 2: its row starts from its old slot and slides.
  scene.snap.cars[1].lap_dist_pct = 0.75f;
  p.frame(scene.snap);
  auto top_of = [&p](const std::string& name) {
    for (const op::Text& t : p.names()) {
      if (t.text == name) return t.rect.top;
    }
    return kNaN;
  };
  EXPECT_FLOAT_EQ(top_of("Driver 1"), 70.0f + 0.22f * (46.0f - 70.0f));
  p.frame(scene.snap, R"({"animatePositions": false})");
  EXPECT_FLOAT_EQ(top_of("Driver 1"), 46.0f);
}

TEST(RelativePainter, SessionResetClearsReferenceLapsOnlyPastFiveSeconds) {
  Scene scene;
  scene.car(0, 0.50f).is_player = 1;
  scene.car(1, 0.60f);
  Painter p;
  p.frame(scene.snap);
  auto& st = p.state.record<RelativeState>();
  ASSERT_FALSE(st.ref_laps.store.laps_in_progress.empty());
  scene.snap.session_time -= 5.0;
  p.frame(scene.snap);
  EXPECT_FALSE(st.ref_laps.store.laps_in_progress.empty());
  const std::size_t before = st.ref_laps.store.laps_in_progress.size();
  scene.snap.session_time -= 5.5;
  scene.snap.car_count = 1;  // only the player records after the reset
  p.frame(scene.snap);
  EXPECT_LT(st.ref_laps.store.laps_in_progress.size(), before);
}

TEST(RelativePainter, StripHeaderEstimateAndFooterAroundTheRows) {
  Scene scene;
  scene.car(0, 0.50f).is_player = 1;
  scene.snap.incidents = 2;
  scene.snap.session_laps_total = 20;
  scene.snap.player_lap = 5;
  scene.snap.session_time_remain = 754;
  Painter p;
  p.frame(scene.snap, R"({"showHeaderBar": true, "showFooterBar": true})");
  const auto names = p.names();
  ASSERT_EQ(names.size(), 1u);
  // Strip 18, header 22 + 4.
  EXPECT_FLOAT_EQ(names[0].rect.top, 46.0f + 18.0f + 26.0f);
  const auto texts = p.canvas.all<op::Text>();
  const auto estimate = std::find_if(texts.begin(), texts.end(),
                                     [](const op::Text& t) { return t.text == "L5/20 \u00B7 12:34"; });
  ASSERT_NE(estimate, texts.end());
  EXPECT_FLOAT_EQ(estimate->rect.bottom, 300.0f - 38.0f - 2.0f);
}

// The busy race of the fixtures before anyone has a reference lap: the gaps come from the
// simulator's estimated times, so the cars above the player (ahead on the road) show positive
// gaps and the cars below negative ones.
TEST(RelativePainter, CarsAheadShowPositiveGapsInTheBusyRace) {
  for (const int cars : {8, 24, 64}) {
    SCOPED_TRACE(cars);
    Painter p;
    p.height = 600;
    p.frame(qvtest::BusyRaceSnapshot(cars), R"({"carsVisible": 15})");
    std::vector<op::Text> gaps = p.gaps();
    std::sort(gaps.begin(), gaps.end(),
              [](const op::Text& a, const op::Text& b) { return a.rect.top < b.rect.top; });
    const auto player = std::find_if(gaps.begin(), gaps.end(),
                                     [](const op::Text& t) { return t.text == "\u2014"; });
    ASSERT_NE(player, gaps.end());
    ASSERT_GT(gaps.size(), 2u);
    for (auto it = gaps.begin(); it != player; ++it) EXPECT_EQ(it->text.front(), '+') << it->text;
    for (auto it = player + 1; it != gaps.end(); ++it) EXPECT_EQ(it->text.front(), '-') << it->text;
  }
}

}  // namespace
