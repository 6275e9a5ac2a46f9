// The engine end to end: a simulated race played into a private stand-in of the simulator's
// memory, the engine ticked for every simulator tick; the session it records is packed into
// batches and uploaded to the fake cloud with an upload token, and the snapshot read through
// the C interface shows the race's cars, positions and fuel.

#include <gtest/gtest.h>

#include <semaphore.h>
#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/cloud/token_store.h"
#include "capture/engine/engine.h"
#include "capture/engine/qv_capture.h"
#include "tests/engine/engine_options.h"
#include "tests/support/crash_log_lines.h"
#include "tests/support/fake_cloud_server.h"
#include "tests/support/patience.h"
#include "tests/support/race_model.h"
#include "tests/support/sim_feed.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;

int CountRows(omb::LocalSessionStore& store, const char* sql) {
  int n = -1;
  store.WithConnection([&](sqlite3* db) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW) {
      n = sqlite3_column_int(q, 0);
    }
    sqlite3_finalize(q);
  });
  return n;
}

// The first column of the first row as text ("" for none or NULL).
std::string QueryText(omb::LocalSessionStore& store, const std::string& sql) {
  std::string out;
  store.WithConnection([&](sqlite3* db) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW && sqlite3_column_type(q, 0) != SQLITE_NULL) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    }
    sqlite3_finalize(q);
  });
  return out;
}

// A credential service that does not answer: every call waits until the test lets it go, and
// then fails like a desktop without a keyring.
class HangingKeyring final : public platform::CredentialBackend {
 public:
  bool Write(const std::string&, const std::string&, const std::string&) override {
    Hang();
    return false;
  }
  std::string Read(const std::string&) override {
    Hang();
    return {};
  }
  void Delete(const std::string&) override { Hang(); }

  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void Hang() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++calls_;
    cv_.wait(lock, [this] { return released_; });
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  int calls_ = 0;
};

class EngineEndToEnd : public qvtest::TempEnvTest {
 protected:
  EngineEndToEnd() {
    qvtest::WriteText(env_.root() / "data" / "config" / "config.json",
                      R"({"server_url": ")" + cloud_.url() + R"(", "token": "upload-token-1"})");
    qvtest::WriteText(env_.root() / "data" / "config" / "capture.json", "{}");
  }

  // An engine on the data folder that reads `feed` (whose simulator's process keeps running),
  // prepared, and ticked by the test.
  std::unique_ptr<omb::CaptureEngine> EngineReading(const qvtest::SimFeedWriter& feed) {
    omb::CaptureEngineOptions options;
    options.sim = feed.ReaderConfig();
    options.credentials = &credentials_;
    auto engine = std::make_unique<omb::CaptureEngine>(env_.root() / "data", std::move(options));
    engine->Prepare();
    return engine;
  }
  // One engine tick, a simulator tick after the last one.
  void Tick(omb::CaptureEngine& engine) {
    env_.clock().Advance(std::chrono::microseconds(16667));
    engine.Tick(times_);
  }
  // The race played into `feed`, one engine tick per simulator tick, until the player is
  // `pct` into the lap after `laps` completed ones.
  void DriveTo(qvtest::RaceModel& model, qvtest::SimFeedWriter& feed, omb::CaptureEngine& engine, int laps,
               double pct) {
    while (model.player_car().laps_completed < laps || model.player_car().lap_pct < pct) {
      model.Step();
      feed.Publish(model);
      Tick(engine);
      ASSERT_LT(model.session_time(), 600.0) << "the player never got there";
    }
  }

  qvtest::FakeCloudServer cloud_{400};
  platform::MemoryCredentialBackend credentials_;
  omb::CaptureEngine::TickTimes times_;
};

TEST_F(EngineEndToEnd, RaceIsRecordedUploadedAndShownInTheSnapshot) {
  qvtest::RaceConfig race;
  race.seed = 3;
  race.cars = 6;
  race.track_length_m = 1500.0;
  race.lap_time_s = 24.0;
  race.start_fuel_l = 30.0;
  race.fuel_per_lap_l = 2.6;
  qvtest::RaceModel model(race);
  qvtest::SimFeedWriter feed;
  ASSERT_TRUE(feed.ok()) << feed.error();

  std::atomic<bool> sim_running{true};
  platform::MemoryCredentialBackend credentials;
  omb::CaptureEngineOptions options;
  options.sim = feed.ReaderConfig();
  options.sim.process_probe = [&] { return sim_running.load(); };
  options.credentials = &credentials;
  options.sync_waits = enginetest::QuickSyncWaits();
  auto engine = std::make_unique<omb::CaptureEngine>(env_.root() / "data", std::move(options));
  engine->Prepare();
  ASSERT_TRUE(engine->capture_enabled()) << engine->disabled_reason();
  const QvCaptureHandle handle = reinterpret_cast<QvCaptureHandle>(engine.get());

  omb::CaptureEngine::TickTimes times;
  auto tick = [&] {
    env_.clock().Advance(std::chrono::microseconds(16667));
    engine->Tick(times);
  };
  // Four laps of the player at 60 Hz.
  while (model.player_car().laps_completed < 4) {
    model.Step();
    feed.Publish(model);
    tick();
    ASSERT_LT(model.session_time(), 600.0) << "the player never completed its laps";
  }
  // The same state once more: the reader takes the buffer before the newest.
  feed.Publish(model);
  tick();
  EXPECT_TRUE(engine->gate().is_open());
  EXPECT_GE(engine->gate().sample_count(), 1000);

  omb::RuntimeSnapshot s;
  ASSERT_EQ(qv_capture_read_snapshot(&s, handle), &s);
  EXPECT_EQ(s.connected, 1);
  EXPECT_TRUE(qv_capture_sim_connected(handle));
  EXPECT_EQ(s.player_car_idx, model.player_car_idx());
  int racers = 0;
  for (const qvtest::RaceCar& car : model.cars()) racers += car.in_world ? 1 : 0;
  EXPECT_GE(s.car_count, race.cars);
  EXPECT_LE(s.car_count, racers + 1);
  int matched = 0;
  for (int i = 0; i < s.car_count; ++i) {
    const omb::SnapshotCar& c = s.cars[i];
    ASSERT_GE(c.car_idx, 0);
    ASSERT_LT(c.car_idx, static_cast<int>(model.cars().size()));
    const qvtest::RaceCar& m = model.cars()[c.car_idx];
    if (m.kind != qvtest::CarKind::kRacer) continue;
    ++matched;
    EXPECT_EQ(c.position, m.position) << "car " << c.car_idx;
    EXPECT_EQ(c.laps_completed, m.laps_completed) << "car " << c.car_idx;
    EXPECT_EQ(std::string(c.driver_name), model.roster()[c.car_idx].user_name);
    EXPECT_EQ(c.is_player, c.car_idx == model.player_car_idx() ? 1 : 0);
  }
  EXPECT_EQ(matched, race.cars);
  EXPECT_NEAR(s.fuel_level_liters, model.player().fuel_l, 0.05);
  EXPECT_EQ(s.fuel_estimate_valid, 1);
  EXPECT_NEAR(s.fuel_per_lap_liters, race.fuel_per_lap_l, 0.6);
  EXPECT_GE(s.fuel_history_count, 2);

  // The simulator goes away: the capture closes, its batches are built and uploaded.
  sim_running = false;
  env_.clock().Advance(1s);
  engine->Tick(times);
  EXPECT_FALSE(engine->gate().is_open());
  engine->WaitForClosedCaptures();
  EXPECT_EQ(CountRows(engine->store(), "SELECT COUNT(*) FROM local_sessions WHERE status='closed'"), 1);
  EXPECT_GE(CountRows(engine->store(), "SELECT COUNT(*) FROM local_laps"), 4);
  EXPECT_GE(CountRows(engine->store(), "SELECT COUNT(*) FROM local_lap_samples"), 1000);
  EXPECT_GE(CountRows(engine->store(), "SELECT COUNT(*) FROM local_sync_queue"), 2);

  const auto deadline = std::chrono::steady_clock::now() + qvtest::kPatience;
  while (cloud_.requests_to("/api/ingest/sessions/*/finish").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const auto batches = cloud_.requests_to("/api/ingest/sessions/*/batches");
  ASSERT_GE(batches.size(), 2u);
  for (const auto& r : batches) EXPECT_EQ(r.Header("X-Upload-Token"), "upload-token-1");
  EXPECT_EQ(cloud_.requests_to("/api/ingest/sessions/*/finish").size(), 1u);

  // The housekeeping reports the uploads.
  env_.clock().Advance(1s);
  engine->Tick(times);
  QvCaptureDiagnostics d;
  qv_capture_get_diagnostics(handle, &d);
  EXPECT_EQ(d.uploaded_batches, static_cast<int>(batches.size()));
  EXPECT_EQ(d.capture_open, 0);
  EXPECT_EQ(d.connected, 0);
}


// The simulator closes mid-lap: its memory says "not live" until the next process scan, and
// the frames of those ticks hold the defaults. The session keeps its identity, closes as a
// disconnect, and its last lap ends where the last connected frame was.
TEST_F(EngineEndToEnd, SimulatorClosingMidLapClosesAsDisconnectWithTheSessionIntact) {
  const qvtest::RaceConfig race = enginetest::ShortRace(5);
  qvtest::RaceModel model(race);
  qvtest::SimFeedWriter feed;
  ASSERT_TRUE(feed.ok()) << feed.error();
  auto engine = EngineReading(feed);
  ASSERT_TRUE(engine->capture_enabled()) << engine->disabled_reason();
  auto tick = [&] { Tick(*engine); };
  DriveTo(model, feed, *engine, 2, 0.5);
  // The same state twice: the reader takes the buffer before the newest, so the engine's
  // last connected frame is exactly this one.
  feed.Publish(model);
  tick();
  feed.Publish(model);
  tick();
  ASSERT_TRUE(engine->gate().is_open());
  ASSERT_NEAR(engine->sim().frame().session_time, model.session_time(), 1e-6);
  const double last_connected = engine->sim().frame().session_time;
  const std::string sid = engine->gate().local_session_id();

  feed.MarkClosed();
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_FALSE(engine->sim().frame().connected);
  EXPECT_FALSE(engine->gate().is_open());
  engine->WaitForClosedCaptures();  // the session is closed in the store off the engine thread

  auto session = [&](const std::string& column) {
    return QueryText(engine->store(), "SELECT " + column +
                                          " FROM local_sessions WHERE local_session_id='" + sid + "'");
  };
  EXPECT_EQ(session("status"), "closed");
  EXPECT_EQ(session("json_extract(manifest_json,'$.close_reason')"), "disconnect");
  EXPECT_NE(session("json_extract(manifest_json,'$.session_context.track_display_name')"), "");
  EXPECT_NE(session("irating"), "");
  EXPECT_NE(session("license_string"), "");
  EXPECT_NE(session("car_number"), "");
  EXPECT_NE(session("iracing_license_class"), "unknown");
  const std::string last_lap_where =
      " FROM local_laps WHERE local_session_id='" + sid + "' ORDER BY lap_number DESC LIMIT 1";
  EXPECT_EQ(QueryText(engine->store(), "SELECT invalid_reason" + last_lap_where), "disconnect");
  EXPECT_EQ(QueryText(engine->store(), "SELECT lap_ended_at_ms" + last_lap_where),
            std::to_string(static_cast<long long>(last_connected * 1000.0)));
  const double lap_time =
      std::stod(QueryText(engine->store(), "SELECT lap_time_seconds" + last_lap_where));
  EXPECT_GT(lap_time, 0.4 * race.lap_time_s) << "the half lap driven, not 0.001 s";
  EXPECT_GE(CountRows(engine->store(), "SELECT COUNT(*) FROM local_sync_queue"), 2)
      << "a disconnect builds the batches";
}

// The writer of the simulator's memory is killed mid-lap and started again: a bridge under a
// simulator that goes on with the same race, or a feed that starts a new one. The new writer
// creates new objects under the same names and the old ones live on only in the engine's
// mapping, where the last frame says "live" with a tick that never moves. The engine leaves
// that leftover and records again within two seconds; nothing is written from the leftover;
// the session of the old objects closes as a disconnect with all its laps closed.
TEST_F(EngineEndToEnd, AWriterKilledAndStartedAgainIsFollowedWithinTwoSeconds) {
  struct Case {
    const char* name;
    bool same_race;
  };
  const Case cases[] = {{"the same race goes on", true}, {"a new race", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qvtest::RaceConfig race = enginetest::ShortRace(11);
    qvtest::RaceModel model(race);
    auto feed = std::make_unique<qvtest::SimFeedWriter>();
    ASSERT_TRUE(feed->ok()) << feed->error();
    auto engine = EngineReading(*feed);
    ASSERT_TRUE(engine->capture_enabled()) << engine->disabled_reason();
    DriveTo(model, *feed, *engine, 1, 0.5);
    ASSERT_TRUE(engine->gate().is_open());
    const std::string old_sid = engine->gate().local_session_id();
    const std::string where = " WHERE local_session_id='" + old_sid + "'";
    const int old_samples = engine->gate().sample_count();  // handed to the store, maybe not written yet

    // Killed: the old writer writes no more and leaves its objects; the new one removes them
    // from the names and creates its own.
    const std::string memory_name = feed->memory_name();
    const std::string event_name = feed->event_name();
    ::shm_unlink(memory_name.c_str());
    ::sem_unlink(event_name.c_str());
    qvtest::SimFeedWriter next(memory_name, event_name);
    ASSERT_TRUE(next.ok()) << next.error();
    qvtest::RaceModel new_race(race);
    qvtest::RaceModel& now = c.same_race ? model : new_race;
    int ticks = 0;
    while (!(engine->gate().is_open() && engine->gate().local_session_id() != old_sid &&
             engine->gate().sample_count() > 0)) {
      ASSERT_LT(ticks, 120) << "nothing recorded two seconds after the new writer started";
      now.Step();
      next.Publish(now);
      Tick(*engine);
      ++ticks;
    }
    engine->WaitForClosedCaptures();
    EXPECT_EQ(QueryText(engine->store(), "SELECT status FROM local_sessions" + where), "closed");
    EXPECT_EQ(QueryText(engine->store(), "SELECT json_extract(manifest_json,'$.close_reason') FROM local_sessions" +
                                             where),
              "disconnect");
    EXPECT_EQ(CountRows(engine->store(), ("SELECT COUNT(*) FROM local_laps" + where + " AND status<>'closed'").c_str()),
              0);
    EXPECT_EQ(CountRows(engine->store(), ("SELECT COUNT(*) FROM local_lap_samples" + where).c_str()), old_samples)
        << "samples written from the leftover";
    feed.reset();
  }
}

// The program stops while the user drives (window closed, SIGTERM): the open capture closes
// as a disconnect with its batches built, and the next start uploads it.
TEST_F(EngineEndToEnd, StoppingWhileDrivingClosesTheCaptureAndTheNextStartUploadsIt) {
  qvtest::RaceConfig race;
  race.seed = 9;
  race.cars = 4;
  race.track_length_m = 1500.0;
  race.lap_time_s = 24.0;
  qvtest::RaceModel model(race);
  qvtest::SimFeedWriter feed;
  ASSERT_TRUE(feed.ok()) << feed.error();
  platform::MemoryCredentialBackend credentials;
  auto make_engine = [&] {
    omb::CaptureEngineOptions options;
    options.sim = feed.ReaderConfig();
    options.credentials = &credentials;
    options.sync_waits = enginetest::QuickSyncWaits();
    return std::make_unique<omb::CaptureEngine>(env_.root() / "data", std::move(options));
  };
  auto engine = make_engine();
  engine->Prepare();
  ASSERT_TRUE(engine->capture_enabled()) << engine->disabled_reason();
  omb::CaptureEngine::TickTimes times;
  while (model.player_car().laps_completed < 2 || model.player_car().lap_pct < 0.5) {
    model.Step();
    feed.Publish(model);
    env_.clock().Advance(std::chrono::microseconds(16667));
    engine->Tick(times);
    ASSERT_LT(model.session_time(), 600.0) << "the player never got there";
  }
  ASSERT_TRUE(engine->gate().is_open());
  const std::string sid = engine->gate().local_session_id();
  const std::filesystem::path queue = engine->settings().queue_db_path;
  engine.reset();  // the program stops with the car on track

  omb::LocalSessionStore store;
  ASSERT_TRUE(store.Open(queue));
  const std::string where = " FROM local_sessions WHERE local_session_id='" + sid + "'";
  EXPECT_EQ(QueryText(store, "SELECT status" + where), "closed");
  EXPECT_EQ(QueryText(store, "SELECT json_extract(manifest_json,'$.close_reason')" + where),
            "disconnect");
  EXPECT_GE(CountRows(store, ("SELECT COUNT(*) FROM local_upload_batches WHERE local_session_id='" +
                              sid + "'").c_str()),
            2)
      << "the batches were built before the engine ended";
  store.Close();

  // The next start sends them.
  auto next = make_engine();
  next->Prepare();
  ASSERT_TRUE(next->capture_enabled()) << next->disabled_reason();
  const auto deadline = std::chrono::steady_clock::now() + qvtest::kPatience;
  while (cloud_.requests_to("/api/ingest/sessions/*/finish").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(cloud_.requests_to("/api/ingest/sessions/*/finish").size(), 1u);
  EXPECT_GE(cloud_.requests_to("/api/ingest/sessions/*/batches").size(), 2u);
}

// A batch the cloud refused for good in an earlier run still holds its session back: the next
// start says so, with what to do, and the diagnostics show it.
TEST_F(EngineEndToEnd, AQuarantineFromAnEarlierRunIsSaidAtTheNextStartAndShown) {
  cloud_.Script("POST", "/api/ingest/sessions/*/batches", qvtest::FakeAnswer::Json(413, "{}"));
  qvtest::RaceModel model(enginetest::ShortRace(11));
  qvtest::SimFeedWriter feed;
  ASSERT_TRUE(feed.ok()) << feed.error();
  std::atomic<bool> sim_running{true};
  auto make_engine = [&] {
    omb::CaptureEngineOptions options;
    options.sim = feed.ReaderConfig();
    options.sim.process_probe = [&] { return sim_running.load(); };
    options.credentials = &credentials_;
    options.sync_waits = enginetest::QuickSyncWaits();
    return std::make_unique<omb::CaptureEngine>(env_.root() / "data", std::move(options));
  };
  auto engine = make_engine();
  engine->Prepare();
  ASSERT_TRUE(engine->capture_enabled()) << engine->disabled_reason();
  DriveTo(model, feed, *engine, 2, 0.2);
  // The simulator goes away: the capture closes and its first batch is refused for good.
  sim_running = false;
  env_.clock().Advance(1s);
  engine->Tick(times_);
  engine->WaitForClosedCaptures();
  const char* quarantined = "SELECT COUNT(*) FROM local_upload_batches WHERE status='quarantine'";
  const auto deadline = std::chrono::steady_clock::now() + qvtest::kPatience;
  while (CountRows(engine->store(), quarantined) < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(CountRows(engine->store(), quarantined), 1);
  const std::string sid = QueryText(
      engine->store(), "SELECT local_session_id FROM local_upload_batches WHERE status='quarantine'");
  engine.reset();
  ASSERT_EQ(qvtest::CrashLogLinesWith("session " + sid).size(), 1u);

  auto next = make_engine();
  next->Prepare();
  ASSERT_TRUE(next->capture_enabled()) << next->disabled_reason();
  next->WaitForClosedCaptures();  // the start's work on the store
  omb::CaptureEngine::TickTimes times;
  env_.clock().Advance(1s);
  next->Tick(times);  // the housekeeping fills the diagnostics
  const std::vector<std::string> said = qvtest::CrashLogLinesWith("session " + sid);
  ASSERT_EQ(said.size(), 2u);
  const std::string line = said[1].substr(said[1].find("] ") + 2);
  EXPECT_EQ(line.rfind("batch 1 of session " + sid +
                           " is quarantined: the cloud refused it for good in an earlier run "
                           "(HTTP 413); it is not sent again, and holds session " + sid + " back",
                       0),
            0u)
      << line;
  EXPECT_NE(line.find("set \"send_quarantine\": true in config.json"), std::string::npos) << line;
  // The diagnostics show it, what to do within the user interface's field.
  const std::string notice = "batch 1 of session " + sid +
                             " is quarantined, holding the session back: once mended, set "
                             "\"send_quarantine\": true in config.json and start again (the "
                             "cloud said HTTP 413)";
  EXPECT_EQ(next->GetDiagnostics().last_error, notice);
  QvCaptureDiagnostics d;
  qv_capture_get_diagnostics(reinterpret_cast<QvCaptureHandle>(next.get()), &d);
  EXPECT_EQ(std::string(d.last_error), notice.substr(0, sizeof d.last_error - 1));
  EXPECT_NE(std::string(d.last_error).find("\"send_quarantine\": true"), std::string::npos);
}

// Signing in while driving: the cloud service does not answer one sign-in and the credential
// service does not answer when the next one stores its tokens. The engine follows the
// simulator tick by tick all along (each published tick is read before the next one comes, or
// the test fails after a generous wait), so the samples have no hole and the laps keep their
// times; the sign-in without a keyring ends with its error in the status.
TEST_F(EngineEndToEnd, SignInAgainstHangingServicesNeverHoldsUpTheCapture) {
  qvtest::FakeCloudServer hanging_cloud;
  hanging_cloud.Script("POST", "/api/auth/native/token", qvtest::FakeAnswer::Hang());
  qvtest::WriteText(env_.root() / "data" / "config" / "config.json",
                    R"({"server_url": ")" + hanging_cloud.url() + R"("})");
  qvtest::RaceConfig race;
  race.seed = 11;
  race.cars = 3;
  race.track_length_m = 1000.0;
  race.lap_time_s = 10.0;
  race.weather_change = false;
  qvtest::RaceModel model(race);
  qvtest::SimFeedWriter feed;
  ASSERT_TRUE(feed.ok()) << feed.error();
  HangingKeyring keyring;
  omb::CaptureEngineOptions options;
  options.sim = feed.ReaderConfig();
  options.credentials = &keyring;
  auto engine = std::make_unique<omb::CaptureEngine>(env_.root() / "data", std::move(options));
  ASSERT_TRUE(engine->Start());
  ASSERT_TRUE(engine->capture_enabled()) << engine->disabled_reason();

  // One simulator tick, then the wait until the engine has read it (it reads the tick before
  // the newest). False when it has not after a generous wait: the engine stopped following.
  double previous_time = model.session_time();
  auto step = [&] {
    model.Step();
    feed.Publish(model);
    const auto deadline = std::chrono::steady_clock::now() + qvtest::kPatience;
    while (engine->snapshot_slot().Read().session_time < previous_time - 1e-6) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      (void)engine->snapshot_event().Wait(100ms);
    }
    previous_time = model.session_time();
    return true;
  };
  std::vector<double> model_laps;  // the player's lap times as the simulator has them
  bool followed = true;
  auto drive = [&](int steps) {
    for (int i = 0; i < steps && followed; ++i) {
      const std::int32_t done = model.player_car().laps_completed;
      followed = step();
      if (model.player_car().laps_completed > done) model_laps.push_back(model.player_car().last_lap_s);
    }
  };
  auto drive_until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 6000 && followed && !done(); ++i) drive(1);
  };

  drive_until([&] {
    return model.player_car().laps_completed >= 1 && engine->GetDiagnostics().capture_open;
  });
  ASSERT_TRUE(followed);
  // The cloud service takes the request and never answers.
  engine->RequestPasswordLogin("driver@example.com", "hunter2");
  drive_until([&] { return !hanging_cloud.requests_to("/api/auth/native/token").empty(); });
  drive(120);
  EXPECT_TRUE(followed) << "the capture waited for the cloud service";
  hanging_cloud.Stop();  // the request fails
  // Another address whose service answers; storing the tokens then meets the hanging keyring.
  engine->RequestBaseUrl(cloud_.url());
  engine->RequestPasswordLogin("driver@example.com", "hunter2");
  drive_until([&] { return keyring.calls() >= 1; });
  drive(120);
  EXPECT_TRUE(followed) << "the capture waited for the credential service";
  keyring.Release();
  drive_until([&] { return model.player_car().laps_completed >= 4; });
  EXPECT_TRUE(followed);
  ASSERT_TRUE(engine->WaitForSignInWork(qvtest::kPatience));
  const omb::AuthStatus status = engine->GetAuthStatus();
  EXPECT_FALSE(status.signed_in);
  EXPECT_EQ(status.error_message, omb::kCredentialsNotSaved);
  EXPECT_EQ(cloud_.requests_to("/api/auth/native/token").size(), 1u);

  const std::filesystem::path queue = engine->settings().queue_db_path;
  engine.reset();
  omb::LocalSessionStore store;
  ASSERT_TRUE(store.Open(queue));
  const std::string sid = QueryText(store,
                                    "SELECT local_session_id FROM local_sessions "
                                    "ORDER BY total_samples DESC LIMIT 1");
  ASSERT_FALSE(sid.empty());
  std::vector<long long> times;
  std::vector<std::pair<int, double>> lap_times;  // lap number, seconds
  store.WithConnection([&](sqlite3* db) {
    sqlite3_stmt* q = nullptr;
    const std::string samples = "SELECT session_time_ms FROM local_lap_samples WHERE "
                                "local_session_id='" + sid + "' ORDER BY session_time_ms";
    sqlite3_prepare_v2(db, samples.c_str(), -1, &q, nullptr);
    while (sqlite3_step(q) == SQLITE_ROW) times.push_back(sqlite3_column_int64(q, 0));
    sqlite3_finalize(q);
    const std::string laps = "SELECT lap_number, lap_time_seconds FROM local_laps WHERE "
                             "local_session_id='" + sid + "' AND valid=1 ORDER BY lap_number";
    sqlite3_prepare_v2(db, laps.c_str(), -1, &q, nullptr);
    while (sqlite3_step(q) == SQLITE_ROW) {
      lap_times.emplace_back(sqlite3_column_int(q, 0), sqlite3_column_double(q, 1));
    }
    sqlite3_finalize(q);
  });
  ASSERT_GE(times.size(), 1000u);
  long long widest = 0;
  for (std::size_t i = 1; i < times.size(); ++i) widest = std::max(widest, times[i] - times[i - 1]);
  EXPECT_LE(widest, 50) << "a hole in the samples (ms of session time)";
  // Every whole lap of the capture (the first began on the grid) as the simulator timed it.
  int compared = 0;
  for (const auto& [number, seconds] : lap_times) {
    if (number < 2) continue;
    ASSERT_LE(number, static_cast<int>(model_laps.size()));
    EXPECT_NEAR(seconds, model_laps[number - 1], 0.05) << "lap " << number;
    ++compared;
  }
  EXPECT_GE(compared, 2);
}

// A user who only watches (a spectator's seat, no car of his own) sees the watched car's rpm
// and speed in the overlays, but records none of it as his own session.
TEST_F(EngineEndToEnd, SpectatorRecordsNoSessionOfTheCarHeWatches) {
  qvtest::RaceConfig race;
  race.seed = 4;
  race.cars = 4;
  race.track_length_m = 1500.0;
  race.lap_time_s = 24.0;
  race.player_spectating = true;
  qvtest::RaceModel model(race);
  qvtest::SimFeedWriter feed;
  ASSERT_TRUE(feed.ok()) << feed.error();
  platform::MemoryCredentialBackend credentials;
  omb::CaptureEngineOptions options;
  options.sim = feed.ReaderConfig();
  options.credentials = &credentials;
  auto engine = std::make_unique<omb::CaptureEngine>(env_.root() / "data", std::move(options));
  engine->Prepare();
  ASSERT_TRUE(engine->capture_enabled()) << engine->disabled_reason();
  omb::CaptureEngine::TickTimes times;
  bool ever_open = false;
  float watched_rpm = 0;
  const std::int32_t watched = model.camera_car_idx();
  while (model.cars()[watched].laps_completed < 2) {
    model.Step();
    feed.Publish(model);
    env_.clock().Advance(std::chrono::microseconds(16667));
    engine->Tick(times);
    ever_open = ever_open || engine->gate().is_open();
    watched_rpm = std::max(watched_rpm, engine->snapshot_slot().Read().rpm);
    ASSERT_LT(model.session_time(), 600.0) << "the watched car never completed its laps";
  }
  EXPECT_TRUE(engine->sim().frame().observing);
  EXPECT_GT(watched_rpm, 1200.0f) << "the overlays show the watched car";
  EXPECT_FALSE(ever_open) << "a capture opened on someone else's driving";
  EXPECT_EQ(CountRows(engine->store(), "SELECT COUNT(*) FROM local_sessions"), 0);
}

// A token refresh the cloud service fails (HTTP 500): why shows in the diagnostics' last
// error, where before only the failed-request count moved.
TEST_F(EngineEndToEnd, AFailedTokenRefreshShowsItsReasonInTheDiagnostics) {
  qvtest::WriteText(env_.root() / "data" / "config" / "config.json",
                    R"({"server_url": ")" + cloud_.url() +
                        R"(", "auth_mode": "user_token", "auth_device_id": "qv-1",
                        "auth_user_email": "driver@example.com",
                        "auth_access_expires_at": "2026-03-14T12:00:10Z",
                        "auth_refresh_expires_at": "2026-04-13T12:00:00Z"})");
  platform::MemoryCredentialBackend credentials;
  ASSERT_TRUE(credentials.Write(std::string(omb::kAccessCredentialPrefix) + "qv-1",
                                omb::kCredentialUser, "old-access"));
  ASSERT_TRUE(credentials.Write(std::string(omb::kRefreshCredentialPrefix) + "qv-1",
                                omb::kCredentialUser, "old-refresh"));
  for (int i = 0; i < 3; ++i) {
    cloud_.Script("POST", "/api/auth/native/refresh", qvtest::FakeAnswer::Json(500, "{}"));
  }
  omb::CaptureEngineOptions options;
  options.credentials = &credentials;
  options.sim.process_probe = [] { return false; };
  auto engine = std::make_unique<omb::CaptureEngine>(env_.root() / "data", std::move(options));
  engine->Prepare();
  ASSERT_TRUE(engine->capture_enabled()) << engine->disabled_reason();
  ASSERT_TRUE(engine->WaitForSignInWork(qvtest::kPatience));  // the start-up decision
  omb::CaptureEngine::TickTimes times;
  engine->Tick(times);  // the access token runs out within 30 s: a refresh is due
  ASSERT_TRUE(engine->WaitForSignInWork(qvtest::kPatience));
  env_.clock().Advance(1s);
  engine->Tick(times);  // the housekeeping fills the diagnostics
  EXPECT_GE(cloud_.requests_to("/api/auth/native/refresh").size(), 1u);
  EXPECT_EQ(engine->GetDiagnostics().last_error, "token refresh failed: HTTP 500");
}

}  // namespace

namespace {

// A capture close hands the session's read-model refresh and upload batches to a thread of
// their own: the engine goes on publishing the snapshot while they are made (here held until
// the test lets them go), and they come out as the engine thread made them. No upload token:
// no upload worker starts, so nothing takes a batch before they are counted.
TEST_F(EngineEndToEnd, TheSnapshotKeepsBeingPublishedWhileAClosedCaptureIsPacked) {
  qvtest::WriteText(env_.root() / "data" / "config" / "config.json",
                    R"({"server_url": ")" + cloud_.url() + R"("})");
  qvtest::RaceConfig race;
  race.seed = 5;
  race.cars = 4;
  race.track_length_m = 1500.0;
  race.lap_time_s = 24.0;
  qvtest::RaceModel model(race);
  qvtest::SimFeedWriter feed;
  ASSERT_TRUE(feed.ok()) << feed.error();
  std::atomic<bool> sim_running{true};
  platform::MemoryCredentialBackend credentials;
  omb::CaptureEngineOptions options;
  options.sim = feed.ReaderConfig();
  options.sim.process_probe = [&] { return sim_running.load(); };
  options.credentials = &credentials;
  auto engine = std::make_unique<omb::CaptureEngine>(env_.root() / "data", std::move(options));
  engine->Prepare();
  ASSERT_TRUE(engine->capture_enabled()) << engine->disabled_reason();
  // The start's own work on the close thread done first: still running when the capture closes,
  // it would build that session's batches itself (as it builds those a crash left unbuilt).
  engine->WaitForClosedCaptures();

  std::mutex mutex;
  std::condition_variable cv;
  bool started = false, released = false;
  engine->SetCloseHook([&] {
    std::unique_lock lock(mutex);
    started = true;
    cv.notify_all();
    cv.wait_for(lock, qvtest::kPatience, [&] { return released; });
  });

  omb::CaptureEngine::TickTimes times;
  auto tick = [&] {
    env_.clock().Advance(std::chrono::microseconds(16667));
    engine->Tick(times);
  };
  while (model.player_car().laps_completed < 3) {
    model.Step();
    feed.Publish(model);
    tick();
    ASSERT_LT(model.session_time(), 600.0) << "the player never completed its laps";
  }
  ASSERT_TRUE(engine->gate().is_open());
  const int samples = engine->gate().sample_count();
  ASSERT_GE(samples, 1000);

  sim_running = false;
  env_.clock().Advance(1s);
  engine->Tick(times);  // the close
  ASSERT_FALSE(engine->gate().is_open());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, qvtest::kPatience, [&] { return started; })) << "the closed capture was never picked up";
  }
  const char* kBatches = "SELECT COUNT(*) FROM local_upload_batches";
  const std::uint32_t before = engine->snapshot_slot().Sequence();
  for (int i = 0; i < 5; ++i) {
    env_.clock().Advance(250ms);
    engine->Tick(times);
  }
  EXPECT_EQ(engine->snapshot_slot().Sequence(), before + 10) << "five ticks, five publications";
  EXPECT_EQ(CountRows(engine->store(), kBatches), 0) << "the batches are still being made";
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  cv.notify_all();
  engine->WaitForClosedCaptures();
  EXPECT_GE(CountRows(engine->store(), kBatches), 2);
  EXPECT_EQ(CountRows(engine->store(), "SELECT COUNT(*) FROM local_sync_queue WHERE status='pending'"),
            CountRows(engine->store(), kBatches));
  EXPECT_EQ(CountRows(engine->store(),
                      "SELECT COUNT(*) FROM local_sessions WHERE status='closed' AND sync_status='pending'"),
            1);
  EXPECT_EQ(CountRows(engine->store(), "SELECT COALESCE(SUM(sample_count), 0) FROM local_upload_batches"),
            CountRows(engine->store(), "SELECT COUNT(*) FROM local_lap_samples WHERE local_lap_id IN "
                                       "(SELECT local_lap_id FROM local_laps WHERE status='closed' AND "
                                       "(invalid_reason IS NULL OR invalid_reason=''))"));
  engine.reset();
}

// The engine's own thread follows a simulator that publishes on its own: ticks come with the
// data, the snapshot shows the race, and stopping ends the thread.
TEST_F(EngineEndToEnd, EngineThreadFollowsALiveSimulator) {
  qvtest::RaceConfig race;
  race.cars = 4;
  qvtest::RaceModel model(race);
  qvtest::SimFeedWriter feed;
  ASSERT_TRUE(feed.ok()) << feed.error();
  platform::MemoryCredentialBackend credentials;
  omb::CaptureEngineOptions options;
  options.sim = feed.ReaderConfig();
  options.credentials = &credentials;
  auto engine = std::make_unique<omb::CaptureEngine>(env_.root() / "data", std::move(options));
  ASSERT_TRUE(engine->Start());

  // The simulator's side: a tick every 16 ms until the engine shows its cars (generous deadline).
  const auto deadline = std::chrono::steady_clock::now() + qvtest::kPatience;
  omb::RuntimeSnapshot s{};
  while (std::chrono::steady_clock::now() < deadline) {
    model.Step();
    feed.Publish(model);
    std::this_thread::sleep_for(16ms);
    s = engine->snapshot_slot().Read();
    if (s.connected == 1 && s.car_count >= race.cars) break;
  }
  EXPECT_EQ(s.connected, 1);
  EXPECT_GE(s.car_count, race.cars);
  EXPECT_TRUE(engine->sim_connected());
  const std::uint32_t before = engine->snapshot_slot().Sequence();
  for (int i = 0; i < 10; ++i) {
    model.Step();
    feed.Publish(model);
    std::this_thread::sleep_for(16ms);
  }
  const auto until = std::chrono::steady_clock::now() + qvtest::kPatience;
  while (engine->snapshot_slot().Sequence() == before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(engine->snapshot_slot().Sequence(), before) << "the engine stopped publishing";
  engine.reset();
}

}  // namespace
