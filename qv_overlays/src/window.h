#pragma once
// The overlay window on X11: a borderless depth-32 ARGB window that the window manager
// leaves alone (override-redirect), never takes the focus, stays above ordinary windows and
// lets every click through (an empty input shape) while the layout is locked. While it takes
// the mouse it is dragged from anywhere inside it and resized at an 8-pixel border by a
// move/resize loop of our own. We are the only ones who move it, so its geometry is kept in
// memory instead of being asked from the server every frame.

#include <cstdint>
#include <memory>
#include <string_view>

#include "qv_overlays/src/frame_loop.h"

namespace qv::window {

inline constexpr std::string_view kWindowClass = "QuorvalenOverlayWindow";

// The kind's title (English only) and the smallest size the user can resize it to.
std::string_view title(OverlayKind kind);
struct MinSize {
  int width = 1, height = 1;
};
MinSize min_size(OverlayKind kind);

// Bounds as the server can take them: positions within 16 bits, sizes 1..32767. Floats are
// truncated toward zero first (NaN as 0, beyond the range at the limit).
struct Geometry {
  int x = 0, y = 0, width = 1, height = 1;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};
Geometry clamp_geometry(float x, float y, float width, float height);

// A window on a screen of rectangle `screen`: no wider or taller than the screen, and, when it
// lies wholly off the screen, moved just inside the nearest edge with its size kept (so a
// layout made for a larger screen stays reachable). A window that overlaps the screen stays
// where it is.
Geometry fit_to_screen(const Geometry& window, const Geometry& screen);

// Where a press inside the window lands: the middle moves it, the 8-pixel border resizes.
enum class Zone : std::uint8_t { Move, Left, Right, Top, Bottom, TopLeft, TopRight, BottomLeft, BottomRight };
// (x, y) in root coordinates, within or outside the window rectangle.
Zone hit_test(const Geometry& window, int x, int y);

// The window's rectangle after the pointer moved (dx, dy) since the press, for the zone the
// press landed in: edges held by the zone move, the others stay; sizes stop at the minimum
// (the opposite edge stays put) and the result is clamped for the server.
Geometry drag(const Geometry& start, Zone zone, int dx, int dy, MinSize min);

// Opens a display connection of the calling thread's own and makes the kind's window there,
// hidden and click-through, at `bounds`. Null when there is no display or no 32-bit visual.
std::unique_ptr<host::OverlayWindow> create_x11_window(OverlayKind kind, const host::WindowRect& bounds);

// Whether windows created from now on present through MIT-SHM when the server offers it
// (on by default; off to measure or to test the plain-image path).
void set_shared_memory_enabled(bool enabled);

}  // namespace qv::window
