/*
 * Maps the simulator's memory read-only and waits on its event, both found by name. The two are
 * held separately: a source counts as open once the memory is mapped, while the event may be
 * opened later, or dropped by a failed wait and opened again. Close releases both, and Open starts
 * with it.
 */
#include "bridge/win_source.h"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

namespace qvbridge {

namespace {
const wchar_t kMemoryName[] = L"Local\\IRSDKMemMapFileName";
const wchar_t kEventName[] = L"Local\\IRSDKDataValidEvent";
}  // namespace

SimSource::~SimSource() { Close(); }

bool SimSource::Open() {
  Close();
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, kMemoryName);
  if (mapping == nullptr) return false;
  void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  if (view == nullptr) {
    CloseHandle(mapping);
    return false;
  }
  // The mapping's length is not known beforehand, so the size of the view's region, in whole
  // pages, is used.
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(view, &info, sizeof info) == 0 || info.RegionSize == 0) {
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    return false;
  }
  mapping_ = mapping;
  view_ = static_cast<const std::uint8_t*>(view);
  size_ = info.RegionSize;
  TryOpenEvent();
  return true;
}

bool SimSource::TryOpenEvent() {
  if (event_ == nullptr) event_ = OpenEventW(SYNCHRONIZE, FALSE, kEventName);
  return event_ != nullptr;
}

void SimSource::Close() {
  if (view_ != nullptr) UnmapViewOfFile(const_cast<std::uint8_t*>(view_));
  if (mapping_ != nullptr) CloseHandle(mapping_);
  if (event_ != nullptr) CloseHandle(event_);
  view_ = nullptr;
  mapping_ = nullptr;
  event_ = nullptr;
  size_ = 0;
}

SimSource::Wait SimSource::WaitForEvent(int timeout_ms) {
  if (event_ == nullptr) return Wait::kFailed;
  // A negative timeout becomes 0, a check without waiting; cast directly, -1 would be INFINITE.
  switch (WaitForSingleObject(event_, timeout_ms < 0 ? 0 : static_cast<DWORD>(timeout_ms))) {
    case WAIT_OBJECT_0:
      return Wait::kSignalled;
    case WAIT_TIMEOUT:
      return Wait::kTimeout;
    default:
      CloseHandle(event_);
      event_ = nullptr;
      return Wait::kFailed;
  }
}

bool SimSource::Exists() {
  // An open handle keeps the name alive, so this stays true while a source still holds the
  // mapping.
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, kMemoryName);
  if (mapping == nullptr) return false;
  CloseHandle(mapping);
  return true;
}

void SleepMs(int ms) { Sleep(ms < 0 ? 0 : static_cast<DWORD>(ms)); }

}  // namespace qvbridge
