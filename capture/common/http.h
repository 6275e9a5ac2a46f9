#pragma once
// The one HTTP request helper of the capture side: every cloud call (car list, ingest
// uploads, sign-in, token refresh, sign-out) goes through HttpRequest.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"

namespace omb {

// ok exactly when a response with a status from 200 to 299 arrived. On failure `error` holds
// "HTTP <status>" (status and body as the server sent them), or, with status 0 and an empty
// body, "Invalid server URL" or what kept the answer from coming, said for people:
// "connection refused by <host>:<port>", "no answer from the server within 30 s", ...
struct HttpResponse {
  bool ok = false;
  std::int32_t status = 0;
  std::string body;
  std::string error;
  // The whole request went out: an answer came, or none came after it was sent (so the server
  // may have acted on it). False when it failed before that (a refused connection, ...).
  bool sent = false;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

// The handle the capture engine hands to its components; it carries no state.
class HttpClient {};

// Lets another thread end a request in flight (see platform::HttpAbort).
using HttpAbort = platform::HttpAbort;

// Sends one request to the scheme, host and port of `base_url` (its path, query and user
// part are dropped) at `path`, and waits for the whole response. Headers, in order:
// "Content-Type: <content_type>" (also when empty), each entry of `headers` whose name is
// not empty, then "Authorization: Bearer <token>" (use_bearer) or "X-Upload-Token: <token>"
// when the token is not empty.
// timeout_ms > 0 bounds connecting and each wait for progress; otherwise 60 s to connect and
// 30 s without progress. Redirects are not followed; the body is capped at 16 MiB.
// A request that would carry a bearer token, or a password or refresh token (the sign-in
// API under "/api/auth/"), over plain http to a host that is not loopback is refused with
// "Invalid server URL". Texts with CR, LF or NUL in the path, a header or the token are
// refused. Never throws for a network or HTTP failure.
HttpResponse HttpRequest(std::string_view method, std::string_view base_url, std::string_view path,
                         std::string_view body, std::string_view content_type,
                         std::string_view token, bool use_bearer, std::int32_t timeout_ms,
                         const std::vector<HttpHeader>& headers, HttpAbort* abort = nullptr);

// GET, empty body, "application/json; charset=utf-8", no extra header.
HttpResponse HttpGetJson(const HttpClient& client, std::string_view base_url, std::string_view path,
                         std::string_view token, bool use_bearer, std::int32_t timeout_ms,
                         HttpAbort* abort = nullptr);

// POST of the caller's bytes with its content type and extra headers, no time-out of its own.
HttpResponse HttpPost(const HttpClient& client, std::string_view base_url, std::string_view path,
                      std::string_view body, std::string_view content_type, std::string_view token,
                      bool use_bearer, const std::vector<HttpHeader>& headers,
                      HttpAbort* abort = nullptr);

// POST of a JSON text, "application/json; charset=utf-8", no time-out of its own.
HttpResponse HttpPostJson(const HttpClient& client, std::string_view base_url,
                          std::string_view path, std::string_view json_text, std::string_view token,
                          bool use_bearer, HttpAbort* abort = nullptr);

}  // namespace omb
