#include "capture/store/sqlite_util.h"

namespace omb {

bool ExecSql(sqlite3* db, const char* sql) {
  if (db == nullptr) return false;
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  sqlite3_free(error);
  return rc == SQLITE_OK;
}

SqlStatement::SqlStatement(sqlite3* db, const char* sql) {
  if (db == nullptr || sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

SqlStatement::~SqlStatement() { sqlite3_finalize(stmt_); }

int SqlStatement::Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE; }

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

std::string ColumnText(sqlite3_stmt* s, int col) {
  if (s == nullptr) return {};
  const unsigned char* p = sqlite3_column_text(s, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
}

}  // namespace omb
