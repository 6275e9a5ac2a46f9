#pragma once
// The user interface's request channels (one per OverlaysHostApi operation) and the two
// notifications the host sends to the user interface (OverlaysFlutterApi).
//
// Every request is the list of the operation's arguments. Every reply is [result] on success
// or [code, message, details] on failure.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "shell/channels/binary_messenger.h"
#include "shell/channels/encodable_value.h"
#include "shell/channels/messages.h"
#include "shell/channels/standard_codec.h"

namespace qv_overlays_pigeon {

// What an operation with a result returns: the result or a FlutterError, never both.
template <typename T>
class ResultOrError {
 public:
  ResultOrError(const T& value) : v_(std::in_place_index<0>, value) {}
  ResultOrError(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  ResultOrError(const FlutterError& error) : v_(std::in_place_index<1>, error) {}
  ResultOrError(FlutterError&& error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_error() const { return v_.index() == 1; }
  const T& value() const { return std::get<0>(v_); }
  const FlutterError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, FlutterError> v_;
};

// The operations the user interface calls on the host, one channel each. Called on the UI
// thread, one at a time. Texts, kinds and messages come by constant reference.
class OverlaysHostApi {
 public:
  OverlaysHostApi() = default;
  OverlaysHostApi(const OverlaysHostApi&) = delete;
  OverlaysHostApi& operator=(const OverlaysHostApi&) = delete;
  virtual ~OverlaysHostApi() = default;

  virtual ResultOrError<bool> isSupported() = 0;
  virtual ResultOrError<OverlaysSnapshotMessage> loadConfig() = 0;
  virtual std::optional<FlutterError> setEnabled(const OverlayKind& kind, bool enabled) = 0;
  virtual std::optional<FlutterError> setBounds(const OverlayBoundsMessage& bounds) = 0;
  virtual std::optional<FlutterError> setStyle(const OverlayKind& kind,
                                               const OverlayStyleMessage& style) = 0;
  virtual std::optional<FlutterError> setFuelConfig(const FuelConfigMessage& config) = 0;
  virtual std::optional<FlutterError> setLayoutLocked(bool locked) = 0;
  virtual std::optional<FlutterError> saveConfig() = 0;
  // The profile names, each a string value.
  virtual ResultOrError<EncodableList> listProfiles() = 0;
  virtual ResultOrError<std::string> currentProfile() = 0;
  virtual ResultOrError<OverlaysSnapshotMessage> switchProfile(const std::string& name) = 0;
  virtual ResultOrError<OverlaysSnapshotMessage> saveProfileAs(const std::string& name) = 0;
  virtual std::optional<FlutterError> renameProfile(const std::string& from,
                                                    const std::string& to) = 0;
  virtual std::optional<FlutterError> deleteProfile(const std::string& name) = 0;
  virtual std::optional<FlutterError> setHideAppWhileDriving(bool enabled) = 0;
  virtual std::optional<FlutterError> setOverlayLanguage(bool spanish) = 0;
  virtual std::optional<FlutterError> nativeLogin(const std::string& email,
                                                  const std::string& password) = 0;
  virtual std::optional<FlutterError> nativeLoginGoogle() = 0;
  virtual std::optional<FlutterError> nativeLogout() = 0;
  virtual ResultOrError<AuthStatusMessage> nativeAuthStatus() = 0;
  virtual ResultOrError<UploadDiagnosticsMessage> diagnostics() = 0;
  virtual std::optional<FlutterError> configureUpload(const std::string& base_url) = 0;
  virtual std::optional<FlutterError> setTrackMapGeometry(const std::string& geometry_json) = 0;
  virtual std::optional<FlutterError> setTwitchChatState(const std::string& state_json) = 0;
  virtual std::optional<FlutterError> setHeartRateState(const std::string& state_json) = 0;
  virtual std::optional<FlutterError> setIdealInputs(const std::string& trace_json) = 0;

  // The codec of every channel.
  static const StandardMessageCodec& GetCodec();

  // Sets the handler of each of the 26 channels on `messenger` to call `api` (kept as a plain
  // pointer: the caller keeps it alive while the handlers are set). A null `api` removes the
  // handlers. A non-empty suffix is appended to every channel name after a full stop.
  static void SetUp(BinaryMessenger* messenger, OverlaysHostApi* api,
                    const std::string& message_channel_suffix = {});

  // [code, message, details].
  static EncodableValue WrapError(const FlutterError& error);
  // [text, "Error", null].
  static EncodableValue WrapError(std::string_view error_message);
};

// The 26 operation names in order, and the full channel name of one of them.
inline constexpr std::size_t kHostApiOperationCount = 26;
extern const char* const kHostApiOperations[kHostApiOperationCount];
std::string HostApiChannelName(std::string_view operation, const std::string& suffix = {});

// The host's notifications to the user interface. Each send returns at once; later, on the UI
// thread, exactly one of the two callbacks runs.
class OverlaysFlutterApi {
 public:
  static constexpr const char* kOnOverlayMovedChannel =
      "dev.flutter.pigeon.ostrelane.OverlaysFlutterApi.onOverlayMoved";
  static constexpr const char* kOnAuthChangedChannel =
      "dev.flutter.pigeon.ostrelane.OverlaysFlutterApi.onAuthChanged";

  // `messenger` is not owned and must outlive this object and its pending replies.
  explicit OverlaysFlutterApi(BinaryMessenger* messenger);
  OverlaysFlutterApi(BinaryMessenger* messenger, std::string message_channel_suffix);

  static const StandardMessageCodec& GetCodec();

  void onOverlayMoved(const OverlayBoundsMessage& bounds, std::function<void()>&& on_success,
                      std::function<void(const FlutterError&)>&& on_error);
  void onAuthChanged(const AuthStatusMessage& status, std::function<void()>&& on_success,
                     std::function<void(const FlutterError&)>&& on_error);

  // Turns reply bytes into one callback: no reply, or one that is not a list, is the
  // connection error for `channel_name`; a list of two or more whose first two elements are
  // strings is the error [code, message, details] (details null when there is no third
  // element); an empty or one-element list is success. A list of two or more with a code or
  // message that is not a string, and bytes that do not decode, are reported through on_error
  // with the code "reply-error".
  static void HandleReply(const std::string& channel_name, const std::uint8_t* reply,
                          std::size_t reply_size, const std::function<void()>& on_success,
                          const std::function<void(const FlutterError&)>& on_error);

  // The error of a channel nobody answers.
  static FlutterError CreateConnectionError(const std::string& channel_name);

 private:
  void Send(const std::string& base_channel, EncodableValue argument,
            std::function<void()>&& on_success,
            std::function<void(const FlutterError&)>&& on_error);

  BinaryMessenger* messenger_;
  std::string message_channel_suffix_;
};

}  // namespace qv_overlays_pigeon
