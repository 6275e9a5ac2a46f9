/*
 * Builds the input for painting one overlay and paints it. A fixture starts from a simulated race
 * at a fixed moment with sample documents, or empty, and a JSON file may then change parts of it;
 * helpers report trouble as a message, with an empty string for success. PaintFixtureFrame paints
 * the result once. For painters that depend on earlier frames, LeadInSnapshots derives the moments
 * before the snapshot, and PaintFixtureLeadIn paints them into the same painter state first.
 */
#include "tests/support/paint_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/file_io.h"
#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/paint/paint_frame.h"
#include "qv_overlays/src/painters/dispatch.h"
#include "tests/support/snapshot_json.h"
#include "tests/support/snapshot_scenario.h"

namespace qvtest {
namespace {

using nlohmann::json;

}  // namespace

RaceConfig FixtureRace(int cars) {
  RaceConfig race = DefaultScenarioRace();
  // The count includes the pace car and is at least 2: asking for 20 gives 19 racing cars, asking
  // for 1 still gives one.
  race.cars = std::clamp(cars, 2, static_cast<int>(omb::kSnapshotMaxCars)) - 1;  // + the pace car
  race.classes = 2;
  race.race_laps = 30;
  // In a small field the player starts last: with 3 racing cars the slot is 3 and not 7.
  race.player_grid_slot = std::min(7, race.cars);
  race.player_pit_lap = 0;  // the player stays in the pack
  race.ai_pit_share = 0.5;
  return race;
}

omb::RuntimeSnapshot BusyRaceSnapshot(int cars) {
  SnapshotScenario race(FixtureRace(cars));
  // The built-in fixture and ApplyRaceJson advance to this same moment, so their snapshots differ
  // only through the race settings.
  return race.Advance(kFixtureRaceSeconds);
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
    // Expiry times lie a second apart, from now_ms + 60000 for the first line to now_ms + 64000
    // for the fifth.
    json m{{"user", l.user}, {"text", l.text}, {"expire_at_ms", now_ms + 60000 + 1000 * i++}};
    // A line without a colour leaves the key out instead of sending an empty one.
    if (*l.color) m["color"] = l.color;
    messages.push_back(std::move(m));
  }
  return json{{"channel", "quorvalen"}, {"messages", messages}}.dump();
}

std::string SampleHeartRateJson(std::int64_t now_ms) {
  return json{{"bpm", 142}, {"updated_at_ms", now_ms - 800}, {"connected", true}}.dump();
}

std::string SampleIdealInputsJson() {
  // The scenario's track sampled 400 times: the traces are the racing line's inputs, and the
  // bands the share of twelve laps of a driver who brakes and lifts up to 24 m early or late
  // (evenly spread) that were braking (at least 15 %) or at full throttle (at least 95 %) there.
  constexpr int n = 400;
  constexpr int laps = 12;
  constexpr double spread_m = 24.0;
  const Track track(DefaultScenarioRace().track_length_m, DefaultScenarioRace().sectors);
  const double length = track.length_m();
  json throttle = json::array(), brake = json::array(), steer = json::array();
  json braking = json::array(), full = json::array();
  for (int i = 0; i < n; ++i) {
    // Dividing by n - 1 puts the first sample at 0 and the last at exactly 1.
    const double x = static_cast<double>(i) / (n - 1);
    const Track::Sample at = track.At(x);
    int braked = 0, flat = 0;
    for (int lap = 0; lap < laps; ++lap) {
      // Lap 0 is shifted by -24 m and lap 11 by +24 m, with about 4.4 m between neighbouring laps.
      const double offset = spread_m * (2.0 * lap / (laps - 1) - 1.0);
      const Track::Sample other = track.At(x + offset / length);
      braked += other.brake >= 0.15 ? 1 : 0;
      flat += other.throttle >= 0.95 ? 1 : 0;
    }
    // Percent with one decimal: 0.8734 becomes 873 after rounding and is written as 87.3.
    throttle.push_back(std::round(at.throttle * 1000) / 10);
    brake.push_back(std::round(at.brake * 1000) / 10);
    steer.push_back(std::round(std::atan(2.6 * at.curvature) * 12.0 * 1000) / 1000);
    // The share of laps as a percentage with one decimal: 5 of 12 laps gives 41.7.
    braking.push_back(std::round(1000.0 * braked / laps) / 10);
    full.push_back(std::round(1000.0 * flat / laps) / 10);
  }
  return json{{"grid", n},
              {"throttle", throttle},
              {"brake", brake},
              {"steer", steer},
              {"bands", {{"laps", laps}, {"braking", braking}, {"full_throttle", full}}}}
      .dump();
}

// Snapshot and geometry come from the same scenario object, so the cars and the map belong to one
// track. The sample documents are stamped relative to now_ms, which should therefore be the time
// the painter will compare them with.
PaintFixture BuiltInPaintFixture(qv::OverlayKind kind, std::int64_t now_ms, int cars) {
  PaintFixture f;
  f.kind = kind;
  f.cars = cars;
  SnapshotScenario race(FixtureRace(cars));
  f.snapshot = race.Advance(kFixtureRaceSeconds);
  f.geometry = qv::trackmap_geo::from_json(race.GeometryJson());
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

// Snapshot and documents stay as a new PaintFixture has them; only what is needed to open a window
// of the kind is filled in.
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
  // An absent key keeps the document the fixture has, null removes it, and any other value
  // replaces it. The parser is given text again, so the document takes the same path as one
  // received from outside. A value it refuses leaves the fixture without that document, along with
  // the message.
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
  // Written as not at least 1, so that a NaN would be refused too; on an error the old size stays.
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

// The fixture race with other classes or another grid slot for the player, taken at the same
// moment.
std::string ApplyRaceJson(PaintFixture& f, const json& race_json) {
  // Works on a fresh fixture race and touches the fixture only once all keys are accepted. Keys
  // not given keep FixtureRace's values, not those of an earlier call.
  if (!race_json.is_object()) return "expected a JSON object";
  RaceConfig race = FixtureRace(f.cars);
  const std::pair<const char*, int*> keys[] = {{"classes", &race.classes},
                                               {"player_grid_slot", &race.player_grid_slot}};
  for (const auto& [key, value] : race_json.items()) {
    const auto k = std::find_if(std::begin(keys), std::end(keys),
                                [&key](const auto& e) { return key == e.first; });
    if (k == std::end(keys)) return "unknown key \"" + key + "\"";
    if (!value.is_number_integer()) return key + ": expected an integer";
    *k->second = static_cast<int>(std::clamp<std::int64_t>(value.get<std::int64_t>(), -1, 64));
  }
  // Snapshot and geometry are replaced whole, so earlier edits to the snapshot would be lost; that
  // is why ApplyFixtureJson handles "race" before "snapshot".
  SnapshotScenario scenario(race);
  f.snapshot = scenario.Advance(kFixtureRaceSeconds);
  f.geometry = qv::trackmap_geo::from_json(scenario.GeometryJson());
  return "";
}

namespace {

// The lap fraction `pct` moved by `metres` along a lap of `length` metres, wrapped into 0 .. 1
// with the lap counted along.
void move_along(float& pct, std::int32_t& lap, double metres, double length) {
  // Needs a length above 0, which both callers check: dividing by 0 would make p infinite and the
  // loops below endless. For example 0.02 moved by -200 m on a 5000 m lap gives -0.02, which
  // becomes 0.98 with the lap one lower.
  double p = static_cast<double>(pct) + metres / length;
  while (p < 0) {
    p += 1;
    --lap;
  }
  while (p >= 1) {
    p -= 1;
    ++lap;
  }
  pct = static_cast<float>(p);
}

// Decides which cars may be turned into the slow car: not the pace car, not one on pit road, and
// not one with a negative lap fraction.
bool on_track(const omb::SnapshotCar& c, const omb::RuntimeSnapshot& s) {
  return c.car_idx >= 0 && c.car_idx != s.pace_car_idx && c.on_pit_road == 0 &&
         (c.track_surface == 0 || c.track_surface == 3) && c.lap_dist_pct >= 0;
}

// Every check comes before the first change to the snapshot, so a refused object leaves the
// fixture as it was.
std::string ApplyLeadInJson(PaintFixture& f, const json& j) {
  if (!j.is_object()) return "expected a JSON object";
  for (const auto& [key, value] : j.items()) {
    if (key != "seconds" && key != "slow_car") return "unknown key \"" + key + "\"";
  }
  FixtureLeadIn lead_in;
  const auto seconds = j.find("seconds");
  if (seconds == j.end() || !seconds->is_number() || !(seconds->get<double>() >= 0) ||
      seconds->get<double>() > 10) {
    return "seconds: expected a number from 0 to 10";
  }
  lead_in.seconds = seconds->get<double>();
  if (const auto slow = j.find("slow_car"); slow != j.end()) {
    // On a value that is not an object find() gives end(), and the test below asks is_object
    // first. Exactly two entries with both keys found means there is no unknown third.
    const auto ahead = slow->find("ahead_m"), kmh = slow->find("kmh");
    if (!slow->is_object() || slow->size() != 2 || ahead == slow->end() || kmh == slow->end() ||
        !ahead->is_number() || !kmh->is_number()) {
      return "slow_car: expected {\"ahead_m\": metres, \"kmh\": speed}";
    }
    omb::RuntimeSnapshot& s = f.snapshot;
    const double length = s.track_length_m;
    const double ahead_m = ahead->get<double>();
    // The limit of half a lap keeps the car ahead of the player rather than nearer from behind.
    if (!(length > 0) || !(ahead_m >= 0) || ahead_m > length / 2 || !(kmh->get<double>() >= 0)) {
      return "slow_car: needs a track length, 0 to half a lap ahead and a speed of 0 or more";
    }
    const omb::SnapshotCar* player = nullptr;
    const std::size_t n = omb::SnapshotCarRows(s);
    for (std::size_t i = 0; i < n; ++i) {
      if (s.cars[i].is_player != 0) player = &s.cars[i];
    }
    omb::SnapshotCar* nearest = nullptr;
    double nearest_ahead = 0;
    for (std::size_t i = 0; player && i < n; ++i) {
      omb::SnapshotCar& c = s.cars[i];
      if (&c == player || !on_track(c, s)) continue;
      double d = static_cast<double>(c.lap_dist_pct) - player->lap_dist_pct;
      // A car past the start line is still ahead: the player at 0.95 and the car at 0.05 give
      // -0.90, which becomes 0.10 of a lap.
      if (d < 0) d += 1;
      // Of two cars equally far ahead the earlier row is kept.
      if (!nearest || d < nearest_ahead) {
        nearest = &c;
        nearest_ahead = d;
      }
    }
    if (!nearest) return "slow_car: no player's car or no car on track ahead of it";
    // The car takes the player's place and lap first and is then moved forward, so its lap is
    // right across the line: from 0.99, 100 m on a 5000 m lap ends at 0.01 one lap higher.
    nearest->lap_dist_pct = player->lap_dist_pct;
    nearest->lap = player->lap;
    move_along(nearest->lap_dist_pct, nearest->lap, ahead_m, length);
    lead_in.slow_car_idx = nearest->car_idx;
    lead_in.slow_kmh = static_cast<float>(kmh->get<double>());
  }
  // Replaces an earlier lead-in whole, its slow car included.
  f.lead_in = lead_in;
  return "";
}

}  // namespace

std::vector<omb::RuntimeSnapshot> LeadInSnapshots(const PaintFixture& f) {
  std::vector<omb::RuntimeSnapshot> out;
  const omb::RuntimeSnapshot& end = f.snapshot;
  const double length = end.track_length_m;
  // Sixty frames a second, so 0.5 seconds gives 30 snapshots.
  const int frames = static_cast<int>(std::lround(std::clamp(f.lead_in.seconds, 0.0, 10.0) * 60));
  if (frames == 0 || !(length > 0)) return out;
  // Metres per second of every row of the car table.
  std::vector<double> speed(omb::SnapshotCarRows(end), 0.0);
  for (std::size_t i = 0; i < speed.size(); ++i) {
    const omb::SnapshotCar& c = end.cars[i];
    double v = 0;
    // A speed of 0 makes the loop below leave the car where the final snapshot has it.
    if (c.car_idx < 0 || c.track_surface == -1 || c.track_surface == 1 || c.lap_dist_pct < 0) {
      v = 0;
    } else if (c.car_idx == f.lead_in.slow_car_idx) {
      // From km/h to metres per second: 90 becomes 25.
      v = f.lead_in.slow_kmh / 3.6;
    } else if (c.is_player != 0) {
      // The player moves at the snapshot's own speed; one that is not finite counts as standing
      // still.
      v = std::isfinite(end.speed_kmh) ? std::max(0.0f, end.speed_kmh) / 3.6 : 0;
    } else if (c.class_est_lap_time > 0 && std::isfinite(c.class_est_lap_time)) {
      // Other cars go at their class's average pace: 5000 m in 100 s is 50 m/s, held to the pit
      // limit while on pit road.
      v = length / c.class_est_lap_time;
      if (c.on_pit_road != 0 && end.pit_speed_limit_ms > 0) v = std::min<double>(v, end.pit_speed_limit_ms);
    }
    speed[i] = v;
  }
  out.reserve(static_cast<std::size_t>(frames));
  // Oldest first, ending a sixtieth of a second before the fixture's snapshot, which is not in the
  // list and must be painted by the caller afterwards.
  for (int k = frames; k >= 1; --k) {
    const double back = k / 60.0;
    // Each moment is reckoned from the final snapshot and not from its neighbour, so rounding does
    // not add up. Only session time and positions change; every other field keeps its final value.
    omb::RuntimeSnapshot& s = out.emplace_back(end);
    s.session_time = end.session_time - back;
    for (std::size_t i = 0; i < speed.size(); ++i) {
      omb::SnapshotCar& c = s.cars[i];
      if (speed[i] <= 0) continue;
      move_along(c.lap_dist_pct, c.lap, -speed[i] * back, length);
      // The snapshot holds the player's position twice, and both must agree.
      if (c.is_player != 0) s.player_lap_dist_pct = c.lap_dist_pct;
    }
  }
  return out;
}

// The drawings are thrown away; what remains is what the painter stored in state. Pass the same
// state on to the real frame, and the SVG setting of the canvas it will be painted on.
void PaintFixtureLeadIn(const PaintFixture& f, qv::paint::PainterState& state, bool svg_available) {
  qv::draw2d::RecordingCanvas scratch;
  scratch.set_svg_available(svg_available);
  PaintFixture frame = f;
  for (const omb::RuntimeSnapshot& s : LeadInSnapshots(f)) {
    scratch.reset();
    frame.snapshot = s;
    PaintFixtureFrame(scratch, frame, state);
  }
}

qv::draw2d::RecordingCanvas PaintFixtureRunningFrame(const PaintFixture& f) {
  // A new state on each call keeps earlier calls from influencing the recording. Without a lead-in
  // this is simply a first frame.
  qv::paint::PainterState state(f.kind);
  PaintFixtureLeadIn(f, state, false);
  qv::draw2d::RecordingCanvas recording;
  recording.set_svg_available(false);
  PaintFixtureFrame(recording, f, state);
  return recording;
}

// Parts are applied in the order of this code, not of the file. An error stops at once and keeps
// the parts already applied, so a fixture that failed should be dropped.
std::string ApplyFixtureJson(PaintFixture& f, const json& file) {
  if (!file.is_object()) return "a fixture file must hold a JSON object";
  static constexpr std::string_view kKeys[] = {"race", "snapshot", "options", "slot", "width", "height",
                                               "edit", "geometry", "chat", "heart_rate",
                                               "ideal_inputs", "lead_in"};
  // Names are checked before anything is applied, so a misspelt key changes nothing.
  for (const auto& [key, value] : file.items()) {
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
      return "unknown fixture key \"" + key + "\"";
    }
  }
  if (const auto it = file.find("race"); it != file.end()) {
    if (std::string e = ApplyRaceJson(f, *it); !e.empty()) return "race: " + e;
  }
  if (const auto it = file.find("snapshot"); it != file.end()) {
    if (std::string e = ApplySnapshotJson(f.snapshot, *it); !e.empty()) return "snapshot: " + e;
  }
  if (const auto it = file.find("options"); it != file.end()) {
    if (!it->is_object()) return "options: expected a JSON object";
    // The options are parsed anew from this object alone, while "slot" below changes just the
    // fields it names.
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
      // JSON cannot write NaN, so null stands for it here.
      f.slot.font_scale = fs->is_null() ? std::nanf("") : static_cast<float>(fs->get<double>());
    }
    if (const auto lr = it->find("lap_rows"); lr != it->end()) {
      if (!lr->is_number_integer()) return "slot.lap_rows: expected an integer";
      // Clamped while still 64 bits wide, so a huge number becomes 1000 instead of wrapping when
      // narrowed.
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
  // Last: it places its slow car in the snapshot as it now is.
  if (const auto it = file.find("lead_in"); it != file.end()) {
    if (std::string e = ApplyLeadInJson(f, *it); !e.empty()) return "lead_in: " + e;
  }
  return "";
}

std::string ApplyFixtureFile(PaintFixture& f, const std::filesystem::path& path) {
  const auto text = platform::ReadFile(path);
  if (!text) return "cannot read " + path.string();
  // With exceptions turned off, bad text gives a discarded value, tested next.
  json file = json::parse(*text, nullptr, false);
  if (file.is_discarded()) return path.string() + ": not valid JSON";
  // Each level puts its own name in front, as in "<path>: slot.lap_rows: expected an integer".
  if (std::string e = ApplyFixtureJson(f, file); !e.empty()) return path.string() + ": " + e;
  return "";
}

void PaintFixtureFrame(qv::draw2d::Canvas& target, const PaintFixture& f,
                       qv::paint::PainterState& state) {
  // The options are dereferenced and must be set; the four documents are passed as pointers and
  // may be null, as a fixture file can remove them.
  qv::paint::paint_overlay(target, f.kind, f.slot, f.snapshot, *f.options, f.geometry.get(),
                           f.chat.get(), f.heart_rate.get(), f.ideal_inputs.get(), f.width,
                           f.height, f.edit, state);
}

std::filesystem::path PaintFixtureDir() {
  // An empty variable counts as unset, and the source root fixed at build time is used instead.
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
  // A kind without a file of its own keeps the built-in fixture; a file that is there but fails
  // gives no fixture at all. The form with an error code makes a folder that cannot be examined
  // count as having no file instead of throwing.
  if (std::filesystem::is_regular_file(path, ec)) {
    if (std::string e = ApplyFixtureFile(f, path); !e.empty()) {
      if (error) *error = std::move(e);
      return std::nullopt;
    }
  }
  return f;
}

}  // namespace qvtest
