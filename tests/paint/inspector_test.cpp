// The TelemetryInspector overlay: rows from good, bad and huge `properties`, the keys read from
// the record at the offsets the profiles' keys stand for, the value texts, and the rows drawn.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/inspector.h"
#include "tests/support/painter_harness.h"

namespace {
using namespace qv;
using inspector::InspectorRow;
using nlohmann::json;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Reduces rows to their field names, in row order, so a case can list plain strings. The labels
// are dropped here and have to be checked separately.
std::vector<std::string> fields(const std::vector<InspectorRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.field);
  return out;
}

// `n` elements: `bad` everywhere, and {"field": "gear"} at the given indexes.
std::string properties_with_gear_at(std::size_t n, const std::vector<std::size_t>& good,
                                    const json& bad = json(7)) {
  // The array is filled with `bad` first and the good elements then replace entries in place, so
  // each index in `good` must be below `n`; a larger one would lengthen the array. The label
  // carries the index (150 gives "g150"), which lets a test tell which element a row came from.
  json a = json::array();
  for (std::size_t i = 0; i < n; ++i) a.push_back(bad);
  for (std::size_t i : good) a[i] = json{{"field", "gear"}, {"label", "g" + std::to_string(i)}};
  return json{{"properties", a}}.dump();
}

// A row needs an object with a non-empty string `field`; anything else gives no row. A label that
// is missing, empty or not a string falls back to the field name. The field is not compared with
// the known keys here, so "SPEED_KMH" still makes a row.
TEST(InspectorRules, ParseRow) {
  struct Case {
    const char* element;
    std::optional<InspectorRow> want;
  };
  const Case cases[] = {
      {R"({"field": "gear", "label": "Gear"})", InspectorRow{"gear", "Gear"}},
      {R"({"field": "gear"})", InspectorRow{"gear", "gear"}},
      {R"({"field": "gear", "label": ""})", InspectorRow{"gear", "gear"}},
      {R"({"field": "gear", "label": 4})", InspectorRow{"gear", "gear"}},
      {R"({"field": "gear", "label": null})", InspectorRow{"gear", "gear"}},
      {R"({"field": "SPEED_KMH"})", InspectorRow{"SPEED_KMH", "SPEED_KMH"}},  // shows "?" later
      {R"({"field": "rpm", "label": "<b>x</b>", "other": [1]})", InspectorRow{"rpm", "<b>x</b>"}},
      {R"({"label": "Gear"})", std::nullopt},
      {R"({"field": ""})", std::nullopt},
      {R"({"field": 3})", std::nullopt},
      {R"({"field": ["gear"]})", std::nullopt},
      {R"("gear")", std::nullopt},
      {R"(null)", std::nullopt},
      {R"([{"field": "gear"}])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inspector::parse_row(json::parse(c.element)), c.want) << c.element;
  }
}

// Two limits act together: at most 20 rows are kept, and only the elements at indexes 0 to 199 are
// looked at. The second one bounds the work for a huge array of bad elements, where the row limit
// would never be reached.
TEST(InspectorRules, RowsFromGoodBadAndHugeProperties) {
  const std::vector<std::string> defaults = {"speed_kmh", "session_time"};
  std::vector<std::size_t> first25;
  for (std::size_t i = 0; i < 25; ++i) first25.push_back(i);
  struct Case {
    const char* what;
    std::string options;
    std::vector<std::string> want;
  };
  // The defaults stand in only when `properties` is missing or not an array. An array is taken at
  // its word: an empty one, or one in which nothing parses, gives no rows at all.
  const Case cases[] = {
      {"missing", "{}", defaults},
      {"a string", R"({"properties": "[{\"field\": \"gear\"}]"})", defaults},
      {"an object", R"({"properties": {"field": "gear"}})", defaults},
      {"null", R"({"properties": null})", defaults},
      {"empty", R"({"properties": []})", {}},
      {"nothing parses", R"({"properties": [1, "rpm", {"label": "x"}, {"field": ""}]})", {}},
      {"bad ones skipped",
       R"({"properties": [1, {"field": "rpm"}, {"label": "x"}, {"field": "delta"}]})",
       {"rpm", "delta"}},
      {"25 good: the first 20", properties_with_gear_at(25, first25),
       std::vector<std::string>(20, "gear")},
      // The scan stops at the 200th element, whatever follows it.
      {"good at 199 of 10000", properties_with_gear_at(10000, {199}), {"gear"}},
      {"good at 200 of 10000", properties_with_gear_at(10000, {200}), {}},
      {"good at 0 and 99999 of 10000, bad elements large",
       properties_with_gear_at(10000, {0, 9999}, json{{"label", std::string(100, 'x')}}),
       {"gear"}},
  };
  for (const Case& c : cases) {
    // The result is dereferenced without a check, so the text of each case must be something
    // parse_overlay_options accepts; only the shape of `properties` may be wrong.
    const auto options = parse_overlay_options(c.options);
    EXPECT_EQ(fields(inspector::rows_from(*options)), c.want) << c.what;
  }
  // The label goes with its row.
  const auto rows = inspector::rows_from(*parse_overlay_options(properties_with_gear_at(300, {5, 150})));
  // Both indexes, 5 and 150, lie within the scanned 200 elements, so two rows are expected. The
  // assertion stops the test before rows[1] is read from a shorter vector.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].label, "g150");
}

TEST(InspectorRules, ValueText) {
  // No value gives "?", while a value that is not finite gives an en dash. Whole numbers print
  // without decimals, even past the 32-bit range, and the rest get three: 0.0004 is not whole, so
  // it prints as "0.000" and not "0". 54.321f widens to about 54.320999, which three decimals
  // bring back to "54.321".
  const std::pair<std::optional<double>, const char*> cases[] = {
      {std::nullopt, "?"},
      {kNaN, "\u2013"},
      {kInf, "\u2013"},
      {-kInf, "\u2013"},
      {0.0, "0"},
      {-1.0, "-1"},
      {83.5, "83.500"},
      {static_cast<double>(54.321f), "54.321"},  // a float widened: no float noise
      {0.0004, "0.000"},
      {2147483648.0, "2147483648"},
      {1e15, "1000000000000000"},
  };
  for (const auto& [v, want] : cases) {
    EXPECT_EQ(inspector::value_text(v), want) << (v ? std::to_string(*v) : "none");
  }
}

// Each key against the byte offset and type of the record field it stands for, so a key wired
// to a neighbouring field shows up.
TEST(InspectorRules, EveryKeyReadsItsField) {
  // The type decides how many bytes are written at the offset and which double is expected back.
  // FLAGS is a 32-bit field whose bits must be read as unsigned.
  enum Type { F32, F64, I32, U8, FLAGS };
  struct Key {
    const char* key;
    std::size_t offset;
    Type type;
  };
  // The offsets are literal numbers, not taken from the struct, so moving a field in the record
  // makes its key fail here until the table is changed as well.
  const Key keys[] = {
      {"on_pit_road", 2, U8},           {"session_time", 8, F64},
      {"session_time_remain", 16, F64}, {"player_lap", 36, I32},
      {"player_position", 40, I32},     {"player_class_position", 44, I32},
      {"player_lap_dist_pct", 48, F32}, {"fuel_level_liters", 56, F32},
      {"fuel_per_lap_liters", 60, F32}, {"speed_kmh", 15248, F32},
      {"rpm", 15252, F32},              {"gear", 15256, I32},
      {"throttle", 15260, F32},         {"brake", 15264, F32},
      {"clutch", 15268, F32},           {"steering_angle", 15272, F32},
      {"lap_time", 15276, F32},         {"best_lap_time", 15280, F32},
      {"delta", 15288, F32},            {"predicted_lap_time", 15292, F32},
      {"session_state", 15300, I32},    {"track_temp_c", 15304, F32},
      {"air_temp_c", 15308, F32},       {"humidity", 15312, F32},
      {"precipitation", 15320, F32},    {"incidents", 15328, I32},
      {"brake_bias", 15332, F32},       {"track_length_m", 15348, F32},
      {"fuel_laps_remaining", 15360, F32}, {"session_type", 15372, I32},
      {"pace_car_idx", 15376, I32},     {"sector_count", 15380, I32},
      {"wind_dir_rad", 15432, F32},     {"wind_vel_ms", 15436, F32},
      {"track_wetness", 15440, F32},    {"oil_temp_c", 15444, F32},
      {"water_temp_c", 15448, F32},     {"engine_warnings", 15452, FLAGS},
      {"sl_shift_rpm", 15456, F32},     {"sl_blink_rpm", 15460, F32},
      {"player_tow_time", 15468, F32},  {"pit_limiter_on", 15473, U8},
      {"pit_speed_limit_ms", 15480, F32}, {"fuel_needed", 15508, F32},
      {"fuel_confidence", 15544, I32},  {"global_session_flags", 15556, FLAGS},
      {"track_id", 15560, I32},         {"pit_stall_pct", 15564, F32},
  };
  for (const Key& k : keys) {
    SCOPED_TRACE(k.key);
    omb::RuntimeSnapshot s;
    // With every other byte zero, a key that reads a different field gets 0 or a mangled number
    // instead of the expected value.
    std::memset(&s, 0, sizeof s);
    auto* bytes = reinterpret_cast<unsigned char*>(&s);
    double want = 0;
    // The float and double samples are exact in binary, so the results can be compared for
    // equality. The negative integer shows a field read as unsigned: -3 would become 4294967293.
    // The flags sample has its top bit set: 0x80000010 is 2147483648 + 16 = 2147483664, and a
    // signed read would give a negative number.
    switch (k.type) {
      case F32: { const float v = 12.625f; std::memcpy(bytes + k.offset, &v, 4); want = v; break; }
      case F64: { const double v = 4321.0625; std::memcpy(bytes + k.offset, &v, 8); want = v; break; }
      case I32: { const std::int32_t v = -3; std::memcpy(bytes + k.offset, &v, 4); want = v; break; }
      case U8: bytes[k.offset] = 1; want = 1; break;
      case FLAGS: { const std::uint32_t v = 0x80000010u; std::memcpy(bytes + k.offset, &v, 4);
                    want = 2147483664.0; break; }
    }
    EXPECT_EQ(inspector::value_of(k.key, s), std::optional<double>(want));
    // A zero field must still count as a value. Returning nothing for it would show "?" in place
    // of "0".
    std::memset(&s, 0, sizeof s);
    EXPECT_EQ(inspector::value_of(k.key, s), std::optional<double>(0.0));
  }
  omb::RuntimeSnapshot s = omb::MakeEmptyRuntimeSnapshot();
  // The loop above writes only 1 into byte fields, which cannot tell a raw byte from a yes/no
  // value; 7 must come back as 1.
  s.on_pit_road = 7;  // any non-zero byte is on pit road
  EXPECT_EQ(inspector::value_of("on_pit_road", s), std::optional<double>(1.0));
  // Keys match exactly: another case, a trailing space or an empty name finds nothing, and so does
  // "cars".
  for (const char* unknown : {"SPEED_KMH", "speed_kmh ", "", "cars", "fuel_laps_in_tank", "yaw"}) {
    EXPECT_EQ(inspector::value_of(unknown, s), std::nullopt) << unknown;
  }
}

// This key has no fixed offset: its value comes from the entry in `cars` marked as the player's,
// so it can be absent even though the key is known.
TEST(InspectorRules, LastLapIsThePlayersCar) {
  qvtest::Scene scene;
  EXPECT_EQ(inspector::value_of("last_lap_time", scene.snap), std::nullopt);  // no cars
  scene.car(0, 0.1f).last_lap_time = 90.0f;
  scene.car(1, 0.2f).last_lap_time = 91.25f;
  EXPECT_EQ(inspector::value_of("last_lap_time", scene.snap), std::nullopt);  // no player
  // The player sits at index 1 with a different time from car 0, so reading the first car would
  // give 90 and fail.
  scene.snap.cars[1].is_player = 1;
  EXPECT_EQ(inspector::value_of("last_lap_time", scene.snap), std::optional<double>(91.25));
  // The entry keeps its is_player mark and its time; only the count drops. The search therefore
  // has to stop at car_count and not run through the whole array.
  scene.snap.car_count = 1;  // the player's entry is past the cars in use
  EXPECT_EQ(inspector::value_of("last_lap_time", scene.snap), std::nullopt);
  scene.snap.car_count = 2;
  // A negative time is passed on unchanged. Only the lack of a player's car means no value.
  scene.snap.cars[1].last_lap_time = -1.0f;  // no lap yet, as the engine writes it
  EXPECT_EQ(inspector::value_of("last_lap_time", scene.snap), std::optional<double>(-1.0));
}

TEST(InspectorPaint, DefaultRowsOnAnEmptySnapshot) {
  qvtest::PainterHarness p(OverlayKind::TelemetryInspector);
  p.frame(omb::MakeEmptyRuntimeSnapshot());
  EXPECT_EQ(p.texts(), (std::vector<std::string>{"speed_kmh: 0", "session_time: 0"}));
  const auto ops = p.text_ops();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // Rows are stacked without gaps from the content top at 46: the first spans 46 to 66, the
    // second 66 to 86. They reach from margin to margin, 16 px in from each side.
    const float y = 46 + 20 * static_cast<float>(i);
    EXPECT_EQ(ops[i].rect, (draw2d::RectF{16, y, p.width - 16, y + 20}));
    EXPECT_EQ(ops[i].color, paint::COLOR_TEXT);
    EXPECT_EQ(ops[i].format->key().family, "Inter");
    EXPECT_FLOAT_EQ(ops[i].format->key().size, 13);
    EXPECT_EQ(ops[i].format->key().weight, 600);
    EXPECT_EQ(ops[i].format->mode(), draw2d::TextLayoutMode::SingleLineEllipsis);
  }
}

TEST(InspectorPaint, ValuesAsTheEngineWritesThem) {
  omb::RuntimeSnapshot s = omb::MakeEmptyRuntimeSnapshot();
  s.gear = -1;                                   // reverse
  s.best_lap_time = 83.5f;
  // The field is signed, so the cast keeps the bit pattern of the top flag, which as a signed
  // number is -2147483648. The row must show it as 2147483648.
  s.global_session_flags = std::bit_cast<std::int32_t>(0x80000000u);
  s.speed_kmh = 154.321f;
  // Mixes the ways a row can turn out: own label, label falling back to the field, unknown key,
  // known key without a player's car, and fields left as the empty snapshot has them (`delta`,
  // `brake_bias`), which show the dash.
  const char* options = R"({"properties": [
      {"field": "gear"}, {"field": "gear", "label": ""}, {"field": "delta", "label": "Δ"},
      {"field": "best_lap_time"}, {"field": "global_session_flags", "label": "flags"},
      {"field": "SPEED_KMH"}, {"field": "speed_kmh", "label": "Speed"},
      {"field": "last_lap_time"}, {"field": "brake_bias"}]})";
  // Nine rows of 20 px below 46 end at 226, so a height of 400 keeps the window from cutting any
  // off.
  qvtest::PainterHarness p(OverlayKind::TelemetryInspector, 260, 400);
  p.frame(s, options);
  EXPECT_EQ(p.texts(), (std::vector<std::string>{
                           "gear: -1", "gear: -1", "Δ: \u2013", "best_lap_time: 83.500",
                           "flags: 2147483648", "SPEED_KMH: ?", "Speed: 154.321",
                           "last_lap_time: ?", "brake_bias: \u2013"}));
  // The same painter draws again with an array in which nothing parses: the earlier rows must go,
  // and the defaults must not come back.
  p.frame(s, R"({"properties": [{"label": "no field"}, 3]})");
  EXPECT_TRUE(p.texts().empty());
}

TEST(InspectorPaint, RowsThatFitTheWindow) {
  // All 25 elements are good, so the number of rows drawn depends only on the window's height and
  // the limit of 20.
  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < 25; ++i) all.push_back(i);
  const std::string options = properties_with_gear_at(25, all);
  struct Case {
    float height, font_scale;
    std::size_t rows;
    float width = 260;
  };
  // The count is the height below the content top divided by the row height, rounded down and
  // capped at 20: 119.9 / 20 gives 5, and 1000 / 20 = 50 gives 20. At scale 2.5 a row is 50 px, so
  // 100 px hold 2.
  const Case cases[] = {
      {46 + 100, 1.0f, 5},      // 100 px below the content top
      {46 + 119.9f, 1.0f, 5},   // a part row is not drawn
      {46 + 1000, 1.0f, 20},    // never more than 20
      {46 + 19, 1.0f, 0},
      {30, 1.0f, 0},            // a window lower than the content top
      {91 + 100, 2.5f, 2, 400},  // rows of 50 px below a taller title strip
      // The title too wide for its strip at 2.5 in 260 px is left out with its strip: the rows
      // start at the top margin.
      {91 + 100, 2.5f, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << " x" << c.font_scale);
    qvtest::PainterHarness p(OverlayKind::TelemetryInspector, c.width, c.height);
    p.slot.font_scale = c.font_scale;
    p.frame(omb::MakeEmptyRuntimeSnapshot(), options);
    const auto ops = p.text_ops();
    ASSERT_EQ(ops.size(), c.rows);
    // Some cases expect no rows, and then there is no first or last row to look at.
    if (!ops.empty()) {
      EXPECT_EQ(ops[0].text, "g0: 0");
      EXPECT_FLOAT_EQ(ops[0].rect.height(), 20 * c.font_scale);
      EXPECT_FLOAT_EQ(ops[0].format->key().size, 13 * c.font_scale);
      // A last row may end exactly on the window's edge: five rows from 46 end at 146 in a window
      // 146 high.
      EXPECT_LE(ops.back().rect.bottom, c.height);
    }
  }
}

}  // namespace
