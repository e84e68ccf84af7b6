// Loading at daemon start: the debugging switches, the wait for
// provisioning, the host identity (device key or the HA pair's key), the
// first model of the local peer; and the class-wide conversions between
// keys, host identities, HITs and LSIs.
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "hip/hip_identity.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/PluginLog.h"
#include "util/hip_conf.h"
#include "vantor-common/overlay/HAConfig.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/log/Logger.h"
#include "vantor-common/qvl-basic/net/NetworkUtils.h"
#include "vantor-common/qvl-basic/os/run_state.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

namespace {

using plugin_detail::logsrc;

// Brings the plug-in from an empty state to a usable identity and a model holding the local peer.
// loadCfg waits for the device's credentials, then loadIdentityFromPrivateKey derives the HIT and
// LSI through mkHIfromPkey and leaves the private key in my_host_id. The settings record must be
// in _hcfg before that, because hit2lsi takes the first LSI byte from it. The wait runs without
// the plug-in lock, everything that fills in the identity and the model with it. A return of -1
// from loadCfg means there is no identity to run with.
constexpr int kWaitingForEnrolment = 3;

// Nodes are single calloc blocks, as the daemon's free_hi_node expects of
// the one it takes over; a node of our own holds nothing but its key.
_hi_node* newNode() {
  // The zeroed block matters: mkHIfromPkey frees node->key before setting it, which is harmless
  // only for null or a real key.
  return static_cast<_hi_node*>(std::calloc(1, sizeof(_hi_node)));
}
// Drops the node's one reference to its key, then the block. The null test serves direct calls,
// since unique_ptr skips a null pointer by itself.
struct NodeRelease {
  void operator()(_hi_node* node) const {
    if (node == nullptr) return;
    EVP_PKEY_free(node->key);
    std::free(node);
  }
};

// Only the exact text "true" switches on; "True", "1" or a missing value leave it off.
bool switchOn(const std::string& key) {
  return ConfigUtils::getConfigValue(DeviceUtils::getConfigPath("vantor.conf"), key) == "true";
}

// The device id is needed in either case; the zerocert marker waives only the certificate.
bool provisioned(bool zerocert, bool quiet) {
  return DeviceUtils::verifyDeviceId(quiet) &&
         (zerocert || FileUtils::pathExists(DeviceUtils::getQVLDeviceCertPath()));
}

// The whole line has to match, so "ha_active=1" doesn't count. A missing file reads as not active.
bool haActiveInRunMode() {
  std::ifstream in(DeviceUtils::getStatePath("run_mode"));
  std::string line;
  while (std::getline(in, line))
    if (line == "ha_active") return true;
  return false;
}

// Why the key at `path` could not be loaded, in words an operator can act on.
std::string keyFailure(const std::string& path, const std::string& passPhrase) {
  std::ifstream in(path);
  if (!in) return std::strerror(errno);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return "the file is empty";
  const bool encrypted = text.find("ENCRYPTED") != std::string::npos;
  // Errors left over from the failed load would otherwise be mistaken for ones from this attempt.
  ERR_clear_error();
  // The memory BIO reads straight from text without copying, so text must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                BIO_free);
  EVP_PKEY* key =
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(passPhrase.c_str()))
          : nullptr;
  bool badDecrypt = false;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    if (reason != nullptr && std::strstr(reason, "bad decrypt") != nullptr) badDecrypt = true;
  }
  // The file and pass phrase are fine, so the fault lies in how the key store handles the key.
  if (key != nullptr) {
    EVP_PKEY_free(key);
    return "the key store could not use it";
  }
  // A wrong pass phrase is named as the cause only when OpenSSL reports a bad decrypt or none was
  // given; other encrypted files get the wider message below.
  if (encrypted && (badDecrypt || passPhrase.empty()))
    return "it cannot be decrypted with the pass phrase in \"keystore_passphrase\" (wrong pass phrase)";
  if (encrypted) return "it cannot be decrypted (wrong pass phrase or damaged file)";
  return "it holds no readable PEM private key (damaged or not a key)";
}

}  // namespace

// Takes the lock twice, with the wait for provisioning between the two. Returns 0 with identity
// and model in place, or -1 without a settings record, on shutdown during the wait, or when the
// identity can't be loaded.
int HipConfigPlugin::loadCfg(hip_conf* conf) {
  policy_cache.initialize(0);
  if (switchOn("policy_debug")) {
    policy_debug = true;
    policy_cache.debug = true;
  }
  if (switchOn("policy_debug_no_cache")) {
    policy_debug_no_cache = true;
    QVL_LOG(logsrc(), QVL_LOGLEVEL_NOTICE, "*** POLICY CACHE IS OFF! USE FOR DEBUG PURPOSES ONLY! ***");
  }
  if (conf == nullptr) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "ERROR: HCNF not set");
    return -1;
  }
  {
    qvl::ScopedLock guard(hipcfgmap_rwlock);
    // Set before any identity is loaded, so that LSIs get the configured prefix instead of the
    // default.
    _hcfg = conf;
    QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "Loading SSL functionality");
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  }

  std::unique_ptr<HAConfig> ha = HAConfig::loadHAConfig();
  const bool haMode = ha && ha->isComplete();

  const std::string zerocertPath = DeviceUtils::getConfigPath("zerocert");
  bool zc = FileUtils::pathExists(zerocertPath);
  // Without the lock: other threads may use the plug-in while we wait.
  if (!provisioned(zc, false)) {
    vn_set_g_state(kWaitingForEnrolment);
    QVL_LOG(logsrc(), QVL_LOGLEVEL_NOTICE, "Waiting for Velomar provisioning to complete ...");
    for (int attempt = 1;; ++attempt) {
      // Checked in each round, so that a daemon still waiting can be stopped.
      if (vn_is_g_state_exiting()) return -1;
      thread_sleep(1'000'000);
      // Looked up again because the marker may appear during the wait, and it changes what
      // provisioned() asks for.
      zc = FileUtils::pathExists(zerocertPath);
      // The first five rounds may log what is missing; from the sixth on the check is quiet, so a
      // long wait doesn't fill the log.
      if (provisioned(zc, attempt > 5)) break;
    }
  }

  qvl::ScopedLock guard(hipcfgmap_rwlock);
  my_uid = DeviceUtils::getQTF_UID();
  if (zc || FileUtils::pathExists(DeviceUtils::getQVLDeviceCertPath())) {
    // An empty path selects the key store's device key. The HIT follows from the key, so two
    // devices with the same ha.key have the same HIT.
    const std::string keyPath = haMode ? DeviceUtils::getConfigPath("ha.key") : std::string();
    if (loadIdentityFromPrivateKey(keyPath, "") != 0) return -1;
  }
  // Catches the case where the block above was skipped and no identity was loaded; a model without
  // these addresses would be useless.
  if (my_hit.addressFamily() == 0 || my_lsi.addressFamily() == 0) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Empty HIT/LSI")
        .add("_HIT", my_hit.toString())
        .add("_LSI", my_lsi.toString());
    return -1;
  }
  DeviceUtils::setLSI(my_lsi.toString());
  overlay_config = std::make_shared<M2OverlayConfig>(my_uid, my_hit.toString(), my_lsi.toString());
  if (haMode) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "configuring HIP in HA mode");
    // 0 is primary, 1 secondary, and -1 neither; with -1 the local peer gets no HA block below.
    ha_role = ha->isPrimary() ? 0 : ha->isSecondary() ? 1 : -1;
    ha_active = haActiveInRunMode();
    if (ha_role != -1 && overlay_config->localPeer) {
      auto block = std::make_unique<M2PeerHA>();
      block->pubkey = ha->getPubKey();
      block->hit = my_hit;
      block->lsi = my_lsi;
      overlay_config->localPeer->ha = std::move(block);
      QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "Updating initial config for local peer for HA")
          .add("HA HIT", my_hit.toString())
          .add("LSI", my_lsi.toString());
    }
    ha.reset();
  }
  QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "max policy cache size")
      .addInt("max", static_cast<long>(policy_cache.maxEntries()));
  clearPolicyCache("loadCfg");
  externalizePeers();
  externalizeHipConfig();
  // Cleared last, so that the initial load doesn't count as a change and handleDeltaConfig has
  // nothing to announce until an update sets it.
  config_changed = false;
  return 0;
}

// All steps that can fail come before the first member is changed, so on -1 an identity loaded
// earlier stays whole.
int HipConfigPlugin::loadIdentityFromPrivateKey(const std::string& keyPath, const std::string& passPhrase) {
  EVP_PKEY* key = CryptoUtils::getPrivateKey(keyPath, passPhrase);
  if (key == nullptr) {
    // An empty path is the key store's device key, under its own pass phrase.
    const std::string path =
        std::filesystem::path(keyPath.empty() ? DeviceUtils::getQVLPrivateKeyPath() : keyPath)
            .lexically_normal();
    const std::string phrase = keyPath.empty() ? DeviceUtils::getKeystorePassword() : passPhrase;
    const std::string line = "Cannot load the device key " + path + ": " + keyFailure(path, phrase);
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, line.c_str());
    // The daemon cannot start without it.
    logger_note_start_failure(line);
    return -1;
  }
  // Ours until my_host_id takes it.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(key, EVP_PKEY_free);
  const CryptoUtils::PkeyPtr pub = CryptoUtils::getPublicKeyFromPrivateKey(key);
  if (!pub) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Error getting public key");
    return -1;
  }
  // A scratch node holding only the public key, used to derive the addresses; it frees itself on
  // each return.
  std::unique_ptr<_hi_node, NodeRelease> tmp(newNode());
  if (!tmp || mkHIfromPkey(pub.get(), tmp.get()) < 0) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Error creating host identity from public key");
    return -1;
  }
  _hi_node* node = newNode();
  if (node == nullptr) return -1;
  my_hit = IPAddress(tmp->hit);
  my_lsi = IPAddress(tmp->lsi);
  QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "Loading identity from private key")
      .add("_HIT", my_hit.toString())
      .add("_LSI", my_lsi.toString());
  node->hit = tmp->hit;
  node->lsi = tmp->lsi;
  const std::string name = my_hit.toString();
  std::snprintf(node->name, 255, "%s", name.c_str());
  node->name_len = static_cast<int32_t>(std::strlen(node->name));
  node->algorithm = tmp->algorithm;
  node->r1_gen_count = 10;
  // From here the node owns the private key and unique_ptr no longer frees it. No failing step
  // follows, so it can't get lost.
  node->key = owned.release();
  // An identity from an earlier load the daemon never took would leak.
  if (my_host_id != nullptr) NodeRelease()(my_host_id);
  my_host_id = node;
  return 0;
}

// Fills a node from an RSA or DSA key and refuses other types. On success the node holds its own
// reference to the key, so the caller still frees its own. On a late failure the node may already
// have the key, so it has to be released like a complete one.
int hipCfg::mkHIfromPkey(EVP_PKEY* key, _hi_node* node) {
  if (node == nullptr) return -1;
  if (key == nullptr) {
    node->algorithm = HI_ALG_UNKNOWN;
    return -1;
  }
  int size = 0;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      node->algorithm = HI_ALG_RSA;
      // For RSA this is in bytes, 256 for a 2048-bit key. It goes only into the name, as in
      // "gw-256" for a host called gw.
      size = EVP_PKEY_get_size(key);
      break;
    case EVP_PKEY_DSA:
      node->algorithm = HI_ALG_DSA;
      size = 1024;
      break;
    default:
      node->algorithm = HI_ALG_UNKNOWN;
      return -1;
  }
  // The new reference comes first: if the node already holds this same key, freeing it first could
  // destroy it.
  EVP_PKEY_up_ref(key);
  EVP_PKEY_free(node->key);
  node->key = key;
  in6_addr hit{};
  if (CryptoUtils::qvl_getHITFromPkey(key, hit) != 0) {
    QVL_LOG(plugin_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Error generating HIT");
    return -1;
  }
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, &hit, text, sizeof text) == nullptr) {
    QVL_LOG(plugin_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "Error generating HIT! Do you have the IPv6 protocol installed?");
    return -1;
  }
  node->hit = hit;
  in_addr lsi{};
  hit2lsi(&lsi, &hit);
  char lsiText[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &lsi, lsiText, sizeof lsiText) == nullptr) {
    QVL_LOG(plugin_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Error generating LSI from HIT");
    return -1;
  }
  node->lsi = lsi;
  char host[239];
  if (gethostname(host, sizeof host) != 0) std::snprintf(host, sizeof host, "default");
  // gethostname may leave a cut-off name without a terminator.
  host[sizeof host - 1] = '\0';
  std::snprintf(node->name, sizeof node->name, "%s-%d", host, size);
  node->name_len = static_cast<int32_t>(std::strlen(node->name));
  return 0;
}

// Derives the HIT from the key each time and ignores the one stored in the node. Returns 0 or -1.
int hipCfg::hi_to_hit(const _hi_node* node, in6_addr* hit) {
  if (node == nullptr) {
    QVL_LOG(plugin_detail::logsrc(), QVL_LOGLEVEL_ERROR, "hi_to_hit(): NULL hi");
    return -1;
  }
  if (hit == nullptr || node->key == nullptr) return -1;
  return CryptoUtils::qvl_getHITFromPkey(node->key, *hit) == 0 ? 0 : -1;
}

// Puts the prefix byte before the last three bytes of the HIT: with prefix 1 and a HIT ending in
// 0a 0b 0c the LSI is 1.10.11.12. HITs that agree in those three bytes share an LSI. The result is
// 0 even for null arguments, which leave the output unwritten.
int hipCfg::hit2lsi(in_addr* lsi, const in6_addr* hit) {
  if (lsi == nullptr || hit == nullptr) return 0;
  // Before loading there is no settings record: the daemon's default 1/8.
  const uint8_t first =
      _hcfg != nullptr ? reinterpret_cast<const uint8_t*>(&_hcfg->lsi_prefix.s_addr)[0] : uint8_t{1};
  auto* bytes = reinterpret_cast<uint8_t*>(&lsi->s_addr);
  bytes[0] = first;
  bytes[1] = hit->s6_addr[13];
  bytes[2] = hit->s6_addr[14];
  bytes[3] = hit->s6_addr[15];
  return 0;
}

// The buffer must hold INET6_ADDRSTRLEN characters; no size is passed to check it. Failure is 1
// here, not -1.
int hipCfg::hit2hitstr(char* buffer, const in6_addr* hit) {
  if (buffer == nullptr || hit == nullptr) return 1;
  return inet_ntop(AF_INET6, hit, buffer, INET6_ADDRSTRLEN) == nullptr ? 1 : 0;
}

// Writes at most n bytes and returns how many it wrote: "0x1aff" with n 2 gives 1a ff and 2. The
// early length test counts the characters of the text, prefix included.
int hipCfg::hex_to_bin(const char* text, char* buffer, int n) {
  if (text == nullptr || buffer == nullptr) return -1;
  int len = static_cast<int>(std::strlen(text));
  if (n > len) return -1;
  if (text[0] == '0' && text[1] == 'x') {
    text += 2;
    len -= 2;
  }
  if (len <= 0 || n <= 0) return 0;
  static const char lower[] = "0123456789abcdef";
  static const char upper[] = "0123456789ABCDEF";
  auto digit = [](char c) {
    // strchr also finds the terminating zero, which would otherwise pass as a digit of value 16.
    if (c == '\0') return -1;
    if (const char* p = std::strchr(lower, c)) return static_cast<int>(p - lower);
    if (const char* p = std::strchr(upper, c)) return static_cast<int>(p - upper);
    return -1;
  };
  int j = 0;
  for (int i = 0; i < len && j < n; i += 2) {
    // An odd digit at the end fails only if it is reached: "abc" gives -1 with n 2, but 1 with n
    // 1. Bytes written before that stay in the buffer.
    if (text[i + 1] == '\0') {
      std::fprintf(stderr, "Binary conversion failed %c\n", text[i]);
      return -1;
    }
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    // A pair with a non-hex character is skipped whole, so "1g2b" with n 2 writes just 2b and
    // returns 1.
    if (hi < 0 || lo < 0) continue;
    buffer[j++] = static_cast<char>(hi * 16 + lo);
  }
  return j;
}

int hipCfg::addr_to_str(const sockaddr* address, char* buffer, int size) {
  return network_utils_addr_to_str(address, buffer, size);
}
