#include "qv_sectors/src/store.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace qv::sectors {

std::size_t sector_of(std::span<const float> starts, float f) {
  std::size_t found = 0;
  for (std::size_t i = 0; i < starts.size(); ++i)
    if (starts[i] <= f) found = i;
  return found;
}

std::uint8_t SectorStore::grade(std::size_t i, float t) const {
  if (std::isnan(t)) return 3;  // also when regraded in a sector that has no best
  if (!best[i] || t <= *best[i]) return 0;
  const float b = *best[i];
  const float r = (t - b) / b;
  if (r <= green_threshold) return 1;
  if (r <= yellow_threshold) return 2;
  return 3;  // NaN included
}

SectorResult SectorStore::record(std::size_t i, float t, std::int32_t incidents) {
  SectorResult out;
  out.index = i;
  out.time = t;
  out.mark = (start_incidents >= 0 && incidents > start_incidents) ? kMarkIncident : kMarkNone;
  std::uint8_t g;
  if (std::isnan(t)) {
    g = 3;  // never a best: a NaN best would grade every later time 3
  } else if (!best[i] || *best[i] > t) {
    previous_best[i] = best[i];
    best[i] = t;
    g = 0;
    out.new_best = true;
  } else if (*best[i] == t) {
    g = 0;
    out.new_best = true;
  } else {
    g = grade(i, t);
  }
  results[i] = SectorTime{t, g, out.mark, {0, 0}};
  return out;
}

void SectorStore::reset() {
  std::fill(best.begin(), best.end(), std::nullopt);
  std::fill(previous_best.begin(), previous_best.end(), std::nullopt);
  std::fill(results.begin(), results.end(), SectorTime{});
  current_sector = 0;
  sector_start_time = 0.0;
  start_incidents = -1;
  last_pct = -1.0f;
  timing = false;
  last_time = -1.0;
}

void SectorStore::set_starts(std::span<const float> new_starts) {
  starts.assign(new_starts.begin(), new_starts.end());
  best.resize(starts.size());
  previous_best.resize(starts.size());
  results.resize(starts.size());
  reset();
}

void SectorStore::set_thresholds(float green, float yellow) {
  // != is true for NaN, so a NaN always counts as a change.
  if (!(green != green_threshold || yellow != yellow_threshold)) return;
  green_threshold = green;
  yellow_threshold = yellow;
  for (std::size_t i = 0; i < results.size(); ++i)
    if (results[i].mark != kMarkNoTime) results[i].grade = grade(i, results[i].time);
}

void SectorStore::begin_sector(std::size_t sector, double at, std::int32_t incidents) {
  timing = true;
  current_sector = sector;
  sector_start_time = at;
  start_incidents = incidents;
}

void SectorStore::update(float f, double now, std::int32_t incidents) {
  const std::size_t n = starts.size();
  if (n == 0) return;
  if (last_pct < 0.0f) {
    current_sector = sector_of(starts, f);
    sector_start_time = now;
    start_incidents = incidents;
  } else {
    const float d = f - last_pct;
    const float s1 = n > 1 ? starts[1] : 1.0f;
    const double dt =
        last_time >= 0.0 ? now - last_time : std::numeric_limits<double>::infinity();
    // A step of `span` laps is driving when it is at most half a lap and not faster than 8 %
    // of a lap per second; anything else is a jump (a reset to the pits, a tow, a car sliding
    // back), not a step to time.
    auto drivable = [dt](double span) {
      const bool jump = dt < 5.0 && span > 0.0 && dt > 0.0 && span / dt > 0.08;
      return span >= 0.0 && span <= 0.5 && !jump;
    };
    const double wrapped = static_cast<double>(f) + 1.0 - last_pct;
    if (d < 0.0f && last_pct >= starts[n - 1] && f < s1 && drivable(wrapped)) {
      // Crossed the line: interpolate the moment the fraction passed 1.
      const double tc =
          wrapped == 0.0 ? now : last_time + (now - last_time) * (1.0 - last_pct) / wrapped;
      if (timing) record(current_sector, static_cast<float>(tc - sector_start_time), incidents);
      begin_sector(0, tc, incidents);
    } else {
      if (d >= 0.0f && drivable(d)) {
        const double old_time = last_time;
        const float old_pct = last_pct;
        last_pct = f;
        last_time = now;
        const std::size_t k = sector_of(starts, f);
        if (d >= 0.00005f && k != current_sector) {
          const double tc = old_time + dt * (static_cast<double>(starts[k]) - old_pct) / d;
          if (timing) record(current_sector, static_cast<float>(tc - sector_start_time), incidents);
          begin_sector(k, tc, incidents);
        }
        return;
      }
      // Backwards without a plausible crossing, more than half a lap forward, a jump, or not
      // a number: start over from here without timing.
      current_sector = sector_of(starts, f);
      timing = false;
      start_incidents = incidents;
      sector_start_time = now;
    }
  }
  last_pct = f;
  last_time = now;
}

void update_from_snapshot(SectorState& state, const omb::RuntimeSnapshot& snap,
                          std::optional<double> green_pct, std::optional<double> yellow_pct) {
  SectorStore& store = state.store;
  if (state.key.changed(snap.session_type, snap.session_time)) store.reset();

  const std::size_t n = static_cast<std::size_t>(
      std::clamp<std::int32_t>(snap.sector_count, 0, omb::kSnapshotMaxSectors));
  std::array<float, omb::kSnapshotMaxSectors> starts{};
  std::copy_n(snap.sector_start_pcts, n, starts.begin());
  // NaN-safe ascending order: NaNs go last.
  std::stable_sort(starts.begin(), starts.begin() + n, [](float a, float b) {
    if (std::isnan(b)) return !std::isnan(a);
    return a < b;
  });
  bool same = n == store.starts.size();
  for (std::size_t i = 0; same && i < n; ++i) same = starts[i] == store.starts[i];
  if (!same) store.set_starts(std::span<const float>(starts.data(), n));

  // fmin/fmax keep a NaN option out of the thresholds.
  const double green = std::fmin(std::fmax(green_pct.value_or(0.5), 0.1), 2.0) / 100.0;
  const double yellow =
      std::fmax(green, std::fmin(std::fmax(yellow_pct.value_or(1.0), 0.2), 3.0) / 100.0);
  store.set_thresholds(static_cast<float>(green), static_cast<float>(yellow));

  if (snap.on_track_car == 1 && !store.starts.empty())
    store.update(snap.player_lap_dist_pct, snap.session_time, snap.incidents);
}

}  // namespace qv::sectors
