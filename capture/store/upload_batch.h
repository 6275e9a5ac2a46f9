#pragma once
// The pieces of an upload batch build: the "samples" document grown row by row with its
// compact length kept as it grows, and the writer that puts one build's batch files in place
// and then registers them all at once.

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace omb {

// The 44 columns of a "samples" row, in document order.
inline constexpr std::size_t kSampleColumnCount = 44;
extern const std::array<const char*, kSampleColumnCount> kSampleColumns;
// True for the columns written as JSON integers (sample_index, session_time_ms, lap_time_ms,
// gear, on_track, track_surface); every other column is a JSON real.
bool IsSampleIntegerColumn(std::size_t index);

// The values of sample rows as read from the database, kept to write their text later on any
// thread: per row the 44 columns in document order (an integer column holds its 32-bit value)
// and a mask of the NULL columns (bit i for column i).
class SampleRowBlock {
 public:
  // Reads the current row of `stmt`, whose result columns are the 44 sample columns in
  // document order: integer columns as 32-bit integers, the others as doubles.
  void AppendRow(sqlite3_stmt* stmt);
  std::size_t rows() const { return nulls_.size(); }
  void Reserve(std::size_t rows);

  // The longest text of one row: 44 numbers of at most 24 characters, the commas, the
  // brackets.
  static constexpr std::size_t kMaxRowChars = kSampleColumnCount * 25 + 1;
  // The room WriteJson needs for `rows` rows (the number writer is given 32 bytes of room
  // wherever it writes).
  static constexpr std::size_t TextRoom(std::size_t rows) { return rows * kMaxRowChars + 32; }

  // Writes the compact JSON arrays of rows [begin, end) back to back at `out`, which has
  // TextRoom(end - begin) bytes: NULL as null, numbers as the JSON library writes them.
  // `ends` gets where each row's text ends, counted from `out`; returns the length written.
  std::size_t WriteJson(std::size_t begin, std::size_t end, char* out,
                        std::vector<std::size_t>& ends) const;

 private:
  std::vector<double> values_;
  std::vector<std::uint64_t> nulls_;
};
static_assert(kSampleColumnCount <= 64);

// Appends the compact JSON array of the current row of `stmt` (read as SampleRowBlock reads
// it, written as it writes it).
void AppendSampleRowJson(sqlite3_stmt* stmt, std::string& out);

// A "samples" document of one lap. MeasuredLength() is the byte length of the compact
// document without its batch_id and sequence, exactly as a full dump would give it, kept in
// constant time per row.
class SamplesBatchDocument {
 public:
  explicit SamplesBatchDocument(std::int32_t lap_number);

  // `row` is one compact JSON array.
  void AppendRow(std::string_view row);
  std::size_t MeasuredLength() const { return base_length_ + rows_.size(); }
  std::int32_t row_count() const { return row_count_; }
  // The full compact document with its batch_id and sequence.
  std::string Text(const std::string& batch_id, std::int32_t sequence) const;
  // Room for rows of `bytes` in all without growing.
  void Reserve(std::size_t bytes) { rows_.reserve(bytes); }

 private:
  std::int32_t lap_number_;
  std::size_t base_length_;  // the document with an empty rows array
  std::string rows_;         // the rows joined by commas, without the brackets
  std::int32_t row_count_ = 0;
};

// The batch id: the session id, "-batch-" and the sequence in plain decimal.
std::string MakeBatchId(const std::string& local_session_id, std::int32_t sequence);
// Whether a session id may name its folder of batch files: ASCII letters, digits, '-', '_' and
// '.', not first, at most 200 characters.
bool IsSafeFolderName(const std::string& name);
// A batch file as "<session folder>/<file name>": what names it wherever the data folder is
// (a data folder moved elsewhere keeps its files, not the paths its rows wrote).
std::string BatchFileKey(const std::filesystem::path& file);

// One build's batches. Next() gives each batch its sequence, WriteFile() puts its file in place
// (on any thread, one batch per thread at a time); Commit() then inserts every batch row, every
// queue row and the session's update in one transaction. Until Commit() succeeds the files
// are the writer's own: the destructor removes the ones written.
class UploadBatchWriter {
 public:
  struct Batch {
    std::string batch_id;
    std::int32_t sequence = 0;
    std::string kind;
    std::int32_t lap_number = 0;
    std::int32_t sample_count = 0;
    std::filesystem::path path;
    // Set by WriteFile.
    std::string sha256;
    std::int32_t size = 0;
    bool written = false;
    int error = 0;  // the errno of a write of its file that failed
  };

  UploadBatchWriter(std::string local_session_id, std::filesystem::path payload_dir,
                    std::string created_at);
  ~UploadBatchWriter();
  UploadBatchWriter(const UploadBatchWriter&) = delete;
  UploadBatchWriter& operator=(const UploadBatchWriter&) = delete;

  // The next batch, under the next sequence (1 first). The reference stays valid as long as
  // the writer; only the thread that calls Next() may call it, Commit() and the destructor,
  // after every WriteFile() of the batches has returned.
  Batch& Next(const std::string& kind, std::int32_t sample_count, std::int32_t lap_number);
  // Gzips, hashes and writes the document (which already holds the batch's id and sequence)
  // as the batch's file.
  static bool WriteFile(std::string_view document, Batch& batch);
  std::int32_t issued() const { return static_cast<std::int32_t>(batches_.size()); }
  // The caller holds the connection for itself. False (and nothing changed) on any failure,
  // and when a batch given by Next() has no file.
  bool Commit(sqlite3* db);
  // Whether a batch's file or the commit failed for want of room, and which (see
  // disk_space.h). Called by the thread that calls Next(), after every WriteFile() has returned.
  NoRoom NoRoomMet() const;

 private:
  std::string local_session_id_;
  std::filesystem::path payload_dir_;
  std::string created_at_;
  std::deque<Batch> batches_;  // a deque: the references Next() gave stay valid
  bool committed_ = false;
  NoRoom commit_no_room_ = NoRoom::kNone;
};

}  // namespace omb
