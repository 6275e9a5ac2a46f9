/*
 * Walks the numeric entries of /proc and compares each process's program name with the wanted
 * ones, stopping at the first match. IsProcessRunning owns one buffer that ProgramName refills, so
 * a returned name holds only until the next call.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/text.h"

namespace platform {
namespace {

// The file name of argv[0] in /proc/<pid>/cmdline, or empty.
std::string_view ProgramName(const char* pid, std::array<char, 4096>& buf) {
  char path[300];  // "/proc/" + a directory name of up to 255 bytes + "/cmdline"
  std::snprintf(path, sizeof path, "/proc/%s/cmdline", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t n;
  do {
    n = ::read(fd, buf.data(), buf.size() - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // Kernel threads and zombies have an empty command line, so the read gives zero bytes.
  if (n <= 0) return {};
  // Arguments are separated by NUL, so strlen stops after argv[0]; the byte kept free by the read
  // ends an argv[0] that fills the buffer.
  buf[static_cast<std::size_t>(n)] = '\0';
  std::string_view argv0(buf.data(), std::strlen(buf.data()));
  const auto slash = argv0.find_last_of("/\\");
  return slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
}

}  // namespace

bool IsProcessRunning(std::span<const std::string_view> names) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return false;
  std::array<char, 4096> buf;
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (!IsAsciiDigit(entry->d_name[0])) continue;
    const std::string_view name = ProgramName(entry->d_name, buf);
    if (name.empty()) continue;
    for (std::string_view wanted : names) {
      if (EqualsIgnoreAsciiCase(name, wanted)) {
        found = true;
        break;
      }
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace platform
