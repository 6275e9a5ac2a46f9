/*
 * Turns an EncodableValue into bytes and back. Each value is a type byte followed by its content,
 * and lists and maps hold further complete values, so reading and writing recurse.
 * StandardMessageCodec handles whole messages and hands the values to a serializer, whose virtual
 * WriteValue and ReadValueOfType let a derived class add codes at any depth. The byte reader
 * checks every length against what is left of the message and throws DecodeError when it runs
 * short. Padding is counted from the start of the message, so writer and reader must pad at the
 * same points.
 */
#include "shell/channels/standard_codec.h"

#include <bit>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace qv_overlays_pigeon {

static_assert(std::endian::native == std::endian::little,
              "the codec copies little-endian numbers as they lie in memory");

namespace {

// kLargeInt is only read: it decodes to a string, so encoding that value again gives kString.
// Codes outside this list are left to derived serializers.
enum Type : std::uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kLargeInt = 5,
  kFloat64 = 6,
  kString = 7,
  kUint8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

template <typename T>
std::vector<T> ReadTypedList(std::size_t size, ByteStreamReader& reader) {
  // The padding goes first so that it does not count as room for elements. With the code at byte 0
  // and a one-byte size at byte 1, a list of int64 skips from 2 to 8.
  reader.ReadAlignment(sizeof(T));
  // Checked before the vector is allocated, so a huge size in a short message costs no memory.
  // Dividing the remainder avoids the overflow that size * sizeof(T) could have.
  if (size > reader.remaining() / sizeof(T)) throw DecodeError("typed list longer than the message");
  std::vector<T> list(size);
  reader.ReadBytes(list.data(), size * sizeof(T));
  return list;
}

}  // namespace

// ---- ByteStreamWriter / ByteStreamReader ----

void ByteStreamWriter::WriteBytes(const void* data, std::size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out_->insert(out_->end(), bytes, bytes + length);
}

// Fills with zeros up to the next multiple: 9 bytes with alignment 8 get 7 more, 16 get none. The
// count is the whole size of the output vector, so a message has to begin in an empty one.
void ByteStreamWriter::WriteAlignment(std::size_t alignment) {
  const std::size_t mod = out_->size() % alignment;
  if (mod != 0) out_->insert(out_->end(), alignment - mod, 0);
}

void ByteStreamReader::Need(std::size_t length) const {
  // pos_ never passes size_, so the subtraction cannot wrap, whereas pos_ + length could for a
  // large length.
  if (length > size_ - pos_) throw DecodeError("message truncated");
}

std::uint8_t ByteStreamReader::ReadByte() {
  Need(1);
  return data_[pos_++];
}

void ByteStreamReader::ReadBytes(void* out, std::size_t length) {
  Need(length);
  // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
  if (length != 0) std::memcpy(out, data_ + pos_, length);
  pos_ += length;
}

std::int32_t ByteStreamReader::ReadInt32() {
  std::int32_t v;
  ReadBytes(&v, sizeof v);
  return v;
}

std::int64_t ByteStreamReader::ReadInt64() {
  std::int64_t v;
  ReadBytes(&v, sizeof v);
  return v;
}

double ByteStreamReader::ReadDouble() {
  double v;
  ReadBytes(&v, sizeof v);
  return v;
}

// Mirrors WriteAlignment on the read position. The skipped bytes are not looked at, but they must
// be present.
void ByteStreamReader::ReadAlignment(std::size_t alignment) {
  const std::size_t mod = pos_ % alignment;
  if (mod == 0) return;
  Need(alignment - mod);
  pos_ += alignment - mod;
}

// ---- StandardCodecSerializer ----

StandardCodecSerializer::~StandardCodecSerializer() = default;

const StandardCodecSerializer& StandardCodecSerializer::Instance() {
  static const StandardCodecSerializer instance;
  return instance;
}

// A first byte up to 253 is the size itself, 254 announces a 16-bit size and 255 a 32-bit one. The
// result is not compared with the message here; callers do that before they allocate.
std::size_t StandardCodecSerializer::ReadSize(ByteStreamReader& reader) {
  const std::uint8_t first = reader.ReadByte();
  if (first < 254) return first;
  if (first == 254) {
    std::uint16_t size;
    reader.ReadBytes(&size, sizeof size);
    return size;
  }
  std::uint32_t size;
  reader.ReadBytes(&size, sizeof size);
  return size;
}

// Picks the shortest form: 253 is one byte, 254 becomes 254, 254, 0, and 65536 becomes 255, 0, 0,
// 1, 0.
void StandardCodecSerializer::WriteSize(std::size_t size, ByteStreamWriter& writer) {
  if (size < 254) {
    writer.WriteByte(static_cast<std::uint8_t>(size));
  } else if (size <= 0xFFFF) {
    writer.WriteByte(254);
    const auto s = static_cast<std::uint16_t>(size);
    writer.WriteBytes(&s, sizeof s);
  } else if (size <= 0xFFFFFFFFu) {
    writer.WriteByte(255);
    const auto s = static_cast<std::uint32_t>(size);
    writer.WriteBytes(&s, sizeof s);
  } else {
    throw std::length_error("value too large for the message codec");
  }
}

// The depth lives in the reader, so it also counts levels entered through a derived serializer. It
// bounds the recursion, and with it the stack a deeply nested message can use.
EncodableValue StandardCodecSerializer::ReadValue(ByteStreamReader& reader) const {
  if (reader.depth_ >= kMaxDepth) throw DecodeError("message nested too deeply");
  // The destructor lowers the depth on a throw as well as on return, so siblings do not add up,
  // only nesting does.
  struct DepthGuard {
    int& depth;
    explicit DepthGuard(int& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
  } guard(reader.depth_);
  const std::uint8_t type = reader.ReadByte();
  return ReadValueOfType(type, reader);
}

EncodableValue StandardCodecSerializer::ReadValueOfType(std::uint8_t type,
                                                        ByteStreamReader& reader) const {
  switch (type) {
    case kNull:
      return EncodableValue();
    case kTrue:
      return EncodableValue(true);
    case kFalse:
      return EncodableValue(false);
    case kInt32:
      return EncodableValue(reader.ReadInt32());
    case kInt64:
      return EncodableValue(reader.ReadInt64());
    case kFloat64:
      // A double at the start of a message has its code at byte 0, seven bytes of padding and its
      // data from byte 8.
      reader.ReadAlignment(8);
      return EncodableValue(reader.ReadDouble());
    case kLargeInt:
    case kString: {
      const std::size_t size = ReadSize(reader);
      if (size > reader.remaining()) throw DecodeError("string longer than the message");
      std::string text(size, '\0');
      reader.ReadBytes(text.data(), size);
      return EncodableValue(std::move(text));
    }
    case kUint8List:
      return EncodableValue(ReadTypedList<std::uint8_t>(ReadSize(reader), reader));
    case kInt32List:
      return EncodableValue(ReadTypedList<std::int32_t>(ReadSize(reader), reader));
    case kInt64List:
      return EncodableValue(ReadTypedList<std::int64_t>(ReadSize(reader), reader));
    case kFloat64List:
      return EncodableValue(ReadTypedList<double>(ReadSize(reader), reader));
    case kFloat32List:
      return EncodableValue(ReadTypedList<float>(ReadSize(reader), reader));
    case kList: {
      const std::size_t size = ReadSize(reader);
      // Every element takes at least its type byte.
      if (size > reader.remaining()) throw DecodeError("list longer than the message");
      EncodableList list;
      list.reserve(size);
      for (std::size_t i = 0; i < size; ++i) list.push_back(ReadValue(reader));
      return EncodableValue(std::move(list));
    }
    case kMap: {
      const std::size_t size = ReadSize(reader);
      // An entry takes at least two type bytes, one for the key and one for the value, so 7
      // remaining bytes allow at most 3 entries.
      if (size > reader.remaining() / 2) throw DecodeError("map longer than the message");
      EncodableMap map;
      map.reserve(size);
      for (std::size_t i = 0; i < size; ++i) {
        // Key and value are read in separate statements because the order of evaluating function
        // arguments is not fixed. Entries are appended in wire order, and duplicate keys are not
        // merged.
        EncodableValue key = ReadValue(reader);
        EncodableValue value = ReadValue(reader);
        map.emplace_back(std::move(key), std::move(value));
      }
      return EncodableValue(std::move(map));
    }
    default:
      throw DecodeError("unknown type code " + std::to_string(type));
  }
}

void StandardCodecSerializer::WriteValue(const EncodableValue& value,
                                         ByteStreamWriter& writer) const {
  // Typed lists are padded to their element size (counted from the message start).
  const auto write_typed = [&writer](std::uint8_t type, const auto& list) {
    writer.WriteByte(type);
    WriteSize(list.size(), writer);
    // Padding is written for an empty list too, as ReadTypedList skips it whatever the size.
    // sizeof does not evaluate list[0], so no element is needed.
    writer.WriteAlignment(sizeof(list[0]));
    writer.WriteBytes(list.data(), list.size() * sizeof(list[0]));
  };
  if (const auto* b = std::get_if<bool>(&value)) {
    writer.WriteByte(*b ? kTrue : kFalse);
  } else if (const auto* i32 = std::get_if<std::int32_t>(&value)) {
    writer.WriteByte(kInt32);
    writer.WriteInt32(*i32);
  } else if (const auto* i64 = std::get_if<std::int64_t>(&value)) {
    writer.WriteByte(kInt64);
    writer.WriteInt64(*i64);
  } else if (const auto* d = std::get_if<double>(&value)) {
    writer.WriteByte(kFloat64);
    writer.WriteAlignment(8);
    writer.WriteDouble(*d);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    writer.WriteByte(kString);
    WriteSize(s->size(), writer);
    writer.WriteBytes(s->data(), s->size());
  } else if (const auto* u8 = std::get_if<std::vector<std::uint8_t>>(&value)) {
    write_typed(kUint8List, *u8);
  } else if (const auto* l32 = std::get_if<std::vector<std::int32_t>>(&value)) {
    write_typed(kInt32List, *l32);
  } else if (const auto* l64 = std::get_if<std::vector<std::int64_t>>(&value)) {
    write_typed(kInt64List, *l64);
  } else if (const auto* f64 = std::get_if<std::vector<double>>(&value)) {
    write_typed(kFloat64List, *f64);
  } else if (const auto* f32 = std::get_if<std::vector<float>>(&value)) {
    write_typed(kFloat32List, *f32);
  } else if (const auto* list = std::get_if<EncodableList>(&value)) {
    writer.WriteByte(kList);
    WriteSize(list->size(), writer);
    // The call is virtual, so a custom element inside a list or map reaches the derived serializer
    // first.
    for (const EncodableValue& element : *list) WriteValue(element, writer);
  } else if (const auto* map = std::get_if<EncodableMap>(&value)) {
    writer.WriteByte(kMap);
    WriteSize(map->size(), writer);
    for (const auto& [key, element] : *map) {
      WriteValue(key, writer);
      WriteValue(element, writer);
    }
  } else if (std::holds_alternative<CustomEncodableValue>(value)) {
    throw std::invalid_argument("no type code for the custom value");
  } else {
    writer.WriteByte(kNull);
  }
}

// ---- StandardMessageCodec ----

const StandardMessageCodec& StandardMessageCodec::GetInstance(
    const StandardCodecSerializer* serializer) {
  // Null selects the plain standard serializer. Codecs are kept per serializer address for the
  // rest of the process, so a serializer passed here must live as long.
  if (serializer == nullptr) serializer = &StandardCodecSerializer::Instance();
  static std::mutex mutex;
  static std::map<const StandardCodecSerializer*, std::unique_ptr<StandardMessageCodec>> codecs;
  // Guards the map against simultaneous first calls. The returned reference outlives the lock
  // because the codec sits behind a unique_ptr and its entry is never removed.
  std::lock_guard<std::mutex> lock(mutex);
  auto& codec = codecs[serializer];
  if (!codec) codec.reset(new StandardMessageCodec(serializer));
  return *codec;
}

std::vector<std::uint8_t> StandardMessageCodec::EncodeMessage(const EncodableValue& value) const {
  std::vector<std::uint8_t> bytes;
  ByteStreamWriter writer(&bytes);
  serializer_->WriteValue(value, writer);
  return bytes;
}

EncodableValue StandardMessageCodec::DecodeMessage(const std::uint8_t* data,
                                                   std::size_t size) const {
  // An empty message, such as an empty reply, decodes to null without touching data; an encoded
  // null is one byte, 0, and gives the same result.
  if (size == 0) return EncodableValue();
  ByteStreamReader reader(data, size);
  EncodableValue value = serializer_->ReadValue(reader);
  // A message holds exactly one value, so the bytes 0, 0 are rejected although the first is a
  // complete null.
  if (reader.remaining() != 0) throw DecodeError("unexpected bytes after the message");
  return value;
}

// A message that decodes to null still returns a filled optional; only a failure gives nullopt.
// Catching std::exception also covers the std::bad_variant_access a derived serializer may throw.
// The error text is left alone on success.
std::optional<EncodableValue> StandardMessageCodec::TryDecodeMessage(const std::uint8_t* data,
                                                                     std::size_t size,
                                                                     std::string* error) const {
  try {
    return DecodeMessage(data, size);
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return std::nullopt;
  }
}

}  // namespace qv_overlays_pigeon
