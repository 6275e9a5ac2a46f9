#pragma once
// Painter inputs for tests, the render tool and the painter benchmark: a busy race snapshot
// from the simulated race (snapshot_scenario.h), a sample of each pushed document, and the
// default fixture of every overlay kind.
//
// A fixture file (JSON) changes a fixture; every key is optional:
//   {"race": {"classes": 3, "player_grid_slot": 20}},  the fixture race with other classes (1..3)
//                                           or grid slot, rebuilt first (snapshot and geometry)
//    "snapshot": {fields, "cars": [...]},   applied onto the fixture's snapshot (snapshot_json.h)
//    "options": {...},                      the kind's options, replacing the fixture's
//    "slot": {"show_header": true, "font_scale": 1.0, "font_auto": false,
//             "show_lap_panel": false, "lap_rows": 4, "movable": false},
//    "width": 260, "height": 260, "edit": false,
//    "geometry": {...} | null, "chat": {...} | null, "heart_rate": {...} | null,
//    "ideal_inputs": {...} | null,          documents in their pushed form; null removes one
//    "lead_in": {"seconds": 1.0,            frames painted before the fixture's own (FixtureLeadIn)
//                "slow_car": {"ahead_m": 120, "kmh": 30}}}
// The default fixture of a kind is the busy race with every document, the kind's base size and
// its title strip, then tests/paint/fixtures/<KindName>.json when that file exists.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/engine/runtime_snapshot.h"
#include "platform/clock.h"
#include "qv_carinfo/src/idealinputs.h"
#include "qv_carinfo/src/trackmap_geo.h"
#include "qv_carinfo/src/twitch_chat.h"
#include "qv_overlays/src/heart_rate.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/options.h"
#include "qv_overlays/src/overlay_kind.h"
#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/draw/draw2d.h"
#include "qv_overlays/src/paint/painter_state.h"
#include "tests/support/race_model.h"

namespace qvtest {

// The wall-clock time the sample documents are stamped against (2026-03-14T12:00:00Z, as the
// test clock starts).
inline constexpr std::int64_t kFixtureNowMs = 1773489600000;

// A clock that stands still at the time it is set to (install it with platform::SetClock).
class FixtureClock final : public platform::Clock {
 public:
  explicit FixtureClock(std::int64_t unix_ms = kFixtureNowMs) : ms_(unix_ms) {}
  std::chrono::system_clock::time_point UtcNow() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms_.load()));
  }
  std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms_.load()));
  }
  void set_unix_ms(std::int64_t unix_ms) { ms_.store(unix_ms); }

 private:
  std::atomic<std::int64_t> ms_;
};

// The race of the default fixtures: the scenario's race with `cars` entries (2 to 64: the pace
// car and cars - 1 racers) in two classes over 30 laps, the player starting seventh and not
// stopping.
RaceConfig FixtureRace(int cars);
// How far into that race the fixtures are taken: the leader on lap 5, the player early in a
// lap, in the pack.
inline constexpr double kFixtureRaceSeconds = 400.0;

// The snapshot of FixtureRace(cars) at kFixtureRaceSeconds.
omb::RuntimeSnapshot BusyRaceSnapshot(int cars = 24);

// Documents in the form the user interface pushes them, parsed by the real parsers.
std::string SampleChatJson(std::int64_t now_ms);
std::string SampleHeartRateJson(std::int64_t now_ms);
// The ideal inputs of the scenario's track (its racing line), with braking and full-throttle
// bands.
std::string SampleIdealInputsJson();

// Frames painted through the kind's state before the fixture's own frame, for kinds that read
// speeds from the change between frames: the fixture's snapshot played back over its last
// `seconds` (0 to 10) at 60 Hz. Every car in the world moves at its class's average lap speed,
// a car on pit road at most at the pit limit, a car in its stall not at all, the player's car at
// the snapshot's speed, and the slow car at `slow_kmh`. A fixture file's "slow_car" takes the
// nearest car ahead of the player on track (not on pit road, not the pace car) and puts it
// `ahead_m` metres ahead of the player at the fixture's moment.
struct FixtureLeadIn {
  double seconds = 0;  // 0: no lead-in
  std::int32_t slow_car_idx = -1;
  float slow_kmh = 0;
};

struct PaintFixture {
  qv::OverlayKind kind = qv::OverlayKind::Fuel;
  omb::RuntimeSnapshot snapshot = omb::MakeEmptyRuntimeSnapshot();
  std::shared_ptr<const qv::OverlayOptions> options = std::make_shared<const qv::OverlayOptions>();
  std::shared_ptr<const qv::trackmap_geo::TrackGeometry> geometry;
  std::shared_ptr<const qv::ChatState> chat;
  std::shared_ptr<const qv::HeartRateState> heart_rate;
  std::shared_ptr<const qv::idealinputs::IdealInputs> ideal_inputs;
  qv::host::OverlaySlot slot;
  float width = 0;
  float height = 0;
  bool edit = false;
  int cars = 24;  // the fixture race's entries (BuiltInPaintFixture's `cars`)
  FixtureLeadIn lead_in;
};

// The kind's fixture before any file: BusyRaceSnapshot(cars), the race's track geometry, the
// sample chat, heart-rate and ideal-inputs documents, base size, title shown, empty options.
PaintFixture BuiltInPaintFixture(qv::OverlayKind kind, std::int64_t now_ms = kFixtureNowMs,
                                 int cars = 24);

// The same with no data at all: the missing-value snapshot and no documents.
PaintFixture EmptyPaintFixture(qv::OverlayKind kind);

// Applies a fixture file's keys (see above). Returns an error text, or "".
std::string ApplyFixtureJson(PaintFixture& fixture, const nlohmann::json& file);

// Reads and applies a fixture file. Returns an error text, or "".
std::string ApplyFixtureFile(PaintFixture& fixture, const std::filesystem::path& path);

// Paints one frame of the fixture on `target` through paint::paint_overlay with `state` (the
// kind's bundle, kept across the frames of a sequence). The target is not cleared first.
void PaintFixtureFrame(qv::draw2d::Canvas& target, const PaintFixture& fixture,
                       qv::paint::PainterState& state);

// The lead-in's snapshots, oldest first (none without a lead-in); the fixture's own snapshot
// follows the last one 1/60 s later.
std::vector<omb::RuntimeSnapshot> LeadInSnapshots(const PaintFixture& fixture);

// Paints the lead-in's frames through `state` on a scratch canvas (drawing SVG documents as
// `svg_available` says), so that the fixture's own frame painted next with the same state sees
// the history a running overlay has.
void PaintFixtureLeadIn(const PaintFixture& fixture, qv::paint::PainterState& state,
                        bool svg_available);

// The frame a running overlay shows: the lead-in through a new state bundle of the fixture's
// kind, then the fixture's own frame recorded (drawing no SVG documents).
qv::draw2d::RecordingCanvas PaintFixtureRunningFrame(const PaintFixture& fixture);

// The folder of the per-kind fixture files in the source tree.
std::filesystem::path PaintFixtureDir();

// BuiltInPaintFixture, then <dir>/<KindName>.json when it exists. None with `error` set when the
// file cannot be read or applied.
std::optional<PaintFixture> DefaultPaintFixture(qv::OverlayKind kind, const std::filesystem::path& dir,
                                                std::string* error = nullptr,
                                                std::int64_t now_ms = kFixtureNowMs,
                                                int cars = 24);

}  // namespace qvtest
