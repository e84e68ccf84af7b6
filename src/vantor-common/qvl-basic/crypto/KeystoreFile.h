// The file keystore "file": each key is a PEM file of the configuration
// folder, encrypted with AES-256-CBC under the keystore pass phrase.
#pragma once

#include <string>

#include "vantor-common/qvl-basic/crypto/Keystore.h"

class KeystoreFile : public Keystore {
 public:
  KeystoreFile();
  static Keystore* makeInstance();

  bool generateKey(const std::string& name) override;
  EVP_PKEY* getOpensslEvpPkey(const std::string& name) override;
  bool isAvailable() override { return true; }
};
