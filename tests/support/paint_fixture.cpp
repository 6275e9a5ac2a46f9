#include "tests/support/paint_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include <fmt/format.h>

#include "platform/file_io.h"
#include "qv_overlays/src/paint/paint.h"
#include "tests/support/snapshot_json.h"

namespace qvtest {
namespace {

using nlohmann::json;

constexpr const char* kFirstNames[] = {"Ana",    "Marco", "Lena",  "Tomás", "Yuki",  "Pieter",
                                       "Chloé",  "Ravi",  "Sofia", "Jonas", "Maya",  "Emre",
                                       "Nadia",  "Luca",  "Ingrid", "Kofi", "Elena", "Mateo"};
constexpr const char* kLastNames[] = {"Ruiz",      "Bianchi", "Kowalski", "Oliveira", "Tanaka",
                                      "van Dijk",  "Moreau",  "Sharma",   "Lindqvist", "Berg",
                                      "Okafor",    "Yılmaz",  "Haddad",   "Rossi",    "Larsen",
                                      "Mensah",    "Petrova", "García Márquez"};
constexpr const char* kCountries[] = {"ES", "IT", "PL", "BR", "JP", "NL", "FR", "IN", "SE",
                                      "DE", "NG", "TR", "LB", "IT", "NO", "GH", "BG", "AR"};
constexpr const char* kLicences[] = {"A 4.12", "B 3.05", "A 2.87", "C 3.40", "P 1.99", "B 2.51",
                                     "R 1.20", "D 2.10"};

}  // namespace

omb::RuntimeSnapshot BusyRaceSnapshot(int cars) {
  cars = std::clamp(cars, 1, static_cast<int>(omb::kSnapshotMaxCars));
  omb::RuntimeSnapshot s = omb::MakeEmptyRuntimeSnapshot();
  const int player = std::min(7, cars - 1);
  const float lap_time = 91.8f;
  const float track_m = 4011.0f;

  s.connected = 1;
  s.on_track_car = 1;
  s.session_time = 1834.52;
  s.session_time_remain = 1765.48;
  s.session_laps_total = 30;
  s.session_laps_remain = 14;
  s.player_car_idx = player;
  s.session_type = 4;  // race
  s.session_state = 4;  // racing
  s.global_session_flags = 0x00000004;  // green
  s.pace_car_idx = cars > 1 ? 0 : -1;
  s.track_id = 219;
  s.track_length_m = track_m;
  omb::SetSnapshotText(s.track_display_name, "Quorvalen Test Ring");
  s.sector_count = 3;
  s.sector_start_pcts[0] = 0.0f;
  s.sector_start_pcts[1] = 0.334f;
  s.sector_start_pcts[2] = 0.687f;

  // The field: row 0 the parked pace car, then the racers spread round the lap in race order.
  // Leader on lap 17 at 0.61; each following car about 1.3 s further back.
  s.car_count = cars;
  int position = 0;
  int class_pos[2] = {0, 0};
  int player_position = -1, player_class_position = -1;
  float player_pct = 0;
  int player_lap = 17;
  for (int i = 0; i < cars; ++i) {
    omb::SnapshotCar& c = s.cars[i];
    c = omb::MakeEmptySnapshotCar();
    c.car_idx = i;
    if (i == 0 && cars > 1) {
      omb::SetSnapshotText(c.driver_name, "Pace Car");
      omb::SetSnapshotText(c.car_number, "0");
      c.track_surface = -1;
      c.lap = 0;
      continue;
    }
    ++position;
    const int cls = (i % 4 == 3) ? 1 : 0;  // every fourth car is in the slower class
    const int cpos = ++class_pos[cls];
    const float behind_s = 1.3f * static_cast<float>(position - 1) + 0.17f * static_cast<float>(i % 3);
    const float dist = 16.61f - behind_s / lap_time;  // laps driven, leader at 16.61
    const int lap = static_cast<int>(std::floor(dist)) + 1;
    const float pct = dist - std::floor(dist);
    c.position = position;
    c.class_position = cpos;
    c.car_class_id = cls == 0 ? 4018 : 4029;
    c.car_class_color = cls == 0 ? 0xFFDA59 : 0x33CEFF;
    omb::SetSnapshotText(c.car_class_name, cls == 0 ? "GT3" : "GT4");
    c.class_est_lap_time = cls == 0 ? 91.2f : 96.7f;
    c.lap = lap;
    c.laps_completed = lap - 1;
    c.lap_dist_pct = pct;
    const float pace = lap_time + (cls == 0 ? 0.0f : 5.2f) + 0.09f * static_cast<float>(position);
    c.last_lap_time = pace + 0.31f * static_cast<float>((i * 7) % 5) - 0.4f;
    c.best_lap_time = pace - 0.6f - 0.05f * static_cast<float>(i % 4);
    c.avg_lap_time = pace + 0.2f;
    c.est_time = pct * pace;
    c.f2_time = behind_s;
    c.irating = 1150 + (i * 977) % 3800;
    c.on_pit_road = (i == 11 || i == 19) ? 1 : 0;
    c.track_surface = c.on_pit_road ? 2 : 3;
    c.is_player = i == player ? 1 : 0;
    const std::string name = std::string(kFirstNames[i % std::size(kFirstNames)]) + " " +
                             kLastNames[(i * 5) % std::size(kLastNames)];
    omb::SetSnapshotText(c.driver_name, name);
    omb::SetSnapshotText(c.car_number, fmt::format("{}", (i * 13) % 97 + 2));
    omb::SetSnapshotText(c.lic_string, kLicences[i % std::size(kLicences)]);
    omb::SetSnapshotText(c.country_code, kCountries[i % std::size(kCountries)]);
    omb::SetSnapshotText(c.car_path, cls == 0 ? "gt3_coupe" : "gt4_coupe");
    c.qualifying_class_position = (cpos * 3) % 7 + 1;
    c.tyre_compound = 0;
    if (i == player) {
      player_position = position;
      player_class_position = cpos;
      player_pct = pct;
      player_lap = lap;
    }
  }
  if (cars == 1) {  // a lone player
    s.cars[0].is_player = 1;
    s.cars[0].position = 1;
    s.cars[0].class_position = 1;
    player_position = 1;
    player_class_position = 1;
    player_pct = s.cars[0].lap_dist_pct;
    player_lap = s.cars[0].lap;
  }
  s.player_position = player_position;
  s.player_class_position = player_class_position;
  s.player_lap_dist_pct = player_pct;
  s.player_lap = player_lap;

  // The player's car.
  s.speed_kmh = 212.4f;
  s.rpm = 7150.0f;
  s.gear = 5;
  s.throttle = 0.86f;
  s.brake = 0.0f;
  s.clutch = 1.0f;
  s.steering_angle = 0.12f;
  s.best_lap_time = s.cars[player].best_lap_time;
  s.delta = -0.214f;
  s.predicted_lap_time = s.best_lap_time + s.delta;
  s.delta_to_optimal = 0.352f;
  s.incidents = 2;
  s.brake_bias = 54.5f;
  s.car_left_right = 2;  // a car on the left
  s.oil_temp_c = 104.0f;
  s.water_temp_c = 88.5f;
  s.engine_warnings = 0;
  s.sl_shift_rpm = 7300.0f;
  s.sl_blink_rpm = 7600.0f;
  s.shift_grind_rpm = 0.0f;
  s.yaw = 0.72f;
  s.pits_open = 1;
  s.pit_speed_limit_ms = 22.22f;
  s.pit_stall_pct = 0.031f;

  // Weather.
  s.track_temp_c = 34.2f;
  s.air_temp_c = 22.8f;
  s.humidity = 0.55f;
  s.precipitation = 0.0f;
  s.track_wetness = 0.0f;
  s.wind_dir_rad = 1.2f;
  s.wind_vel_ms = 3.4f;

  // Fuel.
  s.fuel_estimate_valid = 1;
  s.fuel_level_liters = 38.4f;
  s.fuel_per_lap_liters = 2.61f;
  s.fuel_laps_in_tank = 14.7f;
  s.fuel_to_add_liters = 0.0f;
  s.fuel_history_count = 8;
  const float history[] = {2.58f, 2.64f, 2.60f, 2.71f, 2.55f, 2.62f, 2.59f, 2.66f};
  for (std::size_t i = 0; i < std::size(history); ++i) s.fuel_history_liters[i] = history[i];
  s.fuel_max_per_lap_liters = 2.71f;
  s.fuel_max_level_liters = 80.0f;
  s.fuel_laps_remaining = 13.4f;
  s.race_laps_valid = 1;
  s.fuel_warning_level = 0;
  s.fuel_level_pct = 0.48f;
  s.fuel_avg_3_laps = 2.62f;
  s.fuel_avg_10_laps = 2.61f;
  s.fuel_avg_green_laps = 2.60f;
  s.fuel_last_lap_liters = 2.66f;
  s.fuel_needed = 35.0f;
  s.pit_fuel_to_add_liters = 0.0f;
  s.fuel_at_finish_liters = 3.4f;
  s.fuel_target_per_lap_liters = 2.86f;
  s.fuel_smoothed_per_lap_liters = 2.62f;
  s.fuel_stops_needed = 0;
  s.fuel_next_lap = 0;
  s.pit_window_open_lap = 0;
  s.pit_window_close_lap = 0;
  s.fuel_confidence = 3;
  s.fuel_enough_to_finish = 1;
  return s;
}

std::string SampleTrackGeometryJson(std::int32_t track_id, float length_m) {
  // A rounded rectangle (900 x 420, corner radius 110) with a chicane on the back straight.
  json points = json::array();
  const double w = 900, h = 420, r = 110;
  auto add = [&points](double x, double y) { points.push_back({std::round(x * 10) / 10, std::round(y * 10) / 10}); };
  const int per_edge = 40, per_arc = 16;
  const double pi = std::numbers::pi;
  // Bottom straight (left to right), then the corners counter-clockwise.
  for (int i = 0; i < per_edge; ++i) add(r + (w - 2 * r) * i / per_edge, 0);
  for (int i = 0; i < per_arc; ++i) {
    const double a = -pi / 2 + pi / 2 * i / per_arc;
    add(w - r + r * std::cos(a), r + r * std::sin(a));
  }
  for (int i = 0; i < per_edge; ++i) add(w, r + (h - 2 * r) * i / per_edge);
  for (int i = 0; i < per_arc; ++i) {
    const double a = pi / 2 * i / per_arc;
    add(w - r + r * std::cos(a), h - r + r * std::sin(a));
  }
  // Back straight (right to left) with a chicane in its middle third.
  for (int i = 0; i < per_edge; ++i) {
    const double t = static_cast<double>(i) / per_edge;
    const double x = w - r - (w - 2 * r) * t;
    const double bump = (t > 0.38 && t < 0.62) ? -45 * std::sin((t - 0.38) / 0.24 * pi) : 0;
    add(x, h + bump);
  }
  for (int i = 0; i < per_arc; ++i) {
    const double a = pi / 2 + pi / 2 * i / per_arc;
    add(r + r * std::cos(a), h - r + r * std::sin(a));
  }
  for (int i = 0; i < per_edge; ++i) add(0, h - r - (h - 2 * r) * i / per_edge);
  for (int i = 0; i < per_arc; ++i) {
    const double a = pi + pi / 2 * i / per_arc;
    add(r + r * std::cos(a), r + r * std::sin(a));
  }
  return json{{"track_id", track_id}, {"length_m", length_m}, {"points", points}}.dump();
}

std::string SampleChatJson(std::int64_t now_ms) {
  json messages = json::array();
  const struct {
    const char* user;
    const char* color;
    const char* text;
  } lines[] = {
      {"pitwall_pete", "#FF7A45", "that overtake into turn 1 was clean"},
      {"LenaK", "#5B9CE6", "¿cuántas vueltas quedan?"},
      {"gridwalker", "", "box box box"},
      {"Marco_B", "#33C481", "fuel looks fine to the end, 3.4 l spare"},
      {"yuki.t", "#C44FE8", "P5 and closing on P4 👀"},
  };
  std::int64_t i = 0;
  for (const auto& l : lines) {
    json m{{"user", l.user}, {"text", l.text}, {"expire_at_ms", now_ms + 60000 + 1000 * i++}};
    if (*l.color) m["color"] = l.color;
    messages.push_back(std::move(m));
  }
  return json{{"channel", "quorvalen"}, {"messages", messages}}.dump();
}

std::string SampleHeartRateJson(std::int64_t now_ms) {
  return json{{"bpm", 142}, {"updated_at_ms", now_ms - 800}, {"connected", true}}.dump();
}

std::string SampleIdealInputsJson() {
  // 200 samples of a lap with three braking zones.
  constexpr int n = 200;
  json throttle = json::array(), brake = json::array(), steer = json::array();
  json braking = json::array(), full = json::array();
  for (int i = 0; i < n; ++i) {
    const double x = static_cast<double>(i) / (n - 1);
    double b = 0;
    for (double zone : {0.18, 0.47, 0.81}) {
      if (x > zone && x < zone + 0.04) b = 100.0 * (1.0 - (x - zone) / 0.04);
    }
    double t = b > 0 ? 0 : 100;
    for (double zone : {0.18, 0.47, 0.81}) {
      if (x >= zone + 0.04 && x < zone + 0.09) t = 40 + 60 * (x - zone - 0.04) / 0.05;
    }
    const double st = 0.35 * std::sin(x * 2 * std::numbers::pi * 3);
    throttle.push_back(std::round(t * 10) / 10);
    brake.push_back(std::round(b * 10) / 10);
    steer.push_back(std::round(st * 1000) / 1000);
    braking.push_back(b > 0 ? 90 : 0);
    full.push_back(t >= 100 ? 85 : 0);
  }
  return json{{"grid", n},
              {"throttle", throttle},
              {"brake", brake},
              {"steer", steer},
              {"bands", {{"laps", 12}, {"braking", braking}, {"full_throttle", full}}}}
      .dump();
}

PaintFixture BuiltInPaintFixture(qv::OverlayKind kind, std::int64_t now_ms, int cars) {
  PaintFixture f;
  f.kind = kind;
  f.snapshot = BusyRaceSnapshot(cars);
  f.geometry = qv::trackmap_geo::from_json(
      SampleTrackGeometryJson(f.snapshot.track_id, f.snapshot.track_length_m));
  f.chat = qv::chat_state_from_json(SampleChatJson(now_ms));
  f.heart_rate = qv::heart_rate_from_json(SampleHeartRateJson(now_ms));
  f.ideal_inputs = qv::idealinputs::from_json(SampleIdealInputsJson());
  f.slot = qv::host::default_slot(kind);
  f.slot.show_header = 1;
  f.slot.enabled = 1;
  const auto base = qv::paint::OVERLAY_BASE_SIZE[static_cast<std::size_t>(kind)];
  f.width = base.width;
  f.height = base.height;
  return f;
}

PaintFixture EmptyPaintFixture(qv::OverlayKind kind) {
  PaintFixture f;
  f.kind = kind;
  f.slot = qv::host::default_slot(kind);
  f.slot.show_header = 1;
  f.slot.enabled = 1;
  const auto base = qv::paint::OVERLAY_BASE_SIZE[static_cast<std::size_t>(kind)];
  f.width = base.width;
  f.height = base.height;
  return f;
}

namespace {

template <class Doc>
std::string read_document(const json& file, const char* key, std::shared_ptr<const Doc>& out,
                          std::shared_ptr<const Doc> (*parse)(std::string_view)) {
  const auto it = file.find(key);
  if (it == file.end()) return "";
  if (it->is_null()) {
    out.reset();
    return "";
  }
  out = parse(it->dump());
  if (!out) return std::string(key) + ": not a valid document";
  return "";
}

std::string read_size(const json& file, const char* key, float& out) {
  const auto it = file.find(key);
  if (it == file.end()) return "";
  if (!it->is_number() || !(it->get<double>() >= 1) || it->get<double>() > 8192) {
    return std::string(key) + ": expected a number of pixels from 1 to 8192";
  }
  out = static_cast<float>(it->get<double>());
  return "";
}

std::string read_flag(const json& obj, const char* key, std::uint8_t& out) {
  const auto it = obj.find(key);
  if (it == obj.end()) return "";
  if (!it->is_boolean()) return std::string(key) + ": expected true or false";
  out = it->get<bool>() ? 1 : 0;
  return "";
}

}  // namespace

std::string ApplyFixtureJson(PaintFixture& f, const json& file) {
  if (!file.is_object()) return "a fixture file must hold a JSON object";
  static constexpr std::string_view kKeys[] = {"snapshot", "options", "slot", "width", "height",
                                               "edit", "geometry", "chat", "heart_rate",
                                               "ideal_inputs"};
  for (const auto& [key, value] : file.items()) {
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
      return "unknown fixture key \"" + key + "\"";
    }
  }
  if (const auto it = file.find("snapshot"); it != file.end()) {
    if (std::string e = ApplySnapshotJson(f.snapshot, *it); !e.empty()) return "snapshot: " + e;
  }
  if (const auto it = file.find("options"); it != file.end()) {
    if (!it->is_object()) return "options: expected a JSON object";
    f.options = qv::parse_overlay_options(it->dump());
  }
  if (const auto it = file.find("slot"); it != file.end()) {
    if (!it->is_object()) return "slot: expected a JSON object";
    const std::pair<const char*, std::uint8_t*> flags[] = {
        {"show_header", &f.slot.show_header},
        {"show_lap_panel", &f.slot.show_lap_panel},
        {"font_auto", &f.slot.font_auto},
        {"movable", &f.slot.movable}};
    for (const auto& [k, field] : flags) {
      if (std::string e = read_flag(*it, k, *field); !e.empty()) return "slot." + e;
    }
    if (const auto fs = it->find("font_scale"); fs != it->end()) {
      if (!fs->is_number() && !fs->is_null()) return "slot.font_scale: expected a number or null";
      f.slot.font_scale = fs->is_null() ? std::nanf("") : static_cast<float>(fs->get<double>());
    }
    if (const auto lr = it->find("lap_rows"); lr != it->end()) {
      if (!lr->is_number_integer()) return "slot.lap_rows: expected an integer";
      f.slot.lap_rows = static_cast<std::int32_t>(std::clamp<std::int64_t>(lr->get<std::int64_t>(), -1000, 1000));
    }
  }
  if (std::string e = read_size(file, "width", f.width); !e.empty()) return e;
  if (std::string e = read_size(file, "height", f.height); !e.empty()) return e;
  if (const auto it = file.find("edit"); it != file.end()) {
    if (!it->is_boolean()) return "edit: expected true or false";
    f.edit = it->get<bool>();
  }
  if (std::string e = read_document(file, "geometry", f.geometry, &qv::trackmap_geo::from_json); !e.empty()) return e;
  if (std::string e = read_document(file, "chat", f.chat, &qv::chat_state_from_json); !e.empty()) return e;
  if (std::string e = read_document(file, "heart_rate", f.heart_rate, &qv::heart_rate_from_json); !e.empty()) return e;
  if (std::string e = read_document(file, "ideal_inputs", f.ideal_inputs, &qv::idealinputs::from_json); !e.empty()) return e;
  return "";
}

std::string ApplyFixtureFile(PaintFixture& f, const std::filesystem::path& path) {
  const auto text = platform::ReadFile(path);
  if (!text) return "cannot read " + path.string();
  json file = json::parse(*text, nullptr, false);
  if (file.is_discarded()) return path.string() + ": not valid JSON";
  if (std::string e = ApplyFixtureJson(f, file); !e.empty()) return path.string() + ": " + e;
  return "";
}

std::filesystem::path PaintFixtureDir() {
  if (const char* src = std::getenv("QV_SOURCE_DIR"); src && *src) {
    return std::filesystem::path(src) / "tests" / "paint" / "fixtures";
  }
  return std::filesystem::path(QV_SOURCE_ROOT) / "tests" / "paint" / "fixtures";
}

std::optional<PaintFixture> DefaultPaintFixture(qv::OverlayKind kind, const std::filesystem::path& dir,
                                                std::string* error, std::int64_t now_ms,
                                                int cars) {
  PaintFixture f = BuiltInPaintFixture(kind, now_ms, cars);
  const auto path = dir / (std::string(qv::overlay_kind_name(kind)) + ".json");
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) {
    if (std::string e = ApplyFixtureFile(f, path); !e.empty()) {
      if (error) *error = std::move(e);
      return std::nullopt;
    }
  }
  return f;
}

}  // namespace qvtest
