// The info bar: which items are on, their texts in both languages, and how the bar lays them
// out (separators, icons, estimated widths, the wind arrow, the track name).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/paint/info_bar.h"
#include "qv_overlays/src/paint/leaderboard_common.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
using qv::draw2d::RecordingCanvas;
namespace op = qv::draw2d::op;

// Non-finite readings for the item table below, where a NaN or infinite value must give no text at
// all, not a printed "nan" or "inf".
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using Language = qvtest::ScopedOverlayLanguage;

// Each call parses afresh and hands back shared ownership. Writing *opts(...) inside a call is
// enough, because the temporary pointer lives until the end of that full expression; keep the
// pointer in a variable if the options must outlast the statement.
std::shared_ptr<const OverlayOptions> opts(std::string_view json) {
  return parse_overlay_options(json);
}

// The common starting point: a test sets just the fields it is about, and items whose fields it
// leaves alone are expected to have no text where the bar is checked as a whole.
omb::RuntimeSnapshot empty() {
  auto s = omb::MakeEmptyRuntimeSnapshot();
  s.car_count = 0;
  return s;
}

// The key looked up is the prefix followed by the item's name, so the same options can serve
// several bars. The result comes in a fixed item order, whatever the order of the keys in the
// JSON.
TEST(InfoBar, EnabledItemsFollowDefaultsAndBooleansOnly) {
  using namespace qv::info_bar;
  struct Case {
    const char* json;
    const char* prefix;
    std::vector<InfoBarItem> items;
  };
  // In the second case "no" and 1 are not booleans, so session time stays on and wind stays off,
  // as by default. In the third, fbSessionName belongs to another prefix and leaves the "hb" bar's
  // session name on. The last one names LocalTime before BrakeBias, yet brake bias comes first in
  // the result.
  const Case cases[] = {
      {"{}", "hb", {kSessionName, kSessionTime, kSessionLaps, kIncidents, kTrackTemp}},
      {R"({"hbSessionTime": "no", "hbWind": 1})", "hb",
       {kSessionName, kSessionTime, kSessionLaps, kIncidents, kTrackTemp}},
      {R"({"hbWind": true, "hbTrackTemp": false, "fbSessionName": false})", "hb",
       {kSessionName, kSessionTime, kSessionLaps, kIncidents, kWind}},
      {R"({"fbTrackName": true, "fbSessionName": false, "hbIncidents": false})", "fb",
       {kSessionTime, kSessionLaps, kIncidents, kTrackTemp, kTrackName}},
      {R"({"LocalTime": true, "BrakeBias": true, "SessionLaps": false})", "",
       {kSessionName, kSessionTime, kIncidents, kBrakeBias, kLocalTime, kTrackTemp}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(enabled_items(*opts(c.json), c.prefix), c.items);
  }
}

TEST(InfoBar, ItemTextsInBothLanguages) {
  using namespace qv::info_bar;
  struct Case {
    InfoBarItem item;
    const char* options;
    // A plain function pointer is enough because the lambdas in the table capture nothing; one
    // that captured would not convert.
    void (*set)(omb::RuntimeSnapshot&);
    const char* english;  // nullptr: no text
    const char* spanish;
  };
  // Worked values: 3725 s left is 1 h 2 min 5 s, so "1:02:05", while 65 s elapsed is "1:05". The
  // mode must match "elapsed" exactly; "Elapsed" falls back to the time left. Wind is in m/s, and
  // 5 × 3.6 = 18 km/h. Zero is not treated alike everywhere: 0 incidents gives "0x", but an air
  // temperature of exactly 0 gives no text. A track name of nothing but blanks has no text, while
  // blanks around a real name are kept.
  const Case cases[] = {
      {kSessionName, "{}", [](omb::RuntimeSnapshot& s) { s.session_type = 1; }, "Practice", "Práctica"},
      {kSessionName, "{}", [](omb::RuntimeSnapshot& s) { s.session_type = 3; }, "Qualifying", "Clasif."},
      {kSessionName, "{}", [](omb::RuntimeSnapshot& s) { s.session_type = 4; }, "Race", "Carrera"},
      {kSessionName, "{}", [](omb::RuntimeSnapshot& s) { s.session_type = 5; }, "Testing", "Pruebas"},
      {kSessionName, "{}", [](omb::RuntimeSnapshot& s) { s.session_type = 0; }, "\u2014", "\u2014"},
      {kSessionTime, "{}",
       [](omb::RuntimeSnapshot& s) { s.session_time = 65; s.session_time_remain = 3725; }, "1:02:05",
       "1:02:05"},
      {kSessionTime, R"({"hbTimeMode": "elapsed"})",
       [](omb::RuntimeSnapshot& s) { s.session_time = 65; s.session_time_remain = 3725; }, "1:05",
       "1:05"},
      {kSessionTime, R"({"hbTimeMode": "Elapsed"})",
       [](omb::RuntimeSnapshot& s) { s.session_time = 65; s.session_time_remain = 3725; }, "1:02:05",
       "1:02:05"},
      {kSessionTime, "{}", [](omb::RuntimeSnapshot& s) { s.session_time_remain = -1; }, nullptr, nullptr},
      {kSessionTime, "{}", [](omb::RuntimeSnapshot& s) { s.session_time_remain = kNaN; }, nullptr, nullptr},
      {kSessionLaps, "{}",
       [](omb::RuntimeSnapshot& s) { s.session_laps_total = 20; s.player_lap = 5; }, "L5/20", "L5/20"},
      {kSessionLaps, "{}", [](omb::RuntimeSnapshot& s) { s.session_laps_total = 32767; }, nullptr, nullptr},
      {kSessionLaps, "{}", [](omb::RuntimeSnapshot& s) { s.session_laps_total = -1; }, nullptr, nullptr},
      {kIncidents, "{}", [](omb::RuntimeSnapshot& s) { s.incidents = 0; }, "0x", "0x"},
      {kIncidents, "{}", [](omb::RuntimeSnapshot& s) { s.incidents = -1; }, nullptr, nullptr},
      {kBrakeBias, "{}", [](omb::RuntimeSnapshot& s) { s.brake_bias = 54.26f; }, "BB 54.3%", "BB 54.3%"},
      {kBrakeBias, "{}", [](omb::RuntimeSnapshot& s) { s.brake_bias = kInf; }, nullptr, nullptr},
      {kLocalTime, "{}", [](omb::RuntimeSnapshot&) {}, "07:05", "07:05"},
      {kTrackWetness, "{}", [](omb::RuntimeSnapshot& s) { s.track_wetness = 0.3f; }, "Dry", "Seco"},
      {kTrackWetness, "{}", [](omb::RuntimeSnapshot& s) { s.track_wetness = 0.4f; }, "Damp", "Húmeda"},
      {kTrackWetness, "{}", [](omb::RuntimeSnapshot& s) { s.track_wetness = 0.5f; }, "Wet", "Mojado"},
      {kTrackWetness, "{}", [](omb::RuntimeSnapshot& s) { s.track_wetness = -1; }, nullptr, nullptr},
      {kPrecipitation, "{}", [](omb::RuntimeSnapshot& s) { s.precipitation = 0.354f; }, "35%", "35%"},
      {kPrecipitation, "{}", [](omb::RuntimeSnapshot& s) { s.precipitation = kNaN; }, nullptr, nullptr},
      {kAirTemp, "{}", [](omb::RuntimeSnapshot& s) { s.air_temp_c = 21.6f; }, "22°", "22°"},
      {kAirTemp, "{}", [](omb::RuntimeSnapshot& s) { s.air_temp_c = 0.0f; }, nullptr, nullptr},
      {kTrackTemp, "{}", [](omb::RuntimeSnapshot& s) { s.track_temp_c = -3.2f; }, "-3°", "-3°"},
      {kWind, "{}", [](omb::RuntimeSnapshot& s) { s.wind_vel_ms = 5.0f; }, "18 km/h", "18 km/h"},
      {kWind, "{}", [](omb::RuntimeSnapshot& s) { s.wind_vel_ms = kNaN; }, nullptr, nullptr},
      {kTrackName, "{}",
       [](omb::RuntimeSnapshot& s) { std::strcpy(s.track_display_name, " <b>Spa</b> "); },
       " <b>Spa</b> ", " <b>Spa</b> "},
      {kTrackName, "{}", [](omb::RuntimeSnapshot& s) { std::strcpy(s.track_display_name, " \t "); },
       nullptr, nullptr},
  };
  // The time of day is passed in, so the local time item reads "07:05" on any machine, with both
  // parts padded to two digits.
  const LocalClock clock{7, 5};
  for (const Case& c : cases) {
    // The check for null matters: english is nullptr in the cases without a text, and building a
    // string from a null pointer is undefined.
    SCOPED_TRACE(std::string(item_name(c.item)) + " " + (c.english ? c.english : "(none)"));
    // A new snapshot for every case keeps one case's fields from reaching the next; both languages
    // then read the same data.
    auto s = empty();
    c.set(s);
    for (bool spanish : {false, true}) {
      // The guard needs a name. An unnamed temporary would be destroyed at the end of this line,
      // before item_text runs.
      Language lang(spanish);
      const auto text = item_text(c.item, *opts(c.options), "hb", s, clock);
      const char* want = spanish ? c.spanish : c.english;
      if (want) {
        // ASSERT leaves the test here if the text is missing, so the next line never dereferences
        // an empty optional.
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, want);
      } else {
        EXPECT_FALSE(text.has_value());
      }
    }
  }
}

TEST(InfoBar, BarLaysItemsOutWithSeparatorsIconsAndEstimatedWidths) {
  using namespace qv::info_bar;
  auto s = empty();
  s.session_type = 4;
  s.session_time_remain = 754;
  s.session_laps_total = -1;  // no laps item
  s.incidents = 10;
  s.track_temp_c = 30.4f;
  RecordingCanvas canvas;
  // The laps item is asked for but has no text, so it must take neither room nor a separator: five
  // items give four texts and three lines.
  const std::vector<InfoBarItem> items = {kSessionName, kSessionTime, kSessionLaps, kIncidents,
                                          kTrackTemp};
  paint_bar(canvas, {16, 50, 484, 72}, items, *opts("{}"), "hb", s, 1.0f, LocalClock{});
  EXPECT_EQ(canvas.texts(), (std::vector<std::string>{"Race", "12:34", "10x", "30°"}));
  const auto lines = canvas.all<op::Line>();
  ASSERT_EQ(lines.size(), 3u);  // separators between four texts
  const auto texts = canvas.all<op::Text>();
  // "Race": 4 × 11 × 0.56 = 24.64 wide; the separator follows after w + 10.
  EXPECT_FLOAT_EQ(texts[0].rect.left, 16.0f);
  // The text box gets 4 px more than the estimate, and the separator is placed from the estimate,
  // not from the box: the box ends at 44.64, the line stands at 50.64 and the next text starts at
  // 58.64.
  EXPECT_FLOAT_EQ(texts[0].rect.right, 16.0f + 24.64f + 4.0f);
  EXPECT_FLOAT_EQ(lines[0].a.x, 16.0f + 24.64f + 10.0f);
  // The separator stops 3 px short of the bar's top (50) and bottom (72).
  EXPECT_EQ(lines[0].a.y, 53.0f);
  EXPECT_EQ(lines[0].b.y, 69.0f);
  EXPECT_FLOAT_EQ(lines[0].color.a, 0.18f);
  EXPECT_FLOAT_EQ(texts[1].rect.left, lines[0].a.x + 8.0f);
  // The thermometer comes before the temperature: icon size min(18, max(8, 22 - 6)) = 16.
  const auto masks = canvas.all<op::Mask>();
  ASSERT_EQ(masks.size(), 1u);
  // From the last separator: a gap of 8, the 16 px icon, then 4 px before the figure.
  EXPECT_FLOAT_EQ(texts[3].rect.left, lines[2].a.x + 8.0f + 16.0f + 4.0f);

  // Ten characters at scale 1: a 61.6 + 4 text box, the next separator 71.6 further.
  EXPECT_NEAR(estimated_text_width("0123456789", 1.0f), 61.6f, 1e-4f);
  // The width counts characters: "Húmeda" has 6 in 7 UTF-8 bytes, so 36.96 px, where counting
  // bytes would give 43.12.
  EXPECT_NEAR(estimated_text_width("Húmeda", 1.0f), 6 * 11 * 0.56f, 1e-4f);

  // Nothing with a text: nothing drawn, and the header bar still takes its room.
  canvas.reset();
  // The session type would give "Race", but the options turn that item off, and the other default
  // items find no value in the empty snapshot.
  auto blank = empty();
  blank.session_type = 4;
  const auto header = opts(R"({"showHeaderBar": true, "hbSessionName": false})");
  // The return value is where the content below may start: 40 plus a bar of 22 × 1.5 = 33 plus a
  // gap of 4 that does not grow with the scale. The room depends on the option, not on whether a
  // text was drawn, so the content does not jump when values come and go.
  EXPECT_FLOAT_EQ(leaderboard_common::paint_header_bar(canvas, blank, *header, 1.5f, 500, 40), 40 + 33 + 4);
  EXPECT_TRUE(canvas.ops().empty());
  // Without showHeaderBar the bar is off and the top comes back unchanged.
  EXPECT_FLOAT_EQ(leaderboard_common::paint_header_bar(canvas, blank, *opts("{}"), 1.5f, 500, 40), 40);
}

TEST(InfoBar, TrackNameIsPlainTextFillingTheRestAndFooterSitsAboveTheEdge) {
  using namespace qv::info_bar;
  auto s = empty();
  std::strcpy(s.track_display_name, "<i>Monza</i> & co");
  RecordingCanvas canvas;
  // Session time, laps and incidents are still on by default but have no value here, which leaves
  // the track name as the single text.
  leaderboard_common::paint_footer_bar(canvas, s,
                   *opts(R"({"showFooterBar": true, "fbSessionName": false, "fbTrackName": true,
                            "fbTrackTemp": false})"),
                   1.0f, 500, 300);
  const auto texts = canvas.all<op::Text>();
  ASSERT_EQ(texts.size(), 1u);
  // The tags and the ampersand must arrive unchanged: the name is neither parsed as markup nor
  // escaped.
  EXPECT_EQ(texts[0].text, "<i>Monza</i> & co");
  // In a 500 x 300 window the bar ends 16 above the edge, at 284, and is 22 high, so it starts at
  // 262. The name's box spans the full 16 to 484 instead of an estimated width.
  EXPECT_EQ(texts[0].rect, (draw2d::RectF{16, 262, 484, 284}));
  EXPECT_EQ(texts[0].format->mode(), draw2d::TextLayoutMode::SingleLineEllipsis);
}

TEST(InfoBar, WindArrowPointsAlongTheWindDirection) {
  using namespace qv::info_bar;
  auto s = empty();
  s.wind_vel_ms = 2.0f;
  s.wind_dir_rad = 0.0f;  // up
  RecordingCanvas canvas;
  const std::vector<InfoBarItem> items = {kWind};
  paint_bar(canvas, {0, 0, 400, 22}, items, *opts("{}"), "", s, 1.0f, LocalClock{});
  const auto lines = canvas.all<op::Line>();
  // A single item has no separator, so all three lines belong to the arrow, and the shaft is drawn
  // first.
  ASSERT_EQ(lines.size(), 3u);
  // i = 16, h = 8, centre (8, 11): tail (8, 16.6) to tip (8, 3).
  EXPECT_FLOAT_EQ(lines[0].a.x, 8.0f);
  EXPECT_FLOAT_EQ(lines[0].a.y, 16.6f);
  // y grows downwards, so a tip at 3 above a tail at 16.6 points up.
  EXPECT_FLOAT_EQ(lines[0].b.y, 3.0f);
  EXPECT_FLOAT_EQ(lines[0].width, 1.44f);
  // 2 m/s is 7.2 km/h, rounded to 7. The text starts at 20, after the 16 px icon and its 4 px gap.
  EXPECT_EQ(canvas.texts(), std::vector<std::string>{"7 km/h"});
  EXPECT_FLOAT_EQ(canvas.all<op::Text>()[0].rect.left, 20.0f);
}

}  // namespace
