// Batch upload states: which batches the sync worker is offered, and what each update writes.

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "capture/common/event_log.h"
#include "capture/store/damaged_rows.h"
#include "capture/store/sqlite_util.h"
#include "platform/clock.h"
#include "tests/store/batch_fixture.h"
#include "tests/support/crash_log_lines.h"

namespace {
using storetest::BatchTest;
using namespace std::chrono_literals;

class UploadStatesTest : public BatchTest {
 protected:
  // A built session with `laps` closed laps (batches 1 .. laps+1), started at `started_at`.
  std::string BuiltSession(int laps, const std::string& started_at) {
    const std::string s = NewSession();
    for (int lap = 1; lap <= laps; ++lap) w().AddSamples(s, w().AddLap(s, lap, "closed"), 2);
    EXPECT_TRUE(store_.BuildUploadBatches(s, settings_, 0));
    w().peer().Exec("UPDATE local_sessions SET started_at='" + started_at +
                    "' WHERE local_session_id='" + s + "'");
    return s;
  }
  void SetStatus(const std::string& batch_id, const std::string& batch_status,
                 const std::string& queue_status) {
    w().peer().Exec("UPDATE local_upload_batches SET status='" + batch_status +
                    "' WHERE batch_id='" + batch_id + "'");
    w().peer().Exec("UPDATE local_sync_queue SET status='" + queue_status + "' WHERE batch_id='" +
                    batch_id + "'");
  }
  std::vector<std::string> Offered(int max, bool quarantine) {
    std::vector<std::string> ids;
    for (const auto& b : store_.NextUploadableBatches("server", max, quarantine)) {
      ids.push_back(b.batch_id);
    }
    return ids;
  }
};

TEST_F(UploadStatesTest, OfferedBatchesTable) {
  // Sessions A (oldest), B and C; A has batches 1-3, B 1-2, C 1.
  const std::string a = BuiltSession(2, "2026-03-14T10:00:00Z");
  const std::string c = BuiltSession(0, "2026-03-14T12:00:00Z");
  const std::string b = BuiltSession(1, "2026-03-14T11:00:00Z");
  auto id = [](const std::string& s, int n) { return s + "-batch-" + std::to_string(n); };

  struct Case {
    const char* name;
    std::function<void()> setup;
    int max;
    bool quarantine;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"one per session, oldest first", [] {}, 4, false, {id(a, 1), id(b, 1), id(c, 1)}},
      {"the count limits", [] {}, 2, false, {id(a, 1), id(b, 1)}},
      {"a count of 0 asks for one", [] {}, 0, false, {id(a, 1)}},
      {"after a synced batch the next one",
       [&] { SetStatus(id(a, 1), "synced", "synced"); }, 4, false,
       {id(a, 2), id(b, 1), id(c, 1)}},
      {"a failed batch is offered again",
       [&] { SetStatus(id(a, 1), "failed", "failed"); }, 4, false,
       {id(a, 1), id(b, 1), id(c, 1)}},
      {"uploading blocks its session",
       [&] { SetStatus(id(a, 1), "uploading", "uploading"); }, 4, false, {id(b, 1), id(c, 1)}},
      {"quarantine blocks its session unless sent",
       [&] {
         SetStatus(id(a, 1), "synced", "synced");
         SetStatus(id(a, 2), "quarantine", "quarantine");
       },
       4, false, {id(b, 1), id(c, 1)}},
      {"quarantine sent when asked",
       [&] {
         SetStatus(id(a, 1), "synced", "synced");
         SetStatus(id(a, 2), "quarantine", "quarantine");
       },
       4, true, {id(a, 2), id(b, 1), id(c, 1)}},
      {"a missing queue row is never offered and holds its session back",
       [&] { w().peer().Exec("DELETE FROM local_sync_queue WHERE batch_id='" + id(a, 1) + "'"); },
       4, false, {id(b, 1), id(c, 1)}},
      {"both rows must be waiting",
       [&] {
         SetStatus(id(b, 1), "pending", "synced");
         SetStatus(id(c, 1), "synced", "pending");
       },
       4, false, {id(a, 1)}},
      {"a session whose build did not complete is never offered",
       [&] {
         w().peer().Exec("UPDATE local_sessions SET upload_batch_count=0 WHERE local_session_id='" +
                         a + "'");
       },
       4, false, {id(b, 1), id(c, 1)}},
      // Last: its file stays away. It waits, and takes no place from the sessions after it.
      {"a batch whose file is not there takes no place",
       [&] {
         std::filesystem::remove(PayloadDir(a) / (id(a, 1) + ".json.gz"));
       },
       2, false, {id(b, 1), id(c, 1)}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    w().peer().Exec("UPDATE local_upload_batches SET status='pending'");
    w().peer().Exec("DELETE FROM local_sync_queue");
    w().peer().Exec(
        "INSERT INTO local_sync_queue (entity_type,entity_id,batch_id,status,attempts,"
        "created_at) SELECT 'batch',batch_id,batch_id,'pending',0,'t' FROM local_upload_batches");
    w().peer().Exec("UPDATE local_sessions SET upload_batch_count=1");
    k.setup();
    EXPECT_EQ(Offered(k.max, k.quarantine), k.expected);
  }
}

TEST_F(UploadStatesTest, OfferedRecordCarriesEveryField) {
  const std::string s = BuiltSession(1, "2026-03-14T10:00:00Z");
  auto offered = store_.NextUploadableBatches("local", 4, false);
  ASSERT_EQ(offered.size(), 1u);
  const omb::PendingUploadBatch& b = offered[0];
  auto row = w().peer().Rows(
      "SELECT payload_path, payload_sha256, payload_size FROM local_upload_batches "
      "WHERE sequence=1")[0];
  EXPECT_EQ(b.local_session_id, s);
  EXPECT_EQ(b.local_capture_id, s.substr(std::string("session-").size()));
  EXPECT_EQ(b.server_capture_id, "");  // NULL comes out empty
  EXPECT_EQ(b.batch_id, s + "-batch-1");
  EXPECT_EQ(b.target_name, "local");
  EXPECT_EQ(b.sequence, 1);
  EXPECT_EQ(b.batch_kind, "laps");
  EXPECT_EQ(b.payload_path.string(), row[0]);
  EXPECT_EQ(b.payload_sha256, row[1]);
  EXPECT_EQ(b.payload_size, std::stoi(row[2]));
  EXPECT_EQ(b.sample_count, 0);
  EXPECT_EQ(b.attempts, 0);

  store_.MarkBatchUploading(b.batch_id);
  store_.MarkBatchFailed(b.batch_id, "HTTP 500");
  store_.SetServerCaptureId(s, "srv-1");
  auto again = store_.NextUploadableBatches("server", 4, false);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].attempts, 1);
  EXPECT_EQ(again[0].server_capture_id, "srv-1");
}

TEST_F(UploadStatesTest, BatchUpdatesWriteBothRows) {
  const std::string s = BuiltSession(1, "2026-03-14T10:00:00Z");
  const std::string b1 = s + "-batch-1";
  const std::string b2 = s + "-batch-2";
  const std::string cols = "status, attempts, last_attempt_at, synced_at, error";
  auto both = [&](const std::string& id) {
    auto batch = w().peer().Rows("SELECT " + cols + " FROM local_upload_batches WHERE batch_id='" +
                                 id + "'");
    auto queue =
        w().peer().Rows("SELECT " + cols + " FROM local_sync_queue WHERE batch_id='" + id + "'");
    EXPECT_EQ(batch, queue);
    return batch.empty() ? std::vector<std::string>{} : batch[0];
  };

  env_.clock().Advance(std::chrono::minutes(1));  // 12:01
  store_.MarkBatchUploading(b1);
  EXPECT_EQ(both(b1), (std::vector<std::string>{"uploading", "1", "2026-03-14T12:01:00Z",
                                                "<null>", "<null>"}));
  store_.MarkBatchFailed(b1, "HTTP 503");
  EXPECT_EQ(both(b1), (std::vector<std::string>{"failed", "1", "2026-03-14T12:01:00Z", "<null>",
                                                "HTTP 503"}));
  env_.clock().Advance(std::chrono::minutes(1));  // 12:02
  store_.MarkBatchUploading(b1);
  store_.MarkBatchSynced(b1);
  EXPECT_EQ(both(b1), (std::vector<std::string>{"synced", "2", "2026-03-14T12:02:00Z",
                                                "2026-03-14T12:02:00Z", "<null>"}));

  env_.clock().Advance(std::chrono::minutes(1));  // 12:03
  store_.MarkBatchQuarantined(b2, "HTTP 413 too big", "PAYLOAD_TOO_LARGE");
  EXPECT_EQ(both(b2), (std::vector<std::string>{"quarantine", "0", "2026-03-14T12:03:00Z",
                                                "<null>", "PAYLOAD_TOO_LARGE: HTTP 413 too big"}));
  EXPECT_EQ(store_.CountUnsyncedBatches(s), 1);  // quarantined counts as left
  store_.MarkBatchUploading(b2);
  store_.MarkBatchSynced(b2);
  EXPECT_EQ(store_.CountUnsyncedBatches(s), 0);
  EXPECT_TRUE(store_.IsBatchBuildComplete(s));
}

TEST_F(UploadStatesTest, BatchAndQueueRowsChangeTogetherOrNotAtAll) {
  const std::string s = BuiltSession(1, "2026-03-14T10:00:00Z");
  const std::string b1 = s + "-batch-1";
  const std::string cols = "status, attempts, last_attempt_at, synced_at, error";
  auto rows = [&] {
    return std::make_pair(
        w().peer().Rows("SELECT " + cols + " FROM local_upload_batches WHERE batch_id='" + b1 + "'"),
        w().peer().Rows("SELECT " + cols + " FROM local_sync_queue WHERE batch_id='" + b1 + "'"));
  };
  const auto before = rows();
  // A queue update that fails (here refused by a trigger) must leave the batch row untouched
  // too; for the quarantine, the refusal of its second step also undoes its "failed" step.
  struct Case {
    const char* name;
    const char* refuse_when;
    std::function<bool()> call;
  };
  const Case cases[] = {
      {"uploading", "1", [&] { return store_.MarkBatchUploading(b1); }},
      {"synced", "1", [&] { return store_.MarkBatchSynced(b1); }},
      {"failed", "1", [&] { return store_.MarkBatchFailed(b1, "HTTP 503"); }},
      {"quarantine, queue refuses all", "1",
       [&] { return store_.MarkBatchQuarantined(b1, "bad", "BATCH_INVALID"); }},
      {"quarantine, queue refuses its last step", "NEW.status = 'quarantine'",
       [&] { return store_.MarkBatchQuarantined(b1, "bad", "BATCH_INVALID"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w().peer().Exec(std::string("CREATE TRIGGER refuse_queue BEFORE UPDATE ON local_sync_queue "
                                "WHEN ") +
                    c.refuse_when + " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_FALSE(c.call()) << "said to be written";
    w().peer().Exec("DROP TRIGGER refuse_queue");
    EXPECT_EQ(rows(), before);
  }
  // Without the refusal the same calls go through, and the store is not left in a transaction.
  store_.MarkBatchQuarantined(b1, "bad", "BATCH_INVALID");
  EXPECT_EQ(rows().first[0][0], "quarantine");
  EXPECT_EQ(rows().second[0][0], "quarantine");
}

// What the database does not take (every update of the rows refused here, as a full disk
// would) is said so by the update, kept, and written by RecordUploadsAgain once it can be: the
// sessions' server ids, the batches the cloud accepted, a batch's failure (else it would stay
// "uploading" and never be offered again in this run), a finish.
TEST_F(UploadStatesTest, WhatTheDatabaseDoesNotTakeIsKeptAndWrittenAgain) {
  const std::string a = BuiltSession(1, "2026-03-14T10:00:00Z");  // batches 1-2
  const std::string b = BuiltSession(0, "2026-03-14T11:00:00Z");  // batch 1
  const std::string a1 = a + "-batch-1";
  const std::string b1 = b + "-batch-1";
  EXPECT_EQ(Offered(4, false), (std::vector<std::string>{a1, b1}));
  EXPECT_TRUE(store_.MarkBatchUploading(a1));
  EXPECT_TRUE(store_.MarkBatchUploading(b1));
  EXPECT_TRUE(store_.RecordUploadsAgain());  // nothing to write

  for (const char* table : {"local_sessions", "local_upload_batches", "local_sync_queue"}) {
    w().peer().Exec(std::string("CREATE TRIGGER refuse_") + table + " BEFORE UPDATE ON " + table +
                    " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  EXPECT_FALSE(store_.SetServerCaptureId(a, "srv-a"));
  EXPECT_FALSE(store_.MarkBatchSynced(a1));
  EXPECT_FALSE(store_.MarkBatchFailed(b1, "HTTP 503"));
  EXPECT_FALSE(store_.MarkSessionSyncFinished(b));
  EXPECT_TRUE(store_.UploadWritesFailing());
  EXPECT_FALSE(store_.RecordUploadsAgain());
  EXPECT_TRUE(store_.UploadWritesFailing());
  const std::string a1_first = " ORDER BY batch_id = '" + a1 + "' DESC";
  EXPECT_EQ(w().peer().Rows("SELECT batch_id, status FROM local_upload_batches WHERE status <> "
                            "'pending'" + a1_first),
            (std::vector<std::vector<std::string>>{{a1, "uploading"}, {b1, "uploading"}}));

  for (const char* table : {"local_sessions", "local_upload_batches", "local_sync_queue"}) {
    w().peer().Exec(std::string("DROP TRIGGER refuse_") + table);
  }
  EXPECT_TRUE(store_.RecordUploadsAgain());
  EXPECT_FALSE(store_.UploadWritesFailing());
  for (const char* table : {"local_upload_batches", "local_sync_queue"}) {
    EXPECT_EQ(w().peer().Rows(std::string("SELECT batch_id, status, COALESCE(error, '') FROM ") +
                              table + " WHERE status <> 'pending'" + a1_first),
              (std::vector<std::vector<std::string>>{{a1, "synced", ""}, {b1, "failed", "HTTP 503"}}))
        << table;
  }
  EXPECT_EQ(w().peer().Rows("SELECT local_session_id, COALESCE(server_capture_id, ''), sync_status "
                            "FROM local_sessions ORDER BY started_at"),
            (std::vector<std::vector<std::string>>{{a, "srv-a", "uploading"}, {b, "", "finished"}}));
  // The failed batch is offered again, after the accepted one's successor.
  EXPECT_EQ(Offered(4, false), (std::vector<std::string>{a + "-batch-2", b1}));
}

// A quarantine is said once a run for each batch (here read in the crash log, written with
// standard error and the event log by one step), with the cloud's answer, the session it holds
// back and how many of its batches wait behind it, and what follows as the sync worker was asked:
// not sent again, and how to have it sent, or sent again. A quarantine that did not land is not
// said.
TEST_F(UploadStatesTest, AQuarantineIsSaidOnceARunWithWhatFollows) {
  auto said_of = [](const std::string& s) {
    std::vector<std::string> out = qvtest::CrashLogLinesWith("session " + s);
    for (std::string& line : out) line = line.substr(line.find("] ") + 2);  // after the time and tag
    return out;
  };
  const struct {
    bool sent_again;
    const char* what_follows;
  } cases[] = {
      {false,
       "it is quarantined and not sent again, and holds session S back (its 1 later batch waits "
       "behind it; the session is not finished at the cloud); once what the cloud refused is "
       "mended, set \"send_quarantine\": true in config.json and start the program again to send "
       "quarantined batches again"},
      {true,
       "it is quarantined, and holds session S back (its 1 later batch waits behind it; the "
       "session is not finished at the cloud); it is sent again on later passes while "
       "\"send_quarantine\" is set in config.json, and this is not said again in this run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent_again);
    const std::string s = BuiltSession(2, "2026-03-14T10:00:00Z");  // batches 1 to 3
    const std::string b2 = s + "-batch-2";
    SetStatus(s + "-batch-1", "synced", "synced");
    w().peer().Exec("CREATE TRIGGER refuse_queue BEFORE UPDATE ON local_sync_queue "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    store_.MarkBatchQuarantined(b2, "HTTP 409 C: no", "HTTP_409_CONFLICT", "", c.sent_again);
    w().peer().Exec("DROP TRIGGER refuse_queue");
    EXPECT_TRUE(said_of(s).empty());

    for (int i = 0; i < 2; ++i) {
      store_.MarkBatchQuarantined(b2, "HTTP 409 C: no", "HTTP_409_CONFLICT", "as asked",
                                  c.sent_again);
    }
    std::string what_follows = c.what_follows;
    what_follows.replace(what_follows.find("session S"), 9, "session " + s);
    EXPECT_EQ(said_of(s), (std::vector<std::string>{"the cloud refused batch 2 of session " + s +
                                                    " for good (HTTP 409 C: no); as asked; " +
                                                    what_follows}));
    EXPECT_EQ(w().peer().Text("SELECT status FROM local_sync_queue WHERE batch_id='" + b2 + "'"),
              "quarantine");
  }
}

// The refusals in a row of a batch's body as not its file are kept in its row as it is written
// "failed", so that a later start goes on counting them from the first. Whatever else the row
// holds (no error, another failure, a refusal written by an older version, a text that only looks
// like a count) begins a new count now; a first refusal later than now (the clock was set back)
// counts from now. The rows written stay what the damaged-database checks and the carry accept.
TEST_F(UploadStatesTest, BodyRefusalsInARowAreCountedFromTheBatchRow) {
  const std::string s = BuiltSession(0, "2026-03-14T10:00:00Z");
  const std::string b = s + "-batch-1";
  const std::string now = "2026-03-14T12:00:00Z";  // the test's clock
  const std::string kept = "body refused since 2026-03-14T11:52:07Z, ";
  const struct {
    const char* name;
    std::optional<std::string> error;
    std::int32_t in_a_row;
    std::string since;
  } cases[] = {
      {"no error", std::nullopt, 1, now},
      {"another failure", "HTTP 503", 1, now},
      {"refused by an older version", "HTTP 400 PAYLOAD_SHA256_MISMATCH: X-Payload-Sha256 does not match", 1, now},
      {"3 kept", kept + "3 in a row: HTTP 400 PAYLOAD_SHA256_MISMATCH: x", 4, "2026-03-14T11:52:07Z"},
      {"the most kept", kept + "999999999 in a row: x", 999999999, "2026-03-14T11:52:07Z"},
      {"the first later than now", "body refused since 2026-03-14T12:30:00Z, 2 in a row: x", 3, now},
      {"not a time", "body refused since 2026-13-14T11:52:07Z, 3 in a row: x", 1, now},
      {"a time cut short", "body refused since 2026-03-14T11:52Z, 3 in a row: x", 1, now},
      {"no count", kept + " in a row: x", 1, now},
      {"a count of 0", kept + "0 in a row: x", 1, now},
      {"a count past nine digits", kept + "1234567890 in a row: x", 1, now},
      {"not a number", kept + "3a in a row: x", 1, now},
      {"cut short", kept + "3", 1, now},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w().peer().Exec("UPDATE local_upload_batches SET status='failed', error=" +
                    (c.error ? "'" + *c.error + "'" : std::string("NULL")) +
                    " WHERE batch_id='" + b + "'");
    const omb::LocalSessionStore::BodyRefusals refusals = store_.BodyRefusalsWithOneMore(b);
    EXPECT_EQ(refusals.in_a_row, c.in_a_row);
    EXPECT_EQ(omb::FormatUtcTime(refusals.since), c.since);
  }

  // Written with the cloud's answer, as the worker writes a refusal, and read back the same at a
  // later start, the clock having gone on.
  w().peer().Exec("UPDATE local_upload_batches SET error=NULL WHERE batch_id='" + b + "'");
  const std::string answer = "HTTP 400 PAYLOAD_SHA256_MISMATCH: X-Payload-Sha256 does not match";
  for (std::int32_t n = 1; n <= 3; ++n) {
    const omb::LocalSessionStore::BodyRefusals refusals = store_.BodyRefusalsWithOneMore(b);
    ASSERT_EQ(refusals.in_a_row, n);
    EXPECT_EQ(omb::FormatUtcTime(refusals.since), now);
    EXPECT_TRUE(store_.MarkBatchBodyRefused(b, answer, refusals, 10min));
    env_.clock().Advance(4min);
    store_.Close();
    OpenStore();
  }
  EXPECT_EQ(store_.BodyRefusalsWithOneMore(b).in_a_row, 4);
  for (const char* table : {"local_upload_batches", "local_sync_queue"}) {
    EXPECT_EQ(w().peer().Text(std::string("SELECT status FROM ") + table + " WHERE batch_id='" +
                              b + "'"),
              "failed")
        << table;
  }
  // An answer accepted ends the count.
  EXPECT_TRUE(store_.MarkBatchSynced(b));
  EXPECT_EQ(store_.BodyRefusalsWithOneMore(b).in_a_row, 1);
  w().peer().Exec("UPDATE local_upload_batches SET status='failed' WHERE batch_id='" + b + "'");
  EXPECT_TRUE(store_.MarkBatchBodyRefused(b, answer, store_.BodyRefusalsWithOneMore(b), 10min));

  auto row_of = [&](const char* table) {
    omb::SqlStatement q(w().peer().db(),
                        (std::string("SELECT * FROM ") + table + " WHERE batch_id=?1").c_str());
    omb::BindText(q.get(), 1, b);
    EXPECT_EQ(q.Step(), SQLITE_ROW);
    return omb::ReadRowOf(q.get());
  };
  const omb::ReadRow batch = row_of("local_upload_batches");
  EXPECT_EQ(omb::BatchRowProblem(batch), "");
  EXPECT_EQ(omb::QueueRowProblem(row_of("local_sync_queue"), batch), "");
}

// What a session's finish leaves in its row while it is not finished tells the next finish
// whether an earlier one may have reached the cloud: one on its way (or whose answer the
// program's stop cut off), one that got no answer after it was sent or a 5xx, and a refusal for
// good that came after such a one. An answered failure and a plain refusal do not. The rows
// written stay what the damaged-database checks and the carry accept; a finish ends it all.
TEST_F(UploadStatesTest, AFinishSentIsKnownAtTheNextOne) {
  using Sending = omb::LocalSessionStore::FinishSending;
  const struct {
    const char* name;
    std::function<void(const std::string&)> before;
    Sending next;
  } cases[] = {
      {"none sent", [](const std::string&) {}, Sending::kNoneLost},
      {"one on its way, or cut off by a stop",
       [this](const std::string& s) { store_.MarkSessionFinishSending(s); },
       Sending::kAfterLostAnswer},
      {"no answer after it was sent",
       [this](const std::string& s) {
         store_.MarkSessionFinishSending(s);
         store_.MarkSessionFinishFailed(s, "no answer from the server within 30 s", true);
       },
       Sending::kAfterLostAnswer},
      {"answered, not taken",
       [this](const std::string& s) {
         store_.MarkSessionFinishSending(s);
         store_.MarkSessionFinishFailed(s, "HTTP 429", false);
       },
       Sending::kNoneLost},
      {"refused for good",
       [this](const std::string& s) {
         store_.MarkSessionFinishSending(s);
         store_.MarkSessionFinishRefused(s, "HTTP 403", "HTTP_403_FORBIDDEN", false, false);
       },
       Sending::kNoneLost},
      {"refused for good after a lost answer",
       [this](const std::string& s) {
         store_.MarkSessionFinishSending(s);
         store_.MarkSessionFinishRefused(s, "HTTP 403", "HTTP_403_FORBIDDEN", false, true);
       },
       Sending::kAfterLostAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string s = BuiltSession(0, "2026-03-14T10:00:00Z");
    SetStatus(s + "-batch-1", "synced", "synced");
    store_.SetServerCaptureId(s, "srv-" + s);
    c.before(s);
    store_.Close();  // what is known of it is in its row
    OpenStore();
    EXPECT_EQ(store_.MarkSessionFinishSending(s), c.next);
    {
      omb::SqlStatement q(w().peer().db(), "SELECT * FROM local_sessions WHERE local_session_id=?1");
      omb::BindText(q.get(), 1, s);
      ASSERT_EQ(q.Step(), SQLITE_ROW);
      EXPECT_EQ(omb::SessionRowProblem(omb::ReadRowOf(q.get())), "");
    }
    EXPECT_TRUE(store_.MarkSessionSyncFinished(s));
    EXPECT_EQ(w().peer().Text("SELECT COALESCE(last_error, '') FROM local_sessions WHERE "
                              "local_session_id='" + s + "'"),
              "");
  }
}

// Stopped while some of what the cloud answered cannot be written, the store says what the next
// start sends again, in whole words, and no more than is known of what the cloud does with a
// session started again.
TEST_F(UploadStatesTest, TheStopSaysWhatTheNextStartSendsAgain) {
  const struct {
    int batches;
    int sessions;
    const char* next_start;
  } cases[] = {
      {1, 0, "sends 1 batch again that the cloud has already accepted"},
      {0, 1,
       "starts 1 session again at the cloud, which has already started it (a cloud that does "
       "not answer with the same capture id again then holds it twice)"},
      {2, 2,
       "sends 2 batches again that the cloud has already accepted, and starts 2 sessions again "
       "at the cloud, which has already started them (a cloud that does not answer with the "
       "same capture ids again then holds them twice)"},
  };
  const std::string stopped = "could not record all the cloud answered before the program stopped";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next_start);
    std::vector<std::string> sessions;
    for (int i = 0; i < std::max(c.batches, c.sessions); ++i) {
      sessions.push_back(BuiltSession(0, "2026-03-14T10:00:00Z"));
    }
    for (const char* table : {"local_sessions", "local_upload_batches", "local_sync_queue"}) {
      w().peer().Exec(std::string("CREATE TRIGGER refuse_") + table + " BEFORE UPDATE ON " +
                      table + " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    for (int i = 0; i < c.sessions; ++i) EXPECT_FALSE(store_.SetServerCaptureId(sessions[i], "srv"));
    for (int i = 0; i < c.batches; ++i) EXPECT_FALSE(store_.MarkBatchSynced(sessions[i] + "-batch-1"));
    const std::size_t said_before = qvtest::CrashLogLinesWith(stopped).size();
    store_.Close();
    const std::vector<std::string> said = qvtest::CrashLogLinesWith(stopped);
    ASSERT_EQ(said.size(), said_before + 1);
    EXPECT_EQ(said.back().substr(said.back().find("] ") + 2),
              "the queue database uploader_queue.sqlite " + stopped + ": the next start " +
                  c.next_start);
    for (const char* table : {"local_sessions", "local_upload_batches", "local_sync_queue"}) {
      w().peer().Exec(std::string("DROP TRIGGER refuse_") + table);
    }
    OpenStore();
  }
}

TEST_F(UploadStatesTest, SessionUpdates) {
  const std::string s = BuiltSession(0, "2026-03-14T10:00:00Z");
  const std::string other = NewSession();
  EXPECT_FALSE(store_.IsBatchBuildComplete(other));
  EXPECT_EQ(store_.CountUnsyncedBatches(other), 0);
  auto session = [&] {
    return w().peer().Rows("SELECT sync_status, server_capture_id, last_error, updated_at FROM "
                           "local_sessions WHERE local_session_id='" + s + "'")[0];
  };
  env_.clock().Advance(std::chrono::seconds(5));
  store_.SetServerCaptureId(s, "srv-9");
  EXPECT_EQ(session(), (std::vector<std::string>{"uploading", "srv-9", "<null>",
                                                 "2026-03-14T12:00:05Z"}));
  store_.MarkSessionSyncFailed(s, "finish failed");
  EXPECT_EQ(session(), (std::vector<std::string>{"failed", "srv-9", "finish failed",
                                                 "2026-03-14T12:00:05Z"}));
  env_.clock().Advance(std::chrono::seconds(5));
  store_.MarkSessionSyncFinished(s);
  EXPECT_EQ(session(), (std::vector<std::string>{"finished", "srv-9", "<null>",
                                                 "2026-03-14T12:00:10Z"}));
  // The other session was not touched.
  EXPECT_EQ(w().peer().Text("SELECT sync_status FROM local_sessions WHERE local_session_id='" +
                            other + "'"),
            "not_started");
}

// The sessions whose finish is still to send: built, every batch synced, a server capture id,
// not finished; a finish refused for good only when asked for; never a session whose batches
// could not be built. Oldest first.
TEST_F(UploadStatesTest, SessionsToFinish) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> change;
    bool listed;
    bool listed_with_refused;
  } cases[] = {
      {"uploading, every batch synced", [](const std::string&) {}, true, true},
      {"failed by a finish answered 503",
       [this](const std::string& s) { store_.MarkSessionSyncFailed(s, "HTTP 503"); },
       true, true},
      {"its finish refused for good",
       [this](const std::string& s) {
         store_.MarkSessionFinishRefused(s, "HTTP 409", "HTTP_409_CONFLICT", false);
       },
       false, true},
      {"its finish on its way, or cut off by a stop",
       [this](const std::string& s) { store_.MarkSessionFinishSending(s); }, true, true},
      {"its finish not answered after it was sent",
       [this](const std::string& s) {
         store_.MarkSessionFinishFailed(s, "no answer from the server within 30 s", true);
       },
       true, true},
      {"its finish refused for good after a lost answer",
       [this](const std::string& s) {
         store_.MarkSessionFinishRefused(s, "HTTP 403", "HTTP_403_FORBIDDEN", false, true);
       },
       false, true},
      {"finished", [this](const std::string& s) { store_.MarkSessionSyncFinished(s); },
       false, false},
      {"its last batch pending",
       [this](const std::string& s) { SetStatus(s + "-batch-2", "pending", "pending"); },
       false, false},
      {"its last batch quarantined",
       [this](const std::string& s) {
         SetStatus(s + "-batch-2", "quarantine", "quarantine");
       },
       false, false},
      {"no server capture id",
       [this](const std::string& s) {
         w().peer().Exec("UPDATE local_sessions SET server_capture_id=NULL WHERE local_session_id='" + s + "'");
       },
       false, false},
      {"its batches could not be built",
       [this](const std::string& s) {
         store_.MarkSessionSyncFailed(s, "batch generation failed");
       },
       false, false},
      {"its build not complete",
       [this](const std::string& s) {
         w().peer().Exec("UPDATE local_sessions SET upload_batch_count=0 WHERE local_session_id='" + s + "'");
       },
       false, false},
  };
  std::vector<std::string> listed, listed_with_refused;
  int minute = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Started earlier than the one before: listed oldest first all the same.
    const std::string s = BuiltSession(1, "2026-03-14T10:" + std::to_string(--minute) + ":00Z");
    for (const char* batch : {"-batch-1", "-batch-2"}) SetStatus(s + batch, "synced", "synced");
    store_.SetServerCaptureId(s, "srv-" + s);
    c.change(s);
    if (c.listed) listed.insert(listed.begin(), s);
    if (c.listed_with_refused) listed_with_refused.insert(listed_with_refused.begin(), s);
  }
  auto ids = [](const std::vector<omb::LocalSessionStore::SessionToFinish>& sessions) {
    std::vector<std::string> out;
    for (const auto& s : sessions) {
      EXPECT_EQ(s.server_capture_id, "srv-" + s.local_session_id);
      EXPECT_EQ("session-" + s.local_capture_id, s.local_session_id);
      out.push_back(s.local_session_id);
    }
    return out;
  };
  EXPECT_EQ(ids(store_.SessionsToFinish(false)), listed);
  EXPECT_EQ(ids(store_.SessionsToFinish(true)), listed_with_refused);
}

TEST_F(UploadStatesTest, ClosedStoreOffersNothingAndIgnoresUpdates) {
  const std::string s = BuiltSession(0, "2026-03-14T10:00:00Z");
  store_.Close();
  EXPECT_TRUE(store_.NextUploadableBatches("server", 4, true).empty());
  EXPECT_FALSE(store_.MarkBatchUploading(s + "-batch-1"));
  EXPECT_FALSE(store_.MarkBatchQuarantined(s + "-batch-1", "x", "y"));
  EXPECT_FALSE(store_.SetServerCaptureId(s, "z"));
  EXPECT_FALSE(store_.MarkSessionSyncFinished(s));
  EXPECT_EQ(store_.CountUnsyncedBatches(s), -1);
  EXPECT_FALSE(store_.IsBatchBuildComplete(s));
  EXPECT_EQ(w().peer().Text("SELECT status FROM local_upload_batches"), "pending");
}

}  // namespace
