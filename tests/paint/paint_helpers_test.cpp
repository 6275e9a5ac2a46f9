// The painters' shared pieces: the state bundle and its session watch, the pulsing
// brightness, the lap-fraction difference and the sort on float keys that may be NaN.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/paint/painter_state.h"
#include "tests/support/temp_env.h"

namespace {
using namespace qv;
using namespace qv::paint;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct History {
  std::vector<int> laps;
};
struct Counter {
  int frames = 0;
};

omb::RuntimeSnapshot at(std::int32_t type, double time) {
  auto s = omb::MakeEmptyRuntimeSnapshot();
  s.session_type = type;
  s.session_time = time;
  return s;
}

TEST(PainterState, RecordsLiveAcrossFramesAndAreKeptApartByType) {
  PainterState state(OverlayKind::LapTimer);
  EXPECT_EQ(state.kind(), OverlayKind::LapTimer);
  EXPECT_FALSE(state.has<History>());
  History& h = state.record<History>();
  h.laps.push_back(5);
  state.record<Counter>().frames = 3;
  // References stay valid while other records are added.
  EXPECT_EQ(&state.record<History>(), &h);
  EXPECT_EQ(state.record<History>().laps, std::vector<int>{5});
  EXPECT_EQ(state.record<Counter>().frames, 3);
  EXPECT_EQ(state.size(), 2u);

  // Two bundles (two kinds, two threads) share nothing.
  PainterState other(OverlayKind::Battle);
  EXPECT_TRUE(other.record<History>().laps.empty());

  state.clear();
  EXPECT_FALSE(state.has<History>());
  EXPECT_TRUE(state.record<History>().laps.empty());
}

TEST(PainterState, SessionRecordStartsAfreshOnANewSession) {
  struct Step {
    std::int32_t type;
    double time;
    bool reset;  // the record was emptied at this frame
  };
  // Each sequence starts from a fresh bundle; its first frame is never a reset.
  const std::vector<std::vector<Step>> sequences = {
      {{4, 600, false}, {4, 594.9, true}},                   // clock back more than 5 s
      {{4, 600, false}, {4, 595.5, false}},                  // back 4.5 s: same session
      {{4, 600, false}, {4, 600.016, false}, {5, 600.032, true}},  // another session type
      {{3, 10, false}, {3, 2000, false}, {3, 1999, false}},  // forward jumps keep the state
      {{4, 600, false}, {4, kNaN, false}, {4, 10, false}},   // a NaN clock resets nothing
  };
  for (std::size_t n = 0; n < sequences.size(); ++n) {
    PainterState state(OverlayKind::LapTimer);
    for (std::size_t i = 0; i < sequences[n].size(); ++i) {
      const Step& st = sequences[n][i];
      const auto snap = at(st.type, st.time);
      History& h = state.session_record<History>(snap);
      EXPECT_EQ(h.laps.empty(), st.reset || i == 0) << "sequence " << n << " frame " << i;
      // A second call in the same frame sees the same session.
      EXPECT_EQ(&state.session_record<History>(snap), &h);
      h.laps.push_back(static_cast<int>(i));
    }
  }
}

TEST(SessionWatch, FirstFrameIsNotANewSession) {
  SessionWatch w;
  EXPECT_FALSE(w.observe(4, 1000));
  EXPECT_TRUE(w.seen);
  EXPECT_TRUE(w.observe(4, 900));
  EXPECT_FALSE(w.observe(4, 900));
}

TEST(Pulse, TriangleWaveTable) {
  struct Case {
    double time, frequency;
    float floor, expected;
  };
  const Case cases[] = {
      {0.0, 6, 0.25f, 0.25f},
      {1.0 / 24, 6, 0.25f, 0.625f},
      {1.0 / 12, 6, 0.25f, 1.0f},
      {1.0 / 8, 6, 0.25f, 0.625f},
      {1.0 / 6, 6, 0.25f, 0.25f},
      {0.1, 2, 0.45f, 0.67f},
      {-0.1, 2, 0.45f, 0.67f},  // negative time wraps into the period
      {1e6 + 0.25, 2, 0.45f, 1.0f},
      {std::nan(""), 2, 0.45f, 0.45f},
      {std::numeric_limits<double>::infinity(), 2, 0.45f, 0.45f},
      {0.25, 2, 1.0f, 1.0f},
      {0.25, 2, -1.0f, 1.0f},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(pulse(c.time, c.frequency, c.floor), c.expected, 1e-5)
        << c.time << " " << c.frequency << " " << c.floor;
  }
}

TEST(PulseDeathTest, FloorAboveOneIsFatal) {
  qvtest::TempEnv env;
  EXPECT_DEATH(pulse(0, 1, 1.5f), "pulse floor above 1");
  EXPECT_DEATH(pulse(0, 1, kNaN), "pulse floor above 1");
}

TEST(LapFraction, DeltaWrapsIntoHalfALapEitherWay) {
  struct Case {
    float other, player, expected;
  };
  const Case cases[] = {
      {0.30f, 0.10f, 0.20f},  {0.10f, 0.30f, -0.20f},  {0.05f, 0.95f, 0.10f},
      {0.95f, 0.05f, -0.10f}, {0.60f, 0.10f, 0.50f},   {0.10f, 0.60f, -0.50f},
      {0.70f, 0.10f, -0.40f}, {0.50f, 0.50f, 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(lap_fraction_delta(c.other, c.player), c.expected, 1e-6)
        << c.other << " " << c.player;
  }
  EXPECT_TRUE(std::isnan(lap_fraction_delta(kNaN, 0.5f)));
}

struct Marker {
  float key;
  int id;
};

std::vector<int> ids(const std::vector<Marker>& v) {
  std::vector<int> out;
  for (const Marker& m : v) out.push_back(m.id);
  return out;
}

TEST(StableInsertionSort, OrdersFloatKeysStablyAndSurvivesNaN) {
  struct Case {
    std::vector<float> keys;
    std::vector<int> expected;  // ids (= input positions) in sorted order
  };
  const Case cases[] = {
      {{}, {}},
      {{0.9f, 0.1f, 0.5f}, {1, 2, 0}},
      {{0.5f, 0.1f, 0.5f, 0.1f}, {1, 3, 0, 2}},  // equal keys keep their order
      {{0.3f, kNaN, 0.1f}, {0, 1, 2}},            // NaN blocks moves past it; nothing lost
      {{kNaN, kNaN, kNaN}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<Marker> v;
    for (std::size_t i = 0; i < c.keys.size(); ++i) v.push_back({c.keys[i], static_cast<int>(i)});
    stable_sort_by_float_key(v.begin(), v.end(), [](const Marker& m) { return m.key; });
    EXPECT_EQ(ids(v), c.expected);
  }

  // Many NaN among 64 keys: every element is still there exactly once, and each run of
  // numbers between NaN is sorted.
  std::vector<Marker> v;
  for (int i = 0; i < 64; ++i) {
    v.push_back({i % 7 == 3 ? kNaN : static_cast<float>((i * 37) % 64) / 64.0f, i});
  }
  stable_sort_by_float_key(v.begin(), v.end(), [](const Marker& m) { return m.key; });
  std::vector<int> seen = ids(v);
  std::sort(seen.begin(), seen.end());
  for (int i = 0; i < 64; ++i) ASSERT_EQ(seen[i], i);
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (!std::isnan(v[i].key) && !std::isnan(v[i - 1].key)) {
      EXPECT_LE(v[i - 1].key, v[i].key);
    }
  }
}

TEST(OptionInt, IntegersOnlyThenClamped) {
  const auto o = parse_overlay_options(
      R"({"a":5,"b":300,"c":40.0,"d":-3,"e":"7","f":99999999999999999999})");
  EXPECT_EQ(option_int(*o, "a", 40, 10, 100), 10);
  EXPECT_EQ(option_int(*o, "b", 40, 10, 100), 100);
  EXPECT_EQ(option_int(*o, "c", 40, 10, 100), 40);
  EXPECT_EQ(option_int(*o, "d", 40, 0, 15), 0);
  EXPECT_EQ(option_int(*o, "e", 40, 10, 100), 40);
  EXPECT_EQ(option_int(*o, "f", 40, 10, 100), 40);
  EXPECT_EQ(option_int(*o, "missing", 40, 10, 100), 40);
}

}  // namespace
