#pragma once
// Frame pacing of an overlay window: a presented frame is shown at the screen's next refresh,
// and the window's next frame is drawn only once that one has been shown. So each window
// presents at most once per refresh interval, i.e. at most at the screen's refresh rate.
//
// The refreshes lie on one grid for the whole process: multiples of the refresh period counted
// from the monotonic clock's zero. The wait is bounded (kFrameLatencyLimit).

#include <chrono>
#include <optional>

namespace qv::renderer {

using SteadyTime = std::chrono::steady_clock::time_point;

// Longest wait for the previous frame to be shown.
inline constexpr std::chrono::milliseconds kFrameLatencyLimit{1000};

// The refresh rate assumed when the screen reports none.
inline constexpr double kDefaultRefreshHz = 60.0;

// The refresh period of a rate in Hz. A rate that is unknown or not plausible (NaN, below
// 1 Hz, above 1000 Hz) gives the default rate's period.
std::chrono::nanoseconds refresh_period(double hz);

// The refresh rate of a display mode: pixel clock (Hz) / (horizontal total * vertical total),
// halved for a double-scan mode and doubled for an interlaced one. 0 when the mode does not say
// (a zero clock or total, as virtual servers report).
double mode_refresh_rate(double dot_clock_hz, unsigned h_total, unsigned v_total, bool double_scan, bool interlace);

// How long a frame must wait at `now` before it is drawn: until the first refresh after
// `last_present` (the next multiple of `period` after it). Nothing when no frame was presented
// yet or when that refresh has passed. A clock that went back counts as no time passed since
// the present. Never more than kFrameLatencyLimit.
std::chrono::nanoseconds frame_latency_wait(std::optional<SteadyTime> last_present, SteadyTime now,
                                            std::chrono::nanoseconds period);

class FramePacer {
 public:
  // Where the pacer reads the time and waits; tests hand in a fake.
  class Clock {
   public:
    virtual ~Clock() = default;
    virtual SteadyTime now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  };
  // The monotonic clock and a real sleep.
  static Clock& system_clock();

  explicit FramePacer(std::chrono::nanoseconds period, Clock& clock = system_clock());

  // How long wait_for_frame would wait now.
  std::chrono::nanoseconds pending_wait();
  // Before a frame is drawn: waits until the frame presented last has been shown.
  void wait_for_frame();
  // When a frame is presented.
  void presented();

  std::chrono::nanoseconds period() const { return period_; }

 private:
  std::chrono::nanoseconds period_;
  Clock* clock_;
  std::optional<SteadyTime> last_present_;
};

}  // namespace qv::renderer
