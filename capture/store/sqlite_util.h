#pragma once
// Small helpers over the SQLite C interface used by the store's operations. Every value goes in
// as a bound parameter; a null statement (a failed prepare) makes every call a harmless no-op.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace omb {

// Runs `sql` with SQLite's one-step execute. True when it succeeded; most callers ignore it.
bool ExecSql(sqlite3* db, const char* sql);
// The same, giving SQLite's result code.
int ExecSqlResult(sqlite3* db, const char* sql);

// What a failed write means for what it was writing.
enum class SqlFailure {
  kTransient,  // the database cannot be written now (busy, full, I/O error, ...): try later
  kDamaged,    // the file is damaged (SQLITE_CORRUPT, SQLITE_NOTADB)
  kRefused,    // this statement is refused (a constraint, a type): trying again changes nothing
};
SqlFailure ClassifyFailure(int rc);

// Damage seen on a watched connection: every result that the helpers below get from SQLite
// (prepare, step, execute) and that says the file is damaged is handed to the connection's
// watcher, on the thread that met it. The watcher must be quick and must not use the
// connection. An empty watcher stops the watch.
void WatchForDamage(sqlite3* db, std::function<void(int rc)> watcher);
// Hands `rc` to the watcher of `db` when it says the file is damaged; returns `rc`.
int NoteResult(sqlite3* db, int rc);

// A statement prepared on construction and finalized on destruction.
class SqlStatement {
 public:
  SqlStatement(sqlite3* db, const char* sql);
  ~SqlStatement();
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;

  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }
  // SQLite's result of the preparing (SQLITE_MISUSE without a connection).
  int prepare_result() const { return prepare_rc_; }
  // sqlite3_step, or SQLITE_MISUSE for a null statement.
  int Step();

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int prepare_rc_ = SQLITE_MISUSE;
};

// Binders by 1-based index; all ignore a null statement.
void BindNull(sqlite3_stmt* s, int i);
void BindInt(sqlite3_stmt* s, int i, std::int32_t v);
void BindDouble(sqlite3_stmt* s, int i, double v);  // NaN is stored as NULL
void BindText(sqlite3_stmt* s, int i, std::string_view v);
// NULL when the text is empty.
void BindTextOrNull(sqlite3_stmt* s, int i, std::string_view v);
void BindOptional(sqlite3_stmt* s, int i, const std::optional<std::int32_t>& v);
void BindOptional(sqlite3_stmt* s, int i, const std::optional<double>& v);
void BindOptional(sqlite3_stmt* s, int i, const std::optional<bool>& v);  // 1 / 0 / NULL

// The text of column `col` of the current row ("" for NULL).
std::string ColumnText(sqlite3_stmt* s, int col);

// A statement parameter kept for later: NULL, an integer, a real or a text.
using SqlValue = std::variant<std::monostate, std::int32_t, double, std::string>;
void BindValue(sqlite3_stmt* s, int i, const SqlValue& v);
// Binds `values` to parameters 1, 2, ...
void BindValues(sqlite3_stmt* s, const std::vector<SqlValue>& values);

}  // namespace omb
