/*
 * Keeps the stored tokens, the sign-in fields of the settings, the worker's bearer and the
 * displayed status in step. A successful sign-in or refresh ends in SaveCredentialsLocked, while
 * sign-out or a refused refresh ends in ClearCredentialsLocked. Methods named Locked run under
 * session_mutex_, which is not recursive, so they must not call the public methods that take it.
 * Writers of the fields also hold fields_mutex_, for short stretches, which lets readers in while
 * a request keeps the session lock.
 */
#include "capture/cloud/auth_session.h"

#include <exception>

namespace omb {
namespace {

// Margins, in seconds, of the session's token decisions.
constexpr std::int64_t kTakeOverMargin = 90;  // stored access token taken over at start-up
// Has to stay above kDueMargin. A token with 20 s left is due and also fails this 60 s test, so it
// is renewed; with the two values swapped, one with 45 s left would be due yet still count as
// valid, and RefreshBearerLocked would return without renewing it.
constexpr std::int64_t kRefreshMargin = 60;   // no refresh while valid this long
constexpr std::int64_t kDueMargin = 30;       // refresh is due within this
constexpr std::int64_t kNoMargin = 0;

}  // namespace

std::string NewDeviceId() { return "qv-" + std::to_string(NowTicks()); }

AuthSession::AuthSession(CaptureSettings* settings, const HttpClient* http,
                         platform::CredentialBackend* credentials, SyncWorkerControl* worker,
                         LoopbackOptions browser)
    : settings_(settings),
      http_(http),
      // The store names its entries after the settings' device id; it is only used with
      // session_mutex_ held, which every writer of that field holds too.
      tokens_(credentials, [settings] { return settings ? settings->auth_device_id : ""; }),
      worker_(worker),
      browser_(browser) {
  browser_.abort = &abort_;
}

// Takes no lock: RefreshBearer and SignOut hold session_mutex_ across their requests, so waiting
// for it would mean waiting for the very request this is to end.
void AuthSession::AbortRequests() { abort_.Abort(); }

void AuthSession::SetStatus(bool signed_in, std::string email, std::string access_expires_text,
                            std::string error_message, std::string access_token) {
  std::lock_guard<std::mutex> lock(status_mutex_);
  status_.signed_in = signed_in;
  status_.email = std::move(email);
  status_.access_expires_text = std::move(access_expires_text);
  status_.error_message = std::move(error_message);
  status_.access_token = std::move(access_token);
}

AuthStatus AuthSession::GetStatus() const {
  std::lock_guard<std::mutex> lock(status_mutex_);
  return status_;
}

void AuthSession::WithSettings(const std::function<void(CaptureSettings&)>& edit) {
  // `edit` must not call session methods that take either lock, such as DeviceId or CopySettings,
  // or the thread deadlocks on itself. Nothing is saved to config.json here.
  std::lock_guard<std::mutex> session(session_mutex_);
  std::lock_guard<std::mutex> fields(fields_mutex_);
  edit(*settings_);
}

CaptureSettings AuthSession::CopySettings() const {
  std::lock_guard<std::mutex> fields(fields_mutex_);
  return *settings_;
}

void AuthSession::SaveSettingsLocked() {
  // Its result is not acted on: the settings in memory keep the new values either way.
  (void)SaveAuthSettings(settings_->config_json_path, *settings_);
}

std::string AuthSession::DeviceIdLocked() {
  if (settings_->auth_device_id.empty()) {
    {
      // Only the write needs fields_mutex_; the reads here are covered by session_mutex_, which
      // writers hold too. It is released before the save so that CopySettings does not wait for
      // the disk.
      std::lock_guard<std::mutex> fields(fields_mutex_);
      settings_->auth_device_id = NewDeviceId();
    }
    // Saved at once because the credential store names its entries after this id: a new id after a
    // restart would not find the tokens.
    SaveSettingsLocked();
  }
  return settings_->auth_device_id;
}

std::string AuthSession::DeviceId() {
  std::lock_guard<std::mutex> lock(session_mutex_);
  return DeviceIdLocked();
}

void AuthSession::HandBearerToWorker(const std::string& access_token) {
  if (!settings_->api_enabled || worker_ == nullptr) return;
  if (worker_->IsRunning()) {
    worker_->SetBearer(access_token, true);
  } else {
    worker_->Start(settings_->sync_targets, access_token, true);
  }
}

void AuthSession::SaveCredentialsLocked(const AuthResult& result) {
  // Goes first: when the tokens cannot be stored, the settings, their file and the worker keep
  // their previous values and only the status reports the error.
  if (!StoreTokens(tokens_, result.access_token, result.refresh_token)) {
    SetStatus(false, settings_->auth_user_email, "", kCredentialsNotSaved, "");
    return;
  }
  {
    std::lock_guard<std::mutex> fields(fields_mutex_);
    settings_->auth_mode = kUserTokenMode;
    settings_->auth_user_email = result.user_email;
    if (!result.user_id.empty()) settings_->auth_user_id = result.user_id;
    settings_->auth_access_expires_at = result.access_expires_at;
    settings_->auth_refresh_expires_at = result.refresh_expires_at;
  }
  SaveSettingsLocked();
  HandBearerToWorker(result.access_token);
  SetStatus(true, result.user_email, TokenExpiryText(result.access_expires_at), "",
            result.access_token);
}

void AuthSession::SaveCredentials(const AuthResult& result) {
  std::lock_guard<std::mutex> lock(session_mutex_);
  SaveCredentialsLocked(result);
}

void AuthSession::ClearCredentialsLocked() {
  {
    std::lock_guard<std::mutex> fields(fields_mutex_);
    settings_->auth_mode.clear();
    settings_->auth_user_email.clear();
    settings_->auth_user_id.clear();
    settings_->auth_access_expires_at.clear();
    settings_->auth_refresh_expires_at.clear();
  }
  // auth_device_id is left out of the clearing above, since the store needs it here to name the
  // entries to delete, and the next sign-in uses it again.
  DeleteStoredTokens(tokens_);
  SaveSettingsLocked();
  if (settings_->api_enabled && worker_ != nullptr && worker_->IsRunning()) {
    worker_->SetBearer("", true);
  }
  SetStatus(false, "", "", "", "");
}

void AuthSession::ClearCredentials() {
  std::lock_guard<std::mutex> lock(session_mutex_);
  ClearCredentialsLocked();
}

bool AuthSession::SignInWithPassword(const std::string& email, std::string password) {
  std::string device_id, server_url;
  {
    // Copies what the request needs and lets the lock go, so a refresh from the worker's thread
    // can run during the network call.
    std::lock_guard<std::mutex> lock(session_mutex_);
    device_id = DeviceIdLocked();
    server_url = settings_->server_url;
  }
  AuthResult result = PasswordSignIn(*http_, server_url, email, password, device_id, &abort_);
  platform::WipeSecret(password);

  std::lock_guard<std::mutex> lock(session_mutex_);
  if (result.ok) {
    SaveCredentialsLocked(result);
    return true;
  }
  SetStatus(false, email, "", result.error.empty() ? "Auth error" : result.error, "");
  return false;
}

bool AuthSession::SignInWithGoogle() {
  std::string device_id, server_url;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    device_id = DeviceIdLocked();
    server_url = settings_->server_url;
  }
  // The browser may take minutes: the refresh of the worker must not wait behind it.
  AuthResult result = BrowserSignIn(*http_, server_url, device_id, browser_);

  std::lock_guard<std::mutex> lock(session_mutex_);
  if (result.ok) {
    SaveCredentialsLocked(result);
    return true;
  }
  SetStatus(false, "", "", result.error.empty() ? "Google auth error" : result.error, "");
  return false;
}

void AuthSession::SignOut() {
  std::lock_guard<std::mutex> lock(session_mutex_);
  // Read before ClearCredentialsLocked deletes it. The server's answer is ignored, so the local
  // sign-out goes ahead whatever it says, and the lock held throughout keeps a refresh from
  // storing new tokens in between.
  const std::string refresh = ReadRefreshToken(tokens_);
  if (!refresh.empty()) (void)NativeLogout(*http_, settings_->server_url, refresh, &abort_);
  ClearCredentialsLocked();
}

bool AuthSession::RefreshBearerLocked(std::string* error) {
  const std::string access = ReadAccessToken(tokens_);
  const std::string refresh = ReadRefreshToken(tokens_);
  if (IsValidFor(access, settings_->auth_access_expires_at, kRefreshMargin)) return true;
  if (IsUsableFor(refresh, settings_->auth_refresh_expires_at, kNoMargin)) {
    const AuthResult result = RefreshTokens(*http_, settings_->server_url, refresh, &abort_);
    if (result.ok) {
      SaveCredentialsLocked(result);
      return true;
    }
    // The most specific text wins: the result's own error, then for example "HTTP 503", then a
    // fixed phrase when there is no status either.
    if (error != nullptr) {
      *error = !result.error.empty() ? result.error
               : result.http_status != 0 ? "HTTP " + std::to_string(result.http_status)
                                         : std::string("Auth error");
    }
    // Only an outright refusal ends the sign-in. After other failures the tokens stay stored, so a
    // later call can try again.
    if (result.failure_kind == kAuthFailureRefused) ClearCredentialsLocked();
    return false;
  }
  // Without a usable refresh token, an access token with 45 s left still counts until it runs out.
  return IsValidFor(access, settings_->auth_access_expires_at, kNoMargin);
}

bool AuthSession::RefreshBearer(std::string* error) {
  // Also called from the sync worker's thread: nothing may escape it.
  try {
    std::lock_guard<std::mutex> lock(session_mutex_);
    return RefreshBearerLocked(error);
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return false;
  }
}

bool AuthSession::IsRefreshDue() const {
  std::string mode, expiry;
  {
    std::lock_guard<std::mutex> fields(fields_mutex_);
    mode = settings_->auth_mode;
    expiry = settings_->auth_access_expires_at;
  }
  return mode == kUserTokenMode && ExpiresWithin(expiry, kDueMargin);
}

void AuthSession::ApplyAuthMode() {
  std::lock_guard<std::mutex> lock(session_mutex_);
  if (settings_->auth_mode != kUserTokenMode) {
    if (settings_->api_enabled && !settings_->token.empty() && worker_ != nullptr) {
      worker_->Start(settings_->sync_targets, settings_->token, false);
    }
    return;
  }
  // Checked, not created with DeviceIdLocked: a fresh id would name store entries that do not
  // exist.
  if (settings_->auth_device_id.empty()) {
    SetStatus(false, settings_->auth_user_email, "", kMissingDeviceId, "");
    return;
  }
  const std::string access = ReadAccessToken(tokens_);
  const std::string refresh = ReadRefreshToken(tokens_);
  if (IsValidFor(access, settings_->auth_access_expires_at, kTakeOverMargin)) {
    HandBearerToWorker(access);
    SetStatus(true, settings_->auth_user_email,
              TokenExpiryText(settings_->auth_access_expires_at), "", access);
  } else if (IsUsableFor(refresh, settings_->auth_refresh_expires_at, kNoMargin)) {
    (void)RefreshBearerLocked();
  }
}

}  // namespace omb
