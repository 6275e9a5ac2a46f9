/*
 * Sets up capture sessions for batch tests and gives an independent view of what their batches
 * should contain. BatchTest opens and closes a session through the store, then its Writer adds
 * laps and samples by SQL on the same database file. A test next runs a build and compares the
 * unzipped file text with rows the Writer reads back. The order matters: the session must be
 * committed before the Writer touches its rows, and a lap's id comes from AddLap before samples
 * can be attached to it.
 */
#pragma once
// Sessions with laps and samples written straight into the queue database (so that every
// column value is under the test's control), and readers of the batch files.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "capture/store/batch_file.h"
#include "capture/store/store.h"
#include "capture/store/upload_batch.h"
#include "tests/store/store_fixture.h"
#include "tests/support/fake_cloud_server.h"

namespace storetest {

// One sample row in document order; nullopt is NULL.
using SampleValues = std::array<std::optional<double>, omb::kSampleColumnCount>;

// No column is NULL here. Steps of 0.125 are exact in binary, so real values survive storage
// unchanged. Index 2 gives session time 1032 and lap time 32, as if samples were 16 ms apart.
inline SampleValues DefaultSample(int index) {
  SampleValues v;
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.125 * static_cast<double>(i) + 10.5;
  v[0] = index;             // sample_index
  v[1] = 1000 + index * 16;  // session_time_ms
  v[2] = index * 16;         // lap_time_ms
  v[11] = 3;                 // gear
  v[20] = 1;                 // on_track
  v[21] = 3;                 // track_surface
  return v;
}

// Works through its own Peer on the database path, not through the store, so its reads do not
// depend on the code under test.
class Writer {
 public:
  explicit Writer(const std::filesystem::path& db_path) : peer_(db_path) {}
  Peer& peer() { return peer_; }

  // A lap row; NULL invalid reason unless given.
  std::string AddLap(const std::string& session, int lap_number, const std::string& status,
                     std::optional<std::string> invalid_reason = std::nullopt) {
    // The id depends only on session and number, so a lap number can be used once per session; lap
    // 2 of session "s" is "s-lap-2".
    const std::string lap_id = session + "-lap-" + std::to_string(lap_number);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(peer_.db(),
                       "INSERT INTO local_laps (local_lap_id,local_session_id,lap_number,status,"
                       "lap_time_seconds,sample_count,valid,invalid_reason,track_wetness_max,"
                       "created_at,updated_at) VALUES (?,?,?,?,?,?,?,?,?,'t','t')",
                       -1, &s, nullptr);
    sqlite3_bind_text(s, 1, lap_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, session.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 3, lap_number);
    sqlite3_bind_text(s, 4, status.c_str(), -1, SQLITE_TRANSIENT);
    // Each lap gets its own time, exact in binary: lap 1 has 91.25.
    sqlite3_bind_double(s, 5, 90.0 + lap_number + 0.25);
    // The stored count stays 0 even after AddSamples, so it does not tell how many sample rows
    // exist.
    sqlite3_bind_int(s, 6, 0);
    sqlite3_bind_int(s, 7, 1);
    if (invalid_reason) {
      sqlite3_bind_text(s, 8, invalid_reason->c_str(), -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(s, 8);
    }
    sqlite3_bind_double(s, 9, 0.3);
    // EXPECT is used because ASSERT macros cannot return from a function with a result. If the
    // prepare failed, s is null and the step fails here too.
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(peer_.db());
    sqlite3_finalize(s);
    return lap_id;
  }

  void AddSamples(const std::string& session, const std::string& lap_id, int count,
                  const std::function<SampleValues(int)>& make = DefaultSample) {
    // Column names come from kSampleColumns in order, so element i of a SampleValues array lands
    // in column i.
    std::string sql = "INSERT INTO local_lap_samples (local_session_id,local_lap_id,created_at";
    for (const char* c : omb::kSampleColumns) sql += std::string(",") + c;
    sql += ") VALUES (?,?,'t'";
    for (std::size_t i = 0; i < omb::kSampleColumnCount; ++i) sql += ",?";
    sql += ")";
    // One transaction covers all rows; otherwise each insert would commit by itself, which is slow
    // for laps of thousands of samples.
    peer_.Exec("BEGIN");
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(peer_.db(), sql.c_str(), -1, &s, nullptr);
    for (int n = 0; n < count; ++n) {
      const SampleValues v = make(n);
      sqlite3_bind_text(s, 1, session.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 2, lap_id.c_str(), -1, SQLITE_TRANSIENT);
      for (std::size_t i = 0; i < v.size(); ++i) {
        // SQLite parameters count from 1 and the first two are the ids, so element 0 binds to 3
        // and element 11 to 14.
        const int p = static_cast<int>(i) + 3;
        if (!v[i]) {
          sqlite3_bind_null(s, p);
        } else if (omb::IsSampleIntegerColumn(i)) {
          // Binding 64 bits lets a test store integers beyond 32 bits; a fraction is dropped by
          // the cast.
          sqlite3_bind_int64(s, p, static_cast<long long>(*v[i]));
        } else {
          sqlite3_bind_double(s, p, *v[i]);
        }
      }
      EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(peer_.db());
      // The statement must be reset before it can be bound and run again. Old bindings survive a
      // reset, which is why NULL is bound explicitly above.
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    peer_.Exec("COMMIT");
  }

  // The lap's rows as the batch document should carry them, read independently.
  nlohmann::json ExpectedRows(const std::string& lap_id) {
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < omb::kSampleColumnCount; ++i) {
      sql += (i ? "," : "") + std::string(omb::kSampleColumns[i]);
    }
    // Without ORDER BY the row order would be unspecified, and the comparison depends on it.
    sql += " FROM local_lap_samples WHERE local_lap_id=? ORDER BY sample_index";
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(peer_.db(), sql.c_str(), -1, &s, nullptr);
    sqlite3_bind_text(s, 1, lap_id.c_str(), -1, SQLITE_TRANSIENT);
    nlohmann::json rows = nlohmann::json::array();
    while (sqlite3_step(s) == SQLITE_ROW) {
      nlohmann::json row = nlohmann::json::array();
      for (int i = 0; i < static_cast<int>(omb::kSampleColumnCount); ++i) {
        // NULL is tested first because the numeric readers would turn it into 0.
        if (sqlite3_column_type(s, i) == SQLITE_NULL) {
          row.push_back(nullptr);
        } else if (omb::IsSampleIntegerColumn(static_cast<std::size_t>(i))) {
          // This reads the low 32 bits, so a stored 4294967297 is expected as 1.
          row.push_back(sqlite3_column_int(s, i));
        } else {
          // Kept as a floating-point JSON value, a whole number is written as 2.0 and not 2.
          row.push_back(sqlite3_column_double(s, i));
        }
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(s);
    return rows;
  }

 private:
  Peer peer_;
};

// The unzipped text of a batch file ("" when it is missing or not a valid gzip file).
inline std::string BatchText(const std::filesystem::path& path) {
  return qvtest::Gunzip(omb::ReadFileBytes(path)).value_or("");
}

class BatchTest : public StoreTest {
 protected:
  // The base set-up runs first, so the store fixture is ready before the Writer opens path_.
  void SetUp() override {
    StoreTest::SetUp();
    settings_.queue_db_path = path_;
    writer_ = std::make_unique<Writer>(path_);
  }

  Writer& w() { return *writer_; }

  // A session row with no laps (the lap opened with it is removed).
  std::string NewSession() {
    omb::LocalSessionIds ids = store_.OpenSession(Frame(), settings_);
    EXPECT_FALSE(ids.local_session_id.empty());
    store_.CommitOpenTransaction();  // the session's rows are written behind
    // Removing the opening lap leaves the lap numbers free for AddLap and keeps it out of the
    // expected documents.
    writer_->peer().Exec("DELETE FROM local_laps WHERE local_session_id='" + ids.local_session_id +
                        "'");
    store_.CloseSession(ids.local_session_id, Frame(), "test");
    store_.CommitOpenTransaction();
    return ids.local_session_id;
  }

  // Only computes the path, beside the database file, and creates nothing. An empty session id
  // gives the sync_payloads folder itself.
  std::filesystem::path PayloadDir(const std::string& session) {
    return path_.parent_path() / "sync_payloads" / session;
  }

  omb::CaptureSettings settings_;
  // Held by pointer because it is created in SetUp; w() must not be called before that.
  std::unique_ptr<Writer> writer_;
};

}  // namespace storetest
