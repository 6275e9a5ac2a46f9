#pragma once
// The copy at the heart of the Wine bridge: the simulator's memory (as mapped inside Wine)
// copied into the POSIX object that the Linux reader maps, in an order that never lets that
// reader see a half-copied frame or session-info text.
//
// The simulator keeps several data buffers and rewrites its oldest one each tick, raising
// that buffer's tick count when it is done; readers take the buffer with the second-highest
// count. The mirror keeps the same promise on its side:
//  - a data buffer newer than anything the mirror holds is copied (never the source's
//    oldest, the one the simulator is writing) into the mirror's buffer with the lowest tick
//    count, which no reader takes, and that count is raised only after the bytes are in; so
//    the only buffer of the mirror that may not be whole is its lowest one (a copy the
//    simulator overtook, written over by the next copy);
//  - the variable records and the session-info text are copied when the session-info
//    counter or the layout changes, and the counter, offset and length follow them;
//  - a changed layout (a new simulator, another buffer count) is copied whole while the
//    mirror says "not live", then the header and the buffer table, then "live" last.
//
// No Win32 or POSIX calls here: the bridge hands in the two byte ranges, so the order of the
// writes is tested on Linux alone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvbridge {

// Bytes of the POSIX object (what the reader maps).
std::size_t MirrorSize();
// The POSIX names the reader opens.
const char* MirrorMemoryName();
const char* MirrorEventName();

// What one `Mirror::Copy` found and did.
struct CopyResult {
  bool live = false;              // the source's header says live (version >= 1, status 1, sane table)
  std::int64_t newest_tick = -1;  // highest buffer tick count in the source (-1: none)
  int buffers_copied = 0;
  bool layout_copied = false;     // the whole memory was copied
  bool session_info_copied = false;
  bool closed = false;            // the mirror went from live to not live
  // Something a reader should be woken for.
  bool changed() const { return buffers_copied > 0 || layout_copied || session_info_copied || closed; }
};

class Mirror {
 public:
  // `dst` is the POSIX object's mapping, `dst_size` bytes, written only by this object.
  Mirror(std::uint8_t* dst, std::size_t dst_size);

  // Copies what changed in `src` (the simulator's memory, `src_size` bytes, written by the
  // simulator while this runs) since the last call.
  CopyResult Copy(const std::uint8_t* src, std::size_t src_size);

  // Marks the mirror not live (status 0) and forgets what it holds: the next Copy copies the
  // whole memory. True when it was live.
  bool MarkClosed();

  // The highest tick count in the source's buffer table, -1 when it has none (cheap: reads
  // only the table).
  static std::int64_t NewestTick(const std::uint8_t* src, std::size_t src_size);

  // Test seam: called after a data buffer's bytes are copied and before its tick count is
  // checked again.
  void SetAfterBufferCopy(void (*hook)(void*, int buffer), void* arg) {
    after_buffer_copy_ = hook;
    after_buffer_arg_ = arg;
  }

 private:
  struct Header;
  void CopyWhole(const std::uint8_t* src, std::size_t n, const Header& h);
  void CopyRange(const std::uint8_t* src, std::size_t n, std::int64_t begin, std::int64_t length);
  // The source's buffer at `from` into the mirror's slot at `to`.
  void CopyBuffer(const std::uint8_t* src, std::size_t n, std::int64_t from, std::int64_t to, std::int64_t length);
  void WriteInt32(std::size_t offset, std::int32_t value);

  std::uint8_t* dst_;
  std::size_t dst_size_;
  bool live_ = false;
  // What the mirror holds, as of the last copy.
  std::vector<std::int32_t> layout_;        // version, variable records, buffer count/length/offsets
  std::int32_t session_info_[3] = {0, 0, 0};  // counter, length, offset
  void (*after_buffer_copy_)(void*, int) = nullptr;
  void* after_buffer_arg_ = nullptr;
};

// When to wait on the simulator's event and when to poll its tick count instead. Another
// Windows program waiting on the same auto-reset event takes some of its signals; the ticks
// the bridge did not see show in the tick count. So does a bridge that was merely late (a busy
// machine): then the tick came before it began to wait, or the signal it lacked still arrives,
// a wake-up for a tick it already has (or for the next one, from a simulator catching up after
// a stall), or the bridge was kept off the processor while the ticks
// came (ready to run, but the machine busy with others: two ticks in that time leave one
// signal, as the event holds only one). Only ticks that came while the bridge waited in time,
// was not kept off the processor for half a tick, and got no late signal after them count as
// taken: another skip follows. Two taken within two seconds switch to polling for a while; the bridge then tries the
// event again, and the time it polls doubles each time the misses come back (5 s up to 60 s).
class WakePolicy {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Mode { kEvent, kPoll };

  // After each wake: `signalled` is true for the event, false for a wait that timed out or a
  // poll; `before_wait` is the source's newest tick count read just before the wait began,
  // `newest_tick` the one after it (-1 when it has none); `off_processor` how long the bridge's
  // thread was ready to run but not running from before the first read to after the second
  // (negative: not known).
  Mode OnWake(bool signalled, std::int64_t before_wait, std::int64_t newest_tick, Clock::time_point now,
              Clock::duration off_processor = Clock::duration(-1));
  Mode mode() const { return mode_; }
  // Forgets the tick count (a new simulator, or the simulator went away).
  void Reset();
  std::int64_t misses() const { return misses_; }
  int poll_spells() const { return poll_spells_; }
  // The length of the spell of polling that began last.
  Clock::duration polling_for() const { return polling_for_; }

  static constexpr Clock::duration kMissWindow = std::chrono::seconds(2);
  static constexpr Clock::duration kFirstSpell = std::chrono::seconds(5);
  static constexpr Clock::duration kLongestSpell = std::chrono::seconds(60);
  // A spell of event waits this long without misses brings the polling time back to the first.
  static constexpr Clock::duration kCalm = std::chrono::seconds(60);
  // Kept off the processor this long, the bridge may have let two ticks pass before it waited
  // (half a tick at the simulator's 60 Hz).
  static constexpr Clock::duration kOffProcessorLimit = std::chrono::microseconds(8333);

 private:
  // Whether the skip seen at the last wake was a taken signal, judged at this wake.
  bool Taken(bool signalled, bool waited_in_time, std::int64_t delta) const;
  void Poll(Clock::time_point now);

  Mode mode_ = Mode::kEvent;
  std::int64_t last_tick_ = -1;
  std::int64_t misses_ = 0;
  int poll_spells_ = 0;
  bool skipped_ = false;  // the last wake skipped a tick while the bridge waited in time, on the processor
  bool recent_miss_ = false;
  Clock::time_point recent_miss_at_{};
  Clock::time_point poll_until_{};
  Clock::time_point event_since_{};
  Clock::duration spell_ = kFirstSpell;
  Clock::duration polling_for_{};
};

// How long a poll sleeps: the simulator ticks at a steady rate, so the poll sleeps until shortly
// before the next tick is due and then looks every half millisecond until it comes: a few
// wake-ups per tick rather than one per millisecond. A tick a whole period late (a pause) is
// looked for every 4 ms, after a second every 50 ms.
class PollPacer {
 public:
  using Clock = std::chrono::steady_clock;
  // A tick count seen by a poll.
  void OnTick(std::int64_t tick, Clock::time_point now);
  Clock::duration SleepFor(Clock::time_point now) const;
  Clock::duration period() const { return period_; }

  static constexpr Clock::duration kStep = std::chrono::microseconds(500);
  static constexpr Clock::duration kLead = std::chrono::milliseconds(2);

 private:
  std::int64_t last_tick_ = -1;
  Clock::time_point last_at_{};
  Clock::duration period_ = std::chrono::microseconds(16667);
};

}  // namespace qvbridge
