// Files and shared memory at paths another process can play with: FIFOs, devices, huge
// files, a full disk and an object shrunk under a reader.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/file_io.h"
#include "platform/shm.h"
#include "tests/support/temp_env.h"

namespace {
namespace fs = std::filesystem;

class UserFilesTest : public qvtest::TempEnvTest {
 protected:
  fs::path Path(const char* name) const { return env_.root() / name; }
};

TEST_F(UserFilesTest, ReadFileTakesOnlyRegularFilesUpToTheCap) {
  const fs::path fifo = Path("settings.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(platform::ReadFile(fifo), std::nullopt);  // would block for ever without a writer
  EXPECT_EQ(platform::ReadFile(env_.root()), std::nullopt);
  EXPECT_EQ(platform::ReadFile("/dev/zero"), std::nullopt);  // endless, not a regular file
  EXPECT_EQ(platform::ReadFile(Path("missing")), std::nullopt);

  const fs::path file = Path("data.json");
  qvtest::WriteText(file, std::string(1000, 'x'));
  EXPECT_EQ(platform::ReadFile(file, 1000), std::string(1000, 'x'));
  EXPECT_EQ(platform::ReadFile(file, 999), std::nullopt);
  qvtest::WriteText(file, "");
  EXPECT_EQ(platform::ReadFile(file), std::string());
}

// A line the disk had no room for is taken back whole: every complete line of the log stays
// one record, and the next record does not get glued to a fragment.
TEST_F(UserFilesTest, AppendCutShortLeavesNoPartialLine) {
  const fs::path log = Path("events.ndjson");
  ASSERT_TRUE(platform::AppendToFile(log, "{\"a\":1}\n"));
  const std::string big = "{\"b\":2,\"pad\":\"" + std::string(200, 'p') + "\"}\n";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    struct rlimit lim {};
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(fs::file_size(log) + 50);
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::_exit(platform::AppendToFile(log, big) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut-short append must report failure";
  ASSERT_TRUE(platform::AppendToFile(log, "{\"c\":3}\n"));

  std::ifstream in(log);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
  }
  EXPECT_EQ(lines, 2);
}

TEST_F(UserFilesTest, SharedMemoryNameTakenByAFifoIsRefusedAtOnce) {
  const std::string name = "/qvtest-fifo-" + std::to_string(::getpid());
  const fs::path at = fs::path("/dev/shm") / name.substr(1);
  ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
  platform::SharedMemoryView view;
  EXPECT_FALSE(view.Open(name, 16));
  EXPECT_FALSE(view.is_open());
  ::unlink(at.c_str());
}

// Another process of the same user shrinks the object under a reader: the pages past the new
// end read as zeros and the view reports the fault, instead of SIGBUS ending the process.
TEST_F(UserFilesTest, ObjectShrunkUnderAReaderIsAFaultNotACrash) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::string name = "/qvtest-shrink-" + std::to_string(::getpid());
  platform::SharedMemoryObject object;
  ASSERT_TRUE(object.Create(name, 3 * page));
  object.data()[0] = 7;
  object.data()[2 * page + 5] = 9;
  platform::SharedMemoryView view;
  ASSERT_TRUE(view.Open(name, 3 * page));
  EXPECT_EQ(view.data()[2 * page + 5], 9);
  EXPECT_FALSE(view.Faulted());

  ASSERT_TRUE(object.Resize(page));
  volatile const std::uint8_t* p = view.data();
  EXPECT_EQ(p[2 * page + 5], 0);
  EXPECT_TRUE(view.Faulted());
  EXPECT_EQ(p[0], 7);  // what the object still covers reads as before
  EXPECT_FALSE(view.StillCovered());

  view.Close();
  EXPECT_FALSE(view.Faulted());
  EXPECT_FALSE(view.Open(name, 3 * page));  // too small now
  ASSERT_TRUE(object.Resize(3 * page));
  ASSERT_TRUE(view.Open(name, 3 * page));
  EXPECT_FALSE(view.Faulted());  // a new mapping starts clean
}

}  // namespace
