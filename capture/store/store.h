#pragma once
// The upload queue database: every captured session, lap and sample, and the upload batches
// cut from closed sessions with their queue entries. One SQLite file behind one object.
//
// Thread use: the capture engine's threads (sessions, laps, samples, batches) and the sync
// worker's thread (upload states) share the one connection. Every public operation but the
// recording writes runs under the store's mutex, so operations never interleave; the
// connection is used nowhere else, so it is opened without SQLite's own per-connection mutex.
//
// The recording is written behind: the sessions and laps opened and closed (OpenSession,
// OpenLap, CloseLap, CloseSession) and the samples (InsertLapSample) are queued in the order of
// the calls, which return without waiting for SQLite, the store's mutex or another
// connection's lock. The store's background thread writes the queue in transactions of up to
// 120 rows once 120 are queued, the oldest has waited a second or a session or lap changed,
// taking the store's mutex for one transaction at a time (so the other operations get in
// between). The WAL checkpoints run on a thread and a connection of their own, beside the
// writes (automatic checkpoints are off on the store's connection). Every other operation but
// Stats writes and commits the queue first, so it sees it all and its own changes never ride
// in a sample transaction.
//
// While the database cannot be written (a full disk, an I/O error, another program holding
// its write lock) nothing is dropped: the queue is kept in memory and tried again about every
// simulator tick, one row at a time until one goes in, then in order as before. Past
// kHeldSamplesBeforeDropping samples (over a minute at 60 Hz) the oldest samples go and
// their laps are closed as not valid ("samples lost"). A file found damaged (SQLite says
// "malformed" or "not a database"; or the tables the uploads need fail their check, made once
// the file is open and whenever two reads of them disagree, see damage_check.h) is kept aside
// under a name that says so, byte for byte, and the recording goes on in a new database at the
// same path: the sessions and laps still open are written into it again, and the laps whose
// earlier samples stay in the damaged file are not valid. The damaged file's waiting uploads
// (closed sessions with their built batch files) are carried into the new database as far as
// they can be read and agree with what is known of them elsewhere (their files, the
// vocabularies the store writes, what this run uploaded); what is not carried is said.
//
// The recording does not wait for the start's check of the upload tables: Open and
// EnsureSchema do not make it (unless the schema has to change the file), and sessions, laps
// and samples are taken meanwhile. It runs on the background thread (or on the first caller
// that needs it), on a read connection of its own, before anything is written into the file:
// the queue is written once the file passed it, into a new database when it did not, so that
// the damaged file stays as it was and nothing recorded stays in it. The waiting uploads of a
// file found damaged at the start are carried after that, by the first caller that needs the
// upload tables (the start's recoveries, the sync worker, Close), with the store's lock let go
// while the damaged file is read: every upload-state call waits for the carry. A stop ends a
// carry under way (StopCarrying); what it left is carried at the next start.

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
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "capture/common/event_log.h"
#include "capture/common/settings.h"
#include "capture/sim/session_context.h"
#include "capture/sim/sim_frame.h"
#include "capture/store/disk_space.h"
#include "capture/store/sqlite_util.h"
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

// A session or a lap opened or closed, as queued among the samples: its statement's
// parameters taken at the call (the time texts included), written in its turn.
struct RecordingStep {
  enum class Kind : std::uint8_t { kOpenSession, kOpenLap, kCloseLap, kCloseSession };
  Kind kind = Kind::kOpenLap;
  std::string local_session_id;
  std::string local_lap_id;      // the lap's steps
  std::string local_capture_id;  // kOpenSession, for its log record
  std::string close_reason;      // kCloseSession, for its log record
  bool valid = false;            // kCloseLap: the lap closes valid (unless it lost samples)
  std::vector<SqlValue> params;  // kCloseSession: 20 and 21 are found when it is written
  bool again = false;            // written again into a new database: no log record
};

// A sample accepted for writing: its 47 statement parameters, the three texts apart. The ids
// are shared by every sample of the lap; the creation time is turned into its text (whole
// seconds) when the sample is written. An entry with a step is that step instead.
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
  std::shared_ptr<const RecordingStep> step;
  std::uint64_t number = 0;  // its place among everything queued, from 1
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
  // While the database cannot be written: the samples kept before the oldest are dropped, and
  // those kept after a drop (a minute at 60 Hz). Below the pacing bound, so that a caller is
  // not held up by a database that takes nothing.
  static constexpr std::size_t kHeldSamplesBeforeDropping = 3840;
  static constexpr std::size_t kHeldSamplesAfterDropping = 3600;
  static_assert(kHeldSamplesBeforeDropping < kQueuedSamplesPacingACaller);
  // How often the writes are tried again while they fail (about a simulator tick).
  static constexpr std::chrono::milliseconds kRetryPeriod{16};
  // How long a transaction of the recording waits for another program's write lock before it
  // counts as failing (it is then tried again each kRetryPeriod without waiting).
  static constexpr int kWriteBusyTimeoutMs = 100;
  // The reason of a lap that lost samples.
  static constexpr const char* kSamplesLostReason = "samples lost";
  // How long a statement waits for another connection's write lock (the read model uses it
  // too).
  static constexpr int kBusyTimeoutMs = 5000;

  LocalSessionStore() = default;
  ~LocalSessionStore();
  LocalSessionStore(const LocalSessionStore&) = delete;
  LocalSessionStore& operator=(const LocalSessionStore&) = delete;

  // Set before Open; used for the session start and close records.
  void SetLogger(std::shared_ptr<TelemetryLogger> logger);

  // Creates the file's folder (0700) and opens the database. True on success. The upload
  // tables' check comes later (see above).
  bool Open(const std::filesystem::path& path);
  // Pragmas, dropped old tables, tables, indexes and migrations, then the background threads.
  // False without a connection. When the schema has to change an existing file, the start's
  // check is made first.
  bool EnsureSchema();
  // Batches and queue rows left "uploading" go back to "pending" (last_attempt_at = now), but
  // for those this store handed out to the uploads (it may run while they upload).
  void ResetUploadingToPending();
  // The same without touching last_attempt_at; sessions still "recording" become
  // "closed_unfinalized", but for those this store opened (it may run while they record).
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
  // Writes and commits the queue, if any; while the database cannot be written, one attempt.
  void CommitOpenTransaction();

  // The number of the last write queued (0 before the first).
  std::uint64_t QueuedWrites();
  // Waits until every write queued up to number `through` is committed (or dropped); those
  // writes are due at once (the background thread is woken for them, or they are written here
  // before it runs). False when the store stops first, or when the grace of
  // StopWaitingForWrites is over while the database takes no writes.
  bool WaitForWrites(std::uint64_t through);
  // From now on WaitForWrites gives up once `grace` has passed and the writes are failing (the
  // program is stopping); writes that go in, however slowly, are still waited for.
  void StopWaitingForWrites(std::chrono::milliseconds grace);
  // The program is stopping: the carry of a damaged file's waiting uploads under way ends at
  // its next step, having written nothing, and no other begins before the next Open. What was
  // not carried is carried at the next start (see CarryWaitingUploadsLocked).
  void StopCarrying();

  // Session and lap recording, queued (see above). OpenSession gives the ids at once (all
  // empty when the store is not open); OpenLap gives the lap's id.
  LocalSessionIds OpenSession(const SimFrame& frame, const CaptureSettings& settings);
  std::string OpenLap(const std::string& local_session_id, std::int32_t lap_number,
                      double session_time);
  // `session_time` ends the lap's row; the lap's time is `lap_time` (the simulator's own, for
  // a valid lap) when given, else the row's length.
  void CloseLap(const std::string& local_lap_id, double session_time, bool valid,
                const std::string& invalid_reason, const std::string& lap_type,
                std::optional<double> lap_time = std::nullopt);
  void CloseSession(const std::string& local_session_id, const SimFrame& frame,
                    const std::string& close_reason);

  // One telemetry sample of the lap, written behind (see above). True when it was accepted:
  // the store is open, both ids are set, their rows exist or are queued, and the values the
  // table requires are there. A later failure to write it is logged
  // ("local_sample.write_failed", once a streak of failures) and shows in SampleWriteError.
  bool InsertLapSample(const std::string& local_session_id, const std::string& local_lap_id,
                       std::int32_t sample_index, const SimFrame& frame);

  // What is wrong while the recording's writes fail (the database busy, the disk full, ...:
  // SQLite's message, what is kept in memory and dropped), empty while they succeed: the
  // writes are queued before they are written, so this is where a failure to store them shows
  // when not even the log can be written.
  std::string SampleWriteError() const;
  // What was said when a damaged database was kept aside (empty when none was).
  std::string DamagedDatabaseNotice() const;
  // What was said of a full disk (see disk_space.h), while the store's writes there fail for
  // want of room; empty otherwise.
  std::string DiskFullNotice() const;

  // Upload batches of a closed session: one "laps" batch, then "samples" batches of each
  // uploadable lap cut near max(target_bytes, 65536) bytes, each a gzip file in
  // <queue folder>/sync_payloads/<local_session_id>/ with a "pending" batch row and queue row.
  // All files are written first; the rows and the session's "pending" state then go in as one
  // transaction, so the batches of a session appear together or not at all (a failed build
  // removes the files it wrote). True when the session's batches exist afterwards, built now
  // or earlier (a second build changes nothing). A build that failed for want of room is said
  // as a full disk (see disk_space.h) and `disk_full`, when given, set: the session is still
  // one SessionsAwaitingBatches gives, to be built once there is room.
  bool BuildUploadBatches(const std::string& local_session_id, const CaptureSettings& settings,
                          std::int32_t target_bytes, bool* disk_full = nullptr);

  // After a crash during a batch build: the closed sessions that were never cut into batches
  // ("closed", sync "not_started", no batch rows, not discarded at the close), oldest first.
  std::vector<std::string> SessionsAwaitingBatches();
  // Removes what a build interrupted before its commit left under "sync_payloads" beside the
  // queue database: files in the folders of this database's sessions that no batch row names
  // (".tmp" files included), folders left empty by that, and ".tmp" files at the top. The
  // folders of other sessions (a damaged database's, kept aside) stay. Returns how many files
  // and folders went.
  std::int32_t RemoveOrphanPayloads(const CaptureSettings& settings);
  // Both, for the engine's start: orphans removed first, then every session awaiting its
  // batches is built. Returns how many sessions got their batches.
  std::int32_t RecoverInterruptedBatchBuilds(const CaptureSettings& settings,
                                             std::int32_t target_bytes);

  // Upload states, used by the sync worker. Each of these first replaces a damaged database
  // that was met (see above), so that what the sync worker does next goes to the new one.
  // The next batches to upload: per session only its lowest batch that is not "synced", and
  // only when that batch (and its queue row) is "pending" or "failed" ("quarantine" too when
  // `include_quarantine`); sessions whose build is complete, oldest first; at most
  // max(max_count, 1) batches. When the query gives fewer, the choice is made again with plain
  // scans of the tables (at most once a minute): a different answer means damage, which the
  // tables' check then names. Rows that are not what the store wrote are never handed out. A
  // batch whose file is missing or cannot be read takes no place: it waits (said once, looked
  // for again at the next call) and the sessions after it are offered in its place.
  std::vector<PendingUploadBatch> NextUploadableBatches(const std::string& target_name,
                                                        std::int32_t max_count,
                                                        bool include_quarantine);
  //
  // The updates below return whether the database took them. What the cloud answered and the
  // database did not take (a batch accepted, a session's server id, a session finished, and a
  // batch's failed state, without which it would stay "uploading") is kept and written again by
  // RecordUploadsAgain, which the sync worker calls before it sends anything more.
  // Before the batch's upload: false (nothing to send) when it was not written.
  bool MarkBatchUploading(const std::string& batch_id);
  bool MarkBatchSynced(const std::string& batch_id);
  bool MarkBatchFailed(const std::string& batch_id, const std::string& error);
  // The cloud refused a batch's body as not the one its digest or size describes. The body was
  // read from the batch's file, so the file is judged again now, whatever was judged of it
  // before. True when the file here is at fault, the batch then "failed" with `error`: a file
  // that disagrees with its row is damage, noted as at the hand-out (said and kept aside by the
  // next upload-state call); a file missing or that cannot be read waits as at the hand-out.
  // False, and nothing changed, when the file agrees with its row (the refusal stands).
  bool MarkBatchFileRefused(const PendingUploadBatch& batch, const std::string& error);
  // The refusals in a row of a batch's body as not its file while the file agrees with its row:
  // how many, and when the first came. Kept in the batch's row (MarkBatchBodyRefused), by the
  // wall clock, so that the count goes on over the program's stops.
  struct BodyRefusals {
    std::int32_t in_a_row = 0;
    std::chrono::system_clock::time_point since{};
  };
  // Those of `batch_id` with one more, now: what its row keeps, and this one. A row that keeps
  // none (its last send ended otherwise, it was never refused so, or an older version wrote it)
  // begins with this one; a first refusal later than now (the clock was set back) counts from
  // now. Changes nothing.
  BodyRefusals BodyRefusalsWithOneMore(const std::string& batch_id);
  // "failed" with `error` and `refusals` kept with it (see BodyRefusalsWithOneMore). From the
  // second refusal in a row it is said once a run (standard error, the crash log, the event log
  // `local_store.upload_body_refused`, and the diagnostics as what holds a session back): the
  // cloud's answer, that the file agrees with its row so the body was changed on its way, what
  // to look at, and that it is quarantined once the refusals have gone on for
  // `quarantined_after`. Not written, it is kept as MarkBatchFailed keeps a failure.
  bool MarkBatchBodyRefused(const std::string& batch_id, const std::string& error,
                            const BodyRefusals& refusals, std::chrono::minutes quarantined_after);
  // Failed with "<reason_code>: <detail>", then "quarantine". Said once a run for each batch
  // (standard error, the crash log, the event log `local_store.upload_quarantined`): the
  // cloud's answer (`detail`) and `why` when given, the session it holds back, and what to do
  // (`sent_again`: quarantined batches are sent again, as the sync worker was asked). Not
  // written, the batch is kept as "failed" (it is sent again, and quarantined then).
  bool MarkBatchQuarantined(const std::string& batch_id, const std::string& detail,
                            const std::string& reason_code, const std::string& why = {},
                            bool sent_again = false);
  bool SetServerCaptureId(const std::string& local_session_id,
                          const std::string& server_capture_id);
  bool MarkSessionSyncFailed(const std::string& local_session_id, const std::string& error);
  // "finished", its last error cleared (what earlier finishes left there is over).
  bool MarkSessionSyncFinished(const std::string& local_session_id);
  // Writes what the updates above kept (see there): true when nothing is left to write, so that
  // whatever the cloud answers next can be recorded; false when a write still fails (the disk
  // full, ...), or the store is closed with something left.
  bool RecordUploadsAgain();
  // Whether an upload-state update failed since RecordUploadsAgain last wrote everything it kept.
  bool UploadWritesFailing() const;
  // True when the session's batch build completed (its batches were committed).
  bool IsBatchBuildComplete(const std::string& local_session_id);
  // The session's batches whose status is not "synced" (quarantined ones included); -1 when
  // the store cannot tell.
  std::int32_t CountUnsyncedBatches(const std::string& local_session_id);

  // The sessions whose finish is still to send: their build complete, every batch accepted
  // ("synced"), a server capture id, and not "finished"; those whose finish the cloud refused
  // for good only with `include_refused` (quarantined uploads are sent again), and never those
  // whose batches could not be built. Oldest first.
  struct SessionToFinish {
    std::string local_session_id;
    std::string local_capture_id;
    std::string server_capture_id;
  };
  std::vector<SessionToFinish> SessionsToFinish(bool include_refused);
  // The cloud refused a session's finish for good: "failed" with kFinishRefused, "<reason_code>:
  // <detail>" as its last error. Said once a run (standard error, the crash log, the event log
  // `local_store.finish_refused`, the diagnostics) with what to do, as a quarantine is.
  static constexpr std::string_view kFinishRefused = "finish refused: ";
  // With `after_lost_answer` (an earlier finish of it was sent and its answer lost) that is kept
  // with it, and said: the session may be finished there already.
  void MarkSessionFinishRefused(const std::string& local_session_id, const std::string& detail,
                                const std::string& reason_code, bool sent_again,
                                bool after_lost_answer = false);
  // Before a session's finish is sent, its row says so (its last error kFinishMayHaveReached,
  // "sent, no answer recorded"), as a batch is marked "uploading": a finish whose answer is lost,
  // the program stopping while it is on its way included, is known as such at the next start.
  // kNotWritten: nothing may be sent. kAfterLostAnswer: an earlier finish of it was sent and its
  // answer lost (the row said so), so the cloud may hold it finished already.
  enum class FinishSending : std::uint8_t { kNotWritten, kNoneLost, kAfterLostAnswer };
  FinishSending MarkSessionFinishSending(const std::string& local_session_id);
  // A finish that failed: "failed" with `error`; with `may_have_reached` (no answer came after
  // it was sent, a 5xx, or an earlier finish's answer was lost) after kFinishMayHaveReached, so
  // that the next one knows.
  static constexpr std::string_view kFinishMayHaveReached = "finish may have reached the cloud: ";
  bool MarkSessionFinishFailed(const std::string& local_session_id, const std::string& error,
                               bool may_have_reached);
  // The cloud answered a finish sent after one whose answer was lost with a conflict (409,
  // `detail`): it most likely holds the session finished already. Recorded "finished" (as
  // MarkSessionSyncFinished) with what happened as its last error, and said once, on standard
  // error, in the crash log and the event log (`local_store.finish_conflict_after_lost_answer`).
  void MarkSessionFinishConflictAfterLostAnswer(const std::string& local_session_id,
                                                const std::string& detail);
  // At the start: every batch still quarantined and every session whose finish the cloud
  // refused for good is said as when it happened, with what to do (`sent_again`: quarantined
  // uploads are sent again), once a run each.
  void SayStandingQuarantines(bool sent_again);
  // What holds a session back for good (a quarantined batch, a refused finish), while it does,
  // for the diagnostics: the first said, short enough for the user interface's field (what to
  // do before the cloud's answer), and how many there are; empty when nothing does. Takes no
  // lock the uploads hold.
  std::string QuarantineNotice() const;
  // Whether `text` is the line said of something that still holds a session back (the
  // diagnostics show QuarantineNotice in its place).
  bool IsHeldBackLine(const std::string& text) const;

  // Runs `fn` with the connection (nullptr when closed) under the store's lock, for read-only
  // queries of other components. `fn` must not call back into the store, and must neither keep
  // the connection nor hand it (or a statement of it) to another thread.
  void WithConnection(const std::function<void(sqlite3*)>& fn);

  // A passive WAL checkpoint on the checkpoint connection. The checkpoint thread runs it about
  // once a second; it never waits for the store's mutex (but once, to open its connection).
  void Checkpoint();

  // For tests: called by the background thread after each sample transaction it wrote, with
  // the store's mutex released (so the test can hold the thread there). Setting another hook,
  // or none, waits for a call of the old one under way to return: once it returns, the old
  // hook is never called again and what it uses may go. The hook must not set a hook itself.
  void SetBetweenTransactionsHook(std::function<void()> hook);
  // For tests: called when the start's check of the upload tables begins, on the thread that
  // makes it, with no lock of the store held (so that the test can hold the check there).
  // Set it before EnsureSchema.
  void SetStartCheckHook(std::function<void()> hook) { start_check_hook_ = std::move(hook); }
  // For tests: called when the carry of a damaged file's waiting uploads begins to read that
  // file, on the thread that carries, with the locks the carry holds then (see CarryIfDue and
  // ReplaceDamagedDatabase), so that the test can hold the carry there.
  void SetCarryHook(std::function<void()> hook) { carry_hook_ = std::move(hook); }
  // The steps of keeping a damaged file aside, in their order.
  enum class SetAsideStep : std::uint8_t {
    kMarkerWritten,    // the marker of its carry is written
    kDatabaseMoved,    // the database file has its new name
    kFilesMoved,       // the files beside it too
    kNewDatabaseOpen,  // a new database is open at the old name
  };
  // For tests: called after each step of keeping a damaged file aside, on the thread that keeps
  // it, with every lock of the store held (so that a test can end the process there).
  void SetSetAsideHook(std::function<void(SetAsideStep)> hook) {
    set_aside_hook_ = std::move(hook);
  }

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
  // queue when it is due (any queued row when `force`); while the writes fail, one row and
  // all that is queued kept. Returns how many rows it wrote or dropped.
  std::size_t WriteOneTransactionLocked(bool force);
  // Rows to write in writing_: false when there are none (see above).
  bool TakeRowsLocked(bool force);
  // Outcome of one transaction attempt over writing_[begin, end).
  enum class Attempt { kCommitted, kRefused, kHeld };
  // `no_room` tells whether a transaction given up was refused for want of room, and which.
  Attempt TryTransactionLocked(std::size_t begin, std::size_t end, std::vector<bool>& refused,
                               int& rc, std::string& message, NoRoom& no_room);
  // After a commit: what the rows' steps change in what the store knows and logs.
  void CommittedLocked(std::size_t begin, std::size_t end, const std::vector<bool>& refused);
  // While holding: the oldest samples past kHeldSamplesBeforeDropping go.
  void DropOldestSamplesLocked();
  // The store closes with `rows` (the recording's writes, in order) still not written: they are
  // dropped. Says so on standard error, in the crash log and the event log
  // (`local_store.writes_lost`): why the database took no writes, what is dropped of each
  // session (its samples, its laps' and its own close), what that costs (the session is not
  // uploaded, so its completed valid laps never reach the cloud) and what would have kept it.
  // Callers hold mutex_.
  void SayWritesLostLocked(const std::vector<QueuedSample>& rows);
  // The error text and its log record after an attempt; want of room (`no_room`, with `held`)
  // is said as such too (SayDiskFullLocked).
  void ReportAttemptLocked(bool failed, bool held, int rc, const std::string& message,
                           NoRoom no_room);
  // Tells WaitForWrites how far the writes are.
  void PublishProgressLocked();
  int WriteEntryLocked(const QueuedSample& q);
  int WriteSampleLocked(const QueuedSample& q);
  int WriteStepLocked(const RecordingStep& step);
  // Queues a step; written at once when the background thread does not run.
  void QueueStep(std::shared_ptr<const RecordingStep> step);
  // The damaged database kept aside and a new one opened in its place (the background thread,
  // or a caller of the upload states that finds damage met). Takes every lock of the store.
  // Its waiting uploads are carried at once, or with `carry_later` when CarryIfDue comes to
  // them (the start's: nothing of this run is uploaded before).
  void ReplaceDamagedDatabase(bool carry_later = false);
  // Before the upload tables are used: the start's check made (or waited for), damage met
  // replaced, and a damaged file's waiting uploads carried (or waited for). Callers hold no
  // lock of the store.
  void ReplaceDamageMet();
  // The start's check of the upload tables, when it is still to make: on a read connection of
  // its own (one read transaction), without the store's lock; damage it finds is noted and the
  // file replaced before the check counts as made. A caller meanwhile waits for it. Callers
  // hold no lock of the store.
  void RunStartCheck();
  // A damaged file's waiting uploads carried into the new database, when still due (see
  // CarryWaitingUploadsLocked). Callers hold no lock of the store.
  void CarryIfDue();
  // Every carry still due, in turn, until a stop ends one. With `unlocked` as in
  // CarryWaitingUploadsLocked. Callers hold mutex_.
  void CarryDueLocked(std::unique_lock<std::mutex>* unlocked);
  // The damaged files kept aside beside path_ by an earlier run whose carry was never done
  // (their marker is there), added to the carries due; a set-aside the program's end cut short
  // is finished first (FinishSetAsideLocked). Made before the file at path_ is opened. Callers
  // hold mutex_.
  void FindCarriesLeftLocked();
  // The marker of `kept` is there but holds no marker's text (empty, cut short): said once, and
  // written again when something waits on it (the kept file or its WAL is there, its uploads
  // then carried as before, knowing nothing of what the run that kept it aside uploaded). False
  // when nothing does: the caller removes it. Callers hold mutex_.
  bool GarbledCarryMarkerWaitsLocked(const std::filesystem::path& kept);
  // The marker of the damaged file kept aside as `kept`: "<kept>-carry".
  static std::filesystem::path CarryMarkerOf(const std::filesystem::path& kept);
  // Writes the marker of the damaged file `kept` (see CarryWaitingUploadsLocked), with what this
  // run's uploads did so far joined to what the marker said already; with `moving`, what the
  // set-aside under way moves (see KeepDamagedFileAsideLocked). False when it could not be
  // written, or when the marker there cannot be read (it is then left as it is): `error`, when
  // given, then says why (the caller says what follows). Callers hold mutex_.
  bool WriteCarryMarkerLocked(const std::filesystem::path& kept,
                              const nlohmann::json* moving = nullptr,
                              std::string* error = nullptr);
  // Why a damaged file could not be kept aside: what failed, with the system's reason, and
  // whether that was for want of room.
  struct SetAsideFailure {
    std::string what;
    NoRoom no_room = NoRoom::kNone;
  };
  // Renames the damaged file at path_ and the files beside it to
  // "<name>.damaged-<UTC time><extension>" in the same folder, never over another file, and
  // gives that name in `kept`. The marker of its carry is written first, with what is moved (each
  // file's name now and its device and inode numbers), so that a start finds what to carry
  // whatever moment the program ends at, and finishes a set-aside it cut short. False (nothing
  // moved, and no marker; `failure` says why) when that fails, the marker's write included.
  // Callers hold mutex_.
  bool KeepDamagedFileAsideLocked(std::filesystem::path& kept, SetAsideFailure& failure);
  // Finishes the set-aside as `kept` that the program's end cut short, from what its marker says
  // it moves: each of those files still at its old name (the same file) goes to its new one,
  // the files beside the database only once the database is there. False when the database is
  // neither at `kept` nor at its old name: the set-aside the marker announced was never made.
  // Callers hold mutex_.
  bool FinishSetAsideLocked(const std::filesystem::path& kept, const nlohmann::json& moving);
  // Whether applying the schema would change the file: tables, indexes or columns missing, old
  // tables there, or another journal mode. Changes nothing. Callers hold mutex_.
  bool SchemaChangesFileLocked();
  // Damage found by a check (`why` says what it found): replaced by the background thread, or
  // by the next upload-state call. Callers hold mutex_.
  void NoteDamageLocked(const std::string& why);
  // Says `line` everywhere it may be seen: the event log (`event` with `fields`, at `level`), the
  // crash log and standard error. Callers hold mutex_.
  void SayLocked(const char* event, nlohmann::json fields, const char* level,
                 const std::string& line);
  // A write under `folder` went in: the diagnostics' notice of its full disk goes, and the
  // spell is over once there is room again (see disk_space.h). Cheap while no disk is full.
  // Callers hold mutex_.
  void NoteDiskWroteLocked(const std::filesystem::path& folder);
  // A write under `folder` (empty: the working folder) failed for want of room, `why` (see
  // disk_space.h): that is said when it begins a spell, "the disk holding <folder> is full
  // (<space> left): <what>. Free some space there; <meanwhile>", or for a used-up quota "the disk
  // quota of <user> on the file system holding <folder> is used up (<space> of it left): <what>.
  // Free some space there that <user> owns, or ask for a larger quota; <meanwhile>", where
  // `meanwhile` says what happens until there is room (empty: nothing waiting to upload is lost,
  // the uploads go on by themselves once there is room, the recording waits in memory and is
  // lost by a stop before then), and kept for the diagnostics while the writes fail. Callers
  // hold mutex_.
  void SayDiskFullLocked(NoRoom why, const std::filesystem::path& folder,
                         const std::string& what, const std::string& meanwhile = {});
  // The same for a write of the queue database that failed for want of room.
  void SayQueueDiskFullLocked(NoRoom why);
  // Says a batch that has just been quarantined (MarkBatchQuarantined), or that still is at
  // the start (`standing`), once a run. Callers hold mutex_.
  void SayQuarantineLocked(const std::string& batch_id, const std::string& detail,
                           const std::string& reason_code, const std::string& why,
                           bool sent_again, bool standing = false);
  // The same for a session whose finish the cloud refused for good (`after_lost_answer`: an
  // earlier finish of it was sent and its answer lost). Callers hold mutex_.
  void SayFinishRefusedLocked(const std::string& local_session_id, const std::string& detail,
                              const std::string& reason_code, bool sent_again, bool standing,
                              bool after_lost_answer);
  // Says, once a run for each batch, that its body is refused again as not its file (see
  // MarkBatchBodyRefused). Callers hold mutex_.
  void SayBodyRefusedLocked(const std::string& batch_id, const std::string& detail,
                            const BodyRefusals& refusals, std::chrono::minutes quarantined_after);
  // Whether `what` was said in this run; from now on it was. Callers hold mutex_.
  bool SaidThisRunLocked(const std::string& what);
  // Says `line` (SayLocked) and keeps it, with its short form `notice`, as what holds a
  // session back, under `key`. Callers hold mutex_.
  void SayHeldBackLocked(const std::string& key, const char* event, nlohmann::json fields,
                         const std::string& line, const std::string& notice);
  // What was kept under `key` no longer holds its session back: it goes from the notice, and
  // from the diagnostics' last error where it still stands. Callers hold mutex_.
  void HeldBackEndedLocked(const std::string& key);
  // Says why the database at path_ cannot be opened (`what`: "cannot be written: " and what
  // keeps it from being written, with the system's reason, the owner and mode, and the user),
  // and what follows: nothing is recorded until it is mended. Callers hold mutex_.
  void SayCannotOpenLocked(const std::string& what);
  // Says why the damaged file at path_ (damaged for `why`) could not be kept aside now (it is
  // tried again each second): once while it fails the same way, a full disk as one (see
  // SayDiskFullLocked). Callers hold mutex_.
  void SaySetAsideWaitsLocked(const std::string& why, const SetAsideFailure& failure);
  // Says, once per `why` in a run, damage met after the database was replaced in this run:
  // it only holds what it concerns until the next start. Callers hold mutex_.
  void SayDamageHeldLocked(const std::string& why);
  // Two reads of the upload tables disagreed: their thorough check (damage_check.h), and what
  // it finds noted as damage and returned. Callers hold mutex_.
  std::string CheckUploadTablesLocked();
  // What is wrong with the session row and the batch row of a batch about to be handed out
  // (see damaged_rows.h), each judged once a run; empty when they agree. Callers hold mutex_.
  std::string HandedOutProblemLocked(const PendingUploadBatch& b);
  // The same for the batch's file, looked for where the data folder is now (then where its
  // row wrote it), which `b` is then given: what is wrong when the row does not name it, or it
  // is not of the row's size and digest; its digest is taken once per state of the file. A file
  // not found, or that cannot be opened or read, is no damage: `waits` is set (the batch is not
  // handed out) and why is said once a run. Callers hold mutex_.
  std::string HandedOutFileProblemLocked(PendingUploadBatch& b, bool& waits);
  // Says (event log, crash log, standard error) why the file of `b` keeps its session waiting:
  // `line`, as `event`, once while it stays the same.
  void SayWaitingFileLocked(const PendingUploadBatch& b, const char* event,
                            const std::string& line, nlohmann::json fields);
  // After the choice of the next batches came back short: the same choice by plain scans.
  // Callers hold mutex_.
  void CompareNextBatchesLocked(const std::vector<PendingUploadBatch>& chosen,
                                std::int32_t max_count, bool include_quarantine);
  // Opens `path` read-write (proving it); on failure `rc` and `message` say why, and
  // `no_room`, when given, whether it was for want of room.
  static sqlite3* OpenReadWrite(const std::filesystem::path& path, int& rc, std::string& message,
                                NoRoom* no_room = nullptr);
  // Keeps the damaged file at path_ aside, opens a new one there and says so once; null (and
  // the file back in its place, `failure` saying why) when that cannot be done. Callers hold
  // mutex_.
  sqlite3* ReplaceDamagedFileLocked(const std::string& why, SetAsideFailure& failure);
  // The sessions and laps still open in the damaged file, queued again before the rest.
  void QueueOpenRowsAgainLocked();
  // The waiting uploads of the damaged file `kept` (closed sessions with their built batches)
  // copied into the new database, which has its schema: every row a read returns whole is a
  // candidate, carried when it agrees with what is known of it elsewhere (damaged_carry.cpp).
  // What is left behind is counted and named. Says what it did (event log, crash log, standard
  // error, the damaged notice). The damaged file is read on a connection that takes no lock and
  // maps no shared memory (what its WAL holds is read from the WAL file itself), so no other
  // connection, of this process or another, can hold the carry up.
  // With `unlocked` (the caller's lock of mutex_), the damaged file is read and judged with it
  // let go, and written from with it taken again: the caller makes sure that nothing changes
  // what this run uploaded meanwhile.
  // Until the carry is done a marker beside the kept file ("<kept>-carry") says so, with what
  // the run that kept it aside uploaded (those facts join this run's); a start finds it and
  // carries the file then. kStopped when StopCarrying ended the carry first: nothing was
  // written or said, and the marker stays. kWaits when the kept file is not there, or it, its
  // WAL, its marker or the file of a batch that would go on cannot be read: that is said (with
  // the system's reason, the owner and mode, the user this program runs as), nothing is
  // written, and the marker stays for a start that can read them. kCannotWrite when the new
  // database could not take the carry (a full disk, an I/O error, another program's write
  // lock): it is written as one transaction, so nothing of it went in; that is said, the marker
  // stays, and it is tried again at a later pass (see CarryRetryDue) or start.
  enum class CarryOutcome : std::uint8_t { kDone, kStopped, kWaits, kCannotWrite };
  CarryOutcome CarryWaitingUploadsLocked(const std::filesystem::path& kept,
                                         std::unique_lock<std::mutex>* unlocked = nullptr);
  // Says why the carry of `kept` waits: `file` (of it) cannot be read, for `why`.
  void SayCarryWaitsLocked(const std::filesystem::path& kept, const std::filesystem::path& file,
                           const std::string& why);
  // The carry of `kept` could not be written in the folder `written_in` (the new database's,
  // or the scratch database's; SQLite's `rc`, `no_room` when for want of room): said once
  // while it stays so (a full disk as one, see SayDiskFullLocked), and when to try again noted
  // (see CarryRetryDue).
  void SayCarryCannotBeWrittenLocked(const std::filesystem::path& kept,
                                     const std::filesystem::path& written_in, int rc,
                                     NoRoom no_room);
  // Whether a carry that could not be written may be tried again now: kCarryRetryPeriod after
  // its last try, and after want of room only once there is more of it than then.
  // Takes status_mutex_ only.
  bool CarryRetryDue();
  // Damage met on `db` reaches the background thread.
  void WatchConnection(sqlite3* db);
  void ApplySchemaLocked();
  // 120 samples are queued, the oldest has waited kMaxTransactionAge, or write_soon_.
  // Callers hold queue_mutex_.
  bool QueueDue(std::chrono::steady_clock::time_point now) const;
  // Takes `rows` written (or dropped) rows off the queue's count; releases a caller waiting at
  // the bound whose target they reach. Takes queue_mutex_.
  void RowsWritten(std::size_t rows);
  // Puts back on the count rows of a transaction that was given up. Takes queue_mutex_.
  void RowsBack(std::size_t rows);
  // Open and taking the recording (between Open and Close).
  bool Recording();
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
  // The same; callers hold stats_mutex_.
  void OpenStatsConnectionLocked(const std::filesystem::path& path);
  void CloseStatsConnectionLocked();
  // The pending queue rows counted on Stats' connection; false when it is not open or the
  // count failed.
  bool CountPendingForStats(std::int32_t& pending);
  void StartBackgroundThread();
  void StopBackgroundThread();
  void BackgroundLoop();
  void CallBetweenTransactionsHook();
  void CheckpointLoop();

  mutable std::mutex mutex_;
  std::mutex build_mutex_;  // taken before mutex_, by BuildUploadBatches only
  std::atomic<int> batch_build_threads_{0};
  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  // The connections to a damaged file kept aside (the store's own, and the one its carry read
  // it with): left open until Close, then closed without a checkpoint, so that nothing writes
  // into that file again.
  std::vector<sqlite3*> retired_;
  // Of those, the one a carry read each kept file with, by its path: a carry tried again reads
  // on it.
  std::unordered_map<std::string, sqlite3*> carry_readers_;
  std::atomic<int> damage_rc_{0};  // a damaged file was met (its result code), not yet replaced
  std::string damage_why_;         // what a check found (status_mutex_), for the notice
  bool replaced_damaged_ = false;  // once per run: a new database found damaged is only held
  // What was said of damage met once the database had been replaced in this run (under mutex_).
  std::unordered_set<std::string> damage_held_said_;
  // The damaged files kept aside whose uploads are still to carry, oldest first (under mutex_);
  // carry_due_ says whether there are any.
  std::vector<std::filesystem::path> carries_due_;
  std::atomic<bool> carry_due_{false};
  std::mutex carry_mutex_;  // held while they are carried; taken before build_mutex_
  std::atomic<bool> carry_stopped_{false};  // StopCarrying, until the next Open
  // A carry that could not be written (CarryOutcome::kCannotWrite) is tried again no sooner
  // than this after its last try.
  static constexpr std::chrono::seconds kCarryRetryPeriod{5};
  // Whether such a carry waits, and since its last try (under status_mutex_): when, the folder
  // it could not be written in and, after want of room, which and what was left of it then; what
  // was said of it (said once while it stays the same).
  std::atomic<bool> carry_cannot_write_{false};
  std::chrono::steady_clock::time_point carry_tried_at_{};
  std::filesystem::path carry_folder_;
  NoRoom carry_no_room_ = NoRoom::kNone;
  std::optional<std::uint64_t> carry_room_;
  std::string carry_cannot_write_said_;
  std::function<void()> carry_hook_;
  std::function<void(SetAsideStep)> set_aside_hook_;
  // The start's check of the upload tables is still to make (set by Open, cleared once made
  // under start_check_mutex_, which its maker holds; taken before every other lock). Until
  // then the queue is not written.
  std::atomic<bool> start_check_due_{false};
  std::mutex start_check_mutex_;
  std::function<void()> start_check_hook_;
  std::chrono::steady_clock::time_point last_replace_attempt_{};
  std::string set_aside_waits_said_;  // what SaySetAsideWaitsLocked said last (under mutex_)
  sqlite3_stmt* sample_insert_ = nullptr;
  sqlite3_stmt* lap_progress_ = nullptr;
  std::vector<QueuedSample> writing_;  // rows taken from the queue, kept for its capacity
  std::size_t writing_next_ = 0;       // the first row of writing_ not yet written
  std::vector<bool> refused_;          // of the transaction being written
  // Held for each call of the hook, so that replacing the hook waits for a call under way.
  std::mutex hook_mutex_;
  std::function<void()> between_transactions_hook_;  // guarded by hook_mutex_
  bool sample_writes_failing_ = false;  // the last queued write failed (logged once a streak)
  std::atomic<bool> holding_{false};    // the writes fail and are kept to be tried again
  std::int64_t dropped_while_holding_ = 0;
  // What the background writes know of the database (written under mutex_): the sessions and
  // laps written and not yet closed, with their steps (to write them again into a new
  // database), and the laps that lost samples (closed as not valid).
  struct OpenLapRow {
    std::shared_ptr<const RecordingStep> step;
    bool has_samples = false;
  };
  std::unordered_map<std::string, std::shared_ptr<const RecordingStep>> open_sessions_;
  std::unordered_map<std::string, OpenLapRow> open_laps_;
  std::shared_ptr<const std::string> last_marked_lap_;  // the lap the last samples went to
  std::unordered_set<std::string> lost_laps_;
  std::int64_t created_at_second_ = 0;  // the second created_at_text_ was formatted for
  std::string created_at_text_;
  mutable std::mutex status_mutex_;  // guards the texts below and the held figures
  std::string sample_write_error_;
  int failure_rc_ = SQLITE_OK;        // of the streak's last failure
  std::size_t held_rows_ = 0;         // while the writes fail
  std::int64_t dropped_rows_ = 0;     // in the failing streak
  std::string damaged_notice_;
  std::string disk_full_notice_;
  std::string last_sync_at_;
  // The full disks met by the store's writes (under mutex_; see disk_space.h).
  DiskFullSpells disk_full_spells_;

  // Batches and queue rows left "uploading" go back to "pending", with `attempt_at` as their
  // last attempt when given; those handed out in this run and not yet accepted are left alone.
  // Callers hold mutex_.
  void PendingAgainLocked(const std::string* attempt_at);
  // What this run's uploads did, as the sync worker told the store (under mutex_): a damaged
  // file met later may no longer hold it, and the new database must not forget it. The
  // batches handed out and those the cloud accepted (dropped once their session is finished),
  // the server's ids of the sessions started, and the sessions finished.
  struct UploadsThisRun {
    std::unordered_map<std::string, PendingUploadBatch> handed_out;
    std::unordered_map<std::string, PendingUploadBatch> accepted;
    std::unordered_map<std::string, std::string> server_ids;
    std::unordered_set<std::string> finished;
    // What the database did not take of it (the write failed), written again by
    // RecordUploadsAgain: the batches accepted (with the time of the answer), the sessions whose
    // server id and whose finish are not written, and the batches whose failed state is not (by
    // id, with its error text). `write_failed`: an upload-state update failed since
    // RecordUploadsAgain last wrote all of them.
    std::unordered_map<std::string, std::string> accepted_unrecorded;
    std::unordered_set<std::string> server_ids_unrecorded;
    std::unordered_set<std::string> finished_unrecorded;
    std::unordered_map<std::string, std::string> failed_unrecorded;
    bool write_failed = false;
  };
  // RecordUploadsAgain's work. Callers hold mutex_.
  bool RecordUploadsAgainLocked();
  // Says, as the store closes with some of what the cloud answered still not written, what the
  // next start sends again. Callers hold mutex_.
  void SayUploadsUnrecordedLocked();
  // The failed state of a batch written (MarkFailedRows), else kept to be written again.
  // Callers hold mutex_.
  bool WriteFailedLocked(const std::string& batch_id, const std::string& error, bool& found);
  // After an upload-state write: a success ends the notice of a full disk (NoteDiskWroteLocked);
  // a failure is remembered (UploadWritesFailing) and, for want of room, said. Callers hold
  // mutex_.
  void NoteUploadWriteLocked(bool written, NoRoom no_room);
  UploadsThisRun uploads_this_run_;
  // The session and batch rows handed out in this run that agreed (by id; under mutex_).
  std::unordered_set<std::string> rows_judged_;
  // A batch file that agreed with its row when it was handed out: where it was, what the row
  // said of it, and the file's identity, size and time of change (its ctime: a write, however
  // its modification time is set afterwards, moves it) then.
  struct FileJudged {
    std::string path;
    std::string sha256;
    std::int64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t bytes = -1;
    std::int64_t changed_ns = 0;
    bool operator==(const FileJudged&) const = default;
  };
  // By batch id, in this run; and the batches whose file keeps them waiting, with what was said
  // of it (under mutex_).
  std::unordered_map<std::string, FileJudged> files_judged_;
  std::unordered_map<std::string, std::string> waiting_files_said_;
  // What was said once a run of what holds a session back, by what and whose (SaidThisRunLocked;
  // under mutex_).
  std::unordered_set<std::string> said_this_run_;
  // What holds a session back, in the order said: by "batch " + batch id or "finish " +
  // session id, the line said and its short form (under status_mutex_).
  struct HeldBack {
    std::string key;
    std::string line;
    std::string notice;
  };
  std::vector<HeldBack> held_back_;
  // When the choice of the next batches may next be made again by plain scans (under mutex_).
  static constexpr std::chrono::seconds kPlainChoicePeriod{60};
  std::chrono::steady_clock::time_point next_plain_choice_{};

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
  std::uint64_t queued_ = 0;  // the number of the last row queued
  // Callers of SampleTargetReady waiting for mutex_: the background thread lets them in
  // between its transactions.
  std::atomic<int> lap_checks_waiting_{0};
  std::chrono::steady_clock::time_point first_queued_at_{};
  bool accepting_samples_ = false;  // between Open and Close
  bool wake_requested_ = false;     // the background thread was told the queue is due
  // A session or lap step waits, or failing writes just went in again: the queue is due.
  bool write_soon_ = false;
  // The session and lap the last sample was taken for (null before the first).
  std::shared_ptr<const std::string> ready_session_id_;
  std::shared_ptr<const std::string> ready_lap_id_;
  // The laps opened through the store, by id, until their session is closed.
  struct QueuedLap {
    std::shared_ptr<const std::string> session;
    std::shared_ptr<const std::string> lap;
  };
  std::unordered_map<std::string, QueuedLap> queued_laps_;
  std::shared_ptr<TelemetryLogger> logger_;
  std::atomic<bool> pending_limit_reached_{false};

  // WaitForWrites: the number of the oldest row not yet written (everything before it is).
  std::mutex progress_mutex_;
  std::condition_variable progress_cv_;
  std::uint64_t oldest_unwritten_ = 1;
  bool waits_end_ = false;  // the store stopped
  bool waits_limited_ = false;
  std::chrono::steady_clock::time_point waits_end_at_{};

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
