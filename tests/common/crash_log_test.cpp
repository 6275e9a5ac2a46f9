#include "capture/common/crash_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tests/support/temp_env.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using qvtest::ReadText;
using testing::EndsWith;

std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(ReadText(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class CrashLogTest : public ::testing::Test {
 protected:
  CrashLogTest() : env_("QQQ-1") {}  // one hour east of UTC
  fs::path LogFile() { return env_.root() / "Quorvalen" / "logs" / "crash.log"; }
  qvtest::TempEnv env_;
};

TEST_F(CrashLogTest, LineFormatUsesLocalTimeWithMilliseconds) {
  env_.clock().SetUtc(sys_days(year(2026) / 3 / 4) + hours(8) + minutes(5) + seconds(3) +
                      milliseconds(7));
  omb::AppendCrashLog("hola");
  omb::AppendCrashLog("");
  EXPECT_EQ(ReadText(LogFile()),
            "2026-03-04 09:05:03.007 [nvx] hola\n"
            "2026-03-04 09:05:03.007 [nvx] \n");
}

TEST_F(CrashLogTest, FolderFollowsRootAndItsLengthLimit) {
  EXPECT_EQ(omb::CrashLogDirectory(), env_.root() / "Quorvalen" / "logs");
  const std::string saved = env_.root().string();
  std::string long_root = "/" + std::string(518, 'a');  // 519 characters
  ::setenv("LOCALAPPDATA", long_root.c_str(), 1);
  EXPECT_EQ(omb::CrashLogDirectory(), fs::path(long_root) / "Quorvalen" / "logs");
  long_root += "a";  // 520 characters: unknown
  ::setenv("LOCALAPPDATA", long_root.c_str(), 1);
  EXPECT_TRUE(omb::CrashLogDirectory().empty());
  omb::AppendCrashLog("lost");
  EXPECT_FALSE(omb::DumpDiagnosticFile("session_info.yaml", "x"));
  ::setenv("LOCALAPPDATA", saved.c_str(), 1);
}

TEST_F(CrashLogTest, DumpReplacesFileAndNotesIt) {
  fs::path dir = env_.root() / "Quorvalen" / "logs";
  ASSERT_TRUE(omb::DumpDiagnosticFile("session_info.yaml", std::string(5000, 'o')));
  const std::string text(1234, 'y');
  ASSERT_TRUE(omb::DumpDiagnosticFile("session_info.yaml", text));
  EXPECT_EQ(ReadText(dir / "session_info.yaml"), text);
  auto lines = Lines(LogFile());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], EndsWith("[nvx] volcado session_info.yaml (1234 bytes)"));
  EXPECT_FALSE(omb::DumpDiagnosticFile("", "x"));
  EXPECT_FALSE(omb::DumpDiagnosticFile("../escape.yaml", "x"));
  EXPECT_FALSE(omb::DumpDiagnosticFile("..", "x"));
  EXPECT_FALSE(fs::exists(env_.root() / "Quorvalen" / "escape.yaml"));
  EXPECT_EQ(Lines(LogFile()).size(), 2u);
}

// The installation line is written once however many engines start.
TEST_F(CrashLogTest, InstallOnceWritesOneLine) {
  std::terminate_handler before = std::get_terminate();
  omb::InstallCrashHandlerOnce();
  omb::InstallCrashHandlerOnce();
  auto lines = Lines(LogFile());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], EndsWith("[nvx] motor de captura arrancado"));
  EXPECT_EQ(std::get_terminate(), &omb::OnTerminate);
  std::set_terminate(before);
}

void PreviousHandler() {
  omb::AppendCrashLog("previo");
  std::abort();
}

struct DeathCase {
  const char* name;
  void (*act)();
  const char* message;
};

class TerminateDeathTest : public CrashLogTest, public testing::WithParamInterface<DeathCase> {};

TEST_P(TerminateDeathTest, LineIsWrittenThenPreviousHandlerRuns) {
  // "fast": the child is a fork, so it writes into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  const DeathCase& c = GetParam();
  EXPECT_DEATH(
      {
        std::set_terminate(&PreviousHandler);
        omb::InstallCrashHandler();
        // Through a noexcept frame, as an exception that leaves a thread does.
        [&c]() noexcept { c.act(); }();
      },
      "");
  auto lines = Lines(LogFile());
  ASSERT_EQ(lines.size(), 3u) << ReadText(LogFile());
  EXPECT_THAT(lines[0], EndsWith("[nvx] motor de captura arrancado"));
  EXPECT_THAT(lines[1], EndsWith(std::string("[nvx] TERMINATE ") + c.message));
  EXPECT_THAT(lines[2], EndsWith("[nvx] previo"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminateDeathTest,
    testing::Values(
        DeathCase{"std_exception", [] { throw std::runtime_error("boom"); },
                  "excepcion no capturada: boom"},
        DeathCase{"integer", [] { throw 42; }, "excepcion no capturada de tipo desconocido"},
        DeathCase{"no_exception", [] { std::terminate(); },
                  "excepcion no capturada (sin detalle)"}),
    [](const testing::TestParamInfo<DeathCase>& info) { return std::string(info.param.name); });

}  // namespace
