#pragma once
// The upload queue database: every captured session, lap and sample, and the upload batches
// cut from closed sessions with their queue entries. One SQLite file behind one object.
//
// Thread use: the capture engine's thread (sessions, laps, samples, batches) and the sync
// worker's thread (upload states) share the one connection. Every public operation runs under
// the store's mutex, so operations never interleave. Samples are grouped into one open
// transaction; every other operation that writes rows commits it first, so that its own
// changes never ride in (and wait for) the sample transaction.
//
// The store's background thread keeps the slow work off the thread that writes samples: when
// a sample transaction is due (120 rows, or open for a second) it is committed there, right
// after the sample that made it due, and WAL checkpoints run there on a connection of their
// own (automatic checkpoints are off on the store's connection).

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capture/common/event_log.h"
#include "capture/common/settings.h"
#include "capture/sim/session_context.h"
#include "capture/sim/sim_frame.h"
#include "platform/event.h"
#include "platform/thread.h"

namespace omb {

struct QueueStats {
  bool ok = true;
  bool pending_limit_reached = false;
  std::string last_sync_at;
  std::int32_t pending = 0;  // local_sync_queue rows in "pending"
};

// The ids of a recorded session; all empty when it was not recorded.
struct LocalSessionIds {
  std::string local_session_id;
  std::string local_capture_id;
  std::string local_lap_id;  // the first lap
};

// One batch ready for upload, as the store hands it to the sync worker. NULL texts come out
// empty and NULL numbers as 0.
struct PendingUploadBatch {
  std::string local_session_id;
  std::string local_capture_id;
  std::string server_capture_id;  // empty while the session has none
  std::string batch_id;
  std::string target_name;  // copied from the request
  std::int32_t sequence = 0;
  std::string batch_kind;  // "laps" or "samples"
  std::filesystem::path payload_path;
  std::string payload_sha256;
  std::int32_t payload_size = 0;
  std::int32_t sample_count = 0;
  std::int32_t attempts = 0;  // of the queue row
};

class LocalSessionStore {
 public:
  // Samples per transaction, and the longest a sample transaction stays open.
  static constexpr std::int32_t kRowsPerTransaction = 120;
  static constexpr std::chrono::milliseconds kMaxTransactionAge{1000};
  // How long a statement waits for another connection's write lock (the read model uses it
  // too).
  static constexpr int kBusyTimeoutMs = 5000;

  LocalSessionStore() = default;
  ~LocalSessionStore();
  LocalSessionStore(const LocalSessionStore&) = delete;
  LocalSessionStore& operator=(const LocalSessionStore&) = delete;

  // Set before Open; used for the session start and close records.
  void SetLogger(std::shared_ptr<TelemetryLogger> logger);

  // Creates the file's folder (0700) and opens the database. True on success.
  bool Open(const std::filesystem::path& path);
  // Pragmas, dropped old tables, tables, indexes and migrations. False without a connection.
  bool EnsureSchema();
  // Batches and queue rows left "uploading" go back to "pending" (last_attempt_at = now).
  void ResetUploadingToPending();
  // The same without touching last_attempt_at; sessions still "recording" become
  // "closed_unfinalized".
  void RecoverInterrupted();
  // Commits, finalizes, stops the checkpoint thread and closes. Also run by the destructor.
  void Close();
  bool IsOpen() const;

  std::int32_t CountQueueByStatus(const std::string& status);
  void SetPendingLimitReached(bool reached);
  bool PendingLimitReached() const;
  // The engine's housekeeping rule: the flag is set exactly when `limit` > 0 and the number
  // of pending queue rows is above it.
  void UpdatePendingLimit(std::int32_t limit);
  void SetLastSyncAt(const std::string& text);
  QueueStats Stats();
  // Commits the open sample transaction, if any.
  void CommitOpenTransaction();

  // Session and lap recording.
  LocalSessionIds OpenSession(const SimFrame& frame, const CaptureSettings& settings);
  std::string OpenLap(const std::string& local_session_id, std::int32_t lap_number,
                      double session_time);
  void CloseLap(const std::string& local_lap_id, double session_time, bool valid,
                const std::string& invalid_reason, const std::string& lap_type);
  void CloseSession(const std::string& local_session_id, const SimFrame& frame,
                    const std::string& close_reason);

  // One telemetry sample of the lap. True when the row was written.
  bool InsertLapSample(const std::string& local_session_id, const std::string& local_lap_id,
                       std::int32_t sample_index, const SimFrame& frame);

  // Upload batches of a closed session: one "laps" batch, then "samples" batches of each
  // uploadable lap cut near max(target_bytes, 65536) bytes, each a gzip file in
  // <queue folder>/sync_payloads/<local_session_id>/ with a "pending" batch row and queue row.
  // All files are written first; the rows and the session's "pending" state then go in as one
  // transaction, so the batches of a session appear together or not at all (a failed build
  // removes the files it wrote). True when the session's batches exist afterwards, built now
  // or earlier (a second build changes nothing).
  bool BuildUploadBatches(const std::string& local_session_id, const CaptureSettings& settings,
                          std::int32_t target_bytes);

  // Upload states, used by the sync worker.
  // The next batches to upload: per session only its lowest batch that is not "synced", and
  // only when that batch (and its queue row) is "pending" or "failed" ("quarantine" too when
  // `include_quarantine`); sessions whose build is complete, oldest first; at most
  // max(max_count, 1) batches.
  std::vector<PendingUploadBatch> NextUploadableBatches(const std::string& target_name,
                                                        std::int32_t max_count,
                                                        bool include_quarantine);
  void MarkBatchUploading(const std::string& batch_id);
  void MarkBatchSynced(const std::string& batch_id);
  void MarkBatchFailed(const std::string& batch_id, const std::string& error);
  // Failed with "<reason_code>: <detail>", then "quarantine".
  void MarkBatchQuarantined(const std::string& batch_id, const std::string& detail,
                            const std::string& reason_code);
  void SetServerCaptureId(const std::string& local_session_id,
                          const std::string& server_capture_id);
  void MarkSessionSyncFailed(const std::string& local_session_id, const std::string& error);
  void MarkSessionSyncFinished(const std::string& local_session_id);
  // True when the session's batch build completed (its batches were committed).
  bool IsBatchBuildComplete(const std::string& local_session_id);
  // The session's batches whose status is not "synced" (quarantined ones included); -1 when
  // the store cannot tell.
  std::int32_t CountUnsyncedBatches(const std::string& local_session_id);

  // Runs `fn` with the connection (nullptr when closed) under the store's lock, for read-only
  // queries of other components. `fn` must not call back into the store.
  void WithConnection(const std::function<void(sqlite3*)>& fn);

  // A passive WAL checkpoint on the checkpoint connection. The background thread runs it
  // about once a second and after each commit it makes; it never waits for the store's mutex.
  void Checkpoint();

 private:
  // Callers hold mutex_.
  void CommitOpenTransactionLocked();
  void CommitIfStaleLocked();
  std::int32_t CountQueueByStatusLocked(const std::string& status);
  void StartBackgroundThread();
  void StopBackgroundThread();
  void BackgroundLoop();

  mutable std::mutex mutex_;
  std::mutex build_mutex_;  // taken before mutex_, by BuildUploadBatches only
  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  sqlite3_stmt* sample_insert_ = nullptr;
  sqlite3_stmt* lap_progress_ = nullptr;
  bool transaction_open_ = false;
  std::int32_t rows_in_transaction_ = 0;
  std::chrono::steady_clock::time_point transaction_begun_{};
  bool commit_requested_ = false;  // the background thread is asked to commit
  std::shared_ptr<TelemetryLogger> logger_;
  std::atomic<bool> pending_limit_reached_{false};
  std::string last_sync_at_;

  // The background thread and its checkpoint connection.
  std::mutex checkpoint_mutex_;
  sqlite3* checkpoint_db_ = nullptr;
  std::atomic<bool> background_running_{false};
  platform::AutoResetEvent background_wake_;
  platform::NamedThread background_thread_;
};

// Session time in seconds to whole milliseconds: truncated, negative and NaN give 0, values
// beyond 32 bits saturate.
std::int32_t SessionTimeMs(double session_time);
// A decimal integer read like atoi (blanks, sign, leading digits; 0 when none), saturated to
// 32 bits.
std::int32_t AtoiSaturated(const std::string& text);

// Identifiers.
std::string CaptureIdTimestamp();  // local "%Y%m%d_%H%M%S_" + 6 digits of microseconds
std::string RandomHex(int count);
std::string MakeCaptureId();
std::string MakeLapId(const std::string& local_session_id, std::int32_t lap_number);

// The 37-key session context object stored with the session.
nlohmann::json BuildSessionContextJson(const SessionContext& context);
// The driver's user name ("*" counts as empty), else the display name of the player's roster
// entry.
std::string ResolveDriverName(const SessionContext& context);

// Compact JSON text; invalid UTF-8 is written with U+FFFD in place.
std::string DumpJson(const nlohmann::json& value);

}  // namespace omb
