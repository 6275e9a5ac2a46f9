// The CornerCoach overlay's painter: runs the corner coach analysis once per frame and draws what
// it returns, the corner line and the rows of metric bars, vertically centred in the content.

#include "qv_overlays/src/painters/cornercoach.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>

#include "fmt/format.h"
#include "platform/numeric.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/painters/cornername.h"
#include "qv_overlays/src/painters/painters.h"

namespace qv::cornercoach {
namespace {

using draw2d::Color;
using draw2d::PointF;
using draw2d::RectF;
using draw2d::TextLayoutMode;

constexpr std::array<Color, 3> kStandard3 = {draw2d::rgb_hex(0xE03131), draw2d::rgb_hex(0xF2C744),
                                             draw2d::rgb_hex(0x1FA84A)};
constexpr std::array<Color, 5> kStandard5 = {draw2d::rgb_hex(0xE03131), draw2d::rgb_hex(0xF0813C),
                                             draw2d::rgb_hex(0xF2C744), draw2d::rgb_hex(0x8FCF4A),
                                             draw2d::rgb_hex(0x1FA84A)};
constexpr std::array<Color, 3> kSober3 = {draw2d::rgb_hex(0xB3444F), draw2d::rgb_hex(0xA8912F),
                                          draw2d::rgb_hex(0x3F8C60)};
constexpr std::array<Color, 5> kSober5 = {draw2d::rgb_hex(0xB3444F), draw2d::rgb_hex(0xB5722F),
                                          draw2d::rgb_hex(0xA8912F), draw2d::rgb_hex(0x3F8C60),
                                          draw2d::rgb_hex(0x22C58B)};
constexpr Color kZoneOutline{1, 1, 1, 0.85f};
constexpr float kDimZoneAlpha = 0.22f;
constexpr float kOutlineWidth = 2.0f;  // not scaled

// Sizes before scaling.
constexpr float kInset = 16;
constexpr float kCornerLine = 24;   // the corner line's room above the first block
constexpr float kCornerText = 18;   // the corner text's box height
constexpr float kExitLeft = 34;     // "EXIT" starts this far right of the corner number
constexpr float kExitTop = 4;
constexpr float kLabelLine = 16;    // the label line's room above the bar's marker space
constexpr float kLabelBox = 13;
constexpr float kBarGap = 7;        // the marker's room between the label line and the bar
constexpr float kBlockGap = 14;
constexpr float kMarkerHalf = 5;    // the marker's half width; it is 7 tall
constexpr std::int64_t kThinnestBar = 8;  // the least barThickness

constexpr std::string_view kDash = "\u2014";

}  // namespace

std::span<const Color> zone_colors(bool sober, std::size_t zones) {
  if (zones == 3) return sober ? std::span<const Color>(kSober3) : std::span<const Color>(kStandard3);
  return sober ? std::span<const Color>(kSober5) : std::span<const Color>(kStandard5);
}

std::size_t zone_of(float value, std::size_t zones) {
  if (zones == 0) return 0;
  const float v = std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 100.0f);
  const auto z = platform::saturating_cast<std::size_t>(static_cast<float>(zones) * v / 100.0f);
  return std::min(zones - 1, z);
}

namespace {

struct Options {
  CoachOptions coach;
  bool sober;
  std::size_t zones;
  float bar_thickness;
  bool labels, value, corner, highlight;
  explicit Options(const OverlayOptions& o)
      : coach{overlay_option_bool(o, "metricBraking", true),
              overlay_option_bool(o, "metricThrottle", true),
              overlay_option_bool(o, "metricBrakeRelease", true),
              paint::option_int(o, "holdSeconds", 4, 1, 10)},
        sober(overlay_option_str(o, "palette", "") == "sober"),
        zones(paint::option_int(o, "zoneCount", 5, INT64_MIN, INT64_MAX) == 3 ? 3 : 5),
        bar_thickness(static_cast<float>(paint::option_int(o, "barThickness", 14, kThinnestBar, 28))),
        labels(overlay_option_bool(o, "showMetricLabels", true)),
        value(overlay_option_bool(o, "showValue", false)),
        corner(overlay_option_bool(o, "showCorner", true)),
        highlight(overlay_option_bool(o, "highlightZone", true)) {}
};

struct Formats {
  draw2d::TextFormatRef corner, exit, label, value;
  explicit Formats(float s)
      : corner(draw2d::text_format("Barlow", 15 * s, 700, TextLayoutMode::Aligned, false)),
        exit(draw2d::text_format("Barlow", 10 * s, 700, TextLayoutMode::Aligned, false)),
        label(draw2d::text_format("Barlow", 10 * s, 700, TextLayoutMode::SingleLineEllipsis, false)),
        value(draw2d::text_format("Barlow", 11.5f * s, 600, TextLayoutMode::SingleLine, true)) {}
};

std::string_view metric_label(CoachMetric m) {
  const bool es = overlay_language_spanish();
  switch (m) {
    case CoachMetric::Braking: return es ? "FRENADA" : "BRAKING";
    case CoachMetric::Throttle: return es ? "ACELERAR" : "THROTTLE";
    case CoachMetric::BrakeRelease: return es ? "SOLTAR FRENO" : "BRAKE RELEASE";
  }
  return {};
}

// The horizontal extent every line and bar shares.
struct Columns {
  float right;  // R
  float width;  // W, the bar's width
};

void draw_corner_line(const paint::PaintFrame& f, const Formats& fm, const CoachFrame& cf,
                      Columns cols, float y0) {
  const float s = f.scale;
  const std::string number = cf.shown ? fmt::format("T{}", cf.corner_number) : std::string(kDash);
  draw2d::draw_text(f.target, number, fm.corner, {kInset, y0, cols.right, y0 + kCornerText * s},
                    paint::COLOR_ACCENT);
  draw2d::draw_text(f.target, overlay_language_spanish() ? "SALIDA" : "EXIT", fm.exit,
                    {kInset + kExitLeft * s, y0 + kExitTop * s, cols.right, y0 + kCornerText * s},
                    paint::COLOR_TEXT_DIM);
}

// The label line of a block, with the score at its right end when asked for.
void draw_label(const paint::PaintFrame& f, const Options& opt, const Formats& fm,
                std::span<const Color> palette, CoachMetric m, bool present, float v,
                Columns cols, float y) {
  const RectF box{kInset, y, cols.right, y + kLabelBox * f.scale};
  const paint::RowText label{metric_label(m), fm.label, paint::COLOR_TEXT_DIM};
  if (!opt.value) {
    draw2d::draw_text(f.target, label.text, label.format, box, label.color);
  } else if (present) {
    const std::string score = fmt::format("{}", platform::saturating_round<std::int64_t>(v));
    paint::draw_label_and_value(f.target, box, label,
                                {score, fm.value, palette[zone_of(v, palette.size())]});
  } else {
    paint::draw_label_and_value(f.target, box, label, {kDash, fm.value, paint::COLOR_TEXT_DIM});
  }
}

// The zones of a bar: rounded at both ends, square where zones meet. Each end is its zone's
// rounded rectangle clipped to the cap (to a whole pixel), and a square rectangle from there on,
// so the two never overlap: a dimmed zone would show the overlap twice as dark.
void draw_zones(draw2d::Canvas& t, std::span<const Color> palette, bool present, Columns cols,
                float top, float bottom) {
  const std::size_t nz = palette.size();
  const float half = (bottom - top) / 2;
  for (std::size_t i = 0; i < nz; ++i) {
    const float left = kInset + cols.width * static_cast<float>(i) / static_cast<float>(nz);
    const float right = kInset + cols.width * static_cast<float>(i + 1) / static_cast<float>(nz);
    const Color c = present ? palette[i] : paint::with_alpha(palette[i], kDimZoneAlpha);
    const bool first = i == 0, last = i + 1 == nz;
    if (!first && !last) {
      t.fill_rect({left, top, right, bottom}, c);
      continue;
    }
    const float cap = first ? std::min(right, std::round(left + half))
                            : std::max(left, std::round(right - half));
    t.push_clip(first ? RectF{left, top, cap, bottom} : RectF{cap, top, right, bottom}, false);
    t.fill_rounded_rect({left, top, right, bottom}, half, half, c);
    t.pop_clip();
    if (first && right > cap) t.fill_rect({cap, top, right, bottom}, c);
    if (last && cap > left) t.fill_rect({left, top, cap, bottom}, c);
  }
}

// The score's zone outlined and the triangle above the bar at the score.
void draw_score_marks(const paint::PaintFrame& f, const Options& opt, draw2d::Path& marker,
                      std::size_t nz, float v, Columns cols, float top, float bottom) {
  const float s = f.scale;
  if (opt.highlight) {
    const std::size_t z = zone_of(v, nz);
    const float left = kInset + cols.width * static_cast<float>(z) / static_cast<float>(nz);
    const float right = kInset + cols.width * static_cast<float>(z + 1) / static_cast<float>(nz);
    f.target.stroke_rect({left, top, right, bottom}, kZoneOutline, kOutlineWidth);
  }
  const float x = std::min(cols.right - kMarkerHalf * s,
                           std::max(kInset + kMarkerHalf * s, kInset + cols.width * v / 100.0f));
  marker.clear();
  marker.move_to({x - kMarkerHalf * s, top - kBarGap * s})
      .line_to({x + kMarkerHalf * s, top - kBarGap * s})
      .line_to({x, top})
      .close();
  f.target.fill_path(marker, paint::COLOR_TEXT);
}

// One metric block from `y` with a bar `bar` thick; returns the block's bottom.
float draw_block(const paint::PaintFrame& f, const Options& opt, const Formats& fm,
                 draw2d::Path& marker, const CoachFrame& cf, CoachMetric m, Columns cols, float y,
                 float bar) {
  const float s = f.scale;
  const std::size_t i = static_cast<std::size_t>(m);
  const bool present = cf.present[i];
  const float v = cf.value[i];
  const std::span<const Color> palette = zone_colors(opt.sober, opt.zones);
  if (opt.labels) {
    draw_label(f, opt, fm, palette, m, present, v, cols, y);
    y += kLabelLine * s;
  }
  const float top = y + kBarGap * s;
  const float bottom = top + bar;
  draw_zones(f.target, palette, present, cols, top, bottom);
  if (present) draw_score_marks(f, opt, marker, palette.size(), v, cols, top, bottom);
  return bottom;
}

// Where the corner line and the blocks go: the corner line at `y0`, the first `blocks` of the
// rows under it with bars `bar` thick, vertically centred in the content. A block is drawn only
// when it ends inside the window; the bar grows thinner (down to the thinnest the option allows)
// before the first block is left out.
struct CoachLayout {
  float y0 = 0;
  float bar = 0;
  std::size_t blocks = 0;
};

CoachLayout coach_layout(const paint::PaintFrame& f, const Options& opt, std::size_t rows) {
  const float s = f.scale;
  const float space = std::max(0.0f, f.height - kInset - f.content_top);
  const float room = f.height - f.content_top;
  const float corner = opt.corner ? kCornerLine * s : 0;
  const float label = opt.labels ? kLabelLine * s : 0;
  const auto total = [&](float bar, std::size_t n) {
    const auto k = static_cast<float>(n);
    return corner + k * (label + kBarGap * s + bar) + kBlockGap * s * std::max(k - 1, 0.0f);
  };
  CoachLayout l;
  l.bar = opt.bar_thickness * s;
  const float over = total(l.bar, 1) - room;
  if (rows > 0 && over > 0) l.bar = std::max(static_cast<float>(kThinnestBar) * s, l.bar - over);
  while (l.blocks < rows && total(l.bar, l.blocks + 1) <= room) ++l.blocks;
  l.y0 = f.content_top + std::max(0.0f, (space - total(l.bar, l.blocks)) / 2);
  return l;
}

}  // namespace
}  // namespace qv::cornercoach

namespace qv::paint {

// The blocks that fit (as many as the options can ask for), then the corner line.
int corner_coach_value_shown(const PaintFrame& f, PainterState& /*state*/) {
  using namespace cornercoach;
  const Options opt(f.options);
  const std::size_t metrics =
      opt.coach.metric_braking + opt.coach.metric_throttle + opt.coach.metric_brake_release;
  const CoachLayout l = coach_layout(f, opt, std::min<std::size_t>(metrics, 2));
  const bool corner = opt.corner && kCornerLine * f.scale <= f.height - f.content_top;
  return 2 * static_cast<int>(l.blocks) + (corner ? 1 : 0);
}


void paint_corner_coach(const PaintFrame& f, PainterState& state) {
  using namespace cornercoach;
  const Options opt(f.options);
  CornerCoachState& st = state.record<CornerCoachState>();
  const CoachFrame cf = analyse_frame(st.analysis, f.snapshot, f.geometry, f.ideal_inputs, opt.coach);
  if (!cf.available) return cornername::draw_corner_data_unavailable(f);

  const float s = f.scale;
  const float right = std::max(f.width - kInset, 17.0f);
  const Columns c{right, std::max(1.0f, right - kInset)};
  const CoachLayout l = coach_layout(f, opt, cf.rows.count);
  const Formats fm(s);
  if (opt.corner && kCornerLine * s <= f.height - f.content_top) {
    draw_corner_line(f, fm, cf, c, l.y0);
  }
  float y = l.y0 + (opt.corner ? kCornerLine * s : 0);
  for (std::size_t i = 0; i < l.blocks; ++i) {
    y = draw_block(f, opt, fm, st.marker, cf, cf.rows.metric[i], c, y, l.bar) + kBlockGap * s;
  }
}

}  // namespace qv::paint
