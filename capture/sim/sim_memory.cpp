// The memory layer of the simulator reader: header checks, buffer choice, variable lookup and
// element reads, the variable catalogue and the text helpers.

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "capture/sim/sim_reader.h"
#include "platform/numeric.h"
#include "platform/process.h"

namespace omb {
namespace {

// Signed and 64 bits wide, so the range checks below can subtract from it and compare negative
// positions without unsigned wrap-around.
constexpr std::int64_t kViewSize = static_cast<std::int64_t>(kSimMemorySize);


// A text field of a record: its bytes up to the first NUL, or all of them.
std::string_view FieldText(const std::uint8_t* p, std::size_t n) {
  // A field filled to its last byte has no NUL, so the search stops at n. The result points into
  // the record and copies nothing.
  const void* nul = std::memchr(p, 0, n);
  const std::size_t len = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - p) : n;
  return {reinterpret_cast<const char*>(p), len};
}

// The name lies at byte 16 and has at most 32 bytes. The cache build copies that many into
// Entry::name without a further check, so the two sizes must stay in step.
std::string_view RecordName(const std::uint8_t* record) { return FieldText(record + 16, 32); }

// How many whole records fit between the header offset and the view end, capped at `count`.
std::int64_t RecordsInView(std::int32_t count, std::int32_t header_offset) {
  if (count < 1 || header_offset < 0) return 0;
  // A header offset near or past the view's end gives a room of zero or less, and a record cut off
  // by the end is not counted.
  const std::int64_t room =
      (kViewSize - static_cast<std::int64_t>(header_offset)) / static_cast<std::int64_t>(kSimVarRecordSize);
  return room <= 0 ? 0 : std::min<std::int64_t>(count, room);
}

// At least one buffer, and the buffer table ends inside the view.
bool BufferTableFits(std::int32_t count) {
  // The 3 leaves room for the header in front of the table, counted in entry sizes; it covers the
  // offsets used by ChooseDataBufferEntry as long as kSimHeaderSize is no more than three entries.
  // Widening first keeps a huge count from overflowing the product.
  return count >= 1 && (static_cast<std::int64_t>(count) + 3) *
                               static_cast<std::int64_t>(kSimBufferEntrySize) <=
                           kViewSize;
}

// Size 0 marks an unknown type. Callers must refuse it before ConvertElement, which would treat
// such a type as an 8-byte double.
int ElementSize(std::int32_t type) {
  switch (type) {
    case kSimChar:
    case kSimBool: return 1;
    case kSimInt:
    case kSimBitField:
    case kSimFloat: return 4;
    case kSimDouble: return 8;
    default: return 0;
  }
}

}  // namespace

bool IsSimulatorProcessRunning() {
  static constexpr std::array<std::string_view, 3> kNames = {
      "iracingsim64dx11.exe", "iracingsim64dx9.exe", "iracingsim64.exe"};
  return platform::IsProcessRunning(kNames);
}

// Copying the bytes makes any alignment acceptable. There is no bounds check: the caller must know
// that four bytes at `offset` lie inside the view.
std::int32_t ReadSimInt32(const std::uint8_t* view, std::size_t offset) {
  std::int32_t v;
  std::memcpy(&v, view + offset, sizeof v);
  return v;
}

bool CheckSimHeader(const std::uint8_t* view) {
  return ReadSimInt32(view, kSimVersionOffset) >= 1 && ReadSimInt32(view, kSimStatusOffset) == 1 &&
         BufferTableFits(ReadSimInt32(view, kSimBufferCountOffset));
}

// Takes the buffer with the second-highest tick, or the only one when the count is 1. Ticks 100,
// 103, 102 make entry 1 the best and entry 2 the second, so entry 2 is returned with tick 102.
std::optional<DataBufferChoice> ChooseDataBufferEntry(const std::uint8_t* view) {
  // The simulator may rewrite the header after CheckSimHeader read it: the count used for the
  // scan is the one checked here.
  const std::int32_t count = ReadSimInt32(view, kSimBufferCountOffset);
  if (!BufferTableFits(count)) return std::nullopt;
  auto entry = [](std::int32_t i) {
    return kSimHeaderSize + kSimBufferEntrySize * static_cast<std::size_t>(i);
  };
  std::int32_t best = -1;
  std::int32_t second = -1;
  std::int32_t best_tick = 0;
  std::int32_t second_tick = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int32_t tick = ReadSimInt32(view, entry(i));
    // The index test admits the first entry whatever its tick, even zero or negative. An equal
    // tick does not displace the best but can become second: 5, 5 chooses entry 1.
    if (best < 0 || tick > best_tick) {
      second = best;
      second_tick = best_tick;
      best = i;
      best_tick = tick;
    } else if (second < 0 || tick > second_tick) {
      second = i;
      second_tick = tick;
    }
  }
  const std::int32_t chosen = second >= 0 ? second : best;
  if (chosen < 0) return std::nullopt;
  const std::int32_t offset = ReadSimInt32(view, entry(chosen) + 4);
  // Only the start of the buffer is checked here; the value readers check the end of each element
  // themselves.
  if (offset < 0 || offset >= kViewSize) return std::nullopt;
  return DataBufferChoice{chosen, second >= 0 ? second_tick : best_tick, offset};
}

std::optional<std::int32_t> ChooseDataBuffer(const std::uint8_t* view) {
  const std::optional<DataBufferChoice> choice = ChooseDataBufferEntry(view);
  if (!choice) return std::nullopt;
  return choice->offset;
}

// One cache per thread, so lookups need no lock. The reference must not be handed to another
// thread.
VariableLookupCache& GetThreadVariableCache() {
  thread_local VariableLookupCache cache;
  return cache;
}

namespace {

using Entry = VariableLookupCache::Entry;

// Comparing lengths first also keeps memcmp within the stored name.
bool SameName(const Entry& e, std::string_view key) {
  return e.length == key.size() && std::memcmp(e.name, key.data(), key.size()) == 0;
}

// Where the elements of the records lie in a data buffer, from its start.
void NoteRecordExtent(const std::uint8_t* record, VariableLookupCache& cache, bool& first) {
  const std::int32_t count = ReadSimInt32(record, 8);
  const int size = ElementSize(ReadSimInt32(record, 0));
  // Such a record has no readable elements. Returning before `first` is cleared keeps the initial
  // zeros out of the minimum.
  if (count <= 0 || size == 0) return;
  const std::int64_t begin = ReadSimInt32(record, 4);
  const std::int64_t end = begin + static_cast<std::int64_t>(count) * size;
  // The extent is one span including gaps: a float at offset 4 and two doubles at 16 give 4 to 32.
  cache.data_begin = first ? begin : std::min(cache.data_begin, begin);
  cache.data_end = first ? end : std::max(cache.data_end, end);
  first = false;
}

// The calling thread's cache, rebuilt for the view's current header; null when the header has
// no variables (the cache is then not touched).
VariableLookupCache* CurrentLookupCache(const std::uint8_t* view) {
  if (view == nullptr) return nullptr;
  const std::int32_t count = ReadSimInt32(view, kSimVarCountOffset);
  const std::int32_t header_offset = ReadSimInt32(view, kSimVarHeaderOffsetOffset);
  if (count < 1 || header_offset < 0) return nullptr;
  const std::int32_t update = ReadSimInt32(view, kSimSessionInfoUpdateOffset);
  VariableLookupCache& cache = GetThreadVariableCache();
  // All four values must match for the table to be reused; a new session-info update alone forces
  // a rebuild, even with the same count and offset.
  if (cache.view == view && cache.variable_count == count &&
      cache.header_offset == header_offset && cache.session_info_update == update) {
    return &cache;
  }
  cache.view = view;
  cache.variable_count = count;
  cache.header_offset = header_offset;
  cache.session_info_update = update;
  cache.data_begin = 0;
  cache.data_end = 0;
  const std::int64_t records = RecordsInView(count, header_offset);
  // At most two thirds full, so that a name that is not there ends its probe soon.
  const std::size_t n = static_cast<std::size_t>(records);
  // A power of two lets a mask replace the modulo, and the size is always above n, so at least one
  // slot stays empty and every probe ends. 300 records give 451, rounded up to 512; no records
  // give an empty table.
  const std::size_t size = n > 0 ? std::bit_ceil(n + n / 2 + 1) : std::size_t{0};
  cache.table.assign(size, Entry{});
  bool first = true;
  for (std::int64_t i = 0; i < records; ++i) {
    const std::uint8_t* record =
        view + header_offset + static_cast<std::size_t>(i) * kSimVarRecordSize;
    // Done before the name test, so nameless records count towards the extent too.
    NoteRecordExtent(record, cache, first);
    const std::string_view key = RecordName(record);
    if (key.empty()) continue;
    const std::size_t hash = std::hash<std::string_view>{}(key);
    // Linear probing that wraps at the end: in a table of 512, slot 511 is followed by slot 0.
    for (std::size_t at = hash & (size - 1);; at = (at + 1) & (size - 1)) {
      Entry& e = cache.table[at];
      if (e.record == nullptr) {
        e.hash = hash;
        e.record = record;
        e.length = static_cast<std::uint8_t>(key.size());
        // Lookups compare against this copy, while `record` still points into the view.
        std::memcpy(e.name, key.data(), key.size());
        break;
      }
      if (e.hash == hash && SameName(e, key)) break;  // the first record of a name wins
    }
  }
  return &cache;
}

// Element `index` of a record at `p` converted to a double by the record's type.
void ConvertElement(std::int32_t type, const std::uint8_t* p, double& out) {
  switch (type) {
    // Read as signed: byte 0xFF becomes -1.
    case kSimChar: out = static_cast<std::int8_t>(*p); break;
    case kSimBool: out = *p != 0 ? 1.0 : 0.0; break;
    case kSimInt: {
      std::int32_t v;
      std::memcpy(&v, p, sizeof v);
      out = v;
      break;
    }
    // Read as unsigned, so a set top bit gives 2147483648 and not a negative number.
    case kSimBitField: {
      std::uint32_t v;
      std::memcpy(&v, p, sizeof v);
      out = v;
      break;
    }
    case kSimFloat: {
      float v;
      std::memcpy(&v, p, sizeof v);
      out = v;
      break;
    }
    default: {
      double v;
      std::memcpy(&v, p, sizeof v);
      out = v;
      break;
    }
  }
}

}  // namespace

const std::uint8_t* FindVariable(const std::uint8_t* view, std::string_view name) {
  const VariableLookupCache* cache = CurrentLookupCache(view);
  // An empty table must be turned away here, because its size minus one would wrap into a mask
  // that reaches past it.
  if (cache == nullptr || cache->table.empty() || name.empty() || name.size() > sizeof(Entry::name)) {
    return nullptr;
  }
  const std::size_t mask = cache->table.size() - 1;
  const std::size_t hash = std::hash<std::string_view>{}(name);
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Entry& e = cache->table[at];
    // An empty slot proves the name absent, since the build would have put it there. This holds
    // only because entries are never removed singly.
    if (e.record == nullptr) return nullptr;
    if (e.hash == hash && SameName(e, name)) return e.record;
  }
}

BufferExtent VariableDataExtent(const std::uint8_t* view, std::int32_t buffer_offset) {
  const VariableLookupCache* cache = CurrentLookupCache(view);
  if (cache == nullptr) return {};
  // Nothing before the view's start or past its end.
  const std::int64_t begin = std::max<std::int64_t>(cache->data_begin, -std::int64_t{buffer_offset});
  // Offsets count from the buffer's start, so the view's end is moved by the buffer offset: an
  // extent of 4 to 32 in a buffer starting 20 bytes before the end becomes 4 to 20.
  const std::int64_t end = std::min<std::int64_t>(cache->data_end, kViewSize - buffer_offset);
  return end > begin ? BufferExtent{begin, end} : BufferExtent{};
}

bool ReadVariableValue(const std::uint8_t* view, std::int32_t buffer_offset,
                       const std::uint8_t* record, std::int32_t index, double& out) {
  if (view == nullptr || record == nullptr) return false;
  const std::int32_t type = ReadSimInt32(record, 0);
  const std::int32_t offset = ReadSimInt32(record, 4);
  const std::int32_t count = ReadSimInt32(record, 8);
  const int size = ElementSize(type);
  if (count <= 0 || index < 0 || index >= count || size == 0) return false;
  // Summed in 64 bits, so odd header values cannot overflow before the range check. A float array
  // at offset 8, index 2, in a buffer at 1000 is read at 1016. `out` keeps its old value on every
  // failure.
  const std::int64_t pos = static_cast<std::int64_t>(offset) +
                           static_cast<std::int64_t>(index) * size + buffer_offset;
  if (pos < 0 || pos + size > kViewSize) return false;
  ConvertElement(type, view + pos, out);
  return true;
}

bool ReadCopiedValue(std::span<const std::uint8_t> bytes, std::int64_t first,
                     const std::uint8_t* record, std::int32_t index, double& out) {
  if (record == nullptr) return false;
  const std::int32_t type = ReadSimInt32(record, 0);
  const std::int32_t offset = ReadSimInt32(record, 4);
  const std::int32_t count = ReadSimInt32(record, 8);
  const int size = ElementSize(type);
  if (count <= 0 || index < 0 || index >= count || size == 0) return false;
  // `first` is the data offset that bytes[0] was copied from. With first 4, element 1 of a double
  // array at offset 16 lies at 16 + 8 - 4 = 20. The record itself is not part of the copy.
  const std::int64_t pos = static_cast<std::int64_t>(offset) + static_cast<std::int64_t>(index) * size - first;
  if (pos < 0 || pos + size > static_cast<std::int64_t>(bytes.size())) return false;
  ConvertElement(type, bytes.data() + pos, out);
  return true;
}

bool ReadVariableAnyName(const std::uint8_t* view, std::int32_t buffer_offset,
                         std::initializer_list<const char*> names, double& out) {
  return ReadVariableAnyName(view, buffer_offset,
                             std::span<const char* const>(names.begin(), names.size()), out);
}

bool ReadVariableAnyName(const std::uint8_t* view, std::int32_t buffer_offset,
                         std::span<const char* const> names, double& out) {
  for (const char* name : names) {
    if (name == nullptr) continue;
    // A name that is found but whose element 0 cannot be read does not end the search; the next
    // name is tried. A null from FindVariable is refused by ReadVariableValue.
    if (ReadVariableValue(view, buffer_offset, FindVariable(view, name), 0, out)) return true;
  }
  return false;
}

std::vector<VariableInfo> ReadVariableHeaders(const std::uint8_t* view) {
  std::vector<VariableInfo> out;
  if (view == nullptr) return out;
  const std::int32_t header_offset = ReadSimInt32(view, kSimVarHeaderOffsetOffset);
  // Walks the records directly instead of using the lookup cache, so the order is the header's and
  // repeated names are all listed.
  const std::int64_t records = RecordsInView(ReadSimInt32(view, kSimVarCountOffset), header_offset);
  out.reserve(static_cast<std::size_t>(records));
  for (std::int64_t i = 0; i < records; ++i) {
    const std::uint8_t* record =
        view + header_offset + static_cast<std::size_t>(i) * kSimVarRecordSize;
    const std::string_view name = RecordName(record);
    if (name.empty()) continue;
    VariableInfo info;
    // The JSON library throws when it serialises a string that is not valid UTF-8, so all three
    // texts are repaired first.
    info.name = RepairUtf8(std::string(name));
    info.description = RepairUtf8(std::string(FieldText(record + 48, 64)));
    info.unit = RepairUtf8(std::string(FieldText(record + 112, 32)));
    info.type = ReadSimInt32(record, 0);
    // A count of zero or less is listed as 1, although ReadVariableValue refuses to read such a
    // record.
    info.count = std::max<std::int32_t>(ReadSimInt32(record, 8), 1);
    out.push_back(std::move(info));
  }
  return out;
}

nlohmann::json VariableHeadersToJson(const std::vector<VariableInfo>& variables) {
  // Starting from an explicit array makes an empty list come out as [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const VariableInfo& v : variables) {
    out.push_back({{"name", v.name},
                   {"type", v.type},
                   {"unit", v.unit},
                   {"description", v.description},
                   {"count", v.count}});
  }
  return out;
}

// Gives an empty string for an absent, infinite or NaN value; 2.5 gives "3", -2.5 gives "-3" and
// -0.4 gives "0".
std::string RoundedIntegerText(double value, bool present) {
  if (!present || !std::isfinite(value)) return {};
  // std::round gives an integral double (halves away from zero), printed without a fraction;
  // adding 0.0 turns a rounded -0 into +0.
  const double r = std::round(value) + 0.0;
  std::array<char, 320> buf;  // the largest double has 309 digits
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), r, std::chars_format::fixed, 0);
  // to_chars writes no terminating NUL, so the length comes from res.ptr. Its error code needs no
  // test because 309 digits and a sign fit the buffer.
  return std::string(buf.data(), res.ptr);
}

std::string RepairUtf8(std::string text) {
  // The choice is for the whole text: a single invalid byte sends all of it through the Latin-1
  // conversion, not just that byte.
  if (platform::IsValidUtf8(text)) return text;
  return Latin1ToUtf8(text);
}

}  // namespace omb
