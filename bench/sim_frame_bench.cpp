// Cost of one simulator tick on a full image: ~300 variables, 64 cars, a 64-driver roster,
// session-info already handled (no re-parse). Reports heap allocations per iteration.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/support/alloc_counter.h"
#include "capture/sim/sim_reader.h"
#include "tests/support/sim_image.h"

namespace {

using qvtest::SimImage;

// Builds the session text by appending one driver block per pass to a fixed head. Indexes run 0 to
// 63 and user ids follow them, so car 5, which the head names as the driver's own, becomes "Driver
// Number 5" with id 1005.
std::string RaceText() {
  std::string t =
      "WeekendInfo:\n TrackName: spa\n TrackDisplayName: Circuit de Spa-Francorchamps\n"
      " TrackID: 163\n TrackLength: 7.00 km\n"
      "SessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Race\n   SessionName: RACE\n"
      "DriverInfo:\n DriverCarIdx: 5\n Drivers:\n";
  for (int i = 0; i < 64; ++i) {
    t += " - CarIdx: " + std::to_string(i) + "\n   UserName: Driver Number " + std::to_string(i) +
         "\n   UserID: " + std::to_string(1000 + i) + "\n   CarScreenName: Porsche 911 GT3 R\n";
  }
  return t;
}

// Fills the image in steps: single values, tyre values per corner, per-car arrays, filler, then
// the session text. The filler has to follow the other variables, because its loop tops up
// whatever count they reached.
void BuildImage(SimImage& image) {
  const char* scalars[] = {
      "AirDensity", "AirTemp", "Alt", "Brake", "CamCarIdx", "CarLeftRight", "Clutch",
      "DriverCarIdx", "EngineWarnings", "FuelLevel", "FuelLevelPct", "Gear", "IsInGarage",
      "IsOnTrack", "IsOnTrackCar", "IsReplayPlaying", "Lap", "LapBestLapTime",
      "LapDeltaToBestLap", "LapDeltaToBestLap_OK", "LapDeltaToOptimalLap",
      "LapDeltaToOptimalLap_OK", "LapDist", "LapDistPct", "LapLastLapTime", "Lat", "LatAccel",
      "Lon", "LongAccel", "OilTemp", "OnPitRoad", "Pitch", "PitsOpen", "PitstopActive",
      "PlayerCarClassPosition", "PlayerCarIdx", "PlayerCarInPitStall",
      "PlayerCarMyIncidentCount", "PlayerCarTowTime", "PlayerTrackSurface", "Precipitation",
      "RPM", "RadioTransmitCarIdx", "RelativeHumidity", "Roll", "SessionFlags",
      "SessionLapsRemainEx", "SessionLapsTotal", "SessionNum", "SessionState", "SessionTime",
      "SessionTimeRemain", "ShiftGrindRPM", "Skies", "Speed", "SteeringWheelAngle", "Throttle",
      "TrackCleanup", "TrackTemp", "TrackWetness", "VelocityX", "VelocityY", "WaterTemp",
      "WindDir", "WindVel", "Yaw", "dcBrakeBias", "dcPitSpeedLimiterToggle"};
  for (const char* name : scalars) image.Put(name, 1.0, omb::kSimFloat);
  // Replaces the 1.0 from the loop above, so that the player and the camera are on the same car as
  // DriverCarIdx in the session text.
  image.Set("PlayerCarIdx", 5);
  image.Set("CamCarIdx", 5);
  // Four corners by six parts give 24 names, from LFwearL to RRtempCR.
  for (const char* corner : {"LF", "RF", "LR", "RR"}) {
    for (const char* part : {"wearL", "wearM", "wearR", "tempCL", "tempCM", "tempCR"}) {
      image.Put(std::string(corner) + part, 0.8, omb::kSimFloat);
    }
  }
  const char* per_car[] = {
      "CarIdxLap", "CarIdxLapCompleted", "CarIdxLapDistPct", "CarIdxPosition",
      "CarIdxClassPosition", "CarIdxClass", "CarIdxF2Time", "CarIdxEstTime",
      "CarIdxLastLapTime", "CarIdxBestLapTime", "CarIdxOnPitRoad", "CarIdxTrackSurface",
      "CarIdxSessionFlags", "CarIdxTireCompound", "CarIdxP2P_Status", "CarIdxP2P_Count",
      "CarIdxGear", "CarIdxRPM", "CarIdxSteer", "CarIdxTyreCompound"};
  for (const char* name : per_car) {
    image.AddVar(name, omb::kSimFloat, 64);
    // Each car gets its index plus one, so car 0 holds 1 and car 63 holds 64: the values differ
    // between cars and none is zero.
    for (int i = 0; i < 64; ++i) image.Set(name, i + 1, i);
  }
  // Variables the reader never asks for, up to about 300 in all.
  for (int i = 0; image.GetInt(24) < 300; ++i) {
    // The number in the name keeps each filler variable distinct. The loop condition reads the
    // count again after each addition.
    image.AddVar("Unused" + std::to_string(i), omb::kSimFloat);
  }
  image.SetSessionInfo(RaceText(), 1);
}

// The state each benchmark starts from, built outside its timed loop. The reader is constructed
// from the simulator's configuration, so sim must stay declared before it; that order also
// destroys the reader first.
struct Fixture {
  Fixture() : reader(sim.ReaderConfig()) {
    BuildImage(image);
    sim.Publish(image);
    // Must come after Publish, so that this first tick finds the full image.
    reader.Tick();  // parses the session info once
  }
  qvtest::FakeSimulator sim;
  SimImage image;
  omb::SimReader reader;
};

void BM_SimTick(benchmark::State& state) {
  Fixture f;
  // Stops before the loop if the image was not read in full, since a tick over fewer cars or
  // drivers would give a misleadingly low cost.
  if (f.reader.frame().cars.size() != 64 || f.reader.frame().context.drivers.size() != 64) {
    state.SkipWithError("image not read as expected");
    return;
  }
  // Taken after the fixture is built, so its allocations stay out of the average.
  const long before = qvbench::AllocationCount();
  for (auto _ : state) {
    f.reader.Tick();
    benchmark::DoNotOptimize(f.reader.frame().cars.data());
  }
  state.counters["allocs_per_tick"] =
      static_cast<double>(qvbench::AllocationCount() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SimTick)->Unit(benchmark::kMicrosecond);

// Times ReadFrame alone, without the rest of Tick, into a frame that is kept between passes.
void BM_SimReadFrame(benchmark::State& state) {
  Fixture f;
  omb::SimFrame frame;
  // Room for all 64 cars is made before the count starts, so growing this vector is not charged to
  // the reads.
  frame.cars.reserve(64);
  const long before = qvbench::AllocationCount();
  for (auto _ : state) {
    // Set on each pass, so every read starts with the same flag whatever the previous one left
    // there.
    frame.process_running = true;
    f.reader.ReadFrame(frame);
    benchmark::DoNotOptimize(frame.cars.data());
  }
  state.counters["allocs_per_read"] =
      static_cast<double>(qvbench::AllocationCount() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SimReadFrame)->Unit(benchmark::kMicrosecond);

// The yardstick of a frame read's cost: one copy of the bytes the image's variables take in
// a data buffer (what a read copies before it reads the values).
void BM_BufferCopy(benchmark::State& state) {
  Fixture f;
  const std::size_t size = static_cast<std::size_t>(f.image.used_buffer_bytes());
  // The vector zeroes its bytes here, so the destination's memory is already touched when timing
  // starts.
  std::vector<std::uint8_t> copy(size);
  // Points into the simulator's memory, where the image was published, rather than into the
  // fixture's own image.
  const std::uint8_t* source = f.sim.memory() + f.image.BufferOffset(1);
  for (auto _ : state) {
    std::memcpy(copy.data(), source, size);
    benchmark::DoNotOptimize(copy.data());
    // Makes the compiler treat the copied bytes as observed, so it cannot drop the repeated
    // memcpy.
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_BufferCopy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
