// The Fuel overlay's sections: a small title and rows of a label and a value, each section
// returning where the next one of its column begins. Pitches are in pixels, times ctx.pitch.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fmt/format.h"
#include "platform/numeric.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/fuel.h"

namespace qv::fuel {

namespace {

using draw2d::Color;
using draw2d::RectF;

constexpr float kTitleHeight = 14;
constexpr float kRowsTop = 16;     // below the section's top
constexpr float kRowPitch = 20;
constexpr float kRowHeight = 18;
constexpr float kSectionGap = 6;   // after the last row
constexpr float kGridPitch = 18;   // consumption and history rows
constexpr float kGridHeight = 16;
constexpr float kColumnGap = 8;    // scaled: a consumption value to the next column's label

float in_unit(float litres, FuelUnit unit) {
  return unit.gallons ? litres / kLitresPerGallon : litres;
}

struct Texts {
  std::string_view english, spanish;
  std::string_view pick() const { return overlay_language_spanish() ? spanish : english; }
};

constexpr std::array<Texts, kFuelSectionCount> SECTION_TITLE = {{
    {"LAPS", "VUELTAS"},
    {"CONSUMPTION", "CONSUMO"},
    {"PIT WINDOW", "VENTANA PITS"},
    {"FUEL REQUIRED", "COMB. NECESARIO"},
    {"STRATEGY", "ESTRATEGIA"},
    {"TARGET", "OBJETIVO"},
    {"AT FINISH", "EN META"},
    {"CONFIDENCE", "CONFIANZA"},
    {"HISTORY", "HISTORIAL"},
}};

// One row of a label and a value; `short_value`, when not empty, takes the value's place on a
// row too narrow for it.
struct Row {
  Texts label;
  std::string value;
  Color color = paint::COLOR_TEXT;
  std::string short_value = {};
};

void draw_title(const FuelSectionContext& ctx, FuelSection section, float a, float b, float y,
                Color color) {
  draw2d::draw_text(*ctx.target, SECTION_TITLE[static_cast<std::size_t>(section)].pick(),
                    ctx.title, RectF{a, y, b, y + kTitleHeight * ctx.pitch}, color);
}

// The title, then the rows; returns the next section's top.
float draw_rows(const FuelSectionContext& ctx, FuelSection section, float a, float b, float y,
                std::span<const Row> rows, Color title_color) {
  draw_title(ctx, section, a, b, y, title_color);
  const float p = ctx.pitch;
  float k = 0;
  for (const Row& r : rows) {
    const float top = y + (kRowsTop + kRowPitch * k) * p;
    const RectF box{a, top, b, top + kRowHeight * p};
    const paint::RowText label{r.label.pick(), ctx.label, paint::COLOR_TEXT_DIM};
    // The section fits (section_fits): the row with its value, else with its short value.
    const bool whole = r.short_value.empty() ||
                       paint::label_and_value_fit(box, label, {r.value, ctx.value, r.color});
    paint::draw_label_and_value(*ctx.target, box, label,
                                {whole ? r.value : r.short_value, ctx.value, r.color});
    k += 1;
  }
  return y + (kRowsTop + kRowPitch * k + kSectionGap) * p;
}

// The consumption entries switched on, in their grid order.
struct ConsumptionEntry {
  std::string_view label;
  float litres;
};

std::vector<ConsumptionEntry> consumption_entries(const FuelSectionContext& ctx) {
  const omb::RuntimeSnapshot& s = *ctx.snapshot;
  const ConsumptionFlags& on = ctx.consumption;
  const struct {
    bool shown;
    ConsumptionEntry entry;
  } all[] = {
      {on.current, {"CURR", s.fuel_smoothed_per_lap_liters}},
      {on.avg3, {"AVG3", s.fuel_avg_3_laps}},
      {on.avg10, {"AVG10", s.fuel_avg_10_laps}},
      {on.max, {"MAX", s.fuel_max_per_lap_liters}},
      {on.min, {"MIN", ctx.history_min}},
      {on.last, {"LAST", s.fuel_last_lap_liters}},
      {on.qual, {"QUAL", s.fuel_qual_per_lap_liters}},
  };
  std::vector<ConsumptionEntry> out;
  for (const auto& e : all) {
    if (e.shown) out.push_back(e.entry);
  }
  return out;
}

// The box of grid entry t in a section from a to b at y, in `columns` columns (1 or 2). A value
// in the left column ends kColumnGap (scaled) before the right column's label.
RectF consumption_box(const FuelSectionContext& ctx, float a, float b, float y, int t, int columns) {
  const float p = ctx.pitch;
  const float top = y + (kRowsTop + kGridPitch * static_cast<float>(t / columns)) * p;
  if (columns == 1) return RectF{a, top, b, top + kGridHeight * p};
  const float h = (b - a) / 2;
  const bool left = t % 2 == 0;
  return RectF{left ? a : a + h, top, left ? a + h - kColumnGap * ctx.scale : b,
               top + kGridHeight * p};
}

int consumption_columns(const FuelSectionContext& ctx, float a, float b,
                        const std::vector<ConsumptionEntry>& entries) {
  for (std::size_t t = 0; t < entries.size(); ++t) {
    const RectF box = consumption_box(ctx, a, b, 0, static_cast<int>(t), 2);
    const float need = draw2d::text_width(ctx.small_label, entries[t].label) + paint::kLabelValueGap +
                       draw2d::text_width(ctx.small_value, volume_text(entries[t].litres, ctx.unit));
    if (need > box.width()) return 1;
  }
  return 2;
}

float consumption_height(const FuelSectionContext& ctx, float a, float b) {
  const std::vector<ConsumptionEntry> entries = consumption_entries(ctx);
  if (entries.empty()) return (kRowsTop + kSectionGap) * ctx.pitch;
  const std::size_t columns = static_cast<std::size_t>(consumption_columns(ctx, a, b, entries));
  const auto rows = static_cast<float>((entries.size() + columns - 1) / columns);
  return (kRowsTop + kGridPitch * rows + kSectionGap) * ctx.pitch;
}

float paint_consumption(const FuelSectionContext& ctx, float a, float b, float y) {
  draw_title(ctx, FuelSection::kConsumption, a, b, y, paint::COLOR_TEXT_DIM);
  const std::vector<ConsumptionEntry> entries = consumption_entries(ctx);
  const int columns = consumption_columns(ctx, a, b, entries);
  for (std::size_t t = 0; t < entries.size(); ++t) {
    const std::string value = volume_text(entries[t].litres, ctx.unit);
    const RectF box = consumption_box(ctx, a, b, y, static_cast<int>(t), columns);
    paint::draw_label_and_value(*ctx.target, box,
                                {entries[t].label, ctx.small_label, paint::COLOR_TEXT_DIM},
                                {value, ctx.small_value, paint::COLOR_TEXT});
  }
  return y + consumption_height(ctx, a, b);
}

// The history's entries end here; their differences follow.
float history_split(float a, float b) { return a + 0.66f * (b - a); }

// Whether every history row keeps its entry (and the newest its label) between a and b.
bool history_fits(const FuelSectionContext& ctx, float a, float b) {
  if (ctx.history_rows < 1 || ctx.history_count < 1) return true;  // draws nothing
  const std::int64_t r = std::min(ctx.history_rows, ctx.history_count);
  const RectF box{a, 0, history_split(a, b), kGridPitch * ctx.pitch};
  for (std::int64_t i = 0; i < r; ++i) {
    const float entry = ctx.snapshot->fuel_history_liters[static_cast<std::size_t>(ctx.history_count - r + i)];
    const std::string_view label = i == r - 1 ? (overlay_language_spanish() ? "últ." : "last") : "";
    if (!paint::label_and_value_fit(box, {label, ctx.small_label, paint::COLOR_TEXT_DIM},
                                    {volume_text(entry, ctx.unit), ctx.small_value, paint::COLOR_TEXT})) {
      return false;
    }
  }
  return true;
}

float paint_history(const FuelSectionContext& ctx, float a, float b, float y) {
  if (ctx.history_rows < 1 || ctx.history_count < 1) return y;
  draw_title(ctx, FuelSection::kHistory, a, b, y, paint::COLOR_TEXT_DIM);
  const omb::RuntimeSnapshot& s = *ctx.snapshot;
  const std::int64_t r = std::min(ctx.history_rows, ctx.history_count);
  const float c2 = history_split(a, b);
  const float p = ctx.pitch;
  const bool es = overlay_language_spanish();
  auto entry_at = [&](std::int64_t i) {
    return s.fuel_history_liters[static_cast<std::size_t>(ctx.history_count - r + i)];
  };
  // The differences keep a gap after the entries; the whole column is left out when one of
  // them does not fit it (a large font in a narrow column).
  bool differences = true;
  for (std::int64_t i = 0; i < r && differences; ++i) {
    const std::string text = difference_text(entry_at(i) - s.fuel_per_lap_liters, ctx.unit);
    differences = draw2d::text_width(ctx.small_value, text) + kColumnGap * ctx.scale <= b - c2;
  }
  for (std::int64_t i = 0; i < r; ++i) {
    const float entry = entry_at(i);
    const float top = y + (kRowsTop + kGridPitch * static_cast<float>(i)) * p;
    const float bottom = top + kGridPitch * p;
    // The newest row's label, at the left, gives way to its entry.
    const std::string_view label = i == r - 1 ? (es ? "últ." : "last") : "";
    paint::draw_label_and_value(*ctx.target, RectF{a, top, c2, bottom},
                                {label, ctx.small_label, paint::COLOR_TEXT_DIM},
                                {volume_text(entry, ctx.unit), ctx.small_value, paint::COLOR_TEXT});
    if (!differences) continue;
    const float diff = entry - s.fuel_per_lap_liters;
    draw2d::draw_text(*ctx.target, difference_text(diff, ctx.unit), ctx.small_value,
                      RectF{c2, top, b, bottom}, diff > 0 ? paint::COLOR_RED : paint::COLOR_GREEN);
  }
  return y + (kRowsTop + kGridPitch * static_cast<float>(r) + kSectionGap) * p;
}

// The target consumption's value and colour.
Row target_row(const FuelSectionContext& ctx) {
  const omb::RuntimeSnapshot& s = *ctx.snapshot;
  const float target = s.fuel_target_per_lap_liters;
  Row row{{"Consumption", "Consumo"}, "—", paint::COLOR_TEXT};
  if (std::isnan(target)) return row;
  row.value = fmt::format("{} ({})", volume_text(target, ctx.unit),
                          signed_volume_text(target - s.fuel_per_lap_liters, ctx.unit));
  // In a narrow column the target stands alone, as the level line's level does.
  row.short_value = volume_text(target, ctx.unit);
  row.color = target >= s.fuel_per_lap_liters ? paint::COLOR_GREEN : paint::COLOR_RED;
  return row;
}

Row at_finish_row(const FuelSectionContext& ctx) {
  const float v = ctx.snapshot->fuel_at_finish_liters;
  if (!std::isfinite(v)) return {{"Remaining", "Sobrante"}, "—", paint::COLOR_TEXT};
  return {{"Remaining", "Sobrante"}, signed_volume_text(v, ctx.unit),
          v >= 0 ? paint::COLOR_GREEN : paint::COLOR_RED};
}

Row confidence_row(std::int32_t confidence) {
  const Texts label{"Level", "Nivel"};
  const bool es = overlay_language_spanish();
  switch (confidence) {
    case 3: return {label, es ? "alta" : "high", paint::COLOR_GREEN};
    case 2: return {label, es ? "media" : "medium", paint::COLOR_ACCENT};
    case 1: return {label, es ? "baja" : "low", FUEL_AMBER};
    default: return {label, es ? "muy baja" : "very low", paint::COLOR_RED};
  }
}

std::string pit_window_text(std::int32_t pit_lap, std::int32_t close_lap) {
  return pit_lap >= 1 ? fmt::format("L{}–L{}", pit_lap, close_lap) : std::string("—");
}

std::string earliest_text(std::int32_t open_lap) {
  return open_lap >= 1 ? fmt::format("L{}", open_lap) : std::string("—");
}

}  // namespace

namespace {

// The rows of a section of label and value rows (all but consumption and history) and its
// title's colour.
struct RowSection {
  std::vector<Row> rows;
  Color title = paint::COLOR_TEXT_DIM;
};

// The rows of each section of label and value rows, as row_section builds them (0 for the
// consumption and history sections): what its height is worked out from without its texts.
constexpr std::array<int, kFuelSectionCount> kSectionRows = {2, 0, 2, 1, 3, 1, 1, 1, 0};

RowSection row_section(const FuelSectionContext& ctx, FuelSection section) {
  const omb::RuntimeSnapshot& s = *ctx.snapshot;
  switch (section) {
    case FuelSection::kLapsRemaining:
      return {{{{"To go", "Restantes"},
                ctx.laps_remaining_valid ? laps_text(s.fuel_laps_remaining) : "—"},
               {{"On fuel", "Con fuel"}, laps_text(s.fuel_laps_in_tank)}}};
    case FuelSection::kPitWindow:
      // The planned stop is the engine's next lap: the lap after the current one.
      return {{{{"Pit", "Parar"}, pit_window_text(s.fuel_next_lap, s.pit_window_close_lap)},
               {{"Earliest", "Más pronto"}, earliest_text(s.pit_window_open_lap)}}};
    case FuelSection::kFuelRequired:
      return {{ctx.to_add ? Row{{"To add", "A añadir"}, volume_text(s.pit_fuel_to_add_liters, ctx.unit)}
                          : Row{{"To finish", "Hasta meta"}, volume_text(s.fuel_needed, ctx.unit)}},
              s.fuel_enough_to_finish == 0 ? paint::COLOR_RED : paint::COLOR_TEXT_DIM};
    case FuelSection::kStrategy:
      return {{{{"Stops", "Paradas"}, fmt::format("{}", std::max(s.fuel_stops_needed, 0))},
               {{"Add", "Añadir"}, volume_text(s.pit_fuel_to_add_liters, ctx.unit)},
               {{"Laps/stint", "Vueltas/stint"}, laps_text(ctx.laps_per_tank)}}};
    case FuelSection::kTargetConsumption:
      return {{target_row(ctx)}};
    case FuelSection::kFuelAtFinish:
      return {{at_finish_row(ctx)}};
    case FuelSection::kConfidence:
      return {{confidence_row(s.fuel_confidence)}};
    case FuelSection::kConsumption:
    case FuelSection::kHistory:
      break;
  }
  return {};
}

// Whether a row of the section from a to b keeps its label (whole or cut) and its value (or
// its short value).
bool row_fits(const FuelSectionContext& ctx, const Row& r, float a, float b) {
  const RectF box{a, 0, b, kRowHeight * ctx.pitch};
  const paint::RowText label{r.label.pick(), ctx.label, paint::COLOR_TEXT_DIM};
  return paint::label_and_value_fit(box, label, {r.value, ctx.value, r.color}) ||
         (!r.short_value.empty() &&
          paint::label_and_value_fit(box, label, {r.short_value, ctx.value, r.color}));
}

}  // namespace

bool section_fits(const FuelSectionContext& ctx, FuelSection section, float a, float b) {
  switch (section) {
    case FuelSection::kConsumption: {
      const std::vector<ConsumptionEntry> entries = consumption_entries(ctx);
      if (entries.empty()) return true;  // its title alone, as the section is defined
      const int columns = consumption_columns(ctx, a, b, entries);
      for (std::size_t t = 0; t < entries.size(); ++t) {
        if (!paint::label_and_value_fit(consumption_box(ctx, a, b, 0, static_cast<int>(t), columns),
                                        {entries[t].label, ctx.small_label, paint::COLOR_TEXT_DIM},
                                        {volume_text(entries[t].litres, ctx.unit), ctx.small_value,
                                         paint::COLOR_TEXT})) {
          return false;
        }
      }
      return true;
    }
    case FuelSection::kHistory:
      return history_fits(ctx, a, b);
    default: {
      const RowSection rs = row_section(ctx, section);
      return std::all_of(rs.rows.begin(), rs.rows.end(),
                         [&](const Row& r) { return row_fits(ctx, r, a, b); });
    }
  }
}

float paint_section(const FuelSectionContext& ctx, FuelSection section, float a, float b,
                    float y) {
  switch (section) {
    case FuelSection::kConsumption:
      return paint_consumption(ctx, a, b, y);
    case FuelSection::kHistory:
      return paint_history(ctx, a, b, y);
    default: {
      const RowSection rs = row_section(ctx, section);
      return draw_rows(ctx, section, a, b, y, rs.rows, rs.title);
    }
  }
}

float section_height(const FuelSectionContext& ctx, FuelSection section, float left, float right) {
  switch (section) {
    case FuelSection::kConsumption:
      return consumption_height(ctx, left, right);
    case FuelSection::kHistory: {
      if (ctx.history_rows < 1 || ctx.history_count < 1) return 0;
      const auto r = static_cast<float>(std::min(ctx.history_rows, ctx.history_count));
      return (kRowsTop + kGridPitch * r + kSectionGap) * ctx.pitch;
    }
    default: {
      const auto n = static_cast<float>(kSectionRows[static_cast<std::size_t>(section)]);
      return (kRowsTop + kRowPitch * n + kSectionGap) * ctx.pitch;
    }
  }
}

std::int64_t history_rows_that_fit(const FuelSectionContext& ctx, float top, float bottom) {
  const float rows = std::floor(((bottom - top) / ctx.pitch - kRowsTop) / kGridPitch);
  return rows >= 1 ? platform::saturating_cast<std::int64_t>(rows) : 0;
}

float section_gap(const FuelSectionContext& ctx) { return kSectionGap * ctx.pitch; }

std::string volume_text(float litres, FuelUnit unit) {
  if (!std::isfinite(litres)) return "—";
  return fmt::format("{:.2f} {}", in_unit(litres, unit), unit.text);
}

std::string signed_volume_text(float litres, FuelUnit unit) {
  if (!std::isfinite(litres)) return "—";
  return fmt::format("{:+.2f} {}", in_unit(litres, unit), unit.text);
}

std::string laps_text(float laps) {
  if (!std::isfinite(laps)) return "—";
  return fmt::format("{:.1f}", laps);
}

std::string difference_text(float litres, FuelUnit unit) {
  if (!std::isfinite(litres)) return "—";
  return fmt::format("{:+.2f}", in_unit(litres, unit));
}

}  // namespace qv::fuel
