#pragma once
// SHA-256 through OpenSSL's EVP interface.

#include <string>
#include <string_view>

namespace platform {

// The digest of `bytes` as 64 lower-case hexadecimal characters; empty when a step of the
// hash fails.
std::string Sha256Hex(std::string_view bytes);

}  // namespace platform
