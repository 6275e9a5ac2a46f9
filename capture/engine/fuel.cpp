/*
 * Turns simulator frames into fuel-per-lap figures, a race length and a pit plan. BuildFuelInputs
 * flattens a frame into FuelInputs, FuelTracker::Update folds those into the current lap and its
 * list of finished laps, and ComputeFuelEstimate reads the tracker, asks RaceLengthEstimate how
 * far there is to go and lets ComputeFuelStrategy fill in the stops. Update has to run first on
 * each tick, because the estimate uses its tick count and lap-start levels. The estimate also
 * writes back to the tracker (the smoothed value), and nothing here takes a lock.
 */
#include "capture/engine/fuel.h"

#include <algorithm>
#include <cmath>

#include "capture/sim/sim_frame.h"
#include "platform/numeric.h"

namespace omb {
namespace {

using platform::saturating_cast;

// Integer lap arithmetic that cannot overflow: the sum saturates at the int32 limits.
std::int32_t AddLaps(std::int32_t a, std::int64_t b) {
  // Clamping b first keeps the int64 addition itself from overflowing when b is near the int64
  // limits.
  constexpr std::int64_t kFar = std::int64_t{1} << 40;  // beyond any int32 sum
  const std::int64_t s = static_cast<std::int64_t>(a) + std::clamp(b, -kFar, kFar);
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(s, INT32_MIN, INT32_MAX));
}

// Mean fuel of the newest n laps, the list being oldest first. A shorter list gives the mean of
// what it has, an empty one 0.
double MeanOfLast(const FuelLapList& v, std::size_t n) {
  n = std::min(n, v.size());
  if (n == 0) return 0.0;
  double sum = 0.0;
  for (std::size_t i = v.size() - n; i < v.size(); ++i) sum += v[i].fuel_used;
  return sum / static_cast<double>(n);
}

}  // namespace

// A full list drops its oldest lap by shifting the rest down, so the order stays oldest first and
// back() is the newest lap.
void FuelLapList::push_back(const FuelLapRecord& r) {
  if (size_ == kCapacity) {
    std::move(items_.begin() + 1, items_.end(), items_.begin());
    --size_;
  }
  items_[size_++] = r;
}

// No value for NaN, infinite or negative flags, so callers can tell unknown flags from flags that
// are all clear.
std::optional<std::uint32_t> SessionFlagBits(double flags) {
  if (!std::isfinite(flags) || flags < 0) return std::nullopt;
  return saturating_cast<std::uint32_t>(flags);
}

// Unknown flags count as green, so a gap in the flag data does not disqualify a lap.
bool IsGreenFlagState(double flags) {
  const auto bits = SessionFlagBits(flags);
  return !bits || (*bits & kCautionFlagBits) == 0;
}

// Matches case-sensitive substrings and the first hit wins; a text that matches none gives 0.
std::int32_t SessionTypeCode(std::string_view t) {
  auto has = [t](std::string_view s) { return t.find(s) != std::string_view::npos; };
  if (has("Practice") || has("Warmup")) return 1;
  if (has("Lone Qualify")) return 2;
  if (has("Open Qualify")) return 3;
  if (has("Race")) return 4;
  if (has("Testing")) return 5;
  return 0;
}

void FuelTracker::Update(const FuelInputs& in) {
  // A NaN level is as good as no level.
  if (!in.connected || !(in.fuel_level >= 0)) {
    Reset();
    return;
  }
  const double level = in.fuel_level;
  // ComputeFuelEstimate compares this count with smoothed_tick to smooth once per tick, however
  // often it is called.
  ++tick;
  max_fuel_level = std::fmax(max_fuel_level, level);
  laps_remaining = in.laps_remaining;
  time_remaining = in.time_remaining;
  session_flags = in.session_flags;
  fuel_level_pct = in.fuel_level_pct;
  leader_lap_pct = in.leader_lap_pct;
  leader_lap = in.leader_lap;
  avg_lap_time = in.avg_lap_time;
  tank_capacity = in.tank_capacity;

  // Laps went backwards: start over with a lap that is not recorded.
  if (lap_counter >= 0 && in.laps_completed >= 0 && in.laps_completed < lap_counter) {
    checkered_seen = false;
    lap_counter = in.laps_completed;
    fuel_at_lap_start = fuel_level = last_fuel_level = level;
    lap_pct = in.lap_pct;
    lap_green = true;
    lap_towed = false;
    lap_on_pit_road = false;
    first_lap = true;
    fuel_added = 0.0;
    lap_started_on_pit_road = in.on_pit_road;
    return;
  }

  // Refuelling: a rise counts once per 5 s of session time.
  if (last_fuel_level >= 0 && level - last_fuel_level > 0.05 &&
      in.session_time - last_refuel_time > 5.0) {
    fuel_added += level - last_fuel_level;
    last_refuel_time = in.session_time;
  }
  last_fuel_level = level;

  // These marks latch: one tick of towing, pit road or caution marks the whole lap until the lap
  // change clears it. They are set before the lap change below, so what this tick reports still
  // counts for the lap that is ending.
  if (in.tow_time > 0) lap_towed = true;
  if (in.on_pit_road) lap_on_pit_road = true;
  const auto flags = SessionFlagBits(in.session_flags);
  if (flags && (*flags & kCautionFlagBits)) lap_green = false;

  // A negative counter means no lap has been seen yet. The lap joined here may already be partly
  // driven, so first_lap keeps it from being recorded.
  if (lap_counter < 0) {
    fuel_at_lap_start = fuel_level = level;
    lap_counter = std::max(in.laps_completed, 0);
    lap_pct = in.lap_pct;
    first_lap = true;
    lap_started_on_pit_road = in.on_pit_road;
    return;
  }

  if (lap_counter < in.laps_completed) {
    if (flags && (*flags & kCheckeredFlagBit)) checkered_seen = true;
    // A jump of several laps would book their combined fuel as one lap, so it is not recorded. The
    // subtraction is done in 64 bits so that it cannot overflow.
    const bool one_lap = static_cast<std::int64_t>(in.laps_completed) - lap_counter == 1;
    // A lap time of 0 or less is taken as unknown and accepted; one above 0 but under 10 s rejects
    // the lap.
    if (!first_lap && one_lap && (in.last_lap_time <= 0 || in.last_lap_time >= 10)) {
      // Starting a lap at 40, adding 20 and ending at 57.5 gives 20 + 40 - 57.5 = 2.5 used.
      const double used = fuel_added + fuel_at_lap_start - level;
      if (std::isfinite(used) && used > 0.05 && used < 25) {
        FuelLapRecord r;
        r.lap = in.laps_completed;
        r.fuel_used = used;
        r.lap_time = in.last_lap_time;
        r.green = lap_green;
        r.started_on_pit_road = lap_started_on_pit_road;
        r.on_pit_road = lap_on_pit_road;
        r.towed = lap_towed;
        // The outlier test runs before push_back, so a lap is not compared with itself. An invalid
        // lap is still stored, and last_lap_fuel can show it.
        r.valid = !IsOutlierLap(used, records) && !lap_towed && lap_green;
        records.push_back(r);
      }
    }
    lap_counter = in.laps_completed;
    fuel_at_lap_start = level;
    lap_started_on_pit_road = in.on_pit_road;
    fuel_added = 0.0;
    first_lap = false;
    // The new lap begins with the current flags, so one started under caution is not green even if
    // the caution ends a tick later.
    lap_green = IsGreenFlagState(in.session_flags);
    lap_towed = false;
    lap_on_pit_road = false;
  }

  fuel_level = level;
  lap_pct = in.lap_pct;
}

// A lap is an outlier when it fails both tests: outside the quartiles by more than twice their
// distance, and over 15% from the mean. With 2.4, 2.5, 2.5 and 2.6 the quartiles are 2.5 and 2.6,
// so the band is 2.3 to 2.8; 2.85 still passes by the 15% rule (up to 2.875), while 3.0 does not.
// The second test matters when the laps are nearly equal and the band shrinks to almost nothing.
bool FuelTracker::IsOutlierLap(double x, const FuelLapList& records) {
  std::array<double, FuelLapList::kCapacity> v;
  std::size_t n = 0;
  const std::size_t from = records.size() - std::min<std::size_t>(10, records.size());
  for (std::size_t i = from; i < records.size(); ++i)
    if (records[i].valid) v[n++] = records[i].fuel_used;
  // With fewer than three valid laps among the last ten records there is too little to compare
  // with, so nothing is rejected.
  if (n < 3) return false;
  // Recorded fuel figures are finite, so the plain order is a strict weak order.
  std::sort(v.begin(), v.begin() + n);
  const double q1 = v[n / 4];
  const double q3 = v[(n * 3) / 4];
  double mean = 0.0;
  for (std::size_t i = 0; i < n; ++i) mean += v[i];
  mean /= static_cast<double>(n);
  const double band = 2.0 * (q3 - q1);
  if (x >= q1 - band && x <= q3 + band) return false;
  if (std::fabs(x - mean) <= 0.15 * mean) return false;
  return true;
}

FuelLapList FuelTracker::ValidLaps() const {
  FuelLapList out;
  for (const auto& r : records)
    if (r.valid && !r.started_on_pit_road && !r.on_pit_road) out.push_back(r);
  return out;
}

// Parameters: a is the laps completed, b the current lap, c the fraction of it driven, d the
// player's mean lap time (0 when unknown). The flags take precedence over a lap count, and a lap
// count over the time left. The lap time is the leader's mean, else d, else 90 s.
RaceLength FuelTracker::RaceLengthEstimate(std::int32_t a, std::int32_t b, double c,
                                           double d) const {
  RaceLength out;
  const double lap_time =
      (std::isfinite(avg_lap_time) && avg_lap_time > 0) ? avg_lap_time : (d > 0 ? d : 90.0);
  const bool leader_known = leader_lap > 0;
  const double ref_lap = leader_known ? leader_lap : b;
  const double ref_pct = leader_known ? leader_lap_pct : c;

  const auto flags = SessionFlagBits(session_flags);
  // Under the white or checkered flag the current lap is the last, so just the rest of it remains.
  if (flags && (*flags & (kCheckeredFlagBit | kWhiteFlagBit))) {
    out.laps_to_go = out.laps_to_go_with_term = std::fmax(1.0 - c, 0.0);
    out.race_end_lap = AddLaps(b, 1);
    out.valid = true;
    return out;
  }
  // BuildFuelInputs passes -1 when there is no lap count, which falls through to the timed case.
  // With 5 laps remaining and 0.25 of the current one driven, 5.75 are left.
  if (laps_remaining >= 0 && laps_remaining <= 31999) {
    out.laps_to_go = out.laps_to_go_with_term = laps_remaining + (1.0 - c);
    out.race_end_lap = AddLaps(a, static_cast<std::int64_t>(laps_remaining) + 1);
    out.valid = true;
    return out;
  }
  // Timed race. A NaN time left is no time left.
  if (!(time_remaining > 0)) return out;
  // The leader's distance when time runs out, in laps. With 600 s left, 100 s laps and the leader
  // halfway round lap 11, t = 6 + 10 + 0.5 = 16.5, so the race ends with lap 17; a player with 10
  // laps done and 0.4 of the next has 6.6 to go. A leader at least two laps ahead has that lead
  // taken off, as the player will finish that many laps short.
  double t = time_remaining / lap_time + (ref_lap - 1.0) + ref_pct;
  if (leader_lap > static_cast<std::int64_t>(b) + 1)
    t -= std::floor(static_cast<double>(leader_lap) - b);
  out.race_end_lap = saturating_cast<std::int32_t>(std::ceil(t));
  out.laps_to_go = std::fmax(static_cast<double>(out.race_end_lap) - a - c, 0.0);
  // Adds 45 s worth of driving, half a lap at 90 s, as an allowance that the fuel need is based
  // on.
  out.laps_to_go_with_term = out.laps_to_go + 45.0 / (d > 0 ? d : 90.0);
  out.valid = true;
  return out;
}

FuelEstimate ComputeFuelEstimate(FuelTracker& T, const FuelConfig& C) {
  FuelEstimate e;
  e.fuel_level = std::fmax(T.fuel_level, 0.0);
  e.max_fuel_level = T.max_fuel_level;
  e.records = T.records;
  e.qual_per_lap = T.qual_per_lap;
  if (!T.records.empty()) e.last_lap_fuel = T.records.back().fuel_used;

  const FuelLapList V = T.ValidLaps();
  e.valid_lap_count = static_cast<std::int32_t>(V.size());
  // Without a valid lap driven clear of the pits there is no per-lap figure, so what follows is
  // skipped and the smoothing state stays as it was.
  if (V.empty()) return e;

  // Window of the configured number of laps.
  const std::size_t window =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(C.average_laps, 1)), V.size());
  e.avg_per_lap = MeanOfLast(V, window);
  e.max_per_lap = V[V.size() - window].fuel_used;
  e.min_per_lap = e.max_per_lap;
  for (std::size_t i = V.size() - window; i < V.size(); ++i) {
    e.max_per_lap = std::max(e.max_per_lap, V[i].fuel_used);
    e.min_per_lap = std::min(e.min_per_lap, V[i].fuel_used);
  }
  e.valid = true;

  e.avg_3 = MeanOfLast(V, 3);
  e.avg_10 = MeanOfLast(V, 10);
  {
    double sum = 0.0;
    int n = 0;
    for (const auto& r : V)
      if (r.green) sum += r.fuel_used, ++n;
    e.avg_green = n > 0 ? sum / n : e.avg_10;
  }

  // Trend: the last three valid laps against the up to three before them.
  const std::size_t nv = V.size();
  // Four laps are the least that leave one to compare with. A recent mean of 2.1 against 2.0
  // before gives +5%.
  if (nv >= 4) {
    const double recent = MeanOfLast(V, 3);
    double sum = 0.0;
    int n = 0;
    for (std::size_t back = 4; back <= 6 && back <= nv; ++back) sum += V[nv - back].fuel_used, ++n;
    const double base = sum / n;
    e.trend_pct = base > 0 ? (recent - base) / base * 100.0 : 0.0;
  }
  // Just a rising trend changes the figure; falling use does not lower it, which keeps the plan on
  // the cautious side.
  e.per_lap_with_trend = (std::fmax(e.trend_pct, 0.0) / 100.0 + 1.0) * e.avg_per_lap;

  // Confidence from every valid record, pit laps included.
  int k = 0;
  for (const auto& r : T.records) k += r.valid ? 1 : 0;
  double factor;
  if (k >= 8) e.confidence = 3, factor = 1.0;
  else if (k >= 4) e.confidence = 2, factor = 1.15;
  else if (k < 2) e.confidence = 0, factor = 1.5;
  else e.confidence = 1, factor = 1.3;
  // Fewer valid laps widen the margin: a reserve of 0.5 with five valid laps gives 0.75 * 1.15 =
  // 0.8625.
  e.safety_margin = (C.fuel_reserve + 0.25) * factor;

  // Smoothed per-lap use: once per tick, restarted on every new lap.
  const std::int64_t lap_key = T.lap_counter < 1 ? 1 : static_cast<std::int64_t>(T.lap_counter) + 1;
  if (lap_key != T.smoothed_lap_key) {
    T.smoothed = std::numeric_limits<double>::quiet_NaN();
    T.smoothed_lap_key = lap_key;
  }
  if (T.smoothed_tick != static_cast<std::int64_t>(T.tick)) {
    const double f = T.lap_pct;
    const double used = T.fuel_added + T.fuel_at_lap_start - T.fuel_level;
    double value = std::numeric_limits<double>::quiet_NaN();
    // Near the start of a lap, dividing by a tiny fraction would blow up the projection. Outside
    // 5% to 98% of the lap the value is NaN, which also restarts the smoothing.
    if (!T.first_lap && T.fuel_at_lap_start >= 0 && f >= 0.05 && f <= 0.98 &&
        std::isfinite(used) && used >= 0) {
      const double projected = std::min(used / f, 20.0);
      // The further into the lap, the more the projection counts. Halfway, with 1.2 used and a
      // base of 2.0, the projection is 2.4 and the blend 2.2. A finite previous value then limits
      // the change to 20% per tick.
      const double w = std::max(std::min(f, 0.9), 0.15);
      const double base = e.per_lap_with_trend > 0 ? e.per_lap_with_trend : e.avg_per_lap;
      value = (1.0 - w) * base + w * std::max(projected, 0.1);
      const double d = T.smoothed;
      if (std::isfinite(d)) value = std::clamp(value, d - 0.2 * std::fabs(d), d + 0.2 * std::fabs(d));
    }
    T.smoothed = value;
    T.smoothed_tick = static_cast<std::int64_t>(T.tick);
  }
  e.smoothed_per_lap = T.smoothed;

  const double per_lap = e.per_lap_with_trend;
  e.laps_in_tank = per_lap > 0 ? e.fuel_level / per_lap : 0.0;

  double capacity;
  // Tank size by preference: the simulator's, the configured one, then level divided by fill
  // fraction (20 at 0.25 gives 80) if plausible, else 60.
  if (T.tank_capacity > 0) {
    capacity = T.tank_capacity;
  } else if (C.tank_capacity > 0) {
    capacity = C.tank_capacity;
  } else {
    capacity = 60.0;
    const double p = T.fuel_level_pct;
    if (p > 0.01 && p <= 1.0) {
      const double guess = e.fuel_level / p;
      if (guess > 5.0 && guess < 200.0) capacity = guess;
    }
  }

  double lap_time_sum = 0.0;
  int lap_time_n = 0;
  for (const auto& r : V)
    if (r.lap_time > 0) lap_time_sum += r.lap_time, ++lap_time_n;
  const double mean_lap_time = lap_time_n > 0 ? lap_time_sum / lap_time_n : 0.0;

  const std::int32_t done = std::max(T.lap_counter, 0);
  const std::int32_t current = AddLaps(done, 1);
  const double pct = std::fmin(std::fmax(T.lap_pct, 0.0), 1.0);  // NaN gives 0
  const RaceLength race = T.RaceLengthEstimate(done, current, pct, mean_lap_time);
  e.race_end_lap = race.race_end_lap;
  e.race_laps_to_go = race.laps_to_go;
  e.race_laps_to_go_with_term = race.laps_to_go_with_term;
  e.race_length_valid = race.valid;

  e.laps_per_tank = (capacity > 0 && per_lap > 0) ? capacity / per_lap : 0.0;

  // Once a lap has ended under the checkered flag the race is over for the player, so this
  // replaces whatever RaceLengthEstimate returned.
  if (T.checkered_seen) {
    e.race_end_lap = current;
    e.race_laps_to_go = e.race_laps_to_go_with_term = 0.0;
    e.fuel_needed = e.pit_fuel_to_add = e.fuel_per_remaining_lap = e.fuel_to_add = 0.0;
    e.stops = e.warning_level = e.window_open_lap = 0;
    e.race_length_valid = true;
    e.enough_fuel = true;
    e.fuel_at_finish = e.fuel_level;
    e.next_lap = e.window_close_lap = AddLaps(done, 2);
  } else {
    ComputeFuelStrategy(T, e, C, e.fuel_level, per_lap, capacity, current, e.race_length_valid,
                        e.race_laps_to_go, e.race_laps_to_go_with_term);
  }
  return e;
}

// Here x is the fuel on board, a the use per lap, c the current lap, p the laps to go and q the
// same with the timed-race allowance. The need uses q plus the margin; fuel_at_finish uses p alone
// and goes negative when the fuel will not last.
void ComputeFuelStrategy(const FuelTracker&, FuelEstimate& e, const FuelConfig& C, double x,
                         double a, double capacity, std::int32_t c, bool race_length_valid,
                         double p, double q) {
  if (!(a > 0)) {
    e.enough_fuel = false;
    return;
  }
  if (!race_length_valid) return;
  e.next_lap = AddLaps(c, 1);
  const double g = a * q + e.safety_margin;
  e.fuel_needed = g;
  e.enough_fuel = x >= g;
  // The window closes after 80% of the laps in the tank, at least one lap on: 8 laps of fuel give
  // 6.
  e.window_close_lap =
      AddLaps(c, std::max<std::int64_t>(saturating_cast<std::int64_t>(std::floor(e.laps_in_tank * 0.8)), 1));
  e.fuel_per_remaining_lap = p > 0 ? x / p : 0.0;
  e.fuel_at_finish = x - a * p;
  if (p > 0 && capacity > 0)
    e.stops = x >= g ? 0 : saturating_cast<std::int32_t>(std::ceil((g - x) / capacity));
  // A single stop takes the whole shortfall; with two or more, this one fills the tank.
  e.pit_fuel_to_add = e.stops < 2 ? std::fmax(g - x, 0.0) : std::fmax(capacity - x, 0.0);
  if (e.stops >= 1 && e.laps_per_tank > 0) {
    // Opens once the remaining distance fits into the tanks of the planned stops: 2 stops of 24
    // laps cover 48 of 50, so the window opens 2 laps on, but not after it closes.
    const double o = e.stops * e.laps_per_tank - p;
    const std::int64_t r =
        o >= 0 ? 1 : std::max<std::int64_t>(saturating_cast<std::int64_t>(std::ceil(-o)), 1);
    e.window_open_lap = std::min(e.window_close_lap, AddLaps(c, r));
  }
  double to_add = std::fmax(C.extra_laps, 0.0) * a + a * p - x;
  // The cap applies to the configured tank size, not to the capacity chosen in
  // ComputeFuelEstimate.
  if (C.tank_capacity > 0 && C.tank_capacity - x < to_add) to_add = C.tank_capacity - x;
  e.fuel_to_add = std::fmax(to_add, 0.0);
  const double m = e.laps_in_tank - p;
  e.warning_level = m <= C.critical_laps ? 2 : (m < C.warning_laps ? 1 : 0);
}

namespace {
// The returned pointer refers into frame.cars and is valid as long as the frame's list is
// unchanged.
const CarEntry* FindLeader(const SimFrame& frame) {
  for (const auto& car : frame.cars)
    if (car.position == 1 && car.lap >= 0 && car.lap_dist_pct >= 0 && car.car_idx >= 0)
      return &car;
  return nullptr;
}
}  // namespace

std::int32_t LeaderCarIndexFromCars(const SimFrame& frame) {
  const CarEntry* leader = FindLeader(frame);
  return leader ? leader->car_idx : -1;
}

// Missing readings become -1, which Update and the estimate treat as unknown; a missing tow time
// becomes 0, meaning no tow.
FuelInputs BuildFuelInputs(const SimFrame& frame, double leader_avg_lap_time) {
  const SessionContext& ctx = frame.context;
  FuelInputs in;
  in.connected = frame.process_running && frame.connected;
  in.fuel_level = frame.fuel_level.value_or(-1.0);

  const std::int32_t player = ctx.player_car_idx >= 0 ? ctx.player_car_idx : ctx.driver_car_idx;
  const CarEntry* own = nullptr;
  if (player >= 0)
    for (const auto& car : frame.cars)
      if (car.car_idx == player) { own = &car; break; }
  // Without a lap count for the player's own car, the current lap minus one stands in, never below
  // 0.
  in.laps_completed = (own && own->lap_completed >= 0)
                          ? own->lap_completed
                          : std::max(AddLaps(frame.lap, -1), 0);
  in.lap_pct = frame.lap_dist_pct;
  in.track_surface = own ? own->track_surface : 3;
  in.on_pit_road = frame.on_pit_road;
  in.last_lap_time = frame.last_lap_time;
  in.laps_remaining = frame.session_laps_remain.value_or(-1);
  in.time_remaining = frame.session_time_remain.value_or(-1.0);
  in.session_flags = frame.session_flags;
  in.tow_time = frame.tow_time.value_or(0.0);
  in.session_time = frame.session_time;
  in.session_type = SessionTypeCode(ctx.session_type);
  in.fuel_level_pct = frame.fuel_level_pct.value_or(-1.0);
  if (const CarEntry* leader = FindLeader(frame)) {
    in.leader_lap_pct = std::fmin(leader->lap_dist_pct, 1.0);
    in.leader_lap = leader->lap;
  }
  // A NaN or zero leader mean becomes 0, which makes RaceLengthEstimate fall back to the player's
  // own lap time.
  in.avg_lap_time =
      (std::isfinite(leader_avg_lap_time) && leader_avg_lap_time > 0) ? leader_avg_lap_time : 0.0;
  if (ctx.driver_car_fuel_max_ltr && ctx.driver_car_max_fuel_pct)
    in.tank_capacity = std::fmax(*ctx.driver_car_fuel_max_ltr * *ctx.driver_car_max_fuel_pct, 0.0);
  return in;
}

}  // namespace omb
