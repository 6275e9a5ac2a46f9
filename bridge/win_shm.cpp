// The stand-in simulator's memory and event: the feed writer's shared-memory object and
// semaphore, made here of a Win32 named file mapping and a named auto-reset event, so the
// simulated race is published inside Wine the way the simulator publishes itself. Names are
// Windows names ("Local\\...").

#include "platform/shm.h"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <map>
#include <mutex>

namespace platform {

namespace {
// The mapping handle of each view (the object keeps only the view).
std::mutex g_mutex;
std::map<const void*, HANDLE> g_handles;
}  // namespace

SharedMemoryObject::~SharedMemoryObject() { Close(); }

bool SharedMemoryObject::Create(const std::string& name, std::size_t size) {
  Close();
  // A mapping of that name may still be held open (by a bridge that mirrored the previous run):
  // then this is the same memory again, rewritten from the start by the feed.
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                      static_cast<DWORD>(static_cast<std::uint64_t>(size) >> 32),
                                      static_cast<DWORD>(size & 0xffffffffu), name.c_str());
  if (mapping == nullptr) return false;
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
  if (view == nullptr) {
    CloseHandle(mapping);
    return false;
  }
  fd_ = 0;
  data_ = static_cast<std::uint8_t*>(view);
  size_ = size;
  name_ = name;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_handles[view] = mapping;
  return true;
}

bool SharedMemoryObject::Resize(std::size_t) { return false; }

void SharedMemoryObject::Close() {
  if (data_ != nullptr) {
    UnmapViewOfFile(data_);
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = g_handles.find(data_);
    if (it != g_handles.end()) {
      CloseHandle(it->second);
      g_handles.erase(it);
    }
  }
  fd_ = -1;
  data_ = nullptr;
  size_ = 0;
  name_.clear();
}

NamedSemaphore::~NamedSemaphore() { Close(); }

bool NamedSemaphore::Open(const std::string& name) {
  Close();
  sem_ = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str());
  return sem_ != nullptr;
}

bool NamedSemaphore::Create(const std::string& name) {
  Close();
  sem_ = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
  return sem_ != nullptr;
}

void NamedSemaphore::Close() {
  if (sem_ != nullptr) CloseHandle(sem_);
  sem_ = nullptr;
  created_name_.clear();
}

NamedSemaphore::WaitResult NamedSemaphore::Wait(std::chrono::milliseconds timeout) {
  if (sem_ == nullptr) return WaitResult::failed;
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  switch (WaitForSingleObject(sem_, static_cast<DWORD>(ms))) {
    case WAIT_OBJECT_0:
      return WaitResult::signalled;
    case WAIT_TIMEOUT:
      return WaitResult::timeout;
    default:
      return WaitResult::failed;
  }
}

bool NamedSemaphore::Post() { return sem_ != nullptr && SetEvent(sem_) != 0; }

}  // namespace platform
