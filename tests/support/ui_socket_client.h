#pragma once
// A user-interface end of the UI socket for tests and benchmarks: non-blocking, pumped by the
// caller together with the server, so one thread drives both sides.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui_socket.h"
#include "tests/support/patience.h"

namespace qvtest {

class UiSocketClient {
 public:
  UiSocketClient() = default;
  ~UiSocketClient();
  UiSocketClient(const UiSocketClient&) = delete;
  UiSocketClient& operator=(const UiSocketClient&) = delete;

  // Connects (the server accepts later, in its ProcessEvents). False when nobody listens.
  bool Connect(const std::filesystem::path& path);
  void Close();

  // Queues bytes or a frame; Pump() writes them.
  void QueueBytes(const std::vector<std::uint8_t>& bytes);
  void QueueFrame(const platform::UiFrame& frame);

  // Writes and reads what the socket allows without blocking.
  void Pump();
  int fd() const { return fd_; }
  bool connected() const { return fd_ >= 0; }
  // The server closed the connection (or it broke).
  bool closed_by_peer() const { return closed_by_peer_; }
  std::size_t unsent() const { return out_.size(); }

  // Frames received so far, oldest first.
  std::deque<platform::UiFrame>& frames() { return frames_; }

 private:
  int fd_ = -1;
  bool closed_by_peer_ = false;
  std::vector<std::uint8_t> out_;
  platform::UiFrameReader reader_;
  std::deque<platform::UiFrame> frames_;
};

// Polls the given descriptors (the server's) and the clients', then calls `serve` and pumps
// every client, until `done()` is true or `deadline` passes. True when done.
bool PumpUntil(const std::function<void(std::vector<pollfd>*)>& server_fds,
               const std::function<void()>& serve, const std::vector<UiSocketClient*>& clients,
               const std::function<bool()>& done, std::chrono::milliseconds deadline = kPatience);

}  // namespace qvtest
