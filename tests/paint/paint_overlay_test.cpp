// The frame every overlay shares: card, border, title strip, size factor, content area, and
// the hand-off to the kind's painter with the kind's state bundle.

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/paint/paint.h"
#include "qv_overlays/src/painters/dispatch.h"
#include "qv_overlays/src/painters/painters.h"
#include "tests/support/temp_env.h"

namespace {
using namespace qv;
using namespace qv::paint;
using draw2d::Color;
using draw2d::RecordingCanvas;
namespace op = draw2d::op;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Sets the overlay language for one test and puts English back afterwards.
class Language {
 public:
  // The language is a process-wide value (1 Spanish, 0 English), so the object has to exist before
  // the painting it is meant to affect and stay alive through it.
  explicit Language(bool spanish) { OVERLAY_LANGUAGE.store(spanish ? 1 : 0); }
  // Runs also when a failed ASSERT leaves the test early. It stores English, not the previous
  // value, so one Language inside the scope of another would end the outer one's effect.
  ~Language() { OVERLAY_LANGUAGE.store(0); }
};

// Sets only the three fields these tests vary; the rest of the slot keeps its defaults.
host::OverlaySlot slot_with(bool header, float font_scale = 1.0f, bool font_auto = false) {
  host::OverlaySlot s;
  s.show_header = header ? 1 : 0;
  s.font_scale = font_scale;
  s.font_auto = font_auto ? 1 : 0;
  return s;
}

// The text must parse, since the result is dereferenced without a check.
OverlayOptions options_of(const char* json) { return *parse_overlay_options(json); }

// Paints one frame from a clean start: the bundle is made for this call and for the same kind, as
// paint_overlay requires. The four data pointers are null, so a painter has only the snapshot, the
// slot and the options to work from.
void paint(RecordingCanvas& canvas, OverlayKind kind, const host::OverlaySlot& slot,
           const OverlayOptions& options, float w, float h, bool edit = false,
           const omb::RuntimeSnapshot& snap = omb::MakeEmptyRuntimeSnapshot()) {
  PainterState state(kind);
  paint_overlay(canvas, kind, slot, snap, options, nullptr, nullptr, nullptr, nullptr, w, h, edit,
                state);
}

// The texts of the title strip: those in its rectangle in the title colour (a painter draws its
// own texts below the strip, or elsewhere without it).
std::vector<std::string> title_texts(const RecordingCanvas& canvas, float width) {
  std::vector<std::string> out;
  for (const op::Text& t : canvas.all<op::Text>()) {
    // The bottom edge of 40 is 16 + 24 x 1, so this helper finds titles only at font scale 1; at
    // scale 2 the strip's text box ends at 64.
    if (t.rect == draw2d::RectF{16, 16, width - 16, 40} && t.color == COLOR_ACCENT) out.push_back(t.text);
  }
  return out;
}

// The tolerance absorbs float rounding but is far below one 8-bit colour step (1/255, about
// 0.004), so neighbouring colours still differ. A NaN channel is near nothing.
bool near(Color a, Color b, float eps = 1e-6f) {
  return std::fabs(a.r - b.r) < eps && std::fabs(a.g - b.g) < eps && std::fabs(a.b - b.b) < eps &&
         std::fabs(a.a - b.a) < eps;
}

TEST(OverlayScale, TableOfSlotsAndWindowSizes) {
  struct Case {
    OverlayKind kind;
    float font_scale;
    bool font_auto;
    float w, h;
    float expected;
  };
  // In automatic mode each window side is divided by the kind's base size and the smaller ratio is
  // held to 0.5 to 2.5. Fuel's base is 320 x 560: 480 x 840 gives 1.5 both ways, while a width of
  // 100 gives 0.31 and ends at 0.5. In manual mode the window plays no part, so 1.75 holds even at
  // 10 x 10. Infinities clamp like other numbers, but NaN has no side to clamp to and falls back
  // to 1.
  const Case cases[] = {
      // automatic: the smaller ratio against the base size
      {OverlayKind::Relative, 1.0f, true, 1000, 300, 1.0f},   // twice as wide, base height
      {OverlayKind::Relative, 1.0f, true, 2000, 1200, 2.5f},  // four times: clamped
      {OverlayKind::Fuel, 1.0f, true, 480, 840, 1.5f},
      {OverlayKind::Fuel, 1.0f, true, 100, 560, 0.5f},        // a third: clamped up
      {OverlayKind::Tachometer, 9.0f, true, 500, 64, 1.0f},   // font_scale ignored
      {OverlayKind::Radar, 1.0f, true, 300, kNaN, 1.5f},      // a NaN ratio is ignored
      {OverlayKind::Radar, 1.0f, true, kNaN, kNaN, 1.0f},     // nothing usable: 1
      {OverlayKind::Radar, 1.0f, true, 0, 0, 0.5f},
      // manual: font_scale clamped
      {OverlayKind::Fuel, 0.2f, false, 320, 560, 0.5f},
      {OverlayKind::Fuel, 1.75f, false, 10, 10, 1.75f},
      {OverlayKind::Fuel, 3.0f, false, 320, 560, 2.5f},
      {OverlayKind::Fuel, kInf, false, 320, 560, 2.5f},
      {OverlayKind::Fuel, -kInf, false, 320, 560, 0.5f},
      {OverlayKind::Fuel, kNaN, false, 320, 560, 1.0f},       // NaN pushed by the UI
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(overlay_scale(c.kind, slot_with(true, c.font_scale, c.font_auto), c.w, c.h),
                    c.expected)
        << overlay_kind_name(c.kind) << " " << c.font_scale << " " << c.font_auto << " " << c.w
        << "x" << c.h;
  }
}

// The content starts below the title strip: 46 up to scale 1; above it the strip grows with
// its font (16 + 30 s), so a large title never runs into the content.
TEST(OverlayScale, ContentAreaFollowsTheTitleStripAndItsFont) {
  RecordingCanvas canvas;
  const auto snap = omb::MakeEmptyRuntimeSnapshot();
  const OverlayOptions none;
  for (bool header : {true, false}) {
    for (float fs : {0.5f, 1.0f, 2.5f}) {
      // Builds the frame's layout without painting it, so the numbers are checked apart from any
      // painter.
      const PaintFrame f = make_paint_frame(canvas, OverlayKind::LapTimer, slot_with(header, fs),
                                            snap, none, nullptr, nullptr, nullptr, nullptr, 260,
                                            300, false);
      // At 0.5 the strip keeps its full 30 and the content starts at 46; at 2.5 it starts at 16 +
      // 75 = 91. Without a header only the margin of 16 remains, whatever the scale.
      const float top = header ? 16.0f + 30.0f * std::max(1.0f, fs) : 16.0f;
      EXPECT_EQ(f.content_top, top);
      // The side and bottom margins stay at 16 at every scale tried: a 260 x 300 window leaves 244
      // and 284.
      EXPECT_EQ(f.content, (draw2d::RectF{16, top, 244, 284}));
      EXPECT_FLOAT_EQ(f.scale, fs);
    }
  }
}

TEST(PaintOverlay, CardBorderAndTitleInBothLanguages) {
  struct Case {
    OverlayKind kind;
    bool spanish;
    const char* title;
    // Fuel, LapTimer and CornerCoach need a taller window to keep their title at scale 2: in
    // 300 px their sections, their rows and their score bar take the strip's room.
    float height = 300;
  };
  const Case cases[] = {
      {OverlayKind::Fuel, false, "FUEL", 1200},
      {OverlayKind::Fuel, true, "COMBUSTIBLE", 1200},
      {OverlayKind::SessionTimer, true, "SESIÓN"},
      {OverlayKind::BlindSpot, true, "ÁNGULO MUERTO"},
      {OverlayKind::TrackMap, true, "MAPA DE CIRCUITO"},
      {OverlayKind::LapTimer, false, "LAP TIMER", 400},
      {OverlayKind::CornerCoach, true, "COACH", 400},
  };
  for (const Case& c : cases) {
    Language lang(c.spanish);
    RecordingCanvas canvas;
    paint(canvas, c.kind, slot_with(true, 2.0f), OverlayOptions{}, 400, c.height);
    // The order of the first three operations is fixed: card, border on top of it, then the title.
    // The painter's own drawing comes later, so the indices hold for every kind in the table.
    const auto& ops = canvas.ops();
    // Guards the three index accesses below; get_if then yields null if an operation is of another
    // type.
    ASSERT_GE(ops.size(), 3u) << c.title;
    const auto* fill = std::get_if<op::FillRoundedRect>(&ops[0]);
    const auto* border = std::get_if<op::StrokeRoundedRect>(&ops[1]);
    const auto* text = std::get_if<op::Text>(&ops[2]);
    ASSERT_TRUE(fill && border && text) << c.title;
    EXPECT_EQ(fill->rect, (draw2d::RectF{0, 0, 400, c.height}));
    // The corner radius is 18 at font scale 2 as well as the border's width being 1: the card
    // doesn't grow with the font.
    EXPECT_EQ(fill->rx, 18.0f);
    EXPECT_EQ(fill->ry, 18.0f);
    EXPECT_TRUE(near(fill->color, draw2d::rgb_hex(0x0D0F12, 0.72f)));
    EXPECT_EQ(border->rect, fill->rect);
    EXPECT_EQ(border->rx, 18.0f);
    EXPECT_EQ(border->width, 1.0f);
    EXPECT_TRUE(near(border->color, draw2d::rgb_hex(0x5B9CE6, 0.16f)));
    EXPECT_EQ(text->text, c.title);
    // The text box is 24 per unit of scale, so it ends at 64, while the content starts at 16 + 30
    // x 2 = 76. The 12 between them keep the title off the content.
    EXPECT_EQ(text->rect, (draw2d::RectF{16, 16, 384, 16 + 24 * 2.0f}));  // scale 2
    EXPECT_TRUE(near(text->color, COLOR_ACCENT));
    EXPECT_EQ(text->format->key().family, "Barlow");
    EXPECT_EQ(text->format->key().size, 36.0f);  // 18 x scale 2
    EXPECT_EQ(text->format->key().weight, 700);
    EXPECT_EQ(text->format->mode(), draw2d::TextLayoutMode::Aligned);
    EXPECT_FALSE(text->format->trailing());
  }
}

TEST(PaintOverlay, EveryKindHasATitleInEachLanguageAndNoneWithoutTheStrip) {
  for (std::size_t k = 0; k < kOverlayKindCount; ++k) {
    const auto kind = static_cast<OverlayKind>(k);
    for (bool spanish : {false, true}) {
      Language lang(spanish);
      RecordingCanvas with, without;
      // Edit mode is on because the garage cover would otherwise draw nothing outside the garage,
      // and this loop expects a title from every kind.
      paint(with, kind, slot_with(true), options_of(R"({"bgOpacity":0.5})"), 300, 200, true);
      paint(without, kind, slot_with(false), options_of(R"({"bgOpacity":0.5})"), 300, 200, true);
      const std::string expected(spanish ? OVERLAY_TITLE_TEXT[k].spanish
                                         : OVERLAY_TITLE_TEXT[k].english);
      // The title comes first; what the painter draws after it is the same with or without.
      std::vector<std::string> titled = without.texts();
      titled.insert(titled.begin(), expected);
      // Compares strings and their order, not positions: without the strip the content starts
      // higher, so the rectangles may differ while the texts may not.
      EXPECT_EQ(with.texts(), titled) << k;
    }
  }
}

// The title keeps to one line in its strip: a title the strip cannot hold whole at the slot's
// font scale (the window kept at its size) is left out, never wrapped into the content or cut
// at the window's edge.
TEST(PaintOverlay, ATitleTooWideForItsStripIsLeftOut) {
  struct Case {
    OverlayKind kind;
    bool spanish;
    float width, font_scale;
    bool shown;
  };
  // The strip is the window's width less 32. The Spanish flag title fits its 168 at scale 2 but
  // not at 2.5, where the shorter English one still does. For FasterCarsBehind 1025 is 410 x 2.5:
  // a window that grows along with its font holds the title again.
  const Case cases[] = {
      {OverlayKind::Flag, true, 200, 1, true},         {OverlayKind::Flag, true, 200, 2, true},
      {OverlayKind::Flag, true, 200, 2.5f, false},     {OverlayKind::Flag, false, 200, 2.5f, true},
      {OverlayKind::FasterCarsBehind, true, 410, 2.5f, false},
      {OverlayKind::FasterCarsBehind, true, 1025, 2.5f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << overlay_kind_name(c.kind) << (c.spanish ? " es " : " en ")
                                      << c.width << " font scale " << c.font_scale);
    Language lang(c.spanish);
    RecordingCanvas canvas;
    paint(canvas, c.kind, slot_with(true, c.font_scale), OverlayOptions{}, c.width, 300);
    // Depends on the current language, so it has to be read while lang is alive.
    const std::string title(overlay_title(c.kind));
    const std::vector<std::string> texts = canvas.texts();
    // Only the whole title counts as a match, and exactly one is expected when it is shown.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), title), c.shown ? 1 : 0);
    for (const op::Text& t : canvas.all<op::Text>()) {
      if (t.text != title) continue;
      // Measured with the format it was drawn with: the title fits its box on one line, and the
      // next check keeps that box inside the right margin.
      EXPECT_LE(draw2d::text_width(t.format, t.text), t.rect.width());
      EXPECT_LE(t.rect.right, c.width - 16);
    }
  }
}

// A title left out for its width leaves no empty strip: the content starts at the top margin.
TEST(OverlayScale, ATitleLeftOutGivesItsStripToTheContent) {
  struct Case {
    bool spanish;
    float width;
    bool title;
  };
  // All at scale 2.5: the English title fits 200, the Spanish one needs the wider window. The two
  // Spanish cases differ only in width, so it is the fit that decides, not the language.
  const Case cases[] = {{false, 200, true}, {true, 200, false}, {true, 500, true}};
  RecordingCanvas canvas;
  const auto snap = omb::MakeEmptyRuntimeSnapshot();
  const OverlayOptions none;
  for (const Case& c : cases) {
    Language lang(c.spanish);
    const PaintFrame f = make_paint_frame(canvas, OverlayKind::Flag, slot_with(true, 2.5f), snap,
                                          none, nullptr, nullptr, nullptr, nullptr, c.width, 240,
                                          false);
    // 16 + 75 = 91 with the title and 16 without it, although the slot asks for a header in every
    // case.
    const float top = c.title ? 16.0f + 30.0f * 2.5f : 16.0f;
    EXPECT_EQ(f.content_top, top) << c.spanish << " " << c.width;
    EXPECT_EQ(f.content.top, top) << c.spanish << " " << c.width;
  }
}

TEST(PaintOverlay, NaNFontScaleStillGivesAUsableTitleFont) {
  RecordingCanvas canvas;
  paint(canvas, OverlayKind::Flag, slot_with(true, kNaN), OverlayOptions{}, 200, 240);
  const auto texts = canvas.all<op::Text>();
  // The title is the only text the flag painter's frame holds with an empty snapshot, so texts[0]
  // below is the title.
  ASSERT_EQ(texts.size(), 1u);
  // 18 is the title's size at scale 1, the value a NaN scale falls back to.
  EXPECT_EQ(texts[0].format->key().size, 18.0f);
  EXPECT_EQ(texts[0].format->pixel_size(), 18.0f);
}

TEST(PaintOverlay, LaterFramesMakeNoNewTitleFormat) {
  // The same frame again asks the cache for the same formats: nothing is made per frame. A
  // fresh thread, so that the cache holds only what these frames ask for.
  std::size_t after_first = 0, after_more = 0;
  std::thread([&] {
    // Kept across the five frames, as in normal use; a new bundle per frame would test first
    // frames only.
    PainterState state(OverlayKind::Flag);
    const auto snap = omb::MakeEmptyRuntimeSnapshot();
    // after_first takes the cache size of frame 0 and after_more is overwritten by each later
    // frame, so it ends with the size after the fifth. The slot's font scale of 0 has no effect
    // because automatic sizing is on.
    for (int frame = 0; frame < 5; ++frame) {
      RecordingCanvas canvas;
      paint_overlay(canvas, OverlayKind::Flag, slot_with(true, 0, true), snap, OverlayOptions{},
                    nullptr, nullptr, nullptr, nullptr, 300, 360, false, state);
      (frame == 0 ? after_first : after_more) = draw2d::text_format_cache_size();
    }
  }).join();
  // Both counts are written by the other thread; the join above makes them ready to read here.
  EXPECT_GE(after_first, 1u);  // the title's (and whatever the painter asks for)
  EXPECT_EQ(after_more, after_first);
}

TEST(CardColor, BackgroundOptions) {
  struct Case {
    const char* options;
    std::uint32_t rgb;
    float alpha;
  };
  // The digits after # are read as one hexadecimal number of up to 32 bits, of which the low 24
  // are the colour: 11223344 gives 223344. Text that isn't such a number, or exceeds 32 bits,
  // gives the default colour. Opacity is held to 0.15 to 0.95, but a value that isn't a JSON
  // number gives the default 0.72 instead of being converted or clamped.
  const Case cases[] = {
      {R"({})", 0x0D0F12, 0.72f},
      {R"({"bgColor":"#fff"})", 0x000FFF, 0.72f},  // one number, not a short form
      {R"({"bgColor":"#FF0000"})", 0xFF0000, 0.72f},
      {R"({"bgColor":"#+00ff00"})", 0x00FF00, 0.72f},
      {R"({"bgColor":"#000000000ff"})", 0x0000FF, 0.72f},  // leading zeros, fits 32 bits
      {R"({"bgColor":"#11223344"})", 0x223344, 0.72f},     // the last six of eight digits
      {R"({"bgColor":"#FFFFFFFF"})", 0xFFFFFF, 0.72f},
      {R"({"bgColor":"red"})", 0x0D0F12, 0.72f},
      {R"({"bgColor":"#"})", 0x0D0F12, 0.72f},
      {R"({"bgColor":"#+"})", 0x0D0F12, 0.72f},
      {R"({"bgColor":"#-1"})", 0x0D0F12, 0.72f},
      {R"({"bgColor":"#12345678901"})", 0x0D0F12, 0.72f},  // beyond 32 bits
      {R"({"bgColor":"#12 34"})", 0x0D0F12, 0.72f},
      {R"({"bgColor":"#++1"})", 0x0D0F12, 0.72f},
      {R"({"bgColor":255})", 0x0D0F12, 0.72f},
      {R"({"bgOpacity":2})", 0x0D0F12, 0.95f},
      {R"({"bgOpacity":0.05})", 0x0D0F12, 0.15f},
      {R"({"bgOpacity":0.4})", 0x0D0F12, 0.4f},
      {R"({"bgOpacity":-3})", 0x0D0F12, 0.15f},
      {R"({"bgOpacity":1e300})", 0x0D0F12, 0.95f},
      {R"({"bgOpacity":"0.4"})", 0x0D0F12, 0.72f},
      {R"({"bgOpacity":true})", 0x0D0F12, 0.72f},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(near(card_color(options_of(c.options)), draw2d::rgb_hex(c.rgb, c.alpha)))
        << c.options;
  }
}

TEST(HexColor, PainterRuleRefusesValuesAboveSixDigits) {
  // None of the colours expected from the table is green, so a fallback can't be mistaken for a
  // parsed value.
  const Color green{0, 1, 0, 1};
  struct Case {
    const char* text;
    // Optional because 0 is a real result: "#0" is black, not a refusal.
    std::optional<std::uint32_t> rgb;  // none: the fallback
  };
  // Unlike card_color, this rule refuses a value above FFFFFF instead of keeping its low digits,
  // so "#11223344" falls back. The limit is on the value, not the number of digits: "#00000000ff"
  // has ten digits but is only 255 and passes.
  const Case cases[] = {
      {"#FF8800", 0xFF8800}, {"#ff8800", 0xFF8800}, {"#fff", 0x000FFF},
      {"#+0000ff", 0x0000FF}, {"#0", 0x000000},     {"#00000000ff", 0x0000FF},
      {"FF8800", {}},         {"#GG0000", {}},      {"#", {}},
      {"#11223344", {}},      {"#1000000", {}},     {"#-1", {}},
      {"#+", {}},             {"", {}},             {" #FF8800", {}},
  };
  for (const Case& c : cases) {
    const Color expected = c.rgb ? draw2d::rgb_hex(*c.rgb) : green;
    EXPECT_TRUE(near(parse_hex_color(c.text, green), expected)) << c.text;
  }
  EXPECT_TRUE(near(option_color(options_of(R"({"c":"#FF8800"})"), "c", green),
                   draw2d::rgb_hex(0xFF8800)));
  // 16711680 is FF0000 as a number, yet only a string is taken as a colour; a number or a missing
  // option gives the fallback.
  EXPECT_TRUE(near(option_color(options_of(R"({"c":16711680})"), "c", green), green));
  EXPECT_TRUE(near(option_color(OverlayOptions{}, "c", green), green));
}

TEST(PaintOverlay, RadarCardOnlyWithAUsableOpacity) {
  struct Case {
    const char* options;
    bool card;
    float alpha;
  };
  // The radar has no card unless the option asks for one. Zero does ask and is raised to the
  // minimum of 0.15, while a negative value means no card, where other kinds would clamp it to
  // 0.15. A string is not a number and counts as no request.
  const Case cases[] = {
      {R"({})", false, 0},
      {R"({"bgOpacity":-0.1})", false, 0},
      {R"({"bgOpacity":"0.5"})", false, 0},
      {R"({"bgOpacity":0})", true, 0.15f},
      {R"({"bgOpacity":0.6})", true, 0.6f},
  };
  for (const Case& c : cases) {
    RecordingCanvas canvas;
    paint(canvas, OverlayKind::Radar, slot_with(true), options_of(c.options), 200, 300);
    // The card covers the whole window; the radar's own boxes are smaller.
    const draw2d::RectF card{0, 0, 200, 300};
    std::vector<op::FillRoundedRect> fills;
    for (const auto& f : canvas.all<op::FillRoundedRect>())
      if (f.rect == card) fills.push_back(f);
    std::size_t strokes = 0;
    for (const auto& st : canvas.all<op::StrokeRoundedRect>()) strokes += st.rect == card ? 1 : 0;
    EXPECT_EQ(fills.size(), c.card ? 1u : 0u) << c.options;
    EXPECT_EQ(strokes, c.card ? 1u : 0u) << c.options;
    if (c.card && !fills.empty()) {
      EXPECT_FLOAT_EQ(fills[0].color.a, c.alpha) << c.options;
    }
    // The title doesn't depend on the card: it is there in all five cases.
    EXPECT_EQ(title_texts(canvas, 200), std::vector<std::string>{"RADAR"}) << c.options;
  }
}

TEST(PaintOverlay, GarageCoverStaysTransparentOutsideTheGarageUnlessEditing) {
  struct Case {
    bool edit;
    std::uint8_t in_garage;
    bool drawn;
  };
  // Either condition is enough by itself; only a car outside the garage with editing off leaves
  // the window empty.
  const Case cases[] = {{false, 0, false}, {true, 0, true}, {false, 1, true}, {true, 1, true}};
  for (const Case& c : cases) {
    auto snap = omb::MakeEmptyRuntimeSnapshot();
    snap.in_garage = c.in_garage;
    RecordingCanvas canvas;
    paint(canvas, OverlayKind::GarageCover, slot_with(true), OverlayOptions{}, 600, 540, c.edit,
          snap);
    // No operations at all, so neither card, border nor title appears even though the slot asks
    // for a header.
    EXPECT_EQ(canvas.ops().empty(), !c.drawn) << c.edit << int(c.in_garage);
    if (c.drawn) {
      ASSERT_FALSE(canvas.texts().empty());
      EXPECT_EQ(canvas.texts().front(), "COVER");  // the title strip; the painter's card follows
    }
  }
}

TEST(PaintOverlay, LanguageChangeShowsOnTheNextFrame) {
  // One bundle serves all three frames, so a title kept in it from an earlier frame would show up
  // as a wrong language.
  PainterState state(OverlayKind::Weather);
  const auto snap = omb::MakeEmptyRuntimeSnapshot();
  const auto slot = slot_with(true);
  std::vector<std::string> titles;
  for (bool spanish : {false, true, false}) {
    Language lang(spanish);
    RecordingCanvas canvas;
    paint_overlay(canvas, OverlayKind::Weather, slot, snap, OverlayOptions{}, nullptr, nullptr,
                  nullptr, nullptr, 240, 420, false, state);
    // at() throws on a frame without texts, which fails the test instead of reading past the end.
    titles.push_back(canvas.texts().at(0));
  }
  // The third frame switches back, so a change that only worked once would be caught.
  EXPECT_EQ(titles, (std::vector<std::string>{"WEATHER", "CLIMA", "WEATHER"}));
}

TEST(PaintDispatch, EachKindReachesItsOwnPainter) {
  const std::pair<OverlayKind, Painter> table[] = {
      {OverlayKind::Fuel, &paint_fuel},
      {OverlayKind::Relative, &paint_relative},
      {OverlayKind::Standings, &paint_standings},
      {OverlayKind::DeltaBar, &paint_delta_bar},
      {OverlayKind::InputTelemetry, &paint_input_telemetry},
      {OverlayKind::SessionTimer, &paint_session_timer},
      {OverlayKind::Radar, &paint_radar},
      {OverlayKind::Weather, &paint_weather},
      {OverlayKind::Wind, &paint_wind},
      {OverlayKind::Tachometer, &paint_tachometer},
      {OverlayKind::Flag, &paint_flag},
      {OverlayKind::LapTimer, &paint_lap_timer},
      {OverlayKind::InfoBar, &paint_info_bar},
      {OverlayKind::SectorDelta, &paint_sector_delta},
      {OverlayKind::FlatTrackMap, &paint_flat_track_map},
      {OverlayKind::BlindSpot, &paint_blind_spot},
      {OverlayKind::FasterCarsBehind, &paint_faster_cars_behind},
      {OverlayKind::SlowCarAhead, &paint_slow_car_ahead},
      {OverlayKind::Rejoin, &paint_rejoin},
      {OverlayKind::PitlaneHelper, &paint_pitlane_helper},
      {OverlayKind::Battle, &paint_battle},
      {OverlayKind::TelemetryInspector, &paint_telemetry_inspector},
      {OverlayKind::GarageCover, &paint_garage_cover},
      {OverlayKind::TrackMap, &paint_track_map},
      {OverlayKind::CornerName, &paint_corner_name},
      {OverlayKind::TwitchChat, &paint_twitch_chat},
      {OverlayKind::HeartRate, &paint_heart_rate},
      {OverlayKind::CornerCoach, &paint_corner_coach},
  };
  // Adding an overlay kind without a row here stops the build, so the table has to grow with the
  // enum.
  static_assert(std::size(table) == kOverlayKindCount);
  for (const auto& [kind, painter] : table) {
    // Compares function addresses, so nothing is painted and two kinds swapped in the dispatch
    // show up directly.
    EXPECT_EQ(painter_for(kind), painter) << overlay_kind_name(kind);
  }
  // The count is the first value past the last kind; the lookup must answer null for it.
  EXPECT_EQ(painter_for(static_cast<OverlayKind>(kOverlayKindCount)), nullptr);
}

TEST(PaintDispatchDeathTest, StateBundleOfAnotherKindIsFatal) {
  qvtest::TempEnv env;
  RecordingCanvas canvas;
  // The bundle is made for Fuel and handed to a Battle frame. A bundle belongs to one kind for its
  // whole life, and the mismatch ends the process instead of mixing two kinds' records.
  PainterState state(OverlayKind::Fuel);
  const auto snap = omb::MakeEmptyRuntimeSnapshot();
  // The statement runs in a child process, which has to die with this message; the test process
  // itself goes on.
  EXPECT_DEATH(paint_overlay(canvas, OverlayKind::Battle, slot_with(true), snap, OverlayOptions{},
                             nullptr, nullptr, nullptr, nullptr, 100, 100, false, state),
               "painter state of another overlay kind");
}

}  // namespace
