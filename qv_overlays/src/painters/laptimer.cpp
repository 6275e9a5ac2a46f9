// The LapTimer overlay's painter: labelled rows of the player's lap times (running, predicted,
// last, best, all-time best, delta) and under them the laps of this session as a list or as a
// bar chart. The history lives in LapTimerState and starts afresh with each session.

#include "qv_overlays/src/painters/laptimer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string_view>

#include "fmt/format.h"
#include "qv_overlays/src/draw/formatters.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/painters.h"

namespace qv::laptimer {

void LapHistory::push(LapRecord r) {
  if (count_ == kHistoryCapacity) {
    start_ = (start_ + 1) % kHistoryCapacity;
    --count_;
  }
  ring_[(start_ + count_) % kHistoryCapacity] = r;
  ++count_;
}

const LapRecord& LapHistory::at(std::size_t i) const {
  return ring_.at((start_ + i) % kHistoryCapacity);
}

float LapHistory::best() const {
  if (count_ == 0) return 0.0f;
  float best = at(0).time;
  for (std::size_t i = 1; i < count_; ++i) best = std::min(best, at(i).time);
  return best;
}

namespace {
bool valid_lap_time(float t) { return std::isfinite(t) && t > 0.0f; }
}  // namespace

void track_lap(LapTimerState& st, std::int32_t player_lap, float last_lap, double session_time) {
  bool restart = !st.lap_known;
  if (st.lap_known && player_lap > st.lap) {
    if (valid_lap_time(last_lap)) st.history.push(LapRecord{st.lap, last_lap});
    restart = true;
  } else if (st.lap_known && player_lap < st.lap) {
    st.history.clear();
    restart = true;
  }
  if (restart) {
    st.lap_start = session_time;
    st.lap_start_known = true;
  }
  st.lap_known = true;
  st.lap = player_lap;
}


std::optional<float> session_fastest(const omb::RuntimeSnapshot& s) {
  std::optional<float> best;
  for (const omb::SnapshotCar& c : paint::snapshot_cars(s)) {
    if (valid_lap_time(c.best_lap_time) && (!best || c.best_lap_time < *best)) {
      best = c.best_lap_time;
    }
  }
  return best;
}

draw2d::Color current_color(double elapsed, std::optional<float> fastest, float best_lap_time) {
  if (fastest && elapsed < *fastest) return paint::COLOR_PURPLE;
  if (valid_lap_time(best_lap_time) && elapsed < best_lap_time) return paint::COLOR_GREEN;
  return paint::COLOR_TEXT;
}

std::string delta_text(double delta) {
  return delta > 0.0 ? fmt::format("+{:.3f}", delta) : fmt::format("{:.3f}", delta);
}

std::string all_time_text(double seconds) {
  if (!std::isfinite(seconds) || std::fabs(seconds) > FLT_MAX) return "--";
  return draw2d::format_lap_time(static_cast<float>(seconds));
}

std::vector<LapRecord> shown_laps(const LapHistory& h, std::int64_t rows, bool reverse) {
  const std::size_t n =
      std::min(h.size(), static_cast<std::size_t>(std::clamp<std::int64_t>(rows, 0, 50)));
  std::vector<LapRecord> out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) out.push_back(h.at(h.size() - 1 - k));  // newest first
  if (reverse) std::reverse(out.begin(), out.end());
  return out;
}

float chart_bar_length(float time, float lo, float hi, float room) {
  const float range = hi - lo > 0.001f ? hi - lo : 0.001f;
  const float f = std::clamp((time - lo) / range, 0.0f, 1.0f);
  return std::max(room * (0.2f + 0.8f * f), 3.0f);
}

namespace {

using draw2d::Color;
using draw2d::RectF;
using draw2d::TextLayoutMode;

constexpr Color kSeparator = paint::with_alpha(paint::COLOR_TEXT_DIM, 0.18f);
constexpr float kSameLap = 0.0005f;  // a lap this close to the best is the best
constexpr float kTextGap = 6.0f;     // scaled: between two texts of a history row
constexpr float kRowHeight = 22.0f;  // scaled: a main row

struct Options {
  bool show_current, show_predicted, show_last, show_best, show_all_time, show_delta;
  bool delta_from_last;  // elapsed minus the last lap instead of the simulator's delta
  std::int64_t history_rows;
  bool chart, bottom, reverse;
  double all_time_best;

  explicit Options(const OverlayOptions& o) {
    auto b = [&o](std::string_view key, bool def) { return overlay_option_bool(o, key, def); };
    show_current = b("showCurrent", true);
    show_predicted = b("showPredicted", true);
    show_last = b("showLast", true);
    show_best = b("showBest", true);
    show_all_time = b("showAllTime", false);
    show_delta = b("showDelta", true);
    delta_from_last = overlay_option_str(o, "deltaMethod", "best") == "last";
    history_rows = paint::option_int(o, "historyRows", 10, 0, 15);
    chart = overlay_option_str(o, "historyStyle", "") == "chart";
    bottom = overlay_option_str(o, "alignment", "") == "bottom";
    reverse = b("reverse", false);
    all_time_best = overlay_option_f64(o, "allTimeBestSeconds", 0.0);
  }
};

struct Formats {
  draw2d::TextFormatRef label, value, lap, time, diff;
  explicit Formats(float s)
      : label(draw2d::text_format("Inter", 12.5f * s, 600, TextLayoutMode::SingleLineEllipsis,
                                  false)),
        value(draw2d::text_format("Inter", 14 * s, 700, TextLayoutMode::SingleLine, true)),
        lap(draw2d::text_format("Inter", 11 * s, 600, TextLayoutMode::SingleLine, false)),
        time(draw2d::text_format("Inter", 11.5f * s, 700, TextLayoutMode::SingleLine, true)),
        // Right-aligned: set against the time's right edge, "1:30.644" and "0.000" read as one
        // number.
        diff(draw2d::text_format("Inter", 11 * s, 600, TextLayoutMode::SingleLine, true)) {}
};

struct Row {
  std::string value;
  std::string_view label;
  Color color;
};

// The rows whose values are there, in their fixed order.
std::vector<Row> build_rows(const Options& opt, const omb::RuntimeSnapshot& s,
                            const LapTimerState& st, float last_lap) {
  const bool es = overlay_language_spanish();
  const double elapsed = s.session_time - st.lap_start;
  const bool elapsed_valid = st.lap_start_known && std::isfinite(elapsed) && elapsed >= 0.0;
  std::vector<Row> rows;
  if (opt.show_current && elapsed_valid) {
    rows.push_back({draw2d::format_minutes_seconds(elapsed), es ? "ACTUAL" : "CURRENT",
                    current_color(elapsed, session_fastest(s), s.best_lap_time)});
  }
  if (opt.show_predicted && s.predicted_lap_time > 0.0f) {
    rows.push_back({draw2d::format_lap_time(s.predicted_lap_time), es ? "PREVISTA" : "PREDICTED",
                    paint::COLOR_ACCENT});
  }
  if (opt.show_last && valid_lap_time(last_lap)) {
    rows.push_back({draw2d::format_lap_time(last_lap), es ? "ÚLTIMA" : "LAST", paint::COLOR_TEXT});
  }
  if (opt.show_best && valid_lap_time(s.best_lap_time)) {
    rows.push_back({draw2d::format_lap_time(s.best_lap_time), es ? "MEJOR" : "BEST",
                    paint::COLOR_GREEN});
  }
  if (opt.show_all_time && opt.all_time_best > 0.0) {
    rows.push_back({all_time_text(opt.all_time_best), es ? "HISTÓRICA" : "ALL-TIME",
                    paint::COLOR_PURPLE});
  }
  std::optional<double> delta;
  if (opt.delta_from_last) {
    if (valid_lap_time(last_lap) && elapsed_valid) delta = elapsed - last_lap;
  } else if (std::isfinite(s.delta)) {
    delta = s.delta;
  }
  if (opt.show_delta && delta) {
    rows.push_back({delta_text(*delta), "DELTA",
                    *delta > 0.0 ? paint::COLOR_BAD : paint::COLOR_GOOD});
  }
  return rows;
}

// The main rows the options ask for (each drawn when its value is there).
int rows_asked(const Options& opt) {
  const bool all_time = opt.show_all_time && opt.all_time_best > 0.0;
  return opt.show_current + opt.show_predicted + opt.show_last + opt.show_best + all_time +
         opt.show_delta;
}

bool is_best(float time, float best) { return best > 0.0f && std::fabs(time - best) < kSameLap; }

// The rows from `y` down, each only when it ends above `bottom` (the rows after the first that
// does not are left out too).
void draw_rows(draw2d::Canvas& target, const Formats& fm, const std::vector<Row>& rows, float w,
               float row_h, float bottom, float& y) {
  for (const Row& r : rows) {
    if (y + row_h > bottom) return;
    paint::draw_label_and_value(target, RectF{16, y, w - 16, y + row_h},
                                {r.label, fm.label, paint::COLOR_TEXT_DIM}, {r.value, fm.value, r.color});
    y += row_h;
  }
}

// The history as a list: a lap's row only when it ends above `bottom` and its time ends clear of
// its lap number; the difference to the best only when it also starts clear of the time.
void draw_history_list(draw2d::Canvas& target, const Formats& fm,
                       const std::vector<LapRecord>& laps, float best, float w, float row_h,
                       float s, float bottom, float y) {
  const float gap = kTextGap * s;
  for (const LapRecord& lap : laps) {
    if (y + row_h > bottom) return;
    const std::string number = fmt::format("L{}", lap.lap);
    const std::string time = draw2d::format_lap_time(lap.time);
    const float time_left = 0.72f * w - draw2d::text_width(fm.time, time);
    if (16 + draw2d::text_width(fm.lap, number) + gap > time_left) return;
    draw2d::draw_text(target, number, fm.lap, RectF{16, y, 0.3f * w, y + row_h}, paint::COLOR_TEXT_DIM);
    draw2d::draw_text(target, time, fm.time, RectF{0.3f * w, y, 0.72f * w, y + row_h},
                      is_best(lap.time, best) ? paint::COLOR_GREEN : paint::COLOR_TEXT);
    if (best > 0.0f) {
      const float d = lap.time - best;
      const std::string diff = delta_text(d);
      if (0.72f * w + gap <= w - 16 - draw2d::text_width(fm.diff, diff)) {
        draw2d::draw_text(target, diff, fm.diff, RectF{0.72f * w, y, w - 16, y + row_h},
                          std::fabs(d) < kSameLap ? paint::COLOR_GREEN : paint::COLOR_TEXT_DIM);
      }
    }
    y += row_h;
  }
}

// The history as bars: a lap's row only when it ends above `bottom`.
void draw_history_chart(draw2d::Canvas& target, const Formats& fm,
                        const std::vector<LapRecord>& laps, float best, float w, float s,
                        float row_h, float bottom, float y) {
  if (laps.empty()) return;
  float lo = laps.front().time;
  float hi = lo;
  for (const LapRecord& lap : laps) {
    lo = std::min(lo, lap.time);
    hi = std::max(hi, lap.time);
  }
  const float lx = 34 * s + 16;
  const float room = std::max(w - 16 - lx, 4.0f);
  const float thickness = 0.55f * row_h;
  for (const LapRecord& lap : laps) {
    if (y + row_h > bottom) return;
    draw2d::draw_text(target, fmt::format("L{}", lap.lap), fm.lap, RectF{16, y, lx, y + row_h},
                      paint::COLOR_TEXT_DIM);
    const float top = y + (row_h - thickness) * 0.5f;
    const float len = chart_bar_length(lap.time, lo, hi, room);
    target.fill_rounded_rect(RectF{lx, top, lx + len, top + thickness}, 2, 2,
                             is_best(lap.time, best) ? paint::COLOR_GREEN : paint::COLOR_ACCENT);
    y += row_h;
  }
}

}  // namespace
}  // namespace qv::laptimer

namespace qv::paint {

// The main rows that fit the content (the history under them does not count: the title stays
// where only laps of the history would take its room).
int lap_timer_value_shown(const PaintFrame& f, PainterState& /*state*/) {
  using namespace laptimer;
  const int asked = rows_asked(Options(f.options));
  const float row_h = kRowHeight * f.scale;
  const float bottom = f.height - 16;
  int rows = 0;
  for (float y = f.content_top; rows < asked && y + row_h <= bottom; y += row_h) ++rows;
  return rows;
}

void paint_lap_timer(const PaintFrame& f, PainterState& state) {
  using namespace laptimer;
  LapTimerState& st = state.session_record<LapTimerState>(f.snapshot);
  const omb::RuntimeSnapshot& s = f.snapshot;
  const omb::SnapshotCar* player = player_car(s);
  const float last_lap = player ? player->last_lap_time : std::nanf("");
  track_lap(st, s.player_lap, last_lap, s.session_time);

  const Options opt(f.options);
  const Formats fm(f.scale);
  const std::vector<Row> rows = build_rows(opt, s, st, last_lap);
  const std::vector<LapRecord> laps = shown_laps(st.history, opt.history_rows, opt.reverse);
  const float best = st.history.best();

  const float row_h = kRowHeight * f.scale;
  const float lap_h = 18 * f.scale;
  const float gap = !rows.empty() && !laps.empty() ? 10 * f.scale : 0.0f;
  float y = f.content_top;
  if (opt.bottom) {
    const float block = static_cast<float>(rows.size()) * row_h + gap +
                        static_cast<float>(laps.size()) * lap_h;
    const float room = std::max(0.0f, f.height - f.content_top - 16);
    y = std::max(f.content_top, f.content_top + room - block);
  }

  // Above scale 1 the rows grow with the font while the window may not: what would end past the
  // content's bottom is left out, row by row.
  const float bottom = f.height - 16;
  const float rows_end = y + static_cast<float>(rows.size()) * row_h;
  draw_rows(f.target, fm, rows, f.width, row_h, bottom, y);
  if (y < rows_end || y + gap + lap_h > bottom) return;  // no room for a lap under the rows
  if (gap > 0) {
    f.target.draw_line({16, y + gap / 2}, {f.width - 16, y + gap / 2}, kSeparator, 1);
    y += gap;
  }
  if (opt.chart) {
    draw_history_chart(f.target, fm, laps, best, f.width, f.scale, lap_h, bottom, y);
  } else {
    draw_history_list(f.target, fm, laps, best, f.width, lap_h, f.scale, bottom, y);
  }
}

}  // namespace qv::paint
