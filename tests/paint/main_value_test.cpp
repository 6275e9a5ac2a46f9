// What each overlay kind exists to show stays in its frame when the room runs short: in the
// kind's default window, with its default fixture's data, at font scales 1, 1.5, 2 and 2.5 and
// in both languages, the frame shows its main value whole (the delta, the clock, the sector
// times, the beats per minute, the rows, the warning line, ...). The title strip, labels and
// secondary lines give way to it: a frame that keeps them and drops the value fails.
//
// Standings and Relative, whose value is the player's row among the rows chosen, have checks of
// their own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "fmt/format.h"
#include "platform/clock.h"
#include "qv_overlays/src/overlay_kind.h"
#include "tests/support/paint_fixture.h"
#include "tests/support/text_boxes.h"

namespace {
using namespace qv;
using qvtest::Case;
using qvtest::Frame;
using qvtest::TextBox;

// Marks a kind draws its value with, counted in the frame: fills of any shape other than the
// card (the window-wide fill under everything).
std::size_t fills_inside(const Frame& frame) {
  return static_cast<std::size_t>(std::count_if(frame.covers.begin(), frame.covers.end(), [&](const qvtest::Cover& c) {
    return c.box.left > 0 || c.box.top > 0 || c.box.right < frame.width || c.box.bottom < frame.height;
  }));
}

// The main value of a kind: texts that show it, each a whole match of one of `texts` (either
// language) lying whole inside the window, at least `count` of them; or, for a kind that draws
// its value, at least `count` fills besides the card.
struct MainValue {
  OverlayKind kind;
  std::string_view what;
  std::initializer_list<std::string_view> texts;  // none: counted in fills
  std::size_t count = 1;
};

const MainValue kMainValues[] = {
    {OverlayKind::Fuel, "the fuel level", {"[0-9]+\\.[0-9]+ L( \\([0-9]+%\\))?"}},
    {OverlayKind::DeltaBar, "the delta", {"[-+]?[0-9]+\\.[0-9]{2}"}},
    {OverlayKind::InputTelemetry, "the pedal bars", {}, 3},
    {OverlayKind::SessionTimer, "the clock", {"[0-9]+(:[0-9]{2})+"}},
    {OverlayKind::Radar, "the cars around", {}, 2},
    {OverlayKind::Weather, "the track temperature", {"[0-9]+°C"}},
    {OverlayKind::Wind, "the wind speed", {"[0-9]+"}},
    {OverlayKind::Tachometer, "the gear", {"[0-9NR]"}},
    {OverlayKind::Flag, "the flag's cells", {}, 9},
    {OverlayKind::LapTimer, "the lap times", {"[0-9]+:[0-9]{2}\\.[0-9]{3}"}},
    {OverlayKind::InfoBar, "the session time", {"[0-9]+:[0-9]{2}"}},
    {OverlayKind::SectorDelta, "the sector times", {"[-+][0-9]+\\.[0-9]{3}"}},
    {OverlayKind::FlatTrackMap, "the cars' numbers", {"[0-9]+"}, 5},
    {OverlayKind::BlindSpot, "the cars beside", {}, 1},
    {OverlayKind::FasterCarsBehind, "the rows' gaps", {"-[0-9]+\\.[0-9]s"}},
    {OverlayKind::SlowCarAhead, "the warning line", {"((SLOW CAR|COCHE LENTO) · )?[0-9]+m"}},
    // The state word; where the window is too narrow for it at all (PRECAUCIÓN at 2.5), the
    // gap in the state's colour.
    {OverlayKind::Rejoin, "the rejoin state",
     {"CLEAR|CAUTION|DO NOT REJOIN", "LIBRE|PRECAUCIÓN|NO SALGAS", "[0-9]+\\.[0-9]s"}},
    {OverlayKind::PitlaneHelper, "the speed", {"[0-9]+( km/h)?"}},
    {OverlayKind::Battle, "the gaps", {"[-+][0-9]+\\.[0-9]+"}},
    {OverlayKind::TelemetryInspector, "the rows", {"[A-Za-z_ ]+: [-0-9.]+"}},
    {OverlayKind::GarageCover, "the cover's hint",
     {"Set an image path in the overlay's options\\.",
      "Indica la ruta de una imagen en las opciones del overlay\\."}},
    {OverlayKind::TrackMap, "the cars' numbers", {"[0-9]+"}, 5},
    {OverlayKind::CornerName, "the corner", {".*T[0-9]+.*"}},
    {OverlayKind::TwitchChat, "the messages", {".+: .+"}},
    {OverlayKind::HeartRate, "the beats per minute", {"[0-9]+"}},
    {OverlayKind::CornerCoach, "the corner", {"—|T[0-9]+"}},
};

void PrintTo(const MainValue& value, std::ostream* out) {
  *out << overlay_kind_name(value.kind) << ": " << value.what;
}

bool whole_inside(const TextBox& b, float width, float height) {
  return !b.clipped && b.ink.left >= 0 && b.ink.top >= 0 && b.ink.right <= width &&
         b.ink.bottom <= height;
}

// How much of the value the frame shows.
std::size_t shown(const MainValue& value, const Frame& frame) {
  if (value.texts.size() == 0) return fills_inside(frame);
  return static_cast<std::size_t>(std::count_if(frame.boxes.begin(), frame.boxes.end(), [&](const TextBox& b) {
    return whole_inside(b, frame.width, frame.height) &&
           std::any_of(value.texts.begin(), value.texts.end(), [&](std::string_view pattern) {
             return ::testing::Matches(::testing::MatchesRegex(std::string(pattern)))(b.text);
           });
  }));
}

class MainValueShown : public ::testing::TestWithParam<MainValue> {
 protected:
  // The wall clock of the fixtures' documents (the heart rate is live, the chat unexpired).
  MainValueShown() { platform::SetClock(&clock_); }
  ~MainValueShown() override { platform::SetClock(nullptr); }

 private:
  qvtest::FixtureClock clock_;
};

TEST_P(MainValueShown, AtEveryFontScaleInBothLanguages) {
  const MainValue& value = GetParam();
  for (const bool spanish : {false, true}) {
    for (const float scale : {1.0f, 1.5f, 2.0f, 2.5f}) {
      const Case c{spanish, scale, false, 24, false, nullptr};
      const Frame frame = qvtest::paint_case(value.kind, c);
      EXPECT_GE(shown(value, frame), value.count)
          << qvtest::case_name(value.kind, c) << " (" << frame.width << "x" << frame.height
          << "): " << value.what
          << " not shown whole; the frame's texts:" << qvtest::describe_texts(frame);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, MainValueShown, ::testing::ValuesIn(kMainValues),
                         [](const ::testing::TestParamInfo<MainValue>& info) {
                           return std::string(overlay_kind_name(info.param.kind));
                         });

}  // namespace
