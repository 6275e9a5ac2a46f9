#pragma once
// One value from a running program's queue database, read as another process would read it.

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/patience.h"

namespace qvtest {

// The first value `sql` gives, as text: "" while the database cannot be read.
inline std::string QueueText(const std::filesystem::path& db, const char* sql) {
  sqlite3* c = nullptr;
  std::string text;
  if (::sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    ::sqlite3_busy_timeout(c, kPatienceMs);
    sqlite3_stmt* q = nullptr;
    if (::sqlite3_prepare_v2(c, sql, -1, &q, nullptr) == SQLITE_OK && ::sqlite3_step(q) == SQLITE_ROW) {
      const unsigned char* value = ::sqlite3_column_text(q, 0);
      text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    }
    ::sqlite3_finalize(q);
  }
  ::sqlite3_close(c);
  return text;
}

// The same as a number: -1 while the database cannot be read.
inline int QueueCount(const std::filesystem::path& db, const char* sql) {
  const std::string text = QueueText(db, sql);
  return text.empty() ? -1 : std::atoi(text.c_str());
}

}  // namespace qvtest
