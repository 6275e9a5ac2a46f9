/*
 * Checks the lock that keeps a folder to one running instance: TryAcquire is called on prepared
 * folders and the returned state is compared. One test follows a lock through contention, a move
 * and its release; the other makes the lock file impossible to use and expects an error text
 * instead of a false report of another holder.
 */
#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/temp_env.h"

namespace {

using omb::InstanceLock;
namespace fs = std::filesystem;

class InstanceLockTest : public qvtest::TempEnvTest {};

TEST_F(InstanceLockTest, OneHolderAtATimeAndTheLockIsFreedWithItsHolder) {
  const fs::path dir = env_.root() / "run";
  fs::create_directories(dir);
  {
    InstanceLock first = InstanceLock::TryAcquire(dir);
    ASSERT_EQ(first.state(), InstanceLock::State::kAcquired) << first.error();
    // A second open of the file is a second holder, as another process would be.
    InstanceLock second = InstanceLock::TryAcquire(dir);
    EXPECT_EQ(second.state(), InstanceLock::State::kHeldByOther);
    // Moving the lock keeps it held.
    InstanceLock moved = std::move(first);
    // This refused attempt is itself a temporary; its destruction must not free the lock that
    // moved holds.
    EXPECT_EQ(InstanceLock::TryAcquire(dir).state(), InstanceLock::State::kHeldByOther);
    EXPECT_EQ(moved.state(), InstanceLock::State::kAcquired);
  }
  // The block has destroyed its holders, so the folder can be locked again.
  EXPECT_EQ(InstanceLock::TryAcquire(dir).state(), InstanceLock::State::kAcquired);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "instance.lock").c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(InstanceLockTest, AnUnusableLockFileMeansUnavailableNotHeld) {
  const fs::path root = env_.root();
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& dir);
  };
  const Case cases[] = {
      {"symlink", [](const fs::path& dir) {
         fs::create_directories(dir);
         fs::create_symlink(dir / "elsewhere", dir / "instance.lock");
       }},
      {"folder", [](const fs::path& dir) { fs::create_directories(dir / "instance.lock"); }},
      {"fifo", [](const fs::path& dir) {
         fs::create_directories(dir);
         // A failed ASSERT returns from this lambda only, so the loop would still go on to
         // TryAcquire.
         ASSERT_EQ(::mkfifo((dir / "instance.lock").c_str(), 0600), 0);
       }},
      {"missing-folder", [](const fs::path&) {}},
  };
  for (const Case& c : cases) {
    const fs::path dir = root / c.name;
    c.prepare(dir);
    InstanceLock lock = InstanceLock::TryAcquire(dir);
    EXPECT_EQ(lock.state(), InstanceLock::State::kUnavailable) << c.name;
    EXPECT_FALSE(lock.error().empty()) << c.name;
  }
  EXPECT_EQ(InstanceLock::TryAcquire(fs::path()).state(), InstanceLock::State::kUnavailable);
  EXPECT_FALSE(fs::exists(root / "elsewhere"));
}

}  // namespace
