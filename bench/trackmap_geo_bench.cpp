// Building a track geometry from a pushed outline: parse, clean-up, distances and corners.
// A 5 km lap with chicanes and hairpins, drawn with 2k, 10k and 50k points.

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <string>

#include "platform/text.h"
#include "qv_carinfo/src/trackmap_geo.h"

namespace {

std::string Outline(int points, double length = 5000) {
  // A rounded rectangle with a sinusoidal wiggle: the wiggle gives curvature changes of both
  // signs all along the lap.
  std::string s = "{\"track_id\":1,\"length_m\":" + platform::FormatDouble(length) + ",\"points\":[";
  for (int i = 0; i < points; ++i) {
    const double a = 2 * std::numbers::pi * i / points;
    const double r = 700 + 40 * std::sin(9 * a);
    const double x = r * std::cos(a) * 1.3, y = r * std::sin(a);
    s += (i ? ",[" : "[") + platform::FormatDouble(x) + "," + platform::FormatDouble(y) + "]";
  }
  return s + "]}";
}

void BM_BuildGeometry(benchmark::State& state) {
  const std::string text = Outline(static_cast<int>(state.range(0)));
  std::size_t corners = 0;
  for (auto _ : state) {
    auto g = qv::trackmap_geo::from_json(text);
    corners = g ? g->corners.size() : 0;
    benchmark::DoNotOptimize(g);
  }
  state.counters["corners"] = static_cast<double>(corners);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildGeometry)->Arg(2000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_CornersOnly(benchmark::State& state) {
  auto g = qv::trackmap_geo::from_json(Outline(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    benchmark::DoNotOptimize(qv::trackmap_geo::build(g->points, g->distances_m, g->length_m));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CornersOnly)->Arg(2000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The largest outline on the shortest lap accepted: thousands of points inside every
// neighbour window. The build stays linear in the points.
void BM_DenseShortLap(benchmark::State& state) {
  const std::string text = Outline(100000, 15);
  for (auto _ : state) benchmark::DoNotOptimize(qv::trackmap_geo::from_json(text));
}
BENCHMARK(BM_DenseShortLap)->Unit(benchmark::kMillisecond);

void BM_PositionAt(benchmark::State& state) {
  auto g = qv::trackmap_geo::from_json(Outline(50000));
  float f = 0;
  for (auto _ : state) {
    f += 0.0137f;
    if (f >= 1) f -= 1;
    benchmark::DoNotOptimize(qv::trackmap_geo::position_at(*g, f));
  }
}
BENCHMARK(BM_PositionAt);

}  // namespace

BENCHMARK_MAIN();
