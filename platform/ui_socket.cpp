/*
 * Serves one user-interface client at a time over a Unix stream socket, turning its bytes into
 * frames and queueing frames to send back. Each ProcessEvents() accepts first, then writes waiting
 * output, then reads and hands whole frames to the callbacks. Callbacks may send or drop the
 * client while a read is under way, so a generation number that changes with each connect and
 * disconnect tells the read loops when to stop. Reading pauses while too much output is queued,
 * which ties the two directions together.
 */
#include "platform/ui_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/paths.h"
#include "platform/utf8.h"

namespace platform {

namespace {

void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Shifting instead of copying memory gives the same bytes on any host: 12 becomes 0C 00 00 00.
void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint16_t GetU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t GetU32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool FillAddress(const std::filesystem::path& path, sockaddr_un* addr, std::string* error) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  const std::string& p = path.native();
  // The longest path is one byte short of the array, so the zeroing above leaves a terminator. An
  // empty path would start with a zero byte, which Linux takes for an abstract name without a
  // file.
  if (p.empty() || p.size() >= sizeof addr->sun_path) {
    if (error) *error = "socket path empty or too long: " + p;
    return false;
  }
  std::memcpy(addr->sun_path, p.data(), p.size());
  return true;
}

// Resets the caller's variable too, so a second call does not close a descriptor number that has
// been reused since.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// How much one ProcessEvents() reads at most, so a fast client cannot starve the loop.
constexpr std::size_t kReadBudget = std::size_t{8} << 20;
// The smallest read; a frame whose length is known is read up to its end at once.
constexpr std::size_t kReadChunk = 64 << 10;

}  // namespace

// ---- frames ----

bool AppendUiFrame(const UiFrame& frame, std::vector<std::uint8_t>* out,
                   std::size_t max_frame_bytes) {
  if (frame.channel.size() > 0xFFFF) return false;
  // The length field does not count itself: a 2-byte channel and a 3-byte payload give 7 + 2 + 3 =
  // 12, and the whole frame takes 16 bytes.
  const std::size_t length = kUiFrameHeaderBytes - 4 + frame.channel.size() + frame.payload.size();
  if (length > max_frame_bytes || length > 0xFFFFFFFFu) return false;
  const std::size_t at = out->size();
  out->resize(at + kUiFrameHeaderBytes);
  std::uint8_t* p = out->data() + at;
  PutU32(p, static_cast<std::uint32_t>(length));
  p[4] = static_cast<std::uint8_t>(frame.kind);
  PutU32(p + 5, frame.id);
  PutU16(p + 9, static_cast<std::uint16_t>(frame.channel.size()));
  out->insert(out->end(), frame.channel.begin(), frame.channel.end());
  out->insert(out->end(), frame.payload.begin(), frame.payload.end());
  return true;
}

void UiFrameReader::Feed(const std::uint8_t* data, std::size_t size) {
  std::size_t room = size;
  std::uint8_t* at = Prepare(&room);
  if (room < size) {
    buffer_.resize(end_ + size);
    at = buffer_.data() + end_;
  }
  if (size != 0) std::memcpy(at, data, size);
  Commit(size);
}

// Returns where to write next and sets `size` to all the room there, which may be more than was
// asked for. The pointer holds only until the next call that changes the buffer, as resizing or
// moving its contents makes it stale.
std::uint8_t* UiFrameReader::Prepare(std::size_t* size) {
  // Drop what was consumed first, so the buffer never holds more than one frame plus one
  // read's worth of bytes.
  if (start_ > 0 && (start_ == end_ || start_ >= (std::size_t{1} << 16))) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // At least one byte is asked for, so there is always some room to point at.
  std::size_t want = std::max<std::size_t>(*size, 1);
  const std::size_t have = end_ - start_;
  if (have >= 4) {
    // The rest of the frame whose length is known, when that is more (up to the cap).
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = (length << 8) | buffer_[start_ + i];
    // Read ahead at most 4 MiB at a time: a peer that only announces a large frame does not
    // get the whole of it allocated.
    if (length <= max_frame_bytes_ && 4 + length > have) {
      // With 1,000 bytes in hand of a frame whose length field says 100,000, this asks for 100,004
      // - 1,000 = 99,004 bytes, more than a 65,536-byte request.
      want = std::max(want, std::min<std::size_t>(4 + length - have, std::size_t{4} << 20));
    }
  }
  if (buffer_.size() < end_ + want) buffer_.resize(end_ + want);
  *size = buffer_.size() - end_;
  return buffer_.data() + end_;
}

// Must follow Prepare() directly, with no more than the room it reported; these bytes become
// visible to Next() from here on.
void UiFrameReader::Commit(std::size_t size) { end_ += size; }

// A malformed frame is not skipped: the read position stays on it, since a stream with a bad
// length offers no later point to resume from.
UiFrameReader::Status UiFrameReader::Next(UiFrame* frame, std::string* error) {
  const auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return Status::kMalformed;
  };
  const std::size_t available = end_ - start_;
  if (available < 4) return Status::kNeedMore;
  const std::uint8_t* p = buffer_.data() + start_;
  const std::size_t length = GetU32(p);
  if (length > max_frame_bytes_) {
    return fail("frame of " + std::to_string(length) + " bytes is over the limit");
  }
  // Also keeps the subtraction in the channel check below from wrapping round.
  if (length < kUiFrameHeaderBytes - 4) return fail("frame shorter than its header");
  // Check the header as soon as it is in, so garbage is refused before its body arrives.
  if (available >= 5 && p[4] != static_cast<std::uint8_t>(UiFrameKind::kMessage) &&
      p[4] != static_cast<std::uint8_t>(UiFrameKind::kReply)) {
    return fail("unknown frame kind " + std::to_string(p[4]));
  }
  if (available >= kUiFrameHeaderBytes &&
      GetU16(p + 9) > length - (kUiFrameHeaderBytes - 4)) {
    return fail("channel name longer than the frame");
  }
  // Past this point at least the 11 header bytes are in, so the kind and channel size checks above
  // have both run.
  if (available < 4 + length) return Status::kNeedMore;
  const std::size_t channel_size = GetU16(p + 9);
  std::string_view channel(reinterpret_cast<const char*>(p + kUiFrameHeaderBytes), channel_size);
  if (!IsValidUtf8(channel)) return fail("channel name is not UTF-8");
  frame->kind = static_cast<UiFrameKind>(p[4]);
  frame->id = GetU32(p + 5);
  frame->channel.assign(channel);
  const std::uint8_t* payload = p + kUiFrameHeaderBytes + channel_size;
  frame->payload.assign(payload, p + 4 + length);
  // Everything has been copied into the frame by now, so later moves of the buffer cannot disturb
  // it.
  start_ += 4 + length;
  return Status::kFrame;
}

void UiFrameReader::Clear() {
  buffer_.clear();
  // Gives the memory back as well, since one large frame may have grown the buffer by megabytes.
  buffer_.shrink_to_fit();
  start_ = 0;
  end_ = 0;
}

std::filesystem::path DefaultUiSocketPath(std::string* error) {
  std::filesystem::path dir = RuntimeDir(error);
  // An empty folder is passed on as it is; joined with the file name it would become a relative
  // path in the working directory.
  return dir.empty() ? dir : dir / "ui.sock";
}

// ---- server ----

UiSocketServer::UiSocketServer(Options options, Events events)
    : options_(std::move(options)),
      events_(std::move(events)),
      reader_(options_.max_frame_bytes) {}

// No on_disconnected call is made here, unlike in DropClient(). The file is removed only if this
// object bound it, so a failed Listen() leaves another process's socket alone.
UiSocketServer::~UiSocketServer() {
  CloseFd(client_fd_);
  CloseFd(listen_fd_);
  if (bound_) ::unlink(options_.path.c_str());
}

bool UiSocketServer::Listen(std::string* error) {
  if (listen_fd_ >= 0) return true;
  sockaddr_un addr{};
  if (!FillAddress(options_.path, &addr, error)) return false;

  struct stat st {};
  if (::lstat(options_.path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      if (error) *error = options_.path.string() + " exists and is not a socket";
      return false;
    }
    // A socket file from an earlier run: replace it only when nothing answers on it.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) {
      if (error) *error = Errno("socket");
      return false;
    }
    const int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // Saved at once, because close() may overwrite errno.
    const int err = errno;
    ::close(probe);
    // EAGAIN means a listener exists whose queue of waiting connections is full, so it counts as
    // an answer just like a successful connect.
    if (rc == 0 || err == EAGAIN || err == EINPROGRESS) {
      if (error) *error = "another process listens on " + options_.path.string();
      return false;
    }
    // Only a refused connection (a file with no listener) or a file that vanished since lstat()
    // lets the path be taken; any other error leaves the file in place.
    if (err != ECONNREFUSED && err != ENOENT) {
      if (error) *error = "cannot check " + options_.path.string() + ": " + std::strerror(err);
      return false;
    }
    if (::unlink(options_.path.c_str()) != 0 && errno != ENOENT) {
      if (error) *error = Errno("cannot remove the stale socket " + options_.path.string());
      return false;
    }
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = Errno("socket");
    return false;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (error) *error = Errno("bind " + options_.path.string());
    ::close(fd);
    return false;
  }
  bound_ = true;
  // The mode is narrowed before listen(), and until then connections are refused, so no client
  // gets in under the wider mode that bind() may have given the file.
  if (::chmod(options_.path.c_str(), 0600) != 0 || ::listen(fd, 4) != 0) {
    if (error) *error = Errno("cannot set up " + options_.path.string());
    ::close(fd);
    ::unlink(options_.path.c_str());
    bound_ = false;
    return false;
  }
  listen_fd_ = fd;
  return true;
}

void UiSocketServer::AppendPollFds(std::vector<pollfd>* fds) const {
  if (listen_fd_ >= 0) fds->push_back({listen_fd_, POLLIN, 0});
  if (client_fd_ >= 0) {
    // Without POLLIN during a pause, unread requests do not make poll() return again and again.
    short events = reading() ? POLLIN : 0;
    // Asked for only when something waits: a socket is writable most of the time, and poll() would
    // otherwise hardly ever sleep.
    if (queued_output() > 0) events |= POLLOUT;
    fds->push_back({client_fd_, events, 0});
  }
}

void UiSocketServer::ProcessEvents() {
  Accept();
  // Writing goes before reading because it may bring the queue below the pause limit, so that
  // reading resumes in this same call.
  if (client_fd_ >= 0 && queued_output() > 0) Flush();
  if (client_fd_ >= 0 && reading()) Read();
}

// Takes connections until none is waiting. Those that are refused are accepted and closed, which
// clears them from the listen queue and keeps poll() from reporting them again.
void UiSocketServer::Accept() {
  if (listen_fd_ < 0) return;
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or a transient failure (out of descriptors) retried next time
    }
    ucred cred{};
    socklen_t cred_size = sizeof cred;
    std::string refusal;
    // The kernel records these credentials when the peer connects, so the peer cannot simply claim
    // another uid.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_size) != 0) {
      refusal = Errno("peer credentials unavailable");
    } else if (cred.uid != options_.expected_uid) {
      refusal = "peer runs as uid " + std::to_string(cred.uid);
    } else if (client_fd_ >= 0) {
      refusal = "a client is already connected";
    }
    if (!refusal.empty()) {
      ::close(fd);
      if (events_.on_refused) events_.on_refused(refusal);
      continue;
    }
    client_fd_ = fd;
    // Everything left from the previous client is reset before on_connected runs, so that handler
    // may already send.
    ++generation_;
    reader_.Clear();
    out_.clear();
    out_start_ = 0;
    if (events_.on_connected) events_.on_connected();
  }
}

void UiSocketServer::Read() {
  const std::uint64_t generation = generation_;
  // Frames already in the buffer raise no POLLIN, so they are handed out before the socket is
  // asked for more.
  if (!Dispatch(generation)) return;  // frames left unread while the output was full
  std::size_t budget = kReadBudget;
  while (client_fd_ >= 0 && generation == generation_ && budget > 0 && reading()) {
    std::size_t room = kReadChunk;
    std::uint8_t* into = reader_.Prepare(&room);
    const ssize_t n = ::recv(client_fd_, into, room, 0);
    // Whole frames received earlier have been dispatched by now, so a client that sends and closes
    // at once still has them handled.
    if (n == 0) {
      DropClient("the client closed the connection");
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      DropClient(Errno("read"));
      return;
    }
    // The last read may exceed what is left: with 1,000 bytes of budget and 65,536 read, the
    // result is 0 and does not wrap round.
    budget -= std::min(budget, static_cast<std::size_t>(n));
    reader_.Commit(static_cast<std::size_t>(n));
    if (!Dispatch(generation)) return;
  }
}

// True means more bytes are needed, so Read() goes on; false means it must stop. The pause limit
// is tested again before each frame, because a handler's answer may just have filled the queue.
bool UiSocketServer::Dispatch(std::uint64_t generation) {
  while (reading()) {
    UiFrame frame;
    std::string error;
    const auto status = reader_.Next(&frame, &error);
    if (status == UiFrameReader::Status::kNeedMore) return true;
    if (status == UiFrameReader::Status::kMalformed) {
      DropClient("malformed frame: " + error);
      return false;
    }
    if (events_.on_frame) events_.on_frame(std::move(frame));
    // The handler may have dropped this client (and another may have connected since).
    if (client_fd_ < 0 || generation != generation_) return false;
  }
  return false;  // the rest waits until the client has read its answers
}

// True does not mean that all was written, only that the client is still there; the rest stays
// queued for a later POLLOUT.
bool UiSocketServer::Flush() {
  while (out_start_ < out_.size()) {
    const ssize_t n =
        ::send(client_fd_, out_.data() + out_start_, out_.size() - out_start_, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      DropClient(Errno("write"));
      return false;
    }
    out_start_ += static_cast<std::size_t>(n);
  }
  if (out_start_ == out_.size()) {
    out_.clear();
    out_start_ = 0;
  } else if (out_start_ >= (std::size_t{1} << 20) && out_start_ * 2 >= out_.size()) {
    // Sent bytes are cut off only once they reach 1 MiB and half the buffer, so no more is moved
    // than is dropped: with 3 of 5 MiB sent, 2 MiB move.
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_start_));
    out_start_ = 0;
  }
  return true;
}

bool UiSocketServer::Send(const UiFrame& frame) {
  if (client_fd_ < 0) return false;
  // Checked before the frame is queued, so the queue never grows past the limit.
  const std::size_t frame_bytes = kUiFrameHeaderBytes + frame.channel.size() + frame.payload.size();
  // Writing first means the limit below counts only what the socket would not take.
  if (queued_output() > 0 && !Flush()) return false;
  if (queued_output() + frame_bytes > options_.max_queued_output) {
    DropClient("the client does not read what it is sent");
    return false;
  }
  // A frame over the frame cap is turned down with nothing queued, and the client stays connected.
  if (!AppendUiFrame(frame, &out_, options_.max_frame_bytes)) return false;
  return Flush();
}

void UiSocketServer::DropClient(const std::string& reason) {
  // With no client there is nothing to report, so on_disconnected runs once for each connection
  // dropped.
  if (client_fd_ < 0) return;
  CloseFd(client_fd_);
  // Tells a Read() or Dispatch() further up the call stack that its client is gone, even if
  // another has connected meanwhile.
  ++generation_;
  reader_.Clear();
  out_.clear();
  out_.shrink_to_fit();
  out_start_ = 0;
  // Runs last, when connected() is already false and both buffers are empty, so the handler sees a
  // finished disconnect.
  if (events_.on_disconnected) events_.on_disconnected(reason);
}

}  // namespace platform
