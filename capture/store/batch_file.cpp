#include "capture/store/batch_file.h"

#include <algorithm>
#include <array>

#include "platform/file_io.h"

namespace omb {
namespace {

// Slicing-by-8 tables: table[0] is the classic byte table, table[k] advances a byte k more
// positions. The result equals the bit-by-bit register loop.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr CrcTables MakeCrcTables() {
  CrcTables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

constexpr CrcTables kCrcTables = MakeCrcTables();

std::uint32_t LoadLe32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace

std::uint32_t Crc32(std::string_view bytes, std::uint32_t crc) {
  const auto& t = kCrcTables;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::uint32_t c = ~crc;
  while (n >= 8) {
    const std::uint32_t lo = LoadLe32(p) ^ c;
    const std::uint32_t hi = LoadLe32(p + 4);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
  return ~c;
}

void AppendUint32Le(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::string GzipStore(std::string_view input) {
  const std::size_t blocks =
      input.empty() ? 1 : (input.size() + kGzipStoredBlockMax - 1) / kGzipStoredBlockMax;
  std::string out;
  out.reserve(input.size() + 18 + 5 * blocks);
  static constexpr char kHeader[] = {'\x1f', '\x8b', '\x08', 0, 0, 0, 0, 0, 0, '\xff'};
  out.append(kHeader, sizeof kHeader);
  std::size_t offset = 0;
  do {
    const std::size_t n = std::min(input.size() - offset, kGzipStoredBlockMax);
    const bool last = offset + n == input.size();
    const auto len = static_cast<std::uint16_t>(n);
    const auto nlen = static_cast<std::uint16_t>(~len);
    out += static_cast<char>(last ? 0x01 : 0x00);
    out += static_cast<char>(len & 0xFF);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(nlen & 0xFF);
    out += static_cast<char>(nlen >> 8);
    out.append(input.substr(offset, n));
    offset += n;
  } while (offset < input.size());
  AppendUint32Le(out, Crc32(input));
  AppendUint32Le(out, static_cast<std::uint32_t>(input.size() & 0xFFFFFFFFu));
  return out;
}

std::string ReadFileBytes(const std::filesystem::path& path) {
  return platform::ReadFile(path).value_or(std::string());
}

}  // namespace omb
