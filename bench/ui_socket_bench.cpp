// Round trips over the user-interface socket: a small request (isSupported) and a 1 MB
// document push (setTrackMapGeometry), each answered by the host API's channel handler. The
// host side runs its own poll loop on a second thread, as the shell's main loop would; the
// benchmark thread is the user interface. The same requests through the in-memory messenger
// pair give the cost of everything but the socket, for a ratio.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/ui_socket.h"
#include "shell/channels/host_api.h"
#include "shell/channels/loopback_messenger.h"
#include "shell/channels/pigeon_codec.h"
#include "shell/channels/socket_messenger.h"

namespace {

using namespace qv_overlays_pigeon;

class NullApi final : public OverlaysHostApi {
 public:
  std::size_t geometry_bytes = 0;

  ResultOrError<bool> isSupported() override { return true; }
  ResultOrError<OverlaysSnapshotMessage> loadConfig() override {
    return OverlaysSnapshotMessage(false, {}, false);
  }
  std::optional<FlutterError> setEnabled(const OverlayKind&, bool) override { return {}; }
  std::optional<FlutterError> setBounds(const OverlayBoundsMessage&) override { return {}; }
  std::optional<FlutterError> setStyle(const OverlayKind&, const OverlayStyleMessage&) override {
    return {};
  }
  std::optional<FlutterError> setFuelConfig(const FuelConfigMessage&) override { return {}; }
  std::optional<FlutterError> setLayoutLocked(bool) override { return {}; }
  std::optional<FlutterError> saveConfig() override { return {}; }
  ResultOrError<EncodableList> listProfiles() override { return EncodableList{}; }
  ResultOrError<std::string> currentProfile() override { return std::string(); }
  ResultOrError<OverlaysSnapshotMessage> switchProfile(const std::string&) override {
    return OverlaysSnapshotMessage(false, {}, false);
  }
  ResultOrError<OverlaysSnapshotMessage> saveProfileAs(const std::string&) override {
    return OverlaysSnapshotMessage(false, {}, false);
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
    return FlutterError("unavailable");
  }
  std::optional<FlutterError> configureUpload(const std::string&) override { return {}; }
  std::optional<FlutterError> setTrackMapGeometry(const std::string& json) override {
    geometry_bytes = json.size();
    return {};
  }
  std::optional<FlutterError> setTwitchChatState(const std::string&) override { return {}; }
  std::optional<FlutterError> setHeartRateState(const std::string&) override { return {}; }
  std::optional<FlutterError> setIdealInputs(const std::string&) override { return {}; }
};

std::vector<std::uint8_t> SmallRequest() { return ChannelCodec().EncodeMessage(EncodableValue()); }

std::vector<std::uint8_t> DocumentRequest() {
  return ChannelCodec().EncodeMessage(EncodableList{std::string(1 << 20, 'x')});
}

// The host on its own thread with its own poll loop.
class Host {
 public:
  Host() {
    dir_ = std::filesystem::temp_directory_path() / ("qv-ui-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    SocketMessenger::Options options;
    options.path = dir_ / "ui.sock";
    messenger_ = std::make_unique<SocketMessenger>(options);
    std::string error;
    if (!messenger_->Start(&error)) throw std::runtime_error(error);
    OverlaysHostApi::SetUp(messenger_.get(), &api_);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        std::vector<pollfd> fds;
        messenger_->AppendPollFds(&fds);
        ::poll(fds.data(), fds.size(), 10);
        messenger_->ProcessEvents();
      }
    });
  }
  ~Host() {
    stop_.store(true);
    thread_.join();
    messenger_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path path() const { return dir_ / "ui.sock"; }

 private:
  std::filesystem::path dir_;
  NullApi api_;
  std::unique_ptr<SocketMessenger> messenger_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A blocking user-interface end.
class Client {
 public:
  explicit Client(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
    Next();  // the hello
  }
  ~Client() { ::close(fd_); }

  // Sends one request and waits for its reply; returns the reply's payload size.
  std::size_t Call(const std::string& channel, const std::vector<std::uint8_t>& payload) {
    out_.clear();
    platform::AppendUiFrame({platform::UiFrameKind::kMessage, ++id_, channel, payload}, &out_);
    for (std::size_t at = 0; at < out_.size();) {
      const ssize_t n = ::send(fd_, out_.data() + at, out_.size() - at, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      at += static_cast<std::size_t>(n);
    }
    for (;;) {
      platform::UiFrame f = Next();
      if (f.kind == platform::UiFrameKind::kReply && f.id == id_) return f.payload.size();
    }
  }

 private:
  platform::UiFrame Next() {
    platform::UiFrame f;
    std::uint8_t chunk[65536];
    while (reader_.Next(&f, nullptr) != platform::UiFrameReader::Status::kFrame) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) throw std::runtime_error("connection lost");
      reader_.Feed(chunk, static_cast<std::size_t>(n));
    }
    return f;
  }

  int fd_ = -1;
  std::uint32_t id_ = 0;
  std::vector<std::uint8_t> out_;
  platform::UiFrameReader reader_;
};

void RunSocket(benchmark::State& state, const std::string& op,
               const std::vector<std::uint8_t>& request) {
  Host host;
  Client client(host.path());
  const std::string channel = HostApiChannelName(op);
  for (auto _ : state) benchmark::DoNotOptimize(client.Call(channel, request));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}

void RunLoopback(benchmark::State& state, const std::string& op,
                 const std::vector<std::uint8_t>& request) {
  LoopbackMessengerPair pair;
  NullApi api;
  OverlaysHostApi::SetUp(&pair.host(), &api);
  const std::string channel = HostApiChannelName(op);
  std::size_t got = 0;
  for (auto _ : state) {
    pair.ui().Send(channel, request.data(), request.size(),
                   [&got](const std::uint8_t*, std::size_t n) { got = n; });
    pair.RunUntilIdle();
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}

void BM_Socket_SmallRequest(benchmark::State& s) { RunSocket(s, "isSupported", SmallRequest()); }
void BM_Socket_MegabytePush(benchmark::State& s) {
  RunSocket(s, "setTrackMapGeometry", DocumentRequest());
}
void BM_InProcess_SmallRequest(benchmark::State& s) {
  RunLoopback(s, "isSupported", SmallRequest());
}
void BM_InProcess_MegabytePush(benchmark::State& s) {
  RunLoopback(s, "setTrackMapGeometry", DocumentRequest());
}

BENCHMARK(BM_Socket_SmallRequest)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InProcess_SmallRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Socket_MegabytePush)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InProcess_MegabytePush)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
