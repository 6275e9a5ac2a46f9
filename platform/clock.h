#pragma once
// One clock for everything that reads time, so tests can set it.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point UtcNow() const = 0;
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
};

// The real clocks.
const Clock& SystemClock();

// The clock in force: the system clock unless a test installed another.
const Clock& CurrentClock();
// Installs a clock (null restores the system clock). The clock must outlive its use.
void SetClock(const Clock* clock);

inline std::chrono::system_clock::time_point UtcNow() { return CurrentClock().UtcNow(); }
inline std::chrono::steady_clock::time_point SteadyNow() { return CurrentClock().SteadyNow(); }

// Broken-down times (tm fields as the C library gives them) plus the sub-second parts.
struct CivilTime {
  std::tm tm{};
  int millisecond = 0;
  int microsecond = 0;  // 0..999999, the whole fraction of the second
};
CivilTime ToLocal(std::chrono::system_clock::time_point t);
CivilTime ToUtc(std::chrono::system_clock::time_point t);

// strftime over the broken-down time; empty on failure.
std::string FormatTime(const std::tm& tm, const char* format);

// Seconds since the Unix epoch of a UTC calendar time (no time-zone lookup).
std::int64_t UtcTmToEpochSeconds(const std::tm& tm);

}  // namespace platform
