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
// the drawing layer places it, under the transform and inside the clip in force
// (tests/support/text_boxes.h).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "qv_overlays/src/overlay_kind.h"
#include "tests/support/text_boxes.h"

namespace {
using namespace qv;
using draw2d::RectF;
using qvtest::Case;
using qvtest::Cover;
using qvtest::Frame;
using qvtest::OptionSet;
using qvtest::TextBox;
using qvtest::case_name;
using qvtest::contains;
using qvtest::describe;
using qvtest::every_kind;
using qvtest::intersect;
using qvtest::paint_case;

// Ink boxes are whole pixels, rounded outwards: two texts whose boxes share less than this much
// in either direction do not touch.
constexpr float kTouch = 1.0f;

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

// Each kind's sets (OptionSet); a kind without such options has no entry.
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

// ---- The check ------------------------------------------------------------------------------

// The tables of the field are also seen with the largest field (64 entries).
bool lists_the_field(OverlayKind kind) {
  return kind == OverlayKind::Standings || kind == OverlayKind::Relative;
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

INSTANTIATE_TEST_SUITE_P(EveryKind, TextFit, ::testing::ValuesIn(every_kind()),
                         [](const ::testing::TestParamInfo<OverlayKind>& info) {
                           return std::string(overlay_kind_name(info.param));
                         });

}  // namespace
