#include "capture/store/damage_check.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

#include "capture/store/sqlite_util.h"

namespace omb {

namespace {

// The tables an upload needs.
constexpr const char* kUploadTables[] = {"local_sessions", "local_laps", "local_upload_batches",
                                         "local_sync_queue"};

// The most lines of SQLite's own report kept in the text.
constexpr int kReportedLines = 3;

bool TableExists(sqlite3* db, const char* table) {
  SqlStatement q(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
  BindText(q.get(), 1, table);
  return q.Step() == SQLITE_ROW;
}

// SQLite's integrity check of `table` and its indexes alone: empty when it says "ok".
std::string IntegrityProblem(sqlite3* db, const char* table) {
  SqlStatement q(db, (std::string("PRAGMA integrity_check(") + table + ")").c_str());
  if (!q) return sqlite3_errmsg(db);
  std::string report;
  int lines = 0;
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    // A result may hold several lines, the first naming the database.
    const std::string text = ColumnText(q.get(), 0);
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line.empty() || line == "ok" || line.starts_with("*** in database")) continue;
      if (++lines <= kReportedLines) report += (report.empty() ? "" : "; ") + line;
    }
  }
  if (rc != SQLITE_DONE) return report.empty() ? std::string(sqlite3_errstr(rc)) : report;
  return report;
}

// A row of `table` whose parent row (a foreign key) is not there.
std::string ParentProblem(sqlite3* db, const char* table) {
  SqlStatement q(db, (std::string("PRAGMA foreign_key_check(") + table + ")").c_str());
  if (!q) return sqlite3_errmsg(db);
  const int rc = q.Step();
  if (rc == SQLITE_ROW) {
    return std::string("a row of ") + table + " (rowid " + ColumnText(q.get(), 1) +
           ") names a missing row of " + ColumnText(q.get(), 2);
  }
  return rc == SQLITE_DONE ? std::string() : std::string(sqlite3_errstr(rc));
}

// A hash of a row's values, grown value by value (each with its type).
class RowHash {
 public:
  void Add(sqlite3_stmt* q, int col) {
    const int type = sqlite3_column_type(q, col);
    std::uint64_t v = 0;
    if (type == SQLITE_INTEGER) {
      v = static_cast<std::uint64_t>(sqlite3_column_int64(q, col));
    } else if (type == SQLITE_FLOAT) {
      const double r = sqlite3_column_double(q, col);
      std::memcpy(&v, &r, sizeof v);
    } else if (type != SQLITE_NULL) {
      const void* p = sqlite3_column_blob(q, col);
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(q, col));
      v = std::hash<std::string_view>{}(
          std::string_view(static_cast<const char*>(p), p == nullptr ? 0 : n));
    }
    // Mixed in order (boost's hash_combine, widened), so that equal values in other columns or
    // of another type differ.
    for (const std::uint64_t part : {static_cast<std::uint64_t>(type), v}) {
      h_ ^= part + 0x9e3779b97f4a7c15ull + (h_ << 12) + (h_ >> 4);
    }
  }
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 0;
};

// What one read holds of an index's entries: how many, and the sum of each entry's hash (its
// key columns and rowid), so that their order does not count.
struct Entries {
  std::uint64_t count = 0;
  std::uint64_t sum = 0;
  bool operator==(const Entries& o) const { return count == o.count && sum == o.sum; }
};

// An index of an upload table, with its key columns.
struct IndexKeys {
  std::string name;
  std::vector<std::string> columns;
};

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// The indexes of `table` whose keys are all columns.
std::vector<IndexKeys> IndexesOf(sqlite3* db, const char* table) {
  std::vector<IndexKeys> out;
  SqlStatement q(db, "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name=?1");
  BindText(q.get(), 1, table);
  while (q.Step() == SQLITE_ROW) {
    IndexKeys index{ColumnText(q.get(), 0), {}};
    SqlStatement keys(db, "SELECT name FROM pragma_index_xinfo(?1) WHERE key=1 ORDER BY seqno");
    BindText(keys.get(), 1, index.name);
    bool columns = true;
    while (keys.Step() == SQLITE_ROW) {
      columns = columns && sqlite3_column_type(keys.get(), 0) != SQLITE_NULL;
      index.columns.push_back(ColumnText(keys.get(), 0));
    }
    if (columns && !index.columns.empty()) out.push_back(std::move(index));
  }
  return out;
}

// Each index of `table` read alone, and the table read alone once for all of them: empty when
// each index holds exactly what its table does.
std::string IndexesProblem(sqlite3* db, const char* table) {
  const std::vector<IndexKeys> indexes = IndexesOf(db, table);
  if (indexes.empty()) return {};
  // The table's read: every key column once, then the rowid.
  std::vector<std::string> columns;
  std::vector<std::vector<int>> at(indexes.size());
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    for (const std::string& c : indexes[i].columns) {
      auto it = std::find(columns.begin(), columns.end(), c);
      if (it == columns.end()) it = columns.insert(columns.end(), c);
      at[i].push_back(static_cast<int>(it - columns.begin()));
    }
  }
  std::string list;
  for (const std::string& c : columns) list += Quoted(c) + ",";
  std::vector<Entries> by_table(indexes.size());
  {
    SqlStatement q(db, ("SELECT " + list + "rowid FROM " + Quoted(table) + " NOT INDEXED").c_str());
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      for (std::size_t i = 0; i < indexes.size(); ++i) {
        RowHash h;
        for (int col : at[i]) h.Add(q.get(), col);
        h.Add(q.get(), static_cast<int>(columns.size()));
        ++by_table[i].count;
        by_table[i].sum += h.value();
      }
    }
    if (rc != SQLITE_DONE) return sqlite3_errstr(rc);
  }
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    std::string keys;
    for (const std::string& c : indexes[i].columns) keys += Quoted(c) + ",";
    SqlStatement q(db, ("SELECT " + keys + "rowid FROM " + Quoted(table) + " INDEXED BY " +
                        Quoted(indexes[i].name) + " ORDER BY " + keys + "rowid")
                           .c_str());
    Entries by_index;
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      RowHash h;
      for (int col = 0; col <= static_cast<int>(indexes[i].columns.size()); ++col) {
        h.Add(q.get(), col);
      }
      ++by_index.count;
      by_index.sum += h.value();
    }
    if (rc != SQLITE_DONE) return sqlite3_errstr(rc);
    if (!(by_index == by_table[i])) {
      return "index " + indexes[i].name + " does not hold what its table holds (" +
             std::to_string(by_index.count) + " entries, " + std::to_string(by_table[i].count) +
             " rows)";
    }
  }
  return {};
}

}  // namespace

std::string UploadIndexesProblem(sqlite3* db) {
  if (db == nullptr) return {};
  // The laps are no part of an upload's reads: their check is left to the thorough one.
  for (const char* table : {"local_sessions", "local_upload_batches", "local_sync_queue"}) {
    if (!TableExists(db, table)) continue;
    std::string problem = IndexesProblem(db, table);
    if (problem.empty()) problem = ParentProblem(db, table);
    if (!problem.empty()) return table + std::string(": ") + problem;
  }
  return {};
}

std::string UploadTablesProblem(sqlite3* db) {
  if (db == nullptr) return {};
  for (const char* table : kUploadTables) {
    if (!TableExists(db, table)) continue;
    std::string problem = IntegrityProblem(db, table);
    if (problem.empty()) problem = ParentProblem(db, table);
    if (!problem.empty()) return table + std::string(": ") + problem;
  }
  return {};
}

std::vector<std::string> NextBatchIdsByScans(sqlite3* db, std::int32_t max_count,
                                             bool include_quarantine) {
  // Each table is read once with a plain scan (NOT INDEXED); the joins then run on those
  // copies, through indexes SQLite makes for this statement alone. The rule is the store's
  // own: per session its lowest batch that is not "synced", when it and its queue row wait.
  // That the session's build is complete is told by its batch rows (a build commits them
  // with the session's count in one transaction), not by the count the session row keeps:
  // that count sits past the row's overflow pages, where damage can zero it.
  static constexpr const char* kSql =
      "WITH b AS MATERIALIZED (SELECT batch_id, local_session_id, sequence, status "
      "  FROM local_upload_batches NOT INDEXED), "
      "f AS MATERIALIZED (SELECT local_session_id, MIN(sequence) AS sequence FROM b "
      "  WHERE COALESCE(status, 'pending') <> 'synced' GROUP BY local_session_id), "
      "s AS MATERIALIZED (SELECT local_session_id, started_at FROM local_sessions NOT INDEXED), "
      "q AS MATERIALIZED (SELECT batch_id, status FROM local_sync_queue NOT INDEXED) "
      "SELECT b.batch_id FROM f "
      "JOIN b ON b.local_session_id = f.local_session_id AND b.sequence = f.sequence "
      "JOIN s ON s.local_session_id = b.local_session_id "
      "JOIN q ON q.batch_id = b.batch_id "
      "WHERE (q.status IN ('pending','failed') OR (?1 AND q.status = 'quarantine')) "
      "AND (b.status IS NULL OR b.status IN ('pending','failed') "
      "     OR (?1 AND b.status = 'quarantine')) "
      "ORDER BY s.started_at ASC, b.local_session_id ASC, b.sequence ASC "
      "LIMIT ?2";
  std::vector<std::string> out;
  SqlStatement q(db, kSql);
  BindInt(q.get(), 1, include_quarantine ? 1 : 0);
  BindInt(q.get(), 2, max_count < 1 ? 1 : max_count);
  while (q.Step() == SQLITE_ROW) out.push_back(ColumnText(q.get(), 0));
  return out;
}

}  // namespace omb
