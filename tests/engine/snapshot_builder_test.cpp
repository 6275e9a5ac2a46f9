// The snapshot builder: the record it makes from a frame, a fuel estimate and the lap-time
// rings, checked field by field and byte by byte.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "capture/engine/runtime_snapshot.h"
#include "capture/engine/snapshot_builder.h"
#include "capture/engine/snapshot_slot.h"

namespace {

using omb::CarEntry;
using omb::DriverEntry;
using omb::FuelEstimate;
using omb::LapTimeRings;
using omb::RuntimeSnapshot;
using omb::SimFrame;

// Serves both as a live lap time and as a raw number from outside. NaN compares unequal to itself,
// so results that should be NaN are checked with std::isnan, not EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The two positions are derived from the index with different offsets, so a value in the record
// shows which car it came from and which of the two was copied: Car(5) has position 6 and class
// position 7. A surface of -1 puts the car out of the world.
CarEntry Car(int idx, int surface = 3) {
  CarEntry c;
  c.car_idx = idx;
  c.lap = 5;
  c.lap_completed = 4;
  c.lap_dist_pct = 0.25;
  c.position = idx + 1;
  c.class_position = idx + 2;
  c.car_class_id = 77;
  c.f2_time = 1.5;
  c.est_time = 20.0;
  c.last_lap_time = 91.0;
  c.best_lap_time = 90.0;
  c.track_surface = surface;
  // The top bit is set, so the value does not fit a positive int32; the record has to carry the
  // same 32 bits in its signed field.
  c.session_flags = 0x80000004u;
  c.tyre_compound = 1;
  c.p2p_status = true;
  c.p2p_count = 9;
  return c;
}

// The session result times, fastest_time and last_time, keep their defaults here; a test that
// needs them sets them on the returned entry.
DriverEntry Driver(int idx, std::string name) {
  DriverEntry d;
  d.car_idx = idx;
  d.user_name = std::move(name);
  d.car_number = "17";
  d.lic_string = "A 4.99";
  d.country_code = "ESP";
  d.car_path = "dallaraf3";
  d.car_class_name = "F3";
  d.irating = 3100;
  d.car_class_color = 0xFFDA59;
  d.car_class_est_lap_time = 95.25;
  return d;
}

// A connected frame with the player in car 0.
SimFrame Frame() {
  SimFrame f;
  f.process_running = true;
  f.connected = true;
  f.context.player_car_idx = 0;
  return f;
}

// Fuel and rings default to empty, so a test passes only the inputs it is about.
RuntimeSnapshot Build(const SimFrame& f, const FuelEstimate& fuel = {}, const LapTimeRings& rings = {}) {
  return omb::BuildRuntimeSnapshot(f, fuel, rings);
}

// strnlen stops at n, so a field that lacks its terminating zero gives n characters instead of a
// read past its end. The caller passes the field's size by hand.
std::string Text(const char* field, std::size_t n) { return std::string(field, strnlen(field, n)); }

// Taking the array by reference lets N come from the field itself. The check starts at the first
// zero byte and wants zeros up to the end, so bytes left behind a short text are noticed.
template <std::size_t N>
bool TailIsZero(const char (&field)[N]) {
  const std::size_t len = strnlen(field, N);
  for (std::size_t i = len; i < N; ++i) {
    if (field[i] != 0) return false;
  }
  // With no zero byte in the field, len equals N, the loop never runs and the result is false: an
  // unterminated text fails.
  return len < N;
}

TEST(SnapshotBuilder, NothingKnownGivesTheEmptyRecordByteForByte) {
  const RuntimeSnapshot built = Build(SimFrame{});
  const RuntimeSnapshot empty = omb::MakeEmptyRuntimeSnapshot();
  // Comparing bytes also covers any padding and the NaN fields, which would never be equal if
  // compared as floats.
  EXPECT_EQ(std::memcmp(&built, &empty, sizeof built), 0);
}

TEST(SnapshotBuilder, CarTableFollowsTheRosterAndTheSkipRule) {
  SimFrame f = Frame();
  f.context.player_car_idx = 5;
  f.cars = {Car(0), Car(1, -1), Car(2), Car(5, -1)};
  f.context.drivers = {Driver(0, "Ana Lopez"), Driver(5, "Player One")};
  // Both pairs are for car 0, so its qualifying class position must come out as 4, not 3.
  f.context.qualify_results = {{0, 3}, {0, 4}};  // the later pair wins
  LapTimeRings rings;
  rings[0].Add(90.0);
  // Two laps of 90 and 92 seconds average to the 91 expected for car 0.
  rings[0].Add(92.0);
  rings[2].initialised = true;  // a ring without times

  const RuntimeSnapshot s = Build(f, {}, rings);
  // Car 1 has no roster entry and is not in the world: skipped. Car 5 (the player) is out of
  // the world too but has a roster entry: kept.
  ASSERT_EQ(s.car_count, 3);
  // Kept cars close up without gaps and stay in frame order, so the index in the table is not the
  // car_idx: car 2 sits at 1 and car 5 at 2.
  EXPECT_EQ(s.cars[0].car_idx, 0);
  EXPECT_EQ(s.cars[1].car_idx, 2);
  EXPECT_EQ(s.cars[2].car_idx, 5);

  const omb::SnapshotCar& a = s.cars[0];
  EXPECT_EQ(Text(a.driver_name, 64), "Ana Lopez");
  EXPECT_EQ(Text(a.car_number, 8), "17");
  EXPECT_EQ(Text(a.country_code, 4), "ESP");
  EXPECT_EQ(a.irating, 3100);
  EXPECT_EQ(a.car_class_color, 0xFFDA59);
  EXPECT_FLOAT_EQ(a.class_est_lap_time, 95.25f);
  EXPECT_EQ(a.qualifying_class_position, 4);
  EXPECT_FLOAT_EQ(a.avg_lap_time, 91.0f);
  EXPECT_EQ(a.session_flags, static_cast<std::int32_t>(0x80000004u));
  EXPECT_EQ(a.p2p_active, 1);
  EXPECT_EQ(a.laps_completed, 4);
  EXPECT_EQ(a.is_player, 0);

  // In the world without a roster entry: live values, nothing from the roster.
  const omb::SnapshotCar& b = s.cars[1];
  EXPECT_EQ(Text(b.driver_name, 64), "");
  EXPECT_EQ(b.irating, -1);
  EXPECT_EQ(b.car_class_color, -1);
  EXPECT_TRUE(std::isnan(b.class_est_lap_time));
  EXPECT_EQ(b.qualifying_class_position, -1);
  EXPECT_TRUE(std::isnan(b.avg_lap_time)) << "an empty ring is no average";
  EXPECT_EQ(b.position, 3);

  EXPECT_EQ(s.cars[2].is_player, 1);
  EXPECT_EQ(s.player_car_idx, 5);
  EXPECT_EQ(s.player_class_position, 7);

  // The entries past car_count are all zero.
  const auto* tail = reinterpret_cast<const unsigned char*>(&s.cars[3]);
  // Three entries are used and the other 61 of the 64 are read as raw bytes. ASSERT stops at the
  // first non-zero byte instead of reporting thousands.
  for (std::size_t i = 0; i < sizeof(omb::SnapshotCar) * 61; ++i) ASSERT_EQ(tail[i], 0);
}

TEST(SnapshotBuilder, OnlyTheFirst64LiveEntriesAreLookedAt) {
  SimFrame f = Frame();
  f.context.player_car_idx = 66;  // beyond the first 64 entries
  // Cars 3, 10 and 40 are out of the world and have no roster entry, so they are skipped. The
  // first 64 entries, 0 to 63, thus give 61 cars with car 63 last at index 60; cars 64 and up must
  // not fill the freed places.
  for (int i = 0; i < 70; ++i) f.cars.push_back(Car(i, (i == 3 || i == 10 || i == 40) ? -1 : 3));
  // Car 66 is in the world and in the roster, so only the limit on entries can keep it out of the
  // table.
  f.context.drivers = {Driver(66, "Late Player")};
  const RuntimeSnapshot s = Build(f);
  EXPECT_EQ(s.car_count, 61);
  EXPECT_EQ(s.cars[60].car_idx, 63);
  EXPECT_EQ(s.player_car_idx, 66);
  EXPECT_EQ(s.player_class_position, -1) << "the player's car is not in the table";
}

TEST(SnapshotBuilder, SessionResultsFillMissingLapTimes) {
  struct Case {
    // The first pair goes into the live car and the second into the roster entry. Zero and
    // negative live times count as missing; NaN does not, so the results leave it alone.
    double live_best, live_last, fastest, last;
    float want_best, want_last;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {-1.0, -1.0, 92.5, 93.0, 92.5f, 93.0f},  // missing live times: the results' times
      {0.0, 0.0, 92.5, -1.0, 92.5f, 0.0f},     // a result without a last time changes nothing
      {91.0, 94.0, 92.5, 93.0, 91.0f, 94.0f},  // positive live times stay
      {kNaN, kNaN, 92.5, 93.0, nan, nan},      // NaN live times stay NaN
  };
  for (const Case& c : cases) {
    SimFrame f = Frame();
    CarEntry car = Car(0);
    car.best_lap_time = c.live_best;
    car.last_lap_time = c.live_last;
    f.cars = {car};
    DriverEntry d = Driver(0, "X");
    d.fastest_time = c.fastest;
    d.last_time = c.last;
    f.context.drivers = {d};
    const RuntimeSnapshot s = Build(f);
    SCOPED_TRACE(testing::Message() << "live best " << c.live_best << " live last " << c.live_last);
    // The NaN row expects NaN in both times, so testing want_best is enough to choose the branch.
    if (std::isnan(c.want_best)) {
      EXPECT_TRUE(std::isnan(s.cars[0].best_lap_time));
      EXPECT_TRUE(std::isnan(s.cars[0].last_lap_time));
    } else {
      EXPECT_EQ(s.cars[0].best_lap_time, c.want_best);
      EXPECT_EQ(s.cars[0].last_lap_time, c.want_last);
    }
  }
}

TEST(SnapshotBuilder, PedalsAreHiddenWhileAnotherCarIsWatched) {
  struct Case {
    // The pedals stay visible when nothing is observed or when the focus car is the player; an
    // unknown index on either side hides them.
    bool observing;
    std::int32_t focus;
    std::int32_t player;
    bool hidden;
  };
  const Case cases[] = {
      {false, 7, 0, false},   // not observing
      {true, 7, 0, true},     // replay of another car
      {true, 0, 0, false},    // watching the player
      {true, -100, 0, true},  // no focus car known
      {true, 3, -1, true},    // no player known
  };
  for (const Case& c : cases) {
    SimFrame f = Frame();
    f.observing = c.observing;
    f.observe_focus_idx = c.focus;
    f.context.player_car_idx = c.player;
    f.throttle = 0.75;
    f.brake = 0.25;
    f.clutch = 0.25;
    f.speed_kmh = 123.0;
    f.rpm = 7000;
    f.gear = 4;
    const RuntimeSnapshot s = Build(f);
    SCOPED_TRACE(testing::Message() << "observing " << c.observing << " focus " << c.focus);
    EXPECT_EQ(std::isnan(s.throttle), c.hidden);
    EXPECT_EQ(std::isnan(s.brake), c.hidden);
    EXPECT_EQ(std::isnan(s.clutch), c.hidden);
    if (!c.hidden) {
      EXPECT_EQ(s.throttle, 0.75f);
      EXPECT_EQ(s.clutch, 0.75f) << "1 minus the simulator's clutch";
    }
    // Checked for hidden rows too: speed, revs and gear stay in the record when the pedals become
    // NaN.
    EXPECT_EQ(s.speed_kmh, 123.0f);
    EXPECT_EQ(s.rpm, 7000.0f);
    EXPECT_EQ(s.gear, 4);
  }
}

TEST(SnapshotBuilder, ListsAndTextsAreCutToTheirFields) {
  SimFrame f = Frame();
  // Two starts more than the 12 the record holds. The kept ones are the first 12, unscaled, so
  // dividing by 14 again below gives exactly equal floats.
  for (int i = 0; i < 14; ++i) f.context.sector_start_pcts.push_back(static_cast<float>(i) / 14.0f);
  f.context.track_display_name = std::string(100, 'T');
  f.cars = {Car(0)};
  DriverEntry d = Driver(0, std::string(100, 'N'));
  d.car_number = "123456789";
  d.country_code = "ABCDE";
  f.context.drivers = {d};
  FuelEstimate fuel;
  for (int lap = 1; lap <= 20; ++lap) {
    omb::FuelLapRecord r;
    r.lap = lap;
    // Each lap has its own amount, from 2.01 for lap 1 to 2.20 for lap 20. Keeping the last 16
    // leaves laps 5 to 20, so the first entry is 2.05.
    r.fuel_used = 2.0 + lap * 0.01;
    fuel.records.push_back(r);
  }
  const RuntimeSnapshot s = Build(f, fuel);
  EXPECT_EQ(s.sector_count, 12);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(s.sector_start_pcts[i], static_cast<float>(i) / 14.0f);
  EXPECT_EQ(s.fuel_history_count, 16);
  EXPECT_FLOAT_EQ(s.fuel_history_liters[0], 2.05f) << "the last 16 laps, oldest first";
  EXPECT_FLOAT_EQ(s.fuel_history_liters[15], 2.20f);
  EXPECT_EQ(Text(s.track_display_name, 64), std::string(63, 'T'));
  EXPECT_TRUE(TailIsZero(s.track_display_name));
  EXPECT_EQ(Text(s.cars[0].driver_name, 64), std::string(63, 'N'));
  // One byte is reserved for the terminating zero: 8 bytes hold 7 characters, and the 4 of the
  // country code hold 3.
  EXPECT_EQ(Text(s.cars[0].car_number, 8), "1234567");
  EXPECT_EQ(Text(s.cars[0].country_code, 4), "ABC");
  EXPECT_TRUE(TailIsZero(s.cars[0].lic_string));
}

TEST(SnapshotBuilder, IntegersFromOutsideSaturateAndFlagsKeepTheirBits) {
  struct Case {
    // Position and state drop the fraction (3.9 gives 3), clamp to the int32 limits and turn NaN
    // into 0. Flags are taken as 32 unsigned bits instead: 65540 is 0x10004, 2147483648 is bit 31
    // alone and so the int32 minimum, and a negative number gives 0.
    double position, session_state, flags;
    std::int32_t want_position, want_state, want_flags;
  };
  const Case cases[] = {
      {3.9, 4.0, 65540.0, 3, 4, 0x10004},
      {kNaN, kNaN, kNaN, 0, 0, 0},
      {1e300, -1e300, -4.0, std::numeric_limits<std::int32_t>::max(),
       std::numeric_limits<std::int32_t>::min(), 0},
      {-1.0, -1.0, 4294967295.0, -1, -1, -1},  // all 32 flag bits
      {2.0, 2.0, 2147483648.0, 2, 2, std::numeric_limits<std::int32_t>::min()},
  };
  for (const Case& c : cases) {
    SimFrame f = Frame();
    f.position = c.position;
    f.session_state = c.session_state;
    f.session_flags = c.flags;
    const RuntimeSnapshot s = Build(f);
    SCOPED_TRACE(testing::Message() << "flags " << c.flags);
    EXPECT_EQ(s.player_position, c.want_position);
    EXPECT_EQ(s.session_state, c.want_state);
    EXPECT_EQ(s.global_session_flags, c.want_flags);
  }
  // Values beyond the float range become an infinity of the same sign, and NaN stays NaN.
  EXPECT_EQ(omb::NarrowToFloat(1e300), std::numeric_limits<float>::infinity());
  EXPECT_EQ(omb::NarrowToFloat(-1e300), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(omb::NarrowToFloat(kNaN)));
}

TEST(SnapshotBuilder, DeltasAndPredictedLap) {
  struct Case {
    // The predicted lap is best plus delta, 90.0 + 0.5 = 90.5, and needs both. The delta itself is
    // still reported when there is no best lap.
    std::optional<double> delta;
    double best;
    bool delta_nan;
    float predicted;
  };
  const Case cases[] = {
      {0.5, 90.0, false, 90.5f},
      {0.5, -1.0, false, 0.0f},  // no best lap: 0, not NaN
      {std::nullopt, 90.0, true, 0.0f},
  };
  for (const Case& c : cases) {
    SimFrame f = Frame();
    f.delta_to_best = c.delta;
    f.best_lap_time = c.best;
    const RuntimeSnapshot s = Build(f);
    EXPECT_EQ(std::isnan(s.delta), c.delta_nan);
    EXPECT_EQ(s.predicted_lap_time, c.predicted);
    EXPECT_TRUE(std::isnan(s.delta_to_optimal));
  }
}

// The built record goes through the published slot and its bytes sit where the overlay side
// reads them.
TEST(SnapshotBuilder, FieldsReadBackAtTheirOffsetsThroughTheSlot) {
  SimFrame f = Frame();
  f.session_time = 1234.5;
  f.lap = 7;
  f.fuel_level = 42.0;
  f.engine_warnings = 0x10;  // pit limiter bit
  f.track_wetness = 0.5;
  f.context.track_display_name = "Circuit de Spa";
  f.context.track_id_number = 163;
  f.context.session_type = "Race";
  f.context.track_pit_speed_limit_mps = 16.67;
  f.context.sector_start_pcts = {0.0f, 0.4f, 0.8f};
  f.cars = {Car(0), Car(1)};
  f.context.drivers = {Driver(0, "Ana"), Driver(1, "Bea")};
  FuelEstimate fuel;
  fuel.valid = true;
  fuel.avg_per_lap = 2.5;
  fuel.stops = 1;
  const RuntimeSnapshot built = Build(f, fuel);

  auto slot = std::make_unique<omb::SnapshotSlot>();
  slot->Publish(built);
  std::vector<unsigned char> bytes(omb::kRuntimeSnapshotSize);
  slot->Read(bytes.data());
  // The second argument only supplies the type to read; its value is overwritten. memcpy is used
  // because the buffer is plain bytes, with no int or float objects to point at.
  auto at = [&bytes](std::size_t offset, auto value) {
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
  };
  EXPECT_EQ(bytes[0], 1);                          // connected
  EXPECT_EQ(at(8, 0.0), 1234.5);                   // session_time
  EXPECT_EQ(at(36, std::int32_t{}), 7);            // player_lap
  EXPECT_EQ(bytes[52], 1);                         // fuel_estimate_valid
  EXPECT_EQ(at(56, 0.0f), 42.0f);                  // fuel_level_liters
  EXPECT_EQ(at(60, 0.0f), 2.5f);                   // fuel_per_lap_liters
  EXPECT_EQ(at(140, std::int32_t{}), 2);           // car_count
  // The car table starts at byte 144 and each car takes 236 bytes, so cars[1] starts at 380; the
  // offsets added to that below are within one car.
  EXPECT_EQ(at(144 + 236, std::int32_t{}), 1);     // cars[1].car_idx
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[144 + 236 + 46])), "Bea");
  EXPECT_EQ(at(144 + 236 + 180, std::int32_t{}), 0xFFDA59);  // cars[1].car_class_color
  EXPECT_EQ(at(15268, 0.0f), 1.0f);                // clutch
  EXPECT_EQ(at(15296, std::int32_t{}), -1);        // reserved
  EXPECT_EQ(at(15372, std::int32_t{}), 4);         // session_type: race
  EXPECT_EQ(at(15380, std::int32_t{}), 3);         // sector_count
  EXPECT_EQ(at(15388, 0.0f), 0.4f);                // sector_start_pcts[1]
  EXPECT_EQ(at(15440, 0.0f), 0.5f);                // track_wetness
  EXPECT_EQ(bytes[15473], 1);                      // pit_limiter_on
  EXPECT_EQ(at(15480, 0.0f), 16.67f);              // pit_speed_limit_ms
  EXPECT_EQ(at(15528, std::int32_t{}), 1);         // fuel_stops_needed
  EXPECT_EQ(at(15560, std::int32_t{}), 163);       // track_id
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[15568])), "Circuit de Spa");
  // The offsets above sample single fields; this compares the whole record, so the slot must hand
  // back each byte as it was published.
  EXPECT_EQ(std::memcmp(bytes.data(), &built, bytes.size()), 0);
}

}  // namespace
