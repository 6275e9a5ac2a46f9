// What keeping the Rejoin state words' sizes saves a warm frame. The Rejoin overlay sets each of
// its three state words at its font's size, or smaller where the word is too wide for the panel
// (a search over sizes, each word measured at each); it keeps the sizes it found for a language,
// font scale and window width until one of them changes.
//
// Warm frames of the Rejoin fixture (a 64-car race, the player stopped with a car coming) painted
// through the whole paint operation (card, the title strip's choice, the painter) on the Cairo
// canvas, at the kind's base size and in a window twice as large (automatic scale 2):
//   Rejoin/kept/<size>       the sizes are found on the first frame and kept;
//   Rejoin/forgotten/<size>  the kept sizes are dropped before every frame, so that every frame
//                            finds them again (once: the frame's later asks find them kept).
// At the end the program prints, per size, the median frame time of kept / forgotten measured in
// this run.
//
//   rejoin_word_sizes [--frames=N] [--repetitions=R] [benchmark flags]
//                     N frames per run (default 3000), R runs of each (default 5: medians)
//
// Instructions per frame, which a busy machine does not blur (the difference of two runs cancels
// the set-up):
//   valgrind --tool=callgrind --toggle-collect='qv::paint::paint_overlay*'
//       rejoin_word_sizes --frames=1000 --repetitions=1 --benchmark_filter=kept/base
//   (one command line; again with --frames=2000; per frame = (Ir of 2000 - Ir of 1000) / 1000)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/numeric.h"
#include "qv_overlays/src/draw/canvas_cairo.h"
#include "qv_overlays/src/paint/painter_state.h"
#include "qv_overlays/src/painters/rejoin.h"
#include "tests/support/paint_fixture.h"

namespace {
using namespace qv;

struct Size {
  const char* name;
  float factor;
};
constexpr Size kSizes[] = {{"base", 1.0f}, {"x2", 2.0f}};

qvtest::PaintFixture fixture(float factor) {
  std::string error;
  auto f = qvtest::DefaultPaintFixture(OverlayKind::Rejoin, qvtest::PaintFixtureDir(), &error,
                                       qvtest::kFixtureNowMs, 64);
  if (!f) {
    std::fprintf(stderr, "rejoin_word_sizes: %s\n", error.c_str());
    std::exit(1);
  }
  f->width *= factor;
  f->height *= factor;
  f->slot.font_auto = 1;  // scale = factor
  return std::move(*f);
}

int pixels(float v) { return std::max(1, platform::saturating_round<int>(v)); }

void BM_Frames(benchmark::State& st, Size size, bool forget) {
  qvtest::PaintFixture f = fixture(size.factor);
  draw2d::CairoCanvas canvas(pixels(f.width), pixels(f.height));
  paint::PainterState state(OverlayKind::Rejoin);
  qvtest::PaintFixtureLeadIn(f, state, canvas.svg_available());
  qvtest::PaintFixtureFrame(canvas, f, state);  // the first frame fills the caches
  for (auto _ : st) {
    f.snapshot.session_time += 1.0 / 60.0;
    if (forget) state.record<rejoin::RejoinState>().words = rejoin::StateWordSizes{};
    canvas.clear(draw2d::Color{0, 0, 0, 0});
    qvtest::PaintFixtureFrame(canvas, f, state);
    cairo_surface_flush(canvas.surface());
  }
}

// Keeps each benchmark's median (or only) CPU time per frame, and prints kept / forgotten.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians_[name] = r.GetAdjustedCPUTime();
      } else if (r.run_type == Run::RT_Iteration && r.repetitions <= 1) {
        medians_[name] = r.GetAdjustedCPUTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nkept / forgotten (median CPU time per frame), this run:\n");
    for (const Size& size : kSizes) {
      const auto kept = medians_.find(std::string("Rejoin/kept/") + size.name);
      const auto forgotten = medians_.find(std::string("Rejoin/forgotten/") + size.name);
      if (kept == medians_.end() || forgotten == medians_.end() || forgotten->second <= 0) continue;
      std::printf("  %-5s %8.2f us / %8.2f us = %5.3f\n", size.name, kept->second, forgotten->second,
                  kept->second / forgotten->second);
    }
  }

 private:
  std::map<std::string, double> medians_;
};

// --frames=N and --repetitions=R, taken out of the arguments before the benchmark library reads
// them.
struct Runs {
  std::int64_t frames = 3000;
  std::int64_t repetitions = 5;
};

Runs take_runs(int& argc, char** argv) {
  Runs runs;
  const auto value = [](std::string_view arg, std::string_view flag, std::int64_t& out) {
    if (!arg.starts_with(flag)) return false;
    out = std::max<std::int64_t>(1, std::atoll(arg.substr(flag.size()).data()));
    return true;
  };
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!value(arg, "--frames=", runs.frames) && !value(arg, "--repetitions=", runs.repetitions)) {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  return runs;
}

}  // namespace

int main(int argc, char** argv) {
  const qvtest::FixtureClock clock(qvtest::kFixtureNowMs);
  platform::SetClock(&clock);
  const Runs runs = take_runs(argc, argv);
  for (const bool forget : {false, true}) {
    for (const Size& size : kSizes) {
      const std::string name = std::string("Rejoin/") + (forget ? "forgotten/" : "kept/") + size.name;
      benchmark::RegisterBenchmark(name.c_str(), BM_Frames, size, forget)
          ->Unit(benchmark::kMicrosecond)
          ->Iterations(runs.frames)
          ->Repetitions(static_cast<int>(runs.repetitions))
          ->ReportAggregatesOnly(runs.repetitions > 1);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
