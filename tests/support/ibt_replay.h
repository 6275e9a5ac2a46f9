#pragma once
// A telemetry file (IbtFile) published as the simulator's live memory: the file's variable
// records and session-info text in a memory of the simulator's layout, then its records one
// per tick into the rotating data buffers, each followed by the data-valid signal (the memory,
// its writer's hold and its buffer rotation as SimPublisher writes them).
//
// Tests publish record by record with `Publish`, as fast as they like, and tick the reader or
// the engine in between:
//
//   std::string error;
//   auto file = qvtest::IbtFile::Load(path, &error);       // checked, or an error
//   qvtest::IbtPublisher publisher(*file);                  // private names
//   omb::SimReader reader(publisher.ReaderConfig());
//   for (std::size_t i = 0; i < file->record_count(); ++i) {
//     publisher.Publish(i);
//     reader.Tick();   // reads record i - 1: the buffer before the newest, as with the simulator
//   }
//   publisher.Publish(file->record_count() - 1);  // once more, so the last record is read
//
// The tool (tools/ibt_replay) paces them with `RunIbtReplay`.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "capture/sim/sim_reader.h"
#include "tests/support/ibt_file.h"
#include "tests/support/sim_image.h"
#include "tests/support/sim_publisher.h"

namespace qvtest {

class IbtPublisher {
 public:
  // Creates the memory object and the semaphore under these names, with the file's variable
  // records and session-info text; `file` must outlive the publisher. `ok()` is false, with
  // `error()` saying why, when the objects cannot be created, the file has no variables, or it
  // does not fit the live memory (more variables, a longer text or longer records than it has
  // room for).
  IbtPublisher(const IbtFile& file, std::string memory_name, std::string event_name);
  // Private names: "/qvtest-ibt-mem-<pid>-<n>", "/qvtest-ibt-event-<pid>-<n>".
  explicit IbtPublisher(const IbtFile& file);
  IbtPublisher(const IbtPublisher&) = delete;
  IbtPublisher& operator=(const IbtPublisher&) = delete;

  bool ok() const { return publisher_ && publisher_->ok(); }
  const std::string& error() const { return error_; }
  const std::string& memory_name() const { return memory_name_; }
  const std::string& event_name() const { return event_name_; }
  // A reader configuration aimed at this memory, with the process probe answering true.
  omb::SimReaderConfig ReaderConfig() const;

  // One tick: record `index` (below the file's record count) into the oldest data buffer,
  // then the data-valid signal. False, with `error()` saying why, when the record cannot be
  // read from the file (nothing is published then).
  bool Publish(std::size_t index);
  // Marks the memory as no longer live (status 0), as the simulator does when it closes.
  void MarkClosed();
  // Published ticks so far.
  std::int64_t ticks() const { return publisher_ ? publisher_->ticks() : 0; }

 private:
  const IbtFile& file_;
  std::string memory_name_;
  std::string event_name_;
  std::string error_;
  std::unique_ptr<SimPublisher> publisher_;
};

// What a replay has done so far.
struct IbtReplayProgress {
  std::size_t record = 0;  // the record just published
  std::int64_t ticks = 0;
};

// Publishes every record of the file in order, `speed` times the file's tick rate per second
// (0.1 to 100; a tick that falls behind by more than half a second is not caught up), until
// the last is published or `stop` is set. The last record is published twice, so that a
// reader, which takes the buffer before the newest, reads it too. `progress`, when given, is
// called after every tick. True when every record was published; false when `stop` was set or a
// record could not be read (the publisher's error() says why).
bool RunIbtReplay(const IbtFile& file, IbtPublisher& publisher, double speed, const std::atomic<bool>& stop,
                  const std::function<void(const IbtReplayProgress&)>& progress = {});

}  // namespace qvtest
