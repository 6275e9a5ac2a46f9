/*
 * Pins down how token replies are judged and how the sign-in calls talk to the service. The
 * ParseTokenResponse tests feed hand-made replies straight to the parser, first varying the HTTP
 * status and then the body of a 200. The SignInRequests tests run the real request functions with
 * an HttpClient against a FakeCloudServer, then check both the parsed result and the requests the
 * server recorded. Those two tests are sequences: tokens from one call feed the next, and recorded
 * requests are looked up by position, so inserting or reordering calls changes what later checks
 * see.
 */
#include <gtest/gtest.h>

#include <string>

#include "capture/cloud/auth_requests.h"
#include "tests/support/fake_browser.h"
#include "tests/support/fake_cloud_server.h"
#include "tests/support/http_reply.h"
#include "tests/support/patience.h"

namespace {
using qvtest::FakeAnswer;
using qvtest::FakeBrowser;
using qvtest::FakeCloudServer;

using qvtest::Reply;

TEST(ParseTokenResponse, StatusGivesTheFailureKind) {
  // 401 and 403 give kind 1. Zero, negative and 5xx statuses give 2, and the other refusals,
  // including the 302 redirect, give 3. The plain numbers also fix the values behind the named
  // kinds used further down.
  const struct {
    int status;
    std::int32_t kind;
  } cases[] = {{401, 1}, {403, 1}, {400, 3}, {402, 3}, {404, 3}, {409, 3}, {422, 3},
               {499, 3}, {302, 3}, {500, 2}, {502, 2}, {503, 2}, {0, 2},   {-7, 2}};
  for (const auto& c : cases) {
    // The body holds usable tokens on purpose: an empty access_token in the result then shows that
    // the status alone decided.
    const auto r = omb::ParseTokenResponse(Reply(c.status, R"({"access_token":"a","refresh_token":"r"})"));
    EXPECT_FALSE(r.ok) << c.status;
    EXPECT_EQ(r.failure_kind, c.kind) << c.status;
    EXPECT_EQ(r.http_status, c.status);
    EXPECT_EQ(r.access_token, "") << "the body of a refusal is not read";
  }
  // The error is the transport's own text when there is one, otherwise "HTTP " and the status, so
  // even -3 yields a non-empty message.
  EXPECT_EQ(omb::ParseTokenResponse(Reply(404, "")).error, "HTTP 404");
  EXPECT_EQ(omb::ParseTokenResponse(Reply(0, "", "WinHttpSendRequest failed")).error,
            "WinHttpSendRequest failed");
  omb::HttpResponse bare;  // no error text at all
  bare.status = -3;
  EXPECT_EQ(omb::ParseTokenResponse(bare).error, "HTTP -3");
}

TEST(ParseTokenResponse, ReplyBodies) {
  // A "user" that is null or a string is ignored, but an object with a wrongly typed email or id
  // spoils the whole reply. The raw strings leave \r\n as JSON escapes, so the header check has to
  // act on the decoded token.
  const struct {
    const char* body;
    bool ok;
    const char* error;
  } cases[] = {
      {R"({"access_token":"a","refresh_token":"r"})", true, ""},
      {R"({"access_token":"a","refresh_token":"r","user":null,"extra":[1,2]})", true, ""},
      {R"({"access_token":"a","refresh_token":"r","user":"someone"})", true, ""},
      {R"({"access_token":"a","refresh_token":""})", false, omb::kAuthReplyWithoutTokens},
      {R"({"refresh_token":"r"})", false, omb::kAuthReplyWithoutTokens},
      {R"({})", false, omb::kAuthReplyWithoutTokens},
      {"[]", false, omb::kAuthReplyInvalid},
      {"", false, omb::kAuthReplyInvalid},
      {"not json", false, omb::kAuthReplyInvalid},
      {R"({"access_token":"a","refresh_token":"r"} trailing)", false, omb::kAuthReplyInvalid},
      // Wrong kinds of values: the reply cannot be used; nothing is thrown.
      {R"({"access_token":5,"refresh_token":"r"})", false, omb::kAuthReplyInvalid},
      {R"({"access_token":"a","refresh_token":"r","token_type":null})", false, omb::kAuthReplyInvalid},
      {R"({"access_token":"a","refresh_token":"r","access_expires_at":1773493200})", false,
       omb::kAuthReplyInvalid},
      {R"({"access_token":"a","refresh_token":"r","user":{"email":["x"]}})", false,
       omb::kAuthReplyInvalid},
      {R"({"access_token":"a","refresh_token":"r","user":{"id":7}})", false, omb::kAuthReplyInvalid},
      // Tokens become HTTP header values: only visible ASCII.
      {R"({"access_token":"a b","refresh_token":"r"})", false, omb::kAuthReplyInvalid},
      {R"({"access_token":"a","refresh_token":"r\r\nX-Evil: 1"})", false, omb::kAuthReplyInvalid},
      {R"({"access_token":"añ","refresh_token":"r"})", false, omb::kAuthReplyInvalid},
  };
  for (const auto& c : cases) {
    const auto r = omb::ParseTokenResponse(Reply(200, c.body));
    EXPECT_EQ(r.ok, c.ok) << c.body;
    EXPECT_EQ(r.error, c.error) << c.body;
    // Kind and status stay 0 for an unusable 200 reply too, so callers must test ok rather than
    // failure_kind.
    EXPECT_EQ(r.failure_kind, 0) << c.body;
    EXPECT_EQ(r.http_status, 0) << c.body;
  }

  const auto full = omb::ParseTokenResponse(Reply(200, R"({"token_type":"Bearer",
      "access_token":"acc","refresh_token":"ref","access_expires_at":"2026-03-14T13:00:00Z",
      "refresh_expires_at":"2026-04-13T12:00:00Z","user":{"email":"ñu@x.es","id":"u-1"}})"));
  ASSERT_TRUE(full.ok);
  EXPECT_EQ(full.token_type, "Bearer");
  EXPECT_EQ(full.access_token, "acc");
  EXPECT_EQ(full.refresh_token, "ref");
  EXPECT_EQ(full.access_expires_at, "2026-03-14T13:00:00Z");
  EXPECT_EQ(full.refresh_expires_at, "2026-04-13T12:00:00Z");
  EXPECT_EQ(full.user_email, "ñu@x.es");
  EXPECT_EQ(full.user_id, "u-1");

  // Without tokens the other fields still carry what was read.
  const auto partial = omb::ParseTokenResponse(Reply(200, R"({"user":{"email":"e@x"}})"));
  EXPECT_EQ(partial.user_email, "e@x");
}

TEST(SignInRequests, PasswordRefreshAndLogoutAgainstTheService) {
  FakeCloudServer server;
  // The non-ASCII letters, space and quote exercise JSON escaping and UTF-8 on the way to the
  // server.
  server.SetAccount("ñandú@example.com", "pä ss\"w", "user-9");
  omb::HttpClient client;

  auto r = omb::PasswordSignIn(client, server.url(), "ñandú@example.com", "pä ss\"w", "qv-1");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.user_id, "user-9");
  EXPECT_EQ(r.user_email, "ñandú@example.com");
  ASSERT_EQ(server.request_count(), 1u);
  const auto sent = server.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/api/auth/native/token");
  // The whole text is compared, so key order counts as well: the quote is escaped, while ñ and ä
  // travel as plain UTF-8 bytes.
  EXPECT_EQ(sent.body, "{\"device_id\":\"qv-1\",\"email\":\"ñandú@example.com\",\"password\":\"pä ss\\\"w\"}");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(sent.HasHeader("Authorization"));
  EXPECT_FALSE(sent.HasHeader("X-Upload-Token"));

  auto refreshed = omb::RefreshTokens(client, server.url(), r.refresh_token);
  ASSERT_TRUE(refreshed.ok) << refreshed.error;
  EXPECT_NE(refreshed.access_token, r.access_token);
  // Index 1 is the refresh, because the sign-in was request 0.
  EXPECT_EQ(server.requests()[1].body, "{\"refresh_token\":\"" + r.refresh_token + "\"}");

  // The old refresh token was revoked by the refresh.
  auto again = omb::RefreshTokens(client, server.url(), r.refresh_token);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.failure_kind, omb::kAuthFailureRefused);
  EXPECT_EQ(again.error, "HTTP 401");

  auto wrong = omb::PasswordSignIn(client, server.url(), "ñandú@example.com", "nope", "qv-1");
  EXPECT_EQ(wrong.failure_kind, omb::kAuthFailureRefused);
  EXPECT_EQ(wrong.http_status, 401);

  // Uses the token from the refresh, since the one from the sign-in is already revoked.
  EXPECT_TRUE(omb::NativeLogout(client, server.url(), refreshed.refresh_token));  // 204
  EXPECT_EQ(server.requests().back().path, "/api/auth/native/logout");
  server.Script("POST", "/api/auth/native/logout", FakeAnswer::Json(500, "{}"));
  EXPECT_FALSE(omb::NativeLogout(client, server.url(), "x"));

  // No service at all: a failure of kind 2.
  server.Stop();
  auto down = omb::RefreshTokens(client, server.url(), "x");
  EXPECT_EQ(down.failure_kind, omb::kAuthFailureService);
  // With no HTTP answer the status is 0, which the parser maps to the service kind. The text
  // varies by cause, so it only has to be non-empty.
  EXPECT_EQ(down.http_status, 0);
  EXPECT_FALSE(down.error.empty());
}

TEST(SignInRequests, BrowserSignInFollowsTheStartPage) {
  FakeCloudServer server;
  FakeBrowser browser(FakeBrowser::FollowStartPage());
  omb::LoopbackOptions options;
  // The options keep only a pointer, so the fake browser has to outlive the sign-in call.
  options.browser = &browser;
  options.callback_wait = qvtest::kPatience;
  // The added slash must not end up doubled in front of the API path.
  auto r = omb::BrowserSignIn(omb::HttpClient{}, server.url() + "/", "qv-7", options);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.token_type, "Bearer");
  EXPECT_EQ(r.user_email, "driver@example.com");
  EXPECT_EQ(r.user_id, "user-1");
  EXPECT_EQ(r.access_expires_at, "2026-03-14T13:00:00Z");
  EXPECT_FALSE(r.access_token.empty());
  // The first request is the start page opened by the browser, and it carries the device id in its
  // query.
  EXPECT_EQ(qvtest::QueryValue(server.requests()[0].query, "device_id"), "qv-7");

  // Only one trailing "/" is removed; a failure carries the loopback text and kind 0.
  FakeBrowser refuses;
  refuses.set_open_result(false);
  options.browser = &refuses;
  r = omb::BrowserSignIn(omb::HttpClient{}, "https://cloud.example//", "d", options);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "No se pudo abrir navegador para OAuth.");
  EXPECT_EQ(r.failure_kind, 0);
  // Stops the test here if nothing was opened, as the next line reads element 0.
  ASSERT_EQ(refuses.opened().size(), 1u);
  // rfind with position 0 is a prefix test, leaving the query unchecked. Of the two slashes one is
  // dropped, and the path brings its own, so "//api" remains.
  EXPECT_EQ(refuses.opened()[0].rfind("https://cloud.example//api/auth/native/google/start?", 0), 0u);
}

}  // namespace
