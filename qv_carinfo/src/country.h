#pragma once
// ISO 3166-1 country codes: the three-letter (alpha-3) codes of the officially assigned
// countries and their two-letter (alpha-2) codes, as the country flags are named.

#include <cstddef>
#include <optional>
#include <string_view>

namespace qv::country {

struct CountryCodeRow {
  std::string_view alpha3;  // upper case
  std::string_view alpha2;  // lower case
};

// The two-letter code (lower case) of an upper-case alpha-3 code; nothing for any other text
// (user-assigned and withdrawn codes included). Exact match: the caller upper-cases.
std::optional<std::string_view> alpha2_from_alpha3(std::string_view alpha3);

// The table, sorted by alpha-3 code, for tests of its order and contents.
std::size_t country_count();
const CountryCodeRow& country_at(std::size_t i);

}  // namespace qv::country
