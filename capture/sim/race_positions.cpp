#include "capture/sim/race_positions.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <string_view>

#include "platform/text.h"

namespace omb {

namespace {

constexpr int kDirectSlots = 64;

// Car index -> roster row; the last row of a repeated index wins. Indices 0..63 (all the
// simulator has) sit in a table, any other index is looked up by a backwards scan.
class RosterIndex {
 public:
  explicit RosterIndex(const std::vector<DriverEntry>& drivers) : drivers_(drivers) {
    slots_.fill(nullptr);
    for (const DriverEntry& d : drivers) {
      if (d.car_idx >= 0 && d.car_idx < kDirectSlots) slots_[d.car_idx] = &d;
    }
  }

  const DriverEntry* Find(std::int32_t car_idx) const {
    if (car_idx >= 0 && car_idx < kDirectSlots) return slots_[car_idx];
    for (auto it = drivers_.rbegin(); it != drivers_.rend(); ++it) {
      if (it->car_idx == car_idx) return &*it;
    }
    return nullptr;
  }

 private:
  const std::vector<DriverEntry>& drivers_;
  std::array<const DriverEntry*, kDirectSlots> slots_;
};

// Neither key is ever NaN: a NaN fails every "> 0" test and takes the neutral value.
double ProgressKey(const CarEntry& car) {
  const double lap = car.lap >= 1 ? static_cast<double>(car.lap) : 0.0;
  const double pct = car.lap_dist_pct > 0 ? car.lap_dist_pct : 0.0;
  return lap + pct;
}

double BestLapKey(const CarEntry& car) {
  return car.best_lap_time > 0 ? car.best_lap_time : std::numeric_limits<double>::infinity();
}

bool IsRaceSession(std::string_view session_type) {
  return platform::AsciiLower(session_type).find("race") != std::string::npos;
}

}  // namespace

void FillResultPositions(std::vector<CarEntry>& cars, const SessionContext& context) {
  const RosterIndex roster(context.drivers);
  bool any_position = false;
  for (CarEntry& car : cars) {
    if (car.position < 1 || car.class_position < 1) {
      if (const DriverEntry* row = roster.Find(car.car_idx)) {
        if (car.position < 1 && row->position > 0) car.position = row->position;
        if (car.class_position < 1 && row->class_position > 0) {
          car.class_position = row->class_position;
        }
      }
    }
    any_position = any_position || car.position >= 1;
  }
  if (cars.empty() || any_position) return;

  struct Ranked {
    double key;
    std::int32_t car_idx;
    std::size_t slot;
  };
  std::vector<Ranked> order;
  order.reserve(cars.size());
  const bool race = IsRaceSession(context.session_type);
  for (std::size_t i = 0; i < cars.size(); ++i) {
    // Race: greatest progress first, so the key is negated to sort ascending throughout.
    const double key = race ? -ProgressKey(cars[i]) : BestLapKey(cars[i]);
    order.push_back({key, cars[i].car_idx, i});
  }
  std::sort(order.begin(), order.end(), [](const Ranked& a, const Ranked& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.car_idx != b.car_idx) return a.car_idx < b.car_idx;
    return a.slot < b.slot;
  });
  for (std::size_t rank = 0; rank < order.size(); ++rank) {
    cars[order[rank].slot].position = static_cast<std::int32_t>(rank + 1);
  }
}

const std::string& DriverDisplayName(const DriverEntry& driver) {
  if (!driver.user_name.empty()) return driver.user_name;
  if (!driver.abbrev_name.empty()) return driver.abbrev_name;
  if (!driver.team_name.empty()) return driver.team_name;
  return driver.initials;
}

}  // namespace omb
