// Engine-thread costs of the capture side per tick, on a 64-car race with a full roster:
//  - BuildRuntimeSnapshot into a kept record (time and heap allocations per call);
//  - the capture gate's tick with a capture open (store calls do nothing here), with frames
//    without a context revision (the whole context compared every tick) and with one, warm and
//    on cold caches; against a copy of the whole frame, which is what keeping the last frame by
//    value would cost every tick.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/support/alloc_counter.h"
#include "capture/engine/capture_gate.h"
#include "capture/engine/snapshot_builder.h"

namespace {

omb::SimFrame RaceFrame() {
  omb::SimFrame f;
  f.process_running = true;
  f.connected = true;
  f.sdk_running = true;
  f.on_track = true;
  f.on_track_car = true;
  f.session_time = 1000.0;
  f.speed_kmh = 200;
  f.rpm = 7000;
  f.gear = 5;
  f.throttle = 1.0;
  f.fuel_level = 50.0;
  f.session_state = 4;
  f.delta_to_best = 0.3;
  f.best_lap_time = 120.0;
  omb::SessionContext& c = f.context;
  c.session_type = "Race";
  c.track_display_name = "Circuit de Spa-Francorchamps";
  c.track_id = "163";
  c.player_car_idx = 5;
  c.available_variables_json = std::string(30000, 'v');  // the variable catalogue
  c.raw_setup_json = std::string(4000, 's');
  for (int i = 0; i < 14; ++i) c.sector_start_pcts.push_back(i / 14.0f);
  for (int i = 0; i < 64; ++i) {
    omb::DriverEntry d;
    d.car_idx = i;
    d.user_name = "Driver Number " + std::to_string(i) + " Longname";
    d.abbrev_name = "Number, D";
    d.team_name = "Team " + std::to_string(i);
    d.user_id = std::to_string(100000 + i);
    d.car_number = std::to_string(i + 1);
    d.car_screen_name = "Porsche 911 GT3 R (992)";
    d.car_name = d.car_screen_name;
    d.car_class_name = "GT3 Class";
    d.car_path = "porsche992rgt3";
    d.irating = 2500 + i;
    d.lic_string = "A 3.45";
    d.country_code = "ESP";
    d.car_class_color = 0xFFDA59;
    d.fastest_time = 120.0 + i * 0.1;
    d.last_time = 121.0;
    d.car_class_est_lap_time = 119.5;
    c.drivers.push_back(d);
    c.qualify_results.push_back({i, i + 1});
    omb::CarEntry e;
    e.car_idx = i;
    e.lap = 10;
    e.lap_completed = 9;
    e.lap_dist_pct = i / 64.0;
    e.position = i + 1;
    e.class_position = i + 1;
    e.car_class_id = 4;
    e.last_lap_time = 121.0;
    e.best_lap_time = -1;
    e.track_surface = 3;
    f.cars.push_back(e);
  }
  return f;
}

void BM_BuildRuntimeSnapshot(benchmark::State& state) {
  const omb::SimFrame f = RaceFrame();
  omb::FuelEstimate fuel;
  for (int i = 0; i < 20; ++i) fuel.records.push_back({i, 2.5, 120.0, true, false, false, false, true});
  omb::LapTimeRings rings;
  for (int i = 0; i < 64; ++i) {
    for (int k = 0; k < 5; ++k) rings[i].Add(120.0 + k);
  }
  omb::RuntimeSnapshot out;
  omb::BuildRuntimeSnapshot(f, fuel, rings, out);
  const long before = qvbench::AllocationCount();
  for (auto _ : state) {
    omb::BuildRuntimeSnapshot(f, fuel, rings, out);
    benchmark::DoNotOptimize(out);
  }
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(qvbench::AllocationCount() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_BuildRuntimeSnapshot);

class NullStore final : public omb::CaptureStore {
 public:
  omb::LocalSessionIds OpenSession(const omb::SimFrame&, const omb::CaptureSettings&) override {
    return {"session-1", "capture-1", "lap-1"};
  }
  std::string OpenLap(const std::string&, std::int32_t, double) override { return "lap"; }
  void CloseLap(const std::string&, double, bool, const std::string&, const std::string&,
                std::optional<double>) override {}
  bool InsertLapSample(const std::string&, const std::string&, std::int32_t,
                       const omb::SimFrame&) override {
    return true;
  }
  void CloseSession(const std::string&, const omb::SimFrame&, const std::string&) override {}
};

// Touches more memory than the caches hold, as the engine thread's 16 ms sleep between ticks
// (with the overlays and the X server running) leaves them.
void EvictCaches() {
  static std::vector<std::uint64_t> junk(4 << 20);  // 32 MB
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < junk.size(); i += 8) sum += ++junk[i];
  benchmark::DoNotOptimize(sum);
}

// The frame the simulator reader hands over each tick: equal context, a fresh object.
// Arguments: the context revision the frames carry (0: none, so the gate compares the whole
// context every tick, as it did before the reader gave revisions; 1: the reader's, unchanged
// from tick to tick), and 1 to run each tick on cold caches.
void BM_GateTickCaptureOpen(benchmark::State& state) {
  omb::SimFrame f = RaceFrame();
  f.context_revision = static_cast<std::uint64_t>(state.range(0));
  const bool cold = state.range(1) != 0;
  NullStore store;
  omb::CaptureStateMachine gate;
  gate.SetStore(&store);
  omb::CaptureSettings settings;
  const omb::CaptureClosedCallback cb = [](const omb::CaptureClosedEvent&) {};
  gate.Update(f, settings, cb);
  long ticks = 0;
  const long before = qvbench::AllocationCount();
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      EvictCaches();
      state.ResumeTiming();
    }
    f.session_time += 1.0 / 60.0;
    f.lap_dist_pct = (ticks % 1000) / 1000.0;
    ++ticks;
    gate.Update(f, settings, cb);
  }
  if (!gate.is_open()) state.SkipWithError("the capture closed");
  state.counters["allocs_per_tick"] = benchmark::Counter(
      static_cast<double>(qvbench::AllocationCount() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_GateTickCaptureOpen)
    ->ArgNames({"revision", "cold"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1});

// Yardstick: a copy of the whole frame per tick.
void BM_CopyWholeFrame(benchmark::State& state) {
  const omb::SimFrame f = RaceFrame();
  omb::SimFrame last;
  const long before = qvbench::AllocationCount();
  for (auto _ : state) {
    last = f;
    benchmark::DoNotOptimize(last);
  }
  state.counters["allocs_per_tick"] = benchmark::Counter(
      static_cast<double>(qvbench::AllocationCount() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CopyWholeFrame);

}  // namespace

BENCHMARK_MAIN();
