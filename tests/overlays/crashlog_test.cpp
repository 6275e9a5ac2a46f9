/*
 * Checks the crash log from two sides: ordinary lines appended by a running process, and the line
 * written when a process dies. The ordinary tests call the line functions under a TempEnv whose
 * clock is fixed, so they can compare whole lines. The fatal tests let a death-test child end
 * itself, match its stderr, then read the log from the parent through the folder both share.
 */
#include "qv_overlays/src/crashlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "platform/thread.h"
#include "tests/support/temp_env.h"

namespace qv::crashlog {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

fs::path LogPath(const qvtest::TempEnv& env) { return env.root() / "Quorvalen" / "logs" / "crash.log"; }

void SetTime(qvtest::TempEnv& env) {
  // 2025-03-04 09:05:03.007 UTC.
  env.clock().SetUtc(std::chrono::system_clock::time_point(seconds(1741079103) + milliseconds(7)));
}

// The folder check comes first, so the first append_line must create the folders itself. The
// result of format_line has no final newline, which append_line adds; a newline inside the text
// goes through unchanged.
TEST(CrashLog, LineFormatAndFolders) {
  qvtest::TempEnv env;
  SetTime(env);
  ASSERT_FALSE(fs::exists(env.root() / "Quorvalen"));
  append_line("abc");
  append_line("two\nlines");
  EXPECT_EQ(qvtest::ReadText(LogPath(env)),
            "2025-03-04 09:05:03.007 [olay] abc\n"
            "2025-03-04 09:05:03.007 [olay] two\nlines\n");
  EXPECT_EQ(format_line("x"), "2025-03-04 09:05:03.007 [olay] x");
}

// Madrid is one hour ahead of UTC in early March, so 09:05 reads 10:05.
TEST(CrashLog, LocalTime) {
  qvtest::TempEnv env("Europe/Madrid");
  SetTime(env);
  EXPECT_EQ(format_line("x"), "2025-03-04 10:05:03.007 [olay] x");
}

TEST(CrashLog, NoAppDataRootWritesNothing) {
  qvtest::TempEnv env;
  const char* names[] = {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"};
  std::vector<std::pair<const char*, std::string>> saved;
  for (const char* n : names) {
    if (const char* v = std::getenv(n)) saved.emplace_back(n, v);
    ::unsetenv(n);
  }
  append_line("lost");
  // Restored before the check. Names that were not set were not saved, so they stay unset.
  for (auto& [n, v] : saved) ::setenv(n, v.c_str(), 1);
  EXPECT_FALSE(fs::exists(env.root() / "Quorvalen"));
}

// The fatal path ends the process: run it in a forked child that shares the test's folder,
// then read what the child wrote.
class FatalError : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    SetTime(env_);
  }
  std::string Log() { return qvtest::ReadText(LogPath(env_)); }
  qvtest::TempEnv env_;
};

TEST_F(FatalError, NamedThread) {
  EXPECT_DEATH(
      {
        platform::NamedThread t("qv-overlay-TwitchChat", [] { fatal("slot 31 missing"); });
        t.join();
      },
      "qv-overlay-TwitchChat.*\n.*slot 31 missing");
  EXPECT_THAT(Log(), testing::MatchesRegex("2025-03-04 09:05:03.007 \\[olay\\] PANIC hilo=qv-overlay-TwitchChat en "
                                           ".*tests/overlays/crashlog_test.cpp:[0-9]+ :: slot 31 missing\n"));
}

// guarded sends an uncaught exception down the fatal path with its what() text, and an empty
// thread name is logged as a fixed placeholder.
TEST_F(FatalError, UnnamedThreadAndUncaughtException) {
  EXPECT_DEATH(
      {
        platform::NamedThread t("", [] { guarded([] { throw std::out_of_range("bad index"); }); });
        t.join();
      },
      "bad index");
  EXPECT_THAT(Log(), testing::MatchesRegex(".* \\[olay\\] PANIC hilo=<sin nombre> en .*crashlog_test.cpp:[0-9]+ :: bad index\n"));
}

TEST_F(FatalError, NonTextPayload) {
  EXPECT_DEATH(guarded([] { throw 42; }), "payload no textual");
  EXPECT_THAT(Log(), testing::EndsWith(" :: <payload no textual>\n"));
}

TEST_F(FatalError, IndexOutOfRange) {
  std::vector<int> v(3);
  EXPECT_DEATH(checked_at(v, 5), "the len is 3 but the index is 5");
  EXPECT_THAT(Log(), testing::EndsWith(" :: index out of bounds: the len is 3 but the index is 5\n"));
  // A valid index yields a reference to the element itself, not to a copy, hence the comparison of
  // addresses.
  EXPECT_EQ(&checked_at(v, 2), &v[2]);
}

}  // namespace
}  // namespace qv::crashlog
