/*
 * Writes simulator ticks and session-info text into shared memory that a reader may be reading at
 * the same time. The constructor copies in a layout and leaves it marked not live; the first
 * PublishTick fills the three buffers and marks it live, and later ones rotate through them. In
 * both write paths the data goes in before the counter that announces it, with release fences
 * between. When construction fails, `ok_` stays false and the writing calls return without
 * touching the memory.
 */
#include "tests/support/sim_publisher.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

namespace qvtest {
namespace {

// 0x40000 / 2 = 0x20000 bytes for each half.
constexpr std::size_t kTextHalf = static_cast<std::size_t>(SimImage::kSessionInfoLength) / 2;

}  // namespace

SimPublisher::SimPublisher(std::string memory_name, std::string event_name, const SimImage& layout)
    : memory_name_(std::move(memory_name)), event_name_(std::move(event_name)) {
  // PublishTick's rotation and the arrays of offsets and counts are fixed at three buffers.
  if (layout.GetInt(omb::kSimBufferCountOffset) != 3) {
    error_ = "the memory's layout must have three data buffers";
    return;
  }
  for (int b = 0; b < 3; ++b) buffer_offsets_[b] = layout.BufferOffset(b);
  if (!memory_.Create(memory_name_, omb::kSimMemorySize)) {
    error_ = "cannot create the shared-memory object " + memory_name_ + " (is one left over or in use?)";
    return;
  }
  if (!event_.Create(event_name_)) {
    error_ = "cannot create the semaphore " + event_name_ + " (is one left over or in use?)";
    // Gives the memory's name up again, so a failed constructor does not keep it taken.
    memory_.Close();
    return;
  }
  // The header and the variable records; not live until the first tick is written.
  std::uint8_t* mem = memory_.data();
  std::memcpy(mem, layout.view(), omb::kSimMemorySize);
  // A SimImage starts with status 1 and tick counts from 1 up, so the copied values are reset
  // here. The counter is zeroed to agree with `update_`.
  const std::int32_t zero = 0;
  for (int b = 0; b < 3; ++b) {
    std::memcpy(mem + omb::kSimHeaderSize + omb::kSimBufferEntrySize * static_cast<std::size_t>(b), &zero, 4);
  }
  std::memcpy(mem + omb::kSimStatusOffset, &zero, 4);
  std::memcpy(mem + omb::kSimSessionInfoUpdateOffset, &zero, 4);
  ok_ = true;
}

SimPublisher::~SimPublisher() {
  if (ok_) MarkClosed();
}

std::string SimPublisher::PrivateName(std::string_view what) {
  static std::atomic<int> serial{0};
  return "/qvtest-" + std::string(what) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(serial.fetch_add(1));
}

omb::SimReaderConfig SimPublisher::ReaderConfig() const { return ReaderConfigFor(memory_name_, event_name_); }

void SimPublisher::WriteSessionInfo(std::string_view text) {
  if (!ok_) return;
  std::uint8_t* mem = memory_.data();
  // Starts at 1, so the first text goes to half 0 and the second to half 1. A reader still copying
  // the previous text is undisturbed until the rewrite after this one.
  text_half_ = 1 - text_half_;
  const std::size_t offset = static_cast<std::size_t>(SimImage::kSessionInfoOffset) + text_half_ * kTextHalf;
  const std::size_t n = std::min(text.size(), kSessionInfoRoom);
  std::memcpy(mem + offset, text.data(), n);
  // At least one zero always follows the text, because `n` is at most one less than the half; the
  // rest of an older text is wiped too.
  std::memset(mem + offset + n, 0, kTextHalf - n);
  std::atomic_thread_fence(std::memory_order_release);
  const std::int32_t length = static_cast<std::int32_t>(kTextHalf);
  const std::int32_t off = static_cast<std::int32_t>(offset);
  std::memcpy(mem + omb::kSimSessionInfoLengthOffset, &length, 4);
  std::memcpy(mem + omb::kSimSessionInfoOffsetOffset, &off, 4);
  std::atomic_thread_fence(std::memory_order_release);
  // The counter goes last, so a reader that acts on its change finds the new length and offset
  // already there.
  ++update_;
  std::memcpy(mem + omb::kSimSessionInfoUpdateOffset, &update_, 4);
}

void SimPublisher::PublishTick(const std::uint8_t* data, std::size_t size) {
  if (!ok_) return;
  std::uint8_t* mem = memory_.data();
  size = std::min(size, static_cast<std::size_t>(SimImage::kBufferLength));
  const bool first = ticks_ == 0;
  // Counts run 1, 2, 3 after the first tick, then 4, 2, 3, then 4, 5, 3. The second-highest is
  // then the 4 in buffer 0, while the next write goes to buffer 2, which holds 3.
  int oldest = 0;
  for (int b = 1; b < 3; ++b) {
    if (buffer_ticks_[b] < buffer_ticks_[oldest]) oldest = b;
  }
  for (int b = 0; b < 3; ++b) {
    if (b != oldest && !first) continue;
    std::memcpy(mem + buffer_offsets_[b], data, size);
  }
  std::atomic_thread_fence(std::memory_order_release);
  ++ticks_;
  // The cap leaves room for the 2 added below without overflowing 32 bits.
  const std::int32_t tick = static_cast<std::int32_t>(std::min<std::int64_t>(ticks_, INT32_MAX - 4));
  for (int b = 0; b < 3; ++b) {
    if (b != oldest && !first) continue;
    // On the first tick every buffer holds the same values; their counts still differ.
    buffer_ticks_[b] = first ? tick + b : tick + 2;
    std::memcpy(mem + omb::kSimHeaderSize + omb::kSimBufferEntrySize * static_cast<std::size_t>(b),
                &buffer_ticks_[b], 4);
  }
  // Live is set after the counts, so a reader that sees status 1 does not meet the initial zeros.
  // Ticks after MarkClosed do not set it again.
  if (first) {
    std::atomic_thread_fence(std::memory_order_release);
    const std::int32_t live = 1;
    std::memcpy(mem + omb::kSimStatusOffset, &live, 4);
  }
  event_.Post();
}

void SimPublisher::MarkClosed() {
  if (!ok_) return;
  const std::int32_t closed = 0;
  std::memcpy(memory_.data() + omb::kSimStatusOffset, &closed, 4);
  // Wakes a waiting reader so that it can notice the status without another tick.
  event_.Post();
}

}  // namespace qvtest
