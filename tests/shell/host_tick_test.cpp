/*
 * Runs omb::RunHostTick and omb::RestoreFromTray against scripted engines and recording fakes,
 * then compares what was read, stored, reported and done to the windows. Queued bounds events
 * should reach both the store callback and the notifier, sign-in status the notifier, and the
 * driving flag the window log. Harness keeps one HostTickState beside the fakes, so tests with
 * several steps depend on what earlier ticks left in it.
 */
#include "shell/host_tick.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using omb::HostTickState;
using qv_overlays_pigeon::AuthStatusMessage;
using qv_overlays_pigeon::OverlayBoundsMessage;
using qv_overlays_pigeon::OverlayKind;

// Engines whose answers a test scripts; every read is logged.
struct FakeEngines final : omb::TickEngines {
  bool overlay_host = true;
  bool capture = true;
  std::deque<BoundsEvent> bounds;
  AuthStatusMessage auth{false, "", "", "", ""};
  bool driving = false;
  // Shared by the three reading methods, so one comparison checks both which reads happened and
  // their order. The two Has queries are not logged, so a tick that stops early leaves this empty.
  std::vector<std::string> reads;

  bool HasOverlayHost() const override { return overlay_host; }
  bool HasCaptureEngine() const override { return capture; }
  bool PollBoundsEvent(BoundsEvent* out) override {
    // Logged before the empty check, so draining n events leaves n + 1 "bounds" entries. On an
    // empty queue the caller's event is left untouched.
    reads.push_back("bounds");
    if (bounds.empty()) return false;
    *out = bounds.front();
    bounds.pop_front();
    return true;
  }
  AuthStatusMessage ReadAuthStatus() override {
    reads.push_back("auth");
    return auth;
  }
  bool ReadDriving() override {
    reads.push_back("snapshot");
    return driving;
  }
};

struct FakeNotifier final : omb::TickNotifier {
  std::vector<OverlayBoundsMessage> moved;
  std::vector<AuthStatusMessage> auth;
  void OnOverlayMoved(const OverlayBoundsMessage& b) override { moved.push_back(b); }
  void OnAuthChanged(const AuthStatusMessage& s) override { auth.push_back(s); }
};

struct FakeWindows final : omb::DesktopWindows {
  bool main_window = true;
  // Each call appends a word and a trailing space, so "icon+ hide " checks the calls and their
  // order in one string.
  std::string log;
  bool HasMainWindow() const override { return main_window; }
  void ShowMainWindow() override { log += "show "; }
  void HideMainWindow() override { log += "hide "; }
  void AddTrayIcon() override { log += "icon+ "; }
  void DeleteTrayIcon() override { log += "icon- "; }
};

struct Stored {
  int kind;
  double x, y, w, h;
  // Doubles are compared exactly. This works because the float inputs used here, such as 61.5 and
  // 5.25, are exact in binary and widen without change; 0.1f would not equal 0.1.
  bool operator==(const Stored&) const = default;
};

struct Harness {
  FakeEngines engines;
  FakeNotifier notifier;
  FakeWindows windows;
  HostTickState state;
  std::vector<Stored> stored;
  // Passing false hands the tick a null pointer for that collaborator. Nothing is reset between
  // calls, so recordings accumulate until a test clears them.
  void Tick(bool with_notifier = true, bool with_windows = true) {
    omb::RunHostTick(state, engines, with_notifier ? &notifier : nullptr,
                     with_windows ? &windows : nullptr,
                     [&](int k, double x, double y, double w, double h) { stored.push_back({k, x, y, w, h}); });
  }
};

TEST(HostTick, MovesAreStoredAndReportedInOrderAndOutOfRangeKindsAreDropped) {
  Harness h;
  // Kinds 0 and 27 are the accepted edges, 28 and -1 the first values outside them. Kind 27 comes
  // last to show that a dropped event does not end the drain.
  h.engines.bounds = {{0, 61.5f, 81.f, 330.f, 570.f},
                      {28, 1.f, 2.f, 3.f, 4.f},
                      {-1, 1.f, 2.f, 3.f, 4.f},
                      {27, -10.f, 5.25f, 340.f, 180.f}};
  h.Tick();
  EXPECT_EQ(h.stored, (std::vector<Stored>{{0, 61.5, 81, 330, 570}, {27, -10, 5.25, 340, 180}}));
  EXPECT_EQ(h.notifier.moved,
            (std::vector<OverlayBoundsMessage>{{OverlayKind::kFuel, 61.5, 81, 330, 570},
                                               {OverlayKind::kCornerCoach, -10, 5.25, 340, 180}}));
  // The queue is read until it reports none, then sign-in, then the snapshot.
  EXPECT_EQ(h.engines.reads,
            (std::vector<std::string>{"bounds", "bounds", "bounds", "bounds", "bounds", "auth", "snapshot"}));
}

TEST(HostTick, MissingPiecesSkipTheStepsThatNeedThem) {
  struct Case {
    const char* name;
    bool overlay_host, capture, notifier, windows, main_window;
    std::vector<std::string> reads;
  };
  // Each case queues one event, so a full drain reads "bounds" twice: the event, then the empty
  // poll. Without windows or a main window the snapshot is not read at all.
  const Case cases[] = {
      {"everything", true, true, true, true, true, {"bounds", "bounds", "auth", "snapshot"}},
      {"no overlay host", false, true, true, true, true, {}},
      {"no notifier", true, true, false, true, true, {}},
      {"no capture engine", true, false, true, true, true, {"bounds", "bounds"}},
      {"no windows", true, true, true, false, true, {"bounds", "bounds", "auth"}},
      {"no main window", true, true, true, true, false, {"bounds", "bounds", "auth"}},
  };
  for (const Case& c : cases) {
    // A fresh harness per case keeps a cached sign-in or hidden flag from leaking into the next
    // one.
    Harness h;
    h.engines.overlay_host = c.overlay_host;
    h.engines.capture = c.capture;
    h.windows.main_window = c.main_window;
    h.engines.bounds = {{3, 1, 2, 3, 4}};
    // Differs from the signed-out starting state, so a report is due whenever the status gets
    // read.
    h.engines.auth = AuthStatusMessage(true, "a@b.c", "", "", "tok");
    h.engines.driving = true;
    h.state.hide_app_while_driving = true;
    h.Tick(c.notifier, c.windows);
    EXPECT_EQ(h.engines.reads, c.reads) << c.name;
    // Storing depends on the notifier too: without one, the queue is not even polled.
    const bool moves = c.overlay_host && c.notifier;
    EXPECT_EQ(h.notifier.moved.size(), moves ? 1u : 0u) << c.name;
    EXPECT_EQ(h.stored.size(), moves ? 1u : 0u) << c.name;
    EXPECT_EQ(h.notifier.auth.size(), moves && c.capture ? 1u : 0u) << c.name;
    const bool hides = moves && c.capture && c.windows && c.main_window;
    EXPECT_EQ(h.windows.log, hides ? "icon+ hide " : "") << c.name;
    EXPECT_EQ(h.state.hidden_to_tray, hides) << c.name;
  }
}

TEST(HostTick, SignInChangesAreReportedOnceAndOnlyForTheWatchedFields) {
  Harness h;
  struct Step {
    AuthStatusMessage status;
    bool reported;
  };
  // Each step is judged against the status left by the ones before it. The bob step changes only
  // the second field and the tok2 step only the last, so each is shown to trigger a report by
  // itself.
  const std::vector<Step> steps = {
      {{false, "", "", "", ""}, false},                       // the starting cache
      {{false, "", "", "Contraseña incorrecta", ""}, false},  // error text alone
      {{true, "ana@example.com", "2026-03-14T13:00:00Z", "", "tok1"}, true},
      {{true, "ana@example.com", "2026-03-14T13:00:00Z", "", "tok1"}, false},
      {{true, "ana@example.com", "2026-03-14T14:00:00Z", "", "tok1"}, false},  // expiry alone
      {{true, "ana@example.com", "2026-03-14T14:00:00Z", "", "tok2"}, true},   // refreshed token
      {{true, "bob@example.com", "2026-03-14T14:00:00Z", "", "tok2"}, true},
      {{false, "bob@example.com", "", "", "tok2"}, true},
      {{false, "", "", "", ""}, true},
  };
  // Running total of reports, since the notifier's list is never cleared.
  std::size_t expected = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    h.engines.auth = steps[i].status;
    h.Tick();
    if (steps[i].reported) ++expected;
    // Stops the test on a mismatch, so back() below is never called on an empty list.
    ASSERT_EQ(h.notifier.auth.size(), expected) << "step " << i;
    if (steps[i].reported) {
      // Compares the whole status, so unwatched fields must arrive as well: the tok2 report
      // carries the 14:00 expiry that was not reported by itself.
      EXPECT_EQ(h.notifier.auth.back(), steps[i].status) << "step " << i;
    }
  }
}

TEST(HostTick, HidesOnlyWhenDrivingStartsAndRestoresOnlyWhenItStops) {
  // Each step: what the user set, what the snapshot says, or a click on the icon; then what
  // the windows were told and whether the app is hidden afterwards.
  struct Step {
    const char* what;  // "hide-on", "hide-off", "drive", "park", "click"
    const char* log;
    bool hidden;
  };
  const std::vector<Step> script = {
      {"drive", "", false},  // hiding not asked for: nothing
      {"hide-on", "", false},  // turned on while driving: nothing until the next start
      {"park", "", false},
      {"drive", "icon+ hide ", true},
      {"drive", "", true},  // still driving: no second hide
      {"click", "show icon- ", false},
      {"drive", "", false},  // restored by the user while driving: stays shown
      {"park", "", false},   // not hidden: no restore
      {"drive", "icon+ hide ", true},
      {"park", "show icon- ", false},
      {"hide-off", "", false},
      {"drive", "", false},
  };
  Harness h;
  for (std::size_t i = 0; i < script.size(); ++i) {
    const std::string what = script[i].what;
    // Cleared so that each expected log covers one step only.
    h.windows.log.clear();
    if (what == "hide-on" || what == "hide-off") {
      // The driving flag keeps its last value, so the first "hide-on" ticks while still driving.
      h.state.hide_app_while_driving = what == "hide-on";
      h.Tick();
    } else if (what == "click") {
      // No tick runs here, so the following "drive" step continues the same drive and must not
      // hide the app again.
      omb::RestoreFromTray(h.state, &h.windows);
    } else {
      h.engines.driving = what == "drive";
      h.Tick();
    }
    EXPECT_EQ(h.windows.log, script[i].log) << "step " << i << " " << what;
    EXPECT_EQ(h.state.hidden_to_tray, script[i].hidden) << "step " << i << " " << what;
  }
}

TEST(HostTick, RestoreWithoutAMainWindowStillRemovesTheIconAndANonHiddenRestoreDoesNothing) {
  HostTickState state;
  FakeWindows windows;
  omb::RestoreFromTray(state, &windows);
  EXPECT_EQ(windows.log, "");

  state.hidden_to_tray = true;
  // With no main window the show call is skipped, but the icon must still go and the flag must
  // still clear.
  windows.main_window = false;
  omb::RestoreFromTray(state, &windows);
  EXPECT_EQ(windows.log, "icon- ");
  EXPECT_FALSE(state.hidden_to_tray);

  state.hidden_to_tray = true;
  // Null windows leave nothing to call, yet the hidden flag is still reset.
  omb::RestoreFromTray(state, nullptr);
  EXPECT_FALSE(state.hidden_to_tray);
}

}  // namespace
