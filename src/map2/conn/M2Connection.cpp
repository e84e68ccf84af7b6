// The connection as a whole: construction, settings, the back-off, control
// (connect, disconnect, reconnect), the accessors and the "map_connection" row.
#include "map2/conn/M2Connection.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "map2/conn/M2ConnectionOwner.h"
#include "map2/conn/M2Message.h"
#include "map2/conn/M2StatusHandler.h"
#include "map2/conn/SendBuffer.h"
#include "map2/feature/interfaces/WebsocketMapProxyFeature.h"
#include "map2/monitor/WssFallbackMonitor.h"
#include "vantor-common/conn/ConnLog.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/net/ParseURI.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"
#include "vantor-common/qvl-basic/state/GlobalState.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/tmstat/tmformat.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

using m2conn_detail::agentLogsrc;

namespace {

thread_local const M2Connection* threadConnection = nullptr;

// A setting as a base-10 number; absent, 0 or not a number gives `fallback`.
int settingOr(const M2Connection::Settings& settings, const char* key, int fallback) {
  auto it = settings.find(key);
  if (it == settings.end()) return fallback;
  char* end = nullptr;
  const long value = std::strtol(it->second.c_str(), &end, 10);
  // The cap of 32767 lets the result fit the int16_t message time-out. "45" gives 45, and so does
  // "45s" because trailing text is not checked, while "-3" and "40000" give the fallback.
  if (end == it->second.c_str() || value <= 0 || value > 32767) return fallback;
  return static_cast<int>(value);
}

}  // namespace

const tmcol* map_connection_stats::cols() {
  // Each size must match its field in map_connection_stats, as 64 for "map_url" matches char[64].
  // The entry with the null name ends the list, so new columns go before it.
  static const tmcol columns[] = {
      {"connected", 1, offsetof(map_connection_stats, connected), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
      {"connected_at", 8, offsetof(map_connection_stats, connected_at), TMCOL_TYPE_USEC, TMCOL_RULE_KEY},
      {"map_url", 64, offsetof(map_connection_stats, map_url), TMCOL_TYPE_TEXT, TMCOL_RULE_KEY},
      {"dm_timeout", 4, offsetof(map_connection_stats, dm_timeout), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
      {"local_addr", 28, offsetof(map_connection_stats, local_addr), TMCOL_TYPE_SOCKADDR, TMCOL_RULE_KEY},
      {"remote_addr", 28, offsetof(map_connection_stats, remote_addr), TMCOL_TYPE_SOCKADDR, TMCOL_RULE_KEY},
      {"tcp_mss", 4, offsetof(map_connection_stats, tcp_mss), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
      {"last_send", 8, offsetof(map_connection_stats, last_send), TMCOL_TYPE_USEC, TMCOL_RULE_KEY},
      {"last_recv", 8, offsetof(map_connection_stats, last_recv), TMCOL_TYPE_USEC, TMCOL_RULE_KEY},
      {"next_reconnect", 8, offsetof(map_connection_stats, next_reconnect), TMCOL_TYPE_USEC, TMCOL_RULE_KEY},
      {nullptr, 0, 0, 0, TMCOL_RULE_END}};
  return columns;
}

namespace {
// Set before main, read after.
M2Connection* (*currentConnectionLookup)() = nullptr;
}  // namespace

M2Connection* M2Connection::current() {
  return currentConnectionLookup != nullptr ? currentConnectionLookup() : nullptr;
}

void M2Connection::setCurrentLookup(M2Connection* (*lookup)()) {
  currentConnectionLookup = lookup;
}

tmstat::table<map_connection_stats>* M2Connection::getMapConnTable() {
  // Never deleted, so no destructor at process exit takes the table away from a row still in use.
  // If construction throws, the next call tries again.
  static tmstat::table<map_connection_stats>* const table = new tmstat::table<map_connection_stats>(
      tmstat::Singleton::getSegment(), "map_connection", map_connection_stats::cols());
  return table;
}

// The callback captures this, which stays valid because the object can be neither copied nor
// moved. connection.read() thus passes its chunks straight to handlePollData().
M2Connection::M2Connection(M2ConnectionOwner* owner)
    : connection([this](char* data, unsigned length, void*) { handlePollData(data, length); }),
      client(owner) {
  connection.setConnectTimeout(kDefaultConnectTimeout);
  saveCachedConfig = DeviceUtils::getProductType() != "yrd";
  // Statistics are not worth failing the connection over.
  try {
    stats = tmstat::row<map_connection_stats>(*getMapConnTable());
  } catch (const std::exception& e) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "cannot make map_connection row").add("error", e.what());
  }
}

M2Connection::~M2Connection() {
  for (M2StatusHandler* h : statusHandlers) delete h;
  for (M2StatusHandler* h : resendQueue) delete h;
  delete sendBuffer;
  connection.close();
  stats.drop();
}

void M2Connection::configure(const Settings& settings) {
  qvl::ScopedLock lock(stateMutex);
  // A key missing from the map gives the default, not the value in force: a map holding only
  // "m2_message_timeout" set to 90 also puts the connect time-out back to 30.
  connection.setConnectTimeout(
      static_cast<unsigned short>(settingOr(settings, "m2_connect_timeout", kDefaultConnectTimeout)));
  messageTimeout = static_cast<int16_t>(settingOr(settings, "m2_message_timeout", kDefaultMessageTimeout));
}

void M2Connection::reload(const Settings& settings) {
  configure(settings);
}

int M2Connection::getMessageTimeout() {
  qvl::ScopedLock lock(stateMutex);
  return messageTimeout;
}

void M2Connection::initialize() {
  std::srand(OSUtils::getSeedValue());
  registerWssFallbackMonitor();
}

bool M2Connection::onConnectionThread() const {
  return threadConnection == this;
}

// Back-off.

void M2Connection::setBackoffTime(unsigned secs) {
  backoffTime.store(static_cast<int32_t>(std::min<unsigned>(secs, INT32_MAX)));
}

int M2Connection::incBackoffTime() {
  const int32_t b = backoffTime.load();
  int32_t next;
  // Without a back-off or a usable link the wait starts over at 5 to 9 seconds. Otherwise it grows
  // by 1.3, rounded down: 5 becomes 6, then 7, 9 and 11. At 150 the product 195 is cut to 179.
  if (b == 0 || !haveViableLink())
    next = 5 + std::rand() % 5;
  else
    next = static_cast<int32_t>(static_cast<double>(b) * 1.3);
  if (next > kMaxBackoff - 1) next = kMaxBackoff;
  backoffTime.store(next);
  return next;
}

// Control.

void M2Connection::connect() {
  qvl::ScopedLock lock(controlMutex);
  do_connect();
}

bool M2Connection::disconnect(unsigned flags) {
  // The thread would wait for its own end.
  if (onConnectionThread()) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "M2Connection::disconnect() called on the connection thread");
    return false;
  }
  // Held until the old thread has been joined, so a connect() from another thread cannot start a
  // new one halfway through.
  qvl::ScopedLock lock(controlMutex);
  return do_disconnect(flags);
}

void M2Connection::reConnect(unsigned flags) {
  if (onConnectionThread()) {
    // Joining is impossible here; dropping the connection starts it over.
    setBackoffTime(0);
    setErrorFlag(true);
    return;
  }
  qvl::ScopedLock lock(controlMutex);
  do_reconnect(flags);
}

void M2Connection::setErrorFlag(bool on) {
  errorFlag.store(on);
  if (on) wakeup.notify();
}

void M2Connection::do_connect() {
  qvl::ScopedLock lock(stateMutex);
  // Only DISCONNECTED lets a thread start. closeChannels() leaves CONNECTING between cycles, so a
  // call during the back-off returns here instead of starting a second thread.
  if (connectionState.load() != DISCONNECTED) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_TRACE, "M2Connection::connect(): already connected");
    return;
  }
  shutDown.store(false);
  errorFlag.store(false);
  connectionState.store(CONNECTING);
  currentUri.clear();
  externalizeMapState(false);
  // Drops a wake-up left by do_disconnect(), which would otherwise cut the new thread's first wait
  // short.
  wakeup.drain();
  QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_TRACE, "calling pthread_create()");
  // stateMutex is still held here, so the new thread cannot take it until connectionThread and
  // threadRecorded are written.
  if (pthread_create(&connectionThread, nullptr, &M2Connection::threadHandler, this) != 0) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "Error starting connection thread");
    threadRecorded = false;
    return;
  }
  threadRecorded = true;
  QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_TRACE, "Started M2 connection thread");
}

bool M2Connection::do_disconnect(unsigned flags) {
  // Flags 4 and 1 both end the session first, but only 4 is checked against the blockers. Flag 2
  // alone stops the thread and resets TLS without ending the session first.
  const bool offline = (flags & 4) != 0;
  const bool endFirst = offline || (flags & 1) != 0;
  QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "M2Connection::do_disconnect()")
      .addHex("flags", flags)
      .addBool("end_session", endFirst)
      .addBool("offline_mode", offline);
  if (offline && disconnectIsBlocked()) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_INFO, "Attempt to disconnect due to disconnectMode blocked by job");
    return true;
  }
  // Must come before shutDown is set: endSession() waits for a reply that only the running
  // connection thread can read.
  if (endFirst && connectionState.load() == CONNECTED) endSession(flags);
  shutDown.store(true);
  errorFlag.store(false);
  wakeup.notify();
  GlobalState::getInstance()->clear("map.started");
  externalizeMapState(false);

  pthread_t thread{};
  bool joinable;
  {
    // The handle is copied under the lock but joined without it, because the thread takes
    // stateMutex itself, for example in closeChannels(), and a join with it held could wait
    // forever. controlMutex keeps the copy current.
    qvl::ScopedLock lock(stateMutex);
    joinable = threadRecorded;
    thread = connectionThread;
  }
  if (joinable) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_TRACE, "M2Connection::disconnect joining connection thread (join)");
    // The thread ends by itself once it sees shutDown; joined, it is gone,
    // so it is never cancelled afterwards.
    pthread_join(thread, nullptr);
  }
  bool result;
  {
    qvl::ScopedLock lock(stateMutex);
    threadRecorded = false;
    // Read after the join, when the thread can no longer change it. A first call on a running
    // connection moves it to DISCONNECTED and returns false; a second finds DISCONNECTED and no
    // recorded thread, and returns true.
    const ConnectionState state = connectionState.load();
    if (state == CONNECTED || state == CONNECTING || state == FAILED) {
      connectionState.store(DISCONNECTED);
      currentUri.clear();
      result = false;
    } else {
      result = !joinable;
    }
    currentUri.clear();
    // Left until the thread is joined, since resetSSL() frees the TLS session which that thread
    // was reading and writing through.
    if ((flags & 2) != 0) connection.resetSSL();
  }
  QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_INFO, "M2Connection::disconnect complete");
  return result;
}

void M2Connection::do_reconnect(unsigned flags) {
  // A thread that is still connecting or backing off is kept: its back-off goes to 0, the wake-up
  // ends its wait, and do_connect() returns early because the state is not DISCONNECTED.
  const bool running = connectionState.load() == CONNECTED && !shutDown.load();
  QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_INFO, "re-connecting to MAP...");
  if (running) do_disconnect(flags);
  setBackoffTime(0);
  wakeup.notify();
  do_connect();
}

void M2Connection::closeChannels() {
  // The next connection is a new byte stream: a message cut off by this
  // one must not prefix it. The reader is this thread's alone.
  reader.reset();
  {
    qvl::ScopedLock lock(stateMutex);
    connection.close();
    connectionState.store(CONNECTING);
    errorFlag.store(false);
    haveSession.store(false);
    sessionId.clear();
  }
  setWssFallbackMonitor(false);
}

void M2Connection::clearMessageQueues() {
  std::list<M2StatusHandler*> cancelled;
  {
    qvl::ScopedLock lock(stateMutex);
    // The swap empties the member list in one step, so cancelled() runs after this lock is
    // released and each handler is cancelled and deleted once. resendQueue is not touched.
    cancelled.swap(statusHandlers);
    if (sendBuffer != nullptr) sendBuffer->clear();
  }
  for (M2StatusHandler* h : cancelled) {
    h->cancelled();
    delete h;
  }
}

bool M2Connection::skipConnectionDelay() {
  const std::string marker = DeviceUtils::getStatePath("skip_map_delay");
  // While the marker exists the answer is true. The first call finds none, creates it and goes on
  // to decide by "lastboot".
  if (FileUtils::fileExists(marker)) return true;
  FileUtils::writeFile(marker, std::string(), true);
  std::string lastBoot;
  const std::string lastBootPath = DeviceUtils::getConfigPath("lastboot");
  if (!FileUtils::fileExists(lastBootPath)) return true;
  std::vector<std::string> lines;
  FileUtils::readTextFile(lines, lastBootPath);
  for (size_t i = 0; i < lines.size(); ++i) lastBoot += (i ? "\n" : "") + lines[i];
  // Lines are joined with newlines between them, so only a file whose single line is
  // "reboot=unknown_event" gives false and keeps the delay. A second line or another cause gives
  // true.
  return lastBoot != "reboot=unknown_event";
}

// State and addresses.

void M2Connection::getLocalAddress(IPAddress& address, std::string& interfaceName, bool viaProxy) {
  {
    qvl::ScopedLock lock(stateMutex);
    if (connectionState.load() == CONNECTED) {
      address = localSource.address;
      interfaceName = localSource.interfaceName;
    } else {
      address = IPAddress();
      interfaceName.clear();
    }
  }
  // Through the local proxy the socket's own source is loopback, so the proxy feature is asked for
  // the address and interface it uses. When not connected the address is invalid and this is
  // skipped.
  if (viaProxy && address.isValid() && address.toString() == "127.0.0.1") {
    const auto source = PluggableFeature<WebsocketMapProxyFeatureInterface>::getWrapper(
        &WebsocketMapProxyFeatureInterface::getActiveProxySourceAddr)();
    interfaceName = source.first;
    address = source.second;
  }
}

SockAddr M2Connection::getConnectedAddress() {
  qvl::ScopedLock lock(stateMutex);
  if (connectionState.load() != CONNECTED) return SockAddr();
  return connection.getPeerAddress();
}

std::string M2Connection::currentConnectionURI() {
  qvl::ScopedLock lock(stateMutex);
  return currentUri;
}

// Host and port through the URI parser, so a bracketed IPv6 host reads whole.
std::string M2Connection::currentConnectionIP() {
  const std::string uri = currentConnectionURI();
  ParseURI parsed;
  if (uri.empty() || !parsed.doParse(uri)) return std::string();
  return parsed.authority().getHost();
}

std::string M2Connection::currentConnectionPort() {
  const std::string uri = currentConnectionURI();
  ParseURI parsed;
  if (uri.empty() || !parsed.doParse(uri) || parsed.authority().getPort() == 0) return std::string();
  return std::to_string(parsed.authority().getPort());
}

std::string M2Connection::currentConnectionPortForApi() {
  bool proxied = false;
  if (client != nullptr && client->cacheBool("system::attributes", "enable_m2_https_proxy", proxied) &&
      proxied)
    return currentConnectionPort();
  return "443";
}

std::string M2Connection::getInstanceId() {
  qvl::ScopedLock lock(stateMutex);
  return instanceId;
}

void M2Connection::setInstanceId(const std::string& id) {
  qvl::ScopedLock lock(stateMutex);
  instanceId = id;
}

int M2Connection::createSecondaryConnection(DirigonConnection* other) {
  SockAddr peer;
  bool tls;
  {
    qvl::ScopedLock lock(stateMutex);
    if (connectionState.load() != CONNECTED) return -1;
    // Copied under the lock so that other->connect(), which may take its whole time-out, runs
    // without holding up the users of stateMutex. The address is already resolved, so the second
    // connection goes to the same peer.
    peer = connection.getPeerAddress();
    tls = connection.isSSL();
  }
  return other->connect(peer, tls);
}

M2Connection::UnderlaySources M2Connection::getSSourceAddrInfo() {
  qvl::ScopedLock lock(stateMutex);
  return underlaySources;
}

std::string M2Connection::getSessionId() {
  qvl::ScopedLock lock(stateMutex);
  return sessionId;
}

void M2Connection::setSessionId(const std::string& id) {
  qvl::ScopedLock lock(stateMutex);
  sessionId = id;
}

std::string M2Connection::getSessionCookie() {
  qvl::ScopedLock lock(stateMutex);
  return sessionCookie;
}

// The thread entry records which connection it serves, so calls that would
// wait for this very thread can be refused on it.
void M2Connection::waitOneSecond() {
  // 1'000'000 ticks make the one second. A notify() ends the wait early, and the drain then uses
  // it up so that the next wait is not cut short too.
  wakeup.waitUntil(qvl::currentClock().monotonicTicks() + 1'000'000);
  wakeup.drain();
}

namespace m2conn_detail {
void setThreadConnection(const M2Connection* connection) {
  // onConnectionThread() compares against this value, so it must be set on the thread itself
  // before that thread can reach disconnect() or reConnect().
  threadConnection = connection;
}
}  // namespace m2conn_detail
