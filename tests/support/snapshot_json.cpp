/*
 * Converts runtime snapshots to and from JSON by way of two constant tables that give each field's
 * name, kind, byte offset and size. On the way in, ApplySnapshotJson looks up each key in a table
 * and write_field checks the value before copying its bytes into the record; the car rows come
 * after the plain fields. On the way out, SnapshotToJson walks the same tables through read_field.
 * One table row therefore serves both directions, and a record field without a row is refused as
 * input and left out of the output.
 */
#include "tests/support/snapshot_json.h"

#include <cmath>
#include <cstddef>
#include <charconv>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace qvtest {
namespace {

using nlohmann::json;

// The kind decides which JSON values are taken and how many bytes are copied: one for U8, four for
// I32 and F32, eight for F64. Text and F32Array take their extent from Field::size instead.
enum class Type { U8, I32, F32, F64, Text, F32Array };

// One row of a table. The offset counts from the start of the struct the row was made for, so a
// row may only be used with a base pointer to that same struct.
struct Field {
  std::string_view name;
  Type type;
  std::size_t offset;
  std::size_t size;  // bytes
};

// Name, offset and size all come from the member itself, so they follow a change of the record's
// layout. The kind is written by hand and must match the member's type: F64 on a float member
// would make write_field copy eight bytes over four.
#define QV_FIELD(S, T, name) \
  Field { #name, Type::T, offsetof(omb::S, name), sizeof(omb::S::name) }

// The order of rows does not reach the output, since a nlohmann::json object sorts its keys.
// "cars" has no row because it is an array of records, which the callers handle themselves.
constexpr Field kSnapshotFields[] = {
    QV_FIELD(RuntimeSnapshot, U8, connected),
    QV_FIELD(RuntimeSnapshot, U8, on_track_car),
    QV_FIELD(RuntimeSnapshot, U8, on_pit_road),
    QV_FIELD(RuntimeSnapshot, F64, session_time),
    QV_FIELD(RuntimeSnapshot, F64, session_time_remain),
    QV_FIELD(RuntimeSnapshot, I32, session_laps_remain),
    QV_FIELD(RuntimeSnapshot, I32, session_laps_total),
    QV_FIELD(RuntimeSnapshot, I32, player_car_idx),
    QV_FIELD(RuntimeSnapshot, I32, player_lap),
    QV_FIELD(RuntimeSnapshot, I32, player_position),
    QV_FIELD(RuntimeSnapshot, I32, player_class_position),
    QV_FIELD(RuntimeSnapshot, F32, player_lap_dist_pct),
    QV_FIELD(RuntimeSnapshot, U8, fuel_estimate_valid),
    QV_FIELD(RuntimeSnapshot, F32, fuel_level_liters),
    QV_FIELD(RuntimeSnapshot, F32, fuel_per_lap_liters),
    QV_FIELD(RuntimeSnapshot, F32, fuel_laps_in_tank),
    QV_FIELD(RuntimeSnapshot, F32, fuel_to_add_liters),
    QV_FIELD(RuntimeSnapshot, I32, fuel_history_count),
    QV_FIELD(RuntimeSnapshot, F32Array, fuel_history_liters),
    QV_FIELD(RuntimeSnapshot, I32, car_count),
    QV_FIELD(RuntimeSnapshot, F32, speed_kmh),
    QV_FIELD(RuntimeSnapshot, F32, rpm),
    QV_FIELD(RuntimeSnapshot, I32, gear),
    QV_FIELD(RuntimeSnapshot, F32, throttle),
    QV_FIELD(RuntimeSnapshot, F32, brake),
    QV_FIELD(RuntimeSnapshot, F32, clutch),
    QV_FIELD(RuntimeSnapshot, F32, steering_angle),
    QV_FIELD(RuntimeSnapshot, F32, lap_time),
    QV_FIELD(RuntimeSnapshot, F32, best_lap_time),
    QV_FIELD(RuntimeSnapshot, F32, reserved_15284),
    QV_FIELD(RuntimeSnapshot, F32, delta),
    QV_FIELD(RuntimeSnapshot, F32, predicted_lap_time),
    QV_FIELD(RuntimeSnapshot, I32, reserved_15296),
    QV_FIELD(RuntimeSnapshot, I32, session_state),
    QV_FIELD(RuntimeSnapshot, F32, track_temp_c),
    QV_FIELD(RuntimeSnapshot, F32, air_temp_c),
    QV_FIELD(RuntimeSnapshot, F32, humidity),
    QV_FIELD(RuntimeSnapshot, F32, reserved_15316),
    QV_FIELD(RuntimeSnapshot, F32, precipitation),
    QV_FIELD(RuntimeSnapshot, U8, replay_active),
    QV_FIELD(RuntimeSnapshot, I32, incidents),
    QV_FIELD(RuntimeSnapshot, F32, brake_bias),
    QV_FIELD(RuntimeSnapshot, U8, in_garage),
    QV_FIELD(RuntimeSnapshot, F32, delta_to_optimal),
    QV_FIELD(RuntimeSnapshot, I32, car_left_right),
    QV_FIELD(RuntimeSnapshot, F32, track_length_m),
    QV_FIELD(RuntimeSnapshot, F32, fuel_max_per_lap_liters),
    QV_FIELD(RuntimeSnapshot, F32, fuel_max_level_liters),
    QV_FIELD(RuntimeSnapshot, F32, fuel_laps_remaining),
    QV_FIELD(RuntimeSnapshot, U8, race_laps_valid),
    QV_FIELD(RuntimeSnapshot, I32, fuel_warning_level),
    QV_FIELD(RuntimeSnapshot, I32, session_type),
    QV_FIELD(RuntimeSnapshot, I32, pace_car_idx),
    QV_FIELD(RuntimeSnapshot, I32, sector_count),
    QV_FIELD(RuntimeSnapshot, F32Array, sector_start_pcts),
    QV_FIELD(RuntimeSnapshot, F32, wind_dir_rad),
    QV_FIELD(RuntimeSnapshot, F32, wind_vel_ms),
    QV_FIELD(RuntimeSnapshot, F32, track_wetness),
    QV_FIELD(RuntimeSnapshot, F32, oil_temp_c),
    QV_FIELD(RuntimeSnapshot, F32, water_temp_c),
    QV_FIELD(RuntimeSnapshot, I32, engine_warnings),
    QV_FIELD(RuntimeSnapshot, F32, sl_shift_rpm),
    QV_FIELD(RuntimeSnapshot, F32, sl_blink_rpm),
    QV_FIELD(RuntimeSnapshot, F32, shift_grind_rpm),
    QV_FIELD(RuntimeSnapshot, F32, player_tow_time),
    QV_FIELD(RuntimeSnapshot, U8, in_pit_stall),
    QV_FIELD(RuntimeSnapshot, U8, pit_limiter_on),
    QV_FIELD(RuntimeSnapshot, U8, pitstop_active),
    QV_FIELD(RuntimeSnapshot, U8, pits_open),
    QV_FIELD(RuntimeSnapshot, F32, fuel_level_pct),
    QV_FIELD(RuntimeSnapshot, F32, pit_speed_limit_ms),
    QV_FIELD(RuntimeSnapshot, I32, radio_transmit_car_idx),
    QV_FIELD(RuntimeSnapshot, F32, fuel_avg_3_laps),
    QV_FIELD(RuntimeSnapshot, F32, fuel_avg_10_laps),
    QV_FIELD(RuntimeSnapshot, F32, fuel_avg_green_laps),
    QV_FIELD(RuntimeSnapshot, F32, fuel_last_lap_liters),
    QV_FIELD(RuntimeSnapshot, F32, fuel_qual_per_lap_liters),
    QV_FIELD(RuntimeSnapshot, F32, fuel_needed),
    QV_FIELD(RuntimeSnapshot, F32, pit_fuel_to_add_liters),
    QV_FIELD(RuntimeSnapshot, F32, fuel_at_finish_liters),
    QV_FIELD(RuntimeSnapshot, F32, fuel_target_per_lap_liters),
    QV_FIELD(RuntimeSnapshot, F32, fuel_smoothed_per_lap_liters),
    QV_FIELD(RuntimeSnapshot, I32, fuel_stops_needed),
    QV_FIELD(RuntimeSnapshot, I32, fuel_next_lap),
    QV_FIELD(RuntimeSnapshot, I32, pit_window_close_lap),
    QV_FIELD(RuntimeSnapshot, I32, pit_window_open_lap),
    QV_FIELD(RuntimeSnapshot, I32, fuel_confidence),
    QV_FIELD(RuntimeSnapshot, U8, fuel_enough_to_finish),
    QV_FIELD(RuntimeSnapshot, F32, yaw),
    QV_FIELD(RuntimeSnapshot, I32, global_session_flags),
    QV_FIELD(RuntimeSnapshot, I32, track_id),
    QV_FIELD(RuntimeSnapshot, F32, pit_stall_pct),
    QV_FIELD(RuntimeSnapshot, Text, track_display_name),
};

// Offsets here count from the start of one SnapshotCar, so the same rows serve each place in the
// car table.
constexpr Field kCarFields[] = {
    QV_FIELD(SnapshotCar, I32, car_idx),
    QV_FIELD(SnapshotCar, I32, position),
    QV_FIELD(SnapshotCar, I32, class_position),
    QV_FIELD(SnapshotCar, I32, car_class_id),
    QV_FIELD(SnapshotCar, I32, lap),
    QV_FIELD(SnapshotCar, F32, lap_dist_pct),
    QV_FIELD(SnapshotCar, F32, last_lap_time),
    QV_FIELD(SnapshotCar, F32, best_lap_time),
    QV_FIELD(SnapshotCar, F32, est_time),
    QV_FIELD(SnapshotCar, F32, f2_time),
    QV_FIELD(SnapshotCar, I32, irating),
    QV_FIELD(SnapshotCar, U8, on_pit_road),
    QV_FIELD(SnapshotCar, U8, is_player),
    QV_FIELD(SnapshotCar, Text, driver_name),
    QV_FIELD(SnapshotCar, Text, car_number),
    QV_FIELD(SnapshotCar, Text, lic_string),
    QV_FIELD(SnapshotCar, I32, session_flags),
    QV_FIELD(SnapshotCar, I32, track_surface),
    QV_FIELD(SnapshotCar, Text, country_code),
    QV_FIELD(SnapshotCar, Text, car_path),
    QV_FIELD(SnapshotCar, I32, car_class_color),
    QV_FIELD(SnapshotCar, I32, laps_completed),
    QV_FIELD(SnapshotCar, F32, class_est_lap_time),
    QV_FIELD(SnapshotCar, I32, tyre_compound),
    QV_FIELD(SnapshotCar, I32, p2p_active),
    QV_FIELD(SnapshotCar, I32, p2p_count),
    QV_FIELD(SnapshotCar, I32, qualifying_class_position),
    QV_FIELD(SnapshotCar, F32, avg_lap_time),
    QV_FIELD(SnapshotCar, Text, car_class_name),
};

#undef QV_FIELD

// Matches the whole name, case included. The result points into a constant table and stays valid;
// null means an unknown key, which ApplySnapshotJson turns into an error.
const Field* find_field(std::span<const Field> fields, std::string_view name) {
  for (const Field& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// An empty result means a value of the wrong kind, which differs from NaN, a legal value that gets
// stored. Integers are taken too (3 becomes 3.0), while booleans and other texts such as
// "Infinity" are refused.
std::optional<double> read_float(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_null()) return std::numeric_limits<double>::quiet_NaN();
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "NaN" || s == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (s == "inf") return std::numeric_limits<double>::infinity();
    if (s == "-inf") return -std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

// Looks at the JSON type and not the value, so 3.0 is refused though it is whole. Booleans come
// back as 1 or 0 for the sake of the flag bytes.
std::optional<std::int64_t> read_integer(const json& v) {
  if (v.is_number_integer()) {
    // Without this test a large unsigned value would wrap when read as signed:
    // 18446744073709551615 would become -1 and then pass the range check of an I32 field.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
      return std::nullopt;
    }
    return v.get<std::int64_t>();
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return std::nullopt;
}

// Writes one field into the record at `base`; an error text or "".
std::string write_field(unsigned char* base, const Field& f, const json& v) {
  unsigned char* at = base + f.offset;
  const std::string key(f.name);
  switch (f.type) {
    case Type::U8: {
      const auto n = read_integer(v);
      // The range is checked before the narrowing cast, which would otherwise turn 256 into 0.
      if (!n || *n < 0 || *n > 255) return key + ": expected true, false or 0..255";
      *at = static_cast<unsigned char>(*n);
      return "";
    }
    case Type::I32: {
      const auto n = read_integer(v);
      // The second test on `v` turns away true and false, which read_integer lets through for
      // flags. The limits are compared in 64 bits, so 2147483648 is refused instead of wrapping.
      if (!n || !v.is_number_integer() || *n < std::numeric_limits<std::int32_t>::min() ||
          *n > std::numeric_limits<std::int32_t>::max()) {
        return key + ": expected a 32-bit integer";
      }
      const auto x = static_cast<std::int32_t>(*n);
      // Copied as bytes, as `at` is only a byte pointer into the record; this way neither
      // alignment nor aliasing rules matter.
      std::memcpy(at, &x, sizeof x);
      return "";
    }
    case Type::F32:
    case Type::F64: {
      const auto d = read_float(v);
      if (!d) return key + ": expected a number, null or \"NaN\"/\"inf\"/\"-inf\"";
      // Only an F64 field keeps the full double; an F32 field gets it rounded to a float. NaN and
      // the infinities survive that cast.
      if (f.type == Type::F64) {
        std::memcpy(at, &*d, sizeof(double));
      } else {
        const auto x = static_cast<float>(*d);
        std::memcpy(at, &x, sizeof x);
      }
      return "";
    }
    case Type::Text: {
      if (!v.is_string()) return key + ": expected a string";
      const auto& s = v.get_ref<const std::string&>();
      // The text ends at its first NUL if it has one, and one byte of the field is kept for the
      // terminator. In a field of 8 bytes "Ana Ruiz" is stored as "Ana Rui".
      const std::size_t n = std::min(s.find('\0') == std::string::npos ? s.size() : s.find('\0'),
                                     f.size - 1);
      // Clearing the whole field first supplies the terminator and removes the tail of a longer
      // text that stood there before.
      std::memset(at, 0, f.size);
      std::memcpy(at, s.data(), n);
      return "";
    }
    case Type::F32Array: {
      // The capacity follows from the field's size: 40 bytes hold 10 floats. A longer array is
      // refused, not cut as a text is.
      const std::size_t count = f.size / sizeof(float);
      if (!v.is_array() || v.size() > count) {
        return key + ": expected an array of at most " + std::to_string(count) + " numbers";
      }
      // A shorter array leaves the remaining elements at zero, whatever they held before.
      std::memset(at, 0, f.size);
      for (std::size_t i = 0; i < v.size(); ++i) {
        const auto d = read_float(v[i]);
        // The field has already been cleared here, so a bad element leaves the ones before it
        // written and the rest zero.
        if (!d) return key + ": expected numbers";
        const auto x = static_cast<float>(*d);
        std::memcpy(at + i * sizeof(float), &x, sizeof x);
      }
      return "";
    }
  }
  // Each kind returns inside the switch, so only a Type value without a case gets here.
  return key + ": unknown field type";
}

// JSON has no number for NaN or the infinities, so they are written in forms that read_float takes
// back.
json float_json(double d) {
  if (std::isnan(d)) return nullptr;
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return d;
}

// A 32-bit float as the double of its shortest text (22.8, not 22.799999237060547); it reads
// back as the same float.
json float_json(float f) {
  // The cast picks the double overload; without it this function would call itself without end.
  if (!std::isfinite(f)) return float_json(static_cast<double>(f));
  const std::string text = fmt::format("{}", f);
  double d = f;
  // On a failed parse from_chars leaves `d` alone, so it would keep the plain widened float it was
  // started with.
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

// The counterpart of write_field. Flag bytes come out as numbers, not as true or false, and an
// array comes out at its full length, including elements beyond the count in use.
json read_field(const unsigned char* base, const Field& f) {
  const unsigned char* at = base + f.offset;
  switch (f.type) {
    case Type::U8:
      return *at;
    case Type::I32: {
      std::int32_t x;
      std::memcpy(&x, at, sizeof x);
      return x;
    }
    case Type::F32: {
      float x;
      std::memcpy(&x, at, sizeof x);
      return float_json(x);
    }
    case Type::F64: {
      double x;
      std::memcpy(&x, at, sizeof x);
      return float_json(x);
    }
    case Type::Text: {
      // The search stops at the field's end, so a text that fills its field without a terminator
      // is read whole and no further.
      const void* nul = std::memchr(at, 0, f.size);
      const std::size_t n = nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - at) : f.size;
      return std::string(reinterpret_cast<const char*>(at), n);
    }
    case Type::F32Array: {
      json a = json::array();
      for (std::size_t i = 0; i < f.size / sizeof(float); ++i) {
        float x;
        std::memcpy(&x, at + i * sizeof(float), sizeof x);
        a.push_back(float_json(x));
      }
      return a;
    }
  }
  return nullptr;
}

}  // namespace

// Works in two passes, the plain fields and then the car table, and stops at the first error.
// Without a "cars" key both the table and `car_count` keep what they held, unless `car_count` is
// named itself.
std::string ApplySnapshotJson(omb::RuntimeSnapshot& snapshot, const json& fields) {
  if (!fields.is_object()) return "the snapshot must be a JSON object";
  auto* base = reinterpret_cast<unsigned char*>(&snapshot);
  for (const auto& [key, value] : fields.items()) {
    // Handled after this loop; having no row in the table, it would count as an unknown field
    // here.
    if (key == "cars") continue;
    const Field* f = find_field(kSnapshotFields, key);
    if (!f) return "unknown snapshot field \"" + key + "\"";
    if (std::string e = write_field(base, *f, value); !e.empty()) return e;
  }
  const auto cars = fields.find("cars");
  if (cars == fields.end()) return "";
  // This bound must hold before the loops below index snapshot.cars by the array's positions.
  if (!cars->is_array() || cars->size() > omb::kSnapshotMaxCars) {
    return "cars: expected an array of at most 64 cars";
  }
  // Rows in use start from the missing-value car; the rest of the table is zero, as in the
  // record of "nothing known".
  std::memset(static_cast<void*>(snapshot.cars), 0, sizeof snapshot.cars);
  for (std::size_t i = 0; i < cars->size(); ++i) snapshot.cars[i] = omb::MakeEmptySnapshotCar();
  for (std::size_t i = 0; i < cars->size(); ++i) {
    const json& car = (*cars)[i];
    if (!car.is_object()) return "cars[" + std::to_string(i) + "]: expected an object";
    omb::SnapshotCar& c = snapshot.cars[i];
    // Set before the car's own keys are applied, so that a given "car_idx" wins. The third car
    // gets 2 if it names none.
    c.car_idx = static_cast<std::int32_t>(i);
    for (const auto& [key, value] : car.items()) {
      const Field* f = find_field(kCarFields, key);
      if (!f) return "cars[" + std::to_string(i) + "]: unknown car field \"" + key + "\"";
      if (std::string e = write_field(reinterpret_cast<unsigned char*>(&c), *f, value); !e.empty()) {
        // Puts the row in front of write_field's text, as in "cars[2].lap: expected a 32-bit
        // integer".
        return "cars[" + std::to_string(i) + "]." + e;
      }
    }
  }
  // A `car_count` given in the JSON was written by the first loop and stands, even when it differs
  // from the array's length.
  if (!fields.contains("car_count")) snapshot.car_count = static_cast<std::int32_t>(cars->size());
  return "";
}

// Works on a local record, so a caller never gets a partly written one. `error` may be null and is
// left untouched on success.
std::optional<omb::RuntimeSnapshot> SnapshotFromJson(const json& fields, std::string* error) {
  omb::RuntimeSnapshot s = omb::MakeEmptyRuntimeSnapshot();
  std::string e = ApplySnapshotJson(s, fields);
  if (!e.empty()) {
    if (error) *error = std::move(e);
    return std::nullopt;
  }
  return s;
}

// Uses the tables that ApplySnapshotJson reads by, so the keys written here are all known to it.
// The number of rows comes from SnapshotCarRows, not from the size of the table.
json SnapshotToJson(const omb::RuntimeSnapshot& snapshot) {
  json out = json::object();
  const auto* base = reinterpret_cast<const unsigned char*>(&snapshot);
  for (const Field& f : kSnapshotFields) out[std::string(f.name)] = read_field(base, f);
  json cars = json::array();
  for (std::size_t i = 0; i < omb::SnapshotCarRows(snapshot); ++i) {
    json car = json::object();
    // The car rows' offsets count from this car, so the base must be its own row and not the
    // snapshot.
    const auto* cb = reinterpret_cast<const unsigned char*>(&snapshot.cars[i]);
    for (const Field& f : kCarFields) car[std::string(f.name)] = read_field(cb, f);
    cars.push_back(std::move(car));
  }
  out["cars"] = std::move(cars);
  return out;
}

}  // namespace qvtest
