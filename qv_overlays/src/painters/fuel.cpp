// The Fuel overlay's painter: the level block (bar and level line), then the fuel sections in
// one column or two, framed by a border in the colour of the fuel warning level. Until the fuel
// figures are valid, a "warming up" line stands in for the sections.

#include "qv_overlays/src/painters/fuel.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "fmt/format.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/painters.h"

namespace qv::fuel {

float capacity(float level_max, float level) {
  if (level_max > 0) return level_max;
  if (level > 1) return level;
  return 1.0f;
}

float laps_per_tank(float capacity, float per_lap) {
  return per_lap > 0 ? capacity / per_lap : std::nanf("");
}

float history_minimum(const omb::RuntimeSnapshot& s, std::int64_t count) {
  float best = std::nanf("");
  const std::int64_t n = std::clamp<std::int64_t>(count, 0, omb::kSnapshotFuelHistory);
  for (std::int64_t i = 0; i < n; ++i) {
    const float v = s.fuel_history_liters[static_cast<std::size_t>(i)];
    if (std::isfinite(v) && v > 0 && !(v >= best)) best = v;  // NaN best: take v
  }
  return best;
}

draw2d::Color status_color(std::int32_t warning) {
  switch (warning) {
    case 1: return FUEL_AMBER;
    case 2: return paint::COLOR_RED;
    default: return paint::COLOR_GREEN;
  }
}

std::int64_t history_rows(const OverlayOptions& options) {
  const std::int64_t table = overlay_option_i64(options, "tableRows", 5);
  return std::clamp<std::int64_t>(overlay_option_i64(options, "historyRows", table), 0, 16);
}

std::vector<FuelSection> section_list(const OverlayOptions& options) {
  std::vector<FuelSection> out;
  for (std::size_t i = 0; i < kFuelSectionCount; ++i) {
    if (overlay_option_bool(options, SECTION_OPTION[i], true)) {
      out.push_back(static_cast<FuelSection>(i));
    }
  }
  return out;
}

namespace {

using draw2d::RectF;
using draw2d::TextLayoutMode;

constexpr draw2d::Color kBarTrack{1.0f, 1.0f, 1.0f, 0.08f};
constexpr float kBorderRadius = 18;
constexpr float kBorderWidth = 1.5f;
constexpr float kColumnHalfGap = 8;  // each side of the middle, in the two-column layout

struct Options {
  FuelUnit unit;
  bool show_level, show_bar, show_border;
  ConsumptionFlags consumption;
  bool to_add;
  std::int64_t history_rows;
  bool horizontal;

  explicit Options(const OverlayOptions& o) {
    auto b = [&o](std::string_view key, bool def) { return overlay_option_bool(o, key, def); };
    if (overlay_option_str(o, "fuelUnits", "") == "gal") unit = FuelUnit{"gal", true};
    show_level = b("showFuelLevel", true);
    show_bar = b("showBar", true);
    show_border = b("showStatusBorder", true);
    consumption = ConsumptionFlags{b("showCurrentLap", true), b("showAvg3", true),
                                   b("showAvg10", false),     b("showMax", true),
                                   b("showMin", true),        b("showLastLap", false),
                                   b("showQual", false)};
    to_add = overlay_option_str(o, "fuelRequiredMode", "") == "toAdd";
    history_rows = fuel::history_rows(o);
    horizontal = overlay_option_str(o, "layoutMode", "") == "horizontal";
  }
};

// Every row text stays on its line: a long value in a narrow column is never wrapped into the
// row below, and a label gives way to its value (paint::draw_label_and_value).
struct Formats {
  draw2d::TextFormatRef label, value, small_label, small_value, title;
  explicit Formats(float s)
      : label(draw2d::text_format("Inter", 13 * s, 600, TextLayoutMode::SingleLineEllipsis, false)),
        value(draw2d::text_format("Inter", 13 * s, 700, TextLayoutMode::SingleLine, true)),
        small_label(
            draw2d::text_format("Inter", 11 * s, 400, TextLayoutMode::SingleLineEllipsis, false)),
        small_value(draw2d::text_format("Inter", 11 * s, 400, TextLayoutMode::SingleLine, true)),
        title(draw2d::text_format("Barlow", 11 * s, 600, TextLayoutMode::SingleLineEllipsis,
                                  false)) {}
};

// The level block's lines, times the pitch factor: its title, the bar and the level line, each
// with the room it takes and its box's height.
constexpr float kLevelTitleRoom = 16;
constexpr float kLevelBarRoom = 20;
constexpr float kLevelLineRoom = 22;
constexpr float kLevelTitleBox = 14;
constexpr float kLevelBarBox = 14;
constexpr float kLevelLineBox = 18;

// The room the level block takes from its top, when shown.
float level_block_height(const Options& opt, float pitch) {
  if (!opt.show_level) return 0;
  return (kLevelTitleRoom + (opt.show_bar ? kLevelBarRoom : 0) + kLevelLineRoom) * pitch;
}

// How many of the level block's lines (its title, the bar when shown, the level line) fit from
// y = top down to y = bottom, each whole under the one before: the lines draw_level_block draws.
// A line that does not fit is left out with the lines under it, never cut by the window's edge
// (a large font in a short window).
int level_lines_that_fit(const Options& opt, float pitch, float top, float bottom) {
  if (!opt.show_level) return 0;
  int n = 0;
  float y = top;
  auto fits = [&](float box, float room) {
    if (y + box * pitch > bottom) return false;
    y += room * pitch;
    ++n;
    return true;
  };
  if (fits(kLevelTitleBox, kLevelTitleRoom) &&
      (!opt.show_bar || fits(kLevelBarBox, kLevelBarRoom))) {
    fits(kLevelLineBox, kLevelLineRoom);
  }
  return n;
}

// The level line: the level with its percentage in brackets; the level alone when both do not
// fit the line with the label (whole or cut), never a bracket cut off; the line is left out
// whole when not even that fits.
void draw_level_line(const FuelSectionContext& ctx, const RectF& line) {
  const omb::RuntimeSnapshot& s = *ctx.snapshot;
  const float pct = std::isfinite(s.fuel_level_pct)
                        ? std::clamp(s.fuel_level_pct * 100.0f, 0.0f, 100.0f)
                        : 0.0f;
  const paint::RowText label{overlay_language_spanish() ? "Nivel" : "Level", ctx.label,
                             paint::COLOR_TEXT_DIM};
  const std::string level = volume_text(s.fuel_level_liters, ctx.unit);
  std::string value = fmt::format("{} ({:.0f}%)", level, pct);
  if (!paint::label_and_value_fit(line, label, {value, ctx.value, paint::COLOR_TEXT})) value = level;
  if (paint::label_and_value_fit(line, label, {value, ctx.value, paint::COLOR_TEXT})) {
    paint::draw_label_and_value(*ctx.target, line, label, {value, ctx.value, paint::COLOR_TEXT});
  }
}

// The level block's first `lines` lines (level_lines_that_fit): title, bar and level line;
// returns the y below the whole block.
float draw_level_block(const FuelSectionContext& ctx, const Options& opt, float cap, float w,
                       float y, int lines) {
  const omb::RuntimeSnapshot& s = *ctx.snapshot;
  const float p = ctx.pitch;
  const float end = y + level_block_height(opt, p);
  if (lines < 1) return end;
  draw2d::draw_text(*ctx.target, overlay_language_spanish() ? "COMBUSTIBLE" : "FUEL", ctx.title,
                    RectF{16, y, w - 16, y + kLevelTitleBox * p}, paint::COLOR_TEXT_DIM);
  y += kLevelTitleRoom * p;
  if (opt.show_bar) {
    if (lines < 2) return end;
    const float fill = std::clamp(s.fuel_level_liters / cap, 0.0f, 1.0f);
    const float r = 4 * p;
    ctx.target->fill_rounded_rect(RectF{16, y, w - 16, y + kLevelBarBox * p}, r, r, kBarTrack);
    ctx.target->fill_rounded_rect(RectF{16, y, 16 + (w - 32) * (std::isnan(fill) ? 0 : fill),
                                        y + kLevelBarBox * p},
                                  r, r, status_color(s.fuel_warning_level));
    y += kLevelBarRoom * p;
  }
  if (lines == (opt.show_bar ? 3 : 2)) {
    draw_level_line(ctx, RectF{16, y, w - 16, y + kLevelLineBox * p});
  }
  return end;
}

// How a column of sections is walked: painted, or laid out by the sections' heights alone, for
// the title strip's choice (every section taken as fitting the column's width: no row's texts
// are made or measured).
enum class Walk : std::uint8_t { kPaint, kHeights };

// The sections of one column from y down, each drawn whole: a section whose rows do not fit
// the column's width is left out, and the first that would end below `bottom` ends the column,
// so no row is ever cut by the window's edge; the history, which comes last, shows as many of
// its latest entries as the room holds. Returns how much the column shows (one for each section
// drawn, the history by its entries).
int draw_column(const FuelSectionContext& ctx, std::span<const FuelSection> list, float left,
                float right, float y, float bottom, Walk walk) {
  int shown = 0;
  for (FuelSection section : list) {
    if (walk == Walk::kPaint && !section_fits(ctx, section, left, right)) continue;
    FuelSectionContext fitted = ctx;
    const bool history = section == FuelSection::kHistory;
    if (history) fitted.history_rows = std::min(ctx.history_rows, history_rows_that_fit(ctx, y, bottom));
    const float height = section_height(fitted, section, left, right);
    if (height <= 0) continue;  // a history with nothing to show, or without room for an entry
    if (y + height - section_gap(ctx) > bottom) return shown;
    y = walk == Walk::kPaint ? paint_section(fitted, section, left, right, y) : y + height;
    shown += history ? static_cast<int>(std::min(fitted.history_rows, fitted.history_count)) : 1;
  }
  return shown;
}

// The sections in one column, or two when asked for and there are at least two. The columns
// stand 16 px apart, more above scale 2 so that a value keeps 8 px times the scale from the
// next column's label. When a section does not fit its half of the width (a large font in a
// narrow window), the sections stand in one column, as the consumption entries do.
int draw_sections(const FuelSectionContext& ctx, const std::vector<FuelSection>& list,
                  bool horizontal, float w, float y, float bottom, Walk walk) {
  if (horizontal && list.size() >= 2) {
    const std::size_t left_count = list.size() - list.size() / 2;
    const float half_gap = kColumnHalfGap * std::max(1.0f, ctx.scale / 2);
    const std::span<const FuelSection> all(list);
    const float left_end = w * 0.5f - half_gap, right_start = w * 0.5f + half_gap;
    auto fit = [&ctx](std::span<const FuelSection> column, float a, float b) {
      return std::all_of(column.begin(), column.end(),
                         [&](FuelSection section) { return section_fits(ctx, section, a, b); });
    };
    if (fit(all.first(left_count), 16, left_end) && fit(all.subspan(left_count), right_start, w - 16)) {
      return draw_column(ctx, all.first(left_count), 16, left_end, y, bottom, walk) +
             draw_column(ctx, all.subspan(left_count), right_start, w - 16, y, bottom, walk);
    }
  }
  return draw_column(ctx, list, 16, w - 16, y, bottom, walk);
}

// What every section reads of the frame.
FuelSectionContext make_context(const paint::PaintFrame& f, const Options& opt, const Formats& fm) {
  const omb::RuntimeSnapshot& s = f.snapshot;
  const std::int64_t count = std::clamp<std::int64_t>(s.fuel_history_count, 0, 16);
  FuelSectionContext ctx;
  ctx.target = &f.target;
  ctx.title = fm.title;
  ctx.label = fm.label;
  ctx.value = fm.value;
  ctx.small_label = fm.small_label;
  ctx.small_value = fm.small_value;
  ctx.snapshot = &s;
  ctx.laps_remaining_valid = s.race_laps_valid != 0;
  ctx.consumption = opt.consumption;
  ctx.history_min = history_minimum(s, count);
  ctx.unit = opt.unit;
  ctx.to_add = opt.to_add;
  ctx.laps_per_tank = laps_per_tank(capacity(s.fuel_max_level_liters, s.fuel_level_liters),
                                    s.fuel_per_lap_liters);
  ctx.history_rows = opt.history_rows;
  ctx.history_count = count;
  ctx.pitch = std::max(1.0f, f.scale);  // pitches grow with the fonts, never shrink
  ctx.scale = f.scale;
  return ctx;
}

}  // namespace
}  // namespace qv::fuel

namespace qv::paint {

void paint_fuel(const PaintFrame& f, PainterState& /*state*/) {
  using namespace fuel;
  const omb::RuntimeSnapshot& s = f.snapshot;
  const Options opt(f.options);
  const Formats fm(f.scale);
  const float w = f.width;
  const FuelSectionContext ctx = make_context(f, opt, fm);

  float y = f.content_top;
  if (opt.show_level) {
    const int lines = level_lines_that_fit(opt, ctx.pitch, y, f.height);
    y = draw_level_block(ctx, opt, capacity(s.fuel_max_level_liters, s.fuel_level_liters), w, y,
                         lines);
  }

  if (s.fuel_estimate_valid == 0) {
    // Left out where it would be cut by the window's edge, as the level block's lines are.
    const draw2d::RectF line{16, y + 4, w - 16, y + 4 + 20 * ctx.pitch};
    if (line.bottom <= f.height) {
      draw2d::draw_text(f.target, overlay_language_spanish() ? "calentando…" : "warming up…",
                        fm.label, line, COLOR_TEXT_DIM);
    }
    return;
  }
  draw_sections(ctx, section_list(f.options), opt.horizontal, w, y, f.content.bottom, Walk::kPaint);
  if (opt.show_border) {
    f.target.stroke_rounded_rect(draw2d::RectF{0, 0, w, f.height}, kBorderRadius, kBorderRadius,
                                 status_color(s.fuel_warning_level), kBorderWidth);
  }
}

int fuel_value_shown(const PaintFrame& f, PainterState& /*state*/) {
  using namespace fuel;
  const Options opt(f.options);
  const Formats fm(f.scale);
  FuelSectionContext ctx = make_context(f, opt, fm);
  // The level block's lines that fit, then the sections by their heights, as a valid estimate
  // lays them out, and a history not yet begun as holding its first entry: the strip does not
  // come or go when the estimate turns valid or the first entry arrives. Only the consumption's
  // columns read texts (its entries' widths, as the painter decides them), which change with a
  // figure's digits alone.
  ctx.history_count = std::max<std::int64_t>(ctx.history_count, 1);
  const int level = level_lines_that_fit(opt, ctx.pitch, f.content_top, f.height);
  const float y = f.content_top + level_block_height(opt, ctx.pitch);
  return level + draw_sections(ctx, section_list(f.options), opt.horizontal, f.width, y,
                               f.content.bottom, Walk::kHeights);
}

}  // namespace qv::paint
