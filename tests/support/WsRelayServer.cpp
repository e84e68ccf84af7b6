/*
 * Accepts TLS websocket clients on one listener, each served by a thread of its own that checks
 * the upgrade request, registers the client by its HIT and then reads frames until the connection
 * ends. With the HIP protocol, whole messages pass between the registered clients; with another
 * one they are echoed, just recorded, or sent over a TCP connection whose answers a second thread
 * frames. `mutex_` guards the shared tables and each connection's `writeMutex` its SSL object. A
 * thread may take `mutex_` while it holds `writeMutex`, so `mutex_` must be let go before a send.
 */
#include "WsRelayServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "LoopbackTls.h"

namespace velomar::test {

// Shared by the tables and the threads that use it, so the descriptors stay open, and their
// numbers are not reused, while one of them may still shut them down.
struct WsRelayServer::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string hit;
  // Guards `ssl` for reads as well as writes once the client is registered, and `firstFrameSent`
  // too.
  std::mutex writeMutex;
  int upstream = -1;  // the forwarding connection
  bool firstFrameSent = false;
  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    if (upstream >= 0) ::close(upstream);
  }
};

namespace {

constexpr size_t kMaxHead = 16384;
constexpr size_t kMaxMessage = 1 << 20;
// How long a control packet waits for a receiver that has not connected yet.
constexpr auto kHoldFor = std::chrono::seconds(5);

// One SSL object is not for two threads at once: the reader takes the
// connection's lock for each read, after waiting for bytes without it.
bool readAll(std::mutex& io, int fd, SSL* ssl, void* buffer, size_t n) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    bool ready;
    {
      std::lock_guard<std::mutex> lock(io);
      // Bytes that TLS has already decrypted no longer show on the socket, so poll alone could
      // wait for data that is here.
      ready = SSL_pending(ssl) > 0;
    }
    if (!ready) {
      pollfd pfd{fd, POLLIN, 0};
      // After 100 ms without bytes the loop asks again. The lock is free during the wait, so
      // writers get their turn.
      if (::poll(&pfd, 1, 100) == 0) continue;
    }
    std::lock_guard<std::mutex> lock(io);
    const int got = SSL_read(ssl, p, static_cast<int>(std::min<size_t>(n, 1 << 16)));
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The caller holds the connection's lock once other threads can reach it. False means the
// connection is of no more use, as part of the data may be out.
bool writeAll(SSL* ssl, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const int put = SSL_write(ssl, p, static_cast<int>(std::min<size_t>(n, 1 << 16)));
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// A server's frame carries no mask, so the second byte is the bare length or a marker for a longer
// one. A length of 300 becomes 126, 0x01, 0x2C; one above 65535 becomes 127 and eight bytes,
// highest first.
std::string frameHeader(bool fin, int opcode, size_t len) {
  std::string h;
  h.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (len < 126) {
    h.push_back(static_cast<char>(len));
  } else if (len <= 0xFFFF) {
    h.push_back(126);
    h.push_back(static_cast<char>(len >> 8));
    h.push_back(static_cast<char>(len & 0xFF));
  } else {
    h.push_back(127);
    for (int i = 7; i >= 0; --i)
      h.push_back(static_cast<char>((static_cast<uint64_t>(len) >> (8 * i)) & 0xFF));
  }
  return h;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  const auto e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The answer that proves to the client that its websocket key was read: the 20-byte SHA-1 digest
// becomes 28 base64 characters, which fit `out` with the closing null.
std::string acceptKey(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// The HIT a HIP control packet is for: the receiver HIT behind the 4-byte
// marker and 8 bytes of HIP header and the sender HIT.
std::string receiverHit(const std::string& message) {
  // The receiver HIT fills bytes 28 to 43, so a shorter message names nobody and gives an empty
  // string.
  if (message.size() < 4 + 40) return {};
  char text[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET6, message.data() + 4 + 24, text, sizeof text);
  return text;
}

}  // namespace

WsRelayServer::WsRelayServer(Options options) : options_(std::move(options)) {
  // TLS writes to a client that has gone must fail, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) throw std::runtime_error("ws relay: no context");
  std::string san = "DNS:" + options_.name + ",IP:127.0.0.1";
  // The certificate must name the address clients connect to, beside the loopback address it names
  // already; one with a colon (IPv6) is not added.
  if (options_.address != "127.0.0.1" && options_.address.find(':') == std::string::npos)
    san += ",IP:" + options_.address;
  try {
    caPem_ = useIssuedCertificate(ctx_, {"Velomar relay test CA", options_.name, san, options_.untrusted});
    listen_ = listenTcp("ws relay", options_.address, options_.port, stop_, &port_);
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the context is freed
    // here.
    SSL_CTX_free(ctx_);
    throw;
  }
  // Started last, as the thread uses the listener, the stop pipe and the context at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

WsRelayServer::~WsRelayServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so that a sender about to wait in a held frame cannot miss it; otherwise
    // joining its thread would hang.
    stopping_ = true;
  }
  changed_.notify_all();
  if (::write(stop_[1], "x", 1) < 0) {
  }
  // Once the acceptor has ended, `conns_` and `threads_` grow no more and can be walked to their
  // end.
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ends the blocking reads of the connection threads. They are joined without the lock, since
    // they take it themselves on their way out.
    for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  conns_.clear();
  byHit_.clear();
  ::close(stop_[0]);
  ::close(stop_[1]);
  ::close(listen_);
  SSL_CTX_free(ctx_);
}

void WsRelayServer::writeTrustStore(const std::string& dir) const {
  BIO* bio = BIO_new_mem_buf(caPem_.data(), static_cast<int>(caPem_.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) throw std::runtime_error("ws relay: CA unreadable");
  char name[16];
  // OpenSSL looks a CA up in a folder by this name: the hash of its subject in eight hexadecimal
  // digits, then ".0".
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  std::ofstream(dir + "/" + name) << caPem_;
}

std::vector<std::string> WsRelayServer::clients() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [hit, c] : byHit_) out.push_back(hit);
  return out;
}

std::vector<WsRelayServer::Message> WsRelayServer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

bool WsRelayServer::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // `done` runs without the lock, so it may call clients(), received() or holding(). It is asked
  // before the deadline is checked, so even a zero timeout tests it once.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    // The short wait bounds the delay when a change comes between the test and the wait, or when
    // `done` looks at something that gives no notice here.
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

void WsRelayServer::acceptLoop() {
  acceptUntilStopped(listen_, stop_[0], [this](int fd) {
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    // Frames go out as written: no wait for the peer's delayed ACK.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::lock_guard<std::mutex> lock(mutex_);
    conns_.push_back(conn);
    threads_.emplace_back([this, conn] { serve(conn); });
  });
}

// False when no client has this HIT or the write fails. The shared pointer keeps the connection
// alive after the lock is let go.
bool WsRelayServer::sendTo(const std::string& hit, const std::string& bytes, size_t frame_size) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = byHit_.find(hit);
    if (it == byHit_.end()) return false;
    c = it->second;
  }
  return sendFrames(*c, bytes, frame_size);
}

bool WsRelayServer::sendFrames(Conn& c, const std::string& bytes, size_t frame_size) {
  // The caller's size wins over the option; with neither, the message goes as one frame. Ten bytes
  // at size 4 go as 4, 4 and 2.
  const size_t step = frame_size != 0            ? frame_size
                      : options_.frame_size != 0 ? options_.frame_size
                                                 : bytes.size();
  // Held for the whole message, so that no pong, close or other message lands between its
  // fragments.
  std::lock_guard<std::mutex> lock(c.writeMutex);
  size_t at = 0;
  // The body runs once even for an empty message, which goes as a single empty final frame.
  do {
    const size_t n = std::min(step, bytes.size() - at);
    const bool fin = at + n >= bytes.size();
    // Header and payload in one write, as a relay's TLS records carry them.
    const std::string header = frameHeader(fin, at == 0 ? 2 : 0, n);
    // Only the first frame of a forwarding connection is held, and only when it is longer than the
    // hold. With a hold of 100 and a frame of 1000 bytes, the header and 100 bytes go out now and
    // 900 after the release.
    const size_t hold = options_.forward_port != 0 && !c.firstFrameSent ? options_.hold_first_frame_after : 0;
    c.firstFrameSent = true;
    if (hold != 0 && hold < n) {
      // Nothing else writes to a forwarding websocket meanwhile: its
      // reader waits on the same lock.
      const std::string part = header + bytes.substr(at, hold);
      if (!writeAll(c.ssl, part.data(), part.size())) return false;
      {
        std::unique_lock<std::mutex> state(mutex_);
        ++holding_;
        changed_.notify_all();
        // A count instead of a flag: one release frees every sender waiting now, and an earlier
        // release does not free a later one.
        const uint64_t seen = releases_;
        changed_.wait(state, [&] { return releases_ != seen || stopping_; });
        --holding_;
      }
      if (!writeAll(c.ssl, bytes.data() + at + hold, n - hold)) return false;
    } else {
      const std::string frame = header + bytes.substr(at, n);
      if (!writeAll(c.ssl, frame.data(), frame.size())) return false;
    }
    at += n;
  } while (at < bytes.size());
  return true;
}

int WsRelayServer::holding() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return holding_;
}

void WsRelayServer::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++releases_;
  }
  changed_.notify_all();
}

bool WsRelayServer::closeClient(const std::string& hit) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = byHit_.find(hit);
    if (it == byHit_.end()) return false;
    c = it->second;
  }
  closeWith(*c, 1000);
  return true;
}

// Sends the code in two bytes, highest first (1000 is 0x03, 0xE8). The shutdown then makes the
// connection's reader fail, which ends its thread.
void WsRelayServer::closeWith(Conn& c, uint16_t code) {
  std::lock_guard<std::mutex> lock(c.writeMutex);
  const std::string close =
      frameHeader(true, 8, 2) + static_cast<char>(code >> 8) + static_cast<char>(code & 0xFF);
  writeAll(c.ssl, close.data(), close.size());
  ::shutdown(c.fd, SHUT_RDWR);
}

void WsRelayServer::serve(std::shared_ptr<Conn> conn) {
  conn->ssl = SSL_new(ctx_);
  SSL_set_fd(conn->ssl, conn->fd);
  auto refuse = [&](const char* status) {
    // A null status stands for a failure before a whole request was read, so no HTTP answer is
    // sent.
    if (status != nullptr) {
      const std::string reply = std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\n\r\n";
      writeAll(conn->ssl, reply.data(), reply.size());
    }
    refused_++;
    changed_.notify_all();
  };
  if (SSL_accept(conn->ssl) != 1) return refuse(nullptr);
  std::string head;
  char ch;
  while (head.size() < kMaxHead && head.find("\r\n\r\n") == std::string::npos) {
    // Read byte by byte so that no byte behind the blank line, which may belong to the first
    // frame, is taken with the head.
    if (SSL_read(conn->ssl, &ch, 1) != 1) return refuse(nullptr);
    head.push_back(ch);
  }
  std::map<std::string, std::string> headers;
  size_t at = head.find("\r\n");
  const std::string requestLine = head.substr(0, at);
  // `at` stands on the line break before the next header; the loop ends at the last break, which
  // has nothing behind it.
  while (at != std::string::npos && at + 2 < head.size()) {
    const size_t end = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, end - at - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos)
      headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    at = end;
  }
  if (requestLine.rfind("GET /ws ", 0) != 0) return refuse("404 Not Found");
  const std::string protocols = headers["sec-websocket-protocol"];
  const bool hip = options_.protocol == "HIP";
  in6_addr hit{};
  if (headers["sec-websocket-key"].empty() || protocols.find(options_.protocol) == std::string::npos ||
      (hip && ::inet_pton(AF_INET6, headers["x-hit"].c_str(), &hit) != 1))
    return refuse("400 Bad Request");
  if (hip) {
    // Written back from binary so that every spelling of an address gives one key: "2001:0010::1"
    // becomes "2001:10::1", the form receiverHit() returns.
    char text[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET6, &hit, text, sizeof text);
    conn->hit = text;
  } else {
    conn->hit = headers["x-hit"];
  }
  const std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      acceptKey(headers["sec-websocket-key"]) + "\r\nSec-WebSocket-Protocol: " + options_.protocol +
      "\r\n\r\n";
  {
    std::lock_guard<std::mutex> lock(conn->writeMutex);
    if (!writeAll(conn->ssl, reply.data(), reply.size())) return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Registered only after the upgrade answer, so no frame can go out ahead of it. A client that
    // connects again under the same HIT takes the entry over.
    byHit_[conn->hit] = conn;
  }
  changed_.notify_all();
  // Comes after the registration: a packet that found no receiver before it is in `held_` by now,
  // and later ones are sent directly.
  flushHeld(conn);

  const bool forwarding = !hip && options_.forward_port != 0;
  std::thread upstream;
  if (forwarding) {
    conn->upstream = connectTcp(options_.forward_address, options_.forward_port, options_.forward_source);
    if (conn->upstream < 0) {
      closeWith(*conn, 1011);
    } else {
      forwarded_++;
      upstream = std::thread([this, conn] { pumpUpstream(conn); });
    }
  }

  std::string message;
  for (;;) {
    uint8_t h[2];
    if (!readAll(conn->writeMutex, conn->fd, conn->ssl, h, 2)) break;
    const bool fin = (h[0] & 0x80) != 0;
    const int opcode = h[0] & 0x0F;
    uint64_t len = h[1] & 0x7F;
    if (len == 126) {
      uint8_t b[2];
      if (!readAll(conn->writeMutex, conn->fd, conn->ssl, b, 2)) break;
      len = static_cast<uint64_t>(b[0]) << 8 | b[1];
    } else if (len == 127) {
      uint8_t b[8];
      if (!readAll(conn->writeMutex, conn->fd, conn->ssl, b, 8)) break;
      len = 0;
      for (uint8_t x : b) len = len << 8 | x;
    }
    // Stays zero for an unmasked frame, so the XOR below changes nothing.
    uint8_t mask[4] = {0, 0, 0, 0};
    if ((h[1] & 0x80) != 0 && !readAll(conn->writeMutex, conn->fd, conn->ssl, mask, 4)) break;
    // The length is checked alone first, as the sum could wrap round for a huge one, and before
    // memory is taken for the payload.
    if (len > kMaxMessage || message.size() + len > kMaxMessage) break;
    std::string payload(static_cast<size_t>(len), '\0');
    if (len > 0 && !readAll(conn->writeMutex, conn->fd, conn->ssl, payload.data(), payload.size())) break;
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    if (opcode == 8) break;
    // A ping may come between the fragments of a message, so it is answered without touching
    // `message`.
    if (opcode == 9) {
      std::lock_guard<std::mutex> lock(conn->writeMutex);
      const std::string pong = frameHeader(true, 10, payload.size()) + payload;
      writeAll(conn->ssl, pong.data(), pong.size());
      continue;
    }
    if (opcode == 10) continue;
    message += payload;
    if (!fin) continue;
    if (forwarding) {
      // The far end gets the bare bytes; message borders are not kept.
      if (!sendAll(conn->upstream, message.data(), message.size())) break;
    } else {
      forward(conn, message);
    }
    message.clear();
  }
  if (upstream.joinable()) {
    ::shutdown(conn->upstream, SHUT_RDWR);
    upstream.join();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = byHit_.find(conn->hit);
    // A newer connection may have taken this HIT over; its entry must stay.
    if (it != byHit_.end() && it->second == conn) byHit_.erase(it);
  }
  ::shutdown(conn->fd, SHUT_RDWR);
  changed_.notify_all();
}

void WsRelayServer::pumpUpstream(const std::shared_ptr<Conn>& conn) {
  // With a frame size, a steady stream goes in frames of exactly that size;
  // a shorter one only once the far end pauses.
  const size_t frame = options_.frame_size;
  std::string pending;
  char buffer[16384];
  for (;;) {
    // Never reads past the end of the current frame: with a size of 1000 and 600 bytes pending, it
    // asks for at most 400.
    const size_t want = frame != 0 ? std::min(sizeof(buffer), frame - pending.size()) : sizeof(buffer);
    if (frame != 0 && !pending.empty()) {
      pollfd p{conn->upstream, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(options_.short_frame_after.count())) == 0) {
        if (!sendFrames(*conn, pending, 0)) break;
        pending.clear();
        continue;
      }
    }
    const ssize_t n = ::recv(conn->upstream, buffer, want, 0);
    if (n <= 0) {
      // What was gathered before the far end closed still goes out, as a last shorter frame.
      if (!pending.empty()) sendFrames(*conn, pending, 0);
      break;
    }
    pending.append(buffer, static_cast<size_t>(n));
    if (frame != 0 && pending.size() < frame) continue;
    if (!sendFrames(*conn, pending, 0)) break;
    pending.clear();
  }
  // The far end is gone: so goes the websocket.
  closeWith(*conn, 1000);
}

void WsRelayServer::forward(const std::shared_ptr<Conn>& from, const std::string& message) {
  std::vector<std::string> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An echoing relay keeps no record of what it received.
    if (!options_.echo) received_.push_back({from->hit, message});
    if (options_.protocol != "HIP") {
      if (options_.echo) targets.push_back(from->hit);
    } else {
      // Four zero bytes in front mark a control packet, which goes to its receiver alone; other
      // messages go to every client but the sender.
      const bool control = message.size() >= 4 && message.compare(0, 4, std::string(4, '\0')) == 0;
      if (control) {
        const std::string to = receiverHit(message);
        if (!to.empty() && byHit_.count(to) != 0)
          targets.push_back(to);
        else if (!to.empty())
          held_.push_back({to, message, std::chrono::steady_clock::now() + kHoldFor});
      } else {
        for (const auto& [hit, c] : byHit_)
          if (hit != from->hit) targets.push_back(hit);
      }
    }
  }
  changed_.notify_all();
  // Sent after the lock is let go, since sendTo() takes it again.
  for (const std::string& to : targets) sendTo(to, message);
}

void WsRelayServer::flushHeld(const std::shared_ptr<Conn>& to) {
  std::vector<std::string> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    std::vector<Held> keep;
    for (Held& h : held_) {
      // Expired packets are dropped here, whoever they were for; live ones for other receivers are
      // kept.
      if (h.until < now) continue;
      if (h.to == to->hit)
        due.push_back(std::move(h.bytes));
      else
        keep.push_back(std::move(h));
    }
    held_.swap(keep);
  }
  for (const std::string& m : due) sendTo(to->hit, m);
}

}  // namespace velomar::test
