#pragma once
// Damage that SQLite does not report by itself: pages that read without an error but hold
// what they should not (two index pages swapped, a garbled value), so that the uploads' reads
// find nothing and stop without a word. The tables the uploads need are checked where it costs
// little: their indexes against the tables when the database is opened, and everything of
// them when two reads disagree.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace omb {

// What is wrong with the indexes of the tables an upload reads (sessions, batches, queue),
// found cheaply enough for every start: each index read alone and its table read alone must
// hold the same entries (each row's key columns and rowid, compared as one digest per index;
// the table's read takes only those columns, never a session row's overflow pages), and no row
// may name a parent row that is not there. Empty when nothing is; tables that do not exist yet
// are left out.
std::string UploadIndexesProblem(sqlite3* db);

// What is wrong with those tables and their indexes, the thorough way: SQLite's integrity
// check of each, restricted to it (an index that disagrees with its table, rows out of order,
// values of the wrong type), and rows naming a missing parent row. It reads every page of the
// four tables (a second or so on a history of thousands of sessions): for when two reads
// already disagree.
std::string UploadTablesProblem(sqlite3* db);

// The batches the next upload would take (their ids, in order), read with plain scans of the
// tables and no index: the same choice as the store's own read, made another way (a session's
// build is complete when it has batch rows). Empty also when the tables cannot be read.
std::vector<std::string> NextBatchIdsByScans(sqlite3* db, std::int32_t max_count,
                                             bool include_quarantine);

}  // namespace omb
