// The Standings overlay: its rules (rows that fit, row choice, gap texts, lap history, status
// badges, lap deltas, the class window and class gaps) and what the painter draws on a
// recording canvas in overall and class mode over sequences of frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/draw/formatters.h"
#include "qv_overlays/src/options.h"
#include "qv_overlays/src/paint/leaderboard_common.h"
#include "qv_overlays/src/painters/painters.h"
#include "qv_overlays/src/painters/standings.h"
#include "qv_reflap/src/interp.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
using namespace qv::standings;
namespace op = qv::draw2d::op;
namespace lc = qv::leaderboard_common;
using qvtest::Scene;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

Options options(std::string_view json) { return Options(*parse_overlay_options(json)); }

// ---- Rules ----------------------------------------------------------------------------------

TEST(StandingsRules, RowsThatFitAndTheRowUnit) {
  const struct {
    float room, pitch;
    std::size_t fit;
  } cases[] = {
      {240.f, 24.f, 10}, {263.9f, 24.f, 10}, {23.f, 24.f, 1},  {0.f, 24.f, 1},
      {-50.f, 24.f, 1},  {kNaN, 24.f, 1},    {-kInf, 24.f, 1},  {300.f, 60.f, 5},
      {kInf, 24.f, SIZE_MAX},  // an endless window: every row
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.room << " / " << c.pitch);
    EXPECT_EQ(rows_that_fit(c.room, c.pitch), c.fit);
  }
  const struct {
    float scale, unit;
  } units[] = {{0.5f, 1.f}, {1.f, 1.f}, {1.4f, 1.4f}, {2.5f, 2.5f}, {kNaN, 1.f}};
  for (const auto& u : units) EXPECT_EQ(row_unit(u.scale), u.unit) << u.scale;
}

// Which columns keep their texts whole and apart: the left block leaves the name 36 px times the
// scale before 0.3 W, its lap deltas narrowing first, then dropping from its end (the table of
// LeaderboardColumns.StandingsLeftBlockGivesWayInOrder); the columns at their shares are kept
// in order (last column, best lap, iRating, licence, status, iRating change) while their texts
// keep 4 px times the scale from those kept before.
TEST(StandingsRules, ColumnsKeptAtLargeFonts) {
  StandingsColumns defaults;
  defaults.status = defaults.licence = defaults.rating = defaults.irating_delta = true;
  defaults.fastest = defaults.last = true;
  StandingsColumns every = defaults;
  every.brand = every.country = every.lap = every.position_change = every.compound = true;
  every.p2p = every.avg_lap = every.lap_deltas = true;
  // Widths at scale 1 (a licence badge, "2.4k", "+99", a lap time with its header), times the
  // scale.
  auto widths = [](float s) { return StandingsColumnWidths{40 * s, 26 * s, 18 * s, 45 * s, 45 * s}; };
  auto columns = [](const StandingsColumns& c) {
    std::string out;
    const std::pair<bool, const char*> named[] = {
        {c.brand, "brand"}, {c.country, "flag"}, {c.lap, "lap"}, {c.position_change, "change"},
        {c.compound, "compound"}, {c.p2p, "p2p"}, {c.avg_lap, "avg"},
        {c.lap_deltas, c.lap_delta_cells == 3 ? "deltas" : "fewer deltas"},
        {c.status, "status"}, {c.licence, "licence"}, {c.rating, "iR"},
        {c.irating_delta, "iRchange"}, {c.fastest, "best"}, {c.last, "last"}};
    for (const auto& [shown, name] : named) {
      if (shown) out += std::string(out.empty() ? "" : " ") + name;
    }
    return out;
  };
  struct Case {
    const char* what;
    const StandingsColumns& wanted;
    float width, scale;
    const char* kept;
  };
  const Case cases[] = {
      {"defaults", defaults, 535, 1, "status licence iR iRchange best last"},
      {"every column", every, 535, 1, "brand flag status licence iR iRchange best last"},
      // Three lap delta cells would not fit, one does.
      {"every column, wide", every, 1200, 1,
       "brand flag lap change compound p2p avg fewer deltas status licence iR iRchange best last"},
      {"every column, wider", every, 1400, 1,
       "brand flag lap change compound p2p avg deltas status licence iR iRchange best last"},
      // The best lap would end less than the gap before the last column's text; the status
      // (and at 2.5 the iRating) would take the name's least room.
      {"defaults at 2", defaults, 535, 2, "iR last"},
      {"defaults at 2.5", defaults, 535, 2.5f, "iRchange last"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(columns(standings_columns(c.wanted, c.width, c.scale, 3, widths(c.scale))), c.kept)
        << c.what;
  }
}

TEST(StandingsRules, OverallRowChoice) {
  struct Case {
    std::size_t n, fit;
    std::optional<std::size_t> player;
    std::int64_t leaders;
    std::vector<std::size_t> rows;
  };
  auto range = [](std::size_t a, std::size_t b) {  // a .. b inclusive
    std::vector<std::size_t> v;
    for (std::size_t i = a; i <= b; ++i) v.push_back(i);
    return v;
  };
  auto join = [](std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {5, 10, 3, 3, range(0, 4)},                           // all fit
      {30, 10, std::nullopt, 3, range(0, 9)},               // no player: the first rows
      {30, 10, 20, 3, join(range(0, 2), range(17, 23))},    // leaders, then the window
      {30, 10, 4, 3, range(0, 9)},                          // window would touch the leaders
      {30, 1, 20, 3, {20}},                                 // fit 1: only the player's row
      {30, 1, 0, 3, {0}},
      {30, 8, 20, 12, join(range(0, 6), {20})},             // leaders limited by fit - 1
      {30, 10, 29, 3, join(range(0, 2), range(23, 29))},    // player last: window at the end
      {30, 10, 20, 0, range(15, 24)},                       // no leader rows
      {0, 10, std::nullopt, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " rows, fit " << c.fit << ", player "
                                      << (c.player ? static_cast<long>(*c.player) : -1L));
    EXPECT_EQ(choose_overall_rows(c.n, c.fit, c.player, c.leaders), c.rows);
  }
}

TEST(StandingsRules, OverallGapTexts) {
  omb::SnapshotCar car = omb::MakeEmptySnapshotCar();
  car.f2_time = 12.345f;
  car.last_lap_time = 91.25f;
  omb::SnapshotCar above = car;
  above.f2_time = 10.0f;
  struct Case {
    const char* options;
    bool has_above;
    float f2, last;
    const char* text;
  };
  const Case cases[] = {
      {R"({"gapColumn": "leader"})", true, 12.345f, 0, "12.3"},
      {R"({"gapColumn": "leader", "gapDecimals": 3})", true, 12.345f, 0, "12.345"},
      {R"({"gapColumn": "leader", "gapDecimals": 9})", true, 12.345f, 0, "12.345"},
      {R"({"gapColumn": "leader"})", true, 0.04f, 0, "-"},
      {R"({"gapColumn": "leader"})", true, kNaN, 0, "-"},
      {R"({"gapColumn": "leader"})", true, -3.0f, 0, "3.0"},  // never a lap count
      {R"({"gapColumn": "interval"})", true, 12.345f, 0, "2.3"},
      {R"({"gapColumn": "interval", "intervalDecimals": 2})", true, 12.345f, 0, "2.35"},
      {R"({"gapColumn": "interval"})", false, 12.345f, 0, "-"},
      {R"({"gapColumn": "last"})", true, 0, 91.25f, "1:31.250"},
      {R"({})", true, 0, 0, "--"},
      {R"({"gapColumn": "Leader"})", true, 12.0f, 91.25f, "1:31.250"},  // case-sensitive
      {R"({"gapColumn": 3})", true, 12.0f, kNaN, "--"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    car.f2_time = c.f2;
    car.last_lap_time = c.last;
    EXPECT_EQ(overall_gap_text(options(c.options), car, c.has_above ? &above : nullptr), c.text);
  }
}

TEST(StandingsRules, OptionTextsAreExact) {
  const struct {
    const char* json;
    bool overall;
    GapColumn gap;
    bool last_coloured;
  } cases[] = {
      {"{}", false, GapColumn::kLast, true},
      {R"({"sortBy": "overall"})", true, GapColumn::kLast, true},
      {R"({"sortBy": "Overall"})", false, GapColumn::kLast, true},
      {R"({"sortBy": true})", false, GapColumn::kLast, true},
      {R"({"gapColumn": "Leader"})", false, GapColumn::kLast, false},
      {R"({"gapColumn": "interval"})", false, GapColumn::kInterval, false},
      {R"({"gapColumn": "leader"})", false, GapColumn::kLeader, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Options o = options(c.json);
    EXPECT_EQ(o.overall, c.overall);
    EXPECT_EQ(o.gap_column, c.gap);
    EXPECT_EQ(o.gap_column_is_last, c.last_coloured);
  }
  const Options clamped = options(
      R"({"lapDeltasCount": 9, "radioSeconds": -1, "leaderRows": 40, "buffer": 0,
          "minPlayerClassDrivers": 99, "numNonClassDrivers": 2.0, "topDriverDivider": "HIGHLIGHT"})");
  EXPECT_EQ(clamped.lap_deltas_count, 5);
  EXPECT_EQ(clamped.radio_seconds, 0);
  EXPECT_EQ(clamped.leader_rows, 10);
  EXPECT_EQ(clamped.buffer, 1);
  EXPECT_EQ(clamped.min_player_class, 30);
  EXPECT_EQ(clamped.non_class_rows, 3);  // a number with a fraction gives the default
  EXPECT_EQ(clamped.divider, Options::Divider::kTheme);
}

TEST(StandingsRules, LapHistoryRing) {
  // One car through a sequence of frames: (laps_completed, last lap) -> ring afterwards.
  struct Step {
    std::int32_t laps;
    float last;
    std::vector<float> ring;
  };
  const std::vector<Step> steps = {
      {3, 90.5f, {90.5f}},              // first sight: starts with the current last lap
      {3, 91.0f, {90.5f}},              // same count: nothing
      {4, 91.0f, {90.5f, 91.0f}},
      {5, kNaN, {90.5f, 91.0f}},        // no usable time: the count moves on alone
      {5, 92.0f, {90.5f, 91.0f}},       // ... so this lap is not taken late
      {6, -1.0f, {90.5f, 91.0f}},
      {7, 89.0f, {90.5f, 91.0f, 89.0f}},
      {2, 95.0f, {95.0f}},              // the count went back: empty, then this lap
      {2, 96.0f, {95.0f}},
  };
  LapHistory h;
  omb::SnapshotCar car = omb::MakeEmptySnapshotCar();
  car.car_idx = 7;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    car.laps_completed = steps[i].laps;
    car.last_lap_time = steps[i].last;
    update_lap_history(h, std::span(&car, 1));
    EXPECT_EQ(h.at(7).times, steps[i].ring);
    EXPECT_EQ(h.at(7).laps_completed, steps[i].laps);
  }
  // At most ten laps, the oldest dropped; a car without an index is not kept.
  for (std::int32_t lap = 10; lap < 25; ++lap) {
    car.laps_completed = lap;
    car.last_lap_time = static_cast<float>(lap);
    update_lap_history(h, std::span(&car, 1));
  }
  EXPECT_EQ(h.at(7).times.size(), 10u);
  EXPECT_EQ(h.at(7).times.front(), 15.0f);
  EXPECT_EQ(h.at(7).times.back(), 24.0f);
  car.car_idx = -1;
  update_lap_history(h, std::span(&car, 1));
  EXPECT_EQ(h.size(), 1u);
}

TEST(StandingsRules, CarStatusAndTheSessionGuard) {
  CarStatusMap m;
  omb::SnapshotCar car = omb::MakeEmptySnapshotCar();
  car.car_idx = 3;
  car.track_surface = -1;  // never in the world yet
  update_car_status(m, std::span(&car, 1), 100.0);
  EXPECT_FALSE(m.at(3).seen_in_world);
  EXPECT_EQ(m.at(3).out_of_world_since, 100.0);
  update_car_status(m, std::span(&car, 1), 105.0);
  EXPECT_EQ(m.at(3).out_of_world_since, 100.0);  // the first frame of the spell stays
  car.track_surface = 3;
  car.on_pit_road = 1;
  update_car_status(m, std::span(&car, 1), 110.0);
  EXPECT_TRUE(m.at(3).seen_in_world);
  EXPECT_FALSE(m.at(3).out_of_world_since);
  EXPECT_EQ(m.at(3).pit_road_seen_at, 110.0);
  car.on_pit_road = 0;
  car.track_surface = -1;
  update_car_status(m, std::span(&car, 1), 120.0);
  EXPECT_EQ(m.at(3).pit_road_seen_at, 110.0);
  EXPECT_EQ(m.at(3).out_of_world_since, 120.0);

  // The guard: a change of type, or the clock back by more than 5 s, clears both maps.
  struct Case {
    std::int32_t type;
    double time;
    bool cleared;
  } const cases[] = {{4, 1000.0, false}, {4, 995.0, false}, {4, 989.9, true},
                     {4, 2000.0, false}, {3, 2001.0, true},  {3, 2001.0, false}};
  StandingsState st;
  omb::RuntimeSnapshot snap = omb::MakeEmptyRuntimeSnapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " at " << c.time);
    st.car_status[1] = {};
    st.lap_history[1] = {};
    snap.session_type = c.type;
    snap.session_time = c.time;
    guard_session(st, snap);
    EXPECT_EQ(st.car_status.empty(), c.cleared);
    EXPECT_EQ(st.lap_history.empty(), c.cleared);
  }
}

TEST(StandingsRules, StatusMarkFirstMatchOfTenCases) {
  using G = lc::StatusGlyph;
  struct Case {
    const char* what;
    std::int32_t flags = 0;
    std::uint8_t pit = 0;
    bool player = false;
    float tow = 0;
    std::int32_t surface = 3;
    std::optional<CarStatusEntry> entry;
    std::optional<G> glyph;
    char letter = 0;
    bool blinking = false;
  };
  const double now = 1000.0;
  const CarStatusEntry gone_61{std::nullopt, now - 61.0, true};
  const CarStatusEntry gone_30{std::nullopt, now - 30.0, true};
  const CarStatusEntry never_in_world{std::nullopt, now - 90.0, false};
  const CarStatusEntry left_pit_2{now - 2.0, std::nullopt, true};
  const CarStatusEntry left_pit_4{now - 4.0, std::nullopt, true};
  const CarStatusEntry pit_in_future{now + 1.0, std::nullopt, true};
  const Case cases[] = {
      {"disqualified beats pit road", lc::kFlagDisqualify | lc::kFlagBlack, 1, false, 0, 3, {}, G::kDisqualified},
      {"black flag", lc::kFlagBlack | lc::kFlagRepair, 0, false, 0, 3, {}, G::kBlackFlag},
      {"repair", lc::kFlagRepair | lc::kFlagFurled, 0, false, 0, 3, {}, G::kRepair},
      {"furled", lc::kFlagFurled, 0, false, 0, 0, {}, G::kFurled},
      {"on pit road", 0, 1, true, 5.0f, 0, {}, std::nullopt, 'P', true},
      {"player towed", 0, 0, true, 5.0f, -1, gone_61, std::nullopt, 'T', true},
      {"player not towed, off track", 0, 0, true, 0, 0, {}, G::kOffTrack},
      {"gone 61 s after being on track", 0, 0, false, 0, -1, gone_61, std::nullopt, 'D', false},
      {"gone 30 s: towing", 0, 0, false, 0, -1, gone_30, std::nullopt, 'T', true},
      {"never in the world", 0, 0, false, 0, -1, never_in_world, std::nullopt},
      {"no entry", 0, 0, false, 0, -1, {}, std::nullopt},
      {"left pit road 2 s ago", 0, 0, false, 0, 3, left_pit_2, std::nullopt, 'O', false},
      {"left pit road 4 s ago", 0, 0, false, 0, 3, left_pit_4, std::nullopt},
      {"left pit road 4 s ago, in the pit lane", 0, 0, false, 0, 1, left_pit_4, G::kInPits},
      {"a pit time after now", 0, 0, false, 0, 3, pit_in_future, std::nullopt},
      {"off track", 0, 0, false, 0, 0, {}, G::kOffTrack},
      {"pit stall", 0, 0, false, 0, 1, {}, G::kInPits},
      {"approaching pits", 0, 0, false, 0, 2, {}, G::kInPits},
      {"on track", 0, 0, false, 0, 3, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    omb::SnapshotCar car = omb::MakeEmptySnapshotCar();
    car.session_flags = c.flags;
    car.on_pit_road = c.pit;
    car.is_player = c.player ? 1 : 0;
    car.track_surface = c.surface;
    const auto mark = status_mark(car, c.entry ? &*c.entry : nullptr, now, c.tow);
    if (!c.glyph && !c.letter) {
      EXPECT_FALSE(mark);
      continue;
    }
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->glyph, c.glyph);
    EXPECT_EQ(mark->letter, c.letter);
    if (c.letter) {
      EXPECT_EQ(mark->blinking, c.blinking);
    }
  }
  // The badge colours.
  omb::SnapshotCar car = omb::MakeEmptySnapshotCar();
  car.on_pit_road = 1;
  EXPECT_EQ(status_mark(car, nullptr, now, 0)->color, draw2d::rgb_hex(0xFEC814));
  car.on_pit_road = 0;
  car.track_surface = -1;
  EXPECT_EQ(status_mark(car, &gone_61, now, 0)->color, draw2d::rgb_hex(0xE84040));
  EXPECT_EQ(status_mark(car, &gone_30, now, 0)->color, draw2d::rgb_hex(0xFC8A27));
  car.track_surface = 3;
  EXPECT_EQ(status_mark(car, &left_pit_2, now, 0)->color, draw2d::rgb_hex(0x40C860));
}

TEST(StandingsRules, LapDeltaCells) {
  struct Case {
    std::vector<float> ring;
    std::int64_t count;
    std::vector<std::string> texts;  // most recent first; "*" marks the best
  };
  const Case cases[] = {
      {{90.2f, 89.7f, 90.9f}, 3, {"+1.2", "*0.0", "+0.5"}},
      {{90.2f, 89.7f, 90.9f}, 5, {"+1.2", "*0.0", "+0.5"}},  // three cells, room for five
      {{90.2f, 89.7f, 90.9f}, 1, {"+1.2"}},
      {{89.0f, 95.0f, 90.0f, 91.0f}, 2, {"+2.0", "+1.0"}},   // the best is older than shown
      {{90.0f, 90.00005f}, 2, {"*0.0", "*0.0"}},             // within 0.0001 of the best
      {{}, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ring.size() << " laps, " << c.count);
    LapHistoryEntry e;
    e.times = c.ring;
    std::vector<std::string> got;
    for (const LapDeltaCell& cell : lap_delta_cells(&e, c.count)) {
      got.push_back((cell.best ? "*" : "") + cell.text);
    }
    EXPECT_EQ(got, c.texts);
  }
  EXPECT_TRUE(lap_delta_cells(nullptr, 3).empty());
}

TEST(StandingsRules, PlayerClassWindow) {
  struct Case {
    std::size_t n, player;
    std::int64_t leaders, buffer, min_rows;
    std::vector<std::size_t> places;
  };
  auto range = [](std::size_t a, std::size_t b) {
    std::vector<std::size_t> v;
    for (std::size_t i = a; i <= b; ++i) v.push_back(i);
    return v;
  };
  auto join = [](std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {25, 20, 3, 3, 10, join(range(0, 2), range(17, 23))},  // 10 rows, no widening
      {25, 20, 3, 3, 12, join(range(0, 2), range(16, 24))},  // one round: 16 and 24
      {25, 20, 3, 3, 11, join(range(0, 2), range(16, 24))},  // a round adds both: 12 for 11
      {25, 24, 3, 3, 12, join(range(0, 2), range(16, 24))},  // only above remains
      {8, 5, 3, 3, 10, range(0, 7)},                         // at most min rows: all
      {25, 5, 3, 3, 10, range(0, 9)},                        // the window meets the leaders
      {25, 20, 0, 1, 0, range(19, 21)},
      {25, 0, 3, 1, 5, range(0, 4)},
      {30, 15, 10, 10, 30, range(0, 29)},
      {12, 11, 3, 1, 11, join(range(0, 2), range(4, 11))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " cars, player " << c.player << ", min "
                                      << c.min_rows);
    EXPECT_EQ(select_player_class(c.n, c.player, c.leaders, c.buffer, c.min_rows), c.places);
  }
}

// The class table gives way from the bottom of what matters: other classes' rows (from the bottom
// of the table up), then the leader rows of the player's class outside the player's window,
// then the rows around the player, the farthest first; the player's row last. Header lines (20
// px) only while more than one class has rows; the divider (2 px) under the leader rows shown.
TEST(StandingsRules, ClassRowsGiveWayInOrder) {
  using Places = std::vector<std::vector<std::size_t>>;
  const std::vector<std::size_t> player_class = {0, 1, 2, 17, 18, 19, 20, 21, 22, 23};
  const Places full = {{0, 1, 2}, {0, 1, 2}, player_class};
  struct Case {
    const char* what;
    float room;
    Places kept;
  };
  // Everything: 3 headers, 16 rows, a divider: 60 + 15 * 24 + 2 + 22.
  const float all = 60 + 15 * 24 + 2 + 22;
  const Case cases[] = {
      {"all fit", all, full},
      {"a row less: the other class lowest in the table", all - 1, {{0, 1, 2}, {0, 1}, player_class}},
      {"the whole class, and its header", all - 25 - 48, {{0, 1, 2}, {}, player_class}},
      {"then the class above", all - 25 - 48 - 20, {{0, 1}, {}, player_class}},
      {"the player's class alone, no headers", 9 * 24 + 2 + 22, {{}, {}, player_class}},
      {"then its lowest leader", 9 * 24 + 2 + 22 - 1, {{}, {}, {0, 1, 17, 18, 19, 20, 21, 22, 23}}},
      {"no leaders, the window", 6 * 24 + 22, {{}, {}, {17, 18, 19, 20, 21, 22, 23}}},
      {"the farthest, below first", 6 * 24 + 21, {{}, {}, {17, 18, 19, 20, 21, 22}}},
      {"the player's row alone", 22, {{}, {}, {20}}},
      {"not even that", 21, {{}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ClassRows> classes;
    for (const auto& places : full) classes.push_back({places, 20.0f});
    const ClassLayout layout{2, 20, 3, 3, true, true, 1.0f};
    fit_class_rows(classes, layout, c.room);
    Places kept;
    for (const ClassRows& k : classes) kept.push_back(k.places);
    EXPECT_EQ(kept, c.kept);
    EXPECT_LE(class_table_height(classes, layout), c.room);
  }
  // With room for them all, no more than `most` rows: those around the player.
  for (const auto& [most, kept] : {std::pair<std::size_t, Places>{3, {{}, {}, {19, 20, 21}}},
                                   std::pair<std::size_t, Places>{2, {{}, {}, {19, 20}}}}) {
    std::vector<ClassRows> classes;
    for (const auto& places : full) classes.push_back({places, 20.0f});
    fit_class_rows(classes, ClassLayout{2, 20, 3, 3, true, true, 1.0f}, all, most);
    EXPECT_EQ((Places{classes[0].places, classes[1].places, classes[2].places}), kept) << most;
  }
  // Without a player every class is another class; at unit 2 everything is twice as tall.
  std::vector<ClassRows> classes = {{{0, 1, 2}, 40.0f}, {{0, 1}, 20.0f}};
  fit_class_rows(classes, ClassLayout{std::nullopt, 0, 3, 3, true, true, 2.0f}, 40 + 20 + 3 * 48 + 44);
  EXPECT_EQ(classes[0].places, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(classes[1].places, (std::vector<std::size_t>{0}));
}

TEST(StandingsRules, ClassGapValues) {
  reflap::RefLapStore store;
  omb::SnapshotCar leader = omb::MakeEmptySnapshotCar();
  leader.car_idx = 0;
  leader.lap = 10;
  leader.lap_dist_pct = 0.5f;
  leader.f2_time = 0.0f;
  leader.best_lap_time = 90.0f;
  leader.track_surface = 3;
  leader.class_est_lap_time = 90.0f;
  leader.est_time = 45.0f;
  struct Case {
    const char* what;
    bool race, live;
    std::int32_t lap;
    float pct, f2, best;
    std::int32_t surface;
    StandingsGap want;
  };
  const Case cases[] = {
      {"race: f2 difference", true, false, 10, 0.4f, 9.5f, 0, 3, {true, 9.5f, 0}},
      {"race: a lap down", true, false, 9, 0.4f, 99.0f, 0, 3, {true, 99.0f, 1}},
      {"race: same f2", true, false, 10, 0.4f, 0.0f, 0, 3, {false, 0, 0}},
      {"race: NaN f2", true, false, 10, 0.4f, kNaN, 0, 3, {false, 0, 0}},
      {"race: out of the world", true, false, 8, 0.4f, 9.5f, 0, -1, {false, 0, 0}},
      {"race: NaN fraction", true, false, 10, kNaN, 9.5f, 0, 3, {true, 9.5f, 0}},
      // Live, no reference lap: 90 / 90 * 45 - 36 = 9.
      {"race live: estimated times", true, true, 10, 0.4f, 0, 0, 3, {true, 9.0f, 0}},
      // Live with a fraction of -1: back to the f2 difference.
      {"race live: missing fraction", true, true, 10, -1.0f, 4.0f, 0, 3, {true, 4.0f, 1}},
      {"practice: best lap difference", false, false, 3, 0.1f, 0, 91.25f, 3, {true, 1.25f, 0}},
      {"practice: equal best laps", false, false, 3, 0.1f, 0, 90.0f, 3, {false, 0, 0}},
      {"practice: no best lap", false, false, 3, 0.1f, 0, -1.0f, 3, {false, 0, 0}},
      {"practice: faster than the leader", false, false, 3, 0.1f, 0, 89.0f, 3, {false, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    omb::SnapshotCar car = leader;
    car.car_idx = 1;
    car.lap = c.lap;
    car.lap_dist_pct = c.pct;
    car.est_time = 36.0f;
    car.f2_time = c.f2;
    car.best_lap_time = c.best;
    car.track_surface = c.surface;
    const StandingsGap g = class_gap(car, leader, false, c.race, c.live, store);
    EXPECT_EQ(g.valid, c.want.valid);
    if (c.want.valid) {
      EXPECT_NEAR(g.seconds, c.want.seconds, 1e-4f);
    }
    EXPECT_EQ(g.laps_behind, c.want.laps_behind);
    EXPECT_FALSE(class_gap(leader, leader, true, c.race, c.live, store).valid);
  }
  // Without a usable class lap the estimate takes 90 s; a negative gap wraps by the car's lap.
  omb::SnapshotCar ahead_on_track = leader;
  ahead_on_track.car_idx = 2;
  ahead_on_track.class_est_lap_time = kNaN;
  ahead_on_track.est_time = 50.0f;  // 45 - 50 = -5 -> 90 - 5
  EXPECT_NEAR(class_gap(ahead_on_track, leader, false, true, true, store).seconds, 85.0f, 1e-4f);

  // With a reference lap of the car's class: the curve at both fractions.
  store.bucket_count = 500;
  reflap::RefLap lap;
  for (int b = 0; b < 500; ++b) lap.bucket_times.push_back(100.0f * static_cast<float>(b) / 500.0f);
  lap.ref_lap_time = 100.0f;
  lap.tangents = reflap::bucket_rates(lap.bucket_times, 1.0f / 500.0f, 100.0f);
  store.best_laps[1] = lap;
  omb::SnapshotCar behind = leader;
  behind.car_idx = 1;
  behind.lap_dist_pct = 0.3f;  // 0.2 lap behind on a 100 s lap
  EXPECT_NEAR(class_gap(behind, leader, false, true, true, store).seconds, 20.0f, 0.01f);
  behind.lap_dist_pct = 0.7f;  // past the leader's fraction: a lap less 20 s
  EXPECT_NEAR(class_gap(behind, leader, false, true, true, store).seconds, 80.0f, 0.01f);
  behind.on_pit_road = 1;  // pit road: the estimated times again (90/90*45 - 45 = 0: invalid)
  EXPECT_FALSE(class_gap(behind, leader, false, true, true, store).valid);
}

TEST(StandingsRules, ClassGapTexts) {
  omb::SnapshotCar car = omb::MakeEmptySnapshotCar();
  car.last_lap_time = 92.5f;
  const std::vector<StandingsGap> gaps = {
      {false, 0, 0}, {true, 1.25f, 0}, {false, 0, 0}, {true, 3.5f, 0}, {true, 70.0f, 1}, {true, 71.2f, 1}};
  struct Case {
    const char* options;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {R"({"gapColumn": "leader"})", {"-", "1.2", "-", "3.5", "+1L", "+1L"}},
      {R"({"gapColumn": "leader", "gapDecimals": 2})", {"-", "1.25", "-", "3.50", "+1L", "+1L"}},
      // The previous row of the class counts, shown or not; after an invalid one, the own gap.
      {R"({"gapColumn": "interval"})", {"-", "1.2", "-", "3.5", "66.5", "1.2"}},
      {R"({"gapColumn": "last"})", {"1:32.500", "1:32.500", "1:32.500", "1:32.500", "1:32.500", "1:32.500"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const Options o = options(c.options);
    for (std::size_t i = 0; i < gaps.size(); ++i) {
      EXPECT_EQ(class_gap_text(o, car, i, gaps), c.texts[i]) << i;
    }
  }
  car.last_lap_time = -1.0f;
  EXPECT_EQ(class_gap_text(options("{}"), car, 1, gaps), "--");
}

TEST(StandingsRules, ClassFieldText) {
  std::vector<omb::SnapshotCar> cars(4, omb::MakeEmptySnapshotCar());
  RowList rows;
  for (auto& c : cars) rows.push_back(&c);
  const std::vector<std::uint32_t> group = {0, 1, 2, 3};
  EXPECT_EQ(class_field_text(rows, group), "4");  // nobody rated: the number of cars
  cars[0].irating = 2000;
  cars[2].irating = 2000;
  EXPECT_EQ(class_field_text(rows, group), "SoF 2000 \u00B7 2");
  cars[1].irating = 3000;
  const std::int32_t ratings[] = {2000, 3000, 2000};
  EXPECT_EQ(class_field_text(rows, group),
            "SoF " + std::to_string(lc::strength_of_field(ratings)) + " \u00B7 3");
  EXPECT_EQ(class_field_text(rows, std::vector<std::uint32_t>{3}), "1");
}

TEST(StandingsRules, PushToPassAndIratingTexts) {
  const struct {
    std::int32_t count;
    const char* text;
  } p2p[] = {{124, "12s"}, {200, "20s"}, {126, "13s"}, {125, "12s"}, {135, "14s"}, {0, "0s"}};
  for (const auto& c : p2p) EXPECT_EQ(draw2d::format_push_to_pass(c.count), c.text) << c.count;
  const struct {
    std::int32_t rating;
    const char* text;
  } ir[] = {{2345, "2.3k"}, {1, "0.0k"}, {999, "1.0k"}, {12050, "12.1k"}};
  for (const auto& c : ir) EXPECT_EQ(draw2d::format_irating_thousands(c.rating), c.text) << c.rating;
}

// ---- The painter ----------------------------------------------------------------------------

struct Painter : qvtest::PainterHarness {
  explicit Painter(float w = 535, float h = 500) : PainterHarness(OverlayKind::Standings, w, h) {}
  std::vector<op::Text> names() const {
    return texts_in_mode(draw2d::TextLayoutMode::SingleLineEllipsis);
  }
  std::vector<std::string> name_texts() const {
    std::vector<std::string> out;
    for (const op::Text& t : names()) out.push_back(t.text);
    return out;
  }
  // The texts whose box starts at x.
  std::vector<op::Text> column(float x) const {
    std::vector<op::Text> out;
    for (const op::Text& t : text_ops()) {
      if (t.rect.left == x) out.push_back(t);
    }
    return out;
  }
  std::vector<std::string> column_texts(float x) const {
    std::vector<std::string> out;
    for (const op::Text& t : column(x)) out.push_back(t.text);
    return out;
  }
  const op::Text* find(std::string_view text) const {
    for (const op::Text& t : canvas.all<op::Text>()) {
      if (t.text == text) return &found.emplace_back(t);
    }
    return nullptr;
  }
  std::size_t fills_of(draw2d::Color c) const {
    std::size_t n = 0;
    for (const op::FillRoundedRect& r : canvas.all<op::FillRoundedRect>()) n += r.color == c;
    return n;
  }
  mutable std::deque<op::Text> found;
};

// A field of `n` cars in one class, the player at index `player` (none for -1).
Scene field(int n, int player = -1) {
  Scene scene;
  for (int i = 0; i < n; ++i) scene.car(i, 0.9f - 0.01f * static_cast<float>(i));
  if (player >= 0) scene.snap.cars[player].is_player = 1;
  return scene;
}

TEST(StandingsPainter, EmptyTableDrawsTheFrameButNoRow) {
  Scene scene;
  scene.snap.session_time = 600.0;
  scene.snap.session_time_remain = 1200.0;
  scene.snap.incidents = 2;
  scene.snap.session_laps_total = 20;
  scene.snap.player_lap = 5;
  for (const bool overall : {false, true}) {
    SCOPED_TRACE(overall);
    Painter p;
    p.frame(scene.snap, overall ? R"({"sortBy": "overall", "showHeaderBar": true, "showFooterBar": true})"
                                : R"({"showHeaderBar": true, "showFooterBar": true})");
    EXPECT_TRUE(p.names().empty());
    EXPECT_TRUE(p.drew_text("POS"));
    EXPECT_TRUE(p.drew_text("DRIVER"));
    const auto texts = p.texts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.ends_with("2x"); }));  // the strip
    // Progress: a third of the session gone.
    EXPECT_EQ(p.fills_of(paint::with_alpha(paint::COLOR_TEXT_DIM, 0.25f)), 1u);
    bool bar = false;
    for (const op::FillRoundedRect& r : p.canvas.all<op::FillRoundedRect>()) {
      if (r.color == paint::COLOR_ACCENT && r.rect.bottom - r.rect.top == 3.0f) {
        EXPECT_FLOAT_EQ(r.rect.right, 16.0f + (535.0f - 32.0f) / 3.0f);
        bar = true;
      }
    }
    EXPECT_TRUE(bar);
    const op::Text* estimate = p.find("L5/20 \u00B7 20:00");
    ASSERT_TRUE(estimate);
    EXPECT_LT(estimate->rect.bottom, 500.0f - lc::footer_room(1.0f));
  }
}

TEST(StandingsPainter, ColumnHeadersByLanguageAndOptions) {
  const Scene scene = field(2, 0);
  struct Case {
    bool spanish;
    const char* options;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {false, "{}", {"POS", "DRIVER", "iR", "FASTEST", "LAST"}},
      {true, "{}", {"POS", "PILOTO", "iR", "MEJOR", "ÚLTIMA"}},
      {false, R"({"gapColumn": "leader"})", {"POS", "DRIVER", "iR", "FASTEST", "GAP"}},
      {true, R"({"gapColumn": "interval"})", {"POS", "PILOTO", "iR", "MEJOR", "INT"}},
      {false, R"({"gapColumn": "Leader"})", {"POS", "DRIVER", "iR", "FASTEST", "LAST"}},
      {false, R"({"showRating": false, "showFastest": false, "showLast": false})", {"POS", "DRIVER"}},
      {false, R"({"showColumnHeaders": false})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.spanish << " " << c.options);
    qvtest::ScopedOverlayLanguage lang(c.spanish);
    Painter p;
    p.frame(scene.snap, c.options);
    std::vector<std::string> headers;
    for (const op::Text& t : p.text_ops()) {
      if (t.format->key().size == 10.0f && t.format->key().weight == 700) headers.push_back(t.text);
    }
    EXPECT_EQ(headers, c.headers);
  }
}

TEST(StandingsPainter, ProgressBarOnlyWithUsableClocks) {
  const Scene base = field(1, 0);
  struct Case {
    double time, remain;
    bool bar;
  };
  const Case cases[] = {{600, 1200, true},       {600, 199999.0, true}, {600, 200000.0, false},
                        {600, kNaN, false},       {600, -1.0, false},    {-1.0, 100, false},
                        {0.0, 0.0, false},        {0.0, 100, true},      {600, kInf, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.time << " + " << c.remain);
    Scene scene = base;
    scene.snap.session_time = c.time;
    scene.snap.session_time_remain = c.remain;
    Painter p;
    p.frame(scene.snap, R"({"sortBy": "overall"})");
    EXPECT_EQ(p.fills_of(paint::with_alpha(paint::COLOR_TEXT_DIM, 0.25f)), c.bar ? 1u : 0u);
    // Title 46, no strip; the bar takes 6 px, the headers 18.
    ASSERT_EQ(p.names().size(), 1u);
    EXPECT_FLOAT_EQ(p.names()[0].rect.top, 46.0f + (c.bar ? 6.0f : 0.0f) + 18.0f);
  }
  Scene scene = base;
  scene.snap.session_time_remain = 100;
  Painter p;
  p.frame(scene.snap, R"({"titleProgress": false})");
  EXPECT_EQ(p.fills_of(paint::with_alpha(paint::COLOR_TEXT_DIM, 0.25f)), 0u);
}

TEST(StandingsPainter, OverallRowsWithLeadersWindowAndIntervals) {
  Scene scene = field(30, 20);
  for (int i = 0; i < 30; ++i) scene.snap.cars[i].f2_time = 1.5f * static_cast<float>(i);
  // Room for 10 rows: 46 + 18 + 10 * 24 + 16 = 320.
  Painter p(535, 320);
  p.frame(scene.snap, R"({"sortBy": "overall", "gapColumn": "interval"})");
  std::vector<std::string> want;
  for (int i : {0, 1, 2, 17, 18, 19, 20, 21, 22, 23}) want.push_back("Driver " + std::to_string(i));
  EXPECT_EQ(p.name_texts(), want);
  // The first window row is measured against the last leader row: 17 * 1.5 - 2 * 1.5.
  const auto gaps = p.column_texts(0.805f * 535);
  ASSERT_EQ(gaps.size(), 11u);
  EXPECT_EQ(gaps[0], "INT");
  EXPECT_EQ(gaps[1], "-");
  EXPECT_EQ(gaps[2], "1.5");
  EXPECT_EQ(gaps[4], "22.5");
  EXPECT_EQ(gaps[5], "1.5");
  // Positions and rows 24 px apart.
  EXPECT_EQ(p.column_texts(16.0f).front(), "POS");
  EXPECT_EQ(p.column_texts(16.0f)[4], "P18");
  EXPECT_FLOAT_EQ(p.names()[1].rect.top - p.names()[0].rect.top, 24.0f);
  EXPECT_FLOAT_EQ(p.names()[0].rect.bottom - p.names()[0].rect.top, 22.0f);
  // The player's texts in blue; another row's name plain, its position grey.
  EXPECT_EQ(p.names()[6].color, paint::COLOR_ACCENT);
  EXPECT_EQ(p.column(16.0f)[7].color, paint::COLOR_ACCENT);
  EXPECT_EQ(p.names()[0].color, paint::COLOR_TEXT);
  EXPECT_EQ(p.column(16.0f)[1].color, paint::COLOR_TEXT_DIM);
  p.frame(scene.snap, R"({"sortBy": "overall", "highlightPlayer": false})");
  EXPECT_EQ(p.names()[6].color, paint::COLOR_TEXT);
}

TEST(StandingsPainter, OverallOrderAndLivePositions) {
  Scene scene;
  scene.car(0, 0.20f, 10).position = 3;
  scene.car(1, 0.90f, 10).position = 0;  // no position: last
  scene.car(2, 0.50f, 10).position = 1;
  scene.car(3, 0.10f, 11).position = 2;
  scene.snap.cars[1].class_position = 4;
  Painter p;
  p.frame(scene.snap, R"({"sortBy": "overall", "animatePositions": false})");
  EXPECT_EQ(p.name_texts(), (std::vector<std::string>{"Driver 2", "Driver 3", "Driver 0", "Driver 1"}));
  // The row without an overall position shows its class position.
  EXPECT_EQ(p.column_texts(16.0f), (std::vector<std::string>{"POS", "P1", "P2", "P3", "P4"}));
  // Live positions in a race: by race distance, and the position shown is the live one.
  p.frame(scene.snap, R"({"sortBy": "overall", "useLivePosition": true, "animatePositions": false})");
  EXPECT_EQ(p.name_texts(), (std::vector<std::string>{"Driver 3", "Driver 1", "Driver 2", "Driver 0"}));
  EXPECT_EQ(p.column_texts(16.0f), (std::vector<std::string>{"POS", "P1", "P2", "P3", "P4"}));
  // Not in other sessions.
  scene.snap.session_type = 3;
  p.frame(scene.snap, R"({"sortBy": "overall", "useLivePosition": true, "animatePositions": false})");
  EXPECT_EQ(p.name_texts(), (std::vector<std::string>{"Driver 2", "Driver 3", "Driver 0", "Driver 1"}));
  // Neither positions: "-".
  scene.snap.cars[1].class_position = 0;
  p.frame(scene.snap, R"({"sortBy": "overall"})");
  EXPECT_EQ(p.column_texts(16.0f).back(), "-");
}

TEST(StandingsPainter, LargeTextScalesRowsAndDrawsOnlyWhatFits) {
  const Scene scene = field(30, 25);
  for (const bool overall : {true, false}) {
    SCOPED_TRACE(overall);
    Painter p(535 * 2.5f, 500);  // text 2.5 times as large, the window not as tall
    p.slot.font_scale = 2.5f;
    p.frame(scene.snap, overall ? R"({"sortBy": "overall", "showFooterBar": true})"
                                : R"({"showFooterBar": true, "topDriverDivider": "none"})");
    const auto names = p.names();
    ASSERT_FALSE(names.empty());
    const float bottom = 500.0f - 16.0f - lc::footer_room(2.5f);
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_LE(names[i].rect.bottom, bottom) << i;
      EXPECT_FLOAT_EQ(names[i].rect.bottom - names[i].rect.top, 22.0f * 2.5f);
      if (i > 0) {
        EXPECT_FLOAT_EQ(names[i].rect.top - names[i - 1].rect.top, 60.0f);
      }
    }
    if (overall) {  // the player's row among them
      EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                              [](const op::Text& t) { return t.text == "Driver 25"; }));
    }
  }
}

TEST(StandingsPainter, LeftColumnsMoveTheNameByWhatIsShown) {
  Scene scene = field(2, 0);
  std::strcpy(scene.snap.cars[0].country_code, "DE");
  scene.snap.cars[1].lap = 0;  // lap 0: no lap text and no room
  const float s = 1.0f;
  struct Case {
    const char* options;
    float name_x, lap0_name_x;
    float width = 535;
  };
  const Case cases[] = {
      {R"({"sortBy": "overall"})", 64, 64},
      {R"({"sortBy": "overall", "showBrand": true, "showCountry": true})", 64 + 42 * s, 64 + 42 * s},
      {R"({"sortBy": "overall", "showLap": true})", 64 + 30 * s, 64},
      {R"({"sortBy": "overall", "showPositionChange": true, "showCompound": true})", 64 + 46 * s,
       64 + 46 * s},
      {R"({"sortBy": "overall", "showPositionChange": true, "showCompound": true, "showP2P": true})",
       64 + 78 * s, 64 + 78 * s, 900},
      {R"({"sortBy": "overall", "showAvgLap": true, "showLapDeltas": true})", 64 + 146 * s,
       64 + 146 * s, 900},
      {R"({"sortBy": "overall", "showLapDeltas": true, "lapDeltasCount": 5})", 64 + 150 * s,
       64 + 150 * s, 900},
      // In the default window the name gives way down to its floor (36 px times the scale)
      // before 0.3 W; where the block still does not fit, the lap deltas draw fewer cells, then
      // the block's columns go from its end: here the push-to-pass, the deltas (one cell would
      // not fit beside the average lap) and three of five cells.
      {R"({"sortBy": "overall", "showPositionChange": true, "showCompound": true, "showP2P": true})",
       64 + 46 * s, 64 + 46 * s},
      {R"({"sortBy": "overall", "showAvgLap": true, "showLapDeltas": true})", 64 + 56 * s, 64 + 56 * s},
      {R"({"sortBy": "overall", "showLapDeltas": true, "lapDeltasCount": 5})", 64 + 60 * s, 64 + 60 * s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.options << " " << c.width);
    Painter p(c.width);
    p.frame(scene.snap, c.options);
    ASSERT_EQ(p.names().size(), 2u);
    EXPECT_FLOAT_EQ(p.names()[0].rect.left, c.name_x);
    EXPECT_FLOAT_EQ(p.names()[1].rect.left, c.lap0_name_x);
    // The name's box ends at 0.3 W; a name that needs more takes the room of the empty status
    // column, up to the gap before the licence.
    const op::Text name = p.names()[0];
    const float share = std::max(0.3f * c.width, c.name_x + 20);
    if (c.name_x + draw2d::text_width(name.format, name.text) <= share) {
      EXPECT_FLOAT_EQ(name.rect.right, share);
    } else {
      EXPECT_GT(name.rect.right, share);
      EXPECT_LE(name.rect.right, 0.34f * c.width - 4 * s);
    }
  }
  // No car with a country: no flag column and no room.
  scene.snap.cars[0].country_code[0] = '\0';
  Painter p;
  p.frame(scene.snap, R"({"sortBy": "overall", "showCountry": true})");
  EXPECT_FLOAT_EQ(p.names()[0].rect.left, 64.0f);
}

TEST(StandingsPainter, BadgeColumns) {
  Scene scene;
  auto& a = scene.car(0, 0.5f);
  a.tyre_compound = 2;
  a.p2p_count = 124;
  a.qualifying_class_position = 4;  // gained 3
  auto& b = scene.car(1, 0.4f);
  b.p2p_active = 1;
  b.p2p_count = 200;
  b.qualifying_class_position = 1;  // lost 1
  auto& c = scene.car(2, 0.3f);
  c.qualifying_class_position = 3;  // held
  c.p2p_count = 0;
  Painter p(900);  // room for the three columns before the name
  p.frame(scene.snap, R"({"sortBy": "overall", "showCompound": true, "showP2P": true,
                          "showPositionChange": true})");
  const op::Text* gained = p.find("+3");
  ASSERT_TRUE(gained);
  EXPECT_EQ(gained->color, paint::COLOR_GREEN);
  ASSERT_TRUE(p.find("-1"));
  EXPECT_EQ(p.find("-1")->color, paint::COLOR_RED);
  EXPECT_TRUE(p.find("C2"));
  ASSERT_TRUE(p.find("12s"));
  EXPECT_EQ(p.find("12s")->color, paint::COLOR_TEXT_DIM);
  ASSERT_TRUE(p.find("20s"));
  EXPECT_EQ(p.find("20s")->color, paint::COLOR_BADGE_TEXT_DARK);
  EXPECT_EQ(p.fills_of(paint::COLOR_GREEN), 1u);  // the active badge only
  EXPECT_FALSE(p.find("0s"));  // inactive with no count: nothing
  EXPECT_FALSE(p.find("C-1"));
  // The held position shows "-" in the position colour, beside the name column's start.
  std::size_t dashes = 0;
  for (const op::Text& t : p.text_ops()) dashes += t.text == "-" && t.rect.left == 64.0f;
  EXPECT_EQ(dashes, 1u);
}

TEST(StandingsPainter, LapDeltasFollowTheLapsOverFrames) {
  Scene scene = field(1, 0);
  auto& me = scene.snap.cars[0];
  Painter p(900);  // room for the cells before the name
  const char* opts = R"({"sortBy": "overall", "showLapDeltas": true})";
  const float laps[] = {90.2f, 89.7f, 90.9f};
  for (int i = 0; i < 3; ++i) {
    me.laps_completed = 5 + i;
    me.last_lap_time = laps[i];
    scene.snap.session_time += 90.0;
    p.frame(scene.snap, opts);
  }
  const float x = 64.0f;
  EXPECT_EQ(p.column_texts(x), (std::vector<std::string>{"DRIVER", "+1.2"}));
  EXPECT_EQ(p.column_texts(x + 30.0f), (std::vector<std::string>{"0.0"}));
  EXPECT_EQ(p.column(x + 30.0f)[0].color, paint::COLOR_PURPLE);
  EXPECT_EQ(p.column_texts(x + 60.0f), (std::vector<std::string>{"+0.5"}));
  EXPECT_FLOAT_EQ(p.column(x)[1].rect.right, x + 28.0f);
  // With the option off the history does not move on; a new session empties it.
  me.laps_completed = 8;
  me.last_lap_time = 80.0f;
  p.frame(scene.snap, R"({"sortBy": "overall"})");
  p.frame(scene.snap, opts);
  EXPECT_EQ(p.column_texts(x), (std::vector<std::string>{"DRIVER", "0.0"}));  // 80: newest, best
  scene.snap.session_time -= 60.0;
  me.last_lap_time = 85.0f;
  p.frame(scene.snap, opts);
  EXPECT_EQ(p.state.record<StandingsState>().lap_history.at(0).times, std::vector<float>{85.0f});
}

TEST(StandingsPainter, RightColumns) {
  Scene scene;
  auto& a = scene.car(0, 0.5f);
  a.irating = 2345;
  std::strcpy(a.lic_string, "A 3.41");
  a.best_lap_time = 90.0005f;
  a.last_lap_time = 91.25f;
  auto& b = scene.car(1, 0.4f);
  b.irating = 1800;
  std::strcpy(b.lic_string, "X 1.00");
  b.best_lap_time = 90.0f;
  b.last_lap_time = -1.0f;
  auto& c = scene.car(2, 0.3f);
  c.best_lap_time = 91.0f;
  c.last_lap_time = 92.0f;
  Painter p;
  const float w = 535;
  p.frame(scene.snap, R"({"sortBy": "overall"})");
  EXPECT_EQ(p.column_texts(0.44f * w), (std::vector<std::string>{"iR", "2.3k", "1.8k"}));
  // Best laps: within 0.001 of the class best is purple; the last lap green, "--" grey.
  EXPECT_EQ(p.column(0.61f * w)[1].color, paint::COLOR_PURPLE);
  EXPECT_EQ(p.column(0.61f * w)[2].color, paint::COLOR_PURPLE);
  EXPECT_EQ(p.column(0.61f * w)[3].color, paint::COLOR_TEXT);
  const auto last = p.column(0.805f * w);
  EXPECT_EQ(last[1].text, "1:31.250");
  EXPECT_EQ(last[1].color, paint::COLOR_GREEN);
  EXPECT_EQ(last[2].text, "--");
  EXPECT_EQ(last[2].color, paint::COLOR_TEXT_DIM);
  // A licence with colours is a badge; an unknown letter plain text in the position colour.
  ASSERT_TRUE(p.find("A 3.41"));
  EXPECT_EQ(p.find("A 3.41")->color, lc::licence_colors("A").text);
  EXPECT_EQ(p.find("X 1.00")->color, paint::COLOR_TEXT_DIM);
  EXPECT_FLOAT_EQ(p.find("X 1.00")->rect.right, 0.44f * w);
  // iRating changes: both rated cars have one, the unrated none.
  const auto changes = lc::irating_changes(scene.snap);
  EXPECT_EQ(p.column(0.52f * w).size(), changes.size());
  p.frame(scene.snap, R"({"sortBy": "overall", "showIratingDelta": false, "showRating": false,
                          "showClass": false, "showFastest": false, "showLast": false})");
  EXPECT_TRUE(p.column(0.52f * w).empty());
  EXPECT_TRUE(p.column(0.44f * w).empty());
  EXPECT_TRUE(p.column(0.61f * w).empty());
  EXPECT_TRUE(p.column(0.805f * w).empty());
  EXPECT_FALSE(p.find("A 3.41"));
  // Any gap column but exactly "last" draws its texts in the text colour.
  p.frame(scene.snap, R"({"sortBy": "overall", "gapColumn": "Leader"})");
  EXPECT_EQ(p.column(0.805f * w)[1].text, "1:31.250");
  EXPECT_EQ(p.column(0.805f * w)[1].color, paint::COLOR_TEXT);
}

TEST(StandingsPainter, StatusBadgesFromTheCarStatusMap) {
  Scene scene = field(3, 0);
  auto& gone = scene.snap.cars[1];
  auto& pit = scene.snap.cars[2];
  pit.on_pit_road = 1;
  Painter p;
  p.frame(scene.snap, R"({"sortBy": "overall"})");  // both seen on track; car 2 on pit road
  EXPECT_TRUE(p.drew_text("P"));
  gone.track_surface = -1;
  pit.on_pit_road = 0;
  scene.snap.session_time += 2.0;
  p.frame(scene.snap, R"({"sortBy": "overall"})");
  EXPECT_TRUE(p.drew_text("T"));  // just gone: being towed
  EXPECT_TRUE(p.drew_text("O"));  // left pit road 2 s ago
  scene.snap.session_time += 61.0;
  p.frame(scene.snap, R"({"sortBy": "overall"})");
  EXPECT_TRUE(p.drew_text("D"));
  EXPECT_FALSE(p.drew_text("O"));
  EXPECT_EQ(p.state.record<StandingsState>().car_status.at(1).out_of_world_since,
            scene.snap.session_time - 61.0);
  // The blinking badge's alpha follows the session clock; a steady one is opaque.
  pit.on_pit_road = 1;
  scene.snap.session_time = 2000.0;  // a whole period: the lowest alpha
  p.frame(scene.snap, R"({"sortBy": "overall"})");
  EXPECT_EQ(p.fills_of(draw2d::rgb_hex(0xFEC814, 0.35f)), 1u);
  EXPECT_EQ(p.fills_of(draw2d::rgb_hex(0xE84040)), 1u);  // the clock went on: still gone
  // showStatus off: no badge, and the map does not move on.
  scene.snap.session_time += 100.0;
  p.frame(scene.snap, R"({"sortBy": "overall", "showStatus": false})");
  EXPECT_FALSE(p.drew_text("P"));
  EXPECT_FALSE(p.state.record<StandingsState>().car_status.at(2).pit_road_seen_at.value() > 2000.0);
}

// ---- Class mode -----------------------------------------------------------------------------

// Three classes (ids 10, 20, 30) of the given sizes; class positions count within each class,
// overall positions in table order; every car has a best lap.
Scene classes(const std::vector<int>& sizes, int player_class, int player_place) {
  Scene scene;
  int idx = 0;
  const char* names[] = {"GT3", "GT4", "TCR"};
  const std::int32_t colors[] = {0xFFDA59, 0x33CEFF, -1};
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    for (int i = 0; i < sizes[k]; ++i, ++idx) {
      auto& c = scene.car(idx, 0.9f - 0.005f * static_cast<float>(idx));
      c.car_class_id = 10 * static_cast<std::int32_t>(k + 1);
      c.class_position = i + 1;
      c.best_lap_time = 90.0f + static_cast<float>(k) * 5.0f + 0.1f * static_cast<float>(i);
      c.f2_time = 2.0f * static_cast<float>(i);
      c.car_class_color = colors[k % 3];
      c.irating = 1500 + 100 * i;
      std::strcpy(c.car_class_name, names[k % 3]);
      if (static_cast<int>(k) == player_class && i == player_place) c.is_player = 1;
    }
  }
  return scene;
}

TEST(StandingsClassMode, GroupsWindowsHeadersAndDivider) {
  // The table is in car-table order, which the class-position sort interleaves.
  const Scene scene = classes({25, 6, 4}, 1, 2);
  Painter p(535, 2000);
  p.frame(scene.snap, R"({"gapColumn": "leader"})");
  // GT3 (best position 1) first: its first 3; then GT4 with the player: all 6 (at most 10);
  // then TCR: 3.
  std::vector<std::string> want;
  for (int i : {0, 1, 2, 25, 26, 27, 28, 29, 30, 31, 32, 33}) want.push_back("Driver " + std::to_string(i));
  EXPECT_EQ(p.name_texts(), want);
  // Headers: name in the class colour, the field text with the class's SoF and rated cars.
  const op::Text* gt3 = p.find("GT3");
  ASSERT_TRUE(gt3);
  EXPECT_EQ(gt3->color, draw2d::rgb_hex(0xFFDA59, 0.85f));
  std::vector<std::int32_t> ratings;
  for (int i = 0; i < 25; ++i) ratings.push_back(1500 + 100 * i);
  ASSERT_TRUE(p.find("SoF " + std::to_string(lc::strength_of_field(ratings)) + " \u00B7 25"));
  ASSERT_TRUE(p.find("TCR"));
  EXPECT_EQ(p.find("TCR")->color, paint::with_alpha(paint::COLOR_ACCENT, 0.85f));  // no colour
  // Each class header is 20 px above its first row.
  EXPECT_FLOAT_EQ(p.names()[0].rect.top - gt3->rect.top, 19.0f);
  // Gaps to the class leader: "-" for each leader.
  const auto gaps = p.column_texts(0.805f * 535);
  EXPECT_EQ(gaps[1], "-");
  EXPECT_EQ(gaps[2], "2.0");
  EXPECT_EQ(gaps[4], "-");
  EXPECT_EQ(gaps[5], "2.0");
  // The player's class shows 6 rows, more than its 3 leader rows: a grey divider under them.
  EXPECT_EQ(p.fills_of(paint::with_alpha(paint::COLOR_TEXT_DIM, 0.35f)), 1u);
}

TEST(StandingsClassMode, PlayerWindowInABigClass) {
  const Scene scene = classes({25, 5}, 0, 20);
  struct Case {
    const char* options;
    std::vector<int> gt3;  // driver indices of the player's class shown
    std::size_t others;
  };
  const Case cases[] = {
      {"{}", {0, 1, 2, 17, 18, 19, 20, 21, 22, 23}, 3},
      {R"({"minPlayerClassDrivers": 12})", {0, 1, 2, 16, 17, 18, 19, 20, 21, 22, 23, 24}, 3},
      {R"({"numNonClassDrivers": 0})", {0, 1, 2, 17, 18, 19, 20, 21, 22, 23}, 0},
      {R"({"numNonClassDrivers": 10})", {0, 1, 2, 17, 18, 19, 20, 21, 22, 23}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Painter p(535, 2000);
    p.frame(scene.snap, c.options);
    std::vector<std::string> want;
    for (int i : c.gt3) want.push_back("Driver " + std::to_string(i));
    auto names = p.name_texts();
    ASSERT_EQ(names.size(), c.gt3.size() + c.others);
    names.resize(c.gt3.size());
    EXPECT_EQ(names, want);
    // One class on screen: no header lines.
    EXPECT_EQ(p.drew_text("GT3"), c.others > 0);
  }
}

TEST(StandingsClassMode, DividerStyles) {
  const Scene scene = classes({12, 3}, 0, 8);
  struct Case {
    const char* options;
    std::size_t grey, blue;
  };
  const draw2d::Color grey = paint::with_alpha(paint::COLOR_TEXT_DIM, 0.35f);
  const Case cases[] = {
      {"{}", 1, 0},
      {R"({"topDriverDivider": "highlight"})", 0, 1},
      {R"({"topDriverDivider": "none"})", 0, 0},
      {R"({"topDriverDivider": "anything"})", 1, 0},
      {R"({"leaderRows": 0})", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Painter p(535, 2000);
    p.frame(scene.snap, c.options);
    EXPECT_EQ(p.fills_of(grey), c.grey);
    std::size_t blue = 0;
    for (const op::FillRoundedRect& r : p.canvas.all<op::FillRoundedRect>()) {
      blue += r.color == paint::COLOR_ACCENT && r.rect.bottom - r.rect.top == 1.0f;
    }
    EXPECT_EQ(blue, c.blue);
  }
  // A class of 8 shown whole with 8 leader rows: no divider.
  {
    Painter p(535, 2000);
    p.frame(classes({8, 3}, 0, 5).snap, R"({"leaderRows": 8})");
    EXPECT_EQ(p.fills_of(grey), 0u);
    p.frame(classes({8, 3}, 0, 5).snap, R"({"leaderRows": 7})");
    EXPECT_EQ(p.fills_of(grey), 1u);
  }
  // The divider sits under the third row and pushes the next row down by 2 px.
  Painter p(535, 2000);
  p.frame(scene.snap, "{}");
  const auto names = p.names();
  EXPECT_FLOAT_EQ(names[3].rect.top - names[2].rect.top, 26.0f);
  for (const op::FillRoundedRect& r : p.canvas.all<op::FillRoundedRect>()) {
    if (r.color == grey) {
      EXPECT_FLOAT_EQ(r.rect.top, names[2].rect.top + 24.0f - 2.0f);
    }
  }
}

TEST(StandingsClassMode, BottomStopsEverything) {
  const Scene scene = classes({6, 6}, 0, 1);
  // 46 title + 18 headers = 64; header 20 + 3 rows of 24 = 156: a fourth row ends at 178.
  Painter p(535, 64 + 18 + 20 + 3 * 24 + 10 + 16);  // the strip shows the SoF: 18
  p.frame(scene.snap, R"({"minPlayerClassDrivers": 3, "buffer": 1, "leaderRows": 0})");
  EXPECT_EQ(p.names().size(), 3u);
  EXPECT_FALSE(p.drew_text("GT4"));  // the next class's header is not drawn either
  for (const op::Text& t : p.names()) EXPECT_LE(t.rect.bottom, p.height - 16.0f);
}

// In both modes and at every text size the rows (and class header lines) end above the race
// estimate line, whose room grows with the text; with the footer bar they end above both. (The
// windows are tall enough for a row: the overall mode shows one even where none fits.)
TEST(StandingsPainter, RowsStopAboveTheRaceEstimateLine) {
  Scene scene = classes({12, 6, 4}, 0, 8);
  scene.snap.session_laps_total = 20;
  scene.snap.player_lap = 5;
  for (const float scale : {1.0f, 1.5f, 2.5f}) {
    for (const char* options : {R"({"sortBy": "overall"})", R"({"sortBy": "overall", "showFooterBar": true})",
                                "{}", R"({"showFooterBar": true})"}) {
      for (float h = 420.0f; h < 700.0f; h += 7.0f) {
        SCOPED_TRACE(::testing::Message() << scale << " " << options << " " << h);
        Painter p(535 * scale, h);
        p.slot.font_scale = scale;
        p.frame(scene.snap, options);
        const op::Text* estimate = p.find("L5/20 \u00B7 --:--");
        ASSERT_TRUE(estimate);
        for (const op::Text& t : p.names()) EXPECT_LE(t.rect.bottom, estimate->rect.top) << t.text;
        const auto names = p.names();
        for (const char* header : {"GT3", "GT4", "TCR"}) {
          const op::Text* t = p.find(header);
          if (!t) continue;
          EXPECT_LE(t->rect.bottom, estimate->rect.top) << header;
          // Never a class header without a row: its first row follows the 20 px line.
          const float first_row = t->rect.top - 1.0f * std::max(1.0f, scale) + 20.0f * std::max(1.0f, scale);
          EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const op::Text& n) {
            return std::fabs(n.rect.top - first_row) < 0.5f;
          })) << header;
        }
      }
    }
  }
}

TEST(StandingsClassMode, ClassWithoutANameGetsAGapAndStripesCountAcrossClasses) {
  Scene scene = classes({2, 2}, 0, 0);
  for (int i = 2; i < 4; ++i) std::strcpy(scene.snap.cars[i].car_class_name, " \t ");
  Painter p(535, 1000);
  p.frame(scene.snap, "{}");
  const auto names = p.names();
  ASSERT_EQ(names.size(), 4u);
  EXPECT_FALSE(p.drew_text("GT4"));
  EXPECT_FLOAT_EQ(names[2].rect.top - names[1].rect.top, 24.0f + 10.0f);
  std::vector<float> stripes;
  for (const op::FillRoundedRect& r : p.canvas.all<op::FillRoundedRect>()) {
    if (r.color == paint::COLOR_ROW_STRIPE) stripes.push_back(r.rect.top);
  }
  EXPECT_EQ(stripes, (std::vector<float>{names[1].rect.top, names[3].rect.top}));
}

TEST(StandingsClassMode, NoPlayerShowsEveryClassFirstRows) {
  Scene scene = classes({5, 5, 5}, -1, 0);
  // Before any timed lap the faster class estimate goes first.
  for (int i = 0; i < 15; ++i) {
    scene.snap.cars[i].best_lap_time = -1.0f;
    scene.snap.cars[i].class_est_lap_time = i < 5 ? 95.0f : i < 10 ? kNaN : 90.0f;
  }
  Painter p(535, 2000);
  p.frame(scene.snap, R"({"numNonClassDrivers": 2})");
  EXPECT_EQ(p.name_texts(), (std::vector<std::string>{"Driver 10", "Driver 11", "Driver 0",
                                                      "Driver 1", "Driver 5", "Driver 6"}));
  // Outside races the gap is the best-lap difference; nobody has one here.
  scene.snap.session_type = 3;
  p.frame(scene.snap, R"({"gapColumn": "leader"})");
  for (const std::string& t : p.column_texts(0.805f * 535)) EXPECT_TRUE(t == "-" || t == "GAP") << t;
}

TEST(StandingsPainter, SessionStripHidesAZeroTemperature) {
  // 0 °C is the missing value of a temperature: not shown. A deliberate quirk.
  Scene scene = field(1, 0);
  scene.snap.air_temp_c = 0.0f;
  scene.snap.track_temp_c = 21.0f;
  Painter p;
  p.frame(scene.snap, "{}");
  bool strip = false;
  for (const std::string& t : p.texts()) {
    if (t.find("21") != std::string::npos && t.find("°C") != std::string::npos) {
      strip = true;
      EXPECT_EQ(t.find("0°C"), std::string::npos) << t;
    }
  }
  EXPECT_TRUE(strip);
}

}  // namespace
