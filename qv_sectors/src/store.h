#pragma once
// Sector times of the player's car: boundaries detected from the lap fraction sampled once
// per frame, crossing moments interpolated, each time graded against the sector's best
// (0 new or equal best, 1 within the first threshold, 2 within the second, 3 slower) and
// marked when the incident count rose during the sector. One store per overlay thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "capture/engine/runtime_snapshot.h"
#include "qv_leaderboard/src/session_key.h"

namespace qv::sectors {

inline constexpr std::uint8_t kMarkNone = 0;
inline constexpr std::uint8_t kMarkIncident = 1;
inline constexpr std::uint8_t kMarkNoTime = 2;

// A sector's last time and grade (8 bytes). Empty: time 0, grade 0, mark 2.
struct SectorTime {
  float time = 0.0f;
  std::uint8_t grade = 0;
  std::uint8_t mark = kMarkNoTime;
  std::uint8_t padding[2] = {0, 0};
};
static_assert(sizeof(SectorTime) == 8);

// What recording one sector time gives back.
struct SectorResult {
  std::uint64_t index = 0;
  float time = 0.0f;
  bool new_best = false;
  std::uint8_t mark = kMarkNone;
};

// The largest index whose start is at or below f; 0 when there is none.
std::size_t sector_of(std::span<const float> starts, float f);

class SectorStore {
 public:
  std::vector<float> starts;  // ascending, at most 12
  std::vector<std::optional<float>> best;
  std::vector<std::optional<float>> previous_best;
  std::vector<SectorTime> results;
  std::size_t current_sector = 0;
  double sector_start_time = 0.0;
  double last_time = -1.0;
  std::int32_t start_incidents = -1;
  float last_pct = -1.0f;
  float green_threshold = 0.005f;
  float yellow_threshold = 0.01f;
  bool timing = false;

  // Grades and stores one time of sector `index` (below the sector count).
  SectorResult record(std::size_t index, float time, std::int32_t incidents);
  // Clears every time and the timing state; the starts and thresholds stay.
  void reset();
  void set_starts(std::span<const float> new_starts);
  // Stores new thresholds and regrades every result that has a time.
  void set_thresholds(float green, float yellow);
  // One sample of the player's car.
  void update(float lap_pct, double session_time, std::int32_t incidents);

 private:
  std::uint8_t grade(std::size_t index, float time) const;
  void begin_sector(std::size_t sector, double at, std::int32_t incidents);
};

// A store with its owner's session key.
struct SectorState {
  SectorStore store;
  SessionKey key;
};

// The per-frame feed. `green_pct` and `yellow_pct` are the overlay's options (percent),
// empty when not given: defaults 0.5 and 1.0, limited to 0.1 .. 2.0 and 0.2 .. 3.0.
void update_from_snapshot(SectorState& state, const omb::RuntimeSnapshot& snap,
                          std::optional<double> green_pct, std::optional<double> yellow_pct);

}  // namespace qv::sectors
