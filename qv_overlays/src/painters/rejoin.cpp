// The Rejoin overlay's painter: feeds the reference laps, finds the nearest car coming from
// behind while the player is slow and shows whether there is room to rejoin.

#include "qv_overlays/src/painters/rejoin.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "fmt/format.h"
#include "qv_overlays/src/draw/icons_overlays.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/paint/battle_rows.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/painters/painters.h"

namespace qv::rejoin {

RejoinLevel rejoin_level(std::optional<float> gap, const RejoinGaps& g) {
  if (!gap) return kClear;
  const float a = std::fabs(*gap);
  if (a >= std::max({g.clear, g.care, g.stop})) return kClear;
  if (a <= g.stop) return kDoNotRejoin;
  return kCaution;
}

std::optional<float> car_coming(const reflap::RefLapStore& store, const omb::RuntimeSnapshot& s,
                                const omb::SnapshotCar& player, float clear_gap) {
  std::optional<float> best;
  const reflap::CarGapState p = battle::car_gap_state(player);
  for (const omb::SnapshotCar& c : paint::snapshot_cars(s)) {
    if (&c == &player || c.car_idx < 0 || c.car_idx == s.pace_car_idx || c.track_surface < 0) continue;
    const float d = paint::lap_fraction_delta(c.lap_dist_pct, player.lap_dist_pct);
    // The reference lap is the one of the car behind of the two on track.
    const omb::SnapshotCar& owner = (d > 0.0f && d <= 0.5f) ? player : c;
    const float gap = battle::gap_via_reference_lap(store, owner, owner.lap < 4, p,
                                                    battle::car_gap_state(c), d);
    if (!(gap < 0.0f && gap > -2.0f * clear_gap)) continue;
    if (!best || gap > *best) best = gap;  // the closest behind; the first on a tie
  }
  return best;
}

namespace {

using draw2d::Color;

struct Options {
  float show_at_kmh;
  RejoinGaps gaps;
  float bar_width;
  explicit Options(const OverlayOptions& o) {
    show_at_kmh = static_cast<float>(paint::option_int(o, "showAtSpeed", 30, 5, 100));
    gaps.clear = static_cast<float>(std::clamp(overlay_option_f64(o, "clearGap", 3.5), 1.0, 10.0));
    gaps.care = static_cast<float>(std::clamp(overlay_option_f64(o, "careGap", 2.0), 0.5, 5.0));
    gaps.stop = static_cast<float>(std::clamp(overlay_option_f64(o, "stopGap", 1.0), 0.1, 3.0));
    bar_width = static_cast<float>(paint::option_int(o, "barWidth", 20, 5, 60));
  }
};

struct LevelLook {
  const char* english;
  const char* spanish;
  Color colour;
};

LevelLook look_of(RejoinLevel level, double session_time) {
  switch (level) {
    case kClear: return {"CLEAR", "LIBRE", paint::COLOR_GREEN};
    case kCaution: return {"CAUTION", "PRECAUCI\u00D3N", paint::COLOR_ORANGE};
    case kDoNotRejoin: break;
  }
  return {"DO NOT REJOIN", "NO SALGAS", paint::with_alpha(paint::COLOR_RED, paint::pulse(session_time, 2.0, 0.45f))};
}

// Where the blocks go, top to bottom: the panel with the state word, the gap's line above the
// bar, the bar at the bottom.
struct Bands {
  float T, B;
  float bt;         // the bar's top
  float vt;         // the gap line's top
  float panel_end;  // the panel's bottom
  bool gap_line;
};

Bands bands(const paint::PaintFrame& f, const Options& opt, bool gap_line) {
  const float s = f.scale;
  Bands b{};
  b.T = f.content_top;
  b.B = std::fmax(f.height - 16.0f, b.T + 1.0f);
  const float bh = std::fmin(opt.bar_width * s, (b.B - b.T) * 0.3f);
  b.bt = std::fmax(b.T, b.B - std::fmax(bh, 2.0f));
  b.vt = gap_line ? std::fmax(b.T, b.bt - 20.0f * s) : b.bt;
  b.panel_end = std::fmax(b.T, b.vt - 4.0f * s);
  b.gap_line = gap_line;
  return b;
}

draw2d::TextFormatRef state_format(float s) {
  return draw2d::text_format("Barlow", 20.0f * s, 700, draw2d::TextLayoutMode::Centered, false);
}

// Whether a line of the state word fits the panel's height.
bool state_fits(const paint::PaintFrame& f, const Bands& b) {
  return draw2d::text_extent(state_format(f.scale), "CLEAR").height <= b.panel_end - b.T;
}

// The state word is what the kind exists to show: the gap's line gives way to it when the panel
// holds it (`fits`) only without that line.
template <class Fits>
Bands bands_for_state(const paint::PaintFrame& f, const Options& opt, Fits fits) {
  const Bands with_gap = bands(f, opt, true);
  if (fits(with_gap)) return with_gap;
  const Bands without = bands(f, opt, false);
  return fits(without) ? without : with_gap;
}

// The panel's box from `left`.
draw2d::RectF state_box(const paint::PaintFrame& f, const Bands& b, float left) {
  return {left, b.T, std::fmax(f.width - 16.0f, left), std::fmax(b.T + 1.0f, b.panel_end)};
}

void draw_rejoin(const paint::PaintFrame& f, const Options& opt, std::optional<float> gap) {
  const float s = f.scale;
  const LevelLook look = look_of(rejoin_level(gap, opt.gaps), f.snapshot.session_time);
  const Color c = look.colour;
  // The state word in the panel and the gap above the bar, each with its ink inside its band, or
  // not at all: the fonts grow with the scale while the window may not. The gap's line, then
  // the icon, give way to the word.
  const draw2d::TextFormatRef sf = state_format(s);
  const std::string_view state = overlay_language_spanish() ? look.spanish : look.english;
  const auto word_fits = [&](const Bands& b, float left) {
    const draw2d::RectF box = state_box(f, b, left);
    return paint::ink_within(sf, state, box, box.top, box.bottom);
  };
  const Bands b = bands_for_state(f, opt, [&](const Bands& x) { return word_fits(x, 16.0f); });
  const float T = b.T, B = b.B, bt = b.bt, vt = b.vt, panel_end = b.panel_end;
  const float L = 16.0f, R = f.width - 16.0f;

  const float pb = std::fmax(T + 1.0f, panel_end);
  f.target.fill_rounded_rect({L, T, R, pb}, 8.0f, 8.0f, paint::with_alpha(c, 0.18f * c.a));

  float tx = 16.0f;
  const float icon = std::fmin(24.0f * s, std::fmax(0.0f, panel_end - T - 8.0f));
  const float icon_x = 16.0f + 6.0f * s;
  const bool icon_shown = f.target.svg_available() && icon > 4.0f &&
                          (word_fits(b, icon_x + icon + 8.0f * s) || !word_fits(b, tx));
  if (icon_shown) {
    const float yc = (T + panel_end) / 2.0f;
    icons_overlays::draw_icon(f.target, icons_overlays::kRejoin,
                              {icon_x, yc - icon / 2, icon_x + icon, yc + icon / 2}, c);
    tx = icon_x + icon + 8.0f * s;
  }
  if (word_fits(b, tx)) draw2d::draw_text(f.target, state, sf, state_box(f, b, tx), c);
  const auto value_format = draw2d::text_format("Inter", 14.0f * s, 700, draw2d::TextLayoutMode::Aligned, true);
  const std::string value = gap ? fmt::format("{:.1f}s", std::fabs(*gap)) : std::string("\u2014");
  const draw2d::RectF value_box{L, vt, R, std::fmax(vt + 20.0f * s, vt + 1.0f)};
  if (b.gap_line && paint::ink_within(value_format, value, value_box, T, bt)) {
    draw2d::draw_text(f.target, value, value_format, value_box, c);
  }

  const float bar_bottom = std::fmax(B, bt + 1.0f);
  f.target.fill_rounded_rect({L, bt, R, bar_bottom}, 4.0f, 4.0f, paint::with_alpha(paint::COLOR_BACKGROUND, 0.6f));
  if (gap) {
    const float fill = std::clamp(1.0f - std::fabs(*gap) / opt.gaps.clear, 0.0f, 1.0f);
    if (fill > 0.0f) {
      f.target.fill_rounded_rect({L, bt, 16.0f + std::fmax(fill * (f.width - 32.0f), 2.0f), bar_bottom}, 4.0f,
                                 4.0f, c);
    }
  }
}

}  // namespace

}  // namespace qv::rejoin

namespace qv::paint {

int rejoin_value_shown(const PaintFrame& f) {
  using namespace rejoin;
  const auto fits = [&f](const Bands& b) { return state_fits(f, b); };
  return fits(bands_for_state(f, Options(f.options), fits)) ? 1 : 0;
}

void paint_rejoin(const PaintFrame& f, PainterState& state) {
  using namespace rejoin;
  const omb::RuntimeSnapshot& snap = f.snapshot;
  const Options opt(f.options);
  const omb::SnapshotCar* player = player_car(snap);
  if (!player) return;
  RejoinState& st = state.record<RejoinState>();
  reflap::update_from_snapshot(st.reflaps, snap);  // session check, then every car fed
  if (snap.on_track_car != 1 || snap.on_pit_road != 0 || snap.in_garage != 0) return;
  if (!(snap.speed_kmh < opt.show_at_kmh)) return;
  draw_rejoin(f, opt, car_coming(st.reflaps.store, snap, *player, opt.gaps.clear));
}

}  // namespace qv::paint
