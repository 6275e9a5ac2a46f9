#include "qv_overlays/src/frame_pacing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>

namespace qv::renderer {

std::chrono::nanoseconds refresh_period(double hz) {
  if (!(hz >= 1.0 && hz <= 1000.0)) hz = kDefaultRefreshHz;
  return std::chrono::nanoseconds(std::llround(1e9 / hz));
}

double mode_refresh_rate(double dot_clock_hz, unsigned h_total, unsigned v_total, bool double_scan, bool interlace) {
  if (!(dot_clock_hz > 0) || h_total == 0 || v_total == 0) return 0;
  double rate = dot_clock_hz / (static_cast<double>(h_total) * static_cast<double>(v_total));
  if (double_scan) rate /= 2;
  if (interlace) rate *= 2;
  return rate;
}

std::chrono::nanoseconds frame_latency_wait(std::optional<SteadyTime> last_present, SteadyTime now,
                                            std::chrono::nanoseconds period) {
  using std::chrono::nanoseconds;
  if (!last_present || period.count() <= 0) return nanoseconds(0);
  const std::int64_t p = period.count();
  const std::int64_t last = std::chrono::duration_cast<nanoseconds>(last_present->time_since_epoch()).count();
  if (last > std::numeric_limits<std::int64_t>::max() - p) return nanoseconds(0);
  std::int64_t q = last / p;
  if (last % p < 0) --q;  // toward minus infinity
  const std::int64_t refresh = (q + 1) * p;
  const std::int64_t at =
      std::max(last, std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count());
  if (at >= refresh) return nanoseconds(0);
  return std::min<nanoseconds>(nanoseconds(refresh - at), kFrameLatencyLimit);
}

namespace {

class SystemPacerClock final : public FramePacer::Clock {
 public:
  SteadyTime now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

FramePacer::Clock& FramePacer::system_clock() {
  static SystemPacerClock clock;
  return clock;
}

FramePacer::FramePacer(std::chrono::nanoseconds period, Clock& clock) : period_(period), clock_(&clock) {}

std::chrono::nanoseconds FramePacer::pending_wait() {
  return frame_latency_wait(last_present_, clock_->now(), period_);
}

void FramePacer::wait_for_frame() {
  const std::chrono::nanoseconds wait = pending_wait();
  if (wait.count() > 0) clock_->sleep_for(wait);
}

void FramePacer::presented() { last_present_ = clock_->now(); }

}  // namespace qv::renderer
