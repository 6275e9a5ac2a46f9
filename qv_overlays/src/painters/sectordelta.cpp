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

// The waiting line, when it fits on one line with its ink inside the window.
void draw_waiting(const paint::PaintFrame& f) {
  const auto format = draw2d::text_format("Inter", 12.0f * f.scale, 600, TextLayoutMode::Aligned, false);
  const std::string_view text =
      overlay_language_spanish() ? "Esperando sectores\u2026" : "Waiting for sectors\u2026";
  const draw2d::RectF box{8.0f, f.content_top, f.width - 8.0f, f.content_top + 20.0f};
  if (draw2d::text_width(format, text) > box.width() || draw2d::text_ink(format, text, box).bottom > f.height) {
    return;
  }
  draw2d::draw_text(f.target, text, format, box, paint::COLOR_TEXT_DIM);
}

// One sector's box from x to x + bw.
void draw_box(const paint::PaintFrame& f, const sectors::SectorStore& st, const Options& opt,
              std::size_t sector, bool known, float x, float bw, float T, float B) {
  const float s = f.scale;
  const sectors::SectorTime& r = st.results[sector];
  const bool in_progress = known && sector == st.current_sector;
  const bool passed = known && sector < st.current_sector && r.mark != sectors::kMarkNoTime;
  const draw2d::RectF box{x, T, x + bw, B};
  if (in_progress) {
    f.target.fill_rounded_rect(box, kBoxRadius, kBoxRadius, paint::with_alpha(paint::COLOR_ACCENT, 0.14f));
    f.target.stroke_rounded_rect(box, kBoxRadius, kBoxRadius, paint::COLOR_ACCENT, 1.5f);
  } else if (passed) {
    f.target.fill_rounded_rect(box, kBoxRadius, kBoxRadius, paint::with_alpha(grade_colour(r.grade), 0.16f));
  } else {
    f.target.fill_rounded_rect(box, kBoxRadius, kBoxRadius, Color{1, 1, 1, 0.1f});
  }
  // The label, the value and the mark each on one line inside the window, the value clear of
  // the label and the mark clear of it; what does not fit is left out.
  const auto label = draw2d::text_format("Inter", 11.0f * s, 600, TextLayoutMode::Aligned, false);
  const std::string name = fmt::format("S{}", sector + 1);
  const draw2d::RectF name_box{x + 5, T + 2, x + bw - 5, T + 16 * s};
  const float name_w = draw2d::text_width(label, name);
  const draw2d::RectF name_ink = draw2d::text_ink(label, name, name_box);
  if (name_w > name_box.width() || name_ink.bottom > f.height) return;
  draw2d::draw_text(f.target, name, label, name_box, in_progress ? paint::COLOR_TEXT : paint::COLOR_TEXT_DIM);
  if (!passed) return;
  std::string value;
  if (opt.full_time) {
    value = draw2d::format_minutes_seconds(r.time);
  } else {
    value = fmt::format("{:+.3f}", r.time - st.best[sector].value_or(r.time));
  }
  const auto vf = draw2d::text_format("Inter", 13.0f * s, 700, TextLayoutMode::Aligned, false);
  const draw2d::RectF value_box{x + 5, B - 18 * s, x + bw - 5, B - 2};
  const draw2d::RectF value_ink = draw2d::text_ink(vf, value, value_box);
  const bool apart = value_ink.top >= name_ink.bottom - 1 || value_ink.bottom <= name_ink.top + 1;
  if (draw2d::text_width(vf, value) <= value_box.width() && apart && value_ink.top >= 0 &&
      value_ink.bottom <= f.height) {
    draw2d::draw_text(f.target, value, vf, value_box, grade_colour(r.grade));
  }
  if (r.mark == sectors::kMarkIncident && opt.mark_incidents) {
    const auto mf = draw2d::text_format("Inter", 12.0f * s, 700, TextLayoutMode::Aligned, true);
    const draw2d::RectF mark_box{x, T + 1, x + bw - 4, T + 16 * s};
    if (x + 5 + name_w + 2 * s + draw2d::text_width(mf, "!") <= mark_box.right) {
      draw2d::draw_text(f.target, "!", mf, mark_box, paint::COLOR_ORANGE);
    }
  }
}

}  // namespace

}  // namespace qv::sectordelta

namespace qv::paint {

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
  const SectorWindow w =
      sector_window(n, opt.max_sectors, known ? store.current_sector : 0, opt.always_scroll);
  const float s = f.scale;
  const float T = f.content_top + 2.0f, B = std::fmax(f.height - 8.0f, T + 1.0f);
  const float q = static_cast<float>(w.count);
  const float bw = std::fmax((std::fmax(f.width - 16.0f, 1.0f) - 4.0f * s * (q - 1)) / q, 1.0f);
  for (std::size_t i = 0; i < w.count; ++i) {
    const float x = 8.0f + static_cast<float>(i) * (bw + 4.0f * s);
    draw_box(f, store, opt, w.first + i, known, x, bw, T, B);
  }
}

}  // namespace qv::paint
