// The HeartRate overlay: when a reading counts as live, the heart's beat from the rate and the
// wall clock, and what the overlay shows live, stale and without a heart-rate source.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/heartrate.h"
#include "tests/support/paint_fixture.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
namespace op = qv::draw2d::op;

constexpr std::uint64_t kNow = 1773489600000;  // a whole second, so now mod 1000 = 0

TEST(HeartRateRules, LiveReading) {
  struct Case {
    std::uint64_t updated;
    std::uint16_t bpm;
    bool connected;
    bool live;
  };
  const Case cases[] = {
      {kNow - 10000, 72, true, true},    // exactly at the limit
      {kNow - 10001, 72, true, false},   // one millisecond past it
      {kNow, 72, true, true},
      {kNow + 60000, 72, true, true},    // stamped in the future: age 0
      {kNow, 0, true, false},            // no rate
      {kNow, 72, false, false},          // disconnected
      {0, 72, true, false},              // never updated
      {UINT64_MAX, 65535, true, true},   // far future, no wrap-around
  };
  for (const Case& c : cases) {
    const HeartRateState hr{c.updated, c.bpm, c.connected};
    EXPECT_EQ(heartrate::is_live(hr, kNow), c.live) << c.updated << " " << c.bpm << " " << c.connected;
  }
  // A clock before 1970 reads as 0: a reading from 0 is then live.
  EXPECT_TRUE(heartrate::is_live({0, 60, true}, 0));
}

TEST(HeartRateRules, BeatFactorOverThePeriod) {
  struct Case {
    std::uint16_t bpm;
    std::uint64_t now;
    float k;
  };
  const Case cases[] = {
      {60, kNow, 1.16f},         // the beat itself
      {60, kNow + 140, 1.08f},   // halfway down the swell
      {60, kNow + 279, 1.16f - 0.16f * 279.0f / 280.0f},
      {60, kNow + 280, 1.0f},    // back at rest
      {60, kNow + 999, 1.0f},
      {60, kNow + 1000, 1.16f},  // the next beat
      {120, kNow + 500, 1.16f},  // 500 ms period
      {120, kNow + 570, 1.0f + 0.16f * (1.0f - 0.14f / 0.28f)},
      // 72 bpm: a period of 833.33 ms, cut to 833 for the modulus, not for the phase.
      {72, kNow / 833 * 833, 1.16f},
      {72, kNow / 833 * 833 + 100, 1.0f + 0.16f * (1.0f - (100.0f / 833.3333f) / 0.28f)},
      // 65535 bpm: 0.92 ms raised to 1 ms, so always on the beat.
      {65535, kNow, 1.16f},
      {65535, kNow + 7, 1.16f},
      {0, kNow, 1.0f},  // no rate: no beat (and never a division by zero)
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(heartrate::beat_factor(c.bpm, c.now), c.k, 1e-4f) << c.bpm << " at " << c.now % 100000;
  }
}

// A harness with the test clock standing at kNow and SVG icons on.
struct HeartScene {
  qvtest::FixtureClock clock{static_cast<std::int64_t>(kNow)};
  qvtest::PainterHarness p{OverlayKind::HeartRate};
  omb::RuntimeSnapshot snap = omb::MakeEmptyRuntimeSnapshot();
  HeartRateState hr{kNow - 1000, 72, true};
  HeartScene() {
    platform::SetClock(&clock);
    p.canvas.set_svg_available(true);
    p.heart_rate = &hr;
  }
  ~HeartScene() { platform::SetClock(nullptr); }
  void frame(std::string_view options = "{}") { p.frame(snap, options); }
  std::vector<op::Mask> hearts() const { return p.canvas.all<op::Mask>(); }
};

TEST(HeartRatePaint, LiveStaleAndMissing) {
  HeartScene sc;
  sc.frame();
  // Live: the rate in the figure format, centred right of the heart; the heart red.
  auto texts = sc.p.text_ops();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, "72");
  EXPECT_EQ(texts[0].color, paint::COLOR_TEXT);
  EXPECT_EQ(texts[0].format->mode(), draw2d::TextLayoutMode::Centered);
  EXPECT_FLOAT_EQ(texts[0].format->key().size, 46.0f);
  // 230 x 130 at scale 1: avail = 130 - 16 - 46 = 68, size = min(68, 96.6, 76) = 68.
  EXPECT_FLOAT_EQ(texts[0].rect.left, 16.0f + 68.0f + 8.0f);
  EXPECT_FLOAT_EQ(texts[0].rect.right, 230.0f - 16.0f);
  EXPECT_FLOAT_EQ(texts[0].rect.top, 46.0f);
  EXPECT_FLOAT_EQ(texts[0].rect.bottom, 114.0f);
  ASSERT_EQ(sc.hearts().size(), 1u);
  EXPECT_EQ(sc.hearts()[0].color, paint::COLOR_RED);

  // Stale: the dash and "no signal" in dim, the heart dim.
  sc.hr.updated_at_ms = kNow - 10001;
  sc.frame();
  texts = sc.p.text_ops();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].text, "\u2014");
  EXPECT_EQ(texts[0].color, paint::COLOR_TEXT_DIM);
  EXPECT_EQ(texts[1].text, "no signal");
  EXPECT_EQ(texts[1].color, paint::COLOR_TEXT_DIM);
  EXPECT_FLOAT_EQ(texts[1].format->key().size, 11.0f);
  EXPECT_FLOAT_EQ(texts[1].rect.top, 114.0f - 16.0f);
  EXPECT_FLOAT_EQ(texts[1].rect.bottom, 114.0f);
  ASSERT_EQ(sc.hearts().size(), 1u);
  EXPECT_EQ(sc.hearts()[0].color, paint::COLOR_TEXT_DIM);
  {
    qvtest::ScopedOverlayLanguage es(true);
    sc.frame();
    EXPECT_TRUE(sc.p.drew_text("sin señal"));
  }

  // No document: only the hint, across the content area.
  sc.p.heart_rate = nullptr;
  sc.frame();
  texts = sc.p.text_ops();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, "Set HypeRate API key + session in settings");
  EXPECT_EQ(texts[0].rect, (draw2d::RectF{16, 46, 214, 114}));
  EXPECT_FLOAT_EQ(texts[0].format->key().size, 13.0f);
  EXPECT_TRUE(sc.hearts().empty());
  {
    qvtest::ScopedOverlayLanguage es(true);
    sc.frame();
    EXPECT_TRUE(sc.p.drew_text("Configura la API key y la sesión de HypeRate en ajustes"));
  }
}

TEST(HeartRatePaint, FigureSizeOptionAndHeartSize) {
  struct Case {
    const char* options;
    float size;
  };
  const Case cases[] = {
      {"{}", 46.0f},
      {R"({"bpmFontSize": 10})", 23.0f},
      {R"({"bpmFontSize": 500})", 92.0f},
      {R"({"bpmFontSize": 150})", 69.0f},
      {R"({"bpmFontSize": 150.0})", 46.0f},  // not an integer
      {R"({"bpmFontSize": "150"})", 46.0f},
      {R"({"bpmFontSize": 99999999999999999999})", 46.0f},  // beyond 64 bits
  };
  HeartScene sc;
  for (const Case& c : cases) {
    sc.frame(c.options);
    ASSERT_EQ(sc.p.text_ops().size(), 1u) << c.options;
    EXPECT_FLOAT_EQ(sc.p.text_ops()[0].format->key().size, c.size) << c.options;
  }

  // A large window: the heart stops growing at 76 px (scale 1) and beats about its centre.
  qvtest::FixtureClock clock{static_cast<std::int64_t>(kNow)};
  HeartRateState hr{kNow, 60, true};  // on the beat: 1.16 x
  qvtest::PainterHarness big(OverlayKind::HeartRate, 600, 600);
  big.canvas.set_svg_available(true);
  big.heart_rate = &hr;
  platform::SetClock(&clock);
  big.frame(omb::MakeEmptyRuntimeSnapshot());
  auto texts = big.text_ops();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_FLOAT_EQ(texts[0].rect.left, 16.0f + 76.0f + 8.0f);
  auto masks = big.canvas.all<op::Mask>();
  ASSERT_EQ(masks.size(), 1u);
  const float beat_width = static_cast<float>(masks[0].mask->width());
  EXPECT_NEAR(beat_width, 76.0f * 1.16f, 2.0f);
  clock.set_unix_ms(static_cast<std::int64_t>(kNow) + 500);  // at rest
  big.frame(omb::MakeEmptyRuntimeSnapshot());
  masks = big.canvas.all<op::Mask>();
  ASSERT_EQ(masks.size(), 1u);
  EXPECT_NEAR(static_cast<float>(masks[0].mask->width()), 76.0f, 2.0f);
  platform::SetClock(&sc.clock);

  // Without SVG support the heart goes, the figures stay.
  sc.p.canvas.set_svg_available(false);
  sc.frame();
  EXPECT_TRUE(sc.hearts().empty());
  EXPECT_TRUE(sc.p.drew_text("72"));
}

TEST(HeartRatePaint, AtLargeFontScalesNoSignalGivesWayAndTheHintIsSetSmaller) {
  // A stale reading in the default 230 x 130 window: "no signal" is drawn only with its ink
  // below the dash's. The hint is the whole card without a heart-rate source: where its lines do
  // not fit the window at its font's size (2.5) it is set smaller, never left out. At 2 the title
  // is too wide for its strip and leaves its room to the content.
  struct Case {
    float scale;
    std::vector<std::string> stale;
    bool hint_smaller;
  };
  const Case cases[] = {
      {1, {"\u2014", "no signal"}, false},
      {1.5f, {"\u2014"}, false},
      {2, {"\u2014", "no signal"}, false},
      {2.5f, {"\u2014"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    HeartScene sc;
    sc.p.slot.font_scale = c.scale;
    sc.hr.updated_at_ms = kNow - 60000;
    sc.frame();
    EXPECT_EQ(sc.p.texts(), c.stale);
    sc.p.heart_rate = nullptr;
    sc.frame();
    const auto texts = sc.p.text_ops();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text, "Set HypeRate API key + session in settings");
    const float size = texts[0].format->key().size;
    if (c.hint_smaller) {
      EXPECT_LT(size, 13 * c.scale);
      EXPECT_GE(size, 13 * c.scale / 2);
    } else {
      EXPECT_FLOAT_EQ(size, 13 * c.scale);
    }
  }
}

}  // namespace
