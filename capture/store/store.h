#pragma once
// The upload queue database: every captured session, lap and sample, and the upload batches
// cut from closed sessions with their queue entries. One SQLite file behind one object.
//
// Thread use: the capture engine's thread (sessions, laps, samples, batches) and the sync
// worker's thread (upload states) share the one connection. Every public operation but the
// sample write runs under the store's mutex, so operations never interleave; the connection is
// used nowhere else, so it is opened without SQLite's own per-connection mutex.
//
// Samples are written behind: `InsertLapSample` checks what could refuse a sample, queues its
// values and returns, so the 60 Hz thread does not wait for SQLite, the store's mutex or
// another connection's lock (but once per lap, to check that the lap's row exists). The store's
// background thread writes the queue in transactions of up to 120 rows once 120 are queued or
// the oldest has waited a second, taking the store's mutex for one transaction at a time (so
// the lap check and the other operations get in between). The WAL checkpoints run on a thread
// and a connection of their own, beside the writes (automatic checkpoints are off on the
// store's connection). Every other operation but Stats writes and commits the queued samples
// first, so it sees them all and its own changes never ride in a sample transaction.

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

// A sample accepted for writing: its 47 statement parameters, the three texts apart. The ids
// are shared by every sample of the lap; the creation time is turned into its text (whole
// seconds) when the sample is written.
struct QueuedSample {
  struct Value {
    enum class Kind : std::uint8_t { kNull, kInteger, kReal };
    Kind kind = Kind::kNull;
    std::int32_t integer = 0;
    double real = 0.0;  // a NaN is stored as NULL
  };
  std::shared_ptr<const std::string> local_session_id;
  std::shared_ptr<const std::string> local_lap_id;
  std::chrono::system_clock::time_point created_at;
  std::array<Value, 47> values{};  // by parameter number - 1 (3 is the sample index)
};

class LocalSessionStore {
 public:
  // Samples per transaction, and the longest an accepted sample waits to be committed.
  static constexpr std::int32_t kRowsPerTransaction = 120;
  static constexpr std::chrono::milliseconds kMaxTransactionAge{1000};
  // Past kQueuedSamplesPacingACaller samples not yet written (about a minute at 60 Hz, reached
  // only while the database is written slower than samples come: a slow or unwritable disk, or
  // a caller that does nothing else) a caller is paced: it waits until the count is
  // kRowsReleasingACaller below that (rows written into the open transaction count: it does
  // not wait for a commit), but no longer than kMaxPacingWait. A write that stalls (a slow
  // commit, a thread without a processor) so costs the caller at most that per sample, and the
  // count grows by at most one sample per kMaxPacingWait of the stall. At kMaxQueuedSamples the
  // caller waits for room however long it takes: the queue's memory stays bounded.
  static constexpr std::size_t kQueuedSamplesPacingACaller = 4096;
  static constexpr std::size_t kMaxQueuedSamples = kQueuedSamplesPacingACaller + 1024;
  static constexpr std::uint64_t kRowsReleasingACaller = 30;
  static constexpr std::chrono::microseconds kMaxPacingWait{500};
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
  // The counts only: it writes no samples (when some are due, the background thread is woken
  // for them) and counts on a read connection of its own, so the engine's housekeeping never
  // waits for a sample transaction.
  QueueStats Stats();
  // The same into `out`, whose text keeps its storage.
  void Stats(QueueStats& out);
  // Writes and commits the queued samples, if any.
  void CommitOpenTransaction();

  // Session and lap recording.
  LocalSessionIds OpenSession(const SimFrame& frame, const CaptureSettings& settings);
  std::string OpenLap(const std::string& local_session_id, std::int32_t lap_number,
                      double session_time);
  void CloseLap(const std::string& local_lap_id, double session_time, bool valid,
                const std::string& invalid_reason, const std::string& lap_type);
  void CloseSession(const std::string& local_session_id, const SimFrame& frame,
                    const std::string& close_reason);

  // One telemetry sample of the lap, written behind (see above). True when it was accepted:
  // the store is open, both ids are set and their rows exist, and the values the table
  // requires are there. A later failure to write it (an I/O error) is logged
  // ("local_sample.write_failed", once a streak of failures) and shows in SampleWriteError.
  bool InsertLapSample(const std::string& local_session_id, const std::string& local_lap_id,
                       std::int32_t sample_index, const SimFrame& frame);

  // SQLite's message for the sample writes while they are failing (a full disk, a file that
  // went read-only), empty while they succeed: samples are accepted before they are written,
  // so this is where a failure to store them shows when not even the log can be written.
  std::string SampleWriteError() const;

  // Upload batches of a closed session: one "laps" batch, then "samples" batches of each
  // uploadable lap cut near max(target_bytes, 65536) bytes, each a gzip file in
  // <queue folder>/sync_payloads/<local_session_id>/ with a "pending" batch row and queue row.
  // All files are written first; the rows and the session's "pending" state then go in as one
  // transaction, so the batches of a session appear together or not at all (a failed build
  // removes the files it wrote). True when the session's batches exist afterwards, built now
  // or earlier (a second build changes nothing).
  bool BuildUploadBatches(const std::string& local_session_id, const CaptureSettings& settings,
                          std::int32_t target_bytes);

  // After a crash during a batch build: the closed sessions that were never cut into batches
  // ("closed", sync "not_started", no batch rows), oldest first.
  std::vector<std::string> SessionsAwaitingBatches();
  // Removes what a build interrupted before its commit left under "sync_payloads" beside the
  // queue database: files in session folders that no batch row names (".tmp" files
  // included), folders left empty by that, and ".tmp" files at the top. Returns how many
  // files and folders went.
  std::int32_t RemoveOrphanPayloads(const CaptureSettings& settings);
  // Both, for the engine's start: orphans removed first, then every session awaiting its
  // batches is built. Returns how many sessions got their batches.
  std::int32_t RecoverInterruptedBatchBuilds(const CaptureSettings& settings,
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
  // queries of other components. `fn` must not call back into the store, and must neither keep
  // the connection nor hand it (or a statement of it) to another thread.
  void WithConnection(const std::function<void(sqlite3*)>& fn);

  // A passive WAL checkpoint on the checkpoint connection. The checkpoint thread runs it about
  // once a second; it never waits for the store's mutex (but once, to open its connection).
  void Checkpoint();

  // For tests: called by the background thread after each sample transaction it wrote, with
  // the store's mutex released (so the test can hold the thread there).
  void SetBetweenTransactionsHook(std::function<void()> hook);
  // For tests and benchmarks: the threads a batch build writes the rows' text on, the calling
  // thread included; with more than one the batch files are written on one more thread of
  // their own (1: everything on the calling thread). 0, the default, is
  // min(hardware threads, 4).
  void SetBatchBuildThreads(int threads) { batch_build_threads_.store(std::max(threads, 0)); }

 private:
  // Callers hold mutex_.
  // Writes every queued sample, committing each 120 rows and at the end.
  void WriteQueuedSamplesLocked();
  // The same once 120 samples are queued or the oldest has waited kMaxTransactionAge.
  void WriteQueuedSamplesIfDueLocked();
  // One transaction of up to 120 rows: the rest of the rows taken from the queue, else the
  // queue when it is due (any queued row when `force`). Returns how many rows it took.
  std::size_t WriteOneTransactionLocked(bool force);
  bool WriteSampleLocked(const QueuedSample& q);
  // 120 samples are queued or the oldest has waited kMaxTransactionAge. Callers hold
  // queue_mutex_.
  bool QueueDue(std::chrono::steady_clock::time_point now) const;
  // Takes `rows` written (or dropped) rows off the queue's count; releases a caller waiting at
  // the bound whose target they reach. Takes queue_mutex_.
  void RowsWritten(std::size_t rows);
  // The text of a sample's creation time, formatted once per second.
  const std::string& CreatedAtTextLocked(std::chrono::system_clock::time_point t);
  // The session and lap a sample names exist and the sample statements are prepared; on
  // success `session` and `lap` are the ids the queued samples share.
  bool SampleTargetReady(const std::string& local_session_id, const std::string& local_lap_id,
                         std::shared_ptr<const std::string>& session,
                         std::shared_ptr<const std::string>& lap);
  std::int32_t CountQueueByStatusLocked(const std::string& status);
  void OpenStatsConnection(const std::filesystem::path& path);
  void CloseStatsConnection();
  // The pending queue rows counted on Stats' connection; false when it is not open or the
  // count failed.
  bool CountPendingForStats(std::int32_t& pending);
  void StartBackgroundThread();
  void StopBackgroundThread();
  void BackgroundLoop();
  void CheckpointLoop();

  mutable std::mutex mutex_;
  std::mutex build_mutex_;  // taken before mutex_, by BuildUploadBatches only
  std::atomic<int> batch_build_threads_{0};
  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  sqlite3_stmt* sample_insert_ = nullptr;
  sqlite3_stmt* lap_progress_ = nullptr;
  std::vector<QueuedSample> writing_;  // rows taken from the queue, kept for its capacity
  std::size_t writing_next_ = 0;       // the first row of writing_ not yet written
  std::function<void()> between_transactions_hook_;
  bool sample_writes_failing_ = false;  // the last queued write failed (logged once a streak)
  std::int64_t created_at_second_ = 0;  // the second created_at_text_ was formatted for
  std::string created_at_text_;
  mutable std::mutex status_mutex_;     // guards sample_write_error_ and last_sync_at_ only
  std::string sample_write_error_;
  std::string last_sync_at_;

  // The sample queue; taken alone by InsertLapSample, after mutex_ by everyone else.
  std::mutex queue_mutex_;
  std::vector<QueuedSample> queue_;
  std::size_t writing_left_ = 0;    // rows of writing_ not yet written
  // Rows taken from writing_ and written (or dropped). Changed under queue_mutex_; read without
  // it by a paced caller watching for its rows.
  std::atomic<std::uint64_t> rows_written_{0};
  // A caller at kMaxQueuedSamples sleeps until rows_written_ reaches its target; this is the
  // lowest target of the sleeping callers, else kNoneWaiting.
  static constexpr std::uint64_t kNoneWaiting = UINT64_MAX;
  std::uint64_t release_at_ = kNoneWaiting;
  std::condition_variable rows_written_cv_;  // also told when the store stops
  // Callers of SampleTargetReady waiting for mutex_: the background thread lets them in
  // between its transactions.
  std::atomic<int> lap_checks_waiting_{0};
  std::chrono::steady_clock::time_point first_queued_at_{};
  bool accepting_samples_ = false;  // between Open and Close
  bool wake_requested_ = false;     // the background thread was told the queue is due
  // The last session and lap SampleTargetReady confirmed (null before the first).
  std::shared_ptr<const std::string> ready_session_id_;
  std::shared_ptr<const std::string> ready_lap_id_;
  std::shared_ptr<TelemetryLogger> logger_;
  std::atomic<bool> pending_limit_reached_{false};

  // Stats' read-only connection and its pending count, used under stats_mutex_ only; open
  // from EnsureSchema to Close.
  std::mutex stats_mutex_;
  sqlite3* stats_db_ = nullptr;
  sqlite3_stmt* stats_pending_ = nullptr;

  // The background thread, and the checkpoint thread with its connection.
  std::mutex checkpoint_mutex_;
  sqlite3* checkpoint_db_ = nullptr;
  std::atomic<bool> background_running_{false};  // both threads
  platform::AutoResetEvent background_wake_;
  platform::NamedThread background_thread_;
  platform::AutoResetEvent checkpoint_wake_;
  platform::NamedThread checkpoint_thread_;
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
