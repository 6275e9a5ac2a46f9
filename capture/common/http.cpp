/*
 * Turns a base address, path, body and token into one platform transfer and folds its outcome into
 * an HttpResponse. The GET and POST wrappers only fix the method and some arguments before calling
 * HttpRequest, so its credential check and header order hold for them too. Nothing is kept between
 * calls, and the client handle the wrappers take is not read.
 */
#include "capture/common/http.h"

namespace omb {
namespace {

constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
constexpr std::string_view kUserAgent = "OmbrelioNVX/0.1";
// Every request under this path carries a password or a refresh token in its body.
constexpr std::string_view kSignInApiPrefix = "/api/auth/";

}  // namespace

HttpResponse HttpRequest(std::string_view method, std::string_view base_url, std::string_view path,
                         std::string_view body, std::string_view content_type,
                         std::string_view token, bool use_bearer, std::int32_t timeout_ms,
                         const std::vector<HttpHeader>& headers, HttpAbort* abort) {
  HttpResponse response;
  auto target = platform::SplitHttpUrl(base_url);
  if (!target) {
    response.error = "Invalid server URL";
    return response;
  }
  // An empty token does not count as a bearer credential, since no Authorization header is built
  // for it. The path is compared from its first character, so "/api/auth/x" counts even without a
  // token.
  const bool carries_credential =
      (use_bearer && !token.empty()) || path.substr(0, kSignInApiPrefix.size()) == kSignInApiPrefix;
  // This must come before the transfer, so that a refused credential never leaves the process;
  // status stays 0 and sent stays false.
  if (carries_credential && target->scheme != "https" && !platform::IsLoopbackHost(target->host)) {
    response.error = "Invalid server URL";
    return response;
  }

  platform::HttpTransferRequest req;
  req.method = std::string(method);
  req.target = std::move(*target);
  req.path = std::string(path);
  req.body = body;
  req.user_agent = std::string(kUserAgent);
  req.abort = abort;
  // Zero or less leaves the transfer's own limits in place, which is what HttpPost and
  // HttpPostJson ask for.
  if (timeout_ms > 0) {
    req.connect_timeout = std::chrono::milliseconds(timeout_ms);
    req.idle_timeout = std::chrono::milliseconds(timeout_ms);
  }
  // Two extra slots: Content-Type and at most one token header.
  req.headers.reserve(headers.size() + 2);
  req.headers.emplace_back("Content-Type", std::string(content_type));
  for (const HttpHeader& h : headers) {
    if (!h.name.empty()) req.headers.emplace_back(h.name, h.value);
  }
  if (!token.empty()) {
    if (use_bearer) {
      req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
    } else {
      req.headers.emplace_back("X-Upload-Token", std::string(token));
    }
  }

  platform::HttpTransferResult out = platform::PerformHttpTransfer(req);
  if (out.failure != platform::HttpFailure::kNone) {
    response.error = std::move(out.error);
    // Only a failure while receiving means the request had gone out, so a caller that repeats it
    // may make the server act twice.
    response.sent = out.failure == platform::HttpFailure::kReceive;
    return response;
  }
  response.sent = true;
  response.status = out.status;
  response.body = std::move(out.body);
  // A 204 is ok with an empty error; a 404 is not ok, gives "HTTP 404" and still keeps the body.
  response.ok = response.status >= 200 && response.status <= 299;
  if (!response.ok) response.error = "HTTP " + std::to_string(response.status);
  return response;
}

HttpResponse HttpGetJson(const HttpClient&, std::string_view base_url, std::string_view path,
                         std::string_view token, bool use_bearer, std::int32_t timeout_ms,
                         HttpAbort* abort) {
  return HttpRequest("GET", base_url, path, {}, kJsonContentType, token, use_bearer, timeout_ms, {},
                     abort);
}

HttpResponse HttpPost(const HttpClient&, std::string_view base_url, std::string_view path,
                      std::string_view body, std::string_view content_type, std::string_view token,
                      bool use_bearer, const std::vector<HttpHeader>& headers, HttpAbort* abort) {
  return HttpRequest("POST", base_url, path, body, content_type, token, use_bearer, 0, headers,
                     abort);
}

HttpResponse HttpPostJson(const HttpClient&, std::string_view base_url, std::string_view path,
                          std::string_view json_text, std::string_view token, bool use_bearer,
                          HttpAbort* abort) {
  return HttpRequest("POST", base_url, path, json_text, kJsonContentType, token, use_bearer, 0, {},
                     abort);
}

}  // namespace omb
