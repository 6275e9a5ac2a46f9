#include "qv_carinfo/src/trackmap_geo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "platform/text.h"

namespace qv::trackmap_geo {
namespace {

using Pts = std::vector<Point>;

// Draws an outline from straights and arcs, one point about every `step` metres, starting
// at the origin heading along +x.
class Path {
 public:
  explicit Path(double step = 1.0) : step_(step) {}
  Path& straight(double len) {
    const int k = std::max(1, static_cast<int>(std::lround(len / step_)));
    for (int i = 0; i < k; ++i) {
      add();
      x_ += std::cos(h_) * len / k;
      y_ += std::sin(h_) * len / k;
    }
    return *this;
  }
  // Positive angle turns left (counter-clockwise).
  Path& arc(double radius, double angle) {
    const double len = radius * std::fabs(angle);
    const int k = std::max(1, static_cast<int>(std::lround(len / step_)));
    const double dh = angle / k;
    const double chord = 2 * radius * std::sin(std::fabs(dh) / 2);
    for (int i = 0; i < k; ++i) {
      add();
      x_ += std::cos(h_ + dh / 2) * chord;
      y_ += std::sin(h_ + dh / 2) * chord;
      h_ += dh;
    }
    return *this;
  }
  const Pts& points() const { return pts_; }
  double length() const { return len_; }

 private:
  void add() {
    if (!pts_.empty()) len_ += std::hypot(x_ - pts_.back().x, y_ - pts_.back().y);
    pts_.push_back({static_cast<float>(x_), static_cast<float>(y_)});
  }
  double step_;
  double x_ = 0, y_ = 0, h_ = 0, len_ = 0;
  Pts pts_;
};

constexpr double kPi = std::numbers::pi;

std::string Json(const Pts& pts, double length_m, int track_id = 7) {
  std::string s = "{\"track_id\":" + std::to_string(track_id) + ",\"length_m\":" +
                  platform::FormatDouble(length_m) + ",\"points\":[";
  for (std::size_t i = 0; i < pts.size(); ++i) {
    if (i) s += ',';
    s += "[" + platform::FormatDouble(pts[i].x) + "," + platform::FormatDouble(pts[i].y) + "]";
  }
  return s + "]}";
}

// The closed length of the outline, so that distances come out in the drawing's metres.
double Perimeter(const Pts& p) {
  double sum = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const Point a = p[i], b = p[(i + 1) % p.size()];
    sum += std::hypot(b.x - a.x, b.y - a.y);
  }
  return sum;
}

std::shared_ptr<const TrackGeometry> Build(const Pts& pts) { return from_json(Json(pts, Perimeter(pts))); }

Pts Square8() {  // 8 points around a 40 m square
  return {{0, 0}, {10, 0}, {20, 0}, {20, 10}, {20, 20}, {10, 20}, {0, 20}, {0, 10}};
}

// Starts halfway along the first straight.
Pts Stadium(double straight = 200, double radius = 50) {
  return Path().straight(straight / 2).arc(radius, kPi).straight(straight).arc(radius, kPi)
      .straight(straight / 2).points();
}

std::vector<int> Directions(const TrackGeometry& g) {
  std::vector<int> out;
  for (const auto& c : g.corners) out.push_back(c.direction);
  return out;
}

TEST(TrackGeometry, ReadsBothFormsAndClosesTheLoop) {
  const Pts sq = Square8();
  auto g = from_json(Json(sq, 80, 42));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->track_id, 42);
  EXPECT_EQ(g->length_m, 80.0f);
  ASSERT_EQ(g->points.size(), 8u);
  EXPECT_THAT(g->distances_m, testing::ElementsAre(0, 10, 20, 30, 40, 50, 60, 70));

  // The array form, and unknown keys in the object form.
  auto a = from_json("[42, 80, [[0,0],[10,0],[20,0],[20,10],[20,20],[10,20],[0,20],[0,10]]]");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->distances_m, g->distances_m);
  EXPECT_TRUE(from_json(" {\"x\":[1,{}],\"track_id\":1,\"length_m\":80,\"points\":" +
                        Json(sq, 80).substr(Json(sq, 80).find('[')) ));

  // A last point repeating the first, and near duplicates, change nothing.
  Pts repeated = sq;
  repeated.push_back(sq[0]);
  Pts dups;
  for (const Point& p : sq) {
    dups.push_back(p);
    dups.push_back({p.x + 5e-5f, p.y});
  }
  for (const Pts& variant : {repeated, dups}) {
    auto v = from_json(Json(variant, 80, 42));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->distances_m, g->distances_m);
    EXPECT_EQ(v->points.size(), 8u);
  }
}

TEST(TrackGeometry, RefusesInvalidDocuments) {
  const Pts sq = Square8();
  Pts seven(sq.begin(), sq.begin() + 7);
  Pts seven_padded = seven;
  seven_padded.push_back(seven.back());
  seven_padded.push_back(seven[0]);
  const std::string pts = Json(sq, 80).substr(Json(sq, 80).find("\"points\""));
  const std::vector<std::string> bad = {
      Json(seven, 80),
      Json(seven_padded, 80),
      Json(sq, 0),
      Json(sq, -5),
      "{\"track_id\":1,\"length_m\":1e39," + pts,  // infinite as float32
      Json(sq, 10),                                 // shorter than the detection reaches
      // A lap so long against so small an outline that length / perimeter overflows float32:
      // the distances would come out NaN and infinite.
      "[3, 1e37, [[0,0],[0.001,0],[0.002,0],[0.002,0.001],[0.002,0.002],[0.001,0.002],[0,0.002],[0,0.001]]]",
      "{\"length_m\":80," + pts,
      "{\"track_id\":1.5,\"length_m\":80," + pts,
      "{\"track_id\":2147483648,\"length_m\":80," + pts,
      "{\"track_id\":\"1\",\"length_m\":80," + pts,
      "{\"track_id\":1,\"track_id\":1,\"length_m\":80," + pts,
      "{\"track_id\":1,\"length_m\":80}",
      "{\"track_id\":1,\"length_m\":80,\"points\":[[0,0,0],[10,0],[20,0],[20,10],[20,20],[10,20],[0,20],[0,10]]}",
      "{\"track_id\":1,\"length_m\":80,\"points\":[[0,1e39],[10,0],[20,0],[20,10],[20,20],[10,20],[0,20],[0,10]]}",
      "[1, 80]",
      "[1, 80, [], 4]",
      Json(sq, 80) + " x",
      "",
      "null",
  };
  for (const std::string& text : bad) EXPECT_FALSE(from_json(text)) << text;
  // Just inside the float32 range the same outline is kept, its distances finite.
  auto vast = from_json("[3, 1e36, [[0,0],[0.001,0],[0.002,0],[0.002,0.001],[0.002,0.002],[0.001,0.002],[0,0.002],[0,0.001]]]");
  ASSERT_TRUE(vast);
  EXPECT_EQ(vast->distances_m.front(), 0.0f);
  EXPECT_TRUE(std::isfinite(vast->distances_m.back()));

  Pts many;
  for (std::size_t i = 0; i <= kMaxPoints; ++i) {
    const double a = 2 * kPi * static_cast<double>(i) / (kMaxPoints + 1);
    many.push_back({static_cast<float>(3000 * std::cos(a)), static_cast<float>(3000 * std::sin(a))});
  }
  EXPECT_FALSE(from_json(Json(many, 20000)));
  many.pop_back();
  EXPECT_TRUE(from_json(Json(many, 20000)));
}

TEST(TrackGeometry, PositionAtFractions) {
  auto g = from_json(Json(Square8(), 80));
  ASSERT_TRUE(g);
  struct Case {
    float fraction;
    float x, y;
  } cases[] = {
      {0.0f, 0, 0},       {1.0f, 0, 0},       {-0.0f, 0, 0},   {0.0625f, 5, 0},
      {-0.25f, 0, 20},    {0.75f, 0, 20},     {0.5f, 20, 20},    {2.125f, 10, 0}, {0.875f, 0, 10},
      {0.9375f, 0, 5},  // on the closing segment, halfway from the last point back to the first
  };
  for (const Case& c : cases) {
    const Point p = position_at(*g, c.fraction);
    EXPECT_FLOAT_EQ(p.x, c.x) << c.fraction;
    EXPECT_FLOAT_EQ(p.y, c.y) << c.fraction;
  }
  const Point nan = position_at(*g, NAN);
  EXPECT_FALSE(std::isfinite(nan.x) && std::isfinite(nan.y));
}

TEST(TrackGeometry, CornersOfCircles) {
  // Radius 400 m: curvature 0.0025 rad/m everywhere, below the straight limit.
  auto big = Build(Path(2).arc(400, 2 * kPi).points());
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->corners.empty());

  // Radius 100 m: 0.01 rad/m everywhere, one corner over the whole lap.
  auto small = Build(Path().arc(100, 2 * kPi).points());
  ASSERT_TRUE(small);
  ASSERT_EQ(small->corners.size(), 1u);
  const TrackCorner& c = small->corners[0];
  EXPECT_EQ(c.start_m, 0.0f);
  EXPECT_EQ(c.end_m, small->distances_m.back());
  EXPECT_EQ(c.number, 1);
  EXPECT_EQ(c.direction, 1);

  // The same circle driven clockwise turns the other way.
  auto cw = Build(Path().arc(100, -2 * kPi).points());
  ASSERT_TRUE(cw);
  ASSERT_EQ(cw->corners.size(), 1u);
  EXPECT_EQ(cw->corners[0].direction, -1);
}

TEST(TrackGeometry, CornersOfAStadiumAndAnSBend) {
  auto g = Build(Stadium());
  ASSERT_TRUE(g);
  ASSERT_EQ(g->corners.size(), 2u);
  const double arc = 50 * kPi;
  for (int i = 0; i < 2; ++i) {
    const TrackCorner& c = g->corners[i];
    const double first = 100 + i * (200 + arc);
    EXPECT_EQ(c.number, i + 1);
    EXPECT_EQ(c.direction, 1);
    EXPECT_NEAR(c.start_m, first, 8);
    EXPECT_NEAR(c.end_m, first + arc, 8);
    EXPECT_NEAR(c.apex_m, first + arc / 2, arc / 2);
    EXPECT_GT(c.apex_m, c.start_m);
    EXPECT_LT(c.apex_m, c.end_m);
  }

  // Left then right on both straights: the S keeps its two directions apart.
  auto s = Build(Path()
                     .straight(100).arc(40, kPi / 4).arc(40, -kPi / 4).straight(100)
                     .arc(60, kPi)
                     .straight(100).arc(40, kPi / 4).arc(40, -kPi / 4).straight(100)
                     .arc(60, kPi)
                     .points());
  ASSERT_TRUE(s);
  EXPECT_THAT(Directions(*s), testing::ElementsAre(1, -1, 1, 1, -1, 1));
  for (std::size_t i = 1; i < s->corners.size(); ++i) EXPECT_LT(s->corners[i - 1].start_m, s->corners[i].start_m);
}

TEST(TrackGeometry, MergesNearBendsAndDropsShortOnes) {
  // One hairpin split in two by a 15 m straight is one corner; by 60 m, two.
  auto split = [](double gap) {
    return Build(Path().straight(200).arc(50, kPi / 2).straight(gap).arc(50, kPi / 2)
                     .straight(200).arc(50, kPi / 2).straight(gap).arc(50, kPi / 2).points());
  };
  auto near = split(15);
  ASSERT_TRUE(near);
  EXPECT_EQ(near->corners.size(), 2u);
  auto far = split(60);
  ASSERT_TRUE(far);
  EXPECT_EQ(far->corners.size(), 4u);

  // A slight kink opens a candidate (its peak passes 0.005 rad/m) that stays shorter
  // than 12 m, so it does not become a corner.
  const double kink = 0.05;
  const Pts pts = Path().straight(150).arc(10, kink).straight(100).arc(10, -kink).straight(150)
                      .arc(50, kPi).straight(400).arc(50, kPi).points();
  auto g = Build(pts);
  ASSERT_TRUE(g);
  const auto s = smoothed_curvature(g->points, g->distances_m, g->length_m);
  float kink_peak = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (g->distances_m[i] < 300) kink_peak = std::max(kink_peak, std::fabs(s[i]));
  }
  EXPECT_GE(kink_peak, 0.005f);
  EXPECT_EQ(g->corners.size(), 2u);
}

TEST(TrackGeometry, BendAcrossTheLineIsOneCornerListedLast) {
  Pts pts = Stadium();
  // Start the lap in the middle of the second bend.
  const std::size_t arc_points = static_cast<std::size_t>(std::lround(50 * kPi));
  const std::size_t mid = 100 + arc_points + 200 + arc_points / 2;
  std::rotate(pts.begin(), pts.begin() + static_cast<std::ptrdiff_t>(mid), pts.end());
  auto g = Build(pts);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->corners.size(), 2u);
  const TrackCorner& last = g->corners.back();
  EXPECT_LT(last.end_m, last.start_m);
  EXPECT_EQ(last.number, 2);
  EXPECT_LT(g->corners[0].start_m, last.start_m);
  EXPECT_NEAR(last.end_m + g->length_m - last.start_m, 50 * kPi, 16);
}

// The curvature measured the way it is defined: walk out from each point one sample at a
// time, with every sum in point order.
std::vector<float> NaiveSmoothed(const TrackGeometry& g) {
  const auto& p = g.points;
  const auto& d = g.distances_m;
  const std::size_t n = p.size();
  const float L = g.length_m;
  auto wrap = [L](float x) {
    float r = std::fmod(x, L);
    return r < 0 ? r + L : r;
  };
  std::vector<float> k(n), s(n);
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t f = j, b = j;
    for (std::size_t step = 1; step <= n; ++step) {
      const std::size_t c = (j + step) % n;
      if (wrap(d[c] - d[j]) >= 5.0f) { f = c; break; }
    }
    for (std::size_t step = 1; step <= n; ++step) {
      const std::size_t c = (j + n - step % n) % n;
      if (wrap(d[j] - d[c]) >= 5.0f) { b = c; break; }
    }
    const float ix = p[f].x - p[j].x, iy = p[f].y - p[j].y;
    const float jx = p[j].x - p[b].x, jy = p[j].y - p[b].y;
    const float angle = std::atan2(jx * iy - jy * ix, jx * ix + jy * iy);
    const float v = (wrap(d[f] - d[j]) + wrap(d[j] - d[b])) * 0.5f;
    k[j] = v > 1.1920929e-7f ? angle / v : 0.0f;
  }
  for (std::size_t j = 0; j < n; ++j) {
    double sum = k[j];
    std::size_t count = 1;
    for (std::size_t step = 1; step < n && wrap(d[(j + step) % n] - d[j]) <= 7.5f; ++step, ++count) {
      sum += k[(j + step) % n];
    }
    for (std::size_t step = 1; step < n && wrap(d[j] - d[(j + n - step) % n]) <= 7.5f; ++step, ++count) {
      sum += k[(j + n - step) % n];
    }
    s[j] = static_cast<float>(sum / static_cast<double>(count));
  }
  return s;
}

TEST(TrackGeometry, SlidingSearchesMatchTheDefinition) {
  // Uneven spacing (0.3 m to 4 m), a bend across the line and a lap barely longer than the
  // reach of the searches.
  Pts uneven = Path(0.3).straight(40).arc(20, kPi).points();
  const Pts coarse = Path(4).straight(40).arc(20, kPi).points();
  for (const Point& p : coarse) uneven.push_back({-p.x + 40, 40 - p.y});
  const std::vector<Pts> shapes = {Stadium(), uneven,
                                   Path(0.5).arc(3, 2 * kPi).points()};
  for (const Pts& pts : shapes) {
    auto g = Build(pts);
    ASSERT_TRUE(g);
    const auto fast = smoothed_curvature(g->points, g->distances_m, g->length_m);
    const auto slow = NaiveSmoothed(*g);
    ASSERT_EQ(fast.size(), slow.size());
    for (std::size_t i = 0; i < fast.size(); ++i) EXPECT_NEAR(fast[i], slow[i], 1e-6) << i;
  }
}

TEST(TrackGeometry, SegmentAt) {
  auto g = Build(Stadium());
  ASSERT_TRUE(g);
  ASSERT_EQ(g->corners.size(), 2u);
  const TrackCorner first = g->corners[0];
  const TrackCorner second = g->corners[1];
  using K = CornerLookup::Kind;

  auto in = segment_at(*g, first.apex_m);
  EXPECT_EQ(in.kind, K::kCurrent);
  EXPECT_EQ(in.corner.number, 1);
  auto approach = segment_at(*g, first.start_m - 20);
  EXPECT_EQ(approach.kind, K::kCurrent);
  EXPECT_EQ(approach.corner.number, 1);
  auto ahead = segment_at(*g, first.start_m - 40);
  EXPECT_EQ(ahead.kind, K::kNext);
  EXPECT_EQ(ahead.corner.number, 1);
  EXPECT_NEAR(ahead.distance_m, 40, 1e-3);
  // Distances wrap around the lap: just past the second corner the next one is the first.
  auto wrapped = segment_at(*g, second.end_m + 50 - g->length_m);
  EXPECT_EQ(wrapped.kind, K::kNext);
  EXPECT_EQ(wrapped.corner.number, 1);

  TrackGeometry none = *g;
  none.corners.clear();
  EXPECT_EQ(segment_at(none, 10).kind, K::kNone);
}

}  // namespace
}  // namespace qv::trackmap_geo
