/*
 * Checks the lookups from a flair number or a country name to a country code, where an empty
 * string means no match. Two tests use chosen inputs; the third feeds the name table's own rows
 * back through the name lookup.
 */
#include <gtest/gtest.h>

#include "capture/sim/country_codes.h"

namespace {

// Ids 2 and 243 have no code though 3 and 242 do, and 147 is a gap between two known ids.
TEST(CountryCodes, FlairIds) {
  struct Case {
    int id;
    const char* code;
  } cases[] = {{3, "af"},  {73, "pf"}, {146, "nl"}, {147, ""}, {148, "nc"}, {222, "gb"},
               {236, "gb"}, {237, "gb"}, {239, "gb"}, {242, "sx"}, {0, ""},   {2, ""},
               {243, ""},  {-1, ""},  {INT32_MIN, ""}, {INT32_MAX, ""}};
  for (const auto& c : cases) EXPECT_EQ(omb::CountryCodeFromFlairId(c.id), c.code) << c.id;
}

// Case, dots and outer whitespace are forgiven; a doubled inner space, a cut name or an accented
// letter is not.
TEST(CountryCodes, NamesNormaliseThenMatchExactly) {
  struct Case {
    const char* name;
    const char* code;
  } cases[] = {
      {" United States\n", "us"}, {"USA", "us"},       {"u.s.a.", "us"},
      {"Czechia", "cz"},          {"Czech Republic", "cz"}, {"Wales", "gb"},
      {"cote d'ivoire", "ci"},    {"Ivory Coast", "ci"}, {"French Polynesia", "pf"},
      {"Kosovo", "xk"},           {"aaa", ""},           {"zzzz", ""},
      {"United  States", ""},     {"C\xC3\xB4te d'Ivoire", ""}, {"Atlantis", ""},
      {"", ""},                   {" \t\r\n", ""},       {"united stat", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(omb::CountryCodeFromName(c.name), c.code) << c.name;
}

TEST(CountryCodes, NameTableIsSortedAndComplete) {
  ASSERT_EQ(omb::CountryNameCount(), 277u);
  for (std::size_t i = 1; i < omb::CountryNameCount(); ++i) {
    // Strictly less, so a repeated name fails as well as a misplaced one.
    EXPECT_LT(omb::CountryNameAt(i - 1).name, omb::CountryNameAt(i).name) << i;
  }
  for (std::size_t i = 0; i < omb::CountryNameCount(); ++i) {
    const auto& row = omb::CountryNameAt(i);
    EXPECT_EQ(row.code.size(), 2u) << row.name;
    // Fails for a stored name that its own normalised form does not match.
    EXPECT_EQ(omb::CountryCodeFromName(row.name), row.code) << row.name;
  }
}

}  // namespace
