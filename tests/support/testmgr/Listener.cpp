/*
 * Runs a TCP, TLS or Unix socket server inside the test process. An accept thread turns each
 * accepted socket into a Conn with a thread of its own, which does the handshake, reports the
 * result to the Listener and then loops over sending and reading until the connection ends. Test
 * threads talk to a Conn through fields guarded by its mutex: they queue bytes or set flags, then
 * wake its poll through an eventfd. Socket and TLS reads and writes stay on the connection's
 * thread. The Listener has a separate mutex for its connection lists, counters and current TLS
 * context.
 */
#include "testmgr/Listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"

namespace velomar::testmgr {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds the whole TLS accept, not each step of it, and also the wait for first bytes when a
// handshake is to fail.
constexpr Millis kHandshakeWait{20000};

// Reports the oldest queued error and drops the rest. OpenSSL keeps this queue per thread, so call
// it on the thread where the failure happened.
std::string sslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no error queued";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

std::string addressText(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "unix";
}

// Makes the listening socket; inside a namespace from a thread that enters it,
// since a socket stays in the namespace it was made in.
int openListening(const ListenerOptions& o, uint16_t& port, std::string& error) {
  // Returns the listening descriptor, or -1 with error filled in. It runs on the calling thread or
  // on the namespace thread below, and sets port for IP sockets alone.
  auto make = [&]() -> int {
    if (o.transport == Transport::Unix) {
      sockaddr_un un{};
      un.sun_family = AF_UNIX;
      // A path as long as sun_path is refused too, so that the zeroed structure still ends the
      // copied path with a null byte.
      if (o.address.empty() || o.address.size() >= sizeof un.sun_path) {
        error = "bad unix socket path";
        return -1;
      }
      std::memcpy(un.sun_path, o.address.data(), o.address.size());
      ::unlink(o.address.c_str());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0 || ::listen(fd, 64) != 0) {
        error = std::string("unix listen: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return -1;
      }
      return fd;
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, o.address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(o.port);
      len = sizeof *v4;
    } else if (inet_pton(AF_INET6, o.address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(o.port);
      len = sizeof *v6;
    } else {
      error = "not an IP address: " + o.address;
      return -1;
    }
    const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      error = "listen on " + o.address + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return -1;
    }
    // With port 0 the kernel picks a free port. getsockname has overwritten ss with the bound
    // address, so this is the real port.
    port = ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    return fd;
  };
  if (o.netns.empty()) return make();
  int fd = -1;
  std::thread inside([&] {
    const int ns = ::open(("/var/run/netns/" + o.netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      error = "cannot enter namespace " + o.netns + ": " + std::strerror(errno);
      if (ns >= 0) ::close(ns);
      return;
    }
    ::close(ns);
    fd = make();
  });
  // fd, port and error are written by the other thread through references, so they may be read
  // only after the join.
  inside.join();
  return fd;
}

}  // namespace

// ---- Conn

Conn::Conn(int fd, Transport transport, SSL_CTX* ctx, bool failHandshake)
    : fd_(fd), transport_(transport), ctx_(ctx), failHandshake_(failHandshake) {
  // Non-blocking, so draining it in run() can never hang the connection's thread.
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) peer_ = addressText(ss);
  if (transport_ != Transport::Unix) {
    // The segment size exists for TCP alone, so Unix sockets skip it.
    socklen_t l = sizeof mss_;
    ::getsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &mss_, &l);
  }
}

Conn::~Conn() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake();
  if (thread_.joinable()) {
    // A thread cannot join itself. If the last reference is dropped on this connection's own
    // thread, the thread is detached instead.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  // Does nothing if the thread has already closed the connection; otherwise the socket and TLS
  // state are released here.
  finish();
  if (wake_ >= 0) ::close(wake_);
}

// A HIT has the form of an IPv6 address and is printed as one; the text is empty if no HIT was
// taken from a client certificate.
std::string Conn::clientHitText() const {
  if (!clientHit_) return "";
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &*clientHit_, text, sizeof text);
  return text;
}

// Several wakes before the next read add up in the eventfd's counter and end one poll. A write
// that fails because the counter is full loses nothing, as the descriptor is readable already.
void Conn::wake() {
  const uint64_t one = 1;
  if (::write(wake_, &one, sizeof one) < 0) {
  }
}

void Conn::send(std::string bytes) {
  sendAfter(std::move(bytes), Millis(0));
}

// flush() looks only at the front of the queue, so a delayed item also holds back what is queued
// after it: bytes sent at once behind a 500 ms item wait those 500 ms too.
void Conn::sendAfter(std::string bytes, Millis delay) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outbox_.push_back({Clock::now() + delay, std::move(bytes), false});
  }
  wake();
}

// Cuts are offsets into bytes; those not above the last one used, or not inside the text, are
// skipped. Ten bytes with cuts 3, 3, 7, 12 and a gap of 50 ms go out as bytes 0-2 at once, 3-6
// after 50 ms and 7-9 after 100 ms.
void Conn::sendSplit(const std::string& bytes, const std::vector<size_t>& cuts, Millis gap) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto when = Clock::now();
    size_t from = 0;
    for (size_t cut : cuts) {
      if (cut <= from || cut >= bytes.size()) continue;
      outbox_.push_back({when, bytes.substr(from, cut - from), false});
      from = cut;
      when += gap;
    }
    outbox_.push_back({when, bytes.substr(from), false});
  }
  wake();
}

// When off, the thread stops asking poll for input, and unread data stays in the kernel's buffer.
void Conn::setReading(bool on) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reading_ = on;
  }
  wake();
}

// Queues an end mark, so bytes queued before it, delayed ones included, still go out first.
// Anything queued after it is never sent.
void Conn::closeAfterSend() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outbox_.push_back({Clock::now(), "", true});
  }
  wake();
}

// Unlike closeAfterSend(), this gives up what is still queued. With reset set, finish() ends the
// TCP connection with a reset.
void Conn::close(bool reset) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closeNow_ = true;
    resetNow_ = reset;
  }
  wake();
}

bool Conn::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

bool Conn::waitClosed(Millis timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

std::string Conn::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

// pred sees everything received so far, not just the newest bytes. It runs with mutex_ held, so it
// must not call methods of this Conn that lock it.
bool Conn::waitReceived(const std::function<bool(const std::string&)>& pred, Millis timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return pred(received_); });
}

// Bytes read before this call are not replayed to the handler; they are found in received().
void Conn::setDataHandler(DataHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  onData_ = std::move(handler);
}

void Conn::setCloseHandler(std::function<void(Conn&)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  onClose_ = std::move(handler);
}

// Plain transports succeed at once. TLS drives a non-blocking accept, polling for whichever
// direction OpenSSL asks for until it finishes, fails or runs out of time.
bool Conn::handshake() {
  if (failHandshake_) {
    // Wait for the client's first bytes, then hang up: its handshake fails.
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(kHandshakeWait.count()));
    return false;
  }
  if (transport_ != Transport::Tls) return true;
  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
  // flush() erases sent bytes from its string, so a write may be retried from another address and
  // may report just part of the data as written. These modes permit both.
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  const auto deadline = Clock::now() + kHandshakeWait;
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_accept(ssl_);
    if (rc == 1) break;
    const int err = SSL_get_error(ssl_, rc);
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) events = POLLIN;
    if (err == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    // Neither direction is wanted, so this is a real failure, such as a refused certificate, and
    // waiting would not help.
    if (events == 0) return false;
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    pollfd p[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    if (left <= 0 || ::poll(p, 2, static_cast<int>(left)) <= 0) return false;
    {
      // wake_ is polled along with the socket, so a close or the destructor can end a handshake
      // whose client stays silent.
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_ || closeNow_) return false;
    }
  }
  tlsVersion_ = SSL_get_version(ssl_);
  cipher_ = SSL_get_cipher_name(ssl_);
  if (X509* peer = SSL_get0_peer_certificate(ssl_)) {
    char* subject = X509_NAME_oneline(X509_get_subject_name(peer), nullptr, 0);
    clientSubject_ = subject != nullptr ? subject : "?";
    OPENSSL_free(subject);
    // The certificate from SSL_get0_peer_certificate belongs to ssl_, which finish() frees; the
    // copy outlives the connection.
    clientCert_ = X509Ptr(X509_dup(peer), X509_free);
    in6_addr hit{};
    if (CryptoUtils::qvl_getHITFromCert(peer, hit) == 0) clientHit_ = hit;
  }
  return true;
}

// Writes what is due; false when the connection must end.
bool Conn::flush() {
  for (;;) {
    Item* item;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // True here means that nothing is due yet; run() works out from the front item how long to
      // sleep.
      if (outbox_.empty() || outbox_.front().notBefore > Clock::now()) return true;
      item = &outbox_.front();
    }
    // Only this thread removes items, so the front stays put while unlocked.
    if (item->close) {
      if (ssl_ != nullptr) SSL_shutdown(ssl_);
      return false;
    }
    while (!item->bytes.empty()) {
      ssize_t n;
      if (ssl_ != nullptr) {
        ERR_clear_error();
        const int rc = SSL_write(ssl_, item->bytes.data(), static_cast<int>(item->bytes.size()));
        if (rc <= 0) {
          const int err = SSL_get_error(ssl_, rc);
          // A full socket is not an error: the unsent rest stays at the front, and run() sees it
          // is overdue and polls for room to write.
          return err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ;
        }
        n = rc;
      } else {
        n = ::send(fd_, item->bytes.data(), item->bytes.size(), MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
      }
      // The lock covers the change to the string but not the write before it, so other threads can
      // queue bytes meanwhile.
      std::lock_guard<std::mutex> lock(mutex_);
      item->bytes.erase(0, static_cast<size_t>(n));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    outbox_.pop_front();
  }
}

// Reads until the socket would block; false at the client's close or an error.
bool Conn::readAvailable() {
  char buf[16384];
  for (;;) {
    ssize_t n;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      const int rc = SSL_read(ssl_, buf, sizeof buf);
      if (rc <= 0) {
        const int err = SSL_get_error(ssl_, rc);
        return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
      }
      n = rc;
    } else {
      n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EINTR;
    }
    // The handler is copied under the lock and called without it, so it may call send() or close()
    // on this Conn. The bytes are in received_ by then.
    DataHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.append(buf, static_cast<size_t>(n));
      handler = onData_;
    }
    cv_.notify_all();
    if (handler) handler(*this, std::string_view(buf, static_cast<size_t>(n)));
    std::lock_guard<std::mutex> lock(mutex_);
    // The handler may have paused reading or asked for a close. True leaves that decision to the
    // top of run().
    if (!reading_ || closeNow_ || stop_) return true;
  }
}

// Each round checks for a stop, sends what is due, then sleeps in poll until input, room to write,
// a wake or the next send time. Leaving the loop for whatever reason ends in finish().
void Conn::run() {
  for (;;) {
    bool reading, due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_ || closeNow_) break;
      due = !outbox_.empty() && outbox_.front().notBefore <= Clock::now();
    }
    if (due && !flush()) break;
    int timeout = -1;
    bool wantWrite = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reading = reading_;
      if (!outbox_.empty()) {
        const auto next = outbox_.front().notBefore;
        const auto now = Clock::now();
        if (next <= now) {
          wantWrite = true;  // the socket was full
        } else {
          // The cast rounds down, so one is added: with 2.7 ms left the timeout is 3. Without it,
          // the last part of a millisecond would be spent in polls that return at once.
          timeout = static_cast<int>(std::chrono::duration_cast<Millis>(next - now).count()) + 1;
        }
      }
    }
    // TLS may hold decrypted bytes that poll cannot see.
    if (reading && ssl_ != nullptr && SSL_pending(ssl_) > 0) {
      if (!readAvailable()) break;
      continue;
    }
    pollfd p[2] = {{fd_, static_cast<short>((reading ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0},
                   {wake_, POLLIN, 0}};
    if (::poll(p, 2, timeout) < 0 && errno != EINTR) break;
    // One read sets the counter back to zero; left unread, it would make each later poll return
    // immediately.
    if (p[1].revents != 0) {
      uint64_t v;
      if (::read(wake_, &v, sizeof v) < 0) {
      }
    }
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      // Not reading, a hang-up or error still ends the connection (poll reports them regardless).
      if (!reading || !readAvailable()) break;
    }
  }
  finish();
}

// Reached from run(), a failed handshake and the destructor. closed_ lets the first call through,
// so the socket is closed once and the close handler runs at most once.
void Conn::finish() {
  std::function<void(Conn&)> onClose;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    onClose = onClose_;
    if (resetNow_ && fd_ >= 0) {
      // Lingering for zero seconds makes close() drop unsent data and send a reset instead of a
      // normal end.
      const linger l{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
  }
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  cv_.notify_all();
  // Called without the lock and after the descriptor is gone, so the handler may query this Conn
  // but can no longer send on it.
  if (onClose) onClose(*this);
}

// ---- Listener

SSL_CTX* Listener::makeContext(const Credential& credential) const {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw std::runtime_error("test listener: no TLS context");
  bool ok = SSL_CTX_set_min_proto_version(ctx, options_.minVersion) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, options_.maxVersion) == 1 &&
            SSL_CTX_use_certificate(ctx, credential.cert.get()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, credential.key.get()) == 1;
  // add1 takes a reference of its own, so the credential keeps its certificates and can be used
  // for further contexts.
  for (const X509Ptr& c : credential.chain) ok = ok && SSL_CTX_add1_chain_cert(ctx, c.get()) == 1;
  // Old protocol versions are refused at the default security level; a
  // listener asked for them must offer them.
  if (options_.maxVersion != 0 && options_.maxVersion < 0x0303) SSL_CTX_set_security_level(ctx, 0);
  // This list covers TLS 1.2 and below; OpenSSL sets the TLS 1.3 suites separately.
  if (!options_.ciphers.empty()) ok = ok && SSL_CTX_set_cipher_list(ctx, options_.ciphers.c_str()) == 1;
  if (options_.clientAuth != ClientAuth::None) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    const auto trusted = options_.trusted.empty() ? TestPki::shared().trustedClientCas() : options_.trusted;
    for (const X509Ptr& c : trusted) ok = ok && X509_STORE_add_cert(store, c.get()) == 1;
    // Without the Require setting a client may send no certificate, but one that it does send must
    // still verify.
    SSL_CTX_set_verify(
        ctx,
        SSL_VERIFY_PEER | (options_.clientAuth == ClientAuth::Require ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
        nullptr);
    SSL_CTX_set_verify_depth(ctx, 4);
  }
  if (!ok) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("test listener: TLS context refused its settings: " + sslError());
  }
  return ctx;
}

// Throws if the context or the socket cannot be set up. The accept thread starts last, when
// everything it uses is in place.
Listener::Listener(const ListenerOptions& options, ConnectHandler onConnect)
    : options_(options), onConnect_(std::move(onConnect)), failNext_(options.failHandshakes) {
  // TLS writes to a client that went away would raise SIGPIPE and end the
  // whole test process; a handler someone installed is left alone.
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
    ::signal(SIGPIPE, SIG_IGN);
  if (options_.transport == Transport::Tls) {
    ctx_ = makeContext(options_.server != nullptr ? *options_.server : TestPki::shared().manager());
  }
  std::string error;
  listen_ = openListening(options_, port_, error);
  if (listen_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
    // The destructor does not run for a constructor that throws, so what was acquired is released
    // by hand.
    if (listen_ >= 0) ::close(listen_);
    SSL_CTX_free(ctx_);
    throw std::runtime_error("test listener: " + error);
  }
  thread_ = std::thread([this] { run(); });
}

Listener::~Listener() {
  if (::write(stop_[1], "x", 1) < 0) {
  }
  // The accept thread must end first, or it could add a connection after the list is taken below.
  thread_.join();
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The list is moved out so that the joins happen without mutex_: a connection's thread takes
    // that mutex to report its handshake and would otherwise block forever.
    conns.swap(conns_);
    fresh_.clear();
  }
  for (auto& c : conns) {
    {
      std::lock_guard<std::mutex> lock(c->mutex_);
      c->stop_ = true;
    }
    c->wake();
    if (c->thread_.joinable()) c->thread_.join();
  }
  conns.clear();
  ::close(stop_[0]);
  ::close(stop_[1]);
  ::close(listen_);
  if (options_.transport == Transport::Unix) ::unlink(options_.address.c_str());
  SSL_CTX_free(ctx_);
  for (SSL_CTX* c : oldContexts_) SSL_CTX_free(c);
}

void Listener::run() {
  for (;;) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::shared_ptr<Conn> conn;
    {
      // The lock also covers ctx_, which setServerCredential() may replace at any time. The
      // failure count is used up in accept order: with 2 set, the next two connections fail.
      std::lock_guard<std::mutex> lock(mutex_);
      ++accepted_;
      const bool fail = failNext_ > 0;
      if (fail) --failNext_;
      conn.reset(new Conn(fd, options_.transport, ctx_, fail));
      conns_.push_back(conn);
    }
    Conn* raw = conn.get();
    conn->thread_ = std::thread([this, raw] {
      const bool ok = raw->handshake();
      std::string error;
      if (!ok) error = raw->failHandshake_ ? "failed on demand" : sslError();
      // Holds the Conn alive while callbacks and run() use it. If it is not in the list, the
      // destructor has already taken it, and ~Conn does the closing.
      std::shared_ptr<Conn> self;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& c : conns_) {
          if (c.get() == raw) self = c;
        }
      }
      if (!self) return;
      onEstablished(self, ok, error);
      if (ok) {
        raw->run();
      } else {
        raw->finish();
      }
    });
  }
}

void Listener::onEstablished(const std::shared_ptr<Conn>& conn, bool ok, const std::string& error) {
  // Runs before the connection is listed and before run() reads anything, so a data handler set
  // here gets the first bytes. mutex_ is not held, so the callback may call the Listener.
  if (ok && onConnect_) onConnect_(conn);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ok) {
      conn->established_ = true;
      fresh_.push_back(conn);
    } else {
      ++failed_;
      lastError_ = error;
    }
  }
  cv_.notify_all();
}

// Hands out connections in the order they were established, each of them once; returns null when
// the time runs out.
std::shared_ptr<Conn> Listener::waitForConnection(Millis timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return !fresh_.empty(); })) return nullptr;
  auto conn = fresh_.front();
  fresh_.pop_front();
  return conn;
}

// Includes connections that have closed since and those already handed out by waitForConnection(),
// but not failed or unfinished handshakes.
std::vector<std::shared_ptr<Conn>> Listener::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<Conn>> out;
  for (const auto& c : conns_) {
    if (c->established_) out.push_back(c);
  }
  return out;
}

// Counted at accept, so it can run ahead of the handshake results.
int Listener::accepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

int Listener::failedHandshakes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

std::string Listener::lastHandshakeError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

void Listener::setServerCredential(const Credential& credential) {
  // Built before the lock and before any change: if the credential is refused, this throws and the
  // old context stays in use.
  SSL_CTX* ctx = makeContext(credential);
  std::lock_guard<std::mutex> lock(mutex_);
  // Connections still in their handshake hold the old context: keep it.
  if (ctx_ != nullptr) oldContexts_.push_back(ctx_);
  ctx_ = ctx;
}

// Replaces what is left of the earlier count rather than adding to it; zero lets later handshakes
// proceed normally.
void Listener::setFailHandshakes(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  failNext_ = count;
}

}  // namespace velomar::testmgr
