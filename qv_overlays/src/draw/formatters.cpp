/*
 * Turns numbers, fixed character fields and driver names into display strings, keeping no state
 * between calls. Functions that take a float or double reject non-finite input before any
 * formatting or integer cast. Names pass through one chain: format_driver_name repairs the UTF-8,
 * pulls parts out with name_parts_next, then shortens them with first_char_string or
 * leading_chars. The loops that walk text by character advance by char_length, which is at least
 * 1, so a malformed byte cannot stall them.
 */
#include "qv_overlays/src/draw/formatters.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "fmt/format.h"
#include "platform/numeric.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace qv::draw2d {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the character at s[i]; an invalid byte counts as one character of its own.
std::size_t char_length(std::string_view s, std::size_t i) {
  const std::size_t n = platform::Utf8SequenceLength(s, i);
  return n == 0 ? 1 : n;
}

char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (len == 1) return b0;
  // Keeps the payload bits of the lead byte. For C2 A0, len is 2 and the mask is 0x1F, leaving 2;
  // the loop then gives (2 << 6) | 0x20 = 0xA0, the no-break space.
  char32_t cp = b0 & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool white_space_at(std::string_view s, std::size_t i, std::size_t len) {
  // The validity test must come first: char_length reports 1 for a bad byte, and decode would then
  // return the raw byte, so a stray 0x85 or 0xA0 would pass for white space.
  return platform::Utf8SequenceLength(s, i) != 0 && is_white_space(decode(s, i, len));
}

// Full Unicode upper-casing that does not depend on the process locale: ASCII directly, every
// other character on its own (GLib's locale-specific rules need a neighbour or an ASCII 'i').
std::string upper_case(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = char_length(s, i);
    if (len == 1) {
      out.push_back(platform::AsciiToUpper(s[i]));
    } else {
      // GLib returns a new string that has to be freed here. It may hold more characters than went
      // in: "ß" becomes "SS".
      gchar* up = g_utf8_strup(s.data() + i, static_cast<gssize>(len));
      out += up;
      g_free(up);
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string format_minutes_seconds(double seconds) {
  if (!std::isfinite(seconds)) return "--";
  const double ms = std::round(std::fabs(seconds) * 1000.0);
  const auto minutes = platform::saturating_cast<std::int32_t>(std::floor(ms / 60000.0));
  const double rest_ms = ms - static_cast<double>(minutes) * 60000.0;
  // The sign depends on the rounded value, so -0.0004 gives "0:00.000" without a minus. Width 6
  // counts the point and three decimals, which pads 5.25 to "05.250".
  return fmt::format("{}{}:{:06.3f}", seconds < 0 && ms > 0 ? "-" : "", minutes, rest_ms / 1000.0);
}

std::string format_lap_time(float seconds) {
  if (!std::isfinite(seconds) || !(seconds > 0)) return "--";
  // A float is exact in a double, so this rounds the float's true value.
  return format_minutes_seconds(static_cast<double>(seconds));
}

std::string format_clock(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "--:--";
  // Dropping the fraction before the split keeps 3599.9 at "59:59" instead of rolling over to an
  // hour.
  const auto s = platform::saturating_cast<std::int64_t>(seconds);
  if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
}

std::string format_gap(float value, std::uint16_t decimals) {
  const float a = std::fabs(value);
  // The threshold applies to the value before rounding: 0.04 gives "-", while 0.06 with one digit
  // gives "0.1".
  if (!std::isfinite(a) || a < 0.05f) return "-";
  return fmt::format("{:.{}f}", a, decimals);
}

std::string format_signed_gap(float gap, std::int64_t decimals) {
  if (!std::isfinite(gap)) return "-";
  // Clamping happens in 64 bits, before the narrowing to int, so a huge count cannot wrap and a
  // negative one never reaches fmt, which rejects negative precision.
  return fmt::format("{:+.{}f}", gap, static_cast<int>(std::clamp<std::int64_t>(decimals, 0, 3)));
}

std::string format_signed_gap_or_dashes(bool valid, float gap, std::uint16_t decimals) {
  if (!valid || !std::isfinite(gap)) return "--";
  // Positive zero replaces tiny gaps because fmt keeps the minus of a value that rounds to zero:
  // -0.0004 with three digits would read "-0.000".
  const float shown = std::fabs(gap) < 0.0005f ? 0.0f : gap;
  return fmt::format("{:+.{}f}", shown, static_cast<int>(std::min<std::uint16_t>(decimals, 3)));
}

std::string string_from_c_chars(const char* field, std::size_t size) {
  if (!field || size == 0) return {};
  // The search is bounded by size, so a field filled to its last byte without a NUL is not read
  // past its end.
  const void* nul = std::memchr(field, 0, size);
  const std::string_view text(field, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : size);
  return platform::IsValidUtf8(text) ? std::string(text) : platform::Latin1ToUtf8(text);
}

std::string first_char_string(std::string_view text) {
  if (text.empty()) return {};
  const std::size_t n = platform::Utf8SequenceLength(text, 0);
  // A bad first byte becomes U+FFFD, so the result is valid UTF-8 even when the input is not.
  return std::string(n == 0 ? kReplacement : text.substr(0, n));
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // "é" is C3 A9: C3 counts and A9, a continuation byte, does not, giving 1.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string_view leading_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (; i < text.size() && count > 0; --count) i += char_length(text, i);
  return text.substr(0, i);
}

// The cursor is parts.rest. From " Anna  Berg" the first call returns "Anna" and leaves "  Berg",
// the second returns "Berg", the third nothing. Returned views point into the original text, which
// must outlive them.
std::optional<std::string_view> name_parts_next(NameParts& parts) {
  std::string_view s = parts.rest;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = char_length(s, i);
    if (!white_space_at(s, i, len)) break;
    i += len;
  }
  if (i == s.size()) {
    parts.rest = {};
    return std::nullopt;
  }
  std::size_t end = i;
  while (end < s.size()) {
    const std::size_t len = char_length(s, end);
    if (white_space_at(s, end, len)) break;
    end += len;
  }
  parts.rest = s.substr(end);
  return s.substr(i, end - i);
}

std::string format_driver_name(std::string_view name, std::int32_t style, bool remove_digits) {
  // Declared outside the branch because name, and the parts split from it, may point into this
  // string until the loop ends.
  std::string repaired;
  if (!platform::IsValidUtf8(name)) {
    repaired = platform::ReplaceInvalidUtf8(name);
    name = repaired;
  }
  std::vector<std::string> words;
  NameParts split{name};
  while (auto part = name_parts_next(split)) {
    std::string word(*part);
    // Erasing single bytes cannot damage a multi-byte character, as none of its bytes is in the
    // ASCII range. A part made only of digits ends up empty and is skipped, so "Anna Berg 22"
    // still has "Berg" as its last part.
    if (remove_digits) std::erase_if(word, [](char c) { return platform::IsAsciiDigit(c); });
    if (!word.empty()) words.push_back(std::move(word));
  }
  if (words.empty()) return {};
  // A lone part is returned unchanged whatever the style, so kNameLastThree neither cuts nor
  // upper-cases it.
  if (words.size() == 1) return words.front();
  const std::string& first = words.front();
  const std::string& last = words.back();
  switch (style) {
    case kNameInitialLast: return first_char_string(first) + ". " + last;
    case kNameLast: return last;
    // The cut comes before the upper-casing, so the result can exceed three characters: "Aßmann"
    // gives "ASSM".
    case kNameLastThree: return upper_case(leading_chars(last, 3));
    case kNameFirst: return first;
    case kNameInitials: return first_char_string(first) + "." + first_char_string(last) + ".";
    default: {
      std::string out = first;
      for (std::size_t k = 1; k < words.size(); ++k) out += ' ' + words[k];
      return out;
    }
  }
}

std::string format_push_to_pass(std::int32_t count) {
  // Counts ending in 5 divide to an exact half in a double, so the tie reaches fmt intact and is
  // rounded to even.
  return fmt::format("{:.0f}s", static_cast<double>(count) / 10.0);
}

std::string format_irating_thousands(std::int32_t irating) {
  return fmt::format("{:.1f}k", static_cast<double>(irating) / 1000.0);
}

}  // namespace qv::draw2d
