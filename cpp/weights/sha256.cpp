/*
 * Wraps an OpenSSL EVP digest context for SHA-256. The constructor allocates and initializes the
 * context, update() feeds bytes, hex() finalizes the digest once and spells it in lowercase
 * hexadecimal, and the destructor frees the context.
 */
#include "weights/sha256.hpp"

#include <openssl/evp.h>

#include <new>

namespace tavro::weights {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // A context that failed to initialize is freed before bad_alloc is thrown.
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

bool Sha256::update(const void* data, std::size_t size) noexcept {
  return EVP_DigestUpdate(ctx_, data, size) == 1;
}

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, md, &len);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // Each byte is written high nibble first, so 0x3f becomes "3f".
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

}  // namespace tavro::weights
