/*
 * Feeds the records of a telemetry file into a shared-memory publisher, by hand or paced by a
 * clock. The constructor checks the file against the fixed room of the memory layout, puts its
 * variable records and counts into an image, and hands that to a SimPublisher, which then takes
 * the session-info text. A refusal leaves the publisher missing or not ok, and Publish then
 * returns false. RunIbtReplay calls Publish once per period and stops at the first record that
 * fails.
 */
#include "tests/support/ibt_replay.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace qvtest {

IbtPublisher::IbtPublisher(const IbtFile& file, std::string memory_name, std::string event_name)
    : file_(file), memory_name_(std::move(memory_name)), event_name_(std::move(event_name)) {
  // The live memory's layout (SimImage's) with the file's own variable records: their offsets
  // are offsets in a record, which a data buffer holds whole.
  const std::size_t records_room =
      static_cast<std::size_t>(SimImage::kSessionInfoOffset - SimImage::kVarHeaderOffset) / omb::kSimVarRecordSize;
  // The simulator's memory always describes its variables: one with none holds nothing a
  // reader could read.
  if (file.variables().empty()) {
    error_ = "the file has no variables: there is nothing to publish";
    return;
  }
  if (file.variables().size() > records_room) {
    error_ = fmt::format("the file has {} variables; the simulator's memory has room for {}", file.variables().size(),
                         records_room);
    return;
  }
  if (file.session_info().size() > SimPublisher::kSessionInfoRoom) {
    error_ = fmt::format("the file's session-info text has {} bytes; the simulator's memory has room for {}",
                         file.session_info().size(), SimPublisher::kSessionInfoRoom);
    return;
  }
  if (file.buffer_length() > SimImage::kBufferLength) {
    error_ = fmt::format("the file's records have {} bytes; a data buffer of the simulator's memory has {}",
                         file.buffer_length(), SimImage::kBufferLength);
    return;
  }
  SimImage layout(3);
  const std::span<const std::uint8_t> records = file.variable_records();
  // The variable-count check above keeps this copy from running into the session-info text, which
  // starts right after the room for variable records.
  std::memcpy(layout.bytes().data() + SimImage::kVarHeaderOffset, records.data(), records.size());
  layout.SetInt(omb::kSimVarCountOffset, static_cast<std::int32_t>(file.variables().size()));
  layout.SetInt(8, file.tick_rate());
  publisher_ = std::make_unique<SimPublisher>(memory_name_, event_name_, layout);
  if (!publisher_->ok()) {
    error_ = publisher_->error();
    return;
  }
  publisher_->WriteSessionInfo(file.session_info());
}

IbtPublisher::IbtPublisher(const IbtFile& file)
    : IbtPublisher(file, SimPublisher::PrivateName("ibt-mem"), SimPublisher::PrivateName("ibt-event")) {}

omb::SimReaderConfig IbtPublisher::ReaderConfig() const { return ReaderConfigFor(memory_name_, event_name_); }

bool IbtPublisher::Publish(std::size_t index) {
  if (!ok()) return false;
  std::span<const std::uint8_t> record;
  try {
    // A file that can no longer be read ends here as a message, while an index past the last
    // record throws std::out_of_range, which is not a runtime_error and goes on to the caller.
    record = file_.record(index);
  } catch (const std::runtime_error& e) {
    // ok() looks at the publisher alone, so it stays true after this and a later Publish may
    // succeed.
    error_ = e.what();
    return false;
  }
  publisher_->PublishTick(record.data(), record.size());
  return true;
}

void IbtPublisher::MarkClosed() {
  if (ok()) publisher_->MarkClosed();
}

bool RunIbtReplay(const IbtFile& file, IbtPublisher& publisher, double speed, const std::atomic<bool>& stop,
                  const std::function<void(const IbtReplayProgress&)>& progress) {
  using Clock = std::chrono::steady_clock;
  // A file of 60 ticks per second at speed 2 gives 120 per second, a period of about 8.3 ms.
  const double hz = file.tick_rate() * std::clamp(speed, 0.1, 100.0);
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hz));
  const std::size_t count = file.record_count();
  IbtReplayProgress done;
  auto next = Clock::now();
  // Every record, then the last once more.
  for (std::size_t tick = 0; tick < count + (count > 0 ? 1 : 0); ++tick) {
    if (stop.load()) return false;
    done.record = std::min(tick, count - 1);
    if (!publisher.Publish(done.record)) return false;
    ++done.ticks;
    if (progress) progress(done);
    const auto now = Clock::now();
    // The next time is counted from the schedule and not from now, so short delays are made up by
    // shorter sleeps.
    next += period;
    if (next < now - std::chrono::milliseconds(500)) next = now;  // fell behind: no catching up
    std::this_thread::sleep_until(next);
  }
  return true;
}

}  // namespace qvtest
