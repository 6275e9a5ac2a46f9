#include "qv_overlays/src/frame_pacing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace qv::renderer {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr nanoseconds k60Hz{16'666'667};

// Time stands still until the pacer sleeps (or the test moves it).
class FakePacerClock final : public FramePacer::Clock {
 public:
  explicit FakePacerClock(SteadyTime start) : now_(start) {}
  SteadyTime now() override { return now_; }
  void sleep_for(nanoseconds d) override {
    sleeps.push_back(d);
    now_ += d;
  }
  void advance(nanoseconds d) { now_ += d; }
  void set(SteadyTime t) { now_ = t; }
  std::vector<nanoseconds> sleeps;

 private:
  SteadyTime now_;
};

// The n-th refresh of a 60 Hz screen, counted from the monotonic clock's zero.
SteadyTime Refresh(std::int64_t n) { return SteadyTime(k60Hz * n); }

TEST(FramePacer, PresentsAtMostOncePerRefresh) {
  FakePacerClock clock(Refresh(1000) + 2ms);
  FramePacer pacer(k60Hz, clock);

  pacer.wait_for_frame();
  EXPECT_TRUE(clock.sleeps.empty()) << "nothing presented yet";
  pacer.presented();

  // A second frame 1 ms later, in the same refresh interval, waits for the next refresh.
  clock.advance(1ms);
  pacer.wait_for_frame();
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.sleeps[0], k60Hz - 3ms);
  EXPECT_EQ(clock.now(), Refresh(1001));
  pacer.presented();

  // Presented right on a refresh: shown at the following one.
  clock.advance(10ms);
  pacer.wait_for_frame();
  ASSERT_EQ(clock.sleeps.size(), 2u);
  EXPECT_EQ(clock.now(), Refresh(1002));
  pacer.presented();

  // A frame that comes after the refresh has passed does not wait.
  clock.advance(k60Hz + 1ms);
  pacer.wait_for_frame();
  EXPECT_EQ(clock.sleeps.size(), 2u);
  pacer.presented();

  // Frames coming faster than the screen refreshes are held to its rate: 60 in a second.
  clock.set(Refresh(2000) + 5ms);
  pacer.presented();
  const SteadyTime second_later = clock.now() + 1s;
  int frames = 0;
  for (;;) {
    clock.advance(1ms);  // the frame's own work
    pacer.wait_for_frame();
    if (clock.now() >= second_later) break;
    pacer.presented();
    ++frames;
  }
  EXPECT_EQ(frames, 60);
}

TEST(FramePacer, ClockGoingBackOrJumpingNeverWaitsLong) {
  FakePacerClock clock(Refresh(500) + 4ms);
  FramePacer pacer(k60Hz, clock);
  pacer.presented();

  // Back by an hour: as if no time had passed since the present, so at most one refresh.
  clock.set(Refresh(500) + 4ms - 3600s);
  pacer.wait_for_frame();
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.sleeps[0], k60Hz - 4ms);

  // An hour after the present: the refresh has long passed.
  pacer.presented();
  clock.advance(3600s);
  pacer.wait_for_frame();
  EXPECT_EQ(clock.sleeps.size(), 1u);

  // A screen slower than one refresh a second still waits no more than the limit.
  FramePacer slow(5s, clock);
  slow.presented();
  slow.wait_for_frame();
  ASSERT_EQ(clock.sleeps.size(), 2u);
  EXPECT_EQ(clock.sleeps[1], kFrameLatencyLimit);
}

TEST(FramePacer, LatencyWaitAtTheEdgesOfTheClock) {
  const auto t = [](std::int64_t ns) { return SteadyTime(nanoseconds(ns)); };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t p = k60Hz.count();
  struct Case {
    std::optional<SteadyTime> last;
    SteadyTime now;
    nanoseconds period;
    nanoseconds wait;
  } cases[] = {
      {std::nullopt, t(5), k60Hz, 0ns},
      {t(0), t(0), k60Hz, k60Hz},              // on a refresh: the next one
      {t(p - 1), t(p - 1), k60Hz, 1ns},        // just before a refresh
      {t(-1), t(-1), k60Hz, 1ns},              // before the clock's zero, refresh at 0
      {t(-p), t(-p), k60Hz, k60Hz},            // the grid goes on below zero
      {t(-p - 1), t(-p), k60Hz, 0ns},
      {t(kMin), t(kMin), k60Hz, nanoseconds(kMin % p == 0 ? p : -(kMin % p))},  // the clock's first refresh
      {t(kMax - 5), t(kMax - 5), k60Hz, 0ns},  // no refresh left on the clock
      {t(0), t(kMax), k60Hz, 0ns},
      {t(10), t(5), 0ns, 0ns},                 // no period: no pacing
      {t(10), t(5), -k60Hz, 0ns},
  };
  for (const Case& c : cases) {
    const nanoseconds w = frame_latency_wait(c.last, c.now, c.period);
    EXPECT_EQ(w, c.wait) << (c.last ? c.last->time_since_epoch().count() : -1) << " "
                         << c.now.time_since_epoch().count();
    EXPECT_GE(w, 0ns);
    EXPECT_LE(w, kFrameLatencyLimit);
  }
}

TEST(FramePacer, RefreshPeriodOfTheScreensRate) {
  struct Case {
    double hz;
    nanoseconds period;
  } cases[] = {
      {60, k60Hz},
      {144, nanoseconds(6'944'444)},
      {59.94, nanoseconds(16'683'350)},
      {1000, 1ms},
      {1, 1s},
      {0, k60Hz},  // the server says nothing
      {-60, k60Hz},
      {0.5, k60Hz},
      {5000, k60Hz},
      {std::nan(""), k60Hz},
      {std::numeric_limits<double>::infinity(), k60Hz},
  };
  for (const Case& c : cases) EXPECT_EQ(refresh_period(c.hz), c.period) << c.hz;

  // A display mode's rate: 1920x1080 at 60 Hz (148.5 MHz over 2200 x 1125).
  EXPECT_DOUBLE_EQ(mode_refresh_rate(148.5e6, 2200, 1125, false, false), 60.0);
  EXPECT_DOUBLE_EQ(mode_refresh_rate(148.5e6, 2200, 1125, true, false), 30.0);
  EXPECT_DOUBLE_EQ(mode_refresh_rate(148.5e6, 2200, 1125, false, true), 120.0);
  EXPECT_EQ(mode_refresh_rate(0, 2560, 1440, false, false), 0.0);  // a virtual screen's mode
  EXPECT_EQ(mode_refresh_rate(148.5e6, 0, 1125, false, false), 0.0);
  EXPECT_EQ(mode_refresh_rate(148.5e6, 2200, 0, false, false), 0.0);
}

}  // namespace
}  // namespace qv::renderer
