#include "platform/browser.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace platform {

bool DesktopBrowser::Open(const std::string& url) {
  if (url.empty()) return false;
  std::string program = "xdg-open";
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  // The opener starts as any program would: every signal at its default action and none
  // blocked (ours ignores SIGPIPE and blocks the termination signals, and both are inherited).
  posix_spawnattr_t attr;
  if (::posix_spawnattr_init(&attr) != 0) return false;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  const bool attr_ok = ::posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
                       ::posix_spawnattr_setsigmask(&attr, &none) == 0 &&
                       ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
  pid_t pid = -1;
  const bool spawned = attr_ok && ::posix_spawnp(&pid, "xdg-open", nullptr, &attr, argv, environ) == 0;
  ::posix_spawnattr_destroy(&attr);
  if (!spawned) return false;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace platform
