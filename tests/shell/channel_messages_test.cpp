/*
 * Checks the channel messages at two levels: bytes against typed values, and typed messages
 * against the element lists they convert to. Hex text goes through Unhex and ChannelCodec() into
 * an EncodableValue, from which As takes the typed message; the list-level tests call ToList and
 * FromList directly, with no byte format involved. Refusals are told apart by exception:
 * DecodeError for codes the standard reader rejects and for short lists, std::bad_variant_access
 * for a wrong representation, std::bad_any_cast for a custom value of another type.
 */
#include "shell/channels/messages.h"

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <limits>
#include <variant>

#include "shell/channels/pigeon_codec.h"
#include "tests/shell/codec_samples.h"

namespace {

using namespace qv_overlays_pigeon;
using qvtest::Hex;
using qvtest::SampleBounds;
using qvtest::SampleConfig;
using qvtest::SampleStyle;
using qvtest::Unhex;

// Spaces in the hex text only group the bytes for the reader. A decoding exception passes straight
// through, which is what the EXPECT_THROW checks rely on.
EncodableValue Decode(const std::string& hex) { return ChannelCodec().DecodeMessage(Unhex(hex)); }

// Fails in two distinct ways: std::get throws std::bad_variant_access when the value is not custom
// at all, any_cast throws std::bad_any_cast when it is custom but holds another type. The
// reference points into the argument, so a result taken from a temporary must be copied (const
// auto, not const auto&) to outlive the statement.
template <typename T>
const T& As(const EncodableValue& value) {
  return std::any_cast<const T&>(std::get<CustomEncodableValue>(value).value());
}

TEST(ChannelCodec, KindGoldenBytes) {
  // 81 is the code 129 for a kind, 03 the tag of a 32-bit integer, and 05000000 the value 5 in
  // little-endian order. In the bounds message below, each double (tag 06) is zero-padded to a
  // multiple of 8 counted from the message start: the first tag is byte 9, so six padding bytes
  // bring 1.0 to offset 16; later ones need seven.
  EXPECT_EQ(Hex(ChannelCodec().EncodeMessage(CustomEncodableValue(OverlayKind::kSessionTimer))),
            "810305000000");
  EXPECT_EQ(Hex(ChannelCodec().EncodeMessage(CustomEncodableValue(OverlayKind::kCornerCoach))),
            "81031b000000");
  // A bounds message: its code, then a five-element list starting with a nested kind.
  EXPECT_EQ(Hex(ChannelCodec().EncodeMessage(
                CustomEncodableValue(OverlayBoundsMessage(OverlayKind::kDeltaBar, 1, 0, 0, 0)))),
            Hex(Unhex("82 0c 05 81 03 03000000 06 000000000000 000000000000f03f"
                      " 06 00000000000000 0000000000000000 06 00000000000000 0000000000000000"
                      " 06 00000000000000 0000000000000000")));
}

TEST(ChannelCodec, KindDecoding) {
  // The encoder writes kinds as 32-bit integers, but the 64-bit tag 04 is read as well.
  EXPECT_EQ(As<OverlayKind>(Decode("81 04 0300000000000000")), OverlayKind::kDeltaBar);
  // 0x28 is 40: a number in the 32-bit range is kept as it is, with no check against the known
  // kinds.
  EXPECT_EQ(As<OverlayKind>(Decode("81 03 28000000")), static_cast<OverlayKind>(40));
  // A null payload gives a null value instead of an exception; text and floating-point payloads
  // throw.
  EXPECT_TRUE(Decode("81 00").IsNull());
  EXPECT_THROW(Decode("81 07 01 33"), std::bad_variant_access);
  EXPECT_THROW(Decode("81 06 0000000000000000 0000000000000840"), std::bad_variant_access);
  // Beyond the 32-bit range the kind is not folded to its low bits (2^32 + 3 is not kind 3):
  // it saturates, which every host method refuses as out of range.
  EXPECT_EQ(As<OverlayKind>(Decode("81 04 0300000001000000")),
            static_cast<OverlayKind>(std::numeric_limits<std::int32_t>::max()));
  // 0x7fffffff00000003 also has 3 in its low half, so cutting it to 32 bits would give kDeltaBar;
  // it saturates upwards.
  EXPECT_EQ(As<OverlayKind>(Decode("81 04 03000000ffffff7f")),
            static_cast<OverlayKind>(std::numeric_limits<std::int32_t>::max()));
  // 0xfffffffe00000003 is -2^33 + 3, negative, so it saturates at the lower end.
  EXPECT_EQ(As<OverlayKind>(Decode("81 04 03000000feffffff")),
            static_cast<OverlayKind>(std::numeric_limits<std::int32_t>::min()));
  // The same inside a bounds message, where the user interface writes 64-bit integers.
  const auto bounds = As<OverlayBoundsMessage>(
      Decode("82 0c 05 81 04 0300000001000000 06 0000 0000000000000000 "
             "06 00000000000000 0000000000000000 06 00000000000000 0000000000000000 "
             "06 00000000000000 0000000000000000"));
  EXPECT_NE(bounds.kind(), OverlayKind::kDeltaBar);
}

TEST(ChannelCodec, EveryMessageRoundTrips) {
  for (const auto& [name, value] : qvtest::MessageSamples()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ChannelCodec().DecodeMessage(ChannelCodec().EncodeMessage(value)), value);
  }
  // The snapshot's overlays come back as configs, with their nested bounds and styles.
  const auto snapshot = As<OverlaysSnapshotMessage>(ChannelCodec().DecodeMessage(
      ChannelCodec().EncodeMessage(CustomEncodableValue(qvtest::SampleSnapshot()))));
  ASSERT_EQ(snapshot.overlays().size(), 28u);
  const auto& config = As<OverlayConfigMessage>(snapshot.overlays()[17]);
  EXPECT_EQ(config.kind(), OverlayKind::kSlowCarAhead);
  EXPECT_EQ(config.bounds(), SampleBounds(17));
  EXPECT_EQ(config.style().options_json(), SampleStyle(17).options_json());
  EXPECT_EQ(config.style().lap_rows(), 17);
}

TEST(ChannelCodec, CodesOutsideOursGoToTheStandardReader) {
  EXPECT_THROW(Decode("89 00"), DecodeError);  // 137
  EXPECT_THROW(Decode("80 00"), DecodeError);  // 128
  // A list (0c) of two: the 32-bit integer 7, then a one-byte string, 78 for x.
  EXPECT_EQ(Decode("0c 02 03 07000000 07 01 78"),
            EncodableValue(EncodableList{std::int32_t{7}, "x"}));
}

TEST(ChannelMessages, ToListUsesOneRepresentationPerField) {
  const auto style = SampleStyle(4).ToList();
  ASSERT_EQ(style.size(), 10u);
  // The width follows the field's declared type, not the size of the number, since FromList
  // refuses a 32-bit integer in such a field.
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(style[2]));  // 4 fits in 32 bits, still 64
  const auto fuel = FuelConfigMessage(2, 1, 2, 3, std::nullopt).ToList();
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(fuel[0]));
  // An absent reserve still takes its place in the list as null, so the list keeps its five
  // elements.
  EXPECT_TRUE(fuel[4].IsNull());
  const auto config = SampleConfig(3).ToList();
  EXPECT_EQ(As<OverlayKind>(config[0]), OverlayKind::kDeltaBar);
  EXPECT_EQ(As<OverlayBoundsMessage>(config[2]), SampleBounds(3));
}

TEST(ChannelMessages, FuelReserveIsOptional) {
  const auto absent = FuelConfigMessage::FromList({std::int64_t{3}, 1.0, 2.0, 1.0, EncodableValue()});
  EXPECT_EQ(absent.fuel_reserve(), nullptr);
  const auto present = FuelConfigMessage::FromList({std::int64_t{3}, 1.0, 2.0, 1.0, 2.5});
  ASSERT_NE(present.fuel_reserve(), nullptr);
  EXPECT_EQ(*present.fuel_reserve(), 2.5);
  // The whole number 2 is not converted to 2.0, though nothing would be lost.
  EXPECT_THROW(FuelConfigMessage::FromList({std::int64_t{3}, 1.0, 2.0, 1.0, std::int64_t{2}}),
               std::bad_variant_access);
}

// Each element of each message, replaced by a representation its field does not take, is
// refused with the type error (or the cast error for a custom value of another type).
TEST(ChannelMessages, WrongRepresentationOfAnyFieldIsRefused) {
  struct Message {
    const char* name;
    EncodableList list;
    std::function<void(const EncodableList&)> from_list;
  };
  const Message messages[] = {
      {"bounds", SampleBounds(1).ToList(), [](auto& l) { OverlayBoundsMessage::FromList(l); }},
      {"style", SampleStyle(1).ToList(), [](auto& l) { OverlayStyleMessage::FromList(l); }},
      {"config", SampleConfig(1).ToList(), [](auto& l) { OverlayConfigMessage::FromList(l); }},
      {"fuel", FuelConfigMessage(1, 1, 1, 1, 1.0).ToList(),
       [](auto& l) { FuelConfigMessage::FromList(l); }},
      {"auth", AuthStatusMessage(true, "a", "b", "c", "d").ToList(),
       [](auto& l) { AuthStatusMessage::FromList(l); }},
      {"diagnostics",
       UploadDiagnosticsMessage(true, 1, 2, 3, 4, true, true, true, true, true, 5, "a", "b", "c",
                                "d", true, "e", "f")
           .ToList(),
       [](auto& l) { UploadDiagnosticsMessage::FromList(l); }},
      {"snapshot", qvtest::SampleSnapshot().ToList(),
       [](auto& l) { OverlaysSnapshotMessage::FromList(l); }},
  };
  // No message in the table has a field of this type, so it is a wrong custom value wherever a
  // custom one is expected.
  const EncodableValue other_custom = CustomEncodableValue(AuthStatusMessage(false, "", "", "", ""));
  for (const Message& m : messages) {
    // The unchanged list must pass first; otherwise a throw below would prove nothing about the
    // replaced element.
    ASSERT_NO_THROW(m.from_list(m.list)) << m.name;
    for (std::size_t i = 0; i < m.list.size(); ++i) {
      SCOPED_TRACE(std::string(m.name) + " field " + std::to_string(i));
      const EncodableValue& good = m.list[i];
      std::vector<EncodableValue> wrong;
      // The type held by the good element picks the replacements, so a field added to a message is
      // covered without a new entry here.
      if (std::holds_alternative<bool>(good)) {
        wrong = {std::int32_t{1}, std::int64_t{1}, EncodableValue()};
      } else if (std::holds_alternative<std::int64_t>(good)) {
        wrong = {std::int32_t{4}, 4.0, EncodableValue()};
      } else if (std::holds_alternative<double>(good)) {
        // Null is left out here because the fuel reserve, a double, accepts it.
        wrong = {std::int64_t{1}, std::int32_t{1}, "1.0"};
      } else if (std::holds_alternative<std::string>(good)) {
        wrong = {EncodableValue(), std::vector<std::uint8_t>{0x61}};
      } else if (std::holds_alternative<EncodableList>(good)) {
        wrong = {EncodableValue(), EncodableMap{}};
      } else {
        // What remains are custom values: kinds, bounds and styles. Replacements that are not
        // custom fail in std::get, while a custom one of another type gets past it and fails in
        // the any cast, hence the separate check.
        wrong = {std::int32_t{1}, EncodableValue(), EncodableList{}};
        EncodableList bad = m.list;
        bad[i] = other_custom;
        EXPECT_THROW(m.from_list(bad), std::bad_any_cast);
      }
      for (const EncodableValue& w : wrong) {
        // A fresh copy each time keeps exactly one field wrong.
        EncodableList bad = m.list;
        bad[i] = w;
        EXPECT_THROW(m.from_list(bad), std::bad_variant_access);
      }
    }
    // A list one short is refused before reading past its end; one longer is accepted.
    EncodableList shorter(m.list.begin(), m.list.end() - 1);
    EXPECT_THROW(m.from_list(shorter), DecodeError) << m.name;
    EXPECT_THROW(m.from_list(EncodableList{}), DecodeError) << m.name;
    EncodableList longer = m.list;
    longer.push_back("extra");
    EXPECT_NO_THROW(m.from_list(longer)) << m.name;
  }
}

TEST(ChannelMessages, SnapshotOverlaysAreNotExamined) {
  const auto empty = OverlaysSnapshotMessage::FromList({true, EncodableList{}, false});
  EXPECT_TRUE(empty.overlays().empty());
  // The string is stored unchanged, so whoever reads the overlays has to check each element's
  // type, as As does.
  const auto odd = OverlaysSnapshotMessage::FromList({true, EncodableList{"not a config"}, true});
  EXPECT_EQ(odd.overlays().size(), 1u);
}

TEST(ChannelCodec, MalformedCustomPayloadsAreRefused) {
  // 131 followed by a string instead of a list.
  EXPECT_THROW(Decode("83 07 01 78"), std::bad_variant_access);
  // A bounds list of four elements.
  EXPECT_THROW(Decode("82 0c 04 81 03 03000000 00 00 00"), DecodeError);
  // A bounds list whose first element is a style message: the cast error.
  auto list = SampleBounds(0).ToList();
  list[0] = CustomEncodableValue(SampleStyle(0));
  // 130 is 0x82, the bounds code. It goes in first and the serializer appends the list after it,
  // building by hand a message the typed constructor could not express.
  std::vector<std::uint8_t> bad = {130};
  ByteStreamWriter writer(&bad);
  PigeonInternalCodecSerializer::Instance().WriteValue(EncodableValue(list), writer);
  EXPECT_THROW(ChannelCodec().DecodeMessage(bad), std::bad_any_cast);
  std::string error;
  // The same bytes that make DecodeMessage throw give an empty result and an error text here.
  EXPECT_FALSE(ChannelCodec().TryDecodeMessage(bad.data(), bad.size(), &error));
  EXPECT_FALSE(error.empty());
}

TEST(ChannelMessages, CopiesAndMovedFromConfigsStayWhole) {
  OverlayConfigMessage original = SampleConfig(9);
  OverlayConfigMessage copy = original;
  // The new value is built from the copy's own fields before it is assigned. If copies shared
  // their nested bounds, this could also change the original.
  copy = OverlayConfigMessage(copy.kind(), copy.enabled(), SampleBounds(2), copy.style());
  EXPECT_EQ(original.bounds(), SampleBounds(9));
  EXPECT_EQ(copy.bounds(), SampleBounds(2));

  OverlayConfigMessage moved = std::move(original);
  EXPECT_EQ(moved, SampleConfig(9));
  // The moved-from message still answers its accessors and still encodes.
  EXPECT_EQ(original.bounds().kind(), OverlayKind::kTachometer);  // NOLINT(bugprone-use-after-move)
  (void)original.style().options_json().size();
  EXPECT_NO_THROW(ChannelCodec().EncodeMessage(CustomEncodableValue(original)));
}

TEST(ChannelCodec, OneSerializerAndOneCodecPerProcess) {
  EXPECT_EQ(&PigeonInternalCodecSerializer::Instance(), &PigeonInternalCodecSerializer::Instance());
  // Comparing addresses shows that repeated calls return the same object, not equal ones.
  EXPECT_EQ(&ChannelCodec(), &ChannelCodec());
  EXPECT_EQ(&ChannelCodec().serializer(), &PigeonInternalCodecSerializer::Instance());
  EXPECT_NE(&ChannelCodec(), &StandardMessageCodec::GetInstance(nullptr));
}

}  // namespace
