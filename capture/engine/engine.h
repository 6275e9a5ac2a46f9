#pragma once
// The capture engine: one object per qv_capture_create. It owns the settings, the event log,
// the simulator reader, the two local databases, the upload worker, the sign-in session, the
// capture gate, the fuel tracker and the published runtime snapshot, and runs one thread that
// ticks with the simulator. When the capture side cannot start it keeps running for the
// overlays (capture-disabled mode).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/cloud/auth_session.h"
#include "capture/cloud/sync_worker.h"
#include "capture/common/event_log.h"
#include "capture/common/settings.h"
#include "capture/engine/auth_worker.h"
#include "capture/engine/capture_gate.h"
#include "capture/engine/diagnostics.h"
#include "capture/engine/fuel.h"
#include "capture/engine/snapshot_builder.h"
#include "capture/engine/snapshot_slot.h"
#include "capture/sim/car_class_map.h"
#include "capture/sim/sim_reader.h"
#include "capture/store/read_model.h"
#include "capture/store/store.h"
#include "platform/credentials.h"
#include "platform/event.h"
#include "platform/thread.h"

namespace omb {

using SteadyTime = std::chrono::steady_clock::time_point;

// Stage names of the tick, as exception reports give them.
inline constexpr const char* kStageNotStarted = "sin empezar";
inline constexpr const char* kStageHostCommands = "auth pendiente";
inline constexpr const char* kStagePurge = "purga de cuarentena (sqlite)";
inline constexpr const char* kStageSimRead = "lectura del sim (irsdk + YAML de sesion)";
inline constexpr const char* kStageRoster = "diagnostico del roster";
inline constexpr const char* kStageFuel = "calculo de combustible";
inline constexpr const char* kStageSnapshot = "publicacion del snapshot de overlays";
inline constexpr const char* kStageBearer = "refresco del bearer (red)";
inline constexpr const char* kStageGate = "motor de captura";
inline constexpr const char* kStageHousekeeping = "housekeeping de la cola (sqlite)";
inline constexpr const char* kStageUnknown = "desconocida";

// Requests of the user interface, taken by the engine thread at its next tick (which hands
// them to the sign-in thread). A sign-in command replaces the one pending; the base URL has a
// slot of its own.
class HostCommandMailbox {
 public:
  struct Taken {
    HostAuthCommand command = HostAuthCommand::none;
    std::string email;
    std::string password;
    bool has_base_url = false;
    std::string base_url;
  };

  ~HostCommandMailbox();
  void PostPasswordLogin(std::string email, std::string password);
  void PostGoogleLogin();
  void PostLogout();
  void PostBaseUrl(std::string url);
  // Everything pending; the mailbox is empty afterwards.
  Taken Take();

 private:
  void SetCommandLocked(HostAuthCommand command, std::string email, std::string password);

  std::mutex mutex_;
  HostAuthCommand command_ = HostAuthCommand::none;
  std::string email_;
  std::string password_;
  bool has_base_url_ = false;
  std::string base_url_;
};

// Keeps each car's last lap times: a car whose laps-completed count grew and whose last lap
// time is positive adds that time. A car seen for the first time only gets its ring.
void UpdateLapTimeRings(LapTimeRings& rings, const SimFrame& frame);
// The race leader's mean lap: 0 without a leader, NaN without a time for it.
double LeaderAverageLapTime(const LapTimeRings& rings, const SimFrame& frame);

// When a tick that started at `start` should be followed by the next: 8 ms after a tick that
// saw fresh data, 16 ms after one that waited in vain while connected, 250 ms disconnected.
SteadyTime PaceTarget(SteadyTime start, bool signalled, bool connected);

// Until when a tick that started at `start` waits for the simulator's next frame: 24 ms after
// it while connected (one and a half frames of the simulator's 60 Hz), 250 ms disconnected. A
// tick follows the simulator's frame it sees at the start, so the next frame comes about one
// frame period (16.7 ms) later: a wait of 16 ms ended just before it, the frame was then read
// by a tick of its own a few milliseconds later, and the engine ticked (and woke the
// overlays) about one and a half times per frame.
SteadyTime DataWaitDeadline(SteadyTime start, bool connected);

// Where the engine finds what tests replace.
struct CaptureEngineOptions {
  SimReaderConfig sim;
  // Null: the desktop's Secret Service.
  platform::CredentialBackend* credentials = nullptr;
  LoopbackOptions browser;
  std::optional<SyncWaits> sync_waits;
};

class CaptureEngine {
 public:
  explicit CaptureEngine(std::filesystem::path base_dir, CaptureEngineOptions options = {});
  ~CaptureEngine();
  CaptureEngine(const CaptureEngine&) = delete;
  CaptureEngine& operator=(const CaptureEngine&) = delete;

  // Settings, logger, Init, then the engine thread. True also in capture-disabled mode; false
  // only when the thread cannot be started. True at once when already running.
  bool Start();
  // Start without the thread: tests then call Tick themselves.
  void Prepare();
  // True when the capture side came up (the stores opened).
  bool Init();

  struct TickTimes {
    SteadyTime next_housekeeping{};
    SteadyTime next_bearer_check{};
  };
  // One tick without the pacing that follows it.
  void Tick(TickTimes& times);

  // The user interface's side (any thread).
  void RequestPasswordLogin(std::string email, std::string password);
  void RequestGoogleLogin();
  void RequestLogout();
  void RequestBaseUrl(std::string url);
  void SetFuelConfig(const FuelConfig& config);
  AuthStatus GetAuthStatus() const;
  CaptureDiagnostics GetDiagnostics() const;
  bool sim_connected() const { return sim_connected_.load(std::memory_order_acquire); }
  platform::AutoResetEvent& snapshot_event() { return snapshot_event_; }
  const SnapshotSlot& snapshot_slot() const { return slot_; }

  // Engine thread: hands the closed capture's session to the close thread (below).
  void OnCaptureClosed(const CaptureClosedEvent& event);
  // Returns once every capture closed so far is closed in the store and has its read-model
  // rows and upload batches (or its failure recorded), and the start's recovery of the store
  // is done.
  void WaitForClosedCaptures();
  // Runs on the close thread before each closed capture's work (tests hold it there).
  void SetCloseHook(std::function<void()> hook);
  // Writes the report of the exception in flight (call inside a catch block), then pauses
  // 16 ms, also when the report itself fails.
  void ReportTickException(std::int32_t& counter);

  // For tests and the host.
  bool capture_enabled() const { return capture_enabled_; }
  const std::string& disabled_reason() const { return disabled_reason_; }
  const CaptureSettings& settings() const { return settings_; }
  const CaptureStateMachine& gate() const { return gate_; }
  const FuelTracker& fuel_tracker() const { return fuel_tracker_; }
  const LapTimeRings& lap_time_rings() const { return rings_; }
  const SimReader& sim() const { return sim_; }
  LocalSessionStore& store() { return store_; }
  SyncWorker& sync_worker() { return sync_; }
  const char* stage() const { return stage_; }
  // Waits until the sign-in thread has nothing left to do (tests); false after `timeout`.
  bool WaitForSignInWork(std::chrono::milliseconds timeout) {
    return auth_worker_.WaitIdle(timeout);
  }
  // Replaces the stage name (tests use it to place an exception).
  void SetStage(const char* stage) { stage_ = stage; }
  // Runs before every tick's simulator read (tests use it to throw inside a tick).
  void SetTickHook(std::function<void()> hook) { tick_hook_ = std::move(hook); }

 private:
  // The gate's store: opening a session reads the signed-in user's id, which the sign-in
  // session may rewrite on the worker's thread (a token refresh), so it reads a copy taken
  // under the session's lock. Everything the gate records is queued and written by the store's
  // own thread (closing an hour-long session there takes a while), so a tick never waits for
  // the database.
  class GateStore final : public LocalSessionStoreAdapter {
   public:
    explicit GateStore(CaptureEngine& engine)
        : LocalSessionStoreAdapter(engine.store_), engine_(engine) {}
    LocalSessionIds OpenSession(const SimFrame& frame, const CaptureSettings& settings) override {
      if (engine_.auth_) return store_.OpenSession(frame, engine_.auth_->CopySettings());
      return store_.OpenSession(frame, settings);
    }

   private:
    CaptureEngine& engine_;
  };

  class WorkerControl final : public SyncWorkerControl {
   public:
    explicit WorkerControl(SyncWorker& worker) : worker_(worker) {}
    bool IsRunning() const override { return worker_.IsRunning(); }
    void SetBearer(const std::string& token, bool bearer_mode) override {
      worker_.SetBearer(token, bearer_mode);
    }
    void Start(const std::vector<SyncTarget>& targets, const std::string& token,
               bool bearer_mode) override {
      worker_.Start(targets, token, bearer_mode);
    }

   private:
    SyncWorker& worker_;
  };

  void LoadSettingsAndLogger();
  // Stopping (engine thread joined): an open capture closes as on a disconnect.
  void CloseOpenCaptureOnStop();
  // What a previous run left behind (uploads cut short, sessions left recording, batch builds
  // cut short), then the read model: on the thread that finishes closed captures, after the
  // store's own check of the upload tables, so that the recording never waits for any of it.
  void RecoverStore(const CaptureSettings& settings);
  void ThreadMain();
  void PaceTick(SteadyTime start, bool connected);
  void ProcessHostCommands();
  // On the sign-in thread: one request handed over by the tick.
  void RunAuthRequest(AuthWorker::Request& request);
  // A token refresh whose failure reason goes to the event log, and so to the diagnostics.
  bool RefreshBearerReporting();
  void PurgeQuarantine(std::int32_t ttl_days);
  void QueueHousekeeping();
  void DisabledStatus();
  // The last-error text of the housekeeping record, assigned to `out`.
  void HousekeepingLastError(std::string& out) const;
  void SetDiagnostics(CaptureDiagnostics diagnostics);

  // The slow part of a capture close: waiting for the store to write the session's close, its
  // read-model rows and its upload batches (a one-hour session takes seconds). It runs on a
  // thread of its own,
  // in the order it was handed over, so that the engine thread goes on publishing the snapshot
  // meanwhile; the upload worker is woken once a session's batches are in. Without that
  // thread (it could not be started) the work runs here, at once. The start's recovery of the
  // store goes first on the same thread (`closing` false: the close hook is not called for it).
  void HandOverClose(std::function<void()> work, bool closing = true);
  // Once the store has written the session's close (the writes queued up to `written`): its
  // read-model rows and its upload batches. Nothing when the close could not be written
  // before the program stopped: the next start finds the session unfinalized.
  void FinishClosedCapture(const std::string& local_session_id, const CaptureSettings& settings,
                           std::uint64_t written);
  void CloseThreadMain();
  // Lets the close thread finish what it was handed and joins it.
  void StopCloseThread();
  // Sleeps until `until` (real clock), waking early when the engine stops.
  void SleepUntil(SteadyTime until);

  std::filesystem::path base_dir_;
  CaptureEngineOptions options_;
  CaptureSettings settings_;
  std::shared_ptr<TelemetryLogger> logger_;
  SimReader sim_;
  LocalSessionStore store_;
  GateStore store_adapter_{*this};
  LocalReadModel read_model_;
  SyncWorker sync_{store_};
  WorkerControl worker_control_{sync_};
  CaptureStateMachine gate_;
  FuelTracker fuel_tracker_;
  LapTimeRings rings_;
  std::int32_t last_session_num_ = -1;
  bool last_connected_ = false;
  RosterMonitor roster_;
  const char* stage_ = kStageNotStarted;

  mutable std::mutex fuel_mutex_;
  FuelConfig fuel_config_;

  std::unique_ptr<platform::CredentialBackend> own_credentials_;
  platform::SecretServiceBackend* own_secret_service_ = nullptr;  // the same object, when owned
  HttpClient http_;
  std::unique_ptr<CarClassMap> car_class_map_;
  std::unique_ptr<AuthSession> auth_;
  // Runs every sign-in, sign-out, refresh and credential call of auth_ off the engine thread.
  AuthWorker auth_worker_;

  mutable std::mutex diagnostics_mutex_;
  CaptureDiagnostics diagnostics_;
  // The housekeeping's next record and queue figures (engine thread only): filled in place and
  // swapped with diagnostics_, so both records' texts keep their storage and a round allocates
  // nothing once they are long enough.
  CaptureDiagnostics next_diagnostics_;
  QueueStats queue_stats_;

  HostCommandMailbox mailbox_;

  SnapshotSlot slot_;
  RuntimeSnapshot scratch_{};  // the record being built
  platform::AutoResetEvent snapshot_event_;

  bool capture_enabled_ = false;
  std::string disabled_reason_;
  bool prepared_ = false;
  std::function<void()> tick_hook_;

  std::atomic<bool> running_{false};
  std::atomic<bool> sim_connected_{false};
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  platform::NamedThread thread_;

  std::mutex close_mutex_;
  std::condition_variable close_cv_;
  struct CloseWork {
    std::function<void()> work;
    bool closing = true;
  };
  std::deque<CloseWork> closes_;  // handed over, not started
  bool close_busy_ = false;           // one is being finished
  bool close_stopping_ = false;
  std::function<void()> close_hook_;
  std::int32_t close_exceptions_ = 0;
  platform::NamedThread close_thread_;  // started at the start's recovery of the store

  SteadyTime next_purge_{};
  SteadyTime last_tick_start_{};  // on the real clock, for the pacing
  CaptureClosedCallback on_closed_;
};

}  // namespace omb
