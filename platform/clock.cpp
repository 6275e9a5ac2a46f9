/*
 * Supplies the current time through a replaceable clock and converts time points to calendar
 * fields, text and epoch seconds. CurrentClock loads an atomic pointer that SetClock stores, using
 * the real clock while it is null. ToLocal and ToUtc share Split.
 */
#include "platform/clock.h"

#include <atomic>

namespace platform {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point UtcNow() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::now();
  }
};

const RealClock g_real;
std::atomic<const Clock*> g_current{nullptr};

CivilTime Split(std::chrono::system_clock::time_point t, bool local) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::int64_t secs = us / 1000000;
  std::int64_t frac = us % 1000000;
  // Division truncates toward zero, so times before 1970 borrow a second: -1 us gives secs 0, frac
  // -1, corrected to -1 and 999999.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  CivilTime out;
  if (local) {
    localtime_r(&tt, &out.tm);
  } else {
    gmtime_r(&tt, &out.tm);
  }
  out.microsecond = static_cast<int>(frac);
  out.millisecond = static_cast<int>(frac / 1000);
  return out;
}

}  // namespace

const Clock& SystemClock() { return g_real; }

const Clock& CurrentClock() {
  const Clock* c = g_current.load(std::memory_order_acquire);
  return c ? *c : g_real;
}

// Only the pointer is kept, so the clock must outlive its use; null restores the real one.
void SetClock(const Clock* clock) { g_current.store(clock, std::memory_order_release); }

CivilTime ToLocal(std::chrono::system_clock::time_point t) { return Split(t, true); }
CivilTime ToUtc(std::chrono::system_clock::time_point t) { return Split(t, false); }

std::string FormatTime(const std::tm& tm, const char* format) {
  char buf[256];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  // n is 0 when the text and its terminator exceed buf, giving an empty string.
  return std::string(buf, n);
}

std::int64_t UtcTmToEpochSeconds(const std::tm& tm) {
  // Days from civil (proleptic Gregorian), after Howard Hinnant's algorithm.
  std::int64_t y = static_cast<std::int64_t>(tm.tm_year) + 1900;
  std::int64_t m = tm.tm_mon + 1;
  // January and February join the previous year, putting the leap day last: 1970-01-01 gives y
  // 1969, doy 306, days 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + tm.tm_mday - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

}  // namespace platform
