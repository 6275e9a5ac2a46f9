/*
 * Checks the host object against scripted engines. The engine table is filled with lambdas that
 * capture nothing and reach the running test's FakeEngines through one global pointer, which the
 * fixture sets and clears, so a host must be gone before its fixture is. Calls that the host makes
 * become lines of text in a log, which tests clear before a step and compare afterwards, often
 * whole and in order; fields of the fake decide what the engines answer. The tests go from
 * start-up and its switches through setters, status records and profiles to the periodic tick and
 * the channel layer.
 */
#include "shell/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <any>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "capture/engine/runtime_snapshot.h"
#include "shell/channels/loopback_messenger.h"
#include "shell/channels/message_channel.h"
#include "tests/support/temp_env.h"

namespace {

namespace fs = std::filesystem;
namespace pigeon = qv_overlays_pigeon;
using omb::OverlaysHostImpl;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The engines' stand-ins: every call is written to `calls` in a readable form; the answers
// come from the fields.
struct FakeEngines {
  // Both engines write into one list, so a test can check the order of calls across them, for
  // instance that the overlay host goes before the capture engine.
  std::vector<std::string> calls;
  std::vector<std::string> debug_lines;
  bool capture_fails = false;
  // Equals the host's own record size (15632 in the mismatch message), so the data source is wired
  // unless a test changes this number.
  std::size_t snapshot_size = 15632;
  std::optional<std::string> capture_folder;  // what qv_capture_create received (null: none)
  // Needed beside the optional, which is empty both when null was passed and when capture_create
  // was not called at all.
  bool capture_folder_null = false;
  QvAuthStatus auth{};
  QvCaptureDiagnostics diag{};
  bool sim_connected = false;
  QvFuelConfig fuel{};
  std::uint8_t snapshot_connected = 0;
  std::uint8_t snapshot_in_car = 0;
  std::deque<BoundsEvent> bounds_events;
  // These three exist for their addresses, which serve as distinct non-null handles; nothing is
  // stored in them. They live inside the fake, so assigning a new FakeEngines over it keeps the
  // handles valid.
  int overlay_object = 0;
  int capture_object = 0;
  int event_object = 0;

  OverlayHandle overlay_handle() { return reinterpret_cast<OverlayHandle>(&overlay_object); }
  QvCaptureHandle capture_handle() { return reinterpret_cast<QvCaptureHandle>(&capture_object); }
  void* event() { return &event_object; }
  // Calls whose text starts with `prefix`.
  std::vector<std::string> Calls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      // rfind with start 0 can match at the beginning alone. The prefix is compared as text:
      // "bounds 2" would also match kind 27, so tests for one kind end it with a space, as in
      // "bounds 2 ".
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }
};

// The table's lambdas capture nothing and find the current test's fake here. It is null outside a
// HostTest; a table function called then would dereference null.
FakeEngines* g_fake = nullptr;

// Floats printed exactly enough to tell neighbours apart.
std::string F(float v) { return fmt::format("{}", v); }

void FakeDataSource(void*, void*) {}

// Builds the table that stands in for both engines. Polling for bounds events, asking for the
// simulator connection and debug output leave `calls` alone, so tests that compare the whole log
// do not see them; the other functions add a line each time they run.
omb::HostEngines MakeFakeTable() {
  omb::HostEngines t{};
  t.overlays_create = []() -> OverlayHandle {
    g_fake->calls.push_back("overlays_create");
    return g_fake->overlay_handle();
  };
  t.overlays_destroy = [](OverlayHandle h) {
    // A wrong handle is logged with "(?)" instead of failing here, so the test's comparison of the
    // log reports it.
    g_fake->calls.push_back(h == g_fake->overlay_handle() ? "overlays_destroy" : "overlays_destroy(?)");
  };
  t.overlays_snapshot_size = []() -> std::size_t {
    g_fake->calls.push_back("snapshot_size");
    return g_fake->snapshot_size;
  };
  t.overlays_set_data_source = [](OverlayHandle, DataSourceFn fn, void* context, void* event) {
    const bool ok = fn == &FakeDataSource && context == g_fake->capture_handle() && event == g_fake->event();
    g_fake->calls.push_back(ok ? "set_data_source" : "set_data_source(?)");
  };
  // Hands out one event per call in queue order and returns false once the queue is empty, leaving
  // `out` untouched; that is what ends a polling loop.
  t.overlays_poll_bounds_event = [](OverlayHandle, BoundsEvent* out) {
    if (g_fake->bounds_events.empty()) return false;
    *out = g_fake->bounds_events.front();
    g_fake->bounds_events.pop_front();
    return true;
  };
  t.overlays_set_bounds = [](OverlayHandle, std::uint32_t kind, float x, float y, float w, float h) {
    g_fake->calls.push_back(fmt::format("bounds {} {} {} {} {}", kind, F(x), F(y), F(w), F(h)));
  };
  t.overlays_set_style = [](OverlayHandle, std::uint32_t kind, std::uint8_t show_header,
                            std::uint8_t show_lap_panel, std::int32_t lap_rows, std::uint8_t hide_session,
                            std::uint8_t hide_replay, std::uint8_t hide_garage, std::uint8_t movable,
                            float font_scale, std::uint8_t font_auto, const char* options) {
    // Flags are run together: show_header and show_lap_panel, then the row count, then the three
    // hide flags and movable. "style 0 01 4 0000 1 0 {}" is kind 0 with the lap panel shown but no
    // header, 4 rows, scale 1, font_auto 0 and empty options.
    g_fake->calls.push_back(fmt::format("style {} {}{} {} {}{}{}{} {} {} {}", kind, show_header, show_lap_panel,
                                        lap_rows, hide_session, hide_replay, hide_garage, movable,
                                        F(font_scale), font_auto, options ? options : "(null)"));
  };
  t.overlays_set_enabled = [](OverlayHandle, std::uint32_t kind, std::uint8_t enabled) {
    g_fake->calls.push_back(fmt::format("enabled {} {}", kind, enabled));
  };
  t.overlays_set_layout_locked = [](OverlayHandle, std::uint8_t locked) {
    g_fake->calls.push_back(fmt::format("locked {}", locked));
  };
  t.overlays_set_language = [](std::uint8_t spanish) {
    g_fake->calls.push_back(fmt::format("language {}", spanish));
  };
  t.overlays_set_track_map_geometry = [](OverlayHandle, const char* j) {
    g_fake->calls.push_back(std::string("geometry ") + j);
  };
  t.overlays_set_twitch_chat_state = [](OverlayHandle, const char* j) {
    g_fake->calls.push_back(std::string("chat ") + j);
  };
  t.overlays_set_heart_rate_state = [](OverlayHandle, const char* j) {
    g_fake->calls.push_back(std::string("heart ") + j);
  };
  t.overlays_set_ideal_inputs = [](OverlayHandle, const char* j) {
    g_fake->calls.push_back(std::string("ideal ") + j);
  };
  t.capture_create = [](const char* folder) -> QvCaptureHandle {
    g_fake->calls.push_back("capture_create");
    g_fake->capture_folder_null = folder == nullptr;
    if (folder) g_fake->capture_folder = folder;
    return g_fake->capture_fails ? nullptr : g_fake->capture_handle();
  };
  t.capture_destroy = [](QvCaptureHandle h) {
    g_fake->calls.push_back(h == g_fake->capture_handle() ? "capture_destroy" : "capture_destroy(?)");
  };
  t.capture_get_auth_status = [](QvCaptureHandle, QvAuthStatus* out) {
    g_fake->calls.push_back("auth_status");
    *out = g_fake->auth;
  };
  t.capture_get_diagnostics = [](QvCaptureHandle, QvCaptureDiagnostics* out) {
    g_fake->calls.push_back("diagnostics");
    *out = g_fake->diag;
  };
  t.capture_login = [](QvCaptureHandle, const char* email, const char* password) {
    g_fake->calls.push_back(fmt::format("login {} {}", email, password));
  };
  t.capture_login_google = [](QvCaptureHandle) { g_fake->calls.push_back("login_google"); };
  t.capture_logout = [](QvCaptureHandle) { g_fake->calls.push_back("logout"); };
  t.capture_configure_upload = [](QvCaptureHandle, const char* url) {
    g_fake->calls.push_back(std::string("upload ") + url);
  };
  t.capture_set_fuel_config = [](QvCaptureHandle, const QvFuelConfig* config) {
    g_fake->calls.push_back("fuel");
    g_fake->fuel = *config;
  };
  t.capture_sim_connected = [](QvCaptureHandle) { return g_fake->sim_connected; };
  // An unknown handle yields null, which then shows up as "set_data_source(?)" because the event
  // does not match.
  t.capture_snapshot_event = [](QvCaptureHandle h) -> void* {
    g_fake->calls.push_back("snapshot_event");
    return h == g_fake->capture_handle() ? g_fake->event() : nullptr;
  };
  t.capture_read_snapshot = [](void* destination, QvCaptureHandle) -> void* {
    g_fake->calls.push_back("read_snapshot");
    // The fill comes first so that the two fields set below survive it. The other bytes stay 0xAB,
    // which is non-zero, so a host that looked at a wrong field would take it for set. The
    // destination must have room for kRuntimeSnapshotSize bytes.
    std::memset(destination, 0xAB, omb::kRuntimeSnapshotSize);  // every byte is written
    auto* s = static_cast<omb::RuntimeSnapshot*>(destination);
    s->connected = g_fake->snapshot_connected;
    s->on_track_car = g_fake->snapshot_in_car;
    return destination;
  };
  t.capture_data_source = &FakeDataSource;
  t.debug_output = [](const char* line) { g_fake->debug_lines.emplace_back(line); };
  return t;
}

// Built once, on the first call. Sharing it between tests works because it keeps no state of its
// own; what changes is reached through g_fake.
const omb::HostEngines& FakeTable() {
  static const omb::HostEngines table = MakeFakeTable();
  return table;
}

// Keeps an environment variable as the test wants it and restores it afterwards.
class ScopedEnv {
 public:
  // A null `value` means the variable must be absent, which differs from an empty string. The old
  // value is copied before the change because the pointer from getenv may not survive it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Scopes can nest: an inner object puts back what the outer one had set, provided they are
  // destroyed in reverse order, as local variables are.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class HostTest : public qvtest::TempEnvTest {
 protected:
  // The members exist when the constructor body runs, so g_fake points to a complete fake. Hosts
  // are created later, in the test bodies, and must be gone before the destructor clears the
  // pointer, because their own destructors still call the table.
  HostTest() { g_fake = &fake_; }
  ~HostTest() override { g_fake = nullptr; }

  fs::path DataFolder() const { return env_.root() / "Ombrelio"; }
  fs::path ProfileFile(const std::string& name) const {
    return DataFolder() / "profiles" / (name + ".json");
  }

  ScopedEnv no_overlays_{"QV_DISABLE_OVERLAYS", nullptr};
  ScopedEnv no_capture_{"QV_DISABLE_CAPTURE", nullptr};
  FakeEngines fake_;
};

// The push of one kind's entry, as the fake writes it.
std::vector<std::string> PushOf(std::size_t kind, const omb::OverlayProfileEntry& e) {
  // Numbers are narrowed to float, as the host does when it pushes, and flags go through int
  // because fmt would print a bool as true or false. Row counts and font scales are written as
  // they are, so the layout must hold values that need no saturating or mending.
  return {fmt::format("bounds {} {} {} {} {}", kind, F(static_cast<float>(e.x)), F(static_cast<float>(e.y)),
                      F(static_cast<float>(e.width)), F(static_cast<float>(e.height))),
          fmt::format("style {} {}{} {} {}{}{}{} {} {} {}", kind, int(e.show_header), int(e.show_lap_panel),
                      e.lap_rows, int(e.hide_when_not_in_session), int(e.hide_in_replay),
                      int(e.hide_in_garage), int(e.movable), F(static_cast<float>(e.font_scale)),
                      int(e.font_auto), e.options_json),
          fmt::format("enabled {} {}", kind, int(e.enabled))};
}

// The lock state comes first, then three lines for each kind in ascending order: with 28 kinds
// that is 1 + 3 * 28 = 85 lines.
std::vector<std::string> FullPush(bool locked, const omb::OverlayLayout& layout) {
  std::vector<std::string> out{fmt::format("locked {}", int(locked))};
  for (std::size_t k = 0; k < omb::kOverlayCount; ++k) {
    for (auto& c : PushOf(k, layout[k])) out.push_back(c);
  }
  return out;
}

TEST_F(HostTest, FirstStartWiresTheEnginesAndPushesTheDefaultLayout) {
  {
    // The inner scope makes the destructor run before the last check, which looks at its calls.
    OverlaysHostImpl host(FakeTable());
    EXPECT_EQ(host.entries(), omb::DefaultLayout());
    EXPECT_TRUE(host.layout_locked());
    EXPECT_EQ(host.profiles().names(), std::vector<std::string>{"default"});
    EXPECT_EQ(host.profiles().current(), "default");
    EXPECT_TRUE(fs::exists(DataFolder() / "profiles" / "profiles_index.json"));
    EXPECT_EQ(fake_.capture_folder, DataFolder().string());
    EXPECT_TRUE(fake_.debug_lines.empty());

    std::vector<std::string> expected{"overlays_create", "capture_create", "snapshot_size", "snapshot_event",
                                      "set_data_source"};
    for (auto& c : FullPush(true, omb::DefaultLayout())) expected.push_back(c);
    EXPECT_EQ(fake_.calls, expected);
    // Spelled out once, so the helper above cannot drift: Fuel and CornerCoach.
    EXPECT_EQ(fake_.calls[5], "locked 1");
    // The five wiring calls take indexes 0 to 4 and the lock state 5, so kind 0 occupies 6 to 8;
    // kind 27 fills the last three places.
    EXPECT_THAT(std::vector<std::string>(fake_.calls.begin() + 6, fake_.calls.begin() + 9),
                ElementsAre("bounds 0 60 80 320 560", "style 0 01 4 0000 1 0 {}", "enabled 0 0"));
    EXPECT_THAT(std::vector<std::string>(fake_.calls.end() - 3, fake_.calls.end()),
                ElementsAre("bounds 27 60 950 340 180", "style 27 00 4 0000 1 0 {}", "enabled 27 0"));
    fake_.calls.clear();
  }
  // The overlay host reads snapshots through the capture engine: it is destroyed first.
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"overlays_destroy", "capture_destroy"}));
}

TEST_F(HostTest, EnvironmentSwitches) {
  // Being set is what counts, not the value: an empty text and "0" switch an engine off just like
  // "1". The data source needs both engines, so it is expected in the first case alone.
  struct Case {
    const char* overlays;  // value of QV_DISABLE_OVERLAYS, null: unset
    const char* capture;
    std::vector<std::string> creates;
    std::vector<std::string> lines;
    bool data_source;
  };
  const std::string overlays_line = "QV_DISABLE_OVERLAYS set: skipping qv_overlays_create\n";
  const std::string capture_line = "QV_DISABLE_CAPTURE set: skipping qv_capture_create\n";
  const Case cases[] = {
      {nullptr, nullptr, {"overlays_create", "capture_create"}, {}, true},
      {"", nullptr, {"capture_create"}, {overlays_line}, false},
      {nullptr, "0", {"overlays_create"}, {capture_line}, false},
      {"1", "", {}, {overlays_line, capture_line}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("overlays={} capture={}", c.overlays ? c.overlays : "unset",
                             c.capture ? c.capture : "unset"));
    // Makes each case start like a first run; otherwise the profile saved by the one before would
    // be loaded.
    fs::remove_all(DataFolder());
    fake_ = FakeEngines();
    ScopedEnv overlays("QV_DISABLE_OVERLAYS", c.overlays);
    ScopedEnv capture("QV_DISABLE_CAPTURE", c.capture);
    OverlaysHostImpl host(FakeTable());
    std::vector<std::string> creates = fake_.Calls("overlays_create");
    for (auto& x : fake_.Calls("capture_create")) creates.push_back(x);
    EXPECT_EQ(creates, c.creates);
    EXPECT_EQ(fake_.debug_lines, c.lines);
    EXPECT_EQ(fake_.Calls("set_data_source").size(), c.data_source ? 1u : 0u);
    // The size is asked either way; the layout is pushed whenever there is an overlay host.
    EXPECT_EQ(fake_.Calls("snapshot_size").size(), 1u);
    EXPECT_EQ(fake_.Calls("bounds").size(), host.HasOverlayHost() ? 28u : 0u);
    // The data folder exists and the profiles work, whatever is switched off.
    EXPECT_TRUE(fs::is_directory(DataFolder()));
    ASSERT_FALSE(host.setEnabled(pigeon::OverlayKind::kRadar, true));
    ASSERT_FALSE(host.saveConfig());
    // Reads the file back into a fresh default layout, so the check on index 6, the radar, sees
    // what saveConfig wrote to disk and not the host's memory.
    omb::OverlayLayout saved = omb::DefaultLayout();
    omb::ReadProfileText(qvtest::ReadText(ProfileFile("default")), saved);
    EXPECT_TRUE(saved[6].enabled);
  }
}

TEST_F(HostTest, SnapshotSizeMismatchLeavesTheOverlaysWithoutData) {
  // 8 bytes more than the host's own 15632. With different sizes the two sides could disagree
  // about where fields lie, so the host leaves the source unset but goes on to push the layout.
  fake_.snapshot_size = 15640;
  OverlaysHostImpl host(FakeTable());
  EXPECT_THAT(fake_.debug_lines,
              ElementsAre("qv_overlays ABI MISMATCH: QvRuntimeSnapshot=15632B vs Olay RuntimeSnapshot=15640B. "
                          "Snapshot structs are out of sync; not wiring the data source.\n"));
  EXPECT_TRUE(fake_.Calls("set_data_source").empty());
  EXPECT_EQ(fake_.Calls("bounds").size(), 28u);
}

TEST_F(HostTest, FailedCaptureEngineAndUnknownDataFolder) {
  fake_.capture_fails = true;
  ScopedEnv a("LOCALAPPDATA", nullptr), b("XDG_DATA_HOME", nullptr), c("HOME", nullptr);
  OverlaysHostImpl host(FakeTable());
  EXPECT_TRUE(fake_.capture_folder_null);  // an unknown folder is passed as null
  EXPECT_FALSE(host.HasCaptureEngine());
  EXPECT_TRUE(fake_.Calls("set_data_source").empty());
  EXPECT_EQ(fake_.Calls("bounds").size(), 28u);
  fake_.calls.clear();
  // The profile operations answer as without a folder.
  auto saved = host.saveProfileAs("Race");
  ASSERT_TRUE(saved.has_error());
  EXPECT_EQ(saved.error().message(), "Could not resolve profile path");
  // saveConfig reports no error without a folder, in contrast to saveProfileAs, whose caller gets
  // a message.
  EXPECT_FALSE(host.saveConfig());
}

TEST_F(HostTest, StartLoadsTheCurrentProfile) {
  omb::OverlayLayout layout = omb::DefaultLayout();
  layout[2].enabled = true;
  layout[2].x = 12.5;
  layout[2].options_json = "{\"rows\":12}";
  // The files have to be in place before the host is constructed, because the current profile is
  // read at start.
  qvtest::WriteText(ProfileFile("Race"), omb::ProfileFileText(layout));
  qvtest::WriteText(DataFolder() / "profiles" / "profiles_index.json",
                    "{\"current\":\"Race\",\"profiles\":[\"default\",\"Race\"]}");
  OverlaysHostImpl host(FakeTable());
  EXPECT_EQ(host.entries(), layout);
  const auto pushed = fake_.Calls("bounds 2 ");
  EXPECT_THAT(pushed, ElementsAre("bounds 2 12.5 80 535 500"));
  EXPECT_THAT(fake_.Calls("style 2 "), ElementsAre("style 2 00 4 0000 1 0 {\"rows\":12}"));
  EXPECT_THAT(fake_.Calls("enabled 2 "), ElementsAre("enabled 2 1"));
}

TEST_F(HostTest, SettersStoreAndForward) {
  OverlaysHostImpl host(FakeTable());
  fake_.calls.clear();
  // This is 4294967301; cutting it to 32 bits would give 5, so the expected 2147483647 proves
  // saturation.
  const std::int64_t big = (std::int64_t{1} << 32) + 5;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    // Runs later, in the loop, after the log has been cleared. The cases share one host and run in
    // table order, so a later case overwrites an earlier one on the same kind; the checks after
    // the loop count on that.
    std::function<void()> op;
    std::vector<std::string> forwarded;
  };
  // Fixed flags with a mixed pattern: header on and lap panel off print as 10, and the hide flags
  // with movable as 0101, so swapped neighbours would show.
  auto style = [](std::int64_t lap_rows, double font_scale) {
    return pigeon::OverlayStyleMessage(true, false, lap_rows, false, true, false, true, font_scale, true,
                                       "{\"a\":1}");
  };
  // 1e300 is beyond the range of float and is pushed as infinity, while a bad font scale (NaN,
  // zero or negative) is replaced by 1. Documents are not judged: "not json" and an empty text go
  // through.
  const Case cases[] = {
      {"bounds narrowed to the nearest float",
       [&] { host.setBounds(pigeon::OverlayBoundsMessage(pigeon::OverlayKind::kDeltaBar, 100.7, -3, 1e300, 0.1)); },
       {"bounds 3 100.7 -3 inf 0.1"}},
      {"lap_rows beyond 32 bits saturates",
       [&] { host.setStyle(pigeon::OverlayKind::kFuel, style(big, 1.25)); },
       {"style 0 10 2147483647 0101 1.25 1 {\"a\":1}"}},
      {"negative lap_rows beyond 32 bits saturates",
       [&] { host.setStyle(pigeon::OverlayKind::kFuel, style(-big, 1.25)); },
       {"style 0 10 -2147483648 0101 1.25 1 {\"a\":1}"}},
      {"a NaN font scale is pushed as 1",
       [&] { host.setStyle(pigeon::OverlayKind::kRadar, style(4, nan)); },
       {"style 6 10 4 0101 1 1 {\"a\":1}"}},
      {"a zero font scale is pushed as 1",
       [&] { host.setStyle(pigeon::OverlayKind::kRadar, style(4, 0.0)); },
       {"style 6 10 4 0101 1 1 {\"a\":1}"}},
      {"a negative font scale is pushed as 1",
       [&] { host.setStyle(pigeon::OverlayKind::kRadar, style(4, -2.0)); },
       {"style 6 10 4 0101 1 1 {\"a\":1}"}},
      {"enabled", [&] { host.setEnabled(pigeon::OverlayKind::kCornerCoach, true); }, {"enabled 27 1"}},
      {"layout unlocked", [&] { host.setLayoutLocked(false); }, {"locked 0"}},
      {"language", [&] { host.setOverlayLanguage(true); }, {"language 1"}},
      {"documents pass unchanged",
       [&] {
         host.setTrackMapGeometry("{\"g\":1}");
         host.setTwitchChatState("not json");
         host.setHeartRateState("{}");
         host.setIdealInputs("");
       },
       {"geometry {\"g\":1}", "chat not json", "heart {}", "ideal "}},
      {"sign-in requests",
       [&] {
         host.nativeLogin("a@b.c", "p\xc3\xa4ss");
         host.nativeLoginGoogle();
         host.nativeLogout();
         host.configureUpload("https://x.example");
       },
       {"login a@b.c p\xc3\xa4ss", "login_google", "logout", "upload https://x.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.calls.clear();
    c.op();
    EXPECT_EQ(fake_.calls, c.forwarded);
  }
  // The entries keep what the user interface sent, not the narrowed values.
  EXPECT_EQ(host.entries()[3].x, 100.7);
  EXPECT_EQ(host.entries()[3].width, 1e300);
  // The second kFuel case ran last, so -big is what remains; likewise -2.0 is the last of the
  // three kRadar scales.
  EXPECT_EQ(host.entries()[0].lap_rows, -big);
  EXPECT_EQ(host.entries()[6].font_scale, -2.0);
  EXPECT_TRUE(host.entries()[27].enabled);
  EXPECT_FALSE(host.layout_locked());
  // ... and so do loadConfig and the saved file.
  const auto snapshot = host.loadConfig().value();
  // The list element is a custom value, and any_cast to a reference throws if it holds another
  // type. The reference points into `snapshot`, which has to outlive it.
  const auto& fuel = std::any_cast<const pigeon::OverlayConfigMessage&>(
      std::get<pigeon::CustomEncodableValue>(snapshot.overlays()[0]).value());
  EXPECT_EQ(fuel.style().lap_rows(), -big);
  host.setStyle(pigeon::OverlayKind::kFuel, style(big, 1.25));
  host.saveConfig();
  omb::OverlayLayout saved = omb::DefaultLayout();
  omb::ReadProfileText(qvtest::ReadText(ProfileFile("default")), saved);
  EXPECT_EQ(saved[0].lap_rows, big);
  EXPECT_EQ(saved[3].x, 100.7);
}

TEST_F(HostTest, KindOutsideTheTableIsRefusedBeforeAnythingChanges) {
  OverlaysHostImpl host(FakeTable());
  fake_.calls.clear();
  const auto style = pigeon::OverlayStyleMessage(true, true, 9, true, true, true, true, 2.0, true, "{}");
  // 28 is the first value past the last kind, 27, and -1 the one below the first; the extremes
  // catch a check that goes wrong when the sign is dropped.
  for (std::int32_t kind : {28, -1, 40, std::numeric_limits<std::int32_t>::max(),
                            std::numeric_limits<std::int32_t>::min()}) {
    SCOPED_TRACE(kind);
    const auto k = static_cast<pigeon::OverlayKind>(kind);
    EXPECT_THROW(host.setEnabled(k, true), std::out_of_range);
    EXPECT_THROW(host.setStyle(k, style), std::out_of_range);
    EXPECT_THROW(host.setBounds(pigeon::OverlayBoundsMessage(k, 1, 2, 3, 4)), std::out_of_range);
  }
  EXPECT_TRUE(fake_.calls.empty());
  EXPECT_EQ(host.entries(), omb::DefaultLayout());
}

TEST_F(HostTest, FuelConfigConversion) {
  OverlaysHostImpl host(FakeTable());
  struct Case {
    pigeon::FuelConfigMessage message;
    QvFuelConfig expected;
  };
  // A missing reserve becomes 0.3, whereas an explicit 0.0 stays 0. None of the message's five
  // values feeds the tank capacity, so 0 is expected throughout. Lap counts outside 32 bits
  // saturate: (1 << 32) + 5 gives 2147483647 and -(1 << 40) gives the smallest 32-bit value.
  const Case cases[] = {
      {pigeon::FuelConfigMessage(5, 1.5, 3, 1, std::nullopt), {5, 1.5f, 3.0f, 1.0f, 0.0f, 0.3f}},
      {pigeon::FuelConfigMessage(10, 0.1, 2, 0.5, 2.5), {10, 0.1f, 2.0f, 0.5f, 0.0f, 2.5f}},
      {pigeon::FuelConfigMessage((std::int64_t{1} << 32) + 5, 0, 0, 0, 0.0), {2147483647, 0, 0, 0, 0, 0}},
      {pigeon::FuelConfigMessage(-(std::int64_t{1} << 40), 0, 0, 0, 0.0), {-2147483647 - 1, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.average_laps());
    // -1 appears in no expected record, so a field the host failed to fill would be noticed.
    fake_.fuel = QvFuelConfig{-1, -1, -1, -1, -1, -1};
    ASSERT_FALSE(host.setFuelConfig(c.message));
    EXPECT_EQ(fake_.fuel.average_laps, c.expected.average_laps);
    EXPECT_EQ(fake_.fuel.extra_laps, c.expected.extra_laps);
    EXPECT_EQ(fake_.fuel.warning_laps, c.expected.warning_laps);
    EXPECT_EQ(fake_.fuel.critical_laps, c.expected.critical_laps);
    EXPECT_EQ(fake_.fuel.tank_capacity, c.expected.tank_capacity);
    EXPECT_EQ(fake_.fuel.fuel_reserve, c.expected.fuel_reserve);
  }
}

TEST_F(HostTest, NeutralRepliesWithoutEngines) {
  ScopedEnv overlays("QV_DISABLE_OVERLAYS", "1");
  ScopedEnv capture("QV_DISABLE_CAPTURE", "1");
  // Set in the fake to show that the host does not ask an engine it has not created: loadConfig
  // must still report false.
  fake_.sim_connected = true;
  OverlaysHostImpl host(FakeTable());
  fake_.calls.clear();

  const auto auth = host.nativeAuthStatus().value();
  EXPECT_EQ(auth, pigeon::AuthStatusMessage(false, "", "", "", ""));
  const auto diag = host.diagnostics().value();
  EXPECT_EQ(diag, pigeon::UploadDiagnosticsMessage(false, 0, 0, 0, 0, false, false, false, false, false, -1, "",
                                                   "", "", "", false, "", ""));
  EXPECT_FALSE(host.loadConfig().value().sim_connected());
  EXPECT_FALSE(host.nativeLogin("a", "b"));
  EXPECT_FALSE(host.nativeLoginGoogle());
  EXPECT_FALSE(host.nativeLogout());
  EXPECT_FALSE(host.configureUpload("https://x"));
  EXPECT_FALSE(host.setFuelConfig(pigeon::FuelConfigMessage(5, 1, 1, 1, std::nullopt)));
  EXPECT_FALSE(host.setTrackMapGeometry("{}"));
  EXPECT_FALSE(host.setEnabled(pigeon::OverlayKind::kFlag, true));
  EXPECT_FALSE(host.setBounds(pigeon::OverlayBoundsMessage(pigeon::OverlayKind::kFlag, 1, 2, 3, 4)));
  EXPECT_FALSE(host.setLayoutLocked(false));
  EXPECT_FALSE(host.setOverlayLanguage(false));
  EXPECT_FALSE(host.ReadDriving());
  BoundsEvent event{};
  EXPECT_FALSE(host.PollBoundsEvent(&event));
  // Only the process-wide language switch reaches the overlay library.
  EXPECT_EQ(fake_.calls, std::vector<std::string>{"language 0"});
  // The setters still changed the layout.
  const auto snapshot = host.loadConfig().value();
  EXPECT_FALSE(snapshot.layout_locked());
  const auto& flag = std::any_cast<const pigeon::OverlayConfigMessage&>(
      std::get<pigeon::CustomEncodableValue>(snapshot.overlays()[10]).value());
  EXPECT_TRUE(flag.enabled());
  EXPECT_EQ(flag.bounds(), pigeon::OverlayBoundsMessage(pigeon::OverlayKind::kFlag, 1, 2, 3, 4));
}

TEST_F(HostTest, StatusRecordsBecomeMessages) {
  OverlaysHostImpl host(FakeTable());
  // The bytes 7 here and 2 for `connected` below must both become true, so a comparison with 1
  // would not do.
  fake_.auth.signed_in = 7;
  std::strcpy(fake_.auth.email, "driver@example.com");
  std::strcpy(fake_.auth.expiry_text, "2026-12-15 10:00");
  std::strcpy(fake_.auth.error, "");
  // A text that fills its whole field without a NUL is read up to the field's end.
  std::memset(fake_.auth.access_token, 't', sizeof fake_.auth.access_token);
  EXPECT_EQ(host.nativeAuthStatus().value(),
            pigeon::AuthStatusMessage(true, "driver@example.com", "2026-12-15 10:00", "", std::string(2048, 't')));

  // Counters pass unchanged, including -1 and the largest 32-bit value. process_running is the one
  // flag left at zero among its neighbours, so a mix-up with them shows.
  auto& d = fake_.diag;
  d.uploaded_batches = 3;
  d.failed_requests = -1;
  d.pending_rows = 2147483647;
  d.sample_count = 9;
  d.capture_open = 1;
  d.process_running = 0;
  d.connected = 2;
  d.on_track = 1;
  d.replay_active = 1;
  d.track_id = 219;
  std::strcpy(d.track_key, "spa");
  std::strcpy(d.config_key, "gp");
  std::strcpy(d.car_key, "mx5");
  std::strcpy(d.category, "road");
  d.pending_limit_reached = 1;
  std::strcpy(d.last_sync, "12:00");
  // Fills the field to its last byte without a NUL, so reading up to a terminator would run past
  // it; the message must hold exactly 256 characters.
  std::memset(d.last_error, 'e', sizeof d.last_error);
  EXPECT_EQ(host.diagnostics().value(),
            pigeon::UploadDiagnosticsMessage(true, 3, -1, 2147483647, 9, true, false, true, true, true, 219, "spa",
                                             "gp", "mx5", "road", true, "12:00", std::string(256, 'e')));

  fake_.sim_connected = true;
  EXPECT_TRUE(host.loadConfig().value().sim_connected());
}

// Kind k must sit at index k, and its bounds message carries the kind again. The expected message
// is built from entries(), so untouched kinds are checked with their start values and kHeartRate
// with the ones set here, including a two-byte UTF-8 character.
TEST_F(HostTest, SnapshotMessageCarriesEveryEntry) {
  OverlaysHostImpl host(FakeTable());
  host.setStyle(pigeon::OverlayKind::kHeartRate,
                pigeon::OverlayStyleMessage(true, true, 7, true, false, true, false, 0.75, true, "{\"x\":\"\xc3\xa9\"}"));
  const auto snapshot = host.loadConfig().value();
  ASSERT_EQ(snapshot.overlays().size(), 28u);
  EXPECT_TRUE(snapshot.layout_locked());
  for (std::size_t k = 0; k < 28; ++k) {
    const auto& config = std::any_cast<const pigeon::OverlayConfigMessage&>(
        std::get<pigeon::CustomEncodableValue>(snapshot.overlays()[k]).value());
    const auto& e = host.entries()[k];
    const auto kind = static_cast<pigeon::OverlayKind>(k);
    EXPECT_EQ(config, pigeon::OverlayConfigMessage(
                          kind, e.enabled, pigeon::OverlayBoundsMessage(kind, e.x, e.y, e.width, e.height),
                          pigeon::OverlayStyleMessage(e.show_header, e.show_lap_panel, e.lap_rows,
                                                      e.hide_when_not_in_session, e.hide_in_replay,
                                                      e.hide_in_garage, e.movable, e.font_scale, e.font_auto,
                                                      e.options_json)));
  }
  EXPECT_EQ(host.entries()[26].options_json, "{\"x\":\"\xc3\xa9\"}");
  EXPECT_EQ(host.entries()[26].lap_rows, 7);
}

TEST_F(HostTest, ProfileOperationsPushWhenTheLayoutIsReloaded) {
  OverlaysHostImpl host(FakeTable());
  host.setEnabled(pigeon::OverlayKind::kWind, true);
  ASSERT_FALSE(host.saveProfileAs("Race").has_error());
  // saveProfileAs has made Race the current profile, so saveConfig writes this change into the
  // Race file.
  host.setEnabled(pigeon::OverlayKind::kWind, false);
  ASSERT_FALSE(host.saveConfig());  // the Race file holds Wind disabled now

  fake_.calls.clear();
  const auto saved = host.saveProfileAs("Quali");  // layout in memory unchanged: no push
  ASSERT_FALSE(saved.has_error());
  EXPECT_TRUE(fake_.calls.empty());
  EXPECT_EQ(host.currentProfile().value(), "Quali");

  // Wind is now on in Quali and off in Race, so the switch has to change entry 8, and a reload
  // that did nothing would be seen.
  host.setEnabled(pigeon::OverlayKind::kWind, true);
  ASSERT_FALSE(host.saveConfig());
  fake_.calls.clear();
  const auto switched = host.switchProfile("Race");
  ASSERT_FALSE(switched.has_error());
  EXPECT_EQ(fake_.Calls("bounds").size(), 28u);
  EXPECT_FALSE(host.entries()[8].enabled);
  EXPECT_EQ(switched.value(), host.BuildSnapshotMessage());
  EXPECT_EQ(fake_.calls, FullPush(true, host.entries()));

  // Deleting the current profile reloads default and pushes it.
  ASSERT_FALSE(host.switchProfile("Quali").has_error());
  EXPECT_TRUE(host.entries()[8].enabled);
  fake_.calls.clear();
  ASSERT_FALSE(host.deleteProfile("Quali"));
  EXPECT_EQ(host.currentProfile().value(), "default");
  EXPECT_EQ(fake_.calls, FullPush(true, host.entries()));
  // Deleting another profile pushes nothing.
  fake_.calls.clear();
  ASSERT_FALSE(host.deleteProfile("Race"));
  EXPECT_TRUE(fake_.calls.empty());

  const auto names = host.listProfiles().value();
  EXPECT_EQ(names, pigeon::EncodableList{pigeon::EncodableValue("default")});
  const auto error = host.switchProfile("Race");
  ASSERT_TRUE(error.has_error());
  EXPECT_EQ(error.error().code(), "invalid_profile");
  const auto rename = host.renameProfile("default", "x");
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->code(), "default_profile");
}

// Records what the tick sends and does.
struct RecordingNotifier : omb::TickNotifier {
  // Points to a list owned by the test, because the host takes ownership of the notifier and the
  // test could no longer ask it for a log of its own.
  std::vector<std::string>* log;
  explicit RecordingNotifier(std::vector<std::string>* l) : log(l) {}
  void OnOverlayMoved(const pigeon::OverlayBoundsMessage& b) override {
    log->push_back(fmt::format("moved {} {} {} {} {}", static_cast<int>(b.kind()), b.x(), b.y(), b.width(),
                               b.height()));
  }
  void OnAuthChanged(const pigeon::AuthStatusMessage& s) override {
    log->push_back(fmt::format("auth {} {}", s.signed_in(), s.email()));
  }
};

struct RecordingWindows : omb::DesktopWindows {
  std::vector<std::string> log;
  bool HasMainWindow() const override { return true; }
  void ShowMainWindow() override { log.push_back("show"); }
  void HideMainWindow() override { log.push_back("hide"); }
  void AddTrayIcon() override { log.push_back("add icon"); }
  void DeleteTrayIcon() override { log.push_back("delete icon"); }
};

TEST_F(HostTest, TickMovesEntriesAndHidesWhileDriving) {
  OverlaysHostImpl host(FakeTable());
  std::vector<std::string> sent;
  RecordingWindows windows;
  host.set_notifier(std::make_unique<RecordingNotifier>(&sent));
  host.set_windows(&windows);
  ASSERT_FALSE(host.setHideAppWhileDriving(true));

  // Kind 28 lies outside the table: the middle event must be dropped without stopping the queue,
  // so the one on each side still arrives. All three are handled by a single Tick.
  fake_.bounds_events = {{0, 10.5f, 20, 300, 400}, {28, 1, 1, 1, 1}, {11, -5, 6, 7, 8}};
  fake_.auth.signed_in = 1;
  std::strcpy(fake_.auth.email, "d@x");
  fake_.snapshot_connected = 1;
  fake_.snapshot_in_car = 1;
  host.Tick();
  EXPECT_THAT(sent, ElementsAre("moved 0 10.5 20 300 400", "moved 11 -5 6 7 8", "auth true d@x"));
  EXPECT_EQ(host.entries()[0].x, 10.5);
  EXPECT_EQ(host.entries()[0].height, 400);
  EXPECT_EQ(host.entries()[11].x, -5);
  // The icon is there before the window goes, and on the way back the window is shown before the
  // icon is deleted, so at no time are both missing.
  EXPECT_THAT(windows.log, ElementsAre("add icon", "hide"));
  EXPECT_TRUE(host.tick_state().hidden_to_tray);

  // Turning hiding off while hidden brings the window back at once.
  ASSERT_FALSE(host.setHideAppWhileDriving(false));
  EXPECT_THAT(windows.log, ElementsAre("add icon", "hide", "show", "delete icon"));
  EXPECT_FALSE(host.tick_state().hidden_to_tray);

  // Nothing is written to disk by moves.
  EXPECT_FALSE(fs::exists(ProfileFile("default")));
}

TEST_F(HostTest, DrivingNeedsBothSnapshotBytes) {
  OverlaysHostImpl host(FakeTable());
  struct Case {
    std::uint8_t connected, in_car;
    bool driving;
  };
  // Both bytes have to be non-zero, and {255, 2} shows that values other than 1 count too.
  for (const Case& c : {Case{0, 0, false}, Case{1, 0, false}, Case{0, 1, false}, Case{1, 1, true},
                        Case{255, 2, true}}) {
    fake_.snapshot_connected = c.connected;
    fake_.snapshot_in_car = c.in_car;
    EXPECT_EQ(host.ReadDriving(), c.driving) << int(c.connected) << " " << int(c.in_car);
  }
}

// The host behind the real channel layer, with the user interface's end of a loopback pair.
TEST_F(HostTest, ChannelsReachTheHostAndRefusedKindsAnswerErrors) {
  pigeon::LoopbackMessengerPair pair;
  // The host is kept as the current one and handed back as a plain pointer. DestroyOverlaysHost at
  // the end removes it, which has to happen while `pair` and the fake still exist.
  OverlaysHostImpl* host = omb::SetUpOverlaysHost(&pair.host(), nullptr, FakeTable());
  ASSERT_EQ(omb::CurrentOverlaysHost(), host);
  fake_.calls.clear();

  // Plays one request through the channel classes and returns the decoded reply. `answered` is
  // kept separately, because an untouched `reply` is null and could be taken for a real answer.
  // The callback refers to locals, so the pair is drained before returning.
  auto call = [&](const std::string& op, const pigeon::EncodableValue& request) {
    pigeon::BasicMessageChannel channel(&pair.ui(), pigeon::HostApiChannelName(op),
                                        &pigeon::OverlaysHostApi::GetCodec());
    pigeon::EncodableValue reply;
    bool answered = false;
    channel.Send(request, [&](const std::uint8_t* bytes, std::size_t size) {
      answered = true;
      reply = pigeon::OverlaysHostApi::GetCodec().DecodeMessage(bytes, size);
    });
    pair.RunUntilIdle();
    EXPECT_TRUE(answered);
    return reply;
  };

  const auto ok = call("setEnabled", pigeon::EncodableList{pigeon::CustomEncodableValue(pigeon::OverlayKind::kWind),
                                                           pigeon::EncodableValue(true)});
  EXPECT_EQ(ok, pigeon::EncodableValue(pigeon::EncodableList{pigeon::EncodableValue()}));
  EXPECT_EQ(fake_.calls, std::vector<std::string>{"enabled 8 1"});

  // 28 is encoded and decoded like a valid kind; the refusal comes from the host as an exception,
  // whose text is in element 0.
  const auto refused = call("setEnabled", pigeon::EncodableList{pigeon::CustomEncodableValue(
                                                                    static_cast<pigeon::OverlayKind>(28)),
                                                                pigeon::EncodableValue(true)});
  const auto& list = std::get<pigeon::EncodableList>(refused);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_THAT(std::get<std::string>(list[0]), HasSubstr("28"));
  EXPECT_EQ(list[1], pigeon::EncodableValue("Error"));
  EXPECT_TRUE(list[2].IsNull());

  const auto config = call("loadConfig", pigeon::EncodableValue());
  const auto& element = std::get<pigeon::EncodableList>(config).at(0);
  const auto& snapshot = std::any_cast<const pigeon::OverlaysSnapshotMessage&>(
      std::get<pigeon::CustomEncodableValue>(element).value());
  EXPECT_EQ(snapshot, host->BuildSnapshotMessage());

  const auto taken = call("renameProfile", pigeon::EncodableList{pigeon::EncodableValue("default"),
                                                                 pigeon::EncodableValue("x")});
  EXPECT_EQ(taken, pigeon::EncodableValue(pigeon::EncodableList{
                       pigeon::EncodableValue("default_profile"),
                       pigeon::EncodableValue("The default profile cannot be renamed"), pigeon::EncodableValue()}));

  // A second set-up builds a complete new host before the old one (and its engines) goes.
  fake_.calls.clear();
  // After this call `host` refers to a destroyed object, so the rest of the test works with
  // `second`.
  OverlaysHostImpl* second = omb::SetUpOverlaysHost(&pair.host(), nullptr, FakeTable());
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(omb::CurrentOverlaysHost(), second);
  ASSERT_GE(fake_.calls.size(), 3u);
  EXPECT_EQ(fake_.calls[0], "overlays_create");
  const auto destroy = std::find(fake_.calls.begin(), fake_.calls.end(), "overlays_destroy");
  ASSERT_NE(destroy, fake_.calls.end());
  // "enabled 27 0" is the last line of a full layout push. Finding it before overlays_destroy
  // shows that the new host was completely set up while the old one still existed.
  EXPECT_EQ(std::count(fake_.calls.begin(), destroy, "enabled 27 0"), 1);  // after the new push

  omb::DestroyOverlaysHost(&pair.host());
  EXPECT_EQ(omb::CurrentOverlaysHost(), nullptr);
  // Destroying the host must also take its handlers off the messenger, or a later request would
  // reach an object that is gone.
  EXPECT_FALSE(pair.HasHandler(pair.host(), pigeon::HostApiChannelName("setEnabled")));
  omb::HostTimerProc();  // without a host: nothing
}

}  // namespace
