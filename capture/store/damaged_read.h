#pragma once
// Reading what a damaged database still holds: the rows of a table that some way of reading
// returns whole, past the pages that fail. SQLite stops a statement at the first page it
// cannot read; the reads here go on past it. What they return is only a candidate: a page of
// another table, two pages swapped or a row stitched from other pages read as whole rows of
// this table, so each row is judged afterwards against what is known of it elsewhere.

#include <sqlite3.h>

#include <atomic>
#include <string>
#include <vector>

namespace omb {

// The columns of `table` in `db`, in order; empty when they cannot be read.
std::vector<std::string> TableColumns(sqlite3* db, const std::string& table);

// `name` as an SQL identifier, in double quotes.
std::string QuotedName(const std::string& name);

// Copies every distinct row of `table` in `from` that a read returns whole into a table of the
// same name and columns made in `to` (without constraints, in the order the reads met them).
// Rows are told apart by their values: the same rowid may come back from two reads with two
// different contents, and both are kept. The reads, each bounded whatever the damage:
//  - the table scanned from its first row on and from its last row back, each as far as it
//    goes (a damaged page can send a scan round the same rows again: it ends once it has
//    stepped over several times more rows than it found new);
//  - the table in rowid order, resumed past each stretch of rowids whose pages fail (where the
//    scan goes on is found by probing rowids, a doubling step then a halving one);
//  - each index of the table, read from both ends as far as it goes: the rowids it holds lead
//    to rows the reads above did not reach.
// The number of rows copied, or -1 when the table could not be read at all (its columns) or
// made in `to`, or kCopyNotWritten when `to` could not take a row now (a full disk, an I/O
// error): what the reads returned is then not all there (`unwritten`, when given, is then
// SQLite's result). Once `stop` (when given) is set, the reads end at their next row or probe.
constexpr int kCopyNotWritten = -2;
int CopyReadableRows(sqlite3* from, sqlite3* to, const std::string& table,
                     const std::atomic<bool>* stop = nullptr, int* unwritten = nullptr);

}  // namespace omb
