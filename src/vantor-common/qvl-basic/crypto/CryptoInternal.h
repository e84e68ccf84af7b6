// Helpers shared by the crypto and keystore units.
#pragma once

#include <openssl/types.h>

#include <cstdio>
#include <memory>
#include <string>

#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace crypto_detail {

BasicLog::Source* logsrc();

// The crypto library's text for its latest error.
std::string latestError();

// Reads a PEM private key under the pass phrase; never prompts on a terminal.
EVP_PKEY* readPrivateKey(FILE* f, const std::string& passPhrase);

struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

}  // namespace crypto_detail
