#include "capture/store/read_model.h"

#include <vector>

#include "capture/store/sqlite_util.h"
#include "capture/store/store.h"
#include "platform/paths.h"

namespace omb {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSchema[] = {
    "PRAGMA journal_mode=WAL;",
    "PRAGMA synchronous=NORMAL;",
    "PRAGMA foreign_keys=ON;",

    "CREATE TABLE IF NOT EXISTS sessions_read ("
    "local_session_id TEXT PRIMARY KEY,"
    "day TEXT NOT NULL,"
    "simulator TEXT,"
    "driver_name TEXT,"
    "track_name TEXT,"
    "car_name TEXT,"
    "session_type TEXT,"
    "started_at TEXT,"
    "updated_at TEXT"
    ");",

    "CREATE TABLE IF NOT EXISTS runs_read ("
    "local_session_id TEXT PRIMARY KEY,"
    "day TEXT NOT NULL,"
    "session_type TEXT,"
    "valid_laps INTEGER NOT NULL DEFAULT 0,"
    "total_laps INTEGER NOT NULL DEFAULT 0,"
    "pace_score REAL NOT NULL DEFAULT 0,"
    "consistency_score REAL NOT NULL DEFAULT 0,"
    "result_score REAL NOT NULL DEFAULT 0,"
    "run_score REAL NOT NULL DEFAULT 0,"
    "stints_count INTEGER NOT NULL DEFAULT 1,"
    "pit_events INTEGER NOT NULL DEFAULT 0,"
    "updated_at TEXT"
    ");",

    "CREATE TABLE IF NOT EXISTS session_days_read ("
    "day TEXT PRIMARY KEY,"
    "runs_count INTEGER NOT NULL DEFAULT 0,"
    "race_count INTEGER NOT NULL DEFAULT 0,"
    "practice_count INTEGER NOT NULL DEFAULT 0,"
    "laps_count INTEGER NOT NULL DEFAULT 0,"
    "updated_at TEXT"
    ");",

    "CREATE TABLE IF NOT EXISTS analysis_rows_read ("
    "local_session_id TEXT NOT NULL,"
    "lap_number INTEGER NOT NULL,"
    "lap_time_seconds REAL NOT NULL DEFAULT 0,"
    "lap_validity_status TEXT NOT NULL DEFAULT 'unknown',"
    "invalid_reason TEXT,"
    "PRIMARY KEY (local_session_id, lap_number)"
    ");",

    "CREATE TABLE IF NOT EXISTS sync_inventory ("
    "id INTEGER PRIMARY KEY CHECK (id = 1),"
    "local_sessions INTEGER NOT NULL DEFAULT 0,"
    "local_laps INTEGER NOT NULL DEFAULT 0,"
    "local_runs INTEGER NOT NULL DEFAULT 0,"
    "pending_batches INTEGER NOT NULL DEFAULT 0,"
    "local_watermark TEXT,"
    "remote_watermark TEXT"
    ");",

    "INSERT OR IGNORE INTO sync_inventory (id) VALUES (1);",
    "PRAGMA user_version=1;",
};

// The session's summary row.
constexpr const char* kUpsertSessionRow =
    "INSERT INTO main.sessions_read (local_session_id,day,simulator,driver_name,track_name,"
    "car_name,session_type,started_at,updated_at) "
    "SELECT local_session_id, substr(started_at,1,10), simulator, COALESCE(driver_name,''), "
    "COALESCE(track_name,''), COALESCE(car_name,''), COALESCE(session_type,''), started_at, "
    "updated_at FROM src.local_sessions WHERE local_session_id=?1 "
    "ON CONFLICT(local_session_id) DO UPDATE SET day=excluded.day, "
    "simulator=excluded.simulator, driver_name=excluded.driver_name, "
    "track_name=excluded.track_name, car_name=excluded.car_name, "
    "session_type=excluded.session_type, started_at=excluded.started_at, "
    "updated_at=excluded.updated_at";

constexpr const char* kDeleteAnalysisRows =
    "DELETE FROM main.analysis_rows_read WHERE local_session_id=?1";

// One row per lap, whatever its status; a NULL `valid` reads as "invalid" here.
constexpr const char* kInsertAnalysisRows =
    "INSERT INTO main.analysis_rows_read (local_session_id,lap_number,lap_time_seconds,"
    "lap_validity_status,invalid_reason) "
    "SELECT local_session_id, lap_number, COALESCE(lap_time_seconds,0), "
    "CASE WHEN valid=1 THEN 'valid' ELSE 'invalid' END, invalid_reason "
    "FROM src.local_laps WHERE local_session_id=?1 ORDER BY lap_number";

// The scored run. A lap's time is its lap_time_seconds with NULL as 0 and its validity its
// `valid` with NULL as 1. The best lap is the quickest valid one: a lap that is not valid (a
// part of a lap: joined under way, cut by the capture's close) is no lap time to score. The first and last fuel of a lap are two seeks into the samples'
// (local_lap_id, sample_index) key, so the cost follows the number of laps, not of samples.
// A pit mark: this lap's first fuel is at least 2.0 above the previous lap's last fuel.
// The standard deviation comes from the mean of t² minus the squared mean, 0 when rounding
// makes that difference negative. A session without laps gets no row. On update every column
// but run_score is replaced; run_score is set by the next statement.
constexpr const char* kUpsertRun =
    "WITH laps AS ("
    " SELECT l.lap_number AS lap_number, COALESCE(l.lap_time_seconds,0) AS t,"
    " COALESCE(l.valid,1) AS validity,"
    " (SELECT s.fuel_level FROM src.local_lap_samples AS s"
    "  WHERE s.local_lap_id = l.local_session_id || '-lap-' || l.lap_number"
    "  ORDER BY s.sample_index ASC LIMIT 1) AS first_fuel,"
    " (SELECT s.fuel_level FROM src.local_lap_samples AS s"
    "  WHERE s.local_lap_id = l.local_session_id || '-lap-' || l.lap_number"
    "  ORDER BY s.sample_index DESC LIMIT 1) AS last_fuel"
    " FROM src.local_laps AS l WHERE l.local_session_id=?1),"
    "marks AS ("
    " SELECT first_fuel - LAG(last_fuel) OVER (ORDER BY lap_number) >= 2.0 AS pit FROM laps),"
    "pits AS (SELECT COALESCE(SUM(pit),0) AS n FROM marks),"
    "agg AS ("
    " SELECT COUNT(*) AS total, SUM(validity=1) AS valid,"
    " MIN(CASE WHEN validity=1 THEN NULLIF(t,0) END) AS best,"
    " AVG(t) AS mean, AVG(t*t) AS mean_sq FROM laps) "
    "INSERT INTO main.runs_read (local_session_id,day,session_type,valid_laps,total_laps,"
    "pace_score,consistency_score,result_score,run_score,stints_count,pit_events,updated_at) "
    "SELECT ses.local_session_id, substr(ses.started_at,1,10), COALESCE(ses.session_type,''),"
    " agg.valid, agg.total,"
    " CASE WHEN agg.best IS NULL THEN 0.0"
    "  ELSE min(100.0, max(0.0, 100.0 - (agg.best - 60.0) * 1.2)) END,"
    " CASE WHEN agg.total < 2 THEN 45.0"
    "  ELSE min(100.0, max(0.0,"
    "   100.0 - COALESCE(sqrt(agg.mean_sq - agg.mean * agg.mean), 0.0) * 18.0)) END,"
    " 45.0, 0.0, 1 + pits.n, pits.n, ses.updated_at "
    "FROM src.local_sessions AS ses, agg, pits "
    "WHERE ses.local_session_id=?1 AND agg.total > 0 "
    "ON CONFLICT(local_session_id) DO UPDATE SET day=excluded.day,"
    " session_type=excluded.session_type, valid_laps=excluded.valid_laps,"
    " total_laps=excluded.total_laps, pace_score=excluded.pace_score,"
    " consistency_score=excluded.consistency_score, result_score=excluded.result_score,"
    " stints_count=excluded.stints_count, pit_events=excluded.pit_events,"
    " updated_at=excluded.updated_at";

constexpr const char* kRunScore =
    "UPDATE main.runs_read SET run_score = "
    "round(0.4 * pace_score + 0.3 * consistency_score + 0.3 * result_score, 1) "
    "WHERE local_session_id=?1";

// A run counts as a race when its type contains "race" in any letter case; every other run
// (qualifying, testing, no type) counts as practice.
constexpr const char* kInsertDays =
    "INSERT INTO main.session_days_read (day,runs_count,race_count,practice_count,laps_count,"
    "updated_at) "
    "SELECT day, COUNT(*),"
    " SUM(instr(lower(COALESCE(session_type,'')),'race') > 0),"
    " SUM(instr(lower(COALESCE(session_type,'')),'race') = 0),"
    " SUM(total_laps), datetime('now') "
    "FROM main.runs_read GROUP BY day";

constexpr const char* kUpdateInventory =
    "UPDATE main.sync_inventory SET "
    "local_sessions=(SELECT COUNT(*) FROM main.sessions_read),"
    "local_laps=(SELECT COUNT(*) FROM main.analysis_rows_read),"
    "local_runs=(SELECT COUNT(*) FROM main.runs_read),"
    "pending_batches=(SELECT COUNT(*) FROM src.local_sync_queue WHERE status='pending'),"
    "local_watermark=COALESCE((SELECT MAX(updated_at) FROM main.sessions_read),'') "
    "WHERE id=1";

}  // namespace

// The five statements of one session, prepared once and run for each session of a rebuild.
struct LocalReadModel::SessionStatements {
  explicit SessionStatements(sqlite3* db)
      : statements{SqlStatement(db, kUpsertSessionRow), SqlStatement(db, kDeleteAnalysisRows),
                   SqlStatement(db, kInsertAnalysisRows), SqlStatement(db, kUpsertRun),
                   SqlStatement(db, kRunScore)} {}
  SqlStatement statements[5];
};

LocalReadModel::~LocalReadModel() { Close(); }

bool LocalReadModel::Open(const fs::path& read_db_path, const fs::path& queue_db_path) {
  if (db_ != nullptr) return false;
  queue_db_path_ = queue_db_path;
  const fs::path folder = read_db_path.parent_path();
  if (!folder.empty()) platform::EnsureDirectory(folder);  // a failure shows in the open
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(read_db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  // The transactions also take the queue database's write lock: wait for the store's
  // connection and the sync worker as long as they wait for each other.
  sqlite3_busy_timeout(db, LocalSessionStore::kBusyTimeoutMs);
  db_ = db;
  return true;
}

void LocalReadModel::Close() {
  if (db_ == nullptr) return;
  sqlite3_close(db_);
  db_ = nullptr;
}

bool LocalReadModel::EnsureSchema() {
  if (db_ == nullptr) return false;
  for (const char* sql : kSchema) {
    if (!ExecSql(db_, sql)) return false;
  }
  return true;
}

bool LocalReadModel::Begin() {
  {
    SqlStatement attach(db_, "ATTACH DATABASE ?1 AS src");
    BindText(attach.get(), 1, queue_db_path_.string());
    if (attach.Step() != SQLITE_DONE) return false;
  }
  // Deferred: the write lock is taken on the read database by its first write, never on the
  // queue, which is only read.
  if (!ExecSql(db_, "BEGIN;")) {
    ExecSql(db_, "DETACH DATABASE src;");
    return false;
  }
  return true;
}

void LocalReadModel::End() {
  ExecSql(db_, "COMMIT;");
  if (sqlite3_get_autocommit(db_) == 0) ExecSql(db_, "ROLLBACK;");
  ExecSql(db_, "DETACH DATABASE src;");
}

void LocalReadModel::UpsertSessionWith(SessionStatements& statements,
                                       const std::string& local_session_id) {
  for (SqlStatement& statement : statements.statements) {
    sqlite3_reset(statement.get());
    BindText(statement.get(), 1, local_session_id);
    statement.Step();
  }
}

bool LocalReadModel::UpsertSession(const std::string& local_session_id) {
  if (db_ == nullptr || local_session_id.empty()) return false;
  SessionStatements statements(db_);
  UpsertSessionWith(statements, local_session_id);
  return true;
}

bool LocalReadModel::RebuildAll() {
  if (db_ == nullptr || !Begin()) return false;
  ExecSql(db_, "DELETE FROM main.sessions_read;");
  ExecSql(db_, "DELETE FROM main.runs_read;");
  ExecSql(db_, "DELETE FROM main.analysis_rows_read;");
  {
    std::vector<std::string> ids;
    SqlStatement select(db_, "SELECT local_session_id FROM src.local_sessions ORDER BY updated_at");
    while (select.Step() == SQLITE_ROW) {
      std::string id = ColumnText(select.get(), 0);
      if (!id.empty()) ids.push_back(std::move(id));
    }
    SessionStatements statements(db_);
    for (const std::string& id : ids) UpsertSessionWith(statements, id);
  }
  RebuildSessionDays();
  UpdateSyncInventory();
  End();
  return true;
}

bool LocalReadModel::RefreshSession(const std::string& local_session_id) {
  if (db_ == nullptr || local_session_id.empty() || !Begin()) return false;
  UpsertSession(local_session_id);
  RebuildSessionDays();
  UpdateSyncInventory();
  End();
  return true;
}

bool LocalReadModel::RebuildSessionDays() {
  if (db_ == nullptr) return false;
  if (!ExecSql(db_, "DELETE FROM main.session_days_read;")) return false;
  return ExecSql(db_, kInsertDays);
}

bool LocalReadModel::UpdateSyncInventory() {
  if (db_ == nullptr) return false;
  SqlStatement update(db_, kUpdateInventory);
  return update.Step() == SQLITE_DONE && sqlite3_changes(db_) > 0;
}

}  // namespace omb
