#include "capture/engine/snapshot_slot.h"

#include <cstring>
#include <thread>

namespace omb {

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::uint64_t>) == 8);

SnapshotSlot::SnapshotSlot() noexcept {
  for (auto& w : words_) w.store(0, std::memory_order_relaxed);
}

void SnapshotSlot::Publish(const RuntimeSnapshot& record) noexcept {
  const unsigned char* src = reinterpret_cast<const unsigned char*>(&record);
  const std::uint32_t s = sequence_.load(std::memory_order_relaxed);
  sequence_.store(s + 1, std::memory_order_relaxed);
  // No word store may become visible before the odd counter.
  std::atomic_thread_fence(std::memory_order_release);
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kWords; ++i) {
    std::uint64_t w;
    std::memcpy(&w, src + i * 8, 8);
    words_[i].store(w, std::memory_order_relaxed);
  }
  sequence_.store(s + 2, std::memory_order_release);
}

std::uint32_t SnapshotSlot::Read(void* dst) const noexcept {
  unsigned char* out = static_cast<unsigned char*>(dst);
  std::uint32_t discarded = 0;
  for (;;) {
    const std::uint32_t before = sequence_.load(std::memory_order_acquire);
    if (before & 1u) {
      ++discarded;
      std::this_thread::yield();
      continue;
    }
    // The copy goes straight to the caller's buffer: an inconsistent copy is simply
    // overwritten by the next attempt, and the caller sees the buffer only on return.
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kWords; ++i) {
      const std::uint64_t w = words_[i].load(std::memory_order_relaxed);
      std::memcpy(out + i * 8, &w, 8);
    }
    // No word load may be satisfied after the second counter load.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) == before) return discarded;
    ++discarded;
  }
}

RuntimeSnapshot SnapshotSlot::Read() const noexcept {
  RuntimeSnapshot s;
  Read(&s);
  return s;
}

}  // namespace omb
