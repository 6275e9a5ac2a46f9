#pragma once
// The flag the simulator shows the player: the twelve flag states in their priority order,
// their labels and colours, and the dot-matrix picture of each (the Flag overlay draws it; the
// state and its label are there for any overlay that names the flag).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "qv_overlays/src/draw/draw2d.h"

namespace qv::flag {

enum class FlagState : std::uint8_t {
  Checkered = 0,
  Red = 1,
  Black = 2,
  Meatball = 3,  // repair
  Yellow = 4,
  White = 5,
  Blue = 6,
  Debris = 7,
  Green = 8,
  Crossed = 9,
  OneToGreen = 10,
  NoFlag = 11,
};
inline constexpr int kFlagStateCount = 12;

// The first state, in the order above, whose session flag bits are set; NoFlag when none is.
FlagState state_from_session_flags(std::int32_t flags);

// The state's label in the overlay language now in force.
std::string_view state_label(FlagState state);

// The label colour of the state; the glow takes the same colour (NoFlag never glows).
draw2d::Color state_color(FlagState state);

// One lit cell of the matrix: column and row from the top-left, and the index of its colour in
// the matrix palette (0 black, 1 white, 2 yellow, 3 red, 4 green, 5 blue, 6 orange; 6 or more
// selects 6).
struct FlagCell {
  std::uint8_t column;
  std::uint8_t row;
  std::uint8_t color;
  friend bool operator==(const FlagCell&, const FlagCell&) = default;
};

// The matrix palette colour of an index.
draw2d::Color cell_color(std::uint8_t index);

// Cells per side of a `matrixMode` text: "8x8" 8, "uniform" 4, anything else 16.
int cells_per_side(std::string_view matrix_mode);

// Whether the blinking flag is in its lit half at `session_time`: always without `animate`,
// else while the phase within `period` seconds is below one half.
bool blink_lit(bool animate, double session_time, double period);

// The lit cells of `state` on an n × n matrix (`lit`: the blink half), replacing `out`'s
// contents. NoFlag lists nothing (its grid is drawn whole).
void build_cells(FlagState state, int n, bool lit, std::vector<FlagCell>& out);

// The square an n × n matrix takes in `area`: cells of at least 2 px, centred (it may overflow a
// tiny area).
struct MatrixSquare {
  float left = 0;
  float top = 0;
  float side = 0;
};
MatrixSquare matrix_square(draw2d::RectF area, int n);

// One matrix into `area`: the full grey grid for NoFlag, else exactly the listed cells.
void draw_matrix(draw2d::Canvas& target, FlagState state, int n, std::span<const FlagCell> cells,
                 draw2d::RectF area);

}  // namespace qv::flag
