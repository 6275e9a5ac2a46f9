// The engine recording a simulated race while its queue database cannot be written for a
// while (a full disk, an I/O error, another program holding the write lock) or is found
// damaged: nothing within the in-memory bound is lost, every lap is there and closed, the
// session is uploaded, and the diagnostics say what is wrong.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/engine/engine.h"
#include "tests/engine/engine_options.h"
#include "tests/store/store_fixture.h"
#include "tests/support/crash_log_lines.h"
#include "tests/support/fake_cloud_server.h"
#include "tests/support/faulty_vfs.h"
#include "tests/support/patience.h"
#include "tests/support/race_model.h"
#include "tests/support/sim_feed.h"
#include "tests/support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using storetest::Peer;
using Rows = std::vector<std::vector<std::string>>;

bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + qvtest::kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class EngineStoreFaults : public qvtest::TempEnvTest {
 protected:
  EngineStoreFaults() {
    qvtest::FaultyVfs::Install();
    WriteConfig(true);
    qvtest::WriteText(env_.root() / "data" / "config" / "capture.json", "{}");
  }
  ~EngineStoreFaults() override { qvtest::FaultyVfs::Clear(); }

  // With the upload token, uploads go to the fake cloud; without it they wait.
  void WriteConfig(bool with_token) {
    qvtest::WriteText(env_.root() / "data" / "config" / "config.json",
                      R"({"server_url": ")" + cloud_.url() + R"(")" +
                          (with_token ? R"(, "token": "upload-token-1"})" : "}"));
  }

  // `before_start` is given the engine before it starts.
  std::unique_ptr<omb::CaptureEngine> MakeEngine(
      qvtest::SimFeedWriter& feed,
      const std::function<void(omb::CaptureEngine&)>& before_start = nullptr) {
    omb::CaptureEngineOptions options;
    options.sim = feed.ReaderConfig();
    options.sim.process_probe = [this] { return sim_running_.load(); };
    options.credentials = &credentials_;
    options.sync_waits = enginetest::QuickSyncWaits();
    auto engine = std::make_unique<omb::CaptureEngine>(env_.root() / "data", std::move(options));
    if (before_start) before_start(*engine);
    engine->Prepare();
    return engine;
  }

  // One simulator tick at 60 Hz, then one engine tick.
  void Step(qvtest::RaceModel& model, qvtest::SimFeedWriter& feed, omb::CaptureEngine& engine) {
    model.Step();
    feed.Publish(model);
    env_.clock().Advance(std::chrono::microseconds(16667));
    engine.Tick(times_);
  }

  // The simulator goes away: the capture closes and its batches are built.
  void StopSimulator(omb::CaptureEngine& engine) {
    sim_running_ = false;
    env_.clock().Advance(1s);
    engine.Tick(times_);
    engine.WaitForClosedCaptures();
  }

  // A first run records a session of two laps whose uploads wait (no token). Returns the queue
  // database's path and gives the session's id.
  fs::path RecordWaitingSession(std::uint64_t seed, std::string& sid) {
    WriteConfig(false);
    qvtest::RaceModel model(Race(seed));
    qvtest::SimFeedWriter feed;
    EXPECT_TRUE(feed.ok()) << feed.error();
    auto engine = MakeEngine(feed);
    EXPECT_TRUE(engine->capture_enabled()) << engine->disabled_reason();
    while (model.player_car().laps_completed < 2) Step(model, feed, *engine);
    sid = engine->gate().local_session_id();
    StopSimulator(*engine);
    return engine->settings().queue_db_path;
  }

  static qvtest::RaceConfig Race(std::uint64_t seed) {
    qvtest::RaceConfig race = enginetest::ShortRace(seed);
    race.weather_change = false;
    return race;
  }

  qvtest::FakeCloudServer cloud_{400};
  platform::MemoryCredentialBackend credentials_;
  std::atomic<bool> sim_running_{true};
  omb::CaptureEngine::TickTimes times_;
};

// How a test makes the queue database take no writes, what the diagnostics then say, and why
// the stop's line gives for the writes it drops.
struct DatabaseFault {
  const char* name;
  std::function<void(Peer&)> begin;
  std::function<void(Peer&)> end;
  const char* diagnostics_say;
  const char* stop_says;
};

const DatabaseFault kDatabaseFaults[] = {
    {"outside write lock", [](Peer& peer) { peer.TakeWriteLock(); },
     [](Peer& peer) { peer.Exec("COMMIT;"); }, "busy", "another program holds its write lock"},
    {"full disk",
     [](Peer&) { qvtest::FaultyVfs::Set(qvtest::FileFault::kFull, "uploader_queue"); },
     [](Peer&) { qvtest::FaultyVfs::Clear(); }, "full", "is full"},
    {"I/O error",
     [](Peer&) { qvtest::FaultyVfs::Set(qvtest::FileFault::kIoError, "uploader_queue"); },
     [](Peer&) { qvtest::FaultyVfs::Clear(); }, "I/O", "disk I/O error"},
};

// Twelve seconds of driving across a lap change while the database takes no write: no sample
// is missing from the session, every lap has its row and is closed, the laps driven meanwhile
// are valid, the session is uploaded; while it lasts the diagnostics say why.
TEST_F(EngineStoreFaults, TwelveSecondsWithoutWritesAcrossALapChangeLoseNothing) {
  std::uint64_t seed = 21;
  for (const DatabaseFault& fault : kDatabaseFaults) {
    SCOPED_TRACE(fault.name);
    qvtest::RaceModel model(Race(seed++));
    qvtest::SimFeedWriter feed;
    ASSERT_TRUE(feed.ok()) << feed.error();
    sim_running_ = true;
    auto engine = MakeEngine(feed);
    ASSERT_TRUE(engine->capture_enabled()) << engine->disabled_reason();
    const fs::path queue = engine->settings().queue_db_path;
    const std::size_t finished_before = cloud_.requests_to("/api/ingest/sessions/*/finish").size();

    while (model.player_car().laps_completed < 1 || model.player_car().lap_pct < 0.7) {
      Step(model, feed, *engine);
      ASSERT_LT(model.session_time(), 600.0);
    }
    ASSERT_TRUE(engine->gate().is_open());
    const std::string sid = engine->gate().local_session_id();
    {
      Peer peer(queue);
      fault.begin(peer);
      const std::int32_t laps_before = model.player_car().laps_completed;
      for (int i = 0; i < 12 * 60; ++i) Step(model, feed, *engine);
      EXPECT_GT(model.player_car().laps_completed, laps_before) << "the fault spans a lap change";
      // The engine goes on ticking (the simulator paused): its diagnostics tell.
      EXPECT_TRUE(Eventually([&] {
        feed.Publish(model);
        env_.clock().Advance(std::chrono::microseconds(16667));
        engine->Tick(times_);
        return engine->GetDiagnostics().last_error.find(fault.diagnostics_say) != std::string::npos;
      })) << "diagnostics: '" << engine->GetDiagnostics().last_error << "'";
      fault.end(peer);
    }
    while (model.player_car().laps_completed < 4) Step(model, feed, *engine);
    StopSimulator(*engine);

    Peer peer(queue);
    const std::string of_session = " WHERE local_session_id='" + sid + "'";
    EXPECT_EQ(peer.Rows("SELECT status, total_laps = (SELECT COUNT(*) FROM local_laps" + of_session +
                        "), total_samples = (SELECT COUNT(*) FROM local_lap_samples" + of_session +
                        ") FROM local_sessions" + of_session),
              (Rows{{"closed", "1", "1"}}));
    const Rows laps = peer.Rows("SELECT lap_number, status, valid, COALESCE(invalid_reason, '') "
                                "FROM local_laps" + of_session + " ORDER BY lap_number");
    ASSERT_GE(laps.size(), 4u);
    for (std::size_t i = 0; i < laps.size(); ++i) {
      SCOPED_TRACE("lap " + laps[i][0]);
      EXPECT_EQ(laps[i][0], std::to_string(i + 1)) << "every lap has its row";
      EXPECT_EQ(laps[i][1], "closed");
      if (i + 1 < laps.size()) {
        EXPECT_EQ(laps[i][2], "1");
        EXPECT_EQ(laps[i][3], "");
      } else {
        EXPECT_EQ(laps[i][3], "disconnect");
      }
    }
    // Consecutive samples of the session are never further apart than a few ticks.
    EXPECT_LE(peer.Int("SELECT MAX(gap) FROM (SELECT session_time_ms - LAG(session_time_ms) "
                       "OVER (ORDER BY session_time_ms) AS gap FROM local_lap_samples" +
                       of_session + ")"),
              100);
    EXPECT_GE(peer.Int("SELECT COUNT(*) FROM local_sync_queue q JOIN local_upload_batches b "
                       "ON b.batch_id = q.batch_id" + of_session),
              2);
    EXPECT_TRUE(Eventually([&] {
      return cloud_.requests_to("/api/ingest/sessions/*/finish").size() > finished_before;
    })) << "the session is uploaded";
    EXPECT_TRUE(Eventually([&] {
      env_.clock().Advance(1s);
      engine->Tick(times_);
      return engine->GetDiagnostics().last_error.find("kept in memory") == std::string::npos;
    })) << "the failing state ends once the database takes writes again";
    engine.reset();
  }
}

// A queue database whose pages are damaged (its header intact): the engine keeps it aside,
// records the race into a new database and uploads it, says so in its diagnostics, and leaves
// the damaged file's waiting uploads in it.
TEST_F(EngineStoreFaults, ADamagedDatabaseIsKeptAsideAndTheRaceIsRecordedAndUploaded) {
  std::string first_sid;
  const fs::path queue = RecordWaitingSession(31, first_sid);
  const fs::path payloads = queue.parent_path() / "sync_payloads" / first_sid;
  ASSERT_TRUE(fs::is_directory(payloads));
  // The header and the schema intact, the recording's tables damaged: the file opens.
  storetest::DamageTables(queue, {"local_sessions", "local_laps", "local_lap_samples"});
  const std::string damaged = qvtest::ReadText(queue);

  WriteConfig(true);
  sim_running_ = true;
  qvtest::RaceModel model(Race(32));
  qvtest::SimFeedWriter feed;
  ASSERT_TRUE(feed.ok()) << feed.error();
  auto engine = MakeEngine(feed);
  ASSERT_TRUE(engine->capture_enabled()) << engine->disabled_reason();
  while (model.player_car().laps_completed < 3) {
    Step(model, feed, *engine);
    ASSERT_LT(model.session_time(), 600.0);
  }
  ASSERT_TRUE(engine->gate().is_open());
  const std::string sid = engine->gate().local_session_id();
  EXPECT_NE(engine->GetDiagnostics().last_error.find("damaged"), std::string::npos)
      << "diagnostics: '" << engine->GetDiagnostics().last_error << "'";
  StopSimulator(*engine);

  {
    Peer peer(queue);
    EXPECT_EQ(peer.Rows("SELECT local_session_id, status FROM local_sessions"),
              (Rows{{sid, "closed"}}));
    EXPECT_GE(peer.Int("SELECT COUNT(*) FROM local_laps WHERE status='closed'"), 3);
  }
  EXPECT_TRUE(Eventually([&] {
    return cloud_.requests_to("/api/ingest/sessions/*/finish").size() == 1;
  })) << "the race is uploaded";
  engine.reset();

  const std::vector<fs::path> kept = storetest::DamagedFilesIn(queue.parent_path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(qvtest::ReadText(kept[0]), damaged) << "the damaged file is left as it was";
  EXPECT_TRUE(fs::is_directory(payloads)) << "the damaged database's uploads stay";
  EXPECT_FALSE(fs::is_empty(payloads));
  EXPECT_EQ(cloud_.requests_to("/api/ingest/sessions/start").size(), 1u) << "only the new session";
}

// The engine starts on a file whose sessions indexes are damaged (SQLite reads them without a
// word) while the store's check of the upload tables is held: the engine is ready and records
// the race from its first ticks all the same; once the check finds the damage, the file is kept
// aside as it was and everything recorded meanwhile is in the new database, whole and valid.
TEST_F(EngineStoreFaults, TheRaceIsRecordedFromTheStartWhileTheStoreChecksADamagedFile) {
  std::string first_sid;
  const fs::path queue = RecordWaitingSession(33, first_sid);
  storetest::DamageIndexes(queue, {"sqlite_autoindex_local_sessions_1",
                                   "sqlite_autoindex_local_sessions_2"});
  const std::string damaged = qvtest::ReadText(queue);

  sim_running_ = true;
  qvtest::RaceModel model(Race(34));
  qvtest::SimFeedWriter feed;
  ASSERT_TRUE(feed.ok()) << feed.error();
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false, released = false, timed_out = false;
  auto engine = MakeEngine(feed, [&](omb::CaptureEngine& e) {
    e.store().SetStartCheckHook([&] {
      std::unique_lock lock(mutex);
      started = true;
      cv.notify_all();
      timed_out = !cv.wait_for(lock, qvtest::kPatience, [&] { return released; });
    });
  });
  ASSERT_TRUE(engine->capture_enabled()) << engine->disabled_reason();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, qvtest::kPatience, [&] { return started; }));
  }
  for (int i = 0; i < 600; ++i) Step(model, feed, *engine);
  ASSERT_TRUE(engine->gate().is_open());
  const int while_held = engine->gate().sample_count();
  EXPECT_GT(while_held, 0) << "nothing recorded while the check is held";
  const std::string sid = engine->gate().local_session_id();
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  cv.notify_all();
  while (model.player_car().laps_completed < 3) Step(model, feed, *engine);
  StopSimulator(*engine);
  engine.reset();
  EXPECT_FALSE(timed_out) << "the start waited for the check";

  const std::vector<fs::path> kept = storetest::DamagedFilesIn(queue.parent_path());
  ASSERT_EQ(kept.size(), 1u) << "the damage was not found";
  EXPECT_EQ(qvtest::ReadText(kept[0]), damaged) << "the damaged file is left as it was";
  Peer peer(queue);
  const std::string of_session = " WHERE local_session_id='" + sid + "'";
  EXPECT_EQ(peer.Text("SELECT status FROM local_sessions" + of_session), "closed");
  EXPECT_EQ(peer.Int("SELECT COUNT(*) FROM local_laps" + of_session +
                     " AND invalid_reason='samples lost'"),
            0);
  EXPECT_EQ(peer.Int("SELECT COUNT(*) FROM local_lap_samples" + of_session),
            peer.Int("SELECT SUM(sample_count) FROM local_laps" + of_session));
  EXPECT_GE(peer.Int("SELECT COUNT(*) FROM local_lap_samples" + of_session), while_held);
}

// The program stops while the database takes no writes (another program holds its write lock,
// the disk is full, an I/O error): the stop does not wait longer than its grace, what it drops is said on
// standard error and in the crash log, with what it costs, and the next start finds the session
// as said: unfinalized, with its laps closed.
TEST_F(EngineStoreFaults, StoppingWhileTheDatabaseTakesNoWritesIsSaidAndTheNextStartClosesTheLaps) {
  std::uint64_t seed = 41;
  for (const DatabaseFault& fault : kDatabaseFaults) {
    SCOPED_TRACE(fault.name);
    sim_running_ = true;
    qvtest::RaceModel model(Race(seed++));
    qvtest::SimFeedWriter feed;
    ASSERT_TRUE(feed.ok()) << feed.error();
    auto engine = MakeEngine(feed);
    ASSERT_TRUE(engine->capture_enabled()) << engine->disabled_reason();
    const fs::path queue = engine->settings().queue_db_path;
    while (model.player_car().laps_completed < 2 || model.player_car().lap_pct < 0.3) {
      Step(model, feed, *engine);
    }
    const std::string sid = engine->gate().local_session_id();
    engine->store().CommitOpenTransaction();
    Peer lock(queue);
    fault.begin(lock);
    for (int i = 0; i < 120; ++i) Step(model, feed, *engine);

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      engine.reset();
      stopped = true;
    });
    EXPECT_TRUE(Eventually([&] { return stopped.load(); })) << "the stop waits for the database";
    fault.end(lock);
    stopper.join();
    const std::vector<std::string> said =
        qvtest::CrashLogLinesWith("could not be written before the program stopped (");
    ASSERT_FALSE(said.empty());
    const std::string& line = said.back();
    EXPECT_NE(line.find(fault.stop_says), std::string::npos) << line;
    EXPECT_NE(line.find("what waited in memory is dropped, of session " + sid + ", "),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(" samples, the close of 1 lap and the session's close, so the next start "
                        "closes it as closed_unfinalized"),
              std::string::npos)
        << line;

    sim_running_ = false;
    qvtest::SimFeedWriter idle;
    auto next = MakeEngine(idle);
    ASSERT_TRUE(next->capture_enabled()) << next->disabled_reason();
    next.reset();
    Peer peer(queue);
    const std::string of_session = " WHERE local_session_id='" + sid + "'";
    EXPECT_EQ(peer.Text("SELECT status FROM local_sessions" + of_session), "closed_unfinalized");
    EXPECT_EQ(peer.Int("SELECT COUNT(*) FROM local_laps" + of_session + " AND status <> 'closed'"),
              0);
    EXPECT_GE(peer.Int("SELECT COUNT(*) FROM local_laps" + of_session), 3);
    // The valid laps the line counts are those the session keeps here, never uploaded.
    const long long valid =
        peer.Int("SELECT COUNT(*) FROM local_laps" + of_session + " AND valid = 1");
    ASSERT_GT(valid, 0);
    EXPECT_NE(line.find("it will not be uploaded: its " + std::to_string(valid) +
                        " completed valid lap"),
              std::string::npos)
        << line;
  }
}

}  // namespace
