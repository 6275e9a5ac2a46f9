#pragma once
// The block copies the snapshot slot moves its record with, in and out of its atomic words.
// Each one reads and writes plain memory (no per-word atomic accesses) in a function the
// thread sanitizer does not instrument; the slot's sequence counter and fences order them.
// Exposed so that every method can be checked on the processor at hand, not only the one
// the slot picks.

#include <cstdint>

namespace omb::snapshot_copy {

enum class Method : std::uint8_t {
  kStringMove,  // `rep movsb`: where the processor moves strings fast (ERMS), as memcpy does
  kAvx2,        // 32-byte loads, stores aligned to the destination
  kSse2,        // 16-byte loads and stores
};

// Whether this processor can run `method`.
bool Supported(Method method) noexcept;

// The method the slot uses here: the string move where the processor has fast string moves,
// else AVX2 where present, else SSE2. Decided once.
Method Best() noexcept;

// Copies kRuntimeSnapshotSize bytes from `src` to `dst` (not overlapping; any alignment).
// `method` must be supported.
void Copy(Method method, unsigned char* dst, const unsigned char* src) noexcept;

}  // namespace omb::snapshot_copy
