// The leaderboard tables (Standings, Relative) when the room is short, with the render tool's
// data in their default windows: the player's row is drawn at every font scale, the columns kept
// stay the same through a whole race, and a name cut short has no room left before the next
// column; as a window grows taller, the rows it shows never fall.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/draw/formatters.h"
#include "tests/support/paint_fixture.h"
#include "tests/support/painter_harness.h"
#include "tests/support/snapshot_scenario.h"

namespace {
using namespace qv;
namespace op = qv::draw2d::op;

struct Painted {
  float width = 0, height = 0;
  std::vector<op::Text> texts;
  std::vector<draw2d::RectF> fills;  // badges, squares and marks
  std::string player_name;
};

// One frame of the kind's fixture (after its lead-in) at `scale` in its default window.
Painted paint_fixture(OverlayKind kind, float scale, bool spanish, const char* options) {
  qvtest::ScopedOverlayLanguage language(spanish);
  std::string error;
  std::optional<qvtest::PaintFixture> f =
      qvtest::DefaultPaintFixture(kind, qvtest::PaintFixtureDir(), &error);
  if (!f) {
    ADD_FAILURE() << error;
    return {};
  }
  if (options) f->options = parse_overlay_options(options);
  f->slot.font_scale = scale;
  f->slot.font_auto = 0;
  const draw2d::RecordingCanvas recording = qvtest::PaintFixtureRunningFrame(*f);
  Painted out{f->width, f->height, recording.all<op::Text>(), {}, {}};
  for (const op::FillRoundedRect& r : recording.all<op::FillRoundedRect>()) out.fills.push_back(r.rect);
  for (const op::FillEllipse& e : recording.all<op::FillEllipse>()) {
    out.fills.push_back({e.center.x - e.rx, e.center.y - e.ry, e.center.x + e.rx, e.center.y + e.ry});
  }
  for (std::int32_t i = 0; i < f->snapshot.car_count; ++i) {
    const omb::SnapshotCar& c = f->snapshot.cars[i];
    if (c.is_player == 1) {
      out.player_name = draw2d::format_driver_name(draw2d::string_from_c_chars(c.driver_name), 0, false);
    }
  }
  return out;
}

bool is_name(const op::Text& t) {
  return t.format->key().mode == draw2d::TextLayoutMode::SingleLineEllipsis;
}

struct Case {
  OverlayKind kind;
  const char* options;
};
const Case kCases[] = {
    {OverlayKind::Standings, nullptr},                     // class mode: three classes
    {OverlayKind::Standings, R"({"sortBy": "overall"})"},  // one list
    {OverlayKind::Relative, nullptr},
};
constexpr float kScales[] = {1.0f, 1.5f, 2.0f, 2.5f};
constexpr float kScalesFromOne[] = {1.0f, 1.25f, 1.5f, 2.0f, 2.5f};

// Where the player stands is what the tables are for: at every font scale, in both languages
// and modes, the player's row is drawn (the player is P20 of the last class in the fixture).
TEST(LeaderboardRoom, PlayerRowAtEveryFontScale) {
  for (const Case& c : kCases) {
    for (const float scale : kScales) {
      for (const bool spanish : {false, true}) {
        SCOPED_TRACE(::testing::Message() << overlay_kind_name(c.kind) << " "
                                          << (c.options ? c.options : "{}") << " at " << scale
                                          << (spanish ? " es" : " en"));
        const Painted p = paint_fixture(c.kind, scale, spanish, c.options);
        ASSERT_FALSE(p.player_name.empty());
        const auto name = std::find_if(p.texts.begin(), p.texts.end(), [&](const op::Text& t) {
          return is_name(t) && t.text == p.player_name;
        });
        if (name == p.texts.end()) {
          ADD_FAILURE() << "no row for " << p.player_name;
          continue;
        }
        EXPECT_LE(name->rect.bottom, p.height);
      }
    }
  }
}

// A name cut short (its whole text wider than its box) reaches the gap before whatever the row
// draws next to its right: a text's ink or a badge.
TEST(LeaderboardRoom, NamesTakeTheRoomBeforeTheNextColumn) {
  for (const Case& c : kCases) {
    for (const float scale : kScales) {
      SCOPED_TRACE(::testing::Message() << overlay_kind_name(c.kind) << " "
                                        << (c.options ? c.options : "{}") << " at " << scale);
      const Painted p = paint_fixture(c.kind, scale, false, c.options);
      for (const op::Text& name : p.texts) {
        if (!is_name(name)) continue;
        if (draw2d::text_width(name.format, name.text) <= name.rect.right - name.rect.left) continue;
        float next = p.width;
        for (const op::Text& t : p.texts) {
          if (&t == &name || t.rect.top != name.rect.top || t.rect.left <= name.rect.left) continue;
          next = std::min(next, draw2d::text_ink(t.format, t.text, t.rect).left);
        }
        for (const draw2d::RectF& r : p.fills) {
          const bool in_row = r.top < name.rect.bottom && r.bottom > name.rect.top;
          if (in_row && r.left > name.rect.left && r.right - r.left < 0.5f * p.width) {
            next = std::min(next, r.left);
          }
        }
        EXPECT_GE(name.rect.right, next - 4.0f * scale - 2.0f)
            << name.text << " ends at " << name.rect.right << ", the next column at " << next;
      }
    }
  }
}

// What a frame's columns are: where the texts of its rows and headers are anchored (a trailing
// text by its box's right edge, any other by its left), but the names and the status letters
// (which come with a car's status). 1 for a right edge, 0 for a left one.
std::set<std::pair<int, int>> column_boxes(const qvtest::PainterHarness& p) {
  std::set<std::pair<int, int>> out;
  for (const op::Text& t : p.text_ops()) {
    if (is_name(t) || t.format->key().family != "Inter") continue;
    const bool trailing = t.format->key().trailing && t.format->key().mode != draw2d::TextLayoutMode::Centered;
    out.insert({trailing ? 1 : 0, static_cast<int>(std::lround(trailing ? t.rect.right : t.rect.left))});
  }
  return out;
}

// Through a whole race (the 12-car scenario, 15 minutes) at font scale 1.5 in the default
// window, the columns kept do not change: they are decided once, not from the texts of a frame.
TEST(LeaderboardRoom, ColumnsStayThroughARace) {
  for (const OverlayKind kind : {OverlayKind::Standings, OverlayKind::Relative}) {
    SCOPED_TRACE(overlay_kind_name(kind));
    qvtest::SnapshotScenario race;
    qvtest::PainterHarness p(kind);
    p.slot.font_scale = 1.5f;
    std::set<std::pair<int, int>> before;
    std::size_t changes = 0;
    for (double t = 0.5; t < 15 * 60; t += 0.5) {
      p.frame(race.Advance(0.5), "{}");
      std::set<std::pair<int, int>> columns = column_boxes(p);
      // From the first lap times on (the laps take 90 s), a box that comes or goes is a column.
      if (t > 100 && columns != before) {
        if (++changes <= 5) {
          std::string diff;
          for (const auto& [l, r] : columns) {
            if (!before.contains({l, r})) diff += " +" + std::to_string(l) + ".." + std::to_string(r);
          }
          for (const auto& [l, r] : before) {
            if (!columns.contains({l, r})) diff += " -" + std::to_string(l) + ".." + std::to_string(r);
          }
          ADD_FAILURE() << "the columns changed at " << t << " s:" << diff;
        }
      }
      before = std::move(columns);
    }
    EXPECT_EQ(changes, 0u);
  }
}

// Whether `t` is the name of a row for the driver `name`: whole, or cut with an ellipsis.
bool row_name_of(const op::Text& t, std::string_view name) {
  if (!is_name(t)) return false;
  const std::string_view cut = std::string_view(t.text).substr(0, t.text.rfind("…"));
  return t.text == name || (cut.size() < t.text.size() && name.starts_with(cut));
}

// A table's window at one width, language and set of options, its height swept 5 px at a time.
struct Sweep {
  OverlayKind kind;
  float width;
  const char* options;  // the fixtures of both tables have none of their own
  bool spanish;
  float from, to;       // the heights
};

// One frame of a sweep: the rows it shows and whether the player's is among them, and whether
// anything else (the title, a line above or under the rows) is drawn.
struct SweptFrame {
  float height, scale;
  std::size_t rows;
  bool player;
  bool line;
};

// Paints every height of `sweep` at each scale from 1 to 2.5 through the whole paint operation
// (the title strip's choice included) and hands `check` each frame, lowest first within a scale.
template <typename Check>
void sweep_heights(const Sweep& sweep, Check check) {
  qvtest::ScopedOverlayLanguage language(sweep.spanish);
  std::string error;
  std::optional<qvtest::PaintFixture> f =
      qvtest::DefaultPaintFixture(sweep.kind, qvtest::PaintFixtureDir(), &error);
  ASSERT_TRUE(f) << error;
  f->options = parse_overlay_options(sweep.options);
  f->width = sweep.width;
  f->slot.font_auto = 0;
  std::vector<std::string> names;
  std::string player;
  for (std::int32_t i = 0; i < f->snapshot.car_count; ++i) {
    const omb::SnapshotCar& c = f->snapshot.cars[i];
    names.push_back(
        draw2d::format_driver_name(draw2d::string_from_c_chars(c.driver_name), 0, false));
    if (c.is_player == 1) player = names.back();
  }
  for (const float scale : kScalesFromOne) {
    f->slot.font_scale = scale;
    for (float height = sweep.from; height <= sweep.to; height += 5) {
      SCOPED_TRACE(::testing::Message()
                   << overlay_kind_name(sweep.kind) << " " << sweep.width << "x" << height << " "
                   << sweep.options << " at " << scale << (sweep.spanish ? " es" : " en"));
      f->height = height;
      const std::vector<op::Text> texts = qvtest::PaintFixtureRunningFrame(*f).all<op::Text>();
      // A row's texts lie in the band of its name; any text outside every band is a line's.
      std::vector<std::pair<float, float>> bands;
      SweptFrame frame{height, scale, 0, false, false};
      for (const op::Text& t : texts) {
        if (std::none_of(names.begin(), names.end(),
                         [&](const std::string& n) { return row_name_of(t, n); })) {
          continue;
        }
        ++frame.rows;
        frame.player = frame.player || row_name_of(t, player);
        bands.emplace_back(t.rect.top, t.rect.bottom);
      }
      frame.line = std::any_of(texts.begin(), texts.end(), [&](const op::Text& t) {
        return std::none_of(bands.begin(), bands.end(), [&](const std::pair<float, float>& b) {
          return t.rect.top < b.second && t.rect.bottom > b.first;
        });
      });
      check(frame);
    }
  }
}

// A driver resizing a table's window never sees a car vanish as the window grows: at the same
// width, font scale and options, the rows shown never fall as the height grows 5 px at a time
// from the smallest window up, where the title strip and the lines around the rows come back
// one by one. The player's row shows at every height.
TEST(LeaderboardRoom, RowsNeverFallAsTheWindowGrows) {
  const char* bars = R"({"showHeaderBar": true, "showFooterBar": true})";
  const Sweep sweeps[] = {
      {OverlayKind::Relative, 500, "{}", false, 110, 420},
      {OverlayKind::Relative, 375, bars, true, 110, 420},
      {OverlayKind::Standings, 401, bars, false, 175, 560},
      {OverlayKind::Standings, 535, "{}", true, 175, 560},
      {OverlayKind::Standings, 401, R"({"sortBy": "overall"})", false, 175, 560},
  };
  for (const Sweep& sweep : sweeps) {
    std::size_t most = 0;
    float most_at = 0, scale = 0;
    sweep_heights(sweep, [&](const SweptFrame& frame) {
      if (frame.scale != scale) most = 0;
      scale = frame.scale;
      EXPECT_GE(frame.rows, most) << "fewer rows than the " << most_at << " px window showed";
      EXPECT_TRUE(frame.player) << "no row for the player";
      if (frame.rows > most) {
        most = frame.rows;
        most_at = frame.height;
      }
    });
  }
}

// What a driver needs of a small table is the cars around them before any line: the player's
// row with the car ahead and the car behind (the fixtures have both, and more than three cars
// in the player's list) wherever they fit in the window with every line given way, and the title
// strip and every line around the rows only once those three rows fit with them. Over every
// height at both widths of each table, with and without the bars, in both languages (and
// Standings sorted overall), at each scale from 1 to 2.5; the rows never fall on the way up.
TEST(LeaderboardRoom, CarsAroundThePlayerComeBeforeAnyLine) {
  constexpr std::size_t kAround = 3;
  std::vector<Sweep> sweeps;
  for (const char* options : {"{}", R"({"showHeaderBar": true, "showFooterBar": true})"}) {
    for (const bool spanish : {false, true}) {
      for (const float width : {375.0f, 500.0f}) {
        sweeps.push_back({OverlayKind::Relative, width, options, spanish, 110, 420});
      }
      for (const float width : {401.0f, 535.0f}) {
        sweeps.push_back({OverlayKind::Standings, width, options, spanish, 175, 560});
      }
    }
  }
  sweeps.push_back({OverlayKind::Standings, 401, R"({"sortBy": "overall"})", false, 175, 560});
  sweeps.push_back({OverlayKind::Standings, 535, R"({"sortBy": "overall"})", true, 175, 560});
  for (const Sweep& sweep : sweeps) {
    std::size_t most = 0;
    float scale = 0;
    sweep_heights(sweep, [&](const SweptFrame& frame) {
      if (frame.scale != scale) most = 0;
      scale = frame.scale;
      // The rows (22 px tall, 24 apart, times the scale above 1) that fit from the content's
      // top without the title strip down to 2 px above the bottom without the estimate line.
      const float r = std::max(1.0f, frame.scale);
      const float room = frame.height - 2.0f * r - 16.0f - 22.0f * r;
      const std::size_t fit =
          room < 0 ? 0 : static_cast<std::size_t>(std::floor(room / (24.0f * r))) + 1;
      EXPECT_GE(frame.rows, std::min(fit, kAround)) << fit << " rows fit without any line";
      if (frame.line) {
        EXPECT_GE(frame.rows, kAround) << "a line over fewer rows than the cars around";
      }
      EXPECT_GE(frame.rows, most) << "fewer rows than a lower window showed";
      EXPECT_TRUE(frame.player) << "no row for the player";
      most = std::max(most, frame.rows);
    });
  }
}

}  // namespace
