#pragma once
// A telemetry file as the simulator writes it to disk (".ibt"): the header, variable records
// and session-info text of its live memory, then one record of every variable per tick.
//
// Layout (little-endian, offsets from the start of the file):
//   0    ten int32: version, status, tick rate, session-info update counter, session-info
//        length, session-info offset, variable count, variable-header offset, buffer count,
//        buffer length (the size of one record);
//   48   four buffer entries of 16 bytes (tick count, offset, two unused); the first entry's
//        offset is where the records begin;
//   112  the disk header: int64 start date (seconds since 1970), double start time and double
//        end time (session seconds), int32 lap count, int32 record count;
//   then the variable records (144 bytes each, as in the live memory), the session-info text,
//   and the records, one of buffer length per tick.
//
// The file is checked before anything in it is used: every size and offset must lie inside the
// file, every variable inside a record, and the records the disk header counts must all be
// there. A file that fails a check is refused with a message that says what is wrong; nothing
// is ever read outside the file. A file on disk is read a piece at a time: its headers, variable
// records and session-info text when it is loaded (each no longer than the simulator's memory),
// then one record whenever one is asked for, so a file of any size can be published.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvtest {

struct IbtVariable {
  std::string name;
  std::string description;
  std::string unit;
  std::int32_t type = 0;    // omb::SimVarType
  std::int32_t offset = 0;  // in a record
  std::int32_t count = 1;   // elements
  std::size_t header_at = 0;  // where its variable record lies in the file
};

// Where a file's bytes are read from: held whole, or a file on disk.
class IbtBytes;

class IbtFile {
 public:
  // The file opened and checked; empty, with `error` set ("<path>: <what is wrong>", with the
  // system's reason when it cannot be opened or read), when it cannot be read or fails a check.
  // The file stays open: its records are read from it as they are asked for.
  static std::optional<IbtFile> Load(const std::filesystem::path& path, std::string* error);
  // The same for the bytes of a file; `name` stands for the path in the messages.
  static std::optional<IbtFile> Parse(std::vector<std::uint8_t> bytes, std::string_view name,
                                      std::string* error);

  // Header fields.
  std::int32_t version() const { return Int(0); }
  std::int32_t tick_rate() const { return Int(8); }
  std::int32_t buffer_length() const { return Int(36); }
  // Disk header fields.
  std::int64_t start_date() const;
  double start_time() const;
  double end_time() const;
  std::int32_t lap_count() const { return Int(132); }

  // Records in the file (those the disk header counts; every whole one when it counts none).
  std::size_t record_count() const { return records_; }
  // The session-info text (up to its first NUL).
  const std::string& session_info() const { return session_info_; }
  const std::vector<IbtVariable>& variables() const { return variables_; }
  // The variable named exactly `name`, or null.
  const IbtVariable* Find(std::string_view name) const;
  // The variable records as the file holds them (144 bytes each), for the live memory.
  std::span<const std::uint8_t> variable_records() const { return variable_records_; }
  // Record `index` (below record_count()), buffer_length() bytes. A record of a file on disk is
  // read when it is asked for, into this object: the span stays valid until the next call of
  // record() or Value() on it (so one thread at a time). Throws std::out_of_range for a record
  // that is not there, and std::runtime_error ("<path>: cannot read record N: <why>") when the
  // file cannot be read there any more.
  std::span<const std::uint8_t> record(std::size_t index) const;
  // Element `element` of the variable in record `index`, as a double (as the simulator reader
  // converts it); empty when there is no such variable, element or record. The second form
  // takes one of this file's variables and throws std::out_of_range for a record or element
  // that is not there. Both read the record as record() does.
  std::optional<double> Value(std::string_view name, std::size_t index, std::int32_t element = 0) const;
  double Value(const IbtVariable& variable, std::size_t index, std::int32_t element = 0) const;

 private:
  IbtFile() = default;
  static std::optional<IbtFile> Check(std::shared_ptr<const IbtBytes> bytes, std::string_view name,
                                      std::string* error);
  std::int32_t Int(std::size_t offset) const;
  template <typename T>
  T HeaderAt(std::size_t offset) const;

  std::shared_ptr<const IbtBytes> bytes_;
  std::string name_;
  std::vector<std::uint8_t> headers_;           // the first 144 bytes
  std::vector<std::uint8_t> variable_records_;  // from variable_records_at_
  std::size_t variable_records_at_ = 0;
  std::size_t records_ = 0;
  std::size_t first_record_ = 0;
  std::string session_info_;
  std::vector<IbtVariable> variables_;
  // The record last read from a file on disk.
  mutable std::vector<std::uint8_t> record_;
  mutable std::size_t record_index_ = static_cast<std::size_t>(-1);
};

// A lap of the player's as a telemetry file shows it, with the simulator's own verdict. The
// blank records (lap counter 0: the car put into the world) belong to no lap.
struct IbtLap {
  int lap = 0;                   // the lap counter
  std::size_t first_record = 0;  // the first record showing it
  std::size_t end_record = 0;    // the record where the counter moved on, or the record count
  bool from_line = false;        // the counter moved into it from the lap before
  bool completed = false;        // the counter moved on from it
  bool reset = false;            // a blank record (a reset to the pits) lies within it
  // The simulator's verdict once settled: LapLastLapTime kSettleRecords records after the
  // counter moved on, or where it changed before that (the lap's time; -1: not timed); empty
  // for a lap not completed, or when the lap after it ends first (file end, blank record).
  std::optional<double> verdict;
  static constexpr std::size_t kSettleRecords = 120;  // the simulator takes up to 111
};
// Every lap the file shows, in order; empty without the "Lap" and "LapLastLapTime" variables.
std::vector<IbtLap> IbtLaps(const IbtFile& file);

}  // namespace qvtest
