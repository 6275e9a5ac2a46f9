#include "capture/store/store.h"

#include <algorithm>
#include <thread>

#include "capture/store/sqlite_util.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace omb {
namespace fs = std::filesystem;

namespace {

constexpr const char* kConnectionSettings[] = {
    "PRAGMA journal_mode=WAL;",
    "PRAGMA synchronous=NORMAL;",
    "PRAGMA foreign_keys=ON;",
    // Checkpoints run on the store's checkpoint thread, never inside a sample write.
    "PRAGMA wal_autocheckpoint=0;",
    // A sample insert inside the open transaction keeps a statement journal of the pages it
    // touches (the foreign-key and NOT NULL checks can abort it). On disk that is about ten
    // writes to a temporary file per row; in memory it is a copy.
    "PRAGMA temp_store=MEMORY;",
    // The five sample b-trees' hot pages, the lap and session rows, and one transaction's dirty
    // pages stay cached (the 2 MB default reread pages on every transaction).
    "PRAGMA cache_size=-8192;",
};

constexpr const char* kDroppedTables[] = {
    "DROP TABLE IF EXISTS captures;",
    "DROP TABLE IF EXISTS target_attempts;",
};

constexpr const char* kTables[] = {
    "CREATE TABLE IF NOT EXISTS local_sessions ("
    "local_session_id TEXT PRIMARY KEY,"
    "local_capture_id TEXT NOT NULL UNIQUE,"
    "session_key TEXT,"
    "status TEXT NOT NULL DEFAULT 'recording',"
    "sync_status TEXT NOT NULL DEFAULT 'not_started',"
    "simulator TEXT NOT NULL DEFAULT 'iracing',"
    "source_db_version INTEGER NOT NULL,"
    "client_version TEXT,"
    "started_at TEXT NOT NULL,"
    "ended_at TEXT,"
    "updated_at TEXT NOT NULL,"
    "driver_key TEXT,"
    "driver_name TEXT,"
    "driver_user_id INTEGER,"
    "source_user_id TEXT,"
    "source_key TEXT,"
    "track_key TEXT,"
    "track_id TEXT,"
    "track_name TEXT,"
    "track_config_key TEXT,"
    "track_config_name TEXT,"
    "car_key TEXT,"
    "car_name TEXT,"
    "car_class_id INTEGER,"
    "car_class_name TEXT,"
    "session_type TEXT,"
    "session_num INTEGER,"
    "sim_session_id TEXT,"
    "subsession_id TEXT,"
    "setup_mode TEXT DEFAULT 'unknown',"
    "setup_name TEXT,"
    "setup_id TEXT,"
    "raw_setup_json TEXT,"
    "available_variables_json TEXT,"
    "series_name_raw TEXT,"
    "series_id_raw TEXT,"
    "is_ranked_raw INTEGER,"
    "track_conditions TEXT DEFAULT 'unknown',"
    "track_wetness_max REAL,"
    "session_info_json TEXT,"
    "manifest_json TEXT,"
    "total_laps INTEGER DEFAULT 0,"
    "total_samples INTEGER DEFAULT 0,"
    "upload_batch_count INTEGER DEFAULT 0,"
    "uncompressed_size INTEGER,"
    "compressed_size INTEGER,"
    "payload_sha256 TEXT,"
    "server_capture_id TEXT,"
    "export_json_path TEXT,"
    "last_error TEXT"
    ");",

    "CREATE TABLE IF NOT EXISTS local_laps ("
    "local_lap_id TEXT PRIMARY KEY,"
    "local_session_id TEXT NOT NULL,"
    "lap_number INTEGER NOT NULL,"
    "status TEXT NOT NULL DEFAULT 'open',"
    "lap_started_at_ms INTEGER,"
    "lap_ended_at_ms INTEGER,"
    "lap_time_seconds REAL,"
    "sample_count INTEGER DEFAULT 0,"
    "first_sample_index INTEGER,"
    "last_sample_index INTEGER,"
    "valid INTEGER DEFAULT 1,"
    "invalid_reason TEXT,"
    "lap_type TEXT NOT NULL DEFAULT 'normal',"
    "lap_type_source TEXT NOT NULL DEFAULT 'live',"
    "track_wetness_max REAL,"
    "created_at TEXT NOT NULL,"
    "updated_at TEXT NOT NULL,"
    "FOREIGN KEY (local_session_id) REFERENCES local_sessions(local_session_id) "
    "ON DELETE CASCADE,"
    "UNIQUE(local_session_id, lap_number)"
    ");",

    "CREATE TABLE IF NOT EXISTS local_lap_samples ("
    "local_session_id TEXT NOT NULL,"
    "local_lap_id TEXT NOT NULL,"
    "sample_index INTEGER NOT NULL,"
    "session_time_ms INTEGER NOT NULL,"
    "lap_time_ms INTEGER,"
    "lap_dist_pct REAL NOT NULL,"
    "lap_dist_m REAL,"
    "speed REAL NOT NULL,"
    "throttle REAL NOT NULL,"
    "brake REAL NOT NULL,"
    "clutch REAL DEFAULT 0,"
    "steering REAL NOT NULL,"
    "rpm REAL NOT NULL,"
    "gear INTEGER NOT NULL,"
    "g_lat REAL,"
    "g_lon REAL,"
    "x REAL,"
    "y REAL,"
    "z REAL,"
    "yaw REAL,"
    "pitch REAL,"
    "roll REAL,"
    "on_track INTEGER,"
    "track_surface INTEGER,"
    "player_race_position REAL,"
    "player_class_position REAL,"
    "fuel_level REAL,"
    "track_temp REAL,"
    "air_temp REAL,"
    "track_wetness REAL,"
    "tyre_wear_fl REAL,"
    "tyre_wear_fr REAL,"
    "tyre_wear_rl REAL,"
    "tyre_wear_rr REAL,"
    "tyre_temp_fl_inner REAL,"
    "tyre_temp_fl_middle REAL,"
    "tyre_temp_fl_outer REAL,"
    "tyre_temp_fr_inner REAL,"
    "tyre_temp_fr_middle REAL,"
    "tyre_temp_fr_outer REAL,"
    "tyre_temp_rl_inner REAL,"
    "tyre_temp_rl_middle REAL,"
    "tyre_temp_rl_outer REAL,"
    "tyre_temp_rr_inner REAL,"
    "tyre_temp_rr_middle REAL,"
    "tyre_temp_rr_outer REAL,"
    "created_at TEXT NOT NULL,"
    "PRIMARY KEY (local_lap_id, sample_index),"
    "FOREIGN KEY (local_session_id) REFERENCES local_sessions(local_session_id) "
    "ON DELETE CASCADE,"
    "FOREIGN KEY (local_lap_id) REFERENCES local_laps(local_lap_id) ON DELETE CASCADE"
    ");",

    "CREATE TABLE IF NOT EXISTS local_upload_batches ("
    "batch_id TEXT PRIMARY KEY,"
    "local_session_id TEXT NOT NULL,"
    "sequence INTEGER NOT NULL,"
    "batch_kind TEXT NOT NULL,"
    "status TEXT NOT NULL DEFAULT 'pending',"
    "first_lap_number INTEGER,"
    "last_lap_number INTEGER,"
    "first_sample_index INTEGER,"
    "last_sample_index INTEGER,"
    "sample_count INTEGER DEFAULT 0,"
    "payload_path TEXT NOT NULL,"
    "payload_sha256 TEXT NOT NULL,"
    "payload_size INTEGER NOT NULL,"
    "content_encoding TEXT DEFAULT 'gzip',"
    "attempts INTEGER DEFAULT 0,"
    "created_at TEXT NOT NULL,"
    "last_attempt_at TEXT,"
    "synced_at TEXT,"
    "error TEXT,"
    "FOREIGN KEY (local_session_id) REFERENCES local_sessions(local_session_id) "
    "ON DELETE CASCADE,"
    "UNIQUE(local_session_id, sequence)"
    ");",

    "CREATE TABLE IF NOT EXISTS local_sync_queue ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "entity_type TEXT NOT NULL,"
    "entity_id TEXT NOT NULL,"
    "batch_id TEXT,"
    "status TEXT NOT NULL DEFAULT 'pending',"
    "attempts INTEGER NOT NULL DEFAULT 0,"
    "payload_path TEXT,"
    "payload_sha256 TEXT,"
    "payload_size INTEGER,"
    "created_at TEXT NOT NULL,"
    "last_attempt_at TEXT,"
    "synced_at TEXT,"
    "error TEXT,"
    "FOREIGN KEY (batch_id) REFERENCES local_upload_batches(batch_id) ON DELETE CASCADE"
    ");",
};

constexpr const char* kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_local_laps_session_lap "
    "ON local_laps(local_session_id, lap_number);",
    "CREATE INDEX IF NOT EXISTS idx_local_samples_lap_index "
    "ON local_lap_samples(local_lap_id, sample_index);",
    "CREATE INDEX IF NOT EXISTS idx_local_samples_lap_pct "
    "ON local_lap_samples(local_lap_id, lap_dist_pct);",
    "CREATE INDEX IF NOT EXISTS idx_local_samples_lap_dist_m "
    "ON local_lap_samples(local_lap_id, lap_dist_m);",
    "CREATE INDEX IF NOT EXISTS idx_local_samples_session_time "
    "ON local_lap_samples(local_session_id, session_time_ms);",
    "CREATE INDEX IF NOT EXISTS idx_local_batches_status "
    "ON local_upload_batches(status, sequence);",
    "CREATE INDEX IF NOT EXISTS idx_local_queue_status ON local_sync_queue(status, created_at);",
};

// Attempted on every open, in this order; one whose column exists already fails harmlessly.
constexpr const char* kMigrations[] = {
    "ALTER TABLE local_sessions ADD COLUMN server_capture_id TEXT;",
    "ALTER TABLE local_sessions ADD COLUMN upload_batch_count INTEGER DEFAULT 0;",
    "ALTER TABLE local_sessions ADD COLUMN source_user_id TEXT;",
    "ALTER TABLE local_sessions ADD COLUMN source_key TEXT;",
    "ALTER TABLE local_sessions ADD COLUMN iracing_discipline TEXT;",
    "ALTER TABLE local_sessions ADD COLUMN iracing_road_category TEXT;",
    "ALTER TABLE local_sessions ADD COLUMN car_number TEXT;",
    "ALTER TABLE local_sessions ADD COLUMN irating INTEGER;",
    "ALTER TABLE local_sessions ADD COLUMN license_string TEXT;",
    "ALTER TABLE local_sessions ADD COLUMN iracing_license_class TEXT;",
    "ALTER TABLE local_sessions ADD COLUMN iracing_safety_rating REAL;",
    "ALTER TABLE local_sessions ADD COLUMN iracing_mpr INTEGER;",
    "ALTER TABLE local_sessions ADD COLUMN series_fixed_flag_raw INTEGER;",
    "ALTER TABLE local_sessions ADD COLUMN race_results_positions TEXT;",
    "ALTER TABLE local_sessions ADD COLUMN player_start_position INTEGER;",
    "ALTER TABLE local_sessions ADD COLUMN player_finish_position INTEGER;",
    "ALTER TABLE local_sessions ADD COLUMN player_positions_gained_net INTEGER;",
    "ALTER TABLE local_laps ADD COLUMN lap_type TEXT NOT NULL DEFAULT 'normal';",
    "ALTER TABLE local_laps ADD COLUMN lap_type_source TEXT NOT NULL DEFAULT 'live';",
    "ALTER TABLE local_sessions ADD COLUMN track_conditions TEXT DEFAULT 'unknown';",
    "ALTER TABLE local_sessions ADD COLUMN track_wetness_max REAL;",
    "ALTER TABLE local_sessions ADD COLUMN raw_setup_json TEXT;",
    "ALTER TABLE local_sessions ADD COLUMN available_variables_json TEXT;",
    "ALTER TABLE local_laps ADD COLUMN track_wetness_max REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN track_wetness REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN g_lat REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN g_lon REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN x REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN y REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN z REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN yaw REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN pitch REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN roll REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN on_track INTEGER;",
    "ALTER TABLE local_lap_samples ADD COLUMN track_surface INTEGER;",
    "ALTER TABLE local_lap_samples ADD COLUMN player_race_position REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN player_class_position REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN fuel_level REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN track_temp REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN air_temp REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN tyre_wear_fl REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN tyre_wear_fr REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN tyre_wear_rl REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN tyre_wear_rr REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN tyre_temp_fl_inner REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN tyre_temp_fl_middle REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN tyre_temp_fl_outer REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN tyre_temp_fr_inner REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN tyre_temp_fr_middle REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN tyre_temp_fr_outer REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN tyre_temp_rl_inner REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN tyre_temp_rl_middle REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN tyre_temp_rl_outer REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN tyre_temp_rr_inner REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN tyre_temp_rr_middle REAL;",
    "ALTER TABLE local_lap_samples ADD COLUMN tyre_temp_rr_outer REAL;",
};
static_assert(std::size(kMigrations) == 56);

constexpr auto kCheckpointPeriod = std::chrono::milliseconds(1000);

}  // namespace

LocalSessionStore::~LocalSessionStore() { Close(); }

void LocalSessionStore::SetLogger(std::shared_ptr<TelemetryLogger> logger) {
  std::lock_guard<std::mutex> lock(mutex_);
  logger_ = std::move(logger);
}

namespace {

// SQLite opens almost anything: a file of garbage or cut short fails only at its first query,
// and a file (or folder) the user may not write opens read-only. A queue that cannot be read
// and written must fail to open, so capture is disabled with a reason instead of recording
// nothing in silence: read the schema, then take a write transaction, write in it and roll it
// back. The user's file is left as it was.
bool ProveReadWrite(sqlite3* db) {
  if (sqlite3_db_readonly(db, "main") != 0) return false;
  sqlite3_busy_timeout(db, LocalSessionStore::kBusyTimeoutMs);
  auto exec = [db](const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  };
  bool ok = exec("SELECT COUNT(*) FROM sqlite_master;") && exec("BEGIN IMMEDIATE;");
  if (ok) {
    ok = exec("CREATE TABLE qv_open_probe(x);");
    if (!exec("ROLLBACK;")) ok = false;
  }
  return ok && sqlite3_get_autocommit(db) != 0;
}

}  // namespace

bool LocalSessionStore::Open(const fs::path& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ != nullptr) return false;
  fs::path folder = path.parent_path();
  if (!folder.empty() && !platform::EnsureDirectory(folder)) return false;
  sqlite3* db = nullptr;
  // Without SQLite's per-connection mutex: the connection is only ever used under mutex_
  // (WithConnection's callbacks included), so that lock would be taken for nothing on every
  // call (tens of millions of column reads in an hour's batch build).
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK || !ProveReadWrite(db)) {
    sqlite3_close(db);
    return false;
  }
  db_ = db;
  path_ = path;
  std::lock_guard<std::mutex> queue_lock(queue_mutex_);
  accepting_samples_ = true;
  // Room for the most the queue holds, taken once: a vector grown while a caller pushes copies
  // megabytes under the queue's lock. The pages are touched only as samples fill them.
  queue_.reserve(kMaxQueuedSamples);
  writing_.reserve(kMaxQueuedSamples);
  return true;
}

bool LocalSessionStore::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return db_ != nullptr;
}

bool LocalSessionStore::EnsureSchema() {
  fs::path path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_ == nullptr) return false;
    path = path_;
    WriteQueuedSamplesLocked();
    for (const char* sql : kConnectionSettings) ExecSql(db_, sql);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    for (const char* sql : kDroppedTables) ExecSql(db_, sql);
    for (const char* sql : kTables) ExecSql(db_, sql);
    for (const char* sql : kIndexes) ExecSql(db_, sql);
    for (const char* sql : kMigrations) ExecSql(db_, sql);
  }
  OpenStatsConnection(path);
  StartBackgroundThread();
  return true;
}

void LocalSessionStore::ResetUploadingToPending() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return;
  WriteQueuedSamplesLocked();
  const std::string now = FormatUtcNow();
  for (const char* sql :
       {"UPDATE local_upload_batches SET status='pending', last_attempt_at=? "
        "WHERE status='uploading'",
        "UPDATE local_sync_queue SET status='pending', last_attempt_at=? "
        "WHERE status='uploading'"}) {
    SqlStatement stmt(db_, sql);
    BindText(stmt.get(), 1, now);
    stmt.Step();
  }
}

void LocalSessionStore::RecoverInterrupted() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return;
  WriteQueuedSamplesLocked();
  const std::string now = FormatUtcNow();
  ExecSql(db_, "UPDATE local_upload_batches SET status='pending' WHERE status='uploading';");
  ExecSql(db_, "UPDATE local_sync_queue SET status='pending' WHERE status='uploading';");
  SqlStatement stmt(db_,
                    "UPDATE local_sessions SET status='closed_unfinalized', updated_at=? "
                    "WHERE status='recording'");
  BindText(stmt.get(), 1, now);
  stmt.Step();
}

void LocalSessionStore::Close() {
  {
    std::lock_guard<std::mutex> queue_lock(queue_mutex_);
    accepting_samples_ = false;
  }
  rows_written_cv_.notify_all();
  StopBackgroundThread();
  CloseStatsConnection();
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ != nullptr) {
    WriteQueuedSamplesLocked();
    sqlite3_finalize(sample_insert_);
    sqlite3_finalize(lap_progress_);
    sample_insert_ = nullptr;
    lap_progress_ = nullptr;
    sqlite3_close(db_);
    db_ = nullptr;
  }
  {
    std::lock_guard<std::mutex> queue_lock(queue_mutex_);
    ready_session_id_.reset();
    ready_lap_id_.reset();
  }
  sample_writes_failing_ = false;
  {
    std::lock_guard<std::mutex> status_lock(status_mutex_);
    sample_write_error_.clear();
    last_sync_at_.clear();
  }
  logger_.reset();
}

void LocalSessionStore::CommitOpenTransaction() {
  std::lock_guard<std::mutex> lock(mutex_);
  WriteQueuedSamplesLocked();
}

std::int32_t LocalSessionStore::CountQueueByStatusLocked(const std::string& status) {
  if (db_ == nullptr) return 0;
  SqlStatement stmt(db_, "SELECT COUNT(*) FROM local_sync_queue WHERE status=?");
  BindText(stmt.get(), 1, status);
  if (stmt.Step() != SQLITE_ROW) return 0;
  return sqlite3_column_int(stmt.get(), 0);
}

std::int32_t LocalSessionStore::CountQueueByStatus(const std::string& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  WriteQueuedSamplesIfDueLocked();
  return CountQueueByStatusLocked(status);
}

void LocalSessionStore::SetPendingLimitReached(bool reached) { pending_limit_reached_ = reached; }

bool LocalSessionStore::PendingLimitReached() const { return pending_limit_reached_; }

void LocalSessionStore::UpdatePendingLimit(std::int32_t limit) {
  std::int32_t pending = CountQueueByStatus("pending");
  SetPendingLimitReached(limit > 0 && limit < pending);
}

void LocalSessionStore::SetLastSyncAt(const std::string& text) {
  std::lock_guard<std::mutex> lock(status_mutex_);
  last_sync_at_ = text;
}

void LocalSessionStore::OpenStatsConnection(const fs::path& path) {
  std::lock_guard<std::mutex> lock(stats_mutex_);
  if (stats_db_ != nullptr) return;
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM local_sync_queue WHERE status='pending'", -1,
                         &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  stats_db_ = db;
  stats_pending_ = stmt;
}

void LocalSessionStore::CloseStatsConnection() {
  std::lock_guard<std::mutex> lock(stats_mutex_);
  sqlite3_finalize(stats_pending_);
  sqlite3_close(stats_db_);
  stats_pending_ = nullptr;
  stats_db_ = nullptr;
}

bool LocalSessionStore::CountPendingForStats(std::int32_t& pending) {
  std::lock_guard<std::mutex> lock(stats_mutex_);
  if (stats_pending_ == nullptr) return false;
  const int rc = sqlite3_step(stats_pending_);
  if (rc == SQLITE_ROW) pending = sqlite3_column_int(stats_pending_, 0);
  // Reset at once: a statement left open would keep its read snapshot and hold back the
  // checkpoints.
  sqlite3_reset(stats_pending_);
  return rc == SQLITE_ROW;
}

QueueStats LocalSessionStore::Stats() {
  QueueStats stats;
  Stats(stats);
  return stats;
}

void LocalSessionStore::Stats(QueueStats& stats) {
  stats.ok = true;
  stats.pending_limit_reached = pending_limit_reached_;
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    stats.last_sync_at = last_sync_at_;
  }
  // The count runs on a read connection of its own: in WAL mode it reads the last commit
  // without waiting for the store's mutex, which a sample transaction may be holding.
  if (!CountPendingForStats(stats.pending)) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Before the background thread runs, nobody else would write the due samples.
    if (!background_running_.load()) WriteQueuedSamplesIfDueLocked();
    stats.pending = CountQueueByStatusLocked("pending");
  }
  // Only counts: the caller (the engine's housekeeping, every half second) does not write and
  // commit samples. When some are due the background thread is woken for them, after the
  // count, so that the caller does not wait for that transaction.
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (!wake_requested_ && QueueDue(platform::SteadyNow())) {
      wake_requested_ = wake = true;
    }
  }
  if (wake) background_wake_.Set();
}

void LocalSessionStore::StartBackgroundThread() {
  if (background_running_.exchange(true)) return;
  background_thread_ = platform::NamedThread("qv-store-bg", [this] { BackgroundLoop(); });
  checkpoint_thread_ = platform::NamedThread("qv-store-ckpt", [this] { CheckpointLoop(); });
}

// A checkpoint syncs the files and can take milliseconds: on a thread of its own the sample
// writes go on meanwhile (a caller at the queue's bound would otherwise wait for it too).
void LocalSessionStore::CheckpointLoop() {
  while (background_running_.load()) {
    checkpoint_wake_.Wait(kCheckpointPeriod);
    if (!background_running_.load()) break;
    Checkpoint();
  }
}

void LocalSessionStore::BackgroundLoop() {
  while (background_running_.load()) {
    // Woken for a full transaction, else when the oldest queued sample will have waited
    // kMaxTransactionAge (looked at again once per checkpoint period).
    std::chrono::milliseconds wait = kCheckpointPeriod;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (!queue_.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            first_queued_at_ + kMaxTransactionAge - platform::SteadyNow());
        wait = std::clamp(left, std::chrono::milliseconds(1), wait);
      }
    }
    background_wake_.Wait(wait);
    if (!background_running_.load()) break;
    // One transaction per hold of the store's mutex: a lap check or another operation waits
    // for one transaction at most, not for the whole queue.
    for (;;) {
      std::size_t written;
      std::function<void()> hook;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        written = WriteOneTransactionLocked(false);
        if (written > 0 && between_transactions_hook_) hook = between_transactions_hook_;
      }
      if (written == 0 || !background_running_.load()) break;
      if (hook) hook();
      // std::mutex does not queue its waiters: without this the next transaction could take
      // the mutex again before a waiting lap check wakes up.
      while (lap_checks_waiting_.load() > 0 && background_running_.load()) {
        std::this_thread::yield();
      }
    }
  }
}

void LocalSessionStore::SetBetweenTransactionsHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  between_transactions_hook_ = std::move(hook);
}

void LocalSessionStore::StopBackgroundThread() {
  if (background_running_.exchange(false)) {
    {
      // A caller waiting for a transaction sees the thread gone (taking the lock orders this
      // against its look at the flag).
      std::lock_guard<std::mutex> lock(queue_mutex_);
    }
    rows_written_cv_.notify_all();
    background_wake_.Set();
    background_thread_.join();
    checkpoint_wake_.Set();
    checkpoint_thread_.join();
  }
  std::lock_guard<std::mutex> lock(checkpoint_mutex_);
  if (checkpoint_db_ != nullptr) {
    sqlite3_close(checkpoint_db_);
    checkpoint_db_ = nullptr;
  }
}

void LocalSessionStore::Checkpoint() {
  std::lock_guard<std::mutex> lock(checkpoint_mutex_);
  if (checkpoint_db_ == nullptr) {
    fs::path path;
    {
      std::lock_guard<std::mutex> store_lock(mutex_);
      if (db_ == nullptr) return;
      path = path_;
    }
    // Used only under checkpoint_mutex_, like the store's connection under mutex_.
    if (sqlite3_open_v2(path.c_str(), &checkpoint_db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      sqlite3_close(checkpoint_db_);
      checkpoint_db_ = nullptr;
      return;
    }
  }
  // Passive: copies what is committed without waiting for, or blocking, the writer.
  sqlite3_wal_checkpoint_v2(checkpoint_db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

}  // namespace omb
