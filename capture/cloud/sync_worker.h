#pragma once
// The upload worker: on a thread of its own it takes the batches the upload queue offers,
// opens each session on the cloud ingest API once, posts the batch files in order with their
// digest and size, records every outcome in the store, and finishes a session once all of its
// batches are accepted. It talks to the cloud only while the store records what the cloud
// answers: once a write of the store fails (a full disk, ...), nothing more is sent, and what
// was not written is written first, before anything else is sent; meanwhile the worker waits
// as after refusals, and goes on by itself once the store writes again.
//
// Thread use: the capture engine's thread (and the sign-in session running on it) calls the
// setters, Start, IsRunning, Stop and reads the counters; the worker thread runs the passes
// and calls the two bearer callbacks, never while holding the worker's mutex (the sign-in
// session's RefreshBearer hands its new token back through SetBearer).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "capture/common/event_log.h"
#include "capture/common/http.h"
#include "capture/common/settings.h"
#include "capture/store/store.h"
#include "platform/thread.h"

namespace omb {

struct ServerErrorClass {
  bool quarantine = false;
  std::string code;  // empty unless quarantine
};

// Refusals that no retry can fix quarantine the batch (400, 403, 404, 409, 410, 413, 415, 422);
// every other status, 0 (no answer) included, is retryable.
ServerErrorClass ClassifyServerError(std::int32_t status, const std::string& stage);

// "HTTP <status>" (or the request's error text), then " <code>: <detail>" from a JSON error
// body; cut to 240 bytes at a character boundary, with "..." after a cut.
std::string ParseErrorBody(const HttpResponse& response);

// The body for the event log: empty unless `include`; over 512 bytes it is cut at a character
// boundary and "..." follows.
std::string TruncateHttpBody(const std::string& body, bool include);

// The string member `key` of a JSON object text; empty when the text is not a JSON object or
// the member is missing or not a string.
std::string JsonStringField(const std::string& text, const std::string& key);

// Whether a refusal says the batch's body is not the one its X-Payload-Sha256 or
// X-Payload-Size headers describe (the codes PAYLOAD_SHA256_MISMATCH, PAYLOAD_SIZE_MISMATCH):
// the body was the batch's file, whose digest and size its row keeps.
bool IsBodyRefusedAsNotItsFile(const HttpResponse& response);

// While the cloud refuses a batch's body as not the one its digest or size describes, and its
// file agrees with its row, the batch is "failed" and sent again after a wait of its own (the
// worker's back-off: `idle_pass`, twice as long after each further refusal, up to
// `max_backoff`; no other batch's progress cuts it short). It is quarantined only once it has
// been refused so at least kBodySendsBeforeQuarantine times in a row and for
// kBodyRefusalsBeforeQuarantine or more since the first of them: a link that spoils bodies for
// a while costs a wait, not a quarantine. The store keeps the refusals in a row with the batch
// (LocalSessionStore::MarkBatchBodyRefused), so they are counted over the program's stops, and
// says them from the second on.
inline constexpr int kBodySendsBeforeQuarantine = 3;
inline constexpr std::chrono::minutes kBodyRefusalsBeforeQuarantine{10};

// A server capture id that may go into a request path: 1 to 128 of [A-Za-z0-9._~-].
bool IsSafeServerCaptureId(std::string_view id);

// The worker's waits. A pass that found batches but had none accepted, or in which the store
// could not write what the cloud answered, waits `idle_pass`, then twice as long after each
// further such pass, up to `max_backoff`; a pass with a batch accepted and recorded resets it.
struct SyncWaits {
  std::chrono::milliseconds no_targets{2000};
  std::chrono::milliseconds idle_pass{1500};
  std::chrono::milliseconds pending_limit{400};
  std::chrono::milliseconds max_backoff{60000};
};

class SyncWorker {
 public:
  explicit SyncWorker(LocalSessionStore& store);
  ~SyncWorker();  // Stop()
  SyncWorker(const SyncWorker&) = delete;
  SyncWorker& operator=(const SyncWorker&) = delete;

  void SetLogger(std::shared_ptr<TelemetryLogger> logger);
  // Used from the next pass on. The list is taken as given.
  void SetTargets(std::vector<SyncTarget> targets);
  // batch_count = max(batch_size, 1).
  void SetBatchParameters(std::int32_t batch_size, bool send_quarantine);
  // The token for targets without one of their own; in bearer mode an access token.
  void SetBearer(const std::string& token, bool bearer_mode);
  // refresh_bearer obtains a fresh access token and hands it over with SetBearer (true when a
  // usable one is in place); refresh_due tells whether the token should be refreshed now.
  // Either may be empty.
  void SetBearerCallbacks(std::function<bool()> refresh_bearer, std::function<bool()> refresh_due);
  // Shorter waits for tests.
  void SetWaits(const SyncWaits& waits);

  // Stores the targets (in bearer mode the "server" target's own token is dropped, so that it
  // uses the bearer), the token and the mode, and starts the thread. Nothing happens while
  // running. A thread that cannot be started is logged; the worker then stays stopped.
  void Start(std::vector<SyncTarget> targets, const std::string& token, bool bearer_mode);
  bool IsRunning() const { return running_.load(); }
  // New batches are ready: a worker resting after a pass that found nothing to send looks
  // again now (a wait after refusals is not cut short).
  void Wake();
  // Ends the request in flight (its batch stays "uploading" until the next start-up returns it
  // to "pending"), wakes any wait and joins the thread. Start may follow.
  void Stop();

  std::int32_t uploaded_batches() const { return uploaded_batches_.load(); }
  std::int32_t failed_requests() const { return failed_requests_.load(); }

 private:
  struct Pass;
  enum class PassResult { no_targets, idle, progress, refused };

  void ThreadMain();
  PassResult RunPass();
  // Whether the store has written what the cloud answered so far: nothing is sent until it has
  // (RecordUploadsAgain).
  bool AnswersRecorded();
  // After an answer the store could not write (a session's server id, an accepted batch): waits
  // as after refusals (idle_pass, then twice as long each time, up to max_backoff) until the
  // store has written it, then true; false when Stop comes first.
  bool WaitForRecords(Pass& pass);
  // True when the batch was accepted.
  bool Attempt(const PendingUploadBatch& batch, const SyncTarget& target, Pass& pass);
  bool EnsureFreshBearer(bool use_bearer, std::string& token, const SyncTarget& target, Pass& pass);
  // Sends `send(token)` and, after a 401 in bearer mode, once more with a refreshed bearer.
  HttpResponse SendWithRepeat(bool use_bearer, std::string& token, const SyncTarget& target,
                              Pass& pass, const std::function<HttpResponse(const std::string&)>& send);
  // The finishes still to send (LocalSessionStore::SessionsToFinish) sent to `target`: looked
  // for at the first pass of a thread, when a finish that failed is due again, and once
  // kFinishLookPeriod otherwise. `sent` and `accepted` are set when one was sent, accepted.
  void FinishSessions(const SyncTarget& target, Pass& pass, bool& sent, bool& accepted);
  // Sends the finish of a session whose batches the cloud all accepted, once the store has
  // recorded that it is sent (not written: nothing is sent). Accepted: "finished". Refused for
  // good (ClassifyServerError): left, and said by the store; but a conflict (409) after an
  // earlier finish whose answer was lost is the cloud holding it finished already, recorded
  // "finished" and said. Any other failure: "failed", sent again after the back-off (no answer
  // after it was sent, or a 5xx, kept as a finish that may have reached the cloud). Cut short by
  // Stop: its record says it was sent, and it is sent again at the next start. True when
  // accepted, or recorded finished.
  bool FinishSession(const LocalSessionStore::SessionToFinish& session, bool use_bearer,
                     const std::string& token, const SyncTarget& target, const Pass& pass);
  // Whether refusals of a batch's body as not its file have gone on long enough to quarantine
  // it (see kBodyRefusalsBeforeQuarantine).
  static bool QuarantinesBody(const LocalSessionStore::BodyRefusals& refusals);
  // Whether `batch`, refused as not its digest, waits before it is sent again.
  bool WaitsAfterBodyRefusal(const PendingUploadBatch& batch) const;
  void Fail(const PendingUploadBatch& batch, const std::string& error);
  void Refused(const PendingUploadBatch& batch, const HttpResponse& response, const char* stage,
               const Pass& pass);
  // Sleeps up to `d`; returns at once when Stop is asked, and with `wakeable` when Wake is
  // called (or was since the last such wait).
  void Wait(std::chrono::milliseconds d, bool wakeable = false);
  bool stopping() const { return stop_requested_.load(); }

  LocalSessionStore& store_;
  HttpClient http_;

  mutable std::mutex mutex_;  // guards the members up to logger_
  std::string bearer_;
  bool bearer_mode_ = false;
  std::vector<SyncTarget> targets_;
  std::int32_t batch_count_ = 4;
  bool send_quarantine_ = false;
  std::function<bool()> refresh_bearer_;
  std::function<bool()> refresh_due_;
  SyncWaits waits_;
  std::shared_ptr<TelemetryLogger> logger_;

  std::mutex lifecycle_mutex_;  // Start and Stop
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_requested_{false};
  std::mutex wait_mutex_;
  std::condition_variable wait_cv_;
  bool wake_requested_ = false;  // under wait_mutex_
  HttpAbort abort_;
  std::atomic<std::thread::id> worker_thread_id_{};
  platform::NamedThread thread_;

  // When something refused or failed may be sent again, and the wait after its next failure.
  struct Retry {
    std::chrono::steady_clock::time_point due{};
    std::chrono::milliseconds wait{0};
  };
  static constexpr std::chrono::seconds kFinishLookPeriod{60};
  // The waits of batches whose body was refused as not their file while the file agreed with
  // its row, by batch id, until it is accepted or quarantined; the finishes that failed, by
  // session id, until one is accepted or nothing is left to finish; and when the finishes still
  // to send are next looked for (worker thread only).
  std::unordered_map<std::string, Retry> body_waits_;
  std::unordered_map<std::string, Retry> finish_retries_;
  std::chrono::steady_clock::time_point next_finish_look_{};

  std::atomic<std::int32_t> uploaded_batches_{0};
  std::atomic<std::int32_t> failed_requests_{0};
};

}  // namespace omb
