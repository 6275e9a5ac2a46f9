/*
 * Plays the browser's part in a loopback sign-in. Open() records the URL, lets a script turn it
 * into raw HTTP requests, and sends them from a background thread to the port named in
 * redirect_uri; Answer() waits for that thread and returns the server's reply. mutex_ guards
 * opened_ and answer_, while thread_ is used without it, so Open(), Answer() and destruction must
 * not overlap.
 */
#include "tests/support/fake_browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "capture/cloud/loopback.h"
#include "platform/text.h"

namespace qvtest {

FakeBrowser::~FakeBrowser() {
  // Destroying a std::thread that is still joinable ends the program, and the thread also uses
  // this object's members.
  if (thread_.joinable()) thread_.join();
}

std::string FakeBrowser::QueryValue(const std::string& url, const std::string& key) {
  const auto q = url.find('?');
  if (q == std::string::npos) return {};
  // The part after '?' goes through the callback parser; a missing key and an empty value both
  // come back as an empty string.
  auto params = omb::ParseCallbackRequest(std::string_view(url).substr(q + 1));
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

std::string FakeBrowser::CallbackRequest(const std::string& redirect_uri,
                                         const std::string& query, const std::string& method) {
  std::string path = "/";
  const auto scheme = redirect_uri.find("://");
  if (scheme != std::string::npos) {
    // Starts behind "://" so that its slashes don't count. Path /cb with query code=a gives "GET
    // /cb?code=a"; without a path it stays "/".
    const auto slash = redirect_uri.find('/', scheme + 3);
    if (slash != std::string::npos) path = redirect_uri.substr(slash);
  }
  return method + " " + path + "?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

FakeBrowser::Script FakeBrowser::Callback(std::string query) {
  return [query](const std::string& start_url) {
    return std::vector<std::string>{CallbackRequest(QueryValue(start_url, "redirect_uri"), query)};
  };
}

namespace {

// Connects to 127.0.0.1:`port`, sends `packets` 50 ms apart and reads until the server closes
// or stays silent for `silence_ms`; the whole answer as text, nullopt when the connection fails.
std::optional<std::string> LoopbackExchange(int port, const std::vector<std::string>& packets,
                                            int silence_ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::optional<std::string> answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    bool first = true;
    for (const auto& p : packets) {
      // TCP is a byte stream, so the pause is what makes it likely that the server reads the
      // packets separately.
      if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      first = false;
      (void)::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
    }
    // From here on a silent server gives an empty string; nullopt is left for a failed connection.
    answer.emplace();
    char buf[1024];
    for (;;) {
      pollfd pfd{fd, POLLIN, 0};
      // The timeout starts afresh after each chunk, so it limits the silence and not the whole
      // exchange.
      if (::poll(&pfd, 1, silence_ms) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer->append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// One plain HTTP GET to 127.0.0.1; the whole answer as text.
std::string LoopbackGet(const std::string& url) {
  // The URL needs a scheme, a port and a path, since the port is cut out between the colon and the
  // slash.
  const auto host_start = url.find("://") + 3;
  const auto colon = url.find(':', host_start);
  const auto slash = url.find('/', host_start);
  const int port = platform::ParseInt32(url.substr(colon + 1, slash - colon - 1)).value_or(80);
  const std::string req =
      "GET " + url.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  return LoopbackExchange(port, {req}, 10000).value_or(std::string());
}

}  // namespace

FakeBrowser::Script FakeBrowser::FollowStartPage() {
  return [](const std::string& start_url) {
    const std::string page = LoopbackGet(start_url);
    const auto at = page.find("\r\nLocation: ");
    if (at == std::string::npos) return std::vector<std::string>{};
    // 12 is the length of the searched text, line break and trailing space included. Without a
    // redirect the script sends no packets.
    const auto begin = at + 12;
    const std::string location = page.substr(begin, page.find("\r\n", begin) - begin);
    const auto path = location.find('/', location.find("://") + 3);
    return std::vector<std::string>{"GET " + location.substr(path) +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"};
  };
}

bool FakeBrowser::Open(const std::string& url) {
  {
    // Locked for the push only, because the script below may block on the network.
    std::lock_guard<std::mutex> lock(mutex_);
    opened_.push_back(url);
  }
  if (!open_result_) return false;
  if (stay_away_) return true;
  const std::string redirect = QueryValue(url, "redirect_uri");
  std::vector<std::string> packets = script_ ? script_(url) : std::vector<std::string>{};
  // http://127.0.0.1:<port>/...
  int port = 0;
  const auto colon = redirect.find(':', redirect.find("://") + 3);
  if (colon != std::string::npos) {
    const auto end = redirect.find('/', colon);
    port = platform::ParseInt32(redirect.substr(colon + 1, end - colon - 1)).value_or(0);
  }
  // Assigning over a joinable std::thread ends the program, so a second Open() first waits for the
  // earlier exchange.
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread([this, port, packets = std::move(packets)] {
    std::optional<std::string> answer = LoopbackExchange(port, packets, 20000);
    // A failed connection leaves the earlier answer_ in place.
    if (!answer) return;
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(*answer);
  });
  return true;
}

std::string FakeBrowser::Answer() {
  // Join before locking: the thread needs mutex_ to store its answer, and waiting with the lock
  // held would deadlock.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  return answer_;
}

std::vector<std::string> FakeBrowser::opened() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opened_;
}

}  // namespace qvtest
