#pragma once
// The signed-in user's access and refresh tokens in the desktop's credential store, one entry
// each, named after the device id; and the expiry arithmetic of the sign-in session.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/credentials.h"

namespace omb {

inline constexpr const char* kAccessCredentialPrefix = "ombrelio/client_nvx_iracing/access/";
inline constexpr const char* kRefreshCredentialPrefix = "ombrelio/client_nvx_iracing/refresh/";
inline constexpr const char* kCredentialUser = "ombrelio";

// Times are signed counts of 100-nanosecond ticks since 1970-01-01 00:00:00 UTC; 0 means
// "no time" (an empty or unreadable expiry text).
inline constexpr std::int64_t kTicksPerSecond = 10'000'000;
std::int64_t NowTicks();

// One entry of the credential store. An empty target name writes nothing (false), reads the
// empty text and deletes nothing. Nothing here raises or reports the service's errors.
bool CredentialWrite(platform::CredentialBackend* backend, const std::string& target,
                     const std::string& token);
std::string CredentialRead(platform::CredentialBackend* backend, const std::string& target);
void CredentialDelete(platform::CredentialBackend* backend, const std::string& target);

// The device's two entries. The device id is asked from `device_id` each time a name is built
// (the settings' auth_device_id; the caller guards it). A store without a source builds empty
// names, so it reads nothing and writes nothing.
class TokenStore {
 public:
  using DeviceIdSource = std::function<std::string()>;

  TokenStore() = default;
  TokenStore(platform::CredentialBackend* backend, DeviceIdSource device_id)
      : backend_(backend), device_id_(std::move(device_id)) {}

  std::string AccessTarget() const;
  std::string RefreshTarget() const;
  platform::CredentialBackend* backend() const { return backend_; }

 private:
  platform::CredentialBackend* backend_ = nullptr;
  DeviceIdSource device_id_;
};

// Both tokens must be non-empty. The access entry is written first; when it fails the refresh
// entry is not written; a failed refresh write leaves the new access entry in place.
bool StoreTokens(const TokenStore& store, const std::string& access_token,
                 const std::string& refresh_token);
std::string ReadAccessToken(const TokenStore& store);
std::string ReadRefreshToken(const TokenStore& store);
void DeleteStoredTokens(const TokenStore& store);

// An ISO 8601 time as the service sends it ("2026-03-01T10:00:00.5+02:00"; no zone means UTC)
// in ticks; 0 when the text is empty, malformed, longer than 64 bytes or not after the epoch.
std::int64_t ParseIsoTimestamp(std::string_view text);

// Non-empty token whose readable expiry lies more than `margin_seconds` ahead.
bool IsValidFor(const std::string& token, const std::string& expiry, std::int64_t margin_seconds);
// Like IsValidFor, but an unreadable expiry does not make a non-empty token unusable.
bool IsUsableFor(const std::string& token, const std::string& expiry,
                 std::int64_t margin_seconds);
// A readable expiry that lies within `margin_seconds` from now, or has passed.
bool ExpiresWithin(const std::string& expiry, std::int64_t margin_seconds);

// "2026-03-01 11:00:00 local (faltan 1h 5m)" / "... (expiro hace 5m)"; the text itself when
// it cannot be read; empty for an empty text.
std::string TokenExpiryText(const std::string& expiry);
// "1d 2h 3m", "59m", "42s" of the absolute value.
std::string DurationText(std::int64_t seconds);

}  // namespace omb
