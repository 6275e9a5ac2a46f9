// What gives way when a kind's window is short of room, in the order a driver expects: the title
// strip first, then the labels, the value last; and a value keeps the label that says what it is
// where both fit without the title. Each case is a window, font scale, language and set of
// options where a value, or the label that makes it readable, used to go while something less
// useful stayed; the frame must show the texts named (whole inside the window) and draw nothing
// past the window's edges.
//
// The frames are the kinds' default fixtures (tests/support/text_boxes.h), in the kind's
// default window unless the case gives another size; the font scale does not grow the window.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "fmt/format.h"
#include "platform/clock.h"
#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/overlay_kind.h"
#include "qv_overlays/src/paint/palette.h"
#include "tests/support/paint_fixture.h"
#include "tests/support/painter_harness.h"
#include "tests/support/text_boxes.h"

namespace {
using namespace qv;
using qvtest::Case;
using qvtest::Cover;
using qvtest::Frame;
using qvtest::TextBox;

struct RoomCase {
  OverlayKind kind;
  std::string_view what;  // what used to go
  bool spanish;
  float scale;
  std::initializer_list<std::string_view> texts;  // each matched whole by a text inside the window
  std::string_view options = {};                  // added to the fixture's
  float width = 0, height = 0;                    // 0: the kind's window
  bool empty = false;                             // no data at all
  std::optional<draw2d::Color> fill = {};         // a fill of this colour (any alpha) inside
  // Texts cut to no less than these: a text drawn that begins as the form does before its
  // ellipsis, with ink at least as wide as the form's.
  std::initializer_list<std::string_view> at_least = {};
};

constexpr draw2d::Color kCoachRed = draw2d::rgb_hex(0xE03131);  // the score bar's first zone

const RoomCase kCases[] = {
    // The trace panel leaves the gear box its room, with the wheel and without.
    {OverlayKind::InputTelemetry, "gear, speed and brake bias beside the trail", false, 1.0f,
     {"[0-9NR]", "[0-9]+ km/h", "BB [0-9]+\\.[0-9]%"}, R"({"showTrail": true})"},
    {OverlayKind::InputTelemetry, "gear, speed and brake bias beside the trail", true, 1.0f,
     {"[0-9NR]", "[0-9]+ km/h", "BB [0-9]+\\.[0-9]%"}, R"({"showTrail": true})"},
    {OverlayKind::InputTelemetry, "gear, speed and brake bias beside the trail, no wheel", false,
     1.0f, {"[0-9NR]", "[0-9]+ km/h", "BB [0-9]+\\.[0-9]%"},
     R"({"showTrail": true, "showWheel": false})"},
    // The three pedals and the gear before their labels and the title.
    {OverlayKind::InputTelemetry, "the throttle bar and the gear", false, 2.5f, {"[0-9NR]"}, {}, 0,
     0, false, paint::COLOR_GOOD},
    {OverlayKind::InputTelemetry, "the throttle bar and the gear", true, 2.5f, {"[0-9NR]"}, {}, 0,
     0, false, paint::COLOR_GOOD},
    {OverlayKind::InputTelemetry, "the throttle bar and the gear beside the trail", false, 2.5f,
     {"[0-9NR]"}, R"({"showTrail": true})", 0, 0, false, paint::COLOR_GOOD},
    {OverlayKind::InputTelemetry, "the throttle bar and the gear beside the trail", true, 2.5f,
     {"[0-9NR]"}, R"({"showTrail": true})", 0, 0, false, paint::COLOR_GOOD},
    // The speed is a value: the trace panel gives way to it.
    {OverlayKind::InputTelemetry, "the speed beside the trail", false, 2.0f,
     {"[0-9NR]", "[0-9]+ km/h"}, R"({"showTrail": true})"},
    {OverlayKind::InputTelemetry, "the speed beside the trail", true, 2.0f,
     {"[0-9NR]", "[0-9]+ km/h"}, R"({"showTrail": true})"},
    {OverlayKind::InputTelemetry, "the speed beside the trail", false, 2.5f,
     {"[0-9NR]", "[0-9]+ km/h"}, R"({"showTrail": true})"},
    {OverlayKind::InputTelemetry, "the speed beside the trail", true, 2.5f,
     {"[0-9NR]", "[0-9]+ km/h"}, R"({"showTrail": true})"},

    // The beats per minute before the heart, in windows too small for the figures' full size.
    {OverlayKind::HeartRate, "the beats per minute in a small window", false, 1.0f, {"[0-9]+"}, {},
     100, 80},
    {OverlayKind::HeartRate, "the beats per minute in a small window", true, 1.0f, {"[0-9]+"}, {},
     80, 60},
    // Without a heart-rate source the hint is what the card shows.
    {OverlayKind::HeartRate, "the set-up hint", true, 1.5f, {"Configura la API key .*"}, {}, 0, 0,
     true},
    {OverlayKind::HeartRate, "the set-up hint", true, 2.0f, {"Configura la API key .*"}, {}, 0, 0,
     true},
    {OverlayKind::HeartRate, "the set-up hint", false, 2.5f, {"Set HypeRate API key .*"}, {}, 0, 0,
     true},
    {OverlayKind::HeartRate, "the set-up hint", true, 2.5f, {"Configura la API key .*"}, {}, 0, 0,
     true},

    // The state word, at a size that fits the window when its font does not.
    {OverlayKind::Rejoin, "the state word in a small window", false, 1.0f, {"CAUTION"}, {}, 120, 60},
    {OverlayKind::Rejoin, "the state word in a small window", true, 1.0f, {"PRECAUCIÓN"}, {}, 120,
     60},
    {OverlayKind::Rejoin, "the state word", true, 2.5f, {"PRECAUCIÓN", "[0-9]+\\.[0-9]s"}},
    {OverlayKind::Rejoin, "the warning word", false, 2.0f, {"DO NOT REJOIN", "[0-9]+\\.[0-9]s"},
     R"({"stopGap": 1.5})"},
    {OverlayKind::Rejoin, "the warning word", false, 2.5f, {"DO NOT REJOIN"},
     R"({"stopGap": 1.5})"},
    // The gap keeps its line where the title would take it.
    {OverlayKind::Rejoin, "the gap under the title", false, 1.5f, {"CAUTION", "[0-9]+\\.[0-9]s"}},
    {OverlayKind::Rejoin, "the gap under the title", true, 1.5f,
     {"PRECAUCIÓN", "[0-9]+\\.[0-9]s"}},
    {OverlayKind::Rejoin, "the gap", false, 2.0f, {"CAUTION", "[0-9]+\\.[0-9]s"}},

    // The bearing keeps its line where it would not stand beside the title.
    {OverlayKind::Wind, "the bearing", false, 2.0f, {"[0-9]+° [NESW]+", "[0-9]+"}},
    {OverlayKind::Wind, "the bearing", true, 1.5f, {"[0-9]+° [NESW]+", "[0-9]+"}},
    {OverlayKind::Wind, "the bearing", true, 2.0f, {"[0-9]+° [NESW]+", "[0-9]+"}},

    // The state and laps line under the clock.
    {OverlayKind::SessionTimer, "the state line", false, 1.5f,
     {"[0-9]+(:[0-9]{2})+", ".*[0-9]+ laps left.*"}},
    {OverlayKind::SessionTimer, "the state line", true, 1.5f,
     {"[0-9]+(:[0-9]{2})+", "EN CARRERA( · [0-9]+ vueltas.*)?"}},
    // The state word whole: the race's total, then the rest of the laps text give way to it.
    {OverlayKind::SessionTimer, "the whole state word", false, 1.5f, {"RACING( · .*)?"}},
    {OverlayKind::SessionTimer, "the whole state word", true, 1.5f, {"EN CARRERA( · .*)?"}},
    {OverlayKind::SessionTimer, "the whole state word", true, 1.25f, {"EN CARRERA( · .*)?"}},

    // The rows of times, labelled where a label fits beside its time.
    {OverlayKind::LapTimer, "BEST and DELTA, labelled", false, 2.0f,
     {"BEST", "1:28\\.660", "DELTA", "\\+0\\.925"}},
    {OverlayKind::LapTimer, "the BEST time", false, 2.5f, {"1:28\\.660"}},

    // A sector's time keeps its sector's name.
    {OverlayKind::SectorDelta, "the sector of the time", false, 1.5f, {"S2", "\\+0\\.000"}},
    {OverlayKind::SectorDelta, "the sector of the time", true, 1.5f, {"S2", "\\+0\\.000"}},
    {OverlayKind::SectorDelta, "the sector of the time", false, 2.0f, {"S2", "\\+0\\.000"}},
    {OverlayKind::SectorDelta, "the sector of the time", true, 2.0f, {"S2", "\\+0\\.000"}},
    {OverlayKind::SectorDelta, "a sector's name beside the time", false, 2.5f,
     {"S[0-9]", "\\+0\\.000"}},
    {OverlayKind::SectorDelta, "the sector of the time", false, 2.5f, {"S2", "\\+0\\.000"}},
    {OverlayKind::SectorDelta, "the sector of the time", true, 2.5f, {"S2", "\\+0\\.000"}},
    // With no sectors yet, the waiting line set smaller rather than left out.
    {OverlayKind::SectorDelta, "the waiting line", false, 2.5f, {"Waiting for sectors…"}, {}, 0, 0, true},
    {OverlayKind::SectorDelta, "the waiting line", true, 2.5f, {"Esperando sectores…"}, {}, 0, 0, true},

    // A name with a few of its letters, not a lone ellipsis.
    {OverlayKind::Battle, "the names", false, 2.5f, {"-2\\.43"}, {}, 0, 0, false, {},
     {"Die…", "Len…"}},
    {OverlayKind::Battle, "the names", true, 2.5f, {"-2\\.43"}, {}, 0, 0, false, {},
     {"Die…", "Len…"}},
    {OverlayKind::Battle, "the names", false, 2.0f, {"-2\\.43"}, {}, 0, 0, false, {},
     {"Die…", "Len…"}},

    // The score bar inside the window.
    {OverlayKind::CornerCoach, "the score bar", false, 2.0f, {"—|T[0-9]+"}, {}, 0, 0, false,
     kCoachRed},
    {OverlayKind::CornerCoach, "the score bar", true, 2.5f, {"—|T[0-9]+"}, {}, 0, 0, false,
     kCoachRed},

    // The cars around the player in the smallest windows the tables allow: the title, the
    // footer bar and the estimate line, the header bar, the session strip and Standings' column
    // header give way to the player's row with the car ahead and the car behind, and come back
    // only over those rows (Standings sorted overall keeps its leaders above the player's row).
    {OverlayKind::Relative, "the cars ahead and behind, to the strip and the foot line", false,
     1.25f, {"Diego Horvat", "Lena Silva", "Zoe Müller"}, {}, 375, 110},
    {OverlayKind::Relative, "the car ahead, to the strip and the foot line", true, 1.5f,
     {"Diego Horvat", "Lena Silva"}, {}, 500, 110},
    {OverlayKind::Relative, "the player's row", false, 2.0f, {"Lena Silva"}, {}, 375, 110},
    {OverlayKind::Relative, "the player's row", true, 2.5f, {"Lena Silva"}, {}, 375, 110},
    {OverlayKind::Relative, "the cars ahead and behind, to the strip and the foot line", false,
     2.5f, {"Diego Horvat", "Lena Silva", "Zoe Müller"}, {}, 375, 200},
    {OverlayKind::Standings, "the cars ahead and behind under the column header", false, 1.5f,
     {"Ines Weber", "Ines Moreau", "Lucas Petrov", "POS"}, {}, 401, 175},
    {OverlayKind::Standings, "the cars ahead and behind under the column header", true, 2.0f,
     {"Ines Weber", "Ines Moreau", "Lucas Petrov", "POS"}, {}, 535, 220},
    {OverlayKind::Standings, "the car ahead, to the strip and the column header", false, 2.5f,
     {"P19", "P20"}, {}, 401, 175},
    {OverlayKind::Standings, "the car ahead, to the strip and the header bar", true, 2.5f,
     {"P19", "P20"}, R"({"showHeaderBar": true})", 401, 175},
    {OverlayKind::Standings, "the row above the player's in one list, to the column header", false,
     2.0f, {"Mia García", "Ines Moreau"}, R"({"sortBy": "overall"})", 401, 175},

    // The history, on by default, shows its latest entry in the default window.
    {OverlayKind::Fuel, "the history's latest entry", false, 1.0f, {"HISTORY", "last"}},
    {OverlayKind::Fuel, "the history's latest entry", true, 1.0f, {"HISTORIAL", "últ\\."}},
};

void PrintTo(const RoomCase& c, std::ostream* out) {
  *out << overlay_kind_name(c.kind) << " " << (c.spanish ? "es" : "en") << " " << c.scale << ": "
       << c.what;
}

bool whole_inside(const draw2d::RectF& r, float width, float height) {
  return r.left >= 0 && r.top >= 0 && r.right <= width && r.bottom <= height;
}

bool shows(const Frame& frame, std::string_view pattern) {
  return std::any_of(frame.boxes.begin(), frame.boxes.end(), [&](const TextBox& b) {
    return !b.clipped && whole_inside(b.ink, frame.width, frame.height) &&
           ::testing::Matches(::testing::MatchesRegex(std::string(pattern)))(b.text);
  });
}

// Whether a text drawn whole inside the window begins as `form` does before its ellipsis and
// shows at least as much ink as `form` would in its format.
bool shows_at_least(const Frame& frame, std::string_view form) {
  const std::string_view start = form.substr(0, form.rfind("…"));
  return std::any_of(frame.boxes.begin(), frame.boxes.end(), [&](const TextBox& b) {
    return !b.clipped && whole_inside(b.ink, frame.width, frame.height) &&
           std::string_view(b.text).starts_with(start) && b.format &&
           b.ink.width() + 1.0f >= draw2d::text_width(b.format, form);
  });
}

bool same_rgb(draw2d::Color a, draw2d::Color b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

class RoomOrder : public ::testing::TestWithParam<RoomCase> {
 protected:
  // The wall clock of the fixtures' documents (the heart rate is live).
  RoomOrder() { platform::SetClock(&clock_); }
  ~RoomOrder() override { platform::SetClock(nullptr); }

 private:
  qvtest::FixtureClock clock_;
};

TEST_P(RoomOrder, ValueThenLabelThenTitle) {
  const RoomCase& rc = GetParam();
  const qvtest::OptionSet options{rc.kind, rc.options.empty() ? "fixture" : rc.options,
                                  rc.options.empty() ? "{}" : rc.options};
  Case c{rc.spanish, rc.scale, rc.empty, 24, false, &options};
  c.width = rc.width;
  c.height = rc.height;
  const Frame frame = qvtest::paint_case(rc.kind, c);
  const std::string name = fmt::format("{} ({}x{}), {}", qvtest::case_name(rc.kind, c), frame.width,
                                       frame.height, rc.what);
  for (const std::string_view pattern : rc.texts) {
    EXPECT_TRUE(shows(frame, pattern)) << name << ": no text \"" << pattern
                                       << "\" whole inside the window; the frame's texts:"
                                       << qvtest::describe_texts(frame);
  }
  for (const std::string_view form : rc.at_least) {
    EXPECT_TRUE(shows_at_least(frame, form))
        << name << ": no text cut no shorter than \"" << form
        << "\"; the frame's texts:" << qvtest::describe_texts(frame);
  }
  for (const Cover& f : frame.covers) {
    EXPECT_TRUE(whole_inside(f.box, frame.width, frame.height))
        << name << ": a fill past the window's edge [" << f.box.left << ", " << f.box.top << " .. "
        << f.box.right << ", " << f.box.bottom << "]";
  }
  if (rc.fill) {
    EXPECT_TRUE(std::any_of(frame.covers.begin(), frame.covers.end(), [&](const Cover& f) {
      return same_rgb(f.color, *rc.fill) && f.box.height() > 1.0f;
    })) << name << ": no fill of its colour inside the window";
  }
}

INSTANTIATE_TEST_SUITE_P(ShortRoom, RoomOrder, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RoomCase>& info) {
                           return fmt::format("{}_{}", overlay_kind_name(info.param.kind), info.index);
                         });

}  // namespace

namespace {

// The heart gives the figures their room by growing smaller before it is left out: at the
// largest figures the default window still shows it, left of the figures' ink.
TEST(RoomOrderHeartRate, TheHeartShrinksBeforeItGoes) {
  constexpr std::int64_t kNow = qvtest::kFixtureNowMs;
  qvtest::FixtureClock clock{kNow};
  platform::SetClock(&clock);
  HeartRateState hr{static_cast<std::uint64_t>(kNow) - 1000, 142, true};
  for (const bool spanish : {false, true}) {
    qvtest::ScopedOverlayLanguage language(spanish);
    qvtest::PainterHarness p(OverlayKind::HeartRate);
    p.canvas.set_svg_available(true);
    p.heart_rate = &hr;
    p.frame_with_card(omb::MakeEmptyRuntimeSnapshot(), R"({"bpmFontSize": 200})");
    const auto hearts = p.canvas.all<draw2d::op::Mask>();
    const auto texts = p.text_ops();
    const auto figures = std::find_if(texts.begin(), texts.end(),
                                      [](const draw2d::op::Text& t) { return t.text == "142"; });
    ASSERT_NE(figures, texts.end()) << (spanish ? "es" : "en");
    ASSERT_EQ(hearts.size(), 1u) << (spanish ? "es" : "en") << ": no heart beside 92 px figures";
    const draw2d::RectF ink = draw2d::text_ink(figures->format, figures->text, figures->rect);
    EXPECT_LE(hearts[0].origin.x + static_cast<float>(hearts[0].mask->width()), ink.left)
        << (spanish ? "es" : "en");
  }
  platform::SetClock(nullptr);
}

}  // namespace
