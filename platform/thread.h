#pragma once
// Threads with a name and a stack size. The full name is kept for log lines; the kernel
// gets its first 15 bytes.

#include <cstddef>
#include <functional>
#include <string>

namespace platform {

class NamedThread {
 public:
  NamedThread() = default;
  // Starts `body` on a new thread. stack_size 0 keeps the default. Throws std::system_error
  // (with the system's text for the failure) when the thread cannot be started.
  NamedThread(std::string name, std::function<void()> body, std::size_t stack_size = 0);
  ~NamedThread();  // joins
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;

  bool joinable() const { return started_; }
  void join();

 private:
  unsigned long handle_ = 0;
  bool started_ = false;
};

// The full name of the calling thread ("" for threads not started here, unless set).
const std::string& CurrentThreadName();
// Names the calling thread (full name kept; 15 bytes given to the kernel).
void SetCurrentThreadName(const std::string& name);
// Gives the kernel another name for the calling thread (its first 15 bytes); the full name
// stays as it is.
void SetCurrentThreadOsName(const std::string& name);

}  // namespace platform
