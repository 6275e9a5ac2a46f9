// Frame reads through a real shared-memory object written by the fake simulator.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "capture/sim/sim_reader.h"
#include "tests/support/sim_image.h"

namespace {

using qvtest::FakeSimulator;
using qvtest::SimImage;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const char* const kRaceText =
    "WeekendInfo:\n"
    " TrackName: spa\n"
    " TrackDisplayName: Circuit de Spa\n"
    " TrackLength: 7.00 km\n"
    " TrackID: 163\n"
    "SessionInfo:\n"
    " Sessions:\n"
    " - SessionNum: 0\n"
    "   SessionType: Race\n"
    "   SessionName: RACE\n"
    "DriverInfo:\n"
    " DriverCarIdx: 3\n"
    " Drivers:\n"
    " - CarIdx: 3\n"
    "   UserName: Ana Lopez\n"
    "   UserID: 42\n"
    " - CarIdx: 7\n"
    "   UserName: Bo\n"
    "   UserID: 43\n";

class FrameReadTest : public ::testing::Test {
 protected:
  // Publishes the image and reads one fresh frame.
  omb::SimFrame Read() {
    sim_.Publish(image_);
    omb::SimFrame frame;
    frame.process_running = true;
    EXPECT_TRUE(reader_.ReadFrame(frame));
    return frame;
  }

  SimImage image_;
  FakeSimulator sim_;
  omb::SimReader reader_{sim_.ReaderConfig()};
};

TEST_F(FrameReadTest, FailedReadLeavesTheFrameAlone) {
  omb::SimReader absent(omb::SimReaderConfig{"/qvtest-no-such-memory", "/qvtest-none", {}, {}, {}});
  omb::SimFrame frame;
  frame.lap = 9;
  EXPECT_FALSE(absent.ReadFrame(frame));
  EXPECT_EQ(frame.lap, 9);
  EXPECT_FALSE(frame.connected);

  image_.SetInt(4, 0);  // status: not live
  sim_.Publish(image_);
  EXPECT_FALSE(reader_.ReadFrame(frame));
  EXPECT_EQ(reader_.view(), nullptr);
  image_.SetInt(4, 1);
  image_.SetInt(52, -1);  // every buffer offset outside the view
  image_.SetInt(68, -1);
  image_.SetInt(84, -1);
  sim_.Publish(image_);
  EXPECT_FALSE(reader_.ReadFrame(frame));
  EXPECT_EQ(frame, [] {
    omb::SimFrame f;
    f.lap = 9;
    return f;
  }());
}

TEST_F(FrameReadTest, ShrunkMemoryIsDroppedInsteadOfFaulting) {
  Read();
  ASSERT_NE(reader_.view(), nullptr);
  ASSERT_TRUE(sim_.object().Resize(4096));
  omb::SimFrame frame;
  EXPECT_FALSE(reader_.ReadFrame(frame));
  EXPECT_EQ(reader_.view(), nullptr);
}

TEST_F(FrameReadTest, ReadsTheChosenBufferOnly) {
  image_.AddVar("Speed", omb::kSimFloat);
  image_.SetIn(0, "Speed", 10);
  image_.SetIn(1, "Speed", 20);
  image_.SetIn(2, "Speed", 30);
  image_.SetBufferTick(0, 50);
  image_.SetBufferTick(1, 52);
  image_.SetBufferTick(2, 51);
  EXPECT_DOUBLE_EQ(Read().speed_kmh, 30 * 3.6);
}

TEST_F(FrameReadTest, ScalarConversions) {
  struct Case {
    const char* name;
    double value;
    std::int32_t type;
    std::function<void(const omb::SimFrame&)> check;
  };
  using F = const omb::SimFrame&;
  const Case cases[] = {
      // Lap 0 with no fraction published (0): the simulator's blank tick.
      {"Lap", 0, omb::kSimInt, [](F f) { EXPECT_TRUE(f.lap == 1 && f.lap_blank); }},
      {"Lap", -1, omb::kSimInt, [](F f) { EXPECT_TRUE(f.lap == 1 && f.lap_blank); }},
      {"Lap", 7.5, omb::kSimFloat, [](F f) { EXPECT_EQ(f.lap, 8); }},
      {"Lap", kNaN, omb::kSimFloat, [](F f) { EXPECT_TRUE(f.lap == 1 && f.lap_blank); }},
      {"LapDistPct", 0, omb::kSimFloat, [](F f) { EXPECT_FALSE(f.lap_blank); }},
      {"Lap", 1e12, omb::kSimDouble, [](F f) { EXPECT_EQ(f.lap, 2147483647); }},
      {"Gear", -1e30, omb::kSimFloat, [](F f) { EXPECT_EQ(f.gear, -2147483647 - 1); }},
      {"Gear", -1.5, omb::kSimFloat, [](F f) { EXPECT_EQ(f.gear, -2); }},
      {"TrackWetness", 0, omb::kSimInt, [](F f) { EXPECT_FALSE(f.track_wetness); }},
      {"TrackWetness", 1, omb::kSimInt, [](F f) { EXPECT_EQ(f.track_wetness, 0.0); }},
      {"TrackWetness", 4, omb::kSimInt, [](F f) { EXPECT_EQ(f.track_wetness, 0.5); }},
      {"TrackWetness", 7, omb::kSimInt, [](F f) { EXPECT_EQ(f.track_wetness, 1.0); }},
      {"TrackWetness", 8, omb::kSimInt, [](F f) { EXPECT_FALSE(f.track_wetness); }},
      {"Precipitation", 1.3, omb::kSimFloat, [](F f) { EXPECT_EQ(f.precipitation, 1.0); }},
      {"Precipitation", -0.2, omb::kSimFloat, [](F f) { EXPECT_EQ(f.precipitation, 0.0); }},
      {"Precipitation", kNaN, omb::kSimFloat, [](F f) { EXPECT_EQ(f.precipitation, 0.0); }},
      {"PlayerCarMyIncidentCount", -1, omb::kSimInt, [](F f) { EXPECT_FALSE(f.incident_count); }},
      {"PlayerCarMyIncidentCount", 4, omb::kSimInt, [](F f) { EXPECT_EQ(f.incident_count, 4); }},
      {"EngineWarnings", 4294967295.0, omb::kSimBitField,
       [](F f) { EXPECT_EQ(f.engine_warnings, 0xFFFFFFFFu); }},
      {"EngineWarnings", -3, omb::kSimInt, [](F f) { EXPECT_EQ(f.engine_warnings, 0u); }},
      {"SessionFlags", 2147483648.0 + 4, omb::kSimBitField,
       [](F f) { EXPECT_EQ(f.session_flags, 2147483652.0); }},
      {"SessionLapsRemain", 12.4, omb::kSimFloat, [](F f) { EXPECT_EQ(f.session_laps_remain, 12); }},
      {"SessionLapsTotal", kNaN, omb::kSimFloat, [](F f) { EXPECT_FALSE(f.session_laps_total); }},
      {"SessionTimeRemain", kNaN, omb::kSimDouble, [](F f) { EXPECT_FALSE(f.session_time_remain); }},
      {"Skies", 2.5, omb::kSimFloat, [](F f) { EXPECT_EQ(f.skies, "3"); }},
      {"IsOnTrackCar", 1, omb::kSimBool, [](F f) { EXPECT_TRUE(f.on_track && f.on_track_car); }},
      {"IsOnTrack", 1, omb::kSimBool, [](F f) { EXPECT_TRUE(f.on_track && !f.on_track_car); }},
      {"Steering", 0.3, omb::kSimFloat, [](F f) { EXPECT_FLOAT_EQ(f.steering, 0.3); }},
      {"LonAccel", 2.0, omb::kSimFloat, [](F f) { EXPECT_EQ(f.long_accel, 2.0); }},
      {"PlayerCarClassPosition", 0, omb::kSimInt, [](F f) { EXPECT_EQ(f.class_position, -1); }},
      {"RadioTransmitCarIdx", 12, omb::kSimInt, [](F f) { EXPECT_EQ(f.radio_transmit_car_idx, 12); }},
  };
  std::int32_t layout = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
    image_ = SimImage();
    // A new variable layout comes with a new session-info counter, as from the simulator.
    image_.SetInt(12, ++layout);
    image_.Put(c.name, c.value, c.type);
    c.check(Read());
  }
  // Lap 0 with the car somewhere in the lap is a lap 0 being driven, not the blank tick.
  image_ = SimImage();
  image_.SetInt(12, ++layout);
  image_.Put("Lap", 0, omb::kSimInt);
  image_.Put("LapDistPct", 0.3, omb::kSimFloat);
  EXPECT_FALSE(Read().lap_blank);
  // Nothing published: every default stands.
  image_ = SimImage();
  image_.SetInt(12, ++layout);
  omb::SimFrame expected;
  expected.process_running = true;
  expected.connected = true;
  expected.observing = true;  // not in the car and not in the garage
  expected.observe_focus_idx = -1;  // no camera car: the player's (unknown) car
  expected.context.session_num = -1;
  EXPECT_EQ(Read(), expected);
}

TEST_F(FrameReadTest, DeltasFollowTheirOkFlags) {
  image_.Put("LapDeltaToBestLap", 0.25);
  image_.Put("LapDeltaToBestLap_OK", 0, omb::kSimBool);
  image_.Put("LapDeltaToOptimalLap", -0.5);
  omb::SimFrame f = Read();
  EXPECT_FALSE(f.delta_to_best);
  EXPECT_EQ(f.delta_to_optimal, -0.5);
  image_.Set("LapDeltaToBestLap_OK", 1);
  EXPECT_EQ(Read().delta_to_best, 0.25);
}

TEST_F(FrameReadTest, TyresAverageTheReadableTreadValues) {
  image_.Put("LFwearL", 0.9);
  image_.Put("LFwearM", kNaN);
  image_.Put("LFWearR", 0.8);
  image_.Put("RFwear", 0.7);         // no tread values: the single one
  image_.Put("LRTireTempL", 80);
  image_.Put("LRtemp", 75);          // no middle: the single temperature
  image_.Put("RRtempCM", 90);
  image_.Put("RRTyreTemp", 70);
  const omb::SimFrame f = Read();
  EXPECT_DOUBLE_EQ(*f.tyre_wear_lf, 0.85);
  EXPECT_EQ(f.tyre_wear_rf, 0.7);
  EXPECT_FALSE(f.tyre_wear_lr);
  EXPECT_EQ(f.tyre_temp_lr_l, 80);
  EXPECT_EQ(f.tyre_temp_lr_m, 75);
  EXPECT_FALSE(f.tyre_temp_lr_r);
  EXPECT_EQ(f.tyre_temp_rr_m, 90);
}

TEST_F(FrameReadTest, PositionFromCoordinatesOrProjectedLatLon) {
  image_.Put("Lat", 0);
  image_.Put("Lon", 0);
  omb::SimFrame f = Read();
  EXPECT_FALSE(f.pos_x);
  EXPECT_FALSE(f.pos_z);
  image_.Set("Lat", 1);
  f = Read();
  EXPECT_DOUBLE_EQ(*f.pos_x, 0);
  EXPECT_NEAR(*f.pos_z, 111319.49, 0.01);
  EXPECT_EQ(f.pos_y, 0);
  image_.Put("PlayerCarPosZ", 5);
  f = Read();
  EXPECT_FALSE(f.pos_x);
  EXPECT_EQ(f.pos_z, 5);
}

TEST_F(FrameReadTest, PlayerIndexFromEitherVariableAndBoundsChecked) {
  image_.Put("PlayerCarIdx", -1, omb::kSimInt);
  image_.Put("DriverCarIdx", 5, omb::kSimInt);
  image_.AddVar("CarIdxPosition", omb::kSimInt, 64);
  image_.AddVar("CarIdxTireCompound", omb::kSimInt, 64);  // the simulator's spelling
  image_.Set("CarIdxPosition", 4, 5);
  image_.Set("CarIdxTireCompound", 2, 5);
  omb::SimFrame f = Read();
  EXPECT_EQ(f.context.player_car_idx, 5);
  EXPECT_EQ(f.context.driver_car_idx, 5);
  EXPECT_EQ(f.position, 4);
  EXPECT_EQ(f.tyre_compound, "2");
  // An index far outside every array reads nothing and does not fault.
  image_.Set("DriverCarIdx", 1e9);
  f = Read();
  EXPECT_EQ(f.context.player_car_idx, 1000000000);
  EXPECT_EQ(f.position, -1);
  EXPECT_EQ(f.tyre_compound, "");
}

TEST_F(FrameReadTest, CarListSlotsAndPushToPass) {
  image_.Put("PlayerCarIdx", 2, omb::kSimInt);
  image_.AddVar("CarIdxLap", omb::kSimInt, 64);
  image_.AddVar("CarIdxEstTime", omb::kSimFloat, 80);
  image_.AddVar("CarIdxP2P_Count", omb::kSimInt, 64);
  image_.AddVar("CarIdxSessionFlags", omb::kSimBitField, 64);
  for (int i = 0; i < 80; ++i) image_.Set("CarIdxEstTime", -1, i);
  for (int i = 0; i < 64; ++i) image_.Set("CarIdxLap", -1, i);
  image_.Set("CarIdxEstTime", 0, 1);  // est_time 0 alone is listed
  image_.Set("CarIdxLap", 3, 2);
  image_.Set("CarIdxLap", 0, 63);
  image_.Set("CarIdxEstTime", 5, 70);  // beyond slot 64: never read
  image_.Set("CarIdxSessionFlags", 4294967295.0, 2);
  image_.Set("CarIdxP2P_Count", 300000000, 2);
  image_.Set("CarIdxP2P_Count", 20000, 1);
  image_.Set("CarIdxP2P_Count", 3, 63);
  omb::SimFrame f = Read();
  ASSERT_EQ(f.cars.size(), 3u);
  EXPECT_EQ(f.cars[0].car_idx, 1);
  EXPECT_EQ(f.cars[0].est_time, 0);
  EXPECT_EQ(f.cars[1].car_idx, 2);
  EXPECT_EQ(f.cars[1].lap, 3);
  EXPECT_EQ(f.cars[1].session_flags, 0xFFFFFFFFu);
  EXPECT_EQ(f.cars[2].car_idx, 63);
  EXPECT_EQ(f.cars[0].p2p_count, 100000);
  EXPECT_EQ(f.cars[1].p2p_count, 2147483640);  // the player
  EXPECT_EQ(f.cars[2].p2p_count, 30);
  for (double n : {0.0, -2.0, kNaN}) {
    image_.Set("CarIdxP2P_Count", n, 2);
    EXPECT_EQ(Read().cars[1].p2p_count, 0) << n;
  }
  image_.Set("CarIdxP2P_Count", 3, 2);
  EXPECT_EQ(Read().cars[1].p2p_count, 30);
}

TEST_F(FrameReadTest, PitRoadFallsBackToThePlayersCar) {
  image_.Put("PlayerCarIdx", 1, omb::kSimInt);
  image_.AddVar("CarIdxLap", omb::kSimInt, 4);
  image_.AddVar("CarIdxOnPitRoad", omb::kSimBool, 4);
  image_.Set("CarIdxOnPitRoad", 1, 1);
  EXPECT_TRUE(Read().on_pit_road);
  image_.Put("OnPitRoad", 0, omb::kSimBool);
  EXPECT_FALSE(Read().on_pit_road);
}

TEST_F(FrameReadTest, ObservingTakesTheWatchedCarsInputs) {
  image_.Put("PlayerCarIdx", 4, omb::kSimInt);
  image_.Put("CamCarIdx", -1, omb::kSimInt);
  omb::SimFrame f = Read();
  EXPECT_TRUE(f.observing);
  EXPECT_EQ(f.observe_cam_idx, -1);
  EXPECT_EQ(f.observe_focus_idx, 4);

  image_.Set("CamCarIdx", 6);
  image_.AddVar("CarIdxGear", omb::kSimInt, 8);
  image_.AddVar("CarIdxRPM", omb::kSimFloat, 8);
  image_.AddVar("CarIdxSteer", omb::kSimFloat, 8);
  image_.Set("CarIdxGear", 3, 6);
  image_.Set("CarIdxRPM", 7000, 6);
  image_.Set("CarIdxSteer", -0.25, 6);
  f = Read();
  EXPECT_EQ(f.observe_focus_idx, 6);
  EXPECT_EQ(f.gear, 3);
  EXPECT_EQ(f.rpm, 7000);
  EXPECT_EQ(f.steering, -0.25);

  // In the car: not observing, nothing replaced.
  image_.Put("IsOnTrackCar", 1, omb::kSimBool);
  f = Read();
  EXPECT_FALSE(f.observing);
  EXPECT_EQ(f.observe_cam_idx, omb::kNoCameraCar);
  EXPECT_EQ(f.gear, 0);
  // A replay observes even from the car.
  image_.Put("ReplayPlaySpeed", -2, omb::kSimInt);
  EXPECT_TRUE(Read().replay_active);
  image_.Put("IsReplayPlaying", 0, omb::kSimBool);
  EXPECT_FALSE(Read().replay_active);
}

TEST_F(FrameReadTest, SessionInfoIsParsedWithTheCatalogue) {
  image_.Put("SessionNum", 0, omb::kSimInt);
  image_.AddVar("Speed\xB5", omb::kSimFloat, 1, "m/s", "Caf\xE9");
  image_.SetSessionInfo(std::string(kRaceText) + "   UserName: Jos\xE9\n", 1);
  const omb::SimFrame f = Read();
  EXPECT_EQ(f.context.track_display_name, "Circuit de Spa");
  EXPECT_EQ(f.context.session_type, "Race");
  ASSERT_EQ(f.context.drivers.size(), 2u);
  EXPECT_EQ(f.context.drivers[1].user_name, "Jos\xC3\xA9");  // the text was Latin-1
  EXPECT_EQ(f.context.player_car_idx, 3);
  EXPECT_EQ(reader_.raw_session_info().find("Jos\xC3\xA9"), reader_.raw_session_info().size() - 6);
  const auto catalogue = nlohmann::json::parse(f.context.available_variables_json);
  ASSERT_EQ(catalogue.size(), 2u);
  EXPECT_EQ(catalogue[1]["name"], "Speed\xC2\xB5");
  EXPECT_EQ(catalogue[1]["description"], "Caf\xC3\xA9");
}

TEST_F(FrameReadTest, EmptySessionInfoGivesTheDefaultContextWithTheSessionNumber) {
  image_.Put("SessionNum", 2, omb::kSimInt);
  image_.SetSessionInfo("", 5);
  omb::SimFrame f = Read();
  omb::SessionContext expected;
  expected.session_num = 2;
  EXPECT_EQ(f.context, expected);
  // A session-info offset outside the view is an empty text, not a read outside it.
  image_.SetInt(20, static_cast<std::int32_t>(omb::kSimMemorySize) - 10);
  image_.SetInt(16, 11);
  EXPECT_EQ(Read().context, expected);
}

TEST_F(FrameReadTest, WatchedCarSpeedEstimate) {
  image_.SetSessionInfo(kRaceText, 1);  // 7 km track
  image_.Put("SessionTime", 100.0);
  image_.Put("CamCarIdx", 7, omb::kSimInt);
  image_.AddVar("CarIdxLapDistPct", omb::kSimDouble, 8);
  const double len = 7000;
  // Steps of 0.125 s, exact in binary.
  struct Step {
    double time, pct, expected;  // expected -1: the smoothed crossing of the line
  } steps[] = {
      {100.0, 0.500, 0},                                                 // learns
      {100.125, 0.501, 0.001 * len / 0.125 * 3.6},                       // 201.6
      {100.25, 0.5025, 0.7 * 201.6 + 0.3 * (0.0015 * len / 0.125 * 3.6)},  // smoothed
      {101.25, 0.6, 0},    // dt of exactly 1 s: no estimate, but it learns
      {101.375, 0.4, 0},   // backwards: no estimate
      {101.5, 0.999, 0},   // more than half a lap: no estimate
      {101.625, 0.001, -1},  // over the line: 0.002 of a lap
  };
  double smoothed = 0;
  for (const Step& s : steps) {
    image_.Set("SessionTime", s.time);
    image_.Set("CarIdxLapDistPct", s.pct, 7);
    const double v = Read().speed_kmh;
    if (s.expected < 0) {
      EXPECT_NEAR(v, 0.7 * smoothed + 0.3 * (0.002 * len / 0.125 * 3.6), 1e-6) << s.time;
    } else {
      EXPECT_NEAR(v, s.expected, 1e-6) << s.time;
    }
    if (v > 0) smoothed = v;
  }
  // Reported speed resets the estimator: the next read only learns.
  image_.Put("Speed", 10.0);
  image_.Set("SessionTime", 101.75);
  EXPECT_DOUBLE_EQ(Read().speed_kmh, 36);
  image_.Set("Speed", 0);
  image_.Set("SessionTime", 101.875);
  image_.Set("CarIdxLapDistPct", 0.01, 7);
  EXPECT_EQ(Read().speed_kmh, 0);
}

// The simulator's object shrunk by another process in the middle of a read: a failed read
// and a fresh connection, not SIGBUS.
TEST_F(FrameReadTest, ObjectShrunkDuringTheReadIsAFailedRead) {
  image_.Put("SessionNum", 0, omb::kSimInt);  // read from the data buffer after the text
  image_.SetSessionInfo(kRaceText, 1);
  sim_.Publish(image_);
  omb::SimReaderConfig config = sim_.ReaderConfig();
  bool shrink = true;
  config.after_session_info_copy = [&] {
    if (shrink) { ASSERT_TRUE(sim_.object().Resize(4096)); }
  };
  omb::SimReader reader(config);
  omb::SimFrame frame;
  frame.process_running = true;
  EXPECT_FALSE(reader.ReadFrame(frame));
  EXPECT_EQ(reader.view(), nullptr);
  EXPECT_FALSE(frame.connected);
  EXPECT_TRUE(frame.context.drivers.empty());

  // Grown back, the next read connects again.
  shrink = false;
  ASSERT_TRUE(sim_.object().Resize(omb::kSimMemorySize));
  sim_.Publish(image_);
  omb::SimFrame again;
  ASSERT_TRUE(reader.ReadFrame(again));
  EXPECT_EQ(again.context.drivers.size(), 2u);
}

TEST_F(FrameReadTest, TextCopiedWhileTheCounterMovesIsNotTaken) {
  image_.SetSessionInfo(kRaceText, 1);
  sim_.Publish(image_);
  // The simulator announces a new text right after the reader copied the old one.
  std::int32_t counter = 1;
  bool move_counter = true;
  omb::SimReaderConfig config = sim_.ReaderConfig();
  config.after_session_info_copy = [&] {
    if (!move_counter) return;
    ++counter;
    std::memcpy(sim_.memory() + omb::kSimSessionInfoUpdateOffset, &counter, sizeof counter);
  };
  omb::SimReader reader(config);
  for (int i = 0; i < 3; ++i) {
    omb::SimFrame frame;
    ASSERT_TRUE(reader.ReadFrame(frame));
    EXPECT_TRUE(frame.context.drivers.empty()) << "read " << i;
  }
  // Once the counter rests, the text is taken.
  move_counter = false;
  omb::SimFrame frame;
  ASSERT_TRUE(reader.ReadFrame(frame));
  EXPECT_EQ(frame.context.drivers.size(), 2u);
}

}  // namespace

namespace {

// The simulator rewrites the text in place, front to back, and raises the counter once it is
// whole. A reader that copies while the rewrite is under way (the writer paused at `stall`,
// going on while the reader finishes) holds the front of the new text and the back of the old
// one: that copy is never taken, and the new text is taken once the counter is raised.
TEST_F(FrameReadTest, TextCopiedWhileRewrittenInPlaceIsNotTaken) {
  const std::string old_text = kRaceText;
  std::string longer = old_text;
  longer.replace(longer.find("Ana Lopez"), 9, "Carla Mendes-Oyelaran");
  longer.replace(longer.find("UserName: Bo"), 12, "UserName: Dmitri Volkonsky");
  std::string shorter = old_text;
  shorter.replace(shorter.find("Ana Lopez"), 9, "Cy");
  shorter.replace(shorter.find("Circuit de Spa"), 14, "Spa");
  struct Case {
    const char* name;
    std::string new_text;
    std::size_t stall;  // bytes of the new text written when the reader copies
  };
  const Case cases[] = {
      {"paused in the roster", longer, longer.find("Mendes") + 2},
      {"paused past the old end", longer, old_text.size() + 4},
      {"new text whole, old end not yet cleared", shorter, shorter.size()},
      {"paused in the first line", shorter, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.stall, c.new_text.size() + 1);
    FakeSimulator sim;
    SimImage image;
    image.SetSessionInfo(old_text, 1);
    sim.Publish(image);
    char* area = reinterpret_cast<char*>(sim.memory()) + SimImage::kSessionInfoOffset;
    // The rewrite is under way before the reader copies (the bytes before `stall`), and goes
    // on while it finishes (the rest, then the old text's end cleared).
    bool resume = false;
    omb::SimReaderConfig config = sim.ReaderConfig();
    config.after_session_info_copy = [&] {
      if (!resume) return;
      resume = false;
      const std::size_t end = c.new_text.size();
      std::memcpy(area + c.stall, c.new_text.data() + c.stall, end - c.stall);
      std::memset(area + end, 0, old_text.size() > end ? old_text.size() - end + 1 : 1);
    };
    omb::SimReader reader(config);
    omb::SimFrame first;
    first.process_running = true;
    ASSERT_TRUE(reader.ReadFrame(first));
    ASSERT_EQ(reader.raw_session_info(), old_text);

    // Counter 2 announces a text the reader has not read yet (the same bytes here), and the
    // writer starts on the next one, in place, before the reader gets to it.
    const std::int32_t two = 2;
    std::memcpy(sim.memory() + omb::kSimSessionInfoUpdateOffset, &two, sizeof two);
    std::memcpy(area, c.new_text.data(), c.stall);
    resume = true;
    omb::SimFrame during;
    during.process_running = true;
    ASSERT_TRUE(reader.ReadFrame(during));
    EXPECT_EQ(reader.raw_session_info(), old_text) << "a text taken while it was rewritten";
    EXPECT_TRUE(during.context.drivers.empty());

    // Whole and announced: taken.
    const std::int32_t three = 3;
    std::memcpy(sim.memory() + omb::kSimSessionInfoUpdateOffset, &three, sizeof three);
    omb::SimFrame after;
    after.process_running = true;
    ASSERT_TRUE(reader.ReadFrame(after));
    EXPECT_EQ(reader.raw_session_info(), c.new_text);
    EXPECT_EQ(after.context.drivers.size(), 2u);
  }
}

}  // namespace
