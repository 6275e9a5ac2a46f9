#pragma once
// A small file system of a test's own, for what a full disk does: the test program runs the
// calling test again in a private mount namespace where a tmpfs of the size asked is mounted
// on an empty folder. The test's body then runs there (SmallDiskFolder() names the folder);
// in the program that started it, RunInSmallDisk gives its exit status.

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace qvtest {

inline constexpr const char* kSmallDiskVariable = "QV_TEST_SMALL_DISK";

// The folder of the small file system, in the test run again there; empty in the first run.
inline std::filesystem::path SmallDiskFolder() {
  const char* folder = std::getenv(kSmallDiskVariable);
  return folder != nullptr ? std::filesystem::path(folder) : std::filesystem::path();
}

namespace small_disk_detail {

inline int Spawn(std::vector<std::string> args, const std::string& folder) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind(std::string(kSmallDiskVariable) + "=", 0) != 0) env_texts.push_back(*e);
  }
  if (!folder.empty()) env_texts.push_back(std::string(kSmallDiskVariable) + "=" + folder);
  std::vector<char*> envp;
  for (std::string& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int status = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0 ||
      ::waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace small_disk_detail

// Runs the calling test again on a tmpfs of `size` (as mount takes it: "12m") and returns its
// exit status (0: it passed); -1 where the machine allows no private mount namespace (as root,
// or as a user mapped to root in a namespace of its own).
inline int RunInSmallDisk(const std::string& size) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return -1;
  std::string folder = (std::filesystem::temp_directory_path() / "qv-small-disk-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return -1;
  int result = -1;
  const std::vector<std::vector<std::string>> users = {{}, {"--user", "--map-root-user"}};
  for (const std::vector<std::string>& user : users) {
    std::vector<std::string> unshare = {"unshare"};
    unshare.insert(unshare.end(), user.begin(), user.end());
    unshare.insert(unshare.end(), {"--mount", "--propagation", "private"});
    std::vector<std::string> probe = unshare;
    probe.insert(probe.end(), {"sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$0\"", folder});
    if (small_disk_detail::Spawn(probe, "") != 0) continue;
    std::vector<std::string> run = unshare;
    run.insert(run.end(), {"sh", "-c", "mount -t tmpfs -o size=\"$0\" tmpfs \"$1\" && shift && exec \"$@\"",
                           size, folder, self.string(), filter});
    result = small_disk_detail::Spawn(run, folder);
    break;
  }
  std::filesystem::remove_all(folder, ec);
  return result;
}

}  // namespace qvtest
