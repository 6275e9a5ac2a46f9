// The leaderboard overlays' shared pieces: race estimate, session strip, status glyphs, licence colours, radio memory, strength of field and iRating
// change, row animation and class-best laps.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "qv_overlays/src/host.h"
#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/paint/leaderboard_common.h"
#include "tests/support/paint_fixture.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
using namespace qv::leaderboard_common;
using qv::draw2d::RecordingCanvas;
namespace op = qv::draw2d::op;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using Language = qvtest::ScopedOverlayLanguage;

std::shared_ptr<const OverlayOptions> opts(std::string_view json) {
  return parse_overlay_options(json);
}

omb::SnapshotCar& add_car(omb::RuntimeSnapshot& s, std::int32_t idx) {
  omb::SnapshotCar& c = s.cars[s.car_count++];
  std::memset(&c, 0, sizeof c);
  c.car_idx = idx;
  c.irating = -1;
  c.track_surface = 3;
  c.class_est_lap_time = kNaN;
  c.qualifying_class_position = -1;
  c.car_class_color = -1;
  return c;
}

omb::RuntimeSnapshot empty() {
  auto s = omb::MakeEmptyRuntimeSnapshot();
  s.car_count = 0;
  return s;
}

// ---- Race estimate --------------------------------------------------------------------------

TEST(RaceEstimate, KindsTotalsAndTheLine) {
  struct Case {
    const char* name;
    std::int32_t laps_total, laps_remain, player_lap;
    double time_remain;
    bool leader;
    float leader_last, leader_best;
    std::int32_t leader_lap;
    float leader_pct;
    float player_last;
    RaceEstimate::Kind kind;
    std::int32_t total;
    float estimate;
    std::int32_t remaining;
    const char* line;  // nullptr: none
  };
  const Case cases[] = {
      {"total known", 20, -1, 5, 754, true, 90, 89, 10, 0.5f, 0, RaceEstimate::kLapsKnown, 20, 0, 15,
       "L5/20 \u00B7 12:34"},
      {"total and remain", 20, 7, 5, 754, true, 90, 89, 10, 0.5f, 0, RaceEstimate::kLapsKnown, 20, 0, 7,
       "L5/20 \u00B7 12:34"},
      {"unlimited count is a count", 32767, -1, 5, 754, true, 90, 0, 10, 0.5f, 0,
       RaceEstimate::kLapsKnown, 32767, 0, 32762, "L5/32767 \u00B7 12:34"},
      {"remain only", -1, 12, 8, 600, true, 90, 0, 10, 0.5f, 0, RaceEstimate::kLapsKnown, 20, 0, 12,
       "L8/20 \u00B7 10:00"},
      {"remain only, lap below 0", -1, 12, -1, 600, true, 90, 0, 10, 0.5f, 0,
       RaceEstimate::kLapsKnown, 12, 0, 12, "L-1/12 \u00B7 10:00"},
      {"from time", -1, -1, 8, 1800, true, 90, 0, 10, 0.5f, 0, RaceEstimate::kEstimated, 0, 29.5f, 30,
       "L8/29.5 \u00B7 30:00"},
      {"from time, leader best", -1, -1, 8, 1800, true, 0, 90, 10, 0.5f, 0, RaceEstimate::kEstimated,
       0, 29.5f, 30, "L8/29.5 \u00B7 30:00"},
      {"from time, player's lap", -1, -1, 8, 1800, true, 0, 0, 10, 0.5f, 90,
       RaceEstimate::kEstimated, 0, 29.5f, 30, "L8/29.5 \u00B7 30:00"},
      {"no leader", -1, -1, 8, 1800, false, 0, 0, 10, 0.5f, 90, RaceEstimate::kUnknown, 0, 0, 0,
       nullptr},
      {"pace exactly 1 s", -1, -1, 8, 1800, true, 1.0f, 0, 10, 0.5f, 0, RaceEstimate::kUnknown, 0, 0,
       0, nullptr},
      {"time NaN", -1, -1, 8, kNaN, true, 90, 0, 10, 0.5f, 0, RaceEstimate::kUnknown, 0, 0, 0, nullptr},
      {"time negative", -1, -1, 8, -1, true, 90, 0, 10, 0.5f, 0, RaceEstimate::kUnknown, 0, 0, 0,
       nullptr},
      {"leader on lap 0", -1, -1, 8, 1800, true, 90, 0, 0, 0.5f, 0, RaceEstimate::kUnknown, 0, 0, 0,
       nullptr},
      {"fraction clamped", -1, -1, 8, 1800, true, 90, 0, 10, 1.7f, 0, RaceEstimate::kEstimated, 0, 30.0f,
       30, "L8/30.0 \u00B7 30:00"},
      {"infinite pace", -1, -1, 8, 1800, true, kInf, 0, 10, 0.5f, 0, RaceEstimate::kEstimated, 0,
       9.5f, 10, "L8/9.5 \u00B7 30:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = empty();
    s.session_laps_total = c.laps_total;
    s.session_laps_remain = c.laps_remain;
    s.player_lap = c.player_lap;
    s.session_time_remain = c.time_remain;
    auto& p = add_car(s, 3);
    p.is_player = 1;
    p.position = 4;
    p.last_lap_time = c.player_last;
    if (c.leader) {
      auto& l = add_car(s, 9);
      l.position = 1;
      l.last_lap_time = c.leader_last;
      l.best_lap_time = c.leader_best;
      l.lap = c.leader_lap;
      l.lap_dist_pct = c.leader_pct;
    }
    const RaceEstimate e = race_estimate(s);
    EXPECT_EQ(e.kind, c.kind);
    if (c.kind == RaceEstimate::kLapsKnown) {
      EXPECT_EQ(e.total_laps, c.total);
    }
    if (c.kind == RaceEstimate::kEstimated) {
      EXPECT_FLOAT_EQ(e.estimate, c.estimate);
    }
    if (c.kind != RaceEstimate::kUnknown) {
      EXPECT_EQ(e.laps_remaining, c.remaining);
    }
    const auto line = race_estimate_text(s);
    if (c.line) {
      ASSERT_TRUE(line.has_value());
      EXPECT_EQ(*line, c.line);
    } else {
      EXPECT_FALSE(line.has_value());
    }
  }
}

TEST(RaceEstimate, LineSitsRightAlignedAboveTheBottomAndObeysItsSwitch) {
  auto s = empty();
  s.session_laps_total = 20;
  s.player_lap = 5;
  s.session_time_remain = 754;
  RecordingCanvas canvas;
  paint_race_estimate(canvas, s, *opts("{}"), 1.0f, 500, 300);
  auto texts = canvas.all<op::Text>();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, "L5/20 \u00B7 12:34");
  // One line of its text high, on the 2 px above the bottom: the room the rows leave it.
  const float line = draw2d::text_extent(texts[0].format, texts[0].text).height;
  EXPECT_EQ(texts[0].rect, (draw2d::RectF{16, 298 - line, 484, 298}));
  EXPECT_FLOAT_EQ(race_estimate_room(1.0f), line + 2);
  EXPECT_FLOAT_EQ(race_estimate_room(2.5f), draw2d::text_extent(draw2d::text_format("Inter", 27.5f, 600,
                                            draw2d::TextLayoutMode::Aligned, true), "L").height + 5);
  EXPECT_TRUE(texts[0].format->trailing());
  EXPECT_EQ(texts[0].color, paint::COLOR_TEXT_DIM);

  canvas.reset();
  paint_race_estimate(canvas, s, *opts(R"({"showRaceEstimate": false})"), 1.0f, 500, 300);
  EXPECT_TRUE(canvas.ops().empty());
  // Another type than a boolean counts as on.
  paint_race_estimate(canvas, s, *opts(R"({"showRaceEstimate": 0})"), 1.0f, 500, 300);
  EXPECT_EQ(canvas.texts().size(), 1u);
}

// ---- Session strip --------------------------------------------------------------------------

TEST(SessionStrip, PartsInBothLanguages) {
  struct Case {
    const char* name;
    float air, track, precipitation;
    std::int32_t incidents;
    std::vector<std::int32_t> ratings;
    const char* english;
    const char* spanish;
  };
  const Case cases[] = {
      {"all parts", 21.6f, 30.5f, 0.0f, 3, {2145, 2145},
       "Air 22°C   Trk 31°C   SoF 2145   Dry   3x", "Amb 22°C   Pis 31°C   SoF 2145   Seco   3x"},
      {"rain", 21.6f, 30.5f, 0.354f, 0, {},
       "Air 22°C   Trk 31°C   Wet   Rain 35%   0x", "Amb 22°C   Pis 31°C   Mojado   Lluvia 35%   0x"},
      {"air 0 and NaN track drop, cold air", 0.0f, kNaN, 0.0f, -1, {}, "Dry", "Seco"},
      {"below zero", -4.4f, 0.0f, kNaN, -1, {}, "Air -4°C", "Amb -4°C"},
      {"nothing", 0.0f, 0.0f, kNaN, -1, {-1, 0}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = empty();
    s.air_temp_c = c.air;
    s.track_temp_c = c.track;
    s.precipitation = c.precipitation;
    s.incidents = c.incidents;
    for (std::size_t i = 0; i < c.ratings.size(); ++i) {
      add_car(s, static_cast<std::int32_t>(i)).irating = c.ratings[i];
    }
    EXPECT_EQ(session_strip_text(s, false), c.english);
    EXPECT_EQ(session_strip_text(s, true), c.spanish);
  }
}

TEST(SessionStrip, PaintsAndAdvancesOnlyWhenItHasText) {
  auto s = empty();
  s.incidents = 2;
  s.precipitation = kNaN;
  RecordingCanvas canvas;
  {
    Language es(true);
    EXPECT_FLOAT_EQ(paint_session_strip(canvas, s, *opts("{}"), 1.0f, 500, 46), 64.0f);
  }
  ASSERT_EQ(canvas.texts(), std::vector<std::string>{"2x"});
  EXPECT_EQ(canvas.all<op::Text>()[0].rect, (draw2d::RectF{16, 46, 484, 62}));

  canvas.reset();
  EXPECT_FLOAT_EQ(paint_session_strip(canvas, s, *opts(R"({"showSession": false})"), 1, 500, 46), 46);
  s.incidents = -1;
  EXPECT_FLOAT_EQ(paint_session_strip(canvas, s, *opts("{}"), 1, 500, 46), 46);
  EXPECT_TRUE(canvas.ops().empty());
}

// ---- Status glyphs, licences, radio ---------------------------------------------------------

// The lines around a table's rows give way, in their order, only as far as one row needs: the
// footer bar, the estimate line, the header bar, the session strip, the column header last (a
// line its options leave out takes no room and does not count as given way); and the title
// strip goes before any of them: a frame with it keeps every line, and the strip's choice
// scores it above a frame without it only where the row fits under every line.
TEST(TableRoom, LinesGiveWayInTheirOrderForOneRow) {
  TableLines lines;
  lines[TableLine::kFooterBar] = 30;
  lines[TableLine::kRaceEstimate] = 20;
  lines[TableLine::kSessionStrip] = 30;
  lines[TableLine::kColumnHeader] = 18;  // no header bar
  constexpr float kTop = 16;
  const TableRows kRow{22, 24, 1, 0};
  struct Case {
    float height;
    std::array<bool, kTableLineCount> kept;
    bool row;
    float rows_bottom;
  };
  constexpr bool T = true, F = false;
  const Case cases[] = {
      {200, {T, T, T, T, T}, T, 150},    // 16 + 48 + 22 = 86 above 200 - 50
      {136, {T, T, T, T, T}, T, 86},     // exactly
      {135, {F, T, T, T, T}, T, 115},
      {105, {F, F, T, T, T}, T, 103},    // down to 2 px above the bottom without the estimate
      {87, {F, F, T, F, T}, T, 85},      // 16 + 18 + 22 = 56
      {55, {F, F, T, F, F}, T, 53},      // 16 + 22 = 38
      {39, {F, F, T, F, F}, F, 37},      // not even the row alone
      {kNaN, {F, F, T, F, F}, F, kNaN},
  };
  int last_bare = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    const TableRoom room = table_room(lines, false, kTop, c.height, 1.0f, kRow);
    EXPECT_EQ(room.most_rows, room.lines_given_way() == 0 ? SIZE_MAX : 1u);
    EXPECT_EQ(room.kept, c.kept);
    EXPECT_EQ(room.row_fits, c.row);
    if (std::isnan(c.rows_bottom)) {
      EXPECT_TRUE(std::isnan(room.rows_bottom));
    } else {
      EXPECT_FLOAT_EQ(room.rows_bottom, c.rows_bottom);
    }
    // Without the title: less for every line gone, nothing without a row.
    const int bare = table_shown(room, false);
    EXPECT_LE(bare, last_bare);
    last_bare = bare;
    EXPECT_EQ(bare == 0, !c.row);
    // With it every line stays; it shows more only where the row fits under them all.
    const TableRoom titled = table_room(lines, true, kTop, c.height, 1.0f, kRow);
    EXPECT_EQ(titled.lines_given_way(), 0);
    EXPECT_EQ(table_shown(titled, true) > bare, room.lines_given_way() == 0 && c.row);
  }
  // Above scale 1 the rows without the estimate line end 2 px times the scale above the bottom.
  EXPECT_FLOAT_EQ(table_room(lines, false, kTop, 100, 2.0f, {44, 48, 1, 0}).rows_bottom, 96);
}

// The rows around the player (here three, 22 px tall, 24 apart, with a 2 px divider that may
// fall among them: 72 px) come before any line: a line comes back only where those rows fit
// with it, and a frame where a line or the title strip gave way draws those rows and no more,
// so that no taller window shows fewer. The strip's choice keeps the strip only over them.
TEST(TableRoom, LinesComeBackOnlyOverTheRowsAroundThePlayer) {
  TableLines lines;
  lines[TableLine::kFooterBar] = 30;
  lines[TableLine::kRaceEstimate] = 20;
  lines[TableLine::kSessionStrip] = 30;
  lines[TableLine::kColumnHeader] = 18;
  constexpr float kTop = 16;
  const TableRows rows{22, 24, 3, 2};
  EXPECT_FLOAT_EQ(rows.height(1), 22);
  EXPECT_FLOAT_EQ(rows.height(3), 72);
  struct Case {
    float height;
    std::array<bool, kTableLineCount> kept;
    bool around, row;
  };
  constexpr bool T = true, F = false;
  const Case cases[] = {
      {186, {T, T, T, T, T}, T, T},  // 16 + 48 + 72 = 136 above 186 - 50, exactly
      {185, {F, T, T, T, T}, T, T},  // where one row fits with every line (16 + 48 + 22 = 86)
      {155, {F, F, T, T, T}, T, T},  // 136 above 155 - 2
      {125, {F, F, T, F, T}, T, T},  // 16 + 18 + 72 = 106 above 123
      {105, {F, F, T, F, F}, T, T},  // 16 + 72 = 88 above 103
      {89, {F, F, T, F, F}, F, T},   // every line gone, the player's row and the next fit
      {39, {F, F, T, F, F}, F, F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    const TableRoom room = table_room(lines, false, kTop, c.height, 1.0f, rows);
    EXPECT_EQ(room.kept, c.kept);
    EXPECT_EQ(room.around_fits, c.around);
    EXPECT_EQ(room.row_fits, c.row);
    EXPECT_EQ(room.most_rows, room.lines_given_way() == 0 ? SIZE_MAX : 3u);
    // The strip stays only where the rows around the player fit under it and every line; a
    // frame without it shows more where they do not, as long as the player's row fits.
    const TableRoom titled = table_room(lines, true, kTop, c.height, 1.0f, rows);
    EXPECT_EQ(titled.lines_given_way(), 0);
    EXPECT_EQ(titled.most_rows, SIZE_MAX);
    EXPECT_EQ(table_shown(titled, true) > table_shown(room, false), room.lines_given_way() == 0);
    EXPECT_EQ(table_shown(room, false) > 0, c.row);
  }
  // The strip gave way: every line kept, and the rows around the player alone under them.
  const TableRoom bare = table_room(lines, false, kTop, 300, 1.0f, rows, true);
  EXPECT_EQ(bare.lines_given_way(), 0);
  EXPECT_EQ(bare.most_rows, 3u);
}

TEST(StatusGlyph, FirstMatchWins) {
  struct Case {
    std::int32_t flags, surface;
    std::uint8_t pit;
    std::optional<StatusGlyph> want;
  };
  const Case cases[] = {
      {kFlagDisqualify | kFlagBlack, 3, 1, StatusGlyph::kDisqualified},
      {kFlagBlack | kFlagRepair, 3, 0, StatusGlyph::kBlackFlag},
      {kFlagRepair | kFlagFurled, 0, 0, StatusGlyph::kRepair},
      {kFlagFurled, 0, 1, StatusGlyph::kFurled},
      {0, 0, 1, StatusGlyph::kOffTrack},
      {0, 1, 0, StatusGlyph::kInPits},
      {0, 2, 0, StatusGlyph::kInPits},
      {0, 3, 1, StatusGlyph::kInPits},
      {0, -1, 1, StatusGlyph::kInPits},
      {0, 3, 0, std::nullopt},
      {0, -1, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.flags << " " << c.surface << " " << int(c.pit));
    omb::SnapshotCar car{};
    car.session_flags = c.flags;
    car.track_surface = c.surface;
    car.on_pit_road = c.pit;
    EXPECT_EQ(status_glyph_for(car), c.want);
  }
}

TEST(StatusGlyph, SquareAndMarks) {
  RecordingCanvas canvas;
  draw_status_glyph(canvas, StatusGlyph::kOffTrack, 100, 10, 16, 1.5f);
  const auto squares = canvas.all<op::FillRoundedRect>();
  ASSERT_EQ(squares.size(), 1u);
  EXPECT_EQ(squares[0].rect, (draw2d::RectF{100, 10, 116, 26}));
  EXPECT_EQ(squares[0].rx, 3.0f);
  EXPECT_EQ(squares[0].color, draw2d::rgb_hex(0xFEC814));
  const auto texts = canvas.all<op::Text>();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, "!");
  EXPECT_FLOAT_EQ(texts[0].rect.left, 100 + 0.36f * 16);
  EXPECT_FLOAT_EQ(texts[0].rect.top, 8.5f);
  EXPECT_FLOAT_EQ(texts[0].format->key().size, 0.78f * 16);

  canvas.reset();
  draw_status_glyph(canvas, StatusGlyph::kDisqualified, 0, 0, 10, 1);
  const auto cross = canvas.all<op::Line>();
  ASSERT_EQ(cross.size(), 2u);
  EXPECT_FLOAT_EQ(cross[0].a.x, 2.2f);
  EXPECT_FLOAT_EQ(cross[0].b.x, 7.8f);
  EXPECT_FLOAT_EQ(cross[0].width, 1.1f);

  canvas.reset();
  draw_status_glyph(canvas, StatusGlyph::kInPits, 0, 0, 10, 1);
  EXPECT_EQ(canvas.all<op::FillRoundedRect>()[0].color, paint::COLOR_ACCENT);
  EXPECT_EQ(canvas.texts(), std::vector<std::string>{"P"});
}

TEST(LicenceColors, ByFirstLetter) {
  struct Case {
    const char* text;
    bool present;
    std::uint32_t bg, fg;
  };
  const Case cases[] = {
      {"A 4.99", true, 0x0153DB, 0xFFFFFF}, {" b 2.10", true, 0x00C702, 0x062F00},
      {"C", true, 0xFEEC04, 0x3A3400},      {"d 1.00", true, 0xFC8A27, 0x3A1F00},
      {"Pro 4.5", true, 0x10131A, 0xCFD6E6}, {"R 0.01", true, 0xFC0706, 0xFFFFFF},
      {"W 3.00", false, 0, 0},              {"", false, 0, 0},
      {"   ", false, 0, 0},                 {"\xC3\xA1 1", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const LicenceColors l = licence_colors(c.text);
    EXPECT_EQ(l.present, c.present);
    if (c.present) {
      EXPECT_EQ(l.background, draw2d::rgb_hex(c.bg));
      EXPECT_EQ(l.text, draw2d::rgb_hex(c.fg));
    }
  }
}

// A licence badge keeps its text on one line, growing past its own width when the text needs
// it, in every kind that draws one, at every text size.
TEST(LicenceBadge, TextStaysOnOneLineInsideItsBadge) {
  struct Case {
    OverlayKind kind;
    float scale;
  };
  const Case cases[] = {
      {OverlayKind::FasterCarsBehind, 1.0f}, {OverlayKind::FasterCarsBehind, 2.5f},
      {OverlayKind::Standings, 1.0f},        {OverlayKind::Standings, 2.0f},
      {OverlayKind::Standings, 2.5f},        {OverlayKind::Relative, 1.0f},
      {OverlayKind::Relative, 2.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << overlay_kind_name(c.kind) << " scale " << c.scale);
    std::string error;
    std::optional<qvtest::PaintFixture> f =
        qvtest::DefaultPaintFixture(c.kind, qvtest::PaintFixtureDir(), &error);
    ASSERT_TRUE(f) << error;
    f->slot.font_scale = c.scale;
    // Room for more than one whole row, and for the licence column beside the others.
    f->width *= c.scale;
    f->height *= c.scale;
    paint::PainterState state(c.kind);
    qvtest::PaintFixtureLeadIn(*f, state, false);
    draw2d::RecordingCanvas canvas;
    qvtest::PaintFixtureFrame(canvas, *f, state);
    const auto fills = canvas.all<op::FillRoundedRect>();
    int badges = 0;
    for (const op::Text& t : canvas.all<op::Text>()) {
      const LicenceColors colors = licence_colors(t.text);
      if (!colors.present || t.color != colors.text || t.format->mode() != draw2d::TextLayoutMode::Centered) {
        continue;
      }
      SCOPED_TRACE(t.text);
      ++badges;
      EXPECT_GE(t.rect.width(), draw2d::text_width(t.format, t.text));  // one line
      const bool filled = std::any_of(fills.begin(), fills.end(), [&](const op::FillRoundedRect& r) {
        return r.color == colors.background && r.rect.left == t.rect.left && r.rect.right == t.rect.right;
      });
      EXPECT_TRUE(filled);  // the badge is as wide as the text's box
    }
    EXPECT_GE(badges, 2);
  }
}

TEST(RadioMemory, WindowAndTransmitter) {
  RadioMemory m;
  EXPECT_TRUE(radio_recent(m, 5, 5, 100.0, 3));
  struct Step {
    std::int32_t car, transmitting;
    double now, window;
    bool want;
  };
  const Step steps[] = {
      {5, -1, 102.9, 3, true},  {5, -1, 103.0, 3, true}, {5, -1, 103.1, 3, false},
      {5, -1, 101.0, 0, false}, {5, -1, 99.0, 3, false},  // the clock went back
      {6, -1, 101.0, 3, false},                          // never transmitted
      {-1, -1, 101.0, 3, false}, {-1, -1, 101.5, 3, false},
      {7, 7, 200.0, 0, true},   {7, -1, 200.0, 0, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << s.car << " at " << s.now);
    EXPECT_EQ(radio_recent(m, s.car, s.transmitting, s.now, s.window), s.want);
  }
  EXPECT_EQ(m.last_heard.count(-1), 0u);
}

// ---- Strength of field and iRating change ---------------------------------------------------

TEST(StrengthOfField, WorkedCases) {
  struct Case {
    std::vector<std::int32_t> ratings;
    std::int32_t want;
  };
  const Case cases[] = {
      {{}, 0},
      {{-1, 0}, 0},
      {{2000, 2000, 2000}, 2000},
      {{2145, -1, 2145}, 2145},
      // K ln(2 / (e^(-2000/K) + e^(-1500/K))) = 1736.49
      {{2000, 1500}, 1736},
  };
  for (const Case& c : cases) {
    auto s = empty();
    for (std::size_t i = 0; i < c.ratings.size(); ++i) {
      add_car(s, static_cast<std::int32_t>(i)).irating = c.ratings[i];
    }
    EXPECT_EQ(strength_of_field(s), c.want);
  }
}

TEST(IratingChange, WorkedCasesPerClass) {
  struct Car {
    std::int32_t idx, cls, class_pos, rating;
  };
  struct Case {
    const char* name;
    std::vector<Car> cars;
    std::vector<std::pair<std::int32_t, std::int32_t>> want;  // car -> change; others absent
  };
  const Case cases[] = {
      {"two drivers", {{0, 1, 1, 2000}, {1, 1, 2, 1500}}, {{0, 40}, {1, -39}}},
      {"order by class position, not table", {{1, 1, 2, 1500}, {0, 1, 1, 2000}}, {{0, 40}, {1, -39}}},
      {"equal ratings", {{0, 1, 1, 1800}, {1, 1, 2, 1800}}, {{0, 50}, {1, -49}}},
      {"single classified driver", {{0, 1, 1, 3000}, {1, 1, 0, 1500}}, {{0, 0}}},
      {"unrated or unclassified left out", {{0, 1, 1, -1}, {1, 1, 2, 0}, {2, 1, 0, 2000}, {3, 2, 1, 1400}},
       {{3, 0}}},
      {"classes independent",
       {{0, 1, 1, 2000}, {5, 2, 1, 900}, {1, 1, 2, 1500}, {6, 2, 2, 4000}, {7, 2, 3, 2500}},
       {{0, 40}, {1, -39}, {5, 0}, {6, 0}, {7, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = empty();
    for (const Car& car : c.cars) {
      auto& x = add_car(s, car.idx);
      x.car_class_id = car.cls;
      x.class_position = car.class_pos;
      x.irating = car.rating;
    }
    const auto got = irating_changes(s);
    if (std::string(c.name) == "classes independent") {
      // Class 2 on its own gives the same figures as with class 1 beside it.
      auto alone = empty();
      for (const Car& car : c.cars) {
        if (car.cls != 2) continue;
        auto& x = add_car(alone, car.idx);
        x.car_class_id = 2;
        x.class_position = car.class_pos;
        x.irating = car.rating;
      }
      const auto solo = irating_changes(alone);
      for (std::int32_t idx : {5, 6, 7}) EXPECT_EQ(got.at(idx), solo.at(idx));
      EXPECT_EQ(got.at(0), 40);
      EXPECT_EQ(got.at(1), -39);
      EXPECT_EQ(got.size(), 5u);
      continue;
    }
    EXPECT_EQ(got.size(), c.want.size());
    for (const auto& [idx, change] : c.want) {
      ASSERT_TRUE(got.count(idx)) << idx;
      EXPECT_EQ(got.at(idx), change) << idx;
    }
  }
}

// ---- Row animation --------------------------------------------------------------------------

TEST(RowAnimation, EasesInSinglePrecisionAndSnaps) {
  struct Step {
    std::uint32_t overlay, car;
    float target, rate, want;
  };
  const Step steps[] = {
      {1, 4, 100.0f, 0.22f, 100.0f},     // first call: the target
      {1, 4, 124.0f, 0.22f, 105.28f},    // 100 + 0.22 × 24
      {1, 4, 124.0f, 0.22f, 109.3984f},  // 105.28 + 0.22 × 18.72
      {2, 4, 50.0f, 0.22f, 50.0f},       // another overlay: its own entry
      {1, 4, 124.0f, 1.0f, 124.0f},      // animation off jumps
      {1, 9, 100.0f, 0.22f, 100.0f},
      {1, 9, 100.4f, 0.22f, 100.4f},  // within half a pixel
      {2, 4, 74.0f, 0.22f, 55.28f},
  };
  RowPositions rows;
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << s.overlay << "/" << s.car << " -> " << s.target);
    EXPECT_FLOAT_EQ(animate_row(rows, s.overlay, s.car, s.target, s.rate), s.want);
  }
  // Exactly the single-precision sequence.
  RowPositions exact;
  animate_row(exact, 1, 1, 100.0f, 0.22f);
  const float a = animate_row(exact, 1, 1, 124.0f, 0.22f);
  EXPECT_EQ(a, 100.0f + 0.22f * (124.0f - 100.0f));
  EXPECT_EQ(animate_row(exact, 1, 1, 124.0f, 0.22f), a + 0.22f * (124.0f - a));

  // A 24 px move is within half a pixel after 16 eased frames; the next one snaps.
  RowPositions settle;
  animate_row(settle, 1, 2, 0.0f, 0.22f);
  int eased = 0;
  while (animate_row(settle, 1, 2, 24.0f, 0.22f) != 24.0f && eased < 100) ++eased;
  EXPECT_EQ(eased, 16);
}

// ---- Class-best laps ------------------------------------------------------------------------

TEST(ClassBestLaps, SmallestPositiveBestPerClass) {
  auto s = empty();
  struct Car {
    std::int32_t cls;
    float best;
  };
  const Car cars[] = {{1, 91.5f}, {1, 90.2f}, {1, 0.0f}, {1, kNaN}, {-3, 95.0f}, {0, 94.0f},
                      {2, -1.0f}, {4, 88.0f}, {4, kInf}};
  for (const Car& c : cars) {
    auto& x = add_car(s, s.car_count);
    x.car_class_id = c.cls;
    x.best_lap_time = c.best;
  }
  const auto best = class_best_laps(paint::snapshot_cars(s));
  EXPECT_EQ(best.size(), 3u);
  EXPECT_EQ(best.at(1), 90.2f);
  EXPECT_EQ(best.at(0), 94.0f);  // class -3 read as 0
  EXPECT_EQ(best.count(2), 0u);
  EXPECT_EQ(best.at(4), 88.0f);
}

}  // namespace
