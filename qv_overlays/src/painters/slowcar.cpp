// The SlowCarAhead overlay's painter: feeds the speed tracker, finds the nearest slow car ahead
// and draws its warning: edge bars by closeness, the icon and the distance line.

#include "qv_overlays/src/painters/slowcar.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "fmt/format.h"
#include "qv_overlays/src/draw/icons_overlays.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/painters/painters.h"

namespace qv::slowcar {

std::optional<SlowCar> nearest_slow_car(const omb::RuntimeSnapshot& s,
                                        const speed::CarSpeedTracker& tracker,
                                        const SlowCarRule& rule) {
  if (!(s.track_length_m > 0.0f)) return std::nullopt;
  std::optional<SlowCar> best;
  std::int32_t best_surface = 0;
  for (const omb::SnapshotCar& c : paint::snapshot_cars(s)) {
    if (c.car_idx < 0 || c.car_idx == s.pace_car_idx || paint::is_player_car(c)) continue;
    if (c.on_pit_road != 0) continue;
    if (c.track_surface == -1 || c.track_surface == 1 || c.track_surface == 2) continue;
    const std::optional<float> kmh = tracker.speed_kmh(static_cast<std::uint32_t>(c.car_idx));
    if (!kmh || !(*kmh < rule.slow_kmh)) continue;
    const float m = paint::lap_fraction_delta(c.lap_dist_pct, s.player_lap_dist_pct) * s.track_length_m;
    if (!(m >= 0.0f && m <= rule.max_distance)) continue;
    if (best && !(m < best->metres)) continue;  // the first in snapshot order on a tie
    best = SlowCar{m, *kmh, SlowState::kSlow};
    best_surface = c.track_surface;
  }
  if (best) {
    best->state = best_surface == 0                     ? SlowState::kOffTrack
                  : best->speed_kmh < rule.stopped_kmh ? SlowState::kStopped
                                                        : SlowState::kSlow;
  }
  return best;
}

namespace {

using draw2d::Color;

struct Options {
  SlowCarRule rule;
  float bar_thickness;
  explicit Options(const OverlayOptions& o) {
    rule.max_distance = static_cast<float>(paint::option_int(o, "maxDistance", 250, 50, 500));
    rule.slow_kmh = static_cast<float>(paint::option_int(o, "slowSpeedKmh", 50, 20, 120));
    rule.stopped_kmh = static_cast<float>(paint::option_int(o, "stoppedSpeedKmh", 5, 0, 20));
    bar_thickness = static_cast<float>(paint::option_int(o, "barThickness", 10, 4, 30));
  }
};

Color state_colour(SlowState state, double session_time) {
  switch (state) {
    case SlowState::kOffTrack: return paint::COLOR_GREEN;
    case SlowState::kSlow: return paint::COLOR_ORANGE;
    case SlowState::kStopped: break;
  }
  return paint::with_alpha(paint::COLOR_RED, paint::pulse(session_time, 2.0, 0.45f));
}

draw2d::TextFormatRef line_format(float s) {
  return draw2d::text_format("Barlow", 20.0f * s, 700, draw2d::TextLayoutMode::Centered, false);
}

// The line, on one line with its ink inside the band from the content's top to the window's
// bottom: the font grows with the scale while the window may not. What the line exists to show
// is the distance: the label gives way to it first, then the band grows into the window's top
// margin (when no title strip is drawn there); a line that fits neither way is left out.
void draw_line(const paint::PaintFrame& f, const SlowCar& car, float x0, float top, float bottom,
               Color c) {
  const draw2d::TextFormatRef format = line_format(f.scale);
  const char* label = overlay_language_spanish() ? "COCHE LENTO" : "SLOW CAR";
  const std::string line = fmt::format("{} \u00B7 {:.0f}m", label, car.metres);
  const std::string distance = fmt::format("{:.0f}m", car.metres);
  // The margin above the content, not a title strip over it.
  const float highest = f.title ? top : 0.0f;
  for (const float band_top : {top, highest}) {
    const draw2d::RectF box{x0, band_top, std::fmax(x0, f.width - 16.0f), bottom};
    for (const std::string* text : {&line, &distance}) {
      if (draw2d::text_width(format, *text) <= box.width() &&
          paint::ink_within(format, *text, box, band_top, bottom)) {
        draw2d::draw_text(f.target, *text, format, box, c);
        return;
      }
    }
  }
}

void draw_warning(const paint::PaintFrame& f, const Options& opt, const SlowCar& car) {
  const float s = f.scale;
  const float top = f.content_top;
  const float bottom = std::fmax(f.height, top + 1.0f);
  const float cy = (top + bottom) / 2.0f;
  const Color c = state_colour(car.state, f.snapshot.session_time);

  // Edge bars: the closer the car, the longer.
  const float t = opt.bar_thickness * s;
  const float fill = std::clamp(1.0f - car.metres / opt.rule.max_distance, 0.0f, 1.0f);
  if (t > 0.0f && fill > 0.0f) {
    const float half = std::fmax(fill * std::fmax(bottom - top, 1.0f), 2.0f) / 2.0f;
    const float y0 = std::fmax(top, cy - half), y1 = std::fmin(bottom, cy + half);
    f.target.fill_rounded_rect({0.0f, y0, t, y1}, 2.0f, 2.0f, c);
    f.target.fill_rounded_rect({f.width - t, y0, f.width, y1}, 2.0f, 2.0f, c);
  }

  float x0 = 16.0f;
  if (f.target.svg_available()) {
    icons_overlays::draw_icon(f.target, icons_overlays::kSlowCar,
                              {16.0f, cy - 11.0f * s, 16.0f + 22.0f * s, cy + 11.0f * s}, c);
    x0 = 16.0f + 30.0f * s;
  }
  draw_line(f, car, x0, top, bottom, c);
}

}  // namespace

}  // namespace qv::slowcar

namespace qv::paint {

int slow_car_value_shown(const PaintFrame& f, PainterState& /*state*/) {
  // As draw_line sets the distance: up to the window's top when no title strip is drawn.
  const float top = f.title ? f.content_top : 0.0f;
  const float bottom = std::fmax(f.height, f.content_top + 1.0f);
  const draw2d::RectF box{16.0f, top, std::fmax(16.0f, f.width - 16.0f), bottom};
  return paint::ink_within(slowcar::line_format(f.scale), "000m", box, top, bottom) ? 1 : 0;
}

void paint_slow_car_ahead(const PaintFrame& f, PainterState& state) {
  using namespace slowcar;
  const omb::RuntimeSnapshot& snap = f.snapshot;
  const Options opt(f.options);
  SlowCarState& st = state.record<SlowCarState>();
  if (st.key.changed(snap.session_type, snap.session_time)) st.tracker.reset();
  // On pit road the tracker rests: the first sample after it spans the whole stop.
  if (snap.on_pit_road != 0) return;
  if (!(snap.track_length_m > 0.0f) || snap.car_count < 1) return;
  for (const omb::SnapshotCar& c : snapshot_cars(snap)) {
    if (c.car_idx < 0 || c.track_surface == -1) continue;
    st.tracker.update(static_cast<std::uint32_t>(c.car_idx), c.lap_dist_pct, snap.session_time,
                      snap.track_length_m);
  }
  if (const std::optional<SlowCar> car = nearest_slow_car(snap, st.tracker, opt.rule)) {
    draw_warning(f, opt, *car);
  }
}

}  // namespace qv::paint
