// What the TLS test servers share: a server certificate issued by a CA of
// the server's own, made when it starts, and a listening socket with a stop
// pipe that ends its accept loop.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace velomar::test {

struct ServerCertificate {
  std::string caName;    // the issuing CA's CN
  std::string name;      // the server certificate's CN
  std::string altNames;  // its subjectAltName ("DNS:...,IP:...")
  // Signed by a second CA of the same name that is never handed out:
  // clients that check the issuer refuse it.
  bool untrusted = false;
};

// Issues the certificate (P-256 keys, valid a day) and puts it with its
// key into ctx; returns the certificate of the CA that is handed out (PEM).
// Throws std::runtime_error when a step fails.
std::string useIssuedCertificate(SSL_CTX* ctx, const ServerCertificate& certificate);

// A TCP socket listening on the IPv4 or IPv6 address and port (0: a free one), and
// the stop pipe (close-on-exec). Returns the socket and sets *bound to the
// port; on failure nothing stays open and std::runtime_error says
// "<who>: cannot listen on <address>".
int listenTcp(const std::string& who, const std::string& address, int port, int stop[2], int* bound);

// The same on a unix socket at path (an old file there is removed first).
int listenUnix(const std::string& who, const std::string& path, int stop[2]);

// Accepts connections on `listen` until `stopFd` becomes readable; each
// accepted socket (close-on-exec) goes to `accepted`, which owns it.
void acceptUntilStopped(int listen, int stopFd, const std::function<void(int)>& accepted);

// A TCP connection (without Nagle delays) to the IPv4 address and port,
// from the address `source` when it is not empty; -1 when it cannot be made.
int connectTcp(const std::string& address, int port, const std::string& source = "");

// Sends all n bytes on a socket (no SIGPIPE when the peer has gone); false
// when the connection ends first.
bool sendAll(int fd, const void* data, size_t n);

}  // namespace velomar::test
