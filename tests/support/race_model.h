#pragma once
// A small, deterministic simulated race for tests, tools and benchmarks.
//
// A `Track` is a rounded rectangle with a chicane on its back straight, scaled to a given
// length, with sectors and a pit lane beside the start/finish straight. A `RaceModel` puts up
// to 64 cars on it (one to three classes, a pace car, the player's car or a spectator slot),
// moves them in fixed steps (60 Hz by default) and keeps everything the simulator would
// publish: laps and lap times, positions, pit stops, the player's inputs, engine and fuel,
// session clock, flags and state, and the weather. Same config and seed, same race.
//
// The player's car runs in one of two modes:
//  - automatic (the default): it drives the whole race at its pace, makes one pit stop on
//    `player_pit_lap` and, on `player_reset_lap`, is reset to its pit stall;
//  - manual: `ManualPlayer()` hands it to explicit commands (to the garage, drive at a lap
//    time, pit in, refuel, pit out, to the pit stall), as the frame script does.
//
// `SessionInfoText` renders the session-info text that the simulator would publish for the
// race's current state (roster, results after each lap, sectors, qualifying results).

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

// Session flag bits, session states and track-surface codes as the simulator publishes them.
namespace race_flags {
inline constexpr std::uint32_t kCheckered = 0x00000001;
inline constexpr std::uint32_t kWhite = 0x00000002;
inline constexpr std::uint32_t kGreen = 0x00000004;
inline constexpr std::uint32_t kYellow = 0x00000008;
inline constexpr std::uint32_t kOneLapToGreen = 0x00000200;
inline constexpr std::uint32_t kCaution = 0x00004000;
inline constexpr std::uint32_t kCautionWaving = 0x00008000;
inline constexpr std::uint32_t kStartHidden = 0x10000000;
inline constexpr std::uint32_t kStartGo = 0x80000000;
}  // namespace race_flags

enum RaceSessionState : std::int32_t {
  kSessionGetInCar = 1,
  kSessionWarmup = 2,
  kSessionParadeLaps = 3,
  kSessionRacing = 4,
  kSessionCheckered = 5,
  kSessionCoolDown = 6,
};

enum RaceSurface : std::int32_t {
  kSurfaceNotInWorld = -1,
  kSurfaceOffTrack = 0,
  kSurfaceInPitStall = 1,
  kSurfaceApproachingPits = 2,
  kSurfaceOnTrack = 3,
};

// Engine-warning bit shown while the pit limiter is on.
inline constexpr std::uint32_t kWarningPitLimiter = 0x10;

struct TrackCorner {
  int number = 0;        // 1-based, in lap order
  int direction = 1;     // +1 left, -1 right
  double start_pct = 0;  // lap fractions
  double apex_pct = 0;
  double end_pct = 0;
  double radius_m = 0;
};

struct TrackPoint {
  double x = 0;  // metres
  double y = 0;
  double pct = 0;  // lap fraction of the point
};

class Track {
 public:
  // A lap of `length_m` metres with `sectors` sectors of equal length (1 to 12).
  explicit Track(double length_m = 3600.0, int sectors = 3);

  double length_m() const { return length_; }
  // Start fractions of the sectors, the first at 0.
  const std::vector<float>& sector_starts() const { return sector_starts_; }
  const std::vector<TrackCorner>& corners() const { return corners_; }
  // The pit lane runs beside the start/finish straight, from the entry to the exit fraction
  // (across the line).
  double pit_entry_pct() const { return pit_entry_; }
  double pit_exit_pct() const { return pit_exit_; }
  // Fraction of the pit lane between entry and exit (0 to 1) → lap fraction.
  double PitLanePct(double lane_fraction) const;
  // How far along the pit lane (0 to 1) a lap fraction lies; negative when outside it.
  double PitLaneFraction(double pct) const;

  // The racing line at a lap fraction: speed of the reference lap (m/s), its lap-time
  // fraction elapsed at that point (0 to 1), the inputs of the reference driver, signed
  // curvature (1/m, positive to the left), heading (rad) and position (m).
  struct Sample {
    double speed = 0;
    double time_fraction = 0;
    double throttle = 0;
    double brake = 0;
    double curvature = 0;
    double heading = 0;
    double x = 0;
    double y = 0;
  };
  Sample At(double pct) const;
  // Reference lap time of the racing line (s), before any scaling to a car's pace.
  double reference_lap_time() const { return reference_lap_time_; }
  // Highest speed of the reference lap (m/s).
  double top_speed() const { return top_speed_; }
  // The outline as `count` evenly spaced points, starting at the line.
  std::vector<TrackPoint> Outline(int count) const;

 private:
  double length_;
  std::vector<float> sector_starts_;
  std::vector<TrackCorner> corners_;
  double pit_entry_ = 0.94;
  double pit_exit_ = 0.05;
  std::vector<Sample> samples_;  // evenly spaced over the lap
  double reference_lap_time_ = 0;
  double top_speed_ = 0;
};

struct RaceConfig {
  std::uint64_t seed = 1;
  int cars = 12;     // racing cars including the player's (1 to 63; the pace car takes index 0)
  int classes = 1;   // 1 to 3; each further class is about 6 % slower
  double track_length_m = 3600.0;
  int sectors = 3;
  double lap_time_s = 90.0;    // reference lap of the fastest class
  double pace_spread = 0.025;  // relative spread of the cars' pace
  int race_laps = 0;           // laps of the race; 0: no lap limit (no checkered flag)
  bool player_spectating = false;  // the player watches instead of driving
  int player_grid_slot = -1;       // -1: the middle of the grid
  double player_lap_time_s = 0;    // automatic mode; 0: the player's class reference pace
  int player_pit_lap = 0;          // automatic mode: lap of the one pit stop; 0: none
  int player_reset_lap = 0;        // automatic mode: lap in which the player is reset to its
                                   // pit stall (PlayerToPits); 0: none
  double player_reset_pct = 0.4;   // where in that lap: the first step past this fraction on
                                   // track (not in the pit lane)
  double player_refuel_l = 0;      // automatic mode: fuel added at that stop; 0: to full
  double start_fuel_l = 30.0;
  double tank_l = 60.0;
  double fuel_per_lap_l = 2.6;  // at race pace
  double ai_pit_share = 0.3;    // share of the other cars that make one stop
  double pre_green_s = 0;       // seconds on the grid in the warm-up state before the green
  int caution_lap = 0;          // the leader's lap run under caution; 0: none
  bool weather_change = true;
  std::string session_type = "Race";
  double hz = 60.0;
};

// A short oval of 600 m with 12 s laps, the player and one other car, no lap count and no
// change of weather: many lines in little time, for tests of the lap signals.
RaceConfig ShortOvalRace(std::uint64_t seed);

enum class CarKind { kRacer, kPaceCar, kSpectator };
enum class CarPhase { kGarage, kGrid, kRacing, kToPit, kInStall, kPitExit, kFinished };

struct RaceCar {
  std::int32_t car_idx = 0;
  CarKind kind = CarKind::kRacer;
  int class_index = 0;
  CarPhase phase = CarPhase::kGrid;
  bool in_world = true;
  double distance_m = 0;  // along the track since the start of lap 1
  double speed_mps = 0;
  double accel_mps2 = 0;
  std::int32_t lap = 1;
  std::int32_t laps_completed = 0;
  double lap_pct = 0;
  double lap_started_at = 0;
  double last_lap_s = -1;
  double best_lap_s = -1;
  int best_lap_number = 0;
  bool on_pit_road = false;
  std::int32_t surface = kSurfaceOnTrack;
  std::int32_t position = 0;  // 0: none
  std::int32_t class_position = 0;
  double f2_time = 0;
  double est_time = 0;
  double throttle = 0;
  double brake = 0;
  double steering = 0;
  double rpm = 0;
  std::int32_t gear = 0;
  double lap_time_s = 90;  // pace of the current lap
  double base_lap_time_s = 90;
  int start_position = 0;  // 1-based grid slot
  int finish_position = 0;
  int pit_lap = 0;            // planned stop; 0: none
  double stall_pct = 0;       // lap fraction of the car's pit stall
  double service_left_s = 0;  // time left in the stall
  double refuel_left_l = 0;
  int pit_stops = 0;
  int incidents = 0;
  // Whether the simulator times the lap under way: not a lap in which the car was put into its
  // pit stall (reset there, or appearing there). Such a lap ends with last_lap_s -1 and does
  // not count for the best lap.
  bool lap_timed = true;
  bool towed = false;  // in the stall after a reset: leaving it is no pit stop
};

// The player's telemetry beyond the car table.
struct PlayerState {
  double fuel_l = 0;
  double tank_l = 60;
  double fuel_use_kg_h = 0;
  bool pitstop_active = false;
  bool limiter = false;
  double lap_delta_to_best = 0;
  bool delta_ok = false;
  double current_lap_time = 0;
  double tyre_wear = 1.0;  // 1 new
  double tyre_temp_c = 70;
  double oil_temp_c = 90;
  double water_temp_c = 85;
  double brake_bias = 54.5;
  std::int32_t car_left_right = 1;  // 1 clear, 2 car left, 3 car right
  double lat_accel = 0;
  double long_accel = 0;
  double yaw = 0;
  double x = 0;
  double y = 0;
};

struct Weather {
  double air_temp_c = 22;
  double track_temp_c = 34;
  double humidity = 0.55;   // 0 to 1
  double precipitation = 0;  // 0 to 1
  std::int32_t wetness = 1;  // 1 dry to 7
  std::int32_t skies = 1;    // 0 clear to 3 overcast
  double wind_dir_rad = 0.8;
  double wind_vel_mps = 3;
  double air_density = 1.2;
};

// One driver of the roster.
struct RosterEntry {
  std::int32_t car_idx = 0;
  std::string user_name;
  std::string abbrev_name;
  std::string initials;
  std::int32_t user_id = 0;
  std::string car_number;
  std::string car_path;
  std::string car_screen_name;
  std::int32_t car_id = 0;
  std::int32_t car_class_id = 0;
  std::string car_class_short_name;
  std::int32_t car_class_color = 0xFFFFFF;
  double class_est_lap_time = 0;
  std::int32_t irating = 0;
  std::string lic_string;
  std::string country_code;  // two letters; empty for the pace car
  bool spectator = false;
  bool pace_car = false;
};

class RaceModel {
 public:
  explicit RaceModel(const RaceConfig& config = {});

  // Advances the race by one step (1/hz seconds) or by `dt` seconds.
  void Step();
  void Step(double dt);
  // Starts the session again: clock at 0, cars back on the grid, fuel and tyres as at the
  // start; the session-info text is rewritten.
  void Restart();

  // ---- manual control of the player's car ----
  // Hands the player's car to the commands below; it is put in the garage.
  void ManualPlayer();
  void PlayerToGarage();
  // Drives at this lap time. From the garage the car appears on track at the line.
  void PlayerDrive(double lap_time_s);
  // Drives on to the pit entry, down the pit lane and stops in the stall.
  void PlayerPitIn();
  // In the stall: fuel added at 2.5 l/s while the pit stop is active.
  void PlayerRefuel(double liters);
  // Leaves the stall; back to racing at the exit of the pit lane.
  void PlayerPitOut();
  // The player's car is put into its pit stall, as the simulator's reset (tow) to the pits
  // does: on track, it keeps its lap number (the lap's clock runs on) and that lap is not
  // timed; from the garage it appears there (lap = completed laps + 1), and that lap is not
  // timed either. It stands 3 s (automatic mode) or until PlayerDrive, then drives out.
  void PlayerToPits();
  // Caution from now on (all cars slow down, caution flags) or back to green.
  void SetCaution(bool on);
  void SetReplay(bool on) { replay_ = on; }
  // Overrides the session state and flags until cleared (negative state: cleared).
  void OverrideSession(std::int32_t state, std::uint32_t flags);

  // ---- what the simulator shows ----
  const RaceConfig& config() const { return config_; }
  const Track& track() const { return track_; }
  const std::vector<RaceCar>& cars() const { return cars_; }  // by car index
  const std::vector<RosterEntry>& roster() const { return roster_; }  // by car index
  const RaceCar& player_car() const { return cars_[player_idx_]; }
  const PlayerState& player() const { return player_; }
  const Weather& weather() const { return weather_; }
  std::int32_t player_car_idx() const { return player_idx_; }
  std::int32_t pace_car_idx() const { return 0; }
  // The car the camera shows: the player's, or the leader while spectating.
  std::int32_t camera_car_idx() const;
  bool replay() const { return replay_; }
  bool caution() const { return caution_; }
  double session_time() const { return time_; }
  std::int32_t session_state() const;
  std::uint32_t session_flags() const;
  std::int32_t session_num() const { return 0; }
  std::int32_t session_unique_id() const { return session_unique_id_; }
  std::int64_t step_count() const { return steps_; }
  // How many times the player's car was put into the world (appearing on track or in its
  // stall, reset to the stall); the simulator shows one blank tick each time.
  std::int32_t player_placements() const { return player_placements_; }
  // Laps the leader has still to run (race_laps set), else -1.
  std::int32_t laps_remaining() const;
  // Seconds left in the session (one hour cap).
  double time_remaining() const;
  // True once the race is over and the cool-down has run for 30 s.
  bool done() const;
  // The session-info text and its update counter (raised whenever the text changes).
  const std::string& session_info() const { return session_info_; }
  std::int32_t session_info_update() const { return session_info_update_; }

 private:
  // The estimated lap time of class `cls` (0 the fastest), as the session text gives it.
  double ClassLapTime(int cls) const;
  void BuildRoster();
  void PlaceOnGrid();
  void MoveCar(RaceCar& car, double dt);
  void CompleteLap(RaceCar& car, double crossing_time);
  void UpdateInputs(RaceCar& car, double prev_speed, double dt);
  void UpdatePositions();
  void UpdatePlayer(double dt);
  void UpdateWeather();
  void AutoPlayer();
  void RewriteSessionInfo();
  double LapPace(RaceCar& car);
  double Random01();

  RaceConfig config_;
  Track track_;
  std::vector<RaceCar> cars_;
  std::vector<RosterEntry> roster_;
  PlayerState player_;
  Weather weather_;
  std::int32_t player_idx_ = 1;
  bool manual_ = false;
  bool replay_ = false;
  bool caution_ = false;
  int caution_until_lap_ = 0;
  std::int32_t override_state_ = -1;
  std::uint32_t override_flags_ = 0;
  double time_ = 0;
  double green_at_ = 0;
  double leader_finished_at_ = -1;
  double last_finish_at_ = -1;
  int finishers_ = 0;
  std::int64_t steps_ = 0;
  std::uint64_t rng_ = 0;
  std::int32_t session_unique_id_ = 1;
  std::string session_info_;
  std::int32_t session_info_update_ = 0;
  int results_laps_ = -1;  // the leader's completed laps at the last rewrite
  std::int32_t player_placements_ = 0;
  bool player_reset_done_ = false;  // the automatic reset of this race happened
};

// The session-info text of the race's current state.
std::string SessionInfoText(const RaceModel& model);

}  // namespace qvtest
