#pragma once
// The BinaryMessenger of the real user interface: the Unix-socket transport of
// platform/ui_socket.h, one client at a time.
//
// When a client connects, the host first sends it a hello on kUiHelloChannel: a map with the
// string keys "protocol" (64-bit integer, kUiProtocolVersion), "arguments" (list of strings),
// "dataFolder" (string) and "accessibility" (bool). The client answers it like any message.
// The client tells the host that it has drawn its first frame with a message on
// kUiFirstFrameChannel (any payload); the shell sets the handler of that channel.
//
// Messages the client sends to a channel without a handler get an empty reply. Replies the
// host still waits for when the client goes (or that are asked for while none is connected)
// complete with an empty reply. Every handler and reply callback runs from ProcessEvents().

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui_socket.h"
#include "shell/channels/binary_messenger.h"

namespace qv_overlays_pigeon {

inline constexpr char kUiHelloChannel[] = "quorvalen.ui.hello";
inline constexpr char kUiFirstFrameChannel[] = "quorvalen.ui.firstFrame";
inline constexpr std::int64_t kUiProtocolVersion = 1;

struct UiHello {
  std::vector<std::string> arguments;
  std::string data_folder;
  bool accessibility = false;
};

class SocketMessenger final : public BinaryMessenger {
 public:
  using Options = platform::UiSocketServer::Options;

  explicit SocketMessenger(Options options);
  ~SocketMessenger() override;
  SocketMessenger(const SocketMessenger&) = delete;
  SocketMessenger& operator=(const SocketMessenger&) = delete;

  // Creates the socket (see UiSocketServer::Listen).
  bool Start(std::string* error);

  // What the next clients get in their hello.
  void SetHello(UiHello hello);
  // Called with true when a client is accepted and false when it goes.
  void SetConnectionObserver(std::function<void(bool connected)> observer);
  // Receives one line per client event (accepted, refused and why, gone and why). Until one
  // is set the lines go to the error stream; a null logger silences them.
  void SetLogger(std::function<void(const std::string& line)> logger);

  // For the process's poll loop.
  void AppendPollFds(std::vector<pollfd>* fds) const;
  void ProcessEvents();

  bool client_connected() const;
  const std::filesystem::path& socket_path() const;
  // Replies the host still waits for.
  std::size_t pending_replies() const { return pending_.size(); }

  void Send(const std::string& channel, const std::uint8_t* message, std::size_t message_size,
            BinaryReply reply = nullptr) override;
  void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) override;

 private:
  struct Shared;

  void OnConnected();
  void OnFrame(platform::UiFrame&& frame);
  void OnDisconnected();
  void CompleteLater(BinaryReply reply);
  void RunCompletions();

  std::shared_ptr<Shared> shared_;  // what reply closures handed to handlers may still reach
  std::unique_ptr<platform::UiSocketServer> server_;
  std::map<std::string, BinaryMessageHandler> handlers_;
  std::map<std::uint32_t, BinaryReply> pending_;
  std::vector<BinaryReply> completions_;  // empty replies to run from ProcessEvents
  int wake_fd_ = -1;                      // readable while completions_ is not empty
  std::uint32_t next_id_ = 1;
  UiHello hello_;
  std::function<void(bool)> observer_;
  std::function<void(const std::string&)> logger_;
};

}  // namespace qv_overlays_pigeon
