// Upload batch building: a closed session cut into one "laps" batch and per-lap "samples"
// batches, each a gzip file with its SHA-256, registered all at once.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <system_error>

#include "capture/store/batch_file.h"
#include "capture/store/disk_space.h"
#include "capture/store/sqlite_util.h"
#include "capture/store/store.h"
#include "capture/store/task_pool.h"
#include "capture/store/upload_batch.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "platform/text.h"

namespace omb {
using nlohmann::json;
namespace fs = std::filesystem;

const std::array<const char*, kSampleColumnCount> kSampleColumns = {
    "sample_index",        "session_time_ms",     "lap_time_ms",
    "lap_dist_pct",        "lap_dist_m",          "speed",
    "throttle",            "brake",               "clutch",
    "steering",            "rpm",                 "gear",
    "g_lat",               "g_lon",               "x",
    "y",                   "z",                   "yaw",
    "pitch",               "roll",                "on_track",
    "track_surface",       "player_race_position", "fuel_level",
    "track_temp",          "air_temp",            "tyre_wear_fl",
    "tyre_wear_fr",        "tyre_wear_rl",        "tyre_wear_rr",
    "tyre_temp_fl_inner",  "tyre_temp_fl_middle", "tyre_temp_fl_outer",
    "tyre_temp_fr_inner",  "tyre_temp_fr_middle", "tyre_temp_fr_outer",
    "tyre_temp_rl_inner",  "tyre_temp_rl_middle", "tyre_temp_rl_outer",
    "tyre_temp_rr_inner",  "tyre_temp_rr_middle", "tyre_temp_rr_outer",
    "track_wetness",       "player_class_position",
};

bool IsSampleIntegerColumn(std::size_t index) {
  return index == 0 || index == 1 || index == 2 || index == 11 || index == 20 || index == 21;
}

namespace {

constexpr std::size_t kMaxRowChars = SampleRowBlock::kMaxRowChars;

// Writes a finite double the way the JSON library writes it (its own number writer, so that
// the text matches its dump byte for byte); at most 24 characters.
char* WriteJsonDouble(char* out, double value) {
  return nlohmann::detail::to_chars(out, out + 32, value);
}

char* WriteRowJson(const double* values, std::uint64_t nulls, char* out) {
  *out++ = '[';
  for (std::size_t i = 0; i < kSampleColumnCount; ++i) {
    if (i > 0) *out++ = ',';
    const double v = values[i];
    if ((nulls >> i) & 1u) {
      std::memcpy(out, "null", 4);
      out += 4;
    } else if (IsSampleIntegerColumn(i)) {
      out = std::to_chars(out, out + 11, static_cast<std::int32_t>(v)).ptr;
    } else if (!std::isfinite(v)) {
      std::memcpy(out, "null", 4);
      out += 4;
    } else {
      out = WriteJsonDouble(out, v);
    }
  }
  *out++ = ']';
  return out;
}

// Reads the current row's 44 columns into `values`; returns the mask of the NULL ones.
std::uint64_t ReadRow(sqlite3_stmt* stmt, double* values) {
  std::uint64_t nulls = 0;
  for (std::size_t i = 0; i < kSampleColumnCount; ++i) {
    // One call into the statement per column; the value's type and number are then read
    // as sqlite3_column_type / _int / _double would read them.
    sqlite3_value* cell = sqlite3_column_value(stmt, static_cast<int>(i));
    double value = 0.0;
    if (sqlite3_value_type(cell) == SQLITE_NULL) {
      nulls |= std::uint64_t{1} << i;
    } else if (IsSampleIntegerColumn(i)) {
      value = static_cast<double>(sqlite3_value_int(cell));  // exact: 32 bits
    } else {
      value = sqlite3_value_double(cell);
    }
    values[i] = value;
  }
  return nulls;
}

}  // namespace

void SampleRowBlock::AppendRow(sqlite3_stmt* stmt) {
  const std::size_t at = values_.size();
  values_.resize(at + kSampleColumnCount);
  nulls_.push_back(ReadRow(stmt, values_.data() + at));
}

void SampleRowBlock::Reserve(std::size_t rows) {
  values_.reserve(rows * kSampleColumnCount);
  nulls_.reserve(rows);
}

std::size_t SampleRowBlock::WriteJson(std::size_t begin, std::size_t end, char* out,
                                      std::vector<std::size_t>& ends) const {
  char* at = out;
  for (std::size_t r = begin; r < std::min(end, rows()); ++r) {
    at = WriteRowJson(values_.data() + r * kSampleColumnCount, nulls_[r], at);
    ends.push_back(static_cast<std::size_t>(at - out));
  }
  return static_cast<std::size_t>(at - out);
}

void AppendSampleRowJson(sqlite3_stmt* stmt, std::string& out) {
  double values[kSampleColumnCount];
  const std::uint64_t nulls = ReadRow(stmt, values);
  char text[SampleRowBlock::TextRoom(1)];
  out.append(text, WriteRowJson(values, nulls, text));
}

namespace {

json SamplesDocumentBase(std::int32_t lap_number) {
  json doc = json::object();
  doc["batch_kind"] = "samples";
  doc["columns"] = json::array();
  for (const char* c : kSampleColumns) doc["columns"].push_back(c);
  doc["lap_number"] = lap_number;
  doc["rows"] = json::array();
  return doc;
}

constexpr std::string_view kEmptyRows = "\"rows\":[]";

}  // namespace

SamplesBatchDocument::SamplesBatchDocument(std::int32_t lap_number)
    : lap_number_(lap_number), base_length_(DumpJson(SamplesDocumentBase(lap_number)).size()) {}

void SamplesBatchDocument::AppendRow(std::string_view row) {
  if (row_count_ > 0) rows_ += ',';
  rows_.append(row);
  ++row_count_;
}

std::string SamplesBatchDocument::Text(const std::string& batch_id, std::int32_t sequence) const {
  json doc = SamplesDocumentBase(lap_number_);
  doc["batch_id"] = batch_id;
  doc["sequence"] = sequence;
  std::string text = DumpJson(doc);
  // Only the rows member holds this text unquoted; no string value can (its quotes would be
  // escaped), so the last match is the rows array.
  const std::size_t at = text.rfind(kEmptyRows);
  text.insert(at + kEmptyRows.size() - 1, rows_);
  return text;
}

std::string MakeBatchId(const std::string& local_session_id, std::int32_t sequence) {
  return local_session_id + "-batch-" + std::to_string(sequence);
}

UploadBatchWriter::UploadBatchWriter(std::string local_session_id, fs::path payload_dir,
                                     std::string created_at)
    : local_session_id_(std::move(local_session_id)),
      payload_dir_(std::move(payload_dir)),
      created_at_(std::move(created_at)) {}

UploadBatchWriter::~UploadBatchWriter() {
  if (committed_) return;
  std::error_code ec;
  for (const Batch& b : batches_) {
    if (b.written) fs::remove(b.path, ec);
  }
}

UploadBatchWriter::Batch& UploadBatchWriter::Next(const std::string& kind,
                                                  std::int32_t sample_count,
                                                  std::int32_t lap_number) {
  const auto sequence = static_cast<std::int32_t>(batches_.size()) + 1;
  Batch& b = batches_.emplace_back();
  b.batch_id = MakeBatchId(local_session_id_, sequence);
  b.sequence = sequence;
  b.kind = kind;
  b.lap_number = lap_number;
  b.sample_count = sample_count;
  b.path = payload_dir_ / (b.batch_id + ".json.gz");
  return b;
}

bool UploadBatchWriter::WriteFile(std::string_view document, Batch& batch) {
  const std::string gzip = GzipStore(document);
  if (gzip.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return false;
  }
  // A batch whose digest is missing could never be verified by the cloud: no batch then.
  std::string sha256 = platform::Sha256Hex(gzip);
  if (sha256.empty()) return false;
  if (!platform::WriteFileAtomically(batch.path, gzip)) {
    batch.error = errno;
    return false;
  }
  batch.sha256 = std::move(sha256);
  batch.size = static_cast<std::int32_t>(gzip.size());
  batch.written = true;
  return true;
}

bool UploadBatchWriter::Commit(sqlite3* db) {
  if (db == nullptr || committed_ || batches_.empty()) return false;
  for (const Batch& b : batches_) {
    if (!b.written) return false;
  }
  // A failure for want of room is told apart at once, before anything else runs on `db`.
  const auto succeeded = [&](int rc, int wanted) {
    if (rc != wanted && commit_no_room_ == NoRoom::kNone) commit_no_room_ = NoRoomOf(db, rc);
    return rc == wanted;
  };
  if (!succeeded(sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK)) {
    return false;
  }
  bool ok = true;
  {
    SqlStatement batch(db,
                       "INSERT INTO local_upload_batches (batch_id,local_session_id,sequence,"
                       "batch_kind,status,first_lap_number,last_lap_number,sample_count,"
                       "payload_path,payload_sha256,payload_size,content_encoding,created_at) "
                       "VALUES (?,?,?,?,'pending',?,?,?,?,?,?,'gzip',?)");
    SqlStatement queue(db,
                       "INSERT INTO local_sync_queue (entity_type,entity_id,batch_id,status,"
                       "attempts,payload_path,payload_sha256,payload_size,created_at) "
                       "VALUES ('batch',?,?,'pending',0,?,?,?,?)");
    ok = batch && queue;
    for (const Batch& w : batches_) {
      if (!ok) break;
      sqlite3_stmt* b = batch.get();
      BindText(b, 1, w.batch_id);
      BindText(b, 2, local_session_id_);
      BindInt(b, 3, w.sequence);
      BindText(b, 4, w.kind);
      for (int i : {5, 6}) {
        if (w.lap_number >= 1) {
          BindInt(b, i, w.lap_number);
        } else {
          BindNull(b, i);
        }
      }
      BindInt(b, 7, w.sample_count);
      BindText(b, 8, w.path.string());
      BindText(b, 9, w.sha256);
      BindInt(b, 10, w.size);
      BindText(b, 11, created_at_);
      ok = succeeded(batch.Step(), SQLITE_DONE);
      sqlite3_reset(b);

      sqlite3_stmt* q = queue.get();
      BindText(q, 1, w.batch_id);
      BindText(q, 2, w.batch_id);
      BindText(q, 3, w.path.string());
      BindText(q, 4, w.sha256);
      BindInt(q, 5, w.size);
      BindText(q, 6, created_at_);
      ok = ok && succeeded(queue.Step(), SQLITE_DONE);
      sqlite3_reset(q);
    }
    if (ok) {
      SqlStatement session(db,
                           "UPDATE local_sessions SET sync_status='pending', "
                           "upload_batch_count=?, updated_at=? WHERE local_session_id=?");
      BindInt(session.get(), 1, issued());
      BindText(session.get(), 2, created_at_);
      BindText(session.get(), 3, local_session_id_);
      ok = succeeded(session.Step(), SQLITE_DONE) && sqlite3_changes(db) == 1;
    }
  }
  if (ok) ok = succeeded(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  if (!ok) {
    sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    return false;
  }
  committed_ = true;
  return true;
}

NoRoom UploadBatchWriter::NoRoomMet() const {
  if (commit_no_room_ != NoRoom::kNone) return commit_no_room_;
  for (const Batch& b : batches_) {
    if (const NoRoom why = NoRoomOfErrno(b.error); why != NoRoom::kNone) return why;
  }
  return NoRoom::kNone;
}

std::string BatchFileKey(const fs::path& file) {
  return file.parent_path().filename().string() + "/" + file.filename().string();
}

// A session id is used as a folder name: plain file-name characters only.
bool IsSafeFolderName(const std::string& name) {
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (char c : name) {
    if (!platform::IsAsciiAlnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

namespace {

struct UploadableLap {
  std::string local_lap_id;
  std::int32_t lap_number = 0;
};

std::string SampleSelectSql() {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < kSampleColumnCount; ++i) {
    if (i > 0) sql += ',';
    sql += kSampleColumns[i];
  }
  sql +=
      " FROM local_lap_samples WHERE local_session_id=? AND local_lap_id=? AND sample_index>? "
      "ORDER BY sample_index LIMIT ?";
  return sql;
}

// Rows read per visit to the database; the store's lock is let go between visits, so the
// sync worker is never held up for a whole session.
constexpr int kSampleChunkRows = 4096;

// Reads the next visit's rows of a lap (those after sample index `after`, which moves to the
// last one read) into `block`; false when they cannot be read in full.
using SampleChunkReader =
    std::function<bool(const UploadableLap& lap, std::int64_t& after, SampleRowBlock& block)>;

// The text of some consecutive rows, and where each row ends in it (the buffer is not
// cleared first: it is only ever read up to the last end).
struct RowsText {
  std::unique_ptr<char[]> text;
  std::vector<std::size_t> ends;
};

// One visit's rows of a lap, their text being written in pieces on the pool.
struct ChunkText {
  std::size_t lap;  // index in the lap list
  std::vector<std::future<RowsText>> pieces;
};

// The "samples" batches of the laps, in order. The calling thread reads the rows (one visit
// at a time) while `workers` threads and itself write the text of the visit before, in
// contiguous pieces; the calling thread then puts the rows into documents in order and cuts
// them, and one more thread writes the batch files (with no worker everything runs on the
// calling thread). Everything is done when it returns: on false some batch is missing.
bool WriteSamplesBatches(const std::vector<UploadableLap>& laps, const SampleChunkReader& read,
                         std::size_t threshold, int workers, UploadBatchWriter& writer) {
  TaskPool text_pool(workers, "qv-batch-text");
  // The files on a thread of their own: most of a file's time is spent waiting for the disk.
  TaskPool file_pool(workers > 0 ? 1 : 0, "qv-batch-files");
  const std::size_t pieces_per_chunk = static_cast<std::size_t>(text_pool.workers()) + 1;
  // Files being written or waiting, each with its document: a few, of 32 MiB in all unless a
  // single one is larger; more wait for the oldest.
  const std::size_t max_writing = pieces_per_chunk + 1;
  constexpr std::size_t kMaxWritingBytes = 32u << 20;
  const std::size_t reserve = std::min<std::size_t>(threshold, 16u << 20) + kMaxRowChars;
  struct Writing {
    std::future<bool> done;
    std::size_t bytes;
  };
  std::deque<Writing> writing;
  std::size_t writing_bytes = 0;
  std::optional<SamplesBatchDocument> doc;
  std::size_t doc_lap = 0;

  auto finish_oldest_write = [&] {
    Writing oldest = std::move(writing.front());
    writing.pop_front();
    writing_bytes -= oldest.bytes;
    return file_pool.Get(oldest.done);
  };
  auto cut = [&] {
    UploadBatchWriter::Batch& batch =
        writer.Next("samples", doc->row_count(), laps[doc_lap].lap_number);
    const std::size_t bytes = doc->MeasuredLength();
    writing.push_back({file_pool.Submit([&batch, full = std::move(*doc)] {
                         return UploadBatchWriter::WriteFile(
                             full.Text(batch.batch_id, batch.sequence), batch);
                       }),
                       bytes});
    writing_bytes += bytes;
    doc.emplace(laps[doc_lap].lap_number);
    doc->Reserve(reserve);
    while (writing.size() > max_writing ||
           (writing.size() > 1 && writing_bytes > kMaxWritingBytes)) {
      if (!finish_oldest_write()) return false;
    }
    return true;
  };
  auto take = [&](ChunkText& chunk) {
    if (!doc || chunk.lap != doc_lap) {
      if (doc && doc->row_count() > 0 && !cut()) return false;
      doc_lap = chunk.lap;
      doc.emplace(laps[doc_lap].lap_number);
      doc->Reserve(reserve);
    }
    for (std::future<RowsText>& piece : chunk.pieces) {
      const RowsText rows = text_pool.Get(piece);
      std::size_t begin = 0;
      for (std::size_t end : rows.ends) {
        doc->AppendRow(std::string_view(rows.text.get() + begin, end - begin));
        begin = end;
        if (doc->MeasuredLength() >= threshold && !cut()) return false;
      }
    }
    return true;
  };

  std::deque<ChunkText> texts;  // at most two: the one being taken, the one being written
  for (std::size_t i = 0; i < laps.size(); ++i) {
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    for (;;) {
      auto block = std::make_shared<SampleRowBlock>();
      block->Reserve(kSampleChunkRows);
      if (!read(laps[i], after, *block)) return false;  // rows missing: no partial upload
      const std::size_t rows = block->rows();
      ChunkText& chunk = texts.emplace_back(ChunkText{i, {}});
      const std::size_t per_piece = (rows + pieces_per_chunk - 1) / pieces_per_chunk;
      for (std::size_t begin = 0; begin < rows; begin += per_piece) {
        chunk.pieces.push_back(text_pool.Submit([block, begin, end = begin + per_piece] {
          RowsText piece;
          const std::size_t room = SampleRowBlock::TextRoom(end - begin);
          piece.text = std::make_unique_for_overwrite<char[]>(room);
          piece.ends.reserve(end - begin);
          block->WriteJson(begin, end, piece.text.get(), piece.ends);
          return piece;
        }));
      }
      while (texts.size() > 1) {
        if (!take(texts.front())) return false;
        texts.pop_front();
      }
      if (rows < static_cast<std::size_t>(kSampleChunkRows)) break;
    }
  }
  for (; !texts.empty(); texts.pop_front()) {
    if (!take(texts.front())) return false;
  }
  if (doc && doc->row_count() > 0 && !cut()) return false;
  while (!writing.empty()) {
    if (!finish_oldest_write()) return false;
  }
  return true;
}

}  // namespace

bool LocalSessionStore::BuildUploadBatches(const std::string& local_session_id,
                                           const CaptureSettings& settings,
                                           std::int32_t target_bytes, bool* disk_full) {
  if (local_session_id.empty()) return false;
  RunStartCheck();  // the session's rows are written first
  // Builds of one store never overlap: each owns its files until its rows are committed.
  std::lock_guard<std::mutex> build_lock(build_mutex_);
  json laps_doc = json::object();
  std::vector<UploadableLap> laps;
  fs::path queue_path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_ == nullptr) return false;
    WriteQueuedSamplesLocked();
    SqlStatement count(db_, "SELECT COUNT(*) FROM local_upload_batches WHERE local_session_id=?");
    BindText(count.get(), 1, local_session_id);
    if (count.Step() != SQLITE_ROW) return false;
    if (sqlite3_column_int(count.get(), 0) > 0) return true;
    if (!IsSafeFolderName(local_session_id)) return false;

    SqlStatement lap_query(db_,
                           "SELECT local_lap_id,lap_number,lap_time_seconds,valid,invalid_reason,"
                           "sample_count,lap_type,lap_type_source,track_wetness_max "
                           "FROM local_laps WHERE local_session_id=? AND status='closed' AND "
                           "(invalid_reason IS NULL OR invalid_reason='') ORDER BY lap_number");
    if (!lap_query) return false;
    BindText(lap_query.get(), 1, local_session_id);
    json lap_objects = json::array();
    int rc;
    while ((rc = lap_query.Step()) == SQLITE_ROW) {
      sqlite3_stmt* s = lap_query.get();
      auto is_null = [&](int col) { return sqlite3_column_type(s, col) == SQLITE_NULL; };
      json lap = json::object();
      lap["local_lap_id"] = ColumnText(s, 0);
      lap["lap_number"] = sqlite3_column_int(s, 1);
      lap["lap_time_seconds"] = is_null(2) ? 0.0 : sqlite3_column_double(s, 2);
      lap["valid"] = !is_null(3) && sqlite3_column_int(s, 3) != 0;
      const std::string reason = ColumnText(s, 4);
      lap["invalid_reason"] = reason.empty() ? json(nullptr) : json(reason);
      lap["sample_count"] = is_null(5) ? 0 : sqlite3_column_int(s, 5);
      lap["lap_type"] = is_null(6) ? std::string("normal") : ColumnText(s, 6);
      lap["lap_type_source"] = is_null(7) ? std::string("live") : ColumnText(s, 7);
      lap["track_wetness_max"] = is_null(8) ? json(nullptr) : json(sqlite3_column_double(s, 8));
      laps.push_back({ColumnText(s, 0), sqlite3_column_int(s, 1)});
      lap_objects.push_back(std::move(lap));
    }
    // A lap list that could not be read in full would upload the session as incomplete.
    if (rc != SQLITE_DONE) return false;
    laps_doc["batch_kind"] = "laps";
    laps_doc["columns"] = json::array();
    laps_doc["laps"] = std::move(lap_objects);
    queue_path = settings.queue_db_path.empty() ? path_ : settings.queue_db_path;
  }
  const fs::path payload_dir = queue_path.parent_path() / "sync_payloads" / local_session_id;
  platform::EnsureDirectory(payload_dir);  // a failure shows in the first write
  UploadBatchWriter writer(local_session_id, payload_dir, FormatUtcNow());
  // A build that failed for want of room is said as the full disk it is (callers hold mutex_).
  const auto failed_locked = [&] {
    const NoRoom why = writer.NoRoomMet();
    if (disk_full != nullptr) *disk_full = why != NoRoom::kNone;
    if (why != NoRoom::kNone) {
      SayDiskFullLocked(why, payload_dir, "the upload files of session " + local_session_id +
                                              " cannot be written",
                        "that session is cut into its upload files at the next start with room, "
                        "and nothing of it is lost meanwhile");
    }
    return false;
  };
  const auto failed = [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_locked();
  };

  UploadBatchWriter::Batch& laps_batch = writer.Next("laps", 0, 0);
  laps_doc["batch_id"] = laps_batch.batch_id;
  laps_doc["sequence"] = laps_batch.sequence;
  if (!UploadBatchWriter::WriteFile(DumpJson(laps_doc), laps_batch)) return failed();
  laps_doc = json();

  static const std::string kSampleSql = SampleSelectSql();
  const SampleChunkReader read = [&](const UploadableLap& lap, std::int64_t& after,
                                     SampleRowBlock& block) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_ == nullptr) return false;
    SqlStatement q(db_, kSampleSql.c_str());
    if (!q) return false;
    BindText(q.get(), 1, local_session_id);
    BindText(q.get(), 2, lap.local_lap_id);
    sqlite3_bind_int64(q.get(), 3, after);
    sqlite3_bind_int(q.get(), 4, kSampleChunkRows);
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      block.AppendRow(q.get());
      after = sqlite3_column_int64(q.get(), 0);
    }
    return rc == SQLITE_DONE;
  };
  const std::size_t threshold = static_cast<std::size_t>(std::max<std::int32_t>(target_bytes, 65536));
  const int threads = batch_build_threads_.load();
  bool written = false;
  try {
    written = WriteSamplesBatches(laps, read, threshold,
                                  threads > 0 ? threads - 1 : DefaultTaskPoolWorkers(), writer);
  } catch (const std::exception&) {
    written = false;  // out of memory, or a task that could not run: no partial upload
  }
  if (!written) return failed();

  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return false;
  WriteQueuedSamplesLocked();
  if (!writer.Commit(db_)) return failed_locked();
  NoteDiskWroteLocked(payload_dir);
  return true;
}

}  // namespace omb
