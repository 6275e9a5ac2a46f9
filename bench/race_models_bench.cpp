// Per-frame cost and memory of the race data models with 64 cars on a 25 km track.
// The cars run at 70..90 m/s at 60 frames a second, so lap completions come every few
// hundred frames; BM_RefLapAllCarsCrossTheLine measures the worst frame, where all 64 cars
// complete a lap at once.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "qv_leaderboard/src/car_trackers.h"
#include "qv_reflap/src/store.h"
#include "qv_sectors/src/store.h"

namespace {

constexpr double kLength = 25000.0;
constexpr int kCars = 64;
constexpr double kDt = 1.0 / 60.0;

// A race that advances one frame per Step(): only what moves is rewritten.
struct Race {
  std::unique_ptr<omb::RuntimeSnapshot> snap =
      std::make_unique<omb::RuntimeSnapshot>(omb::MakeEmptyRuntimeSnapshot());
  double dist[kCars];
  double speed[kCars];
  double time = 100.0;

  explicit Race(bool lockstep = false) {
    omb::RuntimeSnapshot& s = *snap;
    s.connected = s.on_track_car = 1;
    s.session_type = 4;
    s.track_length_m = static_cast<float>(kLength);
    s.car_count = kCars;
    s.sector_count = 3;
    s.sector_start_pcts[1] = 0.33f;
    s.sector_start_pcts[2] = 0.66f;
    for (int i = 0; i < kCars; ++i) {
      s.cars[i] = omb::MakeEmptySnapshotCar();
      s.cars[i].car_idx = i;
      s.cars[i].car_class_id = 1 + i % 3;
      s.cars[i].track_surface = 3;
      s.cars[i].position = i + 1;
      s.cars[i].is_player = i == 0;
      speed[i] = lockstep ? 80.0 : 70.0 + 20.0 * i / kCars;
      dist[i] = lockstep ? 0.0 : kLength * i / kCars;
    }
    Fill();
  }
  void Step() {
    time += kDt;
    for (int i = 0; i < kCars; ++i) dist[i] += speed[i] * kDt;
    Fill();
  }
  void Fill() {
    omb::RuntimeSnapshot& s = *snap;
    s.session_time = time;
    for (int i = 0; i < kCars; ++i) {
      const double laps = dist[i] / kLength;
      s.cars[i].lap = 1 + static_cast<int>(laps);
      s.cars[i].lap_dist_pct = static_cast<float>(laps - std::floor(laps));
    }
    s.player_lap_dist_pct = s.cars[0].lap_dist_pct;
  }
};

std::size_t Bytes(const qv::reflap::RefLapStore& st) {
  std::size_t b = sizeof st;
  for (const auto& [k, lap] : st.laps_in_progress)
    b += sizeof(k) + sizeof(lap) + lap.bucket_times.capacity() * 4 + lap.reached.capacity();
  auto ref = [](const qv::reflap::RefLap& r) {
    return sizeof r + (r.bucket_times.capacity() + r.tangents.capacity()) * 4;
  };
  for (const auto& [k, r] : st.best_laps) b += sizeof(k) + ref(r);
  for (const auto& [k, r] : st.best_laps_by_class) b += sizeof(k) + ref(r);
  b += st.car_classes.size() * 16;
  return b;
}

void BM_RefLapFeed(benchmark::State& state) {
  Race race;
  qv::reflap::RefLapState st;
  // Two laps of warm-up so every car has a best lap.
  for (int f = 0; f < 2 * 25000 / 70 * 60 + 600; ++f) {
    race.Step();
    qv::reflap::update_from_snapshot(st, *race.snap);
  }
  for (auto _ : state) {
    race.Step();
    qv::reflap::update_from_snapshot(st, *race.snap);
  }
  state.counters["best_laps"] = static_cast<double>(st.store.best_laps.size());
  state.counters["store_bytes"] = static_cast<double>(Bytes(st.store));
}
BENCHMARK(BM_RefLapFeed)->Iterations(200000);

void BM_RefLapAllCarsCrossTheLine(benchmark::State& state) {
  Race race(/*lockstep=*/true);
  qv::reflap::RefLapState prepared;
  // Feed every frame up to the last one before the third crossing, then move one frame on.
  while (race.dist[0] + race.speed[0] * kDt < 2 * kLength) {
    race.Step();
    qv::reflap::update_from_snapshot(prepared, *race.snap);
  }
  race.Step();
  for (auto _ : state) {
    state.PauseTiming();
    qv::reflap::RefLapState st = prepared;
    state.ResumeTiming();
    qv::reflap::update_from_snapshot(st, *race.snap);
    benchmark::DoNotOptimize(st.store.best_laps.size());
  }
}
BENCHMARK(BM_RefLapAllCarsCrossTheLine)->Unit(benchmark::kMicrosecond);

void BM_TrackersFeed(benchmark::State& state) {
  Race race;
  qv::CarTrackers tr;
  for (auto _ : state) {
    race.Step();
    qv::update_from_snapshot(tr, *race.snap);
  }
  state.counters["records"] = static_cast<double>(tr.pit.records.size() + tr.speed.records.size());
  state.counters["store_bytes"] = static_cast<double>(
      sizeof tr + tr.pit.records.size() * (sizeof(qv::pit::PitCarRecord) + 16) +
      tr.speed.records.size() * (sizeof(qv::speed::CarSpeedRecord) + 16));
}
BENCHMARK(BM_TrackersFeed);

void BM_SectorsFeed(benchmark::State& state) {
  Race race;
  qv::sectors::SectorState st;
  for (auto _ : state) {
    race.Step();
    qv::sectors::update_from_snapshot(st, *race.snap, std::nullopt, std::nullopt);
  }
  state.counters["store_bytes"] = static_cast<double>(
      sizeof st + st.store.starts.capacity() * (4 + 8 + 8 + 8));
}
BENCHMARK(BM_SectorsFeed);

// The cost of moving the synthetic race alone, to subtract from the feeds above.
void BM_RaceStepOnly(benchmark::State& state) {
  Race race;
  for (auto _ : state) {
    race.Step();
    benchmark::DoNotOptimize(race.snap->cars[63].lap_dist_pct);
  }
}
BENCHMARK(BM_RaceStepOnly);

}  // namespace

BENCHMARK_MAIN();
