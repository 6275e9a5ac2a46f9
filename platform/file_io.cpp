/*
 * Replaces, appends to and reads files through POSIX descriptors. A replacement is written to a
 * temporary file beside the target, synced, and renamed over it. Appending and reading open
 * without blocking and then use fstat on the open descriptor, so the type check and the later I/O
 * concern the same file. The functions share no state, and a failure gives false or nullopt with
 * an optional reason.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace platform {
namespace {

// write(2) may take less than it was given, so the rest is offered again: if 4 of 10 bytes go out,
// p moves by 4 and left becomes 6. On false, errno still holds the cause for the caller's message.
bool WriteAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// The rename changes the folder, so the folder needs its own fsync for the new name to survive a
// crash. A bare file name has an empty parent path, hence ".". Errors are ignored, since the file
// has already been replaced.
void SyncFolder(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

bool WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         std::string* error) {
  std::filesystem::path tmp = path;
  // The same folder means the same file system, which rename(2) needs.
  tmp += ".tmp";
  auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + " " + tmp.string() + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = "open " + tmp.string() + ": " + std::strerror(errno);
    return false;
  }
  if (!WriteAll(fd, bytes)) {
    // close may change errno, so the cause of the failed write is kept for the message.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return fail("write");
  }
  // The data has to be on disk before the rename, or a crash could leave the new name on
  // incomplete contents.
  if (::fsync(fd) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return fail("fsync");
  }
  // Some file systems report a write error as late as close, so it is checked before the old file
  // is given up.
  if (::close(fd) != 0) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  SyncFolder(path.parent_path());
  return true;
}

bool AppendToFile(const std::filesystem::path& path, std::string_view line, std::string* error) {
  auto reason = [error](int code) {
    if (error) *error = std::error_code(code, std::generic_category()).message();
  };
  // The path may be anything a user can put there: a FIFO must never hold the caller (opened
  // without blocking, one without a reader fails with ENXIO), and only a regular file is
  // appended to.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) {
    if (errno == ENXIO) {
      if (error) *error = "not a regular file";
    } else {
      reason(errno);
    }
    return false;
  }
  {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int code = errno;
      ::close(fd);
      reason(code);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      if (error) *error = "not a regular file";
      return false;
    }
  }
  std::size_t written = 0;
  bool ok = true;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 is treated as a full disk, since trying again could loop without end.
    if (n <= 0) {
      reason(n < 0 ? errno : ENOSPC);
      ok = false;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (!ok && written > 0) {
    // The descriptor's offset is the end of what this call wrote. When nobody appended after
    // it, the file is cut back to where the line began; otherwise the line is ended.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    struct stat st {};
    if (end >= 0 && ::fstat(fd, &st) == 0 && st.st_size == end) {
      // If 30 of 50 bytes were added to a file of 100, end and size are both 130 and the file is
      // cut to 100. Had another writer made it 150, the sizes would differ and the line break
      // would be written instead.
      if (::ftruncate(fd, end - static_cast<off_t>(written)) != 0) (void)::write(fd, "\n", 1);
    } else {
      (void)::write(fd, "\n", 1);
    }
  }
  // A close error is reported only if the writes went well, so it does not replace an earlier
  // reason.
  if (::close(fd) != 0 && ok) {
    reason(errno);
    ok = false;
  }
  return ok;
}

std::optional<std::string> ReadFile(const std::filesystem::path& path, std::size_t max_bytes,
                                    std::string* error) {
  auto fail = [error](int code, const char* text = nullptr) -> std::optional<std::string> {
    if (error) *error = text ? text : std::error_code(code, std::generic_category()).message();
    return std::nullopt;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(0, "not a regular file");
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(EFBIG);
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  // The file may grow or shrink while it is read: read until the end, never past the cap.
  for (;;) {
    // Even a file of the size fstat gave needs one more read that returns 0 to prove its end, so a
    // full buffer grows.
    if (have == out.size()) {
      if (out.size() > max_bytes) break;
      // The one byte above the cap tells a file of exactly max_bytes from a larger one. With a cap
      // of 10000, a full buffer of 6000 grows to 10001, not 12000.
      out.resize(std::min(max_bytes + 1, std::max<std::size_t>(out.size() * 2, 4096)));
    }
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > max_bytes) return fail(EFBIG);
  out.resize(have);
  return out;
}

}  // namespace platform
