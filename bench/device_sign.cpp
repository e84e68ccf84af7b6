// Signing with the device key through the keystore (the key file is opened
// and decrypted for every signature) beside a raw OpenSSL RSA-2048 SHA-256
// signature with a key already in memory.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/crypto/Keystore.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {

const unsigned char kMessage[] = "a 48-byte challenge from the manager, as bytes..";

// A configuration folder with a device ID and a device key, removed at exit.
EVP_PKEY* deviceKey() {
  static EVP_PKEY* key = [] {
    const std::string dir = bench_support::scratchFolder("sign");
    if (dir.empty()) std::abort();
    ::setenv("QVL_CONFIG_DIR", dir.c_str(), 1);
    ::setenv("QVL_STATE_DIR", dir.c_str(), 1);
    ::setenv("QVL_RUN_DIR", dir.c_str(), 1);
    DeviceUtils::resetCachedVars();
    BasicLog::make_logsource_instance("vncommon")->set_log_level(QVL_LOGLEVEL_FATAL);
    std::ofstream(dir + "/device_id") << "BENCH01\n";
    std::unique_ptr<Keystore> ks(KeystoreFactory::getActiveKeystore());
    if (!ks || !ks->generateKey("device.key")) std::abort();
    return ks->getOpensslEvpPkey("device.key");
  }();
  return key;
}

void BM_DeviceKeySign(benchmark::State& state) {
  deviceKey();
  for (auto _ : state) {
    unsigned char* sig = nullptr;
    size_t len = 0;
    if (!CryptoUtils::qvl_sign(kMessage, sizeof kMessage, sig, len, "", ""))
      state.SkipWithError("sign failed");
    std::free(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceKeySign)->Unit(benchmark::kMicrosecond);

void BM_RawOpenSSLSign(benchmark::State& state) {
  EVP_PKEY* key = deviceKey();
  unsigned char sig[512];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = sizeof sig;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx, sig, &len, kMessage, sizeof kMessage) != 1) {
      state.SkipWithError("sign failed");
    }
    EVP_MD_CTX_free(ctx);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawOpenSSLSign)->Unit(benchmark::kMicrosecond);

}  // namespace
