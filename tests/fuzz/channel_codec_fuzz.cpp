// libFuzzer target for the channel codec: any bytes either decode or raise an exception
// derived from std::exception; a decoded value encodes again and decodes to an equal value.
// Not part of the CMake build (g++ has no libFuzzer). Build and run from the source root (into
// build/, which scripts/install-deps makes):
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. \
//     tests/fuzz/channel_codec_fuzz.cpp shell/channels/{standard_codec,pigeon_codec,messages}.cpp \
//     -o build/channel_codec_fuzz
//   build/channel_codec_fuzz -max_total_time=60

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "shell/channels/pigeon_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv_overlays_pigeon;
  const StandardMessageCodec& codec = ChannelCodec();
  EncodableValue value;
  try {
    value = codec.DecodeMessage(data, size);
  } catch (const std::exception&) {
    return 0;
  }
  // A NaN never equals itself, so compare the re-encoded bytes instead of the values.
  const auto bytes = codec.EncodeMessage(value);
  if (codec.EncodeMessage(codec.DecodeMessage(bytes)) != bytes) std::abort();
  return 0;
}
