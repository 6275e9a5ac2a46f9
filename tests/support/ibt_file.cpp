#include "tests/support/ibt_file.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "capture/sim/sim_reader.h"

namespace qvtest {
namespace {

// The headers before the variable records: the live memory's header and buffer table (112
// bytes), then the disk header (32 bytes).
constexpr std::int64_t kHeadersSize = 144;
constexpr std::size_t kDiskHeaderOffset = 112;
constexpr int kMaxBuffers = 4;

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

std::string FieldText(const std::uint8_t* p, std::size_t n) {
  const void* nul = std::memchr(p, 0, n);
  const std::size_t len = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - p) : n;
  return omb::RepairUtf8(std::string(reinterpret_cast<const char*>(p), len));
}

template <typename T>
T ReadAt(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

}  // namespace

std::optional<IbtFile> IbtFile::Load(const std::filesystem::path& path, std::string* error) {
  // Only a regular file is opened: a folder opens as a stream of no end, and a named pipe would
  // wait for a writer.
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    if (error) {
      *error = std::filesystem::is_directory(status)
                   ? fmt::format("{}: is a folder, not a telemetry file", path.string())
                   : fmt::format("{}: is not a regular file (a telemetry file is one)", path.string());
    }
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes;
  if (in) {
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size >= 0) {
      bytes.resize(static_cast<std::size_t>(size));
      in.read(reinterpret_cast<char*>(bytes.data()), size);
    }
  }
  if (!in) {
    if (error) *error = fmt::format("{}: cannot read the file", path.string());
    return std::nullopt;
  }
  return Parse(std::move(bytes), path.string(), error);
}

std::optional<IbtFile> IbtFile::Parse(std::vector<std::uint8_t> bytes, std::string_view name,
                                      std::string* error) {
  auto fail = [&](const std::string& what) -> std::optional<IbtFile> {
    if (error) *error = fmt::format("{}: {}", name, what);
    return std::nullopt;
  };
  const std::int64_t size = static_cast<std::int64_t>(bytes.size());
  if (size < kHeadersSize) {
    return fail(fmt::format("too short for a telemetry file ({} bytes; its headers take {})", size, kHeadersSize));
  }
  auto int_at = [&](std::size_t offset) -> std::int64_t { return ReadAt<std::int32_t>(bytes, offset); };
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
  if (info_length < 0 || info_offset < kHeadersSize || info_offset + info_length > size) {
    return fail(fmt::format("damaged header: the session-info text ({} bytes at offset {}) does not lie "
                            "inside the file ({} bytes)",
                            info_length, info_offset, size));
  }
  if (buffer_length < 1 || first_record < kHeadersSize || first_record > size) {
    return fail(fmt::format("damaged header: records of {} bytes from offset {} (the file has {} bytes)",
                            buffer_length, first_record, size));
  }
  // A record is a copy of one of the simulator's data buffers, which lie in its memory.
  if (buffer_length > static_cast<std::int64_t>(omb::kSimMemorySize)) {
    return fail(fmt::format("damaged header: records of {} bytes, longer than the simulator's whole memory ({} "
                            "bytes)",
                            buffer_length, omb::kSimMemorySize));
  }
  const std::int64_t whole = (size - first_record) / buffer_length;
  if (counted < 0) return fail(fmt::format("damaged disk header: record count {}", counted));
  if (counted > whole) {
    return fail(fmt::format("cut short: its header counts {} records of {} bytes from offset {}, the file "
                            "holds {} ({} bytes)",
                            counted, buffer_length, first_record, whole, size));
  }

  IbtFile file;
  file.variables_.reserve(static_cast<std::size_t>(var_count));
  for (std::int64_t i = 0; i < var_count; ++i) {
    const std::size_t at = static_cast<std::size_t>(var_offset) + static_cast<std::size_t>(i) * omb::kSimVarRecordSize;
    const std::uint8_t* record = bytes.data() + at;
    IbtVariable v;
    v.header_at = at;
    v.type = ReadAt<std::int32_t>(bytes, at);
    v.offset = ReadAt<std::int32_t>(bytes, at + 4);
    v.count = ReadAt<std::int32_t>(bytes, at + 8);
    v.name = FieldText(record + 16, 32);
    v.description = FieldText(record + 48, 64);
    v.unit = FieldText(record + 112, 32);
    const int element = ElementSize(v.type);
    if (v.name.empty()) return fail(fmt::format("damaged variable record {}: no name", i));
    if (element == 0) return fail(fmt::format("damaged variable record {} ({}): type {}", i, v.name, v.type));
    if (v.count < 1 || v.offset < 0 ||
        static_cast<std::int64_t>(v.offset) + static_cast<std::int64_t>(v.count) * element > buffer_length) {
      return fail(fmt::format("damaged variable record {} ({}): {} elements at offset {} do not lie inside "
                              "a record of {} bytes",
                              i, v.name, v.count, v.offset, buffer_length));
    }
    file.variables_.push_back(std::move(v));
  }
  const char* info = reinterpret_cast<const char*>(bytes.data() + info_offset);
  const void* nul = std::memchr(info, 0, static_cast<std::size_t>(info_length));
  file.session_info_.assign(info, nul ? static_cast<const char*>(nul) - info : info_length);
  // A file the simulator did not close has no record count: every whole record is taken.
  file.records_ = static_cast<std::size_t>(counted > 0 ? counted : whole);
  file.first_record_ = static_cast<std::size_t>(first_record);
  file.bytes_ = std::move(bytes);
  return file;
}

std::int32_t IbtFile::Int(std::size_t offset) const { return ReadAt<std::int32_t>(bytes_, offset); }

std::int64_t IbtFile::start_date() const { return ReadAt<std::int64_t>(bytes_, kDiskHeaderOffset); }
double IbtFile::start_time() const { return ReadAt<double>(bytes_, kDiskHeaderOffset + 8); }
double IbtFile::end_time() const { return ReadAt<double>(bytes_, kDiskHeaderOffset + 16); }

const IbtVariable* IbtFile::Find(std::string_view name) const {
  for (const IbtVariable& v : variables_) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

std::span<const std::uint8_t> IbtFile::variable_records() const {
  const std::size_t offset = static_cast<std::size_t>(Int(28));
  return {bytes_.data() + offset, variables_.size() * omb::kSimVarRecordSize};
}

std::span<const std::uint8_t> IbtFile::record(std::size_t index) const {
  if (index >= records_) throw std::out_of_range("no such record");
  const std::size_t length = static_cast<std::size_t>(buffer_length());
  return {bytes_.data() + first_record_ + index * length, length};
}

std::optional<double> IbtFile::Value(std::string_view name, std::size_t index, std::int32_t element) const {
  const IbtVariable* v = Find(name);
  if (v == nullptr || index >= records_ || element < 0 || element >= v->count) return std::nullopt;
  return Value(*v, index, element);
}

double IbtFile::Value(const IbtVariable& v, std::size_t index, std::int32_t element) const {
  // Read as the simulator reader reads its memory, from the variable's own record. The
  // variable must be one of this file's: those were checked to lie inside a record.
  const std::less<const IbtVariable*> before;
  const bool mine = !before(&v, variables_.data()) && before(&v, variables_.data() + variables_.size());
  if (!mine || element < 0 || element >= v.count) throw std::out_of_range("no such variable element");
  double out = 0;
  omb::ReadVariableValue(record(index).data(), 0, bytes_.data() + v.header_at, element, out);
  return out;
}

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
      if (!laps.empty() && laps.back().end_record == count) laps.back().reset = true;
      continue;
    }
    if (!laps.empty() && laps.back().end_record == count && laps.back().lap == lap) continue;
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
