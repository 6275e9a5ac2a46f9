#pragma once
// Whether a row read from a damaged database is what the store wrote. A read returns rows that
// look whole but are not this table's (a page of another table), or are stitched from two
// rows (overflow pages swapped), or hold values a garbled page gave them. Such a row is told
// by what is known of it apart from the row itself: the values the store writes in each
// column, the values a row repeats (the session's context is kept whole beside the columns
// made from it; a batch row names its file, its size and digest), and the batch files beside
// the database.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace omb {

// One value as SQLite gave it (a blob's bytes in `text`).
struct SqlCell {
  int type = SQLITE_NULL;
  std::int64_t integer = 0;
  double real = 0.0;
  std::string text;
};

// Column `col` of the current row of `s`.
SqlCell CellOf(sqlite3_stmt* s, int col);
// Binds `cell` to parameter `i` with its own type.
void BindCell(sqlite3_stmt* s, int i, const SqlCell& cell);

// A row by column name.
struct ReadRow {
  std::map<std::string, SqlCell> cells;

  bool Has(const std::string& column) const { return cells.count(column) > 0; }
  // The value; a NULL one when the row has no such column.
  const SqlCell& Get(const std::string& column) const;
  // The text of a TEXT value, else empty.
  std::string Text(const std::string& column) const;
  // The integer of an INTEGER value, else `otherwise`.
  std::int64_t Int(const std::string& column, std::int64_t otherwise = 0) const;
};

// The current row of `s` with the names of its result columns.
ReadRow ReadRowOf(sqlite3_stmt* s);

// What is wrong with a row of each table, empty when nothing is. Sessions: a closed session
// whose batches were built. Laps: of any session (the caller knows which sessions it keeps).
std::string SessionRowProblem(const ReadRow& row);
std::string LapRowProblem(const ReadRow& row);
std::string BatchRowProblem(const ReadRow& row);
// A batch row (which agrees) against its file: `payloads` is the folder of the session
// folders; the file's digest is compared when `hash_file` (a batch still to upload), its size
// always. A file that cannot be looked at or read (nor its folder searched) disagrees, unless
// `unreadable` is given: it then gets the system's reason, and nothing is found wrong.
std::string BatchFileProblem(const ReadRow& row, const std::filesystem::path& payloads,
                             bool hash_file, std::string* unreadable = nullptr);
// Whether `named`, the path a batch row wrote, names the file of batch `batch_id` of session
// `local_session_id`: its session folder and its file name. Empty when it does.
std::string BatchFileNameProblem(const std::filesystem::path& named,
                                 const std::string& local_session_id, const std::string& batch_id);
// The file at `file` against the size and digest its row gives it: empty when they agree (the
// digest is compared when `hash_file`). A file that cannot be opened or read disagrees, unless
// `unreadable` is given: it then gets the system's reason, and nothing is found wrong (nothing
// is known of the bytes).
std::string BatchFileContentProblem(const std::filesystem::path& file, std::int64_t size,
                                    const std::string& sha256, bool hash_file,
                                    std::string* unreadable = nullptr);
// Where the file of a batch whose row wrote `named` (which names it) is found: in its session
// folder under `payloads`, the data folder in use (a data folder moved or renamed keeps its
// files there, not where its rows wrote them), else at `named` itself. Empty when neither is a
// regular file; `unreachable`, when given, then gets the system's reason when the place in the
// data folder in use could not be looked at (a folder this user may not search), else is
// cleared.
std::filesystem::path FindBatchFile(const std::filesystem::path& payloads,
                                    const std::string& local_session_id,
                                    const std::string& batch_id,
                                    const std::filesystem::path& named,
                                    std::string* unreachable = nullptr);
// A queue row against the batch row it belongs to (which agrees).
std::string QueueRowProblem(const ReadRow& row, const ReadRow& batch);

// Where the file of a batch is: <payloads>/<session>/<batch id>.json.gz.
std::filesystem::path BatchFilePath(const std::filesystem::path& payloads,
                                    const std::string& local_session_id,
                                    const std::string& batch_id);

}  // namespace omb
