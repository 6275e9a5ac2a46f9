// The SessionTimer overlay's painter: the time left in large figures, under it the session state
// with the laps left (or the estimated race length), then the player's incident count.

#include "qv_overlays/src/painters/sessiontimer.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fmt/format.h"
#include "qv_overlays/src/draw/formatters.h"
#include "qv_overlays/src/paint/leaderboard_common.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/painters.h"

namespace qv::sessiontimer {

std::string_view state_word(std::int32_t session_state) {
  const bool es = overlay_language_spanish();
  switch (session_state) {
    case 1: return es ? "AL COCHE" : "GET IN CAR";
    case 2: return es ? "CALENTAMIENTO" : "WARMUP";
    case 3: return es ? "VUELTA FORMACIÓN" : "PARADE";
    case 4: return es ? "EN CARRERA" : "RACING";
    case 5: return es ? "BANDERA A CUADROS" : "CHECKERED";
    case 6: return es ? "ENFRIAMIENTO" : "COOLDOWN";
    default: return "—";
  }
}

std::vector<std::string> laps_forms(const omb::RuntimeSnapshot& s) {
  const bool es = overlay_language_spanish();
  const std::string_view laps_left = es ? "vueltas" : "laps left";
  const leaderboard_common::RaceEstimate e = leaderboard_common::race_estimate(s);
  std::vector<std::string> forms;
  switch (e.kind) {
    case leaderboard_common::RaceEstimate::kLapsKnown:
      forms.push_back(fmt::format("{} {} ({})", e.laps_remaining, laps_left, e.total_laps));
      forms.push_back(fmt::format("{} {}", e.laps_remaining, laps_left));
      break;
    case leaderboard_common::RaceEstimate::kEstimated: {
      const std::string length = fmt::format("≈{:.1f} {}", e.estimate, es ? "vueltas" : "laps");
      forms.push_back(fmt::format("{} (P1) · {} {}", length, es ? "vuelta" : "lap", s.player_lap));
      forms.push_back(length + " (P1)");
      forms.push_back(length);
      break;
    }
    case leaderboard_common::RaceEstimate::kUnknown:
      if (s.session_laps_remain < 0) return {std::string(es ? "por tiempo" : "timed")};
      forms.push_back(fmt::format("{} {}", s.session_laps_remain, laps_left));
      break;
  }
  // A count's words after its first, from the last: "12 laps…". The count keeps its first
  // word: a figure alone ("12…") would read as a figure cut short.
  const std::string last = forms.back();
  const std::size_t count_end = last.find(' ');
  if (count_end == std::string::npos) return forms;
  for (std::size_t end = last.rfind(' '); end != std::string::npos && end > count_end;
       end = last.rfind(' ', end - 1)) {
    forms.push_back(last.substr(0, end) + "…");
  }
  return forms;
}

std::string laps_text(const omb::RuntimeSnapshot& s) { return laps_forms(s).front(); }

std::string state_line(const omb::RuntimeSnapshot& s) {
  return fmt::format("{} · {}", state_word(s.session_state), laps_text(s));
}

namespace {

using draw2d::RectF;
using draw2d::TextLayoutMode;

constexpr float kClockHeight = 40.0f;
constexpr float kClockStep = 44.0f;
constexpr float kLineHeight = 20.0f;
constexpr float kLineStep = 22.0f;

struct Options {
  bool compact;          // no state line
  bool show_incidents;

  explicit Options(const OverlayOptions& o)
      : compact(overlay_option_bool(o, "compact", false)),
        show_incidents(overlay_option_bool(o, "showIncidents", true)) {}
};

// `word` as it fits `room` in `format`: whole, else its first characters and an ellipsis, as
// many as fit and at least one; empty when not even that fits.
std::string fitted_state_word(const draw2d::TextFormatRef& format, std::string_view word, float room) {
  if (draw2d::text_width(format, word) <= room) return std::string(word);
  for (std::size_t n = draw2d::char_count(word); n-- > 1;) {
    std::string cut = std::string(draw2d::leading_chars(word, n));
    // No space before the ellipsis: "VUELTA…", not "VUELTA …".
    while (!cut.empty() && cut.back() == ' ') cut.pop_back();
    cut += "…";
    if (draw2d::text_width(format, cut) <= room) return cut;
  }
  return {};
}

struct Formats {
  draw2d::TextFormatRef clock, line;
  // The lines stay on one line, never wrapped over the line below.
  explicit Formats(float s)
      : clock(draw2d::text_format("Barlow", 30 * s, 700, TextLayoutMode::SingleLine, false)),
        line(draw2d::text_format("Inter", 13 * s, 600, TextLayoutMode::SingleLineEllipsis, false)) {}
};

// The state line as it fits `room`: the state word whole, with the longest form of the laps text
// that fits beside it (the race's total goes first, then the rest, a figure never cut); the word
// alone when none does; the word cut with an ellipsis only where it does not fit alone.
std::string fitted_state_line(const draw2d::TextFormatRef& format, const omb::RuntimeSnapshot& s,
                              float room) {
  const std::string_view word = state_word(s.session_state);
  for (const std::string& laps : laps_forms(s)) {
    std::string line = fmt::format("{} · {}", word, laps);
    if (draw2d::text_width(format, line) <= room) return line;
  }
  return fitted_state_word(format, word, room);
}

void draw_state_line(draw2d::Canvas& target, const Formats& fm, const omb::RuntimeSnapshot& s,
                     RectF box) {
  const std::string line = fitted_state_line(fm.line, s, box.width());
  if (!line.empty()) draw2d::draw_text(target, line, fm.line, box, paint::COLOR_TEXT_DIM);
}

// Whether a line of `text` from `top` ends inside the window: each line is drawn only when it
// does, and the lines under one that does not are left out with it (a large font in a small
// window).
bool line_fits(const paint::PaintFrame& f, float top, const draw2d::TextFormatRef& format,
               std::string_view text) {
  return top + draw2d::text_extent(format, text).height <= f.height;
}

// How many of the lines the options ask for (the clock, the state line, the incidents line) fit
// the window, each under the one before: the lines paint_session_timer draws, from their fonts
// and places alone.
int lines_that_fit(const paint::PaintFrame& f, const Options& opt, const Formats& fm) {
  const float ls = std::max(1.0f, f.scale);
  float y = f.content_top;
  if (!line_fits(f, y, fm.clock, "00:00")) return 0;
  y += kClockStep * ls;
  int n = 1;
  if (!opt.compact) {
    if (!line_fits(f, y, fm.line, "RACING")) return n;
    ++n;
    y += kLineStep * ls;
  }
  if (opt.show_incidents && line_fits(f, y, fm.line, "Incidents 0x")) ++n;
  return n;
}

}  // namespace
}  // namespace qv::sessiontimer

namespace qv::paint {

int session_timer_value_shown(const PaintFrame& f, PainterState& /*state*/) {
  using namespace sessiontimer;
  return lines_that_fit(f, Options(f.options), Formats(f.scale));
}

void paint_session_timer(const PaintFrame& f, PainterState& /*state*/) {
  using namespace sessiontimer;
  const Options opt(f.options);
  const Formats fmt_(f.scale);
  const omb::RuntimeSnapshot& s = f.snapshot;
  const float w = f.width;
  float y = f.content_top;
  const float ls = std::max(1.0f, f.scale);  // the pitches grow with the fonts, never shrink
  auto fits = [&f](float top, const draw2d::TextFormatRef& format, std::string_view text) {
    return line_fits(f, top, format, text);
  };

  const std::string clock = draw2d::format_clock(s.session_time_remain);
  if (!fits(y, fmt_.clock, clock)) return;
  draw2d::draw_text(f.target, clock, fmt_.clock, RectF{16, y, w - 16, y + kClockHeight * ls},
                    COLOR_TEXT);
  y += kClockStep * ls;

  if (!opt.compact) {
    if (!fits(y, fmt_.line, state_line(s))) return;
    draw_state_line(f.target, fmt_, s, RectF{16, y, w - 16, y + kLineHeight * ls});
    y += kLineStep * ls;
  }

  if (opt.show_incidents && s.incidents >= 0) {
    const std::string text =
        fmt::format("{} {}x", overlay_language_spanish() ? "Incidentes" : "Incidents", s.incidents);
    if (!fits(y, fmt_.line, text)) return;
    draw2d::draw_text(f.target, text, fmt_.line, RectF{16, y, w - 16, y + kLineHeight * ls},
                      COLOR_TEXT_DIM);
  }
}

}  // namespace qv::paint
