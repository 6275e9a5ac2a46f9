// The SectorDelta overlay's painter: the sector store times the player's sectors from the lap
// fraction; the painter lays out the window of boxes and draws each by its state.

#include "qv_overlays/src/painters/sectordelta.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "fmt/format.h"
#include "qv_overlays/src/draw/formatters.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/painters/painters.h"
#include "qv_sectors/src/store.h"

namespace qv::sectordelta {

SectorWindow sector_window(std::size_t n, std::int64_t m, std::size_t c, bool always_scroll) {
  if (m <= 0 || static_cast<std::size_t>(m) >= n) return {0, n};
  const std::int64_t ci = static_cast<std::int64_t>(c);
  const std::int64_t start = always_scroll ? ci - m / 2 : ci - ci % m;
  return {static_cast<std::size_t>(std::clamp<std::int64_t>(start, 0, static_cast<std::int64_t>(n) - m)),
          static_cast<std::size_t>(m)};
}

namespace {

using draw2d::Color;
using draw2d::TextLayoutMode;

constexpr float kBoxRadius = 6.0f;
constexpr float kWaitingSize = 12.0f;   // the waiting line's font
constexpr float kWaitingLeast = 0.5f;   // and the least share of it before the line goes
constexpr float kLabelSize = 11.0f;     // a box's label
constexpr float kValueSize = 13.0f;     // a box's time

struct Options {
  bool full_time;
  std::optional<double> green_pct, yellow_pct;
  std::int64_t max_sectors;
  bool always_scroll, mark_incidents;
  explicit Options(const OverlayOptions& o) {
    full_time = overlay_option_str(o, "timeFormat", "") == "full";
    if (const nlohmann::json* v = o.find("greenPct"); v && v->is_number()) green_pct = v->get<double>();
    if (const nlohmann::json* v = o.find("yellowPct"); v && v->is_number()) yellow_pct = v->get<double>();
    max_sectors = paint::option_int(o, "maxSectors", 0, 0, 20);
    always_scroll = overlay_option_bool(o, "alwaysScroll", false);
    mark_incidents = overlay_option_bool(o, "markIncidentSectors", true);
  }
};

Color grade_colour(std::uint8_t grade) {
  switch (grade) {
    case 0: return paint::COLOR_PURPLE;
    case 1: return paint::COLOR_GOOD;
    case 2: return paint::COLOR_WARN;
    default: return paint::COLOR_BAD;
  }
}

// The waiting line on one line with its ink inside the window: at its font's size, or smaller
// (down to half) where it is too wide; left out when not even then.
void draw_waiting(const paint::PaintFrame& f) {
  const std::string_view text =
      overlay_language_spanish() ? "Esperando sectores\u2026" : "Waiting for sectors\u2026";
  const draw2d::RectF box{8.0f, f.content_top, f.width - 8.0f, f.content_top + 20.0f};
  const auto format = [](float px) {
    return draw2d::text_format("Inter", px, 600, TextLayoutMode::Aligned, false);
  };
  const float size = kWaitingSize * f.scale;
  const float px = paint::largest_size_that_fits(size, size * kWaitingLeast, [&](float at) {
    return draw2d::text_width(format(at), text) <= box.width() &&
           draw2d::text_ink(format(at), text, box).bottom <= f.height;
  });
  if (px > 0) draw2d::draw_text(f.target, text, format(px), box, paint::COLOR_TEXT_DIM);
}

// Where a box's label goes: over the value (its own line at the box's top), beside it on the
// value's line when the box has no room for two lines, or nowhere (no value line either).
enum class LabelPlace { Above, Beside, None };

// The texts of a box and where they go, the same for every box of the frame. What the kind
// shows is the sector times: the value keeps its line at the box's foot, and the label over it
// gives way to it, to the value's own line.
struct BoxTexts {
  draw2d::TextFormatRef label, value, mark;
  draw2d::TextFormatRef label_line, value_line;  // a label and a value side by side on one line
  float T = 0, B = 0;
  bool value_fits = false;  // a value's line fits the box from top to bottom
  LabelPlace labels = LabelPlace::None;

  BoxTexts(const paint::PaintFrame& f, const Options& opt, float top) : T(top) {
    const float s = f.scale;
    B = std::fmax(f.height - 8.0f, T + 1.0f);
    label = draw2d::text_format("Inter", kLabelSize * s, 600, TextLayoutMode::Aligned, false);
    value = draw2d::text_format("Inter", kValueSize * s, 700, TextLayoutMode::Aligned, false);
    mark = draw2d::text_format("Inter", 12.0f * s, 700, TextLayoutMode::Aligned, true);
    label_line = label_line_format(kLabelSize * s);
    value_line = value_line_format(kValueSize * s);
    const draw2d::RectF value_ink = draw2d::text_ink(value, widest_value(opt), value_box(0, 1, s));
    value_fits = value_ink.top >= T && value_ink.bottom <= f.height;
    const draw2d::RectF label_ink = draw2d::text_ink(label, "S1", label_box(0, 1, s));
    if (label_ink.bottom <= f.height && (!value_fits || label_ink.bottom <= value_ink.top + 1)) {
      labels = LabelPlace::Above;
    } else if (value_fits) {
      labels = LabelPlace::Beside;
    }
  }
  static draw2d::TextFormatRef label_line_format(float px) {
    return draw2d::text_format("Inter", px, 600, TextLayoutMode::SingleLineEllipsis, false);
  }
  static draw2d::TextFormatRef value_line_format(float px) {
    return draw2d::text_format("Inter", px, 700, TextLayoutMode::SingleLine, true);
  }
  // The value the layout makes room for.
  static std::string_view widest_value(const Options& opt) { return opt.full_time ? "0:00.000" : "+0.000"; }
  draw2d::RectF label_box(float x, float bw, float s) const { return {x + 5, T + 2, x + bw - 5, T + 16 * s}; }
  draw2d::RectF value_box(float x, float bw, float s) const { return {x + 5, B - 18 * s, x + bw - 5, B - 2}; }
};

std::string value_text(const sectors::SectorStore& st, const Options& opt, std::size_t sector) {
  const sectors::SectorTime& r = st.results[sector];
  if (opt.full_time) return draw2d::format_minutes_seconds(r.time);
  return fmt::format("{:+.3f}", r.time - st.best[sector].value_or(r.time));
}

// A box's label and value on the value's line, both level with its middle: the value at the
// line's right end, the label at its left when it fits beside the value whole (a sector's name
// is not cut).
void draw_beside(const paint::PaintFrame& f, const BoxTexts& bt, const std::string& name,
                 const std::optional<std::string>& value, draw2d::RectF line, Color name_colour,
                 Color value_colour) {
  const float name_w = draw2d::text_width(bt.label_line, name);
  const float value_w = value ? draw2d::text_width(bt.value_line, *value) : -paint::kLabelValueGap;
  if (value_w > line.width()) return;
  const paint::LabelValueBoxes boxes = paint::label_value_boxes(line, name_w, name_w, value_w);
  if (value) {
    draw2d::draw_text(f.target, *value, bt.value_line,
                      paint::centered_line(boxes.value, bt.value_line, *value), value_colour);
  }
  if (boxes.label) {
    draw2d::draw_text(f.target, name, bt.label_line,
                      paint::centered_line(*boxes.label, bt.label_line, name), name_colour);
  }
}

// One sector's box from x to x + bw.
void draw_box(const paint::PaintFrame& f, const sectors::SectorStore& st, const Options& opt,
              const BoxTexts& bt, std::size_t sector, bool known, float x, float bw) {
  const float s = f.scale;
  const sectors::SectorTime& r = st.results[sector];
  const bool in_progress = known && sector == st.current_sector;
  const bool passed = known && sector < st.current_sector && r.mark != sectors::kMarkNoTime;
  const draw2d::RectF box{x, bt.T, x + bw, bt.B};
  if (in_progress) {
    f.target.fill_rounded_rect(box, kBoxRadius, kBoxRadius, paint::with_alpha(paint::COLOR_ACCENT, 0.14f));
    f.target.stroke_rounded_rect(box, kBoxRadius, kBoxRadius, paint::COLOR_ACCENT, 1.5f);
  } else if (passed) {
    f.target.fill_rounded_rect(box, kBoxRadius, kBoxRadius, paint::with_alpha(grade_colour(r.grade), 0.16f));
  } else {
    f.target.fill_rounded_rect(box, kBoxRadius, kBoxRadius, Color{1, 1, 1, 0.1f});
  }
  const std::string name = fmt::format("S{}", sector + 1);
  const Color name_colour = in_progress ? paint::COLOR_TEXT : paint::COLOR_TEXT_DIM;
  std::optional<std::string> value;
  if (passed && bt.value_fits) value = value_text(st, opt, sector);
  if (bt.labels == LabelPlace::Beside) {
    return draw_beside(f, bt, name, value, bt.value_box(x, bw, s), name_colour, grade_colour(r.grade));
  }
  // Each text on one line inside the box's width: what does not fit is left out.
  if (value) {
    const draw2d::RectF value_box = bt.value_box(x, bw, s);
    if (draw2d::text_width(bt.value, *value) <= value_box.width()) {
      draw2d::draw_text(f.target, *value, bt.value, value_box, grade_colour(r.grade));
    }
  }
  if (bt.labels == LabelPlace::None) return;
  const draw2d::RectF name_box = bt.label_box(x, bw, s);
  const float name_w = draw2d::text_width(bt.label, name);
  if (name_w > name_box.width()) return;
  draw2d::draw_text(f.target, name, bt.label, name_box, name_colour);
  if (passed && r.mark == sectors::kMarkIncident && opt.mark_incidents) {
    const draw2d::RectF mark_box{x, bt.T + 1, x + bw - 4, bt.T + 16 * s};
    if (x + 5 + name_w + 2 * s + draw2d::text_width(bt.mark, "!") <= mark_box.right) {
      draw2d::draw_text(f.target, "!", bt.mark, mark_box, paint::COLOR_ORANGE);
    }
  }
}

// The width of each of q boxes side by side.
float box_width(float width, float s, std::size_t q) {
  const float n = static_cast<float>(q);
  return std::fmax((std::fmax(width - 16.0f, 1.0f) - 4.0f * s * (n - 1)) / n, 1.0f);
}

// How many of `n` sectors' boxes are shown at once, and whether their labels stand beside their
// values: the option's count (all when 0), fewer when a sector time would not fit their width.
// A label that has no line of its own keeps its value's box: the boxes of other sectors give way
// to it, down to two (the sector in progress and the one just driven), then the labels are set
// smaller, every box's alike, down to their size at font scale 1 (never smaller than there), then
// the times likewise down to theirs; where not even two boxes hold a time and its label so, the
// labels give way to the times (a box without a time still shows its label).
struct BoxCount {
  std::size_t boxes = 0;
  bool labels = false;  // every box shows its label
  float label_px = 0;   // the size of the labels beside the times; 0: their font's
  float value_px = 0;   // the size of the times beside the labels; 0: their font's
};

// The boxes with their labels beside their times, as box_count gives way to the labels; none
// where not even two boxes hold the widest time and the widest label at their sizes at scale 1.
std::optional<BoxCount> beside_count(const paint::PaintFrame& f, const Options& opt,
                                     std::size_t wanted, std::size_t n) {
  const std::string widest_label = fmt::format("S{}", n);
  const std::string_view widest_value = BoxTexts::widest_value(opt);
  // The widest label and time side by side in a box's value line (5 px inside each end).
  const auto need = [&](float label_px, float value_px) {
    return draw2d::text_width(BoxTexts::value_line_format(value_px), widest_value) + 10.0f +
           paint::kLabelValueGap +
           draw2d::text_width(BoxTexts::label_line_format(label_px), widest_label);
  };
  const float label_size = kLabelSize * f.scale, value_size = kValueSize * f.scale;
  const float whole = need(label_size, value_size);
  std::size_t q = wanted;
  while (q > 2 && box_width(f.width, f.scale, q) < whole) --q;
  const float room = box_width(f.width, f.scale, q);
  if (room >= whole) return BoxCount{q, true, 0.0f, 0.0f};
  const float label_least = std::fmin(label_size, kLabelSize);
  const float label_px = paint::largest_size_that_fits(label_size, label_least, [&](float at) {
    return room >= need(at, value_size);
  });
  if (label_px > 0) return BoxCount{q, true, label_px, 0.0f};
  const float value_px =
      paint::largest_size_that_fits(value_size, std::fmin(value_size, kValueSize), [&](float at) {
        return room >= need(label_least, at);
      });
  if (value_px > 0) return BoxCount{q, true, label_least, value_px};
  return std::nullopt;
}

BoxCount box_count(const paint::PaintFrame& f, const Options& opt, const BoxTexts& bt, std::size_t n) {
  const std::size_t wanted = opt.max_sectors > 0 && static_cast<std::size_t>(opt.max_sectors) < n
                                 ? static_cast<std::size_t>(opt.max_sectors)
                                 : n;
  if (bt.labels == LabelPlace::Beside) {
    if (const std::optional<BoxCount> beside = beside_count(f, opt, wanted, n)) return *beside;
  }
  const float value_need = draw2d::text_width(bt.value, BoxTexts::widest_value(opt)) + 10.0f;
  std::size_t q = wanted;
  while (q > 1 && box_width(f.width, f.scale, q) < value_need) --q;
  return {q, bt.labels == LabelPlace::Above, 0.0f, 0.0f};
}

// The boxes shown: the sector in progress in the middle of the window when fewer boxes than the
// option's count are shown.
SectorWindow shown_window(const Options& opt, std::size_t boxes, std::size_t n, std::size_t c) {
  const std::size_t wanted = opt.max_sectors > 0 && static_cast<std::size_t>(opt.max_sectors) < n
                                 ? static_cast<std::size_t>(opt.max_sectors)
                                 : n;
  if (boxes == wanted) return sector_window(n, opt.max_sectors, c, opt.always_scroll);
  return sector_window(n, static_cast<std::int64_t>(boxes), c, true);
}

}  // namespace

}  // namespace qv::sectordelta

namespace qv::paint {

// The sector times the boxes show, and their labels.
int sector_delta_value_shown(const PaintFrame& f, PainterState& /*state*/) {
  using namespace sectordelta;
  const Options opt(f.options);
  const BoxTexts bt(f, opt, f.content_top + 2.0f);
  if (!bt.value_fits) return 0;
  const auto n = static_cast<std::size_t>(
      std::clamp<std::int32_t>(f.snapshot.sector_count, 1, omb::kSnapshotMaxSectors));
  const BoxCount q = box_count(f, opt, bt, n);
  return 2 * static_cast<int>(q.boxes) + (q.labels ? 1 : 0);
}

void paint_sector_delta(const PaintFrame& f, PainterState& state) {
  using namespace sectordelta;
  const Options opt(f.options);
  sectors::SectorState& st = state.record<sectors::SectorState>();
  sectors::update_from_snapshot(st, f.snapshot, opt.green_pct, opt.yellow_pct);
  const sectors::SectorStore& store = st.store;
  const std::size_t n = store.starts.size();
  if (n == 0) {
    draw_waiting(f);
    return;
  }
  const bool known = store.last_pct >= 0.0f;
  BoxTexts bt(f, opt, f.content_top + 2.0f);
  const BoxCount q = box_count(f, opt, bt, n);
  if (q.label_px > 0) bt.label_line = BoxTexts::label_line_format(q.label_px);
  if (q.value_px > 0) bt.value_line = BoxTexts::value_line_format(q.value_px);
  const SectorWindow w = shown_window(opt, q.boxes, n, known ? store.current_sector : 0);
  const float s = f.scale;
  const float bw = box_width(f.width, s, w.count);
  for (std::size_t i = 0; i < w.count; ++i) {
    const float x = 8.0f + static_cast<float>(i) * (bw + 4.0f * s);
    draw_box(f, store, opt, bt, w.first + i, known, x, bw);
  }
}

}  // namespace qv::paint
