// The Flag overlay's painter: the flag the simulator shows the player as a square dot matrix of
// rounded cells in the flag's colours, with an optional glow behind it, a second copy beside it
// and a label under it. The yellow and checkered flags blink with the session clock.

#include "qv_overlays/src/painters/flag.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/painters/painters.h"

namespace qv::flag {

using draw2d::Color;
using draw2d::RectF;

namespace {

// The matrix palette, by colour index.
constexpr Color kFlagBlack = draw2d::rgb_hex(0x333333);
constexpr Color kFlagWhite = draw2d::rgb_hex(0xFFFFFF);
constexpr Color kFlagYellow = draw2d::rgb_hex(0xFFD600);
constexpr Color kFlagRed = draw2d::rgb_hex(0xE01E26);
constexpr Color kFlagGreen = draw2d::rgb_hex(0x009944);
constexpr Color kFlagBlue = draw2d::rgb_hex(0x0066CC);
constexpr Color kFlagOrange = draw2d::rgb_hex(0xFF7A00);
constexpr std::array<Color, 7> kMatrixPalette = {kFlagBlack,  kFlagWhite, kFlagYellow, kFlagRed,
                                                 kFlagGreen,  kFlagBlue,  kFlagOrange};
// These values index kMatrixPalette, so both lists must keep the same order: kRed is 3 and the
// fourth palette entry is kFlagRed.
enum : std::uint8_t { kBlack = 0, kWhite, kYellow, kRed, kGreen, kBlue, kOrange };

// The cells of the no-flag grid and every cell's outline.
constexpr Color kNoFlagFill = paint::with_alpha(paint::COLOR_TEXT_DIM, 0.12f);
constexpr Color kCellOutline = paint::with_alpha(paint::COLOR_TEXT_DIM, 0.22f);

// One row of kStates, found by using the FlagState value as index, so the rows must follow the
// enum's order. `color` serves the label and the glow; the cells take theirs from kMatrixPalette.
struct StateRow {
  // A mask of which one set bit is enough: 0xC108 matches 0x8000, 0x4000, 0x0100 or 0x0008.
  std::int32_t bits;
  std::string_view english;
  std::string_view spanish;
  Color color;
};

// In priority order: the first row with any of its bits set wins.
constexpr std::array<StateRow, kFlagStateCount> kStates = {{
    {0x0001, "CHECKERED", "A CUADROS", kFlagWhite},
    {0x0010, "RED", "ROJA", kFlagRed},
    {0x10000, "BLACK", "NEGRA", kFlagBlack},
    {0x100000, "MEATBALL", "REPARACIÓN", kFlagOrange},
    {0xC108, "YELLOW", "AMARILLA", kFlagYellow},
    {0x0002, "WHITE", "BLANCA", kFlagWhite},
    {0x0020, "BLUE", "AZUL", kFlagBlue},
    {0x0040, "DEBRIS", "DEBRIS", kFlagYellow},
    {0x0404, "GREEN", "VERDE", kFlagGreen},
    {0x0080, "CROSSED", "CRUZADAS", kFlagWhite},
    {0x0200, "1 TO GREEN", "1 P. VERDE", kFlagGreen},
    {0, "NO FLAG", "SIN BANDERA", paint::COLOR_TEXT_DIM},
}};

// In pixels and not multiplied by the scale, unlike the two sizes below.
constexpr float kMargin = 8.0f;
constexpr float kLabelHeight = 18.0f;  // × scale
constexpr float kDoubleGap = 6.0f;     // × scale

struct Options {
  int cells;
  bool animate;
  // Seconds, clamped to 0.1 to 2.0, which keeps a zero period out of the division in blink_lit.
  double blink_period;
  bool show_label;
  bool show_no_flag;
  bool glow;
  bool double_flag;

  explicit Options(const OverlayOptions& o)
      : cells(cells_per_side(overlay_option_str(o, "matrixMode", ""))),
        animate(overlay_option_bool(o, "animate", true)),
        blink_period(std::clamp(overlay_option_f64(o, "blinkPeriod", 0.5), 0.1, 2.0)),
        show_label(overlay_option_bool(o, "showLabel", false)),
        show_no_flag(overlay_option_bool(o, "showNoFlagState", true)),
        glow(overlay_option_bool(o, "glow", true)),
        double_flag(overlay_option_bool(o, "doubleFlag", false)) {}
};

// The matrices as one layer: what they show and where, and the calls that draw them.
struct MatrixLayer {
  FlagState state = FlagState::NoFlag;
  int n = 0;
  // A copy of the list the layer was drawn from. Comparing it tells the two blink halves apart,
  // since `state` and `n` are the same for both.
  std::vector<FlagCell> cells;
  std::vector<RectF> areas;
  draw2d::LayerRef layer;
};

// The per-frame cell list, kept to spare its allocation, and the last two matrix layers: a
// blinking flag alternates between its two halves, each drawn from the pixels kept of it.
struct FlagScratch {
  std::vector<FlagCell> cells;
  std::array<MatrixLayer, 2> layers;
  // The slot used by the latest frame, whether matched or rebuilt; the other slot is the next to
  // be replaced.
  std::size_t last = 0;
};

// A value past the last state falls back to the NoFlag row instead of reading outside the table.
const StateRow& row_of(FlagState state) {
  return kStates[std::min<std::size_t>(static_cast<std::size_t>(state), kFlagStateCount - 1)];
}

// A cell list that covers every cell, coloured by `color_of(column, row)`.
template <class ColorOf>
void fill_all(int n, std::vector<FlagCell>& out, ColorOf color_of) {
  // Appends without clearing, so the caller empties `out` first. Cells go row by row, and the
  // narrowing casts hold because n is at most 16 from cells_per_side.
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      out.push_back(FlagCell{static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(r),
                             color_of(c, r)});
    }
  }
}

// Goes straight to the target and does not depend on the blink half, so a yellow flag keeps its
// glow while its cells are dark. The rim is 6% of the square's side within 4 to 18 px: a 200 px
// side gives 12 px.
void draw_glow(draw2d::Canvas& target, FlagState state, int n, RectF area) {
  const MatrixSquare sq = matrix_square(area, n);
  const float g = std::clamp(0.06f * sq.side, 4.0f, 18.0f);
  const RectF r{sq.left - g, sq.top - g, sq.left + sq.side + g, sq.top + sq.side + g};
  target.fill_rounded_rect(r, g, g, paint::with_alpha(state_color(state), 0.3f));
}

// The layer of the matrices of `state` with `cells` in `areas`: the kept one when it shows
// exactly that, else a new one in place of the older of the two.
const draw2d::LayerRef& matrix_layer(FlagScratch& scratch, FlagState state, int n,
                                     std::span<const RectF> areas) {
  // An empty slot fails on the null layer before anything else is compared. The four-iterator
  // std::equal also compares lengths, so a single flag does not match a double one.
  const auto same = [&](const MatrixLayer& m) {
    return m.layer && m.state == state && m.n == n && m.cells == scratch.cells &&
           std::equal(m.areas.begin(), m.areas.end(), areas.begin(), areas.end());
  };
  for (std::size_t i = 0; i < scratch.layers.size(); ++i) {
    if (same(scratch.layers[i])) {
      scratch.last = i;
      return scratch.layers[i].layer;
    }
  }
  // With two slots the next one is the one not shown last. A blinking flag therefore fills both
  // once and then matches on each later frame, until its state, size or areas change.
  scratch.last = (scratch.last + 1) % scratch.layers.size();
  MatrixLayer& m = scratch.layers[scratch.last];
  m.state = state;
  m.n = n;
  // Copied rather than moved, because scratch.cells is still drawn below and its allocation serves
  // the next frame.
  m.cells = scratch.cells;
  m.areas.assign(areas.begin(), areas.end());
  // The matrices' squares hold every cell and its outline (cells sit 1 px inside their pitch).
  RectF bounds{};
  for (std::size_t i = 0; i < areas.size(); ++i) {
    const MatrixSquare sq = matrix_square(areas[i], n);
    const RectF r{sq.left - 1, sq.top - 1, sq.left + sq.side + 1, sq.top + sq.side + 1};
    // The first rectangle starts the union; joining it to the empty `bounds` instead would stretch
    // the layer to the window's origin.
    bounds = i == 0 ? r
                    : RectF{std::fmin(bounds.left, r.left), std::fmin(bounds.top, r.top),
                            std::fmax(bounds.right, r.right), std::fmax(bounds.bottom, r.bottom)};
  }
  auto layer = std::make_shared<draw2d::Layer>(bounds);
  for (const RectF& a : areas) draw_matrix(layer->canvas(), state, n, scratch.cells, a);
  m.layer = std::move(layer);
  return m.layer;
}

// `L` is the label band's height with the scale already applied. At 18 the text is 11.16 px; at 36
// the factor would give 22.3, so it is held at 16.
void draw_label(draw2d::Canvas& target, FlagState state, float width, float height, float L) {
  const auto format =
      draw2d::text_format_centered("Inter", std::clamp(0.62f * L, 10.0f, 16.0f), 600);
  draw2d::draw_text(target, state_label(state), format, RectF{0, height - L, width, height},
                    state_color(state));
}

}  // namespace

FlagState state_from_session_flags(std::int32_t flags) {
  // Stops before the last row, whose zero mask can match nothing. Flags 0x0011 carry both the
  // checkered and the red bit and give Checkered, as its row comes first.
  for (std::size_t i = 0; i + 1 < kStates.size(); ++i) {
    if ((flags & kStates[i].bits) != 0) return static_cast<FlagState>(i);
  }
  return FlagState::NoFlag;
}

std::string_view state_label(FlagState state) {
  const StateRow& row = row_of(state);
  return overlay_language_spanish() ? row.spanish : row.english;
}

Color state_color(FlagState state) { return row_of(state).color; }

Color cell_color(std::uint8_t index) { return kMatrixPalette[std::min<std::size_t>(index, 6)]; }

int cells_per_side(std::string_view matrix_mode) {
  if (matrix_mode == "8x8") return 8;
  if (matrix_mode == "uniform") return 4;
  return 16;
}

bool blink_lit(bool animate, double session_time, double period) {
  if (!animate) return true;
  // With a period of 0.5, time 10.2 has phase 0.4 and is lit, while 10.3 has phase 0.6 and is
  // dark. fmod keeps the sign of the time, so a negative remainder is moved up by one period: -0.1
  // becomes 0.4, phase 0.8.
  double r = std::fmod(session_time, period);
  if (r < 0) r += period;
  // Compared as a 32-bit float: a phase just under one half already rounds to it.
  return static_cast<float>(r / period) < 0.5f;
}

// Just Checkered and Yellow look at `lit`. The cell order is fixed for each state, which
// matrix_layer relies on when it compares lists element by element.
void build_cells(FlagState state, int n, bool lit, std::vector<FlagCell>& out) {
  out.clear();
  out.reserve(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  const auto solid = [&out, n](std::uint8_t color) {
    fill_all(n, out, [color](int, int) { return color; });
  };
  switch (state) {
    case FlagState::NoFlag:
      return;
    case FlagState::Checkered: {
      // Cells per side of one check: 2 on a 16 matrix and 1 on an 8. For n = 4 the division gives
      // 0, and the max keeps the divisions below from dividing by zero.
      const int q = std::max(1, n / 8);
      const int lit_parity = lit ? 0 : 1;
      for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
          // The two halves take opposite parities, so blinking swaps the white checks with the
          // gaps and neither list is empty. On a 16 matrix, column 3 of row 0 gives 1 + 0, odd,
          // and belongs to the unlit half.
          if ((c / q + r / q) % 2 == lit_parity) {
            out.push_back(FlagCell{static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(r),
                                   kWhite});
          }
        }
      }
      return;
    }
    case FlagState::Red: return solid(kRed);
    case FlagState::Black: return solid(kBlack);
    case FlagState::Meatball: {
      // An orange field with a dark disc: the cells inside the disc are left out.
      const float m = static_cast<float>(n - 1) * 0.5f;
      // For n = 16 the centre is 7.5 and the radius 3.52: cell (7, 7), 0.71 away, is left out,
      // while (5, 5), 3.54 away, stays. For n = 4 just the middle four cells drop out.
      const float radius = 0.22f * static_cast<float>(n);
      for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
          const float dr = static_cast<float>(r) - m, dc = static_cast<float>(c) - m;
          if (std::sqrt(dr * dr + dc * dc) > radius) {
            out.push_back(FlagCell{static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(r),
                                   kOrange});
          }
        }
      }
      return;
    }
    case FlagState::Yellow:
      // The dark half leaves the list empty, which makes paint_flag draw no matrix.
      if (lit) solid(kYellow);
      return;
    case FlagState::White: return solid(kWhite);
    case FlagState::Blue: return solid(kBlue);
    case FlagState::Debris:
      return fill_all(n, out, [](int c, int r) -> std::uint8_t {
        // Red diagonal stripes, one cell in four along each row: on a 4 matrix the red cells are
        // (0, 0), (3, 1), (2, 2) and (1, 3).
        return (r + c) % 4 == 0 ? kRed : kYellow;
      });
    case FlagState::Green: return solid(kGreen);
    case FlagState::Crossed:
      for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
          // The two diagonals; with an even n they share no cell, so 16 gives 32 cells and none is
          // listed twice.
          if (c == r || c == n - 1 - r) {
            out.push_back(FlagCell{static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(r),
                                   kWhite});
          }
        }
      }
      return;
    case FlagState::OneToGreen:
      for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
          if (r == 0 || r == n - 1 || c == 0 || c == n - 1) {
            out.push_back(FlagCell{static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(r),
                                   kGreen});
          }
        }
      }
      return;
  }
}

MatrixSquare matrix_square(RectF area, int n) {
  const float w = std::max(area.width(), 1.0f);  // a NaN size stays NaN
  const float h = std::max(area.height(), 1.0f);
  const float nf = static_cast<float>(n);
  float cell = std::min(w / nf, h / nf);
  if (std::isnan(cell)) cell = w / nf;
  // The 2 px floor makes a 16 matrix at least 32 px wide. In an area 20 px wide, `left` then lands
  // 6 px before the area's edge and the overflow is equal on both sides.
  const float side = std::max(cell, 2.0f) * nf;
  return MatrixSquare{area.left + (w - side) / 2, area.top + (h - side) / 2, side};
}

void draw_matrix(draw2d::Canvas& target, FlagState state, int n, std::span<const FlagCell> cells,
                 RectF area) {
  const MatrixSquare sq = matrix_square(area, n);
  const float p = sq.side / static_cast<float>(n);
  const float radius = std::min(0.2f * p, 4.0f);
  const auto cell_rect = [&](int c, int r) {
    const float x = sq.left + static_cast<float>(c) * p, y = sq.top + static_cast<float>(r) * p;
    // The 1 px inset on each side leaves a 2 px gap between neighbours. The pitch of at least 2 px
    // from matrix_square keeps the width from going negative.
    return RectF{x + 1, y + 1, x + p - 1, y + p - 1};
  };
  // This branch ignores `cells`. In the other one an unlisted cell gets neither fill nor outline,
  // so whatever lies behind shows through.
  if (state == FlagState::NoFlag) {
    for (int r = 0; r < n; ++r) {
      for (int c = 0; c < n; ++c) {
        const RectF rc = cell_rect(c, r);
        target.fill_rounded_rect(rc, radius, radius, kNoFlagFill);
        target.stroke_rounded_rect(rc, radius, radius, kCellOutline, 1.0f);
      }
    }
    return;
  }
  for (const FlagCell& cell : cells) {
    const RectF rc = cell_rect(cell.column, cell.row);
    target.fill_rounded_rect(rc, radius, radius, cell_color(cell.color));
    target.stroke_rounded_rect(rc, radius, radius, kCellOutline, 1.0f);
  }
}

}  // namespace qv::flag

namespace qv::paint {

void paint_flag(const PaintFrame& f, PainterState& state) {
  using flag::FlagState;
  const flag::Options opt(f.options);
  const FlagState fs = flag::state_from_session_flags(f.snapshot.global_session_flags);
  // Leaves before anything is drawn, so the label is hidden along with the grid.
  if (fs == FlagState::NoFlag && !opt.show_no_flag) return;
  const bool lit = flag::blink_lit(opt.animate, f.snapshot.session_time, opt.blink_period);

  // Without a label the band has no height and the matrix takes its room.
  const float L = opt.show_label ? flag::kLabelHeight * f.scale : 0.0f;
  const draw2d::RectF area{flag::kMargin, f.content_top, f.width - flag::kMargin,
                           std::max(f.height - flag::kMargin - L, f.content_top + 8)};
  const int n = opt.cells;

  if (fs != FlagState::NoFlag && opt.glow) flag::draw_glow(f.target, fs, n, area);

  flag::FlagScratch& scratch = state.record<flag::FlagScratch>();
  flag::build_cells(fs, n, lit, scratch.cells);
  // NoFlag also has an empty list but still needs its grid, so the state is tested as well as the
  // list.
  if (fs == FlagState::NoFlag || !scratch.cells.empty()) {
    std::array<draw2d::RectF, 2> areas{area, area};
    std::size_t count = 1;
    if (opt.double_flag) {
      const float d = flag::kDoubleGap * f.scale;
      // The right edge of the left copy. At width 206 and scale 1 the copies run from 8 to 100 and
      // from 106 to 198, each 92 px wide.
      const float mid = ((f.width - flag::kMargin) - flag::kMargin - d) * 0.5f + flag::kMargin;
      areas = {draw2d::RectF{flag::kMargin, area.top, mid, area.bottom},
               draw2d::RectF{mid + d, area.top, f.width - flag::kMargin, area.bottom}};
      count = 2;
    }
    f.target.draw_layer(flag::matrix_layer(scratch, fs, n, std::span(areas.data(), count)));
  }

  // Drawn on each frame outside the kept layer, so the label stays up through the dark half and
  // follows a change of language.
  if (opt.show_label) flag::draw_label(f.target, fs, f.width, f.height, L);
}

}  // namespace qv::paint
