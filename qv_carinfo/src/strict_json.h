#pragma once
// The one JSON reader of the documents the user interface pushes to the overlays. It is
// strict: exactly one value with only JSON whitespace around it, valid UTF-8 throughout,
// numbers keep their written form (unsigned, signed or float), nesting is bounded, and a
// key repeated inside one object makes the text invalid (or, for option maps, keeps the
// last value). Typed reads refuse values of another type instead of converting them.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::strict_json {

using Json = nlohmann::json;

// Arrays and objects nest at most this deep, the outermost value counted.
inline constexpr std::size_t kMaxDepth = 127;

enum class DuplicateKeys { kInvalid, kLastWins };

// The value of `text`, or nothing when the text is not exactly one valid JSON value.
std::optional<Json> parse(std::string_view text,
                          DuplicateKeys duplicates = DuplicateKeys::kInvalid,
                          std::size_t max_depth = kMaxDepth);

// What one document may hold. A text longer than `max_bytes` is refused before it is read; a
// text with more than `max_values` values (containers, keys' values and elements, each
// counted once) is refused as soon as the reader gets past that many, so a document of a
// million tiny elements costs no more than the largest one its reader could accept.
struct Limits {
  std::size_t max_bytes = SIZE_MAX;
  std::size_t max_values = SIZE_MAX;
};
std::optional<Json> parse(std::string_view text, const Limits& limits,
                          DuplicateKeys duplicates = DuplicateKeys::kInvalid);

// Typed reads; nothing when the value is of another JSON type or out of range.
// An integer must be written without fraction or exponent ("3", not "3.0").
std::optional<std::int64_t> as_i64(const Json& v);
std::optional<std::uint64_t> as_u64(const Json& v);
std::optional<std::int32_t> as_i32(const Json& v);
// Any JSON number, rounded to the nearest float32; magnitudes beyond the float32 range
// become infinities (never an undefined narrowing).
std::optional<float> as_f32(const Json& v);
std::optional<bool> as_bool(const Json& v);
const std::string* as_string(const Json& v);

// A double rounded to float32 the way IEEE 754 round-to-nearest does it, overflow included.
float to_f32(double v) noexcept;

// One record read either from an object (fields by name, unknown names skipped) or from an
// array (fields by position in `array_order`; an array longer than the field list is
// invalid). `field` gives null for a field that is absent (missing key, or an array that
// ends before it).
class Record {
 public:
  // Nothing when `v` is neither an object nor an array, or an array with too many elements.
  // `array_order` must outlive the record (a static table of the caller).
  static std::optional<Record> of(const Json& v, std::span<const std::string_view> array_order);
  const Json* field(std::string_view name) const;

 private:
  Record(const Json& v, std::span<const std::string_view> order) : v_(&v), order_(order) {}
  const Json* v_;
  std::span<const std::string_view> order_;
};

}  // namespace qv::strict_json
