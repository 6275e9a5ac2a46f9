#pragma once
// The corner coach's analysis: it follows the player through the corners of the track geometry,
// records in each corner where they first braked, where they first went to full throttle after
// the apex and how abruptly they released the brake, and once the corner is left scores up to
// three metrics from 0 to 100 (braking and throttle points against the ideal zones found in the
// ideal-inputs bands, and the brake release). The scores are eased for display, the last
// corner's result is held on screen for a few seconds, and the one or two weakest metrics are
// picked to show. Pure: nothing here draws; the CornerCoach painter calls analyse_frame once per
// frame and draws what it returns.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "capture/engine/runtime_snapshot.h"
#include "qv_carinfo/src/idealinputs.h"
#include "qv_carinfo/src/trackmap_geo.h"
#include "qv_overlays/src/paint/painter_state.h"

namespace qv::cornercoach {

// Also the order of equal scores.
enum class CoachMetric : std::int64_t { Braking = 0, Throttle = 1, BrakeRelease = 2 };
inline constexpr std::size_t kMetricCount = 3;

enum class CornerPhase : std::int32_t {
  Tracking = 0,  // in a corner zone, no braking point yet
  Braked = 1,    // braking point found
  Idle = 2,      // not in a corner zone
};

// The brake at or above which a corner's braking point is taken.
inline constexpr float kBrakePointThreshold = 0.15f;
// The throttle at or above which the throttle point (after the apex) is taken.
inline constexpr float kFullThrottle = 0.95f;
// The peak brake a corner needs for its release to be scored.
inline constexpr float kReleasePeakMin = 0.2f;

// What was measured in the last corner that measured something.
struct CornerResult {
  CornerPhase phase = CornerPhase::Idle;  // Idle: no result
  float brake_pos = 0;
  std::int32_t throttle_seen = 0;
  float throttle_pos = 0;
  double end_time = 0;
  std::uint8_t release_valid = 0;
  std::uint8_t release_score = 0;  // meaningful only with release_valid
  std::uint16_t corner_number = 0;
};

struct CornerTracker {
  CornerPhase phase = CornerPhase::Idle;
  float brake_pos = 0;         // metres along the lap where the brake first reached 0.15
  std::int32_t throttle_seen = 0;
  float throttle_pos = 0;      // metres along the lap of the throttle point
  double last_time = 0;        // session time of the last sample in this corner
  float peak_brake = 0;        // 0..1
  float release_rate = 0;      // fastest release since the peak was last raised, per second
  float last_pos = 0;
  float last_brake = 0;        // 0..1, the last finite brake sample
  double last_brake_time = 0;  // session time of that sample
  std::uint16_t corner_number = 0;
  std::uint8_t past_apex = 0;
  std::uint8_t started = 0;
  CornerResult result;
};

// The displayed (eased) score of each metric, in metric order.
struct CoachSmoothing {
  double last_time = 0;
  std::array<float, kMetricCount> value{};
  std::array<std::uint8_t, kMetricCount> has{};
  std::uint8_t initialised = 0;
};

struct BandThresholds {
  bool found = false;
  float pos25 = 0;
  float pos50 = 0;
  float pos75 = 0;
};

struct CornerMetricScore {
  CoachMetric metric = CoachMetric::Braking;
  std::uint8_t score = 0;
};

// The raw scores of one result against the ideal zones. Scanning the bands is the costly part
// of a frame, so the scores are kept with what they were computed from and reused while the
// same result is held on the same documents.
struct RawScores {
  std::array<bool, kMetricCount> present{};
  std::array<std::uint8_t, kMetricCount> score{};
};
struct ScoreCache {
  bool valid = false;
  std::uint64_t result_serial = 0;
  const trackmap_geo::TrackGeometry* geometry = nullptr;
  const idealinputs::IdealInputs* ideal_inputs = nullptr;
  std::size_t braking_samples = 0;
  std::size_t throttle_samples = 0;
  float length_m = 0;
  RawScores scores;
  std::uint64_t scans = 0;  // how often the bands were scanned (tests read it)
};

// Everything the analysis keeps between frames (one per CornerCoach overlay thread).
struct CoachState {
  paint::SessionWatch watch;
  CornerTracker tracker;
  CoachSmoothing smoothing;
  std::uint64_t result_serial = 0;  // moves whenever tracker.result is replaced or cleared
  ScoreCache cache;
};

// The options of the overlay the analysis reads.
struct CoachOptions {
  bool metric_braking = true;
  bool metric_throttle = true;
  bool metric_brake_release = true;
  std::int64_t hold_seconds = 4;  // 1 .. 10
};

// The metrics to draw, in order: none, one or two.
struct CoachRows {
  std::array<CoachMetric, 2> metric{};
  std::size_t count = 0;
  std::span<const CoachMetric> items() const { return {metric.data(), count}; }
};

struct CoachFrame {
  bool available = false;  // the geometry matches the session; nothing else is set without it
  bool shown = false;      // a corner result is held on screen
  std::uint16_t corner_number = 0;
  std::array<bool, kMetricCount> present{};
  std::array<float, kMetricCount> value{};  // eased, 0..100
  CoachRows rows;
};

// How close a measured point `actual` lies to the ideal zone from `zone_start` to `zone_end` on
// a circular lap of `track_length` metres: 100 inside it, falling linearly to 0 at twice the
// zone's width (at least 15 m) outside it. Not valid for a non-finite point or a lap <= 0.
struct ZoneFade {
  bool valid = false;
  std::uint8_t score = 0;
};
ZoneFade zone_fade(float actual, float zone_start, float zone_end, float track_length);

// Scans `band` from index `from` to `to` (within the band) for the first samples at or above
// 0.25, 0.5 and 0.75, as metres along a lap of `track_length` (sample i at i / (n - 1) of the
// lap). Found only when a sample reaches 0.75; the lower marks not yet met take its position.
BandThresholds threshold_positions(std::span<const float> band, std::size_t from, std::size_t to,
                                   float track_length);

// The score of a release at `rate` (brake fraction per second): 100 at 1.75 or slower, 0 at 7.25
// or faster, linear between.
std::uint8_t release_score(float rate);

// The metrics to draw from the present ones: the lowest score first, the second lowest too when
// below 70; without any, the first enabled metric alone; none when all are disabled.
CoachRows pick_rows(std::span<const CornerMetricScore> candidates, const CoachOptions& options);

// One frame of the analysis: follows the player, finishes corners, eases the held result's
// scores and picks the rows. Call once per frame.
CoachFrame analyse_frame(CoachState& state, const omb::RuntimeSnapshot& snapshot,
                         const trackmap_geo::TrackGeometry* geometry,
                         const idealinputs::IdealInputs* ideal_inputs, const CoachOptions& options);

}  // namespace qv::cornercoach
