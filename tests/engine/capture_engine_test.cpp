// The capture engine's tick and its parts: lap-time rings, session changes, pacing, the host
// command mailbox, exception reports, roster diagnostics and the context keys.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/common/crash_log.h"
#include "capture/engine/engine.h"
#include "tests/support/patience.h"
#include "tests/support/sim_image.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;
using omb::HostAuthCommand;
using omb::HostCommandMailbox;
using omb::LapTimeRings;
using omb::SimFrame;

// Tests the pure helpers first, on values built by hand: lap-time rings, tick pacing, the command
// mailbox, exception texts and context keys. The roster monitor and the exception reports are then
// judged by the lines they leave in crash.log, read back as text. The last groups use a whole
// CaptureEngine: a fixture that ticks it from the test's own thread against a fake simulator, and
// one test that calls Start and destroys it while a sign-in request hangs. In the fixture the
// order matters: change the image, publish it, advance the clock, tick, then read the snapshot or
// the diagnostics.
std::vector<std::string> CrashLogLines() {
  std::ifstream in(omb::CrashLogDirectory() / "crash.log");
  std::vector<std::string> lines;
  // A missing log file leaves the stream failed, so the loop does not run and the result is empty,
  // the same as for a log without lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lines holding `text`.
int CountLines(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  // A line counts once however often it holds the text. The match is a substring, so a short text
  // such as "fallo 1" would also count "fallo 10" and "fallo 11".
  for (const std::string& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// Positions start at 1, so index 0 gets position 1, and the lap under way is one past the
// completed count: 3 laps completed means lap 4.
omb::CarEntry CarAt(int idx, int laps_completed, double last) {
  omb::CarEntry c;
  c.car_idx = idx;
  c.lap_completed = laps_completed;
  c.last_lap_time = last;
  c.position = idx + 1;
  c.lap = laps_completed + 1;
  c.lap_dist_pct = 0.5;
  return c;
}

TEST(LapTimeRingsTest, TimesAreAddedOnlyWhenTheLapCountGrowsWithATime) {
  LapTimeRings rings;
  SimFrame f;
  // The rings live outside the lambda and carry over from call to call, so each expectation below
  // depends on the calls before it. The returned ring is a copy taken after the update.
  auto tick = [&](int laps, double last) {
    f.cars = {CarAt(0, laps, last)};
    omb::UpdateLapTimeRings(rings, f);
    return rings.at(0);
  };
  EXPECT_EQ(tick(3, 90.0).filled, 0) << "a new ring only gets its initialised flag";
  EXPECT_TRUE(rings.at(0).initialised);
  EXPECT_EQ(tick(3, 90.0).filled, 0) << "no new lap";
  EXPECT_EQ(tick(4, 91.0).filled, 1);
  EXPECT_EQ(tick(5, 0.0).filled, 1) << "no time: the count moves on";
  // The count already moved to 5 on the call before, without a time. A time alone adds nothing:
  // growth and a positive time must come in the same call.
  EXPECT_EQ(tick(5, 92.0).filled, 1) << "a late time waits for the next lap";
  EXPECT_EQ(tick(6, -1.0).filled, 1);
  for (int lap = 7; lap <= 12; ++lap) tick(lap, 100.0 + lap);  // six more: the ring keeps five
  EXPECT_EQ(rings.at(0).filled, 5);
  // Laps 7 to 12 add 107 to 112 after the 91 already held, seven times in all. The ring keeps the
  // newest five, 108 to 112, whose mean is 110.
  EXPECT_DOUBLE_EQ(rings.at(0).Mean(), (108 + 109 + 110 + 111 + 112) / 5.0);
}

// Two different "no value" results are pinned here: 0.0 when the frame has no leader, and NaN when
// there is a leader but no time to average. Callers can tell the cases apart by them.
TEST(LapTimeRingsTest, LeaderAverageNeedsALeaderAndATime) {
  LapTimeRings rings;
  SimFrame f;
  EXPECT_EQ(omb::LeaderAverageLapTime(rings, f), 0.0) << "no leader";
  f.cars = {CarAt(0, 3, 90.0)};
  EXPECT_TRUE(std::isnan(omb::LeaderAverageLapTime(rings, f))) << "no ring";
  omb::UpdateLapTimeRings(rings, f);
  EXPECT_TRUE(std::isnan(omb::LeaderAverageLapTime(rings, f))) << "an empty ring";
  // The previous update only initialised the ring at 3 laps. Moving to 4 with a time of 90.0
  // stores the first entry, so the average becomes exactly that.
  f.cars = {CarAt(0, 4, 90.0)};
  omb::UpdateLapTimeRings(rings, f);
  EXPECT_DOUBLE_EQ(omb::LeaderAverageLapTime(rings, f), 90.0);
}

TEST(PacingTest, NextTickFollowsTheSimulator) {
  const omb::SteadyTime t0{std::chrono::seconds(1000)};
  struct Case {
    bool signalled, connected;
    std::chrono::milliseconds after;
  };
  // The signal is decided first: a signalled tick is followed 8 ms later, connected or not.
  // Without a signal the connection chooses between 16 ms and the idle 250 ms.
  for (const Case& c : {Case{true, true, 8ms}, Case{true, false, 8ms}, Case{false, true, 16ms},
                        Case{false, false, 250ms}}) {
    EXPECT_EQ(omb::PaceTarget(t0, c.signalled, c.connected), t0 + c.after)
        << "signalled " << c.signalled << " connected " << c.connected;
  }
}

TEST(PacingTest, TheWaitForDataOutlastsAFrameOfTheSimulator) {
  // The simulator posts every 1/60 s; a tick starts as a frame is read. Its wait for the next
  // frame must still run when that frame comes, with room for a late one, or every frame
  // costs two ticks (one that gave up just before it, one for the frame).
  const omb::SteadyTime t0{std::chrono::seconds(1000)};
  // Integer division gives 16,666,666 ns. The deadline must therefore fall after about 20.8 ms (a
  // frame and a quarter) and before about 33.3 ms (two frames).
  const auto frame = std::chrono::nanoseconds(1'000'000'000 / 60);
  EXPECT_GT(omb::DataWaitDeadline(t0, true), t0 + frame + frame / 4);
  EXPECT_LT(omb::DataWaitDeadline(t0, true), t0 + 2 * frame) << "a simulator that stops is noticed within two frames";
  // Without a connection no frame is expected, so the wait is the same 250 ms as the idle pace
  // above.
  EXPECT_EQ(omb::DataWaitDeadline(t0, false), t0 + 250ms);
}

TEST(HostCommandMailboxTest, LastSignInRequestWinsAndTheUrlHasItsOwnSlot) {
  HostCommandMailbox box;
  box.PostPasswordLogin("a@b.c", "secret");
  box.PostLogout();  // before the engine's tick: only the sign-out runs
  box.PostBaseUrl("http://127.0.0.1:9000");
  HostCommandMailbox::Taken t = box.Take();
  EXPECT_EQ(t.command, HostAuthCommand::sign_out);
  // The sign-out replaced the whole earlier request, so the credentials posted with the login must
  // be gone too, not just its command.
  EXPECT_EQ(t.email, "");
  EXPECT_EQ(t.password, "");
  EXPECT_TRUE(t.has_base_url);
  EXPECT_EQ(t.base_url, "http://127.0.0.1:9000");

  // Take empties both slots. A second Take without new posts must yield nothing, or one request
  // would run on two ticks.
  const HostCommandMailbox::Taken empty = box.Take();
  EXPECT_EQ(empty.command, HostAuthCommand::none);
  EXPECT_FALSE(empty.has_base_url);

  box.PostPasswordLogin("first@x", "one");
  box.PostPasswordLogin("second@x", "two");
  box.PostBaseUrl("http://a");
  box.PostBaseUrl("http://b");
  t = box.Take();
  EXPECT_EQ(t.command, HostAuthCommand::password_sign_in);
  EXPECT_EQ(t.email, "second@x");
  EXPECT_EQ(t.password, "two");
  EXPECT_EQ(t.base_url, "http://b");

  // The reverse order of the first case: here the sign-out comes first and the later sign-in
  // replaces it, so the order of posting decides and not the kind of command.
  box.PostLogout();
  box.PostGoogleLogin();
  EXPECT_EQ(box.Take().command, HostAuthCommand::google_sign_in);
}

TEST(DescribeExceptionTest, TextsByKind) {
  struct Custom {};
  // Entry i here pairs with entry i of the expected texts below, so a new kind of exception needs
  // an entry at the same place in both arrays.
  const std::function<void()> throwers[] = {
      [] { throw std::runtime_error("boom"); },
      [] { throw std::string("texto"); },
      [] { throw "literal"; },
      [] { throw static_cast<const char*>(nullptr); },
      [] { throw static_cast<long>(0x80004005L); },
      [] { throw 42; },
      [] { throw Custom{}; },
  };
  const char* expected[] = {
      "std::exception (std::runtime_error): boom",
      "std::string lanzado: texto",
      "const char* lanzado: literal",
      "const char* lanzado: (null)",
      "long lanzado (HRESULT?): 0x80004005",
      "int lanzado: 42",
      "excepcion de tipo desconocido",
  };
  for (std::size_t i = 0; i < std::size(throwers); ++i) {
    try {
      throwers[i]();
    } catch (...) {
      // The function takes no argument and works on the exception being handled, so it has to be
      // called inside the catch block.
      EXPECT_EQ(omb::DescribeCurrentException(), expected[i]);
    }
  }
}

TEST(ContextKeysTest, KeysFromTheSessionContext) {
  struct Case {
    std::string track_id, config, short_name, category;
    std::int32_t car_id;
    std::string track_key, config_key, car_key, want_category;
  };
  // Key text is lowercased and spaces become dashes: "Spa 2024" gives spa-2024. An empty config
  // name falls back to the short name, and to "default" when that is empty too; text with nothing
  // usable, such as "!!", gives "unknown". An empty track id or a car id of -1 gives an empty key,
  // while car id 0 is a real car.
  const Case cases[] = {
      {"Spa 2024", "Grand Prix", "spa", "formula_car", 67, "iracing:track:spa-2024",
       "config:grand-prix", "iracing:car:67", "formula_car"},
      {"", "", "Road Atlanta", "", -1, "", "config:road-atlanta", "", "unknown"},
      {"163", "", "", "unknown", 0, "iracing:track:163", "config:default", "iracing:car:0",
       "unknown"},
      {"!!", "--", "x", "sports_car", 2147483647, "iracing:track:unknown", "config:unknown",
       "iracing:car:2147483647", "sports_car"},
  };
  // The housekeeping reuses its record: keys of an earlier context must not show through.
  omb::CaptureDiagnostics reused;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.track_id);
    omb::SessionContext ctx;
    ctx.track_id = c.track_id;
    ctx.track_config_name = c.config;
    ctx.track_short_name = c.short_name;
    ctx.iracing_road_category = c.category;
    ctx.car_id = c.car_id;
    omb::CaptureDiagnostics fresh;
    // The second case is the one that tests reuse: its track and car keys are empty, so values
    // left in the record from the Spa case would show.
    for (omb::CaptureDiagnostics* d : {&fresh, &reused}) {
      omb::BuildContextKeys(*d, ctx);
      EXPECT_EQ(d->track_key, c.track_key);
      EXPECT_EQ(d->config_key, c.config_key);
      EXPECT_EQ(d->car_key, c.car_key);
      EXPECT_EQ(d->category, c.want_category);
    }
  }
}

class EngineCrashLogTest : public qvtest::TempEnvTest {};

TEST_F(EngineCrashLogTest, RosterLinesOnlyWhenTheRosterAppearsOrGoes) {
  omb::RosterMonitor roster;
  SimFrame f;
  f.process_running = true;
  f.connected = true;
  f.context.context_quality = "partial";
  f.context.missing_fields = {"DriverInfo", "WeekendInfo"};
  f.session_context_source = "session_info_live_partial";
  f.cars = {CarAt(0, 1, 90), CarAt(1, 1, 90)};
  // This text is 27 bytes long, 13 for the first line and 14 for the second, which is the
  // yaml_bytes figure expected below. Changing it means changing that number.
  const std::string raw = "WeekendInfo:\n TrackName: x\n";
  roster.Check(f, raw);
  roster.Check(f, raw);  // no second line
  auto lines = CrashLogLines();
  ASSERT_EQ(CountLines(lines, "roster VACIO"), 1);
  EXPECT_EQ(CountLines(lines, "roster VACIO con el sim conectado: quality=partial "
                              "source=session_info_live_partial coches=2 yaml_bytes=27 "
                              "faltan=[DriverInfo,WeekendInfo]"),
            1);
  // Besides the log line, the monitor saves a file next to the log when a connected simulator
  // gives no drivers.
  EXPECT_TRUE(std::filesystem::exists(omb::CrashLogDirectory() / "session_info_sin_roster.yaml"));

  omb::DriverEntry a;
  a.car_idx = 0;
  a.country_code = "ESP";
  a.irating = 2000;
  omb::DriverEntry b;
  b.car_idx = 1;
  // Only the first driver has a country and an iRating, so the totals must read 2 drivers, 1 and
  // 1. The second Check with the same roster must add no line.
  f.context.drivers = {a, b};
  roster.Check(f, raw);
  roster.Check(f, raw);
  lines = CrashLogLines();
  EXPECT_EQ(CountLines(lines, "roster ok: 2 pilotos, 1 con pais, 1 con iRating"), 1);

  // A disconnect forgets the state: the next connection writes its line again.
  SimFrame gone;
  // A default frame is not connected. It puts the state back to -1, so the unchanged roster in the
  // next Check counts as newly appeared and its line is written a second time.
  roster.Check(gone, "");
  EXPECT_EQ(roster.state(), -1);
  roster.Check(f, raw);
  EXPECT_EQ(CountLines(CrashLogLines(), "roster ok: 2 pilotos"), 2);
}

TEST_F(EngineCrashLogTest, TenExceptionReportsThenSilence) {
  qvtest::WriteText(env_.root() / "data" / "config" / "config.json", R"({"server_url": ""})");
  omb::CaptureEngine engine(env_.root() / "data");
  engine.SetStage(omb::kStageGate);
  // The caller owns the count of reports and passes the same variable on every call; the limit of
  // ten is measured against it.
  std::int32_t counter = 0;
  // Twelve exceptions numbered 0 to 11: 0 to 9 are logged in full, then a single notice says that
  // later ones are silenced.
  for (int i = 0; i < 12; ++i) {
    try {
      throw std::runtime_error("fallo " + std::to_string(i));
    } catch (...) {
      engine.ReportTickException(counter);
    }
  }
  const auto lines = CrashLogLines();
  EXPECT_EQ(CountLines(lines, "tick de captura abortado por una std::exception (std::runtime_error): fallo "), 10);
  EXPECT_EQ(CountLines(lines, "fallo 0 [etapa: motor de captura]"), 1);
  EXPECT_EQ(CountLines(lines, "fallo 10"), 0);
  EXPECT_EQ(CountLines(lines, "tick de captura: se silencian los avisos siguientes"), 1);
  // Silencing applies to the log alone. The diagnostics still take the newest exception, number
  // 11, with the stage set above as its suffix.
  EXPECT_EQ(engine.GetDiagnostics().last_error,
            "excepcion en el tick de captura: std::exception (std::runtime_error): fallo 11 "
            "[etapa: motor de captura]");
}

// The engine ticked by hand on a stand-in simulator.
class EngineTickTest : public qvtest::TempEnvTest {
 protected:
  EngineTickTest() {
    qvtest::WriteText(env_.root() / "data" / "config" / "config.json", R"({"server_url": ""})");
    image_.Put("SessionTime", 100.0);
    image_.Put("SessionNum", 0, omb::kSimInt);
    image_.Put("PlayerCarIdx", 0, omb::kSimInt);
    image_.Put("FuelLevel", 50.0, omb::kSimFloat);
    image_.AddVar("CarIdxLap", omb::kSimInt, 64);
    image_.AddVar("CarIdxLapCompleted", omb::kSimInt, 64);
    image_.AddVar("CarIdxLapDistPct", omb::kSimFloat, 64);
    image_.AddVar("CarIdxPosition", omb::kSimInt, 64);
    image_.AddVar("CarIdxLastLapTime", omb::kSimFloat, 64);
    image_.AddVar("CarIdxTrackSurface", omb::kSimInt, 64);
    // A lap and a fraction of -1 leave a slot without a car. This loop writes all 64 slots, slot 0
    // included, so SetCar has to come after it; the result is a snapshot with one car.
    for (int i = 0; i < 64; ++i) {
      image_.Set("CarIdxLap", -1, i);
      image_.Set("CarIdxLapDistPct", -1, i);
    }
    SetCar(3, 90.0);
    omb::CaptureEngineOptions options;
    options.sim = sim_.ReaderConfig();
    // The probe reads the fixture's flag, so a test ends the simulator process by setting running_
    // to false before its next tick.
    options.sim.process_probe = [this] { return running_.load(); };
    options.credentials = &credentials_;
    engine_ = std::make_unique<omb::CaptureEngine>(env_.root() / "data", std::move(options));
    // The fixture calls Prepare and not Start, so the ticks run on the test's thread, one per Tick
    // call, and results can be checked right after it returns.
    engine_->Prepare();
  }

  // Works on slot 0, the player's car. The lap under way is kept one above the completed count, as
  // CarAt does. The change reaches the engine at the next Tick, which publishes the image.
  void SetCar(int laps, double last) {
    image_.Set("CarIdxLap", laps + 1, 0);
    image_.Set("CarIdxLapCompleted", laps, 0);
    image_.Set("CarIdxLapDistPct", 0.5, 0);
    image_.Set("CarIdxPosition", 1, 0);
    image_.Set("CarIdxTrackSurface", 3, 0);
    image_.Set("CarIdxLastLapTime", last, 0);
  }

  void Tick() {
    sim_.Publish(image_);
    env_.clock().Advance(1s);  // past the reader's presence scan interval
    engine_->Tick(times_);
  }

  omb::RuntimeSnapshot Snapshot() const { return engine_->snapshot_slot().Read(); }

  qvtest::FakeSimulator sim_;
  qvtest::SimImage image_;
  std::atomic<bool> running_{true};
  platform::MemoryCredentialBackend credentials_;
  // Declared after the simulator, the flag and the credentials it points to, so it is destroyed
  // before them.
  std::unique_ptr<omb::CaptureEngine> engine_;
  omb::CaptureEngine::TickTimes times_;
};

TEST_F(EngineTickTest, NewSessionEmptiesTheRingsAndResetsTheFuel) {
  ASSERT_TRUE(engine_->capture_enabled()) << engine_->disabled_reason();
  Tick();
  ASSERT_TRUE(engine_->sim_connected());
  SetCar(4, 91.0);
  Tick();
  omb::RuntimeSnapshot s = Snapshot();
  ASSERT_EQ(s.car_count, 1);
  EXPECT_FLOAT_EQ(s.cars[0].avg_lap_time, 91.0f);
  EXPECT_EQ(engine_->fuel_tracker().max_fuel_level, 50.0);

  image_.Set("SessionNum", 1);
  image_.Set("FuelLevel", 30.0);
  // The lap count grows with a time on the same tick as the session change. Had the old ring
  // survived, the average would be 91.5; a new ring only gets its initialised flag, hence NaN. The
  // fuel drops from 50 to 30 for the same reason: a kept maximum would still read 50.
  SetCar(5, 92.0);
  Tick();
  s = Snapshot();
  EXPECT_TRUE(std::isnan(s.cars[0].avg_lap_time)) << "the rings start again";
  EXPECT_EQ(engine_->fuel_tracker().max_fuel_level, 30.0) << "the fuel history starts again";

  // A disconnect is a new session too.
  SetCar(6, 93.0);
  Tick();
  EXPECT_FLOAT_EQ(Snapshot().cars[0].avg_lap_time, 93.0f);
  running_ = false;
  Tick();
  EXPECT_FALSE(engine_->sim_connected());
  EXPECT_EQ(Snapshot().connected, 0);
  EXPECT_TRUE(engine_->lap_time_rings().empty());
}

TEST_F(EngineTickTest, EveryTickPublishesAndSetsTheReadyEvent) {
  // Clears the event first, so that the zero-length wait after the tick can succeed only through a
  // set made since.
  engine_->snapshot_event().Reset();
  Tick();
  EXPECT_TRUE(engine_->snapshot_event().Wait(0ms));
  // The sequence moves by two for each publish: 2 after the first tick and 4 after the second.
  EXPECT_EQ(engine_->snapshot_slot().Sequence(), 2u);
  EXPECT_EQ(Snapshot().connected, 1);
  running_ = false;
  Tick();
  EXPECT_TRUE(engine_->snapshot_event().Wait(0ms)) << "disconnected ticks publish too";
  EXPECT_EQ(engine_->snapshot_slot().Sequence(), 4u);
}

TEST_F(EngineTickTest, NewBaseUrlReachesTheSettings) {
  engine_->RequestBaseUrl("http://127.0.0.1:9");
  Tick();
  ASSERT_TRUE(engine_->WaitForSignInWork(qvtest::kPatience));  // the sign-in thread applies it
  EXPECT_EQ(engine_->settings().server_url, "http://127.0.0.1:9");
  engine_->RequestBaseUrl("");  // an empty address changes nothing
  Tick();
  // Without this wait the check could pass simply because the empty address had not been handled
  // yet.
  ASSERT_TRUE(engine_->WaitForSignInWork(qvtest::kPatience));
  EXPECT_EQ(engine_->settings().server_url, "http://127.0.0.1:9");
}

TEST_F(EngineTickTest, HousekeepingFillsTheDiagnostics) {
  Tick();
  const omb::CaptureDiagnostics d = engine_->GetDiagnostics();
  EXPECT_TRUE(d.process_running);
  EXPECT_TRUE(d.connected);
  EXPECT_EQ(d.pending_rows, 0);
  EXPECT_EQ(d.config_key, "config:default");
  EXPECT_EQ(d.category, "unknown");
  EXPECT_EQ(d.last_error, "");
}

TEST_F(EngineTickTest, AnExceptionInATickNamesItsStage) {
  engine_->SetTickHook([] { throw std::logic_error("lectura rota"); });
  std::int32_t counter = 0;
  try {
    Tick();
  } catch (...) {
    // Called while the exception is still being handled, since its text comes from the current
    // exception. The stage was set by the tick itself, unlike in the test above that sets it by
    // hand.
    engine_->ReportTickException(counter);
  }
  EXPECT_EQ(engine_->GetDiagnostics().last_error,
            "excepcion en el tick de captura: std::exception (std::logic_error): lectura rota "
            "[etapa: lectura del sim (irsdk + YAML de sesion)]");
}

// Destroying the engine does not wait for a sign-in request that gets no answer.
TEST(EngineStopTest, DestroyDoesNotWaitForAHangingSignIn) {
  qvtest::TempEnv env;
  // A listener that accepts connections in the kernel and never answers.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // The address was bound with port 0, so the kernel chose a free port; getsockname reads it back
  // for the URL.
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  qvtest::WriteText(env.root() / "data" / "config" / "config.json",
                    R"({"server_url": ")" + url + R"(", "api_enabled": false})");

  platform::MemoryCredentialBackend credentials;
  omb::CaptureEngineOptions options;
  options.credentials = &credentials;
  options.sim.process_probe = [] { return false; };
  auto engine = std::make_unique<omb::CaptureEngine>(env.root() / "data", std::move(options));
  ASSERT_TRUE(engine->Start());
  engine->RequestPasswordLogin("a@b.c", "pw");
  // Wait until the sign-in request has reached the listener.
  pollfd p{listener, POLLIN, 0};
  // A listening socket becomes readable when a connection is waiting to be accepted. Destroying
  // the engine before that would not test a request under way.
  ASSERT_EQ(::poll(&p, 1, qvtest::kPatienceMs), 1) << "the sign-in request never arrived";
  const auto start = std::chrono::steady_clock::now();
  // Runs the destructor on this thread, so the time around it is how long destruction blocks.
  engine.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  // Without the abort the request would wait 30 s for progress.
  EXPECT_LT(took, 20s);
  ::close(listener);
}

}  // namespace
