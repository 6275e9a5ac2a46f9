#pragma once
// The channel codec: the standard message codec with our own type codes.
//
//   129 OverlayKind               the kind as a 32-bit integer value (a 64-bit one is read too)
//   130 OverlayBoundsMessage      its list
//   131 OverlayStyleMessage       its list
//   132 OverlayConfigMessage      its list
//   133 FuelConfigMessage         its list
//   134 AuthStatusMessage         its list
//   135 UploadDiagnosticsMessage  its list
//   136 OverlaysSnapshotMessage   its list
//
// Nested kinds and messages inside a list are written and read through the same serializer.

#include <cstdint>

#include "shell/channels/encodable_value.h"
#include "shell/channels/messages.h"
#include "shell/channels/standard_codec.h"

namespace qv_overlays_pigeon {

class PigeonInternalCodecSerializer : public StandardCodecSerializer {
 public:
  PigeonInternalCodecSerializer() = default;
  ~PigeonInternalCodecSerializer() override;

  // The one instance of the process.
  static const PigeonInternalCodecSerializer& Instance();

  void WriteValue(const EncodableValue& value, ByteStreamWriter& writer) const override;

 protected:
  // Code 129 followed by null reads as null; a kind beyond the 32-bit range reads as the
  // nearest 32-bit limit, never as its low bits, so it stays an invalid kind.
  EncodableValue ReadValueOfType(std::uint8_t type, ByteStreamReader& reader) const override;
};

// The codec every channel of the user interface uses.
const StandardMessageCodec& ChannelCodec();

}  // namespace qv_overlays_pigeon
