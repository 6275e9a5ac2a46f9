#include "capture/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <span>
#include <thread>
#include <utility>

#include "capture/common/crash_log.h"
#include "capture/store/damage_check.h"
#include "capture/store/disk_space.h"
#include "capture/store/owner_text.h"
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
    // The look for sessions to finish (SessionsToFinish) reads only the sessions still to upload
    // by it, not the whole history. Checked with the other indexes of the sessions table
    // (damage_check.h); a file of an older version gains it at its open.
    "CREATE INDEX IF NOT EXISTS idx_local_sessions_sync_status ON local_sessions(sync_status);",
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
// and written must fail to open (a damaged one is replaced, see below), so that capture is
// never enabled to record nothing in silence: read the schema, then take a write transaction,
// write in it and roll it back. The user's file is left as it was. SQLite's result: SQLITE_OK
// when the file can be used.
int ProveReadWrite(sqlite3* db) {
  if (sqlite3_db_readonly(db, "main") != 0) return SQLITE_READONLY;
  sqlite3_busy_timeout(db, LocalSessionStore::kBusyTimeoutMs);
  int rc = ExecSqlResult(db, "SELECT COUNT(*) FROM sqlite_master;");
  if (rc == SQLITE_OK) rc = ExecSqlResult(db, "BEGIN IMMEDIATE;");
  if (rc == SQLITE_OK) {
    rc = ExecSqlResult(db, "CREATE TABLE qv_open_probe(x);");
    const int rollback = ExecSqlResult(db, "ROLLBACK;");
    if (rc == SQLITE_OK) rc = rollback;
  }
  if (rc == SQLITE_OK && sqlite3_get_autocommit(db) == 0) rc = SQLITE_ERROR;
  return rc;
}

// Closes a connection to a file that must not change: no checkpoint writes into it.
void CloseLeavingTheFile(sqlite3* db) {
  if (db == nullptr) return;
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close(db);
}

// The connection's settings, the tables, indexes and migrations on `db`. A statement refused for
// itself (a migration whose column is there already) changes nothing; SQLite's result of the
// first that could not be written now (a full disk, an I/O error: part of the schema is then
// missing), with `no_room` telling whether that was for want of room; SQLITE_OK otherwise.
int ApplySchema(sqlite3* db, NoRoom& no_room) {
  int failed = SQLITE_OK;
  const auto apply = [&](const char* sql) {
    const int rc = ExecSqlResult(db, sql);
    if (failed != SQLITE_OK || rc == SQLITE_OK || ClassifyFailure(rc) == SqlFailure::kRefused) return;
    failed = rc;
    no_room = NoRoomOf(db, rc);
  };
  for (const char* sql : kConnectionSettings) apply(sql);
  sqlite3_busy_timeout(db, LocalSessionStore::kBusyTimeoutMs);
  for (const auto& list : {std::span<const char* const>(kDroppedTables),
                           std::span<const char* const>(kTables),
                           std::span<const char* const>(kIndexes),
                           std::span<const char* const>(kMigrations)}) {
    for (const char* sql : list) apply(sql);
  }
  return failed;
}

bool RenameNoReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without that flag: looked at first.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec))) {
    errno = EEXIST;
    return false;
  }
  return std::rename(from.c_str(), to.c_str()) == 0;
}

// The files SQLite keeps beside a database, moved with it.
constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};

// What tells the file at `path` apart from any other there is now: its device and inode
// numbers. Null when there is none.
nlohmann::json IdentityOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return nullptr;
  return nlohmann::json::array(
      {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
}

// What keeps this user from writing the database at `path`, as "<what>: <the system's
// reason>; <its owner and mode, and the user>": the file itself, then the files SQLite keeps
// beside it, then the folder where SQLite makes those that are missing. SQLite opens a file
// it may only read read-only and says no more than "attempt to write a readonly database", so
// each is opened here as SQLite would use it. Empty when each of them can be written.
std::string WhatKeepsFromWriting(const fs::path& path) {
  auto said = [](const fs::path& at, int error) {
    return WithOwnerAndMode(at.string() + ": " + std::strerror(error), at);
  };
  bool missing = false;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const fs::path file = path.string() + suffix;
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno == ENOENT) {
      // A journal is there only after a cut write.
      if (std::string_view(suffix) != "-journal") missing = true;
    } else {
      return said(file, errno);
    }
  }
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (missing && ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return said(folder, errno);
  }
  return {};
}

}  // namespace

sqlite3* LocalSessionStore::OpenReadWrite(const fs::path& path, int& rc, std::string& message,
                                          NoRoom* no_room) {
  sqlite3* db = nullptr;
  // Without SQLite's per-connection mutex: the connection is only ever used under mutex_
  // (WithConnection's callbacks included), so that lock would be taken for nothing on every
  // call (tens of millions of column reads in an hour's batch build).
  rc = sqlite3_open_v2(path.c_str(), &db,
                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) rc = ProveReadWrite(db);
  if (rc == SQLITE_OK) return db;
  message = sqlite3_errstr(rc);
  if (no_room != nullptr) *no_room = NoRoomOf(db, rc);
  CloseLeavingTheFile(db);
  return nullptr;
}

bool LocalSessionStore::KeepDamagedFileAsideLocked(fs::path& kept, SetAsideFailure& failure) {
  const auto step = [this](SetAsideStep done) {
    if (set_aside_hook_) set_aside_hook_(done);
  };
  const std::string stamp =
      platform::FormatTime(platform::ToUtc(platform::UtcNow()).tm, "%Y%m%dT%H%M%SZ");
  nlohmann::json moving = nlohmann::json::object();
  const auto will_move = [&](const fs::path& file) {
    nlohmann::json id = IdentityOf(file);
    if (!id.is_null()) moving[file.filename().string()] = std::move(id);
  };
  will_move(path_);
  for (const char* suffix : kCompanions) will_move(path_.string() + suffix);
  for (int n = 1; n < 100; ++n) {
    const fs::path target =
        path_.parent_path() / (path_.stem().string() + ".damaged-" + stamp +
                               (n > 1 ? "-" + std::to_string(n) : std::string()) +
                               path_.extension().string());
    const fs::path marker = CarryMarkerOf(target);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec)) || fs::exists(fs::symlink_status(marker, ec))) {
      continue;
    }
    // The marker first: a start finds what to carry whatever moment the program ends at. Nothing
    // is moved without it (the disk full, say): the set-aside is tried again.
    if (!WriteCarryMarkerLocked(target, &moving)) {
      const int unwritten = errno;
      failure = {"its carry marker cannot be written in " + path_.parent_path().string() + ": " +
                     std::strerror(unwritten),
                 NoRoomOfErrno(unwritten)};
      return false;
    }
    step(SetAsideStep::kMarkerWritten);
    const auto unmark = [&] { fs::remove(marker, ec); };
    if (!RenameNoReplace(path_, target)) {
      const int moved_not = errno;
      unmark();
      if (moved_not == EEXIST) continue;
      failure = {path_.string() + " cannot be renamed: " + std::strerror(moved_not),
                 NoRoom::kNone};
      return false;
    }
    step(SetAsideStep::kDatabaseMoved);
    std::vector<std::string> moved;
    bool all = true;
    for (const char* suffix : kCompanions) {
      const fs::path from = path_.string() + suffix;
      if (!fs::exists(fs::symlink_status(from, ec))) continue;
      if (!RenameNoReplace(from, target.string() + suffix)) {
        failure = {from.string() + " cannot be renamed: " + std::strerror(errno), NoRoom::kNone};
        all = false;
        break;
      }
      moved.push_back(suffix);
    }
    if (!all) {
      for (const std::string& suffix : moved) {
        std::rename((target.string() + suffix).c_str(), (path_.string() + suffix).c_str());
      }
      std::rename(target.c_str(), path_.c_str());
      unmark();
      return false;
    }
    step(SetAsideStep::kFilesMoved);
    kept = target;
    return true;
  }
  return false;
}

bool LocalSessionStore::FinishSetAsideLocked(const fs::path& kept, const nlohmann::json& moving) {
  // The same file as when the set-aside began: a file made since at that name is another.
  const auto same = [&](const fs::path& file) {
    const auto it = moving.find(file.filename().string());
    return it != moving.end() && it->is_array() && *it == IdentityOf(file);
  };
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(kept, ec))) {
    if (!same(path_)) return false;
    // Tried again at the next start when it fails now.
    if (!RenameNoReplace(path_, kept)) return true;
  }
  // Before the new database is made at the old name: SQLite removes a WAL it finds beside an
  // empty database.
  for (const char* suffix : kCompanions) {
    const fs::path from = path_.string() + suffix;
    const fs::path to = kept.string() + suffix;
    if (!fs::exists(fs::symlink_status(to, ec)) && same(from)) RenameNoReplace(from, to);
  }
  return true;
}

sqlite3* LocalSessionStore::ReplaceDamagedFileLocked(const std::string& why,
                                                     SetAsideFailure& failure) {
  fs::path kept;
  if (!KeepDamagedFileAsideLocked(kept, failure)) return nullptr;
  int rc = SQLITE_OK;
  std::string message;
  NoRoom no_room = NoRoom::kNone;
  sqlite3* db = OpenReadWrite(path_, rc, message, &no_room);
  // A new database whose schema could not be written whole (the disk full) would take rows
  // without the columns it lacks: it is not made.
  if (db != nullptr && (rc = ApplySchema(db, no_room)) != SQLITE_OK) {
    message = sqlite3_errstr(rc);
    CloseLeavingTheFile(db);
    db = nullptr;
  }
  if (db == nullptr) {
    failure = {"a new database cannot be made at " + path_.string() + ": " + message, no_room};
    // The new file could not be made: the damaged one goes back, over what the try left (the
    // files at the old name are all the new database's now).
    for (const char* suffix : kCompanions) {
      std::error_code ec;
      const fs::path from = kept.string() + suffix;
      const fs::path to = path_.string() + suffix;
      if (fs::exists(fs::symlink_status(from, ec))) {
        std::rename(from.c_str(), to.c_str());
      } else {
        fs::remove(to, ec);
      }
    }
    std::rename(kept.c_str(), path_.c_str());
    std::error_code ec;
    fs::remove(CarryMarkerOf(kept), ec);
    return nullptr;
  }
  if (set_aside_hook_) set_aside_hook_(SetAsideStep::kNewDatabaseOpen);
  // The set-aside is made: its marker (which stays until the carry is done: a stop, or a crash,
  // leaves it to the next start) no longer says what to finish.
  std::error_code ec;
  if (fs::exists(CarryMarkerOf(kept), ec)) WriteCarryMarkerLocked(kept);
  replaced_damaged_ = true;
  carries_due_.push_back(kept);
  carry_due_ = true;
  const std::string notice = path_.filename().string() + " is damaged (" + why + "): kept as " +
                             kept.filename().string() + "; recording goes on in a new database";
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    damaged_notice_ = notice;
  }
  SayLocked("local_store.damaged",
            {{"error", notice}, {"database", path_.string()}, {"kept_as", kept.string()}}, "error",
            notice);
  return db;
}

void LocalSessionStore::SayLocked(const char* event, nlohmann::json fields, const char* level,
                                  const std::string& line) {
  if (logger_) logger_->LogRuntime(event, std::move(fields), level);
  AppendCrashLog(line);
  std::fprintf(stderr, "quorvalen: %s\n", line.c_str());
}

void LocalSessionStore::SaySetAsideWaitsLocked(const std::string& why,
                                               const SetAsideFailure& failure) {
  // Tried again each second: said once while it fails the same way.
  if (failure.what == set_aside_waits_said_) return;
  set_aside_waits_said_ = failure.what;
  const std::string stays =
      "it stays where it is, with what it holds, and is kept aside once it can be (tried again "
      "each second)";
  if (failure.no_room != NoRoom::kNone) {
    SayDiskFullLocked(failure.no_room, path_.parent_path(),
                      "the damaged queue database " + path_.filename().string() +
                          " cannot be kept aside: " + failure.what,
                      stays + "; nothing waiting to be uploaded is lost meanwhile");
    return;
  }
  const std::string line = path_.filename().string() + " is damaged (" + why +
                           ") and cannot be kept aside yet: " + failure.what + "; " + stays;
  SayLocked("local_store.damaged_kept_in_place",
            {{"error", line}, {"database", path_.string()}}, "error", line);
}

void LocalSessionStore::SayCannotOpenLocked(const std::string& what) {
  const std::string line = "the queue database " + path_.string() + " " + what +
                           ". Recording is off: nothing is recorded or uploaded until that is "
                           "mended and the program started again; what the database holds is "
                           "kept as it is";
  SayLocked("local_store.open_failed", {{"error", line}, {"database", path_.string()}}, "error",
            line);
}

void LocalSessionStore::SayDamageHeldLocked(const std::string& why) {
  if (!damage_held_said_.insert(why).second) return;
  const std::string line = path_.filename().string() + " is damaged (" + why +
                           "): a damaged database was kept aside once in this run already; what "
                           "this concerns waits, and is set aside at the next start";
  SayLocked("local_store.damage_held", {{"error", line}, {"database", path_.string()}}, "error",
            line);
}

void LocalSessionStore::WatchConnection(sqlite3* db) {
  WatchForDamage(db, [this](int rc) {
    damage_rc_.store(rc);
    background_wake_.Set();
  });
}

bool LocalSessionStore::Open(const fs::path& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ != nullptr) return false;
  path_ = path;
  fs::path folder = path.parent_path();
  std::string error;
  if (!folder.empty() && !platform::EnsureDirectory(folder, &error)) {
    SayCannotOpenLocked("cannot be made, as its folder cannot be: " +
                        WithOwnerAndMode(error, folder));
    return false;
  }
  int rc = SQLITE_OK;
  std::string message;
  replaced_damaged_ = false;
  damage_held_said_.clear();
  // Damaged files an earlier run kept aside and could not carry (a stop, a crash) are carried
  // now, as this run's own would be; a set-aside cut short is finished before the file at
  // `path` is opened.
  FindCarriesLeftLocked();
  NoRoom no_room = NoRoom::kNone;
  sqlite3* db = OpenReadWrite(path, rc, message, &no_room);
  // A damaged file is kept aside and a new one takes its place. Damage SQLite reads without an
  // error (an index that leads elsewhere than its table) would stop the uploads in silence: the
  // indexes of the tables they need are checked before anything is written into the file, but
  // not here (see RunStartCheck).
  const bool as_it_is = db != nullptr;
  const bool damaged = db == nullptr && ClassifyFailure(rc) == SqlFailure::kDamaged;
  SetAsideFailure failure;
  if (damaged) db = ReplaceDamagedFileLocked(message, failure);
  if (db == nullptr) {
    std::string why = WhatKeepsFromWriting(path);
    if (why.empty()) why = failure.what.empty() ? message : failure.what;
    // SQLite says no more than "disk I/O error" when the file's shared memory cannot grow.
    if (const NoRoom room = damaged ? failure.no_room : no_room; room != NoRoom::kNone) {
      SayDiskFullLocked(room, folder,
                        "the queue database " + path.filename().string() +
                            (damaged ? " is damaged (" + message + ") and cannot be kept aside: " +
                                           failure.what
                                     : std::string(" cannot be opened for writing")),
                        "recording is off: nothing is recorded or uploaded until there is room "
                        "and the program is started again; what the database holds is kept as "
                        "it is");
    } else {
      SayCannotOpenLocked(damaged ? "is damaged (" + message + ") and cannot be kept aside: " + why
                                  : "cannot be written: " + why);
    }
    carries_due_.clear();
    carry_due_ = false;
    return false;
  }
  db_ = db;
  start_check_due_ = as_it_is;
  carry_stopped_ = false;
  WatchConnection(db_);
  {
    std::lock_guard<std::mutex> progress_lock(progress_mutex_);
    waits_end_ = false;
    waits_limited_ = false;
  }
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

void LocalSessionStore::ApplySchemaLocked() {
  NoRoom no_room = NoRoom::kNone;
  ApplySchema(db_, no_room);
}

bool LocalSessionStore::SchemaChangesFileLocked() {
  {
    SqlStatement mode(db_, "PRAGMA journal_mode;");
    if (mode.Step() != SQLITE_ROW || ColumnText(mode.get(), 0) != "wal") return true;
  }
  const auto schema_version = [this] {
    SqlStatement q(db_, "PRAGMA schema_version;");
    return q.Step() == SQLITE_ROW ? sqlite3_column_int64(q.get(), 0) : -1;
  };
  // Tried and rolled back, as the open's proof of writing is: a statement that changes the
  // schema moves its version.
  const std::int64_t before = schema_version();
  if (before < 0 || !ExecSql(db_, "SAVEPOINT schema_probe;")) return true;
  for (const auto& list : {std::span<const char* const>(kDroppedTables),
                           std::span<const char* const>(kTables),
                           std::span<const char* const>(kIndexes),
                           std::span<const char* const>(kMigrations)}) {
    for (const char* sql : list) ExecSql(db_, sql);
  }
  const std::int64_t after = schema_version();
  ExecSql(db_, "ROLLBACK TO schema_probe; RELEASE schema_probe;");
  return after != before;
}

bool LocalSessionStore::EnsureSchema() {
  bool check_first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_ == nullptr) return false;
    check_first = start_check_due_.load() && SchemaChangesFileLocked();
  }
  // A file the schema changes (a new one, or one of an older version) is checked first: a
  // damaged file is kept aside as it was.
  if (check_first) RunStartCheck();
  fs::path path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_ == nullptr) return false;
    path = path_;
    WriteQueuedSamplesLocked();
    ApplySchemaLocked();
  }
  OpenStatsConnection(path);
  StartBackgroundThread();
  return true;
}

void LocalSessionStore::PendingAgainLocked(const std::string* attempt_at) {
  // The batches this run handed out are uploading now (this may run beside the uploads).
  nlohmann::json handed_out = nlohmann::json::array();
  for (const auto& [id, batch] : uploads_this_run_.handed_out) handed_out.push_back(id);
  const std::string uploading_now = handed_out.dump();
  for (const char* table : {"local_upload_batches", "local_sync_queue"}) {
    const std::string sql = std::string("UPDATE ") + table + " SET status='pending'" +
                            (attempt_at != nullptr ? ", last_attempt_at=?2" : "") +
                            " WHERE status='uploading' AND batch_id NOT IN "
                            "(SELECT value FROM json_each(?1))";
    SqlStatement stmt(db_, sql.c_str());
    BindText(stmt.get(), 1, uploading_now);
    if (attempt_at != nullptr) BindText(stmt.get(), 2, *attempt_at);
    stmt.Step();
  }
}

void LocalSessionStore::ResetUploadingToPending() {
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return;
  WriteQueuedSamplesLocked();
  const std::string now = FormatUtcNow();
  PendingAgainLocked(&now);
}

void LocalSessionStore::RecoverInterrupted() {
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return;
  WriteQueuedSamplesLocked();
  const std::string now = FormatUtcNow();
  PendingAgainLocked(nullptr);
  // The sessions this store opened and has not closed yet: they are recording now (this may
  // run after the recording started), and are never taken for what the last run left open.
  nlohmann::json recording_now = nlohmann::json::array();
  for (const auto& [id, step] : open_sessions_) recording_now.push_back(id);
  const std::string live = recording_now.dump();
  constexpr const char* kNotLive = " NOT IN (SELECT value FROM json_each(?2))";
  // The laps a program that was killed left open close with their session: where their last
  // sample was (or where they began), not valid, with the session's status word as reason.
  // Sessions an earlier start marked unfinalized get the same.
  ExecSql(db_, "SAVEPOINT recover_interrupted;");
  {
    SqlStatement laps(
        db_,
        "UPDATE local_laps SET status='closed', lap_ended_at_ms=e.end_ms, "
        "lap_time_seconds=MAX(0.001, (e.end_ms - COALESCE(local_laps.lap_started_at_ms,0)) / 1000.0), "
        "sample_count=e.samples, track_wetness_max=e.wetness, valid=0, "
        "invalid_reason='closed_unfinalized', updated_at=?1 "
        "FROM (SELECT l.local_lap_id AS id, "
        "COALESCE(MAX(x.session_time_ms), l.lap_started_at_ms, 0) AS end_ms, "
        "COUNT(x.local_lap_id) AS samples, MAX(x.track_wetness) AS wetness "
        "FROM local_laps l JOIN local_sessions s ON s.local_session_id = l.local_session_id "
        "LEFT JOIN local_lap_samples x ON x.local_lap_id = l.local_lap_id "
        "WHERE l.status='open' AND s.status IN ('recording','closed_unfinalized') "
        "AND s.local_session_id NOT IN (SELECT value FROM json_each(?2)) "
        "GROUP BY l.local_lap_id) AS e "
        "WHERE local_laps.local_lap_id = e.id");
    BindText(laps.get(), 1, now);
    BindText(laps.get(), 2, live);
    laps.Step();
  }
  // The session rows count what they keep, as a close would have counted it: the laps and
  // samples are there although the program never reached the close. Rows an earlier start
  // left at 0 with laps under them get their counts too.
  std::vector<std::pair<std::string, std::string>> closed;  // session id, capture id
  {
    SqlStatement q(db_, (std::string("SELECT local_session_id, COALESCE(local_capture_id,'') "
                                     "FROM local_sessions WHERE status='recording' AND "
                                     "local_session_id") +
                         kNotLive + " ORDER BY started_at, local_session_id")
                            .c_str());
    BindText(q.get(), 2, live);
    while (q.Step() == SQLITE_ROW) closed.emplace_back(ColumnText(q.get(), 0), ColumnText(q.get(), 1));
  }
  constexpr const char* kCounts =
      "total_laps=(SELECT COUNT(*) FROM local_laps l "
      "WHERE l.local_session_id=local_sessions.local_session_id), "
      "total_samples=(SELECT COUNT(*) FROM local_lap_samples x "
      "WHERE x.local_session_id=local_sessions.local_session_id)";
  const std::string close_sql = std::string("UPDATE local_sessions SET status='closed_unfinalized', "
                                            "updated_at=?1, ") + kCounts +
                                " WHERE status='recording' AND local_session_id" + kNotLive;
  SqlStatement stmt(db_, close_sql.c_str());
  BindText(stmt.get(), 1, now);
  BindText(stmt.get(), 2, live);
  stmt.Step();
  const std::string repair_sql =
      std::string("UPDATE local_sessions SET ") + kCounts +
      " WHERE status='closed_unfinalized' AND COALESCE(total_laps,0)=0 AND EXISTS "
      "(SELECT 1 FROM local_laps l WHERE l.local_session_id=local_sessions.local_session_id);";
  ExecSql(db_, repair_sql.c_str());
  ExecSql(db_, "RELEASE recover_interrupted;");

  // Said once per session, in the event log and on standard error: what the last run left
  // open and what of it is kept here (such a session is never uploaded).
  for (const auto& [id, capture_id] : closed) {
    SqlStatement counts(db_,
                        "SELECT COALESCE(total_laps,0), COALESCE(total_samples,0) FROM "
                        "local_sessions WHERE local_session_id=? AND status='closed_unfinalized'");
    BindText(counts.get(), 1, id);
    if (counts.Step() != SQLITE_ROW) continue;
    const std::int64_t laps = sqlite3_column_int64(counts.get(), 0);
    const std::int64_t samples = sqlite3_column_int64(counts.get(), 1);
    if (logger_) {
      logger_->LogRuntime("local_session.closed_unfinalized",
                          nlohmann::json{{"sim", "iracing"},
                                         {"local_session_id", id},
                                         {"capture_id", capture_id},
                                         {"reason", "closed_unfinalized"},
                                         {"total_laps", laps},
                                         {"total_samples", samples}});
    }
    std::fprintf(stderr,
                 "quorvalen: the session %s was still recording when the program last ended: "
                 "closed as closed_unfinalized, keeping its %lld laps and %lld samples here "
                 "(not uploaded)\n",
                 id.c_str(), static_cast<long long>(laps), static_cast<long long>(samples));
  }
}

void LocalSessionStore::Close() {
  // What is queued goes into a checked file, and a damaged file's waiting uploads are not left
  // behind.
  RunStartCheck();
  CarryIfDue();
  {
    std::lock_guard<std::mutex> queue_lock(queue_mutex_);
    accepting_samples_ = false;
  }
  rows_written_cv_.notify_all();
  StopBackgroundThread();
  CloseStatsConnection();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_ != nullptr) {
      // A last try; what the database still does not take is lost with the program.
      WriteQueuedSamplesLocked();
      if (!RecordUploadsAgainLocked()) SayUploadsUnrecordedLocked();
      std::vector<QueuedSample> lost;
      {
        std::lock_guard<std::mutex> queue_lock(queue_mutex_);
        lost.assign(std::make_move_iterator(writing_.begin() +
                                            static_cast<std::ptrdiff_t>(writing_next_)),
                    std::make_move_iterator(writing_.end()));
        lost.insert(lost.end(), std::make_move_iterator(queue_.begin()),
                    std::make_move_iterator(queue_.end()));
        writing_.clear();
        writing_next_ = 0;
        writing_left_ = 0;
        queue_.clear();
      }
      if (!lost.empty()) SayWritesLostLocked(lost);
      sqlite3_finalize(sample_insert_);
      sqlite3_finalize(lap_progress_);
      sample_insert_ = nullptr;
      lap_progress_ = nullptr;
      WatchForDamage(db_, {});
      sqlite3_close(db_);
      db_ = nullptr;
    }
    for (sqlite3* retired : retired_) CloseLeavingTheFile(retired);
    retired_.clear();
    carry_readers_.clear();
    // Carries a stop ended (or that could not be made) are left to the next start, with what
    // this run uploaded until now.
    for (const fs::path& kept : carries_due_) {
      std::string error;
      if (WriteCarryMarkerLocked(kept, nullptr, &error)) continue;
      const int unwritten = errno;
      if (uploads_this_run_.accepted.empty() && uploads_this_run_.server_ids.empty()) continue;
      // Its marker as it was still says what to carry; what this run uploaded is not known then.
      const std::string consequence = "the next start may send an upload of " +
                                      kept.filename().string() + " that this run sent again";
      if (const NoRoom why = NoRoomOfErrno(unwritten); why != NoRoom::kNone) {
        SayDiskFullLocked(why, path_.parent_path(),
                          "what this run uploaded cannot be kept with the carry of " +
                              kept.filename().string(),
                          consequence);
        continue;
      }
      const std::string line = error + ": what this run uploaded is not kept with the carry of " +
                               kept.filename().string() + ", so " + consequence;
      SayLocked("local_store.carry_marker_unwritten",
                {{"error", line}, {"kept_as", kept.string()}}, "error", line);
    }
    carries_due_.clear();
    carry_due_ = false;
    carry_cannot_write_ = false;
    {
      std::lock_guard<std::mutex> status_lock(status_mutex_);
      carry_cannot_write_said_.clear();
    }
    sample_writes_failing_ = false;
    holding_ = false;
    dropped_while_holding_ = 0;
    open_sessions_.clear();
    open_laps_.clear();
    lost_laps_.clear();
    last_marked_lap_.reset();
    damage_rc_ = 0;
    disk_full_spells_.Clear();
    uploads_this_run_ = UploadsThisRun{};
    rows_judged_.clear();
    files_judged_.clear();
    waiting_files_said_.clear();
    next_plain_choice_ = {};
    logger_.reset();
  }
  {
    std::lock_guard<std::mutex> queue_lock(queue_mutex_);
    ready_session_id_.reset();
    ready_lap_id_.reset();
    queued_laps_.clear();
  }
  {
    std::lock_guard<std::mutex> status_lock(status_mutex_);
    sample_write_error_.clear();
    disk_full_notice_.clear();
    held_rows_ = 0;
    dropped_rows_ = 0;
    last_sync_at_.clear();
  }
  {
    std::lock_guard<std::mutex> progress_lock(progress_mutex_);
    waits_end_ = true;
  }
  progress_cv_.notify_all();
}

void LocalSessionStore::CommitOpenTransaction() {
  RunStartCheck();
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
  RunStartCheck();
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
  OpenStatsConnectionLocked(path);
}

void LocalSessionStore::OpenStatsConnectionLocked(const fs::path& path) {
  if (stats_db_ != nullptr) return;
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM local_sync_queue WHERE status='pending'", -1,
                         &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    CloseLeavingTheFile(db);
    return;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  stats_db_ = db;
  stats_pending_ = stmt;
  WatchConnection(stats_db_);
}

void LocalSessionStore::CloseStatsConnection() {
  std::lock_guard<std::mutex> lock(stats_mutex_);
  CloseStatsConnectionLocked();
}

void LocalSessionStore::CloseStatsConnectionLocked() {
  if (stats_db_ != nullptr) WatchForDamage(stats_db_, {});
  sqlite3_finalize(stats_pending_);
  // Read-only: its close never writes the file.
  sqlite3_close(stats_db_);
  stats_pending_ = nullptr;
  stats_db_ = nullptr;
}

bool LocalSessionStore::CountPendingForStats(std::int32_t& pending) {
  std::lock_guard<std::mutex> lock(stats_mutex_);
  if (stats_pending_ == nullptr) return false;
  const int rc = NoteResult(stats_db_, sqlite3_step(stats_pending_));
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
  // Nothing is written before the file passed the start's check (the samples wait in the
  // queue meanwhile).
  RunStartCheck();
  while (background_running_.load()) {
    if (damage_rc_.load() != 0) ReplaceDamagedDatabase();
    // Woken for a full transaction or a step, else when the oldest queued sample will have
    // waited kMaxTransactionAge (looked at again once per checkpoint period); while the writes
    // fail, each kRetryPeriod.
    std::chrono::milliseconds wait = kCheckpointPeriod;
    if (holding_.load()) {
      wait = kRetryPeriod;
    } else {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (!queue_.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            first_queued_at_ + kMaxTransactionAge - platform::SteadyNow());
        wait = std::clamp(left, std::chrono::milliseconds(1), wait);
      }
    }
    background_wake_.Wait(wait);
    if (!background_running_.load()) break;
    if (damage_rc_.load() != 0) ReplaceDamagedDatabase();
    // One transaction per hold of the store's mutex: a lap check or another operation waits
    // for one transaction at most, not for the whole queue.
    for (;;) {
      std::size_t written;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        written = WriteOneTransactionLocked(false);
      }
      if (written == 0 || !background_running_.load()) break;
      CallBetweenTransactionsHook();
      // std::mutex does not queue its waiters: without this the next transaction could take
      // the mutex again before a waiting lap check wakes up.
      while (lap_checks_waiting_.load() > 0 && background_running_.load()) {
        std::this_thread::yield();
      }
    }
  }
}

void LocalSessionStore::ReplaceDamageMet() {
  RunStartCheck();
  if (damage_rc_.load() != 0) ReplaceDamagedDatabase();
  CarryIfDue();
}

namespace {

// The start's check on a read connection of its own: one read transaction, so that it sees one
// state of the file while the store's connection may write. False when the connection cannot
// be had.
bool CheckOnConnectionOfItsOwn(const fs::path& path, std::string& problem) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    CloseLeavingTheFile(db);
    return false;
  }
  sqlite3_busy_timeout(db, LocalSessionStore::kBusyTimeoutMs);
  const bool began = ExecSql(db, "BEGIN;");
  if (began) problem = UploadIndexesProblem(db);
  ExecSql(db, "COMMIT;");
  CloseLeavingTheFile(db);
  return began;
}

}  // namespace

void LocalSessionStore::RunStartCheck() {
  if (!start_check_due_.load()) return;
  std::lock_guard<std::mutex> check_lock(start_check_mutex_);
  if (!start_check_due_.load()) return;  // made meanwhile by the caller we waited for
  fs::path path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_ != nullptr) path = path_;
  }
  std::string problem;
  if (!path.empty()) {
    if (start_check_hook_) start_check_hook_();
    if (!CheckOnConnectionOfItsOwn(path, problem)) {
      std::lock_guard<std::mutex> lock(mutex_);
      problem = UploadIndexesProblem(db_);
    }
  }
  if (!problem.empty()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      NoteDamageLocked(problem);
    }
    // Kept aside before anything is written into it. Where it cannot be, the file goes on as it
    // is, and the background thread tries again.
    ReplaceDamagedDatabase(/*carry_later=*/true);
  }
  start_check_due_ = false;
  background_wake_.Set();  // the queue may be written
}

void LocalSessionStore::CarryIfDue() {
  if (!carry_due_.load() || carry_stopped_.load()) return;
  if (carry_cannot_write_.load() && !CarryRetryDue()) return;
  std::lock_guard<std::mutex> carry_lock(carry_mutex_);
  // No batch build meanwhile: the files no row of the new database names are those left behind.
  std::lock_guard<std::mutex> build_lock(build_mutex_);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!carry_due_.load() || db_ == nullptr) return;
  // The damaged file is read with the store's lock let go, so that the recording is written
  // meanwhile. What this run uploaded does not change: every upload-state call waits for this
  // (the carry is cleared only once it is done), and none came before it.
  CarryDueLocked(&lock);
}

void LocalSessionStore::CarryDueLocked(std::unique_lock<std::mutex>* unlocked) {
  while (!carries_due_.empty() && db_ != nullptr && !carry_stopped_.load()) {
    const fs::path kept = carries_due_.front();
    // A stop leaves it to the next start; one that waits for its files is left to a start that
    // can read them (its marker stays); one the new database could not take is tried again at
    // a later pass (the others after it too: they would meet the same).
    const CarryOutcome outcome = CarryWaitingUploadsLocked(kept, unlocked);
    if (outcome == CarryOutcome::kStopped || outcome == CarryOutcome::kCannotWrite) return;
    if (carry_cannot_write_.exchange(false)) {
      std::lock_guard<std::mutex> lock(status_mutex_);
      carry_cannot_write_said_.clear();
    }
    carries_due_.erase(carries_due_.begin());
  }
  carry_due_ = !carries_due_.empty();
}

void LocalSessionStore::StopCarrying() { carry_stopped_ = true; }

void LocalSessionStore::NoteDamageLocked(const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    damage_why_ = why;
  }
  damage_rc_.store(SQLITE_CORRUPT);
  background_wake_.Set();
}

std::string LocalSessionStore::CheckUploadTablesLocked() {
  std::string problem = UploadTablesProblem(db_);
  if (!problem.empty()) NoteDamageLocked(problem);
  return problem;
}

void LocalSessionStore::ReplaceDamagedDatabase(bool carry_later) {
  // Nothing may use the damaged file meanwhile: no batch build, checkpoint, count or write.
  std::lock_guard<std::mutex> build_lock(build_mutex_);
  std::lock_guard<std::mutex> checkpoint_lock(checkpoint_mutex_);
  std::lock_guard<std::mutex> stats_lock(stats_mutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaced meanwhile by another thread that met it too.
  if (damage_rc_.load() == 0) return;
  // Once a run: damage met in the new database as well only holds what it concerns (the
  // writes, said as failing; a batch, not handed out), each kind of it said once. A replacement
  // that could not be made is tried again, at most once a second.
  const auto now = std::chrono::steady_clock::now();
  if (replaced_damaged_) {
    damage_rc_ = 0;
    std::string why;
    {
      std::lock_guard<std::mutex> status_lock(status_mutex_);
      why = std::exchange(damage_why_, std::string());
    }
    if (!why.empty()) SayDamageHeldLocked(why);
    return;
  }
  if (now - last_replace_attempt_ < std::chrono::seconds(1)) return;
  last_replace_attempt_ = now;
  const int rc = damage_rc_.exchange(0);
  std::string why;
  {
    std::lock_guard<std::mutex> status_lock(status_mutex_);
    why = std::exchange(damage_why_, std::string());
  }
  if (why.empty()) why = sqlite3_errstr(rc);
  if (db_ == nullptr) return;
  if (sqlite3_get_autocommit(db_) == 0) ExecSql(db_, "ROLLBACK;");
  SetAsideFailure failure;
  sqlite3* fresh = ReplaceDamagedFileLocked(why, failure);
  if (fresh == nullptr) {
    {
      std::lock_guard<std::mutex> status_lock(status_mutex_);
      damage_why_ = why;
    }
    damage_rc_ = rc;
    SaySetAsideWaitsLocked(why, failure);
    return;
  }
  set_aside_waits_said_.clear();
  NoteDiskWroteLocked(path_.parent_path());
  // The damaged file's connections: the store's stays open until Close (its lock keeps any
  // other connection of this process from checkpointing into the file when it closes), and
  // none of them checkpoints into it.
  sqlite3_finalize(sample_insert_);
  sqlite3_finalize(lap_progress_);
  sample_insert_ = nullptr;
  lap_progress_ = nullptr;
  WatchForDamage(db_, {});
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  retired_.push_back(db_);
  if (checkpoint_db_ != nullptr) {
    CloseLeavingTheFile(checkpoint_db_);
    checkpoint_db_ = nullptr;  // opened again on the new file by the next checkpoint
  }
  CloseStatsConnectionLocked();
  db_ = fresh;
  rows_judged_.clear();
  WatchConnection(db_);
  ApplySchemaLocked();
  if (carry_due_ && !carry_later) CarryDueLocked(nullptr);
  OpenStatsConnectionLocked(path_);
  QueueOpenRowsAgainLocked();
  PublishProgressLocked();
}

void LocalSessionStore::QueueOpenRowsAgainLocked() {
  std::vector<QueuedSample> again;
  auto add = [&](const std::shared_ptr<const RecordingStep>& step) {
    auto copy = std::make_shared<RecordingStep>(*step);
    copy->again = true;
    QueuedSample q;
    q.step = std::move(copy);
    again.push_back(std::move(q));
  };
  for (const auto& [id, step] : open_sessions_) add(step);
  for (const auto& [id, lap] : open_laps_) {
    add(lap.step);
    // Its samples written so far stay in the damaged file.
    if (lap.has_samples) lost_laps_.insert(id);
  }
  open_sessions_.clear();
  open_laps_.clear();
  last_marked_lap_.reset();
  if (again.empty()) return;
  std::lock_guard<std::mutex> lock(queue_mutex_);
  // Numbered as the row they go before, so that the waits see them as part of it.
  const std::uint64_t number = writing_next_ < writing_.size() ? writing_[writing_next_].number
                               : !queue_.empty()               ? queue_.front().number
                                                               : queued_ + 1;
  for (QueuedSample& q : again) q.number = number;
  writing_.insert(writing_.begin() + static_cast<std::ptrdiff_t>(writing_next_),
                  std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
  writing_left_ += again.size();
}

void LocalSessionStore::CallBetweenTransactionsHook() {
  std::lock_guard<std::mutex> lock(hook_mutex_);
  if (between_transactions_hook_) between_transactions_hook_();
}

void LocalSessionStore::SetBetweenTransactionsHook(std::function<void()> hook) {
  std::function<void()> old;
  {
    // Taken once no call of the old hook is under way (the thread holds it while calling).
    std::lock_guard<std::mutex> lock(hook_mutex_);
    old = std::exchange(between_transactions_hook_, std::move(hook));
  }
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
