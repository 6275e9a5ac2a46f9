// The simulator feed: as a program (found by the simulator detection under the simulator's
// name, read back by the real reader, stopped by SIGTERM with its objects removed), and on a
// thread of the test process. Every wait has a generous deadline and no other timing.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/sim/sim_reader.h"
#include "platform/process.h"
#include "platform/shm.h"
#include "tests/support/sim_feed.h"
#include "tests/sim/publisher_programs.h"
#include "tests/support/sim_image.h"
#include "tests/support/temp_env.h"

extern char** environ;

namespace {

using qvtest::ObjectExists;
using qvtest::SemaphoreExists;
using qvtest::WaitFor;

// What the reader shows of a running race, checked against itself.
struct RaceSeen {
  int racers = 0;
  std::set<int> positions;
  int max_lap = 0;
  double fuel = -1;
  std::size_t drivers = 0;
  double track_length = -1;
};

RaceSeen Look(const omb::SimFrame& f) {
  RaceSeen seen;
  seen.drivers = f.context.drivers.size();
  seen.track_length = f.context.track_length_m;
  for (const omb::CarEntry& car : f.cars) {
    if (car.track_surface < 0) continue;  // the pace car, parked
    ++seen.racers;
    seen.positions.insert(car.position);
    seen.max_lap = std::max(seen.max_lap, car.lap);
  }
  seen.fuel = f.fuel_level.value_or(-1);
  return seen;
}

#ifdef QV_SIM_FEED_PROGRAM
TEST(SimFeedProgram, RunsUnderTheSimulatorsNameAndStopsCleanly) {
  const std::string tag = std::to_string(::getpid());
  const std::string memory = "/qvtest-feedprog-" + tag;
  const std::string event = "/qvtest-feedprog-ev-" + tag;
  // A private program name: the simulator's own would make every simulator probe on this
  // machine (other tests' engines among them) see a simulator. The renaming is the same.
  const std::string process = "qvtest-feed-" + tag + ".exe";
  // The test ends it; --run-seconds, beyond any run of the test, ends one a killed test left.
  std::vector<std::string> args = {QV_SIM_FEED_PROGRAM, "--cars", "8", "--classes", "2", "--laps", "3",
                                   "--time-scale", "20", "--run-seconds", "1200", "--seed", "5",
                                   "--memory-name", memory, "--event-name", event,
                                   "--process-name", process, "--quiet"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  qvtest::ReapOnExit reap{pid};

  // The process list shows it under the name it runs itself as (argv[0], same pid).
  const std::string_view wanted[] = {process};
  EXPECT_TRUE(WaitFor([&] { return platform::IsProcessRunning(wanted); }));

  // The reader sees the race: 8 cars with positions 1 to 8, laps advancing, fuel burning,
  // the roster (pace car + 8) and the track from the session-info text.
  omb::SimReaderConfig config;
  config.memory_name = memory;
  config.data_event_name = event;
  config.process_probe = [] { return true; };
  omb::SimReader reader(config);
  RaceSeen first;
  RaceSeen later;
  ASSERT_TRUE(WaitFor(
      [&] {
        reader.Tick();
        first = Look(reader.frame());
        return reader.frame().connected && first.drivers == 9 && first.racers == 8 && first.fuel > 0;
      }));
  EXPECT_EQ(first.positions, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_NEAR(first.track_length, 3600.0, 0.5);
  EXPECT_TRUE(reader.frame().context.accepted);
  ASSERT_TRUE(WaitFor(
      [&] {
        reader.Tick();
        later = Look(reader.frame());
        return later.max_lap >= 2;
      }))
      << "a lap done at 20 times real time";
  EXPECT_LT(later.fuel, first.fuel);
  EXPECT_EQ(later.racers, 8);
  EXPECT_TRUE(reader.WaitForData(qvtest::kPatienceMs)) << "the data-valid semaphore is posted every tick";

  // SIGTERM: a clean stop, the objects gone.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
  reap.pid = -1;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(ObjectExists(memory));
  EXPECT_FALSE(SemaphoreExists(event));
  reader.Tick();
  EXPECT_FALSE(reader.frame().connected);
}

// Records of the runtime event log in `dir` whose text holds `what`.
int CountRecords(const std::filesystem::path& dir, const std::string& what) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::istringstream in(qvtest::ReadText(e.path()));
    for (std::string line; std::getline(in, line);) n += line.find(what) != std::string::npos ? 1 : 0;
  }
  return n;
}

// One tick of a writer that does not hold its object: the oldest buffer's count raised above
// the others (its bytes stay as they are).
void BumpOldestTick(const std::string& memory) {
  const int fd = ::shm_open(memory.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  std::int32_t table[3 * 4] = {};
  ASSERT_EQ(::pread(fd, table, sizeof table, omb::kSimHeaderSize), static_cast<ssize_t>(sizeof table));
  ::close(fd);
  int oldest = 0;
  std::int32_t newest = table[0];
  for (int i = 1; i < 3; ++i) {
    if (table[4 * i] < table[4 * oldest]) oldest = i;
    newest = std::max(newest, table[4 * i]);
  }
  const std::int32_t tick = newest + 1;
  ASSERT_TRUE(platform::WriteIntoSharedMemory(memory, omb::kSimHeaderSize + 16 * static_cast<std::size_t>(oldest),
                                              &tick, sizeof tick));
}

// A feed killed (SIGKILL) leaves its objects behind, the last frame saying live with a tick
// count that never moves. The reader reading it lets go at its next look at the writer and
// says the publisher is gone; a reader started afterwards, while a simulator process runs,
// never reads it and says so once. A writer that does not hold its object is read while its
// tick count moves, and let go once it stands still from one look to the next.
TEST(SimFeedProgram, AMemoryLeftByAKilledFeedIsNeverReadAsLive) {
  qvtest::TempEnv env;
  const qvtest::PrivateSimNames names("feedkill");
  const std::string& memory = names.memory;
  const std::string& event = names.event;
  std::vector<std::string> args = {QV_SIM_FEED_PROGRAM, "--cars", "4", "--time-scale", "20", "--memory-name", memory,
                                   "--event-name", event, "--no-rename", "--quiet"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);

  const omb::SimReaderConfig config = names.ReaderConfig();  // a simulator process runs throughout
  auto reader_with_log = [&](const char* logs) {
    auto reader = std::make_unique<omb::SimReader>(config);
    omb::LoggingSettings settings;
    settings.dir = env.root() / logs;
    reader->SetLogger(std::make_shared<omb::TelemetryLogger>(settings));
    return reader;
  };
  auto look_later = [&](omb::SimReader& reader) {
    env.clock().Advance(std::chrono::milliseconds(1100));
    reader.Tick();
    return reader.frame().connected;
  };

  const auto reader = reader_with_log("logs");
  const bool connected = WaitFor(
      [&] {
        reader->Tick();
        return reader->frame().connected;
      });
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(connected) << "the feed never read";
  ASSERT_TRUE(ObjectExists(memory)) << "a killed feed leaves its memory behind";
  EXPECT_FALSE(look_later(*reader)) << "the memory of a killed feed read as live";
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(look_later(*reader));
  EXPECT_EQ(CountRecords(env.root() / "logs", "\"reason\":\"publisher_gone\""), 1);
  EXPECT_EQ(CountRecords(env.root() / "logs", "no longer published"), 1);

  const auto later = reader_with_log("logs-later");
  later->Tick();
  EXPECT_FALSE(later->frame().connected) << "a reader started later took the leftover for live";
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(look_later(*later));
  EXPECT_EQ(CountRecords(env.root() / "logs-later", "iracing.sdk.publisher_gone"), 1);
  EXPECT_EQ(CountRecords(env.root() / "logs-later", "iracing.sdk.connected"), 0);

  // A writer without a hold: read while its ticks come, let go when they stop.
  for (int i = 0; i < 3; ++i) {
    BumpOldestTick(memory);
    later->Tick();
  }
  EXPECT_TRUE(later->frame().connected) << "a writer that holds nothing, still writing";
  BumpOldestTick(memory);
  EXPECT_TRUE(look_later(*later));
  EXPECT_FALSE(look_later(*later)) << "its tick count stood still since the last look";
}

// The feed stopped (SIGTERM) or killed (SIGKILL) and started again, several times under one
// reader run as the engine runs it (a tick, then the wait for the next frame): each new feed
// is followed, its ticks wake the reader, and the error said when a killed one was found gone
// is cleared once a feed is read again.
TEST(SimFeedProgram, AFeedStartedAgainIsFollowedWokenByAndClearsTheGoneError) {
  qvtest::TempEnv env;
  const qvtest::PrivateSimNames names("feedagain");
  struct Feed {
    const std::string& memory;
    const std::string& event;
    pid_t pid = -1;
    void Start() {
      std::vector<std::string> args = {QV_SIM_FEED_PROGRAM, "--cars", "4", "--time-scale", "20", "--memory-name",
                                       memory, "--event-name", event, "--no-rename", "--quiet"};
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
    }
    void End(int sig) {
      if (pid <= 0) return;
      ::kill(pid, sig);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    ~Feed() { End(SIGKILL); }
  } feed{names.memory, names.event};

  omb::SimReader reader(names.ReaderConfig());  // a simulator process runs throughout
  omb::LoggingSettings settings;
  settings.dir = env.root() / "logs";
  const auto logger = std::make_shared<omb::TelemetryLogger>(settings);
  reader.SetLogger(logger);
  auto tick = [&](std::chrono::milliseconds after) {
    env.clock().Advance(after);
    reader.Tick();
    return reader.frame().connected;
  };
  auto last_error = [&] { return logger->GetStatus().last_error; };

  feed.Start();
  ASSERT_GT(feed.pid, 0);
  for (const int sig : {SIGKILL, SIGTERM, SIGKILL, SIGTERM}) {
    SCOPED_TRACE("then ended with signal " + std::to_string(sig));
    ASSERT_TRUE(WaitFor([&] { return tick(std::chrono::milliseconds(16)); })) << "the feed is not followed";
    EXPECT_EQ(last_error(), "") << "an error about a publisher before this one";
    int woken = 0;
    for (int i = 0; i < 30; ++i) {
      woken += reader.WaitForData(qvtest::kPatienceMs) ? 1 : 0;
      tick(std::chrono::milliseconds(16));
    }
    EXPECT_EQ(woken, 30) << "the feed's ticks do not wake the reader";
    feed.End(sig);
    if (sig == SIGKILL) {
      EXPECT_TRUE(WaitFor(
          [&] {
            tick(std::chrono::milliseconds(1100));
            return last_error().find("no longer published") != std::string::npos;
          }))
          << "a killed feed is not said gone";
    }
    feed.Start();
    ASSERT_GT(feed.pid, 0);
  }
  ASSERT_TRUE(WaitFor([&] { return tick(std::chrono::milliseconds(16)); }));
  EXPECT_EQ(last_error(), "");
}

TEST(SimFeedProgram, RefusesBadOptions) {
  const std::vector<std::vector<std::string>> cases = {
      {"--cars", "0"}, {"--cars", "64"}, {"--classes", "3"}, {"--time-scale", "nan"},
      {"--laps", "-1"}, {"--memory-name", "no-slash"}, {"--event-name", "/a/b"}, {"--bogus"},
      {"--seed"}, {"--process-name", "a/b"}, {"--player-reset-lap", "-1"}, {"--player-reset-lap", "4.5"},
      {"--player-reset-lap"}};
  for (const auto& extra : cases) {
    std::vector<std::string> args = {QV_SIM_FEED_PROGRAM, "--no-rename", "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    const pid_t pid = qvtest::SpawnProgram(args);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(qvtest::ExitCode(pid), 2) << extra.front();
  }
}
#endif

TEST(SimFeedThread, PlaysARaceUntilStopped) {
  qvtest::SimFeedOptions options;
  options.race.cars = 5;
  options.race.race_laps = 2;
  options.race.track_length_m = 1500;
  options.race.lap_time_s = 30;
  options.time_scale = 30;
  qvtest::SimFeedThread feed(options);
  ASSERT_TRUE(feed.ok()) << feed.error();
  omb::SimReader reader(feed.ReaderConfig());
  RaceSeen seen;
  ASSERT_TRUE(WaitFor(
      [&] {
        reader.Tick();
        seen = Look(reader.frame());
        return seen.racers == 5 && seen.max_lap >= 2;
      }));
  EXPECT_EQ(seen.positions, (std::set<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(feed.running());
  EXPECT_GT(feed.progress().ticks, 0);
  feed.Stop();
  EXPECT_FALSE(feed.running());
  reader.Tick();
  EXPECT_FALSE(reader.frame().connected) << "stopped feeds mark the memory closed";
}

}  // namespace
