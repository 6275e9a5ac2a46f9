// What a user reads in every overlay kind, in both languages, with its default fixture and with
// no data: scaled by 1, 1.5, 2 and 2.5 (the window and its text together), and at font scales
// 1.5, 2 and 2.5 in the kind's default window (a driver turns the font up without resizing the
// window); each with the kind's default options and with every option that adds a column, a
// row or a section (kOptionSets). Every text lies whole inside the window, no text is drawn
// over another or under a fill drawn after it, two texts side by side on a line keep a gap, and
// a block's header is never drawn without a row of its block under it.
//
// The texts are taken from the recorded drawing calls of one frame (after the fixture's lead-in)
// and measured where they put ink: the ink box of the shaped text, placed in its layout box as
// the drawing layer places it, under the transform and inside the clip in force.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fmt/format.h"
#include "platform/file_io.h"
#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/draw/text_engine.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/overlay_kind.h"
#include "qv_overlays/src/paint/info_bar.h"
#include "qv_overlays/src/paint/painter_state.h"
#include "tests/support/paint_fixture.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
using draw2d::Matrix;
using draw2d::PointF;
using draw2d::RectF;

// Ink boxes are whole pixels, rounded outwards: two texts whose boxes share less than this much
// in either direction do not touch.
constexpr float kTouch = 1.0f;

struct TextBox {
  std::string text;
  RectF ink;                       // in window pixels, inside the clip
  draw2d::TextFormatRef format;
  bool clipped = false;            // the clip cut part of its ink away
  std::size_t order = 0;           // when it was drawn among the texts and fills
};

// A fill (a row's background, a car marker's disc, a badge). An opaque one hides what is under
// it: a car marker drawn over the marker of the car just behind it hides that one's number.
struct Cover {
  RectF box;  // its bounding box, in window pixels
  std::size_t order = 0;
  bool opaque = true;
};

RectF bounds_under(const Matrix& m, RectF r) {
  const PointF corners[] = {m.apply({r.left, r.top}), m.apply({r.right, r.top}),
                            m.apply({r.left, r.bottom}), m.apply({r.right, r.bottom})};
  RectF out{corners[0].x, corners[0].y, corners[0].x, corners[0].y};
  for (const PointF& p : corners) {
    out.left = std::min(out.left, p.x);
    out.top = std::min(out.top, p.y);
    out.right = std::max(out.right, p.x);
    out.bottom = std::max(out.bottom, p.y);
  }
  return out;
}

RectF intersect(RectF a, RectF b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
          std::min(a.bottom, b.bottom)};
}

bool empty_rect(RectF r) { return !(r.right > r.left && r.bottom > r.top); }

// A canvas that keeps only where each text puts its ink.
class TextBoxCanvas final : public draw2d::Canvas {
 public:
  std::vector<TextBox> boxes;
  std::vector<Cover> covers;

  void clear(draw2d::Color) override {}
  void fill_rect(RectF r, draw2d::Color c) override { cover(r, c); }
  void stroke_rect(RectF, draw2d::Color, float) override {}
  void fill_rounded_rect(RectF r, float, float, draw2d::Color c) override { cover(r, c); }
  void stroke_rounded_rect(RectF, float, float, draw2d::Color, float) override {}
  void fill_ellipse(PointF centre, float rx, float ry, draw2d::Color c) override {
    cover({centre.x - rx, centre.y - ry, centre.x + rx, centre.y + ry}, c);
  }
  void stroke_ellipse(PointF, float, float, draw2d::Color, float) override {}
  void draw_line(PointF, PointF, draw2d::Color, float, draw2d::LineCap) override {}
  void fill_path(const draw2d::Path&, draw2d::Color) override {}
  void stroke_path(const draw2d::Path&, draw2d::Color, float) override {}
  void push_clip(RectF r, bool) override {
    const RectF device = bounds_under(transform_, r);
    clips_.push_back(clips_.empty() ? device : intersect(clips_.back(), device));
  }
  void pop_clip() override {
    if (!clips_.empty()) clips_.pop_back();
  }
  void set_transform(const Matrix& m) override { transform_ = m; }
  Matrix transform() const override { return transform_; }
  void draw_text_in(std::string_view text, const draw2d::TextFormatRef& format, RectF rect,
                    draw2d::Color c) override {
    if (c.a <= 0.0f || text.empty()) return;
    add(std::string(text), format, bounds_under(transform_, ink_of(format, text, rect)));
  }
  void draw_text_block(const draw2d::TextBlockRef& block, PointF origin, draw2d::Color) override {
    if (!block) return;
    const RectF r{origin.x, origin.y, origin.x + block->width(), origin.y + block->height()};
    add(block->text(), block->format(), bounds_under(transform_, r));
  }
  void draw_bitmap(const draw2d::BitmapRef&, RectF, float, RectF) override {}
  void fill_mask(const draw2d::BitmapRef&, PointF, draw2d::Color) override {}
  bool svg_available() const override { return false; }
  void draw_svg(const draw2d::SvgDocumentRef&, std::optional<draw2d::Color>) override {}

 private:
  // The ink box of `text` laid out in `rect` as draw_text places it.
  static RectF ink_of(const draw2d::TextFormatRef& format, std::string_view text, RectF rect) {
    const bool one_line = format->mode() == draw2d::TextLayoutMode::SingleLine;
    const float box_width = one_line ? 0.0f : rect.width();
    const draw2d::text_engine::ShapeSummary s =
        draw2d::text_engine::summarize_shape(format, text, box_width, false);
    float x = rect.left, y = rect.top;
    if (format->mode() == draw2d::TextLayoutMode::Centered) {
      y += (rect.height() - s.logical_h) / 2;
    } else if (one_line && format->trailing()) {
      x = rect.right - s.logical_x - s.logical_w;
    }
    const auto& ink = s.ink;
    return {x + static_cast<float>(ink[0]), y + static_cast<float>(ink[1]),
            x + static_cast<float>(ink[0] + ink[2]), y + static_cast<float>(ink[1] + ink[3])};
  }

  void cover(RectF r, draw2d::Color c) {
    if (c.a <= 0.0f) return;
    RectF box = bounds_under(transform_, r);
    if (!clips_.empty()) box = intersect(box, clips_.back());
    if (empty_rect(box)) return;
    covers.push_back({box, order_++, c.a >= 1.0f});
  }

  void add(std::string text, draw2d::TextFormatRef format, RectF ink) {
    if (empty_rect(ink)) return;  // a text without ink (spaces)
    TextBox b{std::move(text), ink, std::move(format), false, order_++};
    if (!clips_.empty()) {
      const RectF kept = intersect(ink, clips_.back());
      if (empty_rect(kept)) return;
      b.clipped = kept != ink;
      b.ink = kept;
    }
    boxes.push_back(std::move(b));
  }

  Matrix transform_ = Matrix::identity();
  std::vector<RectF> clips_;
  std::size_t order_ = 0;
};

bool contains(RectF outer, RectF inner, float slack) {
  return inner.left >= outer.left - slack && inner.top >= outer.top - slack &&
         inner.right <= outer.right + slack && inner.bottom <= outer.bottom + slack;
}

std::string describe(const TextBox& b) {
  return fmt::format("\"{}\" [{:.1f}, {:.1f} .. {:.1f}, {:.1f}]", b.text, b.ink.left, b.ink.top,
                     b.ink.right, b.ink.bottom);
}

// ---- Headers --------------------------------------------------------------------------------

// A block's header as the kind draws it: the title of a Fuel section, a Standings class line.
// Recognised by the format it is set in (font, size at scale 1, weight, alignment).
struct HeaderFormat {
  OverlayKind kind;
  std::string_view family;
  float size;
  std::int32_t weight;
  bool trailing;
  // Texts in that format that head no rows of text: the Fuel level block's title, whose first
  // row is the level bar.
  std::initializer_list<std::string_view> not_headers;
};
const HeaderFormat kHeaderFormats[] = {
    {OverlayKind::Fuel, "Barlow", 11, 600, false, {"FUEL", "COMBUSTIBLE"}},  // section titles
    {OverlayKind::Standings, "Inter", 10, 400, true, {}},  // a class line's field (count, SoF)
};

bool is_header(OverlayKind kind, float scale, const TextBox& b) {
  if (!b.format) return false;
  const draw2d::TextFormatKey& k = b.format->key();
  return std::any_of(std::begin(kHeaderFormats), std::end(kHeaderFormats), [&](const HeaderFormat& h) {
    return h.kind == kind && k.family == h.family && k.weight == h.weight &&
           k.trailing == h.trailing && std::fabs(k.size - h.size * scale) < 1e-3f &&
           std::find(h.not_headers.begin(), h.not_headers.end(), b.text) == h.not_headers.end();
  });
}

// ---- The options that add a column or a section ---------------------------------------------

// Options a kind draws more with than with its defaults: every column, row or section option
// turned on together, and the layouts that set the sections side by side. Each set is added to
// the kind's fixture options; a kind without such options has no entry.
struct OptionSet {
  OverlayKind kind;
  std::string_view name;
  std::string_view json;
  // Also the header and footer bars of a leaderboard, each with every item.
  bool bars = false;
};
const OptionSet kOptionSets[] = {
    {OverlayKind::Fuel, "every entry",
     R"({"showAvg10": true, "showLastLap": true, "showQual": true, "historyRows": 16})"},
    {OverlayKind::Fuel, "horizontal", R"({"layoutMode": "horizontal"})"},
    {OverlayKind::Fuel, "horizontal, every entry",
     R"({"layoutMode": "horizontal", "showAvg10": true, "showLastLap": true, "showQual": true,
         "historyRows": 16})"},
    {OverlayKind::Relative, "every column",
     R"({"showLap": true, "showFastest": true, "showLast": true, "showCompound": true,
         "showIratingChange": true, "showPositionChange": true, "showP2P": true})"},
    {OverlayKind::Relative, "bars", "{}", true},
    {OverlayKind::Standings, "every column",
     R"({"showBrand": true, "showCountry": true, "showLap": true, "showPositionChange": true,
         "showCompound": true, "showP2P": true, "showAvgLap": true, "showLapDeltas": true,
         "lapDeltasCount": 5})"},
    {OverlayKind::Standings, "bars", "{}", true},
    {OverlayKind::InputTelemetry, "every trace",
     R"({"showTrail": true, "showIdeal": true, "traceClutch": true})"},
    {OverlayKind::Weather, "every row", R"({"showPrecipitation": true})"},
    {OverlayKind::Weather, "horizontal", R"({"layoutMode": "horizontal", "showPrecipitation": true})"},
    {OverlayKind::Weather, "horizontal full",
     R"({"layoutMode": "horizontal", "horizontalMode": "full", "showPrecipitation": true})"},
    {OverlayKind::Wind, "compact", R"({"style": "compact"})"},
    {OverlayKind::Tachometer, "rpm text", R"({"showRpmText": true})"},
    {OverlayKind::Flag, "double flag", R"({"doubleFlag": true})"},
    {OverlayKind::LapTimer, "every row",
     R"({"showAllTime": true, "allTimeBestSeconds": 88.5, "historyRows": 15})"},
    {OverlayKind::LapTimer, "every row, chart",
     R"({"showAllTime": true, "allTimeBestSeconds": 88.5, "historyRows": 15,
         "historyStyle": "chart"})"},
    {OverlayKind::InfoBar, "every item",
     R"({"BrakeBias": true, "LocalTime": true, "TrackWetness": true, "Precipitation": true,
         "AirTemp": true, "Wind": true, "TrackName": true})"},
    {OverlayKind::FasterCarsBehind, "five rows", R"({"numDrivers": 5})"},
    {OverlayKind::PitlaneHelper, "exit inputs",
     R"({"showExitInputs": true, "exitClutch": true, "inputsPhase": "always",
         "showPastPitBox": true})"},
    {OverlayKind::Battle, "speed", R"({"showSpeed": true})"},
    {OverlayKind::TrackMap, "corner labels", R"({"showCornerLabels": true})"},
    {OverlayKind::CornerCoach, "value", R"({"showValue": true})"},
};

// The kind's fixture options with the set's added.
std::shared_ptr<const OverlayOptions> options_with(OverlayKind kind, const OptionSet& set) {
  nlohmann::json options = nlohmann::json::object();
  const auto path = qvtest::PaintFixtureDir() / (std::string(overlay_kind_name(kind)) + ".json");
  if (std::filesystem::exists(path)) {
    const auto text = platform::ReadFile(path);
    const nlohmann::json file = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    if (file.is_object() && file.contains("options")) options = file["options"];
  }
  options.update(nlohmann::json::parse(set.json));
  if (set.bars) {
    options["showHeaderBar"] = true;
    options["showFooterBar"] = true;
    for (std::size_t i = 0; i < info_bar::kInfoBarItemCount; ++i) {
      const std::string item(info_bar::item_name(static_cast<info_bar::InfoBarItem>(i)));
      options["hb" + item] = true;
      options["fb" + item] = true;
    }
  }
  return parse_overlay_options(options.dump());
}

// ---- The check ------------------------------------------------------------------------------

struct Case {
  bool spanish;
  float scale;
  bool empty;
  int cars = 24;  // the fixture race's entries
  // The window grows with the font; else it keeps the kind's default size.
  bool window_scaled = true;
  const OptionSet* options = nullptr;  // none: the fixture's options
};

// The tables of the field are also seen with the largest field (64 entries).
bool lists_the_field(OverlayKind kind) {
  return kind == OverlayKind::Standings || kind == OverlayKind::Relative;
}

std::string case_name(OverlayKind kind, const Case& c) {
  return fmt::format("{} {} {} {}{}{}{}", overlay_kind_name(kind), c.spanish ? "es" : "en",
                     c.window_scaled ? "scale" : "font scale", c.scale,
                     c.options ? fmt::format(" ({})", c.options->name) : "",
                     c.empty ? " empty" : "",
                     c.cars != 24 ? fmt::format(" {} cars", c.cars) : "");
}

// What one frame drew: its window, its texts and its fills.
struct Frame {
  float width = 0, height = 0;
  std::vector<TextBox> boxes;
  std::vector<Cover> covers;
};

// One frame of the kind's fixture at the case's language and scale, its texts measured.
Frame paint_case(OverlayKind kind, const Case& c) {
  qvtest::ScopedOverlayLanguage language(c.spanish);
  std::string error;
  std::optional<qvtest::PaintFixture> f = qvtest::DefaultPaintFixture(
      kind, qvtest::PaintFixtureDir(), &error, qvtest::kFixtureNowMs, c.cars);
  if (!f) {
    ADD_FAILURE() << error;
    return {};
  }
  if (c.empty) {
    // No data at all, in the kind's window, slot and options (as the render tool's sheet).
    f->snapshot = qvtest::EmptyPaintFixture(kind).snapshot;
    f->geometry.reset();
    f->chat.reset();
    f->heart_rate.reset();
    f->ideal_inputs.reset();
    f->lead_in = {};
  }
  if (c.options) f->options = options_with(kind, *c.options);
  // As a user scales an overlay: the window and its text together, or the text alone.
  if (c.window_scaled) {
    f->width *= c.scale;
    f->height *= c.scale;
  }
  f->slot.font_scale = c.scale;
  f->slot.font_auto = 0;
  paint::PainterState state(kind);
  qvtest::PaintFixtureLeadIn(*f, state, false);
  draw2d::RecordingCanvas recording;
  recording.set_svg_available(false);
  qvtest::PaintFixtureFrame(recording, *f, state);
  TextBoxCanvas boxes;
  recording.replay(boxes);
  return {f->width, f->height, std::move(boxes.boxes), std::move(boxes.covers)};
}

// Whether an opaque fill drawn after `under` and no later than `over` hides all that the two
// texts share: the later one is then seen on the fill, not across the earlier text (a car
// marker drawn over the marker of a car just behind it, labels and all).
bool hidden_between(const TextBox& under, const TextBox& over, RectF common,
                    const std::vector<Cover>& covers) {
  return std::any_of(covers.begin(), covers.end(), [&](const Cover& c) {
    return c.opaque && c.order > under.order && c.order < over.order &&
           contains(c.box, common, kTouch);
  });
}

// Whether the text lies on an opaque fill drawn before it (a marker's disc, a badge).
bool on_own_fill(const TextBox& text, const std::vector<Cover>& covers) {
  return std::any_of(covers.begin(), covers.end(), [&](const Cover& c) {
    return c.opaque && c.order < text.order && contains(c.box, text.ink, kTouch);
  });
}

// A fill drawn after `text` over part of its ink (a row's background over a wrapped title),
// other than a marker drawn over a marker: an opaque fill over a text on a fill of its own.
const Cover* fill_over(const TextBox& text, const std::vector<Cover>& covers) {
  const bool own_fill = on_own_fill(text, covers);
  for (const Cover& c : covers) {
    if (c.order < text.order || (c.opaque && own_fill)) continue;
    const RectF common = intersect(c.box, text.ink);
    if (common.width() > kTouch && common.height() > kTouch) return &c;
  }
  return nullptr;
}

// Two texts side by side on one line (sharing at least half the lower one's height) keep a gap
// of this much of the smaller font's size between their ink: a space's width is about a
// quarter of it. A text on a fill of its own (a marker's number, a badge) is set apart by it.
constexpr float kGapOfFont = 0.15f;

bool too_close_on_a_line(const TextBox& a, const TextBox& b) {
  const float shared = std::min(a.ink.bottom, b.ink.bottom) - std::max(a.ink.top, b.ink.top);
  if (shared < 0.5f * std::min(a.ink.height(), b.ink.height())) return false;
  const float apart = std::max(a.ink.left, b.ink.left) - std::min(a.ink.right, b.ink.right);
  const float font = std::min(a.format ? a.format->pixel_size() : 0.0f,
                              b.format ? b.format->pixel_size() : 0.0f);
  return apart > -kTouch && apart < kGapOfFont * font;
}

// What is wrong in one frame, one line each.
std::vector<std::string> faults(OverlayKind kind, float scale, const Frame& frame) {
  const float width = frame.width, height = frame.height;
  const std::vector<TextBox>& boxes = frame.boxes;
  std::vector<std::string> out;
  for (const TextBox& b : boxes) {
    if (b.ink.left < 0 || b.ink.top < 0 || b.ink.right > width || b.ink.bottom > height) {
      out.push_back("crosses the window's edge: " + describe(b));
    }
    if (const Cover* c = fill_over(b, frame.covers)) {
      out.push_back(fmt::format("under a later fill [{:.1f}, {:.1f} .. {:.1f}, {:.1f}]: {}",
                                c->box.left, c->box.top, c->box.right, c->box.bottom, describe(b)));
    }
  }
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    for (std::size_t j = i + 1; j < boxes.size(); ++j) {
      const RectF common = intersect(boxes[i].ink, boxes[j].ink);
      if (common.width() > kTouch && common.height() > kTouch &&
          !hidden_between(boxes[i], boxes[j], common, frame.covers)) {
        out.push_back("drawn over each other: " + describe(boxes[i]) + " and " + describe(boxes[j]));
      } else if (too_close_on_a_line(boxes[i], boxes[j]) &&
                 !on_own_fill(boxes[i], frame.covers) && !on_own_fill(boxes[j], frame.covers)) {
        out.push_back("no gap between: " + describe(boxes[i]) + " and " + describe(boxes[j]));
      }
    }
  }
  // A header needs a row of its block under it: a text that is not a header, starts below the
  // header's middle, no further than two of the header's lines below it, above the next header,
  // and ends inside the window. (A line at the window's foot, such as a table's estimate line,
  // is not a row of the last block.)
  for (const TextBox& h : boxes) {
    if (!is_header(kind, scale, h)) continue;
    const float middle = (h.ink.top + h.ink.bottom) / 2;
    float reach = h.ink.bottom + 2 * h.format->pixel_size();
    for (const TextBox& o : boxes) {
      if (&o != &h && is_header(kind, scale, o) && o.ink.top > h.ink.bottom) {
        reach = std::min(reach, o.ink.top);
      }
    }
    const bool has_row = std::any_of(boxes.begin(), boxes.end(), [&](const TextBox& o) {
      return !is_header(kind, scale, o) && o.ink.top > middle && o.ink.top < reach &&
             o.ink.bottom <= height;
    });
    if (!has_row) out.push_back("a header without its rows: " + describe(h));
  }
  return out;
}

class TextFit : public ::testing::TestWithParam<OverlayKind> {};

TEST_P(TextFit, EveryTextWholeApartAndHeadersWithRows) {
  const OverlayKind kind = GetParam();
  std::vector<const OptionSet*> option_sets = {nullptr};
  for (const OptionSet& set : kOptionSets) {
    if (set.kind == kind) option_sets.push_back(&set);
  }
  std::vector<Case> cases;
  for (const OptionSet* options : option_sets) {
    for (const bool empty : {false, true}) {
      for (const bool spanish : {false, true}) {
        for (const float scale : {1.0f, 1.5f, 2.0f, 2.5f}) {
          for (const bool window_scaled : {true, false}) {
            if (!window_scaled && scale == 1.0f) continue;  // the same frame
            cases.push_back({spanish, scale, empty, 24, window_scaled, options});
            if (!empty && lists_the_field(kind)) {
              cases.push_back({spanish, scale, false, 64, window_scaled, options});
            }
          }
        }
      }
    }
  }
  for (const Case& c : cases) {
    const Frame frame = paint_case(kind, c);
    const std::vector<std::string> found = faults(kind, c.scale, frame);
    if (found.empty()) continue;
    std::string message;
    for (std::size_t i = 0; i < found.size() && i < 8; ++i) message += "\n  " + found[i];
    if (found.size() > 8) message += fmt::format("\n  ... and {} more", found.size() - 8);
    ADD_FAILURE() << case_name(kind, c) << " (" << frame.width << "x" << frame.height
                  << "):" << message;
  }
}

std::vector<OverlayKind> every_kind() {
  std::vector<OverlayKind> out;
  for (std::size_t k = 0; k < kOverlayKindCount; ++k) out.push_back(static_cast<OverlayKind>(k));
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, TextFit, ::testing::ValuesIn(every_kind()),
                         [](const ::testing::TestParamInfo<OverlayKind>& info) {
                           return std::string(overlay_kind_name(info.param));
                         });

}  // namespace
