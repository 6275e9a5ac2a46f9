/*
 * Checks the event log, which writes one JSON object per line into files named by channel and
 * local date. Each test builds a logger over a temporary folder, sends records through it, then
 * reads the files back as text or JSON and asks the logger for its status. The clock is set by
 * hand, so file names and time stamps are known beforehand, and tests of rotation and retention
 * prepare files of a given size or age before the next record makes the logger look at them. The
 * last tests cover the small helpers for null values and UTC time texts.
 */
#include "capture/common/event_log.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/temp_env.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono;
using qvtest::ReadText;

std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(ReadText(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Builds a UTC instant from calendar parts, to the second.
sys_seconds At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

class EventLogTest : public ::testing::Test {
 protected:
  // The zone can be chosen because file names follow the local date; with UTC, local and UTC dates
  // agree.
  explicit EventLogTest(const std::string& tz = "UTC") : env_(tz) {}
  omb::LoggingSettings Settings() {
    omb::LoggingSettings s;
    s.dir = env_.root() / "logs";
    return s;
  }
  fs::path Dir() { return env_.root() / "logs"; }
  qvtest::TempEnv env_;
};

// Pins the whole line byte by byte. The keys come out in alphabetical order, and a capture_id or
// session_key the payload lacks is written as null rather than left out.
TEST_F(EventLogTest, GoldenLineWithKeyOrder) {
  omb::TelemetryLogger log(Settings());
  log.LogRuntime("x", json{{"a", 1}}, "info");
  auto lines = Lines(Dir() / "iracing-runtime-20260314.ndjson");
  ASSERT_EQ(lines.size(), 1u);
  // The thread field holds the kernel's thread id as text, so the test asks the kernel for its
  // own.
  std::string tid = std::to_string(static_cast<long>(::syscall(SYS_gettid)));
  EXPECT_EQ(lines[0], "{\"a\":1,\"capture_id\":null,\"event\":\"x\",\"level\":\"info\","
                      "\"session_key\":null,\"sim\":\"iracing\",\"thread\":\"" +
                          tid + "\",\"ts_utc\":\"2026-03-14T12:00:00Z\"}");
  // Written with LF only.
  EXPECT_EQ(ReadText(Dir() / "iracing-runtime-20260314.ndjson").back(), '\n');
  EXPECT_EQ(ReadText(Dir() / "iracing-runtime-20260314.ndjson").find('\r'), std::string::npos);
}

TEST_F(EventLogTest, FixedFieldsAndChannels) {
  omb::TelemetryLogger log(Settings());
  // An array has no keys to merge, so the record holds just the seven fixed fields.
  log.LogUpload("u", json::array({1, 2}), "error");
  // A channel number without a name of its own goes into the file with no channel part, and a null
  // payload is accepted.
  log.Log(static_cast<omb::LogChannel>(7), "o", nullptr);
  // The payload tries to set every fixed field. It may fill in sim, session_key and capture_id,
  // but event, level, thread and ts_utc stay the logger's own.
  log.LogRuntime("r", json{{"event", "mine"}, {"thread", "t"}, {"ts_utc", "z"}, {"level", "q"},
                           {"sim", "acc"}, {"session_key", 5}, {"capture_id", "c1"}});
  json u = json::parse(Lines(Dir() / "iracing-upload-20260314.ndjson").at(0));
  EXPECT_EQ(u.size(), 7u);
  EXPECT_EQ(u["level"], "error");
  json o = json::parse(Lines(Dir() / "iracing-20260314.ndjson").at(0));
  EXPECT_EQ(o["event"], "o");
  json r = json::parse(Lines(Dir() / "iracing-runtime-20260314.ndjson").at(0));
  EXPECT_EQ(r.size(), 7u);
  EXPECT_EQ(r["event"], "r");
  EXPECT_EQ(r["level"], "info");
  EXPECT_EQ(r["ts_utc"], "2026-03-14T12:00:00Z");
  EXPECT_NE(r["thread"], "t");
  EXPECT_EQ(r["sim"], "acc");
  EXPECT_EQ(r["session_key"], 5);
  EXPECT_EQ(r["capture_id"], "c1");
}

TEST_F(EventLogTest, InvalidUtf8IsReplacedNotDropped) {
  omb::TelemetryLogger log(Settings());
  // The literal is split because b is a hex digit and would otherwise be read as part of the
  // escape. The byte 0xFF never occurs in UTF-8.
  log.LogRuntime("bad", json{{"name", std::string("a\xff" "b")}});
  auto lines = Lines(Dir() / "iracing-runtime-20260314.ndjson");
  ASSERT_EQ(lines.size(), 1u);
  // EF BF BD is U+FFFD, the replacement character, in UTF-8; the letters around the bad byte
  // survive.
  EXPECT_EQ(json::parse(lines[0])["name"], "a\xEF\xBF\xBD" "b");
}

TEST_F(EventLogTest, DisabledWritesNothing) {
  omb::LoggingSettings s = Settings();
  s.enabled = false;
  omb::TelemetryLogger log(s);
  log.LogRuntime("x", json::object());
  // Not even the folder may be created while logging is off.
  EXPECT_FALSE(fs::exists(Dir()));
  EXPECT_EQ(log.GetStatus().last_file, "");
}

class EventLogMidnightTest : public EventLogTest {
 protected:
  EventLogMidnightTest() : EventLogTest("QQQ-2") {}  // two hours east of UTC
};

// The two instants lie one second apart on the same UTC day but on either side of local midnight,
// so the records land in two files while the second still carries the 14th as its time stamp.
TEST_F(EventLogMidnightTest, FileFollowsLocalDateWhileTimestampIsUtc) {
  omb::TelemetryLogger log(Settings());
  env_.clock().SetUtc(At(2026, 3, 14, 21, 59, 59));  // 23:59:59 local
  log.LogRuntime("before", json::object());
  env_.clock().SetUtc(At(2026, 3, 14, 22, 0, 0));  // 00:00:00 local, next day
  log.LogRuntime("after", json::object());
  auto day14 = Lines(Dir() / "iracing-runtime-20260314.ndjson");
  auto day15 = Lines(Dir() / "iracing-runtime-20260315.ndjson");
  ASSERT_EQ(day14.size(), 1u);
  ASSERT_EQ(day15.size(), 1u);
  EXPECT_EQ(json::parse(day15[0])["ts_utc"], "2026-03-14T22:00:00Z");
}

// Walks through the choice of file as the siblings fill up. The limit of 1 MB is 1048576 bytes,
// and a file that has reached it takes no more records as long as another has room.
TEST_F(EventLogTest, RotationChoosesFirstSiblingWithRoom) {
  omb::LoggingSettings s = Settings();
  s.max_file_mb = 1;
  omb::TelemetryLogger log(s);
  fs::create_directories(Dir());
  const fs::path base = Dir() / "iracing-runtime-20260314.ndjson";
  auto sibling = [&](int n) {
    return Dir() / ("iracing-runtime-20260314-" + std::to_string(n) + ".ndjson");
  };
  // Opening the stream empties the file, so lines from an earlier step are gone before it is
  // stretched to the wanted size.
  auto full = [](const fs::path& p, std::uintmax_t size = 1048576) {
    std::ofstream(p).close();
    fs::resize_file(p, size);  // sparse
  };

  // One byte of room is enough: the size is compared before the write, and the record may run past
  // the limit.
  full(base, 1048575);
  log.LogRuntime("a", json::object());
  EXPECT_GT(fs::file_size(base), 1048575u);  // below the limit: still the base file

  // Exactly at the limit counts as full, so the record goes into sibling 1.
  full(base);
  log.LogRuntime("b", json::object());
  ASSERT_TRUE(fs::exists(sibling(1)));
  EXPECT_EQ(Lines(sibling(1)).size(), 1u);

  full(sibling(1));
  // Sibling 3 is full while 2 does not exist. The search takes the first gap, 2, and does not
  // continue after the highest number.
  full(sibling(3));
  log.LogRuntime("c", json::object());
  EXPECT_TRUE(fs::exists(sibling(2)));
  EXPECT_EQ(log.GetStatus().last_file, sibling(2).string());

  // With all 999 siblings full the record goes back into the base file, which then grows past its
  // limit; no record is lost and no number 1000 appears.
  for (int n = 1; n <= 999; ++n) full(sibling(n));
  log.LogRuntime("d", json::object());
  EXPECT_EQ(log.GetStatus().last_file, base.string());
  EXPECT_GT(fs::file_size(base), 1048576u);
  EXPECT_FALSE(fs::exists(sibling(1000)));
}

TEST_F(EventLogTest, RetentionSweep) {
  omb::TelemetryLogger log(Settings());  // 7 days
  fs::create_directories(Dir() / "sub");
  const auto now = env_.clock().UtcNow();
  // Ages are counted back from the test's clock, and the result is converted because file times
  // use a clock of their own.
  auto make = [&](const std::string& name, system_clock::duration age) {
    fs::path p = Dir() / name;
    std::ofstream(p) << "x\n";
    fs::last_write_time(p, file_clock::from_sys(now - age));
    return p;
  };
  // Seven days are 168 hours. A file of 168 h 59 min stays and one of 169 h goes, so the cut falls
  // on the full hour after the limit.
  fs::path young = make("iracing-runtime-20260307.ndjson", hours(168) + minutes(59));
  fs::path old = make("iracing-upload-20260306-3.ndjson", hours(169));
  // Just as old or older, but spared: another ending, another prefix and, further down, a file in
  // a subfolder. Only the log's own files directly in its folder are removed.
  fs::path notes = make("notes.txt", hours(1000));
  fs::path other = make("other-20260101.ndjson", hours(1000));
  std::ofstream(Dir() / "sub" / "iracing-x.ndjson") << "x";
  fs::last_write_time(Dir() / "sub" / "iracing-x.ndjson", file_clock::from_sys(now - hours(1000)));

  // The sweep needs no call of its own; writing a record sets it off.
  log.LogRuntime("x", json::object());
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(notes));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(Dir() / "sub" / "iracing-x.ndjson"));
}

TEST_F(EventLogTest, StatusKeepsLastValuesByType) {
  omb::TelemetryLogger log(Settings());
  // An empty error does not count, so the text is taken from http_error.
  log.LogUpload("e", json{{"error", ""}, {"http_error", "HTTP 500"}, {"capture_id", "c"},
                          {"accepted", true}, {"auth_mode", "user_token"}});
  omb::LoggerStatus st = log.GetStatus();
  EXPECT_EQ(st.last_error, "HTTP 500");
  EXPECT_EQ(st.capture_id, "c");
  EXPECT_TRUE(st.accepted);
  EXPECT_EQ(st.auth_mode, "user_token");
  EXPECT_EQ(st.last_file, (Dir() / "iracing-upload-20260314.ndjson").string());

  // Values of the wrong type are ignored: the text "no" leaves accepted true, and a null
  // capture_id leaves "c" in place.
  log.LogUpload("e", json{{"error", "boom"}, {"accepted", "no"}, {"capture_id", nullptr}});
  st = log.GetStatus();
  EXPECT_EQ(st.last_error, "boom");
  EXPECT_TRUE(st.accepted);
  EXPECT_EQ(st.capture_id, "c");

  log.LogUpload("e", json{{"accepted", false}});
  st = log.GetStatus();
  // A record without an error does not clear the earlier one.
  EXPECT_EQ(st.last_error, "boom");
  EXPECT_FALSE(st.accepted);
}

// Eight threads with 150 records each must give 1200 whole lines in one file. The padding makes
// each line over 300 bytes long, so that mixed writes would show, and reading the status in
// between checks it against the writers.
TEST_F(EventLogTest, ManyThreadsWriteWholeLines) {
  omb::TelemetryLogger log(Settings());
  constexpr int kThreads = 8;
  constexpr int kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i) {
        log.LogRuntime("load", json{{"t", t}, {"i", i}, {"pad", std::string(300, 'p')}});
        (void)log.GetStatus();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines(Dir() / "iracing-runtime-20260314.ndjson");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> per_thread(kThreads, 0);
  for (const auto& line : lines) {
    // Parsing without exceptions gives a discarded value for a broken line, so the failure can
    // print that line.
    json j = json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    per_thread[j["t"].get<int>()]++;
  }
  for (int n : per_thread) EXPECT_EQ(n, kEach);
}

// A log that cannot be written never stops the caller: the records are dropped, the reason is
// said once on stderr and stays the status's last error while it lasts, and nothing is ever
// written into the process's current folder. Once records can be written again, the error
// goes away.
TEST_F(EventLogTest, AnUnwritableLogIsReportedOnceAndNeverWrittenElsewhere) {
  // One way to make the folder unusable, and the words that must then appear on standard error and
  // in the status.
  struct Case {
    const char* name;
    fs::path dir;
    std::function<void()> block;
    const char* reason;  // in the last error
  };
  const fs::path plain = env_.root() / "plain";
  const Case cases[] = {
      {"a plain file where the folder should be", plain, [&] { qvtest::WriteText(plain, "x"); },
       "event log: cannot create its folder"},
      {"a plain file above the folder", plain / "logs", [&] { qvtest::WriteText(plain, "x"); },
       "event log: cannot create its folder"},
      {"no folder at all", fs::path(), [] {}, "event log: no folder for it"},
  };
  const fs::path old_cwd = fs::current_path();
  const fs::path cwd = env_.root() / "cwd";
  fs::create_directories(cwd);
  // An empty current folder makes a stray write by relative path visible. It is process-wide state
  // and is put back at the end.
  fs::current_path(cwd);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(plain);
    c.block();
    omb::LoggingSettings settings;
    settings.dir = c.dir;
    // Capturing starts before the logger is built, so a message from its constructor would be
    // counted too.
    testing::internal::CaptureStderr();
    omb::TelemetryLogger log(settings);
    for (int i = 0; i < 3; ++i) log.LogRuntime("x", json{{"i", i}}, "info");
    const std::string said = testing::internal::GetCapturedStderr();
    // Three dropped records, one line on standard error.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find(c.reason), std::string::npos) << said;
    EXPECT_NE(log.GetStatus().last_error.find(c.reason), std::string::npos) << log.GetStatus().last_error;
    EXPECT_TRUE(fs::is_empty(cwd)) << "written into the current folder";
    // Without a folder name there is no way to clear, so the recovery part does not apply.
    if (c.dir.empty()) continue;

    // The way cleared: the next record is written and the error is gone.
    fs::remove_all(plain);
    fs::create_directories(c.dir);
    log.LogRuntime("y", json::object(), "info");
    // One line, not four: the dropped records are not kept and written later.
    EXPECT_EQ(Lines(c.dir / "iracing-runtime-20260314.ndjson").size(), 1u);
    EXPECT_EQ(log.GetStatus().last_error, "");
  }
  fs::current_path(old_cwd);
}

TEST(EventLogHelpers, NullBuilders) {
  // A negative number stands for "not known" and becomes null, while 0 is a value and stays.
  EXPECT_TRUE(omb::JsonIntOrNull(-1).is_null());
  EXPECT_EQ(omb::JsonIntOrNull(0), 0);
  EXPECT_TRUE(omb::JsonStringOrNull("").is_null());
  EXPECT_EQ(omb::JsonStringOrNull("a"), "a");
}

// The time text the database keeps reads back as the time written, and nothing else reads as one.
TEST(EventLogHelpers, UtcTimeTextsReadBackAsTheTimeWritten) {
  const system_clock::time_point t = sys_days{2026y / 3 / 14} + 11h + 52min + 7s;
  // The text has whole seconds, so the 250 ms are cut off and parsing gives back t without them.
  const std::string text = omb::FormatUtcTime(t + 250ms);
  EXPECT_EQ(text, "2026-03-14T11:52:07Z");
  EXPECT_TRUE(omb::IsUtcTimeText(text));
  EXPECT_EQ(omb::ParseUtcTime(text), t);
  // The epoch is a valid time and must not be mistaken for a failed parse.
  EXPECT_EQ(omb::ParseUtcTime("1970-01-01T00:00:00Z"), system_clock::time_point{});
  for (const char* bad : {"", "2026-03-14T11:52:07", "2026-03-14 11:52:07Z", "2026-03-14T11:52Z",
                          "2026-3-14T11:52:07Z", "2026-03-14T11:52:07.5Z", "2026-03-1aT11:52:07Z",
                          "2026-03-14T11:52:07Z "}) {
    EXPECT_FALSE(omb::IsUtcTimeText(bad)) << bad;
    EXPECT_FALSE(omb::ParseUtcTime(bad)) << bad;
  }
  // Of the form, but no time.
  for (const char* bad : {"2026-13-14T11:52:07Z", "2026-00-14T11:52:07Z", "2026-03-00T11:52:07Z",
                          "2026-03-32T11:52:07Z", "2026-03-14T24:00:00Z", "2026-03-14T11:60:00Z"}) {
    // Two levels of checking: IsUtcTimeText looks at the form alone, while ParseUtcTime also
    // refuses months, days, hours and minutes out of range.
    EXPECT_TRUE(omb::IsUtcTimeText(bad)) << bad;
    EXPECT_FALSE(omb::ParseUtcTime(bad)) << bad;
  }
}

}  // namespace
