// An incremental SHA-256: OpenSSL's EVP, which uses the processor's SHA
// extensions. Pure computation: callers release the GIL around update().
#pragma once

#include <cstddef>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace tavro::weights {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  bool update(const void* data, std::size_t size) noexcept;  // false: failed
  std::string hex();  // 64 lowercase hexadecimal digits; ends the computation

 private:
  EVP_MD_CTX* ctx_ = nullptr;
};

}  // namespace tavro::weights
