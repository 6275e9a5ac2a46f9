/*
 * Feeds JSON texts to the heart rate reader: one table pairs accepted texts with the state they
 * must yield, the other holds texts that must yield none.
 */
#include "qv_overlays/src/heart_rate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

TEST(HeartRateState, FieldRules) {
  // An absent field stays 0 or false, and an array fills bpm, updated_at_ms and connected by
  // position. A bpm out of range is clamped: -5 gives 0 and 70000 gives 65535.
  struct Case {
    const char* text;
    std::uint16_t bpm;
    std::uint64_t updated_at_ms;
    bool connected;
  } cases[] = {
      {"{\"bpm\":72,\"updated_at_ms\":1700000000123,\"connected\":true}", 72, 1700000000123, true},
      {"{\"bpm\":-5}", 0, 0, false},
      {"{\"bpm\":70000}", 65535, 0, false},
      {"{\"bpm\":-9223372036854775808}", 0, 0, false},
      {"{\"bpm\":9223372036854775807}", 65535, 0, false},
      {"{\"updated_at_ms\":18446744073709551615}", 0, UINT64_MAX, false},
      {" {} ", 0, 0, false},
      {"[80]", 80, 0, false},
      {"[80, 5, true]", 80, 5, true},
      {"[]", 0, 0, false},
      {"{\"bpm\":60,\"other\":[1,{\"x\":null}]}", 60, 0, false},
  };
  for (const Case& c : cases) {
    auto s = heart_rate_from_json(c.text);
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(s->bpm, c.bpm) << c.text;
    EXPECT_EQ(s->updated_at_ms, c.updated_at_ms) << c.text;
    EXPECT_EQ(s->connected, c.connected) << c.text;
  }
}

TEST(HeartRateState, InvalidTexts) {
  // Clamping ends where a signed 64-bit integer does: 9223372036854775807 is clamped above, one
  // more is refused here.
  const std::vector<std::string> bad = {
      "", "null", "72", "\"x\"", "true", "{} {}", "{}x",
      "{\"bpm\":72.5}", "{\"bpm\":72.0}", "{\"bpm\":9223372036854775808}", "{\"bpm\":1e3}",
      "{\"bpm\":\"72\"}", "{\"updated_at_ms\":-1}", "{\"updated_at_ms\":1.5}",
      "{\"connected\":1}", "{\"connected\":null}", "{\"bpm\":1,\"bpm\":2}", "[1,2,true,4]",
  };
  for (const std::string& text : bad) EXPECT_FALSE(heart_rate_from_json(text)) << text;
}

}  // namespace
}  // namespace qv
