#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "capture/common/crash_log.h"
#include "tests/store/store_fixture.h"
#include "tests/support/obey_file_modes.h"
#include "tests/support/patience.h"
#include "tests/support/temp_env.h"

namespace {
namespace fs = std::filesystem;
using storetest::Peer;
using storetest::StoreTest;

const std::vector<std::string> kSessionColumns = {
    "local_session_id", "local_capture_id", "session_key", "status", "sync_status", "simulator",
    "source_db_version", "client_version", "started_at", "ended_at", "updated_at", "driver_key",
    "driver_name", "driver_user_id", "source_user_id", "source_key", "track_key", "track_id",
    "track_name", "track_config_key", "track_config_name", "car_key", "car_name", "car_class_id",
    "car_class_name", "session_type", "session_num", "sim_session_id", "subsession_id",
    "setup_mode", "setup_name", "setup_id", "raw_setup_json", "available_variables_json",
    "series_name_raw", "series_id_raw", "is_ranked_raw", "track_conditions", "track_wetness_max",
    "session_info_json", "manifest_json", "total_laps", "total_samples", "upload_batch_count",
    "uncompressed_size", "compressed_size", "payload_sha256", "server_capture_id",
    "export_json_path", "last_error",
    // added by the migrations
    "iracing_discipline", "iracing_road_category", "car_number", "irating", "license_string",
    "iracing_license_class", "iracing_safety_rating", "iracing_mpr", "series_fixed_flag_raw",
    "race_results_positions", "player_start_position", "player_finish_position",
    "player_positions_gained_net"};

const std::vector<std::string> kLapColumns = {
    "local_lap_id", "local_session_id", "lap_number", "status", "lap_started_at_ms",
    "lap_ended_at_ms", "lap_time_seconds", "sample_count", "first_sample_index",
    "last_sample_index", "valid", "invalid_reason", "lap_type", "lap_type_source",
    "track_wetness_max", "created_at", "updated_at"};

const std::vector<std::string> kSampleColumns = {
    "local_session_id", "local_lap_id", "sample_index", "session_time_ms", "lap_time_ms",
    "lap_dist_pct", "lap_dist_m", "speed", "throttle", "brake", "clutch", "steering", "rpm",
    "gear", "g_lat", "g_lon", "x", "y", "z", "yaw", "pitch", "roll", "on_track",
    "track_surface", "player_race_position", "player_class_position", "fuel_level", "track_temp",
    "air_temp", "track_wetness", "tyre_wear_fl", "tyre_wear_fr", "tyre_wear_rl", "tyre_wear_rr",
    "tyre_temp_fl_inner", "tyre_temp_fl_middle", "tyre_temp_fl_outer", "tyre_temp_fr_inner",
    "tyre_temp_fr_middle", "tyre_temp_fr_outer", "tyre_temp_rl_inner", "tyre_temp_rl_middle",
    "tyre_temp_rl_outer", "tyre_temp_rr_inner", "tyre_temp_rr_middle", "tyre_temp_rr_outer",
    "created_at"};

const std::vector<std::string> kBatchColumns = {
    "batch_id", "local_session_id", "sequence", "batch_kind", "status", "first_lap_number",
    "last_lap_number", "first_sample_index", "last_sample_index", "sample_count", "payload_path",
    "payload_sha256", "payload_size", "content_encoding", "attempts", "created_at",
    "last_attempt_at", "synced_at", "error"};

const std::vector<std::string> kQueueColumns = {
    "id", "entity_type", "entity_id", "batch_id", "status", "attempts", "payload_path",
    "payload_sha256", "payload_size", "created_at", "last_attempt_at", "synced_at", "error"};

TEST_F(StoreTest, NewFileHasEveryColumnInOrderIndexesAndWal) {
  Peer peer(path_);
  EXPECT_EQ(peer.Columns("local_sessions"), kSessionColumns);
  EXPECT_EQ(peer.Columns("local_laps"), kLapColumns);
  EXPECT_EQ(peer.Columns("local_lap_samples"), kSampleColumns);
  EXPECT_EQ(peer.Columns("local_upload_batches"), kBatchColumns);
  EXPECT_EQ(peer.Columns("local_sync_queue"), kQueueColumns);
  auto indexes = peer.Rows(
      "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name");
  std::vector<std::string> names;
  for (auto& r : indexes) names.push_back(r[0]);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "idx_local_batches_status", "idx_local_laps_session_lap",
                       "idx_local_queue_status", "idx_local_samples_lap_dist_m",
                       "idx_local_samples_lap_index", "idx_local_samples_lap_pct",
                       "idx_local_samples_session_time", "idx_local_sessions_sync_status"}));
  EXPECT_EQ(peer.Text("PRAGMA journal_mode"), "wal");
  struct stat st{};
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StoreTest, SecondOpenChangesNothing) {
  auto ids = store_.OpenSession(Frame(), omb::CaptureSettings{});
  ASSERT_FALSE(ids.local_session_id.empty());
  store_.CloseSession(ids.local_session_id, Frame(), "disconnect");
  store_.Close();
  Peer before(path_);
  auto schema = before.Rows("SELECT sql FROM sqlite_master ORDER BY name");
  auto row = before.Rows("SELECT * FROM local_sessions");

  omb::LocalSessionStore again;
  ASSERT_TRUE(again.Open(path_));
  ASSERT_TRUE(again.EnsureSchema());
  again.ResetUploadingToPending();
  again.RecoverInterrupted();
  Peer after(path_);
  EXPECT_EQ(after.Rows("SELECT sql FROM sqlite_master ORDER BY name"), schema);
  EXPECT_EQ(after.Rows("SELECT * FROM local_sessions"), row);
}

// A file of the version before the index on the sessions' upload status gains it at its open,
// whole, and the start's check of the upload tables (made first, as the schema changes the
// file) takes the file for what it is: sound.
TEST_F(StoreTest, AFileWithoutTheUploadStatusIndexGainsItAtOpen) {
  for (int n = 0; n < 3; ++n) {
    const auto ids = store_.OpenSession(Frame(), omb::CaptureSettings{});
    store_.CloseSession(ids.local_session_id, Frame(), "disconnect");
  }
  store_.Close();
  Peer(path_).Exec("DROP INDEX idx_local_sessions_sync_status;");

  OpenStore();
  EXPECT_EQ(store_.DamagedDatabaseNotice(), "");
  Peer peer(path_);
  EXPECT_EQ(peer.Int("SELECT COUNT(*) FROM local_sessions INDEXED BY "
                     "idx_local_sessions_sync_status WHERE sync_status IS NOT NULL"),
            3);
  for (const auto& entry : fs::directory_iterator(path_.parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".damaged-"), std::string::npos)
        << entry.path();
  }
}

TEST(StoreMigration, OlderLayoutGetsMissingColumnsAndOldTablesGo) {
  qvtest::TempEnv env;
  fs::path path = env.root() / "old" / "uploader_queue.sqlite";
  fs::create_directories(path.parent_path());
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* sql =
        "CREATE TABLE local_sessions (local_session_id TEXT PRIMARY KEY, local_capture_id TEXT "
        "NOT NULL UNIQUE, status TEXT NOT NULL DEFAULT 'recording', source_db_version INTEGER "
        "NOT NULL, started_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
        "INSERT INTO local_sessions VALUES ('s1','c1','closed',2,'a','b');"
        "CREATE TABLE local_laps (local_lap_id TEXT PRIMARY KEY, local_session_id TEXT NOT NULL,"
        " lap_number INTEGER NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
        "INSERT INTO local_laps VALUES ('s1-lap-1','s1',1,'a','b');"
        "CREATE TABLE captures (id INTEGER);"
        "CREATE TABLE target_attempts (id INTEGER);";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  omb::LocalSessionStore store;
  ASSERT_TRUE(store.Open(path));
  ASSERT_TRUE(store.EnsureSchema());
  Peer peer(path);
  std::vector<std::string> expected = {
      "local_session_id", "local_capture_id", "status", "source_db_version", "started_at",
      "updated_at", "server_capture_id", "upload_batch_count", "source_user_id", "source_key",
      "iracing_discipline", "iracing_road_category", "car_number", "irating", "license_string",
      "iracing_license_class", "iracing_safety_rating", "iracing_mpr", "series_fixed_flag_raw",
      "race_results_positions", "player_start_position", "player_finish_position",
      "player_positions_gained_net", "track_conditions", "track_wetness_max", "raw_setup_json",
      "available_variables_json"};
  EXPECT_EQ(peer.Columns("local_sessions"), expected);
  EXPECT_EQ(peer.Columns("local_laps"),
            (std::vector<std::string>{"local_lap_id", "local_session_id", "lap_number",
                                      "created_at", "updated_at", "lap_type", "lap_type_source",
                                      "track_wetness_max"}));
  EXPECT_EQ(peer.Rows("SELECT upload_batch_count, server_capture_id, irating, track_conditions "
                      "FROM local_sessions"),
            (std::vector<std::vector<std::string>>{{"0", "<null>", "<null>", "unknown"}}));
  EXPECT_EQ(peer.Text("SELECT lap_type || '/' || lap_type_source FROM local_laps"),
            "normal/live");
  EXPECT_EQ(peer.Int("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                     "('captures','target_attempts')"),
            0);
}

TEST_F(StoreTest, RecoveryOfInterruptedWork) {
  Peer peer(path_);
  peer.Exec(
      "INSERT INTO local_sessions (local_session_id, local_capture_id, status, sync_status, "
      "source_db_version, started_at, updated_at) VALUES "
      "('s1','c1','recording','pending',2,'t0','t0'),('s2','c2','closed','uploading',2,'t0','t0');"
      "INSERT INTO local_upload_batches (batch_id, local_session_id, sequence, batch_kind, "
      "status, payload_path, payload_sha256, payload_size, created_at, last_attempt_at) VALUES "
      "('b1','s2',1,'laps','uploading','p','h',1,'t0','t0'),"
      "('b2','s2',2,'samples','uploading','p','h',1,'t0','t0'),"
      "('b3','s2',3,'samples','synced','p','h',1,'t0','t0');"
      "INSERT INTO local_sync_queue (entity_type, entity_id, batch_id, status, created_at, "
      "last_attempt_at) VALUES ('batch','b1','b1','uploading','t0','t0'),"
      "('batch','b2','b2','uploading','t0','t0'),('batch','b3','b3','synced','t0','t0');");
  store_.Close();

  env_.clock().Advance(std::chrono::hours(1));  // 13:00:00Z
  omb::LocalSessionStore restarted;
  ASSERT_TRUE(restarted.Open(path_));
  restarted.EnsureSchema();
  restarted.ResetUploadingToPending();
  restarted.RecoverInterrupted();
  const std::string t = "2026-03-14T13:00:00Z";
  EXPECT_EQ(peer.Rows("SELECT local_session_id, status, sync_status, updated_at FROM "
                      "local_sessions ORDER BY 1"),
            (std::vector<std::vector<std::string>>{{"s1", "closed_unfinalized", "pending", t},
                                                   {"s2", "closed", "uploading", "t0"}}));
  EXPECT_EQ(peer.Rows("SELECT batch_id, status, last_attempt_at FROM local_upload_batches "
                      "ORDER BY 1"),
            (std::vector<std::vector<std::string>>{
                {"b1", "pending", t}, {"b2", "pending", t}, {"b3", "synced", "t0"}}));
  EXPECT_EQ(peer.Rows("SELECT batch_id, status, last_attempt_at FROM local_sync_queue "
                      "ORDER BY 1"),
            (std::vector<std::vector<std::string>>{
                {"b1", "pending", t}, {"b2", "pending", t}, {"b3", "synced", "t0"}}));
}

// A program killed while recording leaves its session "recording" and its last lap "open": the
// next start closes that lap with the session, ending where its last sample was, not valid,
// with the session's status word as the reason. Laps closed before stay as they were. The
// session row counts the laps and samples it keeps, and the start says, once per session in
// the event log and on standard error, which session it closed and what it kept.
TEST_F(StoreTest, AKilledProgramsOpenLapIsClosedWithItsSession) {
  omb::SimFrame f = Frame();
  const omb::LocalSessionIds ids = store_.OpenSession(f, omb::CaptureSettings{});
  for (int i = 0; i < 90; ++i) {
    f.session_time = 100.0 + i / 60.0;
    ASSERT_TRUE(store_.InsertLapSample(ids.local_session_id, ids.local_lap_id, i, f));
  }
  store_.CloseLap(ids.local_lap_id, 101.5, true, "", "normal");
  const std::string lap2 = store_.OpenLap(ids.local_session_id, 2, 101.5);
  for (int i = 0; i < 30; ++i) {
    f.session_time = 101.5 + i / 60.0;  // the last at 101.983 s
    ASSERT_TRUE(store_.InsertLapSample(ids.local_session_id, lap2, i, f));
  }
  // A lap opened with no sample yet.
  const omb::LocalSessionIds other = store_.OpenSession(Frame(), omb::CaptureSettings{});
  store_.Close();  // what was written stays as a killed program leaves it

  env_.clock().Advance(std::chrono::minutes(5));
  omb::LoggingSettings ls;
  ls.dir = env_.root() / "logs";
  auto logger = std::make_shared<omb::TelemetryLogger>(ls);
  omb::LocalSessionStore restarted;
  restarted.SetLogger(logger);
  ASSERT_TRUE(restarted.Open(path_));
  restarted.EnsureSchema();
  restarted.ResetUploadingToPending();
  testing::internal::CaptureStderr();
  restarted.RecoverInterrupted();
  const std::string said = testing::internal::GetCapturedStderr();
  Peer peer(path_);
  for (const auto& [id, laps, samples] :
       {std::tuple<std::string, int, int>{ids.local_session_id, 2, 120},
        std::tuple<std::string, int, int>{other.local_session_id, 1, 0}}) {
    EXPECT_EQ(peer.Rows("SELECT status, total_laps, total_samples FROM local_sessions WHERE "
                        "local_session_id='" + id + "'"),
              (std::vector<std::vector<std::string>>{
                  {"closed_unfinalized", std::to_string(laps), std::to_string(samples)}}));
    EXPECT_NE(said.find("the session " + id + " was still recording when the program last ended: "
                        "closed as closed_unfinalized, keeping its " + std::to_string(laps) +
                        " laps and " + std::to_string(samples) + " samples here (not uploaded)\n"),
              std::string::npos)
        << said;
  }
  std::vector<nlohmann::json> events;
  std::istringstream log(qvtest::ReadText(logger->GetStatus().last_file));
  for (std::string line; std::getline(log, line);) {
    nlohmann::json rec = nlohmann::json::parse(line);
    if (rec["event"] == "local_session.closed_unfinalized") events.push_back(rec);
  }
  ASSERT_EQ(events.size(), 2u);
  for (const nlohmann::json& rec : events) {
    const bool first = rec["local_session_id"] == ids.local_session_id;
    EXPECT_EQ(rec["capture_id"], first ? ids.local_capture_id : other.local_capture_id);
    EXPECT_EQ(rec["total_laps"], first ? 2 : 1);
    EXPECT_EQ(rec["total_samples"], first ? 120 : 0);
  }
  // Said once: a later start finds nothing left recording.
  omb::LocalSessionStore again;
  again.SetLogger(logger);
  restarted.Close();
  ASSERT_TRUE(again.Open(path_));
  again.EnsureSchema();
  testing::internal::CaptureStderr();
  again.RecoverInterrupted();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const std::string columns =
      "SELECT local_lap_id, status, lap_ended_at_ms, lap_time_seconds, sample_count, valid, "
      "invalid_reason, lap_type, updated_at FROM local_laps WHERE local_session_id='";
  EXPECT_EQ(peer.Rows(columns + ids.local_session_id + "' ORDER BY lap_number"),
            (std::vector<std::vector<std::string>>{
                {ids.local_lap_id, "closed", "101500", "1.5", "90", "1", "<null>", "normal",
                 "2026-03-14T12:00:00Z"},
                {lap2, "closed", "101983", "0.483", "30", "0", "closed_unfinalized", "normal",
                 "2026-03-14T12:05:00Z"}}));
  EXPECT_EQ(peer.Rows(columns + other.local_session_id + "'"),
            (std::vector<std::vector<std::string>>{{other.local_lap_id, "closed", "100000",
                                                    "0.001", "0", "0", "closed_unfinalized",
                                                    "normal", "2026-03-14T12:05:00Z"}}));
}

TEST_F(StoreTest, PendingLimitTable) {
  Peer peer(path_);
  struct Case {
    std::int32_t limit;
    int pending;
    bool expected;
  };
  const Case cases[] = {{0, 100, false}, {5, 5, false}, {5, 6, true}, {-1, 9, false},
                        {1, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.limit << " " << c.pending);
    peer.Exec("DELETE FROM local_sync_queue;");
    for (int i = 0; i < c.pending; ++i) {
      peer.Exec("INSERT INTO local_sync_queue (entity_type, entity_id, status, created_at) "
                "VALUES ('batch','x','pending','t');");
    }
    peer.Exec("INSERT INTO local_sync_queue (entity_type, entity_id, status, created_at) "
              "VALUES ('batch','y','failed','t');");
    store_.UpdatePendingLimit(c.limit);
    EXPECT_EQ(store_.PendingLimitReached(), c.expected);
    EXPECT_EQ(store_.CountQueueByStatus("pending"), c.pending);
    EXPECT_EQ(store_.Stats().pending, c.pending);
    EXPECT_EQ(store_.Stats().pending_limit_reached, c.expected);
  }
  EXPECT_EQ(store_.CountQueueByStatus("failed"), 1);
}

// The housekeeping's counts do not wait for the store: another thread holds it (as the
// background writer does during a sample transaction) and Stats still gives the count of the
// last commit.
TEST_F(StoreTest, StatsDoesNotWaitForTheStore) {
  Peer peer(path_);
  for (int i = 0; i < 3; ++i) {
    peer.Exec("INSERT INTO local_sync_queue (entity_type, entity_id, status, created_at) "
              "VALUES ('batch','x','pending','t');");
  }
  std::atomic<bool> inside{false}, release{false};
  std::thread holder([&] {
    store_.WithConnection([&](sqlite3*) {
      inside = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  while (!inside) std::this_thread::yield();
  auto stats = std::async(std::launch::async, [&] { return store_.Stats(); });
  const bool returned = stats.wait_for(qvtest::kPatience) == std::future_status::ready;
  release = true;
  holder.join();
  ASSERT_TRUE(returned);
  EXPECT_EQ(stats.get().pending, 3);
  store_.Close();
  EXPECT_EQ(store_.Stats().pending, 0);
}

TEST(StoreClosed, OperationsWithoutConnectionDoNothing) {
  qvtest::TempEnv env;
  omb::LocalSessionStore store;
  EXPECT_FALSE(store.EnsureSchema());
  store.SetPendingLimitReached(true);
  store.SetLastSyncAt("2026-03-14T12:00:00Z");
  omb::QueueStats stats = store.Stats();
  EXPECT_TRUE(stats.ok);
  EXPECT_TRUE(stats.pending_limit_reached);
  EXPECT_EQ(stats.last_sync_at, "2026-03-14T12:00:00Z");
  EXPECT_EQ(stats.pending, 0);
  EXPECT_EQ(store.CountQueueByStatus("pending"), 0);
  auto ids = store.OpenSession(omb::SimFrame{}, omb::CaptureSettings{});
  EXPECT_TRUE(ids.local_session_id.empty() && ids.local_capture_id.empty() &&
              ids.local_lap_id.empty());
  EXPECT_EQ(store.OpenLap("s", 1, 0.0), "");
  EXPECT_FALSE(store.InsertLapSample("s", "l", 0, omb::SimFrame{}));
  store.CloseLap("l", 1.0, true, "", "");
  store.CloseSession("s", omb::SimFrame{}, "x");
  store.Close();
}

// `Open` in a child process that may read `path` but not write there: the file and folder
// modes do that for an ordinary user; root ignores them, so a child of root runs as "nobody".
// The exit code says whether the store opened (0), did not (1), or the child failed (2).
int OpenWithoutWriteAccess(const fs::path& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    omb::LocalSessionStore store;
    ::_exit(store.Open(path) ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 2;
  return WEXITSTATUS(status);
}

// Why a child of this process cannot run as "nobody" here ("" when it can, or when this user
// needs no other to be held back by file modes): the root of a user namespace that maps only
// its own uid, say.
std::string CannotRunAsNobody() {
  if (::geteuid() != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(::setgid(65534) != 0 || ::setuid(65534) != 0 ? errno : 0);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "the child failed";
  return WEXITSTATUS(status) == 0 ? "" : std::strerror(WEXITSTATUS(status));
}

// A queue file that SQLite opens but that cannot be read or written: a damaged one (garbage, a
// file cut short) is kept aside exactly as it was, under a name that says so, and a new
// database takes its place; one the user may not write fails to open (so capture is disabled
// with its reason) and is left exactly as it was.
TEST(StoreOpen, FileThatCannotBeReadOrWrittenIsKeptAsideOrFailsAndIsLeftAlone) {
  qvtest::TempEnv env;
  fs::permissions(env.root(), fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec);
  // A real queue file with rows, to cut short and to protect.
  auto make_real = [&](const fs::path& path) {
    omb::LocalSessionStore store;
    ASSERT_TRUE(store.Open(path));
    ASSERT_TRUE(store.EnsureSchema());
    store.Close();
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    bool damaged;  // else: without write access
  };
  const fs::perms kReadable = fs::perms::owner_read | fs::perms::owner_write |
                              fs::perms::group_read | fs::perms::others_read;
  const fs::perms kFolderReadOnly = fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec;
  const Case cases[] = {
      {"garbage",
       [](const fs::path& p) {
         std::string bytes(8192, '\0');
         for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
         qvtest::WriteText(p, bytes);
       },
       true},
      {"cut short",
       [&](const fs::path& p) {
         make_real(p);
         fs::resize_file(p, 3000);
       },
       true},
      {"read-only file",
       [&](const fs::path& p) {
         make_real(p);
         fs::permissions(p.parent_path(), kFolderReadOnly | fs::perms::owner_write);
         fs::permissions(p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       },
       false},
      {"read-only folder",
       [&](const fs::path& p) {
         make_real(p);
         fs::permissions(p, kReadable | fs::perms::group_write | fs::perms::others_write);
         fs::permissions(p.parent_path(), kFolderReadOnly);
       },
       false},
  };
  const std::string no_nobody = CannotRunAsNobody();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.damaged && !no_nobody.empty()) {
      GTEST_SKIP() << "opens as another user (nobody), which a child of root cannot be here (" << no_nobody
                   << ")";
    }
    const fs::path path = env.root() / ("case" + std::to_string(n++)) / "uploader_queue.sqlite";
    fs::create_directories(path.parent_path());
    c.prepare(path);
    const std::string before = qvtest::ReadText(path);
    if (!c.damaged) {
      EXPECT_EQ(OpenWithoutWriteAccess(path), 1);
      fs::permissions(path.parent_path(), fs::perms::owner_all);
      EXPECT_EQ(qvtest::ReadText(path), before) << "the file was changed";
      EXPECT_FALSE(fs::exists(path.string() + "-journal"));
      continue;
    }
    omb::LocalSessionStore store;
    EXPECT_TRUE(store.Open(path));
    EXPECT_TRUE(store.EnsureSchema());
    store.Close();
    const std::vector<fs::path> kept = storetest::DamagedFilesIn(path.parent_path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].filename().string().rfind("uploader_queue.damaged-", 0), 0u) << kept[0];
    EXPECT_EQ(kept[0].extension(), ".sqlite");
    EXPECT_EQ(qvtest::ReadText(kept[0]), before) << "the damaged file was changed";
    Peer peer(path);
    EXPECT_EQ(peer.Int("SELECT COUNT(*) FROM local_sessions"), 0) << "a new database";
  }
  // The same folder with a writable, empty file opens (and the probe leaves it empty).
  const fs::path fresh = env.root() / "fresh" / "uploader_queue.sqlite";
  qvtest::WriteText(fresh, "");
  omb::LocalSessionStore store;
  EXPECT_TRUE(store.Open(fresh));
  EXPECT_EQ(fs::file_size(fresh), 0u);
}

// A queue database this user may not write (what a run under sudo leaves: the file, the files
// SQLite keeps beside it or their folder another user's; or a mode taken away) fails to open,
// so that recording is off from the start: and that is said at once, on standard error and in
// the crash log, with what keeps it from being written, the system's reason, its owner and
// mode, and the user. Nothing in it is changed: once it is given back it opens with every row,
// the last change still only in the "-wal" file of a run cut short included.
TEST_F(StoreTest, AQueueThatCannotBeWrittenIsSaidAtTheStartAndLeftAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "gives files to another user: needs root";
  if (const std::string why = qvtest::CannotGiveFilesTo(65534, env_.root()); !why.empty()) {
    GTEST_SKIP() << "gives files to another user, which root cannot here (" << why << ")";
  }
  const omb::LocalSessionIds ids = store_.OpenSession(Frame(), omb::CaptureSettings{});
  store_.CloseSession(ids.local_session_id, Frame(), "disconnect");
  store_.Close();
  const std::string name = path_.filename().string();
  const std::string kChanged = "after the last checkpoint";
  // A run cut short: its last change is in the "-wal" file, beside the "-shm" file.
  const fs::path cut = env_.root() / "cut";
  fs::create_directories(cut);
  {
    Peer peer(path_);
    peer.Exec("PRAGMA wal_autocheckpoint=0; UPDATE local_sessions SET last_error='" + kChanged +
              "'");
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::copy_file(path_.string() + suffix, cut / (name + suffix));
    }
  }
  ASSERT_GT(fs::file_size(cut / (name + "-wal")), 0u);
  // A run that ended: the database alone.
  const fs::path ended = env_.root() / "ended";
  fs::create_directories(ended);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::copy_file(cut / (name + suffix), ended / (name + suffix));
  }
  Peer(ended / name).Text("SELECT COUNT(*) FROM local_sessions");  // its last close checkpoints
  ASSERT_FALSE(fs::exists(ended / (name + "-wal")));

  constexpr uid_t kRoot = 0;
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    const fs::path* made_from;
    const char* in_the_way;  // the suffix of the file beside the database, or "/" for the folder
    fs::perms mode;
    uid_t owner;
    const char* says;
  };
  const Case cases[] = {
      {"the file another user's", &ended, "", fs::perms(0644), kNobody,
       "nobody (uid 65534) with mode 0644"},
      {"the file read-only", &ended, "", fs::perms(0444), kRoot, "root (uid 0) with mode 0444"},
      {"the file with no permission", &ended, "", fs::perms::none, kRoot,
       "root (uid 0) with mode 0000"},
      {"the folder read-only", &ended, "/", fs::perms(0555), kRoot, "root (uid 0) with mode 0555"},
      {"the -wal file another user's", &cut, "-wal", fs::perms(0644), kNobody,
       "nobody (uid 65534) with mode 0644"},
      {"the -shm file another user's", &cut, "-shm", fs::perms(0644), kNobody,
       "nobody (uid 65534) with mode 0644"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = env_.root() / ("case" + std::to_string(n++));
    fs::copy(*c.made_from, folder);
    const fs::path queue = folder / name;
    const fs::path in_the_way =
        std::string_view(c.in_the_way) == "/" ? folder : fs::path(queue.string() + c.in_the_way);
    struct stat given {};
    ASSERT_EQ(::stat(in_the_way.c_str(), &given), 0);
    fs::permissions(in_the_way, c.mode);
    ASSERT_EQ(::chown(in_the_way.c_str(), c.owner, c.owner), 0);
    const std::string database = qvtest::ReadText(queue);
    const fs::path wal_file = queue.string() + "-wal";
    const std::string wal = fs::exists(wal_file) ? qvtest::ReadText(wal_file) : "";

    omb::LocalSessionStore store;
    testing::internal::CaptureStderr();
    bool opened;
    {
      qvtest::ObeyFileModes obey;
      if (!obey.obeyed()) GTEST_SKIP() << "file modes cannot be made to hold for root here";
      opened = store.Open(queue);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(opened);
    EXPECT_FALSE(store.IsOpen());
    const std::string line = "the queue database " + queue.string() + " cannot be written: " +
                             in_the_way.string() + ": Permission denied; it is owned by " +
                             c.says + ", and this program runs as root (uid 0). Recording is off: "
                             "nothing is recorded or uploaded until that is mended";
    EXPECT_NE(said.find("quorvalen: " + line), std::string::npos) << said;
    const std::string log = qvtest::ReadText(omb::CrashLogDirectory() / "crash.log");
    EXPECT_NE(log.find(line), std::string::npos) << log;

    // Left as it was, nothing set aside; given back, it opens with every row.
    EXPECT_EQ(qvtest::ReadText(queue), database);
    if (!wal.empty()) {
      EXPECT_EQ(qvtest::ReadText(wal_file), wal);
    }
    EXPECT_TRUE(storetest::DamagedFilesIn(folder).empty());
    fs::permissions(in_the_way, fs::perms(given.st_mode & 07777));
    ASSERT_EQ(::chown(in_the_way.c_str(), given.st_uid, given.st_gid), 0);
    ASSERT_TRUE(store.Open(queue));
    ASSERT_TRUE(store.EnsureSchema());
    store.Close();
    Peer peer(queue);
    EXPECT_EQ(peer.Rows("SELECT local_session_id, last_error FROM local_sessions"),
              (std::vector<std::vector<std::string>>{{ids.local_session_id, kChanged}}));
  }
}

TEST(StoreOpen, FolderThatCannotBeCreatedFails) {
  qvtest::TempEnv env;
  qvtest::WriteText(env.root() / "blocker", "file");
  omb::LocalSessionStore store;
  EXPECT_FALSE(store.Open(env.root() / "blocker" / "q.sqlite"));
  EXPECT_FALSE(store.IsOpen());
  // A folder given as the database file.
  EXPECT_FALSE(store.Open(env.root()));
}

}  // namespace
