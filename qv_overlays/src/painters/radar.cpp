// The Radar overlay's painter: side bars for the spotter's sides, a box per car within 60 m
// ahead or behind (in the spotter's lane while alongside), the player's car in the middle and a
// status line of the values the view is drawn from.

#include "qv_overlays/src/painters/radar.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "fmt/format.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/painters/painters.h"

namespace qv::radar {

// Only 2 to 6 name a car alongside; other values, negatives included, give no bars and the centre
// lane. At 4 there is a car on both sides and nothing here tells which car is on which, so both
// bars light while the boxes stay in the centre. radar_blips tests the same 2 to 6 range, so a new
// case must be added there too.
SpotterSides spotter_sides(std::int32_t car_left_right) {
  switch (car_left_right) {
    case 2: return {1, 0, kLaneLeft};
    case 3: return {0, 1, kLaneRight};
    case 4: return {1, 1, kLaneCentre};
    case 5: return {2, 0, kLaneLeft};
    case 6: return {0, 2, kLaneRight};
    default: return {0, 0, kLaneCentre};
  }
}

// Both bounds are inclusive and the sign is dropped: 2.5 m behind is very near, 8 m ahead is near.
Closeness closeness_at(float metres) {
  const float a = std::fabs(metres);
  if (a <= 2.5f) return kVeryNear;
  if (a <= 8.0f) return kNear;
  return kFar;
}

void radar_blips(const omb::RuntimeSnapshot& s, std::vector<RadarBlip>& out) {
  // Emptied before the track length check, so a frame without a length shows no cars instead of
  // the last frame's.
  out.clear();
  if (!(s.track_length_m > 0.0f)) return;
  const bool spotter = s.car_left_right >= 2 && s.car_left_right <= 6;
  const Lane alongside = spotter_sides(s.car_left_right).lane;
  for (const omb::SnapshotCar& c : paint::snapshot_cars(s)) {
    if (paint::is_player_car(c) || c.on_pit_road != 0) continue;
    // A car with surface 0 passes this test and can still be shown.
    if (c.track_surface == -1 || c.track_surface == 1 || c.track_surface == 2) continue;
    // Positive is ahead. On a 5000 m track with the player at 0.998 and a car at 0.004, the
    // wrapped difference is 0.006, so m is 30 and y becomes 0.5.
    const float m = paint::lap_fraction_delta(c.lap_dist_pct, s.player_lap_dist_pct) * s.track_length_m;
    // Written so that a distance that is not a number is left out too.
    if (!(std::fabs(m) <= kRange)) continue;
    RadarBlip b;
    b.lane = spotter && std::fabs(m) <= kAlongside ? alongside : kLaneCentre;
    b.closeness = closeness_at(m);
    b.y = std::clamp(m / kRange, -1.0f, 1.0f);
    out.push_back(b);
  }
}

namespace {

using draw2d::Color;
using draw2d::RectF;

constexpr Color kAmber = draw2d::rgb_hex(0xF2C037);
constexpr Color kSideOne = paint::with_alpha(kAmber, 0.85f);
constexpr Color kSideTwo = paint::with_alpha(paint::COLOR_RED, 0.9f);
constexpr Color kBlipFar = draw2d::rgb_hex(0x9AA0AA, 0.7f);
constexpr Color kBlipNear = paint::with_alpha(kAmber, 0.95f);
constexpr Color kBlipVeryNear = paint::with_alpha(paint::COLOR_RED, 0.95f);
constexpr Color kPlayerOutline{1.0f, 1.0f, 1.0f, 0.9f};
constexpr Color kStatus = paint::with_alpha(kAmber, 0.95f);

constexpr float kMargin = 16.0f;
constexpr float kSideBarWidth = 6.0f;
constexpr float kSideBarRadius = 3.0f;
constexpr float kCarRadius = 4.0f;
constexpr float kStatusFontSize = 11.0f;  // not scaled
constexpr float kStatusHeight = 16.0f;

// The radar area and the size of a car box in it.
struct RadarArea {
  // Pixels: top and bottom also bound the side bars, cx and cy are the player's centre, bw and bh
  // a box's full width and height.
  float top, bottom;
  float aw, ah;
  float cx, cy;
  float bw, bh;
};

RadarArea radar_area(const paint::PaintFrame& f) {
  RadarArea a;
  a.top = f.content_top;
  a.bottom = f.height - kMargin;
  // The floor of 1 keeps the area's size positive in a window smaller than its margins.
  a.aw = std::fmax(f.width - 2.0f * kMargin, 1.0f);
  a.ah = std::fmax(f.height - kMargin - f.content_top, 1.0f);
  a.cx = f.width / 2.0f;
  a.cy = (f.content_top + f.height - kMargin) / 2.0f;
  // A 268 px wide area would give 53.6 px, held to 40.
  a.bw = std::clamp(0.2f * a.aw, 14.0f, 40.0f);
  a.bh = std::clamp(0.1f * a.ah, 10.0f, 34.0f);
  return a;
}

void draw_side_bars(const paint::PaintFrame& f, const RadarArea& a, const SpotterSides& sides) {
  auto colour = [](std::uint8_t state) { return state == 2 ? kSideTwo : kSideOne; };
  if (sides.left != 0) {
    f.target.fill_rounded_rect({kMargin, a.top, kMargin + kSideBarWidth, a.bottom}, kSideBarRadius,
                               kSideBarRadius, colour(sides.left));
  }
  if (sides.right != 0) {
    f.target.fill_rounded_rect({f.width - kMargin - kSideBarWidth, a.top, f.width - kMargin, a.bottom},
                               kSideBarRadius, kSideBarRadius, colour(sides.right));
  }
}

void draw_blips(draw2d::Canvas& target, const RadarArea& a, const std::vector<RadarBlip>& blips) {
  // Leaves half a box height free beyond a box at 60 m. With ah 254 and bh 25.4 the travel is
  // 101.6 px, so a car 30 m ahead sits 50.8 px above the centre. In a very low area it is 0 and
  // the boxes line up at the player's height, where a negative travel would swap ahead and behind.
  const float travel = std::fmax(0.0f, a.ah / 2.0f - a.bh);
  for (const RadarBlip& b : blips) {
    const float x = b.lane == kLaneLeft    ? kMargin + 0.28f * a.aw
                    : b.lane == kLaneRight ? kMargin + 0.72f * a.aw
                                           : a.cx;
    // Subtracted because canvas y grows downwards and cars ahead belong at the top.
    const float yc = a.cy - travel * b.y;
    const Color c = b.closeness == kVeryNear ? kBlipVeryNear : b.closeness == kNear ? kBlipNear : kBlipFar;
    target.fill_rounded_rect({x - a.bw / 2, yc - a.bh / 2, x + a.bw / 2, yc + a.bh / 2}, kCarRadius,
                             kCarRadius, c);
  }
}

void draw_player(draw2d::Canvas& target, const RadarArea& a) {
  const RectF box{a.cx - a.bw / 2, a.cy - a.bh / 2, a.cx + a.bw / 2, a.cy + a.bh / 2};
  target.fill_rounded_rect(box, kCarRadius, kCarRadius, paint::COLOR_ACCENT);
  target.stroke_rounded_rect(box, kCarRadius, kCarRadius, kPlayerOutline, 1.5f);
}

void draw_status(const paint::PaintFrame& f, std::size_t blips) {
  const omb::RuntimeSnapshot& s = f.snapshot;
  const auto format =
      draw2d::text_format("Inter", kStatusFontSize, 700, draw2d::TextLayoutMode::Aligned, false);
  // n is the snapshot's own car count and b the boxes left after radar_blips' filters, so the two
  // normally differ.
  draw2d::draw_text(f.target,
                    fmt::format("LR:{} len:{:.0f} n:{} b:{}", s.car_left_right, s.track_length_m,
                                s.car_count, blips),
                    format, {kMargin, f.content_top, f.width - kMargin, f.content_top + kStatusHeight},
                    kStatus);
}

// The per-frame list of cars shown, kept to spare its allocation.
struct RadarScratch {
  std::vector<RadarBlip> blips;
};

}  // namespace

}  // namespace qv::radar

namespace qv::paint {

void paint_radar(const PaintFrame& f, PainterState& state) {
  using namespace radar;
  // The list lives in the painter's state, so its capacity carries over while radar_blips refills
  // it.
  std::vector<RadarBlip>& blips = state.record<RadarScratch>().blips;
  radar_blips(f.snapshot, blips);
  const RadarArea area = radar_area(f);
  // Later calls paint over earlier ones: the player's box covers a centre-lane car level with it,
  // and the status line stays readable on top. The bars need only the spotter value, so they light
  // even without a track length.
  draw_side_bars(f, area, spotter_sides(f.snapshot.car_left_right));
  draw_blips(f.target, area, blips);
  draw_player(f.target, area);
  draw_status(f, blips.size());
}

}  // namespace qv::paint
