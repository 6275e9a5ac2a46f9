#pragma once
// Test fixtures shared by every area: a private temporary folder set as the app-data root,
// a fixed time zone and a clock the test moves by hand.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/clock.h"

namespace qvtest {

class FakeClock final : public platform::Clock {
 public:
  // Starts at 2026-03-14T12:00:00Z.
  FakeClock();
  std::chrono::system_clock::time_point UtcNow() const override;
  std::chrono::steady_clock::time_point SteadyNow() const override;
  void SetUtc(std::chrono::system_clock::time_point t);
  void Advance(std::chrono::microseconds d);

 private:
  std::atomic<std::int64_t> utc_us_;
  std::atomic<std::int64_t> steady_us_;
};

// Sets LOCALAPPDATA to a fresh folder (removed afterwards), TZ to `tz` and installs a
// FakeClock; restores all three when it ends.
class TempEnv {
 public:
  explicit TempEnv(const std::string& tz = "UTC");
  ~TempEnv();
  TempEnv(const TempEnv&) = delete;
  TempEnv& operator=(const TempEnv&) = delete;

  const std::filesystem::path& root() const { return root_; }
  FakeClock& clock() { return clock_; }

 private:
  std::filesystem::path root_;
  FakeClock clock_;
  std::string old_localappdata_;
  bool had_localappdata_ = false;
  std::string old_tz_;
  bool had_tz_ = false;
};

// A gtest fixture around TempEnv.
class TempEnvTest : public ::testing::Test {
 protected:
  TempEnv env_;
};

// Writes a file (creating parents) for fixtures.
void WriteText(const std::filesystem::path& path, const std::string& text);
std::string ReadText(const std::filesystem::path& path);

}  // namespace qvtest
