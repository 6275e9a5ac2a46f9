// The InputTelemetry overlay's painter: three pedal bars in the chosen order, a panel of input
// traces over the last few hundred frames with an optional ghost of the ideal inputs, the gear
// with speed and brake bias, and the steering wheel (inputs_wheel.cpp).

#include "qv_overlays/src/painters/inputs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fmt/format.h"
#include "platform/numeric.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/painters/painters.h"

namespace qv::inputs {

namespace {
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kSteerSpan = 9.424778f;  // 3π: ±540° of wheel
// A level 0..1; 0 when not finite.
float level(float v) { return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f; }
}  // namespace

InputsHistory::InputsHistory(std::size_t cap)
    : throttle(cap, 0.0f),
      brake(cap, 0.0f),
      clutch(cap, 0.0f),
      steer(cap, 0.0f),
      lap_pct(cap, kNaN),
      capacity(cap) {}

void InputsHistory::push(float t, float b, float c, float s, float lap) {
  if (capacity == 0) return;
  throttle[head] = t;
  brake[head] = b;
  clutch[head] = c;
  steer[head] = s;
  lap_pct[head] = lap;
  head = (head + 1) % capacity;
  count = std::min(count + 1, capacity);
}

float steer_position(float steering_angle) {
  if (!std::isfinite(steering_angle)) return 0.5f;
  return (std::clamp(steering_angle / kSteerSpan, -1.0f, 1.0f) + 1.0f) * 0.5f;
}

std::array<int, 3> pedal_order(std::string_view text) {
  constexpr std::array<int, 3> kDefault = {2, 1, 0};  // clutch, brake, throttle
  if (text.size() != 3) return kDefault;
  std::array<int, 3> out{};
  bool used[3] = {false, false, false};
  for (std::size_t i = 0; i < 3; ++i) {
    const char ch = text[i];
    const int pedal = ch == 't' ? 0 : ch == 'b' ? 1 : ch == 'c' ? 2 : -1;
    if (pedal < 0 || used[pedal]) return kDefault;
    used[pedal] = true;
    out[i] = pedal;
  }
  return out;
}

std::string speed_text(float kmh, bool mph) {
  if (!std::isfinite(kmh)) return "N/A";
  const float v = std::max(kmh, 0.0f) * (mph ? 0.621371f : 1.0f);
  return fmt::format("{} {}", platform::saturating_round<std::int32_t>(v), mph ? "mph" : "km/h");
}

bool build_ghost(const InputsHistory& h, const idealinputs::IdealInputs& doc, GhostTraces& out) {
  out.throttle.resize(h.capacity);
  out.brake.resize(h.capacity);
  out.steer.resize(h.capacity);
  std::optional<idealinputs::IdealSample> last;
  std::size_t first_known = h.count;
  for (std::size_t k = 0; k < h.count; ++k) {
    const std::size_t i = h.slot(k);
    if (auto got = idealinputs::sample_at(doc, h.lap_pct[i])) {
      if (!last) first_known = k;
      last = got;
    }
    if (last) {
      out.throttle[i] = level(last->throttle);
      out.brake[i] = level(last->brake);
      out.steer[i] = level(last->steer);
    }
  }
  if (!last) return false;
  const std::size_t first = h.slot(first_known);
  for (std::size_t k = 0; k < first_known; ++k) {
    const std::size_t i = h.slot(k);
    out.throttle[i] = out.throttle[first];
    out.brake[i] = out.brake[first];
    out.steer[i] = out.steer[first];
  }
  return true;
}

void trace_path(const InputsHistory& h, std::span<const float> values, draw2d::RectF rect,
                draw2d::Path& out) {
  out.clear();
  const std::size_t n = h.count;
  if (n < 2 || values.size() < h.capacity) return;
  const float step = (rect.right - rect.left) / static_cast<float>(n - 1);
  for (std::size_t k = 0; k < n; ++k) {
    const float v = level(values[h.slot(k)]);
    const draw2d::PointF p{rect.left + step * static_cast<float>(k),
                           rect.bottom - v * (rect.bottom - rect.top)};
    if (k == 0) {
      out.move_to(p);
    } else {
      out.line_to(p);
    }
  }
}

namespace {

using draw2d::Color;
using draw2d::RectF;
using draw2d::TextLayoutMode;

constexpr Color kPanelFill{1.0f, 1.0f, 1.0f, 0.1f};  // trace panel and bar backgrounds
constexpr Color kPanelOutline = paint::with_alpha(paint::COLOR_ACCENT, 0.16f);
constexpr float kGhostAlpha = 0.35f;

struct Options {
  bool trail, speed, wheel, gear_box, mph;
  WheelStyle wheel_style;
  bool trace_throttle, trace_brake, trace_steer, trace_clutch;
  std::int64_t stroke, samples;
  bool ideal;
  std::array<int, 3> order;
  bool brake_bias;

  explicit Options(const OverlayOptions& o)
      : trail(overlay_option_bool(o, "showTrail", false)),
        speed(overlay_option_bool(o, "showSpeed", true)),
        wheel(overlay_option_bool(o, "showWheel", true)),
        gear_box(overlay_option_bool(o, "showGearBox", true)),
        mph(overlay_option_str(o, "gearUnit", "km/h") == "mph"),
        wheel_style(inputs::wheel_style(overlay_option_str(o, "wheelStyle", "default"))),
        trace_throttle(overlay_option_bool(o, "traceThrottle", true)),
        trace_brake(overlay_option_bool(o, "traceBrake", true)),
        trace_steer(overlay_option_bool(o, "traceSteer", true)),
        trace_clutch(overlay_option_bool(o, "traceClutch", false)),
        stroke(paint::option_int(o, "traceStroke", 3, 1, 10)),
        samples(paint::option_int(o, "traceSamples", 400, 50, 1000)),
        ideal(overlay_option_bool(o, "showIdeal", false)),
        order(pedal_order(overlay_option_str(o, "pedalOrder", "cbt"))),
        brake_bias(overlay_option_bool(o, "showBrakeBias", true)) {}
};

struct Formats {
  draw2d::TextFormatRef label, gear, small;
  draw2d::TextFormatRef line;  // the small size on one line: speed and brake bias
  explicit Formats(float s)
      : label(draw2d::text_format("Inter", 11 * s, 600, TextLayoutMode::SingleLine, false)),
        gear(draw2d::text_format("Barlow", 34 * s, 700, TextLayoutMode::Aligned, false)),
        small(draw2d::text_format("Inter", 11 * s, 400, TextLayoutMode::Aligned, false)),
        line(draw2d::text_format("Inter", 11 * s, 400, TextLayoutMode::SingleLine, false)) {}
};

// What the painter keeps: the history, the ghost's arrays, a path to draw traces with, and the
// wheel's picture.
struct InputsState {
  InputsHistory history;
  GhostTraces ghost;
  draw2d::Path path;
  WheelPicture wheel;
};

// Sizes in pixels; the gaps and pitches marked `u` grow with the text above scale 1.
constexpr float kBarShare = 0.75f;     // a bar's width in its pitch (30 of 40)
constexpr float kPitchLeast = 28.0f;   // the narrowest pitch, without labels
constexpr float kLabelGap = 4.0f;      // u: between two labels under the bars
constexpr float kBoxGap = 16.0f;       // u: between the bars and the gear box
constexpr float kBoxGapLeast = 8.0f;   // and the least of it, before the gear box's lines go
constexpr float kPanelGap = 10.0f;     // between the trace panel and the bars
constexpr float kPanelLeast = 60.0f;   // the trace panel's least width while more can give way
constexpr float kPanelNarrowest = 40.0f;  // and before the gear box's lines give way
constexpr float kWheelGap = 4.0f;      // between the gear box and the wheel
constexpr float kWheelLeast = 14.0f;   // the smallest wheel's radius

// The lines of the gear box, top to bottom, each with the widest text it makes room for.
enum GearLine { kGearLine, kSpeedLine, kBiasLine, kGearLines };

// What goes across the window, left to right: the trace panel, the three bars (with or
// without their labels), the gear box's lines and the wheel. Widths in pixels; 0 for what is
// not drawn.
struct Across {
  float panel = 0;
  float pitch = 0;
  bool labels = true;
  std::array<bool, kGearLines> lines{};
  float gear_box = 0;  // the widest of its lines' texts
  float box_gap = 0;   // between the bars and the gear box
  float r = 0;         // the wheel's radius
};

// Positions in pixels. What does not fit the window's width gives way, in this order: the
// trace panel grows narrower (down to 60 px), the wheel smaller (down to a radius of 14), the
// bars narrower (down to what their labels need); then the labels go (the bars then take their
// room below) and the bars narrow further; the trace panel narrows down to 40 px and the gap
// before the gear box to 8 px; then the trace panel goes; then the gear box's lines go from the
// bottom up. Labels whose box would end past the window's bottom are left out first, and so are
// the lines of the gear box that cannot rise into the window (line_tops).
struct Layout {
  float y0, H, u;
  Across a;
  float bars_x;
  RectF panel;
  float gx;  // the gear box's left
  float gr;  // where its texts may end
  std::array<float, kGearLines> line_top;  // the top of each line's box
};

// Each line's place under the content's top and its box's height (times u).
constexpr std::array<float, kGearLines> kLineTop = {6, 50, 66};
constexpr std::array<float, kGearLines> kLineHeight = {44, 16, 16};
constexpr float kLineInkGap = 2.0f;  // u: between a risen line's ink and the ink above it

std::string_view widest_line(GearLine line, bool mph) {
  switch (line) {
    case kGearLine: return "N";
    case kSpeedLine: return mph ? "000 mph" : "000 km/h";
    default: return "BB 00.0%";
  }
}

float row_width(const Across& a) {
  return 16 + (a.panel > 0 ? a.panel + kPanelGap : 0) + a.pitch * (2 + kBarShare) +
         (a.gear_box > 0 ? a.box_gap + a.gear_box : 0) + (a.r > 0 ? kWheelGap + 2 * a.r : 0) + 16;
}

float gear_box_width(const Across& a, const Formats& fm, bool mph) {
  float w = 0;
  for (int k = 0; k < kGearLines; ++k) {
    const auto line = static_cast<GearLine>(k);
    const draw2d::TextFormatRef& format = line == kGearLine ? fm.gear : fm.line;
    if (a.lines[k]) w = std::max(w, draw2d::text_width(format, widest_line(line, mph)));
  }
  return w;
}

// The widest label under the bars.
float label_width(const Formats& fm) {
  float w = 0;
  for (const std::string_view label : {"THR", "BRK", "CLU", "ACE", "FRE", "EMB"}) {
    w = std::max(w, draw2d::text_width(fm.label, label));
  }
  return w;
}

// The tops of the lines of the gear box that `lines` asks for, each at its place under the
// content's top. A line whose box would end past the window's bottom rises until its ink ends at
// the content's bottom (16 px above the window's), while its ink stays clear of the ink of the
// line above it; a line that cannot is left out, and the lines under it with it (their `lines`
// entries false).
std::array<float, kGearLines> line_tops(const paint::PaintFrame& f, const Formats& fm, bool mph,
                                        float u, std::array<bool, kGearLines>& lines) {
  std::array<float, kGearLines> tops{};
  float above = f.content_top;  // where the ink of the line above ends
  bool room = true;
  for (int k = 0; k < kGearLines; ++k) {
    if (!lines[k]) continue;
    const auto line = static_cast<GearLine>(k);
    const float top = f.content_top + kLineTop[k] * u, height = kLineHeight[k] * u;
    const RectF ink = draw2d::text_ink(line == kGearLine ? fm.gear : fm.line, widest_line(line, mph),
                                       {0, top, f.width, top + height});
    // How far the line rises: 0 when its box ends inside the window or its ink above the
    // content's bottom (a window whose height is not a number holds no line).
    float rise = top + height <= f.height ? 0.0f : ink.bottom - (f.height - 16);
    if (rise < 0) rise = 0;
    room = room && (rise == 0 || ink.top - rise >= above + kLineInkGap * u);
    lines[k] = room;
    if (!room) continue;
    tops[k] = top - rise;
    above = ink.bottom - rise;
  }
  return tops;
}

// Gives way, step by step, until the row fits `width` (see Layout).
void fit_across(Across& a, float width, float u, const Formats& fm, bool mph) {
  const auto over = [&] { return row_width(a) - width; };
  if (over() <= 0) return;
  const auto shrink = [&](float& v, float least, float per) {
    if (over() > 0 && v > least) v = std::max(least, v - over() / per);
  };
  if (a.panel > 0) shrink(a.panel, kPanelLeast, 1);
  if (a.r > 0) shrink(a.r, kWheelLeast, 2);
  shrink(a.pitch, std::max(label_width(fm) + kLabelGap * u, kPitchLeast), 2 + kBarShare);
  if (over() > 0) {
    a.labels = false;
    shrink(a.pitch, kPitchLeast, 2 + kBarShare);
  }
  if (a.panel > 0) shrink(a.panel, kPanelNarrowest, 1);
  if (a.gear_box > 0) shrink(a.box_gap, kBoxGapLeast, 1);
  for (int k = kGearLines - 1; k >= 0 && over() > 0; --k) {
    a.lines[k] = false;
    a.gear_box = gear_box_width(a, fm, mph);
  }
  // The lines that stay may leave room the gap gave up for those that went.
  if (over() < 0) a.box_gap = std::min(kBoxGap * u, a.box_gap - over());
  if (over() > 0) a.panel = 0;
}

// The row laid out as fit_across does, except that the trace panel goes whole before any line of
// the gear box: the gear, the speed and the brake bias are values, the trail only shows them
// over time.
void fit_across_values_first(Across& a, float width, float u, const Formats& fm, bool mph) {
  const Across wanted = a;
  fit_across(a, width, u, fm, mph);
  if (a.panel <= 0 || a.lines == wanted.lines) return;
  a = wanted;
  a.panel = 0;
  fit_across(a, width, u, fm, mph);
}

Layout layout(const paint::PaintFrame& f, const Options& opt, const Formats& fm) {
  Layout l{};
  l.u = std::max(1.0f, f.scale);
  const float u = l.u;
  l.y0 = f.content_top + 4;
  l.H = std::max(f.height - l.y0 - 32 * u, 10.0f);
  Across& a = l.a;
  a.pitch = 40 * u;
  a.labels = l.y0 + l.H + 16 * u <= f.height;
  a.lines = {opt.gear_box, opt.gear_box && opt.speed, opt.brake_bias};
  l.line_top = line_tops(f, fm, opt.mph, u, a.lines);
  a.gear_box = gear_box_width(a, fm, opt.mph);
  a.box_gap = kBoxGap * u;
  if (opt.wheel) a.r = std::clamp(std::min(0.42f * l.H, 0.12f * f.width), 14.0f, 52.0f);
  const float avail = opt.wheel ? f.width - 16 - 2 * a.r - 4 : f.width;
  if (opt.trail) a.panel = std::max(std::max(avail - 16, 80.0f) * 0.4f, 60.0f);
  fit_across_values_first(a, f.width, u, fm, opt.mph);
  if (!a.labels) l.H = std::max(f.height - l.y0 - 16, l.H);

  l.bars_x = 16;
  if (a.panel > 0) {
    l.panel = {16, l.y0, 16 + a.panel, l.y0 + l.H};
    l.bars_x = l.panel.right + kPanelGap;
  }
  l.gx = l.bars_x + a.pitch * (2 + kBarShare) + a.box_gap;
  l.gr = a.r > 0 ? f.width - 16 - 2 * a.r - kWheelGap : f.width - 16;
  return l;
}

void draw_trace(draw2d::Canvas& t, const InputsHistory& h, std::span<const float> values,
                RectF rect, Color c, float width, draw2d::Path& path) {
  trace_path(h, values, rect, path);
  if (!path.empty()) t.stroke_path(path, c, width);
}

void draw_trace_panel(draw2d::Canvas& t, const paint::PaintFrame& f, const Options& opt,
                      const Layout& l, InputsState& st) {
  t.fill_rounded_rect(l.panel, 3, 3, kPanelFill);
  t.stroke_rounded_rect(l.panel, 3, 3, kPanelOutline, 1.0f);
  const float w = static_cast<float>(opt.stroke) * f.scale;
  const InputsHistory& h = st.history;
  const auto trace = [&](bool on, const std::vector<float>& values, Color c) {
    if (on) draw_trace(t, h, values, l.panel, c, w, st.path);
  };
  if (opt.ideal && f.ideal_inputs && build_ghost(h, *f.ideal_inputs, st.ghost)) {
    const GhostTraces& g = st.ghost;
    trace(opt.trace_brake, g.brake, paint::with_alpha(paint::COLOR_BAD, kGhostAlpha));
    trace(opt.trace_throttle, g.throttle, paint::with_alpha(paint::COLOR_GOOD, kGhostAlpha));
    trace(opt.trace_steer, g.steer, paint::with_alpha(paint::COLOR_ORANGE, kGhostAlpha));
  }
  trace(opt.trace_clutch, h.clutch, paint::COLOR_ACCENT);
  trace(opt.trace_brake, h.brake, paint::COLOR_BAD);
  trace(opt.trace_throttle, h.throttle, paint::COLOR_GOOD);
  trace(opt.trace_steer, h.steer, paint::COLOR_ORANGE);
}

void draw_pedals(draw2d::Canvas& t, const Options& opt, const Layout& l, const Formats& fm,
                 const std::array<float, 3>& levels, bool available) {
  const bool es = overlay_language_spanish();
  const std::array<std::string_view, 3> labels = {es ? "ACE" : "THR", es ? "FRE" : "BRK",
                                                  es ? "EMB" : "CLU"};
  const std::array<Color, 3> colors = {paint::COLOR_GOOD, paint::COLOR_BAD, paint::COLOR_ACCENT};
  const float bottom = l.y0 + l.H;
  const float pitch = l.a.pitch, bar_w = pitch * kBarShare;
  const float label_top = bottom + 2, label_bottom = bottom + 16 * l.u;
  for (int k = 0; k < 3; ++k) {
    const auto pedal = static_cast<std::size_t>(opt.order[static_cast<std::size_t>(k)]);
    const float x = l.bars_x + pitch * static_cast<float>(k);
    if (x + bar_w > l.gr) break;  // a window too narrow even for the narrowest bars
    t.fill_rounded_rect({x, l.y0, x + bar_w, bottom}, 4, 4, kPanelFill);
    t.fill_rounded_rect({x, l.y0 + (1 - levels[pedal]) * l.H, x + bar_w, bottom}, 4, 4,
                        colors[pedal]);
    if (l.a.labels) {
      draw2d::draw_text(t, labels[pedal], fm.label, {x - 2, label_top, x + pitch - 2, label_bottom},
                        paint::COLOR_TEXT_DIM);
    }
  }
  if (!available) {
    const float mid = l.y0 + l.H / 2;
    draw2d::draw_text(t, "N/A", fm.small,
                      {l.bars_x + 2, mid - 8 * l.u, l.bars_x + pitch * (2 + kBarShare), mid + 8 * l.u},
                      paint::COLOR_TEXT_DIM);
  }
}

// One line of the gear box in `box`, when the text fits the room the layout leaves it.
void draw_gear_line(draw2d::Canvas& t, const Layout& l, std::string_view text,
                    const draw2d::TextFormatRef& format, RectF box, Color c) {
  if (box.left + draw2d::text_width(format, text) > l.gr) return;
  draw2d::draw_text(t, text, format, box, c);
}

void draw_gear_box(draw2d::Canvas& t, const omb::RuntimeSnapshot& s, const Options& opt,
                   const Layout& l, const Formats& fm) {
  const auto box = [&l](GearLine line) {
    const float top = l.line_top[line];
    return RectF{l.gx, top, l.gr, top + kLineHeight[line] * l.u};
  };
  if (l.a.lines[kGearLine]) {
    const std::string gear = s.gear == 0 ? "N" : s.gear < 0 ? "R" : std::to_string(s.gear);
    draw_gear_line(t, l, gear, fm.gear, box(kGearLine), paint::COLOR_TEXT);
  }
  if (l.a.lines[kSpeedLine]) {
    draw_gear_line(t, l, speed_text(s.speed_kmh, opt.mph), fm.line, box(kSpeedLine),
                   paint::COLOR_TEXT_DIM);
  }
  if (l.a.lines[kBiasLine] && std::isfinite(s.brake_bias)) {
    draw_gear_line(t, l, fmt::format("BB {:.1f}%", s.brake_bias), fm.line, box(kBiasLine),
                   paint::COLOR_TEXT_DIM);
  }
}

}  // namespace

}  // namespace qv::inputs

namespace qv::paint {

// The values the layout draws (the gear box's lines) count more than the trace panel, which
// shows them over time, and that more than the bars' labels.
int input_telemetry_value_shown(const PaintFrame& f, PainterState& /*state*/) {
  using namespace inputs;
  const inputs::Layout l = inputs::layout(f, inputs::Options(f.options), inputs::Formats(f.scale));
  int shown = l.a.panel > 0 ? 4 : 0;
  for (const bool line : l.a.lines) shown += line ? 8 : 0;
  return shown + (l.a.labels ? 1 : 0);
}

void paint_input_telemetry(const PaintFrame& f, PainterState& state) {
  using namespace inputs;
  const omb::RuntimeSnapshot& s = f.snapshot;
  const Options opt(f.options);
  const Formats fm(f.scale);

  const bool available = std::isfinite(s.throttle) && std::isfinite(s.brake) &&
                         std::isfinite(s.clutch);
  const std::array<float, 3> levels = {level(s.throttle), level(s.brake), level(s.clutch)};
  const float steer = steer_position(s.steering_angle);
  const float lap = s.connected != 0 && std::isfinite(s.player_lap_dist_pct)
                        ? s.player_lap_dist_pct
                        : kNaN;

  InputsState& st = state.record<InputsState>();
  if (st.history.capacity != static_cast<std::size_t>(opt.samples)) {
    st.history = InputsHistory(static_cast<std::size_t>(opt.samples));
  }
  st.history.push(levels[0], levels[1], levels[2], steer, lap);

  const Layout l = layout(f, opt, fm);
  if (l.a.panel > 0) draw_trace_panel(f.target, f, opt, l, st);
  draw_pedals(f.target, opt, l, fm, levels, available);
  draw_gear_box(f.target, s, opt, l, fm);
  if (l.a.r > 0) {
    // An angle that is not a number draws the wheel straight rather than reaching the canvas.
    const float angle = std::isfinite(s.steering_angle) ? s.steering_angle : 0.0f;
    draw_wheel(f.target, f.width - 16 - l.a.r, l.y0 + l.H / 2, l.a.r, angle, opt.wheel_style,
               st.wheel);
  }
}

}  // namespace qv::paint
