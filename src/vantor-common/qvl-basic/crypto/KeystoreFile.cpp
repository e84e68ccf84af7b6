/*
 * Implements the keystore that holds private keys as encrypted PEM files, and registers it under
 * the name "file" during static initialisation. generateKey writes a new RSA key and
 * getOpensslEvpPkey reads one back, both using the path from getOpensslKeyURI and the pass phrase
 * from DeviceUtils::getKeystorePassword. A changed pass phrase therefore makes earlier files
 * unreadable until they are written anew.
 */
#include "vantor-common/qvl-basic/crypto/KeystoreFile.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "vantor-common/qvl-basic/crypto/CryptoInternal.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"

namespace {
// Puts the process's file-creation mask back on every path.
class ScopedUmask {
 public:
  // umask() sets the new mask and returns the previous one in a single call. The mask belongs to
  // the whole process rather than to a thread, so keep the life of this object short.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
}  // namespace

// Lower numbers are tried first, so 1000 lets types registered with smaller numbers go ahead of
// this one, which reports itself as available at all times.
static KeystoreFactory::Registration __keystoreStaticRegistration_file("file", 1000,
                                                                       KeystoreFile::makeInstance);

KeystoreFile::KeystoreFile() {
  // Asks the OpenSSL library in use at run time, which can differ from the headers this was built
  // with.
  libraryVersion = OpenSSL_version(OPENSSL_VERSION);
  hardwareVersion = "built-in";
  firmwareVersion = "built-in";
}

Keystore* KeystoreFile::makeInstance() {
  return new KeystoreFile();
}

EVP_PKEY* KeystoreFile::getOpensslEvpPkey(const std::string& name) {
  const std::string path = getOpensslKeyURI(name);
  crypto_detail::FilePtr f(std::fopen(path.c_str(), "r"));
  if (!f) {
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Unable to open private key file")
        .add("file", path)
        .addErrno();
    return nullptr;
  }
  return crypto_detail::readPrivateKey(f.get(), DeviceUtils::getKeystorePassword());
}

bool KeystoreFile::generateKey(const std::string& name) {
  // The key is made before the file is opened, because O_TRUNC empties an existing file: a failed
  // generation leaves the old key in place.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(CryptoUtils::newRSAKey(2048));
  if (!key) return false;
  const std::string path = getOpensslKeyURI(name);
  ScopedUmask mask(077);
  // The mode given to open() counts only when the file is created. O_CLOEXEC keeps the descriptor
  // out of programs started by other threads in the meantime.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // An older file keeps its mode through the truncation; a key is for its owner only.
  if (fd < 0 || ::fchmod(fd, 0600) != 0) {
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Unable to open private key file")
        .add("file", path)
        .addErrno();
    // Closed only after the log entry, as close() could overwrite the errno that the entry
    // reports. A valid descriptor here means that fchmod was the call that failed.
    if (fd >= 0) ::close(fd);
    return false;
  }
  // Once fdopen succeeds the descriptor belongs to the stream and must not be closed separately.
  crypto_detail::FilePtr f(::fdopen(fd, "w"));
  if (!f) {
    ::close(fd);
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Unable to open private key file")
        .add("file", path)
        .addErrno();
    return false;
  }
  const std::string pass = DeviceUtils::getKeystorePassword();
  // An empty pass phrase counts as a failure, so no key is written under one. The flush brings out
  // write errors such as a full disk, which would otherwise surface only at closing, after success
  // had been reported.
  const bool written = !pass.empty() &&
                       PEM_write_PrivateKey(f.get(), key.get(), EVP_aes_256_cbc(),
                                            reinterpret_cast<const unsigned char*>(pass.data()),
                                            static_cast<int>(pass.size()), nullptr, nullptr) == 1 &&
                       std::fflush(f.get()) == 0;
  if (!written) {
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Failed to write private key file.");
    return false;
  }
  // The stream is still open here, but the flush above has already handed the whole key to the
  // file.
  OSUtils::privateKeyFilePostProcess(path);
  return true;
}
