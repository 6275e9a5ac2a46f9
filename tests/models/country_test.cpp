/*
 * Checks the table that maps three-letter upper-case country codes to two-letter lower-case ones.
 * One test walks the rows for form, order and uniqueness and looks each up again; the other tries
 * chosen codes, including ones that must give no result.
 */
#include "qv_carinfo/src/country.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qv::country {
namespace {

TEST(CountryCodes, TableIsSortedAndWellFormed) {
  ASSERT_EQ(country_count(), 249u);
  std::set<std::string_view> alpha2;
  for (std::size_t i = 0; i < country_count(); ++i) {
    const CountryCodeRow& row = country_at(i);
    ASSERT_EQ(row.alpha3.size(), 3u) << i;
    ASSERT_EQ(row.alpha2.size(), 2u) << i;
    for (char c : row.alpha3) EXPECT_TRUE(c >= 'A' && c <= 'Z') << row.alpha3;
    for (char c : row.alpha2) EXPECT_TRUE(c >= 'a' && c <= 'z') << row.alpha2;
    if (i > 0) {
      // Strictly less, so a repeated alpha3 code fails as well as a wrong order. Row 0 has nothing
      // before it.
      EXPECT_LT(country_at(i - 1).alpha3, row.alpha3);
    }
    // The second member is false when the set already held the code.
    EXPECT_TRUE(alpha2.insert(row.alpha2).second) << "two rows give " << row.alpha2;
    // Every row is found by the search.
    EXPECT_EQ(alpha2_from_alpha3(row.alpha3), row.alpha2);
  }
}

TEST(CountryCodes, Lookup) {
  struct Case {
    std::string alpha3;
    std::optional<std::string_view> alpha2;
  };
  const Case cases[] = {
      {"ABW", "aw"}, {"DEU", "de"}, {"GBR", "gb"}, {"USA", "us"}, {"ZWE", "zw"},
      {"ALA", "ax"}, {"ATA", "aq"}, {"MYT", "yt"}, {"SRB", "rs"}, {"TLS", "tl"},
      {"XKX", std::nullopt},   // user-assigned
      {"ANT", std::nullopt},   // withdrawn
      {"deu", std::nullopt},   // exact: the caller upper-cases
      {"DE", std::nullopt},
      {"", std::nullopt},
      {"AAA", std::nullopt},   // before the first row
      {"ZZZ", std::nullopt},   // after the last row
  };
  for (const Case& c : cases) EXPECT_EQ(alpha2_from_alpha3(c.alpha3), c.alpha2) << c.alpha3;
}

}  // namespace
}  // namespace qv::country
