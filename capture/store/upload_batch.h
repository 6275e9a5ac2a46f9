#pragma once
// The pieces of an upload batch build: the "samples" document grown row by row with its
// compact length kept as it grows, and the writer that puts one build's batch files in place
// and then registers them all at once.

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <cstdint>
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

// Appends the compact JSON array of the current row of `stmt`, whose result columns are the
// 44 sample columns in document order: NULL as null, integer columns read as 32-bit integers,
// the others as doubles, numbers written as the JSON library writes them.
void AppendSampleRowJson(sqlite3_stmt* stmt, std::string& out);

// Appends a double the way the JSON library writes it (shortest round-trip form, always with
// a fraction or an exponent; null when not finite).
void AppendJsonDouble(std::string& out, double value);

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
  // Back to no rows, same lap.
  void Clear();

 private:
  std::int32_t lap_number_;
  std::size_t base_length_;  // the document with an empty rows array
  std::string rows_;         // the rows joined by commas, without the brackets
  std::int32_t row_count_ = 0;
};

// The batch id: the session id, "-batch-" and the sequence in plain decimal.
std::string MakeBatchId(const std::string& local_session_id, std::int32_t sequence);

// One build's batches. Write() puts each batch file in place under the current sequence;
// Commit() inserts every batch row, every queue row and the session's update in one
// transaction. Until Commit() succeeds the files are the writer's own: the destructor
// removes them.
class UploadBatchWriter {
 public:
  UploadBatchWriter(std::string local_session_id, std::filesystem::path payload_dir,
                    std::string created_at);
  ~UploadBatchWriter();
  UploadBatchWriter(const UploadBatchWriter&) = delete;
  UploadBatchWriter& operator=(const UploadBatchWriter&) = delete;

  std::int32_t sequence() const { return sequence_; }
  std::string batch_id() const { return MakeBatchId(local_session_id_, sequence_); }
  std::int32_t written() const { return static_cast<std::int32_t>(batches_.size()); }

  // Gzips, hashes and writes the document (which already holds batch_id() and sequence());
  // on success the sequence goes up by one.
  bool Write(std::string_view document, const std::string& kind, std::int32_t sample_count,
             std::int32_t lap_number);
  // The caller holds the connection for itself. False (and nothing changed) on any failure.
  bool Commit(sqlite3* db);

 private:
  struct Written {
    std::string batch_id;
    std::int32_t sequence;
    std::string kind;
    std::int32_t lap_number;
    std::int32_t sample_count;
    std::filesystem::path path;
    std::string sha256;
    std::int32_t size;
  };

  std::string local_session_id_;
  std::filesystem::path payload_dir_;
  std::string created_at_;
  std::int32_t sequence_ = 1;
  std::vector<Written> batches_;
  bool committed_ = false;
};

}  // namespace omb
