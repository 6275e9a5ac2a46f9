/*
 * Turns the simulator's indented, YAML-like session text into a SessionContext in one forward
 * pass, without building a document tree. Each line is sent to the handler of the section it
 * stands in; handlers collect one list row at a time in a pending record, and a flush step stores
 * that record when the next row, list or section begins. Once the text ends, the last rows are
 * flushed, results are joined to the roster, gaps are filled by a search of the raw text, and the
 * context is graded. Some keys count only if an index or session number came before them, so the
 * order of the lines matters.
 */
#include "capture/sim/session_info_parser.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstddef>
#include <limits>
#include <unordered_map>
#include <utility>

#include "capture/sim/country_codes.h"
#include "capture/sim/value_parsers.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace omb {

namespace {

// Fallback handed to ParseIntOr where "did not parse" must be told from a real number. Being
// negative, it also fails the "0 or more" and "1 to 20" checks without a test of its own.
constexpr std::int32_t kNoInt = std::numeric_limits<std::int32_t>::min();

// An integer read the way C's strtol reads with base 0: optional sign, "0x" for
// hexadecimal, a leading "0" for octal, else decimal; the longest valid prefix. Absent when
// no digit converts; saturates at the 64-bit limits, so a range check afterwards is exact.
std::optional<std::int64_t> ParseIntegerAutoBase(std::string_view s) {
  // std::from_chars skips no blanks and, for an unsigned type, takes neither a sign nor a "0x"
  // prefix, so these are consumed here before it is called.
  std::size_t i = 0;
  while (i < s.size() && platform::IsAsciiSpace(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int base = 10;
  if (i < s.size() && s[i] == '0') {
    // The prefix counts only with a hex digit behind it: "0xffda59" is read in base 16 as
    // 16767577, while "0xg" stays in base 8 and yields 0.
    if (i + 2 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X') &&
        platform::IsAsciiHexDigit(s[i + 2])) {
      base = 16;
      i += 2;
    } else {
      base = 8;  // "0", "0x" without digits and "09" all read as the leading 0
    }
  }
  std::uint64_t magnitude = 0;
  const char* first = s.data() + i;
  const auto [end, ec] = std::from_chars(first, s.data() + s.size(), magnitude, base);
  // No digit was converted. An overflowing number does move `end` past its digits, so it is not
  // caught here but saturates below.
  if (end == first) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A magnitude of 2^63 is already above kMax. With a minus sign it saturates to the 64-bit
  // minimum, which is its exact value, so the negation further down can never overflow.
  if (ec == std::errc::result_out_of_range || magnitude > kMax) {
    return negative ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  }
  const auto v = static_cast<std::int64_t>(magnitude);
  return negative ? -v : v;
}

// Narrows by saturating instead of wrapping. Callers do their +1 or subtraction in 64 bits first
// and clamp afterwards, so an extreme input ends at the 32-bit limit.
std::int32_t ClampToInt32(std::int64_t v) {
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// A text that goes into a JSON value must be valid UTF-8 for the writer.
std::string JsonSafeText(std::string_view s) {
  return platform::IsValidUtf8(s) ? std::string(s) : platform::ReplaceInvalidUtf8(s);
}

// Expects a trimmed line. The blank after the dash is required, so "---", "-1" and a dash alone on
// its line are not list items.
bool IsItemLine(std::string_view trimmed) {
  return trimmed.size() >= 2 && trimmed[0] == '-' && trimmed[1] == ' ';
}

// Assigns `value` when it is non-empty.
void SetIfNonEmpty(std::string& field, std::string_view value) {
  if (!value.empty()) field.assign(value);
}

// Assigns `value` while `field` is empty and only when `value` is non-empty.
void SetWhileEmpty(std::string& field, std::string_view value) {
  if (field.empty() && !value.empty()) field.assign(value);
}

// Sets `field` when the value parses to 0 or more.
void SetNonNegativeInt(std::optional<std::int32_t>& field, std::string_view value) {
  // Text that does not parse gives the negative kNoInt, so it leaves an earlier value in place
  // just as a negative number does.
  const std::int32_t v = ParseIntOr(value, kNoInt);
  if (v >= 0) field = v;
}

enum class Section { kNone, kWeekendInfo, kSessionInfo, kDriverInfo, kCarSetup, kSplitTime, kQualify };

// A name that is not listed maps to kNone, and HandleLine then drops the lines below that header
// until the next one at column 0.
Section SectionByName(std::string_view name) {
  if (name == "WeekendInfo") return Section::kWeekendInfo;
  if (name == "SessionInfo") return Section::kSessionInfo;
  if (name == "DriverInfo") return Section::kDriverInfo;
  if (name == "CarSetup") return Section::kCarSetup;
  if (name == "SplitTimeInfo") return Section::kSplitTime;
  if (name == "QualifyResultsInfo") return Section::kQualify;
  return Section::kNone;
}

// One row of ResultsPositions while its lines are still being read. The optionals keep "not given"
// apart from 0, so that the JSON row can say null; a row whose car_idx is still -1 at the flush is
// thrown away.
struct PendingResultRow {
  std::int32_t car_idx = -1;
  std::optional<std::int32_t> position;
  std::optional<std::int32_t> class_position;
  std::optional<std::int32_t> start_position;
  std::optional<double> fastest_time;
  std::optional<double> last_time;
  std::string driver_name;
  std::string reason_out;
};

// One qualifying row in progress. The class position is held as the text writes it, counted from
// 0; the flush step adds 1.
struct PendingQualifyResult {
  std::optional<std::int32_t> car_idx;
  std::optional<std::int32_t> class_position;
};

// A list inside a section ("Sectors:", "Results:"): whether the pass is in it and the
// indentation of its header line.
struct ListState {
  bool in_list = false;
  std::size_t indent = 0;
};

// Holds the state of a single parse. Run() moves the context out at its end, so an object serves
// for one call, and the text must outlive it because text_ is only a view.
class SessionInfoParser {
 public:
  SessionInfoParser(std::string_view text, std::int32_t requested)
      : text_(text), requested_(requested) {
    // Set in advance so that the requested number is still reported when no matching session entry
    // turns up.
    ctx_.session_num = requested;
  }

  SessionContext Run() {
    // Splits at '\n' and also passes on the piece behind the last one, so a text without a final
    // newline loses nothing. After a final newline that piece is empty, and HandleLine returns
    // early.
    std::size_t pos = 0;
    for (;;) {
      const std::size_t nl = text_.find('\n', pos);
      HandleLine(text_.substr(pos, nl == std::string_view::npos ? std::string_view::npos
                                                               : nl - pos));
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    Finish();
    return std::move(ctx_);
  }

 private:
  // ---- line pass ----------------------------------------------------------------------

  void HandleLine(std::string_view line) {
    // The offset comes from pointer subtraction, so `line` must be a view into text_ and never a
    // copy. FlushPendingDriver uses these offsets to mark the byte range of a roster row.
    line_begin_ = static_cast<std::size_t>(line.data() - text_.data());
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    const std::string_view trimmed = TrimAsciiWhitespaceView(line);
    if (trimmed.empty()) return;

    // Only a line at column 0 that ends in ':' opens a section. An indented "Drivers:" is left to
    // its section's handler, and "Key: value" at column 0 does not match because it ends in its
    // value.
    if (indent == 0 && trimmed.back() == ':') {
      StartSection(trimmed);
      return;
    }
    // The dash is cut off before the split, so "- CarIdx: 3" and "CarIdx: 3" give the same key.
    // `item` remembers the dash, and `indent` still counts the blanks in front of it.
    const bool item = IsItemLine(trimmed);
    const std::optional<KeyValueView> kv =
        SplitKeyValueView(item ? TrimAsciiWhitespaceView(trimmed.substr(2)) : trimmed);

    switch (section_) {
      case Section::kNone:
        break;
      case Section::kWeekendInfo:
        if (indent >= 1 && kv) ApplyWeekendInfoKey(kv->key, kv->value);
        break;
      case Section::kSessionInfo:
        HandleSessionLine(indent, trimmed, item, kv);
        break;
      case Section::kDriverInfo:
        HandleDriverLine(indent, trimmed, item, kv);
        break;
      case Section::kCarSetup:
        if (indent >= 1) {
          // Setup lines are only collected here, with their depth, and Finish() builds the tree
          // from them. The cap keeps the conversion from size_t to int from wrapping.
          const std::size_t capped = std::min<std::size_t>(indent, std::numeric_limits<int>::max());
          setup_lines_.push_back({static_cast<int>(capped), trimmed});
        }
        break;
      case Section::kSplitTime:
        HandleListLine(indent, trimmed, item, kv, "Sectors:", sectors_list_,
                       &SessionInfoParser::FlushPendingSector,
                       &SessionInfoParser::ApplySectorKey);
        break;
      case Section::kQualify:
        HandleListLine(indent, trimmed, item, kv, "Results:", qualify_list_,
                       &SessionInfoParser::FlushPendingQualifyResult,
                       &SessionInfoParser::ApplyQualifyKey);
        break;
    }
  }

  void StartSection(std::string_view trimmed) {
    // The flushes come first because they depend on the state cleared below: FlushPendingSession
    // stores its row only while in_results_ is still true. A flush with nothing pending stores
    // nothing, so calling all four is harmless.
    FlushPendingSession();
    FlushPendingDriver();
    FlushPendingSector();
    FlushPendingQualifyResult();
    in_results_ = false;
    section_ = SectionByName(TrimAsciiWhitespaceView(trimmed.substr(0, trimmed.size() - 1)));
    sessions_in_list_ = false;
    drivers_in_list_ = false;
    sectors_list_.in_list = false;
    qualify_list_.in_list = false;
  }

  void StartSessionEntry() {
    entry_session_num_ = -1;
    // With a negative request each entry counts as current: a later entry's type replaces an
    // earlier one's, and result rows of all entries are gathered. With a request of 0 or more,
    // nothing in the entry counts until its SessionNum has matched.
    current_entry_ = requested_ < 0;
  }

  void HandleSessionLine(std::size_t indent, std::string_view trimmed, bool item,
                         const std::optional<KeyValueView>& kv) {
    if (indent >= 1 && trimmed == "Sessions:") {
      FlushPendingSession();
      sessions_in_list_ = true;
      in_results_ = false;
      StartSessionEntry();
      return;
    }
    if (!sessions_in_list_) return;
    if (indent >= 2 && trimmed == "ResultsPositions:") {
      // Closes the row of a results list that may still be open before the new header's
      // indentation is recorded.
      FlushPendingSession();
      in_results_ = true;
      results_indent_ = indent;
      return;
    }
    if (item && indent >= 1) {
      // List items may stand at the same indentation as their header. With "ResultsPositions:" at
      // 3, a dash at 3 or deeper is a result row, while a dash at 1 starts the next session.
      if (in_results_ && indent >= results_indent_) {
        FlushPendingSession();  // a new result row
        if (kv) ApplyResultPositionKey(kv->key, kv->value);
      } else {
        // A new session entry; so is any other list item inside an entry (such as the
        // fastest-lap list), whose number is then not known.
        FlushPendingSession();
        in_results_ = false;
        StartSessionEntry();
        if (kv) HandleSessionEntryKey(kv->key, kv->value, /*first_key_of_entry=*/true);
      }
      return;
    }
    if (in_results_) {
      // Plain keys of a row must be deeper than the header. With the header at 3, a key at 5
      // belongs to the row, and a key at 3 ends the list and is then read below as a key of the
      // session itself.
      if (indent > results_indent_) {
        if (kv) ApplyResultPositionKey(kv->key, kv->value);
        return;
      }
      FlushPendingSession();
      in_results_ = false;
    }
    if (indent < 2 || !kv) return;
    HandleSessionEntryKey(kv->key, kv->value, /*first_key_of_entry=*/false);
  }

  void HandleSessionEntryKey(std::string_view key, std::string_view value,
                             bool first_key_of_entry) {
    const bool session_num_key = key == "SessionNum";
    if (session_num_key) {
      // A number that does not parse keeps the value the entry already had. The match is decided
      // before ApplySessionKey runs, so the SessionNum line that selects an entry is itself
      // applied; with a session requested, keys of the entry that come before it are dropped.
      entry_session_num_ = ParseIntOr(value, entry_session_num_);
      if (requested_ >= 0 && entry_session_num_ >= 0) {
        current_entry_ = requested_ == entry_session_num_;
      }
    }
    // The first key alone can mark a match only when no particular session was requested, since
    // current_entry_ is then true from the start of the entry.
    if (current_entry_ && (session_num_key || first_key_of_entry)) {
      ctx_.session_row_matched = true;
    }
    ApplySessionKey(key, value);
  }

  void HandleDriverLine(std::size_t indent, std::string_view trimmed, bool item,
                        const std::optional<KeyValueView>& kv) {
    if (indent >= 1 && trimmed == "Drivers:") {
      drivers_in_list_ = true;
      current_car_idx_ = -1;
      entry_is_player_ = false;
      return;
    }
    // DriverInfo's own keys, such as DriverCarIdx and PaceCarIdx, are read only ahead of the
    // Drivers list. The rows depend on them to recognise the player and the pace car.
    if (indent >= 1 && !drivers_in_list_) {
      if (kv) ApplyDriverInfoKey(kv->key, kv->value);
      return;
    }
    if (item && indent >= 1) {
      // The flush has to precede the resets: it stores the previous row and, for a pace car, ends
      // the skipped range at the start of this line. Only then does pending_driver_begin_ move on
      // to the new row.
      FlushPendingDriver();
      current_car_idx_ = -1;
      entry_is_player_ = false;
      pending_driver_ = DriverEntry{};
      driver_pending_ = true;
      pending_driver_begin_ = line_begin_;
      // The first key of a row gets -1 as fallback, so an unreadable CarIdx cannot inherit the
      // previous car's index. On later lines the fallback is the index the row already has.
      if (kv) HandleDriverKey(kv->key, kv->value, -1);
      return;
    }
    if (indent >= 2) {
      driver_pending_ = true;
      if (kv) HandleDriverKey(kv->key, kv->value, current_car_idx_);
    }
  }

  void HandleDriverKey(std::string_view key, std::string_view value, std::int32_t fallback) {
    ApplyDriverKey(key, value);
    if (key == "CarIdx") {
      current_car_idx_ = ParseIntOr(value, fallback);
      // PlayerCarIdx takes precedence and DriverCarIdx stands in for it. The row is recognised at
      // its CarIdx line, so keys of the row that come before that line reach the roster entry but
      // not the player's fields.
      const std::int32_t player =
          ctx_.player_car_idx >= 0 ? ctx_.player_car_idx : ctx_.driver_car_idx;
      entry_is_player_ = player >= 0 && player == current_car_idx_;
      if (entry_is_player_) ctx_.driver_row_matched = true;
    } else if (key == "UserName" && current_car_idx_ >= 0) {
      // Stored as written, even where the roster entry refuses the name, and used later to name
      // result rows. It needs CarIdx to have been read earlier in the row.
      user_names_[current_car_idx_].assign(value);
    } else if (key == "CarIsPaceCar") {
      pending_is_pace_car_ = ParseIntOr(value, 0) == 1;
    } else if (key == "IsSpectator") {
      pending_is_spectator_ = ParseIntOr(value, 0) == 1;
    }
    ApplyPlayerDriverKey(key, value);
  }

  using FlushFn = void (SessionInfoParser::*)();
  using ApplyFn = void (SessionInfoParser::*)(std::string_view, std::string_view);

  // Shared by the sector and qualifying lists, which differ only in header text, list state and
  // the two member functions passed in. With the header at indent 1, a dash at 1 or deeper starts
  // a row and keys at 2 or deeper continue it; anything shallower stores the last row and closes
  // the list.
  void HandleListLine(std::size_t indent, std::string_view trimmed, bool item,
                      const std::optional<KeyValueView>& kv, std::string_view header,
                      ListState& list, FlushFn flush, ApplyFn apply) {
    if (indent >= 1 && trimmed == header) {
      (this->*flush)();
      list.in_list = true;
      list.indent = indent;
      return;
    }
    if (!list.in_list) return;
    if (item && indent >= 1) {
      (this->*flush)();
      if (indent < list.indent) {
        list.in_list = false;
      } else if (kv) {
        (this->*apply)(kv->key, kv->value);
      }
      return;
    }
    if (indent > list.indent) {
      if (kv) (this->*apply)(kv->key, kv->value);
    } else {
      (this->*flush)();
      list.in_list = false;
    }
  }

  // ---- key tables ---------------------------------------------------------------------

  void ApplyWeekendInfoKey(std::string_view key, std::string_view value) {
    // Each key of the section is kept here as text, known or not. When a key is repeated the last
    // value wins, which need not hold for the typed fields filled below.
    ctx_.weekend_info_fields.insert_or_assign(std::string(key), std::string(value));
    SessionContext& c = ctx_;
    if (key == "TrackDisplayName") {
      c.track_display_name.assign(value);
    } else if (key == "TrackName") {
      c.track_name.assign(value);
    } else if (key == "TrackNameShort") {
      c.track_short_name.assign(value);
    } else if (key == "TrackConfigName") {
      // TrackConfigName replaces whatever is there, while the two aliases below only fill a blank.
      // The proper name therefore wins in either order, and an empty value erases nothing.
      SetIfNonEmpty(c.track_config_name, value);
    } else if (key == "TrackConfig" || key == "TrackLayoutName") {
      SetWhileEmpty(c.track_config_name, value);
    } else if (key == "TrackID" || key == "TrackId") {
      c.track_id.assign(value);
      const std::int32_t n = ParseIntOr(value, kNoInt);
      // The text id is stored in any case, but the number changes only when the value parses, so a
      // non-numeric id leaves the earlier number alone.
      if (n != kNoInt) c.track_id_number = n;
    } else if (key == "TrackLength") {
      c.track_length_m = KilometresToMetres(value);
    } else if (key == "TrackLengthOfficial") {
      const std::optional<double> km = ParseOptionalDouble(value);
      if (km && *km > 0) c.track_length_official_m = *km * 1000.0;
    } else if (key == "TrackPitSpeedLimit") {
      c.track_pit_speed_limit_mps = ParsePitSpeedLimit(value);
    } else if (key == "EventType") {
      c.event_type.assign(value);
    } else if (ApplySeriesKey(key, value)) {
    } else if (key == "SessionID" || key == "SessionId") {
      c.sim_session_id.assign(value);
    } else if (key == "SubSessionID" || key == "SubSessionId") {
      c.subsession_id.assign(value);
    } else if (key == "Category" || key == "SeriesCategory" || key == "SeriesCategoryName" ||
               key == "SeriesType" || key == "WeekendCategory" || key == "CategoryID" ||
               key == "CategoryId") {
      // Several keys can carry a category. The first value that normalises to something other than
      // "unknown" stays, separately for the discipline and the road category.
      if (c.iracing_discipline == "unknown") c.iracing_discipline = NormalizeTrackCategory(value);
      if (c.iracing_road_category == "unknown") {
        c.iracing_road_category = NormalizeCarCategory(value);
      }
    }
    // Called for each key because the fixed-setup flags are not part of the chain above.
    ApplySetupModeKey(key, value);
  }

  // Series name, id and ranked flag, shared by WeekendInfo and the session entries.
  bool ApplySeriesKey(std::string_view key, std::string_view value) {
    // Returns true for a key of this group even when its value was empty or unreadable.
    // ApplyWeekendInfoKey calls this inside its else-if chain and relies on the result to stop
    // there.
    if (key == "SeriesName" || key == "SeriesLongName" || key == "SeriesShortName") {
      SetWhileEmpty(ctx_.series_name_raw, value);
    } else if (key == "SeriesID" || key == "SeriesId") {
      SetWhileEmpty(ctx_.series_id_raw, value);
    } else if (key == "OfficialSession" || key == "IsOfficialSession" ||
               key == "SessionOfficial" || key == "IsRanked") {
      if (const std::optional<bool> b = ParseOptionalBool(value)) ctx_.is_ranked_raw = b;
    } else {
      return false;
    }
    return true;
  }

  void ApplySessionKey(std::string_view key, std::string_view value) {
    // Drops keys of sessions other than the requested one. Values that do pass are written over
    // those from WeekendInfo, such as the session ids, provided they are not empty.
    if (!current_entry_ && requested_ >= 0) return;
    SessionContext& c = ctx_;
    if (key == "SessionType") {
      c.session_type.assign(value);
    } else if (key == "SessionName") {
      SetIfNonEmpty(c.session_name, value);
    } else if (key == "SessionID" || key == "SessionId") {
      SetIfNonEmpty(c.sim_session_id, value);
    } else if (key == "SubSessionID" || key == "SubSessionId") {
      SetIfNonEmpty(c.subsession_id, value);
    } else if (key == "SessionNum") {
      c.session_num = ParseIntOr(value, entry_session_num_);
    } else {
      ApplySeriesKey(key, value);
    }
    ApplySetupModeKey(key, value);
  }

  void ApplySetupModeKey(std::string_view key, std::string_view value) {
    if (key != "SeriesFixedSetup" && key != "IsFixedSetup" && key != "FixedSetup" &&
        key != "SessionIsFixed" && key != "WeekendIsFixed") {
      return;
    }
    // The raw flag and setup_mode change together, so they cannot disagree at this point. A value
    // that is no boolean changes neither; among readable ones the last wins.
    if (const std::optional<bool> fixed = ParseOptionalBool(value)) {
      ctx_.series_fixed_flag_raw = fixed;
      ctx_.setup_mode = *fixed ? "fixed" : "open";
    }
  }

  void ApplyResultPositionKey(std::string_view key, std::string_view value) {
    PendingResultRow& r = pending_row_;
    if (key == "CarIdx") {
      // An unreadable CarIdx keeps the row's index, whereas the optional fields below are replaced
      // by whatever their parser returns, including "absent".
      r.car_idx = ParseIntOr(value, r.car_idx);
    } else if (key == "Position" || key == "Pos") {
      r.position = ParseOptionalInt(value);
    } else if (key == "ClassPosition" || key == "ClassPos") {
      r.class_position = ParseOptionalInt(value);
    } else if (key == "StartPosition" || key == "StartPos") {
      r.start_position = ParseOptionalInt(value);
    } else if (key == "FastestTime") {
      r.fastest_time = ParseOptionalDouble(value);
    } else if (key == "LastTime") {
      r.last_time = ParseOptionalDouble(value);
    } else if (key == "UserName" || key == "DriverName") {
      r.driver_name.assign(value);
    } else if (key == "ReasonOutStr") {
      r.reason_out.assign(value);
    }
  }

  void ApplyDriverInfoKey(std::string_view key, std::string_view value) {
    SessionContext& c = ctx_;
    if (key == "DriverCarIdx") {
      c.driver_car_idx = ParseIntOr(value, c.driver_car_idx);
      // Set even if the value did not parse. Spectating() needs to know that the line was there,
      // because an index of -1 alone would look the same as a text without it.
      driver_car_idx_read_ = true;
    } else if (key == "PlayerCarIdx") {
      c.player_car_idx = ParseIntOr(value, c.player_car_idx);
    } else if (key == "PaceCarIdx") {
      c.pace_car_idx = ParseIntOr(value, c.pace_car_idx);
    } else if (key == "DriverCarSLShiftRPM") {
      c.driver_car_sl_shift_rpm = ParseOptionalDouble(value);
    } else if (key == "DriverCarSLBlinkRPM") {
      c.driver_car_sl_blink_rpm = ParseOptionalDouble(value);
    } else if (key == "DriverCarFuelMaxLtr") {
      c.driver_car_fuel_max_ltr = ParseOptionalDouble(value);
    } else if (key == "DriverCarMaxFuelPct") {
      c.driver_car_max_fuel_pct = ParseOptionalDouble(value);
    } else if (key == "DriverPitTrkPct") {
      c.driver_pit_trk_pct = ParseOptionalDouble(value);
    }
  }

  void ApplyDriverKey(std::string_view key, std::string_view value) {
    DriverEntry& d = pending_driver_;
    // An empty name and "*" are both treated as no name, so they neither set nor clear a name
    // field.
    const bool named = !value.empty() && value != "*";
    if (key == "CarIdx") {
      d.car_idx = ParseIntOr(value, d.car_idx);
    } else if (key == "UserName") {
      if (named) d.user_name.assign(value);
    } else if (key == "AbbrevName") {
      if (named) d.abbrev_name.assign(value);
    } else if (key == "TeamName") {
      if (named) d.team_name.assign(value);
    } else if (key == "Initials") {
      if (named) d.initials.assign(value);
    } else if (key == "UserID" || key == "UserId") {
      SetIfNonEmpty(d.user_id, value);
    } else if (key == "CarNumber" || key == "CarNumRaw") {
      SetIfNonEmpty(d.car_number, value);
    } else if (key == "CarScreenName") {
      // The screen name always replaces car_name. CarName and CarClassShortName only fill it while
      // it is empty, so of those two the one read first stays until a screen name arrives.
      SetIfNonEmpty(d.car_screen_name, value);
      SetIfNonEmpty(d.car_name, value);
    } else if (key == "CarName") {
      SetWhileEmpty(d.car_name, value);
    } else if (key == "CarClassShortName") {
      SetWhileEmpty(d.car_name, value);
      SetWhileEmpty(d.car_class_name, value);
    } else if (key == "CarClassName") {
      SetWhileEmpty(d.car_class_name, value);
    } else if (key == "CarPath") {
      SetIfNonEmpty(d.car_path, value);
    } else if (key == "CarID") {
      d.car_id = ParseIntOr(value, d.car_id);
    } else if (key == "CarClassID") {
      d.car_class_id = ParseIntOr(value, d.car_class_id);
    } else if (key == "IRating" || key == "iRating") {
      SetNonNegativeInt(d.irating, value);
    } else if (key == "LicString") {
      SetIfNonEmpty(d.lic_string, value);
    } else if (key == "FlairShortName" || key == "CountryCode") {
      // Short names and FlairName only fill a blank code, while a FlairID that maps to a code
      // replaces it. The numeric id therefore decides in whichever order the three keys come.
      // Short names over 3 bytes are ignored.
      if (d.country_code.empty() && named && value.size() <= 3) d.country_code.assign(value);
    } else if (key == "FlairID") {
      if (!value.empty()) SetIfNonEmpty(d.country_code, CountryCodeFromFlairId(ParseIntOr(value, -1)));
    } else if (key == "FlairName") {
      if (d.country_code.empty() && named) d.country_code = CountryCodeFromName(value);
    } else if (key == "CarClassColor") {
      if (const std::optional<std::int64_t> color = ParseIntegerAutoBase(value)) {
        // Accepts only what fits in 24 bits: "0xffda59" is stored as 16767577, and a negative or
        // larger number leaves the colour as it was.
        if (*color >= 0 && *color <= 0xFFFFFF) d.car_class_color = static_cast<std::int32_t>(*color);
      }
    } else if (key == "CarClassEstLapTime") {
      const std::optional<double> t = ParseOptionalDouble(value);
      if (t && *t > 0) d.car_class_est_lap_time = t;
    }
  }

  void ApplyPlayerDriverKey(std::string_view key, std::string_view value) {
    // Copies the player's row into the context's own fields as it is read. Unlike pending_driver_,
    // these fields are not reset between rows, so values are mostly written only when they are not
    // empty.
    if (!entry_is_player_) return;
    SessionContext& c = ctx_;
    if (key == "UserName") {
      SetIfNonEmpty(c.driver_user_name, value);
    } else if (key == "UserID" || key == "UserId") {
      SetIfNonEmpty(c.driver_user_id, value);
    } else if (key == "CarNumber" || key == "CarNumRaw") {
      SetIfNonEmpty(c.car_number, value);
    } else if (key == "CarScreenName") {
      SetIfNonEmpty(c.car_screen_name, value);
      SetIfNonEmpty(c.car_display_name, value);
    } else if (key == "CarName") {
      SetWhileEmpty(c.car_display_name, value);
    } else if (key == "CarClassShortName") {
      SetWhileEmpty(c.car_display_name, value);
      SetWhileEmpty(c.car_class_name, value);
    } else if (key == "CarClassName") {
      SetWhileEmpty(c.car_class_name, value);
    } else if (key == "CarPath") {
      SetIfNonEmpty(c.car_path, value);
    } else if (key == "CarID") {
      c.car_id = ParseIntOr(value, c.car_id);
    } else if (key == "CarClassID") {
      c.car_class_id = ParseIntOr(value, c.car_class_id);
    } else if (key == "IRating" || key == "iRating") {
      SetNonNegativeInt(c.irating, value);
    } else if (key == "LicString") {
      // The text the driver sees decides the class and rating whenever it names a class,
      // whichever of the numeric keys came before or after it.
      if (value.empty()) return;
      c.license_string.assign(value);
      LicenseInfo lic = ParseLicenseString(value);
      if (lic.license_class != "unknown") {
        c.iracing_license_class = std::move(lic.license_class);
        c.iracing_safety_rating = lic.rating;
        licence_from_text_ = true;
        return;
      }
      // The text named no class, so its rating only fills a gap and licence_from_text_ stays
      // false. The numeric keys can then still set both class and rating.
      if (!c.iracing_safety_rating) c.iracing_safety_rating = lic.rating;
    } else if (key == "LicLevel" || key == "LicenseLevel" || key == "LicenseClass") {
      // Four levels per class: rookie 1-4, D 5-8, C 9-12, B 13-16, A 17-20.
      static constexpr const char* kClasses[] = {"rookie", "d", "c", "b", "a"};
      const std::int32_t level = ParseIntOr(value, kNoInt);
      if (!licence_from_text_ && level >= 1 && level <= 20) {
        // Integer division picks the class: level 8 gives 7 / 4 = 1, "d", and level 9 gives 8 / 4
        // = 2, "c". The range check above keeps the index between 0 and 4.
        c.iracing_license_class = kClasses[(level - 1) / 4];
      }
    } else if (key == "LicSubLevel" || key == "LicenseSubLevel") {
      // The safety rating in hundredths: 1 is 0.01, 423 is 4.23.
      const std::optional<double> sr = ParseOptionalDouble(value);
      if (sr && !licence_from_text_) c.iracing_safety_rating = *sr / 100.0;
    } else if (key == "SafetyRating") {
      const std::optional<double> sr = ParseOptionalDouble(value);
      // This key is accepted in either scale. Above 10 it is taken as hundredths, so 350 becomes
      // 3.5, while 3.5 is kept as it is.
      if (sr && !licence_from_text_) c.iracing_safety_rating = *sr > 10 ? *sr / 100.0 : *sr;
    } else if (key == "MPRNum" || key == "MPR") {
      SetNonNegativeInt(c.iracing_mpr, value);
    } else if (key == "SetupName" || key == "CarSetupName" || key == "Setup") {
      SetIfNonEmpty(c.setup_name, value);
    } else if (key == "SetupId" || key == "CarSetupID" || key == "SetupID") {
      SetIfNonEmpty(c.setup_id, value);
    }
  }

  void ApplySectorKey(std::string_view key, std::string_view value) {
    if (key == "SectorNum") {
      pending_sector_.sector_num = ParseOptionalInt(value);
    } else if (key == "SectorStartPct") {
      pending_sector_.start_pct = ParseOptionalDouble(value);
    }
  }

  void ApplyQualifyKey(std::string_view key, std::string_view value) {
    if (key == "CarIdx") {
      pending_qualify_.car_idx = ParseOptionalInt(value);
    } else if (key == "ClassPosition") {
      pending_qualify_.class_position = ParseOptionalInt(value);
    }
  }

  static double KilometresToMetres(std::string_view value) {
    // A missing, zero or negative length becomes -1.0, the context's mark for an unknown length,
    // and so leaves FillMissingFromRawText free to try again. A parsed 2.5 gives 2500 m.
    const std::optional<double> km = ParseOptionalDouble(value);
    return km && *km > 0 ? *km * 1000.0 : -1.0;
  }

  // ---- flush steps --------------------------------------------------------------------

  void FlushPendingDriver() {
    if (driver_pending_) {
      const std::int32_t idx = pending_driver_.car_idx;
      // A pace car is known by its own flag or by PaceCarIdx. The index must be 0 or more, since
      // pace_car_idx is -1 when unknown and would otherwise match a row without an index. Its byte
      // range is skipped later, so that the raw-text search does not take its name or car for the
      // player's.
      if (pending_is_pace_car_ || (idx >= 0 && idx == ctx_.pace_car_idx)) {
        raw_text_scope_.skipped.push_back({pending_driver_begin_, line_begin_});
      }
      if (pending_is_spectator_ && idx >= 0) spectator_cars_.push_back(idx);
    }
    // Cleared on each call, stored row or not, so that one car's flags never reach the next.
    pending_is_pace_car_ = false;
    pending_is_spectator_ = false;
    if (driver_pending_ && pending_driver_.car_idx >= 0) {
      // Maps the car index to the slot the entry is about to take. A repeated index finds the old
      // slot and replaces the entry there, which keeps the first-seen order and one entry per car.
      // Rows without a valid index are dropped.
      const auto [it, inserted] =
          driver_index_.try_emplace(pending_driver_.car_idx, ctx_.drivers.size());
      if (inserted) {
        ctx_.drivers.push_back(std::move(pending_driver_));
      } else {
        ctx_.drivers[it->second] = std::move(pending_driver_);
      }
    }
    pending_driver_ = DriverEntry{};
    driver_pending_ = false;
  }

  void FlushPendingSession() {
    // The row is written only if it belongs to a wanted session and a results list is open. It is
    // cleared in either case, so nothing carries over into the next row.
    if (current_entry_ && in_results_) ResultPositionsToJson(pending_row_);
    pending_row_ = PendingResultRow{};
  }

  void FlushPendingSector() {
    // A sector without a start is dropped, and Finish() relies on that when it dereferences
    // start_pct unchecked. A missing sector number is accepted and sorts last.
    if (pending_sector_.start_pct) sectors_.push_back(pending_sector_);
    pending_sector_ = SectorEntry{};
  }

  void FlushPendingQualifyResult() {
    if (pending_qualify_.car_idx) {
      const std::optional<std::int32_t>& cls = pending_qualify_.class_position;
      // The text counts class positions from 0 and the result from 1: 0 becomes 1, and a missing
      // one becomes -1. The sum is formed in 64 bits, so the largest 32-bit value cannot overflow.
      ctx_.qualify_results.push_back(
          {*pending_qualify_.car_idx, cls ? ClampToInt32(std::int64_t{*cls} + 1) : -1});
    }
    pending_qualify_ = PendingQualifyResult{};
  }

  // Rows are written with their own names; names from the Drivers list and the player's
  // positions are filled in once the whole text is read (the results come before the
  // roster in the simulator's text).
  void ResultPositionsToJson(const PendingResultRow& row) {
    if (row.car_idx < 0) return;
    const std::string_view name = row.driver_name;
    // Missing values are written as null instead of being left out, so each row has the same keys
    // and ResolveResultRows can index them directly.
    auto int_or_null = [](const std::optional<std::int32_t>& v) {
      return v ? nlohmann::json(*v) : nlohmann::json();
    };
    auto double_or_null = [](const std::optional<double>& v) {
      return v ? nlohmann::json(*v) : nlohmann::json();
    };
    nlohmann::json reason =
        row.reason_out.empty() ? nlohmann::json() : nlohmann::json(JsonSafeText(row.reason_out));
    nlohmann::json out = nlohmann::json::object();
    out["car_idx"] = row.car_idx;
    out["position"] = int_or_null(row.position);
    out["finish_position"] = out["position"];
    out["overall_position"] = out["position"];
    // Kept here as the text gives it. Only the copy that Finish() puts into the roster entry is
    // raised by 1, so the two differ by one for the same car.
    out["class_position"] = int_or_null(row.class_position);
    out["start_position"] = int_or_null(row.start_position);
    out["fastest_time"] = double_or_null(row.fastest_time);
    out["last_time"] = double_or_null(row.last_time);
    out["driver_name"] = name.empty() ? nlohmann::json() : nlohmann::json(JsonSafeText(name));
    out["reason_out"] = reason;
    out["reason_out_str"] = std::move(reason);
    // The value starts as null and becomes an array with the first row stored, so null means that
    // no usable result row was found.
    if (!ctx_.race_results_positions.is_array()) {
      ctx_.race_results_positions = nlohmann::json::array();
    }
    ctx_.race_results_positions.push_back(std::move(out));
  }

  void ResolveResultRows() {
    SessionContext& c = ctx_;
    if (!c.race_results_positions.is_array()) return;
    // Points into the array, which is safe because the loop changes rows in place but never adds
    // or removes one. If the player's car occurs more than once, the last row is used.
    const nlohmann::json* player_row = nullptr;
    for (nlohmann::json& row : c.race_results_positions) {
      const std::int32_t idx = ClampToInt32(row["car_idx"].get<std::int64_t>());
      // A name given in the result row itself wins; the roster's name only replaces a null. Cars
      // without a roster name keep the null.
      if (row["driver_name"].is_null()) {
        if (const auto it = user_names_.find(idx); it != user_names_.end() && !it->second.empty()) {
          row["driver_name"] = JsonSafeText(it->second);
        }
      }
      if (c.player_car_idx >= 0 && idx == c.player_car_idx) player_row = &row;
    }
    if (player_row == nullptr) return;
    auto read_int = [](const nlohmann::json& v) -> std::optional<std::int32_t> {
      if (!v.is_number_integer()) return std::nullopt;
      return ClampToInt32(v.get<std::int64_t>());
    };
    c.player_start_position = read_int((*player_row)["start_position"]);
    c.player_finish_position = read_int((*player_row)["position"]);
    if (c.player_start_position && c.player_finish_position) {
      // Positive means places gained: start 8 and finish 3 give 5, start 3 and finish 8 give -5.
      // It stays absent unless both positions are known.
      c.player_positions_gained_net =
          ClampToInt32(std::int64_t{*c.player_start_position} - *c.player_finish_position);
    }
  }

  // A spectator watches from no car of its own: DriverCarIdx is -1, or the row it names is a
  // spectator's.
  bool Spectating() const {
    // A negative index counts only if a DriverCarIdx line was read. Without such a line the user
    // is not taken for a spectator, and the raw-text search may still look for the driver.
    const std::int32_t idx = ctx_.driver_car_idx;
    if (driver_car_idx_read_ && idx < 0) return true;
    return idx >= 0 &&
           std::find(spectator_cars_.begin(), spectator_cars_.end(), idx) != spectator_cars_.end();
  }

  // ---- after the pass -----------------------------------------------------------------

  void Finish() {
    // Must come before the driver flush: with no further line to mark the end, the last row's
    // skipped range has to run to the end of the text.
    line_begin_ = text_.size();
    FlushPendingDriver();
    FlushPendingSession();
    FlushPendingSector();
    FlushPendingQualifyResult();
    SessionContext& c = ctx_;

    if (!sectors_.empty()) {
      // Only the order survives into sector_start_pcts, not the sector numbers, so the sort has to
      // come before the copy.
      SortSectorsByNumber(sectors_.data(), sectors_.data() + sectors_.size());
      c.sector_start_pcts.reserve(sectors_.size());
      for (const SectorEntry& s : sectors_) {
        c.sector_start_pcts.push_back(static_cast<float>(*s.start_pct));
      }
    }

    // Joins results to roster entries by car index. It waits until the text is read because the
    // results may come before the roster; rows for cars that are not in the roster are passed
    // over.
    if (c.race_results_positions.is_array()) {
      for (const nlohmann::json& row : c.race_results_positions) {
        const auto idx = row.find("car_idx");
        if (idx == row.end() || !idx->is_number_integer()) continue;
        const auto entry = driver_index_.find(ClampToInt32(idx->get<std::int64_t>()));
        if (entry == driver_index_.end()) continue;
        DriverEntry& d = c.drivers[entry->second];
        if (const auto p = row.find("position"); p != row.end() && p->is_number_integer()) {
          // A position of 0 or below leaves the entry at -1. The class position below is
          // different: there 0 is valid and becomes 1.
          if (p->get<std::int64_t>() > 0) d.position = ClampToInt32(p->get<std::int64_t>());
        }
        if (const auto p = row.find("class_position");
            p != row.end() && p->is_number_integer() && p->get<std::int64_t>() >= 0) {
          d.class_position = ClampToInt32(p->get<std::int64_t>() + 1);
        }
        // Lap times count only above zero, so a zero or negative time leaves the -1.0 that marks a
        // missing one.
        if (const auto t = row.find("fastest_time");
            t != row.end() && t->is_number() && t->get<double>() > 0) {
          d.fastest_time = t->get<double>();
        }
        if (const auto t = row.find("last_time");
            t != row.end() && t->is_number() && t->get<double>() > 0) {
          d.last_time = t->get<double>();
        }
      }
    }

    // These steps build on each other. The player index is settled first, the spectator test then
    // tells FillMissingFromRawText whether to search for a driver, and ResolveResultRows comes
    // last because it needs the final player index.
    if (c.player_car_idx < 0 && c.driver_car_idx >= 0) c.player_car_idx = c.driver_car_idx;
    raw_text_scope_.spectator = Spectating();
    c.driver_is_spectator = raw_text_scope_.spectator;
    FillMissingFromRawText(text_, c, raw_text_scope_);
    ResolveResultRows();
    if (c.session_name.empty() && !c.session_type.empty()) c.session_name = c.session_type;
    // A last resort for when no flag decided the mode: a setup name containing "fixed", in any
    // letter case, is enough. A name without it proves nothing, so the mode stays "unknown" and
    // does not become "open".
    if (c.setup_mode == "unknown" && !c.setup_name.empty() &&
        platform::AsciiLower(c.setup_name).find("fixed") != std::string::npos) {
      c.setup_mode = "fixed";
    }
    if (!setup_lines_.empty()) {
      const nlohmann::json setup = CarSetupLinesToJson(setup_lines_);
      // If no line gave a usable key, raw_setup_json stays empty instead of holding "{}". The
      // replace handler makes dump() substitute invalid UTF-8 where it would otherwise throw.
      if (!setup.empty()) {
        c.raw_setup_json = setup.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
    }
    if (c.iracing_license_class.empty()) c.iracing_license_class = "unknown";
    // The display name is completed first because the class name on the next line falls back to
    // it.
    if (c.car_display_name.empty()) c.car_display_name = c.car_screen_name;
    if (c.car_class_name.empty()) c.car_class_name = c.car_display_name;
    c.EvaluateCompleteness();
  }

  const std::string_view text_;
  const std::int32_t requested_;
  SessionContext ctx_;
  Section section_ = Section::kNone;

  bool sessions_in_list_ = false;
  std::int32_t entry_session_num_ = -1;
  // Whether the session entry being read is wanted; it gates both its keys and its result rows.
  bool current_entry_ = false;
  bool in_results_ = false;
  std::size_t results_indent_ = 0;
  PendingResultRow pending_row_;

  std::size_t line_begin_ = 0;  // offset of the line being handled

  bool drivers_in_list_ = false;
  bool driver_car_idx_read_ = false;
  bool licence_from_text_ = false;  // a LicString named the class
  // Car index of the roster row being read, -1 until its CarIdx has been seen.
  std::int32_t current_car_idx_ = -1;
  bool entry_is_player_ = false;
  bool driver_pending_ = false;
  DriverEntry pending_driver_;
  // Car index to position in ctx_.drivers. Positions stay valid when the vector grows, which
  // pointers to its entries would not.
  std::unordered_map<std::int32_t, std::size_t> driver_index_;
  std::unordered_map<std::int32_t, std::string> user_names_;
  std::size_t pending_driver_begin_ = 0;
  bool pending_is_pace_car_ = false;
  bool pending_is_spectator_ = false;
  // Cars whose row was flagged as a spectator's. They are gathered during the pass and compared
  // with the driver's car only at the end.
  std::vector<std::int32_t> spectator_cars_;
  RawTextScope raw_text_scope_;

  ListState sectors_list_;
  SectorEntry pending_sector_;
  std::vector<SectorEntry> sectors_;

  ListState qualify_list_;
  PendingQualifyResult pending_qualify_;

  std::vector<SetupLine> setup_lines_;
};

}  // namespace

// A negative session number accepts all session entries; otherwise only the entry with that
// SessionNum supplies session data and results. `text` has to stay alive during the call, as the
// parser works on views into it.
SessionContext ParseSessionInfoYaml(std::string_view text, std::int32_t requested_session_num) {
  return SessionInfoParser(text, requested_session_num).Run();
}

SessionContext ParseSessionInfo(std::string_view text, std::int32_t requested_session_num) {
  return ParseSessionInfoYaml(text, requested_session_num);
}

// Rebuilds the setup tree from indentation alone. For "Tires:" at 1, "LeftFront:" at 2, "Pressure:
// 165" at 3 and "RightFront:" at 2, the last line closes LeftFront and becomes its sibling inside
// Tires. Values stay text, and a line that is neither a header nor a "key: value" pair is skipped.
nlohmann::json CarSetupLinesToJson(const std::vector<SetupLine>& lines) {
  nlohmann::json root = nlohmann::json::object();
  // The open objects from the root down, each with its indentation. The root's -1 lies below any
  // real indentation, and the size check in the loop keeps it from being popped. The pointers hold
  // because nlohmann::json keeps object members in a std::map by default, where inserting a
  // sibling moves nothing.
  std::vector<std::pair<int, nlohmann::json*>> stack{{-1, &root}};
  for (const SetupLine& line : lines) {
    while (stack.size() > 1 && stack.back().first >= line.indent) stack.pop_back();
    nlohmann::json& parent = *stack.back().second;
    if (!parent.is_object()) continue;
    const std::string_view t = line.text;
    if (!t.empty() && t.back() == ':') {
      const std::string_view key = TrimAsciiWhitespaceView(t.substr(0, t.size() - 1));
      if (key.empty()) continue;
      nlohmann::json& child = parent[JsonSafeText(key)];
      // A repeated header starts again with an empty object. No stack pointer can lead into the
      // old one, since everything at this depth or deeper was popped above.
      child = nlohmann::json::object();
      stack.emplace_back(line.indent, &child);
      continue;
    }
    // Splits at the first ": ", so a value may contain further colons: "Notes: a: b" gives the key
    // "Notes" and the value "a: b".
    const std::size_t sep = t.size() >= 2 ? t.find(": ") : std::string_view::npos;
    if (sep == std::string_view::npos) continue;
    const std::string_view key = TrimAsciiWhitespaceView(t.substr(0, sep));
    if (key.empty()) continue;
    parent[JsonSafeText(key)] = JsonSafeText(TrimAsciiWhitespaceView(t.substr(sep + 2)));
  }
  return root;
}

std::optional<std::string> FindKeyValueInText(std::string_view text, std::string_view key,
                                              std::span<const TextRange> skipped) {
  // An empty key would match at every offset, so it is refused at once.
  if (key.empty()) return std::nullopt;
  auto is_skipped = [&](std::size_t at) {
    return std::any_of(skipped.begin(), skipped.end(),
                       [at](const TextRange& r) { return at >= r.begin && at < r.end; });
  };
  // Looks for the key itself and checks that it starts its line (after blanks, or after a
  // byte-order mark) and is followed by ':'; same answer as trimming every line, without
  // walking the text line by line.
  auto find_key = [&](std::size_t from) -> std::size_t {
    if (from >= text.size()) return std::string_view::npos;
    const void* hit = memmem(text.data() + from, text.size() - from, key.data(), key.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data())
               : std::string_view::npos;
  };
  for (std::size_t at = find_key(0); at != std::string_view::npos; at = find_key(at + 1)) {
    const std::size_t colon = at + key.size();
    // The colon must follow directly, so "TrackName" does not match inside "TrackNameShort:". A
    // hit in a skipped range is passed over, and the search goes on one byte further.
    if (colon >= text.size() || text[colon] != ':' || is_skipped(at)) continue;
    const std::size_t nl_before = text.rfind('\n', at);
    const std::size_t line_start = nl_before == std::string_view::npos ? 0 : nl_before + 1;
    std::string_view lead = text.substr(line_start, at - line_start);
    while (!lead.empty() && platform::IsAsciiSpace(lead.front())) lead.remove_prefix(1);
    // Other text in front of the key rules the hit out: "SessionID" inside "SubSessionID:" has
    // "Sub" before it. A list dash counts as such text too, so a key on a "- " line is not found
    // here.
    if (!lead.empty() && lead != "\xEF\xBB\xBF") continue;
    const std::size_t nl_after = text.find('\n', colon);
    const std::string_view line = text.substr(
        line_start, nl_after == std::string_view::npos ? std::string_view::npos
                                                       : nl_after - line_start);
    if (const std::optional<KeyValueView> kv = SplitKeyValueView(TrimAsciiWhitespaceView(line))) {
      return std::string(kv->value);
    }
  }
  return std::nullopt;
}

// Second chance for fields the line pass left unset, searched by key name without regard to
// sections. Only missing values are touched, and the first match outside the skipped ranges is
// used.
void FillMissingFromRawText(std::string_view text, SessionContext& c, const RawTextScope& scope) {
  auto find = [&](std::string_view key) { return FindKeyValueInText(text, key, scope.skipped); };
  auto fill_text = [&](std::string& field, std::string_view key) {
    if (!field.empty()) return;
    if (std::optional<std::string> v = find(key)) field = std::move(*v);
  };
  auto fill_index = [&](std::int32_t& field, std::string_view key) {
    if (field >= 0) return;
    if (const std::optional<std::string> v = find(key)) {
      // An unreadable value gives -1, so the field still counts as missing.
      field = ParseIntOr(*v, -1);
    }
  };
  fill_text(c.track_display_name, "TrackDisplayName");
  fill_text(c.track_name, "TrackName");
  fill_text(c.track_short_name, "TrackNameShort");
  fill_text(c.track_id, "TrackID");
  if (c.track_length_m <= 0) {
    if (const std::optional<std::string> v = find("TrackLength")) {
      const std::optional<double> km = ParseOptionalDouble(*v);
      c.track_length_m = km && *km > 0 ? *km * 1000.0 : -1.0;
    }
  }
  // The order of the three calls is their priority: each one acts only if the field is still empty
  // after the one before it.
  fill_text(c.track_config_name, "TrackConfigName");
  fill_text(c.track_config_name, "TrackConfig");
  fill_text(c.track_config_name, "TrackLayoutName");
  fill_index(c.driver_car_idx, "DriverCarIdx");
  fill_index(c.player_car_idx, "PlayerCarIdx");
  fill_text(c.session_name, "SessionName");
  fill_text(c.session_type, "SessionType");
  fill_index(c.session_num, "SessionNum");
  fill_text(c.sim_session_id, "SessionID");
  fill_text(c.subsession_id, "SubSessionID");
  fill_text(c.series_name_raw, "SeriesName");
  fill_text(c.series_name_raw, "SeriesLongName");
  fill_text(c.series_id_raw, "SeriesID");
  if (!c.is_ranked_raw) {
    if (const std::optional<std::string> v = find("OfficialSession")) {
      c.is_ranked_raw = ParseOptionalBool(*v);
    }
  }
  // A spectator has no driver or car of its own to find.
  if (scope.spectator) return;
  fill_text(c.driver_user_name, "UserName");
  fill_text(c.driver_user_id, "UserID");
  fill_text(c.car_number, "CarNumber");
  fill_text(c.car_screen_name, "CarScreenName");
  fill_text(c.car_display_name, "CarName");
  fill_text(c.car_class_name, "CarClassShortName");
}

}  // namespace omb
