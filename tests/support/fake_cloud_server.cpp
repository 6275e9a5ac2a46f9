/*
 * Runs a small HTTP server for tests, with one accept thread and one thread per connection, each
 * handling a single request. Serve reads and logs the request, runs the hook, then gets a reply
 * from Answer, which prefers a queued scripted answer and otherwise falls back to DefaultAnswer, a
 * small in-memory model of sign-in, tokens and uploads. Log, script queues and cloud state are
 * shared between the test thread and the connection threads under mu_, and methods ending in
 * Locked expect the caller to hold it. Shutdown goes through stopping_, cv_ and wake_fd_ together,
 * because threads may be blocked either on the condition variable or in poll.
 */
#include "tests/support/fake_cloud_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/text.h"

namespace qvtest {
namespace {

using json = nlohmann::json;
constexpr std::size_t kMaxRequestBytes = 64u << 20;
// Limits the reading of one whole request, not each recv, so a client that trickles bytes is
// dropped too.
constexpr auto kReadLimit = std::chrono::seconds(30);

// Keeps empty pieces: "/a/b" gives "", "a", "b", and a trailing slash adds one more empty segment.
// Callers that index the result must count the leading empty one. The views point into `path`,
// which has to outlive them.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

bool PathMatches(std::string_view pattern, std::string_view path) {
  auto p = Segments(pattern);
  auto s = Segments(path);
  if (p.size() != s.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == "*" ? s[i].empty() : p[i] != s[i]) return false;
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

FakeAnswer Refusal(int status, std::string code, std::string detail) {
  return FakeAnswer::Json(status,
                          json{{"code", std::move(code)}, {"detail", std::move(detail)}}.dump());
}

// Decodes "a%2Fb+c" to "a/b c". An incomplete or non-hex escape is not an error: its "%" is copied
// as it stands and decoding goes on with the next character.
std::string UrlDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && platform::IsAsciiHexDigit(s[i + 1]) &&
        platform::IsAsciiHexDigit(s[i + 2])) {
      out.push_back(static_cast<char>(*platform::ParseUint32(s.substr(i + 1, 2), 16)));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

std::string UrlEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char, a byte of 0x80 or above would give a negative
  // index into `hex`. As an example, "@" is 0x40 and becomes "%40".
  for (unsigned char c : s) {
    if (platform::IsAsciiAlnum(static_cast<char>(c)) || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A missing key, a value that is not a string and a body that is not an object (including one that
// failed to parse) all come back as "", so route checks need only one test for them.
std::string JsonString(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a connection the client has closed into an error return;
    // without it SIGPIPE could end the whole test process. send may also take only part of the
    // data, hence the loop.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (platform::EqualsIgnoreAsciiCase(n, name)) return v;
  }
  return "";
}

// Tells an absent header from one that is present but empty, which Header cannot do.
bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (platform::EqualsIgnoreAsciiCase(h.first, name)) return true;
  }
  return false;
}

FakeAnswer FakeAnswer::Json(int status, std::string body) {
  FakeAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

FakeAnswer FakeAnswer::Hang() {
  FakeAnswer a;
  a.hang = true;
  return a;
}

FakeAnswer FakeAnswer::Reset() {
  FakeAnswer a;
  a.reset = true;
  return a;
}

// Unzips exactly one complete gzip stream. Truncated or corrupt data, empty input and extra bytes
// after the end of the stream all give nullopt, not a partial result.
std::optional<std::string> Gunzip(std::string_view bytes) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept only the gzip wrapper, so a bare zlib or
  // deflate stream is refused.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so the difference is the number of bytes produced in
    // this round.
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  const bool done = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!done) return std::nullopt;
  return out;
}

// Gives 64 lowercase hex digits. The upload route compares them as text, so a client sending
// uppercase digits would fail the check.
std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Splits on "&" and "=" before decoding, so an encoded "%26" inside a value does not end it. With
// a repeated key the last value wins ("a=1&a=2" gives "2"); pieces without "=" are skipped, and an
// absent key gives "".
std::string QueryValue(std::string_view query, std::string_view key) {
  std::string found;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && UrlDecode(piece.substr(0, eq)) == key) {
      found = UrlDecode(piece.substr(eq + 1));
    }
    start = amp + 1;
  }
  return found;
}

FakeCloudServer::FakeCloudServer(std::size_t max_requests) : max_requests_(max_requests) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listen_fd_ < 0 || wake_fd_ < 0) throw std::runtime_error("fake cloud: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so servers in parallel tests do not collide;
  // getsockname below reads back the number chosen.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake cloud: bind/listen failed");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, once the socket is listening and port_ is set, since the thread uses the
  // listener at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// Stop has to finish first: the threads poll wake_fd_, so it may be closed only after they are
// joined. Stop also resets listen_fd_ to -1, which prevents a second close here.
FakeCloudServer::~FakeCloudServer() {
  Stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::string FakeCloudServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Can be called repeatedly; once the acceptor has been joined, later calls return at once. Do not
// call it from a request hook, because it joins the very thread that the hook runs on.
void FakeCloudServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ && !acceptor_.joinable()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  // Nobody reads this counter back, so wake_fd_ stays readable and wakes the accept loop and every
  // connection still reading, not just the first thread to notice.
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  // Joining the acceptor before taking connections_ guarantees that no new connection thread can
  // be added after the swap below.
  if (acceptor_.joinable()) acceptor_.join();
  // Closing the listener makes later connects fail at once instead of waiting in its queue
  // for an answer that never comes.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  // The threads are moved out and joined without the lock, because a connection thread may itself
  // need mu_ before it can end; joining under the lock would deadlock.
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
}

// Sleeps for up to `d` but ends early on shutdown. Returns true when the server is stopping and
// false when the full time passed.
bool FakeCloudServer::WaitStopped(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, d, [&] { return stopping_; });
}

void FakeCloudServer::AcceptLoop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // The wake event is checked before the listener, so shutdown wins even when connections are
    // still queued.
    if (rc < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // Covers a connection accepted just as Stop sets the flag: it is closed unanswered and gets no
    // thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Finished threads stay in this list until Stop joins them, so it grows by one per connection.
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Owns `fd` and closes it on each way out. It handles one request, then ends.
void FakeCloudServer::Serve(int fd) {
  // Read the head, then Content-Length bytes of body.
  std::string data;
  std::size_t head_end = std::string::npos;
  std::size_t need = 0;
  RecordedRequest req;
  const auto deadline = std::chrono::steady_clock::now() + kReadLimit;
  bool complete = false;
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline && data.size() <= kMaxRequestBytes) {
    // Tested before polling, so a request that arrived whole in one read does not wait for more
    // bytes. The 4 is the length of the blank-line marker that ends the head.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + need) {
      complete = true;
      break;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // The 100 ms timeout brings the loop back to check the deadline even if the client sends
    // nothing.
    int rc = ::poll(fds, 2, 100);
    if (rc < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) break;  // stopping
    // Hang-up and error also lead to recv, whose result of 0 or less then ends the loop.
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      std::string_view head(data.data(), head_end);
      std::size_t line_end = head.find("\r\n");
      std::string_view first = head.substr(0, line_end);
      // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is "/a?x=1", split
      // into path "/a" and query "x=1". The query stays encoded; QueryValue decodes it later.
      std::size_t sp1 = first.find(' ');
      std::size_t sp2 = first.find(' ', sp1 + 1);
      if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) break;
      req.method = std::string(first.substr(0, sp1));
      std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t q = target.find('?');
      req.path = std::string(target.substr(0, q));
      if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
      std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        if (e == std::string_view::npos) e = head.size();
        std::string_view line = head.substr(pos, e - pos);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
          req.headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(platform::TrimAscii(line.substr(colon + 1))));
        }
        pos = e + 2;
      }
      auto length = platform::ParseUint32(req.Header("Content-Length"));
      // A missing or unparsable length counts as an empty body, and chunked bodies are not
      // decoded, so clients must send Content-Length.
      need = length.value_or(0);
    }
  }
  // A connection that ends, stalls or is malformed before a full request arrives is closed without
  // being logged, so it neither counts towards the cap nor wakes WaitForRequests.
  if (!complete) {
    ::close(fd);
    return;
  }
  req.body = data.substr(head_end + 4, need);

  bool over_cap = false;
  std::function<void(const RecordedRequest&)> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied here and called after the lock is released, so a hook can use Script, SetCars,
    // RevokeAccessTokens and the like, which take mu_ themselves.
    hook = request_hook_;
    log_.push_back(req);
    // With a cap of 200, request 201 is the first one over. The test failure is reported once,
    // while this and each later request are logged and reset.
    over_cap = log_.size() > max_requests_;
    if (over_cap && !cap_reported_) {
      cap_reported_ = true;
      ADD_FAILURE() << "fake cloud server: more than " << max_requests_
                    << " requests (a retry loop that never stops?)";
    }
  }
  // Waiters are woken before the hook runs, so WaitForRequests returning does not mean that the
  // hook has finished.
  cv_.notify_all();
  if (hook) hook(req);

  // The answer is chosen before any delay, so a scripted entry is used up and tokens or batches
  // are recorded even if the client gives up while waiting. Requests over the cap touch neither.
  FakeAnswer answer = over_cap ? FakeAnswer::Reset() : Answer(req);
  if (answer.delay.count() > 0 && WaitStopped(answer.delay)) answer.reset = true;
  if (answer.hang) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return stopping_; });
    answer.reset = true;
  }
  if (answer.reset) {
    // Lingering with a zero timeout makes close send a RST instead of an orderly end of stream, so
    // the client sees a connection error.
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
    return;
  }
  std::string out =
      "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) + "\r\n";
  for (const auto& [n, v] : answer.headers) out += n + ": " + v + "\r\n";
  // Responses with status 204 and 304 have no body in HTTP, so both the length and any body set on
  // the answer are left out.
  if (answer.status != 204 && answer.status != 304) {
    // For a cut-short answer with a 20-byte body this announces 120, so the client is still
    // waiting for 100 bytes when the connection ends.
    std::size_t announced = answer.body.size() + (answer.cut_short ? 100 : 0);
    out += "Content-Length: " + std::to_string(announced) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  if (answer.status != 204 && answer.status != 304) out += answer.body;
  SendAll(fd, out);
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the socket goes away.
  pollfd pfd{fd, POLLIN, 0};
  // Waits at most about a second (50 polls of 20 ms) and stops early once the client closes.
  // Leftover input is drained because closing a socket with unread data can send a RST and cost
  // the client the end of the answer.
  for (int i = 0; i < 50 && ::poll(&pfd, 1, 20) >= 0; ++i) {
    if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
      if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
  }
  ::close(fd);
}

// Affects requests logged from now on; one already past that point keeps the copy it took.
void FakeCloudServer::SetRequestHook(std::function<void(const RecordedRequest&)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  request_hook_ = std::move(hook);
}

// Answers for the same method and pattern queue up in call order. When different patterns match
// one path, the pattern registered first is used first.
void FakeCloudServer::Script(std::string method, std::string path_pattern, FakeAnswer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& s : scripted_) {
    if (s.method == method && s.pattern == path_pattern) {
      s.answers.push_back(std::move(answer));
      return;
    }
  }
  scripted_.push_back({std::move(method), std::move(path_pattern), {std::move(answer)}});
}

// Uses each scripted answer once. After two queued 503 answers for a route, the third request gets
// the default. A scripted answer bypasses the cloud state, so a scripted 200 for a batch does not
// add it to AcceptedBatches.
FakeAnswer FakeCloudServer::Answer(const RecordedRequest& req) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& s : scripted_) {
      if (s.method == req.method && PathMatches(s.pattern, req.path) && !s.answers.empty()) {
        FakeAnswer a = std::move(s.answers.front());
        s.answers.pop_front();
        return a;
      }
    }
  }
  // Called after the lock is released, because DefaultAnswer takes the same non-recursive mutex.
  return DefaultAnswer(req);
}

std::vector<RecordedRequest> FakeCloudServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

// Matches on the path alone; the query plays no part.
std::vector<RecordedRequest> FakeCloudServer::requests_to(std::string_view path_pattern) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : log_) {
    if (PathMatches(path_pattern, r.path)) out.push_back(r);
  }
  return out;
}

std::size_t FakeCloudServer::request_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_.size();
}

// `count` is the total since the server was created, not the number of new requests. To wait for
// one more, pass request_count() + 1 taken beforehand. Returns false on timeout.
bool FakeCloudServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return log_.size() >= count; });
}

void FakeCloudServer::SetAccount(std::string email, std::string password, std::string user_id) {
  std::lock_guard<std::mutex> lock(mu_);
  email_ = std::move(email);
  password_ = std::move(password);
  user_id_ = std::move(user_id);
}

void FakeCloudServer::SetUploadToken(std::string token) {
  std::lock_guard<std::mutex> lock(mu_);
  upload_token_ = std::move(token);
}

void FakeCloudServer::SetTokenExpiries(std::string access_expires_at,
                                       std::string refresh_expires_at) {
  std::lock_guard<std::mutex> lock(mu_);
  access_expires_at_ = std::move(access_expires_at);
  refresh_expires_at_ = std::move(refresh_expires_at);
}

void FakeCloudServer::SetCars(std::string json_text) {
  std::lock_guard<std::mutex> lock(mu_);
  cars_ = std::move(json_text);
}

TokenPair FakeCloudServer::IssueTokens() {
  std::lock_guard<std::mutex> lock(mu_);
  return IssueTokensLocked();
}

// Needs mu_ held. Both tokens share one serial, so the first pair is "access-1" and "refresh-1",
// and tests can predict the names.
TokenPair FakeCloudServer::IssueTokensLocked() {
  ++token_serial_;
  TokenPair pair{"access-" + std::to_string(token_serial_),
                 "refresh-" + std::to_string(token_serial_)};
  access_tokens_.insert(pair.access_token);
  refresh_tokens_.insert(pair.refresh_token);
  return pair;
}

// Refresh tokens stay valid, so a client that now gets a 401 can still recover through the refresh
// route.
void FakeCloudServer::RevokeAccessTokens() {
  std::lock_guard<std::mutex> lock(mu_);
  access_tokens_.clear();
}

// Takes the server's capture id, not the local one. Returns a copy in order of arrival; an unknown
// id gives an empty list.
std::vector<std::string> FakeCloudServer::AcceptedBatches(const std::string& capture_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = batches_.find(capture_id);
  return it == batches_.end() ? std::vector<std::string>{} : it->second;
}

bool FakeCloudServer::IsFinished(const std::string& capture_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  return finished_.count(capture_id) > 0;
}

// Reads the account and expiry fields, so the caller must hold mu_. Password sign-in and refresh
// share this reply shape.
FakeAnswer FakeCloudServer::TokenReply(const TokenPair& pair) {
  json reply = {{"token_type", "Bearer"},
                {"access_token", pair.access_token},
                {"refresh_token", pair.refresh_token},
                {"access_expires_at", access_expires_at_},
                {"refresh_expires_at", refresh_expires_at_},
                {"user", {{"email", email_}, {"id", user_id_}}}};
  return FakeAnswer::Json(200, reply.dump());
}

bool FakeCloudServer::AuthorisedLocked(const RecordedRequest& req) const {
  const std::string auth = req.Header("Authorization");
  // 7 is the length of "Bearer ". An invalid bearer token does not end the check: a correct upload
  // token on the same request still passes.
  if (auth.rfind("Bearer ", 0) == 0 && access_tokens_.count(auth.substr(7)) > 0) return true;
  // Header gives "" for an absent header, so without HasHeader a request lacking it would match an
  // upload token set to "".
  return req.HasHeader("X-Upload-Token") && req.Header("X-Upload-Token") == upload_token_;
}

// Holds mu_ throughout, so checking a request and updating the state form one step. The helpers
// called from here must therefore not lock again.
FakeAnswer FakeCloudServer::DefaultAnswer(const RecordedRequest& req) {
  std::lock_guard<std::mutex> lock(mu_);
  // Parsing without exceptions yields a discarded value for bad or empty input, which then fails
  // the is_object checks like any other wrong body.
  const json body = json::parse(req.body, nullptr, false);
  // A prefix test, so "application/json; charset=utf-8" also passes.
  const bool json_type = req.Header("Content-Type").rfind("application/json", 0) == 0;
  const std::string& path = req.path;

  if (req.method == "GET" && path == "/api/workspace/cars") {
    return FakeAnswer::Json(200, cars_);
  }
  if (req.method == "POST" && path == "/api/auth/native/token") {
    // Only the presence of the password is required here; an empty or wrong one goes on to the 401
    // below.
    if (!body.is_object() || JsonString(body, "email").empty() ||
        JsonString(body, "device_id").empty() || !body.contains("password")) {
      return Refusal(400, "invalid_request", "email, password and device_id are required");
    }
    if (JsonString(body, "email") != email_ || JsonString(body, "password") != password_) {
      return Refusal(401, "invalid_credentials", "wrong e-mail or password");
    }
    return TokenReply(IssueTokensLocked());
  }
  if (req.method == "POST" &&
      (path == "/api/auth/native/refresh" || path == "/api/auth/native/logout")) {
    const std::string token = JsonString(body, "refresh_token");
    if (token.empty()) return Refusal(400, "invalid_request", "refresh_token is required");
    // Erasing makes a refresh token single-use: sending it a second time gets a 401. Access tokens
    // issued earlier are not touched.
    const bool known = refresh_tokens_.erase(token) > 0;
    // Logout answers 204 even for an unknown token, so repeating it is harmless.
    if (path.ends_with("/logout")) {
      FakeAnswer a;
      a.status = 204;
      return a;
    }
    if (!known) return Refusal(401, "invalid_refresh_token", "refresh token not valid");
    return TokenReply(IssueTokensLocked());
  }
  if (req.method == "GET" && path == "/api/auth/native/google/start") {
    const std::string redirect = QueryValue(req.query, "redirect_uri");
    // The value is already decoded, so it could hold real line breaks; one of these would end the
    // Location header early and break the response.
    if (redirect.rfind("http://127.0.0.1:", 0) != 0 ||
        redirect.find_first_of("\r\n") != std::string::npos) {
      return Refusal(400, "invalid_redirect_uri", "redirect_uri must be a loopback address");
    }
    const TokenPair pair = IssueTokensLocked();
    FakeAnswer a;
    a.status = 302;
    a.headers = {{"Location", redirect + "?access_token=" + UrlEncode(pair.access_token) +
                                  "&refresh_token=" + UrlEncode(pair.refresh_token) +
                                  "&user_email=" + UrlEncode(email_) +
                                  "&user_id=" + UrlEncode(user_id_) +
                                  "&access_expires_at=" + UrlEncode(access_expires_at_) +
                                  "&refresh_expires_at=" + UrlEncode(refresh_expires_at_)}};
    return a;
  }
  if (req.method == "POST" && path.rfind("/api/ingest/sessions/", 0) == 0) {
    // Checked before the route is, so an unknown path under this prefix gives 401 without a token
    // and 404 with one.
    if (!AuthorisedLocked(req)) return Refusal(401, "unauthorized", "missing or invalid token");
    if (path == "/api/ingest/sessions/start") {
      if (!json_type) return Refusal(415, "unsupported_media", "JSON expected");
      const std::string local_id = JsonString(body, "local_capture_id");
      if (local_id.empty() || !body.contains("session") || !body["session"].is_object()) {
        return Refusal(422, "MANIFEST_INVALID", "local_capture_id and session are required");
      }
      // Repeating a start with the same local id returns the id given the first time and does not
      // advance the serial, so a retried start creates no second capture.
      auto [it, added] = captures_.try_emplace(local_id, "");
      if (added) it->second = "srv-cap-" + std::to_string(++capture_serial_);
      return FakeAnswer::Json(200, json{{"capture_id", it->second}}.dump());
    }
    if (PathMatches("/api/ingest/sessions/*/batches", path) ||
        PathMatches("/api/ingest/sessions/*/finish", path)) {
      // The leading slash yields an empty segment 0, so in
      // "/api/ingest/sessions/srv-cap-1/batches" index 4 is "srv-cap-1".
      const std::string id = std::string(Segments(path)[4]);
      bool known = false;
      // captures_ is keyed by the local id, so finding a server id means scanning the values.
      for (const auto& entry : captures_) known = known || entry.second == id;
      if (!known) return Refusal(404, "capture_not_found", "unknown capture id");
      if (path.ends_with("/finish")) {
        if (!json_type) return Refusal(415, "unsupported_media", "JSON expected");
        if (!body.is_object()) return Refusal(422, "MANIFEST_INVALID", "JSON object expected");
        finished_.insert(id);
        return FakeAnswer::Json(200, R"({"status":"finished"})");
      }
      if (req.Header("Content-Encoding") != "gzip") {
        return Refusal(415, "unsupported_media", "gzip content encoding expected");
      }
      // Hash and size cover the body as sent, still compressed, so a client must compute both
      // after zipping.
      if (req.Header("X-Payload-Sha256") != Sha256Hex(req.body)) {
        return Refusal(400, "PAYLOAD_SHA256_MISMATCH", "X-Payload-Sha256 does not match");
      }
      if (req.Header("X-Payload-Size") != std::to_string(req.body.size())) {
        return Refusal(400, "PAYLOAD_SIZE_MISMATCH", "X-Payload-Size does not match");
      }
      auto text = Gunzip(req.body);
      if (!text || !json::parse(*text, nullptr, false).is_object()) {
        return Refusal(422, "BATCH_INVALID", "payload is not a gzip JSON object");
      }
      // Appended without looking for duplicates, so a batch uploaded twice shows up twice in
      // AcceptedBatches.
      batches_[id].push_back(*text);
      return FakeAnswer::Json(200, R"({"accepted":true})");
    }
  }
  return Refusal(404, "not_found", "no such route");
}

}  // namespace qvtest
