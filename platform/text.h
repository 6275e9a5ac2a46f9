#pragma once
// Locale-independent character tests and number parsing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsAsciiAlpha(char c) { return IsAsciiUpper(c) || IsAsciiLower(c); }
constexpr bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c); }
constexpr bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
constexpr bool IsAsciiHexDigit(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char AsciiToLower(char c) { return IsAsciiUpper(c) ? static_cast<char>(c + 32) : c; }
constexpr char AsciiToUpper(char c) { return IsAsciiLower(c) ? static_cast<char>(c - 32) : c; }

std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);
std::string_view TrimAscii(std::string_view s);
// Every byte is a visible ASCII character (0x21 to 0x7E): no blank, no control, no non-ASCII.
bool IsVisibleAscii(std::string_view s);

// Whole-text parsers: the text must be exactly one number (no blanks, no trailing text).
// A leading '+' is accepted; base 16 accepts an optional "0x"/"0X" prefix.
std::optional<std::int32_t> ParseInt32(std::string_view s, int base = 10);
std::optional<std::int64_t> ParseInt64(std::string_view s, int base = 10);
std::optional<std::uint32_t> ParseUint32(std::string_view s, int base = 10);
// Decimal or scientific notation; "inf"/"nan" are refused.
std::optional<double> ParseDouble(std::string_view s);

// Shortest text that reads back as the same double ("1.5", "1e+300").
std::string FormatDouble(double v);

}  // namespace platform
