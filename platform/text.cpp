/*
 * Turns text into numbers and back, and compares, trims and changes the case of ASCII text,
 * leaving bytes outside ASCII as they are. The three public integer parsers share one template,
 * which reads the magnitude as unsigned long long and only then applies the sign and the target
 * type's range. A parser reports unusable text as an empty optional, never as a partial value.
 */
#include "platform/text.h"

#include <charconv>
#include <cmath>

namespace platform {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiToLower(c);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiToUpper(c);
  return out;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiToLower(a[i]) != AsciiToLower(b[i])) return false;
  }
  return true;
}

// The result points into the caller's characters, so it must not outlive them. Text made only of
// blanks comes back empty.
std::string_view TrimAscii(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Empty text passes. A byte from 0x80 up is refused whether char is signed (it is then below 0x21)
// or unsigned (above 0x7E).
bool IsVisibleAscii(std::string_view s) {
  for (char c : s) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

namespace {

template <typename T>
std::optional<T> ParseInteger(std::string_view s, int base) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A bare "0x" keeps its prefix, because more than two characters are needed; from_chars then
  // stops at the 'x' and the text is refused.
  if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
  }
  // One sign has been taken already, so a second one, as in "+-5" or "0x-5", is refused here.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  // Parse the magnitude wide, then apply the sign and check the range.
  unsigned long long magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  if (negative) {
    if constexpr (std::is_unsigned_v<T>) {
      // For an unsigned type "-0" is still zero, while "-1" is refused rather than wrapped round.
      if (magnitude != 0) return std::nullopt;
      return T{0};
    } else {
      // The negative side reaches one further than the positive: for int32 the limit is 2147483647
      // + 1 = 2147483648.
      const unsigned long long limit =
          static_cast<unsigned long long>(std::numeric_limits<T>::max()) + 1ULL;
      if (magnitude > limit) return std::nullopt;
      // "-2147483648" lands here: its magnitude does not fit a positive int32, so it cannot be had
      // by negating one.
      if (magnitude == limit) return std::numeric_limits<T>::min();
      return static_cast<T>(-static_cast<T>(magnitude));
    }
  }
  if (magnitude > static_cast<unsigned long long>(std::numeric_limits<T>::max())) {
    return std::nullopt;
  }
  return static_cast<T>(magnitude);
}

}  // namespace

std::optional<std::int32_t> ParseInt32(std::string_view s, int base) {
  return ParseInteger<std::int32_t>(s, base);
}
std::optional<std::int64_t> ParseInt64(std::string_view s, int base) {
  return ParseInteger<std::int64_t>(s, base);
}
std::optional<std::uint32_t> ParseUint32(std::string_view s, int base) {
  return ParseInteger<std::uint32_t>(s, base);
}

std::optional<double> ParseDouble(std::string_view s) {
  // from_chars takes no leading '+', so it is dropped first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses "1e999" (out of range), "1.5x" (text left over) and "inf" or "nan", which from_chars
  // itself accepts.
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string FormatDouble(double v) {
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return {};
  return std::string(buf, ptr);
}

}  // namespace platform
