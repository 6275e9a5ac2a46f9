/*
 * Fixes the byte layout of the live race state and supplies the helpers that build and read it. A
 * writer starts from one of the two MakeEmpty functions, which zero the bytes and then set the
 * markers for missing values, overwrites what it knows, and stores texts through SetSnapshotText.
 * A reader takes texts back through SnapshotText and bounds its walk over the car table with
 * SnapshotCarRows. The static_asserts between the structs and the helpers compare sizes and
 * offsets with literal numbers, so a changed field must be changed in the struct, in its check and
 * in the size constants together.
 */
#pragma once
// The runtime snapshot: the one fixed-layout record through which the capture engine hands
// the live race state to the overlay host. Both halves agree on nothing but this layout, so
// every offset, width and padding byte below is part of the interface. The record holds no
// pointers; texts are NUL-terminated byte strings in fixed arrays with a zero tail.
//
// This header stands alone: it needs nothing from the rest of the capture side.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

namespace omb {

// These three constants size arrays inside the record, so a change moves each field behind the
// array: one more car would push speed_kmh and the fields after it back by 236 bytes.
inline constexpr std::size_t kSnapshotMaxCars = 64;
// Equal to FuelLapList::kCapacity, so a full list of lap records fits the history array.
inline constexpr std::size_t kSnapshotFuelHistory = 16;
inline constexpr std::size_t kSnapshotMaxSectors = 12;

// One entry of the car table: 236 bytes, entry i at offset 144 + 236 * i of the record.
struct SnapshotCar {
  // Zero is a possible index and MakeEmptySnapshotCar leaves zero here, so an entry that was not
  // filled looks like car 0. Only the first car_count rows count as used.
  std::int32_t car_idx;                    // 0
  std::int32_t position;                   // 4
  std::int32_t class_position;             // 8
  std::int32_t car_class_id;               // 12
  std::int32_t lap;                        // 16
  float lap_dist_pct;                      // 20
  float last_lap_time;                     // 24
  float best_lap_time;                     // 28
  float est_time;                          // 32
  float f2_time;                           // 36
  // Four fields of an entry carry a marker other than zero only because MakeEmptySnapshotCar sets
  // it after clearing, as here; an entry that was merely zeroed shows a rating of 0 instead of a
  // missing one.
  std::int32_t irating;                    // 40  missing: -1
  // Flags are single unsigned bytes instead of bool, which fixes their width and makes any byte
  // pattern copied into the record a valid value.
  std::uint8_t on_pit_road;                // 44
  std::uint8_t is_player;                  // 45
  // Holds at most 63 bytes of text, since SetSnapshotText keeps the last byte for the NUL. The
  // same rule leaves 7 bytes for car_number and 3 for country_code.
  char driver_name[64];                    // 46
  char car_number[8];                      // 110
  char lic_string[16];                     // 118
  // The texts end at 118 + 16 = 134, and a 4-byte integer needs a multiple of 4, so two bytes are
  // spent to reach 136. Naming the gap gives it an offset that can be checked.
  std::uint8_t padding_134[2];             // 134
  std::int32_t session_flags;              // 136
  // The -1 marker is not set by MakeEmptySnapshotCar, which leaves 0 here; whoever fills the entry
  // has to write it.
  std::int32_t track_surface;              // 140  -1: not in the world
  char country_code[4];                    // 144
  char car_path[32];                       // 148
  // Zero would be a real colour, black, so a missing colour needs a value outside the 24-bit
  // range.
  std::int32_t car_class_color;            // 180  0xRRGGBB; missing: -1
  std::int32_t laps_completed;             // 184
  // NaN compares false with everything, itself included, so a reader has to test with isnan and
  // not with ==.
  float class_est_lap_time;                // 188  missing: NaN
  std::int32_t tyre_compound;              // 192
  std::int32_t p2p_active;                 // 196
  std::int32_t p2p_count;                  // 200
  std::int32_t qualifying_class_position;  // 204  missing: -1
  float avg_lap_time;                      // 208  missing: NaN
  // Ends at 212 + 24 = 236, a multiple of the struct's 4-byte alignment, so no hidden tail padding
  // follows and table entries sit exactly 236 bytes apart.
  char car_class_name[24];                 // 212
};

// The whole record: 15,632 bytes.
struct RuntimeSnapshot {
  std::uint8_t connected;                          // 0
  std::uint8_t on_track_car;                       // 1
  std::uint8_t on_pit_road;                        // 2
  // Three flag bytes plus these five make 8, the alignment the double behind them needs.
  std::uint8_t padding_3[5];                       // 3
  double session_time;                             // 8
  double session_time_remain;                      // 16    missing: NaN
  std::int32_t session_laps_remain;                // 24    missing: -1
  std::int32_t session_laps_total;                 // 28    missing: -1
  std::int32_t player_car_idx;                     // 32    missing: -1
  // The one integer of the record whose missing value is 1, so a reader cannot tell an unknown lap
  // from the first lap by this field alone.
  std::int32_t player_lap;                         // 36    missing: 1
  std::int32_t player_position;                    // 40    missing: -1
  std::int32_t player_class_position;              // 44    missing: -1
  float player_lap_dist_pct;                       // 48
  // Zero in an empty record. The plain fuel numbers next to it are then zero too, so this flag is
  // what separates no estimate from an estimate of 0 litres.
  std::uint8_t fuel_estimate_valid;                // 52
  // Brings the offset from 53 to 56 for the float behind it.
  std::uint8_t padding_53[3];                      // 53
  float fuel_level_liters;                         // 56
  float fuel_per_lap_liters;                       // 60
  float fuel_laps_in_tank;                         // 64
  float fuel_to_add_liters;                        // 68
  std::int32_t fuel_history_count;                 // 72
  float fuel_history_liters[kSnapshotFuelHistory]; // 76
  // Signed, and not limited by the layout itself, so loops over the table should take their bound
  // from SnapshotCarRows.
  std::int32_t car_count;                          // 140
  // The table spans 144 + 64 * 236 = 15248, which is where speed_kmh starts. It is always present
  // in full, whatever the count says.
  SnapshotCar cars[kSnapshotMaxCars];              // 144
  float speed_kmh;                                 // 15248
  float rpm;                                       // 15252
  std::int32_t gear;                               // 15256
  float throttle;                                  // 15260
  float brake;                                     // 15264
  float clutch;                                    // 15268  missing: 1
  float steering_angle;                            // 15272
  float lap_time;                                  // 15276  always NaN
  // Missing is -1 here, while an empty car entry leaves its own best_lap_time at 0; the two fields
  // need different tests.
  float best_lap_time;                             // 15280  missing: -1
  // Holds its four bytes so that delta stays at 15288; removing it would shift the rest of the
  // record.
  float reserved_15284;                            // 15284  always 0
  float delta;                                     // 15288  missing: NaN
  float predicted_lap_time;                        // 15292
  std::int32_t reserved_15296;                     // 15296  always -1
  std::int32_t session_state;                      // 15300  missing: -1
  float track_temp_c;                              // 15304
  float air_temp_c;                                // 15308
  float humidity;                                  // 15312
  float reserved_15316;                            // 15316  always 0
  float precipitation;                             // 15320
  std::uint8_t replay_active;                      // 15324
  // Fills 15325 to 15327 so that the incident count starts on a multiple of 4.
  std::uint8_t padding_15325[3];                   // 15325
  std::int32_t incidents;                          // 15328  missing: -1
  float brake_bias;                                // 15332  missing: NaN
  std::uint8_t in_garage;                          // 15336
  std::uint8_t padding_15337[3];                   // 15337
  float delta_to_optimal;                          // 15340  missing: NaN
  std::int32_t car_left_right;                     // 15344
  float track_length_m;                            // 15348
  float fuel_max_per_lap_liters;                   // 15352
  float fuel_max_level_liters;                     // 15356
  float fuel_laps_remaining;                       // 15360
  std::uint8_t race_laps_valid;                    // 15364
  std::uint8_t padding_15365[3];                   // 15365
  std::int32_t fuel_warning_level;                 // 15368
  std::int32_t session_type;                       // 15372
  std::int32_t pace_car_idx;                       // 15376  missing: -1
  std::int32_t sector_count;                       // 15380
  // Twelve floats take 48 bytes, from 15384 up to 15432. sector_count tells how many are in use,
  // and no helper here clamps it, so a reader has to bound it by kSnapshotMaxSectors.
  float sector_start_pcts[kSnapshotMaxSectors];    // 15384
  float wind_dir_rad;                              // 15432
  float wind_vel_ms;                               // 15436
  float track_wetness;                             // 15440  missing: -1
  float oil_temp_c;                                // 15444
  float water_temp_c;                              // 15448
  std::int32_t engine_warnings;                    // 15452
  float sl_shift_rpm;                              // 15456
  float sl_blink_rpm;                              // 15460
  float shift_grind_rpm;                           // 15464
  float player_tow_time;                           // 15468
  // This flag and the three behind it fill exactly one 4-byte unit, 15472 to 15475, so
  // fuel_level_pct follows without padding. A fifth flag would move it.
  std::uint8_t in_pit_stall;                       // 15472
  std::uint8_t pit_limiter_on;                     // 15473
  std::uint8_t pitstop_active;                     // 15474
  std::uint8_t pits_open;                          // 15475
  float fuel_level_pct;                            // 15476
  float pit_speed_limit_ms;                        // 15480
  std::int32_t radio_transmit_car_idx;             // 15484  missing: -1
  float fuel_avg_3_laps;                           // 15488
  float fuel_avg_10_laps;                          // 15492
  float fuel_avg_green_laps;                       // 15496
  float fuel_last_lap_liters;                      // 15500  missing: NaN
  float fuel_qual_per_lap_liters;                  // 15504  always NaN
  float fuel_needed;                               // 15508
  float pit_fuel_to_add_liters;                    // 15512
  float fuel_at_finish_liters;                     // 15516
  float fuel_target_per_lap_liters;                // 15520
  float fuel_smoothed_per_lap_liters;              // 15524  missing: NaN
  std::int32_t fuel_stops_needed;                  // 15528
  std::int32_t fuel_next_lap;                      // 15532
  std::int32_t pit_window_close_lap;               // 15536
  std::int32_t pit_window_open_lap;                // 15540
  std::int32_t fuel_confidence;                    // 15544
  std::uint8_t fuel_enough_to_finish;              // 15548
  std::uint8_t padding_15549[3];                   // 15549
  float yaw;                                       // 15552
  std::int32_t global_session_flags;               // 15556
  std::int32_t track_id;                           // 15560  missing: -1
  float pit_stall_pct;                             // 15564
  // Ends at 15568 + 64 = 15632, which is 8 * 1954, so the 8-byte alignment of the record adds no
  // hidden bytes at the end.
  char track_display_name[64];                     // 15568
};

// Both sizes are written as numbers instead of being taken from sizeof, so that the asserts below
// compare the structs with an independent value.
inline constexpr std::size_t kSnapshotCarSize = 236;
inline constexpr std::size_t kRuntimeSnapshotSize = 15632;

// ---- Layout checks: the record is the interface, so any drift must stop the build. ----

static_assert(std::endian::native == std::endian::little, "the record is little-endian");
// The missing markers rely on a quiet NaN, and the offsets on 4-byte and 8-byte floating-point
// fields, so both properties are demanded of the platform.
static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4);
static_assert(std::numeric_limits<double>::is_iec559 && sizeof(double) == 8);
// Trivial copyability is what allows memset and byte-wise copies of the structs; standard layout
// is what makes offsetof well defined for the checks below.
static_assert(std::is_trivially_copyable_v<SnapshotCar> && std::is_standard_layout_v<SnapshotCar>);
static_assert(std::is_trivially_copyable_v<RuntimeSnapshot> &&
              std::is_standard_layout_v<RuntimeSnapshot>);
// Size and alignment are checked together: a field of 8-byte alignment in SnapshotCar would force
// padding into the entries and change their spacing.
static_assert(sizeof(SnapshotCar) == kSnapshotCarSize && alignof(SnapshotCar) == 4);
static_assert(sizeof(RuntimeSnapshot) == kRuntimeSnapshotSize && alignof(RuntimeSnapshot) == 8);
// 15,632 bytes make 1,954 whole words; with a remainder, a word-wise copy would leave out the tail
// or run past the end.
static_assert(kRuntimeSnapshotSize % 8 == 0, "the slot copies the record as 8-byte words");

// Checks one field against a literal offset and puts its name in the message, so a shifted rpm
// stops the build with "RuntimeSnapshot::rpm moved". Undefined again after the last row to keep
// the name out of files that include this header.
#define QV_SNAPSHOT_AT(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "::" #field " moved")
// One row per field of the entry, in declaration order. The size check alone would miss two fields
// of equal width trading places, for instance lap and position; these rows catch it.
QV_SNAPSHOT_AT(SnapshotCar, car_idx, 0);
QV_SNAPSHOT_AT(SnapshotCar, position, 4);
QV_SNAPSHOT_AT(SnapshotCar, class_position, 8);
QV_SNAPSHOT_AT(SnapshotCar, car_class_id, 12);
QV_SNAPSHOT_AT(SnapshotCar, lap, 16);
QV_SNAPSHOT_AT(SnapshotCar, lap_dist_pct, 20);
QV_SNAPSHOT_AT(SnapshotCar, last_lap_time, 24);
QV_SNAPSHOT_AT(SnapshotCar, best_lap_time, 28);
QV_SNAPSHOT_AT(SnapshotCar, est_time, 32);
QV_SNAPSHOT_AT(SnapshotCar, f2_time, 36);
QV_SNAPSHOT_AT(SnapshotCar, irating, 40);
QV_SNAPSHOT_AT(SnapshotCar, on_pit_road, 44);
QV_SNAPSHOT_AT(SnapshotCar, is_player, 45);
QV_SNAPSHOT_AT(SnapshotCar, driver_name, 46);
QV_SNAPSHOT_AT(SnapshotCar, car_number, 110);
QV_SNAPSHOT_AT(SnapshotCar, lic_string, 118);
QV_SNAPSHOT_AT(SnapshotCar, padding_134, 134);
QV_SNAPSHOT_AT(SnapshotCar, session_flags, 136);
QV_SNAPSHOT_AT(SnapshotCar, track_surface, 140);
QV_SNAPSHOT_AT(SnapshotCar, country_code, 144);
QV_SNAPSHOT_AT(SnapshotCar, car_path, 148);
QV_SNAPSHOT_AT(SnapshotCar, car_class_color, 180);
QV_SNAPSHOT_AT(SnapshotCar, laps_completed, 184);
QV_SNAPSHOT_AT(SnapshotCar, class_est_lap_time, 188);
QV_SNAPSHOT_AT(SnapshotCar, tyre_compound, 192);
QV_SNAPSHOT_AT(SnapshotCar, p2p_active, 196);
QV_SNAPSHOT_AT(SnapshotCar, p2p_count, 200);
QV_SNAPSHOT_AT(SnapshotCar, qualifying_class_position, 204);
QV_SNAPSHOT_AT(SnapshotCar, avg_lap_time, 208);
QV_SNAPSHOT_AT(SnapshotCar, car_class_name, 212);

// The same for the outer record, padding fields included. Inserting a field normally breaks each
// later row, so the first message points to the place of the change.
QV_SNAPSHOT_AT(RuntimeSnapshot, connected, 0);
QV_SNAPSHOT_AT(RuntimeSnapshot, on_track_car, 1);
QV_SNAPSHOT_AT(RuntimeSnapshot, on_pit_road, 2);
QV_SNAPSHOT_AT(RuntimeSnapshot, padding_3, 3);
QV_SNAPSHOT_AT(RuntimeSnapshot, session_time, 8);
QV_SNAPSHOT_AT(RuntimeSnapshot, session_time_remain, 16);
QV_SNAPSHOT_AT(RuntimeSnapshot, session_laps_remain, 24);
QV_SNAPSHOT_AT(RuntimeSnapshot, session_laps_total, 28);
QV_SNAPSHOT_AT(RuntimeSnapshot, player_car_idx, 32);
QV_SNAPSHOT_AT(RuntimeSnapshot, player_lap, 36);
QV_SNAPSHOT_AT(RuntimeSnapshot, player_position, 40);
QV_SNAPSHOT_AT(RuntimeSnapshot, player_class_position, 44);
QV_SNAPSHOT_AT(RuntimeSnapshot, player_lap_dist_pct, 48);
QV_SNAPSHOT_AT(RuntimeSnapshot, fuel_estimate_valid, 52);
QV_SNAPSHOT_AT(RuntimeSnapshot, padding_53, 53);
QV_SNAPSHOT_AT(RuntimeSnapshot, fuel_level_liters, 56);
QV_SNAPSHOT_AT(RuntimeSnapshot, fuel_per_lap_liters, 60);
QV_SNAPSHOT_AT(RuntimeSnapshot, fuel_laps_in_tank, 64);
QV_SNAPSHOT_AT(RuntimeSnapshot, fuel_to_add_liters, 68);
QV_SNAPSHOT_AT(RuntimeSnapshot, fuel_history_count, 72);
QV_SNAPSHOT_AT(RuntimeSnapshot, fuel_history_liters, 76);
QV_SNAPSHOT_AT(RuntimeSnapshot, car_count, 140);
// This row and the next enclose the car table: their difference, 15104, is 64 * 236, so a changed
// table size or entry size shows up at speed_kmh.
QV_SNAPSHOT_AT(RuntimeSnapshot, cars, 144);
QV_SNAPSHOT_AT(RuntimeSnapshot, speed_kmh, 15248);
QV_SNAPSHOT_AT(RuntimeSnapshot, rpm, 15252);
QV_SNAPSHOT_AT(RuntimeSnapshot, gear, 15256);
QV_SNAPSHOT_AT(RuntimeSnapshot, throttle, 15260);
QV_SNAPSHOT_AT(RuntimeSnapshot, brake, 15264);
QV_SNAPSHOT_AT(RuntimeSnapshot, clutch, 15268);
QV_SNAPSHOT_AT(RuntimeSnapshot, steering_angle, 15272);
QV_SNAPSHOT_AT(RuntimeSnapshot, lap_time, 15276);
QV_SNAPSHOT_AT(RuntimeSnapshot, best_lap_time, 15280);
QV_SNAPSHOT_AT(RuntimeSnapshot, reserved_15284, 15284);
QV_SNAPSHOT_AT(RuntimeSnapshot, delta, 15288);
QV_SNAPSHOT_AT(RuntimeSnapshot, predicted_lap_time, 15292);
QV_SNAPSHOT_AT(RuntimeSnapshot, reserved_15296, 15296);
QV_SNAPSHOT_AT(RuntimeSnapshot, session_state, 15300);
QV_SNAPSHOT_AT(RuntimeSnapshot, track_temp_c, 15304);
QV_SNAPSHOT_AT(RuntimeSnapshot, air_temp_c, 15308);
QV_SNAPSHOT_AT(RuntimeSnapshot, humidity, 15312);
QV_SNAPSHOT_AT(RuntimeSnapshot, reserved_15316, 15316);
QV_SNAPSHOT_AT(RuntimeSnapshot, precipitation, 15320);
QV_SNAPSHOT_AT(RuntimeSnapshot, replay_active, 15324);
QV_SNAPSHOT_AT(RuntimeSnapshot, padding_15325, 15325);
QV_SNAPSHOT_AT(RuntimeSnapshot, incidents, 15328);
QV_SNAPSHOT_AT(RuntimeSnapshot, brake_bias, 15332);
QV_SNAPSHOT_AT(RuntimeSnapshot, in_garage, 15336);
QV_SNAPSHOT_AT(RuntimeSnapshot, padding_15337, 15337);
QV_SNAPSHOT_AT(RuntimeSnapshot, delta_to_optimal, 15340);
QV_SNAPSHOT_AT(RuntimeSnapshot, car_left_right, 15344);
QV_SNAPSHOT_AT(RuntimeSnapshot, track_length_m, 15348);
QV_SNAPSHOT_AT(RuntimeSnapshot, fuel_max_per_lap_liters, 15352);
QV_SNAPSHOT_AT(RuntimeSnapshot, fuel_max_level_liters, 15356);
QV_SNAPSHOT_AT(RuntimeSnapshot, fuel_laps_remaining, 15360);
QV_SNAPSHOT_AT(RuntimeSnapshot, race_laps_valid, 15364);
QV_SNAPSHOT_AT(RuntimeSnapshot, padding_15365, 15365);
QV_SNAPSHOT_AT(RuntimeSnapshot, fuel_warning_level, 15368);
QV_SNAPSHOT_AT(RuntimeSnapshot, session_type, 15372);
QV_SNAPSHOT_AT(RuntimeSnapshot, pace_car_idx, 15376);
QV_SNAPSHOT_AT(RuntimeSnapshot, sector_count, 15380);
QV_SNAPSHOT_AT(RuntimeSnapshot, sector_start_pcts, 15384);
QV_SNAPSHOT_AT(RuntimeSnapshot, wind_dir_rad, 15432);
QV_SNAPSHOT_AT(RuntimeSnapshot, wind_vel_ms, 15436);
QV_SNAPSHOT_AT(RuntimeSnapshot, track_wetness, 15440);
QV_SNAPSHOT_AT(RuntimeSnapshot, oil_temp_c, 15444);
QV_SNAPSHOT_AT(RuntimeSnapshot, water_temp_c, 15448);
QV_SNAPSHOT_AT(RuntimeSnapshot, engine_warnings, 15452);
QV_SNAPSHOT_AT(RuntimeSnapshot, sl_shift_rpm, 15456);
QV_SNAPSHOT_AT(RuntimeSnapshot, sl_blink_rpm, 15460);
QV_SNAPSHOT_AT(RuntimeSnapshot, shift_grind_rpm, 15464);
QV_SNAPSHOT_AT(RuntimeSnapshot, player_tow_time, 15468);
QV_SNAPSHOT_AT(RuntimeSnapshot, in_pit_stall, 15472);
QV_SNAPSHOT_AT(RuntimeSnapshot, pit_limiter_on, 15473);
QV_SNAPSHOT_AT(RuntimeSnapshot, pitstop_active, 15474);
QV_SNAPSHOT_AT(RuntimeSnapshot, pits_open, 15475);
QV_SNAPSHOT_AT(RuntimeSnapshot, fuel_level_pct, 15476);
QV_SNAPSHOT_AT(RuntimeSnapshot, pit_speed_limit_ms, 15480);
QV_SNAPSHOT_AT(RuntimeSnapshot, radio_transmit_car_idx, 15484);
QV_SNAPSHOT_AT(RuntimeSnapshot, fuel_avg_3_laps, 15488);
QV_SNAPSHOT_AT(RuntimeSnapshot, fuel_avg_10_laps, 15492);
QV_SNAPSHOT_AT(RuntimeSnapshot, fuel_avg_green_laps, 15496);
QV_SNAPSHOT_AT(RuntimeSnapshot, fuel_last_lap_liters, 15500);
QV_SNAPSHOT_AT(RuntimeSnapshot, fuel_qual_per_lap_liters, 15504);
QV_SNAPSHOT_AT(RuntimeSnapshot, fuel_needed, 15508);
QV_SNAPSHOT_AT(RuntimeSnapshot, pit_fuel_to_add_liters, 15512);
QV_SNAPSHOT_AT(RuntimeSnapshot, fuel_at_finish_liters, 15516);
QV_SNAPSHOT_AT(RuntimeSnapshot, fuel_target_per_lap_liters, 15520);
QV_SNAPSHOT_AT(RuntimeSnapshot, fuel_smoothed_per_lap_liters, 15524);
QV_SNAPSHOT_AT(RuntimeSnapshot, fuel_stops_needed, 15528);
QV_SNAPSHOT_AT(RuntimeSnapshot, fuel_next_lap, 15532);
QV_SNAPSHOT_AT(RuntimeSnapshot, pit_window_close_lap, 15536);
QV_SNAPSHOT_AT(RuntimeSnapshot, pit_window_open_lap, 15540);
QV_SNAPSHOT_AT(RuntimeSnapshot, fuel_confidence, 15544);
QV_SNAPSHOT_AT(RuntimeSnapshot, fuel_enough_to_finish, 15548);
QV_SNAPSHOT_AT(RuntimeSnapshot, padding_15549, 15549);
QV_SNAPSHOT_AT(RuntimeSnapshot, yaw, 15552);
QV_SNAPSHOT_AT(RuntimeSnapshot, global_session_flags, 15556);
QV_SNAPSHOT_AT(RuntimeSnapshot, track_id, 15560);
QV_SNAPSHOT_AT(RuntimeSnapshot, pit_stall_pct, 15564);
QV_SNAPSHOT_AT(RuntimeSnapshot, track_display_name, 15568);
#undef QV_SNAPSHOT_AT

// ---- Building records ----

// A car entry with every byte zero except the fields whose missing value is not zero:
// irating, car_class_color and qualifying_class_position -1; class_est_lap_time and
// avg_lap_time NaN. The live fields (car_idx, position, ...) are the caller's to fill.
inline SnapshotCar MakeEmptySnapshotCar() noexcept {
  SnapshotCar c;
  // Clears the bytes first because the markers below would otherwise be wiped out. All-zero bits
  // are 0 in the integers, 0.0 in the floats and an empty string in the texts.
  std::memset(&c, 0, sizeof c);
  c.irating = -1;
  c.car_class_color = -1;
  // The two NaN fields are lap times, where 0 could be taken for a number to calculate with; NaN
  // carries through arithmetic and stays recognisable.
  c.class_est_lap_time = std::numeric_limits<float>::quiet_NaN();
  c.qualifying_class_position = -1;
  c.avg_lap_time = std::numeric_limits<float>::quiet_NaN();
  return c;
}

// The record of "nothing known": every byte zero (padding, the car table, array elements
// and text tails included), then each field whose missing value is not zero set to it.
// This is what a disconnected simulator publishes. Note that a slot that was never
// published reads as all zero bytes, not as this record.
inline RuntimeSnapshot MakeEmptyRuntimeSnapshot() noexcept {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  RuntimeSnapshot s;
  // Clears the car table as well, and no later line touches it: its entries are plain zeros and
  // not the result of MakeEmptySnapshotCar, so their irating reads 0. With car_count at 0 no row
  // counts as used; a writer that adds a car should start that row from MakeEmptySnapshotCar.
  std::memset(&s, 0, sizeof s);
  // From here on, each field whose missing value is not zero gets its marker. A field added to the
  // struct with such a value needs a line here too, or an empty record will report 0 for it.
  s.session_time_remain = std::numeric_limits<double>::quiet_NaN();
  s.session_laps_remain = -1;
  s.session_laps_total = -1;
  // Index 0 would name the first car, so no car is -1; the pace car and the radio index below
  // follow the same rule.
  s.player_car_idx = -1;
  s.player_lap = 1;
  s.player_position = -1;
  s.player_class_position = -1;
  s.clutch = 1.0f;
  s.lap_time = kNaN;
  s.best_lap_time = -1.0f;
  s.delta = kNaN;
  // The one reserved field that is not zero; the two reserved floats keep the 0 they got from the
  // memset.
  s.reserved_15296 = -1;
  s.session_state = -1;
  s.incidents = -1;
  s.brake_bias = kNaN;
  s.delta_to_optimal = kNaN;
  s.pace_car_idx = -1;
  // A float with -1 as its marker, unlike most of the missing floats here, which are NaN; a NaN
  // test does not recognise it.
  s.track_wetness = -1.0f;
  s.radio_transmit_car_idx = -1;
  s.fuel_last_lap_liters = kNaN;
  s.fuel_qual_per_lap_liters = kNaN;
  s.fuel_smoothed_per_lap_liters = kNaN;
  s.track_id = -1;
  return s;
}

// Copies a byte string into a fixed text field: stops at the first NUL of the source, cuts
// to N - 1 bytes, and zero-fills the rest of the field, so the field is always terminated
// and its tail is always zero.
template <std::size_t N>
inline void SetSnapshotText(char (&field)[N], std::string_view text) noexcept {
  // With N = 0 the unsigned N - 1 below would wrap to a huge length.
  static_assert(N > 0);
  const std::size_t nul = text.find('\0');
  // Takes the shorter of the text before its first NUL and the room left beside the terminator.
  // For the 64-byte driver_name a 70-byte name gives 63, and a 5-byte view with a NUL at index 2
  // gives 2. The limit counts bytes, not characters.
  const std::size_t n = std::min(nul == std::string_view::npos ? text.size() : nul, N - 1);
  // An empty view may hold a null data pointer, and passing null to memcpy is undefined even for
  // length 0, so the call is skipped.
  if (n > 0) std::memcpy(field, text.data(), n);
  // n is at most N - 1, so at least one zero byte is written, and that is the terminator. Clearing
  // the full tail also removes what a longer earlier text left behind.
  std::memset(field + n, 0, N - n);
}

// Reads a text field back: the bytes before the first NUL (the whole field if it has none).
template <std::size_t N>
inline std::string_view SnapshotText(const char (&field)[N]) noexcept {
  // The search is limited to N bytes, so a field without a NUL is not read past its end, as strlen
  // would do.
  const void* nul = std::memchr(field, 0, N);
  // The view points into the record and copies nothing, so it holds only while that record exists
  // and its field is unchanged. "GT3" in a 24-byte field gives length 3.
  return {field, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : N};
}

// The rows of the car table in use: car_count kept within 0..kSnapshotMaxCars, so a count
// out of range never indexes past the table.
inline std::size_t SnapshotCarRows(const RuntimeSnapshot& s) noexcept {
  // The clamp has to come before the cast: a count of -1 converted directly would become a huge
  // unsigned number. As written, -1 gives 0, 20 stays 20 and 70 gives 64.
  return static_cast<std::size_t>(
      std::clamp<std::int32_t>(s.car_count, 0, static_cast<std::int32_t>(kSnapshotMaxCars)));
}

}  // namespace omb
