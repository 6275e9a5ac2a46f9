/*
 * Takes an exclusive flock on a file and ties it to the lifetime of one movable object. TryAcquire
 * starts from an unavailable lock and fills in either the descriptor or the reason for failure.
 * The caller must keep the returned object alive, since destroying it closes the descriptor and
 * gives up the lock.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace omb {

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor cannot close the descriptor and drop the lock that
// has moved here.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      state_(std::exchange(other.state_, State::kUnavailable)),
      error_(std::move(other.error_)),
      error_number_(std::exchange(other.error_number_, 0)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // A lock already held by this object is released before the other one is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    state_ = std::exchange(other.state_, State::kUnavailable);
    error_ = std::move(other.error_);
    error_number_ = std::exchange(other.error_number_, 0);
  }
  return *this;
}

std::filesystem::path InstanceLock::LockPath(const std::filesystem::path& dir) { return dir / "instance.lock"; }

InstanceLock InstanceLock::TryAcquire(const std::filesystem::path& runtime_dir) {
  InstanceLock lock;
  if (runtime_dir.empty()) {
    lock.error_ = "no runtime folder";
    return lock;
  }
  const std::filesystem::path path = LockPath(runtime_dir);
  // O_NONBLOCK keeps the open from waiting on a special file, which the check below then refuses.
  // O_CLOEXEC keeps programs started later from inheriting the descriptor and holding the lock
  // after this process ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    lock.error_number_ = errno;
    lock.error_ = path.string() + ": " + std::strerror(lock.error_number_);
    return lock;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    lock.error_ = path.string() + ": not a regular file";
    return lock;
  }
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r == 0) {
    lock.fd_ = fd;
    lock.state_ = State::kAcquired;
    return lock;
  }
  // Saved first, because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) {
    lock.state_ = State::kHeldByOther;
  } else {
    lock.error_number_ = err;
    lock.error_ = path.string() + ": " + std::strerror(err);
  }
  return lock;
}

}  // namespace omb
