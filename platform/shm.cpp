#include "platform/shm.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

SharedMemoryView::~SharedMemoryView() { Close(); }

bool SharedMemoryView::Open(const std::string& name, std::size_t size) {
  Close();
  const int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) < size) {
    ::close(fd);
    return false;
  }
  void* addr = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  data_ = static_cast<const std::uint8_t*>(addr);
  size_ = size;
  return true;
}

void SharedMemoryView::Close() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  data_ = nullptr;
  size_ = 0;
}

bool SharedMemoryView::StillCovered() const {
  struct stat st {};
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_size >= 0 &&
         static_cast<std::uint64_t>(st.st_size) >= size_;
}

SharedMemoryObject::~SharedMemoryObject() { Close(); }

bool SharedMemoryObject::Create(const std::string& name, std::size_t size) {
  Close();
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  void* addr = MAP_FAILED;
  if (::ftruncate(fd, static_cast<off_t>(size)) == 0) {
    addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (addr == MAP_FAILED) {
    ::close(fd);
    ::shm_unlink(name.c_str());
    return false;
  }
  fd_ = fd;
  data_ = static_cast<std::uint8_t*>(addr);
  size_ = size;
  name_ = name;
  return true;
}

bool SharedMemoryObject::Resize(std::size_t size) {
  return fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(size)) == 0;
}

void SharedMemoryObject::Close() {
  if (data_ != nullptr) ::munmap(data_, size_);
  if (fd_ >= 0) {
    ::close(fd_);
    ::shm_unlink(name_.c_str());
  }
  fd_ = -1;
  data_ = nullptr;
  size_ = 0;
  name_.clear();
}

NamedSemaphore::~NamedSemaphore() { Close(); }

bool NamedSemaphore::Open(const std::string& name) {
  Close();
  sem_t* s = ::sem_open(name.c_str(), 0);
  if (s == SEM_FAILED) return false;
  sem_ = s;
  return true;
}

bool NamedSemaphore::Create(const std::string& name) {
  Close();
  sem_t* s = ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0u);
  if (s == SEM_FAILED) return false;
  sem_ = s;
  created_name_ = name;
  return true;
}

void NamedSemaphore::Close() {
  if (sem_ != nullptr) ::sem_close(static_cast<sem_t*>(sem_));
  if (!created_name_.empty()) ::sem_unlink(created_name_.c_str());
  sem_ = nullptr;
  created_name_.clear();
}

NamedSemaphore::WaitResult NamedSemaphore::Wait(std::chrono::milliseconds timeout) {
  if (sem_ == nullptr) return WaitResult::failed;
  auto* s = static_cast<sem_t*>(sem_);
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  deadline.tv_sec += static_cast<time_t>(ms / 1000);
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  for (;;) {
    if (::sem_clockwait(s, CLOCK_MONOTONIC, &deadline) == 0) break;
    if (errno == EINTR) continue;
    return errno == ETIMEDOUT ? WaitResult::timeout : WaitResult::failed;
  }
  // Posts that piled up since the last wait belong to this wake-up.
  while (::sem_trywait(s) == 0) {
  }
  return WaitResult::signalled;
}

bool NamedSemaphore::Post() {
  return sem_ != nullptr && ::sem_post(static_cast<sem_t*>(sem_)) == 0;
}

}  // namespace platform
