// The "m2conn" thread: server cycles with the back-off between them, and the
// socket's I/O loop while a connection lasts.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <sstream>

#include "map2/conn/M2Connection.h"
#include "map2/conn/M2ConnectionOwner.h"
#include "map2/conn/M2StatusHandler.h"
#include "map2/conn/SendBuffer.h"
#include "map2/feature/interfaces/WebsocketMapProxyFeature.h"
#include "map2/monitor/WssFallbackMonitor.h"
#include "vantor-common/conn/ConnLog.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/dns/DNSResolv.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/state/GlobalState.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmformat.h"

using m2conn_detail::agentLogsrc;

namespace m2conn_detail {
void setThreadConnection(const M2Connection* connection);
}

namespace {

// Keeps the log line short: five servers appear as the first three, then ",...", with the count
// still 5.
std::string summary(const std::list<MapServerInfo>& servers) {
  std::ostringstream out;
  out << "{\"items\":[";
  int n = 0;
  for (const MapServerInfo& s : servers) {
    if (n == 3) {
      out << ",...";
      break;
    }
    out << (n++ ? "," : "") << '"' << s.getUri() << '"';
  }
  out << "],\"count\":" << servers.size() << '}';
  return out.str();
}

// Socket address bytes into a column of 28, zero-filled.
void storeSockAddr(uint8_t* column, const SockAddr& address) {
  // On Linux an IPv6 socket address fills all 28 bytes and an IPv4 one 16, with zeros after it.
  // Invalid and unix addresses leave the column all zero, which also wipes the value of an earlier
  // connection.
  uint8_t bytes[28] = {};
  if (address.isValid() && address.addressFamily() != AF_UNIX)
    std::memcpy(bytes, address.getSA(), std::min<size_t>(address.getSAlen(), sizeof bytes));
  tm_row_write(column, bytes, sizeof bytes);
}

std::string staticConfigPath() {
  return DeviceUtils::getConfigPath("mapconfig.static");
}

}  // namespace

// Thread entry; the argument is the connection itself, which must outlive the thread. The
// connection is registered for this thread before work() starts and taken back before the thread
// ends.
void* M2Connection::threadHandler(void* self) {
  auto* conn = static_cast<M2Connection*>(self);
  m2conn_detail::setThreadConnection(conn);
  thread_setname("m2conn");
  if (ConfigUtils::getConfigValue(DeviceUtils::getDefaultConfigFullName(),
                                  "m2_disable_connection_heartbeat") == "true")
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_WARN,
            "M2 Connection thread heartbeats disabled by config (m2_disable_connection_heartbeat)");
  // A manager name look-up in progress ends with the shut-down, not with
  // the name server's time-outs: disconnect waits for this thread.
  DNSResolv::StopScope lookupsEnd([conn] { return conn->shutDown.load(); });
  conn->work();
  QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_TRACE, "M2 Connection threadHandler() is exiting");
  m2conn_detail::setThreadConnection(nullptr);
  return nullptr;
}

// One pass of the outer loop is a cycle: find the servers, try them in turn, serve the first that
// connects until it fails, clean up, then wait. The loop ends only on shut-down, which is tested
// at each point where much time may have passed.
void M2Connection::work() {
  int failedCycles = 0;
  bool wasConnected = false;
  std::string fallbackNoted;
  setBackoffTime(0);
  auto shutDownSeen = [this] {
    if (!shutDown.load()) return false;
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "M2Connection::work isShutdown");
    return true;
  };

  while (!shutDownSeen()) {
    externalizeActivity(CYCLE_STARTED, std::string());
    // Taken before the servers are read, so an edit made at any time during this cycle is noticed
    // in the wait at its end.
    const int64_t staticModified = FileUtils::getFileModifiedDate(staticConfigPath());

    bool hip = false;
    bool tls = true;
    bool dirigonHip = false;
    if (client != nullptr && client->cacheBool("system::attributes", "dirigon_hip", dirigonHip) &&
        dirigonHip) {
      hip = false;
      tls = false;
      client->cacheBool("system::attributes", "m2_over_hip", hip);
      client->cacheBool("system::attributes", "m2_over_tls", tls);
    }
    // TLS is the default when neither transport is chosen. With HIP alone it is added once four
    // cycles have failed, so a device is not stuck on a transport that does not get through.
    if ((!hip && !tls) || (hip && failedCycles > 3)) tls = true;

    std::list<MapServerInfo> servers;
    lookupMapServers(servers, tls, hip);
    if (servers.empty())
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_NOTICE,
              "could not find any MAP servers using DNS lookup and no saved configurations available");
    std::string inProgress;
    {
      qvl::ScopedLock lock(stateMutex);
      inProgress = mapUrlInProgress;
    }
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_TRACE, "lookupMapServers")
        .add("srv", summary(servers))
        .add("map_url_in_progress", inProgress);

    // Go on after the server tried last; from the top when it is last or gone.
    auto start = servers.begin();
    if (!inProgress.empty()) {
      for (auto it = servers.begin(); it != servers.end(); ++it) {
        if (it->getUri() != inProgress) continue;
        // With A, B and C and B tried last, this cycle starts at C and does not wrap round, so A
        // has its turn in the next one. With C tried last, the start stays at A.
        if (std::next(it) != servers.end()) start = std::next(it);
        break;
      }
    }

    bool finish = false;
    std::string failedUris;
    for (auto it = start; it != servers.end() && connectionState.load() != CONNECTED; ++it) {
      if (shutDownSeen()) {
        finish = true;
        break;
      }
      const MapServerInfo& server = *it;
      {
        qvl::ScopedLock lock(stateMutex);
        // Noted before the attempt, so the next cycle knows where this one got to. It is cleared
        // once a session is complete.
        mapUrlInProgress = server.getUri();
      }
      const M2Proto proto = server.getProto();
      bool entryTls = proto == M2PROTO_TLS || proto == M2PROTO_WSS;
      int rc;
      if (proto == M2PROTO_UNIX) {
        entryTls = false;
        QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "M2Connection trying to connect on local unix socket")
            .add("addr", server.getName());
        rc = connection.connect(SockAddr(server.getName()), false);
      } else if (server.getName().empty()) {
        // A URL without a host (logged when it was read) is not tried.
        rc = -1;
      } else {
        // A literal address is used directly; anything else fails to parse and goes to the
        // overload that takes a host name.
        IPAddress address(server.getName());
        if (address.isValid()) {
          QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "M2Connection trying to connect")
              .add("addr", SockAddr(address, server.getPort()).toString())
              .addBool("tls", entryTls);
          rc = connection.connect(SockAddr(address, server.getPort()), entryTls);
        } else {
          QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "M2Connection trying to connect")
              .addHost("host", server.getName(), server.getPort())
              .addBool("tls", entryTls);
          rc = connection.connect(server.getName(), server.getPort(), entryTls);
        }
      }
      if (rc < 0) {
        if (!failedUris.empty()) failedUris += ',';
        failedUris += server.getUri();
        // Clears what the failed attempt left behind before the same connection object is used for
        // the next server.
        closeChannels();
        continue;
      }
      // The attempt may have taken long. The open connection is left to the clean-up after the
      // outer loop.
      if (shutDownSeen()) {
        finish = true;
        break;
      }
      // A wrong address in "mapconfig.static" goes unnoticed while the cached
      // one still works: said once for each pair.
      const std::string fallback = failedUris + ' ' + server.getUri();
      // Only the last pair is remembered, so going to another pair and back logs the first one
      // again.
      if (!failedUris.empty() && fallbackNoted != fallback) {
        fallbackNoted = fallback;
        QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_WARN, "Manager not reached at its configured address")
            .add("failed", failedUris)
            .add("used", server.getUri());
      }
      // The steps below have an order: the error flag is cleared because poll() would leave at
      // once on an old one, and the queues are emptied before new_session is sent, so that
      // leftovers from the previous connection do not go ahead of it.
      markConnected(server);
      setErrorFlag(false);
      wasConnected = true;
      clearMessageQueues();
      GlobalState::getInstance()->push("map.started", static_cast<long>(current_time_usec1970() / 1000000));
      if (saveCachedConfig)
        M2Utils::saveConfig(DeviceUtils::getConfigPath("mapconfig.cached"), currentConnectionURI());
      {
        qvl::ScopedLock lock(stateMutex);
        // The waits for a manager that is not ready start again at 5 to 9 seconds on every new
        // connection.
        newSessionRetryDelay = 0;
      }
      sendNewSession(std::string());
      if (shutDownSeen()) finish = true;
      break;
    }
    if (finish) break;

    if (connectionState.load() == CONNECTED) {
      failedCycles = 0;
      // Stays here for the life of the connection, including the session's set-up, whose replies
      // are read in this loop.
      poll();
    } else if (!servers.empty()) {
      // A cycle without any server is not counted, as no transport has been tried and so none has
      // failed.
      ++failedCycles;
    }
    closeChannels();
    if (failedCycles > 0) connectionState.store(FAILED);
    // Reports the end once for each connection made. Resetting the flag keeps the code after the
    // loop from telling the client a second time.
    if (wasConnected) {
      externalizeMapState(false);
      if (client != nullptr) client->disconnected();
      wasConnected = false;
    }
    if (shutDownSeen()) break;

    int secs = incBackoffTime();
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "Will wait before next connection attempt")
        .addInt("secs", secs);
    // Besides running out, the wait ends early when another thread sets the back-off to 0, when
    // "mapconfig.static" has changed, or on shut-down. Deleting that file does not end it, since
    // the file has to exist.
    while (secs-- > 0 && getBackoffTime() != 0) {
      const std::string path = staticConfigPath();
      if (FileUtils::fileExists(path) && FileUtils::getFileModifiedDate(path) != staticModified) break;
      if (shutDown.load()) break;
      waitOneSecond();
    }
  }

  // A connection made just before the shut-down is closed here, not leaked.
  closeChannels();
  // Still set only when the loop was left between connecting and the clean-up above, that is, when
  // poll() never ran for this connection.
  if (wasConnected && client != nullptr) client->disconnected();
  externalizeMapState(false);
  connectionState.store(DISCONNECTED);
  errorFlag.store(false);
}

void M2Connection::markConnected(const MapServerInfo& server) {
  bool viaProxy = false;
  {
    // State, URL and local address change under one lock. selectUnderlay() takes the same lock, so
    // it cannot see CONNECTED together with the address of the previous connection.
    qvl::ScopedLock lock(stateMutex);
    connectionState.store(CONNECTED);
    map_connection_stats* row = stats ? stats.operator->() : nullptr;
    if (row != nullptr) {
      tm_store(&row->connected, 1);
      tm_store(&row->connected_at, get_monotonic_time());
    }
    currentUri = server.getUri();
    // The local proxy's URL is replaced by the one it stands for, so the statistics and the state
    // file name the actual manager.
    if (currentUri == kLocalProxyUri) {
      currentUri = PluggableFeature<WebsocketMapProxyFeatureInterface>::getWrapper(
          &WebsocketMapProxyFeatureInterface::getActiveProxyURI)();
      viaProxy = true;
    }
    const SockAddr local = connection.getLocalAddress();
    const SockAddr peer = connection.getPeerAddress();
    if (row != nullptr) {
      char url[sizeof row->map_url] = {};
      // A short URL is padded with zeros. One as long as the column or longer is cut and leaves no
      // room for a terminating zero, so readers must go by the column's size.
      std::memcpy(url, currentUri.data(), std::min(currentUri.size(), sizeof url));
      tm_row_write(row->map_url, url, sizeof url);
      storeSockAddr(row->remote_addr, peer);
    }
    if (local.isValid()) {
      if (row != nullptr) storeSockAddr(row->local_addr, local);
      // A unix socket has no IP address, so an empty one is stored, which matches no underlay
      // source.
      localSource.address = local.addressFamily() == AF_UNIX ? IPAddress() : local.getIP();
      connection.getBoundInterface(localSource.interfaceName);
    }
    int mss = 0;
    socklen_t len = sizeof mss;
    // Only informative: on a unix socket the call fails, and the column then keeps its value.
    if (::getsockopt(connection.getSocket(), IPPROTO_TCP, TCP_MAXSEG, &mss, &len) == 0) {
      if (row != nullptr) tm_store(&row->tcp_mss, static_cast<uint32_t>(mss));
    } else {
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_NOTICE, "getsockopt TCP_MAXSEG failed").addSocketErrno();
    }
  }
  // Done after the lock is released, so the call does not run under it.
  if (viaProxy) setWssFallbackMonitor(true);
}

// Turns the raw list into the order in which work() tries it, dropping entries that do not suit
// the wanted transports.
void M2Connection::lookupMapServers(std::list<MapServerInfo>& out, bool tls, bool hip) {
  std::list<MapServerInfo> candidates;
  M2Utils::lookupMapServers(candidates, true);
  IPAddress managerHit;
  if (hip) {
    std::string text;
    if (client != nullptr && client->cacheString("peer:-1:attributes", "hit", text))
      managerHit = IPAddress(text);
    // The client's cache is asked first, the identity stored on the device second. Without a HIT
    // from either, the list is handed over as found and the selection below is not applied.
    if (!managerHit.isValid()) DeviceUtils::loadDirigonIdentity(managerHit, nullptr);
    if (!managerHit.isValid()) {
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_WARN,
              "Cannot determine Dirigon HIT. Will not convert MAP URLs for HIP");
      out.splice(out.end(), candidates);
      return;
    }
  }
  bool sawWebsocket = false;
  for (MapServerInfo& entry : candidates) {
    switch (entry.getProto()) {
      case M2PROTO_UNKNOWN:
        // Setting the URI again makes the entry work out its protocol anew. It is used only if
        // that gives TLS and TLS is wanted.
        entry.setUri(entry.getUri());
        if (tls && entry.getProto() == M2PROTO_TLS) out.push_back(entry);
        break;
      case M2PROTO_TLS:
        // With both transports wanted, one entry becomes two, the HIP form first, so TLS is the
        // fallback for the same server.
        if (hip) out.push_back(entry.convertToHIP(managerHit));
        if (tls) out.push_back(entry);
        break;
      case M2PROTO_HIP:
        out.push_back(entry);
        break;
      case M2PROTO_UNIX:
        if (DeviceUtils::getProductType() == "yrd") out.push_back(entry);
        break;
      case M2PROTO_WSS: {
        bool relay = false;
        if (client != nullptr &&
            client->cacheBool(M2Utils::makeVantorChannel("attributes"), "websocket_relay", relay) && relay) {
          QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_TRACE,
                  "M2Connection: ignoring wss:// static entry since we are a websocket relay");
          break;
        }
        if (entry.getName() != "127.0.0.1")
          PluggableFeature<WebsocketMapProxyFeatureInterface>::getWrapper (
              &WebsocketMapProxyFeatureInterface::addProxyAddress)(entry.getUri());
        sawWebsocket = true;
        break;
      }
      default:
        QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_WARN, "Unexpected protocol for MAP URL")
            .add("uri", entry.getUri());
        break;
    }
  }
  // However many websocket entries there are, a single local one is added, and at the end, so
  // direct connections are tried before the proxy. A proxy that is already running is enough by
  // itself.
  if (sawWebsocket || PluggableFeature<WebsocketMapProxyFeatureInterface>::getWrapper(
                          &WebsocketMapProxyFeatureInterface::isRunning)())
    out.emplace_back("127.0.0.1", 8096, 0);
}

// Waits up to one second. Bit 1 of events asks for reading and bit 2 for writing, and 1 to 3 come
// back in the same bits. Otherwise 0 means the socket is unusable, 4 an idle second or a
// shut-down, and 8 a wake or a signal after which the caller just looks again.
int M2Connection::waitSocket(int events) {
  pollfd fds[2] = {{connection.getSocket(), 0, 0}, {wakeup.fd(), POLLIN, 0}};
  if ((events & 1) != 0) fds[0].events |= POLLIN;
  if ((events & 2) != 0) fds[0].events |= POLLOUT;
  const int rc = qvl::waitReadable(fds, qvl::currentClock().monotonicTicks() + 1'000'000);
  if (rc < 0) {
    if (errno == EINTR) return 8;
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "M2Connection::poll wait failed").addSocketErrno();
    return 0;
  }
  if ((fds[0].revents & POLLNVAL) != 0) return 0;
  int ready = 0;
  // Hang-up and error count as readable, so that the following read() meets the failure and the
  // connection ends through the normal path.
  if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) ready |= 1;
  if ((fds[0].revents & POLLOUT) != 0) ready |= 2;
  // The socket goes first. A wake that arrived at the same time is not drained and shows up again
  // in the next call.
  if (ready != 0) return ready;
  if ((fds[1].revents & POLLIN) != 0) {
    wakeup.drain();
    return shutDown.load() ? 4 : 8;
  }
  return 4;
}

// Moves data both ways until shut-down, an error or the end of the TLS state. Senders fill
// sendBuffer under the lock; this loop takes the whole buffer away and writes it without the lock,
// so a slow peer does not block them.
void M2Connection::poll() {
  int events = 1;
  SendBuffer* held = nullptr;
  unsigned written = 0;
  while (!shutDown.load() && !errorFlag.load() && connection.sslStateOK()) {
    if (held == nullptr) {
      // A new buffer is taken only when the previous one is completely written, which keeps
      // messages whole and in order.
      qvl::ScopedLock lock(stateMutex);
      if (sendBuffer != nullptr && sendBuffer->length > 0) {
        held = sendBuffer;
        sendBuffer = nullptr;
        events |= 2;
      }
      written = 0;
    }
    const int ready = waitSocket(events);
    if (ready == 4) {
      // Housekeeping for an idle second: time out requests without a reply and try an unsaved
      // identity file again.
      checkExpiredStatusHandlers();
      retryDirigonIdentitySave();
      continue;
    }
    if (ready == 0) {
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "re-connecting because of select() error");
      setErrorFlag(true);
      continue;
    }
    // A wake or a signal: back to the top, where newly queued data is picked up and the flags are
    // tested.
    if (ready < 1 || ready > 3) continue;
    DirigonConnection::PollState readState = 0;
    if (!connection.read(readState)) {
      setErrorFlag(true);
      continue;
    }
    // The read names what it waits for next, which with TLS may be writability. Without such a
    // wish the loop waits for input. This also drops the write bit, which is added again below if
    // data remains.
    events = readState != 0 ? readState : 1;
    if (held != nullptr && written < held->length) {
      DirigonConnection::PollState writeState = 0;
      if (!connection.write(held->data, static_cast<unsigned>(held->length), written, writeState)) {
        setErrorFlag(true);
        continue;
      }
      // Of 10,000 bytes perhaps 4,000 went out: held and written stay as they are, and the next
      // pass goes on from 4,000.
      if (written < held->length) {
        events |= writeState;
        continue;
      }
    }
    if (held != nullptr) {
      qvl::ScopedLock lock(stateMutex);
      // The empty buffer is put back for reuse unless a sender has made a new one meanwhile, which
      // holds data and must stay.
      if (sendBuffer == nullptr) {
        held->clear();
        sendBuffer = held;
      } else {
        delete held;
      }
      held = nullptr;
    }
  }
  // A partly written buffer is dropped, as its remaining bytes would make no sense on another
  // connection.
  delete held;

  std::list<M2StatusHandler*> cancelled;
  {
    qvl::ScopedLock lock(stateMutex);
    for (M2StatusHandler* h : statusHandlers) {
      // Requests with resends left are kept for processResendQueue(), which runs once the next
      // session is up. The others are cancelled.
      if (h->getResendCount() != 0)
        resendQueue.push_back(h);
      else
        cancelled.push_back(h);
    }
    statusHandlers.clear();
    if (sendBuffer != nullptr) sendBuffer->clear();
  }
  for (M2StatusHandler* h : cancelled) {
    // Called without the lock, because a handler may call back into the connection. The cancelled
    // handlers are owned here and deleted; those in the resend queue live on.
    h->cancelled();
    delete h;
  }
  QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_TRACE, "[poll] exiting")
      .addBool("isShutDown()", shutDown.load())
      .addBool("getErrorFlag()", errorFlag.load())
      .addBool("sslStateOK()", connection.sslStateOK());
}
