#pragma once
// A large queue database for the store's benchmarks: 2,000 closed sessions of 20 laps and 10
// batches each, their rows as long as the simulator's context makes them (a session row is
// about 33 KB, its variable list spilling over eight overflow pages), 1 % of them waiting to
// upload. No sample rows; QueueHistoryUnder gives the waiting batches their files.

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "capture/store/sqlite_util.h"
#include "capture/store/store.h"
#include "platform/sha256.h"

namespace qvbench {

inline constexpr int kQueueHistorySessions = 2000;
inline constexpr int kQueueHistoryLaps = 20;
inline constexpr int kQueueHistoryBatches = 10;

inline std::string QueueHistorySessionId(int n) {
  char text[80];
  std::snprintf(text, sizeof text, "session-local-cap_20260101_000000_%06d_%010x", n,
                static_cast<unsigned>(n));
  return text;
}

// Makes the file at `p`: one session recorded through the store, the others its copies under
// their own ids, with laps, batches and queue rows written straight in.
inline void MakeQueueHistory(const std::filesystem::path& p) {
  omb::LocalSessionStore store;
  omb::CaptureSettings settings;
  store.Open(p);
  store.EnsureSchema();
  omb::SimFrame f;
  f.connected = f.on_track = true;
  f.lap = 1;
  omb::SessionContext& c = f.context;
  c.track_id = "Spa-Francorchamps";
  c.track_display_name = "Circuit de Spa-Francorchamps";
  c.car_id = 169;
  c.car_display_name = "Porsche 911 GT3 R";
  c.driver_user_name = "Ana Diaz";
  c.driver_user_id = "123456";
  c.session_type = "Practice";
  c.available_variables_json = "[";
  for (int i = 0; i < 1200; ++i) {
    c.available_variables_json +=
        (i ? ",\"" : "\"") + std::string("Variable_") + std::to_string(i) + "\"";
  }
  c.available_variables_json += "]";
  const omb::LocalSessionIds ids = store.OpenSession(f, settings);
  store.CloseSession(ids.local_session_id, f, "disconnect");
  store.CommitOpenTransaction();
  store.Close();
  sqlite3* db = nullptr;
  sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  omb::ExecSql(db, "BEGIN;");
  omb::ExecSql(db, "CREATE TEMP TABLE one AS SELECT * FROM local_sessions;");
  omb::ExecSql(db, "DELETE FROM local_laps; DELETE FROM local_sessions;");
  omb::SqlStatement session(db, "INSERT INTO local_sessions SELECT * FROM temp.one;");
  omb::SqlStatement rename(
      db,
      "UPDATE temp.one SET local_session_id=?1, local_capture_id=substr(?1,9), "
      "sync_status=?2, upload_batch_count=10");
  omb::SqlStatement lap(
      db,
      "INSERT INTO local_laps (local_lap_id,local_session_id,lap_number,status,"
      "sample_count,created_at,updated_at) VALUES (?1,?2,?3,'closed',1000,"
      "'2026-01-01T00:00:00Z','2026-01-01T00:00:00Z')");
  omb::SqlStatement batch(
      db,
      "INSERT INTO local_upload_batches (batch_id,local_session_id,sequence,batch_kind,"
      "status,payload_path,payload_sha256,payload_size,created_at) VALUES (?1,?2,?3,"
      "CASE ?3 WHEN 1 THEN 'laps' ELSE 'samples' END,?4,'/spool/sync_payloads/'||?2||"
      "'/'||?1||'.json.gz',lower(hex(randomblob(32))),500000,'2026-01-01T00:00:00Z')");
  omb::SqlStatement queue(
      db,
      "INSERT INTO local_sync_queue (entity_type,entity_id,batch_id,status,payload_path,"
      "payload_sha256,payload_size,created_at) VALUES ('batch',?1,?1,?2,'p','s',500000,"
      "'2026-01-01T00:00:00Z')");
  for (int n = 0; n < kQueueHistorySessions; ++n) {
    const std::string id = QueueHistorySessionId(n);
    const bool waiting = n >= kQueueHistorySessions - kQueueHistorySessions / 100;
    const char* status = waiting ? "pending" : "synced";
    sqlite3_reset(rename.get());
    omb::BindText(rename.get(), 1, id);
    omb::BindText(rename.get(), 2, waiting ? "pending" : "finished");
    rename.Step();
    sqlite3_reset(session.get());
    session.Step();
    for (int l = 1; l <= kQueueHistoryLaps; ++l) {
      sqlite3_reset(lap.get());
      omb::BindText(lap.get(), 1, omb::MakeLapId(id, l));
      omb::BindText(lap.get(), 2, id);
      omb::BindInt(lap.get(), 3, l);
      lap.Step();
    }
    for (int b = 1; b <= kQueueHistoryBatches; ++b) {
      const std::string batch_id = id + "-batch-" + std::to_string(b);
      sqlite3_reset(batch.get());
      omb::BindText(batch.get(), 1, batch_id);
      omb::BindText(batch.get(), 2, id);
      omb::BindInt(batch.get(), 3, b);
      omb::BindText(batch.get(), 4, status);
      batch.Step();
      sqlite3_reset(queue.get());
      omb::BindText(queue.get(), 1, batch_id);
      omb::BindText(queue.get(), 2, status);
      queue.Step();
    }
  }
  omb::ExecSql(db, "COMMIT;");
  omb::ExecSql(db, "PRAGMA wal_checkpoint(TRUNCATE);");
  sqlite3_close(db);
}

// Gives the waiting batches of the file at `p` files of their own in their session folders
// beside it (the rows name them, with their size and digest), so that the choice of the next
// batches hands them out.
inline void GiveWaitingBatchesFiles(const std::filesystem::path& p) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  std::vector<std::pair<std::string, std::string>> waiting;
  {
    omb::SqlStatement q(db,
                        "SELECT batch_id, local_session_id FROM local_upload_batches "
                        "WHERE status = 'pending'");
    while (q.Step() == SQLITE_ROW) {
      waiting.emplace_back(omb::ColumnText(q.get(), 0), omb::ColumnText(q.get(), 1));
    }
  }
  omb::ExecSql(db, "BEGIN;");
  for (const auto& [batch, session] : waiting) {
    const std::filesystem::path file =
        p.parent_path() / "sync_payloads" / session / (batch + ".json.gz");
    std::filesystem::create_directories(file.parent_path());
    const std::string bytes = "the body of " + batch;
    std::FILE* out = std::fopen(file.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
    for (const char* table : {"local_upload_batches", "local_sync_queue"}) {
      omb::SqlStatement set(db, (std::string("UPDATE ") + table +
                                 " SET payload_path=?1, payload_sha256=?2, payload_size=?3 "
                                 "WHERE batch_id=?4")
                                    .c_str());
      omb::BindText(set.get(), 1, file.string());
      omb::BindText(set.get(), 2, platform::Sha256Hex(bytes));
      omb::BindInt(set.get(), 3, static_cast<std::int32_t>(bytes.size()));
      omb::BindText(set.get(), 4, batch);
      set.Step();
    }
  }
  omb::ExecSql(db, "COMMIT;");
  sqlite3_close(db);
}

// The history under `root` (its spool/uploader_queue.sqlite), its waiting batches with files of
// their own, made on the first call of the program; its path.
inline std::filesystem::path QueueHistoryUnder(const std::filesystem::path& root) {
  static const std::filesystem::path path = [&] {
    const std::filesystem::path p = root / "spool" / "uploader_queue.sqlite";
    MakeQueueHistory(p);
    GiveWaitingBatchesFiles(p);
    return p;
  }();
  return path;
}

}  // namespace qvbench
