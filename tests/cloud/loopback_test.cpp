/*
 * Runs the loopback OAuth sign-in end to end against a fake browser, then checks its base address
 * filter and URL coding helpers on their own. In the sign-in tests a FakeBrowser goes into
 * LoopbackOAuth through the options built by Quick. It is then asked which address it was told to
 * open and what answer it got, while the returned result carries the tokens or an error text. The
 * browser has to be set up (refusing, staying away, or given its packets) before the call, which
 * returns only once the sign-in is over.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "capture/cloud/loopback.h"
#include "tests/support/fake_browser.h"
#include "tests/support/patience.h"

namespace {
using namespace std::chrono_literals;
using qvtest::FakeBrowser;

// The fake browser connects and sends its request on a thread of its own: waited for
// generously.
omb::LoopbackOptions Quick(platform::BrowserLauncher* browser) {
  // The options hold a plain pointer to the caller's browser, which must outlive the LoopbackOAuth
  // call they are passed to.
  omb::LoopbackOptions o;
  o.browser = browser;
  o.callback_wait = qvtest::kPatience;
  o.receive_wait = qvtest::kPatience;
  return o;
}

TEST(LoopbackOAuth, TakesTheTokensFromTheCallbackAndAnswersTheBrowser) {
  FakeBrowser browser(FakeBrowser::Callback(
      "access_token=acc.1&refresh_token=ref-2&user_id=u%2B1&user_email=ana%40x.es"
      "&access_expires_at=2026-03-14T13%3A00%3A00Z&refresh_expires_at=2026-04-14T12:00:00Z"));
  const auto r = omb::LoopbackOAuth("https://api.example.com", "qv-1 ñ", Quick(&browser));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.access_token, "acc.1");
  EXPECT_EQ(r.refresh_token, "ref-2");
  // The callback carried u%2B1: a bare plus would have been decoded to a blank.
  EXPECT_EQ(r.user_id, "u+1");
  EXPECT_EQ(r.user_email, "ana@x.es");
  EXPECT_EQ(r.access_expires_at, "2026-03-14T13:00:00Z");
  EXPECT_EQ(r.refresh_expires_at, "2026-04-14T12:00:00Z");

  const std::string answer = browser.Answer();
  EXPECT_EQ(answer, omb::kCallbackAnswer);
  // The length is pinned as a number too, since the comparison above would follow a change to the
  // constant.
  EXPECT_EQ(answer.size(), 126u);

  ASSERT_EQ(browser.opened().size(), 1u);
  const std::string url = browser.opened()[0];
  ASSERT_EQ(r.redirect_uri.rfind("http://127.0.0.1:", 0), 0u);
  const std::string port = r.redirect_uri.substr(17, r.redirect_uri.find('/', 17) - 17);
  EXPECT_EQ(r.redirect_uri, "http://127.0.0.1:" + port + "/oauth/callback");
  // The redirect target is escaped whole, as it is a value inside another query. The device id's
  // blank becomes %20 and its ñ the two UTF-8 bytes C3 B1.
  EXPECT_EQ(url, "https://api.example.com/api/auth/native/google/start?redirect_uri="
                 "http%3A%2F%2F127.0.0.1%3A" + port + "%2Foauth%2Fcallback&device_id=qv-1%20%C3%B1");
}

TEST(LoopbackOAuth, RequestForms) {
  struct Case {
    const char* name;
    std::vector<std::string> packets;  // "{q}" becomes the callback path and "?"
    bool ok;
    const char* error;
  };
  const std::string toks = "access_token=a&refresh_token=r";
  // Neither the method nor the path decides the outcome; the request line and its query do. "empty
  // target" has both blanks and gets as far as the query check, while "one space" lacks the second
  // and cannot be split. In "token with a blank" the plus decodes to a blank, which a token may
  // not contain.
  const std::vector<Case> cases = {
      {"post and any path", {"POST /elsewhere?" + toks + " HTTP/1.0\r\n\r\n"}, true, ""},
      {"split request line", {"GET /oauth/callback?access_token=a&ref", "resh_token=r HTTP/1.1\r\n\r\n"}, true, ""},
      {"tokens win over error", {"GET /?error=x&" + toks + " HTTP/1.1\r\n"}, true, ""},
      {"error only", {"GET /oauth/callback?error=access_denied HTTP/1.1\r\n"}, false,
       "OAuth error: access_denied"},
      {"empty refresh", {"GET /?access_token=a&refresh_token= HTTP/1.1\r\n"}, false,
       "Callback OAuth sin access/refresh token."},
      {"no query", {"GET /oauth/callback HTTP/1.1\r\n"}, false, "Callback OAuth sin query."},
      {"empty target", {"GET  HTTP/1.1\r\n"}, false, "Callback OAuth sin query."},
      {"one space", {"GET /?" + toks + "\r\n"}, false, "No se pudo parsear callback OAuth."},
      {"one byte", {"x"}, false, "Callback OAuth inválido."},
      {"no line end", {"GET /?" + toks + " HTTP/1.1"}, false, "Callback OAuth inválido."},
      {"says nothing", {}, false, "Callback OAuth inválido."},
      {"line beyond 4095 bytes", {"GET /?" + toks + "&pad=" + std::string(4100, 'p') + " HTTP/1.1\r\n"},
       false, "Callback OAuth inválido."},
      {"token with a blank", {"GET /?access_token=a+b&refresh_token=r HTTP/1.1\r\n"}, false,
       "Callback OAuth inválido."},
      {"token with a line break", {"GET /?access_token=a%0D%0AX:1&refresh_token=r HTTP/1.1\r\n"},
       false, "Callback OAuth inválido."},
  };
  for (const auto& c : cases) {
    // Capturing c by reference holds because cases outlives this browser. A new browser for each
    // case keeps the count of opened addresses at one.
    FakeBrowser browser([&](const std::string&) { return c.packets; });
    auto options = Quick(&browser);
    // A request whose line never ends (nor reaches the size cap) is ended by the receive
    // time-out, kept short: it is not valid however much of it came in time.
    std::string sent;
    // The packets are joined before the search, as a line end may come only in a later one, as in
    // "split request line".
    for (const auto& p : c.packets) sent += p;
    if (sent.find("\r\n") == std::string::npos && sent.size() < 4095) options.receive_wait = 300ms;
    // Plain http is accepted for this base address because its host is this machine.
    const auto r = omb::LoopbackOAuth("http://127.0.0.1:9", "", options);
    EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.error;
    EXPECT_EQ(r.error, c.error) << c.name;
    if (r.ok) {
      EXPECT_EQ(r.access_token, "a") << c.name;
      EXPECT_EQ(r.refresh_token, "r") << c.name;
    }
    // Every request, readable or not, gets the same answer.
    EXPECT_EQ(browser.Answer(), omb::kCallbackAnswer) << c.name;
    // No device id: the start address ends with the redirect target.
    ASSERT_EQ(browser.opened().size(), 1u);
    EXPECT_EQ(browser.opened()[0].find("device_id"), std::string::npos);
  }
}

TEST(LoopbackOAuth, BrowserFailuresAndTimeOut) {
  FakeBrowser refuses;
  refuses.set_open_result(false);
  auto r = omb::LoopbackOAuth("https://api.example.com", "d", Quick(&refuses));
  EXPECT_EQ(r.error, "No se pudo abrir navegador para OAuth.");
  EXPECT_FALSE(r.ok);

  // Only https, or http to this machine, is opened in the browser.
  FakeBrowser unsafe;
  r = omb::LoopbackOAuth("http://cloud.example.com", "d", Quick(&unsafe));
  EXPECT_EQ(r.error, "No se pudo abrir navegador para OAuth.");
  // The error text is the same as for a browser that fails to open, so only the empty list shows
  // that it was never asked.
  EXPECT_TRUE(unsafe.opened().empty());

  FakeBrowser away;
  away.set_stay_away(true);
  auto o = Quick(&away);
  // Only the wait for a connection is shortened: nobody connects, so the receive wait does not
  // matter.
  o.callback_wait = 200ms;
  r = omb::LoopbackOAuth("https://api.example.com", "d", o);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Timeout esperando callback OAuth.");
  // The redirect address is reported even after a time-out.
  EXPECT_FALSE(r.redirect_uri.empty());
}

TEST(LoopbackOAuth, BrowserSafeBaseAddresses) {
  // Scheme and host are matched in either case, and plain http is allowed for 127.x.x.x addresses,
  // localhost and [::1].
  for (const char* ok : {"https://api.example.com", "HTTPS://x", "http://127.0.0.1:8080",
                         "http://127.9.9.9", "http://LOCALHOST:3000", "http://[::1]:80",
                         "https://u@host"}) {
    EXPECT_TRUE(omb::IsBrowserSafeBaseUrl(ok)) << ok;
  }
  for (const char* bad : {"", "http://example.com", "http://127.0.0.1@evil.com",
                          "http://128.0.0.1", "http://localhost.evil.com", "ftp://127.0.0.1",
                          "javascript:alert(1)", "https://", "https://host name",
                          "file:///etc/passwd", "-https://x", "https://x\n"}) {
    EXPECT_FALSE(omb::IsBrowserSafeBaseUrl(bad)) << bad;
  }
}

TEST(UrlCoding, DecodeEncodeAndQueries) {
  EXPECT_EQ(omb::UrlDecode("a+b%2Bc%2b%41"), "a b+c+A");
  // An escape without two hex digits is kept as it stands.
  EXPECT_EQ(omb::UrlDecode("%zz%4"), "%zz%4");
  EXPECT_EQ(omb::UrlDecode("100%"), "100%");
  // The length 2 is given because the literal would otherwise end at its zero byte.
  EXPECT_EQ(omb::UrlDecode("%00%FF"), std::string("\0\xFF", 2));
  EXPECT_EQ(omb::UrlEncode("a b/ñ-_.~Z9"), "a%20b%2F%C3%B1-_.~Z9");
  EXPECT_EQ(omb::UrlDecode(omb::UrlEncode("x=1&y=ñ +")), "x=1&y=ñ +");

  // Four names remain: a, c, "k x" and the empty one. The empty piece between the two ampersands
  // and b, which has no equals sign, are dropped.
  const auto q = omb::ParseCallbackRequest("a=1&&b&c=&a=2&k%20x=v%3Dw&=e");
  EXPECT_EQ(q.size(), 4u);
  EXPECT_EQ(q.at("a"), "2");  // the last one wins
  EXPECT_EQ(q.at("c"), "");
  EXPECT_EQ(q.at("k x"), "v=w");
  EXPECT_EQ(q.at(""), "e");
  EXPECT_EQ(q.count("b"), 0u);
}

}  // namespace
