// The JSON form of snapshots and fixtures that painter tests and the render tool read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/paint/paint.h"
#include "tests/support/paint_fixture.h"
#include "tests/support/snapshot_json.h"
#include "tests/support/snapshot_scenario.h"

namespace {
using nlohmann::json;

// Snapshots of 2, 24 and 64 cars go to JSON and back and must come out bit for bit. 64 is the
// largest array that gets through here; 65 cars are refused in MistakesAreNamedNotIgnored.
TEST(SnapshotJson, RoundTripKeepsEveryByte) {
  for (int cars : {2, 24, 64}) {
    const omb::RuntimeSnapshot s = qvtest::BusyRaceSnapshot(cars);
    std::string error;
    const auto back = qvtest::SnapshotFromJson(qvtest::SnapshotToJson(s), &error);
    ASSERT_TRUE(back) << error;
    // Compares raw bytes, not fields: a missing float is NaN and NaN never equals itself, so a
    // field-wise == would fail on a value that came back intact. The compare spans the whole
    // struct, unused car rows included.
    EXPECT_EQ(std::memcmp(&*back, &s, sizeof s), 0) << cars;
  }
}

TEST(SnapshotJson, NamedFieldsOverMissingValues) {
  // JSON has no literal for NaN or infinity, so null stands for NaN and the string "inf" for
  // infinity. The numbers used here (812.5, 0.5, 91.5) are exact in binary, which is why plain
  // EXPECT_EQ works on them.
  const json j = json::parse(R"({
    "session_time": 812.5, "delta": null, "brake_bias": "inf", "in_garage": true,
    "track_display_name": "Ring", "sector_start_pcts": [0, 0.5],
    "cars": [{"is_player": 1, "driver_name": "Ana Ruiz"}, {"car_idx": 9, "last_lap_time": 91.5}]
  })");
  std::string error;
  const auto s = qvtest::SnapshotFromJson(j, &error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(s->session_time, 812.5);
  EXPECT_TRUE(std::isnan(s->delta));
  EXPECT_TRUE(std::isinf(s->brake_bias));
  EXPECT_EQ(s->in_garage, 1);
  EXPECT_EQ(omb::SnapshotText(s->track_display_name), "Ring");
  EXPECT_EQ(s->sector_start_pcts[1], 0.5f);
  // The JSON never names car_count; it follows from the length of the "cars" array.
  EXPECT_EQ(s->car_count, 2);
  EXPECT_EQ(s->cars[0].car_idx, 0);  // its place in the array
  EXPECT_EQ(s->cars[0].is_player, 1);
  EXPECT_EQ(omb::SnapshotText(s->cars[0].driver_name), "Ana Ruiz");
  EXPECT_EQ(s->cars[0].irating, -1);  // missing value of a car
  EXPECT_EQ(s->cars[1].car_idx, 9);
  EXPECT_EQ(s->cars[1].last_lap_time, 91.5f);
  // Fields not named keep their missing values.
  EXPECT_EQ(s->player_car_idx, -1);
  EXPECT_TRUE(std::isnan(s->session_time_remain));
}

TEST(SnapshotJson, MistakesAreNamedNotIgnored) {
  // Each text holds one mistake, and error_part is what the message must mention. 4000000000 is
  // above the 32-bit signed maximum of 2147483647, 300 does not fit a byte, and driver_name
  // belongs to a car, not to the top level. A mistake inside a car is reported with its row, as in
  // cars[0].lap.
  const struct {
    const char* text;
    const char* error_part;
  } cases[] = {
      {R"({"sesion_time": 1})", "sesion_time"},
      {R"({"gear": 2.5})", "gear"},
      {R"({"gear": 4000000000})", "gear"},
      {R"({"in_garage": 300})", "in_garage"},
      {R"({"driver_name": "x"})", "driver_name"},
      {R"({"track_display_name": 5})", "track_display_name"},
      {R"({"sector_start_pcts": [1,2,3,4,5,6,7,8,9,10,11,12,13]})", "sector_start_pcts"},
      {R"({"cars": [{"lap": "3"}]})", "cars[0].lap"},
      {R"({"cars": 3})", "cars"},
      {R"([1, 2])", "object"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(qvtest::SnapshotFromJson(json::parse(c.text), &error)) << c.text;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.text << " -> " << error;
  }
  // Empty objects are valid cars that keep their missing values, so only the count of 65 can cause
  // the refusal. The error argument is left out here, which the reader allows.
  json many = {{"cars", json::array()}};
  for (int i = 0; i < 65; ++i) many["cars"].push_back(json::object());
  EXPECT_FALSE(qvtest::SnapshotFromJson(many));
}

TEST(PaintFixture, FixtureFileChangesOnlyWhatItNames) {
  // The size and car count checked first are the baseline that the later checks compare with:
  // width goes from 200 to 300 because the JSON names it, while height stays at 300 because it
  // doesn't.
  qvtest::PaintFixture f = qvtest::BuiltInPaintFixture(qv::OverlayKind::Radar);
  ASSERT_TRUE(f.geometry && f.chat && f.heart_rate && f.ideal_inputs);
  EXPECT_EQ(f.width, 200);
  EXPECT_EQ(f.height, 300);
  EXPECT_EQ(f.snapshot.car_count, 24);
  const auto error = qvtest::ApplyFixtureJson(f, json::parse(R"({
    "snapshot": {"in_garage": 1}, "options": {"bgOpacity": 0.5},
    "slot": {"show_header": false, "font_scale": 1.5}, "width": 300, "chat": null
  })"));
  ASSERT_EQ(error, "");
  EXPECT_EQ(f.snapshot.in_garage, 1);
  EXPECT_EQ(f.snapshot.car_count, 24);  // the race is still there
  EXPECT_EQ(qv::overlay_option_f64(*f.options, "bgOpacity", 0), 0.5);
  EXPECT_EQ(f.slot.show_header, 0);
  EXPECT_EQ(f.slot.font_scale, 1.5f);
  EXPECT_EQ(f.width, 300);
  EXPECT_EQ(f.height, 300);
  // An explicit null takes the chat away, whereas geometry, which the JSON doesn't mention, stays.
  // Null and absent are therefore different requests.
  EXPECT_FALSE(f.chat);
  EXPECT_TRUE(f.geometry);

  // An unknown key is refused, so a typing slip can't silently leave the default in place. A
  // geometry without points is refused as well.
  EXPECT_NE(qvtest::ApplyFixtureJson(f, json::parse(R"({"widht": 3})")), "");
  EXPECT_NE(qvtest::ApplyFixtureJson(f, json::parse(R"({"geometry": {"points": []}})")), "");
}

// A kind that reads car speeds from successive frames sees none in one frame; the fixture's
// lead-in plays its snapshot back over the last second, the slow car at its own speed.
TEST(PaintFixture, LeadInGivesTheSpeedsOfSuccessiveFrames) {
  std::string error;
  auto f = qvtest::DefaultPaintFixture(qv::OverlayKind::SlowCarAhead, qvtest::PaintFixtureDir(), &error);
  ASSERT_TRUE(f) << error;
  // A reference into the fixture, and slow and player below point into the same array, so f must
  // not be changed or replaced while they are in use.
  const omb::RuntimeSnapshot& end = f->snapshot;
  const double length = end.track_length_m;
  ASSERT_GE(f->lead_in.slow_car_idx, 0);
  const omb::SnapshotCar* slow = nullptr;
  const omb::SnapshotCar* player = nullptr;
  // slow_car_idx is a car_idx, not a row of the array, so the car has to be searched for.
  for (int i = 0; i < end.car_count; ++i) {
    if (end.cars[i].car_idx == f->lead_in.slow_car_idx) slow = &end.cars[i];
    if (end.cars[i].is_player != 0) player = &end.cars[i];
  }
  ASSERT_TRUE(slow && player);
  // Distance from b forward to a, wrapped at the start line. With a = 0.02 and b = 0.98 the sum is
  // 0.04, so a car just past the line counts as 4 % of a lap ahead, not 96 % behind.
  auto ahead_m = [length](float a, float b) { return std::fmod(a - b + 1.0f, 1.0f) * length; };
  EXPECT_NEAR(ahead_m(slow->lap_dist_pct, player->lap_dist_pct), 120.0, 0.01);

  const std::vector<omb::RuntimeSnapshot> frames = qvtest::LeadInSnapshots(*f);
  // Sixty frames at 1/60 s span from one second before the snapshot to one step before it. The
  // snapshot itself is not among them; it is the frame painted after the lead-in. The size is
  // asserted because front() and back() need a non-empty vector.
  ASSERT_EQ(frames.size(), 60u);
  EXPECT_DOUBLE_EQ(frames.front().session_time, end.session_time - 1.0);
  EXPECT_DOUBLE_EQ(frames.back().session_time, end.session_time - 1.0 / 60.0);
  // A second earlier: the slow car 30 km/h back, the player at its speed, so 120 m more apart
  // less the closing speed (the player's car record and the snapshot's own fraction alike).
  const std::size_t slow_row = static_cast<std::size_t>(slow - end.cars);
  // Rows of the final snapshot are used to index the earlier one, so the lead-in has to keep the
  // cars in the same order.
  const std::size_t player_row = static_cast<std::size_t>(player - end.cars);
  const omb::RuntimeSnapshot& first = frames.front();
  // Distance covered in the one second between the two frames: 30 km/h / 3.6 = 8.33 m.
  EXPECT_NEAR(ahead_m(end.cars[slow_row].lap_dist_pct, first.cars[slow_row].lap_dist_pct), 30 / 3.6, 0.01);
  EXPECT_NEAR(ahead_m(end.player_lap_dist_pct, first.player_lap_dist_pct), end.speed_kmh / 3.6, 0.01);
  EXPECT_EQ(first.player_lap_dist_pct, first.cars[player_row].lap_dist_pct);

  // Paints the final frame with a new state bundle and looks for the exact warning text. Because
  // the bundle starts empty, a speed can only come from the lead-in frames painted through it;
  // without them there is no earlier position to measure from and no warning.
  const auto warning_after = [&](bool lead_in) {
    qv::paint::PainterState state(qv::OverlayKind::SlowCarAhead);
    if (lead_in) qvtest::PaintFixtureLeadIn(*f, state, false);
    qv::draw2d::RecordingCanvas canvas;
    qvtest::PaintFixtureFrame(canvas, *f, state);
    const auto texts = canvas.texts();
    return std::find(texts.begin(), texts.end(), "SLOW CAR \u00B7 120m") != texts.end();
  };
  EXPECT_TRUE(warning_after(true));
  EXPECT_FALSE(warning_after(false));

  // Mistakes are named.
  for (const char* bad : {R"({"lead_in": {"seconds": 11}})", R"({"lead_in": {"slow_car": {"ahead_m": 5, "kmh": 3}}})",
                          R"({"lead_in": {"seconds": 1, "slow_car": {"ahead_m": -1, "kmh": 3}}})",
                          R"({"lead_in": {"seconds": 1, "slow_car": {"ahead": 5, "kmh": 3}}})",
                          R"({"lead_in": {"seconds": 1, "fast_car": {}}})"}) {
    // A new fixture for each bad text, so nothing an earlier one applied can affect the next
    // result.
    qvtest::PaintFixture g = qvtest::BuiltInPaintFixture(qv::OverlayKind::SlowCarAhead);
    EXPECT_NE(qvtest::ApplyFixtureJson(g, json::parse(bad)), "") << bad;
  }
}

// Every kind's default fixture loads and paints a few frames in a row through one state
// bundle, with and without its data, the title (when shown) first.
TEST(PaintFixture, EveryKindsDefaultFixturePaintsFrameAfterFrame) {
  for (std::size_t k = 0; k < qv::kOverlayKindCount; ++k) {
    const auto kind = static_cast<qv::OverlayKind>(k);
    std::string error;
    auto f = qvtest::DefaultPaintFixture(kind, qvtest::PaintFixtureDir(), &error);
    ASSERT_TRUE(f) << qv::overlay_kind_name(kind) << ": " << error;
    for (bool empty : {false, true}) {
      if (empty) *f = qvtest::EmptyPaintFixture(kind);
      // The pass without data gets its own bundle, so it can't draw on records left by the pass
      // with data.
      qv::paint::PainterState state(kind);
      for (int frame = 0; frame < 3; ++frame) {
        qv::draw2d::RecordingCanvas canvas;
        qvtest::PaintFixtureFrame(canvas, *f, state);
        // Moves the clock on by one 60 Hz step so that the painter sees successive frames. It
        // stands before the garage cover's continue, which would otherwise skip it.
        f->snapshot.session_time += 1.0 / 60.0;
        if (kind == qv::OverlayKind::GarageCover && empty) {
          EXPECT_TRUE(canvas.ops().empty());  // outside the garage, not editing
          continue;
        }
        EXPECT_FALSE(canvas.ops().empty()) << qv::overlay_kind_name(kind);
        // In their default windows (64 and 50 px tall) the title strip of SectorDelta and
        // SlowCarAhead gives way to their value.
        const bool title_gives_way =
            kind == qv::OverlayKind::SectorDelta || kind == qv::OverlayKind::SlowCarAhead;
        if (f->slot.show_header && !title_gives_way) {
          const auto texts = canvas.texts();
          ASSERT_FALSE(texts.empty()) << qv::overlay_kind_name(kind);
          EXPECT_EQ(texts.front(), qv::paint::OVERLAY_TITLE_TEXT[k].english)
              << qv::overlay_kind_name(kind);
        } else if (f->slot.show_header) {
          const auto texts = canvas.texts();
          // The strip is asked for but gives way, so the title must be absent altogether, not just
          // moved behind other texts.
          EXPECT_EQ(std::count(texts.begin(), texts.end(), qv::paint::OVERLAY_TITLE_TEXT[k].english), 0)
              << qv::overlay_kind_name(kind);
        }
      }
    }
  }
}

}  // namespace
