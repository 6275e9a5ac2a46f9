#include "platform/shm.h"

#include <fcntl.h>
#include <signal.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

constexpr int kMaxDrainedPosts = 64;

// The SIGBUS guard over read-only mappings. Another process of the same user may shrink a
// shared-memory object at any moment; a read of a page past the new end then raises SIGBUS.
// The handler lays zero pages over the rest of that mapping, marks it faulted and returns, so
// the read goes on (reading zeros) and the reader checks Faulted() when it is done. Faults
// elsewhere go to the handler that was there before.
constexpr int kGuardSlots = 16;
struct GuardSlot {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> faulted{false};
  std::atomic<bool> taken{false};
};
GuardSlot g_slots[kGuardSlots];
struct sigaction g_previous_sigbus {};
std::uintptr_t g_page_size = 4096;

void ForwardSigbus(int sig, siginfo_t* info, void* context) {
  const struct sigaction& prev = g_previous_sigbus;
  if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
    prev.sa_sigaction(sig, info, context);
    return;
  }
  if (prev.sa_handler == SIG_IGN) return;
  if (prev.sa_handler != SIG_DFL && prev.sa_handler != nullptr) {
    prev.sa_handler(sig);
    return;
  }
  ::signal(SIGBUS, SIG_DFL);
  ::raise(SIGBUS);
}

void OnSigbus(int sig, siginfo_t* info, void* context) {
  const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (GuardSlot& slot : g_slots) {
    const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    const std::uintptr_t end = slot.end.load(std::memory_order_acquire);
    if (begin == 0 || addr < begin || addr >= end) continue;
    const std::uintptr_t page = addr & ~(g_page_size - 1);
    void* zeros = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                         MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (zeros == MAP_FAILED) break;
    slot.faulted.store(true, std::memory_order_release);
    return;
  }
  ForwardSigbus(sig, info, context);
}

void InstallSigbusGuard() {
  static std::once_flag once;
  std::call_once(once, [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) g_page_size = static_cast<std::uintptr_t>(page);
    struct sigaction sa {};
    sa.sa_sigaction = OnSigbus;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &g_previous_sigbus);
  });
}

int TakeGuardSlot(const void* data, std::size_t size) {
  InstallSigbusGuard();
  for (int i = 0; i < kGuardSlots; ++i) {
    bool expected = false;
    if (!g_slots[i].taken.compare_exchange_strong(expected, true)) continue;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    g_slots[i].faulted.store(false, std::memory_order_relaxed);
    g_slots[i].end.store(begin + size, std::memory_order_relaxed);
    g_slots[i].begin.store(begin, std::memory_order_release);
    return i;
  }
  return -1;  // more mappings than slots: that one reads unguarded
}

void ReleaseGuardSlot(int slot) {
  if (slot < 0) return;
  g_slots[slot].begin.store(0, std::memory_order_release);
  g_slots[slot].end.store(0, std::memory_order_release);
  g_slots[slot].taken.store(false, std::memory_order_release);
}

int FlockRetrying(int fd, int operation) {
  int r;
  do {
    r = ::flock(fd, operation);
  } while (r != 0 && errno == EINTR);
  return r;
}

// Whether an exclusive flock is held on the file open at `fd` (by another open file than this
// one): a shared one is taken and let go at once when it can be.
SharedMemoryView::Writer HeldState(int fd) {
  if (FlockRetrying(fd, LOCK_SH | LOCK_NB) == 0) {
    FlockRetrying(fd, LOCK_UN);
    return SharedMemoryView::Writer::kFree;
  }
  return errno == EWOULDBLOCK ? SharedMemoryView::Writer::kHeld : SharedMemoryView::Writer::kUnknown;
}

}  // namespace

SharedMemoryView::~SharedMemoryView() { Close(); }

bool SharedMemoryView::Open(const std::string& name, std::size_t size) {
  Close();
  // Non-blocking: anyone can put a FIFO at the name, and opening one would wait for a writer.
  const int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < size) {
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
  guard_slot_ = TakeGuardSlot(data_, size_);
  name_ = name;
  device_ = static_cast<std::uint64_t>(st.st_dev);
  inode_ = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

SharedMemoryView::AtName SharedMemoryView::LookAtName() const {
  if (fd_ < 0) return AtName::kNone;
  const int fd = ::shm_open(name_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return AtName::kNone;
  struct stat st {};
  AtName at = AtName::kNone;
  if (::fstat(fd, &st) == 0) {
    const bool same = static_cast<std::uint64_t>(st.st_dev) == device_ &&
                      static_cast<std::uint64_t>(st.st_ino) == inode_;
    at = same ? AtName::kThis : AtName::kOther;
  }
  ::close(fd);
  return at;
}

bool SharedMemoryView::ReplacedAtName() const { return LookAtName() == AtName::kOther; }

bool SharedMemoryView::StillAtName() const { return LookAtName() == AtName::kThis; }

SharedMemoryView::Writer SharedMemoryView::WriterState() const {
  return fd_ < 0 ? Writer::kUnknown : HeldState(fd_);
}

bool SharedMemoryView::Faulted() const {
  return guard_slot_ >= 0 && g_slots[guard_slot_].faulted.load(std::memory_order_acquire);
}

void SharedMemoryView::Close() {
  ReleaseGuardSlot(guard_slot_);
  guard_slot_ = -1;
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  data_ = nullptr;
  size_ = 0;
  name_.clear();
  device_ = 0;
  inode_ = 0;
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
  // Held before anything is written into it. A reader that looks at this very moment holds a
  // shared lock for as long as the look takes: the wait is that short.
  if (FlockRetrying(fd, LOCK_EX) == 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0) {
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

void SharedMemoryObject::LetGo() {
  if (fd_ >= 0) FlockRetrying(fd_, LOCK_UN);
}

void SharedMemoryObject::Close() {
  if (data_ != nullptr) ::munmap(data_, size_);
  if (fd_ >= 0) {
    ::shm_unlink(name_.c_str());
    ::close(fd_);
  }
  fd_ = -1;
  data_ = nullptr;
  size_ = 0;
  name_.clear();
}

bool WriteIntoSharedMemory(const std::string& name, std::size_t offset, const void* bytes, std::size_t size) {
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size >= 0 &&
            static_cast<std::uint64_t>(st.st_size) >= offset + size;
  if (ok) {
    ssize_t n;
    do {
      n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    ok = n == static_cast<ssize_t>(size);
  }
  ::close(fd);
  return ok;
}

long SharedMemoryWriterPid(const std::string& name) {
  const int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return -1;
  struct stat st {};
  const bool held = ::fstat(fd, &st) == 0 && HeldState(fd) == SharedMemoryView::Writer::kHeld;
  ::close(fd);
  if (!held) return -1;
  // The kernel's table of locks: "1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF",
  // with the major and minor numbers in hex; processes waiting for a lock are marked "->".
  std::FILE* f = std::fopen("/proc/locks", "re");
  if (f == nullptr) return 0;
  long pid = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    char kind[16] = {};
    char mode[16] = {};
    char access[16] = {};
    long holder = 0;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    unsigned long long inode = 0;
    if (std::strstr(line, "->") != nullptr) continue;
    if (std::sscanf(line, "%*[^:]: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &holder, &major_number,
                    &minor_number, &inode) != 7) {
      continue;
    }
    if (std::strcmp(kind, "FLOCK") != 0 || std::strcmp(access, "WRITE") != 0) continue;
    if (major_number != ::major(st.st_dev) || minor_number != ::minor(st.st_dev) ||
        inode != static_cast<unsigned long long>(st.st_ino)) {
      continue;
    }
    pid = holder > 0 ? holder : 0;
    break;
  }
  std::fclose(f);
  return pid;
}

NamedSemaphore::~NamedSemaphore() { Close(); }

bool NamedSemaphore::Open(const std::string& name) {
  Close();
  // A named semaphore is the file "sem.<name>" in /dev/shm, mapped. It is opened and mapped
  // here from a descriptor checked as the memory view checks its object: a regular file (no
  // link followed, a FIFO never blocks) owned by this user, so a semaphore another user placed
  // at the name is not waited on.
  if (name.size() < 2 || name[0] != '/' || name.find('/', 1) != std::string::npos) return false;
  const std::string path = "/dev/shm/sem." + name.substr(1);
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_size < static_cast<off_t>(sizeof(sem_t))) {
    ::close(fd);
    return false;
  }
  void* addr = ::mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (addr == MAP_FAILED) return false;
  sem_ = addr;
  mapped_ = true;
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
  if (sem_ != nullptr && mapped_) {
    ::munmap(sem_, sizeof(sem_t));
  } else if (sem_ != nullptr) {
    ::sem_close(static_cast<sem_t*>(sem_));
  }
  mapped_ = false;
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
  // Posts that piled up since the last wait belong to this wake-up. A few at most: the
  // simulator posts once per tick, and a value pushed to the maximum (anyone who can write the
  // semaphore can set it) must not keep a wait draining it for minutes.
  for (int i = 0; i < kMaxDrainedPosts && ::sem_trywait(s) == 0; ++i) {
  }
  return WaitResult::signalled;
}

bool NamedSemaphore::Post() {
  return sem_ != nullptr && ::sem_post(static_cast<sem_t*>(sem_)) == 0;
}

}  // namespace platform
