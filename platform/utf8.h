#pragma once
// UTF-8 checks and conversions.

#include <string>
#include <string_view>

namespace platform {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view s);

// The text with every invalid sequence replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view s);

// Each byte read as a Latin-1 character.
std::string Latin1ToUtf8(std::string_view s);

// Length in bytes of the valid UTF-8 sequence starting at s[i], 0 when it is invalid.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

// The longest prefix of at most `max_bytes` bytes that does not cut a sequence.
std::string_view Utf8Prefix(std::string_view s, std::size_t max_bytes);

}  // namespace platform
