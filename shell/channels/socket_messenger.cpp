#include "shell/channels/socket_messenger.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "shell/channels/standard_codec.h"

namespace qv_overlays_pigeon {

// What the reply closures of incoming messages reach: gone once the messenger is destroyed.
struct SocketMessenger::Shared {
  platform::UiSocketServer* server = nullptr;
  std::uint64_t connection = 0;  // changes whenever a client comes or goes
};

namespace {

// The answer to one incoming message: sent at most once, and as an empty reply when the
// handler lets go of it without answering. Never sent to a later client.
class PendingAnswer {
 public:
  PendingAnswer(std::weak_ptr<void> shared, platform::UiSocketServer* server,
                std::uint64_t connection, const std::uint64_t* current, std::uint32_t id,
                std::string channel)
      : shared_(std::move(shared)),
        server_(server),
        connection_(connection),
        current_(current),
        id_(id),
        channel_(std::move(channel)) {}
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;
  ~PendingAnswer() {
    if (!done_) Answer(nullptr, 0);
  }

  void Answer(const std::uint8_t* data, std::size_t size) {
    if (done_) return;
    done_ = true;
    const auto alive = shared_.lock();
    if (!alive || *current_ != connection_ || !server_->connected()) return;
    platform::UiFrame frame{platform::UiFrameKind::kReply, id_, channel_, {}};
    if (size != 0) frame.payload.assign(data, data + size);
    if (!server_->Send(frame) && server_->connected() && *current_ == connection_) {
      // Too large to travel: the client still gets an answer instead of waiting forever.
      frame.payload.clear();
      server_->Send(frame);
    }
  }

 private:
  std::weak_ptr<void> shared_;
  platform::UiSocketServer* server_;
  std::uint64_t connection_;
  const std::uint64_t* current_;
  std::uint32_t id_;
  std::string channel_;
  bool done_ = false;
};

EncodableValue HelloValue(const UiHello& hello) {
  EncodableList arguments;
  for (const auto& a : hello.arguments) arguments.emplace_back(a);
  return EncodableMap{
      {EncodableValue("protocol"), EncodableValue(kUiProtocolVersion)},
      {EncodableValue("arguments"), EncodableValue(std::move(arguments))},
      {EncodableValue("dataFolder"), EncodableValue(hello.data_folder)},
      {EncodableValue("accessibility"), EncodableValue(hello.accessibility)},
  };
}

}  // namespace

SocketMessenger::SocketMessenger(Options options)
    : shared_(std::make_shared<Shared>()), logger_([](const std::string& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
      }) {
  platform::UiSocketServer::Events events;
  events.on_connected = [this] {
    if (logger_) logger_("user-interface client connected");
    OnConnected();
  };
  events.on_frame = [this](platform::UiFrame&& frame) { OnFrame(std::move(frame)); };
  events.on_disconnected = [this](const std::string& reason) {
    if (logger_) logger_("user-interface client gone: " + reason);
    OnDisconnected();
  };
  events.on_refused = [this](const std::string& reason) {
    if (logger_) logger_("user-interface client refused: " + reason);
  };
  server_ = std::make_unique<platform::UiSocketServer>(std::move(options), std::move(events));
  shared_->server = server_.get();
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

SocketMessenger::~SocketMessenger() {
  // Reply closures still held elsewhere must not reach the server from now on; replies the
  // host waits for are dropped without a call (their owners are being torn down too).
  shared_.reset();
  pending_.clear();
  completions_.clear();
  server_.reset();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool SocketMessenger::Start(std::string* error) {
  if (wake_fd_ < 0) {
    if (error) *error = "eventfd failed";
    return false;
  }
  return server_->Listen(error);
}

void SocketMessenger::SetHello(UiHello hello) { hello_ = std::move(hello); }

void SocketMessenger::SetConnectionObserver(std::function<void(bool)> observer) {
  observer_ = std::move(observer);
}

void SocketMessenger::SetLogger(std::function<void(const std::string&)> logger) {
  logger_ = std::move(logger);
}

void SocketMessenger::AppendPollFds(std::vector<pollfd>* fds) const {
  server_->AppendPollFds(fds);
  if (wake_fd_ >= 0) fds->push_back({wake_fd_, POLLIN, 0});
}

void SocketMessenger::ProcessEvents() {
  server_->ProcessEvents();
  RunCompletions();
}

bool SocketMessenger::client_connected() const { return server_->connected(); }

const std::filesystem::path& SocketMessenger::socket_path() const { return server_->path(); }

void SocketMessenger::Send(const std::string& channel, const std::uint8_t* message,
                           std::size_t message_size, BinaryReply reply) {
  if (!server_->connected()) {
    if (reply) CompleteLater(std::move(reply));
    return;
  }
  const std::uint32_t id = next_id_++;
  if (next_id_ == 0) next_id_ = 1;
  if (reply) pending_[id] = std::move(reply);
  platform::UiFrame frame{platform::UiFrameKind::kMessage, id, channel, {}};
  if (message_size != 0) frame.payload.assign(message, message + message_size);
  if (!server_->Send(frame)) {
    // Too large, or the client went while writing (its pending replies are queued already).
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      CompleteLater(std::move(it->second));
      pending_.erase(it);
    }
  }
}

void SocketMessenger::SetMessageHandler(const std::string& channel,
                                        BinaryMessageHandler handler) {
  if (handler) {
    handlers_[channel] = std::move(handler);
  } else {
    handlers_.erase(channel);
  }
}

void SocketMessenger::OnConnected() {
  ++shared_->connection;
  const std::vector<std::uint8_t> hello = StandardMessageCodec::GetInstance(nullptr).EncodeMessage(
      HelloValue(hello_));
  platform::UiFrame frame{platform::UiFrameKind::kMessage, next_id_++, kUiHelloChannel, hello};
  if (next_id_ == 0) next_id_ = 1;
  server_->Send(frame);
  if (observer_ && server_->connected()) observer_(true);
}

void SocketMessenger::OnFrame(platform::UiFrame&& frame) {
  if (frame.kind == platform::UiFrameKind::kReply) {
    auto it = pending_.find(frame.id);
    if (it == pending_.end()) return;  // the hello's answer, or one nobody waits for
    BinaryReply reply = std::move(it->second);
    pending_.erase(it);
    reply(frame.payload.data(), frame.payload.size());
    return;
  }
  auto handler = handlers_.find(frame.channel);
  auto answer = std::make_shared<PendingAnswer>(shared_, server_.get(), shared_->connection,
                                                &shared_->connection, frame.id, frame.channel);
  if (handler == handlers_.end()) {
    answer->Answer(nullptr, 0);
    return;
  }
  // A copy of the handler: it may replace itself while it runs.
  BinaryMessageHandler run = handler->second;
  run(frame.payload.data(), frame.payload.size(),
      [answer](const std::uint8_t* data, std::size_t size) { answer->Answer(data, size); });
}

void SocketMessenger::OnDisconnected() {
  ++shared_->connection;
  for (auto& [id, reply] : pending_) CompleteLater(std::move(reply));
  pending_.clear();
  if (observer_) observer_(false);
}

void SocketMessenger::CompleteLater(BinaryReply reply) {
  completions_.push_back(std::move(reply));
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) {
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }
}

void SocketMessenger::RunCompletions() {
  if (wake_fd_ >= 0) {
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
  }
  std::vector<BinaryReply> now;
  now.swap(completions_);
  for (auto& reply : now) reply(nullptr, 0);
  // Replies queued by these callbacks stay signalled for the next round.
}

}  // namespace qv_overlays_pigeon
