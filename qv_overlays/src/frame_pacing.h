#pragma once
// Frame pacing of an overlay window: each window presents at most at about the screen's refresh
// rate, on average. Presents are due a little less than a refresh period apart (a sixteenth
// less); a frame may be presented up to one period before its due time without waiting, so
// frames that follow the publications, a refresh apart give or take, do not wait, and frames
// that come faster than the screen refreshes wait for their turn. The wait is bounded
// (kFrameLatencyLimit).
//
// Frames a refresh apart must find no wait even after some came close together: waiting until
// the refresh after the last present, as if each present were shown there, made every frame
// wait once one had (the present after a wait lies just past a refresh, and the next frame, a
// refresh later, comes just before the one after); so would presents due a whole period apart,
// once two close frames had spent the period a frame may come early. A sixteenth less lets
// that wait shrink by a sixteenth of a period with each frame until it is gone.

#include <chrono>
#include <cstdint>
#include <optional>

namespace qv::renderer {

using SteadyTime = std::chrono::steady_clock::time_point;

// Longest wait for the previous frame to be shown.
inline constexpr std::chrono::milliseconds kFrameLatencyLimit{1000};

// Presents are due (kPaceDivisor - 1) / kPaceDivisor of a refresh period apart.
inline constexpr std::int64_t kPaceDivisor = 16;

// The refresh rate assumed when the screen reports none.
inline constexpr double kDefaultRefreshHz = 60.0;

// The refresh period of a rate in Hz. A rate that is unknown or not plausible (NaN, below
// 1 Hz, above 1000 Hz) gives the default rate's period.
std::chrono::nanoseconds refresh_period(double hz);

// The refresh rate of a display mode: pixel clock (Hz) / (horizontal total * vertical total),
// halved for a double-scan mode and doubled for an interlaced one. 0 when the mode does not say
// (a zero clock or total, as virtual servers report).
double mode_refresh_rate(double dot_clock_hz, unsigned h_total, unsigned v_total, bool double_scan, bool interlace);

// How long a frame must wait at `now` before it is presented: until one period before `due`
// (the time the next present is due at the refresh rate; none before the first present).
// Never more than kFrameLatencyLimit.
std::chrono::nanoseconds frame_latency_wait(std::optional<SteadyTime> due, SteadyTime now,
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
  // Before a frame is presented: waits until it may be.
  void wait_for_frame();
  // When a frame is presented.
  void presented();

  std::chrono::nanoseconds period() const { return period_; }

 private:
  // The clock's time, never before a time it gave earlier (a clock that goes back counts as
  // no time passing).
  SteadyTime now();

  std::chrono::nanoseconds period_;
  Clock* clock_;
  std::optional<SteadyTime> due_;     // when the next present is due
  std::optional<SteadyTime> latest_;  // the latest time read
};

}  // namespace qv::renderer
