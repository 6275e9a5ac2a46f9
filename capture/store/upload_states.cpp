// Batch upload states: the sync worker's choice of the next batches and its records of what
// happened to each batch and session on the server.

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <tuple>

#include "capture/store/damage_check.h"
#include "capture/store/damaged_rows.h"
#include "capture/store/disk_space.h"
#include "capture/store/owner_text.h"
#include "capture/store/said_text.h"
#include "capture/store/sqlite_util.h"
#include "capture/store/store.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace omb {

namespace fs = std::filesystem;

namespace {

// Rule of the choice: a batch goes only when every earlier batch of its session is "synced";
// its own row and its queue row must be waiting ("pending"/"failed", "quarantine" on request);
// and its session's build must be complete, so that a session is never seen half-built.
constexpr const char* kNextBatches =
    "SELECT b.local_session_id, s.local_capture_id, s.server_capture_id, b.batch_id, "
    "b.sequence, b.batch_kind, b.payload_path, b.payload_sha256, b.payload_size, "
    "b.sample_count, q.attempts "
    "FROM local_upload_batches b "
    "JOIN local_sessions s ON s.local_session_id = b.local_session_id "
    "JOIN local_sync_queue q ON q.batch_id = b.batch_id "
    "WHERE (q.status IN ('pending','failed') OR (?1 AND q.status = 'quarantine')) "
    "AND (b.status IS NULL OR b.status IN ('pending','failed') "
    "     OR (?1 AND b.status = 'quarantine')) "
    "AND COALESCE(s.upload_batch_count, 0) > 0 "
    "AND NOT EXISTS (SELECT 1 FROM local_upload_batches e "
    "                WHERE e.local_session_id = b.local_session_id "
    "                AND e.sequence < b.sequence "
    "                AND COALESCE(e.status, 'pending') <> 'synced') "
    "ORDER BY s.started_at ASC, b.local_session_id ASC, b.sequence ASC "
    "LIMIT ?2";

// What follows a refusal for good of `it` (say "it", "the finish"): sent again while
// quarantined uploads are, or what to do to have `them` sent again.
std::string WhatFollowsARefusal(bool sent_again, const std::string& it, const std::string& them) {
  return sent_again ? it + " is sent again on later passes while \"send_quarantine\" is set in "
                           "config.json, and this is not said again in this run"
                    : "once what the cloud refused is mended, set \"send_quarantine\": true in "
                      "config.json and start the program again to send " + them + " again";
}

// The short form of what holds a session back, for the diagnostics: `what`, what to do, then
// the cloud's answer, which a field of limited length may cut.
std::string HeldBackNotice(const std::string& what, bool sent_again, const std::string& answer) {
  return what + (sent_again ? ": it is sent again while \"send_quarantine\" is set in config.json"
                            : ": once mended, set \"send_quarantine\": true in config.json and "
                              "start again") +
         " (the cloud said " + answer + ")";
}

// A batch that holds its session back, as what is said of it names it: its session, its place,
// and how many of the session's later batches wait behind it.
struct HeldBackBatch {
  std::string session;
  std::int32_t sequence = 0;
  std::int32_t later = 0;

  std::string Name() const {
    return "batch " + std::to_string(sequence) + " of session " + session;
  }
  std::string HoldsBack() const {
    std::string text = "holds session " + session + " back (";
    if (later > 0) {
      text += "its " + std::to_string(later) +
              (later == 1 ? " later batch waits" : " later batches wait") + " behind it; ";
    }
    return text + "the session is not finished at the cloud)";
  }
};

HeldBackBatch HeldBackBatchOf(sqlite3* db, const std::string& batch_id) {
  SqlStatement q(db,
                 "SELECT b.local_session_id, b.sequence, "
                 "(SELECT COUNT(*) FROM local_upload_batches e "
                 " WHERE e.local_session_id = b.local_session_id AND e.sequence > b.sequence "
                 " AND COALESCE(e.status, 'pending') <> 'synced') "
                 "FROM local_upload_batches b WHERE b.batch_id = ?1");
  BindText(q.get(), 1, batch_id);
  HeldBackBatch b;
  if (q.Step() == SQLITE_ROW) {
    b.session = ColumnText(q.get(), 0);
    b.sequence = sqlite3_column_int(q.get(), 1);
    b.later = sqlite3_column_int(q.get(), 2);
  }
  return b;
}

// A batch's error while its body is refused as not its file (MarkBatchBodyRefused), keeping the
// refusals in a row: "body refused since <time text>, <n> in a row: <the cloud's answer>".
constexpr std::string_view kBodyRefusedSince = "body refused since ";
constexpr std::string_view kBodyRefusedInARow = " in a row: ";
constexpr std::int32_t kMostBodyRefusalsKept = 999999999;  // nine digits

std::string BodyRefusedError(const LocalSessionStore::BodyRefusals& refusals,
                             const std::string& answer) {
  return std::string(kBodyRefusedSince) + FormatUtcTime(refusals.since) + ", " +
         std::to_string(refusals.in_a_row) + std::string(kBodyRefusedInARow) + answer;
}

// The refusals an error written by BodyRefusedError keeps; none in any other text.
std::optional<LocalSessionStore::BodyRefusals> BodyRefusalsIn(std::string_view error) {
  if (!error.starts_with(kBodyRefusedSince)) return std::nullopt;
  error.remove_prefix(kBodyRefusedSince.size());
  const std::size_t comma = error.find(", ");
  const std::size_t end = error.find(kBodyRefusedInARow);
  if (comma == std::string_view::npos || end == std::string_view::npos || end <= comma + 2) {
    return std::nullopt;
  }
  const std::optional<std::chrono::system_clock::time_point> since =
      ParseUtcTime(error.substr(0, comma));
  const std::optional<std::int32_t> count =
      platform::ParseInt32(error.substr(comma + 2, end - comma - 2));
  if (!since || !count || *count < 1 || *count > kMostBodyRefusalsKept) return std::nullopt;
  return LocalSessionStore::BodyRefusals{*count, *since};
}

}  // namespace

std::vector<PendingUploadBatch> LocalSessionStore::NextUploadableBatches(
    const std::string& target_name, std::int32_t max_count, bool include_quarantine) {
  std::vector<PendingUploadBatch> out;
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return out;
  WriteQueuedSamplesIfDueLocked();
  const std::size_t wanted = static_cast<std::size_t>(max_count < 1 ? 1 : max_count);
  // The query's own choice (its first `wanted` rows), for the comparison below. Its later rows
  // are read only while some of the first wait for their files: a batch that cannot be sent
  // holds no other session back.
  std::vector<PendingUploadBatch> chosen;
  SqlStatement stmt(db_, kNextBatches);
  BindInt(stmt.get(), 1, include_quarantine ? 1 : 0);
  BindInt(stmt.get(), 2, -1);  // no limit
  while (out.size() < wanted && stmt.Step() == SQLITE_ROW) {
    sqlite3_stmt* s = stmt.get();
    PendingUploadBatch b;
    b.local_session_id = ColumnText(s, 0);
    b.local_capture_id = ColumnText(s, 1);
    b.server_capture_id = ColumnText(s, 2);
    b.batch_id = ColumnText(s, 3);
    b.target_name = target_name;
    b.sequence = sqlite3_column_int(s, 4);
    b.batch_kind = ColumnText(s, 5);
    b.payload_path = ColumnText(s, 6);
    b.payload_sha256 = ColumnText(s, 7);
    b.payload_size = sqlite3_column_int(s, 8);
    b.sample_count = sqlite3_column_int(s, 9);
    b.attempts = sqlite3_column_int(s, 10);
    if (chosen.size() < wanted) chosen.push_back(b);
    // Nothing goes to the cloud from rows that are not what the store wrote, nor with a file
    // that is not the one its row describes: a session row stitched from other pages, or a
    // batch row whose path or digest a garbled page rewrote, reads without an error.
    bool waits = false;
    std::string problem = HandedOutProblemLocked(b);
    if (problem.empty()) problem = HandedOutFileProblemLocked(b, waits);
    if (!problem.empty()) {
      NoteDamageLocked(problem);
    } else if (!waits) {
      out.push_back(std::move(b));
    }
  }
  sqlite3_reset(stmt.get());
  // A short answer may be all there is, or what a damaged index lets through: read again
  // without the indexes, at most once a period (on a large file the plain read costs tens of
  // milliseconds, and an idle sync worker asks every second or two).
  const auto now = platform::SteadyNow();
  if (chosen.size() < wanted && now >= next_plain_choice_) {
    next_plain_choice_ = now + kPlainChoicePeriod;
    CompareNextBatchesLocked(chosen, max_count, include_quarantine);
  }
  for (const PendingUploadBatch& b : out) uploads_this_run_.handed_out[b.batch_id] = b;
  return out;
}

std::string LocalSessionStore::HandedOutProblemLocked(const PendingUploadBatch& b) {
  // Each row once a run: the store's own changes keep it what it was.
  for (const auto& [table, key, id] :
       {std::tuple{"local_sessions", "local_session_id", &b.local_session_id},
        std::tuple{"local_upload_batches", "batch_id", &b.batch_id}}) {
    if (rows_judged_.count(*id) > 0) continue;
    SqlStatement q(db_, (std::string("SELECT * FROM ") + table + " WHERE " + key + "=?1").c_str());
    BindText(q.get(), 1, *id);
    // The choice read it a moment ago: a lookup that does not find it disagrees.
    if (q.Step() != SQLITE_ROW) return CheckUploadTablesLocked();
    const ReadRow row = ReadRowOf(q.get());
    const std::string problem =
        table == std::string_view("local_sessions") ? SessionRowProblem(row) : BatchRowProblem(row);
    if (!problem.empty()) return std::string(table) + ": the row of " + *id + ": " + problem;
    rows_judged_.insert(*id);
  }
  return {};
}

std::string LocalSessionStore::HandedOutFileProblemLocked(PendingUploadBatch& b, bool& waits) {
  waits = false;
  const fs::path named = b.payload_path;
  std::string problem = BatchFileNameProblem(named, b.local_session_id, b.batch_id);
  if (problem.empty()) {
    const fs::path payloads = path_.parent_path() / "sync_payloads";
    const fs::path in_use = BatchFilePath(payloads, b.local_session_id, b.batch_id);
    std::string unreadable;
    const fs::path found =
        FindBatchFile(payloads, b.local_session_id, b.batch_id, named, &unreadable);
    const std::string of_batch = "the upload file of batch " + std::to_string(b.sequence) +
                                 " of session " + b.local_session_id;
    // A file that is not there, or that this user may not read, is no damage of the database:
    // the batch waits for it (it may come back, or be given back), looked for again at each
    // hand-out, and why is said once.
    auto cannot_be_read = [&](const fs::path& file) {
      waits = true;
      const std::string line =
          WithOwnerAndMode(of_batch + " cannot be read: " + file.string() + ": " + unreadable,
                           file) +
          "; the session's uploads wait until it can be read";
      SayWaitingFileLocked(b, "local_store.upload_file_unreadable", line,
                           {{"path", file.string()}, {"reason", unreadable}});
      return std::string();
    };
    if (found.empty() && !unreadable.empty()) return cannot_be_read(in_use);
    if (found.empty()) {
      waits = true;
      std::string line = of_batch + " is missing: it is not at " + in_use.string();
      nlohmann::json looked_at = nlohmann::json::array({in_use.string()});
      if (named != in_use) {
        line += " nor at " + named.string();
        looked_at.push_back(named.string());
      }
      line += "; the session's uploads wait for it";
      SayWaitingFileLocked(b, "local_store.upload_file_missing", line,
                           {{"looked_at", std::move(looked_at)}});
      return {};
    }
    b.payload_path = found;
    // The digest once per state of the file and of what the row says of it: the sync worker
    // asks on every pass, and a batch the cloud keeps refusing is handed out again and again.
    // The state is taken before the file is read, so that a change while it is read is judged
    // again. Its time of change is the ctime: a byte changed in place with the modification
    // time put back still moves it, and so does a change of owner or mode.
    FileJudged state{found.string(), b.payload_sha256, b.payload_size};
    struct stat st {};
    if (::stat(found.c_str(), &st) == 0) {
      state.device = st.st_dev;
      state.inode = st.st_ino;
      state.bytes = st.st_size;
      state.changed_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    }
    auto judged = files_judged_.find(b.batch_id);
    if (judged != files_judged_.end() && judged->second == state) return {};
    files_judged_.erase(b.batch_id);
    problem = BatchFileContentProblem(found, b.payload_size, b.payload_sha256, true, &unreadable);
    if (!unreadable.empty()) return cannot_be_read(found);
    waiting_files_said_.erase(b.batch_id);
    if (problem.empty()) {
      files_judged_[b.batch_id] = std::move(state);
      return {};
    }
    problem += " (" + found.string() + ")";
  }
  return "local_upload_batches: the row of " + b.batch_id + ": " + problem;
}

void LocalSessionStore::SayWaitingFileLocked(const PendingUploadBatch& b, const char* event,
                                             const std::string& line, nlohmann::json fields) {
  auto said = waiting_files_said_.find(b.batch_id);
  if (said != waiting_files_said_.end() && said->second == line) return;
  waiting_files_said_[b.batch_id] = line;
  fields["error"] = line;
  fields["local_session_id"] = b.local_session_id;
  fields["batch_id"] = b.batch_id;
  SayLocked(event, std::move(fields), "error", line);
}

void LocalSessionStore::CompareNextBatchesLocked(const std::vector<PendingUploadBatch>& chosen,
                                                 std::int32_t max_count, bool include_quarantine) {
  const std::vector<std::string> by_scans = NextBatchIdsByScans(db_, max_count, include_quarantine);
  bool same = by_scans.size() == chosen.size();
  for (std::size_t i = 0; same && i < chosen.size(); ++i) same = chosen[i].batch_id == by_scans[i];
  if (same) return;
  // A batch only the plain read chose: its rows may hold what the store never wrote (a session
  // row's zeroed tail keeps it from the choice), else the tables' check names the damage.
  for (const std::string& id : by_scans) {
    if (std::any_of(chosen.begin(), chosen.end(), [&](const auto& b) { return b.batch_id == id; })) continue;
    PendingUploadBatch b;
    b.batch_id = id;
    b.local_session_id = id.substr(0, id.rfind("-batch-"));
    const std::string problem = HandedOutProblemLocked(b);
    if (!problem.empty()) {
      NoteDamageLocked(problem);
      return;
    }
  }
  CheckUploadTablesLocked();
}

namespace {

// The first failure among the statements of an update: SQLite's result, and whether it was for
// want of room (asked at once, before anything else runs on the connection).
struct UpdateFailure {
  int rc = SQLITE_OK;
  NoRoom no_room = NoRoom::kNone;
  // True when `result`, of a call on `db`, is `wanted`; else it is kept, when it is the first.
  bool Check(sqlite3* db, int result, int wanted) {
    if (result == wanted) return true;
    if (rc == SQLITE_OK) {
      rc = result;
      no_room = NoRoomOf(db, result);
    }
    return false;
  }
};

// Runs `steps` as one unit: either all of their changes stay or none does, so a batch row and
// its queue rows never disagree after a failed statement. A savepoint, so that it also nests
// inside a transaction a failed commit may have left open. True when they all went through;
// `f` keeps why they did not.
template <typename Steps>
bool InOneTransaction(sqlite3* db, Steps steps, UpdateFailure& f) {
  const bool outermost = sqlite3_get_autocommit(db) != 0;
  if (!f.Check(db, ExecSqlResult(db, "SAVEPOINT batch_state;"), SQLITE_OK)) return false;
  const bool done = steps();
  if (!done) ExecSql(db, "ROLLBACK TO batch_state;");
  const bool released = f.Check(db, ExecSqlResult(db, "RELEASE batch_state;"), SQLITE_OK);
  // A commit that could not be made (another program's lock) leaves the transaction open: what
  // it holds is reported as not written, so it must not go in with a later commit either.
  if (!released && outermost && sqlite3_get_autocommit(db) == 0) ExecSql(db, "ROLLBACK;");
  return released && done;
}

// The batch row, then its queue rows, with the same values bound to both statements; false
// as soon as one of them fails (kept in `f`). `found` is cleared when one of them changed no
// row: the batch the sync worker read a moment ago is not where a lookup of it leads.
template <typename Bind>
bool UpdateBatchAndQueue(sqlite3* db, const char* batch_sql, const char* queue_sql, Bind bind,
                         bool& found, UpdateFailure& f) {
  for (const char* sql : {batch_sql, queue_sql}) {
    SqlStatement stmt(db, sql);
    if (!f.Check(db, stmt.prepare_result(), SQLITE_OK)) return false;
    bind(stmt.get());
    if (!f.Check(db, stmt.Step(), SQLITE_DONE)) return false;
    if (sqlite3_changes(db) == 0) found = false;
  }
  return true;
}

bool MarkFailedRows(sqlite3* db, const std::string& batch_id, const std::string& error,
                    bool& found, UpdateFailure& failure) {
  const std::string now = FormatUtcNow();
  return UpdateBatchAndQueue(
      db,
      "UPDATE local_upload_batches SET status='failed', error=?1, "
      "last_attempt_at=?2 WHERE batch_id=?3",
      "UPDATE local_sync_queue SET status='failed', error=?1, "
      "last_attempt_at=?2 WHERE batch_id=?3",
      [&](sqlite3_stmt* s) {
        BindText(s, 1, error);
        BindText(s, 2, now);
        BindText(s, 3, batch_id);
      },
      found, failure);
}

// A batch's row and its queue rows given `set` (where ?1 is the time `at`), as one unit.
bool SetBatchAndQueue(sqlite3* db, const std::string& set, const std::string& batch_id,
                      const std::string& at, bool& found, UpdateFailure& failure) {
  const std::string batch_sql = "UPDATE local_upload_batches SET " + set + " WHERE batch_id=?2";
  const std::string queue_sql = "UPDATE local_sync_queue SET " + set + " WHERE batch_id=?2";
  return InOneTransaction(
      db,
      [&] {
        return UpdateBatchAndQueue(
            db, batch_sql.c_str(), queue_sql.c_str(),
            [&](sqlite3_stmt* s) {
              BindText(s, 1, at);
              BindText(s, 2, batch_id);
            },
            found, failure);
      },
      failure);
}

// A batch and its queue rows "failed" with `error`, as one unit.
bool WriteFailed(sqlite3* db, const std::string& batch_id, const std::string& error, bool& found,
                 UpdateFailure& failure) {
  return InOneTransaction(
      db, [&] { return MarkFailedRows(db, batch_id, error, found, failure); }, failure);
}

// A batch and its queue rows "synced" at `at`.
bool WriteSynced(sqlite3* db, const std::string& batch_id, const std::string& at, bool& found,
                 UpdateFailure& failure) {
  return SetBatchAndQueue(db, "status='synced', synced_at=?1, error=NULL", batch_id, at, found,
                          failure);
}

// One statement on a session's row, `bind` giving its parameters; false when it failed (kept
// in `failure`).
template <typename Bind>
bool UpdateSession(sqlite3* db, const char* sql, Bind bind, UpdateFailure& failure) {
  SqlStatement stmt(db, sql);
  if (!failure.Check(db, stmt.prepare_result(), SQLITE_OK)) return false;
  bind(stmt.get());
  return failure.Check(db, stmt.Step(), SQLITE_DONE);
}

bool WriteServerCaptureId(sqlite3* db, const std::string& local_session_id,
                          const std::string& server_capture_id, UpdateFailure& failure) {
  return UpdateSession(db,
                       "UPDATE local_sessions SET server_capture_id=?, sync_status='uploading', "
                       "updated_at=? WHERE local_session_id=?",
                       [&](sqlite3_stmt* s) {
                         BindText(s, 1, server_capture_id);
                         BindText(s, 2, FormatUtcNow());
                         BindText(s, 3, local_session_id);
                       },
                       failure);
}

// Finished, no error left (what an earlier finish left there, sent or failed, is over).
bool WriteSessionFinished(sqlite3* db, const std::string& local_session_id,
                          UpdateFailure& failure) {
  return UpdateSession(db,
                       "UPDATE local_sessions SET sync_status='finished', last_error=NULL, "
                       "updated_at=? WHERE local_session_id=?",
                       [&](sqlite3_stmt* s) {
                         BindText(s, 1, FormatUtcNow());
                         BindText(s, 2, local_session_id);
                       },
                       failure);
}

}  // namespace

void LocalSessionStore::NoteUploadWriteLocked(bool written, NoRoom no_room) {
  const fs::path folder = path_.parent_path();
  if (written) {
    NoteDiskWroteLocked(folder);
    return;
  }
  uploads_this_run_.write_failed = true;
  if (no_room != NoRoom::kNone) SayQueueDiskFullLocked(no_room);
}

bool LocalSessionStore::MarkBatchUploading(const std::string& batch_id) {
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return false;
  WriteQueuedSamplesLocked();
  const std::string now = FormatUtcNow();
  bool found = true;
  UpdateFailure failure;
  const bool written = SetBatchAndQueue(
      db_, "status='uploading', last_attempt_at=?1, attempts=COALESCE(attempts,0)+1", batch_id,
      now, found, failure);
  NoteUploadWriteLocked(written, failure.no_room);
  if (!found) CheckUploadTablesLocked();
  return written;
}

bool LocalSessionStore::MarkBatchSynced(const std::string& batch_id) {
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept before anything is written: should the write meet damage, the new database still
  // learns that the cloud has this batch.
  auto handed = uploads_this_run_.handed_out.find(batch_id);
  if (handed != uploads_this_run_.handed_out.end()) {
    uploads_this_run_.accepted[batch_id] = std::move(handed->second);
    uploads_this_run_.handed_out.erase(handed);
  } else {
    // Not handed out in this run: what its id says.
    PendingUploadBatch& b = uploads_this_run_.accepted[batch_id];
    b.batch_id = batch_id;
    const std::size_t at = batch_id.rfind("-batch-");
    if (at != std::string::npos) b.local_session_id = batch_id.substr(0, at);
  }
  HeldBackEndedLocked("batch " + batch_id);
  UploadsThisRun& run = uploads_this_run_;
  run.failed_unrecorded.erase(batch_id);
  const std::string now = FormatUtcNow();
  if (db_ == nullptr) {
    run.accepted_unrecorded[batch_id] = now;
    run.write_failed = true;
    return false;
  }
  WriteQueuedSamplesLocked();
  bool found = true;
  UpdateFailure failure;
  const bool written = WriteSynced(db_, batch_id, now, found, failure);
  NoteUploadWriteLocked(written, failure.no_room);
  // Written again, at the time of this answer, before anything more is sent.
  if (written) {
    run.accepted_unrecorded.erase(batch_id);
  } else {
    run.accepted_unrecorded[batch_id] = now;
  }
  if (!found) CheckUploadTablesLocked();
  return written;
}

bool LocalSessionStore::MarkBatchFailed(const std::string& batch_id, const std::string& error) {
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return false;
  WriteQueuedSamplesLocked();
  bool found = true;
  const bool written = WriteFailedLocked(batch_id, error, found);
  if (!found) CheckUploadTablesLocked();
  return written;
}

bool LocalSessionStore::WriteFailedLocked(const std::string& batch_id, const std::string& error,
                                          bool& found) {
  UpdateFailure failure;
  const bool written = WriteFailed(db_, batch_id, error, found, failure);
  NoteUploadWriteLocked(written, failure.no_room);
  // A batch left "uploading" would not be offered again in this run: its failure is written
  // again before anything more is sent.
  if (written) {
    uploads_this_run_.failed_unrecorded.erase(batch_id);
  } else {
    uploads_this_run_.failed_unrecorded[batch_id] = error;
  }
  return written;
}

bool LocalSessionStore::MarkBatchFileRefused(const PendingUploadBatch& batch,
                                             const std::string& error) {
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return false;
  WriteQueuedSamplesLocked();
  // Judged afresh: the state the hand-out judged may look the same while the bytes are not (a
  // change within one tick of the file system's clock), and the cloud's word says they are not.
  files_judged_.erase(batch.batch_id);
  PendingUploadBatch b = batch;
  bool waits = false;
  const std::string problem = HandedOutFileProblemLocked(b, waits);
  if (problem.empty() && !waits) return false;
  bool found = true;
  WriteFailedLocked(batch.batch_id, error, found);
  if (!problem.empty()) {
    NoteDamageLocked(problem);
  } else if (!found) {
    CheckUploadTablesLocked();
  }
  return true;
}

bool LocalSessionStore::MarkBatchQuarantined(const std::string& batch_id,
                                             const std::string& detail,
                                             const std::string& reason_code,
                                             const std::string& why, bool sent_again) {
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return false;
  WriteQueuedSamplesLocked();
  bool found = true;
  UpdateFailure failure;
  const std::string error = reason_code + ": " + detail;
  // The failed update and the quarantine status land together or not at all.
  const bool quarantined = InOneTransaction(
      db_,
      [&] {
        return MarkFailedRows(db_, batch_id, error, found, failure) &&
               UpdateBatchAndQueue(
                   db_, "UPDATE local_upload_batches SET status='quarantine' WHERE batch_id=?1",
                   "UPDATE local_sync_queue SET status='quarantine' WHERE batch_id=?1",
                   [&](sqlite3_stmt* s) { BindText(s, 1, batch_id); }, found, failure);
      },
      failure);
  NoteUploadWriteLocked(quarantined, failure.no_room);
  // Not written: the batch is "failed" once it can be, and sent again; the cloud's answer to it
  // then quarantines it.
  if (quarantined) {
    uploads_this_run_.failed_unrecorded.erase(batch_id);
  } else {
    uploads_this_run_.failed_unrecorded[batch_id] = error;
  }
  if (!found) {
    CheckUploadTablesLocked();
  } else if (quarantined) {
    SayQuarantineLocked(batch_id, detail, reason_code, why, sent_again);
  }
  return quarantined;
}

void LocalSessionStore::SayQuarantineLocked(const std::string& batch_id,
                                            const std::string& detail,
                                            const std::string& reason_code,
                                            const std::string& why, bool sent_again,
                                            bool standing) {
  // Once a run: a batch quarantined again (quarantined batches being sent again) was said.
  if (SaidThisRunLocked("quarantine " + batch_id)) return;
  const HeldBackBatch held = HeldBackBatchOf(db_, batch_id);
  const std::string batch = held.Name();
  std::string line = standing ? batch + " is quarantined: the cloud refused it for good in an "
                                        "earlier run (" + detail + ")"
                              : "the cloud refused " + batch + " for good (" + detail + ")";
  if (!why.empty()) line += "; " + why;
  if (standing) {
    line += sent_again ? "; it " : "; it is not sent again, and ";
  } else {
    line += sent_again ? "; it is quarantined, and " : "; it is quarantined and not sent again, and ";
  }
  line += held.HoldsBack() + "; ";
  line += WhatFollowsARefusal(sent_again, "it", "quarantined batches");
  const std::string notice = HeldBackNotice(
      batch + " is quarantined, holding the session back", sent_again, detail);
  SayHeldBackLocked("batch " + batch_id, "local_store.upload_quarantined",
                    {{"error", line},
                     {"local_session_id", held.session},
                     {"batch_id", batch_id},
                     {"sequence", held.sequence},
                     {"reason_code", reason_code},
                     {"cloud_answer", detail},
                     {"later_batches", held.later},
                     {"sent_again", sent_again},
                     {"standing", standing}},
                    line, notice);
}

LocalSessionStore::BodyRefusals LocalSessionStore::BodyRefusalsWithOneMore(
    const std::string& batch_id) {
  const auto now = platform::UtcNow();
  BodyRefusals refusals{1, now};
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return refusals;
  WriteQueuedSamplesIfDueLocked();
  SqlStatement q(db_, "SELECT error FROM local_upload_batches WHERE batch_id=?1");
  BindText(q.get(), 1, batch_id);
  if (q.Step() != SQLITE_ROW) return refusals;
  if (const auto kept = BodyRefusalsIn(ColumnText(q.get(), 0))) {
    refusals.in_a_row = std::min(kept->in_a_row, kMostBodyRefusalsKept - 1) + 1;
    refusals.since = std::min(kept->since, now);
  }
  return refusals;
}

bool LocalSessionStore::MarkBatchBodyRefused(const std::string& batch_id,
                                             const std::string& error,
                                             const BodyRefusals& refusals,
                                             std::chrono::minutes quarantined_after) {
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return false;
  WriteQueuedSamplesLocked();
  bool found = true;
  const bool written = WriteFailedLocked(batch_id, BodyRefusedError(refusals, error), found);
  if (!found) {
    CheckUploadTablesLocked();
  } else if (refusals.in_a_row >= 2) {
    SayBodyRefusedLocked(batch_id, error, refusals, quarantined_after);
  }
  return written;
}

void LocalSessionStore::SayBodyRefusedLocked(const std::string& batch_id,
                                             const std::string& detail,
                                             const BodyRefusals& refusals,
                                             std::chrono::minutes quarantined_after) {
  if (SaidThisRunLocked("body refused " + batch_id)) return;
  const HeldBackBatch held = HeldBackBatchOf(db_, batch_id);
  const std::string since = FormatUtcTime(refusals.since);
  const std::string line =
      "the cloud refused the body of " + held.Name() + " again (" + detail + "), " +
      std::to_string(refusals.in_a_row) + " times in a row since " + since +
      ", while its file here agrees with its row (its digest and size): the body was changed on "
      "its way to the cloud; look at what may rewrite this program's requests between it and the "
      "cloud: a proxy, an antivirus or firewall that inspects web traffic, a VPN; it is sent again "
      "after a wait, " + held.HoldsBack() + ", and it is quarantined once the refusals have gone "
      "on for " + std::to_string(quarantined_after.count()) + " minutes";
  const std::string notice = held.Name() +
                             " is held back: its body is changed on its way to the cloud (a "
                             "proxy, an antivirus, a VPN?) (the cloud said " + detail + ")";
  SayHeldBackLocked("batch " + batch_id, "local_store.upload_body_refused",
                    {{"error", line},
                     {"local_session_id", held.session},
                     {"batch_id", batch_id},
                     {"sequence", held.sequence},
                     {"cloud_answer", detail},
                     {"refusals_in_a_row", refusals.in_a_row},
                     {"refused_since", since},
                     {"later_batches", held.later},
                     {"quarantined_after_minutes", quarantined_after.count()}},
                    line, notice);
}

bool LocalSessionStore::SaidThisRunLocked(const std::string& what) {
  return !said_this_run_.insert(what).second;
}

bool LocalSessionStore::SetServerCaptureId(const std::string& local_session_id,
                                           const std::string& server_capture_id) {
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  UploadsThisRun& run = uploads_this_run_;
  run.server_ids[local_session_id] = server_capture_id;
  // Written again before anything more is sent, until it is in: else the session would be
  // started again at the cloud, as another session there.
  run.server_ids_unrecorded.insert(local_session_id);
  if (db_ == nullptr) {
    run.write_failed = true;
    return false;
  }
  WriteQueuedSamplesLocked();
  UpdateFailure failure;
  const bool written =
      WriteServerCaptureId(db_, local_session_id, server_capture_id, failure);
  NoteUploadWriteLocked(written, failure.no_room);
  if (written) run.server_ids_unrecorded.erase(local_session_id);
  return written;
}

bool LocalSessionStore::MarkSessionSyncFailed(const std::string& local_session_id,
                                              const std::string& error) {
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return false;
  WriteQueuedSamplesLocked();
  UpdateFailure failure;
  const bool written = UpdateSession(
      db_,
      "UPDATE local_sessions SET sync_status='failed', last_error=?, updated_at=? "
      "WHERE local_session_id=?",
      [&](sqlite3_stmt* s) {
        BindText(s, 1, error);
        BindText(s, 2, FormatUtcNow());
        BindText(s, 3, local_session_id);
      },
      failure);
  NoteUploadWriteLocked(written, failure.no_room);
  return written;
}

bool LocalSessionStore::MarkSessionSyncFinished(const std::string& local_session_id) {
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  UploadsThisRun& run = uploads_this_run_;
  run.finished.insert(local_session_id);
  run.finished_unrecorded.insert(local_session_id);
  std::erase_if(run.accepted,
                [&](const auto& e) { return e.second.local_session_id == local_session_id; });
  std::erase_if(run.handed_out,
                [&](const auto& e) { return e.second.local_session_id == local_session_id; });
  HeldBackEndedLocked("finish " + local_session_id);
  if (db_ == nullptr) {
    run.write_failed = true;
    return false;
  }
  WriteQueuedSamplesLocked();
  UpdateFailure failure;
  const bool written = WriteSessionFinished(db_, local_session_id, failure);
  NoteUploadWriteLocked(written, failure.no_room);
  if (written) run.finished_unrecorded.erase(local_session_id);
  return written;
}

bool LocalSessionStore::RecordUploadsAgain() {
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  return RecordUploadsAgainLocked();
}

bool LocalSessionStore::UploadWritesFailing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uploads_this_run_.write_failed;
}

bool LocalSessionStore::RecordUploadsAgainLocked() {
  UploadsThisRun& run = uploads_this_run_;
  if (!run.write_failed) return true;
  if (db_ == nullptr) return false;
  WriteQueuedSamplesLocked();
  // The sessions' ids first, then the batches, then the finished sessions (a session's id came
  // before its batches, its batches before its finish). Each is taken off once it is in; the
  // first that cannot be written ends the try. A row no longer there (damage met meanwhile) has
  // nothing to take it: the tables are checked.
  bool damage = false;
  auto done = [&](bool written, const UpdateFailure& failure, bool found) {
    NoteUploadWriteLocked(written, failure.no_room);
    if (!found) damage = true;
    return written;
  };
  for (auto it = run.server_ids_unrecorded.begin(); it != run.server_ids_unrecorded.end();) {
    const auto id = run.server_ids.find(*it);
    UpdateFailure failure;
    if (id != run.server_ids.end() &&
        !done(WriteServerCaptureId(db_, *it, id->second, failure), failure, true)) {
      return false;
    }
    it = run.server_ids_unrecorded.erase(it);
  }
  for (auto it = run.accepted_unrecorded.begin(); it != run.accepted_unrecorded.end();) {
    bool found = true;
    UpdateFailure failure;
    if (!done(WriteSynced(db_, it->first, it->second, found, failure), failure, found)) {
      return false;
    }
    it = run.accepted_unrecorded.erase(it);
  }
  for (auto it = run.failed_unrecorded.begin(); it != run.failed_unrecorded.end();) {
    bool found = true;
    UpdateFailure failure;
    if (!done(WriteFailed(db_, it->first, it->second, found, failure), failure, found)) {
      return false;
    }
    it = run.failed_unrecorded.erase(it);
  }
  for (auto it = run.finished_unrecorded.begin(); it != run.finished_unrecorded.end();) {
    UpdateFailure failure;
    if (!done(WriteSessionFinished(db_, *it, failure), failure, true)) return false;
    it = run.finished_unrecorded.erase(it);
  }
  run.write_failed = false;
  if (damage) CheckUploadTablesLocked();
  return true;
}

void LocalSessionStore::SayUploadsUnrecordedLocked() {
  const UploadsThisRun& run = uploads_this_run_;
  const std::size_t batches = run.accepted_unrecorded.size();
  const std::size_t sessions = run.server_ids_unrecorded.size();
  if (batches == 0 && sessions == 0) return;
  std::string line = "the queue database " + path_.filename().string() +
                     " could not record all the cloud answered before the program stopped: the "
                     "next start";
  if (batches > 0) {
    line += " sends " + Counted(static_cast<std::int64_t>(batches), "batch", "batches") +
            " again that the cloud has already accepted";
  }
  if (sessions > 0) {
    // Whether the cloud opens another session for a second start of the same capture, or
    // answers with the capture id it gave the first, is the cloud's own and not known here.
    line += std::string(batches > 0 ? ", and" : "") + " starts " +
            Counted(static_cast<std::int64_t>(sessions), "session") +
            (sessions == 1 ? " again at the cloud, which has already started it (a cloud that "
                             "does not answer with the same capture id again then holds it "
                             "twice)"
                           : " again at the cloud, which has already started them (a cloud that "
                             "does not answer with the same capture ids again then holds them "
                             "twice)");
  }
  nlohmann::json batch_ids = nlohmann::json::array();
  for (const auto& [id, at] : run.accepted_unrecorded) batch_ids.push_back(id);
  nlohmann::json session_ids = nlohmann::json::array();
  for (const std::string& id : run.server_ids_unrecorded) session_ids.push_back(id);
  SayLocked("local_store.uploads_unrecorded",
            {{"error", line},
             {"database", path_.string()},
             {"batch_ids", std::move(batch_ids)},
             {"local_session_ids", std::move(session_ids)}},
            "error", line);
}

bool LocalSessionStore::IsBatchBuildComplete(const std::string& local_session_id) {
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return false;
  WriteQueuedSamplesIfDueLocked();
  SqlStatement stmt(db_,
                    "SELECT COALESCE(upload_batch_count,0) > 0 FROM local_sessions "
                    "WHERE local_session_id=?");
  BindText(stmt.get(), 1, local_session_id);
  return stmt.Step() == SQLITE_ROW && sqlite3_column_int(stmt.get(), 0) != 0;
}

std::int32_t LocalSessionStore::CountUnsyncedBatches(const std::string& local_session_id) {
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return -1;
  WriteQueuedSamplesIfDueLocked();
  SqlStatement stmt(db_,
                    "SELECT COUNT(*) FROM local_upload_batches WHERE local_session_id=? "
                    "AND COALESCE(status,'pending') <> 'synced'");
  BindText(stmt.get(), 1, local_session_id);
  if (stmt.Step() != SQLITE_ROW) return -1;
  return sqlite3_column_int(stmt.get(), 0);
}

void LocalSessionStore::WithConnection(const std::function<void(sqlite3*)>& fn) {
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  WriteQueuedSamplesIfDueLocked();
  fn(db_);
}

namespace {

// Which sessions are still to be finished at the cloud (see SessionsToFinish). Asked once a
// minute: the sessions are found by their status through idx_local_sessions_sync_status (the
// bare column compared with IN: an expression around it would read the whole table), and only
// those rows are read further.
constexpr const char* kSessionsToFinish =
    "SELECT s.local_session_id, s.local_capture_id, s.server_capture_id FROM local_sessions s "
    "WHERE s.sync_status IN ('pending','uploading','failed') "
    "AND COALESCE(s.upload_batch_count, 0) > 0 "
    "AND COALESCE(s.server_capture_id, '') <> '' "
    "AND NOT (s.sync_status = 'failed' AND COALESCE(s.last_error, '') = 'batch generation failed') "
    "AND (?1 OR NOT (s.sync_status = 'failed' "
    "                AND substr(COALESCE(s.last_error, ''), 1, length(?2)) = ?2)) "
    "AND EXISTS (SELECT 1 FROM local_upload_batches b "
    "            WHERE b.local_session_id = s.local_session_id) "
    "AND NOT EXISTS (SELECT 1 FROM local_upload_batches b "
    "                WHERE b.local_session_id = s.local_session_id "
    "                AND COALESCE(b.status, 'pending') <> 'synced') "
    "ORDER BY s.started_at ASC, s.local_session_id ASC";

// After a finish's refusal for good, kept when an earlier finish of the session was sent and its
// answer lost.
constexpr std::string_view kAfterLostAnswer = " (after a finish whose answer was lost)";

// Whether a session's last error says that a finish of it was sent and its answer lost: the
// cloud may hold it finished.
bool FinishMayHaveReached(std::string_view last_error) {
  return last_error.starts_with(LocalSessionStore::kFinishMayHaveReached) ||
         (last_error.starts_with(LocalSessionStore::kFinishRefused) &&
          last_error.ends_with(kAfterLostAnswer));
}

// "<reason code>: <detail>", as a refusal for good is stored, taken apart; a text without the
// separator is all detail.
std::pair<std::string, std::string> CodeAndDetail(std::string_view text) {
  const std::size_t at = text.find(": ");
  if (at == std::string_view::npos) return {std::string(), std::string(text)};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + 2))};
}

}  // namespace

std::vector<LocalSessionStore::SessionToFinish> LocalSessionStore::SessionsToFinish(
    bool include_refused) {
  std::vector<SessionToFinish> out;
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return out;
  WriteQueuedSamplesIfDueLocked();
  SqlStatement stmt(db_, kSessionsToFinish);
  BindInt(stmt.get(), 1, include_refused ? 1 : 0);
  BindText(stmt.get(), 2, std::string(kFinishRefused));
  while (stmt.Step() == SQLITE_ROW) {
    out.push_back({ColumnText(stmt.get(), 0), ColumnText(stmt.get(), 1), ColumnText(stmt.get(), 2)});
  }
  return out;
}

void LocalSessionStore::MarkSessionFinishRefused(const std::string& local_session_id,
                                                 const std::string& detail,
                                                 const std::string& reason_code,
                                                 bool sent_again, bool after_lost_answer) {
  MarkSessionSyncFailed(local_session_id,
                        std::string(kFinishRefused) + reason_code + ": " + detail +
                            (after_lost_answer ? std::string(kAfterLostAnswer) : std::string()));
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return;
  SayFinishRefusedLocked(local_session_id, detail, reason_code, sent_again, false,
                         after_lost_answer);
}

LocalSessionStore::FinishSending LocalSessionStore::MarkSessionFinishSending(
    const std::string& local_session_id) {
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return FinishSending::kNotWritten;
  WriteQueuedSamplesLocked();
  bool after_lost_answer = false;
  {
    SqlStatement q(db_, "SELECT last_error FROM local_sessions WHERE local_session_id=?1");
    BindText(q.get(), 1, local_session_id);
    if (q.Step() == SQLITE_ROW) after_lost_answer = FinishMayHaveReached(ColumnText(q.get(), 0));
  }
  UpdateFailure failure;
  const bool written = UpdateSession(
      db_, "UPDATE local_sessions SET last_error=?, updated_at=? WHERE local_session_id=?",
      [&](sqlite3_stmt* s) {
        BindText(s, 1, std::string(kFinishMayHaveReached) + "sent, no answer recorded");
        BindText(s, 2, FormatUtcNow());
        BindText(s, 3, local_session_id);
      },
      failure);
  NoteUploadWriteLocked(written, failure.no_room);
  if (!written) return FinishSending::kNotWritten;
  return after_lost_answer ? FinishSending::kAfterLostAnswer : FinishSending::kNoneLost;
}

bool LocalSessionStore::MarkSessionFinishFailed(const std::string& local_session_id,
                                                const std::string& error,
                                                bool may_have_reached) {
  return MarkSessionSyncFailed(
      local_session_id, may_have_reached ? std::string(kFinishMayHaveReached) + error : error);
}

void LocalSessionStore::MarkSessionFinishConflictAfterLostAnswer(
    const std::string& local_session_id, const std::string& detail) {
  MarkSessionSyncFinished(local_session_id);
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return;
  // What happened stays with the row, for whoever looks at it later.
  UpdateFailure failure;
  const bool written = UpdateSession(
      db_,
      "UPDATE local_sessions SET last_error=? WHERE local_session_id=? AND sync_status='finished'",
      [&](sqlite3_stmt* s) {
        BindText(s, 1, "finish answered with a conflict after one whose answer was lost: " +
                           detail);
        BindText(s, 2, local_session_id);
      },
      failure);
  NoteUploadWriteLocked(written, failure.no_room);
  // The refusal logged a moment ago is no error left to show.
  if (logger_) logger_->ClearLastError(detail);
  const std::string line =
      "the cloud answered the finish of session " + local_session_id +
      ", sent again after an earlier one whose answer was lost, with a conflict (" + detail +
      "): it most likely holds the session finished already, from that earlier finish; the "
      "session is recorded as finished here and its finish is not sent again";
  SayLocked("local_store.finish_conflict_after_lost_answer",
            {{"message", line},
             {"local_session_id", local_session_id},
             {"cloud_answer", detail}},
            "info", line);
}

void LocalSessionStore::SayFinishRefusedLocked(const std::string& local_session_id,
                                               const std::string& detail,
                                               const std::string& reason_code, bool sent_again,
                                               bool standing, bool after_lost_answer) {
  if (SaidThisRunLocked("finish refused " + local_session_id)) return;
  std::string line = standing ? "the finish of session " + local_session_id +
                                    " was refused for good by the cloud in an earlier run (" +
                                    detail + ")"
                              : "the cloud refused the finish of session " + local_session_id +
                                    " for good (" + detail + ")";
  line += after_lost_answer
              ? ": the cloud accepted all of its batches; an earlier finish of it was sent and its "
                "answer lost, so the session may be finished there already; "
              : ": the cloud accepted all of its batches, and the session is not finished there; ";
  line += WhatFollowsARefusal(sent_again, "the finish", "it");
  const std::string notice = HeldBackNotice(
      "the cloud refused the finish of session " + local_session_id + " for good", sent_again,
      detail);
  SayHeldBackLocked("finish " + local_session_id, "local_store.finish_refused",
                    {{"error", line},
                     {"local_session_id", local_session_id},
                     {"reason_code", reason_code},
                     {"cloud_answer", detail},
                     {"sent_again", sent_again},
                     {"standing", standing},
                     {"after_lost_answer", after_lost_answer}},
                    line, notice);
}

void LocalSessionStore::SayStandingQuarantines(bool sent_again) {
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return;
  WriteQueuedSamplesLocked();
  std::vector<std::pair<std::string, std::string>> batches;
  {
    SqlStatement q(db_,
                   "SELECT b.batch_id, COALESCE(b.error, '') FROM local_upload_batches b "
                   "JOIN local_sessions s ON s.local_session_id = b.local_session_id "
                   "WHERE b.status = 'quarantine' "
                   "ORDER BY s.started_at ASC, b.local_session_id ASC, b.sequence ASC");
    while (q.Step() == SQLITE_ROW) batches.emplace_back(ColumnText(q.get(), 0), ColumnText(q.get(), 1));
  }
  for (const auto& [batch_id, error] : batches) {
    const auto [code, detail] = CodeAndDetail(error);
    SayQuarantineLocked(batch_id, detail, code, "", sent_again, true);
  }
  std::vector<std::pair<std::string, std::string>> sessions;
  {
    SqlStatement q(db_,
                   "SELECT local_session_id, last_error FROM local_sessions "
                   "WHERE sync_status = 'failed' AND substr(last_error, 1, length(?1)) = ?1 "
                   "ORDER BY started_at ASC, local_session_id ASC");
    BindText(q.get(), 1, std::string(kFinishRefused));
    while (q.Step() == SQLITE_ROW) sessions.emplace_back(ColumnText(q.get(), 0), ColumnText(q.get(), 1));
  }
  for (const auto& [session, error] : sessions) {
    std::string_view refusal = std::string_view(error).substr(kFinishRefused.size());
    const bool after_lost_answer = refusal.ends_with(kAfterLostAnswer);
    if (after_lost_answer) refusal.remove_suffix(kAfterLostAnswer.size());
    const auto [code, detail] = CodeAndDetail(refusal);
    SayFinishRefusedLocked(session, detail, code, sent_again, true, after_lost_answer);
  }
}

void LocalSessionStore::SayHeldBackLocked(const std::string& key, const char* event,
                                          nlohmann::json fields, const std::string& line,
                                          const std::string& notice) {
  {
    std::lock_guard<std::mutex> status(status_mutex_);
    std::erase_if(held_back_, [&](const HeldBack& h) { return h.key == key; });
    held_back_.push_back({key, line, notice});
  }
  SayLocked(event, std::move(fields), "error", line);
}

void LocalSessionStore::HeldBackEndedLocked(const std::string& key) {
  std::string line;
  {
    std::lock_guard<std::mutex> status(status_mutex_);
    auto it = std::find_if(held_back_.begin(), held_back_.end(),
                           [&](const HeldBack& h) { return h.key == key; });
    if (it == held_back_.end()) return;
    line = std::move(it->line);
    held_back_.erase(it);
  }
  if (logger_) logger_->ClearLastError(line);
}

std::string LocalSessionStore::QuarantineNotice() const {
  std::lock_guard<std::mutex> lock(status_mutex_);
  if (held_back_.empty()) return {};
  if (held_back_.size() == 1) return held_back_.front().notice;
  return std::to_string(held_back_.size()) + " uploads held back; the first: " +
         held_back_.front().notice;
}

bool LocalSessionStore::IsHeldBackLine(const std::string& text) const {
  std::lock_guard<std::mutex> lock(status_mutex_);
  return std::any_of(held_back_.begin(), held_back_.end(),
                     [&](const HeldBack& h) { return h.line == text; });
}

}  // namespace omb
