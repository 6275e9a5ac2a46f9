#pragma once
// Country codes (ISO 3166-1 alpha-2, lower case, "xk" for Kosovo) from the simulator's flair
// ids and country names. Unknown input gives an empty text.

#include <cstdint>
#include <string>
#include <string_view>

namespace omb {

std::string CountryCodeFromFlairId(std::int32_t flair_id);
std::string CountryCodeFromName(std::string_view name);
// ASCII letters lower-cased; spaces, tabs, CR and LF removed from both ends.
std::string NormalizeCountryName(std::string_view name);

// The name table, for tests of its order.
struct CountryNameRow {
  std::string_view name;
  std::string_view code;
};
std::size_t CountryNameCount();
const CountryNameRow& CountryNameAt(std::size_t i);

}  // namespace omb
