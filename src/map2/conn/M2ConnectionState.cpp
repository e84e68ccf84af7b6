// What the connection tells the rest of the device: the state file
// "map.state" with the flag "dirigon.up", disconnected mode with the
// blockers that hold it off while jobs run, and the choice of underlay that
// the link manager makes for the connection.
#include <netinet/in.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "map2/conn/M2Connection.h"
#include "map2/feature/interfaces/LinkManagerFeature.h"
#include "map2/feature/interfaces/M2ClientFeature.h"
#include "map2/feature/interfaces/WebsocketMapProxyFeature.h"
#include "vantor-common/conn/ConnLog.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/net/ParseURI.h"
#include "vantor-common/qvl-basic/state/GlobalState.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/tmstat/tmformat.h"

using m2conn_detail::agentLogsrc;

namespace {

// Seconds since 1970 at which the connected state was first written since
// the last disconnected write; 0 when unset. One value for the process.
std::atomic<long> connectedAt{0};

// The host of the URL, without the brackets of an IPv6 literal; empty when
// the URL names no port-bearing authority.
std::string mapHost(const std::string& uri) {
  // Past the ':' of any scheme ("https://", "wss://", "hip://").
  if (uri.find(':', 6) == std::string::npos) return std::string();
  ParseURI parsed;
  if (!parsed.doParse(uri)) return std::string();
  return parsed.authority().getHost();
}

}  // namespace

// State file.

void M2Connection::externalizeActivity(MapActivity, const std::string&) {}

// Publishes one state in three places: the statistics row, which is only reset here, the state
// file, and the global flag. The values are copied under the lock first, and the file is written
// without it, so slow storage does not hold up other threads.
void M2Connection::externalizeMapState(bool connected) {
  if (!connected && stats) {
    map_connection_stats* row = stats.operator->();
    tm_store(&row->connected, 0);
    tm_store(&row->connected_at, 0);
    tm_store(&row->tcp_mss, 0);
    tm_row_write(row->map_url, nullptr, sizeof row->map_url);
    tm_row_write(row->local_addr, nullptr, sizeof row->local_addr);
    tm_row_write(row->remote_addr, nullptr, sizeof row->remote_addr);
  }
  // Forgets the start time, so the next connected write takes a new one.
  if (!connected) connectedAt.store(0);

  bool write;
  std::string uri;
  int timeout;
  bool viaLoopback = false;
  {
    qvl::ScopedLock lock(stateMutex);
    write = writeStateFile;
    uri = currentUri;
    timeout = disconnectedModeTimeout;
    // Only read when connected: a connecting thread may be changing it.
    if (connected) {
      const SockAddr peer = connection.getPeerAddress();
      viaLoopback = peer.isValid() && peer.addressFamily() != AF_UNIX && peer.getIP().isLoopBack();
    }
  }
  // An atomic of its own, unlike the timeout, and so read outside the lock.
  const long lastSync = disconnectedModeLastSyncTime.load();

  const std::string folder = DeviceUtils::getStatePath(".");
  // Both conditions must hold for the file to be written. When either fails, the global flag at
  // the end is still pushed.
  if (write && FileUtils::dirExists(folder)) {
    std::string text;
    if (connected) {
      long at = connectedAt.load();
      if (at == 0) {
        const long now = static_cast<long>(qvl::currentClock().wallTicks() / 1'000'000);
        // Only the first connected write sets the time. Later calls during the same connection
        // find a value and keep it, and when two threads race, the loser reads back the winner's
        // time.
        connectedAt.compare_exchange_strong(at, now);
        at = connectedAt.load();
      }
      text += "map.connected=true\n";
      text += "map.connected_at=" + std::to_string(at) + "\n";
      text += "map.url=" + uri + "\n";
      // While connected, the mode is reported on devices with the capability even when it is off:
      // a timeout of 0 gives "false". In the disconnected branch below, a timeout above 0 decides
      // instead.
      if (DeviceUtils::haveCapability("disconnected_mode")) {
        text += std::string("map.disconnected_mode=") + (timeout < 1 ? "false" : "true") + "\n";
        text += "map.disconnected_timeout=" + std::to_string(timeout) + "\n";
        text += "map.disconnected_last_sync=" + std::to_string(lastSync) + "\n";
      }
      const std::string host = mapHost(uri);
      if (!host.empty()) text += "map.host=" + host + "\n";
      // A loopback peer suggests that a local proxy carries the connection, so the active one is
      // asked for and named if there is any.
      if (viaLoopback) {
        const std::string relay = PluggableFeature<WebsocketMapProxyFeatureInterface>::getWrapper(
            &WebsocketMapProxyFeatureInterface::getActiveProxy)();
        if (!relay.empty()) text += "map.relay=" + relay + "\n";
      }
    } else {
      text += "map.connected=false\n";
      if (timeout > 0) {
        text += "map.disconnected_mode=true\n";
        text += "map.disconnected_timeout=" + std::to_string(timeout) + "\n";
        text += "map.disconnected_last_sync=" + std::to_string(lastSync) + "\n";
      }
    }

    // Made beside the target, so the move below is a rename on one file
    // system and readers never see a partial file.
    const std::string target = DeviceUtils::getStatePath("map.state");
    std::string temp;
    FILE* file = FileUtils::makeUniqueFile(target, temp, 0644);
    if (file == nullptr) {
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "Can't create temp file for map status!");
      return;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // The result of fclose() counts too, because buffered data may reach the disk only then and a
    // full disk would show up here first. The file is closed whether or not the write succeeded.
    const bool closed = std::fclose(file) == 0;
    // On any failure the old state file stays in place and the temporary one is removed, so failed
    // attempts do not pile up in the folder.
    if (!written || !closed || !FileUtils::moveFile(temp, target, true).is_success()) {
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "Can't write map status file").add("path", target);
      FileUtils::removeFile(temp);
      return;
    }
  }
  globalstate_push_bool("dirigon.up", connected);
}

// Disconnected mode.

void M2Connection::setDisconnectedModeTimeout(int minutes) {
  qvl::ScopedLock lock(stateMutex);
  QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_INFO, "Updating disconnected mode timeout")
      .addInt("old timeout", disconnectedModeTimeout)
      .addInt("new timeout", minutes);
  disconnectedModeTimeout = minutes;
  // The statistics column holds seconds while the member holds minutes: 60 is stored there as
  // 3600.
  if (stats) tm_store(&stats->dm_timeout, static_cast<uint32_t>(minutes) * 60u);
}

int M2Connection::getDisconnectedModeTimeout() {
  qvl::ScopedLock lock(stateMutex);
  return disconnectedModeTimeout;
}

// Stored without the lock, as the value is atomic and stands on its own. The state file picks it
// up at its next write.
void M2Connection::setDisconnectedModeLastSyncTime(long ms) {
  disconnectedModeLastSyncTime.store(ms);
}

long M2Connection::getDisconnectedModeLastSyncTime() {
  return static_cast<long>(disconnectedModeLastSyncTime.load());
}

// Decided by exclusion: a connection that has a session and is not SSL.
bool M2Connection::isHipConnection() {
  qvl::ScopedLock lock(stateMutex);
  return isConnectedWithSession() && !connection.isSSL();
}

bool M2Connection::disconnectIsBlocked() {
  qvl::ScopedLock lock(stateMutex);
  return !disconnectBlockers.empty();
}

// Each job uses its own key. A key is erased as a whole, so a single unblockDisconnect() ends the
// block however often the same key was added.
void M2Connection::blockDisconnect(const std::string& key) {
  qvl::ScopedLock lock(stateMutex);
  disconnectBlockers.insert(key);
}

void M2Connection::unblockDisconnect(const std::string& key) {
  bool enter;
  {
    qvl::ScopedLock lock(stateMutex);
    disconnectBlockers.erase(key);
    // All three conditions are read under one lock. With "a" and "b" blocking and a timeout of 60,
    // releasing "a" does nothing, and releasing "b" enters the mode if the connection is still up.
    // A timeout below 1 means the mode is off.
    enter = disconnectBlockers.empty() && disconnectedModeTimeout >= 1 && connectionState.load() == CONNECTED;
  }
  // A disconnect refused while jobs ran is made up for now. Entering calls
  // back into disconnect(), so the lock is not held.
  if (enter)
    PluggableFeature<M2ClientFeatureInterface>::getWrapper (
        &M2ClientFeatureInterface::enterDisconnectedMode)();
}

// Underlay.

void M2Connection::selectUnderlay(const JsonArray* selected) {
  bool reconnect = false;
  {
    qvl::ScopedLock lock(stateMutex);
    // Nothing of the earlier choice survives. A null or empty selection therefore leaves no
    // source, and a connected device reconnects.
    underlaySources.clear();
    if (selected != nullptr) {
      for (const JsonNode* element : *selected) {
        if (element == nullptr) continue;
        IPCidr cidr;
        try {
          cidr = IPCidr(element->getStringValue("ip"));
        } catch (const std::exception&) {
          // Text that cannot be parsed ends up as an invalid address, so it is skipped by the same
          // test as one that parses but is not valid. The other entries still count.
          cidr = IPCidr();
        }
        if (!cidr.isValid()) {
          QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG,
                  "M2Connection::selectUnderlay skipping invalid IP from LinkManager")
              .add("json", element->toString());
          continue;
        }
        // Each priority has one slot for IPv4 (0) and one for IPv6 (1). If two entries share both
        // priority and family, the later one wins.
        const int slot = cidr.addressFamily() == AF_INET6 ? 1 : 0;
        underlaySources[element->getIntValue("priority")][slot] = {cidr.address(),
                                                                   element->getStringValue("iface")};
      }
    }

    if (connectionState.load() == CONNECTED) {
      // Assumed until an entry with the current local address is found. Only the slot of that
      // address's family is compared.
      reconnect = true;
      const int slot = localSource.address.addressFamily() == AF_INET6 ? 1 : 0;
      for (const auto& [priority, sources] : underlaySources) {
        const SourceAddrInfo& source = sources[slot];
        if (!source.address.isValid() || source.address != localSource.address) continue;
        reconnect = false;
        // Same address but another interface: binding the live socket to it avoids a reconnect.
        // Only when that fails is the connection given up after all. An entry without an interface
        // name leaves the binding alone.
        if (!source.interfaceName.empty() && source.interfaceName != localSource.interfaceName) {
          if (connection.bindInterface(source.interfaceName)) {
            localSource.interfaceName = source.interfaceName;
          } else {
            QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "failed to re-bind socket")
                .add("interface", source.interfaceName);
            reconnect = true;
          }
        }
        break;
      }
    }
  }
  // reConnect joins the connection thread, which takes this lock.
  if (reconnect) reConnect(0);
}

// True as soon as one of the link manager's interfaces is up and has an address that is not
// link-local, since link-local addresses do not reach beyond their own link.
bool M2Connection::haveViableLink() {
  std::vector<std::string> names;
  PluggableFeature<LinkManagerFeatureInterface>::getWrapper (&LinkManagerFeatureInterface::getInterfaceNames)(
      names);
  if (names.empty()) return false;
  try {
    Netlink netlink;
    for (const std::string& name : names) {
      Netlink::LinkInfo info;
      // An interface that cannot be read is passed over like one that is down, so one bad name
      // does not hide a usable link behind it.
      if (!netlink.getLinkInfo(name, info) || !info.up) continue;
      std::vector<IPCidr> addresses;
      if (!netlink.readAddrs(name, addresses, 0)) continue;
      for (const IPCidr& a : addresses)
        if (!a.address().isLinkLocal()) return true;
    }
  } catch (const std::exception& e) {
    // A netlink failure counts as no usable link.
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "cannot read the underlay links").add("error", e.what());
  }
  return false;
}
