// Batch file bytes: the stored-block gzip member, its CRC-32, the SHA-256 text and reading
// a file back.

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "capture/store/batch_file.h"
#include "platform/file_io.h"
#include "platform/sha256.h"
#include "tests/support/fake_cloud_server.h"
#include "tests/support/temp_env.h"

namespace {

// The CRC-32 register loop, bit by bit, as the file format defines it.
std::uint32_t BitwiseCrc32(std::string_view bytes) {
  // Starting from all ones and inverting at the end makes empty input give 0, the value expected
  // for the size 0 case below.
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    // Bits leave from the low end, so the polynomial is the bit-reversed form of 0x04C11DB7.
    for (int i = 0; i < 8; ++i) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

// The output of std::mt19937 is fixed by the standard, so a given size and seed yield the same
// bytes on every run and a failing size can be repeated.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

TEST(BatchFile, ThreeBytesGiveTheExactMember) {
  const std::string member = omb::GzipStore("abc");
  const unsigned char expected[] = {
      0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF,  // header
      0x01, 0x03, 0x00, 0xFC, 0xFF,                                // final stored block, LEN, NLEN
      'a',  'b',  'c',                                             //
      0xC2, 0x41, 0x24, 0x35,                                      // CRC-32 0x352441C2
      0x03, 0x00, 0x00, 0x00};                                     // ISIZE
  // Ten header bytes, five for the block header, three of data and eight of trailer make 26.
  ASSERT_EQ(member.size(), 26u);
  // The length is passed explicitly because the array holds zero bytes; built as a C string it
  // would end after 0x08.
  EXPECT_EQ(member, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

TEST(BatchFile, BlocksAreCutAt65535AndEverySizeInflatesBack) {
  struct Case {
    std::size_t size;
    std::size_t blocks;
  };
  // LEN has 16 bits, so a stored block holds at most 65535 bytes. 65536 therefore needs a second
  // block of one byte, 131070 fills exactly two with no empty third, and 300000 is four full
  // blocks plus 37860 bytes.
  for (const Case& c : {Case{1, 1}, Case{65534, 1}, Case{65535, 1}, Case{65536, 2},
                        Case{131070, 2}, Case{131071, 3}, Case{300000, 5}}) {
    SCOPED_TRACE(c.size);
    const std::string input = RandomBytes(c.size, static_cast<unsigned>(c.size));
    const std::string member = omb::GzipStore(input);
    // The fixed 18 bytes are the 10-byte header and 8-byte trailer, and each block adds 5. For
    // 65536 bytes that is 65536 + 18 + 10 = 65564.
    ASSERT_EQ(member.size(), c.size + 18 + 5 * c.blocks);
    // Walk the blocks: every one but the last is full and marked not final.
    std::size_t at = 10;
    for (std::size_t b = 0; b < c.blocks; ++b) {
      const bool last = b + 1 == c.blocks;
      // The last block takes what the full ones leave: for 131071 bytes, 131071 - 131070 = 1.
      const std::size_t len = last ? c.size - 65535 * b : 65535;
      EXPECT_EQ(static_cast<unsigned char>(member[at]), last ? 0x01 : 0x00);
      const unsigned lo = static_cast<unsigned char>(member[at + 1]);
      const unsigned hi = static_cast<unsigned char>(member[at + 2]);
      const unsigned nlo = static_cast<unsigned char>(member[at + 3]);
      const unsigned nhi = static_cast<unsigned char>(member[at + 4]);
      EXPECT_EQ(lo | hi << 8, len);
      // NLEN is the ones' complement of LEN. The mask drops the upper bits that inverting a size_t
      // sets, so a length of 1 gives 0xFFFE.
      EXPECT_EQ((nlo | nhi << 8), (~len) & 0xFFFFu);
      at += 5 + len;
    }
    // Only the trailer may remain after the last block, so a surplus block would show here.
    EXPECT_EQ(at + 8, member.size());
    // zlib checks the CRC-32 and ISIZE trailer itself.
    auto back = qvtest::Gunzip(member);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, input);
  }
}

TEST(BatchFile, Crc32MatchesTheBitLoopAndZlib) {
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 63u, 1000u, 65537u}) {
    const std::string data = RandomBytes(n, static_cast<unsigned>(n) + 17);
    const std::uint32_t ours = omb::Crc32(data);
    EXPECT_EQ(ours, BitwiseCrc32(data)) << n;
    EXPECT_EQ(ours, crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                          static_cast<uInt>(data.size())))
        << n;
    // Continuing over a split gives the same result.
    const std::size_t half = n / 3;
    // The CRC of the first part is passed as the starting value for the rest. For sizes 0 and 1
    // the split is at 0, so this also checks that the CRC of an empty part leaves the result
    // unchanged.
    EXPECT_EQ(omb::Crc32(std::string_view(data).substr(half),
                         omb::Crc32(std::string_view(data).substr(0, half))),
              ours);
  }
  // This is the standard check value for this CRC-32, independent of both the loop above and zlib.
  EXPECT_EQ(omb::Crc32("123456789"), 0xCBF43926u);
}

TEST(BatchFile, Sha256Vectors) {
  EXPECT_EQ(platform::Sha256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(platform::Sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes fit one 64-byte block, but the padding byte and 8-byte length do not fit after
  // them, so a second block is hashed.
  EXPECT_EQ(platform::Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(platform::Sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(BatchFile, FilesAreReplacedWholeAndReadBack) {
  qvtest::TempEnv env;
  const auto path = env.root() / "a.json.gz";
  // A missing file reads as an empty string, so this result alone cannot tell it from an empty
  // file.
  EXPECT_EQ(omb::ReadFileBytes(path), "");  // missing
  const std::string first = omb::GzipStore("first");
  ASSERT_TRUE(platform::WriteFileAtomically(path, first));
  // The replacement is longer than the first file and spans two stored blocks, so leftovers of the
  // old content or a short write would show in the comparison.
  const std::string second = omb::GzipStore(RandomBytes(70000, 3));
  ASSERT_TRUE(platform::WriteFileAtomically(path, second));
  EXPECT_EQ(omb::ReadFileBytes(path), second);
  EXPECT_FALSE(std::filesystem::exists(env.root() / "a.json.gz.tmp"));
}

}  // namespace
