// The Rejoin overlay's painter: feeds the reference laps, finds the nearest car coming from
// behind while the player is slow and shows whether there is room to rejoin.

#include "qv_overlays/src/painters/rejoin.h"

#include <algorithm>
#include <array>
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

// Sizes before the scale.
constexpr float kStateFont = 20.0f;
constexpr float kGapFont = 14.0f;
constexpr float kGapLine = 20.0f;   // the gap's line above the bar
constexpr float kPanelGap = 4.0f;   // between the panel and the gap's line
constexpr float kIcon = 24.0f;
constexpr float kIconInset = 6.0f;  // the icon's left inset in the panel, and 8 after it
constexpr float kBarLeast = 2.0f;   // the thinnest bar, not scaled
constexpr float kLeastWord = 0.5f;  // a state word is set no smaller than half its font
constexpr float kMargin = 16.0f;

draw2d::TextFormatRef state_format(float size) {
  return draw2d::text_format("Barlow", size, 700, draw2d::TextLayoutMode::Centered, false);
}

draw2d::TextFormatRef gap_format(float s) {
  return draw2d::text_format("Inter", kGapFont * s, 700, draw2d::TextLayoutMode::Aligned, true);
}

// The state words of the overlay language.
std::array<std::string_view, 3> state_words() {
  std::array<std::string_view, 3> out;
  for (const RejoinLevel level : {kClear, kCaution, kDoNotRejoin}) {
    const LevelLook look = look_of(level, 0.0);
    out[level] = overlay_language_spanish() ? look.spanish : look.english;
  }
  return out;
}

// The size `word` is set at: its font's, or smaller (down to half of it) when it would not fit
// the panel across; 0 when not even then.
float word_size(const paint::PaintFrame& f, std::string_view word) {
  const float across = f.width - 2 * kMargin;
  const float size = kStateFont * f.scale;
  return paint::largest_size_that_fits(size, size * kLeastWord, [&](float at) {
    return draw2d::text_width(state_format(at), word) <= across;
  });
}

// The state words' sizes and the panel's least height for them (each word's ink centred in the
// panel, a pixel spare each way), the same whatever the state: found again only when the
// language, the font scale or the window's width is not the one `kept` was found for.
const StateWordSizes& word_sizes(const paint::PaintFrame& f, StateWordSizes& kept) {
  const bool spanish = overlay_language_spanish();
  if (kept.found && kept.spanish == spanish && paint::same_bits(kept.scale, f.scale) &&
      paint::same_bits(kept.width, f.width)) {
    return kept;
  }
  kept = StateWordSizes{true, spanish, f.scale, f.width, {}, 0.0f};
  const std::array<std::string_view, 3> words = state_words();
  for (std::size_t i = 0; i < words.size(); ++i) {
    const float size = word_size(f, words[i]);
    kept.sizes[i] = size;
    if (size <= 0) continue;
    const float tall = size * 4;  // on one line in a box wider than any word
    const draw2d::RectF ink = draw2d::text_ink(state_format(size), words[i], {0, 0, tall * 100, tall});
    kept.need = std::fmax(kept.need, 2 * std::fmax(tall / 2 - ink.top, ink.bottom - tall / 2) + 2);
  }
  return kept;
}

// Whether every state word fits across the panel at some size.
bool every_word_fits(const StateWordSizes& w) {
  return std::all_of(w.sizes.begin(), w.sizes.end(), [](float size) { return size > 0; });
}

// Where the blocks go, top to bottom: the panel with the state word, the gap's line above the
// bar, the bar at the bottom.
struct Bands {
  float T, B;
  float bt;         // the bar's top
  float vt;         // the gap line's top
  float panel_end;  // the panel's bottom
  bool gap_line;
  float bar;        // the bar's thickness asked for
  float panel() const { return panel_end - T; }
};

float content_bottom(const paint::PaintFrame& f) {
  return std::fmax(f.height - kMargin, f.content_top + 1.0f);
}

// The bands with a bar `bar` thick and a gap's line `line` tall (none when 0).
Bands bands(const paint::PaintFrame& f, float bar, float line) {
  Bands b{};
  b.T = f.content_top;
  b.B = content_bottom(f);
  b.bt = std::fmax(b.T, b.B - std::fmax(bar, kBarLeast));
  b.vt = line > 0 ? std::fmax(b.T, b.bt - line) : b.bt;
  b.panel_end = std::fmax(b.T, b.vt - kPanelGap * f.scale);
  b.gap_line = line > 0;
  b.bar = bar;
  return b;
}

// The bar as thick as the option and the window let it be.
float full_bar(const paint::PaintFrame& f, const Options& opt) {
  return std::fmin(opt.bar_width * f.scale, (content_bottom(f) - f.content_top) * 0.3f);
}

// The state word is what the kind exists to show. To give its panel `need` pixels, the bar grows
// thinner (down to 2 px), then the gap's line closes up to its text's ink, then that line gives
// way (the bar again as thick as it can be first). With no room for the word at all, the gap's
// line and the bar.
Bands bands_for_state(const paint::PaintFrame& f, const Options& opt, float need) {
  const float full = full_bar(f, opt);
  const float line = kGapLine * f.scale;
  const float ink_bottom = draw2d::text_ink(gap_format(f.scale), "0.0s", {0, 0, line * 10, line}).bottom;
  const float tight = std::fmin(line, ink_bottom + 1);
  for (const float gap : {line, tight, 0.0f}) {
    const Bands b = bands(f, full, gap);
    if (b.panel() >= need) return b;
    const float thinner = full - (need - b.panel());
    const Bands t = bands(f, thinner, gap);
    if (thinner >= kBarLeast && t.panel() >= need) return t;
  }
  return bands(f, full, line);
}

draw2d::RectF gap_box(const paint::PaintFrame& f, const Bands& b) {
  return {kMargin, b.vt, f.width - kMargin, std::fmax(b.bt, b.vt + 1.0f)};
}

// What of the kind's value the layout shows: the state word (which counts most), the gap, and
// the bar at its full thickness.
int value_shown(const paint::PaintFrame& f, const Options& opt, const StateWordSizes& words) {
  const Bands b = bands_for_state(f, opt, words.need);
  const bool state = every_word_fits(words) && b.panel() >= words.need;
  const bool gap = b.gap_line && paint::ink_within(gap_format(f.scale), "0.0s", gap_box(f, b), b.T, b.bt);
  const bool bar = b.bar >= full_bar(f, opt);
  return (state ? 4 : 0) + (gap ? 2 : 0) + (bar ? 1 : 0);
}

// The panel's box from `left`.
draw2d::RectF state_box(const paint::PaintFrame& f, const Bands& b, float left) {
  return {left, b.T, std::fmax(f.width - kMargin, left), std::fmax(b.T + 1.0f, b.panel_end)};
}

// The panel with the state word, after the icon when the word fits beside it: the word and its
// icon give way, in that order, never the other way.
void draw_state(const paint::PaintFrame& f, const Bands& b, const LevelLook& look, float size) {
  const float s = f.scale;
  const Color c = look.colour;
  f.target.fill_rounded_rect(state_box(f, b, kMargin), 8.0f, 8.0f, paint::with_alpha(c, 0.18f * c.a));
  const std::string_view word = overlay_language_spanish() ? look.spanish : look.english;
  if (size <= 0) return;
  const draw2d::TextFormatRef sf = state_format(size);
  const auto word_fits = [&](float left) {
    const draw2d::RectF box = state_box(f, b, left);
    return paint::ink_within(sf, word, box, box.top, box.bottom);
  };
  float tx = kMargin;
  const float icon = std::fmin(kIcon * s, std::fmax(0.0f, b.panel() - 8.0f));
  const float icon_x = kMargin + kIconInset * s;
  const float after_icon = icon_x + icon + 8.0f * s;
  if (f.target.svg_available() && icon > 4.0f && (word_fits(after_icon) || !word_fits(tx))) {
    const float yc = (b.T + b.panel_end) / 2.0f;
    icons_overlays::draw_icon(f.target, icons_overlays::kRejoin,
                              {icon_x, yc - icon / 2, icon_x + icon, yc + icon / 2}, c);
    tx = after_icon;
  }
  if (word_fits(tx)) draw2d::draw_text(f.target, word, sf, state_box(f, b, tx), c);
}

void draw_rejoin(const paint::PaintFrame& f, const Options& opt, std::optional<float> gap,
                 const StateWordSizes& words) {
  const RejoinLevel level = rejoin_level(gap, opt.gaps);
  const LevelLook look = look_of(level, f.snapshot.session_time);
  const Color c = look.colour;
  const Bands b = bands_for_state(f, opt, words.need);
  draw_state(f, b, look, words.sizes[level]);

  const auto value_format = gap_format(f.scale);
  const std::string value = gap ? fmt::format("{:.1f}s", std::fabs(*gap)) : std::string("\u2014");
  if (b.gap_line && paint::ink_within(value_format, value, gap_box(f, b), b.T, b.bt)) {
    draw2d::draw_text(f.target, value, value_format, gap_box(f, b), c);
  }

  const float L = kMargin;
  const float bar_bottom = std::fmax(b.B, b.bt + 1.0f);
  f.target.fill_rounded_rect({L, b.bt, f.width - kMargin, bar_bottom}, 4.0f, 4.0f,
                             paint::with_alpha(paint::COLOR_BACKGROUND, 0.6f));
  if (gap) {
    const float fill = std::clamp(1.0f - std::fabs(*gap) / opt.gaps.clear, 0.0f, 1.0f);
    if (fill > 0.0f) {
      f.target.fill_rounded_rect({L, b.bt, L + std::fmax(fill * (f.width - 2 * kMargin), 2.0f), bar_bottom},
                                 4.0f, 4.0f, c);
    }
  }
}

}  // namespace

}  // namespace qv::rejoin

namespace qv::paint {

int rejoin_value_shown(const PaintFrame& f, PainterState& state) {
  using namespace rejoin;
  return value_shown(f, Options(f.options), word_sizes(f, state.record<RejoinState>().words));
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
  draw_rejoin(f, opt, car_coming(st.reflaps.store, snap, *player, opt.gaps.clear),
              word_sizes(f, st.words));
}

}  // namespace qv::paint
