// The SectorDelta overlay: the window of boxes, the waiting text, and laps of frames that time
// the sectors (improvements in purple, grades by the thresholds, incident marks, a lap too fast
// to time).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/sectordelta.h"
#include "qv_sectors/src/store.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
using namespace qv::sectordelta;
namespace op = qv::draw2d::op;

TEST(SectorDeltaRules, Window) {
  struct Case {
    std::size_t n;
    std::int64_t m;
    std::size_t current;
    bool scroll;
    std::size_t first, count;
  };
  const Case cases[] = {
      {8, 3, 5, false, 3, 3}, {8, 3, 5, true, 4, 3}, {8, 3, 7, false, 5, 3}, {8, 3, 7, true, 5, 3},
      {8, 3, 0, true, 0, 3},  {8, 0, 5, false, 0, 8}, {8, 8, 5, false, 0, 8}, {3, 20, 1, false, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " " << c.m << " " << c.current << " " << c.scroll);
    const SectorWindow w = sector_window(c.n, c.m, c.current, c.scroll);
    EXPECT_EQ(w.first, c.first);
    EXPECT_EQ(w.count, c.count);
  }
}

// Three sectors starting at 0, 0.33 and 0.66; the player driving a lap of `lap_s` seconds in
// frames of 1/60 s, painted as the overlay paints them (the card, and the title strip where the
// sector times leave it room).
struct Laps {
  qvtest::Scene scene;
  qvtest::PainterHarness p{OverlayKind::SectorDelta};
  double t = 1000.0;
  float pct = 0.9f;
  Laps() {
    scene.snap.on_track_car = 1;
    scene.snap.incidents = 0;
    scene.snap.sector_count = 3;
    scene.snap.sector_start_pcts[0] = 0.66f;  // unsorted on purpose
    scene.snap.sector_start_pcts[1] = 0.0f;
    scene.snap.sector_start_pcts[2] = 0.33f;
  }
  // Drives from the current fraction to `to` (past the line when below) in `seconds`.
  void drive(float to, double seconds, std::string_view options = "{}") {
    const float span = to > pct ? to - pct : to + 1.0f - pct;
    const int frames = static_cast<int>(seconds * 60.0);
    const float from = pct;
    for (int i = 1; i <= frames; ++i) {
      t += 1.0 / 60.0;
      float f = from + span * static_cast<float>(i) / static_cast<float>(frames);
      if (f >= 1.0f) f -= 1.0f;
      pct = f;
      scene.snap.session_time = t;
      scene.snap.player_lap_dist_pct = f;
      p.frame_with_card(scene.snap, options);
    }
  }
  std::vector<std::string> values() const {
    std::vector<std::string> out;
    for (const op::Text& t : p.text_ops())
      if (t.format->key().size == 13.0f) out.push_back(t.text);
    return out;
  }
};

TEST(SectorDeltaFrames, WaitingWithoutSectors) {
  qvtest::PainterHarness p(OverlayKind::SectorDelta);
  qvtest::Scene scene;
  for (std::int32_t count : {0, -3}) {
    scene.snap.sector_count = count;
    p.frame(scene.snap);
    EXPECT_EQ(p.texts(), std::vector<std::string>{"Waiting for sectors\u2026"});
  }
  qvtest::ScopedOverlayLanguage es(true);
  p.frame(scene.snap);
  EXPECT_EQ(p.texts(), std::vector<std::string>{"Esperando sectores\u2026"});
}

TEST(SectorDeltaFrames, LapsWithImprovementsAndGrades) {
  Laps l;
  // From 0.9 over the line: the first sector entered is not timed.
  l.drive(0.2f, 9);
  l.drive(0.5f, 9);  // into S2: S1 was entered at the line, timed from there
  EXPECT_EQ(l.values(), std::vector<std::string>{"+0.000"});  // a first time is the best
  l.drive(0.8f, 9);
  l.drive(0.1f, 9);  // over the line: a new lap, all boxes but the first plain
  EXPECT_TRUE(l.values().empty());
  l.drive(0.5f, 14);  // S1 slower this lap: 0.33 of a lap at a slower pace
  const auto v = l.values();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_NE(v[0], "+0.000");
  EXPECT_EQ(v[0][0], '+');
  // Purple for a best, a grade colour for a slower time.
  for (const op::Text& t : l.p.text_ops())
    if (t.format->key().size == 13.0f) { EXPECT_NE(t.color, paint::COLOR_PURPLE); }

  // With the full time format the time itself.
  l.drive(0.8f, 9, R"({"timeFormat": "full"})");
  for (const std::string& s : l.values()) EXPECT_EQ(s.find(':'), 1u) << s;
}

// The full format rounds to whole milliseconds before it splits off the minutes, as the lap
// times of every other kind do: a time just short of a minute is "1:00.000", never "0:60.000".
TEST(SectorDeltaFrames, FullTimeRoundsBeforeTheMinuteSplit) {
  const char* full = R"({"timeFormat": "full"})";
  const struct {
    float time;
    const char* want;
  } cases[] = {{59.9996f, "1:00.000"}, {119.9999f, "2:00.000"}, {59.9994f, "0:59.999"},
               {61.25f, "1:01.250"}};
  for (const auto& c : cases) {
    Laps l;
    l.drive(0.2f, 9, full);
    l.drive(0.5f, 9, full);  // S1 timed
    l.p.state.record<sectors::SectorState>().store.results[0].time = c.time;
    l.p.frame_with_card(l.scene.snap, full);
    EXPECT_EQ(l.values(), std::vector<std::string>{c.want}) << c.time;
  }
}

TEST(SectorDeltaFrames, ATwelveSecondLapIsNeverTimed) {
  // A twelve-second lap is more than 8 % of a lap per second: every step counts as a jump.
  Laps l;
  for (int lap = 0; lap < 3; ++lap) {
    l.drive(0.3f, 4.8);
    l.drive(0.6f, 3.6);
    l.drive(0.9f, 3.6);
  }
  EXPECT_TRUE(l.values().empty());
}

TEST(SectorDeltaFrames, IncidentMark) {
  for (bool mark : {true, false}) {
    Laps l;
    const char* options = mark ? "{}" : R"({"markIncidentSectors": false})";
    l.drive(0.1f, 4, options);
    l.drive(0.2f, 3, options);
    l.scene.snap.incidents = 2;
    l.drive(0.4f, 6, options);
    EXPECT_EQ(l.p.drew_text("!"), mark);
  }
}

TEST(SectorDeltaFrames, AtLargeFontScalesTextsOutsideTheWindowAreLeftOut) {
  // In the default 320 x 64 window the title strip gives way to the sector times. A box that
  // cannot hold its label over its time keeps the label beside the time, on the time's line,
  // the other sectors' boxes giving way down to two (at 1.5: S1 with its time, S2 in progress);
  // where not even two boxes hold both at the labels' size (2.5), every box's label is set
  // smaller, never a time without its sector's name. At every font scale the time of the sector
  // just driven is drawn, and every text lies inside the window; the waiting line likewise while
  // it fits the window's width.
  struct Case {
    float scale;
    std::vector<std::string> texts;
    std::size_t waiting;
  };
  const Case cases[] = {
      {1.0f, {"+0.000", "S1", "S2", "S3"}, 1},
      {1.5f, {"+0.000", "S1", "S2"}, 1},
      {2.5f, {"+0.000", "S1", "S2"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    Laps l;
    l.p.slot.font_scale = c.scale;
    l.drive(0.2f, 9);
    l.drive(0.5f, 9);
    EXPECT_EQ(l.p.texts(), c.texts);
    const auto ops = l.p.text_ops();
    if (ops.size() == 3) {  // the two labels alike, S1's left of its time in its box
      EXPECT_EQ(ops[1].format, ops[2].format);
      EXPECT_LE(qv::draw2d::text_ink(ops[1].format, ops[1].text, ops[1].rect).right,
                qv::draw2d::text_ink(ops[0].format, ops[0].text, ops[0].rect).left);
      EXPECT_LT(ops[1].rect.left, ops[2].rect.left);
    }
    for (const op::Text& t : l.p.text_ops()) {
      const qv::draw2d::RectF ink = qv::draw2d::text_ink(t.format, t.text, t.rect);
      EXPECT_GE(ink.top, 0) << t.text;
      EXPECT_LE(ink.bottom, 64) << t.text;
    }
    qvtest::PainterHarness waiting(OverlayKind::SectorDelta);
    waiting.slot.font_scale = c.scale;
    waiting.frame_with_card(qvtest::Scene().snap);
    EXPECT_EQ(waiting.texts().size(), c.waiting);
  }
}

// A label set smaller to stay beside its time is never set smaller than at font scale 1
// (11 px), and every time drawn keeps its sector's name in its box: in the default window and
// the smallest one, at every font scale from 1, in both languages, with a sector just driven.
TEST(SectorDeltaFrames, LabelsNeverSmallerThanAtScaleOne) {
  struct Window {
    float width, height;
  };
  const Window windows[] = {{320, 64}, {260, 64}, {400, 64}, {260, 110}, {320, 110}};
  for (const Window& w : windows) {
    for (const float scale : {1.0f, 1.25f, 1.5f, 2.0f, 2.5f}) {
      for (const bool spanish : {false, true}) {
        SCOPED_TRACE(::testing::Message() << w.width << "x" << w.height << " at " << scale
                                          << (spanish ? " es" : " en"));
        qvtest::ScopedOverlayLanguage language(spanish);
        Laps l;
        l.p.width = w.width;
        l.p.height = w.height;
        l.p.slot.font_scale = scale;
        l.drive(0.2f, 9);
        l.drive(0.5f, 9);
        const auto ops = l.p.text_ops();
        std::vector<op::Text> labels, times;
        for (const op::Text& t : ops) {
          if (t.text.size() == 2 && t.text[0] == 'S') labels.push_back(t);
          if (t.text.starts_with("+") || t.text.starts_with("-")) times.push_back(t);
        }
        for (const op::Text& label : labels) {
          EXPECT_GE(label.format->key().size, 11.0f) << label.text;
        }
        for (const op::Text& time : times) {
          EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [&](const op::Text& label) {
            return label.rect.left == time.rect.left;
          })) << time.text << " without its sector's name";
        }
      }
    }
  }
}

}  // namespace
