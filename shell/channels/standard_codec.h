#pragma once
// The standard message codec of the user-interface toolkit, byte for byte:
//
//   type byte  value                payload
//   0          null                 -
//   1 / 2      true / false         -
//   3          32-bit integer       4 bytes little-endian
//   4          64-bit integer       8 bytes little-endian
//   5          large integer        size + hexadecimal text (read as a string, never written)
//   6          64-bit float         padding to 8, then 8 bytes
//   7          string               size + UTF-8 bytes
//   8          byte list            size + bytes
//   9          32-bit integer list  size, padding to 4, 4 bytes each
//   10         64-bit integer list  size, padding to 8, 8 bytes each
//   11         64-bit float list    size, padding to 8, 8 bytes each
//   12         list                 size + values
//   13         map                  size + key, value, key, value...
//   14         32-bit float list    size, padding to 4, 4 bytes each
//
// A size below 254 is one byte; up to 65,535 it is 254 and a 16-bit size; else 255 and a
// 32-bit size. Padding is counted from the first byte of the whole message and is zero.
//
// Reading never trusts the bytes: every read and every size is checked against what is
// left, nesting is capped, and any failure is raised as DecodeError.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/channels/encodable_value.h"

namespace qv_overlays_pigeon {

// A message that cannot be decoded: truncated, malformed, too deeply nested, trailing
// bytes, or a custom value whose list is too short.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends to a byte vector.
class ByteStreamWriter {
 public:
  explicit ByteStreamWriter(std::vector<std::uint8_t>* out) : out_(out) {}

  void WriteByte(std::uint8_t b) { out_->push_back(b); }
  void WriteBytes(const void* data, std::size_t length);
  void WriteInt32(std::int32_t v) { WriteBytes(&v, sizeof v); }
  void WriteInt64(std::int64_t v) { WriteBytes(&v, sizeof v); }
  void WriteDouble(double v) { WriteBytes(&v, sizeof v); }
  // Zero bytes up to the next multiple of `alignment` from the start of the message.
  void WriteAlignment(std::size_t alignment);

 private:
  std::vector<std::uint8_t>* out_;
};

// Reads from a byte range; every read past the end raises DecodeError.
class ByteStreamReader {
 public:
  ByteStreamReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t ReadByte();
  void ReadBytes(void* out, std::size_t length);
  std::int32_t ReadInt32();
  std::int64_t ReadInt64();
  double ReadDouble();
  void ReadAlignment(std::size_t alignment);

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return size_ - pos_; }

 private:
  friend class StandardCodecSerializer;
  void Need(std::size_t length) const;

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  int depth_ = 0;  // nesting of the values being read
};

// Writes and reads single values. Derived serializers add custom type codes by overriding
// WriteValue and ReadValueOfType, and hand everything else to these.
class StandardCodecSerializer {
 public:
  // Deeper nesting than this is refused when reading.
  static constexpr int kMaxDepth = 64;

  StandardCodecSerializer() = default;
  virtual ~StandardCodecSerializer();
  StandardCodecSerializer(const StandardCodecSerializer&) = delete;
  StandardCodecSerializer& operator=(const StandardCodecSerializer&) = delete;

  static const StandardCodecSerializer& Instance();

  // Reads one type byte and the value that follows it.
  EncodableValue ReadValue(ByteStreamReader& reader) const;

  // Raises std::invalid_argument for a custom value no serializer knows.
  virtual void WriteValue(const EncodableValue& value, ByteStreamWriter& writer) const;

 protected:
  // Reads the rest of one value of type `type`; nested values go back through ReadValue.
  virtual EncodableValue ReadValueOfType(std::uint8_t type, ByteStreamReader& reader) const;

  static std::size_t ReadSize(ByteStreamReader& reader);
  static void WriteSize(std::size_t size, ByteStreamWriter& writer);
};

// A whole message is one value; no bytes decode to null.
class StandardMessageCodec {
 public:
  // One codec per serializer, kept for the life of the process; null means the standard one.
  static const StandardMessageCodec& GetInstance(const StandardCodecSerializer* serializer);

  std::vector<std::uint8_t> EncodeMessage(const EncodableValue& value) const;

  // Raises DecodeError for malformed bytes; errors raised by a serializer's custom reads
  // (std::bad_variant_access, std::bad_any_cast) come out unchanged.
  EncodableValue DecodeMessage(const std::uint8_t* data, std::size_t size) const;
  EncodableValue DecodeMessage(const std::vector<std::uint8_t>& bytes) const {
    return DecodeMessage(bytes.data(), bytes.size());
  }

  // The same decode with every failure turned into `error` (the failure's text).
  std::optional<EncodableValue> TryDecodeMessage(const std::uint8_t* data, std::size_t size,
                                                 std::string* error) const;

  const StandardCodecSerializer& serializer() const { return *serializer_; }

 private:
  explicit StandardMessageCodec(const StandardCodecSerializer* serializer)
      : serializer_(serializer) {}

  const StandardCodecSerializer* serializer_;
};

}  // namespace qv_overlays_pigeon
