/*
 * Probes the manager's servers directly and makes the connection reconnect once one of them
 * answers. setWssFallbackMonitor() queues the start or the removal of the monitor, and the
 * registered factories supply the monitor and its runs. The exec() of a run gathers the interfaces
 * and servers, then probeDirectServers() tries them pair by pair until the first success. A run
 * leaves no status or event behind; its outcome is the reconnect alone.
 */
#include "map2/monitor/WssFallbackMonitor.h"

#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "map2/Curler.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/conn/M2Connection.h"
#include "map2/feature/UnderlayAddressInfo.h"
#include "map2/feature/interfaces/LinkManagerFeature.h"
#include "map2/feature/interfaces/MonitorFeature.h"
#include "map2/monitor/Monitor.h"
#include "vantor-common/conn/MapServerInfo.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {

const char kMonitorId[] = "wss_fallback";

BasicLog::Source* wssFallbackLog() {
  // The static shared pointer keeps the log source alive, so the raw pointer handed out stays
  // valid between calls.
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

// {"ident":"wss_fallback","internal":true,"params":{"freq_s":180}}
std::unique_ptr<JsonHash> monitorDefinition() {
  auto definition = std::make_unique<JsonHash>();
  definition->add("ident", kMonitorId);
  definition->add("internal", true);
  auto* params = new JsonHash;
  params->add("freq_s", new JsonNum(180));
  definition->add("params", params);
  return definition;
}

}  // namespace

WSSFallbackRunConfiguration::WSSFallbackRunConfiguration(Monitor* monitor)
    : RunConfiguration(monitor != nullptr ? monitor->getId() : std::string()) {}

void WSSFallbackRunConfiguration::exec() {
  M2Client* client = M2Client::getInstance();
  if (client == nullptr || client->getConnection() == nullptr) return;
  std::unique_ptr<JsonHash> request(client->makeAuthenticatedCurlConfig("/version"));
  if (!request) return;

  std::vector<UnderlayAddressInfo> selected;
  PluggableFeature<LinkManagerFeatureInterface>::getWrapper (
      &LinkManagerFeatureInterface::getSelectedAddresses)(selected, LM_TRAFFIC_MAP, 0);
  // Two selected addresses on one link give one entry, so no server is probed twice over it. With
  // no address selected, the empty name yields a single probe per server that is bound to no
  // interface.
  std::set<std::string> interfaces;
  for (const UnderlayAddressInfo& info : selected) interfaces.insert(info.linkName);
  if (interfaces.empty()) interfaces.insert(std::string());

  // TLS alone is the default. With "dirigon_hip" set, both transports start as off and the two
  // cached attributes decide; if both end up off there is nothing to look up or probe.
  bool hip = false;
  bool tls = true;
  bool dirigonHip = false;
  if (client->cacheBool("system::attributes", "dirigon_hip", dirigonHip) && dirigonHip) {
    hip = false;
    tls = false;
    client->cacheBool("system::attributes", "m2_over_hip", hip);
    client->cacheBool("system::attributes", "m2_over_tls", tls);
  }
  if (!hip && !tls) return;

  std::list<MapServerInfo> servers;
  M2Connection* connection = client->getConnection();
  connection->lookupMapServers(servers, tls, hip);
  // The lambda is called inside this call or not at all, so the raw connection pointer is not kept
  // beyond exec().
  probeDirectServers(*request, servers, interfaces, [connection] { connection->reConnect(0); });
}

bool probeDirectServers(JsonHash& request, const std::list<MapServerInfo>& servers,
                        const std::set<std::string>& interfaces, const std::function<void()>& reconnect) {
  for (const MapServerInfo& server : servers) {
    const M2Proto proto = server.getProto();
    if ((proto != M2PROTO_TLS && proto != M2PROTO_HIP) || server.getName() == "127.0.0.1") continue;
    const std::string url = std::string(proto == M2PROTO_TLS ? "https://" : "http://") + server.getName() +
                            ":" + std::to_string(server.getPort()) + "/version.txt";
    for (const std::string& ifc : interfaces) {
      request.add("url", url);
      // The request is reused for every probe, so a binding left by the previous one must be
      // removed. With the interfaces "" and "eth0", the second server's first probe would
      // otherwise still be bound to "eth0" from the first server's last.
      if (ifc.empty())
        request.erase("interface");
      else
        request.add("interface", ifc);
      Curler curler;
      curler.configure(&request);
      curler.doRequest();
      const int status = curler.getHttpStatus();
      // Any 2xx counts: 204 ends the run, while 301 or 404 moves on to the next interface and then
      // to the next server.
      if (status >= 200 && status <= 299) {
        QVL_LOG(wssFallbackLog(), QVL_LOGLEVEL_INFO,
                "Falling back to non-WSS MAP connection. Successfully connected on")
            .add("url", url)
            .add("ifc", ifc)
            .add("status", status);
        // One reconnect is enough: the connection chooses its server anew.
        reconnect();
        return true;
      }
      QVL_LOG(wssFallbackLog(), QVL_LOGLEVEL_TRACE, "WSS fallback monitor failed for")
          .add("url", url)
          .add("ifc", ifc)
          .add("status", status);
    }
  }
  return false;
}

// The base version would reset the monitor's errors and overwrite its last status even for the
// empty status that these runs leave.
void WSSFallbackRunConfiguration::update(Monitor*) {}

void registerWssFallbackMonitor() {
  PluggableFeature<MonitorFeatureInterface>::getWrapper (&MonitorFeatureInterface::registerMonitor)(
      kMonitorId,
      [](Monitor* const& monitor) -> RunConfiguration* { return new WSSFallbackRunConfiguration(monitor); },
      [](const std::string& id, const JsonNode* definition) -> Monitor* {
        // A plain Monitor is enough, as the runs keep nothing on it from one to the next.
        return new Monitor(id, definition);
      });
}

void setWssFallbackMonitor(bool on) {
  // The definition is built when the job runs, on the dispatch thread.
  if (on) {
    M2MsgHandler::getInstance()->runAsync("Monitor::updateAndRunMonitor(wss_fallback)", [](const JsonHash*) {
      // The job owns the definition and frees it on return; the call below gets only a borrowed
      // pointer.
      std::unique_ptr<JsonHash> definition = monitorDefinition();
      PluggableFeature<MonitorFeatureInterface>::getWrapper (&MonitorFeatureInterface::updateAndRunMonitor)(
          kMonitorId, definition.get());
    });
  } else {
    M2MsgHandler::getInstance()->runAsync("Monitor::clearAll(wss_fallback)", [](const JsonHash*) {
      PluggableFeature<MonitorFeatureInterface>::getWrapper (&MonitorFeatureInterface::clearAll)(kMonitorId);
    });
  }
}
