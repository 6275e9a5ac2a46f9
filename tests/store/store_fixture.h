#pragma once
// A store opened on a fresh file in a temporary app-data root, and a second, independent
// connection to the same file for checking what is committed.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture/store/store.h"
#include "tests/support/temp_env.h"

namespace storetest {

// A plain connection; Text/Int/Real read the first column of the first row.
class Peer {
 public:
  explicit Peer(const std::filesystem::path& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db_, 2000);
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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

// Damages a database file as a failing disk would, leaving its header and schema page intact:
// the root page of each table or index named (`type` "table" or "index") is overwritten with
// garbage. The file must not be open.
inline void DamageRootPages(const std::filesystem::path& path, const std::string& type,
                            const std::vector<std::string>& names) {
  std::vector<long long> roots;
  {
    Peer peer(path);
    for (const std::string& name : names) {
      roots.push_back(peer.Int("SELECT rootpage FROM sqlite_master WHERE type='" + type + "' AND name='" +
                               name + "'"));
    }
    peer.Exec("PRAGMA wal_checkpoint(TRUNCATE);");
  }
  std::string bytes = qvtest::ReadText(path);
  ASSERT_GT(bytes.size(), 100u);
  std::size_t page = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
  if (page == 1) page = 65536;
  for (long long root : roots) {
    ASSERT_GT(root, 1);
    const std::size_t at = static_cast<std::size_t>(root - 1) * page;
    ASSERT_LE(at + page, bytes.size());
    for (std::size_t i = at; i < at + page; ++i) bytes[i] = static_cast<char>(i * 151 + 3);
  }
  qvtest::WriteText(path, bytes);
}

inline void DamageTables(const std::filesystem::path& path, const std::vector<std::string>& tables) {
  DamageRootPages(path, "table", tables);
}

// Only indexes damaged: every row of their tables still reads with a scan of the table.
inline void DamageIndexes(const std::filesystem::path& path, const std::vector<std::string>& indexes) {
  DamageRootPages(path, "index", indexes);
}

// The damaged databases kept aside in `folder` (SQLite's "-wal" and "-shm" files beside them
// left out).
inline std::vector<std::filesystem::path> DamagedFilesIn(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> kept;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find("damaged") != std::string::npos && name.find("-wal") == std::string::npos &&
        name.find("-shm") == std::string::npos) {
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
