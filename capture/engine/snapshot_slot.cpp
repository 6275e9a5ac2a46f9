#include "capture/engine/snapshot_slot.h"

#include <immintrin.h>

#include <cstring>
#include <thread>

namespace omb {

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::uint64_t>) == 8);
static_assert(kRuntimeSnapshotSize % 16 == 0, "the copies move 16-byte blocks at the tail");

namespace {

// The block copies between the slot's words and a record. They read or write the atomic words
// with plain vector loads and stores, which is what the relaxed 8-byte accesses compile to on
// x86-64 anyway, only 16 or 32 bytes at a time. The sequence counter and the fences around
// each call order them; a copy that overlaps a publication is thrown away by the reader.
// The thread sanitizer does not instrument them (it would treat the plain accesses to atomic
// objects as races); it still sees every access to the counter. The slot's words are 64-byte
// aligned; the record side may have any alignment.
constexpr std::size_t kBytes = kRuntimeSnapshotSize;

[[gnu::noinline, gnu::no_sanitize("thread"), gnu::target("avx2")]] void CopyBlocksAvx2(
    unsigned char* dst, const unsigned char* src) noexcept {
  std::size_t i = 0;
#pragma GCC unroll 4
  for (; i + 32 <= kBytes; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), v);
  }
  if (i < kBytes) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
  }
  _mm256_zeroupper();
}

[[gnu::noinline, gnu::no_sanitize("thread")]] void CopyBlocksSse2(
    unsigned char* dst, const unsigned char* src) noexcept {
#pragma GCC unroll 4
  for (std::size_t i = 0; i < kBytes; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
  }
}

// The processor's features are read once by the runtime library before main; this is a load
// and a test.
inline void CopyBlocks(unsigned char* dst, const unsigned char* src) noexcept {
  if (__builtin_cpu_supports("avx2")) {
    CopyBlocksAvx2(dst, src);
  } else {
    CopyBlocksSse2(dst, src);
  }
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
