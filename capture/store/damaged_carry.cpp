// The waiting uploads of a damaged database kept aside: its closed sessions whose batches were
// built (complete files beside the database) are carried into the new database, so that what
// was recorded before the damage still reaches the cloud. The damaged file is read past its
// failing pages into a scratch database first (damaged_read.h); what no read reaches is counted
// and said, with where its files stay.

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "capture/common/crash_log.h"
#include "capture/store/damaged_read.h"
#include "capture/store/sqlite_util.h"
#include "capture/store/store.h"

namespace omb {

namespace fs = std::filesystem;

namespace {

bool Succeeded(int rc) { return rc == SQLITE_DONE || rc == SQLITE_OK; }

// The columns both databases have (the new one's order), `skip` left out.
std::vector<std::string> SharedColumns(sqlite3* from, sqlite3* to, const std::string& table,
                                       const std::string& skip = {}) {
  const std::vector<std::string> old_columns = TableColumns(from, table);
  const std::set<std::string> old_set(old_columns.begin(), old_columns.end());
  std::vector<std::string> out;
  for (const std::string& c : TableColumns(to, table)) {
    if (c != skip && old_set.count(c) > 0) out.push_back(c);
  }
  return out;
}

// "1 session", "2 sessions".
std::string Count(int n, const std::string& thing) {
  return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

// Copies the rows of `table` that `where` (with ?1 = the session id) selects in `from` into
// `to`, rows already there left as they are. The number of rows copied, or -1 when they could
// not be read or written.
int CopyRows(sqlite3* from, sqlite3* to, const std::string& table,
             const std::vector<std::string>& columns, const std::string& where,
             const std::string& session_id) {
  if (columns.empty()) return -1;
  std::string list;
  std::string marks;
  for (const std::string& c : columns) {
    if (!list.empty()) {
      list += ',';
      marks += ',';
    }
    list += QuotedName(c);
    marks += '?';
  }
  const std::string read_sql = "SELECT " + list + " FROM " + table + " WHERE " + where;
  const std::string write_sql =
      "INSERT OR IGNORE INTO " + table + " (" + list + ") VALUES (" + marks + ")";
  SqlStatement read(from, read_sql.c_str());
  SqlStatement write(to, write_sql.c_str());
  if (!read || !write) return -1;
  BindText(read.get(), 1, session_id);
  int copied = 0;
  int rc;
  while ((rc = read.Step()) == SQLITE_ROW) {
    sqlite3_reset(write.get());
    for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
      sqlite3_bind_value(write.get(), i + 1, sqlite3_column_value(read.get(), i));
    }
    if (!Succeeded(write.Step())) return -1;
    ++copied;
  }
  return rc == SQLITE_DONE ? copied : -1;
}

// The tables a waiting upload needs, in the order they are read.
constexpr const char* kCarriedTables[] = {"local_sessions", "local_laps", "local_upload_batches",
                                          "local_sync_queue"};

// Copies into `read` (a scratch database) every row of the carried tables that a read of the
// damaged file `from` reaches (see damaged_read.h). False when a table could not be read at
// all: then nothing is known of what the file held.
bool ReadDamagedFile(sqlite3* from, sqlite3* read) {
  for (const char* table : kCarriedTables) {
    if (CopyReadableRows(from, read, table) < 0) return false;
  }
  return true;
}

// The sessions of `read` whose uploads wait (batches built, the upload not finished), and
// those whose uploads are finished.
void ListSessions(sqlite3* read, std::vector<std::string>& waiting, std::set<std::string>& finished) {
  SqlStatement q(read,
                 "SELECT s.local_session_id FROM local_sessions AS s WHERE "
                 "COALESCE(s.sync_status,'') <> 'finished' AND EXISTS (SELECT 1 FROM "
                 "local_upload_batches AS b WHERE b.local_session_id = s.local_session_id) "
                 "ORDER BY s.started_at, s.local_session_id");
  while (q.Step() == SQLITE_ROW) waiting.push_back(ColumnText(q.get(), 0));
  SqlStatement done(read, "SELECT local_session_id FROM local_sessions WHERE sync_status = 'finished'");
  while (done.Step() == SQLITE_ROW) finished.insert(ColumnText(done.get(), 0));
}

// The columns each carried table shares between the read rows and the new database.
struct CarriedColumns {
  CarriedColumns(sqlite3* from, sqlite3* to)
      : session(SharedColumns(from, to, "local_sessions")),
        lap(SharedColumns(from, to, "local_laps")),
        batch(SharedColumns(from, to, "local_upload_batches")),
        queue(SharedColumns(from, to, "local_sync_queue", "id")) {}
  std::vector<std::string> session, lap, batch, queue;
};

// Runs `sql` with ?1 = `id` and ?2 = `now` (where it has a ?2); true when it succeeded.
bool RunForSession(sqlite3* db, const char* sql, const std::string& id, const std::string& now) {
  SqlStatement q(db, sql);
  BindText(q.get(), 1, id);
  if (sqlite3_bind_parameter_count(q.get()) >= 2) BindText(q.get(), 2, now);
  return Succeeded(q.Step());
}

// Carries session `id` from `from` into `to`: its row, laps, batch rows and queue rows (made
// from the batch rows where they were not read). The number of its uploads that wait, or -1
// when it could not be carried (nothing of it is then written).
int CarrySession(sqlite3* from, sqlite3* to, const CarriedColumns& columns, const std::string& id,
                 const std::string& now) {
  ExecSql(to, "SAVEPOINT carry_session;");
  bool ok = CopyRows(from, to, "local_sessions", columns.session, "local_session_id=?1", id) == 1;
  // The laps let the read model show the session; the batch files hold everything the upload
  // needs, so laps that were not read are no reason to leave the session behind.
  ok = ok && CopyRows(from, to, "local_laps", columns.lap, "local_session_id=?1", id) >= 0;
  ok = ok && CopyRows(from, to, "local_upload_batches", columns.batch, "local_session_id=?1", id) > 0;
  ok = ok && CopyRows(from, to, "local_sync_queue", columns.queue,
                      "batch_id IN (SELECT batch_id FROM local_upload_batches WHERE local_session_id=?1)",
                      id) >= 0;
  // The queue rows not read are made from the batch rows; an upload cut short by the damage
  // starts again.
  for (const char* sql :
       {"INSERT INTO local_sync_queue (entity_type,entity_id,batch_id,status,attempts,payload_path,"
        "payload_sha256,payload_size,created_at) SELECT 'batch', b.batch_id, b.batch_id, "
        "COALESCE(b.status,'pending'), COALESCE(b.attempts,0), b.payload_path, b.payload_sha256, "
        "b.payload_size, b.created_at FROM local_upload_batches b WHERE b.local_session_id=?1 AND "
        "NOT EXISTS (SELECT 1 FROM local_sync_queue q WHERE q.batch_id = b.batch_id)",
        "UPDATE local_upload_batches SET status='pending', last_attempt_at=?2 WHERE "
        "local_session_id=?1 AND status='uploading'",
        "UPDATE local_sync_queue SET status='pending', last_attempt_at=?2 WHERE status="
        "'uploading' AND batch_id IN (SELECT batch_id FROM local_upload_batches WHERE "
        "local_session_id=?1)"}) {
    ok = ok && RunForSession(to, sql, id, now);
  }
  int uploads = -1;
  if (ok) {
    SqlStatement count(to,
                       "SELECT COUNT(*) FROM local_upload_batches WHERE local_session_id=?1 "
                       "AND COALESCE(status,'pending') <> 'synced'");
    BindText(count.get(), 1, id);
    if (count.Step() == SQLITE_ROW) uploads = sqlite3_column_int(count.get(), 0);
  }
  ExecSql(to, uploads >= 0 ? "RELEASE carry_session;" : "ROLLBACK TO carry_session; RELEASE carry_session;");
  return uploads;
}

// A batch file as "<session folder>/<file name>": the same wherever the data folder is.
std::string FileKey(const fs::path& file) {
  return file.parent_path().filename().string() + "/" + file.filename().string();
}

// The batch files that the rows of `db` name (see FileKey).
std::set<std::string> NamedFiles(sqlite3* db) {
  std::set<std::string> named;
  for (const char* sql : {"SELECT payload_path FROM local_upload_batches",
                          "SELECT payload_path FROM local_sync_queue WHERE payload_path IS NOT NULL"}) {
    SqlStatement q(db, sql);
    while (q.Step() == SQLITE_ROW) named.insert(FileKey(fs::path(ColumnText(q.get(), 0))));
  }
  return named;
}

// What stays behind, added to `left` (session ids) and `left_files`: the upload files
// ("*.json.gz") in the session folders under `payloads` that no row of the new database `db`
// names, unless the rows read say the session's uploads were finished. A session that could not
// be carried (already in `left`) counts whether or not it has files.
void CountLeftBehind(sqlite3* db, const fs::path& payloads, const std::set<std::string>& finished,
                     std::set<std::string>& left, int& left_files) {
  const std::set<std::string> named = NamedFiles(db);
  std::error_code ec;
  for (fs::directory_iterator it(payloads, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st_ec;
    if (!it->is_directory(st_ec) || st_ec) continue;
    const std::string name = it->path().filename().string();
    if (finished.count(name) > 0) continue;
    int files = 0;
    std::error_code inner;
    for (fs::directory_iterator f(it->path(), inner); !inner && f != end; f.increment(inner)) {
      const fs::path file = f->path();
      if (file.string().ends_with(".json.gz") && named.count(FileKey(file)) == 0) ++files;
    }
    if (files > 0) left.insert(name);
    left_files += files;
  }
}

// Opens the scratch database the damaged file's rows are read into: a private temporary one
// (SQLite keeps it on disk as it grows, and removes it when closed).
sqlite3* OpenScratch() {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2("", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

}  // namespace

std::string LocalSessionStore::CarryWaitingUploadsLocked(const fs::path& kept) {
  if (db_ == nullptr || kept.empty()) return {};
  const fs::path payloads = path_.parent_path() / "sync_payloads";
  sqlite3* from = nullptr;
  // Read only, and closed without a checkpoint: nothing is written into the damaged file.
  const int rc = sqlite3_open_v2(kept.c_str(), &from, SQLITE_OPEN_READONLY, nullptr);
  struct Closer {
    sqlite3* db;
    bool damaged;
    ~Closer() {
      if (db == nullptr) return;
      if (damaged) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      sqlite3_close(db);
    }
  } closer{from, true}, scratch{OpenScratch(), false};

  // What a read of the damaged file reaches, and the sessions whose uploads wait among it.
  std::vector<std::string> waiting;
  std::set<std::string> finished;
  bool listed = false;
  if (rc == SQLITE_OK && scratch.db != nullptr) {
    sqlite3_busy_timeout(from, kBusyTimeoutMs);
    listed = ReadDamagedFile(from, scratch.db);
    if (listed) ListSessions(scratch.db, waiting, finished);
  }

  int carried_sessions = 0;
  int carried_uploads = 0;
  std::set<std::string> left;
  const CarriedColumns columns(scratch.db, db_);
  const std::string now = FormatUtcNow();
  for (const std::string& id : waiting) {
    const int uploads = CarrySession(scratch.db, db_, columns, id, now);
    if (uploads < 0) {
      left.insert(id);
      continue;
    }
    ++carried_sessions;
    carried_uploads += uploads;
  }

  int left_files = 0;
  CountLeftBehind(db_, payloads, finished, left, left_files);
  const int left_sessions = static_cast<int>(left.size());
  std::string said;
  if (carried_sessions > 0) {
    said = "its " + Count(carried_uploads, "waiting upload") + " of " +
           Count(carried_sessions, "session") + " go on from the new database";
  } else if (left_sessions == 0) {
    said = listed ? "it held no waiting uploads" : "no upload files of it were found";
  }
  if (left_sessions > 0) {
    if (!said.empty()) said += "; ";
    said += Count(left_sessions, "session") + " with " + Count(left_files, "upload file") +
            " could not be read from it and are not uploaded: their files stay in " +
            payloads.string() + ", named only in " + kept.string();
  }
  if (logger_) {
    logger_->LogRuntime("local_store.damaged_uploads",
                        {{"kept_as", kept.string()},
                         {"sessions_carried", carried_sessions},
                         {"uploads_carried", carried_uploads},
                         {"sessions_left", left_sessions},
                         {"upload_files_left", left_files},
                         {"payload_folder", payloads.string()}},
                        left_sessions > 0 ? "error" : "info");
  }
  const std::string line = path_.filename().string() + " kept as " + kept.filename().string() +
                           ": " + said;
  AppendCrashLog(line);
  std::fprintf(stderr, "quorvalen: %s\n", line.c_str());
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (!damaged_notice_.empty()) damaged_notice_ += "; " + said;
  }
  return said;
}

}  // namespace omb
