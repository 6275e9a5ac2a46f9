// A damaged queue database found at start or while uploading: the damage that stops uploads is
// found (also where SQLite reads without an error), the file is kept aside and the waiting
// uploads go on from a new database as far as some read returns their rows whole and they
// agree with their files; what is left behind is named, and the counts said are the counts
// done. One data folder of six closed sessions waiting to upload (three batch files each) is
// recorded once on 1 KiB pages, so that every table spans several pages and each session row
// runs over two overflow pages; each case damages a copy of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "capture/cloud/ingest.h"
#include "capture/store/batch_file.h"
#include "platform/sha256.h"
#include "tests/store/store_fixture.h"
#include "tests/support/temp_env.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using storetest::Peer;

constexpr int kSessions = 6;
constexpr int kFilesPerSession = 3;

// The fixture's frame, each session with conditions, a session number and a car number of its
// own.
struct Frames : storetest::StoreTest {
  static omb::SimFrame Of(int n) {
    omb::SimFrame f = Frame();
    f.track_wetness = 0.2 * n;  // dry, mixed and wet sessions
    f.context.session_num = n;
    f.context.car_number = std::to_string(10 + n);
    return f;
  }
};

// A closed session of two valid laps and one that is not, with its three batch files.
std::string RecordSession(omb::LocalSessionStore& store, const omb::CaptureSettings& settings,
                          int n) {
  omb::SimFrame f = Frames::Of(n);
  const omb::LocalSessionIds ids = store.OpenSession(f, settings);
  std::string lap = ids.local_lap_id;
  double t = 100.0;
  for (int l = 1; l <= 3; ++l) {
    if (l > 1) lap = store.OpenLap(ids.local_session_id, l, t);
    for (int i = 0; i < (l < 3 ? 20 : 5); ++i) {
      f.session_time = t + i / 60.0;
      store.InsertLapSample(ids.local_session_id, lap, i, f);
    }
    t += 1.0;
    store.CloseLap(lap, t, l < 3, l < 3 ? "" : "disconnect", "",
                   l < 3 ? std::optional<double>(1.0) : std::nullopt);
  }
  store.CloseSession(ids.local_session_id, f, "disconnect");
  EXPECT_TRUE(store.BuildUploadBatches(ids.local_session_id, settings, 65536));
  return ids.local_session_id;
}

// The store opened as the program opens it at start.
void StartStore(omb::LocalSessionStore& store, const fs::path& path) {
  omb::CaptureSettings settings;
  settings.queue_db_path = path;
  ASSERT_TRUE(store.Open(path));
  store.EnsureSchema();
  store.ResetUploadingToPending();
  store.RecoverInterrupted();
  store.RecoverInterruptedBatchBuilds(settings, 65536);
}

// The bytes of a database file, changed page by page and written back over it, as a failing
// disk changes them. Everything committed is in the file first; a connection that has the file
// open meets the change at its next read (the checkpoint made here drops what it had cached).
class PageFile {
 public:
  explicit PageFile(const fs::path& path) : path_(path) {
    Peer(path).Exec("PRAGMA wal_checkpoint(TRUNCATE);");
    bytes_ = qvtest::ReadText(path);
    page_size_ = storetest::PageSize(bytes_);
  }
  ~PageFile() { qvtest::WriteText(path_, bytes_); }

  std::size_t At(long long page) const { return static_cast<std::size_t>(page - 1) * page_size_; }
  int U16(std::size_t at) const {
    return (static_cast<unsigned char>(bytes_.at(at)) << 8) |
           static_cast<unsigned char>(bytes_.at(at + 1));
  }
  long long U32(std::size_t at) const {
    return (static_cast<long long>(U16(at)) << 16) | U16(at + 2);
  }

  void Swap(long long a, long long b) {
    for (std::size_t i = 0; i < page_size_; ++i) std::swap(bytes_[At(a) + i], bytes_[At(b) + i]);
  }
  // Garbage over the whole page, as a failing disk leaves it.
  void Garble(long long page) {
    for (std::size_t i = At(page); i < At(page) + page_size_; ++i) {
      bytes_[i] = static_cast<char>(i * 151 + 3);
    }
  }
  // Zeros over the whole page.
  void Zero(long long page) {
    for (std::size_t i = At(page); i < At(page) + page_size_; ++i) bytes_[i] = 0;
  }
  // Zeros over a page, but for its first four bytes (an overflow page's link to the next).
  void ZeroTail(long long page) {
    for (std::size_t i = At(page) + 4; i < At(page) + page_size_; ++i) bytes_[i] = 0;
  }
  // The first cell pointer of a b-tree page moved by `by` bytes.
  void MoveFirstCellPointer(long long page, int by) {
    const bool interior = bytes_.at(At(page)) == 0x05 || bytes_.at(At(page)) == 0x02;
    const std::size_t at = At(page) + (interior ? 12 : 8);
    const int moved = U16(at) + by;
    bytes_[at] = static_cast<char>(moved >> 8);
    bytes_[at + 1] = static_cast<char>(moved & 0xff);
  }
  // The last byte of the first `text` on `page` replaced by `with`.
  void Alter(long long page, const std::string& text, char with) {
    const std::size_t at = bytes_.find(text, At(page));
    ASSERT_LT(at + text.size(), At(page) + page_size_) << text << " is not on page " << page;
    bytes_[at + text.size() - 1] = with;
  }
  // The overflow pages of each row of the table leaf `page` that has some, by rowid.
  std::map<long long, std::vector<long long>> OverflowPages(long long page) const {
    const std::size_t usable = page_size_;
    const std::size_t max_local = usable - 35;
    const std::size_t min_local = (usable - 12) * 32 / 255 - 23;
    std::map<long long, std::vector<long long>> out;
    for (int c = 0; c < U16(At(page) + 3); ++c) {
      std::size_t cell = At(page) + U16(At(page) + 8 + 2 * c);
      const auto payload = static_cast<std::size_t>(storetest::ReadVarint(bytes_, cell));
      const long long rowid = storetest::ReadVarint(bytes_, cell);
      if (payload <= max_local) continue;
      std::size_t local = min_local + (payload - min_local) % (usable - 4);
      if (local > max_local) local = min_local;
      for (long long next = U32(cell + local); next != 0 && out[rowid].size() < 100;
           next = U32(At(next))) {
        out[rowid].push_back(next);
      }
    }
    return out;
  }

 private:
  fs::path path_;
  std::string bytes_;
  std::size_t page_size_ = 0;
};

long long RootPage(const fs::path& path, const std::string& name) {
  return Peer(path).Int("SELECT rootpage FROM sqlite_master WHERE name='" + name + "'");
}

// The leaf of `table` that holds `rowid`.
long long LeafOf(const fs::path& path, const std::string& table, long long rowid) {
  for (const storetest::LeafPage& leaf : storetest::TableLeaves(path, table)) {
    if (std::find(leaf.rowids.begin(), leaf.rowids.end(), rowid) != leaf.rowids.end()) {
      return leaf.page;
    }
  }
  ADD_FAILURE() << "no leaf of " << table << " holds rowid " << rowid;
  return 0;
}

// "1 session", "2 sessions".
std::string Counted(int n, const std::string& thing) {
  return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

// When the damage is there.
enum class When {
  kAtStart,  // before the program starts
  kIdle,     // once it has started, nothing uploaded yet
  // While the first session's last batch is being uploaded: the cloud has accepted its three
  // batches, the last a moment before the damage is met.
  kUploading,
};

struct Case {
  const char* name;
  // Damages the copy at `path`.
  std::function<void(const fs::path& path)> damage;
  std::set<int> carried;  // the sessions whose uploads go on
  std::set<int> left;     // the sessions whose files are left behind (all or some)
  When when = When::kAtStart;
};

TEST(StoreDamagedFile, WhatAnyReadReturnsWholeAndAgreesGoesOnAndTheRestIsNamed) {
  qvtest::TempEnv env;
  // The data folder every case copies: "t0/spool" and "cN/spool" have paths of one length, so
  // that the copy's rows name its own files without moving a byte of the pages.
  const fs::path made = env.root() / "t0" / "spool" / "uploader_queue.sqlite";
  std::vector<std::string> s;
  storetest::CreateWithPageSize(made, 1024);
  {
    omb::CaptureSettings settings;
    settings.queue_db_path = made;
    omb::LocalSessionStore store;
    ASSERT_TRUE(store.Open(made));
    ASSERT_TRUE(store.EnsureSchema());
    for (int n = 0; n < kSessions; ++n) {
      s.push_back(RecordSession(store, settings, n));
      env.clock().Advance(minutes(10));
    }
    store.Close();
  }
  const auto rowid_of = [&](const std::string& table, const std::string& where) {
    return Peer(made).Int("SELECT rowid FROM " + table + " WHERE " + where);
  };
  const auto batch = [&](int session, int sequence) {
    return s[session] + "-batch-" + std::to_string(sequence);
  };

  const Case cases[] = {
      // Every row reads with a plain scan; the uploads' lookups by session id find nothing.
      {"the two index pages of the sessions table swapped",
       [&](const fs::path& path) {
         PageFile(path).Swap(RootPage(path, "sqlite_autoindex_local_sessions_1"),
                             RootPage(path, "sqlite_autoindex_local_sessions_2"));
       },
       {0, 1, 2, 3, 4, 5},
       {}},
      // The same once the program runs: the choice of the next upload finds nothing.
      {"the two index pages of the sessions table swapped while it runs",
       [&](const fs::path& path) {
         PageFile(path).Swap(RootPage(path, "sqlite_autoindex_local_sessions_1"),
                             RootPage(path, "sqlite_autoindex_local_sessions_2"));
       },
       {0, 1, 2, 3, 4, 5},
       {},
       When::kIdle},
      // One entry of the index on the sessions' upload status garbled ("pending" read as
      // "pendinx": its cell, not a copy left in the page's free space): every read of the
      // table is sound, and the look for sessions to finish would pass that session over.
      {"an entry of the sessions' upload-status index garbled",
       [&](const fs::path& path) {
         PageFile(path).Alter(RootPage(path, "idx_local_sessions_sync_status"),
                              std::string("\x03\x1b\x01pending", 10), 'x');
       },
       {0, 1, 2, 3, 4, 5},
       {}},
      // The status of the queue row of the third session's first batch garbled: nothing
      // fails, and that session's files would never be chosen.
      {"a garbled queue page",
       [&](const fs::path& path) {
         const std::string id = batch(2, 1);
         const long long leaf = LeafOf(path, "local_sync_queue",
                                       rowid_of("local_sync_queue", "batch_id='" + id + "'"));
         PageFile(path).Alter(leaf, id + id + "pending", 'x');
       },
       {0, 1, 2, 3, 4, 5},
       {}},
      // The root of the sessions table leads to garbage for its first leaf (the first two
      // sessions): no read reaches those rows, every other row is read.
      {"a bad cell pointer in the root of the sessions table",
       [&](const fs::path& path) {
         PageFile(path).MoveFirstCellPointer(RootPage(path, "local_sessions"), 7);
       },
       {2, 3, 4, 5},
       {0, 1}},
      // Seeks by rowid land on the wrong leaves; scans read them all.
      {"two leaves of the batches table swapped",
       [&](const fs::path& path) {
         const auto leaves = storetest::TableLeaves(path, "local_upload_batches");
         PageFile(path).Swap(leaves[1].page, leaves[leaves.size() - 2].page);
       },
       {0, 1, 2, 3, 4, 5},
       {}},
      // A leaf of laps (the first session's and the second's first two) read as batches and a
      // leaf of batches (the fourth session's last two) read as laps: neither is carried as
      // the other, and each goes on as what it is.
      {"a page of the laps table swapped with a page of the batches table",
       [&](const fs::path& path) {
         const long long laps = LeafOf(path, "local_laps",
                                       rowid_of("local_laps", "local_lap_id='" + s[1] + "-lap-1'"));
         const long long batches =
             LeafOf(path, "local_upload_batches",
                    rowid_of("local_upload_batches", "batch_id='" + batch(3, 2) + "'"));
         PageFile(path).Swap(laps, batches);
       },
       {0, 1, 2, 3, 4, 5},
       {}},
      // The tails of the first two session rows swapped: both read whole, stitched from
      // each other, and SQLite's check finds nothing.
      {"two overflow pages of session rows swapped",
       [&](const fs::path& path) {
         std::vector<long long> tails;
         for (int i : {0, 1}) {
           const long long rowid = rowid_of("local_sessions", "local_session_id='" + s[i] + "'");
           const auto chains = PageFile(path).OverflowPages(LeafOf(path, "local_sessions", rowid));
           ASSERT_EQ(chains.count(rowid), 1u);
           tails.push_back(chains.at(rowid).back());
         }
         PageFile(path).Swap(tails[0], tails[1]);
       },
       {2, 3, 4, 5},
       {0, 1}},
      // The tail of the third session's row zeroed: its texts end in zeros, its totals are 0.
      {"the last overflow page of a session row zeroed",
       [&](const fs::path& path) {
         const long long rowid = rowid_of("local_sessions", "local_session_id='" + s[2] + "'");
         const auto chains = PageFile(path).OverflowPages(LeafOf(path, "local_sessions", rowid));
         ASSERT_EQ(chains.count(rowid), 1u);
         PageFile(path).ZeroTail(chains.at(rowid).back());
       },
       {0, 1, 3, 4, 5},
       {2}},
      // A batch row that reads well-formed but whose digest is not its file's: SQLite's checks
      // find nothing, and its file would be sent with a digest the cloud refuses.
      {"the digest of a batch row garbled",
       [&](const fs::path& path) {
         const std::string of = "batch_id='" + batch(2, 1) + "'";
         const std::string sha =
             Peer(path).Text("SELECT payload_sha256 FROM local_upload_batches WHERE " + of);
         const long long leaf =
             LeafOf(path, "local_upload_batches", rowid_of("local_upload_batches", of));
         PageFile(path).Alter(leaf, sha, sha.back() == 'a' ? 'b' : 'a');
       },
       {0, 1, 2, 3, 4, 5},
       {2}},
      // The same with the row's file path: it names a file that is not there.
      {"the file path of a batch row garbled",
       [&](const fs::path& path) {
         const long long leaf = LeafOf(
             path, "local_upload_batches",
             rowid_of("local_upload_batches", "batch_id='" + batch(2, 1) + "'"));
         PageFile(path).Alter(leaf, s[2] + "/" + batch(2, 1) + ".json.gz", 'x');
       },
       {0, 1, 2, 3, 4, 5},
       {2}},
      // The laps table's root unreadable, or leading to the wrong pages: none or only some of the
      // laps read, every session still goes on with the totals of its drive.
      {"the root of the laps table zeroed",
       [&](const fs::path& path) { PageFile(path).Zero(RootPage(path, "local_laps")); },
       {0, 1, 2, 3, 4, 5},
       {}},
      {"a cell pointer out of the root page of the laps table",
       [&](const fs::path& path) {
         PageFile(path).MoveFirstCellPointer(RootPage(path, "local_laps"), 4000);
       },
       {0, 1, 2, 3, 4, 5},
       {}},
      {"the root of the laps table swapped with the root of the queue table",
       [&](const fs::path& path) {
         PageFile(path).Swap(RootPage(path, "local_laps"), RootPage(path, "local_sync_queue"));
       },
       {0, 1, 2, 3, 4, 5},
       {}},
      // The leaf with the row of the first session's last batch (and the second session's
      // first) goes bad just after the cloud accepted that batch: the row is gone from the
      // file, the run knows what it uploaded.
      {"damage met while uploading",
       [&](const fs::path& path) {
         PageFile(path).Garble(
             LeafOf(path, "local_upload_batches",
                    rowid_of("local_upload_batches", "batch_id='" + batch(0, 3) + "'")));
       },
       {0, 1, 2, 3, 4, 5},
       {1},
       When::kUploading},
  };

  int n = 0;
  for (const Case& c : cases) {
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
    std::set<std::string> handed_out;  // every batch the store offered for upload
    const auto offer = [&](omb::LocalSessionStore& store) {
      auto next = store.NextUploadableBatches("cloud", 10, false);
      for (const auto& b : next) handed_out.insert(b.batch_id);
      return next;
    };

    omb::LocalSessionStore store;
    std::string damaged;  // the file as the damage left it, when it was there at start
    if (c.when == When::kAtStart) {
      c.damage(path);
      damaged = qvtest::ReadText(path);
      StartStore(store, path);
    } else if (c.when == When::kIdle) {
      StartStore(store, path);
      c.damage(path);
    } else {
      // The sync worker's steps for the first session's three batches, the damage met as the
      // last one is marked synced.
      StartStore(store, path);
      for (int k = 1; k <= kFilesPerSession; ++k) {
        std::string id;
        for (const auto& b : offer(store)) {
          if (b.local_session_id == s[0]) id = b.batch_id;
        }
        ASSERT_EQ(id, batch(0, k));
        store.MarkBatchUploading(id);
        if (k == kFilesPerSession) c.damage(path);
        store.MarkBatchSynced(id);
      }
      // What the sync worker asks before it sends the session's finish.
      EXPECT_TRUE(store.IsBatchBuildComplete(s[0]));
      EXPECT_EQ(store.CountUnsyncedBatches(s[0]), 0);
      const std::optional<std::string> finish = omb::BuildIngestFinishDocument(store, s[0]);
      ASSERT_TRUE(finish.has_value());
      const nlohmann::json doc = nlohmann::json::parse(*finish);
      EXPECT_EQ(doc["upload_batch_count"], kFilesPerSession);
      EXPECT_EQ(doc["totals"]["laps"], 3);
    }
    // The first offer may come from the damaged file (damage found as the rows are handed
    // out), the second from the new database.
    offer(store);
    const auto next = offer(store);
    EXPECT_EQ(storetest::DamagedFilesIn(spool).size(), 1u) << "the damage was not found";
    if (storetest::DamagedFilesIn(spool).size() != 1u) continue;
    if (!damaged.empty()) {
      EXPECT_EQ(qvtest::ReadText(storetest::DamagedFilesIn(spool)[0]), damaged) << "not kept as it was";
    }
    const std::string notice = store.DamagedDatabaseNotice();

    // Nothing of a session left behind was offered.
    for (int i : c.left) {
      if (c.carried.count(i) > 0) continue;
      for (int k = 1; k <= kFilesPerSession; ++k) {
        EXPECT_EQ(handed_out.count(batch(i, k)), 0u) << batch(i, k);
      }
    }

    Peer peer(path);
    std::set<int> carried;
    int waiting = 0;
    std::set<std::string> named;
    for (int i = 0; i < kSessions; ++i) {
      const std::string of = "local_session_id='" + s[i] + "'";
      if (peer.Int("SELECT COUNT(*) FROM local_sessions WHERE " + of) == 0) continue;
      carried.insert(i);
      // Every batch carried is its own file, whole; every queue row says what its batch says.
      for (const auto& row : peer.Rows(
               "SELECT batch_id, sequence, payload_path, payload_size, payload_sha256, status, "
               "(SELECT COUNT(*) FROM local_sync_queue q WHERE q.batch_id = b.batch_id AND "
               "q.status = b.status AND q.payload_path = b.payload_path) "
               "FROM local_upload_batches b WHERE " +
               of)) {
        SCOPED_TRACE(row[0]);
        EXPECT_EQ(row[0], s[i] + "-batch-" + row[1]);
        EXPECT_EQ(fs::path(row[2]), spool / "sync_payloads" / s[i] / (row[0] + ".json.gz"));
        EXPECT_EQ(row[3], std::to_string(fs::file_size(row[2])));
        EXPECT_EQ(row[4], platform::Sha256Hex(omb::ReadFileBytes(row[2])));
        EXPECT_EQ(row[6], "1");
        named.insert(row[0]);
        if (row[5] != "synced") ++waiting;
        EXPECT_EQ(row[5], c.when == When::kUploading && i == 0 ? "synced" : "pending");
      }
      // The totals are the drive's (three laps, 45 samples), as its own row holds them,
      // however many of its laps could be read; the batch count says what is uploaded.
      EXPECT_EQ(
          peer.Rows(
              "SELECT total_laps, total_samples, upload_batch_count FROM local_sessions WHERE " +
              of),
          peer.Rows("SELECT 3, 45, (SELECT COUNT(*) FROM local_upload_batches WHERE " + of + ")"))
          << s[i];
    }
    EXPECT_EQ(carried, c.carried);
    std::set<int> left;
    int left_files = 0;
    for (int i = 0; i < kSessions; ++i) {
      for (int k = 1; k <= kFilesPerSession; ++k) {
        if (named.count(batch(i, k)) > 0) continue;
        left.insert(i);
        ++left_files;
      }
    }
    EXPECT_EQ(left, c.left);
    EXPECT_NE(notice.find("its " + Counted(waiting, "waiting upload") + " of " +
                          Counted(static_cast<int>(carried.size()), "session") +
                          " go on from the new database"),
              std::string::npos)
        << notice;
    if (left.empty()) {
      EXPECT_EQ(notice.find("could not be read"), std::string::npos) << notice;
    } else {
      EXPECT_NE(notice.find(Counted(static_cast<int>(left.size()), "session") + " with " +
                            Counted(left_files, "upload file") + " could not be read"),
                std::string::npos)
          << notice;
      for (int i : left) {
        EXPECT_NE(notice.find(s[i]), std::string::npos) << "not named: " << s[i] << "\n" << notice;
      }
    }
    // The uploads go on from there: the oldest carried session's lowest batch still waiting.
    EXPECT_FALSE(next.empty());
    if (next.empty()) continue;
    const int first = *std::find_if(c.carried.begin(), c.carried.end(),
                                    [&](int i) { return !(c.when == When::kUploading && i == 0); });
    EXPECT_EQ(next[0].local_session_id, s[first]);
  }
}

}  // namespace

namespace {

// What the store writes is never taken for damage: a session whose context holds texts that
// are not UTF-8 (the simulator's names are passed on as it gives them), no driver id, a negative
// session number, ratings that are no number and a result list is handed out for upload, and
// carried whole when its file is found damaged elsewhere.
TEST(StoreDamagedFile, RowsTheStoreWroteAreNeverTakenForDamage) {
  qvtest::TempEnv env;
  const fs::path path = env.root() / "Quorvalen" / "spool" / "uploader_queue.sqlite";
  omb::CaptureSettings settings;
  settings.queue_db_path = path;
  settings.auth_user_id = "user-7";
  std::vector<std::string> s;
  {
    omb::LocalSessionStore store;
    ASSERT_TRUE(store.Open(path));
    ASSERT_TRUE(store.EnsureSchema());
    for (int n = 0; n < 2; ++n) {
      omb::SimFrame f = Frames::Of(n);
      omb::SessionContext& c = f.context;
      c.track_display_name = "Aut\xF3" "dromo \xFF\xFE";
      c.car_display_name = n == 0 ? "Caf\xE9 Racer" : "";
      c.series_name_raw = "S\xE9rie";
      c.car_number = "\xA7" "7";
      c.license_string = "A 4.\xFF";
      c.driver_user_id = n == 0 ? "" : "x12";
      c.session_num = -1;
      c.car_class_id = -1;
      c.iracing_safety_rating = n == 0 ? std::numeric_limits<double>::quiet_NaN()
                                       : std::numeric_limits<double>::infinity();
      c.is_ranked_raw = n == 0;
      c.race_results_positions = nlohmann::json::parse(R"([{"pos":1,"time":-1.5,"name":"A"}])");
      c.raw_setup_json = R"({"tyres":"soft"})";
      const omb::LocalSessionIds ids = store.OpenSession(f, settings);
      store.CloseLap(ids.local_lap_id, 101.0, true, "", "outlap", 1.0);
      store.CloseSession(ids.local_session_id, f, "disconnect");
      ASSERT_TRUE(store.BuildUploadBatches(ids.local_session_id, settings, 65536));
      s.push_back(ids.local_session_id);
      env.clock().Advance(minutes(10));
    }
    // Judged as they are handed out: they agree.
    const auto next = store.NextUploadableBatches("cloud", 10, false);
    EXPECT_EQ(next.size(), 2u);
    store.Close();
    EXPECT_TRUE(storetest::DamagedFilesIn(path.parent_path()).empty()) << "taken for damage";
  }
  PageFile(path).Swap(RootPage(path, "sqlite_autoindex_local_sessions_1"),
                      RootPage(path, "sqlite_autoindex_local_sessions_2"));
  omb::LocalSessionStore store;
  StartStore(store, path);
  ASSERT_EQ(storetest::DamagedFilesIn(path.parent_path()).size(), 1u);
  EXPECT_NE(store.DamagedDatabaseNotice().find("its 2 waiting uploads of 2 sessions go on"),
            std::string::npos)
      << store.DamagedDatabaseNotice();
  EXPECT_EQ(store.NextUploadableBatches("cloud", 10, false).size(), 2u);
}

}  // namespace
