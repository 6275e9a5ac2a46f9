/*
 * Gives a test a private app-data folder, a time zone and a clock it moves by hand. TempEnv saves
 * the two environment variables, overwrites them and installs its own FakeClock. Its destructor
 * takes the clock out before that member dies, then restores the variables and deletes the folder.
 * This state belongs to the whole process, so TempEnv objects must not overlap.
 */
#include "tests/support/temp_env.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace qvtest {
namespace fs = std::filesystem;

FakeClock::FakeClock()
    : utc_us_(1773489600LL * 1000000LL),  // 2026-03-14T12:00:00Z
      steady_us_(1000000000LL) {}

std::chrono::system_clock::time_point FakeClock::UtcNow() const {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(utc_us_.load()));
}

std::chrono::steady_clock::time_point FakeClock::SteadyNow() const {
  return std::chrono::steady_clock::time_point(std::chrono::microseconds(steady_us_.load()));
}

void FakeClock::SetUtc(std::chrono::system_clock::time_point t) {
  utc_us_ = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Moves both clocks by the same amount, whereas SetUtc shifts the wall clock alone.
void FakeClock::Advance(std::chrono::microseconds d) {
  utc_us_ += d.count();
  steady_us_ += d.count();
}

TempEnv::TempEnv(const std::string& tz) {
  std::string pattern = (fs::temp_directory_path() / "qvtest-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = made;
  if (const char* v = ::getenv("LOCALAPPDATA")) {
    // The flag tells an unset variable from an empty one, so the destructor knows whether to set
    // or unset it.
    had_localappdata_ = true;
    old_localappdata_ = v;
  }
  if (const char* v = ::getenv("TZ")) {
    had_tz_ = true;
    old_tz_ = v;
  }
  ::setenv("LOCALAPPDATA", root_.c_str(), 1);
  ::setenv("TZ", tz.c_str(), 1);
  ::tzset();
  platform::SetClock(&clock_);
}

TempEnv::~TempEnv() {
  platform::SetClock(nullptr);
  if (had_localappdata_) {
    ::setenv("LOCALAPPDATA", old_localappdata_.c_str(), 1);
  } else {
    ::unsetenv("LOCALAPPDATA");
  }
  if (had_tz_) {
    ::setenv("TZ", old_tz_.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  std::error_code ec;
  // A test may have made the folder read-only, which would block deleting its entries. Errors go
  // to `ec` because a destructor must not throw.
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qvtest
