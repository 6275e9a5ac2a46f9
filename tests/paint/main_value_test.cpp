// What each overlay kind exists to show stays in its frame when the room runs short: in the
// kind's default window, with its default fixture's data, at font scales 1, 1.5, 2 and 2.5 and
// in both languages, the frame shows its main value whole (the delta, the clock, the sector
// times, the beats per minute, the rows, the warning line, ...). The title strip, labels and
// secondary lines give way to it: a frame that keeps them and drops the value fails.
//
// Standings and Relative, whose value is the player's row among the rows chosen, have checks of
// their own.

#include <gtest/gtest.h>

#include <string>

#include "platform/clock.h"
#include "qv_overlays/src/overlay_kind.h"
#include "tests/support/main_value.h"
#include "tests/support/paint_fixture.h"
#include "tests/support/text_boxes.h"

namespace {
using namespace qv;
using qvtest::Case;
using qvtest::Frame;
using qvtest::MainValue;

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
      EXPECT_GE(qvtest::main_value_shown(value, frame), value.count)
          << qvtest::case_name(value.kind, c) << " (" << frame.width << "x" << frame.height
          << "): " << value.what << " not shown whole; the frame's texts:" << qvtest::describe_texts(frame);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, MainValueShown,
                         ::testing::ValuesIn(qvtest::main_values().begin(), qvtest::main_values().end()),
                         [](const ::testing::TestParamInfo<MainValue>& info) {
                           return std::string(overlay_kind_name(info.param.kind));
                         });

}  // namespace
