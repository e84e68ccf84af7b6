/*
 * Opens a stream socket to a manager, plain or under TLS, and moves bytes over it without
 * blocking. Connecting by host name resolves it and tries the addresses in turn; each try makes a
 * socket, usually bound to an underlay link, and then runs the handshake when TLS is asked for.
 * state_ carries the outcome from one step to the next, so callers look at it and not only at the
 * descriptor. After that, read and write go on until the socket would block and tell the caller
 * through `wait` what to poll for. The connections share one SSL context, guarded by ctxMutex,
 * built when first needed and dropped by resetSSL.
 */
#include "map2/conn/DirigonConnection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "map2/conn/M2Connection.h"
#include "map2/feature/interfaces/DNSCacheFeature.h"
#include "map2/feature/interfaces/LinkManagerFeature.h"
#include "map2/feature/interfaces/ProvisioningFeature.h"
#include "vantor-common/conn/ConnLog.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/crypto/Keystore.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/dns/DNSResolv.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"

using m2conn_detail::agentLogsrc;

namespace {

// Used unless the configuration file sets ssl_ciphers. In OpenSSL such a list governs TLS 1.2 and
// below; the TLS 1.3 suites keep the library's defaults.
const char kDefaultCiphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";

qvl::Mutex ctxMutex;
// Null before the first build, after a failed one and after resetSSL; in each case the next
// initSSL builds again.
SSL_CTX* sharedCtx GUARDED_BY(ctxMutex) = nullptr;

// Every wait of every connection ends within a second of the main
// connection starting to shut down.
bool dirigonShutdownCheckCallback() {
  return M2Connection::current()->isShutDown();
}

// Peeks at the oldest error and leaves it in the thread's queue, so callers clear the queue once
// they have logged the text. Empty when nothing is queued.
std::string firstSslError() {
  unsigned long code = ERR_peek_error();
  if (code == 0) return std::string();
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

// Why the manager's certificate was refused; empty when it was not the
// certificate that failed the handshake.
std::string certificateRefusal(const SSL* ssl) {
  if (ssl == nullptr) return std::string();
  const long result = SSL_get_verify_result(ssl);
  switch (result) {
    case X509_V_OK:
      return std::string();
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      // The codes above are different ways for a chain not to end at a trusted CA, so they share
      // one text in the log.
      return "unknown CA";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "not yet valid";
    default:
      return X509_verify_cert_error_string(result);
  }
}

bool isLoopback(const SockAddr& address) {
  IPAddress ip = address.getIP();
  if (ip.addressFamily() == AF_INET) return ip.bytes()[0] == 127;
  if (ip.addressFamily() != AF_INET6) return false;
  static const uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.bytes(), kLoop6, 16) == 0) return true;
  return std::memcmp(ip.bytes(), kMapped, 12) == 0 && ip.bytes()[12] == 127;
}

// Read when a context is built, so an edited value takes effect only after resetSSL has dropped
// the shared context.
std::string cipherList() {
  const std::string path = DeviceUtils::getDefaultConfigFullName();
  ConfigUtils::Values values;
  if (!path.empty() && FileUtils::fileExists(path) && ConfigUtils::getConfig(path, values, '=')) {
    auto it = values.find("ssl_ciphers");
    if (it != values.end()) return it->second;
  }
  return kDefaultCiphers;
}

// Builds the context under ctxMutex; null on failure, nothing left behind.
SSL_CTX* buildContext() {
  const bool zeroCert = PluggableFeature<ProvisioningFeatureInterface>::getWrapper(
      &ProvisioningFeatureInterface::isZeroCertMode)();
  const std::string certPath = DeviceUtils::getMapDeviceCertPath();
  if (!zeroCert && !FileUtils::fileExists(certPath)) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_TRACE, "device identity not configured - will retry M2 connection");
    return nullptr;
  }
  std::unique_ptr<Keystore> keystore(KeystoreFactory::getActiveKeystore());
  if (keystore == nullptr || !keystore->isAvailable()) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "Could not initialize keystore object");
    return nullptr;
  }
  // Must come first: OpenSSL settles once per process whether to load openssl.cnf, and
  // OPENSSL_init_ssl below would otherwise load it.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

  // Owns the context until release() at the end, so each early return below frees a
  // half-configured one.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (ctx == nullptr) {
    ERR_print_errors_fp(stderr);
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_SSLv3);
  // Managers still present certificates signed with SHA-1; the manager's
  // identity is checked by its HIT at session start, not by the chain alone.
  const int oldLevel = SSL_CTX_get_security_level(ctx.get());
  if (oldLevel > 0) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG,
            "M2Connection setting SSL default security level to allow SHA-1 certificate signatures")
        .addInt("old_sec_level", oldLevel)
        .addInt("new_sec_level", 0);
    SSL_CTX_set_security_level(ctx.get(), 0);
  }
  const std::string ciphers = cipherList();
  // Fails only when not one cipher in the list can be used; a single unknown name is skipped.
  if (SSL_CTX_set_cipher_list(ctx.get(), ciphers.c_str()) != 1) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "failed to configure acceptable ciphers")
        .add("ciphers", ciphers);
    // The error queue belongs to the thread, not to this context. An entry left here would surface
    // in a later SSL_get_error on some other connection.
    ERR_clear_error();
    return nullptr;
  }
  if (zeroCert) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG,
            "Setting up SSL Context without TLS client auth (zerocert mode)");
  } else {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "M2Connection using certificate").add("name", certPath);
    if (SSL_CTX_use_certificate_file(ctx.get(), certPath.c_str(), SSL_FILETYPE_PEM) != 1) {
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_FATAL, "failed to load certificate key").add("certfile", certPath);
      ERR_clear_error();
      return nullptr;
    }
  }
  // The key is loaded in zero-cert mode too, although no certificate goes with it there. This call
  // hands over a reference that must be freed below.
  EVP_PKEY* key = keystore->getOpensslEvpPkey(DeviceUtils::getMapPrivateKeyFilename());
  keystore.reset();
  if (key == nullptr) {
    // Without an OpenSSL error the key store found no key and has said why
    // itself: an empty fatal line would only add noise.
    const std::string error = firstSslError();
    QVL_LOG(agentLogsrc(), error.empty() ? QVL_LOGLEVEL_DEBUG : QVL_LOGLEVEL_FATAL,
            "failed to load private key!")
        .add("error", error);
    ERR_clear_error();
    return nullptr;
  }
  // As the certificate was loaded first, this also fails when the key does not belong to it.
  const int used = SSL_CTX_use_PrivateKey(ctx.get(), key);
  EVP_PKEY_free(key);  // the context holds its own reference
  if (used != 1) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_FATAL, "failed to set private key in SSL context!")
        .add("error", firstSslError());
    ERR_clear_error();
    return nullptr;
  }
  // With no callback OpenSSL's own verdict stands: a chain that does not verify fails the
  // handshake, and certificateRefusal reads the reason from the session.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Leaves room for up to three intermediates between the manager's certificate and the trusted
  // root.
  SSL_CTX_set_verify_depth(ctx.get(), 3);
  const std::string caPath = DeviceUtils::getConfigPath("ca-certs");
  // The path is a directory that OpenSSL searches by hashed file names while it checks a chain.
  // Success here therefore does not show that it holds a CA.
  if (SSL_CTX_load_verify_locations(ctx.get(), nullptr, caPath.c_str()) != 1) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_FATAL, "failed to set trusted CAs");
    ERR_clear_error();
    return nullptr;
  }
  return ctx.release();
}

}  // namespace

// The callback may be empty: read then still drains the socket but drops the bytes.
DirigonConnection::DirigonConnection(DataCallback callback) : callback_(std::move(callback)) {}

DirigonConnection::~DirigonConnection() {
  freeSession();
}

// Frees the session but leaves the descriptor open, because SSL_set_fd does not take ownership of
// it. A repeated call finds null and does nothing.
void DirigonConnection::freeSession() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  ssl_ = nullptr;
}

// Returns the shared context without adding a reference, so the caller must not free it. A failure
// is not remembered: a device that gets its certificate later succeeds on a later attempt. The
// lock is held for the whole build, so two connections cannot both build one.
SSL_CTX* DirigonConnection::initSSL() {
  qvl::ScopedLock lock(ctxMutex);
  if (sharedCtx == nullptr) sharedCtx = buildContext();
  return sharedCtx;
}

// Makes the next initSSL read certificate, key, ciphers and CA path afresh. Only this object's
// session ends; those of other connections run on with the old context, which goes away with the
// last of them.
void DirigonConnection::resetSSL() {
  freeSession();
  qvl::ScopedLock lock(ctxMutex);
  // Sessions made from it hold their own reference.
  if (sharedCtx != nullptr) SSL_CTX_free(sharedCtx);
  sharedCtx = nullptr;
}

// Returns the descriptor of the first address that connects, or kNoSocket. A literal address skips
// DNS; a name is first looked up without naming a link, then link by link until one gives an
// answer.
int DirigonConnection::connect(const std::string& host, int port, bool tls) {
  std::vector<IPAddress> addresses;
  IPAddress literal(host);
  bool found = false;
  if (literal.isValid()) {
    addresses.push_back(literal);
    found = true;
  } else {
    // Keeps the warning below from reporting the failure of an earlier look-up.
    DNSResolv::clearLastFailure();
    std::vector<IPAddress> asked;
    bool queried = false;
    auto query = PluggableFeature<DNSCacheFeatureInterface>::getWrapper(&DNSCacheFeatureInterface::query);
    // A query can succeed with an empty list, which counts as not found here.
    found = query(host, addresses, false, 0, nullptr, std::string(), nullptr) && !addresses.empty();
    if (!found) {
      const M2Connection::UnderlaySources table = M2Connection::current()->getSSourceAddrInfo();
      for (const auto& [priority, sources] : table) {
        // Index 0 is the link's IPv4 source and 1 its IPv6 source, the same order
        // createSocketConnection uses for its slot.
        for (int i = 0; i < 2 && !found; ++i) {
          const M2Connection::SourceAddrInfo& source = sources[i];
          if (!source.address.isValid()) continue;
          const unsigned short family = i == 0 ? AF_INET : AF_INET6;
          std::vector<IPAddress> servers;
          PluggableFeature<LinkManagerFeatureInterface>::getWrapper (
              &LinkManagerFeatureInterface::getDNSServers)(source.interfaceName, family, servers);
          std::string serverText;
          for (const IPAddress& server : servers)
            serverText += (serverText.empty() ? "" : ",") + server.toString();
          QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "DirigonConnection::connect() - query host")
              .add("host", host)
              .add("source_addr", source.address.toString())
              .add("bind_ifname", source.interfaceName)
              .add("dns_srv", serverText)
              .add("fam", i == 0 ? "AF_INET" : "AF_INET6");
          // Links may share a DNS server; the warning names each one once.
          for (const IPAddress& server : servers)
            if (std::find(asked.begin(), asked.end(), server) == asked.end()) asked.push_back(server);
          queried = true;
          found = query(host, addresses, true, family, &servers, source.interfaceName, &source.address) &&
                  !addresses.empty();
        }
        if (found) break;
      }
    }
    if (!found) {
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "M2 connect: no such host").add("host", host);
      // Without an underlay address nothing was asked: "no suitable link"
      // says so already. A look-up ended by the connection's shut-down saw
      // nothing worth a warning. The servers are the link's when it has
      // some, else those the resolver read from /etc/resolv.conf.
      if (queried && !DNSResolv::stopRequested()) {
        const DNSResolv::Failure failure = DNSResolv::lastFailure();
        // Only a DNS cache that is not running asks nobody and says nothing.
        m2conn_detail::logLookupFailure(
            "Manager host not found", host, asked.empty() ? failure.servers : asked,
            asked.empty() && failure.noResolvConf,
            failure.outcome.empty() ? "not looked up (no DNS cache)" : failure.outcome);
      }
      return kNoSocket;
    }
  }
  std::string joined;
  for (const IPAddress& a : addresses) joined += (joined.empty() ? "" : ",") + a.toString();
  QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "M2 connect: resolved host").add("ip(s)", joined);
  // Addresses are tried in the order the resolver gave them. A failed one costs its full connect
  // and handshake time before the next gets its turn.
  for (const IPAddress& a : addresses) {
    if (!a.isValid()) {
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "M2 connect: resolved returned invalid IP");
      continue;
    }
    int fd = connect(SockAddr(a, port), tls);
    if (fd != kNoSocket) return fd;
  }
  return kNoSocket;
}

// Runs at most two passes. The first uses the normal segment size; if TCP connects but the
// handshake fails, safeMss becomes true and the second makes a new socket with small segments.
// Large handshake records can vanish on a path whose MTU is misjudged while the small packets of
// the TCP connect still pass. A failure of the TCP connect itself is not repeated.
int DirigonConnection::connect(const SockAddr& address, bool tls) {
  bool safeMss = false;
  for (;;) {
    int fd = createSocketConnection(address, tls, safeMss);
    if (state_ != SSL_STATE_CONNECTED) {
      if (state_ == SSL_STATE_PLAIN && !tls) {
        QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_NOTICE, "Creating new non-SSL connection");
        return fd;
      }
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "M2Connection connect failed")
          .add("addr", address.toString())
          .addInt("sock_fd", fd)
          .addInt("ssl_state", state_);
      return kNoSocket;
    }
    doSSLHandshake();
    if (state_ != SSL_STATE_SECURE) {
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "SSL handshake failed")
          .add("addr", address.toString())
          .add("safe_mss", safeMss);
      // Must be read before freeSession, as the verify result is stored in the session.
      const std::string refused = certificateRefusal(ssl_);
      freeSession();
      if (socket_ != kNoSocket) OSUtils::closesocket(socket_);
      socket_ = kNoSocket;
      // A handshake that fails may be a path-MTU problem: once more with a
      // small segment size.
      if (safeMss || address.addressFamily() == AF_UNIX) {
        // A refused certificate also goes through the second pass. Logging it only on the last one
        // gives one line per address instead of two.
        if (!refused.empty()) m2conn_detail::logTrustFailure(address.toString(), refused);
        return kNoSocket;
      }
      safeMss = true;
      continue;
    }
    if (safeMss)
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "Path MTU discovery issue detected")
          .add("addr", address.toString());
    return fd;
  }
}

// Makes one non-blocking socket per usable underlay link, in table order, until a connect
// succeeds. Success sets state_ to CONNECTED (TLS still to come) or PLAIN and fills socket_ and
// both addresses; a socket whose connect failed is closed before the next link is tried.
int DirigonConnection::createSocketConnection(const SockAddr& address, bool tls, bool safeMss) {
  tls_ = tls;
  if (tls && initSSL() == nullptr) {
    if (DeviceUtils::isProvisioned())
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "failed to initialize SSL context");
    else
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_INFO, "Velomar is unprovisioned");
    return kNoSocket;
  }
  // The early returns below leave this state, which connect takes as a failure.
  state_ = SSL_STATE_CLOSED;
  const M2Connection::UnderlaySources table = M2Connection::current()->getSSourceAddrInfo();
  const bool local = address.addressFamily() == AF_UNIX;
  // A plain connection over IP needs a valid local HIT. It is derived from the private key once
  // and kept for later attempts.
  if (!tls && !local && !localHit_.isValid()) {
    if (CryptoUtils::qvl_getHITFromPrivkey(localHit_) != 0 || !localHit_.isValid()) {
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "M2 connect: can't determine valid local HIT");
      return kNoSocket;
    }
  }
  if (!address.isValid()) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_TRACE, "M2 connect: skipping invalid address");
    return kNoSocket;
  }
  // Loopback and Unix-domain peers are not reached through an underlay link, so a socket bound to
  // one could not get to them.
  const bool unbound = local || isLoopback(address);
  const int slot = address.addressFamily() == AF_INET6 ? 1 : 0;
  auto next = table.begin();
  for (;;) {
    std::string ifname;
    // Links without an interface for this address family are passed over. Take an IPv6 peer and
    // two links of which only the second has IPv6: slot 1 of the first is empty, so the second is
    // used at once. With an empty table the socket stays unbound and ordinary routing picks the
    // way.
    if (!unbound && !table.empty()) {
      while (next != table.end() && next->second[slot].interfaceName.empty()) ++next;
      if (next == table.end()) return kNoSocket;
      ifname = next->second[slot].interfaceName;
      // Moved on already, so the end test at the bottom of the loop asks whether another link is
      // left.
      ++next;
    }
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_TRACE, "M2 connect: trying")
        .add("addr", address.toString())
        .add("bind_if", ifname);
    int fd = ::socket(address.addressFamily(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "M2 connect:  cannot create socket")
          .addInt("af_family", address.addressFamily())
          .addSocketErrno();
      return kNoSocket;
    }
    if (safeMss && !local) {
      int mss = address.addressFamily() == AF_INET6 ? kSafeMss6 : kSafeMss4;
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "M2 connect: setting safe MSS").addInt("mss", mss);
      // Has to precede connect, because the segment size is announced in the SYN.
      if (::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof(mss)) != 0) {
        QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "M2 connect: cannot set MSS")
            .addInt("mss", mss)
            .addErrno();
        OSUtils::closesocket(fd);
        return kNoSocket;
      }
    }
    if (!ifname.empty()) {
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "M2 connect: binding socket").add("interface", ifname);
      // A failed bind is only logged; the attempt goes on over ordinary routing.
      if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(), ifname.size()) != 0)
        QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "M2 connect: failed to bind")
            .add("interface", ifname)
            .addErrno();
    }
    // Makes connect return at once, so that the wait can be bounded by connectTimeout_ and cut
    // short at shut-down.
    if (OSUtils::setSocketNonblocking(fd) < 0) {
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "M2 connect: cannot set to nonblocking");
      OSUtils::closesocket(fd);
      return kNoSocket;
    }
    int rc = ::connect(fd, address.getSA(), address.getSAlen());
    int err = rc == 0 ? 0 : errno;
    // EINPROGRESS is the normal answer of a non-blocking TCP connect; the real outcome follows
    // through SO_ERROR.
    if (rc != 0 && err != EAGAIN && err != EINPROGRESS) {
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "M2 connect: connect() syscall returned non-zero")
          .add("address", address.toString())
          .addInt("error", err);
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "M2 connect: connect() failed")
          .addInt("rc", rc)
          .add("err", std::strerror(err))
          .add("addr", address.toString());
      state_ = SSL_STATE_FAILED;
    } else {
      PollState ready = pollSocketIO(fd, OSUtils::kPollWrite, connectTimeout_);
      // Writable says only that the connect attempt has ended. SO_ERROR tells how: 0 for success,
      // or for instance ECONNREFUSED.
      if ((ready & OSUtils::kPollWrite) != 0) {
        int soError = 0;
        socklen_t len = sizeof(soError);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
          // Still 0 means that getsockopt itself failed, so its errno is reported instead.
          if (soError == 0) soError = errno;
          QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "M2 connect: getsockopt(SO_ERROR) returned error")
              .addInt("err", soError)
              .add("err string", std::strerror(soError))
              .add("interface", ifname)
              .add("addr", address.toString());
          state_ = SSL_STATE_FAILED;
        } else {
          QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_TRACE, "M2 connect: socket connection successful")
              .add("addr", address.toString());
          state_ = tls ? SSL_STATE_CONNECTED : SSL_STATE_PLAIN;
        }
      } else if (ready == OSUtils::kPollTimeout) {
        QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "M2 connect: connect() timed out")
            .add("addr", address.toString());
        // connect treats CLOSED and FAILED alike; the difference shows only in its log line.
        state_ = SSL_STATE_CLOSED;
      } else {
        state_ = SSL_STATE_FAILED;
      }
    }
    if (state_ == SSL_STATE_CONNECTED || state_ == SSL_STATE_PLAIN) {
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "M2 connect: connection successful").addInt("socket", fd);
      socket_ = fd;
      sockaddr_storage ss{};
      socklen_t len = sizeof(ss);
      // Cleared first so that a failed query leaves an empty address and not that of the previous
      // connection.
      localAddress_.clear();
      peerAddress_.clear();
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) localAddress_ = SockAddr(ss);
      ss = {};
      len = sizeof(ss);
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) peerAddress_ = SockAddr(ss);
      return fd;
    }
    OSUtils::closesocket(fd);
    if (unbound || next == table.end()) return kNoSocket;
  }
}

// Needs a connected socket_ and ends in SECURE or FAILED. The time limit applies to each wait, so
// a slow handshake with several round trips may take longer than connectTimeout_ in all.
void DirigonConnection::doSSLHandshake() {
  freeSession();
  {
    // Looks at sharedCtx again under the lock, since another connection's resetSSL may have
    // dropped it after initSSL. SSL_new then takes a reference of its own.
    qvl::ScopedLock lock(ctxMutex);
    if (sharedCtx != nullptr) ssl_ = SSL_new(sharedCtx);
  }
  if (ssl_ == nullptr || SSL_set_fd(ssl_, socket_) != 1) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "error attaching file descriptor to SSL ctx");
    ERR_clear_error();
    state_ = SSL_STATE_FAILED;
    return;
  }
  for (;;) {
    // Calling it again on the same session resumes the handshake where it stopped.
    int rc = SSL_connect(ssl_);
    if (rc > 0) {
      state_ = SSL_STATE_SECURE;
      return;
    }
    int err = SSL_get_error(ssl_, rc);
    PollState wanted = err == SSL_ERROR_WANT_READ    ? OSUtils::kPollRead
                       : err == SSL_ERROR_WANT_WRITE ? OSUtils::kPollWrite
                                                     : 0;
    if (wanted == 0) {
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "M2Connection::doSSLHandshake failed")
          .add("error", firstSslError());
      ERR_clear_error();
      state_ = SSL_STATE_FAILED;
      return;
    }
    // A missing bit means that the wait timed out, failed or was ended by the shut-down check.
    if ((pollSocketIO(wanted, connectTimeout_) & wanted) == 0) {
      state_ = SSL_STATE_FAILED;
      return;
    }
  }
}

// Hands everything available to the callback in chunks that are valid only during the call. True
// means the socket would block and `wait` names the event to poll for; false means the connection
// is over, with state_ CLOSED if the peer ended it and FAILED on an error.
bool DirigonConnection::read(PollState& wait) {
  return tls_ ? sslRead(wait) : plainRead(wait);
}

bool DirigonConnection::plainRead(PollState& wait) {
  // Must hold at least kReadChunk bytes; sslRead has the same need.
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(socket_, buffer, kReadChunk, 0);
    if (n > 0) {
      if (callback_) callback_(buffer, static_cast<unsigned>(n), userData_);
      continue;
    }
    if (n == 0) {
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "plainRead(): connection closed by server");
      state_ = SSL_STATE_CLOSED;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait = OSUtils::kPollRead;
      return true;
    }
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "plainRead received error, closing connection")
        .addSocketErrno();
    state_ = SSL_STATE_FAILED;
    return false;
  }
}

bool DirigonConnection::sslRead(PollState& wait) {
  char buffer[4096];
  if (ssl_ == nullptr) {
    state_ = SSL_STATE_FAILED;
    return false;
  }
  for (;;) {
    // SSL_get_error consults the thread's error queue, so a stale entry could turn a plain "try
    // again" into a fatal error and end a working connection. Both branches empty the queue; the
    // first also logs each entry.
    if (ERR_peek_error() != 0) {
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_NOTICE,
              "M2Connection::sslRead outstanding OpenSSL errors left in error queue");
      if (agentLogsrc()->would_send(QVL_LOGLEVEL_TRACE, __FILE__, __LINE__)) {
        while (unsigned long code = ERR_get_error()) {
          char text[256];
          ERR_error_string_n(code, text, sizeof(text));
          QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_TRACE,
                  "M2Connection::sslRead called with outstanding OpenSSL error")
              .add("err", text);
        }
      } else {
        ERR_clear_error();
      }
    }
    // Reading on until OpenSSL wants more matters: bytes it has already decrypted sit in the
    // session, and poll on the socket would not report them.
    int n = SSL_read(ssl_, buffer, kReadChunk);
    if (n > 0) {
      if (callback_) callback_(buffer, static_cast<unsigned>(n), userData_);
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (n == 0 || err == SSL_ERROR_ZERO_RETURN) {
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "sslRead(): connection closed by server");
      ERR_clear_error();
      state_ = SSL_STATE_CLOSED;
      return false;
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // A read may have to send first, for example to answer a TLS 1.3 key update, so the caller
      // must poll for what `wait` says.
      wait = err == SSL_ERROR_WANT_READ ? OSUtils::kPollRead : OSUtils::kPollWrite;
      return true;
    }
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "SSL_read received error, closing connection")
        .addInt("err", err)
        .add("ERR_get_error", firstSslError());
    state_ = SSL_STATE_FAILED;
    ERR_clear_error();
    return false;
  }
}

// `written` counts the bytes of data already sent and is both input and output. With length 10 and
// written 4, the next call sends the 6 bytes from data + 4. True with written below length means
// the socket would block: poll for `wait`, then call again with the same arguments.
bool DirigonConnection::write(const char* data, unsigned length, unsigned& written, PollState& wait) {
  return tls_ ? sslWrite(data, length, written, wait) : plainWrite(data, length, written, wait);
}

bool DirigonConnection::plainWrite(const char* data, unsigned length, unsigned& written, PollState& wait) {
  while (written < length) {
    // A peer that went away gives EPIPE here, never SIGPIPE.
    ssize_t n = ::send(socket_, data + written, length - written, MSG_NOSIGNAL);
    if (n >= 0) {
      written += static_cast<unsigned>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait = OSUtils::kPollWrite;
      return true;
    }
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "plainWrite received error code, closing connection now")
        .addSocketErrno();
    state_ = SSL_STATE_FAILED;
    return false;
  }
  return true;
}

bool DirigonConnection::sslWrite(const char* data, unsigned length, unsigned& written, PollState& wait) {
  if (ssl_ == nullptr) {
    state_ = SSL_STATE_FAILED;
    return false;
  }
  while (written < length) {
    // After a WANT result OpenSSL expects the same bytes at the same address, so the caller must
    // not move or change the buffer before the retry. Partial writes are not enabled on the
    // context, so a positive result covers the whole remainder.
    int n = SSL_write(ssl_, data + written, static_cast<int>(length - written));
    if (n > 0) {
      written += static_cast<unsigned>(n);
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      wait = err == SSL_ERROR_WANT_READ ? OSUtils::kPollRead : OSUtils::kPollWrite;
      return true;
    }
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "SSL_write received error, closing connection")
        .addInt("err", err)
        .add("ERR_get_error", firstSslError());
    state_ = SSL_STATE_FAILED;
    ERR_clear_error();
    return false;
  }
  return true;
}

// Blocks until everything is sent. False can leave part of the data sent, so the caller cannot
// simply repeat the message.
bool DirigonConnection::writeAll(const char* data, unsigned length) {
  unsigned written = 0;
  while (written < length) {
    PollState wait = 0;
    if (!write(data, length, written, wait)) return false;
    if (written >= length) return true;
    // Counts one-second waits and starts afresh after each write attempt. With connectTimeout_ at
    // 3, the third timeout in a row gives up; the short slices let the loop notice within about a
    // second that the main connection is gone.
    unsigned left = connectTimeout_;
    for (;;) {
      PollState ready = pollSocketIO(wait, 1);
      if (ready != OSUtils::kPollTimeout) break;  // ready (or a failed wait): write again
      if (left <= 1 || !M2Connection::current()->isConnected()) return false;
      --left;
    }
  }
  return true;
}

// Gives an invalid address without a finished handshake, without a peer certificate or when no HIT
// can be derived, so callers must check it.
IPAddress DirigonConnection::getHITFromPeerCert() const {
  if (state_ != SSL_STATE_SECURE || ssl_ == nullptr) return IPAddress();
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (cert == nullptr) return IPAddress();
  in6_addr hit{};
  int rc = CryptoUtils::qvl_getHITFromCert(cert, hit);
  // get1 returned a reference of our own.
  X509_free(cert);
  return rc == 0 ? IPAddress(hit) : IPAddress();
}

// Acts on the open connection without reconnecting. On Linux an empty name removes the binding.
bool DirigonConnection::bindInterface(const std::string& name) {
  if (!sslStateOK()) return false;
  QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "binding socket").add("interface", name);
  if (::setsockopt(socket_, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), name.size()) != 0) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "failed to bind socket").add("interface", name).addErrno();
    return false;
  }
  return true;
}

// An empty name can mean an unbound socket, an unusable connection or a failed query.
void DirigonConnection::getBoundInterface(std::string& name) const {
  name.clear();
  if (!sslStateOK()) return;
  char buffer[IFNAMSIZ] = {};
  socklen_t len = sizeof(buffer);
  if (::getsockopt(socket_, SOL_SOCKET, SO_BINDTODEVICE, buffer, &len) != 0) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "getBoundInterface() error").addErrno();
    return;
  }
  // The kernel's length includes the closing NUL: for "eth0" it is 5, and strnlen cuts the name to
  // 4 characters.
  name.assign(buffer, strnlen(buffer, std::min<size_t>(len, sizeof(buffer))));
}

DirigonConnection::PollState DirigonConnection::pollSocketIO(PollState wait, unsigned seconds) const {
  return pollSocketIO(socket_, wait, seconds);
}

// Takes the descriptor as an argument because createSocketConnection waits on a socket that is not
// yet in socket_.
DirigonConnection::PollState DirigonConnection::pollSocketIO(int socket, PollState wait, unsigned seconds) {
  return OSUtils::pollSocketIO(socket, wait, static_cast<int>(seconds), &dirigonShutdownCheckCallback);
}

// May be called repeatedly, and the object can connect again afterwards. The session can be freed
// after the socket is closed, because SSL_free does not touch the descriptor.
void DirigonConnection::close() {
  if (socket_ != kNoSocket) OSUtils::closesocket(socket_);
  socket_ = kNoSocket;
  state_ = SSL_STATE_CLOSED;
  localAddress_.clear();
  peerAddress_.clear();
  freeSession();
}
