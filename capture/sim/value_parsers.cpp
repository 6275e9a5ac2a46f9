/*
 * Turns short pieces of text into typed values: key/value pairs, numbers, flags, a speed in metres
 * per second, and a small fixed vocabulary of licence and category names. Floating-point reading
 * goes through one prefix reader that ignores the process locale and reports how far it got; its
 * callers then decide which results count. Text that cannot be used gives a neutral result: the
 * caller's fallback, an empty optional, 0.0 or "unknown". The category functions lower-case the
 * text first, so their matching ignores case.
 */
#include "capture/sim/value_parsers.h"

#include <locale.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "platform/text.h"

namespace omb {
namespace {

// The C library conversions in the "C" locale, whatever locale the process runs in.
locale_t CLocale() {
  // Created once on first use and kept for the life of the process, so a conversion does not pay
  // for a new locale each time.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

struct NumberPrefix {
  bool converted = false;
  bool range_error = false;
  double value = 0;
  std::size_t end = 0;  // bytes consumed
};

// Reads the longest number at the start of the text and ignores what follows. strtod also accepts
// "inf" and "nan", which is why callers test for a finite value.
NumberPrefix ReadDoublePrefix(std::string_view text) {
  const std::string s(text);  // NUL-terminated copy for strtod
  NumberPrefix out;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would be
  // taken for this call's.
  errno = 0;
  out.value = strtod_l(s.c_str(), &end, CLocale());
  out.range_error = errno == ERANGE;
  out.end = static_cast<std::size_t>(end - s.c_str());
  out.converted = end != s.c_str();
  return out;
}

std::string WithoutSpacesAndUnderscores(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '_') out.push_back(platform::AsciiToLower(c));
  }
  return out;
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

std::string_view TrimAsciiWhitespaceView(std::string_view text) {
  std::string_view t = platform::TrimAscii(text);
  if (t.size() > 2 && t.substr(0, 3) == "\xEF\xBB\xBF") t.remove_prefix(3);
  return t;
}

// Splits at the first colon only, so "start: 12:30" keeps "12:30" as its value. An empty value is
// allowed, an empty key is not. Both views point into `line`, which must outlive them.
std::optional<KeyValueView> SplitKeyValueView(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  KeyValueView kv{TrimAsciiWhitespaceView(line.substr(0, colon)),
                  TrimAsciiWhitespaceView(line.substr(colon + 1))};
  if (kv.key.empty()) return std::nullopt;
  std::string_view& v = kv.value;
  // Only a matching outer pair of quotes is removed; the size check keeps a lone quote from
  // counting as both ends.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return kv;
}

std::string TrimAsciiWhitespace(std::string_view text) {
  return std::string(TrimAsciiWhitespaceView(text));
}

std::optional<KeyValue> SplitKeyValue(std::string_view line) {
  const std::optional<KeyValueView> kv = SplitKeyValueView(line);
  if (!kv) return std::nullopt;
  return KeyValue{std::string(kv->key), std::string(kv->value)};
}

std::int32_t ParseIntOr(std::string_view text, std::int32_t fallback) {
  if (text.empty()) return fallback;
  const std::string s(text);
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (end != s.c_str() && errno != ERANGE && v >= INT32_MIN && v <= INT32_MAX) {
    return static_cast<std::int32_t>(v);
  }
  // Out of 32-bit range, or no digits: the floating-point reading decides, and a value
  // outside the 32-bit range falls back.
  const NumberPrefix d = ReadDoublePrefix(text);
  if (!d.converted || d.range_error || !std::isfinite(d.value)) return fallback;
  const double r = std::round(d.value);
  // Checked before the cast, because converting a double outside the target's range is undefined
  // behaviour.
  if (r < static_cast<double>(INT32_MIN) || r > static_cast<double>(INT32_MAX)) return fallback;
  return static_cast<std::int32_t>(r);
}

std::optional<std::int32_t> ParseOptionalInt(std::string_view text) {
  // INT32_MIN doubles as the "no value" mark, so the text "-2147483648" also comes back empty.
  const std::int32_t v = ParseIntOr(text, INT32_MIN);
  if (v == INT32_MIN) return std::nullopt;
  return v;
}

std::optional<double> ParseOptionalDouble(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const NumberPrefix d = ReadDoublePrefix(text);
  if (!d.converted || d.range_error || !std::isfinite(d.value)) return std::nullopt;
  return d.value;
}

std::optional<bool> ParseOptionalBool(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string t = platform::AsciiLower(text);
  if (t == "1" || t == "true" || t == "yes" || t == "on") return true;
  if (t == "0" || t == "false" || t == "no" || t == "off") return false;
  return std::nullopt;
}

// The unit is required: "72 kph" gives 20.0, while a bare "72" gives 0.0, the same as unreadable
// or negative text.
double ParsePitSpeedLimit(std::string_view text) {
  if (text.empty()) return 0.0;
  const NumberPrefix d = ReadDoublePrefix(text);
  if (!d.converted || d.range_error || !std::isfinite(d.value) || d.value < 0) return 0.0;
  std::string_view rest = text.substr(d.end);
  while (!rest.empty() && platform::IsAsciiSpace(rest.front())) rest.remove_prefix(1);
  const std::string unit = platform::AsciiLower(rest.substr(0, 3));
  if (unit == "kph") return d.value / 3.6;
  if (unit == "mph") return d.value * 0.44704;
  return 0.0;
}

std::string NormalizeLicenseClass(std::string_view text) {
  const std::string t = platform::AsciiLower(TrimAsciiWhitespace(text));
  if (t.empty()) return "unknown";
  if (t == "rookie" || t == "r") return "rookie";
  if (t == "d" || t == "c" || t == "b" || t == "a" || t == "pro" || t == "wc") return t;
  if (t == "pro/wc" || t == "prowc") return "wc";
  return "unknown";
}

LicenseInfo ParseLicenseString(std::string_view text) {
  const std::string trimmed = TrimAsciiWhitespace(text);
  if (trimmed.empty()) return {"unknown", std::nullopt};
  const std::string t = platform::AsciiLower(trimmed);

  LicenseInfo out{"unknown", std::nullopt};
  // The simulator's own form leads with the class letter ("A 4.23", "R 0.01"); a lone "r"
  // is not found by the search below.
  const std::string_view first_token = std::string_view(t).substr(0, t.find(' '));
  if (std::string lead = NormalizeLicenseClass(first_token); lead != "unknown") {
    out.license_class = std::move(lead);
  }
  // "wc" stands before "c" because a search for "c" would also match inside it.
  for (std::string_view candidate : {"rookie", "wc", "pro", "a", "b", "c", "d"}) {
    if (out.license_class != "unknown") break;
    if (Contains(t, candidate)) {
      out.license_class = NormalizeLicenseClass(candidate);
      break;
    }
  }

  std::string run;
  // Ends the current run of number characters and says whether it became the rating. A run outside
  // 0 to 10 is dropped and the scan goes on: in "b 2024 3.50" the rating is 3.50.
  auto finish_run = [&]() {
    if (run.empty()) return false;
    std::optional<double> v = ParseOptionalDouble(run);
    run.clear();
    if (v && *v >= 0.0 && *v <= 10.0) {
      out.rating = v;
      return true;
    }
    return false;
  };
  for (char c : t) {
    if (platform::IsAsciiDigit(c) || c == '.' || c == ',') {
      // A decimal comma is read as a point, so "4,23" gives 4.23.
      run.push_back(c == ',' ? '.' : c);
    } else if (finish_run()) {
      return out;
    }
  }
  // A number that ends the text, as in "A 4.23", has no character after it to close its run.
  finish_run();
  return out;
}

std::string NormalizeTrackCategory(std::string_view text) {
  const std::string t = WithoutSpacesAndUnderscores(text);
  if (t.empty()) return "unknown";
  // The dirt forms are tested first, since "dirtoval" also ends with "oval".
  if (Contains(t, "dirtoval")) return "dirt_oval";
  if (Contains(t, "dirtroad")) return "dirt_road";
  if (t.ends_with("oval")) return "oval";
  if (t == "road") return "road";
  if (Contains(t, "sportscar") || Contains(t, "formula") || Contains(t, "prototype")) return "road";
  if (t == "1") return "oval";
  if (t == "2") return "road";
  if (t == "3") return "dirt_oval";
  if (t == "4") return "dirt_road";
  return "unknown";
}

std::string NormalizeCarCategory(std::string_view text) {
  const std::string t = WithoutSpacesAndUnderscores(text);
  if (Contains(t, "formulacar") || t == "formula") return "formula_car";
  if (Contains(t, "sportscar") || Contains(t, "prototype")) return "sports_car";
  return "unknown";
}

}  // namespace omb
