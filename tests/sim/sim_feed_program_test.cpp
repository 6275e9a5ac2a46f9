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

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/sim/sim_reader.h"
#include "platform/process.h"
#include "tests/support/sim_feed.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Calls `done` every 20 ms until it holds or `seconds` pass.
bool WaitFor(const std::function<bool()>& done, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

bool ObjectExists(const std::string& memory_name) {
  const int fd = ::shm_open(memory_name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool SemaphoreExists(const std::string& name) {
  sem_t* s = ::sem_open(name.c_str(), 0);
  if (s == SEM_FAILED) return false;
  ::sem_close(s);
  return true;
}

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
  std::vector<std::string> args = {QV_SIM_FEED_PROGRAM, "--cars", "8", "--classes", "2", "--laps", "3",
                                   "--time-scale", "20", "--run-seconds", "120", "--seed", "5",
                                   "--memory-name", memory, "--event-name", event,
                                   "--process-name", process, "--quiet"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reap{pid};

  // The process list shows it under the name it runs itself as (argv[0], same pid).
  const std::string_view wanted[] = {process};
  EXPECT_TRUE(WaitFor([&] { return platform::IsProcessRunning(wanted); }, 60));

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
      },
      60));
  EXPECT_EQ(first.positions, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_NEAR(first.track_length, 3600.0, 0.5);
  EXPECT_TRUE(reader.frame().context.accepted);
  ASSERT_TRUE(WaitFor(
      [&] {
        reader.Tick();
        later = Look(reader.frame());
        return later.max_lap >= 2;
      },
      90))
      << "a lap done at 20 times real time";
  EXPECT_LT(later.fuel, first.fuel);
  EXPECT_EQ(later.racers, 8);
  EXPECT_TRUE(reader.WaitForData(5000)) << "the data-valid semaphore is posted every tick";

  // SIGTERM: a clean stop, the objects gone.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60));
  reap.pid = -1;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(ObjectExists(memory));
  EXPECT_FALSE(SemaphoreExists(event));
  reader.Tick();
  EXPECT_FALSE(reader.frame().connected);
}

TEST(SimFeedProgram, RefusesBadOptions) {
  const std::vector<std::vector<std::string>> cases = {
      {"--cars", "0"}, {"--cars", "64"}, {"--classes", "3"}, {"--time-scale", "nan"},
      {"--laps", "-1"}, {"--memory-name", "no-slash"}, {"--event-name", "/a/b"}, {"--bogus"},
      {"--seed"}, {"--process-name", "a/b"}};
  for (const auto& extra : cases) {
    std::vector<std::string> args = {QV_SIM_FEED_PROGRAM, "--no-rename", "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << extra.front();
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
      },
      60));
  EXPECT_EQ(seen.positions, (std::set<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(feed.running());
  EXPECT_GT(feed.progress().ticks, 0);
  feed.Stop();
  EXPECT_FALSE(feed.running());
  reader.Tick();
  EXPECT_FALSE(reader.frame().connected) << "stopped feeds mark the memory closed";
}

}  // namespace
