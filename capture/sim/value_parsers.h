#pragma once
// Lenient readers for the values of the simulator's session-info text. None of them fails:
// a value that does not convert gives an absent result, the caller's fallback or "unknown".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace omb {

struct KeyValue {
  std::string key;
  std::string value;
};

struct LicenseInfo {
  std::string license_class;  // "rookie", "d".."a", "pro", "wc" or "unknown"
  std::optional<double> rating;
};

// Trims C-locale white space from both ends, then drops a leading UTF-8 byte-order mark.
std::string TrimAsciiWhitespace(std::string_view text);
// "Key: value" split at the first colon; quotes around the value are dropped.
std::optional<KeyValue> SplitKeyValue(std::string_view line);

// The same two as views into the argument, for readers that must not allocate per line.
std::string_view TrimAsciiWhitespaceView(std::string_view text);
struct KeyValueView {
  std::string_view key;
  std::string_view value;
};
std::optional<KeyValueView> SplitKeyValueView(std::string_view line);
// Integer prefix when it fits 32 bits, else a rounded floating-point prefix, else fallback.
std::int32_t ParseIntOr(std::string_view text, std::int32_t fallback);
std::optional<std::int32_t> ParseOptionalInt(std::string_view text);
std::optional<double> ParseOptionalDouble(std::string_view text);
std::optional<bool> ParseOptionalBool(std::string_view text);
// "72.42 kph" / "45 mph" in metres per second; 0 for anything else.
double ParsePitSpeedLimit(std::string_view text);
LicenseInfo ParseLicenseString(std::string_view text);
std::string NormalizeLicenseClass(std::string_view text);
std::string NormalizeTrackCategory(std::string_view text);
// "formula_car", "sports_car" or "unknown".
std::string NormalizeCarCategory(std::string_view text);

}  // namespace omb
