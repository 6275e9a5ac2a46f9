#pragma once
// One HTTP/1.1 exchange over libcurl: http and https only, finite time-outs, TLS verified,
// no redirects followed, no automatic Accept, Expect or decompression, response body capped,
// and abortable from another thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Initialises libcurl once for the process. Every transfer calls it first; the program may
// call it early, before it starts threads.
void HttpGlobalInit();

// Scheme, host and port of an http or https URL; the rest of the URL is dropped.
struct HttpUrlParts {
  std::string scheme;  // "http" or "https"
  std::string host;    // an IPv6 literal keeps its brackets
  int port = 0;        // explicit, else 80 / 443
};

// Nothing when the text is not an absolute http or https URL with a host.
std::optional<HttpUrlParts> SplitHttpUrl(std::string_view url);

// "localhost", 127.0.0.0/8 or ::1 (with or without brackets).
bool IsLoopbackHost(std::string_view host);

// True when the text holds a carriage return, a line feed or a NUL byte.
bool HasLineBreakOrNul(std::string_view text);

// Lets another thread end the transfers that use it. Abort() ends every transfer that is
// running with it at once and makes later ones fail before they connect, until Reset().
class HttpAbort {
 public:
  HttpAbort() = default;
  HttpAbort(const HttpAbort&) = delete;
  HttpAbort& operator=(const HttpAbort&) = delete;

  void Abort();
  void Reset();
  bool aborted() const { return aborted_.load(std::memory_order_acquire); }

 private:
  friend class HttpAbortRegistration;
  std::atomic<bool> aborted_{false};
  std::mutex mu_;
  std::vector<void*> active_;  // multi handles of running transfers
};

struct HttpTransferRequest {
  std::string method = "GET";
  HttpUrlParts target;
  std::string path = "/";  // sent at the root of the host
  // Sent in this order; an empty value is sent as an empty header, not dropped.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{60000};
  std::chrono::milliseconds idle_timeout{30000};  // longest time without any progress
  std::size_t max_body_bytes = 16u << 20;
  HttpAbort* abort = nullptr;
};

enum class HttpFailure {
  kNone,
  kSetup,       // the transfer could not be prepared
  kBadRequest,  // method or path unusable
  kBadHeader,   // a header name or value unusable
  kSend,        // failed before the whole request was sent (name, connect, TLS, time-out)
  kReceive,     // sent, but no complete response (time-out, reset, body over the cap)
};

struct HttpTransferResult {
  HttpFailure failure = HttpFailure::kNone;
  std::int32_t status = 0;
  std::string body;
  // What went wrong, for people: "connection refused by 127.0.0.1:8080", "no answer from the
  // server within 30 s", ... Empty when the transfer did not fail.
  std::string error;
};

HttpTransferResult PerformHttpTransfer(const HttpTransferRequest& request);

// Tests only: a CA bundle to trust in place of the system's (empty path: the system's).
// Verification itself is never switched off.
void SetHttpCaFileForTests(const std::filesystem::path& ca_file);

}  // namespace platform
