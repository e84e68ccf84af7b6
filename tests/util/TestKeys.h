// Test keys of a chosen type and size; DSA needs its domain parameters
// generated first. Null on failure.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <string>

namespace velomar::test {

// Both branches only prepare ctx, from a type name or from generated DSA parameters, for the one
// keygen call at the end; the caller owns the returned key and frees it with EVP_PKEY_free.
inline EVP_PKEY* make_key(const char* type, const char* param, unsigned bits) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY* params = nullptr;
  if (std::string(type) == "DSA") {
    EVP_PKEY_paramgen_init(ctx);
    OSSL_PARAM p[] = {OSSL_PARAM_construct_uint(param, &bits), OSSL_PARAM_construct_end()};
    unsigned qbits = 160;
    OSSL_PARAM q[] = {OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_FFC_QBITS, &qbits),
                      OSSL_PARAM_construct_end()};
    // The arrays point at bits and qbits instead of copying them, so both variables must outlive
    // these calls.
    EVP_PKEY_CTX_set_params(ctx, p);
    EVP_PKEY_CTX_set_params(ctx, q);
    EVP_PKEY_paramgen(ctx, &params);
    EVP_PKEY_CTX_free(ctx);
    ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
    // The new context keeps its own reference to the parameters, so this one can be dropped before
    // keygen.
    EVP_PKEY_free(params);
    EVP_PKEY_keygen_init(ctx);
  } else {
    EVP_PKEY_keygen_init(ctx);
    OSSL_PARAM p[] = {OSSL_PARAM_construct_uint(param, &bits), OSSL_PARAM_construct_end()};
    // The size must follow keygen_init, because it applies to the operation begun there.
    EVP_PKEY_CTX_set_params(ctx, p);
  }
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

}  // namespace velomar::test
