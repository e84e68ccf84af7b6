// The agent's one connection to the manager. A thread named "m2conn" walks
// the candidate servers in cycles, connects, starts a session and runs the
// socket's I/O loop until the connection breaks; between cycles it waits a
// growing back-off. Any thread sends through it: senders only serialise into
// a send buffer that the loop writes out, and tracked requests keep a status
// handler until their reply, expiry or the loss of the connection.
//
//   M2Connection* conn = M2Client::getInstance()->getConnection();
//   conn->connect();
//   conn->publish("vantor:UID:publish", data, QVL_M2_TRACK_REPLY);
//   conn->disconnect(1);   // ends the session, joins the thread
//
// Never call disconnect() or a blocking send on "m2conn" itself: both wait
// for that thread and are refused there.
//
// M2ConnectionSend.cpp and M2ConnectionReceive.cpp state the two message
// paths stage by stage, with their threads and locks.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>

#include "map2/conn/DirigonConnection.h"
#include "map2/conn/M2MessageReader.h"
#include "vantor-common/conn/MapServerInfo.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/threads/WakeupEvent.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_classes.h"

class M2ConnectionOwner;
class M2MessagePB;
class M2StatusHandler;
class JsonArray;
class JsonNode;
class SendBuffer;

// Send flags of M2Connection::sendM2 and the builders.
constexpr int QVL_M2_TRACK_REPLY = 1;
constexpr int QVL_M2_RESEND = 2;
constexpr int QVL_M2_SEND_BLOCKING = 4;
constexpr int QVL_M2_QUIET = 8;

// A row of "map_connection". Every byte is zero before a field is set; other
// threads read the row in place, so fields are written with tm_store and the
// byte fields with tm_row_write.
struct map_connection_stats {
  uint8_t connected;
  uint8_t pad0[7];
  int64_t connected_at;
  char map_url[64];
  uint32_t dm_timeout;
  uint8_t local_addr[28];
  uint8_t remote_addr[28];
  uint32_t tcp_mss;
  int64_t last_send;
  int64_t last_recv;
  int64_t next_reconnect;

  static const tmcol* cols();
};
static_assert(sizeof(map_connection_stats) == 168, "the row layout readers rely on");

class M2Connection {
 public:
  enum ConnectionState : int32_t { DISCONNECTED = 0, CONNECTING = 1, CONNECTED = 2, FAILED = -1 };

  // One underlay source: an address (invalid when unset) and the interface
  // it leaves by (empty when unset).
  struct SourceAddrInfo {
    IPAddress address;
    std::string interfaceName;
  };
  // By priority, smaller first; index 0 IPv4, index 1 IPv6.
  using UnderlaySources = std::map<int, std::array<SourceAddrInfo, 2>>;
  using Settings = std::map<std::string, std::string>;
  using StatusCallback = std::function<void(const class M2Message* reply, const class M2Message* request)>;

  static constexpr int kDefaultMessageTimeout = 60;
  static constexpr int kDefaultConnectTimeout = 30;
  static constexpr int kMaxBackoff = 180;
  // The local end of the websocket proxy, tried after the servers.
  static constexpr const char* kLocalProxyUri = "https://127.0.0.1:8096";

  explicit M2Connection(M2ConnectionOwner* client);
  // Frees buffers and handlers; the owner disconnects first.
  virtual ~M2Connection();
  M2Connection(const M2Connection&) = delete;
  M2Connection& operator=(const M2Connection&) = delete;

  // The connection of the client in force, or null when it has none. The
  // management client installs the lookup before main
  // (M2Client::currentConnection).
  static M2Connection* current();
  static void setCurrentLookup(M2Connection* (*lookup)());

  virtual void reload(const Settings& settings);
  virtual void lookupMapServers(std::list<MapServerInfo>& out, bool tls, bool hip);
  // Seeds the random source of the back-off and registers "wss_fallback".
  virtual void initialize();
  virtual bool skipConnectionDelay();
  // The status callback of every new_session request, on "m2conn".
  virtual void onNewSession(const M2Message* reply, const M2Message* request);

  void configure(const Settings& settings);

  // Control; connect, disconnect and reConnect are serialised.
  void connect();
  // Flags: 1 end the session first, 2 also reset the TLS state, 4 offline
  // mode (ends the session too). True when nothing was done (already
  // stopped, refused by a blocker or called on "m2conn"); false after
  // stopping a running connection.
  bool disconnect(unsigned flags);
  void reConnect(unsigned flags);
  void setErrorFlag(bool on);
  bool getErrorFlag() const { return errorFlag.load(); }
  bool isShutDown() const { return shutDown.load(); }

  // Back-off in seconds.
  void setBackoffTime(unsigned secs);
  int getBackoffTime() const { return backoffTime.load(); }
  int incBackoffTime();

  ConnectionState getConnectionState() const { return connectionState.load(); }
  bool isConnected() const { return getConnectionState() == CONNECTED; }
  bool isConnectedWithSession() const { return isConnected() && haveSession.load(); }
  // Up with a session on a plain socket: the manager is reached over the
  // overlay itself, not through TLS.
  bool isHipConnection();
  void getLocalAddress(IPAddress& address, std::string& interfaceName, bool viaProxy);
  SockAddr getConnectedAddress();
  std::string currentConnectionURI();
  std::string currentConnectionIP();
  std::string currentConnectionPort();
  std::string currentConnectionPortForApi();
  std::string getInstanceId();
  void setInstanceId(const std::string& id);
  int createSecondaryConnection(DirigonConnection* other);
  UnderlaySources getSSourceAddrInfo();
  int getMessageTimeout();

  // Sessions.
  std::string getSessionId();
  void setSessionId(const std::string& id);
  std::string getSessionCookie();
  M2Message* buildNewSessionRequest(const std::string& signature);
  // Tracked; a renewal without reply drops the connection.
  bool renewSession();
  // Waits for the reply: never on "m2conn". Flag 4 announces offline mode.
  bool endSession(unsigned flags);
  // Answers the manager's challenge; the challenge becomes the session cookie.
  void reAuthenticateM2Session(const std::string& challenge);

  // The manager's identity (its certificate's HIT, or the peer address on a
  // plain connection, and the shared key), trusted on first use and kept in
  // "dirigon_identity". False refuses the session.
  bool verifyDirigonIdentity(const std::string& sharedKey);
  void updateDirigonIdentity(const std::string& sharedKey);
  void saveDirigonIdentity();
  // Writes the identity again when its last write failed (a full disk);
  // the connection thread calls it while it waits for the socket.
  void retryDirigonIdentitySave();
  bool verifyDirigonVersion() { return true; }

  // Sending. Each takes over the message or handler it is given.
  bool sendM2(M2Message* message, int flags, int timeoutSecs);
  bool sendM2(M2StatusHandler* handler, int flags);
  bool publish(const std::string& channel, JsonNode* data, int flags);
  bool publish(M2MessagePB* message, int flags);
  bool publish(M2MessagePB* message, M2StatusHandler* handler, int flags);
  bool publish(const std::string& channel, JsonNode* data, M2StatusHandler* handler, int flags);
  bool get(const std::string& channel, const std::string& key, bool resend, const StatusCallback& callback);
  bool subscribe(const std::string& channel, const std::string& marker);
  bool clearMarker(const std::string& channel, const std::string& marker);

  // Incoming bytes, on "m2conn".
  void handlePollData(char* data, unsigned length);
  // Takes the first handler with that id out of the list; the caller owns it.
  M2StatusHandler* lookupStatusHandler(const std::string& id);
  void checkExpiredStatusHandlers();
  void resetStatusExpiration();
  void processResendQueue();

  // Disconnected mode and the state report. externalizeMapState writes
  // "map.state" in the state folder and sets "dirigon.up"; leaving the
  // connected state also clears the row's connection columns.
  void externalizeMapState(bool connected);
  // What the connection has done: a new connection cycle began, or a
  // session renewal was answered (with the answer's id). Records nothing.
  enum MapActivity : int { CYCLE_STARTED = 0, SESSION_RENEWED = 1 };
  static void externalizeActivity(MapActivity activity, const std::string& text);
  // Minutes; below 1 the mode is off.
  void setDisconnectedModeTimeout(int minutes);
  int getDisconnectedModeTimeout();
  // Milliseconds since 1970.
  void setDisconnectedModeLastSyncTime(long ms);
  long getDisconnectedModeLastSyncTime();
  // While any key is held an offline disconnect is refused; the last one
  // released while armed and connected asks the M2Client feature to enter
  // the mode.
  bool disconnectIsBlocked();
  void blockDisconnect(const std::string& key);
  void unblockDisconnect(const std::string& key);

  // Replaces the underlay sources with the link manager's selection
  // ({"ip","priority","iface"} objects). While connected the socket stays
  // when its local address is selected (moved to the selected interface),
  // else the connection starts over.
  void selectUnderlay(const JsonArray* selected);
  // Whether a link the link manager manages is up with an address that is
  // not link-local.
  virtual bool haveViableLink();

  static tmstat::table<map_connection_stats>* getMapConnTable();
  // True on this connection's own thread.
  bool onConnectionThread() const;

 protected:
  static void* threadHandler(void* self);
  void work();
  void poll();
  void closeChannels();
  void clearMessageQueues();
  // False when the buffer could not take the bytes.
  bool queueSendData(const std::string& bytes) REQUIRES(stateMutex);
  void queueMessageForResend(M2StatusHandler* handler) REQUIRES(stateMutex);
  bool maySend(const M2Message& message) const REQUIRES(stateMutex);
  void do_connect() REQUIRES(controlMutex);
  bool do_disconnect(unsigned flags) REQUIRES(controlMutex);
  void do_reconnect(unsigned flags) REQUIRES(controlMutex);
  // Waits a second on the process clock, or less when woken.
  void waitOneSecond();
  // The I/O loop's wait: 1 readable, 2 writable, 4 time-out or woken, 0 failed.
  int waitSocket(int events);
  void markConnected(const MapServerInfo& server);
  void sendNewSession(const std::string& signature);
  // The manager is not ready: waits the growing retry delay, then asks again.
  void retryNewSession();
  // Test hook, called with the bytes about to be queued; false refuses them
  // as a full buffer would.
  virtual bool bufferAccepts(size_t /*bytes*/) { return true; }

  // The I/O loop reads and writes the socket without stateMutex; other
  // threads take it to look at or close the socket.
  DirigonConnection connection;
  std::atomic<ConnectionState> connectionState{DISCONNECTED};
  std::string sessionId GUARDED_BY(stateMutex);
  std::string pendingChallenge GUARDED_BY(stateMutex);
  std::string sessionCookie GUARDED_BY(stateMutex);
  std::atomic<bool> haveSession{false};
  std::string instanceId GUARDED_BY(stateMutex);
  std::string currentUri GUARDED_BY(stateMutex);
  UnderlaySources underlaySources GUARDED_BY(stateMutex);
  SourceAddrInfo localSource GUARDED_BY(stateMutex);
  bool writeStateFile GUARDED_BY(stateMutex) = true;
  // Set by the constructor only.
  bool saveCachedConfig = true;
  std::atomic<int32_t> backoffTime{0};
  int32_t newSessionRetryDelay GUARDED_BY(stateMutex) = 0;
  int16_t messageTimeout GUARDED_BY(stateMutex) = kDefaultMessageTimeout;
  int32_t disconnectedModeTimeout GUARDED_BY(stateMutex) = 0;
  std::atomic<int64_t> disconnectedModeLastSyncTime{0};
  std::set<std::string> disconnectBlockers GUARDED_BY(stateMutex);
  std::map<std::string, std::string> dirigonIdentity GUARDED_BY(stateMutex);
  std::atomic<bool> dirigonIdentityUnsaved{false};
  void writeIdentityLocked() REQUIRES(stateMutex);
  M2ConnectionOwner* client;
  M2MessageReader reader;
  std::atomic<bool> shutDown{false};
  std::atomic<bool> errorFlag{false};
  SendBuffer* sendBuffer GUARDED_BY(stateMutex) PT_GUARDED_BY(stateMutex) = nullptr;
  std::list<M2StatusHandler*> statusHandlers GUARDED_BY(stateMutex);
  std::list<M2StatusHandler*> resendQueue GUARDED_BY(stateMutex);
  // Guards the members marked so; recursive because the send paths call
  // each other with it held.
  mutable qvl::RecursiveMutex stateMutex;
  // Serialises connect, disconnect and reConnect; taken before stateMutex.
  qvl::Mutex controlMutex ACQUIRED_BEFORE(stateMutex);
  // The blocking senders' waits.
  qvl::Mutex syncMutex;
  pthread_t connectionThread GUARDED_BY(stateMutex){};
  bool threadRecorded GUARDED_BY(stateMutex) = false;
  std::string dirigonVersion GUARDED_BY(stateMutex);
  std::string mapUrlInProgress GUARDED_BY(stateMutex);
  tmstat::row<map_connection_stats> stats;
  // Wakes the back-off wait and the I/O loop: disconnect, reConnect, new bytes.
  WakeupEvent wakeup;
};
