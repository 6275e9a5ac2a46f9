/*
 * Builds credential-store entry names from the current device id, moves tokens in and out of those
 * entries, and decides from an expiry text whether a token still serves. TokenStore supplies the
 * backend pointer and the names, and the free functions do the work; a missing backend or name
 * ends in false or an empty result instead of a backend call. On the expiry side the text goes
 * through Cursor and ParseIsoTimestamp to a tick count, which the margin tests compare with
 * NowTicks. A parse result of 0 means no time, so it is tested before any arithmetic.
 */
#include "capture/cloud/token_store.h"

#include <chrono>

#include "platform/clock.h"
#include "platform/text.h"

namespace omb {

std::int64_t NowTicks() {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, kTicksPerSecond>>;
  return std::chrono::duration_cast<Ticks>(platform::UtcNow().time_since_epoch()).count();
}

bool CredentialWrite(platform::CredentialBackend* backend, const std::string& target,
                     const std::string& token) {
  if (backend == nullptr || target.empty()) return false;
  return backend->Write(target, kCredentialUser, token);
}

std::string CredentialRead(platform::CredentialBackend* backend, const std::string& target) {
  if (backend == nullptr || target.empty()) return {};
  return backend->Read(target);
}

void CredentialDelete(platform::CredentialBackend* backend, const std::string& target) {
  if (backend == nullptr || target.empty()) return;
  backend->Delete(target);
}

std::string TokenStore::AccessTarget() const {
  // Calling an empty std::function throws std::bad_function_call, so a store without a source
  // answers with an empty name, which the Credential functions turn away.
  if (!device_id_) return {};
  return kAccessCredentialPrefix + device_id_();
}

std::string TokenStore::RefreshTarget() const {
  if (!device_id_) return {};
  return kRefreshCredentialPrefix + device_id_();
}

bool StoreTokens(const TokenStore& store, const std::string& access_token,
                 const std::string& refresh_token) {
  if (access_token.empty() || refresh_token.empty()) return false;
  if (!CredentialWrite(store.backend(), store.AccessTarget(), access_token)) return false;
  return CredentialWrite(store.backend(), store.RefreshTarget(), refresh_token);
}

std::string ReadAccessToken(const TokenStore& store) {
  return CredentialRead(store.backend(), store.AccessTarget());
}

std::string ReadRefreshToken(const TokenStore& store) {
  return CredentialRead(store.backend(), store.RefreshTarget());
}

void DeleteStoredTokens(const TokenStore& store) {
  CredentialDelete(store.backend(), store.AccessTarget());
  CredentialDelete(store.backend(), store.RefreshTarget());
}

namespace {

// Reads the service's expiry form, byte by byte, the whole text:
//   ^\s*(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?
//   (?:([Zz])|([+-])(\d{2})(?::?(\d{2}))?)?\s*$
// with ASCII digits and blanks only, so no locale takes part.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool AtEnd() const { return pos_ == text_.size(); }
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool PeekDigits(std::size_t n) const {
    // pos_ moves only over characters already checked to exist, so it stays at or below size() and
    // this subtraction cannot wrap.
    if (text_.size() - pos_ < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!platform::IsAsciiDigit(text_[pos_ + i])) return false;
    }
    return true;
  }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  bool TakeOneOf(std::string_view set) {
    if (pos_ >= text_.size() || set.find(text_[pos_]) == std::string_view::npos) return false;
    ++pos_;
    return true;
  }
  // Exactly n digits as a number, or -1.
  int Digits(std::size_t n) {
    // A failed check leaves the position where it was, and -1 cannot be mistaken for a field such
    // as 00.
    if (!PeekDigits(n)) return -1;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + (text_[pos_++] - '0');
    return v;
  }
  void SkipBlanks() {
    while (pos_ < text_.size() && platform::IsAsciiSpace(text_[pos_])) ++pos_;
  }
  // One or more digits; the first three as milliseconds (filled up with zeros).
  int Fraction() {
    int ms = 0, n = 0;
    while (pos_ < text_.size() && platform::IsAsciiDigit(text_[pos_])) {
      // Digits past the third are consumed but dropped, so .1239 gives 123 without rounding; the
      // loop below turns .5 into 500.
      if (n < 3) ms = ms * 10 + (text_[pos_] - '0');
      ++n;
      ++pos_;
    }
    for (; n < 3; ++n) ms *= 10;
    return ms;
  }

 private:
  // Borrowed, not copied: the text must outlive the Cursor.
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Expiry texts are short; anything longer is refused before it is looked at.
constexpr std::size_t kMaxTimestampLength = 64;

}  // namespace

std::int64_t ParseIsoTimestamp(std::string_view text) {
  if (text.empty() || text.size() > kMaxTimestampLength) return 0;
  Cursor c(text);
  c.SkipBlanks();
  std::tm tm{};
  const int year = c.Digits(4);
  if (year < 0 || !c.Take('-')) return 0;
  const int month = c.Digits(2);
  if (month < 0 || !c.Take('-')) return 0;
  const int day = c.Digits(2);
  if (day < 0 || !c.TakeOneOf("Tt ")) return 0;
  const int hour = c.Digits(2);
  if (hour < 0 || !c.Take(':')) return 0;
  const int minute = c.Digits(2);
  if (minute < 0 || !c.Take(':')) return 0;
  const int second = c.Digits(2);
  if (second < 0) return 0;
  std::int64_t millis = 0;
  if (c.Peek('.')) {
    c.Take('.');
    // A point needs at least one digit after it; Fraction alone would accept none and answer 0.
    if (!c.PeekDigits(1)) return 0;
    millis = c.Fraction();
  }
  std::int64_t offset = 0;
  if (!c.TakeOneOf("Zz")) {
    // The sign has to be looked at before TakeOneOf consumes it.
    const bool negative = c.Peek('-');
    if (c.TakeOneOf("+-")) {
      const int hours = c.Digits(2);
      if (hours < 0) return 0;
      int minutes = 0;
      if (c.Peek(':')) {
        c.Take(':');
        minutes = c.Digits(2);
        if (minutes < 0) return 0;
      } else if (c.PeekDigits(2)) {
        minutes = c.Digits(2);
      }
      // Seconds east of UTC: +02:00 gives 7200, -0530 gives -19800, and +02 alone leaves the
      // minutes at 0.
      offset = (static_cast<std::int64_t>(hours) * 60 + minutes) * 60;
      if (negative) offset = -offset;
    }
  }
  c.SkipBlanks();
  // Leftover text refuses the whole value: in +023 the single 3 is no minutes pair, stays unread
  // and is caught here.
  if (!c.AtEnd()) return 0;

  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const std::int64_t seconds = platform::UtcTmToEpochSeconds(tm);
  if (seconds <= 0) return 0;
  // Local time minus its offset is UTC, so 10:00 at +02:00 becomes 08:00. A millisecond is 10,000
  // ticks, so .5 adds 5,000,000.
  return (seconds - offset) * kTicksPerSecond + millis * 10'000;
}

bool IsValidFor(const std::string& token, const std::string& expiry,
                std::int64_t margin_seconds) {
  if (token.empty()) return false;
  const std::int64_t at = ParseIsoTimestamp(expiry);
  if (at == 0) return false;
  // The margin moves the deadline forward: with 300 seconds, a token expiring at 10:00:00 stops
  // being valid at 09:55:00 exactly.
  return NowTicks() < at - margin_seconds * kTicksPerSecond;
}

bool IsUsableFor(const std::string& token, const std::string& expiry,
                 std::int64_t margin_seconds) {
  if (token.empty()) return false;
  const std::int64_t at = ParseIsoTimestamp(expiry);
  // Without a readable expiry the clock has no say; this is the one result that differs from
  // IsValidFor.
  if (at == 0) return true;
  return NowTicks() < at - margin_seconds * kTicksPerSecond;
}

bool ExpiresWithin(const std::string& expiry, std::int64_t margin_seconds) {
  const std::int64_t at = ParseIsoTimestamp(expiry);
  if (at == 0) return false;
  // The exact complement of the comparison in IsValidFor, so the deadline itself already counts as
  // within the margin.
  return NowTicks() >= at - margin_seconds * kTicksPerSecond;
}

std::string TokenExpiryText(const std::string& expiry) {
  if (expiry.empty()) return {};
  const std::int64_t at = ParseIsoTimestamp(expiry);
  if (at == 0) return expiry;
  const std::chrono::system_clock::time_point when{std::chrono::seconds(at / kTicksPerSecond)};
  const std::string local = platform::FormatTime(platform::ToLocal(when).tm, "%Y-%m-%d %H:%M:%S");
  if (local.empty()) return expiry;
  // Division drops the fraction toward zero, so an expiry less than a second away on either side
  // gives 0 and reads as "faltan 0s".
  const std::int64_t remaining = (at - NowTicks()) / kTicksPerSecond;
  if (remaining < 0) return local + " local (expiro hace " + DurationText(remaining) + ")";
  return local + " local (faltan " + DurationText(remaining) + ")";
}

std::string DurationText(std::int64_t seconds) {
  // Negating in unsigned arithmetic also works for the smallest int64, whose positive value does
  // not fit the signed type.
  const std::uint64_t s = seconds < 0 ? 0 - static_cast<std::uint64_t>(seconds)
                                      : static_cast<std::uint64_t>(seconds);
  const std::uint64_t d = s / 86400, h = (s % 86400) / 3600, m = (s % 3600) / 60;
  std::string out;
  if (d > 0) out += std::to_string(d) + "d ";
  if (h > 0 || d > 0) out += std::to_string(h) + "h ";
  // Seconds appear only below one minute, and a larger unit brings the smaller ones with it: 93784
  // gives "1d 2h 3m", 3600 gives "1h 0m", 42 gives "42s".
  if (m > 0 || h > 0 || d > 0) {
    out += std::to_string(m) + "m";
  } else {
    out += std::to_string(s) + "s";
  }
  return out;
}

}  // namespace omb
