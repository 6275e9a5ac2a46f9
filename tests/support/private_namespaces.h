#pragma once
// A /dev/shm and a process table of a test's own: the simulator's shared-memory names and its
// program name are the same for every program on the machine, so a test that starts a simulator
// (or the bridge) runs where it is the only one.

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace qvtest {

// The command that runs a program in a private /dev/shm and process table, ended with it: the
// program and its arguments are added after it. `unshare` as root, else, with `as_mapped_user`,
// in a user namespace mapped to root. Empty where the machine allows neither.
inline std::vector<std::string> PrivateNamespacesCommand(bool as_mapped_user) {
  const std::string mount_shm = "mount -t tmpfs -o mode=1777 tmpfs /dev/shm";
  std::vector<std::vector<std::string>> users = {{}};
  if (as_mapped_user) users.push_back({"--user", "--map-root-user"});
  for (const std::vector<std::string>& user : users) {
    std::vector<std::string> unshare = {"unshare"};
    unshare.insert(unshare.end(), user.begin(), user.end());
    unshare.insert(unshare.end(), {"--mount", "--propagation", "private", "--pid", "--fork", "--mount-proc"});
    std::vector<std::string> probe = unshare;
    probe.insert(probe.end(), {"sh", "-c", mount_shm});
    std::vector<char*> args;
    for (std::string& a : probe) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    int status = -1;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      continue;
    }
    unshare.insert(unshare.end(), {"--kill-child", "sh", "-c", mount_shm + " && \"$@\"", "sh"});
    return unshare;
  }
  return {};
}

}  // namespace qvtest
