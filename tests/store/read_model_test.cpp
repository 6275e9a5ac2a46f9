/*
 * Exercises the read model that LocalReadModel derives from the store's queue database. The
 * fixture lets the real store create the queue schema, writes sessions, laps, samples and queue
 * rows through a second connection, and reads the result back through a third, so the model is
 * judged by what it has committed. Data goes one way: the queue rows are filled in first, then
 * RefreshSession or RebuildAll copies them into the read tables, and only then do the checks query
 * those. Rows are compared as text, with NULL shown as "<null>".
 */
#include "capture/store/read_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "capture/store/sqlite_util.h"
#include "tests/store/store_fixture.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using storetest::Peer;
using Rows = std::vector<std::vector<std::string>>;

// One row of local_laps to be written by AddLap. A lap without `time` is written as open, with a
// NULL lap time; one with a time is closed. `valid` has three states, as 1, 0 and NULL are treated
// differently by the model, and an empty `invalid_reason` becomes NULL.
struct LapSpec {
  int number = 1;
  std::optional<double> time;
  std::optional<int> valid = 1;
  std::vector<double> fuel;  // one sample per value, sample_index 0, 1, ...
  std::string invalid_reason;
};

// The defaults make L(1, 90.0) a closed, valid lap of 90 s without samples. Passing std::nullopt
// as the third argument is not the same as leaving it out: it gives a NULL `valid`.
LapSpec L(int number, std::optional<double> time, std::optional<int> valid = 1,
          std::vector<double> fuel = {}, std::string invalid_reason = {}) {
  // The braces fill LapSpec by position, so the order here has to follow the order in which its
  // fields are declared.
  return {number, time, valid, std::move(fuel), std::move(invalid_reason)};
}

// A queue database (through the store, so its schema is the real one) and a read model over
// it. Local time is nine hours east of UTC, so a UTC date and the local date differ at night.
class ReadModelTest : public ::testing::Test {
 protected:
  // The zone is in POSIX TZ form, whose offset counts hours west of UTC; -9 therefore means nine
  // hours east. Both paths are built from env_.root(), which needs env_ to be constructed before
  // them.
  ReadModelTest()
      : env_("QQQ-9"),
        queue_path_(env_.root() / "Quorvalen" / "spool" / "uploader_queue.sqlite"),
        read_path_(env_.root() / "Quorvalen" / "read" / "deeper" / "workspace_local_read.sqlite") {}

  // The order matters: the store creates the queue file and its tables before queue_ connects to
  // it, and the model does the same for its own file before read_ connects. A failed ASSERT here
  // keeps the test body from running, so the tests may dereference both optionals without a check.
  void SetUp() override {
    ASSERT_TRUE(store_.Open(queue_path_));
    ASSERT_TRUE(store_.EnsureSchema());
    queue_.emplace(queue_path_);
    ASSERT_TRUE(model_.Open(read_path_, queue_path_));
    ASSERT_TRUE(model_.EnsureSchema());
    read_.emplace(read_path_);
  }

  // Writes a session row directly, past the store, so that a test can choose its id and times.
  // `type` as std::nullopt leaves parameter 5 unbound, which SQLite stores as NULL; an empty
  // string is bound and stays an empty string. The source_db_version is the literal 2 and takes no
  // parameter, so the started_at that follows it is parameter 3.
  void AddSession(const std::string& id, std::optional<std::string> type = "Practice",
                  const std::string& started_at = "2026-03-14T10:00:00Z",
                  const std::string& updated_at = "2026-03-14T11:00:00Z") {
    omb::SqlStatement s(queue_->db(),
                        "INSERT INTO local_sessions (local_session_id,local_capture_id,"
                        "source_db_version,started_at,updated_at,session_type,driver_name,"
                        "track_name,car_name) VALUES (?,?,2,?,?,?,'Ana','Spa','MX-5')");
    omb::BindText(s.get(), 1, id);
    omb::BindText(s.get(), 2, "cap-" + id);
    omb::BindText(s.get(), 3, started_at);
    omb::BindText(s.get(), 4, updated_at);
    if (type) omb::BindText(s.get(), 5, *type);
    ASSERT_EQ(s.Step(), SQLITE_DONE) << sqlite3_errmsg(queue_->db());
  }

  // Writes the lap and then its samples. The id comes from omb::MakeLapId, the store's own rule,
  // so rows made here have the same keys as recorded ones. An ASSERT that fails in this helper
  // leaves only the helper; the calling test is marked as failed but goes on.
  void AddLap(const std::string& session, const LapSpec& lap) {
    const std::string lap_id = omb::MakeLapId(session, lap.number);
    omb::SqlStatement s(queue_->db(),
                        "INSERT INTO local_laps (local_lap_id,local_session_id,lap_number,status,"
                        "lap_time_seconds,valid,invalid_reason,created_at,updated_at) "
                        "VALUES (?,?,?,?,?,?,?,'t','t')");
    omb::BindText(s.get(), 1, lap_id);
    omb::BindText(s.get(), 2, session);
    omb::BindInt(s.get(), 3, lap.number);
    omb::BindText(s.get(), 4, lap.time ? "closed" : "open");
    omb::BindOptional(s.get(), 5, lap.time);
    omb::BindOptional(s.get(), 6, lap.valid);
    omb::BindTextOrNull(s.get(), 7, lap.invalid_reason);
    ASSERT_EQ(s.Step(), SQLITE_DONE) << sqlite3_errmsg(queue_->db());
    // The position in `fuel` becomes the sample index: {40, 30} gives sample 0 with 40 and sample
    // 1 with 30, so the first value is the fuel at the lap's start and the last the fuel at its
    // end.
    for (std::size_t i = 0; i < lap.fuel.size(); ++i) {
      AddSample(session, lap_id, static_cast<int>(i), lap.fuel[i]);
    }
  }

  // Only the index and the fuel vary; the other measured columns are 0. Tests call this directly
  // when the order of writing has to differ from the order of the indexes.
  void AddSample(const std::string& session, const std::string& lap_id, int index, double fuel) {
    omb::SqlStatement s(queue_->db(),
                        "INSERT INTO local_lap_samples (local_session_id,local_lap_id,"
                        "sample_index,session_time_ms,lap_dist_pct,speed,throttle,brake,steering,"
                        "rpm,gear,fuel_level,created_at) VALUES (?,?,?,0,0,0,0,0,0,0,0,?,'t')");
    omb::BindText(s.get(), 1, session);
    omb::BindText(s.get(), 2, lap_id);
    omb::BindInt(s.get(), 3, index);
    omb::BindDouble(s.get(), 4, fuel);
    ASSERT_EQ(s.Step(), SQLITE_DONE) << sqlite3_errmsg(queue_->db());
  }

  // The rows differ in nothing but their status, which is what decides whether one is counted as a
  // pending batch.
  void AddQueueRow(const std::string& status) {
    queue_->Exec(
        "INSERT INTO local_sync_queue (entity_type,entity_id,status,created_at) "
        "VALUES ('batch','b','" +
        status + "','t')");
  }

  // Every table of the read model, ordered; the day rows without their updated_at.
  Rows Dump() {
    // The day rows' updated_at is left out because it is the database's own time of writing: two
    // dumps taken a second apart would differ although the model had computed the same.
    Rows all;
    for (const char* sql :
         {"SELECT * FROM sessions_read ORDER BY local_session_id",
          "SELECT * FROM runs_read ORDER BY local_session_id",
          "SELECT * FROM analysis_rows_read ORDER BY local_session_id, lap_number",
          "SELECT day,runs_count,race_count,practice_count,laps_count FROM session_days_read "
          "ORDER BY day",
          "SELECT * FROM sync_inventory"}) {
      // The statement itself goes in as a row before its results. It marks where each table
      // begins, so a row that moved from one table to the next could not leave two dumps equal.
      all.push_back({sql});
      for (auto& row : read_->Rows(sql)) all.push_back(std::move(row));
    }
    return all;
  }

  // Members are built in this order and destroyed in reverse. The paths need env_, and at the end
  // the connections, the model and the store are gone before env_ is.
  qvtest::TempEnv env_;
  fs::path queue_path_;
  fs::path read_path_;
  omb::LocalSessionStore store_;
  std::optional<Peer> queue_;
  omb::LocalReadModel model_;
  std::optional<Peer> read_;
};

// The column lists are compared with their order. Other tests here compare SELECT * rows by
// position, so a column added or moved changes their expected rows too.
TEST_F(ReadModelTest, SchemaKeepsTheNamesTheInterfaceReads) {
  EXPECT_TRUE(fs::exists(read_path_));
  EXPECT_EQ(read_->Int("PRAGMA user_version"), 1);
  EXPECT_EQ(read_->Text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(
      read_->Columns("sessions_read"),
      (std::vector<std::string>{"local_session_id", "day", "simulator", "driver_name", "track_name",
                                "car_name", "session_type", "started_at", "updated_at"}));
  EXPECT_EQ(
      read_->Columns("runs_read"),
      (std::vector<std::string>{"local_session_id", "day", "session_type", "valid_laps",
                                "total_laps", "pace_score", "consistency_score", "result_score",
                                "run_score", "stints_count", "pit_events", "updated_at"}));
  EXPECT_EQ(read_->Columns("session_days_read"),
            (std::vector<std::string>{"day", "runs_count", "race_count", "practice_count",
                                      "laps_count", "updated_at"}));
  EXPECT_EQ(read_->Columns("analysis_rows_read"),
            (std::vector<std::string>{"local_session_id", "lap_number", "lap_time_seconds",
                                      "lap_validity_status", "invalid_reason"}));
  EXPECT_EQ(read_->Columns("sync_inventory"),
            (std::vector<std::string>{"id", "local_sessions", "local_laps", "local_runs",
                                      "pending_batches", "local_watermark", "remote_watermark"}));
  // Exactly one inventory row, also after a second schema pass; no other id is accepted.
  EXPECT_TRUE(model_.EnsureSchema());
  EXPECT_EQ(read_->Rows("SELECT id FROM sync_inventory"), (Rows{{"1"}}));
  // Run through sqlite3_exec rather than the peer's helper, since here the refusal is the wanted
  // result and its code is what gets checked.
  EXPECT_NE(sqlite3_exec(read_->db(), "INSERT INTO sync_inventory (id) VALUES (2)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
}

TEST_F(ReadModelTest, EmptyQueueDatabaseGivesZeroCountsAndAnEmptyWatermark) {
  // Rows left from before are replaced by what the queue database holds now: nothing.
  read_->Exec("INSERT INTO sessions_read (local_session_id,day) VALUES ('old','2020-01-01')");
  read_->Exec("INSERT INTO runs_read (local_session_id,day) VALUES ('old','2020-01-01')");
  ASSERT_TRUE(model_.RebuildAll());
  // In column order: id 1, then no sessions, laps, runs or pending batches. The local watermark of
  // an empty queue is an empty string, while the remote one stays NULL.
  EXPECT_EQ(read_->Rows("SELECT * FROM sync_inventory"),
            (Rows{{"1", "0", "0", "0", "0", "", "<null>"}}));
  EXPECT_EQ(read_->Int("SELECT COUNT(*) FROM sessions_read"), 0);
  EXPECT_EQ(read_->Int("SELECT COUNT(*) FROM runs_read"), 0);
  EXPECT_EQ(read_->Int("SELECT COUNT(*) FROM session_days_read"), 0);
  // Nothing stays attached: a refresh attaches afresh.
  EXPECT_TRUE(model_.RefreshSession("none"));
  EXPECT_TRUE(model_.RebuildAll());
}

// A session's laps and the run row expected from them. `total_laps` counts open and invalid laps
// as well. The result score and the stint count have no field, as the loop below derives them the
// same way for each case.
struct ScoreCase {
  const char* name;
  int total_laps;
  double pace;
  double consistency;
  double run_score;
  int pit_events;
  std::vector<LapSpec> laps;
};

TEST_F(ReadModelTest, RunScoresAndPitMarks) {
  auto fuel = [](double first, double last) { return std::vector<double>{first, last}; };
  // The expected figures fit pace = 100 - 1.2 * (best lap - 60), held within 0 to 100: 90 s gives
  // 64, 80 s gives 76, and 55 s would give 106 and is cut to 100. Without a best lap the pace is
  // 0. They also fit run score = 0.4 * pace + 0.3 * consistency + 0.3 * result, with the result at
  // 45: the first case gives 25.6 + 13.5 + 13.5 = 52.6. A single lap has no spread and gets a
  // consistency of 45.
  const std::vector<ScoreCase> cases = {
      {"one 90 s lap", 1, 64, 45, 52.6, 0, {L(1, 90.0)}},
      {"90 s and 92 s", 2, 64, 82, 63.7, 0, {L(1, 90.0), L(2, 92.0)}},
      // The open lap's missing time counts as 0 in the deviation but not as the best lap.
      {"80 s, open lap, 85 s", 3, 76, 0, 43.9, 0, {L(1, 80.0), L(2, std::nullopt), L(3, 85.0)}},
      {"no lap time at all", 1, 0, 45, 27.0, 0, {L(1, std::nullopt)}},
      {"pace clamps at 100 and 0", 2, 100, 0, 53.5, 0, {L(1, 55.0), L(2, 200.0)}},
      // Only a valid lap is a best lap: the part of a lap the capture joined under way (or cut
      // at its close) is not, however short.
      {"a lap joined under way is no best lap", 2, 64, 0, 39.1, 0,
       {L(1, 9.867, 0, {}, "lap start not seen"), L(2, 90.0)}},
      {"no valid lap, no best", 1, 0, 45, 27.0, 0, {L(1, 50.0, 0, {}, "disconnect")}},
      {"refuel of 2.0 between laps 2 and 3", 3, 64, 100, 69.1, 1,
       {L(1, 90.0, 1, fuel(40, 34.5)), L(2, 90.0, 1, fuel(34.0, 29.0)),
        L(3, 90.0, 1, fuel(31.0, 26))}},
      {"a rise of 1.99 is no pit", 3, 64, 100, 69.1, 0,
       {L(1, 90.0, 1, fuel(40, 34.5)), L(2, 90.0, 1, fuel(34.0, 29.0)),
        L(3, 90.0, 1, fuel(30.99, 26))}},
      // A lap without samples has no fuel, so neither it nor the next lap is marked.
      {"no samples in lap 2", 3, 64, 100, 69.1, 0,
       {L(1, 90.0, 1, fuel(40, 30)), L(2, 90.0), L(3, 90.0, 1, fuel(60, 55))}},
      {"two stops", 4, 64, 100, 69.1, 2,
       {L(1, 90.0, 1, fuel(20, 5)), L(2, 90.0, 1, fuel(50, 40)), L(3, 90.0, 1, fuel(39, 30)),
        L(4, 90.0, 1, fuel(60, 50))}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ScoreCase& c = cases[i];
    // The cases share one database as sessions s0, s1 and so on, and one rebuild computes them
    // together. That also shows laps are compared within their session only: s7 ends with 26 of
    // fuel and s8 starts with 40, a rise that would count as a stop if it crossed the sessions,
    // yet s8 expects none.
    const std::string id = "s" + std::to_string(i);
    AddSession(id);
    for (const LapSpec& lap : c.laps) AddLap(id, lap);
  }
  ASSERT_TRUE(model_.RebuildAll());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ScoreCase& c = cases[i];
    SCOPED_TRACE(c.name);
    auto rows = read_->Rows(
        "SELECT total_laps,pace_score,consistency_score,result_score,run_score,pit_events,"
        "stints_count FROM runs_read WHERE local_session_id='s" +
        std::to_string(i) + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::stoi(rows[0][0]), c.total_laps);
    EXPECT_NEAR(std::stod(rows[0][1]), c.pace, 1e-9);
    EXPECT_NEAR(std::stod(rows[0][2]), c.consistency, 1e-6);
    // The result score is the same 45 in each case. EXPECT_DOUBLE_EQ allows just a few units in
    // the last place, so the run score has to match its one-decimal figure closely, while the
    // consistency score is given 1e-6.
    EXPECT_DOUBLE_EQ(std::stod(rows[0][3]), 45.0);
    EXPECT_DOUBLE_EQ(std::stod(rows[0][4]), c.run_score);
    EXPECT_EQ(std::stoi(rows[0][5]), c.pit_events);
    // A stop ends one stint and begins the next, so a run without stops is one stint and the case
    // with two stops has three.
    EXPECT_EQ(std::stoi(rows[0][6]), 1 + c.pit_events);
  }
}

TEST_F(ReadModelTest, FuelIsReadByLowestAndHighestSampleIndex) {
  AddSession("s");
  AddLap("s", L(1, 90.0));
  AddLap("s", L(2, 90.0));
  const std::string lap1 = omb::MakeLapId("s", 1);
  const std::string lap2 = omb::MakeLapId("s", 2);
  // Written out of index order: lap 1 ends (index 9) with 29.0, lap 2 starts (index 2) at 31.0.
  // In the order written, lap 1 would end with 45.0 and lap 2 start at 20.0: no stop.
  AddSample("s", lap1, 9, 29.0);
  AddSample("s", lap1, 3, 45.0);
  AddSample("s", lap2, 7, 20.0);
  AddSample("s", lap2, 2, 31.0);
  ASSERT_TRUE(model_.RefreshSession("s"));
  // By index the rise is 31.0 - 29.0 = 2.0, which is just enough for a stop. One stop makes two
  // stints.
  EXPECT_EQ(read_->Rows("SELECT pit_events,stints_count FROM runs_read"), (Rows{{"1", "2"}}));
}

TEST_F(ReadModelTest, ValidityAndAnalysisRows) {
  AddSession("s");
  AddLap("s", L(1, 91.5, 1));
  AddLap("s", L(2, 93.25, std::nullopt));
  AddLap("s", L(3, 99.0, 0, {}, "off_track"));
  AddLap("s", L(4, std::nullopt, 1));
  ASSERT_TRUE(model_.RefreshSession("s"));
  // A NULL `valid` counts as valid for the run and reads "invalid" per lap.
  EXPECT_EQ(read_->Rows("SELECT valid_laps,total_laps FROM runs_read"), (Rows{{"3", "4"}}));
  // Lap 4 is open and has no time: its NULL reads as 0.0 here, and it is still "valid" because
  // that depends on the flag alone. Lap 2 is "invalid" without a reason, since a NULL flag brings
  // none with it.
  EXPECT_EQ(read_->Rows("SELECT * FROM analysis_rows_read ORDER BY lap_number"),
            (Rows{{"s", "1", "91.5", "valid", "<null>"},
                  {"s", "2", "93.25", "invalid", "<null>"},
                  {"s", "3", "99.0", "invalid", "off_track"},
                  {"s", "4", "0.0", "valid", "<null>"}}));
  EXPECT_EQ(read_->Rows("SELECT local_sessions,local_laps,local_runs FROM sync_inventory"),
            (Rows{{"1", "4", "1"}}));
}

TEST_F(ReadModelTest, SessionWithoutLapsHasOnlyItsSessionRow) {
  // Written by hand because AddSession fills in the driver, track and car; here they and the
  // session type stay NULL.
  queue_->Exec(
      "INSERT INTO local_sessions (local_session_id,local_capture_id,source_db_version,"
      "started_at,updated_at) VALUES ('bare','c',2,'2026-03-14T10:00:00Z',"
      "'2026-03-14T10:05:00Z')");
  AddSession("other", "Race", "2026-03-15T10:00:00Z", "2026-03-15T10:00:01Z");
  AddLap("other", L(1, 90.0));
  ASSERT_TRUE(model_.RebuildAll());
  // The missing texts arrive as empty strings, not as NULL, and the day is the date part of
  // started_at.
  EXPECT_EQ(read_->Rows("SELECT * FROM sessions_read WHERE local_session_id='bare'"),
            (Rows{{"bare", "2026-03-14", "iracing", "", "", "", "", "2026-03-14T10:00:00Z",
                   "2026-03-14T10:05:00Z"}}));
  EXPECT_EQ(read_->Int("SELECT COUNT(*) FROM runs_read WHERE local_session_id='bare'"), 0);
  EXPECT_EQ(read_->Int("SELECT COUNT(*) FROM analysis_rows_read WHERE local_session_id='bare'"), 0);
  // Days are made from runs, not from sessions: the 14th has a session but no run, so it gets no
  // day row.
  EXPECT_EQ(read_->Rows("SELECT day FROM session_days_read"), (Rows{{"2026-03-15"}}));
  // Both sessions are counted but only one run. The watermark is the latest updated_at among the
  // sessions.
  EXPECT_EQ(read_->Rows("SELECT local_sessions,local_runs,local_watermark FROM sync_inventory"),
            (Rows{{"2", "1", "2026-03-15T10:00:01Z"}}));
}

// A type that contains "race" in upper or lower case counts as a race. Whatever else there is, a
// qualifying session, a NULL or an empty type included, counts as practice, so the two counts add
// up to the runs of the day.
TEST_F(ReadModelTest, DayRollUpCountsRacesByTypeInAnyCase) {
  struct Run {
    const char* id;
    std::optional<std::string> type;
    const char* day;
    int laps;
  };
  const std::vector<Run> runs = {
      {"a", "Race", "2026-03-14", 2},
      {"b", "RACE", "2026-03-14", 1},
      {"c", "Heat race", "2026-03-14", 3},
      {"d", "Practice", "2026-03-14", 1},
      {"e", "Lone Qualify", "2026-03-14", 1},
      {"f", std::nullopt, "2026-03-14", 1},
      {"g", "", "2026-03-14", 1},
      {"h", "Race", "2026-03-15", 4},
  };
  for (const Run& r : runs) {
    AddSession(r.id, r.type, std::string(r.day) + "T08:00:00Z");
    for (int lap = 1; lap <= r.laps; ++lap) AddLap(r.id, L(lap, 90.0));
  }
  ASSERT_TRUE(model_.RebuildAll());
  // On the 14th a, b and c are races and d to g are practice, 3 + 4 = 7 runs, with 2 + 1 + 3 + 1 +
  // 1 + 1 + 1 = 10 laps. The 15th has the one race with 4 laps.
  EXPECT_EQ(read_->Rows("SELECT day,runs_count,race_count,practice_count,laps_count "
                        "FROM session_days_read ORDER BY day"),
            (Rows{{"2026-03-14", "7", "3", "4", "10"}, {"2026-03-15", "1", "1", "0", "4"}}));
  // The database's own UTC time: date and time of day separated by a blank.
  const std::string updated = read_->Text("SELECT updated_at FROM session_days_read LIMIT 1");
  // 19 characters is the length of "YYYY-MM-DD HH:MM:SS". The blank at index 10 tells it from the
  // "T" form that the session times use.
  EXPECT_EQ(updated.size(), 19u) << updated;
  EXPECT_EQ(updated[10], ' ') << updated;
}

TEST_F(ReadModelTest, RecordedSessionUsesItsUtcStartDateAndTheStoresLapIds) {
  // 23:59:59 UTC is already the next day locally.
  env_.clock().SetUtc(sys_days(year(2026) / 3 / 14) + hours(23) + minutes(59) + seconds(59));
  omb::SimFrame f;
  f.connected = true;
  f.on_track = true;
  f.lap = 1;
  f.session_time = 100.0;
  f.context.session_type = "Race";
  f.context.driver_user_name = "Ana Diaz";
  omb::LocalSessionIds ids = store_.OpenSession(f, omb::CaptureSettings{});
  ASSERT_FALSE(ids.local_session_id.empty());
  const double fuel[] = {40, 30, 29, 31, 25};  // lap 1: 40..29, lap 2: 31..25 (a pit stop)
  std::string lap_id = ids.local_lap_id;
  for (int i = 0; i < 5; ++i) {
    // Samples 0 to 2 belong to lap 1 and samples 3 and 4 to lap 2. The index runs on across the
    // laps, so lap 2 has no sample 0, and its starting fuel has to be found by its lowest index.
    if (i == 3) {
      store_.CloseLap(lap_id, 190.0, true, "", "normal");
      lap_id = store_.OpenLap(ids.local_session_id, 2, 190.0);
    }
    f.fuel_level = fuel[i];
    ASSERT_TRUE(store_.InsertLapSample(ids.local_session_id, lap_id, i, f));
  }
  store_.CloseLap(lap_id, 282.0, true, "", "normal");
  store_.CloseSession(ids.local_session_id, f, "left_track");
  // The store writes behind its callers, and the model reads the queue through a connection of its
  // own. Without waiting for the queued writes, the refresh could miss the last samples or the
  // closing of the session.
  ASSERT_TRUE(store_.WaitForWrites(store_.QueuedWrites()));

  ASSERT_TRUE(model_.RefreshSession(ids.local_session_id));
  // The store's ids carry the local date, here the 15th, so a day of 2026-03-14 can only have come
  // from the UTC start time.
  EXPECT_EQ(read_->Rows("SELECT day,driver_name,session_type FROM sessions_read"),
            (Rows{{"2026-03-14", "Ana Diaz", "Race"}}));
  // Lap 1 lasts 190 - 100 = 90 s and lap 2 282 - 190 = 92 s, so the best lap is 90 s and the pace
  // 64. The fuel rises from 29 to 31 between them, which makes the one stop and two stints.
  EXPECT_EQ(read_->Rows("SELECT day,total_laps,pit_events,stints_count,pace_score FROM runs_read"),
            (Rows{{"2026-03-14", "2", "1", "2", "64.0"}}));
  EXPECT_EQ(read_->Rows("SELECT day,race_count FROM session_days_read"),
            (Rows{{"2026-03-14", "1"}}));
}

TEST_F(ReadModelTest, RefreshIsRepeatableAndMatchesTheFullRebuild) {
  AddSession("a", "Race", "2026-03-14T10:00:00Z", "2026-03-14T12:00:00Z");
  AddLap("a", L(1, 90.0, 1, {40, 30}));
  AddLap("a", L(2, 92.0, std::nullopt, {33, 25}));
  AddSession("b", "Practice", "2026-03-13T10:00:00Z", "2026-03-13T12:00:00Z");
  AddLap("b", L(1, 101.0, 0, {}, "cut"));
  AddSession("c", std::nullopt, "2026-03-13T18:00:00Z", "2026-03-13T19:00:00Z");
  AddQueueRow("pending");
  AddQueueRow("pending");
  AddQueueRow("synced");
  AddQueueRow("quarantine");

  // The newest session is refreshed first and older ones after it, so a watermark that followed
  // the last refresh instead of the latest updated_at would come out wrong below.
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(model_.RefreshSession(id));
  const Rows once = Dump();
  ASSERT_TRUE(model_.RefreshSession("a"));
  EXPECT_EQ(Dump(), once);
  // Three sessions and three laps, but two runs, as session c has no laps yet. Of the four queue
  // rows only the two with status "pending" count; "synced" and "quarantine" do not.
  EXPECT_EQ(read_->Rows("SELECT * FROM sync_inventory"),
            (Rows{{"1", "3", "3", "2", "2", "2026-03-14T12:00:00Z", "<null>"}}));

  // The full rebuild runs the same statements for every session in one pass.
  ASSERT_TRUE(model_.RebuildAll());
  EXPECT_EQ(Dump(), once);

  // A refresh after more laps replaces the run, its score included.
  AddLap("c", L(1, 80.0));
  queue_->Exec(
      "UPDATE local_sessions SET updated_at='2026-03-15T00:00:00Z' WHERE "
      "local_session_id='c'");
  ASSERT_TRUE(model_.RefreshSession("c"));
  // One lap of 80 s: pace 76, consistency and result 45 each, so 0.4 * 76 + 0.3 * 45 + 0.3 * 45 =
  // 57.4. The run takes its updated_at from the session row.
  EXPECT_EQ(read_->Rows("SELECT total_laps,pace_score,run_score,updated_at FROM runs_read "
                        "WHERE local_session_id='c'"),
            (Rows{{"1", "76.0", "57.4", "2026-03-15T00:00:00Z"}}));
  EXPECT_EQ(read_->Text("SELECT local_watermark FROM sync_inventory"), "2026-03-15T00:00:00Z");
}

// An empty id and a NULL id are both passed over, and the rebuild still succeeds for the rest.
// This differs from RefreshSession, which returns false when asked for an empty id.
TEST_F(ReadModelTest, RebuildSkipsSessionsWithoutAnId) {
  AddSession("");
  queue_->Exec(
      "INSERT INTO local_sessions (local_session_id,local_capture_id,source_db_version,"
      "started_at,updated_at) VALUES (NULL,'n',2,'2026-03-14T10:00:00Z','u')");
  AddSession("real");
  ASSERT_TRUE(model_.RebuildAll());
  EXPECT_EQ(read_->Rows("SELECT local_session_id FROM sessions_read"), (Rows{{"real"}}));
}

// Another connection writing the queue database (the store recording, another program
// holding its write lock) neither holds up a refresh nor makes it fail: the refresh only reads
// the queue, its last commit.
TEST_F(ReadModelTest, ARefreshReadsTheLastCommitBesideAWriterOfTheQueueDatabase) {
  AddSession("s");
  AddLap("s", L(1, 90.0));
  Peer writer(queue_path_);
  // BEGIN IMMEDIATE takes the write lock at once, before anything is changed. A refresh that tried
  // to write to the queue database would now find it locked.
  writer.Exec("BEGIN IMMEDIATE");
  writer.Exec("UPDATE local_laps SET lap_time_seconds=92.0");
  EXPECT_TRUE(model_.RefreshSession("s"));
  EXPECT_EQ(read_->Rows("SELECT lap_time_seconds FROM analysis_rows_read"), (Rows{{"90.0"}}));
  writer.Exec("COMMIT");
  EXPECT_TRUE(model_.RefreshSession("s"));
  EXPECT_EQ(read_->Rows("SELECT lap_time_seconds FROM analysis_rows_read"), (Rows{{"92.0"}}));
}

TEST_F(ReadModelTest, FailuresLeaveNothingBehind) {
  // No connection: every operation refuses.
  omb::LocalReadModel closed;
  // This model was never opened, so the calls have to return false by themselves rather than reach
  // SQLite with a null connection.
  EXPECT_FALSE(closed.EnsureSchema());
  EXPECT_FALSE(closed.RebuildAll());
  EXPECT_FALSE(closed.RefreshSession("s"));
  EXPECT_FALSE(closed.UpsertSession("s"));
  EXPECT_FALSE(closed.RebuildSessionDays());
  EXPECT_FALSE(closed.UpdateSyncInventory());
  EXPECT_FALSE(model_.RefreshSession(""));
  EXPECT_FALSE(model_.UpsertSession(""));

  // A queue database that cannot be attached: false, and once it exists the model works,
  // so nothing stayed attached or open.
  const fs::path later = env_.root() / "later" / "uploader_queue.sqlite";
  // Opening the model and creating its schema work while the queue database does not exist yet.
  // Only the operations that read from the queue need it, and they are the ones that fail below.
  omb::LocalReadModel model;
  ASSERT_TRUE(model.Open(env_.root() / "other" / "workspace_local_read.sqlite", later));
  ASSERT_TRUE(model.EnsureSchema());
  EXPECT_FALSE(model.RebuildAll());
  EXPECT_FALSE(model.RefreshSession("s"));
  // The queue database is created while the model stays open. The same model object is then used
  // again, so a failed attempt must not have left it unable to attach the database later.
  omb::LocalSessionStore store;
  ASSERT_TRUE(store.Open(later));
  ASSERT_TRUE(store.EnsureSchema());
  EXPECT_TRUE(model.RebuildAll());
  EXPECT_TRUE(model.RefreshSession("s"));
}

}  // namespace
