// The Fuel overlay: its rules (capacity, history minimum, units, option reads), each section's
// texts and colours, the sections present or absent by options and data, the column layout,
// the level block, the warming-up state and the status border.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/options.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/fuel.h"
#include "tests/support/painter_harness.h"
#include "tests/support/text_boxes.h"

namespace {
using namespace qv;
using namespace qv::fuel;
namespace op = qv::draw2d::op;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// A window tall enough for every section of fuel_snapshot(), history included.
constexpr float kTallEnough = 900;

// A valid fuel estimate as the engine writes it: lap 12 of a race, 24.5 l in a 60 l tank.
omb::RuntimeSnapshot fuel_snapshot() {
  qvtest::Scene scene;
  omb::RuntimeSnapshot s = scene.snap;
  s.player_lap = 12;
  s.fuel_estimate_valid = 1;
  s.fuel_level_liters = 24.5f;
  s.fuel_max_level_liters = 60.0f;
  s.fuel_level_pct = 24.5f / 60.0f;
  s.fuel_per_lap_liters = 2.5f;
  s.fuel_laps_in_tank = 9.8f;
  s.fuel_laps_remaining = 18.4f;
  s.race_laps_valid = 1;
  s.fuel_history_count = 3;
  s.fuel_history_liters[0] = 2.4f;
  s.fuel_history_liters[1] = 2.7f;
  s.fuel_history_liters[2] = 2.5f;
  s.fuel_smoothed_per_lap_liters = 2.55f;
  s.fuel_avg_3_laps = 2.53f;
  s.fuel_avg_10_laps = 2.5f;
  s.fuel_max_per_lap_liters = 2.7f;
  s.fuel_last_lap_liters = 2.5f;
  s.fuel_qual_per_lap_liters = kNaN;  // the engine always writes NaN
  s.fuel_next_lap = 13;               // the lap after the current one
  s.pit_window_close_lap = 21;
  s.pit_window_open_lap = 14;
  s.fuel_needed = 48.0f;
  s.pit_fuel_to_add_liters = 23.5f;
  s.fuel_enough_to_finish = 0;
  s.fuel_stops_needed = 1;
  s.fuel_target_per_lap_liters = 1.33f;
  s.fuel_at_finish_liters = -21.5f;
  s.fuel_confidence = 2;
  s.fuel_warning_level = 0;
  return s;
}

// The value texts drawn in the row labelled `label` (same rectangle), in order.
std::string value_of(const qvtest::PainterHarness& p, std::string_view label,
                     draw2d::Color* color = nullptr) {
  const auto ops = p.text_ops();
  for (std::size_t i = 0; i + 1 < ops.size(); ++i) {
    if (ops[i].text == label && ops[i + 1].rect.left == ops[i].rect.left &&
        ops[i + 1].rect.top == ops[i].rect.top) {
      if (color) *color = ops[i + 1].color;
      return ops[i + 1].text;
    }
  }
  return "<none>";
}

std::optional<op::Text> find_text(const std::vector<op::Text>& ops, std::string_view text) {
  for (const op::Text& t : ops) {
    if (t.text == text) return t;
  }
  return std::nullopt;
}

// ---- Rules ----------------------------------------------------------------------------------

TEST(FuelRules, ValueTextsInBothUnits) {
  const FuelUnit litres{"L", false};
  const FuelUnit gallons{"gal", true};
  struct Case {
    float litres;
    FuelUnit unit;
    const char* volume;
    const char* signed_volume;
    const char* difference;
  };
  const Case cases[] = {
      {2.95f, litres, "2.95 L", "+2.95 L", "+2.95"},
      {-0.35f, litres, "-0.35 L", "-0.35 L", "-0.35"},
      {0.0f, litres, "0.00 L", "+0.00 L", "+0.00"},
      {3.78541f, gallons, "1.00 gal", "+1.00 gal", "+1.00"},
      {-7.57082f, gallons, "-2.00 gal", "-2.00 gal", "-2.00"},
      {kNaN, litres, "—", "—", "—"},
      {kInf, gallons, "—", "—", "—"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.litres);
    EXPECT_EQ(volume_text(c.litres, c.unit), c.volume);
    EXPECT_EQ(signed_volume_text(c.litres, c.unit), c.signed_volume);
    EXPECT_EQ(difference_text(c.litres, c.unit), c.difference);
  }
  EXPECT_EQ(laps_text(12.44f), "12.4");
  EXPECT_EQ(laps_text(kNaN), "—");  // never the formatter's "nan"
}

TEST(FuelRules, CapacityLapsPerTankAndHistoryMinimum) {
  struct CapCase {
    float max, level, want;
  };
  const CapCase caps[] = {
      {60, 24, 60}, {0, 0.5f, 1}, {0, 30, 30}, {0, 1, 1}, {0, kNaN, 1}, {-5, 12, 12}, {kNaN, 0, 1},
  };
  for (const CapCase& c : caps) {
    SCOPED_TRACE(::testing::Message() << c.max << " / " << c.level);
    EXPECT_EQ(capacity(c.max, c.level), c.want);
  }
  EXPECT_FLOAT_EQ(laps_per_tank(60, 2.5f), 24.0f);
  EXPECT_TRUE(std::isnan(laps_per_tank(60, 0)));
  EXPECT_TRUE(std::isnan(laps_per_tank(60, kNaN)));

  omb::RuntimeSnapshot s = fuel_snapshot();
  s.fuel_history_liters[3] = 0.5f;  // beyond the count: not looked at
  struct MinCase {
    std::int64_t count;
    float first;
    float want;  // NaN: none
  };
  const MinCase mins[] = {
      {3, 2.4f, 2.4f}, {3, kNaN, 2.5f}, {3, 0.0f, 2.5f}, {3, -1.0f, 2.5f},
      {0, 2.4f, kNaN}, {-4, 2.4f, kNaN}, {1, kNaN, kNaN}, {99, 2.4f, 0.5f},
  };
  for (const MinCase& c : mins) {
    SCOPED_TRACE(::testing::Message() << c.count << " first " << c.first);
    s.fuel_history_liters[0] = c.first;
    const float got = history_minimum(s, c.count);
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(FuelRules, OptionReads) {
  struct RowsCase {
    const char* options;
    std::int64_t want;
  };
  const RowsCase rows[] = {
      {"{}", 5},
      {R"({"historyRows": 40})", 16},
      {R"({"historyRows": 2.5})", 5},
      {R"({"tableRows": -3})", 0},
      {R"({"tableRows": 8})", 8},
      {R"({"tableRows": 8, "historyRows": 2.5})", 8},
      {R"({"tableRows": 4.0, "historyRows": "3"})", 5},
  };
  for (const RowsCase& c : rows) {
    SCOPED_TRACE(c.options);
    EXPECT_EQ(history_rows(*parse_overlay_options(c.options)), c.want);
  }
  EXPECT_EQ(section_list(*parse_overlay_options("{}")).size(), 9u);
  const auto some = section_list(*parse_overlay_options(
      R"({"showConsumption": "false", "showPitWindow": false, "showHistory": 0})"));
  EXPECT_EQ(some.size(), 8u);  // only the boolean false leaves a section out
  EXPECT_EQ(std::count(some.begin(), some.end(), FuelSection::kPitWindow), 0);

  EXPECT_EQ(status_color(1), FUEL_AMBER);
  EXPECT_EQ(status_color(2), paint::COLOR_RED);
  for (int w : {0, 5, -1}) EXPECT_EQ(status_color(w), paint::COLOR_GREEN) << w;
}

// ---- Sections -------------------------------------------------------------------------------

TEST(FuelSections, RowsShowTheEnginesFigures) {
  qvtest::PainterHarness p(OverlayKind::Fuel, 320, kTallEnough);
  p.frame(fuel_snapshot());
  draw2d::Color c;
  struct Case {
    const char* label;
    const char* value;
    draw2d::Color color;
  };
  const Case cases[] = {
      {"To go", "18.4", paint::COLOR_TEXT},
      {"On fuel", "9.8", paint::COLOR_TEXT},
      // The planned stop reads the engine's next lap: the lap after the current lap 12.
      {"Pit", "L13–L21", paint::COLOR_TEXT},
      {"Earliest", "L14", paint::COLOR_TEXT},
      {"To finish", "48.00 L", paint::COLOR_TEXT},
      {"Stops", "1", paint::COLOR_TEXT},
      {"Add", "23.50 L", paint::COLOR_TEXT},
      {"Laps/stint", "24.0", paint::COLOR_TEXT},
      {"Consumption", "1.33 L (-1.17 L)", paint::COLOR_RED},
      {"Remaining", "-21.50 L", paint::COLOR_RED},
      {"Level", "24.50 L (41%)", paint::COLOR_TEXT},
      {"CURR", "2.55 L", paint::COLOR_TEXT},
      {"MIN", "2.40 L", paint::COLOR_TEXT},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    EXPECT_EQ(value_of(p, k.label, &c), k.value);
    EXPECT_EQ(c, k.color);
  }
  // Confidence's "Level" comes after the level line's.
  const auto ops = p.text_ops();
  EXPECT_EQ(ops.back().text, "+0.00");  // the newest history entry's difference
  EXPECT_TRUE(p.drew_text("medium"));
  // Not enough fuel: the title turns red, its row does not.
  const std::optional<op::Text> title = find_text(ops, "FUEL REQUIRED");
  ASSERT_NE(title, std::nullopt);
  EXPECT_EQ(title->color, paint::COLOR_RED);
}

TEST(FuelSections, MissingAndBoundaryValues) {
  struct Case {
    const char* what;
    void (*change)(omb::RuntimeSnapshot&);
    const char* label;
    const char* value;
    draw2d::Color color;
  };
  const Case cases[] = {
      {"laps on fuel NaN", [](omb::RuntimeSnapshot& s) { s.fuel_laps_in_tank = kNaN; }, "On fuel",
       "—", paint::COLOR_TEXT},
      {"laps remaining unknown", [](omb::RuntimeSnapshot& s) { s.race_laps_valid = 0; }, "To go",
       "—", paint::COLOR_TEXT},
      {"no planned stop", [](omb::RuntimeSnapshot& s) { s.fuel_next_lap = 0; }, "Pit", "—",
       paint::COLOR_TEXT},
      {"no window", [](omb::RuntimeSnapshot& s) { s.pit_window_open_lap = 0; }, "Earliest", "—",
       paint::COLOR_TEXT},
      {"stops -1", [](omb::RuntimeSnapshot& s) { s.fuel_stops_needed = -1; }, "Stops", "0",
       paint::COLOR_TEXT},
      {"no consumption", [](omb::RuntimeSnapshot& s) { s.fuel_per_lap_liters = 0; }, "Laps/stint",
       "—", paint::COLOR_TEXT},
      {"target equal", [](omb::RuntimeSnapshot& s) { s.fuel_target_per_lap_liters = 2.5f; },
       "Consumption", "2.50 L (+0.00 L)", paint::COLOR_GREEN},
      {"target NaN", [](omb::RuntimeSnapshot& s) { s.fuel_target_per_lap_liters = kNaN; },
       "Consumption", "—", paint::COLOR_TEXT},
      {"target, consumption NaN",
       [](omb::RuntimeSnapshot& s) { s.fuel_per_lap_liters = kNaN; }, "Consumption",
       "1.33 L (—)", paint::COLOR_RED},
      {"finish positive", [](omb::RuntimeSnapshot& s) { s.fuel_at_finish_liters = 1.2f; },
       "Remaining", "+1.20 L", paint::COLOR_GREEN},
      {"finish NaN", [](omb::RuntimeSnapshot& s) { s.fuel_at_finish_liters = kNaN; }, "Remaining",
       "—", paint::COLOR_TEXT},
      {"level NaN", [](omb::RuntimeSnapshot& s) { s.fuel_level_liters = kNaN; }, "Level",
       "— (41%)", paint::COLOR_TEXT},
      {"percentage clamped", [](omb::RuntimeSnapshot& s) { s.fuel_level_pct = 1.7f; }, "Level",
       "24.50 L (100%)", paint::COLOR_TEXT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    omb::RuntimeSnapshot s = fuel_snapshot();
    c.change(s);
    qvtest::PainterHarness p(OverlayKind::Fuel);
    p.frame(s);
    draw2d::Color color;
    EXPECT_EQ(value_of(p, c.label, &color), c.value);
    EXPECT_EQ(color, c.color);
  }
}

TEST(FuelSections, ConfidenceWords) {
  struct Case {
    std::int32_t level;
    const char* english;
    const char* spanish;
    draw2d::Color color;
  };
  const Case cases[] = {
      {3, "high", "alta", paint::COLOR_GREEN},      {2, "medium", "media", paint::COLOR_ACCENT},
      {1, "low", "baja", FUEL_AMBER},               {0, "very low", "muy baja", paint::COLOR_RED},
      {7, "very low", "muy baja", paint::COLOR_RED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    omb::RuntimeSnapshot s = fuel_snapshot();
    s.fuel_confidence = c.level;
    qvtest::PainterHarness p(OverlayKind::Fuel);
    p.frame(s);
    const std::optional<op::Text> t = find_text(p.text_ops(), c.english);
    ASSERT_NE(t, std::nullopt);
    EXPECT_EQ(t->color, c.color);
    qvtest::ScopedOverlayLanguage es(true);
    p.frame(s);
    EXPECT_TRUE(p.drew_text(c.spanish));
  }
}

TEST(FuelSections, ConsumptionGrid) {
  omb::RuntimeSnapshot s = fuel_snapshot();
  s.fuel_history_count = 0;  // no history: MIN is "—"
  const char* only_min =
      R"({"showCurrentLap": false, "showAvg3": false, "showMax": false, "showMin": true,
          "showLapsRemaining": false, "showPitWindow": false, "showFuelRequired": false,
          "showStrategy": false, "showTargetConsumption": false, "showFuelAtFinish": false,
          "showConfidence": false, "showFuelLevel": false})";
  qvtest::PainterHarness p(OverlayKind::Fuel);
  p.frame(s, only_min);
  EXPECT_EQ(p.texts(), (std::vector<std::string>{"CONSUMPTION", "MIN", "—"}));
  EXPECT_FLOAT_EQ(p.text_ops()[0].rect.top, 46);  // no level block: from content_top

  const char* all =
      R"({"showAvg10": true, "showLastLap": true, "showQual": true, "showFuelLevel": false,
          "showLapsRemaining": false})";
  p.frame(fuel_snapshot(), all);
  const auto ops = p.text_ops();
  const std::vector<std::string> labels = {"CURR", "AVG3", "AVG10", "MAX", "MIN", "LAST", "QUAL"};
  const float top = 46 + 16;
  for (std::size_t t = 0; t < labels.size(); ++t) {
    SCOPED_TRACE(labels[t]);
    const std::optional<op::Text> label = find_text(ops, labels[t]);
    ASSERT_NE(label, std::nullopt);
    EXPECT_FLOAT_EQ(label->rect.left, t % 2 == 0 ? 16.0f : 160.0f);  // h = 288 / 2
    EXPECT_LT(label->rect.right, label->rect.left + 144 - 4);  // it gives way to the value
    const std::optional<op::Text> value =
        find_text(ops, labels[t] == std::string("QUAL") ? "—" : "2.50 L");
    (void)value;
    EXPECT_FLOAT_EQ(label->rect.top, top + 18.0f * static_cast<float>(t / 2));
  }
  EXPECT_EQ(value_of(p, "QUAL"), "—");
  for (std::size_t i = 0; i + 1 < ops.size(); ++i) {
    if (ops[i].text == "CURR") {
      // The entry's box: its value ends 8 px before the next column's label.
      EXPECT_EQ(ops[i + 1].rect, (draw2d::RectF{16, top, 152, top + 16}));
    }
  }
  // Four grid rows: the next section (pit window) starts at y + 16 + 72 + 6.
  const std::optional<op::Text> next = find_text(ops, "PIT WINDOW");
  ASSERT_NE(next, std::nullopt);
  EXPECT_FLOAT_EQ(next->rect.top, 46 + 16 + 72 + 6);
}

TEST(FuelSections, HistoryRowsOldestFirstInEitherUnit) {
  omb::RuntimeSnapshot s = fuel_snapshot();
  s.fuel_history_liters[1] = kNaN;  // a missing entry: "—" and a green "—" difference
  struct Case {
    const char* options;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {R"({"historyRows": 5})",
       {"HISTORY", "2.40 L", "-0.10", "—", "—", "last", "2.50 L", "0.00"}},
      {R"({"historyRows": 2})", {"HISTORY", "—", "—", "last", "2.50 L", "0.00"}},
      {R"({"historyRows": 5, "fuelUnits": "gal"})",
       {"HISTORY", "0.63 gal", "-0.03", "—", "—", "last", "0.66 gal", "0.00"}},
      {R"({"historyRows": 0})", {}},
  };
  const std::string only_history =
      R"("showFuelLevel": false, "showLapsRemaining": false, "showConsumption": false,
         "showPitWindow": false, "showFuelRequired": false, "showStrategy": false,
         "showTargetConsumption": false, "showFuelAtFinish": false, "showConfidence": false, )";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    qvtest::PainterHarness p(OverlayKind::Fuel);
    p.frame(s, "{" + only_history + std::string(c.options).substr(1));
    std::vector<std::string> got = p.texts();
    for (std::string& t : got) {
      if (t == "+0.00" || t == "-0.00") t = "0.00";
    }
    EXPECT_EQ(got, c.texts);
    for (const op::Text& t : p.text_ops()) {
      if (t.text == "-0.10" || t.text == "-0.03" || t.text == "—") {
        EXPECT_TRUE(t.color == paint::COLOR_GREEN || t.color == paint::COLOR_TEXT) << t.text;
      }
    }
  }
  // A positive difference is red.
  s.fuel_history_liters[2] = 2.9f;
  qvtest::PainterHarness p(OverlayKind::Fuel);
  p.frame(s, "{" + only_history + R"("historyRows": 1})");
  const std::optional<op::Text> diff = find_text(p.text_ops(), "+0.40");
  ASSERT_NE(diff, std::nullopt);
  EXPECT_EQ(diff->color, paint::COLOR_RED);
  // No history at all: the section draws nothing, not even its title.
  s.fuel_history_count = 0;
  p.frame(s, "{" + only_history + R"("historyRows": 5})");
  EXPECT_TRUE(p.texts().empty());
}

// ---- Layout, level block, warming up, border ---------------------------------------------------

TEST(FuelPaint, ColumnsBySectionCount) {
  struct Case {
    const char* options;
    std::size_t left, right;
    float font_scale = 1;
  };
  const Case cases[] = {
      {R"({"layoutMode": "horizontal"})", 5, 4},
      // A font too large for a section's half of the width: one column, every section in it.
      {R"({"layoutMode": "horizontal"})", 9, 0, 2},
      {R"({"layoutMode": "horizontal"})", 9, 0, 2.5f},
      {R"({"layoutMode": "Horizontal"})", 9, 0},
      {"{}", 9, 0},
      {R"({"layoutMode": "horizontal", "showLapsRemaining": false, "showConsumption": false,
           "showPitWindow": false, "showFuelRequired": false, "showStrategy": false,
           "showTargetConsumption": false, "showConfidence": false})", 1, 1},
      {R"({"layoutMode": "horizontal", "showLapsRemaining": false, "showConsumption": false,
           "showPitWindow": false, "showFuelRequired": false, "showStrategy": false,
           "showTargetConsumption": false, "showConfidence": false, "showHistory": false})", 1, 0},
  };
  const std::vector<std::string> titles = {"LAPS",     "CONSUMPTION", "PIT WINDOW",
                                           "FUEL REQUIRED", "STRATEGY", "TARGET",
                                           "AT FINISH", "CONFIDENCE", "HISTORY"};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.options << " font scale " << c.font_scale);
    qvtest::PainterHarness p(OverlayKind::Fuel, 320, kTallEnough * c.font_scale);
    p.slot.font_scale = c.font_scale;
    p.frame(fuel_snapshot(), c.options);
    std::size_t left = 0, right = 0;
    for (const op::Text& t : p.text_ops()) {
      if (std::find(titles.begin(), titles.end(), t.text) == titles.end()) continue;
      if (t.rect.left == 16 && t.rect.right == (c.right ? 152.0f : 304.0f)) ++left;
      if (t.rect.left == 168 && t.rect.right == 304) ++right;
    }
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(right, c.right);
  }
}

TEST(FuelPaint, LabelsGiveWayToValuesInNarrowColumns) {
  qvtest::PainterHarness p(OverlayKind::Fuel);  // 320 wide: columns of 136 px
  p.frame(fuel_snapshot(), R"({"layoutMode": "horizontal", "showAvg10": true})");
  const auto ops = p.text_ops();
  int rows = 0, labels = 0;
  for (std::size_t i = 1; i < ops.size(); ++i) {
    const op::Text& value = ops[i];
    if (!value.format->trailing()) continue;
    ++rows;
    // The value keeps its whole box; a label (the grid's four-letter ones give way in the
    // narrow grid columns) ends before the value's start.
    const op::Text& label = ops[i - 1];
    if (label.rect.left != value.rect.left || label.rect.top != value.rect.top) continue;
    SCOPED_TRACE(label.text + " / " + value.text);
    ++labels;
    const float value_width = draw2d::text_width(value.format, value.text);
    EXPECT_LE(label.rect.right, value.rect.right - value_width);
    // One line: whole (set as measured) or cut with an ellipsis.
    if (label.format->mode() == draw2d::TextLayoutMode::SingleLine) {
      EXPECT_LE(draw2d::text_width(label.format, label.text), label.rect.width());
    } else {
      EXPECT_EQ(label.format->mode(), draw2d::TextLayoutMode::SingleLineEllipsis);
    }
  }
  EXPECT_GE(rows, 15);
  EXPECT_GE(labels, 12);
}

TEST(FuelPaint, LevelBarAndBorderFollowTheWarning) {
  struct Case {
    std::int32_t warning;
    float max, level;
    draw2d::Color color;
    float fill_right;
  };
  const Case cases[] = {
      {0, 60, 30, paint::COLOR_GREEN, 16 + 288 * 0.5f},
      {1, 60, 30, FUEL_AMBER, 16 + 288 * 0.5f},
      {2, 60, 30, paint::COLOR_RED, 16 + 288 * 0.5f},
      {5, 0, 0.5f, paint::COLOR_GREEN, 16 + 288 * 0.5f},  // capacity 1: half full
      {0, 60, 90, paint::COLOR_GREEN, 304},                // clamped to full
      {0, 60, -3, paint::COLOR_GREEN, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.warning << " " << c.max << " " << c.level);
    omb::RuntimeSnapshot s = fuel_snapshot();
    s.fuel_warning_level = c.warning;
    s.fuel_max_level_liters = c.max;
    s.fuel_level_liters = c.level;
    qvtest::PainterHarness p(OverlayKind::Fuel);
    p.frame(s);
    const auto fills = p.canvas.all<op::FillRoundedRect>();
    ASSERT_EQ(fills.size(), 2u);
    EXPECT_EQ(fills[0].rect, (draw2d::RectF{16, 62, 304, 76}));
    EXPECT_NEAR(fills[1].rect.right, c.fill_right, 1e-3f);
    EXPECT_EQ(fills[1].color, c.color);
    const auto border = p.canvas.all<op::StrokeRoundedRect>();
    ASSERT_EQ(border.size(), 1u);
    EXPECT_EQ(border[0].rect, (draw2d::RectF{0, 0, 320, 560}));
    EXPECT_EQ(border[0].color, c.color);
    EXPECT_EQ(border[0].width, 1.5f);
  }
  qvtest::PainterHarness p(OverlayKind::Fuel);
  p.frame(fuel_snapshot(), R"({"showStatusBorder": false, "showBar": false})");
  EXPECT_TRUE(p.canvas.all<op::StrokeRoundedRect>().empty());
  EXPECT_TRUE(p.canvas.all<op::FillRoundedRect>().empty());
  EXPECT_FLOAT_EQ(find_text(p.text_ops(), "Level")->rect.top, 46 + 16);
}

TEST(FuelPaint, WarmingUpReplacesSectionsAndBorder) {
  omb::RuntimeSnapshot s = fuel_snapshot();
  s.fuel_estimate_valid = 0;
  qvtest::PainterHarness p(OverlayKind::Fuel);
  p.frame(s);
  EXPECT_EQ(p.texts(),
            (std::vector<std::string>{"FUEL", "Level", "24.50 L (41%)", "warming up…"}));
  // Level block: 46 + 16 + 20 + 22 = 104; the line 4 px below it.
  EXPECT_FLOAT_EQ(p.text_ops().back().rect.top, 108);
  EXPECT_TRUE(p.canvas.all<op::StrokeRoundedRect>().empty());

  qvtest::ScopedOverlayLanguage es(true);
  p.frame(s, R"({"showFuelLevel": false})");
  EXPECT_EQ(p.texts(), std::vector<std::string>{"calentando…"});
  EXPECT_FLOAT_EQ(p.text_ops().back().rect.top, 50);
}

TEST(FuelPaint, SpanishLabelsAndGallons) {
  qvtest::ScopedOverlayLanguage es(true);
  qvtest::PainterHarness p(OverlayKind::Fuel, 320, kTallEnough);
  p.frame(fuel_snapshot(), R"({"fuelUnits": "gal", "fuelRequiredMode": "toAdd"})");
  for (const char* word : {"COMBUSTIBLE", "Nivel", "VUELTAS", "Restantes", "Con fuel", "CONSUMO",
                           "VENTANA PITS", "Parar", "Más pronto", "COMB. NECESARIO", "A añadir",
                           "ESTRATEGIA", "Paradas", "Añadir", "Vueltas/stint", "OBJETIVO",
                           "Consumo", "EN META", "Sobrante", "CONFIANZA", "media", "HISTORIAL",
                           "últ.", "CURR", "AVG3", "MAX", "MIN"}) {
    EXPECT_TRUE(p.drew_text(word)) << word;
  }
  EXPECT_EQ(value_of(p, "A añadir"), "6.21 gal");
  EXPECT_EQ(value_of(p, "Nivel"), "6.47 gal (41%)");  // the percentage is unchanged
  p.frame(fuel_snapshot(), R"({"fuelUnits": "GAL"})");
  EXPECT_EQ(value_of(p, "Hasta meta"), "48.00 L");
}

}  // namespace

// ---- What fits the window -------------------------------------------------------------------

namespace layout {

// fuel_snapshot() with a full history of 16 laps.
omb::RuntimeSnapshot long_history() {
  omb::RuntimeSnapshot s = fuel_snapshot();
  s.fuel_history_count = 16;
  for (std::size_t i = 0; i < 16; ++i) s.fuel_history_liters[i] = 2.4f + 0.01f * static_cast<float>(i);
  return s;
}

const std::vector<std::string> kTitles = {"LAPS",     "CONSUMPTION", "PIT WINDOW",
                                          "FUEL REQUIRED", "STRATEGY", "TARGET",
                                          "AT FINISH", "CONFIDENCE", "HISTORY"};

}  // namespace layout

// A section is drawn whole or not at all: no text below the content's bottom. The history,
// the last section, shows as many of its latest entries (of the 8 asked for) as the room left
// holds, oldest first, or nothing when not even one fits. Also at the default size with large
// text.
TEST(FuelPaint, SectionsWholeOrNotAtAll) {
  struct Case {
    float width, height, font_scale;
    const char* options;
    std::size_t entries;  // the history's entries shown
  };
  const Case cases[] = {
      {320, 560, 1, R"({"historyRows": 8})", 0},  // 8 px left under the title strip
      {320, 700, 1, R"({"historyRows": 8})", 7},
      {320, 900, 1, R"({"historyRows": 8})", 8},
      {320, 560, 2.5f, R"({"historyRows": 8})", 0},
      {200, 300, 1, R"({"historyRows": 8})", 0},
      {320, 560, 1.5f, R"({"layoutMode": "horizontal", "historyRows": 8})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " scale " << c.font_scale
                                      << " " << c.options);
    qvtest::PainterHarness p(OverlayKind::Fuel, c.width, c.height);
    p.slot.font_scale = c.font_scale;
    p.frame(layout::long_history(), c.options);
    const auto ops = p.text_ops();
    for (const op::Text& t : ops) EXPECT_LE(t.rect.bottom, c.height - 16) << t.text;
    // The history's entries: the volumes set in its column below its title (the last section).
    const std::optional<op::Text> title = find_text(ops, "HISTORY");
    std::vector<std::string> entries;
    for (const op::Text& t : ops) {
      if (title && t.rect.left == title->rect.left && t.rect.top > title->rect.top && t.text.ends_with(" L")) {
        entries.push_back(t.text);
      }
    }
    EXPECT_EQ(entries.size(), c.entries);
    EXPECT_EQ(title.has_value(), c.entries > 0);
    // The latest: of the 16 entries 2.40 .. 2.55 L, the last ones.
    for (std::size_t k = 0; k < entries.size(); ++k) {
      const std::size_t lap = 16 - entries.size() + k;
      EXPECT_EQ(entries[k], fmt::format("{:.2f} L", 2.4f + 0.01f * static_cast<float>(lap)));
    }
  }
  // Tall enough, every section shows.
  qvtest::PainterHarness p(OverlayKind::Fuel, 320, kTallEnough);
  p.frame(layout::long_history());
  for (const std::string& title : layout::kTitles) EXPECT_TRUE(p.drew_text(title)) << title;
}

// The consumption entries: a value ends at least 8 px × scale before the next column's label,
// and every entry keeps its label; when two columns cannot hold that, the entries stand in one.
TEST(FuelPaint, ConsumptionColumnsStandApart) {
  struct Case {
    bool spanish;
    float width, font_scale;
    std::size_t columns;
  };
  const Case cases[] = {
      {false, 320, 1, 2}, {true, 320, 1, 2}, {false, 200, 1, 2},
      {true, 320, 2.5f, 1}, {false, 320, 2.5f, 1}, {true, 320, 1.5f, 2},
  };
  const std::vector<std::string> labels = {"CURR", "AVG3", "MAX", "MIN"};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.spanish ? "es " : "en ") << c.width << " scale "
                                      << c.font_scale);
    qvtest::ScopedOverlayLanguage language(c.spanish);
    qvtest::PainterHarness p(OverlayKind::Fuel, c.width, 1400);
    p.slot.font_scale = c.font_scale;
    p.frame(fuel_snapshot());
    const auto ops = p.text_ops();
    std::vector<op::Text> entry_labels, values;
    for (std::size_t i = 0; i + 1 < ops.size(); ++i) {
      if (std::find(labels.begin(), labels.end(), ops[i].text) != labels.end()) {
        entry_labels.push_back(ops[i]);
        values.push_back(ops[i + 1]);
      }
    }
    ASSERT_EQ(entry_labels.size(), 4u);  // no label gave way
    std::set<float> lefts;
    for (const op::Text& l : entry_labels) lefts.insert(l.rect.left);
    EXPECT_EQ(lefts.size(), c.columns);
    for (std::size_t t = 0; t < values.size(); ++t) {
      // The value is one line set against its box's right edge.
      const float value_right = values[t].rect.right;
      const float value_left = value_right - draw2d::text_width(values[t].format, values[t].text);
      EXPECT_GE(value_left - entry_labels[t].rect.right, -0.01f) << entry_labels[t].text;
      for (const op::Text& l : entry_labels) {
        if (l.rect.top == values[t].rect.top && l.rect.left > value_left) {
          EXPECT_GE(l.rect.left - value_right, 8 * c.font_scale - 0.01f)
              << values[t].text << " then " << l.text;
        }
      }
    }
  }
}

// The level line's value stays whole with its brackets: the percentage goes when both do not
// fit beside the label (whole or cut), and the level alone stays inside the line; when not even
// that fits, the line is left out whole, label and value.
TEST(FuelPaint, LevelValueWholeOrWithoutItsPercentage) {
  struct Case {
    float width, font_scale;
    const char* value;  // null: no level line
  };
  const Case cases[] = {
      {320, 1, "24.50 L (41%)"}, {200, 1, "24.50 L (41%)"}, {320, 2, "24.50 L (41%)"},
      {320, 2.5f, "24.50 L"},    {200, 2.5f, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " scale " << c.font_scale);
    qvtest::PainterHarness p(OverlayKind::Fuel, c.width, 300);
    p.slot.font_scale = c.font_scale;
    p.frame(fuel_snapshot());
    const auto ops = p.text_ops();
    const std::optional<op::Text> label = find_text(ops, "Level");
    if (!c.value) {
      EXPECT_FALSE(label);
      EXPECT_FALSE(find_text(ops, "24.50 L"));
      continue;
    }
    EXPECT_TRUE(label);
    const std::optional<op::Text> value = find_text(ops, c.value);
    ASSERT_NE(value, std::nullopt);
    EXPECT_LE(value->rect.left + 0.01f, value->rect.right - draw2d::text_width(value->format, value->text));
    EXPECT_LE(value->rect.right, c.width - 16);
  }
}

// The level is what the overlay is for: in its smallest windows, at every font scale, in both
// languages, with data and without, the frame (title strip and all, as the paint operation
// draws it) shows the level line whole inside the window, its label and its volume. Where the
// level block does not fit under the title strip, the strip gives way to it; no text crosses
// the window's edge.
TEST(FuelPaint, LevelWholeInTheSmallestWindows) {
  struct Window {
    float width, height;
  };
  const Window windows[] = {{260, 196}, {320, 196}, {260, 210}, {320, 230}};
  const auto volume = ::testing::MatchesRegex(R"([0-9]+\.[0-9]{2} L( \([0-9]+%\))?)");
  for (const Window& w : windows) {
    for (const float scale : {1.0f, 1.25f, 1.5f, 2.0f, 2.5f}) {
      for (const bool spanish : {false, true}) {
        for (const bool empty : {false, true}) {
          const qvtest::Case c{spanish, scale, empty, 24, false, nullptr, w.width, w.height};
          const qvtest::Frame frame = qvtest::paint_case(OverlayKind::Fuel, c);
          SCOPED_TRACE(::testing::Message() << qvtest::case_name(OverlayKind::Fuel, c) << " ("
                                            << w.width << "x" << w.height << "):"
                                            << qvtest::describe_texts(frame));
          const auto inside = [&](const qvtest::TextBox& b) {
            return !b.clipped && b.ink.left >= 0 && b.ink.top >= 0 && b.ink.right <= w.width &&
                   b.ink.bottom <= w.height;
          };
          for (const qvtest::TextBox& b : frame.boxes) EXPECT_TRUE(inside(b)) << b.text;
          // The level line: its label, then its volume on the same line.
          const std::string_view label = spanish ? "Nivel" : "Level";
          const auto line = std::find_if(frame.boxes.begin(), frame.boxes.end(),
                                         [&](const qvtest::TextBox& b) { return b.text == label; });
          ASSERT_NE(line, frame.boxes.end()) << "no level line";
          ASSERT_NE(std::next(line), frame.boxes.end());
          EXPECT_THAT(std::next(line)->text, volume);
          EXPECT_TRUE(inside(*line));
          EXPECT_TRUE(inside(*std::next(line)));
        }
      }
    }
  }
}
