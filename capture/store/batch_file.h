#pragma once
// The bytes of an upload batch file: the batch document inside a gzip member made of stored
// (uncompressed) deflate blocks, which every gzip reader accepts. The cloud reads these files,
// so the layout is fixed: the 10-byte header 1F 8B 08 00 00000000 00 FF, blocks of at most
// 65,535 bytes (header byte 0x01 on the last one, 0x00 before it, then LEN and ~LEN little
// endian), then the CRC-32 and the input length, both little endian.
//
// Batch files are written with platform::WriteFileAtomically and hashed with
// platform::Sha256Hex.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace omb {

// The largest stored block.
inline constexpr std::size_t kGzipStoredBlockMax = 65535;

// The gzip CRC-32 (reflected polynomial 0xEDB88320, register starting at all ones, result
// inverted), computed with zlib. `crc` carries a previous result to continue over further bytes.
std::uint32_t Crc32(std::string_view bytes, std::uint32_t crc = 0);

// Appends the 4 bytes of `value`, least significant first.
void AppendUint32Le(std::string& out, std::uint32_t value);

// The gzip member holding `input` in stored blocks; its size is the input's plus 18, plus 5
// per block. An empty input gives one empty final block.
std::string GzipStore(std::string_view input);

// The file's bytes; empty when it cannot be read (a missing and an empty file look alike).
std::string ReadFileBytes(const std::filesystem::path& path);

}  // namespace omb
