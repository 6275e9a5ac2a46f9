#include "capture/engine/snapshot_copy.h"

#include <cpuid.h>
#include <immintrin.h>

#include <cstddef>

#include "capture/engine/runtime_snapshot.h"

namespace omb::snapshot_copy {

namespace {

constexpr std::size_t kBytes = kRuntimeSnapshotSize;
static_assert(kBytes % 16 == 0 && kBytes >= 64);

// The string move, as the C library's memcpy does it for records of this size on processors
// with fast string moves: the processor picks its own width and handles any alignment of
// either side at full speed (a 32-byte vector store that crosses a cache line costs about
// twice one that does not, and half of them cross when the destination is only 16-byte
// aligned, as heap buffers are). Ordering against the counter: the stores of a string move
// are not reordered with other stores, and its loads are ordinary write-back loads, not
// reordered with earlier loads (the reader's first counter load) and completed before the
// later counter load as for any other load.
[[gnu::noinline, gnu::no_sanitize("thread")]] void CopyStringMove(
    unsigned char* dst, const unsigned char* src) noexcept {
  std::size_t n = kBytes;
  asm volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(n) : : "memory");
}

// 32-byte blocks: the first and the last 32 bytes with unaligned stores, everything between
// with stores aligned to the destination (the loads take the source as it lies). The first
// aligned block may overlap the head, the last one the tail: the same bytes are written twice.
[[gnu::noinline, gnu::no_sanitize("thread"), gnu::target("avx2")]] void CopyAvx2(
    unsigned char* dst, const unsigned char* src) noexcept {
  const __m256i head = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), head);
  std::size_t i = 32 - (reinterpret_cast<std::uintptr_t>(dst) & 31);
#pragma GCC unroll 4
  for (; i + 32 <= kBytes; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    _mm256_store_si256(reinterpret_cast<__m256i*>(dst + i), v);
  }
  const __m256i tail = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + kBytes - 32));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + kBytes - 32), tail);
  _mm256_zeroupper();
}

[[gnu::noinline, gnu::no_sanitize("thread")]] void CopySse2(
    unsigned char* dst, const unsigned char* src) noexcept {
#pragma GCC unroll 4
  for (std::size_t i = 0; i < kBytes; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
  }
}

bool HasFastStringMove() noexcept {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & (1u << 9)) != 0;  // leaf 7, EBX bit 9: enhanced REP MOVSB/STOSB
}

Method Choose() noexcept {
  if (HasFastStringMove()) return Method::kStringMove;
  if (__builtin_cpu_supports("avx2")) return Method::kAvx2;
  return Method::kSse2;
}

}  // namespace

bool Supported(Method method) noexcept {
  switch (method) {
    case Method::kStringMove:
    case Method::kSse2:
      return true;  // every x86-64 processor runs them; only the speed differs
    case Method::kAvx2:
      return __builtin_cpu_supports("avx2");
  }
  return false;
}

Method Best() noexcept {
  static const Method chosen = Choose();
  return chosen;
}

void Copy(Method method, unsigned char* dst, const unsigned char* src) noexcept {
  switch (method) {
    case Method::kStringMove:
      CopyStringMove(dst, src);
      return;
    case Method::kAvx2:
      CopyAvx2(dst, src);
      return;
    case Method::kSse2:
      CopySse2(dst, src);
      return;
  }
}

}  // namespace omb::snapshot_copy
