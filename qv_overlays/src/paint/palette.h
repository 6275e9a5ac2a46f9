#pragma once
// Every colour two or more overlay kinds draw with, each under one name. A colour only one kind
// uses is a named constant in that painter's file.

#include <array>

#include "qv_overlays/src/draw/draw2d.h"

namespace qv::paint {

// ---- The overlay palette ----------------------------------------------------------------------

inline constexpr draw2d::Color COLOR_TEXT = draw2d::rgb_hex(0xECECF1);      // values, main text
inline constexpr draw2d::Color COLOR_TEXT_DIM = draw2d::rgb_hex(0xA0A0A8);  // labels, hints
inline constexpr draw2d::Color COLOR_ACCENT = draw2d::rgb_hex(0x5B9CE6);    // titles, the player
inline constexpr draw2d::Color COLOR_GOOD{0.13f, 0.77f, 0.55f, 1.0f};
inline constexpr draw2d::Color COLOR_WARN{0.95f, 0.79f, 0.3f, 1.0f};
inline constexpr draw2d::Color COLOR_BAD{1.0f, 0.36f, 0.42f, 1.0f};
inline constexpr draw2d::Color COLOR_BACKGROUND = draw2d::rgb_hex(0x0D0F12);  // the card

// Good, warning, bad.
inline constexpr std::array<draw2d::Color, 3> STATUS_COLORS = {COLOR_GOOD, COLOR_WARN, COLOR_BAD};

// ---- Status, timing and table colours ---------------------------------------------------------

// Status: fine, take care, act (the red one pulses where a kind says so); also gained and lost
// in the timing tables.
inline constexpr draw2d::Color COLOR_GREEN = draw2d::rgb_hex(0x33C481);
inline constexpr draw2d::Color COLOR_ORANGE = draw2d::rgb_hex(0xFF7A45);
inline constexpr draw2d::Color COLOR_RED = draw2d::rgb_hex(0xE5484D);
// A session or class best lap (the player's own best is COLOR_GREEN).
inline constexpr draw2d::Color COLOR_PURPLE = draw2d::rgb_hex(0xC44FE8);
// A car a lap or more behind the player.
inline constexpr draw2d::Color COLOR_LAP_BEHIND = draw2d::rgb_hex(0x4C8DFF);
// Dark text on a green badge.
inline constexpr draw2d::Color COLOR_BADGE_TEXT_DARK = draw2d::rgb_hex(0x0B0F12);
// Behind every second row of a table.
inline constexpr draw2d::Color COLOR_ROW_STRIPE = draw2d::rgb_hex(0xECECF1, 0.05f);

// `c` with its alpha replaced.
constexpr draw2d::Color with_alpha(draw2d::Color c, float alpha) { return {c.r, c.g, c.b, alpha}; }

}  // namespace qv::paint
