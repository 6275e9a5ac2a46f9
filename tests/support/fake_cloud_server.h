#pragma once
// An in-process HTTP/1.1 server on 127.0.0.1 (ephemeral port) that plays the cloud service:
// one answer per connection, a log of every request, per-route queues of scripted answers in
// front of defaults that follow the cloud API, and a cap on requests so a runaway retry loop
// fails the test instead of spinning.
//
// Default routes:
//   POST /api/auth/native/token     {"device_id","email","password"} -> token reply, 401 on a
//                                   wrong password, 400 when the body is not such an object
//   POST /api/auth/native/refresh   {"refresh_token"} -> a new token pair (the old refresh
//                                   token is revoked), 401 for an unknown token
//   POST /api/auth/native/logout    {"refresh_token"} -> 204, the token is revoked
//   GET  /api/auth/native/google/start?redirect_uri=...&device_id=...
//                                   -> 302 to redirect_uri with the tokens in its query; 400
//                                   when redirect_uri is not an http://127.0.0.1:<port>/ address
//   POST /api/ingest/sessions/start            -> {"capture_id": "srv-cap-N"} (the same id
//                                                 again for the same local_capture_id)
//   POST /api/ingest/sessions/<id>/batches     -> {"accepted":true}; checks Content-Encoding
//                                                 gzip, X-Payload-Sha256, X-Payload-Size and
//                                                 that the body unzips to a JSON object
//   POST /api/ingest/sessions/<id>/finish      -> {"status":"finished"}
//   GET  /api/workspace/cars                   -> the car list (default "[]"), no auth
// The ingest routes want "Authorization: Bearer <issued access token>" or
// "X-Upload-Token: <upload token>" (401 otherwise), a JSON content type for start and finish
// (415), a known capture id (404) and a JSON object body (422 MANIFEST_INVALID / BATCH_INVALID).
// Every other route answers 404. Refusals carry {"code": ..., "detail": ...}.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qvtest {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string query;   // after the first "?", raw
  HeaderList headers;  // as received, in order
  std::string body;    // raw bytes

  // The first header of that name (case-insensitive); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct FakeAnswer {
  int status = 200;
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering
  bool hang = false;       // never answer; the connection stays open until the server stops
  bool reset = false;      // drop the connection (RST) without an answer
  bool cut_short = false;  // announce more body bytes than are sent, then close

  static FakeAnswer Json(int status, std::string body);
  static FakeAnswer Hang();
  static FakeAnswer Reset();
};

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
};

class FakeCloudServer {
 public:
  explicit FakeCloudServer(std::size_t max_requests = 200);
  ~FakeCloudServer();
  FakeCloudServer(const FakeCloudServer&) = delete;
  FakeCloudServer& operator=(const FakeCloudServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  int port() const { return port_; }

  // Queues an answer for `method` and a path pattern, in front of the route's default. A
  // pattern segment "*" matches any one path segment ("/api/ingest/sessions/*/batches").
  void Script(std::string method, std::string path_pattern, FakeAnswer answer);

  // Called with each request as it is received (logged, not yet answered), on the thread that
  // serves it: a test can change the world between a request and its answer. Empty: none.
  void SetRequestHook(std::function<void(const RecordedRequest&)> hook);

  // The request log.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path_pattern) const;
  std::size_t request_count() const;
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

  // The account, the tokens and the car list the defaults use.
  void SetAccount(std::string email, std::string password, std::string user_id);
  void SetUploadToken(std::string token);  // default "upload-token-1"
  void SetTokenExpiries(std::string access_expires_at, std::string refresh_expires_at);
  void SetCars(std::string json_text);
  TokenPair IssueTokens();    // a fresh valid pair, as a sign-in would give
  void RevokeAccessTokens();  // every access token issued so far becomes invalid
  // Batches accepted for a server capture id (their unzipped JSON texts), and finished ids.
  std::vector<std::string> AcceptedBatches(const std::string& capture_id) const;
  bool IsFinished(const std::string& capture_id) const;

  // Stops accepting (later connects are refused), releases hanging connections and joins
  // every thread (also done by the destructor).
  void Stop();

 private:
  struct Scripted {
    std::string method;
    std::string pattern;
    std::deque<FakeAnswer> answers;
  };

  void AcceptLoop();
  void Serve(int fd);
  FakeAnswer Answer(const RecordedRequest& req);
  FakeAnswer DefaultAnswer(const RecordedRequest& req);
  FakeAnswer TokenReply(const TokenPair& pair);
  TokenPair IssueTokensLocked();
  bool AuthorisedLocked(const RecordedRequest& req) const;
  bool WaitStopped(std::chrono::milliseconds d);

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  std::size_t max_requests_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool cap_reported_ = false;
  std::vector<RecordedRequest> log_;
  std::vector<Scripted> scripted_;
  std::function<void(const RecordedRequest&)> request_hook_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;

  // Cloud state, under mu_.
  std::string email_ = "driver@example.com";
  std::string password_ = "hunter2";
  std::string user_id_ = "user-1";
  std::string upload_token_ = "upload-token-1";
  std::string access_expires_at_ = "2026-03-14T13:00:00Z";
  std::string refresh_expires_at_ = "2026-04-13T12:00:00Z";
  std::string cars_ = "[]";
  int token_serial_ = 0;
  int capture_serial_ = 0;
  std::set<std::string> access_tokens_;
  std::set<std::string> refresh_tokens_;
  std::map<std::string, std::string> captures_;  // local_capture_id -> server capture id
  std::map<std::string, std::vector<std::string>> batches_;
  std::set<std::string> finished_;
};

// Helpers for assertions on uploads.
std::optional<std::string> Gunzip(std::string_view bytes);
std::string Sha256Hex(std::string_view bytes);
// Percent-decoding of a query value ('+' is a space) and the value of one query key.
std::string QueryValue(std::string_view query, std::string_view key);

}  // namespace qvtest
