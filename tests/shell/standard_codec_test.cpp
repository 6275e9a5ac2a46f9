/*
 * Checks the standard message codec byte by byte: known values against fixed hex, size headers,
 * alignment padding and NaN bits, then input that has to be refused. Most tests push a value
 * through EncodeMessage and DecodeMessage and compare both directions. Codec() handles the
 * standard types alone, while ChannelCodec() is used where the samples hold channel messages. The
 * later tests feed malformed, deeply nested, truncated and randomly damaged bytes, where decoding
 * must end in a value or a DecodeError.
 */
#include "shell/channels/standard_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "shell/channels/pigeon_codec.h"
#include "tests/shell/codec_samples.h"

namespace {

using namespace qv_overlays_pigeon;
using qvtest::Hex;
using qvtest::Unhex;

// Passes no serializer, so type bytes for custom values, such as 0x81 below, are refused by this
// codec.
const StandardMessageCodec& Codec() { return StandardMessageCodec::GetInstance(nullptr); }

TEST(StandardCodec, GoldenVectors) {
  struct Case {
    const char* name;
    EncodableValue value;
    const char* hex;
  };
  // Each hex text is type byte, then size if there is one, then padding and little-endian data.
  // For the lone double, 06 sits at offset 0 and seven zero bytes bring the value to offset 8; the
  // int32 list has its header in two bytes and needs two more to reach offset 4.
  const Case cases[] = {
      {"null", EncodableValue(), "00"},
      {"true", EncodableValue(true), "01"},
      {"false", EncodableValue(false), "02"},
      {"int32", EncodableValue(std::int32_t{5}), "03 05000000"},
      {"int32 -1", EncodableValue(std::int32_t{-1}), "03 ffffffff"},
      {"int64", EncodableValue(std::int64_t{-2}), "04 feffffffffffffff"},
      {"double", EncodableValue(1.0), "06 00000000000000 000000000000f03f"},
      {"string", EncodableValue("h\xc3\xa9"), "07 03 68c3a9"},
      {"bytes", EncodableValue(std::vector<std::uint8_t>{1, 2}), "08 02 0102"},
      {"int32 list", EncodableValue(std::vector<std::int32_t>{1}), "09 01 0000 01000000"},
      {"int64 list", EncodableValue(std::vector<std::int64_t>{1}),
       "0a 01 000000000000 0100000000000000"},
      {"double list", EncodableValue(std::vector<double>{0.5}),
       "0b 01 000000000000 000000000000e03f"},
      {"float list", EncodableValue(std::vector<float>{1.0f}), "0e 01 0000 0000803f"},
      {"list", EncodableValue(EncodableList{std::int32_t{1}, "a"}), "0c 02 03 01000000 07 01 61"},
      {"map", EncodableValue(EncodableMap{{"k", true}}), "0d 01 07 01 6b 01"},
      // Doubles after 1, 3 and 7 bytes: padding counts from the message's first byte.
      {"double after 3", EncodableValue(EncodableList{2.0}),
       "0c 01 06 0000000000 0000000000000040"},
      {"double after 7", EncodableValue(EncodableList{EncodableValue(), EncodableValue(),
                                                      EncodableValue(), EncodableValue(), 2.0}),
       "0c 05 00000000 06 00 0000000000000040"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = Codec().EncodeMessage(c.value);
    // Unhex followed by Hex drops the spaces that group the expected text, and a mismatch prints
    // as readable hex.
    EXPECT_EQ(Hex(bytes), Hex(Unhex(c.hex)));
    EXPECT_EQ(Codec().DecodeMessage(Unhex(c.hex)), c.value);
  }
}

TEST(StandardCodec, SizeBoundaries) {
  struct Case {
    std::size_t size;
    const char* header;
  };
  // A size up to 253 takes one byte. From 254 the marker fe is followed by two little-endian
  // bytes, and from 65536 the marker ff by four, so 65536 becomes ff 00000100.
  for (const Case& c : {Case{253, "07 fd"}, Case{254, "07 fe fe00"}, Case{65535, "07 fe ffff"},
                        Case{65536, "07 ff 00000100"}}) {
    SCOPED_TRACE(c.size);
    const EncodableValue value(std::string(c.size, 'q'));
    const auto bytes = Codec().EncodeMessage(value);
    const auto header = Unhex(c.header);
    ASSERT_EQ(bytes.size(), header.size() + c.size);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
    EXPECT_EQ(Codec().DecodeMessage(bytes), value);
  }
  // The same sizes count elements of a list, not bytes.
  const EncodableValue list(EncodableList(254, EncodableValue(std::int32_t{0})));
  const auto bytes = Codec().EncodeMessage(list);
  // 0c is the list type, fe the marker and fe00 the count 254; each element then takes five bytes,
  // which the count does not show.
  EXPECT_EQ(Hex({bytes.begin(), bytes.begin() + 4}), "0cfefe00");
  EXPECT_EQ(Codec().DecodeMessage(bytes), list);
}

TEST(StandardCodec, EverySampleRoundTripsWithAlignedFloats) {
  for (const auto& [name, value] : qvtest::StandardSamples()) {
    SCOPED_TRACE(name);
    const auto bytes = Codec().EncodeMessage(value);
    EXPECT_EQ(Codec().DecodeMessage(bytes), value);
  }
  // Every 8-byte value starts at a multiple of 8 from the message start.
  for (int nulls = 0; nulls < 16; ++nulls) {
    // List type, count, the nulls and the double's type byte put the padding at offset 3 + nulls.
    // With 0 nulls five bytes are added, with 5 nulls none; sixteen rounds meet every remainder of
    // 8 twice. The double comes last, so an aligned start makes the whole size a multiple of 8.
    EncodableList list(nulls);
    list.push_back(3.0);
    const auto bytes = Codec().EncodeMessage(EncodableValue(list));
    ASSERT_EQ(bytes.size() % 8, 0u);
    double tail;
    std::memcpy(&tail, bytes.data() + bytes.size() - 8, 8);
    EXPECT_EQ(tail, 3.0);
  }
}

TEST(StandardCodec, NoBytesIsNullAndNaNKeepsItsBits) {
  EXPECT_TRUE(Codec().DecodeMessage(nullptr, 0).IsNull());
  const auto bytes = Codec().EncodeMessage(EncodableValue(std::nan("0x5")));
  const double back = std::get<double>(Codec().DecodeMessage(bytes));
  // NaN is unequal to itself, so the bits are compared instead. The encoded double starts at
  // offset 8, after its type byte and seven padding bytes.
  EXPECT_EQ(std::memcmp(&back, bytes.data() + 8, 8), 0);
  EXPECT_TRUE(std::isnan(back));
}

TEST(StandardCodec, MalformedMessagesAreDecodeErrors) {
  // The huge cases announce far more elements than the message has bytes for: 0c ff ffffffff
  // claims 4294967295 elements with one byte left. In the padding case the double's type byte ends
  // at offset 3 and needs five padding bytes, but two remain.
  const struct {
    const char* name;
    const char* hex;
  } cases[] = {
      {"unknown type", "0f"},
      {"unknown high type", "80"},
      {"custom type without a serializer", "81 03 05000000"},
      {"truncated int32", "03 0500"},
      {"truncated size", "07 fe 01"},
      {"string past the end", "07 05 6162"},
      {"huge list", "0c ff ffffffff 00"},
      {"huge map", "0d ff ffffff7f 0000"},
      {"map with a key only", "0d 01 00"},
      {"huge double list", "0b ff ffffff7f 000000 0000000000000000"},
      {"huge int32 list", "09 fe ffff 00 00000000"},
      {"padding past the end", "0c 01 06 0000"},
      {"trailing bytes", "00 00"},
      {"list short by one", "0c 02 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(Codec().DecodeMessage(Unhex(c.hex)), DecodeError);
    std::string error;
    const auto bytes = Unhex(c.hex);
    // The Try form reports the same failure through an empty result and a text, without throwing.
    EXPECT_FALSE(Codec().TryDecodeMessage(bytes.data(), bytes.size(), &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(StandardCodec, NestingIsCapped) {
  // Builds depth - 1 one-element lists (type 12, count 1) around a null. The null counts as a
  // level too: depth 1 is the single byte 0, and depth 3 is 12 1 12 1 0.
  const auto nested = [](int depth) {
    std::vector<std::uint8_t> bytes;
    for (int i = 1; i < depth; ++i) {
      bytes.push_back(12);
      bytes.push_back(1);
    }
    bytes.push_back(0);
    return bytes;
  };
  EXPECT_NO_THROW(Codec().DecodeMessage(nested(StandardCodecSerializer::kMaxDepth)));
  EXPECT_THROW(Codec().DecodeMessage(nested(StandardCodecSerializer::kMaxDepth + 1)),
               DecodeError);
  // Far deeper than any stack would bear if the reader recursed without a cap.
  EXPECT_THROW(Codec().DecodeMessage(nested(1000000)), DecodeError);
}

TEST(StandardCodec, UnknownCustomValueIsNotWritten) {
  // A type local to this test cannot be known to any serializer, so encoding must throw, both at
  // top level and inside a list.
  struct Unknown {};
  EXPECT_THROW(Codec().EncodeMessage(CustomEncodableValue(Unknown{})), std::invalid_argument);
  EXPECT_THROW(ChannelCodec().EncodeMessage(EncodableList{CustomEncodableValue(Unknown{})}),
               std::invalid_argument);
}

// Every strict prefix of a valid message is refused (no bytes at all is the null message).
TEST(StandardCodec, TruncationAtEveryOffsetIsADecodeError) {
  std::vector<std::vector<std::uint8_t>> messages;
  for (auto& [name, value] : qvtest::StandardSamples()) {
    auto bytes = Codec().EncodeMessage(value);
    // Each message is decoded once per prefix, so the work grows with the square of its size;
    // large samples are left out.
    if (bytes.size() < 1000) messages.push_back(std::move(bytes));
  }
  for (auto& [name, value] : qvtest::MessageSamples()) {
    messages.push_back(ChannelCodec().EncodeMessage(value));
  }
  for (const auto& bytes : messages) {
    // The whole message must decode first, or the refusals below would prove nothing about the
    // cut.
    ASSERT_NO_THROW(ChannelCodec().DecodeMessage(bytes));
    for (std::size_t n = 1; n < bytes.size(); ++n) {
      const std::vector<std::uint8_t> prefix(bytes.begin(), bytes.begin() + n);
      ASSERT_THROW(ChannelCodec().DecodeMessage(prefix), DecodeError)
          << Hex(bytes) << " cut to " << n;
    }
  }
}

// Random damage to valid messages and random bytes: decoding either succeeds or reports an
// error; the sanitizers catch any read out of bounds.
TEST(StandardCodec, DamagedMessagesNeverCrash) {
  std::vector<std::vector<std::uint8_t>> seeds;
  for (auto& [name, value] : qvtest::MessageSamples()) {
    seeds.push_back(ChannelCodec().EncodeMessage(value));
  }
  for (auto& [name, value] : qvtest::StandardSamples()) {
    // rfind with position 0 tests whether the name starts with "aligned".
    if (name.rfind("aligned", 0) == 0 || name == "map") seeds.push_back(Codec().EncodeMessage(value));
  }
  // A fixed seed repeats the same damage in each run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  int decoded = 0;
  int refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint8_t> bytes = seeds[rng() % seeds.size()];
    // Every tenth round replaces the seed with 0 to 63 random bytes; the others overwrite one to
    // four bytes and are cut short about a third of the time. The cut may leave no bytes, which
    // decodes as null.
    if (round % 10 == 9) {
      bytes.resize(rng() % 64);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    } else {
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips; ++i) {
        bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
      }
      if (rng() % 3 == 0) bytes.resize(rng() % (bytes.size() + 1));
    }
    std::string error;
    if (ChannelCodec().TryDecodeMessage(bytes.data(), bytes.size(), &error)) {
      ++decoded;
    } else {
      ++refused;
    }
  }
  // Both outcomes must occur, otherwise the rounds would exercise just one path of the decoder.
  EXPECT_GT(decoded, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
