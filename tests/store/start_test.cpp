// The store's start: the recording is taken at once, while the upload tables are still being
// checked; nothing is written into the file before the check has passed it, so that a damaged
// file stays as it was and everything recorded meanwhile goes into the new database; and what
// the start recovers of the last run leaves alone the sessions recording now.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "tests/store/store_fixture.h"
#include "tests/support/patience.h"
#include "tests/support/temp_env.h"

namespace {
namespace fs = std::filesystem;
using storetest::Peer;

// Holds the thread that makes the start's check until the test lets it go (or the patience
// runs out, which the test then reports).
class HeldCheck {
 public:
  void Hold() {
    std::unique_lock lock(mutex_);
    started_ = true;
    cv_.notify_all();
    if (!cv_.wait_for(lock, qvtest::kPatience, [&] { return released_; })) timed_out_ = true;
  }
  bool WaitStarted() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, qvtest::kPatience, [&] { return started_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  bool timed_out() {
    std::lock_guard lock(mutex_);
    return timed_out_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool started_ = false;
  bool released_ = false;
  bool timed_out_ = false;
};

struct Frames : storetest::StoreTest {
  using StoreTest::Frame;
};

// A closed session of two laps, its batches built.
std::string RecordClosedSession(omb::LocalSessionStore& store,
                                const omb::CaptureSettings& settings) {
  omb::SimFrame f = Frames::Frame();
  const omb::LocalSessionIds ids = store.OpenSession(f, settings);
  std::string lap = ids.local_lap_id;
  for (int l = 1; l <= 2; ++l) {
    if (l > 1) lap = store.OpenLap(ids.local_session_id, l, 100.0 + l);
    for (int i = 0; i < 30; ++i) {
      f.session_time = 100.0 + l + i / 60.0;
      store.InsertLapSample(ids.local_session_id, lap, i, f);
    }
    store.CloseLap(lap, 101.0 + l, true, "", "", 1.0);
  }
  store.CloseSession(ids.local_session_id, f, "disconnect");
  EXPECT_TRUE(store.BuildUploadBatches(ids.local_session_id, settings, 65536));
  return ids.local_session_id;
}

// While the start's check is held: a session of two laps and 300 samples recorded (and what
// the engine's housekeeping asks on every tick). Nothing of it may be written yet.
std::string RecordWhileHeld(omb::LocalSessionStore& store, const omb::CaptureSettings& settings,
                            const fs::path& path) {
  omb::SimFrame f = Frames::Frame();
  f.session_time = 500.0;
  const omb::LocalSessionIds ids = store.OpenSession(f, settings);
  EXPECT_FALSE(ids.local_session_id.empty());
  std::string lap = ids.local_lap_id;
  for (int l = 1; l <= 2; ++l) {
    if (l > 1) lap = store.OpenLap(ids.local_session_id, l, f.session_time);
    for (int i = 0; i < 150; ++i) {
      f.session_time += 1 / 60.0;
      EXPECT_TRUE(store.InsertLapSample(ids.local_session_id, lap, i, f));
    }
    store.CloseLap(lap, f.session_time, true, "", "", 2.5);
  }
  EXPECT_TRUE(store.Stats().ok);
  EXPECT_EQ(Peer(path).Int("SELECT COUNT(*) FROM local_sessions NOT INDEXED "
                           "WHERE local_session_id='" + ids.local_session_id + "'"),
            0)
      << "written into a file not checked yet";
  return ids.local_session_id;
}

TEST(StoreStart, RecordingGoesOnWhileTheUploadTablesAreCheckedAndNothingOfItIsLost) {
  qvtest::TempEnv env;
  const fs::path made = env.root() / "made" / "spool" / "uploader_queue.sqlite";
  std::string waiting;
  {
    omb::CaptureSettings settings;
    settings.queue_db_path = made;
    omb::LocalSessionStore store;
    ASSERT_TRUE(store.Open(made));
    ASSERT_TRUE(store.EnsureSchema());
    waiting = RecordClosedSession(store, settings);
    store.Close();
  }

  struct Case {
    const char* name;
    bool damaged;  // the sessions table's indexes, which SQLite reads without a word
  };
  int n = 0;
  for (const Case& c : {Case{"a sound file", false}, Case{"a damaged file", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path spool = env.root() / ("c" + std::to_string(++n)) / "spool";
    const fs::path path = spool / "uploader_queue.sqlite";
    fs::create_directories(spool);
    fs::copy(made.parent_path(), spool, fs::copy_options::recursive);
    {
      Peer peer(path);
      for (const char* table : {"local_upload_batches", "local_sync_queue"}) {
        peer.Exec(std::string("UPDATE ") + table + " SET payload_path = replace(payload_path, '" +
                  made.parent_path().string() + "', '" + spool.string() + "')");
      }
    }
    if (c.damaged) {
      storetest::DamageIndexes(path, {"sqlite_autoindex_local_sessions_1",
                                      "sqlite_autoindex_local_sessions_2"});
    }
    const std::string before = qvtest::ReadText(path);
    omb::CaptureSettings settings;
    settings.queue_db_path = path;

    HeldCheck check;
    omb::LocalSessionStore store;
    store.SetStartCheckHook([&] { check.Hold(); });
    ASSERT_TRUE(store.Open(path));
    ASSERT_TRUE(store.EnsureSchema());
    ASSERT_TRUE(check.WaitStarted()) << "the start's check never began";
    const std::string live = RecordWhileHeld(store, settings, path);
    check.Release();
    store.CloseSession(live, Frames::Frame(), "disconnect");
    ASSERT_TRUE(store.WaitForWrites(store.QueuedWrites()));
    EXPECT_FALSE(check.timed_out()) << "the recording waited for the check";

    const std::vector<fs::path> kept = storetest::DamagedFilesIn(spool);
    ASSERT_EQ(kept.size(), c.damaged ? 1u : 0u);
    if (c.damaged) {
      EXPECT_EQ(qvtest::ReadText(kept[0]), before) << "not kept as it was";
      EXPECT_NE(store.DamagedDatabaseNotice().find("local_sessions"), std::string::npos)
          << store.DamagedDatabaseNotice();
    }
    // Everything recorded while the check was held, whole and valid, in the database in use.
    Peer peer(path);
    const std::string of_live = " WHERE local_session_id='" + live + "'";
    EXPECT_EQ(peer.Text("SELECT status FROM local_sessions" + of_live), "closed");
    EXPECT_EQ(peer.Rows("SELECT lap_number, valid, COALESCE(invalid_reason, ''), sample_count "
                        "FROM local_laps" + of_live + " ORDER BY lap_number"),
              (std::vector<std::vector<std::string>>{{"1", "1", "", "150"},
                                                     {"2", "1", "", "150"}}));
    EXPECT_EQ(peer.Int("SELECT COUNT(*) FROM local_lap_samples" + of_live), 300);
    // The waiting session's uploads go on, from the new database when the file was damaged.
    const auto next = store.NextUploadableBatches("cloud", 10, false);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].local_session_id, waiting);
    if (c.damaged) {
      EXPECT_NE(store.DamagedDatabaseNotice().find("its 3 waiting uploads of 1 session go on"),
                std::string::npos)
          << store.DamagedDatabaseNotice();
    }
  }
}

// What the last run left recording is closed at the start as unfinalized, while what this
// run records (the start's recovery runs beside it) goes on.
TEST(StoreStart, TheStartsRecoveryLeavesTheSessionsRecordingNowAlone) {
  qvtest::TempEnv env;
  const fs::path path = env.root() / "Quorvalen" / "spool" / "uploader_queue.sqlite";
  omb::CaptureSettings settings;
  settings.queue_db_path = path;
  std::string left;
  {
    omb::LocalSessionStore store;
    ASSERT_TRUE(store.Open(path));
    ASSERT_TRUE(store.EnsureSchema());
    omb::SimFrame f = Frames::Frame();
    const omb::LocalSessionIds ids = store.OpenSession(f, settings);
    store.InsertLapSample(ids.local_session_id, ids.local_lap_id, 0, f);
    left = ids.local_session_id;
    store.CommitOpenTransaction();
    store.Close();  // as a program killed while recording leaves it
  }
  env.clock().Advance(std::chrono::minutes(10));
  omb::LocalSessionStore store;
  ASSERT_TRUE(store.Open(path));
  ASSERT_TRUE(store.EnsureSchema());
  omb::SimFrame f = Frames::Frame();
  f.session_time = 300.0;
  const omb::LocalSessionIds ids = store.OpenSession(f, settings);
  ASSERT_TRUE(store.InsertLapSample(ids.local_session_id, ids.local_lap_id, 0, f));
  store.CommitOpenTransaction();
  store.ResetUploadingToPending();
  store.RecoverInterrupted();
  {
    Peer peer(path);
    EXPECT_EQ(peer.Rows("SELECT s.status, l.status, COALESCE(l.invalid_reason, '') FROM "
                        "local_sessions s JOIN local_laps l USING (local_session_id) "
                        "WHERE s.local_session_id='" + ids.local_session_id + "'"),
              (std::vector<std::vector<std::string>>{{"recording", "open", ""}}))
        << "the session recording now was taken for one the last run left open";
  }
  f.session_time = 301.0;
  ASSERT_TRUE(store.InsertLapSample(ids.local_session_id, ids.local_lap_id, 1, f));
  store.CloseLap(ids.local_lap_id, 302.0, true, "", "", 2.0);
  store.CloseSession(ids.local_session_id, f, "disconnect");
  store.CommitOpenTransaction();

  Peer peer(path);
  EXPECT_EQ(peer.Rows("SELECT local_session_id, status FROM local_sessions ORDER BY started_at"),
            (std::vector<std::vector<std::string>>{{left, "closed_unfinalized"},
                                                    {ids.local_session_id, "closed"}}));
  EXPECT_EQ(peer.Rows("SELECT status, valid, COALESCE(invalid_reason, ''), sample_count FROM "
                      "local_laps WHERE local_session_id='" + ids.local_session_id + "'"),
            (std::vector<std::vector<std::string>>{{"closed", "1", "", "2"}}));
}

}  // namespace

namespace {

// What the last run left uploading goes back to waiting at the start, while a batch this run
// hands out to the uploads (the start's recovery runs beside them) stays under way.
TEST(StoreStart, TheStartsRecoveryLeavesTheUploadsUnderWayAlone) {
  qvtest::TempEnv env;
  const fs::path path = env.root() / "Quorvalen" / "spool" / "uploader_queue.sqlite";
  omb::CaptureSettings settings;
  settings.queue_db_path = path;
  std::string left, next;
  {
    omb::LocalSessionStore store;
    ASSERT_TRUE(store.Open(path));
    ASSERT_TRUE(store.EnsureSchema());
    left = RecordClosedSession(store, settings);
    env.clock().Advance(std::chrono::minutes(10));
    next = RecordClosedSession(store, settings);
    store.Close();
  }
  const std::string left_batch = left + "-batch-1";
  const std::string next_batch = next + "-batch-1";
  {
    Peer peer(path);
    for (const char* table : {"local_upload_batches", "local_sync_queue"}) {
      peer.Exec(std::string("UPDATE ") + table + " SET status='uploading' WHERE batch_id='" +
                left_batch + "'");
    }
  }
  omb::LocalSessionStore store;
  ASSERT_TRUE(store.Open(path));
  ASSERT_TRUE(store.EnsureSchema());
  const auto handed = store.NextUploadableBatches("cloud", 10, false);
  ASSERT_EQ(handed.size(), 1u);
  ASSERT_EQ(handed[0].batch_id, next_batch);
  store.MarkBatchUploading(next_batch);
  store.ResetUploadingToPending();
  store.RecoverInterrupted();

  Peer peer(path);
  const auto statuses = [&](const std::string& batch) {
    return peer.Rows("SELECT b.status, q.status FROM local_upload_batches b JOIN local_sync_queue "
                     "q USING (batch_id) WHERE batch_id='" + batch + "'");
  };
  EXPECT_EQ(statuses(left_batch), (std::vector<std::vector<std::string>>{{"pending", "pending"}}));
  EXPECT_EQ(statuses(next_batch),
            (std::vector<std::vector<std::string>>{{"uploading", "uploading"}}))
      << "an upload under way was taken for one the last run left";
}

}  // namespace
