/*
 * Fills the device's settings from several channels in one pass. The device's own channel gives
 * its id, roles and regions. The regions then select which region channels add bypass peers and
 * which system entries add gateway ids. A missing channel is logged and its part left out, while
 * the rest still loads.
 */
#include "vantor-common/overlay/M2VantorAttrs.h"

#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/overlay/M2DataSource.h"
#include "vantor-common/overlay/OverlayLog.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

using overlay_detail::logsrc;

namespace {

void addNumbers(const JsonArray* array, std::set<int64_t>& out) {
  if (array == nullptr) return;
  for (const JsonNode* node : *array) {
    if (const JsonNum* n = node->asNumValue()) out.insert(n->longValue());
  }
}

}  // namespace

void M2VantorAttrs::load(const M2DataSource& source, const JsonHash& own, const JsonHash& system) {
  peerId = own.getIntValue("peer_id");
  relay = own.getBoolValue("relay");
  std::set<int64_t> regions;
  addNumbers(own.getArrayValue("regions"), regions);
  isBypassGateway = own.getBoolValue("is_bypass_gateway");
  bypassPeers.clear();
  // The device always counts among its own bypass peers, even when it is no gateway.
  bypassPeers.insert(peerId);

  if (isBypassGateway) {
    if (const JsonArray* peers = own.getArrayValue("bypass_peers"))
      addNumbers(peers, bypassPeers);
    else
      QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "No bypass_peers array found");
    for (int64_t region : regions) {
      const std::string name = M2Utils::makeChannel("region", region, "attributes");
      const JsonHash* channel = source.getChannel(name);
      if (channel == nullptr) {
        QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "Missing bypass channel").addInt("region_id", region);
        continue;
      }
      for (const auto& [member, value] : channel->getMap()) {
        const JsonHash* entry = value->asObject();
        // Only members marked "bypass_region" are peers to add; the member's name, not its value,
        // carries the peer id.
        if (entry == nullptr || entry->getStringValue("bypass") != "bypass_region") continue;
        const long peer = M2Utils::parseID(member);
        if (peer == 0)
          QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "Invalid peer_id in bypass channel").add("channel", name);
        else
          bypassPeers.insert(peer);
      }
    }
  }

  if (const JsonHash* local = source.getChannel("local::attributes")) {
    localBypass = local->getBoolValue("local_bypass");
    // A channel without a gateway gives -1, and the test below takes only positive ids as a
    // gateway.
    bypassGateway = local->getLongValue("bypass_gateway").value_or(-1);
    if (bypassGateway > 0) {
      bypassGatewayIds.insert(bypassGateway);
      if (const JsonArray* all = system.getArrayValue("regions")) {
        for (const JsonNode* node : *all) {
          const JsonHash* region = node->asObject();
          if (region == nullptr) continue;
          // Gateways of other regions are ignored. A region entry without an id reads as 0 and so
          // matches only if 0 is among the device's regions.
          if (regions.count(region->getLongValue("id").value_or(0)) == 0) continue;
          addNumbers(region->getArrayValue("bypass_gateway_ids"), bypassGatewayIds);
        }
      }
    }
  } else {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "No local::attributes channel available");
  }

  if (const JsonHash* dns = system.getObjectValue("bypass_dns")) {
    for (std::string piece : split_string(dns->getStringValue("servers"), ',')) {
      string_trim(piece);
      const IPAddress server(piece);
      if (server.isValid()) bypassDnsServers.insert(server);
    }
  }
}

void M2VantorAttrs::reset() {
  relay = false;
  isBypassGateway = false;
  bypassGateway = 0;
}
