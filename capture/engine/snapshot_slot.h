#pragma once
// The published runtime snapshot: one writer (the engine thread) and any number of readers
// (overlay threads, the shell's poll), kept consistent by a sequence counter alone.
//
// The counter is odd while a publication is under way. The record is held as relaxed atomic
// 8-byte words, so a reader that overlaps a publication copies torn data but never races;
// the fences order the words against the counter and the reader retries when the counter
// moved. On x86-64 every access below compiles to a plain load or store.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "capture/engine/runtime_snapshot.h"

namespace omb {

class SnapshotSlot {
 public:
  static constexpr std::size_t kWords = kRuntimeSnapshotSize / 8;

  // Counter 0 and a record of zero bytes.
  SnapshotSlot() noexcept;
  SnapshotSlot(const SnapshotSlot&) = delete;
  SnapshotSlot& operator=(const SnapshotSlot&) = delete;

  // Writer only (one thread): copies a complete record into the slot.
  void Publish(const RuntimeSnapshot& record) noexcept;

  // Any thread: copies the latest complete record (kRuntimeSnapshotSize bytes) to `dst`,
  // which needs no particular alignment. Yields while a publication is under way and
  // retries until it has a consistent copy. Returns how many attempts were thrown away.
  std::uint32_t Read(void* dst) const noexcept;
  RuntimeSnapshot Read() const noexcept;

  // The current counter (even between publications).
  std::uint32_t Sequence() const noexcept { return sequence_.load(std::memory_order_acquire); }

 private:
  alignas(64) std::atomic<std::uint32_t> sequence_{0};
  std::atomic<std::uint64_t> words_[kWords];
};

}  // namespace omb
