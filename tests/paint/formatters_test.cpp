/*
 * Checks the functions that turn times, gaps, fixed-size character fields and driver names into
 * display text, mostly through tables of input and exact expected string. The tests share nothing
 * but two constants and can run in any order. The numeric formatters all answer a value that is
 * not finite with dashes, but each has its own form: "--", "--:--" or "-". The text functions work
 * on UTF-8 and repair or convert invalid bytes, so the expected strings are written byte by byte.
 */
#include "qv_overlays/src/draw/formatters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {
using namespace qv::draw2d;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The one minutes-and-seconds text: LapTimer's running time, SectorDelta's full sector times
// and every lap time. Rounded to whole milliseconds before the minutes are split off.
TEST(FormatMinutesSeconds, Table) {
  constexpr double kInfD = std::numeric_limits<double>::infinity();
  // 59.9996 s becomes 60000 ms and so 1:00.000, while 59.9994 s stays at 59999 ms. Minutes never
  // turn into hours: 3600.5 gives 60:00.500. The minus sign depends on the rounded value, so
  // -0.0004 shows none.
  const struct {
    double t;
    const char* want;
  } cases[] = {
      {0.0, "0:00.000"},      {65.12, "1:05.120"},      {59.9996, "1:00.000"},
      {59.9994, "0:59.999"},  {3600.5, "60:00.500"},    {119.9999, "2:00.000"},
      {-1.5, "-0:01.500"},    {-61.0, "-1:01.000"},     {-0.0004, "0:00.000"},
      {kInfD, "--"},          {-kInfD, "--"},           {std::nan(""), "--"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_minutes_seconds(c.t), c.want) << c.t;
}

TEST(FormatLapTime, Table) {
  // Unlike the running time above, zero and negative times mean no lap and give dashes. That test
  // comes before the rounding: 0.0004 is positive and shows 0:00.000, although it rounds to the
  // same 0 ms.
  const struct {
    float t;
    const char* want;
  } cases[] = {
      {83.456f, "1:23.456"}, {5.5f, "0:05.500"},     {60.0f, "1:00.000"},
      {3600.25f, "60:00.250"}, {0.0f, "--"},         {-2.0f, "--"},
      {-0.0f, "--"},         {0.0004f, "0:00.000"}, {0.0005f, "0:00.001"},
      // Rounded to whole milliseconds before the split: never "0:60.000".
      {59.9996f, "1:00.000"}, {119.9999f, "2:00.000"}, {59.9994f, "0:59.999"},
      // Not finite: no defined text, so the empty one.
      {kInf, "--"},          {-kInf, "--"},         {kNaN, "--"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_lap_time(c.t), c.want) << c.t;
}

TEST(FormatLapTime, MinutesSaturate) {
  const std::string s = format_lap_time(1e12f);
  // Only the start of the text is compared, so the seconds after a saturated minute count are left
  // open. 1e12 s is about 1.67e10 minutes, far beyond the 32-bit maximum.
  EXPECT_EQ(s.rfind("2147483647:", 0), 0u) << s;
  const std::string max = format_lap_time(std::numeric_limits<float>::max());
  EXPECT_EQ(max.rfind("2147483647:", 0), 0u) << max;
}

TEST(FormatClock, Table) {
  // Seconds are cut off, not rounded: 59.9 stays 0:59. Hours appear from 3600 s on and are never
  // split into days, so 90061 gives 25:01:01. Any value below zero gives dashes, even -1e-9, but
  // negative zero counts as zero.
  const struct {
    double t;
    const char* want;
  } cases[] = {
      {0, "0:00"},          {-0.0, "0:00"},        {59.9, "0:59"},     {754.2, "12:34"},
      {3599.99, "59:59"},   {3600, "1:00:00"},     {3725, "1:02:05"},  {90061, "25:01:01"},
      {-1, "--:--"},        {-1e-9, "--:--"},
      {std::numeric_limits<double>::infinity(), "--:--"},
      {-std::numeric_limits<double>::infinity(), "--:--"},
      {std::numeric_limits<double>::quiet_NaN(), "--:--"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_clock(c.t), c.want) << c.t;
  // Beyond the 64-bit range the seconds saturate instead of wrapping.
  EXPECT_EQ(format_clock(1e300), "2562047788015215:30:07");
}

TEST(FormatGap, Table) {
  // The sign is dropped, so -0.734 shows as 0.73. With one decimal, 0.049 would read 0.0 and
  // becomes a dash, while 0.05 rounds up to 0.1.
  const struct {
    float v;
    std::uint16_t decimals;
    const char* want;
  } cases[] = {
      {1.234f, 1, "1.2"}, {-0.734f, 2, "0.73"}, {12.0f, 3, "12.000"}, {7.6f, 0, "8"},
      {0.049f, 1, "-"},   {0.05f, 1, "0.1"},    {-0.05f, 1, "0.1"},   {kNaN, 2, "-"},
      {kInf, 1, "-"},     {-kInf, 1, "-"},      {0.0f, 1, "-"},       {123.456f, 1, "123.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_gap(c.v, c.decimals), c.want) << c.v;
}

TEST(Formatters, SignedGapOfTheRelative) {
  struct Case {
    float gap;
    std::int64_t decimals;
    const char* want;
  };
  // Here the sign is kept and a positive gap gets a plus. With 0 decimals the point goes too:
  // 3.1416 gives +3.
  const Case cases[] = {
      {3.1416f, 0, "+3"},  {3.1416f, 3, "+3.142"}, {-0.8f, 1, "-0.8"}, {1.2f, 1, "+1.2"},
      {kNaN, 1, "-"},      {kInf, 2, "-"},         {-kInf, 0, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_signed_gap(c.gap, c.decimals), c.want);
  }
}

TEST(Formatters, SignedGapOrDashesOfTheBattleRows) {
  struct Case {
    bool valid;
    float gap;
    std::uint16_t decimals;
    const char* want;
  };
  // A gap that rounds to zero shows a plus whatever its sign, so -0.0004 gives +0.00 and never
  // -0.00. The valid flag comes first: false gives dashes even for a usable 1.0.
  const Case cases[] = {
      {true, 0.0004f, 2, "+0.00"}, {true, -0.0004f, 2, "+0.00"}, {true, -1.234f, 1, "-1.2"},
      {true, 2.5f, 3, "+2.500"},   {true, kNaN, 2, "--"},        {true, kInf, 2, "--"},
      {false, 1.0f, 2, "--"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_signed_gap_or_dashes(c.valid, c.gap, c.decimals), c.want);
  }
}

TEST(StringFromCChars, Table) {
  const char abc[8] = {'A', 'B', 'C', 0, 0, 0, 0, 0};
  EXPECT_EQ(string_from_c_chars(abc), "ABC");
  // No terminating zero: reading must stop at the array's size. A zero found earlier ends the
  // text, whatever bytes follow it.
  const char digits[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  EXPECT_EQ(string_from_c_chars(digits), "12345678");
  const char muller[7] = {'M', '\xFC', 'l', 'l', 'e', 'r', 0};
  EXPECT_EQ(string_from_c_chars(muller), "M\xC3\xBCller");
  const char empty[4] = {0, 'x', 'y', 'z'};
  EXPECT_EQ(string_from_c_chars(empty), "");
  // Valid UTF-8 stays as it is.
  const char utf8[8] = {'\xC3', '\x85', 's', 'a', 0, 'q', 'q', 'q'};
  EXPECT_EQ(string_from_c_chars(utf8), "\xC3\x85sa");
  // One invalid byte makes the whole field Latin-1, valid sequences included.
  const char mixed[6] = {'\xC3', '\xA9', 'x', '\xFF', 0, 0};
  // Each byte is converted on its own: C3 becomes C3 83, A9 becomes C2 A9 and FF becomes C3 BF.
  EXPECT_EQ(string_from_c_chars(mixed), "\xC3\x83\xC2\xA9x\xC3\xBF");
  // A sequence cut by the field's end is not UTF-8.
  const char cut[3] = {'a', 'b', '\xC3'};
  EXPECT_EQ(string_from_c_chars(cut), "ab\xC3\x83");
  EXPECT_EQ(string_from_c_chars(nullptr, 5), "");
}

TEST(FormatDriverName, StylesOfThreeParts) {
  // Style 5 takes the initials of the first and last parts only, so the middle name is skipped.
  // Numbers outside the known styles, here 6 and -1, give the full name.
  const struct {
    std::int32_t style;
    const char* want;
  } cases[] = {
      {0, "Anna Maria Berg"}, {1, "A. Berg"}, {2, "Berg"}, {3, "BER"},
      {4, "Anna"},            {5, "A.B."},    {6, "Anna Maria Berg"}, {-1, "Anna Maria Berg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_driver_name("Anna Maria Berg", c.style, false), c.want) << c.style;
  }
}

TEST(FormatDriverName, Table) {
  const std::string spaced = "  jan   de   vries ";
  // Digits are removed before the parts are used: "Park2" becomes "Park" and "42" disappears, so a
  // name of digits alone ends up empty. Style 3 cuts to three characters first and then changes
  // the case, which is why the sharp s row has four letters. The split literals are needed because
  // a letter from a to f straight after a hex escape would be read as part of it.
  const struct {
    std::string name;
    std::int32_t style;
    bool digits_off;
    const char* want;
  } cases[] = {
      {spaced, 0, false, "jan de vries"},
      {spaced, 1, false, "j. vries"},
      {spaced, 3, false, "VRI"},
      {spaced, 5, false, "j.v."},
      {"Ole", 0, false, "Ole"},
      {"Ole", 3, false, "Ole"},  // one part: never upper-cased
      {"Ole", 5, false, "Ole"},
      {"Tim Ek", 3, false, "EK"},
      {"Tim E", 3, false, "E"},
      {"\xC3\x85sa \xC3\x96" "berg", 5, false, "\xC3\x85.\xC3\x96."},
      {"\xC3\x85sa \xC3\x96" "berg", 3, false, "\xC3\x96" "BE"},
      {"Lee Park2 42", 0, true, "Lee Park"},
      {"Lee Park2 42", 0, false, "Lee Park2 42"},
      {"Lee Park2 42", 2, false, "42"},
      {"007 123", 0, true, ""},
      {"", 0, false, ""},
      {" \t\r\n ", 4, false, ""},
      // Unicode white space separates parts: NBSP, ideographic space, narrow NBSP.
      {"Ana\xC2\xA0Ruiz", 2, false, "Ruiz"},
      {"Ana\xE3\x80\x80Ruiz\xE2\x80\xAF", 1, false, "A. Ruiz"},
      // Full case mapping: the sharp s becomes two letters; the dotless i of another locale
      // never appears.
      {"Tim \xC3\x9F" "ab", 3, false, "SSAB"},
      {"Ali Bilgi\xC3\xA7", 3, false, "BIL"},
      // A first character outside the Basic Multilingual Plane is one character.
      {"\xF0\x9D\x94\x98ma Lopez", 5, false, "\xF0\x9D\x94\x98.L."},
      // Invalid bytes are repaired, never passed on.
      {"Jo\xFF Smith", 1, false, "J. Smith"},
      {"\xFFx Smith", 5, false, "\xEF\xBF\xBD.S."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_driver_name(c.name, c.style, c.digits_off), c.want)
        << "'" << c.name << "' style " << c.style;
  }
}

TEST(NameParts, SplitsAtWhiteSpaceWithoutEmptyParts) {
  // Starts with an em space and has a next-line character (U+0085) before the "d", so both must
  // count as white space next to the plain blanks.
  NameParts split{"\xE2\x80\x83 a  bc\xC2\x85" "d "};
  std::vector<std::string> parts;
  while (auto p = name_parts_next(split)) parts.emplace_back(*p);
  EXPECT_EQ(parts, (std::vector<std::string>{"a", "bc", "d"}));
  // Once the parts are used up, a further call still returns nothing.
  EXPECT_FALSE(name_parts_next(split).has_value());
  EXPECT_EQ(first_char_string(""), "");
  // The first character is two bytes long and comes back whole.
  EXPECT_EQ(first_char_string("\xC3\x85sa"), "\xC3\x85");
}

}  // namespace
