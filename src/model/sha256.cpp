#include "model/sha256.hpp"

// The low-level digest interface, deprecated in OpenSSL 3 but kept there: the EVP one
// links the whole provider framework (3.5 MB of code and 350 KB of pointer tables) into
// every program, and `ostrel hook` paid for relocating those tables at each start.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <new>

#include "model/text.hpp"

namespace ostrel::config {
namespace {

static_assert(sizeof(SHA256_CTX) <= 128 && alignof(SHA256_CTX) <= 8);

SHA256_CTX* context_in(std::array<unsigned char, 128>& state) {
  return std::launder(reinterpret_cast<SHA256_CTX*>(state.data()));
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX context;
  // These cannot fail for a context on the stack.
  SHA256_Init(&context);
  SHA256_Update(&context, bytes.data(), bytes.size());
  SHA256_Final(digest, &context);
  return text::hex_encode(digest);
}

Sha256::Sha256() : state_{} { SHA256_Init(new (state_.data()) SHA256_CTX); }

void Sha256::update(std::string_view bytes) {
  SHA256_Update(context_in(state_), bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, context_in(state_));
  return text::hex_encode(digest);
}

}  // namespace ostrel::config
