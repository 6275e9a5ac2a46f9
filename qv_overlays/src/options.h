#pragma once
// Free-form options of one overlay kind: an immutable map from key to JSON value, parsed from
// the JSON object text the user interface sends with every style push. Painters read it
// through typed accessors that give the caller's default for a missing key or a value of
// another type; the accessors allocate nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {

class OverlayOptions {
 public:
  OverlayOptions() = default;
  explicit OverlayOptions(nlohmann::json::object_t values) : values_(std::move(values)) {}

  // The value under `key` (compared byte by byte), or null.
  const nlohmann::json* find(std::string_view key) const;
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }

 private:
  nlohmann::json::object_t values_;  // ordered by key bytes
};

// Largest options text read, in bytes and in JSON values (every container and element
// counted): the user interface's thread waits for the parse. A longer text is refused before it
// is parsed, one with more values as soon as the reader gets past them; both give the empty map.
// The largest options a painter reads (the inspector's property list, whose scan stops at 200
// entries) are far below both.
inline constexpr std::size_t kMaxOptionsBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMaxOptionsValues = 200000;

// Never fails: a text that is not exactly one JSON object (nested at most 127 deep) gives an
// empty map. A repeated key keeps its last value.
std::shared_ptr<const OverlayOptions> parse_overlay_options(std::string_view text);

// Integer-form numbers only (3, not 3.0), within the signed 64-bit range.
std::int64_t overlay_option_i64(const OverlayOptions& options, std::string_view key, std::int64_t def);
// Points into the map: valid while the caller holds its reference to it.
std::string_view overlay_option_str(const OverlayOptions& options, std::string_view key, std::string_view def);
// JSON true or false only.
bool overlay_option_bool(const OverlayOptions& options, std::string_view key, bool def);
// Any JSON number as a double.
double overlay_option_f64(const OverlayOptions& options, std::string_view key, double def);

// The visibility keys of session types 1 to 5; null for any other type.
const char* session_visibility_key(std::int32_t session_type);

}  // namespace qv
