// The LapTimer overlay: its lap history through frame sequences (a simulated race, lap numbers
// going up and down, session resets), the rows with their colours, the history as a list and
// as a chart, and the layout options.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "qv_overlays/src/draw/formatters.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/laptimer.h"
#include "tests/support/painter_harness.h"
#include "tests/support/snapshot_scenario.h"

namespace {
using namespace qv;
using namespace qv::laptimer;
namespace op = qv::draw2d::op;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The value drawn right of `label` in the last frame, or "" when the row is absent.
std::string row_value(const qvtest::PainterHarness& p, std::string_view label,
                      draw2d::Color* color = nullptr) {
  const auto ops = p.text_ops();
  for (std::size_t i = 0; i + 1 < ops.size(); ++i) {
    if (ops[i].text == label) {
      if (color) *color = ops[i + 1].color;
      return ops[i + 1].text;
    }
  }
  return "";
}

// The history labels ("L5", ...) drawn in the last frame, in order.
std::vector<std::string> history_labels(const qvtest::PainterHarness& p) {
  std::vector<std::string> out;
  for (const std::string& t : p.texts()) {
    if (t.size() > 1 && t[0] == 'L' && std::isdigit(static_cast<unsigned char>(t[1]))) {
      out.push_back(t);
    }
  }
  return out;
}

// ---- Pure rules -----------------------------------------------------------------------------

TEST(LapTimerRules, LapTrackingAddsResetsAndRestarts) {
  LapTimerState st;
  struct Step {
    std::int32_t lap;
    float last;
    double time;
    std::size_t history;
    double lap_start;
  };
  const Step steps[] = {
      {5, 91.0f, 100.0, 0, 100.0},     // first frame: the lap starts now, nothing added
      {5, 91.0f, 150.0, 0, 100.0},     // same lap: nothing moves
      {6, 92.417f, 190.0, 1, 190.0},   // lap 5 done
      {7, -1.0f, 280.0, 1, 280.0},     // invalid last lap: not added, the start still moves
      {8, kNaN, 370.0, 1, 370.0},
      {9, 0.0f, 460.0, 1, 460.0},
      {10, 90.5f, 550.0, 2, 550.0},
      {10, 88.0f, 560.0, 2, 550.0},
      {4, 90.0f, 570.0, 0, 570.0},     // the lap went down: history emptied
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "lap " << s.lap << " at " << s.time);
    track_lap(st, s.lap, s.last, s.time);
    EXPECT_EQ(st.history.size(), s.history);
    EXPECT_TRUE(st.lap_start_known);
    EXPECT_EQ(st.lap_start, s.lap_start);
    EXPECT_EQ(st.lap, s.lap);
  }
  // The first lap added carries the number of the lap that ended.
  LapTimerState again;
  track_lap(again, 5, 0, 0);
  track_lap(again, 6, 92.417f, 93);
  ASSERT_EQ(again.history.size(), 1u);
  EXPECT_EQ(again.history.at(0).lap, 5);
  EXPECT_FLOAT_EQ(again.history.at(0).time, 92.417f);
}

TEST(LapTimerRules, HistoryKeepsTheNewestFiftyAndSelects) {
  LapHistory h;
  for (int lap = 1; lap <= 55; ++lap) h.push({lap, 90.0f + static_cast<float>(lap % 7)});
  ASSERT_EQ(h.size(), 50u);
  EXPECT_EQ(h.at(0).lap, 6);  // laps 1 to 5 dropped
  EXPECT_EQ(h.at(49).lap, 55);
  EXPECT_FLOAT_EQ(h.best(), 90.0f);

  struct Case {
    std::int64_t rows;
    bool reverse;
    std::vector<std::int32_t> laps;
  };
  const Case cases[] = {
      {3, false, {55, 54, 53}},
      {3, true, {53, 54, 55}},
      {0, false, {}},
      {-2, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << (c.reverse ? " reverse" : ""));
    std::vector<std::int32_t> got;
    for (const LapRecord& r : shown_laps(h, c.rows, c.reverse)) got.push_back(r.lap);
    EXPECT_EQ(got, c.laps);
  }
  EXPECT_EQ(shown_laps(h, 15, false).back().lap, 41);
  EXPECT_EQ(shown_laps(h, 15, true).front().lap, 41);
  EXPECT_EQ(LapHistory{}.best(), 0.0f);
}

// The running time's text is format_minutes_seconds (formatters_test.cpp).
TEST(LapTimerRules, TextsOfDeltas) {
  struct DeltaCase {
    double delta;
    const char* text;
  };
  const DeltaCase deltas[] = {
      {0.0, "0.000"}, {0.25, "+0.250"}, {-90.0, "-90.000"}, {-0.0001, "-0.000"}, {0.0004, "+0.000"},
  };
  for (const DeltaCase& c : deltas) {
    SCOPED_TRACE(c.delta);
    EXPECT_EQ(delta_text(c.delta), c.text);
  }
}

TEST(LapTimerRules, AllTimeBestTextNeverOverflows) {
  struct Case {
    double seconds;
    const char* text;
  };
  const Case cases[] = {
      {95.123, "1:35.123"},
      {kInf, "--"},
      {-kInf, "--"},
      {std::numeric_limits<double>::quiet_NaN(), "--"},
      {1e39, "--"},   // beyond float32
      {1e300, "--"},
      {0.0, "--"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(all_time_text(c.seconds), c.text);
  }
  // The largest float32 is still a (very long) time, not a crash.
  EXPECT_NE(all_time_text(3.4e38), "--");
}

TEST(LapTimerRules, CurrentColourAgainstTheSessionFastestAndTheBest) {
  struct Case {
    double elapsed;
    std::optional<float> fastest;
    float best;
    draw2d::Color want;
  };
  const Case cases[] = {
      {80.0, 85.0f, 88.0f, paint::COLOR_PURPLE},  // under the session's fastest
      {86.0, 85.0f, 88.0f, paint::COLOR_GREEN},   // only under the player's best
      {89.0, 85.0f, 88.0f, paint::COLOR_TEXT},    // past both
      {80.0, std::nullopt, 88.0f, paint::COLOR_GREEN},
      {80.0, std::nullopt, -1.0f, paint::COLOR_TEXT},
      {80.0, std::nullopt, kNaN, paint::COLOR_TEXT},
      {85.0, 85.0f, -1.0f, paint::COLOR_TEXT},  // equal is not below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsed);
    EXPECT_EQ(current_color(c.elapsed, c.fastest, c.best), c.want);
  }
  qvtest::Scene scene;
  scene.car(0, 0.1f).best_lap_time = 87.0f;
  scene.car(1, 0.2f).best_lap_time = -1.0f;
  scene.car(2, 0.3f).best_lap_time = kNaN;
  scene.car(3, 0.4f).best_lap_time = 86.5f;
  EXPECT_EQ(session_fastest(scene.snap), 86.5f);
  EXPECT_EQ(session_fastest(qvtest::Scene{}.snap), std::nullopt);
}

TEST(LapTimerRules, ChartBarLengths) {
  struct Case {
    float time, lo, hi, room, want;
  };
  const Case cases[] = {
      {90, 90, 90, 100, 20},   // one lap, or all equal: 20 % of the room
      {90, 90, 92, 100, 20},   // fastest
      {92, 90, 92, 100, 100},  // slowest
      {91, 90, 92, 100, 60},
      {90, 90, 92, 4, 3},      // at least 3 px
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_FLOAT_EQ(chart_bar_length(c.time, c.lo, c.hi, c.room), c.want);
  }
}

// ---- Drawing --------------------------------------------------------------------------------

struct LapTimerScene {
  qvtest::Scene scene;
  omb::SnapshotCar* player;
  LapTimerScene() {
    scene.car(0, 0.3f).best_lap_time = 84.0f;  // the session's fastest
    player = &scene.car(1, 0.2f);
    player->is_player = 1;
    player->last_lap_time = 90.0f;
    scene.snap.player_lap = 3;
    scene.snap.best_lap_time = 88.0f;
    scene.snap.predicted_lap_time = 89.5f;
    scene.snap.delta = 0.25f;
  }
};

TEST(LapTimerPaint, RowsInOrderWithTheirColours) {
  LapTimerScene t;
  qvtest::PainterHarness p(OverlayKind::LapTimer);
  p.frame(t.scene.snap, R"({"showAllTime": true, "allTimeBestSeconds": 86.25})");
  EXPECT_EQ(p.texts(), (std::vector<std::string>{"CURRENT", "0:00.000", "PREDICTED", "1:29.500",
                                                 "LAST", "1:30.000", "BEST", "1:28.000",
                                                 "ALL-TIME", "1:26.250", "DELTA", "+0.250"}));
  draw2d::Color c;
  row_value(p, "CURRENT", &c);
  EXPECT_EQ(c, paint::COLOR_PURPLE);
  row_value(p, "PREDICTED", &c);
  EXPECT_EQ(c, paint::COLOR_ACCENT);
  row_value(p, "BEST", &c);
  EXPECT_EQ(c, paint::COLOR_GREEN);
  row_value(p, "ALL-TIME", &c);
  EXPECT_EQ(c, paint::COLOR_PURPLE);
  row_value(p, "DELTA", &c);
  EXPECT_EQ(c, paint::COLOR_BAD);

  // CURRENT stays purple until the running time passes the session's fastest lap, then green
  // until it passes the player's best.
  const struct {
    double at;
    draw2d::Color want;
  } times[] = {{83.9, paint::COLOR_PURPLE}, {84.1, paint::COLOR_GREEN}, {88.1, paint::COLOR_TEXT}};
  for (const auto& step : times) {
    omb::RuntimeSnapshot later = t.scene.snap;
    later.session_time += step.at;
    p.frame(later);
    row_value(p, "CURRENT", &c);
    EXPECT_EQ(c, step.want) << step.at;
  }
}

TEST(LapTimerPaint, MissingValuesAndSwitchesRemoveTheirRows) {
  LapTimerScene t;
  struct Case {
    const char* what;
    const char* options;
    void (*change)(omb::RuntimeSnapshot&);
    const char* gone;
  };
  const Case cases[] = {
      {"no predicted", "{}", [](omb::RuntimeSnapshot& s) { s.predicted_lap_time = 0; }, "PREDICTED"},
      {"no best", "{}", [](omb::RuntimeSnapshot& s) { s.best_lap_time = -1; }, "BEST"},
      {"no last", "{}", [](omb::RuntimeSnapshot& s) { s.cars[1].last_lap_time = kNaN; }, "LAST"},
      {"no delta", "{}", [](omb::RuntimeSnapshot& s) { s.delta = kNaN; }, "DELTA"},
      {"all-time off", R"({"allTimeBestSeconds": 80})", [](omb::RuntimeSnapshot&) {}, "ALL-TIME"},
      {"all-time zero", R"({"showAllTime": true, "allTimeBestSeconds": 0})",
       [](omb::RuntimeSnapshot&) {}, "ALL-TIME"},
      {"all-time negative", R"({"showAllTime": true, "allTimeBestSeconds": -4})",
       [](omb::RuntimeSnapshot&) {}, "ALL-TIME"},
      {"current off", R"({"showCurrent": false})", [](omb::RuntimeSnapshot&) {}, "CURRENT"},
      {"delta off", R"({"showDelta": false})", [](omb::RuntimeSnapshot&) {}, "DELTA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    omb::RuntimeSnapshot s = t.scene.snap;
    c.change(s);
    qvtest::PainterHarness p(OverlayKind::LapTimer);
    p.frame(s, c.options);
    EXPECT_FALSE(p.drew_text(c.gone));
    EXPECT_TRUE(p.drew_text("CURRENT") || std::string(c.gone) == "CURRENT");
  }
  // A huge all-time number shows "--", not a broken time.
  qvtest::PainterHarness p(OverlayKind::LapTimer);
  p.frame(t.scene.snap, R"({"showAllTime": true, "allTimeBestSeconds": 1e300})");
  EXPECT_EQ(row_value(p, "ALL-TIME"), "--");
}

TEST(LapTimerPaint, DeltaMethods) {
  LapTimerScene t;
  qvtest::PainterHarness p(OverlayKind::LapTimer);
  p.frame(t.scene.snap, R"({"deltaMethod": "last"})");  // just after the line: -last lap
  draw2d::Color c;
  EXPECT_EQ(row_value(p, "DELTA", &c), "-90.000");
  EXPECT_EQ(c, paint::COLOR_GOOD);
  omb::RuntimeSnapshot later = t.scene.snap;
  later.session_time += 91.5;  // elapsed - last lap = +1.5
  p.frame(later, R"({"deltaMethod": "last"})");
  EXPECT_EQ(row_value(p, "DELTA", &c), "+1.500");
  EXPECT_EQ(c, paint::COLOR_BAD);
  p.frame(later, R"({"deltaMethod": "Last"})");  // any other spelling: the simulator's delta
  EXPECT_EQ(row_value(p, "DELTA"), "+0.250");
  later.delta = 0.0f;
  p.frame(later);
  EXPECT_EQ(row_value(p, "DELTA", &c), "0.000");
  EXPECT_EQ(c, paint::COLOR_GOOD);
}

// Drives the harness through laps 1..n of a hand-made session: lap k takes 90 + k % 3 seconds.
void drive_laps(qvtest::PainterHarness& p, LapTimerScene& t, int laps, std::string_view options) {
  for (int lap = 1; lap <= laps + 1; ++lap) {
    t.scene.snap.player_lap = lap;
    t.player->last_lap_time = lap == 1 ? -1.0f : 90.0f + static_cast<float>((lap - 1) % 3);
    t.scene.snap.session_time += 91.0;
    p.frame(t.scene.snap, options);
  }
}

TEST(LapTimerPaint, HistoryRowsClampAndSeparator) {
  struct Case {
    const char* options;
    std::size_t shown;
    bool separator;
  };
  const Case cases[] = {
      {"{}", 10, true},
      {R"({"historyRows": -3})", 0, false},
      {R"({"historyRows": 40})", 15, true},
      {R"({"historyRows": 8.0})", 10, true},  // a float counts as missing
      {R"({"historyRows": 2})", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    LapTimerScene t;
    qvtest::PainterHarness p(OverlayKind::LapTimer, 260, 700);
    drive_laps(p, t, 20, c.options);
    EXPECT_EQ(history_labels(p).size(), c.shown);
    EXPECT_EQ(p.canvas.all<op::Line>().size(), c.separator ? 1u : 0u);
  }
  // Without rows, history alone: no separator either.
  LapTimerScene t;
  qvtest::PainterHarness p(OverlayKind::LapTimer);
  drive_laps(p, t, 3,
             R"({"showCurrent": false, "showPredicted": false, "showLast": false,
                 "showBest": false, "showDelta": false})");
  EXPECT_EQ(history_labels(p), (std::vector<std::string>{"L3", "L2", "L1"}));
  EXPECT_TRUE(p.canvas.all<op::Line>().empty());
}

TEST(LapTimerPaint, HistoryListMarksTheBestLap) {
  LapTimerScene t;
  qvtest::PainterHarness p(OverlayKind::LapTimer);
  drive_laps(p, t, 3, R"({"reverse": true})");  // L1 91, L2 92, L3 90
  EXPECT_EQ(history_labels(p), (std::vector<std::string>{"L1", "L2", "L3"}));
  const auto ops = p.text_ops();
  std::map<std::string, std::pair<std::string, draw2d::Color>> diff_of;  // lap -> diff text, colour
  for (std::size_t i = 0; i + 2 < ops.size(); ++i) {
    if (ops[i].text.size() == 2 && ops[i].text[0] == 'L') {
      diff_of[ops[i].text] = {ops[i + 2].text, ops[i + 2].color};
      EXPECT_EQ(ops[i + 1].color,
                ops[i].text == "L3" ? paint::COLOR_GREEN : paint::COLOR_TEXT) << ops[i].text;
    }
  }
  EXPECT_EQ(diff_of["L1"].first, "+1.000");
  EXPECT_EQ(diff_of["L2"].first, "+2.000");
  EXPECT_EQ(diff_of["L3"].first, "0.000");
  EXPECT_EQ(diff_of["L3"].second, paint::COLOR_GREEN);
  EXPECT_EQ(diff_of["L1"].second, paint::COLOR_TEXT_DIM);
}

TEST(LapTimerPaint, AtLargeFontScalesRowsAndLapsEndAboveTheBottomAndApart) {
  // The rows and laps grow with the font scale in a window that keeps its size: a row or a lap
  // that would end past the content's bottom is left out with those after it (the laps all when
  // a row was), and a lap's difference to the best when it would reach its time.
  for (const char* options : {"{}", R"({"historyStyle": "chart"})"}) {
    std::size_t shown_before = 100;
    for (const float scale : {1.0f, 1.5f, 2.0f, 2.5f}) {
      SCOPED_TRACE(::testing::Message() << options << " at " << scale);
      LapTimerScene t;
      qvtest::PainterHarness p(OverlayKind::LapTimer);  // 260 x 260
      p.slot.font_scale = scale;
      drive_laps(p, t, 6, options);
      const auto texts = p.text_ops();
      for (const auto& op : texts) EXPECT_LE(op.rect.bottom, 260.0f - 16) << op.text;
      for (const auto& fill : p.canvas.all<op::FillRoundedRect>()) EXPECT_LE(fill.rect.bottom, 244.0f);
      EXPECT_LE(texts.size(), shown_before);
      shown_before = texts.size();
      // A lap's texts, left to right on its line: the number, the time, the difference.
      for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
        if (texts[i + 1].rect.top != texts[i].rect.top || texts[i].format->key().size > 11.5f * scale + 1e-3f) continue;
        const float end = texts[i].format->trailing()
                              ? texts[i].rect.right
                              : texts[i].rect.left + draw2d::text_width(texts[i].format, texts[i].text);
        const float next = texts[i + 1].rect.right - draw2d::text_width(texts[i + 1].format, texts[i + 1].text);
        EXPECT_LT(end, next) << texts[i].text << " | " << texts[i + 1].text;
      }
    }
    EXPECT_LT(shown_before, 11u);  // at 2.5: fewer than the 5 rows and 6 laps of scale 1
  }
}

TEST(LapTimerPaint, HistoryChartBars) {
  LapTimerScene t;
  qvtest::PainterHarness p(OverlayKind::LapTimer);  // 260 wide: lx = 50, room 194
  drive_laps(p, t, 3, R"({"historyStyle": "chart"})");
  const auto bars = p.canvas.all<op::FillRoundedRect>();
  ASSERT_EQ(bars.size(), 3u);  // newest first: L3 90 (best), L2 92, L1 91
  EXPECT_FLOAT_EQ(bars[0].rect.left, 50.0f);
  EXPECT_NEAR(bars[0].rect.width(), 194 * 0.2f, 1e-3f);
  EXPECT_NEAR(bars[1].rect.width(), 194.0f, 1e-3f);
  EXPECT_NEAR(bars[2].rect.width(), 194 * 0.6f, 1e-3f);
  EXPECT_EQ(bars[0].color, paint::COLOR_GREEN);
  EXPECT_EQ(bars[1].color, paint::COLOR_ACCENT);
  EXPECT_NEAR(bars[0].rect.height(), 0.55f * 18, 1e-4f);
  // No lap time texts in a chart.
  EXPECT_FALSE(p.drew_text("1:30.000") && p.drew_text("1:31.000"));
}

TEST(LapTimerPaint, BottomAlignment) {
  LapTimerScene t;
  t.scene.snap.delta = kNaN;  // CURRENT, PREDICTED, LAST, BEST: 4 rows
  {
    qvtest::PainterHarness p(OverlayKind::LapTimer, 260, 400);
    drive_laps(p, t, 2, R"({"alignment": "bottom"})");
    // Block: 4 × 22 + 10 + 2 × 18 = 134; it ends 16 px above the bottom.
    EXPECT_FLOAT_EQ(p.text_ops().front().rect.top, 400 - 16 - 134);
    EXPECT_FLOAT_EQ(p.text_ops().back().rect.bottom, 400 - 16);
  }
  {
    qvtest::PainterHarness p(OverlayKind::LapTimer, 260, 120);  // too small: from content_top
    drive_laps(p, t, 2, R"({"alignment": "bottom"})");
    EXPECT_FLOAT_EQ(p.text_ops().front().rect.top, 46);
  }
}

TEST(LapTimerPaint, SessionWatchStartsTheHistoryAfresh) {
  struct Case {
    const char* what;
    double clock_step;
    std::int32_t type;
    bool reset;
  };
  const Case cases[] = {
      {"clock 5.1 s back", -5.1, 4, true},
      {"clock 4.5 s back", -4.5, 4, false},
      {"new session type", 0.0, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LapTimerScene t;
    qvtest::PainterHarness p(OverlayKind::LapTimer);
    drive_laps(p, t, 2, "{}");
    ASSERT_EQ(history_labels(p).size(), 2u);
    t.scene.snap.session_time += c.clock_step;
    t.scene.snap.session_type = c.type;
    p.frame(t.scene.snap);
    EXPECT_EQ(history_labels(p).size(), c.reset ? 0u : 2u);
  }
}

TEST(LapTimerPaint, ScenarioRaceOfTwelveLaps) {
  qvtest::RaceConfig race = qvtest::DefaultScenarioRace();
  race.race_laps = 12;
  qvtest::SnapshotScenario scenario(race);
  qvtest::PainterHarness p(OverlayKind::LapTimer, 260, 700);
  std::map<std::int32_t, float> reported;  // lap number -> last lap reported when it ended
  std::int32_t prev_lap = -1;
  const omb::SnapshotCar* player = nullptr;
  for (int i = 0; i < 12 * 90 * 4 + 200; ++i) {
    const omb::RuntimeSnapshot& s = scenario.Advance(0.25);
    player = nullptr;
    for (int c = 0; c < s.car_count; ++c) {
      if (s.cars[c].is_player) player = &s.cars[c];
    }
    if (prev_lap >= 0 && s.player_lap > prev_lap && player && player->last_lap_time > 0) {
      reported[prev_lap] = player->last_lap_time;
    }
    prev_lap = s.player_lap;
    p.frame(s, R"({"historyRows": 15, "reverse": true})");
  }
  ASSERT_GE(reported.size(), 11u);
  std::vector<std::string> want;
  for (const auto& [lap, time] : reported) want.push_back("L" + std::to_string(lap));
  EXPECT_EQ(history_labels(p), want);
  // Each listed time is the last lap the simulator reported as that lap ended.
  const auto ops = p.text_ops();
  for (std::size_t i = 0; i + 1 < ops.size(); ++i) {
    if (ops[i].text.size() > 1 && ops[i].text[0] == 'L' && std::isdigit(ops[i].text[1])) {
      const std::int32_t lap = std::stoi(ops[i].text.substr(1));
      EXPECT_EQ(ops[i + 1].text, draw2d::format_lap_time(reported[lap])) << ops[i].text;
    }
  }
}

}  // namespace
