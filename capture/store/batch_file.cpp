/*
 * Wraps a document in a gzip member without compressing it, building the whole result in memory,
 * and reads files back as raw bytes; no state is kept between calls.
 */
#include "capture/store/batch_file.h"

#include <zlib.h>

#include <algorithm>

#include "platform/file_io.h"

namespace omb {

std::uint32_t Crc32(std::string_view bytes, std::uint32_t crc) {
  // zlib's table-driven CRC-32 gives the same result as the register loop, bit by bit.
  return static_cast<std::uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

void AppendUint32Le(std::string& out, std::uint32_t value) {
  // Shifting the value makes the order independent of the host: 0x01020304 is appended as 04 03 02
  // 01.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::string GzipStore(std::string_view input) {
  // Rounds up: 65,535 bytes need one block, 65,536 need two.
  const std::size_t blocks =
      input.empty() ? 1 : (input.size() + kGzipStoredBlockMax - 1) / kGzipStoredBlockMax;
  std::string out;
  out.reserve(input.size() + 18 + 5 * blocks);
  static constexpr char kHeader[] = {'\x1f', '\x8b', '\x08', 0, 0, 0, 0, 0, 0, '\xff'};
  out.append(kHeader, sizeof kHeader);
  std::size_t offset = 0;
  // Tested at the end so that an empty input still gets its final block.
  do {
    const std::size_t n = std::min(input.size() - offset, kGzipStoredBlockMax);
    const bool last = offset + n == input.size();
    const auto len = static_cast<std::uint16_t>(n);
    // The complement is computed as int, so the cast keeps its low 16 bits: 5 gives 0xFFFA.
    const auto nlen = static_cast<std::uint16_t>(~len);
    out += static_cast<char>(last ? 0x01 : 0x00);
    out += static_cast<char>(len & 0xFF);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(nlen & 0xFF);
    out += static_cast<char>(nlen >> 8);
    out.append(input.substr(offset, n));
    offset += n;
  } while (offset < input.size());
  // Taken over the input alone, without the block headers.
  AppendUint32Le(out, Crc32(input));
  AppendUint32Le(out, static_cast<std::uint32_t>(input.size() & 0xFFFFFFFFu));
  return out;
}

std::string ReadFileBytes(const std::filesystem::path& path) {
  // Batch files are ours and written up to the 32-bit size the upload headers carry.
  constexpr std::size_t kBatchMaxBytes = 0x7FFFFFFF;
  return platform::ReadFile(path, kBatchMaxBytes).value_or(std::string());
}

}  // namespace omb
