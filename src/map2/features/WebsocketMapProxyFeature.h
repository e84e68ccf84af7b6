// The agent's "WebsocketMapProxy" feature: carries the manager connection
// through a websocket relay. It keeps the table of known relays (from the
// manager server list, "ws_proxy" and the peers' "relay_wss"), chooses the
// relay, its address and the underlay to reach it from, and runs the
// loopback listener whose connections are relayed byte for byte.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <libwebsockets.h>

#include <deque>

#include "map2/feature/M2Listener.h"
#include "map2/feature/interfaces/WebsocketMapProxyFeature.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_classes.h"

class JsonArray;
class JsonHash;

class WebsocketMapProxyFeaturePluggableImpl final : public WebsocketMapProxyFeaturePluggable,
                                                    public M2ListenerInterface {
 public:
  static constexpr uint16_t kDefaultPort = 8096;
  static constexpr size_t kRingSize = 128;

  // (host, port, relay address, interface name, local address, resolved HTTP proxy URL)
  using ProxyChoice = std::tuple<std::string, int32_t, IPAddress, std::string, IPAddress, std::string>;
  static const ProxyChoice NOPROXY;

  struct Proxy {
    Proxy(const std::string& url, int64_t peer_id);
    std::string url;
    std::string host;
    int32_t port = 443;
    int64_t peer_id = 0;
    int32_t anonymous_refs = 0;
    std::vector<IPAddress> peer_ips;
    std::string resolved_http_proxy;
    int64_t resolved_at = 0;
    std::vector<IPAddress> ips;
    // Index into ips; ips.size() is "none".
    size_t ip_it = 0;
  };
  // A stable order: cursors stay valid while entries come and go.
  using Proxies = std::map<std::string, Proxy>;

  class Session {
   public:
    // A row of "wsmapproxy_sessions"; other threads read it in place.
    struct Stats {
      uint32_t pid = 0;
      uint32_t seq = 0;
      int64_t connected_at = 0;
      int64_t closed_at = 0;
      char state[80] = {};
      char iface[16] = {};
      uint8_t client_addr[28] = {};
      char relay_name[256] = {};
      uint8_t relay_addr[28] = {};
      uint64_t bytes_tx = 0;
      uint64_t bytes_rx = 0;
      int64_t last_tx = 0;
      int64_t last_rx = 0;

      Stats();
      void setState(const std::string& text);
      void setProxyName(const std::string& text);
      void setLocalInterface(const std::string& text);
      // Every column after connected_at zero.
      void clearTail();
      static const tmcol* cols();
    };

    // Above this many queued bytes towards one side, reading from the
    // other side pauses until the queue drains below it.
    static constexpr size_t kQueueLimit = 256 * 1024;
    // The relay is paused only between frames (the library cannot pause
    // inside one), so past the limit the rest of a frame is taken while the
    // local client keeps reading: taking kReadStep at a time, without a gap
    // of kStallMicros. A client that has not yet taken kReadStep since the
    // queue went past the limit holds at most kStalledBytes more; one that
    // has, at most kDrainingOverLimit past the limit (far more than the
    // frames a relay sends: it bounds one that sends frames without end to
    // a client slower than itself). Else the session ends.
    // The 5 s rule also runs on a timer, at most kDrainCheckMicros apart,
    // so a session ends whether or not more bytes arrive (the relay paused
    // between frames, or the frame whole).
    static constexpr size_t kReadStep = 64 * 1024;
    static constexpr int64_t kStallMicros = 5'000'000;
    static constexpr int64_t kDrainCheckMicros = 1'000'000;
    static constexpr size_t kStalledBytes = 4 * 1024 * 1024;
    static constexpr size_t kDrainingOverLimit = 64 * 1024 * 1024;
    // The bytes all sessions of a proxy together hold queued, both ways:
    // room for two sessions at the most one may hold, so it never ends a
    // session that its own bounds let go on alone, while any number of
    // local clients cannot make the agent hold more. Past it the session
    // holding most ends.
    static constexpr size_t kAllSessionsQueued = 2 * (kQueueLimit + kDrainingOverLimit);

    // Whether the local client keeps up while the queue towards it is past
    // its limit.
    class DrainWatch {
     public:
      enum class Verdict { kTake, kStopped, kTooSlow };
      // `len` more bytes queued, `queued` in all, at `now` (monotonic
      // microseconds).
      Verdict arrived(size_t len, size_t queued, int64_t now);
      // The client took `len` bytes; `queued` are left.
      void taken(size_t len, size_t queued, int64_t now);
      // With nothing arriving: kStopped once the client took less than
      // kReadStep in kStallMicros past the limit, else kTake.
      Verdict idle(int64_t now) const {
        return over && now - since >= kStallMicros ? Verdict::kStopped : Verdict::kTake;
      }
      // When idle() ends the session unless the client takes kReadStep
      // first; 0 while the queue is within its limit.
      int64_t stallsAt() const { return over ? since + kStallMicros : 0; }
      // Since the client last took kReadStep, or the queue went past the
      // limit: the time and the bytes that arrived meanwhile.
      int64_t unreadMicros(int64_t now) const { return over ? now - since : 0; }
      size_t arrivedUnread() const { return over ? unread : 0; }

     private:
      void step(int64_t now);

      bool over = false;
      // The client has taken kReadStep since the queue went past the limit.
      bool draining = false;
      int64_t since = 0;
      size_t unread = 0;
      size_t took = 0;
    };

    Session(WebsocketMapProxyFeaturePluggableImpl* feature, struct lws* wsi_raw);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    static int raw_cb(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);
    static int ws_cb(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);
    int raw_rx(struct lws* wsi, const void* data, size_t len);
    int raw_writable(struct lws* wsi);
    // Starts a connection to the current choice, or to the next ones while
    // the library refuses them at once: 0 when one was started, -1 when
    // there is no further choice.
    int connect_ws();

    // Both queues' bytes; read by other threads for diagnostics.
    size_t queuedBytes() const { return toRelayBytes.load() + toLocalBytes.load(); }

   private:
    friend class WebsocketMapProxyFeaturePluggableImpl;
    enum class Why { kStopped, kTooSlow, kProxyFull };
    // Ends the session for `why`: says so, frees both queues at once and
    // closes both connections but `closing`, which the caller's -1 closes.
    void end(Why why, int64_t now, struct lws* closing);
    void queue(std::atomic<size_t>& side, size_t len);
    void unqueue(std::atomic<size_t>& side, size_t len);
    void dropQueues();
    // One attempt: 0 when started, -1 without a choice, else the errno of
    // the library's refusal.
    int connect_once();
    // Ends this attempt's row with `state` and goes on in a new row that
    // carries its columns.
    void recordAttemptEnd(const std::string& state, struct lws* wsi);
    void release();
    static void logDestroy(const char* text, struct lws* wsi, Session* session, const char* refKey);
    void setClosed(const char* state);

    WebsocketMapProxyFeaturePluggableImpl* feature;
    int32_t ref_count = 1;
    struct lws* wsi_raw;
    struct lws* wsi_ws = nullptr;
    std::deque<std::vector<uint8_t>> toRelay;
    std::atomic<size_t> toRelayBytes{0};
    bool rawPaused = false;
    std::deque<std::vector<uint8_t>> toLocal;
    std::atomic<size_t> toLocalBytes{0};
    std::atomic<bool> wsPaused{false};
    DrainWatch localDrain;
    // The rest of the relay's frame after its last piece.
    size_t frameRest = 0;
    // Ended by one of the watches: what still comes is dropped.
    bool ended = false;
    // Set by a connection error notice, also one given inside the call
    // that starts the attempt.
    bool connectErrorSeen = false;
    ProxyChoice first;
    tmstat::row<Stats> stats;
  };
  using StatsRow = tmstat::row<Session::Stats>;

  // What the scan and the HTTP proxy setting reach outside: the DNS cache's
  // query and "vantor.conf". Tests put their own in place.
  struct Environment {
    std::function<bool(const std::string& name, std::vector<IPAddress>& out, unsigned short family,
                       const std::string& iface, const IPAddress* source)>
        resolve;
    std::function<std::string(const char* key)> setting;
    // This device's own "websocket_relay".
    std::function<bool()> isRelay;
  };

  WebsocketMapProxyFeaturePluggableImpl();
  ~WebsocketMapProxyFeaturePluggableImpl();
  WebsocketMapProxyFeaturePluggableImpl(const WebsocketMapProxyFeaturePluggableImpl&) = delete;
  WebsocketMapProxyFeaturePluggableImpl& operator=(const WebsocketMapProxyFeaturePluggableImpl&) = delete;

  // WebsocketMapProxyFeatureInterface
  bool isRunning() override;
  std::string getActiveProxy() override;
  std::string getActiveProxyURI() override;
  std::pair<std::string, IPAddress> getActiveProxySourceAddr() override;
  void addProxyAddress(const std::string& url) override;
  void selectUnderlay(const JsonArray& selected) override;
  void changeHTTPProxy() override;

  // FeatureBase
  void initialize(const Settings& settings, const PlatformConfig* platform) override;
  void factoryReset() override;
  // The service thread ends with the agent, before the TLS library's own
  // clean-up at exit, which would otherwise run under it.
  void destroy() override;

  // M2ListenerInterface
  void m2Updated(const std::string& channel, const JsonHash* data) override;

  // Used by the sessions.
  ProxyChoice getProxy(const char* whence);
  void nextProxy(const char* whence);
  StatsRow next_session_stats();

  void start();
  void stop();

  void setEnvironment(Environment env);
  // The loopback port of the listener (tests move it off the product's;
  // 0 lets the system choose, see boundPort()).
  void setListenPort(uint16_t port) { listenPort = port; }
  // The port listened on while running, else 0.
  int boundPort() const { return bound.load(); }

  // For tests and diagnostics, under the proxy mutex.
  std::vector<Proxy> proxiesSnapshot();
  size_t ringSize();
  // Copies of the rows of the ring, from the oldest.
  std::vector<Session::Stats> sessionRows();
  // The most bytes any session has held queued towards the relay and
  // towards the local connection, since this object was made.
  std::pair<size_t, size_t> queuePeaks() const { return {peakToRelay.load(), peakToLocal.load()}; }
  // The bytes all sessions hold queued now, both ways, and the most they
  // held together since this object was made.
  size_t queuedAll() const { return queuedNow.load(); }
  size_t queuedAllPeak() const { return peakAll.load(); }
  struct SessionQueues {
    // The local client's port, as its session's row has it.
    uint16_t clientPort;
    size_t toRelay;
    size_t toLocal;
    // Reading from the relay paused for a full queue towards the client.
    bool relayPaused;
  };
  // The sessions alive now, oldest first.
  std::vector<SessionQueues> sessionQueues();
  // Whether the loop's timers are in no context's timer list, as they must
  // be once the loop has ended (read after stop()).
  bool heartbeatDetached() const {
    return lws_dll2_is_detached(&heartbeat.sul.list) && lws_dll2_is_detached(&drainTimer.sul.list);
  }

  std::string resolveHttpProxyUrl(const std::string& url, const std::string& iface, const IPAddress& local);

 private:
  // Whether the result is an entry of the table; `wantStart` says whether a
  // new entry wants the service started.
  Proxy* add_remove_proxy(const std::string& url, int64_t peer_id, bool add, bool& wantStart)
      REQUIRES(proxyMutex);
  void scanLocked(int64_t now) REQUIRES(proxyMutex);
  ProxyChoice choiceLocked() REQUIRES(proxyMutex);
  void run();
  static void heartbeat_cb(lws_sorted_usec_list_t* sul);
  // The 5 s rule on the clock: armed when a session's queue towards its
  // client passes the limit, again while any is past it.
  static void drain_cb(lws_sorted_usec_list_t* sul);
  void armDrainCheck();
  void drainCheck();
  // Past kAllSessionsQueued, ends the sessions holding most until within
  // it; `caller`'s own callback closes `closing` should it be among them.
  void boundAllQueues(int64_t now, Session* caller, struct lws* closing);
  static void log_hook(int level, const char* line);

  qvl::Mutex threadMutex;
  std::thread thread GUARDED_BY(threadMutex);
  std::atomic<bool> running{false};
  std::atomic<uint16_t> listenPort{kDefaultPort};
  std::atomic<int> bound{0};
  std::atomic<size_t> peakToRelay{0};
  std::atomic<size_t> peakToLocal{0};
  // Written by the service thread only.
  std::atomic<size_t> queuedNow{0};
  std::atomic<size_t> peakAll{0};
  // Guards the context pointer between the loop and stop()'s wake-up; the
  // loop, its only writer, works on its own copy.
  qvl::Mutex contextMutex;
  struct lws_context* context GUARDED_BY(contextMutex) = nullptr;
  // The loop's wake-up timer, found again from the library's pointer to
  // its first member; only the service thread touches it.
  struct Heartbeat {
    lws_sorted_usec_list_t sul;
    struct lws_context* context;
  };
  Heartbeat heartbeat{};
  Heartbeat drainTimer{};
  // The live sessions, which only the service thread adds, removes and
  // ends; the lock lets diagnostics read them. A leaf: nothing else is
  // taken under it but logging.
  qvl::Mutex sessionsMutex;
  std::vector<Session*> sessions GUARDED_BY(sessionsMutex);

  qvl::Mutex proxyMutex;
  // Set before the feature starts; read without the lock.
  Environment env;
  std::vector<std::pair<std::string, IPAddress>> ul_iface_ips GUARDED_BY(proxyMutex);
  size_t ul_iface_ips_it GUARDED_BY(proxyMutex) = 0;  // ul_iface_ips.size(): none
  Proxies proxies GUARDED_BY(proxyMutex);
  Proxies::iterator proxy_it GUARDED_BY(proxyMutex);
  std::list<StatsRow> ring GUARDED_BY(proxyMutex);
  std::list<StatsRow>::iterator ring_it GUARDED_BY(proxyMutex);
};

static_assert(sizeof(WebsocketMapProxyFeaturePluggableImpl::Session::Stats) == 464,
              "the row layout readers rely on");
