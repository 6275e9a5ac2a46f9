// The InfoBar overlay: the strip, the flag pill's size from the label's characters, the yellow
// blink, the pill's colours per state, and the items handed to the bar with an empty prefix.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/draw/formatters.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/infobar.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
using namespace qv::infobar;
using flag::FlagState;
namespace op = qv::draw2d::op;

// Stands for a window height that is not a number.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The strip keeps 8 px from the left, right and bottom edges: 800 x 56 ends at 792 and 48. A
// height of 20 would end at 12, above the content's top of 16, so the bottom is raised to 16 + 16
// = 32.
TEST(InfoBarRules, StripAndPillSizes) {
  EXPECT_EQ(strip(800, 56, 16), (draw2d::RectF{8, 16, 792, 48}));
  EXPECT_EQ(strip(800, 20, 16), (draw2d::RectF{8, 16, 792, 32}));  // at least 16 high
  // A NaN height has to come through to the bottom and not turn into the minimum. Comparisons with
  // NaN are false, so the order of the operands in a max decides which of the two happens.
  EXPECT_TRUE(std::isnan(strip(800, kNaN, 16).bottom));

  struct Case {
    std::size_t chars;
    float scale, top, bottom, width;
    float want_width, want_height, want_font;
  };
  // The font is 11 × scale held to 9..15, and the width is 20 × scale plus chars × font × 0.62.
  // Three characters give 40.46, below 1.6 × 26 = 41.6, so the minimum wins. At scale 0.5 the
  // height of 13 is raised to 16. Forty characters would need 292.8 and are cut to 120 - 16 = 104;
  // in a window 10 wide that limit would be -6, so the width stops at 1.
  const Case cases[] = {
      {10, 1, 16, 48, 800, 88.2f, 26, 11},       // 20 + 11 × 10 × 0.62
      {3, 1, 16, 48, 800, 41.6f, 26, 11},        // at least 1.6 × the height
      {10, 1, 16, 32, 800, 88.2f, 16, 11},       // a 20 px window: 16 high
      {10, 0.5f, 16, 48, 800, 10 + 9 * 6.2f, 16, 9},  // font at least 9
      {10, 2.5f, 16, 200, 800, 50 + 15 * 6.2f, 65, 15},  // font at most 15
      {40, 1, 16, 48, 120, 104, 26, 11},         // never wider than the window less 16
      {40, 1, 16, 48, 10, 1, 26, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.chars << " chars at " << c.scale);
    const PillSize p = pill_size(c.chars, c.scale, c.top, c.bottom, c.width);
    EXPECT_NEAR(p.width, c.want_width, 1e-3f);
    EXPECT_FLOAT_EQ(p.height, c.want_height);
    EXPECT_FLOAT_EQ(p.font, c.want_font);
  }
  // Characters, not bytes: "REPARACIÓN" is 10 characters in 11 bytes.
  EXPECT_EQ(draw2d::char_count("REPARACIÓN"), 10u);
  // Spaces and the full stop count as characters too.
  EXPECT_EQ(draw2d::char_count("1 P. VERDE"), 10u);
  EXPECT_EQ(draw2d::char_count(""), 0u);
}

TEST(InfoBarRules, YellowBlinksOthersSteady) {
  struct Case {
    FlagState state;
    double time;
    float want;
  };
  // Yellow runs from 0.35 to 1 and back within half a second of session time. A time of -0.125
  // falls at the same point of the cycle as 0.375, so negative times need no special value, and
  // NaN gives the dimmest step. Red is tried at 10.125, where a blinking pill would show 0.675.
  const Case cases[] = {
      {FlagState::Yellow, 10.0, 0.35f},     {FlagState::Yellow, 10.125, 0.675f},
      {FlagState::Yellow, 10.25, 1.0f},     {FlagState::Yellow, 10.375, 0.675f},
      {FlagState::Yellow, -0.125, 0.675f},  {FlagState::Yellow, std::nan(""), 0.35f},
      {FlagState::Red, 10.125, 1.0f},       {FlagState::Black, 10.0, 1.0f},
  };
  for (const Case& c : cases) {
    // A scoped enum has no stream output of its own, hence the cast.
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.state) << " at " << c.time);
    EXPECT_NEAR(pill_alpha(c.state, c.time), c.want, 1e-5f);
  }
}

TEST(InfoBarPaint, PillPerFlagAndBarStart) {
  struct Case {
    const char* what;
    std::int32_t flags;
    const char* options;
    const char* label;  // "" for no pill
  };
  // A showFlagState that is not a boolean counts as absent, so 0 leaves the pill on.
  const Case cases[] = {
      {"no flag", 0, "{}", ""},
      {"red", 0x0010, "{}", "RED"},
      {"red, pill off", 0x0010, R"({"showFlagState": false})", ""},
      {"red, pill option not a bool", 0x0010, R"({"showFlagState": 0})", "RED"},
      {"green", 0x0004, "{}", "GREEN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::Scene scene;
    scene.snap.global_session_flags = c.flags;
    qvtest::PainterHarness p(OverlayKind::InfoBar);  // 800 x 56
    p.frame(scene.snap, c.options);
    const auto pills = p.canvas.all<op::StrokeRoundedRect>();
    const auto texts = p.text_ops();
    // Some items have a text even without a flag; stopping here keeps front() off an empty vector.
    ASSERT_FALSE(texts.empty());
    if (std::string(c.label).empty()) {
      EXPECT_TRUE(pills.empty());
      EXPECT_GE(texts.front().rect.left, 8.0f);
      // Room kept for a pill that is not drawn would show up here: "RED" alone is over 40 px wide,
      // which would push the first item well past 30.
      EXPECT_LT(texts.front().rect.left, 30.0f);  // the bar starts at x = 8
      continue;
    }
    ASSERT_EQ(pills.size(), 1u);
    EXPECT_EQ(texts.front().text, c.label);
    // The label shares the pill's rectangle and is centred in it, so the two cannot drift apart.
    EXPECT_EQ(texts.front().rect, pills[0].rect);
    EXPECT_EQ(texts.front().format->mode(), draw2d::TextLayoutMode::Centered);
    const float pw = pills[0].rect.width();
    EXPECT_FLOAT_EQ(pills[0].rect.left, 8);
    // The first item follows the pill by 8 × scale.
    EXPECT_GE(texts[1].rect.left, 8 + pw + 8);
  }
}

TEST(InfoBarPaint, PillColoursAndBlink) {
  qvtest::Scene scene;
  qvtest::PainterHarness p(OverlayKind::InfoBar);

  scene.snap.global_session_flags = 0x10000;  // black
  p.frame(scene.snap);
  const draw2d::Color grey = flag::state_color(FlagState::Black);
  // Fill and outline take the state's colour at 0.22 and 0.85. Black does not blink, so these are
  // the full values. at(0) throws when no pill was drawn, which fails the test instead of reading
  // past the end.
  EXPECT_EQ(p.canvas.all<op::FillRoundedRect>().at(0).color, paint::with_alpha(grey, 0.22f));
  EXPECT_EQ(p.canvas.all<op::StrokeRoundedRect>().at(0).color, paint::with_alpha(grey, 0.85f));
  EXPECT_EQ(p.text_ops().at(0).color, paint::COLOR_TEXT);  // the word in near-white

  scene.snap.global_session_flags = 0x0008;  // yellow, at its dimmest
  // The blink follows the snapshot's session time, not a wall clock, so setting this field picks
  // the phase.
  scene.snap.session_time = 10.0;
  p.frame(scene.snap);
  const draw2d::Color yellow = flag::state_color(FlagState::Yellow);
  // The blink multiplies the pill's own opacity: 0.22 × 0.35 = 0.077 for the fill and 0.2975 for
  // the outline.
  EXPECT_NEAR(p.canvas.all<op::FillRoundedRect>().at(0).color.a, 0.22f * 0.35f, 1e-5f);
  EXPECT_NEAR(p.canvas.all<op::StrokeRoundedRect>().at(0).color.a, 0.85f * 0.35f, 1e-5f);
  EXPECT_NEAR(p.text_ops().at(0).color.a, 0.55f, 1e-5f);  // the word never below 0.55
  EXPECT_EQ(p.text_ops().at(0).color.r, yellow.r);
  scene.snap.session_time = 10.25;
  p.frame(scene.snap);
  EXPECT_NEAR(p.canvas.all<op::FillRoundedRect>().at(0).color.a, 0.22f, 1e-5f);
}

TEST(InfoBarPaint, ShortWindowAndSpanishLabel) {
  // Must be in place before the frame is painted, as the label is chosen by language.
  qvtest::ScopedOverlayLanguage es(true);
  qvtest::Scene scene;
  scene.snap.global_session_flags = 0x100000;  // meatball: "REPARACIÓN", 10 characters
  qvtest::PainterHarness p(OverlayKind::InfoBar, 800, 20);
  p.slot.show_header = 0;
  p.frame(scene.snap);
  const auto pills = p.canvas.all<op::StrokeRoundedRect>();
  ASSERT_EQ(pills.size(), 1u);
  EXPECT_EQ(p.text_ops().at(0).text, "REPARACIÓN");
  // Content from 46 (the harness draws the title strip): bottom = max(12, 62) = 62; h = 16.
  EXPECT_FLOAT_EQ(pills[0].rect.height(), 16);
  // 20 + 10 × 11 × 0.62 = 88.2; the 11 bytes would give 95.02.
  EXPECT_NEAR(pills[0].rect.width(), 88.2f, 1e-3f);  // characters, not bytes
}

TEST(InfoBarPaint, ItemsFollowTheirOptionsWithoutPrefix) {
  qvtest::Scene scene;
  // Both items have a value, so an empty bar below is the work of the options and not of missing
  // data.
  scene.snap.incidents = 3;
  scene.snap.track_temp_c = 31.0f;
  qvtest::PainterHarness p(OverlayKind::InfoBar);
  // The closing brace is left off on purpose: each frame below adds either "}" or one more key and
  // then the brace.
  const std::string all_off =
      R"({"SessionName": false, "SessionTime": false, "SessionLaps": false, "Incidents": false,
          "TrackTemp": false)";
  p.frame(scene.snap, all_off + "}");
  EXPECT_TRUE(p.texts().empty());
  scene.snap.global_session_flags = 0x0010;
  p.frame(scene.snap, all_off + "}");
  EXPECT_EQ(p.texts(), std::vector<std::string>{"RED"});  // the pill stays
  scene.snap.global_session_flags = 0;
  // "Incidents" now stands twice in the object, false and then true; the test relies on the later
  // one winning.
  p.frame(scene.snap, all_off + R"(, "Incidents": true})");
  ASSERT_EQ(p.texts().size(), 1u);
  EXPECT_NE(p.texts()[0].find('3'), std::string::npos);
  // With an empty prefix the key is the bare item name, so hbIncidents matches nothing and the
  // earlier false still holds.
  p.frame(scene.snap, all_off + R"(, "hbIncidents": true})");  // another overlay's prefix
  EXPECT_TRUE(p.texts().empty());
}

}  // namespace
