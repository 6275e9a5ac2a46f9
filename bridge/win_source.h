#pragma once
// The simulator's side of the bridge: its named file mapping and data-valid event, opened
// inside Wine by their Windows names. The only part of the bridge that calls Win32 (compiled
// by winegcc); the rest is plain Linux code.

#include <cstddef>
#include <cstdint>

namespace qvbridge {

class SimSource {
 public:
  SimSource() = default;
  ~SimSource();
  SimSource(const SimSource&) = delete;
  SimSource& operator=(const SimSource&) = delete;

  // Opens and maps the simulator's memory read-only, and its event when it exists. False
  // when there is no such memory in this Wine prefix (nothing is held then).
  bool Open();
  // Lets go of the memory and the event.
  void Close();
  bool is_open() const { return view_ != nullptr; }
  const std::uint8_t* data() const { return view_; }
  std::size_t size() const { return size_; }

  // The event opens later than the memory in some simulators: tried again by the caller.
  bool TryOpenEvent();
  bool has_event() const { return event_ != nullptr; }

  enum class Wait { kSignalled, kTimeout, kFailed };
  Wait WaitForEvent(int timeout_ms);

  // Whether a memory of the simulator's name exists in this prefix now.
  static bool Exists();

 private:
  void* mapping_ = nullptr;
  void* event_ = nullptr;
  const std::uint8_t* view_ = nullptr;
  std::size_t size_ = 0;
};

// Sleeps inside Wine (the bridge's waits between searches).
void SleepMs(int ms);

}  // namespace qvbridge
