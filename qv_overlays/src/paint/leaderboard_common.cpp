/*
 * Supplies the calculations and drawing steps that leaderboards have in common, from the race
 * length and session bars to status glyphs, licence badges, rating figures and row motion. The
 * strip and header painters take a y and return the y where the next part starts, adding the same
 * room that their room functions report to a layout. Texts are measured before they are drawn, and
 * one that does not fit is shortened or left out. Radio times and row positions persist in objects
 * the caller passes in, while irating_changes keeps its last result per thread.
 */
#include "qv_overlays/src/paint/leaderboard_common.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "platform/numeric.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/draw/icons_overlays.h"
#include "qv_overlays/src/draw/formatters.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/paint/info_bar.h"

namespace qv::leaderboard_common {

using draw2d::Canvas;
using draw2d::Color;
using draw2d::PointF;
using draw2d::RectF;
using draw2d::TextLayoutMode;

// ---- Race estimate --------------------------------------------------------------------------

RaceEstimate race_estimate(const omb::RuntimeSnapshot& s) {
  // The cases below run from a known lap total, to a known number of laps left, to an estimate
  // from time and pace. When none applies, the result stays as default constructed.
  const omb::SnapshotCar* leader = nullptr;
  for (const omb::SnapshotCar& c : paint::snapshot_cars(s)) {
    if (c.position == 1) {
      leader = &c;
      break;
    }
  }
  const omb::SnapshotCar* player = paint::player_car(s);
  // The leader's laps come before the player's, and a last lap before a best one. Each test is `>
  // 0`, which is false for NaN too, so an unusable time falls through to the next source. A pace
  // of 0 means that none was found.
  float pace = 0.0f;
  if (leader && leader->last_lap_time > 0.0f) {
    pace = leader->last_lap_time;
  } else if (leader && leader->best_lap_time > 0.0f) {
    pace = leader->best_lap_time;
  } else if (player && player->last_lap_time > 0.0f) {
    pace = player->last_lap_time;
  } else if (player && player->best_lap_time > 0.0f) {
    pace = player->best_lap_time;
  }

  RaceEstimate e;
  if (s.session_laps_total > 0) {
    e.kind = RaceEstimate::kLapsKnown;
    e.total_laps = s.session_laps_total;
    // The snapshot's own count wins when it has one. The subtraction runs in 64 bits, so a
    // negative player_lap cannot overflow it, and a player beyond the total gets 0: total 20 on
    // lap 21 gives max(0, -1).
    e.laps_remaining = s.session_laps_remain >= 0
                           ? s.session_laps_remain
                           : std::max<std::int64_t>(0, std::int64_t{e.total_laps} - s.player_lap);
    return e;
  }
  if (s.session_laps_remain >= 0) {
    e.kind = RaceEstimate::kLapsKnown;
    e.laps_remaining = s.session_laps_remain;
    // With 5 laps left on lap 12 the total is 17. A negative lap counts as 0, and the sum is made
    // in 64 bits and capped before it is narrowed.
    const std::int64_t total = std::int64_t{s.session_laps_remain} + std::max(s.player_lap, 0);
    e.total_laps = static_cast<std::int32_t>(
        std::min<std::int64_t>(total, std::numeric_limits<std::int32_t>::max()));
    return e;
  }
  // pace > 1 is false for NaN; the time test keeps a negative or non-finite time out.
  if (pace > 1.0f && leader && leader->lap > 0 && std::isfinite(s.session_time_remain) &&
      s.session_time_remain >= 0.0) {
    // clamp lets NaN through, because both of its comparisons are false; the isnan test in the sum
    // turns it into 0.
    const float frac = std::clamp(leader->lap_dist_pct, 0.0f, 1.0f);
    // The laps that fit into the time left, plus the laps the leader has completed and the part of
    // the current one. With 900 s left, a pace of 90 s and the leader half-way round lap 11, this
    // is 10 + 10 + 0.5 = 20.5.
    const float laps = static_cast<float>(s.session_time_remain) / pace +
                       static_cast<float>(leader->lap - 1) + (std::isnan(frac) ? 0.0f : frac);
    e.kind = RaceEstimate::kEstimated;
    e.estimate = laps;
    e.laps_remaining = platform::saturating_cast<std::int32_t>(std::ceil(laps));
    return e;
  }
  return e;
}

// An unknown length gives no text at all, even when the clock alone could be shown. The decimal
// marks an estimate: "L12/17" is a known total, "L12/20.5" an estimated one.
std::optional<std::string> race_estimate_text(const omb::RuntimeSnapshot& s) {
  const RaceEstimate e = race_estimate(s);
  const std::string clock = draw2d::format_clock(s.session_time_remain);
  switch (e.kind) {
    case RaceEstimate::kLapsKnown:
      return fmt::format("L{}/{} \u00B7 {}", s.player_lap, e.total_laps, clock);
    case RaceEstimate::kEstimated:
      return fmt::format("L{}/{:.1f} \u00B7 {}", s.player_lap, e.estimate, clock);
    case RaceEstimate::kUnknown:
      break;
  }
  return std::nullopt;
}

namespace {

// Measuring and drawing both take their format from here; if they differed, the reserved room and
// the fit test would no longer match the drawn line.
draw2d::TextFormatRef race_estimate_format(float scale) {
  return draw2d::text_format("Inter", 11.0f * scale, 600, TextLayoutMode::Aligned, true);
}

}  // namespace

// One line of text plus the margin of 2 px, times the line factor, that paint_race_estimate leaves
// beneath it.
float race_estimate_room(float scale) {
  // Any text gives the line's height; the line's own texts are measured in the same cache.
  return draw2d::text_extent(race_estimate_format(scale), "L").height + 2.0f * line_factor(scale);
}

void paint_race_estimate(Canvas& target, const omb::RuntimeSnapshot& s,
                         const OverlayOptions& options, float scale, float width, float bottom) {
  if (!overlay_option_bool(options, "showRaceEstimate", true)) return;
  const std::optional<std::string> text = race_estimate_text(s);
  // The 32 px are the side margins of 16 px each in the box below. A text that is too wide is left
  // out, not cut.
  if (!text || draw2d::text_width(race_estimate_format(scale), *text) > width - 32.0f) return;
  // The text sits on the 2 px at the bottom: its box is one line high, so the rows above may
  // end where its text begins at every scale.
  draw2d::draw_text(target, *text, race_estimate_format(scale),
                    RectF{16.0f, bottom - race_estimate_room(scale), width - 16.0f,
                          bottom - 2.0f * line_factor(scale)},
                    paint::COLOR_TEXT_DIM);
}

// ---- Session strip --------------------------------------------------------------------------

namespace {

// The strip's parts, in order.
std::vector<std::string> session_strip_parts(const omb::RuntimeSnapshot& s, bool spanish) {
  // The order is also a ranking: paint_session_strip drops parts from the end, so the incidents go
  // first and the air temperature last.
  std::vector<std::string> out;
  // emplace_back builds a string of its own from the view, so passing the temporary that
  // fmt::format returns is fine.
  auto add = [&out](std::string_view part) { out.emplace_back(part); };
  if (std::isfinite(s.air_temp_c) && s.air_temp_c != 0.0f) {
    // Rounding to an integer first keeps a minus sign off zero: -0.3 prints as 0, where a float
    // format without decimals would print -0.
    add(fmt::format("{} {}°C", spanish ? "Amb" : "Air",
                    platform::saturating_round<std::int64_t>(s.air_temp_c)));
  }
  if (std::isfinite(s.track_temp_c) && s.track_temp_c != 0.0f) {
    add(fmt::format("{} {}°C", spanish ? "Pis" : "Trk",
                    platform::saturating_round<std::int64_t>(s.track_temp_c)));
  }
  // 0 means that no car has a rating, and the part is left out.
  const std::int32_t sof = strength_of_field(s);
  if (sof > 0) add(fmt::format("SoF {}", sof));
  if (std::isfinite(s.precipitation)) {
    // Wet or dry is decided by precipitation alone. Any amount above 0 adds two parts, so 0.25
    // gives "Wet" and "Rain 25%"; a value that is not finite adds neither word.
    if (s.precipitation > 0.0f) {
      add(spanish ? "Mojado" : "Wet");
      add(fmt::format("{} {}%", spanish ? "Lluvia" : "Rain",
                      platform::saturating_round<std::int64_t>(s.precipitation * 100.0f)));
    } else {
      add(spanish ? "Seco" : "Dry");
    }
  }
  if (s.incidents >= 0) add(fmt::format("{}x", s.incidents));
  return out;
}

std::string joined_parts(std::span<const std::string> parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += "   ";
    out += part;
  }
  return out;
}

}  // namespace

std::string session_strip_text(const omb::RuntimeSnapshot& s, bool spanish) {
  return joined_parts(session_strip_parts(s, spanish));
}

// Must be asked with the same options and scale as the painter, which adds this figure to its y.
float session_strip_room(const OverlayOptions& options, float scale) {
  return overlay_option_bool(options, "showSession", true) ? 18.0f * line_factor(scale) : 0.0f;
}

float paint_session_strip(Canvas& target, const omb::RuntimeSnapshot& s,
                          const OverlayOptions& options, float scale, float width, float y) {
  if (!overlay_option_bool(options, "showSession", true)) return y;
  const auto format = draw2d::text_format("Inter", 11.0f * scale, 400, TextLayoutMode::Aligned, false);
  // One line: the parts that do not fit the width go, from the last.
  const std::vector<std::string> parts = session_strip_parts(s, overlay_language_spanish());
  std::string text;
  // Tries all parts, then one fewer each time, and stops at the first line that fits. Three parts
  // are tried as 3, 2 and 1; if even the first alone is too wide, `text` stays empty.
  for (std::size_t n = parts.size(); n > 0 && text.empty(); --n) {
    std::string line = joined_parts(std::span(parts).first(n));
    if (draw2d::text_width(format, line) <= width - 32.0f) text = std::move(line);
  }
  if (text.empty()) return y;
  const float r = line_factor(scale);
  // The box is 16 units high in a room of 18, which leaves 2 units before the next row.
  draw2d::draw_text(target, text, format, RectF{16.0f, y, width - 16.0f, y + 16.0f * r},
                    paint::COLOR_TEXT_DIM);
  return y + session_strip_room(options, scale);
}

// ---- Header and footer bars -----------------------------------------------------------------

float header_bar_room(const OverlayOptions& options, float scale) {
  // The gap of 4 px under the bar does not scale: at scale 1.5 the bar is 33 high and the room 37.
  return overlay_option_bool(options, "showHeaderBar", false) ? 22.0f * scale + 4.0f : 0.0f;
}

float paint_header_bar(Canvas& target, const omb::RuntimeSnapshot& s, const OverlayOptions& options,
                       float scale, float width, float y) {
  if (!overlay_option_bool(options, "showHeaderBar", false)) return y;
  const float h = 22.0f * scale;
  // The prefix separates this bar's switches from the footer's: "hbWind" here, "fbWind" there.
  // paint_bar needs the same prefix again to find the session time's mode.
  const auto items = info_bar::enabled_items(options, "hb");
  info_bar::paint_bar(target, RectF{16.0f, y, width - 16.0f, y + h}, items, options, "hb", s, scale);
  return y + header_bar_room(options, scale);
}

void paint_footer_bar(Canvas& target, const omb::RuntimeSnapshot& s, const OverlayOptions& options,
                      float scale, float width, float height) {
  if (!overlay_option_bool(options, "showFooterBar", false)) return;
  const float room = footer_room(scale);
  // Written as a negated comparison so that a NaN room returns as well.
  if (!(room > 0.0f)) return;
  const auto items = info_bar::enabled_items(options, "fb");
  // The bar fills its room down to a margin of 16 px at the bottom edge.
  info_bar::paint_bar(target, RectF{16.0f, height - room, width - 16.0f, height - 16.0f}, items,
                      options, "fb", s, scale);
}

// ---- Columns at fixed places -----------------------------------------------------------------

bool ColumnRoom::take(float x0, float x1) {
  // A span is refused when it comes closer than the gap to one already kept. With a gap of 4 and
  // 10 to 50 kept, 53 to 80 is refused and 54 to 80 is taken. Refused spans are not recorded, so
  // the order of calls sets which column wins.
  for (const Span& k : kept_) {
    if (x0 < k.x1 + gap_ && k.x0 < x1 + gap_) return false;
  }
  kept_.push_back({x0, x1});
  return true;
}

// ---- What a column can hold ----------------------------------------------------------------

std::string widest_digits(const draw2d::TextFormatRef& format, std::string_view shape) {
  // Finds the digit that is widest in this font and puts it in place of each 'd' in the shape, to
  // give a text as wide as any number of that form. If 8 is the widest, " d.dd" becomes " 8.88".
  // Equal widths keep the lower digit. Any 'd' is replaced, so the shape cannot contain that
  // letter as plain text.
  char widest = '0';
  float most = -1.0f;
  for (char d = '0'; d <= '9'; ++d) {
    const float w = draw2d::text_width(format, std::string_view(&d, 1));
    if (w > most) {
      most = w;
      widest = d;
    }
  }
  std::string out(shape);
  std::replace(out.begin(), out.end(), 'd', widest);
  return out;
}

// ---- Status glyphs --------------------------------------------------------------------------

std::optional<StatusGlyph> status_glyph_for(const omb::SnapshotCar& car) {
  // One glyph per car, so the order of the tests is the priority: a disqualified car in the pits
  // shows the disqualification, and surface 0 wins over on_pit_road. The flags are bits and may be
  // set together.
  const std::int32_t f = car.session_flags;
  if (f & kFlagDisqualify) return StatusGlyph::kDisqualified;
  if (f & kFlagBlack) return StatusGlyph::kBlackFlag;
  if (f & kFlagRepair) return StatusGlyph::kRepair;
  if (f & kFlagFurled) return StatusGlyph::kFurled;
  if (car.track_surface == 0) return StatusGlyph::kOffTrack;
  if (car.track_surface == 1 || car.track_surface == 2 || car.on_pit_road) {
    return StatusGlyph::kInPits;
  }
  return std::nullopt;
}

namespace {

// The status glyphs' own colours: the square, the off-track square and its mark, the repair dot.
constexpr Color kGlyphSquare = draw2d::rgb_hex(0x101314);
constexpr Color kGlyphOffTrack = draw2d::rgb_hex(0xFEC814);
constexpr Color kGlyphOffTrackMark = draw2d::rgb_hex(0x3A2C00);
constexpr Color kGlyphRepair = draw2d::rgb_hex(0xFC8A27);

}  // namespace

// The marks are fractions of `side` and grow with it, while the corner radius stays at 3 px. The
// square is filled first because the marks lie on top of it.
void draw_status_glyph(Canvas& target, StatusGlyph kind, float x, float y, float side,
                       float nudge) {
  const RectF square{x, y, x + side, y + side};
  Color fill = kGlyphSquare;
  if (kind == StatusGlyph::kOffTrack) fill = kGlyphOffTrack;
  if (kind == StatusGlyph::kInPits) fill = paint::COLOR_ACCENT;
  target.fill_rounded_rect(square, 3.0f, 3.0f, fill);
  const float s = side;
  switch (kind) {
    case StatusGlyph::kDisqualified: {
      // For a side of 20 the cross runs from 4.4 to 15.6 with strokes 2.2 thick.
      const float in = 0.22f * s;
      target.draw_line({x + in, y + in}, {x + s - in, y + s - in}, paint::COLOR_TEXT, 0.11f * s);
      target.draw_line({x + s - in, y + in}, {x + in, y + s - in}, paint::COLOR_TEXT, 0.11f * s);
      break;
    }
    case StatusGlyph::kBlackFlag:
      target.stroke_rounded_rect(square, 3.0f, 3.0f, paint::COLOR_TEXT, 0.08f * s);
      break;
    case StatusGlyph::kRepair:
      target.fill_ellipse({x + 0.5f * s, y + 0.5f * s}, 0.28f * s, 0.28f * s, kGlyphRepair);
      break;
    case StatusGlyph::kFurled:
      target.draw_line({x + 0.15f * s, y + 0.75f * s}, {x + 0.55f * s, y + 0.25f * s},
                       paint::COLOR_TEXT, 0.10f * s);
      target.draw_line({x + 0.45f * s, y + 0.85f * s}, {x + 0.85f * s, y + 0.35f * s},
                       paint::COLOR_TEXT, 0.10f * s);
      break;
    case StatusGlyph::kOffTrack: {
      const auto f = draw2d::text_format("Barlow", 0.78f * s, 700, TextLayoutMode::Aligned, false);
      // `nudge` is used by this glyph alone and raises only the top edge of the text's box. The
      // left edge at 0.36 of the side brings the narrow mark towards the middle.
      draw2d::draw_text(target, "!", f, RectF{x + 0.36f * s, y - nudge, x + s, y + s},
                        kGlyphOffTrackMark);
      break;
    }
    case StatusGlyph::kInPits: {
      const auto f = draw2d::text_format("Barlow", 0.72f * s, 700, TextLayoutMode::Aligned, false);
      draw2d::draw_text(target, "P", f, RectF{x + 0.26f * s, y, x + s, y + s}, paint::COLOR_TEXT);
      break;
    }
  }
}

// ---- Licence colours ------------------------------------------------------------------------

LicenceColors licence_colors(std::string_view licence) {
  // Only the first character that is not white space decides, so " a 4.99" gets the colours of A.
  // A blank text or an unlisted letter gives a default LicenceColors.
  std::size_t i = 0;
  while (i < licence.size() && (licence[i] == ' ' || licence[i] == '\t' || licence[i] == '\n' ||
                                licence[i] == '\r' || licence[i] == '\v' || licence[i] == '\f')) {
    ++i;
  }
  if (i == licence.size()) return {};
  char c = licence[i];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  auto make = [](std::uint32_t bg, std::uint32_t fg) {
    return LicenceColors{true, draw2d::rgb_hex(bg), draw2d::rgb_hex(fg)};
  };
  switch (c) {
    case 'A': return make(0x0153DB, 0xFFFFFF);
    case 'B': return make(0x00C702, 0x062F00);
    case 'C': return make(0xFEEC04, 0x3A3400);
    case 'D': return make(0xFC8A27, 0x3A1F00);
    case 'P': return make(0x10131A, 0xCFD6E6);
    case 'R': return make(0xFC0706, 0xFFFFFF);
    default: return {};
  }
}

namespace {

// The room a licence badge keeps on either side of its text, times the scale.
constexpr float kBadgePad = 2.0f;

// The one-line format of `format`'s font, size and weight that cuts its text with an ellipsis.
draw2d::TextFormatRef cutting_format(const draw2d::TextFormatRef& format, bool trailing) {
  // The reference points into `format`, which the caller holds for the length of the call.
  const draw2d::TextFormatKey& k = format->key();
  return draw2d::text_format(k.family, k.size, k.weight, TextLayoutMode::SingleLineEllipsis, trailing);
}

}  // namespace

// `width` is a minimum: a longer text widens the badge. A text 40 wide at scale 1.5 needs 40 + 2 ×
// 2 × 1.5 = 46.
float licence_badge_width(std::string_view licence, const draw2d::TextFormatRef& format,
                          float width, float scale) {
  return std::fmax(width, draw2d::text_width(format, licence) + 2.0f * kBadgePad * scale);
}

// Tries each letter that has a badge colour with the widest rating of the form d.dd, so a column
// of this width holds any such licence whole. A longer text can still exceed it, and draw_licence
// then cuts it.
float usual_licence_width(const draw2d::TextFormatRef& format, float width, float scale) {
  const std::string rating = widest_digits(format, " d.dd");
  float widest = 0.0f;
  for (const char letter : {'A', 'B', 'C', 'D', 'P', 'R'}) {
    widest = std::max(widest, licence_badge_width(letter + rating, format, width, scale));
  }
  return widest;
}

// Draws either a plain text, when the licence has no colours, or a badge. Both are measured first
// and cut with an ellipsis when they exceed the room up to `room_right`; without any room nothing
// is drawn.
void draw_licence(Canvas& target, std::string_view licence, const LicenceCell& cell,
                  const draw2d::TextFormatRef& badge, const draw2d::TextFormatRef& plain,
                  Color plain_color, float scale) {
  const LicenceColors colors = licence_colors(licence);
  const float x = cell.x;
  const float room = cell.room_right - x;
  if (!(room > 0.0f)) return;
  if (!colors.present) {
    // The whole text must end before both limits. When it does not, the cut form may use
    // everything up to `room_right`.
    if (draw2d::text_width(plain, licence) <= std::min(cell.plain_right, cell.room_right) - x) {
      draw2d::draw_text(target, licence, plain, {x, cell.top, cell.plain_right, cell.bottom}, plain_color);
    } else {
      draw2d::draw_text(target, licence, cutting_format(plain, false), {x, cell.top, cell.room_right, cell.bottom},
                        plain_color);
    }
    return;
  }
  const float own = licence_badge_width(licence, badge, cell.width, scale);
  // The background never passes the room. It reaches from 3 to 19 units below the cell's top, so
  // it is 16 units high.
  const float bw = std::min(own, room);
  target.fill_rounded_rect({x, cell.top + 3.0f * cell.unit, x + bw, cell.top + 19.0f * cell.unit}, 3.0f, 3.0f,
                           colors.background);
  if (own <= room) {
    draw2d::draw_text(target, licence, badge, {x, cell.top, x + bw, cell.bottom}, colors.text);
    return;
  }
  const draw2d::TextFormatRef cut = cutting_format(badge, false);
  const float pad = kBadgePad * scale;
  // The cutting format sets its line at the top of the box, so the box is first narrowed to one
  // centred line to sit level with whole badges. The padding stays on both sides.
  draw2d::draw_text(target, licence, cut,
                    paint::centered_line({x + pad, cell.top, x + bw - pad, cell.bottom}, cut, licence),
                    colors.text);
}

void draw_trailing_in_room(Canvas& target, std::string_view text, const draw2d::TextFormatRef& format,
                           RectF box, float room_left, Color color) {
  // The room is measured from `room_left`, not from the box's left edge. A text wider than its box
  // but within the room is still drawn with its own format; only one wider than the room is cut.
  // With no room left it is dropped.
  const float room = box.right - room_left;
  if (draw2d::text_width(format, text) <= room) {
    draw2d::draw_text(target, text, format, box, color);
  } else if (room > 0.0f) {
    draw2d::draw_text(target, text, cutting_format(format, true), {room_left, box.top, box.right, box.bottom},
                      color);
  }
}

// ---- Radio ----------------------------------------------------------------------------------

bool radio_recent(RadioMemory& memory, std::int32_t car, std::int32_t transmitting, double now,
                  double window) {
  // The test for a car of 0 or more keeps a negative "nobody" value from matching a car that is
  // negative too. Each call while the car transmits renews its time, so the window starts when it
  // stops.
  if (car >= 0 && car == transmitting) {
    memory.last_heard[car] = now;
    return true;
  }
  const auto it = memory.last_heard.find(car);
  if (it == memory.last_heard.end()) return false;
  // With a window of 3, a car last heard at 100 counts until 103. A clock that has gone back
  // before the stored time gives false, and a window of 0 shows a car only while it transmits.
  return window > 0.0 && now >= it->second && now - it->second <= window;
}

// ---- Strength of field and iRating change ---------------------------------------------------

std::int32_t strength_of_field(std::span<const std::int32_t> iratings) {
  // Averages exp(-rating / kIratingK) and turns the mean back into a rating with the logarithm.
  // Equal ratings give themselves: two cars at 2000 give 2000. Mixed ratings come out below their
  // plain mean, because low ones weigh more. Ratings of 0 or less count neither in the sum nor in
  // `n`.
  std::size_t n = 0;
  double sum = 0.0;
  for (std::int32_t r : iratings) {
    if (r <= 0) continue;
    ++n;
    sum += std::exp(-static_cast<double>(r) / kIratingK);
  }
  // No rated car gives 0. The sum can also reach 0 by underflow with huge ratings, and the test
  // keeps it out of the division.
  if (n == 0 || !(sum > 0.0)) return 0;
  return platform::saturating_round<std::int32_t>(kIratingK *
                                                  std::log(static_cast<double>(n) / sum));
}

std::int32_t strength_of_field(const omb::RuntimeSnapshot& s) {
  std::vector<std::int32_t> ratings;
  for (const omb::SnapshotCar& c : paint::snapshot_cars(s)) ratings.push_back(c.irating);
  return strength_of_field(ratings);
}

std::unordered_map<std::int32_t, std::int32_t> irating_changes(const omb::RuntimeSnapshot& s) {
  // Comparing these fields decides whether the last result is reused, so any new input to the
  // calculation must be added here, or stale figures would be returned.
  struct Entry {
    std::int32_t car, class_id, class_position, rating;
    bool operator==(const Entry&) const = default;
  };
  // The figures change only with the order or the ratings: a frame that finds the cars as the
  // one before gets the figures worked out then.
  struct Last {
    std::vector<Entry> entries;
    std::unordered_map<std::int32_t, std::int32_t> out;
  };
  // Each thread has its own copy, so no lock is needed. `entries` is static only to keep its
  // memory from call to call and is refilled each time.
  thread_local Last last;
  thread_local std::vector<Entry> entries;
  entries.clear();
  for (const omb::SnapshotCar& c : paint::snapshot_cars(s)) {
    if (c.car_idx < 0 || c.irating <= 0 || c.class_position <= 0) continue;
    entries.push_back({c.car_idx, c.car_class_id, c.class_position, c.irating});
  }
  // The comparison includes the order of the cars. The map is returned by value, so a caller's
  // changes do not reach the kept one.
  if (!last.entries.empty() && entries == last.entries) return last.out;
  last.entries = entries;
  std::unordered_map<std::int32_t, std::int32_t>& out = last.out;
  out.clear();
  std::vector<bool> done(entries.size(), false);
  std::vector<Entry> group;
  std::vector<double> e;
  // Gathers one class per round, starting at its first car that is not done. Classes are rated
  // apart, and the classes need not stand together in the snapshot.
  for (std::size_t first = 0; first < entries.size(); ++first) {
    if (done[first]) continue;
    group.clear();
    for (std::size_t j = first; j < entries.size(); ++j) {
      if (!done[j] && entries[j].class_id == entries[first].class_id) {
        group.push_back(entries[j]);
        done[j] = true;
      }
    }
    // A car alone in its class has nobody to gain from or lose to. The formula below would give it
    // +1, since with n = 1 the fudge term is -0.005 and is multiplied by 200.
    if (group.size() == 1) {
      out[group[0].car] = 0;
      continue;
    }
    // After the sort the index is the rank, so places held by unrated cars close up. Cars with the
    // same class position keep the snapshot's order.
    std::stable_sort(group.begin(), group.end(), [](const Entry& a, const Entry& b) {
      return a.class_position < b.class_position;
    });
    const double n = static_cast<double>(group.size());
    e.assign(group.size(), 0.0);
    for (std::size_t i = 0; i < group.size(); ++i) {
      // Ratings of 0 or less were filtered out above. At 0 this would be 1, and two such cars
      // would divide 0 by 0 below.
      e[i] = std::exp(-static_cast<double>(group[i].rating) / kIratingK);
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
      double expected = 0.0;
      for (std::size_t j = 0; j < group.size(); ++j) {
        // The chance that car i finishes ahead of car j: 0.5 for equal ratings, more when i is
        // rated higher. The sum is the number of cars it is expected to beat; it includes i
        // against itself, the 0.5 taken off afterwards.
        expected += (1.0 - e[i]) * e[j] / ((1.0 - e[j]) * e[i] + (1.0 - e[i]) * e[j]);
      }
      expected -= 0.5;
      const double rank = static_cast<double>(i + 1);
      const double fudge = (n / 2.0 - rank) / 100.0;
      // Cars beaten less cars expected to be beaten, less the fudge term, scaled by 200 / n. Two
      // equal cars expect 0.5 each: the winner gets (2 - 1 - 0.5 - 0) × 100 = 50, the other (2 - 2
      // - 0.5 + 0.01) × 100 = -49.
      const double delta = (n - rank - expected - fudge) * 200.0 / n;
      out[group[i].car] = platform::saturating_round<std::int32_t>(delta);
    }
  }
  return out;
}

// ---- Row position animation -----------------------------------------------------------------

float animate_row(RowPositions& rows, std::uint32_t overlay_id, std::uint32_t car, float target_y,
                  float rate) {
  // The overlay takes the high 32 bits and the car the low 32, so the same car moves independently
  // in each overlay: overlay 2 and car 5 give 0x200000005.
  const std::uint64_t key = (std::uint64_t{overlay_id} << 32) | car;
  // A car seen for the first time is stored at its target and appears there without sliding in.
  auto [it, inserted] = rows.y.try_emplace(key, target_y);
  const float v = it->second;
  float next;
  // The step below covers only a share of the distance and would approach the target without
  // reaching it, so within half a pixel the row snaps to it. From 100 to 140 at a rate of 0.25 the
  // row goes to 110, then 117.5. The step is per call, not per second.
  if (rate >= 1.0f || std::fabs(v - target_y) < 0.5f) {
    next = target_y;
  } else {
    next = v + rate * (target_y - v);
  }
  // A position that stopped being a number (a NaN target once) starts again at the target.
  if (!std::isfinite(next)) next = target_y;
  it->second = next;
  return next;
}

// ---- Class-best laps ------------------------------------------------------------------------

std::unordered_map<std::int32_t, float> class_best_laps(std::span<const omb::SnapshotCar> cars) {
  std::unordered_map<std::int32_t, float> best;
  for (const omb::SnapshotCar& c : cars) {
    // Negated so that NaN is skipped along with 0 and negative times. A class in which no car has
    // a time gets no entry, so a lookup must allow for a missing key.
    if (!(c.best_lap_time > 0.0f)) continue;
    auto [it, inserted] =
        best.try_emplace(class_key(c.car_class_id), std::numeric_limits<float>::infinity());
    // A new class starts at infinity, so its first valid time always replaces it.
    it->second = std::min(it->second, c.best_lap_time);
  }
  return best;
}

}  // namespace qv::leaderboard_common
