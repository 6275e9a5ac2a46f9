/*
 * Paints one frame of an overlay kind under a chosen language, scale and option set, and reports
 * where its texts and fills landed. paint_case prepares the fixture, paints it into a recording
 * and replays that into a TextBoxCanvas, whose boxes and covers become the Frame. The rectangle
 * helpers serve that canvas and the checks on its result, while the describing functions build
 * failure messages.
 */
#include "tests/support/text_boxes.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fmt/format.h"
#include "platform/file_io.h"
#include "qv_overlays/src/paint/info_bar.h"
#include "qv_overlays/src/paint/painter_state.h"
#include "tests/support/paint_fixture.h"
#include "tests/support/painter_harness.h"

namespace qvtest {

using namespace qv;

// Takes the extremes of the four mapped corners, because a rotation or mirroring changes which
// corner is leftmost or topmost. Mirrored in x, the rectangle 0, 0 .. 10, 20 becomes -10, 0 .. 0,
// 20.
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

// Rectangles that don't meet give an inverted result: spans 0..10 and 20..30 yield left 20 and
// right 10. Callers must test it with empty_rect before using it.
RectF intersect(RectF a, RectF b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
          std::min(a.bottom, b.bottom)};
}

bool empty_rect(RectF r) { return !(r.right > r.left && r.bottom > r.top); }

bool contains(RectF outer, RectF inner, float slack) {
  return inner.left >= outer.left - slack && inner.top >= outer.top - slack &&
         inner.right <= outer.right + slack && inner.bottom <= outer.bottom + slack;
}

std::string describe(const TextBox& b) {
  return fmt::format("\"{}\" [{:.1f}, {:.1f} .. {:.1f}, {:.1f}]", b.text, b.ink.left, b.ink.top,
                     b.ink.right, b.ink.bottom);
}

std::shared_ptr<const OverlayOptions> options_with(OverlayKind kind, const OptionSet& set) {
  nlohmann::json options = nlohmann::json::object();
  const auto path = qvtest::PaintFixtureDir() / (std::string(overlay_kind_name(kind)) + ".json");
  if (std::filesystem::exists(path)) {
    const auto text = platform::ReadFile(path);
    const nlohmann::json file = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    if (file.is_object() && file.contains("options")) options = file["options"];
  }
  // Keys of the set replace fixture keys of the same name, and a nested object is replaced whole
  // rather than merged. The bars come later still, so they win over both.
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

// Names only what differs from the defaults after the language and scale: Spanish at 1.5 with a
// scaled window reads as the kind followed by "es scale 1.5", and 24 cars go unmentioned.
std::string case_name(OverlayKind kind, const Case& c) {
  return fmt::format("{} {} {} {}{}{}{}{}", overlay_kind_name(kind), c.spanish ? "es" : "en",
                     c.window_scaled ? "scale" : "font scale", c.scale,
                     c.width > 0 && c.height > 0 ? fmt::format(" in {}x{}", c.width, c.height) : "",
                     c.options ? fmt::format(" ({})", c.options->name) : "",
                     c.empty ? " empty" : "",
                     c.cars != 24 ? fmt::format(" {} cars", c.cars) : "");
}


// A fixture that fails to load marks the test as failed and gives an empty Frame, so callers still
// get a value. The language stays switched until the function returns, which covers the lead-in as
// well as the frame.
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
  if (c.width > 0 && c.height > 0) {
    f->width = c.width;
    f->height = c.height;
  }
  // As a user scales an overlay: the window and its text together, or the text alone.
  if (c.window_scaled) {
    // Applied after a window size from the case, so a width of 300 at scale 1.5 becomes 450.
    f->width *= c.scale;
    f->height *= c.scale;
  }
  f->slot.font_scale = c.scale;
  f->slot.font_auto = 0;
  paint::PainterState state(kind);
  // The lead-in runs on the same painter state as the measured frame and must come first, since
  // the frame is painted with whatever state it leaves.
  qvtest::PaintFixtureLeadIn(*f, state, false);
  draw2d::RecordingCanvas recording;
  recording.set_svg_available(false);
  qvtest::PaintFixtureFrame(recording, *f, state);
  TextBoxCanvas boxes;
  recording.replay(boxes);
  return {f->width, f->height, std::move(boxes.boxes), std::move(boxes.covers)};
}

std::string describe_texts(const Frame& frame) {
  std::string out;
  for (const TextBox& b : frame.boxes) out += "\n    " + describe(b);
  return out.empty() ? "\n    (no text)" : out;
}

std::vector<OverlayKind> every_kind() {
  std::vector<OverlayKind> out;
  for (std::size_t k = 0; k < kOverlayKindCount; ++k) out.push_back(static_cast<OverlayKind>(k));
  return out;
}

}  // namespace qvtest
