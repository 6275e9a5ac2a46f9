/*
 * Drives the HTTP helper against a fake server on the loopback host, and in some tests against a
 * socket that never completes a connection. Most tests script an answer, send one request and then
 * compare two views: the response the caller gets and the request the server recorded. Failures
 * that happen before anything is sent are recognised by status 0, a fixed error text and a request
 * count that does not move. Two tests go below the helper and use the platform layer directly, for
 * the size cap and for the splitting of URLs. Scripted answers are used up one per request, so
 * each request needs its own.
 */
#include "capture/common/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/fake_cloud_server.h"
#include "tests/support/patience.h"

namespace {

using namespace std::chrono_literals;
using omb::HttpHeader;
using omb::HttpResponse;
using qvtest::FakeAnswer;
using qvtest::FakeCloudServer;

constexpr const char* kJson = "application/json; charset=utf-8";

// A listening socket whose accept queue is full and never drained: connects to it hang.
class BlackHole {
 public:
  // Binds to port 0, which lets the system choose a free port, and reads the choice back with
  // getsockname. Nothing ever calls accept, so the connections made here fill the queue and later
  // ones get no reply.
  BlackHole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Linux lets one connection more into the queue than the backlog says, so one filler would not
    // surely be enough; four leave a margin.
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, because a filler that finds the queue full would otherwise hang the
      // constructor.
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
    // Gives the loopback handshakes time to finish, so the queue is full before a test connects.
    std::this_thread::sleep_for(50ms);
  }
  // The fillers have to stay open as long as the object lives, since they are what occupies the
  // queue.
  ~BlackHole() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(HttpRequest, UsesOnlySchemeHostAndPortOfTheBaseUrl) {
  FakeCloudServer server;
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  // The same server address with nothing added, a slash, a path with a query, and with user name
  // and fragment. All must lead to the same request.
  for (const std::string& base : {server.url(), server.url() + "/", server.url() + "/base/path?q=1",
                                  "http://user:pw@" + host + "/x#frag"}) {
    HttpResponse r = omb::HttpGetJson(omb::HttpClient{}, base, "/api/workspace/cars", "", false, 0);
    EXPECT_TRUE(r.ok) << base << ": " << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]");
  }
  for (const auto& req : server.requests()) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/api/workspace/cars");
    // Neither the base's query nor its path may leak into the request.
    EXPECT_EQ(req.query, "");
    EXPECT_EQ(req.Header("Host"), host);
    // The user name and password in the last base URL must not turn into a header either.
    EXPECT_FALSE(req.HasHeader("Authorization"));
  }
}

TEST(HttpRequest, RefusesUnusableBaseUrlsWithoutTraffic) {
  FakeCloudServer server;
  const std::string port = std::to_string(server.port());
  // Among these are an empty text, other schemes, a missing scheme or host, a line break after the
  // port, and a port above 65535.
  for (const std::string& base :
       {std::string(), std::string("ftp://127.0.0.1:") + port, std::string("127.0.0.1:") + port,
        std::string("not a url"), std::string("http://"), std::string("file:///etc/passwd"),
        std::string("http://127.0.0.1:") + port + "\r\nX: y",
        std::string("http://127.0.0.1:99999")}) {
    HttpResponse r = omb::HttpGetJson(omb::HttpClient{}, base, "/api/workspace/cars", "", false, 0);
    EXPECT_FALSE(r.ok) << base;
    EXPECT_EQ(r.status, 0) << base;
    EXPECT_EQ(r.body, "") << base;
    EXPECT_EQ(r.error, "Invalid server URL") << base;
    // sent stays false, which tells the caller that the server cannot have acted on the request.
    EXPECT_FALSE(r.sent) << base;
  }
  // Several of the bases do carry the port of a running server, so a count of 0 shows they were
  // refused before connecting.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpRequest, SendsTheHeaderBlockAndBodyUnchanged) {
  FakeCloudServer server;
  server.Script("POST", "/echo", FakeAnswer::Json(200, "{}"));
  server.Script("POST", "/echo", FakeAnswer::Json(200, "{}"));
  server.Script("POST", "/echo", FakeAnswer::Json(200, "{}"));
  // The length is given because the text has a NUL inside and would end after "gz" without it. 14
  // counts the 13 characters written and the literal's closing NUL.
  const std::string body("gz\0\x1f\x8b payload", 14);
  // A header without a name is left out, while one with a name and an empty value is sent.
  HttpResponse r = omb::HttpPost(
      omb::HttpClient{}, server.url(), "/echo", body, kJson, "tok-1", true,
      {{"Content-Encoding", "gzip"}, {"", "skipped"}, {"X-Empty", ""}, {"X-Payload-Size", "14"}});
  ASSERT_TRUE(r.ok) << r.error;
  // Upload token instead of a bearer, and no authorisation at all with an empty token.
  ASSERT_TRUE(omb::HttpPostJson(omb::HttpClient{}, server.url(), "/echo", "{}", "up-9", false).ok);
  // With an empty token the bearer flag has no effect, and no empty Authorization header goes out.
  ASSERT_TRUE(omb::HttpPostJson(omb::HttpClient{}, server.url(), "/echo", "{}", "", true).ok);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const auto& first = reqs[0];
  EXPECT_EQ(first.method, "POST");
  // Compared byte by byte, including the NUL.
  EXPECT_EQ(first.body, body);
  EXPECT_EQ(first.Header("Content-Length"), "14");
  EXPECT_EQ(first.Header("Content-Type"), kJson);
  EXPECT_EQ(first.Header("Content-Encoding"), "gzip");
  EXPECT_TRUE(first.HasHeader("X-Empty"));
  EXPECT_EQ(first.Header("X-Empty"), "");
  EXPECT_EQ(first.Header("X-Payload-Size"), "14");
  EXPECT_EQ(first.Header("Authorization"), "Bearer tok-1");
  EXPECT_FALSE(first.HasHeader("X-Upload-Token"));
  EXPECT_EQ(first.Header("User-Agent"), "OmbrelioNVX/0.1");
  // The helper adds no headers of its own beyond those checked above; these three are ones that
  // HTTP clients often add unasked.
  EXPECT_FALSE(first.HasHeader("Accept"));
  EXPECT_FALSE(first.HasHeader("Accept-Encoding"));
  EXPECT_FALSE(first.HasHeader("Expect"));
  // The value is searched for under every name, as the nameless header could have turned up in
  // another form.
  for (const auto& [name, value] : first.headers) EXPECT_NE(value, "skipped") << name;

  EXPECT_EQ(reqs[1].Header("X-Upload-Token"), "up-9");
  EXPECT_FALSE(reqs[1].HasHeader("Authorization"));
  EXPECT_EQ(reqs[1].body, "{}");
  EXPECT_FALSE(reqs[2].HasHeader("Authorization"));
  EXPECT_FALSE(reqs[2].HasHeader("X-Upload-Token"));
}

TEST(HttpRequest, EmptyContentTypeIsStillSentAndLargeBodiesGoWithoutExpect) {
  FakeCloudServer server;
  server.Script("POST", "/big", FakeAnswer::Json(204, ""));
  // 3 MiB, a size at which some clients first ask with "Expect: 100-continue" and wait for leave
  // to send the body.
  const std::string body(3u << 20, 'x');
  HttpResponse r = omb::HttpPost(omb::HttpClient{}, server.url(), "/big", body, "", "", false, {});
  ASSERT_TRUE(r.ok) << r.error;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[0].Header("Content-Type"), "");
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));
  EXPECT_EQ(reqs[0].body.size(), body.size());
}

// Only 200 to 299 count as ok. Any other status still returns the code and the body, with the
// error built from the number alone, so a caller can read the server's own explanation.
TEST(HttpRequest, StatusTable) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string error;
  } cases[] = {
      {200, R"({"a":1})", true, ""},
      {204, "", true, ""},
      {299, "x", true, ""},
      {302, "", false, "HTTP 302"},  // redirects are not followed
      {404, R"({"code":"not_found","detail":"x"})", false, "HTTP 404"},
      {500, "oops", false, "HTTP 500"},
  };
  FakeCloudServer server;
  for (const auto& c : cases) {
    FakeAnswer a = FakeAnswer::Json(c.status, c.body);
    // The target is a real page of the same server, so following the redirect would give 200 and
    // one request more.
    if (c.status == 302) a.headers.push_back({"Location", server.url() + "/api/workspace/cars"});
    server.Script("GET", "/status", a);
    HttpResponse r = omb::HttpGetJson(omb::HttpClient{}, server.url(), "/status", "", false, 0);
    EXPECT_EQ(r.ok, c.ok) << c.status;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 204 ? "" : c.body);
    EXPECT_EQ(r.error, c.error);
    // Even an error status means that the request went out whole.
    EXPECT_TRUE(r.sent) << c.status;
  }
  EXPECT_EQ(server.request_count(), std::size(cases));  // the 302 was not followed
}

// Whether the request went out whole is kept: a caller can tell a request the server may have
// acted on (no answer after it was sent) from one that never reached it.
TEST(HttpRequest, NetworkFailuresMapOntoTheRequestPhases) {
  // Connection refused: nothing was sent.
  int port = 0;
  {
    // Takes a port from a live server that ends with this block, which leaves a number nobody
    // listens on.
    FakeCloudServer gone;
    port = gone.port();
  }
  HttpResponse refused = omb::HttpGetJson(
      omb::HttpClient{}, "http://127.0.0.1:" + std::to_string(port), "/x", "", false, 2500);
  EXPECT_EQ(refused.error, "connection refused by 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(refused.status, 0);
  EXPECT_FALSE(refused.sent);

  FakeCloudServer server;
  struct Case {
    const char* name;
    FakeAnswer answer;
    const char* error;       // the start of the text
    std::int32_t timeout_ms;  // 0: the default limits (30 s without progress)
  } cases[] = {
      {"reset", FakeAnswer::Reset(), "the connection was lost before the whole answer came (", 2500},
      {"cut short",
       [] {
         // The server promises a whole body and breaks off after the first part.
         FakeAnswer a = FakeAnswer::Json(200, R"({"partial":)");
         a.cut_short = true;
         return a;
       }(),
       "the connection was lost before the whole answer came (", 2500},
      // 16 MiB take their time on a busy machine (under the sanitizers): the default limits.
      {"over the cap", FakeAnswer::Json(200, std::string((16u << 20) + 1, 'b')),
       "the server's answer is larger than 16777216 bytes", 0},
  };
  for (const auto& c : cases) {
    server.Script("GET", "/fail", c.answer);
    HttpResponse r = omb::HttpGetJson(omb::HttpClient{}, server.url(), "/fail", "", false, c.timeout_ms);
    EXPECT_FALSE(r.ok) << c.name;
    // The server did answer 200 in two of the cases, but a status is reported only together with a
    // complete body, so the part that came is thrown away too.
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.body, "") << c.name;
    // Only the start is compared, since the text in the brackets depends on how the connection
    // broke.
    EXPECT_EQ(r.error.substr(0, std::string_view(c.error).size()), c.error) << c.name << ": " << r.error;
    // This is the difference to the refused connection above: the server had the request and may
    // have acted on it, so sending it again is not free of effects.
    EXPECT_TRUE(r.sent) << c.name;
  }
  // Exactly at the cap is still fine.
  server.Script("GET", "/cap", FakeAnswer::Json(200, std::string(16u << 20, 'c')));
  HttpResponse at_cap = omb::HttpGetJson(omb::HttpClient{}, server.url(), "/cap", "", false, 0);
  EXPECT_TRUE(at_cap.ok) << at_cap.error;
  // The limit itself is allowed: 16 << 20 is 16777216 bytes, and the case above had one byte more.
  EXPECT_EQ(at_cap.body.size(), 16u << 20);
}

// The size cap ends a transfer as soon as the body passes it, told apart from a lost
// connection; a body of exactly the cap comes whole. A small cap, so that the machine's speed
// plays no part.
TEST(HttpRequest, ABodyOverTheCapFailsInTheReceivePhase) {
  FakeCloudServer server;
  // The platform layer takes the address already split, so the test does what the helper otherwise
  // does.
  const std::optional<platform::HttpUrlParts> target = platform::SplitHttpUrl(server.url());
  ASSERT_TRUE(target);
  struct Case {
    const char* name;
    std::size_t cap;
    std::string body;
    bool ok;
  } cases[] = {
      {"one byte over", 1024, std::string(1025, 'b'), false},
      {"far over", 1024, std::string(200000, 'b'), false},
      {"exactly the cap", 1024, std::string(1024, 'c'), true},
  };
  for (const Case& c : cases) {
    server.Script("GET", "/capped", FakeAnswer::Json(200, c.body));
    platform::HttpTransferRequest req;
    req.target = *target;
    req.path = "/capped";
    // The cap is set per request here: with 1024, a body of 1025 bytes fails and one of 1024
    // passes.
    req.max_body_bytes = c.cap;
    const platform::HttpTransferResult r = platform::PerformHttpTransfer(req);
    if (c.ok) {
      EXPECT_EQ(r.failure, platform::HttpFailure::kNone) << c.name << ": " << r.error;
      EXPECT_EQ(r.status, 200) << c.name;
      EXPECT_EQ(r.body, c.body) << c.name;
    } else {
      // Going over the cap is a failure while receiving, with its own text, and gives back neither
      // the status nor the bytes read so far.
      EXPECT_EQ(r.failure, platform::HttpFailure::kReceive) << c.name;
      EXPECT_EQ(r.error, "the server's answer is larger than " + std::to_string(c.cap) + " bytes") << c.name;
      EXPECT_EQ(r.status, 0) << c.name;
      EXPECT_EQ(r.body, "") << c.name;
    }
  }
}

TEST(HttpRequest, CallerTimeOutBoundsConnectAndReceive) {
  using Clock = std::chrono::steady_clock;
  FakeCloudServer server;
  // The server takes the request and never answers, so only the caller's limit can end the wait.
  server.Script("GET", "/slow", FakeAnswer::Hang());
  auto t0 = Clock::now();
  HttpResponse r = omb::HttpGetJson(omb::HttpClient{}, server.url(), "/slow", "", false, 500);
  auto took = Clock::now() - t0;
  EXPECT_EQ(r.error, "no answer from the server within 0.5 s");
  EXPECT_EQ(r.status, 0);
  // The lower bounds show that the limit was really waited for, with 50 ms of slack for timers.
  // The upper ones are wide enough for a slow machine and still below the default limits.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 20s) << "the default waits 30 s for progress";

  // A reply that comes after the time-out is not waited for.
  FakeAnswer late = FakeAnswer::Json(200, "[]");
  // Three times the limit of 500 ms, so the answer comes too late even on a slow machine.
  late.delay = 1500ms;
  server.Script("GET", "/late", late);
  EXPECT_EQ(omb::HttpGetJson(omb::HttpClient{}, server.url(), "/late", "", false, 500).error,
            "no answer from the server within 0.5 s");
  FakeAnswer in_time = FakeAnswer::Json(200, "[]");
  // A delay within the limit must do no harm; the long limit keeps machine load out of the result.
  in_time.delay = 200ms;
  server.Script("GET", "/late", in_time);
  EXPECT_TRUE(omb::HttpGetJson(omb::HttpClient{}, server.url(), "/late", "", false, qvtest::kPatienceMs).ok);

  BlackHole hole;
  t0 = Clock::now();
  r = omb::HttpGetJson(omb::HttpClient{}, hole.url(), "/x", "", false, 500);
  took = Clock::now() - t0;
  // The error names host and port without the scheme, so the scheme is cut from the URL for the
  // comparison.
  EXPECT_EQ(r.error, "no connection to " + hole.url().substr(std::string_view("http://").size()) + " within 0.5 s");
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 20s) << "the default waits 60 s for a connection";
}

// An abort object is shared by the caller and the thread that waits in a request. Abort() ends a
// running request and also stops later ones until Reset() is called.
TEST(HttpRequest, AbortFromAnotherThreadEndsAHangingRequest) {
  using Clock = std::chrono::steady_clock;
  FakeCloudServer server;
  server.Script("POST", "/hang", FakeAnswer::Hang());
  omb::HttpAbort abort;
  HttpResponse r;
  std::thread worker([&] {
    r = omb::HttpPostJson(omb::HttpClient{}, server.url(), "/hang", "{}", "", false, &abort);
  });
  // Aborting only after the server has the request makes sure that the wait for the answer is what
  // gets interrupted.
  ASSERT_TRUE(server.WaitForRequests(1, qvtest::kPatience));
  auto t0 = Clock::now();
  abort.Abort();
  worker.join();
  EXPECT_LT(Clock::now() - t0, 20s);  // the default would be 30 s without progress
  // The worker wrote r; reading it is sound only after the join.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the request was stopped");

  // While aborted, new requests fail at once without traffic; Reset() allows them again.
  EXPECT_EQ(
      omb::HttpGetJson(omb::HttpClient{}, server.url(), "/api/workspace/cars", "", false, 0, &abort)
          .error,
      "the request was stopped");
  // Still the first request alone: the one made while aborted never reached the server.
  EXPECT_EQ(server.request_count(), 1u);
  abort.Reset();
  EXPECT_TRUE(
      omb::HttpGetJson(omb::HttpClient{}, server.url(), "/api/workspace/cars", "", false, 0, &abort)
          .ok);

  // An abort while connecting ends the request too.
  BlackHole hole;
  abort.Reset();
  std::thread connecting(
      [&] { r = omb::HttpGetJson(omb::HttpClient{}, hole.url(), "/x", "", false, 0, &abort); });
  // Time for the thread to get into its connect. Should it be slower, the request still fails with
  // the same text, because the abort stays in force.
  std::this_thread::sleep_for(200ms);
  t0 = Clock::now();
  abort.Abort();
  connecting.join();
  EXPECT_LT(Clock::now() - t0, 20s);  // the default would be 60 s to connect
  EXPECT_EQ(r.error, "the request was stopped");
}

// Puts line breaks or a NUL into each part of a request that the caller controls. If one got
// through, the server would see a further header or even a second request, so the whole request is
// refused and nothing is cut out or repaired.
TEST(HttpRequest, LineBreaksCannotAddHeadersOrSplitTheRequest) {
  FakeCloudServer server;
  const omb::HttpClient client;
  const std::string url = server.url();
  struct Case {
    const char* name;
    // The requests run while the table is being built; the loop below only looks at the results.
    HttpResponse response;
    const char* error;
  } cases[] = {
      {"header value",
       omb::HttpPost(client, url, "/x", "{}", kJson, "", false, {{"X-A", "1\r\nX-B: 2"}}),
       "unusable request header"},
      {"header value LF",
       omb::HttpPost(client, url, "/x", "{}", kJson, "", false, {{"X-A", "1\nX-B: 2"}}),
       "unusable request header"},
      {"header name",
       omb::HttpPost(client, url, "/x", "{}", kJson, "", false, {{"X-A\r\nX-B", "2"}}),
       "unusable request header"},
      {"header NUL",
       omb::HttpPost(client, url, "/x", "{}", kJson, "", false, {{"X-A", std::string("1\0X", 3)}}),
       "unusable request header"},
      {"content type",
       omb::HttpPost(client, url, "/x", "{}", "text/plain\r\nX-B: 2", "", false, {}),
       "unusable request header"},
      {"bearer token", omb::HttpPostJson(client, url, "/x", "{}", "abc\r\nX-B: 2", true),
       "unusable request header"},
      {"upload token", omb::HttpPostJson(client, url, "/x", "{}", "abc\nX-B: 2", false),
       "unusable request header"},
      {"path",
       omb::HttpPostJson(client, url, "/x HTTP/1.1\r\nX-B: 2\r\n\r\nGET /y", "{}", "", false),
       "unusable request method or path"},
      {"method", omb::HttpRequest("GET /y HTTP/1.1\r\n", url, "/x", "", kJson, "", false, 0, {}),
       "unusable request method or path"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.response.ok) << c.name;
    // Status 0 goes with a refusal before sending.
    EXPECT_EQ(c.response.status, 0) << c.name;
    EXPECT_EQ(c.response.error, c.error) << c.name;
  }
  // The address was good in every case, so no request at all means that each was stopped on the
  // client's side.
  EXPECT_EQ(server.request_count(), 0u);
}

// A plain http address is good enough for credentials only on the loopback host. Two things mark a
// request as carrying them: the bearer flag with a token, and the sign-in, refresh and sign-out
// paths, whose secrets are in the body.
TEST(HttpRequest, CredentialsNeverTravelOverPlainHttpToOtherHosts) {
  const omb::HttpClient client;
  // Refused before any name lookup or connection.
  struct Case {
    const char* name;
    // The hosts are a name that cannot resolve and a private network address, which is not
    // loopback and so is refused as well. The last case shows that capitals in scheme and host
    // change nothing.
    HttpResponse response;
  } refused[] = {
      {"bearer", omb::HttpPostJson(client, "http://cloud.example.invalid",
                                   "/api/ingest/sessions/start", "{}", "access-1", true)},
      {"password",
       omb::HttpPostJson(client, "http://cloud.example.invalid:8080", "/api/auth/native/token",
                         R"({"device_id":"d","email":"e","password":"p"})", "", false)},
      {"refresh", omb::HttpPostJson(client, "http://10.1.2.3", "/api/auth/native/refresh",
                                    R"({"refresh_token":"r"})", "", false)},
      {"logout",
       omb::HttpPostJson(client, "HTTP://Cloud.Example.invalid/", "/api/auth/native/logout",
                         R"({"refresh_token":"r"})", "", false)},
  };
  for (const auto& c : refused) {
    // The same text as for a malformed address. A failed name lookup would read differently, so
    // this also shows that no lookup was tried.
    EXPECT_EQ(c.response.error, "Invalid server URL") << c.name;
    EXPECT_EQ(c.response.status, 0) << c.name;
  }

  // Loopback hosts may use plain http (the local target, tests); an upload token may go
  // anywhere over http.
  FakeCloudServer server;
  const std::string port = std::to_string(server.port());
  // Both spellings count as loopback, the number and the name.
  for (const std::string& base : {server.url(), "http://localhost:" + port}) {
    HttpResponse r = omb::HttpPostJson(
        client, base, "/api/auth/native/token",
        R"({"device_id":"d","email":"driver@example.com","password":"hunter2"})", "", false);
    EXPECT_TRUE(r.ok) << base << ": " << r.error;
  }
  const auto tokens = server.IssueTokens();
  // 422 comes from the server's check of the document, so the bearer request was let through and
  // arrived.
  EXPECT_EQ(omb::HttpPostJson(client, server.url(), "/api/ingest/sessions/start", "{}",
                              tokens.access_token, true)
                .status,
            422);
  HttpResponse upload = omb::HttpPostJson(client, "http://cloud.example.invalid",
                                          "/api/ingest/sessions/start", "{}", "up-1", false);
  // Names under .invalid never resolve, so this request fails too, but later and with another
  // error than the refusal.
  EXPECT_NE(upload.error, "Invalid server URL");
}

TEST(HttpRequest, HttpsVerifiesTheServer) {
  // The fake server speaks plain HTTP: the TLS handshake cannot succeed.
  FakeCloudServer server;
  HttpResponse r =
      omb::HttpGetJson(omb::HttpClient{}, "https://127.0.0.1:" + std::to_string(server.port()),
                       "/api/workspace/cars", "", false, 1000);
  EXPECT_FALSE(r.ok);
  // The address is accepted and the connection is made, but it never becomes a secure one within
  // the limit of 1000 ms, written as 1 s. There is no falling back to plain http on the same port.
  EXPECT_EQ(r.error, "no secure connection to 127.0.0.1:" + std::to_string(server.port()) + " within 1 s");
}

TEST(HttpUrl, SplitAndLoopback) {
  // The scheme comes out in small letters, and a missing port is filled in from it: 443 for https,
  // 80 for http.
  auto p = platform::SplitHttpUrl("HTTPS://Api.Example.com/base?x=1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->port, 443);
  p = platform::SplitHttpUrl("http://[::1]:8080");
  ASSERT_TRUE(p);
  // The brackets of an IPv6 address stay part of the host, and the colons inside them are not
  // taken for the start of the port.
  EXPECT_EQ(p->host, "[::1]");
  EXPECT_EQ(p->port, 8080);
  EXPECT_EQ(platform::SplitHttpUrl("http://h")->port, 80);
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.9.9.9", "[::1]", "::1"}) {
    EXPECT_TRUE(platform::IsLoopbackHost(h)) << h;
  }
  // Names that merely begin like a loopback host must not pass, because they can resolve to any
  // address; an empty host is not loopback either.
  for (const char* h :
       {"", "128.0.0.1", "10.0.0.1", "localhost.example.com", "[::2]", "127.0.0.1.nip.io"}) {
    EXPECT_FALSE(platform::IsLoopbackHost(h)) << h;
  }
}

}  // namespace
