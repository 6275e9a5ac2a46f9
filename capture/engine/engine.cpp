#include "capture/engine/engine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "capture/common/crash_log.h"
#include "platform/clock.h"

namespace omb {
namespace {

constexpr auto kPurgeInterval = std::chrono::seconds(60);
constexpr auto kHousekeepingInterval = std::chrono::milliseconds(500);
constexpr auto kBearerCheckInterval = std::chrono::seconds(30);
constexpr auto kExceptionPause = std::chrono::milliseconds(16);
constexpr auto kDisconnectedSleepStep = std::chrono::milliseconds(50);
constexpr std::int32_t kMinBatchTargetBytes = 65536;
// Stopping: how long the close of a capture may wait for a database that takes no writes.
constexpr auto kStopWriteGrace = std::chrono::seconds(2);

}  // namespace

// ---- Mailbox ----

HostCommandMailbox::~HostCommandMailbox() { platform::WipeSecret(password_); }

void HostCommandMailbox::SetCommandLocked(HostAuthCommand command, std::string email,
                                          std::string password) {
  command_ = command;
  email_ = std::move(email);
  platform::WipeSecret(password_);
  password_ = std::move(password);
}

void HostCommandMailbox::PostPasswordLogin(std::string email, std::string password) {
  std::lock_guard<std::mutex> lock(mutex_);
  SetCommandLocked(HostAuthCommand::password_sign_in, std::move(email), std::move(password));
}

void HostCommandMailbox::PostGoogleLogin() {
  std::lock_guard<std::mutex> lock(mutex_);
  SetCommandLocked(HostAuthCommand::google_sign_in, {}, {});
}

void HostCommandMailbox::PostLogout() {
  std::lock_guard<std::mutex> lock(mutex_);
  SetCommandLocked(HostAuthCommand::sign_out, {}, {});
}

void HostCommandMailbox::PostBaseUrl(std::string url) {
  std::lock_guard<std::mutex> lock(mutex_);
  base_url_ = std::move(url);
  has_base_url_ = true;
}

HostCommandMailbox::Taken HostCommandMailbox::Take() {
  Taken t;
  std::lock_guard<std::mutex> lock(mutex_);
  t.command = std::exchange(command_, HostAuthCommand::none);
  t.email = std::move(email_);
  email_.clear();
  t.password = std::move(password_);
  password_.clear();
  t.has_base_url = std::exchange(has_base_url_, false);
  t.base_url = std::move(base_url_);
  base_url_.clear();
  return t;
}

// ---- Tick helpers ----

void UpdateLapTimeRings(LapTimeRings& rings, const SimFrame& frame) {
  for (const CarEntry& car : frame.cars) {
    auto [it, inserted] = rings.try_emplace(car.car_idx);
    LapTimeRing& ring = it->second;
    if (inserted) {
      ring.initialised = true;
    } else if (car.lap_completed > ring.laps_completed && car.last_lap_time > 0) {
      ring.Add(car.last_lap_time);
    }
    ring.laps_completed = car.lap_completed;
  }
}

double LeaderAverageLapTime(const LapTimeRings& rings, const SimFrame& frame) {
  const std::int32_t leader = LeaderCarIndexFromCars(frame);
  if (leader < 0) return 0.0;
  const auto it = rings.find(leader);
  if (it == rings.end()) return std::numeric_limits<double>::quiet_NaN();
  return it->second.Mean();
}

SteadyTime DataWaitDeadline(SteadyTime start, bool connected) {
  return start + (connected ? std::chrono::milliseconds(24) : std::chrono::milliseconds(250));
}

SteadyTime PaceTarget(SteadyTime start, bool signalled, bool connected) {
  using std::chrono::milliseconds;
  if (signalled) return start + milliseconds(8);
  if (connected) return start + milliseconds(16);
  return start + milliseconds(250);
}

// ---- Engine ----

CaptureEngine::CaptureEngine(std::filesystem::path base_dir, CaptureEngineOptions options)
    : base_dir_(std::move(base_dir)), options_(std::move(options)), sim_(options_.sim) {
  if (options_.credentials == nullptr) {
    auto backend = std::make_unique<platform::SecretServiceBackend>();
    own_secret_service_ = backend.get();
    own_credentials_ = std::move(backend);
    options_.credentials = own_credentials_.get();
  }
  if (options_.sync_waits) sync_.SetWaits(*options_.sync_waits);
  on_closed_ = [this](const CaptureClosedEvent& e) { OnCaptureClosed(e); };
}

CaptureEngine::~CaptureEngine() {
  {
    // Under the sleep's mutex, so a pacing sleep cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(stop_mutex_);
    running_.store(false);
  }
  stop_cv_.notify_all();
  // The carry of a damaged queue database's waiting uploads may hold the store's locks, which
  // the engine thread and the upload worker wait for: it ends now (the next start carries what
  // it left).
  store_.StopCarrying();
  // A sign-in on the sign-in thread, or a token refresh on the worker's, may be waiting for the
  // network, the browser or the credential service: all end now, so stopping never waits for
  // them.
  if (auth_) auth_->AbortRequests();
  if (own_secret_service_) own_secret_service_->Cancel();
  // Only a thread that was started is joined.
  if (thread_.joinable()) thread_.join();
  auth_worker_.Stop();
  // A capture still open when the program stops closes as a disconnect would: its batches
  // are built now, so its laps go up with the next start's uploads instead of being left
  // "recording" (which the next start could only mark unfinalized).
  CloseOpenCaptureOnStop();
  // A close handed over (that one included) is finished, as it was when the engine thread
  // did it in its tick; one whose writes the database does not take within the grace is left
  // to the next start.
  store_.StopWaitingForWrites(kStopWriteGrace);
  StopCloseThread();
  // Nothing may call into the sign-in session once it is gone: the upload worker (its bearer
  // callbacks) and the car class map's fetch thread stop first.
  sync_.Stop();
  car_class_map_.reset();
  auth_.reset();
}

void CaptureEngine::CloseOpenCaptureOnStop() {
  if (!capture_enabled_ || !gate_.is_open()) return;
  try {
    gate_.CloseAsDisconnect(settings_, on_closed_);
  } catch (...) {
    // A close that fails leaves the session "recording": the next start recovers it.
  }
}

void CaptureEngine::LoadSettingsAndLogger() {
  try {
    settings_ = LoadCaptureSettings(base_dir_);
  } catch (...) {
    settings_ = CaptureSettings{};
    settings_.capture_json_path.clear();
    settings_.config_json_path.clear();
    settings_.overlays_json_path.clear();
    settings_.spool_dir.clear();
    settings_.queue_db_path.clear();
    settings_.workspace_read_db_path.clear();
    settings_.logging.dir.clear();
  }
  try {
    logger_ = std::make_shared<TelemetryLogger>(settings_.logging);
  } catch (...) {
    logger_.reset();
  }
}

void CaptureEngine::Prepare() {
  if (prepared_) return;
  prepared_ = true;
  LoadSettingsAndLogger();
  capture_enabled_ = Init();
  if (!capture_enabled_ && logger_) {
    logger_->LogRuntime("qv_capture.capture_disabled",
                        {{"reason", disabled_reason_.empty() ? std::string("unknown") : disabled_reason_},
                         {"mode", "overlays_telemetry_only"}},
                        "error");
  }
}

bool CaptureEngine::Start() {
  if (running_.load()) return true;
  Prepare();
  running_.store(true);
  try {
    thread_ = platform::NamedThread("qv-capture-engine", [this] { ThreadMain(); });
  } catch (...) {
    running_.store(false);
    return false;
  }
  return true;
}

void CaptureEngine::RecoverStore(const CaptureSettings& settings) {
  store_.ResetUploadingToPending();
  // Sessions the recording opened meanwhile are left alone.
  store_.RecoverInterrupted();
  // A batch build cut short by a crash left files and no rows: those sessions are built again.
  store_.RecoverInterruptedBatchBuilds(
      settings, std::max(settings.sync_batch_target_bytes, kMinBatchTargetBytes));
  // What the cloud refused for good in an earlier run still holds its session back: said at
  // every start.
  store_.SayStandingQuarantines(settings.send_quarantine);
  read_model_.Open(settings.workspace_read_db_path, settings.queue_db_path);
  read_model_.EnsureSchema();
  read_model_.RebuildAll();
}

bool CaptureEngine::Init() {
  try {
    gate_.SetLogger(logger_);
    store_.SetLogger(logger_);
    sync_.SetLogger(logger_);
    sim_.SetLogger(logger_);
    gate_.SetStore(nullptr);

    gate_.SetCarClassMap(nullptr);
    car_class_map_.reset();
    car_class_map_ = std::make_unique<CarClassMap>(base_dir_, settings_, http_, logger_);
    car_class_map_->Load();
    gate_.SetCarClassMap(car_class_map_.get());

    if (settings_.queue_db_path.empty() || !store_.Open(settings_.queue_db_path)) {
      disabled_reason_ = "queue_open_failed";
      return false;
    }
    store_.EnsureSchema();
    gate_.SetStore(&store_adapter_);
    // The recording can start: the rest of the store's start goes on beside it, before any
    // closed capture is finished (the settings as they are before the sign-in may change them).
    HandOverClose([this, settings = settings_] { RecoverStore(settings); }, /*closing=*/false);

    sync_.SetTargets(settings_.sync_targets);
    sync_.SetBatchParameters(settings_.batch_size, settings_.send_quarantine);

    sync_.SetBearerCallbacks(nullptr, nullptr);
    auth_.reset();
    auth_ = std::make_unique<AuthSession>(&settings_, &http_, options_.credentials,
                                          &worker_control_, options_.browser);
    AuthSession* auth = auth_.get();
    sync_.SetBearerCallbacks([this] { return RefreshBearerReporting(); },
                             [auth] { return auth->IsRefreshDue(); });

    // The stored tokens are read (and maybe refreshed) on the sign-in thread: a credential
    // service that does not answer must not hold up the start.
    if (!auth_worker_.Start([this](AuthWorker::Request& r) { RunAuthRequest(r); })) {
      throw std::runtime_error("the sign-in thread cannot be started");
    }
    AuthWorker::Request start;
    start.apply_auth_mode = true;
    auth_worker_.Post(std::move(start));
    car_class_map_->StartSync();
    next_purge_ = platform::SteadyNow() + kPurgeInterval;
    return true;
  } catch (...) {
    if (disabled_reason_.empty()) disabled_reason_ = "init_exception";
    gate_.SetStore(nullptr);
    return false;
  }
}

void CaptureEngine::ThreadMain() {
  platform::SetCurrentThreadName("qv-capture-engine");
  TickTimes times;
  std::int32_t reported = 0;
  while (running_.load()) {
    try {
      Tick(times);
    } catch (...) {
      ReportTickException(reported);
      continue;
    }
    try {
      PaceTick(last_tick_start_, sim_.frame().process_running && sim_.frame().connected);
    } catch (...) {
      ReportTickException(reported);
    }
  }
}

void CaptureEngine::Tick(TickTimes& times) {
  stage_ = kStageHostCommands;
  if (capture_enabled_) ProcessHostCommands();

  const SteadyTime t = platform::SteadyNow();
  last_tick_start_ = std::chrono::steady_clock::now();

  if (capture_enabled_ && t >= next_purge_) {
    stage_ = kStagePurge;
    PurgeQuarantine(settings_.quarantine_ttl_days);
    next_purge_ = t + kPurgeInterval;
  }

  stage_ = kStageSimRead;
  if (tick_hook_) tick_hook_();
  sim_.Tick();
  const SimFrame& f = sim_.frame();

  stage_ = kStageRoster;
  roster_.Check(f, sim_.raw_session_info());

  const bool connected = f.process_running && f.connected;
  if (f.context.session_num != last_session_num_ || connected != last_connected_) {
    rings_.clear();
    fuel_tracker_.Reset();
  }
  last_session_num_ = f.context.session_num;
  last_connected_ = connected;

  UpdateLapTimeRings(rings_, f);
  const double leader_avg = LeaderAverageLapTime(rings_, f);

  stage_ = kStageFuel;
  fuel_tracker_.Update(BuildFuelInputs(f, leader_avg));
  sim_connected_.store(connected, std::memory_order_release);

  FuelConfig config;
  {
    std::lock_guard<std::mutex> lock(fuel_mutex_);
    config = fuel_config_;
  }

  stage_ = kStageSnapshot;
  const FuelEstimate estimate = ComputeFuelEstimate(fuel_tracker_, config);
  BuildRuntimeSnapshot(f, estimate, rings_, scratch_);
  slot_.Publish(scratch_);
  snapshot_event_.Set();

  if (auth_ && t >= times.next_bearer_check) {
    if (auth_->IsRefreshDue()) {
      times.next_bearer_check = t + kBearerCheckInterval;
      stage_ = kStageBearer;
      // The refresh itself runs on the sign-in thread; the tick goes on at once.
      AuthWorker::Request refresh;
      refresh.refresh = true;
      auth_worker_.Post(std::move(refresh));
    }
  }

  if (capture_enabled_) {
    stage_ = kStageGate;
    gate_.Update(f, settings_, on_closed_);
    if (t >= times.next_housekeeping) {
      times.next_housekeeping = t + kHousekeepingInterval;
      stage_ = kStageHousekeeping;
      QueueHousekeeping();
    }
  } else if (t >= times.next_housekeeping) {
    times.next_housekeeping = t + kHousekeepingInterval;
    DisabledStatus();
  }
}

void CaptureEngine::SleepUntil(SteadyTime until) {
  // The pacing runs on the real clock: it waits for the simulator, not for a test's time.
  const auto now = std::chrono::steady_clock::now();
  if (until <= now) return;
  std::unique_lock<std::mutex> lock(stop_mutex_);
  stop_cv_.wait_for(lock, until - now, [this] { return !running_.load(); });
}

void CaptureEngine::PaceTick(SteadyTime start, bool connected) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(DataWaitDeadline(start, connected) -
                                                                   std::chrono::steady_clock::now());
  const bool signalled = sim_.WaitForData(static_cast<std::int32_t>(std::max<std::int64_t>(left.count(), 0)));
  const SteadyTime target = PaceTarget(start, signalled, connected);
  if (signalled || connected) {
    SleepUntil(target);
    return;
  }
  while (running_.load() && std::chrono::steady_clock::now() < target) {
    SleepUntil(std::min(target, std::chrono::steady_clock::now() + kDisconnectedSleepStep));
  }
}

void CaptureEngine::ProcessHostCommands() {
  HostCommandMailbox::Taken taken = mailbox_.Take();
  if (!auth_) {
    // No sign-in session: only a new address applies, and it costs no network.
    if (taken.has_base_url && !taken.base_url.empty() && taken.base_url != settings_.server_url) {
      settings_.server_url = taken.base_url;
      for (SyncTarget& target : settings_.sync_targets) target.url = taken.base_url;
      sync_.SetTargets(settings_.sync_targets);
    }
    platform::WipeSecret(taken.password);
    return;
  }
  AuthWorker::Request request;
  request.has_base_url = taken.has_base_url;
  request.base_url = std::move(taken.base_url);
  request.command = taken.command;
  request.email = std::move(taken.email);
  request.password = std::move(taken.password);
  platform::WipeSecret(taken.password);
  if (!request.empty()) auth_worker_.Post(std::move(request));
}

void CaptureEngine::RunAuthRequest(AuthWorker::Request& r) {
  if (!auth_) return;
  if (r.apply_auth_mode) auth_->ApplyAuthMode();
  if (r.has_base_url && !r.base_url.empty()) {
    bool changed = false;
    std::vector<SyncTarget> targets;
    auth_->WithSettings([&](CaptureSettings& s) {
      if (r.base_url == s.server_url) return;
      s.server_url = r.base_url;
      for (SyncTarget& target : s.sync_targets) target.url = r.base_url;
      targets = s.sync_targets;
      changed = true;
    });
    if (changed) {
      sync_.SetTargets(targets);
      auth_->ApplyAuthMode();
    }
  }
  switch (r.command) {
    case HostAuthCommand::password_sign_in:
      (void)auth_->SignInWithPassword(r.email, std::move(r.password));
      break;
    case HostAuthCommand::google_sign_in: (void)auth_->SignInWithGoogle(); break;
    case HostAuthCommand::sign_out: auth_->SignOut(); break;
    case HostAuthCommand::none: break;
  }
  platform::WipeSecret(r.password);
  if (r.refresh) (void)RefreshBearerReporting();
}

bool CaptureEngine::RefreshBearerReporting() {
  std::string error;
  const bool ok = auth_->RefreshBearer(&error);
  if (!ok && !error.empty() && logger_) {
    logger_->LogUpload("auth.refresh.failed",
                       {{"sim", "iracing"}, {"error", "token refresh failed: " + error}}, "error",
                       true);
  }
  return ok;
}

void CaptureEngine::PurgeQuarantine(std::int32_t ttl_days) {
  // Quarantined batches are kept for now: the slot runs on its schedule and removes nothing.
  (void)ttl_days;
}

void CaptureEngine::HousekeepingLastError(std::string& out) const {
  // Failing writes come first (the recording's, then any other write of the store's refused by
  // a full disk): on a full disk their log record may be lost too; so may the record of a
  // damaged database kept aside.
  std::string store_error = store_.SampleWriteError();
  if (store_error.empty()) store_error = store_.DiskFullNotice();
  if (!store_error.empty()) {
    out = std::move(store_error);
    return;
  }
  if (logger_) {
    logger_->CopyLastError(out);
  } else {
    out.clear();
  }
  if (out.empty()) {
    std::string notice = store_.DamagedDatabaseNotice();
    if (!notice.empty()) out = std::move(notice);
  }
  // A session held back by what the cloud refused for good, while it is: in a form that fits
  // the user interface's field, also in place of the long line said of it.
  if (out.empty() || store_.IsHeldBackLine(out)) {
    std::string notice = store_.QuarantineNotice();
    if (!notice.empty()) out = std::move(notice);
  }
}

void CaptureEngine::QueueHousekeeping() {
  // One look at the queue serves both: the pending count Stats reports is the one the limit
  // is decided on (UpdatePendingLimit would take the store's lock and count a second time).
  QueueStats& stats = queue_stats_;
  store_.Stats(stats);
  const std::int32_t limit = settings_.free_plan_max_pending_batches;
  stats.pending_limit_reached = limit > 0 && limit < stats.pending;
  store_.SetPendingLimitReached(stats.pending_limit_reached);
  // Every field is set: the record replaces the published one whole.
  CaptureDiagnostics& d = next_diagnostics_;
  d.uploaded_batches = sync_.uploaded_batches();
  d.failed_requests = sync_.failed_requests();
  d.pending_rows = stats.pending;
  d.pending_limit_reached = stats.pending_limit_reached;
  d.last_sync = stats.last_sync_at;
  d.sample_count = gate_.sample_count();
  d.capture_open = gate_.is_open();
  FillFrameDiagnostics(d, sim_.frame());
  HousekeepingLastError(d.last_error);
  std::lock_guard<std::mutex> lock(diagnostics_mutex_);
  std::swap(diagnostics_, next_diagnostics_);
}

void CaptureEngine::DisabledStatus() {
  CaptureDiagnostics d;
  FillFrameDiagnostics(d, sim_.frame());
  d.last_error = CaptureDisabledText(disabled_reason_);
  SetDiagnostics(std::move(d));
}

void CaptureEngine::SetDiagnostics(CaptureDiagnostics d) {
  std::lock_guard<std::mutex> lock(diagnostics_mutex_);
  diagnostics_ = std::move(d);
}

void CaptureEngine::ReportTickException(std::int32_t& counter) {
  try {
    const std::string text = DescribeCurrentException() + " [etapa: " +
                             (stage_ ? stage_ : kStageUnknown) + "]";
    std::string last_error = WriteTickExceptionLines(text, counter);
    std::lock_guard<std::mutex> lock(diagnostics_mutex_);
    diagnostics_.last_error = std::move(last_error);
  } catch (...) {
    // A report that fails is dropped; the pause below still keeps the loop from spinning.
  }
  SleepUntil(std::chrono::steady_clock::now() + kExceptionPause);
}

void CaptureEngine::OnCaptureClosed(const CaptureClosedEvent& event) {
  // The session's close was the last write queued. The sign-in session may rewrite its fields
  // of the settings on the upload worker's thread.
  HandOverClose([this, id = event.local_session_id,
                 settings = auth_ ? auth_->CopySettings() : settings_,
                 written = store_.QueuedWrites()] { FinishClosedCapture(id, settings, written); });
}

void CaptureEngine::HandOverClose(std::function<void()> work, bool closing) {
  {
    std::lock_guard<std::mutex> lock(close_mutex_);
    if (!close_thread_.joinable() && !close_stopping_) {
      try {
        close_thread_ = platform::NamedThread("qv-capture-close", [this] { CloseThreadMain(); });
      } catch (const std::exception&) {
        // No thread: the work runs here, on the engine thread, as it always could.
      }
    }
    if (close_thread_.joinable()) {
      closes_.push_back({std::move(work), closing});
      close_cv_.notify_all();
      return;
    }
  }
  work();
}

void CaptureEngine::FinishClosedCapture(const std::string& local_session_id,
                                        const CaptureSettings& settings, std::uint64_t written) {
  if (!store_.WaitForWrites(written)) return;
  read_model_.RefreshSession(local_session_id);
  const std::int32_t target = std::max(settings.sync_batch_target_bytes, kMinBatchTargetBytes);
  bool disk_full = false;
  if (!store_.BuildUploadBatches(local_session_id, settings, target, &disk_full)) {
    // For want of room the session waits as it is, for the next start to build it.
    if (!disk_full) store_.MarkSessionSyncFailed(local_session_id, "batch generation failed");
    return;
  }
  sync_.Wake();
}

void CaptureEngine::CloseThreadMain() {
  std::unique_lock<std::mutex> lock(close_mutex_);
  for (;;) {
    close_cv_.wait(lock, [this] { return close_stopping_ || !closes_.empty(); });
    if (closes_.empty()) return;  // stopping, and nothing left to finish
    const CloseWork next = std::move(closes_.front());
    closes_.pop_front();
    close_busy_ = true;
    const std::function<void()> hook = next.closing ? close_hook_ : nullptr;
    const std::function<void()>& work = next.work;
    lock.unlock();
    try {
      if (hook) hook();
      work();
    } catch (...) {
      // Reported like an exception of the tick it used to run in; a session left without its
      // batches is built again at the next start.
      try {
        std::string last_error = WriteTickExceptionLines(
            DescribeCurrentException() + " [etapa: " + kStageGate + "]", close_exceptions_);
        std::lock_guard<std::mutex> diagnostics(diagnostics_mutex_);
        diagnostics_.last_error = std::move(last_error);
      } catch (...) {
      }
    }
    lock.lock();
    close_busy_ = false;
    close_cv_.notify_all();
  }
}

void CaptureEngine::WaitForClosedCaptures() {
  std::unique_lock<std::mutex> lock(close_mutex_);
  close_cv_.wait(lock, [this] { return closes_.empty() && !close_busy_; });
}

void CaptureEngine::SetCloseHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(close_mutex_);
  close_hook_ = std::move(hook);
}

void CaptureEngine::StopCloseThread() {
  {
    std::lock_guard<std::mutex> lock(close_mutex_);
    close_stopping_ = true;
  }
  close_cv_.notify_all();
  if (close_thread_.joinable()) close_thread_.join();
}

void CaptureEngine::RequestPasswordLogin(std::string email, std::string password) {
  mailbox_.PostPasswordLogin(std::move(email), std::move(password));
}
void CaptureEngine::RequestGoogleLogin() { mailbox_.PostGoogleLogin(); }
void CaptureEngine::RequestLogout() { mailbox_.PostLogout(); }
void CaptureEngine::RequestBaseUrl(std::string url) { mailbox_.PostBaseUrl(std::move(url)); }

void CaptureEngine::SetFuelConfig(const FuelConfig& config) {
  std::lock_guard<std::mutex> lock(fuel_mutex_);
  fuel_config_ = config;
}

AuthStatus CaptureEngine::GetAuthStatus() const {
  return auth_ ? auth_->GetStatus() : AuthStatus{};
}

CaptureDiagnostics CaptureEngine::GetDiagnostics() const {
  std::lock_guard<std::mutex> lock(diagnostics_mutex_);
  return diagnostics_;
}

}  // namespace omb
