/*
 * Puts type codes 129 to 136 on top of the standard codec. A custom value travels as its code byte
 * followed by one ordinary value, an integer for the kind or a list for a message. WriteValue
 * tries the custom types first and ReadValueOfType looks at the code first; whatever neither
 * claims goes to StandardCodecSerializer.
 */
#include "shell/channels/pigeon_codec.h"

#include <algorithm>
#include <limits>
#include <variant>

namespace qv_overlays_pigeon {

namespace {

// These numbers are on the wire, so both ends must agree on them. ReadValueOfType tests the range
// from the first name to the last, so a code added at the end must also move that upper bound.
enum CustomType : std::uint8_t {
  kOverlayKind = 129,
  kOverlayBounds = 130,
  kOverlayStyle = 131,
  kOverlayConfig = 132,
  kFuelConfig = 133,
  kAuthStatus = 134,
  kUploadDiagnostics = 135,
  kOverlaysSnapshot = 136,
};

template <typename Message>
bool WriteMessage(const CustomEncodableValue& custom, std::uint8_t type,
                  const PigeonInternalCodecSerializer& serializer, ByteStreamWriter& writer) {
  // The pointer form of any_cast gives null for another type, so a mismatch writes no byte and the
  // caller can try the next type.
  const auto* message = std::any_cast<Message>(&custom.value());
  if (message == nullptr) return false;
  writer.WriteByte(type);
  serializer.WriteValue(EncodableValue(message->ToList()), writer);
  return true;
}

template <typename Message>
EncodableValue ReadMessage(const EncodableValue& value) {
  // std::get throws std::bad_variant_access when the value after the code is not a list, null
  // included.
  return CustomEncodableValue(Message::FromList(std::get<EncodableList>(value)));
}

}  // namespace

PigeonInternalCodecSerializer::~PigeonInternalCodecSerializer() = default;

const PigeonInternalCodecSerializer& PigeonInternalCodecSerializer::Instance() {
  static const PigeonInternalCodecSerializer instance;
  return instance;
}

void PigeonInternalCodecSerializer::WriteValue(const EncodableValue& value,
                                               ByteStreamWriter& writer) const {
  if (const auto* custom = std::get_if<CustomEncodableValue>(&value)) {
    if (const auto* kind = std::any_cast<OverlayKind>(&custom->value())) {
      writer.WriteByte(kOverlayKind);
      // Kind 2 becomes 129, then the standard int32 code 3, then its four bytes.
      WriteValue(EncodableValue(static_cast<std::int32_t>(*kind)), writer);
      return;
    }
    if (WriteMessage<OverlayBoundsMessage>(*custom, kOverlayBounds, *this, writer) ||
        WriteMessage<OverlayStyleMessage>(*custom, kOverlayStyle, *this, writer) ||
        WriteMessage<OverlayConfigMessage>(*custom, kOverlayConfig, *this, writer) ||
        WriteMessage<FuelConfigMessage>(*custom, kFuelConfig, *this, writer) ||
        WriteMessage<AuthStatusMessage>(*custom, kAuthStatus, *this, writer) ||
        WriteMessage<UploadDiagnosticsMessage>(*custom, kUploadDiagnostics, *this, writer) ||
        WriteMessage<OverlaysSnapshotMessage>(*custom, kOverlaysSnapshot, *this, writer)) {
      return;
    }
  }
  // A custom value of a type not tried above also ends here, and the base throws
  // std::invalid_argument for it.
  StandardCodecSerializer::WriteValue(value, writer);
}

EncodableValue PigeonInternalCodecSerializer::ReadValueOfType(std::uint8_t type,
                                                              ByteStreamReader& reader) const {
  if (type < kOverlayKind || type > kOverlaysSnapshot) {
    return StandardCodecSerializer::ReadValueOfType(type, reader);
  }
  const EncodableValue value = ReadValue(reader);
  switch (type) {
    case kOverlayKind: {
      if (value.IsNull()) return EncodableValue();
      if (const auto* i32 = std::get_if<std::int32_t>(&value)) {
        return CustomEncodableValue(static_cast<OverlayKind>(*i32));
      }
      // Clamping matters for a value such as 4294967297: its low 32 bits are 1, but it reads as
      // 2147483647.
      const std::int64_t wide = std::get<std::int64_t>(value);  // else a type error
      constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
      constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
      return CustomEncodableValue(
          static_cast<OverlayKind>(static_cast<std::int32_t>(std::clamp(wide, kMin, kMax))));
    }
    case kOverlayBounds:
      return ReadMessage<OverlayBoundsMessage>(value);
    case kOverlayStyle:
      return ReadMessage<OverlayStyleMessage>(value);
    case kOverlayConfig:
      return ReadMessage<OverlayConfigMessage>(value);
    case kFuelConfig:
      return ReadMessage<FuelConfigMessage>(value);
    case kAuthStatus:
      return ReadMessage<AuthStatusMessage>(value);
    case kUploadDiagnostics:
      return ReadMessage<UploadDiagnosticsMessage>(value);
    // The range check above leaves only kOverlaysSnapshot for this branch.
    default:
      return ReadMessage<OverlaysSnapshotMessage>(value);
  }
}

const StandardMessageCodec& ChannelCodec() {
  return StandardMessageCodec::GetInstance(&PigeonInternalCodecSerializer::Instance());
}

}  // namespace qv_overlays_pigeon
