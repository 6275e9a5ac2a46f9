// The columns of the leaderboard tables (Standings, Relative) that the options and the field's
// texts decide, with the render tool's data in the kinds' default windows: a Standings column
// switched on in the block left of the name shows at the default size (the name gives way down
// to its floor, the lap deltas draw fewer cells), and one car's text too long for its column
// takes no column from the other cars (it is cut in its own room instead).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/draw/formatters.h"
#include "qv_overlays/src/painters/standings.h"
#include "tests/support/paint_fixture.h"
#include "tests/support/painter_harness.h"
#include "tests/support/snapshot_scenario.h"

namespace {
using namespace qv;
namespace op = qv::draw2d::op;
using Change = std::function<void(omb::RuntimeSnapshot&)>;

struct Painted {
  float width = 0;
  std::vector<op::Text> texts;
  omb::RuntimeSnapshot snap;
};

// One frame of the kind's fixture (after its lead-in) at font `scale` in its default window,
// with `options` and with `change` made to the fixture's snapshot first.
Painted paint_fixture(OverlayKind kind, float scale, bool spanish, const char* options,
                      const Change& change = {}) {
  qvtest::ScopedOverlayLanguage language(spanish);
  std::string error;
  std::optional<qvtest::PaintFixture> f = qvtest::DefaultPaintFixture(kind, qvtest::PaintFixtureDir(), &error);
  if (!f) {
    ADD_FAILURE() << error;
    return {};
  }
  if (options) f->options = parse_overlay_options(options);
  if (change) change(f->snapshot);
  f->slot.font_scale = scale;
  f->slot.font_auto = 0;
  return {f->width, qvtest::PaintFixtureRunningFrame(*f).all<op::Text>(), f->snapshot};
}

bool is_name(const op::Text& t) {
  return t.format->key().mode == draw2d::TextLayoutMode::SingleLineEllipsis && t.format->key().weight == 600;
}

std::string shown_name(const omb::SnapshotCar& c) {
  return draw2d::format_driver_name(draw2d::string_from_c_chars(c.driver_name), 0, false);
}

const omb::SnapshotCar* car_named(const omb::RuntimeSnapshot& s, std::string_view name) {
  for (std::int32_t i = 0; i < s.car_count; ++i) {
    if (shown_name(s.cars[i]) == name) return &s.cars[i];
  }
  return nullptr;
}

// Whether `t` is a text of the row whose name is `name` (its box starts in the name's).
bool in_row(const op::Text& t, const op::Text& name) {
  return t.rect.top >= name.rect.top && t.rect.top < name.rect.bottom;
}

// The texts of the row whose name is `name`, the name too.
std::vector<op::Text> row_texts(const std::vector<op::Text>& texts, const op::Text& name) {
  std::vector<op::Text> out;
  for (const op::Text& t : texts) {
    if (in_row(t, name)) out.push_back(t);
  }
  return out;
}

// The texts of a row's left block: after the position's box, before the name.
std::size_t left_block_texts(const std::vector<op::Text>& texts, const op::Text& name) {
  const std::vector<op::Text> row = row_texts(texts, name);
  return static_cast<std::size_t>(std::count_if(row.begin(), row.end(), [&name](const op::Text& t) {
    return t.rect.left >= 16.0f + standings::kPositionBox && t.rect.left < name.rect.left;
  }));
}

draw2d::RectF ink(const op::Text& t) { return draw2d::text_ink(t.format, t.text, t.rect); }

// ---- An option's column at the default size --------------------------------------------------

// The left block of the Standings in order of giving way: the name down to its floor (36 px
// times the scale before 0.3 W), then the lap deltas' cells down to one, then the block's
// columns from its end. The columns at their shares stay as they are without the block.
TEST(LeaderboardColumns, StandingsLeftBlockGivesWayInOrder) {
  using standings::StandingsColumns;
  StandingsColumns right;
  right.status = right.licence = right.rating = right.irating_delta = right.fastest = right.last = true;
  // Widths at scale 1 (a licence badge, "2.4k", "+99", a lap time with its header), times the
  // scale.
  auto widths = [](float s) { return standings::StandingsColumnWidths{40 * s, 26 * s, 18 * s, 45 * s, 45 * s}; };
  auto kept = [](const StandingsColumns& c) {
    std::string out;
    const std::pair<bool, const char*> named[] = {
        {c.brand, "brand"}, {c.country, "flag"}, {c.lap, "lap"}, {c.position_change, "change"},
        {c.compound, "compound"}, {c.p2p, "p2p"}, {c.avg_lap, "avg"}, {c.lap_deltas, "deltas"}};
    for (const auto& [shown, name] : named) {
      if (shown) out += std::string(out.empty() ? "" : " ") + name;
    }
    if (c.lap_deltas) out += std::to_string(c.lap_delta_cells);
    return out;
  };
  struct Case {
    const char* left;  // the block's options switched on
    std::int64_t cells;
    float width, scale;
    const char* kept;
  };
  const Case cases[] = {
      {"avg", 3, 535, 1, "avg"},
      {"deltas", 1, 535, 1, "deltas1"},
      {"deltas", 2, 535, 1, "deltas2"},
      {"deltas", 3, 535, 1, "deltas2"},
      {"deltas", 5, 535, 1, "deltas2"},
      {"avg deltas", 3, 535, 1, "avg"},            // one cell beside the average would not fit
      {"brand deltas", 3, 535, 1, "brand deltas1"},
      {"brand p2p", 3, 535, 1, "brand p2p"},
      {"brand flag p2p", 3, 535, 1, "brand flag"},
      {"brand flag lap change compound p2p avg deltas", 5, 1400, 1,
       "brand flag lap change compound p2p avg deltas3"},
      {"avg", 3, 535, 1.5f, ""},  // the name's floor leaves 18 px
      {"avg", 3, 800, 1.5f, "avg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.left << " (" << c.cells << ") in " << c.width << " at " << c.scale);
    StandingsColumns wanted = right;
    const std::string left = std::string(" ") + c.left + " ";
    auto on = [&left](const char* name) { return left.find(std::string(" ") + name + " ") != std::string::npos; };
    wanted.brand = on("brand");
    wanted.country = on("flag");
    wanted.lap = on("lap");
    wanted.position_change = on("change");
    wanted.compound = on("compound");
    wanted.p2p = on("p2p");
    wanted.avg_lap = on("avg");
    wanted.lap_deltas = on("deltas");
    const StandingsColumns with = standings_columns(wanted, c.width, c.scale, c.cells, widths(c.scale));
    EXPECT_EQ(kept(with), c.kept);
    const StandingsColumns without = standings_columns(right, c.width, c.scale, c.cells, widths(c.scale));
    EXPECT_EQ(std::tie(with.status, with.licence, with.rating, with.irating_delta, with.fastest, with.last),
              std::tie(without.status, without.licence, without.rating, without.irating_delta, without.fastest,
                       without.last));
  }
}

// Average lap and lap deltas (two, three or five cells) in the default 535x500 Standings at
// font scale 1, in both languages: every row shows the column (the average, "--" without one;
// a delta cell for a car with a lap time) between the position and the name, apart from the
// name.
TEST(LeaderboardColumns, AStandingsOptionShowsAtTheDefaultSize) {
  struct Case {
    const char* options;
    bool every_row;  // else only the rows of cars with a lap time
  };
  const Case cases[] = {
      {R"({"showAvgLap": true})", true},
      {R"({"showLapDeltas": true, "lapDeltasCount": 2})", false},
      {R"({"showLapDeltas": true})", false},
      {R"({"showLapDeltas": true, "lapDeltasCount": 5})", false},
  };
  for (const Case& c : cases) {
    for (const bool spanish : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.options << (spanish ? " es" : " en"));
      const Painted p = paint_fixture(OverlayKind::Standings, 1.0f, spanish, c.options);
      std::size_t rows = 0;
      std::string without;  // the rows that show nothing of the column
      for (const op::Text& name : p.texts) {
        if (!is_name(name)) continue;
        const omb::SnapshotCar* car = car_named(p.snap, name.text);
        ASSERT_NE(car, nullptr) << name.text;
        if (!c.every_row && !(car->last_lap_time > 0.0f)) continue;
        ++rows;
        for (const op::Text& t : row_texts(p.texts, name)) {
          if (&t != &name && t.rect.left < name.rect.left) {
            EXPECT_LT(ink(t).right + 2.0f, ink(name).left) << t.text << " runs into " << name.text;
          }
        }
        if (left_block_texts(p.texts, name) == 0) without += " " + name.text + ",";
      }
      EXPECT_GE(rows, 10u);
      EXPECT_EQ(without, "") << "nothing of the column in the rows of";
    }
  }
}

// The lap deltas asked for that do not fit are drawn as fewer cells, the most recent: with three
// or five asked for in the default window, two, once the cars have two laps.
TEST(LeaderboardColumns, LapDeltasThatDoNotFitAreFewerCells) {
  for (const int count : {2, 3, 5}) {
    SCOPED_TRACE(count);
    qvtest::SnapshotScenario race;
    qvtest::PainterHarness p(OverlayKind::Standings);
    const std::string options = R"({"sortBy": "overall", "animatePositions": false, "showLapDeltas": true, "lapDeltasCount": )" +
                                std::to_string(count) + "}";
    const omb::RuntimeSnapshot* snap = nullptr;
    for (double t = 0; t < 5 * 60; t += 1.0) {
      snap = &race.Advance(1.0);
      p.frame(*snap, options);
    }
    // The cells of each row of a car with two laps, top to bottom.
    std::string cells, two;
    const std::vector<op::Text> texts = p.text_ops();
    for (const op::Text& name : texts) {
      if (!is_name(name)) continue;
      const omb::SnapshotCar* car = car_named(*snap, name.text);
      ASSERT_NE(car, nullptr) << name.text;
      if (car->laps_completed < 2) continue;
      cells += std::to_string(left_block_texts(texts, name));
      two += "2";
    }
    EXPECT_GE(two.size(), 10u);
    EXPECT_EQ(cells, two);
  }
}

// ---- One car's long text ---------------------------------------------------------------------

// Where a frame's columns are, but in the row of the car named `except`: the anchors of the row
// texts (a trailing text by its box's right edge, any other by its left), names left out.
std::set<std::pair<int, int>> column_anchors(const Painted& p, std::string_view except) {
  const op::Text* skip = nullptr;
  for (const op::Text& t : p.texts) {
    if (is_name(t) && t.text == except) skip = &t;
  }
  std::set<std::pair<int, int>> out;
  for (const op::Text& t : p.texts) {
    if (is_name(t) || (skip && in_row(t, *skip)) || t.format->key().family != "Inter") continue;
    const bool trailing = t.format->key().trailing && t.format->key().mode != draw2d::TextLayoutMode::Centered;
    out.insert({trailing ? 1 : 0, static_cast<int>(std::lround(trailing ? t.rect.right : t.rect.left))});
  }
  return out;
}

// A licence of eleven to fifteen characters, or an iRating of 2147483647, on one car: every
// other row keeps the columns it has without that text, at every font scale and in both
// languages, and the car's own row draws as many texts as before, none into another.
TEST(LeaderboardColumns, OneCarsLongTextTakesNoColumnFromTheOthers) {
  struct Case {
    OverlayKind kind;
    std::int32_t car_idx;  // a car the default window shows
    const char* licence;   // or none
    std::int32_t irating;  // 0: unchanged
  };
  const Case cases[] = {
      {OverlayKind::Standings, 3, "Pro/WC 4.99", 0},
      {OverlayKind::Standings, 3, "Rookie 4.99", 0},
      {OverlayKind::Standings, 3, nullptr, 2147483647},
      {OverlayKind::Standings, 3, "World Class 4.9", 0},  // no badge colours: a plain text
      {OverlayKind::Relative, 6, "Rookie WC 4.99", 0},
      {OverlayKind::Relative, 6, "World Class 4.9", 0},
      {OverlayKind::Relative, 6, nullptr, 2147483647},
  };
  for (const Case& c : cases) {
    const Change change = [&c](omb::RuntimeSnapshot& s) {
      for (std::int32_t i = 0; i < s.car_count; ++i) {
        omb::SnapshotCar& car = s.cars[i];
        if (car.car_idx != c.car_idx) continue;
        if (c.licence) std::snprintf(car.lic_string, sizeof car.lic_string, "%s", c.licence);
        if (c.irating) car.irating = c.irating;
      }
    };
    for (const float scale : {1.0f, 1.5f, 2.0f, 2.5f}) {
      for (const bool spanish : {false, true}) {
        SCOPED_TRACE(::testing::Message() << overlay_kind_name(c.kind) << " " << (c.licence ? c.licence : "")
                                          << " " << c.irating << " at " << scale << (spanish ? " es" : " en"));
        const Painted before = paint_fixture(c.kind, scale, spanish, nullptr);
        const Painted after = paint_fixture(c.kind, scale, spanish, nullptr, change);
        std::string who;
        for (std::int32_t i = 0; i < before.snap.car_count; ++i) {
          if (before.snap.cars[i].car_idx == c.car_idx) who = shown_name(before.snap.cars[i]);
        }
        EXPECT_EQ(column_anchors(after, who), column_anchors(before, who));
        // The car's own row.
        const auto name_of = [&who](const Painted& p) -> const op::Text* {
          for (const op::Text& t : p.texts) {
            if (is_name(t) && t.text == who) return &t;
          }
          return nullptr;
        };
        const op::Text* had = name_of(before);
        const op::Text* has = name_of(after);
        ASSERT_EQ(had == nullptr, has == nullptr);
        if (!has) continue;
        const std::vector<op::Text> row = row_texts(after.texts, *has);
        EXPECT_EQ(row.size(), row_texts(before.texts, *had).size());
        for (std::size_t i = 0; i < row.size(); ++i) {
          for (std::size_t j = i + 1; j < row.size(); ++j) {
            const draw2d::RectF a = ink(row[i]), b = ink(row[j]);
            const bool apart = a.right + 1.0f <= b.left || b.right + 1.0f <= a.left;
            EXPECT_TRUE(apart) << row[i].text << " [" << a.left << ", " << a.right << "] and " << row[j].text
                               << " [" << b.left << ", " << b.right << "]";
          }
        }
      }
    }
  }
}

}  // namespace
