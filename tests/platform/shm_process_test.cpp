// Shared memory, named semaphores and the process scan.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/process.h"
#include "platform/shm.h"

namespace {

std::string UniqueName(const char* what) {
  return std::string("/qvtest-") + what + "-" + std::to_string(::getpid());
}

// Gives `file` to the user nobody; why it cannot be done here, else "". Only root can, and not
// every root (a container's without CAP_CHOWN, the root of a user namespace that maps no other
// user): the part of a test that needs it then reports the test skipped.
std::string GiveToNobody(const std::string& file) {
  if (::geteuid() != 0) return "not root";
  if (::chown(file.c_str(), 65534, 65534) != 0) return std::strerror(errno);
  return {};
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
  platform::SharedMemoryObject twice;
  EXPECT_FALSE(twice.Create(object.name(), 16));
  const std::string not_given = GiveToNobody("/dev/shm" + object.name());
  if (!not_given.empty()) GTEST_SKIP() << "an object of another user cannot be made here: " << not_given;
  EXPECT_FALSE(view.Open(object.name(), 16));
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

// Anyone who can write the semaphore can push its value to the maximum. A wait then wakes at
// once but takes only a few of those posts, instead of draining two billion of them (which
// stopped the reader for minutes). A semaphore another user placed at the name, or a link,
// is not opened.
TEST(NamedSemaphoreTest, AHugeValueIsNotDrainedAndForeignSemaphoresAreRefused) {
  const std::string name = UniqueName("sem-huge");
  const std::string file = "/dev/shm/sem." + name.substr(1);
  platform::NamedSemaphore writer;
  ASSERT_TRUE(writer.Create(name));
  // The value is the semaphore's first 32-bit word.
  auto value = [&] {
    std::uint32_t v = 0;
    const int fd = ::open(file.c_str(), O_RDONLY);
    EXPECT_EQ(::pread(fd, &v, sizeof v, 0), static_cast<ssize_t>(sizeof v));
    ::close(fd);
    return v;
  };
  {
    const std::uint32_t huge = 0x7fffffff;
    const int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &huge, sizeof huge, 0), static_cast<ssize_t>(sizeof huge));
    ::close(fd);
  }
  platform::NamedSemaphore reader;
  ASSERT_TRUE(reader.Open(name));
  using R = platform::NamedSemaphore::WaitResult;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reader.Wait(std::chrono::milliseconds(16)), R::signalled);
  EXPECT_GE(value(), 0x7fffffffu - 3u * 65u) << "a wait drained the posts";

  // A symbolic link at the name.
  const std::string linked = UniqueName("sem-link");
  const std::string link_file = "/dev/shm/sem." + linked.substr(1);
  ASSERT_EQ(::symlink(file.c_str(), link_file.c_str()), 0);
  platform::NamedSemaphore via_link;
  EXPECT_FALSE(via_link.Open(linked));
  ::unlink(link_file.c_str());
  // Another user's semaphore.
  const std::string not_given = GiveToNobody(file);
  if (!not_given.empty()) GTEST_SKIP() << "a semaphore of another user cannot be made here: " << not_given;
  platform::NamedSemaphore foreign;
  EXPECT_FALSE(foreign.Open(name));
}

TEST(ProcessScan, MatchesArgv0FileNameIgnoringCase) {
  // This test program itself is running as test_platform.
  std::array<std::string_view, 2> names = {"no-such-program.exe", "TEST_PLATFORM"};
  EXPECT_TRUE(platform::IsProcessRunning(names));
  std::array<std::string_view, 1> absent = {"test_plat"};
  EXPECT_FALSE(platform::IsProcessRunning(absent));
}

}  // namespace
