/*
 * Stands in for the overlays host API in channel tests: each override packs its arguments into an
 * EncodableList and goes through Done or Result, so one place logs the call and picks its outcome.
 * A test fills errors and throws, keyed by operation name, before it makes a call, and reads calls
 * afterwards. The Sample functions build equal messages each time, so a test can compare a decoded
 * answer with a fresh copy.
 */
#pragma once
// A host API that records every call with its arguments as codec values and answers with
// fixed results, an injected FlutterError, or an injected exception.

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/channels/host_api.h"
#include "tests/shell/codec_samples.h"

namespace qvtest {

using namespace qv_overlays_pigeon;

struct Call {
  std::string op;
  EncodableList args;
};

// The cast checks no range, so k has to be the number of an enumerator: Kind(6) wraps
// OverlayKind::kRadar.
inline EncodableValue Kind(int k) { return CustomEncodableValue(static_cast<OverlayKind>(k)); }
inline EncodableValue Str(const char* s) { return EncodableValue(std::string(s)); }

inline FuelConfigMessage SampleFuel() { return FuelConfigMessage(5, 1.5, 2.0, 1.0, 2.5); }
inline AuthStatusMessage SampleAuth() {
  return AuthStatusMessage(true, "ana@example.com", "2026-12-14 23:00", "", "token-1");
}
inline UploadDiagnosticsMessage SampleDiagnostics() {
  return UploadDiagnosticsMessage(true, 4, 1, 12, 3000, true, true, true, false, false, 219,
                                  "spa", "gp", "mx5", "road", false, "12:00", "");
}

// Records every call with its arguments as codec values, and answers with fixed results, an
// injected FlutterError, or an injected exception.
class RecordingApi final : public OverlaysHostApi {
 public:
  // Kept in call order. Calls that end in an injected error or exception are in here too, because
  // Done appends before it looks at either map.
  std::vector<Call> calls;
  // An entry stays until the test erases it, so repeated calls of that operation fail the same
  // way.
  std::map<std::string, FlutterError> errors;
  // The mapped text becomes the what() of a std::out_of_range. An operation listed in both maps
  // throws.
  std::map<std::string, std::string> throws;

  ResultOrError<bool> isSupported() override { return Result("isSupported", {}, true); }
  ResultOrError<OverlaysSnapshotMessage> loadConfig() override {
    return Result("loadConfig", {}, SampleSnapshot());
  }
  std::optional<FlutterError> setEnabled(const OverlayKind& kind, bool enabled) override {
    // The enum and the message classes are not built-in codec types, so they are wrapped in
    // CustomEncodableValue; bools and strings convert directly.
    return Done("setEnabled", {CustomEncodableValue(kind), enabled});
  }
  std::optional<FlutterError> setBounds(const OverlayBoundsMessage& bounds) override {
    return Done("setBounds", {CustomEncodableValue(bounds)});
  }
  std::optional<FlutterError> setStyle(const OverlayKind& kind,
                                       const OverlayStyleMessage& style) override {
    return Done("setStyle", {CustomEncodableValue(kind), CustomEncodableValue(style)});
  }
  std::optional<FlutterError> setFuelConfig(const FuelConfigMessage& config) override {
    return Done("setFuelConfig", {CustomEncodableValue(config)});
  }
  std::optional<FlutterError> setLayoutLocked(bool locked) override {
    return Done("setLayoutLocked", {locked});
  }
  std::optional<FlutterError> saveConfig() override { return Done("saveConfig", {}); }
  ResultOrError<EncodableList> listProfiles() override {
    return Result("listProfiles", {}, EncodableList{Str("Default"), Str("Night")});
  }
  ResultOrError<std::string> currentProfile() override {
    // Result deduces T from this argument. A bare literal would make it const char*, which does
    // not match the declared ResultOrError<std::string>.
    return Result("currentProfile", {}, std::string("Night"));
  }
  ResultOrError<OverlaysSnapshotMessage> switchProfile(const std::string& name) override {
    return Result("switchProfile", {name}, SampleSnapshot());
  }
  ResultOrError<OverlaysSnapshotMessage> saveProfileAs(const std::string& name) override {
    // Builds its own snapshot instead of the SampleSnapshot() that loadConfig and switchProfile
    // answer with.
    return Result("saveProfileAs", {name}, OverlaysSnapshotMessage(false, {}, true));
  }
  std::optional<FlutterError> renameProfile(const std::string& from,
                                            const std::string& to) override {
    return Done("renameProfile", {from, to});
  }
  std::optional<FlutterError> deleteProfile(const std::string& name) override {
    return Done("deleteProfile", {name});
  }
  std::optional<FlutterError> setHideAppWhileDriving(bool enabled) override {
    return Done("setHideAppWhileDriving", {enabled});
  }
  std::optional<FlutterError> setOverlayLanguage(bool spanish) override {
    return Done("setOverlayLanguage", {spanish});
  }
  std::optional<FlutterError> nativeLogin(const std::string& email,
                                          const std::string& password) override {
    return Done("nativeLogin", {email, password});
  }
  std::optional<FlutterError> nativeLoginGoogle() override { return Done("nativeLoginGoogle", {}); }
  std::optional<FlutterError> nativeLogout() override { return Done("nativeLogout", {}); }
  ResultOrError<AuthStatusMessage> nativeAuthStatus() override {
    return Result("nativeAuthStatus", {}, SampleAuth());
  }
  ResultOrError<UploadDiagnosticsMessage> diagnostics() override {
    return Result("diagnostics", {}, SampleDiagnostics());
  }
  std::optional<FlutterError> configureUpload(const std::string& base_url) override {
    return Done("configureUpload", {base_url});
  }
  std::optional<FlutterError> setTrackMapGeometry(const std::string& geometry_json) override {
    return Done("setTrackMapGeometry", {geometry_json});
  }
  std::optional<FlutterError> setTwitchChatState(const std::string& state_json) override {
    return Done("setTwitchChatState", {state_json});
  }
  std::optional<FlutterError> setHeartRateState(const std::string& state_json) override {
    return Done("setHeartRateState", {state_json});
  }
  std::optional<FlutterError> setIdealInputs(const std::string& trace_json) override {
    return Done("setIdealInputs", {trace_json});
  }

 private:
  // The key in both maps is the method's name as spelled in op, so a misspelt key in a test
  // injects nothing and the call succeeds.
  std::optional<FlutterError> Done(const char* op, EncodableList args) {
    calls.push_back({op, std::move(args)});
    if (auto t = throws.find(op); t != throws.end()) throw std::out_of_range(t->second);
    if (auto e = errors.find(op); e != errors.end()) return e->second;
    return std::nullopt;
  }
  template <typename T>
  ResultOrError<T> Result(const char* op, EncodableList args, T value) {
    // Done returns an error or nothing, so the value is handed out only when no error was
    // injected; an injected exception passes straight through here. The value is already built by
    // then, whatever the outcome.
    if (auto error = Done(op, std::move(args))) return *error;
    return value;
  }
};

}  // namespace qvtest
