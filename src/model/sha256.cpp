#include "model/sha256.hpp"

// The low-level digest interface, deprecated in OpenSSL 3 but kept there: the EVP one
// links the whole provider framework (3.5 MB of code and 350 KB of pointer tables) into
// every program, and `ostrel hook` paid for relocating those tables at each start.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace ostrel::config {

std::string sha256_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX context;
  // These cannot fail for a context on the stack.
  SHA256_Init(&context);
  SHA256_Update(&context, bytes.data(), bytes.size());
  SHA256_Final(digest, &context);
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (const unsigned char byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

}  // namespace ostrel::config
