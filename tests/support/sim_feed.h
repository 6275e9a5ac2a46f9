#pragma once
// Publishes a `RaceModel` the way the simulator publishes itself: a shared-memory object of
// the simulator's layout (header, ~300 variable records, three rotating data buffers, the
// session-info text) and the data-valid semaphore, one tick per `Publish` (the memory, its
// buffer rotation and its session-info text as SimPublisher writes them). The session-info
// counter is the writer's own and rises with every rewrite (a model that starts again, or
// another model, never brings back a value a reader has seen).
//
// With the simulator's lap signals on (SetSimulatorLapSignals), the player's lap counter,
// lap fraction and last lap time are published as the simulator itself publishes them,
// rather than all moving on the tick the car crosses the line:
//  - `LapLastLapTime` still shows the previous lap's value on the tick the counter moves, and
//    changes 6 to 111 ticks later (drawn per crossing from the race's seed, counted in the
//    race's own time, so a feed run faster than real time keeps 0.1 to 1.85 session seconds);
//    to the lap's time, or to -1 after a lap the simulator did not time (RaceCar::lap_timed:
//    a lap in which the car was put into its pit stall, by a reset or when it first appeared
//    there);
//  - `LapCurrentLapTime` runs on through the line and starts again, from the time since the
//    line, on the tick the verdict is shown (also when the verdict is the same value as
//    before); it runs on through a reset to the pits;
//  - on about one crossing in ten (drawn the same way) the fraction published on the tick the
//    counter moves is slightly below 0 (-0.0002; the distance likewise);
//  - each time the player's car is put into the world (RaceModel::player_placements: a reset
//    to the pits, or the car appearing) one tick shows lap 0, fraction 0, distance 0, speed 0
//    and off pit road, before the car shows where it was put.
//
// Used by the simulator feed tool (with the simulator's own object names and the lap signals
// on), by the frame script and by tests (with private names).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/sim/sim_reader.h"
#include "tests/support/race_model.h"
#include "tests/support/sim_image.h"
#include "tests/support/sim_publisher.h"

namespace qvtest {

// Whether the simulator's lap signals (above) are on where nothing says otherwise: in the
// feed's options and in a new writer.
inline constexpr bool kSimulatorLapSignalsByDefault = true;

class SimFeedWriter {
 public:
  // Creates the memory object and the semaphore under these names. `ok()` tells whether it
  // could (a name already taken, for one, fails).
  SimFeedWriter(std::string memory_name, std::string event_name);
  // Private names for tests: "/qvtest-feed-mem-<pid>-<n>", "/qvtest-feed-event-<pid>-<n>".
  SimFeedWriter();
  ~SimFeedWriter();
  SimFeedWriter(const SimFeedWriter&) = delete;
  SimFeedWriter& operator=(const SimFeedWriter&) = delete;

  bool ok() const { return publisher_->ok(); }
  const std::string& error() const { return publisher_->error(); }
  const std::string& memory_name() const { return publisher_->memory_name(); }
  const std::string& event_name() const { return publisher_->event_name(); }
  // A reader configuration aimed at this memory, with the process probe answering true.
  omb::SimReaderConfig ReaderConfig() const { return publisher_->ReaderConfig(); }

  // The player's lap signals as the simulator publishes them (on), or all moving on the tick
  // the car crosses the line (off). Set it before the first tick.
  void SetSimulatorLapSignals(bool on) { lap_signals_.on = on; }
  bool simulator_lap_signals() const { return lap_signals_.on; }

  // One simulator tick of the model's current state, then the data-valid signal.
  void Publish(const RaceModel& model);
  // Marks the memory as no longer live (status 0), as the simulator does when it closes.
  void MarkClosed() { publisher_->MarkClosed(); }
  // Published ticks so far.
  std::int64_t ticks() const { return publisher_->ticks(); }
  // Number of variables in the table.
  int variable_count() const;

  // What this tick shows of the player's lap (see the top of this file).
  struct PlayerLap {
    bool blank = false;     // the tick the car is put into the world
    double lap_pct = 0;     // the fraction published
    double last_lap_s = 0;  // LapLastLapTime
    double current_lap_s = 0;  // LapCurrentLapTime
  };

 private:
  struct Variable;
  // The simulator's lap signals: what was published of the player's lap before.
  struct LapSignals {
    bool on = kSimulatorLapSignalsByDefault;
    bool started = false;
    std::int32_t session = 0;      // the model's session id seen
    std::int32_t placements = 0;   // the model's placements of the player seen
    std::int32_t lap = 0;          // the lap counter seen
    double shown = 0;              // the last lap time shown
    double pending = 0;            // the verdict to show at `due`
    double due = -1;               // session time; negative: nothing pending
    double clock_from = 0;         // session time LapCurrentLapTime counts from
    double pending_from = 0;       // and will count from once the pending verdict is shown
  };
  PlayerLap NextPlayerLap(const RaceModel& model);
  void Fill(const RaceModel& model, const PlayerLap& lap);

  SimImage image_;
  std::vector<Variable> variables_;
  std::unique_ptr<SimPublisher> publisher_;
  std::int32_t written_update_ = -1;  // the model's counter of the text last written
  LapSignals lap_signals_;
};

// How a feed plays a race in real time.
struct SimFeedOptions {
  RaceConfig race;
  double time_scale = 1.0;   // race seconds per wall-clock second (0.1 to 100)
  double hz = 60.0;          // ticks published per wall-clock second
  double run_seconds = 0.0;  // wall-clock limit; 0: none
  bool loop = true;          // start the race again after its cool-down; else stop there
  // The player's lap signals as the simulator publishes them (SimFeedWriter).
  bool simulator_lap_signals = kSimulatorLapSignalsByDefault;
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
// to the next tick (a feed that falls behind does not try to catch up). The writer's lap
// signals are set from the options. `progress`, when given, is called after every tick.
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
