/*
 * Opens a telemetry recording, checks its layout, and gives out its variables, records and laps.
 * Load (from a path) and Parse (from bytes) each wrap their input in a byte source and pass it to
 * Check, which tests the header's offsets and counts against the file size before it uses them to
 * read. Values are decoded later, on demand: Value finds the variable, record() fetches the raw
 * record, and the simulator reader's own routine turns it into a number. For a file on disk,
 * record() keeps one record in a buffer that the next different index overwrites. IbtLaps works on
 * top of this, through Find and Value alone.
 */
#include "tests/support/ibt_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "capture/sim/sim_reader.h"

namespace qvtest {
namespace {

// The headers before the variable records: the live memory's header and buffer table (112
// bytes), then the disk header (32 bytes).
constexpr std::int64_t kHeadersSize = 144;
// The disk header fills bytes 112 to 143: start date at 112, start time at 120, end time at 128
// and the record count in the last four bytes, at 140.
constexpr std::size_t kDiskHeaderOffset = 112;
constexpr int kMaxBuffers = 4;

// Bytes per element. An unknown type gives 0, which Check takes as a damaged variable record.
int ElementSize(std::int32_t type) {
  switch (type) {
    case omb::kSimChar:
    case omb::kSimBool: return 1;
    case omb::kSimInt:
    case omb::kSimBitField:
    case omb::kSimFloat: return 4;
    case omb::kSimDouble: return 8;
    default: return 0;
  }
}

// Text of a fixed-width field: up to the first zero byte, or all `n` bytes when there is none. A
// 32-byte field with "Lap" and a zero byte gives three characters, whatever follows them.
std::string FieldText(const std::uint8_t* p, std::size_t n) {
  const void* nul = std::memchr(p, 0, n);
  const std::size_t len = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - p) : n;
  return omb::RepairUtf8(std::string(reinterpret_cast<const char*>(p), len));
}

// Copies the value out because an offset in the file need not be aligned for T. There is no range
// check here: the caller must know that offset + sizeof(T) lies inside `bytes`.
template <typename T>
T ReadAt(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

}  // namespace

// The source of a file's bytes, so that Check and record() work the same on memory and on disk. A
// non-null data() lets record() point straight into the bytes; null makes it read a copy.
class IbtBytes {
 public:
  virtual ~IbtBytes() = default;
  virtual std::int64_t size() const = 0;
  // `n` bytes from `offset`, which lie inside the file, into `out`; false, with the reason in
  // `why`, when they cannot be read.
  virtual bool Read(std::int64_t offset, std::size_t n, std::uint8_t* out, std::string& why) const = 0;
  // All of them, when they are held whole.
  virtual const std::uint8_t* data() const { return nullptr; }
};

namespace {

class HeldBytes final : public IbtBytes {
 public:
  explicit HeldBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::int64_t size() const override { return static_cast<std::int64_t>(bytes_.size()); }
  bool Read(std::int64_t offset, std::size_t n, std::uint8_t* out, std::string&) const override {
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(out, bytes_.data() + offset, n);
    return true;
  }
  const std::uint8_t* data() const override { return bytes_.data(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Owns the descriptor and closes it when the last IbtFile sharing it is gone; copying is deleted
// so that it is closed once. The size is the one found at opening and does not follow later
// changes to the file.
class FileBytes final : public IbtBytes {
 public:
  FileBytes(int fd, std::int64_t size) : fd_(fd), size_(size) {}
  ~FileBytes() override { ::close(fd_); }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  std::int64_t size() const override { return size_; }
  bool Read(std::int64_t offset, std::size_t n, std::uint8_t* out, std::string& why) const override {
    std::size_t done = 0;
    while (done < n) {
      // pread may return less than was asked, so the loop goes on from what it has: of 4096 bytes
      // with 1000 read, it next asks for 3096 at offset + 1000. The explicit position leaves the
      // descriptor's own untouched.
      const ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        why = std::strerror(errno);
        return false;
      }
      if (got == 0) {
        why = "the file ends before it (it was cut short since it was opened)";
        return false;
      }
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  int fd_;
  std::int64_t size_;
};

}  // namespace

std::optional<IbtFile> IbtFile::Load(const std::filesystem::path& path, std::string* error) {
  auto fail = [&](const std::string& what) -> std::optional<IbtFile> {
    if (error) *error = fmt::format("{}: {}", path.string(), what);
    return std::nullopt;
  };
  // Non-blocking, so that a named pipe nobody writes is not waited on; only a regular file is
  // read (a folder opens as well).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(fmt::format("cannot open the file: {}", std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Kept before close, which may set errno itself.
    const int err = errno;
    ::close(fd);
    return fail(fmt::format("cannot read the file: {}", std::strerror(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(S_ISDIR(st.st_mode) ? "is a folder, not a telemetry file"
                                    : "is not a regular file (a telemetry file is one)");
  }
  // From here the FileBytes object closes the descriptor, also when Check refuses the file.
  return Check(std::make_shared<FileBytes>(fd, static_cast<std::int64_t>(st.st_size)), path.string(), error);
}

std::optional<IbtFile> IbtFile::Parse(std::vector<std::uint8_t> bytes, std::string_view name,
                                      std::string* error) {
  return Check(std::make_shared<HeldBytes>(std::move(bytes)), name, error);
}

// Fills a local IbtFile and returns it only when everything holds; on failure it is dropped, and
// `error` (if given) gets the name and the reason. The order matters: each count and offset is
// tested before the read or division that depends on it.
std::optional<IbtFile> IbtFile::Check(std::shared_ptr<const IbtBytes> source, std::string_view name,
                                      std::string* error) {
  auto fail = [&](const std::string& what) -> std::optional<IbtFile> {
    if (error) *error = fmt::format("{}: {}", name, what);
    return std::nullopt;
  };
  std::string why;
  // `n` bytes from `offset` (inside the file) into `out`.
  auto read = [&](std::int64_t offset, std::size_t n, std::vector<std::uint8_t>& out) {
    out.resize(n);
    return source->Read(offset, n, out.data(), why);
  };
  const std::int64_t size = source->size();
  if (size < kHeadersSize) {
    return fail(fmt::format("too short for a telemetry file ({} bytes; its headers take {})", size, kHeadersSize));
  }
  IbtFile file;
  if (!read(0, kHeadersSize, file.headers_)) return fail("cannot read the file: " + why);
  const std::vector<std::uint8_t>& headers = file.headers_;
  // Widened to 64 bits so that the sums and products of header fields below cannot overflow as
  // 32-bit ones could.
  auto int_at = [&](std::size_t offset) -> std::int64_t { return ReadAt<std::int32_t>(headers, offset); };
  const std::int64_t version = int_at(0);
  const std::int64_t tick_rate = int_at(8);
  const std::int64_t info_length = int_at(16);
  const std::int64_t info_offset = int_at(20);
  const std::int64_t var_count = int_at(24);
  const std::int64_t var_offset = int_at(28);
  const std::int64_t buffer_count = int_at(32);
  const std::int64_t buffer_length = int_at(36);
  const std::int64_t first_record = int_at(omb::kSimHeaderSize + 4);
  const std::int64_t counted = int_at(kDiskHeaderOffset + 28);
  const std::int64_t memory = static_cast<std::int64_t>(omb::kSimMemorySize);
  if (version < 1) return fail(fmt::format("not a telemetry file (header version {})", version));
  if (tick_rate < 1 || tick_rate > 1000) return fail(fmt::format("damaged header: tick rate {}", tick_rate));
  if (buffer_count < 1 || buffer_count > kMaxBuffers) {
    return fail(fmt::format("damaged header: {} data buffers (1 to {})", buffer_count, kMaxBuffers));
  }
  if (var_count < 0 || var_offset < kHeadersSize ||
      var_offset + var_count * static_cast<std::int64_t>(omb::kSimVarRecordSize) > size) {
    return fail(fmt::format("damaged header: {} variable records at offset {} do not lie inside the file "
                            "({} bytes, after its {} bytes of headers)",
                            var_count, var_offset, size, kHeadersSize));
  }
  // The variable records and the text are copies of parts of the simulator's memory.
  if (var_count * static_cast<std::int64_t>(omb::kSimVarRecordSize) > memory) {
    return fail(fmt::format("damaged header: {} variable records, more than the simulator's whole memory ({} "
                            "bytes) holds",
                            var_count, memory));
  }
  if (info_length < 0 || info_offset < kHeadersSize || info_offset + info_length > size) {
    return fail(fmt::format("damaged header: the session-info text ({} bytes at offset {}) does not lie "
                            "inside the file ({} bytes)",
                            info_length, info_offset, size));
  }
  if (info_length > memory) {
    return fail(fmt::format("damaged header: a session-info text of {} bytes, longer than the simulator's whole "
                            "memory ({} bytes)",
                            info_length, memory));
  }
  // A length of at least 1 keeps the division below defined. first_record may equal the size: that
  // is a file with no records yet.
  if (buffer_length < 1 || first_record < kHeadersSize || first_record > size) {
    return fail(fmt::format("damaged header: records of {} bytes from offset {} (the file has {} bytes)",
                            buffer_length, first_record, size));
  }
  // A record is a copy of one of the simulator's data buffers, which lie in its memory.
  if (buffer_length > memory) {
    return fail(fmt::format("damaged header: records of {} bytes, longer than the simulator's whole memory ({} "
                            "bytes)",
                            buffer_length, memory));
  }
  // Whole records only, a partial one at the end is dropped. With 10700 bytes, records from 500
  // and 1000 bytes each, it is 10200 / 1000 = 10. A header count of 12 is then refused as cut
  // short, 8 gives 8 records, and 0 gives all 10.
  const std::int64_t whole = (size - first_record) / buffer_length;
  if (counted < 0) return fail(fmt::format("damaged disk header: record count {}", counted));
  if (counted > whole) {
    return fail(fmt::format("cut short: its header counts {} records of {} bytes from offset {}, the file "
                            "holds {} ({} bytes)",
                            counted, buffer_length, first_record, whole, size));
  }

  if (!read(var_offset, static_cast<std::size_t>(var_count) * omb::kSimVarRecordSize, file.variable_records_)) {
    return fail("cannot read its variable records: " + why);
  }
  file.variable_records_at_ = static_cast<std::size_t>(var_offset);
  const std::vector<std::uint8_t>& records = file.variable_records_;
  file.variables_.reserve(static_cast<std::size_t>(var_count));
  for (std::int64_t i = 0; i < var_count; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * omb::kSimVarRecordSize;
    const std::uint8_t* record = records.data() + at;
    IbtVariable v;
    // Kept as an offset in the file; Value subtracts variable_records_at_ to find the record again
    // in variable_records_.
    v.header_at = file.variable_records_at_ + at;
    v.type = ReadAt<std::int32_t>(records, at);
    v.offset = ReadAt<std::int32_t>(records, at + 4);
    v.count = ReadAt<std::int32_t>(records, at + 8);
    v.name = FieldText(record + 16, 32);
    v.description = FieldText(record + 48, 64);
    v.unit = FieldText(record + 112, 32);
    const int element = ElementSize(v.type);
    if (v.name.empty()) return fail(fmt::format("damaged variable record {}: no name", i));
    if (element == 0) return fail(fmt::format("damaged variable record {} ({}): type {}", i, v.name, v.type));
    // The last element must end inside the record: 64 floats at offset 100 need 100 + 64 * 4 = 356
    // bytes. Value relies on this and does not test the range again.
    if (v.count < 1 || v.offset < 0 ||
        static_cast<std::int64_t>(v.offset) + static_cast<std::int64_t>(v.count) * element > buffer_length) {
      return fail(fmt::format("damaged variable record {} ({}): {} elements at offset {} do not lie inside "
                              "a record of {} bytes",
                              i, v.name, v.count, v.offset, buffer_length));
    }
    file.variables_.push_back(std::move(v));
  }
  std::vector<std::uint8_t> text;
  if (!read(info_offset, static_cast<std::size_t>(info_length), text)) {
    return fail("cannot read its session-info text: " + why);
  }
  // The text ends at its first zero byte, or at the stated length if it has none.
  const auto nul = std::find(text.begin(), text.end(), std::uint8_t{0});
  file.session_info_.assign(text.begin(), nul);
  // A file the simulator did not close has no record count: every whole record is taken.
  file.records_ = static_cast<std::size_t>(counted > 0 ? counted : whole);
  file.first_record_ = static_cast<std::size_t>(first_record);
  // Moved only now, since the reads above still go through `source`.
  file.bytes_ = std::move(source);
  file.name_ = std::string(name);
  return file;
}

std::int32_t IbtFile::Int(std::size_t offset) const { return HeaderAt<std::int32_t>(offset); }

// `offset` counts from the start of the file and must leave room for a T within the 144 header
// bytes.
template <typename T>
T IbtFile::HeaderAt(std::size_t offset) const {
  return ReadAt<T>(headers_, offset);
}

std::int64_t IbtFile::start_date() const { return HeaderAt<std::int64_t>(kDiskHeaderOffset); }
double IbtFile::start_time() const { return HeaderAt<double>(kDiskHeaderOffset + 8); }
double IbtFile::end_time() const { return HeaderAt<double>(kDiskHeaderOffset + 16); }

// The first variable of that name, or null. The pointer goes into this object's own list, so it
// must not outlive it, and a copy of the file does not accept it in Value.
const IbtVariable* IbtFile::Find(std::string_view name) const {
  for (const IbtVariable& v : variables_) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

// With the bytes held in memory the span points into them and stays good as long as they do. With
// a file on disk it points into record_, so asking for another index changes what an earlier span
// shows; copy a record to compare it with the next.
std::span<const std::uint8_t> IbtFile::record(std::size_t index) const {
  if (index >= records_) throw std::out_of_range("no such record");
  const std::size_t length = static_cast<std::size_t>(buffer_length());
  const std::size_t at = first_record_ + index * length;
  if (const std::uint8_t* all = bytes_->data()) return {all + at, length};
  if (record_index_ != index) {
    // No valid index equals this, so a read that fails halfway cannot leave a half-filled buffer
    // passing for the old record.
    record_index_ = static_cast<std::size_t>(-1);
    record_.resize(length);
    std::string why;
    if (!bytes_->Read(static_cast<std::int64_t>(at), length, record_.data(), why)) {
      throw std::runtime_error(fmt::format("{}: cannot read record {}: {}", name_, index, why));
    }
    record_index_ = index;
  }
  return record_;
}

// An unknown name, record or element gives no value, but a disk read that fails still throws from
// record().
std::optional<double> IbtFile::Value(std::string_view name, std::size_t index, std::int32_t element) const {
  const IbtVariable* v = Find(name);
  if (v == nullptr || index >= records_ || element < 0 || element >= v->count) return std::nullopt;
  return Value(*v, index, element);
}

double IbtFile::Value(const IbtVariable& v, std::size_t index, std::int32_t element) const {
  // Read as the simulator reader reads its memory, from the variable's own record. The
  // variable must be one of this file's: those were checked to lie inside a record.
  const std::less<const IbtVariable*> before;
  // Pointers into different arrays have no defined order under plain <; std::less gives one, so a
  // variable from another file is reliably refused.
  const bool mine = !before(&v, variables_.data()) && before(&v, variables_.data() + variables_.size());
  if (!mine || element < 0 || element >= v.count) throw std::out_of_range("no such variable element");
  double out = 0;
  omb::ReadVariableValue(record(index).data(), 0, variable_records_.data() + (v.header_at - variable_records_at_),
                         element, out);
  return out;
}

// Splits the recording wherever the lap counter changes. The last entry is the open lap, with
// end_record equal to the record count until another lap starts. A counter going 1, 1, 2, 2 gives
// lap 1 over records 0 to 2 (end excluded), completed, and lap 2 from record 2, begun at the line
// and still open. If either variable is absent the list is empty; an unreadable record throws.
std::vector<IbtLap> IbtLaps(const IbtFile& file) {
  std::vector<IbtLap> laps;
  const IbtVariable* lap_var = file.Find("Lap");
  const IbtVariable* last_var = file.Find("LapLastLapTime");
  if (lap_var == nullptr || last_var == nullptr) return laps;
  const std::size_t count = file.record_count();
  auto lap_at = [&](std::size_t r) { return static_cast<int>(std::lround(file.Value(*lap_var, r))); };
  for (std::size_t r = 0; r < count; ++r) {
    const int lap = lap_at(r);
    if (lap == 0) {
      // A counter of 0 starts no lap; it only marks the open one as reset.
      if (!laps.empty() && laps.back().end_record == count) laps.back().reset = true;
      continue;
    }
    if (!laps.empty() && laps.back().end_record == count && laps.back().lap == lap) continue;
    // Only a step of exactly one counts as crossing the line. A jump from 3 to 5 ends lap 3 as not
    // completed, and lap 5 does not begin at the line.
    const bool from_line = !laps.empty() && laps.back().end_record == count && lap == laps.back().lap + 1;
    if (!laps.empty() && laps.back().end_record == count) {
      IbtLap& ended = laps.back();
      ended.end_record = r;
      ended.completed = from_line;
      if (from_line) {
        // Settled: changed from the value on the tick the counter moved, or kSettleRecords on,
        // within the lap after it.
        const double before = file.Value(*last_var, r);
        for (std::size_t s = r; s < count && lap_at(s) == lap; ++s) {
          const double now = file.Value(*last_var, s);
          // The time of the ended lap appears some ticks after the counter moves, so the value at
          // `r` may still be the lap before's: 61.2 at `r` and 60.4 three records later gives
          // 60.4. Two equal lap times show no change, which is why the value is accepted after
          // kSettleRecords anyway. If the following lap ends before either happens, the verdict
          // keeps its initial value.
          if (now != before || s - r >= IbtLap::kSettleRecords) {
            ended.verdict = now;
            break;
          }
        }
      }
    }
    IbtLap next;
    next.lap = lap;
    next.first_record = r;
    next.end_record = count;
    next.from_line = from_line;
    laps.push_back(next);
  }
  return laps;
}

}  // namespace qvtest
