#pragma once
// What the tests of the publishing programs (sim_feed, ibt_replay) share: waiting on a
// condition with a deadline, whether their objects exist, a child process that is killed and
// reaped when a test leaves early, and objects removed however a test ends.

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/patience.h"

extern char** environ;

namespace qvtest {

// Calls `done` every 20 ms until it holds or `seconds` pass (by default kPatience).
inline bool WaitFor(const std::function<bool()>& done,
                    double seconds = std::chrono::duration<double>(kPatience).count()) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

inline bool ObjectExists(const std::string& memory_name) {
  const int fd = ::shm_open(memory_name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

inline bool SemaphoreExists(const std::string& name) {
  sem_t* s = ::sem_open(name.c_str(), 0);
  if (s == SEM_FAILED) return false;
  ::sem_close(s);
  return true;
}

// Starts the program args[0] with these arguments, its standard error into `err` (or nowhere);
// its process id, or -1 when it cannot be started.
inline pid_t SpawnProgram(std::vector<std::string> args, const std::filesystem::path& err = {}) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err.empty() ? "/dev/null" : err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The exit status of `pid` within `seconds` (128 + the signal for one killed by a signal), -1
// when it did not end (it is then killed).
inline int ExitCode(pid_t pid, double seconds = std::chrono::duration<double>(kPatience).count()) {
  int status = 0;
  if (!WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Kills (SIGKILL) and reaps the process unless `pid` was set to -1 (it ended as it should).
struct ReapOnExit {
  pid_t pid;
  ~ReapOnExit() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace qvtest
