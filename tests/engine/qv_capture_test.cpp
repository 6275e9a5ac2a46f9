// The engine's C interface: null handles, record filling and cutting, and a real engine
// created and destroyed through it.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "capture/cloud/auth_session.h"
#include "capture/engine/diagnostics.h"
#include "capture/engine/engine.h"
#include "capture/engine/qv_capture.h"
#include "capture/engine/runtime_snapshot.h"
#include "platform/credentials.h"
#include "platform/event.h"
#include "tests/support/patience.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;

// Sets the padding bytes as well as the members, so a zero found later in any byte must have been
// written by the call under test. memset on a typed object is only valid for trivially copyable
// records.
template <typename T>
void Fill(T& record, unsigned char byte) {
  std::memset(&record, byte, sizeof record);
}

// Compares raw bytes rather than members, so padding counts too: a function that cleared the
// members one by one would fail here after a Fill with 0xAB. Looking at any object through
// unsigned char is allowed by the language.
template <typename T>
bool AllZero(const T& record) {
  const auto* p = reinterpret_cast<const unsigned char*>(&record);
  for (std::size_t i = 0; i < sizeof record; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// The bytes of a text field: `expected`, then zeros to the end.
template <std::size_t N>
void ExpectField(const char (&field)[N], const std::string& expected) {
  // Strictly less, so there is room for at least one closing zero: a field of 128 bytes can hold
  // 127 characters of text. A failed ASSERT returns from this helper only; the calling test goes
  // on.
  ASSERT_LT(expected.size(), N);
  EXPECT_EQ(std::string(field, expected.size()), expected);
  // Checks the whole tail and not just one terminator. As the records are filled with 0xAB first,
  // a copy that stopped after a single zero would leave old bytes here and fail.
  for (std::size_t i = expected.size(); i < N; ++i) {
    ASSERT_EQ(field[i], 0) << "byte " << i << " of a field of " << N;
  }
}

TEST(QvCaptureNullHandle, EveryFunctionDoesNothingOrGivesZeros) {
  QvAuthStatus auth;
  Fill(auth, 0xAB);
  qv_capture_get_auth_status(nullptr, &auth);
  EXPECT_TRUE(AllZero(auth));

  QvCaptureDiagnostics diag;
  Fill(diag, 0xAB);
  qv_capture_get_diagnostics(nullptr, &diag);
  EXPECT_TRUE(AllZero(diag));

  // Null outputs are left alone, with or without a handle.
  qv_capture_get_auth_status(nullptr, nullptr);
  qv_capture_get_diagnostics(nullptr, nullptr);

  // These calls give nothing back to compare, so the check is that they return at all. Good and
  // null arguments are both passed, because a null handle has to be enough to stop the call
  // whatever comes with it.
  qv_capture_login(nullptr, "a@b.c", "pw");
  qv_capture_login(nullptr, nullptr, nullptr);
  qv_capture_login_google(nullptr);
  qv_capture_logout(nullptr);
  qv_capture_configure_upload(nullptr, "http://127.0.0.1:1");
  qv_capture_configure_upload(nullptr, nullptr);
  const QvFuelConfig fuel{4, 1, 3, 1, 0, 0.3f};
  qv_capture_set_fuel_config(nullptr, &fuel);
  qv_capture_set_fuel_config(nullptr, nullptr);
  // EngineHandle below depends on this: its destructor passes on the handle it holds, which is
  // null if the create call failed.
  qv_capture_destroy(nullptr);

  EXPECT_FALSE(qv_capture_sim_connected(nullptr));
  EXPECT_EQ(qv_capture_snapshot_event(nullptr), nullptr);

  std::vector<unsigned char> snap(omb::kRuntimeSnapshotSize, 0xAB);
  // The function returns its output pointer whatever the handle is. With a null handle it still
  // clears the full snapshot size, so the buffer has to be that large; with a null output it
  // returns null.
  EXPECT_EQ(qv_capture_read_snapshot(snap.data(), nullptr), snap.data());
  EXPECT_EQ(std::count(snap.begin(), snap.end(), 0), static_cast<long>(snap.size()));
  EXPECT_EQ(qv_capture_read_snapshot(nullptr, nullptr), nullptr);
}

// Each record gets some texts longer than their fields and some that fit, so cutting and padding
// are both exercised. For example, 200 'e' characters go in as the email and 127 come out,
// followed by zeros.
TEST(QvCaptureRecords, TextsAreCutToTheirWidthWithAZeroTail) {
  omb::AuthStatus a;
  a.signed_in = true;
  a.email = std::string(200, 'e');
  a.access_expires_text = "2026-12-14 23:00";
  a.error_message = std::string(500, 'x');
  a.access_token = std::string(3000, 't');
  QvAuthStatus out;
  Fill(out, 0xAB);
  omb::CopyToC(a, out);
  EXPECT_EQ(out.signed_in, 1);
  ExpectField(out.email, std::string(127, 'e'));
  ExpectField(out.expiry_text, "2026-12-14 23:00");
  ExpectField(out.error, std::string(159, 'x'));
  ExpectField(out.access_token, std::string(2047, 't'));

  omb::CaptureDiagnostics d;
  d.uploaded_batches = 3;
  d.failed_requests = 2;
  d.pending_rows = 7;
  d.sample_count = 900;
  d.capture_open = true;
  d.connected = true;
  d.track_id = 219;
  // The prefix is 14 characters, so the key is 114 long. The 95 that are kept are the whole prefix
  // and 81 of the 'k's.
  d.track_key = "iracing:track:" + std::string(100, 'k');
  d.config_key = "config:default";
  d.category = "formula_car_with_a_long_name";
  d.pending_limit_reached = true;
  d.last_sync = "2026-12-14T22:00:00Z";
  d.last_error = std::string(300, 'r');
  QvCaptureDiagnostics dc;
  Fill(dc, 0xAB);
  omb::CopyToC(d, dc);
  EXPECT_EQ(dc.uploaded_batches, 3);
  EXPECT_EQ(dc.failed_requests, 2);
  EXPECT_EQ(dc.pending_rows, 7);
  EXPECT_EQ(dc.sample_count, 900);
  EXPECT_EQ(dc.capture_open, 1);
  // Never set in the source record, like car_key below, so these two show that defaults are copied
  // over the 0xAB bytes as well.
  EXPECT_EQ(dc.process_running, 0);
  EXPECT_EQ(dc.connected, 1);
  EXPECT_EQ(dc.track_id, 219);
  ExpectField(dc.track_key, d.track_key.substr(0, 95));
  ExpectField(dc.config_key, "config:default");
  ExpectField(dc.car_key, "");
  // The first 15 characters are "formula_car_wit": the cut is by length alone and may fall inside
  // a word.
  ExpectField(dc.category, d.category.substr(0, 15));
  const auto* raw = reinterpret_cast<const unsigned char*>(&dc);
  // Read by its offset instead of by name, which pins where the flag sits in the record as well as
  // its value. Moving or resizing a member before it breaks this check.
  EXPECT_EQ(raw[332], 1) << "pending_limit_reached";
  ExpectField(dc.last_sync, "2026-12-14T22:00:00Z");
  ExpectField(dc.last_error, std::string(255, 'r'));
  // Assigning members does not touch the bytes between them, so the copy has to clear the whole
  // record first for these to be zero.
  for (std::size_t i : {21u, 22u, 23u, 653u, 654u, 655u}) EXPECT_EQ(raw[i], 0) << "padding " << i;
}

class QvCaptureEngineTest : public qvtest::TempEnvTest {
 protected:
  // The files have to be on disk before a test creates its engine. Tests that need a queue path of
  // their own write config.json again over this one.
  void SetUp() override {
    // No cloud address: nothing leaves the machine.
    qvtest::WriteText(base() / "config" / "config.json", R"({"server_url": ""})");
    qvtest::WriteText(base() / "config" / "capture.json", "{}");
  }
  std::filesystem::path base() const { return env_.root() / "data"; }

  // Polls `done` until it holds or a generous deadline passes.
  static bool Eventually(const std::function<bool()>& done) {
    // Real time, not the test's fake clock, because the engine behind the C interface works on its
    // own while the test waits.
    const auto deadline = std::chrono::steady_clock::now() + qvtest::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return done();
  }
};

// Destroys the engine however the test ends.
struct EngineHandle {
  // May be null. An ASSERT leaves the test by returning, and the destructor still runs then. Do
  // not copy this struct: each copy would destroy the same engine.
  QvCaptureHandle h;
  ~EngineHandle() { qv_capture_destroy(h); }
};

// The engine reads the simulator's real shared memory here, so a simulator (or a feed) running
// on the machine may be seen: only what holds either way is checked.
TEST_F(QvCaptureEngineTest, CreatedEnginePublishesAndReportsThroughTheCInterface) {
  EngineHandle engine{qv_capture_create(base().c_str())};
  QvCaptureHandle h = engine.h;
  ASSERT_NE(h, nullptr);
  // The C interface hands the event out untyped, so this cast has to name its real type.
  auto* event = static_cast<platform::AutoResetEvent*>(qv_capture_snapshot_event(h));
  ASSERT_NE(event, nullptr);
  // Waited for before the read below, so that what is read is a snapshot the engine has published.
  // The event resets itself, so this wait uses up the signal.
  ASSERT_TRUE(event->Wait(qvtest::kPatience)) << "no snapshot was published";

  omb::RuntimeSnapshot s;
  std::memset(&s, 0xAB, sizeof s);
  EXPECT_EQ(qv_capture_read_snapshot(&s, h), &s);
  // Repeated 0xAB bytes are neither NaN nor -1, so these values can only have come from the
  // engine.
  EXPECT_TRUE(std::isnan(s.lap_time));
  EXPECT_TRUE(std::isnan(s.fuel_qual_per_lap_liters));
  EXPECT_EQ(s.reserved_15296, -1);
  EXPECT_GE(s.car_count, 0);
  EXPECT_LE(s.car_count, 64);

  QvCaptureDiagnostics d;
  ASSERT_TRUE(Eventually([&] {
    // The record is refilled on each poll, so the checks after the wait see the copy that met the
    // condition.
    qv_capture_get_diagnostics(h, &d);
    return d.config_key[0] != 0;  // the first housekeeping has run
  }));
  // A prefix test: rfind from position 0 can match only at the very start of the text.
  EXPECT_EQ(std::string(d.config_key).rfind("config:", 0), 0u);
  EXPECT_NE(d.category[0], 0);
  EXPECT_STREQ(d.last_error, "");

  QvAuthStatus a;
  qv_capture_get_auth_status(h, &a);
  EXPECT_EQ(a.signed_in, 0);

  // Nothing is read back from these two calls. They have to return on a live engine, a null
  // address included, and the engine has to shut down afterwards when the handle goes out of
  // scope.
  const QvFuelConfig fuel{5, 1.5f, 3, 1, 60, 0.5f};
  qv_capture_set_fuel_config(h, &fuel);
  qv_capture_configure_upload(h, nullptr);
}

TEST_F(QvCaptureEngineTest, UnopenableQueueRunsTheOverlaysOnlyAndSaysWhy) {
  struct Case {
    const char* name;
    const char* folder;
    // Run before the engine is created, so the obstacle is already there when the queue is first
    // opened.
    std::function<void(const std::filesystem::path&)> prepare;
    std::function<std::string(const std::filesystem::path&)> says;  // of the queue's path
  };
  const Case cases[] = {
      // A folder where the queue file should be: the database cannot open.
      {"a folder in its place", "blocked",
       [](const std::filesystem::path& p) { std::filesystem::create_directories(p); },
       [](const std::filesystem::path& p) {
         return " cannot be written: " + p.string() + ": Is a directory";
       }},
      // A file where its folder should be.
      {"a file in its folder's place", "file",
       [](const std::filesystem::path& p) { qvtest::WriteText(p.parent_path(), "x"); },
       [](const std::filesystem::path& p) {
         // The message names the parent here, not the queue: for <root>/file/queue.sqlite it is
         // <root>/file, the plain file that blocks the path.
         return " cannot be made, as its folder cannot be: " + p.parent_path().string() +
                ": not a folder";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path queue = env_.root() / c.folder / "queue.sqlite";
    c.prepare(queue);
    // The path goes into the JSON text unescaped, so it must not hold quotes or backslashes.
    qvtest::WriteText(base() / "config" / "config.json",
                      R"({"server_url": "", "queue_db_path": ")" + queue.string() + R"("})");
    // Only the create call is captured, so the explanation has to be printed before that call
    // returns, not later by a running engine.
    testing::internal::CaptureStderr();
    EngineHandle engine{qv_capture_create(base().c_str())};
    const std::string said = testing::internal::GetCapturedStderr();
    QvCaptureHandle h = engine.h;
    // A queue that cannot open is not a failed create: the caller still gets a working handle.
    ASSERT_NE(h, nullptr);
    // Said at the start, with what stands in the way and what follows.
    EXPECT_NE(said.find("quorvalen: the queue database " + queue.string() + c.says(queue) +
                        "; it is owned by "),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("Recording is off: nothing is recorded or uploaded"), std::string::npos)
        << said;
    QvCaptureDiagnostics d;
    ASSERT_TRUE(Eventually([&] {
      qv_capture_get_diagnostics(h, &d);
      return d.last_error[0] != 0;
    }));
    EXPECT_STREQ(d.last_error,
                 "capture disabled (queue_open_failed); overlays running in telemetry-only mode");
    auto* event = static_cast<platform::AutoResetEvent*>(qv_capture_snapshot_event(h));
    EXPECT_TRUE(event->Wait(qvtest::kPatience)) << "the overlays get no snapshots";
  }
}

// The event log's folder cannot be created (a plain file in its place): the capture still
// records; the diagnostics and stderr give the real reason, and nothing is written into the
// process's current folder.
TEST_F(QvCaptureEngineTest, ALogFolderThatCannotBeCreatedLeavesTheCaptureOnAndSaysWhy) {
  const std::filesystem::path logs = base() / "client_nvx_iracing" / "logs";
  qvtest::WriteText(logs, "not a folder");
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  const std::filesystem::path cwd = env_.root() / "cwd";
  std::filesystem::create_directories(cwd);
  // An empty folder becomes the current one, so a log written to a relative path would show up in
  // the last check.
  std::filesystem::current_path(cwd);
  // Declared outside the block below so that it outlives the engine, which is given a pointer to
  // it.
  platform::MemoryCredentialBackend credentials;
  omb::CaptureEngineOptions options;
  // With this name and a probe that answers false, a simulator running on the machine does not
  // affect the test.
  options.sim.memory_name = "/qvtest-no-simulator";
  options.sim.process_probe = [] { return false; };
  options.credentials = &credentials;
  testing::internal::CaptureStderr();
  {
    // Driven by hand with one Prepare and one Tick. The block ends the engine before stderr is
    // collected and the folder inspected, so whatever its destruction prints or writes is covered
    // too.
    omb::CaptureEngine engine(base(), std::move(options));
    engine.Prepare();
    EXPECT_TRUE(engine.capture_enabled()) << engine.disabled_reason();
    omb::CaptureEngine::TickTimes times;
    env_.clock().Advance(1s);
    engine.Tick(times);
    const std::string last_error = engine.GetDiagnostics().last_error;
    EXPECT_NE(last_error.find("event log: cannot create its folder " + logs.string()), std::string::npos)
        << last_error;
  }
  const std::string said = testing::internal::GetCapturedStderr();
  // Reached on every path because the block above uses only EXPECT; an ASSERT there would return
  // and leave the whole process in the temporary folder.
  std::filesystem::current_path(old_cwd);
  EXPECT_NE(said.find("event log: cannot create its folder " + logs.string()), std::string::npos) << said;
  EXPECT_TRUE(std::filesystem::is_empty(cwd)) << "written into the current folder";
}

// A file of garbage where the queue should be (SQLite opens it and fails only at the first
// query) is damaged: it is kept aside as it was, the capture runs on a new database, and the
// diagnostics say so.
TEST_F(QvCaptureEngineTest, AQueueOfGarbageIsKeptAsideAndTheCaptureRuns) {
  const std::filesystem::path queue = env_.root() / "garbage" / "queue.sqlite";
  // An SQLite file starts with a fixed header text, which a run of 'x' cannot match.
  const std::string garbage(4096, 'x');
  qvtest::WriteText(queue, garbage);
  qvtest::WriteText(base() / "config" / "config.json",
                    R"({"server_url": "", "queue_db_path": ")" + queue.string() + R"("})");
  EngineHandle engine{qv_capture_create(base().c_str())};
  ASSERT_NE(engine.h, nullptr);
  QvCaptureDiagnostics d;
  ASSERT_TRUE(Eventually([&] {
    qv_capture_get_diagnostics(engine.h, &d);
    return d.last_error[0] != 0;
  }));
  EXPECT_NE(std::strstr(d.last_error, "queue.sqlite is damaged (file is not a database): kept as "
                                      "queue.damaged-"),
            nullptr)
      << d.last_error;
  // The full name can be expected only because its time stamp does not follow real time. Comparing
  // the content shows the file was set aside unchanged.
  EXPECT_EQ(qvtest::ReadText(env_.root() / "garbage" / "queue.damaged-20260314T120000Z.sqlite"),
            garbage);
}

TEST_F(QvCaptureEngineTest, EmptyOrNullFolderMeansTheCurrentFolder) {
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(base());
  // The cast gives both list entries the same type; a bare nullptr beside a string literal would
  // not compile here.
  for (const char* folder : {"", static_cast<const char*>(nullptr)}) {
    EngineHandle engine{qv_capture_create(folder)};
    ASSERT_NE(engine.h, nullptr);
    // Relies on the handle being the engine's own address, to reach settings the C interface does
    // not expose.
    const auto* e = reinterpret_cast<const omb::CaptureEngine*>(engine.h);
    // Paths compare by their text, so the engine must have turned the missing folder into the full
    // current path; a relative "config/config.json" would not be equal.
    EXPECT_EQ(e->settings().config_json_path, base() / "config" / "config.json");
  }
  std::filesystem::current_path(old);
}

}  // namespace
