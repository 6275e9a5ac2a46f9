#pragma once
// The LapTimer overlay's lap history and rules: the laps completed this session, the rows of
// lap times with their colours, and the history selection.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/engine/runtime_snapshot.h"
#include "qv_overlays/src/draw/draw2d.h"

namespace qv::laptimer {

// One completed lap: the lap number the player had while driving it and its time.
struct LapRecord {
  std::int32_t lap = 0;
  float time = 0;  // finite and above zero
};

inline constexpr std::size_t kHistoryCapacity = 50;

// The laps of this session, oldest first; the oldest is dropped when a 51st arrives.
class LapHistory {
 public:
  void push(LapRecord r);
  void clear() { start_ = count_ = 0; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // i = 0 is the oldest held lap.
  const LapRecord& at(std::size_t i) const;
  // The smallest held time; 0 when empty.
  float best() const;

 private:
  std::array<LapRecord, kHistoryCapacity> ring_{};
  std::size_t start_ = 0;
  std::size_t count_ = 0;
};

// What the painter remembers between frames (started afresh with each session).
struct LapTimerState {
  bool lap_start_known = false;
  double lap_start = 0;  // session time at which the current lap was first seen
  LapHistory history;
  bool lap_known = false;
  std::int32_t lap = 0;  // player_lap of the previous frame
};

// Follows the player's lap number: a lap that grew adds the reported last lap (when valid) and
// restarts the running time; a lap that went down empties the history.
void track_lap(LapTimerState& st, std::int32_t player_lap, float last_lap, double session_time);

// The session fastest lap among the cars: the smallest finite best lap above zero.
std::optional<float> session_fastest(const omb::RuntimeSnapshot& s);

// The CURRENT row's colour: purple while the running time is under the session's fastest lap,
// green while under the player's best, else the text colour.
draw2d::Color current_color(double elapsed, std::optional<float> session_fastest,
                            float best_lap_time);

// A delta with three decimals: "+0.250" above zero, else with its own sign ("0.000", "-1.500").
std::string delta_text(double delta);

// The ALL-TIME row's value: the user's number as a lap time; "--" for one that is not a finite
// float32.
std::string all_time_text(double seconds);

// The laps shown: the newest min(rows, held) laps, newest first, or oldest first with `reverse`.
std::vector<LapRecord> shown_laps(const LapHistory& h, std::int64_t rows, bool reverse);

// A chart bar's length: the lap's place between the fastest (20 % of the room) and slowest
// (all of it) shown laps, at least 3 px.
float chart_bar_length(float time, float lo, float hi, float room);

}  // namespace qv::laptimer
