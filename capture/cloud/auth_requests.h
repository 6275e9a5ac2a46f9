#pragma once
// The cloud service's native sign-in API: password sign-in, token refresh and sign-out, each
// one JSON POST, and the browser sign-in through the loopback callback. No state, no logging;
// everything runs on the caller's thread.

#include <cstdint>
#include <string>

#include "capture/cloud/loopback.h"
#include "capture/common/http.h"

namespace omb {

// Why a sign-in request failed (only when no 2xx status came back).
enum AuthFailureKind : std::int32_t {
  kAuthFailureNone = 0,
  kAuthFailureRefused = 1,  // 401 or 403: the credentials were refused
  kAuthFailureService = 2,  // 500 and above, no answer, or a negative status
  kAuthFailureOther = 3,    // any other status from 1 to 499
};

struct AuthResult {
  bool ok = false;  // both tokens received
  std::int32_t failure_kind = kAuthFailureNone;
  std::int32_t http_status = 0;
  std::string error;
  std::string token_type;
  std::string access_token;
  std::string refresh_token;
  std::string user_email;
  std::string user_id;
  std::string access_expires_at;
  std::string refresh_expires_at;
};

inline constexpr const char* kAuthReplyInvalid = "Respuesta auth inválida.";
inline constexpr const char* kAuthReplyWithoutTokens = "Respuesta auth sin access/refresh.";

// POST "/api/auth/native/token" {"device_id","email","password"}. The request body, which
// holds the password, is wiped after the request.
// A set `abort` ends the request in flight from another thread (the failure reads as no
// answer).
AuthResult PasswordSignIn(const HttpClient& client, const std::string& base_url,
                          const std::string& email, const std::string& password,
                          const std::string& device_id, HttpAbort* abort = nullptr);
// POST "/api/auth/native/refresh" {"refresh_token"}.
AuthResult RefreshTokens(const HttpClient& client, const std::string& base_url,
                         const std::string& refresh_token, HttpAbort* abort = nullptr);
// POST "/api/auth/native/logout" {"refresh_token"}; the request's ok flag.
bool NativeLogout(const HttpClient& client, const std::string& base_url,
                  const std::string& refresh_token, HttpAbort* abort = nullptr);
// The loopback browser flow against `base_url` (one trailing "/" removed).
AuthResult BrowserSignIn(const HttpClient& client, const std::string& base_url,
                         const std::string& device_id, const LoopbackOptions& options = {});

// A sign-in or refresh reply. Never throws: a body that is not a JSON object, a known key
// whose value is not a string, or a token with anything but visible ASCII (tokens go into
// HTTP headers) gives kAuthReplyInvalid.
AuthResult ParseTokenResponse(const HttpResponse& response);

}  // namespace omb
