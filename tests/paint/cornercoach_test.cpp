// The CornerCoach overlay: the analysis's rules, scripted passes through the corners of a
// hand-made 1 km track with ideal-input bands (scores, the brake release, the held result, the
// band scans kept per result), and what the painter draws from it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/cornercoach.h"
#include "qv_overlays/src/painters/cornercoach_analysis.h"
#include "tests/support/paint_fixture.h"
#include "tests/support/painter_harness.h"
#include "tests/support/snapshot_scenario.h"

namespace {
using namespace qv;
using namespace qv::cornercoach;
namespace op = qv::draw2d::op;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kLength = 1000;
constexpr double kStep = 1.0 / 60.0;
constexpr float kSpeed = 30;  // m/s: 0.5 m a frame

// ---- Rules ------------------------------------------------------------------------------------

TEST(CornerCoachRules, ZoneFade) {
  struct Case {
    float actual, start, end, length;
    bool valid;
    int score;
  };
  const Case cases[] = {
      {105, 100, 110, 1000, true, 100},   // inside
      {100, 100, 110, 1000, true, 100},   // on the edges
      {110, 100, 110, 1000, true, 100},
      {85, 100, 110, 1000, true, 50},     // 15 m before a 10 m zone: the width counts as 15
      {125, 100, 110, 1000, true, 50},    // 15 m after it
      {60, 100, 140, 1000, true, 50},     // 40 m before a 40 m zone
      {40, 100, 140, 1000, true, 25},
      {500, 100, 110, 1000, true, 0},     // far off: clamped
      {995, 5, 20, 1000, true, 67},       // 10 m before, across the line
      {2, 990, 998, 1000, true, 87},      // 4 m after, across the line
      {1105, 100, 110, 1000, true, 100},  // a point past a lap wraps
      {kNaN, 100, 110, 1000, false, 0},
      {std::numeric_limits<float>::infinity(), 100, 110, 1000, false, 0},
      {105, 100, 110, 0, false, 0},
      {105, 100, 110, kNaN, false, 0},
  };
  for (const Case& c : cases) {
    const ZoneFade z = zone_fade(c.actual, c.start, c.end, c.length);
    EXPECT_EQ(z.valid, c.valid) << c.actual << " in " << c.start << ".." << c.end;
    EXPECT_EQ(z.score, c.score) << c.actual << " in " << c.start << ".." << c.end;
  }
}

TEST(CornerCoachRules, ThresholdPositions) {
  // 11 samples over 100 m: sample i at 10 i metres.
  const std::vector<float> ramp = {0, 0.1f, 0.3f, 0.6f, 0.8f, 1, 0.4f, 0, 0, 0.9f, 0};
  const std::vector<float> step = {0, 0, 0.75f, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const std::vector<float>* band;
    std::size_t from, to;
    float length;
    std::optional<BandThresholds> want;
  };
  const std::vector<float> one = {1};
  const std::vector<float> nan = {kNaN, kNaN, 1};
  const Case cases[] = {
      {&ramp, 0, 10, 100, BandThresholds{true, 20, 30, 40}},
      {&ramp, 3, 10, 100, BandThresholds{true, 30, 30, 40}},  // starting past the 0.25 mark
      {&ramp, 5, 5, 100, BandThresholds{true, 50, 50, 50}},
      {&ramp, 6, 8, 100, std::nullopt},                        // no sample reaches 0.75
      {&ramp, 6, 99, 100, BandThresholds{true, 60, 90, 90}},   // `to` past the band's end
      {&ramp, 0, 3, 100, std::nullopt},
      {&ramp, 4, 3, 100, std::nullopt},                        // from > to
      {&ramp, 0, 10, 0, std::nullopt},
      {&step, 0, 10, 100, BandThresholds{true, 20, 20, 20}},
      {&one, 0, 0, 100, std::nullopt},                         // fewer than 2 samples
      {&nan, 0, 2, 100, BandThresholds{true, 100, 100, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << ".." << c.to << " L " << c.length);
    const BandThresholds t = threshold_positions(*c.band, c.from, c.to, c.length);
    ASSERT_EQ(t.found, c.want.has_value());
    if (!c.want) continue;
    EXPECT_FLOAT_EQ(t.pos25, c.want->pos25);
    EXPECT_FLOAT_EQ(t.pos50, c.want->pos50);
    EXPECT_FLOAT_EQ(t.pos75, c.want->pos75);
  }
}

TEST(CornerCoachRules, ReleaseScoreAndRows) {
  const std::pair<float, int> rates[] = {{5, 41}, {1.75f, 100}, {0.5f, 100}, {7.25f, 0},
                                         {20, 0}, {4.5f, 50}};
  for (const auto& [rate, want] : rates) EXPECT_EQ(release_score(rate), want) << rate;

  using M = CoachMetric;
  struct Case {
    std::vector<CornerMetricScore> candidates;
    CoachOptions options;
    std::vector<M> want;
  };
  const CoachOptions all;
  const Case cases[] = {
      {{{M::Braking, 60}, {M::Throttle, 69}}, all, {M::Braking, M::Throttle}},
      {{{M::Braking, 69}, {M::Throttle, 60}}, all, {M::Throttle, M::Braking}},
      {{{M::Braking, 60}, {M::Throttle, 70}}, all, {M::Braking}},
      {{{M::Braking, 50}, {M::Throttle, 50}, {M::BrakeRelease, 50}}, all, {M::Braking, M::Throttle}},
      {{{M::Throttle, 90}, {M::BrakeRelease, 20}}, all, {M::BrakeRelease}},
      {{{M::BrakeRelease, 100}}, all, {M::BrakeRelease}},
      {{}, all, {M::Braking}},
      {{}, {false, true, true, 4}, {M::Throttle}},
      {{}, {false, false, true, 4}, {M::BrakeRelease}},
      {{}, {false, false, false, 4}, {}},
  };
  for (const Case& c : cases) {
    const CoachRows rows = pick_rows(c.candidates, c.options);
    EXPECT_EQ(std::vector<M>(rows.items().begin(), rows.items().end()), c.want)
        << c.candidates.size() << " candidates";
  }
}

TEST(CornerCoachRules, Zones) {
  struct Case {
    float value;
    std::size_t zones, want;
  };
  const Case cases[] = {{59.9f, 5, 2}, {60, 5, 3}, {100, 5, 4}, {0, 5, 0},  {-5, 5, 0},
                        {250, 5, 4},   {kNaN, 5, 0}, {33.2f, 3, 0}, {33.4f, 3, 1}, {100, 3, 2}};
  for (const Case& c : cases) EXPECT_EQ(zone_of(c.value, c.zones), c.want) << c.value;
  EXPECT_EQ(zone_colors(false, 5)[2], draw2d::rgb_hex(0xF2C744));
  EXPECT_EQ(zone_colors(false, 5)[3], draw2d::rgb_hex(0x8FCF4A));
  EXPECT_EQ(zone_colors(false, 3).size(), 3u);
  EXPECT_EQ(zone_colors(true, 5)[4], draw2d::rgb_hex(0x22C58B));
  EXPECT_EQ(zone_colors(true, 3)[0], draw2d::rgb_hex(0xB3444F));
}

// ---- Scripted passes ----------------------------------------------------------------------------

// A 1 km track (id 7) with three corners, the last across the start/finish line, and ideal
// bands on a grid of 101 samples (one every 10 m):
// - corner 1 (170 approach, 200 start, 259.8 apex, 320 end): braking zone 180..200, throttle
//   zone 280..300;
// - corner 3 (940 approach, 970 start, 10 apex, 50 end): braking zone 950..970 before the line,
//   throttle zone 30..40 after it.
struct Track {
  trackmap_geo::TrackGeometry g;
  idealinputs::IdealInputs ideal;
  Track() {
    g.track_id = 7;
    g.length_m = kLength;
    g.corners = {{200, 259.8f, 320, 1, 1}, {600, 650, 700, 2, -1}, {970, 10, 50, 3, 1}};
    idealinputs::IdealBands b;
    b.braking.assign(101, 0);
    b.full_throttle.assign(101, 0);
    set(b.braking, 17, {0.1f, 0.3f, 0.6f, 0.8f});        // 170..200 m
    set(b.full_throttle, 27, {0.1f, 0.3f, 0.6f, 0.9f});  // 270..300 m
    set(b.braking, 94, {0.1f, 0.3f, 0.6f, 0.8f});        // 940..970 m
    set(b.full_throttle, 3, {0.5f, 0.9f});               // 30..40 m
    ideal.bands = b;
  }
  static void set(std::vector<float>& band, std::size_t from, std::vector<float> values) {
    for (std::size_t i = 0; i < values.size(); ++i) band[from + i] = values[i];
  }
};

// The pedals along a pass, by position (metres).
using Pedal = std::function<float(float)>;

Pedal none() {
  return [](float) { return 0.0f; };
}
// Full brake (or `peak`) from `on`, released linearly from `release_at` over `seconds`.
Pedal brake(float on, float release_at, float seconds, float peak = 1) {
  return [=](float x) {
    if (x < on) return 0.0f;
    if (x < release_at) return peak;
    return std::max(0.0f, peak * (1 - (x - release_at) / (seconds * kSpeed)));
  };
}
Pedal throttle_from(float on) {
  return [=](float x) { return x >= on ? 1.0f : 0.0f; };
}

struct Pass {
  float from = 150, to = 400;  // metres, driven at kSpeed
  Pedal brake = none();
  Pedal throttle = none();
  float pause_at = -1;  // the clock jumps by a second at this position
};

// Drives the player through passes, one snapshot per frame, and hands each to a callback.
struct Driver {
  omb::RuntimeSnapshot snap = omb::MakeEmptyRuntimeSnapshot();
  Driver() {
    snap.session_type = 4;
    snap.session_time = 1000;
    snap.track_id = 7;
    snap.on_track_car = 1;
  }
  const omb::RuntimeSnapshot& at(float x, float throttle, float brake_value) {
    snap.player_lap_dist_pct = x / kLength;
    snap.throttle = throttle;
    snap.brake = brake_value;
    return snap;
  }
  void drive(const Pass& p, const std::function<void(const omb::RuntimeSnapshot&)>& frame) {
    bool paused = false;
    for (float x = p.from; x <= p.to; x += kSpeed * static_cast<float>(kStep)) {
      if (p.pause_at >= 0 && x >= p.pause_at && !paused) {
        snap.session_time += 1.0;
        paused = true;
      }
      frame(at(x, p.throttle(x), p.brake(x)));
      snap.session_time += kStep;
    }
  }
  // Frames standing still at `x` (off the corners) for `seconds`.
  void wait(float x, double seconds, const std::function<void(const omb::RuntimeSnapshot&)>& frame) {
    for (double t = 0; t < seconds; t += kStep) {
      frame(at(x, 0, 0));
      snap.session_time += kStep;
    }
  }
};

struct Analysis {
  Track track;
  Driver driver;
  CoachState state;
  CoachOptions options;
  CoachFrame last;
  void drive(const Pass& p) {
    driver.drive(p, [&](const omb::RuntimeSnapshot& s) {
      last = analyse_frame(state, s, &track.g, &track.ideal, options);
    });
  }
  void wait(double seconds, float x = 400) {
    driver.wait(x, seconds, [&](const omb::RuntimeSnapshot& s) {
      last = analyse_frame(state, s, &track.g, &track.ideal, options);
    });
  }
  // The score shown for a metric once eased (a second after the pass), or none.
  std::optional<int> shown(CoachMetric m) const {
    const auto i = static_cast<std::size_t>(m);
    if (!last.present[i]) return std::nullopt;
    return static_cast<int>(std::lround(last.value[i]));
  }
};

struct Expect {
  std::optional<int> braking, throttle, release;
};

void check(const Analysis& a, const Expect& want) {
  EXPECT_TRUE(a.last.available);
  EXPECT_EQ(a.shown(CoachMetric::Braking), want.braking);
  EXPECT_EQ(a.shown(CoachMetric::Throttle), want.throttle);
  EXPECT_EQ(a.shown(CoachMetric::BrakeRelease), want.release);
}

TEST(CornerCoachAnalysis, ScoresOfAPassThroughACorner) {
  struct Case {
    const char* name;
    Pass pass;
    Expect want;
  };
  const Case cases[] = {
      {"on the ideal points", {150, 400, brake(190, 240, 0.2f), throttle_from(290)}, {100, 100, 41}},
      {"early brake, late throttle, gentle release",
       {150, 400, brake(170, 240, 1.0f), throttle_from(310)}, {75, 75, 100}},
      // Full throttle before the apex counts only from the first sample past it (260 m).
      {"late brake, early throttle, abrupt release",
       {150, 400, brake(230, 240, 0.1f), throttle_from(240)}, {25, 50, 0}},
      {"a light brake has no release score",
       {150, 400, brake(190, 240, 0.2f, 0.18f), throttle_from(290)}, {100, 100, std::nullopt}},
      {"no brake", {150, 400, none(), throttle_from(290)}, {std::nullopt, 100, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Analysis a;
    a.drive(c.pass);
    a.wait(1.0);
    EXPECT_TRUE(a.last.shown);
    EXPECT_EQ(a.last.corner_number, 1);
    check(a, c.want);
  }
}

TEST(CornerCoachAnalysis, ThrottlePointAfterALeapIsNotTaken) {
  // A long corner on a 5 km lap: past the apex, the position leaps 300 m ahead at full
  // throttle (a reset or a tow), then moves on normally.
  Track t;
  t.g.length_m = 5000;
  t.g.corners = {{200, 259.8f, 1000, 1, 1}};
  CoachState st;
  Driver d;
  auto frame = [&](float x, float thr) {
    d.snap.player_lap_dist_pct = x / 5000;
    d.snap.throttle = thr;
    d.snap.brake = 0;
    const CoachFrame f = analyse_frame(st, d.snap, &t.g, nullptr, {});
    d.snap.session_time += kStep;
    return f;
  };
  frame(250, 0);
  frame(550, 1);  // 300 m ahead: no throttle point
  EXPECT_EQ(st.tracker.throttle_seen, 0);
  frame(560, 1);  // 10 m on: taken
  EXPECT_EQ(st.tracker.throttle_seen, 1);
  EXPECT_FLOAT_EQ(st.tracker.throttle_pos, 560);
}

// The brake release: the last brake follows every finite sample, and a first sample without a
// brake value does not poison the corner.
TEST(CornerCoachAnalysis, BrakeRelease) {
  // Full brake at 190 m, eased off to 0.4 over 1 s, pressed again to 0.8 in one frame, then
  // dropped to 0.45 in one frame (21 per second) and eased off.
  const Pedal reapplied = [](float x) {
    if (x < 190) return 0.0f;
    if (x < 200) return 1.0f;
    if (x < 218) return 1.0f - 0.6f * (x - 200) / 18;
    if (x < 225) return 0.8f;
    if (x < 225.5f) return 0.45f;
    return std::max(0.0f, 0.45f - (x - 225.5f) / 30);
  };
  // Full brake until the clock stops for a second at 230 m; the brake is at 0.3 when it
  // starts again, then eased off at 1 per second.
  const Pedal paused = [](float x) {
    if (x < 190) return 0.0f;
    if (x < 230) return 1.0f;
    return std::max(0.0f, 0.3f - (x - 230) / 30);
  };
  // No brake value on the first sample of the corner's zone (170 m), then a release of 5 per
  // second.
  const Pedal nan_first = [](float x) {
    if (x < 170) return 0.0f;
    if (x < 170.5f) return kNaN;
    return brake(190, 240, 0.2f)(x);
  };
  // A brake value missing in the middle of the release is skipped.
  const Pedal nan_middle = [](float x) {
    if (x >= 241 && x < 242) return kNaN;
    return brake(190, 240, 1.0f)(x);
  };
  struct Case {
    const char* name;
    Pass pass;
    std::optional<int> release;
  };
  const Case cases[] = {
      {"an abrupt release after pressing again below the peak", {150, 400, reapplied}, 0},
      {"a pause between two samples is no release", {150, 400, paused, none(), 230}, 100},
      {"no brake value on the first sample", {150, 400, nan_first}, 41},
      {"no brake value in the middle of the release", {150, 400, nan_middle}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Analysis a;
    a.drive(c.pass);
    a.wait(1.0);
    EXPECT_EQ(a.shown(CoachMetric::BrakeRelease), c.release);
    EXPECT_EQ(a.shown(CoachMetric::Braking), 100);
  }
}

TEST(CornerCoachAnalysis, ZonesAcrossTheStartLine) {
  // Corner 3's approach (940 m) lies before the line and its apex after it: the braking scan
  // runs from 940 m to the band's end, the throttle scan from the apex to the corner's end.
  Analysis a;
  const Pedal before_line = brake(960, 990, 1.0f);
  const Pedal after_line = [&](float x) { return before_line(x + kLength); };
  a.drive({900, 999.5f, before_line, none()});
  a.drive({0, 100, after_line, throttle_from(35)});
  a.wait(1.0, 100);
  EXPECT_EQ(a.last.corner_number, 3);
  check(a, {100, 100, 100});

  // The braking zone after the line: found by the second scan, from the band's start.
  Analysis b;
  Track::set(b.track.ideal.bands->braking, 94, {0, 0, 0, 0});
  Track::set(b.track.ideal.bands->braking, 0, {0.3f, 0.8f});  // 0..10 m
  b.drive({900, 999.5f, before_line, none()});
  b.drive({0, 100, after_line, throttle_from(35)});
  b.wait(1.0, 100);
  // Braked at 960 m: 40 m before a zone of 15 m: 1 - 40/30 → 0.
  check(b, {0, 100, 100});
}

TEST(CornerCoachAnalysis, WhatIsKeptAndWhatReplacesIt) {
  Analysis a;
  a.options.hold_seconds = 10;
  a.drive({150, 400, brake(190, 240, 0.2f), throttle_from(290)});
  a.wait(1.0);
  ASSERT_TRUE(a.last.shown);
  // The weakest metric (the release, 41) alone: the others score 70 or more.
  ASSERT_EQ(a.last.rows.count, 1u);
  EXPECT_EQ(a.last.rows.metric[0], CoachMetric::BrakeRelease);

  // A corner that measured nothing (no brake, no throttle point) keeps the result.
  a.drive({565, 705});
  a.wait(0.5, 705);
  EXPECT_TRUE(a.last.shown);
  EXPECT_EQ(a.last.corner_number, 1);
  // The result goes once its hold (10 s after the last sample in the corner) is over.
  a.wait(1.5, 705);
  EXPECT_FALSE(a.last.shown);
  EXPECT_FALSE(a.last.present[0] || a.last.present[1] || a.last.present[2]);
  EXPECT_EQ(a.last.rows.count, 1u);  // the first enabled metric, without a value
  EXPECT_EQ(a.last.rows.metric[0], CoachMetric::Braking);

  // The hold option: clamped to 1 .. 10 s by the painter; here 1 s.
  Analysis b;
  b.options.hold_seconds = 1;
  b.drive({150, 400, brake(190, 240, 0.2f), throttle_from(290)});  // leaves the corner at 320
  EXPECT_FALSE(b.last.shown);  // 400 m is 2.7 s after the corner's last sample
  b.options.hold_seconds = 10;
  b.wait(0.1);
  EXPECT_TRUE(b.last.shown);

  // A new session (the clock going back by more than 5 s) clears the result.
  a.drive({150, 400, brake(190, 240, 0.2f), throttle_from(290)});
  a.wait(0.5);
  ASSERT_TRUE(a.last.shown);
  a.driver.snap.session_time -= 30;
  a.wait(0.1);
  EXPECT_FALSE(a.last.shown);
  EXPECT_EQ(a.state.tracker.result.phase, CornerPhase::Idle);

  // Another track's geometry, or none: not available.
  Analysis c;
  c.driver.snap.track_id = 8;
  c.drive({150, 400, brake(190, 240, 0.2f), throttle_from(290)});
  EXPECT_FALSE(c.last.available);
  c.driver.snap.track_id = 0;
  c.track.g.track_id = 0;
  c.wait(0.1);
  EXPECT_FALSE(c.last.available);
}

TEST(CornerCoachAnalysis, EasingTowardANewScore) {
  Analysis a;
  // The first frame after leaving the corner (320 m): the held result appears, eased from 0
  // for one frame (k = 1 - e^(-(1/60)/0.12) = 0.1297).
  a.drive({150, 320.5f, brake(190, 240, 1.0f), throttle_from(290)});
  ASSERT_TRUE(a.last.shown);
  EXPECT_NEAR(a.last.value[0], 12.97f, 0.05f);
  // Snapped within 0.25 of the score after a second.
  a.wait(1.0, 331);
  EXPECT_FLOAT_EQ(a.last.value[0], 100);
  // After a pause of more than 0.25 s a newly present metric starts from 0.
  Analysis b;
  b.drive({150, 320, brake(190, 240, 1.0f), throttle_from(290)});
  b.driver.snap.session_time += 0.5;
  b.drive({331, 331});
  ASSERT_TRUE(b.last.shown);
  EXPECT_TRUE(b.last.present[0]);
  EXPECT_FLOAT_EQ(b.last.value[0], 0);
  b.drive({331, 332});
  EXPECT_GT(b.last.value[0], 0);
}

TEST(CornerCoachAnalysis, BandScansAreKeptPerResult) {
  Analysis a;
  a.options.hold_seconds = 10;
  a.drive({150, 400, brake(190, 240, 0.2f), throttle_from(290)});
  a.wait(1.0);
  ASSERT_TRUE(a.last.shown);
  EXPECT_EQ(a.state.cache.scans, 1u);  // over 3.7 s of held frames
  // A new ideal-inputs document is scanned anew.
  idealinputs::IdealInputs moved = a.track.ideal;
  Track::set(moved.bands->braking, 17, {0, 0, 0, 0});
  Track::set(moved.bands->braking, 21, {0.3f, 0.6f, 0.8f});  // 210..230 m
  a.driver.wait(400, 1.0, [&](const omb::RuntimeSnapshot& s) {
    a.last = analyse_frame(a.state, s, &a.track.g, &moved, a.options);
  });
  EXPECT_EQ(a.state.cache.scans, 2u);
  EXPECT_EQ(a.shown(CoachMetric::Braking), 50);  // braked at 190 m, 20 m before 210..230
  // Without ideal inputs the release still shows.
  a.driver.wait(400, 0.1, [&](const omb::RuntimeSnapshot& s) {
    a.last = analyse_frame(a.state, s, &a.track.g, nullptr, a.options);
  });
  check(a, {std::nullopt, std::nullopt, 41});
  // A new result is scanned anew.
  a.wait(0.1);
  const std::uint64_t before = a.state.cache.scans;
  a.drive({560, 800, brake(580, 640, 0.5f), none()});
  a.wait(0.5, 800);
  EXPECT_EQ(a.last.corner_number, 2);
  EXPECT_EQ(a.state.cache.scans, before + 1);
}

// ---- The painter --------------------------------------------------------------------------------

struct Painted {
  Track track;
  Driver driver;
  qvtest::PainterHarness p{OverlayKind::CornerCoach};
  Painted() {
    p.geometry = &track.g;
    p.ideal_inputs = &track.ideal;
  }
  void drive(const Pass& pass, const std::string& options = "{}") {
    driver.drive(pass, [&](const omb::RuntimeSnapshot& s) { p.frame(s, options); });
  }
  void wait(double seconds, const std::string& options = "{}") {
    driver.wait(400, seconds, [&](const omb::RuntimeSnapshot& s) { p.frame(s, options); });
  }
  std::vector<op::FillRect> fills() const { return p.canvas.all<op::FillRect>(); }
};

// At the base size (340 x 180, scale 1, title strip shown) the content runs from 46 to 164.
TEST(CornerCoachPaint, AHeldCornerWithTwoRows) {
  Painted t;
  // Braked 30 m late (25), throttle at the apex (50), a gentle release (100).
  t.drive({150, 400, brake(230, 240, 1.0f), throttle_from(240)});
  t.wait(1.0, R"({"showValue": true})");
  const auto texts = t.p.texts();
  ASSERT_EQ(texts, (std::vector<std::string>{"T1", "EXIT", "BRAKING", "25", "THROTTLE", "50"}));
  const auto ops = t.p.text_ops();
  EXPECT_EQ(ops[0].color, paint::COLOR_ACCENT);
  EXPECT_EQ(ops[3].color, draw2d::rgb_hex(0xF0813C));  // 25: zone 1 of 5
  EXPECT_EQ(ops[5].color, draw2d::rgb_hex(0xF2C744));  // 50: zone 2
  EXPECT_EQ(ops[3].format->mode(), draw2d::TextLayoutMode::SingleLine);
  EXPECT_TRUE(ops[3].format->trailing());
  // Centred: corner line 24, two blocks of 16 + 7 + 14 and a gap of 14 = 112 in 118 px.
  const float y0 = 46 + (180 - 16 - 46 - 112) / 2.0f;
  EXPECT_FLOAT_EQ(ops[0].rect.top, y0);
  EXPECT_FLOAT_EQ(ops[2].rect.top, y0 + 24);
  EXPECT_FLOAT_EQ(ops[4].rect.top, y0 + 24 + 37 + 14);
  // The score's zone outlined in white, and a marker above each bar at the score.
  const auto outlines = t.p.canvas.all<op::StrokeRect>();
  ASSERT_EQ(outlines.size(), 2u);
  const float w = 340 - 32;
  EXPECT_FLOAT_EQ(outlines[0].rect.left, 16 + w / 5);
  EXPECT_FLOAT_EQ(outlines[1].rect.left, 16 + w * 2 / 5);
  EXPECT_FLOAT_EQ(outlines[0].width, 2);
  EXPECT_EQ(outlines[0].color, (draw2d::Color{1, 1, 1, 0.85f}));
  const auto markers = t.p.canvas.all<op::FillPath>();
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_FLOAT_EQ(markers[0].path.elements()[2].p.x, 16 + w * 0.25f);
  EXPECT_FLOAT_EQ(markers[0].path.elements()[2].p.y, y0 + 24 + 16 + 7);  // the bar's top
  EXPECT_FLOAT_EQ(markers[1].path.elements()[2].p.x, 16 + w * 0.5f);
  // Five zones a bar, full colour.
  const auto rounded = t.p.canvas.all<op::FillRoundedRect>();
  ASSERT_EQ(rounded.size(), 4u);
  EXPECT_EQ(rounded[0].color, draw2d::rgb_hex(0xE03131));
  EXPECT_EQ(rounded[1].color, draw2d::rgb_hex(0x1FA84A));
  EXPECT_FLOAT_EQ(rounded[0].rect.bottom - rounded[0].rect.top, 14);

  // Spanish, without the outline, three sober zones.
  qvtest::ScopedOverlayLanguage es(true);
  t.wait(kStep, R"({"highlightZone": false, "zoneCount": 3, "palette": "sober"})");
  EXPECT_EQ(t.p.texts(), (std::vector<std::string>{"T1", "SALIDA", "FRENADA", "ACELERAR"}));
  EXPECT_TRUE(t.p.canvas.all<op::StrokeRect>().empty());
  EXPECT_EQ(t.p.canvas.all<op::FillRoundedRect>()[0].color, draw2d::rgb_hex(0xB3444F));
  EXPECT_EQ(t.fills().size(), 2u * 3u);  // zone 0 and 2's square parts, zone 1
}

TEST(CornerCoachPaint, WithoutAResultAndWithoutGeometry) {
  Painted t;
  t.wait(kStep, R"({"showValue": true})");
  // No result: the dash, the first enabled metric with a dash for its value, dimmed zones and
  // no outline or marker.
  EXPECT_EQ(t.p.texts(), (std::vector<std::string>{"\u2014", "EXIT", "BRAKING", "\u2014"}));
  EXPECT_EQ(t.p.text_ops()[3].color, paint::COLOR_TEXT_DIM);
  EXPECT_EQ(t.p.canvas.all<op::FillRoundedRect>()[0].color,
            paint::with_alpha(draw2d::rgb_hex(0xE03131), 0.22f));
  EXPECT_TRUE(t.p.canvas.all<op::StrokeRect>().empty());
  EXPECT_TRUE(t.p.canvas.all<op::FillPath>().empty());
  // All metrics off: the corner line alone, centred.
  t.wait(kStep, R"({"metricBraking": false, "metricThrottle": false, "metricBrakeRelease": false})");
  EXPECT_EQ(t.p.texts(), (std::vector<std::string>{"\u2014", "EXIT"}));
  EXPECT_FLOAT_EQ(t.p.text_ops()[0].rect.top, 46 + (180 - 16 - 46 - 24) / 2.0f);

  // The geometry of another track, or none.
  t.driver.snap.track_id = 9;
  t.wait(kStep);
  EXPECT_EQ(t.p.texts(), std::vector<std::string>{"Corner data not available"});
  t.p.geometry = nullptr;
  qvtest::ScopedOverlayLanguage es(true);
  t.wait(kStep);
  EXPECT_EQ(t.p.texts(), std::vector<std::string>{"Datos de curvas no disponibles"});
}

TEST(CornerCoachPaint, OptionsAndRanges) {
  Painted t;
  t.drive({150, 400, brake(230, 240, 0.1f), throttle_from(240)});  // 25, 50, 0
  struct Case {
    const char* options;
    float bar;             // bar height
    std::size_t zones;     // rounded ends + square parts
    bool labels;
    std::size_t rows = 2;  // two rows (0 and 25)
  };
  const Case cases[] = {
      {R"({"barThickness": 2})", 8, 5, true},
      // 28 px bars: the second block would end 6 px below the 180 px window, so only the first
      // is drawn.
      {R"({"barThickness": 40})", 28, 5, true, 1},
      {R"({"barThickness": 20.5})", 14, 5, true},  // not an integer: the default
      {R"({"zoneCount": 4})", 14, 5, true},
      {R"({"zoneCount": 3})", 14, 3, true},
      {R"({"showMetricLabels": false, "showValue": true})", 14, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    t.wait(kStep, c.options);
    const auto rounded = t.p.canvas.all<op::FillRoundedRect>();
    ASSERT_EQ(rounded.size(), 2 * c.rows);  // two rounded ends a row
    EXPECT_FLOAT_EQ(rounded[0].rect.bottom - rounded[0].rect.top, c.bar);
    EXPECT_EQ(t.fills().size(), c.rows * c.zones);
    const auto texts = t.p.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "BRAKE RELEASE"), c.labels ? 1 : 0);
    if (!c.labels) {
      // No label line and no number; the bar sits 7 below the block's top.
      EXPECT_EQ(texts, (std::vector<std::string>{"T1", "EXIT"}));
      const float y0 = 46 + (180 - 16 - 46 - (24 + 2 * 21 + 14)) / 2.0f;
      EXPECT_FLOAT_EQ(rounded[0].rect.top, y0 + 24 + 7);
    }
  }
  // The marker stays within the bar's ends: a score of 0 at 16 + 5.
  t.wait(kStep, R"({"showCorner": false})");
  const auto markers = t.p.canvas.all<op::FillPath>();
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_FLOAT_EQ(markers[0].path.elements()[2].p.x, 21);
  EXPECT_EQ(t.p.texts(), (std::vector<std::string>{"BRAKE RELEASE", "BRAKING"}));
}

TEST(CornerCoachPaint, AShortWindowDrawsTheFirstBlockOnly) {
  Painted t;
  // 105 px under a title strip: the first block fits with its bar 2 px thinner, ending at the
  // window's bottom. At 100 px it would not fit even with the thinnest bar, and no block is
  // drawn past the window.
  t.p.height = 105;
  t.drive({150, 400, brake(230, 240, 0.1f), throttle_from(240)});
  t.wait(kStep);
  EXPECT_EQ(t.p.texts(), (std::vector<std::string>{"T1", "EXIT", "BRAKE RELEASE"}));
  const auto rounded = t.p.canvas.all<op::FillRoundedRect>();
  ASSERT_EQ(rounded.size(), 2u);
  EXPECT_FLOAT_EQ(rounded[0].rect.bottom, 105);
  EXPECT_FLOAT_EQ(rounded[0].rect.bottom - rounded[0].rect.top, 12);
  t.p.height = 100;
  t.wait(kStep);
  EXPECT_EQ(t.p.texts(), (std::vector<std::string>{"T1", "EXIT"}));
  EXPECT_TRUE(t.p.canvas.all<op::FillRoundedRect>().empty());
  // A score of 100 puts its marker at R - 5.
  Painted u;
  u.p.width = 200;
  u.drive({150, 400, brake(190, 240, 1.0f), throttle_from(290)}, R"({"metricBrakeRelease": true})");
  u.wait(1.0);
  const auto markers = u.p.canvas.all<op::FillPath>();
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_FLOAT_EQ(markers[0].path.elements()[2].p.x, 200 - 16 - 5);
}

// The race scenario with its own track and the sample ideal inputs (made for that track): the
// player's passes through the corners give results that show, in order, while racing.
TEST(CornerCoachPaint, TheRaceScenario) {
  qvtest::SnapshotScenario race;
  const auto geometry = trackmap_geo::from_json(race.GeometryJson());
  const auto ideal = idealinputs::from_json(qvtest::SampleIdealInputsJson());
  ASSERT_TRUE(geometry && ideal && ideal->bands);
  qvtest::PainterHarness p(OverlayKind::CornerCoach);
  p.geometry = geometry.get();
  p.ideal_inputs = ideal.get();
  std::vector<std::string> corners;
  int with_values = 0;
  for (int i = 0; i < 60 * 100; ++i) {
    p.frame(race.Next(), R"({"showValue": true})");
    const auto texts = p.texts();
    ASSERT_FALSE(texts.empty());
    if (texts[0] != "\u2014" && (corners.empty() || corners.back() != texts[0])) {
      corners.push_back(texts[0]);
    }
    if (!p.canvas.all<op::FillPath>().empty()) ++with_values;
  }
  // A lap: the corners that measured something came up in lap order (the chicane's middle
  // corner, taken without braking or a full-throttle exit, does not).
  ASSERT_GE(corners.size(), geometry->corners.size() - 1);
  int previous = 0;
  for (const std::string& c : corners) {
    const int number = std::stoi(c.substr(1));
    EXPECT_GT(number, previous) << c;
    previous = number;
  }
  EXPECT_GT(with_values, 60 * 10);
}

}  // namespace
