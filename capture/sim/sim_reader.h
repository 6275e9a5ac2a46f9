#pragma once
// The simulator's shared memory: finding the simulator, mapping its memory read-only, checking
// the header, choosing the data buffer, finding variables by name and reading their elements
// with bounds checks; and `SimReader`, which turns it into one `SimFrame` per tick.
//
// Layout of the memory (little-endian, offsets from the start of the mapping):
//   header: 0 version, 4 status, 12 session-info update counter, 16 session-info length,
//           20 session-info offset, 24 variable count, 28 variable header offset,
//           32 buffer count, 48 buffer table (16 bytes per buffer: tick count, buffer offset);
//   variable header record (144 bytes): 0 type, 4 offset in a buffer, 8 element count,
//           16 name (32 bytes), 48 description (64 bytes), 112 unit (32 bytes).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/common/event_log.h"
#include "capture/sim/sim_frame.h"
#include "platform/shm.h"
#include "platform/utf8.h"

namespace omb {

// Bytes of the simulator's memory that are mapped and read; nothing outside them is read.
inline constexpr std::size_t kSimMemorySize = 0x123000;
inline constexpr const char* kSimMemoryName = "/IRSDKMemMapFileName";
inline constexpr const char* kSimDataEventName = "/IRSDKDataValidEvent";
// How often the reader looks whether the memory's writer replaced its object (a writer killed
// and started again creates a new one under the same name), and whether its writer still
// holds it (a writer that ended leaves the object behind, its last frame saying live). A paused
// simulator keeps its object and its writer.
inline constexpr std::chrono::milliseconds kWriterCheckInterval{1000};

// Header fields the reader uses.
inline constexpr std::size_t kSimVersionOffset = 0;
inline constexpr std::size_t kSimStatusOffset = 4;
inline constexpr std::size_t kSimSessionInfoUpdateOffset = 12;
inline constexpr std::size_t kSimSessionInfoLengthOffset = 16;
inline constexpr std::size_t kSimSessionInfoOffsetOffset = 20;
inline constexpr std::size_t kSimVarCountOffset = 24;
inline constexpr std::size_t kSimVarHeaderOffsetOffset = 28;
inline constexpr std::size_t kSimBufferCountOffset = 32;
inline constexpr std::size_t kSimHeaderSize = 48;  // the buffer table starts here
inline constexpr std::size_t kSimBufferEntrySize = 16;
inline constexpr std::size_t kSimVarRecordSize = 144;

// Variable types of the header records.
enum SimVarType : std::int32_t {
  kSimChar = 0,      // signed 8-bit
  kSimBool = 1,      // 1 byte, non-zero is true
  kSimInt = 2,       // signed 32-bit
  kSimBitField = 3,  // unsigned 32-bit
  kSimFloat = 4,
  kSimDouble = 5,
};

// An owned copy of one variable header record; texts are valid UTF-8.
struct VariableInfo {
  std::string name;
  std::string unit;
  std::string description;
  std::int32_t type = 0;
  std::int32_t count = 1;  // at least 1

  bool operator==(const VariableInfo&) const = default;
};

// Per-thread map from variable names to their header records in one view, valid for the
// header values it was built for. A flat open-addressing table with the names inline: a tick
// looks up about 120 names, and after the thread's sleep each lookup that follows a pointer to
// a separate node and key costs a cache miss or two more.
struct VariableLookupCache {
  struct Entry {
    std::size_t hash = 0;
    const std::uint8_t* record = nullptr;  // null: a free slot
    std::uint8_t length = 0;
    char name[32];  // the record's name as it was when the table was built (not terminated)
  };
  const std::uint8_t* view = nullptr;
  std::int32_t variable_count = 0;
  std::int32_t header_offset = -1;
  std::int32_t session_info_update = -1;
  std::vector<Entry> table;  // a power of two in size, at most 2/3 full; empty: no names
  // The bytes of a data buffer that the records' elements take, from its start: every element
  // of a record with a known type lies in [data_begin, data_end).
  std::int64_t data_begin = 0;
  std::int64_t data_end = 0;
};

// True when one of the simulator's programs runs.
bool IsSimulatorProcessRunning();

// Signed 32-bit little-endian value at `offset` of the view.
std::int32_t ReadSimInt32(const std::uint8_t* view, std::size_t offset);

// The header says the memory is live and its buffer table lies inside the view.
bool CheckSimHeader(const std::uint8_t* view);
// Offset of the data buffer to read: the one with the second-highest tick count (the only
// one when there is one; the lower index wins among equals). Empty when the buffer count
// fails the header check or that offset lies outside the view.
std::optional<std::int32_t> ChooseDataBuffer(const std::uint8_t* view);
// The same choice with its buffer table entry and the tick count it was chosen at.
struct DataBufferChoice {
  std::int32_t entry = 0;
  std::int32_t tick = 0;
  std::int32_t offset = 0;
  bool operator==(const DataBufferChoice&) const = default;
};
std::optional<DataBufferChoice> ChooseDataBufferEntry(const std::uint8_t* view);

VariableLookupCache& GetThreadVariableCache();
// The header record of the variable named exactly `name`, or null.
const std::uint8_t* FindVariable(const std::uint8_t* view, std::string_view name);
// Element `index` of the variable as a double; false (and `out` untouched) when the type is
// unknown, the index is outside the element count or the element lies outside the view.
bool ReadVariableValue(const std::uint8_t* view, std::int32_t buffer_offset,
                       const std::uint8_t* record, std::int32_t index, double& out);
// The bytes of a data buffer at `buffer_offset` that hold the elements of the view's variables
// (VariableLookupCache::data_begin/end), cut to the view: offsets from the buffer's start.
struct BufferExtent {
  std::int64_t begin = 0;
  std::int64_t end = 0;
};
BufferExtent VariableDataExtent(const std::uint8_t* view, std::int32_t buffer_offset);
// Element `index` of the variable read from a copy of a data buffer: `bytes` are the buffer's
// bytes from offset `first` (from the buffer's start) on. False (and `out` untouched) as for
// ReadVariableValue, and when the element lies outside the copy.
bool ReadCopiedValue(std::span<const std::uint8_t> bytes, std::int64_t first,
                     const std::uint8_t* record, std::int32_t index, double& out);
// Element 0 of the first of `names` that exists and can be read.
bool ReadVariableAnyName(const std::uint8_t* view, std::int32_t buffer_offset,
                         std::span<const char* const> names, double& out);
bool ReadVariableAnyName(const std::uint8_t* view, std::int32_t buffer_offset,
                         std::initializer_list<const char*> names, double& out);
// Every variable header with a name, in record order.
std::vector<VariableInfo> ReadVariableHeaders(const std::uint8_t* view);
// [{"count","description","name","type","unit"}...]
nlohmann::json VariableHeadersToJson(const std::vector<VariableInfo>& variables);

// The value rounded half away from zero as decimal text; empty when absent or not finite.
std::string RoundedIntegerText(double value, bool present);
// The text itself when it is valid UTF-8, else the whole text read as Latin-1.
std::string RepairUtf8(std::string text);
using platform::Latin1ToUtf8;

// Where the reader finds the simulator. Tests and tools point it elsewhere.
struct SimReaderConfig {
  std::string memory_name = kSimMemoryName;
  std::string data_event_name = kSimDataEventName;
  std::function<bool()> process_probe;  // empty: IsSimulatorProcessRunning
  // Called after the session-info text is copied and before its counter is read again, so a
  // test can move the counter in exactly that window; empty in the program.
  std::function<void()> after_session_info_copy;
  // Called after a data buffer is chosen and before it is copied, so a test can hold the read
  // up there (as a loaded machine does) while the writer moves on; empty in the program.
  std::function<void()> after_buffer_choice;
};

class FrameBufferReader;

class SimReader {
 public:
  SimReader();
  explicit SimReader(SimReaderConfig config);
  ~SimReader();
  SimReader(const SimReader&) = delete;
  SimReader& operator=(const SimReader&) = delete;

  // Unmaps the memory, closes the data-valid semaphore and empties this thread's lookup cache.
  void Disconnect();

  // Fills `frame` (holding the frame defaults, `process_running` set) from the memory: from
  // one whole data buffer, copied. False when the memory is not available or its header or
  // buffer table fails the checks, and when no buffer could be copied whole
  // (`buffer_unsettled()`); `frame` is then unchanged.
  bool ReadFrame(SimFrame& frame);
  // The last read found no data buffer that stayed put while it was copied (the writer refilled
  // each one the read chose, kBufferReadAttempts times in a row): nothing new was read, and
  // the memory is still the simulator's.
  bool buffer_unsettled() const { return buffer_unsettled_; }
  static constexpr int kBufferReadAttempts = 4;
  // A stretch of ticks that read no whole frame this long or longer is told in the event log
  // once it ends ("iracing.sdk.unsettled": when it began, how long it lasted), so that a gap
  // in a lap's samples has its cause on record.
  static constexpr std::chrono::seconds kUnsettledLogAfter{1};

  // One tick: simulator presence (scanned at most every 750 ms), frame read, merge with the
  // previous context, race positions, driving state, event records, commit.
  void Tick();

  // True when the simulator signalled new data within `timeout_ms`. The event waited on is the
  // one of the publisher whose memory the ticks read: opened after that memory was mapped and
  // closed when it is let go. False at once while no memory is mapped (the tick maps it).
  bool WaitForData(std::int32_t timeout_ms);

  // The frame committed by the last tick.
  const SimFrame& frame() const { return frame_; }
  // The last session-info text read, as UTF-8.
  const std::string& raw_session_info() const { return raw_session_info_; }
  // Null writes no event records.
  void SetLogger(std::shared_ptr<TelemetryLogger> logger) { logger_ = std::move(logger); }
  // The mapped memory, or null.
  const std::uint8_t* view() const { return memory_.data(); }

 private:
  enum class BufferCopy { kCopied, kNoBuffer, kUnsettled };
  // Copies the chosen data buffer whole into `buffer_copy_` (see frame_read.cpp).
  BufferCopy CopyDataBuffer(const std::uint8_t* view);
  void RefreshSessionInfo(const std::uint8_t* view, const FrameBufferReader& r, SimFrame& frame);
  void ReadCars(const FrameBufferReader& r, SimFrame& frame);
  void ApplyReplayAndObservedCar(const FrameBufferReader& r, SimFrame& frame);
  void ResetObservedCar();
  // Gives `next` (read, not yet merged) its context revision.
  void StampContextRevision(SimFrame& next);
  // Whether the mapped memory is still published (see ReadFrame); `look` asks its writer.
  bool StillPublished(bool look);
  // The mapped memory's writer has ended: said once per object (see Tick).
  void NotePublisherGone();
  // A tick that read no whole frame, and one that did (or lost the memory): the stretch of the
  // first kind is told when it ends (kUnsettledLogAfter). `next` is the whole frame read, or
  // null.
  void NoteUnsettledTick(std::int64_t now_ns);
  void EndUnsettledStretch(std::int64_t now_ns, const SimFrame* next);
  // The text said when the memory's writer is found gone.
  std::string PublisherGoneText() const;

  SimReaderConfig config_;
  platform::SharedMemoryView memory_;
  std::chrono::steady_clock::time_point identity_checked_at_{};
  // Whether the mapped memory is published: its writer was seen holding it (`publisher_held_`),
  // and it is read (`publisher_live_`) while it is held or, for a writer that takes no hold,
  // while its tick count moves (`publisher_tick_`: the newest count at the last look).
  bool publisher_held_ = false;
  bool publisher_live_ = false;
  std::int64_t publisher_tick_ = -1;
  int publisher_looks_ = 0;
  // The last object found left behind by a writer that ended (said once), and whether this
  // tick's read found it.
  std::uint64_t gone_device_ = 0;
  std::uint64_t gone_inode_ = 0;
  bool publisher_gone_found_ = false;
  platform::NamedSemaphore data_valid_event_;
  // The data buffer of the current read, its bytes from offset `buffer_copy_first_` (from the
  // buffer's start) on: those the variables take.
  std::vector<std::uint8_t> buffer_copy_;
  std::int64_t buffer_copy_first_ = 0;
  bool buffer_unsettled_ = false;
  // The ticks in a row that read no whole frame so far: when the first was (steady and UTC
  // clocks), how many, and the session time of the last whole frame before them.
  struct UnsettledStretch {
    std::int64_t since_ns = 0;
    std::chrono::system_clock::time_point since_utc{};
    std::int64_t ticks = 0;
    double session_time_before = 0.0;
    bool connected_before = false;
  };
  std::optional<UnsettledStretch> unsettled_;
  SimFrame frame_;
  std::shared_ptr<TelemetryLogger> logger_;
  std::int64_t last_process_check_ns_ = 0;
  bool process_running_ = false;
  std::int32_t session_info_handled_update_ = -1;
  std::int32_t session_info_retry_update_ = -1;
  std::int32_t session_info_retry_count_ = 0;
  std::int32_t session_info_parsed_update_ = -1;
  std::string raw_session_info_;
  std::int32_t observed_car_idx_ = -1;
  double observed_car_last_pct_ = -1.0;
  double observed_car_last_time_ = -1.0;
  double observed_car_speed_kmh_;  // NaN: no estimate yet
  std::int64_t last_context_log_ns_ = 0;
  // What the context before the merge with the committed one was made of: the session-info
  // text read on that tick (not `merged`), or nothing but the car indices and session number
  // read from telemetry (`merged`). Two merge ticks in a row with the same three values give
  // the same context, so the second keeps the first's revision; every other tick takes a new one.
  struct ContextInputs {
    bool merged = false;
    std::int32_t player_car_idx = -1;
    std::int32_t driver_car_idx = -1;
    std::int32_t session_num = -1;
    bool operator==(const ContextInputs&) const = default;
  };
  ContextInputs context_inputs_;
  std::uint64_t context_revision_ = 0;
  // Set by RefreshSessionInfo when it replaced the frame's context during the read.
  bool context_read_ = false;
  // The frame before the last: its texts, lists and car list are the storage the next read
  // fills, so a warm tick allocates nothing.
  SimFrame spare_frame_;
};

}  // namespace omb
