#pragma once
// How long a test waits for something it expects to happen.
//
// A wait in a test is for a condition and ends as soon as the condition holds; its bound only
// ends a wait for something that never comes. The test programs run with sanitizers, often on a
// machine busy with other builds and tests, where a thread may go unscheduled for many seconds
// and a short step takes tens of times as long as on a quiet machine: the bound lies far beyond
// that. It stays well within a test's ctest timeout (600 s), so that a wait that fails still says
// what it waited for.

#include <chrono>
#include <functional>
#include <thread>

namespace qvtest {

inline constexpr std::chrono::seconds kPatience{120};
// The same in milliseconds, for the calls that take a count of them (poll, SQLite's busy
// time-out, the simulator reader's wait, a request's time-out).
inline constexpr int kPatienceMs = static_cast<int>(std::chrono::milliseconds(kPatience).count());

// Looks at `done` every few milliseconds until it holds (true) or kPatience has passed (false).
inline bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qvtest
