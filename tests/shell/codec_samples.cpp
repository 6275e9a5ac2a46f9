/*
 * Builds fixed, named values for the codec tests and converts bytes to and from hex text. The
 * message builders nest: bounds and style go into a config, and the configs of kinds 0 to 27 fill
 * a snapshot. Their fields are computed from the kind number, so entries differ from one another
 * and a mix-up between them shows. The two sample lists pair each value with a name, which tests
 * use to label failures and to pick out single samples. Nothing here depends on time or chance, so
 * repeated calls give equal values.
 */
#include "tests/shell/codec_samples.h"

#include <limits>
#include <stdexcept>

namespace qvtest {

using namespace qv_overlays_pigeon;

// Writes two lower-case digits per byte with no separator, high half first: 171 becomes "ab".
// Unhex accepts lower case only, so the two must stay in step.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::vector<std::uint8_t> Unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // Holds the first digit of a pair until the second arrives; -1 means none is waiting. For "89",
  // 8 is kept, then 8 * 16 + 9 = 137 is stored.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    // Letters map to 10 and up, so 'b' gives 11. Upper-case letters and other characters give -1
    // and throw.
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) throw std::invalid_argument("bad hex");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// Kind 5 gives 15.5, -20.25, 320 and 185. The fractions are exact in binary, so they survive a
// round trip without rounding questions.
OverlayBoundsMessage SampleBounds(int kind) {
  return OverlayBoundsMessage(static_cast<OverlayKind>(kind), 10.5 + kind, -20.25, 320.0,
                              180.0 + kind);
}

// The flags follow different divisors so that swapped fields differ for some kind: kind 4 gives
// true, false, 4, false for the first four and 1.0 + 4 / 8.0 = 1.5 for the number. The last field
// is JSON carried as plain text, with quotes inside.
OverlayStyleMessage SampleStyle(int kind) {
  return OverlayStyleMessage(kind % 2 == 0, kind % 3 == 0, kind, kind % 5 == 0, true, false,
                             true, 1.0 + kind / 8.0, kind % 4 == 0,
                             "{\"bgOpacity\":0.8,\"showHeaderBar\":true,\"k\":" +
                                 std::to_string(kind) + "}");
}

OverlayConfigMessage SampleConfig(int kind) {
  // The flag here is true for odd kinds while the first flag of the style is true for even ones,
  // so the two are opposite in every config.
  return OverlayConfigMessage(static_cast<OverlayKind>(kind), kind % 2 == 1, SampleBounds(kind),
                              SampleStyle(kind));
}

OverlaysSnapshotMessage SampleSnapshot() {
  EncodableList overlays;
  // The kinds run from 0 to 27 without gaps; the bound has to grow when a kind is added. List
  // elements are wrapped as custom values, the form in which messages travel inside a list.
  for (int kind = 0; kind < 28; ++kind) overlays.push_back(CustomEncodableValue(SampleConfig(kind)));
  return OverlaysSnapshotMessage(true, std::move(overlays), false);
}

std::vector<NamedValue> StandardSamples() {
  std::vector<NamedValue> v;
  v.emplace_back("null", EncodableValue());
  v.emplace_back("true", EncodableValue(true));
  v.emplace_back("false", EncodableValue(false));
  v.emplace_back("int32 min", EncodableValue(std::numeric_limits<std::int32_t>::min()));
  v.emplace_back("int32 -1", EncodableValue(std::int32_t{-1}));
  v.emplace_back("int64 max", EncodableValue(std::numeric_limits<std::int64_t>::max()));
  // 4 would fit in 32 bits, but the value must keep its 64-bit type when encoded; the explicit
  // std::int64_t picks that alternative.
  v.emplace_back("int64 4", EncodableValue(std::int64_t{4}));
  v.emplace_back("double", EncodableValue(-0.1));
  v.emplace_back("double inf", EncodableValue(std::numeric_limits<double>::infinity()));
  // 12 characters but 15 bytes in UTF-8, so a length counted in characters instead of bytes would
  // be caught.
  v.emplace_back("string utf8", EncodableValue("Sesión 1 · ñ"));
  v.emplace_back("string empty", EncodableValue(""));
  // Lengths on both sides of the standard codec's size steps: 253 is the last that fits in one
  // byte, 254 to 65535 take a marker and two bytes, and 65536 takes a marker and four.
  for (std::size_t n : {253u, 254u, 65535u, 65536u}) {
    v.emplace_back("string " + std::to_string(n), EncodableValue(std::string(n, 'x')));
  }
  v.emplace_back("bytes", EncodableValue(std::vector<std::uint8_t>{0, 1, 254, 255}));
  v.emplace_back("int32 list", EncodableValue(std::vector<std::int32_t>{1, -2, 3}));
  v.emplace_back("int64 list", EncodableValue(std::vector<std::int64_t>{-1, 1LL << 40}));
  v.emplace_back("double list", EncodableValue(std::vector<double>{0.5, -1e300}));
  v.emplace_back("float list", EncodableValue(std::vector<float>{1.0f, -2.5f}));
  v.emplace_back("empty typed lists",
                 EncodableValue(EncodableList{std::vector<std::int32_t>{}, std::vector<double>{},
                                              std::vector<float>{}, std::vector<std::int64_t>{}}));
  // A double and each typed list after prefixes of every length up to 9 bytes.
  for (int nulls = 0; nulls < 7; ++nulls) {
    // A list built from a count holds that many nulls, one byte each when encoded. With 0 nulls
    // the double comes after 3 bytes (list type, count, its own type) and needs 5 bytes of padding
    // to reach 8; with 6 nulls it comes after 9 and needs 7.
    EncodableList list(nulls);
    list.push_back(1.25);
    list.push_back(std::vector<float>{3.5f});
    list.push_back(std::vector<std::int32_t>{7});
    // A value of a single byte, which moves the next list off the four-byte boundary where the
    // int32 list ended.
    list.push_back(true);
    list.push_back(std::vector<std::int64_t>{9});
    list.push_back(std::vector<double>{2.0});
    v.emplace_back("aligned after " + std::to_string(nulls) + " nulls",
                   EncodableValue(std::move(list)));
  }
  // Keys of three types, null among them, to show that keys are encoded as full values and not
  // just as text.
  v.emplace_back("map", EncodableValue(EncodableMap{
                            {EncodableValue("a"), EncodableValue(std::int32_t{1})},
                            {EncodableValue(std::int64_t{2}), EncodableValue(EncodableList{})},
                            {EncodableValue(), EncodableValue(0.0)}}));
  // The size steps apply to element counts as well: 254 is the first count that needs the longer
  // form.
  v.emplace_back("list of 254", EncodableValue(EncodableList(254, EncodableValue(false))));
  v.emplace_back("bytes 65536", EncodableValue(std::vector<std::uint8_t>(65536, 7)));
  return v;
}

std::vector<NamedValue> MessageSamples() {
  std::vector<NamedValue> v;
  v.emplace_back("kind 0", CustomEncodableValue(OverlayKind::kFuel));
  v.emplace_back("kind 27", CustomEncodableValue(OverlayKind::kCornerCoach));
  v.emplace_back("bounds", CustomEncodableValue(SampleBounds(5)));
  v.emplace_back("style", CustomEncodableValue(SampleStyle(4)));
  v.emplace_back("config", CustomEncodableValue(SampleConfig(7)));
  v.emplace_back("fuel with reserve",
                 CustomEncodableValue(FuelConfigMessage(5, 1.5, 2.0, 1.0, 2.5)));
  v.emplace_back("fuel without reserve",
                 CustomEncodableValue(FuelConfigMessage(3, 0.0, 2.0, 1.0, std::nullopt)));
  v.emplace_back("auth", CustomEncodableValue(AuthStatusMessage(
                             true, "piloto@example.com", "2026-03-14T13:00:00Z", "", "tok.en")));
  // 123456789012 does not fit in 32 bits and -1 is negative, so both the width and the sign of
  // integer fields are exercised.
  v.emplace_back("diagnostics",
                 CustomEncodableValue(UploadDiagnosticsMessage(
                     true, 12, 1, 300, 123456789012LL, true, true, true, false, false, -1,
                     "spa", "gp", "bmw_m4_gt3", "road", false, "2026-03-14T12:00:00Z",
                     "Sin conexión")));
  v.emplace_back("snapshot", CustomEncodableValue(SampleSnapshot()));
  v.emplace_back("empty snapshot", CustomEncodableValue(OverlaysSnapshotMessage(false, {}, true)));
  // Puts a null between two custom values, so the decoder has to find the end of a message on its
  // own to read what follows.
  v.emplace_back("reply list", EncodableValue(EncodableList{
                                   CustomEncodableValue(SampleBounds(26)), EncodableValue(),
                                   CustomEncodableValue(OverlayKind::kHeartRate)}));
  return v;
}

}  // namespace qvtest
