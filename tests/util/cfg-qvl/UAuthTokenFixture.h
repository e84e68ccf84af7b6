// Tokens as the manager issues them: a compact JSON text signed (SHA-256,
// base64) with the test manager's key, whose certificate the tests install
// as "rvmp.pem"; and the class-wide token state emptied between tests.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "testmgr/TestPki.h"
#include "util/cfg-qvl/SerializebleUAuthToken.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"

namespace uauthtest {

inline const velomar::testmgr::TestPki& pki() {
  return velomar::testmgr::TestPki::shared();
}

inline std::string sign(EVP_PKEY* key, const std::string& text) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t n = 0;
  std::vector<unsigned char> sig;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(text.data()), text.size()) ==
          1) {
    sig.resize(n);
    if (EVP_DigestSign(ctx, sig.data(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) != 1)
      n = 0;
    sig.resize(n);
  }
  EVP_MD_CTX_free(ctx);
  std::ostringstream out;
  CryptoUtils::qvl_base64Encode(sig.data(), sig.size(), out);
  return out.str();
}

// Signed by the test manager.
inline std::string sign(const std::string& text) {
  return sign(pki().manager().key.get(), text);
}

inline std::string tokenJson(const std::string& user, const std::string& hit, int64_t ts, int64_t timeout) {
  return R"({"user":")" + user + R"(","hit":")" + hit + R"(","ts":)" + std::to_string(ts) + R"(,"timeout":)" +
         std::to_string(timeout) + "}";
}

// The serialized form a peer sends: "1" LF token LF signature LF NUL.
inline std::string wireForm(const std::string& token, const std::string& signature) {
  return "1\n" + token + "\n" + signature + "\n" + std::string(1, '\0');
}

inline void clearTokens() {
  qvl::ScopedLock guard(SerializebleUAuthToken::s_mtx);
  SerializebleUAuthToken::own_uauth_token.reset();
  SerializebleUAuthToken::peer_tokens.clear();
  SerializebleUAuthToken::updatedTunnels.clear();
  SerializebleUAuthToken::inform_frontend_about_self = false;
  SerializebleUAuthToken::inform_frontend_about_peers = false;
}

}  // namespace uauthtest
