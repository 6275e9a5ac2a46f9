// Batch upload states: the sync worker's choice of the next batches and its records of what
// happened to each batch and session on the server.

#include "capture/store/sqlite_util.h"
#include "capture/store/store.h"

namespace omb {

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

}  // namespace

std::vector<PendingUploadBatch> LocalSessionStore::NextUploadableBatches(
    const std::string& target_name, std::int32_t max_count, bool include_quarantine) {
  std::vector<PendingUploadBatch> out;
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return out;
  WriteQueuedSamplesIfDueLocked();
  SqlStatement stmt(db_, kNextBatches);
  BindInt(stmt.get(), 1, include_quarantine ? 1 : 0);
  BindInt(stmt.get(), 2, max_count < 1 ? 1 : max_count);
  while (stmt.Step() == SQLITE_ROW) {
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
    out.push_back(std::move(b));
  }
  for (const PendingUploadBatch& b : out) uploads_this_run_.handed_out[b.batch_id] = b;
  return out;
}

namespace {

// Runs `steps` as one unit: either all of their changes stay or none does, so a batch row and
// its queue rows never disagree after a failed statement. A savepoint, so that it also nests
// inside a transaction a failed commit may have left open.
template <typename Steps>
void InOneTransaction(sqlite3* db, Steps steps) {
  if (!ExecSql(db, "SAVEPOINT batch_state;")) return;
  if (!steps()) ExecSql(db, "ROLLBACK TO batch_state;");
  ExecSql(db, "RELEASE batch_state;");
}

// The batch row, then its queue rows, with the same values bound to both statements; false
// as soon as one of them fails.
template <typename Bind>
bool UpdateBatchAndQueue(sqlite3* db, const char* batch_sql, const char* queue_sql, Bind bind) {
  for (const char* sql : {batch_sql, queue_sql}) {
    SqlStatement stmt(db, sql);
    bind(stmt.get());
    if (stmt.Step() != SQLITE_DONE) return false;
  }
  return true;
}

bool MarkFailedRows(sqlite3* db, const std::string& batch_id, const std::string& error) {
  const std::string now = FormatUtcNow();
  return UpdateBatchAndQueue(db,
                             "UPDATE local_upload_batches SET status='failed', error=?1, "
                             "last_attempt_at=?2 WHERE batch_id=?3",
                             "UPDATE local_sync_queue SET status='failed', error=?1, "
                             "last_attempt_at=?2 WHERE batch_id=?3",
                             [&](sqlite3_stmt* s) {
                               BindText(s, 1, error);
                               BindText(s, 2, now);
                               BindText(s, 3, batch_id);
                             });
}

}  // namespace

void LocalSessionStore::MarkBatchUploading(const std::string& batch_id) {
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return;
  WriteQueuedSamplesLocked();
  const std::string now = FormatUtcNow();
  InOneTransaction(db_, [&] {
    return UpdateBatchAndQueue(
        db_,
        "UPDATE local_upload_batches SET status='uploading', last_attempt_at=?1, "
        "attempts=COALESCE(attempts,0)+1 WHERE batch_id=?2",
        "UPDATE local_sync_queue SET status='uploading', last_attempt_at=?1, "
        "attempts=COALESCE(attempts,0)+1 WHERE batch_id=?2",
        [&](sqlite3_stmt* s) {
          BindText(s, 1, now);
          BindText(s, 2, batch_id);
        });
  });
}

void LocalSessionStore::MarkBatchSynced(const std::string& batch_id) {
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
  if (db_ == nullptr) return;
  WriteQueuedSamplesLocked();
  const std::string now = FormatUtcNow();
  InOneTransaction(db_, [&] {
    return UpdateBatchAndQueue(
        db_,
        "UPDATE local_upload_batches SET status='synced', synced_at=?1, error=NULL "
        "WHERE batch_id=?2",
        "UPDATE local_sync_queue SET status='synced', synced_at=?1, error=NULL WHERE batch_id=?2",
        [&](sqlite3_stmt* s) {
          BindText(s, 1, now);
          BindText(s, 2, batch_id);
        });
  });
}

void LocalSessionStore::MarkBatchFailed(const std::string& batch_id, const std::string& error) {
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return;
  WriteQueuedSamplesLocked();
  InOneTransaction(db_, [&] { return MarkFailedRows(db_, batch_id, error); });
}

void LocalSessionStore::MarkBatchQuarantined(const std::string& batch_id,
                                             const std::string& detail,
                                             const std::string& reason_code) {
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return;
  WriteQueuedSamplesLocked();
  // The failed update and the quarantine status land together or not at all.
  InOneTransaction(db_, [&] {
    return MarkFailedRows(db_, batch_id, reason_code + ": " + detail) &&
           UpdateBatchAndQueue(
               db_, "UPDATE local_upload_batches SET status='quarantine' WHERE batch_id=?1",
               "UPDATE local_sync_queue SET status='quarantine' WHERE batch_id=?1",
               [&](sqlite3_stmt* s) { BindText(s, 1, batch_id); });
  });
}

void LocalSessionStore::SetServerCaptureId(const std::string& local_session_id,
                                           const std::string& server_capture_id) {
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  uploads_this_run_.server_ids[local_session_id] = server_capture_id;
  if (db_ == nullptr) return;
  WriteQueuedSamplesLocked();
  SqlStatement stmt(db_,
                    "UPDATE local_sessions SET server_capture_id=?, sync_status='uploading', "
                    "updated_at=? WHERE local_session_id=?");
  BindText(stmt.get(), 1, server_capture_id);
  BindText(stmt.get(), 2, FormatUtcNow());
  BindText(stmt.get(), 3, local_session_id);
  stmt.Step();
}

void LocalSessionStore::MarkSessionSyncFailed(const std::string& local_session_id,
                                              const std::string& error) {
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return;
  WriteQueuedSamplesLocked();
  SqlStatement stmt(db_,
                    "UPDATE local_sessions SET sync_status='failed', last_error=?, updated_at=? "
                    "WHERE local_session_id=?");
  BindText(stmt.get(), 1, error);
  BindText(stmt.get(), 2, FormatUtcNow());
  BindText(stmt.get(), 3, local_session_id);
  stmt.Step();
}

void LocalSessionStore::MarkSessionSyncFinished(const std::string& local_session_id) {
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  UploadsThisRun& run = uploads_this_run_;
  run.finished.insert(local_session_id);
  std::erase_if(run.accepted,
                [&](const auto& e) { return e.second.local_session_id == local_session_id; });
  std::erase_if(run.handed_out,
                [&](const auto& e) { return e.second.local_session_id == local_session_id; });
  if (db_ == nullptr) return;
  WriteQueuedSamplesLocked();
  SqlStatement stmt(db_,
                    "UPDATE local_sessions SET sync_status='finished', updated_at=? "
                    "WHERE local_session_id=?");
  BindText(stmt.get(), 1, FormatUtcNow());
  BindText(stmt.get(), 2, local_session_id);
  stmt.Step();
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

}  // namespace omb
