#include "capture/cloud/sync_worker.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "capture/cloud/ingest.h"
#include "capture/common/crash_log.h"
#include "capture/store/batch_file.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace omb {
using nlohmann::json;

namespace {

constexpr std::size_t kErrorTextMax = 240;
constexpr std::size_t kLoggedBodyMax = 512;

std::string CutWithEllipsis(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  return std::string(platform::Utf8Prefix(text, max_bytes)) + "...";
}

// The worker's back-off: the wait after a failure that followed a wait of `previous` (0 for
// none): `idle_pass` after the first, twice as long after each further one, up to `max_backoff`.
std::chrono::milliseconds NextBackoff(std::chrono::milliseconds previous, const SyncWaits& waits) {
  return previous.count() == 0 ? waits.idle_pass : std::min(previous * 2, waits.max_backoff);
}

// One more failure of what `retry` waits for: it is due again after the next back-off.
template <typename Retry>
void Postpone(Retry& retry, std::chrono::steady_clock::time_point now, const SyncWaits& waits) {
  retry.wait = NextBackoff(retry.wait, waits);
  retry.due = now + retry.wait;
}

}  // namespace

ServerErrorClass ClassifyServerError(std::int32_t status, const std::string& stage) {
  switch (status) {
    case 400:
      return {true, "HTTP_400_BAD_REQUEST"};
    case 403:
      return {true, "HTTP_403_FORBIDDEN"};
    case 404:
      return {true, "HTTP_404_NOT_FOUND"};
    case 409:
      return {true, "HTTP_409_CONFLICT"};
    case 410:
      return {true, "HTTP_410_GONE"};
    case 413:
      return {true, "PAYLOAD_TOO_LARGE"};
    case 415:
      return {true, "HTTP_415_UNSUPPORTED_MEDIA"};
    case 422:
      return {true, stage == "start" ? "MANIFEST_INVALID" : "BATCH_INVALID"};
    default:
      return {};
  }
}

std::string ParseErrorBody(const HttpResponse& response) {
  std::string text =
      response.error.empty() ? "HTTP " + std::to_string(response.status) : response.error;
  const json body =
      json::parse(response.body.empty() ? std::string_view("{}") : std::string_view(response.body),
                  nullptr, /*allow_exceptions=*/false);
  if (body.is_object()) {
    auto string_member = [&](const char* key) {
      auto it = body.find(key);
      return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string code = string_member("code");
    const std::string detail = string_member("detail");
    if (!code.empty() || !detail.empty()) {
      text += ' ';
      text += code;
      if (!code.empty() && !detail.empty()) text += ": ";
      text += detail;
    }
  }
  return CutWithEllipsis(text, kErrorTextMax);
}

std::string TruncateHttpBody(const std::string& body, bool include) {
  if (!include || body.empty()) return {};
  return CutWithEllipsis(body, kLoggedBodyMax);
}

std::string JsonStringField(const std::string& text, const std::string& key) {
  const json doc = json::parse(text.empty() ? std::string_view("{}") : std::string_view(text),
                               nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool IsBodyRefusedAsNotItsFile(const HttpResponse& response) {
  const std::string code = JsonStringField(response.body, "code");
  return code == "PAYLOAD_SHA256_MISMATCH" || code == "PAYLOAD_SIZE_MISMATCH";
}

bool IsSafeServerCaptureId(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return platform::IsAsciiAlnum(c) || c == '.' || c == '_' || c == '~' || c == '-';
  });
}

// What one pass works with: copies taken under the mutex at its start.
struct SyncWorker::Pass {
  std::vector<SyncTarget> targets;
  std::string bearer;
  bool bearer_mode = false;
  std::int32_t batch_count = 1;
  bool send_quarantine = false;
  std::function<bool()> refresh_bearer;
  std::function<bool()> refresh_due;
  SyncWaits waits;
  std::shared_ptr<TelemetryLogger> logger;
  bool include_bodies = false;
};

SyncWorker::SyncWorker(LocalSessionStore& store) : store_(store) {}

SyncWorker::~SyncWorker() { Stop(); }

void SyncWorker::SetLogger(std::shared_ptr<TelemetryLogger> logger) {
  std::lock_guard<std::mutex> lock(mutex_);
  logger_ = std::move(logger);
}

void SyncWorker::SetTargets(std::vector<SyncTarget> targets) {
  std::lock_guard<std::mutex> lock(mutex_);
  targets_ = std::move(targets);
}

void SyncWorker::SetBatchParameters(std::int32_t batch_size, bool send_quarantine) {
  std::lock_guard<std::mutex> lock(mutex_);
  batch_count_ = std::max<std::int32_t>(batch_size, 1);
  send_quarantine_ = send_quarantine;
}

void SyncWorker::SetBearer(const std::string& token, bool bearer_mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  bearer_ = token;
  bearer_mode_ = bearer_mode;
}

void SyncWorker::SetBearerCallbacks(std::function<bool()> refresh_bearer,
                                    std::function<bool()> refresh_due) {
  std::lock_guard<std::mutex> lock(mutex_);
  refresh_bearer_ = std::move(refresh_bearer);
  refresh_due_ = std::move(refresh_due);
}

void SyncWorker::SetWaits(const SyncWaits& waits) {
  std::lock_guard<std::mutex> lock(mutex_);
  waits_ = waits;
}

void SyncWorker::Start(std::vector<SyncTarget> targets, const std::string& token,
                       bool bearer_mode) {
  std::lock_guard<std::mutex> life(lifecycle_mutex_);
  if (running_.load()) return;
  const std::size_t target_count = targets.size();
  std::shared_ptr<TelemetryLogger> logger;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bearer_mode) {
      for (SyncTarget& t : targets) {
        if (t.name == "server") t.token.clear();
      }
    }
    targets_ = std::move(targets);
    bearer_ = token;
    bearer_mode_ = bearer_mode;
    logger = logger_;
  }
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    stop_requested_ = false;
  }
  abort_.Reset();
  try {
    thread_ = platform::NamedThread("qv-sync-worker", [this] { ThreadMain(); });
  } catch (const std::exception& e) {
    if (logger) {
      logger->LogUpload("sync.worker.start_failed", json{{"sim", "iracing"}, {"error", e.what()}},
                        "error", true);
    }
    return;
  }
  running_ = true;
  if (logger) {
    logger->LogUpload("sync.worker.started",
                      json{{"sim", "iracing"},
                           {"target_count", static_cast<std::int64_t>(target_count)},
                           {"bearer_mode", bearer_mode}},
                      "info", true);
  }
}

void SyncWorker::Stop() {
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    stop_requested_ = true;
  }
  wait_cv_.notify_all();
  // Called on the worker thread itself (from a callback) it can only ask; the thread ends
  // after its current attempt and the owner's Stop joins it.
  if (std::this_thread::get_id() == worker_thread_id_.load()) return;
  std::lock_guard<std::mutex> life(lifecycle_mutex_);
  if (!running_.load()) return;
  abort_.Abort();
  thread_.join();
  running_ = false;
  std::shared_ptr<TelemetryLogger> logger;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    logger = logger_;
  }
  if (logger) logger->LogUpload("sync.worker.stopped", json{{"sim", "iracing"}}, "info", true);
}

void SyncWorker::Wake() {
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    wake_requested_ = true;
  }
  wait_cv_.notify_all();
}

void SyncWorker::Wait(std::chrono::milliseconds d, bool wakeable) {
  std::unique_lock<std::mutex> lock(wait_mutex_);
  wait_cv_.wait_for(lock, d, [&] { return stop_requested_.load() || (wakeable && wake_requested_); });
  if (wakeable) wake_requested_ = false;
}

void SyncWorker::ThreadMain() {
  worker_thread_id_ = std::this_thread::get_id();
  next_finish_look_ = std::chrono::steady_clock::time_point::min();  // at the first pass
  std::chrono::milliseconds backoff{0};
  while (!stopping()) {
    PassResult result;
    try {
      result = RunPass();
    } catch (const std::exception& e) {
      AppendCrashLog(std::string("Error inesperado en el sync worker: ") + e.what());
      result = PassResult::refused;
    } catch (...) {
      AppendCrashLog("Error inesperado en el sync worker");
      result = PassResult::refused;
    }
    if (stopping()) break;
    SyncWaits waits;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      waits = waits_;
    }
    switch (result) {
      case PassResult::no_targets:
        Wait(waits.no_targets);
        break;
      case PassResult::idle:
        Wait(waits.idle_pass, true);
        break;
      case PassResult::progress:
        backoff = std::chrono::milliseconds{0};
        break;
      case PassResult::refused:
        // Nothing was accepted: wait longer each time, so that a dead network, a failing
        // server or a stale token costs a request now and then, not a busy loop.
        backoff = NextBackoff(backoff, waits);
        Wait(backoff);
        break;
    }
  }
  worker_thread_id_ = std::thread::id();
}

SyncWorker::PassResult SyncWorker::RunPass() {
  Pass pass;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pass.targets = targets_;
    pass.bearer = bearer_;
    pass.bearer_mode = bearer_mode_;
    pass.batch_count = std::max<std::int32_t>(batch_count_, 1);
    pass.send_quarantine = send_quarantine_;
    pass.refresh_bearer = refresh_bearer_;
    pass.refresh_due = refresh_due_;
    pass.waits = waits_;
    pass.logger = logger_;
  }
  if (pass.logger) pass.include_bodies = pass.logger->settings().include_http_bodies;
  if (pass.targets.empty()) return PassResult::no_targets;
  if (!AnswersRecorded()) return PassResult::refused;

  bool found = false;
  bool accepted = false;
  for (const SyncTarget& target : pass.targets) {
    if (stopping() || store_.UploadWritesFailing()) break;
    if (target.name.empty() || target.url.empty()) continue;
    // Signed out in bearer mode: a target that would send the bearer has nothing to send.
    if (pass.bearer_mode && target.token.empty() && pass.bearer.empty()) continue;
    if (store_.PendingLimitReached()) {
      Wait(pass.waits.pending_limit);
      continue;
    }
    FinishSessions(target, pass, found, accepted);
    std::vector<PendingUploadBatch> batches =
        store_.NextUploadableBatches(target.name, pass.batch_count, pass.send_quarantine);
    std::erase_if(batches, [&](const PendingUploadBatch& b) { return WaitsAfterBodyRefusal(b); });
    if (batches.empty()) continue;
    found = true;
    for (const PendingUploadBatch& batch : batches) {
      if (stopping() || store_.UploadWritesFailing()) break;
      if (Attempt(batch, target, pass)) accepted = true;
    }
  }
  // A write that failed holds everything until the store can write again: the wait grows as
  // after refusals.
  if (store_.UploadWritesFailing()) return PassResult::refused;
  if (!found) return PassResult::idle;
  return accepted ? PassResult::progress : PassResult::refused;
}

bool SyncWorker::AnswersRecorded() {
  // What the cloud answered earlier and the store could not write (an accepted batch, a
  // session's server id, a finish) goes in first: sent on without it, the next start would send
  // those batches again and start those sessions again at the cloud, as other sessions there.
  return store_.RecordUploadsAgain();
}

bool SyncWorker::WaitForRecords(Pass& pass) {
  // In the middle of an attempt: once the answer is written, the attempt goes on (the batch
  // after its session's start, the finish after the session's last batch).
  std::chrono::milliseconds wait{0};
  while (!stopping()) {
    wait = NextBackoff(wait, pass.waits);
    Wait(wait);
    if (!stopping() && AnswersRecorded()) return true;
  }
  return false;  // the program stops first: the store says what it could not write
}

bool SyncWorker::EnsureFreshBearer(bool use_bearer, std::string& token, const SyncTarget& target,
                                   Pass& pass) {
  if (!use_bearer || !pass.refresh_bearer) return true;
  if (pass.refresh_due && !pass.refresh_due()) return true;
  if (!pass.refresh_bearer()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  pass.bearer = bearer_;
  token = target.token.empty() ? pass.bearer : target.token;
  return true;
}

HttpResponse SyncWorker::SendWithRepeat(
    bool use_bearer, std::string& token, const SyncTarget& target, Pass& pass,
    const std::function<HttpResponse(const std::string&)>& send) {
  HttpResponse response = send(token);
  if (!response.ok && response.status == 401 && use_bearer && pass.refresh_bearer &&
      !stopping() && pass.refresh_bearer()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pass.bearer = bearer_;
      token = target.token.empty() ? pass.bearer : target.token;
    }
    response = send(token);
  }
  return response;
}

void SyncWorker::Fail(const PendingUploadBatch& batch, const std::string& error) {
  store_.MarkBatchFailed(batch.batch_id, error);
  ++failed_requests_;
}

void SyncWorker::Refused(const PendingUploadBatch& batch, const HttpResponse& response,
                         const char* stage, const Pass& pass) {
  const std::string error = ParseErrorBody(response);
  const ServerErrorClass cls = ClassifyServerError(response.status, stage);
  // Before what the store says of it, which then stays the diagnostics' last error.
  if (pass.logger) {
    json fields{{"sim", "iracing"},
                {"capture_id", batch.local_capture_id},
                {"stage", stage},
                {"http_status", response.status},
                {"http_error", error},
                {"http_body", TruncateHttpBody(response.body, pass.include_bodies)}};
    if (std::string_view(stage) == "batch") fields["batch_id"] = batch.batch_id;
    pass.logger->LogUpload("sync.request.failed", std::move(fields), "error", true);
  }
  const bool body_refused =
      std::string_view(stage) == "batch" && IsBodyRefusedAsNotItsFile(response);
  if (body_refused && store_.MarkBatchFileRefused(batch, error)) {
    // The body sent was the batch's file, and the file here is at fault: changed since it was
    // judged (damage, said and kept aside by the store), or gone or out of reach (it waits).
    // Nothing the cloud could be asked again about: no quarantine.
  } else if (body_refused) {
    // The file agrees with its row, so the body the cloud read was not the file: changed on
    // its way, or the file was changed and put right between its read and this answer. Sent
    // again as a failed request is, after the batch's own wait, until it has gone on long
    // enough (counted over the program's stops) to quarantine it.
    const LocalSessionStore::BodyRefusals refusals =
        store_.BodyRefusalsWithOneMore(batch.batch_id);
    if (cls.quarantine && QuarantinesBody(refusals)) {
      const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(
          platform::UtcNow() - refusals.since);
      const std::string why =
          "its file here is whole (it agrees with its digest and size) and the body was refused "
          "so " + std::to_string(refusals.in_a_row) + " times in a row, over " +
          std::to_string(minutes.count()) + " minutes: something between this program and the "
          "cloud changes it on its way, or the cloud misreads it";
      body_waits_.erase(batch.batch_id);
      store_.MarkBatchQuarantined(batch.batch_id, error, cls.code, why, pass.send_quarantine);
    } else {
      Postpone(body_waits_[batch.batch_id], platform::SteadyNow(), pass.waits);
      store_.MarkBatchBodyRefused(batch.batch_id, error, refusals, kBodyRefusalsBeforeQuarantine);
    }
  } else if (cls.quarantine) {
    store_.MarkBatchQuarantined(batch.batch_id, error, cls.code, "", pass.send_quarantine);
  } else {
    store_.MarkBatchFailed(batch.batch_id, error);
  }
  ++failed_requests_;
}

bool SyncWorker::Attempt(const PendingUploadBatch& batch, const SyncTarget& target, Pass& pass) {
  const bool use_bearer = pass.bearer_mode && target.token.empty();
  std::string token = target.token.empty() ? pass.bearer : target.token;
  store_.SetLastSyncAt(FormatUtcNow());
  if (!EnsureFreshBearer(use_bearer, token, target, pass)) {
    Fail(batch, "token refresh failed");
    return false;
  }

  bool uploading = false;  // the batch is marked "uploading"
  // An id that may not go into a path is treated as none: the session is started again.
  std::string server_id =
      IsSafeServerCaptureId(batch.server_capture_id) ? batch.server_capture_id : std::string();
  if (server_id.empty()) {
    const std::optional<std::string> doc =
        BuildIngestStartDocument(store_, batch.local_session_id);
    if (!doc) {
      Fail(batch, "missing sync start payload");
      return false;
    }
    // The session is started at the cloud only while the store takes writes: the capture id it
    // answers is recorded next (a disk already full at the program's start sends nothing).
    if (!store_.MarkBatchUploading(batch.batch_id)) return false;
    uploading = true;
    if (pass.logger) {
      pass.logger->LogUpload("sync.request.started",
                             json{{"sim", "iracing"},
                                  {"capture_id", batch.local_capture_id},
                                  {"stage", "start"}},
                             "info", true);
    }
    const HttpResponse response =
        SendWithRepeat(use_bearer, token, target, pass, [&](const std::string& t) {
          return HttpPostJson(http_, target.url, "/api/ingest/sessions/start", *doc, t,
                              use_bearer, &abort_);
        });
    if (!response.ok) {
      if (stopping()) return false;  // cut short by Stop: nothing to record
      Refused(batch, response, "start", pass);
      return false;
    }
    server_id = JsonStringField(response.body, "capture_id");
    if (server_id.empty()) server_id = JsonStringField(response.body, "sync_session_id");
    if (!IsSafeServerCaptureId(server_id)) {
      Fail(batch, "sync start response missing capture_id");
      return false;
    }
    if (!store_.SetServerCaptureId(batch.local_session_id, server_id) && !WaitForRecords(pass)) {
      return false;
    }
  }

  if (!EnsureFreshBearer(use_bearer, token, target, pass)) {
    Fail(batch, "token refresh failed");
    return false;
  }
  const std::string payload = ReadFileBytes(batch.payload_path);
  if (payload.empty()) {
    Fail(batch, "empty batch payload");
    return false;
  }
  if (!uploading && !store_.MarkBatchUploading(batch.batch_id)) return false;  // nothing sent
  if (pass.logger) {
    pass.logger->LogUpload("sync.request.started",
                           json{{"sim", "iracing"},
                                {"capture_id", batch.local_capture_id},
                                {"server_capture_id", server_id},
                                {"batch_id", batch.batch_id},
                                {"stage", "batch"},
                                {"sequence", batch.sequence}},
                           "info", true);
  }
  const std::vector<HttpHeader> headers = {
      {"Content-Encoding", "gzip"},
      {"X-Payload-Sha256", batch.payload_sha256},
      {"X-Payload-Size", std::to_string(batch.payload_size)},
  };
  const std::string base = "/api/ingest/sessions/" + server_id;
  const HttpResponse response =
      SendWithRepeat(use_bearer, token, target, pass, [&](const std::string& t) {
        return HttpPost(http_, target.url, base + "/batches", payload,
                        "application/json; charset=utf-8", t, use_bearer, headers, &abort_);
      });
  if (!response.ok) {
    // Cut short by Stop: the batch stays "uploading" until the next start-up.
    if (stopping()) return false;
    Refused(batch, response, "batch", pass);
    return false;
  }
  bool recorded = store_.MarkBatchSynced(batch.batch_id);
  // Written after a wait, which may have outlasted the bearer: refreshed for the finish if due.
  if (!recorded) recorded = WaitForRecords(pass) && EnsureFreshBearer(use_bearer, token, target, pass);
  body_waits_.erase(batch.batch_id);

  // The session is finished only once its build is complete and none of its own batches is
  // left unsynced (a quarantined one counts as left).
  if (recorded && store_.IsBatchBuildComplete(batch.local_session_id) &&
      store_.CountUnsyncedBatches(batch.local_session_id) == 0) {
    FinishSession({batch.local_session_id, batch.local_capture_id, server_id}, use_bearer, token,
                  target, pass);
  }
  ++uploaded_batches_;
  return true;
}

bool SyncWorker::QuarantinesBody(const LocalSessionStore::BodyRefusals& refusals) {
  return refusals.in_a_row >= kBodySendsBeforeQuarantine &&
         platform::UtcNow() - refusals.since >= kBodyRefusalsBeforeQuarantine;
}

bool SyncWorker::WaitsAfterBodyRefusal(const PendingUploadBatch& batch) const {
  const auto wait = body_waits_.find(batch.batch_id);
  return wait != body_waits_.end() && platform::SteadyNow() < wait->second.due;
}

void SyncWorker::FinishSessions(const SyncTarget& target, Pass& pass, bool& sent,
                                bool& accepted) {
  const auto now = platform::SteadyNow();
  const bool retry_due = std::any_of(finish_retries_.begin(), finish_retries_.end(),
                                     [&](const auto& e) { return e.second.due <= now; });
  if (now < next_finish_look_ && !retry_due) return;
  next_finish_look_ = now + kFinishLookPeriod;
  const std::vector<LocalSessionStore::SessionToFinish> sessions =
      store_.SessionsToFinish(pass.send_quarantine);
  // A session finished meanwhile, or whose finish was refused for good, waits no more.
  std::erase_if(finish_retries_, [&](const auto& e) {
    return std::none_of(sessions.begin(), sessions.end(),
                        [&](const auto& s) { return s.local_session_id == e.first; });
  });
  const bool use_bearer = pass.bearer_mode && target.token.empty();
  std::string token = target.token.empty() ? pass.bearer : target.token;
  for (const LocalSessionStore::SessionToFinish& session : sessions) {
    // A finish whose answer cannot be recorded is not sent: the next start would send it again.
    if (stopping() || store_.UploadWritesFailing()) return;
    const auto retry = finish_retries_.find(session.local_session_id);
    if (retry != finish_retries_.end() && now < retry->second.due) continue;
    if (!IsSafeServerCaptureId(session.server_capture_id)) continue;
    sent = true;
    if (!EnsureFreshBearer(use_bearer, token, target, pass)) {
      // Looked for again once its wait is over.
      Postpone(finish_retries_[session.local_session_id], now, pass.waits);
      return;
    }
    if (FinishSession(session, use_bearer, token, target, pass)) accepted = true;
  }
}

bool SyncWorker::FinishSession(const LocalSessionStore::SessionToFinish& session,
                               bool use_bearer, const std::string& token,
                               const SyncTarget& target, const Pass& pass) {
  const std::string& id = session.local_session_id;
  // The document is the same whenever it is sent: a finish that reached the cloud before
  // its answer was lost is sent again as it was.
  const std::optional<std::string> doc = BuildIngestFinishDocument(store_, id);
  if (!doc) return false;
  // Recorded before it is sent, as a batch is marked "uploading": should its answer be lost (none
  // comes, a 5xx, the program stops meanwhile), the next finish knows that this one may have
  // reached the cloud.
  const LocalSessionStore::FinishSending sending = store_.MarkSessionFinishSending(id);
  if (sending == LocalSessionStore::FinishSending::kNotWritten) {
    Postpone(finish_retries_[id], platform::SteadyNow(), pass.waits);
    return false;
  }
  const bool after_lost_answer = sending == LocalSessionStore::FinishSending::kAfterLostAnswer;
  const HttpResponse finish =
      HttpPostJson(http_, target.url, "/api/ingest/sessions/" + session.server_capture_id + "/finish",
                   *doc, token, use_bearer, &abort_);
  if (finish.ok) {
    store_.MarkSessionSyncFinished(id);
    finish_retries_.erase(id);
    return true;
  }
  if (stopping()) return false;  // cut short by Stop: sent again at the next start
  const std::string error = ParseErrorBody(finish);
  const ServerErrorClass cls = ClassifyServerError(finish.status, "finish");
  // Before what the store says of it, which then stays the diagnostics' last error.
  if (pass.logger) {
    pass.logger->LogUpload("sync.request.failed",
                           json{{"sim", "iracing"},
                                {"capture_id", session.local_capture_id},
                                {"server_capture_id", session.server_capture_id},
                                {"stage", "finish"},
                                {"http_status", finish.status},
                                {"http_error", error},
                                {"http_body", TruncateHttpBody(finish.body, pass.include_bodies)}},
                           "error", true);
  }
  if (cls.quarantine && after_lost_answer && finish.status == 409) {
    // A conflict with what the cloud holds, after a finish that may have reached it: the cloud
    // most likely finished the session then. Sending it again would meet the same answer.
    store_.MarkSessionFinishConflictAfterLostAnswer(id, error);
    finish_retries_.erase(id);
    return true;
  }
  if (cls.quarantine) {
    store_.MarkSessionFinishRefused(id, error, cls.code, pass.send_quarantine, after_lost_answer);
  } else {
    // No answer after it was sent, or a 5xx: the cloud may have taken it first.
    const bool may_have_reached =
        after_lost_answer || (finish.status == 0 && finish.sent) || finish.status >= 500;
    store_.MarkSessionFinishFailed(id, finish.error.empty() ? "finish failed" : finish.error,
                                   may_have_reached);
  }
  // Sent again after the wait: a refused one only while quarantined uploads are sent again.
  Postpone(finish_retries_[id], platform::SteadyNow(), pass.waits);
  return false;
}

}  // namespace omb
