// Reading past damaged pages (see damaged_read.h). A table b-tree reached through its interior
// pages gives every row of its readable leaves to a seek by rowid: a seek fails only for the
// rowids whose leaf (or a page on the way to it) is damaged, a stretch of rowids that probes
// can step over. A plain scan walks the leaves in the order the interior pages give them,
// whatever their rowids: it reads leaves that seeks miss (two leaves swapped, a cell pointer
// of an interior page gone wrong) up to the first page that fails, and a scan from the other
// end reads on the far side of it. Every statement here may fail at any step; none of them is
// trusted to end a loop, each loop is bounded by its own count.

#include "capture/store/damaged_read.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <unordered_set>

#include "capture/store/sqlite_util.h"
#include "platform/sha256.h"

namespace omb {

namespace {

using Rowid = std::int64_t;
constexpr Rowid kFirstRowid = std::numeric_limits<Rowid>::min();
constexpr Rowid kLastRowid = std::numeric_limits<Rowid>::max();

// The probes one table may spend finding where its scan goes on: one stretch of failing rowids
// takes at most about 128 (64 doublings, 64 halvings). Past that the rest of the table is left
// to its indexes.
constexpr int kProbesPerTable = 64 * 128;

// A scan (or an index read) ends once it has stepped over this many rows more than four times
// the new ones it found: a damaged interior page that leads back to leaves already read cannot
// keep it going, while a sound table is always read to its end.
constexpr std::uint64_t kStepsPastNewRows = 10000;

// The distance from `lo` up to `hi` (hi >= lo), whatever their signs.
std::uint64_t Distance(Rowid lo, Rowid hi) {
  return static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
}

Rowid Plus(Rowid at, std::uint64_t n) {
  return static_cast<Rowid>(static_cast<std::uint64_t>(at) + n);
}

// The rows read, written into the copy in the order they came. A row is its values: the same
// values met again (the scans and the indexes reach most rows more than once) are kept once;
// other values under a rowid already met are a candidate of their own.
class RowSink {
 public:
  RowSink(sqlite3* to, const std::string& table, const std::string& list, int columns)
      : insert_(to, InsertSql(table, list, columns).c_str()), columns_(columns) {}
  bool ready() const { return static_cast<bool>(insert_); }
  int copied() const { return copied_; }
  // Notes that a row with this rowid was read; true when one already was.
  bool Saw(Rowid rowid) { return !rowids_.insert(rowid).second; }

  // Takes the current row of `read` (the rowid in column 0, then the columns); true when its
  // values are new.
  bool Take(sqlite3_stmt* read) {
    if (!seen_.insert(Digest(read)).second) return false;
    sqlite3_reset(insert_.get());
    for (int i = 1; i <= columns_; ++i) {
      sqlite3_bind_value(insert_.get(), i, sqlite3_column_value(read, i));
    }
    const int rc = insert_.Step();
    sqlite3_reset(insert_.get());
    const bool written = rc == SQLITE_DONE;
    if (written) ++copied_;
    if (!written && ClassifyFailure(rc) != SqlFailure::kRefused) unwritten_ = rc;
    return written;
  }
  // SQLite's result of the last insert the copy could not take now (a full disk, say);
  // SQLITE_OK when there was none.
  int unwritten() const { return unwritten_; }

 private:
  static std::string InsertSql(const std::string& table, const std::string& list, int columns) {
    std::string marks = "?";
    for (int i = 1; i < columns; ++i) marks += ",?";
    return "INSERT INTO " + QuotedName(table) + " (" + list + ") VALUES (" + marks + ")";
  }

  // The values of the current row, each with its type, as a SHA-256 digest.
  std::string Digest(sqlite3_stmt* read) const {
    std::string bytes;
    auto append = [&](const void* p, std::size_t n) {
      bytes.append(static_cast<const char*>(p), n);
    };
    for (int i = 1; i <= columns_; ++i) {
      const int type = sqlite3_column_type(read, i);
      bytes += static_cast<char>(type);
      if (type == SQLITE_INTEGER) {
        const std::int64_t v = sqlite3_column_int64(read, i);
        append(&v, sizeof v);
      } else if (type == SQLITE_FLOAT) {
        const double v = sqlite3_column_double(read, i);
        append(&v, sizeof v);
      } else if (type != SQLITE_NULL) {
        const void* p =
            type == SQLITE_BLOB ? sqlite3_column_blob(read, i) : sqlite3_column_text(read, i);
        const auto n = static_cast<std::uint64_t>(sqlite3_column_bytes(read, i));
        append(&n, sizeof n);
        if (p != nullptr) append(p, n);
      }
    }
    return platform::Sha256Hex(bytes);
  }

  SqlStatement insert_;
  int columns_;
  int copied_ = 0;
  int unwritten_ = SQLITE_OK;
  std::unordered_set<std::string> seen_;
  std::set<Rowid> rowids_;
};

// The reads of one table of the damaged file.
class TableReader {
 public:
  TableReader(sqlite3* from, const std::string& table, const std::string& list,
              const std::atomic<bool>* stop)
      : from_(from),
        stop_(stop),
        table_(QuotedName(table)),
        name_(table),
        forward_(from, ("SELECT rowid," + list + " FROM " + table_ + " NOT INDEXED").c_str()),
        backward_(from,
                  ("SELECT rowid," + list + " FROM " + table_ + " NOT INDEXED ORDER BY rowid DESC")
                      .c_str()),
        scan_(from, ("SELECT rowid," + list + " FROM " + table_ +
                     " NOT INDEXED WHERE rowid>=?1 ORDER BY rowid")
                        .c_str()),
        probe_(from, ("SELECT rowid FROM " + table_ +
                      " NOT INDEXED WHERE rowid>=?1 ORDER BY rowid LIMIT 1")
                         .c_str()),
        fetch_(
            from,
            ("SELECT rowid," + list + " FROM " + table_ + " NOT INDEXED WHERE rowid=?1").c_str()) {}

  // The table from its first row on and, unless that read the whole table in rowid order, from
  // its last row back, each as far as it goes. True when the first read was whole: then every
  // other read would only meet the same rows again.
  bool ScanFromBothEnds(RowSink& sink) {
    bool whole = false;
    for (SqlStatement* scan : {&forward_, &backward_}) {
      if (whole) break;
      std::uint64_t steps = 0;
      std::uint64_t found = 0;
      std::optional<Rowid> last;
      bool in_order = true;
      int rc = SQLITE_INTERRUPT;
      while (!Stopped() && (rc = scan->Step()) == SQLITE_ROW &&
             ++steps <= kStepsPastNewRows + 4 * found) {
        const Rowid rowid = sqlite3_column_int64(scan->get(), 0);
        in_order = in_order && (!last || rowid > *last);
        last = rowid;
        if (sink.Take(scan->get())) ++found;
        sink.Saw(rowid);
      }
      whole = scan == &forward_ && rc == SQLITE_DONE && in_order;
      sqlite3_reset(scan->get());
    }
    return whole;
  }

  // The table in rowid order, each failing stretch of rowids stepped over.
  void ScanPastDamage(RowSink& sink) {
    if (!scan_ || !probe_) return;
    Rowid next = kFirstRowid;
    while (!Stopped()) {
      std::optional<Rowid> last;
      if (ScanFrom(next, sink, last)) return;
      // It failed past the last row it read (or at once): it goes on at the first rowid beyond
      // whose seek reads. `next` grows on every turn.
      const Rowid failed = last ? std::max(*last, next) : next;
      if (failed == kLastRowid) return;
      const std::optional<Rowid> resume = ResumeAt(failed + 1);
      if (!resume) return;
      next = *resume;
    }
  }

  // The rows that the table's indexes lead to. Each rowid an index holds is looked up, also
  // one a scan met (what the scan met under it may have come from another page), unless the
  // table read whole in rowid order.
  void ReadThroughIndexes(RowSink& sink, bool table_whole) {
    if (!fetch_) return;
    std::set<Rowid> held;
    for (const std::string& name : IndexNames()) {
      if (Stopped()) return;
      const std::string order = IndexOrder(name, false);
      // From both ends: an index that reads to its end can still lead elsewhere than its
      // table (its pages swapped with another index's).
      ReadIndex(name, order, held);
      ReadIndex(name, IndexOrder(name, true), held);
    }
    for (const Rowid rowid : held) {
      if (Stopped()) return;
      if (!table_whole || !sink.Saw(rowid)) Fetch(rowid, sink);
    }
  }

 private:
  bool Stopped() const { return stop_ != nullptr && stop_->load(); }

  // Scans from `first` on in rowid order. True when the scan reached the end; `last` is the
  // largest rowid read.
  bool ScanFrom(Rowid first, RowSink& sink, std::optional<Rowid>& last) {
    sqlite3_reset(scan_.get());
    sqlite3_bind_int64(scan_.get(), 1, first);
    int rc = SQLITE_INTERRUPT;
    while (!Stopped() && (rc = scan_.Step()) == SQLITE_ROW) {
      const Rowid rowid = sqlite3_column_int64(scan_.get(), 0);
      // A damaged page can lead back to rows already read: that ends this stretch as a failure
      // would, so the scan goes on past the largest rowid read and never turns in a circle.
      if (rowid < first || (last && rowid <= *last)) break;
      last = rowid;
      sink.Take(scan_.get());
    }
    sqlite3_reset(scan_.get());
    return rc == SQLITE_DONE;
  }

  // Whether a seek to `at` reads (a row from there on, or the end); nothing once the probes
  // are spent.
  std::optional<bool> Reads(Rowid at) {
    if (probes_left_ <= 0 || Stopped()) return std::nullopt;
    --probes_left_;
    sqlite3_reset(probe_.get());
    sqlite3_bind_int64(probe_.get(), 1, at);
    const int rc = probe_.Step();
    sqlite3_reset(probe_.get());
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  }

  // The first rowid from `start` on whose seek reads: steps doubling from `start` until one
  // reads, then the stretch between the last that failed and it halved. Nothing when no seek
  // up to the largest rowid reads, or the probes are spent before one did.
  std::optional<Rowid> ResumeAt(Rowid start) {
    std::optional<bool> reads = Reads(start);
    if (!reads) return std::nullopt;
    if (*reads) return start;
    Rowid fails = start;
    Rowid hi = start;
    for (std::uint64_t step = 1;; step = std::min<std::uint64_t>(step * 2, std::uint64_t{1} << 62)) {
      hi = step >= Distance(fails, kLastRowid) ? kLastRowid : Plus(fails, step);
      reads = Reads(hi);
      if (!reads) return std::nullopt;
      if (*reads) break;
      if (hi == kLastRowid) return std::nullopt;
      fails = hi;
    }
    while (Distance(fails, hi) > 1) {
      const Rowid mid = Plus(fails, Distance(fails, hi) / 2);
      reads = Reads(mid);
      if (!reads) break;  // `hi` reads: the few rows skipped are left to the indexes
      (*reads ? hi : fails) = mid;
    }
    return hi;
  }

  // The indexes of the table, as the schema names them.
  std::vector<std::string> IndexNames() {
    std::vector<std::string> out;
    SqlStatement q(from_, "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name=?1");
    BindText(q.get(), 1, name_);
    while (q.Step() == SQLITE_ROW) out.push_back(ColumnText(q.get(), 0));
    return out;
  }

  // The ORDER BY that reads index `name` in its own order (or the reverse), so that the index
  // alone is read; empty when it has a key that is not a column.
  std::string IndexOrder(const std::string& name, bool backwards) {
    SqlStatement q(from_, "SELECT name, desc, coll FROM pragma_index_xinfo(?1) WHERE key=1 ORDER BY seqno");
    BindText(q.get(), 1, name);
    std::string order;
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      if (sqlite3_column_type(q.get(), 0) == SQLITE_NULL) return {};
      const bool descending = (sqlite3_column_int(q.get(), 1) != 0) != backwards;
      order += (order.empty() ? "" : ",") + QuotedName(ColumnText(q.get(), 0)) + " COLLATE " +
               QuotedName(ColumnText(q.get(), 2)) + (descending ? " DESC" : "");
    }
    return rc == SQLITE_DONE ? order : std::string{};
  }

  // Adds the rowids index `name` holds, read in `order` as far as it goes (and bounded as the
  // scans are).
  void ReadIndex(const std::string& name, const std::string& order, std::set<Rowid>& held) {
    if (order.empty()) return;
    SqlStatement q(from_, ("SELECT rowid FROM " + table_ + " INDEXED BY " + QuotedName(name) +
                           " ORDER BY " + order)
                              .c_str());
    std::uint64_t steps = 0;
    std::uint64_t found = 0;
    while (!Stopped() && q.Step() == SQLITE_ROW && ++steps <= kStepsPastNewRows + 4 * found) {
      if (held.insert(sqlite3_column_int64(q.get(), 0)).second) ++found;
    }
  }

  void Fetch(Rowid rowid, RowSink& sink) {
    sqlite3_reset(fetch_.get());
    sqlite3_bind_int64(fetch_.get(), 1, rowid);
    if (fetch_.Step() == SQLITE_ROW) sink.Take(fetch_.get());
    sqlite3_reset(fetch_.get());
  }

  sqlite3* from_;
  const std::atomic<bool>* stop_;
  std::string table_;  // quoted
  std::string name_;
  SqlStatement forward_;
  SqlStatement backward_;
  SqlStatement scan_;
  SqlStatement probe_;
  SqlStatement fetch_;
  int probes_left_ = kProbesPerTable;
};

}  // namespace

std::vector<std::string> TableColumns(sqlite3* db, const std::string& table) {
  std::vector<std::string> out;
  SqlStatement q(db, "SELECT name FROM pragma_table_info(?1)");
  if (!q) return out;
  BindText(q.get(), 1, table);
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) out.push_back(ColumnText(q.get(), 0));
  if (rc != SQLITE_DONE) out.clear();
  return out;
}

std::string QuotedName(const std::string& name) {
  std::string out = "\"";
  for (char ch : name) {
    out += ch;
    if (ch == '"') out += '"';
  }
  return out + "\"";
}

int CopyReadableRows(sqlite3* from, sqlite3* to, const std::string& table,
                     const std::atomic<bool>* stop, int* unwritten) {
  const std::vector<std::string> columns = TableColumns(from, table);
  if (columns.empty()) return -1;
  std::string list;
  for (const std::string& c : columns) list += (list.empty() ? "" : ",") + QuotedName(c);
  if (!ExecSql(to, ("CREATE TABLE " + QuotedName(table) + " (" + list + ")").c_str())) return -1;
  RowSink sink(to, table, list, static_cast<int>(columns.size()));
  if (!sink.ready()) return -1;
  ExecSql(to, "BEGIN;");
  TableReader reader(from, table, list, stop);
  const bool whole = reader.ScanFromBothEnds(sink);
  if (!whole) reader.ScanPastDamage(sink);
  reader.ReadThroughIndexes(sink, whole);
  const int commit = ExecSqlResult(to, "COMMIT;");
  const int failed = sink.unwritten() != SQLITE_OK ? sink.unwritten()
                     : ClassifyFailure(commit) != SqlFailure::kRefused ? commit
                                                                        : SQLITE_OK;
  if (failed != SQLITE_OK) {
    if (sqlite3_get_autocommit(to) == 0) ExecSql(to, "ROLLBACK;");
    if (unwritten != nullptr) *unwritten = failed;
    return kCopyNotWritten;
  }
  return sink.copied();
}

}  // namespace omb
