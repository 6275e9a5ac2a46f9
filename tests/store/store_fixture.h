#pragma once
// A store opened on a fresh file in a temporary app-data root, and a second, independent
// connection to the same file for checking what is committed.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/store/store.h"
#include "tests/support/patience.h"
#include "tests/support/temp_env.h"

namespace storetest {

// A plain connection; Text/Int/Real read the first column of the first row.
class Peer {
 public:
  explicit Peer(const std::filesystem::path& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db_, qvtest::kPatienceMs);
  }
  ~Peer() { sqlite3_close(db_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  sqlite3* db() const { return db_; }

  void Exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }

  // Takes the database's write lock as another program would. The store's own writes hold it
  // up to a second at a time, longer on a loaded machine: the lock is tried again until a
  // generous deadline rather than only for the busy timeout.
  void TakeWriteLock() {
    const auto deadline = std::chrono::steady_clock::now() + qvtest::kPatience;
    int rc = SQLITE_BUSY;
    while ((rc = sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr)) == SQLITE_BUSY &&
           std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_EQ(rc, SQLITE_OK) << "BEGIN IMMEDIATE: " << sqlite3_errmsg(db_);
  }

  // Every row as texts; NULL becomes "<null>".
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const unsigned char* t = sqlite3_column_text(s, i);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "<null>");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(s);
    return out;
  }

  std::string Text(const std::string& sql) {
    auto rows = Rows(sql);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  }
  long long Int(const std::string& sql) { return std::stoll(Text(sql)); }
  double Real(const std::string& sql) { return std::stod(Text(sql)); }

  std::vector<std::string> Columns(const std::string& table) {
    std::vector<std::string> names;
    for (auto& row : Rows("PRAGMA table_info(" + table + ")")) names.push_back(row[1]);
    return names;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The page size of the database file `bytes`.
inline std::size_t PageSize(const std::string& bytes) {
  const std::size_t size = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
  return size == 1 ? 65536 : size;
}

// Makes a new database file with pages of `size` bytes: the store's tables then span more pages
// with a few rows (the store keeps the page size of the file it opens).
inline void CreateWithPageSize(const std::filesystem::path& path, int size) {
  std::filesystem::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const std::string sql = "PRAGMA page_size=" + std::to_string(size) + "; CREATE TABLE made(x); DROP TABLE made;";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// Overwrites each page named of the database file itself with garbage (what its WAL holds is
// left as it is). The file must not be open.
inline void GarblePages(const std::filesystem::path& path, const std::vector<long long>& pages) {
  std::string bytes = qvtest::ReadText(path);
  ASSERT_GT(bytes.size(), 100u);
  const std::size_t page = PageSize(bytes);
  for (long long number : pages) {
    ASSERT_GT(number, 1);
    const std::size_t at = static_cast<std::size_t>(number - 1) * page;
    ASSERT_LE(at + page, bytes.size());
    for (std::size_t i = at; i < at + page; ++i) bytes[i] = static_cast<char>(i * 151 + 3);
  }
  qvtest::WriteText(path, bytes);
}

// Damages a database file as a failing disk would, leaving its header and schema page intact:
// each page named is overwritten with garbage. The file must not be open.
inline void DamagePages(const std::filesystem::path& path, const std::vector<long long>& pages) {
  Peer(path).Exec("PRAGMA wal_checkpoint(TRUNCATE);");
  GarblePages(path, pages);
}

// The pages the WAL file of a database holds, the first page left out.
inline std::vector<long long> PagesInWal(const std::filesystem::path& path) {
  const std::string wal = qvtest::ReadText(path.string() + "-wal");
  auto u32 = [&](std::size_t at) {
    long long v = 0;
    for (std::size_t i = at; i < at + 4; ++i) v = (v << 8) | static_cast<unsigned char>(wal[i]);
    return v;
  };
  std::set<long long> pages;
  if (wal.size() < 32) return {};
  const auto page = static_cast<std::size_t>(u32(8));
  for (std::size_t frame = 32; frame + 24 + page <= wal.size(); frame += 24 + page) {
    if (u32(frame) > 1) pages.insert(u32(frame));
  }
  return {pages.begin(), pages.end()};
}

// The root page of each table or index named (`type` "table" or "index") damaged.
inline void DamageRootPages(const std::filesystem::path& path, const std::string& type,
                            const std::vector<std::string>& names) {
  std::vector<long long> roots;
  {
    Peer peer(path);
    for (const std::string& name : names) {
      roots.push_back(peer.Int("SELECT rootpage FROM sqlite_master WHERE type='" + type + "' AND name='" +
                               name + "'"));
    }
  }
  DamagePages(path, roots);
}

// A leaf page of a table and the rowids of its rows.
struct LeafPage {
  long long page = 0;
  std::vector<long long> rowids;
};

// SQLite's variable-length integer at `at`, which is moved past it.
inline long long ReadVarint(const std::string& bytes, std::size_t& at) {
  unsigned long long v = 0;
  for (int i = 0; i < 9; ++i) {
    const auto b = static_cast<unsigned char>(bytes.at(at++));
    if (i == 8) return static_cast<long long>((v << 8) | b);
    v = (v << 7) | (b & 0x7f);
    if ((b & 0x80) == 0) break;
  }
  return static_cast<long long>(v);
}

// Adds the leaves under table b-tree page `number` of the file `bytes`, in rowid order.
inline void CollectLeaves(const std::string& bytes, long long number, std::vector<LeafPage>& out) {
  const std::size_t page = PageSize(bytes);
  const std::size_t at = static_cast<std::size_t>(number - 1) * page;
  auto u16 = [&](std::size_t i) {
    return (static_cast<unsigned char>(bytes.at(i)) << 8) | static_cast<unsigned char>(bytes.at(i + 1));
  };
  auto u32 = [&](std::size_t i) { return (static_cast<long long>(u16(i)) << 16) | u16(i + 2); };
  const int type = static_cast<unsigned char>(bytes.at(at));
  const int cells = u16(at + 3);
  if (type == 0x0d) {  // a leaf: each cell is the payload's size, the rowid, the payload
    LeafPage leaf{number, {}};
    for (int c = 0; c < cells; ++c) {
      std::size_t cell = at + u16(at + 8 + 2 * c);
      ReadVarint(bytes, cell);
      leaf.rowids.push_back(ReadVarint(bytes, cell));
    }
    out.push_back(std::move(leaf));
    return;
  }
  ASSERT_EQ(type, 0x05) << "page " << number << " is not a table b-tree page";
  for (int c = 0; c < cells; ++c) CollectLeaves(bytes, u32(at + u16(at + 12 + 2 * c)), out);
  CollectLeaves(bytes, u32(at + 8), out);
}

// The leaves of `table` in rowid order (its root alone when that is a leaf). The file must not
// be open.
inline std::vector<LeafPage> TableLeaves(const std::filesystem::path& path, const std::string& table) {
  long long root = 0;
  {
    Peer peer(path);
    root = peer.Int("SELECT rootpage FROM sqlite_master WHERE type='table' AND name='" + table + "'");
    peer.Exec("PRAGMA wal_checkpoint(TRUNCATE);");
  }
  std::vector<LeafPage> leaves;
  CollectLeaves(qvtest::ReadText(path), root, leaves);
  return leaves;
}

inline void DamageTables(const std::filesystem::path& path, const std::vector<std::string>& tables) {
  DamageRootPages(path, "table", tables);
}

// Only indexes damaged: every row of their tables still reads with a scan of the table.
inline void DamageIndexes(const std::filesystem::path& path, const std::vector<std::string>& indexes) {
  DamageRootPages(path, "index", indexes);
}

// The damaged databases kept aside in `folder` (SQLite's "-wal" and "-shm" files beside them
// and the marker of a carry not done yet left out).
inline std::vector<std::filesystem::path> DamagedFilesIn(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> kept;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find("damaged") != std::string::npos && name.find("-wal") == std::string::npos &&
        name.find("-shm") == std::string::npos && name.find("-carry") == std::string::npos) {
      kept.push_back(entry.path());
    }
  }
  return kept;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : path_(env_.root() / "Quorvalen" / "spool" / "uploader_queue.sqlite") {}

  void OpenStore() {
    ASSERT_TRUE(store_.Open(path_));
    ASSERT_TRUE(store_.EnsureSchema());
    store_.ResetUploadingToPending();
    store_.RecoverInterrupted();
  }

  void SetUp() override { OpenStore(); }

  // A frame with a full player identity.
  static omb::SimFrame Frame() {
    omb::SimFrame f;
    f.connected = true;
    f.on_track = true;
    f.lap = 1;
    f.session_time = 100.0;
    omb::SessionContext& c = f.context;
    c.track_id = "Road Atlanta";
    c.track_display_name = "Michelin Raceway Road Atlanta";
    c.track_config_name = "Full Course";
    c.car_id = 67;
    c.car_display_name = "Mazda MX-5 Cup";
    c.car_class_id = 74;
    c.car_class_name = "MX-5 Cup";
    c.driver_user_name = "Ana Diaz";
    c.driver_user_id = "123456";
    c.session_type = "Practice";
    c.session_num = 0;
    c.context_quality = "complete";
    return f;
  }

  qvtest::TempEnv env_;
  std::filesystem::path path_;
  omb::LocalSessionStore store_;
};

}  // namespace storetest
