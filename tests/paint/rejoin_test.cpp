// The Rejoin overlay: the state by the gap of the car coming (with the caution band the care gap
// opens), which car counts, when the overlay shows at all, the options' ranges and the layout
// of panel, text, value and bar.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/rejoin.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
using namespace qv::rejoin;
namespace op = qv::draw2d::op;

TEST(RejoinRules, LevelByTheGap) {
  struct Case {
    std::optional<float> gap;
    RejoinGaps gaps;
    RejoinLevel want;
  };
  const RejoinGaps d;
  const Case cases[] = {
      {std::nullopt, d, kClear},
      {-0.8f, d, kDoNotRejoin},
      {-1.0f, d, kDoNotRejoin},  // the stop gap itself
      {-1.4f, d, kCaution},
      {-3.49f, d, kCaution},
      {-3.5f, d, kClear},
      // The care gap above the clear gap widens the caution band: the clear limit is the largest.
      {-4.0f, {3.5f, 5.0f, 1.0f}, kCaution},
      {-5.0f, {3.5f, 5.0f, 1.0f}, kClear},
      // A stop gap above the care gap: everything short of clear is do not rejoin.
      {-2.5f, {3.0f, 2.0f, 2.9f}, kDoNotRejoin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap ? *c.gap : 0.0f);
    EXPECT_EQ(rejoin_level(c.gap, c.gaps), c.want);
  }
}

// The player (car 0) stopped at half a lap; other cars' estimated times give their gap exactly
// (no reference laps yet).
struct Rejoin {
  qvtest::Scene scene;
  qvtest::PainterHarness p{OverlayKind::Rejoin};
  Rejoin() {
    scene.snap.on_track_car = 1;
    scene.snap.speed_kmh = 10;
    scene.car(0, 0.5f).is_player = 1;
  }
  omb::SnapshotCar& behind(std::int32_t idx, float gap) {
    omb::SnapshotCar& c = scene.car(idx, 0.49f);
    c.est_time = 45.0f + gap;
    return c;
  }
  void frame(std::string_view options = "{}") { p.frame(scene.snap, options); }
};

TEST(RejoinFrames, StateTextValueAndBar) {
  struct Case {
    float gap;
    std::vector<std::string> texts;
    draw2d::Color colour;
    float fill;  // bar fill fraction; 0 for none
  };
  const Case cases[] = {
      {-0.8f, {"DO NOT REJOIN", "0.8s"}, paint::COLOR_RED, 1 - 0.8f / 3.5f},
      {-1.4f, {"CAUTION", "1.4s"}, paint::COLOR_ORANGE, 1 - 1.4f / 3.5f},
      {-3.5f, {"CLEAR", "3.5s"}, paint::COLOR_GREEN, 0},
      {-7.5f, {"CLEAR", "\u2014"}, paint::COLOR_GREEN, 0},  // beyond twice the clear gap
      {0.5f, {"CLEAR", "\u2014"}, paint::COLOR_GREEN, 0},   // ahead: never counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap);
    Rejoin r;
    if (c.gap < 0) {
      r.behind(1, c.gap);
    } else {
      r.scene.car(1, 0.5001f).est_time = 45.0f + c.gap;
    }
    r.frame();
    EXPECT_EQ(r.p.texts(), c.texts);
    EXPECT_EQ(paint::with_alpha(r.p.text_ops()[0].color, 1), c.colour);
    const auto fills = r.p.canvas.all<op::FillRoundedRect>();
    // Panel, bar track, and the fill when there is one. Base 300 x 140: T 46, B 124, bar 20 px.
    ASSERT_EQ(fills.size(), c.fill > 0 ? 3u : 2u);
    EXPECT_EQ(fills[0].rect, (draw2d::RectF{16, 46, 284, 80}));
    EXPECT_EQ(fills[1].rect, (draw2d::RectF{16, 104, 284, 124}));
    if (c.fill > 0) { EXPECT_NEAR(fills[2].rect.right, 16 + c.fill * 268, 1e-3f); }
    EXPECT_EQ(r.p.text_ops()[1].rect, (draw2d::RectF{16, 84, 284, 104}));
  }
}

TEST(RejoinFrames, TheClosestCarBehindDecides) {
  Rejoin r;
  r.behind(1, -2.5f);
  r.behind(2, -0.9f);
  r.behind(3, -1.6f);
  r.scene.car(4, 0.49f).est_time = 45.0f - 0.3f;
  r.scene.snap.pace_car_idx = 4;  // the pace car is never the car coming
  r.behind(5, -0.2f).track_surface = -1;
  r.frame();
  EXPECT_EQ(r.p.texts(), (std::vector<std::string>{"DO NOT REJOIN", "0.9s"}));
}

TEST(RejoinFrames, ShownOnlyWhileSlowInTheCarOnTrack) {
  struct Case {
    const char* what;
    void (*change)(omb::RuntimeSnapshot&);
    const char* options;
    bool shown;
  };
  const Case cases[] = {
      {"slow on track", [](omb::RuntimeSnapshot&) {}, "{}", true},
      {"31 km/h", [](omb::RuntimeSnapshot& s) { s.speed_kmh = 31; }, "{}", false},
      {"30 km/h", [](omb::RuntimeSnapshot& s) { s.speed_kmh = 30; }, "{}", false},
      {"speed unknown", [](omb::RuntimeSnapshot& s) { s.speed_kmh = std::nanf(""); }, "{}", false},
      {"in the garage", [](omb::RuntimeSnapshot& s) { s.in_garage = 1; }, "{}", false},
      {"on pit road", [](omb::RuntimeSnapshot& s) { s.on_pit_road = 1; }, "{}", false},
      {"not in the car", [](omb::RuntimeSnapshot& s) { s.on_track_car = 0; }, "{}", false},
      {"99 km/h with showAtSpeed 200 (acts as 100)", [](omb::RuntimeSnapshot& s) { s.speed_kmh = 99; },
       R"({"showAtSpeed": 200})", true},
      {"no player car", [](omb::RuntimeSnapshot& s) { s.cars[0].is_player = 0; }, "{}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rejoin r;
    r.behind(1, -1.4f);
    c.change(r.scene.snap);
    r.frame(c.options);
    EXPECT_EQ(!r.p.canvas.ops().empty(), c.shown);
    // The store is fed whenever there is a player car, shown or not.
    EXPECT_EQ(r.p.state.record<RejoinState>().reflaps.store.car_classes.size(),
              r.scene.snap.cars[0].is_player ? 2u : 0u);
  }
}

TEST(RejoinFrames, OptionRanges) {
  struct Case {
    const char* options;
    float gap;
    std::string state;
    std::string value;
  };
  const Case cases[] = {
      {R"({"clearGap": 0})", -2.5f, "CLEAR", "\u2014"},       // acts as 1: searched up to 2 s
      {R"({"clearGap": 0})", -1.5f, "CAUTION", "1.5s"},       // below the care gap of 2
      {R"({"stopGap": 5})", -2.9f, "DO NOT REJOIN", "2.9s"},  // acts as 3
      {R"({"careGap": 5, "clearGap": 3.5})", -4.0f, "CAUTION", "4.0s"},
      {R"({"careGap": 9})", -4.9f, "CAUTION", "4.9s"},  // acts as 5
      {R"({"clearGap": "2"})", -3.0f, "CAUTION", "3.0s"},  // a string: the default 3.5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Rejoin r;
    r.behind(1, c.gap);
    r.frame(c.options);
    EXPECT_EQ(r.p.texts(), (std::vector<std::string>{c.state, c.value}));
  }
  // barWidth 2 acts as 5: the bar is 5 px high.
  Rejoin r;
  r.behind(1, -1.4f);
  r.frame(R"({"barWidth": 2})");
  const auto fills = r.p.canvas.all<op::FillRoundedRect>();
  EXPECT_FLOAT_EQ(fills[1].rect.bottom - fills[1].rect.top, 5.0f);
}

TEST(RejoinFrames, SpanishAndThePulse) {
  qvtest::ScopedOverlayLanguage es(true);
  Rejoin r;
  r.behind(1, -1.4f);
  r.frame();
  EXPECT_EQ(r.p.texts().at(0), "PRECAUCI\u00D3N");
  r.scene.snap.cars[1].est_time = 45.0f - 0.5f;
  r.scene.snap.session_time = 1000.25;
  r.frame();
  EXPECT_EQ(r.p.texts().at(0), "NO SALGAS");
  EXPECT_FLOAT_EQ(r.p.text_ops()[0].color.a, 1.0f);
  r.scene.snap.session_time = 1000.5;
  r.frame();
  EXPECT_FLOAT_EQ(r.p.text_ops()[0].color.a, 0.45f);
  EXPECT_FLOAT_EQ(r.p.canvas.all<op::FillRoundedRect>()[0].color.a, 0.18f * 0.45f);
  r.scene.snap.cars[1].est_time = 45.0f + 0.5f;  // no car behind now
  r.frame();
  EXPECT_EQ(r.p.texts(), (std::vector<std::string>{"LIBRE", "\u2014"}));
}

TEST(RejoinFrames, AtLargeFontScalesTheStateAndTheGapKeepToTheirBands) {
  // 1.3 s behind: CAUTION. In the default 300 x 140 window the panel shrinks as the title grows:
  // the state word is drawn only with its ink inside the panel, the gap only with its ink above
  // the bar, each on one line. For the word the bar grows thinner, then the gap's line gives way
  // (English at 2, under the title strip). In Spanish at 2 the title is too wide for its strip
  // and the panel starts at the top margin: a thinner bar leaves room for both.
  struct Case {
    bool spanish;
    float scale;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {false, 1, {"CAUTION", "1.3s"}},
      {true, 1, {"PRECAUCI\u00D3N", "1.3s"}},
      {false, 2, {"CAUTION"}},
      {true, 2, {"PRECAUCI\u00D3N", "1.3s"}},
      {false, 2.5f, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.spanish << " " << c.scale);
    qvtest::ScopedOverlayLanguage language(c.spanish);
    Rejoin r;
    r.p.slot.font_scale = c.scale;
    r.behind(1, -1.3f);
    r.frame();
    EXPECT_EQ(r.p.texts(), c.texts);
    EXPECT_EQ(r.p.canvas.all<op::FillRoundedRect>().size(), 3u);  // panel, bar track and fill
  }
}

}  // namespace

namespace {

// The state words' sizes are found once for a language, a font scale and a window width and
// kept: one state bundle painted through a run of windows, scales and languages (each back and
// forth) draws each frame as a bundle painting its first frame there does.
TEST(RejoinFrames, KeptWordSizesFollowTheLanguageScaleAndWidth) {
  struct Step {
    bool spanish;
    float scale;
    float width;
  };
  const Step steps[] = {
      {false, 1, 300}, {false, 2, 300}, {true, 2, 300},     {true, 2, 200},   {true, 2.5f, 200},
      {false, 2.5f, 200}, {false, 2.5f, 300}, {false, 1, 300}, {true, 1, 120},
  };
  const auto drawn = [](const qvtest::PainterHarness& p) {
    std::vector<std::string> out;
    for (const op::Text& t : p.text_ops()) {
      out.push_back(::testing::PrintToString(t.text) + " " + ::testing::PrintToString(t.format->pixel_size()) +
                    " " + ::testing::PrintToString(t.rect.left) + "," + ::testing::PrintToString(t.rect.top));
    }
    for (const op::FillRoundedRect& f : p.canvas.all<op::FillRoundedRect>()) {
      out.push_back(::testing::PrintToString(f.rect.top) + ".." + ::testing::PrintToString(f.rect.bottom));
    }
    return out;
  };
  for (const float gap : {-0.8f, -1.4f}) {
    Rejoin kept;
    kept.behind(1, gap);
    for (const Step& s : steps) {
      SCOPED_TRACE(::testing::Message() << gap << " " << (s.spanish ? "es " : "en ") << s.scale
                                        << " " << s.width);
      qvtest::ScopedOverlayLanguage language(s.spanish);
      Rejoin fresh;
      fresh.behind(1, gap);
      for (Rejoin* r : {&kept, &fresh}) {
        r->p.slot.font_scale = s.scale;
        r->p.width = s.width;
        r->p.frame_with_card(r->scene.snap);
      }
      EXPECT_FALSE(fresh.p.texts().empty());
      EXPECT_EQ(drawn(kept.p), drawn(fresh.p));
    }
  }
}

}  // namespace
