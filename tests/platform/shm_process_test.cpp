// Shared memory, named semaphores and the process scan.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "platform/process.h"
#include "platform/shm.h"

namespace {

std::string UniqueName(const char* what) {
  return std::string("/qvtest-") + what + "-" + std::to_string(::getpid());
}

TEST(SharedMemory, ViewSeesTheWritersBytesReadOnly) {
  platform::SharedMemoryObject object;
  ASSERT_TRUE(object.Create(UniqueName("shm"), 8192));
  std::memcpy(object.data() + 4096, "hello", 5);
  platform::SharedMemoryView view;
  ASSERT_TRUE(view.Open(object.name(), 8192));
  EXPECT_EQ(std::memcmp(view.data() + 4096, "hello", 5), 0);
  object.data()[0] = 'x';
  EXPECT_EQ(view.data()[0], 'x');
  EXPECT_TRUE(view.StillCovered());
  // Shrunk under the reader: reading the end would fault, which the reader can now see.
  ASSERT_TRUE(object.Resize(100));
  EXPECT_FALSE(view.StillCovered());
}

TEST(SharedMemory, RefusesSmallMissingOrForeignObjects) {
  platform::SharedMemoryObject object;
  ASSERT_TRUE(object.Create(UniqueName("small"), 4095));
  platform::SharedMemoryView view;
  EXPECT_FALSE(view.Open(object.name(), 4096));
  EXPECT_FALSE(view.is_open());
  EXPECT_TRUE(view.Open(object.name(), 4095));
  EXPECT_FALSE(view.Open("/qvtest-no-such-object", 16));
  EXPECT_FALSE(view.is_open());
  if (::geteuid() == 0) {
    // Only root can hand an object to another user here.
    ASSERT_EQ(::chown(("/dev/shm" + object.name()).c_str(), 65534, 65534), 0);
    EXPECT_FALSE(view.Open(object.name(), 16));
  }
  platform::SharedMemoryObject twice;
  EXPECT_FALSE(twice.Create(object.name(), 16));
}

TEST(NamedSemaphoreTest, WaitTakesAllPendingPosts) {
  platform::NamedSemaphore writer;
  ASSERT_TRUE(writer.Create(UniqueName("sem")));
  platform::NamedSemaphore reader;
  ASSERT_TRUE(reader.Open(UniqueName("sem")));
  using R = platform::NamedSemaphore::WaitResult;
  EXPECT_EQ(reader.Wait(std::chrono::milliseconds(0)), R::timeout);
  for (int i = 0; i < 5; ++i) writer.Post();
  EXPECT_EQ(reader.Wait(std::chrono::milliseconds(0)), R::signalled);
  EXPECT_EQ(reader.Wait(std::chrono::milliseconds(20)), R::timeout);
  platform::NamedSemaphore closed;
  EXPECT_EQ(closed.Wait(std::chrono::milliseconds(0)), R::failed);
}

TEST(ProcessScan, MatchesArgv0FileNameIgnoringCase) {
  // This test program itself is running as test_platform.
  std::array<std::string_view, 2> names = {"no-such-program.exe", "TEST_PLATFORM"};
  EXPECT_TRUE(platform::IsProcessRunning(names));
  std::array<std::string_view, 1> absent = {"test_plat"};
  EXPECT_FALSE(platform::IsProcessRunning(absent));
}

}  // namespace
