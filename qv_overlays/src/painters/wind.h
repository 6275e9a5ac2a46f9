#pragma once
// The Wind overlay's state and rules: the gust window over the last minute of session time,
// the compass bearing and its sector, and the wind's component along the car's heading.

#include <deque>
#include <optional>
#include <string_view>

namespace qv::wind {

struct GustSample {
  double time = 0;  // session time, seconds
  float kmh = 0;
};

// The wind speeds of the last 60 s of session time, oldest first.
struct WindGustHistory {
  std::deque<GustSample> samples;
};

// How long a speed counts towards the gust, and how far the clock may step back before the
// window starts afresh (a replay or a new session).
inline constexpr double kGustWindowS = 60.0;
inline constexpr double kClockBackS = 5.0;

// Adds this frame's speed and gives the gust: the largest speed held. Nothing (and the history
// untouched) when the speed or the time is not finite.
std::optional<float> update_gust(WindGustHistory& history, double session_time, float speed_kmh);

// The bearing in degrees 0..360 of a direction in radians (NaN stays NaN).
float bearing_degrees(float wind_dir_rad);
// The compass sector of a bearing, 0 N, 1 NE, ... 7 NW (a bearing that is not finite gives 0).
int bearing_sector(float degrees);
// "N", "NE", "E", "SE", "S", "SW", "W", "NW" (not translated).
std::string_view sector_name(int sector);
// The wind speed times the cosine of its direction relative to the car's heading (shown as
// the head wind).
float head_wind(float wind_dir_rad, float yaw, float speed);

}  // namespace qv::wind
