/*
 * Pins down the choices made for an overlay in a frame, as functions of plain values with no
 * window, thread or real clock: whether the snapshot is usable, whether the overlay shows, where
 * its window goes and whether a repaint is due. Placement and throttling depend on earlier frames,
 * so the tests pass that state in by hand: the bounds last applied, and the time and fingerprint
 * of the last paint.
 */
#include "qv_overlays/src/frame_decisions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv::host {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A missing value takes one of three forms here: NaN for times and fuel, -1 for counts and indices
// where 0 could be real (and for the float track_wetness), and plain 0 for the rest. Code that
// reads a field has to know which form applies.
TEST(DefaultSnapshot, MissingValuesAndZeros) {
  const omb::RuntimeSnapshot s = default_snapshot();
  EXPECT_EQ(s.connected, 0);
  EXPECT_EQ(s.car_count, 0);
  EXPECT_TRUE(std::isnan(s.session_time_remain));
  EXPECT_EQ(s.session_laps_remain, -1);
  EXPECT_EQ(s.session_laps_total, -1);
  EXPECT_TRUE(std::isnan(s.lap_time) && std::isnan(s.delta) && std::isnan(s.brake_bias) &&
              std::isnan(s.delta_to_optimal));
  EXPECT_EQ(s.reserved_15296, -1);
  EXPECT_EQ(s.incidents, -1);
  EXPECT_EQ(s.pace_car_idx, -1);
  EXPECT_EQ(s.radio_transmit_car_idx, -1);
  EXPECT_EQ(s.track_id, -1);
  EXPECT_EQ(s.track_wetness, -1.0f);
  EXPECT_TRUE(std::isnan(s.fuel_avg_3_laps) && std::isnan(s.fuel_needed) &&
              std::isnan(s.fuel_smoothed_per_lap_liters));
  // Not the engine's "nothing known" record: these stay zero here.
  EXPECT_EQ(s.player_car_idx, 0);
  EXPECT_EQ(s.player_lap, 0);
  EXPECT_EQ(s.session_state, 0);
  EXPECT_EQ(s.fuel_stops_needed, 0);
}

// Both ends of 0 to 64 are accepted: 64 passes and 65 is dropped. The count is signed, so -1 and
// INT32_MIN need a lower check too. The function returns the bad count itself, for use in the log
// line.
TEST(BadCarCount, OnlyCountsBeyondTheTableDropTheFrame) {
  struct Case {
    std::int32_t count;
    bool dropped;
  } cases[] = {{0, false}, {64, false}, {65, true}, {-1, true}, {INT32_MIN, true}, {INT32_MAX, true}};
  for (const Case& c : cases) {
    omb::RuntimeSnapshot s = default_snapshot();
    s.car_count = c.count;
    const auto bad = bad_car_count(s);
    EXPECT_EQ(bad.has_value(), c.dropped) << c.count;
    if (bad) {
      EXPECT_EQ(*bad, c.count);
    }
  }
  EXPECT_EQ(bad_car_count_line(OverlayKind::Relative, -1),
            "Relative: frame descartado, car_count=-1 fuera de [0, 64] — el motor de captura no está publicando "
            "un snapshot válido");
}

// Only a locked layout with a slot that is not movable lets the mouse through; a movable slot
// keeps the mouse even when locked, or it could not be dragged.
TEST(ClickThrough, LockedAndNotMovable) {
  OverlaySlot slot;
  EXPECT_TRUE(click_through(true, slot));
  EXPECT_FALSE(click_through(false, slot));
  slot.movable = 1;
  EXPECT_FALSE(click_through(true, slot));
  EXPECT_FALSE(click_through(false, slot));
}

// A row reads: three hide flags of the slot, the three snapshot states they look at, the session
// type, the options text and the expected result. A state hides the overlay only when its own flag
// is set. A session key hides it only when its type is running, its name matches in case and its
// value is the JSON boolean false: with type 4, svRace false hides, while the text "false", the
// number 0 or the key SvRace do not.
TEST(Visibility, Table) {
  struct Case {
    const char* name;
    std::uint8_t hide_not_in_session, hide_replay, hide_garage;
    std::uint8_t connected, replay, garage;
    std::int32_t session_type;
    const char* options;
    bool shown;
  } cases[] = {
      {"plain", 0, 0, 0, 0, 0, 0, 0, "{}", true},
      {"not in session", 1, 0, 0, 0, 0, 0, 4, "{}", false},
      {"in session", 1, 0, 0, 1, 0, 0, 4, "{}", true},
      {"replay hidden", 0, 1, 0, 1, 1, 0, 4, "{}", false},
      {"no replay", 0, 1, 0, 1, 0, 0, 4, "{}", true},
      {"replay without flag", 0, 0, 0, 1, 1, 0, 4, "{}", true},
      {"garage hidden", 0, 0, 1, 1, 0, 1, 4, "{}", false},
      {"garage without flag", 0, 0, 0, 1, 0, 1, 4, "{}", true},
      {"race off", 0, 0, 0, 1, 0, 0, 4, R"({"svRace":false})", false},
      {"race on", 0, 0, 0, 1, 0, 0, 4, R"({"svRace":true})", true},
      {"race as text", 0, 0, 0, 1, 0, 0, 4, R"({"svRace":"false"})", true},
      {"race as 0", 0, 0, 0, 1, 0, 0, 4, R"({"svRace":0})", true},
      {"race key capitalised", 0, 0, 0, 1, 0, 0, 4, R"({"SvRace":false})", true},
      {"race key in practice", 0, 0, 0, 1, 0, 0, 1, R"({"svRace":false})", true},
      {"practice off", 0, 0, 0, 1, 0, 0, 1, R"({"svPractice":false})", false},
      {"lone qualify off", 0, 0, 0, 1, 0, 0, 2, R"({"svLoneQual":false})", false},
      {"open qualify off", 0, 0, 0, 1, 0, 0, 3, R"({"svOpenQual":false})", false},
      {"testing off", 0, 0, 0, 1, 0, 0, 5, R"({"svTesting":false})", false},
      {"type 0 ignores keys", 0, 0, 0, 1, 0, 0, 0, R"({"svRace":false,"svPractice":false})", true},
      {"type 6 ignores keys", 0, 0, 0, 1, 0, 0, 6, R"({"svTesting":false})", true},
      // The session flags go first: a session key cannot show a hidden replay.
      {"replay beats race on", 0, 1, 0, 1, 1, 0, 4, R"({"svRace":true})", false},
  };
  for (const Case& c : cases) {
    OverlaySlot slot;
    slot.enabled = 1;
    slot.hide_when_not_in_session = c.hide_not_in_session;
    slot.hide_in_replay = c.hide_replay;
    slot.hide_in_garage = c.hide_garage;
    omb::RuntimeSnapshot s = default_snapshot();
    s.connected = c.connected;
    s.replay_active = c.replay;
    s.in_garage = c.garage;
    s.session_type = c.session_type;
    EXPECT_EQ(visible(slot, s, *parse_overlay_options(c.options)), c.shown) << c.name;
  }
}

// applied is the slot rectangle last given to the window, and window is where the window is now.
// Slot against applied reveals a push from the shell; window against slot reveals a user move once
// a drag has ended. Differences up to 0.5 count as equal: 100.0 against 100.4 and 200.5 against
// 200 are kept, 90 against 100.4 is applied, and 101.5 against 100.4 is reported.
TEST(Placement, Table) {
  using A = Placement::Action;
  OverlaySlot slot;
  slot.x = 100.4f;
  slot.y = 50;
  slot.width = 300;
  slot.height = 200;
  const WindowRect at_slot{100, 50, 300, 200};
  const WindowRect moved{101.5f, 50, 300, 200};
  struct Case {
    const char* name;
    std::optional<WindowRect> applied;
    // In order: a drag is in progress; a drag or resize has just ended.
    MoveFlags flags;
    std::optional<WindowRect> window;
    A action;
    WindowRect rect;
  } cases[] = {
      {"first frame applies the slot", std::nullopt, {}, at_slot, A::ApplySlot, {100.4f, 50, 300, 200}},
      {"applied and unchanged", WindowRect{100.4f, 50, 300, 200}, {}, at_slot, A::Keep, {}},
      {"slot within 0.5 of the applied bounds", WindowRect{100.0f, 50, 300, 200.5f}, {}, at_slot, A::Keep, {}},
      {"slot moved by the shell", WindowRect{90, 50, 300, 200}, {}, at_slot, A::ApplySlot, {100.4f, 50, 300, 200}},
      {"drag ended within 0.5", WindowRect{100.4f, 50, 300, 200}, {false, true}, at_slot, A::Keep, {}},
      {"drag ended 1 away", WindowRect{100.4f, 50, 300, 200}, {false, true}, moved, A::ReportMove, moved},
      {"resize ended", WindowRect{100.4f, 50, 300, 200}, {false, true}, WindowRect{100, 50, 260, 196},
       A::ReportMove, WindowRect{100, 50, 260, 196}},
      {"shell bounds wait while dragging", WindowRect{90, 50, 300, 200}, {true, false}, moved, A::Keep, {}},
      // Nothing is known of the window: no report, no 0 x 0 bounds, the end is kept.
      {"unreadable rectangle after a drag", WindowRect{90, 50, 300, 200}, {false, true}, std::nullopt, A::Retry, {}},
      {"unreadable rectangle", std::nullopt, {}, std::nullopt, A::Keep, {}},
  };
  for (const Case& c : cases) {
    const Placement p = decide_placement(slot, c.applied, c.flags, c.window);
    EXPECT_EQ(p.action, c.action) << c.name;
    // Keep and Retry give no rectangle to act on and their rows leave it empty, so only ApplySlot
    // and ReportMove compare it.
    if (p.action == c.action && c.action != A::Keep && c.action != A::Retry) {
      EXPECT_EQ(p.rect, c.rect) << c.name;
    }
  }
}

TEST(Placement, NaNBoundsAreAppliedOnceAndAUserMoveReplacesThem) {
  OverlaySlot slot;
  slot.x = kNaN;
  slot.y = 10;
  slot.width = kNaN;
  slot.height = 100;
  const WindowRect window{0, 10, 1, 100};  // where the window layer put it
  Placement first = decide_placement(slot, std::nullopt, {}, window);
  // Must stop here on failure: the next calls feed first.rect back as the applied bounds, NaN
  // included.
  ASSERT_EQ(first.action, Placement::Action::ApplySlot);
  // Applying NaN again every frame would be pointless: NaN counts as equal to NaN.
  EXPECT_EQ(decide_placement(slot, first.rect, {}, window).action, Placement::Action::Keep);
  // A real rectangle always differs from a NaN slot, so the user's move is reported.
  EXPECT_EQ(decide_placement(slot, first.rect, {false, true}, window).action, Placement::Action::ReportMove);
}

TEST(Throttle, KindsAndHeartRate) {
  int throttled = 0;
  // The sum over the kinds is 5 and the next check names five, so together they prove that no
  // other kind is throttled. A new throttled kind must change both.
  for (std::size_t k = 0; k < kOverlayKindCount; ++k) throttled += throttled_kind(static_cast<OverlayKind>(k));
  EXPECT_EQ(throttled, 5);
  EXPECT_TRUE(throttled_kind(OverlayKind::SessionTimer) && throttled_kind(OverlayKind::Weather) &&
              throttled_kind(OverlayKind::GarageCover) && throttled_kind(OverlayKind::TwitchChat) &&
              throttled_kind(OverlayKind::HeartRate));

  // In milliseconds, like the time stamp of a reading. The age limit is inclusive: 10000 ms is
  // live, 10001 is not. The stamp is unsigned, so a plain unsigned subtraction would wrap for a
  // reading from the future and make it look stale.
  const std::int64_t now = 1'700'000'000'000;
  struct Case {
    const char* name;
    HeartRateState state;
    bool live;
  } cases[] = {
      {"fresh", {std::uint64_t(now - 1000), 72, true}, true},
      {"10 s old", {std::uint64_t(now - 10000), 72, true}, true},
      {"10.001 s old", {std::uint64_t(now - 10001), 72, true}, false},
      {"from the future", {std::uint64_t(now + 60000), 72, true}, true},
      {"no rate", {std::uint64_t(now), 0, true}, false},
      {"disconnected", {std::uint64_t(now), 72, false}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(heart_rate_live(&c.state, now), c.live) << c.name;
  EXPECT_FALSE(heart_rate_live(nullptr, now));
}

TEST(Throttle, PaintsFirstAfterHiddenOnChangeAndEveryHalfSecond) {
  using namespace std::chrono;
  const steady_clock::time_point t0{seconds(100)};
  // Last painted at t0 with fingerprint 42, in an unbroken run of shown frames (streak). The same
  // fingerprint waits until exactly 500 ms have passed; another fingerprint or a broken streak
  // paints after 1 ms. A time before t0 counts as too soon.
  ThrottleState painted{true, t0, 42, true};
  EXPECT_TRUE(throttle_allows(ThrottleState{}, t0, 42));                   // nothing painted yet
  EXPECT_FALSE(throttle_allows(painted, t0 + milliseconds(499), 42));      // same, too soon
  EXPECT_TRUE(throttle_allows(painted, t0 + milliseconds(500), 42));       // half a second
  EXPECT_TRUE(throttle_allows(painted, t0 + milliseconds(1), 43));         // changed
  EXPECT_FALSE(throttle_allows(painted, t0 - seconds(5), 42));             // clock went back
  ThrottleState after_hidden = painted;
  after_hidden.streak = false;
  EXPECT_TRUE(throttle_allows(after_hidden, t0 + milliseconds(1), 42));
}

TEST(Fingerprint, ChangesWithWhatTheKindShows) {
  omb::RuntimeSnapshot s = default_snapshot();
  // Only the addresses of these ints matter. options_a and options_b hold the same value, so the
  // row that swaps them passes only if the fingerprint takes in the pointer and not what it points
  // to.
  int options_a = 0, options_b = 0, doc = 0;
  FingerprintInputs base;
  base.snapshot = &s;
  base.options = &options_a;
  base.rect = WindowRect{10, 10, 260, 130};

  // Applies one change to private copies of the snapshot and inputs, so that no row affects the
  // next. in.snapshot has to point at the copy, or edits to it would go unread.
  auto fp = [&](OverlayKind kind, auto&& change) {
    omb::RuntimeSnapshot copy = s;
    FingerprintInputs in = base;
    in.kind = kind;
    in.snapshot = &copy;
    change(in, copy);
    return frame_fingerprint(in);
  };
  auto same = [](FingerprintInputs&, omb::RuntimeSnapshot&) {};

  // Each row is compared with an unchanged run of the same kind. Small changes are rounded away:
  // air temperature 0.004 leaves the weather fingerprint alone and 0.006 changes it, while
  // humidity has a finer step, as 0.0006 already counts. For the heart-rate kind position is left
  // out, since moving a window does not alter its picture, but size is in.
  struct Case {
    const char* name;
    OverlayKind kind;
    std::function<void(FingerprintInputs&, omb::RuntimeSnapshot&)> change;
    bool differs;
  } cases[] = {
      {"timer: remaining second", OverlayKind::SessionTimer, [](auto&, auto& c) { c.session_time_remain = 12.0; }, true},
      {"timer: infinite reads as NaN", OverlayKind::SessionTimer,
       [](auto&, auto& c) { c.session_time_remain = std::numeric_limits<double>::infinity(); }, false},
      {"timer: incidents", OverlayKind::SessionTimer, [](auto&, auto& c) { c.incidents = 3; }, true},
      {"timer: air temperature", OverlayKind::SessionTimer, [](auto&, auto& c) { c.air_temp_c = 30; }, false},
      {"weather: air 0.004", OverlayKind::Weather, [](auto&, auto& c) { c.air_temp_c = 0.004f; }, false},
      {"weather: air 0.006", OverlayKind::Weather, [](auto&, auto& c) { c.air_temp_c = 0.006f; }, true},
      {"weather: humidity 0.0006", OverlayKind::Weather, [](auto&, auto& c) { c.humidity = 0.0006f; }, true},
      {"weather: pits open", OverlayKind::Weather, [](auto&, auto& c) { c.pits_open = 1; }, true},
      {"weather: session time", OverlayKind::Weather, [](auto&, auto& c) { c.session_time = 99; }, false},
      {"garage: in garage", OverlayKind::GarageCover, [](auto&, auto& c) { c.in_garage = 1; }, true},
      {"chat: snapshot ignored", OverlayKind::TwitchChat, [](auto&, auto& c) { c.in_garage = 1; }, false},
      {"chat: new options push", OverlayKind::TwitchChat, [&](auto& in, auto&) { in.options = &options_b; }, true},
      {"chat: new document", OverlayKind::TwitchChat, [&](auto& in, auto&) { in.twitch_chat = &doc; }, true},
      {"heart: new document", OverlayKind::HeartRate, [&](auto& in, auto&) { in.heart_rate = &doc; }, true},
      {"heart: size", OverlayKind::HeartRate, [](auto& in, auto&) { in.rect = WindowRect{10, 10, 261, 130}; }, true},
      {"heart: position", OverlayKind::HeartRate, [](auto& in, auto&) { in.rect = WindowRect{50, 60, 260, 130}; },
       false},
      {"heart: click-through", OverlayKind::HeartRate, [](auto& in, auto&) { in.click_through = true; }, true},
      {"heart: language", OverlayKind::HeartRate, [](auto& in, auto&) { in.spanish = true; }, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fp(c.kind, c.change) != fp(c.kind, same), c.differs) << c.name;
  }
  // A NaN remaining time is steady: the same fingerprint frame after frame.
  EXPECT_EQ(fp(OverlayKind::SessionTimer, same), fp(OverlayKind::SessionTimer, same));
}

}  // namespace
}  // namespace qv::host
