// One TCP connection to the manager, with or without TLS. It resolves the
// manager's name, picks the underlay interface to leave by, connects without
// blocking and with a time-out, runs the TLS handshake with the device's
// certificate and then moves bytes through a non-blocking socket under its
// owner's poll loop. Bytes read are not kept: each chunk goes at once to the
// data callback.
//
//   DirigonConnection conn([](char* data, unsigned n, void* user) { ... });
//   if (conn.connect("dirigon.example", 443, true) >= 0) { ... conn.read(wait); ... }
//   conn.close();
//
// One thread uses a connection at a time; no lock is taken inside. All
// connections of the process share one TLS context, built on first need
// and again after resetSSL().
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"

enum SSLState : int32_t {
  SSL_STATE_CLOSED = 0,     // no connection; also after the peer closed it or a connect timed out
  SSL_STATE_CONNECTED = 1,  // TCP connected, TLS handshake still to do
  SSL_STATE_SECURE = 2,     // TLS session established
  SSL_STATE_PLAIN = 3,      // TCP connected without TLS
  SSL_STATE_FAILED = 4,     // a connect, handshake, read or write error
};

class DirigonConnection {
 public:
  using PollState = OSUtils::PollState;
  using DataCallback = std::function<void(char* data, unsigned length, void* userData)>;

  // What getSocket() gives without a socket, and what the connects give on
  // failure. Descriptor 0 is a socket like any other.
  static constexpr int kNoSocket = -1;
  static constexpr uint16_t kDefaultConnectTimeout = 30;
  // Bytes handed to the data callback at most per chunk.
  static constexpr unsigned kReadChunk = 4095;
  static constexpr int kSafeMss4 = 1240;
  static constexpr int kSafeMss6 = 1220;

  explicit DirigonConnection(DataCallback callback);
  // Frees the TLS session; owners close() first, the socket is not closed here.
  ~DirigonConnection();
  DirigonConnection(const DirigonConnection&) = delete;
  DirigonConnection& operator=(const DirigonConnection&) = delete;

  void setUserData(void* userData) { userData_ = userData; }
  void setConnectTimeout(unsigned short seconds) { connectTimeout_ = seconds; }
  unsigned short getConnectTimeout() const { return connectTimeout_; }
  int getSocket() const { return socket_; }
  const SockAddr& getPeerAddress() const { return peerAddress_; }
  const SockAddr& getLocalAddress() const { return localAddress_; }
  bool isSSL() const { return tls_; }
  SSLState getSSLState() const { return state_; }
  void setSSLState(SSLState state) { state_ = state; }
  bool sslStateOK() const { return state_ == SSL_STATE_SECURE || state_ == SSL_STATE_PLAIN; }

  // Resolves the host (an address as it stands, a name through the DNS
  // cache feature only) and connects to the first address that works: the
  // descriptor, or kNoSocket, also when the host cannot be resolved.
  int connect(const std::string& host, int port, bool tls);
  // One address; with tls also the handshake, retried once with a small
  // segment size when it fails. The descriptor, or kNoSocket.
  int connect(const SockAddr& address, bool tls);
  // The TCP part: the descriptor in state 1 (tls) or 3, else kNoSocket.
  int createSocketConnection(const SockAddr& address, bool tls, bool safeMss);
  // State 2 on success, 4 on failure.
  void doSSLHandshake();

  // The shared TLS context, built when there is none yet; null when it
  // cannot be built. Building and resetting take one lock, so two threads
  // connecting at once build it once.
  static SSL_CTX* initSSL();
  // Frees this connection's TLS session and the shared context, so the next
  // TLS connect reads certificate, key, ciphers and authorities again.
  void resetSSL();

  // Reads everything the socket has, handing each chunk to the callback.
  // True while usable (`wait` then says what to wait for); false when the
  // peer closed (state 0) or on an error (state 4).
  bool read(PollState& wait);
  // Writes data[written..length), advancing written. True when all is
  // written or the socket would block (`wait` says for what; call again with
  // the same arguments); false on an error.
  bool write(const char* data, unsigned length, unsigned& written, PollState& wait);
  // Writes everything, waiting as needed: false on an error, when no
  // progress was possible for the connect time-out, or when the main
  // manager connection is no longer connected.
  bool writeAll(const char* data, unsigned length);

  // The HIT of the key the manager's certificate carries; invalid without
  // an established TLS session or when none can be derived.
  IPAddress getHITFromPeerCert() const;

  bool bindInterface(const std::string& name);
  // Empty when unbound, not connected or on error.
  void getBoundInterface(std::string& name) const;

  // Waits in one-second steps, at most `seconds` of them, ending early when
  // the main manager connection shuts down. Bits: 1 readable, 2 writable,
  // 4 time-out or shut-down; 0 a failed wait.
  PollState pollSocketIO(PollState wait, unsigned seconds) const;
  static PollState pollSocketIO(int socket, PollState wait, unsigned seconds);

  // Closes and forgets the socket, state 0, clears both addresses and frees
  // the TLS session. No close alert is sent.
  void close();

 private:
  void freeSession();
  bool plainRead(PollState& wait);
  bool sslRead(PollState& wait);
  bool plainWrite(const char* data, unsigned length, unsigned& written, PollState& wait);
  bool sslWrite(const char* data, unsigned length, unsigned& written, PollState& wait);

  // Read by other threads (the underlay choice, state reports) while the
  // connection's own thread changes them.
  std::atomic<SSLState> state_{SSL_STATE_CLOSED};
  DataCallback callback_;
  void* userData_ = nullptr;
  bool tls_ = true;
  uint16_t connectTimeout_ = kDefaultConnectTimeout;
  SSL* ssl_ = nullptr;
  std::atomic<int> socket_{kNoSocket};
  SockAddr localAddress_;
  SockAddr peerAddress_;
  IPAddress localHit_;
};
