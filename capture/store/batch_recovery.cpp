// Recovery of batch builds that a crash interrupted between their file writes and the commit
// of their rows: the files go, the session is built again. Only the folders of this database's
// sessions are looked at.

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "capture/store/sqlite_util.h"
#include "capture/store/store.h"
#include "capture/store/upload_batch.h"

namespace omb {

namespace fs = std::filesystem;

std::vector<std::string> LocalSessionStore::SessionsAwaitingBatches() {
  std::vector<std::string> out;
  ReplaceDamageMet();
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return out;
  WriteQueuedSamplesLocked();
  // A capture discarded at its close (too short, no completed lap) has no batches on purpose.
  SqlStatement q(db_,
                 "SELECT s.local_session_id FROM local_sessions s WHERE s.status='closed' AND "
                 "s.sync_status='not_started' AND NOT EXISTS (SELECT 1 FROM local_upload_batches "
                 "b WHERE b.local_session_id=s.local_session_id) AND COALESCE(CASE WHEN "
                 "json_valid(s.manifest_json) THEN json_extract(s.manifest_json, '$.close_reason') "
                 "END, '') NOT LIKE 'discarded\\_%' ESCAPE '\\' ORDER BY s.started_at, "
                 "s.local_session_id");
  if (!q) return out;
  while (q.Step() == SQLITE_ROW) out.push_back(ColumnText(q.get(), 0));
  return out;
}

std::int32_t LocalSessionStore::RemoveOrphanPayloads(const CaptureSettings& settings) {
  // A damaged file's files are carried (named by the new database's rows) first.
  ReplaceDamageMet();
  // A build holds this lock from its first file to its commit: no file of a running build is
  // taken for an orphan.
  std::lock_guard<std::mutex> build_lock(build_mutex_);
  std::set<std::string> named;
  std::set<std::string> sessions;
  fs::path queue_path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_ == nullptr) return 0;
    WriteQueuedSamplesLocked();
    // Both tables name the files; a file either names is kept. A file is named by its session
    // folder and file name: a data folder moved elsewhere keeps its rows' older paths.
    for (const char* sql : {"SELECT payload_path FROM local_upload_batches",
                            "SELECT payload_path FROM local_sync_queue WHERE payload_path IS NOT NULL"}) {
      SqlStatement q(db_, sql);
      if (!q) return 0;  // unsure what is named: remove nothing
      int rc;
      while ((rc = q.Step()) == SQLITE_ROW) {
        named.insert(BatchFileKey(fs::path(ColumnText(q.get(), 0)).lexically_normal()));
      }
      if (rc != SQLITE_DONE) return 0;
    }
    // A build writes only into the folder of a session of this database: the folders of other
    // sessions (those of a damaged database kept aside, whose uploads wait in it) are not its.
    SqlStatement q(db_, "SELECT local_session_id FROM local_sessions");
    if (!q) return 0;
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) sessions.insert(ColumnText(q.get(), 0));
    if (rc != SQLITE_DONE) return 0;
    queue_path = settings.queue_db_path.empty() ? path_ : settings.queue_db_path;
  }
  const fs::path root = queue_path.parent_path() / "sync_payloads";
  auto is_named = [&](const fs::path& p) {
    return named.count(BatchFileKey(p.lexically_normal())) > 0;
  };
  // Collected first, removed after: no folder changes under a running iteration.
  std::vector<fs::path> files;
  std::vector<fs::path> folders;
  std::error_code ec;
  const fs::directory_iterator end;
  for (fs::directory_iterator top(root, ec); !ec && top != end; top.increment(ec)) {
    const fs::path entry = top->path();
    std::error_code st_ec;
    const fs::file_status st = top->symlink_status(st_ec);
    if (st_ec) continue;
    if (fs::is_regular_file(st)) {
      if (entry.extension() == ".tmp" && !is_named(entry)) files.push_back(entry);
      continue;
    }
    if (!fs::is_directory(st)) continue;  // links and the like are not ours to judge
    if (sessions.count(entry.filename().string()) == 0) continue;
    folders.push_back(entry);
    std::error_code inner;
    for (fs::directory_iterator it(entry, inner); !inner && it != end; it.increment(inner)) {
      std::error_code f_ec;
      const fs::file_status fst = it->symlink_status(f_ec);
      if (!f_ec && fs::is_regular_file(fst) && !is_named(it->path())) files.push_back(it->path());
    }
  }
  std::int32_t removed = 0;
  for (const fs::path& p : files) {
    std::error_code rm;
    if (fs::remove(p, rm)) ++removed;
  }
  for (const fs::path& p : folders) {
    std::error_code rm;
    if (fs::is_empty(p, rm) && !rm && fs::remove(p, rm)) ++removed;
  }
  return removed;
}

std::int32_t LocalSessionStore::RecoverInterruptedBatchBuilds(const CaptureSettings& settings,
                                                              std::int32_t target_bytes) {
  RemoveOrphanPayloads(settings);
  std::int32_t built = 0;
  for (const std::string& id : SessionsAwaitingBatches()) {
    if (BuildUploadBatches(id, settings, target_bytes)) ++built;
  }
  return built;
}

}  // namespace omb
