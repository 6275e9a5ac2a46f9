#pragma once
// The native sign-in state of the capture side: password and browser sign-in, the tokens in
// the credential store, the six sign-in fields of the settings kept in step with config.json,
// the bearer handed to the upload worker and refreshed before it runs out, sign-out, and the
// small status record the user interface shows.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "capture/cloud/auth_requests.h"
#include "capture/cloud/loopback.h"
#include "capture/cloud/token_store.h"
#include "capture/common/http.h"
#include "capture/common/settings.h"
#include "platform/credentials.h"

namespace omb {

// What the session needs of the upload worker. The sync worker implements it (or the engine
// adapts it); tests replace it.
class SyncWorkerControl {
 public:
  virtual ~SyncWorkerControl() = default;
  virtual bool IsRunning() const = 0;
  // Replaces the worker's token and its mode (true: "Authorization: Bearer", false:
  // "X-Upload-Token").
  virtual void SetBearer(const std::string& token, bool bearer_mode) = 0;
  // Starts the worker; does nothing when it already runs.
  virtual void Start(const std::vector<SyncTarget>& targets, const std::string& token,
                     bool bearer_mode) = 0;
};

struct AuthStatus {
  bool signed_in = false;
  std::string email;
  std::string access_expires_text;
  std::string error_message;
  std::string access_token;
};

inline constexpr const char* kUserTokenMode = "user_token";
inline constexpr const char* kCredentialsNotSaved = "No se pudo guardar credenciales";
inline constexpr const char* kMissingDeviceId = "Falta auth_device_id";

// "qv-" and the current time in 100-nanosecond ticks since 1970, in decimal.
std::string NewDeviceId();

class AuthSession {
 public:
  // Every pointer is the capture engine's and must outlive the session. `settings` is read
  // and its sign-in fields written only through the session (or under WithSettings).
  AuthSession(CaptureSettings* settings, const HttpClient* http,
              platform::CredentialBackend* credentials, SyncWorkerControl* worker,
              LoopbackOptions browser = {});
  AuthSession(const AuthSession&) = delete;
  AuthSession& operator=(const AuthSession&) = delete;

  // The start-up decision: take stored tokens over (or refresh them) in "user_token" mode,
  // else start the worker with the upload token.
  void ApplyAuthMode();
  // The password is wiped from memory once the request is made.
  bool SignInWithPassword(const std::string& email, std::string password);
  // Waits for the browser (up to the loopback wait) without holding the session's lock.
  bool SignInWithGoogle();
  void SignOut();
  // True when a usable access token is in place; refreshes it when it has less than 60 s
  // left. Safe from the sync worker's thread; never throws. When a refresh request fails,
  // `error` (if given) receives why.
  bool RefreshBearer(std::string* error = nullptr);
  // "user_token" mode and the access token expires within 30 s (or has expired). Cheap: no
  // credential store, no network.
  bool IsRefreshDue() const;
  AuthStatus GetStatus() const;
  std::string DeviceId();
  // Ends the sign-in, refresh and sign-out requests in flight (on any thread) and every later
  // one, and the wait for the browser: for shutting down. There is no way back.
  void AbortRequests();

  void SaveCredentials(const AuthResult& result);
  void ClearCredentials();
  void SetStatus(bool signed_in, std::string email, std::string access_expires_text,
                 std::string error_message, std::string access_token);

  // Runs `edit` on the settings under the session's locks, for the capture engine's own
  // changes of shared fields (a new server_url and target addresses).
  void WithSettings(const std::function<void(CaptureSettings&)>& edit);
  // A copy of the settings taken under the fields lock (never waits for a request in flight),
  // for readers on other threads of the fields the session writes (auth_user_id and the rest).
  CaptureSettings CopySettings() const;

 private:
  // These expect session_mutex_ to be held.
  std::string DeviceIdLocked();
  bool RefreshBearerLocked(std::string* error = nullptr);
  void SaveCredentialsLocked(const AuthResult& result);
  void ClearCredentialsLocked();
  void SaveSettingsLocked();
  void HandBearerToWorker(const std::string& access_token);

  CaptureSettings* settings_;
  const HttpClient* http_;
  TokenStore tokens_;
  SyncWorkerControl* worker_;
  LoopbackOptions browser_;
  HttpAbort abort_;

  // Held by every operation that reads or writes the sign-in fields, by RefreshBearer for its
  // whole run (network included) and around every config.json save, so saves never overlap.
  // Lock order: session_mutex_, then fields_mutex_, then status_mutex_; session_mutex_ before
  // the worker's own lock.
  mutable std::mutex session_mutex_;
  // Guards the sign-in fields and server_url against the short readers that do not take the
  // session lock (IsRefreshDue); writers hold both.
  mutable std::mutex fields_mutex_;
  mutable std::mutex status_mutex_;
  AuthStatus status_;
};

}  // namespace omb
