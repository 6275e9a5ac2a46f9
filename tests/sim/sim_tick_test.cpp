// The simulator tick with an injected clock and process probe, and one run against a writer
// thread through a real shared-memory object and semaphore.

#include <gtest/gtest.h>

#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "capture/common/event_log.h"
#include "capture/sim/sim_reader.h"
#include "tests/support/patience.h"
#include "tests/support/race_model.h"
#include "tests/support/sim_feed.h"
#include "tests/support/sim_image.h"
#include "tests/support/temp_env.h"

namespace {

using nlohmann::json;
using qvtest::FakeSimulator;
using qvtest::SimImage;
using std::chrono::milliseconds;

const char* const kRaceText =
    "WeekendInfo:\n"
    " TrackName: spa\n"
    " TrackDisplayName: Circuit de Spa\n"
    " TrackLength: 7.00 km\n"
    "SessionInfo:\n"
    " Sessions:\n"
    " - SessionNum: 0\n"
    "   SessionType: Race\n"
    "   SessionName: RACE\n"
    "DriverInfo:\n"
    " DriverCarIdx: 1\n"
    " Drivers:\n"
    " - CarIdx: 0\n"
    "   UserName: Bo\n"
    "   UserID: 43\n"
    " - CarIdx: 1\n"
    "   UserName: Ana Lopez\n"
    "   UserID: 42\n";

class TickTest : public qvtest::TempEnvTest {
 protected:
  TickTest() {
    image_.Put("SessionNum", 0, omb::kSimInt);
    image_.Put("Speed", 0, omb::kSimFloat);
    image_.Put("Throttle", 0, omb::kSimFloat);
    image_.Put("Brake", 0, omb::kSimFloat);
    image_.Put("RPM", 0, omb::kSimFloat);
    image_.Put("IsOnTrack", 0, omb::kSimBool);
    image_.Put("IsInGarage", 0, omb::kSimBool);
    image_.Put("PlayerCarIdx", 1, omb::kSimInt);
    image_.AddVar("CarIdxLap", omb::kSimInt, 2);
    image_.AddVar("CarIdxLapDistPct", omb::kSimFloat, 2);
    image_.SetSessionInfo(kRaceText, 1);
    auto config = sim_.ReaderConfig();
    config.process_probe = [this] {
      ++scans_;
      return running_.load();
    };
    reader_ = std::make_unique<omb::SimReader>(config);
  }

  void UseLogger(double every_n_seconds = 5.0) {
    omb::LoggingSettings settings;
    settings.dir = env_.root() / "logs";
    settings.runtime_context_every_n_seconds = every_n_seconds;
    reader_->SetLogger(std::make_shared<omb::TelemetryLogger>(settings));
  }

  void Tick(milliseconds after = milliseconds(0)) {
    env_.clock().Advance(after);
    sim_.Publish(image_);
    reader_->Tick();
  }

  // Event names (with the disconnect reason) written so far.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    std::istringstream in(qvtest::ReadText(env_.root() / "logs" / "iracing-runtime-20260314.ndjson"));
    for (std::string line; std::getline(in, line);) {
      const json r = json::parse(line);
      std::string e = r["event"];
      if (r.contains("reason")) e += ":" + r["reason"].get<std::string>() + ":" + r["level"].get<std::string>();
      out.push_back(e);
    }
    return out;
  }
  json LastRecord() {
    std::istringstream in(qvtest::ReadText(env_.root() / "logs" / "iracing-runtime-20260314.ndjson"));
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return json::parse(last);
  }

  SimImage image_;
  FakeSimulator sim_;
  std::atomic<bool> running_{true};
  int scans_ = 0;
  std::unique_ptr<omb::SimReader> reader_;
};

TEST_F(TickTest, ProcessScanAtMostEvery750Milliseconds) {
  Tick();
  EXPECT_EQ(scans_, 1);
  Tick(milliseconds(749));
  EXPECT_EQ(scans_, 1);
  Tick(milliseconds(1));
  EXPECT_EQ(scans_, 2);
  // The process went away: the stored result stands until the next scan.
  running_ = false;
  Tick(milliseconds(100));
  EXPECT_TRUE(reader_->frame().connected);
  Tick(milliseconds(650));
  EXPECT_EQ(scans_, 3);
  EXPECT_EQ(reader_->frame(), omb::SimFrame{});
  EXPECT_EQ(reader_->view(), nullptr);
}

TEST_F(TickTest, ConnectionStatesWriteOneRecordPerChange) {
  UseLogger();
  Tick();
  ASSERT_TRUE(reader_->frame().connected);
  EXPECT_EQ(Events(), (std::vector<std::string>{"iracing.sdk.connected", "iracing.context.resolved"}));
  const json resolved = LastRecord();
  EXPECT_EQ(resolved["player_car_idx"], 1);
  EXPECT_EQ(resolved["context_quality"], "complete");
  EXPECT_EQ(resolved["session_context_source"], "session_info_live");
  EXPECT_EQ(resolved["accepted"], true);
  EXPECT_TRUE(resolved["iracing_context"].is_object());

  image_.SetInt(4, 0);  // the simulator stops publishing
  for (int i = 0; i < 3; ++i) Tick(milliseconds(16));
  EXPECT_TRUE(reader_->frame().process_running);
  EXPECT_FALSE(reader_->frame().connected);
  running_ = false;
  Tick(milliseconds(750));
  Tick(milliseconds(750));
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          "iracing.sdk.connected", "iracing.context.resolved",
                          "iracing.sdk.disconnected:irsdk_read_failed:error",
                          "iracing.sdk.disconnected:process_missing:info"}));

  // Back: connected again, and the text is parsed again although its counter never moved.
  running_ = true;
  image_.SetInt(4, 1);
  Tick(milliseconds(750));
  EXPECT_EQ(Events().size(), 6u);
  EXPECT_EQ(reader_->frame().context.drivers.size(), 2u);
}

// The memory's writer killed and started again (a bridge, a feed) leaves the reader a mapped
// leftover that says "live" with a tick that never moves. The reader sees another object
// behind the name within about a second, drops the leftover as a failed read, and maps the
// new one. A name removed while its writer still writes the object, and a writer that only
// pauses, keep their mapping.
TEST_F(TickTest, AReplacedMemoryIsDroppedForTheNewOneWithinASecond) {
  struct Case {
    const char* name;
    std::function<void(FakeSimulator&, const SimImage&)> change;
    bool new_values;      // the writer goes on with new values
    int failed_reads;     // frames not connected afterwards
    int latest_new_tick;  // the new values are read by this tick (of 16 ms), -1 never
  };
  const Case cases[] = {
      {"replaced", [](FakeSimulator& sim, const SimImage& image) { sim.ReplaceObjects(image); }, true, 1, 63},
      {"name removed", [](FakeSimulator& sim, const SimImage&) { ::shm_unlink(sim.memory_name().c_str()); },
       true, 0, 0},
      {"paused", [](FakeSimulator&, const SimImage&) {}, false, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSimulator sim;
    SimImage image = image_;
    image.Set("Speed", 10);
    sim.Publish(image);
    omb::SimReader reader(sim.ReaderConfig());
    reader.Tick();
    ASSERT_TRUE(reader.frame().connected);
    ASSERT_DOUBLE_EQ(reader.frame().speed_kmh, 36);

    c.change(sim, image);
    if (c.new_values) image.Set("Speed", 20);
    int failed = 0;
    int first_new = -1;
    for (int i = 0; i < 5 * 60; ++i) {
      env_.clock().Advance(milliseconds(16));
      sim.Publish(image);
      reader.Tick();
      if (!reader.frame().connected) {
        ++failed;
      } else if (reader.frame().speed_kmh == 72 && first_new < 0) {
        first_new = i;
      }
    }
    EXPECT_EQ(failed, c.failed_reads);
    if (c.latest_new_tick < 0) {
      EXPECT_EQ(first_new, -1);
    } else {
      EXPECT_GE(first_new, 0) << "the new values were never read";
      EXPECT_LE(first_new, c.latest_new_tick);
    }
    EXPECT_TRUE(reader.frame().connected);
  }
}

// A memory found closed is a simulator that closed it, or, when its writer has let go of it
// and left it under its name, a writer that ended: the bridge marks its memory closed that
// way when Wine ends under it. That one is said gone, as a writer found gone with its memory
// still live is; a writer that stops as it should (the name removed before the hold) is not.
TEST_F(TickTest, AMemoryClosedByAWriterThatEndedIsSaidGone) {
  struct Case {
    const char* name;
    std::function<void(FakeSimulator&)> after_closing;
    const char* reason;
  };
  const Case cases[] = {
      {"closed while held (the simulator closed it)", [](FakeSimulator&) {}, "irsdk_read_failed"},
      {"let go of and left under its name (the bridge as Wine ends)",
       [](FakeSimulator& sim) { sim.object().LetGo(); }, "publisher_gone"},
      {"removed, then let go of (a writer that stopped)", [](FakeSimulator& sim) { sim.object().Close(); },
       "irsdk_read_failed"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSimulator sim;
    SimImage image = image_;
    sim.Publish(image);
    omb::SimReader reader(sim.ReaderConfig());
    omb::LoggingSettings settings;
    settings.dir = env_.root() / ("logs-" + std::to_string(run++));
    const auto logger = std::make_shared<omb::TelemetryLogger>(settings);
    reader.SetLogger(logger);
    reader.Tick();
    ASSERT_TRUE(reader.frame().connected);

    sim.memory()[omb::kSimStatusOffset] = 0;
    c.after_closing(sim);
    env_.clock().Advance(milliseconds(16));
    reader.Tick();
    EXPECT_FALSE(reader.frame().connected);
    const bool gone = std::string(c.reason) == "publisher_gone";
    EXPECT_EQ(logger->GetStatus().last_error.find("no longer published") != std::string::npos, gone)
        << logger->GetStatus().last_error;
    // Said once: the ticks after it, and their looks at the writer, say nothing more.
    for (int i = 0; i < 3; ++i) {
      env_.clock().Advance(milliseconds(1100));
      reader.Tick();
    }
    const std::string log = qvtest::ReadText(settings.dir / "iracing-runtime-20260314.ndjson");
    std::vector<std::string> disconnects;
    for (std::size_t at = log.find("\"reason\":\""); at != std::string::npos; at = log.find("\"reason\":\"", at + 1)) {
      disconnects.push_back(log.substr(at + 10, log.find('"', at + 10) - at - 10));
    }
    EXPECT_EQ(disconnects, std::vector<std::string>{c.reason}) << log;
  }
}

TEST_F(TickTest, ContextRecordPeriodAndIdentityChanges) {
  struct Case {
    double seconds;
    int period_ms;
  } cases[] = {{5, 5000}, {0.05, 100}, {0.1234, 123}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    std::filesystem::remove_all(env_.root() / "logs");
    reader_ = std::make_unique<omb::SimReader>(sim_.ReaderConfig());
    UseLogger(c.seconds);
    Tick();
    ASSERT_EQ(Events().size(), 2u);
    Tick(milliseconds(c.period_ms - 1));
    EXPECT_EQ(Events().size(), 2u);
    Tick(milliseconds(1));
    EXPECT_EQ(Events().size(), 3u);
  }
  // A new player car index is written at once.
  image_.Set("PlayerCarIdx", 0);
  Tick(milliseconds(1));
  ASSERT_EQ(Events().size(), 4u);
  EXPECT_EQ(LastRecord()["player_car_idx"], 0);
}

// A period read from the settings file may be any number: one too long for the clock is never
// due, and only a change of the context writes a record.
TEST_F(TickTest, HugeContextPeriodIsNeverDue) {
  UseLogger(1e300);
  Tick();
  ASSERT_EQ(Events().size(), 2u);
  Tick(milliseconds(3'600'000));
  EXPECT_EQ(Events().size(), 2u);
  image_.Set("PlayerCarIdx", 0);
  Tick(milliseconds(16));
  EXPECT_EQ(Events().size(), 3u);
}

TEST_F(TickTest, DrivingState) {
  struct Case {
    bool on_track, garage;
    double speed_kmh, throttle, brake, rpm;
    bool driving;
  } cases[] = {
      {false, true, 100, 0, 0, 0, false},     {true, false, 0, 0, 0, 0, true},
      {false, false, 1.99, 0.019, 0, 1199, false}, {false, false, 0, 0, 0, 1200, true},
      {false, false, 2.0, 0, 0, 0, true},     {false, false, 0, 0, 0.03, 0, true},  {false, false, 0, 0.03, 0, 0, true},
  };
  for (const Case& c : cases) {
    image_.Set("IsOnTrack", c.on_track);
    image_.Set("IsInGarage", c.garage);
    image_.Set("Speed", c.speed_kmh / 3.6);
    image_.Set("Throttle", c.throttle);
    image_.Set("Brake", c.brake);
    image_.Set("RPM", c.rpm);
    Tick(milliseconds(16));
    EXPECT_EQ(reader_->frame().sdk_running, c.driving) << &c - cases;
  }
  image_.Put("IsReplayPlaying", 1, omb::kSimBool);
  image_.SetInt(12, 2);
  Tick(milliseconds(16));
  EXPECT_FALSE(reader_->frame().sdk_running);
}

// Not in a car, the reader copies the watched car's rpm (and speed, gear, steering) into the
// frame for the overlays. For a user with no car of his own (a spectator's roster row, or no
// driver car at all) those values are someone else's driving and must not make the frame
// "driving"; a driver watching his own team's car keeps them counting.
TEST_F(TickTest, WatchedCarCountsAsDrivingOnlyForAUserWithACarOfHisOwn) {
  struct Case {
    const char* name;
    const char* driver_info;  // the DriverInfo section
    int player_car_idx;       // the PlayerCarIdx variable
    bool driving;
  };
  const Case cases[] = {
      {"spectator",
       "DriverInfo:\n DriverCarIdx: 2\n Drivers:\n - CarIdx: 0\n   UserName: Bo\n"
       " - CarIdx: 1\n   UserName: Cy\n - CarIdx: 2\n   UserName: Ana Lopez\n   IsSpectator: 1\n",
       2, false},
      {"no driver car",
       "DriverInfo:\n DriverCarIdx: -1\n Drivers:\n - CarIdx: 0\n   UserName: Bo\n"
       " - CarIdx: 1\n   UserName: Cy\n",
       -1, false},
      {"his own team's car, driven by a team-mate",
       "DriverInfo:\n DriverCarIdx: 0\n Drivers:\n - CarIdx: 0\n   UserName: Ana Lopez\n"
       " - CarIdx: 1\n   UserName: Cy\n",
       0, true},
  };
  image_.Put("IsOnTrackCar", 0, omb::kSimBool);
  image_.Put("CamCarIdx", 0, omb::kSimInt);
  image_.AddVar("CarIdxRPM", omb::kSimFloat, 3);
  image_.Set("CarIdxRPM", 6500.0, 0);
  int counter = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string(kRaceText).substr(0, std::string(kRaceText).find("DriverInfo:")) +
                             c.driver_info;
    image_.SetSessionInfo(text, ++counter);
    image_.Set("PlayerCarIdx", c.player_car_idx);
    for (int i = 0; i < 3; ++i) Tick(milliseconds(16));
    const omb::SimFrame& f = reader_->frame();
    EXPECT_TRUE(f.observing);
    EXPECT_EQ(f.observe_focus_idx, 0);
    EXPECT_DOUBLE_EQ(f.rpm, 6500.0) << "the overlays still show the watched car";
    EXPECT_EQ(f.sdk_running, c.driving);
  }
}

// Each tick reads into the storage of the frame before the last one: nothing of that frame may
// show through where the simulator now gives nothing.
TEST_F(TickTest, ValuesMissingNowAreNotCarriedFromEarlierFrames) {
  image_.Put("SessionLapsTotal", 40.0, omb::kSimFloat);
  image_.Put("Skies", 2, omb::kSimInt);
  image_.Set("CarIdxLap", 3, 0);
  image_.Set("CarIdxLap", 3, 1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Step {
    double laps;
    bool has_laps;
  } steps[] = {{40.0, true}, {nan, false}, {nan, false}, {30.0, true}, {nan, false}, {nan, false}};
  for (const Step& s : steps) {
    image_.Set("SessionLapsTotal", s.laps);
    Tick(milliseconds(16));
    const omb::SimFrame& f = reader_->frame();
    ASSERT_EQ(f.session_laps_total.has_value(), s.has_laps) << &s - steps;
    if (s.has_laps) { EXPECT_EQ(*f.session_laps_total, static_cast<int>(s.laps)); }
    EXPECT_EQ(f.skies, "2");
    EXPECT_EQ(f.cars.size(), 2u) << &s - steps;
    EXPECT_EQ(f.context.track_display_name, "Circuit de Spa");
    EXPECT_EQ(f.context.drivers.size(), 2u) << &s - steps;
  }
}

TEST_F(TickTest, PartialContextIsMarked) {
  image_.SetSessionInfo("WeekendInfo:\n TrackName: spa\n", 1);
  image_.Set("PlayerCarIdx", -1);
  image_.Set("SessionNum", -1);
  Tick();
  EXPECT_EQ(reader_->frame().context.context_quality, "partial");
  EXPECT_EQ(reader_->frame().session_context_source, "session_info_live_partial");
  image_.SetSessionInfo("", 2);
  Tick(milliseconds(16));  // the merge keeps the track from the previous tick
  EXPECT_EQ(reader_->frame().context.track_name, "spa");
}

TEST_F(TickTest, TextWithoutRosterIsParsedThreeTimesThenLeftAlone) {
  // The text changes in place without a new counter; a parse shows in the track name.
  const char* names[] = {"a", "b", "c", "d"};
  for (const char* n : names) {
    image_.SetSessionInfo(std::string("WeekendInfo:\n TrackName: ") + n + "\n", 7);
    Tick(milliseconds(16));
  }
  EXPECT_EQ(reader_->frame().context.track_name, "c");
  EXPECT_NE(reader_->raw_session_info().find("TrackName: c"), std::string::npos);
  // A new counter is parsed at once.
  image_.SetSessionInfo(kRaceText, 8);
  Tick(milliseconds(16));
  EXPECT_EQ(reader_->frame().context.track_name, "spa");
  EXPECT_EQ(reader_->frame().context.drivers.size(), 2u);
  // Handled: later ticks keep the roster through the merge without parsing again.
  image_.SetSessionInfo("WeekendInfo:\n TrackName: x\n", 8);
  Tick(milliseconds(16));
  EXPECT_EQ(reader_->frame().context.track_name, "spa");
  EXPECT_EQ(reader_->frame().context.drivers.size(), 2u);
}

// The capture keeps the context only when its revision moves: a context that changes under
// an unchanged revision would be recorded stale. Each step changes what the context is made
// of (a new text, one without a roster or without anything, the telemetry's car indices and
// session number, the simulator gone) and is followed by plain ticks, on which the revision
// must hold still.
TEST_F(TickTest, ContextRevisionMovesWheneverTheContextMayChange) {
  // The race text with the session's results, and Bo gone from the roster.
  const std::string with_results =
      "WeekendInfo:\n TrackName: spa\n TrackDisplayName: Circuit de Spa\n"
      "SessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Race\n   SessionName: RACE\n"
      "   ResultsPositions:\n   - Position: 1\n     ClassPosition: 0\n     CarIdx: 1\n"
      "     FastestTime: 120.5\n"
      "DriverInfo:\n DriverCarIdx: 1\n Drivers:\n - CarIdx: 1\n   UserName: Ana Lopez\n"
      "   UserID: 42\n";
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"first text", [] {}},
      {"a new text", [&] { image_.SetSessionInfo(with_results, 2); }},
      {"the player's car from telemetry", [&] { image_.Set("PlayerCarIdx", 0); }},
      {"no car from telemetry", [&] { image_.Set("PlayerCarIdx", -1); }},
      {"another session number", [&] { image_.Set("SessionNum", 1); }},
      {"a text without a roster",
       [&] { image_.SetSessionInfo("WeekendInfo:\n TrackName: monza\n", 3); }},
      {"an empty text", [&] { image_.SetSessionInfo("", 4); }},
      {"the race text again", [&] { image_.SetSessionInfo(kRaceText, 5); }},
      {"the simulator gone", [&] { running_ = false; }},
      {"the simulator back", [&] { running_ = true; }},
  };
  std::uint64_t last_revision = 0;
  omb::SessionContext last_context;
  std::set<std::uint64_t> revisions;
  for (const Step& step : steps) {
    step.change();
    for (int tick = 0; tick < 6; ++tick) {
      Tick(milliseconds(400));  // a process scan every other tick
      const omb::SimFrame& f = reader_->frame();
      SCOPED_TRACE(std::string(step.what) + ", tick " + std::to_string(tick));
      if (!f.connected) {
        EXPECT_EQ(f.context_revision, 0u);
      } else if (f.context_revision == last_revision) {
        EXPECT_EQ(f.context, last_context);
      } else {
        // A new revision is new for good.
        EXPECT_TRUE(revisions.insert(f.context_revision).second);
      }
      // Settled: the last ticks of a step keep the revision (a text without a roster is
      // parsed three times before it is left alone).
      if (tick >= 4 && f.connected) { EXPECT_EQ(f.context_revision, last_revision); }
      last_revision = f.context_revision;
      last_context = f.context;
    }
  }
  EXPECT_GE(revisions.size(), std::size(steps) - 1);
}

// A publisher that stops removes its memory and its event one after the other, and so does one
// that replaces what a killed one left (the bridge: the memory first; the simulator feed's own
// stop: the event first). A reader that runs between the two removals (the seam: the stop
// below hands over to it there) and then follows the next publisher must wait on that
// publisher's event: after every restart it is woken for each tick of the memory it reads.
TEST(SimRestart, AfterEveryRestartTheReaderIsWokenByTheNewPublisher) {
  qvtest::TempEnv env;  // the reader's clock is moved by hand
  const qvtest::PrivateSimNames names("restart");
  const std::string& memory = names.memory;
  const std::string& event = names.event;
  // A wait for a post made before it ends at once; one that lasts this long never comes.
  constexpr int kWaitMs = 200;
  constexpr int kTicks = 120;
  constexpr int kRestarts = 6;

  struct Case {
    const char* name;
    bool memory_first;
  };
  const Case cases[] = {{"memory removed first (the bridge, a leftover replaced)", true},
                        {"event removed first (the simulator feed)", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    omb::SimReader reader(names.ReaderConfig());
    // One pass of the engine's loop: the tick, then the wait for the next frame.
    auto tick_and_wait = [&](int wait_ms) {
      env.clock().Advance(milliseconds(16));
      reader.Tick();
      return reader.WaitForData(wait_ms);
    };
    for (int run = 0; run < kRestarts; ++run) {
      SCOPED_TRACE("publisher " + std::to_string(run + 1));
      auto writer = std::make_unique<qvtest::SimFeedWriter>(memory, event);
      ASSERT_TRUE(writer->ok()) << writer->error();
      qvtest::RaceModel model;
      // The capture: ticks published while the reader reads this publisher's memory, and how
      // many of them woke it. A wait that outlasts a post already made is a missed wake-up.
      int read = 0;
      int woken = 0;
      for (int i = 0; i < kTicks && read - woken <= 2; ++i) {  // cut short once it has failed
        model.Step();
        writer->Publish(model);
        const bool reading = reader.frame().connected;
        const bool woke = reader.WaitForData(kWaitMs);
        env.clock().Advance(milliseconds(16));
        reader.Tick();
        if (reading) {
          ++read;
          if (woke) ++woken;
        }
      }
      EXPECT_TRUE(read >= kTicks - 2 && woken * 100 >= read * 99)
          << woken << " of the " << read << " ticks read woke the reader (" << kTicks << " published)";

      // The stop, with the reader running between the two removals.
      const auto remove_memory = [&] { ::shm_unlink(memory.c_str()); };
      const auto remove_event = [&] { ::sem_unlink(event.c_str()); };
      writer->MarkClosed();
      c.memory_first ? remove_memory() : remove_event();
      for (int i = 0; i < 3; ++i) tick_and_wait(0);
      c.memory_first ? remove_event() : remove_memory();
      writer.reset();  // its own removals find nothing left
      tick_and_wait(0);
      EXPECT_FALSE(reader.frame().connected);
    }
  }
}

// A writer that fills its buffers as the simulator does: frame n into the buffer with the
// lowest tick count, then that count raised to n. Every value of frame n is n.
class BufferWriter {
 public:
  BufferWriter(FakeSimulator& sim, SimImage& image) : sim_(sim), image_(image) {
    image_.Put("SessionTime", 0);
    image_.Put("Lap", 0, omb::kSimInt);
    image_.Put("LapLastLapTime", 0, omb::kSimFloat);
    image_.AddVar("CarIdxLap", omb::kSimInt, 64);
    image_.SetSessionInfo(kRaceText, 1);
    for (int b = 0; b < 3; ++b) Fill(b, b + 1);  // frames 1 to 3, as the ticks say
    sim_.Publish(image_);
  }
  // Frame n into the oldest buffer. With `part`, only the first `part` bytes of it: a write
  // under way, the tick count not raised yet (the cars still hold the frame before).
  void Write(int n, std::optional<std::size_t> part = std::nullopt) {
    int b = 0;
    for (int i = 1; i < 3; ++i) {
      if (image_.GetInt(48 + 16 * i) < image_.GetInt(48 + 16 * b)) b = i;
    }
    Fill(b, n);
    const std::size_t size = part.value_or(static_cast<std::size_t>(image_.used_buffer_bytes()));
    std::memcpy(sim_.memory() + image_.BufferOffset(b), image_.view() + image_.BufferOffset(b), size);
    if (part) return;
    image_.SetBufferTick(b, n);
    std::memcpy(sim_.memory() + 48 + 16 * b, image_.view() + 48 + 16 * b, 4);
    sim_.Signal();
  }
  // The bytes of a buffer before the cars' values.
  static constexpr std::size_t kScalarBytes = 8 + 4 + 4;

 private:
  void Fill(int b, int n) {
    image_.SetIn(b, "SessionTime", n);
    image_.SetIn(b, "Lap", n);
    image_.SetIn(b, "LapLastLapTime", n);
    for (int i = 0; i < 64; ++i) image_.SetIn(b, "CarIdxLap", n, i);
  }

  FakeSimulator& sim_;
  SimImage& image_;
};

// The reader held up between choosing a buffer and reading it, while the writer goes on: what
// it hands on is one whole buffer (every value of one frame), never older than the frame
// before it.
TEST(SimLive, AReadHeldUpWhileTheWriterMovesOnGivesWholeFramesInOrder) {
  struct Case {
    const char* name;
    int frames;        // whole frames written while the read is held up
    bool refilling;    // then the next frame under way, into the buffer the read chose
    bool every_look;   // the same again at every choice of the read, not only its first
  };
  const Case cases[] = {
      {"held up one writer period", 1, false, false},
      {"held up two writer periods: the chosen buffer refilled", 2, false, false},
      {"held up while the chosen buffer is being refilled", 1, true, false},
      {"a writer that refills every buffer the read chooses", 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempEnv env;
    FakeSimulator sim;
    SimImage image;
    BufferWriter writer(sim, image);
    int next = 4;
    bool hold = false;
    omb::SimReaderConfig config = sim.ReaderConfig();
    config.after_buffer_choice = [&] {
      if (!hold) return;
      hold = c.every_look;
      for (int k = 0; k < c.frames; ++k) writer.Write(next++);
      if (c.refilling) writer.Write(next, BufferWriter::kScalarBytes);
    };
    omb::SimReader reader(config);
    double last = 0;
    for (int tick = 0; tick < 4; ++tick) {
      SCOPED_TRACE("tick " + std::to_string(tick));
      hold = tick == 1;
      env.clock().Advance(milliseconds(16));
      reader.Tick();
      const omb::SimFrame& f = reader.frame();
      ASSERT_TRUE(f.connected);
      const double n = f.session_time;
      EXPECT_EQ(f.lap, n);
      EXPECT_EQ(f.last_lap_time, n);
      ASSERT_EQ(f.cars.size(), 64u);
      const auto torn = std::count_if(f.cars.begin(), f.cars.end(),
                                      [&](const omb::CarEntry& car) { return car.lap != n; });
      EXPECT_EQ(torn, 0) << "cars of another frame than frame " << n;
      EXPECT_GE(n, last) << "a frame older than the one before";
      last = n;
    }
  }
}

TEST(SimLive, ReaderFollowsAWriterThread) {
  qvtest::TempEnv env;  // the reader's clock is moved by hand; the waits use real time
  FakeSimulator sim;
  SimImage image;
  image.Put("SessionTime", 0);
  image.Put("SessionNum", 0, omb::kSimInt);
  image.Put("IsOnTrackCar", 1, omb::kSimBool);
  image.SetSessionInfo(kRaceText, 1);
  sim.Publish(image);
  constexpr int kFrames = 40;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Each frame goes into the buffer with the lowest tick, which then gets the highest.
    for (int tick = 4; tick < 4 + kFrames && !stop; ++tick) {
      const int b = (tick - 1) % 3;
      image.SetIn(b, "SessionTime", tick);
      std::memcpy(sim.memory() + image.BufferOffset(b), image.view() + image.BufferOffset(b),
                  SimImage::kBufferLength);
      const std::int32_t t = tick;
      std::memcpy(sim.memory() + 48 + 16 * b, &t, sizeof t);
      sim.Signal();
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  omb::SimReader reader(sim.ReaderConfig());
  reader.Tick();  // maps the memory; its event is waited on from then on
  double last = -1;
  int reads = 0;
  while (last < 4 + kFrames - 2 && reads < 1000) {
    if (!reader.WaitForData(qvtest::kPatienceMs)) break;
    env.clock().Advance(milliseconds(16));
    reader.Tick();
    ++reads;
    ASSERT_TRUE(reader.frame().connected);
    EXPECT_GE(reader.frame().session_time, last);  // never a buffer older than the last
    last = reader.frame().session_time;
    EXPECT_EQ(reader.frame().context.drivers.size(), 2u);
  }
  stop = true;
  writer.join();
  // The second-newest buffer trails the writer by one frame.
  EXPECT_EQ(last, 4 + kFrames - 2);
}

}  // namespace
