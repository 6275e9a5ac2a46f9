/*
 * Turns a pushed JSON outline into a closed polyline with lap distances and corners, and answers
 * position and corner queries on it. from_json drops repeated points and scales the distances to
 * metres before it calls build, whose limits are in metres. build takes its curvature from
 * smoothed_curvature, cuts it into candidates, then merges and filters them. position_at and
 * segment_at only read the finished geometry. Distances are compared modulo the lap length, so a
 * corner may run across the line.
 */
#include "qv_carinfo/src/trackmap_geo.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <compare>
#include <limits>
#include <optional>

#include "qv_carinfo/src/strict_json.h"

namespace qv::trackmap_geo {
namespace {

constexpr float kEpsilon = 1.1920929e-7f;
constexpr float kDuplicateDistance = 1e-4f;
constexpr float kNeighbourM = 5.0f;
constexpr float kSmoothingM = 7.5f;
// This limit and the next give hysteresis: a corner opens at 0.005 rad/m (a 200 m radius) and
// lasts until the curvature drops below 0.0035, so small wobbles do not split it.
constexpr float kStraightCurvature = 0.0035f;
constexpr float kCornerCurvature = 0.005f;
constexpr float kMergeGapM = 25.0f;
constexpr float kMinCornerM = 12.0f;
constexpr float kApproachM = 30.0f;

// Remainder with the sign of the dividend, moved into [0, |length|).
float wrap(float d, float length) {
  float r = std::fmod(d, length);
  // On a 1000 m lap, from 990 to 10 is -980 + 1000 = 20 m forward across the line.
  if (r < 0) r += std::fabs(length);
  return r;
}

float distance(Point a, Point b) {
  const float dx = b.x - a.x;
  const float dy = b.y - a.y;
  return std::sqrt(dx * dx + dy * dy);
}

// Orders NaN as well, which plain < does not; std::stable_sort needs a consistent order.
bool total_less(float a, float b) { return std::strong_order(a, b) < 0; }

struct CornerCandidate {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t apex = 0;
  int sign = 1;
};

}  // namespace

// Every search walks the lap in index order and its limit
// only moves forward from one sample to the next, so each window bound is found with one
// pointer that advances at most twice around the lap (indices are "unrolled": u stands for
// sample u mod n).
std::vector<float> smoothed_curvature(std::span<const Point> p, std::span<const float> d, float length) {
  if (p.empty() || d.size() != p.size()) return {};
  const std::int64_t n = static_cast<std::int64_t>(p.size());
  auto at = [n](std::int64_t u) { return static_cast<std::size_t>(((u % n) + n) % n); };
  auto ahead = [&](std::int64_t j, std::int64_t u) { return wrap(d[at(u)] - d[j], length); };
  auto behind = [&](std::int64_t j, std::int64_t v) { return wrap(d[j] - d[at(v)], length); };

  std::vector<float> curvature(p.size());
  std::int64_t fwd = 1;       // first sample at least 5 m ahead
  std::int64_t back_lo = 1 - n;  // first sample less than 5 m behind
  for (std::int64_t j = 0; j < n; ++j) {
    fwd = std::max(fwd, j + 1);
    while (fwd < j + n && ahead(j, fwd) < kNeighbourM) ++fwd;
    const std::size_t f = fwd < j + n ? at(fwd) : static_cast<std::size_t>(j);
    back_lo = std::max(back_lo, j - n + 1);
    while (back_lo < j && behind(j, back_lo) >= kNeighbourM) ++back_lo;
    // back_lo is the first sample nearer than 5 m, so the one before it is the closest at least 5
    // m back. If no sample is that far back, j stands in for it.
    const std::size_t b = back_lo > j - n + 1 ? at(back_lo - 1) : static_cast<std::size_t>(j);

    const Point out{p[f].x - p[j].x, p[f].y - p[j].y};
    const Point in{p[j].x - p[b].x, p[j].y - p[b].y};
    const float angle = std::atan2(in.x * out.y - in.y * out.x, in.x * out.x + in.y * out.y);
    // The turn is divided by half the way from b to f: with 5 m on each side, a turn of 0.1 rad
    // gives 0.1 / 5 = 0.02 rad/m.
    const float v = (wrap(d[f] - d[j], length) + wrap(d[j] - d[b], length)) * 0.5f;
    curvature[j] = v > kEpsilon ? angle / v : 0.0f;
  }

  // Window sums from prefix sums over three laps (samples -n .. 2n-1), kept in double.
  std::vector<double> prefix(3 * p.size() + 1, 0.0);
  for (std::int64_t u = -n; u < 2 * n; ++u) {
    // Entry u + n + 1 holds the sum of samples -n to u, so samples lo to hi - 1 add up to
    // prefix[hi + n] - prefix[lo + n].
    prefix[static_cast<std::size_t>(u + n) + 1] = prefix[static_cast<std::size_t>(u + n)] + curvature[at(u)];
  }
  std::vector<float> smoothed(p.size());
  std::int64_t hi = 1;       // first sample after j beyond 7.5 m (or j + n)
  std::int64_t lo = 1 - n;   // first sample before j within 7.5 m (or j)
  for (std::int64_t j = 0; j < n; ++j) {
    hi = std::max(hi, j + 1);
    while (hi < j + n && ahead(j, hi) <= kSmoothingM) ++hi;
    lo = std::max(lo, j - n + 1);
    while (lo < j && behind(j, lo) > kSmoothingM) ++lo;
    const double sum = prefix[static_cast<std::size_t>(hi + n)] - prefix[static_cast<std::size_t>(lo + n)];
    // The window includes j itself, so the divisor is at least 1. With samples 1 m apart it covers
    // j - 7 to j + 7, 15 samples.
    smoothed[j] = static_cast<float>(sum / static_cast<double>(hi - lo));
  }
  return smoothed;
}

namespace {

void sort_by_start(std::vector<CornerCandidate>& c, std::span<const float> d) {
  std::stable_sort(c.begin(), c.end(), [&](const CornerCandidate& a, const CornerCandidate& b) {
    return total_less(d[a.start], d[b.start]);
  });
}

}  // namespace

std::vector<TrackCorner> build(std::span<const Point> p, std::span<const float> d, float length) {
  const std::size_t n = p.size();
  if (n < 8 || d.size() != n || !(length > 0)) return {};
  const std::vector<float> s = smoothed_curvature(p, d, length);
  auto mag = [&](std::uint64_t i) { return std::fabs(s[i]); };
  auto sign_of = [&](std::uint64_t i) { return s[i] >= 0 ? 1 : -1; };

  std::vector<CornerCandidate> cands;
  // The walk starts on a straight sample, so that no corner is cut in two where the walk begins.
  const auto straight = std::find_if(s.begin(), s.end(), [](float v) { return std::fabs(v) < kStraightCurvature; });
  if (straight == s.end()) {
    // The whole lap turns: at most one corner, around the sharpest sample.
    std::size_t apex = 0;
    for (std::size_t i = 1; i < n; ++i) {
      if (mag(i) > mag(apex)) apex = i;
    }
    if (!(mag(apex) >= kCornerCurvature)) return {};
    cands.push_back({0, n - 1, apex, sign_of(apex)});
  } else {
    const std::size_t i0 = static_cast<std::size_t>(straight - s.begin());
    std::optional<CornerCandidate> cur;
    std::size_t prev = i0;
    // k runs up to n, so the walk ends on i0 again, and that straight sample closes a corner still
    // open there.
    for (std::size_t k = 1; k <= n; ++k) {
      const std::size_t g = (i0 + k) % n;
      if (!cur) {
        if (mag(g) >= kCornerCurvature) cur = CornerCandidate{g, g, g, sign_of(g)};
      } else if (mag(g) < kStraightCurvature || sign_of(g) != cur->sign) {
        // For curvatures 0.002, 0.004, 0.006, 0.004, 0.003 the corner opens at 0.006 and ends at
        // the second 0.004, the last sample before the drop.
        cur->end = prev;
        cands.push_back(*cur);
        cur.reset();
        if (mag(g) >= kCornerCurvature) cur = CornerCandidate{g, g, g, sign_of(g)};
      } else if (mag(g) > mag(cur->apex)) {
        cur->apex = g;
      }
      prev = g;
    }
    if (cur) {
      cur->end = prev;
      cands.push_back(*cur);
    }
    sort_by_start(cands, d);

    // Merge neighbours of the same direction less than 25 m apart, across the line too.
    while (cands.size() > 1) {
      std::vector<CornerCandidate> merged;
      bool changed = false;
      for (const CornerCandidate& c : cands) {
        if (!merged.empty()) {
          CornerCandidate& last = merged.back();
          if (last.sign == c.sign && wrap(d[c.start] - d[last.end], length) < kMergeGapM) {
            last.end = c.end;
            if (mag(c.apex) > mag(last.apex)) last.apex = c.apex;
            changed = true;
            continue;
          }
        }
        merged.push_back(c);
      }
      cands = std::move(merged);
      bool wrapped = false;
      if (cands.size() >= 2) {
        const CornerCandidate first = cands.front();
        CornerCandidate& last = cands.back();
        // The line may cut one corner in two: on a 1000 m lap an end at 990 and a start at 10 are
        // 20 m apart. The joined corner keeps the later start, so its end lies below its start.
        if (first.sign == last.sign && wrap(d[first.start] - d[last.end], length) < kMergeGapM) {
          last.end = first.end;
          if (mag(last.apex) < mag(first.apex)) last.apex = first.apex;
          cands.erase(cands.begin());
          wrapped = true;
        }
      }
      // A merged corner may now reach another neighbour, so any merge calls for a further pass.
      // Each such pass removes at least one candidate, so the loop ends.
      if (!wrapped && !changed) break;
    }

    // This comes after merging so that fragments count at their joined length. A corner of a
    // single sample has length 0 and goes.
    std::erase_if(cands, [&](const CornerCandidate& c) {
      return wrap(d[c.end] - d[c.start], length) < kMinCornerM;
    });
    sort_by_start(cands, d);
  }

  std::vector<TrackCorner> corners;
  corners.reserve(cands.size());
  for (const CornerCandidate& c : cands) {
    corners.push_back({d[c.start], d[c.apex], d[c.end], static_cast<std::uint16_t>(corners.size() + 1),
                       static_cast<std::int8_t>(s[c.apex] >= 0 ? 1 : -1)});
  }
  return corners;
}

std::uint64_t next_document_id() {
  static std::atomic<std::uint64_t> next{1};
  // Relaxed order is enough: the ids only have to differ, and the counter publishes no other data.
  return next.fetch_add(1, std::memory_order_relaxed);
}

Point position_at(const TrackGeometry& g, float lap_fraction) {
  const auto& p = g.points;
  const auto& d = g.distances_m;
  const std::size_t n = std::min(p.size(), d.size());
  if (n == 0) return {};
  if (n == 1) return p[0];
  float x = std::fmod(lap_fraction, 1.0f);
  // -0.25 becomes 0.75. A tiny negative fraction can round up to exactly 1, which ends the closing
  // leg at the first point.
  if (x < 0) x += 1.0f;
  x *= g.length_m;
  auto lerp = [](Point a, Point b, float t) { return Point{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)}; };
  // Clamp that lets NaN through, so a NaN fraction gives a NaN position.
  auto clamp01 = [](float t) { return t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t); };
  if (x >= d[n - 1]) {
    const float span = g.length_m - d[n - 1];
    const float t = span > kEpsilon ? clamp01((x - d[n - 1]) / span) : 0.0f;
    return lerp(p[n - 1], p[0], t);
  }
  const std::size_t h = static_cast<std::size_t>(std::upper_bound(d.begin(), d.begin() + n, x) - d.begin());
  // h is the first point beyond x: distances 0, 10, 20 and x = 12 give h = 2 and t = 0.2. A NaN x
  // gives h = n, which the clamp brings back to a valid index.
  const std::size_t b = std::clamp<std::size_t>(h, 1, n - 1);
  const float span = d[b] - d[b - 1];
  const float t = span > kEpsilon ? clamp01((x - d[b - 1]) / span) : 0.0f;
  return lerp(p[b - 1], p[b], t);
}

CornerLookup segment_at(const TrackGeometry& g, float distance_m) {
  const float length = g.length_m;
  if (g.corners.empty() || !(length > 0)) return {};
  const float x = wrap(distance_m, length);
  for (const TrackCorner& c : g.corners) {
    // Both sides are measured forward from the start: on a 1000 m lap a corner from 980 to 20 is
    // 40 m long, and x = 10 lies 30 m into it.
    if (wrap(c.end_m - c.start_m, length) >= wrap(x - c.start_m, length)) {
      return {CornerLookup::Kind::kCurrent, c, 0};
    }
  }
  // A separate loop, so that the tail of one corner wins over the approach to the next. A corner
  // starting at 100 claims 70 up to just below 100.
  for (const TrackCorner& c : g.corners) {
    if (wrap(x - (c.start_m - kApproachM), length) < kApproachM) return {CornerLookup::Kind::kCurrent, c, 0};
  }
  const TrackCorner* best = nullptr;
  float best_gap = 0;
  for (const TrackCorner& c : g.corners) {
    const float gap = wrap(c.start_m - x, length);
    if (!best || total_less(gap, best_gap)) {
      best = &c;
      best_gap = gap;
    }
  }
  return {CornerLookup::Kind::kNext, *best, best_gap};
}

std::shared_ptr<const TrackGeometry> from_json(std::string_view text) {
  namespace sj = strict_json;
  static constexpr std::string_view kOrder[] = {"track_id", "length_m", "points"};
  // The object, its three values, and a pair in an array for every point.
  const auto root = sj::parse(text, {kMaxDocumentBytes, 4 + 3 * kMaxPoints});
  if (!root) return nullptr;
  const auto rec = sj::Record::of(*root, kOrder);
  if (!rec) return nullptr;
  const sj::Json* points_v = rec->field("points");
  const sj::Json* id_v = rec->field("track_id");
  const sj::Json* length_v = rec->field("length_m");
  if (!points_v || !id_v || !length_v || !points_v->is_array()) return nullptr;
  const auto track_id = sj::as_i32(*id_v);
  const auto length = sj::as_f32(*length_v);
  if (!track_id || !length || points_v->size() > kMaxPoints) return nullptr;

  std::vector<Point> received;
  received.reserve(points_v->size());
  for (const sj::Json& pv : *points_v) {
    if (!pv.is_array() || pv.size() != 2) return nullptr;
    const auto x = sj::as_f32(pv[0]);
    const auto y = sj::as_f32(pv[1]);
    if (!x || !y) return nullptr;
    received.push_back({*x, *y});
  }

  const float length_m = *length;
  if (received.size() < 8 || !std::isfinite(length_m) || !(length_m >= kMinLengthM)) return nullptr;
  // as_f32 turns numbers too large for a float into infinities, which are refused here.
  for (const Point& pt : received) {
    if (!std::isfinite(pt.x) || !std::isfinite(pt.y)) return nullptr;
  }

  auto geo = std::make_shared<TrackGeometry>();
  std::vector<Point>& pts = geo->points;
  pts.reserve(received.size());
  for (const Point& pt : received) {
    // The comparison is with the last point kept, not the last received, so a run of tiny steps
    // still adds a point once they sum to enough.
    if (pts.empty() || distance(pts.back(), pt) > kDuplicateDistance) pts.push_back(pt);
  }
  if (pts.size() < 2) return nullptr;
  // The closing leg is implied, so a repeat of the first point at the end is removed. Popping from
  // the back keeps the first point, at distance 0, in place.
  while (distance(pts.front(), pts.back()) <= kDuplicateDistance) {
    if (pts.size() <= 2) return nullptr;
    pts.pop_back();
  }
  if (pts.size() < 8) return nullptr;

  std::vector<float>& d = geo->distances_m;
  d.resize(pts.size());
  d[0] = 0;
  for (std::size_t i = 1; i < pts.size(); ++i) d[i] = d[i - 1] + distance(pts[i - 1], pts[i]);
  const float perimeter = d.back() + distance(pts.back(), pts.front());
  if (!(perimeter > kEpsilon) || !std::isfinite(perimeter)) return nullptr;
  // Coordinates may be in any unit: a perimeter of 500 for a 1000 m lap gives scale 2, so a point
  // 100 along lies at 200 m.
  const float scale = length_m / perimeter;
  for (float& v : d) v *= scale;
  // A lap that long against an outline that small overflows the scale: the distances would
  // be NaN and infinite. They never decrease, so the last one is the largest.
  if (!std::isfinite(d.back())) return nullptr;

  geo->corners = build(pts, d, length_m);
  geo->track_id = *track_id;
  geo->length_m = length_m;
  return geo;
}

}  // namespace qv::trackmap_geo
