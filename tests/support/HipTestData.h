// Host identities and HITs for the daemon's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

namespace velomar::test {

// A fresh RSA key; the caller frees it.
inline EVP_PKEY* testRsaKey(unsigned bits = 1024) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(ctx);
  OSSL_PARAM p[] = {OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &bits), OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX_set_params(ctx, p);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

// A HIT from its text form.
inline in6_addr testHit(const char* text) {
  in6_addr h{};
  inet_pton(AF_INET6, text, &h);
  return h;
}

}  // namespace velomar::test
