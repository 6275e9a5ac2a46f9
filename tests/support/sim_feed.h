#pragma once
// Publishes a `RaceModel` the way the simulator publishes itself: a shared-memory object of
// the simulator's layout (header, ~300 variable records, three rotating data buffers, the
// session-info text) and the data-valid semaphore, one tick per `Publish`.
//
// Each tick fills the buffer with the oldest tick count and only then raises its count, so a
// reader (which takes the buffer with the second-highest count) never sees a half-written
// buffer. The session-info text alternates between two halves of its area: the new text is
// written whole into the half not in use, then the length, offset and update counter switch
// to it. The counter is the writer's own and rises with every rewrite (a model that starts
// again, or another model, never brings back a value a reader has seen).
//
// Used by the simulator feed tool (with the simulator's own object names), by the frame
// script and by tests (with private names).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
  std::int32_t written_update_ = -1;    // the model's counter of the text last written
  std::int32_t published_update_ = 0;   // the counter in the memory, raised on every rewrite
  int text_half_ = 1;
};

// How a feed plays a race in real time.
struct SimFeedOptions {
  RaceConfig race;
  double time_scale = 1.0;   // race seconds per wall-clock second (0.1 to 100)
  double hz = 60.0;          // ticks published per wall-clock second
  double run_seconds = 0.0;  // wall-clock limit; 0: none
  bool loop = true;          // start the race again after its cool-down; else stop there
};

// What a running feed has done so far.
struct SimFeedProgress {
  std::int64_t ticks = 0;
  double session_time = 0;
  std::int32_t leader_laps = 0;
  std::int32_t races = 1;
};

// Plays the race through `writer` until `stop` is set or a limit is reached: each tick moves
// the race by time_scale / hz seconds (in steps of at most 1/60 s), publishes it and sleeps
// to the next tick (a feed that falls behind does not try to catch up). `progress`, when
// given, is called after every tick.
void RunSimFeed(const SimFeedOptions& options, SimFeedWriter& writer, const std::atomic<bool>& stop,
                const std::function<void(const SimFeedProgress&)>& progress = {});

// The feed on a thread of this process, for tests: started by the constructor, stopped by
// `Stop` or the destructor (which also removes the memory object and the semaphore).
class SimFeedThread {
 public:
  // Private names ("/qvtest-feed-..."), or the given ones.
  explicit SimFeedThread(SimFeedOptions options);
  SimFeedThread(SimFeedOptions options, std::string memory_name, std::string event_name);
  ~SimFeedThread();
  SimFeedThread(const SimFeedThread&) = delete;
  SimFeedThread& operator=(const SimFeedThread&) = delete;

  bool ok() const { return writer_->ok(); }
  const std::string& error() const { return writer_->error(); }
  // Reader configuration for this feed (process probe answering true).
  omb::SimReaderConfig ReaderConfig() const { return writer_->ReaderConfig(); }
  const std::string& memory_name() const { return writer_->memory_name(); }
  const std::string& event_name() const { return writer_->event_name(); }
  SimFeedProgress progress() const;
  // True until the feed has stopped (by Stop, or by its own limits).
  bool running() const { return running_.load(); }
  void Stop();

 private:
  void Start(SimFeedOptions options);

  std::unique_ptr<SimFeedWriter> writer_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  mutable std::mutex mutex_;
  SimFeedProgress progress_;
  std::thread thread_;
};

}  // namespace qvtest
