#pragma once
// The fuel calculator: records the fuel used on each completed lap and turns the recent laps
// into the fuel figures of the runtime snapshot (per-lap use, trend, smoothed use, laps in the
// tank, race distance still to drive, fuel needed, stops, pit window, fuel to add, warning).
// Everything runs on the engine thread; quantities are litres, laps and seconds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

namespace omb {

struct SimFrame;

// The user's fuel settings.
struct FuelConfig {
  std::int32_t average_laps = 4;
  double extra_laps = 1.0;
  double warning_laps = 3.0;
  double critical_laps = 1.0;
  double tank_capacity = 0.0;  // 0: determine automatically
  double fuel_reserve = 0.3;
};

// One tick of the simulator, condensed for the calculator.
struct FuelInputs {
  bool connected = false;
  double fuel_level = -1.0;  // -1: absent
  std::int32_t laps_completed = 0;
  double lap_pct = 0.0;
  std::int32_t track_surface = 3;
  bool on_pit_road = false;
  double last_lap_time = -1.0;
  std::int32_t laps_remaining = -1;
  double time_remaining = -1.0;
  double session_flags = 0.0;
  double tow_time = 0.0;
  double session_time = 0.0;
  std::int32_t session_type = 0;
  double fuel_level_pct = -1.0;
  double leader_lap_pct = 0.0;
  std::int32_t leader_lap = 0;
  double avg_lap_time = 0.0;
  double tank_capacity = 0.0;
};

// One completed lap.
struct FuelLapRecord {
  std::int32_t lap = 0;  // the laps-completed count at its end
  double fuel_used = 0.0;
  double lap_time = 0.0;
  bool green = false;
  bool started_on_pit_road = false;
  bool on_pit_road = false;
  bool towed = false;
  bool valid = false;
};
static_assert(sizeof(FuelLapRecord) == 32);

// The last laps, oldest first, at most 16: a fixed array, so copying it never allocates.
class FuelLapList {
 public:
  static constexpr std::size_t kCapacity = 16;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const FuelLapRecord& operator[](std::size_t i) const { return items_[i]; }
  const FuelLapRecord& back() const { return items_[size_ - 1]; }
  const FuelLapRecord* begin() const { return items_.data(); }
  const FuelLapRecord* end() const { return items_.data() + size_; }
  // Appends, dropping the oldest record when the list is full.
  void push_back(const FuelLapRecord& r);
  void clear() { size_ = 0; }

 private:
  std::array<FuelLapRecord, kCapacity> items_{};
  std::size_t size_ = 0;
};

// The session-flag bits (yellow, yellow waving, caution, caution waving).
inline constexpr std::uint32_t kCautionFlagBits = 0xC108;
inline constexpr std::uint32_t kCheckeredFlagBit = 0x1;
inline constexpr std::uint32_t kWhiteFlagBit = 0x2;

// The flag word as its unsigned 32-bit pattern; empty when the value is negative or not
// finite (flags unknown).
std::optional<std::uint32_t> SessionFlagBits(double flags);

// True when the flags are unknown or show no yellow or caution.
bool IsGreenFlagState(double flags);

// 1 practice or warm-up, 2 lone qualify, 3 open qualify, 4 race, 5 testing, else 0.
std::int32_t SessionTypeCode(std::string_view session_type);

struct RaceLength {
  std::int32_t race_end_lap = 0;
  double laps_to_go = 0.0;
  double laps_to_go_with_term = 0.0;  // with the time term of a timed race
  bool valid = false;
};

struct FuelTracker {
  std::int32_t lap_counter = -1;  // -1: not started
  double fuel_at_lap_start = -1.0;
  double max_fuel_level = 0.0;
  double fuel_level = -1.0;
  double lap_pct = 0.0;
  // Copies of the latest inputs.
  std::int32_t laps_remaining = -1;
  double time_remaining = -1.0;
  double session_flags = 0.0;
  double fuel_level_pct = -1.0;
  double leader_lap_pct = 0.0;
  std::int32_t leader_lap = 0;
  double avg_lap_time = 0.0;
  double tank_capacity = 0.0;
  // Lap state.
  bool checkered_seen = false;
  bool lap_green = true;
  bool lap_towed = false;
  bool lap_on_pit_road = false;
  bool lap_started_on_pit_road = false;
  bool first_lap = true;  // the running lap began mid-lap: it is not recorded
  double fuel_added = 0.0;
  double last_fuel_level = -1.0;
  double last_refuel_time = 0.0;
  double qual_per_lap = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t tick = 0;
  // Smoothed per-lap use, kept within one lap.
  double smoothed = std::numeric_limits<double>::quiet_NaN();
  std::int64_t smoothed_lap_key = -1;
  std::int64_t smoothed_tick = -1;
  FuelLapList records;

  void Reset() { *this = FuelTracker{}; }
  void Update(const FuelInputs& in);
  // The valid laps that neither started on nor touched pit road, oldest first.
  FuelLapList ValidLaps() const;
  // A lap whose fuel use is out of the band of the last valid laps and far from their mean.
  static bool IsOutlierLap(double fuel_used, const FuelLapList& records);
  RaceLength RaceLengthEstimate(std::int32_t laps_completed, std::int32_t current_lap,
                                double lap_pct, double mean_valid_lap_time) const;
};

struct FuelEstimate {
  bool valid = false;
  double fuel_level = 0.0;
  double max_fuel_level = 0.0;
  double avg_per_lap = 0.0;  // over the configured window
  double max_per_lap = 0.0;
  double min_per_lap = 0.0;
  double race_laps_to_go = 0.0;
  bool race_length_valid = false;
  double laps_in_tank = 0.0;
  double fuel_to_add = 0.0;
  std::int32_t warning_level = 0;
  std::int32_t valid_lap_count = 0;
  FuelLapList records;
  double avg_3 = 0.0;
  double avg_10 = 0.0;
  double avg_green = 0.0;
  double last_lap_fuel = std::numeric_limits<double>::quiet_NaN();
  double qual_per_lap = std::numeric_limits<double>::quiet_NaN();
  double trend_pct = 0.0;
  std::int32_t confidence = 0;
  double per_lap_with_trend = 0.0;
  double safety_margin = 0.0;
  std::int32_t race_end_lap = 0;
  double race_laps_to_go_with_term = 0.0;
  double fuel_needed = 0.0;
  double pit_fuel_to_add = 0.0;
  double fuel_at_finish = 0.0;
  double fuel_per_remaining_lap = 0.0;
  double laps_per_tank = 0.0;
  std::int32_t stops = 0;
  std::int32_t next_lap = 0;
  std::int32_t window_close_lap = 0;
  std::int32_t window_open_lap = 0;
  bool enough_fuel = false;
  double smoothed_per_lap = std::numeric_limits<double>::quiet_NaN();
};

// Builds the tick's estimate. Only the tracker's smoothing state changes.
FuelEstimate ComputeFuelEstimate(FuelTracker& tracker, const FuelConfig& config);

// The stops, pit window, fuel needed and to add, and warning level of `estimate`.
void ComputeFuelStrategy(const FuelTracker& tracker, FuelEstimate& estimate,
                         const FuelConfig& config, double fuel_level, double per_lap,
                         double capacity, std::int32_t current_lap, bool race_length_valid,
                         double laps_to_go, double laps_to_go_with_term);

// The car index of the first live car at position 1 with a lap and fraction of 0 or more;
// -1 when there is none.
std::int32_t LeaderCarIndexFromCars(const SimFrame& frame);

// Condenses the frame; `leader_avg_lap_time` is the leader's recent mean lap time (used
// when finite and above 0).
FuelInputs BuildFuelInputs(const SimFrame& frame, double leader_avg_lap_time);

}  // namespace omb
