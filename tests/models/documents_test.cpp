/*
 * Checks how text from outside becomes typed data, in three layers. The strict JSON tests come
 * first, because the refusals they pin down (repeated keys, trailing text, bad UTF-8) show up
 * again as refused documents in the other two groups. The ideal inputs tests then follow a
 * document from its lists of percentages to fractions and on to interpolated samples, and the chat
 * tests cover message limits, colours and cut texts. Small builders assemble the JSON as plain
 * strings, so a test can write malformed or oversized documents as easily as good ones. The tests
 * share no state and can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qv_carinfo/src/idealinputs.h"
#include "qv_carinfo/src/strict_json.h"
#include "qv_carinfo/src/twitch_chat.h"

namespace qv {
namespace {

namespace sj = strict_json;

// Gives `depth` opening brackets and as many closing ones, so Nested(2) is "[[]]". The test below
// takes 127 levels and refuses 128, which puts the depth limit exactly between them.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StrictJson, RefusesEverythingButOneValue) {
  const std::vector<std::string> bad = {
      "", " ", "{", "}", "{}x", "{} {}", "[1,]", "{\"a\":1,}", "{'a':1}", "{\"a\"}",
      "{\"a\":1,\"a\":2}", "{\"o\":{\"k\":1,\"k\":1}}", "\xEF\xBB\xBF{}", "\"\xff\"",
      "\"\xed\xa0\x80\"", "\"\\ud800\"", "nul", "01", "1.", "+1", ".5", "NaN", "Infinity",
      "1e400", "/* c */{}", "{}//", std::string("{}\0", 3), Nested(128),
  };
  for (const std::string& text : bad) EXPECT_FALSE(sj::parse(text)) << text;
  const std::vector<std::string> good = {"{}", " \t\r\n[1, -0, 2.5e3, \"\xc3\xa9\", null, true] \n",
                                         Nested(127), "0"};
  for (const std::string& text : good) {
    EXPECT_TRUE(sj::parse(text)) << text;
  }
  // With kLastWins a repeated key is no error: the later 2 replaces the whole earlier object, with
  // no merging of the two.
  auto last = sj::parse("{\"a\":{\"x\":1},\"a\":2}", sj::DuplicateKeys::kLastWins);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, sj::Json::parse("{\"a\":2}"));
}

TEST(StrictJson, TypedReadsKeepTheWrittenForm) {
  // The checks below address these values by index, so a new value belongs at the end. a[3] is the
  // largest 64-bit unsigned value, a[4] is one above INT32_MAX, and a[6] fits a double but not a
  // float.
  auto v = sj::parse("[3, 3.0, -5, 18446744073709551615, 2147483648, -2147483648, 1e39, -1e39, 3.4028235e38, true, \"s\"]");
  ASSERT_TRUE(v);
  const sj::Json& a = *v;
  EXPECT_EQ(sj::as_i64(a[0]), 3);
  // 3.0 equals 3 in value, but it was written with a decimal point, so the integer readers turn it
  // down while as_f32 takes it.
  EXPECT_EQ(sj::as_i64(a[1]), std::nullopt);
  EXPECT_EQ(sj::as_i64(a[2]), -5);
  EXPECT_EQ(sj::as_u64(a[2]), std::nullopt);
  EXPECT_EQ(sj::as_i64(a[3]), std::nullopt);
  EXPECT_EQ(sj::as_u64(a[3]), UINT64_MAX);
  EXPECT_EQ(sj::as_i32(a[4]), std::nullopt);
  EXPECT_EQ(sj::as_i32(a[5]), INT32_MIN);
  EXPECT_EQ(sj::as_f32(a[1]), 3.0f);
  // A number beyond the float range is still a number: it reads as infinity, whereas a value of
  // another type, such as a[9], gives nullopt.
  EXPECT_EQ(sj::as_f32(a[6]), std::numeric_limits<float>::infinity());
  EXPECT_EQ(sj::as_f32(a[7]), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(sj::as_f32(a[8]), FLT_MAX);
  EXPECT_EQ(sj::as_f32(a[9]), std::nullopt);
  EXPECT_EQ(sj::as_bool(a[9]), true);
  EXPECT_EQ(sj::as_bool(a[0]), std::nullopt);
  EXPECT_EQ(sj::as_string(a[0]), nullptr);
  EXPECT_EQ(*sj::as_string(a[10]), "s");
  // Rounding at the top of the float range follows round-to-nearest.
  EXPECT_EQ(sj::to_f32(0x1.fffffefp127), FLT_MAX);
  // This value lies exactly halfway between FLT_MAX and 2^128, and the tie goes to the even
  // neighbour, which overflows to infinity. The value tested just before lies slightly below the
  // halfway point and so rounds down.
  EXPECT_TRUE(std::isinf(sj::to_f32(0x1.ffffffp127)));
  EXPECT_TRUE(std::isnan(sj::to_f32(NAN)));
}

// ---- ideal inputs ----

std::string List(int n, float v) {
  // Builds a JSON array of n equal numbers. std::to_string writes six decimals, so List(2, 50) is
  // "[50.000000,50.000000]", and n = 0 gives "[]".
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(v);
  return s + "]";
}

// Like List, but element i is i * scale: Ramp(3, 5) holds 0, 5 and 10. Interpolated results can
// then be worked out by hand.
std::string Ramp(int n, float scale) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i * scale);
  return s + "]";
}

// The grid and the three list lengths are separate arguments so that a test can make them
// disagree. `bands` is raw JSON inserted unchanged, which lets callers pass "null" or "5"; an
// empty string leaves the key out.
std::string Trace(int grid, int t, int b, int st, const std::string& bands = "") {
  std::string s = "{\"grid\":" + std::to_string(grid) + ",\"throttle\":" + List(t, 50) +
                  ",\"brake\":" + List(b, 20) + ",\"steer\":" + List(st, 0.1f);
  if (!bands.empty()) s += ",\"bands\":" + bands;
  return s + "}";
}

TEST(IdealInputs, GridAndTraces) {
  using idealinputs::from_json;
  // 16 is the smallest grid taken here, as 15 is refused below. Throttle and brake arrive in
  // percent (50 becomes 0.5), while steer keeps its written value.
  auto ok = from_json(Trace(16, 16, 16, 16));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->throttle.size(), 16u);
  EXPECT_FLOAT_EQ(ok->throttle[0], 0.5f);
  EXPECT_FLOAT_EQ(ok->brake[3], 0.2f);
  EXPECT_FLOAT_EQ(ok->steer[5], 0.1f);
  EXPECT_FALSE(ok->bands);

  // These cover a grid that is too small, too large or not written as an integer, lists whose
  // length differs from the grid, repeated keys, and a lap count outside 0 to 65535.
  const std::vector<std::string> bad = {
      "{}", "[]", Trace(15, 15, 15, 15), Trace(16, 17, 16, 16), Trace(16, 16, 16, 15),
      "{\"grid\":16.0,\"throttle\":" + List(16, 1) + ",\"brake\":" + List(16, 1) + ",\"steer\":" + List(16, 1) + "}",
      "{\"grid\":-16}",
      "{\"grid\":16,\"grid\":16,\"throttle\":" + List(16, 1) + ",\"brake\":" + List(16, 1) + ",\"steer\":" + List(16, 1) + "}",
      "{\"grid\":16,\"throttle\":[" + std::string("\"1\"") + "]}",
      Trace(16, 16, 16, 16, "{\"laps\":65536}"),
      Trace(16, 16, 16, 16, "{\"laps\":-1}"),
      Trace(16, 16, 16, 16, "5"),
      Trace(100001, 100001, 100001, 100001),
  };
  // The message is cut to 120 characters because the document with grid 100001 runs to millions of
  // bytes.
  for (const std::string& text : bad) EXPECT_FALSE(from_json(text)) << text.substr(0, 120);

  // The array form, with bands given in their own order and trailing defaults.
  auto arr = from_json("[16," + List(16, 100) + "," + List(16, 0) + "," + List(16, 0) + ",[3," +
                       List(16, 40) + "," + List(16, 60) + "]]");
  ASSERT_TRUE(arr);
  ASSERT_TRUE(arr->bands);
  EXPECT_EQ(arr->bands->laps, 3);
  // In the array form the bands are laps, braking, full_throttle, so the list of 40s must land in
  // braking. Swapped fields would show 0.6 here.
  EXPECT_FLOAT_EQ(arr->bands->braking[0], 0.4f);
  EXPECT_FLOAT_EQ(arr->bands->full_throttle[0], 0.6f);
  EXPECT_FALSE(from_json("[16," + List(16, 100) + "]"));  // brake and steer default to empty
}

// The largest document the reader takes: every list at the largest grid, bands included.
TEST(IdealInputs, TheLargestGridWithItsBandsIsTaken) {
  const int n = static_cast<int>(idealinputs::kMaxGrid);
  const std::string text =
      Trace(n, n, n, n, "{\"laps\":3,\"braking\":" + List(n, 40) + ",\"full_throttle\":" + List(n, 60) + "}");
  // Checked before parsing, so that a text over the byte limit is told apart from a grid the
  // reader refuses.
  ASSERT_LE(text.size(), idealinputs::kMaxDocumentBytes);
  const auto doc = idealinputs::from_json(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->throttle.size(), idealinputs::kMaxGrid);
  ASSERT_TRUE(doc->bands);
  EXPECT_EQ(doc->bands->braking.size(), idealinputs::kMaxGrid);
}

TEST(IdealInputs, BandsAndConversions) {
  using idealinputs::from_json;
  EXPECT_FALSE(from_json(Trace(16, 16, 16, 16, "null"))->bands);
  // A band list of 15 against a grid of 16 costs only the bands; the document itself is still
  // accepted. A throttle, brake or steer list of the wrong length refuses it all.
  auto mismatched = from_json(Trace(16, 16, 16, 16, "{\"full_throttle\":" + List(16, 1) + ",\"braking\":" + List(15, 1) + "}"));
  ASSERT_TRUE(mismatched);
  EXPECT_FALSE(mismatched->bands);

  // Replacing the opening bracket of List with a comma continues the handwritten array, giving 4 +
  // 12 and 2 + 14 elements to match the grid of 16.
  const std::string text = "{\"grid\":16,\"throttle\":[150,-20,1e39,-1e39" + List(12, 0).replace(0, 1, ",") +
                           ",\"brake\":" + List(16, 0) + ",\"steer\":[20,1e39" + List(14, 0).replace(0, 1, ",") +
                           ",\"bands\":{\"laps\":65535,\"full_throttle\":" + List(16, 250) + ",\"braking\":" + List(16, -1) + "}}";
  auto doc = from_json(text);
  ASSERT_TRUE(doc);
  // 150 is clamped to 1 and -20 to 0. 1e39 is infinite as a float and becomes 0, not 1: non-finite
  // input is dropped before clamping could apply.
  EXPECT_THAT(std::vector<float>(doc->throttle.begin(), doc->throttle.begin() + 4), testing::ElementsAre(1, 0, 0, 0));
  EXPECT_EQ(doc->steer[0], 20.0f);
  EXPECT_EQ(doc->steer[1], 0.0f);  // infinite as float32
  ASSERT_TRUE(doc->bands);
  EXPECT_EQ(doc->bands->laps, 65535);
  EXPECT_EQ(doc->bands->full_throttle[0], 1.0f);
  EXPECT_EQ(doc->bands->braking[0], 0.0f);
  // The stored angle of 20 is kept as it is; the limit to 0..1 is applied only when sampling.
  EXPECT_EQ(idealinputs::sample_at(*doc, 0.0f)->steer, 1.0f);

  const std::vector<float> pct = {50, 100, 150, -20, NAN, INFINITY};
  EXPECT_THAT(idealinputs::percent_to_fraction(pct), testing::ElementsAre(0.5f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f));
}

TEST(IdealInputs, SampleAt) {
  const int n = 21;  // sample i at fraction i / 20
  // Throttle rises from 0 to 100 percent and brake from 0 to 20, which is why the loop expects
  // brake to be a fifth of throttle. Steer at sample 10 is 1.
  auto doc = idealinputs::from_json("{\"grid\":21,\"throttle\":" + Ramp(n, 5) + ",\"brake\":" + Ramp(n, 1) +
                                    ",\"steer\":" + Ramp(n, 0.1f) + "}");
  ASSERT_TRUE(doc);
  struct Case {
    float fraction;
    float throttle;
  } cases[] = {
      {0.0f, 0.0f}, {-0.0f, 0.0f}, {1.0f, 0.0f}, {-1.0f, 0.0f}, {0.5f, 0.5f},
      {0.525f, 0.525f}, {-0.25f, 0.75f}, {std::nextafter(1.0f, 0.0f), 1.0f},
  };
  // Fractions wrap around the lap: 1.0 and -1.0 read the start, and -0.25 reads 0.75. 0.525 falls
  // halfway between samples 10 and 11, while the float just below 1 must still reach the last
  // sample.
  for (const Case& c : cases) {
    auto s = idealinputs::sample_at(*doc, c.fraction);
    ASSERT_TRUE(s) << c.fraction;
    EXPECT_NEAR(s->throttle, c.throttle, 1e-5) << c.fraction;
    EXPECT_NEAR(s->brake, c.throttle / 5, 1e-5) << c.fraction;
  }
  // Steering 1 rad at the middle of the lap, over 3 pi of wheel range.
  EXPECT_NEAR(idealinputs::sample_at(*doc, 0.5f)->steer, (1.0f / 9.424778f + 1) / 2, 1e-6);
  for (float f : {NAN, INFINITY, -INFINITY}) EXPECT_FALSE(idealinputs::sample_at(*doc, f));
  // Without any samples the pedals read 0 and steer 0.5, which is the centre of the wheel range
  // and not its left end.
  const idealinputs::IdealSample empty = *idealinputs::sample_at(idealinputs::IdealInputs{}, 0.3f);
  EXPECT_EQ(empty.throttle, 0);
  EXPECT_EQ(empty.brake, 0);
  EXPECT_EQ(empty.steer, 0.5f);
}

// ---- Twitch chat ----

std::string Messages(int count) {
  // Numbers start at 1, so the names show which messages survive: with 51 messages and room for
  // 50, u1 goes and u2 becomes the first.
  std::string s = "[";
  for (int i = 1; i <= count; ++i) {
    s += (i > 1 ? "," : "") + std::string("{\"user\":\"u") + std::to_string(i) + "\",\"text\":\"t" +
         std::to_string(i) + "\"}";
  }
  return s + "]";
}

TEST(ChatState, KeepsTheLastFiftyInOrder) {
  auto doc = chat_state_from_json("{\"channel\":\"chan\",\"messages\":" + Messages(51) + "}");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->channel, "chan");
  ASSERT_EQ(doc->messages.size(), 50u);
  EXPECT_EQ(doc->messages.front().user, "u2");
  EXPECT_EQ(doc->messages.back().text, "t51");
  EXPECT_EQ(doc->messages.back().expire_at_ms, 0u);
  EXPECT_EQ(chat_state_from_json("{\"channel\":\"\",\"messages\":" + Messages(50) + "}")->messages.size(), 50u);
  EXPECT_TRUE(chat_state_from_json("{\"channel\":\"\",\"messages\":[]}")->messages.empty());

  // By position a message is user, colour, text and an optional expiry. Because colour comes
  // second, a two-element message lacks its text and is refused in InvalidDocuments.
  auto arr = chat_state_from_json("[\"c\", [[\"ann\", \"#0000FF\", \"hi\", 1700000000000], [\"bob\", \"\", \"yo\"]]]");
  ASSERT_TRUE(arr);
  ASSERT_EQ(arr->messages.size(), 2u);
  EXPECT_EQ(arr->messages[0].color, 0x0000FFu);
  EXPECT_EQ(arr->messages[0].expire_at_ms, 1700000000000u);
  EXPECT_EQ(arr->messages[1].color, std::nullopt);
}

// A colour is "#" and six hex digits in either case. Other strings leave it unset but keep the
// message. "#+12345" and the accented entry are both seven bytes long, so checking the length
// alone would not catch them.
TEST(ChatState, ColourForms) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> color;
  } cases[] = {
      {"#00ff00", 0x00FF00}, {"#00FF00", 0x00FF00}, {"#aBcDeF", 0xABCDEF}, {"#0f0", std::nullopt},
      {"00FF00", std::nullopt}, {"#00FF00 ", std::nullopt}, {"#GG0000", std::nullopt},
      {"", std::nullopt}, {"#+12345", std::nullopt}, {"#\xc3\xa9\xc3\xa9\xc3\xa9", std::nullopt},
  };
  for (const Case& c : cases) {
    auto doc = chat_state_from_json(std::string("{\"channel\":\"c\",\"messages\":[{\"user\":\"u\",\"text\":\"t\",\"color\":\"") +
                                    c.text + "\"}]}");
    ASSERT_TRUE(doc) << c.text;
    EXPECT_EQ(doc->messages[0].color, c.color) << c.text;
  }
  auto none = chat_state_from_json("{\"channel\":\"c\",\"messages\":[{\"user\":\"u\",\"text\":\"t\"}]}");
  EXPECT_EQ(none->messages[0].color, std::nullopt);
}

TEST(ChatState, InvalidDocuments) {
  // A null colour refuses the document, although a missing or unreadable colour string does not.
  const std::vector<std::string> bad = {
      "{\"messages\":[]}",
      "{\"channel\":\"c\"}",
      "{\"channel\":null,\"messages\":[]}",
      "{\"channel\":\"c\",\"messages\":[{\"text\":\"t\"}]}",
      "{\"channel\":\"c\",\"messages\":[{\"user\":\"u\",\"text\":5}]}",
      "{\"channel\":\"c\",\"messages\":[{\"user\":\"u\",\"text\":\"t\",\"color\":null}]}",
      "{\"channel\":\"c\",\"messages\":[{\"user\":\"u\",\"text\":\"t\",\"expire_at_ms\":-1}]}",
      "{\"channel\":\"c\",\"messages\":[{\"user\":\"u\",\"text\":\"t\",\"expire_at_ms\":1.5}]}",
      "{\"channel\":\"c\",\"messages\":[{\"user\":\"u\",\"user\":\"v\",\"text\":\"t\"}]}",
      "[\"c\"]",
      "[\"c\", [[\"u\", \"t\"]]]",
      "{\"channel\":\"c\",\"messages\":[]} []",
  };
  for (const std::string& text : bad) EXPECT_FALSE(chat_state_from_json(text)) << text;
  // One malformed message among many invalidates the whole text, even one that would be dropped.
  std::string many = Messages(60);
  // The quotes keep the search from matching u10 and later names. The four characters of "u1" with
  // its quotes become the number 7, a user of the wrong type.
  many.replace(many.find("\"u1\""), 4, "7");
  EXPECT_FALSE(chat_state_from_json("{\"channel\":\"c\",\"messages\":" + many + "}"));
}

TEST(ChatState, LongTextsAreCutAtACharacterBoundary) {
  std::string text;
  while (text.size() < kMaxChatTextBytes + 10) text += "\xc3\xa9";  // two bytes each
  const std::string name(kMaxChatNameBytes + 1, 'n');
  // The leading "x" shifts the two-byte characters by one, so the byte limit falls inside a
  // character and the cut must step back one byte.
  auto doc = chat_state_from_json("{\"channel\":\"" + name + "\",\"messages\":[{\"user\":\"" + name +
                                  "\",\"text\":\"x" + text + "\"}]}");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->channel.size(), kMaxChatNameBytes);
  EXPECT_EQ(doc->messages[0].user.size(), kMaxChatNameBytes);
  EXPECT_EQ(doc->messages[0].text.size(), kMaxChatTextBytes - 1);  // "x" plus whole characters
}

}  // namespace
}  // namespace qv
