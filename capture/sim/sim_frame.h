#pragma once
// One tick's view of the simulator: connection and driving state, inputs, session clock,
// weather, fuel, tyres, pose, pit state, the session context and the live car list.
// Optional values are empty until the simulator supplies them; the other values keep the
// defaults below when it does not.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/sim/session_context.h"

namespace omb {

// One live car of the simulator's per-car arrays.
struct CarEntry {
  std::int32_t car_idx = -1;  // element index, 0 to 63
  std::int32_t lap = -1;
  std::int32_t lap_completed = -1;
  double lap_dist_pct = -1.0;
  std::int32_t position = -1;        // below 1: missing
  std::int32_t class_position = -1;  // below 1: missing
  std::int32_t car_class_id = -1;
  double f2_time = -1.0;
  double est_time = -1.0;
  double last_lap_time = -1.0;
  double best_lap_time = -1.0;
  bool on_pit_road = false;
  std::int32_t track_surface = -1;
  std::uint32_t session_flags = 0;
  std::int32_t tyre_compound = -1;
  bool p2p_status = false;
  std::int32_t p2p_count = 0;

  bool operator==(const CarEntry&) const = default;
};

// Camera car indices when no camera car is known.
inline constexpr std::int32_t kNoCameraCar = -100;

struct SimFrame {
  bool process_running = false;
  bool connected = false;
  bool on_track = false;
  bool on_track_car = false;
  bool on_pit_road = false;
  bool in_garage = false;
  bool replay_active = false;
  bool observing = false;
  std::int32_t observe_cam_idx = kNoCameraCar;
  std::int32_t observe_focus_idx = kNoCameraCar;
  // Values of the watched car (rpm, speed, gear, steering) stand in this frame for a user who
  // has no car of his own: they are someone else's driving, shown by the overlays but counted
  // neither as activity nor as driving.
  bool watched_car_values = false;
  bool sdk_running = false;
  double session_time = 0.0;  // s
  std::optional<double> session_time_remain;
  std::optional<std::int32_t> session_laps_remain;
  std::optional<std::int32_t> session_laps_total;
  std::int32_t lap = 1;
  // The simulator published no position in the lap on this tick (its lap counter 0 and the
  // fraction 0): it blanks the car for one tick when it puts it in its pit stall (a tow, a
  // reset, getting in the car). `lap` then reads 1, which is not the car's lap.
  bool lap_blank = false;
  double lap_dist_pct = 0.0;
  double lap_dist = 0.0;  // m
  double speed_kmh = 0.0;
  double throttle = 0.0;
  double brake = 0.0;
  double clutch = 0.0;
  double steering = 0.0;  // rad
  double rpm = 0.0;
  std::int32_t gear = 0;
  double last_lap_time = -1.0;  // s
  double best_lap_time = -1.0;  // s
  // The simulator's clock of the lap under way (s). It runs on through the line and starts
  // again, from the time since the line, on the tick the simulator gives the lap's verdict
  // (its last lap time), also when that verdict is the same value as the lap before's.
  std::optional<double> current_lap_time;
  std::optional<double> delta_to_best;
  std::optional<double> delta_to_optimal;
  std::optional<double> track_temp_c;
  std::optional<double> air_temp_c;
  double relative_humidity = 0.0;
  double air_density = 0.0;
  double track_cleanup = 0.0;
  std::optional<double> fuel_level;
  std::optional<double> tyre_wear_lf;
  std::optional<double> tyre_wear_rf;
  std::optional<double> tyre_wear_lr;
  std::optional<double> tyre_wear_rr;
  std::optional<double> tyre_temp_lf_l;
  std::optional<double> tyre_temp_lf_m;
  std::optional<double> tyre_temp_lf_r;
  std::optional<double> tyre_temp_rf_l;
  std::optional<double> tyre_temp_rf_m;
  std::optional<double> tyre_temp_rf_r;
  std::optional<double> tyre_temp_lr_l;
  std::optional<double> tyre_temp_lr_m;
  std::optional<double> tyre_temp_lr_r;
  std::optional<double> tyre_temp_rr_l;
  std::optional<double> tyre_temp_rr_m;
  std::optional<double> tyre_temp_rr_r;
  double position = -1.0;
  double class_position = -1.0;
  double session_state = -1.0;
  double session_flags = 0.0;  // the bit set as a number
  std::int32_t car_left_right = 0;
  std::string skies;
  std::string tyre_compound;
  std::optional<double> lat;  // degrees
  std::optional<double> lon;  // degrees
  std::optional<double> yaw;
  std::optional<double> pitch;
  std::optional<double> roll;
  std::optional<double> velocity_x;
  std::optional<double> velocity_y;
  std::optional<double> lat_accel;
  std::optional<double> long_accel;
  std::optional<double> pos_x;
  std::optional<double> pos_y;
  std::optional<double> pos_z;
  std::optional<std::int32_t> player_track_surface;
  std::optional<double> track_wetness;  // 0 to 1
  std::optional<double> precipitation;  // 0 to 1
  std::optional<std::int32_t> incident_count;
  std::optional<double> brake_bias;
  std::optional<double> wind_dir;  // rad
  std::optional<double> wind_vel;  // m/s
  std::optional<double> oil_temp_c;
  std::optional<double> water_temp_c;
  std::uint32_t engine_warnings = 0;
  std::optional<double> shift_grind_rpm;
  std::optional<double> tow_time;  // s
  bool in_pit_stall = false;
  std::optional<double> fuel_level_pct;
  bool pit_limiter_toggle = false;
  bool pitstop_active = false;
  std::int32_t radio_transmit_car_idx = -1;
  bool pits_open = false;
  std::string session_context_source = "fallback_default";
  // Changes whenever `context` may differ from the previous frame's, and never otherwise; the
  // same number is never given to two different contexts, by any reader. 0: no revision (a
  // frame not made by the reader, or one without the simulator): compare the contexts.
  std::uint64_t context_revision = 0;
  SessionContext context;
  std::vector<CarEntry> cars;

  bool operator==(const SimFrame&) const = default;
};

}  // namespace omb
