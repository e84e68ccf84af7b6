// The service thread of the websocket proxy and its relayed sessions: every
// connection accepted on the loopback listener is carried byte for byte
// over a TLS websocket (subprotocol "MAP2") to the chosen relay.
#include <openssl/x509.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "map2/client/M2Client.h"
#include "map2/features/WebsocketMapProxyFeature.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/LwsLogLevel.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/tmstat/tmformat.h"

namespace {

using Impl = WebsocketMapProxyFeaturePluggableImpl;

BasicLog::Source* websocketMapProxySessionLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

constexpr lws_usec_t kHeartbeatUsec = 10'000'000;
constexpr int kRxBuffer = 4096;
// The most choices one session start tries that the library refuses at once.
constexpr int kRefusedChoices = 64;
constexpr char kQueuesFullText[] =
    "WebsocketMapProxy::Session::ws_cb sessions queue past their common bound, ending the one holding most";

lws_protocols client_protocols[] = {{"upstream-ws", Impl::Session::ws_cb, 0, kRxBuffer, 0, nullptr, 0},
                                    {nullptr, nullptr, 0, 0, 0, nullptr, 0}};
lws_protocols server_protocols[] = {{"raw-skt", Impl::Session::raw_cb, 0, kRxBuffer, 0, nullptr, 0},
                                    {nullptr, nullptr, 0, 0, 0, nullptr, 0}};

int64_t sessionWallSeconds() {
  return qvl::currentClock().wallTicks() / 1'000'000;
}
int64_t monotonicMicros() {
  return qvl::currentClock().monotonicTicks();
}

std::string tag(struct lws* wsi) {
  if (wsi == nullptr) return "null";
  char text[32];
  std::snprintf(text, sizeof(text), "%p", static_cast<void*>(wsi));
  return text;
}

void peerAddress(struct lws* wsi, uint8_t (&out)[28]) {
  uint8_t bytes[28] = {};
  const int fd = wsi != nullptr ? lws_get_socket_fd(wsi) : -1;
  sockaddr_storage peer{};
  socklen_t len = sizeof(peer);
  if (fd >= 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
    std::memcpy(bytes, &peer, std::min<size_t>(sizeof(bytes), len));
  tm_row_write(out, bytes, sizeof(bytes));
}

void relayAddress(const IPAddress& ip, int port, uint8_t (&out)[28]) {
  sockaddr_in6 sa{};
  if (ip.copyTo(sa)) {
    // IPv4 lands as a sockaddr_in at the start.
    if (ip.addressFamily() == AF_INET)
      reinterpret_cast<sockaddr_in*>(&sa)->sin_port = htons(static_cast<uint16_t>(port));
    else
      sa.sin6_port = htons(static_cast<uint16_t>(port));
  }
  tm_row_write(out, &sa, sizeof(out));
}

void raisePeak(std::atomic<size_t>& peak, size_t now) {
  size_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

// The one feature object whose loop runs; the log hook has no user pointer.
std::atomic<Impl*> activeFeature{nullptr};
// Set while the loopback listener is being made.
std::atomic<bool> makingListener{false};

}  // namespace

Impl::Session::Session(Impl* owner, struct lws* raw)
    : feature(owner), wsi_raw(raw), first(NOPROXY), stats(owner->next_session_stats()) {
  QVL_LOG(websocketMapProxySessionLog(), QVL_LOGLEVEL_TRACE, "Session constructor")
      .add("session", static_cast<const void*>(this));
  qvl::ScopedLock lock(feature->sessionsMutex);
  feature->sessions.push_back(this);
}

Impl::Session::~Session() {
  QVL_LOG(websocketMapProxySessionLog(), QVL_LOGLEVEL_TRACE, "Session destructor")
      .add("session", static_cast<const void*>(this));
  {
    qvl::ScopedLock lock(feature->sessionsMutex);
    std::erase(feature->sessions, this);
  }
  dropQueues();
  if (stats && tm_load(&stats->closed_at) == 0) tm_store(&stats->closed_at, sessionWallSeconds());
  stats.drop();
}

void Impl::Session::queue(std::atomic<size_t>& side, size_t len) {
  side += len;
  raisePeak(feature->peakAll, feature->queuedNow += len);
}

void Impl::Session::unqueue(std::atomic<size_t>& side, size_t len) {
  side -= len;
  feature->queuedNow -= len;
}

void Impl::Session::dropQueues() {
  unqueue(toRelayBytes, toRelayBytes.load());
  unqueue(toLocalBytes, toLocalBytes.load());
  // Swapped out, so the memory goes back now and not with the session.
  std::deque<std::vector<uint8_t>>().swap(toRelay);
  std::deque<std::vector<uint8_t>>().swap(toLocal);
}

void Impl::Session::end(Why why, int64_t now, struct lws* closing) {
  static constexpr const char* kStates[] = {"CLIENT STOPPED READING", "CLIENT TOO SLOW", "PROXY QUEUES FULL"};
  if (why == Why::kProxyFull) {
    QVL_LOG(websocketMapProxySessionLog(), QVL_LOGLEVEL_WARN, kQueuesFullText)
        .add("wsi_raw", tag(wsi_raw))
        .add("queued", toLocalBytes.load())
        .add("queued_to_relay", toRelayBytes.load())
        .add("queued_all", feature->queuedNow.load())
        .add("bound", kAllSessionsQueued)
        .add("unread_ms", localDrain.unreadMicros(now) / 1000)
        .add("frame_rest", frameRest);
  } else {
    QVL_LOG(websocketMapProxySessionLog(), QVL_LOGLEVEL_WARN,
            why == Why::kStopped
                ? "WebsocketMapProxy::Session::ws_cb local client stopped reading"
                : "WebsocketMapProxy::Session::ws_cb local client reads slower than its relay sends")
        .add("wsi_raw", tag(wsi_raw))
        .add("queued", toLocalBytes.load())
        .add("unread_ms", localDrain.unreadMicros(now) / 1000)
        .add("arrived_unread", localDrain.arrivedUnread())
        .add("frame_rest", frameRest);
  }
  setClosed(kStates[static_cast<int>(why)]);
  ended = true;
  dropQueues();
  if (wsi_ws != nullptr && wsi_ws != closing)
    lws_set_timeout(wsi_ws, PENDING_TIMEOUT_KILLED_BY_PROXY_CLIENT_CLOSE, LWS_TO_KILL_ASYNC);
  if (wsi_raw != nullptr && wsi_raw != closing)
    lws_set_timeout(wsi_raw, PENDING_TIMEOUT_KILLED_BY_PROXY_CLIENT_CLOSE, LWS_TO_KILL_ASYNC);
}

void Impl::Session::logDestroy(const char* text, struct lws* wsi, Session* session, const char* refKey) {
  QVL_LOG(websocketMapProxySessionLog(), QVL_LOGLEVEL_TRACE, text)
      .add("wsi", tag(wsi))
      .add("wsi_ws", session != nullptr ? tag(session->wsi_ws) : "null session")
      .add("wsi_raw", session != nullptr ? tag(session->wsi_raw) : "null session")
      .add("session", static_cast<const void*>(session))
      .add(refKey, session != nullptr ? session->ref_count : 0);
}

void Impl::Session::release() {
  if (--ref_count <= 0) delete this;
}

void Impl::Session::setClosed(const char* state) {
  if (!stats) return;
  if (tm_load(&stats->closed_at) == 0) stats->setState(state);
  tm_store(&stats->closed_at, sessionWallSeconds());
}

int Impl::Session::connect_ws() {
  // A choice the library refuses at once (its source address gone, say)
  // fails only itself: the next is tried, as after a connection error. The
  // walk ends back at the first choice; the bound holds should the choices
  // change under it (a name resolved anew each time).
  for (int tries = 0; tries < kRefusedChoices; ++tries) {
    const int result = connect_once();
    if (result <= 0) return result;
    recordAttemptEnd("Connect error: " + std::string(std::strerror(result)), nullptr);
    feature->nextProxy("connect_ws");
  }
  return -1;
}

void Impl::Session::recordAttemptEnd(const std::string& state, struct lws* wsi) {
  Stats carried;
  if (stats) {
    stats->setState(state);
    tm_store(&stats->closed_at, sessionWallSeconds());
    tm_row_read(&carried, stats.operator->(), sizeof(carried));
    if (wsi != nullptr) peerAddress(wsi, stats->relay_addr);
  }
  stats = feature->next_session_stats();
  if (stats) {
    Stats* row = stats.operator->();
    const size_t from = offsetof(Stats, closed_at);
    tm_row_write(reinterpret_cast<uint8_t*>(row) + from, reinterpret_cast<const uint8_t*>(&carried) + from,
                 sizeof(Stats) - from);
  }
}

int Impl::Session::connect_once() {
  // The context is going: a new connection would be made on a dying one.
  if (!feature->running) return -1;
  const ProxyChoice choice = feature->getProxy("connect_ws");
  if (choice == first || choice == NOPROXY) {
    QVL_LOG(websocketMapProxySessionLog(), QVL_LOGLEVEL_INFO,
            "WebsocketMapProxy::Session::connect_ws: No more proxy addresses")
        .add("wsi_raw", tag(wsi_raw));
    return -1;
  }
  const auto& [host, port, ip, iface, src_ip, http_proxy] = choice;
  if (first == NOPROXY) {
    QVL_LOG(websocketMapProxySessionLog(), QVL_LOGLEVEL_TRACE,
            "WebsocketMapProxy::Session::connect_ws: storing initial proxy address for session")
        .add("wsi_raw", tag(wsi_raw))
        .add("address", host)
        .add("ip", ip.toString())
        .add("port", port)
        .add("iface", iface)
        .add("src_ip", src_ip.toString())
        .add("resolved_http_proxy", http_proxy);
    first = choice;
  }
  if (stats) {
    stats->setProxyName(host);
    stats->setLocalInterface(iface);
    relayAddress(ip, port, stats->relay_addr);
  }
  const std::string address = ip.toString();
  lws_client_connect_info info;
  std::memset(&info, 0, sizeof(info));
  info.context = lws_get_context(wsi_raw);
  // A vhost with IPv6 binds its client sockets to the interface's address
  // as a v4-mapped IPv6 one, which an IPv4 socket refuses (EAFNOSUPPORT).
  info.vhost = lws_get_vhost_by_name(info.context, ip.addressFamily() == AF_INET ? "client4" : "client");
  info.address = address.c_str();
  info.port = port;
  info.ssl_connection = LCCSCF_USE_SSL;
  info.path = "/ws";
  info.host = host.c_str();
  info.origin = nullptr;
  info.protocol = "MAP2";
  info.local_protocol_name = "upstream-ws";
  // Bound to the underlay's own address rather than its interface: by name
  // the library takes the interface's first address, an IPv4 one even for
  // an IPv6 relay (v4-mapped), and that connection fails (EAFNOSUPPORT).
  const std::string source = src_ip.isValid() ? src_ip.toString() : iface;
  info.iface = source.empty() ? nullptr : source.c_str();
  info.userdata = this;
  info.pwsi = &wsi_ws;
  if (!http_proxy.empty() && info.vhost != nullptr) {
    QVL_LOG(websocketMapProxySessionLog(), QVL_LOGLEVEL_INFO,
            "WebsocketMapProxy::Session::connect_ws using resolved HTTP proxy")
        .add("wsi_raw", tag(wsi_raw))
        .add("resolved_http_proxy", http_proxy);
    lws_set_proxy(info.vhost, http_proxy.c_str());
  }
  // Raised for the connection object the attempt makes; lowered by its
  // destroy notice, which a refused attempt may or may not deliver.
  const int32_t before = ref_count++;
  connectErrorSeen = false;
  if (lws_client_connect_via_info(&info) != nullptr) {
    QVL_LOG(websocketMapProxySessionLog(), QVL_LOGLEVEL_INFO,
            "WebsocketMapProxy::Session::connect_ws connecting to WSS relay")
        .add("wsi_raw", tag(wsi_raw))
        .add("wsi_ws", tag(wsi_ws))
        .add("address", host)
        .add("ip", address)
        .add("port", port)
        .add("iface", iface)
        .add("refCount now at", ref_count);
    return 0;
  }
  const int err = errno;
  if (ref_count > before) --ref_count;
  // Refused with a connection error notice, whose handling went on to the
  // next choice (or closed the local connection) already.
  if (connectErrorSeen) return 0;
  QVL_LOG(websocketMapProxySessionLog(), QVL_LOGLEVEL_NOTICE,
          "WebsocketMapProxy::Session::connect_ws failed to connect")
      .add("wsi_raw", tag(wsi_raw))
      .add("address", host)
      .add("ip", address)
      .add("port", port)
      .add("iface", iface)
      .add("errno", err)
      .add("ref_count pre failed connect", ref_count);
  return err > 0 ? err : EIO;
}

Impl::Session::DrainWatch::Verdict Impl::Session::DrainWatch::arrived(size_t len, size_t queued,
                                                                      int64_t now) {
  if (queued <= kQueueLimit) {
    over = false;
    return Verdict::kTake;
  }
  if (!over) {
    over = true;
    draining = false;
    step(now);
  } else {
    unread += len;
  }
  const bool quietLong = now - since >= kStallMicros;
  const bool quietMuch = unread > kStalledBytes;
  if (queued > kQueueLimit + kDrainingOverLimit)
    return quietLong || quietMuch ? Verdict::kStopped : Verdict::kTooSlow;
  return quietLong || (quietMuch && !draining) ? Verdict::kStopped : Verdict::kTake;
}

void Impl::Session::DrainWatch::taken(size_t len, size_t queued, int64_t now) {
  if (queued <= kQueueLimit) {
    over = false;
    return;
  }
  took += len;
  // A socket that is not read still takes a little now and then.
  if (took < kReadStep) return;
  draining = true;
  step(now);
}

void Impl::Session::DrainWatch::step(int64_t now) {
  since = now;
  unread = 0;
  took = 0;
}

int Impl::Session::raw_rx(struct lws*, const void* data, size_t len) {
  if (ended) return -1;
  std::vector<uint8_t> buffer(LWS_PRE + len);
  std::memcpy(buffer.data() + LWS_PRE, data, len);
  toRelay.push_back(std::move(buffer));
  queue(toRelayBytes, len);
  raisePeak(feature->peakToRelay, toRelayBytes);
  if (stats) {
    tm_store(&stats->bytes_rx, tm_load(&stats->bytes_rx) + len);
    tm_store(&stats->last_rx, monotonicMicros());
  }
  if (toRelayBytes > kQueueLimit && !rawPaused && wsi_raw != nullptr) {
    rawPaused = true;
    lws_rx_flow_control(wsi_raw, 0);
  }
  feature->boundAllQueues(monotonicMicros(), this, wsi_raw);
  if (ended) return -1;
  if (wsi_ws != nullptr) lws_callback_on_writable(wsi_ws);
  return 0;
}

int Impl::Session::raw_writable(struct lws* wsi) {
  // As much as the socket takes: one piece a wake-up falls behind a relay
  // that brings several.
  size_t written = 0;
  while (!toLocal.empty() && (written == 0 || !lws_send_pipe_choked(wsi))) {
    std::vector<uint8_t> buffer = std::move(toLocal.front());
    toLocal.pop_front();
    unqueue(toLocalBytes, buffer.size());
    const int n = lws_write(wsi, buffer.data(), buffer.size(), LWS_WRITE_RAW);
    if (n < 0 || static_cast<size_t>(n) < buffer.size()) {
      QVL_LOG(websocketMapProxySessionLog(), QVL_LOGLEVEL_WARN,
              "WebsocketMapProxy::Session::raw_writable error writing to socket")
          .add("wsi_raw", tag(wsi_raw))
          .add("wsi_ws", tag(wsi_ws))
          .add("n", n)
          .add("errno", errno);
      return -1;
    }
    written += static_cast<size_t>(n);
  }
  if (written == 0) return 0;
  const int64_t now = monotonicMicros();
  localDrain.taken(written, toLocalBytes, now);
  if (stats) {
    tm_store(&stats->bytes_tx, tm_load(&stats->bytes_tx) + written);
    tm_store(&stats->last_tx, now);
  }
  if (wsPaused && toLocalBytes <= kQueueLimit && wsi_ws != nullptr) {
    wsPaused = false;
    lws_rx_flow_control(wsi_ws, 1);
  }
  if (!toLocal.empty()) lws_callback_on_writable(wsi);
  return 0;
}

int Impl::Session::raw_cb(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                          size_t len) {
  auto* session = static_cast<Session*>(user);
  switch (reason) {
    case LWS_CALLBACK_RAW_ADOPT: {
      QVL_LOG(websocketMapProxySessionLog(), QVL_LOGLEVEL_TRACE, "Session creation")
          .add("wsi (raw)", tag(wsi));
      auto* owner = static_cast<Impl*>(lws_context_user(lws_get_context(wsi)));
      session = new Session(owner, wsi);
      if (session->stats) peerAddress(wsi, session->stats->client_addr);
      lws_set_opaque_user_data(wsi, session);
      const int result = session->connect_ws();
      QVL_LOG(websocketMapProxySessionLog(), QVL_LOGLEVEL_TRACE, "Session created initial connection")
          .add("result", result)
          .add("ref_count", session->ref_count);
      return result;
    }
    default:
      break;
  }
  session = static_cast<Session*>(lws_get_opaque_user_data(wsi));
  switch (reason) {
    case LWS_CALLBACK_RAW_RX:
      if (session != nullptr) return session->raw_rx(wsi, in, len);
      return 0;
    case LWS_CALLBACK_RAW_WRITEABLE:
      if (session != nullptr) return session->raw_writable(wsi);
      return 0;
    case LWS_CALLBACK_RAW_CLOSE:
      if (session != nullptr) {
        session->setClosed("CLIENT CLOSED");
        if (session->wsi_ws != nullptr)
          lws_set_timeout(session->wsi_ws, PENDING_TIMEOUT_KILLED_BY_PROXY_CLIENT_CLOSE, LWS_TO_KILL_ASYNC);
      }
      return 0;
    case LWS_CALLBACK_WSI_DESTROY:
      logDestroy("raw_cb => LWS_CALLBACK_WSI_DESTROY", wsi, session, "ref_count");
      if (session != nullptr) {
        lws_set_opaque_user_data(wsi, nullptr);
        session->wsi_raw = nullptr;
        session->release();
      }
      return 0;
    default:
      return 0;
  }
}

int Impl::Session::ws_cb(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                         size_t len) {
  auto* session = static_cast<Session*>(user);
  switch (reason) {
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER: {
      M2Client* client = M2Client::getInstance();
      const std::string hit = client != nullptr ? client->getCache()->getLocalLSI(AF_INET6) : std::string();
      if (hit.empty()) return 0;
      auto** p = static_cast<unsigned char**>(in);
      if (lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>("x-hit:"),
                                      reinterpret_cast<const unsigned char*>(hit.c_str()),
                                      static_cast<int>(hit.size()), p, *p + len) != 0)
        return -1;
      return 0;
    }
    case LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION:
      // The manager's own TLS inside the stream authenticates the manager.
      X509_STORE_CTX_set_error(static_cast<X509_STORE_CTX*>(user), X509_V_OK);
      return 0;
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
      if (session != nullptr) {
        // The library may have cleared the pointer of a failed attempt
        // after the next one was stored there.
        session->wsi_ws = wsi;
        if (session->stats) {
          session->stats->setState("ESTABLISHED");
          peerAddress(wsi, session->stats->relay_addr);
        }
        if (!session->toRelay.empty()) lws_callback_on_writable(wsi);
      }
      return 0;
    case LWS_CALLBACK_CLIENT_WRITEABLE: {
      if (session == nullptr || session->toRelay.empty()) return 0;
      std::vector<uint8_t> buffer = std::move(session->toRelay.front());
      session->toRelay.pop_front();
      const size_t size = buffer.size() - LWS_PRE;
      session->unqueue(session->toRelayBytes, size);
      const int n = lws_write(wsi, buffer.data() + LWS_PRE, size, LWS_WRITE_BINARY);
      if (n < 0 || static_cast<size_t>(n) < size) {
        QVL_LOG(websocketMapProxySessionLog(), QVL_LOGLEVEL_WARN,
                "WebsocketMapProxy::Session::ws_cb error writing to websocket")
            .add("errno", errno);
        return -1;
      }
      if (session->rawPaused && session->toRelayBytes <= kQueueLimit && session->wsi_raw != nullptr) {
        session->rawPaused = false;
        lws_rx_flow_control(session->wsi_raw, 1);
      }
      if (!session->toRelay.empty()) lws_callback_on_writable(wsi);
      return 0;
    }
    case LWS_CALLBACK_CLIENT_RECEIVE:
      if (session != nullptr && session->ended) return -1;
      if (session != nullptr && session->wsi_raw != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(in);
        session->toLocal.emplace_back(bytes, bytes + len);
        session->queue(session->toLocalBytes, len);
        raisePeak(session->feature->peakToLocal, session->toLocalBytes);
        session->frameRest = lws_remaining_packet_payload(wsi);
        const int64_t now = monotonicMicros();
        const DrainWatch::Verdict verdict = session->localDrain.arrived(len, session->toLocalBytes, now);
        if (session->toLocalBytes > kQueueLimit) session->feature->armDrainCheck();
        // Paused only between frames: paused part-way through one larger
        // than the receive buffer, the library serves its buffered rest
        // again and again without end.
        if (session->toLocalBytes > kQueueLimit && !session->wsPaused) {
          if (session->frameRest == 0) {
            session->wsPaused = true;
            lws_rx_flow_control(wsi, 0);
          } else if (verdict != DrainWatch::Verdict::kTake) {
            session->end(verdict == DrainWatch::Verdict::kStopped ? Why::kStopped : Why::kTooSlow, now, wsi);
            return -1;
          }
        }
        session->feature->boundAllQueues(now, session, wsi);
        if (session->ended) return -1;
        lws_callback_on_writable(session->wsi_raw);
      }
      return 0;
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR: {
      const std::string msg = in != nullptr ? std::string(static_cast<const char*>(in), len) : std::string();
      QVL_LOG(websocketMapProxySessionLog(), QVL_LOGLEVEL_INFO,
              "WebsocketMapProxy::Session::ws_cb LWS_CALLBACK_CLIENT_CONNECTION_ERROR")
          .add("wsi", tag(wsi))
          .add("session ref count", session != nullptr ? session->ref_count : 0)
          .add("msg", msg);
      if (session == nullptr) return 0;
      session->connectErrorSeen = true;
      session->recordAttemptEnd(
          "Connect error: " + std::string(in != nullptr ? static_cast<const char*>(in) : ""), wsi);
      // While the context is destroyed every connection fails: no new one.
      if (!session->feature->running) return 0;
      session->feature->nextProxy("ws_cb");
      if (session->wsi_raw != nullptr) {
        const int result = session->connect_ws();
        QVL_LOG(websocketMapProxySessionLog(), QVL_LOGLEVEL_TRACE, "Trying next connection returned")
            .add("result", result)
            .add("wsi", tag(wsi));
        // Out of choices: close the local connection, whose owner reconnects.
        if (result != 0 && session->wsi_raw != nullptr)
          lws_set_timeout(session->wsi_raw, PENDING_TIMEOUT_KILLED_BY_PROXY_CLIENT_CLOSE, LWS_TO_KILL_ASYNC);
      }
      return 0;
    }
    case LWS_CALLBACK_CLIENT_CLOSED:
      if (session != nullptr) {
        session->setClosed("RELAY CLOSED");
        if (session->wsi_raw != nullptr) {
          if (!session->toLocal.empty())
            lws_set_timeout(session->wsi_raw, PENDING_TIMEOUT_KILLED_BY_PROXY_CLIENT_CLOSE, 3);
          else
            lws_set_timeout(session->wsi_raw, PENDING_TIMEOUT_AWAITING_PROXY_RESPONSE, LWS_TO_KILL_ASYNC);
        } else {
          QVL_LOG(websocketMapProxySessionLog(), QVL_LOGLEVEL_TRACE,
                  "ws_cb => LWS_CALLBACK_CLIENT_CLOSED with no wsi_raw");
        }
      }
      return 0;
    case LWS_CALLBACK_WSI_DESTROY:
      logDestroy("ws_cb => LWS_CALLBACK_WSI_DESTROY", wsi, session, "session->ref_count");
      if (session != nullptr) {
        if (session->wsi_ws == wsi) session->wsi_ws = nullptr;
        session->release();
      }
      return 0;
    default:
      return 0;
  }
}

void Impl::heartbeat_cb(lws_sorted_usec_list_t* sul) {
  // Only wakes the service call up, so the loop sees the running flag.
  static_assert(std::is_standard_layout_v<Heartbeat> && offsetof(Heartbeat, sul) == 0);
  auto* beat = reinterpret_cast<Heartbeat*>(sul);
  if (beat->context != nullptr) lws_sul_schedule(beat->context, 0, sul, heartbeat_cb, kHeartbeatUsec);
}

void Impl::drain_cb(lws_sorted_usec_list_t* sul) {
  auto* timer = reinterpret_cast<Heartbeat*>(sul);
  if (timer->context == nullptr) return;
  static_cast<Impl*>(lws_context_user(timer->context))->drainCheck();
}

void Impl::armDrainCheck() {
  if (drainTimer.context != nullptr && lws_dll2_is_detached(&drainTimer.sul.list))
    lws_sul_schedule(drainTimer.context, 0, &drainTimer.sul, drain_cb, Session::kDrainCheckMicros);
}

void Impl::drainCheck() {
  const int64_t now = monotonicMicros();
  std::vector<Session*> stalled;
  int64_t next = 0;
  {
    qvl::ScopedLock lock(sessionsMutex);
    for (Session* session : sessions) {
      const int64_t due = session->ended ? 0 : session->localDrain.stallsAt();
      if (due == 0) continue;
      if (session->localDrain.idle(now) != Session::DrainWatch::Verdict::kTake)
        stalled.push_back(session);
      else if (next == 0 || due < next)
        next = due;
    }
  }
  // Ended outside the lock; only this thread deletes sessions.
  for (Session* session : stalled) session->end(Session::Why::kStopped, now, nullptr);
  // Read on the injected clock, waited on the library's: never more than
  // kDrainCheckMicros, so a clock that jumps is seen soon.
  if (next != 0 && drainTimer.context != nullptr)
    lws_sul_schedule(drainTimer.context, 0, &drainTimer.sul, drain_cb,
                     std::clamp<int64_t>(next - now, 1, Session::kDrainCheckMicros));
}

void Impl::boundAllQueues(int64_t now, Session* caller, struct lws* closing) {
  while (queuedNow > Session::kAllSessionsQueued) {
    Session* most = nullptr;
    {
      qvl::ScopedLock lock(sessionsMutex);
      for (Session* session : sessions)
        if (!session->ended && (most == nullptr || session->queuedBytes() > most->queuedBytes()))
          most = session;
    }
    if (most == nullptr) return;
    // The caller sees its session ended and closes the connection it serves.
    most->end(Session::Why::kProxyFull, now, most == caller ? closing : nullptr);
  }
}

std::vector<Impl::SessionQueues> Impl::sessionQueues() {
  std::vector<SessionQueues> out;
  qvl::ScopedLock lock(sessionsMutex);
  for (Session* session : sessions) {
    uint16_t port = 0;
    if (session->stats) {
      sockaddr_in6 client{};
      tm_row_read(&client, session->stats->client_addr, sizeof(client));
      // Both families keep the port at the same place.
      port = ntohs(client.sin6_port);
    }
    out.push_back(
        {port, session->toRelayBytes.load(), session->toLocalBytes.load(), session->wsPaused.load()});
  }
  return out;
}

void Impl::log_hook(int level, const char* line) {
  std::string text = "WebsocketMapProxy ";
  if (line != nullptr) text += line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  QVL_LOG(websocketMapProxySessionLog(), map_lws_loglevel(level), text.c_str());
  // Only the listener's bind ends the service; an outgoing session's is
  // that session's connection error, and the next choice is tried.
  if (!makingListener || text.find(" ERROR on binding fd ") == std::string::npos) return;
  const std::string pid = std::to_string(getpid());
  if (access("/usr/bin/lsof", X_OK) == 0)
    DeviceUtils::runCmd("/usr/bin/lsof -p " + pid + " -n", false, nullptr);
  else if (access("/usr/sbin/lsof", X_OK) == 0)
    DeviceUtils::runCmd("/usr/sbin/lsof -p " + pid + " -n", false, nullptr);
  else
    QVL_LOG(websocketMapProxySessionLog(), QVL_LOGLEVEL_ERROR, "lsof not found in /usr/bin and /usr/sbin");
  QVL_LOG(websocketMapProxySessionLog(), QVL_LOGLEVEL_ERROR, "Shutting down WebsocketMapProxy");
  if (Impl* feature = activeFeature.load()) feature->running = false;
}

void Impl::run() {
  prctl(PR_SET_NAME, "wsmapproxy", 0, 0, 0);
  activeFeature = this;
  lws_set_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE | LLL_INFO, log_hook);
  // On any failure below the flag is cleared, so start() can try again and
  // the manager connection does not aim at a listener that is not there.
  lws_context_creation_info info;
  std::memset(&info, 0, sizeof(info));
  // No global TLS set-up on the context (the client host still makes its
  // TLS context): done again while another library context of the process
  // lives (the HIP relay client's), it leaves client TLS contexts unfreed.
  info.options = LWS_SERVER_OPTION_SKIP_SERVER_CANONICAL_NAME | LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
  info.user = this;
  struct lws_context* const made = lws_create_context(&info);
  {
    qvl::ScopedLock contextLock(contextMutex);
    context = made;
  }
  if (made == nullptr) {
    QVL_LOG(websocketMapProxySessionLog(), QVL_LOGLEVEL_ERROR,
            "WebsocketMapProxy: Unable to create LWS context");
    running = false;
    return;
  }
  lws_context_creation_info client;
  std::memset(&client, 0, sizeof(client));
  client.options = LWS_SERVER_OPTION_SKIP_SERVER_CANONICAL_NAME | LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT |
                   LWS_SERVER_OPTION_HTTP_HEADERS_SECURITY_BEST_PRACTICES_ENFORCE;
  client.port = CONTEXT_PORT_NO_LISTEN;
  client.vhost_name = "client";
  client.protocols = client_protocols;
  struct lws_vhost* clientHost = lws_create_vhost(made, &client);
  // The same for IPv4 relays: without IPv6 its sockets bind to the
  // interface's IPv4 address.
  client.options |= LWS_SERVER_OPTION_DISABLE_IPV6;
  client.vhost_name = "client4";
  struct lws_vhost* clientHost4 = clientHost != nullptr ? lws_create_vhost(made, &client) : nullptr;
  struct lws_vhost* serverHost = nullptr;
  if (clientHost != nullptr && clientHost4 != nullptr) {
    const std::string http_proxy = env.setting ? env.setting("http_proxy") : std::string();
    if (!http_proxy.empty()) {
      QVL_LOG(websocketMapProxySessionLog(), QVL_LOGLEVEL_INFO, "WebsocketMapProxy: configuring HTTP proxy")
          .add("http_proxy", http_proxy);
      lws_set_proxy(clientHost, http_proxy.c_str());
      lws_set_proxy(clientHost4, http_proxy.c_str());
    }
    lws_context_creation_info server;
    std::memset(&server, 0, sizeof(server));
    server.options =
        LWS_SERVER_OPTION_SKIP_SERVER_CANONICAL_NAME | LWS_SERVER_OPTION_ADOPT_APPLY_LISTEN_ACCEPT_CONFIG;
    server.iface = "lo";
    server.port = listenPort.load();
    server.listen_accept_role = "raw-skt";
    server.listen_accept_protocol = "raw-skt";
    server.protocols = server_protocols;
    makingListener = true;
    serverHost = lws_create_vhost(made, &server);
    makingListener = false;
  }
  if (clientHost == nullptr || clientHost4 == nullptr || serverHost == nullptr) {
    QVL_LOG(websocketMapProxySessionLog(), QVL_LOGLEVEL_ERROR,
            "WebsocketMapProxy: Unable to create LWS vhost");
    qvl::ScopedLock contextLock(contextMutex);
    lws_context_destroy(made);
    context = nullptr;
    running = false;
    return;
  }
  bound = lws_get_vhost_listen_port(serverHost);
  heartbeat = Heartbeat{};
  heartbeat.context = made;
  lws_sul_schedule(made, 0, &heartbeat.sul, heartbeat_cb, kHeartbeatUsec);
  drainTimer = Heartbeat{};
  drainTimer.context = made;
  int result = 0;
  while (result >= 0 && running) result = lws_service(made, 0);
  // The destruction closes every connection, and their callbacks must not
  // open new ones on the context being destroyed.
  running = false;
  bound = 0;
  // Out of the context's timer list before the context goes: left there,
  // the next start's schedule would unlink it from the freed one.
  lws_sul_cancel(&heartbeat.sul);
  heartbeat.context = nullptr;
  lws_sul_cancel(&drainTimer.sul);
  drainTimer.context = nullptr;
  qvl::ScopedLock contextLock(contextMutex);
  lws_context_destroy(made);
  context = nullptr;
  QVL_LOG(websocketMapProxySessionLog(), QVL_LOGLEVEL_DEBUG, "WebsocketMapProxy: shutting down");
}
