/*
 * Turns a RaceModel into a shared-memory telemetry feed laid out the way the simulator publishes
 * it. A table built once in the constructor pairs each variable name with a getter; on each tick
 * Publish works out what to show of the player's lap, runs the getters into the image's buffer 0
 * and hands those bytes to the publisher. RunSimFeed is the loop around it: it steps the model,
 * publishes, reports progress and sleeps until the next tick, while SimFeedThread runs that loop
 * on its own thread. The shown lap depends on state carried from one tick to the next, so a writer
 * has to see a race's ticks in order, once each.
 */
#include "tests/support/sim_feed.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <tuple>

namespace qvtest {
namespace {

// Per-car arrays have this many elements whatever the size of the field, so their getters are also
// called for indices that have no car.
constexpr int kSlots = 64;

// What one tick's values are computed from.
struct FeedContext {
  // The references are borrowed for the length of one Fill call; a getter must not keep them.
  const RaceModel& model;
  const RaceCar& me;
  const PlayerState& p;
  const Weather& w;
  bool driving;   // the player's car is in the world
  bool garage;
  const SimFeedWriter::PlayerLap& lap;  // what this tick shows of the player's lap
  // Gives null for a negative index and for slots past the end of the field: with 20 cars, indices
  // 20 to 63 give null. The array getters rely on this because they are called for every slot.
  const RaceCar* Car(int i) const {
    const auto& cars = model.cars();
    return i >= 0 && static_cast<std::size_t>(i) < cars.size() ? &cars[static_cast<std::size_t>(i)] : nullptr;
  }
};

using Getter = std::function<double(const FeedContext&, int)>;

// Getters return double whatever the variable's type, so booleans travel as 1 or 0.
double Flag(bool b) { return b ? 1.0 : 0.0; }

}  // namespace

// One row of the table plus its place in the image. The type is completed here rather than in the
// header, so code that destroys a vector of these has to come after this point.
struct SimFeedWriter::Variable {
  std::string name;
  std::int32_t type;
  std::int32_t count;
  std::string unit;
  std::string description;
  Getter get;
  // Filled in by the constructor after all variables are registered, so Fill needs no lookup by
  // name on each tick.
  SimImage::VarRef ref;
};

namespace {

using Var = std::vector<std::tuple<std::string, std::int32_t, std::int32_t, std::string, std::string, Getter>>;

// The variable table: name, type, element count, unit, description, value.
Var Catalogue() {
  using C = const FeedContext&;
  Var v;
  // For single values: the count is 1, so the getter's index argument is 0 and can be ignored.
  auto add = [&v](std::string name, std::int32_t type, std::string unit, std::string desc, Getter g) {
    v.emplace_back(std::move(name), type, 1, std::move(unit), std::move(desc), std::move(g));
  };
  // For per-car values: the getter is called once for each slot, with the car index as its second
  // argument.
  auto array = [&v](std::string name, std::int32_t type, std::string unit, std::string desc, Getter g) {
    v.emplace_back(std::move(name), type, kSlots, std::move(unit), std::move(desc), std::move(g));
  };
  // The value is captured by copy, so the getter stays valid after this function has returned.
  // These variables carry an empty description.
  auto constant = [&add](std::string name, std::int32_t type, std::string unit, double value) {
    add(std::move(name), type, std::move(unit), "", [value](C, int) { return value; });
  };
  const std::int32_t D = omb::kSimDouble, F = omb::kSimFloat, I = omb::kSimInt, B = omb::kSimBool,
                     BF = omb::kSimBitField;

  // Session.
  add("SessionTime", D, "s", "Seconds since session start", [](C c, int) { return c.model.session_time(); });
  add("SessionTick", I, "", "Current update number", [](C c, int) { return static_cast<double>(c.model.step_count()); });
  add("SessionNum", I, "", "Session number", [](C c, int) { return c.model.session_num(); });
  add("SessionState", I, "irsdk_SessionState", "Session state", [](C c, int) { return c.model.session_state(); });
  add("SessionUniqueID", I, "", "Session ID", [](C c, int) { return c.model.session_unique_id(); });
  add("SessionFlags", BF, "irsdk_Flags", "Session flags", [](C c, int) { return c.model.session_flags(); });
  add("SessionTimeRemain", D, "s", "Seconds left till session ends", [](C c, int) { return c.model.time_remaining(); });
  add("SessionLapsRemain", I, "", "Old laps left till session ends", [](C c, int) {
    // A negative count from the model is reported as 32767, while 0 stays 0, so the last lap of a
    // race can be told apart from a race without a lap count.
    const int r = c.model.laps_remaining();
    return r < 0 ? 32767.0 : r;
  });
  add("SessionLapsRemainEx", I, "", "New laps left till session ends", [](C c, int) {
    const int r = c.model.laps_remaining();
    return r < 0 ? 32767.0 : r;
  });
  add("SessionTimeTotal", D, "s", "Total number of seconds in session", [](C, int) { return 3600.0; });
  add("SessionLapsTotal", I, "", "Total number of laps in session", [](C c, int) {
    // The same 32767 stands in when the race is configured without a positive lap count.
    return c.model.config().race_laps > 0 ? c.model.config().race_laps : 32767.0;
  });
  constant("SessionJokerLapsRemain", I, "", 0);
  constant("SessionOnJokerLap", B, "", 0);
  // The day clock starts at 50400 s, which is 14:00, and runs with the session: 600 s in, it reads
  // 51000.
  add("SessionTimeOfDay", F, "s", "Time of day in seconds", [](C c, int) { return 50400.0 + c.model.session_time(); });
  // Session time is cut into 20 s blocks and the middle one of each three has car 2 speaking. At
  // 25 s, 25 / 20 = 1 and 1 % 3 = 1, so it reads 2; at 10 s and at 45 s it reads -1.
  add("RadioTransmitCarIdx", I, "", "The car index of the current person speaking on the radio",
      [](C c, int) { return (static_cast<std::int64_t>(c.model.session_time()) / 20) % 3 == 1 ? 2.0 : -1.0; });
  constant("RadioTransmitRadioIdx", I, "", -1);
  constant("RadioTransmitFrequencyIdx", I, "", -1);
  constant("DisplayUnits", I, "", 1);
  constant("DriverMarker", B, "", 0);
  constant("PushToTalk", B, "", 0);
  constant("PushToPass", B, "", 0);
  constant("ManualBoost", B, "", 0);
  constant("ManualNoBoost", B, "", 0);
  add("IsOnTrack", B, "", "1=Car on track physics running with player in car", [](C c, int) { return Flag(c.driving); });
  add("IsReplayPlaying", B, "", "0=replay not playing  1=replay playing", [](C c, int) { return Flag(c.model.replay()); });
  add("ReplayFrameNum", I, "", "Integer replay frame number (60 per second)", [](C c, int) { return static_cast<double>(c.model.step_count()); });
  constant("ReplayFrameNumEnd", I, "", 1);
  constant("IsDiskLoggingEnabled", B, "", 0);
  constant("IsDiskLoggingActive", B, "", 0);
  constant("FrameRate", F, "fps", 60);
  constant("CpuUsageFG", F, "%", 0.31);
  constant("GpuUsage", F, "%", 0.52);
  constant("ChanAvgLatency", F, "s", 0.021);
  constant("ChanLatency", F, "s", 0.02);
  constant("ChanQuality", F, "%", 1);
  constant("ChanPartnerQuality", F, "%", 1);
  constant("CpuUsageBG", F, "%", 0.1);
  constant("ChanClockSkew", F, "s", 0);
  constant("MemPageFaultSec", F, "", 0);
  constant("MemSoftPageFaultSec", F, "", 0);

  // The player's car in the field.
  add("PlayerCarPosition", I, "", "Players position in race", [](C c, int) { return c.me.position; });
  add("PlayerCarClassPosition", I, "", "Players class position in race", [](C c, int) { return c.me.class_position; });
  add("PlayerCarClass", I, "", "Player car class id", [](C c, int) {
    // Indexes the roster by car index, so the roster must hold an entry for the player and be in
    // the same order as the cars.
    return c.model.roster()[static_cast<std::size_t>(c.me.car_idx)].car_class_id;
  });
  add("PlayerTrackSurface", I, "irsdk_TrkLoc", "Players car track surface type", [](C c, int) { return c.me.surface; });
  add("PlayerTrackSurfaceMaterial", I, "irsdk_TrkSurf", "Players car track surface material type", [](C c, int) {
    return c.driving ? 1.0 : -1.0;
  });
  add("PlayerCarIdx", I, "", "Players carIdx", [](C c, int) { return c.model.player_car_idx(); });
  add("PlayerCarTeamIncidentCount", I, "", "Players team incident count for this session", [](C c, int) { return c.me.incidents; });
  add("PlayerCarMyIncidentCount", I, "", "Players own incident count for this session", [](C c, int) { return c.me.incidents; });
  add("PlayerCarDriverIncidentCount", I, "", "Teams current drivers incident count for this session", [](C c, int) { return c.me.incidents; });
  constant("PlayerCarWeightPenalty", F, "kg", 0);
  constant("PlayerCarPowerAdjust", F, "%", 0);
  constant("PlayerCarDryTireSetLimit", I, "", 0);
  constant("PlayerCarTowTime", F, "s", 0);
  add("PlayerCarInPitStall", B, "", "Players car is properly in their pitstall", [](C c, int) {
    return Flag(c.me.phase == CarPhase::kInStall);
  });
  add("PlayerCarPitSvStatus", I, "irsdk_PitSvStatus", "Players car pit service status bits", [](C c, int) {
    return c.p.pitstop_active ? 1.0 : 0.0;
  });
  constant("PlayerTireCompound", I, "", 0);
  constant("PlayerFastRepairsUsed", I, "", 0);

  // The per-car arrays.
  auto in_world = [](C c, int i) {
    // Each getter below takes its own copy of this helper, as the local one is gone when they run.
    // A true result also means Car(i) is not null, which is why those getters dereference it
    // without a second check.
    const RaceCar* car = c.Car(i);
    return car != nullptr && car->in_world;
  };
  // Lap, distance and surface read -1 for a car out of the world as well as for an empty slot, so
  // a reader can't take either for a car standing on the line at 0.
  array("CarIdxLap", I, "", "Laps started by car index", [in_world](C c, int i) {
    return in_world(c, i) ? c.Car(i)->lap : -1.0;
  });
  array("CarIdxLapCompleted", I, "", "Laps completed by car index", [in_world](C c, int i) {
    return in_world(c, i) ? c.Car(i)->laps_completed : -1.0;
  });
  array("CarIdxLapDistPct", F, "%", "Percentage distance around lap by car index", [in_world](C c, int i) {
    return in_world(c, i) ? c.Car(i)->lap_pct : -1.0;
  });
  array("CarIdxTrackSurface", I, "irsdk_TrkLoc", "Track surface type by car index", [in_world](C c, int i) {
    return in_world(c, i) ? c.Car(i)->surface : -1.0;
  });
  array("CarIdxTrackSurfaceMaterial", I, "irsdk_TrkSurf", "Track surface material type by car index",
        [in_world](C c, int i) { return in_world(c, i) ? 1.0 : -1.0; });
  array("CarIdxOnPitRoad", B, "", "On pit road between the cones by car index", [in_world](C c, int i) {
    return Flag(in_world(c, i) && c.Car(i)->on_pit_road);
  });
  // Positions, classes and lap times test only that the car exists, so a car that has left the
  // world keeps its last result. Empty slots give 0 here and -1 for the lap times.
  array("CarIdxPosition", I, "", "Cars position in race by car index", [](C c, int i) {
    const RaceCar* car = c.Car(i);
    return car ? car->position : 0.0;
  });
  array("CarIdxClassPosition", I, "", "Cars class position in race by car index", [](C c, int i) {
    const RaceCar* car = c.Car(i);
    return car ? car->class_position : 0.0;
  });
  array("CarIdxClass", I, "", "Cars class id by car index", [](C c, int i) {
    const RaceCar* car = c.Car(i);
    return car ? c.model.roster()[static_cast<std::size_t>(i)].car_class_id : 0.0;
  });
  array("CarIdxF2Time", F, "s", "Race time behind leader or fastest lap time otherwise", [in_world](C c, int i) {
    return in_world(c, i) ? c.Car(i)->f2_time : 0.0;
  });
  array("CarIdxEstTime", F, "s", "Estimated time to reach current location on track", [in_world](C c, int i) {
    return in_world(c, i) ? c.Car(i)->est_time : 0.0;
  });
  array("CarIdxLastLapTime", F, "s", "Cars last lap time", [](C c, int i) {
    const RaceCar* car = c.Car(i);
    return car ? car->last_lap_s : -1.0;
  });
  array("CarIdxBestLapTime", F, "s", "Cars best lap time", [](C c, int i) {
    const RaceCar* car = c.Car(i);
    return car ? car->best_lap_s : -1.0;
  });
  array("CarIdxBestLapNum", I, "", "Cars best lap number", [](C c, int i) {
    const RaceCar* car = c.Car(i);
    return car ? car->best_lap_number : -1.0;
  });
  array("CarIdxTireCompound", I, "", "Cars current tire compound", [in_world](C c, int i) { return in_world(c, i) ? 0.0 : -1.0; });
  array("CarIdxQualTireCompound", I, "", "Cars Qual tire compound", [](C, int) { return -1.0; });
  array("CarIdxQualTireCompoundLocked", B, "", "Cars Qual tire compound is locked-in", [](C, int) { return 0.0; });
  array("CarIdxFastRepairsUsed", I, "", "How many fast repairs each car has used", [](C, int) { return 0.0; });
  array("CarIdxSessionFlags", BF, "irsdk_Flags", "Session flags for each player", [in_world](C c, int i) {
    if (!in_world(c, i)) return 0.0;
    // The chequered flag is taken out of the session's flags and given back car by car. Once the
    // session shows it, a car with finish_position 0 still reads without it until it has finished
    // itself.
    std::uint32_t flags = c.model.session_flags() & ~race_flags::kCheckered;
    if (c.Car(i)->finish_position > 0) flags |= race_flags::kCheckered;
    return static_cast<double>(flags);
  });
  constant("PaceMode", I, "irsdk_PaceMode", 4);
  array("CarIdxPaceLine", I, "", "What line cars are pacing in, or -1 if not pacing", [](C, int) { return -1.0; });
  array("CarIdxPaceRow", I, "", "What row cars are in while pacing, or -1 if not pacing", [](C, int) { return -1.0; });
  array("CarIdxPaceFlags", BF, "irsdk_PaceFlags", "Pacing status flags for each car", [](C, int) { return 0.0; });
  add("OnPitRoad", B, "", "Is the player car on pit road between the cones", [](C c, int) {
    // A blank tick is one on which the player's car has just been placed. This value and Lap,
    // LapDist, LapDistPct and Speed read 0 then, while the CarIdx arrays keep showing the car's
    // real values.
    return Flag(c.driving && !c.lap.blank && c.me.on_pit_road);
  });
  array("CarIdxSteer", F, "rad", "Steering wheel angle by car index", [in_world](C c, int i) {
    return in_world(c, i) ? c.Car(i)->steering : 0.0;
  });
  array("CarIdxRPM", F, "revs/min", "Engine rpm by car index", [in_world](C c, int i) {
    return in_world(c, i) ? c.Car(i)->rpm : 0.0;
  });
  array("CarIdxGear", I, "", "-1=reverse  0=neutral  1..n=current gear by car index", [in_world](C c, int i) {
    return in_world(c, i) ? c.Car(i)->gear : 0.0;
  });
  array("CarIdxP2P_Status", B, "", "Push2Pass active or not", [](C, int) { return 0.0; });
  array("CarIdxP2P_Count", I, "", "Push2Pass count of usage (or remaining in Race)", [](C, int) { return 0.0; });

  // Driving.
  add("SteeringWheelAngle", F, "rad", "Steering wheel angle", [](C c, int) { return c.driving ? c.me.steering : 0.0; });
  add("Throttle", F, "%", "0=off throttle to 1=full throttle", [](C c, int) { return c.driving ? c.me.throttle : 0.0; });
  add("Brake", F, "%", "0=brake released to 1=max pedal force", [](C c, int) { return c.driving ? c.me.brake : 0.0; });
  add("Clutch", F, "%", "0=disengaged to 1=fully engaged", [](C c, int) {
    // Three cases: driving outside the stall gives 1, driving but standing in the stall gives 0,
    // and no car in the world gives 1.
    return c.driving && c.me.phase != CarPhase::kInStall ? 1.0 : (c.driving ? 0.0 : 1.0);
  });
  add("Gear", I, "", "-1=reverse  0=neutral  1..n=current gear", [](C c, int) { return c.driving ? c.me.gear : 0.0; });
  add("RPM", F, "revs/min", "Engine rpm", [](C c, int) { return c.driving ? c.me.rpm : 0.0; });
  constant("PlayerCarSLFirstRPM", F, "revs/min", 7000);
  constant("PlayerCarSLShiftRPM", F, "revs/min", 7900);
  constant("PlayerCarSLLastRPM", F, "revs/min", 8000);
  constant("PlayerCarSLBlinkRPM", F, "revs/min", 8150);
  add("Lap", I, "", "Laps started count", [](C c, int) { return c.driving && !c.lap.blank ? c.me.lap : 0.0; });
  // Not tied to driving, unlike Lap: the completed count stays up when the player leaves the car.
  add("LapCompleted", I, "", "Laps completed count", [](C c, int) { return c.me.laps_completed; });
  add("LapDist", F, "m", "Meters traveled from S/F this lap", [](C c, int) {
    // Uses the shown lap fraction, not the car's own, so it agrees with LapDistPct. A fraction of
    // 0.25 on a 4000 m track gives 1000 m, and the slightly negative fraction of some line
    // crossings gives a slightly negative distance.
    return c.driving && !c.lap.blank ? c.lap.lap_pct * c.model.track().length_m() : 0.0;
  });
  add("LapDistPct", F, "%", "Percentage distance around lap", [](C c, int) {
    return c.driving && !c.lap.blank ? c.lap.lap_pct : 0.0;
  });
  add("RaceLaps", I, "", "Laps completed in race", [](C c, int) { return c.me.laps_completed; });
  constant("CarDistAhead", F, "m", 0);
  constant("CarDistBehind", F, "m", 0);
  add("LapBestLap", I, "", "Players best lap number", [](C c, int) { return c.me.best_lap_number; });
  // A best lap that isn't positive reads 0 here, while CarIdxBestLapTime passes on whatever the
  // model holds.
  add("LapBestLapTime", F, "s", "Players best lap time", [](C c, int) { return c.me.best_lap_s > 0 ? c.me.best_lap_s : 0.0; });
  // This and LapCurrentLapTime come from NextPlayerLap, so they can lag the model by some ticks
  // after a crossing; CarIdxLastLapTime does not.
  add("LapLastLapTime", F, "s", "Players last lap time", [](C c, int) { return c.lap.last_lap_s; });
  add("LapCurrentLapTime", F, "s", "Estimate of players current lap time as shown in F3 box",
      [](C c, int) { return c.lap.current_lap_s; });
  constant("LapLasNLapSeq", I, "", 0);
  constant("LapLastNLapTime", F, "s", 0);
  constant("LapBestNLapLap", I, "", 0);
  constant("LapBestNLapTime", F, "s", 0);
  for (const char* base : {"LapDeltaToBestLap", "LapDeltaToOptimalLap", "LapDeltaToSessionBestLap",
                           "LapDeltaToSessionOptimalLap", "LapDeltaToSessionLastlLap"}) {
    // Decided once per name and captured by value, because base changes with each round of the
    // loop. Names with "Optimal" in them read 0.35 s lower, as the optimal lap is the faster
    // reference: a delta of 0.10 becomes 0.45 against it only if the sign were reversed, so here
    // it becomes -0.25.
    const bool optimal = std::string_view(base).find("Optimal") != std::string_view::npos;
    add(base, F, "s", "Delta time for the lap", [optimal](C c, int) {
      return c.p.delta_ok ? c.p.lap_delta_to_best - (optimal ? 0.35 : 0.0) : 0.0;
    });
    add(std::string(base) + "_DD", F, "s/s", "Rate of change of delta time", [](C, int) { return 0.0; });
    add(std::string(base) + "_OK", B, "", "Delta time is valid", [](C c, int) { return Flag(c.p.delta_ok); });
  }
  add("Speed", F, "m/s", "GPS vehicle speed", [](C c, int) { return c.driving && !c.lap.blank ? c.me.speed_mps : 0.0; });
  // The remainder brings the angle into the range from -pi to pi however far the model's yaw has
  // wound up: 4.0 becomes about -2.283.
  add("Yaw", F, "rad", "Yaw orientation", [](C c, int) { return std::remainder(c.p.yaw, 2 * 3.141592653589793); });
  add("YawNorth", F, "rad", "Yaw orientation relative to north", [](C c, int) {
    // The offset is added before wrapping, so the result stays in the same range: a yaw of 2.5
    // gives 3.7 and then about -2.583.
    return std::remainder(c.p.yaw + 1.2, 2 * 3.141592653589793);
  });
  constant("Pitch", F, "rad", 0.002);
  constant("Roll", F, "rad", -0.001);
  constant("EnterExitReset", I, "", 0);

  // Weather.
  add("TrackTemp", F, "C", "Deprecated  set to TrackTempCrew", [](C c, int) { return c.w.track_temp_c; });
  add("TrackTempCrew", F, "C", "Temperature of track measured by crew around track", [](C c, int) { return c.w.track_temp_c; });
  add("AirTemp", F, "C", "Temperature of air at start/finish line", [](C c, int) { return c.w.air_temp_c; });
  add("TrackWetness", I, "irsdk_TrackWetness", "How wet is the average track surface", [](C c, int) { return c.w.wetness; });
  add("Skies", I, "", "Skies (0=clear/1=p cloudy/2=m cloudy/3=overcast)", [](C c, int) { return c.w.skies; });
  add("AirDensity", F, "kg/m^3", "Density of air at start/finish line", [](C c, int) { return c.w.air_density; });
  constant("AirPressure", F, "Pa", 101300);
  add("WindVel", F, "m/s", "Wind velocity at start/finish line", [](C c, int) { return c.w.wind_vel_mps; });
  add("WindDir", F, "rad", "Wind direction at start/finish line", [](C c, int) { return c.w.wind_dir_rad; });
  add("RelativeHumidity", F, "%", "Relative Humidity at start/finish line", [](C c, int) { return c.w.humidity; });
  constant("FogLevel", F, "%", 0);
  add("Precipitation", F, "%", "Precipitation at start/finish line", [](C c, int) { return c.w.precipitation; });
  constant("SolarAltitude", F, "rad", 0.9);
  constant("SolarAzimuth", F, "rad", 3.3);
  add("WeatherDeclaredWet", B, "", "The steward says rain tires can be used", [](C c, int) { return Flag(c.w.wetness >= 3); });
  constant("SteeringFFBEnabled", B, "", 1);
  constant("DCLapStatus", I, "", 0);
  constant("DCDriversSoFar", I, "", 1);
  constant("OkToReloadTextures", B, "", 1);
  constant("LoadNumTextures", B, "", 0);
  add("CarLeftRight", I, "irsdk_CarLeftRight", "Notify if car is to the left or right of driver",
      [](C c, int) { return c.driving ? c.p.car_left_right : 0.0; });
  // The pits are shown closed for as long as the model is under caution.
  add("PitsOpen", B, "", "True if pit stop is allowed for the current player", [](C c, int) { return Flag(!c.model.caution()); });
  constant("VidCapEnabled", B, "", 0);
  constant("VidCapActive", B, "", 0);
  constant("PitRepairLeft", F, "s", 0);
  constant("PitOptRepairLeft", F, "s", 0);
  add("PitstopActive", B, "", "Is the player getting pit stop service", [](C c, int) { return Flag(c.p.pitstop_active); });
  constant("FastRepairUsed", I, "", 0);
  constant("FastRepairAvailable", I, "", 1);
  for (const char* n : {"LFTiresUsed", "RFTiresUsed", "LRTiresUsed", "RRTiresUsed", "LeftTireSetsUsed",
                        "RightTireSetsUsed", "FrontTireSetsUsed", "RearTireSetsUsed", "TireSetsUsed"}) {
    // Each stop counts as one change of all the tyres, so the nine counters move together with the
    // player's stops.
    add(n, I, "", "Tires used", [](C c, int) { return c.me.pit_stops; });
  }
  for (const char* n : {"LFTiresAvailable", "RFTiresAvailable", "LRTiresAvailable", "RRTiresAvailable",
                        "LeftTireSetsAvailable", "RightTireSetsAvailable", "FrontTireSetsAvailable",
                        "RearTireSetsAvailable", "TireSetsAvailable"}) {
    constant(n, I, "", 255);
  }
  add("CamCarIdx", I, "", "Active camera's focus car index", [](C c, int) { return c.model.camera_car_idx(); });
  constant("CamCameraNumber", I, "", 1);
  constant("CamGroupNumber", I, "", 2);
  constant("CamCameraState", BF, "irsdk_CameraState", 4);
  add("IsOnTrackCar", B, "", "1=Car on track physics running", [](C c, int) { return Flag(c.driving); });
  add("IsInGarage", B, "", "1=Car in garage physics running", [](C c, int) { return Flag(c.garage); });
  constant("SteeringWheelAngleMax", F, "rad", 7.85);
  constant("ShiftPowerPct", F, "%", 0);
  constant("ShiftGrindRPM", F, "RPM", 0);
  add("ThrottleRaw", F, "%", "Raw throttle input", [](C c, int) { return c.driving ? c.me.throttle : 0.0; });
  add("BrakeRaw", F, "%", "Raw brake input", [](C c, int) { return c.driving ? c.me.brake : 0.0; });
  constant("ClutchRaw", F, "%", 0);
  constant("HandbrakeRaw", F, "%", 0);
  add("BrakeABSactive", B, "", "true if abs is currently reducing brake force pressure",
      [](C c, int) { return Flag(c.driving && c.me.brake > 0.9); });
  add("EngineWarnings", BF, "irsdk_EngineWarnings", "Bitfield for warning lights", [](C c, int) {
    return c.p.limiter ? static_cast<double>(kWarningPitLimiter) : 0.0;
  });
  add("FuelLevel", F, "l", "Liters of fuel remaining", [](C c, int) { return c.p.fuel_l; });
  // A tank size of 0 gives 0 instead of a division by zero.
  add("FuelLevelPct", F, "%", "Percent fuel remaining", [](C c, int) { return c.p.tank_l > 0 ? c.p.fuel_l / c.p.tank_l : 0.0; });
  constant("PitSvFlags", BF, "irsdk_PitSvFlags", 0x10);
  for (const char* n : {"PitSvLFP", "PitSvRFP", "PitSvLRP", "PitSvRRP"}) constant(n, F, "kPa", 152);
  // The amount asked for is what would fill the tank: 60 l of capacity with 20 l left gives 40.
  // dpFuelAddKg below is the same amount at 0.75 kg per litre, so 30.
  add("PitSvFuel", F, "l or kWh", "Pit service fuel add amount", [](C c, int) { return c.p.tank_l - c.p.fuel_l; });
  constant("PitSvTireCompound", I, "", 0);
  for (const char* n : {"SteeringWheelPctTorque", "SteeringWheelPctTorqueSign", "SteeringWheelPctTorqueSignStops",
                        "SteeringWheelPctIntensity", "SteeringWheelPctSmoothing", "SteeringWheelPctDamper",
                        "SteeringWheelLimiter"}) {
    add(n, F, "%", "Force feedback", [](C c, int) { return std::fabs(c.me.steering) * 0.3; });
  }
  constant("SteeringWheelMaxForceNm", F, "N*m", 12);
  constant("SteeringWheelPeakForceNm", F, "N*m", 10);
  constant("SteeringWheelUseLinear", B, "", 0);
  add("ShiftIndicatorPct", F, "%", "DEPRECATED use DriverCarSLBlinkRPM instead", [](C c, int) {
    // Runs from 0 at 7000 rpm to 1 at 8150, the values given above as PlayerCarSLFirstRPM and
    // PlayerCarSLBlinkRPM, so a change to those belongs here too. At 7575 rpm it reads 0.5.
    return std::clamp((c.me.rpm - 7000.0) / 1150.0, 0.0, 1.0);
  });
  add("ReplayPlaySpeed", I, "", "Replay playback speed", [](C c, int) { return c.model.replay() ? 1.0 : 0.0; });
  constant("ReplayPlaySlowMotion", B, "", 0);
  add("ReplaySessionTime", D, "s", "Seconds since replay session start", [](C c, int) { return c.model.session_time(); });
  constant("ReplaySessionNum", I, "", 0);
  for (const char* n : {"TireLF_RumblePitch", "TireRF_RumblePitch", "TireLR_RumblePitch", "TireRR_RumblePitch"}) {
    constant(n, F, "Hz", 0);
  }
  add("IsGarageVisible", B, "", "1=Garage screen is visible", [](C c, int) { return Flag(c.garage); });
  add("SteeringWheelTorque", F, "N*m", "Output torque on steering shaft", [](C c, int) { return c.me.steering * 4.0; });
  add("VelocityZ", F, "m/s", "Z velocity", [](C, int) { return 0.0; });
  add("VelocityY", F, "m/s", "Y velocity", [](C c, int) { return c.p.lat_accel * 0.02; });
  add("VelocityX", F, "m/s", "X velocity", [](C c, int) { return c.driving ? c.me.speed_mps : 0.0; });
  // Yaw rate is speed times the curvature of the track at the car: 50 m/s on a 100 m radius gives
  // 0.5 rad/s. It takes the car's true lap fraction, not the shown one, which can be below 0.
  add("YawRate", F, "rad/s", "Yaw rate", [](C c, int) { return c.me.speed_mps * c.model.track().At(c.me.lap_pct).curvature; });
  constant("PitchRate", F, "rad/s", 0);
  constant("RollRate", F, "rad/s", 0);
  constant("VertAccel", F, "m/s^2", 9.81);
  add("LatAccel", F, "m/s^2", "Lateral acceleration (including gravity)", [](C c, int) { return c.p.lat_accel; });
  add("LongAccel", F, "m/s^2", "Longitudinal acceleration (including gravity)", [](C c, int) { return c.p.long_accel; });
  constant("dcStarter", B, "", 0);
  add("dcPitSpeedLimiterToggle", B, "", "Track if pit speed limiter system is enabled", [](C c, int) { return Flag(c.p.limiter); });
  constant("dcDRSToggle", B, "", 0);
  constant("dcTearOffVisor", B, "", 0);
  constant("dpTireChange", F, "", 0);
  add("dpFuelFill", F, "", "Pitstop fuel fill flag", [](C, int) { return 1.0; });
  add("dpFuelAddKg", F, "kg", "Pitstop fuel add amount", [](C c, int) { return (c.p.tank_l - c.p.fuel_l) * 0.75; });
  constant("dpFastRepair", F, "", 0);
  add("dcBrakeBias", F, "", "In car brake bias adjustment", [](C c, int) { return c.p.brake_bias; });
  constant("dcABS", F, "", 3);
  constant("dcTractionControl", F, "", 4);
  constant("dcTractionControl2", F, "", 4);
  constant("dcThrottleShape", F, "", 1);
  for (const char* n : {"dpLFTireColdPress", "dpRFTireColdPress", "dpLRTireColdPress", "dpRRTireColdPress"}) {
    constant(n, F, "Pa", 152000);
  }
  add("FuelUsePerHour", F, "kg/h", "Engine fuel used instantaneous", [](C c, int) { return c.p.fuel_use_kg_h; });
  constant("Voltage", F, "V", 13.8);
  add("WaterTemp", F, "C", "Engine coolant temp", [](C c, int) { return c.p.water_temp_c; });
  constant("WaterLevel", F, "l", 9);
  constant("FuelPress", F, "bar", 4.2);
  add("OilTemp", F, "C", "Engine oil temperature", [](C c, int) { return c.p.oil_temp_c; });
  add("OilPress", F, "bar", "Engine oil pressure", [](C c, int) { return 2.0 + c.me.rpm / 2500.0; });
  constant("OilLevel", F, "l", 8);
  add("ManifoldPress", F, "bar", "Engine manifold pressure", [](C c, int) { return 0.4 + 0.6 * c.me.throttle; });

  // Per wheel: pressures, temperatures, wear, suspension.
  const char* const corners[4] = {"LF", "RF", "LR", "RR"};
  // Even indices are the left wheels and odd ones the right, so side is 1 on the left and -1 on
  // the right.
  for (int w = 0; w < 4; ++w) {
    const std::string k = corners[w];
    const double side = w % 2 == 0 ? 1.0 : -1.0;
    add(k + "brakeLinePress", F, "bar", "brake line pressure", [](C c, int) { return c.me.brake * 60.0; });
    // Steering moves the two sides apart by equal amounts: with a steering angle of 0.5, the left
    // wheels read 0.032 m and the right ones 0.028 m.
    add(k + "shockDefl", F, "m", "shock deflection", [side](C c, int) { return 0.03 + 0.004 * side * c.me.steering; });
    add(k + "shockVel", F, "m/s", "shock velocity", [](C, int) { return 0.0; });
    add(k + "rideHeight", F, "m", "ride height", [](C c, int) { return 0.06 - 0.00001 * c.me.speed_mps; });
    add(k + "speed", F, "m/s", "wheel speed", [](C c, int) { return c.me.speed_mps; });
    // Pressure rises 0.2 kPa per degree from the cold 152 at 70 C, so a tyre at 90 C reads 156.
    add(k + "pressure", F, "kPa", "tire pressure", [](C c, int) { return 152.0 + 0.2 * (c.p.tyre_temp_c - 70.0); });
    constant(k + "coldPressure", F, "kPa", 152);
    for (const char* part : {"L", "M", "R"}) {
      // Makes the outer edge 3 degrees hotter and the inner edge 3 cooler than the middle. On a
      // left wheel "L" is the outer edge and gets +3; on a right wheel side is -1, so "L" gets -3
      // and "R" gets +3.
      const double shift = part[0] == 'L' ? side * 3 : (part[0] == 'R' ? -side * 3 : 0);
      add(k + "tempC" + part, F, "C", "tire carcass temperature", [shift](C c, int) { return c.p.tyre_temp_c + shift; });
      add(k + "temp" + part, F, "C", "tire surface temperature", [shift](C c, int) { return c.p.tyre_temp_c + shift + 4; });
      add(k + "wear" + part, F, "%", "tire tread remaining", [](C c, int) { return c.p.tyre_wear; });
    }
  }
  for (const char* n : {"CFshockDefl", "CRshockDefl", "CFshockVel", "CRshockVel", "HFshockDefl", "HRshockDefl"}) {
    constant(n, F, "m", 0.02);
  }
  return v;
}

}  // namespace

// Registration, lookup and publishing have to happen in this order, since the publisher is given
// the image as it stands at the end. The table is a temporary that lives through the loop, so its
// getters can be moved out of it.
SimFeedWriter::SimFeedWriter(std::string memory_name, std::string event_name) : image_(3) {
  for (auto& [name, type, count, unit, desc, get] : Catalogue()) {
    image_.AddVar(name, type, count, unit, desc);
    variables_.push_back(Variable{name, type, count, unit, desc, std::move(get), {}});
  }
  // A second pass, so that each ref is taken from the complete set of variables.
  for (Variable& v : variables_) v.ref = image_.Ref(v.name);
  publisher_ = std::make_unique<SimPublisher>(std::move(memory_name), std::move(event_name), image_);
}

SimFeedWriter::SimFeedWriter()
    : SimFeedWriter(SimPublisher::PrivateName("feed-mem"), SimPublisher::PrivateName("feed-event")) {}

// Defined in this file, where Variable is a complete type.
SimFeedWriter::~SimFeedWriter() = default;

int SimFeedWriter::variable_count() const { return static_cast<int>(variables_.size()); }

// Evaluates the whole table against one state of the model and writes it to buffer 0; nothing
// reaches readers until Publish hands the buffer on.
void SimFeedWriter::Fill(const RaceModel& model, const PlayerLap& lap) {
  const RaceCar& me = model.player_car();
  // The player counts as driving when the car is in the world. Garage needs both the racer kind
  // and the garage phase, so a player car of another kind never reads as being in the garage.
  const FeedContext ctx{model, me, model.player(), model.weather(), me.in_world,
                        me.kind == CarKind::kRacer && me.phase == CarPhase::kGarage, lap};
  for (Variable& v : variables_) {
    // The index is the car index for arrays and 0 for single values.
    for (int i = 0; i < v.count; ++i) image_.SetIn(0, v.ref, v.get(ctx, i), i);
  }
}

namespace {

// A number drawn for one crossing of the player's: the same race, session and lap draw the
// same number.
std::uint64_t CrossingDraw(const RaceModel& model, std::int32_t lap, std::uint64_t salt) {
  // Race seed, session and lap are each spread by their own large multiplier, and the unsigned
  // arithmetic simply wraps around. The salt separates draws made at the same crossing, so the
  // delay and the dip below don't follow each other.
  std::uint64_t z = model.config().seed * 0x9E3779B97F4A7C15ULL +
                    static_cast<std::uint64_t>(model.session_unique_id()) * 0xBF58476D1CE4E5B9ULL +
                    static_cast<std::uint64_t>(lap) * 0x94D049BB133111EBULL + salt;
  // Shifting and multiplying carries the high bits into the low ones. The callers take a small
  // modulus, which would otherwise see little of the difference between neighbouring laps.
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

// Works out what this tick shows of the player's lap, advancing lap_signals_ as it goes; a second
// call for the same tick could use up a crossing. The branches are exclusive and their order
// counts: a new session comes before a placement, and a placement before a crossing.
SimFeedWriter::PlayerLap SimFeedWriter::NextPlayerLap(const RaceModel& model) {
  const RaceCar& me = model.player_car();
  const double model_last = me.last_lap_s > 0 ? me.last_lap_s : 0.0;
  const double model_clock = model.player().current_lap_time;
  // Starts from the model's own values, which are the whole answer when the lap signals are off.
  PlayerLap out{false, me.lap_pct, model_last, model_clock};
  LapSignals& s = lap_signals_;
  if (!s.on) return out;
  const double now = model.session_time();
  // Setting the clock's origin to now minus the model's clock makes it carry on from there: at 100
  // s with 12 s on the lap the origin is 88, and 5 s later the clock reads 17. A due time of -1
  // means that no lap time is waiting.
  if (!s.started || model.session_unique_id() != s.session) {
    // A new session (or the first tick): nothing pending, the model's values shown.
    s = LapSignals{true, true, model.session_unique_id(), model.player_placements(), me.lap, model_last, 0, -1,
                   now - model_clock, 0};
  } else if (model.player_placements() != s.placements) {
    // The lap number is taken over as it is, so a placement that raises it isn't mistaken for a
    // crossing of the line. A lap time already waiting is left alone and still appears when due.
    s.placements = model.player_placements();
    s.lap = me.lap;
    out.blank = true;
  } else if (me.in_world && me.lap > s.lap) {
    // The counter moves on this tick; the lap's verdict comes some ticks later, and the lap
    // clock starts again from the line then.
    if (s.due >= 0) {
      // The line was crossed again before the earlier lap time came due. It is moved into the
      // shown values now, before the new lap overwrites it.
      s.shown = s.pending;
      s.clock_from = s.pending_from;
    }
    s.lap = me.lap;
    // A crossing without a valid lap time will show -1, unlike the start of a session, where a
    // missing time shows as 0.
    s.pending = me.last_lap_s > 0 ? me.last_lap_s : -1.0;
    // The origin is the moment of the crossing, not of the delayed switch, so the lap clock
    // resumes with the time since the line. With a crossing at 100 s and the switch at 101 s it
    // jumps from the old lap's time to 1 s, not to 0.
    s.pending_from = me.lap_started_at;
    // The delay is 6 to 111 ticks: a remainder of 0 gives 6 and one of 105 gives 111. Being drawn
    // from the race itself, it is the same on each run.
    const int ticks = 6 + static_cast<int>(CrossingDraw(model, me.lap, 1) % 106);
    s.due = now + ticks / model.config().hz;
    // About one crossing in ten shows the car just short of the line although the lap number has
    // already moved. It lasts for this one tick, as the shown fraction starts from the model's
    // again on the next.
    if (CrossingDraw(model, me.lap, 2) % 10 == 0) out.lap_pct = -0.0002;
  } else if (me.in_world) {
    // Also follows the counter downwards, so that the next crossing is measured from the current
    // lap. While the car is out of the world the stored lap stays as it was.
    s.lap = me.lap;
  }
  // Half a step's tolerance: the race's clock adds up steps of 1/hz.
  if (s.due >= 0 && now >= s.due - 0.5 / model.config().hz) {
    // Lap time and clock origin switch on the same tick, and clearing the due time keeps this from
    // running again. The check stands after the branches, so a waiting lap also appears on a blank
    // tick or with the car out of the world.
    s.shown = s.pending;
    s.clock_from = s.pending_from;
    s.due = -1;
  }
  // Until the switch this is still the previous lap's time, even though the lap number has moved.
  out.last_lap_s = s.shown;
  // The clock stands at 0 while the car is out of the world, as the model's does.
  if (me.in_world && me.kind == CarKind::kRacer) out.current_lap_s = now - s.clock_from;
  return out;
}

// Does nothing if the writer isn't ok, and then leaves the lap state untouched as well.
void SimFeedWriter::Publish(const RaceModel& model) {
  if (!ok()) return;
  // Compared for being different rather than greater, so a model whose counter starts again lower
  // still gets its session text written. The text goes out before the tick that belongs to it.
  if (model.session_info_update() != written_update_) {
    // The published counter only ever goes up, as the simulator's does, also when the models
    // given here repeat their own counters.
    publisher_->WriteSessionInfo(model.session_info());
    written_update_ = model.session_info_update();
  }
  Fill(model, NextPlayerLap(model));
  // Passes only the bytes in use of buffer 0, the one Fill has just written.
  publisher_->PublishTick(image_.view() + image_.BufferOffset(0),
                          static_cast<std::size_t>(image_.used_buffer_bytes()));
}

// Runs on the calling thread until stop is set, the race ends without looping, or the time limit
// passes. The writer is borrowed and is marked closed on each of these ways out.
void RunSimFeed(const SimFeedOptions& options, SimFeedWriter& writer, const std::atomic<bool>& stop,
                const std::function<void(const SimFeedProgress&)>& progress) {
  using Clock = std::chrono::steady_clock;
  const double hz = std::clamp(options.hz, 1.0, 1000.0);
  const double scale = std::clamp(options.time_scale, 0.1, 100.0);
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hz));
  // Race time per published tick: at 60 ticks a second and a time scale of 10 it is 1/6 s.
  const double race_dt = scale / hz;
  // Splits a tick so that no model step is longer than about 1/60 s: the 1/6 s above becomes 10
  // steps. The small subtraction keeps rounding just above a whole number from adding a step, and
  // the minimum of 1 covers high rates.
  const int substeps = std::max(1, static_cast<int>(std::ceil(race_dt * 60.0 - 1e-9)));
  RaceModel model(options.race);
  // Set before the first Publish, so the lap state starts with the first tick of the race.
  writer.SetSimulatorLapSignals(options.simulator_lap_signals);
  SimFeedProgress done;
  const auto start = Clock::now();
  auto next = start;
  // Stop is looked at once per tick, so the loop can take up to a full period to react, which is 1
  // s at the lowest rate.
  while (!stop.load()) {
    for (int i = 0; i < substeps; ++i) model.Step(race_dt / substeps);
    writer.Publish(model);
    ++done.ticks;
    done.session_time = model.session_time();
    // Counted afresh each tick over the racers alone, so it falls back after a restart and other
    // kinds of car can't lead.
    done.leader_laps = 0;
    for (const RaceCar& car : model.cars()) {
      if (car.kind == CarKind::kRacer) done.leader_laps = std::max(done.leader_laps, car.laps_completed);
    }
    // Called on this thread, after the tick is published and before the end of the race is
    // handled, so the final tick is reported too. A restart raises the race count afterwards, and
    // the callback sees it on the following tick.
    if (progress) progress(done);
    if (model.done()) {
      if (!options.loop) break;
      model.Restart();
      ++done.races;
    }
    const auto now = Clock::now();
    // Measured in real time, not race time, so the time scale doesn't shorten it. A limit of 0 or
    // less means none, and at least one tick is published either way.
    if (options.run_seconds > 0 &&
        std::chrono::duration<double>(now - start).count() >= options.run_seconds) {
      break;
    }
    // The schedule moves on from the planned time rather than from now, so small delays in one
    // tick are made up in the next and the average rate holds.
    next += period;
    // At 60 ticks a second, a pause of 1 s would otherwise be followed by a burst of about 60
    // ticks with no sleep between them.
    if (next < now - std::chrono::milliseconds(500)) next = now;  // fell behind: no catching up
    std::this_thread::sleep_until(next);
  }
  writer.MarkClosed();
}

SimFeedThread::SimFeedThread(SimFeedOptions options) : writer_(std::make_unique<SimFeedWriter>()) {
  Start(std::move(options));
}

SimFeedThread::SimFeedThread(SimFeedOptions options, std::string memory_name, std::string event_name)
    : writer_(std::make_unique<SimFeedWriter>(std::move(memory_name), std::move(event_name))) {
  Start(std::move(options));
}

// Starts no thread if the writer isn't ok, which leaves the object idle and Stop with nothing to
// join.
void SimFeedThread::Start(SimFeedOptions options) {
  if (!writer_->ok()) return;
  // Set before the thread exists: a caller sees it as soon as the constructor returns, and it
  // can't overwrite the false that a very short run stores at its end.
  running_ = true;
  // The thread owns its copy of the options but uses this object's members, so the object must
  // stay where it is until the thread is joined.
  thread_ = std::thread([this, options = std::move(options)] {
    RunSimFeed(options, *writer_, stop_, [this](const SimFeedProgress& p) {
      // The copy is made under the lock that progress() takes, so a reader never gets half of an
      // update.
      std::lock_guard<std::mutex> lock(mutex_);
      progress_ = p;
    });
    // Reached when the loop ends by itself as well as after Stop, so a finished run shows without
    // joining the thread.
    running_ = false;
  });
}

// Joining here, before the members go, keeps the thread from using a destroyed writer; a joinable
// std::thread would also end the program when destroyed.
SimFeedThread::~SimFeedThread() { Stop(); }

void SimFeedThread::Stop() {
  // The flag has to be set before the join, or a looping feed would never return. A later call
  // finds nothing to join and does no harm.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

SimFeedProgress SimFeedThread::progress() const {
  // Returns a copy taken under the lock. Before the first tick this is the default progress, and
  // after the end it stays at the last tick reported.
  std::lock_guard<std::mutex> lock(mutex_);
  return progress_;
}

}  // namespace qvtest
