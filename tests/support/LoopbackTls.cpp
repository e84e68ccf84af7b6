/*
 * Makes throwaway certificates for TLS test servers and supplies the socket work such servers and
 * their clients share. useIssuedCertificate() creates a CA and a server certificate, loads the
 * latter into a context and returns the CA for clients to trust. The listen functions open a
 * socket along with a stop pipe, and acceptUntilStopped() waits on both until something is written
 * to the pipe. Listening failures throw, while connectTcp() and sendAll() report failure by their
 * result.
 */
#include "LoopbackTls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace velomar::test {
namespace {

// Owns a key and its certificate, so that a throw halfway through issuing leaks neither. Both
// frees accept null.
struct Issued {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Issued() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// The context gives OpenSSL the issuer and subject for values that refer to them. X509_add_ext
// stores a copy, so the extension is freed whether or not it was added.
bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  const bool ok = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A P-256 key and a certificate valid a day, signed by the issuer (itself
// when none): a CA without alternative names, a server certificate with.
void issue(Issued& out, const std::string& cn, const Issued* issuer, long serial,
           const std::string& altNames) {
  out.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (out.key == nullptr) throw std::runtime_error("test certificate: no key");
  out.cert = X509_new();
  X509* cert = out.cert;
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour in the past tolerates a clock that is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, out.key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  X509* issuerCert = issuer != nullptr ? issuer->cert : cert;
  // Must follow the subject name above: a self-signed certificate takes its issuer name from
  // itself.
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  const bool ext = altNames.empty()
                       ? addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE") &&
                             addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign")
                       : addExtension(cert, issuerCert, NID_subject_alt_name, altNames) &&
                             addExtension(cert, issuerCert, NID_ext_key_usage, "serverAuth");
  EVP_PKEY* signer = issuer != nullptr ? issuer->key : out.key;
  // Signing comes last because the signature covers all the fields set before it.
  if (!ext || X509_sign(cert, signer, EVP_sha256()) <= 0)
    throw std::runtime_error("test certificate: certificate not made");
}

std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO and has no terminating NUL, so it is copied by length before the
  // BIO is freed.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

}  // namespace

std::string useIssuedCertificate(SSL_CTX* ctx, const ServerCertificate& certificate) {
  Issued ca, rogue, server;
  issue(ca, certificate.caName, nullptr, 1, "");
  const Issued* issuer = &ca;
  // The second CA has the same name but another key. The server certificate then names the
  // expected issuer, yet its signature does not verify against the CA returned below, so a client
  // trusting that CA refuses it.
  if (certificate.untrusted) {
    issue(rogue, certificate.caName, nullptr, 7, "");
    issuer = &rogue;
  }
  issue(server, certificate.name, issuer, 2, certificate.altNames);
  // The context takes its own references, so the local objects may be freed on return.
  if (SSL_CTX_use_certificate(ctx, server.cert) != 1 || SSL_CTX_use_PrivateKey(ctx, server.key) != 1)
    throw std::runtime_error("test certificate: certificate not usable");
  return pemOf(ca.cert);
}

// Port 0 lets the kernel pick a free port, which is read back through getsockname and stored in
// bound. On success the caller owns the returned socket and both ends of the stop pipe.
int listenTcp(const std::string& who, const std::string& address, int port, int stop[2], int* bound) {
  // An address with a colon is IPv6.
  const bool v6 = address.find(':') != std::string::npos;
  sockaddr_storage addr{};
  auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
  addr.ss_family = v6 ? AF_INET6 : AF_INET;
  if (v6)
    in6->sin6_port = htons(static_cast<uint16_t>(port));
  else
    in4->sin_port = htons(static_cast<uint16_t>(port));
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  // Lets a test bind a fixed port again while old connections to it are still in TIME_WAIT.
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const socklen_t size = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  socklen_t len = size;
  const int parsed = v6 ? ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr)
                        : ::inet_pton(AF_INET, address.c_str(), &in4->sin_addr);
  // The pipe is made last, so a failure at any step leaves only the socket to close.
  if (fd < 0 || parsed != 1 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stop, O_CLOEXEC) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(who + ": cannot listen on " + address);
  }
  *bound = ntohs(v6 ? in6->sin6_port : in4->sin_port);
  return fd;
}

// IPv4 only. A non-empty source fixes the local address, for servers that tell clients apart by
// it. Returns -1 on any failure, otherwise a socket the caller must close.
int connectTcp(const std::string& address, int port, const std::string& source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (!source.empty()) {
    if (::inet_pton(AF_INET, source.c_str(), &sa.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      ::close(fd);
      return -1;
    }
  }
  // Set only after the bind, which needs port 0 so that the kernel picks the local port; the same
  // structure then takes the destination.
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    // Without the flag, a peer that has closed would raise SIGPIPE and kill the test process. One
    // call may take only part of the data, hence the loop.
    const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// Removes a leftover file at the path first, because binding to an existing one fails. The file
// outlives the socket, so the owner has to unlink it.
int listenUnix(const std::string& who, const std::string& path, int stop[2]) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its NUL: on Linux the field has 108 bytes, so 107 characters fit.
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error(who + ": cannot listen on " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::pipe2(stop, O_CLOEXEC) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(who + ": cannot listen on " + path);
  }
  return fd;
}

// Runs each callback to its end before accepting again, so later clients wait in the backlog. The
// callback takes over the descriptor and must close it.
void acceptUntilStopped(int listen, int stopFd, const std::function<void(int)>& accepted) {
  for (;;) {
    pollfd fds[2] = {{listen, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listening socket, so a stop wins over connections still waiting. The byte
    // is left in the pipe for others that poll it.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) accepted(fd);
  }
}

}  // namespace velomar::test
