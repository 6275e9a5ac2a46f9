/*
 * Turns a snapshot into a row of short texts and paints them from left to right. The switches
 * under a key prefix choose the items, item_text formats each one or gives none when its value is
 * unusable, and paint_bar first gathers the texts and then moves a cursor through the rectangle
 * until an item no longer fits. The item table is indexed by the InfoBarItem values, so table and
 * enum must keep the same order and length. The forms without a LocalClock read the wall clock
 * themselves and pass on to those that take one.
 */
#include "qv_overlays/src/paint/info_bar.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "fmt/format.h"
#include "platform/clock.h"
#include "platform/numeric.h"
#include "qv_overlays/src/draw/formatters.h"
#include "qv_overlays/src/draw/icons_overlays.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/paint/palette.h"

namespace qv::info_bar {

using draw2d::Canvas;
using draw2d::RectF;
using draw2d::TextLayoutMode;
using paint::COLOR_TEXT_DIM;

namespace {

struct ItemInfo {
  std::string_view name;
  bool on_by_default;
};

// Row n describes the item with value n: kTrackTemp is 9, so its row is the tenth. The names also
// end the option keys, so a renamed row no longer finds options stored under the old key and falls
// back to the default given here.
constexpr std::array<ItemInfo, kInfoBarItemCount> kItems = {{
    {"SessionName", true},
    {"SessionTime", true},
    {"SessionLaps", true},
    {"Incidents", true},
    {"BrakeBias", false},
    {"LocalTime", false},
    {"TrackWetness", false},
    {"Precipitation", false},
    {"AirTemp", false},
    {"TrackTemp", true},
    {"Wind", false},
    {"TrackName", false},
}};

// prefix + suffix in a small buffer (keys are short; a longer prefix is cut, which no caller
// passes).
struct KeyBuffer {
  // Holds no terminating zero; only `size` tells where the key ends. "hb" and "Wind" give "hbWind"
  // with size 6.
  char data[64];
  std::size_t size = 0;
  KeyBuffer(std::string_view prefix, std::string_view suffix) {
    for (std::string_view part : {prefix, suffix}) {
      const std::size_t n = std::min(part.size(), sizeof(data) - size);
      std::copy_n(part.data(), n, data + size);
      size += n;
    }
  }
  // The view points into this object. A temporary KeyBuffer lives to the end of the full
  // expression, which covers the option read it is passed to, but a view kept longer would dangle.
  std::string_view view() const { return {data, size}; }
};

// An empty text counts as blank too, since all_of holds on an empty range. Only ASCII white space
// is tested, so the bytes of a multi-byte character count as text.
bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

}  // namespace

// The range test comes before the table read because an enum value can be made by a cast;
// kInfoBarItemCount itself already gives an empty name.
std::string_view item_name(InfoBarItem item) {
  return item < kInfoBarItemCount ? kItems[item].name : std::string_view{};
}

bool item_default(InfoBarItem item) {
  return item < kInfoBarItemCount && kItems[item].on_by_default;
}

LocalClock local_clock_now() {
  const platform::CivilTime t = platform::ToLocal(platform::UtcNow());
  return {t.tm.tm_hour, t.tm.tm_min};
}

// The result follows the table, not the order of the options, which is what puts the track name
// last in the bar.
std::vector<InfoBarItem> enabled_items(const OverlayOptions& options, std::string_view prefix) {
  std::vector<InfoBarItem> out;
  out.reserve(kInfoBarItemCount);
  for (std::size_t i = 0; i < kInfoBarItemCount; ++i) {
    const auto item = static_cast<InfoBarItem>(i);
    if (overlay_option_bool(options, KeyBuffer(prefix, kItems[i].name).view(), kItems[i].on_by_default)) {
      out.push_back(item);
    }
  }
  return out;
}

std::optional<std::string> item_text(InfoBarItem item, const OverlayOptions& options,
                                     std::string_view prefix, const omb::RuntimeSnapshot& s) {
  return item_text(item, options, prefix, s, local_clock_now());
}

// `prefix` matters only for the session time, whose mode is stored per bar. A value that is no
// enumerator passes the switch and gives none.
std::optional<std::string> item_text(InfoBarItem item, const OverlayOptions& options,
                                     std::string_view prefix, const omb::RuntimeSnapshot& s,
                                     const LocalClock& clock) {
  const bool es = overlay_language_spanish();
  switch (item) {
    case kSessionName:
      // An unlisted session type gives a dash rather than none, so this item keeps its place in
      // the bar.
      switch (s.session_type) {
        case 1: return std::string(es ? "Práctica" : "Practice");
        case 2:
        case 3: return std::string(es ? "Clasif." : "Qualifying");
        case 4: return std::string(es ? "Carrera" : "Race");
        case 5: return std::string(es ? "Pruebas" : "Testing");
        default: return std::string("\u2014");
      }
    case kSessionTime: {
      const bool elapsed =
          overlay_option_str(options, KeyBuffer(prefix, "TimeMode").view(), "") == "elapsed";
      // Only the exact text "elapsed" selects the elapsed time; a missing or different mode shows
      // the time left.
      const double t = elapsed ? s.session_time : s.session_time_remain;
      if (!std::isfinite(t) || t < 0.0) return std::nullopt;
      return draw2d::format_clock(t);
    }
    case kSessionLaps:
      // A total below 1 or equal to 32767 counts as no lap limit to show, and the item is left
      // out.
      if (s.session_laps_total < 1 || s.session_laps_total == 32767) return std::nullopt;
      return fmt::format("L{}/{}", s.player_lap, s.session_laps_total);
    case kIncidents:
      if (s.incidents < 0) return std::nullopt;
      return fmt::format("{}x", s.incidents);
    case kBrakeBias:
      if (!std::isfinite(s.brake_bias)) return std::nullopt;
      // Printed unscaled, so the snapshot's figure is taken as a percentage already, unlike
      // precipitation below, a fraction where 0.25 shows as "25%".
      return fmt::format("BB {:.1f}%", s.brake_bias);
    case kLocalTime:
      return fmt::format("{:02}:{:02}", clock.hour, clock.minute);
    case kTrackWetness:
      // NaN has to be caught here: it fails both limits below and would read as damp. The limits
      // belong to the outer words: 0.3 is dry, 0.5 is wet, 0.4 is damp.
      if (s.track_wetness < 0.0f || std::isnan(s.track_wetness)) return std::nullopt;
      if (s.track_wetness <= 0.3f) return std::string(es ? "Seco" : "Dry");
      if (s.track_wetness >= 0.5f) return std::string(es ? "Mojado" : "Wet");
      return std::string(es ? "Húmeda" : "Damp");
    case kPrecipitation:
      if (!std::isfinite(s.precipitation)) return std::nullopt;
      return fmt::format("{:.0f}%", s.precipitation * 100.0f);
    case kAirTemp:
      // Exactly 0 is treated as no reading; 0.2 is a reading and shows as "0°".
      if (!std::isfinite(s.air_temp_c) || s.air_temp_c == 0.0f) return std::nullopt;
      return fmt::format("{:.0f}°", s.air_temp_c);
    case kTrackTemp:
      if (!std::isfinite(s.track_temp_c) || s.track_temp_c == 0.0f) return std::nullopt;
      return fmt::format("{:.0f}°", s.track_temp_c);
    case kWind:
      if (!std::isfinite(s.wind_vel_ms)) return std::nullopt;
      // Metres per second to km/h: 10 becomes 36.
      return fmt::format("{:.0f} km/h", s.wind_vel_ms * 3.6f);
    case kTrackName: {
      std::string name = draw2d::string_from_c_chars(s.track_display_name);
      if (is_blank(name)) return std::nullopt;
      return name;
    }
  }
  return std::nullopt;
}

// Depends on the character count alone, so a digit that changes does not shift the items after it.
// "L3/20" at scale 1 is 5 × 11 × 0.56 = 30.8.
float estimated_text_width(std::string_view text, float scale) {
  return static_cast<float>(draw2d::char_count(text)) * 11.0f * scale * 0.56f;
}

void paint_bar(Canvas& target, RectF rect, std::span<const InfoBarItem> items,
               const OverlayOptions& options, std::string_view prefix,
               const omb::RuntimeSnapshot& s, float scale) {
  // The clock is read only when the local-time item is asked for.
  const bool wants_clock = std::find(items.begin(), items.end(), kLocalTime) != items.end();
  paint_bar(target, rect, items, options, prefix, s, scale,
            wants_clock ? local_clock_now() : LocalClock{});
}

// Works in two passes. The first drops items without a text, so that `k` in the second counts
// shown items and no separator is drawn for a dropped one.
void paint_bar(Canvas& target, RectF rect, std::span<const InfoBarItem> items,
               const OverlayOptions& options, std::string_view prefix,
               const omb::RuntimeSnapshot& s, float scale, const LocalClock& clock) {
  struct Kept {
    InfoBarItem item;
    std::string text;
  };
  std::array<Kept, kInfoBarItemCount> kept;
  std::size_t count = 0;
  for (InfoBarItem item : items) {
    // `items` comes from the caller and may repeat an item; the array holds only
    // kInfoBarItemCount.
    if (count == kept.size()) break;
    if (auto text = item_text(item, options, prefix, s, clock)) kept[count++] = {item, std::move(*text)};
  }
  if (count == 0) return;

  const float bar_h = rect.bottom - rect.top;
  // In a bar 22 high at scale 1 this is min(18, max(8, 16)) = 16. The floor of 8 serves low bars,
  // but 18 × scale still caps it at small scales.
  const float icon = std::min(18.0f * scale, std::max(8.0f, bar_h - 6.0f));
  const auto format = draw2d::text_format("Inter", 11.0f * scale, 600, TextLayoutMode::SingleLine, false);
  const auto name_format =
      draw2d::text_format("Inter", 11.0f * scale, 600, TextLayoutMode::SingleLineEllipsis, false);
  const draw2d::Color separator = paint::with_alpha(paint::COLOR_TEXT_DIM, 0.18f);
  const float cy = (rect.top + rect.bottom) / 2.0f;
  float x = rect.left;

  for (std::size_t k = 0; k < count; ++k) {
    const Kept& it = kept[k];
    std::optional<std::uint8_t> icon_index;
    switch (it.item) {
      case kTrackWetness: icon_index = icons_overlays::kDrop; break;
      case kPrecipitation: icon_index = icons_overlays::kRain; break;
      case kAirTemp: icon_index = icons_overlays::kSunCloud; break;
      case kTrackTemp: icon_index = icons_overlays::kThermometer; break;
      default: break;
    }
    // The item's text is set in the room its estimate gives it. An item whose text (measured,
    // or its estimate when that is more) does not fit whole in what the bar has left (a large
    // font in a narrow bar) is left out, and so are the items after it; the track name, last,
    // shortens with an ellipsis down to 20 px.
    const float separator_room = k > 0 ? 8.0f : 0.0f;
    // The wind has no icon index because its arrow is drawn from lines below, yet it takes the
    // same room.
    const float icon_room = icon_index || it.item == kWind ? icon + 4.0f : 0.0f;
    const float w = estimated_text_width(it.text, scale);
    const float text_room =
        it.item == kTrackName ? 20.0f : std::max(w, draw2d::text_width(format, it.text));
    if (x + separator_room + icon_room + text_room > rect.right) break;
    if (k > 0) {
      target.draw_line({x, rect.top + 3.0f}, {x, rect.bottom - 3.0f}, separator, 1.0f);
      x += 8.0f;
    }
    const RectF icon_box{x, cy - icon / 2.0f, x + icon, cy + icon / 2.0f};
    if (icon_index) {
      // The cursor moves only when the icon was drawn; otherwise the text starts in the icon's
      // place.
      if (icons_overlays::draw_icon(target, *icon_index, icon_box, paint::COLOR_TEXT_DIM)) x += icon + 4.0f;
    } else if (it.item == kWind) {
      const float h = icon / 2.0f;
      const float theta = s.wind_dir_rad;
      const draw2d::PointF c{x + h, cy};
      // An angle of 0 points up, since y grows downwards, and a quarter turn points right. (px,
      // py) is the same direction turned by 90 degrees and spreads the two strokes of the arrow
      // head.
      const float dx = std::sin(theta), dy = -std::cos(theta);
      const float px = std::cos(theta), py = std::sin(theta);
      // This `w` is the stroke width and ends with the block; the text box and the advance below
      // use the outer one.
      const float w = std::max(0.18f * h, 1.2f);
      // An angle that is not finite draws no arrow, but its room is still taken, so the speed
      // keeps its place.
      if (std::isfinite(theta)) {
        const draw2d::PointF tip{c.x + h * dx, c.y + h * dy};
        const draw2d::PointF tail{c.x - 0.7f * h * dx, c.y - 0.7f * h * dy};
        const draw2d::PointF base{c.x + 0.25f * h * dx, c.y + 0.25f * h * dy};
        target.draw_line(tail, tip, paint::COLOR_TEXT_DIM, w);
        target.draw_line(tip, {base.x + 0.45f * h * px, base.y + 0.45f * h * py}, paint::COLOR_TEXT_DIM, w);
        target.draw_line(tip, {base.x - 0.45f * h * px, base.y - 0.45f * h * py}, paint::COLOR_TEXT_DIM, w);
      }
      x += icon + 4.0f;
    }
    if (it.item == kTrackName) {
      // The name takes everything up to the right edge. With the cursor left there, an item that
      // followed would fail the fit test.
      const float right = x + std::max(rect.right - x, 20.0f);
      draw2d::draw_text(target, it.text, name_format, RectF{x, rect.top, right, rect.bottom},
                        paint::COLOR_TEXT_DIM);
      x = right;
      continue;
    }
    draw2d::draw_text(target, it.text, format, RectF{x, rect.top, x + w + 4.0f, rect.bottom},
                      paint::COLOR_TEXT_DIM);
    // The box ends 4 px after the estimate and the next separator stands 6 px further on.
    x += w + 10.0f;
  }
}

}  // namespace qv::info_bar
