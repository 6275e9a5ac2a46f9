#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/support/temp_env.h"

#include "tests/store/store_fixture.h"
#include "tests/support/patience.h"

namespace {
using namespace std::chrono;
using storetest::Peer;
using storetest::StoreTest;

class SampleTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ids_ = store_.OpenSession(Frame(), omb::CaptureSettings{});
    ASSERT_FALSE(ids_.local_session_id.empty());
    store_.CommitOpenTransaction();  // the session's rows are written behind
  }
  bool Insert(int index, const omb::SimFrame& f = Frame()) {
    return store_.InsertLapSample(ids_.local_session_id, ids_.local_lap_id, index, f);
  }
  long long Committed(Peer& peer) {
    return peer.Int("SELECT COUNT(*) FROM local_lap_samples");
  }
  // A due transaction is committed by the store's background thread, right after the sample
  // that made it due: wait for it (bounded).
  long long CommittedSoon(Peer& peer, long long expected) {
    auto deadline = steady_clock::now() + qvtest::kPatience;
    long long n = Committed(peer);
    while (n != expected && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
      n = Committed(peer);
    }
    return n;
  }
  // The "local_sample.write_failed" records of the log.
  static std::size_t WriteFailedRecords(const std::string& log) {
    std::size_t records = 0;
    for (std::size_t at = log.find("local_sample.write_failed"); at != std::string::npos;
         at = log.find("local_sample.write_failed", at + 1)) {
      ++records;
    }
    return records;
  }
  omb::LocalSessionIds ids_;
};

// Every value distinct, so that a value bound to the wrong column shows.
TEST_F(SampleTest, EveryColumnReadsBackItsOwnValue) {
  omb::SimFrame f = Frame();
  f.session_time = 1234.5678;
  f.lap_dist_pct = 0.25;
  f.lap_dist = 1001.5;
  f.speed_kmh = 201.25;
  f.throttle = 0.875;
  f.brake = 0.125;
  f.clutch = 0.0625;
  f.steering = -0.5;
  f.rpm = 7250.5;
  f.gear = 4;
  f.lat_accel = 11.5;
  f.long_accel = -12.5;
  f.pos_x = 13.5;
  f.pos_y = 14.5;
  f.pos_z = 15.5;
  f.yaw = 1.5;
  f.pitch = 0.015625;
  f.roll = -0.03125;
  f.on_track = true;
  f.player_track_surface = 3;
  f.position = 5.0;
  f.class_position = 2.0;
  f.fuel_level = 40.75;
  f.track_temp_c = 31.5;
  f.air_temp_c = 22.5;
  f.tyre_wear_lf = 0.91;
  f.tyre_wear_rf = 0.92;
  f.tyre_wear_lr = 0.93;
  f.tyre_wear_rr = 0.94;
  f.tyre_temp_lf_l = 81;
  f.tyre_temp_lf_m = 82;
  f.tyre_temp_lf_r = 83;
  f.tyre_temp_rf_l = 84;
  f.tyre_temp_rf_m = 85;
  f.tyre_temp_rf_r = 86;
  f.tyre_temp_lr_l = 87;
  f.tyre_temp_lr_m = 88;
  f.tyre_temp_lr_r = 89;
  f.tyre_temp_rr_l = 90;
  f.tyre_temp_rr_m = 91;
  f.tyre_temp_rr_r = 92;
  f.track_wetness = 0.33;
  ASSERT_TRUE(Insert(7, f));
  store_.CommitOpenTransaction();

  Peer peer(path_);
  auto rows = peer.Rows("SELECT * FROM local_lap_samples");
  ASSERT_EQ(rows.size(), 1u);
  const std::vector<std::string> expected = {
      ids_.local_session_id, ids_.local_lap_id, "7", "1234567", "<null>", "0.25", "1001.5",
      "201.25", "0.875", "0.125", "0.0625", "-0.5", "7250.5", "4", "11.5", "-12.5", "13.5",
      "14.5", "15.5", "1.5", "0.015625", "-0.03125", "1", "3", "5.0",
      // player_class_position .. track_wetness
      "2.0", "40.75", "31.5", "22.5", "0.33",
      // tyre wear fl fr rl rr
      "0.91", "0.92", "0.93", "0.94",
      // carcass temperatures, left/middle/right to inner/middle/outer
      "81.0", "82.0", "83.0", "84.0", "85.0", "86.0", "87.0", "88.0", "89.0", "90.0", "91.0",
      "92.0", "2026-03-14T12:00:00Z"};
  ASSERT_EQ(rows[0].size(), expected.size());
  const auto columns = peer.Columns("local_lap_samples");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(rows[0][i], expected[i]) << "column " << columns[i];
  }
  EXPECT_EQ(peer.Rows("SELECT sample_count, last_sample_index FROM local_laps"),
            (std::vector<std::vector<std::string>>{{"8", "7"}}));
}

// Each row carries the second its sample was taken in (the text is kept from one sample to
// the next only within a second, also when the clock steps back) and the lap it was taken for,
// when samples switch between laps.
TEST_F(SampleTest, EachRowCarriesItsOwnSecondAndLap) {
  const std::string lap1 = ids_.local_lap_id;
  const std::string lap2 = store_.OpenLap(ids_.local_session_id, 2, 190.0);
  ASSERT_FALSE(lap2.empty());
  auto insert = [&](const std::string& lap, int index) {
    return store_.InsertLapSample(ids_.local_session_id, lap, index, Frame());
  };
  env_.clock().Advance(milliseconds(400));
  ASSERT_TRUE(insert(lap1, 0));  // 12:00:00.400
  env_.clock().Advance(microseconds(599999));
  ASSERT_TRUE(insert(lap1, 1));  // 12:00:00.999999
  env_.clock().Advance(microseconds(1));
  ASSERT_TRUE(insert(lap1, 2));  // 12:00:01.000000
  ASSERT_TRUE(insert(lap2, 0));
  env_.clock().Advance(seconds(59));
  ASSERT_TRUE(insert(lap1, 3));  // 12:01:00, back on the first lap
  env_.clock().SetUtc(system_clock::time_point(seconds(1773489599)) + milliseconds(500));
  ASSERT_TRUE(insert(lap2, 1));  // 11:59:59.5, the clock stepped back
  env_.clock().Advance(milliseconds(500));
  ASSERT_TRUE(insert(lap2, 2));  // 12:00:00
  store_.CommitOpenTransaction();

  Peer peer(path_);
  EXPECT_EQ(peer.Rows("SELECT local_lap_id, sample_index, created_at FROM local_lap_samples "
                      "ORDER BY rowid"),
            (std::vector<std::vector<std::string>>{
                {lap1, "0", "2026-03-14T12:00:00Z"},
                {lap1, "1", "2026-03-14T12:00:00Z"},
                {lap1, "2", "2026-03-14T12:00:01Z"},
                {lap2, "0", "2026-03-14T12:00:01Z"},
                {lap1, "3", "2026-03-14T12:01:00Z"},
                {lap2, "1", "2026-03-14T11:59:59Z"},
                {lap2, "2", "2026-03-14T12:00:00Z"},
            }));
  EXPECT_EQ(peer.Rows("SELECT local_lap_id, sample_count, updated_at FROM local_laps "
                      "ORDER BY lap_number"),
            (std::vector<std::vector<std::string>>{{lap1, "4", "2026-03-14T12:01:00Z"},
                                                   {lap2, "3", "2026-03-14T12:00:00Z"}}));
}

TEST_F(SampleTest, AbsentValuesAreNull) {
  omb::SimFrame f = Frame();
  f.position = -1.0;
  f.class_position = std::numeric_limits<double>::quiet_NaN();
  f.session_time = -3.0;
  ASSERT_TRUE(Insert(0, f));
  store_.CommitOpenTransaction();
  Peer peer(path_);
  EXPECT_EQ(peer.Text("SELECT session_time_ms FROM local_lap_samples"), "0");
  EXPECT_EQ(peer.Int("SELECT (g_lat IS NULL) + (g_lon IS NULL) + (x IS NULL) + (y IS NULL) + "
                     "(z IS NULL) + (yaw IS NULL) + (pitch IS NULL) + (roll IS NULL) + "
                     "(track_surface IS NULL) + (player_race_position IS NULL) + "
                     "(player_class_position IS NULL) + (fuel_level IS NULL) + "
                     "(track_temp IS NULL) + (air_temp IS NULL) + (track_wetness IS NULL) + "
                     "(tyre_wear_fl IS NULL) + (tyre_wear_fr IS NULL) + (tyre_wear_rl IS NULL) + "
                     "(tyre_wear_rr IS NULL) + (tyre_temp_fl_inner IS NULL) + "
                     "(tyre_temp_fl_middle IS NULL) + (tyre_temp_fl_outer IS NULL) + "
                     "(tyre_temp_fr_inner IS NULL) + (tyre_temp_fr_middle IS NULL) + "
                     "(tyre_temp_fr_outer IS NULL) + (tyre_temp_rl_inner IS NULL) + "
                     "(tyre_temp_rl_middle IS NULL) + (tyre_temp_rl_outer IS NULL) + "
                     "(tyre_temp_rr_inner IS NULL) + (tyre_temp_rr_middle IS NULL) + "
                     "(tyre_temp_rr_outer IS NULL) + (lap_time_ms IS NULL) "
                     "FROM local_lap_samples"),
            32);
}

TEST_F(SampleTest, CommitPointsAndWhatAnotherConnectionSees) {
  Peer peer(path_);
  for (int i = 0; i < 119; ++i) ASSERT_TRUE(Insert(i));
  EXPECT_EQ(Committed(peer), 0);
  ASSERT_TRUE(Insert(119));  // the 120th commits
  EXPECT_EQ(CommittedSoon(peer, 120), 120);
  ASSERT_TRUE(Insert(120));  // begins the next one
  ASSERT_TRUE(Insert(121));
  EXPECT_EQ(Committed(peer), 120);

  // Samples queued for a second are committed by the store's background thread...
  env_.clock().Advance(milliseconds(1000));
  EXPECT_EQ(CommittedSoon(peer, 122), 122);
  // ...which the housekeeping's look at the queue wakes when no sample comes; the look itself
  // writes nothing (the engine's thread must not wait for a commit).
  ASSERT_TRUE(Insert(122));
  (void)store_.Stats();
  EXPECT_EQ(Committed(peer), 122);
  env_.clock().Advance(milliseconds(1000));
  (void)store_.Stats();
  EXPECT_EQ(CommittedSoon(peer, 123), 123);

  // Closing the lap commits (the store's thread writes the queue at once) and recounts.
  for (int i = 123; i < 173; ++i) ASSERT_TRUE(Insert(i));
  EXPECT_EQ(Committed(peer), 123);
  store_.CloseLap(ids_.local_lap_id, 200.0, true, "", "");
  EXPECT_EQ(CommittedSoon(peer, 173), 173);
  store_.CommitOpenTransaction();  // the lap's close with them
  EXPECT_EQ(peer.Int("SELECT sample_count FROM local_laps"), 173);
}

TEST_F(SampleTest, TransactionOpenForASecondIsCommittedWhenNothingElseComes) {
  Peer peer(path_);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Insert(i));
  EXPECT_EQ(Committed(peer), 0);
  // The samples stop and no other store call follows: the store commits by itself.
  env_.clock().Advance(milliseconds(2000));
  EXPECT_EQ(CommittedSoon(peer, 5), 5);
}

TEST_F(SampleTest, RefusedSampleChangesNoCounter) {
  Peer peer(path_);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(Insert(i));
  // A lap that does not exist: the foreign key refuses it.
  EXPECT_FALSE(store_.InsertLapSample(ids_.local_session_id, "no-such-lap", 0, Frame()));
  omb::SimFrame bad = Frame();
  bad.speed_kmh = std::numeric_limits<double>::quiet_NaN();  // NOT NULL column
  EXPECT_FALSE(Insert(500, bad));
  for (int i = 100; i < 119; ++i) ASSERT_TRUE(Insert(i));
  EXPECT_EQ(Committed(peer), 0);
  ASSERT_TRUE(Insert(119));
  EXPECT_EQ(CommittedSoon(peer, 120), 120);
  EXPECT_EQ(peer.Int("SELECT sample_count FROM local_laps"), 120);
}

TEST_F(SampleTest, EmptyIdsAreRefusedWithoutATransaction) {
  EXPECT_FALSE(store_.InsertLapSample(ids_.local_session_id, "", 0, Frame()));
  EXPECT_FALSE(store_.InsertLapSample("", ids_.local_lap_id, 0, Frame()));
  // No write lock is held: another connection can write at once.
  Peer peer(path_);
  sqlite3_busy_timeout(peer.db(), 0);
  EXPECT_EQ(sqlite3_exec(peer.db(), "BEGIN IMMEDIATE; COMMIT;", nullptr, nullptr, nullptr),
            SQLITE_OK);
}

TEST_F(SampleTest, LapProgressFollowsIndexes) {
  ASSERT_TRUE(Insert(9));
  ASSERT_TRUE(Insert(5));
  omb::SimFrame second = Frame();
  second.rpm = 4321.0;
  ASSERT_TRUE(Insert(5, second));
  store_.CommitOpenTransaction();
  Peer peer(path_);
  EXPECT_EQ(peer.Rows("SELECT sample_count, last_sample_index FROM local_laps"),
            (std::vector<std::vector<std::string>>{{"10", "5"}}));
  EXPECT_EQ(peer.Rows("SELECT COUNT(*), MAX(rpm) FROM local_lap_samples WHERE sample_index=5"),
            (std::vector<std::vector<std::string>>{{"1", "4321.0"}}));
}

// The sync worker's calls run on another thread while samples are written.
TEST_F(SampleTest, OtherThreadOperationsInterleaveSafely) {
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread worker([&] {
    while (!stop) {
      (void)store_.Stats();
      store_.SetLastSyncAt("2026-03-14T12:00:00Z");
      (void)store_.PendingLimitReached();
      store_.Checkpoint();
      ++rounds;
    }
  });
  // Queuing 2000 samples can take less time than the worker needs to start.
  while (rounds == 0) std::this_thread::yield();
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(Insert(i));
  stop = true;
  worker.join();
  store_.CloseLap(ids_.local_lap_id, 300.0, true, "", "");
  store_.CommitOpenTransaction();
  Peer peer(path_);
  EXPECT_EQ(peer.Int("SELECT COUNT(*) FROM local_lap_samples"), 2000);
  EXPECT_EQ(store_.Stats().last_sync_at, "2026-03-14T12:00:00Z");
}

// Holds the store's background thread after its first transaction that wrote samples (the
// store's mutex released) until Release(); Reached() waits until it is there. The thread also
// calls the hook after a round of steps alone (a session's or lap's rows), and may do so for a
// round it wrote before the hook was set (the fixture's, when the thread came to it late): the
// hold is not there, since the tests look at what the first samples' transaction committed.
class BetweenTransactions {
 public:
  BetweenTransactions(omb::LocalSessionStore& store, const std::filesystem::path& path)
      : store_(store), peer_(path) {
    store_.SetBetweenTransactionsHook([this] {
      if (peer_.Int("SELECT COUNT(*) FROM local_lap_samples") == 0) return;
      std::unique_lock<std::mutex> lock(mutex_);
      if (calls_++ > 0) return;
      cv_.notify_all();
      cv_.wait_for(lock, qvtest::kPatience, [&] { return released_; });
    });
  }
  ~BetweenTransactions() {
    Release();
    store_.SetBetweenTransactionsHook(nullptr);
  }
  bool Reached() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, qvtest::kPatience, [&] { return calls_ > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  omb::LocalSessionStore& store_;
  Peer peer_;  // used on the store's background thread, in the hook
  std::mutex mutex_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool released_ = false;
};

// Holds the store's mutex on another thread (through WithConnection) from construction until
// Release or destruction.
class StoreHolder {
 public:
  explicit StoreHolder(omb::LocalSessionStore& store)
      : thread_([this, &store] {
          store.WithConnection([this](sqlite3*) {
            inside_ = true;
            while (!release_) std::this_thread::sleep_for(milliseconds(1));
          });
        }) {
    while (!inside_) std::this_thread::yield();
  }
  ~StoreHolder() { Release(); }
  StoreHolder(const StoreHolder&) = delete;
  StoreHolder& operator=(const StoreHolder&) = delete;
  // Lets the store go and waits for the holding thread to end.
  void Release() {
    release_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Lets the store go without waiting (from another thread than the test's).
  void Let() { release_ = true; }

 private:
  std::atomic<bool> inside_{false}, release_{false};
  std::thread thread_;
};

// The capture thread does not wait for the store: samples are accepted while another thread
// holds it, and past the pacing bound each call waits a bounded time although nothing is
// written. A caller at the hard bound waits for room (for the background thread's writes: it
// does not write the queue itself), and nothing is lost.
TEST_F(SampleTest, PacedCallsGoOnWhileNothingIsWrittenAndTheHardBoundWaitsForRoom) {
  ASSERT_TRUE(Insert(0));  // the lap is checked once, before the store gets busy
  BetweenTransactions between(store_, path_);
  StoreHolder holder(store_);
  const int max = static_cast<int>(omb::LocalSessionStore::kMaxQueuedSamples);
  static_assert(omb::LocalSessionStore::kQueuedSamplesPacingACaller <
                omb::LocalSessionStore::kMaxQueuedSamples);
  std::mutex mutex;
  std::condition_variable cv;
  bool paced_done = false, rescued = false;
  std::atomic<bool> let_go{false};
  std::thread releaser([&] {
    {
      // A pacing that waited for rows without end would be let go here, and fail below.
      std::unique_lock<std::mutex> lock(mutex);
      rescued = !cv.wait_for(lock, qvtest::kPatience, [&] { return paced_done; });
    }
    std::this_thread::sleep_for(milliseconds(50));  // meant to let the last call wait first
    let_go = true;
    holder.Let();
  });
  // (No ASSERT while the releaser runs: it must be joined.)
  bool accepted = true;
  for (int i = 1; i < max - 1; ++i) accepted = Insert(i) && accepted;  // the last 1,024 paced
  EXPECT_TRUE(accepted);
  // Nothing written yet, seen before the store is let go (however late this thread runs).
  Peer peer(path_);
  EXPECT_EQ(Committed(peer), 0);
  {
    std::lock_guard<std::mutex> lock(mutex);
    paced_done = true;
    cv.notify_all();
  }
  EXPECT_TRUE(Insert(max - 1));  // the hard bound: returns once the thread has written rows
  EXPECT_TRUE(let_go.load());
  EXPECT_TRUE(between.Reached());
  EXPECT_EQ(Committed(peer), omb::LocalSessionStore::kRowsPerTransaction);
  between.Release();
  releaser.join();
  EXPECT_FALSE(rescued);
  holder.Release();
  store_.CommitOpenTransaction();
  EXPECT_EQ(Committed(peer), max);
  EXPECT_EQ(peer.Int("SELECT sample_count FROM local_laps"), max);
}

// A caller at the hard bound waits for a row to be written into the open transaction, not for
// its commit (which takes the time of 120 rows): here the second transaction's commit is held
// until the caller has returned, and would time out if the caller waited for it.
TEST_F(SampleTest, ACallerAtTheHardBoundGoesOnBeforeTheNextCommit) {
  const int rows = omb::LocalSessionStore::kRowsPerTransaction;
  const int max = static_cast<int>(omb::LocalSessionStore::kMaxQueuedSamples);
  struct CommitGate {
    std::mutex mutex;
    std::condition_variable cv;
    int commits = 0;
    bool last_call_next = false;
    bool caller_returned = false;
    bool caller_returned_before_second_commit = false;
  } gate;
  store_.WithConnection([&](sqlite3* db) {
    sqlite3_commit_hook(
        db,
        [](void* arg) {
          auto* g = static_cast<CommitGate*>(arg);
          std::unique_lock<std::mutex> lock(g->mutex);
          if (++g->commits == 2) {
            g->cv.wait_for(lock, qvtest::kPatience, [&] { return g->caller_returned; });
            g->caller_returned_before_second_commit = g->caller_returned;
          }
          return 0;
        },
        &gate);
  });
  BetweenTransactions between(store_, path_);
  for (int i = 0; i < rows; ++i) ASSERT_TRUE(Insert(i));  // due: the first transaction
  ASSERT_TRUE(between.Reached());  // committed; the thread is held before the next one
  std::thread caller([&] {
    // Nothing is written meanwhile: paced calls up to one below the hard bound...
    bool accepted = true;
    for (int i = rows; i < rows + max - 1; ++i) accepted = Insert(i) && accepted;
    EXPECT_TRUE(accepted);
    {
      std::lock_guard<std::mutex> lock(gate.mutex);
      gate.last_call_next = true;
      gate.cv.notify_all();
    }
    // ...and the last one, at the bound, waits for a row of the next transaction (or, should
    // the thread have written rows before it, is paced).
    EXPECT_TRUE(Insert(rows + max - 1));
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.caller_returned = true;
    gate.cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(gate.mutex);
    EXPECT_TRUE(gate.cv.wait_for(lock, qvtest::kPatience, [&] { return gate.last_call_next; }));
  }
  // Meant to let the last call reach the bound first; the outcome does not depend on it.
  std::this_thread::sleep_for(milliseconds(50));
  between.Release();
  caller.join();
  store_.CommitOpenTransaction();
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    EXPECT_TRUE(gate.caller_returned_before_second_commit);
  }
  store_.WithConnection([](sqlite3* db) { sqlite3_commit_hook(db, nullptr, nullptr); });
  Peer peer(path_);
  EXPECT_EQ(Committed(peer), rows + max);
  EXPECT_EQ(peer.Int("SELECT sample_count FROM local_laps"), rows + max);
}

// The background thread takes the store's mutex for one transaction at a time: between two of
// them the lap check of a sample on a new lap, and any other operation, gets in.
TEST_F(SampleTest, ALapCheckGetsInBetweenTwoSampleTransactions) {
  // A lap the store did not open (another connection wrote its row): its first sample needs a
  // look at the database.
  Peer peer(path_);
  const std::string lap2 = omb::MakeLapId(ids_.local_session_id, 2);
  peer.Exec("INSERT INTO local_laps (local_lap_id, local_session_id, lap_number, created_at, "
            "updated_at) VALUES ('" + lap2 + "', '" + ids_.local_session_id + "', 2, 't', 't')");
  ASSERT_TRUE(Insert(0));
  BetweenTransactions between(store_, path_);
  StoreHolder holder(store_);
  for (int i = 1; i < 300; ++i) ASSERT_TRUE(Insert(i));  // due: the background thread is told
  holder.Release();
  ASSERT_TRUE(between.Reached());
  EXPECT_EQ(Committed(peer), omb::LocalSessionStore::kRowsPerTransaction);
  // The thread is held between its transactions: the lap check must not wait for it.
  ASSERT_TRUE(store_.InsertLapSample(ids_.local_session_id, lap2, 0, Frame()));
  EXPECT_EQ(store_.CountQueueByStatus("pending"), 0);  // any other operation as well
  between.Release();
  store_.CommitOpenTransaction();
  EXPECT_EQ(peer.Rows("SELECT local_lap_id, COUNT(*), MAX(sample_index) FROM local_lap_samples "
                      "GROUP BY local_lap_id ORDER BY local_lap_id"),
            (std::vector<std::vector<std::string>>{{ids_.local_lap_id, "300", "299"},
                                                   {lap2, "1", "0"}}));
}

// Clearing the hook while the background thread is inside it waits for that call to return,
// and the hook is not called again: what it uses (here on this test's stack) may go once the
// hook is cleared. The hook is held until the clearing thread has had ample time to return
// early, which the test would see; the outcome does not depend on that time.
TEST_F(SampleTest, ClearingTheHookWaitsForTheCallUnderWay) {
  struct Hook {
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    bool released = false, left = false;
    bool cleared = false, left_when_cleared = false;
  };
  auto hook = std::make_unique<Hook>();
  Hook* h = hook.get();
  store_.SetBetweenTransactionsHook([h] {
    std::unique_lock<std::mutex> lock(h->mutex);
    ++h->calls;
    h->cv.notify_all();
    h->cv.wait_for(lock, qvtest::kPatience, [h] { return h->released; });
    h->left = true;
  });
  for (int i = 0; i < omb::LocalSessionStore::kRowsPerTransaction; ++i) ASSERT_TRUE(Insert(i));
  {
    std::unique_lock<std::mutex> lock(h->mutex);
    ASSERT_TRUE(h->cv.wait_for(lock, qvtest::kPatience, [h] { return h->calls > 0; }));
  }
  std::thread clearing([this, h] {
    store_.SetBetweenTransactionsHook(nullptr);
    std::lock_guard<std::mutex> lock(h->mutex);
    h->cleared = true;
    h->left_when_cleared = h->left;
    h->cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(h->mutex);
    EXPECT_FALSE(h->cv.wait_for(lock, milliseconds(300), [h] { return h->cleared; }))
        << "cleared while the hook was still running";
    h->released = true;
    h->cv.notify_all();
  }
  clearing.join();
  EXPECT_TRUE(h->left_when_cleared);
  EXPECT_EQ(h->calls, 1);
  hook.reset();  // a later call would use freed memory (AddressSanitizer)
  for (int i = omb::LocalSessionStore::kRowsPerTransaction; i < 2 * omb::LocalSessionStore::kRowsPerTransaction; ++i) {
    ASSERT_TRUE(Insert(i));
  }
  store_.CommitOpenTransaction();
  Peer peer(path_);
  EXPECT_EQ(Committed(peer), 2 * omb::LocalSessionStore::kRowsPerTransaction);
}

// The housekeeping's look at the queue only counts: due samples are left to the background
// thread (held here between two transactions), so the caller never writes or commits them.
TEST_F(SampleTest, StatsLeavesDueSamplesToTheBackgroundThread) {
  BetweenTransactions between(store_, path_);
  // A round of steps alone written by the background thread once the hook is set, as when the
  // thread comes late to the fixture's round of the session's rows: the hold is not there.
  store_.CloseLap(ids_.local_lap_id, 101.0, true, "", "");
  ids_.local_lap_id = store_.OpenLap(ids_.local_session_id, 2, 101.0);
  ASSERT_TRUE(store_.WaitForWrites(store_.QueuedWrites()));
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(Insert(i));  // a full transaction: written, then held
  ASSERT_TRUE(between.Reached());
  for (int i = 120; i < 125; ++i) ASSERT_TRUE(Insert(i));
  env_.clock().Advance(milliseconds(1000));  // the five are due
  store_.SetLastSyncAt("2026-03-14T12:00:00Z");
  const omb::QueueStats stats = store_.Stats();
  EXPECT_TRUE(stats.ok);
  EXPECT_EQ(stats.pending, 0);
  EXPECT_EQ(stats.last_sync_at, "2026-03-14T12:00:00Z");
  Peer peer(path_);
  EXPECT_EQ(Committed(peer), 120);
  between.Release();
  EXPECT_EQ(CommittedSoon(peer, 125), 125);
}

// A wait for the writes ends once the rows it waits for are written, whatever the store's clock
// says: they are due at once. Here the clock stands still (the fixture's), so a sample that only
// the clock would make due (fewer than a transaction, no step after it) is written because of
// the wait or never. The interleaving of a start that waited for ever: the background thread
// took the session's and lap's rows before the sample came (the first wait forces that); and
// before the background thread runs, where nobody else writes the sample. A store opened on a
// file that exists, as at a start: the start's check comes first.
struct WaitFrames : StoreTest {
  using StoreTest::Frame;
};

TEST(StoreWaitForWrites, EndsOnceTheRowsWaitedForAreWrittenWhateverTheClockSays) {
  for (const bool background : {true, false}) {
    SCOPED_TRACE(background ? "the background thread runs" : "before EnsureSchema");
    qvtest::TempEnv env;
    const std::filesystem::path path = env.root() / "Quorvalen" / "spool" / "uploader_queue.sqlite";
    {
      omb::LocalSessionStore made;
      ASSERT_TRUE(made.Open(path));
      ASSERT_TRUE(made.EnsureSchema());
    }
    omb::LocalSessionStore store;
    ASSERT_TRUE(store.Open(path));
    if (background) {
      ASSERT_TRUE(store.EnsureSchema());
    }
    const omb::LocalSessionIds ids = store.OpenSession(WaitFrames::Frame(), omb::CaptureSettings{});
    ASSERT_TRUE(store.WaitForWrites(store.QueuedWrites()));  // steps are due at once
    ASSERT_TRUE(store.InsertLapSample(ids.local_session_id, ids.local_lap_id, 0, WaitFrames::Frame()));
    auto waited = std::async(std::launch::async,
                             [&] { return store.WaitForWrites(store.QueuedWrites()); });
    if (waited.wait_for(qvtest::kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the wait for one sample did not end";
      store.Close();  // which ends it
      continue;
    }
    EXPECT_TRUE(waited.get());
    EXPECT_EQ(Peer(path).Int("SELECT COUNT(*) FROM local_lap_samples"), 1);
  }
}

TEST_F(SampleTest, CloseWritesTheQueuedSamplesAndLaterSamplesAreRefused) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Insert(i));
  store_.Close();
  EXPECT_FALSE(Insert(5));
  Peer peer(path_);
  EXPECT_EQ(Committed(peer), 5);
  EXPECT_EQ(peer.Int("SELECT sample_count FROM local_laps"), 5);
}

// A sample that passed the checks but fails when written (here a trigger refuses it) is lost
// as before, and said once in the log until a write succeeds again.
TEST_F(SampleTest, AWriteThatFailsLaterIsLoggedOncePerStreak) {
  omb::LoggingSettings ls;
  ls.dir = env_.root() / "logs";
  auto logger = std::make_shared<omb::TelemetryLogger>(ls);
  store_.SetLogger(logger);
  Peer peer(path_);
  peer.Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON local_lap_samples "
      "WHEN NEW.sample_index IN (3, 4, 8) BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Insert(i));
  store_.CommitOpenTransaction();
  EXPECT_EQ(peer.Rows("SELECT group_concat(sample_index) FROM local_lap_samples"),
            (std::vector<std::vector<std::string>>{{"0,1,2,5,6,7,9"}}));
  const std::string log = qvtest::ReadText(logger->GetStatus().last_file);
  EXPECT_EQ(WriteFailedRecords(log), 1u) << log;  // 3 and 4 are one streak; 8 is in the same write
  EXPECT_NE(log.find("refused by test"), std::string::npos);
  EXPECT_NE(log.find("\"level\":\"error\""), std::string::npos);
}

// On a full disk the failure record may not be writable either: the store keeps the error
// for the diagnostics while the writes fail, and forgets it once they succeed again.
TEST_F(SampleTest, FailingWritesShowWithoutALog) {
  omb::LoggingSettings ls;
  ls.dir = env_.root() / "no-log-here";
  qvtest::WriteText(ls.dir, "a file where the log folder should be");
  store_.SetLogger(std::make_shared<omb::TelemetryLogger>(ls));
  auto refuse_commits = [&](bool refuse) {
    store_.WithConnection([&](sqlite3* db) {
      sqlite3_commit_hook(db, refuse ? +[](void*) { return 1; } : nullptr, nullptr);
    });
  };
  EXPECT_EQ(store_.SampleWriteError(), "");
  refuse_commits(true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Insert(i));
  store_.CommitOpenTransaction();
  EXPECT_NE(store_.SampleWriteError(), "");
  refuse_commits(false);
  for (int i = 3; i < 5; ++i) ASSERT_TRUE(Insert(i));
  store_.CommitOpenTransaction();
  EXPECT_EQ(store_.SampleWriteError(), "");
}

// A transaction whose commit fails loses all its samples, each row having gone in: the commit
// hook here turns the commit into a rollback, as an I/O error or a full disk at commit does.
// That is a failed write like any other, logged once for the streak of failed commits.
TEST_F(SampleTest, ACommitThatFailsIsLoggedOncePerStreak) {
  omb::LoggingSettings ls;
  ls.dir = env_.root() / "logs";
  auto logger = std::make_shared<omb::TelemetryLogger>(ls);
  store_.SetLogger(logger);
  auto refuse_commits = [&](bool refuse) {
    store_.WithConnection([&](sqlite3* db) {
      sqlite3_commit_hook(db, refuse ? +[](void*) { return 1; } : nullptr, nullptr);
    });
  };
  refuse_commits(true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Insert(i));
  store_.CommitOpenTransaction();
  for (int i = 3; i < 6; ++i) ASSERT_TRUE(Insert(i));
  store_.CommitOpenTransaction();
  refuse_commits(false);
  for (int i = 6; i < 8; ++i) ASSERT_TRUE(Insert(i));
  store_.CommitOpenTransaction();

  Peer peer(path_);
  EXPECT_EQ(peer.Rows("SELECT group_concat(sample_index) FROM local_lap_samples"),
            (std::vector<std::vector<std::string>>{{"6,7"}}));
  const std::string log = qvtest::ReadText(logger->GetStatus().last_file);
  EXPECT_EQ(WriteFailedRecords(log), 1u) << log;
}

}  // namespace
