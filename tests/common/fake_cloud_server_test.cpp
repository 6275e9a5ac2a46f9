// The fake cloud server's defaults, driven through the real request helper: the later sync,
// sign-in and car class tests rely on these answers.

#include "tests/support/fake_cloud_server.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "capture/common/http.h"

namespace {

using json = nlohmann::json;
using qvtest::FakeAnswer;
using qvtest::FakeCloudServer;

// Packs the text in a gzip wrapper, as batch uploads need: adding 16 to the window bits selects
// gzip instead of zlib. The buffer is sized from deflateBound with some bytes to spare, so a
// single call with Z_FINISH completes the stream, and total_out then gives the true length.
std::string Gzip(const std::string& text) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Follows one account through its tokens: a wrong password gets 401, the right one a token pair,
// and a refresh swaps the refresh token for a new one, after which the old one gets 401. Sign-out
// answers 204 even for a token the server never issued.
TEST(FakeCloudServer, SignInRefreshAndLogout) {
  FakeCloudServer server;
  const omb::HttpClient http;
  auto bad = omb::HttpPostJson(http, server.url(), "/api/auth/native/token",
                               R"({"device_id":"dev","email":"driver@example.com","password":"x"})",
                               "", false);
  EXPECT_EQ(bad.status, 401);
  auto good = omb::HttpPostJson(
      http, server.url(), "/api/auth/native/token",
      R"({"device_id":"dev","email":"driver@example.com","password":"hunter2"})", "", false);
  ASSERT_TRUE(good.ok) << good.error;
  json reply = json::parse(good.body);
  EXPECT_EQ(reply["token_type"], "Bearer");
  EXPECT_EQ(reply["user"]["email"], "driver@example.com");
  const std::string refresh = reply["refresh_token"];

  auto refreshed = omb::HttpPostJson(http, server.url(), "/api/auth/native/refresh",
                                     json{{"refresh_token", refresh}}.dump(), "", false);
  ASSERT_TRUE(refreshed.ok);
  EXPECT_NE(json::parse(refreshed.body)["refresh_token"], refresh);
  // The old refresh token was rotated away.
  EXPECT_EQ(omb::HttpPostJson(http, server.url(), "/api/auth/native/refresh",
                              json{{"refresh_token", refresh}}.dump(), "", false)
                .status,
            401);
  auto logout = omb::HttpPostJson(http, server.url(), "/api/auth/native/logout",
                                  R"({"refresh_token":"whatever"})", "", false);
  EXPECT_TRUE(logout.ok);
  EXPECT_EQ(logout.status, 204);
}

TEST(FakeCloudServer, GoogleStartRedirectsToTheLoopbackCallback) {
  FakeCloudServer server;
  auto r =
      omb::HttpGetJson(omb::HttpClient{}, server.url(),
                       "/api/auth/native/google/start?redirect_uri=http%3A%2F%2F127.0.0.1%3A5000"
                       "%2Foauth%2Fcallback&device_id=dev",
                       "", false, 0);
  // The client reports the redirect instead of following it, so the answer of the start page
  // itself can be checked.
  EXPECT_EQ(r.status, 302);
  auto req = server.requests().back();
  // The recorded query is still percent-encoded; QueryValue decodes it.
  EXPECT_EQ(qvtest::QueryValue(req.query, "redirect_uri"), "http://127.0.0.1:5000/oauth/callback");
  auto other = omb::HttpGetJson(omb::HttpClient{}, server.url(),
                                "/api/auth/native/google/start?redirect_uri=https%3A%2F%2Fevil", "",
                                false, 0);
  // A redirect address that is not on the loopback host is turned down.
  EXPECT_EQ(other.status, 400);
}

// Takes an upload through start, batches and finish, breaking one condition at a time. Access is
// checked before the document, as the same kind of faulty request gives 401 without a token and
// 422 with one.
TEST(FakeCloudServer, IngestChecksAuthorisationHeadersAndPayload) {
  FakeCloudServer server;
  const omb::HttpClient http;
  const std::string start_doc =
      R"({"local_capture_id":"local-cap_1","protocol_version":1,"session":{},"totals":{}})";
  EXPECT_EQ(
      omb::HttpPostJson(http, server.url(), "/api/ingest/sessions/start", start_doc, "", false)
          .status,
      401);
  EXPECT_EQ(omb::HttpPostJson(http, server.url(), "/api/ingest/sessions/start", "{}",
                              "upload-token-1", false)
                .status,
            422);
  // Gives a bearer token pair without going through sign-in.
  auto tokens = server.IssueTokens();
  auto start = omb::HttpPostJson(http, server.url(), "/api/ingest/sessions/start", start_doc,
                                 tokens.access_token, true);
  ASSERT_TRUE(start.ok) << start.error;
  // Later addresses are built from this server id. Starting again with the same local id returns
  // it unchanged, even with the upload token in place of the bearer.
  const std::string id = json::parse(start.body)["capture_id"];
  // The same local capture gets the same server id.
  EXPECT_EQ(json::parse(omb::HttpPostJson(http, server.url(), "/api/ingest/sessions/start",
                                          start_doc, "upload-token-1", false)
                            .body)["capture_id"],
            id);

  // Packed once, because hash and size are taken over the compressed bytes and must match what is
  // sent.
  const std::string payload = Gzip(R"({"kind":"laps","rows":[]})");
  auto post_batch = [&](const std::string& cid, std::vector<omb::HttpHeader> headers) {
    return omb::HttpPost(http, server.url(), "/api/ingest/sessions/" + cid + "/batches", payload,
                         "application/json; charset=utf-8", tokens.access_token, true, headers);
  };
  // The cases below pick from this list by position: 0 is the encoding, 1 the hash, 2 the size.
  const std::vector<omb::HttpHeader> good = {{"Content-Encoding", "gzip"},
                                             {"X-Payload-Sha256", qvtest::Sha256Hex(payload)},
                                             {"X-Payload-Size", std::to_string(payload.size())}};
  EXPECT_EQ(post_batch("srv-unknown", good).status, 404);
  // Each call spoils one thing: no encoding gives 415, a wrong hash or a wrong size 400.
  EXPECT_EQ(post_batch(id, {good[1], good[2]}).status, 415);
  EXPECT_EQ(post_batch(id, {good[0], {"X-Payload-Sha256", "00"}, good[2]}).status, 400);
  EXPECT_EQ(post_batch(id, {good[0], good[1], {"X-Payload-Size", "1"}}).status, 400);
  EXPECT_TRUE(post_batch(id, good).ok);
  // Only the good batch was kept, and it is held unpacked.
  EXPECT_EQ(server.AcceptedBatches(id), std::vector<std::string>{R"({"kind":"laps","rows":[]})"});

  // Takes back the bearer tokens only; the upload token still finishes the session afterwards.
  server.RevokeAccessTokens();
  EXPECT_EQ(post_batch(id, good).status, 401);
  auto finish = omb::HttpPostJson(http, server.url(), "/api/ingest/sessions/" + id + "/finish",
                                  R"({"local_capture_id":"local-cap_1"})", "upload-token-1", false);
  EXPECT_TRUE(finish.ok);
  EXPECT_TRUE(server.IsFinished(id));
  // Refused posts are recorded as well: 404, 415, twice 400, the accepted one and the final 401
  // make six. The star matches any session id.
  EXPECT_EQ(server.requests_to("/api/ingest/sessions/*/batches").size(), 6u);
}

TEST(FakeCloudServer, ScriptedAnswersComeFirstThenTheDefault) {
  FakeCloudServer server;
  server.SetCars(R"([{"car_key":"iracing:car:1"}])");
  // A scripted answer serves one request and is then used up, so the second request gets the cars
  // set above.
  server.Script("GET", "/api/workspace/cars", FakeAnswer::Json(500, "{}"));
  const omb::HttpClient http;
  EXPECT_EQ(omb::HttpGetJson(http, server.url(), "/api/workspace/cars", "", false, 0).status, 500);
  EXPECT_EQ(omb::HttpGetJson(http, server.url(), "/api/workspace/cars", "", false, 0).body,
            R"([{"car_key":"iracing:car:1"}])");
}

TEST(FakeCloudServer, StoppedServerRefusesConnectionsAtOnce) {
  // Tests use Stop() to play "no service at all": a connect must be refused, not left in the
  // listen queue until the client's time-out.
  FakeCloudServer server;
  const omb::HttpClient http;
  // A first answer proves that the server was really up, so the refusal afterwards comes from
  // Stop().
  ASSERT_TRUE(omb::HttpGetJson(http, server.url(), "/api/workspace/cars", "", false, 0).ok);
  server.Stop();
  const auto start = std::chrono::steady_clock::now();
  const auto r = omb::HttpPostJson(http, server.url(), "/api/auth/native/refresh", "{}", "", false);
  // The port number and the recorded requests can still be read after Stop().
  EXPECT_EQ(r.error, "connection refused by 127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "the client waits 60 s to connect";
  EXPECT_EQ(server.request_count(), 1u);
}

// Sends four requests to a server that allows two. The macro wants exactly one failure, so the
// server has to report the excess once and not for each further request. The form for all threads
// is needed because requests are not handled on the test's thread.
TEST(FakeCloudServer, RequestCapFailsTheTest) {
  FakeCloudServer server(2);
  const omb::HttpClient http;
  auto flood = [&] {
    for (int i = 0; i < 4; ++i) {
      // The time-out keeps a request that gets no answer from holding up the test.
      omb::HttpGetJson(http, server.url(), "/api/workspace/cars", "", false, 2000);
    }
    // Stopping inside the watched statement means that a failure raised until then is still
    // caught.
    server.Stop();
  };
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(flood(), "more than 2 requests");
}

}  // namespace
