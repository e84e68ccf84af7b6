/*
 * Carries packets between the process's packet queues and websocket connections to relays, with
 * one session per peer HIT, on a single thread that runs the libwebsockets service loop. Outgoing
 * packets arrive on the input queue, whose eventfd wakes the loop; tx_pkt finds or opens the
 * session and queues them, and each writeable callback sends one. Incoming fragments are gathered
 * into a packet and handed to a consumer's queue. Sessions and retries belong to the loop's thread
 * and take no lock, while consumer queues are registered from other threads under mutex_. One
 * client serves the process: its thread starts with a consumer's registration and stops when the
 * last one leaves.
 */
#include "io/sockets-select/wsclient.h"

#include <arpa/inet.h>
#include <libwebsockets.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "io/sockets-select/pkt_path.h"
#include "util/cfg-qvl/hip_cfg.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/LwsLogLevel.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace {

BasicLog::Source* wsclientLog() {
  // Made on first use; the language makes the initialisation of a local static run once even when
  // threads race for it.
  static auto src = BasicLog::make_logsource_instance("hipd");
  return src.get();
}

constexpr size_t kWsclientTableNameMax = 48;
constexpr const char* kTableName = "hip_ws_sessions";
constexpr const char* kProtocolName = "upstream-ws";
// Without the library's global TLS set-up (bit 12), which the client host
// still asks for: done again while another of the process's contexts (the
// manager connection's websocket proxy) lives, it leaves client TLS
// contexts unfreed.
constexpr int kContextOptions = 0x2004;
constexpr int kVhostOptions = 0x10001004;
constexpr int kLibraryLogLevel = 15;
// Leftovers and due retries are looked at at least this often.
constexpr lws_usec_t kTickUsec = 20'000;
// Microseconds, the unit in which the clocks used here count.
constexpr int64_t kWsclientSecond = 1'000'000;

int64_t wallSeconds() {
  return qvl::currentClock().wallTicks() / kWsclientSecond;
}

// A byte array can be compared and hashed as a map key, which in6_addr does not offer by itself.
ws_retry_queue::Hit hitKey(const in6_addr& a) {
  ws_retry_queue::Hit h;
  std::memcpy(h.data(), a.s6_addr, h.size());
  return h;
}

// Cut to the column's width and zero-filled.
void setText(char* column, size_t width, const std::string& text) {
  // The fill also removes the tail of a longer text written earlier. A text as wide as the column
  // or wider leaves no terminating zero, so a reader has to go by the column's width.
  std::memset(column, 0, width);
  std::memcpy(column, text.data(), std::min(text.size(), width));
}

// An IPv4 address is laid over the start of the larger structure as a sockaddr_in, and the family
// field tells a reader which of the two it has. For any other family the result stays all zero.
void setSockaddr(sockaddr_in6& out, const IPAddress& address, int port) {
  std::memset(&out, 0, sizeof out);
  if (address.addressFamily() == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, address.bytes(), 4);
    v4->sin_port = htons(static_cast<uint16_t>(port));
  } else if (address.addressFamily() == AF_INET6) {
    out.sin6_family = AF_INET6;
    std::memcpy(&out.sin6_addr, address.bytes(), 16);
    out.sin6_port = htons(static_cast<uint16_t>(port));
  }
}

void setPeerAddress(sockaddr_in6& out, lws* wsi) {
  const int fd = lws_get_socket_fd(wsi);
  if (fd < 0) return;
  // Read into a local first, so that a failed getpeername leaves the address that Session::connect
  // recorded.
  sockaddr_in6 peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) out = peer;
}

std::string hitText(const in6_addr& hit) {
  // Starts as an empty string, which is what the caller gets should the conversion fail.
  char text[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET6, &hit, text, sizeof text);
  return text;
}

}  // namespace

// pid and seq together are a row's key, and the entry with a null name ends the list. The order of
// the members in the struct matters as well: next_session_stats wipes a reused row from `state` to
// the end.
const tmcol* hip_ws_session_stats::cols() {
  static const tmcol columns[] = {
      TMCOL_MEMBER(hip_ws_session_stats, "pid", pid, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
      TMCOL_MEMBER(hip_ws_session_stats, "seq", seq, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
      TMCOL_MEMBER(hip_ws_session_stats, "peer_hit", peer_hit, TMCOL_TYPE_ADDR, TMCOL_RULE_OR),
      TMCOL_MEMBER(hip_ws_session_stats, "connected_at", connected_at, TMCOL_TYPE_TIME, TMCOL_RULE_OR),
      TMCOL_MEMBER(hip_ws_session_stats, "closed_at", closed_at, TMCOL_TYPE_TIME, TMCOL_RULE_OR),
      TMCOL_MEMBER(hip_ws_session_stats, "state", state, TMCOL_TYPE_TEXT, TMCOL_RULE_OR),
      TMCOL_MEMBER(hip_ws_session_stats, "iface", iface, TMCOL_TYPE_TEXT, TMCOL_RULE_OR),
      TMCOL_MEMBER(hip_ws_session_stats, "relay_name", relay_name, TMCOL_TYPE_TEXT, TMCOL_RULE_OR),
      TMCOL_MEMBER(hip_ws_session_stats, "relay_addr", relay_addr, TMCOL_TYPE_SOCKADDR, TMCOL_RULE_OR),
      TMCOL_MEMBER(hip_ws_session_stats, "tx_queue", tx_queue, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
      TMCOL_MEMBER(hip_ws_session_stats, "pkts_tx", pkts_tx, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
      TMCOL_MEMBER(hip_ws_session_stats, "bytes_tx", bytes_tx, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
      TMCOL_MEMBER(hip_ws_session_stats, "last_tx", last_tx, TMCOL_TYPE_USEC, TMCOL_RULE_OR),
      TMCOL_MEMBER(hip_ws_session_stats, "pkts_rx", pkts_rx, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
      TMCOL_MEMBER(hip_ws_session_stats, "bytes_rx", bytes_rx, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
      TMCOL_MEMBER(hip_ws_session_stats, "last_rx", last_rx, TMCOL_TYPE_USEC, TMCOL_RULE_OR),
      TMCOL_MEMBER(hip_ws_session_stats, "tx_drops", tx_drops, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
      TMCOL_MEMBER(hip_ws_session_stats, "rx_drops", rx_drops, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
      {nullptr, 0, 0, 0, TMCOL_RULE_END},
  };
  return columns;
}

// Scales `w` from the full 32-bit range down to 0..n-1, so each queue gets one contiguous range of
// values and the high bits decide. With n = 3, z is 30: 0x80000000 gives (0x20000000 * 3) >> 30 =
// 1, and 0xFFFFFFFF gives 2. The same word always lands on the same queue while `n` stays the
// same.
uint32_t ws_rx_queue_index(uint32_t w, uint32_t n) {
  if (n <= 1) return 0;
  const uint32_t z = static_cast<uint32_t>(__builtin_clz(n));
  // n > 1 leaves z at most 30: both shifts stay inside 32 bits, and the
  // product is below 2^32 because n < 2^(32 - z).
  return ((w >> (32 - z)) * n) >> z;
}

void ws_log(int level, const char* line) {
  std::string text = "wsclient ";
  // A null line is logged as the bare prefix.
  if (line != nullptr) {
    text += line;
    // The library ends its lines with a line break of its own.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  }
  QVL_LOG(wsclientLog(), map_lws_loglevel(level), text.c_str());
}

const char* lws_cb_reason_name(int reason) {
// Pairs each constant with its own spelling, so number and name cannot drift apart.
#define R(x) \
  { x, #x }
  static const struct {
    int reason;
    const char* name;
  } names[] = {
      R(LWS_CALLBACK_ESTABLISHED),
      R(LWS_CALLBACK_CLIENT_CONNECTION_ERROR),
      R(LWS_CALLBACK_CLIENT_FILTER_PRE_ESTABLISH),
      R(LWS_CALLBACK_CLIENT_ESTABLISHED),
      R(LWS_CALLBACK_CLOSED),
      R(LWS_CALLBACK_CLOSED_HTTP),
      R(LWS_CALLBACK_RECEIVE),
      R(LWS_CALLBACK_RECEIVE_PONG),
      R(LWS_CALLBACK_CLIENT_RECEIVE),
      R(LWS_CALLBACK_CLIENT_RECEIVE_PONG),
      R(LWS_CALLBACK_CLIENT_WRITEABLE),
      R(LWS_CALLBACK_SERVER_WRITEABLE),
      R(LWS_CALLBACK_HTTP),
      R(LWS_CALLBACK_HTTP_BODY),
      R(LWS_CALLBACK_HTTP_BODY_COMPLETION),
      R(LWS_CALLBACK_HTTP_FILE_COMPLETION),
      R(LWS_CALLBACK_HTTP_WRITEABLE),
      R(LWS_CALLBACK_FILTER_NETWORK_CONNECTION),
      R(LWS_CALLBACK_FILTER_HTTP_CONNECTION),
      R(LWS_CALLBACK_SERVER_NEW_CLIENT_INSTANTIATED),
      R(LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION),
      R(LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS),
      R(LWS_CALLBACK_OPENSSL_LOAD_EXTRA_SERVER_VERIFY_CERTS),
      R(LWS_CALLBACK_OPENSSL_PERFORM_CLIENT_CERT_VERIFICATION),
      R(LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER),
      R(LWS_CALLBACK_CONFIRM_EXTENSION_OKAY),
      R(LWS_CALLBACK_CLIENT_CONFIRM_EXTENSION_SUPPORTED),
      R(LWS_CALLBACK_PROTOCOL_INIT),
      R(LWS_CALLBACK_PROTOCOL_DESTROY),
      R(LWS_CALLBACK_WSI_CREATE),
      R(LWS_CALLBACK_WSI_DESTROY),
      R(LWS_CALLBACK_GET_THREAD_ID),
      R(LWS_CALLBACK_ADD_POLL_FD),
      R(LWS_CALLBACK_DEL_POLL_FD),
      R(LWS_CALLBACK_CHANGE_MODE_POLL_FD),
      R(LWS_CALLBACK_LOCK_POLL),
      R(LWS_CALLBACK_UNLOCK_POLL),
      R(LWS_CALLBACK_OPENSSL_CONTEXT_REQUIRES_PRIVATE_KEY),
      R(LWS_CALLBACK_WS_PEER_INITIATED_CLOSE),
      R(LWS_CALLBACK_WS_EXT_DEFAULTS),
      R(LWS_CALLBACK_CGI),
      R(LWS_CALLBACK_CGI_TERMINATED),
      R(LWS_CALLBACK_CGI_STDIN_DATA),
      R(LWS_CALLBACK_CGI_STDIN_COMPLETED),
      R(LWS_CALLBACK_ESTABLISHED_CLIENT_HTTP),
      R(LWS_CALLBACK_CLOSED_CLIENT_HTTP),
      R(LWS_CALLBACK_RECEIVE_CLIENT_HTTP),
      R(LWS_CALLBACK_COMPLETED_CLIENT_HTTP),
      R(LWS_CALLBACK_RECEIVE_CLIENT_HTTP_READ),
      R(LWS_CALLBACK_HTTP_BIND_PROTOCOL),
      R(LWS_CALLBACK_HTTP_DROP_PROTOCOL),
      R(LWS_CALLBACK_CHECK_ACCESS_RIGHTS),
      R(LWS_CALLBACK_PROCESS_HTML),
      R(LWS_CALLBACK_ADD_HEADERS),
      R(LWS_CALLBACK_SESSION_INFO),
      R(LWS_CALLBACK_GS_EVENT),
      R(LWS_CALLBACK_HTTP_PMO),
      R(LWS_CALLBACK_CLIENT_HTTP_WRITEABLE),
      R(LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION),
      R(LWS_CALLBACK_RAW_RX),
      R(LWS_CALLBACK_RAW_CLOSE),
      R(LWS_CALLBACK_RAW_WRITEABLE),
      R(LWS_CALLBACK_RAW_ADOPT),
      R(LWS_CALLBACK_RAW_ADOPT_FILE),
      R(LWS_CALLBACK_RAW_RX_FILE),
      R(LWS_CALLBACK_RAW_WRITEABLE_FILE),
      R(LWS_CALLBACK_RAW_CLOSE_FILE),
      R(LWS_CALLBACK_SSL_INFO),
      R(LWS_CALLBACK_CHILD_CLOSING),
      R(LWS_CALLBACK_CGI_PROCESS_ATTACH),
      R(LWS_CALLBACK_EVENT_WAIT_CANCELLED),
      R(LWS_CALLBACK_VHOST_CERT_AGING),
      R(LWS_CALLBACK_TIMER),
      R(LWS_CALLBACK_VHOST_CERT_UPDATE),
      R(LWS_CALLBACK_CLIENT_CLOSED),
      R(LWS_CALLBACK_CLIENT_HTTP_DROP_PROTOCOL),
      R(LWS_CALLBACK_WS_SERVER_BIND_PROTOCOL),
      R(LWS_CALLBACK_WS_SERVER_DROP_PROTOCOL),
      R(LWS_CALLBACK_WS_CLIENT_BIND_PROTOCOL),
      R(LWS_CALLBACK_WS_CLIENT_DROP_PROTOCOL),
      R(LWS_CALLBACK_RAW_SKT_BIND_PROTOCOL),
      R(LWS_CALLBACK_RAW_SKT_DROP_PROTOCOL),
      R(LWS_CALLBACK_RAW_FILE_BIND_PROTOCOL),
      R(LWS_CALLBACK_RAW_FILE_DROP_PROTOCOL),
      R(LWS_CALLBACK_CLIENT_HTTP_BIND_PROTOCOL),
      R(LWS_CALLBACK_HTTP_CONFIRM_UPGRADE),
      R(LWS_CALLBACK_RAW_PROXY_CLI_RX),
      R(LWS_CALLBACK_RAW_PROXY_SRV_RX),
      R(LWS_CALLBACK_RAW_PROXY_CLI_CLOSE),
      R(LWS_CALLBACK_RAW_PROXY_SRV_CLOSE),
      R(LWS_CALLBACK_RAW_PROXY_CLI_WRITEABLE),
      R(LWS_CALLBACK_RAW_PROXY_SRV_WRITEABLE),
      R(LWS_CALLBACK_RAW_PROXY_CLI_ADOPT),
      R(LWS_CALLBACK_RAW_PROXY_SRV_ADOPT),
      R(LWS_CALLBACK_RAW_PROXY_CLI_BIND_PROTOCOL),
      R(LWS_CALLBACK_RAW_PROXY_SRV_BIND_PROTOCOL),
      R(LWS_CALLBACK_RAW_PROXY_CLI_DROP_PROTOCOL),
      R(LWS_CALLBACK_RAW_PROXY_SRV_DROP_PROTOCOL),
      R(LWS_CALLBACK_RAW_CONNECTED),
      R(LWS_CALLBACK_VERIFY_BASIC_AUTHORIZATION),
      R(LWS_CALLBACK_WSI_TX_CREDIT_GET),
      R(LWS_CALLBACK_CLIENT_HTTP_REDIRECT),
      R(LWS_CALLBACK_MQTT_NEW_CLIENT_INSTANTIATED),
      R(LWS_CALLBACK_MQTT_IDLE),
      R(LWS_CALLBACK_MQTT_CLIENT_ESTABLISHED),
      R(LWS_CALLBACK_MQTT_SUBSCRIBED),
      R(LWS_CALLBACK_MQTT_CLIENT_WRITEABLE),
      R(LWS_CALLBACK_MQTT_CLIENT_RX),
      R(LWS_CALLBACK_MQTT_UNSUBSCRIBED),
      R(LWS_CALLBACK_MQTT_DROP_PROTOCOL),
      R(LWS_CALLBACK_MQTT_CLIENT_CLOSED),
      R(LWS_CALLBACK_MQTT_ACK),
      R(LWS_CALLBACK_MQTT_RESEND),
      R(LWS_CALLBACK_USER),
  };
#undef R
  for (const auto& n : names)
    if (n.reason == reason) return n.name;
  // This buffer is shared by all callers: the text for an unknown reason holds only until the next
  // unknown one is looked up. Known reasons return string literals, which last.
  static char unknown[32];
  std::snprintf(unknown, sizeof unknown, "unknown LWS_CALLBACK %d", reason);
  return unknown;
}

void ws_retry_queue::push(int64_t due, const in6_addr& hit) {
  // The time is stored negated so that a queue with its largest entry on top has the earliest one
  // there: of the times 5 and 9, -5 is the larger.
  queue_.emplace(-due, hitKey(hit));
}

bool ws_retry_queue::pop_due(int64_t now, in6_addr* hit) {
  // An entry is due only once its time has passed: one for 100 stays at 100 and is popped at 101.
  // When nothing is due, `hit` is left untouched. Looking at the top alone is enough because no
  // entry behind it is due earlier.
  if (queue_.empty() || -queue_.top().first >= now) return false;
  std::memcpy(hit->s6_addr, queue_.top().second.data(), 16);
  queue_.pop();
  return true;
}

size_t wsclient::HitHash::operator()(const ws_retry_queue::Hit& h) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, h.data(), 8);
  std::memcpy(&b, h.data() + 8, 8);
  // One half is multiplied before the two are combined; a plain exclusive-or would send every
  // address with equal halves to zero.
  return std::hash<uint64_t>()(a * 0x9E3779B97F4A7C15ULL ^ b);
}

// The library calls the static ws_cb, which finds the object through the context. No
// per-connection memory is asked for, since a connection refers to its Session by the opaque
// pointer. The empty entry ends the list.
const lws_protocols wsclient::client_protocols[] = {
    {kProtocolName, reinterpret_cast<lws_callback_function*>(&wsclient::ws_cb), 0, kRxBufferSize, 0, nullptr,
     0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// ---------------------------------------------------------------------------
// Sessions

wsclient::Session::Session(wsclient* o, const in6_addr& hit, WebSocketPeerInfo info, tmrow* row)
    : owner(o), peer_hit(hit), peer_info(std::move(info)), stats(row) {}

// Frees the packets still queued, a half-received message and the session's own reference to its
// statistics row. The row itself lives on through the reference in stats_ring_, so a finished
// session's figures stay readable.
wsclient::Session::~Session() {
  // The connection may outlive the session: it must not find it again.
  if (wsi != nullptr) lws_set_opaque_user_data(wsi, nullptr);
  for (pkt_buf* p : tx_queue) free(p);
  free(rx_partial);
  if (stats != nullptr) tmrow_drop(stats);
}

// Makes one attempt, at the next address peer_info yields. True means that the connection is under
// way and its outcome arrives through on_callback; false means that the attempt is over and the
// caller has to pass the session to queue_for_retry_or_remove. An attempt that finds no valid
// address counts as a failure like the others.
bool wsclient::Session::connect(lws_context* context) {
  hip_ws_session_stats* r = row();
  owner->attempts_++;
  auto [iface, address] = peer_info.next();
  if (!address.isValid()) {
    setText(r->state, sizeof r->state, "attempted all addresses");
    return false;
  }
  setSockaddr(r->relay_addr, address, peer_info.port);
  setText(r->iface, sizeof r->iface, iface);

  if (context == nullptr) {
    setText(r->state, sizeof r->state, "lws_client_connect failed");
    return false;
  }
  // `info` holds bare pointers, so the text needs a named variable that lives until the connect
  // call returns.
  const std::string addressText = address.toString();
  lws_client_connect_info info{};
  info.context = context;
  info.vhost =
      address.addressFamily() == AF_INET && owner->vhost4_ != nullptr ? owner->vhost4_ : owner->vhost_;
  // The numeric address is dialled, so no name lookup takes place, while `host` still carries the
  // relay's name.
  info.address = addressText.c_str();
  info.port = peer_info.port;
  info.ssl_connection = LCCSCF_USE_SSL;
  info.path = "/ws";
  info.host = peer_info.host.c_str();
  info.protocol = "HIP";
  info.iface = iface.empty() ? nullptr : iface.c_str();
  info.local_protocol_name = kProtocolName;
  // This is how callbacks find the session. Wherever the two part, the pointer has to be cleared,
  // or a late callback would reach a session that may be freed.
  info.opaque_user_data = this;

  QVL_LOG(wsclientLog(), QVL_LOGLEVEL_DEBUG, "lws_client::connect trying to connect to WSS relay")
      .add("address", peer_info.host)
      .add("ip", addressText)
      .add("port", peer_info.port)
      .add("iface", iface)
      .add("retries", retries);
  // The library may report a failure from inside the call: that attempt is
  // the caller's to retry, not the callback's.
  connecting = true;
  // Reset before the call, because the error callback may set it from inside.
  connect_failed = false;
  lws* made = lws_client_connect_via_info(&info);
  connecting = false;
  if (made == nullptr || connect_failed) {
    // The callback has already reported this attempt as failed, so the returned connection is cut
    // loose and its later callbacks find no session.
    if (made != nullptr) lws_set_opaque_user_data(made, nullptr);
    wsi = nullptr;
    // Only without a callback is there a state left to write; otherwise the callback has stored
    // the library's own error text, which this would overwrite.
    if (made == nullptr && !connect_failed) {
      // Taken before the calls below can change errno.
      const int error = errno;
      setText(r->state, sizeof r->state, "lws_client_connect failed");
      QVL_LOG(wsclientLog(), QVL_LOGLEVEL_WARN, "wsclient::Session::connect failed to connect")
          .add("errno", error);
    }
    return false;
  }
  wsi = made;
  return true;
}

// ---------------------------------------------------------------------------
// The transport

wsclient::wsclient() : wsclient(Options{}) {}

wsclient::wsclient(Options options) : dataplane_thread(0, "wsclient", nullptr), options_(std::move(options)) {
  // The base names its queue "<name><index>"; the thread is "wsclient".
  name_ = "wsclient";
}

// The thread is joined first because its loop uses the sessions and the rows without a lock. The
// ring's references go last; each session has dropped its own by then.
wsclient::~wsclient() {
  stop_thread();
  sessions_.clear();
  for (tmrow* row : stats_ring_) tmrow_drop(row);
}

void wsclient::start_thread() {
  // A thread that has ended by itself stays joinable until stop_thread joins it, so it is not
  // replaced here.
  if (thread_.joinable()) return;
  stopping_ = false;
  // Set here, not in the thread: a stop right after the start must win.
  running_.exchange(true);
  thread_ = std::thread([this] { loop(); });
}

// The loop notices the cleared flag after a service pass, and the timer on the input descriptor
// ends a pass about every 20 ms. This must not be called on the client's own thread, which would
// then wait for itself.
void wsclient::stop_thread() {
  running_.exchange(false);
  if (thread_.joinable()) thread_.join();
}

// Registers a consumer's queue for received packets. The position in rx_queues_ counts:
// ws_rx_queue_index picks by it, so another worker queue changes which packets go where. There is
// one place for a protocol queue, and a new one replaces the one before.
bool wsclient::connect_pkt_queue(pkt_queue* queue, bool protocol_thread) {
  qvl::ScopedLock lock(mutex_);
  for (pkt_queue* q : rx_queues_) {
    if (q == queue) {
      QVL_LOG(wsclientLog(), QVL_LOGLEVEL_ERROR,
              "wsclient::connect_pkt_queue: attempt to connect wsclient twice from single consumer");
      return false;
    }
  }
  if (protocol_thread)
    hipd_rx_queue_ = queue;
  else
    rx_queues_.push_back(queue);
  return true;
}

// deliver enqueues and notifies under the same mutex, so once this returns true no delivery to the
// queue is in progress and none will follow. Erasing a worker queue moves the later ones up, which
// redistributes the traffic among those left.
bool wsclient::disconnect_pkt_queue(pkt_queue* queue) {
  qvl::ScopedLock lock(mutex_);
  if (queue != nullptr && queue == hipd_rx_queue_) {
    hipd_rx_queue_ = nullptr;
    return true;
  }
  for (auto it = rx_queues_.begin(); it != rx_queues_.end(); ++it) {
    if (*it == queue) {
      rx_queues_.erase(it);
      return true;
    }
  }
  QVL_LOG(wsclientLog(), QVL_LOGLEVEL_ERROR,
          "wsclient::disconnect_pkt_queue: attempt to disconnect unknown pkt_queue");
  return false;
}

bool wsclient::has_rx_queues() {
  qvl::ScopedLock lock(mutex_);
  return hipd_rx_queue_ != nullptr || !rx_queues_.empty();
}

// The pointer is good until remove_session erases the entry, so it must not be kept across calls
// that may do so.
wsclient::Session* wsclient::session(const in6_addr& hit) {
  auto it = sessions_.find(hitKey(hit));
  return it == sessions_.end() ? nullptr : it->second.get();
}

// The thread's whole life: sets up the context, the virtual hosts and the input descriptor, serves
// them until running_ is cleared, then takes everything down. When the context or the first
// virtual host cannot be made, running_ is cleared and the thread ends without serving.
void wsclient::loop() {
  pthread_setname_np(pthread_self(), "wsclient");
  // The log hook is global to the library, so other users of libwebsockets in this process log
  // through ws_log from here on too.
  lws_set_log_level(kLibraryLogLevel, ws_log);

  lws_context_creation_info info{};
  info.options = kContextOptions;
  // ws_cb gets back to this object through the context's user pointer.
  info.user = this;
  info.port = CONTEXT_PORT_NO_LISTEN;
  context_ = lws_create_context(&info);
  if (context_ == nullptr) {
    QVL_LOG(wsclientLog(), QVL_LOGLEVEL_ERROR, "Unable to create LWS context");
    running_.exchange(false);
    return;
  }
  lws_context_creation_info vinfo{};
  vinfo.options = kVhostOptions;
  vinfo.vhost_name = "client";
  vinfo.port = CONTEXT_PORT_NO_LISTEN;
  vinfo.protocols = client_protocols;
  vhost_ = lws_create_vhost(context_, &vinfo);
  if (vhost_ == nullptr) {
    QVL_LOG(wsclientLog(), QVL_LOGLEVEL_ERROR, "Unable to create LWS vhost");
    lws_context_destroy(context_);
    context_ = nullptr;
    running_.exchange(false);
    return;
  }

  // The same settings serve again, with IPv6 switched off for relays that have an IPv4 address.
  // This host is optional: without it, connect uses the first one for both families.
  vinfo.options = kVhostOptions | LWS_SERVER_OPTION_DISABLE_IPV6;
  vinfo.vhost_name = "client4";
  vhost4_ = lws_create_vhost(context_, &vinfo);
  if (vhost4_ == nullptr)
    QVL_LOG(wsclientLog(), QVL_LOGLEVEL_WARN, "Unable to create LWS vhost for IPv4 relays");

  // Read once per thread start, so a changed proxy setting takes effect only after the thread has
  // been stopped and started again.
  const std::string proxy =
      ConfigUtils::getConfigValue(DeviceUtils::getConfigPath("vantor.conf"), "http_proxy");
  if (!proxy.empty()) {
    QVL_LOG(wsclientLog(), QVL_LOGLEVEL_INFO, "wsclient configuring proxy").add("http_proxy", proxy);
    lws_set_proxy(vhost_, proxy.c_str());
    if (vhost4_ != nullptr) lws_set_proxy(vhost4_, proxy.c_str());
  }

  // The library closes what it adopts: it gets a descriptor of its own on
  // the queue's eventfd, which the queue keeps.
  lws_sock_file_fd_type fd;
  fd.filefd = ::dup(pkt_queue_get_wait_fd(input_));
  if (fd.filefd >= 0) {
    input_wsi_ = lws_adopt_descriptor_vhost(vhost_, LWS_ADOPT_RAW_FILE_DESC, fd, kProtocolName, nullptr);
    if (input_wsi_ == nullptr) ::close(fd.filefd);
  }
  // The timer fires once per setting; the timer callback arms it again.
  if (input_wsi_ != nullptr) lws_set_timer_usecs(input_wsi_, kTickUsec);
  // Whatever producers queued before the thread was up.
  drain_input();

  while (running_.load()) {
    // Retries run between service passes, outside the library's callbacks. A negative result ends
    // the loop just as a stop does.
    if (lws_service(context_, 0) < 0) break;
    run_due_retries();
  }
  // Has to be set before the context is destroyed: that closes the connections, and their
  // callbacks would otherwise remove sessions or queue retries in the middle of the teardown.
  stopping_ = true;
  lws_context_destroy(context_);
  context_ = nullptr;
  vhost_ = nullptr;
  vhost4_ = nullptr;
  input_wsi_ = nullptr;
  // The library's connections are gone with the context.
  for (auto& [key, s] : sessions_) s->wsi = nullptr;
  // With `wsi` cleared above, the destructors do not call into the library about connections that
  // no longer exist.
  sessions_.clear();
  session_count_ = 0;
  running_.exchange(false);
}

void wsclient::drain_input() {
  // Clear the wake-up first: a packet queued after the clearing notifies
  // again, and everything queued before it is taken below.
  pkt_queue_poll(input_);
  pkt_buf* batch[kDrainBatch];
  uint32_t n;
  // Repeats until the queue is empty, since the wake-up for these packets has been cleared. tx_pkt
  // takes over each packet, whether it is sent, queued or dropped.
  while ((n = pkt_queue_dequeue_batch(input_, batch, kDrainBatch)) > 0)
    for (uint32_t k = 0; k < n; ++k) tx_pkt(batch[k]);
}

namespace {
// Takes over the packet in either case. Between attempts the session has no connection, and the
// packet simply waits: the callback for an established connection asks for the first write.
void queueForSession(wsclient::Session* s, pkt_buf* packet, size_t limit) {
  hip_ws_session_stats* r = s->row();
  if (s->tx_queue.size() >= limit) {
    // The newest packet goes: the older ones are nearer their turn, and
    // the sender retransmits what matters.
    free(packet);
    r->tx_drops++;
    return;
  }
  s->tx_queue.push_back(packet);
  r->tx_queue = static_cast<uint32_t>(s->tx_queue.size());
  if (s->wsi != nullptr) lws_callback_on_writable(s->wsi);
}
}  // namespace

// Takes over the packet and chooses the session by the HIT in its destination address. The first
// packet for a HIT opens the session and waits in its queue until the connection is up.
void wsclient::tx_pkt(pkt_buf* packet) {
  if (packet == nullptr) return;
  const in6_addr hit = packet->dst_addr.sin6_addr;
  if (Session* s = session(hit)) {
    queueForSession(s, packet, options_.tx_queue_limit);
    return;
  }
  // A lookup function set in the options takes precedence over the configuration.
  WebSocketPeerInfo info = options_.peer_info ? options_.peer_info(hit) : hipcfg_getPeerWebSocketAddress(hit);
  std::ostringstream text;
  // Rendered now because `info` is moved into the session before the function ends.
  text << info;
  // No session is kept for such a peer, so the next packet for it looks the peer up again and can
  // succeed after a configuration change.
  if (info.host.empty() || info.addresses.empty()) {
    QVL_LOG(wsclientLog(), QVL_LOGLEVEL_NOTICE, "wsclient::tx_pkt peer doesn't support WebSockets")
        .add("peer_info", text.str())
        .add("hit", hitText(hit));
    free(packet);
    return;
  }
  QVL_LOG(wsclientLog(), QVL_LOGLEVEL_INFO, "wsclient::tx_pkt establishing WebSocket session")
      .add("hit", hitText(hit))
      .add("peer_info", text.str());
  tmrow* row = next_session_stats();
  auto made = std::make_unique<Session>(this, hit, std::move(info), row);
  Session* s = made.get();
  hip_ws_session_stats* r = s->row();
  r->peer_hit = hit;
  setText(r->relay_name, sizeof r->relay_name, s->peer_info.host);
  // Only family and port are known at this point; connect fills in the address it tries.
  r->relay_addr = sockaddr_in6{};
  r->relay_addr.sin6_family = AF_INET6;
  r->relay_addr.sin6_port = htons(static_cast<uint16_t>(s->peer_info.port));
  // Entered in the map before connecting, because a retry finds the session by its HIT. `s` stays
  // valid, as moving the unique_ptr does not move the session.
  sessions_[hitKey(hit)] = std::move(made);
  session_count_ = sessions_.size();
  queueForSession(s, packet, options_.tx_queue_limit);
  if (!s->connect(context_)) queue_for_retry_or_remove(s);
}

// Called after a failed attempt or a lost connection. The session may be freed on return, so a
// caller must not touch it afterwards. A count of 0 to 5 schedules another attempt and serves as
// the index into kRetryIntervals; at 6 the session goes, along with the packets it still holds.
void wsclient::queue_for_retry_or_remove(Session* s) {
  if (s->retries > 5) {
    QVL_LOG(wsclientLog(), QVL_LOGLEVEL_INFO, "wsclient::queue_for_retry_or_remove retries exhausted")
        .add("address", s->peer_info.host)
        .add("retries", s->retries);
    remove_session(s->peer_hit);
    return;
  }
  // The interval is widened to 64 bits before it is turned from seconds into microseconds.
  const int64_t due = get_monotonic_time() + int64_t{kRetryIntervals[s->retries]} * kWsclientSecond;
  s->retries++;
  in6_addr hit{};
  s->peer_hit.copyTo(hit);
  // The queue keeps the HIT rather than the pointer, since the session may be gone by the time the
  // entry is due.
  retry_queue_.push(due, hit);
  retry_count_ = retry_queue_.size();
}

void wsclient::remove_session(const IPAddress& hit) {
  in6_addr a{};
  // Callers pass the session's own peer_hit, which dies with the erased entry: it is copied first
  // and must not be read after the erase.
  hit.copyTo(a);
  sessions_.erase(hitKey(a));
  session_count_ = sessions_.size();
}

void wsclient::run_due_retries() {
  // The time is read once for the whole pass. A session queued again below gets a due time no
  // earlier than this, and pop_due wants one strictly earlier, so the loop ends even if every
  // attempt fails at once.
  const int64_t now = get_monotonic_time();
  in6_addr hit{};
  while (retry_queue_.pop_due(now, &hit)) {
    retry_count_ = retry_queue_.size();
    Session* s = session(hit);
    // An entry can be out of date: its session has been removed, or already has a connection
    // again.
    if (s == nullptr || s->wsi != nullptr) continue;
    if (!s->connect(context_)) queue_for_retry_or_remove(s);
  }
}

// Returns the row for a new session, with a reference of its own that the Session's destructor
// drops. The rows form a ring in order of age, stats_cursor_ standing on the newest; a finished
// session's row stays until the ring comes round to it.
tmrow* wsclient::next_session_stats() {
  if (stats_table_ == nullptr) {
    if (std::strlen(kTableName) > kWsclientTableNameMax) throw std::logic_error("Table name too long");
    tmsegment* seg = tmstat_singleton_getsegment();
    if (seg == nullptr) throw std::logic_error("tmsegment_newtable failure");
    // Looks for an existing table first and creates one only when there is none.
    tmtable* t = tmstat_table(seg, kTableName);
    if (t == nullptr && tmsegment_newtable(seg, &t, kTableName, hip_ws_session_stats::cols(), -1,
                                           sizeof(hip_ws_session_stats)) != 0)
      throw std::logic_error("tmsegment_newtable failure");
    stats_table_ = t;
  }
  auto data = [](tmrow* row) { return static_cast<hip_ws_session_stats*>(tmrow_data(row)); };
  auto newRow = [&](uint32_t pid) {
    hip_ws_session_stats init{};
    init.pid = pid;
    tmrow* row = nullptr;
    if (tmtable_newrow(stats_table_, &row, &init) != 0 || row == nullptr)
      throw std::logic_error("tmtable_newrow failure");
    return row;
  };
  const int64_t now = wallSeconds();
  if (stats_ring_.empty()) {
    tmrow* row = newRow(static_cast<uint32_t>(getpid()));
    hip_ws_session_stats* r = data(row);
    r->seq = 1;
    r->connected_at = now;
    setText(r->state, sizeof r->state, "NEW");
    stats_ring_.push_back(row);
    stats_cursor_ = 0;
    return tmrow_ref(row);
  }
  const hip_ws_session_stats* newest = data(stats_ring_[stats_cursor_]);
  // Copied before a row is reused: in a ring of one, the newest and the oldest are the same row.
  const uint32_t seq = newest->seq + 1;
  const hip_ws_session_stats* oldest = data(stats_ring_[(stats_cursor_ + 1) % stats_ring_.size()]);
  // The ring grows only while its oldest row is less than an hour old and there is room below
  // kStatsRingMax; otherwise the oldest is reused. The new row goes between newest and oldest:
  // with three rows and the cursor on 1, it is inserted at 2, and the old row 2 moves to 3. The
  // cursor then steps to 2 in either case.
  if (oldest->connected_at + 3599 >= now && stats_ring_.size() < kStatsRingMax)
    stats_ring_.insert(stats_ring_.begin() + static_cast<ptrdiff_t>(stats_cursor_) + 1, newRow(newest->pid));
  stats_cursor_ = (stats_cursor_ + 1) % stats_ring_.size();
  hip_ws_session_stats* r = data(stats_ring_[stats_cursor_]);
  r->seq = seq;
  r->connected_at = now;
  r->closed_at = 0;
  // Wipes the struct from `state` to its end in one go. A member placed before `state` is not
  // reached and needs its own reset, like the sequence number and the times above.
  std::memset(r->state, 0, sizeof(hip_ws_session_stats) - offsetof(hip_ws_session_stats, state));
  return tmrow_ref(stats_ring_[stats_cursor_]);
}

// ---------------------------------------------------------------------------
// Receiving

void wsclient::rx_chunk(Session* s, const uint8_t* data, size_t len, bool final) {
  // After an overflow, or when no buffer could be had, the rest of the message is skipped; the
  // flag falls with the final fragment, so the next message starts afresh.
  if (!s->rx_oversize) {
    if (s->rx_partial == nullptr) s->rx_partial = pkt_alloc();
    pkt_buf* p = s->rx_partial;
    if (p == nullptr || static_cast<size_t>(p->len) + len > static_cast<size_t>(PKTBUF_MAX_PKT_LEN)) {
      free(p);
      s->rx_partial = nullptr;
      s->rx_oversize = true;
    } else if (len > 0) {
      // The data begins behind the default headroom, where `offset` will point once the message is
      // complete.
      std::memcpy(p->data + PKTBUF_DEFAULT_HEADROOM + p->len, data, len);
      p->len += static_cast<int32_t>(len);
    }
  }
  if (!final) return;
  pkt_buf* p = s->rx_partial;
  const bool oversize = s->rx_oversize;
  // The session lets go of the buffer before the outcome is known: from here it is either freed or
  // passed on by deliver.
  s->rx_partial = nullptr;
  s->rx_oversize = false;
  // Neither a HIP packet nor ESP: too long for a packet buffer, or too
  // short to carry the first word that tells them apart.
  if (oversize || p == nullptr || p->len < 4) {
    free(p);
    s->row()->rx_drops++;
    QVL_LOG(wsclientLog(), QVL_LOGLEVEL_DEBUG, "wsclient dropped a received message")
        .add("hit", s->peer_hit.toString())
        .add("oversize", oversize);
    return;
  }
  // A packet from a websocket has no UDP addresses, so the peer's HIT stands in as the source and
  // the destination stays unspecified. The remaining fields are set explicitly for the consumer.
  p->src_addr = sockaddr_in6{};
  p->src_addr.sin6_family = AF_INET6;
  s->peer_hit.copyTo(p->src_addr.sin6_addr);
  p->dst_addr = sockaddr_in6{};
  p->dst_addr.sin6_family = AF_INET6;
  p->in.ifindex = 0;
  p->in.port_group_id = -1;
  p->out = {};
  p->peer_hit = in6_addr{};
  p->flags = 0;
  p->tos = 0;
  p->offset = PKTBUF_DEFAULT_HEADROOM;
  deliver(s, p);
}

// Takes over the packet and needs at least four bytes of data, which rx_chunk has checked. A first
// word of zero goes to the protocol queue if one is registered; everything else, and a zero word
// without such a queue, goes to a worker queue. False means that no queue took the packet and it
// was freed.
bool wsclient::deliver(Session* s, pkt_buf* p) {
  const uint8_t* b = p->data + p->offset;
  // Read with the fourth byte as the highest, so that byte weighs most when ws_rx_queue_index
  // chooses. Packets with the same first word share a queue and so keep their order.
  const uint32_t w = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                     static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  const int32_t len = p->len;  // the consumer owns the packet once queued
  // Held until after the notify, so that disconnect_pkt_queue cannot return while the queue is
  // still in use here.
  qvl::ScopedLock lock(mutex_);
  pkt_queue* q = nullptr;
  if (w == 0 && hipd_rx_queue_ != nullptr)
    q = hipd_rx_queue_;
  else if (rx_queues_.size() == 1)
    q = rx_queues_[0];
  else if (!rx_queues_.empty())
    q = rx_queues_[ws_rx_queue_index(w, static_cast<uint32_t>(rx_queues_.size()))];
  if (q == nullptr || pkt_queue_enqueue_batch(q, &p, 1) != 1) {
    free(p);
    return false;
  }
  if (s != nullptr) {
    hip_ws_session_stats* r = s->row();
    r->pkts_rx++;
    r->bytes_rx += static_cast<uint64_t>(len);
    r->last_rx = static_cast<uint64_t>(get_monotonic_time());
  }
  pkt_queue_notify(q);
  return true;
}

// ---------------------------------------------------------------------------
// The library's callbacks

int wsclient::ws_cb(lws* wsi, int reason, void* user, void* in, size_t len) {
  // An event that cannot be tied to a client is answered with 0, which lets the library carry on.
  if (wsi == nullptr) return 0;
  lws_context* context = lws_get_context(wsi);
  auto* self = context != nullptr ? static_cast<wsclient*>(lws_context_user(context)) : nullptr;
  if (self == nullptr) return 0;
  return self->on_callback(wsi, reason, user, in, len);
}

void wsclient::load_trust_store(void* ssl_ctx) {
  // Only the configured store: the library's default paths would let any
  // publicly trusted certificate speak for the relay.
  const std::string path =
      options_.ca_path.empty() ? DeviceUtils::getConfigPath("ca-certs") : options_.ca_path;
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return;
  if (X509_STORE_load_path(store, path.c_str()) != 1) {
    QVL_LOG(wsclientLog(), QVL_LOGLEVEL_WARN, "wsclient cannot use the trust store; relays will be refused")
        .add("path", path);
    // OpenSSL keeps errors in a per-thread queue, where a leftover could be taken for the failure
    // of a later TLS call.
    ERR_clear_error();
  }
  // The context now owns the store and frees it. A store whose path could not be loaded is
  // installed all the same: it holds no certificates, so no relay verifies against it.
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
}

// Runs for the certificates of the chain in turn. An error found by OpenSSL's own checks is final;
// beyond that, the relay's own certificate, at depth 0, must also match the configured host. False
// makes on_callback return 1, which refuses the connection.
bool wsclient::verify_server_cert(lws* wsi, void* store_ctx, int preverify_ok) {
  auto* x = static_cast<X509_STORE_CTX*>(store_ctx);
  if (preverify_ok == 0) {
    const int error = X509_STORE_CTX_get_error(x);
    QVL_LOG(wsclientLog(), QVL_LOGLEVEL_WARN, "wsclient relay certificate refused")
        .add("error", X509_verify_cert_error_string(error))
        .add("depth", X509_STORE_CTX_get_error_depth(x));
    return false;
  }
  if (X509_STORE_CTX_get_error_depth(x) != 0) return true;
  auto* s = static_cast<Session*>(lws_get_opaque_user_data(wsi));
  X509* cert = X509_STORE_CTX_get_current_cert(x);
  // Without a session there is no name to compare, so the certificate is refused.
  if (s == nullptr || cert == nullptr) return false;
  const std::string& host = s->peer_info.host;
  // A certificate lists addresses and DNS names separately, so a host given as an address needs
  // the address check.
  const bool literal = IPAddress(host).isValid();
  const bool matches = literal ? X509_check_ip_asc(cert, host.c_str(), 0) == 1
                               : X509_check_host(cert, host.c_str(), host.size(), 0, nullptr) == 1;
  if (!matches) {
    // Recorded so that the failed handshake is reported as a name mismatch instead of without a
    // cause.
    X509_STORE_CTX_set_error(x, X509_V_ERR_HOSTNAME_MISMATCH);
    QVL_LOG(wsclientLog(), QVL_LOGLEVEL_WARN, "wsclient relay certificate refused")
        .add("error", "name does not match")
        .add("relay", host);
    return false;
  }
  return true;
}

// Sends one packet per callback and asks for another callback while more are queued, because a
// request covers only one. Returning -1 makes the library close the connection.
int wsclient::on_writeable(Session* s) {
  if (s->tx_queue.empty()) return 0;
  pkt_buf* p = s->tx_queue.front();
  s->tx_queue.pop_front();
  hip_ws_session_stats* r = s->row();
  const int32_t len = p->len;
  // The library writes its frame header into the bytes just in front. A
  // packet that is empty or has no room for it is not the connection's
  // fault: it is dropped and the connection stays.
  const bool fits = len > 0 && p->offset >= 0 &&
                    static_cast<size_t>(p->offset) + static_cast<size_t>(len) <= PKTBUF_DATA_SIZE;
  if (!fits || (p->offset < static_cast<int32_t>(LWS_PRE) &&
                static_cast<size_t>(LWS_PRE) + static_cast<size_t>(len) > PKTBUF_DATA_SIZE)) {
    free(p);
    r->tx_drops++;
    r->tx_queue = static_cast<uint32_t>(s->tx_queue.size());
    if (!s->tx_queue.empty()) lws_callback_on_writable(s->wsi);
    return 0;
  }
  if (p->offset < static_cast<int32_t>(LWS_PRE)) {
    // Source and target may overlap, hence memmove. If LWS_PRE is 16, a packet at offset 4 moves
    // up by 12 bytes; the check above has made sure that it still fits there.
    std::memmove(p->data + LWS_PRE, p->data + p->offset, static_cast<size_t>(len));
    p->offset = LWS_PRE;
  }
  const int n = lws_write(s->wsi, p->data + p->offset, static_cast<size_t>(len), LWS_WRITE_BINARY);
  // Saved before free can change it.
  const int error = errno;
  free(p);
  // A short count is treated as an error too: the packet is already freed, so the rest of the
  // message could not be sent.
  if (n < 0 || n < len) {
    QVL_LOG(wsclientLog(), QVL_LOGLEVEL_WARN, "wsclient::ws_cb error writing packet to websocket")
        .add("errno", error);
    return -1;
  }
  r->tx_queue = static_cast<uint32_t>(s->tx_queue.size());
  r->pkts_tx++;
  r->bytes_tx += static_cast<uint64_t>(len);
  r->last_tx = static_cast<uint64_t>(get_monotonic_time());
  if (!s->tx_queue.empty()) lws_callback_on_writable(s->wsi);
  return 0;
}

// Handles events in two steps. The first switch takes those that need no session looked up here:
// the input descriptor, its timer and the TLS set-up and check. The second needs the session and
// is skipped for a connection that has been cut loose from it. What `user`, `in` and `len` mean
// depends on the reason.
int wsclient::on_callback(lws* wsi, int reason, void* user, void* in, size_t len) {
  switch (reason) {
    case LWS_CALLBACK_RAW_RX_FILE:
      drain_input();
      return 0;
    case LWS_CALLBACK_TIMER:
      // Leftovers, and a service pass that ends often enough for the
      // retries and the stop to be seen.
      drain_input();
      lws_set_timer_usecs(wsi, kTickUsec);
      return 0;
    case LWS_CALLBACK_RAW_CLOSE_FILE:
      if (wsi == input_wsi_) input_wsi_ = nullptr;
      return 0;
    case LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS:
      load_trust_store(user);
      return 0;
    case LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION:
      // For this reason `user` is the X509_STORE_CTX and `len` carries OpenSSL's own verdict.
      return verify_server_cert(wsi, user, static_cast<int>(len)) ? 0 : 1;
    default:
      break;
  }
  auto* s = static_cast<Session*>(lws_get_opaque_user_data(wsi));
  if (s == nullptr) return 0;
  hip_ws_session_stats* r = s->row();
  switch (reason) {
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER: {
      // `in` points to the library's write position, which adding a header advances; `len` is the
      // room left from there.
      auto** p = static_cast<unsigned char**>(in);
      unsigned char* end = *p + len;
      // The relay is told this host's HIT; one set in the options replaces the process-wide one.
      const in6_addr local = options_.local_hit != nullptr ? *options_.local_hit : g_lsi.hit;
      const std::string text = hitText(local);
      if (lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>("x-hit:"),
                                      reinterpret_cast<const unsigned char*>(text.c_str()),
                                      static_cast<int>(text.size()), p, end) != 0)
        return -1;
      return 0;
    }
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
      setText(r->state, sizeof r->state, "ESTABLISHED");
      r->connected_at = wallSeconds();
      // Replaces the address that was tried by the one the socket is actually connected to.
      setPeerAddress(r->relay_addr, wsi);
      if (!s->tx_queue.empty()) lws_callback_on_writable(wsi);
      return 0;
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR: {
      // The message may be missing, and its length is bounded by `len` in case it has no
      // terminating zero.
      const std::string text = in != nullptr ? std::string(static_cast<const char*>(in),
                                                           ::strnlen(static_cast<const char*>(in), len))
                                             : "";
      setText(r->state, sizeof r->state, "Connect error: " + text);
      r->closed_at = wallSeconds();
      setPeerAddress(r->relay_addr, wsi);
      QVL_LOG(wsclientLog(), QVL_LOGLEVEL_DEBUG,
              "wsclient::Session::ws_cb LWS_CALLBACK_CLIENT_CONNECTION_ERROR, retrying")
          .add("address", s->peer_info.host)
          .add("msg", text);
      // Cut loose first, so that the destroy event for this connection finds no session and cannot
      // queue a second retry.
      lws_set_opaque_user_data(wsi, nullptr);
      // Still inside Session::connect, which sees the flag and returns false; its caller then does
      // the queueing.
      if (s->connecting) {
        s->connect_failed = true;
        return 0;
      }
      if (s->wsi == wsi) s->wsi = nullptr;
      queue_for_retry_or_remove(s);
      return 0;
    }
    case LWS_CALLBACK_CLIENT_CLOSED:
      lws_set_opaque_user_data(wsi, nullptr);
      if (s->wsi == wsi) s->wsi = nullptr;
      // Our own stop closes it: the row keeps the session's last event.
      if (stopping_) return 0;
      setText(r->state, sizeof r->state, "RELAY CLOSED");
      r->closed_at = wallSeconds();
      // Comes after the row is written, since it frees the session. A closed session is not
      // retried: the next packet for this HIT opens a new one.
      remove_session(s->peer_hit);
      return 0;
    case LWS_CALLBACK_WSI_DESTROY:
      lws_set_opaque_user_data(wsi, nullptr);
      // During connect `wsi` is not yet set, so a connection destroyed inside that call ends here
      // and connect reports the failure. After a close or an error the session is no longer found
      // at all.
      if (s->wsi != wsi) return 0;
      s->wsi = nullptr;
      setText(r->state, sizeof r->state, "WSI DESTROYED");
      r->closed_at = wallSeconds();
      // Gone without a close or an error: try again rather than keep
      // queueing packets that nothing writes.
      if (!stopping_) queue_for_retry_or_remove(s);
      return 0;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
      return on_writeable(s);
    case LWS_CALLBACK_CLIENT_RECEIVE:
      // The library may deliver a message in several pieces; rx_chunk collects them until the
      // final one.
      rx_chunk(s, static_cast<const uint8_t*>(in), len, lws_is_final_fragment(wsi) != 0);
      return 0;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------
// The process's transport

namespace {

// The client is created on the first start and kept afterwards: stopping ends its thread only, so
// a pointer handed out earlier stays valid for a later start or stop.
struct ProcessTransport {
  qvl::Mutex mutex;
  wsclient* client GUARDED_BY(mutex) = nullptr;
};
ProcessTransport processTransport;

}  // namespace

// Copied when the first start_wsclient creates the client, so changes have to be made before that;
// later ones have no effect on it.
wsclient::Options& wsclient_process_options() {
  static wsclient::Options options;
  return options;
}

// Registers a consumer and makes sure the thread has been started. Null means that the queue was
// refused or there is no input queue; `*input` is then left as it was. A consumer that succeeds
// should leave through stop_wsclient with the same queue, which is how the last one is recognised.
wsclient* start_wsclient(pkt_queue* reply_queue, pkt_queue** input, bool protocol_thread) {
  qvl::ScopedLock lock(processTransport.mutex);
  if (processTransport.client == nullptr) {
    QVL_LOG(wsclientLog(), QVL_LOGLEVEL_INFO, "start_wsclient: starting WebSocket client thread");
    processTransport.client = new wsclient(wsclient_process_options());
  }
  // Also after stop_wsclient stopped it; a thread that ended on its own
  // (no library context) is not started again.
  processTransport.client->start_thread();
  if (!processTransport.client->connect_pkt_queue(reply_queue, protocol_thread)) return nullptr;
  pkt_queue* queue = processTransport.client->input_queue();
  if (queue == nullptr) return nullptr;
  if (input != nullptr) *input = queue;
  return processTransport.client;
}

void stop_wsclient(wsclient* client, pkt_queue* reply_queue) {
  if (client == nullptr) return;
  // Under the starters' lock: a consumer registering meanwhile is either
  // counted before the check or starts the thread again after the join, and
  // the thread object is never joined and replaced at once.
  qvl::ScopedLock lock(processTransport.mutex);
  // A queue that was never registered must not stop the thread for the others.
  if (!client->disconnect_pkt_queue(reply_queue)) return;
  if (client->has_rx_queues()) return;
  QVL_LOG(wsclientLog(), QVL_LOGLEVEL_INFO,
          "stop_wsclient: disconnected last rx_queue, stopping WebSocket client thread");
  // Joins while holding the lock, so nothing that runs on the client's thread may take this lock,
  // or the join would never return.
  client->stop_thread();
}

pkt_queue* start_wsclient_queue(pkt_queue* reply_queue, bool protocol_thread) {
  pkt_queue* input = nullptr;
  return start_wsclient(reply_queue, &input, protocol_thread) != nullptr ? input : nullptr;
}

pkt_queue* (*&wsclient_start_for_workers())(pkt_queue*, bool) {
  // The reference returned is to this pointer itself, so assigning through it replaces the
  // function that later callers get.
  static pkt_queue* (*start)(pkt_queue*, bool) = start_wsclient_queue;
  return start;
}
