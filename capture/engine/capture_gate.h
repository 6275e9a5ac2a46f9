#pragma once
// The capture gate and lap recorder: decides tick by tick when the player's driving is
// recorded, opens and closes captures in the local store, cuts them into laps, classifies each
// lap by its pit-road history and thins the telemetry samples it writes. Runs on the engine
// thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capture/common/event_log.h"
#include "capture/common/settings.h"
#include "capture/sim/session_context.h"
#include "capture/sim/sim_frame.h"
#include "capture/store/store.h"

namespace omb {

class CarClassMap;

// What the gate needs of the local store; LocalSessionStoreAdapter is the real one.
class CaptureStore {
 public:
  virtual ~CaptureStore() = default;
  // All ids empty when the session could not be recorded.
  virtual LocalSessionIds OpenSession(const SimFrame& frame, const CaptureSettings& settings) = 0;
  virtual std::string OpenLap(const std::string& local_session_id, std::int32_t lap_number,
                              double session_time) = 0;
  // `session_time` ends the lap's row. `lap_time`, given for a valid lap, is the simulator's
  // own time for it and becomes the lap's time; without it the lap's time is its row's length.
  virtual void CloseLap(const std::string& local_lap_id, double session_time, bool valid,
                        const std::string& invalid_reason, const std::string& lap_type,
                        std::optional<double> lap_time) = 0;
  // True when the sample was written (accepted for writing).
  virtual bool InsertLapSample(const std::string& local_session_id,
                               const std::string& local_lap_id, std::int32_t sample_index,
                               const SimFrame& frame) = 0;
  virtual void CloseSession(const std::string& local_session_id, const SimFrame& frame,
                            const std::string& close_reason) = 0;
};

class LocalSessionStoreAdapter : public CaptureStore {
 public:
  explicit LocalSessionStoreAdapter(LocalSessionStore& store) : store_(store) {}
  LocalSessionIds OpenSession(const SimFrame& frame, const CaptureSettings& settings) override {
    return store_.OpenSession(frame, settings);
  }
  std::string OpenLap(const std::string& id, std::int32_t lap, double t) override {
    return store_.OpenLap(id, lap, t);
  }
  void CloseLap(const std::string& lap_id, double t, bool valid, const std::string& reason,
                const std::string& lap_type, std::optional<double> lap_time) override {
    store_.CloseLap(lap_id, t, valid, reason, lap_type, lap_time);
  }
  bool InsertLapSample(const std::string& id, const std::string& lap_id, std::int32_t index,
                       const SimFrame& frame) override {
    return store_.InsertLapSample(id, lap_id, index, frame);
  }
  void CloseSession(const std::string& id, const SimFrame& frame,
                    const std::string& reason) override {
    store_.CloseSession(id, frame, reason);
  }

 protected:
  LocalSessionStore& store_;
};

// Gate states as logged.
inline constexpr const char* kGateProcessOff = "process_off";
inline constexpr const char* kGateReplayBlocked = "replay_blocked";
inline constexpr const char* kGateRaceWaitingGreen = "race_waiting_green";
inline constexpr const char* kGateOpen = "open";
inline constexpr const char* kGateClosed = "closed";

// Close reasons.
inline constexpr const char* kCloseDisconnect = "disconnect";
inline constexpr const char* kCloseReplay = "replay detected";
inline constexpr const char* kClosePreGreen = "race pre-green wait";
inline constexpr const char* kCloseSessionReset = "session reset";
inline constexpr const char* kCloseIdleStop = "idle stop";
inline constexpr const char* kCloseSdkStop = "sdk stop";
// Reasons a completed lap is not valid, besides the samples the store lost:
// the capture joined the lap under way, so it did not record the whole lap;
inline constexpr const char* kLapStartNotSeen = "lap start not seen";
// the simulator did not time the lap (an out lap from the pit stall, a lap with a reset);
inline constexpr const char* kLapNotTimed = "not timed by the simulator";
// the simulator put the car back in its pit stall during the lap (a tow or a reset);
inline constexpr const char* kLapReset = "reset to the pits";
// the simulator's time for the lap never came: the capture ended first, or its last lap time
// still held the lap before's when the wait was over;
inline constexpr const char* kLapTimeNotReceived = "lap time not received";
// the lap counter went back;
inline constexpr const char* kLapCounterBack = "lap counter went back";
// the capture did not watch the lap's end: it was held up (a stopped or loaded program) while
// the lap counter moved on by more than one, or past the next line while the lap's time (or
// the lap before's) was still to come. Whatever last lap time it read after that may be a
// later lap's, so none is taken as this lap's. The laps it never saw get no row.
inline constexpr const char* kLapEndNotSeen = "lap end not seen";
// The first lap of a capture counts as seen from its start when the capture began on track
// within this fraction of a lap past the line.
inline constexpr double kLapStartWindow = 0.02;
// The simulator gives a lap's time (its last lap time) some ticks after its lap counter moves
// on, up to about two seconds later, and starts its clock of the lap under way (its current
// lap time, which runs on through the line) again on that same tick. A verdict is given when
// the last lap time changes, or when that clock starts again, which tells a lap timed exactly as
// the lap before from a value still held. A last lap time given no verdict this long after the
// line still holds the lap before's: -1 (not timed) stays the lap's verdict, a time is not the
// lap's.
inline constexpr double kLapTimeWaitSeconds = 3.0;
// Discard reasons.
inline constexpr const char* kDiscardMinSamples = "discarded_min_samples";
inline constexpr const char* kDiscardNoCompletedLaps = "discarded_no_completed_laps";

enum class LapKind : std::int32_t { normal = 0, outlap = 1, inlap = 2, pit_lap = 3 };
const char* LapKindName(LapKind kind);

// What the lap classification reads of one frame.
struct LapObservation {
  double session_time = 0.0;
  std::int32_t lap = 1;  // at least 1
  std::int32_t player_car_idx = -1;
  bool on_pit_road = false;
  std::int32_t track_surface = 3;  // 3 (on track) when the frame has none
  double speed_kmh = 0.0;
  bool on_track_car = false;
  bool replay = false;

  static LapObservation FromFrame(const SimFrame& frame);
};

// The pit-road history of the current lap.
struct LapState {
  bool active = false;
  bool last_on_pit_road = false;
  double last_pit_transition_time = 0.0;
  std::int32_t player_car_idx = -1;
  double last_session_time = 0.0;
  std::int32_t lap = 0;
  bool entered_pits = false;
  bool exited_pits = false;
  bool started_in_pits = false;
  double pit_entry_time = -1.0;
  double pit_exit_time = -1.0;

  void Begin(const LapObservation& o);
  void Observe(const LapObservation& o);
  void Reset() { *this = LapState{}; }
  LapKind Kind() const;
};

struct CaptureClosedEvent {
  std::string local_session_id;
  std::string capture_id;
  std::string close_reason;
  bool lap_finished = false;
  bool chrono_valid = false;
  SessionContext context;
  std::string context_source = "fallback_default";
  std::int32_t sample_count = 0;
};

using CaptureClosedCallback = std::function<void(const CaptureClosedEvent&)>;

class CaptureStateMachine {
 public:
  CaptureStateMachine() = default;
  CaptureStateMachine(const CaptureStateMachine&) = delete;
  CaptureStateMachine& operator=(const CaptureStateMachine&) = delete;

  void SetLogger(std::shared_ptr<TelemetryLogger> logger) { logger_ = std::move(logger); }
  // Null: no store, so no capture ever opens.
  void SetStore(CaptureStore* store) { store_ = store; }
  void SetCarClassMap(const CarClassMap* map) { car_class_map_ = map; }

  // One tick. `on_closed` is called (on this thread) for every capture that closes normally.
  void Update(const SimFrame& frame, const CaptureSettings& settings,
              const CaptureClosedCallback& on_closed);

  // Closes an open capture as a disconnect does, with the last connected frame (the program
  // stopping while the user drives). Nothing when no capture is open.
  void CloseAsDisconnect(const CaptureSettings& settings, const CaptureClosedCallback& on_closed);

  bool is_open() const { return open_; }
  std::int32_t sample_count() const { return sample_count_; }
  std::int32_t completed_laps() const { return completed_laps_; }
  std::int32_t current_lap() const { return current_lap_; }
  const std::string& local_session_id() const { return local_session_id_; }
  const std::string& capture_id() const { return capture_id_; }
  const std::string& current_lap_id() const { return current_lap_id_; }
  const std::string& gate_state() const { return gate_state_; }
  const LapState& lap_state() const { return lap_state_; }
  bool lap_start_seen() const { return lap_start_seen_; }
  // A completed lap waits for the simulator's time before it is closed.
  bool lap_time_pending() const { return pending_.has_value(); }

 private:
  // The last connected frame: the few values a close needs, and its
  // session context shared immutably, replaced only when the context changes.
  struct LastFrame {
    bool have = false;
    double session_time = 0.0;
    std::int32_t lap = 1;
    std::string context_source;
    std::shared_ptr<const SessionContext> context;
    std::uint64_t context_revision = 0;  // the frame's that `context` was taken from
  };

  void Remember(const SimFrame& frame);
  void OpenCapture(const SimFrame& frame, const CaptureSettings& settings, std::int32_t lap);
  void CloseCapture(const CaptureSettings& settings, const char* reason, const SimFrame* frame,
                    const CaptureClosedCallback& on_closed);
  void LogGateChange(const char* text, const SimFrame& frame);
  // The frame a close works with: `frame`, else one rebuilt from the last frame, else a
  // default frame; its context gets the car category when that is unknown.
  SimFrame CloseFrame(const SimFrame* frame) const;
  void ResolveCarCategory(SessionContext& context) const;
  void ResetCapture();
  // The lap counter moved from the current lap to `f`'s: the lap is completed (or, with the
  // counter set back, given up) and the next one opened. `verdict_outstanding`: a lap before
  // was still waiting for its time when this tick came.
  void ChangeLap(const SimFrame& f, const LapObservation& obs, bool verdict_outstanding);
  // Closes the completed lap once the simulator's verdict belongs to it: given since the line,
  // or the wait is over; at once when `f` is past the lap after it (the verdict the capture
  // reads may be a later lap's). With no frame (the capture ends) it is closed without the
  // simulator's verdict.
  void SettlePendingLap(const SimFrame* f);
  void Log(const char* event, nlohmann::json fields);

  bool open_ = false;
  std::string capture_id_;
  std::string local_session_id_;
  std::string current_lap_id_;
  std::int32_t sample_count_ = 0;
  std::int32_t lap_sample_index_ = 0;
  std::int32_t current_lap_ = 1;
  std::int32_t completed_laps_ = 0;
  double last_session_time_ = -1.0;
  LapState lap_state_;
  // The capture saw the current lap begin: it opened the lap at a line crossing it watched,
  // or the capture itself began at the lap's start. A lap joined under way is not valid.
  bool lap_start_seen_ = false;
  // The simulator put the car back in its pit stall during the current lap.
  bool lap_reset_ = false;
  // The next sample index of every lap of the capture: a lap the counter comes back to goes on
  // where it was, so that no sample takes the place of another.
  std::map<std::int32_t, std::int32_t> next_sample_index_;

  // The previous tick of the open capture (blank ticks aside).
  struct PreviousTick {
    double session_time = 0.0;
    double lap_dist_pct = 0.0;
    double last_lap_time = -1.0;
    std::optional<double> clock_origin;  // see ClockOrigin in the .cpp
  };
  std::optional<PreviousTick> previous_;
  // The simulator's tick as the capture sees it: the least step of session time between two
  // ticks it read (0 until it has read two).
  double tick_seconds_ = 0.0;

  // A lap completed at the line, waiting for the simulator's time.
  struct PendingLap {
    std::string lap_id;
    std::int32_t lap = 0;           // its lap number
    double end_time = 0.0;          // the session time at the line
    double stale_last_lap_time = -1.0;  // the last lap time before the line: the lap before's
    // Where the simulator's clock of the lap under way counted from at the line (the session
    // time it read 0): it starts again from the line, later, when the verdict is given. Read on
    // the line's tick when the capture read it, else on the last tick read before the line.
    std::optional<double> clock_origin;
    bool start_seen = false;
    bool reset = false;
    // The lap before's time was still to come at this lap's line: a verdict read later may be
    // the lap before's as well as this lap's.
    bool verdict_unknown = false;
    std::string lap_type;
  };
  std::optional<PendingLap> pending_;

  struct Sample {
    double session_time = 0.0;
    std::int32_t lap = 0;
    double lap_dist_pct = 0.0;
    double lap_dist = 0.0;
    double speed_kmh = 0.0;
    double throttle = 0.0;
    double brake = 0.0;
    double clutch = 0.0;
    double steering = 0.0;
    double rpm = 0.0;
    std::int32_t gear = 0;
  };
  Sample last_sample_;
  bool have_sample_ = false;

  std::chrono::steady_clock::time_point last_activity_{};
  LastFrame last_frame_;
  std::string gate_state_;

  std::shared_ptr<TelemetryLogger> logger_;
  CaptureStore* store_ = nullptr;
  const CarClassMap* car_class_map_ = nullptr;
};

}  // namespace omb
