#pragma once
// The published runtime snapshot: one writer (the engine thread) and any number of readers
// (overlay threads, the shell's poll), kept consistent by a sequence counter alone.
//
// The counter is odd while a publication is under way. The record is held as atomic 8-byte
// words, copied as a whole (a string move where the processor has fast ones, as memcpy does,
// else vector blocks: as plain as the relaxed word accesses are on x86-64; see
// snapshot_copy.h), so a read costs what a memcpy of the record costs. A reader that
// overlaps a publication copies torn data; the fences order the words against the counter and
// the reader retries when the counter moved.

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
  // On cache lines of their own: the counter's line is not shared with the first words.
  alignas(64) std::atomic<std::uint64_t> words_[kWords];
};

}  // namespace omb
