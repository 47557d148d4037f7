// SHA-256 digests as text, through libcrypto. Pure; never fails.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::config {

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace ostrel::config
