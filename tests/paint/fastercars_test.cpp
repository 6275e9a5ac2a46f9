// The FasterCarsBehind overlay: which cars are listed (gap window, faster classes, pit road,
// pace car), their order, the options' ranges, and the rows a frame draws (pulsing close cars,
// class strip, badge, name, gap, bottom alignment), plus cars closing in over frames.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/fastercars.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
using namespace qv::fastercars;
namespace op = qv::draw2d::op;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kFastPace = 45.0f;  // a class twice as fast as the player's 90 s

// The player (car 0, 90 s class) at half a lap; cars just behind on track whose estimated times
// give exactly `gap` seconds (no reference laps yet, so the estimate is what counts).
struct Race {
  qvtest::Scene scene;
  qvtest::PainterHarness p{OverlayKind::FasterCarsBehind};
  Race() { scene.car(0, 0.5f).is_player = 1; }
  omb::SnapshotCar& add(std::int32_t idx, float gap, float pace = kFastPace) {
    omb::SnapshotCar& c = scene.car(idx, 0.49f);
    c.class_est_lap_time = pace;
    c.car_class_id = 2;
    c.est_time = 45.0f * (class_pace(pace) / 90.0f) + gap;
    return c;
  }
  std::vector<float> listed(const FasterCarsRule& rule = {}) const {
    reflap::RefLapStore store;
    std::vector<FasterCarEntry> out;
    faster_cars(store, paint::snapshot_cars(scene.snap), scene.snap.cars[0], scene.snap.pace_car_idx,
                rule, out);
    std::vector<float> gaps;
    for (const FasterCarEntry& e : out) gaps.push_back(std::round(e.gap * 100.0f) / 100.0f);
    return gaps;
  }
  std::vector<std::string> gap_texts() const {
    std::vector<std::string> out;
    for (const op::Text& t : p.text_ops())
      if (t.format->trailing()) out.push_back(t.text);
    return out;
  }
};

using Gaps = std::vector<float>;

TEST(FasterCarsRules, ClassPace) {
  const std::pair<float, float> cases[] = {{80, 80}, {0, 90}, {-3, 90}, {kNaN, 90},
                                           {std::numeric_limits<float>::infinity(), 90}};
  for (const auto& [in, want] : cases) EXPECT_EQ(class_pace(in), want) << in;
}

TEST(FasterCarsRules, WhichCarsAreListed) {
  struct Case {
    const char* what;
    void (*setup)(Race&);
    FasterCarsRule rule;
    Gaps want;
  };
  const Case cases[] = {
      {"0.3 s behind, faster class", [](Race& r) { r.add(1, -0.3f); }, {}, {-0.3f}},
      {"same class: not with only faster classes", [](Race& r) { r.add(1, -0.3f, 90); }, {}, {}},
      {"same class listed without the filter", [](Race& r) { r.add(1, -0.3f, 90); },
       {-1.5f, false, true}, {-0.3f}},
      {"exactly at the threshold", [](Race& r) { r.add(1, -1.5f); }, {}, {-1.5f}},
      {"beyond the threshold", [](Race& r) { r.add(1, -1.6f); }, {}, {}},
      {"level is not behind", [](Race& r) { r.add(1, 0.0f); }, {}, {}},
      {"ahead never counts", [](Race& r) { r.scene.car(1, 0.51f).class_est_lap_time = kFastPace; }, {}, {}},
      {"on pit road", [](Race& r) { r.add(1, -0.3f).on_pit_road = 1; }, {}, {}},
      {"the pace car", [](Race& r) { r.add(1, -0.3f); r.scene.snap.pace_car_idx = 1; }, {}, {}},
      {"not in the world", [](Race& r) { r.add(1, -0.3f).track_surface = -1; }, {}, {}},
      {"off track still counts", [](Race& r) { r.add(1, -0.3f).track_surface = 0; }, {}, {-0.3f}},
      {"player without a class pace: 90 s", [](Race& r) {
         r.scene.snap.cars[0].class_est_lap_time = kNaN;
         r.add(1, -0.3f, 80);
       }, {}, {-0.3f}},
      {"car without a class pace against a 90 s player", [](Race& r) { r.add(1, -0.3f, kNaN); }, {}, {}},
      {"closest first", [](Race& r) { r.add(1, -0.2f); r.add(2, -1.2f); r.add(3, -0.7f); }, {},
       {-0.2f, -0.7f, -1.2f}},
      {"farthest first", [](Race& r) { r.add(1, -0.2f); r.add(2, -1.2f); r.add(3, -0.7f); },
       {-1.5f, true, false}, {-1.2f, -0.7f, -0.2f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Race r;
    c.setup(r);
    EXPECT_EQ(r.listed(c.rule), c.want);
  }
}

TEST(FasterCarsRules, EqualGapsKeepSnapshotOrder) {
  Race r;
  r.add(4, -0.5f);
  r.add(2, -0.5f);
  r.add(7, -0.5f);
  for (bool closest : {true, false}) {
    reflap::RefLapStore store;
    std::vector<FasterCarEntry> out;
    faster_cars(store, paint::snapshot_cars(r.scene.snap), r.scene.snap.cars[0], -1,
                {-1.5f, true, closest}, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].car_idx, 4);
    EXPECT_EQ(out[1].car_idx, 2);
    EXPECT_EQ(out[2].car_idx, 7);
  }
}

TEST(FasterCarsFrames, OptionRanges) {
  struct Case {
    const char* options;
    std::vector<std::string> gaps;
  };
  // Cars 0.4, 0.6, 0.9, 1.2, 1.6, 2.0 and 4.9 s behind.
  const Case cases[] = {
      {"{}", {"-0.4s", "-0.6s", "-0.9s"}},
      {R"({"numDrivers": 0})", {"-0.4s"}},
      {R"({"numDrivers": 9, "distanceThreshold": -10})", {"-0.4s", "-0.6s", "-0.9s", "-1.2s", "-1.6s"}},
      {R"({"numDrivers": 2.0})", {"-0.4s", "-0.6s", "-0.9s"}},
      {R"({"distanceThreshold": -0.1})", {"-0.4s"}},
      {R"({"numDrivers": 5, "closestFirst": false, "distanceThreshold": -5})",
       {"-4.9s", "-2.0s", "-1.6s", "-1.2s", "-0.9s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Race r;
    const float gaps[] = {-0.4f, -0.6f, -0.9f, -1.2f, -1.6f, -2.0f, -4.9f};
    for (int i = 0; i < 7; ++i) r.add(i + 1, gaps[i]);
    r.p.height = 300;  // room for five rows
    r.p.frame(r.scene.snap, c.options);
    EXPECT_EQ(r.gap_texts(), c.gaps);
  }
}

TEST(FasterCarsFrames, RowsOfCloseAndFartherCars) {
  Race r;
  r.scene.snap.session_time = 1000.25;  // the pulse at its peak
  omb::SnapshotCar& close = r.add(1, -0.9f);
  close.car_class_color = 0x3366FF;
  std::strcpy(close.driver_name, "Max  Power7");
  std::strcpy(close.lic_string, "A 4.50");
  omb::SnapshotCar& farther = r.add(2, -1.0f);
  farther.car_class_color = -1;
  std::memset(farther.driver_name, 0, sizeof farther.driver_name);
  r.p.frame(r.scene.snap, R"({"showBadge": true, "removeNumbersFromName": true})");

  const auto fills = r.p.canvas.all<op::FillRoundedRect>();
  // Row 1: pulsing orange, blue strip, badge. Row 2: dark, accent strip, no badge (no licence).
  ASSERT_EQ(fills.size(), 5u);
  EXPECT_EQ(fills[0].rect, (draw2d::RectF{16, 46, 394, 80}));
  EXPECT_EQ(fills[0].color, paint::with_alpha(paint::COLOR_ORANGE, 0.4f));
  EXPECT_EQ(fills[1].color, draw2d::rgb_hex(0x3366FF));
  EXPECT_EQ(fills[1].rect, (draw2d::RectF{16, 50, 20, 76}));
  // The badge: 34 px wide, grown when its text needs more (LicenceBadge tests).
  EXPECT_EQ(fills[2].rect.left, 28.0f);
  EXPECT_EQ(fills[2].rect.top, 54.0f);
  EXPECT_EQ(fills[2].rect.bottom, 72.0f);
  EXPECT_GE(fills[2].rect.width(), 34.0f);
  EXPECT_EQ(fills[3].rect, (draw2d::RectF{16, 86, 394, 120}));
  EXPECT_EQ(fills[3].color, paint::with_alpha(paint::COLOR_BACKGROUND, 0.55f));
  EXPECT_EQ(fills[4].color, paint::COLOR_ACCENT);

  const auto texts = r.p.text_ops();
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[0].text, "A 4.50");
  EXPECT_EQ(texts[1].text, "Max Power");  // one space, digits dropped
  EXPECT_EQ(texts[1].rect.left, fills[2].rect.right + 8);  // 8 px on
  EXPECT_EQ(texts[1].rect.right, 330.0f);
  EXPECT_FLOAT_EQ(texts[1].rect.top + texts[1].rect.bottom, 46 + 80);  // centred in the row
  EXPECT_EQ(texts[2].text, "-0.9s");
  EXPECT_EQ(texts[2].color, paint::COLOR_ORANGE);
  EXPECT_EQ(texts[3].text, "#2");  // no name: the car number
  EXPECT_EQ(texts[3].rect.left, texts[1].rect.left);  // the names in one column, badge or none
  EXPECT_EQ(texts[4].text, "-1.0s");
  EXPECT_EQ(texts[4].color, paint::COLOR_TEXT);

  // At a whole second the pulse is at its floor.
  r.scene.snap.session_time = 1001.0;
  r.p.frame(r.scene.snap, R"({"showName": false, "showDistance": false})");
  EXPECT_EQ(r.p.canvas.all<op::FillRoundedRect>()[0].color,
            paint::with_alpha(paint::COLOR_ORANGE, 0.15f + 0.25f * 0.45f));
  EXPECT_TRUE(r.p.texts().empty());
}

TEST(FasterCarsFrames, BottomAlignment) {
  struct Case {
    int cars;
    float height;
    float first_top;
  };
  const Case cases[] = {
      {2, 140, 140 - 16 - (34 * 2 + 6)},  // two rows against the bottom edge
      {1, 140, 140 - 16 - 34},
      {3, 140, 46},  // no room for three: from the top, whole rows only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cars);
    Race r;
    r.p.height = c.height;
    for (int i = 1; i <= c.cars; ++i) r.add(i, -0.2f * static_cast<float>(i) - 0.1f);
    r.p.frame(r.scene.snap, R"({"align": "bottom"})");
    const auto fills = r.p.canvas.all<op::FillRoundedRect>();
    ASSERT_FALSE(fills.empty());
    EXPECT_FLOAT_EQ(fills[0].rect.top, c.first_top);
    for (const op::FillRoundedRect& f : fills) EXPECT_LE(f.rect.bottom, c.height - 16);
    r.p.frame(r.scene.snap, R"({"align": "Bottom"})");
    EXPECT_FLOAT_EQ(r.p.canvas.all<op::FillRoundedRect>()[0].rect.top, 46.0f);
  }
}

TEST(FasterCarsFrames, NothingWithoutAPlayerOrACar) {
  Race r;
  r.add(1, -0.5f);
  r.scene.snap.cars[0].is_player = 0;
  r.p.frame(r.scene.snap);
  EXPECT_TRUE(r.p.canvas.ops().empty());
  EXPECT_TRUE(r.p.state.record<FasterCarsState>().reflaps.store.car_classes.empty());
  // The player alone: the store is fed, nothing is drawn.
  r.scene.snap.cars[0].is_player = 1;
  r.scene.snap.car_count = 1;
  r.p.frame(r.scene.snap);
  EXPECT_TRUE(r.p.canvas.ops().empty());
  EXPECT_EQ(r.p.state.record<FasterCarsState>().reflaps.store.car_classes.size(), 1u);
}

// Badges are at least 34 px x scale, grow only for a longer text, and the names of every row
// start in one column after the widest badge drawn; only whole rows are drawn.
TEST(FasterCarsFrames, BadgesAndNamesInColumns) {
  for (const float scale : {1.0f, 1.5f, 2.5f}) {
    SCOPED_TRACE(scale);
    Race r;
    r.p.width = 410 * scale;
    r.p.height = 300 * scale;
    r.p.slot.font_scale = scale;
    const char* licences[] = {"C 4.45", "A 1.39", "R 0.11", "", "P 2.00"};
    for (int i = 0; i < 5; ++i) std::strcpy(r.add(i + 1, -0.3f * static_cast<float>(i + 1)).lic_string, licences[i]);
    r.p.frame(r.scene.snap, R"({"showBadge": true, "numDrivers": 5, "distanceThreshold": -5})");
    const auto texts = r.p.text_ops();
    std::vector<op::Text> names;
    std::set<float> name_lefts;
    float widest = 0;
    for (const op::FillRoundedRect& f : r.p.canvas.all<op::FillRoundedRect>()) {
      if (f.rect.left == 16 + 12 * scale) {
        EXPECT_GE(f.rect.width(), 34 * scale - 0.01f);
        widest = std::max(widest, f.rect.width());
      }
    }
    for (const op::Text& t : texts) {
      if (t.format->mode() == draw2d::TextLayoutMode::SingleLineEllipsis) name_lefts.insert(t.rect.left);
      if (t.format->mode() == draw2d::TextLayoutMode::Centered) {
        EXPECT_LE(draw2d::text_width(t.format, t.text), t.rect.width()) << t.text;  // on one line
      }
    }
    ASSERT_EQ(name_lefts.size(), 1u);
    EXPECT_FLOAT_EQ(*name_lefts.begin(), 16 + 12 * scale + widest + 8 * scale);
    for (const op::FillRoundedRect& f : r.p.canvas.all<op::FillRoundedRect>()) {
      EXPECT_LE(f.rect.bottom, r.p.height - 16);
    }
  }
}

// A faster car closes in from 3 s behind over frames: listed from the threshold on, pulsing
// from a second on, gone once it is level.
TEST(FasterCarsFrames, ACarClosingFromBehind) {
  Race r;
  omb::SnapshotCar& car = r.add(1, -3.0f);
  std::vector<std::string> seen;
  for (float gap = -3.0f; gap <= 0.05f; gap += 0.25f) {
    car.est_time = 22.5f + gap;
    r.scene.snap.session_time += 0.5;  // every frame at the pulse's floor
    r.p.frame(r.scene.snap);
    const auto texts = r.gap_texts();
    seen.push_back(texts.empty() ? "" : texts[0]);
    if (!texts.empty()) {
      const bool pulsing = r.p.canvas.all<op::FillRoundedRect>()[0].color.r == paint::COLOR_ORANGE.r;
      EXPECT_EQ(pulsing, gap > -1.0f) << gap;
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"", "", "", "", "", "", "-1.5s", "-1.2s", "-1.0s", "-0.8s",
                                            "-0.5s", "-0.2s", ""}));
}

}  // namespace
