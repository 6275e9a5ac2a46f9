/*
 * Receives the result of a browser sign-in through a short-lived HTTP listener on the loopback
 * interface. LoopbackOAuth opens the listener, sends the browser to the server's start address
 * with the listener's own address as redirect_uri, waits for one connection and takes the tokens
 * from the query of its request line. The order matters: the port is known only after bind, and
 * the socket must be listening before the browser opens. Failed steps are reported in the result's
 * error text.
 */
#include "capture/cloud/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/http.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace omb {
namespace {

// Caps the whole request, not a single read. A request line longer than this shows no line end and
// is turned down as invalid.
constexpr std::size_t kMaxRequestBytes = 4095;

// Owns one descriptor, with -1 for none. Copying is deleted so that two objects cannot close the
// same number, and Close resets it so that the destructor does not close a number the system has
// since given out again.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

using Clock = std::chrono::steady_clock;

// Waits until `fd` is readable or the deadline passes. False on time-out, error or abort.
bool WaitReadable(int fd, Clock::time_point deadline, const platform::HttpAbort* abort = nullptr) {
  for (;;) {
    if (abort != nullptr && abort->aborted()) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // poll cannot see the abort flag, so when one is given the wait is cut into slices: 250 ms
    // left are waited as 100, 100 and 50.
    const long long step = abort != nullptr ? 100 : 60'000;
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, step)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Reads until the first line end has arrived, the peer stops sending, the size limit is
// reached or the deadline passes; whatever arrived is the request.
std::string ReceiveRequest(int fd, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  std::string request;
  char buffer[kMaxRequestBytes];
  // The whole text is searched after each read because the line end may be split between two
  // reads.
  while (request.size() < kMaxRequestBytes && request.find("\r\n") == std::string::npos) {
    if (!WaitReadable(fd, deadline)) break;
    // MSG_DONTWAIT keeps a false readiness report from blocking past the deadline; EAGAIN goes
    // back to the poll.
    const ssize_t n =
        ::recv(fd, buffer, kMaxRequestBytes - request.size(), MSG_DONTWAIT);
    if (n > 0) {
      request.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      break;
    }
  }
  return request;
}

void SendAnswer(int fd) {
  std::string_view rest = kCallbackAnswer;
  while (!rest.empty()) {
    // Without MSG_NOSIGNAL, writing to a browser that has closed the connection would raise
    // SIGPIPE and could end the process. A failed answer is dropped, since the request has already
    // been read.
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

OAuthCallbackResult Fail(OAuthCallbackResult result, const char* error) {
  result.ok = false;
  result.error = error;
  return result;
}

}  // namespace

bool IsBrowserSafeBaseUrl(std::string_view url) {
  // Visible ASCII only: the start address goes to the desktop's opener as it is.
  if (url.empty() || !platform::IsVisibleAscii(url)) return false;
  const auto parts = platform::SplitHttpUrl(url);
  if (!parts) return false;
  // https passes with any host, anything else only with a loopback host.
  return parts->scheme == "https" || platform::IsLoopbackHost(parts->host);
}

std::string UrlDecode(std::string_view text) {
  auto hex = [](char c) {
    return platform::IsAsciiDigit(c) ? c - '0' : platform::AsciiToLower(c) - 'a' + 10;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Incomplete or non-hex escapes, such as "%4" at the end, stay as they are. "%2B" gives 2 * 16
    // + 11 = 43, a plus sign, which is not then turned into a space because decoded output is not
    // looked at again.
    if (c == '%' && i + 2 < text.size() && platform::IsAsciiHexDigit(text[i + 1]) &&
        platform::IsAsciiHexDigit(text[i + 2])) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    if (platform::IsAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      // As a signed char the byte 0xC3 would be negative and so would its table index; unsigned,
      // it gives 12 and 3, hence "%C3".
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

std::unordered_map<std::string, std::string> ParseCallbackRequest(std::string_view query) {
  std::unordered_map<std::string, std::string> params;
  // Splitting comes before decoding, so "a=1%262" yields the value "1&2" and not two pieces. Only
  // the first = separates, pieces without one are skipped, and a repeated name keeps its last
  // value.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = piece.find('=');
    if (piece.empty() || eq == std::string_view::npos) continue;
    params[UrlDecode(piece.substr(0, eq))] = UrlDecode(piece.substr(eq + 1));
  }
  return params;
}

OAuthCallbackResult LoopbackOAuth(const std::string& base_url, const std::string& device_id,
                                  const LoopbackOptions& options) {
  OAuthCallbackResult result;
  // SOCK_CLOEXEC keeps programs started from here, such as the browser, from inheriting the
  // socket.
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!listener.valid()) return Fail(std::move(result), "No se pudo abrir socket loopback.");

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname below reads back which one.
  addr.sin_port = 0;
  if (::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(std::move(result), "No se pudo bind loopback.");
  }
  if (::listen(listener.fd(), 1) != 0) {
    return Fail(std::move(result), "No se pudo escuchar loopback.");
  }
  socklen_t len = sizeof addr;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(std::move(result), "No se pudo leer puerto loopback.");
  }

  result.redirect_uri =
      "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/oauth/callback";
  std::string start_url =
      base_url + "/api/auth/native/google/start?redirect_uri=" + UrlEncode(result.redirect_uri);
  if (!device_id.empty()) start_url += "&device_id=" + UrlEncode(device_id);

  platform::DesktopBrowser desktop;
  platform::BrowserLauncher* browser = options.browser ? options.browser : &desktop;
  // The address check comes first, so an unsuitable base address is not passed to the browser.
  if (!IsBrowserSafeBaseUrl(base_url) || !browser->Open(start_url)) {
    return Fail(std::move(result), "No se pudo abrir navegador para OAuth.");
  }

  if (!WaitReadable(listener.fd(), Clock::now() + options.callback_wait, options.abort)) {
    return Fail(std::move(result), "Timeout esperando callback OAuth.");
  }
  Socket connection(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  listener.Close();
  if (!connection.valid()) return Fail(std::move(result), "Accept callback falló.");

  const std::string request = ReceiveRequest(connection.fd(), options.receive_wait);
  // Sent before the request is examined, so the browser gets the same answer whether or not the
  // sign-in worked.
  SendAnswer(connection.fd());
  connection.Close();

  const std::size_t line_end = request.find("\r\n");
  if (request.size() < 2 || line_end == std::string::npos) {
    return Fail(std::move(result), "Callback OAuth inválido.");
  }
  const std::string_view line = std::string_view(request).substr(0, line_end);
  // In "GET /oauth/callback?x=1 HTTP/1.1" the target lies between the two spaces. A missing first
  // space carries npos into second_space, so one test covers both.
  const std::size_t first_space = line.find(' ');
  const std::size_t second_space =
      first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
  if (second_space == std::string_view::npos) {
    return Fail(std::move(result), "No se pudo parsear callback OAuth.");
  }
  const std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) {
    return Fail(std::move(result), "Callback OAuth sin query.");
  }

  auto params = ParseCallbackRequest(target.substr(question + 1));
  auto take = [&params](const char* key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  };
  const std::string access = take("access_token");
  const std::string refresh = take("refresh_token");
  if (access.empty() || refresh.empty()) {
    const std::string error = take("error");
    if (!error.empty()) {
      result.error = "OAuth error: " + platform::ReplaceInvalidUtf8(error);
      return result;
    }
    return Fail(std::move(result), "Callback OAuth sin access/refresh token.");
  }
  // The tokens travel in HTTP headers later: only visible ASCII is accepted.
  if (!platform::IsVisibleAscii(access) || !platform::IsVisibleAscii(refresh)) {
    return Fail(std::move(result), "Callback OAuth inválido.");
  }
  result.ok = true;
  result.error.clear();
  result.access_token = access;
  result.refresh_token = refresh;
  // Percent-decoding can produce any byte, so invalid UTF-8 is replaced in these descriptive
  // fields. The tokens are refused above instead, because a token with a replaced character would
  // be a different one.
  result.user_email = platform::ReplaceInvalidUtf8(take("user_email"));
  result.user_id = platform::ReplaceInvalidUtf8(take("user_id"));
  result.access_expires_at = platform::ReplaceInvalidUtf8(take("access_expires_at"));
  result.refresh_expires_at = platform::ReplaceInvalidUtf8(take("refresh_expires_at"));
  return result;
}

}  // namespace omb
