// Owners of OpenSSL objects, each freed with its own routine.
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace bootstrap {

// One deleter for all the owners below: overload resolution on the pointer type picks the matching
// OpenSSL free routine.
struct opensslFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  // For buffers OpenSSL allocated itself, such as those PEM_read_bio hands out.
  void operator()(char* memory) const { OPENSSL_free(memory); }
  void operator()(unsigned char* memory) const { OPENSSL_free(memory); }
};

using bioPtr = std::unique_ptr<BIO, opensslFree>;
using pkeyPtr = std::unique_ptr<EVP_PKEY, opensslFree>;
using mdCtxPtr = std::unique_ptr<EVP_MD_CTX, opensslFree>;
using opensslString = std::unique_ptr<char, opensslFree>;
using opensslBytes = std::unique_ptr<unsigned char, opensslFree>;

}  // namespace bootstrap
