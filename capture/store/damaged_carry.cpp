// The waiting uploads of a damaged database kept aside: its closed sessions whose batches were
// built (complete files beside the database) are carried into the new database, so that what
// was recorded before the damage still reaches the cloud. Every read tries the ways below in
// turn; what none of them reads is counted and said, with where it stays.

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "capture/common/crash_log.h"
#include "capture/store/sqlite_util.h"
#include "capture/store/store.h"

namespace omb {

namespace fs = std::filesystem;

namespace {

bool Succeeded(int rc) { return rc == SQLITE_DONE || rc == SQLITE_OK; }

// The ways a read of the damaged file is made, in the order they are tried until one reads
// every row it selects: each table scanned whole ("NOT INDEXED": a damaged index, which holds
// no row of its own, is then never read), then as SQLite chooses (through the indexes, which
// reach the rows looked for past a damaged page of the table that a scan would meet).
constexpr bool kWays[] = {true, false};

// `sql` with " NOT INDEXED" in place of each "{scan}" when `scan`, else with nothing there.
std::string ReadWay(std::string sql, bool scan) {
  const std::string mark = "{scan}";
  for (std::size_t at = sql.find(mark); at != std::string::npos; at = sql.find(mark, at)) {
    sql.replace(at, mark.size(), scan ? " NOT INDEXED" : "");
  }
  return sql;
}

// The columns of `table` in `db`, in order; empty when they cannot be read.
std::vector<std::string> TableColumns(sqlite3* db, const std::string& table) {
  std::vector<std::string> out;
  SqlStatement q(db, "SELECT name FROM pragma_table_info(?1)");
  if (!q) return out;
  BindText(q.get(), 1, table);
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) out.push_back(ColumnText(q.get(), 0));
  if (rc != SQLITE_DONE) out.clear();
  return out;
}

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

std::string Quoted(const std::string& name) {
  std::string out = "\"";
  for (char ch : name) {
    out += ch;
    if (ch == '"') out += '"';
  }
  return out + "\"";
}

// One way of reading for CopyRows, below.
int CopyRowsOneWay(sqlite3* from, sqlite3* to, const std::string& table,
                   const std::vector<std::string>& columns, const std::string& where,
                   const std::string& session_id, bool scan) {
  if (columns.empty()) return -1;
  std::string list;
  std::string marks;
  for (const std::string& c : columns) {
    if (!list.empty()) {
      list += ',';
      marks += ',';
    }
    list += Quoted(c);
    marks += '?';
  }
  const std::string read_sql = ReadWay("SELECT " + list + " FROM " + table + "{scan} WHERE " + where, scan);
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

// Copies the rows of `table` that `where` (with ?1 = the session id; "{scan}" after each table
// it reads, see ReadWay) selects in `from` into `to`, rows already there left as they are, one
// way of reading after the other. The number of rows read, or -1 when no way read them all (or
// they could not be written).
int CopyRows(sqlite3* from, sqlite3* to, const std::string& table,
             const std::vector<std::string>& columns, const std::string& where,
             const std::string& session_id) {
  int copied = -1;
  for (const bool scan : kWays) {
    copied = CopyRowsOneWay(from, to, table, columns, where, session_id, scan);
    if (copied >= 0) break;
  }
  return copied;
}

}  // namespace

std::string LocalSessionStore::CarryWaitingUploadsLocked(const fs::path& kept) {
  if (db_ == nullptr || kept.empty()) return {};
  const fs::path payloads = path_.parent_path() / "sync_payloads";
  sqlite3* from = nullptr;
  // Read only, and closed without a checkpoint: nothing is written into the damaged file.
  int rc = sqlite3_open_v2(kept.c_str(), &from, SQLITE_OPEN_READONLY, nullptr);
  struct Closer {
    sqlite3* db;
    ~Closer() {
      if (db == nullptr) return;
      sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      sqlite3_close(db);
    }
  } closer{from};

  // The sessions whose uploads wait: batches built, the upload not finished.
  std::vector<std::string> waiting;
  bool listed = false;
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(from, kBusyTimeoutMs);
    for (const bool scan : kWays) {
      SqlStatement q(from, ReadWay("SELECT s.local_session_id FROM local_sessions AS s{scan} WHERE "
                                   "COALESCE(s.sync_status,'') <> 'finished' AND EXISTS (SELECT 1 FROM "
                                   "local_upload_batches AS b{scan} WHERE b.local_session_id = "
                                   "s.local_session_id) ORDER BY s.started_at, s.local_session_id",
                                   scan)
                               .c_str());
      if (!q) continue;
      std::vector<std::string> ids;
      int step;
      while ((step = q.Step()) == SQLITE_ROW) ids.push_back(ColumnText(q.get(), 0));
      if (step == SQLITE_DONE) {
        waiting = std::move(ids);
        listed = true;
        break;
      }
    }
  }

  int carried_sessions = 0;
  int carried_uploads = 0;
  std::vector<std::string> left;
  if (listed) {
    const auto session_columns = SharedColumns(from, db_, "local_sessions");
    const auto lap_columns = SharedColumns(from, db_, "local_laps");
    const auto batch_columns = SharedColumns(from, db_, "local_upload_batches");
    const auto queue_columns = SharedColumns(from, db_, "local_sync_queue", "id");
    const std::string now = FormatUtcNow();
    for (const std::string& id : waiting) {
      ExecSql(db_, "SAVEPOINT carry_session;");
      bool ok = CopyRows(from, db_, "local_sessions", session_columns, "local_session_id=?1", id) == 1;
      // The laps let the read model show the session; the batch files hold everything the
      // upload needs, so laps that cannot be read are no reason to leave the session behind.
      if (ok) {
        ExecSql(db_, "SAVEPOINT carry_laps;");
        if (CopyRows(from, db_, "local_laps", lap_columns, "local_session_id=?1", id) < 0) {
          ExecSql(db_, "ROLLBACK TO carry_laps;");
        }
        ExecSql(db_, "RELEASE carry_laps;");
      }
      ok = ok && CopyRows(from, db_, "local_upload_batches", batch_columns, "local_session_id=?1", id) > 0;
      if (ok) {
        // The queue rows as they were; made from the batch rows where they cannot be read.
        ExecSql(db_, "SAVEPOINT carry_queue;");
        if (CopyRows(from, db_, "local_sync_queue", queue_columns,
                     "batch_id IN (SELECT batch_id FROM local_upload_batches{scan} WHERE "
                     "local_session_id=?1)",
                     id) < 0) {
          ExecSql(db_, "ROLLBACK TO carry_queue;");
        }
        ExecSql(db_, "RELEASE carry_queue;");
        SqlStatement fill(db_,
                          "INSERT INTO local_sync_queue (entity_type,entity_id,batch_id,status,"
                          "attempts,payload_path,payload_sha256,payload_size,created_at) "
                          "SELECT 'batch', b.batch_id, b.batch_id, COALESCE(b.status,'pending'), "
                          "COALESCE(b.attempts,0), b.payload_path, b.payload_sha256, "
                          "b.payload_size, b.created_at FROM local_upload_batches b WHERE "
                          "b.local_session_id=?1 AND NOT EXISTS (SELECT 1 FROM local_sync_queue q "
                          "WHERE q.batch_id = b.batch_id)");
        BindText(fill.get(), 1, id);
        ok = Succeeded(fill.Step());
      }
      // An upload cut short by the damage starts again.
      for (const char* sql :
           {"UPDATE local_upload_batches SET status='pending', last_attempt_at=?2 WHERE "
            "local_session_id=?1 AND status='uploading'",
            "UPDATE local_sync_queue SET status='pending', last_attempt_at=?2 WHERE status="
            "'uploading' AND batch_id IN (SELECT batch_id FROM local_upload_batches WHERE "
            "local_session_id=?1)"}) {
        if (!ok) break;
        SqlStatement reset(db_, sql);
        BindText(reset.get(), 1, id);
        BindText(reset.get(), 2, now);
        ok = Succeeded(reset.Step());
      }
      std::int32_t uploads = 0;
      if (ok) {
        SqlStatement count(db_,
                           "SELECT COUNT(*) FROM local_upload_batches WHERE local_session_id=?1 "
                           "AND COALESCE(status,'pending') <> 'synced'");
        BindText(count.get(), 1, id);
        ok = count.Step() == SQLITE_ROW;
        if (ok) uploads = sqlite3_column_int(count.get(), 0);
      }
      if (ok) {
        ExecSql(db_, "RELEASE carry_session;");
        ++carried_sessions;
        carried_uploads += uploads;
      } else {
        ExecSql(db_, "ROLLBACK TO carry_session; RELEASE carry_session;");
        left.push_back(id);
      }
    }
  }

  // What stays behind: the payload folders that no session of the new database names. When
  // the damaged file could not even be listed, they are all the damaged file's; otherwise those
  // of the sessions that could not be carried.
  std::set<std::string> here;
  {
    SqlStatement q(db_, "SELECT local_session_id FROM local_sessions");
    while (q && q.Step() == SQLITE_ROW) here.insert(ColumnText(q.get(), 0));
  }
  const std::set<std::string> left_set(left.begin(), left.end());
  int left_sessions = 0;
  int left_files = 0;
  std::error_code ec;
  for (fs::directory_iterator it(payloads, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st_ec;
    if (!it->is_directory(st_ec) || st_ec) continue;
    const std::string name = it->path().filename().string();
    if (here.count(name) > 0 || (listed && left_set.count(name) == 0)) continue;
    ++left_sessions;
    std::error_code inner;
    for (fs::directory_iterator f(it->path(), inner); !inner && f != end; f.increment(inner)) {
      if (f->path().string().ends_with(".json.gz")) ++left_files;
    }
  }
  if (listed && left_sessions < static_cast<int>(left.size())) left_sessions = static_cast<int>(left.size());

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
