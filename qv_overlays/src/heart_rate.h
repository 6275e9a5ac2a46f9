#pragma once
// The latest heart-rate reading the user interface pushes for the heart-rate overlay,
// shared read-only by every overlay thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace qv {

struct HeartRateState {
  std::uint64_t updated_at_ms = 0;  // Unix epoch milliseconds
  std::uint16_t bpm = 0;            // received value clamped to 0..65535
  bool connected = false;
};

// Longest document read; a longer text is refused before it is parsed.
inline constexpr std::size_t kMaxHeartRateDocumentBytes = std::size_t{64} << 10;

// The document of a pushed JSON text ({"bpm", "updated_at_ms", "connected"} or the same
// three in an array, every one optional); null when the text is invalid.
std::shared_ptr<const HeartRateState> heart_rate_from_json(std::string_view text);

}  // namespace qv
