#include "capture/engine/snapshot_slot.h"

#include <thread>

#include "capture/engine/snapshot_copy.h"

namespace omb {

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::uint64_t>) == 8);

namespace {

// The copy the processor here does fastest (decided once, a load and a test afterwards).
inline void CopyBlocks(unsigned char* dst, const unsigned char* src) noexcept {
  snapshot_copy::Copy(snapshot_copy::Best(), dst, src);
}

// The compiler may move no memory access across this point (the copy function's plain
// accesses included, whatever inlining decides).
inline void CompilerBarrier() noexcept { asm volatile("" ::: "memory"); }

}  // namespace

SnapshotSlot::SnapshotSlot() noexcept {
  for (auto& w : words_) w.store(0, std::memory_order_relaxed);
}

void SnapshotSlot::Publish(const RuntimeSnapshot& record) noexcept {
  const std::uint32_t s = sequence_.load(std::memory_order_relaxed);
  sequence_.store(s + 1, std::memory_order_relaxed);
  // No word store may become visible before the odd counter.
  std::atomic_thread_fence(std::memory_order_release);
  CompilerBarrier();
  CopyBlocks(reinterpret_cast<unsigned char*>(words_),
                reinterpret_cast<const unsigned char*>(&record));
  CompilerBarrier();
  sequence_.store(s + 2, std::memory_order_release);
}

std::uint32_t SnapshotSlot::Read(void* dst) const noexcept {
  unsigned char* out = static_cast<unsigned char*>(dst);
  const unsigned char* words = reinterpret_cast<const unsigned char*>(words_);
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
    CompilerBarrier();
    CopyBlocks(out, words);
    CompilerBarrier();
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
