#pragma once
// Small helpers over the SQLite C interface used by the store's operations. Every value goes in
// as a bound parameter; a null statement (a failed prepare) makes every call a harmless no-op.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace omb {

// Runs `sql` with SQLite's one-step execute. True when it succeeded; most callers ignore it.
bool ExecSql(sqlite3* db, const char* sql);

// A statement prepared on construction and finalized on destruction.
class SqlStatement {
 public:
  SqlStatement(sqlite3* db, const char* sql);
  ~SqlStatement();
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;

  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }
  // sqlite3_step, or SQLITE_MISUSE for a null statement.
  int Step();

 private:
  sqlite3_stmt* stmt_ = nullptr;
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

}  // namespace omb
