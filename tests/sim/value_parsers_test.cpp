/*
 * Pins down how text fields become keys, numbers, flags, speeds and category names, mostly through
 * tables of input and expected result that one loop runs per parser. Unusable text is expected to
 * give a fallback, an empty optional, zero or "unknown", depending on the parser. The tests are
 * independent of each other, except that the locale test changes process-wide state and has to put
 * it back.
 */
#include <gtest/gtest.h>
#include <locale.h>

#include <climits>

#include "capture/sim/value_parsers.h"

namespace {
using omb::ParseIntOr;

TEST(ValueParsers, TrimAndSplit) {
  EXPECT_EQ(omb::TrimAsciiWhitespace(" \t x \r\n"), "x");
  // A byte order mark is dropped only at the front, and the spaces behind it then stay. At the end
  // of the text it is kept.
  EXPECT_EQ(omb::TrimAsciiWhitespace("\xEF\xBB\xBF  Key"), "  Key");
  EXPECT_EQ(omb::TrimAsciiWhitespace("x\xEF\xBB\xBF"), "x\xEF\xBB\xBF");
  EXPECT_EQ(omb::TrimAsciiWhitespace("\xEF\xBB\xBF"), "");

  // The first colon splits the line, so "TrackName: a:b" keeps "a:b" as its value. Quotes come off
  // only as a matching pair, and an empty key means no result, while an empty value is allowed.
  struct Case {
    const char* line;
    bool present;
    const char* key;
    const char* value;
  } cases[] = {
      {" Key: 'x'", true, "Key", "x"},
      {"Key: \"x\"", true, "Key", "x"},
      {"Key: \"a", true, "Key", "\"a"},
      {"Key: ''", true, "Key", ""},
      {"Key: 'x\"", true, "Key", "'x\""},
      {"Key:", true, "Key", ""},
      {"TrackName: a:b", true, "TrackName", "a:b"},
      {": value", false, "", ""},
      {"no colon", false, "", ""},
  };
  for (const auto& c : cases) {
    auto kv = omb::SplitKeyValue(c.line);
    ASSERT_EQ(kv.has_value(), c.present) << c.line;
    if (kv) {
      EXPECT_EQ(kv->key, c.key) << c.line;
      EXPECT_EQ(kv->value, c.value) << c.line;
    }
  }
}

TEST(ValueParsers, Integers) {
  // Digits before the point are truncated (7.6 gives 7), but text that starts at the point goes
  // away from zero (.6 gives 1, -.5 gives -1). Parsing stops at an exponent, so 1e10 gives 1.
  // Out-of-range values return the fallback and are not clamped.
  struct Case {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"12abc", 12}, {"7.6", 7},   {"-2.5", -2}, {".6", 1},     {"-.5", -1},
      {" 42", 42},   {"abc", -99}, {"", -99},    {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},  {"9999999999", -99}, {"-9999999999", -99},
      {"1e10", 1},   {"2.5e3x", 2}, {"nan", -99}, {"inf", -99}, {"1e999", 1}, {"-1e999x", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIntOr(c.text, -99), c.expected) << c.text;
  // The smallest int32 counts as absent here, although ParseIntOr returns it as a value.
  EXPECT_EQ(omb::ParseOptionalInt("-2147483648"), std::nullopt);
  EXPECT_EQ(omb::ParseOptionalInt("x"), std::nullopt);
  EXPECT_EQ(omb::ParseOptionalInt("5"), 5);
}

TEST(ValueParsers, DoublesAndBools) {
  EXPECT_EQ(omb::ParseOptionalDouble("5.51 km"), 5.51);
  EXPECT_EQ(omb::ParseOptionalDouble(" -3"), -3.0);
  // Overflow (1e999) and underflow (1e-400) are both absent, not infinity or zero.
  for (const char* absent : {"", "inf", "nan", "1e999", "km", "1e-400"}) {
    EXPECT_EQ(omb::ParseOptionalDouble(absent), std::nullopt) << absent;
  }
  EXPECT_EQ(omb::ParseOptionalBool("Yes"), true);
  EXPECT_EQ(omb::ParseOptionalBool("ON"), true);
  EXPECT_EQ(omb::ParseOptionalBool("1"), true);
  EXPECT_EQ(omb::ParseOptionalBool("False"), false);
  EXPECT_EQ(omb::ParseOptionalBool("off"), false);
  EXPECT_EQ(omb::ParseOptionalBool("2"), std::nullopt);
  // Unlike the number parsers, this one does not skip a leading space.
  EXPECT_EQ(omb::ParseOptionalBool(" yes"), std::nullopt);
  EXPECT_EQ(omb::ParseOptionalBool(""), std::nullopt);
}

TEST(ValueParsers, NumbersIgnoreTheProcessLocale) {
  // A decimal-comma locale must not change how "5.51" reads.
  const char* old = setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale call may overwrite the string it returned.
  std::string saved = old ? old : "C";
  if (setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE locale";
  EXPECT_EQ(omb::ParseOptionalDouble("5.51"), 5.51);
  EXPECT_EQ(ParseIntOr("7.6", 0), 7);
  // The checks above are EXPECT, so a failure still reaches this restore.
  setlocale(LC_NUMERIC, saved.c_str());
}

TEST(ValueParsers, PitSpeedLimit) {
  // Zero stands for no usable limit. A unit is required: "72" gives 0, while "50KPH" gives 50 /
  // 3.6, about 13.89 m/s.
  struct Case {
    const char* text;
    double mps;
  } cases[] = {
      {"72.42 kph", 72.42 / 3.6}, {"45 mph", 45 * 0.44704}, {"50KPH", 50 / 3.6},
      {"72 km/h", 0},             {"72", 0},               {"-5 kph", 0},
      {"", 0},                    {"kph", 0},              {"1e999 kph", 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(omb::ParsePitSpeedLimit(c.text), c.mps) << c.text;
}

TEST(ValueParsers, Licences) {
  // A missing rating is nullopt, distinct from a real 0.0. A decimal comma is accepted, and "A
  // 12.5 3.1" passes over 12.5 to take 3.1.
  struct Case {
    const char* text;
    const char* cls;
    std::optional<double> rating;
  } cases[] = {
      {"A 3.45", "a", 3.45},        {"Class B 2.10", "a", 2.10}, {"Pro/WC 4,99", "wc", 4.99},
      {"R 1.20", "rookie", 1.20},  {"A 12.5 3.1", "a", 3.1},   {"Rookie", "rookie", std::nullopt},
      {"", "unknown", std::nullopt}, {"  ", "unknown", std::nullopt}, {"D 0.00", "d", 0.0},
      {"C . 2", "c", 2.0},
  };
  for (const auto& c : cases) {
    auto lic = omb::ParseLicenseString(c.text);
    EXPECT_EQ(lic.license_class, c.cls) << c.text;
    EXPECT_EQ(lic.rating, c.rating) << c.text;
  }
  struct Norm {
    const char* text;
    const char* cls;
  } norms[] = {{" R ", "rookie"}, {"Rookie", "rookie"}, {"PRO", "pro"}, {"pro/wc", "wc"},
               {"ProWC", "wc"},   {"", "unknown"},      {"e", "unknown"}, {"B", "b"}};
  for (const auto& n : norms) EXPECT_EQ(omb::NormalizeLicenseClass(n.text), n.cls) << n.text;
}

TEST(ValueParsers, Categories) {
  // Case, spaces and underscores do not matter, but the whole text must match, so "Road Course" is
  // unknown although "road" is known.
  struct Case {
    const char* text;
    const char* out;
  } tracks[] = {{"Dirt Oval", "dirt_oval"}, {"dirt_oval", "dirt_oval"}, {"DirtRoad", "dirt_road"},
                {"ShortOval", "oval"},      {"road", "road"},           {"Road Course", "unknown"},
                {"SportsCar", "road"},      {"Formula", "road"},        {"2", "road"},
                {"1", "oval"},              {"3", "dirt_oval"},         {"4", "dirt_road"},
                {"", "unknown"},            {"5", "unknown"}};
  for (const auto& c : tracks) EXPECT_EQ(omb::NormalizeTrackCategory(c.text), c.out) << c.text;
  Case cars[] = {{"Formula Car", "formula_car"}, {"formula", "formula_car"},
                 {"Sports_Car", "sports_car"},   {"GT Prototype", "sports_car"},
                 {"Oval", "unknown"},            {"Formula One", "unknown"},  {"", "unknown"}};
  for (const auto& c : cars) EXPECT_EQ(omb::NormalizeCarCategory(c.text), c.out) << c.text;
}

}  // namespace
