/*
 * Sends JSON requests that carry a password or refresh token and turns the outcome into an
 * AuthResult. Sign-in and refresh share one path: Compact writes the body, PostForTokens sends and
 * wipes it, and ParseTokenResponse sorts the reply. Logout keeps only the request's ok flag, and
 * the browser flow takes its tokens from the loopback callback.
 */
#include "capture/cloud/auth_requests.h"

#include <nlohmann/json.hpp>

#include "platform/credentials.h"
#include "platform/text.h"

namespace omb {
namespace {

using json = nlohmann::json;

// Invalid UTF-8, in a password for instance, becomes the replacement character; the default
// handler would throw.
std::string Compact(const json& doc) {
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Takes the body by value so that the string it wipes is its own; callers move theirs in.
AuthResult PostForTokens(const HttpClient& client, const std::string& base_url,
                         const char* path, std::string body, HttpAbort* abort) {
  const HttpResponse response = HttpPostJson(client, base_url, path, body, "", false, abort);
  platform::WipeSecret(body);
  return ParseTokenResponse(response);
}

// 401 and 403 must be tested before the wider range: 403 gives Refused, 404 Other, and 0 or 503
// Service.
std::int32_t FailureKind(std::int32_t status) {
  if (status == 401 || status == 403) return kAuthFailureRefused;
  if (status >= 1 && status <= 499) return kAuthFailureOther;
  return kAuthFailureService;
}

// The string under `key`; empty when absent. False when present with another type.
bool ReadText(const json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end()) return true;
  // A JSON null counts as another type, so a null field fails the reply where a missing one
  // passes.
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

AuthResult ParseTokenResponse(const HttpResponse& response) {
  AuthResult result;
  if (!response.ok) {
    result.http_status = response.status;
    result.failure_kind = FailureKind(response.status);
    result.error =
        response.error.empty() ? "HTTP " + std::to_string(response.status) : response.error;
    return result;
  }
  const json doc = json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  // Fields gather in a separate object, so a malformed reply hands back none of them.
  AuthResult read;
  bool well_formed = doc.is_object() && ReadText(doc, "token_type", read.token_type) &&
                     ReadText(doc, "access_token", read.access_token) &&
                     ReadText(doc, "refresh_token", read.refresh_token) &&
                     ReadText(doc, "access_expires_at", read.access_expires_at) &&
                     ReadText(doc, "refresh_expires_at", read.refresh_expires_at);
  if (well_formed) {
    // The user part is optional: missing or not an object, it leaves email and id empty, but a
    // numeric id inside it fails the reply.
    const auto user = doc.find("user");
    if (user != doc.end() && user->is_object()) {
      well_formed = ReadText(*user, "email", read.user_email) && ReadText(*user, "id", read.user_id);
    }
  }
  if (well_formed && !(platform::IsVisibleAscii(read.access_token) &&
                       platform::IsVisibleAscii(read.refresh_token))) {
    well_formed = false;
  }
  if (!well_formed) {
    result.error = kAuthReplyInvalid;
    return result;
  }
  result = std::move(read);
  // One token without the other is not ok, though the fields read stay in the result; failure_kind
  // stays None because the request itself succeeded.
  if (!result.access_token.empty() && !result.refresh_token.empty()) {
    result.ok = true;
  } else {
    result.error = kAuthReplyWithoutTokens;
  }
  return result;
}

AuthResult PasswordSignIn(const HttpClient& client, const std::string& base_url,
                          const std::string& email, const std::string& password,
                          const std::string& device_id, HttpAbort* abort) {
  json doc = {{"email", email}, {"password", password}, {"device_id", device_id}};
  std::string body = Compact(doc);
  // The document still holds the password after the dump; get_ref reaches that string in place,
  // where get would wipe a copy.
  platform::WipeSecret(doc["password"].get_ref<std::string&>());
  return PostForTokens(client, base_url, "/api/auth/native/token", std::move(body), abort);
}

AuthResult RefreshTokens(const HttpClient& client, const std::string& base_url,
                         const std::string& refresh_token, HttpAbort* abort) {
  return PostForTokens(client, base_url, "/api/auth/native/refresh",
                       Compact(json{{"refresh_token", refresh_token}}), abort);
}

bool NativeLogout(const HttpClient& client, const std::string& base_url,
                  const std::string& refresh_token, HttpAbort* abort) {
  std::string body = Compact(json{{"refresh_token", refresh_token}});
  const bool ok =
      HttpPostJson(client, base_url, "/api/auth/native/logout", body, "", false, abort).ok;
  platform::WipeSecret(body);
  return ok;
}

AuthResult BrowserSignIn(const HttpClient&, const std::string& base_url,
                         const std::string& device_id, const LoopbackOptions& options) {
  std::string base = base_url;
  // "host/" becomes "host", but "host//" only "host/"; back() needs the empty check first.
  if (!base.empty() && base.back() == '/') base.pop_back();
  OAuthCallbackResult callback = LoopbackOAuth(base, device_id, options);
  AuthResult result;
  // failure_kind and http_status keep their defaults here, so only the error text tells why.
  if (!callback.ok) {
    result.error = std::move(callback.error);
    return result;
  }
  result.ok = true;
  result.token_type = "Bearer";
  result.access_token = std::move(callback.access_token);
  result.refresh_token = std::move(callback.refresh_token);
  result.user_email = std::move(callback.user_email);
  result.user_id = std::move(callback.user_id);
  result.access_expires_at = std::move(callback.access_expires_at);
  result.refresh_expires_at = std::move(callback.refresh_expires_at);
  return result;
}

}  // namespace omb
