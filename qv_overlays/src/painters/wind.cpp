// The Wind overlay's painter: the wind's speed, its gust over the last minute, its compass
// bearing and its direction relative to the car, as a large compass dial (the default style) or
// a small dial with a column of numbers and a head-wind bar ("compact").

#include "qv_overlays/src/painters/wind.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>

#include "fmt/format.h"
#include "platform/numeric.h"
#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/painters/painters.h"

namespace qv::wind {

std::optional<float> update_gust(WindGustHistory& h, double session_time, float speed_kmh) {
  if (!std::isfinite(speed_kmh) || !std::isfinite(session_time)) return std::nullopt;
  if (!h.samples.empty() && session_time < h.samples.back().time - kClockBackS) h.samples.clear();
  h.samples.push_back({session_time, speed_kmh});
  while (session_time - h.samples.front().time > kGustWindowS) h.samples.pop_front();
  float gust = speed_kmh;
  for (const GustSample& g : h.samples) gust = std::max(gust, g.kmh);
  return gust;
}

float bearing_degrees(float wind_dir_rad) {
  float deg = std::fmod(wind_dir_rad * 57.29578f, 360.0f);
  if (deg < 0) deg += 360.0f;
  return deg;
}

int bearing_sector(float degrees) {
  const int k = platform::saturating_cast<int>(std::floor((degrees + 22.5f) / 45.0f));
  return ((k % 8) + 8) % 8;
}

std::string_view sector_name(int sector) {
  static constexpr std::array<std::string_view, 8> kNames = {"N", "NE", "E", "SE",
                                                             "S", "SW", "W", "NW"};
  return kNames[static_cast<std::size_t>(((sector % 8) + 8) % 8)];
}

float head_wind(float wind_dir_rad, float yaw, float speed) {
  return std::cos(wind_dir_rad - yaw) * speed;
}

namespace {

using draw2d::Color;
using draw2d::PointF;
using draw2d::RectF;
using draw2d::TextLayoutMode;

constexpr float kMphPerKmh = 1.0f / 1.609f;
constexpr float kDegPerRad = 57.29578f;
constexpr float kRad = 3.14159265f / 180.0f;
constexpr float kLetterHalf = 9.0f;  // scaled: half the side of a compass letter's square
constexpr float kTextGap = 6.0f;     // scaled: between two texts on one line

struct Options {
  bool imperial;
  bool compact;
  explicit Options(const OverlayOptions& o)
      : imperial(overlay_option_str(o, "units", "metric") == "imperial"),
        compact(overlay_option_str(o, "style", "compass") == "compact") {}
};

// What the frame shows, in the display unit. `speed` is absent without wind data, `gust`
// absent unless known; the bearing needs a direction that is a finite number, the relative
// direction and the head wind also a heading that is one.
struct Reading {
  std::optional<float> speed;
  std::optional<float> gust;
  std::optional<float> degrees;
  int sector = 0;
  std::optional<float> rel_deg;  // the direction relative to the car, clockwise from the dial's top
  std::optional<float> head;
  std::string_view unit;
};

// What the compass dial was made for: its place, size and language (floats bit for bit).
struct DialKey {
  PointF centre;
  float radius = 0, scale = 0;
  bool spanish = false;
  bool letters = false;
  bool same(const DialKey& o) const {
    return paint::same_bits(centre.x, o.centre.x) && paint::same_bits(centre.y, o.centre.y) &&
           paint::same_bits(radius, o.radius) && paint::same_bits(scale, o.scale) &&
           spanish == o.spanish && letters == o.letters;
  }
};

// The per-frame path scratch, kept to spare its allocations, and the compass dial kept as a
// layer for where and how large it was made.
struct WindScratch {
  draw2d::Path path;
  draw2d::LayerRef dial;
  DialKey dial_key;
};

Reading read_wind(const omb::RuntimeSnapshot& s, const Options& opt, WindGustHistory& history) {
  Reading r;
  r.unit = opt.imperial ? "mph" : "km/h";
  if (!std::isfinite(s.wind_vel_ms)) return r;
  const float kmh = s.wind_vel_ms * 3.6f;
  const float k = opt.imperial ? kMphPerKmh : 1.0f;
  r.speed = kmh * k;
  if (const auto gust = update_gust(history, s.session_time, kmh)) r.gust = *gust * k;
  if (!std::isfinite(s.wind_dir_rad)) return r;
  r.degrees = bearing_degrees(s.wind_dir_rad);
  r.sector = bearing_sector(*r.degrees);
  if (!std::isfinite(s.yaw)) return r;
  r.rel_deg = (s.wind_dir_rad - s.yaw) * kDegPerRad;
  r.head = head_wind(s.wind_dir_rad, s.yaw, kmh) * k;
  return r;
}

std::string number_or_dashes(const std::optional<float>& v) {
  return v ? fmt::format("{:.0f}", *v) : std::string("--");
}

// The point at dial angle `deg` (clockwise from the top) and distance `d` from the centre.
PointF at(PointF c, float deg, float d) {
  return {c.x + d * std::sin(deg * kRad), c.y - d * std::cos(deg * kRad)};
}

// An arrow along `deg` from distance `from` to `to`: the shaft and two head lines of 0.32 × its
// length at ±150° from the tip, as one path.
void arrow_path(draw2d::Path& p, PointF c, float deg, float from, float to) {
  const PointF tip = at(c, deg, to);
  const float head = 0.32f * (to - from);
  p.clear();
  p.move_to(at(c, deg, from)).line_to(tip);
  p.move_to(at(tip, deg - 150.0f, head)).line_to(tip).line_to(at(tip, deg + 150.0f, head));
}

// ---- Compass style ----------------------------------------------------------------------------

// What the window leaves room for grows smaller as the font grows: a text, or the letters of the
// dial, that would run into another text or out of its place is left out whole.

// The gust strip: the label on the left when it fits beside the chip, the chip on the right; no
// strip when the chip does not fit.
void draw_gust_strip(draw2d::Canvas& t, const Reading& r, float W, float y, float s) {
  const std::string chip_text = r.gust ? fmt::format("{:.0f} {}", *r.gust, r.unit) : "--";
  const float n = static_cast<float>(chip_text.size());  // ASCII only
  const RectF chip{W - 16 - (18 * s + 6.4f * s * n), y + 5 * s, W - 16, y + 25 * s};
  const auto chip_fmt = draw2d::text_format_centered("Inter", 11 * s, 600);
  if (chip.left < 16 || draw2d::text_width(chip_fmt, chip_text) > chip.width()) return;
  t.draw_line({16, y}, {W - 16, y}, paint::with_alpha(paint::COLOR_TEXT_DIM, 0.18f), 1.0f);
  const bool es = overlay_language_spanish();
  const std::string_view label = es ? "RACHA" : "GUST";
  const auto label_fmt = draw2d::text_format("Inter", 10 * s, 600, TextLayoutMode::SingleLine, false);
  if (16 + draw2d::text_width(label_fmt, label) + kTextGap * s <= chip.left) {
    draw2d::draw_text(t, label, label_fmt, {16, y + 9 * s, W - 16, y + 26 * s}, paint::COLOR_TEXT_DIM);
  }
  t.fill_rounded_rect(chip, 10 * s, 10 * s, paint::with_alpha(paint::COLOR_ORANGE, 0.1f));
  t.stroke_rounded_rect(chip, 10 * s, 10 * s, paint::with_alpha(paint::COLOR_ORANGE, 0.75f), 1.0f);
  draw2d::draw_text(t, chip_text, chip_fmt, chip, paint::COLOR_ORANGE);
}

// The ring with gaps at the four letters, the ticks, the letters (when there is room for them)
// and the dots.
void draw_compass_dial(draw2d::Canvas& t, draw2d::Path& path, PointF c, float R, float s,
                       bool letters) {
  const Color dim = paint::COLOR_TEXT_DIM;
  const auto near_letter = [](int deg) {
    const int off = deg % 90;
    return off < 14 || off > 90 - 14;
  };
  path.clear();
  bool open = false;
  for (int i = 0; i < 120; ++i) {
    const int a = 3 * i, b = 3 * (i + 1);
    if (near_letter(a) || near_letter(b)) {
      open = false;
      continue;
    }
    if (!open) path.move_to(at(c, static_cast<float>(a), R));
    path.line_to(at(c, static_cast<float>(b), R));
    open = true;
  }
  t.stroke_path(path, paint::with_alpha(dim, 0.35f), 1.2f * s);
  for (int k = 1; k <= 11; ++k) {
    if (k % 3 == 0) continue;
    const float deg = 30.0f * static_cast<float>(k);
    t.draw_line(at(c, deg, 0.92f * R), at(c, deg, R), dim, 1.2f * s);
  }
  if (letters) {
    const auto letter_fmt = draw2d::text_format_centered("Inter", 11 * s, 600);
    const std::array<std::string_view, 4> names = {"N", "E", "S", overlay_language_spanish() ? "O" : "W"};
    for (int k = 0; k < 4; ++k) {
      const PointF p = at(c, 90.0f * static_cast<float>(k), R);
      draw2d::draw_text(t, names[static_cast<std::size_t>(k)], letter_fmt,
                        {p.x - kLetterHalf * s, p.y - kLetterHalf * s, p.x + kLetterHalf * s, p.y + kLetterHalf * s},
                        k == 0 ? paint::COLOR_TEXT : dim);
    }
  }
  for (int j = 0; j < 48; ++j) {
    t.fill_ellipse(at(c, 7.5f * static_cast<float>(j), 0.6f * R), 0.8f * s, 0.8f * s,
                   paint::with_alpha(dim, 0.35f));
  }
}

// The dial for this place, size, language and letters: the kept layer when it was made for
// them, else a new one. Its bounds hold the letters' boxes, which reach furthest out.
const draw2d::LayerRef& dial_layer(WindScratch& w, PointF c, float R, float s, bool letters) {
  const DialKey key{c, R, s, overlay_language_spanish(), letters};
  if (w.dial && key.same(w.dial_key)) return w.dial;
  const float reach = R + 10 * s + 2;
  auto layer = std::make_shared<draw2d::Layer>(RectF{c.x - reach, c.y - reach, c.x + reach, c.y + reach});
  draw_compass_dial(layer->canvas(), w.path, c, R, s, letters);
  w.dial = std::move(layer);
  w.dial_key = key;
  return w.dial;
}

void draw_compass_pointer(draw2d::Canvas& t, draw2d::Path& path, PointF c, float R, float rel,
                          float s) {
  path.clear();
  path.move_to(at(c, rel, 0.7f * R))
      .line_to(at(c, rel - 15.0f, R))
      .line_to(at(c, rel + 15.0f, R))
      .close();
  t.fill_path(path, paint::with_alpha(paint::COLOR_TEXT, 0.13f));
  arrow_path(path, c, rel, 0.3f * R, 0.86f * R);
  t.stroke_path(path, paint::COLOR_ACCENT, 2.4f * s);
}

// The top of the dial's room: below the bearing's own line without a title strip, else the
// content's top (the bearing then stands in the strip).
float dial_top(const paint::PaintFrame& f) {
  return f.content_top <= 17 ? f.content_top + 18 * f.scale : f.content_top;
}

draw2d::TextFormatRef bearing_format(float s) {
  return draw2d::text_format("Inter", 11 * s, 600, TextLayoutMode::SingleLine, true);
}

// The widest bearing line: three digits and a two-letter sector.
constexpr std::string_view kWidestBearing = "000° NW";

// Whether a bearing line `width` wide fits its place: its own line without a title strip, else
// the strip right of the title, the two standing apart on one line.
bool bearing_fits(const paint::PaintFrame& f, float width) {
  const float room = f.width - 32;
  if (f.content_top <= 17) return width <= room;
  const float title = draw2d::text_width(paint::title_format(f.scale), paint::overlay_title(f.kind));
  return title + kTextGap * f.scale + width <= room;
}

// The bearing line: without a title strip on its own line at the content's top (returns the
// content's new top), else in the strip right of the title, where it is left out when the two
// would not stand apart on one line.
float draw_bearing(const paint::PaintFrame& f, const Reading& r) {
  const float s = f.scale, W = f.width, ct = f.content_top;
  const auto bearing_fmt = bearing_format(s);
  const std::string bearing =
      r.degrees ? fmt::format("{:.0f}° {}", *r.degrees, sector_name(r.sector)) : "--";
  if (bearing_fits(f, draw2d::text_width(bearing_fmt, bearing))) {
    const RectF box = ct <= 17 ? RectF{16, ct, W - 16, ct + 16 * s} : RectF{16, ct - 28, W - 16, ct - 6};
    draw2d::draw_text(f.target, bearing, bearing_fmt, box, paint::COLOR_TEXT);
  }
  return dial_top(f);
}

// The speed and its unit centred on the dial, each on one line: a line that would reach above
// the content's top or below the gust strip is left out.
void draw_compass_centre(draw2d::Canvas& t, const Reading& r, PointF c, float W, float top,
                         float bottom, float s) {
  const auto line_fits = [&](const draw2d::TextFormatRef& format, std::string_view text, float mid) {
    const draw2d::TextExtent e = draw2d::text_extent(format, text);
    return e.width <= W - 32 && mid - e.height / 2 >= top && mid + e.height / 2 <= bottom;
  };
  const std::string speed = number_or_dashes(r.speed);
  const auto speed_fmt = draw2d::text_format_centered("Barlow", 30 * s, 700);
  if (line_fits(speed_fmt, speed, c.y - 6 * s)) {
    draw2d::draw_text(t, speed, speed_fmt, {16, c.y - 22 * s, W - 16, c.y + 10 * s}, paint::COLOR_TEXT);
  }
  const auto unit_fmt = draw2d::text_format_centered("Inter", 9.5f * s, 600);
  if (line_fits(unit_fmt, r.unit, c.y + 16 * s)) {
    draw2d::draw_text(t, r.unit, unit_fmt, {16, c.y + 10 * s, W - 16, c.y + 22 * s}, paint::COLOR_TEXT_DIM);
  }
}

// The dial between `top` and `bottom` (the gust strip's line, or the content's bottom without
// the strip): its centre and radius.
struct Dial {
  PointF c;
  float R;
};
Dial dial_between(float top, float bottom, float W, float s) {
  const float half = std::max(bottom - top - 16, 0.0f) * 0.5f;
  return {{W * 0.5f, top + 8 + half}, std::max(std::min(half, W * 0.5f - 16 - 4 * s), 1.0f)};
}

// Whether the speed's line fits the dial between `top` and `end`.
bool speed_fits_dial(float top, float end, float W, float s, float speed_h) {
  const float mid = dial_between(top, end, W, s).c.y - 6 * s;
  return mid - speed_h / 2 >= top && mid + speed_h / 2 <= end;
}

void paint_compass(const paint::PaintFrame& f, const Reading& r, WindScratch& scratch) {
  draw2d::Canvas& t = f.target;
  const float s = f.scale, W = f.width, bottom = f.height - 16;
  const float top = draw_bearing(f, r);
  const float yb = std::max(bottom - 26 * s, top);
  // The gust strip gives way to the speed: it is left out when the window does not hold it, or
  // when the speed fits the dial only without it.
  const std::string speed = number_or_dashes(r.speed);
  const auto speed_fmt = draw2d::text_format_centered("Barlow", 30 * s, 700);
  const float speed_h = draw2d::text_extent(speed_fmt, speed).height;
  const auto speed_fits = [&](float end) { return speed_fits_dial(top, end, W, s, speed_h); };
  const bool strip = yb + 26 * s <= bottom && (speed_fits(yb) || !speed_fits(bottom));
  if (strip) draw_gust_strip(t, r, W, yb, s);

  const Dial d = dial_between(top, strip ? yb : bottom, W, s);
  // The letters' boxes stay clear of the centre's texts: above, below and beside the speed.
  const float inner = d.R - kLetterHalf * s;
  const bool letters = inner >= 22 * s && inner >= draw2d::text_width(speed_fmt, speed) / 2;
  t.draw_layer(dial_layer(scratch, d.c, d.R, s, letters));
  if (r.rel_deg) draw_compass_pointer(t, scratch.path, d.c, d.R, *r.rel_deg, s);
  draw_compass_centre(t, r, d.c, W, top, strip ? yb : bottom, s);
}

// ---- Compact style ----------------------------------------------------------------------------

Color head_color(const Reading& r) {
  if (!r.head) return paint::COLOR_TEXT_DIM;
  if (*r.head > 0.5f) return paint::COLOR_GREEN;
  if (*r.head < -0.5f) return paint::COLOR_ORANGE;
  return paint::COLOR_TEXT_DIM;
}

void draw_compact_dial(draw2d::Canvas& t, draw2d::Path& path, const Reading& r, PointF c, float rr,
                       float s) {
  t.stroke_ellipse(c, rr, rr, paint::with_alpha(paint::COLOR_TEXT_DIM, 0.35f), 1.2f * s);
  for (int k = 0; k < 4; ++k) {
    const float deg = 90.0f * static_cast<float>(k);
    t.draw_line(at(c, deg, rr), at(c, deg, 0.84f * rr), paint::COLOR_TEXT_DIM, 1.2f * s);
  }
  if (!r.rel_deg) return;
  arrow_path(path, c, *r.rel_deg, 0.15f * rr, 0.72f * rr);
  t.stroke_path(path, paint::COLOR_ACCENT, 1.8f * s);
}

// Where a text of the compact style may go: from the content's top to its bottom, and left of
// `right`. A text that would not lie whole inside is left out.
struct Room {
  float top, bottom, right;
  bool holds(const draw2d::TextFormatRef& format, std::string_view text, RectF box) const {
    const draw2d::TextExtent e = draw2d::text_extent(format, text);
    return box.top >= top && box.top + e.height <= bottom && box.left + e.width <= right;
  }
};

void draw_compact_numbers(draw2d::Canvas& t, const Reading& r, float x0, float cy, float W,
                          const Room& room, float s) {
  const bool es = overlay_language_spanish();
  const auto label_fmt = draw2d::text_format("Inter", 9.5f * s, 600, TextLayoutMode::SingleLine, false);
  const auto small_fmt = draw2d::text_format("Inter", 10.5f * s, 600, TextLayoutMode::SingleLine, false);
  const auto draw = [&](std::string_view text, const draw2d::TextFormatRef& format, RectF box, Color c) {
    if (room.holds(format, text, box)) draw2d::draw_text(t, text, format, box, c);
  };
  draw(es ? "VIENTO" : "WIND", label_fmt, {x0, cy - 24 * s, W, cy - 12 * s}, paint::COLOR_TEXT_DIM);
  const std::string speed = number_or_dashes(r.speed);
  const auto speed_fmt = draw2d::text_format("Barlow", 24 * s, 700, TextLayoutMode::SingleLine, false);
  draw(speed, speed_fmt, {x0, cy - 14 * s, W, cy + 12 * s}, paint::COLOR_TEXT);
  // The unit after the number, at an estimate of the number's width (or after the number when
  // it measures wider).
  const float unit_x = x0 + std::max(static_cast<float>(speed.size()) * 0.58f * 24 * s,
                                     draw2d::text_width(speed_fmt, speed)) + 4 * s;
  draw(r.unit, small_fmt, {unit_x, cy - 2 * s, W, cy + 10 * s}, paint::COLOR_TEXT_DIM);
  const std::string bearing =
      r.degrees ? fmt::format("{} · {:.0f}°", sector_name(r.sector), *r.degrees) : "--";
  draw(bearing, small_fmt, {x0, cy + 12 * s, W, cy + 24 * s}, paint::COLOR_TEXT_DIM);
}

// A label on the left of the column and its value at the right end, on one line: the value when
// it fits the column, the label when it also fits left of the value.
void draw_column_pair(draw2d::Canvas& t, const Room& room, std::string_view label, RectF label_box,
                      const std::string& value, RectF value_box, Color c, float s) {
  const auto label_fmt = draw2d::text_format("Inter", 9.5f * s, 600, TextLayoutMode::SingleLine, false);
  const auto value_fmt = draw2d::text_format("Barlow", 13 * s, 700, TextLayoutMode::SingleLine, true);
  const float value_w = draw2d::text_width(value_fmt, value);
  if (!room.holds(value_fmt, value, {value_box.right - value_w, value_box.top, value_box.right, value_box.bottom}) ||
      value_box.right - value_w < value_box.left) {
    return;
  }
  const Room left_of_value{room.top, room.bottom, value_box.right - value_w - kTextGap * s};
  if (left_of_value.holds(label_fmt, label, label_box)) {
    draw2d::draw_text(t, label, label_fmt, label_box, paint::COLOR_TEXT_DIM);
  }
  draw2d::draw_text(t, value, value_fmt, value_box, c);
}

std::string head_text(const Reading& r) { return r.head ? fmt::format("{:+.0f}", *r.head) : "--"; }

// Whether the column right of the divider, from `xr` to the right margin, holds its values.
bool column_fits(const Reading& r, float xr, float W, float s) {
  const auto value_fmt = draw2d::text_format("Barlow", 13 * s, 700, TextLayoutMode::SingleLine, true);
  const float widest = std::max(draw2d::text_width(value_fmt, head_text(r)),
                                draw2d::text_width(value_fmt, number_or_dashes(r.gust)));
  return xr + widest <= W - 16;
}

void draw_compact_column(draw2d::Canvas& t, const Reading& r, float xr, float cy, float W,
                         const Room& room, float s) {
  const bool es = overlay_language_spanish();
  const float right = W - 16;
  const Color hc = head_color(r);
  draw_column_pair(t, room, es ? "CARA" : "HEAD", {xr, cy - 20 * s, right, cy - 8 * s}, head_text(r),
                   {xr, cy - 22 * s, right, cy - 6 * s}, hc, s);
  const RectF bar{xr, cy - 3 * s, right, cy + s};
  t.fill_rounded_rect(bar, 2 * s, 2 * s, paint::with_alpha(paint::COLOR_TEXT_DIM, 0.15f));
  if (r.head && *r.speed > 0.1f) {
    const float q = std::min(std::fabs(*r.head) / *r.speed, 1.0f);
    if (q > 0) {
      const RectF fill{xr, bar.top, xr + std::max((right - xr) * q, 4 * s), bar.bottom};
      t.fill_rounded_rect(fill, 2 * s, 2 * s, hc);
    }
  }
  draw_column_pair(t, room, es ? "RACHA" : "GUST", {xr, cy + 8 * s, right, cy + 20 * s},
                   number_or_dashes(r.gust), {xr, cy + 6 * s, right, cy + 22 * s}, paint::COLOR_TEXT, s);
}

// The dial at the left, its numbers beside it up to the divider, the head and gust column right
// of the divider; what the window leaves no room for is left out (the column with its divider
// when its values do not fit it).
void paint_compact(const paint::PaintFrame& f, const Reading& r, draw2d::Path& path) {
  const float s = f.scale, W = f.width, ct = f.content_top;
  const float h = std::max(f.height - ct - 16, 1.0f);
  const float cy = ct + h * 0.5f;
  const float rr = std::max(std::min(0.42f * h, 0.14f * W), 1.0f);
  const PointF c{16 + rr + 2 * s, cy};
  draw_compact_dial(f.target, path, r, c, rr, s);
  const float x0 = c.x + rr + 10 * s;
  const float xs = std::max(0.55f * W, x0 + 70 * s);
  const float bottom = f.height - 16;
  draw_compact_numbers(f.target, r, x0, cy, W, Room{ct, bottom, std::min(xs, W - 16) - kTextGap * s}, s);
  if (!column_fits(r, xs + 12 * s, W, s)) return;
  f.target.draw_line({xs, ct + 4}, {xs, f.height - 20},
                     paint::with_alpha(paint::COLOR_TEXT_DIM, 0.2f), 1.0f);
  draw_compact_column(f.target, r, xs + 12 * s, cy, W, Room{ct, bottom, W - 16}, s);
}

}  // namespace

}  // namespace qv::wind

namespace qv::paint {

// The compass style's value: the speed on the dial and the bearing line (at its widest), the
// speed first.
int wind_value_shown(const PaintFrame& f, PainterState& /*state*/) {
  using namespace wind;
  if (Options(f.options).compact) return 1;
  const float s = f.scale;
  const float speed_h = draw2d::text_extent(draw2d::text_format_centered("Barlow", 30 * s, 700), "00").height;
  const bool speed = speed_fits_dial(dial_top(f), f.height - 16, f.width, s, speed_h);
  const bool bearing = bearing_fits(f, draw2d::text_width(bearing_format(s), kWidestBearing));
  return (speed ? 2 : 0) + (bearing ? 1 : 0);
}

void paint_wind(const PaintFrame& f, PainterState& state) {
  using namespace wind;
  const Options opt(f.options);
  const Reading r = read_wind(f.snapshot, opt, state.record<WindGustHistory>());
  WindScratch& scratch = state.record<WindScratch>();
  if (opt.compact) {
    paint_compact(f, r, scratch.path);
  } else {
    paint_compass(f, r, scratch);
  }
}

}  // namespace qv::paint
