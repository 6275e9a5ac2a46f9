#pragma once
// Reference lap of pedal and steering inputs pushed by the user interface, sampled by the
// input-telemetry and corner-coach overlays. Built once per pushed document, then shared
// read-only by every overlay thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qv::idealinputs {

struct IdealBands {
  std::vector<float> braking;        // fraction 0..1 per sample
  std::vector<float> full_throttle;  // fraction 0..1 per sample
  std::uint16_t laps = 0;
};

// Every list has the same length (the grid); sample i stands at lap fraction i / (grid - 1).
struct IdealInputs {
  std::vector<float> throttle;  // fraction 0..1
  std::vector<float> brake;     // fraction 0..1
  std::vector<float> steer;     // radians
  std::optional<IdealBands> bands;
};

struct IdealSample {
  float throttle = 0;
  float brake = 0;
  float steer = 0.5f;  // 0..1 over +-540 degrees of wheel, 0.5 straight
};

inline constexpr std::uint64_t kMinGrid = 16;
// Largest grid accepted.
inline constexpr std::uint64_t kMaxGrid = 100000;
// Longest text read (a grid of kMaxGrid with bands, written with 7 digits a value, takes about
// 5 MB). A longer text is refused before it is parsed: the user interface's thread waits for
// the parse.
inline constexpr std::size_t kMaxDocumentBytes = std::size_t{6} << 20;

// Percent values as fractions clamped to 0..1; a non-finite result becomes 0.
std::vector<float> percent_to_fraction(std::span<const float> percent);

// The inputs at a lap fraction (wrapped into [0, 1)); nothing when the fraction is not finite.
std::optional<IdealSample> sample_at(const IdealInputs& inputs, float lap_fraction);

// The document of a pushed JSON text; null when the text is invalid or the traces do not
// match the grid.
std::shared_ptr<const IdealInputs> from_json(std::string_view text);

}  // namespace qv::idealinputs
