/*
 * Runs HTTP/1.1 requests over libcurl, giving a status and body or a failure kind with a readable
 * text, and also splits URLs and recognises loopback hosts. PerformHttpTransfer checks the
 * request, sets up an easy handle and drives it through a multi handle in its own loop. The curl
 * callbacks note progress in a TransferState on its stack; the loop takes the idle time-out from
 * it, and the code after the loop uses it to tell a failure while sending from one while
 * receiving. Transfers register their multi handle with an HttpAbort, so that Abort, called from
 * another thread, can set the flag and wake them.
 */
#include "platform/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/text.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

std::once_flag g_init_once;
std::mutex g_ca_mu;
std::string g_ca_file;  // guarded by g_ca_mu

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings from curl_url_get come from curl's allocator and have to go back through curl_free.
struct CurlStrDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlStr = std::unique_ptr<char, CurlStrDeleter>;

// Null stands for any failure, a part that the URL does not have included.
CurlStr GetUrlPart(CURLU* u, CURLUPart part, unsigned flags) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK) return CurlStr();
  return CurlStr(out);
}

// The characters HTTP allows in a method or header name. Space, colon and control characters are
// out, so a name cannot run into the separator that follows it.
bool IsTokenChar(char c) {
  return IsAsciiAlnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// What the callbacks learn about one transfer; all of them run on the calling thread.
struct TransferState {
  const HttpTransferRequest* request = nullptr;
  std::string body;
  bool connected = false;
  bool response_started = false;
  bool over_cap = false;
  curl_off_t uploaded = 0;
  curl_off_t downloaded = 0;
  // The idle limit counts from here. OnConnected sets it anew, so time spent connecting does not
  // count as idle.
  Clock::time_point last_progress = Clock::now();

  void Progress() { last_progress = Clock::now(); }
  // With an empty body the request counts as sent once connected; with 500 bytes, once OnProgress
  // has seen 500 uploaded.
  bool RequestSent() const {
    return connected && uploaded >= static_cast<curl_off_t>(request->body.size());
  }
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<TransferState*>(user);
  const size_t n = size * count;
  st->Progress();
  st->response_started = true;
  // Tested before appending, so the stored body never exceeds the cap. With a cap of 1000 and 990
  // bytes held, 10 more fit and 11 do not.
  if (st->body.size() + n > st->request->max_body_bytes) {
    st->over_cap = true;
    return 0;  // makes curl stop with a write error: the answer is not complete
  }
  st->body.append(data, n);
  return n;
}

// The header text is not kept, just the fact that an answer has begun. curl fails the transfer
// unless the full size is returned.
size_t OnHeader(char*, size_t size, size_t count, void* user) {
  auto* st = static_cast<TransferState*>(user);
  st->Progress();
  st->response_started = true;
  return size * count;
}

// curl calls this when the connection is ready, TLS handshake included, and before the request
// goes out. It marks the point where the connect time-out ends and the idle limit takes over.
int OnConnected(void* user, char*, char*, int, int) {
  auto* st = static_cast<TransferState*>(user);
  st->connected = true;
  st->Progress();
  return CURL_PREREQFUNC_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* st = static_cast<TransferState*>(user);
  // curl also calls this when nothing has moved, so only changed counters count as progress;
  // otherwise the idle limit would never be reached.
  if (ulnow != st->uploaded || dlnow != st->downloaded) {
    st->uploaded = ulnow;
    st->downloaded = dlnow;
    st->Progress();
  }
  return 0;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

constexpr const char* kStopped = "the request was stopped";

HttpTransferResult& SetupFailed(HttpTransferResult& result) {
  result.failure = HttpFailure::kSetup;
  result.error = "the request could not be prepared";
  return result;
}

// "30 s", "2.5 s".
std::string Seconds(std::chrono::milliseconds d) {
  const long long ms = d.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 keeps leading zeros: for 2050 ms the remainder 50 becomes "1050", then "050",
    // then "05", which gives "2.05 s". The remainder is not zero here, so the trimming stops at a
    // digit.
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

// What a transfer that curl ended with `code` ran into, said for people.
std::string DescribeCurlFailure(CURL* e, CURLcode code, const HttpTransferRequest& req,
                                const TransferState& st, bool sent) {
  const std::string where = req.target.host + ":" + std::to_string(req.target.port);
  // The system's reason for a failed connect, used to refine the message; 0 leads to the general
  // text.
  long os_errno = 0;
  if (curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno) != CURLE_OK) os_errno = 0;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "the server name " + req.target.host + " cannot be resolved";
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) return "connection refused by " + where;
      if (os_errno == ENETUNREACH) return "network unreachable for " + where;
      if (os_errno == EHOSTUNREACH) return "no route to " + where;
      return "cannot connect to " + where;
    case CURLE_OPERATION_TIMEDOUT: {
      if (st.connected) return "no answer from the server within " + Seconds(req.idle_timeout);
      return std::string(req.target.scheme == "https" ? "no secure connection to " : "no connection to ") +
             where + " within " + Seconds(req.connect_timeout);
    }
    case CURLE_WRITE_ERROR:
      // OnBody provokes this error itself when the cap is passed. Another write error gets the
      // general text at the end.
      if (st.over_cap) {
        return "the server's answer is larger than " + std::to_string(req.max_body_bytes) + " bytes";
      }
      break;
    case CURLE_GOT_NOTHING:
      return "the server closed the connection without answering";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return std::string(sent ? "the connection was lost before the whole answer came ("
                              : "the connection was lost while sending (") +
             curl_easy_strerror(code) + ")";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "the server's certificate is not trusted for " + req.target.host;
    case CURLE_SSL_CONNECT_ERROR:
      return "the secure connection to " + where + " failed";
    default:
      break;
  }
  return std::string("the request failed: ") + curl_easy_strerror(code);
}

}  // namespace

// Keeps a running transfer's multi handle known to its HttpAbort, so Abort() can wake it.
class HttpAbortRegistration {
 public:
  // A null abort is allowed and makes both constructor and destructor do nothing. The transfer
  // loop tests the flag after registering, so an Abort that came just before is noticed too.
  HttpAbortRegistration(HttpAbort* abort, CURLM* multi) : abort_(abort), multi_(multi) {
    if (!abort_) return;
    std::lock_guard<std::mutex> lock(abort_->mu_);
    abort_->active_.push_back(multi_);
  }
  ~HttpAbortRegistration() {
    if (!abort_) return;
    // Abort holds the same lock while it wakes the handles, so once this returns no wake-up can
    // reach the multi handle and it may be destroyed.
    std::lock_guard<std::mutex> lock(abort_->mu_);
    auto& v = abort_->active_;
    v.erase(std::remove(v.begin(), v.end(), static_cast<void*>(multi_)), v.end());
  }
  HttpAbortRegistration(const HttpAbortRegistration&) = delete;
  HttpAbortRegistration& operator=(const HttpAbortRegistration&) = delete;

 private:
  HttpAbort* abort_;
  CURLM* multi_;
};

void HttpAbort::Abort() {
  std::lock_guard<std::mutex> lock(mu_);
  // Set before the wake-ups, so a loop that wakes finds the flag. curl_multi_wakeup may be called
  // from a thread other than the one running the transfer.
  aborted_.store(true, std::memory_order_release);
  for (void* m : active_) curl_multi_wakeup(static_cast<CURLM*>(m));
}

// Call this once the aborted transfers have returned: a loop that has not yet looked at the flag
// would otherwise carry on.
void HttpAbort::Reset() { aborted_.store(false, std::memory_order_release); }

void HttpGlobalInit() {
  std::call_once(g_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void SetHttpCaFileForTests(const std::filesystem::path& ca_file) {
  // Each transfer reads the path during its set-up, so a change affects later transfers. An empty
  // path leaves curl's own certificate store in use.
  std::lock_guard<std::mutex> lock(g_ca_mu);
  g_ca_file = ca_file.string();
}

bool HasLineBreakOrNul(std::string_view text) {
  // The length is given because the set itself contains a null byte, where a view built from the
  // bare pointer would end.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Keeps scheme, host and port and drops the rest of the URL. Text with a null byte is refused
// first, as curl would read it only up to there.
std::optional<HttpUrlParts> SplitHttpUrl(std::string_view url) {
  if (url.empty() || HasLineBreakOrNul(url)) return std::nullopt;
  HttpGlobalInit();
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string text(url);
  // The flag lets curl parse schemes it does not support; the comparison below then admits http
  // and https alone.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  CurlStr scheme = GetUrlPart(u.get(), CURLUPART_SCHEME, 0);
  CurlStr host = GetUrlPart(u.get(), CURLUPART_HOST, 0);
  // Fills in the scheme's default when the URL names no port: 80 for http, 443 for https.
  CurlStr port = GetUrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || *host == '\0') return std::nullopt;
  HttpUrlParts parts;
  parts.scheme = AsciiLower(scheme.get());
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  parts.host = host.get();
  auto p = ParseInt32(port.get());
  if (!p || *p <= 0 || *p > 65535) return std::nullopt;
  parts.port = *p;
  return parts;
}

bool IsLoopbackHost(std::string_view host) {
  if (EqualsIgnoreAsciiCase(host, "localhost")) return true;
  // An IPv6 host in a URL stands in brackets, which inet_pton does not accept.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string h(host);
  in_addr v4{};
  // The whole 127 block counts, not one address. inet_pton stores network byte order, so ntohl
  // comes first: 0x7F000001 shifted right by 24 gives 0x7F, which is 127.
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
    return std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(loop.s6_addr));
  }
  // No name is looked up, so a host name other than localhost is not loopback even if it would
  // resolve to such an address.
  return false;
}

// Blocks the calling thread until the transfer ends, fails or is aborted. `req` must stay
// unchanged meanwhile, as curl and the callbacks read from it directly.
HttpTransferResult PerformHttpTransfer(const HttpTransferRequest& req) {
  HttpGlobalInit();
  HttpTransferResult result;

  // Method and path share the request line, where spaces separate the fields and a line break ends
  // it, so neither may contain them.
  if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(), IsTokenChar) ||
      HasLineBreakOrNul(req.path) || req.path.find(' ') != std::string::npos) {
    result.failure = HttpFailure::kBadRequest;
    result.error = "unusable request method or path";
    return result;
  }
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (!next) return false;
    // Appending to a non-empty list returns the same head. Without release(), reset would free the
    // very list it is about to keep. On failure the old list is still owned and gets freed
    // normally.
    header_list.release();
    header_list.reset(next);
    return true;
  };
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || HasLineBreakOrNul(name) || HasLineBreakOrNul(value) ||
        !std::all_of(name.begin(), name.end(), IsTokenChar)) {
      result.failure = HttpFailure::kBadHeader;
      result.error = "unusable request header";
      return result;
    }
    // "Name;" is curl's way to send a header with an empty value.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) return SetupFailed(result);
  }
  // No automatic Accept and no Expect: 100-continue.
  if (!add_header("Accept:") || !add_header("Expect:")) return SetupFailed(result);
  // Tested before a handle exists, so a request that is already aborted opens no connection.
  if (req.abort && req.abort->aborted()) {
    result.failure = HttpFailure::kSend;
    result.error = kStopped;
    return result;
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return SetupFailed(result);
  CURL* e = easy.get();
  // "items" becomes "/items" and an empty path becomes "/", so the port in the URL is followed by
  // a slash.
  std::string path = req.path.empty() || req.path.front() != '/' ? "/" + req.path : req.path;
  const std::string url =
      req.target.scheme + "://" + req.target.host + ":" + std::to_string(req.target.port) + path;
  TransferState st;
  st.request = &req;

  // curl reads 0 as its own default connect time-out, so a zero or negative value is raised to 1
  // ms.
  const long connect_ms = std::max<long>(1, static_cast<long>(req.connect_timeout.count()));
  // The chain stops at the first option curl refuses. Redirects are not followed, so a 302 reaches
  // the caller as a status. The header list is not copied by curl and has to outlive the transfer,
  // and OnProgress runs only because NOPROGRESS is set to 0.
  bool setup_ok = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                                   static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get()) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_WRITEDATA, &st) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_HEADERDATA, &st) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &OnConnected) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_PREREQDATA, &st) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &st) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  if (setup_ok && !req.user_agent.empty()) {
    setup_ok = curl_easy_setopt(e, CURLOPT_USERAGENT, req.user_agent.c_str()) == CURLE_OK;
  }
  {
    std::lock_guard<std::mutex> lock(g_ca_mu);
    if (setup_ok && !g_ca_file.empty()) {
      // curl copies this string, so the lock need not be held during the transfer.
      setup_ok = curl_easy_setopt(e, CURLOPT_CAINFO, g_ca_file.c_str()) == CURLE_OK;
    }
  }
  if (setup_ok) {
    // POST carries a body even when it is empty. A plain GET uses curl's own mode, a DELETE
    // without a body just replaces the method name, and a PUT with a body is set up like a POST
    // under another name.
    const bool with_body = req.method == "POST" || !req.body.empty();
    if (req.method == "GET" && !with_body) {
      setup_ok = curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    } else {
      if (req.method != "POST") {
        setup_ok = curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str()) == CURLE_OK;
      }
      if (setup_ok && with_body) {
        // The size is given because the body may contain null bytes, at which curl would otherwise
        // stop counting.
        setup_ok = curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                    static_cast<curl_off_t>(req.body.size())) == CURLE_OK &&
                   curl_easy_setopt(e, CURLOPT_POSTFIELDS,
                                    req.body.empty() ? "" : req.body.data()) == CURLE_OK;
      }
    }
  }
  if (!setup_ok || curl_multi_add_handle(multi.get(), e) != CURLM_OK) return SetupFailed(result);

  CURLcode code = CURLE_OK;
  bool timed_out = false;
  bool aborted = false;
  {
    // Lives in its own block so that the handle is unregistered before the clean-up below.
    HttpAbortRegistration registration(req.abort, multi.get());
    int running = 1;
    while (true) {
      // A wake-up merely ends the poll early; this test, made in each round, is what stops the
      // transfer.
      if (req.abort && req.abort->aborted()) {
        aborted = true;
        break;
      }
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        // A failure of the multi handle has no CURLcode of its own, so this one takes its place
        // and leads to the general error text.
        code = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        // The transfer's own result arrives through the message queue. With a single easy handle
        // there is one final code to pick up.
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
          if (msg->msg == CURLMSG_DONE) code = msg->data.result;
        }
        break;
      }
      // curl keeps the connect time-out itself; the idle limit starts once connected.
      auto wait = std::chrono::milliseconds(1000);
      if (st.connected) {
        const auto idle = Clock::now() - st.last_progress;
        if (idle >= req.idle_timeout) {
          timed_out = true;
          break;
        }
        // With a limit of 30 s and 29.6 s of silence, the wait is 400 ms instead of 1000. Rounding
        // up avoids polling with 0 over and over during the last fraction of a millisecond.
        wait =
            std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(req.idle_timeout - idle));
      }
      // Unlike curl_multi_wait, this call can be ended early by curl_multi_wakeup and also sleeps
      // when there is no descriptor to watch.
      curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }
  // A server may answer before it has taken the whole body, so the start of an answer counts as
  // sent too.
  const bool sent = st.RequestSent() || st.response_started;
  curl_multi_remove_handle(multi.get(), e);

  if (aborted || timed_out || code != CURLE_OK) {
    // A malformed URL is the request's own fault and comes first. Otherwise `sent` decides: 200 of
    // 500 body bytes uploaded and no answer gives kSend, all 500 gives kReceive.
    result.failure = code == CURLE_URL_MALFORMAT ? HttpFailure::kBadRequest
                     : sent                      ? HttpFailure::kReceive
                                                 : HttpFailure::kSend;
    // After an abort or an idle time-out `code` is still CURLE_OK, so these two are told apart
    // before curl's code is described.
    if (aborted) {
      result.error = kStopped;
    } else if (timed_out) {
      result.error = sent ? "no answer from the server within " + Seconds(req.idle_timeout)
                          : "the server took no more of the request for " + Seconds(req.idle_timeout);
    } else {
      result.error = DescribeCurlFailure(e, code, req, st, sent);
    }
    return result;
  }
  long status = 0;
  if (curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
  // HTTP error statuses such as 404 arrive here as normal results, since curl was not told to fail
  // on them. 0 means that no status could be obtained.
  result.status = static_cast<std::int32_t>(std::clamp<long>(status, 0, 999));
  result.body = std::move(st.body);
  return result;
}

}  // namespace platform
