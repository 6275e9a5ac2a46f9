#pragma once
// The browser half of the Google sign-in: a one-shot HTTP listener on 127.0.0.1, the service's
// start page opened in the browser with the listener as redirect target, and the tokens taken
// from the one request the browser sends back.

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/browser.h"
#include "platform/http.h"

namespace omb {

struct OAuthCallbackResult {
  bool ok = false;
  std::string error;
  std::string access_token;
  std::string refresh_token;
  std::string user_email;
  std::string user_id;
  std::string access_expires_at;
  std::string refresh_expires_at;
  std::string redirect_uri;
};

struct LoopbackOptions {
  // How long the listener waits for the browser to come back.
  std::chrono::milliseconds callback_wait = std::chrono::seconds(180);
  // How long the accepted connection may take to deliver its request line.
  std::chrono::milliseconds receive_wait = std::chrono::seconds(10);
  // Null: the desktop's browser.
  platform::BrowserLauncher* browser = nullptr;
  // When set and aborted, the waits for the browser end at once (checked every 100 ms).
  const platform::HttpAbort* abort = nullptr;
};

// The fixed page the browser receives, whatever its request held.
inline constexpr std::string_view kCallbackAnswer =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Autenticacion recibida. Puedes volver a la app.";

// Runs one browser sign-in on the calling thread. `base_url` has no trailing "/". The start
// page is opened only for an https address or plain http to a loopback host.
OAuthCallbackResult LoopbackOAuth(const std::string& base_url, const std::string& device_id,
                                  const LoopbackOptions& options = {});

// The query of the callback ("a=1&b=2") as a map; keys and values URL-decoded, the last of a
// repeated key wins, pieces without "=" are skipped.
std::unordered_map<std::string, std::string> ParseCallbackRequest(std::string_view query);

std::string UrlDecode(std::string_view text);
std::string UrlEncode(std::string_view text);

// True for an https address, or http to 127.0.0.0/8, localhost or [::1].
bool IsBrowserSafeBaseUrl(std::string_view base_url);

}  // namespace omb
