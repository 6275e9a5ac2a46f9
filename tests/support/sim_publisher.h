#pragma once
// The writing side of the simulator's shared memory, shared by the publishers of the tests and
// tools (the simulated race's feed, the replay of a telemetry file): a shared-memory object of
// the simulator's layout (SimImage's: header, variable records, session-info area, three data
// buffers), held by its writer (platform::SharedMemoryObject), and the data-valid semaphore.
//
// Each tick's data goes into the buffer with the oldest tick count, and only then is its count
// raised, so a reader (which takes the buffer with the second-highest count) never sees a
// half-written buffer. The session-info text alternates between two halves of its area: the
// new text is written whole into the half not in use, then the length, offset and update
// counter switch to it. The counter is the writer's own and rises with every rewrite.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/sim/sim_reader.h"
#include "platform/shm.h"
#include "tests/support/sim_image.h"

namespace qvtest {

class SimPublisher {
 public:
  // The longest session-info text (bytes): one half of the area, less its terminating NUL.
  static constexpr std::size_t kSessionInfoRoom = static_cast<std::size_t>(SimImage::kSessionInfoLength) / 2 - 1;

  // Creates the memory object and the semaphore under these names and writes the header and
  // the variable records of `layout` into the memory (status 0 and every buffer's tick count 0:
  // not live until the first tick). `ok()` tells whether it could (a name already taken, for
  // one, fails).
  SimPublisher(std::string memory_name, std::string event_name, const SimImage& layout);
  // Marks the memory closed; the objects are removed.
  ~SimPublisher();
  SimPublisher(const SimPublisher&) = delete;
  SimPublisher& operator=(const SimPublisher&) = delete;

  // A name private to this process: "/qvtest-<what>-<pid>-<n>".
  static std::string PrivateName(std::string_view what);

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& memory_name() const { return memory_name_; }
  const std::string& event_name() const { return event_name_; }
  // A reader configuration aimed at this memory, with the process probe answering true.
  omb::SimReaderConfig ReaderConfig() const;

  // A new session-info text (cut to kSessionInfoRoom bytes); the update counter rises.
  void WriteSessionInfo(std::string_view text);
  // One tick: `size` bytes of data (at most SimImage::kBufferLength) into the oldest data
  // buffer (into all three on the first tick), its tick count raised, the memory marked live
  // on the first tick, then the data-valid signal.
  void PublishTick(const std::uint8_t* data, std::size_t size);
  // Marks the memory as no longer live (status 0), as the simulator does when it closes.
  void MarkClosed();
  // Published ticks so far.
  std::int64_t ticks() const { return ticks_; }

 private:
  std::string memory_name_;
  std::string event_name_;
  bool ok_ = false;
  std::string error_;
  platform::SharedMemoryObject memory_;
  platform::NamedSemaphore event_;
  std::int32_t buffer_offsets_[3] = {0, 0, 0};
  std::int32_t buffer_ticks_[3] = {0, 0, 0};
  std::int64_t ticks_ = 0;
  std::int32_t update_ = 0;  // the session-info counter in the memory
  int text_half_ = 1;
};

}  // namespace qvtest
