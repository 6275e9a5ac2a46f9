// A Standings-sized frame of 300 short texts drawn on the Cairo canvas, with the thread's
// layout cache emptied before every frame (cold: every text is shaped) and kept (warm: the
// frame repeats the previous one's texts). Prints the ratio of the two medians of this run at
// the end.

#include <benchmark/benchmark.h>

#include "fmt/format.h"

#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/median_ratio.h"
#include "qv_overlays/src/draw/canvas_cairo.h"
#include "qv_overlays/src/draw/formatters.h"
#include "qv_overlays/src/draw/text_engine.h"

namespace {
using namespace qv::draw2d;

// Holds the finished text, so that formatting the numbers and names stays out of the timed
// drawing.
struct Cell {
  std::string text;
  TextFormatRef format;
  RectF rect;
};

// 25 rows of 12 columns, like a full Standings overlay.
std::vector<Cell> standings_frame() {
  // Two of the letters in "Åsa Öberg" are outside ASCII, so shaping is not fed plain ASCII alone.
  const char* names[] = {"Anna Maria Berg", "Jan de Vries", "Lee Park", "Åsa Öberg", "Tim Ek"};
  const auto pos = text_format("Barlow", 13, 700, TextLayoutMode::SingleLine, false);
  const auto num = text_format_centered("Barlow", 11, 700);
  const auto name = text_format("Inter", 13, 600, TextLayoutMode::SingleLineEllipsis, false);
  const auto value = text_format("Barlow", 13, 400, TextLayoutMode::SingleLine, true);
  const auto small = text_format("Inter", 10, 400, TextLayoutMode::SingleLine, true);
  std::vector<Cell> cells;
  for (int r = 0; r < 25; ++r) {
    // The last row starts at 46 + 18 * 24 = 478 and ends at 496, inside the 500-high canvas; the
    // rightmost column ends at 519 of 535.
    const float y = 46 + 18 * static_cast<float>(r);
    auto add = [&](std::string t, const TextFormatRef& f, float l, float rt) {
      cells.push_back({std::move(t), f, {l, y, rt, y + 18}});
    };
    add(fmt::format("P{}", r + 1), pos, 16, 44);
    add(fmt::format("#{}", 3 + 7 * r), num, 46, 70);
    // The name repeats every 5 rows and the second argument every 6, so a pair would recur only
    // after 30 rows and all 25 here differ.
    add(format_driver_name(names[r % 5], r % 6, false), name, 74, 200);
    add(std::to_string(1200 + 37 * r), small, 200, 236);
    add(r % 3 ? "A 3.41" : "B 2.10", small, 238, 270);
    add(format_lap_time(83.0f + 0.137f * static_cast<float>(r)), value, 270, 330);
    add(format_lap_time(82.5f + 0.119f * static_cast<float>(r)), value, 330, 390);
    add(format_gap(0.7f * static_cast<float>(r), 1), value, 390, 430);
    add(std::to_string(r % 4), small, 430, 450);
    add(r % 2 ? "+2" : "-1", small, 450, 470);
    add(std::to_string(12 + r), small, 470, 495);
    add("PIT", small, 495, 519);
  }
  return cells;
}

void draw_frame(Canvas& canvas, const std::vector<Cell>& cells) {
  const Color text{0.925f, 0.925f, 0.945f, 1};
  for (const Cell& c : cells) draw_text(canvas, c.text, c.format, c.rect, text);
}

// Both variants draw the same cells on the same kind of canvas; they differ only in whether the
// layout cache is emptied before each timed frame.
void BM_StandingsFrame(benchmark::State& state, bool warm) {
  CairoCanvas canvas(535, 500);
  const std::vector<Cell> cells = standings_frame();
  // Without this frame the first warm iteration would have to shape every text, and one-time font
  // loading would fall into the timed loop of either variant.
  draw_frame(canvas, cells);  // fonts loaded, caches filled once
  for (auto _ : state) {
    if (!warm) {
      // The clearing itself is kept out of the measured time, so a cold frame is charged for
      // shaping and drawing only.
      state.PauseTiming();
      text_engine::clear_layout_cache();
      state.ResumeTiming();
    }
    draw_frame(canvas, cells);
    benchmark::DoNotOptimize(canvas.surface());
  }
  // 25 rows of 12 cells, so 300.
  state.counters["texts"] = static_cast<double>(cells.size());
}

}  // namespace

int main(int argc, char** argv) {
  for (const bool warm : {false, true}) {
    // These names must match the two given to the reporter below, which finds its medians by them.
    benchmark::RegisterBenchmark(warm ? "StandingsFrame/warm" : "StandingsFrame/cold",
                                 BM_StandingsFrame, warm)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(7)
        ->ReportAggregatesOnly(true);
  }
  benchmark::Initialize(&argc, argv);
  qvbench::MedianRatioReporter reporter(
      "StandingsFrame/warm", "StandingsFrame/cold", [](double warm, double cold) {
        // A cold median of 2 ms and a warm one of 0.2 ms print 0.100, within the goal. The goal is
        // only printed: the exit code is 0 whatever the ratio.
        std::printf("300-text frame, median CPU time: cold %.3f ms, warm %.3f ms, warm/cold = %.3f "
                    "(goal <= 0.15)\n",
                    cold, warm, warm / cold);
      });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
