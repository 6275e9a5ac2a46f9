// The corner coach's analysis: the corner tracker, the scores of a finished corner against the
// ideal zones, the easing of the displayed scores and the choice of rows.

#include "qv_overlays/src/painters/cornercoach_analysis.h"

#include <algorithm>
#include <cmath>

#include "platform/numeric.h"

namespace qv::cornercoach {
namespace {

constexpr float kMinZoneWidthM = 15.0f;
// A throttle point is taken only when the car moved at most this far since the last sample
// (a larger jump is a reset or a tow, not driving).
constexpr float kMaxThrottleJumpM = 200.0f;
// The release step only between samples at most this far apart.
constexpr double kMaxReleaseStepS = 0.5;
// Release rates (brake fraction per second): 100 up to kReleaseBest, 0 from kReleaseWorst.
constexpr float kReleaseWorst = 7.25f;
constexpr float kReleaseSpan = 5.5f;
// The approach before a corner's start that its braking zone scan begins at.
constexpr float kApproachM = 30.0f;
// Easing: time constant, the largest step eased, and the distance at which a value snaps.
constexpr float kEaseTimeConstantS = 0.12f;
constexpr double kMaxEaseStepS = 0.25;
constexpr float kSnap = 0.25f;
// A second row is shown only below this score.
constexpr std::uint8_t kSecondRowBelow = 70;

std::size_t index_of(CoachMetric m) { return static_cast<std::size_t>(m); }

std::uint8_t percent_byte(float fraction01) {
  const float r = std::round(std::clamp(fraction01, 0.0f, 1.0f) * 100.0f);
  return platform::saturating_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
}

// fmod into [0, m).
float wrap_positive(float x, float m) {
  float r = std::fmod(x, m);
  if (r < 0) r += m;
  return r;
}

// ---- The tracker ------------------------------------------------------------------------------

void finish_corner(CoachState& st) {
  CornerTracker& t = st.tracker;
  const bool valid = t.release_rate > 0 && t.peak_brake >= kReleasePeakMin;
  if (!valid && t.phase != CornerPhase::Braked && t.throttle_seen != 1) return;
  t.result = CornerResult{t.phase,       t.brake_pos,
                          t.throttle_seen, t.throttle_pos,
                          t.last_time,   static_cast<std::uint8_t>(valid ? 1 : 0),
                          valid ? release_score(t.release_rate) : std::uint8_t{0},
                          t.corner_number};
  ++st.result_serial;
}

void clear_result(CoachState& st) {
  st.tracker.phase = CornerPhase::Idle;
  st.tracker.result.phase = CornerPhase::Idle;
  ++st.result_serial;
}

// The brake's release between the last finite brake sample and this one. The last brake (and
// its time) follows every finite sample: a re-application below the peak, a pause or a gap
// without brake values is not taken later for one abrupt step.
void release_step(CornerTracker& t, float brake, double now) {
  if (!std::isfinite(brake)) return;
  const float b = std::clamp(brake, 0.0f, 1.0f);
  const double dt = now - t.last_brake_time;
  if (dt > 0 && dt <= kMaxReleaseStepS) {
    if (b > t.last_brake && b > t.peak_brake) {
      t.peak_brake = b;
      t.release_rate = 0;
    } else if (t.last_brake > b && t.peak_brake >= kReleasePeakMin) {
      t.release_rate = std::max(t.release_rate, static_cast<float>((t.last_brake - b) / dt));
    }
  }
  t.last_brake = b;
  t.last_brake_time = now;
}

void track_sample(CoachState& st, const trackmap_geo::TrackCorner& c, float pos, float length,
                  const omb::RuntimeSnapshot& s) {
  CornerTracker& t = st.tracker;
  if (t.phase == CornerPhase::Idle || c.number != t.corner_number) {
    if (t.phase != CornerPhase::Idle) finish_corner(st);
    t.phase = CornerPhase::Tracking;
    t.throttle_seen = 0;
    t.throttle_pos = 0;
    t.last_time = 0;
    t.peak_brake = 0;
    t.release_rate = 0;
    t.last_pos = 0;
    t.last_brake = 0;
    t.last_brake_time = 0;
    t.corner_number = c.number;
    t.started = 0;
  }
  const bool past = std::isfinite(pos) && std::isfinite(length) && std::isfinite(c.apex_m) &&
                    length > 0 && wrap_positive(pos - c.apex_m, length) < 0.5f * length;
  if (t.started == 0) {
    // A brake that is not finite on the first sample leaves the corner's brake record at 0.
    const bool finite = std::isfinite(s.brake);
    t.started = 1;
    t.last_pos = pos;
    t.past_apex = past ? 1 : 0;
    t.last_brake = finite ? std::clamp(s.brake, 0.0f, 1.0f) : 0.0f;
    t.last_time = s.session_time;
    t.last_brake_time = s.session_time;
    t.peak_brake = t.last_brake;
    if (s.brake >= kBrakePointThreshold) {
      t.phase = CornerPhase::Braked;
      t.brake_pos = pos;
    }
    return;
  }
  if (t.phase == CornerPhase::Tracking && s.brake >= kBrakePointThreshold) {
    t.phase = CornerPhase::Braked;
    t.brake_pos = pos;
  }
  if (t.throttle_seen == 0 && s.throttle >= kFullThrottle && past) {
    const float m = std::max(length, 1.0f);
    if (wrap_positive(pos - t.last_pos, m) <= kMaxThrottleJumpM) {
      t.throttle_seen = 1;
      t.throttle_pos = pos;
    }
  }
  release_step(t, s.brake, s.session_time);
  t.last_pos = pos;
  t.past_apex = past ? 1 : 0;
  t.last_time = s.session_time;
}

// The corner the player is in (its approach included), or none.
const trackmap_geo::TrackCorner* corner_at(const omb::RuntimeSnapshot& s,
                                           const trackmap_geo::TrackGeometry& g, float& pos,
                                           trackmap_geo::CornerLookup& lookup) {
  const float length = g.length_m;
  if (s.on_track_car != 1 || g.corners.empty() || !(length > 0) ||
      !std::isfinite(s.player_lap_dist_pct)) {
    return nullptr;
  }
  float f = std::fmod(s.player_lap_dist_pct, 1.0f);
  if (f < 0) f += 1.0f;
  pos = length * f;
  lookup = trackmap_geo::segment_at(g, pos);
  return lookup.kind == trackmap_geo::CornerLookup::Kind::kCurrent ? &lookup.corner : nullptr;
}

// ---- Scores of the held result ----------------------------------------------------------------

// The band sample nearest a distance along the lap.
std::size_t band_index(float x, float length, std::size_t n) {
  double w = std::fmod(static_cast<double>(x) / static_cast<double>(length), 1.0);
  if (w < 0) w += 1.0;
  const auto i = platform::saturating_round<std::size_t>(w * static_cast<double>(n - 1));
  return std::min(n - 1, i);
}

// The zone of a band from sample `from` to `to`, scanning across the end of the lap when the
// range wraps.
BandThresholds zone_between(std::span<const float> band, std::size_t from, std::size_t to,
                            float length) {
  if (to >= from) return threshold_positions(band, from, to, length);
  const BandThresholds tail =
      threshold_positions(band, from, band.empty() ? 0 : band.size() - 1, length);
  return tail.found ? tail : threshold_positions(band, 0, to, length);
}

RawScores score_result(const CornerResult& r, const trackmap_geo::TrackGeometry& g,
                       const idealinputs::IdealInputs* ideal) {
  RawScores out;
  const auto release = index_of(CoachMetric::BrakeRelease);
  out.present[release] = r.release_valid != 0;
  out.score[release] = r.release_score;
  const float length = g.length_m;
  if (!ideal || !ideal->bands || ideal->bands->braking.size() < 2 || !(length > 0)) return out;
  const auto corner = std::find_if(g.corners.begin(), g.corners.end(), [&](const auto& c) {
    return c.number == r.corner_number;
  });
  if (corner == g.corners.end()) return out;
  const idealinputs::IdealBands& bands = *ideal->bands;
  const std::size_t n = bands.braking.size();
  const std::size_t s = band_index(corner->start_m - kApproachM, length, n);
  const std::size_t a = band_index(corner->apex_m, length, n);
  const std::size_t e = band_index(corner->end_m, length, n);
  if (r.phase == CornerPhase::Braked) {
    const BandThresholds tb = zone_between(bands.braking, s, a, length);
    if (tb.found) {
      const ZoneFade z = zone_fade(r.brake_pos, tb.pos25, tb.pos75, length);
      out.present[index_of(CoachMetric::Braking)] = z.valid;
      out.score[index_of(CoachMetric::Braking)] = z.score;
    }
  }
  if (r.throttle_seen == 1) {
    const BandThresholds tt = zone_between(bands.full_throttle, a, e, length);
    if (tt.found) {
      const ZoneFade z = zone_fade(r.throttle_pos, tt.pos25, tt.pos75, length);
      out.present[index_of(CoachMetric::Throttle)] = z.valid;
      out.score[index_of(CoachMetric::Throttle)] = z.score;
    }
  }
  return out;
}

// The held result's raw scores, from the cache while the result and the documents are the same.
const RawScores& held_scores(CoachState& st, const trackmap_geo::TrackGeometry& g,
                             const idealinputs::IdealInputs* ideal) {
  ScoreCache& c = st.cache;
  const bool has_bands = ideal && ideal->bands;
  const std::size_t nb = has_bands ? ideal->bands->braking.size() : 0;
  const std::size_t nt = has_bands ? ideal->bands->full_throttle.size() : 0;
  const bool same = c.valid && c.result_serial == st.result_serial && c.geometry == &g &&
                    c.ideal_inputs == ideal && c.braking_samples == nb &&
                    c.throttle_samples == nt && c.length_m == g.length_m;
  if (!same) {
    c.scores = score_result(st.tracker.result, g, ideal);
    c.valid = true;
    c.result_serial = st.result_serial;
    c.geometry = &g;
    c.ideal_inputs = ideal;
    c.braking_samples = nb;
    c.throttle_samples = nt;
    c.length_m = g.length_m;
    ++c.scans;
  }
  return c.scores;
}

// ---- Easing -----------------------------------------------------------------------------------

void ease(CoachSmoothing& sm, const RawScores& raw, double now) {
  const double dt = now - sm.last_time;
  const float k = 1.0f - std::exp(static_cast<float>(dt) / -kEaseTimeConstantS);
  const bool in_step = dt > 0 && dt <= kMaxEaseStepS && sm.initialised != 0;
  for (std::size_t i = 0; i < kMetricCount; ++i) {
    if (!raw.present[i]) {
      sm.has[i] = 0;
      sm.value[i] = 0;
    } else if (in_step) {
      const float t = raw.score[i];
      const float prev = sm.has[i] != 0 ? sm.value[i] : 0.0f;
      sm.has[i] = 1;
      const float v = prev + k * (t - prev);
      sm.value[i] = std::fabs(t - v) < kSnap ? t : v;
    } else if (sm.has[i] == 0) {
      // After a pause a newly present metric starts from 0.
      sm.has[i] = 1;
      sm.value[i] = 0;
    }
  }
  sm.last_time = now;
  sm.initialised = 1;
}

}  // namespace

ZoneFade zone_fade(float a, float b, float c, float length) {
  if (!std::isfinite(a) || !(length > 0)) return {};
  const auto wrap = [length](float x) {
    float r = wrap_positive(x, length);
    if (r > 0.5f * length) r -= length;
    return r;
  };
  const float e = wrap(a - b);
  const float g = wrap(a - c);
  const float distance = (e >= 0 && g <= 0) ? 0.0f : e < 0 ? -e : g;
  const float width = std::max(std::fabs(c - b), kMinZoneWidthM);
  return {true, percent_byte(1.0f - distance / (2.0f * width))};
}

BandThresholds threshold_positions(std::span<const float> band, std::size_t from, std::size_t to,
                                   float length) {
  const std::size_t n = band.size();
  if (from > to || n < 2 || !(length > 0)) return {};
  const float step = length / static_cast<float>(n - 1);
  const std::size_t last = std::min(n - 1, to);
  std::size_t i25 = 0, i50 = 0;
  bool has25 = false, has50 = false;
  for (std::size_t i = from; i <= last; ++i) {
    const float v = band[i];
    if (!has25 && v >= 0.25f) {
      i25 = i;
      has25 = true;
    }
    if (!has50 && v >= 0.5f) {
      i50 = i;
      has50 = true;
    }
    if (v >= 0.75f) {
      return {true, static_cast<float>(i25) * step, static_cast<float>(i50) * step,
              static_cast<float>(i) * step};
    }
  }
  return {};
}

std::uint8_t release_score(float rate) {
  return percent_byte((kReleaseWorst - rate) / kReleaseSpan);
}

CoachRows pick_rows(std::span<const CornerMetricScore> candidates, const CoachOptions& o) {
  CoachRows rows;
  if (candidates.empty()) {
    if (o.metric_braking) {
      rows.metric[rows.count++] = CoachMetric::Braking;
    } else if (o.metric_throttle) {
      rows.metric[rows.count++] = CoachMetric::Throttle;
    } else if (o.metric_brake_release) {
      rows.metric[rows.count++] = CoachMetric::BrakeRelease;
    }
    return rows;
  }
  std::array<CornerMetricScore, kMetricCount> sorted{};
  const std::size_t n = std::min(candidates.size(), sorted.size());
  std::copy_n(candidates.begin(), n, sorted.begin());
  std::stable_sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n),
                   [](const auto& x, const auto& y) { return x.score < y.score; });
  rows.metric[rows.count++] = sorted[0].metric;
  if (n >= 2 && sorted[1].score < kSecondRowBelow) rows.metric[rows.count++] = sorted[1].metric;
  return rows;
}

CoachFrame analyse_frame(CoachState& st, const omb::RuntimeSnapshot& s,
                         const trackmap_geo::TrackGeometry* g,
                         const idealinputs::IdealInputs* ideal, const CoachOptions& o) {
  const bool reset = st.watch.observe(s.session_type, s.session_time);
  CoachFrame out;
  if (!g || s.track_id < 1 || s.track_id != g->track_id) {
    if (reset) clear_result(st);
    return out;
  }
  out.available = true;
  if (reset) {
    clear_result(st);
    st.smoothing = CoachSmoothing{};
  }

  // Follow the player through the corners.
  float pos = 0;
  trackmap_geo::CornerLookup lookup;
  if (const trackmap_geo::TrackCorner* c = corner_at(s, *g, pos, lookup)) {
    track_sample(st, *c, pos, g->length_m, s);
  } else {
    if (st.tracker.phase != CornerPhase::Idle) finish_corner(st);
    st.tracker.phase = CornerPhase::Idle;
  }

  // The held result, its scores eased.
  const CornerResult& r = st.tracker.result;
  const double since = s.session_time - r.end_time;
  out.shown = r.phase != CornerPhase::Idle && since >= 0 &&
              since <= static_cast<double>(o.hold_seconds);
  out.corner_number = out.shown ? r.corner_number : 0;
  static constexpr RawScores kNone{};
  const RawScores& raw = out.shown ? held_scores(st, *g, ideal) : kNone;
  ease(st.smoothing, raw, s.session_time);
  for (std::size_t i = 0; i < kMetricCount; ++i) {
    out.present[i] = st.smoothing.has[i] != 0;
    out.value[i] = std::clamp(st.smoothing.value[i], 0.0f, 100.0f);
  }

  // The rows.
  const std::array<bool, kMetricCount> enabled = {o.metric_braking, o.metric_throttle,
                                                  o.metric_brake_release};
  std::array<CornerMetricScore, kMetricCount> candidates{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < kMetricCount; ++i) {
    if (enabled[i] && raw.present[i]) {
      candidates[count++] = {static_cast<CoachMetric>(i), raw.score[i]};
    }
  }
  out.rows = pick_rows(std::span(candidates.data(), count), o);
  return out;
}

}  // namespace qv::cornercoach
