// The Relative overlay's painter: session strip and header bar, then the window of rows around
// the player in track order (kept steady by a swap threshold), each row with its columns and
// the gap to the player, then the race estimate line and the footer bar.

#include "qv_overlays/src/painters/relative.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fmt/format.h"
#include "platform/numeric.h"
#include "qv_leaderboard/src/ordering.h"
#include "qv_overlays/src/draw/icons.h"
#include "qv_overlays/src/draw/formatters.h"
#include "qv_overlays/src/paint/battle_rows.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/painters/painters.h"
#include "qv_reflap/src/interp.h"

namespace qv::relative {

namespace lc = leaderboard_common;
using draw2d::Color;
using draw2d::RectF;
using draw2d::TextLayoutMode;

namespace {

struct Options {
  bool show_class, show_rating, show_country, show_brand, show_status, show_position,
      show_car_number, animate, stripes, show_lap, show_fastest, show_last, show_compound,
      show_irating_change, show_position_change, live_position, show_p2p, remove_numbers;
  std::int64_t precision, radio_seconds, name_format, cars_visible;

  explicit Options(const OverlayOptions& o) {
    auto b = [&o](std::string_view key, bool def) { return overlay_option_bool(o, key, def); };
    show_class = b("showClass", true);
    show_rating = b("showRating", true);
    show_country = b("showCountry", true);
    show_brand = b("showBrand", true);
    show_status = b("showStatus", true);
    show_position = b("showPosition", true);
    show_car_number = b("showCarNumber", true);
    animate = b("animatePositions", true);
    stripes = b("rowStripes", true);
    show_lap = b("showLap", false);
    show_fastest = b("showFastest", false);
    show_last = b("showLast", false);
    show_compound = b("showCompound", false);
    show_irating_change = b("showIratingChange", false);
    show_position_change = b("showPositionChange", false);
    live_position = b("useLivePosition", false);
    show_p2p = b("showP2P", false);
    remove_numbers = b("removeNumbersFromName", false);
    precision = paint::option_int(o, "deltaPrecision", 1, 0, 3);
    radio_seconds = paint::option_int(o, "radioSeconds", 3, 0, 10);
    name_format = paint::option_int(o, "nameFormat", 0, 0, 5);
    cars_visible = overlay_option_i64(o, "carsVisible", 7);
  }
};

struct Formats {
  draw2d::TextFormatRef name, gap, small, small_centered, small_bold, position, number;
  explicit Formats(float s)
      : name(draw2d::text_format("Inter", 13 * s, 600, TextLayoutMode::SingleLineEllipsis, false)),
        gap(draw2d::text_format("Inter", 13 * s, 700, TextLayoutMode::Aligned, true)),
        small(draw2d::text_format("Inter", 11 * s, 400, TextLayoutMode::Aligned, false)),
        small_centered(draw2d::text_format("Inter", 11 * s, 400, TextLayoutMode::Centered, false)),
        small_bold(draw2d::text_format("Inter", 11 * s, 700, TextLayoutMode::Aligned, true)),
        position(draw2d::text_format("Inter", 12 * s, 600, TextLayoutMode::Aligned, true)),
        number(draw2d::text_format("Inter", 12 * s, 700, TextLayoutMode::Aligned, false)) {}
};

// The per-frame scratch lists, kept to spare their allocations.
struct Scratch {
  std::vector<const omb::SnapshotCar*> rows;
  std::vector<leaderboard::KeyedId> keyed;
  std::vector<const omb::SnapshotCar*> ordered;
  std::vector<float> ordered_keys;
  std::vector<std::string> gaps;  // the gap texts of the window's rows
};

bool lap_time_shown(float t) { return std::isfinite(t) && t > 0.0f; }

// What every row of one frame reads besides its car.
struct Frame {
  const paint::PaintFrame& f;
  const Options& opt;
  const Formats& fmt;
  const omb::SnapshotCar& player;
  reflap::CarGapState player_state;
  float player_distance;
  bool race;
  bool any_country = false;
  float name_right = 0;       // where the name's box ends (RelativeColumns)
  float name_right_free = 0;  // in a row without a status glyph or radio mark
  float licence_right = 0;    // how far a licence text reaches
  float rating_left = 0;      // where the room of an iRating text begins
  std::unordered_map<std::int32_t, std::int32_t> live;        // useLivePosition in races
  std::unordered_map<std::int32_t, float> class_best;         // showFastest
  std::unordered_map<std::int32_t, std::int32_t> ir_changes;  // showIratingChange
};

// One row's place and brushes.
struct Row {
  const omb::SnapshotCar& car;
  float key;
  bool is_player;
  float top, bottom;  // the text box of the row, from its animated y
  float r;            // the row factor: max(1, scale)
  Color primary, secondary;
  bool radio = false;     // the radio mark is drawn
  float name_right = 0;   // where its name's box ends
};

// Whether the row draws its radio mark (the car spoke within the option's seconds, and the name
// leaves the mark room), and where its name ends: before the status column when the row shows a
// glyph there or the mark, else in the room of the empty status column.
void row_marks(const Frame& fr, Row& row, RelativeState& st) {
  const omb::RuntimeSnapshot& snap = fr.f.snapshot;
  const float W = fr.f.width;
  const float radius = std::min(5.0f * fr.f.scale, 0.012f * W);
  row.radio = lc::radio_recent(st.radio, row.car.car_idx, snap.radio_transmit_car_idx, snap.session_time,
                               static_cast<double>(fr.opt.radio_seconds)) &&
              0.465f * W - radius > fr.name_right;
  const bool glyph = fr.opt.show_status && lc::status_glyph_for(row.car).has_value();
  row.name_right = glyph || row.radio ? fr.name_right : fr.name_right_free;
}

// ---- Ordered rows ---------------------------------------------------------------------------

// The rows (every car the reference laps follow, with its key) in the kept order.
void order_rows(const omb::RuntimeSnapshot& snap, const omb::SnapshotCar& player, RelativeState& st,
                Scratch& scratch) {
  scratch.rows.clear();
  scratch.keyed.clear();
  for (const omb::SnapshotCar& c : paint::snapshot_cars(snap)) {
    if (!has_row(snap, c)) continue;
    scratch.rows.push_back(&c);
    scratch.keyed.push_back({c.car_idx, relative_key(c.lap_dist_pct, player.lap_dist_pct)});
  }
  st.order = leaderboard::order_with_hysteresis(st.order, scratch.keyed,
                                                swap_threshold(player.class_est_lap_time));
  scratch.ordered.clear();
  scratch.ordered_keys.clear();
  for (std::int32_t id : st.order) {
    for (std::size_t i = 0; i < scratch.rows.size(); ++i) {
      if (scratch.rows[i]->car_idx == id) {
        scratch.ordered.push_back(scratch.rows[i]);
        scratch.ordered_keys.push_back(scratch.keyed[i].key);
        break;
      }
    }
  }
}

std::size_t player_row(const Scratch& scratch) {
  for (std::size_t i = 0; i < scratch.ordered.size(); ++i) {
    if (paint::is_player_car(*scratch.ordered[i])) return i;
  }
  return 0;
}

// The live positions, class bests and iRating changes the options ask for.
void fill_maps(Frame& fr, std::span<const omb::SnapshotCar> cars) {
  if (fr.opt.live_position && fr.opt.show_position && fr.race) {
    const std::vector<std::int32_t> pos = leaderboard::live_positions(cars);
    for (std::size_t i = 0; i < cars.size(); ++i) {
      if (pos[i] > 0) fr.live.emplace(cars[i].car_idx, pos[i]);
    }
  }
  if (fr.opt.show_fastest) fr.class_best = lc::class_best_laps(cars);
  if (fr.opt.show_irating_change) fr.ir_changes = lc::irating_changes(fr.f.snapshot);
  if (fr.opt.show_country) {
    fr.any_country = std::any_of(cars.begin(), cars.end(), [](const omb::SnapshotCar& c) {
      return c.country_code[0] != '\0';
    });
  }
}

// The primary and secondary brushes of a row: blue for the player, else by laps apart in a
// race, half alpha on pit road or off track.
void row_brushes(const Frame& fr, Row& row) {
  row.primary = paint::COLOR_ACCENT;
  row.secondary = paint::COLOR_ACCENT;
  if (row.is_player) return;
  const omb::SnapshotCar& car = row.car;
  row.primary = lap_difference_color(
      fr.race, fr.race ? lap_difference(car.lap, car.lap_dist_pct, fr.player_distance) : 0);
  row.secondary = paint::COLOR_TEXT_DIM;
  if (car.on_pit_road || car.track_surface == 0) {
    row.primary.a = 0.5f;
    row.secondary.a = 0.5f;
  }
}

// ---- Left columns ---------------------------------------------------------------------------

// Position, position change and car number.
void draw_identity_columns(const Frame& fr, const Row& row, paint::ColumnCursor& x) {
  draw2d::Canvas& target = fr.f.target;
  const float s = fr.f.scale;
  const RectF box{0, row.top, 0, row.bottom};
  const omb::SnapshotCar& car = row.car;
  if (fr.opt.show_position) {
    const auto it = fr.live.find(car.car_idx);
    const std::int32_t pos = it != fr.live.end() ? it->second : car.position;
    const paint::ColumnSpan c = x.take_left(18.0f * s, 22.0f * s);
    if (pos >= 1) {
      draw2d::draw_text(target, fmt::format("{}", pos), fr.fmt.position,
                        {c.x0, box.top, c.x1, box.bottom}, row.secondary);
    }
  }
  if (fr.opt.show_position_change) {
    const paint::ColumnSpan c = x.take_left(22.0f * s, 24.0f * s);
    if (car.class_position > 0 && car.qualifying_class_position > 0) {
      const std::int64_t g =
          std::int64_t{car.qualifying_class_position} - std::int64_t{car.class_position};
      const Color color = g > 0 ? paint::COLOR_GREEN : g == 0 ? row.secondary : paint::COLOR_RED;
      draw2d::draw_text(target, g > 0 ? fmt::format("+{}", g) : g == 0 ? "-" : fmt::format("{}", g),
                        fr.fmt.small_bold, {c.x0, box.top, c.x1, box.bottom}, color);
    }
  }
  if (fr.opt.show_car_number) {
    const paint::ColumnSpan c = x.take_left(32.0f * s, 34.0f * s);
    const Color swatch = car.car_class_color < 0
                             ? paint::COLOR_ACCENT
                             : draw2d::rgb_hex(static_cast<std::uint32_t>(car.car_class_color));
    target.fill_rounded_rect({c.x0, row.top + 3.0f * row.r, c.x0 + 3.0f * s, row.top + 21.0f * row.r},
                             1.5f, 1.5f, swatch);
    draw2d::draw_text(target, draw2d::string_from_c_chars(car.car_number), fr.fmt.number,
                      {c.x0 + 6.0f * s, box.top, c.x1, box.bottom}, row.primary);
  }
}

// Compound, brand and flag.
void draw_car_columns(const Frame& fr, const Row& row, paint::ColumnCursor& x) {
  draw2d::Canvas& target = fr.f.target;
  const float s = fr.f.scale;
  const float y = row.top;
  const omb::SnapshotCar& car = row.car;
  const Color placeholder = paint::with_alpha(paint::COLOR_TEXT_DIM, 0.3f);
  if (fr.opt.show_compound) {
    const paint::ColumnSpan c = x.take_left(20.0f * s, 22.0f * s);
    if (car.tyre_compound >= 0) {
      target.fill_rounded_rect({c.x0, y + 4.0f * row.r, c.x1, y + 18.0f * row.r}, 3.0f, 3.0f,
                               placeholder);
      draw2d::draw_text(target, fmt::format("C{}", car.tyre_compound), fr.fmt.small_centered,
                        {c.x0, y, c.x1, row.bottom}, paint::COLOR_TEXT);
    }
  }
  if (fr.opt.show_brand) {
    const paint::ColumnSpan c = x.take_left(16.0f * s, 20.0f * s);
    const std::string path = draw2d::string_from_c_chars(car.car_path);
    if (!icons::draw_brand_logo(target, path, {c.x0, y + 3.5f * s, c.x1, y + 19.5f * s})) {
      target.fill_ellipse({c.x0 + 8.0f * s, y + 11.5f * s}, 7.0f * s, 7.0f * s, placeholder);
    }
  }
  if (fr.opt.show_country && fr.any_country) {
    const paint::ColumnSpan c = x.take_left(18.0f * s, 22.0f * s);
    const RectF box{c.x0, y + 5.0f * s, c.x1, y + 18.5f * s};
    if (!icons::draw_country_flag(target, draw2d::string_from_c_chars(car.country_code), box)) {
      target.fill_rounded_rect(box, 2.0f, 2.0f, placeholder);
    }
  }
}

// Lap, push-to-pass and the name, which takes what is left up to 0.43 W.
void draw_race_columns(const Frame& fr, const Row& row, paint::ColumnCursor& x) {
  draw2d::Canvas& target = fr.f.target;
  const float s = fr.f.scale;
  const float y = row.top;
  const omb::SnapshotCar& car = row.car;
  if (fr.opt.show_lap && car.lap > 0) {
    const paint::ColumnSpan c = x.take_left(26.0f * s, 28.0f * s);
    draw2d::draw_text(target, fmt::format("L{}", car.lap), fr.fmt.small, {c.x0, y, c.x1, row.bottom},
                      row.secondary);
  }
  if (fr.opt.show_p2p) {
    const paint::ColumnSpan c = x.take_left(30.0f * s, 32.0f * s);
    std::optional<std::pair<Color, Color>> badge;
    if (car.p2p_active == 1) {
      badge.emplace(paint::COLOR_GREEN, paint::COLOR_BADGE_TEXT_DARK);
    } else if (car.p2p_count > 0) {
      badge.emplace(paint::with_alpha(paint::COLOR_TEXT_DIM, 0.25f), paint::COLOR_TEXT_DIM);
    }
    if (badge) {
      target.fill_rounded_rect({c.x0, y + 3.0f * row.r, c.x1, y + 19.0f * row.r}, 3.0f, 3.0f,
                               badge->first);
      draw2d::draw_text(target, draw2d::format_push_to_pass(car.p2p_count),
                        fr.fmt.small_centered, {c.x0, y, c.x1, row.bottom}, badge->second);
    }
  }
  // The name box ends before the next column kept; once the columns before it have passed that,
  // it is empty and nothing is drawn.
  if (x.left() >= fr.name_right) return;
  const std::string raw = draw2d::string_from_c_chars(car.driver_name);
  const std::string name =
      raw.empty() ? "#" + draw2d::string_from_c_chars(car.car_number)
                  : draw2d::format_driver_name(raw, static_cast<std::int32_t>(fr.opt.name_format),
                                               fr.opt.remove_numbers);
  // The box ends at 0.43 W, or as far as the name needs into the room of an empty status column.
  const float needed = x.left() + draw2d::text_width(fr.fmt.name, name);
  const float name_right = std::max(fr.name_right, std::min(needed, row.name_right));
  draw2d::draw_text(target, name, fr.fmt.name, {x.left(), y, name_right, row.bottom}, row.primary);
}

// ---- Fixed columns --------------------------------------------------------------------------

// Status glyph, radio mark, licence and iRating, each at its own share of the width.
void draw_fixed_columns(const Frame& fr, const Row& row) {
  draw2d::Canvas& target = fr.f.target;
  const float s = fr.f.scale;
  const float W = fr.f.width;
  const float y = row.top;
  const omb::SnapshotCar& car = row.car;
  if (fr.opt.show_status) {
    if (const auto glyph = lc::status_glyph_for(car)) {
      lc::draw_status_glyph(target, *glyph, 0.44f * W, y + 3.5f * s, std::min(16.0f * s, 0.04f * W), s);
    }
  }
  if (row.radio) {
    const float radius = std::min(5.0f * s, 0.012f * W);
    target.fill_ellipse({0.465f * W, y + 11.0f * row.r}, radius, radius, paint::COLOR_ACCENT);
  }
  if (fr.opt.show_class) {
    const lc::LicenceCell cell{0.49f * W, y, row.bottom, row.r, licence_badge(W, s), 0.6f * W, fr.licence_right};
    lc::draw_licence(target, draw2d::string_from_c_chars(car.lic_string), cell, fr.fmt.small_centered,
                     fr.fmt.small, row.secondary, s);
  }
  if (fr.opt.show_rating && car.irating > 0) {
    lc::draw_trailing_in_room(target, draw2d::format_irating_thousands(car.irating), fr.fmt.small_bold,
                              {0.61f * W, y, 0.72f * W, row.bottom}, fr.rating_left, paint::COLOR_TEXT);
  }
}

// ---- Right columns --------------------------------------------------------------------------

// Last lap, best lap and iRating change, laid from 0.8 W leftwards.
void draw_lap_columns(const Frame& fr, const Row& row) {
  draw2d::Canvas& target = fr.f.target;
  const float s = fr.f.scale;
  const omb::SnapshotCar& car = row.car;
  paint::ColumnCursor x(0.0f, 0.8f * fr.f.width - 4.0f * s);
  auto box = [&row](paint::ColumnSpan c) { return RectF{c.x0, row.top, c.x1, row.bottom}; };
  if (fr.opt.show_last) {
    const bool shown = lap_time_shown(car.last_lap_time);
    draw2d::draw_text(target, shown ? draw2d::format_lap_time(car.last_lap_time) : "--",
                      fr.fmt.small_bold, box(x.take_right(46.0f * s, 50.0f * s)),
                      shown ? paint::COLOR_GREEN : row.secondary);
  }
  if (fr.opt.show_fastest) {
    const paint::ColumnSpan c = x.take_right(46.0f * s, 50.0f * s);
    if (lap_time_shown(car.best_lap_time)) {
      const auto it = fr.class_best.find(lc::class_key(car.car_class_id));
      const bool purple =
          it != fr.class_best.end() && std::fabs(car.best_lap_time - it->second) < 0.001f;
      draw2d::draw_text(target, draw2d::format_lap_time(car.best_lap_time), fr.fmt.small_bold,
                        box(c), purple ? paint::COLOR_PURPLE : paint::COLOR_TEXT);
    } else {
      draw2d::draw_text(target, "--", fr.fmt.small_bold, box(c), row.secondary);
    }
  }
  if (fr.opt.show_irating_change) {
    const auto it = fr.ir_changes.find(car.car_idx);
    if (it != fr.ir_changes.end()) {
      const std::int32_t v = it->second;
      const Color c = v > 0 ? paint::COLOR_GREEN : v == 0 ? row.secondary : paint::COLOR_RED;
      draw2d::draw_text(target, v > 0 ? fmt::format("+{}", v) : fmt::format("{}", v),
                        fr.fmt.small_bold, box(x.take_right(28.0f * s, 28.0f * s)), c);
    }
  }
}

// The gap to the player: "—" on the player's row, else the estimate from the reference lap of
// the car behind of the two.
std::string gap_text(const Frame& fr, const omb::SnapshotCar& car, float key, bool is_player,
                     const RelativeState& st) {
  if (is_player) return "\u2014";
  const bool player_behind = key > 0.0f && key <= 0.5f;
  const omb::SnapshotCar& ref_car = player_behind ? fr.player : car;
  const float gap = battle::gap_via_reference_lap(st.ref_laps.store, ref_car, ref_car.lap < 4,
                                                  fr.player_state, battle::car_gap_state(car), key);
  return draw2d::format_signed_gap(gap, fr.opt.precision);
}

void draw_gap(const Frame& fr, const Row& row, std::string_view text) {
  const RectF box{0.8f * fr.f.width, row.top, fr.f.width - 16.0f, row.bottom};
  draw2d::draw_text(fr.f.target, text, fr.fmt.gap, box, row.primary);
}

// ---- Columns kept ---------------------------------------------------------------------------

// The columns the options ask for (the flag column only when some car has a country).
RelativeColumns wanted_columns(const Options& o, bool any_country) {
  RelativeColumns wanted;
  wanted.position = o.show_position;
  wanted.position_change = o.show_position_change;
  wanted.car_number = o.show_car_number;
  wanted.compound = o.show_compound;
  wanted.brand = o.show_brand;
  wanted.country = o.show_country && any_country;
  wanted.lap = o.show_lap;
  wanted.p2p = o.show_p2p;
  wanted.status = o.show_status;
  wanted.licence = o.show_class;
  wanted.rating = o.show_rating;
  wanted.last = o.show_last;
  wanted.fastest = o.show_fastest;
  wanted.irating_change = o.show_irating_change;
  return wanted;
}

// Switches off in `shown` the columns left out (relative_columns), decided again only when the
// window, the scale or the options change, or a new text widens a column.
void keep_columns_that_fit(Options& shown, Frame& fr, RelativeColumnChoice& c,
                           std::span<const omb::SnapshotCar* const> cars, std::span<const std::string> gaps) {
  const RelativeColumns wanted = wanted_columns(shown, fr.any_country);
  const ColumnFormats formats{fr.fmt.gap, fr.fmt.small, fr.fmt.small_centered, fr.fmt.small_bold,
                              fr.f.width, fr.f.scale};
  // The gap texts of the usual range are no longer than "+dd.ddd".
  const std::size_t gap_length = 3 + (shown.precision > 0 ? 1 + static_cast<std::size_t>(shown.precision) : 0);
  if (!c.decided || c.width != fr.f.width || c.scale != fr.f.scale || c.precision != shown.precision ||
      !(c.wanted == wanted)) {
    c = RelativeColumnChoice{true, fr.f.width, fr.f.scale, shown.precision, wanted,
                             column_floor(formats, shown.precision),
                             lc::usual_licence_width(fr.fmt.small_centered, licence_badge(fr.f.width, fr.f.scale),
                                                     fr.f.scale),
                             draw2d::text_width(fr.fmt.small_bold, lc::widest_digits(fr.fmt.small_bold, "dd.dk")),
                             {}, {}};
    widen_by_texts(c, formats, cars, gaps, gap_length, fr.ir_changes);
    c.kept = relative_columns(wanted, fr.f.width, fr.f.scale, c.widths);
  } else if (widen_by_texts(c, formats, cars, gaps, gap_length, fr.ir_changes)) {
    c.kept = relative_columns(wanted, fr.f.width, fr.f.scale, c.widths);
  }
  const RelativeColumns& kept = c.kept;
  fr.name_right = kept.name_right;
  fr.name_right_free = kept.name_right_free;
  fr.licence_right = kept.licence_right;
  fr.rating_left = kept.rating_left;
  shown.show_position = kept.position;
  shown.show_position_change = kept.position_change;
  shown.show_car_number = kept.car_number;
  shown.show_compound = kept.compound;
  shown.show_brand = kept.brand;
  shown.show_country = kept.country;
  shown.show_lap = kept.lap;
  shown.show_p2p = kept.p2p;
  shown.show_status = kept.status;
  shown.show_class = kept.licence;
  shown.show_rating = kept.rating;
  shown.show_last = kept.last;
  shown.show_fastest = kept.fastest;
  shown.show_irating_change = kept.irating_change;
}

}  // namespace

}  // namespace qv::relative

namespace qv::paint {

void paint_relative(const PaintFrame& f, PainterState& state) {
  using namespace relative;
  const omb::RuntimeSnapshot& snap = f.snapshot;
  const omb::SnapshotCar* player = paint::player_car(snap);
  if (!player) return;

  const Options opt(f.options);
  const Formats fmt_(f.scale);
  RelativeState& st = state.record<RelativeState>();
  Scratch& scratch = state.record<Scratch>();

  reflap::update_from_snapshot(st.ref_laps, snap);
  order_rows(snap, *player, st, scratch);

  // Rows are 24 px apart and 22 px tall, growing with fonts larger than the base size; only
  // the rows that fit above the race estimate line are drawn. Where not even the player's row
  // and the cars next to it would, the lines around the rows give way, to those rows alone.
  const lc::TableRows rows = table_rows(f.scale, scratch.ordered.size());
  const float pitch = rows.pitch;
  const float row_height = rows.box;
  const lc::TableRoom kept = lc::table_room(lc::table_lines(f.options, f.scale), f.title,
                                             f.content_top, f.height, f.scale, rows,
                                             f.title_gave_way);
  const float first_slot =
      lc::paint_table_head(f.target, snap, f.options, f.scale, f.width, f.content_top, kept);

  const std::size_t room =
      std::min(rows_that_fit(kept.rows_bottom - first_slot, pitch, row_height), kept.most_rows);
  const Window window = row_window(scratch.ordered.size(), opt.cars_visible, player_row(scratch), room);

  // The frame's rows read the columns kept (`shown`), worked out once the maps are filled.
  Options shown = opt;
  Frame fr{f, shown, fmt_, *player, battle::car_gap_state(*player),
           static_cast<float>(player->lap) + player->lap_dist_pct, snap.session_type == 4,
           false, 0.0f, 0.0f, 0.0f, 0.0f, {}, {}, {}};
  fill_maps(fr, paint::snapshot_cars(snap));
  const std::span<const omb::SnapshotCar* const> cars =
      std::span(scratch.ordered).subspan(window.start, window.count);
  scratch.gaps.clear();
  for (std::size_t i = 0; i < window.count; ++i) {
    scratch.gaps.push_back(gap_text(fr, *cars[i], scratch.ordered_keys[window.start + i],
                                    paint::is_player_car(*cars[i]), st));
  }
  keep_columns_that_fit(shown, fr, state.record<RelativeColumnChoice>(), scratch.ordered, scratch.gaps);
  const float rate = opt.animate ? lc::kAnimationRate : 1.0f;

  for (std::size_t i = 0; i < window.count; ++i) {
    const omb::SnapshotCar& car = *scratch.ordered[window.start + i];
    const float slot_y = first_slot + pitch * static_cast<float>(i);
    const float row_y = lc::animate_row(st.rows, lc::kRelativeOverlayId,
                                        static_cast<std::uint32_t>(car.car_idx), slot_y, rate);
    if (opt.stripes && (i % 2) == 1) {
      f.target.fill_rounded_rect({6.0f, slot_y, f.width - 6.0f, slot_y + row_height}, 5.0f, 5.0f,
                                 paint::COLOR_ROW_STRIPE);
    }
    Row row{car, scratch.ordered_keys[window.start + i], paint::is_player_car(car), row_y,
            row_y + row_height, lc::line_factor(f.scale), {}, {}, false, 0.0f};
    row_brushes(fr, row);
    row_marks(fr, row, st);
    paint::ColumnCursor x(16.0f, f.width);
    draw_identity_columns(fr, row, x);
    draw_car_columns(fr, row, x);
    draw_race_columns(fr, row, x);
    draw_fixed_columns(fr, row);
    draw_lap_columns(fr, row);
    draw_gap(fr, row, scratch.gaps[i]);
  }

  lc::paint_table_foot(f.target, snap, f.options, f.scale, f.width, f.height, kept);
}

}  // namespace qv::paint
