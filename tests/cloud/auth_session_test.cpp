/*
 * Drives a real AuthSession through sign-in, start-up, token refresh and sign-out against a fake
 * cloud server, an in-memory credential store, a fake browser and a fake sync worker. The fixture
 * owns these parts and hands the session pointers to them, so a test sets up settings, tokens or
 * scripted answers, calls the session, and then reads the effects from the settings, the
 * credential store, config.json, the worker and the server's request log. Time comes from the
 * environment's clock, which starts at 2026-03-14T12:00:00Z and which tests advance by hand; the
 * limits of 30, 60 and 90 seconds are checked against it. Later tests add an uploader that mimics
 * the worker's requests, and a threaded test that runs refresh, sign-out and status reads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "capture/cloud/auth_session.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "tests/support/fake_browser.h"
#include "tests/support/fake_cloud_server.h"
#include "tests/support/patience.h"
#include "tests/support/temp_env.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvtest::FakeAnswer;
using qvtest::FakeBrowser;
using qvtest::FakeCloudServer;

// Behaves like the sync worker as far as the session can tell: Start does nothing while it
// runs.
class FakeWorker final : public omb::SyncWorkerControl {
 public:
  bool IsRunning() const override {
    // The lock is needed because the race test reaches the worker through the session from several
    // threads; the mutex is mutable so that the const getters can take it too.
    std::lock_guard<std::mutex> l(mu_);
    return running_;
  }
  void SetBearer(const std::string& token, bool bearer_mode) override {
    std::lock_guard<std::mutex> l(mu_);
    bearer_ = token;
    bearer_mode_ = bearer_mode;
    // Counted so that a test can tell "not touched at all" from "handed the same token again".
    ++set_bearer_calls_;
  }
  void Start(const std::vector<omb::SyncTarget>& targets, const std::string& token,
             bool bearer_mode) override {
    std::lock_guard<std::mutex> l(mu_);
    // Returns before the token is copied. A new bearer seen while the worker runs must therefore
    // have come through SetBearer, and starts_ counts just the starts that took effect.
    if (running_) return;
    running_ = true;
    ++starts_;
    targets_ = targets;
    bearer_ = token;
    bearer_mode_ = bearer_mode;
  }
  std::string bearer() const {
    std::lock_guard<std::mutex> l(mu_);
    return bearer_;
  }
  bool bearer_mode() const {
    std::lock_guard<std::mutex> l(mu_);
    return bearer_mode_;
  }
  int starts() const {
    std::lock_guard<std::mutex> l(mu_);
    return starts_;
  }
  int set_bearer_calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return set_bearer_calls_;
  }
  std::vector<omb::SyncTarget> targets() const {
    std::lock_guard<std::mutex> l(mu_);
    return targets_;
  }

 private:
  mutable std::mutex mu_;
  // Nothing sets this back to false, so a worker once started runs until the end of the test.
  bool running_ = false;
  int starts_ = 0;
  int set_bearer_calls_ = 0;
  std::string bearer_;
  bool bearer_mode_ = false;
  std::vector<omb::SyncTarget> targets_;
};

// The digits are the epoch second 1773489600 followed by seven zeros. The id is derived from the
// clock, so it matches only if it is made before a test advances the time.
constexpr const char* kDeviceAtStart = "qv-17734896000000000";  // 2026-03-14T12:00:00Z

// Holds one complete client side per test. Members are destroyed in reverse order, so session_,
// declared last, goes first, while the settings, HTTP client, credentials and worker it points to
// still exist.
class AuthSessionTest : public ::testing::Test {
 protected:
  AuthSessionTest() {
    // Placed under the temporary root, which lets ConfigJson read back what the session saved and
    // the secrets test scan the same tree.
    settings_.config_json_path = env_.root() / "config" / "config.json";
    settings_.server_url = server_.url();
    settings_.sync_targets = {{"server", server_.url(), "", true}};
    browser_options_.callback_wait = qvtest::kPatience;
    browser_options_.receive_wait = qvtest::kPatience;
    browser_options_.browser = &browser_;
  }

  omb::AuthSession& session() {
    // Built on first use, so a test can seed settings and credentials before the session exists.
    // The check itself is not locked: a test with threads has to call session() once before
    // starting them.
    if (!session_) {
      session_ = std::make_unique<omb::AuthSession>(&settings_, &http_, &creds_, &worker_,
                                                    browser_options_);
    }
    return *session_;
  }

  // Counts from the server's log by path pattern, so refresh and logout requests are included
  // while ingest uploads are not.
  std::size_t AuthRequests() const { return server_.requests_to("/api/auth/native/*").size(); }

  nlohmann::json ConfigJson() const {
    // The last argument turns parse exceptions off. A missing or broken file gives a discarded
    // value, which fails an is_object() check instead of ending the test with an exception.
    return nlohmann::json::parse(qvtest::ReadText(settings_.config_json_path), nullptr, false);
  }

  // Stored tokens as a sign-in would have left them.
  qvtest::TokenPair SeedSignedIn(const std::string& access_expiry,
                                 const std::string& refresh_expiry) {
    // The tokens come from the server itself, so that it knows the refresh token when the session
    // later presents it.
    const auto pair = server_.IssueTokens();
    settings_.auth_mode = "user_token";
    settings_.auth_device_id = "dev-1";
    settings_.auth_user_email = "driver@example.com";
    settings_.auth_user_id = "user-1";
    settings_.auth_access_expires_at = access_expiry;
    settings_.auth_refresh_expires_at = refresh_expiry;
    // Entries are named by device id, so this id has to equal auth_device_id above or the session
    // would look for its tokens under another name.
    omb::TokenStore store(&creds_, [] { return std::string("dev-1"); });
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot be used in
    // a function that returns one.
    EXPECT_TRUE(omb::StoreTokens(store, pair.access_token, pair.refresh_token));
    return pair;
  }

  qvtest::TempEnv env_;
  FakeCloudServer server_;
  omb::CaptureSettings settings_;
  omb::HttpClient http_;
  platform::MemoryCredentialBackend creds_;
  FakeWorker worker_;
  FakeBrowser browser_{FakeBrowser::FollowStartPage()};
  omb::LoopbackOptions browser_options_;
  std::unique_ptr<omb::AuthSession> session_;
};

// Follows one successful sign-in through each place it leaves a trace: status, credential store,
// settings, config.json and worker.
TEST_F(AuthSessionTest, PasswordSignInStoresTokensSavesFieldsAndStartsTheWorker) {
  ASSERT_TRUE(session().SignInWithPassword("driver@example.com", "hunter2"));
  const auto status = session().GetStatus();
  EXPECT_TRUE(status.signed_in);
  EXPECT_EQ(status.email, "driver@example.com");
  // Expiry 13:00 less the clock's 12:00 gives 1h 0m. The local time shown equals the UTC one, so
  // the text holds only in a time zone without an offset on that date.
  EXPECT_EQ(status.access_expires_text, "2026-03-14 13:00:00 local (faltan 1h 0m)");
  EXPECT_EQ(status.error_message, "");
  ASSERT_FALSE(status.access_token.empty());

  // The device id is made once and names the entries and the request.
  EXPECT_EQ(settings_.auth_device_id, kDeviceAtStart);
  // rfind with start position 0 can match only at the beginning, so a result of 0 means the body
  // starts with this text; device_id has to be its first key.
  EXPECT_EQ(server_.requests()[0].body.rfind(std::string("{\"device_id\":\"") + kDeviceAtStart, 0), 0u);
  EXPECT_EQ(creds_.Read(std::string("ombrelio/client_nvx_iracing/access/") + kDeviceAtStart),
            status.access_token);
  EXPECT_FALSE(creds_.Read(std::string("ombrelio/client_nvx_iracing/refresh/") + kDeviceAtStart).empty());

  EXPECT_EQ(settings_.auth_mode, "user_token");
  EXPECT_EQ(settings_.auth_user_id, "user-1");
  EXPECT_EQ(settings_.auth_access_expires_at, "2026-03-14T13:00:00Z");
  EXPECT_EQ(settings_.auth_refresh_expires_at, "2026-04-13T12:00:00Z");
  const auto config = ConfigJson();
  ASSERT_TRUE(config.is_object());
  // Pins the number of saved keys: a further setting written to config.json by a sign-in would
  // fail here.
  EXPECT_EQ(config.size(), 6u);
  EXPECT_EQ(config["auth_mode"], "user_token");
  EXPECT_EQ(config["auth_device_id"], kDeviceAtStart);
  EXPECT_EQ(config["auth_user_email"], "driver@example.com");

  EXPECT_EQ(worker_.starts(), 1);
  EXPECT_EQ(worker_.bearer(), status.access_token);
  EXPECT_TRUE(worker_.bearer_mode());
  ASSERT_EQ(worker_.targets().size(), 1u);

  // Signed in again while the worker runs: the token is handed over, no second start, and
  // the same device id.
  env_.clock().Advance(1s);
  ASSERT_TRUE(session().SignInWithPassword("driver@example.com", "hunter2"));
  EXPECT_EQ(worker_.starts(), 1);
  EXPECT_EQ(worker_.bearer(), session().GetStatus().access_token);
  EXPECT_NE(worker_.bearer(), status.access_token);
  EXPECT_EQ(settings_.auth_device_id, kDeviceAtStart);
}

// Runs one failure after another on the same session, so each check also shows that the earlier
// error text was replaced.
TEST_F(AuthSessionTest, FailedSignInsChangeOnlyTheStatus) {
  EXPECT_FALSE(session().SignInWithPassword("driver@example.com", "wrong"));
  auto status = session().GetStatus();
  EXPECT_FALSE(status.signed_in);
  EXPECT_EQ(status.email, "driver@example.com");
  EXPECT_EQ(status.error_message, "HTTP 401");
  EXPECT_EQ(status.access_token, "");
  EXPECT_EQ(settings_.auth_mode, "");
  EXPECT_EQ(worker_.starts(), 0);
  // No entry at all may be left behind, not even one of the two tokens.
  EXPECT_EQ(creds_.size(), 0u);

  // A token of the wrong JSON type is reported as an invalid reply, whereas the next case, a
  // well-formed object without tokens, gets a message of its own.
  server_.Script("POST", "/api/auth/native/token", FakeAnswer::Json(200, R"({"access_token":7})"));
  EXPECT_FALSE(session().SignInWithPassword("x@y", "pw"));
  EXPECT_EQ(session().GetStatus().error_message, "Respuesta auth inválida.");

  server_.Script("POST", "/api/auth/native/token", FakeAnswer::Json(200, R"({"user":null})"));
  EXPECT_FALSE(session().SignInWithPassword("x@y", "pw"));
  EXPECT_EQ(session().GetStatus().error_message, "Respuesta auth sin access/refresh.");

  // The browser flow: its own text and an empty e-mail.
  browser_.set_open_result(false);
  EXPECT_FALSE(session().SignInWithGoogle());
  status = session().GetStatus();
  EXPECT_EQ(status.error_message, "No se pudo abrir navegador para OAuth.");
  EXPECT_EQ(status.email, "");
  EXPECT_EQ(settings_.auth_mode, "");
  EXPECT_EQ(worker_.starts(), 0);

  // No server at the address: the status says what happened, in words.
  const std::string address = "127.0.0.1:" + std::to_string(server_.port());
  // The port was read before the stop, since the error text is expected to name the address that
  // was tried.
  server_.Stop();
  EXPECT_FALSE(session().SignInWithPassword("x@y", "pw"));
  EXPECT_EQ(session().GetStatus().error_message, "connection refused by " + address);
}

// Return value and status differ here: the call gives true while signed_in is false, so a caller
// that wants to know whether the user is signed in has to read the status.
TEST_F(AuthSessionTest, RefusedCredentialWriteIsReportedAndChangesNothingElse) {
  settings_.auth_user_email = "before@example.com";
  creds_.SetWritable(false);
  // The request succeeded, so the sign-in counts as done; the status tells the truth.
  EXPECT_TRUE(session().SignInWithPassword("driver@example.com", "hunter2"));
  const auto status = session().GetStatus();
  EXPECT_FALSE(status.signed_in);
  // The address from before the attempt is shown, not the one just typed, because the settings
  // were never updated.
  EXPECT_EQ(status.email, "before@example.com");
  EXPECT_EQ(status.error_message, "No se pudo guardar credenciales");
  EXPECT_EQ(status.access_token, "");
  EXPECT_EQ(settings_.auth_mode, "");
  EXPECT_EQ(settings_.auth_user_email, "before@example.com");
  EXPECT_EQ(worker_.starts(), 0);
}

// The real credential backend with no Secret Service on the session bus: nothing falls back
// to a file, the sign-in reports that the credentials could not be kept.
TEST_F(AuthSessionTest, NoSecretServiceMeansNoStoredTokens) {
  // The environment belongs to the whole process, so the old value is kept for the end of the
  // test. The checks in between are EXPECTs: an ASSERT would return early and leave the broken bus
  // address to later tests.
  const std::string old_bus = platform::GetEnv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-test-bus", 1);
  platform::SecretServiceBackend keyring(std::chrono::seconds(5));
  // A session of its own, since the fixture's one is tied to the in-memory store. The settings and
  // the worker are still the shared ones, which is why they can be checked below.
  omb::AuthSession s(&settings_, &http_, &keyring, &worker_);
  EXPECT_TRUE(s.SignInWithPassword("driver@example.com", "hunter2"));
  EXPECT_EQ(s.GetStatus().error_message, "No se pudo guardar credenciales");
  EXPECT_FALSE(s.GetStatus().signed_in);
  EXPECT_EQ(settings_.auth_mode, "");
  EXPECT_EQ(worker_.starts(), 0);
  if (old_bus.empty()) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  } else {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", old_bus.c_str(), 1);
  }
}

// Covers a reply holding nothing but the two tokens. That is enough to be signed in; missing
// expiries are stored as empty text and the status then shows no remaining time.
TEST_F(AuthSessionTest, ReplyFieldsAndDisabledUploads) {
  settings_.api_enabled = false;
  settings_.auth_user_id = "kept-id";
  settings_.auth_user_email = "old@example.com";
  server_.Script("POST", "/api/auth/native/token",
                 FakeAnswer::Json(200, R"({"access_token":"a1","refresh_token":"r1"})"));
  ASSERT_TRUE(session().SignInWithPassword("driver@example.com", "hunter2"));
  EXPECT_EQ(settings_.auth_user_id, "kept-id");  // a reply without an id keeps the old one
  EXPECT_EQ(settings_.auth_user_email, "");      // one without an e-mail empties it
  EXPECT_EQ(settings_.auth_access_expires_at, "");
  const auto status = session().GetStatus();
  EXPECT_TRUE(status.signed_in);
  EXPECT_EQ(status.access_expires_text, "");
  EXPECT_EQ(worker_.starts(), 0);  // uploads disabled: the worker is not touched
  EXPECT_EQ(worker_.set_bearer_calls(), 0);
}

// The fake browser follows the start page in place of a user, so the whole loopback round trip
// runs without a window. The session ends in the same state as after a password sign-in.
TEST_F(AuthSessionTest, GoogleSignInThroughTheBrowser) {
  ASSERT_TRUE(session().SignInWithGoogle()) << session().GetStatus().error_message;
  const auto status = session().GetStatus();
  EXPECT_TRUE(status.signed_in);
  EXPECT_EQ(status.email, "driver@example.com");
  EXPECT_EQ(worker_.bearer(), status.access_token);
  // The browser flow carries the device id in the query of the first request, not in a JSON body.
  EXPECT_EQ(qvtest::QueryValue(server_.requests()[0].query, "device_id"), kDeviceAtStart);
  // What the browser received at the end of the loopback callback.
  EXPECT_EQ(browser_.Answer(), omb::kCallbackAnswer);
}

// Walks one session through the possible outcomes in order, with the request count carried along:
// 0 while valid, 1 after the refresh, 4 after three failures.
TEST_F(AuthSessionTest, RefreshBearerDecisions) {
  // Valid for more than 60 s: true, nothing sent.
  SeedSignedIn("2026-03-14T12:01:01Z", "2026-04-13T12:00:00Z");
  // 12:01:01 is 61 s ahead of the clock, one second above the limit.
  EXPECT_TRUE(session().RefreshBearer());
  EXPECT_EQ(AuthRequests(), 0u);

  // 60 s left and a usable refresh token: refreshed.
  env_.clock().Advance(1s);
  // Sets the expiries the server will give out with the next tokens. The new one must lie well
  // ahead, or the second call below would refresh again.
  server_.SetTokenExpiries("2026-03-14T14:00:00Z", "2026-04-14T12:00:00Z");
  EXPECT_TRUE(session().RefreshBearer());
  EXPECT_EQ(AuthRequests(), 1u);
  EXPECT_EQ(settings_.auth_access_expires_at, "2026-03-14T14:00:00Z");
  EXPECT_TRUE(session().GetStatus().signed_in);
  EXPECT_EQ(worker_.bearer(), session().GetStatus().access_token);
  // A second caller right after finds the new token valid and sends nothing.
  EXPECT_TRUE(session().RefreshBearer());
  EXPECT_EQ(AuthRequests(), 1u);

  // Service trouble (500, 400, no answer): false and nothing changes.
  settings_.auth_access_expires_at = "";  // never "valid": every call tries the refresh
  const auto before = session().GetStatus();
  // Three kinds of trouble that say nothing about the refresh token itself, so the user must stay
  // signed in with the old access token. Each call still sends one request, taking the count from
  // 1 to 4.
  for (auto answer : {FakeAnswer::Json(500, "{}"), FakeAnswer::Json(400, "{}"), FakeAnswer::Reset()}) {
    server_.Script("POST", "/api/auth/native/refresh", answer);
    EXPECT_FALSE(session().RefreshBearer());
    EXPECT_EQ(session().GetStatus().access_token, before.access_token);
    EXPECT_EQ(settings_.auth_mode, "user_token");
  }
  EXPECT_EQ(AuthRequests(), 4u);

  // Refused (401): signed out, entries gone, fields emptied and saved, device id kept, the
  // worker keeps running with an empty token.
  server_.Script("POST", "/api/auth/native/refresh", FakeAnswer::Json(401, "{}"));
  EXPECT_FALSE(session().RefreshBearer());
  EXPECT_EQ(creds_.size(), 0u);
  EXPECT_EQ(settings_.auth_mode, "");
  EXPECT_EQ(settings_.auth_user_email, "");
  EXPECT_EQ(settings_.auth_user_id, "");
  EXPECT_EQ(settings_.auth_refresh_expires_at, "");
  EXPECT_EQ(settings_.auth_device_id, "dev-1");
  EXPECT_EQ(ConfigJson()["auth_mode"], "");
  EXPECT_EQ(ConfigJson()["auth_device_id"], "dev-1");
  const auto status = session().GetStatus();
  EXPECT_FALSE(status.signed_in);
  EXPECT_EQ(status.error_message, "");
  // The empty token is handed over with bearer mode still on, so the running worker does not slip
  // into upload-token mode after a sign-out.
  EXPECT_EQ(worker_.bearer(), "");
  EXPECT_TRUE(worker_.bearer_mode());
  EXPECT_TRUE(worker_.IsRunning());
}

TEST_F(AuthSessionTest, RefreshBearerWithoutAUsableRefreshToken) {
  // The access token has 30 s left while the refresh token ran out an hour ago.
  const auto pair = SeedSignedIn("2026-03-14T12:00:30Z", "2026-03-14T11:00:00Z");
  EXPECT_TRUE(session().RefreshBearer());  // 30 s left, refresh expired: still usable
  // One second past the access expiry, so the answer turns to false; with the refresh token known
  // to be expired, no request is spent on it.
  env_.clock().Advance(31s);
  EXPECT_FALSE(session().RefreshBearer());  // expired and nothing to refresh with
  EXPECT_EQ(AuthRequests(), 0u);

  // An unreadable refresh expiry does not make the refresh token unusable.
  settings_.auth_refresh_expires_at = "later";
  server_.SetTokenExpiries("2026-03-14T14:00:00Z", "2026-04-14T12:00:00Z");
  EXPECT_TRUE(session().RefreshBearer());
  EXPECT_EQ(AuthRequests(), 1u);
  EXPECT_NE(session().GetStatus().access_token, pair.access_token);
}

// Pins the limit on both sides: from 12:00:00, 30 s left is due and 31 s is not, and an expiry in
// the past is due as well. An empty or unreadable expiry is never due here, although RefreshBearer
// itself does try a refresh with one. The mode is compared with its case, so USER_TOKEN does not
// count.
TEST_F(AuthSessionTest, RefreshIsDueWithinThirtySeconds) {
  const struct {
    const char* mode;
    const char* expiry;
    bool due;
  } cases[] = {
      {"user_token", "2026-03-14T12:00:30Z", true},  {"user_token", "2026-03-14T12:00:31Z", false},
      {"user_token", "2026-03-14T11:00:00Z", true},  {"user_token", "", false},
      {"user_token", "whenever", false},             {"USER_TOKEN", "2026-03-14T12:00:10Z", false},
      {"", "2026-03-14T12:00:10Z", false},
  };
  for (const auto& c : cases) {
    settings_.auth_mode = c.mode;
    // Writing to the fixture's settings is enough between calls, because the session works on them
    // through a pointer.
    settings_.auth_access_expires_at = c.expiry;
    EXPECT_EQ(session().IsRefreshDue(), c.due) << c.mode << " " << c.expiry;
  }
  // The check looks at settings and clock alone and sends nothing.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(AuthSessionTest, StartUpTakesStoredTokensOver) {
  // 91 s left (at 90 s it is no longer "valid for 90 s more").
  const auto pair = SeedSignedIn("2026-03-14T12:01:31Z", "2026-04-13T12:00:00Z");
  session().ApplyAuthMode();
  auto status = session().GetStatus();
  EXPECT_TRUE(status.signed_in);
  EXPECT_EQ(status.email, "driver@example.com");
  EXPECT_EQ(status.access_token, pair.access_token);
  // 91 s is shown as 1m: the remaining seconds are dropped.
  EXPECT_EQ(status.access_expires_text, "2026-03-14 12:01:31 local (faltan 1m)");
  EXPECT_EQ(worker_.bearer(), pair.access_token);
  EXPECT_TRUE(worker_.bearer_mode());
  EXPECT_EQ(server_.request_count(), 0u);
}

// Covers the gap between two limits. With 80 s left the tokens fall short of the 90 s that
// start-up asks for, yet are above the 60 s at which RefreshBearer sends a request, so start-up
// ends neither signed in nor refreshed.
TEST_F(AuthSessionTest, StartUpBetweenSixtyAndNinetySecondsWaitsForTheDueRefresh) {
  SeedSignedIn("2026-03-14T12:01:20Z", "2026-04-13T12:00:00Z");  // 80 s
  session().ApplyAuthMode();
  EXPECT_FALSE(session().GetStatus().signed_in);
  EXPECT_EQ(worker_.starts(), 0);
  EXPECT_EQ(server_.request_count(), 0u);

  // The engine's periodic check: due once less than 30 s are left.
  EXPECT_FALSE(session().IsRefreshDue());
  // 80 s less 51 s leaves 29 s, inside both the 30 s limit of IsRefreshDue and the 60 s limit of
  // RefreshBearer.
  env_.clock().Advance(51s);
  ASSERT_TRUE(session().IsRefreshDue());
  server_.SetTokenExpiries("2026-03-14T13:00:00Z", "2026-04-14T12:00:00Z");
  EXPECT_TRUE(session().RefreshBearer());
  EXPECT_TRUE(session().GetStatus().signed_in);
  // Start-up had left the worker alone, so this first start comes from the refresh.
  EXPECT_EQ(worker_.starts(), 1);
  EXPECT_FALSE(session().IsRefreshDue());
}

// Two kinds of start-up without a session. Expired tokens are an ordinary state and give no error
// text; a missing device id is reported, because the stored entries cannot be named without it.
TEST_F(AuthSessionTest, StartUpWithoutUsableTokensOrDeviceId) {
  SeedSignedIn("2026-03-14T11:00:00Z", "2026-03-14T11:30:00Z");
  session().ApplyAuthMode();
  auto status = session().GetStatus();
  EXPECT_FALSE(status.signed_in);
  EXPECT_EQ(status.error_message, "");
  EXPECT_EQ(worker_.starts(), 0);
  EXPECT_EQ(server_.request_count(), 0u);

  settings_.auth_device_id.clear();
  session().ApplyAuthMode();
  status = session().GetStatus();
  EXPECT_EQ(status.error_message, "Falta auth_device_id");
  // The e-mail comes from the settings and stays visible although nobody is signed in.
  EXPECT_EQ(status.email, "driver@example.com");
  EXPECT_EQ(worker_.starts(), 0);
}

// With no user_token mode set, the configured upload token goes to the worker with bearer mode
// off, and the status stays signed out.
TEST_F(AuthSessionTest, StartUpInUploadTokenMode) {
  settings_.token = "upload-token-1";
  session().ApplyAuthMode();
  EXPECT_EQ(worker_.starts(), 1);
  EXPECT_EQ(worker_.bearer(), "upload-token-1");
  EXPECT_FALSE(worker_.bearer_mode());
  EXPECT_FALSE(session().GetStatus().signed_in);

  // A base-address change: the engine edits the shared fields, then asks again; the running
  // worker is not restarted.
  session().WithSettings([&](omb::CaptureSettings& s) {
    s.server_url = "https://other.example";
    s.token = "changed";
  });
  session().ApplyAuthMode();
  EXPECT_EQ(worker_.starts(), 1);
  // Still the first token: asking again neither restarts a running worker nor hands it the changed
  // one.
  EXPECT_EQ(worker_.bearer(), "upload-token-1");
}

// Each call lacks one of the two conditions. The start count only grows, so one check at the end
// covers both.
TEST_F(AuthSessionTest, UploadTokenModeNeedsTokenAndUploads) {
  session().ApplyAuthMode();  // no token
  settings_.token = "t";
  settings_.api_enabled = false;
  session().ApplyAuthMode();
  EXPECT_EQ(worker_.starts(), 0);
}

TEST_F(AuthSessionTest, SignOutRevokesAndClearsButKeepsTheDeviceId) {
  ASSERT_TRUE(session().SignInWithPassword("driver@example.com", "hunter2"));
  // Read before the sign-out, which deletes the entry; the logout body is compared with it below.
  const std::string refresh =
      creds_.Read(std::string("ombrelio/client_nvx_iracing/refresh/") + kDeviceAtStart);
  session().SignOut();
  const auto logout = server_.requests().back();
  EXPECT_EQ(logout.path, "/api/auth/native/logout");
  EXPECT_EQ(logout.body, "{\"refresh_token\":\"" + refresh + "\"}");
  EXPECT_EQ(creds_.size(), 0u);
  EXPECT_FALSE(session().GetStatus().signed_in);
  EXPECT_EQ(worker_.bearer(), "");
  EXPECT_EQ(settings_.auth_device_id, kDeviceAtStart);

  // Nothing stored: no logout request, the clean-up still runs.
  const auto count = server_.request_count();
  session().SignOut();
  // An unchanged count shows that a logout is sent only when there is a refresh token to revoke.
  EXPECT_EQ(server_.request_count(), count);

  // A failed logout does not stop the local sign-out.
  ASSERT_TRUE(session().SignInWithPassword("driver@example.com", "hunter2"));
  // The server refuses the logout, yet the entries and the mode must be cleared all the same, or a
  // user could not sign out during an outage.
  server_.Script("POST", "/api/auth/native/logout", FakeAnswer::Json(503, "{}"));
  session().SignOut();
  EXPECT_EQ(creds_.size(), 0u);
  EXPECT_EQ(settings_.auth_mode, "");
  EXPECT_EQ(settings_.auth_device_id, kDeviceAtStart);  // reused by the next sign-in
}

// What the sync worker does around one bearer request: refresh when due, one repeat after 401.
struct FakeUploader {
  FakeCloudServer& server;
  omb::AuthSession& session;
  FakeWorker& worker;
  int capture = 0;

  omb::HttpResponse Post(const std::string& token) {
    // Gives {"local_capture_id":"cap-1","session":{}} for the first upload.
    const std::string doc = R"({"local_capture_id":"cap-)" + std::to_string(capture) +
                            R"(","session":{}})";
    return omb::HttpPostJson(omb::HttpClient{}, server.url(), "/api/ingest/sessions/start", doc,
                             token, worker.bearer_mode());
  }
  omb::HttpResponse UploadOnce() {
    // Counted per upload and not per post, so the repeat after a 401 sends the same capture id.
    ++capture;
    // The result is ignored on purpose of the flow: if the refresh fails, the post still goes out
    // with whatever token the worker holds.
    if (worker.bearer_mode() && session.IsRefreshDue()) session.RefreshBearer();
    auto r = Post(worker.bearer());
    // Repeats once at most; a second 401 goes back to the caller. The token is read from the
    // worker again, since the refresh has replaced it there.
    if (!r.ok && r.status == 401 && worker.bearer_mode() && session.RefreshBearer()) {
      r = Post(worker.bearer());
    }
    return r;
  }
};

TEST_F(AuthSessionTest, EndToEndSignInUploadRefreshSignOut) {
  FakeUploader uploader{server_, session(), worker_};
  ASSERT_TRUE(session().SignInWithPassword("driver@example.com", "hunter2"));
  const std::string first = worker_.bearer();
  EXPECT_TRUE(uploader.UploadOnce().ok);
  EXPECT_EQ(server_.requests().back().Header("Authorization"), "Bearer " + first);

  // 50 s before the expiry the service has already dropped the token: 401, refresh, repeat.
  env_.clock().Advance(59min + 10s);
  // At 12:59:10 the token has 50 s left. That is not due for the check before the post, so the old
  // token is sent and refused; it is below 60 s, so RefreshBearer really asks the server. With
  // more than 60 s left it would return true without a request.
  server_.RevokeAccessTokens();
  server_.SetTokenExpiries("2026-03-14T14:00:00Z", "2026-04-14T12:00:00Z");
  const auto repeated = uploader.UploadOnce();
  EXPECT_TRUE(repeated.ok) << repeated.error;
  EXPECT_NE(worker_.bearer(), first);
  EXPECT_EQ(server_.requests_to("/api/auth/native/refresh").size(), 1u);
  EXPECT_EQ(server_.requests().back().Header("Authorization"), "Bearer " + worker_.bearer());

  session().SignOut();
  // Taken after the sign-out, so the logout request is already part of the count.
  const std::size_t auth_requests = AuthRequests();
  // Signed out: the worker goes on without authorisation and nothing asks for tokens again.
  EXPECT_EQ(uploader.UploadOnce().status, 401);
  // An empty token sends neither kind of authorisation header, rather than one with an empty
  // value.
  EXPECT_FALSE(server_.requests().back().HasHeader("Authorization"));
  EXPECT_FALSE(server_.requests().back().HasHeader("X-Upload-Token"));
  EXPECT_EQ(AuthRequests(), auth_requests);
}

// Neither tokens nor the password reach any file the program writes.
TEST_F(AuthSessionTest, SecretsNeverReachFiles) {
  ASSERT_TRUE(session().SignInWithPassword("driver@example.com", "hunter2"));
  const std::string access = session().GetStatus().access_token;
  const std::string refresh =
      creds_.Read(std::string("ombrelio/client_nvx_iracing/refresh/") + kDeviceAtStart);
  env_.clock().Advance(59min + 40s);
  // 20 s are left, so this call fetches a second access token, which is searched for as well.
  ASSERT_TRUE(session().RefreshBearer());
  const std::string access2 = session().GetStatus().access_token;
  session().SignOut();

  // Counts the files read, because a scan of an empty directory would pass without proving
  // anything.
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(env_.root())) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string text = qvtest::ReadText(e.path());
    for (const std::string& secret : {access, refresh, access2, std::string("hunter2")}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << e.path();
    }
  }
  EXPECT_GE(files, 1u);  // config.json at least
}

// The sync worker's refresh runs against sign-out, sign-in and the status reads of the UI.
// Meant to be run under ThreadSanitizer too (see the issue note).
TEST_F(AuthSessionTest, RefreshRacesSignOutAndStatusReads) {
  ASSERT_TRUE(session().SignInWithPassword("driver@example.com", "hunter2"));
  env_.clock().Advance(59min + 30s);  // every refresh sends a request
  std::atomic<bool> stop{false};
  std::thread worker_thread([&] {
    for (int i = 0; i < 15; ++i) {
      (void)session().IsRefreshDue();
      (void)session().RefreshBearer();
    }
  });
  std::thread ui_thread([&] {
    // Reads until told to stop, so status reads overlap with the refreshes and sign-ins for the
    // whole run. A status that is signed in but has no token would be a half-finished update.
    while (!stop.load()) {
      const auto s = session().GetStatus();
      if (s.signed_in) {
        EXPECT_FALSE(s.access_token.empty());
      }
    }
  });
  for (int i = 0; i < 5; ++i) {
    session().SignOut();
    (void)session().SignInWithPassword("driver@example.com", "hunter2");
  }
  // The refresh thread ends by itself after 15 rounds and is joined first; stopping the reader
  // earlier would leave the last refreshes without a concurrent reader.
  worker_thread.join();
  stop = true;
  ui_thread.join();
  // The final state agrees with itself.
  const auto s = session().GetStatus();
  // Which side wins is not fixed, so the test asks for agreement between status, settings and
  // store, not for a certain outcome. The settings can be read directly here because both threads
  // have been joined.
  EXPECT_EQ(s.signed_in, settings_.auth_mode == "user_token");
  if (s.signed_in) {
    EXPECT_EQ(creds_.Read(std::string("ombrelio/client_nvx_iracing/access/") + kDeviceAtStart),
              s.access_token);
  }
}

}  // namespace
