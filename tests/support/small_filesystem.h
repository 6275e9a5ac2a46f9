#pragma once
// A file system of a test's own with little room: a tmpfs of a given size, mounted in a mount
// namespace of the test's own (the machine's mounts are never touched), and filled up to a given
// room or freed again, as a driver's disk fills up and is cleared.
//
// A test that needs one runs again, whole, in such a namespace (RunInPrivateMounts): the outer
// run takes the inner run's result, and is skipped where the machine allows no namespace.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace qvtest {

// Set in the environment of the inner run.
inline constexpr char kPrivateMountsFlag[] = "QV_TEST_PRIVATE_MOUNTS";

// Inside the namespace of RunInPrivateMounts.
inline bool InPrivateMounts() { return std::getenv(kPrivateMountsFlag) != nullptr; }

// Runs `argv` to its end; whether it ended with 0.
inline bool RunsToSuccess(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int status = 0;
  return ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0 &&
         ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Outside: runs the current test again in a mount namespace of its own (as root, else as a user
// mapped to root) and takes its result; skipped where the machine allows neither. A test begins
// with `if (!qvtest::InPrivateMounts()) return qvtest::RunInPrivateMounts();`.
inline void RunInPrivateMounts() {
  std::vector<std::string> run;
  for (const bool mapped : {false, true}) {
    std::vector<std::string> unshare = {"unshare"};
    if (mapped) unshare.insert(unshare.end(), {"--user", "--map-root-user"});
    unshare.insert(unshare.end(), {"--mount", "--propagation", "private"});
    std::vector<std::string> probe = unshare;
    probe.insert(probe.end(), {"sh", "-c", "mount -t tmpfs -o size=64k tmpfs /tmp"});
    if (RunsToSuccess(probe)) {
      run = unshare;
      break;
    }
  }
  if (run.empty()) {
    GTEST_SKIP() << "needs a mount namespace of its own (unshare), which this machine refuses";
  }
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  run.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  run.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
  ::setenv(kPrivateMountsFlag, "1", 1);
  const bool passed = RunsToSuccess(run);
  ::unsetenv(kPrivateMountsFlag);
  EXPECT_TRUE(passed) << "the test failed in its mount namespace (its output is above)";
}

// The bytes this user may still write on the file system of `folder`.
inline std::int64_t RoomIn(const std::filesystem::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

// A tmpfs of `bytes` at `folder` (made when missing), inside RunInPrivateMounts; unmounted when
// it ends. A file `filler` at its top takes its room.
class SmallFilesystem {
 public:
  SmallFilesystem(const std::filesystem::path& folder, std::size_t bytes) : folder_(folder) {
    std::filesystem::create_directories(folder);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    EXPECT_TRUE(mounted_) << "mount " << folder << ": " << std::strerror(errno);
  }
  ~SmallFilesystem() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;

  bool mounted() const { return mounted_; }
  std::int64_t room() const { return RoomIn(folder_); }

  // Writes the filler until no more than `leave` bytes are free (all of it: 0).
  void Fill(std::int64_t leave = 0) {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(4096, 'f');
    while (room() > leave) {
      const auto want = std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), room() - leave);
      if (::write(fd, block.data(), static_cast<std::size_t>(want)) <= 0) break;
    }
    ::close(fd);
  }
  // Frees `bytes` of what the filler took (all of it without).
  void Free(std::int64_t bytes = -1) {
    std::error_code ec;
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(filler(), ec));
    if (ec) return;
    if (bytes < 0 || bytes >= size) {
      std::filesystem::remove(filler(), ec);
    } else {
      std::filesystem::resize_file(filler(), static_cast<std::uintmax_t>(size - bytes), ec);
    }
  }

 private:
  std::filesystem::path filler() const { return folder_ / "filler"; }

  std::filesystem::path folder_;
  bool mounted_ = false;
};

}  // namespace qvtest
