/*
 * Provides the default key file handling of Keystore and the registry that picks a keystore
 * implementation. Static Registration objects enter themselves into two maps, one by name and one
 * by priority, and getActiveRegistration consults these each time a keystore is wanted.
 * factoryMutex covers only the creation of the factory; the maps are filled and read without it,
 * so registrations belong in static initialisation, before other threads start.
 */
#include "vantor-common/qvl-basic/crypto/Keystore.h"

#include <atomic>
#include <memory>

#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/crypto/CryptoInternal.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"

namespace {
// Both are constant-initialised, so registrations may run before anything else.
qvl::Mutex factoryMutex;
std::atomic<KeystoreFactory*> factoryInstance{nullptr};

// Shared by the reader and the writer of the setting, so that both use the same file.
std::string configFilePath() {
  return DeviceUtils::getConfigPath("keystore");
}
}  // namespace

// For this base class the URI is a plain path in the configuration folder. isKeyAvailable follows
// an override of this method, but deleteKey builds the path itself, so a type that keeps its keys
// elsewhere has to override deleteKey too.
std::string Keystore::getOpensslKeyURI(const std::string& name) {
  return DeviceUtils::getConfigPath(name.c_str());
}

bool Keystore::isKeyAvailable(const std::string& name) {
  return FileUtils::fileExists(getOpensslKeyURI(name));
}

bool Keystore::deleteKey(const std::string& name) {
  return FileUtils::removeFileOrDir(DeviceUtils::getConfigPath(name.c_str())).is_success();
}

// The members are initialised before the body runs, so bindRegistration can already read name and
// priority through this. The factory keeps the bare pointer.
KeystoreFactory::Registration::Registration(std::string n, uint32_t p, std::function<Keystore*()> f)
    : name(std::move(n)), priority(p), factory(std::move(f)) {
  KeystoreFactory::bindRegistration(this);
}

KeystoreFactory* KeystoreFactory::getInstance() {
  // Double-checked creation: the acquire load pairs with the release store below, so a thread that
  // sees the pointer also sees the finished object. The second load may be relaxed because the
  // mutex already orders it.
  KeystoreFactory* f = factoryInstance.load(std::memory_order_acquire);
  if (f != nullptr) return f;
  qvl::ScopedLock lock(factoryMutex);
  f = factoryInstance.load(std::memory_order_relaxed);
  if (f == nullptr) {
    f = new KeystoreFactory();
    factoryInstance.store(f, std::memory_order_release);
  }
  return f;
}

void KeystoreFactory::bindRegistration(Registration* registration) {
  if (registration == nullptr) return;
  KeystoreFactory* f = getInstance();
  // The first registration of a name wins. A duplicate leaves here before it reaches byPriority_,
  // which keeps both maps holding the same registrations.
  if (!f->byName_.emplace(registration->name, registration).second) {
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_ERROR, "KeystoreFactory: implementation already registered")
        .add("name", registration->name);
    return;
  }
  f->byPriority_.emplace(registration->priority, registration);
  QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "KeystoreFactory: implementation registered")
      .add("name", registration->name)
      .addInt("priority", registration->priority);
}

KeystoreFactory::Registration* KeystoreFactory::getActiveRegistration() {
  KeystoreFactory* f = getInstance();
  const std::string path = configFilePath();
  const std::string configured = ConfigUtils::getConfigValue(path, "keystore");
  if (!configured.empty()) {
    auto it = f->byName_.find(configured);
    // A configured type is taken without asking whether it is available; only the fallback below
    // probes for that.
    if (it != f->byName_.end()) return it->second;
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "KeystoreFactory invalid keystore configuration, using fallback")
        .add("configured", configured)
        .add("path", path);
  }
  // The multimap runs from the lowest number up, so priority 10 is tried before 1000, and equal
  // priorities keep their order of registration. Each probe builds a temporary keystore that is
  // destroyed again before the next one.
  for (const auto& [priority, registration] : f->byPriority_) {
    std::unique_ptr<Keystore> ks(registration->factory ? registration->factory() : nullptr);
    if (ks && ks->isAvailable()) return registration;
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "KeystoreFactory keystore unavailable")
        .add("name", registration->name)
        .addInt("priority", priority);
  }
  QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_FATAL,
          "KeystoreFactory no keystore implementations registred and available");
  return nullptr;
}

// Builds a fresh instance, separate from the one used for probing. The choice is made again on
// each call, so a changed setting applies from the next call on.
Keystore* KeystoreFactory::getActiveKeystore() {
  Registration* r = getActiveRegistration();
  return r != nullptr && r->factory ? r->factory() : nullptr;
}

std::string KeystoreFactory::getActiveKeystoreType() {
  Registration* r = getActiveRegistration();
  return r != nullptr ? r->name : std::string();
}

// The type is not checked against the registered names. An unknown one is stored all the same, and
// getActiveRegistration then logs an error and falls back to priorities.
void KeystoreFactory::setActiveKeystoreType(const std::string& type) {
  ConfigUtils::setConfigValue(configFilePath(), "keystore", type);
}

// Bypasses both the setting and the availability probe; an unknown name gives null.
Keystore* KeystoreFactory::getSpecificKeystore(const std::string& name) {
  KeystoreFactory* f = getInstance();
  auto it = f->byName_.find(name);
  if (it == f->byName_.end() || !it->second->factory) return nullptr;
  return it->second->factory();
}
