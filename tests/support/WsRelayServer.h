// A websocket relay for tests: TLS on a loopback (or namespace) address,
// with a certificate issued by a CA the server makes when it starts. It
// accepts "GET /ws" with the subprotocol "HIP" and an "x-hit:" header, and
// forwards each binary message: a HIP control packet (first word 0) to the
// connection of its receiver HIT, held back a few seconds while that HIT
// is not connected; ESP to every other connection. With a forwarding
// address it is a relay of the manager connection instead: each websocket
// is carried byte for byte over a TCP connection of its own to that address.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace velomar::test {

class WsRelayServer {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    int port = 0;  // 0: a free one
    // The certificate's name (its CN and DNS name; 127.0.0.1 is in it too).
    std::string name = "relay.test";
    // Signed by a second CA that is never handed out: clients that check
    // the issuer refuse it.
    bool untrusted = false;
    // Messages the relay sends are cut into frames of this many bytes
    // (0: one frame each). Forwarding, the far end's bytes go in frames of
    // this size (0: as each read brings them).
    size_t frame_size = 0;
    // Forwarding with a frame size: a shorter frame goes once the far end
    // has sent nothing for this long.
    std::chrono::milliseconds short_frame_after{20};
    // Forwarding: the first frame of each websocket stops after this many
    // bytes until release() (0: never), so a test acts at a known point
    // inside it.
    size_t hold_first_frame_after = 0;
    // The subprotocol accepted. With "HIP" the "x-hit:" header is required
    // and messages are forwarded between clients; with any other the header
    // is optional (a client without one is known by "") and messages are
    // only recorded.
    std::string protocol = "HIP";
    // Other than "HIP": each message goes back to its sender, unrecorded.
    bool echo = false;
    // Other than "HIP" and a port given: every accepted websocket opens a
    // TCP connection to this address (from `forward_source` when given)
    // and the two are relayed both ways, unrecorded; either closing closes
    // the other.
    std::string forward_address = "127.0.0.1";
    int forward_port = 0;
    std::string forward_source{};
  };

  struct Message {
    std::string from;  // the sender's "x-hit:" text
    std::string bytes;
  };

  explicit WsRelayServer(Options options);
  WsRelayServer() : WsRelayServer(Options{}) {}
  ~WsRelayServer();
  WsRelayServer(const WsRelayServer&) = delete;
  WsRelayServer& operator=(const WsRelayServer&) = delete;

  int port() const { return port_; }
  // The CA that issued the certificate (PEM), also for untrusted servers.
  const std::string& caPem() const { return caPem_; }
  // Writes the CA into `dir` as a hashed trust store ("<hash>.0").
  void writeTrustStore(const std::string& dir) const;

  // The HITs connected now, as their "x-hit:" texts.
  std::vector<std::string> clients() const;
  // Every message received, in order.
  std::vector<Message> received() const;
  // Handshakes refused or connections that ended before one.
  int refused() const { return refused_.load(); }
  // Websockets carried to the forwarding address so far.
  int forwarded() const { return forwarded_.load(); }
  // Websockets whose first frame is held now, and lets them go on.
  int holding() const;
  void release();
  // Sends one binary message to the client of that HIT, cut into frames of
  // `frame_size` bytes (0: the server's setting); false without one.
  bool sendTo(const std::string& hit, const std::string& bytes, size_t frame_size = 0);
  // Closes the client's connection with a close frame.
  bool closeClient(const std::string& hit);
  // Waits for a condition on the server's state, up to `timeout`.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

 private:
  struct Conn;
  void acceptLoop();
  void serve(std::shared_ptr<Conn> conn);
  void forward(const std::shared_ptr<Conn>& from, const std::string& message);
  void flushHeld(const std::shared_ptr<Conn>& to);
  bool sendFrames(Conn& to, const std::string& bytes, size_t frame_size);
  // Sends a close frame with that status and ends the connection.
  void closeWith(Conn& c, uint16_t code);
  // Copies the forwarding connection's bytes to the websocket until either ends.
  void pumpUpstream(const std::shared_ptr<Conn>& conn);

  Options options_;
  SSL_CTX* ctx_ = nullptr;
  std::string caPem_;
  int listen_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<int> refused_{0};
  std::atomic<int> forwarded_{0};
  mutable std::mutex mutex_;
  int holding_ = 0;
  uint64_t releases_ = 0;
  bool stopping_ = false;
  mutable std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Conn>> byHit_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  struct Held {
    std::string to;
    std::string bytes;
    std::chrono::steady_clock::time_point until;
  };
  std::vector<Held> held_;
  std::vector<Message> received_;
  std::thread acceptor_;
};

}  // namespace velomar::test
