// The InfoBar overlay's painter: a one-line strip with, at its left, a pill naming the flag
// race control shows, and after it the session items the leaderboards also show in their bars.

#include "qv_overlays/src/painters/infobar.h"

#include <algorithm>
#include <cmath>

#include "qv_overlays/src/draw/formatters.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/paint/info_bar.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/painters.h"

namespace qv::infobar {

draw2d::RectF strip(float width, float height, float content_top) {
  const float top = content_top;
  // The strip is at least 16 px high even when the window is too short: top 30 and height 40 give
  // a bottom of 46, not 32.
  const float lowest = std::max(height - 8, top + 16);
  const float bottom = std::isnan(lowest) ? height - 8 : lowest;
  return draw2d::RectF{8, top, width - 8, bottom};
}

PillSize pill_size(std::size_t chars, float scale, float top, float bottom, float width) {
  PillSize p;
  p.font = std::clamp(11 * scale, 9.0f, 15.0f);
  // The pill shrinks with a low strip but not below 16 px: at scale 1 it is 26 px high, or 20 in a
  // strip of 20.
  p.height = std::min(std::max(26 * scale, 16.0f), std::max(16.0f, bottom - top));
  // The width is estimated from the character count, not measured. At scale 1, 8 characters need
  // 20 + 11 * 8 * 0.62 = 74.56 px; 3 need only 40.46, so 1.6 times the height of 26, 41.6, is
  // used.
  const float text_room = 20 * scale + p.font * static_cast<float>(chars) * 0.62f;
  const float wide = std::max(text_room, 1.6f * p.height);
  // The cap leaves 8 px free at each side of the window, and the width stays at least 1.
  p.width = std::min(std::isnan(wide) ? text_room : wide, std::max(width - 16, 1.0f));
  return p;
}

float pill_alpha(flag::FlagState state, double session_time) {
  // Only Yellow pulses, and it follows the session's time, not the wall clock.
  if (state != flag::FlagState::Yellow) return 1.0f;
  return paint::pulse(session_time, 2.0, 0.35f);
}

namespace {

struct Options {
  bool show_flag;
  explicit Options(const OverlayOptions& o)
      : show_flag(overlay_option_bool(o, "showFlagState", true)) {}
};

// The pill at the strip's left; returns its width.
float draw_flag_pill(draw2d::Canvas& target, flag::FlagState state, double session_time,
                     draw2d::RectF bar, float scale, float width) {
  const std::string_view label = flag::state_label(state);
  // The size of a string_view counts bytes, which would make the pill too wide for a label with
  // non-ASCII letters.
  const PillSize size = pill_size(draw2d::char_count(label), scale, bar.top, bar.bottom, width);
  const float a = pill_alpha(state, session_time);
  const draw2d::Color c = flag::state_color(state);
  const float m = (bar.top + bar.bottom) / 2;
  const draw2d::RectF pill{8, m - size.height / 2, 8 + size.width, m + size.height / 2};
  // Half the height as radius makes both ends half circles.
  const float r = size.height / 2;
  target.fill_rounded_rect(pill, r, r, paint::with_alpha(c, 0.22f * a));
  // Outline and text have lower limits so they stay visible while the fill fades: at a = 0.2 the
  // fill is 0.044, the outline 0.25 and the text 0.55.
  target.stroke_rounded_rect(pill, r, r, paint::with_alpha(c, std::max(0.85f * a, 0.25f)), 1);
  // Black takes the general text colour instead of its own for the label.
  const draw2d::Color text = state == flag::FlagState::Black
                                 ? paint::with_alpha(paint::COLOR_TEXT, a)
                                 : paint::with_alpha(c, std::max(a, 0.55f));
  draw2d::draw_text(target, label, draw2d::text_format_centered("Inter", size.font, 700), pill,
                    text);
  return size.width;
}

}  // namespace
}  // namespace qv::infobar

namespace qv::paint {

void paint_info_bar(const PaintFrame& f, PainterState& /*state*/) {
  using namespace infobar;
  const Options opt(f.options);
  const omb::RuntimeSnapshot& s = f.snapshot;
  draw2d::RectF bar = strip(f.width, f.height, f.content_top);
  const flag::FlagState state = flag::state_from_session_flags(s.global_session_flags);
  if (opt.show_flag && state != flag::FlagState::NoFlag) {
    const float pw = draw_flag_pill(f.target, state, s.session_time, bar, f.scale, f.width);
    // The items start after the pill and a scaled gap: a 74.56 px pill at scale 1 moves the left
    // edge from 8 to 90.56. Without a pill they start at the strip's own edge.
    bar.left = 8 + pw + 8 * f.scale;
  }
  const std::vector<info_bar::InfoBarItem> items = info_bar::enabled_items(f.options, "");
  info_bar::paint_bar(f.target, bar, items, f.options, "", s, f.scale);
}

}  // namespace qv::paint
