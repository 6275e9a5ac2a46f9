// The waiting uploads of a damaged database kept aside: its closed sessions whose batches were
// built (complete files beside the database) are carried into the new database, so that what
// was recorded before the damage still reaches the cloud. The damaged file is read past its
// failing pages into a scratch database first (damaged_read.h): every row some read returns
// whole is a candidate. A candidate is carried only when it agrees with what is known of it
// elsewhere (damaged_rows.h) and with what this run's uploads did; a session keeps the totals of
// its drive, and its batch count is counted again from what is carried. What stays behind is
// counted and named, with where its files stay; none of it is uploaded.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "capture/store/damaged_read.h"
#include "capture/store/damaged_rows.h"
#include "capture/store/disk_space.h"
#include "capture/store/owner_text.h"
#include "capture/store/said_text.h"
#include "capture/store/sqlite_util.h"
#include "capture/store/store.h"
#include "capture/store/upload_batch.h"
#include "platform/file_io.h"

namespace omb {

namespace fs = std::filesystem;

namespace {

// The tables a waiting upload needs, in the order they are read.
constexpr const char* kCarriedTables[] = {"local_sessions", "local_laps", "local_upload_batches",
                                          "local_sync_queue"};

// Copies into `read` (a scratch database) every row of the carried tables that a read of the
// damaged file `from` returns whole (see damaged_read.h), until `stop` is set. False when a
// table could not be read at all: then nothing is known of what the file held; or when `read`
// could not take a row now (`unwritten` is then SQLite's result): what the file holds is not
// known yet.
bool ReadDamagedFile(sqlite3* from, sqlite3* read, const std::atomic<bool>& stop, int& unwritten) {
  for (const char* table : kCarriedTables) {
    if (stop.load() || CopyReadableRows(from, read, table, &stop, &unwritten) < 0) return false;
  }
  return true;
}

// The folder SQLite keeps a temporary database in, as its file layer chooses it.
fs::path ScratchFolder() {
  if (sqlite3_temp_directory != nullptr) return sqlite3_temp_directory;
  const char* const folders[] = {std::getenv("SQLITE_TMPDIR"), std::getenv("TMPDIR"), "/var/tmp",
                                 "/usr/tmp", "/tmp"};
  for (const char* folder : folders) {
    struct stat st {};
    if (folder != nullptr && ::stat(folder, &st) == 0 && S_ISDIR(st.st_mode) &&
        ::access(folder, W_OK | X_OK) == 0) {
      return folder;
    }
  }
  return ".";
}

// Calls `take` with each candidate row for `table` in `read`: first those its own reads
// returned, in the order they met them (`own` true), then those the reads of the other tables
// returned, their values taken in order as this table's columns. A page of one table found
// under another holds whole rows of its own table: read under the wrong one, they are still
// candidates of the right one.
//
// A value read from a REAL column that is a whole number was stored as an integer (SQLite keeps
// such reals so) and turned into a real by the read: for another table's column it is the
// integer again.
template <typename Take>
void EachCandidate(sqlite3* read, sqlite3* from, const char* table, Take take) {
  const std::vector<std::string> columns = TableColumns(read, table);
  std::vector<const char*> sources = {table};
  for (const char* other : kCarriedTables) {
    if (std::string_view(other) != table) sources.push_back(other);
  }
  for (const char* source : sources) {
    const bool own = source == sources.front();
    std::vector<bool> real;
    SqlStatement types(from, "SELECT type FROM pragma_table_info(?1)");
    BindText(types.get(), 1, source);
    while (types.Step() == SQLITE_ROW) {
      real.push_back(ColumnText(types.get(), 0).find("REAL") != std::string::npos);
    }
    SqlStatement q(read, ("SELECT * FROM " + QuotedName(source) + " ORDER BY rowid").c_str());
    while (q.Step() == SQLITE_ROW) {
      ReadRow row;
      const int n = std::min(sqlite3_column_count(q.get()), static_cast<int>(columns.size()));
      for (int i = 0; i < n; ++i) {
        SqlCell cell = CellOf(q.get(), i);
        const auto at = static_cast<std::size_t>(i);
        if (!own && at < real.size() && real[at] && cell.type == SQLITE_FLOAT &&
            std::trunc(cell.real) == cell.real && std::fabs(cell.real) < 9.0e18) {
          cell.type = SQLITE_INTEGER;
          cell.integer = static_cast<std::int64_t>(cell.real);
        }
        row.cells[columns[at]] = std::move(cell);
      }
      take(row, own);
    }
  }
}

SqlCell TextCell(const std::string& text) {
  SqlCell c;
  c.type = SQLITE_TEXT;
  c.text = text;
  return c;
}

SqlCell IntCell(std::int64_t n) {
  SqlCell c;
  c.type = SQLITE_INTEGER;
  c.integer = n;
  return c;
}

// A session of the damaged file that agrees, with what agrees of its laps, batches and queue
// rows.
struct SessionCarried {
  ReadRow row;
  std::vector<ReadRow> laps;
  std::map<std::int64_t, ReadRow> batches;  // by sequence
  std::map<std::string, ReadRow> queue;     // by batch id
};

// What the candidates of the damaged file give, once judged.
struct Judged {
  std::map<std::string, SessionCarried> waiting;  // sessions whose uploads wait, by id
  std::set<std::string> finished;                 // sessions whose uploads were finished
  std::map<std::string, int> refused;             // candidate rows that did not agree, by table
  // The first file of a batch that would go on that could not be read, and why: nothing is
  // known of it, so nothing goes on before it can be.
  fs::path unreadable_file;
  std::string unreadable_why;
};

// This run's uploads that a damaged file may no longer hold (see store.h).
struct RunUploads {
  const std::unordered_map<std::string, PendingUploadBatch>& accepted;
  const std::unordered_map<std::string, std::string>& server_ids;
  const std::unordered_set<std::string>& finished;
};

// The sessions whose uploads wait (or were finished) among the candidates of `local_sessions`.
void JudgeSessions(sqlite3* read, sqlite3* from, const RunUploads& run, Judged& out) {
  EachCandidate(read, from, "local_sessions", [&](const ReadRow& row, bool own) {
    // Sessions that never had batches (still recording, discarded, cut short by a crash)
    // have no uploads to judge.
    if (row.Text("sync_status") == "not_started" || row.Text("status") == "recording" ||
        row.Text("status") == "closed_unfinalized") {
      return;
    }
    if (!SessionRowProblem(row).empty()) {
      if (own) ++out.refused["local_sessions"];
      return;
    }
    const std::string id = row.Text("local_session_id");
    if (row.Text("sync_status") == "finished" || run.finished.count(id) > 0) {
      out.finished.insert(id);
    } else if (out.waiting.count(id) == 0) {
      out.waiting[id].row = row;
    }
  });
  for (const std::string& id : out.finished) out.waiting.erase(id);
}

void JudgeLaps(sqlite3* read, sqlite3* from, Judged& out) {
  EachCandidate(read, from, "local_laps", [&](const ReadRow& row, bool own) {
    auto session = out.waiting.find(row.Text("local_session_id"));
    if (session == out.waiting.end()) return;
    if (!LapRowProblem(row).empty()) {
      if (own) ++out.refused["local_laps"];
      return;
    }
    for (const ReadRow& lap : session->second.laps) {
      if (lap.Text("local_lap_id") == row.Text("local_lap_id")) return;
    }
    session->second.laps.push_back(row);
  });
}

// A batch row made from what this run handed out and the cloud accepted.
ReadRow AcceptedBatchRow(const std::string& id, const PendingUploadBatch& b, const fs::path& payloads) {
  ReadRow row;
  row.cells = {
      {"batch_id", TextCell(id)},
      {"local_session_id", TextCell(b.local_session_id)},
      {"sequence", IntCell(b.sequence)},
      {"batch_kind", TextCell(b.batch_kind)},
      {"status", TextCell("synced")},
      {"sample_count", IntCell(b.sample_count)},
      {"payload_path", TextCell(BatchFilePath(payloads, b.local_session_id, id).string())},
      {"payload_sha256", TextCell(b.payload_sha256)},
      {"payload_size", IntCell(b.payload_size)},
      {"content_encoding", TextCell("gzip")},
      {"attempts", IntCell(b.attempts + 1)},
      {"created_at", TextCell(FormatUtcNow())},
      {"synced_at", TextCell(FormatUtcNow())}};
  return row;
}

void JudgeBatches(sqlite3* read, sqlite3* from, const fs::path& payloads, const RunUploads& run,
                  Judged& out) {
  EachCandidate(read, from, "local_upload_batches", [&](ReadRow row, bool own) {
    auto session = out.waiting.find(row.Text("local_session_id"));
    if (session == out.waiting.end() || session->second.batches.count(row.Int("sequence")) > 0) {
      return;
    }
    const std::string id = row.Text("batch_id");
    // A batch the cloud accepted in this run is synced, whatever the file still says.
    if (run.accepted.count(id) > 0) row.cells["status"] = TextCell("synced");
    std::string unreadable;
    const bool agrees = BatchRowProblem(row).empty() &&
                        BatchFileProblem(row, payloads, row.Text("status") != "synced",
                                         &unreadable).empty();
    if (!unreadable.empty()) {
      if (out.unreadable_file.empty()) {
        out.unreadable_file = BatchFilePath(payloads, row.Text("local_session_id"), id);
        out.unreadable_why = unreadable;
      }
      return;
    }
    if (!agrees) {
      if (own) ++out.refused["local_upload_batches"];
      return;
    }
    session->second.batches.emplace(row.Int("sequence"), std::move(row));
  });
  // Batches the cloud accepted in this run whose rows were not read: known from the run.
  for (const auto& [id, b] : run.accepted) {
    auto session = out.waiting.find(b.local_session_id);
    if (session == out.waiting.end() || b.sequence < 1 || b.payload_sha256.empty() ||
        session->second.batches.count(b.sequence) > 0) {
      continue;
    }
    session->second.batches.emplace(b.sequence, AcceptedBatchRow(id, b, payloads));
  }
}

void JudgeQueue(sqlite3* read, sqlite3* from, Judged& out) {
  std::map<std::string, std::string> batch_session;  // batch id -> session id
  for (const auto& [id, s] : out.waiting) {
    for (const auto& [sequence, b] : s.batches) batch_session[b.Text("batch_id")] = id;
  }
  EachCandidate(read, from, "local_sync_queue", [&](const ReadRow& row, bool own) {
    auto owner = batch_session.find(row.Text("batch_id"));
    if (owner == batch_session.end()) return;
    SessionCarried& s = out.waiting[owner->second];
    const ReadRow* batch = nullptr;
    for (const auto& [sequence, b] : s.batches) {
      if (b.Text("batch_id") == owner->first) batch = &b;
    }
    if (batch == nullptr || !QueueRowProblem(row, *batch).empty()) {
      if (own) ++out.refused["local_sync_queue"];
      return;
    }
    s.queue.emplace(owner->first, row);
  });
}

// Judges the candidates read into `read` from the damaged file `from`. Per session, laps, batch and
// queue row the first candidate that agrees is taken; the session's own row must agree for any of
// it to go on.
Judged Judge(sqlite3* read, sqlite3* from, const fs::path& payloads, const RunUploads& run) {
  Judged out;
  JudgeSessions(read, from, run, out);
  JudgeLaps(read, from, out);
  JudgeBatches(read, from, payloads, run, out);
  JudgeQueue(read, from, out);
  // A session goes on with at least one batch.
  std::erase_if(out.waiting, [](const auto& e) { return e.second.batches.empty(); });
  return out;
}

// Inserts `row` into `table` of `to`, the columns it shares with the new table only. SQLite's
// result: SQLITE_OK when it went in (SQLITE_CONSTRAINT for a row that has none of them).
int InsertRow(sqlite3* to, const std::string& table, const ReadRow& row) {
  std::string list;
  std::string marks;
  std::vector<const SqlCell*> values;
  for (const std::string& column : TableColumns(to, table)) {
    if (!row.Has(column)) continue;
    list += (list.empty() ? "" : ",") + QuotedName(column);
    marks += marks.empty() ? "?" : ",?";
    values.push_back(&row.Get(column));
  }
  if (values.empty()) return SQLITE_CONSTRAINT;
  SqlStatement insert(
      to, ("INSERT INTO " + QuotedName(table) + " (" + list + ") VALUES (" + marks + ")").c_str());
  if (!insert) return insert.prepare_result();
  for (std::size_t i = 0; i < values.size(); ++i) {
    BindCell(insert.get(), static_cast<int>(i) + 1, *values[i]);
  }
  const int rc = insert.Step();
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The totals of a carried session: they describe the drive, never only what of it could be
// read. The figures of its own row (which agrees with everything else read of it) stand where
// they account for every lap and sample carried: some of its laps may be on pages no read
// reached, or read but not agree. Figures below what is carried, or none, are counted from the
// laps carried.
void KeepDriveTotals(ReadRow& session, const std::vector<ReadRow>& laps) {
  const auto counted_laps = static_cast<std::int64_t>(laps.size());
  std::int64_t counted_samples = 0;
  for (const ReadRow& lap : laps) counted_samples += lap.Int("sample_count");
  const std::int64_t row_laps = session.Int("total_laps", -1);
  const std::int64_t row_samples = session.Int("total_samples", -1);
  if (row_laps >= counted_laps && row_samples >= counted_samples) return;
  session.cells["total_laps"] = IntCell(counted_laps);
  session.cells["total_samples"] = IntCell(counted_samples);
}

// Writes session `s` (id `id`) into `to`, inside the carry's transaction: its row with the
// totals of its drive and the number of its batches carried, its laps, its batches (named by
// where their files are) and their queue rows (made from the batch rows where none agreed). An
// upload cut short by the damage starts again. The number of its uploads that wait, or -1 when
// it could not be written (nothing of it is then): a row refused for itself (a constraint) is
// the session's alone; a write `to` cannot take now (a full disk, an I/O error: SQLite may have
// ended the whole transaction) is the carry's, given in `cannot_write`.
int CarrySession(sqlite3* to, const std::string& id, SessionCarried s, const fs::path& payloads,
                 const RunUploads& run, const std::string& now, int& cannot_write) {
  ReadRow& session = s.row;
  KeepDriveTotals(session, s.laps);
  session.cells["upload_batch_count"] = IntCell(static_cast<std::int64_t>(s.batches.size()));
  if (auto server = run.server_ids.find(id); server != run.server_ids.end()) {
    session.cells["server_capture_id"] = TextCell(server->second);
  }
  int rc = ExecSqlResult(to, "SAVEPOINT carry_session;");
  const auto insert = [&](const char* table, const ReadRow& row) {
    if (rc == SQLITE_OK) rc = InsertRow(to, table, row);
  };
  insert("local_sessions", session);
  for (const ReadRow& lap : s.laps) insert("local_laps", lap);
  int uploads = 0;
  for (auto& [sequence, batch] : s.batches) {
    const std::string batch_id = batch.Text("batch_id");
    batch.cells["payload_path"] = TextCell(BatchFilePath(payloads, id, batch_id).string());
    const bool cut_short = batch.Text("status") == "uploading";
    if (cut_short) {
      batch.cells["status"] = TextCell("pending");
      batch.cells["last_attempt_at"] = TextCell(now);
    }
    if (batch.Text("status") != "synced") ++uploads;
    ReadRow queue;
    if (auto agreed = s.queue.find(batch_id); agreed != s.queue.end()) queue = agreed->second;
    queue.cells.erase("id");
    queue.cells["entity_type"] = TextCell("batch");
    queue.cells["entity_id"] = TextCell(batch_id);
    queue.cells["batch_id"] = TextCell(batch_id);
    for (const char* column : {"status", "payload_path", "payload_sha256", "payload_size"}) {
      queue.cells[column] = batch.Get(column);
    }
    if (!queue.Has("attempts") || queue.Get("attempts").type != SQLITE_INTEGER) {
      queue.cells["attempts"] =
          batch.Get("attempts").type == SQLITE_INTEGER ? batch.Get("attempts") : IntCell(0);
    }
    if (!queue.Has("created_at")) queue.cells["created_at"] = batch.Get("created_at");
    if (cut_short) queue.cells["last_attempt_at"] = TextCell(now);
    insert("local_upload_batches", batch);
    insert("local_sync_queue", queue);
  }
  if (rc == SQLITE_OK) rc = ExecSqlResult(to, "RELEASE carry_session;");
  if (rc == SQLITE_OK) return uploads;
  if (ClassifyFailure(rc) != SqlFailure::kRefused || sqlite3_get_autocommit(to) != 0) {
    cannot_write = rc;
  } else {
    ExecSql(to, "ROLLBACK TO carry_session; RELEASE carry_session;");
  }
  return -1;
}

// The batch files that the rows of `db` name (see FileKey).
std::set<std::string> NamedFiles(sqlite3* db) {
  std::set<std::string> named;
  for (const char* sql : {"SELECT payload_path FROM local_upload_batches",
                          "SELECT payload_path FROM local_sync_queue WHERE payload_path IS NOT NULL"}) {
    SqlStatement q(db, sql);
    while (q.Step() == SQLITE_ROW) named.insert(BatchFileKey(fs::path(ColumnText(q.get(), 0))));
  }
  return named;
}

// What stays behind: the upload files ("*.json.gz") in the session folders under `payloads`
// that no row of the new database `db` names, by session folder, unless the session's uploads
// were finished. Files the cloud accepted in this run are not among them: they are counted in
// `accepted`.
std::map<std::string, int> LeftBehind(sqlite3* db, const fs::path& payloads,
                                      const std::set<std::string>& finished, const RunUploads& run,
                                      int& accepted) {
  std::set<std::string> named = NamedFiles(db);
  std::set<std::string> sent;
  for (const auto& [id, b] : run.accepted) {
    sent.insert(BatchFileKey(BatchFilePath(payloads, b.local_session_id, id)));
  }
  std::map<std::string, int> left;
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
      if (!file.string().ends_with(".json.gz") || named.count(BatchFileKey(file)) > 0) continue;
      if (sent.count(BatchFileKey(file)) > 0) {
        ++accepted;
      } else {
        ++files;
      }
    }
    if (files > 0) left[name] = files;
  }
  return left;
}

// The damaged file, read only, on SQLite's file layer that takes no lock ("unix-none") in
// exclusive locking mode: its WAL index is then built in this connection's own memory from the
// WAL file, so the read neither waits for a lock some connection holds on the file (of this
// process, the retired one included, or of another) nor trusts the shared memory beside it.
// Where that layer is missing: the default one, waiting for locks as any reader does. Null when
// the file cannot be opened, `why` then saying why.
sqlite3* OpenDamagedForReading(const fs::path& kept, std::string& why) {
  sqlite3* db = nullptr;
  if (sqlite3_vfs_find("unix-none") != nullptr &&
      sqlite3_open_v2(kept.c_str(), &db, SQLITE_OPEN_READONLY, "unix-none") == SQLITE_OK &&
      ExecSql(db, "PRAGMA locking_mode=EXCLUSIVE;")) {
    return db;
  }
  if (db != nullptr) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close(db);
    db = nullptr;
  }
  if (sqlite3_open_v2(kept.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    const int error = db != nullptr ? sqlite3_system_errno(db) : 0;
    why = error != 0 ? std::strerror(error) : db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, LocalSessionStore::kBusyTimeoutMs);
  return db;
}

// How many of SQLite's steps a statement of the carry makes between two looks at a stop.
constexpr int kStopLookEvery = 1000;

// The marker of a damaged file whose carry is not done yet.
constexpr const char* kCarryMarkerSuffix = "-carry";

// What the marker at `marker` says (see WriteCarryMarkerLocked): an empty object when there is
// none, or what it holds is not a marker's (nothing is known then; `garbled`, when given, is
// then set: empty, cut short, or another text). Null when it is there but cannot be read, `why`
// then saying why.
std::optional<nlohmann::json> ReadCarryMarker(const fs::path& marker, std::string& why,
                                              bool* garbled = nullptr) {
  if (garbled != nullptr) *garbled = false;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(marker, ec))) return nlohmann::json::object();
  const std::optional<std::string> text =
      platform::ReadFile(marker, platform::kReadFileDefaultMaxBytes, &why);
  if (!text) return std::nullopt;
  nlohmann::json facts = nlohmann::json::parse(*text, nullptr, false);
  if (facts.is_object()) return facts;
  if (garbled != nullptr) *garbled = true;
  return nlohmann::json::object();
}

// Adds what a marker says its run uploaded (`facts`, see WriteCarryMarkerLocked) to what is
// known, where nothing is known yet.
void JoinMarkerFacts(const nlohmann::json& facts,
                     std::unordered_map<std::string, PendingUploadBatch>& accepted,
                     std::unordered_map<std::string, std::string>& server_ids,
                     std::unordered_set<std::string>& finished) {
  const auto text_of = [](const nlohmann::json& o, const char* key) {
    const auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto int_of = [](const nlohmann::json& o, const char* key) {
    const auto it = o.find(key);
    return it != o.end() && it->is_number_integer() ? it->get<std::int32_t>() : 0;
  };
  if (const auto it = facts.find("accepted"); it != facts.end() && it->is_object()) {
    for (const auto& [id, b] : it->items()) {
      if (!b.is_object() || accepted.count(id) > 0) continue;
      PendingUploadBatch batch;
      batch.batch_id = id;
      batch.local_session_id = text_of(b, "local_session_id");
      batch.sequence = int_of(b, "sequence");
      batch.batch_kind = text_of(b, "batch_kind");
      batch.payload_sha256 = text_of(b, "payload_sha256");
      batch.payload_size = int_of(b, "payload_size");
      batch.sample_count = int_of(b, "sample_count");
      batch.attempts = int_of(b, "attempts");
      accepted.emplace(id, std::move(batch));
    }
  }
  if (const auto it = facts.find("server_ids"); it != facts.end() && it->is_object()) {
    for (const auto& [id, server] : it->items()) {
      if (server.is_string()) server_ids.emplace(id, server.get<std::string>());
    }
  }
  if (const auto it = facts.find("finished"); it != facts.end() && it->is_array()) {
    for (const auto& id : *it) {
      if (id.is_string()) finished.insert(id.get<std::string>());
    }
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

// The upload files left behind, by session (see LeftBehind), as they are told.
struct LeftFiles {
  int sessions = 0;
  int files = 0;
  std::string names;  // "session (n files), ..."
  nlohmann::json by_session = nlohmann::json::object();

  explicit LeftFiles(const std::map<std::string, int>& left)
      : sessions(static_cast<int>(left.size())) {
    for (const auto& [id, n] : left) {
      files += n;
      names += (names.empty() ? "" : ", ") + id + " (" + Counted(n, "file") + ")";
      by_session[id] = n;
    }
  }
};

// What is said of a damaged file's waiting uploads once they are carried: what goes on, what is
// left behind and where, and what the cloud already had.
std::string SaidOfCarry(bool listed, int carried_sessions, int carried_uploads,
                        const LeftFiles& left, int accepted, const fs::path& payloads,
                        const fs::path& kept) {
  std::string said;
  if (carried_sessions > 0) {
    said = "its " + Counted(carried_uploads, "waiting upload") + " of " +
           Counted(carried_sessions, "session") + " go on from the new database";
  } else if (left.sessions == 0) {
    said = listed ? "it held no waiting uploads" : "no upload files of it were found";
  }
  if (left.sessions > 0) {
    if (!said.empty()) said += "; ";
    said += Counted(left.sessions, "session") + " with " + Counted(left.files, "upload file") +
            " could not be read from it and are not uploaded: their files stay in " +
            payloads.string() + ", named only in " + kept.string() + ": " + left.names;
  }
  if (accepted > 0) {
    said += (said.empty() ? "" : "; ") + Counted(accepted, "upload file") +
            " the cloud accepted before the damage " + (accepted == 1 ? "is" : "are") +
            " not sent again";
  }
  return said;
}

}  // namespace

fs::path LocalSessionStore::CarryMarkerOf(const fs::path& kept) {
  return kept.string() + kCarryMarkerSuffix;
}

namespace {

// The system's reason why this program cannot open `file` for reading; empty when it can, or
// when there is no such file. The descriptor is closed at once, which lets go every lock this
// process holds on the file: only for a file SQLite takes no lock on (a WAL file).
std::string WhyUnreadable(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  return errno == ENOENT ? std::string() : std::strerror(errno);
}

}  // namespace

LocalSessionStore::CarryOutcome LocalSessionStore::CarryWaitingUploadsLocked(
    const fs::path& kept, std::unique_lock<std::mutex>* unlocked) {
  if (db_ == nullptr || kept.empty()) return CarryOutcome::kDone;
  if (carry_stopped_.load()) return CarryOutcome::kStopped;
  const fs::path payloads = path_.parent_path() / "sync_payloads";
  // What the run that kept the file aside uploaded, when that was another run: without it, what
  // that run sent could be sent again. Neither the file nor its marker is taken for empty when it
  // cannot be read: the carry waits for a start that can read them.
  std::string why;
  const std::optional<nlohmann::json> marker = ReadCarryMarker(CarryMarkerOf(kept), why);
  if (!marker) {
    SayCarryWaitsLocked(kept, CarryMarkerOf(kept), why);
    return CarryOutcome::kWaits;
  }
  struct stat st {};
  if (::lstat(kept.c_str(), &st) != 0) {
    SayCarryWaitsLocked(kept, kept, std::strerror(errno));
    return CarryOutcome::kWaits;
  }
  if (why = WhyUnreadable(kept.string() + "-wal"); !why.empty()) {
    SayCarryWaitsLocked(kept, kept.string() + "-wal", why);
    return CarryOutcome::kWaits;
  }
  // The damaged file's connection stays open with the store's other connections to that file
  // until Close, which closes it without a checkpoint: closing its descriptor now would let go
  // every lock this process holds on the file (such locks belong to the process), the one of
  // the store's retired connection included.
  // A carry tried again in the same run reads on the connection of its first try.
  sqlite3*& from = carry_readers_[kept.string()];
  if (from == nullptr) {
    from = OpenDamagedForReading(kept, why);
    if (from == nullptr) {
      carry_readers_.erase(kept.string());
      SayCarryWaitsLocked(kept, kept, why);
      return CarryOutcome::kWaits;
    }
    sqlite3_db_config(from, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    retired_.push_back(from);
  }
  struct Scratch {
    sqlite3* db;
    ~Scratch() { sqlite3_close(db); }
  } scratch{OpenScratch()};
  if (scratch.db == nullptr) {
    SayCarryCannotBeWrittenLocked(kept, ScratchFolder(), SQLITE_NOMEM, NoRoom::kNone);
    return CarryOutcome::kCannotWrite;
  }
  // A stop ends every statement of the carry at once (a scan of a large table included), and
  // the reads' loops at their next row.
  for (sqlite3* db : {from, scratch.db}) {
    if (db == nullptr) continue;
    sqlite3_progress_handler(
        db, kStopLookEvery,
        [](void* stopped) { return static_cast<std::atomic<bool>*>(stopped)->load() ? 1 : 0; },
        &carry_stopped_);
  }

  // A copy: it is also read while the store's lock is let go. What the run that kept the file
  // aside uploaded, when that was another run, joins it.
  UploadsThisRun uploads = uploads_this_run_;
  JoinMarkerFacts(*marker, uploads.accepted, uploads.server_ids, uploads.finished);
  const RunUploads run{uploads.accepted, uploads.server_ids, uploads.finished};
  // What a read of the damaged file returns, judged.
  Judged judged;
  if (unlocked != nullptr) unlocked->unlock();
  if (carry_hook_) carry_hook_();
  int unwritten = SQLITE_OK;
  const bool listed = ReadDamagedFile(from, scratch.db, carry_stopped_, unwritten);
  if (listed && !carry_stopped_.load()) judged = Judge(scratch.db, from, payloads, run);
  // A read or a judgement cut short says nothing true of the file.
  const bool stopped = carry_stopped_.load();
  if (unlocked != nullptr) unlocked->lock();
  if (db_ == nullptr || stopped) return CarryOutcome::kStopped;
  // Rows the scratch database could not take are not known to be missing from the file.
  if (unwritten != SQLITE_OK) {
    SayCarryCannotBeWrittenLocked(kept, ScratchFolder(), unwritten,
                                  NoRoomOf(scratch.db, unwritten));
    return CarryOutcome::kCannotWrite;
  }
  // A batch file that cannot be read is not taken for damage: its session would go on without
  // it, or be left behind.
  if (!judged.unreadable_file.empty()) {
    SayCarryWaitsLocked(kept, judged.unreadable_file, judged.unreadable_why);
    return CarryOutcome::kWaits;
  }
  std::set<std::string> finished = judged.finished;
  finished.insert(run.finished.begin(), run.finished.end());

  // One transaction: a write the new database cannot take now (a full disk, an I/O error,
  // another program's write lock) takes all of it back, and the carry waits, its marker kept, for
  // a pass or a start that can write it. Nothing of it is then carried twice, or said to be left
  // behind. A transaction another operation's failed commit left open is committed first.
  int cannot_write = sqlite3_get_autocommit(db_) != 0 ? SQLITE_OK : ExecSqlResult(db_, "COMMIT;");
  if (cannot_write == SQLITE_OK) cannot_write = ExecSqlResult(db_, "BEGIN IMMEDIATE;");
  const bool began = cannot_write == SQLITE_OK;
  int carried_sessions = 0;
  int carried_uploads = 0;
  const std::string now = FormatUtcNow();
  // Oldest first, as they were recorded.
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& [id, s] : judged.waiting) order.emplace_back(s.row.Text("started_at"), id);
  std::sort(order.begin(), order.end());
  for (const auto& [started, id] : order) {
    if (cannot_write != SQLITE_OK) break;
    const int uploads =
        CarrySession(db_, id, std::move(judged.waiting[id]), payloads, run, now, cannot_write);
    if (uploads < 0) continue;
    ++carried_sessions;
    carried_uploads += uploads;
  }

  int accepted = 0;
  std::map<std::string, int> left;
  if (cannot_write == SQLITE_OK) {
    left = LeftBehind(db_, payloads, finished, run, accepted);
    cannot_write = ExecSqlResult(db_, "COMMIT;");
  }
  if (cannot_write != SQLITE_OK) {
    const NoRoom no_room = NoRoomOf(db_, cannot_write);
    if (began && sqlite3_get_autocommit(db_) == 0) ExecSql(db_, "ROLLBACK;");
    SayCarryCannotBeWrittenLocked(kept, path_.parent_path(), cannot_write, no_room);
    return CarryOutcome::kCannotWrite;
  }
  NoteDiskWroteLocked(path_.parent_path());
  const LeftFiles left_files(left);
  const std::string said = SaidOfCarry(listed, carried_sessions, carried_uploads, left_files,
                                       accepted, payloads, kept);
  const std::string line = path_.filename().string() + " kept as " + kept.filename().string() +
                           ": " + said;
  SayLocked("local_store.damaged_uploads",
            {{"kept_as", kept.string()},
             {"sessions_carried", carried_sessions},
             {"uploads_carried", carried_uploads},
             {"sessions_left", left_files.sessions},
             {"upload_files_left", left_files.files},
             {"upload_files_left_by_session", left_files.by_session},
             {"upload_files_accepted_before", accepted},
             {"rows_refused", judged.refused},
             {"payload_folder", payloads.string()}},
            left_files.sessions > 0 ? "error" : "info", line);
  {
    // A file an earlier run kept aside is said as it is carried.
    std::lock_guard<std::mutex> lock(status_mutex_);
    damaged_notice_ = damaged_notice_.empty() ? line : damaged_notice_ + "; " + said;
  }
  std::error_code ec;
  fs::remove(CarryMarkerOf(kept), ec);
  return CarryOutcome::kDone;
}

void LocalSessionStore::SayCarryWaitsLocked(const fs::path& kept, const fs::path& file,
                                            const std::string& why) {
  const fs::path payloads = path_.parent_path() / "sync_payloads";
  std::string line = path_.filename().string() + " kept as " + kept.filename().string() +
                     ": its waiting uploads cannot be carried: " + file.string() + ": " + why;
  struct stat st {};
  const bool missing = ::lstat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
  if (!missing) {
    line = WithOwnerAndMode(std::move(line), file) +
           "; they are carried at the first start that can read it";
  } else {
    line += "; they are carried at the first start that finds it there (removing " +
            CarryMarkerOf(kept).string() + " gives them up)";
  }
  line += ", and their upload files stay in " + payloads.string();
  SayLocked("local_store.damaged_uploads_waiting",
            {{"kept_as", kept.string()},
             {"path", file.string()},
             {"reason", why},
             {"payload_folder", payloads.string()}},
            "error", line);
  std::lock_guard<std::mutex> lock(status_mutex_);
  damaged_notice_ = damaged_notice_.empty() ? line : damaged_notice_ + "; " + line;
}

void LocalSessionStore::SayCarryCannotBeWrittenLocked(const fs::path& kept,
                                                      const fs::path& written_in, int rc,
                                                      NoRoom no_room) {
  const fs::path folder = written_in.empty() ? fs::path(".") : written_in;
  const bool disk_full = no_room != NoRoom::kNone;
  const fs::path payloads = path_.parent_path() / "sync_payloads";
  const std::string waits = std::string("they wait, nothing of them is lost, and they are carried ") +
                            (disk_full ? "once there is room" : "at a later try") +
                            " (their upload files stay in " + payloads.string() + ")";
  const std::string line = path_.filename().string() + " kept as " + kept.filename().string() +
                           ": its waiting uploads cannot be carried now (" +
                           (disk_full ? NoRoomText(no_room, folder)
                                      : folder.string() + ": " + sqlite3_errstr(rc)) +
                           "): " + waits;
  bool say = false;
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    carry_tried_at_ = std::chrono::steady_clock::now();
    carry_folder_ = folder;
    carry_no_room_ = no_room;
    carry_room_ = disk_full ? RoomLeft(no_room, folder) : std::nullopt;
    say = carry_cannot_write_said_ != line;
    carry_cannot_write_said_ = line;
    if (say) damaged_notice_ = damaged_notice_.empty() ? line : damaged_notice_ + "; " + line;
  }
  carry_cannot_write_ = true;
  // A full disk is said as one, whatever meets it.
  if (disk_full) {
    const std::string uploads = "the waiting uploads of " + kept.filename().string() +
                                " (a damaged queue database kept aside)";
    SayDiskFullLocked(no_room, folder,
                      folder == path_.parent_path()
                          ? uploads + " cannot be carried into the new database"
                          : "the temporary copy that " + uploads + " are read into cannot be written",
                      waits);
    return;
  }
  if (!say) return;
  SayLocked("local_store.damaged_uploads_waiting",
            {{"kept_as", kept.string()},
             {"reason", sqlite3_errstr(rc)},
             {"payload_folder", payloads.string()}},
            "error", line);
}

bool LocalSessionStore::CarryRetryDue() {
  fs::path folder;
  NoRoom why;
  std::optional<std::uint64_t> room;
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (std::chrono::steady_clock::now() - carry_tried_at_ < kCarryRetryPeriod) return false;
    folder = carry_folder_;
    why = carry_no_room_;
    room = carry_room_;
  }
  if (!room) return true;
  const std::optional<std::uint64_t> now = RoomLeft(why, folder);
  return !now || *now > *room;
}

bool LocalSessionStore::WriteCarryMarkerLocked(const fs::path& kept, const nlohmann::json* moving,
                                               std::string* error) {
  const fs::path marker = CarryMarkerOf(kept);
  // What an earlier write said stays: the facts of the run that kept the file aside, when a
  // later one writes it again.
  std::string why;
  const std::optional<nlohmann::json> before = ReadCarryMarker(marker, why);
  if (!before) {
    if (error != nullptr) *error = marker.string() + ": " + why;
    return false;
  }
  UploadsThisRun facts = uploads_this_run_;
  JoinMarkerFacts(*before, facts.accepted, facts.server_ids, facts.finished);
  nlohmann::json accepted = nlohmann::json::object();
  for (const auto& [id, b] : facts.accepted) {
    accepted[id] = {{"local_session_id", b.local_session_id}, {"sequence", b.sequence},
                    {"batch_kind", b.batch_kind},             {"payload_sha256", b.payload_sha256},
                    {"payload_size", b.payload_size},         {"sample_count", b.sample_count},
                    {"attempts", b.attempts}};
  }
  nlohmann::json server_ids = nlohmann::json::object();
  for (const auto& [id, server] : facts.server_ids) server_ids[id] = server;
  nlohmann::json finished = nlohmann::json::array();
  for (const std::string& id : facts.finished) finished.push_back(id);
  nlohmann::json written = {{"accepted", std::move(accepted)},
                            {"server_ids", std::move(server_ids)},
                            {"finished", std::move(finished)}};
  if (moving != nullptr) written["moving"] = *moving;
  return platform::WriteFileAtomically(marker, DumpJson(written) + "\n", error);
}

bool LocalSessionStore::GarbledCarryMarkerWaitsLocked(const fs::path& kept) {
  const fs::path marker = CarryMarkerOf(kept);
  // Something waits on it while the kept file or its WAL (the rows it holds) is there, or may be:
  // only a file that is surely not there counts as gone.
  const auto gone = [](const fs::path& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
  };
  const bool waits = !gone(kept) || !gone(kept.string() + "-wal");
  std::error_code ec;
  const std::string what = fs::file_size(marker, ec) == 0 && !ec
                               ? "it is empty"
                               : "its text is cut short or is not a carry marker's";
  std::string line = marker.string() + " cannot be read (" + what + "): ";
  if (waits) {
    line += "what the run that kept " + kept.filename().string() +
            " aside uploaded is not known, so an upload of it that the cloud accepted in that run "
            "may be sent again; its waiting uploads are carried as before";
  } else {
    line += "neither " + kept.string() +
            " nor its WAL is there, so it announced a set-aside that was never made (a damaged "
            "database is set aside again when it is met); it is removed";
  }
  SayLocked("local_store.carry_marker_unreadable",
            {{"marker", marker.string()}, {"kept_as", kept.string()}, {"removed", !waits}},
            waits ? "error" : "info", line);
  // Written again as a marker of what this run uploads: said once.
  if (waits) WriteCarryMarkerLocked(kept);
  return waits;
}

void LocalSessionStore::FindCarriesLeftLocked() {
  const std::string lead = path_.stem().string() + ".damaged-";
  const std::string tail = path_.extension().string() + kCarryMarkerSuffix;
  const fs::path folder = path_.parent_path().empty() ? fs::path(".") : path_.parent_path();
  // All of them first: finishing a set-aside changes the folder.
  std::vector<fs::path> markers;
  std::vector<fs::path> temporaries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(lead)) continue;
    if (name.ends_with(tail)) markers.push_back(it->path());
    if (name.ends_with(tail + ".tmp")) temporaries.push_back(it->path());
  }
  // A marker's temporary file, left by an end of the program while it was written: the marker
  // it was to become was never there (nothing was moved after it), or is there as it was.
  for (const fs::path& temporary : temporaries) fs::remove(temporary, ec);
  std::sort(markers.begin(), markers.end());
  for (const fs::path& marker : markers) {
    const std::string name = marker.string();
    const fs::path kept = name.substr(0, name.size() - std::strlen(kCarryMarkerSuffix));
    if (std::find(carries_due_.begin(), carries_due_.end(), kept) != carries_due_.end()) continue;
    // A set-aside the program's end cut short is finished first. A kept file that is not there,
    // or that cannot be read, is said by its carry, which waits for it.
    std::string why;
    bool garbled = false;
    const std::optional<nlohmann::json> facts = ReadCarryMarker(marker, why, &garbled);
    if (garbled && !GarbledCarryMarkerWaitsLocked(kept)) {
      fs::remove(marker, ec);
      continue;
    }
    if (facts && facts->contains("moving") && (*facts)["moving"].is_object()) {
      if (!FinishSetAsideLocked(kept, (*facts)["moving"])) {
        // It announced a set-aside that was never made.
        fs::remove(marker, ec);
        continue;
      }
      if (fs::exists(fs::symlink_status(kept, ec))) WriteCarryMarkerLocked(kept);
    }
    carries_due_.push_back(kept);
  }
  carry_due_ = !carries_due_.empty();
}

}  // namespace omb
