// A Relative-sized frame: 20 rows, each with a car brand logo (16 x 16) and a country flag
// (16 x 12), drawn on the Cairo canvas.
//   warm:   through icons::draw_brand_logo / draw_country_flag with the thread's caches filled
//           (every icon is a raster copied into place);
//   render: the same documents, already parsed, rendered by librsvg for every icon of every
//           frame under the fitting transform.
// Prints the ratio of the two medians of this run at the end. The asset files are written to
// a temporary folder by the program itself.

#include <benchmark/benchmark.h>
#include <librsvg/rsvg.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/median_ratio.h"
#include "fmt/format.h"
#include "platform/file_io.h"
#include "qv_overlays/src/draw/icons.h"
#include "qv_overlays/src/draw/canvas_cairo.h"

namespace {
using namespace qv::draw2d;
namespace fs = std::filesystem;

constexpr int kRows = 20;
const char* kCars[] = {"audir8lmsevo2", "bmwm4gt3", "porsche992rgt3", "mercedesamgevogt3",
                       "ferrari296gt3", "mclaren720sgt3evo", "fordmustanggt3", "astonmartinvantagegt3"};
const char* kBrands[] = {"Audi", "Bmw", "Porsche", "Mercedes-Benz",
                         "Ferrari", "McLaren", "Ford", "Aston_Martin"};
const char* kCodes[] = {"DEU", "GBR", "ITA", "FRA", "ESP", "NLD", "USA", "BRA"};
const char* kFlags[] = {"de", "gb", "it", "fr", "es", "nl", "us", "br"};

// A logo of a few filled and stroked paths with a gradient, about as busy as a maker's badge.
std::string logo_svg(int i) {
  return fmt::format(
      R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">)svg"
      R"svg(<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1">)svg"
      R"svg(<stop offset="0" stop-color="#{:06x}"/><stop offset="1" stop-color="#202020"/></linearGradient></defs>)svg"
      R"svg(<circle cx="32" cy="32" r="30" fill="url(#g)" stroke="#e0e0e0" stroke-width="3"/>)svg"
      R"svg(<path d="M14 40c6-14 14-22 18-22s12 8 18 22" fill="none" stroke="#ffffff" stroke-width="4" stroke-linecap="round"/>)svg"
      R"svg(<path d="M20 44h24l-4 8H24z" fill="#ffffff" opacity=".8"/>)svg"
      R"svg(<circle cx="32" cy="26" r="{}" fill="#ffffff"/></svg>)svg",
      0x305080 + i * 0x102030, 3 + i % 3);
}

// A flag of three stripes and an emblem.
std::string flag_svg(int i) {
  return fmt::format(
      R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 640 480">)svg"
      R"svg(<rect width="640" height="160" fill="#{:06x}"/><rect y="160" width="640" height="160" fill="#ffffff"/>)svg"
      R"svg(<rect y="320" width="640" height="160" fill="#{:06x}"/>)svg"
      R"svg(<path d="M320 150l30 90h-60z" fill="#d4a017" stroke="#000" stroke-width="6"/></svg>)svg",
      0x103070 + i * 0x201008, 0xb02020 + i * 0x000810);
}

struct Assets {
  fs::path root;
  Assets() {
    char tmpl[] = "/tmp/qv-icons-bench-XXXXXX";
    root = mkdtemp(tmpl);
    for (int i = 0; i < 8; ++i) {
      fs::create_directories(root / "overlays" / "brands");
      fs::create_directories(root / "flags" / "4x3");
      platform::WriteFileAtomically(root / "overlays" / "brands" / (std::string(kBrands[i]) + ".svg"),
                                    logo_svg(i));
      platform::WriteFileAtomically(root / "flags" / "4x3" / (std::string(kFlags[i]) + ".svg"),
                                    flag_svg(i));
    }
    qv::icons::set_asset_root_override(root);
  }
  ~Assets() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

RectF brand_rect(int row) {
  const float y = 30 + 24.0f * static_cast<float>(row);
  return {60, y + 3.5f, 76, y + 19.5f};
}
RectF flag_rect(int row) {
  const float y = 30 + 24.0f * static_cast<float>(row);
  return {80, y + 5, 96, y + 17};
}

void BM_Warm(benchmark::State& state) {
  Assets assets;
  CairoCanvas canvas(400, 540);
  auto frame = [&canvas] {
    for (int r = 0; r < kRows; ++r) {
      qv::icons::draw_brand_logo(canvas, kCars[r % 8], brand_rect(r));
      qv::icons::draw_country_flag(canvas, kCodes[r % 8], flag_rect(r));
    }
  };
  frame();
  for (auto _ : state) {
    frame();
    benchmark::DoNotOptimize(canvas.surface());
  }
  state.counters["icons"] = 2 * kRows;
}

void BM_Render(benchmark::State& state) {
  Assets assets;
  CairoCanvas canvas(400, 540);
  std::vector<SvgDocumentRef> logos, flags;
  for (int i = 0; i < 8; ++i) {
    logos.push_back(svg_document(logo_svg(i), 64, 64));
    flags.push_back(svg_document(flag_svg(i), 640, 480));
  }
  auto draw = [&canvas](const SvgDocumentRef& doc, RectF r) {
    const qv::icons::Fit f = qv::icons::fit_viewport(r, doc->viewport_width(), doc->viewport_height());
    canvas.set_transform(Matrix::scale_translate(f.s, f.dx, f.dy));
    canvas.draw_svg(doc, std::nullopt);
    canvas.reset_transform();
  };
  for (auto _ : state) {
    for (int r = 0; r < kRows; ++r) {
      draw(logos[r % 8], brand_rect(r));
      draw(flags[r % 8], flag_rect(r));
    }
    benchmark::DoNotOptimize(canvas.surface());
  }
  state.counters["icons"] = 2 * kRows;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("RelativeIcons/render", BM_Render)
      ->Unit(benchmark::kMicrosecond)
      ->Repetitions(7)
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("RelativeIcons/warm", BM_Warm)
      ->Unit(benchmark::kMicrosecond)
      ->Repetitions(7)
      ->ReportAggregatesOnly(true);
  benchmark::Initialize(&argc, argv);
  qvbench::MedianRatioReporter reporter(
      "RelativeIcons/warm", "RelativeIcons/render", [](double warm, double render) {
        std::printf("20-row frame (40 icons), median CPU time: librsvg render %.1f us, warm %.1f "
                    "us, warm/render = %.3f\n",
                    render, warm, warm / render);
      });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
