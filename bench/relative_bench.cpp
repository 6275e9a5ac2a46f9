// The Relative overlay at its base size (500 x 300, scale 1) on the Cairo canvas with a busy
// two-class race (the car count is an argument), every column on, brand logos and country flags drawn from SVG files
// (written to a temporary asset folder by the program), header and footer bars on.
//
//   Warm/rows/cars: the same thread, canvas and state bundle frame after frame with 7 and 15
//   rows, in a race of 64 cars and of 40; the session clock and the cars move on 1/60 s per
//   frame, so gap texts change.
//
// Counters: mean_us and p99_us per frame; texts per frame (draw_text calls, counted through a
// canvas that forwards to Cairo); and, per warm frame, how many text formats, shaped layouts
// and icon documents the thread's caches gained (new objects made during the frame). The
// layouts counter is expected above zero when texts change (a new gap text is a new layout);
// formats and icons stay at zero once warm.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "platform/file_io.h"
#include "qv_overlays/src/draw/icons.h"
#include "qv_overlays/src/draw/icons_overlays.h"
#include "qv_overlays/src/draw/canvas_cairo.h"
#include "qv_overlays/src/painters/dispatch.h"
#include "qv_overlays/src/draw/text_engine.h"
#include "tests/support/paint_fixture.h"

namespace {
using namespace qv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Forwards every call to a Cairo canvas and counts the texts.
class CountingCanvas final : public draw2d::Canvas {
 public:
  explicit CountingCanvas(draw2d::CairoCanvas& inner) : inner_(inner) {}
  std::size_t texts = 0;

  void clear(draw2d::Color c) override { inner_.clear(c); }
  void fill_rect(draw2d::RectF r, draw2d::Color c) override { inner_.fill_rect(r, c); }
  void stroke_rect(draw2d::RectF r, draw2d::Color c, float w) override { inner_.stroke_rect(r, c, w); }
  void fill_rounded_rect(draw2d::RectF r, float rx, float ry, draw2d::Color c) override {
    inner_.fill_rounded_rect(r, rx, ry, c);
  }
  void stroke_rounded_rect(draw2d::RectF r, float rx, float ry, draw2d::Color c, float w) override {
    inner_.stroke_rounded_rect(r, rx, ry, c, w);
  }
  void fill_ellipse(draw2d::PointF p, float rx, float ry, draw2d::Color c) override {
    inner_.fill_ellipse(p, rx, ry, c);
  }
  void stroke_ellipse(draw2d::PointF p, float rx, float ry, draw2d::Color c, float w) override {
    inner_.stroke_ellipse(p, rx, ry, c, w);
  }
  void draw_line(draw2d::PointF a, draw2d::PointF b, draw2d::Color c, float w,
                 draw2d::LineCap cap) override {
    inner_.draw_line(a, b, c, w, cap);
  }
  void fill_path(const draw2d::Path& p, draw2d::Color c) override { inner_.fill_path(p, c); }
  void stroke_path(const draw2d::Path& p, draw2d::Color c, float w) override {
    inner_.stroke_path(p, c, w);
  }
  void push_clip(draw2d::RectF r, bool aa) override { inner_.push_clip(r, aa); }
  void pop_clip() override { inner_.pop_clip(); }
  void set_transform(const draw2d::Matrix& m) override { inner_.set_transform(m); }
  draw2d::Matrix transform() const override { return inner_.transform(); }
  void draw_text_in(std::string_view text, const draw2d::TextFormatRef& f, draw2d::RectF r,
                    draw2d::Color c) override {
    ++texts;
    inner_.draw_text_in(text, f, r, c);
  }
  void draw_text_block(const draw2d::TextBlockRef& b, draw2d::PointF o, draw2d::Color c) override {
    inner_.draw_text_block(b, o, c);
  }
  void draw_bitmap(const draw2d::BitmapRef& b, draw2d::RectF d, float op, draw2d::RectF s) override {
    inner_.draw_bitmap(b, d, op, s);
  }
  void fill_mask(const draw2d::BitmapRef& m, draw2d::PointF o, draw2d::Color c) override {
    inner_.fill_mask(m, o, c);
  }
  bool svg_available() const override { return inner_.svg_available(); }
  void draw_svg(const draw2d::SvgDocumentRef& d, std::optional<draw2d::Color> c) override {
    inner_.draw_svg(d, c);
  }

 private:
  draw2d::CairoCanvas& inner_;
};

// A logo and a flag file for every brand and country of the snapshot's cars.
struct Assets {
  fs::path root;
  std::size_t logos = 0, flags = 0;
  explicit Assets(const omb::RuntimeSnapshot& snap) {
    char tmpl[] = "/tmp/qv-relative-bench-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root / "overlays" / "brands");
    fs::create_directories(root / "flags" / "4x3");
    std::set<std::string> brands, codes;
    for (int i = 0; i < snap.car_count; ++i) {
      if (auto b = icons::brand_for_car(snap.cars[i].car_path)) brands.emplace(*b);
      if (auto c = icons::flag_code(snap.cars[i].country_code)) codes.insert(*c);
    }
    int n = 0;
    for (const std::string& b : brands) {
      platform::WriteFileAtomically(
          root / "overlays" / "brands" / (b + ".svg"),
          fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">)"
                      R"(<circle cx="32" cy="32" r="30" fill="#{:06x}" stroke="#e0e0e0" stroke-width="3"/>)"
                      R"(<path d="M14 40c6-14 14-22 18-22s12 8 18 22" fill="none" stroke="#fff" stroke-width="4"/></svg>)",
                      0x305080 + (n++) * 0x102030 % 0xFFFFFF));
    }
    for (const std::string& c : codes) {
      platform::WriteFileAtomically(
          root / "flags" / "4x3" / (c + ".svg"),
          fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 640 480">)"
                      R"(<rect width="640" height="160" fill="#{:06x}"/><rect y="160" width="640" height="160" fill="#fff"/>)"
                      R"(<rect y="320" width="640" height="160" fill="#b02020"/></svg>)",
                      0x103070 + (n++) * 0x201008 % 0xFFFFFF));
    }
    logos = brands.size();
    flags = codes.size();
    icons::set_asset_root_override(root);
  }
  ~Assets() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

constexpr const char* kAllColumns =
    R"({"showLap": true, "showFastest": true, "showLast": true, "showCompound": true,
        "showIratingChange": true, "showPositionChange": true, "useLivePosition": true,
        "showP2P": true, "showBrand": true, "showCountry": true, "showHeaderBar": true,
        "showFooterBar": true, "carsVisible": %d})";

void BM_RelativeWarm(benchmark::State& st) {
  const int rows = static_cast<int>(st.range(0));
  const int cars = static_cast<int>(st.range(1));
  std::string error;
  auto f = qvtest::DefaultPaintFixture(OverlayKind::Relative, qvtest::PaintFixtureDir(), &error,
                                       qvtest::kFixtureNowMs, cars);
  if (!f) {
    st.SkipWithError(error.c_str());
    return;
  }
  char options[512];
  std::snprintf(options, sizeof options, kAllColumns, rows);
  f->options = parse_overlay_options(options);
  Assets assets(f->snapshot);
  draw2d::CairoCanvas cairo(static_cast<int>(f->width), static_cast<int>(f->height));
  CountingCanvas canvas(cairo);
  paint::PainterState state(OverlayKind::Relative);
  omb::RuntimeSnapshot snap = f->snapshot;

  auto frame = [&] {
    canvas.clear(draw2d::Color{0, 0, 0, 0});
    paint::paint_overlay(canvas, f->kind, f->slot, snap, *f->options, nullptr, nullptr, nullptr,
                         nullptr, f->width, f->height, false, state);
    cairo_surface_flush(cairo.surface());
  };
  auto step = [&snap] {
    snap.session_time += 1.0 / 60.0;
    for (int i = 0; i < snap.car_count; ++i) {
      omb::SnapshotCar& c = snap.cars[i];
      if (c.lap_dist_pct < 0) continue;
      c.lap_dist_pct += 1.0f / (60.0f * 90.0f) * (1.0f + 0.002f * static_cast<float>(i % 7));
      if (c.lap_dist_pct >= 1.0f) {
        c.lap_dist_pct -= 1.0f;
        ++c.lap;
      }
      c.est_time = c.lap_dist_pct * 90.0f;
    }
  };
  for (int i = 0; i < 120; ++i) {  // warm the caches
    step();
    frame();
  }

  std::vector<double> us;
  std::size_t texts = 0, new_formats = 0, new_layouts = 0, new_icons = 0, frames = 0;
  for (auto _ : st) {
    step();
    canvas.texts = 0;
    const std::size_t fmt0 = draw2d::text_format_cache_size();
    const std::size_t lay0 = draw2d::text_engine::layout_cache_size();
    const std::size_t ico0 = icons::asset_cache_size() + icons_overlays::icon_cache_size();
    const auto t0 = Clock::now();
    frame();
    const auto t1 = Clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    texts += canvas.texts;
    // A cache emptied whole at its bound counts what it holds afterwards.
    const std::size_t fmt1 = draw2d::text_format_cache_size();
    const std::size_t lay1 = draw2d::text_engine::layout_cache_size();
    const std::size_t ico1 = icons::asset_cache_size() + icons_overlays::icon_cache_size();
    new_formats += fmt1 >= fmt0 ? fmt1 - fmt0 : fmt1;
    new_layouts += lay1 >= lay0 ? lay1 - lay0 : lay1;
    new_icons += ico1 >= ico0 ? ico1 - ico0 : ico1;
    ++frames;
  }
  double sum = 0;
  for (double u : us) sum += u;
  std::sort(us.begin(), us.end());
  const double n = static_cast<double>(frames);
  st.counters["mean_us"] = sum / n;
  st.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  st.counters["texts_per_frame"] = static_cast<double>(texts) / n;
  st.counters["new_formats_per_frame"] = static_cast<double>(new_formats) / n;
  st.counters["new_layouts_per_frame"] = static_cast<double>(new_layouts) / n;
  st.counters["new_icons_per_frame"] = static_cast<double>(new_icons) / n;
  st.counters["logo_files"] = static_cast<double>(assets.logos);
  st.counters["flag_files"] = static_cast<double>(assets.flags);
}
BENCHMARK(BM_RelativeWarm)
    ->ArgNames({"rows", "cars"})
    ->ArgsProduct({{7, 15}, {64, 40}})
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
