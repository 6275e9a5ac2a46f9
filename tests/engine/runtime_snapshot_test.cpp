/*
 * Pins the byte layout of the runtime snapshot record and the way SnapshotSlot passes that record
 * from a writer to its readers. For the layout, tables pair each member with a literal offset;
 * CheckLayout writes through the members and compares raw bytes at those offsets, so a moved,
 * resized or added member fails here. Further tests hold the empty record, text filling and the
 * car row count to fixed values. The slot tests publish a record, read it back into guarded
 * buffers and compare bytes, first on one thread and at the end with several readers running
 * against one writer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capture/engine/runtime_snapshot.h"
#include "capture/engine/snapshot_copy.h"
#include "capture/engine/snapshot_slot.h"

namespace {
using omb::RuntimeSnapshot;
using omb::SnapshotCar;

using Bytes = std::vector<unsigned char>;

template <typename T>
Bytes BytesOf(const T& v) {
  // Works on the object's bytes, so floats are compared bit for bit, without rounding or the NaN
  // rule.
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// Does no bounds check: offset + size must stay within the object at base. CheckLayout asserts
// this before it calls.
Bytes RawAt(const void* base, std::size_t offset, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(base) + offset;
  return Bytes(p, p + size);
}

// A value of the field's type that differs from every other field's value.
template <typename T>
T Distinct(int k) {
  // The steps keep neighbouring k apart in each type. For bytes, k = 0 gives 3 and k = 1 gives 10;
  // past 255 the value wraps, so k = 37 (262) gives 6. For int32, k = 1 gives 0x51010101, which
  // changes three of the four bytes. The float and double steps, 1.25 and 0.5, are exact in
  // binary, so k = 2 gives exactly 1002.5f.
  if constexpr (std::is_same_v<T, std::uint8_t>) return static_cast<std::uint8_t>(k * 7 + 3);
  else if constexpr (std::is_same_v<T, std::int32_t>) return 0x51000000 + k * 0x10101;
  else if constexpr (std::is_same_v<T, float>) return 1000.0f + static_cast<float>(k) * 1.25f;
  else return 1.0e6 + k * 0.5;
}

// One field: writes a distinctive value through the member and reports what must be found at
// the field's offset (given here as a literal, not taken from the declaration).
struct FieldCase {
  // Shown in the trace when a check on this field fails.
  const char* name;
  // Counted in bytes from the start of the record, or of the car entry for the car table.
  std::size_t offset;
  // k seeds the value. The length of the returned bytes is also the field's extent, which
  // CheckLayout uses to count the bytes covered.
  std::function<Bytes(void* record, int k)> write;
};

// The value takes the member's declared type through decltype, so the returned bytes have the
// member's real size. A member that grew from 4 to 8 bytes would then cover its neighbour's bytes
// too, and the coverage count would show it. The expected bytes come from v, not from reading the
// member back.
#define SCALAR(T, field, off)                                  \
  FieldCase{#field, off, [](void* r, int k) {                  \
              auto& s = *static_cast<T*>(r);                   \
              auto v = Distinct<decltype(s.field)>(k);         \
              s.field = v;                                     \
              return BytesOf(v);                               \
            }}
// Arrays and texts: the whole extent, filled element by element.
#define ARRAY(T, field, off)                                                   \
  FieldCase{#field, off, [](void* r, int k) {                                  \
              auto& s = *static_cast<T*>(r);                                   \
              Bytes all;                                                       \
              for (std::size_t i = 0; i < std::size(s.field); ++i) {           \
                using E = std::remove_cvref_t<decltype(s.field[0])>;           \
                E v;                                                           \
                if constexpr (std::is_same_v<E, char>)                         \
                  v = static_cast<char>('A' + (k + static_cast<int>(i)) % 26); \
                else                                                           \
                  v = Distinct<E>(k * 64 + static_cast<int>(i));               \
                s.field[i] = v;                                                \
                Bytes b = BytesOf(v);                                          \
                all.insert(all.end(), b.begin(), b.end());                     \
              }                                                                \
              return all;                                                      \
            }}

// Offsets are relative to the start of one car entry, which is 236 bytes long: car_class_name
// starts at 212 and takes the last 24.
std::vector<FieldCase> CarFields() {
  using C = SnapshotCar;
  // An entry's place in this list is the k that seeds its value, and its offset is given
  // separately, so the order here need not follow the layout. A new member needs a row here, or
  // its bytes are reported as not covered.
  return {
      SCALAR(C, car_idx, 0),           SCALAR(C, position, 4),
      SCALAR(C, class_position, 8),    SCALAR(C, car_class_id, 12),
      SCALAR(C, lap, 16),              SCALAR(C, lap_dist_pct, 20),
      SCALAR(C, last_lap_time, 24),    SCALAR(C, best_lap_time, 28),
      SCALAR(C, est_time, 32),         SCALAR(C, f2_time, 36),
      SCALAR(C, irating, 40),          SCALAR(C, on_pit_road, 44),
      SCALAR(C, is_player, 45),        ARRAY(C, driver_name, 46),
      ARRAY(C, car_number, 110),       ARRAY(C, lic_string, 118),
      SCALAR(C, session_flags, 136),   SCALAR(C, track_surface, 140),
      ARRAY(C, country_code, 144),     ARRAY(C, car_path, 148),
      SCALAR(C, car_class_color, 180), SCALAR(C, laps_completed, 184),
      SCALAR(C, class_est_lap_time, 188), SCALAR(C, tyre_compound, 192),
      SCALAR(C, p2p_active, 196),      SCALAR(C, p2p_count, 200),
      SCALAR(C, qualifying_class_position, 204), SCALAR(C, avg_lap_time, 208),
      ARRAY(C, car_class_name, 212),
  };
}

// The car table has no row: it fills the gap between car_count, which ends at 144, and speed_kmh
// at 15248. The caller accounts for those bytes itself.
std::vector<FieldCase> RecordFields() {
  using R = RuntimeSnapshot;
  // The three byte-sized flags end at 3 while session_time, a double, starts at 8. Gaps like this
  // one must be named as padding by the caller.
  return {
      SCALAR(R, connected, 0), SCALAR(R, on_track_car, 1), SCALAR(R, on_pit_road, 2),
      SCALAR(R, session_time, 8), SCALAR(R, session_time_remain, 16),
      SCALAR(R, session_laps_remain, 24), SCALAR(R, session_laps_total, 28),
      SCALAR(R, player_car_idx, 32), SCALAR(R, player_lap, 36), SCALAR(R, player_position, 40),
      SCALAR(R, player_class_position, 44), SCALAR(R, player_lap_dist_pct, 48),
      SCALAR(R, fuel_estimate_valid, 52), SCALAR(R, fuel_level_liters, 56),
      SCALAR(R, fuel_per_lap_liters, 60), SCALAR(R, fuel_laps_in_tank, 64),
      SCALAR(R, fuel_to_add_liters, 68), SCALAR(R, fuel_history_count, 72),
      ARRAY(R, fuel_history_liters, 76), SCALAR(R, car_count, 140),
      SCALAR(R, speed_kmh, 15248), SCALAR(R, rpm, 15252), SCALAR(R, gear, 15256),
      SCALAR(R, throttle, 15260), SCALAR(R, brake, 15264), SCALAR(R, clutch, 15268),
      SCALAR(R, steering_angle, 15272), SCALAR(R, lap_time, 15276),
      SCALAR(R, best_lap_time, 15280), SCALAR(R, reserved_15284, 15284),
      SCALAR(R, delta, 15288), SCALAR(R, predicted_lap_time, 15292),
      SCALAR(R, reserved_15296, 15296), SCALAR(R, session_state, 15300),
      SCALAR(R, track_temp_c, 15304), SCALAR(R, air_temp_c, 15308), SCALAR(R, humidity, 15312),
      SCALAR(R, reserved_15316, 15316), SCALAR(R, precipitation, 15320),
      SCALAR(R, replay_active, 15324), SCALAR(R, incidents, 15328),
      SCALAR(R, brake_bias, 15332), SCALAR(R, in_garage, 15336),
      SCALAR(R, delta_to_optimal, 15340), SCALAR(R, car_left_right, 15344),
      SCALAR(R, track_length_m, 15348), SCALAR(R, fuel_max_per_lap_liters, 15352),
      SCALAR(R, fuel_max_level_liters, 15356), SCALAR(R, fuel_laps_remaining, 15360),
      SCALAR(R, race_laps_valid, 15364), SCALAR(R, fuel_warning_level, 15368),
      SCALAR(R, session_type, 15372), SCALAR(R, pace_car_idx, 15376),
      SCALAR(R, sector_count, 15380), ARRAY(R, sector_start_pcts, 15384),
      SCALAR(R, wind_dir_rad, 15432), SCALAR(R, wind_vel_ms, 15436),
      SCALAR(R, track_wetness, 15440), SCALAR(R, oil_temp_c, 15444),
      SCALAR(R, water_temp_c, 15448), SCALAR(R, engine_warnings, 15452),
      SCALAR(R, sl_shift_rpm, 15456), SCALAR(R, sl_blink_rpm, 15460),
      SCALAR(R, shift_grind_rpm, 15464), SCALAR(R, player_tow_time, 15468),
      SCALAR(R, in_pit_stall, 15472), SCALAR(R, pit_limiter_on, 15473),
      SCALAR(R, pitstop_active, 15474), SCALAR(R, pits_open, 15475),
      SCALAR(R, fuel_level_pct, 15476), SCALAR(R, pit_speed_limit_ms, 15480),
      SCALAR(R, radio_transmit_car_idx, 15484), SCALAR(R, fuel_avg_3_laps, 15488),
      SCALAR(R, fuel_avg_10_laps, 15492), SCALAR(R, fuel_avg_green_laps, 15496),
      SCALAR(R, fuel_last_lap_liters, 15500), SCALAR(R, fuel_qual_per_lap_liters, 15504),
      SCALAR(R, fuel_needed, 15508), SCALAR(R, pit_fuel_to_add_liters, 15512),
      SCALAR(R, fuel_at_finish_liters, 15516), SCALAR(R, fuel_target_per_lap_liters, 15520),
      SCALAR(R, fuel_smoothed_per_lap_liters, 15524), SCALAR(R, fuel_stops_needed, 15528),
      SCALAR(R, fuel_next_lap, 15532), SCALAR(R, pit_window_close_lap, 15536),
      SCALAR(R, pit_window_open_lap, 15540), SCALAR(R, fuel_confidence, 15544),
      SCALAR(R, fuel_enough_to_finish, 15548), SCALAR(R, yaw, 15552),
      SCALAR(R, global_session_flags, 15556), SCALAR(R, track_id, 15560),
      SCALAR(R, pit_stall_pct, 15564), ARRAY(R, track_display_name, 15568),
  };
}

// Writes every field, then checks every field's bytes at its offset and that the fields
// and the padding together cover the record exactly once.
void CheckLayout(void* record, std::size_t size, const std::vector<FieldCase>& fields,
                 const std::vector<std::pair<std::size_t, std::size_t>>& padding, int salt) {
  // Overwrites whatever the constructor left with one known byte, so the values found below come
  // from the writes and not from the object's initial state.
  std::memset(record, 0xEE, size);
  std::vector<Bytes> expected;
  // The writes are finished before the first comparison. If two members overlapped, the later
  // write would have damaged the earlier one's bytes by then, and the comparison would catch it.
  for (std::size_t k = 0; k < fields.size(); ++k)
    expected.push_back(fields[k].write(record, static_cast<int>(k) + salt));
  // One counter per byte of the record: 0 at the end means a gap nobody declared, 2 means an
  // overlap.
  std::vector<int> covered(size, 0);
  for (std::size_t k = 0; k < fields.size(); ++k) {
    // Names the field in failure messages, since the comparison itself only prints bytes.
    SCOPED_TRACE(fields[k].name);
    // Has to be fatal: RawAt and the counter loop below would run past the record if the extent
    // did not fit.
    ASSERT_LE(fields[k].offset + expected[k].size(), size);
    EXPECT_EQ(RawAt(record, fields[k].offset, expected[k].size()), expected[k]);
    for (std::size_t i = 0; i < expected[k].size(); ++i) ++covered[fields[k].offset + i];
  }
  // Each pair is offset and length, and must lie inside the record, because covered is indexed
  // here without a check.
  for (auto [off, len] : padding)
    for (std::size_t i = 0; i < len; ++i) ++covered[off + i];
  for (std::size_t i = 0; i < size; ++i) EXPECT_EQ(covered[i], 1) << "byte " << i;
}

TEST(RuntimeSnapshotLayout, EveryCarFieldSitsAtItsOffset) {
  SnapshotCar c;
  // lic_string starts at 118 and ends at 134, session_flags starts at 136: the two bytes between
  // them are the only padding in a car entry.
  CheckLayout(&c, sizeof c, CarFields(), {{134, 2}}, 0);
}

TEST(RuntimeSnapshotLayout, EveryRecordFieldSitsAtItsOffset) {
  auto s = std::make_unique<RuntimeSnapshot>();
  // The pair at 144 is not padding but the car table, 64 entries of 236 bytes, 15104 in all,
  // ending at 15248 where speed_kmh begins. It is listed so that the coverage adds up; the
  // entries' own layout is checked by the test above and their spacing by the loop below. The
  // other pairs follow byte-sized flags, up to the next aligned member.
  CheckLayout(s.get(), sizeof *s, RecordFields(),
              {{3, 5}, {53, 3}, {144, 64 * 236}, {15325, 3}, {15337, 3}, {15365, 3},
               {15549, 3}},
              0);
  // Car entry i starts at 144 + 236 * i.
  for (int i : {0, 1, 37, 63}) {
    s->cars[i].car_idx = 9000 + i;
    // Index 23 is the last character of the name, at byte 212 + 23 = 235 of the entry. Together
    // with car_idx at byte 0 it pins both ends, so a wrong entry size shows up from index 1 on.
    // For i = 63 the entry runs from 15012 to 15248.
    s->cars[i].car_class_name[23] = 'Z';
    int32_t idx;
    std::memcpy(&idx, reinterpret_cast<const char*>(s.get()) + 144 + 236 * i, 4);
    EXPECT_EQ(idx, 9000 + i);
    EXPECT_EQ(reinterpret_cast<const char*>(s.get())[144 + 236 * i + 235], 'Z');
  }
}

// One row of the table below: where to look in the raw record, how to read it and what to find.
struct MissingValue {
  std::size_t offset;
  char type;  // 'b' byte, 'i' int32, 'f' float32, 'd' float64
  double value;  // NaN: expect NaN
};

TEST(RuntimeSnapshotLayout, EmptyRecordHoldsTheMissingValues) {
  const double nan = std::nan("");
  // Missing is not one value: depending on the field it is -1, 0 or NaN, and player_lap (36) and
  // clutch (15268) start at 1. Readers of the record tell missing from real by these, so a changed
  // default has to be changed here on purpose.
  const std::vector<MissingValue> table = {
      {0, 'b', 0},         {8, 'd', 0},          {16, 'd', nan},       {24, 'i', -1},
      {28, 'i', -1},       {32, 'i', -1},        {36, 'i', 1},         {40, 'i', -1},
      {44, 'i', -1},       {48, 'f', 0},         {140, 'i', 0},        {15260, 'f', 0},
      {15264, 'f', 0},     {15268, 'f', 1},      {15276, 'f', nan},    {15280, 'f', -1},
      {15284, 'f', 0},     {15288, 'f', nan},    {15292, 'f', 0},      {15296, 'i', -1},
      {15300, 'i', -1},    {15316, 'f', 0},      {15328, 'i', -1},     {15332, 'f', nan},
      {15340, 'f', nan},   {15376, 'i', -1},     {15440, 'f', -1},     {15484, 'i', -1},
      {15500, 'f', nan},   {15504, 'f', nan},    {15524, 'f', nan},    {15556, 'i', 0},
      {15560, 'i', -1},    {15568, 'b', 0},
  };
  const RuntimeSnapshot s = omb::MakeEmptyRuntimeSnapshot();
  const char* raw = reinterpret_cast<const char*>(&s);
  for (const auto& m : table) {
    SCOPED_TRACE(m.offset);
    double got = 0;
    if (m.type == 'b') got = static_cast<unsigned char>(raw[m.offset]);
    // An int32, like a float, fits a double exactly, so one comparison serves the four types.
    if (m.type == 'i') { int32_t v; std::memcpy(&v, raw + m.offset, 4); got = v; }
    if (m.type == 'f') { float v; std::memcpy(&v, raw + m.offset, 4); got = v; }
    if (m.type == 'd') std::memcpy(&got, raw + m.offset, 8);
    // NaN is unequal even to itself, so EXPECT_EQ could not confirm it.
    if (std::isnan(m.value)) EXPECT_TRUE(std::isnan(got)); else EXPECT_EQ(got, m.value);
  }
  // The car table is all zero bytes.
  for (std::size_t i = 144; i < 15248; ++i) ASSERT_EQ(raw[i], 0) << i;

  // A car made here differs from an untouched row of the empty record: irating is -1 here but 0
  // there. Code that fills a row should start from this value, or unset fields will read as real
  // zeros.
  const SnapshotCar c = omb::MakeEmptySnapshotCar();
  EXPECT_EQ(c.irating, -1);
  EXPECT_EQ(c.car_class_color, -1);
  EXPECT_EQ(c.qualifying_class_position, -1);
  EXPECT_TRUE(std::isnan(c.class_est_lap_time));
  EXPECT_TRUE(std::isnan(c.avg_lap_time));
  EXPECT_EQ(c.p2p_active, 0);
}

TEST(RuntimeSnapshotLayout, ShortTextsLeaveZeroTailsAndPaddingZero) {
  RuntimeSnapshot s = omb::MakeEmptyRuntimeSnapshot();
  s.car_count = 2;
  for (int i = 0; i < 2; ++i) {
    // Resets the whole row first, so the fields not set below hold their missing values.
    s.cars[i] = omb::MakeEmptySnapshotCar();
    // A long text first, then a short one over it: nothing of the long one may survive.
    omb::SetSnapshotText(s.cars[i].driver_name, std::string(200, 'x'));
    omb::SetSnapshotText(s.cars[i].driver_name, "Ana");
    omb::SetSnapshotText(s.cars[i].car_number, "12345678901");
    // The length is given explicitly because a view built from the bare literal would end at the
    // NUL, and "junk" would never reach the function. 6 characters, the NUL and 4 more make 11.
    omb::SetSnapshotText(s.cars[i].lic_string, std::string_view("A 4.99\0junk", 11));
    // Fills the 4-byte field exactly: three letters and the NUL.
    omb::SetSnapshotText(s.cars[i].country_code, "ESP");
    omb::SetSnapshotText(s.cars[i].car_path, "");
    omb::SetSnapshotText(s.cars[i].car_class_name, "GT3");
  }
  omb::SetSnapshotText(s.track_display_name, "Spa");

  EXPECT_EQ(omb::SnapshotText(s.cars[1].driver_name), "Ana");
  EXPECT_EQ(omb::SnapshotText(s.cars[1].car_number), "1234567");  // cut to 7 bytes + NUL
  EXPECT_EQ(omb::SnapshotText(s.cars[1].lic_string), "A 4.99");   // stops at the NUL
  EXPECT_EQ(omb::SnapshotText(s.cars[1].country_code), "ESP");

  // Looks at raw bytes because SnapshotText stops at the first NUL and cannot show what is left
  // behind it.
  const char* raw = reinterpret_cast<const char*>(&s);
  auto zero_from = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) EXPECT_EQ(raw[i], 0) << "byte " << i;
  };
  for (auto [off, len] : std::vector<std::pair<std::size_t, std::size_t>>{
           {3, 5}, {53, 3}, {15325, 3}, {15337, 3}, {15365, 3}, {15549, 3}})
    zero_from(off, off + len);
  // "Spa" takes three bytes of the 64-byte name; the rest, up to the record's end at 15632, must
  // be zero.
  zero_from(15568 + 3, 15632);
  for (int i = 0; i < 2; ++i) {
    // Row 0 starts at 144 and row 1 at 380. The + 3, + 7 and + 6 below are the lengths of the
    // texts stored above.
    const std::size_t car = 144 + 236 * i;
    zero_from(car + 46 + 3, car + 110);   // driver_name tail
    zero_from(car + 110 + 7, car + 118);  // car_number terminator
    zero_from(car + 118 + 6, car + 134);  // lic_string tail, "junk" gone
    zero_from(car + 134, car + 136);      // padding
    zero_from(car + 148, car + 180);      // empty car_path
    zero_from(car + 212 + 3, car + 236);  // car_class_name tail
  }
  zero_from(144 + 236 * 2, 15248);  // entries beyond car_count
}

// Loops over the cars can use this count as their bound: it stays between 0 and 64 whatever
// car_count holds.
TEST(RuntimeSnapshotLayout, CarRowsStayWithinTheCarTable) {
  RuntimeSnapshot s = omb::MakeEmptyRuntimeSnapshot();
  EXPECT_EQ(omb::SnapshotCarRows(s), 0u);
  s.car_count = 17;
  EXPECT_EQ(omb::SnapshotCarRows(s), 17u);
  s.car_count = 64;
  EXPECT_EQ(omb::SnapshotCarRows(s), 64u);
  s.car_count = 65;
  EXPECT_EQ(omb::SnapshotCarRows(s), omb::kSnapshotMaxCars);
  // Converted straight to an unsigned count, -3 would become a huge number of rows.
  s.car_count = -3;
  EXPECT_EQ(omb::SnapshotCarRows(s), 0u);
}

TEST(SnapshotSlot, ReadBeforeFirstPublicationIsAllZero) {
  omb::SnapshotSlot slot;
  // The one extra byte lets the read start at an odd address and leaves out[0] as a guard.
  std::vector<unsigned char> out(omb::kRuntimeSnapshotSize + 1, 0xAB);
  EXPECT_EQ(slot.Read(out.data() + 1), 0u);  // an unaligned destination is fine
  for (std::size_t i = 1; i <= omb::kRuntimeSnapshotSize; ++i) ASSERT_EQ(out[i], 0) << i;
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(slot.Sequence(), 0u);

  RuntimeSnapshot s = omb::MakeEmptyRuntimeSnapshot();
  s.session_time = 12.5;
  slot.Publish(s);
  // Each publication moves the sequence on by 2, so one publication takes it from 0 to 2.
  EXPECT_EQ(slot.Sequence(), 2u);
  const RuntimeSnapshot back = slot.Read();
  // Compares raw bytes, which includes the padding and lets the NaN fields match.
  EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0);
}

// Publication and read through buffers at many placements against the slot's 64-byte aligned
// words (the block copies take any alignment): every byte arrives, nothing around it is
// touched.
TEST(SnapshotSlot, EveryByteArrivesWhereverTheBuffersLie) {
  auto slot = std::make_unique<omb::SnapshotSlot>();
  constexpr std::size_t kSize = omb::kRuntimeSnapshotSize;
  std::vector<unsigned char> record(kSize);
  // i * 7 alone repeats every 256 bytes, so a block copied to the wrong place could go unnoticed.
  // The i / 251 term breaks that: byte 0 is 0, while byte 256 is 1792 + 1, which is 1 after the
  // cut to a byte.
  for (std::size_t i = 0; i < kSize; ++i) record[i] = static_cast<unsigned char>(i * 7 + i / 251);
  // Room for the largest offset, 8191, with one guard byte still left after the record.
  std::vector<unsigned char> area(kSize + 8192, 0xAB);
  for (std::size_t offset : {0u, 1u, 8u, 15u, 16u, 31u, 32u, 63u, 64u, 100u, 1000u, 2047u,
                             2048u, 2049u, 3000u, 4032u, 4095u, 4096u, 4097u, 6000u, 8191u}) {
    SCOPED_TRACE(offset);
    // The record published from the area too, so that both copies meet every placement.
    std::fill(area.begin(), area.end(), 0xAB);
    std::memcpy(area.data() + offset, record.data(), kSize);
    RuntimeSnapshot published;
    std::memcpy(&published, area.data() + offset, kSize);
    slot->Publish(published);
    // Wipes the area again before the read. It still holds the record at this very offset, so a
    // read that wrote nothing would otherwise pass.
    std::fill(area.begin(), area.end(), 0xAB);
    slot->Read(area.data() + offset);
    ASSERT_EQ(std::memcmp(area.data() + offset, record.data(), kSize), 0);
    for (std::size_t i = 0; i < offset; ++i) ASSERT_EQ(area[i], 0xAB) << i;
    for (std::size_t i = offset + kSize; i < area.size(); ++i) ASSERT_EQ(area[i], 0xAB) << i;
    // Without the change, a Publish that did nothing after the first round would still leave the
    // right bytes in the slot.
    record[offset % kSize] ^= 0x5A;  // a different record each round
  }
}

// Each copy method this processor runs (the slot uses only one of them here), from and to
// every mix of placements: every byte arrives, nothing around the destination is touched.
TEST(SnapshotSlot, EveryCopyMethodCarriesEveryByteWhereverTheBuffersLie) {
  using omb::snapshot_copy::Method;
  constexpr std::size_t kSize = omb::kRuntimeSnapshotSize;
  std::vector<unsigned char> from(kSize + 8192), to(kSize + 8192);
  for (Method method : {Method::kStringMove, Method::kAvx2, Method::kSse2}) {
    // Running a method the processor lacks would stop the test program on an illegal instruction.
    if (!omb::snapshot_copy::Supported(method)) continue;
    for (std::size_t src_offset : {0u, 1u, 16u, 64u, 4095u}) {
      for (std::size_t dst_offset : {0u, 1u, 8u, 16u, 31u, 32u, 48u, 63u, 64u, 2049u, 4080u,
                                     4096u + 16u, 8191u}) {
        SCOPED_TRACE(testing::Message() << "method " << static_cast<int>(method) << " from +"
                                        << src_offset << " to +" << dst_offset);
        // The pattern depends on the placements, so the source differs from one destination offset
        // to the next.
        for (std::size_t i = 0; i < from.size(); ++i)
          from[i] = static_cast<unsigned char>(i * 13 + dst_offset + src_offset / 7);
        std::fill(to.begin(), to.end(), 0xAB);
        omb::snapshot_copy::Copy(method, to.data() + dst_offset, from.data() + src_offset);
        ASSERT_EQ(std::memcmp(to.data() + dst_offset, from.data() + src_offset, kSize), 0);
        for (std::size_t i = 0; i < dst_offset; ++i) ASSERT_EQ(to[i], 0xAB) << i;
        for (std::size_t i = dst_offset + kSize; i < to.size(); ++i) ASSERT_EQ(to[i], 0xAB) << i;
      }
    }
  }
  // The loop skips unsupported methods silently, so the method picked for this processor is
  // checked on its own.
  EXPECT_TRUE(omb::snapshot_copy::Supported(omb::snapshot_copy::Best()));
}

// One writer publishes records whose every 8-byte word equals the publication number; the
// readers check that every copy is uniform (never a mixture) and never goes backwards.
TEST(SnapshotSlot, ConcurrentReadersNeverSeeAMixture) {
  constexpr std::uint64_t kPublications = 20000;
  constexpr int kReaders = 4;
  auto slot_owner = std::make_unique<omb::SnapshotSlot>();  // large: keep it off the stack
  omb::SnapshotSlot& slot = *slot_owner;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> reads{0};
  // Readers only count their failures; the main thread checks the total once they have joined.
  std::atomic<int> failures{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      std::vector<std::uint64_t> buf(omb::SnapshotSlot::kWords);
      // Zero matches a slot not yet published, which reads as all zero: a reader that starts
      // before the writer sees a uniform 0 and counts no failure.
      std::uint64_t last = 0;
      while (!done.load(std::memory_order_acquire)) {
        slot.Read(buf.data());
        const std::uint64_t first = buf[0];
        for (std::uint64_t w : buf)
          if (w != first) { failures.fetch_add(1); break; }
        // Equal is allowed, since a reader may copy the same publication twice. Only an older
        // number after a newer one is a failure.
        if (first < last) failures.fetch_add(1);
        last = first;
        // Relaxed is enough for a plain tally that is read after the joins.
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  auto record = std::make_unique<RuntimeSnapshot>();
  std::vector<std::uint64_t> words(omb::SnapshotSlot::kWords);
  for (std::uint64_t n = 1; n <= kPublications; ++n) {
    std::fill(words.begin(), words.end(), n);
    // Needs the slot's words to span at least the whole record, as sizeof *record bytes are taken
    // from them.
    std::memcpy(record.get(), words.data(), sizeof *record);
    slot.Publish(*record);
  }
  done.store(true, std::memory_order_release);
  // The readers use the slot, the flag and the counters by reference, so they must end before
  // these are read for the verdict or go out of scope.
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Zero failures would prove nothing if no reader had completed a copy.
  EXPECT_GT(reads.load(), 0u);
  // Two steps for each of the 20000 publications: 40000.
  EXPECT_EQ(slot.Sequence(), 2 * kPublications);
  std::vector<std::uint64_t> buf(omb::SnapshotSlot::kWords);
  slot.Read(buf.data());
  // With the writer finished, a read must give the last publication, checked at the first and the
  // last word.
  EXPECT_EQ(buf.front(), kPublications);
  EXPECT_EQ(buf.back(), kPublications);
}

}  // namespace
