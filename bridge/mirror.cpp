#include "bridge/mirror.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "capture/sim/sim_reader.h"

namespace qvbridge {

namespace {

// More buffers than this are not mirrored (the simulator keeps a handful).
constexpr std::int32_t kMaxBuffers = 16;

std::int32_t Load32(const std::uint8_t* p, std::size_t offset) {
  // The simulator writes these words whole (aligned 4-byte stores).
  return __atomic_load_n(reinterpret_cast<const std::int32_t*>(p + offset), __ATOMIC_ACQUIRE);
}

std::size_t TickAt(std::int32_t i) {
  return omb::kSimHeaderSize + omb::kSimBufferEntrySize * static_cast<std::size_t>(i);
}

bool TableFits(std::int32_t count, std::size_t n) {
  return count >= 1 && count <= kMaxBuffers && TickAt(count) <= n;
}

}  // namespace

std::size_t MirrorSize() { return omb::kSimMemorySize; }
const char* MirrorMemoryName() { return omb::kSimMemoryName; }
const char* MirrorEventName() { return omb::kSimDataEventName; }

struct Mirror::Header {
  std::int32_t version = 0;
  std::int32_t status = 0;
  std::int32_t counter = 0;
  std::int32_t text_length = 0;
  std::int32_t text_offset = 0;
  std::int32_t var_count = 0;
  std::int32_t var_offset = 0;
  std::int32_t buffer_count = 0;
  std::int32_t buffer_length = 0;
  std::vector<std::int32_t> ticks;
  std::vector<std::int32_t> offsets;
  bool table_ok = false;

  bool live() const { return version >= 1 && status == 1 && table_ok; }

  static Header Read(const std::uint8_t* src, std::size_t n) {
    Header h;
    if (n < omb::kSimHeaderSize) return h;
    h.version = Load32(src, omb::kSimVersionOffset);
    h.status = Load32(src, omb::kSimStatusOffset);
    h.counter = Load32(src, omb::kSimSessionInfoUpdateOffset);
    h.text_length = Load32(src, omb::kSimSessionInfoLengthOffset);
    h.text_offset = Load32(src, omb::kSimSessionInfoOffsetOffset);
    h.var_count = Load32(src, omb::kSimVarCountOffset);
    h.var_offset = Load32(src, omb::kSimVarHeaderOffsetOffset);
    h.buffer_count = Load32(src, omb::kSimBufferCountOffset);
    h.buffer_length = Load32(src, omb::kSimBufferCountOffset + 4);
    h.table_ok = TableFits(h.buffer_count, n);
    if (!h.table_ok) return h;
    for (std::int32_t i = 0; i < h.buffer_count; ++i) {
      h.ticks.push_back(Load32(src, TickAt(i)));
      h.offsets.push_back(Load32(src, TickAt(i) + 4));
    }
    return h;
  }

  // What makes a copy of the whole memory necessary when it changes.
  std::vector<std::int32_t> Layout() const {
    std::vector<std::int32_t> l = {version, var_count, var_offset, buffer_count, buffer_length};
    l.insert(l.end(), offsets.begin(), offsets.end());
    return l;
  }
};

Mirror::Mirror(std::uint8_t* dst, std::size_t dst_size) : dst_(dst), dst_size_(dst_size) {}

void Mirror::WriteInt32(std::size_t offset, std::int32_t value) {
  if (offset + 4 > dst_size_) return;
  __atomic_store_n(reinterpret_cast<std::int32_t*>(dst_ + offset), value, __ATOMIC_RELEASE);
}

void Mirror::CopyBuffer(const std::uint8_t* src, std::size_t n, std::int64_t from, std::int64_t to,
                        std::int64_t length) {
  if (from < 0 || to < 0 || length <= 0) return;
  const std::uint64_t limit = n;
  if (static_cast<std::uint64_t>(from) >= limit || static_cast<std::uint64_t>(to) >= limit) return;
  const std::uint64_t len = std::min({static_cast<std::uint64_t>(length), limit - static_cast<std::uint64_t>(from),
                                      limit - static_cast<std::uint64_t>(to)});
  std::memmove(dst_ + to, src + from, static_cast<std::size_t>(len));
}

void Mirror::CopyRange(const std::uint8_t* src, std::size_t n, std::int64_t begin, std::int64_t length) {
  if (begin < 0 || length <= 0 || static_cast<std::uint64_t>(begin) >= n) return;
  const std::uint64_t end = std::min<std::uint64_t>(static_cast<std::uint64_t>(begin) + static_cast<std::uint64_t>(length), n);
  std::memcpy(dst_ + begin, src + begin, static_cast<std::size_t>(end - static_cast<std::uint64_t>(begin)));
}

bool Mirror::MarkClosed() {
  const bool was_live = live_;
  if (live_) WriteInt32(omb::kSimStatusOffset, 0);
  live_ = false;
  layout_.clear();
  return was_live;
}

std::int64_t Mirror::NewestTick(const std::uint8_t* src, std::size_t src_size) {
  if (src_size < omb::kSimHeaderSize) return -1;
  const std::int32_t count = Load32(src, omb::kSimBufferCountOffset);
  if (!TableFits(count, src_size)) return -1;
  std::int64_t newest = -1;
  for (std::int32_t i = 0; i < count; ++i) newest = std::max<std::int64_t>(newest, Load32(src, TickAt(i)));
  return newest;
}

void Mirror::CopyWhole(const std::uint8_t* src, std::size_t n, const Header& h) {
  // Readers drop a memory that is not live, so nothing below is read half-written.
  if (live_) WriteInt32(omb::kSimStatusOffset, 0);
  live_ = false;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const std::size_t table_end = TickAt(h.buffer_count);
  CopyRange(src, n, static_cast<std::int64_t>(table_end), static_cast<std::int64_t>(n - table_end));
  // The simulator finished a tick meanwhile: the buffer it then started on may be torn here
  // under a tick count that a reader would take. Not live yet; the next call tries again.
  std::atomic_thread_fence(std::memory_order_acquire);
  for (std::int32_t i = 0; i < h.buffer_count; ++i) {
    if (Load32(src, TickAt(i)) != h.ticks[static_cast<std::size_t>(i)]) {
      layout_.clear();
      return;
    }
  }
  // The header (from the snapshot the copy was planned with) and the buffer table; live last.
  WriteInt32(omb::kSimVersionOffset, h.version);
  WriteInt32(omb::kSimStatusOffset + 4, Load32(src, omb::kSimStatusOffset + 4));  // tick rate
  WriteInt32(omb::kSimSessionInfoLengthOffset, h.text_length);
  WriteInt32(omb::kSimSessionInfoOffsetOffset, h.text_offset);
  WriteInt32(omb::kSimVarCountOffset, h.var_count);
  WriteInt32(omb::kSimVarHeaderOffsetOffset, h.var_offset);
  WriteInt32(omb::kSimBufferCountOffset, h.buffer_count);
  WriteInt32(omb::kSimBufferCountOffset + 4, h.buffer_length);
  std::memcpy(dst_ + omb::kSimBufferCountOffset + 8, src + omb::kSimBufferCountOffset + 8,
              omb::kSimHeaderSize - omb::kSimBufferCountOffset - 8);
  for (std::int32_t i = 0; i < h.buffer_count; ++i) {
    std::memcpy(dst_ + TickAt(i) + 8, src + TickAt(i) + 8, omb::kSimBufferEntrySize - 8);
    WriteInt32(TickAt(i) + 4, h.offsets[static_cast<std::size_t>(i)]);
    WriteInt32(TickAt(i), h.ticks[static_cast<std::size_t>(i)]);
  }
  WriteInt32(omb::kSimSessionInfoUpdateOffset, h.counter);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  WriteInt32(omb::kSimStatusOffset, 1);
  live_ = true;
  // The simulator may have been writing its oldest buffer meanwhile (its count not raised
  // yet): that one has the lowest count in the mirror, so it is the next one written over.
  layout_ = h.Layout();
  session_info_[0] = h.counter;
  session_info_[1] = h.text_length;
  session_info_[2] = h.text_offset;
}

CopyResult Mirror::Copy(const std::uint8_t* src, std::size_t src_size) {
  CopyResult r;
  const std::size_t n = std::min(src_size, dst_size_);
  const Header h = Header::Read(src, n);
  for (const std::int32_t t : h.ticks) r.newest_tick = std::max<std::int64_t>(r.newest_tick, t);
  if (!h.live()) {
    r.closed = MarkClosed();
    return r;
  }
  r.live = true;

  // A new layout, or counts that went back (the simulator started again): copied whole.
  const std::int32_t source_newest = *std::max_element(h.ticks.begin(), h.ticks.end());
  std::int32_t mirror_top = std::numeric_limits<std::int32_t>::min();
  for (std::int32_t i = 0; live_ && i < h.buffer_count; ++i) mirror_top = std::max(mirror_top, Load32(dst_, TickAt(i)));
  if (!live_ || h.Layout() != layout_ || source_newest < mirror_top) {
    CopyWhole(src, n, h);
    r.layout_copied = live_;
    return r;
  }

  // The variable records and the text, then where the text is, then its counter.
  if (h.counter != session_info_[0] || h.text_length != session_info_[1] || h.text_offset != session_info_[2]) {
    CopyRange(src, n, h.var_offset, static_cast<std::int64_t>(h.var_count) * static_cast<std::int64_t>(omb::kSimVarRecordSize));
    CopyRange(src, n, h.text_offset, h.text_length);
    std::atomic_thread_fence(std::memory_order_release);
    WriteInt32(omb::kSimSessionInfoLengthOffset, h.text_length);
    WriteInt32(omb::kSimSessionInfoOffsetOffset, h.text_offset);
    WriteInt32(omb::kSimSessionInfoUpdateOffset, h.counter);
    session_info_[0] = h.counter;
    session_info_[1] = h.text_length;
    session_info_[2] = h.text_offset;
    r.session_info_copied = true;
  }

  // The simulator's buffers newer than anything the mirror holds, oldest first, leaving out
  // the simulator's oldest (the one it is writing). Each goes into the mirror's slot with the
  // lowest count, which no reader takes while more than two buffers exist; that slot's count
  // is written only once its bytes are in. So the only slot that may not be whole is the
  // lowest one: a copy the simulator overtook keeps its old, lowest count and is written over
  // by the next copy.
  const std::int32_t count = h.buffer_count;
  const std::int32_t oldest = *std::min_element(h.ticks.begin(), h.ticks.end());
  std::int32_t mirror_newest = std::numeric_limits<std::int32_t>::min();
  for (std::int32_t i = 0; i < count; ++i) mirror_newest = std::max(mirror_newest, Load32(dst_, TickAt(i)));
  std::vector<std::int32_t> order;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int32_t tick = h.ticks[static_cast<std::size_t>(i)];
    if (tick > mirror_newest && (count < 3 || tick != oldest)) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&h](std::int32_t a, std::int32_t b) {
    return h.ticks[static_cast<std::size_t>(a)] < h.ticks[static_cast<std::size_t>(b)];
  });
  for (const std::int32_t i : order) {
    const std::size_t at = static_cast<std::size_t>(i);
    std::int32_t slot = 0;
    for (std::int32_t j = 1; j < count; ++j) {
      if (Load32(dst_, TickAt(j)) < Load32(dst_, TickAt(slot))) slot = j;
    }
    CopyBuffer(src, n, h.offsets[at], h.offsets[static_cast<std::size_t>(slot)], h.buffer_length);
    if (after_buffer_copy_ != nullptr) after_buffer_copy_(after_buffer_arg_, i);
    std::atomic_thread_fence(std::memory_order_acquire);
    // Written while it was copied (its count moved, or it became the oldest, which the
    // simulator writes next): the slot keeps its lowest count; the next call tries again.
    const std::int32_t now = Load32(src, TickAt(i));
    std::int32_t now_oldest = now;
    for (std::int32_t j = 0; j < count; ++j) now_oldest = std::min(now_oldest, Load32(src, TickAt(j)));
    if (now != h.ticks[at] || (count >= 3 && now == now_oldest)) break;
    std::atomic_thread_fence(std::memory_order_release);
    WriteInt32(TickAt(slot), h.ticks[at]);
    ++r.buffers_copied;
  }
  return r;
}

bool WakePolicy::Taken(bool signalled, bool waited_in_time, std::int64_t delta) const {
  if (!skipped_) return false;
  // A wake-up for the tick already copied, or for one tick more (a simulator catching up
  // after a stall publishes its ticks back to back), is the skipped tick's signal arriving
  // late; a bridge that came late to this wait cannot tell.
  return waited_in_time && !(signalled && delta <= 1);
}

void WakePolicy::Poll(Clock::time_point now) {
  mode_ = Mode::kPoll;
  poll_until_ = now + spell_;
  polling_for_ = spell_;
  ++poll_spells_;
  spell_ = std::min<Clock::duration>(spell_ * 2, kLongestSpell);
  recent_miss_ = false;
  skipped_ = false;
}

WakePolicy::Mode WakePolicy::OnWake(bool signalled, std::int64_t before_wait, std::int64_t newest_tick,
                                    Clock::time_point now, Clock::duration off_processor) {
  if (newest_tick < 0 || last_tick_ < 0 || newest_tick < last_tick_) {
    // No tick yet, or a simulator that started again.
    last_tick_ = newest_tick;
    skipped_ = false;
    if (mode_ == Mode::kEvent && event_since_ == Clock::time_point{}) event_since_ = now;
    return mode_;
  }
  const std::int64_t delta = newest_tick - last_tick_;
  // Nothing new had come when the wait began: the bridge was waiting in time.
  const bool waited_in_time = before_wait == last_tick_;
  last_tick_ = newest_tick;
  if (mode_ == Mode::kPoll) {
    if (now >= poll_until_) {
      mode_ = Mode::kEvent;
      event_since_ = now;
      recent_miss_ = false;
    }
    return mode_;
  }
  if (event_since_ == Clock::time_point{}) event_since_ = now;
  const bool miss = Taken(signalled, waited_in_time, delta);
  // Ticks without their signals: skipped on a wake-up, or come while a wait timed out. Judged
  // at the next wake, unless the bridge was kept off the processor meanwhile.
  skipped_ = waited_in_time && off_processor < kOffProcessorLimit &&
             ((signalled && delta > 1) || (!signalled && delta > 0));
  if (!miss) {
    if (now - event_since_ >= kCalm) spell_ = kFirstSpell;
    return mode_;
  }
  ++misses_;
  event_since_ = now;
  if (recent_miss_ && now - recent_miss_at_ <= kMissWindow) {
    Poll(now);
  } else {
    recent_miss_ = true;
    recent_miss_at_ = now;
  }
  return mode_;
}

void WakePolicy::Reset() {
  last_tick_ = -1;
  recent_miss_ = false;
  skipped_ = false;
}

void PollPacer::OnTick(std::int64_t tick, Clock::time_point now) {
  if (tick == last_tick_) return;
  if (last_tick_ >= 0 && tick > last_tick_ && now > last_at_) {
    // The interval per tick, smoothed; a poll may see several ticks at once.
    const Clock::duration interval = (now - last_at_) / (tick - last_tick_);
    period_ += (interval - period_) / 8;
    period_ = std::clamp<Clock::duration>(period_, std::chrono::milliseconds(2), std::chrono::milliseconds(100));
  }
  last_tick_ = tick;
  last_at_ = now;
}

PollPacer::Clock::duration PollPacer::SleepFor(Clock::time_point now) const {
  if (last_tick_ < 0) return kStep;
  const Clock::time_point due = last_at_ + period_ - kLead;
  if (now < due) return std::min<Clock::duration>(due - now, std::chrono::milliseconds(50));
  // A simulator that pauses is looked at less often the longer it stays quiet.
  const Clock::duration late = now - due;
  if (late < period_) return kStep;
  if (late < std::chrono::seconds(1)) return std::chrono::milliseconds(4);
  return std::chrono::milliseconds(50);
}

}  // namespace qvbridge
