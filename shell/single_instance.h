#pragma once
// One running instance per user: an flock on a lock file in the runtime folder, held for the
// life of the process (the kernel drops it when the process ends, however it ends).

#include <filesystem>
#include <string>

namespace omb {

class InstanceLock {
 public:
  enum class State {
    kAcquired,     // this process is the running instance
    kHeldByOther,  // another process holds the lock
    kUnavailable,  // no lock file could be opened or locked
  };

  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Tries "<runtime_dir>/instance.lock" without waiting. The file is opened without following
  // a symbolic link and must be a regular file.
  static InstanceLock TryAcquire(const std::filesystem::path& runtime_dir);
  // The lock file TryAcquire uses in `dir`.
  static std::filesystem::path LockPath(const std::filesystem::path& dir);

  State state() const { return state_; }
  // Why the lock is unavailable (empty otherwise).
  const std::string& error() const { return error_; }
  // The system's error number of that failure (0 when there is none, or the file was refused
  // for what it is).
  int error_number() const { return error_number_; }

 private:
  int fd_ = -1;
  State state_ = State::kUnavailable;
  std::string error_;
  int error_number_ = 0;
};

}  // namespace omb
