// SHA-256 digests as text, through libcrypto. Pure; never fails.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::config {

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The same digest over bytes that come in pieces (a file read in blocks, so that it is
// never held whole). One object per digest; not thread-safe.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // The digest of everything given so far, as sha256_hex writes it. Call once.
  std::string finish_hex();

 private:
  // Room for libcrypto's SHA256_CTX (112 bytes), kept opaque so that this header does
  // not pull in the deprecated interface.
  alignas(8) std::array<unsigned char, 128> state_;
};

}  // namespace ostrel::config
