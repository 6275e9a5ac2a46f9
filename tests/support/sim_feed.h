#pragma once
// Publishes a `RaceModel` the way the simulator publishes itself: a shared-memory object of
// the simulator's layout (header, ~300 variable records, three rotating data buffers, the
// session-info text) and the data-valid semaphore, one tick per `Publish`.
//
// Each tick fills the buffer with the oldest tick count and only then raises its count, so a
// reader (which takes the buffer with the second-highest count) never sees a half-written
// buffer. The session-info text alternates between two halves of its area: the new text is
// written whole into the half not in use, then the length, offset and update counter switch
// to it.
//
// Used by the simulator feed tool (with the simulator's own object names), by the frame
// script and by tests (with private names).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/sim/sim_reader.h"
#include "platform/shm.h"
#include "tests/support/race_model.h"
#include "tests/support/sim_image.h"

namespace qvtest {

class SimFeedWriter {
 public:
  // Creates the memory object and the semaphore under these names. `ok()` tells whether it
  // could (a name already taken, for one, fails).
  SimFeedWriter(std::string memory_name, std::string event_name);
  // Private names for tests: "/qvtest-feed-<pid>-<n>".
  SimFeedWriter();
  ~SimFeedWriter();
  SimFeedWriter(const SimFeedWriter&) = delete;
  SimFeedWriter& operator=(const SimFeedWriter&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& memory_name() const { return memory_name_; }
  const std::string& event_name() const { return event_name_; }
  // A reader configuration aimed at this memory, with the process probe answering true.
  omb::SimReaderConfig ReaderConfig() const;

  // One simulator tick of the model's current state, then the data-valid signal.
  void Publish(const RaceModel& model);
  // Marks the memory as no longer live (status 0), as the simulator does when it closes.
  void MarkClosed();
  // Published ticks so far.
  std::int64_t ticks() const { return ticks_; }
  // Number of variables in the table.
  int variable_count() const;

 private:
  struct Variable;
  void Fill(const RaceModel& model, int buffer);
  void WriteSessionInfo(const std::string& text, std::int32_t counter);

  std::string memory_name_;
  std::string event_name_;
  bool ok_ = false;
  std::string error_;
  platform::SharedMemoryObject memory_;
  platform::NamedSemaphore event_;
  SimImage image_;
  std::vector<Variable> variables_;
  std::int32_t buffer_ticks_[3] = {0, 0, 0};
  std::int64_t ticks_ = 0;
  std::int32_t written_update_ = -1;
  int text_half_ = 1;
};

}  // namespace qvtest
