// The PitlaneHelper overlay's painter: feeds the pit tracker with every car of every frame, then,
// on pit road or approaching the pit box, draws from the top down: the speed with the limit,
// the speed over the limit, the speed bar, the limiter warning, the pit box distance, the
// progress along the pit lane, the early-pit-box warning, the exit inputs and the other cars
// on pit road.

#include "qv_overlays/src/painters/pithelper.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "fmt/format.h"
#include "qv_overlays/src/draw/formatters.h"
#include "qv_overlays/src/draw/icons_overlays.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/painters/painters.h"

namespace qv::pithelper {

std::optional<float> speed_limit_kmh(const omb::RuntimeSnapshot& s) {
  // Rounded to a thousandth: 60 km/h comes as 16.666666 m/s, which alone gives 59.999996 and
  // would show a car held at 60 km/h as over the limit.
  const double kmh = std::round(static_cast<double>(s.pit_speed_limit_ms) * 3600.0) / 1000.0;
  if (!std::isfinite(kmh) || !(kmh > 0.0)) return std::nullopt;
  return static_cast<float>(kmh);
}

bool stall_known(const omb::RuntimeSnapshot& s) {
  return s.track_length_m > 0.0f && std::isfinite(s.track_length_m) && s.pit_stall_pct > 0.0f &&
         s.pit_stall_pct <= 1.0f;
}

std::optional<float> box_distance_m(const omb::RuntimeSnapshot& s) {
  if (!stall_known(s)) return std::nullopt;
  float w = s.pit_stall_pct - s.player_lap_dist_pct;
  if (w > 0.5f) {
    w -= 1.0f;
  } else if (w < -0.5f) {
    w += 1.0f;
  }
  return s.track_length_m * w;  // NaN with an unknown player position
}

Phase phase_of(const omb::RuntimeSnapshot& s, bool on_pit_road_only, float approach_m) {
  if (s.on_pit_road != 0) return Phase::kPitRoad;
  if (on_pit_road_only) return Phase::kHidden;
  const std::optional<float> d = box_distance_m(s);
  return d && *d >= 0.0f && *d <= approach_m ? Phase::kApproach : Phase::kHidden;
}

SpeedBand speed_band(float kmh, std::optional<float> limit) {
  if (!limit || kmh <= *limit) return SpeedBand::kUnder;
  // In double: 1.05f × 60 rounds below 63 in float, and 63 km/h at a 60 limit is near.
  return static_cast<double>(kmh) <= 1.05 * static_cast<double>(*limit) ? SpeedBand::kNear
                                                                         : SpeedBand::kOver;
}

float lap_frac(float x) {
  const float r = x - std::floor(x);
  return r >= 1.0f ? 0.0f : r;
}

namespace {
constexpr float kEmptyLane = 1.1920929e-7f;
bool in_unit(const std::optional<float>& v) { return v && *v >= 0.0f && *v <= 1.0f; }
}  // namespace

std::optional<float> lane_length(const pit::PitTracker& t) {
  if (!in_unit(t.entry_pct) || !in_unit(t.exit_pct)) return std::nullopt;
  const float lane = lap_frac(*t.exit_pct - *t.entry_pct);
  if (!(lane > kEmptyLane)) return std::nullopt;
  return lane;
}

std::optional<float> lane_progress(const pit::PitTracker& t, float player_pct, bool on_pit_road) {
  const std::optional<float> lane = lane_length(t);
  if (!lane) return std::nullopt;
  if (!on_pit_road) return 0.0f;
  const float v = lap_frac(player_pct - *t.entry_pct) / *lane;
  return std::fmin(std::fmax(v, 0.0f), 1.0f);  // NaN reads as 0
}

bool early_pit_box(const omb::RuntimeSnapshot& s, const pit::PitTracker& t, float threshold) {
  const std::optional<float> lane = lane_length(t);
  const std::optional<float> box = box_distance_m(s);
  if (!lane || !box) return false;
  const float at = std::clamp(lap_frac(s.pit_stall_pct - *t.entry_pct) / *lane, 0.0f, 1.0f);
  const float th = std::clamp(threshold, 0.0f, 1.0f);
  return th >= at && *box > 0.0f;
}

std::string box_distance_text(std::optional<float> metres, bool show_past) {
  if (!metres) return "\u2014";
  if (*metres >= 0.0f || show_past) return fmt::format("{:.0f}m", *metres);
  return "0m";
}

namespace {

using draw2d::Color;
using draw2d::RectF;
using draw2d::TextLayoutMode;
using paint::PaintFrame;

constexpr float kMargin = 16;
constexpr float kKmhToMph = 0.621371f;
// The track under the progress and speed bars.
constexpr Color PIT_BAR_TRACK = paint::with_alpha(paint::COLOR_BACKGROUND, 0.6f);
constexpr float kBarRadius = 3;    // px, not scaled
constexpr float kBadgeRadius = 6;  // px, not scaled
constexpr std::size_t kTrafficRows = 4;

enum class LimitStyle : std::uint8_t { kNone, kEuropean, kAmerican, kText };
enum class InputsPhase : std::uint8_t { kAtPitbox, kAfterPitbox, kAlways };

struct Options {
  bool mph;
  bool on_pit_road_only;
  float approach_m;
  bool limiter_warning;
  bool early_warning;
  float early_threshold;  // 0 .. 1 of the lane
  bool traffic;
  bool progress_vertical;
  bool speed_bar_vertical;
  bool show_past;
  bool progress_bar;
  bool speed_bar;
  bool speed_summary;
  bool speed_delta;
  LimitStyle limit_style;
  bool exit_inputs;
  bool exit_throttle;
  bool exit_clutch;
  InputsPhase inputs_phase;

  explicit Options(const OverlayOptions& o)
      : mph(overlay_option_str(o, "speedUnit", "km/h") == "mph"),
        on_pit_road_only(overlay_option_str(o, "showMode", "") == "onPitRoad"),
        approach_m(static_cast<float>(paint::option_int(o, "approachDistance", 200, 50, 500))),
        limiter_warning(overlay_option_bool(o, "limiterWarning", true)),
        early_warning(overlay_option_bool(o, "earlyPitboxWarning", true)),
        early_threshold(static_cast<float>(paint::option_int(o, "earlyPitboxThreshold", 75, 0, 100)) / 100.0f),
        traffic(overlay_option_bool(o, "showTraffic", true)),
        progress_vertical(overlay_option_str(o, "progressOrientation", "h") == "v"),
        speed_bar_vertical(overlay_option_str(o, "speedBarOrientation", "h") == "v"),
        show_past(overlay_option_bool(o, "showPastPitBox", false)),
        progress_bar(overlay_option_bool(o, "showProgressBar", true)),
        speed_bar(overlay_option_bool(o, "showSpeedBar", true)),
        speed_summary(overlay_option_bool(o, "showSpeedSummary", true)),
        speed_delta(overlay_option_bool(o, "showSpeedDelta", true)),
        limit_style(read_limit_style(overlay_option_str(o, "speedLimitStyle", "text"))),
        exit_inputs(overlay_option_bool(o, "showExitInputs", false)),
        exit_throttle(overlay_option_bool(o, "exitThrottle", true)),
        exit_clutch(overlay_option_bool(o, "exitClutch", false)),
        inputs_phase(read_inputs_phase(overlay_option_str(o, "inputsPhase", "atPitbox"))) {}

  static LimitStyle read_limit_style(std::string_view v) {
    if (v == "none") return LimitStyle::kNone;
    if (v == "european") return LimitStyle::kEuropean;
    if (v == "american") return LimitStyle::kAmerican;
    return LimitStyle::kText;
  }
  static InputsPhase read_inputs_phase(std::string_view v) {
    if (v == "afterPitbox") return InputsPhase::kAfterPitbox;
    if (v == "always") return InputsPhase::kAlways;
    return InputsPhase::kAtPitbox;
  }
  float factor() const { return mph ? kKmhToMph : 1.0f; }
  std::string_view unit() const { return mph ? "mph" : "km/h"; }
};

// Every text here is one line in a box one line high.
struct Formats {
  draw2d::TextFormatRef speed, limit, delta, badge, box_label, box_value, input_label, traffic_head,
      traffic_row;
  explicit Formats(float s)
      : speed(draw2d::text_format("Barlow", 22 * s, 700, TextLayoutMode::SingleLine, false)),
        limit(draw2d::text_format("Barlow", 13 * s, 700, TextLayoutMode::SingleLine, true)),
        delta(draw2d::text_format("Inter", 13 * s, 700, TextLayoutMode::SingleLine, false)),
        badge(draw2d::text_format_centered("Barlow", 13 * s, 700)),
        box_label(draw2d::text_format("Inter", 11 * s, 700, TextLayoutMode::SingleLine, true)),
        box_value(draw2d::text_format("Barlow", 18 * s, 700, TextLayoutMode::SingleLine, false)),
        input_label(draw2d::text_format("Inter", 10 * s, 700, TextLayoutMode::SingleLine, false)),
        traffic_head(draw2d::text_format("Barlow", 12 * s, 700, TextLayoutMode::SingleLine, false)),
        // A name longer than the card is cut with an ellipsis.
        traffic_row(draw2d::text_format("Inter", 11 * s, 700, TextLayoutMode::SingleLineEllipsis, false)) {}
};

// What one frame shows, decided before anything is drawn.
struct Frame {
  const PaintFrame& f;
  const Options& opt;
  const Formats& fm;
  const pit::PitTracker& tracker;
  Phase phase;
  std::optional<float> limit;  // km/h
  float pulse;                 // of the pulsing badges and the red speed bar
  float left, right;           // L and R
  float y;                     // the next block's top
  bool full = false;           // a block did not fit: the blocks after it are left out too
};

constexpr float kTextGap = 1;  // scaled: between two texts on one line (their side bearings add to it)

// Whether the next block, `height` tall from fr.y, ends inside the window: above scale 1 the
// blocks grow with the font while the window may not. The first that does not is left out with
// every block after it.
bool room_for(Frame& fr, float height) {
  if (!fr.full && fr.y + height > fr.f.height) fr.full = true;
  return !fr.full;
}

Color speed_colour(SpeedBand band) {
  switch (band) {
    case SpeedBand::kUnder: return paint::COLOR_GREEN;
    case SpeedBand::kNear: return paint::COLOR_ORANGE;
    case SpeedBand::kOver: break;
  }
  return paint::COLOR_RED;
}

// The bar's track, then its value (clamped to 0 .. 1) from the left or from the bottom up.
void draw_progress_bar(draw2d::Canvas& target, RectF r, float value, bool vertical, Color c) {
  target.fill_rounded_rect(r, kBarRadius, kBarRadius, PIT_BAR_TRACK);
  const float v = std::fmin(std::fmax(value, 0.0f), 1.0f);  // NaN reads as 0
  if (!(v > 0.0f)) return;
  const RectF fill = vertical ? RectF{r.left, r.bottom - v * (r.bottom - r.top), r.right, r.bottom}
                              : RectF{r.left, r.top, r.left + v * (r.right - r.left), r.bottom};
  target.fill_rounded_rect(fill, kBarRadius, kBarRadius, c);
}

// A badge across the card that pulses twice a second, when its text fits it on one line;
// returns the next block's top.
float draw_pulsing_badge(const Frame& fr, float y, std::string_view text, Color c) {
  const RectF r{kMargin, y, fr.f.width - kMargin, y + 20 * fr.f.scale};
  if (draw2d::text_width(fr.fm.badge, text) > r.width()) return y;
  fr.f.target.fill_rounded_rect(r, kBadgeRadius, kBadgeRadius, paint::with_alpha(c, 0.2f * fr.pulse * c.a));
  draw2d::draw_text(fr.f.target, text, fr.fm.badge, r, paint::with_alpha(c, fr.pulse * c.a));
  return y + 24 * fr.f.scale;
}

// The limit right of the speed: `speed_right` is the speed box's right edge, `speed_end` where
// the speed's text ends; the limit is left out when it would come nearer the speed than the gap.
void draw_limit(const Frame& fr, float speed_right, float speed_end) {
  const PaintFrame& f = fr.f;
  const float s = f.scale, y = fr.y;
  const float from = speed_end + kTextGap * s;
  const std::string value = fmt::format("{:.0f}", *fr.limit * fr.opt.factor());
  const bool sign = fr.opt.limit_style == LimitStyle::kEuropean || fr.opt.limit_style == LimitStyle::kAmerican;
  if (sign && f.target.svg_available()) {
    const float side = std::fmin(26 * s, fr.right - speed_right);
    if (fr.right - side < from) return;
    const RectF square{fr.right - side, y, fr.right, y + side};
    const bool european = fr.opt.limit_style == LimitStyle::kEuropean;
    icons_overlays::draw_icon(f.target, european ? icons_overlays::kCircle : icons_overlays::kUprightRect,
                              square, european ? paint::COLOR_RED : paint::COLOR_TEXT);
    draw2d::draw_text(f.target, value, draw2d::text_format_centered("Barlow", side * 0.42f, 700), square,
                      paint::COLOR_TEXT);
    return;
  }
  const char* label = overlay_language_spanish() ? "L\u00CDMITE" : "LIMIT";
  const std::string text = fmt::format("{} {}", label, value);
  if (fr.right - draw2d::text_width(fr.fm.limit, text) < from) return;
  draw2d::draw_text(f.target, text, fr.fm.limit, {speed_right, y, fr.right, y + 26 * s}, paint::COLOR_TEXT_DIM);
}

// The speed (which may run past its box up to the right margin) and the limit when it fits after
// it. The unit gives way to the figures when the line is too wide for both.
void draw_speed_summary(Frame& fr) {
  const PaintFrame& f = fr.f;
  const float kmh = f.snapshot.speed_kmh;
  const float speed_right = (f.width - 2 * kMargin) * 0.55f + kMargin;
  std::string speed = fmt::format("{:.0f} {}", kmh * fr.opt.factor(), fr.opt.unit());
  draw2d::TextExtent e = draw2d::text_extent(fr.fm.speed, speed);
  if (fr.left + e.width > fr.right) {
    speed = fmt::format("{:.0f}", kmh * fr.opt.factor());
    e = draw2d::text_extent(fr.fm.speed, speed);
  }
  if (!room_for(fr, std::max(26 * f.scale, e.height))) return;
  if (fr.left + e.width <= fr.right) {
    draw2d::draw_text(f.target, speed, fr.fm.speed, {fr.left, fr.y, speed_right, fr.y + 26 * f.scale},
                      speed_colour(speed_band(kmh, fr.limit)));
    if (fr.opt.limit_style != LimitStyle::kNone && fr.limit) draw_limit(fr, speed_right, fr.left + e.width);
  }
  fr.y += 30 * f.scale;
}

void draw_speed_delta(Frame& fr) {
  const PaintFrame& f = fr.f;
  const float kmh = f.snapshot.speed_kmh;
  const std::string text = fmt::format("{:+.1f} {}", (kmh - *fr.limit) * fr.opt.factor(), fr.opt.unit());
  const draw2d::TextExtent e = draw2d::text_extent(fr.fm.delta, text);
  if (!room_for(fr, std::max(16 * f.scale, e.height))) return;
  if (fr.left + e.width <= fr.right) {
    draw2d::draw_text(f.target, text, fr.fm.delta, {fr.left, fr.y, fr.right, fr.y + 16 * f.scale},
                      speed_colour(speed_band(kmh, fr.limit)));
  }
  fr.y += 20 * f.scale;
}

void draw_speed_bar(Frame& fr) {
  const PaintFrame& f = fr.f;
  const float s = f.scale, kmh = f.snapshot.speed_kmh;
  const SpeedBand band = speed_band(kmh, fr.limit);
  Color c = speed_colour(band);
  if (band == SpeedBand::kOver) c = paint::with_alpha(c, fr.pulse);
  const float value = fr.limit ? kmh / (1.1f * *fr.limit) : 0.0f;
  if (!room_for(fr, (fr.opt.speed_bar_vertical ? 40 : 8) * s)) return;
  if (fr.opt.speed_bar_vertical) {
    draw_progress_bar(f.target, {fr.left, fr.y, fr.left + 10 * s, fr.y + 40 * s}, value, true, c);
    fr.y += 44 * s;
  } else {
    draw_progress_bar(f.target, {fr.left, fr.y, fr.right, fr.y + 8 * s}, value, false, c);
    fr.y += 14 * s;
  }
}

// The distance at the left and the label at the right, which gives way when the two would come
// nearer than the gap.
void draw_box_line(Frame& fr) {
  const PaintFrame& f = fr.f;
  const RectF r{fr.left, fr.y, fr.right, fr.y + 20 * f.scale};
  const std::string value = box_distance_text(box_distance_m(f.snapshot), fr.opt.show_past);
  const std::string_view label = overlay_language_spanish() ? "BOX" : "PIT BOX";
  const draw2d::TextExtent v = draw2d::text_extent(fr.fm.box_value, value);
  if (!room_for(fr, std::max(r.height(), v.height))) return;
  if (fr.left + v.width > fr.right) return;
  if (fr.left + v.width + kTextGap * f.scale + draw2d::text_width(fr.fm.box_label, label) <= fr.right) {
    draw2d::draw_text(f.target, label, fr.fm.box_label, r, paint::COLOR_TEXT_DIM);
  }
  draw2d::draw_text(f.target, value, fr.fm.box_value, r, paint::COLOR_TEXT);
  fr.y += 24 * f.scale;
}

void draw_lane_progress(Frame& fr) {
  const PaintFrame& f = fr.f;
  const std::optional<float> v =
      lane_progress(fr.tracker, f.snapshot.player_lap_dist_pct, fr.phase == Phase::kPitRoad);
  if (!v) return;
  const float s = f.scale;
  if (!room_for(fr, (fr.opt.progress_vertical ? 40 : 8) * s)) return;
  if (fr.opt.progress_vertical) {
    draw_progress_bar(f.target, {fr.left, fr.y, fr.left + 10 * s, fr.y + 40 * s}, *v, true, paint::COLOR_ACCENT);
    fr.y += 46 * s;
  } else {
    draw_progress_bar(f.target, {fr.left, fr.y, fr.right, fr.y + 8 * s}, *v, false, paint::COLOR_ACCENT);
    fr.y += 14 * s;
  }
}

bool exit_inputs_shown(const Frame& fr) {
  const omb::RuntimeSnapshot& snap = fr.f.snapshot;
  switch (fr.opt.inputs_phase) {
    case InputsPhase::kAfterPitbox: return fr.phase == Phase::kPitRoad && snap.in_pit_stall == 0;
    case InputsPhase::kAlways: return true;
    case InputsPhase::kAtPitbox: break;
  }
  return snap.in_pit_stall != 0 || snap.pitstop_active != 0;
}

void draw_input_gauge(Frame& fr, std::string_view label, float value, Color c) {
  const float s = fr.f.scale;
  draw2d::draw_text(fr.f.target, label, fr.fm.input_label,
                    {fr.left, fr.y - 2 * s, fr.left + 30 * s, fr.y + 10 * s}, paint::COLOR_TEXT_DIM);
  draw_progress_bar(fr.f.target, {fr.left + 30 * s, fr.y, fr.right, fr.y + 8 * s}, value, false, c);
}

void draw_exit_inputs(Frame& fr) {
  const bool es = overlay_language_spanish();
  const float s = fr.f.scale;
  if (!room_for(fr, ((fr.opt.exit_throttle ? 12 : 0) + (fr.opt.exit_clutch ? 10 : 0)) * s)) return;
  if (fr.opt.exit_throttle) {
    draw_input_gauge(fr, es ? "GAS" : "THR", fr.f.snapshot.throttle, paint::COLOR_GREEN);
    fr.y += 12 * s;
  }
  if (fr.opt.exit_clutch) {
    draw_input_gauge(fr, es ? "EMB" : "CLU", fr.f.snapshot.clutch, paint::COLOR_ACCENT);
    fr.y += 14 * s;
  } else {
    fr.y += 2 * s;
  }
}

void draw_traffic(const Frame& fr) {
  const PaintFrame& f = fr.f;
  const omb::RuntimeSnapshot& snap = f.snapshot;
  const float s = f.scale;
  std::array<const omb::SnapshotCar*, kTrafficRows> rows{};
  std::size_t n = 0;
  for (const omb::SnapshotCar& c : paint::snapshot_cars(snap)) {
    if (c.car_idx < 0 || c.car_idx == snap.player_car_idx || c.on_pit_road == 0) continue;
    if (n < kTrafficRows) rows[n] = &c;
    ++n;
  }
  const std::string head = fmt::format("{} {}", overlay_language_spanish() ? "BOXES" : "PITS", n);
  if (fr.y + draw2d::text_extent(fr.fm.traffic_head, head).height > f.height) return;
  draw2d::draw_text(f.target, head, fr.fm.traffic_head, {fr.left, fr.y, fr.right, fr.y + 14 * s}, paint::COLOR_ACCENT);
  for (std::size_t k = 0; k < std::min(n, kTrafficRows); ++k) {
    const float t = fr.y + 16 * s + static_cast<float>(k) * 14 * s;
    if (t + 14 * s > f.height) break;
    const omb::SnapshotCar& c = *rows[k];
    draw2d::draw_text(f.target,
                      fmt::format("#{} {}", draw2d::string_from_c_chars(c.car_number),
                                  draw2d::string_from_c_chars(c.driver_name)),
                      fr.fm.traffic_row, {fr.left, t, fr.right, t + 14 * s}, paint::COLOR_TEXT);
  }
}

}  // namespace

}  // namespace qv::pithelper

namespace qv::paint {

void paint_pitlane_helper(const PaintFrame& f, PainterState& state) {
  using namespace pithelper;
  const omb::RuntimeSnapshot& snap = f.snapshot;
  const Options opt(f.options);
  PitHelperState& st = state.record<PitHelperState>();
  // Every car of every frame, shown or not: the lane is learned from whoever drives through it.
  update_from_snapshot(st.tracker, st.key, snap);
  if (snap.in_garage != 0) return;
  const Phase phase = phase_of(snap, opt.on_pit_road_only, opt.approach_m);
  if (phase == Phase::kHidden) return;

  const Formats fm(f.scale);
  Frame fr{f,
           opt,
           fm,
           st.tracker,
           phase,
           speed_limit_kmh(snap),
           paint::pulse(snap.session_time, 2.0, 0.45f),
           kMargin,
           f.width - kMargin,
           f.content_top,
           false};
  if (opt.speed_summary) draw_speed_summary(fr);
  if (opt.speed_delta && fr.limit) draw_speed_delta(fr);
  if (opt.speed_bar) draw_speed_bar(fr);
  if (phase == Phase::kPitRoad && opt.limiter_warning && snap.pit_limiter_on == 0 && fr.limit &&
      snap.speed_kmh > *fr.limit && room_for(fr, 20 * f.scale)) {
    fr.y = draw_pulsing_badge(fr, fr.y, overlay_language_spanish() ? "\u00A1LIMITADOR!" : "LIMITER!",
                              paint::COLOR_RED);
  }
  draw_box_line(fr);
  if (opt.progress_bar) draw_lane_progress(fr);
  if (opt.early_warning && early_pit_box(snap, st.tracker, opt.early_threshold) && room_for(fr, 20 * f.scale)) {
    fr.y = draw_pulsing_badge(fr, fr.y, overlay_language_spanish() ? "BOX ADELANTADO" : "EARLY PIT BOX",
                              paint::COLOR_ORANGE);
  }
  if (opt.exit_inputs && exit_inputs_shown(fr)) draw_exit_inputs(fr);
  if (opt.traffic && !fr.full && f.height - kMargin > fr.y) draw_traffic(fr);
}

}  // namespace qv::paint
