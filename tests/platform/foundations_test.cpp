/*
 * Checks the small platform helpers the rest of the program builds on: number conversion and
 * parsing, text and UTF-8 handling, folders, file writes, clock, events and named threads. Most
 * tests feed literal inputs, often just inside and just outside a limit, and compare exact
 * results. Those that touch folders, files or time create a TempEnv first and work below its root
 * or with its fake clock. The event tests use zero-length waits to ask whether a wake-up is
 * pending now, and the generous kPatience where another thread has to act first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/file_io.h"
#include "platform/numeric.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/utf8.h"
#include "tests/support/patience.h"
#include "tests/support/temp_env.h"

namespace {
namespace fs = std::filesystem;
using platform::saturating_cast;

// The fraction is cut towards zero and out-of-range values stop at the nearest limit, where a
// plain C++ cast would be undefined behaviour. NaN has no nearest limit and gives 0.
TEST(SaturatingCast, HandlesNaNInfinityAndLimits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(saturating_cast<int32_t>(nan), 0);
  EXPECT_EQ(saturating_cast<int32_t>(inf), INT32_MAX);
  EXPECT_EQ(saturating_cast<int32_t>(-inf), INT32_MIN);
  // Cutting the fraction leaves 2147483647, which still fits; the next line is the first whole
  // value past the limit and gives the same result by clamping.
  EXPECT_EQ(saturating_cast<int32_t>(2147483647.9), INT32_MAX);
  EXPECT_EQ(saturating_cast<int32_t>(2147483648.0), INT32_MAX);
  EXPECT_EQ(saturating_cast<int32_t>(-2147483648.9), INT32_MIN);
  EXPECT_EQ(saturating_cast<int32_t>(-2147483649.0), INT32_MIN);
  EXPECT_EQ(saturating_cast<int32_t>(-2.9), -2);
  // INT64_MAX is about 9.22e18, so 9.3e18 lies just beyond it.
  EXPECT_EQ(saturating_cast<int64_t>(9.3e18), INT64_MAX);
  EXPECT_EQ(saturating_cast<int64_t>(-9.3e18), INT64_MIN);
  EXPECT_EQ(saturating_cast<uint8_t>(300.0f), 255);
  EXPECT_EQ(saturating_cast<uint8_t>(-1.0f), 0);
  // Cuts to zero, which is in range, so no clamping is involved, unlike -1.0f above.
  EXPECT_EQ(saturating_cast<uint32_t>(-0.5), 0u);
  EXPECT_EQ(saturating_cast<uint64_t>(1e30), UINT64_MAX);
  // Halves round away from zero on both sides; rounding to even would give 2 and -2.
  EXPECT_EQ(platform::saturating_round<int32_t>(2.5), 3);
  EXPECT_EQ(platform::saturating_round<int32_t>(-2.5), -3);
}

// A result comes back only if the whole text is a number in range. Blanks, trailing letters and a
// double sign give nullopt, not the part that could be read.
TEST(NumberParsing, WholeTextOnlyAndRangeChecked) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  } cases[] = {
      {"0", 0},           {"-0", 0},          {"+17", 17},         {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},             {"2147483648", std::nullopt},
      {"9999999999", std::nullopt},           {"-2147483649", std::nullopt},
      {"", std::nullopt}, {"-", std::nullopt}, {"12a", std::nullopt}, {" 12", std::nullopt},
      {"+-1", std::nullopt}, {"1.0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ParseInt32(c.text), c.value) << c.text;
  }
  // With base 16 the 0x prefix is optional.
  EXPECT_EQ(platform::ParseInt32("0xFF", 16), 255);
  EXPECT_EQ(platform::ParseInt32("ff", 16), 255);
  // A minus sign is refused for the unsigned type; strtoul would wrap it round to a large positive
  // value.
  EXPECT_EQ(platform::ParseUint32("-1"), std::nullopt);
  EXPECT_EQ(platform::ParseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(platform::ParseDouble("1.5e3"), 1500.0);
  EXPECT_EQ(platform::ParseDouble("-0.25"), -0.25);
  // The decimal separator is a point, so a comma makes the text invalid instead of ending the
  // number at 1.
  EXPECT_EQ(platform::ParseDouble("1,5"), std::nullopt);
  EXPECT_EQ(platform::ParseDouble("nan"), std::nullopt);
  EXPECT_EQ(platform::ParseDouble("1e999"), std::nullopt);
  EXPECT_EQ(platform::FormatDouble(0.1), "0.1");
}

TEST(AsciiHelpers, IgnoreNonAsciiBytes) {
  // C3 89 is É. It stays as it is, because lowering covers A to Z alone; a Unicode-aware version
  // would return C3 A9.
  EXPECT_EQ(platform::AsciiLower("AbC\xC3\x89"), "abc\xC3\x89");
  EXPECT_TRUE(platform::EqualsIgnoreAsciiCase("iRacingSim64DX11.exe", "IRACINGSIM64DX11.EXE"));
  EXPECT_FALSE(platform::EqualsIgnoreAsciiCase("a", "ab"));
  EXPECT_EQ(platform::TrimAscii(" \t x y \r\n"), "x y");
  // Visible ASCII is 0x21..0x7E: the edges on both sides, a blank, a line end, non-ASCII.
  EXPECT_TRUE(platform::IsVisibleAscii(""));
  EXPECT_TRUE(platform::IsVisibleAscii("!azAZ09~"));
  for (const char* bad : {"a b", "a\r\nb", "\x7F", "\x1F", "\xC3\xA9", "\x80"}) {
    EXPECT_FALSE(platform::IsVisibleAscii(bad)) << bad;
  }
}

TEST(Utf8, ValidationTable) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"plain", true},
      {"\xC3\xA9", true},                 // é
      {"\xE2\x82\xAC", true},             // €
      {"\xF0\x9F\x8F\x81", true},         // flag emoji
      {"\xC0\xAF", false},                // overlong
      {"\xE0\x80\xAF", false},            // overlong
      {"\xED\xA0\x80", false},            // surrogate
      {"\xF4\x90\x80\x80", false},        // beyond U+10FFFF
      {"\xC3", false},                    // cut short
      {"\x80", false},                    // lone continuation
      {"\xF8\x88\x80\x80\x80", false},    // five-byte lead
      {"a\xE9z", false},                  // Latin-1 é
  };
  for (const auto& c : cases) EXPECT_EQ(platform::IsValidUtf8(c.text), c.valid) << c.text;
  // E9 announces a three-byte sequence but z does not continue it, so that one byte becomes U+FFFD
  // (EF BF BD) and the z survives.
  EXPECT_EQ(platform::ReplaceInvalidUtf8("a\xE9z"), "a\xEF\xBF\xBDz");
  // Latin-1 bytes from 0x80 up take two bytes in UTF-8: E9 becomes C3 A9 and FF becomes C3 BF.
  EXPECT_EQ(platform::Latin1ToUtf8("a\xE9\xFF"), "a\xC3\xA9\xC3\xBF");
  // Three bytes would cut é in half, so the prefix backs up to the last whole character and is two
  // bytes long.
  EXPECT_EQ(platform::Utf8Prefix("ab\xC3\xA9", 3), "ab");
}

// Walks the fallback order by taking one variable away at a time: LOCALAPPDATA, then
// XDG_DATA_HOME, then .local/share under HOME.
TEST(Paths, AppDataRootFallsBackThroughXdgAndHome) {
  qvtest::TempEnv env;
  EXPECT_EQ(platform::AppDataRoot(), env.root());
  std::string xdg = platform::GetEnv("XDG_DATA_HOME");
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  ::setenv("LOCALAPPDATA", "relative/folder", 1);
  // A relative LOCALAPPDATA counts as not set, so the next choice applies.
  EXPECT_EQ(platform::AppDataRoot(), fs::path("/x/data"));
  ::unsetenv("LOCALAPPDATA");
  EXPECT_EQ(platform::AppDataRoot(), fs::path("/x/data"));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(platform::AppDataRoot(), fs::path(platform::GetEnv("HOME")) / ".local/share");
  if (!xdg.empty()) ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
}

TEST(Paths, EnsureDirectoryCreatesPrivateFolders) {
  qvtest::TempEnv env;
  fs::path dir = env.root() / "a" / "b" / "c";
  ASSERT_TRUE(platform::EnsureDirectory(dir));
  // The parents made on the way must be private as well, not just the last folder.
  for (fs::path p : {env.root() / "a", env.root() / "a/b", dir}) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  qvtest::WriteText(env.root() / "file", "x");
  std::string error;
  // A plain file in the folder's place is an error with a message; it is not taken for an existing
  // folder.
  EXPECT_FALSE(platform::EnsureDirectory(env.root() / "file", &error));
  EXPECT_FALSE(error.empty());
}

// Covers where the runtime folder goes and what happens when its mode or owner is wrong.
// XDG_RUNTIME_DIR stays changed until the restore near the end, so the skip has to come after
// that.
TEST(Paths, RuntimeDirIsPrivate) {
  qvtest::TempEnv env;
  std::string old = platform::GetEnv("XDG_RUNTIME_DIR");
  ::setenv("XDG_RUNTIME_DIR", env.root().c_str(), 1);
  fs::path dir = platform::RuntimeDir();
  EXPECT_EQ(dir, env.root() / "quorvalen");
  ::unsetenv("XDG_RUNTIME_DIR");
  // Without a usable XDG_RUNTIME_DIR the folder moves below the application data root, where the
  // name has a capital Q and a run subfolder. A relative value is treated like a missing one.
  EXPECT_EQ(platform::RuntimeDir(), env.root() / "Quorvalen" / "run");
  ::setenv("XDG_RUNTIME_DIR", "relative/run", 1);
  EXPECT_EQ(platform::RuntimeDir(), env.root() / "Quorvalen" / "run");

  // A folder opened up by someone is closed again; one of another user is refused.
  ::setenv("XDG_RUNTIME_DIR", env.root().c_str(), 1);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // RuntimeDir repairs an existing folder on the call: 0755 goes in, and 0700 is found afterwards.
  EXPECT_EQ(platform::RuntimeDir(), dir);
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only root can hand a folder to another user, and not every root (a container's without
  // CAP_CHOWN, the root of a user namespace that maps no other user).
  const int given = ::getuid() == 0 ? ::chown(dir.c_str(), 4242, 4242) : -1;
  // errno is read straight after the chown, before another call can overwrite it. The text stays
  // empty when the chown worked.
  const std::string not_given = given == 0 ? "" : ::getuid() == 0 ? std::strerror(errno) : "not root";
  if (given == 0) {
    std::string error;
    EXPECT_TRUE(platform::RuntimeDir(&error).empty());
    EXPECT_NE(error.find("not a folder of this user"), std::string::npos) << error;
  }
  if (old.empty()) {
    ::unsetenv("XDG_RUNTIME_DIR");
  } else {
    ::setenv("XDG_RUNTIME_DIR", old.c_str(), 1);
  }
  // GTEST_SKIP returns from the test, so it stands last: the checks above have run and the
  // variable is restored by then.
  if (given != 0) GTEST_SKIP() << "a folder of another user cannot be made here: " << not_given;
}

TEST(FileIo, AtomicWriteReplacesAndKeepsOldFileOnFailure) {
  qvtest::TempEnv env;
  fs::path file = env.root() / "profile.json";
  ASSERT_TRUE(platform::WriteFileAtomically(file, "first"));
  ASSERT_TRUE(platform::WriteFileAtomically(file, "second"));
  EXPECT_EQ(platform::ReadFile(file), "second");
  // The temporary file is the target's name plus .tmp, and none is left after a successful write.
  EXPECT_FALSE(fs::exists(env.root() / "profile.json.tmp"));

  // A folder standing where the temporary file must go makes the write fail.
  fs::create_directory(env.root() / "profile.json.tmp");
  std::string error;
  EXPECT_FALSE(platform::WriteFileAtomically(file, "third", &error));
  EXPECT_FALSE(error.empty());
  // The failed write never reached the target, so a reader still finds the complete earlier
  // content.
  EXPECT_EQ(platform::ReadFile(file), "second");

  // A missing folder fails cleanly too.
  EXPECT_FALSE(platform::WriteFileAtomically(env.root() / "no" / "x", "y"));
  // A missing file gives nullopt, which callers can tell from an empty one.
  EXPECT_EQ(platform::ReadFile(env.root() / "missing"), std::nullopt);
}

// Eight threads append 50 lines of 201 bytes each, every thread with its own letter, so a torn
// line shows up as a change of letter in the wrong place.
TEST(FileIo, AppendsFromManyThreadsNeverInterleave) {
  qvtest::TempEnv env;
  fs::path file = env.root() / "crash.log";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::string line(200, static_cast<char>('a' + t));
      line += '\n';
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(platform::AppendToFile(file, line));
    });
  }
  for (auto& th : threads) th.join();
  std::string text = *platform::ReadFile(file);
  // 8 x 50 x 201 = 80400 bytes: a shorter file means a lost append.
  ASSERT_EQ(text.size(), 8u * 50u * 201u);
  for (std::size_t pos = 0; pos < text.size(); pos += 201) {
    // From the start of a line, the first byte that differs must be the line end 200 bytes on. For
    // the first line that is index 200; a mixed line would differ sooner.
    EXPECT_EQ(text.find_first_not_of(text[pos], pos), pos + 200);
  }
}

TEST(Clock, FakeClockDrivesEveryReaderAndLocalTimeFollowsTz) {
  qvtest::TempEnv env("America/New_York");
  auto utc = platform::ToUtc(platform::UtcNow());
  EXPECT_EQ(platform::FormatTime(utc.tm, "%Y-%m-%dT%H:%M:%SZ"), "2026-03-14T12:00:00Z");
  auto local = platform::ToLocal(platform::UtcNow());
  EXPECT_EQ(platform::FormatTime(local.tm, "%H:%M"), "08:00");  // EDT, UTC-4
  // 1234567 microseconds are 1 s and 234567 us, so the second reads 1 and the millisecond is cut
  // to 234. Noon UTC on that day is 1773489600, hence the 601 at the end below.
  env.clock().Advance(std::chrono::microseconds(1234567));
  auto later = platform::ToUtc(platform::UtcNow());
  EXPECT_EQ(later.tm.tm_sec, 1);
  EXPECT_EQ(later.millisecond, 234);
  EXPECT_EQ(later.microsecond, 234567);
  EXPECT_EQ(platform::UtcTmToEpochSeconds(later.tm), 1773489601);
}

TEST(AutoResetEvent, ManySetsAreOneWakeAndWaitTimesOut) {
  platform::AutoResetEvent ev;
  ASSERT_TRUE(ev.valid());
  EXPECT_FALSE(ev.Wait(std::chrono::milliseconds(10)));
  ev.Set();
  ev.Set();
  EXPECT_TRUE(ev.Wait(std::chrono::milliseconds(0)));
  // The wait before took the one wake-up that both Sets left, so nothing remains.
  EXPECT_FALSE(ev.Wait(std::chrono::milliseconds(0)));

  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ev.Set();
  });
  // Holds whichever comes first, the Set or the wait, because the event stays set until a wait
  // takes it.
  EXPECT_TRUE(ev.Wait(qvtest::kPatience));
  setter.join();
}

TEST(BroadcastEvent, OneSignalWakesEveryListenerOnceAndABusyOneLater) {
  using std::chrono::milliseconds;
  platform::BroadcastEvent frames;
  platform::AutoResetEvent own;
  ASSERT_TRUE(frames.valid());
  // a and b listen to the broadcast; deaf watches an unrelated event, to show that a signal
  // reaches listeners and no one else.
  platform::EventWaiter a, b, deaf;
  ASSERT_TRUE(a.valid() && b.valid() && deaf.valid());
  ASSERT_TRUE(a.Listen(&frames));
  ASSERT_TRUE(b.Listen(&frames));
  ASSERT_TRUE(deaf.Watch(own.fd(), true));
  EXPECT_FALSE(a.Wait(milliseconds(0))) << "nothing signalled yet";

  // Two signals while nobody waits: each listener finds one wake-up, then nothing.
  frames.Signal();
  frames.Signal();
  // Both waiters must find the wake-up: a taking its own does not use up b's.
  for (platform::EventWaiter* w : {&a, &b}) {
    EXPECT_TRUE(w->Wait(milliseconds(0)));
    EXPECT_TRUE(w->Ready(frames.fd()));
    EXPECT_FALSE(w->Wait(milliseconds(0)));
  }
  EXPECT_FALSE(deaf.Wait(milliseconds(0))) << "not listening";

  // A listener waiting is woken; one that stopped listening is not.
  ASSERT_TRUE(b.Listen(nullptr));
  std::thread signaller([&] {
    std::this_thread::sleep_for(milliseconds(20));
    frames.Signal();
  });
  EXPECT_TRUE(a.Wait(qvtest::kPatience));
  signaller.join();
  // The signaller has been joined, so the signal has certainly been given and a zero wait is
  // enough to show that b missed it.
  EXPECT_FALSE(b.Wait(milliseconds(0)));

  // A watched descriptor is ready while readable, and no longer once no longer watched.
  own.Set();
  EXPECT_TRUE(deaf.Wait(milliseconds(0)));
  EXPECT_TRUE(deaf.Ready(own.fd()));
  // Waiting on a watched descriptor does not consume it, unlike the broadcast wake-up above. The
  // event stays set until TryConsume takes it at the end of the test.
  EXPECT_TRUE(deaf.Wait(milliseconds(0))) << "still readable";
  ASSERT_TRUE(deaf.Watch(own.fd(), false));
  EXPECT_FALSE(deaf.Wait(milliseconds(0)));
  EXPECT_TRUE(own.TryConsume());
}

TEST(BroadcastEvent, AListenerStartingLateOrBusyWhenSignalledMissesNoSignal) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  platform::BroadcastEvent frames;
  ASSERT_TRUE(frames.valid());
  // Signalled before anyone listened: a waiter listening from now on is woken at once.
  frames.Signal();
  platform::EventWaiter late;
  ASSERT_TRUE(late.Listen(&frames));
  EXPECT_TRUE(late.Wait(milliseconds(0)));
  // So is one that stopped listening and listens again.
  ASSERT_TRUE(late.Listen(nullptr));
  ASSERT_TRUE(late.Listen(&frames));
  EXPECT_TRUE(late.Wait(milliseconds(0)));

  // A listener on its own thread, waiting generously: each signal is given once the one
  // before was seen, so it often comes while the listener is still busy between two waits. A
  // signal lost would leave the listener waiting and the count short at the deadline.
  constexpr int kSignals = 300;
  // A new event, because frames has been signalled already and would add a wake-up to the count.
  platform::BroadcastEvent fresh;
  ASSERT_TRUE(fresh.valid());
  std::mutex mutex;
  std::condition_variable cv;
  int seen = 0;
  std::thread listener([&] {
    // The first signal may come before this Listen. That is harmless, by the late-listener rule
    // checked above.
    platform::EventWaiter w;
    if (!w.Listen(&fresh)) return;
    while (w.Wait(qvtest::kPatience)) {
      std::lock_guard lock(mutex);
      // Wake-up 301 belongs to the extra signal sent after the loop; it ends the thread without
      // waiting for a timeout.
      if (++seen > kSignals) break;
      cv.notify_all();
    }
  });
  for (int i = 1; i <= kSignals; ++i) {
    fresh.Signal();
    std::unique_lock lock(mutex);
    // Signal i + 1 is not given before wake-up i has been counted. Otherwise two signals could
    // merge into one wake-up and the count would fall short with nothing lost.
    if (!cv.wait_for(lock, qvtest::kPatience, [&] { return seen >= i; })) {
      ADD_FAILURE() << "signal " << i << " lost";
      break;
    }
  }
  // After a lost signal the count stays too low for the break, and the listener ends when its wait
  // times out, so the join returns in both cases.
  fresh.Signal();  // ends the listener
  listener.join();
}

TEST(NamedThread, KeepsFullNameAndGivesKernelFifteenBytes) {
  std::string seen;
  // pthread_getname_np needs room for at least 16 bytes, the kernel's limit with the terminating
  // zero.
  char kernel_name[32] = {};
  {
    // The inner block ends the thread object before the two names are read; the checks below rely
    // on its function having finished by then.
    platform::NamedThread t("qv-overlay-TelemetryInspector", [&] {
      seen = platform::CurrentThreadName();
      pthread_getname_np(pthread_self(), kernel_name, sizeof kernel_name);
    }, 256 * 1024);
  }
  EXPECT_EQ(seen, "qv-overlay-TelemetryInspector");
  EXPECT_STREQ(kernel_name, "qv-overlay-Tele");
}

}  // namespace
