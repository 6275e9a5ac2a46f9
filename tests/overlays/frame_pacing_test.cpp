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
// How far apart presents are due on a 60 Hz screen: a sixteenth less than its period.
constexpr nanoseconds kDue60Hz = k60Hz / kPaceDivisor * (kPaceDivisor - 1);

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

TEST(FramePacer, FramesComingFasterThanTheScreenRefreshesAreHeldToItsRate) {
  FakePacerClock clock(Refresh(1000) + 2ms);
  FramePacer pacer(k60Hz, clock);

  pacer.wait_for_frame();
  EXPECT_TRUE(clock.sleeps.empty()) << "nothing presented yet";
  pacer.presented();

  // A second frame 1 ms later may come a refresh early: it does not wait.
  clock.advance(1ms);
  pacer.wait_for_frame();
  EXPECT_TRUE(clock.sleeps.empty());
  pacer.presented();

  // A third 1 ms later is about two refreshes early: it waits for about one.
  clock.advance(1ms);
  pacer.wait_for_frame();
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.sleeps[0], 2 * kDue60Hz - k60Hz - 2ms);
  pacer.presented();

  // A frame that comes after its due time does not wait.
  clock.advance(2 * k60Hz);
  pacer.wait_for_frame();
  EXPECT_EQ(clock.sleeps.size(), 1u);
  pacer.presented();

  // Frames coming every millisecond are held to about the screen's rate: 64 in a second (a
  // sixteenth less than a period apart), and the one that may come early.
  clock.set(Refresh(2000) + 5ms);
  FramePacer fast(k60Hz, clock);
  fast.presented();
  const SteadyTime second_later = clock.now() + 1s;
  int frames = 0;
  for (;;) {
    clock.advance(1ms);  // the frame's own work
    fast.wait_for_frame();
    if (clock.now() >= second_later) break;
    fast.presented();
    ++frames;
  }
  EXPECT_EQ(frames, 65);
}

TEST(FramePacer, FramesARefreshApartNeverWaitAfterOneCameEarly) {
  // Frames follow the publications, one a refresh, at a phase of their own; one publication
  // comes late and the next on time, so two frames come within one refresh. The frames after
  // them must again be presented as they come: a wait for every following frame costs each
  // one a second wake-up and up to a refresh of delay.
  for (nanoseconds phase : {1ms, 8ms, 15ms}) {
    SCOPED_TRACE(phase.count());
    FakePacerClock clock(Refresh(1000) + phase);
    FramePacer pacer(k60Hz, clock);
    int waits = 0;
    for (int k = 0; k < 100; ++k) {
      SteadyTime arrival = Refresh(1000 + k) + phase;
      if (k == 10) arrival += 9ms;  // late; the next one on time
      if (clock.now() < arrival) clock.set(arrival);
      const std::size_t before = clock.sleeps.size();
      pacer.wait_for_frame();
      waits += clock.sleeps.size() > before;
      pacer.presented();
    }
    EXPECT_LE(waits, 1);
  }
}

TEST(FramePacer, AWaitLeftByFramesThatCameTogetherShrinksToNothing) {
  // Three frames at once, then one a refresh: the third waits; so do a few after it, each a
  // sixteenth of a period less than the one before, then none.
  FakePacerClock clock(Refresh(3000) + 6ms);
  FramePacer pacer(k60Hz, clock);
  for (int i = 0; i < 3; ++i) {
    pacer.wait_for_frame();
    pacer.presented();
  }
  ASSERT_EQ(clock.sleeps.size(), 1u);
  const SteadyTime start = clock.now();
  std::vector<nanoseconds> waits;
  for (int k = 1; k <= 40; ++k) {
    clock.set(std::max(clock.now(), start + k * k60Hz));
    const std::size_t before = clock.sleeps.size();
    pacer.wait_for_frame();
    waits.push_back(clock.sleeps.size() > before ? clock.sleeps.back() : 0ns);
    pacer.presented();
  }
  for (std::size_t k = 1; k < waits.size(); ++k) EXPECT_LE(waits[k], waits[k - 1]) << k;
  EXPECT_EQ(waits[kPaceDivisor], 0ns);
  EXPECT_EQ(waits.back(), 0ns);
}

TEST(FramePacer, ClockGoingBackOrJumpingNeverWaitsLong) {
  FakePacerClock clock(Refresh(500) + 4ms);
  FramePacer pacer(k60Hz, clock);
  pacer.presented();
  pacer.presented();  // the next is due two refreshes on

  // Back by an hour: as if no time had passed since the presents, so about one refresh.
  clock.set(Refresh(500) + 4ms - 3600s);
  pacer.wait_for_frame();
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.sleeps[0], 2 * kDue60Hz - k60Hz);

  // An hour after the presents: they have long been due.
  pacer.presented();
  clock.set(Refresh(500) + 3600s);
  pacer.wait_for_frame();
  EXPECT_EQ(clock.sleeps.size(), 1u);

  // A screen slower than one refresh a second still waits no more than the limit.
  FramePacer slow(5s, clock);
  slow.presented();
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
    std::optional<SteadyTime> due;
    SteadyTime now;
    nanoseconds period;
    nanoseconds wait;
  } cases[] = {
      {std::nullopt, t(5), k60Hz, 0ns},           // nothing presented yet
      {t(p), t(0), k60Hz, 0ns},                   // a period early: no wait
      {t(p + 1), t(0), k60Hz, 1ns},
      {t(2 * p), t(0), k60Hz, k60Hz},
      {t(0), t(p), k60Hz, 0ns},                   // past due
      {t(kMax), t(kMax - p - 5), k60Hz, 5ns},     // at the far end of the clock
      {t(kMax), t(kMin), k60Hz, kFrameLatencyLimit},
      {t(kMin), t(kMax), k60Hz, 0ns},
      {t(10), t(5), 0ns, 0ns},                    // no period: no pacing
      {t(10), t(5), -k60Hz, 0ns},
  };
  for (const Case& c : cases) {
    const nanoseconds w = frame_latency_wait(c.due, c.now, c.period);
    EXPECT_EQ(w, c.wait) << (c.due ? c.due->time_since_epoch().count() : -1) << " "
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
