// Renders overlays to PNG files for people to look at, and for CI to check that every kind
// paints its default fixture.
//
//   overlay_render KIND [options]     one frame of one kind (name such as LapTimer, or 0..27)
//   overlay_render --sheet [--empty] [--scale X]
//                                     every kind with its default fixture (--empty: without
//                                     its data), English beside Spanish, on one contact sheet;
//                                     --scale X: every window X times its size, its text X
//                                     times as large (0.5 to 2.5)
//   overlay_render --demo [--svg FILE.svg] [--image FILE] [--no-svg]
//                                     the drawing layer's test scene
//
// Inputs (KIND mode; the kind's default fixture unless replaced; a fixture with a lead-in has
// its lead-in frames painted first, through the same state):
//   --fixture FILE        a fixture file applied on the default fixture (tests/support/paint_fixture.h)
//   --snapshot FILE       snapshot fields in JSON, from "nothing known" (tests/support/snapshot_json.h)
//   --empty               no data at all: the empty snapshot and no documents
//   --cars N              the busy race of the default fixture with N cars (1..64; default 24)
//   --options JSON|FILE   the kind's options (a text starting with "{" is the JSON itself)
//   --geometry FILE, --chat FILE, --heart-rate FILE, --ideal-inputs FILE
//                         documents in their pushed form ("none" removes the document)
//   --size WxH            window size (default: the kind's base size)
//   --lang en|es          overlay language (default en)
//   --edit                the window takes the mouse (layout unlocked)
//   --no-header, --font-scale X, --font-auto, --lap-panel, --lap-rows N   slot flags
//   --clock-ms N          the wall clock (Unix ms) the chat and heart-rate painters read;
//                         default: the fixtures' fixed time
//   --fixtures DIR        folder of the per-kind default fixtures (default: the source tree's)
//   --dump-snapshot FILE  also writes the snapshot used, as JSON (every field)
// Outputs:
//   --out FILE.png        the raw frame, transparent outside the card (default <Kind>.png);
//                         the frame over a neutral backdrop goes beside it as FILE_backdrop.png
//   --check               exit 1 unless the kind's painter drew something beyond the card and
//                         the title strip (with --empty: unless the frame has painted pixels
//                         inside its card, since a kind may show nothing without data)
//   --check-fit           exit 1, saying what is wrong, unless the frame shows the kind's main
//                         value whole (tests/support/main_value.h) and no text crosses the
//                         window's edge: whether the kind reads at that size and font scale
// Scenario (KIND mode): --scenario [SECONDS] (default 60) runs the simulated race
//   (tests/support/snapshot_scenario.h: 12 cars, the player braking into corners and making a
//   pit stop) at 60 Hz through one state bundle, the wall clock moving with it, and renders its
//   last frame; --every N also writes every Nth frame as FILE_NNNNN.png. The race's own track
//   geometry replaces the fixture's; the other documents stay.
//   --until MOMENT        the race runs on past SECONDS (0 when not given) to the first frame of
//                         the player's car at MOMENT: pit-approach (off pit road, 0 to 150 m
//                         before its pit stall), pit-lane (on pit road, 40 m or less before the
//                         stall), pit-stall (in the stall), corner (between a corner's start
//                         and end), corner-exit (outside every corner's zone, 25 to 60 m past a
//                         corner's end, where the corner coach shows the corner left, its scores
//                         eased in); an error when it never comes
//   --player-pit-lap N    the lap the player stops on (default 2; 0: no stop). Cars stopping
//                         before it show the pit lane's ends, e.g. --player-pit-lap 4

#include <cairo.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/numeric.h"
#include "qv_overlays/src/draw/canvas_cairo.h"
#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/paint/paint.h"
#include "qv_overlays/src/painters/pithelper.h"
#include "tests/support/demo_scene.h"
#include "tests/support/main_value.h"
#include "tests/support/paint_fixture.h"
#include "tests/support/snapshot_json.h"
#include "tests/support/snapshot_scenario.h"
#include "tests/support/text_boxes.h"

namespace {

using namespace qv;
using qvtest::PaintFixture;

[[noreturn]] void fail(const std::string& message, int code = 1) {
  std::fprintf(stderr, "overlay_render: %s\n", message.c_str());
  std::exit(code);
}

std::optional<OverlayKind> parse_kind(std::string_view text) {
  int n = -1;
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    n = text.size() <= 2 ? std::stoi(std::string(text)) : -1;
  } else {
    for (std::size_t k = 0; k < kOverlayKindCount; ++k) {
      const std::string_view name = kOverlayKindNames[k];
      if (name.size() == text.size() &&
          std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        n = static_cast<int>(k);
      }
    }
  }
  if (n < 0 || n >= static_cast<int>(kOverlayKindCount)) return std::nullopt;
  return static_cast<OverlayKind>(n);
}

std::string read_text_or_fail(const std::string& path) {
  const auto text = platform::ReadFile(path);
  if (!text) fail("cannot read " + path);
  return *text;
}

nlohmann::json read_json_or_fail(const std::string& arg) {
  const std::string text = !arg.empty() && arg.front() == '{' ? arg : read_text_or_fail(arg);
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) fail(arg + ": not valid JSON");
  return j;
}

template <class Doc>
void load_document(const std::string& path, std::shared_ptr<const Doc>& out,
                   std::shared_ptr<const Doc> (*parse)(std::string_view)) {
  if (path == "none") {
    out.reset();
    return;
  }
  out = parse(read_text_or_fail(path));
  if (!out) fail(path + ": not a valid document");
}

// ---- Rendering ------------------------------------------------------------------------------

int pixels(float v) { return std::clamp(platform::saturating_round<int>(v), 1, 8192); }

// One frame on a transparent canvas of the fixture's size, painted with `state`. The frame is
// recorded, then replayed onto the canvas: `recording` keeps the calls for the checks.
void render_frame(draw2d::CairoCanvas& canvas, draw2d::RecordingCanvas& recording,
                  const PaintFixture& f, paint::PainterState& state) {
  recording.reset();
  recording.set_svg_available(canvas.svg_available());
  qvtest::PaintFixtureFrame(recording, f, state);
  canvas.clear(draw2d::Color{0, 0, 0, 0});
  recording.replay(canvas);
}

// The calls of a recorded frame beyond the card (its fill and border over the whole window)
// and the title strip's text: what the kind's painter drew.
std::size_t painter_calls(const draw2d::RecordingCanvas& recording, const PaintFixture& f) {
  const draw2d::RectF window{0, 0, f.width, f.height};
  const std::string_view title = paint::overlay_title(f.kind);
  std::size_t n = 0;
  bool card = false, border = false, title_seen = false;
  for (const draw2d::DrawOp& op : recording.ops()) {
    if (const auto* r = std::get_if<draw2d::op::FillRoundedRect>(&op); r && !card && r->rect == window) {
      card = true;
    } else if (const auto* b = std::get_if<draw2d::op::StrokeRoundedRect>(&op);
               b && !border && b->rect == window) {
      border = true;
    } else if (const auto* t = std::get_if<draw2d::op::Text>(&op);
               t && !title_seen && f.slot.show_header && t->text == title) {
      title_seen = true;
    } else {
      ++n;
    }
  }
  return n;
}

// What keeps a recorded frame from reading whole, one line each: its main value not shown whole,
// texts crossing the window's edge.
std::vector<std::string> fit_faults(const draw2d::RecordingCanvas& recording, const PaintFixture& f) {
  qvtest::TextBoxCanvas boxes;
  recording.replay(boxes);
  const qvtest::Frame frame{f.width, f.height, std::move(boxes.boxes), std::move(boxes.covers)};
  std::vector<std::string> out;
  if (const qvtest::MainValue* value = qvtest::main_value_of(f.kind);
      value && qvtest::main_value_shown(*value, frame) < value->count) {
    out.push_back(fmt::format("{} not shown whole; the frame's texts:{}", value->what, qvtest::describe_texts(frame)));
  }
  for (const qvtest::TextBox& b : frame.boxes) {
    if (!qvtest::contains(draw2d::RectF{0, 0, f.width, f.height}, b.ink, 0.0f)) {
      out.push_back("crosses the window's edge: " + qvtest::describe(b));
    }
  }
  return out;
}

// A neutral checkerboard, so that the card's transparency shows.
void fill_backdrop(cairo_t* cr, int w, int h) {
  constexpr int kCell = 16;
  for (int y = 0; y < h; y += kCell) {
    for (int x = 0; x < w; x += kCell) {
      const bool dark = ((x / kCell) + (y / kCell)) % 2 == 0;
      const double v = dark ? 0.36 : 0.42;
      cairo_set_source_rgb(cr, v, v, v + 0.02);
      cairo_rectangle(cr, x, y, kCell, kCell);
      cairo_fill(cr);
    }
  }
}

bool write_over_backdrop(const draw2d::CairoCanvas& frame, const std::string& path) {
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, frame.width(), frame.height());
  cairo_t* cr = cairo_create(out);
  fill_backdrop(cr, frame.width(), frame.height());
  cairo_set_source_surface(cr, frame.surface(), 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  draw2d::CairoCanvas composed(out);
  cairo_surface_destroy(out);
  return composed.write_png(path);
}

std::string backdrop_path(const std::string& out) {
  const std::string stem = out.size() > 4 && out.ends_with(".png") ? out.substr(0, out.size() - 4) : out;
  return stem + "_backdrop.png";
}

// Whether anything is painted inside the card (the window less the card's rounded corners).
bool painted_inside_card(const draw2d::CairoCanvas& c) {
  const int inset = static_cast<int>(paint::kCardRadius);
  for (int y = inset; y < c.height() - inset; ++y) {
    for (int x = inset; x < c.width() - inset; ++x) {
      if (c.pixel(x, y).a > 0) return true;
    }
  }
  return false;
}

// ---- Scenario moments ------------------------------------------------------------------------

enum class Moment { kAny, kPitApproach, kPitLane, kPitStall, kCorner, kCornerExit };

std::optional<Moment> parse_moment(std::string_view text) {
  if (text == "pit-approach") return Moment::kPitApproach;
  if (text == "pit-lane") return Moment::kPitLane;
  if (text == "pit-stall") return Moment::kPitStall;
  if (text == "corner") return Moment::kCorner;
  if (text == "corner-exit") return Moment::kCornerExit;
  return std::nullopt;
}

// Where the player's car is among the geometry's corners: inside one (start to end), or 25 to
// 60 m past one's end and outside every corner's zone.
bool at_corner_moment(const omb::RuntimeSnapshot& s, const trackmap_geo::TrackGeometry* g, bool exit) {
  if (!g || s.on_track_car == 0 || !(g->length_m > 0) || !std::isfinite(s.player_lap_dist_pct)) return false;
  const float length = g->length_m;
  const auto wrap = [length](float x) {
    const float r = std::fmod(x, length);
    return r < 0 ? r + length : r;
  };
  const float pos = wrap(length * s.player_lap_dist_pct);
  const bool in_zone = trackmap_geo::segment_at(*g, pos).kind == trackmap_geo::CornerLookup::Kind::kCurrent;
  for (const trackmap_geo::TrackCorner& c : g->corners) {
    if (!exit && wrap(pos - c.start_m) <= wrap(c.end_m - c.start_m)) return true;
    if (exit && !in_zone && wrap(pos - c.end_m) >= 25 && wrap(pos - c.end_m) <= 60) return true;
  }
  return false;
}

bool at_moment(const omb::RuntimeSnapshot& s, Moment m, const trackmap_geo::TrackGeometry* g) {
  const std::optional<float> box = pithelper::box_distance_m(s);
  switch (m) {
    case Moment::kAny: return true;
    case Moment::kPitApproach: return s.on_pit_road == 0 && s.in_garage == 0 && box && *box >= 0 && *box <= 150;
    case Moment::kPitLane: return s.on_pit_road != 0 && s.in_pit_stall == 0 && box && *box > 0 && *box <= 40;
    case Moment::kPitStall: return s.in_pit_stall != 0;
    case Moment::kCorner: return at_corner_moment(s, g, false);
    case Moment::kCornerExit: return at_corner_moment(s, g, true);
  }
  return false;
}

// ---- The contact sheet ----------------------------------------------------------------------

// Drops the fixture's data: the snapshot of "nothing known" and no documents.
void make_empty(PaintFixture& f) {
  f.snapshot = qvtest::EmptyPaintFixture(f.kind).snapshot;
  f.geometry.reset();
  f.chat.reset();
  f.heart_rate.reset();
  f.ideal_inputs.reset();
  f.lead_in = {};
}

int render_sheet(const std::filesystem::path& fixtures, std::int64_t clock_ms, bool empty, float scale,
                 const std::string& out) {
  constexpr int kGap = 24, kLabel = 30, kPairGap = 12;
  const int sheet_width = pixels(2600 * scale);
  struct Tile {
    OverlayKind kind;
    PaintFixture fixture;
    int x = 0, y = 0, w = 0, h = 0;
  };
  std::vector<Tile> tiles;
  for (std::size_t k = 0; k < kOverlayKindCount; ++k) {
    std::string error;
    auto f = qvtest::DefaultPaintFixture(static_cast<OverlayKind>(k), fixtures, &error, clock_ms);
    if (!f) fail(error);
    if (empty) make_empty(*f);
    f->width *= scale;
    f->height *= scale;
    f->slot.font_scale = scale;
    Tile t{static_cast<OverlayKind>(k), std::move(*f)};
    t.w = 2 * pixels(t.fixture.width) + kPairGap;
    t.h = pixels(t.fixture.height) + kLabel;
    tiles.push_back(std::move(t));
  }
  // Shelves, in kind order.
  int x = kGap, y = kGap, shelf = 0;
  for (Tile& t : tiles) {
    if (x > kGap && x + t.w > sheet_width - kGap) {
      x = kGap;
      y += shelf + kGap;
      shelf = 0;
    }
    t.x = x;
    t.y = y;
    x += t.w + kGap;
    shelf = std::max(shelf, t.h);
  }
  const int height = y + shelf + kGap;
  draw2d::CairoCanvas sheet(sheet_width, height);
  cairo_t* cr = cairo_create(sheet.surface());
  fill_backdrop(cr, sheet_width, height);
  const auto label_format = draw2d::text_format("Inter", 15, 600, draw2d::TextLayoutMode::SingleLine, false);
  for (Tile& t : tiles) {
    cairo_surface_flush(sheet.surface());
    draw2d::draw_text(sheet, fmt::format("{} {}", static_cast<int>(t.kind), overlay_kind_name(t.kind)),
                      label_format,
                      draw2d::RectF{static_cast<float>(t.x), static_cast<float>(t.y),
                                    static_cast<float>(t.x + t.w), static_cast<float>(t.y + kLabel)},
                      draw2d::Color{1, 1, 1, 0.9f});
    for (int lang = 0; lang < 2; ++lang) {
      OVERLAY_LANGUAGE.store(static_cast<std::uint8_t>(lang));
      draw2d::CairoCanvas frame(pixels(t.fixture.width), pixels(t.fixture.height));
      draw2d::RecordingCanvas recording;
      paint::PainterState state(t.kind);
      qvtest::PaintFixtureLeadIn(t.fixture, state, frame.svg_available());
      render_frame(frame, recording, t.fixture, state);
      cairo_surface_flush(frame.surface());
      cairo_surface_mark_dirty(sheet.surface());
      cairo_set_source_surface(cr, frame.surface(), t.x + lang * (frame.width() + kPairGap), t.y + kLabel);
      cairo_paint(cr);
    }
  }
  OVERLAY_LANGUAGE.store(0);
  cairo_destroy(cr);
  cairo_surface_mark_dirty(sheet.surface());
  if (!sheet.write_png(out)) fail("cannot write " + out);
  std::printf("%s\n", out.c_str());
  return 0;
}

int render_demo(int argc, char** argv, int first) {
  using namespace qv::draw2d;
  std::string out = "overlay_render.png";
  SvgDocumentRef svg;
  BitmapRef image;
  bool svg_on = true;
  for (int i = first; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--out" && has_value) {
      out = argv[++i];
    } else if (arg == "--svg" && has_value) {
      const auto text = platform::ReadFile(argv[++i]);
      if (text) svg = svg_document(*text, 24, 24);
      if (!svg) fail(std::string("cannot read the SVG ") + argv[i]);
    } else if (arg == "--image" && has_value) {
      image = load_bitmap(argv[++i]);
      if (!image) fail(std::string("cannot decode the image ") + argv[i]);
    } else if (arg == "--no-svg") {
      svg_on = false;
    } else {
      fail("usage: overlay_render --demo [--out FILE.png] [--svg FILE.svg] [--image FILE] [--no-svg]", 2);
    }
  }
  CairoCanvas canvas(kDemoSceneWidth, kDemoSceneHeight);
  canvas.set_svg_available(svg_on);
  draw_demo_scene(canvas, svg, image);
  if (!canvas.write_png(out)) fail("cannot write " + out);
  std::printf("%s\n", out.c_str());
  return 0;
}

constexpr const char* kUsage =
    "usage: overlay_render KIND [--fixture FILE] [--snapshot FILE] [--empty] [--cars N] [--options JSON|FILE]\n"
    "                      [--geometry FILE] [--chat FILE] [--heart-rate FILE] [--ideal-inputs FILE]\n"
    "                      [--size WxH] [--lang en|es] [--edit] [--no-header] [--font-scale X]\n"
    "                      [--font-auto] [--lap-panel] [--lap-rows N] [--clock-ms N]\n"
    "                      [--fixtures DIR] [--dump-snapshot FILE] [--out FILE.png] [--check] [--check-fit]\n"
    "                      [--scenario [SECONDS] [--every N] [--until MOMENT] [--player-pit-lap N]]\n"
    "       overlay_render --sheet [--empty] [--scale X] [--fixtures DIR] [--clock-ms N] [--out FILE.png]\n"
    "       overlay_render --demo [--out FILE.png] [--svg FILE.svg] [--image FILE] [--no-svg]\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail(kUsage, 2);
  const std::string_view mode = argv[1];
  if (mode == "--demo") return render_demo(argc, argv, 2);

  std::filesystem::path fixtures = qvtest::PaintFixtureDir();
  std::int64_t clock_ms = qvtest::kFixtureNowMs;
  // The fixtures' documents are stamped against this clock; install it before building them.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--clock-ms") clock_ms = std::strtoll(argv[i + 1], nullptr, 10);
    if (std::string_view(argv[i]) == "--fixtures") fixtures = argv[i + 1];
  }
  qvtest::FixtureClock clock(clock_ms);
  platform::SetClock(&clock);

  if (mode == "--sheet") {
    std::string out = "overlay_sheet.png";
    bool empty = false;
    float scale = 1.0f;
    for (int i = 2; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg == "--out" && i + 1 < argc) {
        out = argv[++i];
      } else if (arg == "--empty") {
        empty = true;
      } else if (arg == "--scale" && i + 1 < argc) {
        scale = std::strtof(argv[++i], nullptr);
        if (!(scale >= 0.5f && scale <= 2.5f)) fail("--scale: 0.5 to 2.5", 2);
      } else if ((arg == "--fixtures" || arg == "--clock-ms") && i + 1 < argc) {
        ++i;
      } else {
        fail(kUsage, 2);
      }
    }
    return render_sheet(fixtures, clock_ms, empty, scale, out);
  }

  const auto kind = parse_kind(mode);
  if (!kind) fail(std::string("unknown overlay kind \"") + argv[1] + "\"\n" + kUsage, 2);

  // The fixture's car count is read before the fixture is made.
  int cars = 24;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--cars") {
      cars = std::atoi(argv[i + 1]);
      if (cars < 1 || cars > 64) fail("--cars: 1 to 64", 2);
    }
  }
  std::string error;
  auto loaded = qvtest::DefaultPaintFixture(*kind, fixtures, &error, clock_ms, cars);
  if (!loaded) fail(error);
  PaintFixture f = std::move(*loaded);
  std::string out = std::string(overlay_kind_name(*kind)) + ".png";
  std::string dump_path;
  bool check = false;
  bool check_fit = false;
  bool empty = false;
  bool spanish = false;
  std::optional<double> scenario_seconds;
  int every = 0;
  Moment until = Moment::kAny;
  int player_pit_lap = qvtest::DefaultScenarioRace().player_pit_lap;

  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    auto value = [&]() -> std::string {
      if (!has_value) fail(std::string(arg) + " needs a value", 2);
      return argv[++i];
    };
    if (arg == "--out") {
      out = value();
    } else if (arg == "--fixture") {
      if (std::string e = qvtest::ApplyFixtureFile(f, value()); !e.empty()) fail(e);
    } else if (arg == "--snapshot") {
      const std::string path = value();
      auto snap = qvtest::SnapshotFromJson(read_json_or_fail(path), &error);
      if (!snap) fail(path + ": " + error);
      f.snapshot = *snap;
    } else if (arg == "--cars" && has_value) {
      ++i;  // read above
    } else if (arg == "--empty") {
      make_empty(f);
      empty = true;
    } else if (arg == "--options") {
      const nlohmann::json j = read_json_or_fail(value());
      if (!j.is_object()) fail("--options: expected a JSON object");
      f.options = parse_overlay_options(j.dump());
    } else if (arg == "--geometry") {
      load_document(value(), f.geometry, &trackmap_geo::from_json);
    } else if (arg == "--chat") {
      load_document(value(), f.chat, &chat_state_from_json);
    } else if (arg == "--heart-rate") {
      load_document(value(), f.heart_rate, &heart_rate_from_json);
    } else if (arg == "--ideal-inputs") {
      load_document(value(), f.ideal_inputs, &idealinputs::from_json);
    } else if (arg == "--size") {
      const std::string v = value();
      int w = 0, h = 0;
      if (std::sscanf(v.c_str(), "%dx%d", &w, &h) != 2 || w < 1 || h < 1 || w > 8192 || h > 8192) {
        fail("--size: expected WxH, each 1 to 8192", 2);
      }
      f.width = static_cast<float>(w);
      f.height = static_cast<float>(h);
    } else if (arg == "--lang") {
      const std::string v = value();
      if (v != "en" && v != "es") fail("--lang: en or es", 2);
      spanish = v == "es";
    } else if (arg == "--edit") {
      f.edit = true;
    } else if (arg == "--no-header") {
      f.slot.show_header = 0;
    } else if (arg == "--font-scale") {
      f.slot.font_scale = std::strtof(value().c_str(), nullptr);
      f.slot.font_auto = 0;
    } else if (arg == "--font-auto") {
      f.slot.font_auto = 1;
    } else if (arg == "--lap-panel") {
      f.slot.show_lap_panel = 1;
    } else if (arg == "--lap-rows") {
      f.slot.lap_rows = std::clamp(std::atoi(value().c_str()), -1000, 1000);
    } else if (arg == "--clock-ms" || arg == "--fixtures") {
      value();  // taken above
    } else if (arg == "--dump-snapshot") {
      dump_path = value();
    } else if (arg == "--check") {
      check = true;
    } else if (arg == "--check-fit") {
      check_fit = true;
    } else if (arg == "--scenario") {
      scenario_seconds = 60.0;
      if (has_value && argv[i + 1][0] != '-') scenario_seconds = std::strtod(argv[++i], nullptr);
    } else if (arg == "--every") {
      every = std::max(0, std::atoi(value().c_str()));
    } else if (arg == "--until") {
      const std::string v = value();
      const auto m = parse_moment(v);
      if (!m) fail("--until: pit-approach, pit-lane, pit-stall, corner or corner-exit", 2);
      until = *m;
      if (!scenario_seconds) scenario_seconds = 0.0;
    } else if (arg == "--player-pit-lap") {
      player_pit_lap = std::clamp(std::atoi(value().c_str()), 0, 1000);
    } else {
      fail(std::string("unknown argument ") + std::string(arg) + "\n" + kUsage, 2);
    }
  }
  OVERLAY_LANGUAGE.store(spanish ? 1 : 0);

  draw2d::CairoCanvas canvas(pixels(f.width), pixels(f.height));
  draw2d::RecordingCanvas recording;
  paint::PainterState state(*kind);
  if (scenario_seconds) {
    // The simulated race at 60 Hz through one state bundle, the wall clock moving with it.
    qvtest::RaceConfig config = qvtest::DefaultScenarioRace();
    config.player_pit_lap = player_pit_lap;
    qvtest::SnapshotScenario race(config);
    f.geometry = trackmap_geo::from_json(race.GeometryJson());
    const double seconds = std::clamp(*scenario_seconds, 1.0 / 60.0, 3600.0);
    const int frames = platform::saturating_round<int>(seconds * 60.0);
    const int last = until == Moment::kAny ? frames : 3600 * 60;  // a moment within the hour
    const std::string stem = out.size() > 4 && out.ends_with(".png") ? out.substr(0, out.size() - 4) : out;
    for (int i = 1; i <= last; ++i) {
      f.snapshot = race.Next();
      clock.set_unix_ms(clock_ms + (static_cast<std::int64_t>(i) * 1000) / 60);
      render_frame(canvas, recording, f, state);
      if (every > 0 && i % every == 0) {
        const std::string path = fmt::format("{}_{:05}.png", stem, i);
        if (!canvas.write_png(path)) fail("cannot write " + path);
      }
      if (i >= frames && at_moment(f.snapshot, until, f.geometry.get())) break;
    }
    if (!at_moment(f.snapshot, until, f.geometry.get())) fail("the race never came to the moment given with --until");
    std::printf("scenario: %.3f s\n", f.snapshot.session_time);
  } else {
    // A kind that reads speeds from successive frames sees them through the fixture's lead-in.
    qvtest::PaintFixtureLeadIn(f, state, canvas.svg_available());
    render_frame(canvas, recording, f, state);
  }

  if (!dump_path.empty() &&
      !platform::WriteFileAtomically(dump_path, qvtest::SnapshotToJson(f.snapshot).dump(2) + "\n")) {
    fail("cannot write " + dump_path);
  }
  if (!canvas.write_png(out)) fail("cannot write " + out);
  const std::string backdrop = backdrop_path(out);
  if (!write_over_backdrop(canvas, backdrop)) fail("cannot write " + backdrop);
  std::printf("%s\n%s\n", out.c_str(), backdrop.c_str());
  const std::string name(overlay_kind_name(*kind));
  if (check && empty && !painted_inside_card(canvas)) fail(name + ": nothing painted inside the card");
  if (check && !empty && painter_calls(recording, f) == 0) {
    fail(name + ": the painter drew nothing beyond the card and the title");
  }
  if (check_fit) {
    const std::vector<std::string> faults = fit_faults(recording, f);
    if (!faults.empty()) {
      std::string message = fmt::format("{} ({}x{}, font scale {}):", name, pixels(f.width), pixels(f.height),
                                        f.slot.font_scale);
      for (const std::string& fault : faults) message += "\n  " + fault;
      fail(message);
    }
  }
  return 0;
}
