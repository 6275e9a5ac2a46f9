#pragma once
// Counts in what the store says: "1 session", "2 sessions", "3 batches".

#include <cstdint>
#include <string>
#include <string_view>

namespace omb {

// `n` and the thing's name, `one` or `many` as n asks.
inline std::string Counted(std::int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// The same for a name whose plural ends in "s".
inline std::string Counted(std::int64_t n, std::string_view thing) {
  return Counted(n, thing, std::string(thing) + "s");
}

}  // namespace omb
