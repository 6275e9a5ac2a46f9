#pragma once
// Reading what a damaged database still holds: the rows of a table that some way of reading
// reaches, past the pages that fail. SQLite stops a statement at the first page it cannot
// read; the reads here go on past it.

#include <sqlite3.h>

#include <string>
#include <vector>

namespace omb {

// The columns of `table` in `db`, in order; empty when they cannot be read.
std::vector<std::string> TableColumns(sqlite3* db, const std::string& table);

// `name` as an SQL identifier, in double quotes.
std::string QuotedName(const std::string& name);

// Copies every row of `table` in `from` that a read reaches into a table of the same name and
// columns made in `to` (without constraints; each row keeps its rowid). The reads, each
// bounded whatever the damage:
//  - the table in rowid order, resumed past each stretch of rowids whose pages fail (where the
//    scan goes on is found by probing rowids, a doubling step then a halving one);
//  - each index of the table, read from both ends as far as it goes: the rowids it holds lead
//    to rows the scan did not reach.
// The number of rows copied, or -1 when the table could not be read at all (its columns) or
// made in `to`.
int CopyReadableRows(sqlite3* from, sqlite3* to, const std::string& table);

}  // namespace omb
