// Peer public keys and the manager's certificate: files in the configuration
// folder that the daemon reads at any time. A file is trusted only once its
// content is checked against the HIT or digest the cache names, and what the
// manager sends is checked the same way before it replaces anything.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "map2/cache/M2Cache.h"
#include "map2/cache/M2SubscriptionTracker.h"
#include "map2/client/ClientLog.h"
#include "map2/client/M2Client.h"
#include "map2/conn/M2Connection.h"
#include "map2/conn/M2Message.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"

using m2client_detail::logsrc;

namespace {

constexpr char kPublicKeysChannel[] = "public_keys::attributes";
constexpr char kCertificatesChannel[] = "certificates::attributes";
constexpr FileUtils::ACCESSMODE kKeyFileMode = 0640;

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A peer's "hit" names its key file; text that is no HIT would name none.
bool isHitText(const std::string& hit) {
  in6_addr address;
  return inet_pton(AF_INET6, hit.c_str(), &address) == 1 && OSUtils::isHit(AF_INET6, &address);
}

// The file name of the key's HIT, empty when the PEM holds no key with one.
std::string keyFileNameOfPem(const std::string& publicKeyPem) {
  in6_addr hit;
  if (CryptoUtils::qvl_getHITFromPubkey(publicKeyPem, hit) < 0) return {};
  return M2Utils::makePeerPublicKeyFilename(IPAddress(hit).toString());
}

std::string keyFileName(const std::string& path) {
  const size_t slash = path.rfind(OSUtils::pathSeparator());
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Replaces `path` through a new file beside it and a rename, so a reader sees
// the old file or the whole new one. `fill` writes the new file's content.
template <class Fill>
bool replaceFile(const std::string& path, Fill fill) {
  std::string temp;
  FILE* file = FileUtils::makeUniqueFile(path, temp, kKeyFileMode);
  if (file == nullptr) return false;
  const bool filled = fill(file, temp);
  const bool closed = std::fclose(file) == 0;
  if (!filled || !closed || !FileUtils::moveFile(temp, path, true).is_success()) {
    FileUtils::removeFile(temp);
    return false;
  }
  return true;
}

bool replaceFileText(const std::string& path, const std::string& text) {
  return replaceFile(path, [&](FILE* file, const std::string&) {
    return std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
  });
}

bool replaceFileWithKey(const std::string& path, const CryptoUtils::PkeyPtr& key) {
  return replaceFile(
      path, [&](FILE*, const std::string& temp) { return CryptoUtils::writePEMFromPublicKey(key, temp); });
}

}  // namespace

bool M2Client::verifyPublicKeyPath(const std::string& hit, const std::string& path, bool useCache) {
  if (hit.empty()) return false;
  if (!isRegularFile(path)) {
    removeVerifiedPublicKey(hit);
    return false;
  }
  if (useCache) {
    qvl::ScopedLock lock(clientMutex);
    if (verifiedPublicKeys.count(hit) != 0) return true;
  }
  in6_addr derived;
  if (CryptoUtils::qvl_getHITFromPubkey(M2Utils::loadPublicKey(hit), derived) < 0) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Unable to verify public key, could not extract HIT")
        .add("hit", hit);
    return false;
  }
  // Text against text: a HIT written another way counts as a different one,
  // and the key is fetched again.
  if (IPAddress(derived).toString() != hit) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Unable to verify public key, HIT does not match").add("hit", hit);
    return false;
  }
  if (useCache) {
    qvl::ScopedLock lock(clientMutex);
    verifiedPublicKeys.insert(hit);
  }
  return true;
}

bool M2Client::verifyCertPath(const std::string& digest, const std::string& path, bool useCache) {
  if (digest.empty()) return false;
  if (!isRegularFile(path)) {
    qvl::ScopedLock lock(clientMutex);
    verifiedCertDigests.erase(digest);
    return false;
  }
  if (useCache) {
    qvl::ScopedLock lock(clientMutex);
    if (verifiedCertDigests.count(digest) != 0) return true;
  }
  if (M2Utils::getFingerprint(path) != digest) return false;
  if (useCache) {
    qvl::ScopedLock lock(clientMutex);
    verifiedCertDigests.insert(digest);
  }
  return true;
}

void M2Client::removeVerifiedPublicKey(const std::string& hit) {
  qvl::ScopedLock lock(clientMutex);
  verifiedPublicKeys.erase(hit);
}

void M2Client::getPeerPublicKey(const std::string& hit, const std::string& certDigest) {
  // Without this check an empty or malformed "hit" names the folder itself.
  if (!isHitText(hit)) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "Skipping peer whose hit is not a HIT").add("hit", hit);
    return;
  }
  const std::string path = M2Utils::makePeerPublicKeyPath(hit);
  if (verifyPublicKeyPath(hit, path, true)) return;

  const bool direct = hasDirigonCapability("public_keys");
  const std::string channel = direct ? kPublicKeysChannel : kCertificatesChannel;
  const std::string key = direct ? hit : certDigest;
  const std::string name = channel + "/" + key;
  if (subscriptionTracker.haveSubscription(name)) return;
  if (direct)
    QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "Requesting peer public key from Dirigon").add("hit", hit);
  else
    QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "Extracting peer public key from cert")
        .add("digest", certDigest)
        .add("hit", hit);
  subscriptionTracker.startFetch(name);
  const bool fromCert = !direct;
  const bool sent =
      connection != nullptr &&
      connection->get(
          channel, key, false, [this, fromCert, path](const M2Message* reply, const M2Message* request) {
            handleGetPubkeyOrCert(reply, request, fromCert, path, [this] { checkUpdatePolicyConfig(); });
          });
  // A request that never left has no reply to end it; left pending it would
  // hold the cache incomplete for good (a reset keeps fetches).
  if (!sent) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "get request not sent").add("channel", channel).add("key", key);
    subscriptionTracker.remove(name);
  }
}

void M2Client::getPeerPublicKeys(const std::set<std::string>& channels) {
  for (const std::string& channel : channels) {
    if (subscriptionTracker.getSubscriptionStatus(channel) != M2::Subscribed) continue;
    if (!M2Utils::match_channel_name(channel, "peer:", "", ":attributes")) continue;
    getPeerPublicKey(cache.getStringValue(channel, "hit"), cache.getStringValue(channel, "cert_digest"));
  }
  const std::string digest = cache.getStringValue("system::attributes", "cert_digest");
  const std::string rvmp = DeviceUtils::getConfigPath("rvmp.pem");
  if (!digest.empty() && !verifyCertPath(digest, rvmp, false) && !loadCertificate(digest, rvmp, true))
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "Failed to load Dirigon cert").add("digest", digest);
}

bool M2Client::loadCertificate(const std::string& digest, const std::string& path, bool resend,
                               const std::function<void()>& onDone) {
  const std::string name = std::string(kCertificatesChannel) + "/" + digest;
  if (subscriptionTracker.haveSubscription(name) || connection == nullptr ||
      !connection->isConnectedWithSession())
    return false;
  QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "getting dirigon key").add("digest", digest).add("path", path);
  subscriptionTracker.startFetch(name);
  const bool sent = connection->get(kCertificatesChannel, digest, resend,
                                    [this, path, onDone](const M2Message* reply, const M2Message* request) {
                                      handleGetPubkeyOrCert(reply, request, false, path, onDone);
                                    });
  // A resent request stays queued for the next session; only one that is
  // gone for good must not hold the cache.
  if (!sent && !resend) subscriptionTracker.remove(name);
  return sent;
}

namespace {

// What a get asked for, from its request; empty without one.
struct Asked {
  std::string channel;
  std::string key;
};

Asked askedOf(const M2Message* request) {
  Asked asked;
  const JsonHash* json = request != nullptr ? request->getJson() : nullptr;
  if (json != nullptr) {
    asked.channel = json->getStringValue("channel");
    asked.key = json->getStringValue("key");
  }
  return asked;
}

// Checks and stores one fetched value; false when it was refused or could not
// be written (each logged).
bool storeFetched(const Asked& asked, const std::string& value, bool fromCert, const std::string& path,
                  bool& refused) {
  refused = false;
  const size_t slash = path.rfind(OSUtils::pathSeparator());
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    if (!FileUtils::dirExists(dir)) FileUtils::makeDir(dir, 0750);
  }

  if (asked.channel == kCertificatesChannel) {
    // A certificate must be the one whose digest was asked for.
    std::string fingerprint;
    if (CryptoUtils::getFingerprint(value, fingerprint) != 0 || fingerprint != asked.key) {
      refused = true;
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Refusing certificate whose digest is not the one asked for")
          .add("digest", asked.key)
          .add("fingerprint", fingerprint)
          .add("path", path);
      return false;
    }
    if (!fromCert) return replaceFileText(path, value);
    CryptoUtils::PkeyPtr key = CryptoUtils::getPublicKeyFromCertPEM(value);
    if (!key) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "Could not extract public key from cert PEM").add("path", path);
      return false;
    }
    in6_addr hit;
    if (CryptoUtils::qvl_getHITFromPkey(key.get(), hit) < 0 ||
        M2Utils::makePeerPublicKeyFilename(IPAddress(hit).toString()) != keyFileName(path)) {
      refused = true;
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Refusing certificate of another peer")
          .add("digest", asked.key)
          .add("path", path);
      return false;
    }
    return replaceFileWithKey(path, key);
  }
  if (asked.channel == kPublicKeysChannel) {
    // The key file is named after the HIT asked for: the key must have it.
    if (keyFileNameOfPem(value) != keyFileName(path)) {
      refused = true;
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Refusing public key whose HIT is not the one asked for")
          .add("hit", asked.key)
          .add("path", path);
      return false;
    }
    return replaceFileText(path, value);
  }
  refused = true;
  QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Refusing get reply for an unknown channel")
      .add("channel", asked.channel)
      .add("path", path);
  return false;
}

}  // namespace

void M2Client::handleGetPubkeyOrCert(const M2Message* reply, const M2Message* request, bool fromCert,
                                     const std::string& path, const std::function<void()>& onDone) {
  const Asked asked = askedOf(request);
  // A reply of any kind ends the fetch, once handled: a later recalculation
  // may ask again, and no request nobody waits for holds the cache incomplete.
  auto endFetch = [&] {
    if (request != nullptr) subscriptionTracker.remove(asked.channel + "/" + asked.key);
  };
  if (reply == nullptr) {
    // Timed out, or lost with its connection: the connection deals with
    // that; a later recalculation asks again.
    QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "get request ended without a reply")
        .add("channel", asked.channel)
        .add("key", asked.key);
    endFetch();
    return;
  }
  const int status = reply->getStatus();
  if (status != M2_SUCCESS) {
    if (request != nullptr) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "get request failed")
          .add("channel", asked.channel)
          .add("key", asked.key)
          .add("error", M2Message::errorCodeToStr(static_cast<M2ErrorCode>(status)));
    } else {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "got M2 get error status - no request available")
          .add("err", M2Message::errorCodeToStr(static_cast<M2ErrorCode>(status)));
    }
    endFetch();
    if (connection != nullptr) connection->setErrorFlag(true);
    return;
  }
  const JsonHash* json = reply->getJson();
  if (json == nullptr) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "get request did not contain expected JSON hash")
        .add("channel", asked.channel);
    endFetch();
    if (connection != nullptr) connection->setErrorFlag(true);
    return;
  }
  const std::string channel = json->getStringValue("channel");
  const JsonHash* data = json->getObjectValue("data");
  if (channel.empty() || data == nullptr) {
    const JsonNode* raw = json->get("data");
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "missing data handleGetPubkeyOrCert status")
        .add("channel", channel)
        .add("data", raw != nullptr ? raw->toString() : std::string("NULL"));
    endFetch();
    if (connection != nullptr) connection->setErrorFlag(true);
    return;
  }

  // Only the member asked for is written: every member would land on the
  // one path, the last one winning.
  const JsonNode* value = request != nullptr ? data->get(asked.key) : nullptr;
  if (value != nullptr && value->asStringValue() != nullptr) {
    bool refused = false;
    if (!storeFetched(asked, value->getValue(), fromCert, path, refused)) {
      if (refused) ++refusedKeyFileCount;
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Error saving public key").add("path", path);
    }
  } else {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "get request missing expected data").add("channel", channel);
  }
  endFetch();
  if (!subscriptionTracker.havePendingSubscriptions() && cache.needRecalcSubscriptions())
    updateDynamicSubscriptions();

  const int full = manageCacheState(0, false);
  if (full != 0) sendConfigUpdates(full);
  if (onDone) onDone();
}

void M2Client::cleanupPeerPublicKeys() {
  std::set<std::string> hits;
  cache.collectValues("peer", "attributes", "hit", hits);
  std::set<std::string> wanted;
  for (const std::string& hit : hits) wanted.insert(M2Utils::makePeerPublicKeyFilename(hit));

  const std::string folder = DeviceUtils::getConfigPath("peer_public_keys");
  FileUtils::DirectoryContents contents(folder);
  if (contents.is_success()) {
    for (int i = 0; i < contents.files.size(); ++i) {
      const std::string& name = contents.files.fetch(i);
      if (wanted.count(name) == 0) FileUtils::removeFile(folder + OSUtils::pathSeparator() + name);
    }
  }

  qvl::ScopedLock lock(clientMutex);
  for (auto it = verifiedPublicKeys.begin(); it != verifiedPublicKeys.end();)
    it = hits.count(*it) != 0 ? std::next(it) : verifiedPublicKeys.erase(it);
}
