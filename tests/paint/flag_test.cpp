// The Flag overlay: the flag chain, the cell pictures of every state at each matrix size, the
// blink, and what the painter draws (glow, matrices, label) on a recording canvas.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/flag.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
using qv::flag::FlagCell;
using qv::flag::FlagState;
namespace op = qv::draw2d::op;

// Expected colour of the meatball's cells and label. The tests compare the glow with this same
// colour at alpha 0.3, so one constant covers all three.
constexpr draw2d::Color kOrange = draw2d::rgb_hex(0xFF7A00);
constexpr draw2d::Color kYellow = draw2d::rgb_hex(0xFFD600);

// Wraps the output parameter of build_cells. Each call fills a fresh vector, so no test sees cells
// left from an earlier state. The default lit = true means only the dark-phase cases have to pass
// the flag.
std::vector<FlagCell> cells_of(FlagState s, int n, bool lit = true) {
  std::vector<FlagCell> out;
  flag::build_cells(s, n, lit, out);
  return out;
}

// ---- The flag chain -------------------------------------------------------------------------

TEST(FlagRules, ChainTakesTheFirstMatchInPriorityOrder) {
  struct Case {
    std::int32_t flags;
    FlagState want;
  };
  // The rows with more than one bit fix the order of the chain, not just its mapping. For example
  // 0x0280 is 0x0200 plus 0x0080 and must give Crossed, so crossed comes before one to green. In
  // -1 every bit is set, so the first link wins. Moving a link in the chain breaks one of these
  // rows even when each single bit still maps correctly.
  const Case cases[] = {
      {0, FlagState::NoFlag},
      {0x0001, FlagState::Checkered},
      {0x0011, FlagState::Checkered},  // checkered beats red
      {0x0010, FlagState::Red},
      {0x10000, FlagState::Black},
      {0x100000, FlagState::Meatball},
      {0x0008, FlagState::Yellow},
      {0x0100, FlagState::Yellow},
      {0x4000, FlagState::Yellow},
      {0x8000, FlagState::Yellow},
      {0x4002, FlagState::Yellow},  // yellow beats white
      {0x0002, FlagState::White},
      {0x0020, FlagState::Blue},
      {0x0040, FlagState::Debris},
      {0x0004, FlagState::Green},
      {0x0400, FlagState::Green},
      {0x0204, FlagState::Green},  // green beats one to green
      {0x0080, FlagState::Crossed},
      {0x0280, FlagState::Crossed},
      {0x0200, FlagState::OneToGreen},
      {0x1000, FlagState::NoFlag},  // a bit the chain does not read
      {static_cast<std::int32_t>(0x80000000u), FlagState::NoFlag},
      {-1, FlagState::Checkered},
  };
  for (const Case& c : cases) {
    // Hex output makes a failing trace match the literals of the table; -1 shows as ffffffff.
    SCOPED_TRACE(::testing::Message() << std::hex << c.flags);
    EXPECT_EQ(flag::state_from_session_flags(c.flags), c.want);
  }
}

TEST(FlagRules, LabelsInBothLanguagesAndColours) {
  struct Case {
    FlagState s;
    const char* en;
    const char* es;
    std::uint32_t rgb;
  };
  const Case cases[] = {
      {FlagState::Checkered, "CHECKERED", "A CUADROS", 0xFFFFFF},
      {FlagState::Red, "RED", "ROJA", 0xE01E26},
      {FlagState::Black, "BLACK", "NEGRA", 0x333333},
      {FlagState::Meatball, "MEATBALL", "REPARACIÓN", 0xFF7A00},
      {FlagState::Yellow, "YELLOW", "AMARILLA", 0xFFD600},
      {FlagState::White, "WHITE", "BLANCA", 0xFFFFFF},
      {FlagState::Blue, "BLUE", "AZUL", 0x0066CC},
      {FlagState::Debris, "DEBRIS", "DEBRIS", 0xFFD600},
      {FlagState::Green, "GREEN", "VERDE", 0x009944},
      {FlagState::Crossed, "CROSSED", "CRUZADAS", 0xFFFFFF},
      {FlagState::OneToGreen, "1 TO GREEN", "1 P. VERDE", 0x009944},
      {FlagState::NoFlag, "NO FLAG", "SIN BANDERA", 0xA0A0A8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.en);
    EXPECT_EQ(flag::state_label(c.s), c.en);
    EXPECT_EQ(flag::state_color(c.s), draw2d::rgb_hex(c.rgb));
    // Declared after the English checks and inside the loop body, so Spanish ends with the
    // iteration and the next row starts in English again. Declared any earlier, it would make the
    // English label check fail.
    qvtest::ScopedOverlayLanguage es(true);
    EXPECT_EQ(flag::state_label(c.s), c.es);
  }
}

TEST(FlagRules, MatrixModeAndBlinkPhase) {
  // The match is exact and case-sensitive: "8X8" and "Uniform" are not recognised and fall back to
  // 16 cells, the same as an explicit "16x16".
  const std::pair<const char*, int> modes[] = {{"8x8", 8},     {"uniform", 4}, {"", 16},
                                               {"16x16", 16}, {"8X8", 16},    {"Uniform", 16}};
  for (const auto& [mode, n] : modes) EXPECT_EQ(flag::cells_per_side(mode), n) << mode;

  struct Case {
    bool animate;
    double t, period;
    bool lit;
  };
  // The phase is t modulo the period, divided by the period, and the cell is lit while it is below
  // one half. So 0.2 / 0.5 = 0.4 is lit, and 0.25 / 0.5 = 0.5 is already dark. A negative time
  // wraps upwards: 0.4 / 0.5 = 0.8, dark. The two long values lie on either side of the 32-bit
  // rounding limit, so comparing in double would change the first of them. Without animation the
  // result is lit even at 0.3 / 0.5 = 0.6.
  const Case cases[] = {
      {true, 0.0, 0.5, true},     {true, 0.2, 0.5, true},   {true, 0.25, 0.5, false},
      {true, 0.49, 0.5, false},   {true, 0.5, 0.5, true},   {true, -0.1, 0.5, false},  // -0.1 → 0.4
      {true, 0.4999999850988388, 1.0, false},  // rounds up to one half as a 32-bit float
      {true, 0.49999997, 1.0, true},
      {false, 0.3, 0.5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.t << " / " << c.period);
    EXPECT_EQ(flag::blink_lit(c.animate, c.t, c.period), c.lit);
  }
}

TEST(FlagRules, MatrixSquareIsCentredWithCellsOfAtLeastTwoPixels) {
  struct Case {
    draw2d::RectF area;
    int n;
    float left, top, side;
  };
  // The side is the smaller of width and height, but at least 2 px per cell, and the square is
  // centred in the area. In the 10 × 10 area a cell would be 0.625 px, so it is raised to 2: side
  // 32, left (10 - 32) / 2 = -11. In the last row both sizes count as 1 before centring, which
  // gives (1 - 16) / 2 = -7.5; centring with the raw width 0 would give -8.
  const Case cases[] = {
      {{8, 46, 192, 232}, 16, 8, 47, 184},  // 184 × 186: 11.5 px cells
      {{8, 46, 108, 246}, 4, 8, 46 + 50, 100},
      {{0, 0, 10, 10}, 16, -11, -11, 32},                         // overflows a tiny area
      {{0, 0, 0, -5}, 8, -7.5f, -7.5f, 16},                       // sizes raised to 1
  };
  for (const Case& c : cases) {
    const flag::MatrixSquare sq = flag::matrix_square(c.area, c.n);
    EXPECT_FLOAT_EQ(sq.left, c.left);
    EXPECT_FLOAT_EQ(sq.top, c.top);
    EXPECT_FLOAT_EQ(sq.side, c.side);
  }
}

// ---- Cell pictures --------------------------------------------------------------------------

// Every state at each size: how many cells, which colours, and one telling cell each.
TEST(FlagCells, EveryStateAtSixteenEightAndFourCells) {
  // The colours are the small numbers stored in each cell, collected as a set: red lists 3, yellow
  // 2, and debris both. A dark yellow lists no cells at all, while a dark checkered still lists
  // half of them, because its squares swap instead of going out.
  struct Case {
    FlagState s;
    int n;
    bool lit;
    std::size_t count;
    std::set<std::uint8_t> colors;
  };
  // The counts follow from the geometry. Crossed has 2n cells, since the two diagonals of an even
  // matrix share none: 32 at 16. One to green has 4n - 4, each corner counted once: 60 at 16 and
  // 12 at 4. The meatball's dark disc shrinks with the matrix, from 32 cells to 12 and then 4.
  const Case cases[] = {
      {FlagState::Checkered, 16, true, 128, {1}},  {FlagState::Checkered, 8, true, 32, {1}},
      {FlagState::Checkered, 4, false, 8, {1}},    {FlagState::Red, 16, true, 256, {3}},
      {FlagState::Red, 4, true, 16, {3}},          {FlagState::Black, 8, true, 64, {0}},
      {FlagState::Meatball, 16, true, 256 - 32, {6}},  // the disc of radius 3.52 stays dark
      {FlagState::Meatball, 8, true, 64 - 12, {6}},
      {FlagState::Meatball, 4, true, 16 - 4, {6}},
      {FlagState::Yellow, 16, true, 256, {2}},     {FlagState::Yellow, 16, false, 0, {}},
      {FlagState::Yellow, 4, false, 0, {}},        {FlagState::White, 8, true, 64, {1}},
      {FlagState::Blue, 4, true, 16, {5}},         {FlagState::Debris, 16, true, 256, {2, 3}},
      {FlagState::Debris, 4, true, 16, {2, 3}},    {FlagState::Green, 8, true, 64, {4}},
      {FlagState::Crossed, 16, true, 32, {1}},     {FlagState::Crossed, 8, true, 16, {1}},
      {FlagState::OneToGreen, 16, true, 60, {4}},  {FlagState::OneToGreen, 4, true, 12, {4}},
      {FlagState::NoFlag, 16, true, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.s) << " at " << c.n);
    const auto cells = cells_of(c.s, c.n, c.lit);
    EXPECT_EQ(cells.size(), c.count);
    std::set<std::uint8_t> colors;
    // Catches a duplicate that the count alone would miss, when one cell listed twice makes up for
    // another left out.
    std::set<std::pair<int, int>> seen;
    for (const FlagCell& cell : cells) {
      colors.insert(cell.color);
      EXPECT_LT(cell.column, c.n);
      EXPECT_LT(cell.row, c.n);
      EXPECT_TRUE(seen.insert({cell.column, cell.row}).second) << "a cell listed twice";
    }
    EXPECT_EQ(colors, c.colors);
  }
}

TEST(FlagCells, PatternsSitWhereTheFlagPutsThem) {
  // Looks for a cell by position only and ignores its colour.
  const auto has = [](const std::vector<FlagCell>& cells, int c, int r) {
    return std::any_of(cells.begin(), cells.end(),
                       [&](const FlagCell& x) { return x.column == c && x.row == r; });
  };
  // Checkered at 16: 2 × 2 squares, the top-left one white while lit, swapped while dark.
  const auto lit = cells_of(FlagState::Checkered, 16, true);
  const auto dark = cells_of(FlagState::Checkered, 16, false);
  // A cell is listed when column / 2 + row / 2, in whole numbers, is even: (1, 1) gives 0, (2, 0)
  // gives 1 and (2, 2) gives 2. The dark phase lists the odd sums instead, such as (3, 1).
  EXPECT_TRUE(has(lit, 0, 0) && has(lit, 1, 1) && !has(lit, 2, 0) && has(lit, 2, 2));
  EXPECT_TRUE(!has(dark, 0, 0) && has(dark, 2, 0) && has(dark, 3, 1));
  // Checkered at 8: single-cell squares.
  const auto small = cells_of(FlagState::Checkered, 8, true);
  EXPECT_TRUE(has(small, 0, 0) && !has(small, 1, 0) && has(small, 1, 1));
  // Meatball at 16: centre 7.5, radius 3.52: (7, 7) and (5, 7) dark, (4, 7) and the corners lit.
  const auto meat = cells_of(FlagState::Meatball, 16);
  EXPECT_FALSE(has(meat, 7, 7));
  // Offsets -2.5 and -0.5 from the centre give a squared distance of 6.5, inside 3.52² ≈ 12.39.
  // For (3, 7) it is 20.5, well outside.
  EXPECT_FALSE(has(meat, 5, 7));
  EXPECT_TRUE(has(meat, 3, 7));
  EXPECT_TRUE(has(meat, 0, 0));
  // Debris: red on the diagonals where (r + c) mod 4 is 0.
  for (const FlagCell& x : cells_of(FlagState::Debris, 8)) {
    EXPECT_EQ(x.color, (x.column + x.row) % 4 == 0 ? 3 : 2);
  }
  // Crossed: both diagonals; one to green: the border only.
  const auto crossed = cells_of(FlagState::Crossed, 4);
  // At 4 cells the second diagonal is where column + row = 3, so it holds (3, 0) and (1, 2), while
  // (1, 0) lies on neither diagonal.
  EXPECT_TRUE(has(crossed, 0, 0) && has(crossed, 3, 0) && has(crossed, 1, 2) && !has(crossed, 1, 0));
  const auto border = cells_of(FlagState::OneToGreen, 8);
  EXPECT_TRUE(has(border, 0, 4) && has(border, 7, 4) && has(border, 3, 7) && !has(border, 3, 3));
}

// ---- Drawing --------------------------------------------------------------------------------

TEST(FlagPaint, DrawsTheListedCellsGlowFirstAndLabelLast) {
  qvtest::Scene scene;
  scene.snap.global_session_flags = 0x100000;  // meatball
  qvtest::PainterHarness p(OverlayKind::Flag);
  p.frame(scene.snap, R"({"showLabel": true})");

  const auto fills = p.canvas.all<op::FillRoundedRect>();
  // Must be an ASSERT, because the code below indexes fills[0] and fills[1]. The 224 are the 256
  // cells less the 32 of the dark disc.
  ASSERT_EQ(fills.size(), 1u + 224u);  // glow, then the orange field
  EXPECT_EQ(fills[0].color, paint::with_alpha(kOrange, 0.3f));
  for (std::size_t i = 1; i < fills.size(); ++i) EXPECT_EQ(fills[i].color, kOrange);
  // Each lit cell also gets an outline, but the glow does not, hence one fewer than the fills.
  EXPECT_EQ(p.canvas.all<op::StrokeRoundedRect>().size(), 224u);
  ASSERT_TRUE(std::holds_alternative<op::Text>(p.canvas.ops().back()));
  const op::Text label = p.text_ops().back();
  EXPECT_EQ(label.text, "MEATBALL");
  EXPECT_EQ(label.color, kOrange);
  // The label strip (18 px at scale 1) spans the window under the flag area.
  EXPECT_EQ(label.rect, (draw2d::RectF{0, 240 - 18, 200, 240}));
  // Cells: 1 px inset, radius min(0.2 pitch, 4); the glow extends the square by 0.06 side.
  const float side = fills[0].rect.width();
  // The inset takes 1 px from both sides of a cell, so adding 2 gives back the pitch. The glow
  // margin is held between 4 and 18 px on each side. With a pitch of 10 the square is 160, the
  // margin 9.6, the glow 179.2 wide and the corner radius 2.
  const float pitch = fills[1].rect.width() + 2;
  EXPECT_NEAR(side, 16 * pitch + 2 * std::clamp(0.06f * 16 * pitch, 4.0f, 18.0f), 1e-3f);
  EXPECT_FLOAT_EQ(fills[1].rx, std::min(0.2f * pitch, 4.0f));
}

TEST(FlagPaint, NoFlagGridHiddenOrGreyAndNeverGlows) {
  qvtest::Scene scene;  // no flag bits
  qvtest::PainterHarness p(OverlayKind::Flag);
  // The hidden state wins over showLabel: not even the label is drawn.
  p.frame(scene.snap, R"({"showNoFlagState": false, "showLabel": true})");
  EXPECT_TRUE(p.canvas.ops().empty());

  qvtest::ScopedOverlayLanguage es(true);
  // Leaving out showNoFlagState brings the grid back, so showing it is the default. The language
  // has to be switched before this call, since the label text is recorded while the frame is
  // painted.
  p.frame(scene.snap, R"({"showLabel": true, "matrixMode": "8x8"})");
  const auto fills = p.canvas.all<op::FillRoundedRect>();
  ASSERT_EQ(fills.size(), 64u);  // the grid only: no glow
  for (const auto& f : fills) EXPECT_EQ(f.color, paint::with_alpha(paint::COLOR_TEXT_DIM, 0.12f));
  EXPECT_EQ(p.texts(), std::vector<std::string>{"SIN BANDERA"});
  EXPECT_EQ(p.text_ops()[0].color, paint::COLOR_TEXT_DIM);
}

TEST(FlagPaint, YellowBlinksWhileTheGlowStays) {
  qvtest::Scene scene;
  scene.snap.global_session_flags = 0x4000;
  qvtest::PainterHarness p(OverlayKind::Flag);
  struct Case {
    double t;
    const char* options;
    std::size_t fills;
  };
  // The full count 257 is one glow plus the 256 cells of the default matrix. The glow does not
  // depend on the blink phase, so a dark half leaves exactly one fill, and none once the glow is
  // switched off.
  const Case cases[] = {
      {1000.0, "{}", 257},                            // lit half
      {1000.3, "{}", 1},                              // dark half: the glow alone
      {1000.3, R"({"animate": false})", 257},         // stands still
      {1000.3, R"({"blinkPeriod": 5})", 257},         // used as 2 s: 0.15 of a cycle
      {1000.07, R"({"blinkPeriod": 0})", 1},          // used as 0.1 s: 0.7 of a cycle
      {1000.3, R"({"glow": false})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.t << " " << c.options);
    // The blink runs on the snapshot's session time and not on a real clock, so it has to be set
    // before the frame is painted.
    scene.snap.session_time = c.t;
    p.frame(scene.snap, c.options);
    const auto fills = p.canvas.all<op::FillRoundedRect>();
    ASSERT_EQ(fills.size(), c.fills);
    // The first fill is the glow only when a glow is drawn, so the row that switches it off is
    // skipped by looking for the word in its options.
    if (!fills.empty() && std::string(c.options).find("glow") == std::string::npos) {
      EXPECT_EQ(fills[0].color, paint::with_alpha(kYellow, 0.3f));
    }
  }
}

TEST(FlagPaint, DoubleFlagCentresOneMatrixInEachHalfUnderOneGlow) {
  qvtest::Scene scene;
  scene.snap.global_session_flags = 0x0010;  // red
  qvtest::PainterHarness p(OverlayKind::Flag, 400, 240);
  p.frame(scene.snap, R"({"doubleFlag": true, "matrixMode": "uniform"})");
  const auto fills = p.canvas.all<op::FillRoundedRect>();
  ASSERT_EQ(fills.size(), 1u + 2 * 16u);
  // One glow around the square centred in the whole area (384 × 186 → side 186).
  const draw2d::RectF glow = fills[0].rect;
  EXPECT_FLOAT_EQ((glow.left + glow.right) / 2, 200);
  // Halves: mid = (392 - 8 - 6) / 2 + 8 = 197; left matrix centred in 8..197, right in 203..392.
  const float mid = 197;
  // Centre of one matrix, taken from the outer edges of its 16 fills starting at `first`. The cell
  // insets are equal on both sides and cancel out. Index 0 is the glow, so the left matrix starts
  // at 1 and the right one at 17, which relies on the left being drawn completely before the
  // right.
  const auto centre_x = [&](std::size_t first) {
    float lo = 1e9f, hi = -1e9f;
    for (std::size_t i = first; i < first + 16; ++i) {
      lo = std::min(lo, fills[i].rect.left);
      hi = std::max(hi, fills[i].rect.right);
    }
    return (lo + hi) / 2;
  };
  // (8 + 197) / 2 = 102.5 for the left matrix and (203 + 392) / 2 = 297.5 for the right, both the
  // same distance from the window's centre at 200.
  EXPECT_FLOAT_EQ(centre_x(1), (8 + mid) / 2);
  EXPECT_FLOAT_EQ(centre_x(17), (mid + 6 + 392) / 2);
}

}  // namespace
