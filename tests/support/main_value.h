#pragma once
// What each overlay kind exists to show, as one frame shows it: the texts that carry the kind's
// main value (the delta, the clock, the sector times, the beats per minute, ...) or, for a kind
// that draws its value, the fills it draws it with. The painter check over every kind
// (tests/paint/main_value_test.cpp) and the render tool's fit check read frames so.
//
// Standings and Relative, whose value is the player's row among the rows chosen, have checks of
// their own and no entry here.

#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "qv_overlays/src/overlay_kind.h"
#include "tests/support/text_boxes.h"

namespace qvtest {

// The main value of a kind: texts that show it, each a whole match of one of `texts` (either
// language) lying whole inside the window, at least `count` of them; or, for a kind that draws
// its value, at least `count` fills besides the card.
struct MainValue {
  OverlayKind kind;
  std::string_view what;
  std::initializer_list<std::string_view> texts;  // none: counted in fills
  std::size_t count = 1;
};

// The kind and what its value is, for a test's name.
void PrintTo(const MainValue& value, std::ostream* out);

// Every kind's but Standings' and Relative's, in kind order.
std::span<const MainValue> main_values();

// The kind's entry; none for Standings and Relative.
const MainValue* main_value_of(OverlayKind kind);

// How much of the value the frame shows: its texts lying whole inside the window, or its fills.
std::size_t main_value_shown(const MainValue& value, const Frame& frame);

}  // namespace qvtest
