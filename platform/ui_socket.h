#pragma once
// The Unix socket the user interface connects to, and its frame format.
//
// Every frame, in both directions:
//   u32 length        little-endian, the number of bytes after this field
//   u8  kind          1 message, 2 reply
//   u32 id            little-endian; a reply carries the id of the message it answers
//   u16 channel size  little-endian
//   channel name      UTF-8, `channel size` bytes
//   payload           the rest: one value in the standard message codec (empty: no handler)
// A frame longer than the cap, shorter than its header, of another kind, or with a channel
// name that overruns the frame or is not UTF-8 is malformed, and its sender is dropped.
//
// The server is driven by the process's own poll() loop: put AppendPollFds() into the poll
// set, and call ProcessEvents() after each poll (it only makes non-blocking calls, so calling
// it when nothing is ready is harmless). Everything runs on that one thread.

#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace platform {

enum class UiFrameKind : std::uint8_t { kMessage = 1, kReply = 2 };

struct UiFrame {
  UiFrameKind kind = UiFrameKind::kMessage;
  std::uint32_t id = 0;
  std::string channel;
  std::vector<std::uint8_t> payload;
};

// Bytes of a frame before the channel name (length, kind, id, channel size).
inline constexpr std::size_t kUiFrameHeaderBytes = 4 + 1 + 4 + 2;
// The largest value of the length field.
inline constexpr std::size_t kUiMaxFrameBytes = std::size_t{64} << 20;

// Appends the frame's bytes to `out`. False (nothing appended) when the channel name is longer
// than 65,535 bytes or the frame would exceed `max_frame_bytes`.
bool AppendUiFrame(const UiFrame& frame, std::vector<std::uint8_t>* out,
                   std::size_t max_frame_bytes = kUiMaxFrameBytes);

// Cuts a byte stream into frames.
class UiFrameReader {
 public:
  enum class Status { kFrame, kNeedMore, kMalformed };

  explicit UiFrameReader(std::size_t max_frame_bytes = kUiMaxFrameBytes)
      : max_frame_bytes_(max_frame_bytes) {}

  void Feed(const std::uint8_t* data, std::size_t size);
  // For reading straight into the buffer: room for `size` more bytes (sized up to the rest of
  // the frame being read, so a large frame arrives in few reads), then Commit() what came.
  std::uint8_t* Prepare(std::size_t* size);
  void Commit(std::size_t size);
  // The next whole frame, kNeedMore, or kMalformed with the reason in `error` (the reader is
  // then unusable until Clear()).
  Status Next(UiFrame* frame, std::string* error);
  void Clear();
  std::size_t buffered() const { return end_ - start_; }

 private:
  std::size_t max_frame_bytes_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // first unread byte
  std::size_t end_ = 0;    // bytes of buffer_ in use (Prepare may size it beyond)
};

// <runtime folder>/ui.sock; empty (with `error`) when the runtime folder is not usable.
std::filesystem::path DefaultUiSocketPath(std::string* error = nullptr);

class UiSocketServer {
 public:
  struct Options {
    std::filesystem::path path;
    // Only a peer running as this user is accepted (tests inject another one).
    uid_t expected_uid = ::getuid();
    std::size_t max_frame_bytes = kUiMaxFrameBytes;
    // Bytes queued for a client that does not read; a frame that would take the queue beyond
    // this drops the client instead.
    std::size_t max_queued_output = std::size_t{256} << 20;
    // While this much output waits for the client, nothing more is read from it: every request
    // read would queue its answer too.
    std::size_t pause_reading_output = std::size_t{4} << 20;
  };
  struct Events {
    std::function<void()> on_connected;                            // a client was accepted
    std::function<void(UiFrame&& frame)> on_frame;                 // a whole frame arrived
    std::function<void(const std::string& reason)> on_disconnected;  // the client is gone
    std::function<void(const std::string& reason)> on_refused;     // a connection was refused
  };

  UiSocketServer(Options options, Events events);
  ~UiSocketServer();  // closes everything and removes the socket file
  UiSocketServer(const UiSocketServer&) = delete;
  UiSocketServer& operator=(const UiSocketServer&) = delete;

  // Creates the socket file (0600). A file left at the path by an earlier run is replaced only
  // when it is a socket nobody listens on; anything else fails with `error`.
  bool Listen(std::string* error);

  void AppendPollFds(std::vector<pollfd>* fds) const;
  // Accepts, reads, writes and dispatches whatever is ready, without blocking. The callbacks
  // run from here.
  void ProcessEvents();

  // Queues the frame for the client and writes what the socket takes now. False when no
  // client is connected, the frame is too large, or the client was dropped while writing.
  bool Send(const UiFrame& frame);

  bool connected() const { return client_fd_ >= 0; }
  // Closes the client connection (on_disconnected runs with `reason`).
  void DropClient(const std::string& reason);

  const std::filesystem::path& path() const { return options_.path; }
  std::size_t queued_output() const { return out_.size() - out_start_; }
  // False while the client's queued output keeps its requests unread.
  bool reading() const { return queued_output() < options_.pause_reading_output; }

 private:
  void Accept();
  void Read();
  // Hands the whole frames already read to on_frame while reading; false when the client is
  // gone or reading paused.
  bool Dispatch(std::uint64_t generation);
  bool Flush();

  Options options_;
  Events events_;
  int listen_fd_ = -1;
  int client_fd_ = -1;
  std::uint64_t generation_ = 0;  // counts connections, so dispatch stops when one ends
  UiFrameReader reader_;
  std::vector<std::uint8_t> out_;
  std::size_t out_start_ = 0;
  bool bound_ = false;
};

}  // namespace platform
