#pragma once
// A stand-in for the simulator's shared memory: builds the header, variable records, rotating
// data buffers and the session-info text in a buffer of the mapped size, and publishes it in a
// real shared-memory object with its data-valid semaphore.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "capture/sim/sim_reader.h"
#include "platform/shm.h"

namespace qvtest {

class SimImage {
 public:
  // Where the parts of the image go.
  static constexpr std::int32_t kVarHeaderOffset = 0x1000;
  static constexpr std::int32_t kSessionInfoOffset = 0x20000;
  static constexpr std::int32_t kSessionInfoLength = 0x40000;
  static constexpr std::int32_t kFirstBufferOffset = 0x60000;
  static constexpr std::int32_t kBufferLength = 0x30000;

  // Version 2, status 1, `buffers` data buffers (at most 3) with tick counts 1, 2, 3...
  // no variables, an empty session-info area with update counter 0.
  explicit SimImage(int buffers = 3);

  std::vector<std::uint8_t>& bytes() { return bytes_; }
  const std::uint8_t* view() const { return bytes_.data(); }

  // Raw 32-bit value at an offset (header fields, buffer table, records).
  void SetInt(std::size_t offset, std::int32_t value);
  std::int32_t GetInt(std::size_t offset) const;

  void SetBufferTick(int buffer, std::int32_t tick);
  std::int32_t BufferOffset(int buffer) const;
  // The buffer a reader chooses: second-highest tick count.
  int ReadBuffer() const;

  // Appends a variable record and room for its elements in every buffer; returns the record's
  // offset in the image. The name, description and unit are copied as bytes, cut to their
  // field sizes (32, 64, 32).
  std::size_t AddVar(std::string_view name, std::int32_t type, std::int32_t count = 1,
                     std::string_view unit = "", std::string_view description = "");
  // Writes element `index` of a variable, converted to its type, into every buffer.
  void Set(std::string_view name, double value, int index = 0);
  // Adds the variable (double, or the given type) when it is missing, then writes it.
  void Put(std::string_view name, double value, std::int32_t type = omb::kSimDouble);
  // Writes element `index` into one buffer only.
  void SetIn(int buffer, std::string_view name, double value, int index = 0);

 private:
  struct Var;

 public:
  // A variable looked up once, for writers that set many values every tick.
  class VarRef {
   public:
    VarRef() = default;
    std::int32_t count() const;
    explicit operator bool() const { return var_ != nullptr; }

   private:
    friend class SimImage;
    explicit VarRef(const Var* var) : var_(var) {}
    const Var* var_ = nullptr;
  };
  // The variable named `name`; throws when there is none.
  VarRef Ref(std::string_view name) const;
  // Writes element `index` (0 to count - 1) into one buffer only.
  void SetIn(int buffer, VarRef var, double value, int index = 0);
  // Bytes of every data buffer that variables use.
  std::int32_t used_buffer_bytes() const { return next_data_offset_; }

  // Writes the text into the session-info area and sets the length and the counter.
  void SetSessionInfo(std::string_view text, std::int32_t update_counter);

 private:
  struct Var {
    std::size_t record;
    std::int32_t type;
    std::int32_t offset;
    std::int32_t count;
  };
  const Var& Find(std::string_view name) const;
  void WriteElement(int buffer, const Var& var, double value, int index);

  std::vector<std::uint8_t> bytes_;
  std::map<std::string, Var, std::less<>> vars_;
  std::int32_t next_data_offset_ = 0;
  int buffers_;
};

// A reader configuration aimed at these names, a simulator process reported running.
omb::SimReaderConfig ReaderConfigFor(const std::string& memory_name, const std::string& event_name);

// Names for a publisher private to this test ("/qvtest-<what>-<pid>" and its event), for
// publishers a test starts and ends itself; whatever is left under them is removed at the end.
struct PrivateSimNames {
  explicit PrivateSimNames(const std::string& what);
  ~PrivateSimNames();
  PrivateSimNames(const PrivateSimNames&) = delete;
  PrivateSimNames& operator=(const PrivateSimNames&) = delete;
  // A reader configuration aimed at these names, a simulator process reported running.
  omb::SimReaderConfig ReaderConfig() const;

  std::string memory;
  std::string event;
};

// A shared-memory object and data-valid semaphore with names private to this test.
class FakeSimulator {
 public:
  FakeSimulator();
  // Copies the whole image into the shared memory.
  void Publish(const SimImage& image);
  // Signals the data-valid semaphore.
  void Signal();
  // What a writer killed and started again does: new objects take the names, and the old ones
  // live on only in the mappings of those who mapped them. The image is published again.
  void ReplaceObjects(const SimImage& image);
  std::uint8_t* memory() { return memory_.data(); }
  platform::SharedMemoryObject& object() { return memory_; }
  // A reader configuration aimed at this simulator, reported running.
  omb::SimReaderConfig ReaderConfig() const;
  const std::string& memory_name() const { return memory_name_; }
  const std::string& event_name() const { return event_name_; }

 private:
  std::string memory_name_;
  std::string event_name_;
  platform::SharedMemoryObject memory_;
  platform::NamedSemaphore event_;
};

}  // namespace qvtest
