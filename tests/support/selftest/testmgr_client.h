// A bare client for the test manager's own tests: OpenSSL and sockets used
// directly, so nothing of the agent's connection code is under test here.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "testmgr/TestPki.h"

namespace velomar::testmgr::selftest {

struct ClientTls {
  const Credential* cert = nullptr;  // client certificate, none when null
  std::string caDir;                 // verify the server against this hashed folder; none when empty
  int maxVersion = 0;
};

class RawClient {
 public:
  ~RawClient() { close(); }

  // Connects to address:port (or a unix path when port is 0), from inside
  // netns when given. With tls, runs the handshake; ok() tells the outcome.
  bool connect(const std::string& address, int port, const ClientTls* tls = nullptr,
               const std::string& netns = "", int mss = 0) {
    std::thread t([&] {
      if (!netns.empty()) {
        const int ns = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
        ::close(ns);
      }
      sockaddr_storage ss{};
      socklen_t len;
      if (port == 0) {
        auto* un = reinterpret_cast<sockaddr_un*>(&ss);
        un->sun_family = AF_UNIX;
        std::strncpy(un->sun_path, address.c_str(), sizeof un->sun_path - 1);
        len = sizeof *un;
      } else if (address.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        len = sizeof *a;
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        len = sizeof *a;
      }
      fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (mss > 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
      timeval tv{20, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    });
    t.join();
    if (fd_ < 0) return false;
    if (tls == nullptr) return true;
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, 0);
    if (tls->maxVersion != 0) {
      SSL_CTX_set_max_proto_version(ctx_, tls->maxVersion);
      SSL_CTX_set_security_level(ctx_, 0);
    }
    if (tls->cert != nullptr) {
      SSL_CTX_use_certificate(ctx_, tls->cert->cert.get());
      SSL_CTX_use_PrivateKey(ctx_, tls->cert->key.get());
    }
    if (!tls->caDir.empty()) {
      SSL_CTX_load_verify_locations(ctx_, nullptr, tls->caDir.c_str());
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_verify_depth(ctx_, 3);
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    handshakeOk_ = SSL_connect(ssl_) == 1;
    if (handshakeOk_) {
      // Under TLS 1.3 a refused client certificate shows only at the first read.
      return true;
    }
    ERR_clear_error();
    return false;
  }

  bool handshakeOk() const { return handshakeOk_; }
  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_; }

  bool write(const std::string& bytes) {
    if (ssl_ != nullptr) return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Reads until `want` bytes came, the peer closed, or 20 s passed.
  std::string read(size_t want) {
    std::string out;
    char buf[4096];
    while (out.size() < want) {
      const int n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf)
                                    : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
      if (n <= 0) {
        eof_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads one line (through its line feed).
  std::string readLine() {
    std::string out;
    char c;
    for (;;) {
      const int n = ssl_ != nullptr ? SSL_read(ssl_, &c, 1) : static_cast<int>(::recv(fd_, &c, 1, 0));
      if (n <= 0) {
        eof_ = true;
        return out;
      }
      out += c;
      if (c == '\n') return out;
    }
  }
  bool sawEof() const { return eof_; }

  void close() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool handshakeOk_ = false;
  bool eof_ = false;
};

}  // namespace velomar::testmgr::selftest
