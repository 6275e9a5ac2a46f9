/*
 * Checks the crash log, the diagnostic dumps written beside it and the terminate handler that adds
 * a last line before the process dies. The fixture gives each test a temporary root, a settable
 * clock and a fixed time zone, so written files can be compared line by line. Because the
 * terminate handler belongs to the whole process, one test puts the old one back, while the others
 * let a forked child die and read what it left in the log.
 */
#include "capture/common/crash_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/patience.h"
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
  // A POSIX zone text counts hours west of UTC, hence the minus sign for a zone to the east.
  CrashLogTest() : env_("QQQ-1") {}  // one hour east of UTC
  fs::path LogFile() { return env_.root() / "Quorvalen" / "logs" / "crash.log"; }
  qvtest::TempEnv env_;
};

TEST_F(CrashLogTest, LineFormatUsesLocalTimeWithMilliseconds) {
  // 08:05:03.007 UTC is 09:05:03.007 in the fixture's zone, and the small numbers show the zero
  // padding.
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
  // The longer first dump proves the replacement: had the file not been cut, 3766 old bytes would
  // still follow the 1234 new ones.
  ASSERT_TRUE(omb::DumpDiagnosticFile("session_info.yaml", std::string(5000, 'o')));
  const std::string text(1234, 'y');
  ASSERT_TRUE(omb::DumpDiagnosticFile("session_info.yaml", text));
  EXPECT_EQ(ReadText(dir / "session_info.yaml"), text);
  auto lines = Lines(LogFile());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], EndsWith("[nvx] volcado session_info.yaml (1234 bytes)"));
  // Only a plain file name is taken. An empty name, a path and the parent folder are refused, and
  // a refusal adds no line to the log.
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

// A crash log path that is not a regular file (here a FIFO) is refused at once, with or
// without a reader on it: the writer never blocks on it, writes nothing into it and says so
// once on standard error.
TEST_F(CrashLogTest, APathThatIsNotARegularFileIsRefusedAtOnceAndSaidOnce) {
  fs::create_directories(LogFile().parent_path());
  ASSERT_EQ(::mkfifo(LogFile().c_str(), 0600), 0);

  // Without a reader, in a child of its own: the old writer would wait there for ever.
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child sends its standard error into the pipe and leaves by _exit, so the test program's
  // own exit handlers do not run twice.
  if (child == 0) {
    ::dup2(err[1], 2);
    omb::AppendCrashLog("uno");
    omb::AppendCrashLog("dos");
    ::_exit(0);
  }
  ::close(err[1]);
  int status = 0;
  pid_t done = 0;
  const auto deadline = steady_clock::now() + qvtest::kPatience;
  // Polling with WNOHANG keeps a stuck child from hanging the test: done is still 0 at the
  // deadline, and the child is then killed and reaped.
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  EXPECT_EQ(done, child) << "the writer blocked on the FIFO";
  std::string said;
  char buf[512];
  // End of file comes only once both write ends are closed: the parent's by hand, the child's when
  // it ended.
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  EXPECT_EQ(said, "quorvalen: cannot write the crash log " + LogFile().string() +
                      " (not a regular file); going on without it\n");

  // With a reader: nothing reaches it.
  const int reader = ::open(LogFile().c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  omb::AppendCrashLog("tres");
  // 0 means that no writer has the FIFO open, -1 that one has but wrote nothing; either will do.
  EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "a line went into the FIFO";
  ::close(reader);
  EXPECT_FALSE(fs::is_regular_file(LogFile()));
}

// Plays the handler that was in place before. Its line shows that control was passed on, and it
// aborts because a terminate handler must not return.
void PreviousHandler() {
  omb::AppendCrashLog("previo");
  std::abort();
}

struct DeathCase {
  const char* name;
  void (*act)();
  const char* message;
};

// googletest runs suites whose names end in DeathTest ahead of the others, since forking is risky
// once other threads exist.
class TerminateDeathTest : public CrashLogTest, public testing::WithParamInterface<DeathCase> {};

TEST_P(TerminateDeathTest, LineIsWrittenThenPreviousHandlerRuns) {
  // "fast": the child is a fork, so it writes into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  const DeathCase& c = GetParam();
  // Runs in the child. The previous handler is set first, so that the installed one has it to pass
  // control to; the empty pattern accepts whatever the child prints, as the log is what counts.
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

// Three ways into the handler: an exception whose text can be quoted, a thrown value without a
// text, and a call to std::terminate with no exception in flight.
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
