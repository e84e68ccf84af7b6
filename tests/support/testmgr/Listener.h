// Listeners of the test manager: TLS (1.2 and up, with or without a client
// certificate), plain TCP and unix sockets, on loopback or inside a network
// namespace the test made. Each accepted connection runs on its own thread,
// which alone touches its socket and TLS session; other threads queue bytes
// and commands. Making a listener ignores SIGPIPE in the process (unless a
// handler is set), so a client that vanishes cannot end the test.
//
//   Listener tls({});                                  // TLS on 127.0.0.1, free port, client cert required
//   auto conn = tls.waitForConnection();               // null when none came in time
//   conn->clientHitText();                             // the device's HIT from its certificate
//   conn->send("status 5 {}\n");
//   conn->waitReceived([](const std::string& s) { return s.find('\n') != s.npos; });
//
//   ListenerOptions o; o.transport = Transport::Plain; o.netns = ns.name(); o.address = "10.1.0.1";
//   ListenerOptions u; u.transport = Transport::Unix; u.address = dir.file("mgr.sock");
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testmgr/TestPki.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace velomar::testmgr {

using Millis = std::chrono::milliseconds;
// Real-time bound of the harness's waits: room for a loaded 2-core machine.
inline constexpr Millis kDefaultWait{20000};

enum class Transport { Tls, Plain, Unix };
enum class ClientAuth { Require, Optional, None };

struct ListenerOptions {
  Transport transport = Transport::Tls;
  // An address of the caller's (or the namespace's) stack, or the path of a unix socket.
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: a free port
  // A namespace the test made (TestNetns::name()); empty: the caller's own.
  std::string netns;
  // The certificate presented; null means TestPki::shared().manager().
  const Credential* server = nullptr;
  // Authorities for client certificates; empty means TestPki::shared().trustedClientCas().
  std::vector<X509Ptr> trusted;
  ClientAuth clientAuth = ClientAuth::Require;
  int minVersion = 0x0303;  // TLS 1.2
  int maxVersion = 0;       // 0: the highest OpenSSL has
  std::string ciphers;      // TLS 1.2 cipher list; empty: OpenSSL's default
  // The first N connections are closed once the client's first bytes came,
  // so their handshakes fail.
  int failHandshakes = 0;
};

class Conn {
 public:
  using DataHandler = std::function<void(Conn&, std::string_view)>;

  Transport transport() const { return transport_; }
  // The client's certificate, when it sent one: its HIT, subject and PEM.
  bool hasClientCert() const { return clientHit_.has_value() || !clientSubject_.empty(); }
  std::optional<in6_addr> clientHit() const { return clientHit_; }
  std::string clientHitText() const;
  const std::string& clientSubject() const { return clientSubject_; }
  X509Ptr clientCert() const { return clientCert_; }
  const std::string& tlsVersion() const { return tlsVersion_; }
  const std::string& cipher() const { return cipher_; }
  // TCP_MAXSEG of the accepted socket (the segment size the client announced); 0 for unix sockets.
  int mss() const { return mss_; }
  const std::string& peerAddress() const { return peer_; }

  // Queues bytes; they go out in order, each not before its time.
  void send(std::string bytes);
  void sendAfter(std::string bytes, Millis delay);
  // Sends the bytes in pieces cut at the given offsets, `gap` apart, so the
  // client reads them in separate chunks.
  void sendSplit(const std::string& bytes, const std::vector<size_t>& cuts, Millis gap = Millis(30));
  // Stops or resumes reading from the socket (the client's writes then block).
  void setReading(bool on);
  // Closes once the queued bytes are out (TLS: with a close alert).
  void closeAfterSend();
  // Closes at once; with reset the client sees a connection reset.
  void close(bool reset = false);

  bool closed() const;
  // True once the connection closed, by either side; false when the wait ran out.
  bool waitClosed(Millis timeout = kDefaultWait) const;
  // Every byte the client sent so far.
  std::string received() const;
  // Waits until pred holds for the bytes received so far.
  bool waitReceived(const std::function<bool(const std::string&)>& pred, Millis timeout = kDefaultWait) const;
  // Called on the connection's thread with each chunk read.
  void setDataHandler(DataHandler handler);
  // Called on the connection's thread when the connection ends.
  void setCloseHandler(std::function<void(Conn&)> handler);

  ~Conn();

 private:
  friend class Listener;
  Conn(int fd, Transport transport, SSL_CTX* ctx, bool failHandshake);
  void run();
  bool handshake();
  bool flush();
  bool readAvailable();
  void finish();
  void wake();

  int fd_;
  Transport transport_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  bool failHandshake_;
  int wake_ = -1;
  std::optional<in6_addr> clientHit_;
  X509Ptr clientCert_;
  std::string clientSubject_, tlsVersion_, cipher_, peer_;
  int mss_ = 0;

  struct Item {
    std::chrono::steady_clock::time_point notBefore;
    std::string bytes;
    bool close = false;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::deque<Item> outbox_;
  std::string received_;
  bool reading_ = true;
  bool closeNow_ = false, resetNow_ = false, stop_ = false, closed_ = false;
  bool established_ = false;
  DataHandler onData_;
  std::function<void(Conn&)> onClose_;
  std::thread thread_;
};

class Listener {
 public:
  using ConnectHandler = std::function<void(const std::shared_ptr<Conn>&)>;

  // Listens at once; throws std::runtime_error when it cannot.
  explicit Listener(const ListenerOptions& options, ConnectHandler onConnect = nullptr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const ListenerOptions& options() const { return options_; }
  uint16_t port() const { return port_; }
  // "127.0.0.1", "::1", ... or the unix socket's path.
  const std::string& address() const { return options_.address; }

  // The next established connection not yet taken; null after the time-out.
  std::shared_ptr<Conn> waitForConnection(Millis timeout = kDefaultWait);
  std::vector<std::shared_ptr<Conn>> connections() const;
  // Connections accepted, and handshakes that failed (refused certificates,
  // failures on demand, clients that gave up).
  int accepted() const;
  int failedHandshakes() const;
  std::string lastHandshakeError() const;
  // Presents another certificate from the next handshake on.
  void setServerCredential(const Credential& credential);
  void setFailHandshakes(int count);

 private:
  void run();
  SSL_CTX* makeContext(const Credential& credential) const;
  void onEstablished(const std::shared_ptr<Conn>& conn, bool ok, const std::string& error);

  ListenerOptions options_;
  ConnectHandler onConnect_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::vector<SSL_CTX*> oldContexts_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::deque<std::shared_ptr<Conn>> fresh_;
  int accepted_ = 0, failed_ = 0, failNext_ = 0;
  std::string lastError_;
  std::thread thread_;
};

}  // namespace velomar::testmgr
