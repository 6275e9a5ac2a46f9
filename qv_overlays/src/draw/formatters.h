#pragma once
// Short texts the painters build from snapshot values: lap times, session clocks, gaps, fixed
// text fields and driver names. Pure functions, callable from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::draw2d {

// "m:ss.mmm" of a duration in seconds: rounded to whole milliseconds first, then split into
// whole minutes and the seconds left (59.9996 gives "1:00.000", never "0:60.000"); a negative
// duration has a minus sign in front. "--" when not finite. Minutes saturate at 2147483647.
// Every minutes-and-seconds text of the overlays comes from here.
std::string format_minutes_seconds(double seconds);

// format_minutes_seconds of a lap time; "--" for a time that is not above zero.
std::string format_lap_time(float seconds);

// "m:ss" below an hour, "h:mm:ss" from an hour on (seconds truncated); "--:--" when the
// duration is negative or not finite.
std::string format_clock(double seconds);

// |value| with `decimals` digits after the point; "-" below 0.05 or when not finite.
std::string format_gap(float value, std::uint16_t decimals);

// The gap with its sign and `decimals` digits (clamped to 0..3): "+1.2", "-0.8"; "-" when not
// finite. The Relative's gap column.
std::string format_signed_gap(float gap, std::int64_t decimals);

// The gap with its sign and `decimals` digits (at most 3), a gap below 0.0005 in size shown as
// zero with a plus sign ("+0.00"); "--" when not `valid` or not finite. The Battle rows' gap.
std::string format_signed_gap_or_dashes(bool valid, float gap, std::uint16_t decimals);

// A push-to-pass count (tenths of a second) as whole seconds: "12s" for 124; a count ending in
// 5 goes to the even neighbour ("12s" for 125, "14s" for 135).
std::string format_push_to_pass(std::int32_t count);

// An iRating in thousands with one decimal: "2.3k" for 2345.
std::string format_irating_thousands(std::int32_t irating);

// A fixed-size text field: up to the first NUL (or the whole field); UTF-8 when valid, else
// every byte read as Latin-1.
std::string string_from_c_chars(const char* field, std::size_t size);
template <std::size_t N>
std::string string_from_c_chars(const char (&field)[N]) {
  return string_from_c_chars(field, N);
}

enum DriverNameStyle : std::int32_t {
  kNameFull = 0,         // every part, single spaces
  kNameInitialLast = 1,  // "A. Berg"
  kNameLast = 2,         // "Berg"
  kNameLastThree = 3,    // "BER"
  kNameFirst = 4,        // "Anna"
  kNameInitials = 5,     // "A.B."
};

// The display name of `name` in `style` (any other value acts as kNameFull); with
// `remove_digits`, ASCII digits are dropped from every part first.
std::string format_driver_name(std::string_view name, std::int32_t style, bool remove_digits);

// The first character (Unicode scalar value) of `text`; empty for an empty text.
std::string first_char_string(std::string_view text);

// The number of characters (Unicode scalar values) of a UTF-8 text: its bytes that do not
// continue a character.
std::size_t char_count(std::string_view text);

// The first `count` characters of `text` (an invalid byte counts as one), or all of it.
std::string_view leading_chars(std::string_view text, std::size_t count);

// Splits a name at Unicode white space; every call gives the next non-empty part.
struct NameParts {
  std::string_view rest;
};
std::optional<std::string_view> name_parts_next(NameParts& parts);

}  // namespace qv::draw2d
