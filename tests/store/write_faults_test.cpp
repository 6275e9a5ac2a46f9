// The queue database while it cannot be written: a full disk, an I/O error, another program
// holding its write lock, damaged pages. Samples and lap rows are kept in memory (bounded) and
// written in order once the database takes them again; a damaged file is kept aside and the
// recording goes on in a new one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/cloud/sync_worker.h"
#include "capture/common/crash_log.h"
#include "capture/common/event_log.h"
#include "capture/store/disk_space.h"
#include "capture/store/owner_text.h"
#include "tests/store/store_fixture.h"
#include "tests/support/crash_log_lines.h"
#include "tests/support/fake_cloud_server.h"
#include "tests/support/faulty_vfs.h"
#include "tests/support/obey_file_modes.h"
#include "tests/support/patience.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_env.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using storetest::Peer;
using storetest::StoreTest;
using Rows = std::vector<std::vector<std::string>>;

// How many samples the store's error says it dropped; 0 when it says none.
std::int64_t DroppedSamples(const std::string& error) {
  const std::string lead = "the oldest ";
  const std::size_t at = error.find(lead);
  return at == std::string::npos ? 0 : std::stoll(error.substr(at + lead.size()));
}

// The fixture's frame, for the tests that open stores of their own.
struct Frames : StoreTest {
  using StoreTest::Frame;
};

// Polls `done` until it holds or a generous deadline passes.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = steady_clock::now() + qvtest::kPatience;
  while (!done()) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// How a test makes the database unwritable, and what the store's error then says.
struct WriteFault {
  const char* name;
  std::function<void(Peer&)> begin;
  std::function<void(Peer&)> end;
  const char* says;
};

const WriteFault kWriteFaults[] = {
    {"full disk", [](Peer&) { qvtest::FaultyVfs::Set(qvtest::FileFault::kFull, "uploader_queue"); },
     [](Peer&) { qvtest::FaultyVfs::Clear(); }, "full"},
    // SQLite takes a write refused past the quota (EDQUOT) for an I/O error.
    {"used-up quota",
     [](Peer&) { qvtest::FaultyVfs::Set(qvtest::FileFault::kQuota, "uploader_queue"); },
     [](Peer&) { qvtest::FaultyVfs::Clear(); }, "I/O"},
    {"I/O error",
     [](Peer&) { qvtest::FaultyVfs::Set(qvtest::FileFault::kIoError, "uploader_queue"); },
     [](Peer&) { qvtest::FaultyVfs::Clear(); }, "I/O"},
    // Another program (here another connection) holds the database's write lock.
    {"outside write lock", [](Peer& peer) { peer.TakeWriteLock(); },
     [](Peer& peer) { peer.Exec("COMMIT;"); }, "busy"},
};

class WriteFaultTest : public StoreTest {
 protected:
  WriteFaultTest() { qvtest::FaultyVfs::Install(); }
  ~WriteFaultTest() override { qvtest::FaultyVfs::Clear(); }

  void SetUp() override {
    StoreTest::SetUp();
    ids_ = store_.OpenSession(Frame(), omb::CaptureSettings{});
    ASSERT_FALSE(ids_.local_session_id.empty());
  }
  // A frame at `t` seconds of session time.
  static omb::SimFrame At(double t) {
    omb::SimFrame f = Frame();
    f.session_time = t;
    return f;
  }
  // Samples `from` to `to` - 1 of the lap, one every 1/60 s after `t0`; false when one was
  // refused.
  bool Samples(const std::string& lap_id, int from, int to, double t0) {
    bool all = true;
    for (int i = from; i < to; ++i) {
      all = store_.InsertLapSample(ids_.local_session_id, lap_id, i, At(t0 + i / 60.0)) && all;
    }
    return all;
  }
  omb::LocalSessionIds ids_;
};

// Nothing recorded while the database cannot be written is lost: the samples and the lap
// change wait in memory and reach the file in order, without any further call, as soon as it
// takes writes again; the error says what is wrong while it lasts.
TEST_F(WriteFaultTest, WritesThatFailAreKeptAndWrittenInOrderOnceTheyCan) {
  for (const WriteFault& fault : kWriteFaults) {
    SCOPED_TRACE(fault.name);
    Peer peer(path_);
    const std::string sid = ids_.local_session_id;
    const std::string lap1 = ids_.local_lap_id;
    EXPECT_TRUE(Samples(lap1, 0, 30, 100.0));
    store_.CommitOpenTransaction();
    ASSERT_EQ(peer.Int("SELECT COUNT(*) FROM local_lap_samples WHERE local_session_id='" + sid + "'"), 30);

    fault.begin(peer);
    EXPECT_TRUE(Samples(lap1, 30, 60, 100.0));
    store_.CloseLap(lap1, 101.0, true, "", "normal");
    const std::string lap2 = store_.OpenLap(sid, 2, 101.0);
    EXPECT_TRUE(Samples(lap2, 0, 30, 101.0)) << "the new lap's samples are refused";
    store_.CommitOpenTransaction();  // an attempt that fails: nothing is lost by it
    EXPECT_TRUE(Eventually([&] {
      return store_.SampleWriteError().find(fault.says) != std::string::npos;
    })) << "error: '" << store_.SampleWriteError() << "'";
    EXPECT_EQ(peer.Int("SELECT COUNT(*) FROM local_lap_samples WHERE local_session_id='" + sid + "'"), 30);
    fault.end(peer);

    // No further call: the store tries again by itself.
    EXPECT_TRUE(Eventually([&] {
      return peer.Int("SELECT COUNT(*) FROM local_lap_samples WHERE local_session_id='" + sid + "'") == 90;
    })) << peer.Int("SELECT COUNT(*) FROM local_lap_samples WHERE local_session_id='" + sid + "'");
    EXPECT_EQ(peer.Rows("SELECT lap_number, status, valid, invalid_reason, sample_count, "
                        "lap_ended_at_ms FROM local_laps WHERE local_session_id='" + sid +
                        "' ORDER BY lap_number"),
              (Rows{{"1", "closed", "1", "<null>", "60", "101000"},
                    {"2", "open", "1", "<null>", "30", "<null>"}}));
    EXPECT_EQ(peer.Rows("SELECT local_lap_id, COUNT(*), MIN(sample_index), MAX(sample_index), "
                        "MIN(session_time_ms) FROM local_lap_samples WHERE local_session_id='" +
                        sid + "' GROUP BY local_lap_id ORDER BY local_lap_id"),
              (Rows{{lap1, "60", "0", "59", "100000"}, {lap2, "30", "0", "29", "101000"}}));
    EXPECT_TRUE(Eventually([&] { return store_.SampleWriteError().empty(); }))
        << store_.SampleWriteError();

    // The next case records a session of its own.
    store_.CloseLap(lap2, 102.0, true, "", "");
    store_.CloseSession(sid, Frame(), "disconnect");
    ids_ = store_.OpenSession(Frame(), omb::CaptureSettings{});
    ASSERT_FALSE(ids_.local_session_id.empty());
  }
}

// The records of `event` in the event log `log`.
std::vector<nlohmann::json> EventRecords(const fs::path& log, const std::string& event) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(qvtest::ReadText(log));
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object() && record.value("event", "") == event) out.push_back(std::move(record));
  }
  return out;
}

// Want of room is said as one (standard error, the crash log, the event log, the diagnostics),
// however often the writes are tried again meanwhile, naming the queue database's folder, what
// ran out (the disk, or the user's quota there: never a full disk with room left) and what to
// do; the recording's own error text stays. Writes refused for another reason are no want of
// room.
TEST_F(WriteFaultTest, WantOfRoomIsSaidOnceAsSuchWhileTheWritesWait) {
  omb::LoggingSettings logging;
  logging.dir = env_.root() / "logs";
  const auto logger = std::make_shared<omb::TelemetryLogger>(logging);
  store_.SetLogger(logger);
  const std::string folder = path_.parent_path().string();
  const std::string user = omb::UserText(::geteuid());
  // How each fault of want of room is said: how the line begins, what follows what is left, and
  // the cause its event record gives.
  struct SaidAs {
    std::string begins;
    std::string then;
    const char* cause;
  };
  const std::map<std::string, SaidAs> said_as = {
      {"full disk",
       {"the disk holding " + folder + " is full (",
        " left): the queue database uploader_queue.sqlite cannot be written. Free some space "
        "there; ",
        "disk_full"}},
      {"used-up quota",
       {"the disk quota of " + user + " on the file system holding " + folder + " is used up",
        ": the queue database uploader_queue.sqlite cannot be written. Free some space there "
        "that " + user + " owns, or ask for a larger quota; ",
        "quota"}},
  };
  const auto lines_said = [&] {
    std::size_t n = 0;
    for (const auto& [name, as] : said_as) n += qvtest::CrashLogLinesWith(as.begins).size();
    return n;
  };
  for (const WriteFault& fault : kWriteFaults) {
    SCOPED_TRACE(fault.name);
    const auto as = said_as.find(fault.name);
    const bool no_room = as != said_as.end();
    const std::size_t said_before = lines_said();
    const std::size_t records_before = EventRecords(logger->GetStatus().last_file,
                                                    "local_store.disk_full").size();
    Peer peer(path_);
    fault.begin(peer);
    EXPECT_TRUE(Samples(ids_.local_lap_id, 0, 30, 100.0));
    store_.CommitOpenTransaction();
    EXPECT_TRUE(Eventually([&] {
      return store_.SampleWriteError().find(fault.says) != std::string::npos;
    })) << "error: '" << store_.SampleWriteError() << "'";
    std::this_thread::sleep_for(milliseconds(200));  // tried again meanwhile
    store_.CommitOpenTransaction();
    EXPECT_NE(store_.SampleWriteError().find(fault.says), std::string::npos);
    EXPECT_EQ(lines_said() - said_before, no_room ? 1u : 0u);
    const std::vector<nlohmann::json> records =
        EventRecords(logger->GetStatus().last_file, "local_store.disk_full");
    ASSERT_EQ(records.size() - records_before, no_room ? 1u : 0u);
    const std::string notice = store_.DiskFullNotice();
    if (no_room) {
      EXPECT_EQ(notice.rfind(as->second.begins, 0), 0u) << notice;
      EXPECT_NE(notice.find(as->second.then), std::string::npos) << notice;
      // What waits in memory is lost by a stop before there is room.
      EXPECT_NE(notice.find("What is being recorded waits in memory (about a minute of driving; "
                            "then its oldest samples go) and goes in once there is room: "
                            "stopping the program before then loses it, and its session is not "
                            "uploaded"),
                std::string::npos)
          << notice;
      EXPECT_NE(qvtest::CrashLogLinesWith(as->second.begins).back().find(notice),
                std::string::npos);
      const nlohmann::json& record = records.back();
      EXPECT_EQ(record["error"], notice);
      EXPECT_EQ(record["folder"], folder);
      EXPECT_EQ(record["cause"], as->second.cause);
      // The room the file system has is no figure for a quota.
      EXPECT_EQ(record.contains("space_left"), std::string(as->second.cause) == "disk_full")
          << record.dump();
    } else {
      EXPECT_EQ(notice, "");
    }
    fault.end(peer);
    EXPECT_TRUE(Eventually([&] { return store_.SampleWriteError().empty(); }))
        << store_.SampleWriteError();
    EXPECT_EQ(store_.DiskFullNotice(), "");
  }
}

// A closed session whose upload files cannot be registered for want of room is said as a full
// disk, and stays a session awaiting its batches (none of its files is left): a later build, the
// next start's, makes them once there is room.
TEST_F(WriteFaultTest, ABatchBuildRefusedForWantOfRoomIsSaidAndLeftForALaterBuild) {
  const std::string sid = ids_.local_session_id;
  EXPECT_TRUE(Samples(ids_.local_lap_id, 0, 60, 100.0));
  store_.CloseLap(ids_.local_lap_id, 101.0, true, "", "normal");
  store_.CloseSession(sid, Frame(), "disconnect");
  store_.CommitOpenTransaction();
  omb::CaptureSettings settings;
  settings.queue_db_path = path_;
  {
    qvtest::ScopedFileFault full(qvtest::FileFault::kFull, "uploader_queue");
    bool disk_full = false;
    EXPECT_FALSE(store_.BuildUploadBatches(sid, settings, 0, &disk_full));
    EXPECT_TRUE(disk_full);
    const std::vector<std::string> said = qvtest::CrashLogLinesWith("is full (");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("the upload files of session " + sid + " cannot be written. Free some "
                           "space there; that session is cut into its upload files at the next "
                           "start with room"),
              std::string::npos)
        << said[0];
  }
  const fs::path folder = path_.parent_path() / "sync_payloads" / sid;
  EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
  EXPECT_EQ(store_.SessionsAwaitingBatches(), std::vector<std::string>{sid});
  EXPECT_EQ(store_.RecoverInterruptedBatchBuilds(settings, 0), 1);
  EXPECT_EQ(Peer(path_).Text("SELECT sync_status FROM local_sessions WHERE local_session_id='" +
                             sid + "'"),
            "pending");
}

// Past the bound of what is kept (at least a minute of samples at 60 Hz) the oldest samples
// go, and every lap that lost samples is closed as not valid, with the reason; the laps and
// the newest samples are all there.
TEST_F(WriteFaultTest, PastTheBoundTheOldestSamplesGoAndTheirLapsAreNotValid) {
  const std::string sid = ids_.local_session_id;
  std::vector<std::string> laps{ids_.local_lap_id};
  {
    qvtest::ScopedFileFault full(qvtest::FileFault::kFull, "uploader_queue");
    double t = 100.0;
    for (int lap = 1; lap <= 3; ++lap) {
      if (lap > 1) {
        store_.CloseLap(laps.back(), t, true, "", "");
        laps.push_back(store_.OpenLap(sid, lap, t));
      }
      EXPECT_TRUE(Samples(laps.back(), 0, 2000, t));
      t += 2000 / 60.0;
    }
    // The writer keeps the bound on its next try: the samples still kept are then within it.
    // (Ending the fault before that try writes everything kept, the bound's excess included.)
    const std::int64_t at_least_dropped = 3 * 2000 - omb::LocalSessionStore::kHeldSamplesBeforeDropping;
    EXPECT_TRUE(Eventually([&] { return DroppedSamples(store_.SampleWriteError()) >= at_least_dropped; }))
        << store_.SampleWriteError();
  }
  Peer peer(path_);
  EXPECT_TRUE(Eventually([&] {
    return peer.Int("SELECT COUNT(*) FROM local_lap_samples WHERE local_lap_id='" + laps[2] + "'") == 2000;
  }));
  store_.CommitOpenTransaction();
  const long long kept = peer.Int("SELECT COUNT(*) FROM local_lap_samples");
  EXPECT_GE(kept, 3600) << "at least a minute at 60 Hz";
  EXPECT_LT(kept, 6000);
  // The oldest went: lap 1 whole, the start of lap 2; lap 2 keeps its end.
  EXPECT_EQ(peer.Int("SELECT COUNT(*) FROM local_lap_samples WHERE local_lap_id='" + laps[0] + "'"), 0);
  EXPECT_EQ(peer.Int("SELECT MAX(sample_index) FROM local_lap_samples WHERE local_lap_id='" + laps[1] + "'"), 1999);
  EXPECT_EQ(peer.Int("SELECT 2000 - COUNT(*) FROM local_lap_samples WHERE local_lap_id='" + laps[1] + "'"),
            peer.Int("SELECT MIN(sample_index) FROM local_lap_samples WHERE local_lap_id='" + laps[1] + "'"));
  EXPECT_EQ(peer.Rows("SELECT lap_number, status, valid, invalid_reason FROM local_laps "
                      "ORDER BY lap_number"),
            (Rows{{"1", "closed", "0", "samples lost"},
                  {"2", "closed", "0", "samples lost"},
                  {"3", "open", "1", "<null>"}}));
}

// A sample refused for itself (here by a trigger, as a constraint would) in the very
// transaction that closes its lap still makes that lap not valid: the close is written after
// the refusal, before the commit. The lap keeps the samples that went in.
TEST_F(WriteFaultTest, ASampleRefusedInTheTransactionOfItsLapsCloseMakesTheLapNotValid) {
  const std::string sid = ids_.local_session_id;
  Peer peer(path_);
  const std::string lap2_id = omb::MakeLapId(sid, 2);
  peer.Exec("CREATE TRIGGER refuse_one BEFORE INSERT ON local_lap_samples WHEN "
            "NEW.local_lap_id='" + lap2_id + "' AND NEW.sample_index=5 "
            "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  store_.CommitOpenTransaction();

  // The store's lock is held while the lap, its samples and its close are queued, so that
  // they all reach the database in one transaction.
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    store_.WithConnection([&](sqlite3*) {
      held.set_value();
      release.get_future().wait();
    });
  });
  held.get_future().wait();
  const std::string lap2 = store_.OpenLap(sid, 2, 101.0);
  EXPECT_EQ(lap2, lap2_id);
  EXPECT_TRUE(Samples(lap2, 0, 30, 101.0));
  store_.CloseLap(lap2, 102.0, true, "", "normal");
  release.set_value();
  holder.join();
  store_.CommitOpenTransaction();

  EXPECT_EQ(peer.Rows("SELECT status, valid, invalid_reason, sample_count FROM local_laps "
                      "WHERE local_lap_id='" + lap2 + "'"),
            (Rows{{"closed", "0", "samples lost", "29"}}));
}

// The store closes while its database takes no writes: what waits in memory is dropped, which
// is said where the user looks (standard error, the crash log, the event log) for each session,
// with what it costs: the session is not uploaded, its completed valid laps (closed in the
// database or in what is dropped) never reach the cloud. And why, with what would have kept it.
// The next start finds what the line says.
TEST_F(WriteFaultTest, WritesDroppedAtTheStopAreSaidWithWhatTheyCost) {
  const std::map<std::string, std::pair<std::string, std::string>> why_and_keep = {
      {"full disk", {"the disk holding <folder> is full",
                     "Freeing some space there before stopping the program would have kept it: "
                     "what waits in memory goes in by itself once there is room"}},
      {"used-up quota", {"the disk quota on the file system holding <folder> is used up",
                         "Freeing some space there (or a larger quota) before stopping the "
                         "program would have kept it"}},
      {"I/O error", {"disk I/O error",
                     "What waits in memory goes in by itself once the database takes writes "
                     "again: a stop before then loses it"}},
      {"outside write lock", {"another program holds its write lock",
                              "Stopping that program first would have kept it"}},
  };
  omb::LoggingSettings logging;
  logging.dir = env_.root() / "logs";
  const auto logger = std::make_shared<omb::TelemetryLogger>(logging);
  int n = 0;
  for (const WriteFault& fault : kWriteFaults) {
    SCOPED_TRACE(fault.name);
    const fs::path path = env_.root() / ("stop-" + std::to_string(++n)) / "uploader_queue.sqlite";
    auto samples = [](omb::LocalSessionStore& store, const omb::LocalSessionIds& ids,
                      const std::string& lap, int from, int to) {
      for (int i = from; i < to; ++i) {
        EXPECT_TRUE(store.InsertLapSample(ids.local_session_id, lap, i, At(100.0 + i / 60.0)));
      }
    };
    omb::LocalSessionIds a;
    omb::LocalSessionIds b;
    {
      omb::LocalSessionStore store;
      store.SetLogger(logger);
      ASSERT_TRUE(store.Open(path));
      ASSERT_TRUE(store.EnsureSchema());
      // Session a: a valid lap and the start of the next in the database.
      a = store.OpenSession(Frame(), omb::CaptureSettings{});
      samples(store, a, a.local_lap_id, 0, 30);
      store.CloseLap(a.local_lap_id, 101.0, true, "", "normal");
      const std::string lap2 = store.OpenLap(a.local_session_id, 2, 101.0);
      samples(store, a, lap2, 0, 30);
      store.CommitOpenTransaction();
      Peer peer(path);
      fault.begin(peer);
      // The rest of lap 2, closed valid, and the session's close wait in memory; so does all of
      // session b, a valid lap.
      samples(store, a, lap2, 30, 75);
      store.CloseLap(lap2, 102.0, true, "", "normal");
      store.CloseSession(a.local_session_id, Frame(), "disconnect");
      b = store.OpenSession(Frame(), omb::CaptureSettings{});
      samples(store, b, b.local_lap_id, 0, 20);
      store.CloseLap(b.local_lap_id, 101.0, true, "", "normal");
      store.CloseSession(b.local_session_id, Frame(), "disconnect");
      store.CommitOpenTransaction();
      store.Close();
      fault.end(peer);
    }
    const auto& [why_text, keep] = why_and_keep.at(fault.name);
    std::string why = why_text;
    if (why.find("<folder>") != std::string::npos) {
      why.replace(why.find("<folder>"), 8, path.parent_path().string());
    }
    const std::vector<std::string> said =
        qvtest::CrashLogLinesWith("the queue database uploader_queue.sqlite could not be "
                                  "written before the program stopped (");
    ASSERT_EQ(said.size(), static_cast<std::size_t>(n));
    EXPECT_NE(
        said.back().find(
            "could not be written before the program stopped (" + why +
            "): what waited in memory is dropped, of session " + a.local_session_id +
            ", 45 samples, the close of 1 lap and the session's close, so the next start closes "
            "it as closed_unfinalized, keeping here what reached the database, and it will not "
            "be uploaded: its 2 completed valid laps never reach the cloud; of session " +
            b.local_session_id +
            ", 20 samples, the close of 1 lap and the session's close (all of it: the session "
            "never reached the database), so it is not kept and it will not be uploaded: its 1 "
            "completed valid lap never reaches the cloud. " + keep),
        std::string::npos)
        << said.back();
    const std::vector<nlohmann::json> records =
        EventRecords(logger->GetStatus().last_file, "local_store.writes_lost");
    ASSERT_EQ(records.size(), static_cast<std::size_t>(n));
    EXPECT_NE(said.back().find(records.back()["error"].get<std::string>()), std::string::npos);
    EXPECT_EQ(records.back()["sessions"][0],
              (nlohmann::json{{"local_session_id", a.local_session_id},
                              {"samples", 45},
                              {"lap_closes", 1},
                              {"session_close", true},
                              {"session_row", true},
                              {"valid_laps", 2}}));

    // As said: session a is closed unfinalized with what reached the database, b is not there.
    omb::LocalSessionStore next;
    ASSERT_TRUE(next.Open(path));
    ASSERT_TRUE(next.EnsureSchema());
    next.RecoverInterrupted();
    next.Close();
    Peer peer(path);
    EXPECT_EQ(peer.Rows("SELECT local_session_id, status FROM local_sessions"),
              (Rows{{a.local_session_id, "closed_unfinalized"}}));
    EXPECT_EQ(peer.Rows("SELECT lap_number, valid, sample_count FROM local_laps ORDER BY "
                        "lap_number"),
              (Rows{{"1", "1", "30"}, {"2", "0", "30"}}));
  }
}

// Once the program is stopping and its grace is over, a wait for the queued writes ends at
// once while the database takes none (here another program holds its write lock), and goes
// on while they go in, however slowly: a busy machine must not leave a closed session's rows
// unwritten.
TEST_F(WriteFaultTest, AtStopWritesThatGoInAreWaitedForAndWritesThatFailAreNot) {
  struct Case {
    const char* name;
    bool locked;
  };
  for (const Case c : {Case{"the database takes writes", false}, Case{"outside write lock", true}}) {
    SCOPED_TRACE(c.name);
    Peer peer(path_);
    if (c.locked) peer.TakeWriteLock();
    store_.StopWaitingForWrites(milliseconds(0));
    EXPECT_TRUE(Samples(ids_.local_lap_id, 0, 3000, 100.0));
    store_.CloseLap(ids_.local_lap_id, 150.0, true, "", "");
    store_.CloseSession(ids_.local_session_id, Frame(), "disconnect");
    EXPECT_EQ(store_.WaitForWrites(store_.QueuedWrites()), !c.locked);
    if (c.locked) {
      peer.Exec("COMMIT;");
      continue;
    }
    EXPECT_EQ(peer.Rows("SELECT status, total_samples FROM local_sessions WHERE local_session_id='" +
                        ids_.local_session_id + "'"),
              (Rows{{"closed", "3000"}}));
    ids_ = store_.OpenSession(Frame(), omb::CaptureSettings{});
  }
}

// Damage found while recording (the pages under the store turn to garbage): what was not yet
// written goes on in a new file, with the session and its open lap. That lap left samples in
// the damaged file, so it is not valid; the laps after it are whole.
TEST_F(WriteFaultTest, DamageFoundWhileRecordingMovesTheSessionToANewFile) {
  const std::string sid = ids_.local_session_id;
  const std::string lap1 = ids_.local_lap_id;
  EXPECT_TRUE(Samples(lap1, 0, 120, 100.0));
  store_.CloseLap(lap1, 102.0, true, "", "");
  const std::string lap2 = store_.OpenLap(sid, 2, 102.0);
  EXPECT_TRUE(Samples(lap2, 0, 60, 102.0));
  store_.CommitOpenTransaction();
  {
    Peer peer(path_);
    peer.Exec("PRAGMA wal_checkpoint(TRUNCATE);");  // every page now read from the file
  }
  qvtest::ScopedFileFault damaged(qvtest::FileFault::kDamaged, "uploader_queue.sqlite");
  EXPECT_TRUE(Samples(lap2, 60, 120, 102.0));
  store_.CloseLap(lap2, 104.0, true, "", "");
  const std::string lap3 = store_.OpenLap(sid, 3, 104.0);
  EXPECT_TRUE(Samples(lap3, 0, 60, 104.0));
  store_.CloseLap(lap3, 105.0, true, "", "");
  store_.CloseSession(sid, Frame(), "disconnect");
  store_.CommitOpenTransaction();

  ASSERT_TRUE(Eventually([&] { return !storetest::DamagedFilesIn(path_.parent_path()).empty(); }));
  store_.CommitOpenTransaction();
  Peer peer(path_);
  EXPECT_EQ(peer.Rows("SELECT local_session_id, status, total_laps, total_samples FROM local_sessions"),
            (Rows{{sid, "closed", "2", "120"}}));
  EXPECT_EQ(peer.Rows("SELECT lap_number, status, valid, invalid_reason, sample_count, "
                      "lap_started_at_ms FROM local_laps ORDER BY lap_number"),
            (Rows{{"2", "closed", "0", "samples lost", "60", "102000"},
                  {"3", "closed", "1", "<null>", "60", "104000"}}));
}

// Damage found while recording, with an earlier session's batches waiting for upload (one of
// three already sent): the new database takes over the waiting uploads (the session, its laps,
// its batch and queue rows), so the batch files beside it still reach the cloud, and the
// notice says so.
TEST_F(WriteFaultTest, ADamagedFilesWaitingUploadsGoOnFromTheNewDatabase) {
  omb::CaptureSettings settings;
  settings.queue_db_path = path_;
  const std::string old_sid = ids_.local_session_id;
  EXPECT_TRUE(Samples(ids_.local_lap_id, 0, 60, 100.0));
  store_.CloseLap(ids_.local_lap_id, 101.0, true, "", "normal");
  const std::string lap2 = store_.OpenLap(old_sid, 2, 101.0);
  EXPECT_TRUE(Samples(lap2, 0, 60, 101.0));
  store_.CloseLap(lap2, 102.0, true, "", "normal");
  store_.CloseSession(old_sid, Frame(), "disconnect");
  ASSERT_TRUE(store_.BuildUploadBatches(old_sid, settings, 65536));
  auto waiting = store_.NextUploadableBatches("cloud", 10, false);
  ASSERT_EQ(waiting.size(), 1u);
  store_.MarkBatchSynced(waiting[0].batch_id);
  ASSERT_EQ(store_.CountUnsyncedBatches(old_sid), 2);

  const omb::LocalSessionIds now = store_.OpenSession(At(200.0), settings);
  ids_ = now;  // the session Samples records into
  EXPECT_TRUE(Samples(now.local_lap_id, 0, 60, 200.0));
  store_.CommitOpenTransaction();
  {
    Peer peer(path_);
    peer.Exec("PRAGMA wal_checkpoint(TRUNCATE);");  // every page now read from the file
  }
  {
    qvtest::ScopedFileFault damaged(qvtest::FileFault::kDamaged, "uploader_queue.sqlite");
    EXPECT_TRUE(Samples(now.local_lap_id, 60, 120, 200.0));
    store_.CloseLap(now.local_lap_id, 202.0, true, "", "");
    store_.CloseSession(now.local_session_id, Frame(), "disconnect");
    store_.CommitOpenTransaction();
    ASSERT_TRUE(Eventually([&] { return !storetest::DamagedFilesIn(path_.parent_path()).empty(); }));
    store_.CommitOpenTransaction();
  }

  Peer peer(path_);
  EXPECT_EQ(peer.Rows("SELECT status, upload_batch_count, total_laps FROM local_sessions WHERE "
                      "local_session_id='" + old_sid + "'"),
            (Rows{{"closed", "3", "2"}}));
  EXPECT_EQ(peer.Int("SELECT COUNT(*) FROM local_laps WHERE local_session_id='" + old_sid + "'"), 2);
  EXPECT_EQ(peer.Rows("SELECT b.sequence, b.status, q.status FROM local_upload_batches b JOIN "
                      "local_sync_queue q ON q.batch_id = b.batch_id WHERE b.local_session_id='" +
                      old_sid + "' ORDER BY b.sequence"),
            (Rows{{"1", "synced", "synced"}, {"2", "pending", "pending"}, {"3", "pending", "pending"}}));
  // The next upload is the earlier session's second batch, whose file is there.
  waiting = store_.NextUploadableBatches("cloud", 10, false);
  ASSERT_FALSE(waiting.empty());
  EXPECT_EQ(waiting[0].local_session_id, old_sid);
  EXPECT_EQ(waiting[0].sequence, 2);
  EXPECT_TRUE(fs::is_regular_file(waiting[0].payload_path));
  EXPECT_NE(store_.DamagedDatabaseNotice().find(
                "its 2 waiting uploads of 1 session go on from the new database"),
            std::string::npos)
      << store_.DamagedDatabaseNotice();
  // What the orphan sweep of the next start keeps: the carried session's files are named.
  EXPECT_EQ(store_.RemoveOrphanPayloads(settings), 0);
}

// A closed session (a lap of 300 samples, then one cut short) with its upload batches built.
std::string RecordClosedSessionWithBatches(omb::LocalSessionStore& store, const omb::CaptureSettings& settings) {
  omb::SimFrame f = Frames::Frame();
  const omb::LocalSessionIds ids = store.OpenSession(f, settings);
  for (int i = 0; i < 300; ++i) {
    f.session_time = 100.0 + i / 60.0;
    store.InsertLapSample(ids.local_session_id, ids.local_lap_id, i, f);
  }
  store.CloseLap(ids.local_lap_id, 110.0, true, "", "");
  store.OpenLap(ids.local_session_id, 2, 110.0);
  store.CloseLap(omb::MakeLapId(ids.local_session_id, 2), 111.0, false, "disconnect", "");
  store.CloseSession(ids.local_session_id, f, "disconnect");
  EXPECT_TRUE(store.BuildUploadBatches(ids.local_session_id, settings, 65536));
  return ids.local_session_id;
}

// The store opened as the program opens it at start.
bool StartStore(omb::LocalSessionStore& store, const fs::path& path, const omb::CaptureSettings& settings) {
  if (!store.Open(path)) return false;
  store.EnsureSchema();
  store.ResetUploadingToPending();
  store.RecoverInterrupted();
  store.RecoverInterruptedBatchBuilds(settings, 65536);
  return true;
}

// A file whose header is intact but whose pages are damaged (it opens, and fails at the first
// statement that reads them): the store keeps it aside, byte for byte, under a name that says
// so, records into a new database and says so once; the upload files of the damaged database
// stay where they are.
TEST(StoreDamagedFile, IsKeptAsideAndTheRecordingGoesOnInANewFile) {
  qvtest::TempEnv env;
  const fs::path path = env.root() / "Quorvalen" / "spool" / "uploader_queue.sqlite";
  omb::CaptureSettings settings;
  settings.queue_db_path = path;
  fs::path payload;
  {
    omb::LocalSessionStore store;
    ASSERT_TRUE(store.Open(path));
    ASSERT_TRUE(store.EnsureSchema());
    const std::string id = RecordClosedSessionWithBatches(store, settings);
    store.Close();
    payload = path.parent_path() / "sync_payloads" / id;
    ASSERT_FALSE(fs::is_empty(payload));
  }
  ASSERT_FALSE(fs::exists(path.string() + "-wal"));
  // The tables the recording writes: their first pages turn to garbage, the header and the
  // schema stay, so the file opens as before.
  storetest::DamageTables(path, {"local_sessions", "local_laps", "local_lap_samples"});
  const std::string damaged = qvtest::ReadText(path);
  const std::size_t payload_files =
      static_cast<std::size_t>(std::distance(fs::directory_iterator(payload), fs::directory_iterator()));

  omb::LoggingSettings ls;
  ls.dir = env.root() / "logs";
  auto logger = std::make_shared<omb::TelemetryLogger>(ls);
  omb::LocalSessionStore store;
  store.SetLogger(logger);
  ASSERT_TRUE(StartStore(store, path, settings));
  omb::SimFrame f = Frames::Frame();
  const omb::LocalSessionIds ids = store.OpenSession(f, settings);
  ASSERT_FALSE(ids.local_session_id.empty());
  for (int i = 0; i < 100; ++i) {
    f.session_time = 200.0 + i / 60.0;
    EXPECT_TRUE(store.InsertLapSample(ids.local_session_id, ids.local_lap_id, i, f));
  }
  store.CloseLap(ids.local_lap_id, 202.0, true, "", "");
  store.CloseSession(ids.local_session_id, f, "disconnect");
  // The damage may be met by a read at start: the file is then replaced on the store's own
  // thread, and the writes wait for the new one.
  ASSERT_TRUE(store.WaitForWrites(store.QueuedWrites()));

  Peer peer(path);
  EXPECT_EQ(peer.Rows("SELECT local_session_id, status, total_samples FROM local_sessions"),
            (Rows{{ids.local_session_id, "closed", "100"}}));
  const std::vector<fs::path> kept = storetest::DamagedFilesIn(path.parent_path());
  ASSERT_EQ(kept.size(), 1u) << "one damaged file kept aside";
  EXPECT_EQ(qvtest::ReadText(kept[0]), damaged) << "the damaged file is left as it was";
  EXPECT_EQ(static_cast<std::size_t>(
                std::distance(fs::directory_iterator(payload), fs::directory_iterator())),
            payload_files)
      << "its upload files stay";
  // Its sessions cannot be read: what stays behind is counted and where it is said.
  EXPECT_NE(store.DamagedDatabaseNotice().find(
                "1 session with " + std::to_string(payload_files) +
                " upload files could not be read from it and are not uploaded: their files "
                "stay in " + payload.parent_path().string() + ", named only in " + kept[0].string()),
            std::string::npos)
      << store.DamagedDatabaseNotice();

  store.Close();
  const std::string log = qvtest::ReadText(logger->GetStatus().last_file);
  std::size_t records = 0;
  for (std::size_t at = log.find("\"event\":\"local_store.damaged\""); at != std::string::npos;
       at = log.find("\"event\":\"local_store.damaged\"", at + 1)) {
    ++records;
  }
  EXPECT_EQ(records, 1u) << log;
  EXPECT_NE(log.find(kept[0].filename().string()), std::string::npos) << log;
  EXPECT_EQ(qvtest::ReadText(kept[0]), damaged) << "closing the store leaves it as well";
}

// The rows of a file that a waiting upload needs, each table's by rowid: the session each row
// belongs to.
struct HeldRows {
  std::map<std::string, std::map<long long, std::string>> tables;

  explicit HeldRows(const fs::path& path) {
    Peer peer(path);
    for (const auto& [table, sql] : std::vector<std::pair<std::string, std::string>>{
             {"local_sessions", "SELECT rowid, local_session_id FROM local_sessions"},
             {"local_laps", "SELECT rowid, local_session_id FROM local_laps"},
             {"local_upload_batches", "SELECT rowid, local_session_id FROM local_upload_batches"},
             {"local_sync_queue", "SELECT q.rowid, b.local_session_id FROM local_sync_queue q JOIN "
                                  "local_upload_batches b ON b.batch_id = q.batch_id"}}) {
      for (const auto& row : peer.Rows(sql)) tables[table][std::stoll(row[0])] = row[1];
    }
  }
  // The rows of `table` left once `lost` (rowids of `damaged`) cannot be read, by session.
  std::map<std::string, int> Readable(const std::string& table, const std::string& damaged,
                                      const std::set<long long>& lost) const {
    std::map<std::string, int> out;
    for (const auto& [rowid, session] : tables.at(table)) {
      if (table != damaged || lost.count(rowid) == 0) ++out[session];
    }
    return out;
  }
};

// "1 session", "2 sessions".
std::string Counted(int n, const std::string& thing) { return std::to_string(n) + " " + thing + (n == 1 ? "" : "s"); }

// Damage in one page of a file (a failing disk hits any page): every row of the waiting uploads
// that some read reaches (a scan of its table past the damaged page, an index) goes on from the
// new database; only what none reaches is counted as left behind, with its upload files. Four
// sessions on small pages, so that every table spans several leaves; they are recorded once,
// and each case starts from a copy of that spool folder in the same place (the database names
// its upload files by their paths).
TEST(StoreDamagedFile, WaitingUploadsAreReadPastADamagedPage) {
  // kAllLeavesButOne: every leaf damaged but a middle one, whose rows only the indexes find.
  enum class Page { kIndexRoots, kTableRoot, kFirstLeaf, kMiddleLeaf, kLastLeaf, kAllLeavesButOne };
  struct Case {
    const char* name;
    Page page;
    const char* table;  // the index, for kIndexRoots ("" for every index of the four tables)
  };
  const Case cases[] = {
      {"the sessions table's primary-key index", Page::kIndexRoots, "sqlite_autoindex_local_sessions_1"},
      {"every index of the sessions, laps, batches and queue tables", Page::kIndexRoots, ""},
      {"the sessions table's root page", Page::kTableRoot, "local_sessions"},
      {"the sessions table's first leaf", Page::kFirstLeaf, "local_sessions"},
      {"the sessions table's last leaf", Page::kLastLeaf, "local_sessions"},
      {"the laps table's first leaf", Page::kFirstLeaf, "local_laps"},
      {"a middle leaf of the laps table", Page::kMiddleLeaf, "local_laps"},
      {"every leaf of the laps table but a middle one", Page::kAllLeavesButOne, "local_laps"},
      {"the batches table's first leaf", Page::kFirstLeaf, "local_upload_batches"},
      {"the queue table's first leaf", Page::kFirstLeaf, "local_sync_queue"},
  };
  qvtest::TempEnv env;
  const fs::path spool = env.root() / "Quorvalen" / "spool";
  const fs::path path = spool / "uploader_queue.sqlite";
  omb::CaptureSettings settings;
  settings.queue_db_path = path;
  storetest::CreateWithPageSize(path, 512);
  std::vector<std::string> sessions;  // in the order they started
  {
    omb::LocalSessionStore store;
    ASSERT_TRUE(store.Open(path));
    ASSERT_TRUE(store.EnsureSchema());
    for (int n = 0; n < 4; ++n) {
      sessions.push_back(RecordClosedSessionWithBatches(store, settings));
      env.clock().Advance(minutes(10));
    }
    store.Close();
  }
  const HeldRows held(path);
  const fs::path recorded = env.root() / "recorded";
  fs::copy(spool, recorded, fs::copy_options::recursive);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(spool);
    fs::copy(recorded, spool, fs::copy_options::recursive);

    // The page damaged, and the rowids of its table that no scan can read then.
    std::set<long long> lost;
    if (c.page == Page::kIndexRoots) {
      std::vector<std::string> indexes = {c.table};
      if (indexes[0].empty()) {
        Peer peer(path);
        indexes.clear();
        for (const auto& row : peer.Rows("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name IN "
                                         "('local_sessions','local_laps','local_upload_batches','local_sync_queue')")) {
          indexes.push_back(row[0]);
        }
        ASSERT_GE(indexes.size(), 6u);
      }
      storetest::DamageIndexes(path, indexes);
    } else if (c.page == Page::kTableRoot) {
      for (const auto& [rowid, session] : held.tables.at(c.table)) lost.insert(rowid);
      storetest::DamageTables(path, {c.table});
    } else {
      const std::vector<storetest::LeafPage> leaves = storetest::TableLeaves(path, c.table);
      ASSERT_GE(leaves.size(), 3u) << "the table fits in too few pages to damage one of them";
      const std::size_t which = c.page == Page::kFirstLeaf  ? 0
                                : c.page == Page::kLastLeaf ? leaves.size() - 1
                                                            : leaves.size() / 2;
      std::vector<long long> pages;
      for (std::size_t i = 0; i < leaves.size(); ++i) {
        if ((i == which) == (c.page == Page::kAllLeavesButOne)) continue;
        pages.push_back(leaves[i].page);
        lost.insert(leaves[i].rowids.begin(), leaves[i].rowids.end());
      }
      ASSERT_FALSE(lost.empty());
      storetest::DamagePages(path, pages);
    }

    // What goes on: the sessions whose row and at least one batch row read, with the laps and
    // batches that read; the batch files of the rest stay behind.
    const auto readable = [&](const char* table) { return held.Readable(table, c.table, lost); };
    const auto session_rows = readable("local_sessions");
    const auto lap_rows = readable("local_laps");
    const auto batch_rows = readable("local_upload_batches");
    const auto all_batches = held.Readable("local_upload_batches", "", {});
    std::vector<std::string> carried;
    int laps = 0, uploads = 0, left_sessions = 0, left_files = 0;
    for (const std::string& id : sessions) {
      const int batches = batch_rows.count(id) > 0 ? batch_rows.at(id) : 0;
      const bool goes_on = session_rows.count(id) > 0 && batches > 0;
      if (goes_on) {
        carried.push_back(id);
        laps += lap_rows.count(id) > 0 ? lap_rows.at(id) : 0;
        uploads += batches;
      }
      const int files_left = all_batches.at(id) - (goes_on ? batches : 0);
      if (files_left > 0) ++left_sessions;
      left_files += files_left;
    }

    // The next start: the damage is met, the file kept aside, the recording goes on.
    omb::LocalSessionStore store;
    ASSERT_TRUE(StartStore(store, path, settings));
    omb::SimFrame f = Frames::Frame();
    const omb::LocalSessionIds ids = store.OpenSession(f, settings);
    store.CloseLap(ids.local_lap_id, 101.0, false, "disconnect", "");
    store.CloseSession(ids.local_session_id, f, "disconnect");
    ASSERT_TRUE(store.WaitForWrites(store.QueuedWrites()));
    ASSERT_EQ(storetest::DamagedFilesIn(path.parent_path()).size(), 1u) << "the damage was not met";

    Peer peer(path);
    std::string old_ids;
    for (const std::string& id : sessions) old_ids += (old_ids.empty() ? "'" : ",'") + id + "'";
    const std::string of_old = "local_session_id IN (" + old_ids + ")";
    Rows expected_sessions;
    for (const std::string& id : carried) expected_sessions.push_back({id, "closed"});
    EXPECT_EQ(peer.Rows("SELECT local_session_id, status FROM local_sessions WHERE " + of_old +
                        " ORDER BY started_at"),
              expected_sessions);
    EXPECT_EQ(peer.Int("SELECT COUNT(*) FROM local_laps WHERE " + of_old), laps);
    EXPECT_EQ(peer.Int("SELECT COUNT(*) FROM local_upload_batches b JOIN local_sync_queue q ON q.batch_id = "
                       "b.batch_id WHERE b.status='pending' AND q.status='pending' AND b." + of_old),
              uploads);
    const std::string notice = store.DamagedDatabaseNotice();
    if (!carried.empty()) {
      EXPECT_NE(notice.find("its " + Counted(uploads, "waiting upload") + " of " +
                            Counted(static_cast<int>(carried.size()), "session") + " go on from the new database"),
                std::string::npos)
          << notice;
    }
    if (left_sessions > 0) {
      EXPECT_NE(notice.find(Counted(left_sessions, "session") + " with " + Counted(left_files, "upload file") +
                            " could not be read"),
                std::string::npos)
          << notice;
    } else {
      EXPECT_EQ(notice.find("could not be read"), std::string::npos) << notice;
    }
    // They are uploaded from there: the first is the first carried session's first batch.
    const auto next = store.NextUploadableBatches("cloud", 10, false);
    if (carried.empty()) continue;
    EXPECT_FALSE(next.empty()) << "nothing to upload";
    if (next.empty()) continue;
    EXPECT_EQ(next[0].local_session_id, carried[0]);
    EXPECT_TRUE(fs::is_regular_file(next[0].payload_path));
  }
}

// Another program holds the locks of a damaged file's shared memory while the file's waiting
// uploads are carried (as one recovering the file's WAL, or stopped in the middle of it, holds
// them): the carry reads the file without waiting for them, and every waiting upload goes on.
// The locks are taken, in a process of their own, once the file is kept aside and the carry is
// about to read it.
TEST(StoreDamagedFile, TheCarryWaitsForNoLockAnotherProgramHoldsOnTheFile) {
  qvtest::TempEnv env;
  const fs::path path = env.root() / "Quorvalen" / "spool" / "uploader_queue.sqlite";
  omb::CaptureSettings settings;
  settings.queue_db_path = path;
  std::string id;
  {
    omb::LocalSessionStore store;
    ASSERT_TRUE(StartStore(store, path, settings));
    id = RecordClosedSessionWithBatches(store, settings);
  }
  // Both indexes of the sessions table garbled: SQLite reads on without a word, the start's
  // check finds it, and every row of the waiting upload still reads.
  storetest::DamageIndexes(path, {"sqlite_autoindex_local_sessions_1", "sqlite_autoindex_local_sessions_2"});

  struct Holder {
    pid_t pid = -1;
    ~Holder() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } holder;
  omb::LocalSessionStore store;
  store.SetCarryHook([&] {
    const std::vector<fs::path> kept = storetest::DamagedFilesIn(path.parent_path());
    ASSERT_EQ(kept.size(), 1u);
    const std::string shm = kept[0].string() + "-shm";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    holder.pid = ::fork();
    ASSERT_GE(holder.pid, 0);
    if (holder.pid == 0) {
      // The lock bytes of SQLite's shared memory (its writer, checkpointer, recovery and the
      // five readers): held until killed.
      const int fd = ::open(shm.c_str(), O_RDWR | O_CREAT, 0600);
      struct flock all {};
      all.l_type = F_WRLCK;
      all.l_whence = SEEK_SET;
      all.l_start = 120;
      all.l_len = 8;
      const char held = fd >= 0 && ::fcntl(fd, F_SETLK, &all) == 0 ? '1' : '0';
      (void)!::write(ready[1], &held, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char held = '0';
    EXPECT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(held, '1') << "the other process could not take the locks";
  });
  ASSERT_TRUE(StartStore(store, path, settings));
  EXPECT_GT(holder.pid, 0) << "no carry began";

  Peer peer(path);
  EXPECT_EQ(peer.Rows("SELECT b.status, q.status FROM local_upload_batches b JOIN local_sync_queue q "
                      "ON q.batch_id = b.batch_id WHERE b.local_session_id='" + id + "' ORDER BY b.sequence"),
            (Rows{{"pending", "pending"}, {"pending", "pending"}}));
  EXPECT_NE(store.DamagedDatabaseNotice().find("its 2 waiting uploads of 1 session go on from the new database"),
            std::string::npos)
      << store.DamagedDatabaseNotice();
}

// The program stops while a damaged file's waiting uploads are carried, with every lock of the
// store taken (the damage was met while recording, and the engine's housekeeping waits for the
// store meanwhile): the carry ends without writing anything, the store goes on, and the next
// start carries them, knowing what this run uploaded (the cloud accepted the first batch after
// the damage: it stays synced, and is not sent again), also when the carries of later starts
// are stopped too. The carry is held where it begins to read the damaged file until the stop
// comes.
TEST_F(WriteFaultTest, AStopEndsTheCarryAndTheNextStartCarriesWhatItLeft) {
  omb::CaptureSettings settings;
  settings.queue_db_path = path_;
  const std::string old_sid = ids_.local_session_id;
  EXPECT_TRUE(Samples(ids_.local_lap_id, 0, 60, 100.0));
  store_.CloseLap(ids_.local_lap_id, 101.0, true, "", "normal");
  store_.CloseSession(old_sid, Frame(), "disconnect");
  ASSERT_TRUE(store_.BuildUploadBatches(old_sid, settings, 65536));
  const auto first = store_.NextUploadableBatches("cloud", 10, false);
  ASSERT_EQ(first.size(), 1u);
  store_.MarkBatchUploading(first[0].batch_id);

  std::promise<void> carrying;
  std::promise<void> stop;
  std::shared_future<void> stopped = stop.get_future().share();
  std::atomic<int> carries{0};
  store_.SetCarryHook([&] {
    if (carries.fetch_add(1) > 0) return;
    carrying.set_value();
    stopped.wait_for(qvtest::kPatience);
  });
  ids_ = store_.OpenSession(At(200.0), settings);
  EXPECT_TRUE(Samples(ids_.local_lap_id, 0, 60, 200.0));
  store_.CommitOpenTransaction();
  {
    Peer peer(path_);
    peer.Exec("PRAGMA wal_checkpoint(TRUNCATE);");  // every page now read from the file
  }
  std::future<omb::QueueStats> housekeeping;
  {
    qvtest::ScopedFileFault damaged(qvtest::FileFault::kDamaged, "uploader_queue.sqlite");
    EXPECT_TRUE(Samples(ids_.local_lap_id, 60, 120, 200.0));
    store_.CommitOpenTransaction();  // meets the damage; the store's thread replaces the file
    ASSERT_EQ(carrying.get_future().wait_for(qvtest::kPatience), std::future_status::ready)
        << "the carry never began";
    housekeeping = std::async(std::launch::async, [&] { return store_.Stats(); });
  }
  store_.StopCarrying();
  stop.set_value();
  ASSERT_EQ(housekeeping.wait_for(qvtest::kPatience), std::future_status::ready)
      << "the store's locks were not let go";
  (void)housekeeping.get();

  const std::vector<fs::path> kept = storetest::DamagedFilesIn(path_.parent_path());
  ASSERT_EQ(kept.size(), 1u);
  const fs::path marker = kept[0].string() + "-carry";
  EXPECT_TRUE(fs::exists(marker)) << "nothing says the carry is still to do";
  store_.MarkBatchSynced(first[0].batch_id);  // the cloud's answer comes after the damage
  store_.Close();
  EXPECT_EQ(carries.load(), 1);
  {
    Peer peer(path_);
    EXPECT_EQ(peer.Int("SELECT COUNT(*) FROM local_sessions WHERE local_session_id='" + old_sid + "'"), 0)
        << "carried although the program stops";
  }

  // The next start carries it; or, as a stop cuts the carries of the next two starts too, the
  // third: what the first run uploaded is not forgotten on the way.
  const fs::path spool = path_.parent_path();
  const fs::path left = env_.root() / "left";
  fs::copy(spool, left, fs::copy_options::recursive);
  for (const int cut : {0, 2}) {
    SCOPED_TRACE(std::to_string(cut) + " starts cut");
    fs::remove_all(spool);
    fs::copy(left, spool, fs::copy_options::recursive);
    for (int n = 0; n < cut; ++n) {
      omb::LocalSessionStore again;
      again.SetCarryHook([&] { again.StopCarrying(); });
      ASSERT_TRUE(StartStore(again, path_, settings));
      again.Close();
      ASSERT_TRUE(fs::exists(marker));
    }
    omb::LocalSessionStore next;
    ASSERT_TRUE(StartStore(next, path_, settings));
    Peer peer(path_);
    EXPECT_EQ(peer.Rows("SELECT b.sequence, b.status, q.status FROM local_upload_batches b JOIN "
                        "local_sync_queue q ON q.batch_id = b.batch_id WHERE b.local_session_id='" +
                        old_sid + "' ORDER BY b.sequence"),
              (Rows{{"1", "synced", "synced"}, {"2", "pending", "pending"}}));
    EXPECT_NE(next.DamagedDatabaseNotice().find(
                  "kept as " + kept[0].filename().string() +
                  ": its 1 waiting upload of 1 session go on from the new database"),
              std::string::npos)
        << next.DamagedDatabaseNotice();
    EXPECT_FALSE(fs::exists(marker)) << "the carry done, its marker stays";
    const auto waiting = next.NextUploadableBatches("cloud", 10, false);
    ASSERT_FALSE(waiting.empty());
    EXPECT_EQ(waiting[0].local_session_id, old_sid);
    EXPECT_EQ(waiting[0].sequence, 2);
  }
}

// Two closed sessions waiting to upload (two batches each) in a file the start finds damaged
// (both indexes of the sessions table garbled), whose sessions, laps, batches and queue rows
// are read from the WAL beside it: every page the WAL holds is garbage in the database file,
// so that without the WAL none of them reads. The ids of the sessions, in the order they
// started.
std::vector<std::string> RecordUploadsHeldInTheWal(qvtest::TempEnv& env, const fs::path& path,
                                                   const omb::CaptureSettings& settings) {
  std::vector<std::string> sessions;
  {
    omb::LocalSessionStore store;
    EXPECT_TRUE(StartStore(store, path, settings));
    for (int n = 0; n < 2; ++n) {
      sessions.push_back(RecordClosedSessionWithBatches(store, settings));
      env.clock().Advance(minutes(10));
    }
  }
  storetest::DamageIndexes(
      path, {"sqlite_autoindex_local_sessions_1", "sqlite_autoindex_local_sessions_2"});
  {
    // Every row changed and changed back in one transaction (a row written unchanged leaves its
    // page alone), into the WAL only: the connection never checkpoints.
    Peer peer(path);
    sqlite3_db_config(peer.db(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    std::string sql = "PRAGMA wal_autocheckpoint=0; BEGIN;";
    for (const auto& [table, column] : {std::pair{"local_sessions", "total_laps"},
                                        {"local_laps", "sample_count"},
                                        {"local_upload_batches", "attempts"},
                                        {"local_sync_queue", "attempts"}}) {
      for (const char* change : {" + 1;", " - 1;"}) {
        sql += std::string("UPDATE ") + table + " SET " + column + "=" + column + change;
      }
    }
    peer.Exec(sql + "COMMIT;");
  }
  const std::vector<long long> pages = storetest::PagesInWal(path);
  EXPECT_GE(pages.size(), 4u);
  storetest::GarblePages(path, pages);
  return sessions;
}

// The batches of `sessions` in the database at `path`, with their queue rows' states.
Rows WaitingBatches(const fs::path& path, const std::vector<std::string>& sessions) {
  std::string ids;
  for (const std::string& id : sessions) ids += (ids.empty() ? "'" : ",'") + id + "'";
  return Peer(path).Rows(
      "SELECT b.local_session_id, b.sequence, b.status, q.status FROM local_upload_batches b "
      "JOIN local_sync_queue q ON q.batch_id = b.batch_id WHERE b.local_session_id IN (" + ids +
      ") ORDER BY b.local_session_id, b.sequence");
}

// What is said once they all go on.
constexpr const char* kAllCarried =
    "its 4 waiting uploads of 2 sessions go on from the new database";

Rows AllPending(std::vector<std::string> sessions) {
  std::sort(sessions.begin(), sessions.end());
  Rows rows;
  for (const std::string& id : sessions) {
    for (const char* sequence : {"1", "2"}) rows.push_back({id, sequence, "pending", "pending"});
  }
  return rows;
}

// Starts a store on `path` in a process of its own, which ends (as a kill would end it) once the
// set-aside of the damaged file there has made `step`. Whether it ended there.
bool EndsAtSetAsideStep(const fs::path& path, const omb::CaptureSettings& settings,
                        omb::LocalSessionStore::SetAsideStep step) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    omb::LocalSessionStore store;
    store.SetSetAsideHook([&](omb::LocalSessionStore::SetAsideStep done) {
      if (done == step) ::_exit(0);
    });
    StartStore(store, path, settings);
    ::_exit(1);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The program ends (killed, the power cut) at any moment while a damaged file is kept aside,
// before its carry began: the next start carries every waiting upload once, read from the file
// and the WAL beside it, and the carry done, its marker goes. Each case ends a process of its own
// at one step of that, on a copy of the same data folder. The marker may then be found emptied or
// cut short (a power cut can leave a file so whose write was not yet on the disk), or only its
// temporary file (the end came while it was written). Such a marker is said once as such: ended
// just after the marker was written, the set-aside moved nothing, nothing waits on it (neither
// its kept file nor that file's WAL is there) and it goes, the damaged file being kept aside
// again; ended once everything was moved, its kept file is carried all the same. A temporary
// marker goes without a word. The start after says nothing more of any of them.
TEST(StoreDamagedFile, AKillWhileTheFileIsKeptAsideLosesNoWaitingUpload) {
  using Step = omb::LocalSessionStore::SetAsideStep;
  enum class Left : std::uint8_t { kAsWritten, kEmpty, kCutShort, kOnlyItsTemporaryFile };
  const struct {
    const char* name;
    Step step;
    Left left;
  } cases[] = {
      {"its marker written", Step::kMarkerWritten, Left::kAsWritten},
      {"the database moved, its WAL not yet", Step::kDatabaseMoved, Left::kAsWritten},
      {"every file moved, no new database yet", Step::kFilesMoved, Left::kAsWritten},
      {"the new database open", Step::kNewDatabaseOpen, Left::kAsWritten},
      {"its marker written, then emptied", Step::kMarkerWritten, Left::kEmpty},
      {"its marker written, then cut short", Step::kMarkerWritten, Left::kCutShort},
      {"its marker's temporary file only", Step::kMarkerWritten, Left::kOnlyItsTemporaryFile},
      {"the new database open, its marker cut short", Step::kNewDatabaseOpen, Left::kCutShort},
  };
  qvtest::TempEnv env;
  const fs::path spool = env.root() / "Quorvalen" / "spool";
  const fs::path path = spool / "uploader_queue.sqlite";
  omb::CaptureSettings settings;
  settings.queue_db_path = path;
  const std::vector<std::string> sessions = RecordUploadsHeldInTheWal(env, path, settings);
  const fs::path recorded = env.root() / "recorded";
  fs::copy(spool, recorded, fs::copy_options::recursive);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(spool);
    fs::copy(recorded, spool, fs::copy_options::recursive);
    fs::remove(omb::CrashLogDirectory() / "crash.log");
    ASSERT_TRUE(EndsAtSetAsideStep(path, settings, c.step))
        << "the process did not end at that step";
    fs::path marker;
    for (const auto& entry : fs::directory_iterator(spool)) {
      if (entry.path().string().ends_with("-carry")) marker = entry.path();
    }
    ASSERT_FALSE(marker.empty()) << "no marker was written";
    const std::string text = qvtest::ReadText(marker);
    const fs::path temporary = marker.string() + ".tmp";
    switch (c.left) {
      case Left::kAsWritten: break;
      case Left::kEmpty: qvtest::WriteText(marker, ""); break;
      case Left::kCutShort: qvtest::WriteText(marker, text.substr(0, text.size() / 2)); break;
      case Left::kOnlyItsTemporaryFile:
        qvtest::WriteText(temporary, text.substr(0, text.size() / 2));
        fs::remove(marker);
        break;
    }
    env.clock().Advance(minutes(1));  // a later set-aside names its file otherwise

    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      omb::LocalSessionStore store;
      ASSERT_TRUE(StartStore(store, path, settings));
      EXPECT_EQ(WaitingBatches(path, sessions), AllPending(sessions));
      if (start == 1) {
        EXPECT_NE(store.DamagedDatabaseNotice().find(kAllCarried), std::string::npos)
            << store.DamagedDatabaseNotice();
      }
      const std::vector<fs::path> kept = storetest::DamagedFilesIn(spool);
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_FALSE(fs::exists(kept[0].string() + "-carry")) << "the carry done, its marker stays";
      EXPECT_FALSE(fs::exists(marker)) << "the marker stays";
      EXPECT_FALSE(fs::exists(temporary)) << "the temporary marker stays";
      const std::vector<std::string> said = qvtest::CrashLogLinesWith(marker.string());
      if (c.left == Left::kAsWritten || c.left == Left::kOnlyItsTemporaryFile) {
        EXPECT_TRUE(said.empty()) << said[0];
        continue;
      }
      ASSERT_EQ(said.size(), 1u) << "said once, and only at the first start";
      const bool moved = c.step != Step::kMarkerWritten;
      for (const std::string& part :
           {marker.string() + " cannot be read (" +
                (c.left == Left::kEmpty ? "it is empty" : "its text is cut short"),
            std::string(moved ? "may be sent again; its waiting uploads are carried as before"
                              : "nor its WAL is there, so it announced a set-aside that was "
                                "never made")}) {
        EXPECT_NE(said[0].find(part), std::string::npos) << part << "\n" << said[0];
      }
    }
  }
}

// A carry the start cannot take up: a file of it this program may not read (the kept file, its
// WAL, its marker, an upload file of it or its session folder left root's with mode 000 by a
// run under sudo), or the kept file not there (moved away by hand). It is said once a start,
// with the system's reason and the path (and the owner and mode of what keeps a file that is
// there out of reach, with the user the program runs as); nothing of it is carried nor called
// lost, its marker stays, and a start once it can be read carries every waiting upload. The
// carry is first cut by a stop, as it begins to read the kept file.
TEST(StoreDamagedFile, ACarryThatCannotBeTakenUpIsSaidAndTakenUpOnceItCan) {
  qvtest::TempEnv env;
  const fs::path spool = env.root() / "Quorvalen" / "spool";
  const fs::path path = spool / "uploader_queue.sqlite";
  omb::CaptureSettings settings;
  settings.queue_db_path = path;
  const std::vector<std::string> sessions = RecordUploadsHeldInTheWal(env, path, settings);
  {
    omb::LocalSessionStore store;
    store.SetCarryHook([&] { store.StopCarrying(); });
    ASSERT_TRUE(StartStore(store, path, settings));
  }
  const std::vector<fs::path> kept = storetest::DamagedFilesIn(spool);
  ASSERT_EQ(kept.size(), 1u);
  const fs::path marker = kept[0].string() + "-carry";
  const fs::path wal = kept[0].string() + "-wal";
  ASSERT_TRUE(fs::exists(marker));
  ASSERT_TRUE(fs::exists(wal));
  ASSERT_TRUE(WaitingBatches(path, sessions).empty());
  const fs::path cut = env.root() / "cut";
  fs::copy(spool, cut, fs::copy_options::recursive);

  const fs::path folder = spool / "sync_payloads" / sessions[1];
  const auto batch = [&](int n) {
    return folder / (sessions[1] + "-batch-" + std::to_string(n) + ".json.gz");
  };
  const struct {
    const char* name;
    fs::path file;    // what is made unreadable, or moved away
    fs::path named;   // what is said
    bool away;        // else at mode 000
    const char* reason;
  } cases[] = {
      {"the kept file at mode 000", kept[0], kept[0], false, "Permission denied"},
      {"its WAL at mode 000", wal, wal, false, "Permission denied"},
      {"its marker at mode 000", marker, marker, false, "Permission denied"},
      {"an upload file of it at mode 000", batch(2), batch(2), false, "Permission denied"},
      {"the session folder of its upload files at mode 000", folder, batch(1), false,
       "Permission denied"},
      {"the kept file moved away", kept[0], kept[0], true, "No such file or directory"},
  };
  const fs::path away = env.root() / "away";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(spool);
    fs::copy(cut, spool, fs::copy_options::recursive);
    fs::remove(omb::CrashLogDirectory() / "crash.log");
    const fs::perms mode = fs::status(c.file).permissions();
    if (c.away) {
      fs::rename(c.file, away);
    } else {
      fs::permissions(c.file, fs::perms::none);
    }
    {
      qvtest::ObeyFileModes obey;
      if (!obey.obeyed()) GTEST_SKIP() << "file modes cannot be made to hold for root here";
      omb::LocalSessionStore store;
      ASSERT_TRUE(StartStore(store, path, settings));
      EXPECT_NE(store.DamagedDatabaseNotice().find(c.named.string()), std::string::npos)
          << store.DamagedDatabaseNotice();
    }
    const std::vector<std::string> said = qvtest::CrashLogLinesWith(kept[0].filename().string());
    ASSERT_EQ(said.size(), 1u);
    std::vector<std::string> parts = {
        "kept as " + kept[0].filename().string() + ": its waiting uploads cannot be carried",
        c.named.string() + ": " + c.reason, (spool / "sync_payloads").string()};
    if (!c.away) {
      const std::string owner = c.file == c.named ? std::string("it") : c.file.string();
      parts.insert(parts.end(), {owner + " is owned by", "with mode 0000", "this program runs as"});
    }
    for (const std::string& part : parts) {
      EXPECT_NE(said[0].find(part), std::string::npos) << part << "\n" << said[0];
    }
    EXPECT_EQ(said[0].find("not uploaded"), std::string::npos) << said[0];
    EXPECT_TRUE(fs::exists(marker)) << "the carry is let go";
    EXPECT_TRUE(WaitingBatches(path, sessions).empty());

    std::error_code back;  // what a wrong carry removed is not there to give back
    if (c.away) {
      fs::rename(away, c.file, back);
    } else {
      fs::permissions(c.file, mode, back);
    }
    {
      qvtest::ObeyFileModes obey;
      omb::LocalSessionStore store;
      ASSERT_TRUE(StartStore(store, path, settings));
      EXPECT_NE(store.DamagedDatabaseNotice().find(kAllCarried), std::string::npos)
          << store.DamagedDatabaseNotice();
    }
    EXPECT_EQ(WaitingBatches(path, sessions), AllPending(sessions));
    EXPECT_FALSE(fs::exists(marker));
  }
}

// Uploads what `store` holds to `cloud` until each of `sessions` (recorded in the database at
// `path`) is finished there. Whether they were: each started once, with its two batch files
// accepted once, and nothing else sent.
void UploadsEachOnce(omb::LocalSessionStore& store, const fs::path& path,
                     const std::vector<std::string>& sessions) {
  qvtest::FakeCloudServer cloud;
  omb::SyncWorker worker(store);
  omb::SyncWaits waits;
  waits.no_targets = waits.idle_pass = waits.pending_limit = milliseconds(20);
  waits.max_backoff = milliseconds(200);
  worker.SetWaits(waits);
  worker.Start({{"server", cloud.url(), "", true}}, "upload-token-1", false);
  const auto finished = [&] {
    Peer peer(path);
    for (const std::string& id : sessions) {
      if (peer.Text("SELECT sync_status FROM local_sessions WHERE local_session_id='" + id + "'") !=
          "finished") {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(Eventually(finished)) << "not every session was uploaded";
  worker.Stop();
  Peer peer(path);
  for (const std::string& id : sessions) {
    const std::string server_id = peer.Text(
        "SELECT server_capture_id FROM local_sessions WHERE local_session_id='" + id + "'");
    EXPECT_EQ(cloud.AcceptedBatches(server_id).size(), 2u) << id;
    EXPECT_TRUE(cloud.IsFinished(server_id)) << id;
  }
  EXPECT_EQ(cloud.requests_to("/api/ingest/sessions/start").size(), sessions.size());
  EXPECT_EQ(cloud.requests_to("/api/ingest/sessions/*/batches").size(), 2 * sessions.size());
}

// Outside: runs the calling test again on a small file system of its own (16 MiB), and takes
// its result; skipped where the machine allows no private mount namespace.
void RunOnASmallDisk() {
  const int status = qvtest::RunInSmallDisk("16m");
  if (status == -1) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0) << "the run on a small file system failed (its output is above)";
}

// Takes every byte left on the file system of `file`'s folder but `leave` into `file`; removing
// it gives them back.
void TakeAllRoom(const fs::path& file, std::uint64_t leave = 0) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  for (std::optional<std::uint64_t> left = omb::SpaceLeft(file); left && *left > leave;
       left = omb::SpaceLeft(file)) {
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (::posix_fallocate(fd, size, static_cast<off_t>(*left - leave)) != 0) break;
  }
  ::close(fd);
  EXPECT_EQ(omb::SpaceLeft(file), std::optional<std::uint64_t>(leave));
}

// Two closed sessions waiting to upload in a damaged file (RecordUploadsHeldInTheWal), in the
// folder `name` of the small disk (removed at the end), and the file that takes the disk's room.
struct WaitingOnTheSmallDisk {
  explicit WaitingOnTheSmallDisk(const char* name)
      : spool(qvtest::SmallDiskFolder() / name / "spool"),
        path(spool / "uploader_queue.sqlite"),
        filler(qvtest::SmallDiskFolder() / "filler") {
    settings.queue_db_path = path;
    sessions = RecordUploadsHeldInTheWal(env, path, settings);
  }
  ~WaitingOnTheSmallDisk() {
    std::error_code ec;
    fs::remove_all(spool.parent_path(), ec);
    fs::remove(filler, ec);
  }
  qvtest::TempEnv env;
  const fs::path spool;
  const fs::path path;
  const fs::path filler;
  omb::CaptureSettings settings;
  std::vector<std::string> sessions;
};

// The lines of the crash log that say a full disk.
std::size_t FullDiskSaid() { return qvtest::CrashLogLinesWith("is full (").size(); }

// The disk of the data folder fills up as a damaged file's waiting uploads are carried (their
// writes into the new database fail): nothing of them goes in, none of them is said to be
// unreadable or left behind, the marker stays, and the full disk is said once. Once there is
// room, a later pass carries every waiting upload; or, the program stopped first, the next start
// does. Each is uploaded once.
TEST(StoreDamagedFile, AFullDiskDuringTheCarryLosesNothingAndTheCarryIsMadeOnceThereIsRoom) {
  if (qvtest::SmallDiskFolder().empty()) return RunOnASmallDisk();
  for (const bool stopped_first : {false, true}) {
    SCOPED_TRACE(stopped_first ? "the program stops while the disk is full" : "a later pass");
    const WaitingOnTheSmallDisk d(stopped_first ? "stopped" : "pass");

    auto store = std::make_unique<omb::LocalSessionStore>();
    std::atomic<int> carries{0};
    store->SetCarryHook([&] {
      if (carries.fetch_add(1) == 0) TakeAllRoom(d.filler);
    });
    ASSERT_TRUE(StartStore(*store, d.path, d.settings));
    ASSERT_EQ(carries.load(), 1);
    const std::vector<fs::path> kept = storetest::DamagedFilesIn(d.spool);
    ASSERT_EQ(kept.size(), 1u);
    const fs::path marker = kept[0].string() + "-carry";
    EXPECT_TRUE(fs::exists(marker)) << "the carry is let go";
    EXPECT_TRUE(WaitingBatches(d.path, d.sessions).empty());
    ASSERT_EQ(FullDiskSaid(), 1u);
    const std::string said = qvtest::CrashLogLinesWith("is full (")[0];
    EXPECT_NE(said.find("the disk holding " + d.spool.string() + " is full (0 bytes left): the "
                        "waiting uploads of " + kept[0].filename().string() + " (a damaged queue "
                        "database kept aside) cannot be carried into the new database. Free some "
                        "space there; they wait, nothing of them is lost, and they are carried once "
                        "there is room"),
              std::string::npos)
        << said;
    const std::string notice = store->DamagedDatabaseNotice();
    EXPECT_NE(notice.find("its waiting uploads cannot be carried now (the disk holding " +
                          d.spool.string() + " is full)"),
              std::string::npos)
        << notice;
    for (const char* untrue : {"could not be read", "not uploaded", "go on from the new database"}) {
      EXPECT_EQ(notice.find(untrue), std::string::npos) << notice;
    }

    // Later passes while the disk stays full change nothing, and say nothing more.
    for (int pass = 0; pass < 3; ++pass) (void)store->NextUploadableBatches("cloud", 10, false);
    EXPECT_TRUE(WaitingBatches(d.path, d.sessions).empty());
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(FullDiskSaid(), 1u) << "said again while the disk stays full";

    if (stopped_first) {
      store->Close();
      EXPECT_TRUE(fs::exists(marker));
      store = std::make_unique<omb::LocalSessionStore>();
      fs::remove(d.filler);
      ASSERT_TRUE(StartStore(*store, d.path, d.settings));
    } else {
      fs::remove(d.filler);
      EXPECT_TRUE(Eventually([&] {
        (void)store->NextUploadableBatches("cloud", 10, false);
        return !fs::exists(marker);
      })) << "not carried once there is room";
    }
    EXPECT_EQ(WaitingBatches(d.path, d.sessions), AllPending(d.sessions));
    EXPECT_NE(store->DamagedDatabaseNotice().find(kAllCarried), std::string::npos)
        << store->DamagedDatabaseNotice();
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(FullDiskSaid(), 1u);
    UploadsEachOnce(*store, d.path, d.sessions);
    store.reset();
  }
}

// The disk of the data folder is full as a damaged file is to be kept aside: its carry's marker
// cannot be written, or the new database cannot take its whole schema (it would then take rows
// without the columns it lacks, which a later check finds damaged). Nothing is moved, or what was
// is moved back: the file stays where it is. The full disk is said once, however often the
// set-aside is tried again (about each second) while it stays full; once there is room, the file
// is kept aside and every waiting upload carried, and uploaded once, and the next start finds
// nothing more damaged.
TEST(StoreDamagedFile, AFullDiskKeepsTheDamagedFileInPlaceSaidOnceUntilThereIsRoom) {
  if (qvtest::SmallDiskFolder().empty()) return RunOnASmallDisk();
  const struct {
    const char* name;
    std::uint64_t left;
    const char* why;  // what cannot be written
  } cases[] = {
      {"no room for its marker", 0, "its carry marker cannot be written in <spool>: No space left "
                                    "on device"},
      {"no room for the new database's schema", 256 << 10,
       "a new database cannot be made at <spool>/uploader_queue.sqlite: database or disk is full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WaitingOnTheSmallDisk d("data");
    {
      omb::LocalSessionStore store;
      store.SetStartCheckHook([&] { TakeAllRoom(d.filler, c.left); });
      ASSERT_TRUE(StartStore(store, d.path, d.settings));
      // Looked at under the store's lock: a set-aside tried again meanwhile moves the file for a
      // moment, and back.
      const auto kept_aside = [&] {
        bool kept = false;
        store.WithConnection([&](sqlite3*) { kept = !storetest::DamagedFilesIn(d.spool).empty(); });
        return kept;
      };
      EXPECT_FALSE(kept_aside()) << "kept aside without room";
      ASSERT_EQ(FullDiskSaid(), 1u);
      std::string why = c.why;
      why.replace(why.find("<spool>"), 7, d.spool.string());
      const std::string said = qvtest::CrashLogLinesWith("is full (")[0];
      EXPECT_NE(said.find("the disk holding " + d.spool.string() + " is full ("), std::string::npos)
          << said;
      EXPECT_NE(said.find(" left): the damaged queue database uploader_queue.sqlite cannot be kept "
                          "aside: " + why + ". Free some space there; it stays where it is, "
                          "with what it holds, and is kept aside once it can be"),
                std::string::npos)
          << said;
      // Tried again each second meanwhile, by the upload passes and the store's own thread.
      const auto until = steady_clock::now() + seconds(3);
      while (steady_clock::now() < until) {
        (void)store.NextUploadableBatches("cloud", 10, false);
        std::this_thread::sleep_for(milliseconds(50));
      }
      EXPECT_FALSE(kept_aside());
      EXPECT_EQ(FullDiskSaid(), 1u) << "said again while the disk stays full";
      EXPECT_TRUE(qvtest::CrashLogLinesWith("next start will not carry").empty());

      fs::remove(d.filler);
      // Kept aside and carried: the file is there under its new name, its marker gone.
      EXPECT_TRUE(Eventually([&] {
        (void)store.NextUploadableBatches("cloud", 10, false);
        const std::vector<fs::path> kept = storetest::DamagedFilesIn(d.spool);
        return kept.size() == 1 && !fs::exists(kept[0].string() + "-carry");
      })) << "not kept aside and carried once there is room";
      EXPECT_EQ(WaitingBatches(d.path, d.sessions), AllPending(d.sessions));
      EXPECT_NE(store.DamagedDatabaseNotice().find(kAllCarried), std::string::npos)
          << store.DamagedDatabaseNotice();
      EXPECT_EQ(FullDiskSaid(), 1u);
      UploadsEachOnce(store, d.path, d.sessions);
    }
    {
      omb::LocalSessionStore store;
      ASSERT_TRUE(StartStore(store, d.path, d.settings));
      EXPECT_EQ(storetest::DamagedFilesIn(d.spool).size(), 1u) << "the new database is damaged";
    }
    EXPECT_EQ(qvtest::CrashLogLinesWith("is damaged (").size(), 1u);
  }
}

// A queue database that is not a database at all, found at the start with the disk full: it
// cannot be kept aside (its carry marker cannot be written), so the recording is off for the run,
// and that is said as the full disk it is, once; the file is left as it was. The start once there
// is room keeps it aside and records.
TEST(StoreDamagedFile, AFullDiskAtTheStartOfADamagedFileIsSaidAsSuch) {
  if (qvtest::SmallDiskFolder().empty()) return RunOnASmallDisk();
  qvtest::TempEnv env;
  const fs::path spool = qvtest::SmallDiskFolder() / "spool";
  const fs::path path = spool / "uploader_queue.sqlite";
  const std::string garbage(8192, 'g');
  qvtest::WriteText(path, garbage);
  const fs::path filler = qvtest::SmallDiskFolder() / "filler";
  TakeAllRoom(filler);
  {
    omb::LocalSessionStore store;
    EXPECT_FALSE(store.Open(path));
  }
  EXPECT_EQ(qvtest::ReadText(path), garbage);
  EXPECT_TRUE(storetest::DamagedFilesIn(spool).empty());
  ASSERT_EQ(FullDiskSaid(), 1u);
  const std::string said = qvtest::CrashLogLinesWith("is full (")[0];
  EXPECT_NE(said.find("the disk holding " + spool.string() + " is full (0 bytes left): the queue "
                      "database uploader_queue.sqlite is damaged (file is not a database) and "
                      "cannot be kept aside: its carry marker cannot be written in " +
                      spool.string() + ": No space left on device. Free some space there; "
                      "recording is off"),
            std::string::npos)
      << said;

  fs::remove(filler);
  omb::LocalSessionStore store;
  ASSERT_TRUE(store.Open(path));
  EXPECT_EQ(storetest::DamagedFilesIn(spool).size(), 1u);
  EXPECT_EQ(FullDiskSaid(), 1u);
}

}  // namespace
