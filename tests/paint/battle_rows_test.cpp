// The Battle overlay's rows: gap and trend texts, the trend's blink, the columns and colours
// of one row on a recording canvas, and the gap estimate through the reference-lap store.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "qv_overlays/src/paint/battle_rows.h"
#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/paint/leaderboard_common.h"

namespace {
using namespace qv;
using namespace qv::battle;
using qv::draw2d::RecordingCanvas;
namespace op = qv::draw2d::op;
namespace lc = qv::leaderboard_common;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// From a magnitude of 0.5 the alpha swings between 0.55 and 1.0 with a period of half a second;
// smaller trends stay at a steady 1.0.
TEST(BattleRows, TrendBlinksFromHalfASecond) {
  struct Case {
    float trend;
    double time;
    float alpha;
  };
  // At 0.125 s, a quarter of the period, alpha is halfway: 0.55 + 0.45 / 2 = 0.775. A negative
  // time still gives a value in range, and a NaN time gives the low end, 0.55.
  const Case cases[] = {
      {0.49f, 0.0, 1.0f},    {-0.49f, 0.3, 1.0f},  {0.5f, 0.0, 0.55f},  {0.5f, 0.125, 0.775f},
      {-2.0f, 0.25, 1.0f},   {0.5f, 0.375, 0.775f}, {0.5f, 0.5, 0.55f}, {0.5f, -0.125, 0.775f},
      {0.5f, std::numeric_limits<double>::quiet_NaN(), 0.55f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.trend << " at " << c.time);
    EXPECT_NEAR(trend_alpha(c.trend, c.time), c.alpha, 1e-5f);
  }
}

// Holds everything paint_row reads, so a test changes one field and paints again. The car has
// index 5, which is the key its pit and speed records must use.
struct Row {
  omb::SnapshotCar car{};
  // Starts with a shown flag, left and right for the position column: 1, 16, 40 painted at y 50
  // with height 30 gives the rectangle {16, 50, 40, 80}.
  BattleRowLayout layout;
  std::unordered_map<std::int32_t, float> best;
  pit::PitTracker pits;
  speed::CarSpeedTracker speeds;
  RecordingCanvas canvas;
  Row() {
    car.car_idx = 5;
    car.class_position = 3;
    car.car_class_id = 2;
    car.lap = 12;
    std::strcpy(car.driver_name, "Ana <b>Diaz</b>");
    std::strcpy(car.car_number, "42");
    layout = BattleRowLayout{1, 16, 40, 1, 44, 80, 1, 84, 200, 1, 204, 236, 1, 240, 304,
                             1, 308, 346, 350, 398, 402, 436};
  }
  // Clears the canvas first, so the result holds only this call's texts, in drawing order. A
  // hidden column draws no text and shifts the indexes of those after it.
  std::vector<op::Text> paint(const BattleRowValues& v, double time = 0.0) {
    canvas.reset();
    paint_row(canvas, 1.0f, 50, 30, layout, &car, v, best, pits, speeds, time);
    return canvas.all<op::Text>();
  }
};

TEST(BattleRows, ColumnsOfAnOpponentRow) {
  Row r;
  r.car.last_lap_time = 91.25f;
  r.car.best_lap_time = 90.0f;
  // Lap 12 minus first lap 4 gives the stint text L8.
  r.pits.records[5].first_lap = 4;
  BattleRowValues v;
  v.gap_valid = true;
  v.gap = -1.234f;
  v.trend_valid = true;
  v.trend = 0.3f;
  const auto texts = r.paint(v);
  std::vector<std::string> got;
  for (const op::Text& t : texts) got.push_back(t.text);
  // The name keeps its tags because it is drawn as literal text. Speed is "--" as the tracker has
  // no record for the car, and the gap is rounded to two decimals, the trend to one.
  EXPECT_EQ(got, (std::vector<std::string>{"P3", "#42", "Ana <b>Diaz</b>", "L8", "1:31.250", "--",
                                           "-1.23", "\u25B20.3"}));
  EXPECT_EQ(texts[0].color, paint::COLOR_TEXT);
  EXPECT_EQ(texts[1].color, paint::COLOR_TEXT_DIM);
  EXPECT_EQ(texts[0].rect, (draw2d::RectF{16, 50, 40, 80}));
  EXPECT_EQ(texts[7].color, paint::COLOR_GREEN);

  // The last pit lap takes over from the first lap; a lap below it is a stint of 0.
  r.pits.records[5].last_pit_lap = 10;
  EXPECT_EQ(r.paint(v)[3].text, "L2");
  r.car.lap = 9;
  EXPECT_EQ(r.paint(v)[3].text, "L0");
  // Without a pit record there is no lap to count from, so the stint is 0 and not the car's lap
  // number, 9.
  r.pits.records.clear();
  EXPECT_EQ(r.paint(v)[3].text, "L0");

  // No car: nothing.
  r.canvas.reset();
  paint_row(r.canvas, 1.0f, 50, 30, r.layout, nullptr, v, r.best, r.pits, r.speeds, 0.0);
  // Looks at all recorded operations and not just texts, so a stray background or line would fail
  // too.
  EXPECT_TRUE(r.canvas.ops().empty());
}

TEST(BattleRows, LastLapColourAgainstClassAndOwnBest) {
  // Matching the class best gives purple, matching only the car's own best gives green, and any
  // other valid time gets the plain text colour. Zero and infinity are no lap time and show a dim
  // "--".
  struct Case {
    std::int32_t cls;
    float last, own_best;
    bool class_entry;
    float class_best;
    draw2d::Color want;
    const char* text;
  };
  const Case cases[] = {
      {2, 90.0f, 90.0f, true, 90.0005f, paint::COLOR_PURPLE, "1:30.000"},  // both: purple wins
      {2, 90.0f, 90.0f, true, 89.5f, paint::COLOR_GREEN, "1:30.000"},
      {2, 91.0f, 90.0f, true, 89.5f, paint::COLOR_TEXT, "1:31.000"},
      {-3, 90.0f, 0.0f, true, 90.0f, paint::COLOR_PURPLE, "1:30.000"},  // class -3 looks up class 0
      {2, 0.0f, 0.0f, false, 0, paint::COLOR_TEXT_DIM, "--"},
      {2, kInf, 0.0f, false, 0, paint::COLOR_TEXT_DIM, "--"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cls << " " << c.last);
    Row r;
    r.car.car_class_id = c.cls;
    r.car.last_lap_time = c.last;
    r.car.best_lap_time = c.own_best;
    // Stored under the same key the painter looks up, which is how class -3 finds its entry.
    // Without class_entry the map stays empty, which differs from a best of 0.
    if (c.class_entry) r.best[lc::class_key(c.cls)] = c.class_best;
    const auto texts = r.paint(BattleRowValues{});
    // Index 4 is the last lap: position, number, name and stint are all shown before it.
    EXPECT_EQ(texts[4].text, c.text);
    EXPECT_EQ(texts[4].color, c.want);
  }
}

TEST(BattleRows, PlayerRowHasNoGapOrTrendAndSpeedUsesTheFactor) {
  Row r;
  r.layout.stint_shown = 0;
  r.layout.last_shown = 0;
  BattleRowValues v;
  v.is_player = true;
  // Gap and trend are marked valid on purpose, so their absence below can come only from
  // is_player.
  v.gap_valid = true;
  v.trend_valid = true;
  v.trend = 1.0f;
  auto texts = r.paint(v);
  ASSERT_EQ(texts.size(), 4u);  // position, number, name, speed
  for (const op::Text& t : texts) EXPECT_EQ(t.color, paint::COLOR_ACCENT) << t.text;
  EXPECT_EQ(texts[3].text, "--");  // the tracker has no speed for the car

  r.speeds.records[5].samples = {100.0f};
  r.speeds.records[5].sample_count = 1;
  // 100 * 0.621371 = 62.1371, shown without decimals as 62.
  v.speed_factor = 0.621371f;
  texts = r.paint(v);
  EXPECT_EQ(texts[3].text, "62");

  // An opponent's trend: lost time is red and blinks from 0.5 s; 0, NaN and infinity show none.
  v.is_player = false;
  v.trend = -0.75f;
  texts = r.paint(v, 0.125);
  EXPECT_EQ(texts.back().text, "\u25BC0.8");
  EXPECT_EQ(texts.back().color.r, paint::COLOR_RED.r);
  EXPECT_NEAR(texts.back().color.a, 0.775f, 1e-5f);
  // trend_valid is still true here, so the value itself must suppress the text.
  for (float t : {0.0f, kNaN, kInf}) {
    v.trend = t;
    texts = r.paint(v);
    EXPECT_EQ(texts.back().text, "+0.00");  // the gap (valid, 0) is the last text
  }
}

TEST(BattleRows, GapViaReferenceLapFallsBackToEstimatedTimes) {
  // The store stays empty, so no reference lap is found and the gap comes from the estimated
  // times: 19.0 - 10.0 = 9.0.
  reflap::RefLapStore store;
  omb::SnapshotCar ref{};
  ref.car_idx = 3;
  ref.car_class_id = 1;
  const reflap::CarGapState player{10.0f, 90.0f, 0.5f, 5, 0};
  const reflap::CarGapState other{19.0f, 90.0f, 0.6f, 5, 0};
  EXPECT_FLOAT_EQ(gap_via_reference_lap(store, ref, true, player, other, 0.1f),
                  reflap::gap_between(player, other, 0.1f, nullptr));
  EXPECT_FLOAT_EQ(gap_via_reference_lap(store, ref, true, player, other, 0.1f), 9.0f);
  ref.car_idx = -1;  // no store lookup for a car without an index
  EXPECT_FLOAT_EQ(gap_via_reference_lap(store, ref, false, player, other, 0.1f), 9.0f);
}

}  // namespace
