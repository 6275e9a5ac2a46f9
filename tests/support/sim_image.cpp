/*
 * Builds an image of the simulator's memory in a plain byte vector, then copies it whole into a
 * real shared-memory object. The constructor lays down the header and the buffer table; AddVar
 * appends a record and reserves room at the same place in the data buffers, and the Set calls find
 * the variable by name or VarRef and convert the value to its type. The image itself is the state:
 * variable count and buffer offsets are read back from its bytes. Edits reach a reader only after
 * FakeSimulator::Publish, and Signal is a separate call to make after it.
 */
#include "tests/support/sim_image.h"

#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "platform/numeric.h"

namespace qvtest {
namespace {

// The types not named here take 4 bytes: int, bit field and float.
int ElementSize(std::int32_t type) {
  switch (type) {
    case omb::kSimChar:
    case omb::kSimBool: return 1;
    case omb::kSimDouble: return 8;
    default: return 4;
  }
}

}  // namespace

// The vector starts zeroed, so unused names, records and data read as zero. A count outside 1 to 3
// throws.
SimImage::SimImage(int buffers) : bytes_(omb::kSimMemorySize, 0), buffers_(buffers) {
  if (buffers < 1 || buffers > 3) throw std::invalid_argument("1 to 3 buffers");
  SetInt(0, 2);  // version
  SetInt(4, 1);  // status
  SetInt(8, 60);
  SetInt(12, 0);
  SetInt(16, 0);
  SetInt(20, kSessionInfoOffset);
  SetInt(24, 0);
  SetInt(28, kVarHeaderOffset);
  SetInt(32, buffers);
  SetInt(36, kBufferLength);
  // Table entries start at byte 48, 16 bytes apart: tick count first, data offset 4 bytes later.
  // Buffer 1 has its entry at 64 and its data at 0x60000 + 0x30000 = 0x90000.
  for (int i = 0; i < buffers; ++i) {
    SetBufferTick(i, i + 1);
    SetInt(48 + 16 * static_cast<std::size_t>(i) + 4, kFirstBufferOffset + i * kBufferLength);
  }
}

void SimImage::SetInt(std::size_t offset, std::int32_t value) {
  std::memcpy(bytes_.data() + offset, &value, sizeof value);
}

std::int32_t SimImage::GetInt(std::size_t offset) const {
  return omb::ReadSimInt32(bytes_.data(), offset);
}

void SimImage::SetBufferTick(int buffer, std::int32_t tick) {
  SetInt(48 + 16 * static_cast<std::size_t>(buffer), tick);
}

// Read from the image's own table, so a table entry changed through SetInt also redirects later
// writes to that buffer.
std::int32_t SimImage::BufferOffset(int buffer) const {
  return GetInt(48 + 16 * static_cast<std::size_t>(buffer) + 4);
}

// Asks the reader's own ChooseDataBuffer and maps the offset it returns back to an index; -1 when
// it chooses none or the offset matches no entry.
int SimImage::ReadBuffer() const {
  const std::int32_t offset = omb::ChooseDataBuffer(view()).value_or(-1);
  for (int i = 0; i < buffers_; ++i) {
    if (BufferOffset(i) == offset) return i;
  }
  return -1;
}

std::size_t SimImage::AddVar(std::string_view name, std::int32_t type, std::int32_t count,
                             std::string_view unit, std::string_view description) {
  const std::int32_t index = GetInt(24);
  const std::size_t record = kVarHeaderOffset + omb::kSimVarRecordSize * static_cast<std::size_t>(index);
  const int size = ElementSize(type);
  // Rounds up to a multiple of the element size, so values are aligned within the buffer: with 5
  // bytes used, a double goes to offset 8 and the next free byte is 16.
  next_data_offset_ = (next_data_offset_ + size - 1) / size * size;
  const std::int32_t offset = next_data_offset_;
  // A count of 0 still reserves one element, though the record keeps the 0.
  next_data_offset_ += size * std::max(count, 1);
  // Records must end before the session-info area, and the data must fit in one buffer.
  if (next_data_offset_ > kBufferLength || record + omb::kSimVarRecordSize > kSessionInfoOffset) {
    throw std::length_error("fake simulator image is full");
  }
  SetInt(record, type);
  SetInt(record + 4, offset);
  SetInt(record + 8, count);
  // A name of 32 bytes or more fills its field and leaves no terminating zero.
  std::memcpy(bytes_.data() + record + 16, name.data(), std::min<std::size_t>(name.size(), 32));
  std::memcpy(bytes_.data() + record + 48, description.data(),
              std::min<std::size_t>(description.size(), 64));
  std::memcpy(bytes_.data() + record + 112, unit.data(), std::min<std::size_t>(unit.size(), 32));
  SetInt(24, index + 1);
  // A name added again gets its own record, but emplace keeps the first entry, so lookups by name
  // go on finding the first.
  vars_.emplace(std::string(name), Var{record, type, offset, count});
  return record;
}

const SimImage::Var& SimImage::Find(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) throw std::out_of_range("no variable " + std::string(name));
  return it->second;
}

// Precondition: the buffer exists and the index lies within the variable's elements. Integer types
// are clamped to their range, so 300 written to a char becomes 127; a bool becomes 1 for any
// nonzero value.
void SimImage::WriteElement(int buffer, const Var& var, double value, int index) {
  std::uint8_t* p = bytes_.data() + BufferOffset(buffer) + var.offset +
                    static_cast<std::size_t>(index) * ElementSize(var.type);
  switch (var.type) {
    case omb::kSimChar: {
      const auto v = platform::saturating_cast<std::int8_t>(value);
      std::memcpy(p, &v, 1);
      break;
    }
    case omb::kSimBool: *p = value != 0 ? 1 : 0; break;
    case omb::kSimInt: {
      const auto v = platform::saturating_cast<std::int32_t>(value);
      std::memcpy(p, &v, 4);
      break;
    }
    case omb::kSimBitField: {
      const auto v = platform::saturating_cast<std::uint32_t>(value);
      std::memcpy(p, &v, 4);
      break;
    }
    case omb::kSimFloat: {
      const auto v = static_cast<float>(value);
      std::memcpy(p, &v, 4);
      break;
    }
    default: std::memcpy(p, &value, 8); break;
  }
}

void SimImage::Set(std::string_view name, double value, int index) {
  const Var& var = Find(name);
  for (int b = 0; b < buffers_; ++b) WriteElement(b, var, value, index);
}

// The type counts only when the variable is first added; later calls convert to the type it
// already has.
void SimImage::Put(std::string_view name, double value, std::int32_t type) {
  if (vars_.find(name) == vars_.end()) AddVar(name, type);
  Set(name, value);
}

void SimImage::SetIn(int buffer, std::string_view name, double value, int index) {
  WriteElement(buffer, Find(name), value, index);
}

std::int32_t SimImage::VarRef::count() const { return var_ ? var_->count : 0; }

// The reference points into the map, whose entries stay in place as variables are added, so it
// lasts as long as this image does.
SimImage::VarRef SimImage::Ref(std::string_view name) const { return VarRef(&Find(name)); }

void SimImage::SetIn(int buffer, VarRef var, double value, int index) {
  // An empty reference and an index outside the elements both throw; a count of 0 is treated as 1,
  // matching the room AddVar reserved.
  if (var.var_ == nullptr || index < 0 || index >= std::max(var.var_->count, 1)) {
    throw std::out_of_range("variable element out of range");
  }
  WriteElement(buffer, *var.var_, value, index);
}

void SimImage::SetSessionInfo(std::string_view text, std::int32_t update_counter) {
  if (text.size() > static_cast<std::size_t>(kSessionInfoLength)) {
    throw std::length_error("session-info text too long");
  }
  // Clearing the whole area first keeps the tail of a longer earlier text from showing after a
  // shorter one. The length published is that of the area, not of the text.
  std::memset(bytes_.data() + kSessionInfoOffset, 0, kSessionInfoLength);
  std::memcpy(bytes_.data() + kSessionInfoOffset, text.data(), text.size());
  SetInt(16, kSessionInfoLength);
  SetInt(20, kSessionInfoOffset);
  SetInt(12, update_counter);
}

// There is no serial number here, so two objects alive in one process need different `what` texts.
PrivateSimNames::PrivateSimNames(const std::string& what)
    : memory("/qvtest-" + what + "-" + std::to_string(::getpid())),
      event("/qvtest-" + what + "-ev-" + std::to_string(::getpid())) {}

PrivateSimNames::~PrivateSimNames() {
  ::shm_unlink(memory.c_str());
  ::sem_unlink(event.c_str());
}

omb::SimReaderConfig PrivateSimNames::ReaderConfig() const { return ReaderConfigFor(memory, event); }

FakeSimulator::FakeSimulator() {
  static std::atomic<int> serial{0};
  // The process id separates test programs and the serial separates simulators within one program.
  const std::string tag =
      std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
  memory_name_ = "/qvtest-sim-" + tag;
  event_name_ = "/qvtest-sim-event-" + tag;
  if (!memory_.Create(memory_name_, omb::kSimMemorySize) || !event_.Create(event_name_)) {
    throw std::runtime_error("cannot create the fake simulator's shared memory");
  }
}

// Copies a fixed kSimMemorySize bytes, so the image's vector must not have been shrunk through
// bytes().
void FakeSimulator::Publish(const SimImage& image) {
  std::memcpy(memory_.data(), image.view(), omb::kSimMemorySize);
}

void FakeSimulator::Signal() { event_.Post(); }

void FakeSimulator::ReplaceObjects(const SimImage& image) {
  // Both must be closed before Create, which needs the names to be free.
  memory_.Close();  // unmaps and removes the names
  event_.Close();
  if (!memory_.Create(memory_name_, omb::kSimMemorySize) || !event_.Create(event_name_)) {
    throw std::runtime_error("cannot create the fake simulator's shared memory again");
  }
  Publish(image);
}

omb::SimReaderConfig ReaderConfigFor(const std::string& memory_name, const std::string& event_name) {
  omb::SimReaderConfig config;
  config.memory_name = memory_name;
  config.data_event_name = event_name;
  config.process_probe = [] { return true; };
  return config;
}

omb::SimReaderConfig FakeSimulator::ReaderConfig() const { return ReaderConfigFor(memory_name_, event_name_); }

}  // namespace qvtest
