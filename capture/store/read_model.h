#pragma once
// The read model: a second SQLite database (workspace_local_read.sqlite) of ready-made
// summaries for the user interface, which reads the file with its own connection. One row per
// session (sessions_read), per lap (analysis_rows_read), one scored run per session with laps
// (runs_read), one roll-up per day (session_days_read) and one inventory row (sync_inventory).
//
// Everything is derived from the upload queue database, attached under the schema name `src`
// while a rebuild or refresh runs. Each rebuild or refresh is one transaction that writes the
// read database and only reads the queue's last commit (in WAL mode that takes no lock the
// queue's writers wait for, so the recording is never held up by a refresh); the connection
// waits for a busy read database as long as the queue store does
// (LocalSessionStore::kBusyTimeoutMs). Call RefreshSession after the store has committed its
// writes for the session (LocalSessionStore::WaitForWrites).
//
// Thread use: one thread at a time (the engine's at its start, then the one that finishes
// closed captures); the object holds no lock.

#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace omb {

class LocalReadModel {
 public:
  LocalReadModel() = default;
  ~LocalReadModel();
  LocalReadModel(const LocalReadModel&) = delete;
  LocalReadModel& operator=(const LocalReadModel&) = delete;

  // Keeps the queue path, creates the read database's folder (a failure there is ignored) and
  // opens or creates the file. True when the read database is open.
  bool Open(const std::filesystem::path& read_db_path, const std::filesystem::path& queue_db_path);
  // Connection settings, tables, the inventory row and user_version 1. False at the first
  // statement that fails, or without a connection.
  bool EnsureSchema();
  // Rebuilds every table from the queue database in one transaction. True when the attach
  // and the transaction start succeeded (statements failing after that are skipped).
  bool RebuildAll();
  // The same for one session, then the day rows and the inventory.
  bool RefreshSession(const std::string& local_session_id);

  // The steps below run inside RebuildAll / RefreshSession; the first and the last need the
  // queue database attached as `src`.
  // The session's sessions_read, analysis_rows_read and runs_read rows. False without a
  // connection or with an empty id, else true.
  bool UpsertSession(const std::string& local_session_id);
  // Rewrites session_days_read from runs_read. True when the day rows were written.
  bool RebuildSessionDays();
  // The counts and the watermark of the inventory row. True when the row was updated.
  bool UpdateSyncInventory();

  void Close();

 private:
  struct SessionStatements;
  // Attaches `src` and starts the write transaction; on failure nothing stays attached.
  bool Begin();
  // Commits (rolls back when the commit fails, so the connection never stays inside a
  // transaction) and detaches `src`.
  void End();
  static void UpsertSessionWith(SessionStatements& statements, const std::string& local_session_id);

  sqlite3* db_ = nullptr;
  std::filesystem::path queue_db_path_;
};

}  // namespace omb
