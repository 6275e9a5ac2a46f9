#pragma once
// Named POSIX shared memory and named semaphores: the read-only view a reader maps, the
// writable object a stand-in writer creates, and a semaphore used like an event.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// A read-only mapping of the first `size` bytes of a POSIX shared-memory object.
class SharedMemoryView {
 public:
  SharedMemoryView() = default;
  ~SharedMemoryView();
  SharedMemoryView(const SharedMemoryView&) = delete;
  SharedMemoryView& operator=(const SharedMemoryView&) = delete;

  // Opens the object `name` ("/name") read-only and maps `size` bytes from offset 0. Refused
  // (false, nothing held) when the object is missing, is not a regular file (a FIFO placed at
  // the name never blocks the open), is not owned by the calling user or holds fewer than
  // `size` bytes, since reading past its end would fault.
  bool Open(const std::string& name, std::size_t size);
  void Close();
  bool is_open() const { return data_ != nullptr; }
  // False once the object has been shrunk below the mapped size after Open.
  bool StillCovered() const;
  // True when the name now leads to another object than the one mapped: its writer was
  // replaced (killed and started again), and the mapped object is an unlinked leftover nobody
  // writes any more. A name that leads nowhere, or cannot be opened, is not taken for a
  // replacement: a writer that replaces its object unlinks the old one just before it creates
  // the new one. Costs an open, an fstat and a close.
  bool ReplacedAtName() const;
  // True when the name still leads to the mapped object (false when it leads to another one,
  // to none, or cannot be opened). Costs an open, an fstat and a close.
  bool StillAtName() const;
  // Whether the program that created the mapped object still holds it (see
  // SharedMemoryObject): kHeld while it runs, kFree once it has ended however it ended (or
  // for an object whose writer takes no hold), kUnknown when the system cannot tell.
  enum class Writer { kHeld, kFree, kUnknown };
  Writer WriterState() const;
  // Identity of the mapped object (0, 0 when none is mapped).
  std::uint64_t device() const { return device_; }
  std::uint64_t inode() const { return inode_; }
  // True when a read touched a page the object no longer covers (it was shrunk after Open or
  // StillCovered): instead of ending the process with SIGBUS, such pages read as zeros from
  // then on. What was read since the last check cannot be trusted; Close and open again.
  bool Faulted() const;
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  enum class AtName { kThis, kOther, kNone };
  AtName LookAtName() const;

  int fd_ = -1;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  int guard_slot_ = -1;  // this mapping's entry in the SIGBUS guard, -1 none
  std::string name_;
  std::uint64_t device_ = 0;  // identity of the mapped object
  std::uint64_t inode_ = 0;
};

// A shared-memory object created and written by this process; removed again when it ends.
// The object is held (an exclusive flock on it) while it is open here, which the kernel lets go
// of when the process ends, however it ends: readers tell by it whether its writer still runs
// (SharedMemoryView::WriterState), and a starting writer that finds the name held knows who
// holds it (SharedMemoryWriterPid).
class SharedMemoryObject {
 public:
  SharedMemoryObject() = default;
  ~SharedMemoryObject();
  SharedMemoryObject(const SharedMemoryObject&) = delete;
  SharedMemoryObject& operator=(const SharedMemoryObject&) = delete;

  // Creates `name` (which must not exist yet) with `size` zero bytes, mode 0600, mapped
  // writable and held. False when it cannot.
  bool Create(const std::string& name, std::size_t size);
  // Shrinks or grows the object (the mapping keeps its size).
  bool Resize(std::size_t size);
  // Lets go of the hold; the object stays mapped here and under its name. For a writer that is
  // about to end without removing it: readers then find it let go, its writer ended.
  void LetGo();
  // Unmaps it, removes its name and then lets go of the hold (so that a reader that finds the
  // hold let go finds the name gone as well: the writer stopped as it should).
  void Close();
  std::uint8_t* data() { return data_; }
  std::size_t size() const { return size_; }
  const std::string& name() const { return name_; }

 private:
  int fd_ = -1;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::string name_;
};

// Writes `size` bytes at `offset` into the existing object `name` ("/name") without mapping
// it: how a writer that takes over the names from a killed one marks the leftover before it
// removes it, so that readers still mapping it stop taking it for live. False when there is no
// regular object of ours under the name, it is too small, or the write fails.
bool WriteIntoSharedMemory(const std::string& name, std::size_t offset, const void* bytes, std::size_t size);

// Who holds the object `name` as its writer (SharedMemoryObject): -1 when the object does not
// exist or nobody holds it, else the holder's process id, or 0 when it is held by a process
// whose id cannot be known here (another process namespace, or no /proc/locks).
long SharedMemoryWriterPid(const std::string& name);

// A named POSIX semaphore used as an event: a successful wait also takes the further posts
// (up to 64 of them), so several posts between two waits wake the waiter once.
class NamedSemaphore {
 public:
  enum class WaitResult { signalled, timeout, failed };

  NamedSemaphore() = default;
  ~NamedSemaphore();
  NamedSemaphore(const NamedSemaphore&) = delete;
  NamedSemaphore& operator=(const NamedSemaphore&) = delete;

  // Opens an existing semaphore ("/name"); refused when it is not a regular file owned by
  // the calling user.
  bool Open(const std::string& name);
  // Creates a new semaphore (value 0, mode 0600); it is removed again by Close.
  bool Create(const std::string& name);
  void Close();
  bool is_open() const { return sem_ != nullptr; }

  WaitResult Wait(std::chrono::milliseconds timeout);
  bool Post();

 private:
  void* sem_ = nullptr;
  bool mapped_ = false;  // mapped by Open (else from sem_open)
  std::string created_name_;
};

}  // namespace platform
