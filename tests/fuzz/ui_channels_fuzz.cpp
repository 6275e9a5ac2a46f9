// libFuzzer target for what the user interface can send: the first byte picks one of the 26
// request channels and the rest is the request; every request gets exactly one reply, and that
// reply is [result] or [code, message, details]. The same bytes also go through the socket's
// frame reader in uneven pieces, which must cut or refuse them without reading past them.
// Not part of the CMake build (g++ has no libFuzzer). Build and run from the source root (into
// build/, which scripts/install-deps makes):
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. \
//     tests/fuzz/ui_channels_fuzz.cpp shell/channels/*.cpp platform/ui_socket.cpp \
//     platform/utf8.cpp platform/paths.cpp -o build/ui_channels_fuzz
//   build/ui_channels_fuzz -max_total_time=60

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "platform/ui_socket.h"
#include "shell/channels/host_api.h"
#include "shell/channels/loopback_messenger.h"
#include "shell/channels/pigeon_codec.h"

namespace {

using namespace qv_overlays_pigeon;

// Accepts everything; results are small fixed values.
class AcceptingApi final : public OverlaysHostApi {
 public:
  ResultOrError<bool> isSupported() override { return true; }
  ResultOrError<OverlaysSnapshotMessage> loadConfig() override { return Snapshot(); }
  std::optional<FlutterError> setEnabled(const OverlayKind&, bool) override { return {}; }
  std::optional<FlutterError> setBounds(const OverlayBoundsMessage&) override { return {}; }
  std::optional<FlutterError> setStyle(const OverlayKind&, const OverlayStyleMessage&) override {
    return {};
  }
  std::optional<FlutterError> setFuelConfig(const FuelConfigMessage&) override { return {}; }
  std::optional<FlutterError> setLayoutLocked(bool) override { return {}; }
  std::optional<FlutterError> saveConfig() override { return {}; }
  ResultOrError<EncodableList> listProfiles() override { return EncodableList{"Default"}; }
  ResultOrError<std::string> currentProfile() override { return std::string("Default"); }
  ResultOrError<OverlaysSnapshotMessage> switchProfile(const std::string&) override {
    return Snapshot();
  }
  ResultOrError<OverlaysSnapshotMessage> saveProfileAs(const std::string& name) override {
    if (name.empty()) return FlutterError("invalid_name", "empty");
    return Snapshot();
  }
  std::optional<FlutterError> renameProfile(const std::string&, const std::string&) override {
    return {};
  }
  std::optional<FlutterError> deleteProfile(const std::string&) override { return {}; }
  std::optional<FlutterError> setHideAppWhileDriving(bool) override { return {}; }
  std::optional<FlutterError> setOverlayLanguage(bool) override { return {}; }
  std::optional<FlutterError> nativeLogin(const std::string&, const std::string&) override {
    return {};
  }
  std::optional<FlutterError> nativeLoginGoogle() override { return {}; }
  std::optional<FlutterError> nativeLogout() override { return {}; }
  ResultOrError<AuthStatusMessage> nativeAuthStatus() override {
    return AuthStatusMessage(false, "", "", "", "");
  }
  ResultOrError<UploadDiagnosticsMessage> diagnostics() override {
    return FlutterError("unavailable", "no engine");
  }
  std::optional<FlutterError> configureUpload(const std::string&) override { return {}; }
  std::optional<FlutterError> setTrackMapGeometry(const std::string&) override { return {}; }
  std::optional<FlutterError> setTwitchChatState(const std::string&) override { return {}; }
  std::optional<FlutterError> setHeartRateState(const std::string&) override { return {}; }
  std::optional<FlutterError> setIdealInputs(const std::string&) override { return {}; }

 private:
  static OverlaysSnapshotMessage Snapshot() { return OverlaysSnapshotMessage(false, {}, false); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static LoopbackMessengerPair* pair = [] {
    auto* p = new LoopbackMessengerPair();
    static AcceptingApi api;
    OverlaysHostApi::SetUp(&p->host(), &api);
    return p;
  }();

  int replies = 0;
  std::vector<std::uint8_t> reply;
  pair->ui().Send(HostApiChannelName(kHostApiOperations[data[0] % kHostApiOperationCount]),
                  data + 1, size - 1, [&](const std::uint8_t* bytes, std::size_t n) {
                    ++replies;
                    reply.assign(bytes, bytes + n);
                  });
  pair->RunUntilIdle();
  if (replies != 1 || reply.empty()) std::abort();
  const EncodableValue answer = ChannelCodec().DecodeMessage(reply);  // must decode
  const auto* list = std::get_if<EncodableList>(&answer);
  if (list == nullptr || (list->size() != 1 && list->size() != 3)) std::abort();
  if (list->size() == 3 && (!std::holds_alternative<std::string>((*list)[0]) ||
                            !std::holds_alternative<std::string>((*list)[1]))) {
    std::abort();
  }

  // The frame reader, with a small cap so the limit is reached too.
  platform::UiFrameReader reader(1 << 12);
  std::size_t at = 0;
  std::size_t piece = 1 + data[0] % 7;
  while (at < size) {
    const std::size_t n = std::min(piece, size - at);
    reader.Feed(data + at, n);
    at += n;
    piece = piece * 3 % 11 + 1;
    platform::UiFrame frame;
    platform::UiFrameReader::Status status;
    while ((status = reader.Next(&frame, nullptr)) == platform::UiFrameReader::Status::kFrame) {
      if (frame.channel.size() + frame.payload.size() + 7 > (1 << 12)) std::abort();
    }
    if (status == platform::UiFrameReader::Status::kMalformed) break;
  }
  return 0;
}
