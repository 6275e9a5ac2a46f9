/*
 * Plays the user-interface end of the UI socket without blocking, so one thread can run client and
 * server together. Queued bytes wait in out_ until Pump sends them; received bytes go through
 * reader_ and come out as whole frames in frames_. PumpUntil alternates the server's work with
 * each client's Pump and sleeps in poll between rounds.
 */
#include "tests/support/ui_socket_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvtest {

UiSocketClient::~UiSocketClient() { Close(); }

bool UiSocketClient::Connect(const std::filesystem::path& path) {
  // A client can connect again: leftovers of the previous connection are dropped so that they
  // can't mix with the new stream.
  Close();
  closed_by_peer_ = false;
  out_.clear();
  reader_.Clear();
  frames_.clear();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that the cleared struct supplies, so a
  // length equal to the array's size is refused too.
  if (path.native().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    Close();
    return false;
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  return true;
}

void UiSocketClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void UiSocketClient::QueueBytes(const std::vector<std::uint8_t>& bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void UiSocketClient::QueueFrame(const platform::UiFrame& frame) {
  platform::AppendUiFrame(frame, &out_);
}

void UiSocketClient::Pump() {
  if (fd_ < 0) return;
  while (!out_.empty()) {
    // A send may take only part of the queue; the rest stays for the next Pump. MSG_NOSIGNAL turns
    // a closed peer into an error instead of a SIGPIPE that would end the test.
    const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) closed_by_peer_ = true;
      break;
    }
    out_.erase(out_.begin(), out_.begin() + n);
  }
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0) {
      closed_by_peer_ = true;
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) closed_by_peer_ = true;
      break;
    }
    reader_.Feed(chunk, static_cast<std::size_t>(n));
  }
  for (;;) {
    platform::UiFrame frame;
    std::string error;
    if (reader_.Next(&frame, &error) != platform::UiFrameReader::Status::kFrame) break;
    frames_.push_back(std::move(frame));
  }
}

// Serves and pumps before looking at the clock, so `done` is checked at least once even with a
// zero deadline.
bool PumpUntil(const std::function<void(std::vector<pollfd>*)>& server_fds,
               const std::function<void()>& serve, const std::vector<UiSocketClient*>& clients,
               const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    serve();
    for (auto* c : clients) c->Pump();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::vector<pollfd> fds;
    server_fds(&fds);
    for (auto* c : clients) {
      if (c->fd() >= 0) {
        fds.push_back({c->fd(), static_cast<short>(POLLIN | (c->unsent() ? POLLOUT : 0)), 0});
      }
    }
    ::poll(fds.data(), fds.size(), 20);
  }
}

}  // namespace qvtest
