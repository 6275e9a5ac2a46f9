/*
 * Works out how long a window's next frame has to wait and keeps the due time behind that answer.
 * The caller runs wait_for_frame before presenting and presented after it; without the second call
 * the due time never advances and nothing is paced. The free functions hold no state, so the
 * arithmetic can be checked without a clock.
 */
#include "qv_overlays/src/frame_pacing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>

namespace qv::renderer {

std::chrono::nanoseconds refresh_period(double hz) {
  // Written as a negated range so that NaN, which fails every comparison, also takes the default.
  // 60 Hz gives 16666667 ns.
  if (!(hz >= 1.0 && hz <= 1000.0)) hz = kDefaultRefreshHz;
  return std::chrono::nanoseconds(std::llround(1e9 / hz));
}

double mode_refresh_rate(double dot_clock_hz, unsigned h_total, unsigned v_total, bool double_scan, bool interlace) {
  if (!(dot_clock_hz > 0) || h_total == 0 || v_total == 0) return 0;
  // The totals are multiplied as doubles, so large ones cannot wrap. A 148.5 MHz clock with totals
  // 2200 and 1125 gives 60 Hz.
  double rate = dot_clock_hz / (static_cast<double>(h_total) * static_cast<double>(v_total));
  if (double_scan) rate /= 2;
  if (interlace) rate *= 2;
  return rate;
}

std::chrono::nanoseconds frame_latency_wait(std::optional<SteadyTime> due, SteadyTime now,
                                            std::chrono::nanoseconds period) {
  using std::chrono::nanoseconds;
  if (!due || period.count() <= 0) return nanoseconds(0);
  const std::int64_t d = std::chrono::duration_cast<nanoseconds>(due->time_since_epoch()).count();
  const std::int64_t t = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  // Wait until d - period: without overflow, as (d - t) - period.
  if (t >= d) return nanoseconds(0);
  // With d after t, the unsigned difference is exact even where the signed one would overflow. Due
  // in 30 ms with a 16 ms period waits 14 ms.
  const std::uint64_t ahead = static_cast<std::uint64_t>(d) - static_cast<std::uint64_t>(t);
  const auto p = static_cast<std::uint64_t>(period.count());
  if (ahead <= p) return nanoseconds(0);
  const std::uint64_t limit = static_cast<std::uint64_t>(nanoseconds(kFrameLatencyLimit).count());
  return nanoseconds(static_cast<std::int64_t>(std::min(ahead - p, limit)));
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

SteadyTime FramePacer::now() {
  const SteadyTime t = clock_->now();
  if (!latest_ || t > *latest_) latest_ = t;
  return *latest_;
}

std::chrono::nanoseconds FramePacer::pending_wait() { return frame_latency_wait(due_, now(), period_); }

void FramePacer::wait_for_frame() {
  const std::chrono::nanoseconds wait = pending_wait();
  if (wait.count() > 0) clock_->sleep_for(wait);
}

void FramePacer::presented() {
  const SteadyTime t = now();
  // Early presents add up, while idle time earns no credit. With a 16 ms period, presents at 0 and
  // 5 ms make the due time 15 and then 30 ms, so the next frame waits until 14 ms.
  const SteadyTime from = due_ && *due_ > t ? *due_ : t;
  // The next present is due a little less than a period later (at the far end of the clock,
  // at its end).
  const std::int64_t f = std::chrono::duration_cast<std::chrono::nanoseconds>(from.time_since_epoch()).count();
  // Dividing first keeps the product in range and loses less than 16 ns.
  const std::int64_t p = std::max<std::int64_t>(period_.count(), 0) / kPaceDivisor * (kPaceDivisor - 1);
  const std::int64_t d = f > std::numeric_limits<std::int64_t>::max() - p ? std::numeric_limits<std::int64_t>::max() : f + p;
  due_ = SteadyTime(std::chrono::nanoseconds(d));
}

}  // namespace qv::renderer
