// Keystores: where the device's private keys live. Types register with the
// process-wide factory from static initialisers; the active type comes from
// the "keystore" file of the configuration folder, else the available type
// with the lowest priority number.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

class Keystore {
 public:
  Keystore() = default;
  virtual ~Keystore() = default;
  Keystore(const Keystore&) = delete;
  Keystore& operator=(const Keystore&) = delete;

  virtual std::string getOpensslKeyURI(const std::string& name);
  virtual bool isKeyAvailable(const std::string& name);
  virtual bool generateKey(const std::string& name) = 0;
  virtual bool deleteKey(const std::string& name);
  // A new key owned by the caller, or null.
  virtual EVP_PKEY* getOpensslEvpPkey(const std::string& name) = 0;
  virtual bool isFIPSCompliant() { return false; }
  virtual bool isAvailable() = 0;
  virtual bool updateFirmware() { return false; }

  std::string getOpensslEngineName() const { return engineName; }

 protected:
  std::string libraryVersion;
  std::string hardwareVersion;
  std::string firmwareVersion;
  std::string engineName;
};

class KeystoreFactory {
 public:
  struct Registration {
    // Binds itself to the factory at once; must live as long as the process.
    Registration(std::string name, uint32_t priority, std::function<Keystore*()> factory);
    std::string name;
    uint32_t priority;
    std::function<Keystore*()> factory;
  };

  static KeystoreFactory* getInstance();
  static void bindRegistration(Registration* registration);
  static Registration* getActiveRegistration();
  // New instances owned by the caller, or null.
  static Keystore* getActiveKeystore();
  static Keystore* getSpecificKeystore(const std::string& name);
  static std::string getActiveKeystoreType();
  static void setActiveKeystoreType(const std::string& type);

 private:
  KeystoreFactory() = default;

  std::map<std::string, Registration*> byName_;
  std::multimap<uint32_t, Registration*> byPriority_;
};
