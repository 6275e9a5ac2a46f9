// One overlay frame painted on the Cairo canvas, per kind, from the kind's default fixture with
// a busy 64-car race: at the kind's base size (scale 1) and in a window 2.5 times as large
// (automatic scale 2.5).
//
//   Warm: the same thread, canvas and state bundle frame after frame, the session clock moving
//         on 1/60 s per frame (what an overlay thread does once it runs), after the fixture's
//         lead-in frames where it has them (tests/support/paint_fixture.h). The cars stand
//         still in the warm frames: a kind that reads their speeds sees them slow to 0.
//   Cold: every frame on a new thread with a new canvas and a new state bundle, so the thread's
//         text-format, layout and brush caches start empty (an overlay's first frame).
//
// Each benchmark reports mean_us and p99_us per frame (counters), and a warm one also the text
// formats, shaped text layouts and SVG documents the drawing layer made per frame
// (formats_per_frame, layouts_per_frame, svgs_per_frame: 0 once warm); the wall time of a cold
// iteration covers only the paint call. At the end the program prints, per kind and size, the
// ratio of the cold mean to the warm mean measured in this run.
// A few kinds also run warm with the options of their heaviest frame ("Warm/Standings+columns/":
// class mode with every column on), and the CornerCoach holding a corner's result
// ("Warm/CornerCoach+held/").
//
//   paint_bench --benchmark_filter='LapTimer'      one kind
//   paint_bench --benchmark_filter='Warm/.*/base'  every kind, warm, base size

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/numeric.h"
#include "qv_overlays/src/draw/canvas_cairo.h"
#include "qv_overlays/src/options.h"
#include "qv_overlays/src/paint/paint.h"
#include "tests/support/paint_fixture.h"
#include "tests/support/snapshot_scenario.h"

namespace {
using namespace qv;
using Clock = std::chrono::steady_clock;

struct Size {
  const char* name;
  float factor;
};
constexpr Size kSizes[] = {{"base", 1.0f}, {"x2.5", 2.5f}};

qvtest::PaintFixture fixture(OverlayKind kind, float factor, const std::string& options = "") {
  std::string error;
  auto f = qvtest::DefaultPaintFixture(kind, qvtest::PaintFixtureDir(), &error,
                                       qvtest::kFixtureNowMs, 64);
  if (!f) {
    std::fprintf(stderr, "paint_bench: %s\n", error.c_str());
    std::exit(1);
  }
  f->width *= factor;
  f->height *= factor;
  f->slot.font_auto = 1;  // scale = factor
  if (!options.empty()) f->options = parse_overlay_options(options);
  return std::move(*f);
}

void paint(draw2d::CairoCanvas& canvas, const qvtest::PaintFixture& f, paint::PainterState& state) {
  canvas.clear(draw2d::Color{0, 0, 0, 0});
  qvtest::PaintFixtureFrame(canvas, f, state);
  cairo_surface_flush(canvas.surface());
}

int pixels(float v) { return std::max(1, platform::saturating_round<int>(v)); }

// The mean frame time of every benchmark run, by "<Kind>/<size>/<warm|cold>".
std::map<std::string, double>& means() {
  static std::map<std::string, double> m;
  return m;
}

// Mean and 99th percentile of the frame times, as counters in microseconds.
void report(benchmark::State& st, std::vector<double>& us, const std::string& key) {
  if (us.empty()) return;
  double sum = 0;
  for (double u : us) sum += u;
  const double mean = sum / static_cast<double>(us.size());
  std::sort(us.begin(), us.end());
  const std::size_t i99 = std::min(us.size() - 1, (us.size() * 99) / 100);
  st.counters["mean_us"] = mean;
  st.counters["p99_us"] = us[i99];
  means()[key] = mean;
}

// The text formats, shaped layouts and SVG documents made per frame since `before`.
void report_draw_stats(benchmark::State& st, const draw2d::DrawStats& before, std::size_t count) {
  const draw2d::DrawStats& after = draw2d::draw_stats();
  const double frames = std::max<double>(1.0, static_cast<double>(count));
  st.counters["formats_per_frame"] =
      static_cast<double>(after.formats_made - before.formats_made) / frames;
  st.counters["layouts_per_frame"] =
      static_cast<double>(after.layouts_shaped - before.layouts_shaped) / frames;
  st.counters["svgs_per_frame"] =
      static_cast<double>(after.svg_documents_made - before.svg_documents_made) / frames;
}

void BM_Warm(benchmark::State& st, OverlayKind kind, Size size, std::string name,
             std::string options, int geometry_points) {
  qvtest::PaintFixture f = fixture(kind, size.factor, options);
  if (geometry_points > 0) {
    const qvtest::SnapshotScenario race(qvtest::FixtureRace(f.cars));
    f.geometry = trackmap_geo::from_json(race.GeometryJson(geometry_points));
  }
  draw2d::CairoCanvas canvas(pixels(f.width), pixels(f.height));
  paint::PainterState state(kind);
  qvtest::PaintFixtureLeadIn(f, state, canvas.svg_available());  // speeds between frames
  paint(canvas, f, state);  // the first frame fills the caches
  std::vector<double> us;
  us.reserve(4096);
  const draw2d::DrawStats before = draw2d::draw_stats();
  for (auto _ : st) {
    f.snapshot.session_time += 1.0 / 60.0;
    const auto t0 = Clock::now();
    paint(canvas, f, state);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report(st, us, name + "/" + size.name + "/warm");
  report_draw_stats(st, before, us.size());
}

// The CornerCoach holding a corner's result (its score drawn, the ideal bands' scan kept with
// the result): the race scenario driven through its first corner, then frames of a moment after
// it, the clock going round a window of 2 s inside the hold.
void BM_WarmCornerCoachHeld(benchmark::State& st, Size size) {
  qvtest::PaintFixture f = fixture(OverlayKind::CornerCoach, size.factor,
                                   R"({"holdSeconds": 10, "showValue": true})");
  draw2d::CairoCanvas canvas(pixels(f.width), pixels(f.height));
  paint::PainterState state(OverlayKind::CornerCoach);
  qvtest::SnapshotScenario race;
  f.geometry = trackmap_geo::from_json(race.GeometryJson());
  for (int i = 0; i < 16 * 60; ++i) {  // the first corner is left at 14 s
    f.snapshot = race.Next();
    paint(canvas, f, state);
  }
  const double t0 = f.snapshot.session_time;
  std::vector<double> us;
  us.reserve(4096);
  const draw2d::DrawStats before = draw2d::draw_stats();
  std::uint64_t frame = 0;
  for (auto _ : st) {
    f.snapshot.session_time = t0 + static_cast<double>(++frame % 120) / 60.0;
    const auto t1 = Clock::now();
    paint(canvas, f, state);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t1).count());
  }
  report(st, us, std::string("CornerCoach+held/") + size.name + "/warm");
  report_draw_stats(st, before, us.size());
}

void BM_Cold(benchmark::State& st, OverlayKind kind, Size size) {
  const qvtest::PaintFixture f = fixture(kind, size.factor);
  std::vector<double> us;
  for (auto _ : st) {
    double elapsed = 0;
    std::thread([&] {
      draw2d::CairoCanvas canvas(pixels(f.width), pixels(f.height));
      paint::PainterState state(kind);
      const auto t0 = Clock::now();
      paint(canvas, f, state);
      elapsed = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }).join();
    us.push_back(elapsed);
    st.SetIterationTime(elapsed / 1e6);
  }
  report(st, us, std::string(overlay_kind_name(kind)) + "/" + size.name + "/cold");
}

const bool registered = [] {
  for (std::size_t k = 0; k < kOverlayKindCount; ++k) {
    const auto kind = static_cast<OverlayKind>(k);
    for (const Size& size : kSizes) {
      const std::string name = std::string(overlay_kind_name(kind)) + "/" + size.name;
      benchmark::RegisterBenchmark(("Warm/" + name).c_str(), BM_Warm, kind, size,
                                   std::string(overlay_kind_name(kind)), std::string(), 0)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("Cold/" + name).c_str(), BM_Cold, kind, size)
          ->Unit(benchmark::kMicrosecond)
          ->UseManualTime()
          ->Iterations(40);
    }
  }
  // Kinds whose heaviest frame is not their default one: the same fixture with these options,
  // or with a track outline of that many points (0: the fixture's).
  const struct {
    OverlayKind kind;
    const char* name;
    const char* options;
    int geometry_points = 0;
  } heavy[] = {
      {OverlayKind::Standings, "Standings+columns",
       R"({"showBrand": true, "showCountry": true, "showLap": true, "showPositionChange": true,
           "showCompound": true, "showP2P": true, "showAvgLap": true, "showLapDeltas": true,
           "lapDeltasCount": 5, "gapColumn": "interval", "showHeaderBar": true,
           "showFooterBar": true})"},
      {OverlayKind::TrackMap, "TrackMap+5000pts", R"({"showCornerLabels": true})", 5000},
  };
  for (const auto& h : heavy) {
    for (const Size& size : kSizes) {
      benchmark::RegisterBenchmark((std::string("Warm/") + h.name + "/" + size.name).c_str(), BM_Warm,
                                   h.kind, size, std::string(h.name), std::string(h.options),
                                   h.geometry_points)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  for (const Size& size : kSizes) {
    benchmark::RegisterBenchmark((std::string("Warm/CornerCoach+held/") + size.name).c_str(),
                                 BM_WarmCornerCoachHeld, size)
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  // The fixtures' chat and heart-rate documents are stamped against this time.
  const qvtest::FixtureClock clock(qvtest::kFixtureNowMs);
  platform::SetClock(&clock);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\ncold mean / warm mean, this run:\n");
  for (const auto& [key, cold] : means()) {
    if (!key.ends_with("/cold")) continue;
    const std::string base = key.substr(0, key.size() - 5);
    const auto warm = means().find(base + "/warm");
    if (warm != means().end() && warm->second > 0) {
      std::printf("  %-32s %8.1f us / %8.1f us = %6.1f\n", base.c_str(), cold, warm->second,
                  cold / warm->second);
    }
  }
  return 0;
}
