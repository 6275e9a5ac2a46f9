/*
 * Wraps SQLite calls so that a result showing a damaged database file reaches a callback
 * registered for that connection. Executing SQL, preparing a statement and stepping it all pass
 * their result code through one function, which calls the watcher if needed and returns the code
 * unchanged. Binding and column reads sit beside that path and do not report. The watcher list is
 * shared by the whole process and guarded by a mutex.
 */
#include "capture/store/sqlite_util.h"

#include <mutex>
#include <utility>

namespace omb {

namespace {

// The low byte holds the primary code, so extended codes match too: SQLITE_CORRUPT_INDEX is 779,
// and 779 & 0xff is 11, SQLITE_CORRUPT.
bool IsDamage(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// The watched connections; looked at only when a result says the file is damaged.
struct DamageWatches {
  std::mutex mutex;
  std::vector<std::pair<sqlite3*, std::function<void(int)>>> watchers;
};

DamageWatches& Watches() {
  static DamageWatches* watches = new DamageWatches;  // never destroyed: used until the end
  return *watches;
}

}  // namespace

SqlFailure ClassifyFailure(int rc) {
  switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return SqlFailure::kDamaged;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
      return SqlFailure::kTransient;
    default:
      return SqlFailure::kRefused;
  }
}

// Keeps at most one watcher per connection: the old entry is erased first, so a new one replaces
// it and an empty function just unregisters.
void WatchForDamage(sqlite3* db, std::function<void(int rc)> watcher) {
  DamageWatches& w = Watches();
  std::lock_guard<std::mutex> lock(w.mutex);
  for (auto it = w.watchers.begin(); it != w.watchers.end(); ++it) {
    if (it->first == db) {
      w.watchers.erase(it);
      break;
    }
  }
  if (watcher) w.watchers.emplace_back(db, std::move(watcher));
}

int NoteResult(sqlite3* db, int rc) {
  if (db == nullptr || !IsDamage(rc)) return rc;
  // The watcher is copied under the lock but called after it is released. Calling it inside would
  // deadlock if it called WatchForDamage, since std::mutex is not recursive.
  std::function<void(int)> watcher;
  {
    DamageWatches& w = Watches();
    std::lock_guard<std::mutex> lock(w.mutex);
    for (const auto& entry : w.watchers) {
      if (entry.first == db) watcher = entry.second;
    }
  }
  if (watcher) watcher(rc);
  return rc;
}

int ExecSqlResult(sqlite3* db, const char* sql) {
  if (db == nullptr) return SQLITE_MISUSE;
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  sqlite3_free(error);
  return NoteResult(db, rc);
}

bool ExecSql(sqlite3* db, const char* sql) { return ExecSqlResult(db, sql) == SQLITE_OK; }

SqlStatement::SqlStatement(sqlite3* db, const char* sql) {
  if (db == nullptr) return;
  prepare_rc_ = NoteResult(db, sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr));
  // A failed prepare leaves stmt_ null, which Step() and the Bind functions check for.
  if (prepare_rc_ != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

SqlStatement::~SqlStatement() { sqlite3_finalize(stmt_); }

int SqlStatement::Step() {
  return stmt_ ? NoteResult(sqlite3_db_handle(stmt_), sqlite3_step(stmt_)) : SQLITE_MISUSE;
}

void BindNull(sqlite3_stmt* s, int i) {
  if (s) sqlite3_bind_null(s, i);
}

void BindInt(sqlite3_stmt* s, int i, std::int32_t v) {
  if (s) sqlite3_bind_int(s, i, v);
}

void BindDouble(sqlite3_stmt* s, int i, double v) {
  if (s) sqlite3_bind_double(s, i, v);
}

void BindText(sqlite3_stmt* s, int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the viewed text need not outlive this
  // call.
  if (s) sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

void BindTextOrNull(sqlite3_stmt* s, int i, std::string_view v) {
  if (v.empty()) {
    BindNull(s, i);
  } else {
    BindText(s, i, v);
  }
}

void BindOptional(sqlite3_stmt* s, int i, const std::optional<std::int32_t>& v) {
  if (v) {
    BindInt(s, i, *v);
  } else {
    BindNull(s, i);
  }
}

void BindOptional(sqlite3_stmt* s, int i, const std::optional<double>& v) {
  if (v) {
    BindDouble(s, i, *v);
  } else {
    BindNull(s, i);
  }
}

void BindOptional(sqlite3_stmt* s, int i, const std::optional<bool>& v) {
  if (v) {
    BindInt(s, i, *v ? 1 : 0);
  } else {
    BindNull(s, i);
  }
}

void BindValue(sqlite3_stmt* s, int i, const SqlValue& v) {
  if (const auto* n = std::get_if<std::int32_t>(&v)) {
    BindInt(s, i, *n);
  } else if (const auto* r = std::get_if<double>(&v)) {
    BindDouble(s, i, *r);
  } else if (const auto* t = std::get_if<std::string>(&v)) {
    BindText(s, i, *t);
  } else {
    BindNull(s, i);
  }
}

void BindValues(sqlite3_stmt* s, const std::vector<SqlValue>& values) {
  // SQLite numbers parameters from 1, so values[0] binds to parameter 1.
  for (std::size_t i = 0; i < values.size(); ++i) BindValue(s, static_cast<int>(i) + 1, values[i]);
}

// A null statement, an SQL NULL and an empty string all come back as an empty string.
std::string ColumnText(sqlite3_stmt* s, int col) {
  if (s == nullptr) return {};
  const unsigned char* p = sqlite3_column_text(s, col);
  if (p == nullptr) return {};
  // The byte count is read after sqlite3_column_text, which may convert the value and change its
  // size. Passing the length keeps embedded zero bytes.
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
}

}  // namespace omb
