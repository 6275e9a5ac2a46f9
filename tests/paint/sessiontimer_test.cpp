// The SessionTimer overlay: the clock at its boundaries, the state line for each kind of race
// length, the incidents line, the compact layout and both languages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/sessiontimer.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A leader with 90 s laps at half of lap 10, the player on lap 9, and the race's length as given.
void set_race(qvtest::Scene& scene, std::int32_t total, std::int32_t remain,
              std::int32_t player_lap, double time_remain) {
  scene.car(0, 0.5f, 10).last_lap_time = 90.0f;
  scene.car(1, 0.4f, 9).is_player = 1;
  scene.snap.session_laps_total = total;
  scene.snap.session_laps_remain = remain;
  scene.snap.player_lap = player_lap;
  scene.snap.session_time_remain = time_remain;
}

TEST(SessionTimerRules, StateWordsInBothLanguages) {
  struct Case {
    std::int32_t state;
    const char* english;
    const char* spanish;
  };
  const Case cases[] = {
      {1, "GET IN CAR", "AL COCHE"},  {2, "WARMUP", "CALENTAMIENTO"},
      {3, "PARADE", "VUELTA FORMACIÓN"}, {4, "RACING", "EN CARRERA"},
      {5, "CHECKERED", "BANDERA A CUADROS"}, {6, "COOLDOWN", "ENFRIAMIENTO"},
      {0, "—", "—"}, {7, "—", "—"}, {-1, "—", "—"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(sessiontimer::state_word(c.state), c.english);
    qvtest::ScopedOverlayLanguage es(true);
    EXPECT_EQ(sessiontimer::state_word(c.state), c.spanish);
  }
}

TEST(SessionTimerRules, LapsTextForEachRaceLength) {
  struct Case {
    const char* what;
    std::int32_t total, remain, player_lap;
    double time_remain;
    const char* english;
    const char* spanish;
  };
  const Case cases[] = {
      {"laps known", 30, 12, 18, kNaN, "12 laps left (30)", "12 vueltas (30)"},
      {"total known only", 30, -1, 18, kNaN, "12 laps left (30)", "12 vueltas (30)"},
      {"remaining only", -1, 5, 7, kNaN, "5 laps left (12)", "5 vueltas (12)"},
      // Leader: 90 s laps, lap 10 at half a lap, 1800 s left: 20 + 0.5 + 9 = 29.5.
      {"timed", -1, -1, 9, 1800.0, "≈29.5 laps (P1) · lap 9", "≈29.5 vueltas (P1) · vuelta 9"},
      {"nothing known", -1, -1, 9, kNaN, "timed", "por tiempo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::Scene scene;
    set_race(scene, c.total, c.remain, c.player_lap, c.time_remain);
    EXPECT_EQ(sessiontimer::laps_text(scene.snap), c.english);
    qvtest::ScopedOverlayLanguage es(true);
    EXPECT_EQ(sessiontimer::laps_text(scene.snap), c.spanish);
  }
}

// The forms the laps text gives way through on a short line: the race's total first, then the
// player's lap and "(P1)" of an estimate, then the words after the count's first; a figure is
// never cut, nor left without its word.
TEST(SessionTimerRules, LapsFormsFromWholeToShortest) {
  struct Case {
    const char* what;
    std::int32_t total, remain;
    double time_remain;
    std::vector<std::string> english;
    std::vector<std::string> spanish;
  };
  const Case cases[] = {
      {"laps known", 30, 12, kNaN, {"12 laps left (30)", "12 laps left", "12 laps…"},
       {"12 vueltas (30)", "12 vueltas"}},
      {"timed",
       -1,
       -1,
       1800.0,
       {"≈29.5 laps (P1) · lap 9", "≈29.5 laps (P1)", "≈29.5 laps"},
       {"≈29.5 vueltas (P1) · vuelta 9", "≈29.5 vueltas (P1)", "≈29.5 vueltas"}},
      {"nothing known", -1, -1, kNaN, {"timed"}, {"por tiempo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::Scene scene;
    set_race(scene, c.total, c.remain, 9, c.time_remain);
    EXPECT_EQ(sessiontimer::laps_forms(scene.snap), c.english);
    qvtest::ScopedOverlayLanguage es(true);
    EXPECT_EQ(sessiontimer::laps_forms(scene.snap), c.spanish);
  }
}

TEST(SessionTimerPaint, ClockTextsAtTheirBoundaries) {
  struct Case {
    double remain;
    const char* text;
  };
  const Case cases[] = {
      {kNaN, "--:--"},     {std::numeric_limits<double>::infinity(), "--:--"},
      {59.9, "0:59"},      {60.0, "1:00"},
      {3599.99, "59:59"},  {3600.0, "1:00:00"},
      {3725.9, "1:02:05"}, {0.0, "0:00"},
  };
  qvtest::Scene scene;
  qvtest::PainterHarness p(OverlayKind::SessionTimer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remain);
    scene.snap.session_time_remain = c.remain;
    p.frame(scene.snap);
    ASSERT_FALSE(p.text_ops().empty());
    EXPECT_EQ(p.text_ops()[0].text, c.text);
    EXPECT_EQ(p.text_ops()[0].color, paint::COLOR_TEXT);
  }
}

TEST(SessionTimerPaint, LinesByOptionsAndIncidents) {
  qvtest::Scene scene;  // state missing, laps unknown: "— · timed"
  scene.snap.session_time_remain = 600;
  qvtest::PainterHarness p(OverlayKind::SessionTimer);
  const float top = 46;

  struct Case {
    const char* options;
    std::int32_t incidents;
    std::vector<std::string> texts;
    float incidents_top;  // of the last line, when it is the incidents line
  };
  const Case cases[] = {
      {"{}", 4, {"10:00", "— · timed", "Incidents 4x"}, top + 44 + 22},
      {"{}", 0, {"10:00", "— · timed", "Incidents 0x"}, top + 44 + 22},
      {"{}", -1, {"10:00", "— · timed"}, 0},
      {R"({"compact": true})", 4, {"10:00", "Incidents 4x"}, top + 44},
      {R"({"showIncidents": false})", 4, {"10:00", "— · timed"}, 0},
      {R"({"compact": "yes", "showIncidents": 0})", 2, {"10:00", "— · timed", "Incidents 2x"},
       top + 44 + 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.options << " incidents " << c.incidents);
    scene.snap.incidents = c.incidents;
    p.frame(scene.snap, c.options);
    EXPECT_EQ(p.texts(), c.texts);
    for (std::size_t i = 1; i < p.text_ops().size(); ++i) {
      EXPECT_EQ(p.text_ops()[i].color, paint::COLOR_TEXT_DIM);
    }
    if (c.incidents_top > 0) {
      EXPECT_FLOAT_EQ(p.text_ops().back().rect.top, c.incidents_top);
    }
  }
}

// The state line fits its box at the default size in both languages: whole when it can; else
// the state word stays whole and the laps text gives way, the race's total first, then its
// words from the last, a figure never cut nor left without its word (the word alone then); the
// word is cut only where it does not fit alone.
TEST(SessionTimerPaint, StateLineKeepsItsWordWholeAndFitsItsBox) {
  struct Case {
    const char* what;
    bool spanish;
    std::int32_t state;
    bool estimated;  // else laps known: 0 left of 30
    float width;
    std::string line;
  };
  const Case cases[] = {
      {"estimate, English", false, 4, true, 260, "RACING · ≈29.5 laps (P1) · lap 9"},
      {"known laps, Spanish", true, 4, false, 260, "EN CARRERA · 0 vueltas (30)"},
      {"estimate, Spanish", true, 4, true, 260, "EN CARRERA · ≈29.5 vueltas (P1)"},
      {"a long state, Spanish", true, 5, false, 260, "BANDERA A CUADROS · 0 vueltas"},
      {"formation lap with the estimate", true, 3, true, 260, "VUELTA FORMACIÓN"},
      {"formation lap, known laps", true, 3, false, 260, "VUELTA FORMACIÓN · 0 vueltas"},
      {"a narrow window", false, 4, true, 150, "RACING"},
      {"a window narrower than the word", true, 5, false, 120, "BANDERA A…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::ScopedOverlayLanguage language(c.spanish);
    qvtest::Scene scene;
    set_race(scene, c.estimated ? -1 : 30, c.estimated ? -1 : 0, 9, 1800.0);
    scene.snap.session_state = c.state;
    qvtest::PainterHarness p(OverlayKind::SessionTimer, c.width, 130);
    p.frame(scene.snap, R"({"showIncidents": false})");
    const auto ops = p.text_ops();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[1].text, c.line);
    // On one line, whole inside the box: its format cuts nothing.
    const draw2d::RectF box{16, 46 + 44, c.width - 16, 46 + 44 + 20};
    EXPECT_NE(ops[1].format->mode(), draw2d::TextLayoutMode::Aligned);
    EXPECT_EQ(ops[1].rect.left, box.left);
    EXPECT_LE(draw2d::text_width(ops[1].format, ops[1].text), box.width());
  }
}

TEST(SessionTimerPaint, SpanishLineAndLinesStayOnOneLine) {
  qvtest::ScopedOverlayLanguage es(true);
  qvtest::Scene scene;
  scene.snap.session_state = 5;
  scene.snap.session_laps_total = 30;
  scene.snap.session_laps_remain = 0;
  scene.snap.incidents = 17;
  qvtest::PainterHarness p(OverlayKind::SessionTimer);
  p.frame(scene.snap);
  // Too long for the line: the race's total gives way to the whole state word.
  EXPECT_EQ(p.texts(), (std::vector<std::string>{"--:--", "BANDERA A CUADROS · 0 vueltas",
                                                 "Incidentes 17x"}));
  for (const auto& t : p.text_ops()) {
    EXPECT_NE(t.format->mode(), draw2d::TextLayoutMode::Aligned) << t.text;
    EXPECT_NE(t.format->mode(), draw2d::TextLayoutMode::Centered) << t.text;
  }
}

// A count keeps its word, or both go: in every width from the smallest window to the default
// one, at every font scale, in both languages and for each kind of race length, the state line
// never ends in a figure cut off from its word ("EN CARRERA · 26…"), and a figure it shows is
// followed by its word.
TEST(SessionTimerPaint, ACountKeepsItsWordOrBothGo) {
  struct Race {
    const char* what;
    std::int32_t total, remain;
    double time_remain;
  };
  const Race races[] = {
      {"laps known", 30, 26, kNaN},
      {"timed, estimated", -1, -1, 1800.0},
      {"laps left alone", -1, 26, kNaN},
  };
  const auto figure_alone = ::testing::MatchesRegex(R"(.*[0-9]…)");
  const auto figure_with_word =
      ::testing::MatchesRegex(R"(.* · (≈)?[0-9.]+ (laps|vueltas)( .*|…)?)");
  for (const Race& race : races) {
    for (const bool spanish : {false, true}) {
      qvtest::ScopedOverlayLanguage language(spanish);
      qvtest::Scene scene;
      set_race(scene, race.total, race.remain, 9, race.time_remain);
      scene.snap.session_state = 4;
      for (const float scale : {1.0f, 1.25f, 1.5f, 2.0f, 2.5f}) {
        for (float width = 260; width <= 400; width += 5) {
          SCOPED_TRACE(::testing::Message() << race.what << (spanish ? " es" : " en") << " x"
                                            << scale << " " << width << " px");
          qvtest::PainterHarness p(OverlayKind::SessionTimer, width, 400);
          p.slot.font_scale = scale;
          p.frame(scene.snap, R"({"showIncidents": false})");
          const auto ops = p.text_ops();
          ASSERT_EQ(ops.size(), 2u);
          const std::string& line = ops[1].text;
          EXPECT_THAT(line, ::testing::Not(figure_alone));
          if (line.find(" · ") != std::string::npos) {
            EXPECT_THAT(line, figure_with_word);
          }
        }
      }
    }
  }
}

}  // namespace
