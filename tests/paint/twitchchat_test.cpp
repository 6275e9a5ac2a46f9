// The TwitchChat overlay: when a message fades and goes, what the overlay shows with and without
// a channel, each line as plain text with the name bold and coloured, the lines stacked from the
// bottom up as they wrap, and how much one repaint lays out.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/twitchchat.h"
#include "tests/support/paint_fixture.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
using namespace qv::twitchchat;
namespace op = qv::draw2d::op;

constexpr std::uint64_t kNow = qvtest::kFixtureNowMs;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(TwitchChatRules, MessageAlphaOverItsLastSecond) {
  struct Case {
    std::uint64_t expire;
    std::optional<float> alpha;
  };
  const Case cases[] = {
      {0, 1.0f},                    // never expires
      {kNow + 60000, 1.0f},
      {kNow + 1000, 1.0f},          // the fade starts below 1000 ms left
      {kNow + 999, 0.999f},
      {kNow + 500, 0.5f},
      {kNow + 1, 0.001f},
      {kNow, std::nullopt},         // expired: not drawn
      {kNow - 1, std::nullopt},
      {1, std::nullopt},
      {UINT64_MAX, 1.0f},
  };
  for (const Case& c : cases) {
    const auto a = message_alpha(c.expire, kNow);
    ASSERT_EQ(a.has_value(), c.alpha.has_value()) << c.expire;
    if (a) {
      EXPECT_NEAR(*a, *c.alpha, 1e-6f) << c.expire;
    }
  }
  // A clock before 1970 reads 0: nothing but "never" has expired then.
  EXPECT_EQ(message_alpha(1, 0), 0.001f);
}

TEST(TwitchChatRules, WhatToShowAndLineCapacity) {
  ChatState named{"somechannel", {{"a", "b", std::nullopt, 0}}};
  ChatState unnamed{"", {{"a", "b", std::nullopt, 0}}};
  ChatState empty{"somechannel", {}};
  struct Case {
    std::string_view option;
    const ChatState* chat;
    Show show;
  };
  const Case cases[] = {
      {"", nullptr, Show::Hint},
      {"", &unnamed, Show::Hint},
      {"", &named, Show::Messages},  // the document's own channel is enough
      {"mine", nullptr, Show::Nothing},
      {"mine", &empty, Show::Nothing},
      {"", &empty, Show::Nothing},
      {"mine", &unnamed, Show::Messages},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(what_to_show(c.option, c.chat), c.show) << c.option << " " << (c.chat ? c.chat->channel : "null");
  }

  struct Cap {
    float area, pitch;
    std::size_t lines;
  };
  const Cap caps[] = {
      {438, 22, 20}, {22, 22, 2}, {21.9f, 22, 1}, {0.5f, 22, 1},
      {0, 22, 0}, {-5, 22, 0}, {kNaN, 22, 0}, {438, kNaN, 0}, {438, 0, 0},
      {std::numeric_limits<float>::infinity(), 22, 0},
  };
  for (const Cap& c : caps) EXPECT_EQ(line_capacity(c.area, c.pitch), c.lines) << c.area << " / " << c.pitch;
}

TEST(TwitchChatRules, LinesArePlainTextWithTheNameMeasuredInBytes) {
  struct Case {
    std::string user, text, line;
    std::size_t name_end;
  };
  const Case cases[] = {
      {"LenaK", "hola", "LenaK: hola", 5},
      // Outside the Basic Multilingual Plane: four bytes (two UTF-16 units), all in the name.
      {"g\xF0\x9F\x8F\x81rl", "hi", "g\xF0\x9F\x8F\x81rl: hi", 7},
      // Markup is text like any other.
      {"<b>x</b>", "<span color='red'>&amp;</span>", "<b>x</b>: <span color='red'>&amp;</span>", 8},
      // A NUL is dropped and a broken byte replaced, before the name is measured.
      {std::string("a\0b", 3), "t", "ab: t", 2},
      {"a\xFF", "t\xFE", "a\xEF\xBF\xBD: t\xEF\xBF\xBD", 4},
      {"", "", ": ", 0},
  };
  for (const Case& c : cases) {
    const ChatLine l = chat_line({c.user, c.text, std::nullopt, 0});
    EXPECT_EQ(l.text, c.line);
    EXPECT_EQ(l.name_end, c.name_end) << c.line;
  }
  EXPECT_EQ(name_colour({"a", "b", std::nullopt, 0}), draw2d::rgb_hex(0xA970FF));
  EXPECT_EQ(name_colour({"a", "b", 0x33C481u, 0}), draw2d::rgb_hex(0x33C481));
}

// A harness with the test clock standing at kNow and a chat of its own.
struct ChatScene {
  qvtest::FixtureClock clock{static_cast<std::int64_t>(kNow)};
  qvtest::PainterHarness p{OverlayKind::TwitchChat};
  omb::RuntimeSnapshot snap = omb::MakeEmptyRuntimeSnapshot();
  ChatState chat{"quorvalen", {}};
  ChatScene() {
    platform::SetClock(&clock);
    p.chat = &chat;
  }
  ~ChatScene() { platform::SetClock(nullptr); }
  void add(std::string user, std::string text, std::uint64_t expire = 0,
           std::optional<std::uint32_t> colour = std::nullopt) {
    chat.messages.push_back({std::move(user), std::move(text), colour, expire});
  }
  void frame(std::string_view options = "{}") { p.frame(snap, options); }
  std::vector<op::TextBlock> lines() const { return p.canvas.all<op::TextBlock>(); }
};

TEST(TwitchChatPaint, NewestAtTheBottomNameBoldAndColouredFadingOut) {
  ChatScene sc;
  sc.add("old", "first", kNow + 60000, 0x5B9CE6);
  sc.add("gone", "expired", kNow - 1, 0x5B9CE6);
  sc.add("fading", "half way", kNow + 500);
  sc.add("forever", "no expiry", 0, 0x33C481);
  sc.frame();

  const auto lines = sc.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].block->text(), "forever: no expiry");
  EXPECT_EQ(lines[1].block->text(), "fading: half way");
  EXPECT_EQ(lines[2].block->text(), "old: first");

  // The bottom line sits on bottom = 500 - 16; each older one a line and a gap of 6 higher, and
  // the expired message takes no room.
  const float font = 16.0f;
  float y = 484.0f;
  for (const op::TextBlock& l : lines) {
    EXPECT_FLOAT_EQ(l.block->format()->key().size, font);
    EXPECT_EQ(l.block->format()->key().weight, 400);
    EXPECT_FLOAT_EQ(l.block->max_width(), 400.0f - 32.0f);
    y -= std::fmax(l.block->height(), font);
    EXPECT_FLOAT_EQ(l.origin.y, y) << l.block->text();
    EXPECT_FLOAT_EQ(l.origin.x, 16.0f);
    y -= 6.0f;
  }

  // Full alpha; the fading line at 0.5 in both its colours; a name without colour in purple.
  EXPECT_EQ(lines[0].color, paint::COLOR_TEXT);
  EXPECT_EQ(lines[1].color, paint::with_alpha(paint::COLOR_TEXT, 0.5f));
  const auto name_run = [](const op::TextBlock& l) { return l.block->runs().at(0); };
  EXPECT_EQ(name_run(lines[0]), (draw2d::TextRun{0, 7, 700, draw2d::rgb_hex(0x33C481)}));
  EXPECT_EQ(name_run(lines[1]), (draw2d::TextRun{0, 6, 700, draw2d::rgb_hex(0xA970FF, 0.5f)}));
  EXPECT_EQ(name_run(lines[2]).color, draw2d::rgb_hex(0x5B9CE6));

  // Everything inside the aliased clip of the area.
  const auto clips = sc.p.canvas.all<op::PushClip>();
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].rect, (draw2d::RectF{16, 46, 384, 484}));
  EXPECT_FALSE(clips[0].antialias);
  EXPECT_EQ(sc.p.canvas.all<op::PopClip>().size(), 1u);

  // 400 ms later the fading line is at 0.1; 100 ms after that it is gone and takes no room.
  sc.clock.set_unix_ms(static_cast<std::int64_t>(kNow + 400));
  sc.frame();
  ASSERT_EQ(sc.lines().size(), 3u);
  EXPECT_NEAR(sc.lines()[1].color.a, 0.1f, 1e-6f);
  sc.clock.set_unix_ms(static_cast<std::int64_t>(kNow + 500));
  sc.frame();
  ASSERT_EQ(sc.lines().size(), 2u);
  EXPECT_EQ(sc.lines()[1].block->text(), "old: first");
  EXPECT_FLOAT_EQ(sc.lines()[1].origin.y, lines[1].origin.y);  // moved down into the room
}

TEST(TwitchChatPaint, LongMessagesWrapAndPushOlderLinesUpUntilTheTop) {
  ChatScene sc;
  sc.add("older", "still here");
  std::string long_text;
  for (int i = 0; i < 12; ++i) long_text += "the quick brown fox jumps over the lazy dog ";
  sc.add("talker", long_text);
  sc.frame();
  auto lines = sc.lines();
  ASSERT_EQ(lines.size(), 2u);
  const float one_line = std::fmax(lines[1].block->height(), 16.0f);
  EXPECT_GT(lines[0].block->height(), 3.0f * one_line);  // wrapped within 368 px
  EXPECT_LE(lines[0].block->width(), 368.0f);
  EXPECT_FLOAT_EQ(lines[0].origin.y, 484.0f - lines[0].block->height());
  EXPECT_FLOAT_EQ(lines[1].origin.y, lines[0].origin.y - 6.0f - one_line);

  // In a short window the long message reaches above the content's top: the clip cuts it and
  // nothing older is laid out or drawn.
  sc.p.height = 160;
  sc.frame();
  lines = sc.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].origin.y, 46.0f);

  // A font size from the option, clamped, times the scale.
  struct Size {
    const char* options;
    float size;
  };
  const Size sizes[] = {
      {R"({"chatFontSize": 3})", 8},      {R"({"chatFontSize": 80})", 45},
      {R"({"chatFontSize": 20.5})", 16},  {R"({"chatFontSize": "20"})", 16},
      {R"({"chatFontSize": 18446744073709551615})", 16}, {R"({"chatFontSize": 24})", 24},
  };
  sc.p.height = 500;
  for (const Size& s : sizes) {
    sc.frame(s.options);
    ASSERT_FALSE(sc.lines().empty()) << s.options;
    EXPECT_FLOAT_EQ(sc.lines()[0].block->format()->key().size, s.size) << s.options;
  }
  sc.p.slot.font_scale = 2.0f;
  sc.frame(R"({"chatFontSize": 24})");
  ASSERT_FALSE(sc.lines().empty());
  EXPECT_FLOAT_EQ(sc.lines()[0].block->format()->key().size, 48.0f);
}

TEST(TwitchChatPaint, HintOrNothingWithoutMessages) {
  ChatScene sc;
  sc.p.chat = nullptr;
  sc.frame();
  ASSERT_EQ(sc.p.text_ops().size(), 1u);
  const op::Text hint = sc.p.text_ops()[0];
  EXPECT_EQ(hint.text, "Set a Twitch channel in settings");
  EXPECT_EQ(hint.color, paint::COLOR_TEXT_DIM);
  EXPECT_EQ(hint.format->mode(), draw2d::TextLayoutMode::Centered);
  EXPECT_EQ(hint.format->key().weight, 700);
  EXPECT_FLOAT_EQ(hint.format->key().size, 14.0f);
  EXPECT_EQ(hint.rect, (draw2d::RectF{16, 46, 384, 484}));
  {
    qvtest::ScopedOverlayLanguage es(true);
    sc.frame();
    EXPECT_TRUE(sc.p.drew_text("Configura un canal de Twitch en ajustes"));
  }
  // A channel chosen but no chat yet, or a chat without messages: an empty card.
  sc.frame(R"({"channel": "mine"})");
  EXPECT_TRUE(sc.p.canvas.ops().empty());
  sc.p.chat = &sc.chat;
  sc.frame();
  EXPECT_TRUE(sc.p.canvas.ops().empty());
}

TEST(TwitchChatPaint, ARepaintLaysOutOnlyWhatTheAreaCanShowAndWhatChanged) {
  ChatScene sc;
  for (int i = 0; i < 50; ++i) sc.add("user" + std::to_string(i), "message " + std::to_string(i), kNow + 60000);
  auto& stats = draw2d::draw_stats();

  // 500 px tall: an area of 438 px and lines of at least 16 + 6 px: at most 20 laid out.
  std::uint64_t before = stats.layouts_shaped;
  sc.frame();
  const std::size_t drawn = sc.lines().size();
  EXPECT_GT(drawn, 10u);
  EXPECT_LE(drawn, 20u);
  EXPECT_LE(stats.layouts_shaped - before, 20u);

  // The same chat again: nothing new is laid out, the same layouts are drawn.
  const auto first = sc.lines();
  before = stats.layouts_shaped;
  sc.frame();
  EXPECT_EQ(stats.layouts_shaped, before);
  ASSERT_EQ(sc.lines().size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(sc.lines()[i].block, first[i].block);

  // A new message: one new layout; the window narrower: every line again.
  sc.add("newcomer", "hello");
  sc.chat.messages.erase(sc.chat.messages.begin());
  before = stats.layouts_shaped;
  sc.frame();
  EXPECT_EQ(stats.layouts_shaped - before, 1u);
  sc.p.width = 300;
  before = stats.layouts_shaped;
  sc.frame();
  EXPECT_EQ(stats.layouts_shaped - before, sc.lines().size());

  // A window of no usable height lays out and draws nothing.
  sc.p.height = kNaN;
  before = stats.layouts_shaped;
  sc.frame();
  EXPECT_EQ(stats.layouts_shaped, before);
  EXPECT_TRUE(sc.lines().empty());
}

}  // namespace
