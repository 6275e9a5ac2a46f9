// A full disk under the queue database, on a small file system of the test's own: what SQLite
// then reports (SQLITE_FULL, or "disk I/O error" when the file's shared memory cannot grow) is
// said as a full disk, once, naming the folder, the space left and what to do, and said again
// only once the disk has had room and filled up again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capture/store/disk_space.h"
#include "tests/store/store_fixture.h"
#include "tests/support/crash_log_lines.h"
#include "tests/support/patience.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_env.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the test again on a file system of `size`; true when this is that run.
#define QV_ON_A_SMALL_DISK(size)                                             \
  do {                                                                       \
    if (qvtest::SmallDiskFolder().empty()) {                                 \
      const int status = qvtest::RunInSmallDisk(size);                       \
      if (status == -1) GTEST_SKIP() << "no private mount namespace here";   \
      EXPECT_EQ(status, 0) << "the run on a small file system failed";       \
      return;                                                                \
    }                                                                        \
  } while (false)

std::uint64_t Left(const fs::path& folder) {
  struct statvfs vfs {};
  EXPECT_EQ(::statvfs(folder.c_str(), &vfs), 0);
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// A file that takes the room of the file system but for about `leave` bytes; grown to take
// it all with `leave` 0.
class Filler {
 public:
  explicit Filler(fs::path path) : path_(std::move(path)) {}
  void Leave(std::uint64_t leave) {
    const fs::path folder = path_.parent_path();
    const std::uint64_t left = Left(folder);
    if (left > leave) {
      Grow(left - leave);
    } else if (left < leave) {
      Shrink(leave - left);
    }
  }
  void Shrink(std::uint64_t bytes) {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(path_, ec);
    fs::resize_file(path_, size > bytes ? size - bytes : 0);
  }
  void Remove() { fs::remove(path_); }

 private:
  void Grow(std::uint64_t bytes) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (bytes > 0) {
      const ssize_t n = ::write(fd, block.data(), std::min<std::uint64_t>(bytes, block.size()));
      if (n <= 0) break;  // ENOSPC: it has taken all there was
      bytes -= static_cast<std::uint64_t>(n);
    }
    ::close(fd);
  }
  fs::path path_;
};

struct Frames : storetest::StoreTest {
  using StoreTest::Frame;
};

using qvtest::Eventually;

constexpr const char* kSaid = "is full (";

TEST(StoreFullDisk, IsSaidOnceAndAgainOnlyOnceTheDiskHadRoomAndFilledUp) {
  QV_ON_A_SMALL_DISK("16m");
  qvtest::TempEnv env;
  const fs::path spool = qvtest::SmallDiskFolder() / "spool";
  omb::LocalSessionStore store;
  ASSERT_TRUE(store.Open(spool / "uploader_queue.sqlite"));
  ASSERT_TRUE(store.EnsureSchema());
  const omb::LocalSessionIds ids = store.OpenSession(Frames::Frame(), omb::CaptureSettings{});
  ASSERT_FALSE(ids.local_lap_id.empty());
  int next = 0;
  // Records until `done` holds: 300 samples, then a commit, at a time.
  auto record_until = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + qvtest::kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      for (int i = 0; i < 300; ++i, ++next) {
        omb::SimFrame f = Frames::Frame();
        f.session_time = 100.0 + next / 60.0;
        store.InsertLapSample(ids.local_session_id, ids.local_lap_id, next, f);
      }
      store.CommitOpenTransaction();
    }
    return true;
  };
  // What the store says, taken at one moment: on a disk this full a write goes in now and then
  // (a checkpoint lets the WAL be written over), and the store's texts follow each write.
  std::string error;
  std::string notice;
  auto failing = [&] {
    error = store.SampleWriteError();
    notice = store.DiskFullNotice();
    return !error.empty() && !notice.empty();
  };
  auto going_in = [&] { return store.SampleWriteError().empty() && store.DiskFullNotice().empty(); };
  auto said = [] { return qvtest::CrashLogLinesWith(kSaid).size(); };
  Filler filler(qvtest::SmallDiskFolder() / "filler");

  filler.Leave(192 << 10);
  ASSERT_TRUE(record_until(failing));
  EXPECT_NE(notice.find("the disk holding " + spool.string() + " is full ("), std::string::npos)
      << notice;
  EXPECT_NE(notice.find(" left): the queue database uploader_queue.sqlite cannot be written. "
                        "Free some space there; nothing waiting to be uploaded is lost"),
            std::string::npos)
      << notice;
  // The recording's own text stays as it was.
  EXPECT_NE(error.find("queue database cannot be written: "), std::string::npos) << error;
  // Tried again about every tick, and said once.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(record_until(failing));
  EXPECT_EQ(said(), 1u);
  const std::vector<std::string> lines = qvtest::CrashLogLinesWith(kSaid);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(notice), std::string::npos) << lines[0];

  // A little room: the writes go in, the notice goes; the disk fills up again, and that is the
  // same full disk, not said again.
  filler.Shrink(4 << 20);
  EXPECT_TRUE(Eventually(going_in)) << store.SampleWriteError();
  filler.Leave(0);
  ASSERT_TRUE(record_until(failing));
  EXPECT_EQ(said(), 1u);

  // A write that goes in while the disk is still nearly full (as a checkpoint lets one in now
  // and then) clears the texts but does not end the full disk.
  filler.Shrink(1 << 20);
  EXPECT_TRUE(Eventually(going_in)) << store.SampleWriteError();

  // Room (more than 8 MiB): the full disk is over once a write goes in with it (the texts were
  // already clear); filled up again, it is said again.
  filler.Remove();
  ASSERT_GE(Left(spool), omb::DiskFullSpells::kRoomAgainBytes);
  storetest::Peer peer(spool / "uploader_queue.sqlite");
  const std::string recorded_with_room =
      "SELECT COUNT(*) FROM local_lap_samples WHERE sample_index >= " + std::to_string(next);
  EXPECT_TRUE(record_until([&] { return peer.Int(recorded_with_room) > 0; }));
  EXPECT_TRUE(going_in()) << store.SampleWriteError();
  filler.Leave(64 << 10);
  ASSERT_TRUE(record_until(failing));
  EXPECT_EQ(said(), 2u);
  filler.Remove();
  EXPECT_TRUE(Eventually(going_in)) << store.SampleWriteError();
  store.Close();
}

// With a few KiB left the queue database cannot even be opened for writing (SQLite: "disk I/O
// error", its shared memory cannot grow): that is said as the full disk it is.
TEST(StoreFullDisk, ADatabaseThatCannotBeOpenedForWantOfRoomIsSaidAsAFullDisk) {
  QV_ON_A_SMALL_DISK("4m");
  qvtest::TempEnv env;
  const fs::path spool = qvtest::SmallDiskFolder() / "spool";
  {
    omb::LocalSessionStore store;
    ASSERT_TRUE(store.Open(spool / "uploader_queue.sqlite"));
    ASSERT_TRUE(store.EnsureSchema());
    store.Close();
  }
  Filler filler(qvtest::SmallDiskFolder() / "filler");
  filler.Leave(16 << 10);
  omb::LocalSessionStore store;
  EXPECT_FALSE(store.Open(spool / "uploader_queue.sqlite"));
  const std::vector<std::string> lines = qvtest::CrashLogLinesWith(kSaid);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("the disk holding " + spool.string() + " is full ("), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" left): the queue database uploader_queue.sqlite cannot be opened for "
                          "writing. Free some space there; recording is off"),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(qvtest::CrashLogLinesWith("disk I/O error").empty());
}

TEST(StoreFullDisk, SpaceTexts) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 bytes"},           {1, "1 byte"},
               {1023, "1023 bytes"},     {1024, "1 KiB"},
               {24 << 10, "24 KiB"},     {1536, "1.5 KiB"},
               {5ull << 20, "5 MiB"},    {3ull << 29, "1.5 GiB"}};
  for (const auto& c : cases) EXPECT_EQ(omb::SpaceText(c.bytes), c.text) << c.bytes;
}

}  // namespace
