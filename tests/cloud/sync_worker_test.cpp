// The sync worker against the loopback fake cloud server: the order and headers of its
// requests, the statuses it records, refusals, the repeat after 401, back-off, sign-out and
// stopping during a hanging request.

#include "capture/cloud/sync_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "capture/cloud/ingest.h"
#include "capture/common/crash_log.h"
#include "platform/utf8.h"
#include "tests/store/batch_fixture.h"
#include "tests/support/crash_log_lines.h"
#include "tests/support/faulty_vfs.h"
#include "tests/support/http_reply.h"
#include "tests/support/obey_file_modes.h"
#include "tests/support/patience.h"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;
using qvtest::FakeAnswer;
namespace fs = std::filesystem;

using qvtest::Reply;

TEST(SyncWorkerText, ClassifyServerErrorTable) {
  const struct {
    int status;
    const char* stage;
    bool quarantine;
    const char* code;
  } cases[] = {
      {400, "batch", true, "HTTP_400_BAD_REQUEST"}, {403, "start", true, "HTTP_403_FORBIDDEN"},
      {404, "batch", true, "HTTP_404_NOT_FOUND"},   {409, "start", true, "HTTP_409_CONFLICT"},
      {409, "batch", true, "HTTP_409_CONFLICT"},    {410, "batch", true, "HTTP_410_GONE"},
      {413, "batch", true, "PAYLOAD_TOO_LARGE"},    {415, "start", true, "HTTP_415_UNSUPPORTED_MEDIA"},
      {422, "start", true, "MANIFEST_INVALID"},     {422, "batch", true, "BATCH_INVALID"},
      {422, "Start", true, "BATCH_INVALID"},        {401, "start", false, ""},
      {408, "batch", false, ""},                    {429, "batch", false, ""},
      {500, "start", false, ""},                    {503, "batch", false, ""},
      {0, "batch", false, ""},                      {-1, "batch", false, ""},
  };
  for (const auto& c : cases) {
    const omb::ServerErrorClass cls = omb::ClassifyServerError(c.status, c.stage);
    EXPECT_EQ(cls.quarantine, c.quarantine) << c.status << c.stage;
    EXPECT_EQ(cls.code, c.code) << c.status << c.stage;
  }
}

TEST(SyncWorkerText, ParseErrorBodyTable) {
  const struct {
    omb::HttpResponse response;
    std::string expected;
  } cases[] = {
      {Reply(400, R"({"code":"X","detail":"bad"})"), "HTTP 400 X: bad"},
      {Reply(400, R"({"detail":"bad"})"), "HTTP 400 bad"},
      {Reply(400, R"({"code":"X"})"), "HTTP 400 X"},
      {Reply(400, "not json"), "HTTP 400"},
      {Reply(400, R"(["code"])"), "HTTP 400"},
      {Reply(400, R"({"code":7,"detail":null})"), "HTTP 400"},
      {Reply(400, ""), "HTTP 400"},
      {Reply(0, "", "WinHttpSendRequest failed"), "WinHttpSendRequest failed"},
      {Reply(-3, "", "-"), "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(omb::ParseErrorBody(c.response), c.expected);
  omb::HttpResponse bare;
  bare.status = -3;
  EXPECT_EQ(omb::ParseErrorBody(bare), "HTTP -3");

  // Over 240 bytes: cut back to a character boundary, then "...".
  std::string detail(225, 'd');
  detail += "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // é x 8
  const std::string text =
      omb::ParseErrorBody(Reply(400, json{{"code", "C"}, {"detail", detail}}.dump()));
  // "HTTP 400 C: " is 12 bytes, so byte 240 falls inside an é.
  EXPECT_EQ(text.size(), 239u + 3u);
  EXPECT_EQ(text.substr(text.size() - 3), "...");
  EXPECT_TRUE(platform::IsValidUtf8(text));
  const std::string ascii = omb::ParseErrorBody(Reply(400, json{{"detail", std::string(300, 'x')}}.dump()));
  EXPECT_EQ(ascii, "HTTP 400 " + std::string(231, 'x') + "...");
}

TEST(SyncWorkerText, TruncateHttpBodyAndJsonStringField) {
  EXPECT_EQ(omb::TruncateHttpBody("abc", false), "");
  EXPECT_EQ(omb::TruncateHttpBody("", true), "");
  EXPECT_EQ(omb::TruncateHttpBody(std::string(512, 'a'), true), std::string(512, 'a'));
  EXPECT_EQ(omb::TruncateHttpBody(std::string(600, 'a'), true), std::string(512, 'a') + "...");
  const std::string cut = omb::TruncateHttpBody(std::string(511, 'a') + "\xE2\x82\xAC" + "zz", true);
  EXPECT_EQ(cut, std::string(511, 'a') + "...");

  EXPECT_EQ(omb::JsonStringField(R"({"capture_id":"c1"})", "capture_id"), "c1");
  EXPECT_EQ(omb::JsonStringField(R"({"capture_id":5})", "capture_id"), "");
  EXPECT_EQ(omb::JsonStringField(R"(["capture_id"])", "capture_id"), "");
  EXPECT_EQ(omb::JsonStringField("", "capture_id"), "");
  EXPECT_EQ(omb::JsonStringField("{", "capture_id"), "");

  for (const char* ok : {"srv-cap-1", "A.b_c~d-9", "x"}) EXPECT_TRUE(omb::IsSafeServerCaptureId(ok));
  for (std::string bad : {std::string(), std::string("../x"), std::string("a/b"),
                          std::string("a?b"), std::string("a b"), std::string("a%2F"),
                          std::string(129, 'a'), std::string("\xC3\xA9")}) {
    EXPECT_FALSE(omb::IsSafeServerCaptureId(bad)) << bad;
  }
  EXPECT_TRUE(omb::IsSafeServerCaptureId(std::string(128, 'a')));
}

class SyncWorkerTest : public storetest::BatchTest {
 protected:
  void SetUp() override {
    BatchTest::SetUp();
    MakeLogger(false);
    omb::SyncWaits waits;
    waits.no_targets = 50ms;
    waits.idle_pass = 50ms;
    waits.pending_limit = 20ms;
    waits.max_backoff = 400ms;
    worker_.SetWaits(waits);
    waits_ = waits;
  }
  void TearDown() override { worker_.Stop(); }

  void MakeLogger(bool include_bodies) {
    omb::LoggingSettings ls;
    ls.dir = env_.root() / "logs" / std::to_string(++logger_serial_);
    fs::create_directories(ls.dir);
    ls.include_http_bodies = include_bodies;
    log_dir_ = ls.dir;
    logger_ = std::make_shared<omb::TelemetryLogger>(ls);
    worker_.SetLogger(logger_);
  }

  // A built session with `laps` closed laps: batches 1 .. laps + 1.
  std::string Session(int laps) {
    const std::string s = NewSession();
    for (int lap = 1; lap <= laps; ++lap) w().AddSamples(s, w().AddLap(s, lap, "closed"), 3);
    EXPECT_TRUE(store_.BuildUploadBatches(s, settings_, 0));
    return s;
  }

  std::vector<omb::SyncTarget> Server(const std::string& token = "") {
    return {{"server", server_.url(), token, true}};
  }
  void StartUploadToken() { worker_.Start(Server(), "upload-token-1", false); }

  std::string Status(const std::string& batch_id) {
    return w().peer().Text("SELECT status FROM local_upload_batches WHERE batch_id='" + batch_id +
                           "'");
  }
  std::string Error(const std::string& batch_id) {
    return w().peer().Text("SELECT error FROM local_upload_batches WHERE batch_id='" + batch_id +
                           "'");
  }
  std::string SyncStatus(const std::string& s) {
    return w().peer().Text("SELECT sync_status FROM local_sessions WHERE local_session_id='" + s +
                           "'");
  }

  static bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = qvtest::kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  // Upload-channel records (or those of another channel: "runtime"), optionally of one event.
  std::vector<json> Records(const std::string& event = "", const std::string& channel = "upload") {
    std::vector<json> out;
    for (const auto& entry : fs::directory_iterator(log_dir_)) {
      if (entry.path().filename().string().rfind("iracing-" + channel + "-", 0) != 0) continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        json r = json::parse(line);
        if (event.empty() || r["event"] == event) out.push_back(std::move(r));
      }
    }
    return out;
  }

  // The program started again on the same data folder: a store and a worker of their own, the
  // store's start made as the engine makes it (what still holds a session back said), the
  // worker started with the upload token. The fixture's store is closed meanwhile and opened
  // again when the run ends.
  struct NextRun {
    explicit NextRun(SyncWorkerTest& test, bool send_quarantine) : test(test) {
      test.worker_.Stop();
      test.store_.Close();
      store.SetLogger(test.logger_);
      EXPECT_TRUE(store.Open(test.path_));
      EXPECT_TRUE(store.EnsureSchema());
      store.ResetUploadingToPending();
      store.RecoverInterrupted();
      store.SayStandingQuarantines(send_quarantine);
      worker.SetLogger(test.logger_);
      worker.SetWaits(test.waits_);
      worker.SetBatchParameters(4, send_quarantine);
      worker.Start(test.Server(), "upload-token-1", false);
    }
    ~NextRun() {
      worker.Stop();
      store.Close();
      test.OpenStore();
    }
    SyncWorkerTest& test;
    omb::LocalSessionStore store;
    omb::SyncWorker worker{store};
  };

  // Something refused waits `wait` of the test's clock before it is sent again: `sent()` stays
  // at `count` while the clock stands still and at 1 ms short of the wait (the worker looking
  // meanwhile, however often it gets to), and the clock is then moved on to the end of the wait.
  void HeldUntil(std::chrono::milliseconds wait, const std::function<std::size_t()>& sent,
                 std::size_t count) {
    std::this_thread::sleep_for(300ms);
    env_.clock().Advance(wait - 1ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sent(), count) << "sent again before its wait of " << wait.count() << " ms";
    env_.clock().Advance(1ms);
  }

  std::string FinishPath(const std::string& s) {
    return "/api/ingest/sessions/" +
           w().peer().Text("SELECT server_capture_id FROM local_sessions WHERE local_session_id='" +
                           s + "'") +
           "/finish";
  }
  std::string LastError(const std::string& s) {
    return w().peer().Text("SELECT last_error FROM local_sessions WHERE local_session_id='" + s +
                           "'");
  }

  qvtest::FakeCloudServer server_;
  std::shared_ptr<omb::TelemetryLogger> logger_;
  fs::path log_dir_;
  int logger_serial_ = 0;
  omb::SyncWaits waits_;
  omb::SyncWorker worker_{store_};
};

// A worker resting after a pass that found nothing looks again when woken: batches made
// meanwhile go out at once, not after the rest (ten minutes here).
TEST_F(SyncWorkerTest, WakeEndsTheRestAfterAnIdlePass) {
  omb::SyncWaits waits;
  waits.idle_pass = 10min;
  worker_.SetWaits(waits);
  const std::string first = Session(1);
  StartUploadToken();
  ASSERT_TRUE(Eventually([&] { return SyncStatus(first) == "finished"; }));
  // Nothing left: the worker rests. A session is packed and the worker told.
  const std::string second = Session(1);
  worker_.Wake();
  EXPECT_TRUE(Eventually([&] { return SyncStatus(second) == "finished"; }));
}

TEST_F(SyncWorkerTest, UploadsASessionInOrderAndFinishesIt) {
  const std::string s = Session(2);  // batches 1-3
  const std::string start_doc = *omb::BuildIngestStartDocument(store_, s);
  StartUploadToken();
  ASSERT_TRUE(Eventually([&] { return SyncStatus(s) == "finished"; }));
  worker_.Stop();

  const auto requests = server_.requests();
  std::vector<std::string> paths;
  for (const auto& r : requests) paths.push_back(r.method + " " + r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"POST /api/ingest/sessions/start",
                                             "POST /api/ingest/sessions/srv-cap-1/batches",
                                             "POST /api/ingest/sessions/srv-cap-1/batches",
                                             "POST /api/ingest/sessions/srv-cap-1/batches",
                                             "POST /api/ingest/sessions/srv-cap-1/finish"}));
  EXPECT_EQ(requests[0].body, start_doc);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json; charset=utf-8");
  for (int i = 1; i <= 3; ++i) {
    const auto& r = requests[static_cast<std::size_t>(i)];
    const std::string file = w().peer().Text(
        "SELECT payload_path FROM local_upload_batches WHERE sequence=" + std::to_string(i));
    EXPECT_EQ(r.body, omb::ReadFileBytes(file));
    EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(r.Header("X-Payload-Sha256"), qvtest::Sha256Hex(r.body));
    EXPECT_EQ(r.Header("X-Payload-Size"), std::to_string(r.body.size()));
    EXPECT_EQ(r.Header("X-Upload-Token"), "upload-token-1");
    EXPECT_FALSE(r.HasHeader("Authorization"));
    EXPECT_EQ(json::parse(qvtest::Gunzip(r.body).value_or("{}"))["sequence"], i);
  }
  EXPECT_EQ(requests[4].body, *omb::BuildIngestFinishDocument(store_, s));
  EXPECT_TRUE(server_.IsFinished("srv-cap-1"));
  EXPECT_EQ(server_.AcceptedBatches("srv-cap-1").size(), 3u);

  EXPECT_EQ(w().peer().Rows("SELECT DISTINCT status FROM local_upload_batches"),
            (std::vector<std::vector<std::string>>{{"synced"}}));
  EXPECT_EQ(w().peer().Rows("SELECT DISTINCT status FROM local_sync_queue"),
            (std::vector<std::vector<std::string>>{{"synced"}}));
  EXPECT_EQ(w().peer().Text("SELECT server_capture_id FROM local_sessions"), "srv-cap-1");
  EXPECT_EQ(worker_.uploaded_batches(), 3);
  EXPECT_EQ(worker_.failed_requests(), 0);
  EXPECT_FALSE(store_.Stats().last_sync_at.empty());

  auto started = Records("sync.worker.started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["target_count"], 1);
  EXPECT_EQ(started[0]["bearer_mode"], false);
  auto requested = Records("sync.request.started");
  ASSERT_EQ(requested.size(), 4u);
  EXPECT_EQ(requested[0]["stage"], "start");
  EXPECT_EQ(requested[0]["capture_id"], s.substr(8));
  EXPECT_EQ(requested[3]["stage"], "batch");
  EXPECT_EQ(requested[3]["sequence"], 3);
  EXPECT_EQ(requested[3]["server_capture_id"], "srv-cap-1");
  EXPECT_EQ(requested[3]["batch_id"], s + "-batch-3");
  EXPECT_TRUE(Records("sync.request.failed").empty());
  EXPECT_EQ(Records("sync.worker.stopped").size(), 1u);
}

using qvtest::CrashLogLinesWith;

// Refusals that no retry can fix quarantine the batch, which is said once with the cloud's
// answer, the session it holds back and what to do; the others leave it "failed" and it is sent
// again after the back-off, here successfully, and nothing is said.
TEST_F(SyncWorkerTest, RefusalsAndRetries) {
  struct Case {
    const char* route;
    FakeAnswer answer;
    const char* final_status;
    const char* error;  // for quarantine
    int http_status;
  };
  const std::string refusal = R"({"code":"C","detail":"no"})";
  const Case cases[] = {
      {"/api/ingest/sessions/start", FakeAnswer::Json(422, refusal), "quarantine",
       "MANIFEST_INVALID: HTTP 422 C: no", 422},
      {"/api/ingest/sessions/*/batches", FakeAnswer::Json(422, refusal), "quarantine",
       "BATCH_INVALID: HTTP 422 C: no", 422},
      {"/api/ingest/sessions/*/batches", FakeAnswer::Json(413, "{}"), "quarantine",
       "PAYLOAD_TOO_LARGE: HTTP 413", 413},
      {"/api/ingest/sessions/*/batches", FakeAnswer::Json(409, refusal), "quarantine",
       "HTTP_409_CONFLICT: HTTP 409 C: no", 409},
      {"/api/ingest/sessions/*/batches", FakeAnswer::Json(500, refusal), "synced", "", 500},
      {"/api/ingest/sessions/start", FakeAnswer::Json(429, "{}"), "synced", "", 429},
      {"/api/ingest/sessions/*/batches", FakeAnswer::Reset(), "synced", "", 0},
  };
  store_.SetLogger(logger_);
  int failed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + std::to_string(c.http_status));
    const std::string s = Session(1);
    const std::string batch = s + "-batch-1";
    server_.Script("POST", c.route, c.answer);
    StartUploadToken();
    if (std::string(c.final_status) == "quarantine") {
      ASSERT_TRUE(Eventually([&] { return Status(batch) == "quarantine"; }));
      worker_.Stop();
      EXPECT_EQ(Error(batch), c.error);
      EXPECT_NE(SyncStatus(s), "finished");
      EXPECT_EQ(Status(s + "-batch-2"), "pending");
      const std::vector<std::string> said = CrashLogLinesWith("session " + s);
      ASSERT_EQ(said.size(), 1u);
      const std::string answer = std::string(c.error).substr(std::string(c.error).find("HTTP "));
      for (const std::string& part :
           {"the cloud refused batch 1 of session " + s + " for good (" + answer + ")",
            "holds session " + s + " back (its 1 later batch waits behind it",
            std::string("set \"send_quarantine\": true in config.json")}) {
        EXPECT_NE(said[0].find(part), std::string::npos) << part << "\n" << said[0];
      }
      std::string last_error;  // the diagnostics'
      logger_->CopyLastError(last_error);
      EXPECT_EQ(last_error.rfind("the cloud refused batch 1 of session " + s, 0), 0u) << last_error;
      const std::vector<json> events = Records("local_store.upload_quarantined", "runtime");
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back()["batch_id"], batch);
      EXPECT_EQ(events.back()["level"], "error");
    } else {
      ASSERT_TRUE(Eventually([&] { return SyncStatus(s) == "finished"; }));
      worker_.Stop();
      EXPECT_EQ(Status(batch), "synced");
      EXPECT_TRUE(CrashLogLinesWith("session " + s).empty());
    }
    EXPECT_EQ(worker_.failed_requests(), ++failed);
    auto records = Records("sync.request.failed");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["http_status"], c.http_status);
    EXPECT_EQ(records.back()["capture_id"], s.substr(8));
    EXPECT_EQ(records.back()["http_body"], "");  // bodies are not logged by default
    EXPECT_EQ(records.back()["level"], "error");
  }
}

TEST_F(SyncWorkerTest, UnauthorisedInBearerModeIsRepeatedOnceWithARefreshedToken) {
  const std::string s = Session(0);
  const qvtest::TokenPair stale = server_.IssueTokens();
  server_.RevokeAccessTokens();
  std::atomic<int> refreshes{0};
  std::string fresh = server_.IssueTokens().access_token;
  worker_.SetBearerCallbacks(
      [&] {
        ++refreshes;
        worker_.SetBearer(fresh, true);
        return true;
      },
      [] { return false; });
  worker_.Start(Server("ignored-in-bearer-mode"), stale.access_token, true);
  ASSERT_TRUE(Eventually([&] { return SyncStatus(s) == "finished"; }));
  worker_.Stop();
  EXPECT_EQ(refreshes.load(), 1);
  auto starts = server_.requests_to("/api/ingest/sessions/start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].Header("Authorization"), "Bearer " + stale.access_token);
  EXPECT_EQ(starts[1].Header("Authorization"), "Bearer " + fresh);
  EXPECT_FALSE(starts[1].HasHeader("X-Upload-Token"));  // the server target's token was dropped
  EXPECT_EQ(server_.requests_to("/api/ingest/sessions/*/batches").at(0).Header("Authorization"),
            "Bearer " + fresh);
}

TEST_F(SyncWorkerTest, SecondUnauthorisedAnswerLeavesTheBatchFailed) {
  const std::string s = Session(0);
  omb::SyncWaits slow;
  slow.idle_pass = std::chrono::hours(1);  // one attempt only before Stop, however slow the machine
  worker_.SetWaits(slow);
  std::atomic<int> refreshes{0};
  worker_.SetBearerCallbacks(
      [&] {
        ++refreshes;
        worker_.SetBearer("still-bad", true);
        return true;
      },
      nullptr);  // no "due" callback: the bearer is refreshed before each stage
  worker_.Start(Server(), "bad", true);
  ASSERT_TRUE(Eventually([&] { return Status(s + "-batch-1") == "failed"; }));
  worker_.Stop();
  EXPECT_EQ(server_.requests_to("/api/ingest/sessions/start").size(), 2u);
  EXPECT_EQ(Error(s + "-batch-1"), "HTTP 401 unauthorized: missing or invalid token");
  EXPECT_EQ(refreshes.load(), 2);  // before the start stage, then once after the 401
}

TEST_F(SyncWorkerTest, UnauthorisedInUploadTokenModeCallsNoCallback) {
  const std::string s = Session(0);
  omb::SyncWaits slow;
  slow.idle_pass = std::chrono::hours(1);
  worker_.SetWaits(slow);
  std::atomic<int> calls{0};
  worker_.SetBearerCallbacks([&] { return ++calls, true; }, [&] { return ++calls, true; });
  worker_.Start(Server(), "wrong-upload-token", false);
  ASSERT_TRUE(Eventually([&] { return Status(s + "-batch-1") == "failed"; }));
  worker_.Stop();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].Header("X-Upload-Token"), "wrong-upload-token");
}

TEST_F(SyncWorkerTest, StartReplyIds) {
  struct Case {
    std::string reply;
    std::string id;  // empty: no usable id
  };
  const Case cases[] = {
      {R"({"sync_session_id":"alt-7"})", "alt-7"},
      {R"({"capture_id":"","sync_session_id":"alt-8"})", "alt-8"},
      {R"({"capture_id":""})", ""},
      {R"({"capture_id":5})", ""},
      {R"({"capture_id":"../../admin"})", ""},
      {R"({"capture_id":")" + std::string(129, 'a') + R"("})", ""},
      {"not json", ""},
  };
  omb::SyncWaits slow;
  slow.idle_pass = std::chrono::hours(1);
  worker_.SetWaits(slow);
  server_.Script("POST", "/api/ingest/sessions/*/batches", FakeAnswer::Json(200, "{}"));
  server_.Script("POST", "/api/ingest/sessions/*/batches", FakeAnswer::Json(200, "{}"));
  server_.Script("POST", "/api/ingest/sessions/*/finish", FakeAnswer::Json(200, "{}"));
  server_.Script("POST", "/api/ingest/sessions/*/finish", FakeAnswer::Json(200, "{}"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const std::string s = Session(0);
    const std::size_t before = server_.request_count();
    server_.Script("POST", "/api/ingest/sessions/start", FakeAnswer::Json(200, c.reply));
    StartUploadToken();
    if (!c.id.empty()) {
      ASSERT_TRUE(Eventually([&] { return SyncStatus(s) == "finished"; }));
      EXPECT_EQ(w().peer().Text("SELECT server_capture_id FROM local_sessions WHERE "
                                "local_session_id='" + s + "'"),
                c.id);
      EXPECT_EQ(server_.requests().at(before + 1).path, "/api/ingest/sessions/" + c.id + "/batches");
    } else {
      ASSERT_TRUE(Eventually([&] { return Status(s + "-batch-1") == "failed"; }));
      worker_.Stop();
      EXPECT_EQ(Error(s + "-batch-1"), "sync start response missing capture_id");
      EXPECT_EQ(server_.request_count(), before + 1);  // no batch request
      EXPECT_EQ(SyncStatus(s), "pending");
      // Out of the way of the next case.
      w().peer().Exec("UPDATE local_upload_batches SET status='quarantine'");
      w().peer().Exec("UPDATE local_sync_queue SET status='quarantine'");
    }
    worker_.Stop();
  }
}

// Files missing at the head of the queue (a user freed disk space by deleting the batch files
// of the oldest sessions waiting to upload): those batches take no place in what is handed
// out, so every other waiting batch is sent, once, while the worker asks for its usual four
// batches a pass. Each missing file is said once, with its session and where it was looked for,
// however often it is looked for again; a file that comes back is sent.
TEST_F(SyncWorkerTest, MissingFilesOfTheOldestSessionsHoldNoOtherSessionBack) {
  constexpr int kSessions = 10;
  constexpr int kGone = 4;
  std::vector<std::string> sessions;
  std::size_t files_left = 0;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(Session(i % 3));  // 1 to 3 batches
    w().peer().Exec("UPDATE local_sessions SET started_at='2026-03-14T10:0" + std::to_string(i) +
                    ":00Z' WHERE local_session_id='" + sessions.back() + "'");
    if (i >= kGone) files_left += static_cast<std::size_t>(i % 3 + 1);
  }
  // Deleted; kept elsewhere so that one session's can be put back.
  const fs::path away = env_.root() / "deleted";
  fs::create_directories(away);
  for (int i = 0; i < kGone; ++i) fs::rename(PayloadDir(sessions[i]), away / sessions[i]);

  StartUploadToken();
  ASSERT_TRUE(Eventually([&] {
    for (int i = kGone; i < kSessions; ++i) {
      if (SyncStatus(sessions[i]) != "finished") return false;
    }
    return true;
  }));
  auto accepted_as_built = [&](const std::string& s, const fs::path& folder) {
    std::vector<std::string> files;
    for (int k = 1; fs::exists(folder / (s + "-batch-" + std::to_string(k) + ".json.gz")); ++k) {
      files.push_back(
          storetest::BatchText(folder / (s + "-batch-" + std::to_string(k) + ".json.gz")));
    }
    const std::string server_id = w().peer().Text(
        "SELECT server_capture_id FROM local_sessions WHERE local_session_id='" + s + "'");
    EXPECT_FALSE(files.empty()) << s;
    EXPECT_EQ(server_.AcceptedBatches(server_id), files) << s;
  };
  for (int i = kGone; i < kSessions; ++i) accepted_as_built(sessions[i], PayloadDir(sessions[i]));
  EXPECT_EQ(server_.requests_to("/api/ingest/sessions/*/batches").size(), files_left);
  for (int i = 0; i < kGone; ++i) {
    EXPECT_EQ(Status(sessions[i] + "-batch-1"), "pending") << i;
    EXPECT_EQ(SyncStatus(sessions[i]), "pending") << i;
    const fs::path file = PayloadDir(sessions[i]) / (sessions[i] + "-batch-1.json.gz");
    const std::vector<std::string> said = CrashLogLinesWith(file.filename().string());
    ASSERT_EQ(said.size(), 1u) << i;
    EXPECT_NE(said[0].find("session " + sessions[i] + " is missing"), std::string::npos) << said[0];
    EXPECT_NE(said[0].find(file.string()), std::string::npos) << said[0];
  }
  EXPECT_TRUE(store_.DamagedDatabaseNotice().empty());

  // One session's files put back: looked for again, found and sent.
  fs::rename(away / sessions[0], PayloadDir(sessions[0]));
  ASSERT_TRUE(Eventually([&] { return SyncStatus(sessions[0]) == "finished"; }));
  worker_.Stop();
  accepted_as_built(sessions[0], PayloadDir(sessions[0]));
  for (int i = 1; i < kGone; ++i) EXPECT_EQ(Status(sessions[i] + "-batch-1"), "pending") << i;
  EXPECT_EQ(worker_.failed_requests(), 0);
}

// A batch file this program may not read (mode 000, or another owner: what a run under sudo
// leaves), or one in a folder it may not search, is no damage: it is said once with the
// system's reason, the path, the owner and mode that keep it out of reach; nothing is set aside;
// the batch waits while the sessions after it go, and is sent once it can be read.
TEST_F(SyncWorkerTest, AFileThatCannotBeReadWaitsAndIsSentOnceItCanBe) {
  struct Case {
    const char* name;
    bool folder;  // else the file itself
  };
  for (const Case c : {Case{"the file", false}, Case{"its session folder", true}}) {
    SCOPED_TRACE(c.name);
    const std::string held = Session(1);
    const std::string after = Session(0);
    w().peer().Exec("UPDATE local_sessions SET started_at='2026-03-14T09:00:00Z' WHERE "
                    "local_session_id='" + held + "'");
    const fs::path file = PayloadDir(held) / (held + "-batch-1.json.gz");
    const fs::path closed = c.folder ? PayloadDir(held) : file;
    const fs::perms mode = fs::status(closed).permissions();
    fs::permissions(closed, fs::perms::none);
    const std::size_t posts_before = server_.requests_to("/api/ingest/sessions/*/batches").size();
    {
      qvtest::ObeyFileModes obey;
      if (!obey.obeyed()) GTEST_SKIP() << "file modes cannot be made to hold for root here";
      StartUploadToken();
    }
    ASSERT_TRUE(Eventually([&] { return SyncStatus(after) == "finished"; }));
    EXPECT_EQ(Status(held + "-batch-1"), "pending");
    EXPECT_EQ(server_.requests_to("/api/ingest/sessions/*/batches").size(), posts_before + 1);
    EXPECT_TRUE(store_.DamagedDatabaseNotice().empty()) << store_.DamagedDatabaseNotice();
    EXPECT_TRUE(storetest::DamagedFilesIn(path_.parent_path()).empty());
    const std::vector<std::string> said = CrashLogLinesWith(file.filename().string());
    ASSERT_EQ(said.size(), 1u);
    for (const std::string& part :
         {"batch 1 of session " + held + " cannot be read: " + file.string(),
          std::string("Permission denied"), closed.string(), std::string("mode 0000"),
          std::string("this program runs as")}) {
      EXPECT_NE(said[0].find(part), std::string::npos) << part << "\n" << said[0];
    }

    fs::permissions(closed, mode);
    ASSERT_TRUE(Eventually([&] { return SyncStatus(held) == "finished"; }));
    worker_.Stop();
    const std::string server_id = w().peer().Text(
        "SELECT server_capture_id FROM local_sessions WHERE local_session_id='" + held + "'");
    EXPECT_EQ(server_.AcceptedBatches(server_id),
              (std::vector<std::string>{
                  storetest::BatchText(file),
                  storetest::BatchText(PayloadDir(held) / (held + "-batch-2.json.gz"))}));
    EXPECT_EQ(worker_.failed_requests(), 0);
  }
}

// One byte of a batch file changed in place, its modification time put back (same inode and
// size), after the hand-out judged the file: found before it is sent again, or, when the change
// came between the hand-out and the read, by the cloud's refusal of the body as not its digest.
// Either way it is the file's damage here: said and kept aside as damage is, not sent again, and
// no quarantine.
TEST_F(SyncWorkerTest, AFileChangedInPlaceAfterItsHandOutIsFoundAndSaid) {
  auto flip_in_place = [](const fs::path& file) {
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const off_t at = before.st_size / 2;
    char byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, at), 1);
    byte = static_cast<char>(byte ^ 0x01);
    ASSERT_EQ(::pwrite(fd, &byte, 1, at), 1);
    ::close(fd);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  };
  enum class When { kAfterARefusal, kBeforeTheRead };
  const struct {
    const char* name;
    When changed;
  } cases[] = {
      {"refused (503), then changed", When::kAfterARefusal},
      {"changed between the hand-out and the read", When::kBeforeTheRead},
  };
  int folder = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A data folder of its own: a damaged database is kept aside once a run.
    worker_.Stop();
    store_.Close();
    writer_.reset();
    path_ = env_.root() / ("data-" + std::to_string(++folder)) / "spool" / path_.filename();
    settings_.queue_db_path = path_;
    OpenStore();
    writer_ = std::make_unique<storetest::Writer>(path_);
    const std::string s = Session(0);
    const std::string batch = s + "-batch-1";
    const fs::path file = PayloadDir(s) / (batch + ".json.gz");
    const std::size_t posts_before = server_.requests_to("/api/ingest/sessions/*/batches").size();
    omb::SyncWaits waits;
    waits.idle_pass = 50ms;
    waits.max_backoff = 400ms;
    if (c.changed == When::kAfterARefusal) {
      // Refused once, then nothing until the file is changed.
      server_.Script("POST", "/api/ingest/sessions/*/batches", FakeAnswer::Json(503, "{}"));
      omb::SyncWaits slow = waits;
      slow.idle_pass = std::chrono::hours(1);
      worker_.SetWaits(slow);
      StartUploadToken();
      ASSERT_TRUE(Eventually([&] { return Status(batch) == "failed"; }));
      worker_.Stop();
      flip_in_place(file);
      worker_.SetWaits(waits);
      StartUploadToken();
    } else {
      // The bearer is refreshed before the start and again just before the file is read.
      const std::string token = server_.IssueTokens().access_token;
      worker_.SetBearerCallbacks(
          [this, flip_in_place, file, token, refreshes = std::make_shared<std::atomic<int>>(0)] {
            if (++*refreshes == 2) flip_in_place(file);
            worker_.SetBearer(token, true);
            return true;
          },
          [] { return true; });
      worker_.Start(Server(), token, true);
    }
    ASSERT_TRUE(Eventually(
        [&] { return store_.DamagedDatabaseNotice().find(batch) != std::string::npos; }));
    worker_.Stop();
    worker_.SetBearerCallbacks(nullptr, nullptr);
    // Any upload-state call waits for the new database to be in place.
    EXPECT_EQ(store_.CountUnsyncedBatches(s), 0);  // the batch was not carried into it
    const std::string notice = store_.DamagedDatabaseNotice();
    EXPECT_NE(notice.find("payload_sha256 disagrees with its file (" + file.string() + ")"),
              std::string::npos)
        << notice;
    EXPECT_FALSE(CrashLogLinesWith(batch + ": payload_sha256 disagrees").empty());
    // Kept aside with the database that names it; sent once (the body the cloud refused), never
    // again, and quarantined nowhere.
    const std::vector<fs::path> kept = storetest::DamagedFilesIn(path_.parent_path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(server_.requests_to("/api/ingest/sessions/*/batches").size(), posts_before + 1);
    for (const fs::path& db : {kept[0], path_}) {
      EXPECT_EQ(storetest::Peer(db).Int(
                    "SELECT COUNT(*) FROM local_upload_batches WHERE status='quarantine'"),
                0)
          << db;
    }
    EXPECT_EQ(storetest::Peer(kept[0]).Text(
                  "SELECT status FROM local_upload_batches WHERE batch_id='" + batch + "'"),
              "failed");
  }
}

// The cloud refuses the body of an intact batch file as not its digest (a body changed on its
// way) a few times in a row: the file agrees with its row, so the body refused was not the file,
// and it is sent again after a wait of its own, as a failed request is (the fixture's idle pass,
// 50 ms, then twice as long each time; the test's clock holds it until the test moves it on), not
// sooner while another session's uploads go through. Then accepted: nothing is quarantined; a
// refusal once is a wait and nothing is said, from the second in a row it is said once.
TEST_F(SyncWorkerTest, AnIntactFileRefusedAsNotItsDigestIsSentAgainAfterTheBackOff) {
  store_.SetLogger(logger_);
  const FakeAnswer refusal = FakeAnswer::Json(
      400, R"({"code":"PAYLOAD_SHA256_MISMATCH","detail":"X-Payload-Sha256 does not match"})");
  auto posts_of = [&](const std::string& s) {
    const std::string server_id = w().peer().Text(
        "SELECT server_capture_id FROM local_sessions WHERE local_session_id='" + s + "'");
    return server_.requests_to("/api/ingest/sessions/" + server_id + "/batches");
  };
  for (int refusals : {1, 3}) {
    SCOPED_TRACE(std::to_string(refusals) + " refusals");
    const std::string s = Session(1);
    const std::string batch = s + "-batch-1";
    // The cloud numbers the sessions it starts: this one is the next.
    const std::string server_id =
        "srv-cap-" + std::to_string(server_.requests_to("/api/ingest/sessions/start").size() + 1);
    for (int i = 0; i < refusals; ++i) {
      server_.Script("POST", "/api/ingest/sessions/" + server_id + "/batches", refusal);
    }
    StartUploadToken();
    std::chrono::milliseconds wait{50};
    for (int sent = 1; sent <= refusals; ++sent, wait *= 2) {
      ASSERT_TRUE(Eventually([&] { return posts_of(s).size() == static_cast<std::size_t>(sent); }));
      ASSERT_TRUE(Eventually([&] { return Status(batch) == "failed"; }));
      if (sent == 1) {
        // Another session uploaded whole meanwhile does not cut the wait short.
        const std::string other = Session(0);
        worker_.Wake();
        ASSERT_TRUE(Eventually([&] { return SyncStatus(other) == "finished"; }));
      }
      HeldUntil(wait, [&] { return posts_of(s).size(); }, static_cast<std::size_t>(sent));
    }
    ASSERT_TRUE(Eventually(
        [&] { return SyncStatus(s) == "finished" || Status(batch) == "quarantine"; }));
    worker_.Stop();
    ASSERT_EQ(SyncStatus(s), "finished");
    const std::string file = storetest::BatchText(PayloadDir(s) / (batch + ".json.gz"));
    const auto posts = posts_of(s);
    ASSERT_EQ(posts.size(), static_cast<std::size_t>(refusals) + 2);  // and batch 2
    for (int i = 0; i <= refusals; ++i) {
      EXPECT_EQ(qvtest::Gunzip(posts[static_cast<std::size_t>(i)].body).value_or(""), file) << i;
    }
    EXPECT_EQ(Error(batch), "<null>");
    EXPECT_EQ(CrashLogLinesWith("session " + s).size(), refusals == 1 ? 0u : 1u);
    EXPECT_TRUE(Records("local_store.upload_quarantined", "runtime").empty());
  }
}

// Refused so for ten minutes or more (and three times at least), the batch is quarantined after
// its last send and said once, with the cloud's words and what follows: on standard error, in
// the crash log and the event log (the refusals having been said once before, from the second);
// sent again as quarantined batches are (and refused again) it is not said again in the run.
TEST_F(SyncWorkerTest, AnIntactFileRefusedAsNotItsDigestForTenMinutesIsQuarantinedAndSaid) {
  store_.SetLogger(logger_);
  const FakeAnswer refusal = FakeAnswer::Json(
      400, R"({"code":"PAYLOAD_SHA256_MISMATCH","detail":"X-Payload-Sha256 does not match"})");
  const std::string answer = "HTTP 400 PAYLOAD_SHA256_MISMATCH: X-Payload-Sha256 does not match";
  const std::string s = Session(1);
  const std::string batch = s + "-batch-1";
  auto posts = [&] {
    const std::string server_id = w().peer().Text(
        "SELECT server_capture_id FROM local_sessions WHERE local_session_id='" + s + "'");
    return server_.requests_to("/api/ingest/sessions/" + server_id + "/batches").size();
  };
  for (int i = 0; i < 6; ++i) server_.Script("POST", "/api/ingest/sessions/*/batches", refusal);
  testing::internal::CaptureStderr();
  StartUploadToken();
  // Sent at 0, 50 ms and 150 ms; then at 1 ms short of ten minutes: four refusals, still
  // "failed"; the next, past ten minutes, quarantines it.
  const std::chrono::milliseconds steps[] = {
      50ms, 100ms, omb::kBodyRefusalsBeforeQuarantine - 150ms - 1ms, 400ms};
  for (std::size_t sent = 1; sent <= std::size(steps); ++sent) {
    ASSERT_TRUE(Eventually([&] { return posts() == sent && Status(batch) == "failed"; })) << sent;
    env_.clock().Advance(steps[sent - 1]);
  }
  ASSERT_TRUE(Eventually([&] { return Status(batch) == "quarantine"; }));
  worker_.Stop();
  EXPECT_EQ(posts(), 5u);
  EXPECT_EQ(Error(batch), "HTTP_400_BAD_REQUEST: " + answer);
  EXPECT_EQ(Status(s + "-batch-2"), "pending");
  EXPECT_TRUE(store_.DamagedDatabaseNotice().empty());
  EXPECT_TRUE(storetest::DamagedFilesIn(path_.parent_path()).empty());
  // Quarantined batches sent again: refused once more (a streak of its own, so "failed"), then
  // accepted after its wait.
  worker_.SetBatchParameters(4, true);
  StartUploadToken();
  ASSERT_TRUE(Eventually([&] { return posts() == 6u && Status(batch) == "failed"; }));
  env_.clock().Advance(50ms);
  ASSERT_TRUE(Eventually([&] { return SyncStatus(s) == "finished"; }));
  worker_.Stop();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(posts(), 8u);

  std::vector<std::string> said = CrashLogLinesWith("session " + s);
  ASSERT_EQ(said.size(), 2u);
  EXPECT_NE(said[0].find("the cloud refused the body of batch 1 of session " + s + " again"),
            std::string::npos)
      << said[0];
  for (const std::string& part :
       {"the cloud refused batch 1 of session " + s + " for good (" + answer + ")",
        std::string("its file here is whole"),
        std::string("refused so 5 times in a row, over 10 minutes"),
        "it is quarantined and not sent again, and holds session " + s +
            " back (its 1 later batch waits behind it",
        std::string("set \"send_quarantine\": true in config.json")}) {
    EXPECT_NE(said[1].find(part), std::string::npos) << part << "\n" << said[1];
  }
  std::vector<std::string> err_lines;
  std::istringstream err_text(err);
  for (std::string line; std::getline(err_text, line);) {
    if (line.find("session " + s) != std::string::npos) err_lines.push_back(line);
  }
  ASSERT_EQ(err_lines.size(), 2u) << err;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NE(said[i].find(err_lines[i].substr(err_lines[i].find(": ") + 2)), std::string::npos);
  }
  const std::vector<json> events = Records("local_store.upload_quarantined", "runtime");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["batch_id"], batch);
  EXPECT_EQ(events[0]["local_session_id"], s);
  EXPECT_EQ(events[0]["cloud_answer"], answer);
  EXPECT_EQ(events[0]["level"], "error");
}

// A batch whose body the cloud refuses as not its digest at every send, while each run of the
// program is short (a few sends, the program then down for minutes): the refusals are counted
// over the stops, from the first one. They are said once a run from the second in a row (standard
// error, the crash log, the event log): the cloud's answer, that the file agrees with its row so
// the body was changed on its way, what to look at, and when it is quarantined; once they have
// gone on for ten minutes (here at the fourth start), the batch is quarantined and said as any
// quarantine.
TEST_F(SyncWorkerTest, ABodyRefusedOverShortRunsIsSaidAtEachStartAndQuarantinedAfterTenMinutes) {
  store_.SetLogger(logger_);
  const std::string answer = "HTTP 400 PAYLOAD_SHA256_MISMATCH: X-Payload-Sha256 does not match";
  for (int i = 0; i < 10; ++i) {
    server_.Script("POST", "/api/ingest/sessions/*/batches",
                   FakeAnswer::Json(400, R"({"code":"PAYLOAD_SHA256_MISMATCH",)"
                                         R"("detail":"X-Payload-Sha256 does not match"})"));
  }
  const std::string s = Session(1);
  const std::string batch = s + "-batch-1";
  auto posts = [&] { return server_.requests_to("/api/ingest/sessions/*/batches").size(); };
  auto said = [&] {
    std::vector<std::string> lines = CrashLogLinesWith("session " + s);
    for (std::string& line : lines) line = line.substr(line.find("] ") + 2);
    return lines;
  };
  const std::string first_refused = "2026-03-14T12:00:00Z";  // the test's clock at the start
  auto refused_again = [&](int times) {
    return "the cloud refused the body of batch 1 of session " + s + " again (" + answer + "), " +
           std::to_string(times) + " times in a row since " + first_refused +
           ", while its file here agrees with its row (its digest and size): the body was "
           "changed on its way to the cloud; look at what may rewrite this program's requests "
           "between it and the cloud: a proxy, an antivirus or firewall that inspects web "
           "traffic, a VPN; it is sent again after a wait, holds session " + s + " back (its 1 "
           "later batch waits behind it; the session is not finished at the cloud), and it is "
           "quarantined once the refusals have gone on for 10 minutes";
  };
  testing::internal::CaptureStderr();

  // The first run: refused, nothing said (a wait); refused again after its wait, said; a third
  // time, not said again.
  StartUploadToken();
  ASSERT_TRUE(Eventually([&] { return posts() == 1 && Status(batch) == "failed"; }));
  EXPECT_TRUE(said().empty());
  env_.clock().Advance(50ms);
  ASSERT_TRUE(Eventually([&] { return said().size() == 1; }));
  EXPECT_EQ(said()[0], refused_again(2));
  env_.clock().Advance(100ms);
  ASSERT_TRUE(Eventually([&] { return posts() == 3 && Status(batch) == "failed"; }));
  worker_.Stop();
  EXPECT_EQ(said().size(), 1u);

  // Later starts, each after minutes with the program down: the refusal goes on and is said at
  // once, until ten minutes since the first have gone by.
  const struct {
    std::chrono::minutes down;
    const char* status;
  } starts[] = {{3min, "failed"}, {3min, "failed"}, {4min, "quarantine"}};
  std::size_t sent = 3;
  for (const auto& start : starts) {
    SCOPED_TRACE("start after " + std::to_string(sent) + " sends");
    env_.clock().Advance(start.down);
    NextRun next(*this, false);
    ASSERT_TRUE(Eventually([&] {
      return posts() == sent + 1 && Status(batch) == start.status && said().size() == sent - 1;
    }));
    ++sent;
    if (std::string(start.status) == "failed") {
      EXPECT_EQ(said().back(), refused_again(static_cast<int>(sent)));
      EXPECT_EQ(next.store.QuarantineNotice(),
                "batch 1 of session " + s + " is held back: its body is changed on its way to "
                "the cloud (a proxy, an antivirus, a VPN?) (the cloud said " + answer + ")");
    }
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(posts(), 6u);
  EXPECT_EQ(Status(s + "-batch-2"), "pending");
  EXPECT_EQ(Error(batch), "HTTP_400_BAD_REQUEST: " + answer);
  const std::vector<std::string> lines = said();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines.back(),
            "the cloud refused batch 1 of session " + s + " for good (" + answer + "); its file "
            "here is whole (it agrees with its digest and size) and the body was refused so 6 "
            "times in a row, over 10 minutes: something between this program and the cloud "
            "changes it on its way, or the cloud misreads it; it is quarantined and not sent "
            "again, and holds session " + s + " back (its 1 later batch waits behind it; the "
            "session is not finished at the cloud); once what the cloud refused is mended, set "
            "\"send_quarantine\": true in config.json and start the program again to send "
            "quarantined batches again");
  for (const std::string& line : lines) {
    EXPECT_NE(err.find("quorvalen: " + line + "\n"), std::string::npos) << line;
  }
  const std::vector<json> events = Records("local_store.upload_body_refused", "runtime");
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["batch_id"], batch);
    EXPECT_EQ(events[i]["cloud_answer"], answer);
    EXPECT_EQ(events[i]["refused_since"], first_refused);
    EXPECT_EQ(events[i]["error"], lines[i]);
    EXPECT_EQ(events[i]["level"], "error");
  }
  EXPECT_EQ(events[0]["refusals_in_a_row"], 2);
  EXPECT_EQ(events[2]["refusals_in_a_row"], 5);
  EXPECT_EQ(Records("local_store.upload_quarantined", "runtime").size(), 1u);
  EXPECT_TRUE(storetest::DamagedFilesIn(path_.parent_path()).empty());
}

// A finish whose answer was lost (held while the program stopped, no answer after it was sent, a
// 503), sent again at the next start and refused 409: the cloud most likely holds the session
// finished from the first one. It is recorded finished and said once as what is known, neither
// as a refusal for good nor with advice to send it again, and neither sent nor said again at later
// starts. Refused otherwise for good after a lost answer (403), it is a refusal that does not say
// the session is not finished there, at every start. A finish answered the first time (429: not
// taken) whose repeat is refused 409 stays a refusal for good, as a first finish refused is.
TEST_F(SyncWorkerTest, AFinishRefusedAfterALostAnswerSaysWhatIsKnown) {
  store_.SetLogger(logger_);
  const FakeAnswer conflict =
      FakeAnswer::Json(409, R"({"code":"ALREADY_FINISHED","detail":"finished before"})");
  const FakeAnswer forbidden = FakeAnswer::Json(403, R"({"code":"FORBIDDEN","detail":"no"})");
  const std::string not_finished =
      ": the cloud accepted all of its batches, and the session is not finished there; ";
  const std::string may_be_finished =
      ": the cloud accepted all of its batches; an earlier finish of it was sent and its answer "
      "lost, so the session may be finished there already; ";
  const struct {
    const char* name;
    FakeAnswer first;
    const char* left;        // its sync status and last error after the first
    const char* left_error;
    const FakeAnswer* repeat;
    bool finished;
    const std::string* said_of_refusal;
  } cases[] = {
      {"held while the program stops", FakeAnswer::Hang(), "uploading",
       "finish may have reached the cloud: sent, no answer recorded", &conflict, true, nullptr},
      {"no answer", FakeAnswer::Reset(), "failed", "finish may have reached the cloud: ",
       &conflict, true, nullptr},
      {"503", FakeAnswer::Json(503, "{}"), "failed", "finish may have reached the cloud: HTTP 503",
       &conflict, true, nullptr},
      {"503, then refused otherwise", FakeAnswer::Json(503, "{}"), "failed",
       "finish may have reached the cloud: HTTP 503", &forbidden, false, &may_be_finished},
      {"429: not taken", FakeAnswer::Json(429, "{}"), "failed", "HTTP 429", &conflict, false,
       &not_finished},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string s = Session(0);
    server_.Script("POST", "/api/ingest/sessions/*/finish", c.first);
    StartUploadToken();
    ASSERT_TRUE(Eventually([&] {
      return server_.requests_to("/api/ingest/sessions/*/finish").size() > 0 &&
             !server_.requests_to(FinishPath(s)).empty() && SyncStatus(s) == c.left &&
             LastError(s).starts_with(c.left_error);
    }));
    worker_.Stop();
    const std::string path = FinishPath(s);
    server_.Script("POST", path, *c.repeat);
    const std::size_t said_before = CrashLogLinesWith("session " + s).size();
    {
      NextRun next(*this, false);
      ASSERT_TRUE(Eventually([&] {
        return server_.requests_to(path).size() == 2 &&
               SyncStatus(s) == (c.finished ? "finished" : "failed");
      }));
      ASSERT_TRUE(Eventually([&] { return CrashLogLinesWith("session " + s).size() > said_before; }));
      if (c.finished) {
        std::string last_error;
        EXPECT_TRUE(Eventually([&] {
          logger_->CopyLastError(last_error);
          return last_error.empty();
        })) << "a session recorded finished shows no refusal: " << last_error;
        EXPECT_EQ(next.store.QuarantineNotice(), "");
      }
    }
    std::vector<std::string> said = CrashLogLinesWith("session " + s);
    ASSERT_EQ(said.size(), said_before + 1);
    const std::string line = said.back().substr(said.back().find("] ") + 2);
    const std::string answer = c.repeat == &conflict
                                   ? "HTTP 409 ALREADY_FINISHED: finished before"
                                   : "HTTP 403 FORBIDDEN: no";
    if (c.finished) {
      EXPECT_EQ(line, "the cloud answered the finish of session " + s +
                          ", sent again after an earlier one whose answer was lost, with a "
                          "conflict (" + answer + "): it most likely holds the session finished "
                          "already, from that earlier finish; the session is recorded as finished "
                          "here and its finish is not sent again");
      EXPECT_EQ(Records("local_store.finish_conflict_after_lost_answer", "runtime").back()
                    ["local_session_id"],
                s);
    } else {
      EXPECT_EQ(line, "the cloud refused the finish of session " + s + " for good (" + answer +
                          ")" + *c.said_of_refusal + "once what the cloud refused is mended, set "
                          "\"send_quarantine\": true in config.json and start the program again "
                          "to send it again");
    }

    // A later start: a finished session is neither sent nor said again; a refusal is said again
    // as it was, not sent.
    const std::string other = Session(0);
    {
      NextRun next(*this, false);
      ASSERT_TRUE(Eventually([&] { return SyncStatus(other) == "finished"; }));
    }
    EXPECT_EQ(server_.requests_to(path).size(), 2u);
    said = CrashLogLinesWith("session " + s);
    if (c.finished) {
      EXPECT_EQ(said.size(), said_before + 1);
    } else {
      ASSERT_EQ(said.size(), said_before + 2);
      EXPECT_NE(said.back().find("was refused for good by the cloud in an earlier run (" + answer +
                                 ")" + *c.said_of_refusal),
                std::string::npos)
          << said.back();
    }
  }
}

// A second batch file changed in place in the same run, after the database was kept aside for
// a first one: the database is kept aside once a run, so the second batch is held until the next
// start, and that is said once, however often the worker asks for it.
TEST_F(SyncWorkerTest, ASecondFileChangedInTheSameRunIsHeldAndSaidOnce) {
  auto flip = [](const fs::path& file) {
    std::string bytes = omb::ReadFileBytes(file.string());
    ASSERT_FALSE(bytes.empty());
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out) << bytes;
  };
  auto posts = [&] { return server_.requests_to("/api/ingest/sessions/*/batches").size(); };
  const std::string first = Session(0);
  const std::string second = Session(0);
  const std::string first_batch = first + "-batch-1";
  const std::string second_batch = second + "-batch-1";
  const fs::path second_file = PayloadDir(second) / (second_batch + ".json.gz");
  // Refused (503) until the test is over: nothing is accepted, every batch stays waiting.
  for (int i = 0; i < 500; ++i) {
    server_.Script("POST", "/api/ingest/sessions/*/batches", FakeAnswer::Json(503, "{}"));
  }
  StartUploadToken();
  ASSERT_TRUE(Eventually(
      [&] { return Status(first_batch) == "failed" && Status(second_batch) == "failed"; }));
  flip(PayloadDir(first) / (first_batch + ".json.gz"));
  ASSERT_TRUE(Eventually(
      [&] { return store_.DamagedDatabaseNotice().find(first_batch) != std::string::npos; }));
  // The second session goes on from the new database: posted from it and refused again.
  const std::size_t posts_at_damage = posts();
  ASSERT_TRUE(Eventually([&] { return posts() > posts_at_damage + 1; }));

  flip(second_file);
  ASSERT_TRUE(
      Eventually([&] { return !CrashLogLinesWith(second_batch + ": payload_sha256").empty(); }));
  // Held from then on, while the worker asks again every 50 ms.
  const std::size_t posts_when_said = posts();
  std::this_thread::sleep_for(500ms);
  worker_.Stop();
  EXPECT_EQ(posts(), posts_when_said);
  const std::vector<std::string> said = CrashLogLinesWith(second_batch + ": payload_sha256");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("kept aside once in this run already"), std::string::npos) << said[0];
  EXPECT_NE(said[0].find(second_file.string()), std::string::npos) << said[0];
  EXPECT_EQ(storetest::Peer(path_).Text("SELECT status FROM local_upload_batches WHERE batch_id='" +
                                        second_batch + "'"),
            "failed");
  EXPECT_EQ(storetest::DamagedFilesIn(path_.parent_path()).size(), 1u);
}

// The data folder moved elsewhere, then renamed, each time while the program is down with
// sessions waiting to upload: their rows name the files where they were written, the files are
// found where the folder is now, and every waiting batch is uploaded once.
TEST_F(SyncWorkerTest, AMovedOrRenamedDataFolderUploadsEveryWaitingBatchOnce) {
  const struct {
    const char* name;
    fs::path to;
  } moves[] = {
      {"moved", env_.root() / "elsewhere" / "spool"},
      {"renamed", env_.root() / "elsewhere" / "spool-renamed"},
  };
  for (const auto& move : moves) {
    SCOPED_TRACE(move.name);
    const std::vector<std::string> sessions = {Session(2), Session(1)};  // 3 and 2 batches
    const fs::path written = PayloadDir(sessions[0]);
    worker_.Stop();
    store_.Close();
    writer_.reset();
    fs::create_directories(move.to.parent_path());
    fs::rename(path_.parent_path(), move.to);
    path_ = move.to / path_.filename();
    settings_.queue_db_path = path_;
    OpenStore();
    writer_ = std::make_unique<storetest::Writer>(path_);
    ASSERT_EQ(fs::path(w().peer().Text("SELECT payload_path FROM local_upload_batches WHERE "
                                       "batch_id='" + sessions[0] + "-batch-1'"))
                  .parent_path(),
              written);

    StartUploadToken();
    ASSERT_TRUE(Eventually([&] {
      return SyncStatus(sessions[0]) == "finished" && SyncStatus(sessions[1]) == "finished";
    }));
    worker_.Stop();
    for (const std::string& s : sessions) {
      std::vector<std::string> files;
      for (int k = 1; fs::exists(PayloadDir(s) / (s + "-batch-" + std::to_string(k) + ".json.gz"));
           ++k) {
        files.push_back(storetest::BatchText(PayloadDir(s) /
                                             (s + "-batch-" + std::to_string(k) + ".json.gz")));
      }
      EXPECT_EQ(files.size(), s == sessions[0] ? 3u : 2u);
      const std::string server_id = w().peer().Text(
          "SELECT server_capture_id FROM local_sessions WHERE local_session_id='" + s + "'");
      EXPECT_EQ(server_.AcceptedBatches(server_id), files) << s;
    }
  }
  EXPECT_EQ(worker_.failed_requests(), 0);
}

TEST_F(SyncWorkerTest, LongRefusalsAreCutInTheStoreAndTheLog) {
  MakeLogger(true);
  const std::string s = Session(0);
  std::string detail(250, 'x');
  std::string body = json{{"code", "BIG"}, {"detail", detail}, {"pad", std::string(600, 'p')}}.dump();
  server_.Script("POST", "/api/ingest/sessions/*/batches", FakeAnswer::Json(413, body));
  StartUploadToken();
  ASSERT_TRUE(Eventually([&] { return Status(s + "-batch-1") == "quarantine"; }));
  worker_.Stop();
  const std::string text = ("HTTP 413 BIG: " + detail).substr(0, 240) + "...";
  EXPECT_EQ(Error(s + "-batch-1"), "PAYLOAD_TOO_LARGE: " + text);
  auto failed = Records("sync.request.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["http_error"], text);
  EXPECT_EQ(failed[0]["http_body"], body.substr(0, 512) + "...");
  EXPECT_EQ(failed[0]["batch_id"], s + "-batch-1");
  EXPECT_EQ(failed[0]["stage"], "batch");
}

TEST_F(SyncWorkerTest, NoTargetsOrSkippedTargetsSendNothing) {
  const std::string s = Session(0);
  worker_.Start({}, "upload-token-1", false);
  std::this_thread::sleep_for(200ms);
  worker_.Stop();
  // Targets without a name or url, and a signed-out bearer: no request, no record.
  worker_.Start({{"", server_.url(), "t", false}, {"local", "", "t", false}}, "x", false);
  std::this_thread::sleep_for(200ms);
  worker_.Stop();
  worker_.Start(Server(), "", true);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(Status(s + "-batch-1"), "pending");
  EXPECT_TRUE(Records("sync.request.started").empty());
  EXPECT_TRUE(store_.Stats().last_sync_at.empty());
  // Signed in again: the running worker uploads from its next pass.
  worker_.SetBearer(server_.IssueTokens().access_token, true);
  ASSERT_TRUE(Eventually([&] { return SyncStatus(s) == "finished"; }));
}

TEST_F(SyncWorkerTest, PendingLimitHoldsEveryBatch) {
  const std::string s = Session(0);
  store_.SetPendingLimitReached(true);
  StartUploadToken();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(store_.Stats().last_sync_at.empty());
  store_.SetPendingLimitReached(false);
  ASSERT_TRUE(Eventually([&] { return SyncStatus(s) == "finished"; }));
}

TEST_F(SyncWorkerTest, StartAndStopAreIdempotent) {
  EXPECT_FALSE(worker_.IsRunning());
  worker_.Stop();
  StartUploadToken();
  EXPECT_TRUE(worker_.IsRunning());
  StartUploadToken();
  worker_.Stop();
  EXPECT_FALSE(worker_.IsRunning());
  worker_.Stop();
  EXPECT_EQ(Records("sync.worker.started").size(), 1u);
  EXPECT_EQ(Records("sync.worker.stopped").size(), 1u);
  // And it starts again.
  const std::string s = Session(0);
  StartUploadToken();
  ASSERT_TRUE(Eventually([&] { return SyncStatus(s) == "finished"; }));
}

TEST_F(SyncWorkerTest, StopEndsAHangingRequestPromptly) {
  for (const char* route : {"/api/ingest/sessions/start", "/api/ingest/sessions/*/batches"}) {
    SCOPED_TRACE(route);
    const std::string s = Session(0);
    server_.Script("POST", route, FakeAnswer::Hang());
    const std::size_t before = server_.request_count();
    StartUploadToken();
    const std::size_t expected = before + (std::string(route).find("start") != std::string::npos ? 1 : 2);
    ASSERT_TRUE(server_.WaitForRequests(expected, qvtest::kPatience));
    const auto t0 = std::chrono::steady_clock::now();
    worker_.Stop();
    // Not cut short, the request would hold the stop for the 30 s the client waits for progress.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    EXPECT_FALSE(worker_.IsRunning());
    // Cut short, not failed: the batch is left "uploading" (it is marked so before its session
    // is started) for the start-up recovery.
    EXPECT_EQ(Status(s + "-batch-1"), "uploading");
    EXPECT_EQ(worker_.failed_requests(), 0);
    // Out of the way of the next case.
    w().peer().Exec("UPDATE local_upload_batches SET status='quarantine'");
    w().peer().Exec("UPDATE local_sync_queue SET status='quarantine'");
  }
}

// Finish goes out only after the session's own last batch: not while a later batch of the
// session is still waiting, and not when one is quarantined.
TEST_F(SyncWorkerTest, FinishOnlyWhenNothingOfTheSessionIsLeft) {
  const std::string s = Session(1);  // batches 1 and 2
  server_.Script("POST", "/api/ingest/sessions/*/batches", FakeAnswer::Json(200, "{}"));
  server_.Script("POST", "/api/ingest/sessions/*/batches", FakeAnswer::Json(413, "{}"));
  StartUploadToken();
  ASSERT_TRUE(Eventually([&] { return Status(s + "-batch-2") == "quarantine"; }));
  std::this_thread::sleep_for(100ms);
  worker_.Stop();
  EXPECT_TRUE(server_.requests_to("/api/ingest/sessions/*/finish").empty());
  EXPECT_EQ(SyncStatus(s), "uploading");
  EXPECT_EQ(worker_.uploaded_batches(), 1);
}

// A finish that does not reach the cloud (held until the program stops, answered 503, no answer)
// leaves its session unfinished with every batch synced; the next start sends it, with the
// session's server id: every session is finished at the cloud, each batch accepted once and no
// session started twice.
TEST_F(SyncWorkerTest, AFinishThatDoesNotReachTheCloudIsSentAtTheNextStart) {
  const struct {
    const char* name;
    FakeAnswer answer;
    const char* left;  // the session's sync status
  } cases[] = {
      {"held while the program stops", FakeAnswer::Hang(), "uploading"},
      {"503", FakeAnswer::Json(503, R"({"code":"UNAVAILABLE","detail":"busy"})"), "failed"},
      {"no answer", FakeAnswer::Reset(), "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> sessions = {Session(1), Session(0), Session(2)};
    const std::size_t starts_before = server_.requests_to("/api/ingest/sessions/start").size();
    const std::size_t finishes_before = server_.requests_to("/api/ingest/sessions/*/finish").size();
    const std::size_t failed_before = Records("sync.request.failed").size();
    server_.Script("POST", "/api/ingest/sessions/*/finish", c.answer);
    StartUploadToken();
    ASSERT_TRUE(Eventually([&] {
      return server_.requests_to("/api/ingest/sessions/*/finish").size() > finishes_before;
    }));
    const std::string first_finish =
        server_.requests_to("/api/ingest/sessions/*/finish").at(finishes_before).path;
    std::string held;
    for (const std::string& s : sessions) {
      if (FinishPath(s) == first_finish) held = s;
    }
    ASSERT_FALSE(held.empty()) << first_finish;
    if (std::string(c.left) != "uploading") {
      // The other sessions go on; this finish waits (the test's clock does not move).
      ASSERT_TRUE(Eventually([&] {
        for (const std::string& s : sessions) {
          if (SyncStatus(s) != (s == held ? c.left : "finished")) return false;
        }
        return true;
      }));
      std::this_thread::sleep_for(300ms);
    }
    worker_.Stop();
    EXPECT_EQ(SyncStatus(held), c.left);
    EXPECT_EQ(w().peer().Int("SELECT COUNT(*) FROM local_upload_batches WHERE local_session_id='" +
                             held + "' AND status <> 'synced'"),
              0);
    EXPECT_EQ(server_.requests_to(first_finish).size(), 1u);
    EXPECT_EQ(Records("sync.request.failed").size(),
              failed_before + (std::string(c.left) == "failed" ? 1 : 0));
    if (std::string(c.left) == "failed") {
      EXPECT_EQ(Records("sync.request.failed").back()["stage"], "finish");
    }

    {
      NextRun next(*this, false);
      ASSERT_TRUE(Eventually([&] {
        for (const std::string& s : sessions) {
          if (SyncStatus(s) != "finished") return false;
        }
        return true;
      }));
    }
    for (const std::string& s : sessions) {
      const std::string server_id = w().peer().Text(
          "SELECT server_capture_id FROM local_sessions WHERE local_session_id='" + s + "'");
      EXPECT_TRUE(server_.IsFinished(server_id)) << s;
      EXPECT_EQ(server_.requests_to(FinishPath(s)).size(), s == held ? 2u : 1u) << s;
      EXPECT_EQ(server_.AcceptedBatches(server_id).size(),
                static_cast<std::size_t>(w().peer().Int(
                    "SELECT COUNT(*) FROM local_upload_batches WHERE local_session_id='" + s + "'")))
          << s;
    }
    // The same document, and no session started again.
    const auto finishes = server_.requests_to(first_finish);
    EXPECT_EQ(finishes.at(1).body, finishes.at(0).body);
    EXPECT_EQ(server_.requests_to("/api/ingest/sessions/start").size(),
              starts_before + sessions.size());
  }
}

// A finish that failed is sent again in the same run after the worker's back-off (50 ms, then
// twice as long; held by the test's clock until the test moves it on), not sooner because
// another session's uploads go through meanwhile.
TEST_F(SyncWorkerTest, AFailedFinishIsSentAgainAfterTheBackOff) {
  const std::string s = Session(0);
  for (int i = 0; i < 2; ++i) {
    server_.Script("POST", "/api/ingest/sessions/srv-cap-1/finish", FakeAnswer::Json(503, "{}"));
  }
  StartUploadToken();
  ASSERT_TRUE(Eventually([&] { return SyncStatus(s) == "failed"; }));
  EXPECT_EQ(LastError(s), "finish may have reached the cloud: HTTP 503");
  const std::string path = FinishPath(s);
  std::chrono::milliseconds wait{50};
  for (std::size_t sent = 1; sent <= 2; ++sent, wait *= 2) {
    ASSERT_TRUE(Eventually([&] { return server_.requests_to(path).size() == sent; }));
    if (sent == 1) {
      const std::string other = Session(1);
      worker_.Wake();
      ASSERT_TRUE(Eventually([&] { return SyncStatus(other) == "finished"; }));
    }
    HeldUntil(wait, [&] { return server_.requests_to(path).size(); }, sent);
  }
  ASSERT_TRUE(Eventually([&] { return SyncStatus(s) == "finished"; }));
  worker_.Stop();
  EXPECT_EQ(server_.requests_to(path).size(), 3u);
  EXPECT_EQ(server_.requests_to("/api/ingest/sessions/start").size(), 2u);
}

// A finish the cloud refuses for good is left, its session "failed" with the refusal, and said
// with what to do (standard error, the crash log, the event log, the diagnostics); not sent again,
// at the next start either, where it is said again. With quarantined uploads sent again, it is
// sent and accepted, and nothing stays said in the diagnostics.
TEST_F(SyncWorkerTest, AFinishRefusedForGoodIsLeftAndSaidAtEveryStart) {
  store_.SetLogger(logger_);
  const std::string s = Session(0);
  server_.Script("POST", "/api/ingest/sessions/*/finish",
                 FakeAnswer::Json(409, R"({"code":"C","detail":"no"})"));
  StartUploadToken();
  ASSERT_TRUE(Eventually([&] { return SyncStatus(s) == "failed"; }));
  const std::string path = FinishPath(s);
  worker_.Stop();
  EXPECT_EQ(LastError(s), "finish refused: HTTP_409_CONFLICT: HTTP 409 C: no");
  std::vector<std::string> said = CrashLogLinesWith("session " + s);
  ASSERT_EQ(said.size(), 1u);
  const std::string line = said[0].substr(said[0].find("] ") + 2);
  EXPECT_EQ(line, "the cloud refused the finish of session " + s +
                      " for good (HTTP 409 C: no): the cloud accepted all of its batches, and the "
                      "session is not finished there; once what the cloud refused is mended, set "
                      "\"send_quarantine\": true in config.json and start the program again to "
                      "send it again");
  std::string last_error;
  logger_->CopyLastError(last_error);
  EXPECT_EQ(last_error, line);
  // The diagnostics' form: what to do first, so that it fits the user interface's field.
  const std::string notice = "the cloud refused the finish of session " + s +
                             " for good: once mended, set \"send_quarantine\": true in "
                             "config.json and start again (the cloud said HTTP 409 C: no)";
  EXPECT_EQ(store_.QuarantineNotice(), notice);
  EXPECT_TRUE(store_.IsHeldBackLine(line));
  ASSERT_EQ(Records("local_store.finish_refused", "runtime").size(), 1u);

  const std::string other = Session(0);
  {
    NextRun next(*this, false);
    // Its first pass went by once the other session is finished.
    ASSERT_TRUE(Eventually([&] { return SyncStatus(other) == "finished"; }));
    EXPECT_EQ(server_.requests_to(path).size(), 1u);
    said = CrashLogLinesWith("session " + s);
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[1].find("the finish of session " + s +
                           " was refused for good by the cloud in an earlier run (HTTP 409 C: no)"),
              std::string::npos)
        << said[1];
    EXPECT_EQ(next.store.QuarantineNotice(), notice);
    EXPECT_TRUE(next.store.IsHeldBackLine(said[1].substr(said[1].find("] ") + 2)));
  }
  {
    NextRun next(*this, true);
    ASSERT_TRUE(Eventually([&] { return SyncStatus(s) == "finished"; }));
    EXPECT_EQ(server_.requests_to(path).size(), 2u);
    EXPECT_EQ(next.store.QuarantineNotice(), "");
    logger_->CopyLastError(last_error);
    EXPECT_EQ(last_error, "");
  }
}

// A quarantined batch holds its session back: said in the run that quarantines it and again at
// every start after (standard error, the crash log, the event log), with what to do, and kept in
// the diagnostics meanwhile; once sent again and accepted, it goes from the diagnostics.
TEST_F(SyncWorkerTest, AQuarantinedBatchIsSaidAgainAtEveryStart) {
  store_.SetLogger(logger_);
  const std::string s = Session(1);
  const std::string batch = s + "-batch-1";
  server_.Script("POST", "/api/ingest/sessions/*/batches", FakeAnswer::Json(413, "{}"));
  StartUploadToken();
  ASSERT_TRUE(Eventually([&] { return Status(batch) == "quarantine"; }));
  worker_.Stop();
  ASSERT_EQ(CrashLogLinesWith("session " + s).size(), 1u);

  const std::string standing =
      "batch 1 of session " + s + " is quarantined: the cloud refused it for good in an earlier "
      "run (HTTP 413); it is not sent again, and holds session " + s + " back (its 1 later batch "
      "waits behind it; the session is not finished at the cloud); once what the cloud refused "
      "is mended, set \"send_quarantine\": true in config.json and start the program again to "
      "send quarantined batches again";
  for (int start = 2; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    testing::internal::CaptureStderr();
    NextRun next(*this, false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("quorvalen: " + standing + "\n"), std::string::npos) << err;
    const std::vector<std::string> said = CrashLogLinesWith("session " + s);
    ASSERT_EQ(said.size(), static_cast<std::size_t>(start));
    EXPECT_EQ(said.back().substr(said.back().find("] ") + 2), standing);
    const std::vector<json> events = Records("local_store.upload_quarantined", "runtime");
    ASSERT_EQ(events.size(), static_cast<std::size_t>(start));
    EXPECT_EQ(events.back()["batch_id"], batch);
    EXPECT_EQ(events.back()["standing"], true);
    EXPECT_EQ(events.back()["reason_code"], "PAYLOAD_TOO_LARGE");
    EXPECT_EQ(next.store.QuarantineNotice(),
              "batch 1 of session " + s + " is quarantined, holding the session back: once "
              "mended, set \"send_quarantine\": true in config.json and start again (the cloud "
              "said HTTP 413)");
    std::string last_error;
    logger_->CopyLastError(last_error);
    EXPECT_EQ(last_error, standing);
  }
  {
    NextRun next(*this, true);
    ASSERT_TRUE(Eventually([&] { return SyncStatus(s) == "finished"; }));
    const std::vector<std::string> said = CrashLogLinesWith("session " + s);
    ASSERT_EQ(said.size(), 4u);
    EXPECT_NE(said.back().find("it is sent again on later passes while \"send_quarantine\""),
              std::string::npos)
        << said.back();
    EXPECT_EQ(next.store.QuarantineNotice(), "");
    std::string last_error;
    logger_->CopyLastError(last_error);
    EXPECT_EQ(last_error, "");
  }
}

// With the server failing every time, the worker backs off instead of spinning.
TEST_F(SyncWorkerTest, FailingServerIsRetriedWithGrowingWaits) {
  const std::string s = Session(0);
  omb::SyncWaits waits;
  waits.idle_pass = 100ms;
  waits.max_backoff = 400ms;
  worker_.SetWaits(waits);
  for (int i = 0; i < 100; ++i) {
    server_.Script("POST", "/api/ingest/sessions/*/batches", FakeAnswer::Json(503, "{}"));
  }
  auto attempts = [&] { return server_.requests_to("/api/ingest/sessions/*/batches").size(); };
  const auto started = std::chrono::steady_clock::now();
  StartUploadToken();
  // It retries: a second attempt comes however slowly the machine runs.
  ASSERT_TRUE(Eventually([&] { return attempts() >= 2; }));
  // A refused attempt leaves the batch failed (until the next one takes it up).
  EXPECT_TRUE(Eventually([&] { return Status(s + "-batch-1") == "failed"; }));
  std::this_thread::sleep_for(1200ms);
  worker_.Stop();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Growing waits put the attempts at 0, 0.1, 0.3 and 0.7 s, then every 0.4 s; a busy
  // machine only delays them. Without waits it would be hundreds.
  std::size_t allowed = 1;
  for (double at = 0.1, wait = 0.2; at <= elapsed; at += wait, wait = std::min(wait * 2, 0.4)) {
    ++allowed;
  }
  EXPECT_LE(attempts(), allowed + 1) << elapsed << " s";
  // Stopped between attempts it stays failed; an attempt under way when the stop came is cut
  // short and leaves it uploading (for the start-up recovery). Never given up on.
  const std::string status = Status(s + "-batch-1");
  EXPECT_TRUE(status == "failed" || status == "uploading") << status;
}

// The queue database on a disk that fills up while the worker uploads (from a chosen moment,
// every write of the database fails as on a full disk).
class SyncWorkerFullDiskTest : public SyncWorkerTest {
 protected:
  SyncWorkerFullDiskTest() { qvtest::FaultyVfs::Install(); }
  ~SyncWorkerFullDiskTest() override { qvtest::FaultyVfs::Clear(); }

  static void DiskFull() { qvtest::FaultyVfs::Set(qvtest::FileFault::kFull, "uploader_queue"); }

  // The worker in bearer mode: `refresh_due` is asked as each batch's attempt begins and just
  // before the batch is sent.
  void StartBearer(std::function<bool()> refresh_due) {
    const std::string token = server_.IssueTokens().access_token;
    worker_.SetBearerCallbacks([] { return false; }, std::move(refresh_due));
    worker_.Start(Server(), token, true);
  }

  bool AllUploaded(const std::vector<std::string>& sessions) {
    for (const std::string& s : sessions) {
      if (SyncStatus(s) != "finished") return false;
    }
    return w().peer().Int("SELECT COUNT(*) FROM local_upload_batches WHERE status<>'synced'") == 0;
  }

  // How many times the cloud was sent each batch file (by its digest), each session's start (by
  // its local capture id) and each finish (by its path).
  std::map<std::string, int> Files() {
    std::map<std::string, int> sent;
    for (const auto& r : server_.requests_to("/api/ingest/sessions/*/batches")) {
      ++sent[r.Header("X-Payload-Sha256")];
    }
    return sent;
  }
  std::map<std::string, int> Starts() {
    std::map<std::string, int> sent;
    for (const auto& r : server_.requests_to("/api/ingest/sessions/start")) {
      ++sent[omb::JsonStringField(r.body, "local_capture_id")];
    }
    return sent;
  }
  std::map<std::string, int> Finishes() {
    std::map<std::string, int> sent;
    for (const auto& r : server_.requests_to("/api/ingest/sessions/*/finish")) ++sent[r.path];
    return sent;
  }
  static std::size_t MostSent(const std::map<std::string, int>& sent) {
    int most = 0;
    for (const auto& [what, n] : sent) most = std::max(most, n);
    return static_cast<std::size_t>(most);
  }

  std::size_t FullDiskSaid() { return qvtest::CrashLogLinesWith("is full (").size(); }
};

// Whatever the moment the disk fills (the cloud's answer to a start, to a batch, to a finish, or
// just before a session is started or a batch sent), the worker sends nothing more while the
// store cannot write; what
// the cloud answered is written first once it can, and the uploads go on by themselves. Every
// file goes to the cloud once, every session is started and finished once, also after a second
// start; the full disk is said once.
TEST_F(SyncWorkerFullDiskTest, NothingIsSentWhileTheAnswersCannotBeRecordedAndNothingTwice) {
  struct Case {
    const char* name;
    const char* request;  // the disk fills when the cloud gets the nth request ending so
    int nth;
    std::size_t sent_until_full;  // requests, that one included
  };
  // Each pass sends the next batch of each session (a session's first after its start).
  const Case cases[] = {
      {"the start's answer", "/start", 2, 3},
      {"a batch accepted", "/batches", 4, 7},  // the last batch of the first session
      {"a session finished", "/finish", 1, 8},
      // The bearer is checked as each batch's attempt begins and again just before the batch
      // is sent (after its session's start, when it had none): the third time the second
      // session is about to be started, the eighth the first session's second batch about to
      // be sent.
      {"before a session is started", nullptr, 3, 2},
      {"before a batch is sent", nullptr, 8, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 7 files, in this order: each starts a second after the one before.
    std::vector<std::string> sessions;
    for (int laps : {1, 2, 1}) {
      sessions.push_back(Session(laps));
      env_.clock().Advance(std::chrono::seconds(1));
    }
    const std::size_t requests_before = server_.request_count();
    const std::size_t said_before = FullDiskSaid();
    std::atomic<int> seen{0};
    if (c.request != nullptr) {
      server_.SetRequestHook([&](const qvtest::RecordedRequest& r) {
        if (r.path.ends_with(c.request) && ++seen == c.nth) DiskFull();
      });
      StartUploadToken();
    } else {
      StartBearer([&] {
        if (++seen == c.nth) DiskFull();
        return false;
      });
    }
    ASSERT_TRUE(Eventually([&] { return seen >= c.nth; }));
    EXPECT_TRUE(Eventually([&] { return !store_.DiskFullNotice().empty(); }));
    const std::size_t sent_while_full = server_.request_count();
    std::this_thread::sleep_for(600ms);  // passes of the worker meanwhile
    EXPECT_EQ(server_.request_count(), sent_while_full) << "sent while the store cannot write";
    EXPECT_EQ(sent_while_full - requests_before, c.sent_until_full);
    qvtest::FaultyVfs::Clear();
    EXPECT_TRUE(Eventually([&] { return AllUploaded(sessions); }));
    worker_.Stop();
    server_.SetRequestHook(nullptr);

    // A second start sends nothing again.
    store_.Close();
    OpenStore();
    StartUploadToken();
    std::this_thread::sleep_for(300ms);
    worker_.Stop();
    EXPECT_TRUE(AllUploaded(sessions));
    EXPECT_EQ(server_.request_count() - requests_before, 7u + 3u + 3u);
    EXPECT_EQ(MostSent(Files()), 1u);
    EXPECT_EQ(static_cast<long long>(Files().size()),
              w().peer().Int("SELECT COUNT(*) FROM local_upload_batches"));
    EXPECT_EQ(MostSent(Starts()), 1u);
    EXPECT_EQ(MostSent(Finishes()), 1u);
    EXPECT_EQ(FullDiskSaid() - said_before, 1u);
    EXPECT_EQ(store_.DiskFullNotice(), "");
  }
}

// Stopped while what the cloud answered cannot be written (the disk still full): that is said,
// and the next start, with room, sends that one batch again (the cloud accepted it, the queue
// database never learnt it) and nothing else; no session is started twice.
TEST_F(SyncWorkerFullDiskTest, StoppedBeforeAnAnswerIsRecordedOnlyThatBatchGoesAgain) {
  const std::vector<std::string> sessions = {Session(2), Session(2)};  // 6 files
  std::atomic<int> seen{0};
  server_.SetRequestHook([&](const qvtest::RecordedRequest& r) {
    if (r.path.ends_with("/batches") && ++seen == 3) DiskFull();
  });
  StartUploadToken();
  ASSERT_TRUE(Eventually([&] { return seen >= 3; }));
  EXPECT_TRUE(Eventually([&] { return !store_.DiskFullNotice().empty(); }));
  worker_.Stop();
  server_.SetRequestHook(nullptr);
  store_.Close();
  const std::vector<std::string> said =
      qvtest::CrashLogLinesWith("could not record all the cloud answered before the program stopped");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].substr(said[0].find("] ") + 2),
            "the queue database uploader_queue.sqlite could not record all the cloud answered "
            "before the program stopped: the next start sends 1 batch again that the cloud has "
            "already accepted");
  EXPECT_EQ(said[0].find("starts"), std::string::npos) << said[0];

  qvtest::FaultyVfs::Clear();
  OpenStore();
  StartUploadToken();
  EXPECT_TRUE(Eventually([&] { return AllUploaded(sessions); }));
  worker_.Stop();
  const std::map<std::string, int> files = Files();
  EXPECT_EQ(files.size(), 6u);
  int twice = 0;
  for (const auto& [digest, n] : files) twice += n == 2 ? 1 : 0;
  EXPECT_EQ(twice, 1);
  EXPECT_EQ(MostSent(files), 2u);
  EXPECT_EQ(Starts().size(), 2u);
  EXPECT_EQ(MostSent(Starts()), 1u);
  EXPECT_EQ(MostSent(Finishes()), 1u);
}

TEST_F(SyncWorkerTest, SetTargetsInBearerModeKeepsTheServerToken) {
  const std::string s = Session(0);
  worker_.Start({}, "", true);  // running, with nothing to do yet
  worker_.SetTargets(Server("upload-token-1"));
  worker_.SetBearer(server_.IssueTokens().access_token, true);
  ASSERT_TRUE(Eventually([&] { return SyncStatus(s) == "finished"; }));
  for (const auto& r : server_.requests()) {
    EXPECT_EQ(r.Header("X-Upload-Token"), "upload-token-1");
    EXPECT_FALSE(r.HasHeader("Authorization"));
  }
}

}  // namespace
