/*
 * Checks how overlay option text in JSON becomes a map and how typed reads fall back. Each text
 * goes through parse_overlay_options, and the readers then take the map, a key and a default that
 * comes back when the key is missing or its value has the wrong type. Text that is rejected gives
 * an empty map, not a null pointer, so callers can dereference the result either way. The session
 * visibility keys are checked against the same readers.
 */
#include "qv_overlays/src/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

TEST(OverlayOptions, TypedReads) {
  auto o = parse_overlay_options(
      " {\"dup\":1,\"dup\":2,\"i\":3,\"f\":3.0,\"big\":18446744073709551615,\"neg\":-5,"
      "\"e\":1e2,\"one\":1,\"nul\":null,\"s\":\"txt\",\"strue\":\"true\",\"b\":false,"
      "\"arr\":[1,{\"x\":[]}],\"svRace\":false} \n");
  // Fourteen members are written but "dup" appears twice, so 13 keys remain and the later value,
  // 2, wins.
  ASSERT_EQ(o->size(), 13u);
  EXPECT_EQ(overlay_option_i64(*o, "dup", 0), 2);
  EXPECT_EQ(overlay_option_i64(*o, "i", 9), 3);
  EXPECT_EQ(overlay_option_f64(*o, "i", 9), 3.0);
  // The way a number is written decides its type: 3.0 and 1e2 are whole in value, yet an integer
  // read gives the default.
  EXPECT_EQ(overlay_option_i64(*o, "f", 9), 9);
  EXPECT_EQ(overlay_option_f64(*o, "f", 9), 3.0);
  // 18446744073709551615 is above the signed 64-bit maximum, so the integer read gives 7 while the
  // double read rounds it.
  EXPECT_EQ(overlay_option_i64(*o, "big", 7), 7);
  EXPECT_DOUBLE_EQ(overlay_option_f64(*o, "big", 7), 1.8446744073709552e19);
  EXPECT_EQ(overlay_option_i64(*o, "neg", 0), -5);
  EXPECT_EQ(overlay_option_i64(*o, "e", 4), 4);
  EXPECT_EQ(overlay_option_f64(*o, "e", 4), 100.0);
  EXPECT_EQ(overlay_option_f64(*o, "s", 4), 4.0);
  // Both defaults are tried, so a reader that converted 1 or "true" to a boolean would fail one of
  // the two.
  for (const char* key : {"one", "nul", "strue", "s", "missing"}) {
    EXPECT_TRUE(overlay_option_bool(*o, key, true)) << key;
    EXPECT_FALSE(overlay_option_bool(*o, key, false)) << key;
  }
  EXPECT_FALSE(overlay_option_bool(*o, "b", true));
  EXPECT_EQ(overlay_option_str(*o, "s", "d"), "txt");
  EXPECT_EQ(overlay_option_str(*o, "nul", "d"), "d");
  EXPECT_EQ(overlay_option_str(*o, "i", "d"), "d");
  EXPECT_EQ(overlay_option_i64(*o, "arr", 1), 1);
  // Keys are case-sensitive: "SvRace" is another key.
  EXPECT_FALSE(overlay_option_bool(*o, session_visibility_key(4), true));
  EXPECT_TRUE(overlay_option_bool(*parse_overlay_options("{\"SvRace\":false}"), session_visibility_key(4), true));
}

TEST(OverlayOptions, AnythingButOneObjectGivesAnEmptyMap) {
  const std::vector<std::string> texts = {
      "", "   ", "[]", "null", "3", "\"s\"", "{\"a\":1} x", "{\"a\":}", "{\"a\"}", "{\"a\":1",
      "\xEF\xBB\xBF{\"a\":1}", "{\"a\":\"\xff\"}",
      "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}",  // 128 levels with the object
  };
  for (const std::string& t : texts) EXPECT_TRUE(parse_overlay_options(t)->empty()) << t;
  // 126 lists inside the object make 127 levels, the deepest nesting accepted.
  EXPECT_EQ(parse_overlay_options("{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}")->size(), 1u);
}

// The user interface's thread waits for the parse: options with more values than the limit
// (every container and element counted) read as the empty map, as soon as the reader gets past
// them; exactly the limit is read.
TEST(OverlayOptions, MoreValuesThanTheLimitGiveAnEmptyMap) {
  auto options_with_values = [](std::size_t values) {
    std::string s = "{\"a\":[";  // the object and the list are two values
    // Counting starts at 2 for the two containers: values = 4 gives {"a":[0,0]}.
    for (std::size_t i = 2; i < values; ++i) s += i > 2 ? ",0" : "0";
    return s + "]}";
  };
  EXPECT_EQ(parse_overlay_options(options_with_values(kMaxOptionsValues))->size(), 1u);
  EXPECT_TRUE(parse_overlay_options(options_with_values(kMaxOptionsValues + 1))->empty());
}

TEST(OverlayOptions, VisibilityKeys) {
  const char* expected[] = {nullptr, "svPractice", "svLoneQual", "svOpenQual", "svRace", "svTesting", nullptr};
  for (int t = 0; t <= 6; ++t) {
    const char* key = session_visibility_key(t);
    if (expected[t]) {
      ASSERT_NE(key, nullptr);
      EXPECT_STREQ(key, expected[t]);
    } else {
      EXPECT_EQ(key, nullptr);
    }
  }
  // A negative type can't index the table above, so it is checked apart.
  EXPECT_EQ(session_visibility_key(-1), nullptr);
}

}  // namespace
}  // namespace qv
