// The engine end to end: a simulated race played into a private stand-in of the simulator's
// memory, the engine ticked for every simulator tick; the session it records is packed into
// batches and uploaded to the fake cloud with an upload token, and the snapshot read through
// the C interface shows the race's cars, positions and fuel.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include "capture/engine/engine.h"
#include "capture/engine/qv_capture.h"
#include "tests/support/fake_cloud_server.h"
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

class EngineEndToEnd : public qvtest::TempEnvTest {
 protected:
  EngineEndToEnd() {
    qvtest::WriteText(env_.root() / "data" / "config" / "config.json",
                      R"({"server_url": ")" + cloud_.url() + R"(", "token": "upload-token-1"})");
    qvtest::WriteText(env_.root() / "data" / "config" / "capture.json", "{}");
  }

  qvtest::FakeCloudServer cloud_{400};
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
  omb::SyncWaits waits;
  waits.no_targets = 20ms;
  waits.idle_pass = 20ms;
  waits.pending_limit = 20ms;
  waits.max_backoff = 200ms;
  options.sync_waits = waits;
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
  EXPECT_EQ(CountRows(engine->store(), "SELECT COUNT(*) FROM local_sessions WHERE status='closed'"), 1);
  EXPECT_GE(CountRows(engine->store(), "SELECT COUNT(*) FROM local_laps"), 4);
  EXPECT_GE(CountRows(engine->store(), "SELECT COUNT(*) FROM local_lap_samples"), 1000);
  EXPECT_GE(CountRows(engine->store(), "SELECT COUNT(*) FROM local_sync_queue"), 2);

  const auto deadline = std::chrono::steady_clock::now() + 60s;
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

}  // namespace

namespace {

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
  const auto deadline = std::chrono::steady_clock::now() + 30s;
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
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (engine->snapshot_slot().Sequence() == before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(engine->snapshot_slot().Sequence(), before) << "the engine stopped publishing";
  engine.reset();
}

}  // namespace
