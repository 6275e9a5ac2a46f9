// Steady-state context merge: a tick without a new session-info text carries a complete
// 64-driver context (with a variable catalogue and a car setup) into a fresh frame context.
// Compares taking the bulky members out of the previous context with copying them.

#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "capture/sim/session_context.h"

namespace {

omb::SessionContext BigContext() {
  omb::SessionContext c;
  c.track_id = "145";
  c.track_display_name = "Circuit de Barcelona-Catalunya";
  c.track_name = "barcelona gp";
  c.track_short_name = "Barcelona";
  c.player_car_idx = 12;
  c.driver_car_idx = 12;
  c.driver_row_matched = true;
  c.driver_user_name = "Lucia Ferrer Montalban";
  c.car_screen_name = "Porsche 911 GT3 R (992)";
  c.session_num = 2;
  c.session_row_matched = true;
  c.session_type = "Race";
  c.session_name = "RACE";
  for (int i = 0; i < 40; ++i) {
    c.weekend_info_fields["WeekendKeyNumber" + std::to_string(i)] = "some weekend value text";
  }
  for (int i = 0; i < 64; ++i) {
    omb::DriverEntry d;
    d.car_idx = i;
    d.user_name = "Driver With A Long Name " + std::to_string(i);
    d.abbrev_name = "Driver, L" + std::to_string(i);
    d.team_name = "Team Of Driver Number " + std::to_string(i);
    d.initials = "DL";
    d.user_id = std::to_string(300000 + i);
    d.car_number = std::to_string(i + 1);
    d.car_screen_name = "Porsche 911 GT3 R (992)";
    d.car_name = d.car_screen_name;
    d.car_class_name = "GT3 Class";
    d.car_path = "porsche992rgt3";
    d.lic_string = "A 3.45";
    d.country_code = "es";
    c.drivers.push_back(std::move(d));
  }
  // About what the simulator's ~300-variable catalogue serialises to.
  c.available_variables_json.assign(90 * 1024, 'v');
  c.raw_setup_json.assign(6 * 1024, 's');
  c.sector_start_pcts.assign(12, 0.1f);
  c.EvaluateCompleteness();
  return c;
}

// Each iteration is one tick: a fresh context merges with the committed one (taken out of it
// or copied from it), then becomes the committed one.
void MergeSteadyState(benchmark::State& state, bool move_committed) {
  omb::SessionContext committed = BigContext();
  for (auto _ : state) {
    omb::SessionContext fresh;
    fresh.player_car_idx = 12;
    fresh.session_num = 2;
    if (move_committed) {
      fresh.MergeFromCache(std::move(committed));
    } else {
      fresh.MergeFromCache(committed);
    }
    committed = std::move(fresh);
    benchmark::DoNotOptimize(committed);
  }
  if (committed.drivers.size() != 64 || !committed.accepted) state.SkipWithError("bad merge");
}

void BM_MergeSteadyState_Move(benchmark::State& state) { MergeSteadyState(state, true); }
BENCHMARK(BM_MergeSteadyState_Move);

void BM_MergeSteadyState_Copy(benchmark::State& state) { MergeSteadyState(state, false); }
BENCHMARK(BM_MergeSteadyState_Copy);

}  // namespace

BENCHMARK_MAIN();
